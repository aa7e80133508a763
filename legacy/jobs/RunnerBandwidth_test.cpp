// The runner's bandwidth settings on a frozen clock: the throttle values by rule and idle state,
// the cut-off at its edges, and through the runner in this process the throttle files at each
// change with one message each, and a paused job stopped when the clock reaches its cut-off.

#include "legacy/jobs/RunnerBandwidth.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "legacy/core/NuberoJobRunner.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "schedule/SchedulesArchive.h"
#include "testing/TempKeyTable.h"
#include "testing/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using legacy::BandwidthThrottle;
using platform::Date;
using platform::Value;
namespace fs = std::filesystem;

// The three percentages differ, so the number a test gets back shows by itself which key was
// chosen: 90, 40 or 70.
Value rulePreferences() {
  return Value::dictionary({{"EnableBandwidthThrottleKey", true},
                            {"BandwidthThrottleKey", 90},
                            {"BandwidthThrottleForIdleKey", 40},
                            {"BandwidthThrottleAutoPauseKey", 70}});
}

// The day is fixed and only the time of day varies, so two results differ by exactly the seconds
// between them: at(14, 30, 45) - at(14, 30, 15) is 30.
double at(int h, int m, int s) {
  return static_cast<double>(std::chrono::system_clock::to_time_t(plomartest::localTime(2026, 12, 28, h, m, s)));
}

TEST(RunnerBandwidthRules, TheThrottleFollowsTheRuleTheIdleStateAndTheAccountsEntry) {
  const Value prefs = rulePreferences();
  EXPECT_EQ(legacy::currentThrottle(prefs, "svc", false), std::make_pair(std::string("BandwidthThrottleAutoPauseKey"), 70LL));
  EXPECT_EQ(legacy::currentThrottle(prefs, "svc", true), std::make_pair(std::string("BandwidthThrottleForIdleKey"), 40LL));
  // The account's own dictionary wins over the top-level value, so 25 is expected and not 90. The
  // idle flag is true here and changes nothing, because this entry has no rule switched on.
  const Value entry = Value::dictionary({{"svc", Value::dictionary({{"BandwidthThrottleKey", 25}})}, {"BandwidthThrottleKey", 90}});
  EXPECT_EQ(legacy::currentThrottle(entry, "svc", true), std::make_pair(std::string("BandwidthThrottleKey"), 25LL));
  // Null preferences still give a usable pair: the plain key with 0.
  EXPECT_EQ(legacy::currentThrottle(Value(), "svc", false), std::make_pair(std::string("BandwidthThrottleKey"), 0LL));

  BandwidthThrottle b;
  BandwidthThrottle::Inputs in;
  in.preferences = prefs;
  in.account = "svc";
  in.throttleFileExists = true;
  in.throttleFileText = "70";
  // This first call gives the object the 70 it will compare with. Without it the refresh below
  // would have no earlier value to find unchanged.
  b.writeToFile(in, "SchOnlineBackup", "alice");
  EXPECT_FALSE(b.refresh(in, "SchOnlineBackup", "alice").write) << "nothing changed";
  in.idle = true;
  const BandwidthThrottle::Actions idle = b.refresh(in, "SchOnlineBackup", "alice");
  ASSERT_EQ(idle.write, "40");
  ASSERT_TRUE(idle.message);
  EXPECT_EQ((*idle.message)["data"], Value::array({"BandwidthThrottleForIdleKey", "40"}));
  EXPECT_EQ((*idle.message)["State"].asString(), "BandwidthChanged");
  // The object only returns what to write, so the test plays the caller and puts the new text into
  // the inputs itself.
  in.throttleFileText = "40";
  EXPECT_FALSE(b.refresh(in, "SchOnlineBackup", "alice").message) << "told once";
  in.throttleFileExists = false;
  in.throttleFileText.reset();
  // Leaving idle moves the value from 40 back to 70, so there is a real change to write. Only the
  // missing file holds it back.
  in.idle = false;
  EXPECT_FALSE(b.refresh(in, "SchOnlineBackup", "alice").write) << "the refresh makes no missing file";
  in.throttleFileExists = true;
  in.qarn = false;
  in.account.clear();
  EXPECT_FALSE(b.refresh(in, "SchOnlineBackup", "alice").message) << "no account: nothing to write, nothing told";
  in.qarn = true;
  in.preferences = Value::dictionary();
  // The file's 80 matches none of the values used so far, so a write of a default or a remembered
  // value would show up here.
  in.throttleFileText = "80";
  EXPECT_FALSE(b.writeToFile(in, "SchOnlineBackup", "alice").write) << "no setting: the files keep their value";
}

