// The dashboard's commands through the real daemon in the websocket flow: each one given through
// dashboard-sim's notify websocket, its effect checked in files, in the frames the machine sends
// back and in engine-sim's store. The profile "alice" belongs to uid 65534 here, so what the
// account itself may read or write is what counts.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/AccountFiles.h"
#include "testing/backup/OnlineBackupDaemonTestSupport.h"
#include "backupset_db/SQLConnection.h"
#include "foundation/accounts/DesktopAccountFolder.h"
#include "foundation/settings/DeploymentSettings.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/utility/HVUtility.h"
#include "index_db/LocalNBDatabaseWrapper.h"
#include "logging/ViewLogsXml.h"
#include "platform/DateFormat.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "testing/remote/DashboardDaemonFixture.h"
#include "schedule/SchedulesArchive.h"
#include "testing/FixtureHttpsServer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using platform::Value;

const std::string kPassword = "s3cret&pw";
constexpr uid_t kAccountUid = 65534;
constexpr uid_t kOtherUid = 64000;  // another account, owner of a home that is not the profile's

void chownTree(const std::string& root) {
  ::lchown(root.c_str(), kAccountUid, kAccountUid);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    ::lchown(it->path().c_str(), kAccountUid, kAccountUid);
}

class DashboardCommandsThroughTheDaemon : public remotetest::DashboardThroughTheDaemon {
 protected:
  DashboardCommandsThroughTheDaemon() : DashboardThroughTheDaemon(kPassword) {}

  void SetUp() override {
    DashboardThroughTheDaemon::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(plomartest::writeWholeFile(tree + "/report.txt", "quarterly numbers"));
    signIn(home, user, kPassword, {{"Plan", "Business"}, {"RememberDetails", 1}});
    writeUserFile("LoginDetailsFilePath", Value::dictionary({{"NuberoUsername", user},
                                                            {"serverName", "127.0.0.1"},
                                                            {"remote_manage_websock_server", "yes"}}));
    ASSERT_NO_FATAL_FAILURE(writeDeployment(sim->caFile(), Value::dictionary({{"RemoteRestartGuardSeconds", "1"}})));
    // The account reaches its home through the test's folders.
    for (const std::string& p : {keys.path(""), keys.homeRoot(), keys.mediaRoot()}) {
      fs::create_directories(p);
      ::chmod(p.c_str(), 0755);
    }
    chownTree(home);
  }

  // A folder only root may read, outside the home.
  std::string rootOnlyFolder() {
    const std::string closed = keys.path("root-only");
    fs::create_directories(closed);
    ::chmod(closed.c_str(), 0700);
    return closed;
  }

  // Starts the daemon, waits for its websocket (or, polling, for a browser's channels).
  void start(bool websocket = true, std::map<std::string, std::string> engine = {}) {
    engine.insert(extraEnvironment.begin(), extraEnvironment.end());
    ASSERT_NO_FATAL_FAILURE(launch(std::move(engine)));
    const auto deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
    while (mid.empty() && std::chrono::steady_clock::now() < deadline) {
      json list = sim->control({"machines"});
      if (list.is_object())
        for (const json& m : list["machines"])
          if (m.value("user", "") == (registeredUnder.empty() ? user : registeredUnder) && m.value("pname", "") == profile)
            mid = m.value("mid", "");
      if (mid.empty()) std::this_thread::sleep_for(200ms);
    }
    ASSERT_FALSE(mid.empty()) << trace("RemoteTraceFile");
    if (websocket) {
      ASSERT_TRUE(waitForTrace("RemoteTraceFile", "websocket is connected")) << trace("RemoteTraceFile");
      return;
    }
    ASSERT_TRUE(sim->control({"browser", user, "B1", mid + profile}).value("ok", false));
    ASSERT_TRUE(waitForTrace("RemoteTraceFile", "Websock channel Start.")) << trace("RemoteTraceFile");
  }

  // Polling flow: one command item on the browser's channels; the answers it got so far.
  std::vector<std::string> command(const std::string& channel, const std::vector<std::string>& attributes) {
    std::vector<std::string> args = {"command", user, mid, profile, "B1", channel};
    args.insert(args.end(), attributes.begin(), attributes.end());
    EXPECT_TRUE(sim->control(args).contains("seq"));
    const std::string name = user + mid + profile + "B1_websock";
    auto answers = [&] {
      std::vector<std::string> out;
      const json read = sim->control({"read", name});
      for (const json& item : read["items"])
        if (item.value("kind", "") == "answer") out.push_back(item.value("content", ""));
      return out;
    };
    const std::size_t before = ++polled;
    remotetest::waitUntil(
        [&] { return sim->control({"read", name}).value("queued", 1) == 0 && answers().size() + skipped >= before; },
        onlinebackuptest::kWait);
    std::vector<std::string> out = answers();
    if (out.empty()) out.push_back("(no answer)");
    return out;
  }

  // One dashboard message; its browser id names it.
  std::string send(const std::string& type, const json& content) {
    const std::string bid = "B" + std::to_string(++sent);
    json queued = sim->control({"ws-command", user, mid, profile, bid, type, content.dump()});
    EXPECT_TRUE(queued.contains("seq")) << queued.dump();
    return bid;
  }

  // The machine's answer to the message `bid`, once it came; none within `wait`.
  std::optional<json> answer(const std::string& bid, std::chrono::seconds wait = onlinebackuptest::kWait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      json frames = sim->control({"ws-read", user, mid, profile})["frames"];
      for (const json& f : frames)
        if (f.is_object() && f.value("bid", "") == bid) return f["content"];
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(100ms);
    }
  }

  // Asks for the time and waits for it: every message sent before it was handled (one queue).
  void settle() { ASSERT_TRUE(answer(send("info", {{"cmd", "getsystime"}}))) << trace("RemoteTraceFile"); }

  std::string userFolderFile(const std::string& name) const {
    return platform::text::format(keys.value("UserFolder"), {home, user}) + "/" + name;
  }

  // One propagation item for every machine of the account ("grp" "all").
  void propagate(const std::string& type, const json& element, const json& extra = json::object()) {
    json message = {{"channeltype", type}, {"grp", "all"}, {"content", json::array({element})}};
    message.update(extra);
    EXPECT_GT(sim->control({"ws-send", user, mid, profile, message.dump()}).value("seq", 0), 0);
  }
  // A propagated field: its value and the time of its change, as the dashboard writes them.
  static std::string field(long long time, const json& value) {
    return json({{"time", std::to_string(time)}, {"value", value}}).dump();
  }

  std::map<std::string, std::string> extraEnvironment;
  std::string registeredUnder;  // the account the machine registers under, when not the user
  std::string mid;
  int sent = 0;
  std::size_t polled = 0, skipped = 0;  // polling commands given, and those that get no answer
};

TEST_F(DashboardCommandsThroughTheDaemon, ARestoreFolderOutsideTheHomeIsRefusedAndARestoreLandsFromTheStore) {
  const std::string other = keys.makeHome("bob", {kOtherUid, kOtherUid});
  fs::create_directories(home + "/Links");
  fs::create_symlink("/etc", home + "/Links/etc");
  fs::create_symlink(other, home + "/Links/bob");
  chownTree(home);
  ASSERT_NO_FATAL_FAILURE(start());

  // Back up first, from the dashboard.
  ASSERT_TRUE(sim->control({"start-backup", user, mid, profile, "B0", "--websocket"}).contains("seq"));
  std::string serverPath;
  const auto deadline = std::chrono::steady_clock::now() + 2 * onlinebackuptest::kWait;
  while (serverPath.empty() && std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(store + "/" + user + "/home", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->path().filename() == "report.txt")
        serverPath = "/" + fs::relative(it->path(), store + "/" + user + "/home").string();
    if (serverPath.empty()) std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(serverPath.empty()) << trace("RemoteTraceFile") << traces();
  std::optional<Value> ended;
  for (int i = 0; i < 60 && !ended; ++i)
    if (std::optional<Value> m = app.readFrameOfType("operationProgress", 5s))
      if ((*m)["progressType"].asInt() == 6) ended = m;
  ASSERT_TRUE(ended) << traces();

  struct Case {
    const char* name;
    std::string path;
  } refused[] = {
      {"a system folder", "/etc"},
      {"another account's home", other + "/Restored"},
      {"a climb out of the home", "~/../bob"},
      {"a link out of the home to a system folder", home + "/Links/etc"},
      {"a link out of the home to another home", home + "/Links/bob/x"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer(send("setpath", {{"path", c.path}})), json("refused")) << trace("RemoteTraceFile");
    EXPECT_EQ(answer(send("restore", {{"path", c.path}, {"content", serverPath + ":17\r\n"}})), json("refused"));
  }
  EXPECT_FALSE(fs::exists(userFolderFile("RestorePath")));
  EXPECT_FALSE(fs::exists(other + "/Restored"));

  // "~" is the profile's home; the folder is stored canonically and comes back on request.
  const std::string bid = send("setpath", {{"path", "~/Restored"}});
  EXPECT_EQ(answer(send("getpath", json::object())), json({{"path", home + "/Restored"}})) << trace("RemoteTraceFile");
  EXPECT_FALSE(answer(bid, 0s));

  send("restore", {{"path", "~/Restored"}, {"content", serverPath + ":17\r\n"}});
  const auto restored = std::chrono::steady_clock::now() + 2 * onlinebackuptest::kWait;
  std::string found;
  while (found.empty() && std::chrono::steady_clock::now() < restored) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home + "/Restored", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->path().filename() == "report.txt") found = it->path();
    if (found.empty()) std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(found.empty()) << trace("RemoteTraceFile") << traces();
  EXPECT_EQ(plomartest::readWholeFile(found), "quarterly numbers");
  const std::optional<Value> entries =
      platform::plist::readFile(platform::text::format(keys.value("RestoreSetSizePath"), {home, user}));
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->at(0)["FileType"].asString(), "File");
  EXPECT_EQ(entries->at(0)["fileSize"].asString(), "17");
}

TEST_F(DashboardCommandsThroughTheDaemon, TheFolderTreeShowsOnlyWhatTheProfileMayReadAndAtMostAThousandAndOneItems) {
  const std::string other = keys.makeHome("bob", {kOtherUid, kOtherUid});
  ASSERT_TRUE(plomartest::writeWholeFile(other + "/bobs-secret.txt", "bob"));
  fs::create_directories(home + "/Big");
  for (int i = 0; i < 1200; ++i) ASSERT_TRUE(plomartest::writeWholeFile(home + "/Big/f" + std::to_string(i), ""));
  ASSERT_TRUE(plomartest::writeWholeFile(home + "/Plain/a & <b>.txt", "x"));
  fs::create_symlink(other, home + "/to-bob");
  chownTree(home);
  // A folder of the home that only root may read.
  fs::create_directories(home + "/RootOnly");
  ASSERT_TRUE(plomartest::writeWholeFile(home + "/RootOnly/hidden.txt", "x"));
  ::chmod((home + "/RootOnly").c_str(), 0700);
  ASSERT_NO_FATAL_FAILURE(start());

  const json empty = {{"type", ""}, {"path", ""}, {"children", ""}, {"parent", ""}};
  struct Case {
    const char* name;
    std::string folder;
  } nothing[] = {{"another account's home", other}, {"a link to another home", home + "/to-bob"},
                 {"a system folder", "/etc"},       {"a folder only root may read", home + "/RootOnly"},
                 {"a climb out of the home", home + "/../bob"}};
  for (const Case& c : nothing) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer(send("treeview", {{"name", c.folder}})), empty) << trace("RemoteTraceFile");
  }
  std::optional<json> plain = answer(send("treeview", {{"name", home + "/Plain"}}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, json::array({{{"type", "file"}, {"path", "a &amp; &lt;b&gt;.txt"}, {"children", false},
                                  {"parent", home + "/Plain"}}}));
  std::optional<json> big = answer(send("treeview", {{"name", home + "/Big"}}));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 1001u);
  // The home itself: the five default folders are not listed a second time.
  fs::create_directories(home + "/Desktop");
  chownTree(home + "/Desktop");
  std::optional<json> top = answer(send("treeview", {{"name", home}}));
  ASSERT_TRUE(top);
  for (const json& item : *top) EXPECT_NE(item.value("path", ""), "Desktop");
  EXPECT_NE(top->dump().find("Plain"), std::string::npos) << top->dump();
}

