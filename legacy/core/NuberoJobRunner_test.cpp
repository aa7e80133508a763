// The runner in this process against a key table in a temporary folder, the schedule store of a
// profile home there and the engine stand-in: admission refusals, pause and resume, cut-off.

#include "legacy/core/NuberoJobRunner.h"
#include "legacy/core/LegacyScheduleRules.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/DateFormat.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "schedule/SchedulesSwitch.h"
#include "schedule/SchedulesArchive.h"
#include "foundation/settings/DeploymentSettings.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/URLTransfer.h"
#include "testing/FixtureHttpsServer.h"
#include "testing/RsyncDaemon.h"
#include "testing/WebDavServer.h"
#include "testing/StunnelServer.h"
#include "testing/DaemonProcess.h"
#include "testing/AccountFiles.h"
#include "testing/TempKeyTable.h"
#include "testing/TestCertificateAuthority.h"
#include "testing/TinyProxy.h"

namespace {

using namespace std::chrono_literals;
using platform::Value;
namespace fs = std::filesystem;

// One call of a monitor sender as the runner made it. In `sent` the profile is the addressee, with
// nullopt when the runner named none; in `accountSent` the same field holds profile and user
// joined, "alice/svc".
struct Sent {
  Value message;
  long tag;
  std::optional<std::string> profile;
};

// A test usually prepares the account's files, writes the schedule store, calls make() and then
// readReferenceFile() for one launcher pass. If a job started, passUntil() makes further passes
// until the runner is idle. The order matters: make() takes routeToAccount and its arguments as
// they are at that moment, and the pass works on what is on disk by then.
class RunnerInProcess : public ::testing::Test {
 public:
  void SetUp() override {
    // GTEST_SKIP returns from this SetUp only. A derived SetUp goes on after it and has to ask
    // IsSkipped() itself, and TearDown still runs, here with no runner made.
    if (::geteuid() != 0) GTEST_SKIP() << "the runner's folders are root's";
    home = keys.makeHome(profile);
    // The name in the login details has to equal the schedule item's account. Tests that want a
    // login refusal overwrite this file with "other".
    writeFile(userPath("LoginDetailsFilePath"), Value::dictionary({{"NuberoUsername", user}, {"serverName", "127.0.0.1"}}));
    // This file marks the account as a Qarn one. The tunnel tests delete it to send the job over
    // the rsync protocol instead.
    writeFile(userPath("QarnUserDetails"), Value::dictionary({{"UserName", user}}));
    tree = home + "/Documents";
    fs::create_directories(tree);
    // The number 40 is relied on later: summaries are searched for "Files backed up now: 40," and
    // the device tests compare 40 contents. A change here has to be carried to those checks.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(platform::fileio::atomicWrite(tree + "/f" + std::to_string(i), "x", 0644));
    // The backup set is the folder itself, so files a test adds to `tree` later belong to the job
    // too.
    writeFile(userPath("BackupsetPath"), Value::array({tree}));
    ::setenv("ENGINE_SIM_STORE", keys.engineStore().c_str(), 1);
    // The test's drives are mounted where the desktop mounts an account's drives.
    ::setenv("PLOMAR_MEDIA_ROOTS", keys.mediaRoot().c_str(), 1);
  }

  void TearDown() override {
    // The runner has to go first. Its callbacks lock sentLock and fill the vectors, which are
    // declared after `runner` and so would be destroyed before it if it lived until the fixture's
    // own destruction. The environment is cleared only once no runner is left to use it.
    runner.reset();
    ::unsetenv("PLOMAR_MEDIA_ROOTS");
    ::unsetenv("ENGINE_SIM_STORE");
    ::unsetenv("ENGINE_SIM_SLOW_MS");
    ::unsetenv("ENGINE_SIM_STEERING_LOG");
  }

  // Fills the placeholders of a key table value. A value that begins with "%@/" takes the home
  // first and the user second, so "%@/A/%@" becomes the home followed by "/A/svc"; any other value
  // takes the user alone, so "/B/%@" becomes "/B/svc". Values keyed by something else, such as the
  // profile, are formatted by the tests directly.
  std::string userPath(const std::string& key) const {
    const std::string v = keys.value(key);
    if (platform::text::startsWith(v, "%@/")) return platform::text::format(v, {home, user});
    return platform::text::format(v, {user});
  }

  // ASSERT_TRUE returns from this helper only: a failed write marks the test as failed, but the
  // caller runs on unless it checks for fatal failures.
  static void writeFile(const std::string& path, const Value& v) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(path, v)) << path;
  }

  // Builds the environment and replaces the runner. The new runner is constructed before the
  // assignment destroys an old one, so callers that need the old one gone first reset it
  // themselves. In the defaults the battery is full and the application is not running;
  // accountKind 2 is the deduplicating account and 0 the plain one in the local backup test.
  void make(int batteryPercent = 100, bool charged = false, bool applicationRunning = false, long accountKind = 2) {
    legacy::NuberoJobRunner::Environment env;
    // The runner also calls back from outside the test's own thread, for instance when a delayed
    // refresh falls due, so every recording callback takes sentLock.
    env.sendToMonitors = [this](const Value& m, long tag, const std::optional<std::string>& p) {
      std::lock_guard lock(sentLock);
      sent.push_back({m, tag, p});
    };
    // The account sender is left empty unless the flag is set, and the job's messages then arrive
    // in `sent`. The flag is read here, so setting it after make() has no effect.
    if (routeToAccount) {
      env.sendToAccountMonitors = [this](const Value& m, long tag, const std::string& p, const std::string& u) {
        std::lock_guard lock(sentLock);
        accountSent.push_back({m, tag, p + "/" + u});
      };
    }
    env.setRunning = [this](bool r) { running = r; };
    // The console user is the item's profile in every test, so no job is held up here for want of
    // a session.
    env.consoleUser = [this] { return std::optional<std::string>(profile); };
    env.typeOfUser = [accountKind](const std::string&) { return accountKind; };
    // Captured by copy, because the lambda outlives this call and its parameters. It reports
    // exactly one battery, and isCharged is left untouched when no charger is wanted instead of
    // being set to false.
    env.powerSources = [=] {
      platform::power::PowerSource s;
      s.currentCapacity = batteryPercent;
      if (charged) s.isCharged = true;
      return std::vector<platform::power::PowerSource>{s};
    };
    // The answer is yes for the profile alone; a question about another user gets false even when
    // applicationRunning is true.
    env.isApplicationRunning = [=, this](const std::string&, const std::string& who) {
      return applicationRunning && who == profile;
    };
    // The runner's waits are cut to 10 ms so that delayed updates and retries fall well within the
    // 60 s deadlines of the tests.
    env.schedulerUpdateDelay = 10ms;
    env.postScheduleRefreshDelay = 10ms;
    env.retryDelay = 10ms;
    env.updatescheduler = [this](const Value& record) {
      std::lock_guard lock(sentLock);
      schedulerUpdates.push_back(record);
    };
    // Records what the dashboard would be shown, with the flag that asks for its queue to be
    // emptied first, and accepts every item.
    env.queueProgressItem = [this](const std::string& p, const std::string& item, bool emptyFirst) {
      std::lock_guard lock(sentLock);
      dashboardItems.push_back({p, item, emptyFirst});
      return true;
    };
    runner = std::make_unique<legacy::NuberoJobRunner>(std::move(env));
  }

  // A daily item that is due at once. The time is rounded down to a whole second, so it is never
  // ahead of the clock, and sums with whole hours or days stay exact; the remainder check against
  // 3600 further down needs that. The display name has the form "svc: alice".
  NuberoScheduleItem dueItem() const {
    NuberoScheduleItem item;
    item.username = user + ": " + profile;
    item.nuberoUserName = user;
    item.profileName = profile;
    item.frequency = NuberoScheduleItem::kDaily;
    item.scheduleTime = platform::Date{std::floor(platform::Date::now().secondsSince1970)};
    return item;
  }

  // Opens the store by its path on each call, so a read after a pass sees what the runner has
  // written to the file and not a copy the test holds.
  SchedulesArchive store() const { return SchedulesArchive(keys.value("SchedulerSettingsFile")); }

  // The ErrorMessage texts of the desktop notices sent, with the profiles they went to.
  std::vector<std::pair<std::string, std::optional<std::string>>> notices() {
    // Takes the lock itself, as tagsSent() does. std::mutex is not recursive, so neither may be
    // called while the test holds sentLock.
    std::lock_guard lock(sentLock);
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    for (const Sent& s : sent)
      if (s.tag == 1 || s.tag == 2012) out.emplace_back(s.message["data"]["ErrorMessage"].asString(), s.profile);
    return out;
  }

  std::vector<long> tagsSent() {
    std::lock_guard lock(sentLock);
    std::vector<long> tags;
    for (const Sent& s : sent) tags.push_back(s.tag);
    return tags;
  }

  // The summary files of the profile's scheduled backups, joined.
  std::string summaries() const {
    std::string all;
    std::error_code ec;
    // With the error code overload a folder that does not exist yet gives an empty range, so the
    // result is an empty string before the first job has written anything. The order of the joined
    // files is not defined.
    for (const auto& e : fs::directory_iterator(userPath("SessionLogsNewFolderPath") + "/Backup", ec)) {
      if (platform::text::endsWith(e.path().string(), ".summary"))
        all += platform::fileio::readFile(e.path().string()).value_or("");
    }
    return all;
  }

  // Passes of the launcher until `done`; false at the deadline.
  bool passUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The condition is tested before each pass, so one that already holds causes no pass at all.
    // Every round is a real launcher pass that may start a due job, which is why a test that must
    // not trigger anything waits in a loop of its own.
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      runner->readReferenceFile();
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // True only if the store holds exactly one item, that item is waiting again and its time is
  // strictly later than before. A store that cannot be read counts as empty and gives false.
  bool itemWaitsForItsNextTime(const NuberoScheduleItem& item) const {
    const auto list = store().read().value_or(SchedulesArchive::Items{});
    return list.size() == 1 && list[0].status == NuberoScheduleItem::kWaiting &&
           list[0].scheduleTime.secondsSince1970 > item.scheduleTime.secondsSince1970;
  }

  // Declared first and therefore destroyed last, so the temporary folder and its key table outlive
  // every other member.
  plomartest::TempKeyTable keys;
  const std::string user = "svc";
  const std::string profile = "alice";
  // Mount options of a memory file system that is the account's drive, as the desktop mounts it.
  std::string accountDrive(const std::string& size) const {
    // Without uid and gid the root of a memory file system mounted by root would belong to root.
    // For a home owned by 1000:1000 and size "16m" the result is "size=16m,uid=1000,gid=1000".
    const plomartest::AccountIds owner = plomartest::ownerOfHome(home);
    return "size=" + size + ",uid=" + std::to_string(owner.uid) + ",gid=" + std::to_string(owner.gid);
  }

  std::string home, tree;
  std::unique_ptr<legacy::NuberoJobRunner> runner;
  std::mutex sentLock;
  std::vector<Sent> sent;
  std::vector<Value> schedulerUpdates;
  struct DashboardItem {
    std::string profile, item;
    bool emptyFirst;
  };
  std::vector<DashboardItem> dashboardItems;
  // Atomic because the runner may set it while the test thread reads it.
  std::atomic<bool> running{false};
  // With it set, the job's own messages come through the account's sender ("profile/user").
  bool routeToAccount = false;
  std::vector<Sent> accountSent;
};

