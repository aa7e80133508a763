// The daemon's remote access through the real daemon: sessions and admin channels at start,
// rebuilds when the network returns, and a computer deleted from the dashboard, with
// dashboard-sim as the channel server and web login and engine-sim as the storage server.

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include "testing/AccountFiles.h"
#include "testing/backup/OnlineBackupDaemonTestSupport.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/settings/NBSupportFileManager.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/urlEncode.h"
#include "logging/LogNode.h"
#include "logging/ViewLogsXml.h"
#include "platform/DateFormat.h"
#include "platform/Process.h"
#include "testing/remote/DashboardDaemonFixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using platform::Value;

const std::string kPassword = "s3cret&pw";
const std::string kSubPassword = "sub=pw&x";

// What an administrator console hands out: base64 of gzip.
std::string gzipBase64(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return urlEncode::base64EncodeData(out);
}

// The text of a record the machine pushed as base64 of gzip.
std::string gunzipBase64(const std::string& text) {
  const std::optional<std::string> bytes = urlEncode::base64DecodeString(text);
  if (!bytes || bytes->empty()) return text;
  z_stream z{};
  if (inflateInit2(&z, 15 + 32) != Z_OK) return text;
  std::string out;
  char buffer[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes->data()));
  z.avail_in = static_cast<uInt>(bytes->size());
  int status = Z_OK;
  while (status == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    status = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  inflateEnd(&z);
  return status == Z_STREAM_END ? out : text;
}

// Runs a system tool with an argument list; true when it exited 0.
bool run(const std::string& program, const std::vector<std::string>& arguments) {
  platform::ProcessOptions options;
  options.executable = program;
  options.arguments = arguments;
  options.standardOutput = platform::ProcessOutput::null();
  options.standardError = platform::ProcessOutput::null();
  std::string error;
  std::unique_ptr<platform::Process> p = platform::Process::spawn(options, &error);
  if (!p) return false;
  if (!p->wait(30000ms)) {
    p->kill(9);
    p->wait();
    return false;
  }
  return p->exitCode() == 0;
}

class RemoteAccessThroughTheDaemon : public remotetest::DashboardThroughTheDaemon {
 protected:
  RemoteAccessThroughTheDaemon() : DashboardThroughTheDaemon(kPassword) {}

  void SetUp() override {
    DashboardThroughTheDaemon::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The account's own document, made as the account.
    ASSERT_TRUE(plomartest::writeAccountFile(home, tree + "/report.txt", "quarterly numbers", 0644));
    signIn(home, user, kPassword, {{"Plan", "Business"}});
  }

  // The account and its sub-account "sub1".
  std::vector<std::string> simArguments() const override {
    return {"--user", user + ":" + kPassword, "--user", "sub1:" + kSubPassword, "--sub-account", "sub1:" + user};
  }

  // The last start lies before the restart guard (start-up runs at once) and recently enough for
  // the daemon to take the network as reachable.
  void deployment(const std::map<std::string, std::string>& extra = {}) {
    ASSERT_TRUE(platform::plist::writeFile(
        keys.value("RemoteLoginCount"),
        Value::dictionary({{"lastTimeDaemonStarted", platform::Date{platform::Date::now().secondsSince1970 - 200}}})));
    Value settings = Value::dictionary({{"RemoteRestartGuardSeconds", "1"}, {"RemoteTokenRetrySeconds", "1"}});
    for (const auto& [key, value] : extra) settings[key] = value;
    ASSERT_NO_FATAL_FAILURE(writeDeployment(sim->caFile(), settings));
  }

  // (user, profile) -> machine id of every registration the sim holds.
  std::map<std::pair<std::string, std::string>, std::string> machines() {
    std::map<std::pair<std::string, std::string>, std::string> out;
    json list = control({"machines"});
    if (list.is_object())
      for (const json& m : list["machines"]) out[{m.value("user", ""), m.value("pname", "")}] = m.value("mid", "");
    return out;
  }