TEST_F(DashboardCommandsThroughTheDaemon, LogDriveAndReportCommandsAnswerWithWhatHappened) {
  const std::string logs = platform::text::format(keys.value("SessionLogsNewFolderPath"), {home});
  ASSERT_TRUE(plomartest::writeWholeFile(logs + "/Backup/short.log", "line one\nline two\n"));
  ASSERT_TRUE(plomartest::writeWholeFile(logs + "/Backup/long.log", std::string(4097, 'x')));
  ASSERT_TRUE(plomartest::writeWholeFile(logs + "/secret.log", "outside the operation folder"));
  chownTree(home);
  ASSERT_NO_FATAL_FAILURE(start());
  plomartest::FakePeer monitor;
  ASSERT_TRUE(monitor.connectWhenListening(keys.value("TCPPortFile"), onlinebackuptest::kWait));
  ASSERT_TRUE(monitor.ping(user, profile, true));

  struct LogCase {
    const char* name;
    std::string file, operation;
    std::string text;
  } texts[] = {
      {"a log", "short.log", "Scheduled Backup", "line one\r\nline two\r\n"},
      {"a log longer than 4,096 characters", "long.log", "Local Backup", std::string(4096, 'x')},
      {"a name climbing out", "../secret.log", "Scheduled Backup", "\r\n"},
      {"an operation naming a path", "secret.log", "Backup/..", "\r\n"},
      {"a missing log", "none.log", "Scheduled Backup", "\r\n"},
  };
  for (const LogCase& c : texts) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer(send("logdetail", {{"filename", c.file}, {"operation", c.operation}})), json(c.text));
  }
  EXPECT_EQ(answer(send("logdelete", {{"filename", "none.log"}, {"operation", "Scheduled Backup"}})), json("failed"));
  EXPECT_EQ(answer(send("logdelete", {{"filename", "short.log"}, {"operation", "Scheduled Backup"}})), json("success"));
  std::optional<Value> deleted;
  for (int i = 0; i < 20 && !deleted; ++i)
    if (std::optional<Value> m = monitor.readFrameOfType("RemoteManage", 5s))
      if ((*m)["data"]["ChannelType"].asString() == "DeleteLog") deleted = m;
  ASSERT_TRUE(deleted);
  EXPECT_EQ((*deleted)["data"]["logFile"].asString(), "short.log");
  // The report goes to the session's sender, which answers what happened: no address to answer to.
  EXPECT_EQ(answer(send("errorreport", {{"desc", "help"}})), json("invalid email"));

  EXPECT_EQ(answer(send("bkplocsize", "")), json("0"));
  EXPECT_EQ(answer(send("getlog", "")), json::array());
  // No local backup to list: the restore tree's listing fails and says so, never "###".
  EXPECT_EQ(answer(send("treeview", {{"name", "/"}, {"type", "restore"}})), json("ERROR")) << trace("RemoteTraceFile");
  for (const char* drive : {"..", "a/b", ""}) {
    SCOPED_TRACE(drive);
    EXPECT_EQ(answer(send("setdrive", {{"drive", drive}})), json("refused"));
  }
  const std::string drivePath = platform::text::format(keys.value("DestinationDrivePath"), {home, user});
  EXPECT_FALSE(fs::exists(drivePath));
  send("setdrive", {{"drive", "Backup Disk"}});
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_TRUE(platform::text::endsWith(plomartest::readWholeFile(drivePath), "/Backup Disk")) << trace("RemoteTraceFile");
  struct stat st {};
  ASSERT_EQ(::stat(drivePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kAccountUid);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const std::optional<Value> state = platform::plist::readFile(keys.value("MultiplePCStateFilePath"));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)[user]["LocalBackupPath"].asString(), "Backup Disk");

  std::optional<json> summary = answer(send("info", {{"setting", 1}}));
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->value("clienttype", ""), "1");
  EXPECT_EQ(summary->value("drive", ""), "Backup Disk");
  EXPECT_EQ(summary->value("nxtsch", ""), "No Event");

  // The log list of the last days: this user's view-logs record, by its log file's name.
  const std::string day = logs + "/LOGXML/" + platform::DateFormatter(ViewLogsXml::kDayPattern).format(platform::Date::now()) + ".xml";
  LogNode record;
  record.setUname(user);
  record.setOptype("1");
  record.setStatus("Success");
  record.setLogfile(logs + "/Backup/short & sweet.log");
  ASSERT_TRUE(ViewLogsXml::writeRecord(day, record, false));
  const std::optional<json> listed = answer(send("info", {{"noofdays", 7}}));
  ASSERT_TRUE(listed) << trace("RemoteTraceFile");
  ASSERT_TRUE(listed->is_array() && listed->size() == 1) << listed->dump();
  EXPECT_EQ((*listed)[0].value("filename", ""), "short & sweet.log");
  EXPECT_EQ((*listed)[0].value("optype", ""), "Backup");
}

TEST_F(DashboardCommandsThroughTheDaemon, BlockInstallLockAndDisableCommandsActOnTheDaemon) {
  // The account's own last-login details, as the desktop application keeps them: they hold its password.
  const std::string details = platform::text::format(keys.value("LastUserLoginDetailsFilePath"), {home});
  ASSERT_EQ(::chmod(details.c_str(), 0600), 0);
  ASSERT_NO_FATAL_FAILURE(start());
  plomartest::FakePeer monitor;
  ASSERT_TRUE(monitor.connectWhenListening(keys.value("TCPPortFile"), onlinebackuptest::kWait));
  ASSERT_TRUE(monitor.ping(user, profile, true));

  // Block: not signed in again by itself; the application and the monitor are told to sign out.
  send("startstop", {{"blc", 1}});
  ASSERT_NO_FATAL_FAILURE(settle());
  const std::string lastLogin = platform::text::format(keys.value("LastUserLoginDetailsFilePath"), {home});
  EXPECT_EQ(platform::plist::readFile(lastLogin).value_or(Value())["RememberDetails"].toInt(), 0);
  struct stat rewritten {};
  ASSERT_EQ(::stat(lastLogin.c_str(), &rewritten), 0);
  EXPECT_EQ(rewritten.st_mode & 07777, 0600u);
  EXPECT_EQ(rewritten.st_uid, kAccountUid);
  std::optional<Value> told;
  for (int i = 0; i < 20 && !told; ++i)
    if (std::optional<Value> m = app.readFrameOfType("RemoteManage", 5s))
      if ((*m)["data"]["ChannelType"].asString() == "StartStop") told = m;
  ASSERT_TRUE(told) << trace("RemoteTraceFile");
  EXPECT_EQ((*told)["data"]["loginStatus"].asString(), "Logout");
  EXPECT_TRUE((*told)["data"]["block"].toBool());

  // Install with no monitor process: the marker for the monitor's next start, in the console
  // account's own folder, that account's alone.
  send("startstop", {{"install", 1}});
  ASSERT_NO_FATAL_FAILURE(settle());
  const std::string marker = DesktopAccountFolder::path("alice") + "/remoteInstall";
  EXPECT_EQ(plomartest::readWholeFile(marker), "remoteInstall") << trace("RemoteTraceFile");
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, kAccountUid);

  // A backup-set change under the administrator's lock is refused.
  const std::string locks = platform::text::format(keys.value("lockDetailsPath"), {user});
  fs::create_directories(fs::path(locks).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(locks, Value::dictionary({{"Default BackupSet", 1}})));
  send("backupset", {{"name", "Default BackupSet_" + profile}});
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_TRUE(waitForTrace("RemoteTraceFile", "refused by the administrator lock")) << trace("RemoteTraceFile");

  // Disable: the websocket closes and is not opened again; the last activity the command posts
  // does not reach the dashboard, as nothing of a disabled profile does.
  const auto lastActivities = [&] {
    std::size_t n = 0;
    const json requests = sim->control({"db-requests", "userinformation"});
    for (const json& r : requests.value("requests", json::array()))
      for (const json& record : r["request"].value("content", json::array()))
        if (record.is_object() && !record.value("la", "").empty()) ++n;
    return n;
  };
  const std::size_t activitiesBefore = lastActivities();
  const std::size_t unreported = occurrences("RemoteTraceFile", "Status notice not reported: remote management is off");
  send("startstop", {{"dk", 1}});
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "Remote management disabled from the dashboard")) << trace("RemoteTraceFile");
  EXPECT_TRUE(remotetest::waitUntil(
      [&] {
        return lastActivities() > activitiesBefore ||
               occurrences("RemoteTraceFile", "Status notice not reported: remote management is off") > unreported;
      },
      onlinebackuptest::kWait))
      << trace("RemoteTraceFile");
  EXPECT_EQ(lastActivities(), activitiesBefore) << sim->control({"db-requests", "userinformation"}).dump();
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "Websocket disconnected for")) << trace("RemoteTraceFile");
  const std::size_t connects = occurrences("RemoteTraceFile", "websocket is connected");
  const std::string bid = send("info", {{"cmd", "getsystime"}});
  EXPECT_FALSE(answer(bid, 5s));
  EXPECT_EQ(occurrences("RemoteTraceFile", "websocket is connected"), connects);
}

}  // namespace


