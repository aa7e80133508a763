// The deletion of a computer on real files in temporary homes, and the daemon's token and
// account-status requests against tools/dashboard-sim.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/URLTransfer.h"
#include "foundation/http/urlEncode.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "remote/admin/AdminConsoleData.h"
#include "testing/remote/DashboardSimChild.h"
#include "remote/dashboard/ErrorReport.h"
#include "remote/session/GroupNames.h"
#include "remote/session/MachineDeletion.h"
#include "remote/channels/PropagationChannel.h"
#include "remote/session/RemoteAccessRequests.h"
#include "testing/FixtureHttpsServer.h"
#include "testing/TempKeyTable.h"
#include "testing/TestSupport.h"
#include "testing/TraceCapture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Value;
namespace text = platform::text;

class ComputerDeletion : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_ = keys_.makeHome("alice");
    bob_ = keys_.makeHome("bob");
    signIn(alice_, "svc");
    signIn(bob_, "other");
  }

  void signIn(const std::string& home, const std::string& user) {
    write(text::format(keys_.value("LastUserLoginDetailsFilePath"), {home}), Value::dictionary({{"NuberoUsername", user}}));
    write(text::format(keys_.value("LoginDetailsFilePath"), {home, user}), Value::dictionary({{"NuberoUsername", user}}));
  }
  static void write(const std::string& path, const Value& v) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(path, v)) << path;
  }
  std::string lastLogin(const std::string& home) const {
    return text::format(keys_.value("LastUserLoginDetailsFilePath"), {home});
  }
  std::string infoFile(const std::string& home) const { return text::format(keys_.value("RemoteManageInfoPath"), {home}); }

  remote::MachineDeletion::Hooks hooks() {
    remote::MachineDeletion::Hooks h;
    h.homeDirProfile = [this] { return std::map<std::string, std::string>{{alice_, "alice"}, {bob_, "bob"}}; };
    h.stopAllOperations = [this](const std::string& user, const std::string& profile) {
      calls_.push_back("stop " + user + " " + profile);
    };
    h.operationRunning = [this](const std::string&, const std::string&) {
      calls_.push_back(fs::exists(lastLogin(alice_)) ? "running, files kept" : "running, files gone");
      return runningPolls_-- > 0;
    };
    h.removeSession = [this](const std::string& profile) { calls_.push_back("session " + profile); };
    h.sendSignOut = [this](const Value& message, const std::string& user, const std::string& profile) {
      calls_.push_back("sign out " + message["type"].toString() + " " + user + " " + profile);
    };
    h.operationPoll = 1ms;
    return h;
  }

  static Value record(const std::string& user, const std::string& profile) {
    return Value::dictionary({{"aname", user}, {"cname", user}, {"hname", "host"}, {"mid", "M1"}, {"pname", profile}});
  }

  plomartest::TempKeyTable keys_;
  std::string alice_, bob_;
  std::vector<std::string> calls_;
  int runningPolls_ = 0;
};

TEST_F(ComputerDeletion, RunningWorkEndsBeforeAnyFileGoesAndTheProfileIsSignedOut) {
  runningPolls_ = 2;
  remote::MachineDeletion deletion(hooks());
  EXPECT_EQ(deletion.deleteProfile("svc", "alice", record("svc", "alice")), remote::MachineDeletion::Result::Deleted);
  EXPECT_EQ(calls_, (std::vector<std::string>{"stop svc alice", "running, files kept", "running, files kept",
                                              "running, files kept", "session alice",
                                              "sign out logoutOnMachineDelete svc alice"}));
  EXPECT_FALSE(fs::exists(lastLogin(alice_)));
  EXPECT_TRUE(fs::exists(lastLogin(bob_)));
  // The same deletion again is recorded once.
  signIn(alice_, "svc");
  EXPECT_EQ(deletion.deleteProfile("svc", "alice", record("svc", "alice")), remote::MachineDeletion::Result::Deleted);
  const std::optional<Value> list = platform::plist::readFile(infoFile(alice_));
  ASSERT_TRUE(list && list->isArray());
  EXPECT_EQ(list->asArray().size(), 1u);
}