// Each case changes one condition and makes a single pass. A refusal is complete within that pass:
// the runner is idle again without waiting, one notice has gone to the profile, the item has its
// next time and no job folder is left behind.
TEST_F(RunnerInProcess, AdmissionRefusalsGiveTheirTextsAndLeaveTheRunnerIdle) {
  struct Case {
    const char* name;
    std::function<void(RunnerInProcess&, NuberoScheduleItem&)> prepare;
    int battery;
    bool applicationRunning;
    const char* notice;  // the desktop notice, or none
    // A piece of text the summary must contain; an empty string means that the summary is not
    // looked at.
    const char* summary;
  } cases[] = {
      {"schedules off",
       [](RunnerInProcess& t, NuberoScheduleItem&) {
         // A file holding "0" turns off the scheduled jobs of all accounts, while the next case
         // uses the switch of one profile. Both give the same notice.
         const std::string path = t.keys.value("SchedulerStatusFilePath");
         fs::create_directories(fs::path(path).parent_path());
         ASSERT_TRUE(platform::fileio::atomicWrite(path, "0", 0644));
       },
       100, false, "Unable to continue the operation. Reason: You have disabled all scheduled jobs.", ""},
      {"the account's own schedules off",
       [](RunnerInProcess&, NuberoScheduleItem& item) {
         ASSERT_TRUE(schedulesswitch::setAccountSchedulesEnabled(item.profileName, false));
       },
       100, false, "Unable to continue the operation. Reason: You have disabled all scheduled jobs.", ""},
      {"battery at 35 % without charger",
       [](RunnerInProcess& t, NuberoScheduleItem&) {
         // The battery holds 35 and the limit is 40, with no charger, so a daily job may not
         // start.
         writeFile(t.keys.value("ApplicationRootFolderPath") + "/BatteryStatus.plist",
                   Value::dictionary({{"svc", Value::dictionary({{"batteryButtonStatus", 1}, {"batteryPercent", 40}})}}));
       },
       35, false, "Backup has been skipped due to low battery", ""},
      {"cut-off equal to the start",
       [](RunnerInProcess& t, NuberoScheduleItem& item) {
         // The cut-off is the very second of the start. Equality already counts as too late, and
         // this refusal is the one that also leaves a summary.
         writeFile(t.userPath("NotificationDetailsRootFilePath"),
                   Value::dictionary({{"CutoffTimeKey", item.scheduleTime}, {"EnableCutoffTimeKey", true}}));
       },
       100, false, "cut-off", "had come before the backup could start."},
      {"another job running",
       [](RunnerInProcess& t, NuberoScheduleItem&) {
         // The status entry alone would not refuse the job. The case also sets applicationRunning,
         // because an entry whose application is gone does not hold a job back.
         writeFile(t.keys.value("ApplicationStatusPath"), Value::dictionary({{"Interactive", "svc"}}));
       },
       100, true, "Schedule backup will be set to next frequency as an interactive backup is in progress.", ""},
      {"quota used up",
       [](RunnerInProcess& t, NuberoScheduleItem&) {
         // Used equals total, 100 of 100: a quota that is exactly full already refuses the job.
         writeFile(t.userPath("UserDetailsPath"), Value::dictionary({{"TOTALQUOTASIZE", 100.0}, {"USEDQUOTASIZE", 100.0}}));
       },
       100, false, "You have exceeded the allocated quota limit. For further backups you have to upgrade your account.", ""},
      {"set file outside the profile's home",
       [](RunnerInProcess& t, NuberoScheduleItem& item) {
         // The file exists and names the real tree with its files, so its place outside the home
         // is what makes the set count as empty.
         item.processReferenceFile = t.keys.path("elsewhere/backupset.plist");
         writeFile(item.processReferenceFile, Value::array({t.tree}));
       },
       100, false,
       "Unable to perform the backup operation. Reason: There are no items in the Backup set. Check the contents of the "
       "Backup set.",
       ""},
      {"login details of another account",
       [](RunnerInProcess& t, NuberoScheduleItem&) {
         writeFile(t.userPath("LoginDetailsFilePath"), Value::dictionary({{"NuberoUsername", "other"}}));
       },
       100, false,
       "Failed to login to 'svc' account. Possible reason: Ensure that you do not have an intermittent internet "
       "connection.",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called by hand to drop the runner of the case before and its environment. It also clears the
    // engine store variable, which is why that is set again below.
    TearDown();
    sent.clear();
    fs::remove_all(userPath("SessionLogsNewFolderPath"));
    // What any case prepares has to be undone before the next one. A switch file left at "0", for
    // example, would refuse every later case with the notice for disabled jobs.
    for (const char* key : {"SchedulerStatusFilePath", "ApplicationStatusPath"}) fs::remove(keys.value(key));
    fs::remove(schedulesswitch::accountSwitchPath(dueItem().profileName));
    fs::remove(keys.value("ApplicationRootFolderPath") + "/BatteryStatus.plist");
    fs::remove(userPath("NotificationDetailsRootFilePath"));
    fs::remove(userPath("UserDetailsPath"));
    writeFile(userPath("LoginDetailsFilePath"), Value::dictionary({{"NuberoUsername", user}, {"serverName", "127.0.0.1"}}));
    ::setenv("ENGINE_SIM_STORE", keys.path("store").c_str(), 1);
    NuberoScheduleItem item = dueItem();
    // Runs before the store is written because some cases alter the item itself, and before make()
    // so that the runner finds the prepared files from its first step.
    c.prepare(*this, item);
    ASSERT_TRUE(store().write({item}));
    make(c.battery, false, c.applicationRunning);
    runner->readReferenceFile();
    EXPECT_TRUE(runner->isIdle());
    EXPECT_FALSE(running);
    EXPECT_TRUE(itemWaitsForItsNextTime(item));
    const auto n = notices();
    if (c.notice) {
      // A fatal check, since n[0] is read below.
      ASSERT_EQ(n.size(), 1u);
      // The word "cut-off" in the table stands for a text that cannot be written there, because it
      // contains the item's own start time in a 12-hour form such as "09:05:00 AM".
      const std::string expected =
          std::string(c.notice) == "cut-off"
              ? "Unable to perform the Backup operation. Reason : the cut-off time (" +
                    platform::formatDate(item.scheduleTime, "hh:mm:ss a") + ") set by you had come before the backup could start."
              : std::string(c.notice);
      EXPECT_EQ(n[0].first, expected);
      EXPECT_EQ(n[0].second, std::optional<std::string>(profile));  // that account's monitor only
    } else {
      EXPECT_TRUE(n.empty());
    }
    if (*c.summary) {
      EXPECT_NE(summaries().find(c.summary), std::string::npos) << summaries();
    }
    // The job folder must not outlive a refusal, whether it was never made or was removed again.
    EXPECT_FALSE(fs::exists(userPath("ScheduleBackupFolderPath")));
  }
}

// A job refused because its account could not log in: the account's other items whose time has
// come get their next times at once (none is tried again in the same pass), items still ahead and
// another account's keep theirs, and the dashboard of the job's profile is asked to show the store.
TEST_F(RunnerInProcess, AnAccountThatCannotLogInHasItsOtherDueItemsMovedOnAndTheDashboardRefreshed) {
  // The details name another account than the items' "svc", which is what makes the login fail.
  writeFile(userPath("LoginDetailsFilePath"), Value::dictionary({{"NuberoUsername", "other"}}));
  const NuberoScheduleItem first = dueItem();
  NuberoScheduleItem second = dueItem();
  second.scheduleType = NuberoScheduleItem::kRestoreJob;
  // Three items of the account are due: `first` now, `second` since one minute and `hourly` since
  // two. `ahead` lies nine days in the future and `another` belongs to a different account though
  // it is due as well.
  second.scheduleTime.secondsSince1970 -= 60;
  NuberoScheduleItem hourly = dueItem();
  hourly.frequency = NuberoScheduleItem::kHourly;
  hourly.backupType = NuberoScheduleItem::kLocalBackup;
  hourly.scheduleTime.secondsSince1970 -= 120;
  NuberoScheduleItem ahead = dueItem();
  ahead.frequency = NuberoScheduleItem::kMonthly;
  ahead.scheduleTime.secondsSince1970 += 9 * 86400;
  NuberoScheduleItem another = dueItem();
  another.username = "acct2: " + profile;
  another.nuberoUserName = "acct2";
  ASSERT_TRUE(store().write({first, second, hourly, ahead, another}));
  make();
  runner->readReferenceFile();
  EXPECT_TRUE(runner->isIdle());
  EXPECT_FALSE(running);

  const auto list = store().read().value_or(SchedulesArchive::Items{});
  ASSERT_EQ(list.size(), 5u);
  // Looks an item up by the fields in which the five differ: account, type, frequency and backup
  // kind. The time cannot be part of it, since that is what the pass changes. The pointer leads
  // into `list` and is valid as long as that is.
  const auto find = [&](const NuberoScheduleItem& wanted) -> const NuberoScheduleItem* {
    for (const NuberoScheduleItem& i : list)
      if (i.nuberoUserName == wanted.nuberoUserName && i.scheduleType == wanted.scheduleType &&
          i.frequency == wanted.frequency && i.backupType == wanted.backupType)
        return &i;
    return nullptr;
  };
  const double day = 86400;
  // The next time is counted from the item's own time and not from now. The hourly item, two
  // minutes late, is expected at its old time plus 3600, which is 58 minutes after the start of
  // the test.
  for (const auto& [item, expected] : std::vector<std::pair<NuberoScheduleItem, double>>{
           {first, first.scheduleTime.secondsSince1970 + day},    // the refused job: tomorrow
           {second, second.scheduleTime.secondsSince1970 + day},  // due too: moved on, not tried
           {hourly, hourly.scheduleTime.secondsSince1970 + 3600},
           {ahead, ahead.scheduleTime.secondsSince1970},          // ahead: its own time stands
           {another, another.scheduleTime.secondsSince1970}}) {   // another account's: untouched
    SCOPED_TRACE(item.nuberoUserName + " " + std::to_string(item.scheduleType) + " " + std::to_string(item.frequency));
    const NuberoScheduleItem* found = find(item);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->status, NuberoScheduleItem::kWaiting);
    // The two checks work together. The first lets the time be up to an hour off, as happens when
    // a day has 23 or 25 hours; the second demands that any difference is a whole number of hours,
    // so an item that is 60 seconds out still fails.
    EXPECT_NEAR(found->scheduleTime.secondsSince1970, expected, 3600.5) << "daylight saving aside";
    EXPECT_EQ(std::fmod(found->scheduleTime.secondsSince1970 - expected, 3600.0), 0.0);
  }
  // One login refusal, one notice: the second due item was never admitted.
  EXPECT_EQ(notices().size(), 1u);
  // The log has one such line for each item moved on: `second` and `hourly`. The refused job
  // itself, the item ahead and the other account's item add none.
  const std::string daemonLog = platform::fileio::readFile(keys.value("ScheduledBackupLog")).value_or("");
  std::size_t moved = 0;
  for (std::size_t at = daemonLog.find("Doing time settings for the invalid account"); at != std::string::npos;
       at = daemonLog.find("Doing time settings for the invalid account", at + 1))
    ++moved;
  EXPECT_EQ(moved, 2u) << daemonLog;
  const std::string schedule = platform::fileio::readFile(keys.value("ScheduleTraceFilePath")).value_or("");
  // The end line is searched for from the start line onward, so only one that follows the start
  // counts.
  const std::size_t start = schedule.find("Start of postScheduleSettings NuberoDaemonController");
  EXPECT_NE(start, std::string::npos) << schedule;
  EXPECT_NE(schedule.find("End of postScheduleSettings NuberoDaemonController", start), std::string::npos) << schedule;

  // Its timer alone brings it: no further pass is asked for.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // A loop of its own, since passUntil() would make passes. The inner block gives the lock back
  // before the sleep; otherwise the callback that is waited for could not store its record.
  for (;;) {
    {
      std::lock_guard lock(sentLock);
      if (!schedulerUpdates.empty()) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(sentLock);
  // Although three items got a new time, the dashboard is told once.
  EXPECT_EQ(schedulerUpdates.size(), 1u);
  EXPECT_EQ(schedulerUpdates[0], Value::dictionary({{"BackupType", "online"},
                                                    {"Profile", profile},
                                                    {"UserName", user},
                                                    {"ChannelType", "Scheduler"}}));
}

// The marker file holds the time since when the account has had no scheduled backup. The first
// pass writes it, later passes compare its age with the account's number of days, and the notice
// removes it so that the count starts anew.
TEST_F(RunnerInProcess, ASignedInAccountWithoutAScheduledBackupIsToldOnceItsDaysHavePassed) {
  const std::string marker = platform::text::format(keys.value("RootUserFolder"), {user}) + "/NoScheduledJobs.txt";
  struct Case {
    const char* name;
    int scheduleType;        // of the one item in the store, -1 for none
    // Age of a marker placed before the pass; nullopt means that none exists.
    std::optional<int> markerDaysOld;
    bool wanted;             // "ScheduleBackupFailAlert"
    bool notice;
    bool markerAfter;
    bool cancelledAccount = false;
  } cases[] = {
      {"no item, no marker yet: the count starts", -1, std::nullopt, true, false, true},
      {"only a restore item, 2 of 3 days", NuberoScheduleItem::kRestoreJob, 2, true, false, true},
      {"only a restore item, 3 of 3 days", NuberoScheduleItem::kRestoreJob, 3, true, true, false},
      {"3 of 3 days, the notice not wanted", -1, 3, false, false, true},
      {"a backup item", NuberoScheduleItem::kBackupJob, 3, true, false, true},
      {"3 of 3 days of a cancelled account", -1, 3, true, true, false, true},
  };
  const std::string cancelled = platform::text::format(keys.value("AccountCanceledFilePath"), {user});
  writeFile(platform::text::format(keys.value("ApplicationUserDefault"), {home}),
            Value::dictionary({{user, Value::dictionary({{"BackupFailTextFieldValue", 3}})}}));
  const std::string list = keys.value("LoggedInUserNamesListPath");
  fs::create_directories(fs::path(list).parent_path());
  // One name on each line. The account is listed here because the check concerns accounts that are
  // signed in.
  ASSERT_TRUE(platform::fileio::atomicWrite(list, user + "\n", 0644));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    fs::remove(marker);
    fs::remove(cancelled);
    if (c.cancelledAccount) {
      fs::create_directories(fs::path(cancelled).parent_path());
      ASSERT_TRUE(platform::fileio::atomicWrite(cancelled, "", 0644));
    }
    // Written anew for each case, since this one dictionary holds both the number of days and the
    // wish to be told.
    writeFile(platform::text::format(keys.value("ApplicationUserDefault"), {home}),
              Value::dictionary({{user, Value::dictionary({{"BackupFailTextFieldValue", 3},
                                                           {"ScheduleBackupFailAlert", c.wanted}})}}));
    const platform::Date now = platform::Date::now();
    if (c.markerDaysOld) {
      fs::create_directories(fs::path(marker).parent_path());
      // The extra 60 seconds put the age just past a whole number of days. Three days give 259260
      // s, over the limit of 3 * 86400 = 259200 s, while two days give 172860 s and stay below it.
      ASSERT_TRUE(platform::fileio::atomicWrite(
          marker, legacy::markerText(platform::Date{now.secondsSince1970 - *c.markerDaysOld * 86400.0 - 60}), 0600));
    }
    SchedulesArchive::Items items;
    if (c.scheduleType >= 0) {
      NuberoScheduleItem later = dueItem();
      later.scheduleType = c.scheduleType;
      // A day ahead, so the pass starts no job and only the check for missing backups has
      // something to do.
      later.scheduleTime = platform::Date{now.secondsSince1970 + 86400};
      items.push_back(later);
    }
    ASSERT_TRUE(store().write(items));
    make();
    runner->readReferenceFile();
    EXPECT_TRUE(runner->isIdle());
    const auto n = notices();
    // An account that is cancelled gets a plain notice with tag 1 in place of the reminder with
    // tag 2012, and its marker stays.
    if (c.notice && c.cancelledAccount) {
      // Told that the account is cancelled, as a plain notice with no upgrade offer.
      ASSERT_EQ(n.size(), 1u);
      EXPECT_EQ(n[0].first, "Unable to connect to the server.\nReason: Account '" + user + "' has been canceled.");
      EXPECT_EQ(n[0].second, std::optional<std::string>(profile));
      EXPECT_EQ(tagsSent(), std::vector<long>{1});
      // Taken only now, because notices() and tagsSent() above lock the same mutex.
      std::lock_guard lock(sentLock);
      // The default of -1 makes a message without this field fail the check as well; the field has
      // to be there and be 0.
      EXPECT_EQ(sent[0].message["data"]["shouldDisplayUpgrade"].asInt(-1), 0);
    } else if (c.notice) {
      ASSERT_EQ(n.size(), 1u);
      EXPECT_NE(n[0].first.find("You have not scheduled any backup jobs."), std::string::npos) << n[0].first;
      EXPECT_EQ(n[0].second, std::optional<std::string>(profile));
      EXPECT_EQ(tagsSent(), std::vector<long>{2012});
    } else {
      EXPECT_TRUE(n.empty());
    }
    // The marker goes only with the reminder itself. It stays when the days are not over, when the
    // notice is not wanted, and even when a backup item exists, whose job start removes it later.
    EXPECT_EQ(fs::exists(marker), c.markerAfter);
    if (c.markerAfter && !c.markerDaysOld) {
      // A marker made by the pass has to parse and to lie within an hour of now, so the count
      // begins at the present.
      const auto since = legacy::parseMarkerText(platform::fileio::readFile(marker).value_or(""));
      ASSERT_TRUE(since);
      EXPECT_LT(std::abs(since->secondsSince1970 - now.secondsSince1970), 3600.0);
    }
  }
  fs::remove(cancelled);
  // The account's job start ends its time without a schedule.
  ASSERT_TRUE(platform::fileio::atomicWrite(marker, legacy::markerText(platform::Date::now()), 0600));
  // A due item this time: the start of its job, not the mere presence of the item, ends the time
  // without a schedule.
  ASSERT_TRUE(store().write({dueItem()}));
  make();
  runner->readReferenceFile();
  ASSERT_TRUE(passUntil([&] { return runner->isIdle(); }));
  EXPECT_FALSE(fs::exists(marker));
}

// A logout leaves an entry for the profile with the interrupted session's log. The next job of
// that account continues this log only if it lies in the account's own log folder; in either case
// it takes the session out of the entry and marks the profile as backing up until it ends.
TEST_F(RunnerInProcess, AJobAfterALogoutGoesOnInTheInterruptedSessionLogAndMarksItsProfileWhileItRuns) {
  ::setenv("ENGINE_SIM_SLOW_MS", "300", 1);
  const std::string states = keys.value("LogoutStatePath");
  const std::string logs = userPath("SessionLogsNewFolderPath") + "/Backup";
  struct Case {
    const char* name;
    std::string session;  // the "Session" a logout recorded for the account
    bool continued;
  } cases[] = {
      {"a session log of the account", logs + "/ 01-02-2026-03-04-05", true},
      {"a file elsewhere", keys.path("elsewhere/session"), false},
  };
  const std::string steering = keys.path("steering.log");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    // The teardown took the engine's store away: without it the engines fail at once and the job
    // is over before it can be seen running.
    ::setenv("ENGINE_SIM_STORE", keys.path("store").c_str(), 1);
    ::setenv("ENGINE_SIM_SLOW_MS", "300", 1);
    ::setenv("ENGINE_SIM_STEERING_LOG", steering.c_str(), 1);
    // The log of the case before would still contain "paused" and would end the wait below before
    // this job's engine has taken up the pause.
    fs::remove(steering);
    fs::create_directories(fs::path(c.session).parent_path());
    // The file is made in both cases, so the runner declines the one elsewhere because of its
    // place and not because it is absent. Its known first line shows later whether it was kept.
    ASSERT_TRUE(platform::fileio::atomicWrite(c.session, "earlier\n", 0600));
    // UserName is the desktop profile and NuberoUser the backup account. The second entry, of
    // another profile and account, has to come through the job unchanged.
    writeFile(states, Value::array({Value::dictionary({{"UserName", profile},
                                                       {"LoginState", false},
                                                       {"LogoutState", false},
                                                       {"BackupProgressState", false},
                                                       {"Session", c.session},
                                                       {"NuberoUser", user}}),
                                    Value::dictionary({{"UserName", "bob"}, {"Session", "/x"}, {"NuberoUser", "other"}})}));
    ASSERT_TRUE(store().write({dueItem()}));
    make();
    runner->readReferenceFile();
    ASSERT_TRUE(runner->jobState().mIsBackupRunning);
    // Held by a pause an engine has taken up, the job is surely still running while it is looked at.
    runner->pauseResume(true);
    // The pause is known to have reached an engine only when the engine's own log says so.
    ASSERT_TRUE(passUntil([&] {
      return platform::fileio::readFile(steering).value_or("").find("paused") != std::string::npos;
    }));
    EXPECT_EQ(runner->jobState().mSessionFilePath == c.session, c.continued);
    // Reads the file again at each call, so the same expression shows the state during the job and
    // after it.
    auto entries = [&] { return platform::plist::readFile(states).value_or(Value()); };
    EXPECT_TRUE(entries().at(0)["BackupProgressState"].asBool());
    // Both fields are used up even when the session is not continued, so a later job cannot pick
    // up the same session again.
    EXPECT_FALSE(entries().at(0).contains("Session"));
    EXPECT_FALSE(entries().at(0).contains("NuberoUser"));
    EXPECT_EQ(entries().at(1)["Session"].asString(), "/x");  // another account's is left alone
    runner->pauseResume(false);
    ASSERT_TRUE(passUntil([&] { return runner->isIdle(); }));
    EXPECT_FALSE(entries().at(0)["BackupProgressState"].asBool());
    const std::string log = platform::fileio::readFile(c.session).value_or("");
    // An end time appears only in a log that was continued. The check below it is a test for the
    // prefix: the earlier text still stands at the start, so the job appended and did not
    // overwrite.
    EXPECT_EQ(log.find("End Time: ") != std::string::npos, c.continued) << log;
    EXPECT_EQ(log.rfind("earlier\n", 0), 0u);
  }
}