  // Whether the sim holds a registration of `registered` at `profile` under the account `account`,
  // waiting for it up to the bound.
  bool waitForConsoleRegistration(const std::string& account, const std::string& registered, const std::string& profile) {
    const auto deadline = std::chrono::steady_clock::now() + 2 * onlinebackuptest::kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      json list = control({"machines"});
      if (list.is_object())
        for (const json& m : list["machines"])
          if (m.value("user", "") == account && m.value("cname", "") == registered && m.value("pname", "") == profile)
            return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // A session's registration line for the machine and profile (its user may be a sub-account).
  static bool sessionRegistered(const std::string& traced, const std::string& mid, const std::string& profile) {
    const std::string head = "Registering MacID: " + mid + " User: ";
    for (std::size_t at = traced.find(head); at != std::string::npos; at = traced.find(head, at + 1)) {
      const std::string line = traced.substr(at, traced.find('\n', at) - at);
      if (line.find(" Profile: " + profile + " machinename") != std::string::npos) return true;
    }
    return false;
  }

  // Each (user, profile) registered by its own session (the administrator console registers
  // profiles too).
  bool waitForMachines(const std::set<std::pair<std::string, std::string>>& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + 2 * onlinebackuptest::kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto known = machines();
      const std::string traced = trace("RemoteTraceFile");
      bool all = true;
      for (const auto& w : wanted) {
        const auto it = known.find(w);
        all = all && it != known.end() &&
              (sessionRegistered(traced, it->second, w.second) ||
               traced.find("websocket is connected") != std::string::npos);
      }
      if (all) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // No trace holds a password or any token the sim can have issued.
  void expectNoSecretInTraces() {
    const std::string traced = allTraces();
    for (const std::string& secret : {kPassword, kSubPassword, *NSStringHalvernExtension::encryptedString(kPassword),
                                      *NSStringHalvernExtension::encryptedString(kSubPassword)})
      EXPECT_EQ(traced.find(secret), std::string::npos) << secret;
    const long long now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (long long t = now - 600; t <= now + 600; ++t)
      ASSERT_EQ(traced.find(urlEncode::encryptServerTime(std::to_string(t))), std::string::npos) << t;
  }

  // The account's field in the daemon preference file, once it reads `wanted` (or at the bound).
  std::string preference(const std::string& account, const std::string& key, const std::string& wanted) {
    std::string value;
    const auto deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
    do {
      value = platform::plist::readFile(keys.value("DeamonPreferencePath")).value_or(Value())[account][key].toString();
      if (value == wanted) break;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return value;
  }

};

TEST_F(RemoteAccessThroughTheDaemon, TwoProfilesOfAnAccountAndASubAccountStartAtDaemonStartWithOneAdminChannel) {
  const std::string bob = keys.makeHome("bob"), carol = keys.makeHome("carol");
  signIn(bob, user, kPassword, {{"Plan", "Business"}});
  signIn(carol, "sub1", kSubPassword, {{"Plan", "Business"}, {"ParentAccount", user}});
  ASSERT_NO_FATAL_FAILURE(deployment());
  ASSERT_NO_FATAL_FAILURE(launch());

  ASSERT_TRUE(waitForMachines({{user, "alice"}, {user, "bob"}, {user, "carol"}})) << trace("RemoteTraceFile");
  // Every profile reaches the admin pass: the first starts the parent's channel, the others join it.
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "Admin channel of parent account svc serves user", 1))
      << trace("RemoteTraceFile");
  EXPECT_EQ(occurrences("RemoteTraceFile", "AdminConsoleChannel started with new HTTPS flow"), 1u);
  EXPECT_EQ(occurrences("RemoteTraceFile", "for admin account svc"), 1u);
  EXPECT_EQ(occurrences("RemoteTraceFile", "Admin channel of parent account svc serves user"), 2u);
  // The console registers every sub-account profile of the parent: those in the tables at its
  // start in its first pass, those joining later at once.
  EXPECT_TRUE(waitForTrace("RemoteTraceFile", "Register to AdminConsole \t\t User: svc Profile: alice"))
      << trace("RemoteTraceFile");
  for (const std::string who : {"User: svc Profile: bob", "User: sub1 Profile: carol"})
    EXPECT_TRUE(waitForTrace("RemoteTraceFile", "Update admin dashboard for Event Occurred/Registration . \t\t " + who))
        << who << trace("RemoteTraceFile");
  // The console took the sub-account's profile under its parent, with the parent's token (the
  // sub-account's own session registers it under the sub-account).
  EXPECT_TRUE(waitForConsoleRegistration(user, "sub1", "carol")) << control({"machines"}).dump() << trace("RemoteTraceFile");
  EXPECT_EQ(occurrences("RemoteTraceFile", "AdminConsole channel Start."), 1u);
  expectNoSecretInTraces();
}

// An account signed in on three profiles with 10, 300 and 400 finished operations: the log
// listing the dashboard gets holds 500 items at most, shared fairly (10 + 244 + 244).
TEST_F(RemoteAccessThroughTheDaemon, TheLogListingOfThreeProfilesSharesFiveHundredItemsFairly) {
  const std::string bob = keys.makeHome("bob"), carol = keys.makeHome("carol");
  signIn(bob, user, kPassword, {{"Plan", "Business"}});
  signIn(carol, user, kPassword, {{"Plan", "Business"}});
  const platform::Date now = platform::Date::now();
  const std::pair<std::string, std::size_t> profiles[] = {{"alice", 10}, {"bob", 300}, {"carol", 400}};
  for (const auto& [profileName, count] : profiles) {
    NBSupportFileManager files;  // the session logs folder of the profile's account
    files.setNuberoUserName(user);
    files.setProfileName(profileName);
    const std::string logs = files.pathForApplicationFile(42) + "/LOGXML";
    ASSERT_NE(logs, "/LOGXML");
    fs::create_directories(logs);
    const std::string day = logs + "/" + platform::DateFormatter("MM-dd-yyyy").format(now) + ".xml";
    std::string text = std::string(ViewLogsXml::kDeclaration) + "\n<records>\n";
    for (std::size_t i = 0; i < count; ++i) {
      LogNode r;
      r.setDatetime(platform::DateFormatter(ViewLogsXml::kDateTimePattern).format(platform::Date{now.secondsSince1970 - 3600}));
      r.setUname(user);
      r.setOptype("1");
      r.setStatus("Success");
      r.setFiles("3");
      r.setSize("100");
      r.setBackedupfiles("3");
      text += ViewLogsXml::recordText(r, day);
    }
    ASSERT_TRUE(plomartest::writeWholeFile(day, text + "</records>\n"));
  }
  ASSERT_NO_FATAL_FAILURE(deployment());
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(waitForMachines({{user, "alice"}, {user, "bob"}, {user, "carol"}})) << trace("RemoteTraceFile");
  const std::string channel = user + machines()[{user, "alice"}] + "_log";
  // Per profile, the items of each log record pushed so far.
  const auto listings = [&] {
    std::vector<std::map<std::string, std::size_t>> out;
    const json read = control({"read", channel});
    for (const json& item : read.value("items", json::array())) {
      const std::string content = gunzipBase64(item.value("content", ""));
      std::map<std::string, std::size_t> per;
      for (std::size_t at = content.find("<item"); at != std::string::npos; at = content.find("<item", at + 1)) {
        const std::size_t end = content.find("/>", at);
        const std::string line = content.substr(at, end - at);
        for (const char* p : {"alice", "bob", "carol"})
          if (line.find("prof=\"" + std::string(p) + "\"") != std::string::npos) ++per[p];
      }
      out.push_back(per);
    }
    return out;
  };
  const std::map<std::string, std::size_t> fair = {{"alice", 10}, {"bob", 244}, {"carol", 244}};
  EXPECT_TRUE(remotetest::waitUntil([&] {
    const auto all = listings();
    return std::find(all.begin(), all.end(), fair) != all.end();
  }, 2 * onlinebackuptest::kWait)) << control({"read", channel}).dump().substr(0, 4000) << trace("RemoteTraceFile");
  // No listing ever holds more than 500 items.
  for (const auto& per : listings()) {
    std::size_t n = 0;
    for (const auto& [profile, count] : per) n += count;
    EXPECT_LE(n, 500u);
  }
}

// The administrator's data queued for the parent's console reaches the sub-account it names:
// its bandwidth lands in the daemon preference file, and the parent's own account is untouched.
TEST_F(RemoteAccessThroughTheDaemon, TheAdministratorConsolesDataReachesTheSubAccountItNames) {
  const std::string carol = keys.makeHome("carol");
  signIn(carol, "sub1", kSubPassword, {{"Plan", "Business"}, {"ParentAccount", user}});
  ASSERT_NO_FATAL_FAILURE(deployment());
  ASSERT_NO_FATAL_FAILURE(launch());
  // The console's next poll (20 s apart) hands the data to the sub-accounts in its tables by then.
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "Admin channel of parent account svc serves user sub1 profile carol"))
      << trace("RemoteTraceFile");
  ASSERT_TRUE(control({"queue", user + "_master_prop_grp",
                       gzipBase64("<item type=\"set\" key=\"slide_throttle\" value=\"44\" id=\"3\" pusers=\"sub1\"/>\r\n")})
                  .contains("seq"));
  EXPECT_EQ(preference("sub1", "BandwidthThrottleKey", "44"), "44")
      << platform::json::serialize(platform::plist::readFile(keys.value("DeamonPreferencePath")).value_or(Value()))
      << trace("RemoteTraceFile");
  EXPECT_EQ(preference(user, "BandwidthThrottleKey", ""), "");
  EXPECT_EQ(control({"read", user + "_master_prop_grp"})["queued"], 0);
  expectNoSecretInTraces();
}

