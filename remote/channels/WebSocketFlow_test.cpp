// A websocket-flow session against the real dashboard-sim on loopback: the notify websocket and
// the dashboard database.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/settings/DeploymentSettings.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/URLTransfer.h"
#include "foundation/http/urlEncode.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "remote/session/ConnectedChannels.h"
#include "remote/dashboard/DashboardDatabase.h"
#include "testing/remote/DashboardSimChild.h"
#include "remote/channels/WebSocketChannel.h"
#include "testing/TempKeyTable.h"
#include "testing/TraceCapture.h"

namespace remote {
namespace {

using namespace std::chrono_literals;
using platform::Value;
using nlohmann::json;

const std::string kPassword = "p&ss word";
const std::string kClient = "0a1b2c3d4e5f";

// Records the settings store would build.
class Records : public DashboardRecordSource {
 public:
  std::optional<Value> settings(const std::string&, const std::string&, bool) override {
    // Three ">" in a row give a "+" in base64, whatever the alignment.
    return Value::dictionary({{"chk_cdp", "1"}, {"lst_fullexclude", ">>>>>>>>>"}});
  }
  std::optional<Value> logItems(const std::string&, bool) override {
    return Value::array({Value::dictionary({{"filename", "a&<b\".xml"}})});
  }
};

// Open descriptors that are sockets, and threads, of this process.
std::size_t countEntries(const char* folder, const std::string& linkPrefix = "") {
  std::size_t n = 0;
  DIR* d = ::opendir(folder);
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (linkPrefix.empty()) {
      ++n;
      continue;
    }
    char target[256] = {};
    const std::string path = std::string(folder) + "/" + e->d_name;
    if (::readlink(path.c_str(), target, sizeof target - 1) > 0 && std::string(target).rfind(linkPrefix, 0) == 0) ++n;
  }
  ::closedir(d);
  return n;
}
std::size_t sockets() { return countEntries("/proc/self/fd", "socket:"); }
std::size_t threads() { return countEntries("/proc/self/task"); }

class WebSocketFlowAgainstTheDashboard : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    URLTransfer::setExtraCABundleFile(sim.caFile());
    ASSERT_TRUE(platform::plist::writeFile(
        keys.value("DeploymentSettingsFile"),
        Value::dictionary({{"WebsocketClientId", kClient}, {"PublicWebSiteURL", "https://www.example.test/"}}),
        platform::plist::Format::Xml, 0644));
    DeploymentSettings::reload();
    home = keys.makeHome("alice");
    const std::string details = platform::text::format(keys.value("LoginDetailsFilePath"), {home, "svc"});
    std::filesystem::create_directories(std::filesystem::path(details).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(details, Value::dictionary({{"remote_manage_websock_server", "yes"}})));
  }
  void TearDown() override {
    if (session) session->stop();
    URLTransfer::setExtraCABundleFile(std::nullopt);
  }

  void start(bool databaseWebSocket = true) {
    ConnectedChannels::Environment env;
    env.useDatabaseWebSocket = databaseWebSocket;
    env.portNo = sim.port();
    env.webLoginBase = sim.url();
    env.clockTick = 1h;
    env.websocketReconnectDelay = 10ms;
    env.database = DatabaseRhythm{50ms, 50ms, 30s};
    env.dashboardRecords = std::make_shared<Records>();
    env.applyAdoptedRecord = adoptedRecords;
    session = std::make_shared<ConnectedChannels>(env);
    session->setParams(Value::dictionary({{"userName", "svc"},
                                          {"profileName", "alice"},
                                          {"passwd", *NSStringHalvernExtension::encryptedString(kPassword)},
                                          {"parentName", ""},
                                          {"remote_manage_server_https", "127.0.0.1"},
                                          {"disableState", false},
                                          {"RemoteServerTime", sim.control({"token"}).value("token", "")}}));
    ASSERT_FALSE(session->shouldFollowPollingFlow());
  }
  // The database requests of one table; `rest`: only those that came the REST way, else only the websocket's.
  json requests(const std::string& table, bool rest = false) {
    json out = json::array();
    const json all = sim.control({"db-requests", table});
    for (const json& r : all["requests"])
      if ((r.value("path", "") == "rest") == rest) out.push_back(r);
    return out;
  }
  json notify() { return sim.control({"ws-connections"}); }
  // The frames the machine sent on its notify websocket, decoded.
  std::vector<json> framesSent() {
    std::vector<json> out;
    const std::string path = "ws:/ws/qarnnotify/" + HVUtility::getBase64EncodedStringFromString("svc") + "/" +
                             HVUtility::getBase64EncodedStringFromString(session->macID()) + "_alice/";
    const json kept = sim.control({"read", path});
    for (const json& item : kept["items"]) {
      const auto bytes = urlEncode::base64DecodeString(item.value("content", ""));
      if (bytes) out.push_back(json::parse(*bytes, nullptr, false));
    }
    return out;
  }

  plomartest::TempKeyTable keys;
  remotetest::DashboardSimChild sim{keys.path("dashboard"), {"--user", "svc:" + kPassword}};
  std::string home;
  std::shared_ptr<ConnectedChannels> session;
  std::function<void(const std::string&, const Value&)> adoptedRecords;
};