// A pause has to remember the bandwidth value it replaces, and a resume puts that value back. A
// resume with nothing remembered must leave the files alone, since it has no value to write.
TEST_F(RunnerInProcess, PauseAndResumeOfARunningJobActOnItsBandwidthFilesAndAResumeBeforeAnyPauseWritesNothing) {
  ::setenv("ENGINE_SIM_SLOW_MS", "500", 1);
  ASSERT_TRUE(store().write({dueItem()}));
  make();
  runner->readReferenceFile();
  ASSERT_TRUE(runner->jobState().mIsBackupRunning);
  // Two throttle files lie side by side in the account's folder. The pause file is found through
  // the same key, but formatted with the profile, so it lies in the folder of "alice" and not of
  // "svc".
  const std::string f1 = userPath("BandwidthThrottleFilePathForQarn");
  const std::string f2 = fs::path(f1).parent_path().string() + "/NBThrottleB.txt";
  const std::string pauseFile = platform::text::format(keys.value("BandwidthThrottleFilePathForQarn"), {profile});
  const std::string pausePath = fs::path(pauseFile).parent_path().string() + "/pause.txt";

  runner->pauseResume(false);
  EXPECT_FALSE(fs::exists(f1));
  EXPECT_FALSE(fs::exists(f2));

  // Only the first file exists with a value. The pause writes "-1" to both, and the resume writes
  // "50" to both, so the second file ends with the first one's value.
  ASSERT_TRUE(platform::fileio::atomicWrite(f1, "50", 0644));
  runner->pauseResume(true);
  EXPECT_EQ(platform::fileio::readFile(f1), "-1");
  EXPECT_EQ(platform::fileio::readFile(f2), "-1");
  EXPECT_EQ(platform::fileio::readFile(pausePath), "1");
  runner->pauseResume(false);
  EXPECT_EQ(platform::fileio::readFile(f1), "50");
  EXPECT_EQ(platform::fileio::readFile(f2), "50");
  EXPECT_EQ(platform::fileio::readFile(pausePath), "0");
  // The monitors heard of the pause and of the resume, not of the resume that had nothing to resume.
  const auto tags = tagsSent();
  EXPECT_EQ(std::count(tags.begin(), tags.end(), 7L), 1);
  EXPECT_EQ(std::count(tags.begin(), tags.end(), 8L), 1);

  runner->cancelBackupProcess();
  ASSERT_TRUE(passUntil([&] { return runner->isIdle(); }));
  EXPECT_FALSE(running);
  EXPECT_FALSE(fs::exists(userPath("ScheduleBackupFolderPath")));
  // The raised cancel flag holds "3" and is still there after the job has ended.
  EXPECT_EQ(platform::fileio::readFile(keys.value("RSyncCancelFilePath")), "3");
  // The dashboard hears of the cancelled backup.
  ASSERT_TRUE(passUntil([&] {
    // The lock lives only for one call of the condition, so the passes and the runner's callbacks
    // are free to take it in between.
    std::lock_guard lock(sentLock);
    return !schedulerUpdates.empty();
  }));
  std::lock_guard lock(sentLock);
  EXPECT_EQ(schedulerUpdates[0], Value::dictionary({{"BackupType", "online"},
                                                    {"UserName", user},
                                                    {"ChannelType", "Scheduler"},
                                                    {"Profile", profile}}));
}