// What another account propagates arrives on the account's "_prop" channel once a dashboard
// browser is open: a newer number changes the daemon preference file, an older one changes nothing.
TEST_F(RemoteAccessThroughTheDaemon, PropagatedSettingsOfThePollingFlowReachTheDaemonOnlyWhenNewer) {
  ASSERT_NO_FATAL_FAILURE(deployment());
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(waitForMachines({{user, profile}})) << trace("RemoteTraceFile");
  const std::string mid = machines()[{user, profile}];
  ASSERT_TRUE(control({"browser", user, "B1", mid + profile}).value("ok", false));
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "Propagation channel Start.")) << trace("RemoteTraceFile");
  const auto item = [](const char* key, const char* value, int id) {
    return std::string("<item type=\"set\" key=\"") + key + "\" value=\"" + value + "\" id=\"" + std::to_string(id) +
           "\"/>\r\n";
  };
  ASSERT_TRUE(control({"queue", user + "_prop", item("slide_throttle", "40", 5)}).contains("seq"));
  ASSERT_EQ(preference(user, "BandwidthThrottleKey", "40"), "40") << trace("RemoteTraceFile");

  // An older throttle beside a newer switch: only the switch is taken.
  ASSERT_TRUE(control({"queue", user + "_prop", item("slide_throttle", "10", 4) + item("chk_autopause", "1", 9)})
                  .contains("seq"));
  const std::string acceptance = platform::text::format(keys.value("PropagationDetails"), {home});
  const auto deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
  while (platform::plist::readFile(acceptance).value_or(Value())[user]["chk_autopause"].toString() != "9" &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  const Value accepted = platform::plist::readFile(acceptance).value_or(Value())[user];
  EXPECT_EQ(accepted["chk_autopause"].toString(), "9") << trace("RemoteTraceFile");
  EXPECT_EQ(accepted["slide_throttle"].toString(), "5");
  EXPECT_EQ(preference(user, "BandwidthThrottleKey", "40"), "40");
  expectNoSecretInTraces();
}

// The dashboard refuses every token it issued: the propagation channel renews its token and the
// next propagated item still reaches the daemon.
TEST_F(RemoteAccessThroughTheDaemon, APropagationChannelWhoseTokenIsRefusedRenewsItAndDeliversTheNextItem) {
  ASSERT_NO_FATAL_FAILURE(deployment());
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(waitForMachines({{user, profile}})) << trace("RemoteTraceFile");
  const std::string mid = machines()[{user, profile}];
  ASSERT_TRUE(control({"browser", user, "B1", mid + profile}).value("ok", false));
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "Propagation channel Start.")) << trace("RemoteTraceFile");
  const auto item = [](const char* value, int id) {
    return std::string("<item type=\"set\" key=\"slide_throttle\" value=\"") + value + "\" id=\"" + std::to_string(id) +
           "\"/>\r\n";
  };
  ASSERT_TRUE(control({"queue", user + "_prop", item("40", 5)}).contains("seq"));
  ASSERT_EQ(preference(user, "BandwidthThrottleKey", "40"), "40") << trace("RemoteTraceFile");

  ASSERT_TRUE(control({"revoke-tokens"}).value("ok", false));
  ASSERT_TRUE(control({"queue", user + "_prop", item("55", 6)}).contains("seq"));
  EXPECT_EQ(preference(user, "BandwidthThrottleKey", "55"), "55") << trace("RemoteTraceFile");
  EXPECT_GE(occurrences("RemoteTraceFile", "Propagation channel: the token was refused"), 1u);
  expectNoSecretInTraces();
}

