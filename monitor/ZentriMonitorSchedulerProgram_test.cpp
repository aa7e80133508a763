// The scheduler window of the real ZentriMonitor program (Xvfb, a tray host, a private session bus,
// a test account) against the real daemon and the engine stand-in: a job made in the window is
// stored, run by the daemon and shown with its next run; locks and deletes go through the same
// window.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "testing/monitor/ProgramScreenshot.h"
#include "platform/DateFormat.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "schedule/SchedulesArchive.h"
#include "testing/DaemonProcess.h"
#include "testing/DesktopSession.h"
#include "testing/FakePeer.h"
#include "testing/TempKeyTable.h"

namespace {

using namespace std::chrono_literals;
using platform::Value;
namespace fs = std::filesystem;
namespace text = platform::text;

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

class SchedulerWindowProgram : public ::testing::Test {
 protected:
  // Files in the backup set, and the engine stand-in's pause before each output line.
  virtual int files() const { return 3; }
  virtual std::string enginePauseMs() const { return "0"; }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the test makes an account and starts the daemon";
    for (const char* key : {"NotifyEmailWebHost", "UserDetailsWebHost", "BackupSummaryWebHost"}) keys.set(key, "https://127.0.0.1:1");
    session = std::make_unique<plomartest::DesktopSession>(keys.homeRoot());
    ASSERT_TRUE(session->ready()) << session->error();
    ASSERT_TRUE(plomartest::applyInstalledModes(keys, session->gid()));
    ASSERT_TRUE(plomartest::recordRecentDaemonStart(keys));
    home = session->home();
    const std::string tree = home + "/Documents";
    fs::create_directories(tree);
    for (int i = 0; i < files(); ++i) ASSERT_TRUE(platform::fileio::atomicWrite(tree + "/f" + std::to_string(i), "x", 0600));
    writeFile(text::format(keys.value("LoginDetailsFilePath"), {home, user}),
              Value::dictionary({{"NuberoUsername", user}, {"serverName", "127.0.0.1"}}));
    writeFile(text::format(keys.value("BackupsetPath"), {home, user}), Value::array({tree}));
    writeFile(text::format(keys.value("UserInfoPath"), {user}), Value::dictionary({{"dedup", "off"}}));
    writeFile(text::format(keys.value("LastUserLoginDetailsFilePath"), {home}),
              Value::dictionary({{"NuberoUsername", user}, {"Username", user}}));
    for (const auto& entry : fs::recursive_directory_iterator(home)) ::lchown(entry.path().c_str(), session->uid(), session->gid());
    // The service user's root folder as the daemon opens it to the group at sign-in.
    const std::string root = text::format(keys.value("RootUserFolder"), {user});
    ASSERT_EQ(::chown(root.c_str(), 0, session->gid()), 0);
    ASSERT_EQ(::chmod(root.c_str(), 0750), 0);

    std::string error;
    daemon = plomartest::spawnDaemon(PLOMAR_DAEMON_PROGRAM, keys, {{"ENGINE_SIM_STORE", keys.path("store")}, {"ENGINE_SIM_SLOW_MS", enginePauseMs()}}, &error);
    ASSERT_TRUE(daemon) << error;
    plomartest::FakePeer probe;
    ASSERT_TRUE(probe.connectWhenListening(keys.value("TCPPortFile"), 60s)) << "the daemon did not open its port";
    std::map<std::string, std::string> env = keys.environment();
    env["PLOMAR_MONITOR_CONTROL"] = control();
    env["QT_QPA_PLATFORM"] = "xcb";
    monitor = session->runAsAccount(ZENTRI_MONITOR_PROGRAM, {}, env, keys.path("monitor.log"));
    ASSERT_NE(monitor, nullptr);
    ASSERT_TRUE(waitForState([](const Value& s) { return s["linked"].asBool(); })) << stateText();
  }

  void TearDown() override {
    if (monitor) plomartest::DesktopSession::end(*monitor);
    if (daemon && daemon->isRunning()) {
      daemon->kill(9);
      daemon->wait(10s);
    }
    session.reset();
  }

