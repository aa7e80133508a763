// The real daemon with the in-daemon job runner switched on, against a key table in a temporary
// folder and the engine stand-in: what a job's end leaves for the account beyond its counts. A
// protection job's session log is filed under the day's protection log, newest job first, and its
// session text on the server ends with its completion; a scheduled job's end reaches its monitor's
// log list with its status and duration, its session text reaches the server, and its monitor
// hears the job is over.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <filesystem>
#include <regex>
#include <set>

#include "testing/legacy/RunnerDaemonTestSupport.h"
#include "logging/ViewLogsXml.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "schedule/SchedulesArchive.h"
#include "testing/DaemonProcess.h"
#include "testing/FakePeer.h"
#include "testing/TempKeyTable.h"

namespace {

using namespace std::chrono_literals;
using platform::Value;
namespace fs = std::filesystem;
namespace text = platform::text;

constexpr auto kWait = 150s;

class RunnerSessionTextThroughTheDaemon : public runnerdaemontest::RunnerThroughTheDaemonTest {
 protected:
  RunnerSessionTextThroughTheDaemon() : RunnerThroughTheDaemonTest("alice", kWait) {}

  void SetUp() override {
    RunnerThroughTheDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(tree);
  }

  std::string traces() const { return trace("DaemonTraceFilePath") + "\n----\n" + trace("ScheduleTraceFilePath"); }

  std::vector<std::string> makeFiles(const std::string& folder, int count) const {
    std::vector<std::string> files;
    fs::create_directories(tree + "/" + folder);
    for (int i = 0; i < count; ++i) {
      files.push_back(tree + "/" + folder + "/file " + std::to_string(i));
      EXPECT_TRUE(platform::fileio::atomicWrite(files.back(), "first " + std::to_string(i), 0644));
    }
    return files;
  }

  // A daily item of the account due now.
  void scheduleDueItem() const {
    NuberoScheduleItem item;
    item.username = user + ": " + profile;
    item.nuberoUserName = user;
    item.profileName = profile;
    item.frequency = NuberoScheduleItem::kDaily;
    item.scheduleTime = platform::Date{std::floor(platform::Date::now().secondsSince1970)};
    ASSERT_TRUE(SchedulesArchive(keys.value("SchedulerSettingsFile")).write({item}));
  }

  std::string backupLogs() const { return userPath("SessionLogsNewFolderPath") + "/Backup"; }

  // The names in the session logs' backup folder.
  std::set<std::string> backupLogNames() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(backupLogs(), ec)) names.insert(e.path().filename().string());
    return names;
  }

  // The session texts the engine stand-in holds in the account's log folder on the server: file
  // name to text.
  std::map<std::string, std::string> serverSessionTexts() const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    const std::string root = store + "/" + user + "/home/backup_restore_logs_do_not_delete";
    for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
      if (!e.is_regular_file() || e.path().parent_path().filename() != "log") continue;
      out[e.path().filename().string()] = platform::fileio::readFile(e.path().string()).value_or("");
    }
    return out;
  }

  std::vector<LogNode> dayRecords(bool protection) const {
    return ViewLogsXml::readDayFile(
               ViewLogsXml::dayFilePath(ViewLogsXml::folderInSessionLogs(userPath("SessionLogsNewFolderPath")), protection))
        .value_or(std::vector<LogNode>{});
  }
};