TEST_F(ComputerDeletion, RequestsThatMustNotDeleteLeaveEveryFile) {
  struct Case {
    const char* what;
    std::string user, profile;
    Value record;
    int runningPolls;
    remote::MachineDeletion::Result result;
  };
  Value noMid = record("svc", "alice");
  noMid["mid"] = "";
  const std::vector<Case> cases = {
      {"no record", "svc", "alice", Value::dictionary(), 0, remote::MachineDeletion::Result::NoRecord},
      {"no machine id", "svc", "alice", noMid, 0, remote::MachineDeletion::Result::MissingIdentity},
      {"a profile of another account", "svc", "bob", record("svc", "bob"), 0,
       remote::MachineDeletion::Result::UnknownProfile},
      {"a profile this machine has not", "svc", "nobody", record("svc", "nobody"), 0,
       remote::MachineDeletion::Result::UnknownProfile},
      {"a record naming another profile", "svc", "alice", record("svc", "bob"), 0,
       remote::MachineDeletion::Result::UnknownProfile},
      {"a user that is a path", "../svc", "alice", record("../svc", "alice"), 0,
       remote::MachineDeletion::Result::UnknownProfile},
      {"work that does not end", "svc", "alice", record("svc", "alice"), 1000,
       remote::MachineDeletion::Result::OperationsStillRunning},
  };
  for (const Case& c : cases) {
    calls_.clear();
    runningPolls_ = c.runningPolls;
    remote::MachineDeletion deletion(hooks());
    EXPECT_EQ(deletion.deleteProfile(c.user, c.profile, c.record), c.result) << c.what;
    EXPECT_TRUE(fs::exists(lastLogin(alice_))) << c.what;
    EXPECT_TRUE(fs::exists(lastLogin(bob_))) << c.what;
    EXPECT_FALSE(fs::exists(infoFile(alice_))) << c.what;
    for (const std::string& call : calls_) EXPECT_EQ(call.find("sign out"), std::string::npos) << c.what;
  }
}

TEST_F(ComputerDeletion, TheLoginTypeComesFromTheAccountsLoginDetails) {
  const std::string details = text::format(keys_.value("LoginDetailsFilePath"), {alice_, "svc"});
  const std::vector<std::pair<Value, int>> cases = {
      {Value::dictionary({{"LoginTypeSSO", true}, {"LoginTypeGoogle", true}}), 1},
      {Value::dictionary({{"LoginTypeSSO", false}, {"LoginTypeGoogle", true}}), 2},
      {Value::dictionary(), 0},
  };
  for (const auto& [login, type] : cases) {
    write(details, login);
    EXPECT_EQ(remote::MachineDeletion::loginType(alice_, "svc"), type) << platform::json::serialize(login);
  }
  fs::remove(details);
  EXPECT_EQ(remote::MachineDeletion::loginType(alice_, "svc"), 0);
}

TEST_F(ComputerDeletion, EveryProfileOfTheAccountGoesWithoutASignOutWhenNoneIsAsked) {
  signIn(bob_, "svc");
  remote::MachineDeletion deletion(hooks());
  deletion.deleteAllProfiles("svc", false);
  EXPECT_FALSE(fs::exists(lastLogin(alice_)));
  EXPECT_FALSE(fs::exists(lastLogin(bob_)));
  for (const std::string& home : {alice_, bob_}) EXPECT_TRUE(fs::exists(infoFile(home))) << home;
  for (const std::string& call : calls_) EXPECT_EQ(call.find("sign out"), std::string::npos) << call;
}

class TokenRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(sim_.start(&error)) << error;
    URLTransfer::setExtraCABundleFile(sim_.caFile());
  }
  void TearDown() override { URLTransfer::setExtraCABundleFile(std::nullopt); }

  remote::RemoteAccessRequests requests() {
    remote::RemoteAccessRequests::Options o;
    o.webLoginBase = [this](const std::string&) { return "https://127.0.0.1:" + sim_.port(); };
    o.portNo = sim_.port();
    o.retryPause = 1ms;
    o.sendToMonitor = [this](const Value& message, const std::string&) { monitor_.push_back(message); };
    return remote::RemoteAccessRequests(std::move(o));
  }
  static Value details(const std::string& password) {
    return Value::dictionary({{"NuberoUsername", "svc"},
                              {"Password", *NSStringHalvernExtension::encryptedString(password)},
                              {"remote_manage_server_https", "127.0.0.1"}});
  }

  plomartest::TempKeyTable keys_;
  remotetest::DashboardSimChild sim_{keys_.path("dashboard"), {"--user", "svc:pw&1"}};
  plomartest::TraceCapture traces_;
  std::vector<Value> monitor_;
};

TEST_F(TokenRequests, ALoginWithoutATokenIsTriedThreeTimesAndNoReplyReachesTheTrace) {
  remote::RemoteAccessRequests r = requests();
  EXPECT_FALSE(r.fetchServerTimeWithRetry(details("wrong"), "svc", "alice", true));
  EXPECT_EQ(traces_.countContaining(platform::TraceKind::Remote, "Fetching ST data for remote access"), 3u);
  EXPECT_EQ(traces_.countContaining(platform::TraceKind::Remote, "Fetch ST with retry time"), 2u);
  const std::optional<std::string> token = r.fetchServerTimeWithRetry(details("pw&1"), "svc", "alice", true);
  ASSERT_TRUE(token);
  EXPECT_EQ(traces_.countContaining(platform::TraceKind::Remote, *token), 0u);
  EXPECT_EQ(traces_.countContaining(platform::TraceKind::Remote, "(token)"), 1u);
}

TEST_F(TokenRequests, TheWebsocketFlowFetchesOncePerGuardAndThePollingFlowEveryTime) {
  remote::RemoteAccessRequests r = requests();
  EXPECT_TRUE(remote::RemoteAccessRequests::tokenOf(r.fetchServerTime(details("pw&1"), "svc", "alice", false)));
  EXPECT_FALSE(r.fetchServerTime(details("pw&1"), "svc", "alice", false));
  EXPECT_EQ(traces_.countContaining(platform::TraceKind::Remote, "less than 120 seconds"), 1u);
  EXPECT_TRUE(remote::RemoteAccessRequests::tokenOf(r.fetchServerTime(details("pw&1"), "svc", "bob", false)));
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(remote::RemoteAccessRequests::tokenOf(r.fetchServerTime(details("pw&1"), "svc", "alice", true)));
  r.clearTokenTimes();
  EXPECT_TRUE(remote::RemoteAccessRequests::tokenOf(r.fetchServerTime(details("pw&1"), "svc", "alice", false)));
}

TEST_F(TokenRequests, TheAccountStatusItemTellsTheMonitorAndNothingChangedMeansEnabled) {
  remote::RemoteAccessRequests r = requests();
  const std::string token = *r.fetchServerTimeWithRetry(details("pw&1"), "svc", "alice", true);
  remote::AccountStatus status = r.checkAccStatus(token, "svc", "alice", "M1", "127.0.0.1");
  EXPECT_TRUE(status.enabled);
  EXPECT_FALSE(status.known);
  EXPECT_TRUE(monitor_.empty());
  ASSERT_TRUE(sim_.control({"set", "svcM1alice_accstatus", "<item disable=\"0\" block=\"1\" hiddenFlag=\"1\"/>"})
                  .contains("seq"));
  status = r.checkAccStatus(token, "svc", "alice", "M1", "127.0.0.1");
  EXPECT_TRUE(status.enabled);
  EXPECT_TRUE(status.block);
  ASSERT_EQ(monitor_.size(), 1u);
  EXPECT_EQ(monitor_[0]["data"], Value::dictionary({{"profile", "alice"},
                                                    {"ChannelType", "StartStop"},
                                                    {"disable", false},
                                                    {"block", true}}));
  EXPECT_TRUE(r.getAccStatusForParameter("hidden", token, "svc", "alice", "M1", "127.0.0.1"));
  EXPECT_FALSE(r.getAccStatusForParameter("disable", token, "svc", "alice", "M1", "127.0.0.1"));
  // Without a token nothing is asked.
  EXPECT_FALSE(r.checkAccStatus("", "svc", "alice", "M1", "127.0.0.1").enabled);
}

