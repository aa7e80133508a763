// The session and the transport against the real dashboard-sim on loopback.
#include "remote/session/ConnectedChannels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <filesystem>

#include "foundation/settings/DeploymentSettings.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "foundation/http/URLTransfer.h"
#include "foundation/http/urlEncode.h"
#include "testing/remote/DashboardSimChild.h"
#include "testing/TempKeyTable.h"
#include "testing/TestCertificateAuthority.h"

namespace remote {
namespace {

using namespace std::chrono_literals;
using platform::Value;

const std::string kPassword = "p&ss word";

// The real transport, with every body it sent kept.
class RecordingTransport : public ChannelTransport {
 public:
  TransportResult httpsCall(const std::string& url, const std::string& body) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      sent.emplace_back(url, body);
    }
    return real.httpsCall(url, body);
  }
  std::vector<std::pair<std::string, std::string>> bodies() {
    std::lock_guard<std::mutex> lock(mutex);
    return sent;
  }
  HttpsChannelTransport real;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> sent;
};

long long nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class SessionAgainstTheDashboard : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    URLTransfer::setExtraCABundleFile(sim.caFile());
  }
  void TearDown() override {
    URLTransfer::setExtraCABundleFile(std::nullopt);
    DeploymentSettings::reload();
  }

  std::shared_ptr<ConnectedChannels> session(const std::shared_ptr<RecordingTransport>& transport) {
    ConnectedChannels::Environment env;
    env.transport = transport;
    env.portNo = sim.port();
    env.webLoginBase = sim.url();
    env.clockTick = 1h;  // ticks are driven by the test
    env.browserInterval = 50ms;
    env.aliveInterval = 50ms;
    return std::make_shared<ConnectedChannels>(env);
  }
  Value params(const std::optional<std::string>& token, const std::string& user = "Svc") const {
    Value p = Value::dictionary({{"userName", user},
                                 {"profileName", "alice"},
                                 {"passwd", *NSStringHalvernExtension::encryptedString(kPassword)},
                                 {"parentName", ""},
                                 {"remote_manage_server_https", "127.0.0.1"},
                                 {"disableState", false}});
    if (token) p["RemoteServerTime"] = *token;
    return p;
  }
  std::string token() { return sim.control({"token"}).value("token", ""); }

  plomartest::TempKeyTable keys;
  remotetest::DashboardSimChild sim{keys.path("dashboard"), {"--user", "svc:" + kPassword}};
};

TEST_F(SessionAgainstTheDashboard, TheClockAddsTenSecondsPerTickWhateverTheWallClockSays) {
  auto transport = std::make_shared<RecordingTransport>();
  auto s = session(transport);
  s->setParams(params(urlEncode::encryptServerTime("1700000000")));
  EXPECT_EQ(urlEncode::decrtyptServerTime(s->serverTime()), "1700000000");
  s->tempServerTime();
  EXPECT_EQ(urlEncode::decrtyptServerTime(s->serverTime()), "1700000010");
  s->tempServerTime();
  EXPECT_EQ(urlEncode::decrtyptServerTime(s->serverTime()), "1700000020");
  s->stop();
}

TEST_F(SessionAgainstTheDashboard, WithoutAServerTimeNothingStarts) {
  auto transport = std::make_shared<RecordingTransport>();
  auto s = session(transport);
  s->setParams(params(std::nullopt));
  EXPECT_FALSE(s->isRemoteAccessStarted());
  EXPECT_TRUE(s->serverTime().empty());
  // Nor does it hear the notices of a running session.
  s->updateLogs(Value::dictionary({{"UserName", "Svc"}, {"ProfileName", "alice"}, {"Type", "BackupStatus"}}));
  s->reregisterForAccountDashboard();
  ASSERT_NE(s->persistence(), nullptr);
  s->persistence()->waitForFlushes();
  EXPECT_EQ(s->persistence()->queue().size(), 0u);
  s->stop();
  EXPECT_TRUE(transport->bodies().empty());
}

