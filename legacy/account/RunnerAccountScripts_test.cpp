// The runner's account scripts against the fixture HTTPS server: every secret travels in a
// form-escaped POST body over verified HTTPS, never in a URL; a host of another scheme gets no
// request; the replies' grammars; and the login check's dry runs through the engine stand-in.

#include <gtest/gtest.h>

#include <chrono>

#include "foundation/accounts/QuotaDetailsFile.h"
#include "foundation/http/URLTransfer.h"
#include "legacy/account/RunnerAccountScripts.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "testing/FixtureHttpsServer.h"
#include "testing/TempKeyTable.h"

namespace {

using legacy::RunnerAccountScripts;
using plomartest::FixtureReply;
using Scripts = RunnerAccountScripts;

class RunnerAccountScriptsAgainstTheFixture : public ::testing::Test {
 protected:
  void SetUp() override { URLTransfer::setExtraCABundleFile(server.caFile()); }
  void TearDown() override { URLTransfer::setExtraCABundleFile(""); }
  plomartest::TempKeyTable keys;
  plomartest::FixtureHttpsServer server;
};

TEST_F(RunnerAccountScriptsAgainstTheFixture, EverySecretGoesInAFormEscapedPostBodyAndNoneInAUrl) {
  const std::string password = "p&ss=w+rd %2F?#";
  const std::string host = server.hostPort();
  server.script("/cgi-bin/get_account_status", {FixtureReply::withStatus(200, "Status: Cancelled")});
  server.script("/cgi-bin/recalculate_mac.cgi", {FixtureReply::withStatus(200, "2048:1536 KB")});
  server.script("/cgi-bin/nuberoe_get_halvern_and_nubero_new",
                {FixtureReply::withStatus(200, "halvern:sib:sibpass:1073741824:Business")});
  server.script("/cgi-bin/v1/user-details.cgi",
                {FixtureReply::withStatus(200, "<root><item message=\"SUCCESS\" accstat=\"Y\" acctype=\"HVSYNC\" "
                                               "qarnsrvrip=\"10.0.0.7\" qarnwebsrvr=\"web.example\"/></root>")});
  server.script("/cgi-bin/get_nbqarn_server.pl",
                {FixtureReply::withStatus(200, "Qarn Server Hostname: qs.example\nQarn Web API Hostname: api.example\n")});
  server.script("/nubero/desktop/getToken", {FixtureReply::withStatus(200, "SUCCESS:tok3n\n")});

  EXPECT_EQ(Scripts::isAccountExpiredForUser(host, "jane", password), 2);
  Scripts::recalculateQuota(host, host, "jane", password, "svc");
  const Scripts::SiblingCredentials sibling = Scripts::siblingCredentials(host, "jane", password);
  EXPECT_TRUE(sibling.accepted);
  EXPECT_EQ(sibling.account, "sib");
  EXPECT_EQ(sibling.kind, Scripts::AccountKind::Business);
  const Scripts::LoginDetails details = Scripts::loginDetails(host, "jane", password);
  EXPECT_TRUE(details.accepted);
  EXPECT_EQ(details.serverName, "10.0.0.7");
  EXPECT_EQ(Scripts::fetchServerIP(host, "jane", password),
            std::make_optional(std::make_pair(std::string("qs.example"), std::string("api.example"))));
  // The page goes to the user's monitor as a URL; the daemon opens nothing itself.
  EXPECT_EQ(Scripts::upgradePageURL(host, "www.example", "jane", password),
            std::optional<std::string>("https://www.example/nubero/desktop/Auto?token=tok3n"));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 7u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST") << r.target;
    EXPECT_EQ(r.target, r.path) << "a query in " << r.target;
    EXPECT_EQ(r.header("Content-Type").value_or(""), "application/x-www-form-urlencoded") << r.target;
    EXPECT_EQ(r.body.find("p&ss"), std::string::npos) << r.body;
    bool carried = false;
    for (const auto& [key, value] : r.form) carried = carried || value == password;
    EXPECT_TRUE(carried) << r.target << " " << r.body;
  }
  // The figures of the quota reply and of the account script (megabytes).
  const platform::Value quota = QuotaDetailsFile::getQuotaDetailsForUser("svc");
  EXPECT_DOUBLE_EQ(quota["USEDQUOTASIZE"].asReal(), 1.5);
  EXPECT_DOUBLE_EQ(quota["TOTALQUOTASIZE"].asReal(), 1024.0);
}