// The dashboard deletes this computer for the profile while its backup runs: the backup ends
// first, then the profile's remote-management files go (another profile's stay), the deletion is
// recorded, and the desktop application and the monitor are told to sign out.
TEST_F(RemoteAccessThroughTheDaemon, DeletingTheComputerWhileABackupRunsStopsItRemovesTheFilesAndSignsTheProfileOut) {
  writeUserFile("LoginDetailsFilePath", Value::dictionary({{"NuberoUsername", user},
                                                          {"serverName", "127.0.0.1"},
                                                          {"remote_manage_websock_server", "yes"},
                                                          {"LoginTypeGoogle", true}}));
  const std::string bob = keys.makeHome("bob");
  signIn(bob, user, kPassword, {{"Plan", "Business"}});
  const std::string support = home + keys.value("ApplicationSupportFolderPath") + "/" + user;
  const std::vector<std::string> removed = {
      platform::text::format(keys.value("LastUserLoginDetailsFilePath"), {home}), userFilePath("LoginDetailsFilePath"),
      support + "/backupReferenceFile.plist",  support + "/localBackupReferenceFile.plist",
      userFilePath("DedupBackupsetOrder"),     userFilePath("NetworkBackupsetPath"),
      userFilePath("lockDetailsPath")};
  for (const std::string& path : removed)
    if (!fs::exists(path)) {
      fs::create_directories(fs::path(path).parent_path());
      ASSERT_TRUE(platform::plist::writeFile(path, Value::dictionary({{"kept", "until deleted"}}))) << path;
    }
  writeUserFile("ExpendCollapse", Value::dictionary({{"IsExpanded", "NO"}, {"Other", "kept"}}));
  ASSERT_NO_FATAL_FAILURE(deployment());
  ASSERT_NO_FATAL_FAILURE(launch({{"ENGINE_SIM_HANG", "1"}}));
  plomartest::FakePeer monitor;
  ASSERT_TRUE(monitor.connectWhenListening(keys.value("TCPPortFile"), onlinebackuptest::kWait));
  ASSERT_TRUE(monitor.ping(user, profile, true));
  ASSERT_TRUE(waitForMachines({{user, profile}})) << trace("RemoteTraceFile");
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "websocket is connected")) << trace("RemoteTraceFile");
  const std::string mid = machines()[{user, profile}];
  // A dashboard database that never answers: the backup's end still does not wait for it.
  ASSERT_TRUE(control({"db-mode", "silent"}).value("ok", false));

  // A backup that does not end by itself.
  ASSERT_TRUE(request(0, 0));
  ASSERT_TRUE(app.readFrameOfType("operationProgress", onlinebackuptest::kWait)) << traces();
  // A request naming another machine name deletes nothing.
  ASSERT_TRUE(control({"delete-computer", user, mid, profile, "another-machine"}).contains("seq"));
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "Delete computer request recieved")) << trace("RemoteTraceFile");
  ASSERT_TRUE(control({"delete-computer", user, mid, profile, HVUtility::machineName()}).contains("seq"));

  // The backup's completion comes before the sign-out on the application's link.
  bool completedFirst = false;
  std::optional<Value> signOut;
  const auto deadline = std::chrono::steady_clock::now() + 2 * onlinebackuptest::kWait;
  while (!signOut && std::chrono::steady_clock::now() < deadline) {
    std::optional<Value> frame = app.readFrame(5s);
    if (!frame) continue;
    const std::string type = (*frame)["type"].toString();
    if (type == "operationProgress" && (*frame)["progressType"].toInt() == 6) completedFirst = true;
    if (type == "logoutOnMachineDelete") signOut = frame;
  }
  ASSERT_TRUE(signOut) << trace("RemoteTraceFile") << traces();
  EXPECT_TRUE(completedFirst);
  EXPECT_EQ((*signOut)["data"], Value::dictionary({{"UserName", user}, {"Profile", profile}}));
  std::optional<Value> toMonitor = monitor.readFrameOfType("logoutOnMachineDelete", onlinebackuptest::kWait);
  ASSERT_TRUE(toMonitor);
  EXPECT_EQ((*toMonitor)["data"], (*signOut)["data"]);

  for (const std::string& path : removed) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(platform::text::format(keys.value("LastUserLoginDetailsFilePath"), {bob})));
  EXPECT_EQ(platform::plist::readFile(userFilePath("ExpendCollapse")),
            Value::dictionary({{"IsExpanded", "YES"}, {"IsMappedDriveSelectedForBackup", "NO"}, {"Other", "kept"}}));
  const std::optional<Value> record = platform::plist::readFile(platform::text::format(keys.value("RemoteManageInfoPath"), {home}));
  ASSERT_TRUE(record && record->isArray() && record->asArray().size() == 1u)
      << (record ? platform::json::serialize(*record) : std::string("none"));
  EXPECT_EQ(record->asArray()[0]["loginType"].toInt(), 2);
  EXPECT_EQ(record->asArray()[0]["hname"].toString(), HVUtility::machineName());
  // The line follows the frame that the application has already read.
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "logoutOnMachineDelete message sent")) << trace("RemoteTraceFile");
  EXPECT_EQ(occurrences("RemoteTraceFile", "logoutOnMachineDelete message sent"), 1u);
  EXPECT_TRUE(waitForTrace("RemoteTraceFile", "Websocket disconnected for  User: svc Profile: alice"));
  expectNoSecretInTraces();
}

// While the daemon is down the dashboard first disables remote management of the profile and
// changes a setting, then deletes the computer. Each next start reads the account-status row and
// the propagated settings of the websocket flow: the disabled session does not connect and the
// setting is applied; after the deletion no session starts and the profile's files go.
TEST_F(RemoteAccessThroughTheDaemon, ADashboardDisableAndDeletionWhileTheDaemonWasDownAreActedOnAtTheNextStart) {
  writeUserFile("LoginDetailsFilePath", Value::dictionary({{"NuberoUsername", user},
                                                          {"serverName", "127.0.0.1"},
                                                          {"remote_manage_websock_server", "yes"}}));
  ASSERT_NO_FATAL_FAILURE(deployment());
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(waitForMachines({{user, profile}})) << trace("RemoteTraceFile");
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "websocket is connected")) << trace("RemoteTraceFile");
  const std::string mid = machines()[{user, profile}];
  // A first policy makes the account known on the profile: later ones are applied.
  const auto field = [](long long time, const std::string& value) { return json({{"time", time}, {"value", value}}).dump(); };
  const json first = {{"settings", json::array({{{"slide_throttle", field(100, "20")}}})}};
  ASSERT_TRUE(control({"policy", user, mid, profile, first.dump()}).contains("seq"));
  const std::string acceptance = platform::text::format(keys.value("WebsockPropagationDetails"), {home});
  const auto deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
  while (!platform::plist::readFile(acceptance).value_or(Value())[user].isDictionary() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(platform::plist::readFile(acceptance).value_or(Value())[user].isDictionary()) << trace("RemoteTraceFile");
  const auto restart = [&] {
    daemon->kill(9);
    daemon->wait(5000ms);
    ASSERT_NO_FATAL_FAILURE(launch());
  };
  const auto row = [&](bool disabled, int deleted) {
    return json::array({{{"aname", user}, {"cname", user}, {"pname", profile}, {"mid", mid},
                         {"hname", HVUtility::machineName()}, {"dk", disabled}, {"AddField4", deleted}}})
        .dump();
  };

  // Disabled, with a newer setting: no websocket, the setting applied.
  ASSERT_TRUE(control({"db-put", user, mid, profile, "userinformation", row(true, 0)}).value("ok", false));
  const json newer = json::array({{{"slide_throttle", field(300, "45")}}});
  ASSERT_TRUE(control({"db-put", user, user, user, "settings", newer.dump()}).value("ok", false));
  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_TRUE(waitForTrace("RemoteTraceFile", "Remote access not started as disable state is YES")) << trace("RemoteTraceFile");
  EXPECT_EQ(preference(user, "BandwidthThrottleKey", "45"), "45") << trace("RemoteTraceFile");
  EXPECT_EQ(occurrences("RemoteTraceFile", "websocket is connected"), 1u);

  // Deleted: the deletion runs at start and records itself; no session starts.
  ASSERT_TRUE(control({"db-put", user, mid, profile, "userinformation", row(false, 1)}).value("ok", false));
  ASSERT_NO_FATAL_FAILURE(restart());
  const std::string lastLogin = platform::text::format(keys.value("LastUserLoginDetailsFilePath"), {home});
  const std::string infoPath = platform::text::format(keys.value("RemoteManageInfoPath"), {home});
  const auto until = std::chrono::steady_clock::now() + 2 * onlinebackuptest::kWait;
  while ((fs::exists(lastLogin) || !fs::exists(infoPath)) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(lastLogin)) << trace("RemoteTraceFile");
  const std::optional<Value> record = platform::plist::readFile(infoPath);
  ASSERT_TRUE(record && record->isArray() && record->asArray().size() == 1u) << trace("RemoteTraceFile");
  EXPECT_EQ(record->asArray()[0]["mid"].toString(), mid);
  EXPECT_EQ(record->asArray()[0]["cname"].toString(), user);
  EXPECT_EQ(occurrences("RemoteTraceFile", "Computer has been deleted from the Dashboard for User:svc  Profile: alice"), 1u);
  EXPECT_EQ(occurrences("RemoteTraceFile", "websocket is connected"), 1u);
  expectNoSecretInTraces();
}