TEST(RunnerBandwidthRules, APausedJobStopsFromItsCutOffOnAsTheClockSaysNotInAWindow) {
  // The cut-off carries seconds on purpose: 14:30:44 must not stop the job and 14:30:45 must. The
  // cases at 14:31:30 and 15:00:00 show that a refresh which comes late still stops it.
  const std::optional<Date> cut = Date{at(14, 30, 45)};
  struct Case {
    double now;
    bool stops;
  } cases[] = {{at(14, 30, 15), false}, {at(14, 30, 44), false}, {at(14, 30, 45), true},
               {at(14, 30, 59), true},  {at(14, 31, 30), true},  {at(15, 0, 0), true}};
  for (const Case& c : cases) {
    // A new object for each case keeps a stop found in one case from affecting the next.
    BandwidthThrottle b;
    BandwidthThrottle::Inputs in;
    in.paused = true;
    in.backupRunning = true;
    in.cutOffEnabled = true;
    in.cutOff = cut;
    in.now = Date{c.now};
    EXPECT_EQ(b.refresh(in, "SchOnlineBackup", "alice").stopForCutOff, c.stops) << c.now - cut->secondsSince1970;
    // Same clock and same cut-off, but no backup is running, so there is nothing to stop even
    // after the cut-off.
    in.backupRunning = false;
    EXPECT_FALSE(b.refresh(in, "SchOnlineBackup", "alice").stopForCutOff);
  }
}