TEST_F(RunnerAccountScriptsAgainstTheFixture, AHostOfAnotherSchemeOrShapeGetsNoRequest) {
  const std::string port = std::to_string(server.port());
  for (const std::string& host : std::vector<std::string>{"http://127.0.0.1:" + port, "ftp://127.0.0.1:" + port, "127.0.0.1:" + port + "/x",
                                 "user@127.0.0.1:" + port, "127.0.0.1:" + port + "?a", "", "127.0.0.1:8x"}) {
    EXPECT_EQ(Scripts::isAccountExpiredForUser(host, "jane", "secret"), 0) << host;
    EXPECT_FALSE(Scripts::loginDetails(host, "jane", "secret").accepted) << host;
  }
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_EQ(Scripts::scriptURL("https://127.0.0.1:" + port + "/", "/p"), "https://127.0.0.1:" + port + "/p");
}

TEST_F(RunnerAccountScriptsAgainstTheFixture, AWrongPasswordGivesTheLoginFailureText) {
  server.script("/cgi-bin/v1/user-details.cgi",
                {FixtureReply::withStatus(200, "<root><item message=\"FAILURE\" desc=\"bad password\"/></root>")});
  server.script("/cgi-bin/nuberoe_get_halvern_and_nubero_new", {FixtureReply::withStatus(200, "")});
  const Scripts::LoginDetails details = Scripts::loginDetails(server.hostPort(), "jane", "wrong");
  EXPECT_FALSE(details.accepted);
  EXPECT_EQ(details.failure, "Login failed. Error: password do not match");
  const Scripts::SiblingCredentials sibling = Scripts::siblingCredentials(server.hostPort(), "jane", "wrong");
  EXPECT_FALSE(sibling.accepted);
  EXPECT_EQ(sibling.sessionLine, "Login failed. Error: Invalid username or password.");
}