namespace {

TEST_F(DashboardCommandsThroughTheDaemon, InThePollingFlowTheTreeAndTheRestoreFolderKeepToTheHome) {
  writeUserFile("LoginDetailsFilePath", Value::dictionary({{"NuberoUsername", user}, {"serverName", "127.0.0.1"}}));
  const std::string other = keys.makeHome("bob", {kOtherUid, kOtherUid});
  ASSERT_TRUE(plomartest::writeWholeFile(home + "/Plain/a & b.txt", "x"));
  chownTree(home);
  ASSERT_NO_FATAL_FAILURE(start(false));

  EXPECT_EQ(command("treeview", {"name=" + other}).back(), "<item type=\"\" name=\"\"/>\r\n")
      << trace("RemoteTraceFile") << sim->control({"read", user + mid + profile + "B1_websock"}).dump();
  EXPECT_EQ(command("treeview", {"name=" + home + "/Plain"}).back(), "<item type=\"f\" name=\"a &amp; b.txt\"/>\r\n");
  ++skipped;
  command("restore", {"cmd=setpath", "path=/etc"});
  EXPECT_EQ(command("restore", {"cmd=getpath"}).back(), "<item cmd=\"setpath\" path=\"\"/>") << trace("RemoteTraceFile");
  ++skipped;
  command("restore", {"cmd=setpath", "path=~/Back"});
  EXPECT_EQ(command("restore", {"cmd=getpath"}).back(), "<item cmd=\"setpath\" path=\"" + home + "/Back\"/>");
}

// In the polling flow a local change the application announces reaches the channel server as the
// whole current record of its channel.
TEST_F(DashboardCommandsThroughTheDaemon, InThePollingFlowALocalChangeIsPushedAsTheWholeRecord) {
  writeUserFile("LoginDetailsFilePath", Value::dictionary({{"NuberoUsername", user}, {"serverName", "127.0.0.1"}}));
  ASSERT_NO_FATAL_FAILURE(start(false));
  const std::string channel = user + mid + profile + "Default BackupSet_" + profile;
  auto pushed = [&] {
    std::vector<std::string> out;
    const json read = sim->control({"read", channel});
    for (const json& item : read.value("items", json::array()))
      if (item.value("kind", "") == "push") out.push_back(item.value("content", ""));
    return out;
  };
  ASSERT_TRUE(app.sendMessage("RemoteManage", Value::dictionary({{"ChannelType", "OnlineBackupSet"},
                                                                 {"UserName", user},
                                                                 {"Profile", profile}})));
  EXPECT_TRUE(remotetest::waitUntil([&] { return !pushed().empty(); }, onlinebackuptest::kWait)) << trace("RemoteTraceFile");
  // The session's start pushes the same record too, unless the change came before its queue was
  // sent: one push or two, each the whole record.
  const std::vector<std::string> all = pushed();
  EXPECT_LE(all.size(), 2u);
  for (const std::string& content : all) EXPECT_EQ(content, tree + "/\r\n") << trace("RemoteTraceFile");
}

// A settings command reaches the daemon preference file, and every schedule record of a scheduler
// command reaches the profile's schedule store, until the administrator locks the field.
TEST_F(DashboardCommandsThroughTheDaemon, SettingsAndScheduleCommandsChangeTheStoresTheDaemonReadsUnlessLocked) {
  // The schedule store keeps to a home its account or root owns; "alice" has no account entry here.
  ASSERT_EQ(::lchown(home.c_str(), 0, 0), 0);
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string prefs = keys.value("DeamonPreferencePath");
  const auto throttle = [&] { return platform::plist::readFile(prefs).value_or(Value())[user]["BandwidthThrottleKey"].toString(); };

  send("settings", {{"slide_throttle", "35"}});
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(throttle(), "35") << trace("RemoteTraceFile");
  std::optional<Value> told;
  for (int i = 0; i < 20 && !told; ++i)
    if (std::optional<Value> m = app.readFrameOfType("RemoteManage", 5s))
      if ((*m)["data"]["ChannelType"].asString() == "Settings") told = m;
  EXPECT_TRUE(told) << trace("RemoteTraceFile");
  // The dashboard's pull of the settings reads them back from the same store.
  const std::optional<json> pulled = answer(send("getsettings", json::object()));
  ASSERT_TRUE(pulled) << trace("RemoteTraceFile");
  EXPECT_EQ(pulled->value("slide_throttle", json()), json("35")) << pulled->dump();

  const platform::Date at{std::floor(platform::Date::now().secondsSince1970) + 3600};
  const std::string online = platform::DateFormatter("yyyy-MM-dd HH:mm:ss", "en_US", "UTC").format(at);
  const std::string local = platform::DateFormatter("yyyy-MM-dd HH:mm:ss").format(at);
  send("scheduler", json::array({{{"bksetname", "Default BackupSet_" + profile}, {"freq", "1234567"}, {"nxttrftime", online}},
                                 {{"bksetname", "LocalBackupSet_" + profile}, {"freq", "246"}, {"nxttrftime", local}}}));
  ASSERT_NO_FATAL_FAILURE(settle());
  SchedulesArchive::Items items = SchedulesArchive::forAccount(profile).read().value_or(SchedulesArchive::Items{});
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.backupType < b.backupType; });
  ASSERT_EQ(items.size(), 2u) << trace("RemoteTraceFile");
  EXPECT_EQ(items[0].backupType, NuberoScheduleItem::kOnlineBackup);
  EXPECT_EQ(items[0].frequency, NuberoScheduleItem::kDaily);
  EXPECT_EQ(items[1].backupType, NuberoScheduleItem::kLocalBackup);
  for (const auto& item : items) EXPECT_EQ(item.username, user + ": " + profile);

  // Locked: the throttle and the online schedule's frequency keep what they hold.
  const std::string locks = platform::text::format(keys.value("lockDetailsPath"), {user});
  fs::create_directories(fs::path(locks).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(locks, Value::dictionary({{"chk_autopause", 1}, {"freqDB", 1}})));
  send("settings", {{"slide_throttle", "90"}});
  send("scheduler", json::array({{{"bksetname", "Default BackupSet_" + profile}, {"freq", "246"}}}));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(throttle(), "35");
  SchedulesArchive::Items after = SchedulesArchive::forAccount(profile).read().value_or(SchedulesArchive::Items{});
  std::sort(after.begin(), after.end(), [](const auto& a, const auto& b) { return a.backupType < b.backupType; });
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].frequency, NuberoScheduleItem::kDaily);
  EXPECT_TRUE(waitForTrace("RemoteTraceFile", "refused by the administrator lock")) << trace("RemoteTraceFile");
}