TEST_F(WebSocketFlowAgainstTheDashboard, TheMachineRegistersInTheDatabaseAndQueuedRecordsReachTheirTablesOnceEitherWay) {
  for (const bool rest : {false, true}) {
    SCOPED_TRACE(rest ? "REST" : "database websocket");
    if (session) session->stop();
    start(!rest);
    auto requests = [&](const std::string& table) { return this->requests(table, rest); };
    ASSERT_TRUE(remotetest::waitUntil([&] { return !requests("logs").empty() && !requests("settings").empty(); }));
    // The registration record, then the account-status read.
    ASSERT_TRUE(remotetest::waitUntil([&] { return requests("userinformation").size() >= 2; }));
    const json registration = requests("userinformation")[0]["request"];
    EXPECT_EQ(registration["channeltype"], "insert");
    const json r = registration["content"][0];
    for (const auto& [key, value] : std::map<std::string, std::string>{
             {"ver", "qarn006"}, {"os", "mac"}, {"ct", "0"}, {"status", "1"}, {"AddField4", "0"}, {"appname", "PlomarforMac"}})
      EXPECT_EQ(r.value(key, "(none)"), value) << key;
    // Only the database websocket's registration carries the version, address and dedup members.
    EXPECT_EQ(r.contains("appver"), !rest);
    EXPECT_EQ(r.value("dedup", "(none)"), rest ? "(none)" : "no");
    EXPECT_EQ(registration.value("cname", ""), "svc");
    EXPECT_EQ(registration.value("aname", ""), "svc");
    EXPECT_EQ(registration.value("pname", ""), "alice");
    EXPECT_EQ(registration.value("mid", ""), session->macID());
    const json read = requests("userinformation")[1]["request"];
    EXPECT_EQ(read["channeltype"], "read");
    EXPECT_EQ(read["operation"], "pkey");
    // The log record's text keeps its markup characters whole; a "+" of the base64 data stays one.
    const json logs = requests("logs")[0]["request"]["content"][0];
    EXPECT_EQ(json::parse(logs.value("logdata", "null")), json::parse(R"([{"filename":"a&<b\".xml"}])"));
    EXPECT_EQ(requests("settings")[0]["request"]["content"][0],
              json::parse(R"({"chk_cdp":"1","lst_fullexclude":">>>>>>>>>"})"));
    // Sent records leave the queue; a type the database keeps no table for stays for the other flow.
    session->persistence()->addRecord("AccountStatus", Value("x"));
    session->persistence()->updatePersistentStorage();
    session->persistence()->waitForFlushes();
    ASSERT_TRUE(remotetest::waitUntil([&] { return session->persistence()->queue().size() == 1; }));
    EXPECT_EQ(session->persistence()->queue().records()[0].type, "AccountStatus");
    EXPECT_EQ(requests("logs").size(), 1u);
    session->stop();
    // The next way starts from an empty journal.
    platform::fileio::removeFile(session->persistence()->queue().journalPath());
  }
}