TEST(RunnerAccountScriptHosts, OnlyPlainHostNamesComeOutOfAHostMap) {
  const platform::Value map = platform::Value::dictionary({{"a.example", "b.example"},
                                       {"port.example", "c.example:8443"},
                                       {"target.example", "x@y::halvern"},
                                       {"path.example", "d.example/cgi"},
                                       {"option.example", "-e.example"},
                                       {"blank.example", "e example"},
                                       {"badport.example", "f.example:99999x"}});
  const struct {
    const char* host;
    std::optional<std::string> mapped;
  } cases[] = {{"a.example", "b.example"}, {"port.example", "c.example:8443"}, {"target.example", std::nullopt},
               {"path.example", std::nullopt}, {"option.example", std::nullopt}, {"blank.example", std::nullopt},
               {"badport.example", std::nullopt}, {"unknown.example", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(Scripts::mappedHost(map, c.host), c.mapped) << c.host;
  EXPECT_FALSE(Scripts::mappedHost(platform::Value(), "a.example"));
  // An engine target's host takes no port.
  EXPECT_TRUE(Scripts::isPlainHost("10.0.0.7", false));
  EXPECT_FALSE(Scripts::isPlainHost("10.0.0.7:873", false));
  EXPECT_TRUE(Scripts::isPlainHost("10.0.0.7:873", true));
}

TEST(RunnerAccountScriptReplies, RepliesAreReadByTheirGrammars) {
  // Quota: the first part is the total, the second the used space, in KB.
  struct Quota {
    const char* reply;
    const char* total;  // "" when the reply changes nothing
    const char* used;
  } quotas[] = {
      {"2048:1536", "2.00", "1.500000"}, {"1024:512 and more", "1.00", "0.500000"}, {"1024:512\tx", "1.00", "0.500000"},
      {"-100:-100", "-0.10", "0.000000"}, {"1024", "", ""}, {"1:2:3", "", ""}, {"<HTML>1:2", "", ""},
  };
  for (const Quota& q : quotas) {
    EXPECT_EQ(Scripts::totalQuotaOfReply(q.reply).value_or(""), q.total) << q.reply;
    EXPECT_EQ(Scripts::usedQuotaOfReply(q.reply).value_or(""), q.used) << q.reply;
  }
  EXPECT_TRUE(Scripts::quotaNeedsRefresh(110.4, 100));
  EXPECT_FALSE(Scripts::quotaNeedsRefresh(110.6, 100));

  EXPECT_EQ(Scripts::parseSiblingReply(std::string("windows_user")).sessionLine.rfind("Login failed. Error:This is an", 0), 0u);
  EXPECT_FALSE(Scripts::parseSiblingReply(std::string("other:a:b:c")).accepted);
  // The kind the reply names; a request without an answer, or a desktop account of the other
  // system, leaves the account's kind as it was.
  EXPECT_EQ(Scripts::parseSiblingReply(std::string("halvern:a:b:1024:Business")).kind, Scripts::AccountKind::Business);
  EXPECT_EQ(Scripts::parseSiblingReply(std::string("")).kind, Scripts::AccountKind::Personal);
  EXPECT_FALSE(Scripts::parseSiblingReply(std::string("")).kindKept);
  EXPECT_TRUE(Scripts::parseSiblingReply(std::nullopt).kindKept);
  EXPECT_TRUE(Scripts::parseSiblingReply(std::string("windows_user")).kindKept);
  EXPECT_EQ(Scripts::accountKindOfFiles("Personal", "true"), Scripts::AccountKind::Business);
  EXPECT_EQ(Scripts::accountKindOfFiles("Personal", ""), Scripts::AccountKind::Personal);
  EXPECT_EQ(Scripts::accountKindOfFiles("", ""), Scripts::AccountKind::Unknown);

  struct State {
    const char* accstat;
    bool accepted;
    const char* failure;
  } states[] = {{"Y", true, ""},
                {"E", false, "Login failed. Error: account has expired"},
                {"C", false, "Login failed. Error: account has been canceled"},
                {"M", false, "Your account is under maintenance."}};
  for (const State& s : states) {
    const auto d = Scripts::parseLoginDetailsReply("<r><i message=\"SUCCESS\" accstat=\"" + std::string(s.accstat) +
                                                   "\" acctype=\"NUBERO\" server2=\"s2\" server5=\"s5\"/></r>");
    EXPECT_EQ(d.accepted, s.accepted) << s.accstat;
    EXPECT_EQ(d.failure, s.failure) << s.accstat;
    EXPECT_EQ(d.accountState, s.accstat);
  }

  // The sibling location: five or more parts, the first ending in the brand's domain.
  struct Location {
    const char* reply;
    const char* server;  // "" when the reply is not used
    const char* quota;
  } locations[] = {{"u.sib.test s2.sib.test a b web.sib.test\n", "s2.sib.test", "web.sib.test"},
                   {"u.sib.test s2 a b q extra", "s2", "q"},
                   {"u.sib.test s2 a b", "", ""},
                   {"u.other.test s2 a b q", "", ""},
                   {"", "", ""}};
  for (const Location& l : locations) {
    const auto got = Scripts::parseLocationReply(l.reply, ".sib.test");
    EXPECT_EQ(got ? got->first : "", l.server) << l.reply;
    EXPECT_EQ(got ? got->second : "", l.quota) << l.reply;
  }

  EXPECT_EQ(Scripts::tokenOfReply("SUCCESS:abc\n"), std::optional<std::string>("abc"));
  EXPECT_FALSE(Scripts::tokenOfReply("FAILURE:abc"));
  EXPECT_FALSE(Scripts::tokenOfReply("SUCCESS:a&b=c"));
  EXPECT_EQ(Scripts::languageList("de"), (std::vector<std::string>{"de", "en", "fr", "es"}));
  EXPECT_EQ(Scripts::languageList("it"), (std::vector<std::string>{"en", "fr", "de", "es"}));
  EXPECT_EQ(Scripts::notificationAccount("acct: jane"), "acct");

  EXPECT_TRUE(Scripts::isLoginSuccess("x\n_exit_cleanup(code=0, file=main.c, line=1)\n"));
  EXPECT_FALSE(Scripts::isLoginSuccess("_exit_cleanup(code=5, file=main.c, line=1)\n"));
  EXPECT_FALSE(Scripts::isLoginSuccess("@ERROR: auth failed\n"));
}

TEST(RunnerLoginCheck, SixFailedDryRunsGiveNoWithTheLoginScriptAtMostOnceAMinute) {
  plomartest::TempKeyTable keys;
  // A real dry run of the engine stand-in against a port where nothing listens.
  int runs = 0;
  std::map<std::string, std::chrono::steady_clock::time_point> calls;
  int scripts = 0;
  std::string last;
  auto clock = std::chrono::steady_clock::now();
  Scripts::LoginCheck check;
  check.account = "jane";
  check.lastScriptCall = &calls;
  check.loginScript = [&] { ++scripts; };
  check.now = [&] { return clock; };
  check.dryRun = [&](int attempt) {
    ++runs;
    (void)attempt;
    clock += std::chrono::seconds(25);  // each dry run takes its time
    platform::RunResult r = platform::runProcess(
        keys.value("ExecuterPath"), {"-n", "-vvv", "-t", "-z", "--timeout=5", "--port=1", "jane@127.0.0.1::halvern"},
        std::chrono::seconds(60));
    last = r.standardOutput + r.standardError;
    return last;
  };
  EXPECT_FALSE(Scripts::isValidUser(check));
  EXPECT_EQ(runs, 6);
  // After the runs ending at 25 s and 100 s: never twice within a minute.
  EXPECT_EQ(scripts, 2);
  // The stand-in's rsync reported its failed exit, which is what said no.
  EXPECT_NE(last.find("_exit_cleanup(code="), std::string::npos) << last;
  EXPECT_EQ(last.find("_exit_cleanup(code=0,"), std::string::npos) << last;
}

}  // namespace