// A backup-set command fetches the set from the channel server: the entries in the profile's home
// reach the set file the backups read (a volume label before the path is dropped), a system
// folder does not, and the next backup started from the dashboard stores the new folder.
TEST_F(DashboardCommandsThroughTheDaemon, ABackupSetCommandFetchesTheSetAndTheNextBackupUsesIt) {
  fs::create_directories(home + "/Pictures");
  ASSERT_TRUE(plomartest::writeWholeFile(home + "/Pictures/holiday & sea.jpg", "jpeg"));
  chownTree(home);
  const std::string closed = rootOnlyFolder();
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string channel = user + mid + profile + "Default BackupSet_" + profile;
  ASSERT_TRUE(sim->control({"set", channel, "Macintosh HD" + home + "/Pictures\r\n" + closed + "\r\n"}).contains("seq"));
  send("backupset", {{"name", "Default BackupSet_" + profile}});
  ASSERT_NO_FATAL_FAILURE(settle());
  const std::optional<Value> set = platform::plist::readFile(userFilePath("BackupsetPath"));
  ASSERT_TRUE(set) << trace("RemoteTraceFile");
  EXPECT_EQ(platform::json::serialize(*set), platform::json::serialize(Value::array({home + "/Pictures"})))
      << trace("RemoteTraceFile");
  EXPECT_TRUE(waitForTrace("RemoteTraceFile", "Backup set path refused for profile " + profile + ": " + closed));
  // The refusal is traced; the dashboard's database, which keeps no failure records, gets the
  // set's record again.
  EXPECT_TRUE(waitForTrace("RemoteTraceFile", "Backup set paths refused for User: " + user + " Profile: " + profile + ": " + closed))
      << trace("RemoteTraceFile");
  EXPECT_TRUE(sim->control({"db-requests", "backupsetfailure"}).value("requests", json::array()).empty());

  // A set of another profile is not fetched.
  const std::size_t fetched = occurrences("RemoteTraceFile", "Backupset channel. got changes.");
  send("backupset", {{"name", "Default BackupSet_bob"}});
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(occurrences("RemoteTraceFile", "Backupset channel. got changes."), fetched);

  ASSERT_TRUE(sim->control({"start-backup", user, mid, profile, "B0", "--websocket"}).contains("seq"));
  bool stored = false;
  const auto until = std::chrono::steady_clock::now() + 2 * onlinebackuptest::kWait;
  while (!stored && std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(store, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->path().filename() == "holiday & sea.jpg") stored = true;
    if (!stored) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(stored) << traces();
}

// In the websocket flow an adoption reads the adopted computer's records from the dashboard
// database, applies them as this profile's, tells the dashboard and has the index mirrors rebuilt.
TEST_F(DashboardCommandsThroughTheDaemon, AnAdoptionAppliesTheAdoptedComputersDatabaseRecordsAndRebuildsTheIndexMirrors) {
  fs::create_directories(home + "/Pictures");
  chownTree(home);
  const std::string closed = rootOnlyFolder();
  const std::string adoption = userFilePath("RemoteManageAdoptDetails");
  writeUserFile("RemoteManageAdoptDetails", Value::dictionary({{"Profile", "oldprof"},
                                                              {"uid", "OLDMID"},
                                                              {"device_id", "DEV1"},
                                                              {"dtime", "1700000000"}}));
  const std::vector<std::pair<std::string, json>> tables = {
      {"settings", json::array({{{"slide_throttle", "35"}, {"txt_mpc", "Old & Gone"}}})},
      {"backupset", json::array({{{"bkpsetname", "Default BackupSet_oldprof"},
                                  {"bkpcontent", json::array({{{"path", home + "/Pictures"}, {"size", "--"}, {"count", ""}},
                                                              {{"path", closed}}})
                                                     .dump()}}})}};
  for (const auto& [table, records] : tables)
    ASSERT_TRUE(sim->control({"db-put", user, "OLDMID", "oldprof", table, records.dump()}).value("ok", false)) << table;
  // The adopted computer registered when it was in use.
  ASSERT_TRUE(sim->control({"db-put", user, "OLDMID", "oldprof", "userinformation", R"([{"ver":"qarn006"}])"}).value("ok", false));
  ASSERT_NO_FATAL_FAILURE(start());
  const auto deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
  while (fs::exists(adoption) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(fs::exists(adoption)) << trace("RemoteTraceFile");

  const Value prefs = platform::plist::readFile(keys.value("DeamonPreferencePath")).value_or(Value());
  EXPECT_EQ(prefs[user]["BandwidthThrottleKey"].toString(), "35") << trace("RemoteTraceFile");
  const Value computers = platform::plist::readFile(keys.value("MultiplePCStateFilePath")).value_or(Value());
  EXPECT_NE(computers[user]["MultipleMacFolderName"].toString(), "Old & Gone");
  const Value set = platform::plist::readFile(userFilePath("BackupsetPath")).value_or(Value());
  std::vector<std::string> paths;
  for (const Value& p : set.asArray()) paths.push_back(p.asString());
  EXPECT_NE(std::find(paths.begin(), paths.end(), home + "/Pictures"), paths.end()) << trace("RemoteTraceFile");
  EXPECT_EQ(std::find(paths.begin(), paths.end(), closed), paths.end());

  // The adoption notice reached the dashboard under the device's wire form.
  EXPECT_TRUE(remotetest::waitUntil([&] {
    const json all = sim->control({"db-requests"});
    for (const json& r : all.value("requests", json::array()))
      if (r["request"].value("channeltype", "") == "adopt" &&
          r["request"].value("content", json::array()).dump().find("7g3xDEV13y6p") != std::string::npos)
        return true;
    return false;
  }, onlinebackuptest::kWait)) << trace("RemoteTraceFile");
  // No repository index here: both mirrors are downloaded again.
  EXPECT_TRUE(waitForTrace("DaemonTraceFilePath", "initiateAccountServerOperation method called")) << traces();
  EXPECT_TRUE(waitForTrace("DaemonTraceFilePath", "initiateRepoServerOperation method called")) << traces();
}

// A sign-in of the account the session already serves keeps the session: an adoption it brought is
// applied through that session, as at the session's start.
TEST_F(DashboardCommandsThroughTheDaemon, ASignInOfTheSessionsOwnAccountAppliesItsAdoptionWithoutARebuild) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(sim->control({"db-put", user, "OLDMID", "oldprof", "settings", R"([{"slide_throttle":"35"}])"}).value("ok", false));
  ASSERT_TRUE(sim->control({"db-put", user, "OLDMID", "oldprof", "userinformation", R"([{"ver":"qarn006"}])"}).value("ok", false));
  // The desktop application records the adoption, then signs in.
  const std::string adoption = userFilePath("RemoteManageAdoptDetails");
  writeUserFile("RemoteManageAdoptDetails", Value::dictionary({{"Profile", "oldprof"},
                                                              {"uid", "OLDMID"},
                                                              {"device_id", "DEV1"},
                                                              {"dtime", "1700000000"}}));
  const std::size_t rebuilds = occurrences("RemoteTraceFile", "resetRemoteOnLoginForUser");
  const std::size_t sessions = occurrences("RemoteTraceFile", "Connected Channel started");
  ASSERT_TRUE(app.sendMessage("NormalLogin", Value::dictionary({{"nuberoUserName", user}, {"profileName", profile}})));
  const auto deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
  while (fs::exists(adoption) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(fs::exists(adoption)) << trace("RemoteTraceFile");
  const Value prefs = platform::plist::readFile(keys.value("DeamonPreferencePath")).value_or(Value());
  EXPECT_EQ(prefs[user]["BandwidthThrottleKey"].toString(), "35") << trace("RemoteTraceFile");
  EXPECT_EQ(occurrences("RemoteTraceFile", "resetRemoteOnLoginForUser"), rebuilds);
  EXPECT_EQ(occurrences("RemoteTraceFile", "Connected Channel started"), sessions);
}

// Whichever road a dashboard change of the backup set takes in the websocket flow, a folder the
// account cannot read is refused by name, the readable one is kept, and the dashboard's database
// gets the set's record as the computer kept it.
TEST_F(DashboardCommandsThroughTheDaemon, ABackupSetChangeNamingAnUnreadableFolderSendsTheDashboardTheSetAsKept) {
  const std::string closed = rootOnlyFolder();
  for (const char* d : {"ByCommand", "InTheCommand", "Propagated", "ByPolicy"}) fs::create_directories(home + "/" + d);
  chownTree(home);
  ASSERT_NO_FATAL_FAILURE(start());
  // A first policy makes the account known on the profile: later ones are applied.
  ASSERT_TRUE(sim->control({"policy", user, mid, profile, json({{"settings", json::array({{{"slide_throttle", field(10, "20")}}})}}).dump()})
                  .contains("seq"));
  ASSERT_NO_FATAL_FAILURE(settle());
  const std::string channel = user + mid + profile + "Default BackupSet_" + profile;
  long long time = 100;
  const auto entries = [&](const std::string& folder) {
    return json::array({{{"path", folder}, {"chk", "1"}}, {{"path", closed}, {"chk", "1"}}});
  };
  struct Road {
    const char* name;
    std::function<void(const std::string& folder)> change;
  };
  const std::vector<Road> roads = {
      {"ByCommand",
       [&](const std::string& folder) {
         ASSERT_TRUE(sim->control({"set", channel, "Macintosh HD" + folder + "\r\n" + closed + "\r\n"}).contains("seq"));
         send("backupset", {{"name", "Default BackupSet_" + profile}});
       }},
      {"InTheCommand", [&](const std::string& folder) { send("defaultbackupset", entries(folder)); }},
      {"Propagated",
       [&](const std::string& folder) {
         propagate("defaultbackupset",
                   {{"bkpsetname", "Default BackupSet_MAC"}, {"bkpcontent", field(time += 10, entries(folder))}},
                   {{"type", "mac"}});
       }},
      {"ByPolicy",
       [&](const std::string& folder) {
         const json policy = {{"backupset", json::array({{{"bkpsetname", "Default BackupSet_MAC"},
                                                          {"bkpcontent", field(time += 10, entries(folder))}}})}};
         ASSERT_TRUE(sim->control({"policy", user, mid, profile, policy.dump()}).contains("seq"));
       }},
  };
  const std::string refusal = "Backup set path refused for profile " + profile + ": " + closed;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const std::string folder = home + "/" + road.name;
    const std::size_t refusedBefore = occurrences("RemoteTraceFile", refusal);
    ASSERT_NO_FATAL_FAILURE(road.change(folder));
    ASSERT_NO_FATAL_FAILURE(settle());
    std::vector<std::string> kept;
    const Value set = platform::plist::readFile(userFilePath("BackupsetPath")).value_or(Value());
    for (const Value& p : set.asArray()) kept.push_back(p.asString());
    EXPECT_NE(std::find(kept.begin(), kept.end(), folder), kept.end())
        << plomartest::readWholeFile(userFilePath("BackupsetPath")) << "\n" << trace("RemoteTraceFile");
    EXPECT_EQ(std::find(kept.begin(), kept.end(), closed), kept.end());
    EXPECT_TRUE(remotetest::waitUntil([&] { return occurrences("RemoteTraceFile", refusal) > refusedBefore; },
                                      onlinebackuptest::kWait))
        << trace("RemoteTraceFile");
    // The set's record as kept reaches the dashboard's database.
    const auto recorded = [&] {
      for (const json& r : sim->control({"db-requests", "backupset"}).value("requests", json::array()))
        if (r["request"].dump().find(folder) != std::string::npos) return true;
      return false;
    };
    EXPECT_TRUE(remotetest::waitUntil(recorded, onlinebackuptest::kWait))
        << sim->control({"db-requests", "backupset"}).dump() << trace("RemoteTraceFile");
  }
}

// A change the dashboard propagates to the account's machines reaches the daemon's files only
// when it is newer than the one applied; a propagated backup set keeps this machine's set, adds
// what the profile's account may read, refuses the rest by name, and the next backup uses it.
TEST_F(DashboardCommandsThroughTheDaemon, APropagatedChangeAppliesOnlyWhenNewerAndAPropagatedSetKeepsToWhatTheAccountMayRead) {
  fs::create_directories(home + "/Pictures");
  ASSERT_TRUE(plomartest::writeWholeFile(home + "/Pictures/holiday & sea.jpg", "jpeg"));
  // Another account's home: its own uid, so the profile's account may not look into it.
  const std::string other = keys.makeHome("bob", {kOtherUid, kOtherUid});
  chownTree(home);
  // The engine's files stay, so the bandwidth the backup ran with can be read.
  ASSERT_TRUE(platform::plist::writeFile(keys.value("RetainDetailsFile"),
                                         Value::dictionary({{"ShouldRetainCoreOperationFiles", "1"}})));
  const std::string argsLog = keys.path("engine-args.log");
  extraEnvironment["ENGINE_SIM_ARGS_LOG"] = argsLog;
  ASSERT_NO_FATAL_FAILURE(start());
  const auto throttle = [&] {
    return platform::plist::readFile(keys.value("DeamonPreferencePath")).value_or(Value())[user]["BandwidthThrottleKey"].toString();
  };
  propagate("settings", {{"slide_throttle", field(200, "35")}});
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(throttle(), "35") << trace("RemoteTraceFile");
  // Older than the change applied: nothing moves, whichever field it names.
  propagate("settings", {{"slide_throttle", field(100, "90")}});
  propagate("settings", {{"slide_throttle", field(150, "70")}}, {{"grp", "nobody"}});
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(throttle(), "35");

  const std::string closed = rootOnlyFolder();
  const json set = json::array({{{"path", "Pictures"}, {"chk", "1"}},
                                {{"path", closed}, {"chk", "1"}},
                                {{"path", other + "/Secret"}, {"chk", "1"}},
                                {{"path", home + "/../bob"}, {"chk", "1"}}});
  propagate("defaultbackupset", {{"bkpsetname", "Default BackupSet_MAC"}, {"bkpcontent", field(300, set)}}, {{"type", "mac"}});
  ASSERT_NO_FATAL_FAILURE(settle());
  std::vector<std::string> paths;
  const Value applied = platform::plist::readFile(userFilePath("BackupsetPath")).value_or(Value());
  for (const Value& p : applied.asArray()) paths.push_back(p.asString());
  ASSERT_EQ(paths, (std::vector<std::string>{tree, home + "/Pictures"}))
      << plomartest::readWholeFile(userFilePath("BackupsetPath")) << trace("RemoteTraceFile");
  for (const std::string& refused : {closed, other + "/Secret", platform::text::standardizePath(home + "/../bob")})
    EXPECT_TRUE(waitForTrace("RemoteTraceFile", "Backup set path refused for profile " + profile + ": " + refused)) << refused;

  ASSERT_TRUE(sim->control({"start-backup", user, mid, profile, "B0", "--websocket"}).contains("seq"));
  bool stored = false;
  const auto until = std::chrono::steady_clock::now() + 2 * onlinebackuptest::kWait;
  while (!stored && std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(store, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->path().filename() == "holiday & sea.jpg") stored = true;
    if (!stored) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(stored) << trace("RemoteTraceFile") << traces();
  // The backup ran at the bandwidth the dashboard set.
  std::string bandwidthFile;
  std::ifstream lines(argsLog);
  for (std::string line; std::getline(lines, line);) {
    const json run = json::parse(line, nullptr, false);
    for (const json& a : run.value("arguments", json::array()))
      if (a.is_string() && a.get<std::string>().rfind("--bw-file=", 0) == 0) bandwidthFile = a.get<std::string>().substr(10);
  }
  ASSERT_FALSE(bandwidthFile.empty()) << plomartest::readWholeFile(argsLog);
  EXPECT_EQ(plomartest::readWholeFile(bandwidthFile), "35");
}

// The notify websocket of an account that is its own administrator carries the administrator's
// changes: a locked option changes, a locked set is replaced, and its lock item rewrites the
// locks, whatever an item says of its sender. (A sub-account's channel passes none of them.)
TEST_F(DashboardCommandsThroughTheDaemon, OnTheWebsocketOfAnAccountThatIsItsOwnAdministratorItsChangesPassAndSetTheLocks) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto throttle = [&] {
    return platform::plist::readFile(keys.value("DeamonPreferencePath")).value_or(Value())[user]["BandwidthThrottleKey"].toString();
  };
  propagate("settings", {{"slide_throttle", field(100, "20")}});
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_EQ(throttle(), "20") << trace("RemoteTraceFile");
  const std::string locks = platform::text::format(keys.value("lockDetailsPath"), {user});
  fs::create_directories(fs::path(locks).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(locks, Value::dictionary({{"chk_autopause", 1}, {"Default BackupSet", 1}})));
  propagate("settings", {{"slide_throttle", field(200, "35")}});
  fs::create_directories(home + "/Pictures");
  chownTree(home + "/Pictures");
  const json set = json::array({{{"path", "Pictures"}, {"chk", "1"}}});
  propagate("defaultbackupset", {{"bkpsetname", "Default BackupSet_MAC"}, {"bkpcontent", field(300, set)}},
            {{"type", "mac"}, {"isAdmin", false}});
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(throttle(), "35") << trace("RemoteTraceFile");
  const Value kept = platform::plist::readFile(userFilePath("BackupsetPath")).value_or(Value());
  EXPECT_EQ(platform::json::serialize(kept), platform::json::serialize(Value::array({tree, home + "/Pictures"})))
      << trace("RemoteTraceFile");
  // A lock text that locks nothing: the locks go.
  propagate("lockinfo", {{"lock", field(400, std::string(34, '0'))}});
  ASSERT_NO_FATAL_FAILURE(settle());
  const Value after = platform::plist::readFile(locks).value_or(Value());
  EXPECT_EQ(after["chk_autopause"].toInt(), 0) << platform::json::serialize(after);
  EXPECT_EQ(after["Default BackupSet"].toInt(), 0) << platform::json::serialize(after);
}

// The account as a sub-account of the enterprise account "acme", signed in as such.
class SubAccountCommandsThroughTheDaemon : public DashboardCommandsThroughTheDaemon {
 protected:
  std::vector<std::string> simArguments() const override {
    return {"--user", user + ":" + kPassword, "--sub-account", user + ":" + kParent};
  }
  void SetUp() override {
    DashboardCommandsThroughTheDaemon::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Value details = platform::plist::readFile(userFilePath("LastUserLoginDetailsFilePath")).value_or(Value::dictionary());
    details["ParentAccount"] = kParent;
    writeUserFile("LastUserLoginDetailsFilePath", details);
    registeredUnder = kParent;
  }
  std::string throttle() const {
    return platform::plist::readFile(keys.value("DeamonPreferencePath")).value_or(Value())[user]["BandwidthThrottleKey"].toString();
  }
  Value locks() const {
    return platform::plist::readFile(platform::text::format(keys.value("lockDetailsPath"), {user})).value_or(Value());
  }
  // A lock text with the given positions locked.
  static std::string lockText(std::initializer_list<int> locked) {
    std::string t(34, '0');
    for (int i : locked) t[static_cast<std::size_t>(i)] = '1';
    return t;
  }
  static constexpr const char* kParent = "acme";
  static constexpr int kBandwidthLock = 6, kProtectionLock = 0;  // chk_autopause, chk_cdp
};

// In the websocket flow no administrator console serves a sub-account: the administrator's lock
// changes and policies reach its computer on its own websocket and hold there, the sub-account's
// own change of a locked option is refused, and the next start waives no lock: a newer value of a
// locked option in the record it pulls is refused, the record's locks are taken.
TEST_F(SubAccountCommandsThroughTheDaemon, TheAdministratorsLocksReachASubAccountOnItsWebsocketAndHoldAtItsNextStart) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string before = throttle();
  // The administrator locks the bandwidth.
  // The desktop application of the account hears of each lock change.
  const auto toldOfLocks = [&] {
    while (std::optional<Value> m = app.readFrameOfType("RemoteManage", onlinebackuptest::kWait))
      if ((*m)["data"]["ChannelType"].asString() == "UpdateLockDetails") return true;
    return false;
  };
  propagate("lockinfo", {{"lock", field(100, lockText({kBandwidthLock}))}});
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(locks()["chk_autopause"].toInt(), 1) << platform::json::serialize(locks()) << trace("RemoteTraceFile");
  EXPECT_TRUE(toldOfLocks());
  // The sub-account's own change of it, even one that says it is the administrator's.
  propagate("settings", {{"slide_throttle", field(110, "20")}}, {{"isAdmin", true}});
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(throttle(), before) << trace("RemoteTraceFile");
  // The administrator's policy sets the locked bandwidth and locks continuous protection too.
  const json policy = {{"settings", json::array({{{"slide_throttle", field(120, "35")}}})},
                       {"config", json::array({{{"lock", field(130, lockText({kBandwidthLock, kProtectionLock}))}}})}};
  ASSERT_TRUE(sim->control({"policy", user, mid, profile, policy.dump()}).contains("seq"));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(throttle(), "35") << trace("RemoteTraceFile");
  EXPECT_EQ(locks()["chk_cdp"].toInt(), 1) << platform::json::serialize(locks());
  EXPECT_EQ(locks()["chk_autopause"].toInt(), 1);

  // While the computer is away the record gets a newer bandwidth and locks the schedule's
  // frequency of the local set as well.
  const json settings = json::array({{{"slide_throttle", field(200, "50")}}});
  const json config = json::array({{{"lock", field(210, lockText({kBandwidthLock, kProtectionLock, 17}))}}});
  ASSERT_TRUE(sim->control({"db-put", kParent, kParent, kParent, "settings", settings.dump()}).value("ok", false));
  ASSERT_TRUE(sim->control({"db-put", kParent, kParent, kParent, "config", config.dump()}).value("ok", false));
  daemon->kill(9);
  daemon->wait(5000ms);
  const std::size_t pulls = occurrences("RemoteTraceFile", "Parse Websock CONFIG propagationData for User : " + user);
  mid.clear();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(remotetest::waitUntil(
      [&] { return occurrences("RemoteTraceFile", "Parse Websock CONFIG propagationData for User : " + user) > pulls; },
      onlinebackuptest::kWait))
      << trace("RemoteTraceFile");
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(locks()["freqLB"].toInt(), 1) << platform::json::serialize(locks()) << trace("RemoteTraceFile");
  EXPECT_EQ(locks()["chk_autopause"].toInt(), 1);
  EXPECT_TRUE(toldOfLocks());
  EXPECT_EQ(throttle(), "35") << trace("RemoteTraceFile");
}