// An account whose name has capitals: the dashboard, which keeps names in lower case, deletes this
// computer; the deletion is acted on for the account as it is spelt here.
TEST_F(RemoteAccessThroughTheDaemon, TheDashboardsDeletionOfTheComputerOfAnAccountWithCapitalsIsActedOn) {
  const std::string account = "Svc";
  sim = std::make_unique<remotetest::DashboardSimChild>(keys.path("dashboard-capitals"),
                                                        std::vector<std::string>{"--user", account + ":" + kPassword});
  std::string error;
  ASSERT_TRUE(sim->start(&error)) << error;
  signIn(home, account, kPassword, {{"Plan", "Business"}});
  const std::string marker = platform::text::format(keys.value("QarnUserDetails"), {account});
  fs::create_directories(fs::path(marker).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(marker, Value::dictionary()));
  const std::string login = platform::text::format(keys.value("LoginDetailsFilePath"), {home, account});
  fs::create_directories(fs::path(login).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(login, Value::dictionary({{"NuberoUsername", account},
                                                                   {"serverName", "127.0.0.1"},
                                                                   {"remote_manage_websock_server", "yes"}})));
  ASSERT_NO_FATAL_FAILURE(deployment());
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "websocket is connected")) << trace("RemoteTraceFile");
  std::string mid;
  ASSERT_TRUE(remotetest::waitUntil([&] { return !(mid = machines()[{"svc", profile}]).empty(); }, onlinebackuptest::kWait))
      << control({"machines"}).dump();
  ASSERT_TRUE(control({"delete-computer", "svc", mid, profile, HVUtility::machineName(), "svc"}).contains("seq"))
      << trace("RemoteTraceFile");

  const std::string lastLogin = platform::text::format(keys.value("LastUserLoginDetailsFilePath"), {home});
  const std::string infoPath = platform::text::format(keys.value("RemoteManageInfoPath"), {home});
  EXPECT_TRUE(remotetest::waitUntil([&] { return !fs::exists(lastLogin) && fs::exists(infoPath); }, 2 * onlinebackuptest::kWait))
      << trace("RemoteTraceFile");
  EXPECT_EQ(occurrences("RemoteTraceFile", "Delete computer request refused"), 0u) << trace("RemoteTraceFile");
  const std::optional<Value> record = platform::plist::readFile(infoPath);
  ASSERT_TRUE(record && record->isArray() && record->asArray().size() == 1u) << trace("RemoteTraceFile");
  EXPECT_EQ(record->asArray()[0]["mid"].toString(), mid);
}

// The desktop application deletes this computer for every profile of the account while a backup
// runs. No wait is allowed, so the first try finds the stopped backup still running and removes
// nothing; the try made again later removes the files, only after the backup has ended.
TEST_F(RemoteAccessThroughTheDaemon, DeletingTheComputerForEveryProfileWaitsForTheStoppedBackupAndIsTriedAgain) {
  const std::string lastLogin = platform::text::format(keys.value("LastUserLoginDetailsFilePath"), {home});
  const std::string reference = home + keys.value("ApplicationSupportFolderPath") + "/" + user + "/backupReferenceFile.plist";
  fs::create_directories(fs::path(reference).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(reference, Value::array({tree})));
  ASSERT_NO_FATAL_FAILURE(deployment({{"RemoteDeletionWaitSeconds", "0"}, {"RemoteDeletionRetrySeconds", "1"}}));
  ASSERT_NO_FATAL_FAILURE(launch({{"ENGINE_SIM_HANG", "1"}}));
  ASSERT_TRUE(request(0, 0));
  ASSERT_TRUE(app.readFrameOfType("operationProgress", onlinebackuptest::kWait)) << traces();
  ASSERT_TRUE(app.sendMessage("MachineDelete", Value::dictionary({{"nuberoUserName", user}})));

  bool completed = false, removedWhileRunning = false;
  const auto deadline = std::chrono::steady_clock::now() + 2 * onlinebackuptest::kWait;
  // The deletion removes the last-login details first and the reference file a little after.
  while ((!completed || fs::exists(lastLogin) || fs::exists(reference)) && std::chrono::steady_clock::now() < deadline) {
    const bool goneBefore = !fs::exists(lastLogin) || !fs::exists(reference);
    std::optional<Value> frame = app.readFrame(100ms);
    if (frame && (*frame)["type"].toString() == "operationProgress" && (*frame)["progressType"].toInt() == 6)
      completed = true;
    if (goneBefore && !completed) removedWhileRunning = true;
  }
  EXPECT_TRUE(completed) << traces();
  EXPECT_FALSE(removedWhileRunning);
  EXPECT_FALSE(fs::exists(lastLogin)) << trace("DaemonTraceFilePath");
  EXPECT_FALSE(fs::exists(reference));
  EXPECT_GE(occurrences("DaemonTraceFilePath", "waits for the work of 1 profiles to end"), 1u) << trace("DaemonTraceFilePath");
  const std::optional<Value> record = platform::plist::readFile(platform::text::format(keys.value("RemoteManageInfoPath"), {home}));
  ASSERT_TRUE(record && record->isArray() && record->asArray().size() == 1u)
      << (record ? platform::json::serialize(*record) : std::string("none"));
  EXPECT_EQ(record->asArray()[0]["cname"].toString(), user);
  EXPECT_EQ(record->asArray()[0]["pname"].toString(), profile);
}