  static void writeFile(const std::string& path, const Value& v) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(path, v, platform::plist::Format::Xml, 0600)) << path;
  }
  std::string control() const { return session->runtimeDir() + "/monitor-control"; }
  std::optional<Value> ask(const std::string& request) const {
    const std::optional<std::string> answer = plomartest::askMonitorControl(control(), request);
    if (!answer) return std::nullopt;
    return platform::json::parse(*answer);
  }
  bool scheduler(const std::string& request) const {
    const std::optional<Value> a = ask("scheduler " + request);
    return a && (*a)["ok"].asBool();
  }
  bool waitForState(const std::function<bool(const Value&)>& done, std::chrono::milliseconds limit = 60s) const {
    return waitUntil([&] {
      const std::optional<Value> s = ask("state");
      return s && done(*s);
    }, limit);
  }
  std::string stateText() const {
    const std::optional<Value> s = ask("state");
    return (s ? platform::json::serialize(*s, true) : "(no state)") +
           platform::fileio::readFile(keys.path("monitor.log")).value_or("");
  }
  std::string traces() const {
    std::string out;
    for (const char* key : {"ScheduleTraceFilePath", "InteractiveTraceFilePath"})
      out += std::string("\n---- ") + key + "\n" + platform::fileio::readFile(keys.value(key)).value_or("");
    return out;
  }
  void screenshot(const std::string& name) {
    const std::string shot = session->runtimeDir() + "/" + name + ".png";
    ASSERT_TRUE(scheduler("grab " + shot)) << name;
    const fs::path folder = fs::path(PLOMAR_BINARY_DIR) / "screenshots";
    fs::create_directories(folder);
    fs::copy_file(shot, folder / (name + ".png"), fs::copy_options::overwrite_existing);
    monitortest::recordScreenshotWriter(name);
  }
  static std::string folderListing(const fs::path& folder) {
    std::string out = "\n" + folder.string() + ":";
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) out += " mode " + std::to_string(st.st_mode & 07777) + " uid " + std::to_string(st.st_uid);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out += "\n  " + e.path().filename().string();
    return out;
  }
  static std::string clockText(std::time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char at[16];
    std::strftime(at, sizeof at, "%H:%M:%S", &tm);
    return at;
  }
  // A daily job due a few seconds from now, made in the window; its due time.
  std::time_t makeDailyJobDueSoon() {
    EXPECT_TRUE(ask("trigger 9112013").value_or(Value())["triggered"].asBool()) << stateText();
    EXPECT_TRUE(waitForState([](const Value& s) { return s["schedulerWindow"]["visible"].asBool(); })) << stateText();
    const std::time_t due = std::time(nullptr) + 5;
    EXPECT_TRUE(scheduler("set-time " + clockText(due)));
    EXPECT_TRUE(scheduler("daily"));
    EXPECT_TRUE(scheduler("save")) << stateText();
    return due;
  }
  SchedulesArchive store() const { return SchedulesArchive(text::format(keys.value("SchedulerSettingsFile"), {home})); }

  plomartest::TempKeyTable keys;
  std::unique_ptr<plomartest::DesktopSession> session;
  const std::string user = "svc";
  std::string home;
  std::unique_ptr<platform::Process> daemon;
  platform::Process* monitor = nullptr;
};