// Remote management switched off from the monitor in the websocket flow: the dashboard gets the
// disabled registration, the websocket goes, and neither a folder tree nor "back up now" is
// answered or run afterwards.
TEST_F(DashboardCommandsThroughTheDaemon, ADisableFromTheMonitorHoldsInTheWebsocketFlow) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(settle());
  const auto disabledRegistration = [&] {
    for (const json& r : sim->control({"db-requests", "userinformation"}).value("requests", json::array()))
      for (const json& c : r["request"].value("content", json::array()))
        if (c.is_object() && c.value("dk", "") == "1" && r["request"].value("mid", "") == mid) return true;
    return false;
  };
  // No keep-alive marker in the home: the monitor's switch turns remote management off.
  ASSERT_TRUE(app.sendMessage("RemoteManage", Value::dictionary({{"ChannelType", "EnableDisable"},
                                                                 {"UserName", user},
                                                                 {"Profile", profile}})));
  EXPECT_TRUE(remotetest::waitUntil(disabledRegistration, onlinebackuptest::kWait))
      << sim->control({"db-requests", "userinformation"}).dump() << trace("RemoteTraceFile");
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "Websocket disconnected for")) << trace("RemoteTraceFile");

  ASSERT_TRUE(plomartest::writeWholeFile(tree + "/after-disable.txt", "made after the disable"));
  chownTree(tree);
  const std::string asked = send("treeview", {{"name", home}});
  ASSERT_TRUE(sim->control({"start-backup", user, mid, profile, "B0", "--websocket"}).contains("seq"));
  EXPECT_FALSE(answer(asked, 5s));
  EXPECT_EQ(occurrences("RemoteTraceFile", "Online Backup Started/"), 0u) << trace("RemoteTraceFile");
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(store, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    EXPECT_NE(it->path().filename(), "after-disable.txt");
}

// The dashboard's group commands change the groups the propagation filter reads: an item for a
// group reaches the machine only while the machine is in that group, under its current name.
TEST_F(DashboardCommandsThroughTheDaemon, GroupCommandsDecideWhichGroupsPropagatedItemsReachTheMachine) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto throttle = [&] {
    return platform::plist::readFile(keys.value("DeamonPreferencePath")).value_or(Value())[user]["BandwidthThrottleKey"].toString();
  };
  const std::string unchanged = throttle();
  long long time = 100;
  const auto propagateTo = [&](const std::string& group, const std::string& value) {
    propagate("settings", {{"slide_throttle", field(time += 10, value)}}, {{"grp", group}});
    settle();
  };
  // Another account's list leaves the machine out of every group.
  send("update_groups", {{"newGroups", "g1"}, {"users", "someone,else"}});
  propagateTo("g1", "11");
  EXPECT_EQ(throttle(), unchanged) << trace("RemoteTraceFile");

  send("update_groups", {{"newGroups", "g1"}, {"users", "someone," + user}});
  propagateTo("g2", "12");
  EXPECT_EQ(throttle(), unchanged);
  propagateTo("g1", "13");
  EXPECT_EQ(throttle(), "13") << trace("RemoteTraceFile");

  // Renamed: the old name no longer reaches the machine, the new one does.
  send("rename_group", {{"groupname", "g1"}, {"groupnewname", "g3"}});
  propagateTo("g1", "14");
  EXPECT_EQ(throttle(), "13");
  propagateTo("g3", "15");
  EXPECT_EQ(throttle(), "15") << trace("RemoteTraceFile");

  // Deleted: its items stop, while those for every machine still come.
  send("delete_group", {{"deleted_group", "g3"}});
  propagateTo("g3", "16");
  EXPECT_EQ(throttle(), "15");
  propagateTo("all", "17");
  EXPECT_EQ(throttle(), "17") << trace("RemoteTraceFile");
}

// A computer renamed on the dashboard for an account whose server deduplicates is renamed on the
// storage server by the engine's nickname update; the password reaches it in a file, never argv.
TEST_F(DashboardCommandsThroughTheDaemon, ARenamedComputerOfADedupAccountIsRenamedOnTheServerByTheEngine) {
  writeUserFile("UserInfoPath", Value::dictionary({{"dedup", "on"}}));
  writeUserFile("LoginDetailsFilePath", Value::dictionary({{"NuberoUsername", user},
                                                          {"Username", user},
                                                          {"serverName", "127.0.0.1"},
                                                          {"EPassword", *NSStringHalvernExtension::encryptedString(kPassword)},
                                                          {"remote_manage_websock_server", "yes"}}));
  const std::string deviceInfo = platform::text::format(keys.value("DeviceInfoPath"), {user});
  fs::create_directories(fs::path(deviceInfo).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(deviceInfo, Value::dictionary({{"device_id", "DEV1"}})));
  const std::string argsLog = keys.path("engine-args.log");
  extraEnvironment["ENGINE_SIM_ARGS_LOG"] = argsLog;
  ASSERT_NO_FATAL_FAILURE(start());
  send("settings", {{"txt_mpc", "Studio & Co"}});
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "MPC name updated successfully")) << trace("RemoteTraceFile");

  std::optional<json> run;
  std::ifstream lines(argsLog);
  for (std::string line; std::getline(lines, line);)
    if (line.find("--nick-update") != std::string::npos) run = json::parse(line, nullptr, false);
  ASSERT_TRUE(run) << plomartest::readWholeFile(argsLog);
  const std::string argv = (*run)["argv"].dump();
  EXPECT_NE(argv.find("--nick-name=Studio & Co"), std::string::npos) << argv;
  EXPECT_NE(argv.find("--device-id=DEV1"), std::string::npos) << argv;
  EXPECT_NE(argv.find("--password-file="), std::string::npos) << argv;
  EXPECT_NE(argv.find(user + "@127.0.0.1::home"), std::string::npos) << argv;
  EXPECT_EQ(argv.find(kPassword), std::string::npos) << argv;
  // The name is the device's on the server, and the local record holds it too.
  bool named = false;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(store, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().filename() == "nick-name" && plomartest::readWholeFile(it->path()).find("Studio & Co") != std::string::npos)
      named = true;
  EXPECT_TRUE(named) << traces();
  const Value computers = platform::plist::readFile(keys.value("MultiplePCStateFilePath")).value_or(Value());
  EXPECT_EQ(computers[user]["MultipleMacFolderName"].toString(), "Studio & Co");
  // The secrets' files are gone with the run.
  const std::string secrets = keys.value("EngineSecretsFolder");
  std::size_t left = 0;
  for (auto it = fs::recursive_directory_iterator(secrets, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) ++left;
  EXPECT_EQ(left, 0u);
}