TEST_F(SessionAgainstTheDashboard, OnlyItsOwnBackupStatusAndARegistrationNoticeReachARunningSession) {
  auto transport = std::make_shared<RecordingTransport>();
  auto s = session(transport);
  s->setParams(params(token()));
  const std::string logChannel = "cname=svc" + s->macID() + "_log&";
  auto count = [&](const std::string& endpoint, const std::string& needle) {
    int n = 0;
    for (const auto& [url, body] : transport->bodies())
      if (url == sim.url() + endpoint && body.find(needle) != std::string::npos) ++n;
    return n;
  };
  // The session-start upload sends the logs once.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((count("/push", logChannel) < 1 || count("/cdpush", "") < 1) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(count("/push", logChannel), 1);
  ASSERT_EQ(count("/cdpush", ""), 1);

  struct Notice {
    const char* user;
    const char* profile;
    const char* type;
    int logsSent;  // in all, after this notice
  } notices[] = {
      {"Svc", "bob", "BackupStatus", 1},
      {"other", "alice", "BackupStatus", 1},
      {"Svc", "alice", "LastActivity", 1},
      {"Svc", "alice", "BackupStatus", 2},
  };
  for (const Notice& n : notices) {
    SCOPED_TRACE(std::string(n.user) + " " + n.profile + " " + n.type);
    s->updateLogs(Value::dictionary({{"UserName", n.user}, {"ProfileName", n.profile}, {"Type", n.type}}));
    s->persistence()->waitForFlushes();
    EXPECT_EQ(count("/push", logChannel), n.logsSent);
  }
  s->reregisterForAccountDashboard();
  EXPECT_EQ(count("/cdpush", ""), 2);

  // A stopped session hears nothing.
  s->stop();
  s->updateLogs(Value::dictionary({{"UserName", "Svc"}, {"ProfileName", "alice"}, {"Type", "BackupStatus"}}));
  s->reregisterForAccountDashboard();
  s->persistence()->waitForFlushes();
  EXPECT_EQ(count("/push", logChannel), 2);
  EXPECT_EQ(count("/cdpush", ""), 2);
}