namespace errorreport {

using plomartest::FixtureHttpsServer;
using plomartest::FixtureReply;

class ErrorReportToTheService : public ::testing::Test {
 protected:
  void SetUp() override {
    URLTransfer::setExtraCABundleFile(server_.caFile());
    server_.script("/nubero/app/getRemoteIP", {FixtureReply::withStatus(200, R"({"remoteIp":"203.0.113.7"})")});
    const std::string daemonTrace = keys_.value("DaemonTraceFilePath");
    fs::create_directories(fs::path(daemonTrace).parent_path());
    ASSERT_TRUE(plomartest::writeWholeFile(daemonTrace, "line one\nlogin with pw=" + kSecret + " for svc\n"));
  }
  void TearDown() override { URLTransfer::setExtraCABundleFile(std::nullopt); }

  remote::ErrorReport::Options options() {
    remote::ErrorReport::Options o;
    o.notifyBase = "https://" + server_.hostPort();
    o.webAppBase = "https://" + server_.hostPort();
    o.supportEmail = "desk@plomar-service.example";
    o.timeout = 2s;
    o.secrets = {kSecret};
    return o;
  }
  static Value request(const std::string& email) {
    return Value::dictionary({{"email", email},
                              {"cno", "555"},
                              {"tno", "42"},
                              {"msg", "it fails & then EMAIL=evil@x.example&SUBJECT=spam, 100%41 + more"},
                              {"userName", "svc"},
                              {"profile", "alice"}});
  }