// An adoption details file that cannot be read is taken as empty: nothing is announced or pulled,
// the file goes and the session serves the dashboard.
TEST_F(DashboardCommandsThroughTheDaemon, AnUnreadableAdoptionDetailsFileIsRemovedAndTheSessionGoesOn) {
  const std::string adoption = userFilePath("RemoteManageAdoptDetails");
  fs::create_directories(fs::path(adoption).parent_path());
  ASSERT_TRUE(plomartest::writeWholeFile(adoption, "<plist><dict><key>uid"));
  chownTree(home);
  ASSERT_NO_FATAL_FAILURE(start());
  const auto deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
  while (fs::exists(adoption) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(adoption)) << trace("RemoteTraceFile");
  EXPECT_TRUE(waitForTrace("RemoteTraceFile", "RemoteManageAdoptDetails file cannot be read")) << trace("RemoteTraceFile");
  EXPECT_TRUE(waitForTrace("RemoteTraceFile", "RemoteManageAdoptDetails file removed for")) << trace("RemoteTraceFile");
  EXPECT_EQ(occurrences("RemoteTraceFile", "Pushing Device info"), 0u);
  // The start's pull of the account's propagated records reads its own database; the adopted
  // computer's records are not read.
  std::size_t adoptedReads = 0;
  const json reads = sim->control({"db-requests", "all"});
  for (const json& r : reads.value("requests", json::array()))
    if (r.value("path", "").find("/prop/") == std::string::npos) ++adoptedReads;
  EXPECT_EQ(adoptedReads, 0u) << reads.dump();
  ASSERT_NO_FATAL_FAILURE(settle());
}

}  // namespace

namespace {

using plomartest::FixtureReply;

std::string sha256Hex(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  static const char* hex = "0123456789abcdef";
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

// The service's web scripts beside the dashboard: a fixture HTTPS server of its own authority,
// trusted by the daemon together with dashboard-sim's.
class DashboardCommandsWithTheServiceThroughTheDaemon : public DashboardCommandsThroughTheDaemon {
 protected:
  // The deployment settings of the run: the dashboard's, trust in both authorities, and `more`.
  void deployment(const Value& more) {
    const std::string bundle = keys.path("trusted-authorities.pem");
    ASSERT_TRUE(plomartest::writeWholeFile(bundle, plomartest::readWholeFile(sim->caFile()) + "\n" +
                                                       plomartest::readWholeFile(service.caFile())));
    Value settings = Value::dictionary({{"RemoteRestartGuardSeconds", "1"}});
    for (const auto& [k, v] : more.asDictionary()) settings.set(k, v);
    ASSERT_NO_FATAL_FAILURE(writeDeployment(bundle, settings));
    DeploymentSettings::reload();
  }

  plomartest::FixtureHttpsServer service;
};

// The software update asked for remotely. The version script names the current setup; the
// installer is root's own, known to the deployment by its digest.
class RemoteInstallThroughTheDaemon : public DashboardCommandsWithTheServiceThroughTheDaemon {
 protected:
  void prepare(bool setupMatches) {
    keys.set("UserDetailsWebHost", service.url(""));
    service.script("/nubero/app/getAppVersionAndSetup",
                   {FixtureReply::withStatus(200, R"({"version":"99.0.1","setupname":"PlomarSetup-99.0.1.pkg"})")});
    service.script("/downloads/PlomarSetup-99.0.1.pkg", {FixtureReply::withStatus(200, kSetup)});
    root = platform::text::standardizePath(keys.value("ApplicationRootFolderPath"));
    fs::create_directories(root);
    installed = keys.path("installed.txt");
    const std::string installer = "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + installed + "'\n";
    ASSERT_TRUE(plomartest::writeWholeFile(root + "/installApp", installer));
    ::chmod((root + "/installApp").c_str(), 0755);
    ASSERT_NO_FATAL_FAILURE(deployment(Value::dictionary(
        {{"UpdateSetupSHA256", setupMatches ? sha256Hex(kSetup) : sha256Hex("another setup")},
         {"UpdateInstallerSHA256", sha256Hex(installer)}})));
  }

  // What the monitor does with the marker when it starts (its own tests show it): the marker goes,
  // and its install request for the daemon's update check is left in the root folder.
  void monitorTakesTheMarker() {
    const std::string folder = DesktopAccountFolder::path("alice");
    const std::string marker = folder + "/remoteInstall";
    ASSERT_TRUE(remotetest::waitUntil([&] { return fs::exists(marker); }, onlinebackuptest::kWait))
        << trace("RemoteTraceFile");
    // As the account's monitor, in the account's own folder.
    const std::string request = *platform::plist::serialize(Value::dictionary({{"InstallType", "SilentInstall"}}),
                                                             platform::plist::Format::Xml);
    fs::remove(marker);
    // The state folder above the accounts' folders as the installed package leaves it: open to look up.
    for (const char* up : {"", "/var", "/var/lib", "/var/lib/plomar"}) ::chmod(keys.mapped(up).c_str(), 0755);
    std::string error;
    ASSERT_TRUE(plomartest::runAsAccount({kAccountUid, kAccountUid},
                                         {{plomartest::AccountStep::Kind::File, folder + "/checkfile.plist", request, 0600}},
                                         &error))
        << error;
  }

  std::vector<std::string> installerRuns() const {
    return platform::text::split(plomartest::readWholeFile(installed), "\n");
  }

  const std::string kSetup = "setup bytes of 99.0.1";
  std::string root, installed;
};

// Both callers take the one road: a dashboard command and a propagated policy each leave the
// monitor's marker, and the daemon's update check fetches the setup over HTTPS, keeps the bytes it
// checked in root's own folder and runs the installer from there with them.
TEST_F(RemoteInstallThroughTheDaemon, ADashboardCommandAndAPolicyEachInstallTheSetupTheDaemonFetchedAndChecked) {
  ASSERT_NO_FATAL_FAILURE(prepare(true));
  ASSERT_NO_FATAL_FAILURE(start());

  send("startstop", {{"install", 1}});
  ASSERT_NO_FATAL_FAILURE(monitorTakesTheMarker());
  ASSERT_TRUE(remotetest::waitUntil([&] { return installerRuns().size() >= 4; }, 2 * onlinebackuptest::kWait))
      << trace("DaemonTraceFilePath");
  const std::string kept = platform::text::deletingLastPathComponent(
                               platform::text::standardizePath(keys.value("CurrentJobs"))) +
                           "/update-installer";
  std::vector<std::string> runs = installerRuns();
  EXPECT_EQ(runs[0], root);
  EXPECT_EQ(runs[2], "PlomarSetup-99.0.1");
  EXPECT_EQ(runs[3], kept + "/PlomarSetup-99.0.1.pkg");
  EXPECT_EQ(plomartest::readWholeFile(kept + "/PlomarSetup-99.0.1.pkg"), kSetup);
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_EQ(service.requestCount("/downloads/PlomarSetup-99.0.1.pkg"), 1u);
  EXPECT_FALSE(fs::exists(DesktopAccountFolder::path("alice") + "/checkfile.plist"));

  // A policy's install: the first policy of the account is only recorded, the next one acts.
  const auto field = [](long long time, const std::string& value) { return json({{"time", time}, {"value", value}}).dump(); };
  ASSERT_TRUE(sim->control({"policy", user, mid, profile, json({{"config", json::array({{{"freq_days", field(100, "3")}}})}}).dump()})
                  .contains("seq"));
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "Parse Websock CONFIG propagationData")) << trace("RemoteTraceFile");
  ASSERT_TRUE(sim->control({"policy", user, mid, profile, json({{"config", json::array({{{"install", field(200, "1")}}})}}).dump()})
                  .contains("seq"));
  ASSERT_NO_FATAL_FAILURE(monitorTakesTheMarker());
  EXPECT_TRUE(remotetest::waitUntil([&] { return installerRuns().size() >= 8; }, 2 * onlinebackuptest::kWait))
      << trace("DaemonTraceFilePath") << trace("RemoteTraceFile");
  EXPECT_EQ(service.requestCount("/downloads/PlomarSetup-99.0.1.pkg"), 2u);
}

TEST_F(RemoteInstallThroughTheDaemon, ASetupThatDoesNotMatchTheDeploymentsDigestInstallsNothing) {
  ASSERT_NO_FATAL_FAILURE(prepare(false));
  ASSERT_NO_FATAL_FAILURE(start());
  send("startstop", {{"install", 1}});
  ASSERT_NO_FATAL_FAILURE(monitorTakesTheMarker());
  EXPECT_TRUE(waitForTrace("DaemonTraceFilePath", "Update not installed: the setup does not match a digest",
                           0, 2 * onlinebackuptest::kWait))
      << trace("DaemonTraceFilePath");
  EXPECT_EQ(service.requestCount("/downloads/PlomarSetup-99.0.1.pkg"), 1u);
  EXPECT_FALSE(fs::exists(installed));
  const std::string kept = platform::text::deletingLastPathComponent(
                               platform::text::standardizePath(keys.value("CurrentJobs"))) +
                           "/update-installer/PlomarSetup-99.0.1.pkg";
  EXPECT_FALSE(fs::exists(kept));
}