// The dashboard of the job's profile shows the job in progress, at most every 5 seconds, and its
// end: the stop item, its queue emptied first, after a cut-off or a cancel too.
TEST_F(RunnerInProcess, TheDashboardShowsTheJobInProgressAndItsEndAfterACancel) {
  ::setenv("ENGINE_SIM_SLOW_MS", "20", 1);
  // 400 more files beside the fixture's 40, each with the engine's delay set above, keep the job
  // going through the two seconds' wait and up to the cancel.
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(platform::fileio::atomicWrite(tree + "/g" + std::to_string(i), "x", 0644));
  const NuberoScheduleItem item = dueItem();
  ASSERT_TRUE(store().write({item}));
  make();
  runner->readReferenceFile();
  ASSERT_TRUE(runner->jobState().mIsBackupRunning);
  // Hands out a copy made under the lock, so the checks below read a list the runner can no longer
  // change.
  const auto items = [&] {
    std::lock_guard lock(sentLock);
    return dashboardItems;
  };
  ASSERT_TRUE(passUntil([&] { return !items().empty(); }));
  std::this_thread::sleep_for(2s);
  runner->cancelBackupProcess(std::nullopt);
  ASSERT_TRUE(passUntil([&] { return runner->isIdle(); }));
  const auto all = items();
  ASSERT_GE(all.size(), 2u);
  // Runs over all but the last entry. Written as i + 1 < size, the bound cannot wrap below zero as
  // size - 1 would for an empty list.
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    EXPECT_EQ(all[i].profile, profile);
    EXPECT_FALSE(all[i].emptyFirst);
    EXPECT_NE(all[i].item.find("prgtype=\"2\""), std::string::npos) << all[i].item;
    EXPECT_EQ(all[i].item.find("?stop"), std::string::npos) << all[i].item;
  }
  // The job runs for little more than two seconds, so three entries leave room for the first, one
  // more in progress and the stop item.
  EXPECT_LE(all.size(), 3u);  // one at once, then one in each 5 seconds
  EXPECT_EQ(all.back().profile, profile);
  // Progress still queued would show the job as running after its end, so the stop item asks for
  // the queue to be emptied first.
  EXPECT_TRUE(all.back().emptyFirst);
  EXPECT_NE(all.back().item.find("?stop"), std::string::npos) << all.back().item;
}

TEST_F(RunnerInProcess, ACutOffStopIsRecordedAsACutOff) {
  ::setenv("ENGINE_SIM_SLOW_MS", "200", 1);
  NuberoScheduleItem item = dueItem();
  // The start is rounded down, so the cut-off comes between one and two seconds from now: late
  // enough for the job to be admitted, early enough to meet it while the slowed engines still
  // work.
  writeFile(userPath("NotificationDetailsRootFilePath"),
            Value::dictionary({{"CutoffTimeKey", platform::Date{item.scheduleTime.secondsSince1970 + 2}},
                               {"EnableCutoffTimeKey", true}}));
  ASSERT_TRUE(store().write({item}));
  make();
  runner->readReferenceFile();
  ASSERT_TRUE(runner->jobState().mIsBackupRunning);
  ASSERT_TRUE(passUntil([&] { return runner->isIdle(); }));
  EXPECT_TRUE(itemWaitsForItsNextTime(item));
  const std::string summary = summaries();
  EXPECT_NE(summary.find("Status: Cut-off"), std::string::npos) << summary;
  // The stop by the cut-off must not be put down to the login.
  EXPECT_EQ(summary.find("Login Failure"), std::string::npos) << summary;
}