  const std::string kSecret = "Hunter2&pw";
  plomartest::TempKeyTable keys_;
  FixtureHttpsServer server_;
};

TEST_F(ErrorReportToTheService, TheReportIsOneEscapedFieldAndItsTailsHoldNoSecret) {
  remote::ErrorReport report(options());
  EXPECT_EQ(report.send(request("me@x.example")), remote::ErrorReport::Outcome::Sent);
  const std::vector<plomartest::CapturedRequest> posts = server_.requests("/cgi-bin/Notify_unicode");
  ASSERT_EQ(posts.size(), 1u);
  const std::map<std::string, std::string>& form = posts[0].form;
  EXPECT_EQ(form.size(), 4u);
  EXPECT_EQ(form.at("EMAIL"), "desk@plomar-service.example");
  EXPECT_EQ(form.at("SUBJECT"), "Plomar Mac error report [#42]");
  EXPECT_EQ(form.at("user_email"), "me@x.example");
  const std::string& content = form.at("CONTENT");
  EXPECT_NE(content.find("it fails & then EMAIL=evil@x.example&SUBJECT=spam, 100%41 + more"), std::string::npos) << content;
  EXPECT_NE(content.find("Gateway IP: 203.0.113.7"), std::string::npos);
  EXPECT_NE(content.find("login with pw=(secret) for svc"), std::string::npos) << content;
  EXPECT_EQ(posts[0].body.find(kSecret), std::string::npos);
  EXPECT_EQ(posts[0].body.find(NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(kSecret)),
            std::string::npos);
}

TEST_F(ErrorReportToTheService, EachOutcomeIsWhatReallyHappened) {
  struct Case {
    const char* what;
    std::string email;
    std::optional<FixtureReply> notify;
    remote::ErrorReport::Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"a bad address sends nothing", "not-an-address", std::nullopt, remote::ErrorReport::Outcome::InvalidEmail},
      {"a server that hangs up", "me@x.example", FixtureReply::failing(FixtureReply::Failure::CloseWithoutAnswer),
       remote::ErrorReport::Outcome::SendFailed},
      {"a server that never answers", "me@x.example", FixtureReply::failing(FixtureReply::Failure::NeverAnswer),
       remote::ErrorReport::Outcome::SendFailed},
      {"a script that refuses with an error status", "me@x.example", FixtureReply::withStatus(500, "busy"),
       remote::ErrorReport::Outcome::SendFailed},
      {"a script that takes it", "me@x.example", FixtureReply::withStatus(200, "ok"), remote::ErrorReport::Outcome::Sent},
  };
  for (const Case& c : cases) {
    server_.clearRequests();
    if (c.notify) server_.script("/cgi-bin/Notify_unicode", {*c.notify});
    std::atomic<int> outcome{-1};
    remote::ErrorReport::sendOffTheQueue(options(), request(c.email),
                                         [&](remote::ErrorReport::Outcome o) { outcome = static_cast<int>(o); });
    ASSERT_TRUE(remotetest::waitUntil([&] { return outcome.load() >= 0; })) << c.what;
    EXPECT_EQ(outcome.load(), static_cast<int>(c.outcome)) << c.what;
    EXPECT_EQ(server_.requestCount("/nubero/app/getRemoteIP"), 1u) << c.what;
    if (!c.notify) {
      EXPECT_EQ(server_.requestCount("/cgi-bin/Notify_unicode"), 0u) << c.what;
    }
  }
}

}  // namespace errorreport

namespace propagation {

TEST(PropagationChannelReplies, EachItemIsHandedOnOnceAndAnAcknowledgementMovesTheSequence) {
  std::vector<std::string> handed;
  remote::PropagationChannel::Hooks hooks;
  hooks.parsePropagationData = [&](const std::string& content, const std::string&, const std::vector<std::string>&) {
    handed.push_back(content);
  };
  remote::ChannelParams params;
  params.userName = "svc";
  remote::PropagationChannel channel(params, hooks);
  struct Step {
    std::int64_t sequence;
    std::size_t handed;
  };
  const std::string a = urlEncode::encodePerRequirement("<item a=\"1\"/>");
  const std::vector<std::pair<std::string, Step>> steps = {
      {R"({"type":"data","seq":5,"content":")" + a + R"("})", {5, 1}},
      {R"([{"type":"data","seq":5,"content":")" + a + R"("}])", {5, 1}},
      {R"({"type":"ok","seq":7})", {7, 1}},
      {R"({"type":"data","seq":7,"content":")" + a + R"("})", {7, 1}},
      {R"({"type":"noop","seq":9})", {9, 1}},
      {R"({"type":"data","seq":10,"content":")" + a + R"("})", {10, 2}},
      {R"({"type":"error"})", {10, 2}},
  };
  for (const auto& [body, step] : steps) {
    const std::optional<remote::ChannelReply> reply = remote::ChannelReply::fromBody(body);
    ASSERT_TRUE(reply) << body;
    channel.handleReply(*reply);
    EXPECT_EQ(channel.sequence(), step.sequence) << body;
    EXPECT_EQ(handed.size(), step.handed) << body;
  }
  EXPECT_EQ(handed.front(), "<item a=\"1\"/>");
}

TEST(PropagationChannelAgainstTheDashboard, ItemsOfARepeatingServerReachTheStoreOnceForEveryRunningProfile) {
  plomartest::TempKeyTable keys;
  remotetest::DashboardSimChild sim(keys.path("dashboard"), {"--user", "svc:pw", "--repeat-commands"});
  std::string error;
  ASSERT_TRUE(sim.start(&error)) << error;
  URLTransfer::setExtraCABundleFile(sim.caFile());
  for (const char* item : {"<first/>", "<second/>"}) ASSERT_TRUE(sim.control({"queue", "svc_prop", item}).contains("seq"));

  std::mutex mutex;
  std::vector<std::string> handed;
  remote::PropagationChannel::Hooks hooks;
  hooks.runningProfilesOf = [](const std::string&) { return std::vector<std::string>{"alice", "bob"}; };
  hooks.parsePropagationData = [&](const std::string& content, const std::string& user,
                                   const std::vector<std::string>& profiles) {
    std::lock_guard lock(mutex);
    handed.push_back(content + " " + user + " " + text::join(profiles, ","));
  };
  hooks.pollInterval = 50ms;
  remote::ChannelParams params;
  params.userName = "svc";
  params.profileName = "alice";
  params.serverIP = "127.0.0.1";
  params.portNo = sim.port();
  auto channel = std::make_shared<remote::PropagationChannel>(params, hooks);
  channel->propagationServerTime(sim.control({"token"})["token"].get<std::string>());
  {
    remote::ChannelOperationQueue queue;
    queue.addOperation(channel);
    // Both items were handed out twice each once the queue is empty again.
    EXPECT_TRUE(remotetest::waitUntil([&] { return sim.control({"read", "svc_prop"})["queued"] == 0; }));
    EXPECT_TRUE(remotetest::waitUntil([&] {
      std::lock_guard lock(mutex);
      return handed.size() >= 2;
    }));
    queue.stopAll();
  }
  URLTransfer::setExtraCABundleFile(std::nullopt);
  EXPECT_EQ(handed, (std::vector<std::string>{"<first/> svc alice,bob", "<second/> svc alice,bob"}));
}

}  // namespace propagation