// A loopback port nothing listens on.
int closedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// An error report answers what happened to it: a notification script that refuses it is
// "failed", one that takes it "success", and a proxy the gate cannot pass "proxy failure".
TEST_F(DashboardCommandsWithTheServiceThroughTheDaemon, AnErrorReportIsAnsweredWithWhatTheServiceDidWithIt) {
  service.script("/nubero/app/getRemoteIP", {FixtureReply::withStatus(200, R"({"remoteIp":"203.0.113.7"})")});
  ASSERT_NO_FATAL_FAILURE(deployment(Value::dictionary({{"ErrorReportHost", service.url("")},
                                                        {"PublicWebSiteURL", service.url("")},
                                                        {"SupportEmailAddress", "desk@plomar-service.example"}})));
  // The profile's settings and the account's CPU switch: the report names both.
  const std::string settingsFile = platform::text::format(keys.value("ApplicationUserDefault"), {home});
  fs::create_directories(fs::path(settingsFile).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(
      settingsFile, Value::dictionary({{user, Value::dictionary({{"SleepWakeupModeKey", true},
                                                                 {"User specified Exclusion", Value::dictionary({{home + "/Cache", 1}})}})}})));
  chownTree(home);
  const std::string dedupSettings = platform::text::format(keys.value("DeduplicationSettingFilePath"), {user});
  fs::create_directories(fs::path(dedupSettings).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(dedupSettings, Value::dictionary({{"OptimizeCpu", true}})));
  Value login = platform::plist::readFile(userFilePath("LoginDetailsFilePath")).value_or(Value::dictionary());
  login["dedup_enabled"] = true;
  writeUserFile("LoginDetailsFilePath", login);
  ASSERT_NO_FATAL_FAILURE(start());
  const json report = {{"email", "me@x.example"}, {"cno", "555"}, {"tno", ""}, {"msg", "it fails & EMAIL=x"}};
  struct Case {
    const char* what;
    FixtureReply notify;
    const char* answer;
  } cases[] = {
      {"a script that refuses it", FixtureReply::withStatus(503, "busy"), "failed"},
      {"a script that hangs up", FixtureReply::failing(FixtureReply::Failure::CloseWithoutAnswer), "failed"},
      {"a script that takes it", FixtureReply::withStatus(200, "ok"), "success"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service.script("/cgi-bin/Notify_unicode", {c.notify});
    const std::size_t before = service.requestCount("/cgi-bin/Notify_unicode");
    EXPECT_EQ(answer(send("errorreport", report)), json(c.answer)) << trace("RemoteTraceFile");
    EXPECT_GT(service.requestCount("/cgi-bin/Notify_unicode"), before);  // the connection's own attempts
  }
  const std::vector<plomartest::CapturedRequest> posts = service.requests("/cgi-bin/Notify_unicode");
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts.back().form.at("user_email"), "me@x.example");
  const std::string content = posts.back().form.at("CONTENT");
  EXPECT_NE(content.find("it fails & EMAIL=x"), std::string::npos);
  EXPECT_NE(content.find("Optimize CPU Resources: 1\n"), std::string::npos) << content;
  EXPECT_NE(content.find("--------------App Settings--------------\n\n"
                         "ShowHiddenFiles:0 EnableExcludeHiddenFiles:0 wakeSettings:1 powerOffEnabled:0\n"
                         "Fullpths to be excluded : {\n    \"" + home + "/Cache\" = 1;\n} \n" +
                         HVUtility::machineDetails() + "\n\n\n"),
            std::string::npos)
      << content;
  EXPECT_EQ(posts.back().body.find(kPassword), std::string::npos);

  // A proxy that cannot be reached: nothing is sent.
  const int closed = closedLoopbackPort();
  const std::string proxy = platform::text::standardizePath(keys.value("ProxySetting"));
  fs::create_directories(fs::path(proxy).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(proxy, Value::dictionary({{"ProxyEnable", 1},
                                                                   {"ProxyAddress", "127.0.0.1"},
                                                                   {"ProxyPort", std::to_string(closed)}})));
  const std::size_t before = service.requestCount("/cgi-bin/Notify_unicode");
  EXPECT_EQ(answer(send("errorreport", report)), json("proxy failure")) << trace("RemoteTraceFile");
  EXPECT_EQ(service.requestCount("/cgi-bin/Notify_unicode"), before);
}

// Four error reports wait on a public-address script that never answers while remote management
// is switched off and on again from the monitor: the switch still runs, and the websocket comes
// back.
TEST_F(DashboardCommandsWithTheServiceThroughTheDaemon, AnEnableWhileFourReportsAreUnderWayBringsTheWebsocketBack) {
  service.script("/nubero/app/getRemoteIP", {FixtureReply::failing(FixtureReply::Failure::NeverAnswer)});
  ASSERT_NO_FATAL_FAILURE(deployment(Value::dictionary({{"ErrorReportHost", service.url("")},
                                                        {"PublicWebSiteURL", service.url("")},
                                                        {"SupportEmailAddress", "desk@plomar-service.example"}})));
  const std::string keepAlive = platform::text::format(keys.value("KeepAlive"), {home});
  fs::create_directories(fs::path(keepAlive).parent_path());
  ASSERT_NO_FATAL_FAILURE(start());
  const json report = {{"email", "me@x.example"}, {"cno", "555"}, {"tno", ""}, {"msg", "slow"}};
  for (int i = 0; i < 4; ++i) send("errorreport", report);
  ASSERT_TRUE(remotetest::waitUntil([&] { return service.requestCount("/nubero/app/getRemoteIP") >= 4; },
                                    onlinebackuptest::kWait))
      << trace("RemoteTraceFile");
  const std::string switchOf = "Stopping the propagation channel of user " + user;
  const std::size_t stopped = occurrences("RemoteTraceFile", switchOf);
  const auto toggle = [&] {
    ASSERT_TRUE(app.sendMessage("RemoteManage", Value::dictionary({{"ChannelType", "EnableDisable"},
                                                                    {"UserName", user},
                                                                    {"Profile", profile}})));
  };
  // Off (no keep-alive marker), then on.
  ASSERT_NO_FATAL_FAILURE(toggle());
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", switchOf, stopped)) << trace("RemoteTraceFile");
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "Websocket disconnected for")) << trace("RemoteTraceFile");
  const std::size_t connects = occurrences("RemoteTraceFile", "websocket is connected");
  ASSERT_TRUE(plomartest::writeWholeFile(keepAlive, ""));
  ASSERT_NO_FATAL_FAILURE(toggle());
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "websocket is connected", connects)) << trace("RemoteTraceFile");
  ASSERT_NO_FATAL_FAILURE(settle());
}

Value indexRecord(const std::string& path, std::int64_t size) {
  Value r = Value::array({});
  for (const Value& v : {Value(path), Value("2024/01/02 10:00:00"), Value(size), Value("AES"), Value("k"), Value(false),
                         Value("NA"), Value("NA"), Value(1), Value("F1"), Value("Mac1"), Value("enc")})
    r.push_back(v);
  return r;
}

// A drive chosen from the dashboard while no application runs is measured by the daemon from the
// account's local backup index on it, and the dashboard's two size questions answer that size.
// A memory file system mounted as the local backup drive, holding what the daemon's own local
// backup wrote there.
class LocalDriveRestoreThroughTheDaemon : public DashboardCommandsWithTheServiceThroughTheDaemon {
 protected:
  void SetUp() override {
    DashboardCommandsWithTheServiceThroughTheDaemon::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    disk = keys.mediaRoot() + "/Backup Disk";
    fs::create_directories(disk);
    // The account's drive, as the desktop mounts it for that account.
    const plomartest::AccountIds owner = plomartest::ownerOfHome(home);
    const std::string options =
        "size=64m,mode=0755,uid=" + std::to_string(owner.uid) + ",gid=" + std::to_string(owner.gid);
    if (::mount("plomar-test", disk.c_str(), "tmpfs", 0, options.c_str()) != 0)
      GTEST_SKIP() << "a memory file system cannot be mounted here";
    mounted = true;
  }
  void TearDown() override {
    DashboardCommandsWithTheServiceThroughTheDaemon::TearDown();
    if (mounted) ::umount2(disk.c_str(), MNT_DETACH);
  }

  std::string disk;
  bool mounted = false;
};

// A restore the dashboard aims at the local drive brings the backed-up folder back from the drive,
// every name and byte as it was, into the folder it chose in the profile's home.
TEST_F(LocalDriveRestoreThroughTheDaemon, ARestoreFromTheDashboardBringsTheFilesBackFromTheLocalDrive) {
  ASSERT_NO_FATAL_FAILURE(deployment(Value::dictionary({{"DatabasePassphrase", "drive-restore-pass"}})));
  ASSERT_TRUE(platform::plist::writeFile(keys.value("FileEnumerationSettings"),
                                         Value::dictionary({{"filedelay", 0.0}, {"folderdelay", 0.0}})));
  ASSERT_TRUE(platform::plist::writeFile(
      keys.value("MultiplePCStateFilePath"),
      Value::dictionary({{user, Value::dictionary({{"MultipleMacFolderName", "Alice's Mac"}})}})));
  const std::string src = home + "/Docs";
  const std::map<std::string, std::string> files = {
      {"plain.txt", "first file\n"},
      {"holiday & sea <1>.jpg", std::string("\xff\xd8\x00jpeg\x00", 8)},
      {"deeper/caf\xe9 latin-1.txt", "a name that is not UTF-8"},
      {"deeper/still/big.bin", std::string(300000, 'z') + "end"},
  };
  for (const auto& [name, content] : files) {
    fs::create_directories(fs::path(src + "/" + name).parent_path());
    ASSERT_TRUE(plomartest::writeWholeFile(src + "/" + name, content));
  }
  writeUserFile("LocalBackupsetPath", Value::array({src}));
  const std::string drivePath = userFilePath("DestinationDrivePath");
  fs::create_directories(fs::path(drivePath).parent_path());
  ASSERT_TRUE(plomartest::writeWholeFile(drivePath, disk + "\n"));
  fs::create_directories(fs::path(userFilePath("DestinationDrivePermissionCheck")).parent_path());
  ASSERT_TRUE(plomartest::writeWholeFile(userFilePath("DestinationDrivePermissionCheck"), ""));
  chownTree(home);
  ASSERT_NO_FATAL_FAILURE(start());

  // The daemon's own local backup fills the drive.
  std::optional<Value> done = app.runOperation(Value::dictionary({{"userName", user},
                                                                  {"profileName", profile},
                                                                  {"operationType", 1},
                                                                  {"operationDetailedType", 8},
                                                                  {"operationStartType", 0},
                                                                  {"serverType", 0},
                                                                  {"actionType", 0}}),
                                               onlinebackuptest::kWait);
  ASSERT_TRUE(done) << traces();
  ASSERT_EQ((*done)["operationData"]["completionStatus"].asInt(), 0) << platform::json::serialize(*done) << traces();
  const std::map<std::string, plomartest::StoredFile> backedUp = plomartest::treeOf(src);
  ASSERT_EQ(backedUp.size(), files.size());
  // The drive's index is written once the backup has ended.
  const std::string index = platform::text::format(keys.value("LDBLocalFolder"), {disk, user}) + "/" + user + ".hvenc";
  const auto indexed = [&] {
    SQLConnection db(index);
    if (!fs::exists(index) || !db.open()) return false;
    SQLResultSet rs = db.executeQuery("SELECT count(*) FROM hvfile");
    return rs.next() && rs.stringForColumnIndex(0) == std::to_string(files.size());
  };
  ASSERT_TRUE(remotetest::waitUntil(indexed, onlinebackuptest::kWait)) << traces();

  // The dashboard names the folder as the drive's index shows it, below the computer's folder.
  send("localrestore", {{"path", "~/Restored"}, {"content", "/Alice's Mac" + src + "/\r\n"}});
  const std::string target = home + "/Restored" + src;
  std::map<std::string, plomartest::StoredFile> restored;
  remotetest::waitUntil([&] { return (restored = plomartest::treeOf(target)) == backedUp; }, 2 * onlinebackuptest::kWait);
  EXPECT_EQ(restored.size(), backedUp.size()) << trace("RemoteTraceFile") << traces();
  for (const auto& [name, content] : files) {
    const std::string back = plomartest::readWholeFile(target + "/" + name);
    EXPECT_TRUE(back == content) << name << ": " << back.size() << " bytes back of " << content.size();
    EXPECT_EQ(restored[name].mtime, backedUp.at(name).mtime) << name;
  }
  EXPECT_EQ(plomartest::treeOf(home + "/Restored").size(), files.size()) << "nothing else is written";
}