TEST_F(RunnerSessionTextThroughTheDaemon, TwoProtectionJobsOfADayShareItsLogNewestFirstAndTheServerGetsTheirCompletions) {
  // Each job's files arrive in one folder moved into the set, so that a tick of the protection
  // timer never finds half of them.
  const auto staged = [&](const std::string& folder, int count) {
    const std::string staging = keys.path("staging/" + folder);
    fs::create_directories(staging);
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
      EXPECT_TRUE(platform::fileio::atomicWrite(staging + "/file " + std::to_string(i), "new " + std::to_string(i), 0644));
      files.push_back(tree + "/" + folder + "/file " + std::to_string(i));
    }
    return files;
  };
  const std::vector<std::string> first = staged("a", 20);
  const std::vector<std::string> second = staged("b", 12);
  writeFile(text::format(keys.value("LastUserLoginDetailsFilePath"), {home}), Value::dictionary({{"NuberoUsername", user}}));
  writeFile(userPath("CDPFilePath"), Value::dictionary({{"Enabled", 1}, {"Username", user}, {"Frequency", 1}}));
  launch(profileAtTheConsole());
  plomartest::FakePeer monitor;
  ASSERT_TRUE(monitor.connectWhenListening(keys.value("TCPPortFile"), kWait));
  ASSERT_TRUE(monitor.ping(user, profile, true));
  ASSERT_TRUE(waitFor([&] { return occurrences(trace("DaemonTraceFilePath"), "File watch reader: ") > 0; })) << traces();

  const std::string ended = "Scheduled job of " + user + " ended: Success";
  std::vector<std::string> statuses;
  // Reads the monitor's frames until `jobs` protection jobs have ended.
  const auto runUntil = [&](std::size_t jobs) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (occurrences(trace("ScheduleTraceFilePath"), ended) < jobs && std::chrono::steady_clock::now() < deadline) {
      std::optional<Value> m = monitor.readFrame(200ms);
      if (!m) continue;
      const std::string type = (*m)["type"].asString();
      if (type == "ScheduledBackupStatus") statuses.push_back((*m)["data"]["message"].asString());
      if (type == "SetResumeState" || type == "InProgressLog") statuses.push_back(type);
    }
    return occurrences(trace("ScheduleTraceFilePath"), ended) == jobs;
  };
  fs::rename(keys.path("staging/a"), tree + "/a");
  ASSERT_TRUE(runUntil(1)) << traces();
  fs::rename(keys.path("staging/b"), tree + "/b");
  ASSERT_TRUE(runUntil(2)) << traces();
  for (const std::string& f : first) EXPECT_EQ(platform::fileio::readFile(stored(f)), platform::fileio::readFile(f)) << f;
  for (const std::string& f : second) EXPECT_EQ(platform::fileio::readFile(stored(f)), platform::fileio::readFile(f)) << f;
  // Each job's monitor heard it start and end; a protection job sets no pause button state and
  // no line of the scheduled jobs' log list.
  while (std::optional<Value> m = monitor.readFrame(500ms)) {
    if ((*m)["type"].asString() == "ScheduledBackupStatus") statuses.push_back((*m)["data"]["message"].asString());
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"Start", "Terminate", "Start", "Terminate"}));

  // One log for the day, named for it, the second job on top; no job's own log or summary is left.
  std::string dayName;
  for (const std::string& name : backupLogNames())
    if (text::endsWith(name, "-00-00-00")) dayName = name;
  ASSERT_FALSE(dayName.empty()) << traces();
  const std::string date = dayName.substr(1, 10);  // " MM-dd-yyyy-00-00-00"
  EXPECT_EQ(backupLogNames(), (std::set<std::string>{dayName})) << traces();
  const std::string day = platform::fileio::readFile(backupLogs() + "/" + dayName).value_or("");
  EXPECT_EQ(occurrences(day, "Continuous Backup\nUsername: " + user), 2u) << day;
  EXPECT_EQ(occurrences(day, "Backed up file: "), first.size() + second.size()) << day;
  ASSERT_NE(day.find(second[0]), std::string::npos) << day;
  EXPECT_LT(day.find(second[0]), day.find(first[0])) << day;
  // Each job's summary is the end of its own part of the log.
  EXPECT_NE(day.find("Files considered for backup: 12 "), std::string::npos) << day;
  EXPECT_NE(day.find("Files considered for backup: 20 "), std::string::npos) << day;
  EXPECT_LT(day.find("Files considered for backup: 12 "), day.find(first[0])) << day;

  // The day's protection records name that log and the session text the server got.
  const std::string sessionText = date + "_00-00-00.txt";
  const std::vector<LogNode> records = dayRecords(true);
  ASSERT_EQ(records.size(), 2u);
  for (const LogNode& r : records) {
    EXPECT_EQ(r.optype(), "7");
    EXPECT_EQ(r.status(), "Success");
    EXPECT_EQ(r.logfile(), backupLogs() + "/" + dayName);
    EXPECT_EQ(r.lpath(), sessionText);
  }
  // The server's session text of the day holds both jobs' completions.
  ASSERT_TRUE(waitFor([&] {
    const auto texts = serverSessionTexts();
    return texts.count(sessionText) && occurrences(texts.at(sessionText), "Username - " + user + "\n") == 2;
  })) << traces();
  const std::string server = serverSessionTexts().at(sessionText);
  EXPECT_NE(server.find("Files considered for Backup: 20\nFiles backed up now: 20\n____"), std::string::npos) << server;
  EXPECT_NE(server.find("Files considered for Backup: 12\nFiles backed up now: 12\n____"), std::string::npos) << server;
  // Each job's files are lines of it.
  EXPECT_EQ(occurrences(server, "] Backed up file: "), 32u) << server;
  EXPECT_NE(server.find("Backup Start Time : "), std::string::npos) << server;
}