// The desktop application deletes this computer from the account while the daemon's start is
// still waiting for its token: the start that goes on afterwards makes no session, so nothing
// registers the deleted computer again or drops its deletion record.
TEST_F(RemoteAccessThroughTheDaemon, AComputerDeletedWhileItsSessionIsStillBeingMadeGetsNoSession) {
  ASSERT_NO_FATAL_FAILURE(deployment({{"RemoteTokenRetrySeconds", "5"}}));
  ASSERT_TRUE(control({"login-mode", "endless"}).value("ok", false));
  ASSERT_NO_FATAL_FAILURE(launch());
  // The first web login was cut off; the next comes after the pause.
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "Fetch ST with retry time for remote access Username:" + user))
      << trace("RemoteTraceFile");
  ASSERT_TRUE(app.sendMessage("MachineDelete", Value::dictionary({{"nuberoUserName", user}})));
  const std::string lastLogin = platform::text::format(keys.value("LastUserLoginDetailsFilePath"), {home});
  const std::string infoPath = platform::text::format(keys.value("RemoteManageInfoPath"), {home});
  ASSERT_TRUE(remotetest::waitUntil([&] { return !fs::exists(lastLogin) && fs::exists(infoPath); },
                                    onlinebackuptest::kWait))
      << trace("RemoteTraceFile") << trace("DaemonTraceFilePath");
  // The web login answers only once the deletion is in, however slowly the daemon took it.
  ASSERT_TRUE(control({"login-mode", "answer"}).value("ok", false));
  EXPECT_TRUE(waitForTrace("RemoteTraceFile", "Remote session not made for user " + user + " profile " + profile))
      << trace("RemoteTraceFile");
  EXPECT_EQ(occurrences("RemoteTraceFile", "Connected Channel started"), 0u) << trace("RemoteTraceFile");
  EXPECT_TRUE(machines().empty()) << trace("RemoteTraceFile");
  const std::optional<Value> record = platform::plist::readFile(infoPath);
  ASSERT_TRUE(record && record->isArray()) << trace("RemoteTraceFile");
  EXPECT_EQ(record->asArray().size(), 1u) << platform::json::serialize(*record);
}

// The server says the device was deleted from the account during a backup: the account's
// remote-management files go on every profile it is signed in on, and the profile is signed out.
TEST_F(RemoteAccessThroughTheDaemon, ABackupEndingWithTheDeviceDeletedRemovesTheAccountsSettingsAndSignsOut) {
  const std::string lastLogin = platform::text::format(keys.value("LastUserLoginDetailsFilePath"), {home});
  ASSERT_NO_FATAL_FAILURE(deployment());
  ASSERT_NO_FATAL_FAILURE(launch({{"ENGINE_SIM_ERROR_TEXT", "Unable to proceed as device is deleted/removed"},
                                  {"ENGINE_SIM_EXIT_STATUS", "1"}}));
  ASSERT_TRUE(request(0, 0));
  const std::optional<Value> signOut = app.readFrameOfType("logoutOnMachineDelete", 2 * onlinebackuptest::kWait);
  ASSERT_TRUE(signOut) << traces();
  EXPECT_EQ((*signOut)["data"], Value::dictionary({{"UserName", user}, {"Profile", profile}}));
  EXPECT_FALSE(fs::exists(lastLogin));
  const std::optional<Value> record = platform::plist::readFile(platform::text::format(keys.value("RemoteManageInfoPath"), {home}));
  ASSERT_TRUE(record && record->isArray() && record->asArray().size() == 1u) << traces();
  EXPECT_EQ(record->asArray()[0]["pname"].toString(), profile);
}

// Another computer of the account adopted this machine's backup: every session of the account and
// its parent's admin channel stop, and nothing starts them again.
TEST_F(RemoteAccessThroughTheDaemon, AnAdoptedMachineStopsTheAccountsSessionsAndItsAdminChannel) {
  const std::string bob = keys.makeHome("bob");
  signIn(bob, user, kPassword, {{"Plan", "Business"}});
  const std::string deviceInfo = platform::text::format(keys.value("DeviceInfoPath"), {user});
  fs::create_directories(fs::path(deviceInfo).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(deviceInfo, Value::dictionary({{"device_id", "D1"}})));
  ASSERT_NO_FATAL_FAILURE(deployment());
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(waitForMachines({{user, "alice"}, {user, "bob"}})) << trace("RemoteTraceFile");
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "Admin channel of parent account svc serves user")) << trace("RemoteTraceFile");

  ASSERT_TRUE(control({"device", user, "D1", "alice", "other-machine", "1"}).value("ok", false));
  for (const std::string p : {"alice", "bob"})
    EXPECT_TRUE(waitForTrace("RemoteTraceFile",
                             "Machine adopted :stopping and removing connected channel for User:svc in Profile:" + p))
        << p << trace("RemoteTraceFile");
  EXPECT_TRUE(waitForTrace("RemoteTraceFile", "Machine adopted :stopping and removing Admin channel for User:svc"))
      << trace("RemoteTraceFile");
  EXPECT_TRUE(app.readFrameOfType("logoutOnAdopt", onlinebackuptest::kWait));
  EXPECT_TRUE(fs::exists(platform::text::format(keys.value("MachineAdoptStatus"), {user})));
  EXPECT_EQ(occurrences("RemoteTraceFile", "AdminConsoleChannel started with new HTTPS flow"), 1u);
}

