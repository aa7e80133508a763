// The real daemon with the in-daemon job runner switched on, against a key table in a temporary
// folder, the engine stand-in and a power-supply folder of the test's own in the machine's place:
// a scheduled backup whose battery falls to the account's setting is stopped once and told as a
// low-battery stop; one that would start on such a battery is skipped with its session log.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>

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

class RunnerBatteryThroughTheDaemon : public runnerdaemontest::RunnerThroughTheDaemonTest {
 protected:
  RunnerBatteryThroughTheDaemon() : RunnerThroughTheDaemonTest("alice", kWait) {}

  void SetUp() override {
    RunnerThroughTheDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(tree);
    for (int i = 0; i < 300; ++i)
      ASSERT_TRUE(platform::fileio::atomicWrite(tree + "/f" + std::to_string(i), std::string(500, 'b'), 0644));
    // The account stops scheduled backups at 20 % of the battery.
    writeFile(keys.value("ApplicationRootFolderPath") + "/BatteryStatus.plist",
              Value::dictionary({{user, Value::dictionary({{"batteryButtonStatus", 1}, {"batteryPercent", 20}})}}));
    NuberoScheduleItem item;
    item.username = user + ": " + profile;
    item.nuberoUserName = user;
    item.profileName = profile;
    item.frequency = NuberoScheduleItem::kDaily;
    item.scheduleTime = platform::Date{std::floor(platform::Date::now().secondsSince1970)};
    ASSERT_TRUE(SchedulesArchive(keys.value("SchedulerSettingsFile")).write({item}));
  }

  std::string traces() const { return trace("DaemonTraceFilePath") + "\n----\n" + trace("ScheduleTraceFilePath"); }

  // The machine's battery as the kernel lists it, with `percent` of its charge, on battery power.
  void battery(int percent) const {
    const std::string folder = keys.value("PowerSupplyFolderPath") + "/BAT0";
    fs::create_directories(folder);
    for (const auto& [name, value] : std::map<std::string, std::string>{
             {"type", "Battery"}, {"present", "1"}, {"scope", "System"}, {"status", "Discharging"},
             {"capacity", std::to_string(percent)}})
      ASSERT_TRUE(platform::fileio::atomicWrite(folder + "/" + name, value + "\n", 0644));
  }

  std::string outcome() const {
    const std::string schedule = trace("ScheduleTraceFilePath");
    const std::size_t at = schedule.find(" ended: ");
    return at == std::string::npos ? std::string()
                                   : text::trim(schedule.substr(at + 8, schedule.find('\n', at) - at - 8));
  }

  std::string sessionLogs() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(userPath("SessionLogsNewFolderPath") + "/Backup", ec))
      if (e.is_regular_file() && !text::endsWith(e.path().string(), ".summary"))
        all += platform::fileio::readFile(e.path().string()).value_or("");
    return all;
  }

  std::size_t storedFiles() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(stored(tree), ec)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
};

TEST_F(RunnerBatteryThroughTheDaemon, ABatteryThatFallsToTheAccountsSettingStopsTheJobOnceAsALowBatteryStop) {
  battery(80);
  launch({{"ENGINE_SIM_SLOW_MS", "50"}});
  plomartest::FakePeer monitor;
  ASSERT_TRUE(monitor.connectWhenListening(keys.value("TCPPortFile"), kWait));
  ASSERT_TRUE(monitor.ping(user, profile, true));
  ASSERT_TRUE(monitor.readFrameOfType("Progress", kWait)) << traces();
  // Running on a full enough battery: its progress reaches the monitor.
  bool running = false;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!running && std::chrono::steady_clock::now() < deadline) {
    std::optional<Value> m = monitor.readFrameOfType("Progress", 1000ms);
    running = m && (*m)["State"].asString() == "InProgress";
  }
  ASSERT_TRUE(running) << traces();
  battery(20);

  // The stop: the pause button is reset, then no progress comes, and the job's notice says why.
  std::size_t progressAfterStop = 0;
  bool resumeState = false;
  std::optional<Value> notice;
  while (!notice && std::chrono::steady_clock::now() < deadline) {
    std::optional<Value> m = monitor.readFrame(1000ms);
    if (!m) continue;
    const std::string type = (*m)["type"].asString();
    if (type == "SetResumeState") resumeState = true;
    if (resumeState && type == "Progress" && (*m)["State"].asString() == "InProgress") ++progressAfterStop;
    if (type == "ShowDesktopNotification") notice = m;
  }
  ASSERT_TRUE(notice) << traces();
  EXPECT_TRUE(resumeState);
  EXPECT_EQ(progressAfterStop, 0u);
  EXPECT_EQ((*notice)["data"]["ErrorMessage"].asString(),
            "Unable to perform the backup operation. Reason: Operation has been cancelled due to low battery");
  ASSERT_TRUE(waitFor([&] { return !outcome().empty(); })) << traces();
  EXPECT_EQ(outcome(), "Cancelled");
  EXPECT_LT(storedFiles(), 300u);
  EXPECT_EQ(occurrences(traces(), "the scheduled backup is cancelled"), 1u) << traces();
  const std::string logs = sessionLogs();
  EXPECT_EQ(occurrences(logs, "Backup operation has been cancelled due to low battery.\n"), 1u) << logs;
  EXPECT_EQ(logs.find("cancelled by the user"), std::string::npos) << logs;
  // The day's record: a cancel, neither a success nor a failed day.
  const auto records = ViewLogsXml::readDayFile(
      ViewLogsXml::dayFilePath(ViewLogsXml::folderInSessionLogs(userPath("SessionLogsNewFolderPath")), false));
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].status(), "Cancelled");
  EXPECT_FALSE(fs::exists(text::format(keys.value("BackupFailCountFilePath"), {user})));
}

TEST_F(RunnerBatteryThroughTheDaemon, AJobDueOnALowBatteryIsSkippedWithItsSessionLog) {
  battery(15);
  launch();
  plomartest::FakePeer monitor;
  ASSERT_TRUE(monitor.connectWhenListening(keys.value("TCPPortFile"), kWait));
  ASSERT_TRUE(monitor.ping(user, profile, true));
  ASSERT_TRUE(waitFor([&] {
    return trace("ScheduleTraceFilePath").find("Backup has been skipped due to low battery") != std::string::npos;
  })) << traces();
  const std::string logs = sessionLogs();
  EXPECT_NE(logs.find("Backup has been skipped due to low battery\n\nStart Time: "), std::string::npos) << logs;
  EXPECT_NE(logs.find("\nFiles considered for backup: 0 \n\nFiles already present in your account: 0 \n\nFiles backed up "
                      "now: 0, Size: 0 \n"),
            std::string::npos)
      << logs;
  EXPECT_EQ(storedFiles(), 0u);
}

}  // namespace
