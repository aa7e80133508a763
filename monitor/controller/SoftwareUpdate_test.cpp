#include "monitor/controller/SoftwareUpdate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "foundation/http/URLTransfer.h"
#include "testing/monitor/MonitorTestSupport.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "testing/FixtureHttpsServer.h"

using platform::Value;
using plomartest::FixtureReply;

namespace {

using namespace std::chrono_literals;
constexpr const char* kScript = "/nubero/app/getAppVersionAndSetup";

class SoftwareUpdateTest : public ::testing::Test {
 protected:
  SoftwareUpdateTest() {
    URLTransfer::setExtraCABundleFile(server.caFile());
    URLTransfer::setTimeoutOverrideForTesting(std::chrono::seconds(10));
    files.table().set("UserDetailsWebHost", "https://" + server.hostPort() + "/");
    root = files.table().path("approot");
    std::filesystem::create_directories(root);
  }
  ~SoftwareUpdateTest() override {
    URLTransfer::setExtraCABundleFile(std::nullopt);
    URLTransfer::setTimeoutOverrideForTesting(std::nullopt);
  }
  SoftwareUpdate::Context context(const std::string& bundle) {
    SoftwareUpdate::Context c;
    c.bundleVersion = bundle;
    c.appName = "Plomar&Linux";
    c.rootFolder = root;
    c.defaultsFile = files.table().path("defaults.plist");
    c.user = "anna";
    c.startDelay = 0ms;
    return c;
  }
  // Runs one cycle to its end; false when it did not start or did not end in bounds.
  bool cycle(SoftwareUpdate& u) {
    bool ended = false;
    QObject::connect(&u, &SoftwareUpdate::cycleEnded, [&] { ended = true; });
    if (!u.AutomaticUpdate(SoftwareUpdate::Clock::now())) return false;
    for (int i = 0; i < 400 && !ended; ++i) {
      monitortest::drainEvents();
      std::this_thread::sleep_for(25ms);
    }
    return ended;
  }
  std::optional<std::string> installType() {
    std::optional<Value> v = platform::plist::readFile(root + "/checkfile.plist");
    return v ? std::optional<std::string>((*v)["InstallType"].asString()) : std::nullopt;
  }

  monitortest::MonitorFiles files;
  plomartest::FixtureHttpsServer server;
  std::string root;
};

TEST_F(SoftwareUpdateTest, AnOlderBundleLeavesTheInstallToTheDaemonAndTheNextCheckMovesADay) {
  struct Case {
    const char* bundle;
    const char* server;
    bool older;
  };
  const Case cases[] = {
      {"6.7.1", "6.7.1.2", true},
      {"6.7.2", "6.7.10", true},
      {"6.7.10", "6.7.2", false},
      {"6.7.1", "6.7.1", false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(root + "/checkfile.plist");
    std::filesystem::remove(root + "/updatedate.xml");
    server.script(kScript, {FixtureReply::withStatus(
                               200, std::string("{\"version\":\"") + c.server + "\",\"setupname\":\"p.deb\"}")});
    SoftwareUpdate u(context(c.bundle));
    // No next-check file: due at once.
    ASSERT_TRUE(cycle(u)) << c.bundle;
    EXPECT_EQ(u.version(), c.server);
    EXPECT_EQ(u.setupName(), "p.deb");
    EXPECT_EQ(installType(), c.older ? std::optional<std::string>("SilentInstall") : std::nullopt) << c.bundle;
    const auto next = SoftwareUpdate::nextCheck(u.nextCheckFile(), SoftwareUpdate::Clock::now());
    EXPECT_GT(next, SoftwareUpdate::Clock::now() + 23h);
    // Within the day nothing is asked again.
    EXPECT_FALSE(u.AutomaticUpdate(SoftwareUpdate::Clock::now()));
  }
  // The application name is escaped in the query.
  const auto asked = server.requests(kScript);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].target, std::string(kScript) + "?appname=Plomar%26Linux");
}

TEST_F(SoftwareUpdateTest, NoAutomaticCheckForADevelopmentBuildOrAnAccountThatTurnedItOff) {
  server.script(kScript, {FixtureReply::withStatus(200, "{\"version\":\"9\",\"setupname\":\"p.deb\"}")});
  SoftwareUpdate dev(context("6.7.100"));
  EXPECT_FALSE(dev.AutomaticUpdate(SoftwareUpdate::Clock::now()));
  ASSERT_TRUE(platform::plist::writeFile(files.table().path("defaults.plist"),
                                         Value::dictionary({{"anna", Value::dictionary({{"AutoUpdate", false}})}})));
  SoftwareUpdate off(context("6.7.1"));
  EXPECT_FALSE(off.AutomaticUpdate(SoftwareUpdate::Clock::now()));
  EXPECT_EQ(server.requestCount(kScript), 0u);
  EXPECT_FALSE(installType());
}

}  // namespace