TEST_F(RunnerSessionTextThroughTheDaemon, AScheduledJobsEndReachesItsMonitorsLogListAndItsSessionTextTheServer) {
  const std::vector<std::string> files = makeFiles("s", 40);
  ASSERT_NO_FATAL_FAILURE(scheduleDueItem());
  launch({{"ENGINE_SIM_SLOW_MS", "100"}});
  plomartest::FakePeer monitor;
  ASSERT_TRUE(monitor.connectWhenListening(keys.value("TCPPortFile"), kWait));
  ASSERT_TRUE(monitor.ping(user, profile, true));

  // Until the job's close: its line in the log list (when this monitor was there in time), its end
  // line, and that it is over.
  std::vector<Value> lines;
  std::vector<std::string> order;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline &&
         std::find(order.begin(), order.end(), "SetResumeState") == order.end()) {
    std::optional<Value> m = monitor.readFrame(500ms);
    if (!m) continue;
    const std::string type = (*m)["type"].asString();
    if (type == "InProgressLog") lines.push_back((*m)["data"]);
    if (type == "InProgressLog" || type == "SetResumeState") order.push_back(type);
    if (type == "ScheduledBackupStatus") order.push_back((*m)["data"]["message"].asString());
  }
  ASSERT_FALSE(lines.empty()) << traces();
  ASSERT_GE(order.size(), 3u) << traces();
  EXPECT_EQ(std::vector<std::string>(order.end() - 3, order.end()),
            (std::vector<std::string>{"InProgressLog", "Terminate", "SetResumeState"}));
  // The end line: the job's name, its status, its session log, its start and how long it ran.
  const Value& end = lines.back();
  EXPECT_EQ(end["opType"].asString(), "Schedule Backup");
  EXPECT_EQ(end["Status"].asString(), "Success");
  EXPECT_EQ(end["nuberoUserName"].asString(), user);
  EXPECT_EQ(end["TotalFileCount"].asString(), "40");
  EXPECT_TRUE(text::startsWith(end["logFilePath"].asString(), backupLogs() + "/ ")) << end["logFilePath"].asString();
  if (lines.size() == 2) {
    EXPECT_EQ(lines[0]["Status"].asString(), "Inprogress");
    EXPECT_EQ(end["logFilePath"].asString(), lines[0]["logFilePath"].asString());
    EXPECT_EQ(end["StartTime"].asString(), lines[0]["StartTime"].asString());
  }
  EXPECT_EQ(end["StartTime"].asString().size(), 24u) << end["StartTime"].asString();
  const std::string duration = end["duration"].asString();
  EXPECT_TRUE(std::regex_match(duration, std::regex(R"(\d\d:\d\d:\d\d)"))) << duration;

  // The session text of the job's success reached the server, and its record names it.
  ASSERT_TRUE(waitFor([&] { return !serverSessionTexts().empty(); })) << traces();
  const auto texts = serverSessionTexts();
  ASSERT_EQ(texts.size(), 1u);
  const auto& [name, body] = *texts.begin();
  // Each file the job sent is a line of it (a success with no such line would say its counts instead).
  EXPECT_EQ(occurrences(body, "] Backed up file: "), 40u) << body;
  // Before them, the set's roots.
  const std::size_t content = body.find("Backup set content:\n" + tree + "\n" + std::string(71, '-') + "\r\n");
  EXPECT_NE(content, std::string::npos) << body;
  EXPECT_LT(content, body.find("] Backed up file: ")) << body;
  const std::vector<LogNode> records = dayRecords(false);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].lpath(), name);
  EXPECT_EQ(records[0].optype(), "2");
}

// A set item on a drive that is not there: the job's session log and the session text the server
// gets say that such drives' files may not have been considered.
TEST_F(RunnerSessionTextThroughTheDaemon, ASetItemOnADisconnectedDriveIsNotedInTheSessionTextTheServerGets) {
  makeFiles("s", 5);
  writeFile(userPath("BackupsetPath"), Value::array({tree, keys.mediaRoot() + "/usb/Photos"}));
  ASSERT_NO_FATAL_FAILURE(scheduleDueItem());
  launch();
  ASSERT_TRUE(waitFor([&] { return trace("ScheduleTraceFilePath").find(" ended: ") != std::string::npos; })) << traces();
  ASSERT_TRUE(waitFor([&] { return !serverSessionTexts().empty(); })) << traces();
  const std::string note = "NOTE:  Files / folders may not be considered for backup if the selected drives are disconnected.";
  const auto texts = serverSessionTexts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(occurrences(texts.begin()->second, note), 1u) << texts.begin()->second;
  std::string log;
  for (const std::string& name : backupLogNames())
    if (!text::endsWith(name, ".summary")) log += platform::fileio::readFile(backupLogs() + "/" + name).value_or("");
  EXPECT_EQ(occurrences(log, note), 1u) << log;
}

}  // namespace