TEST_F(WebSocketFlowAgainstTheDashboard, AStatusRecordTheDatabaseRefusedIsKeptForAResendOnlyForLiveStatus) {
  plomartest::TraceCapture traces;
  start();
  ASSERT_TRUE(remotetest::waitUntil([&] { return requests("userinformation").size() >= 2; }));
  const std::string kept = platform::text::format(HVLocalizedString("LastBackupStatus"), {"svc"});
  const std::string marker = platform::text::format(HVLocalizedString("KeepAlive"), {home});
  struct Case {
    const char* mode;
    int code;
    bool lastActivity, marker;
    std::string suffix;  // of "at"
    bool keptForResend;
  } cases[] = {
      {"answer", 1001, false, false, "_1", false},
      {"answer", 1001, true, true, "_0", false},
      {"close-4009", 1001, false, false, "", false},
      {"close-4009", 1, false, false, "", false},
      {"close-4009", 7, false, false, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.code));
    platform::fileio::removeFile(kept);
    platform::fileio::removeFile(marker);
    if (c.marker) {
      platform::fileio::createDirectories(std::filesystem::path(marker).parent_path().string());
      ASSERT_TRUE(platform::fileio::atomicWrite(marker, ""));
    }
    ASSERT_TRUE(sim.control({"db-mode", c.mode}).value("ok", false));
    const std::size_t before = requests("userinformation").size();
    session->updateBackupStatusInDashboard("0_0", c.code, c.lastActivity);
    EXPECT_EQ(platform::fileio::exists(kept), c.keptForResend);
    if (c.keptForResend) {
      EXPECT_EQ(platform::fileio::readFile(kept).value_or(""), "0_0");
    }
    if (c.suffix.empty()) continue;
    ASSERT_EQ(requests("userinformation").size(), before + 1);
    const json status = requests("userinformation").back()["request"]["content"][0];
    const std::string alive = urlEncode::decrtyptServerTime(session->serverTime());
    EXPECT_EQ(status.value("at", ""), alive + c.suffix);
    EXPECT_EQ(status.value("lbs", ""), "0_0");
    EXPECT_EQ(status.value("alert", ""), " ");
    EXPECT_EQ(status.value("st", ""), session->serverTime());
    EXPECT_EQ(status.contains("la"), c.lastActivity);
    if (c.lastActivity) {
      EXPECT_EQ(status.value("la", ""), alive);
    }
  }
  // The account-status read answers the stored status record, server time and all: no trace holds it.
  ASSERT_TRUE(sim.control({"db-mode", "answer"}).value("ok", false));
  const std::optional<Value> answer = session->getAccountStatusUsingWebSocketConnection();
  ASSERT_TRUE(answer);
  const std::string echoed = (*answer)["content"].at(0)["st"].toString();
  ASSERT_FALSE(echoed.empty());
  EXPECT_FALSE(traces.anyContains(echoed));
  EXPECT_FALSE(traces.anyContains(session->serverTime()));
}

TEST_F(WebSocketFlowAgainstTheDashboard, TheNotifyWebsocketSendsItsHeadersPingsAndLeavesNothingBehindAHundredDrops) {
  start();
  // One connection with the channel's headers; the session's database work is done.
  ASSERT_TRUE(remotetest::waitUntil([&] { return notify().value("connections", 0) == 1; }));
  ASSERT_TRUE(remotetest::waitUntil([&] {
    return requests("userinformation").size() >= 2 && session->persistence()->queue().size() == 0;
  }));
  const json h = notify()["handshake"];
  EXPECT_EQ(h.value("client", ""), kClient);
  EXPECT_EQ(h.value("Origin", ""), "https://www.example.test/");
  EXPECT_EQ(h.value("cname", ""), "svc");
  EXPECT_EQ(h.value("aname", ""), "svc");
  EXPECT_EQ(h.value("anameb64", ""), HVUtility::getBase64EncodedStringFromString("svc"));
  EXPECT_EQ(h.value("st", ""), session->serverTime());
  EXPECT_FALSE(h.contains("cnameb64"));
  // The server's time-out of 3 s gives a ping every second with the "heartbeat" payload.
  const std::string mac = session->macID();
  ASSERT_TRUE(sim.control({"ws-send", "svc", mac, "alice", R"({"channeltype":"timeout","content":"3"})"}).contains("seq"));
  ASSERT_TRUE(remotetest::waitUntil([&] { return notify().value("pings", 0) >= 1; }));
  EXPECT_EQ(notify().value("lastPing", ""), "heartbeat");

  const std::size_t threadsBefore = threads(), socketsBefore = sockets();
  ASSERT_TRUE(sim.control({"ws-drop", "100"}).value("ok", false));
  ASSERT_TRUE(remotetest::waitUntil([&] { return notify().value("connections", 0) == 101; }, 120s)) << notify().dump();
  // The 101st connection stands: as many threads and sockets as before the drops.
  EXPECT_TRUE(remotetest::waitUntil([&] { return sockets() == socketsBefore && threads() == threadsBefore; }));
  EXPECT_EQ(sockets(), socketsBefore);
  EXPECT_EQ(threads(), threadsBefore);
  // The keep-alive ended with the drops; a new "timeout" starts it again.
  const long long pings = notify().value("pings", 0);
  ASSERT_TRUE(sim.control({"ws-send", "svc", mac, "alice", R"({"channeltype":"timeout","content":"3"})"}).contains("seq"));
  EXPECT_TRUE(remotetest::waitUntil([&] { return notify().value("pings", 0) > pings; }));
}