TEST_F(RunnerInProcess, AJobWhoseEnginesFailEndsAsAFailureAndTheRunnerRunsOn) {
  const std::string account = keys.path("store") + "/" + user;
  fs::create_directories(account);
  ASSERT_TRUE(platform::fileio::atomicWrite(account + "/account-error", "@ERROR: account has been cancelled", 0600));
  const NuberoScheduleItem item = dueItem();
  ASSERT_TRUE(store().write({item}));
  make();
  runner->readReferenceFile();
  ASSERT_TRUE(passUntil([&] { return runner->isIdle(); }));
  EXPECT_FALSE(running);
  EXPECT_TRUE(itemWaitsForItsNextTime(item));
  EXPECT_NE(summaries().find("Status: Failure"), std::string::npos) << summaries();
  EXPECT_NE(summaries().find("Unable to connect to the server.\nReason: Account '" + user + "' has been canceled."),
            std::string::npos)
      << summaries();
  EXPECT_FALSE(fs::exists(userPath("ScheduleBackupFolderPath")));

  // The next due job runs.
  fs::remove(account + "/account-error");
  NuberoScheduleItem again = dueItem();
  ASSERT_TRUE(store().write({again}));
  // The same runner takes the next job, without a new make(), so nothing of the failed job may be
  // left in its state. Only the second job can have written a success to the summaries.
  runner->readReferenceFile();
  ASSERT_TRUE(passUntil([&] { return runner->isIdle(); }));
  EXPECT_NE(summaries().find("Status: Success"), std::string::npos) << summaries();
}

TEST_F(RunnerInProcess, AJobsProgressGoesOnlyToItsOwnAccountsMonitors) {
  ASSERT_TRUE(store().write({dueItem()}));
  // Has to stand before make(), which decides by it whether the account sender exists.
  routeToAccount = true;
  make();
  runner->readReferenceFile();
  ASSERT_TRUE(passUntil([&] { return runner->isIdle(); }));
  EXPECT_NE(summaries().find("Status: Success"), std::string::npos) << summaries();
  std::lock_guard lock(sentLock);
  // Collects the distinct states of the progress messages. Their number and order depend on the
  // speed of the run, so only the first and the last state are required.
  std::set<std::string> states;
  for (const Sent& s : accountSent) {
    EXPECT_EQ(s.profile, std::optional<std::string>(profile + "/" + user));
    if (s.message["type"].asString() == "Progress") states.insert(s.message["State"].asString());
  }
  EXPECT_TRUE(states.count("Start")) << states.size();
  EXPECT_TRUE(states.count("Success"));
  // Nothing of the job went to every monitor.
  for (const Sent& s : sent) EXPECT_NE(s.message["type"].asString(), "Progress") << platform::json::serialize(s.message);
}

// The runner may not write back the list as it read it at the start of the job. It has to change
// its own item in the store's current contents, or the item added in between would be lost.
TEST_F(RunnerInProcess, AnItemTheMonitorAddsWhileAJobRunsSurvivesTheJobsHandBack) {
  ::setenv("ENGINE_SIM_SLOW_MS", "500", 1);
  const NuberoScheduleItem item = dueItem();
  ASSERT_TRUE(store().write({item}));
  make();
  runner->readReferenceFile();
  ASSERT_TRUE(runner->jobState().mIsBackupRunning);
  // The monitor's writer, under the store's lock, while the job runs.
  NuberoScheduleItem added = dueItem();
  added.frequency = NuberoScheduleItem::kMonthly;
  added.scheduleTime.secondsSince1970 += 7200;
  // The lambda edits the list in place and returns true to have it written.
  ASSERT_TRUE(store().edit([&](SchedulesArchive::Items& list) {
    list.push_back(added);
    return true;
  }));
  runner->cancelBackupProcess();
  ASSERT_TRUE(passUntil([&] { return runner->isIdle(); }));
  const auto list = store().read().value_or(SchedulesArchive::Items{});
  ASSERT_EQ(list.size(), 2u);
  // The job's own item keeps its place and waits again; the added one is equal in every compared
  // field to what the monitor wrote.
  EXPECT_EQ(list[0].frequency, NuberoScheduleItem::kDaily);
  EXPECT_EQ(list[0].status, NuberoScheduleItem::kWaiting);
  EXPECT_EQ(list[1], added);
}

TEST_F(RunnerInProcess, ATunnelWhoseConfigurationCannotBeWrittenNeverStartsAndTheJobFails) {
  // An rsync-protocol account (no Qarn marker) uses the tunnel; its configuration's folder is a file.
  fs::remove(userPath("QarnUserDetails"));
  const std::string blocker = keys.path("blocker");
  // A regular file where a folder is needed makes the path below it impossible. This stops root
  // too, whom the permission bits of a read-only folder would not stop.
  ASSERT_TRUE(platform::fileio::atomicWrite(blocker, "", 0600));
  keys.set("SchedulerSTunnelConfName", blocker + "/stunnel.conf");
  keys.set("SchedulerSTunnelPIDName", keys.path("tunnel.pid"));
  const NuberoScheduleItem item = dueItem();
  ASSERT_TRUE(store().write({item}));
  make();
  runner->readReferenceFile();
  // The failure is final within one pass: with no configuration there is no tunnel and no engine
  // to wait for.
  EXPECT_TRUE(runner->isIdle());
  EXPECT_FALSE(running);
  EXPECT_TRUE(itemWaitsForItsNextTime(item));
  // No PID file at the configured path means that the tunnel program did not get as far as
  // running.
  EXPECT_FALSE(fs::exists(keys.path("tunnel.pid")));
  const std::string summary = summaries();
  EXPECT_NE(summary.find("Unable to connect to the server over TLS"), std::string::npos) << summary;
  EXPECT_NE(summary.find("Status: Failure"), std::string::npos) << summary;
}

TEST_F(RunnerInProcess, AStorageServerWhoseCertificateAnotherAuthoritySignedGetsNoFileAndTheJobFails) {
  fs::remove(userPath("QarnUserDetails"));
  const std::string password = "pw-4711";
  plomartest::RsyncDaemon rsyncd{user, password};
  // Two authorities of the same kind: the server's certificate comes from `other`, while the
  // runner is given the root of `trusted` alone.
  plomartest::TestCertificateAuthority trusted, other("Another Root CA");
  // The names cover both ways to address this machine, so the connection can fail over the issuer
  // but not over a wrong host name.
  const plomartest::IssuedCertificate cert = other.issueServer({"localhost"}, {"127.0.0.1"});
  plomartest::StunnelServer server(cert.chainPEM, cert.privateKeyPEM, rsyncd.port());
  const std::string caPath = keys.path("storage-ca.pem");
  ASSERT_TRUE(platform::fileio::atomicWrite(caPath, trusted.rootPEM(), 0644));
  writeFile(keys.value("DeploymentSettingsFile"), Value::dictionary({{"StorageServerCAFile", caPath}}));
  // The settings are held in memory, so a file written now takes effect only after a reload.
  DeploymentSettings::reload();
  // A free port for the near end of the tunnel, so the test does not collide with a service
  // already listening here.
  keys.set("STunnelAcceptPort", std::to_string(plomartest::TinyProxy::freeLoopbackPort()));
  keys.set("STunnelServerPort", std::to_string(server.port()));
  // The daemon's plain port is made known on purpose. A fall back to an unencrypted connection
  // would reach the daemon and show in its request count below.
  keys.set("NonSSLPort", std::to_string(rsyncd.port()));
  NuberoScheduleItem item = dueItem();
  item.password = NSStringHalvernExtension::encryptedString(password).value_or("");
  ASSERT_TRUE(store().write({item}));
  make();
  runner->readReferenceFile();
  ASSERT_TRUE(passUntil([&] { return runner->isIdle(); }));
  DeploymentSettings::reload();
  EXPECT_TRUE(itemWaitsForItsNextTime(item));
  EXPECT_NE(summaries().find("Status: Failure"), std::string::npos) << summaries();
  // A second failed try over the tunnel ends the job; TLS stays on for the next one.
  EXPECT_NE(summaries().find("The secure connection to the server failed again."), std::string::npos) << summaries();
  const Value prefs = platform::plist::readFile(keys.value("DeamonPreferencePath")).value_or(Value());
  // Read with true as the default: the setting may be absent or on, but the failed job must not
  // have turned it off.
  EXPECT_TRUE(prefs["SKeyL"].asBool(true));
  // Nothing reached the rsync daemon, not even over its plain port.
  EXPECT_EQ(rsyncd.moduleRequests(), 0u);
  EXPECT_FALSE(fs::exists(rsyncd.moduleFolder() + tree));
}

TEST(RunnerServerRoot, TheListingSendsThePasswordInTheBodyAndTheRootDecidesTheMultipleMacMode) {
  // The body is percent-encoded: "&" becomes %26, so it cannot end the password field, a space
  // becomes %20 and "/" becomes %2F. The plus sign in the path is replaced by the word
  // plus_encode_mac instead; the last letter of the expected text is the "b" of "/a+b".
  const std::string body = legacy::NuberoJobRunner::listingRequestBody("jane", "p&ss word", "/a+b");
  EXPECT_EQ(body, "user=jane&passwd=p%26ss%20word&path=%2Fa" "plus_encode_macb");

  plomartest::TempKeyTable keys;
  const std::string state = keys.path("mpc-state.plist");
  struct Case {
    std::string reply;
    std::string mode;
    bool perMac;
  } cases[] = {
      {"||//Photos|10|2026-01-01 00:00:00|0||", "2", false},
      {"||//Office_MAC|10|2026-01-01 00:00:00|0||", "1", true},
      {"Invalid account.", "1", true},
  };
  for (const Case& c : cases) {
    // The call returns the destination and also records it. The entry is read back from the file
    // under the user's name, and the cases share one file, so each has to replace the mode set
    // before it.
    const std::string destination = legacy::NuberoJobRunner::remoteListingRoot(c.reply, "jane", state, "Jane's Laptop");
    const Value entry = platform::plist::readFile(state).value_or(Value())["jane"];
    EXPECT_EQ(entry["EnableMultipleMacBackupKey"].asString(), c.mode) << c.reply;
    if (c.perMac) {
      EXPECT_NE(destination, "/");
      EXPECT_EQ(entry["MultipleMacFolderName"].asString(), destination);
    } else {
      EXPECT_EQ(destination, "/");
    }
  }
}

