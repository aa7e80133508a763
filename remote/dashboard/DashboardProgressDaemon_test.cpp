// What a dashboard browser sees of a backup it started, through the real daemon: the live
// progress on its "_progress" channel, the last status on "_bkpstatus" and the log listing on
// "_log"; and an adopted computer's backup set pulled into the next backup. dashboard-sim is the
// channel server, engine-sim the storage server.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/backup/OnlineBackupDaemonTestSupport.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/xml/HVXMLParserController.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/urlEncode.h"
#include "platform/DateFormat.h"
#include "platform/Json.h"
#include "testing/remote/DashboardDaemonFixture.h"
#include "schedule/SchedulesArchive.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using platform::Value;

const std::string kPassword = "pw&+s3cret";

class DashboardProgressThroughTheDaemon : public remotetest::DashboardThroughTheDaemon {
 protected:
  DashboardProgressThroughTheDaemon() : DashboardThroughTheDaemon(kPassword) {}

  void SetUp() override {
    DashboardThroughTheDaemon::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    signIn(home, user, kPassword, {{"Plan", "Business"}});
    ASSERT_NO_FATAL_FAILURE(writeDeployment(sim->caFile(), Value::dictionary({{"RemoteRestartGuardSeconds", "1"}})));
  }

  std::string waitForMachine() {
    const auto deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      json list = control({"machines"});
      if (list.is_object())
        for (const json& m : list["machines"])
          if (m.value("user", "") == user && m.value("pname", "") == profile) return m.value("mid", "");
      std::this_thread::sleep_for(200ms);
    }
    return {};
  }

  // Waits until an item of `channel` holds `needle`; all items then.
  std::vector<std::string> waitForItem(const std::string& channel, const std::string& needle) {
    const auto deadline = std::chrono::steady_clock::now() + 2 * onlinebackuptest::kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<std::string> items = pushed(channel);
      for (const std::string& i : items)
        if (i.find(needle) != std::string::npos) return items;
      std::this_thread::sleep_for(250ms);
    }
    return {};
  }

  // A browser of this machine and profile with its channels; the machine id.
  std::string browserWatching() {
    const std::string mid = waitForMachine();
    EXPECT_FALSE(mid.empty()) << trace("RemoteTraceFile");
    EXPECT_TRUE(control({"browser", user, "B1", mid + profile}).value("ok", false));
    EXPECT_TRUE(waitForTrace("RemoteTraceFile", "Start operation channels for browser: B1")) << trace("RemoteTraceFile");
    return mid;
  }

  // The attributes of one item text; none when it is not one well-formed item.
  static std::optional<Value> itemOf(const std::string& text) {
    HVXMLParserController parser(text);
    parser.parseXML();
    if (parser.iTemArray().size() != 1) return std::nullopt;
    return parser.iTemArray().front();
  }

};

TEST_F(DashboardProgressThroughTheDaemon, ARunningBackupsProgressReachesTheBrowserWellFormedWithRisingPercent) {
  std::vector<std::string> names;
  for (int i = 1; i <= 40; ++i) {
    names.push_back("R&D <" + std::to_string(i) + "> \"draft\".txt");
    ASSERT_TRUE(plomartest::writeWholeFile(tree + "/" + names.back(), std::string(4096, 'a' + i)));
  }
  // The engine writes each output line slowly, so the backup's progress spans several passes of
  // the browser's channel (the end item takes the place of whatever is still queued).
  ASSERT_NO_FATAL_FAILURE(launch({{"ENGINE_SIM_SLOW_MS", "1000"}}));
  const std::string mid = browserWatching();
  ASSERT_TRUE(control({"start-backup", user, mid, profile, "B1"}).contains("seq"));

  const std::string channel = user + mid + profile + "B1_progress";
  const std::vector<std::string> items = waitForItem(channel, "desc=\"?stop\"");
  ASSERT_FALSE(items.empty()) << control({"read", channel}).dump() << traces();
  double last = -1;
  std::size_t withName = 0;
  for (const std::string& text : items) {
    const std::optional<Value> item = itemOf(text);
    ASSERT_TRUE(item) << text;
    if ((*item)["desc"].toString() == "?fullstop") continue;  // a channel's start and end, not this backup's
    EXPECT_EQ((*item)["bkpSetName"].toString(), "Default BackupSet_" + profile) << text;
    EXPECT_EQ((*item)["opType"].toString(), "Backup");
    EXPECT_EQ((*item)["username"].toString(), user);
    const std::string fname = (*item)["fname"].toString();
    if (fname.empty()) continue;
    ++withName;
    EXPECT_NE(std::find(names.begin(), names.end(), platform::text::lastPathComponent(fname)), names.end()) << fname;
    const double percent = std::stod((*item)["totpers"].toString());
    EXPECT_GE(percent, last) << text;
    last = percent;
  }
  EXPECT_GT(withName, 0u) << control({"read", channel}).dump() << trace("RemoteTraceFile") << trace("OperationTraceFilePath");
  EXPECT_NE(items.back().find("desc=\"?stop\""), std::string::npos) << items.back();
}