TEST_F(WebSocketFlowAgainstTheDashboard, AProgressPushWaitsForABrowserWhileALogPushGoesOut) {
  start();
  ASSERT_TRUE(remotetest::waitUntil([&] { return notify().value("connections", 0) == 1; }));
  std::shared_ptr<WebSocketChannel> channel = session->webSocketChannel();
  ASSERT_TRUE(channel);
  session->pushDataForChannel("progress", Value::dictionary({{"per", "10"}}));
  session->pushDataForChannel("log", std::nullopt);
  ASSERT_TRUE(remotetest::waitUntil([&] { return !framesSent().empty(); }));
  // A browser announces itself; the next progress push goes out.
  const std::string mac = session->macID();
  ASSERT_TRUE(sim.control({"ws-send", "svc", mac, "alice",
                           R"({"channeltype":"connected","content":[{"gid":"gid_web"},{"gid":"gid_app"}]})"})
                  .contains("seq"));
  ASSERT_TRUE(remotetest::waitUntil([&] { return channel->connectedBrowsersCount() == 1; }));
  session->pushDataForChannel("progress", Value::dictionary({{"per", "20"}}));
  ASSERT_TRUE(remotetest::waitUntil([&] { return framesSent().size() == 2; }));
  const std::vector<json> frames = framesSent();
  EXPECT_EQ(frames[0].value("channeltype", ""), "log");
  EXPECT_EQ(frames[0].value("bid", ""), "dummy");
  EXPECT_EQ(frames[0]["content"], json::parse(R"([{"filename":"a&<b\".xml"}])"));
  EXPECT_EQ(frames[1].value("channeltype", ""), "progress");
  EXPECT_EQ(frames[1]["content"], json::parse(R"({"per":"20"})"));
}

}  // namespace
}  // namespace remote

namespace remote {
namespace {

TEST_F(WebSocketFlowAgainstTheDashboard, AnAdoptionNoticeGoesToTheAdoptedComputersAddressAndIsTriedThreeTimes) {
  start();
  ASSERT_TRUE(remotetest::waitUntil([&] { return notify().value("connections", 0) == 1; }));
  // The session's own registration and status read are done: the connections counted below are the notice's.
  ASSERT_TRUE(remotetest::waitUntil([&] { return requests("userinformation").size() >= 2; }));
  const Value details = Value::dictionary({{"uid", "OLDMID"}, {"Profile", "bobby"}, {"device_id", "D1"}, {"dtime", "1700"}});
  // The adopted computer registered when it was in use.
  ASSERT_TRUE(sim.control({"db-put", "svc", "OLDMID", "bobby", "userinformation", R"([{"ver":"qarn006"}])"}).value("ok", false));
  ASSERT_TRUE(session->pushDeviceInfoViaWebsocketOnMachineAdopt(details));
  json notice;
  const json all = sim.control({"db-requests"});
  for (const json& r : all["requests"])
    if (r["request"].value("channeltype", "") == "adopt") notice = r;
  ASSERT_TRUE(notice.is_object());
  EXPECT_EQ(notice.value("path", ""), "/ws/qarnnotify/" + HVUtility::getBase64EncodedStringFromString("svc") + "/" +
                                          HVUtility::getBase64EncodedStringFromString("OLDMID") + "_bobby/");
  EXPECT_EQ(notice["request"], json::parse(R"({"channeltype":"adopt","content":[{"did":"7g3xD13y6p","dtime":"1700"}]})"));
  const json h = notice["headers"];
  EXPECT_EQ(h.value("cname", ""), "svc");
  EXPECT_EQ(h.value("pname", ""), "bobby");
  EXPECT_EQ(h.value("mid", ""), "OLDMID");
  EXPECT_EQ(h.value("anameb64", "(none)"), "");  // no parent account
  EXPECT_FALSE(h.contains("client"));
  EXPECT_FALSE(h.contains("cnameb64"));
  // Refused each time: three connections, then given up.
  ASSERT_TRUE(sim.control({"db-mode", "close-4009"}).value("ok", false));
  const long long before = notify().value("connections", 0);
  EXPECT_FALSE(session->pushDeviceInfoViaWebsocketOnMachineAdopt(details));
  EXPECT_EQ(notify().value("connections", 0), before + 3);
}

}  // namespace
}  // namespace remote