TEST_F(SchedulerWindowProgram, ADailyJobMadeInTheWindowIsRunByTheDaemonAndShownWithItsNextRun) {
  const std::tm late = [] {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
  }();
  if (late.tm_hour == 23 && late.tm_min == 59) GTEST_SKIP() << "too close to midnight for a job due today";
  const std::time_t due = makeDailyJobDueSoon();
  std::optional<SchedulesArchive::Items> items = store().read();
  ASSERT_TRUE(items && items->size() == 1) << stateText();
  EXPECT_EQ((*items)[0].frequency, NuberoScheduleItem::kDaily);
  EXPECT_EQ((*items)[0].username, user + ": " + session->account());
  EXPECT_EQ((*items)[0].scheduleTime.secondsSince1970, static_cast<double>(due));
  screenshot("scheduler-program-saved");

  // The daemon runs it through the engine stand-in and moves it a day on; the window shows that.
  std::optional<NuberoScheduleItem> after;
  ASSERT_TRUE(waitUntil([&] {
    items = store().read();
    if (items && items->size() == 1 && (*items)[0].scheduleTime.secondsSince1970 > static_cast<double>(due) &&
        (*items)[0].status == NuberoScheduleItem::kWaiting)
      after = (*items)[0];
    return after.has_value();
  }, 150s)) << traces();
  EXPECT_NE(platform::fileio::readFile(keys.value("InteractiveTraceFilePath")).value_or("").find("Operation Did Complete With Status 0"),
            std::string::npos)
      << traces();
  // The account's first scheduled success opened the daemon's record of its last run.
  const std::string record = text::format(keys.value("BackupFailCountFilePath"), {user});
  std::optional<Value> lastRun;
  ASSERT_TRUE(waitUntil([&] {
    lastRun = platform::plist::readFile(record);
    return lastRun && (*lastRun)["BackupSuccessTime"].isDate();
  }, 60s)) << record << traces();
  const std::string last = platform::formatDate(*(*lastRun)["BackupSuccessTime"].asDate(), "MM/dd/yyyy HH:mm");
  const std::string next = platform::formatDate(after->scheduleTime, "MM/dd/yyyy HH:mm");
  ASSERT_TRUE(waitForState([&](const Value& s) {
    const Value& rows = s["schedulerWindow"]["rows"];
    return rows.size() == 1 && rows.at(0).at(3).asString() == next && rows.at(0).at(5).asString() == last;
  }, 30s)) << last << stateText();
  screenshot("scheduler-program-after-run");

  // An administrator lock on the frequency disables the days and shows the lock.
  const std::string locks = text::format(keys.value("lockDetailsPath"), {user});
  writeFile(locks, Value::dictionary({{"freqDB", true}}));
  ::chmod(locks.c_str(), 0644);
  ::chmod(fs::path(locks).parent_path().c_str(), 0755);
  ASSERT_TRUE(scheduler("reload"));
  ASSERT_TRUE(scheduler("select 0"));
  ASSERT_TRUE(waitForState([](const Value& s) {
    return !s["schedulerWindow"]["daysEnabled"].asBool() && s["schedulerWindow"]["frequencyLockShown"].asBool() &&
           s["schedulerWindow"]["timeEnabled"].asBool();
  }, 20s)) << stateText();
  screenshot("scheduler-program-locked");

  // Deleted through the window: gone from the store, and the state file says no job is pending.
  ASSERT_TRUE(scheduler("answer yes"));
  ASSERT_TRUE(scheduler("delete"));
  items = store().read();
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());
  EXPECT_EQ(platform::fileio::readFile(home + keys.value("AccountSchedulerStatePath").substr(1)).value_or(""), "0");
}