TEST_F(RunnerInProcess, ALocalBackupReachesItsMountedDriveAndADeduplicatingAccountsEndsForWantOfADiskIdentifier) {
  const std::string drive = keys.mediaRoot() + "/Backup1";
  fs::create_directories(drive);
  ASSERT_EQ(::mount("tmpfs", drive.c_str(), "tmpfs", 0, accountDrive("16m").c_str()), 0) << std::strerror(errno);
  // Detaches the drive on every way out of the test, including a failed ASSERT. MNT_DETACH works
  // even while something still has files open there, which matters because the runner is destroyed
  // only later, in TearDown().
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{drive};
  const std::string destinationFile = userPath("DestinationDrivePath");
  fs::create_directories(fs::path(destinationFile).parent_path());
  // The account's destination file names the mounted drive, and that is how the job finds where to
  // write.
  ASSERT_TRUE(platform::fileio::atomicWrite(destinationFile, drive, 0644));
  ASSERT_TRUE(platform::fileio::atomicWrite(userPath("DestinationDrivePermissionCheck"), "", 0644));
  struct Case {
    long kind;
    // Kind 0 is the plain account. Kind 2 deduplicates and needs an identifier of the disk, which
    // a memory file system does not have, so its job has to fail.
    const char* status;
  } cases[] = {{0, "Status: Success"}, {2, "Status: Failure"}};
  std::string summaryOfFirstRun;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    runner.reset();
    // The summaries of the round before go too, so the status found below is this round's own.
    fs::remove_all(userPath("SessionLogsNewFolderPath"));
    NuberoScheduleItem item = dueItem();
    item.backupType = NuberoScheduleItem::kLocalBackup;
    ASSERT_TRUE(store().write({item}));
    make(100, false, false, c.kind);
    runner->readReferenceFile();
    ASSERT_TRUE(passUntil([&] { return runner->isIdle(); }));
    EXPECT_FALSE(running);
    EXPECT_TRUE(itemWaitsForItsNextTime(item));
    EXPECT_NE(summaries().find(c.status), std::string::npos) << summaries();
    // Kept because the second round deletes the log folder before it starts.
    if (c.kind == 0) summaryOfFirstRun = summaries();
  }
  // The plain account's job: the engine reported every file of the set into its folder on the drive.
  EXPECT_NE(summaryOfFirstRun.find("Files backed up now: 40,"), std::string::npos) << summaryOfFirstRun;
  // Backups on a drive lie in a folder named after the application with "Local" added, and below
  // it in one for each account.
  EXPECT_FALSE(fs::is_empty(drive + "/" + keys.value("ApplicationName") + "Local/" + user));
}

// The limit is strict: 35 is below 40 and refuses the job, 40 itself lets it start. A charger, an
// hourly job or a network drive as the destination lifts the rule.
TEST(RunnerAdmissionRules, TheBatteryRuleSkipsOnlyDailyOrChosenDayJobsBelowTheirChargeWithoutCharger) {
  const Value settings = Value::dictionary({{"batteryButtonStatus", 1}, {"batteryPercent", 40}});
  const auto battery = [](int percent, bool charged) {
    platform::power::PowerSource s;
    s.currentCapacity = percent;
    if (charged) s.isCharged = true;
    return std::vector<platform::power::PowerSource>{s};
  };
  struct Case {
    int percent;
    bool charged;
    int frequency;
    int backupType;
    bool starts;
  } cases[] = {
      {35, false, NuberoScheduleItem::kDaily, NuberoScheduleItem::kOnlineBackup, false},
      {40, false, NuberoScheduleItem::kDaily, NuberoScheduleItem::kOnlineBackup, true},
      {35, true, NuberoScheduleItem::kDaily, NuberoScheduleItem::kOnlineBackup, true},
      {35, false, NuberoScheduleItem::kHourly, NuberoScheduleItem::kOnlineBackup, true},
      {35, false, NuberoScheduleItem::kSelectedDays, NuberoScheduleItem::kLocalBackup, false},
      {35, false, NuberoScheduleItem::kDaily, NuberoScheduleItem::kNetworkDriveBackup, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(legacy::NuberoJobRunner::batteryAllowsStart(settings, battery(c.percent, c.charged), c.frequency, c.backupType),
              c.starts)
        << c.percent << " " << c.charged << " " << c.frequency << " " << c.backupType;
  }
  // Without the account's settings there is no limit, and a daily job starts even at 5 percent.
  EXPECT_TRUE(legacy::NuberoJobRunner::batteryAllowsStart(Value::dictionary(), battery(5, false), NuberoScheduleItem::kDaily,
                                                          NuberoScheduleItem::kOnlineBackup));
}

// Unlike the rule for starting, the limit itself already stops a running job: with 20 set, a
// charge of 20 stops it and 21 does not. With a limit of 20 a job may therefore start at 20 and be
// stopped at the first check.
TEST(RunnerAdmissionRules, ARunningDailyOrChosenDayJobStopsAtOrBelowItsChargeOfTheFirstBattery) {
  const Value settings = Value::dictionary({{"batteryButtonStatus", true}, {"batteryPercent", 20}});
  const auto batteries = [](std::vector<int> percents) {
    std::vector<platform::power::PowerSource> out;
    for (int p : percents) {
      platform::power::PowerSource s;
      s.currentCapacity = p;
      out.push_back(s);
    }
    return out;
  };
  struct Case {
    std::vector<int> percents;
    int frequency, backupType;
    bool stops;
  } cases[] = {
      {{20}, NuberoScheduleItem::kDaily, NuberoScheduleItem::kOnlineBackup, true},
      {{21}, NuberoScheduleItem::kDaily, NuberoScheduleItem::kOnlineBackup, false},
      {{5}, NuberoScheduleItem::kSelectedDays, NuberoScheduleItem::kLocalBackup, true},
      {{5}, NuberoScheduleItem::kHourly, NuberoScheduleItem::kOnlineBackup, false},
      {{5}, NuberoScheduleItem::kDaily, NuberoScheduleItem::kNetworkDriveBackup, false},
      {{90, 5}, NuberoScheduleItem::kDaily, NuberoScheduleItem::kOnlineBackup, false},
      {{}, NuberoScheduleItem::kDaily, NuberoScheduleItem::kOnlineBackup, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(legacy::NuberoJobRunner::batteryLowDuringJob(settings, batteries(c.percents), c.frequency, c.backupType),
              c.stops)
        << c.percents.size() << " " << c.frequency << " " << c.backupType;
  }
  // Without the account's setting nothing stops.
  EXPECT_FALSE(legacy::NuberoJobRunner::batteryLowDuringJob(Value::dictionary({{"batteryPercent", 20}}), batteries({5}),
                                                            NuberoScheduleItem::kDaily, NuberoScheduleItem::kOnlineBackup));
}

// A recorded interactive job holds the schedule back only if it is of the same account and its
// application still runs; an entry left by an application that has ended is ignored. A pending
// restart refuses the job even with an empty status, and a status that is not a dictionary refuses
// nothing.
TEST(RunnerAdmissionRules, AnInteractiveJobGoesFirstOnlyForTheSameAccountWhileItsApplicationRuns) {
  const Value jane = Value::dictionary({{"Interactive", "jane"}});
  struct Case {
    Value status;
    bool restart, applicationRunning, runs;
  } cases[] = {
      {Value::dictionary({{"Interactive", "bob"}}), false, true, true},
      {jane, false, false, true},
      {jane, false, true, false},
      {Value::dictionary(), true, false, false},
      {Value(), false, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(legacy::NuberoJobRunner::shouldExecuteBackup(c.status, "jane", c.restart, c.applicationRunning), c.runs);
  }
  // The user replaces the placeholder for the first engine's file, and the second engine's
  // NBThrottleB.txt is put into the same folder. These are the two files that a pause writes.
  EXPECT_EQ(legacy::NuberoJobRunner::qarnBandwidthArguments("/Library/Data/%@/bw.txt", "jane"),
            (std::pair<std::string, std::string>{"--bw-file=/Library/Data/jane/bw.txt",
                                                 "--bw-file=/Library/Data/jane/NBThrottleB.txt"}));
}

TEST(RunnerAdmissionRules, TheCancelFlagIsMadeWhenMissingAndHoldsThreeWhenRaised) {
  plomartest::TempKeyTable keys;
  // The folder "flags" does not exist yet, so the call has to make it along with the file.
  const std::string flag = keys.path("flags/cancel");
  ASSERT_TRUE(legacy::NuberoJobRunner::writeCancelFlag(flag, true));
  EXPECT_EQ(platform::fileio::readFile(flag), "3");
  ASSERT_TRUE(legacy::NuberoJobRunner::writeCancelFlag(flag, false));
  // Lowering the flag empties the file and does not remove it: the read gives an empty text, where
  // an absent file would give no value.
  EXPECT_EQ(platform::fileio::readFile(flag), "");
}

}  // namespace

namespace {

TEST_F(RunnerInProcess, TheUpgradePageGoesToTheProfilesMonitorAsAUrlWithItsToken) {
  plomartest::FixtureHttpsServer server;
  // The fixture's certificate is signed by its own authority, which transfers accept only once its
  // file is added. The setting is static and shared by the whole process, so it is emptied again
  // after the call.
  URLTransfer::setExtraCABundleFile(server.caFile());
  // The token is what follows "SUCCESS:", without the line end; the page address checked below
  // contains just "tok3n".
  server.script("/nubero/desktop/getToken", {plomartest::FixtureReply::withStatus(200, "SUCCESS:tok3n\n")});
  keys.set("TokenWebHost", server.url(""));
  writeFile(keys.value("DeploymentSettingsFile"), Value::dictionary({{"PublicWebSiteURL", "https://www.example"}}));
  DeploymentSettings::reload();
  // A space and an ampersand would damage the form if they were sent unencoded: the field would
  // end at the "&".
  const std::string password = "pa ss&word";
  // This file is keyed by the home of the profile, not by the account.
  writeFile(platform::text::format(keys.value("LastUserLoginDetailsFilePath"), {home}),
            Value::dictionary({{"NuberoUsername", user},
                               {"NuberoPassword", NSStringHalvernExtension::encryptedString(password).value_or("")}}));
  make();
  ASSERT_TRUE(runner->upgradeAccount(profile));
  URLTransfer::setExtraCABundleFile("");

  const auto requests = server.requests("/nubero/desktop/getToken");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].form.at("pwd"), password);
  EXPECT_EQ(requests[0].form.at("op_type"), "upgrade");
  // The address itself has no "pa" in it, so finding those letters would mean that the password
  // was put into the request target.
  EXPECT_EQ(requests[0].target.find("pa"), std::string::npos);
  std::lock_guard lock(sentLock);
  ASSERT_FALSE(sent.empty());
  const Sent& page = sent.back();
  EXPECT_EQ(page.tag, 5);
  EXPECT_EQ(page.profile, std::optional<std::string>(profile));
  EXPECT_EQ(page.message["type"].asString(), "OpenWindowforUpgrade");
  // The monitor's form (open and the quoted target), which the monitor takes apart itself: it
  // opens the service page with no shell in between.
  EXPECT_EQ(page.message["data"].asString(), "open \"https://www.example/nubero/desktop/Auto?token=tok3n\"");
}

}  // namespace