TEST_F(SoftwareUpdateTest, TheUsersOwnCheckOnlyAnswersAndItsDownloadPageTakesOnlyAPlainName) {
  struct Case {
    const char* bundle;
    const char* server;
    bool newer;
  };
  for (const Case& c : {Case{"6.7.1", "6.7.1.2", true}, Case{"6.7.1", "6.7.1", false}}) {
    server.script(kScript, {FixtureReply::withStatus(200, std::string("{\"version\":\"") + c.server + "\",\"setupname\":\"p 1.deb\"}")});
    std::optional<bool> answered;
    SoftwareUpdate::Context ctx = context(c.bundle);
    ctx.answerUser = [&](const std::string& version, const std::string& setup, bool newer) {
      EXPECT_EQ(version, c.server);
      EXPECT_EQ(setup, "p 1.deb");
      answered = newer;
    };
    SoftwareUpdate u(ctx);
    u.updateSoftware();
    for (int i = 0; i < 400 && !answered; ++i) {
      monitortest::drainEvents();
      std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(answered) << c.server;
    EXPECT_EQ(*answered, c.newer);
    // It neither leaves an install marker nor moves the daily check.
    EXPECT_EQ(installType(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(u.nextCheckFile()));
  }
  const std::string host = "https://" + server.hostPort();
  EXPECT_EQ(SoftwareUpdate::downloadPage("p 1.deb"), host + "/downloads/p%201.deb");
  for (const char* bad : {"../../etc/x.deb", ".setup.deb", "a/b.deb", ""}) EXPECT_EQ(SoftwareUpdate::downloadPage(bad), "") << bad;
  files.table().set("UserDetailsWebHost", "http://" + server.hostPort() + "/");
  EXPECT_EQ(SoftwareUpdate::downloadPage("p.deb"), "");
}

TEST_F(SoftwareUpdateTest, ARemoteInstallLeavesTheMarkerEvenForACurrentVersion) {
  server.script(kScript, {FixtureReply::withStatus(200, "{\"version\":\"6.7.1\",\"setupname\":\"p.deb\"}")});
  SoftwareUpdate u(context("6.7.1"));
  bool ended = false;
  QObject::connect(&u, &SoftwareUpdate::cycleEnded, [&] { ended = true; });
  ASSERT_TRUE(u.remoteInstall());
  EXPECT_FALSE(u.remoteInstall()) << "one cycle at a time";
  for (int i = 0; i < 400 && !ended; ++i) {
    monitortest::drainEvents();
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(installType(), std::optional<std::string>("SilentInstall"));
}

TEST_F(SoftwareUpdateTest, AsksMadeWhileTheScriptIsUnderWayShareItsReplyAndTheCycleStillEnds) {
  server.script(kScript, {FixtureReply::withStatus(200, "{\"version\":\"6.7.2\",\"setupname\":\"p.deb\"}")});
  int answers = 0;
  SoftwareUpdate::Context ctx = context("6.7.1");
  ctx.answerUser = [&](const std::string&, const std::string&, bool newer) {
    EXPECT_TRUE(newer);
    ++answers;
  };
  SoftwareUpdate u(ctx);
  bool ended = false;
  QObject::connect(&u, &SoftwareUpdate::cycleEnded, [&] { ended = true; });
  // The reply reaches the event loop only once it runs, so all three asks find the first one under way.
  u.updateSoftware();
  u.updateSoftware();
  ASSERT_TRUE(u.remoteInstall());
  for (int i = 0; i < 400 && !(ended && answers > 0); ++i) {
    monitortest::drainEvents();
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(server.requestCount(kScript), 1u);
  EXPECT_FALSE(u.isupdaterunning());
  EXPECT_EQ(installType(), std::optional<std::string>("SilentInstall"));

  // Once answered, the next ask goes to the script again.
  u.updateSoftware();
  for (int i = 0; i < 400 && answers < 2; ++i) {
    monitortest::drainEvents();
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(answers, 2);
  EXPECT_EQ(server.requestCount(kScript), 2u);
}