TEST_F(SchedulerWindowProgram, TheDailyBoxDaysTimeAndImmediateBoxSaveAsTheyAreChangedAndTheDaemonRunsTheResult) {
  const std::time_t t = std::time(nullptr);
  std::tm now{};
  ::localtime_r(&t, &now);
  if (now.tm_hour == 23 && now.tm_min >= 50) GTEST_SKIP() << "the jobs made here must not fall due before the end";
  ASSERT_TRUE(ask("trigger 9112013").value_or(Value())["triggered"].asBool()) << stateText();
  ASSERT_TRUE(waitForState([](const Value& s) { return s["schedulerWindow"]["visible"].asBool(); })) << stateText();
  auto one = [&] {
    std::optional<SchedulesArchive::Items> items = store().read();
    return items && items->size() == 1 ? std::optional<NuberoScheduleItem>((*items)[0]) : std::nullopt;
  };
  // Each control stores the job at once; "Save Changes" is never pressed.
  ASSERT_TRUE(scheduler("set-time 23:58:00"));
  ASSERT_TRUE(scheduler("click-daily"));
  ASSERT_TRUE(one() && one()->frequency == NuberoScheduleItem::kDaily) << stateText();
  ASSERT_TRUE(scheduler("click-day 0"));
  ASSERT_TRUE(scheduler("click-day 6"));
  ASSERT_TRUE(one() && one()->frequency == NuberoScheduleItem::kSelectedDays) << stateText();
  EXPECT_EQ(one()->selectedDaysForSchedule, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  ASSERT_TRUE(scheduler("type-time 23:57:30"));
  ASSERT_TRUE(one());
  EXPECT_EQ(clockText(static_cast<std::time_t>(one()->scheduleTime.secondsSince1970)), "23:57:30");
  // The days read back into the picker from the store.
  ASSERT_TRUE(scheduler("reload"));
  ASSERT_TRUE(scheduler("select 0"));
  ASSERT_TRUE(waitForState([](const Value& s) {
    const Value& w = s["schedulerWindow"];
    return w["days"].size() == 5 && w["days"].at(0).asInt() == 1 && w["days"].at(4).asInt() == 5 && w["dailyChecked"].asBool() &&
           w["time"].asString() == "23:57:30";
  }, 20s)) << stateText();
  screenshot("scheduler-program-saved-at-once");

  // Start immediately: the same job becomes immediate and the daemon runs it through the engine stand-in.
  ASSERT_TRUE(scheduler("click-immediate"));
  ASSERT_TRUE(one() && one()->frequency == NuberoScheduleItem::kImmediate) << stateText();
  ASSERT_TRUE(waitUntil([&] {
    return platform::fileio::readFile(keys.value("InteractiveTraceFilePath")).value_or("").find("Operation Did Complete With Status 0") !=
           std::string::npos;
  }, 150s)) << traces();
}

TEST_F(SchedulerWindowProgram, AJobDeletedInTheWindowIsNeverRunWhileTheOthersAre) {
  const std::time_t t = std::time(nullptr);
  std::tm now{};
  ::localtime_r(&t, &now);
  if (now.tm_hour == 23 && now.tm_min >= 55) GTEST_SKIP() << "too close to midnight for a job due today";
  auto planted = [&](int backupType, std::time_t due, const char* destination) {
    NuberoScheduleItem job;
    job.username = user + ": " + session->account();
    job.nuberoUserName = user;
    job.profileName = session->account();
    job.backupType = backupType;
    job.destination = destination;
    job.scheduleTime = platform::Date{static_cast<double>(due)};
    return job;
  };
  // A local job due after the daemon's first tick (deleted before then), and an online job due
  // after it: once the second one has run, the daemon has passed the deleted job's time.
  const NuberoScheduleItem doomed = planted(NuberoScheduleItem::kLocalBackup, t + 45, "doomed");
  const NuberoScheduleItem after = planted(NuberoScheduleItem::kOnlineBackup, t + 55, "after");
  ASSERT_TRUE(store().write({doomed, after}));
  ASSERT_EQ(::chown(store().path().c_str(), session->uid(), session->gid()), 0);
  ASSERT_TRUE(ask("trigger 9112013").value_or(Value())["triggered"].asBool()) << stateText();
  ASSERT_TRUE(waitForState([](const Value& s) { return s["schedulerWindow"]["rows"].size() == 2; })) << stateText();
  ASSERT_TRUE(scheduler("select 0"));
  ASSERT_TRUE(scheduler("answer yes"));
  ASSERT_TRUE(scheduler("delete"));
  std::optional<SchedulesArchive::Items> items = store().read();
  ASSERT_TRUE(items && items->size() == 1 && (*items)[0].destination == "after") << stateText();
  ASSERT_TRUE(waitUntil([&] {
    items = store().read();
    return items && items->size() == 1 && (*items)[0].scheduleTime.secondsSince1970 > static_cast<double>(t + 55) &&
           (*items)[0].status == NuberoScheduleItem::kWaiting;
  }, 200s)) << traces();
  const std::string schedule = platform::fileio::readFile(keys.value("ScheduleTraceFilePath")).value_or("");
  EXPECT_NE(schedule.find("Backup type Online Backup"), std::string::npos) << schedule;
  EXPECT_EQ(schedule.find("Local Backup"), std::string::npos) << schedule;
}

// The engine stand-in pauses before every output line, so the run lasts long enough to cut off.
class SchedulerCutoffProgram : public SchedulerWindowProgram {
 protected:
  int files() const override { return 200; }
  std::string enginePauseMs() const override { return "1000"; }
};

TEST_F(SchedulerCutoffProgram, ACutOffSetInTheWindowStopsTheRunningJobAndEditsBesideTheDaemonsWritesKeepBoth) {
  const std::time_t t = std::time(nullptr);
  std::tm now{};
  ::localtime_r(&t, &now);
  if (now.tm_hour == 23 && now.tm_min >= 55) GTEST_SKIP() << "too close to midnight for a job due today";
  // A second job of the account, due next week.
  NuberoScheduleItem later;
  later.username = user + ": " + session->account();
  later.nuberoUserName = user;
  later.profileName = session->account();
  later.frequency = NuberoScheduleItem::kSelectedDays;
  later.selectedDaysForSchedule = {1};
  later.destination = "later";
  later.scheduleTime = platform::Date{static_cast<double>(t + 7 * 86400)};
  // The daily job is the window's new job of the account (a save with no row adds a job only
  // for an account without one); the other goes in ahead of it.
  makeDailyJobDueSoon();
  const std::string storePath = store().path();
  ASSERT_TRUE(store().edit([&](SchedulesArchive::Items& it) {
    it.insert(it.begin(), later);
    return true;
  }));
  ASSERT_EQ(::chown(storePath.c_str(), session->uid(), session->gid()), 0);
  std::optional<SchedulesArchive::Items> items;
  ASSERT_TRUE(waitUntil([&] {
    items = store().read();
    return items && items->size() == 2 && (*items)[1].status == NuberoScheduleItem::kInProgress;
  }, 120s)) << traces();
  // The cut-off lies after the operation's start: the engines are at work.
  ASSERT_TRUE(waitUntil([&] {
    return platform::fileio::readFile(keys.value("InteractiveTraceFilePath")).value_or("").find("TOTAL FILES FETCHED FOR OPERATION") !=
           std::string::npos;
  }, 60s)) << traces();
  // While the daemon runs the daily job, the other job gets a second day in the window.
  ASSERT_TRUE(scheduler("reload"));
  ASSERT_TRUE(scheduler("select 0"));
  ASSERT_TRUE(scheduler("days 1,3"));
  ASSERT_TRUE(scheduler("save")) << stateText();
  ASSERT_TRUE(scheduler("select 1"));
  ASSERT_TRUE(scheduler("cutoff " + clockText(std::time(nullptr) + 2)));
  // The save asks whether the cut-off may end the job early: it may.
  ASSERT_TRUE(scheduler("answer yes"));
  ASSERT_TRUE(scheduler("save")) << stateText();
  const std::string cutoff = text::format(keys.value("NotificationDetailsRootFilePath"), {user});
  const std::optional<Value> written = platform::plist::readFile(cutoff);
  ASSERT_TRUE(written) << cutoff << folderListing(fs::path(cutoff).parent_path()) << traces() << stateText();
  EXPECT_TRUE((*written)["EnableCutoffTimeKey"].toBool());
  ASSERT_TRUE(waitUntil([&] {
    return platform::fileio::readFile(keys.value("ScheduleTraceFilePath")).value_or("").find("Stopping Schedule due to cut-off") !=
           std::string::npos;
  }, 120s)) << traces();
  // The daemon's reset of the stopped job and the window's edit are both in the store.
  ASSERT_TRUE(waitUntil([&] {
    items = store().read();
    return items && items->size() == 2 && (*items)[1].status != NuberoScheduleItem::kInProgress;
  }, 60s)) << traces();
  EXPECT_EQ((*items)[0].destination, "later");
  EXPECT_EQ((*items)[0].selectedDaysForSchedule, (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ((*items)[1].frequency, NuberoScheduleItem::kDaily);
}

// The exclusion pane of the real program: what it adds stays out of the daemon's next backup.
class PreferencesProgram : public SchedulerWindowProgram {
 protected:
  int files() const override { return 12; }
  bool preferences(const std::string& request) const {
    const std::optional<Value> a = ask("preferences " + request);
    return a && (*a)["ok"].asBool();
  }
  std::set<std::string> storedNames() const {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(keys.path("store"), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file()) out.insert(it->path().filename().string());
    return out;
  }
};

TEST_F(PreferencesProgram, AnExclusionAddedInThePaneStaysOutOfTheNextBackup) {
  const std::time_t t = std::time(nullptr);
  std::tm now{};
  ::localtime_r(&t, &now);
  if (now.tm_hour == 23 && now.tm_min >= 55) GTEST_SKIP() << "too close to midnight for a job due today";
  // The test's homes lie below /tmp, a default exclusion: the account's stored list leaves it out.
  const std::string settings = text::format(keys.value("ApplicationUserDefault"), {home});
  writeFile(settings, Value::dictionary({{user, Value::dictionary({{"Default Exclusion",
                                                                    Value::dictionary({{"/tmp", 0}, {"/usr", 1}})}})}}));
  for (fs::path p = settings; p != fs::path(home); p = p.parent_path())
    ASSERT_EQ(::lchown(p.c_str(), session->uid(), session->gid()), 0) << p;
  ASSERT_TRUE(preferences("open ViewExclude")) << stateText();
  ASSERT_TRUE(preferences("exclude " + home + "/Documents/f3")) << stateText();
  const std::string kept = monitortest::keepProgramScreenshot(control(), "preferences", session->runtimeDir() + "/preferences.png",
                                                              "preferences-program-exclusion");
  EXPECT_TRUE(kept.empty()) << kept;

  makeDailyJobDueSoon();
  std::optional<SchedulesArchive::Items> items;
  ASSERT_TRUE(waitUntil([&] {
    items = store().read();
    return items && !items->empty() && items->back().status != NuberoScheduleItem::kInProgress && storedNames().count("f0");
  }, 180s)) << traces();
  ASSERT_TRUE(waitUntil([&] { return storedNames().size() >= 11; }, 60s)) << traces();
  const std::set<std::string> stored = storedNames();
  EXPECT_TRUE(stored.count("f11")) << traces();
  EXPECT_FALSE(stored.count("f3"));
}

}  // namespace