namespace {

// A local job to the Wi-Fi storage device: the drive is a tmpfs; the device is lighttpd's WebDAV.
class RunnerToTheWifiDevice : public RunnerInProcess {
 public:
  void SetUp() override {
    // The base builds the home, the tree and the account's files, all of which the steps below
    // use.
    RunnerInProcess::SetUp();
    // A skip in the base's SetUp returns only from that function, so without this check the mount
    // would be tried without root's rights.
    if (IsSkipped()) return;
    drive = keys.mediaRoot() + "/Backup1";
    fs::create_directories(drive);
    ASSERT_EQ(::mount("tmpfs", drive.c_str(), "tmpfs", 0, accountDrive("16m").c_str()), 0) << std::strerror(errno);
    // Set only after the mount has succeeded, so TearDown() detaches nothing that was not mounted
    // here.
    mounted = true;
    const std::string destinationFile = userPath("DestinationDrivePath");
    fs::create_directories(fs::path(destinationFile).parent_path());
    ASSERT_TRUE(platform::fileio::atomicWrite(destinationFile, drive, 0644));
    ASSERT_TRUE(platform::fileio::atomicWrite(userPath("DestinationDrivePermissionCheck"), "", 0644));
    dav = std::make_unique<plomartest::WebDavServer>();
    // The device's address differs for each server, so the template is built from the running one.
    // Its four placeholders are left for the runner to fill.
    keys.set("NuberoWifiWebdavURL", dav->baseURL() + "/%@/%@/%@/%@");
    writeFile(keys.value("DeploymentSettingsFile"), Value::dictionary({{"WifiStorageDeviceAddress", "device-1"}}));
    DeploymentSettings::reload();
    const std::string address = platform::text::format(keys.value("WifiDeviceAddress"), {home});
    fs::create_directories(fs::path(address).parent_path());
    // The address in the home equals the one in the deployment settings, and the small files then
    // go over WebDAV. The fixture for another make of device deletes this file again.
    ASSERT_TRUE(platform::fileio::atomicWrite(address, "device-1", 0644));
    // Distinct contents, so the device's copies can be matched to the files byte for byte.
    for (int i = 0; i < 40; ++i)
      ASSERT_TRUE(platform::fileio::atomicWrite(tree + "/f" + std::to_string(i), "small file " + std::to_string(i) + std::string(i * 37, 'x'), 0644));
  }
  void TearDown() override {
    // The base ends the runner first. Only after that may the server stop and the drive be
    // detached, since a job could still be using both.
    RunnerInProcess::TearDown();
    dav.reset();
    if (mounted) ::umount2(drive.c_str(), MNT_DETACH);
  }

  // The contents of every file the device holds (the "_.chk" companions aside), sorted.
  std::multiset<std::string> onTheDevice() const {
    // A multiset keeps duplicates, so a file that arrived twice makes the comparison with the 40
    // expected contents fail; a set would hide it.
    std::multiset<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dav->root(), ec))
      if (e.is_regular_file() && !platform::text::endsWith(e.path().string(), "_.chk"))
        out.insert(platform::fileio::readFile(e.path().string()).value_or(""));
    return out;
  }

  // Starts the job and returns without waiting for its end. Its ASSERT leaves only this helper, so
  // callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
  void runLocalJob() {
    NuberoScheduleItem item = dueItem();
    item.backupType = NuberoScheduleItem::kLocalBackup;
    ASSERT_TRUE(store().write({item}));
    // Account kind 0, because a deduplicating account's job would fail on this drive for want of a
    // disk identifier.
    make(100, false, false, 0);
    runner->readReferenceFile();
  }

  std::string drive;
  bool mounted = false;
  std::unique_ptr<plomartest::WebDavServer> dav;
};

TEST_F(RunnerToTheWifiDevice, TheSmallFilesReachTheDeviceByteForByteAndCountOnceEach) {
  ASSERT_NO_FATAL_FAILURE(runLocalJob());
  ASSERT_TRUE(passUntil([&] { return runner->isIdle(); }));
  std::multiset<std::string> expected;
  for (int i = 0; i < 40; ++i) expected.insert(platform::fileio::readFile(tree + "/f" + std::to_string(i)).value_or(""));
  EXPECT_EQ(onTheDevice(), expected) << dav->accessLog();
  const std::string summary = summaries();
  EXPECT_NE(summary.find("Status: Success"), std::string::npos) << summary;
  EXPECT_NE(summary.find("Files backed up now: 40, "), std::string::npos) << summary;
  // The staging folder went with the job folder.
  EXPECT_FALSE(fs::exists(platform::text::format(keys.value("ScheduleBackupFolderPath"), {user})));
}

TEST_F(RunnerToTheWifiDevice, ADeviceThatGoesAwayMidRunFailsTheJobWithTheTransferErrorOfEachFileLeft) {
  ::setenv("ENGINE_SIM_SLOW_MS", "50", 1);
  ASSERT_NO_FATAL_FAILURE(runLocalJob());
  // Waits until the device has taken at least five uploads, so that it is lost in the middle of
  // the run. The second condition ends the wait if the job is over early, which would otherwise
  // last until the deadline.
  ASSERT_TRUE(passUntil([&] { return dav->requests("PUT") >= 5 || runner->isIdle(); }));
  dav->stop();
  ASSERT_TRUE(passUntil([&] { return runner->isIdle(); }));
  const std::string summary = summaries();
  EXPECT_NE(summary.find("Status: Failure"), std::string::npos) << summary;
  std::string log;
  // Reads every file of the folder, since the errors of single files stand in the session log and
  // not only in the summary.
  for (const auto& e : fs::directory_iterator(userPath("SessionLogsNewFolderPath") + "/Backup"))
    log += platform::fileio::readFile(e.path().string()).value_or("");
  EXPECT_NE(log.find("Error in transfer to device : "), std::string::npos) << log;
  // Arrived and failed files together are the set, each counted once; none below zero.
  const auto count = [&](const std::string& label) {
    const std::size_t at = summary.find(label);
    return at == std::string::npos ? -1 : std::atoi(summary.c_str() + at + label.size());
  };
  EXPECT_GE(count("Files backed up now: "), 1);
  std::size_t failures = 0;
  for (std::size_t at = log.find("Error in transfer to device : "); at != std::string::npos;
       at = log.find("Error in transfer to device : ", at + 1))
    ++failures;
  // With 7 files arrived there must be 33 error lines. A file counted both as arrived and as
  // failed, or one lost without a word, changes the sum.
  EXPECT_EQ(count("Files backed up now: ") + static_cast<int>(failures), 40) << summary << log;
}

TEST_F(RunnerToTheWifiDevice, ADeviceBehindALoginTakesTheFilesOnlyWithItsPassword) {
  const auto occurrencesOf = [](const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  // The right password comes first. The second round gets a new server with an empty folder, so
  // files found there could only have come in with the wrong password.
  for (const bool right : {true, false}) {
    SCOPED_TRACE(right ? "right password" : "wrong password");
    dav = std::make_unique<plomartest::WebDavServer>(plomartest::WebDavServer::Options{"device", "dev-pass"});
    // The new server has another address, so the template has to follow it before the runner is
    // made.
    keys.set("NuberoWifiWebdavURL", dav->baseURL() + "/%@/%@/%@/%@");
    writeFile(platform::text::format(keys.value("WifiDeviceLogin"), {home}),
              Value::dictionary({{"Username", "device"},
                                 {"Password", NSStringHalvernExtension::encryptedString(right ? "dev-pass" : "other").value_or("")}}));
    const std::string earlier = summaries();
    // The logs of the rounds are not deleted, so the wait below looks for one status more than
    // there was before and not simply for any status.
    const std::size_t before = occurrencesOf(earlier, "Status: ");
    ASSERT_NO_FATAL_FAILURE(runLocalJob());
    ASSERT_TRUE(passUntil([&] { return runner->isIdle() && occurrencesOf(summaries(), "Status: ") > before; }));
    // The summaries file keeps its records newest first: the job's own is the one status more.
    const std::string summary = summaries();
    const std::string status = right ? "Status: Success" : "Status: Failure";
    // Exactly one more record of the expected kind, so a success left from the first round cannot
    // pass for the result of the second.
    EXPECT_EQ(occurrencesOf(summary, status), occurrencesOf(earlier, status) + 1) << summary;
    if (right) {
      EXPECT_EQ(onTheDevice().size(), 40u) << dav->accessLog();
    } else {
      EXPECT_TRUE(onTheDevice().empty());
    }
    // The runner has to be gone before the next round replaces the server it was talking to.
    runner.reset();
  }
}

}  // namespace