// Tokens the dashboard stops taking are renewed through the web login, in both flows: a channel
// read answered "user authentication failed", and a notify websocket closed with 4009.
TEST_F(RemoteAccessThroughTheDaemon, ARefusedTokenIsRenewedAndTheSessionGoesOn) {
  ASSERT_NO_FATAL_FAILURE(deployment());
  ASSERT_NO_FATAL_FAILURE(launch());
  const std::string renewed = "Reset Server time called due to user Auth failed. RemoteLogin User: svc Profile: alice";
  ASSERT_TRUE(waitForMachines({{user, profile}})) << trace("RemoteTraceFile");
  ASSERT_TRUE(control({"revoke-tokens"}).value("ok", false));
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", renewed)) << trace("RemoteTraceFile");
  // The renewed token opens the next dashboard browser's channels.
  const std::string mid = machines()[{user, profile}];
  ASSERT_TRUE(control({"browser", user, "B1", mid + profile}).value("ok", false));
  EXPECT_TRUE(waitForTrace("RemoteTraceFile", "Start operation channels for browser: B1")) << trace("RemoteTraceFile");
  expectNoSecretInTraces();
}

TEST_F(RemoteAccessThroughTheDaemon, AWebsocketClosedForItsTokenIsRenewedAndConnectsAgain) {
  writeUserFile("LoginDetailsFilePath", Value::dictionary({{"NuberoUsername", user},
                                                          {"serverName", "127.0.0.1"},
                                                          {"remote_manage_websock_server", "yes"}}));
  ASSERT_NO_FATAL_FAILURE(deployment());
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "websocket is connected")) << trace("RemoteTraceFile");
  // The dashboard goes away and comes back refusing every token it issued before.
  ASSERT_TRUE(control({"revoke-tokens"}).value("ok", false));
  sim->stop();
  std::string error;
  ASSERT_TRUE(sim->start(&error)) << error;
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "Reset Server time called due to user Auth failed. RemoteLogin User: svc"))
      << trace("RemoteTraceFile");
  EXPECT_TRUE(waitForTrace("RemoteTraceFile", "websocket is connected", 1, 2 * onlinebackuptest::kWait))
      << trace("RemoteTraceFile");
  expectNoSecretInTraces();
}

// The server ends TLS without close_notify right after its 4009 close: the code still counts, so
// the token is renewed before the websocket connects again.
TEST_F(RemoteAccessThroughTheDaemon, A4009CloseFollowedByATruncatedTlsEndStillRenewsTheToken) {
  writeUserFile("LoginDetailsFilePath", Value::dictionary({{"NuberoUsername", user},
                                                          {"serverName", "127.0.0.1"},
                                                          {"remote_manage_websock_server", "yes"}}));
  ASSERT_NO_FATAL_FAILURE(deployment());
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "websocket is connected")) << trace("RemoteTraceFile");
  const std::string renewed = "Reset Server time called due to user Auth failed. RemoteLogin User: svc";
  const std::size_t before = occurrences("RemoteTraceFile", renewed);
  ASSERT_TRUE(control({"ws-drop", "1", "truncated-4009"}).value("ok", false));
  EXPECT_TRUE(waitForTrace("RemoteTraceFile", renewed, before)) << trace("RemoteTraceFile");
  EXPECT_TRUE(waitForTrace("RemoteTraceFile", "websocket is connected", 1)) << trace("RemoteTraceFile");
  expectNoSecretInTraces();
}

// A web login whose answer never ends: the daemon reads no more than a token's answer may hold
// and hangs up, every attempt.
TEST_F(RemoteAccessThroughTheDaemon, AWebLoginAnswerThatNeverEndsIsCutOffAtItsLimit) {
  ASSERT_NO_FATAL_FAILURE(deployment());
  ASSERT_TRUE(control({"login-mode", "endless"}).value("ok", false));
  ASSERT_NO_FATAL_FAILURE(launch());
  EXPECT_TRUE(remotetest::waitUntil([&] { return control({"login-stats"}).value("hungUp", 0) >= 3; },
                                    onlinebackuptest::kWait))
      << control({"login-stats"}).dump() << trace("RemoteTraceFile");
  const json stats = control({"login-stats"});
  // What the kernel's buffers took besides the cap, far below the body that kept coming.
  EXPECT_LT(stats.value("mostBytes", 0LL), 64LL << 20) << stats.dump();
  EXPECT_TRUE(daemon->isRunning());
}