// The runner in this process with the engine stand-in, its clock frozen at 14:00.
TEST(RunnerBandwidthInProcess, ThrottleFilesChangeAtEachEdgeAndAPausedJobStopsAtItsCutOff) {
  if (::geteuid() != 0) GTEST_SKIP() << "the runner's folders are root's";
  plomartest::TempKeyTable keys;
  const std::string user = "svc", profile = "alice";
  const std::string home = keys.makeHome(profile);
  // Values that begin with "%@/" take the home folder first and then the user; the others take the
  // user alone. Passing the home to the second kind would put it where the account name belongs.
  const auto userPath = [&](const std::string& key) {
    const std::string v = keys.value(key);
    return platform::text::startsWith(v, "%@/") ? platform::text::format(v, {home, user}) : platform::text::format(v, {user});
  };
  // ASSERT_TRUE may only be used in a function that returns void, so this lambda gives no result
  // back.
  const auto writePlist = [](const std::string& path, const Value& v) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(path, v)) << path;
  };
  writePlist(userPath("LoginDetailsFilePath"), Value::dictionary({{"NuberoUsername", user}, {"serverName", "127.0.0.1"}}));
  writePlist(userPath("QarnUserDetails"), Value::dictionary({{"UserName", user}}));
  const std::string tree = home + "/Documents";
  fs::create_directories(tree);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(platform::fileio::atomicWrite(tree + "/f" + std::to_string(i), "x", 0644));
  writePlist(userPath("BackupsetPath"), Value::array({tree}));
  writePlist(keys.value("DeamonPreferencePath"), rulePreferences());
  const Date cutOff{at(14, 30, 45)};
  writePlist(userPath("NotificationDetailsRootFilePath"),
             Value::dictionary({{"CutoffTimeKey", cutOff}, {"EnableCutoffTimeKey", true}}));
  ::setenv("ENGINE_SIM_STORE", keys.path("store").c_str(), 1);
  ::setenv("ENGINE_SIM_SLOW_MS", "300", 1);

  // The runner reads the clock and the idle flag through the callbacks below while the test
  // changes them, hence the atomics. The mutex does the same for the list of changes.
  std::atomic<double> clock{at(14, 0, 0)};
  std::atomic<bool> idle{false};
  std::mutex lock;
  std::vector<Value> changes;
  legacy::NuberoJobRunner::Environment env;
  env.sendToMonitors = [&](const Value& m, long, const std::optional<std::string>&) {
    std::lock_guard l(lock);
    // Only the bandwidth messages are kept, so the counts checked later are not disturbed by the
    // job's other messages.
    if (m["State"].asString() == "BandwidthChanged") changes.push_back(m["data"]);
  };
  env.consoleUser = [&] { return std::optional<std::string>(profile); };
  env.typeOfUser = [](const std::string&) { return 2L; };
  env.now = [&] { return Date{clock.load()}; };
  env.systemIdle = [&] { return idle.load(); };
  // Refreshes come round in real time although the job's clock stands still. That is why the idle
  // change below is noticed with the clock still at 14:00.
  env.bandwidthRefreshInterval = 20ms;
  // The callbacks hold references to the locals above, so the runner must be gone before they are.
  // It is declared after them and also reset by hand at the end.
  auto runner = std::make_unique<legacy::NuberoJobRunner>(std::move(env));

  NuberoScheduleItem item;
  item.username = user + ": " + profile;
  item.nuberoUserName = user;
  item.profileName = profile;
  item.frequency = NuberoScheduleItem::kDaily;
  // The scheduled time equals the frozen clock, so the item is due on the very first reading of
  // the schedule.
  item.scheduleTime = Date{at(14, 0, 0)};
  ASSERT_TRUE(SchedulesArchive(keys.value("SchedulerSettingsFile")).write({item}));
  runner->readReferenceFile();
  ASSERT_TRUE(runner->jobState().mIsBackupRunning);

  const std::string file = userPath("BandwidthThrottleFilePathForQarn");
  const std::string second = fs::path(file).parent_path().string() + "/NBThrottleB.txt";
  const auto waitFor = [](const std::function<bool()>& done) {
    // The deadline uses the steady clock, because the runner's own clock is frozen and would never
    // reach it.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  };
  const auto fileIs = [](const std::string& path, const std::string& v) {
    // A missing file reads as empty text and so cannot equal any of the values waited for.
    return platform::fileio::readFile(path).value_or("") == v;
  };
  // The start: the in-use value.
  ASSERT_TRUE(waitFor([&] { return fileIs(file, "70") && fileIs(second, "70"); }));
  // Idle: the idle value, told once.
  idle = true;
  ASSERT_TRUE(waitFor([&] { return fileIs(file, "40") && fileIs(second, "40"); }));
  {
    std::lock_guard l(lock);
    // Exactly two: the start and the idle change. A refresh that repeated its message would make
    // the count larger.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0], Value::array({"BandwidthThrottleAutoPauseKey", "70"}));
    EXPECT_EQ(changes[1], Value::array({"BandwidthThrottleForIdleKey", "40"}));
  }
  // Paused, the engines silent: the clock alone reaches the cut-off and stops the job.
  runner->pauseResume(true);
  // Waiting for -1 makes sure the pause has taken hold before the clock moves. Otherwise the
  // cut-off could be tested on a job that is still running its engines.
  ASSERT_TRUE(waitFor([&] { return fileIs(file, "-1"); }));
  // One second before the cut-off of 14:30:45; the next step jumps to 25 seconds after it.
  clock = at(14, 30, 44);
  EXPECT_TRUE(runner->jobState().mIsBackupRunning);
  clock = at(14, 31, 10);
  ASSERT_TRUE(waitFor([&] { return runner->isIdle(); }));
  std::string summaries;
  // All summaries are joined, so the check does not depend on how the job names its file.
  for (const auto& e : fs::directory_iterator(userPath("SessionLogsNewFolderPath") + "/Backup"))
    if (platform::text::endsWith(e.path().string(), ".summary")) summaries += platform::fileio::readFile(e.path().string()).value_or("");
  EXPECT_NE(summaries.find("Status: Cut-off"), std::string::npos) << summaries;
  {
    std::lock_guard l(lock);
    // Still two after the pause, so the -1 written to the file was not told as a bandwidth change.
    EXPECT_EQ(changes.size(), 2u) << "every later refresh found nothing new";
  }
  runner.reset();
  ::unsetenv("ENGINE_SIM_STORE");
  ::unsetenv("ENGINE_SIM_SLOW_MS");
}

}  // namespace