TEST_F(SessionAgainstTheDashboard, TheMachineRegistersWithEscapedFieldsAndTheCurrentServerTime) {
  auto transport = std::make_shared<RecordingTransport>();
  auto s = session(transport);
  s->setParams(params(token()));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  nlohmann::json machines;
  while (std::chrono::steady_clock::now() < deadline) {
    machines = sim.control({"machines"})["machines"];
    if (!machines.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(machines.size(), 1u);
  EXPECT_EQ(machines[0].value("user", ""), "svc");
  EXPECT_EQ(machines[0].value("pname", ""), "alice");
  EXPECT_EQ(machines[0].value("ver", ""), "qarn004");
  EXPECT_EQ(machines[0].value("mid", ""), s->macID());
  bool registration = false;
  for (const auto& [url, body] : transport->bodies())
    if (url == sim.url() + "/cdpush") {
      registration = true;
      EXPECT_EQ(body.rfind("?cname=svc&aname=svc&pname=alice&mid=", 0), 0u) << body;
      EXPECT_NE(body.find("&type=mac&st=" + s->serverTime() + "&ct=0"), std::string::npos) << body;
    }
  EXPECT_TRUE(registration);
  s->stop();
}

TEST_F(SessionAgainstTheDashboard, ARefusedServerTimeIsRenewedThroughTheWebLogin) {
  auto transport = std::make_shared<RecordingTransport>();
  auto s = session(transport);
  // Long before any token the server issued; the web login knows the user as written there.
  s->setParams(params(urlEncode::encryptServerTime("1000000000"), "svc"));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline &&
         std::atoll(urlEncode::decrtyptServerTime(s->serverTime()).c_str()) < nowSeconds() - 600)
    std::this_thread::sleep_for(50ms);
  EXPECT_GE(std::atoll(urlEncode::decrtyptServerTime(s->serverTime()).c_str()), nowSeconds() - 600);
  s->stop();
}

TEST_F(SessionAgainstTheDashboard, NoticesRebuildOnlyASessionWhoseAccessDidNotStart) {
  struct Case {
    const char* name;
    bool withToken;
    std::vector<std::string> notices;  // "up", "down", "sleep", "wake"
    int rebuilds;
  } cases[] = {
      {"no server time, network back", false, {"down", "up"}, 1},
      {"no server time, network back twice", false, {"down", "up", "up"}, 1},
      {"started, network back", true, {"down", "up"}, 0},
      {"polling flow ignores sleep and wake", true, {"sleep", "wake"}, 0},
      {"polling flow without server time ignores wake", false, {"wake"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_shared<RecordingTransport>();
    ConnectedChannels::Environment env;
    env.transport = transport;
    env.portNo = sim.port();
    env.webLoginBase = sim.url();
    env.clockTick = 1h;
    std::atomic<int> rebuilds{0};
    env.restartRemoteManage = [&](const std::string& user, const std::string& profile) {
      EXPECT_EQ(user, "Svc");
      EXPECT_EQ(profile, "alice");
      ++rebuilds;
    };
    auto s = std::make_shared<ConnectedChannels>(env);
    s->setParams(params(c.withToken ? std::optional<std::string>(token()) : std::nullopt));
    for (const std::string& notice : c.notices) {
      if (notice == "up" || notice == "down")
        s->networkReachability(Value::dictionary({{"Rechability", notice == "up" ? 1 : 0}}));
      else
        s->receivedSleepWake(notice == "sleep");
    }
    EXPECT_EQ(rebuilds.load(), c.rebuilds);
    EXPECT_FALSE(s->stopOperation());
    s->stop();
  }
}

TEST_F(SessionAgainstTheDashboard, AWebsocketClosedForItsTokenRenewsTheServerTimeAndConnectsAgain) {
  // The dashboard database knows this installation's client.
  ASSERT_TRUE(platform::plist::writeFile(keys.value("DeploymentSettingsFile"),
                                         Value::dictionary({{"WebsocketClientId", "0a1b2c3d4e5f"}}),
                                         platform::plist::Format::Xml, 0644));
  DeploymentSettings::reload();
  const std::string home = keys.makeHome("alice");
  const std::string details = platform::text::format(keys.value("LoginDetailsFilePath"), {home, "svc"});
  std::filesystem::create_directories(std::filesystem::path(details).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(details, Value::dictionary({{"remote_manage_websock_server", "yes"}})));
  auto transport = std::make_shared<RecordingTransport>();
  ConnectedChannels::Environment env;
  env.transport = transport;
  env.portNo = sim.port();
  env.webLoginBase = sim.url();
  env.clockTick = 1h;
  env.websocketReconnectDelay = 50ms;
  auto s = std::make_shared<ConnectedChannels>(env);
  s->setParams(params(urlEncode::encryptServerTime("1000000000"), "svc"));
  EXPECT_FALSE(s->shouldFollowPollingFlow());
  // The session-start upload is queued for the dashboard database.
  ASSERT_NE(s->persistence(), nullptr);
  bool logQueued = false;
  for (const DashboardRecord& r : s->persistence()->queue().records()) logQueued = logQueued || r.type == "Log";
  EXPECT_TRUE(logQueued);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  nlohmann::json machines;
  while (std::chrono::steady_clock::now() < deadline) {
    machines = sim.control({"machines"})["machines"];
    if (!machines.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(machines.size(), 1u);
  EXPECT_EQ(machines[0].value("type", ""), "websocket");
  EXPECT_GE(std::atoll(urlEncode::decrtyptServerTime(s->serverTime()).c_str()), nowSeconds() - 600);
  // No channel-server request in this flow.
  EXPECT_TRUE(transport->bodies().empty());
  s->stop();
}

TEST_F(SessionAgainstTheDashboard, TheTransportReadsPlainAndCodedRepliesAlike) {
  remotetest::DashboardSimChild coded{keys.path("coded"), {"--user", "svc:" + kPassword, "--coded-replies"}};
  std::string error;
  ASSERT_TRUE(coded.start(&error)) << error;
  // One trust file for both servers.
  const std::string both = keys.path("both-ca.pem");
  ASSERT_TRUE(plomartest::writeWholeFile(both, plomartest::readWholeFile(sim.caFile()) +
                                                   plomartest::readWholeFile(coded.caFile())));
  URLTransfer::setExtraCABundleFile(both);
  for (remotetest::DashboardSimChild* server : {&sim, &coded}) {
    SCOPED_TRACE(server->port());
    const std::string st = server->control({"token"}).value("token", "");
    const std::string channel = "svcM1aliceB1_req";
    ASSERT_TRUE(server->control({"queue", channel, "<item channel=\"settings\"/>"}).contains("seq"));
    HttpsChannelTransport transport;
    TransportResult r = transport.httpsCall(channelURL("127.0.0.1", server->port(), Endpoint::Sub),
                                            forms::subRequest(channel, st));
    ASSERT_TRUE(r.reply) << (r.error ? r.error->description : "");
    EXPECT_TRUE(r.reply->is(ReplyType::Data));
    EXPECT_EQ(r.reply->decodedPayload(), "<item channel=\"settings\"/>");
    const std::int64_t seq = r.reply->sequence();
    EXPECT_GT(seq, 0);
    r = transport.httpsCall(channelURL("127.0.0.1", server->port(), Endpoint::Sub), forms::subRequest(channel, st));
    ASSERT_TRUE(r.reply);
    EXPECT_TRUE(r.reply->is(ReplyType::Noop));
    r = transport.httpsCall(channelURL("127.0.0.1", server->port(), Endpoint::Sub), forms::subRequest(channel, "bogus"));
    ASSERT_TRUE(r.reply);
    EXPECT_TRUE(r.reply->is(ReplyType::AuthenticationFailed));
  }
}

TEST_F(SessionAgainstTheDashboard, ACertificateOfAnotherAuthorityIsRefusedWithoutAReply) {
  plomartest::TestCertificateAuthority other("Another Root CA");
  const std::string otherCA = keys.path("other-ca.pem");
  ASSERT_TRUE(plomartest::writeWholeFile(otherCA, other.rootPEM()));
  URLTransfer::setExtraCABundleFile(otherCA);
  HttpsChannelTransport transport;
  const TransportResult r = transport.httpsCall(channelURL("127.0.0.1", sim.port(), Endpoint::Sub),
                                                forms::subRequest("svcM1aliceB1_req", token()));
  EXPECT_FALSE(r.reply);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, kURLErrorServerCertificateUntrusted);
}

}  // namespace
}  // namespace remote