// Remote management switched on and off for the profile reaches the dashboard as account-status
// records; switched off, the record carries the dashboard's hidden flag.
TEST_F(RemoteAccessThroughTheDaemon, SwitchingRemoteManagementPushesTheAccountStatusOfTheProfile) {
  ASSERT_NO_FATAL_FAILURE(deployment());
  const std::string keepAlive = platform::text::format(keys.value("KeepAlive"), {home});
  fs::create_directories(fs::path(keepAlive).parent_path());
  ASSERT_TRUE(plomartest::writeWholeFile(keepAlive, ""));
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(waitForMachines({{user, profile}})) << trace("RemoteTraceFile");
  const std::string mid = machines()[{user, profile}];
  const std::string channel = user + mid + profile + "_accstatus";

  struct Case {
    bool keepAlive;
    std::string record;
  };
  for (const Case& c : {Case{true, "<item disable=\"0\" block=\"0\"/>"},
                        Case{false, "<item disable=\"1\" block=\"1\" hiddenFlag=\"1\"/>"}}) {
    if (!c.keepAlive) {
      fs::remove(keepAlive);
      // The dashboard hides the computer.
      ASSERT_TRUE(control({"set", channel, "<item disable=\"0\" block=\"0\" hiddenFlag=\"1\"/>"}).contains("seq"));
    }
    ASSERT_TRUE(app.sendMessage("RemoteManage", Value::dictionary({{"ChannelType", "EnableDisable"},
                                                                    {"UserName", user},
                                                                    {"Profile", profile}})));
    bool pushed = false;
    const auto deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
    while (!pushed && std::chrono::steady_clock::now() < deadline) {
      json read = control({"read", channel});
      for (const json& item : read["items"]) pushed = pushed || item.value("content", "") == c.record;
      if (!pushed) std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(pushed) << c.record << control({"read", channel}).dump() << trace("RemoteTraceFile");
  }
  // Switched off for good: after its pause the session no longer watches the dashboard's browsers.
  EXPECT_TRUE(waitForTrace("RemoteTraceFile", "Stopping the propagation channel of user svc")) << trace("RemoteTraceFile");
}

// A sign-out of the desktop application stops the account's session and its admin channel: a
// later change of the profile finds no session to go to.
TEST_F(RemoteAccessThroughTheDaemon, ASignOutStopsTheAccountsSession) {
  ASSERT_NO_FATAL_FAILURE(deployment());
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(waitForMachines({{user, profile}})) << trace("RemoteTraceFile");
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "AdminConsoleChannel started with new HTTPS flow")) << trace("RemoteTraceFile");
  const Value change = Value::dictionary({{"ChannelType", "Settings"}, {"UserName", user}, {"Profile", profile}});
  ASSERT_TRUE(app.sendMessage("RemoteManage", change));
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "Change request Settings for User: svc Profile: alice (routed to its session)"))
      << trace("RemoteTraceFile");

  ASSERT_TRUE(app.sendMessage("StopAllChannel", Value::dictionary({{"UserName", user}, {"Profile", profile}})));
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "stopping and removing connected channel for User:svc in Profile:alice"))
      << trace("RemoteTraceFile");
  EXPECT_TRUE(waitForTrace("RemoteTraceFile", "stopping and removing Admin channel for User:svc")) << trace("RemoteTraceFile");
  ASSERT_TRUE(app.sendMessage("RemoteManage", change));
  EXPECT_TRUE(waitForTrace("RemoteTraceFile", "Change request Settings for User: svc Profile: alice (no session)"))
      << trace("RemoteTraceFile");
  expectNoSecretInTraces();
}

// A session started while the web login cannot be reached waits for the network; when the
// network returns each such session is rebuilt once. The daemon runs in a network namespace of
// its own, whose default route the test takes away and gives back.
class RemoteAccessOnItsOwnNetwork : public RemoteAccessThroughTheDaemon {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare";
    ASSERT_TRUE(run("/usr/sbin/ip", {"link", "set", "lo", "up"}));
    ASSERT_TRUE(run("/usr/sbin/ip", {"link", "add", "v0", "type", "veth", "peer", "name", "v1"}));
    ASSERT_TRUE(run("/usr/sbin/ip", {"link", "set", "v0", "up"}));
    ASSERT_TRUE(run("/usr/sbin/ip", {"link", "set", "v1", "up"}));
    ASSERT_TRUE(run("/usr/sbin/ip", {"addr", "add", "10.203.0.1/24", "dev", "v0"}));
    RemoteAccessThroughTheDaemon::SetUp();
  }
  bool route(bool present) {
    return run("/usr/sbin/ip", {"route", present ? "add" : "del", "default", "via", "10.203.0.2", "dev", "v0"});
  }
};

TEST_F(RemoteAccessOnItsOwnNetwork, SessionsThatCouldNotStartAreRebuiltOnceWhenTheNetworkReturns) {
  const std::string bob = keys.makeHome("bob"), carol = keys.makeHome("carol");
  signIn(bob, user, kPassword, {{"Plan", "Business"}});
  signIn(carol, "sub1", kSubPassword, {{"Plan", "Business"}, {"ParentAccount", user}});
  ASSERT_NO_FATAL_FAILURE(deployment());
  // No network and no dashboard: every session is made without a server time.
  sim->stop();
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "Remote access not started as ST not available.", 2))
      << trace("RemoteTraceFile");
  EXPECT_EQ(occurrences("RemoteTraceFile", "Rebuilding the remote session of user"), 0u);

  std::string error;
  ASSERT_TRUE(sim->start(&error)) << error;
  ASSERT_TRUE(route(true));
  ASSERT_TRUE(waitForMachines({{user, "alice"}, {user, "bob"}, {user, "carol"}})) << trace("RemoteTraceFile");
  // The admin channel comes back after its pause, once the rebuilds are done.
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "AdminConsoleChannel started with new HTTPS flow")) << trace("RemoteTraceFile");
  for (const std::string p : {"alice", "bob", "carol"})
    EXPECT_EQ(occurrences("RemoteTraceFile", "Rebuilding the remote session of user " +
                                                 std::string(p == "carol" ? "sub1" : "svc") + " profile " + p),
              1u)
        << p << "\n" << trace("RemoteTraceFile");

  expectNoSecretInTraces();
}

// The network goes away and comes back while the session runs: the account's propagated settings
// are pulled again and the profile's local records go to the dashboard again.
TEST_F(RemoteAccessOnItsOwnNetwork, ANetworkThatComesBackPushesTheLocalRecordsAgain) {
  ASSERT_NO_FATAL_FAILURE(deployment());
  ASSERT_TRUE(route(true));
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(waitForMachines({{user, profile}})) << trace("RemoteTraceFile");
  const std::string channel = user + machines()[{user, profile}] + profile + "_setting";
  const auto pushes = [&] { return control({"read", channel}).value("items", json::array()).size(); };
  ASSERT_TRUE(remotetest::waitUntil([&] { return pushes() > 0; }, onlinebackuptest::kWait)) << trace("RemoteTraceFile");
  std::this_thread::sleep_for(2s);  // the start's uploads are done
  const std::size_t before = pushes();
  ASSERT_TRUE(route(false));
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "networkReachability:0")) << trace("RemoteTraceFile");
  ASSERT_TRUE(route(true));
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "PULL PERSISTENCE DATA ON NETWORK RECHABILITY")) << trace("RemoteTraceFile");
  EXPECT_TRUE(remotetest::waitUntil([&] { return pushes() > before; }, onlinebackuptest::kWait))
      << control({"read", channel}).dump() << trace("RemoteTraceFile");
}

}  // namespace