// An interactive backup the desktop application starts tells a watching browser, every period
// while its file list is still being made, that the list is being prepared; its end item follows.
TEST_F(DashboardProgressThroughTheDaemon, AnInteractiveBackupStillListingItsFilesTellsTheBrowserItIsPreparingTheList) {
  for (int i = 1; i <= 16; ++i)
    ASSERT_TRUE(plomartest::writeWholeFile(tree + "/listed " + std::to_string(i) + ".txt", std::string(512, 'p')));
  // The walk pauses half a second after every file: the list takes several seconds.
  ASSERT_TRUE(platform::plist::writeFile(keys.value("FileEnumerationSettings"),
                                         Value::dictionary({{"filedelay", 0.5}, {"FileMultiple", 1}})));
  ASSERT_NO_FATAL_FAILURE(launch());
  const std::string mid = browserWatching();
  ASSERT_TRUE(app.sendMessage("BackupRestore", Value::dictionary({{"JobType", "IntBackup"},
                                                                  {"State", "Start"},
                                                                  {"UserName", user},
                                                                  {"Profile", profile}})));
  const std::string channel = user + mid + profile + "B1_progress";
  const std::vector<std::string> items = waitForItem(channel, "desc=\"?stop\"");
  ASSERT_FALSE(items.empty()) << control({"read", channel}).dump() << traces();
  std::size_t preparing = 0;
  for (const std::string& text : items) {
    const std::optional<Value> item = itemOf(text);
    ASSERT_TRUE(item) << text;
    if ((*item)["desc"].toString() != "MSG_PREP_FILE_LIST") continue;
    ++preparing;
    EXPECT_EQ((*item)["opType"].toString(), "Backup") << text;
    EXPECT_EQ((*item)["username"].toString(), user) << text;
    EXPECT_EQ((*item)["prgtype"].toString(), "1") << text;
  }
  EXPECT_GT(preparing, 0u) << control({"read", channel}).dump() << traces();
}