TEST_F(DashboardCommandsWithTheServiceThroughTheDaemon, ADriveChosenFromTheDashboardIsMeasuredFromItsBackupIndex) {
  ASSERT_NO_FATAL_FAILURE(deployment(Value::dictionary({{"DatabasePassphrase", "drive-index-pass"}})));
  const std::string drive = keys.mediaRoot() + "/Backup Disk";
  const std::string indexFolder = platform::text::format(keys.value("LDBLocalFolder"), {drive, user});
  {
    LocalNBDatabaseWrapper::setDedupResolverForTesting([](const std::string&) { return false; });
    LocalNBDatabaseWrapper index;
    ASSERT_TRUE(index.initializeDatabaseAtPath(indexFolder, user, true));
    platform::Array records;
    records.push_back(indexRecord(home + "/Docs/a.txt", 1000));
    records.push_back(indexRecord(home + "/Docs/b.txt", 2000));
    records.push_back(indexRecord(home + "/Pictures/c.jpg", 500));
    ASSERT_TRUE(index.insertRecordIntoMainDB(records, indexFolder + "/", user, "Insert"));
    LocalNBDatabaseWrapper::setDedupResolverForTesting(nullptr);
  }
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(answer(send("bkplocsize", "")), json("0"));

  send("setdrive", {{"drive", "Backup Disk"}});
  const std::string used = platform::text::format(keys.value("LocalDriveUsedSpace"), {home, user});
  EXPECT_TRUE(remotetest::waitUntil([&] { return plomartest::readWholeFile(used) == "3500"; }, onlinebackuptest::kWait))
      << plomartest::readWholeFile(used) << trace("DaemonTraceFilePath");
  EXPECT_EQ(answer(send("bkplocsize", "")), json("3500")) << trace("RemoteTraceFile");
  const std::optional<json> usage = answer(send("info", {{"cmd", "getlsize"}}));
  ASSERT_TRUE(usage) << trace("RemoteTraceFile");
  EXPECT_EQ(usage->value("lsize", ""), "3500") << usage->dump();
  EXPECT_EQ(usage->value("drive", ""), "Backup Disk");
  // The restore tree lists the drive's backup from the same index.
  const std::optional<json> tree = answer(send("treeview", {{"name", "root"}, {"type", "restore"}}));
  ASSERT_TRUE(tree) << trace("RemoteTraceFile");
  EXPECT_NE(*tree, json("ERROR")) << trace("RemoteTraceFile");
}

}  // namespace

namespace {

// A profile blocked from the dashboard runs no scheduled backup until its account signs in again
// by hand; then the next scheduled backup runs.
TEST_F(DashboardCommandsThroughTheDaemon, ABlockedProfileRefusesItsScheduledBackupUntilItsAccountSignsInAgain) {
  // "alice" has no account entry here: its home is root's, and so are the sign-in's files in it,
  // as the owner the daemon takes for the profile (the home's) must own the login details it
  // runs scheduled jobs by.
  for (const auto& e : std::filesystem::recursive_directory_iterator(home))
    ASSERT_EQ(::lchown(e.path().c_str(), 0, 0), 0) << e.path();
  ASSERT_EQ(::lchown(home.c_str(), 0, 0), 0);
  ASSERT_NO_FATAL_FAILURE(start());
  const auto scheduleIn = [&](int seconds) {
    const platform::Date at{std::floor(platform::Date::now().secondsSince1970) + seconds};
    send("scheduler", json::array({{{"bksetname", "Default BackupSet_" + profile},
                                    {"freq", "1234567"},
                                    {"nxttrftime", platform::DateFormatter("yyyy-MM-dd HH:mm:ss", "en_US", "UTC").format(at)}}}));
  };
  const char* const kStarted = "Start Core Operation with type: ScheduleStartType";
  const std::string kRefused = "Scheduled operation refused: profile " + profile + " is blocked";

  send("startstop", {{"blc", 1}});
  scheduleIn(20);
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_TRUE(waitForTrace("InteractiveTraceFilePath", kRefused, 0, 3 * onlinebackuptest::kWait))
      << trace("ScheduleTraceFilePath") << trace("InteractiveTraceFilePath");
  EXPECT_EQ(occurrences("InteractiveTraceFilePath", kStarted), 0u);

  // Signed in again by hand: the block ends and the next scheduled backup runs.
  ASSERT_TRUE(app.sendMessage("NormalLogin", Value::dictionary({{"nuberoUserName", user}, {"profileName", profile}})));
  scheduleIn(20);
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_TRUE(waitForTrace("InteractiveTraceFilePath", kStarted, 0, 3 * onlinebackuptest::kWait))
      << trace("ScheduleTraceFilePath") << trace("InteractiveTraceFilePath");
  EXPECT_EQ(occurrences("InteractiveTraceFilePath", kRefused), 1u);
}

// The rest of the command table against the real daemon: the ping interval, the browser count,
// the periodic-cleanup command and the pulls that read back what the commands wrote, a stop of the
// backup the dashboard started, and a local restore aimed out of the home.
TEST_F(DashboardCommandsThroughTheDaemon, TheOtherCommandsOfTheTableActOnTheDaemonAndAnswerFromItsFiles) {
  ASSERT_EQ(::lchown(home.c_str(), 0, 0), 0);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(plomartest::writeWholeFile(tree + "/f" + std::to_string(i), "x"));
  ASSERT_NO_FATAL_FAILURE(start(true, {{"ENGINE_SIM_SLOW_MS", "1000"}}));

  // A heartbeat is nothing at all: no answer, not even a trace line.
  const std::string beat = send("heartbeat", "");
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_FALSE(answer(beat, 0s));
  EXPECT_EQ(trace("RemoteTraceFile").find("heartbeat"), std::string::npos);
  // The server's time-out sets the keep-alive two seconds shorter.
  send("timeout", "30");
  EXPECT_TRUE(waitForTrace("RemoteTraceFile", "Ping interval recieved from server:28")) << trace("RemoteTraceFile");
  // Dashboard browsers are counted, other peers are not; a close never goes below none.
  send("list", json::array({{{"gid", "gid_web"}}, {{"gid", "gid_web"}}, {{"gid", "gid_device"}}}));
  EXPECT_TRUE(waitForTrace("RemoteTraceFile", "Browser connected with list chanel count :2")) << trace("RemoteTraceFile");
  send("closed", json::array({{{"gid", "gid_web"}}, {{"gid", "gid_web"}}, {{"gid", "gid_web"}}}));
  EXPECT_TRUE(waitForTrace("RemoteTraceFile", "Browser disconnected count :0")) << trace("RemoteTraceFile");

  // Periodic cleanup: the command reaches the application's settings (the file the desktop
  // application keeps) and the pull reads them back.
  const std::string defaults = platform::text::format(keys.value("ApplicationUserDefault"), {home});
  fs::create_directories(fs::path(defaults).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(defaults, Value::dictionary({{user, Value::dictionary({{"mNumberOfDays", 30}})}})));
  send("archivecleanup", {{"arch_cleanup_checked", "1"}, {"freq_days", "5"}, {"freq_percent", "20"}});
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(platform::plist::readFile(defaults).value_or(Value())[user]["mNumberOfDays"].toInt(), 5)
      << plomartest::readWholeFile(defaults) << trace("RemoteTraceFile");
  const std::optional<json> cleanup = answer(send("getarchivecleanup", ""));
  ASSERT_TRUE(cleanup) << trace("RemoteTraceFile");
  EXPECT_TRUE(cleanup->value("freq_days", json()) == json("5") || cleanup->value("freq_days", json()) == json(5))
      << cleanup->dump();

  // The schedule pull reads back the schedule a command wrote.
  const platform::Date at{std::floor(platform::Date::now().secondsSince1970) + 7200};
  send("scheduler", json::array({{{"bksetname", "Default BackupSet_" + profile},
                                  {"freq", "1234567"},
                                  {"nxttrftime", platform::DateFormatter("yyyy-MM-dd HH:mm:ss", "en_US", "UTC").format(at)}}}));
  const std::optional<json> schedules = answer(send("getscheduler", ""));
  ASSERT_TRUE(schedules) << trace("RemoteTraceFile");
  EXPECT_NE(schedules->dump().find("Default BackupSet"), std::string::npos) << schedules->dump();

  // The backup-set pulls read the sizes the size runs leave for each set.
  writeUserFile("NewOnlineBackupsetSizePath", Value::dictionary({{tree, "12 KB"}}));
  writeUserFile("NewLocalBackupsetSizePath", Value::dictionary({{home + "/Gone", "3 KB"}}));
  const std::optional<json> online = answer(send("getdefaultbkpset", ""));
  ASSERT_TRUE(online) << trace("RemoteTraceFile");
  ASSERT_TRUE(online->is_array() && online->size() == 1) << online->dump();
  EXPECT_TRUE(platform::text::endsWith((*online)[0].value("path", ""), tree + "/")) << online->dump();
  EXPECT_EQ((*online)[0].value("size", ""), "12 KB");
  const std::optional<json> local = answer(send("getlocalbkpset", ""));
  ASSERT_TRUE(local) << trace("RemoteTraceFile");
  ASSERT_TRUE(local->is_array() && local->size() == 1) << local->dump();
  EXPECT_EQ((*local)[0].value("size", ""), "File/Folder is missing");

  // A local restore aimed out of the home is refused like an online one.
  EXPECT_EQ(answer(send("localrestore", {{"path", "/etc"}, {"content", "/x.txt:1\r\n"}})), json("refused"));

  // The dashboard stops the backup it started: the interactive online backup ends, not completed.
  ASSERT_TRUE(sim->control({"start-backup", user, mid, profile, "B0", "--websocket"}).contains("seq"));
  std::optional<Value> running;
  for (int i = 0; i < 60 && !running; ++i)
    if (std::optional<Value> m = app.readFrameOfType("operationProgress", 5s))
      if ((*m)["progressType"].asInt() <= 1) running = m;
  ASSERT_TRUE(running) << traces();
  send("restorestop", {{"prgtype", 1}});
  std::optional<Value> ended;
  for (int i = 0; i < 60 && !ended; ++i)
    if (std::optional<Value> m = app.readFrameOfType("operationProgress", 5s))
      if ((*m)["progressType"].asInt() == 6) ended = m;
  ASSERT_TRUE(ended) << traces();
  EXPECT_NE((*ended)["operationData"]["completionStatus"].asInt(), 0) << platform::json::serialize(*ended);
  EXPECT_TRUE(waitForTrace("InteractiveTraceFilePath", "Perform action: Stop for operation")) << traces();
}

}  // namespace