namespace admindocument {

TEST(AdminConsoleDocument, SchedulesAreKeptPerBackupSetAndBackupSetElementsAreLeftOut) {
  remote::AdminConsoleDataParser parser(
      "<Admin><User id=\"sub1\">"
      "<freq bksetname=\"DefaultBackupSet\" value=\"246\"/><freq bksetname=\"LocalBackupSet\" value=\"1\"/>"
      "<LocalBackupSet type=\"bkpset\" value=\"x\"/><DefaultBackupSet type=\"other\" value=\"y\"/>"
      "<bthrottle value=\"1\"/><bthrottle value=\"2 &amp; 3\"/></User>"
      "<User id=\"sub2\"><chk_cdp value=\"0\"/></User></Admin>");
  ASSERT_TRUE(parser.parsedData());
  ASSERT_EQ(parser.parsedData()->size(), 2u);
  EXPECT_EQ((*parser.parsedData())[0].user, "sub1");
  EXPECT_EQ((*parser.parsedData())[1].user, "sub2");
  const Value& sub1 = parser.parsedDict()["sub1"];
  EXPECT_EQ(sub1["freq_DefaultBackupSet"]["value"].toString(), "246");
  EXPECT_EQ(sub1["freq_LocalBackupSet"]["value"].toString(), "1");
  EXPECT_FALSE(sub1.contains("LocalBackupSet"));
  EXPECT_EQ(sub1["DefaultBackupSet"]["value"].toString(), "y");
  EXPECT_EQ(sub1["bthrottle"]["value"].toString(), "2 & 3");
  EXPECT_EQ(parser.parsedDict()["sub2"]["chk_cdp"]["value"].toString(), "0");
}

TEST(AdminConsoleDocument, ABrokenDocumentGivesNoRecordsAndKeepsTheUsersReadBeforeIt) {
  remote::AdminConsoleDataParser parser("<Admin><User id=\"sub1\"><lock value=\"1\"/></User><User id=\"sub2\"><lock");
  EXPECT_FALSE(parser.parsedData());
  EXPECT_TRUE(parser.parsedDict().contains("sub1"));
  EXPECT_FALSE(parser.parsedDict().contains("sub2"));
  // An entity declared in the document is never expanded.
  remote::AdminConsoleDataParser entity(
      "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><Admin><User id=\"s\"><lock value=\"&x;\"/></User></Admin>");
  EXPECT_EQ(entity.parsedDict()["s"]["lock"]["value"].toString().find("root"), std::string::npos);
}

}  // namespace admindocument