// The last status of a finished backup on "_bkpstatus", and the finished backup in the log
// listing with the alert code of its failure.
TEST_F(DashboardProgressThroughTheDaemon, TheLastStatusAndTheLogListingFollowEveryEnding) {
  struct Case {
    const char* name;
    const char* accountError;  // the store's refusal, or none
    bool cancel;
    const char* status;
    const char* alert;  // the log item's alert code ("" none), or nullptr: not looked at
  };
  const Case cases[] = {
      {"success", nullptr, false, "0", ""},
      {"password mismatch", "@ERROR: password mismatch\n", false, "1", "113"},
      {"cancel", nullptr, true, "2", nullptr},
  };
  ASSERT_TRUE(plomartest::writeWholeFile(tree + "/report.txt", "quarterly numbers"));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(plomartest::writeWholeFile(tree + "/f" + std::to_string(i), "x"));
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) {
      OnlineBackupThroughTheDaemon::TearDown();
      std::error_code ec;
      fs::remove(keys.value("TCPPortFile"), ec);
      // The last run's records go once its daemon is gone (until then it may still write them),
      // and so does the dashboard queue it kept, which the next daemon would send first.
      fs::remove_all(userFilePath("SessionLogsNewFolderPath") + "/LOGXML", ec);
      fs::remove(platform::text::format(keys.value("RemoteDashboardQueuePath"), {user, profile}), ec);
    }
    first = false;
    const std::string errorFile = store + "/" + user + "/account-error";
    std::error_code ec;
    fs::remove(errorFile, ec);
    if (c.accountError) {
      fs::create_directories(store + "/" + user);
      ASSERT_TRUE(plomartest::writeWholeFile(errorFile, c.accountError));
    }
    ASSERT_NO_FATAL_FAILURE(launch({{"ENGINE_SIM_SLOW_MS", c.cancel ? "1500" : "0"}}));
    const std::string mid = browserWatching();
    const std::string status = user + mid + profile + "_bkpstatus";
    const std::size_t before = pushed(status).size();
    const std::size_t logsBefore = pushed(user + mid + "_log").size();
    ASSERT_TRUE(control({"start-backup", user, mid, profile, "B1"}).contains("seq"));
    if (c.cancel) {
      // Stopped once this run's in-progress status is in.
      const auto started = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
      while (pushed(status).size() <= before && std::chrono::steady_clock::now() < started)
        std::this_thread::sleep_for(100ms);
      ASSERT_GT(pushed(status).size(), before) << traces();
      ASSERT_TRUE(request(3, 0));
    }
    std::vector<std::string> items;
    const auto deadline = std::chrono::steady_clock::now() + 2 * onlinebackuptest::kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      items = pushed(status);
      if (items.size() > before && items.back().find("inprogress=\"0\"") != std::string::npos) break;
      std::this_thread::sleep_for(250ms);
    }
    ASSERT_GT(items.size(), before) << traces();
    const std::optional<Value> end = itemOf(items.back());
    ASSERT_TRUE(end) << items.back();
    EXPECT_EQ((*end)["inprogress"].toString(), "0") << items.back() << traces();
    EXPECT_EQ((*end)["status"].toString(), c.status) << items.back();
    EXPECT_FALSE((*end)["time"].toString().empty());

    // The log record the status notice queued lists this backup.
    std::string listing;
    const auto listed = std::chrono::steady_clock::now() + 2 * onlinebackuptest::kWait;
    while (listing.find("<item") == std::string::npos && std::chrono::steady_clock::now() < listed) {
      const std::vector<std::string> records = pushed(user + mid + "_log");
      for (std::size_t r = logsBefore; r < records.size(); ++r)
        if (std::optional<std::string> text = HVUtility::decompressedStringFromString(records[r])) listing = *text;
      if (listing.find("<item") == std::string::npos) std::this_thread::sleep_for(250ms);
    }
    const std::optional<Value> logItem = itemOf(listing.substr(0, listing.find("\r\n")));
    ASSERT_TRUE(logItem) << listing << trace("RemoteTraceFile");
    EXPECT_EQ((*logItem)["optype"].toString(), "Backup");
    EXPECT_EQ((*logItem)["prof"].toString(), profile);
    if (c.alert) {
      EXPECT_EQ((*logItem)["alert"].toString(), c.alert) << listing;
    }
    EXPECT_EQ(listing.find("<item", 1), std::string::npos) << "one backup, one item: " << listing;
  }
}

