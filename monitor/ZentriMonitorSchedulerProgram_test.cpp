// The scheduler window of the real ZentriMonitor program (Xvfb, a tray host, a private session bus,
// a test account) against the real daemon and the engine stand-in: a job made in the window is
// stored, run by the daemon and shown with its next run; locks and deletes go through the same
// window.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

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
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(platform::fileio::atomicWrite(tree + "/f" + std::to_string(i), "x", 0600));
    writeFile(text::format(keys.value("LoginDetailsFilePath"), {home, user}),
              Value::dictionary({{"NuberoUsername", user}, {"serverName", "127.0.0.1"}}));
    writeFile(text::format(keys.value("BackupsetPath"), {home, user}), Value::array({tree}));
    writeFile(text::format(keys.value("UserInfoPath"), {user}), Value::dictionary({{"dedup", "off"}}));
    writeFile(text::format(keys.value("LastUserLoginDetailsFilePath"), {home}),
              Value::dictionary({{"NuberoUsername", user}, {"Username", user}}));
    for (const auto& entry : fs::recursive_directory_iterator(home)) ::lchown(entry.path().c_str(), session->uid(), session->gid());

    std::string error;
    daemon = plomartest::spawnDaemon(PLOMAR_DAEMON_PROGRAM, keys, {{"ENGINE_SIM_STORE", keys.path("store")}}, &error);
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
  ASSERT_TRUE(ask("trigger 9112013").value_or(Value())["triggered"].asBool()) << stateText();
  ASSERT_TRUE(waitForState([](const Value& s) { return s["schedulerWindow"]["visible"].asBool(); })) << stateText();
  screenshot("scheduler-program-empty");

  // Due a few seconds from now (the daemon's first tick comes 30 seconds after its start).
  const std::time_t due = std::time(nullptr) + 5;
  std::tm tm{};
  ::localtime_r(&due, &tm);
  char at[16];
  std::strftime(at, sizeof at, "%H:%M:%S", &tm);
  if (tm.tm_hour == 23 && tm.tm_min == 59) GTEST_SKIP() << "too close to midnight for a job due today";
  ASSERT_TRUE(scheduler(std::string("set-time ") + at));
  ASSERT_TRUE(scheduler("daily"));
  ASSERT_TRUE(scheduler("save")) << stateText();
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
  const std::string next = platform::formatDate(after->scheduleTime, "MM/dd/yyyy HH:mm");
  ASSERT_TRUE(waitForState([&](const Value& s) {
    const Value& rows = s["schedulerWindow"]["rows"];
    return rows.size() == 1 && rows.at(0).at(3).asString() == next;
  }, 20s)) << stateText();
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
  EXPECT_EQ(platform::fileio::readFile(keys.value("SchedulerState")).value_or(""), "0");
}

}  // namespace