namespace {

// A local job to a Wi-Fi storage device of another make: its share is the mounted drive, named in
// the console user's Wi-Fi drive list; the small files go there in archives unpacked in place.
class RunnerToAnotherMakersWifiDevice : public RunnerToTheWifiDevice {
 public:
  void SetUp() override {
    RunnerToTheWifiDevice::SetUp();
    // Asks for a fatal failure as well as for a skip: a failed ASSERT in the base's SetUp, such as
    // a mount that did not work, would otherwise not stop this one.
    if (IsSkipped() || HasFatalFailure()) return;
    // Without the address file the device no longer counts as the one reached over WebDAV, and the
    // name in the drive list below decides instead.
    fs::remove(platform::text::format(keys.value("WifiDeviceAddress"), {home}));
    // The profile is the console user: a login record of this process.
    const std::map<std::string, std::string> records = plomartest::accountAtTheConsole(keys, profile);
    // Checked first, because at() below would throw on an absent entry.
    ASSERT_EQ(records.count("PLOMAR_LOGIN_RECORDS"), 1u);
    HVUtility::MachineSources machine;
    // With logind left out and both record files taken from the test's folder, the answer to who
    // is at the console does not depend on the machine the test runs on.
    machine.askLogind = false;
    machine.utmpPath = records.at("PLOMAR_LOGIN_RECORDS") + "/utmp";
    machine.wtmpPath = records.at("PLOMAR_LOGIN_RECORDS") + "/wtmp";
    HVUtility::setMachineSourcesForTesting(machine);
    machineSet = true;
    // The list holds the drive's folder name, "Backup1", and not its whole path.
    writeFile(platform::text::format(keys.value("WifiDrivePath"), {home}),
              Value::dictionary({{"WifiDrive", Value::array({Value(std::string("Backup1"))})}}));
  }
  void TearDown() override {
    // The base ends the runner first, so no job is running when the machine's real sources come
    // back.
    RunnerToTheWifiDevice::TearDown();
    if (machineSet) HVUtility::setMachineSourcesForTesting(HVUtility::MachineSources{});
  }
  // Every file on the drive, by its path below the drive.
  std::map<std::string, std::string> onTheDrive() const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // Both the start and each step report errors through ec, so an unreadable folder ends the walk
    // instead of throwing. What was collected up to then is returned.
    for (auto it = fs::recursive_directory_iterator(drive, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file()) out[fs::relative(it->path(), drive).string()] = platform::fileio::readFile(it->path().string()).value_or("");
    return out;
  }
  bool machineSet = false;
};

// The files come out of their archive on the device byte for byte, each counted once; nothing
// goes to the WebDAV road and no archive is left on the drive.
TEST_F(RunnerToAnotherMakersWifiDevice, TheSmallFilesArriveUnpackedFromTheirArchiveOnTheDevice) {
  ASSERT_NO_FATAL_FAILURE(runLocalJob());
  ASSERT_TRUE(passUntil([&] { return runner->isIdle(); }));
  std::multiset<std::string> expected, found;
  for (int i = 0; i < 40; ++i) expected.insert(platform::fileio::readFile(tree + "/f" + std::to_string(i)).value_or(""));
  const std::map<std::string, std::string> files = onTheDrive();
  // The archives are looked for by path and the contents compared without the "_.chk" companions,
  // which are no files of the backup set.
  for (const auto& [path, bytes] : files) {
    EXPECT_EQ(path.find(".zip"), std::string::npos) << path;
    if (!platform::text::endsWith(path, "_.chk")) found.insert(bytes);
  }
  EXPECT_EQ(found, expected);
  // The WebDAV server runs in this fixture too, so a count of zero shows that the job did not use
  // it.
  EXPECT_EQ(dav->requests("PUT"), 0);
  const std::string summary = summaries();
  EXPECT_NE(summary.find("Status: Success"), std::string::npos) << summary;
  EXPECT_NE(summary.find("Files backed up now: 40, "), std::string::npos) << summary;
  EXPECT_FALSE(fs::exists(platform::text::format(keys.value("ScheduleBackupFolderPath"), {user})));
  // Such a device is fed by engine one alone.
  const std::string schedule = platform::fileio::readFile(keys.value("ScheduleTraceFilePath")).value_or("");
  EXPECT_NE(schedule.find("Will not start Engine Two for Local backup"), std::string::npos) << schedule;
  // The blank after the number belongs to the text that is searched for and keeps a longer number
  // from matching.
  EXPECT_NE(schedule.find("FireBackupProcessForEngine : 1 "), std::string::npos) << schedule;
  EXPECT_EQ(schedule.find("FireBackupProcessForEngine : 2 "), std::string::npos) << schedule;
}

}  // namespace

namespace {

// An engine run that finds the account's server gone asks the login script for its new server
// before the retry, once per job however often the server is gone, and the retry goes there.
TEST_F(RunnerInProcess, AServerGoneBeforeARetryIsLookedUpOncePerJobAndTheRetryGoesToTheNewServer) {
  plomartest::FixtureHttpsServer service;
  URLTransfer::setExtraCABundleFile(service.caFile());
  keys.set("UserDetailsWebHost", service.url(""));
  service.script("/cgi-bin/v1/user-details.cgi",
                 {plomartest::FixtureReply::withStatus(200, "<root><item message=\"SUCCESS\" accstat=\"Y\" acctype=\"HVSYNC\" "
                                                            "qarnsrvrip=\"localhost\" qarnwebsrvr=\"" + service.hostPort() +
                                                            "\"/></root>")});
  const std::string argsLog = keys.path("engine-args.log");
  ::setenv("ENGINE_SIM_ARGS_LOG", argsLog.c_str(), 1);
  ::setenv("ENGINE_SIM_NETWORK_ERROR", "nbqarn: getaddrinfo: 127.0.0.1: nodename nor servname provided, or not known\\nnbqarn: connect to server: Temporary failure in name resolution", 1);
  ::setenv("ENGINE_SIM_FAIL_KEY", "server-gone", 1);
  ::setenv("ENGINE_SIM_FAIL_FIRST", "2", 1);
  ::setenv("ENGINE_SIM_FAULT_AFTER", "1000000", 1);  // the error text fails the first two runs only
  NuberoScheduleItem item = dueItem();
  ASSERT_TRUE(store().write({item}));
  make();
  runner->readReferenceFile();
  // Being idle is not enough for the end of the wait; the summary has to be written too, as the
  // checks below read it.
  ASSERT_TRUE(passUntil([&] { return runner->isIdle() && summaries().find("Status: ") != std::string::npos; }));
  // TearDown() does not clear these variables. Left set, they would make the engines of later
  // tests in this process fail.
  for (const char* v : {"ENGINE_SIM_ARGS_LOG", "ENGINE_SIM_NETWORK_ERROR", "ENGINE_SIM_FAIL_KEY", "ENGINE_SIM_FAIL_FIRST",
                        "ENGINE_SIM_FAULT_AFTER"})
    ::unsetenv(v);
  URLTransfer::setExtraCABundleFile("");

  const std::string summary = summaries();
  EXPECT_NE(summary.find("Status: Success"), std::string::npos)
      << summary << platform::fileio::readFile(keys.value("ScheduleTraceFilePath")).value_or("")
      << platform::fileio::readFile(keys.value("DaemonTraceFilePath")).value_or("");
  // Two failed runs, one request; the password only in its body.
  const auto requests = service.requests("/cgi-bin/v1/user-details.cgi");
  // Two runs failed with the error of a server that is gone, yet only the first one led to a
  // request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // Target and path are equal, so the request has no query in which the password could show up.
  EXPECT_EQ(requests[0].target, requests[0].path);
  // The last engine run went to the server the script named, and the item keeps it.
  const std::string args = platform::fileio::readFile(argsLog).value_or("");
  // Takes the last use of the new server and the first use of the old one. If the old one did not
  // occur, find() would give npos, the largest value, and the comparison below would fail, so both
  // uses are required, in this order.
  const std::size_t last = args.rfind("@localhost::home");
  EXPECT_NE(last, std::string::npos) << args;
  EXPECT_LT(args.find("@127.0.0.1::home"), last) << args;
  const auto items = store().read().value_or(SchedulesArchive::Items{});
  ASSERT_EQ(items.size(), 1u);
  // The new server is stored with the item, so the next scheduled job starts with it.
  EXPECT_EQ(items[0].serverName, "localhost");
}

}  // namespace

namespace {

// An engine that must run again after a connection error but whose input list is gone by then
// ends the job saying it cannot go on, and the summary gives the same verdict.
TEST_F(RunnerInProcess, AnEngineWhoseListIsGoneWhenItShouldRunAgainEndsTheJobSayingItCannotGoOn) {
  // Read before the keys are pointed at the wrapper, because the wrapper has to call the real
  // engine.
  const std::string engine = keys.value("ExecuterPathQarn");
  // Made by the wrapper at its first run. It keeps the lists from being deleted a second time and
  // shows the test that the wrapper was used.
  const std::string marker = keys.path("first-run-ended");
  const std::string wrapper = keys.path("engine-losing-its-list");
  // The list goes once the first run has failed, as a cleaner of the state folder would take it.
  ASSERT_TRUE(platform::fileio::atomicWrite(
      wrapper,
      "#!/bin/sh\n\"" + engine + "\" \"$@\"\nrc=$?\nif [ ! -e \"" + marker + "\" ]; then : > \"" + marker +
          "\"; rm -f \"" + userPath("SchedulerSourceAFilePath") + "\" \"" + userPath("SchedulerSourceBFilePath") +
          "\"; fi\nexit $rc\n",
      0700));
  // All three engine keys lead to the wrapper, so it runs whichever of them the job chooses. It
  // passes the arguments on and returns the engine's own exit code, so the runner sees the real
  // failure.
  for (const char* key : {"ExecuterPathQarn", "ExecuterPathDedupQarn", "ExecuterPath"}) keys.set(key, wrapper);
  ::setenv("ENGINE_SIM_NETWORK_ERROR", "nbqarn: connect to server: Connection refused", 1);
  ::setenv("ENGINE_SIM_FAIL_KEY", "list-gone", 1);
  ::setenv("ENGINE_SIM_FAIL_FIRST", "1", 1);
  ::setenv("ENGINE_SIM_FAULT_AFTER", "1000000", 1);
  NuberoScheduleItem item = dueItem();
  ASSERT_TRUE(store().write({item}));
  make();
  runner->readReferenceFile();
  // The result is kept and judged only after the variables are cleared, since a failed ASSERT
  // would leave the test at once with them still set.
  const bool ended = passUntil([&] { return runner->isIdle() && summaries().find("Status: ") != std::string::npos; });
  for (const char* v : {"ENGINE_SIM_NETWORK_ERROR", "ENGINE_SIM_FAIL_KEY", "ENGINE_SIM_FAIL_FIRST", "ENGINE_SIM_FAULT_AFTER"})
    ::unsetenv(v);
  const std::string daemon = platform::fileio::readFile(keys.value("DaemonTraceFilePath")).value_or("");
  ASSERT_TRUE(ended) << daemon;
  // If the marker were absent, the lists would never have been deleted, and a failure found below
  // would have another cause.
  ASSERT_TRUE(fs::exists(marker)) << daemon << summaries() << platform::fileio::readFile(keys.value("ScheduleTraceFilePath")).value_or("");
  const std::string summary = summaries();
  EXPECT_NE(summary.find("Status: Failure"), std::string::npos) << summary;
  // The closing sentence stands in the session log, so all files of the folder are read and not
  // the summaries alone.
  std::string sessions;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(userPath("SessionLogsNewFolderPath") + "/Backup", ec))
    sessions += platform::fileio::readFile(e.path().string()).value_or("");
  EXPECT_NE(sessions.find("Unable to continue backup operation. Verify the log information above for more details."),
            std::string::npos)
      << sessions;
  // Even a job that could not go on hands its item back for the next time.
  EXPECT_TRUE(itemWaitsForItsNextTime(item));
}

}  // namespace