// In the websocket flow the same progress travels as "progress" messages over the machine's
// notify websocket: the preparing item, items with the real file names, and the end.
TEST_F(DashboardProgressThroughTheDaemon, InTheWebsocketFlowProgressMessagesGoOverTheNotifyWebsocket) {
  writeUserFile("LoginDetailsFilePath", Value::dictionary({{"NuberoUsername", user},
                                                          {"serverName", "127.0.0.1"},
                                                          {"remote_manage_websock_server", "yes"}}));
  // Slow enough that the progress spans more than one 5-second step.
  for (int i = 1; i <= 30; ++i)
    ASSERT_TRUE(plomartest::writeWholeFile(tree + "/R&D <" + std::to_string(i) + ">.txt", std::string(2048, 'x')));
  ASSERT_NO_FATAL_FAILURE(launch({{"ENGINE_SIM_SLOW_MS", "1000"}}));
  const std::string mid = waitForMachine();
  ASSERT_FALSE(mid.empty()) << trace("RemoteTraceFile");
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "websocket is connected")) << trace("RemoteTraceFile");
  // A browser is on the dashboard: progress is pushed only while one is connected.
  ASSERT_TRUE(control({"ws-send", user, mid, profile, R"({"channeltype":"connected","content":[{"gid":"gid_web"}]})"})
                  .contains("seq"));
  ASSERT_TRUE(control({"start-backup", user, mid, profile, "B1", "--websocket"}).contains("seq"));

  auto b64 = [](const std::string& s) {
    std::string out = urlEncode::base64EncodeData(s);
    for (std::size_t at = out.find('/'); at != std::string::npos; at = out.find('/', at)) out.replace(at, 1, "E8BE070AD808");
    return out;
  };
  const std::string channel = "ws:/ws/qarnnotify/" + b64(user) + "/" + b64(mid) + "_" + profile + "/";
  std::vector<Value> progress;
  const auto deadline = std::chrono::steady_clock::now() + 2 * onlinebackuptest::kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    progress.clear();
    for (const std::string& frame : pushed(channel)) {
      const std::optional<std::string> text = urlEncode::base64DecodeString(frame);
      const std::optional<Value> message = text ? platform::json::parse(*text) : std::nullopt;
      if (message && (*message)["channeltype"].toString() == "progress") progress.push_back((*message)["content"]);
    }
    if (!progress.empty() && progress.back()["desc"].toString() == "?stop") break;
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_FALSE(progress.empty()) << control({"read", channel}).dump() << trace("RemoteTraceFile");
  EXPECT_EQ(progress.front()["desc"].toString(), "MSG_PREP_FILE_LIST");
  EXPECT_EQ(progress.back()["desc"].toString(), "?stop");
  std::size_t named = 0;
  for (const Value& item : progress) {
    EXPECT_EQ(item["bkpSetName"].toString(), "Default BackupSet_" + profile);
    if (item["fname"].toString().find("R&D <") != std::string::npos) ++named;
  }
  EXPECT_GT(named, 0u) << control({"read", channel}).dump();
}

// This machine took over another computer's backup: the session pulls that computer's online set
// for its own profile, keeps the entries of the profile's home, and the next backup stores them.
TEST_F(DashboardProgressThroughTheDaemon, ABackupSetPulledFromTheAdoptedComputerIsTheNextBackupsSet) {
  ASSERT_TRUE(plomartest::writeWholeFile(tree + "/report.txt", "quarterly numbers"));
  fs::create_directories(home + "/Pictures");
  ASSERT_TRUE(plomartest::writeWholeFile(home + "/Pictures/holiday & sea.jpg", "jpeg"));
  const std::string adoption = userFilePath("RemoteManageAdoptDetails");
  writeUserFile("RemoteManageAdoptDetails", Value::dictionary({{"Profile", "oldprof"},
                                                              {"uid", "OLDMID"},
                                                              {"device_id", "DEV1"},
                                                              {"dtime", "1700000000"}}));
  // The adopted computer's set: a volume label before a home path, and a system folder.
  ASSERT_TRUE(control({"set", user + "OLDMID" + "oldprof" + "Default BackupSet_oldprof",
                       "Macintosh HD" + home + "/Pictures\r\n/etc\r\n"})
                  .contains("seq"));
  ASSERT_NO_FATAL_FAILURE(launch());
  const std::string setFile = userFilePath("BackupsetPath");
  auto set = [&] {
    std::vector<std::string> out;
    if (std::optional<Value> v = platform::plist::readFile(setFile))
      for (const Value& e : v->asArray()) out.push_back(e.toString());
    return out;
  };
  const auto deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
  while (fs::exists(adoption) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(adoption)) << trace("RemoteTraceFile");
  std::vector<std::string> entries = set();
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{tree, home + "/Pictures"})) << trace("RemoteTraceFile");

  const std::string mid = browserWatching();
  ASSERT_TRUE(control({"start-backup", user, mid, profile, "B1"}).contains("seq"));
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

