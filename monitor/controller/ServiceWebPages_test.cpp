// The service's web pages against a local HTTPS token script: what each reply opens, the form,
// the fallbacks without a usable sign-in, and the upgrade page of an account without Qarn.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/settings/DeploymentSettings.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/URLTransfer.h"
#include "testing/monitor/MonitorTestSupport.h"
#include "monitor/controller/ServiceWebPages.h"
#include "platform/PropertyList.h"
#include "testing/FixtureHttpsServer.h"

using platform::Value;
using plomartest::FixtureReply;

namespace {

using namespace std::chrono_literals;
constexpr const char* kToken = "/nubero/desktop/getToken";

class ServiceWebPagesTest : public ::testing::Test {
 protected:
  ServiceWebPagesTest() {
    URLTransfer::setExtraCABundleFile(server.caFile());
    URLTransfer::setTimeoutOverrideForTesting(std::chrono::seconds(10));
    files.table().set("TokenWebHost", "https://" + server.hostPort() + "/");
    DeploymentSettings::reload();
    site = ServiceWebPages::publicSite();
  }
  ~ServiceWebPagesTest() override {
    URLTransfer::setExtraCABundleFile(std::nullopt);
    URLTransfer::setTimeoutOverrideForTesting(std::nullopt);
  }
  ServiceWebPages::Context context() {
    ServiceWebPages::Context c;
    c.readLoginDetails = [](const std::string& path) { return platform::plist::readFile(path); };
    c.shouldShowWebFiles = [this] { return showWebFiles; };
    c.open = [this](const std::string& url) { opened.push_back(url); };
    return c;
  }
  void signIn(const Value& details) {
    const std::string path = files.path("LastUserLoginDetailsFilePath", {files.home()});
    files.write(path, "");
    ASSERT_TRUE(platform::plist::writeFile(path, details));
  }
  // Runs queued calls until `done` or a bound.
  bool settle(const std::function<bool()>& done) {
    for (int i = 0; i < 400 && !done(); ++i) {
      monitortest::drainEvents();
      std::this_thread::sleep_for(25ms);
    }
    return done();
  }

  monitortest::MonitorFiles files;
  plomartest::FixtureHttpsServer server;
  std::string site;
  bool showWebFiles = true;
  std::vector<std::string> opened;
};

TEST_F(ServiceWebPagesTest, TheTokenReplyDecidesThePageAndTheTokenIsEscapedInIt) {
  signIn(Value::dictionary({{"NuberoUsername", "anna&x=1"}, {"NuberoPassword", *NSStringHalvernExtension::encryptedString("p&w=d")}}));
  struct Case {
    const char* reply;
    std::optional<std::string> page;  // path after the site; none: nothing opens
  };
  const Case cases[] = {
      {"SUCCESS:tok/+&x\n", "/nubero/desktop/Auto?token=tok%2F%2B%26x"},
      {"ERROR:bad account", ""},
      {"SUCCESS", std::nullopt},
      {"something else", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    opened.clear();
    server.clearRequests();
    server.script(kToken, {FixtureReply::withStatus(200, c.reply)});
    ServiceWebPages pages(context());
    pages.launchWeb();
    ASSERT_TRUE(settle([&] { return pages.repliesHandled() == 1; }));
    if (c.page) EXPECT_EQ(opened, std::vector<std::string>{site + *c.page});
    else EXPECT_TRUE(opened.empty()) << opened.front();
    const plomartest::CapturedRequest r = server.requests(kToken).at(0);
    EXPECT_EQ(r.form.size(), 3u) << r.body;
    EXPECT_EQ(r.form.at("uid"), "anna&x=1");
    EXPECT_EQ(r.form.at("pwd"), "p&w=d");
    EXPECT_EQ(r.form.at("op_type"), "home");
  }
}

TEST_F(ServiceWebPagesTest, EachActionSendsItsPageKindAndOnlyTheLatestReplyOpens) {
  signIn(Value::dictionary({{"NuberoUsername", "anna"}, {"isQarn", true}, {"Password", *NSStringHalvernExtension::encryptedString("pw")}}));
  server.script(kToken, {FixtureReply::withStatus(200, "SUCCESS:first"), FixtureReply::withStatus(200, "SUCCESS:second")});
  ServiceWebPages pages(context());
  pages.referNuberoCall();
  pages.changePassword();
  ASSERT_TRUE(settle([&] { return pages.repliesHandled() == 2; }));
  EXPECT_EQ(opened, std::vector<std::string>{site + "/nubero/desktop/Auto?token=second"});
  const std::vector<plomartest::CapturedRequest> r = server.requests(kToken);
  EXPECT_EQ(r[0].form.at("op_type"), "referral");
  EXPECT_EQ(r[1].form.at("op_type"), "pwd_chng") << "a Qarn account's kind";
  EXPECT_EQ(r[1].form.at("pwd"), "pw");
}

TEST_F(ServiceWebPagesTest, WithoutAUsableSignInThePagesOpenTheirFallbackAndAskNothing) {
  showWebFiles = false;
  ServiceWebPages pages(context());
  pages.referNuberoCall();
  pages.upgradeAccount();
  pages.changePassword();
  pages.launchWeb();
  EXPECT_EQ(opened, (std::vector<std::string>{site + "/index.html", site + "/index.html", site, site}));
  EXPECT_EQ(server.requestCount(kToken), 0u);
}

TEST_F(ServiceWebPagesTest, AnAccountWithoutQarnGetsTheUpgradePageWithItsUsedBytes) {
  signIn(Value::dictionary({{"NuberoUsername", "anna b&c"}, {"NuberoQuotaUsed", "1.5"}}));
  ServiceWebPages pages(context());
  pages.upgradeAccount();
  EXPECT_EQ(opened, std::vector<std::string>{site + "/nuberoe/jsp/NBEUpgradeApp.jsp?username=anna%20b%26c&quota=1572864"});
  EXPECT_EQ(server.requestCount(kToken), 0u);
  opened.clear();
  pages.upgradeAccount(std::string("nobody"));  // no login details: nothing opens
  EXPECT_TRUE(opened.empty());
  pages.onlineHelp();
  EXPECT_EQ(opened, std::vector<std::string>{site + "/help/Mac/default.htm"});
}

}  // namespace