namespace remote {
namespace {

TEST_F(WebSocketFlowAgainstTheDashboard, TheAdoptedComputersRecordsAreAppliedAsThisProfilesAndNothingWhenItHasNone) {
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> applied;
  adoptedRecords = [&](const std::string& type, const Value& record) {
    std::lock_guard<std::mutex> lock(mutex);
    applied.emplace_back(type, json::parse(platform::json::serialize(record)));
  };
  start();
  EXPECT_FALSE(session->pullAllSettingsOnBucketAdoptionForProfileFromDB("bobby", "OLDMID"));
  EXPECT_TRUE(applied.empty());
  const std::vector<std::pair<std::string, std::string>> tables = {
      {"backupset", R"([{"bkpsetname":"Default BackupSet_bobby","bkpcontent":"/home/bobby/Docs/\r\n"},
                        {"bkpsetname":"Other","bkpcontent":"x"}])"},
      {"settings", R"([{"chk_cdp":"1","txt_mpc":"Old computer"},{"chk_cdp":"0"}])"},
      {"scheduler", R"([{"bksetname":"Default BackupSet_bobby","desknoti_mac":"1","missch_mac":"1","freq":"2"}])"},
      {"config", R"([{"freq_days":"3"}])"}};
  for (const auto& [table, records] : tables)
    ASSERT_TRUE(sim.control({"db-put", "svc", "OLDMID", "bobby", table, records}).value("ok", false)) << table;
  ASSERT_TRUE(session->pullAllSettingsOnBucketAdoptionForProfileFromDB("bobby", "OLDMID"));
  const std::vector<std::pair<std::string, json>> expected = {
      {"defaultbackupset", "/home/bobby/Docs/\r\n"},
      {"settings", json::parse(R"({"chk_cdp":"1"})")},
      {"scheduler", json::parse(R"({"bksetname":"Default BackupSet_alice","freq":"2"})")},
      {"archivecleanup", json::parse(R"({"freq_days":"3"})")}};
  EXPECT_EQ(applied, expected);
  // The read named the adopted computer and profile.
  const json read = requests("all").back()["request"];
  EXPECT_EQ(read.value("mid", ""), "OLDMID");
  EXPECT_EQ(read.value("pname", ""), "bobby");
  EXPECT_EQ(read.value("operation", ""), "custom");
}

// The store's REST call: a refused server time is renewed and the call answered with the new one;
// the asynchronous form returns at once and its request still arrives.
TEST_F(WebSocketFlowAgainstTheDashboard, ARestCallRefusedForItsTokenRenewsItAndIsAnsweredTheNextAttempt) {
  start(false);
  const std::string url = restURL("127.0.0.1", sim.port(), "sub");
  const Value identity = Value::dictionary({{"cname", "svc"}, {"aname", "svc"}, {"pname", "alice"}, {"mid", session->macID()}});
  const std::string body = restRequestBody(identity, "resttest", "read", std::string("pkey"), "svc");
  const DatabaseRhythm rhythm{50ms, 50ms, 30s};
  const std::string before = session->serverTime();
  ASSERT_TRUE(sim.control({"revoke-tokens"}).value("ok", false));
  const std::optional<Value> answer = synchronousRestCall(*session, url, body, rhythm);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->isDictionary());
  EXPECT_NE(session->serverTime(), before);
  EXPECT_EQ(requests("resttest", true).size(), 1u);  // only the accepted attempt is kept

  asynchronousRestCall(session, url, body, rhythm);
  EXPECT_TRUE(remotetest::waitUntil([&] { return requests("resttest", true).size() == 2u; }));
}

}  // namespace
}  // namespace remote