// The adopted computer's settings and schedule are pulled for this profile through the settings
// store: the throttle reaches the daemon preference file, the computer name stays this machine's,
// and the schedule lands in the profile's store, where the daemon's runner starts it at its time.
TEST_F(DashboardProgressThroughTheDaemon, ASettingAndAScheduleOfTheAdoptedComputerReachTheDaemonAndTheScheduleRuns) {
  const std::string adoption = userFilePath("RemoteManageAdoptDetails");
  writeUserFile("RemoteManageAdoptDetails", Value::dictionary({{"Profile", "oldprof"},
                                                              {"uid", "OLDMID"},
                                                              {"device_id", "DEV1"},
                                                              {"dtime", "1700000000"}}));
  const std::string adopted = user + "OLDMID" + "oldprof";
  ASSERT_TRUE(control({"set", adopted + "_setting", R"(<item slide_throttle="35" txt_mpc="Old &amp; Gone"/>)"})
                  .contains("seq"));
  // Online schedule times travel in UTC; the run is far enough ahead to outlast the start-up.
  const platform::DateFormatter utc("yyyy-MM-dd HH:mm:ss", "en_US", "UTC");
  const std::string runAt = utc.format(platform::Date{std::floor(platform::Date::now().secondsSince1970) + 45});
  ASSERT_TRUE(control({"set", adopted + "_sch",
                       "<item bksetname=\"Default BackupSet_oldprof\" freq=\"1234567\" nxttrftime=\"" + runAt + "\"/>"})
                  .contains("seq"));
  ASSERT_NO_FATAL_FAILURE(launch());
  const auto deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
  while (fs::exists(adoption) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(fs::exists(adoption)) << trace("RemoteTraceFile");

  const Value prefs = platform::plist::readFile(keys.value("DeamonPreferencePath")).value_or(Value());
  EXPECT_EQ(prefs[user]["BandwidthThrottleKey"].toString(), "35") << trace("RemoteTraceFile");
  const Value computers = platform::plist::readFile(keys.value("MultiplePCStateFilePath")).value_or(Value());
  EXPECT_NE(computers[user]["MultipleMacFolderName"].toString(), "Old & Gone");

  const SchedulesArchive::Items items = SchedulesArchive::forAccount(profile).read().value_or(SchedulesArchive::Items{});
  ASSERT_EQ(items.size(), 1u) << trace("RemoteTraceFile");
  EXPECT_EQ(items[0].username, user + ": " + profile);
  EXPECT_EQ(items[0].backupType, NuberoScheduleItem::kOnlineBackup);
  EXPECT_EQ(items[0].frequency, NuberoScheduleItem::kDaily);

  const char* const kStarted = "Start Core Operation with type: ScheduleStartType";
  const auto until = std::chrono::steady_clock::now() + 150s;
  while (trace("InteractiveTraceFilePath").find(kStarted) == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(200ms);
  EXPECT_NE(trace("InteractiveTraceFilePath").find(kStarted), std::string::npos) << trace("ScheduleTraceFilePath");
}

// A scheduled job of the in-daemon runner that its account's end stops: the last status the
// browser gets is the job's failure, the verdict its own records give, never a success.
TEST_F(DashboardProgressThroughTheDaemon, AScheduledRunnerJobStoppedByItsAccountsEndShowsItsFailure) {
  keys.set("InDaemonJobRunner", "YES");
  keys.set("InDaemonLauncherSeconds", "1");
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(plomartest::writeWholeFile(tree + "/f" + std::to_string(i), "x"));
  ASSERT_NO_FATAL_FAILURE(launch({{"ENGINE_SIM_FAULT_AFTER", "2"},
                                  {"ENGINE_SIM_NETWORK_ERROR", "@ERROR: account has been expired"}}));
  const std::string mid = browserWatching();
  const std::string status = user + mid + profile + "_bkpstatus";
  const std::size_t before = pushed(status).size();
  // The item is due once the browser watches.
  NuberoScheduleItem item;
  item.username = user + ": " + profile;
  item.nuberoUserName = user;
  item.profileName = profile;
  item.frequency = NuberoScheduleItem::kDaily;
  item.scheduleTime = platform::Date{std::floor(platform::Date::now().secondsSince1970)};
  ASSERT_TRUE(SchedulesArchive(keys.value("SchedulerSettingsFile")).write({item}));
  std::vector<std::string> items;
  const auto deadline = std::chrono::steady_clock::now() + 2 * onlinebackuptest::kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    items = pushed(status);
    if (items.size() > before && items.back().find("inprogress=\"0\"") != std::string::npos) break;
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_GT(items.size(), before) << traces() << trace("ScheduleTraceFilePath");
  const std::optional<Value> end = itemOf(items.back());
  ASSERT_TRUE(end) << items.back();
  EXPECT_EQ((*end)["inprogress"].toString(), "0") << items.back();
  EXPECT_EQ((*end)["status"].toString(), "1") << items.back() << trace("ScheduleTraceFilePath");
  EXPECT_NE(trace("ScheduleTraceFilePath").find("ended: Failure"), std::string::npos) << trace("ScheduleTraceFilePath");
}

}  // namespace