namespace groupnames {

const std::string kKey = "0123456789abcdef";

TEST(GroupNamesEncryption, EachFormIsFreshDecryptsToTheTextAndBreaksLinesAt64) {
  struct Case {
    std::size_t length;
    std::size_t cipherBytes;
    std::size_t lineBreaks;
  };
  for (const Case& c : {Case{20, 48, 0}, Case{40, 64, 1}, Case{16, 48, 0}}) {
    const std::string plain(c.length, 'p');
    const std::optional<std::string> one = remote::encryptURLComponent(plain, kKey);
    const std::optional<std::string> two = remote::encryptURLComponent(plain, kKey);
    ASSERT_TRUE(one && two);
    EXPECT_NE(*one, *two);
    std::string b64;
    std::size_t breaks = 0;
    for (std::size_t at = one->find("\r\n"); at != std::string::npos; at = one->find("\r\n", at + 2)) ++breaks;
    for (char ch : *one)
      if (ch != '\r' && ch != '\n') b64.push_back(ch);
    EXPECT_EQ(urlEncode::base64DecodeString(b64)->size(), c.cipherBytes) << c.length;
    EXPECT_EQ(breaks, c.lineBreaks) << c.length;
    EXPECT_EQ(remote::decryptURLComponent(*one, kKey), plain);
    EXPECT_EQ(remote::decryptURLComponent(*two, kKey), plain);
  }
  EXPECT_FALSE(remote::encryptURLComponent("x", "short key"));
}

TEST(GroupNamesRequest, AUsableReplySetsTheNamesAndThePasswordTravelsEncrypted) {
  plomartest::TempKeyTable keys;
  plomartest::FixtureHttpsServer server;
  URLTransfer::setExtraCABundleFile(server.caFile());
  const std::string scrambled = *NSStringHalvernExtension::encryptedString("pw&=1");
  struct Case {
    const char* reply;
    std::optional<std::set<std::string>> names;
  };
  const std::vector<Case> cases = {
      {R"({"grps":"sales,north"})", std::set<std::string>{"sales", "north"}},
      {R"({"grps":""})", std::set<std::string>{""}},
      {R"({"other":"x"})", std::nullopt},
      {R"(["sales"])", std::nullopt},
  };
  for (const Case& c : cases) {
    server.clearRequests();
    server.script("/nubero/remote/websock/user_groups", {plomartest::FixtureReply::withStatus(200, c.reply)});
    EXPECT_EQ(remote::getGroupNameForUser("https://" + server.hostPort(), kKey, "svc", scrambled, "alice"), c.names)
        << c.reply;
    const std::vector<plomartest::CapturedRequest> posts = server.requests("/nubero/remote/websock/user_groups");
    ASSERT_FALSE(posts.empty()) << c.reply;
    EXPECT_EQ(posts[0].form.at("uname"), "svc");
    EXPECT_EQ(remote::decryptURLComponent(posts[0].form.at("pwd"), kKey), "pw&=1");
    EXPECT_EQ(remote::decryptURLComponent(posts[0].form.at("auth"), kKey), "svc");
    EXPECT_EQ(posts[0].body.find("pw%26"), std::string::npos);
  }
  URLTransfer::setExtraCABundleFile(std::nullopt);
}

}  // namespace groupnames

}  // namespace
