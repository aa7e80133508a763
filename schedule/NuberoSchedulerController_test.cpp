/*
 * Drives the scheduler controller one tick at a time and checks what reaches the schedule store,
 * the operation entry and the power hooks. The fixture gives each test its own key table and home
 * folders, a clock that stands still until it is moved, and recording services in place of the
 * real ones. Most tests write items to the store, call readSchedulerSettingPlist as a single tick,
 * and read back the store, the recorded requests and the trace. A job is ended by three calls in
 * order: the plist reset, the completion and the flag reset. AccountRefreshTest adds a local HTTPS
 * server that answers the account script.
 */
#include "schedule/NuberoSchedulerController.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "daemon/NuberoDaemonController.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/URLTransfer.h"
#include "foundation/accounts/UserDS.h"
#include "platform/Clock.h"
#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/FixtureHttpsServer.h"
#include "testing/TempKeyTable.h"
#include "testing/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using platform::Date;
using platform::Value;
using Item = NuberoScheduleItem;

// Keeps a copy of each request under a mutex, since the watcher thread may call in while the test
// reads.
struct RecordingEntry : OperationEntryService {
  std::mutex m;
  std::vector<Value> starts;
  std::vector<std::pair<Value, int>> stops;
  std::vector<Value> cdpStops;
  int cdpRunningAnswers = 0;
  void startScheduleOperationWithDetails(const Value& d) override {
    std::lock_guard l(m);
    starts.push_back(d);
  }
  void stopOperationForOpDetails(const Value& d, int type) override {
    std::lock_guard l(m);
    stops.emplace_back(d, type);
  }
  bool isQarnCDPBackupRunning(const Value&) override {
    std::lock_guard l(m);
    // Counts down on each query, so 3 answers true three times and then false, which leaves -1. A
    // value below zero shows that the caller polled until it was told false.
    return cdpRunningAnswers-- > 0;
  }
  void stopQarnCDPBackupOperationWithDetails(const Value& d) override {
    std::lock_guard l(m);
    cdpStops.push_back(d);
  }
};

// Answers for the rest of the daemon: running simulates an ongoing operation, and wake requests
// are recorded and accepted.
struct RecordingCoordinator : CoordinatorService {
  std::mutex m;
  bool running = false;
  std::vector<Date> wakes;
  bool doesOperationExistForUser(const std::string&, int) override { return running; }
  Value getDetailsOfOngoingOperationForUser(const std::string&, int) override {
    // Start type 0 describes an operation that was not started by the schedule, which uses 1.
    return Value::dictionary({{"profile", "alice"}, {"startType", 0}, {"detailedType", 0}});
  }
  bool didWakeSystemOnDate(const Date& d) override {
    std::lock_guard l(m);
    wakes.push_back(d);
    return true;
  }
};

// Records the details and ignores the channel, so no session is needed for these tests.
struct RecordingRemote : RemoteManagementService {
  std::mutex m;
  std::vector<Value> invokes;
  std::vector<Value> addressChanges;
  void invokeConnectedChannels(const std::shared_ptr<RemoteSession>&, const Value& d) override {
    std::lock_guard l(m);
    invokes.push_back(d);
  }
  void checkForRemoteManageIpChangeWithUserInfo(const Value& d, const std::string&) override {
    std::lock_guard l(m);
    addressChanges.push_back(d);
  }
};

struct RecordingServerIndex : ServerIndexService {
  std::vector<Value> dedup;
  void deduplicationCheckMethodWithDetails(const Value& d) override { dedup.push_back(d); }
};

bool putPlist(const std::string& path, const Value& v) {
  // The parent folders are made first, so a test can write to a path whose folders do not exist
  // yet.
  platform::fileio::createDirectories(platform::text::deletingLastPathComponent(path), 0755);
  return platform::plist::writeFile(path, v);
}

// Times are local times in March 2026, like the clock times the scheduler works with, so the
// expectations do not depend on the machine's zone.
std::chrono::system_clock::time_point at(int day, int hour, int min, int sec) {
  return plomartest::localTime(2026, 3, day, hour, min, sec);  // 2026-03-02 is a Monday
}
Date dateAt(int day, int hour, int min, int sec) { return Date::fromTimePoint(at(day, hour, min, sec)); }
Date plus(Date d, double seconds) { return Date{d.secondsSince1970 + seconds}; }

class SchedulerTest : public ::testing::Test {
 protected:
  // The order matters: the homes and keys must exist before the sign-in file is written, and the
  // clock is set before the controllers are built.
  void SetUp() override {
    // alice is an account of her own, never the uid of the second account "nobody".
    home = keys.makeHome("alice", {64000, 64000});
    // Every web host of the table on loopback: no test talks to another machine.
    for (const char* key : {"NotifyEmailWebHost", "UserDetailsWebHost", "BackupSummaryWebHost"}) {
      keys.set(key, "https://127.0.0.1:1");
    }
    // This file is what signs svc in on alice's profile. Items of a user without one do not start.
    ASSERT_TRUE(putPlist(login("svc"), Value::dictionary({{"NuberoUsername", "svc"},
                                                          {"NuberoPassword",
                                                           NSStringHalvernExtension::encryptedString("pa&ss").value()}})));
    // Tests start on Monday 2 March at 10:00:00 unless they set another time.
    setNow(at(2, 10, 0, 0));
    NuberoDaemonController::Environment env;
    env.seams.operationEntry = entry;
    env.seams.coordinator = coordinator;
    env.seams.remoteManagement = remote;
    env.seams.serverIndex = serverIndex;
    env.registry = &registry;
    controller = std::make_unique<NuberoDaemonController>(std::move(env));
    runner = makeRunner();
  }
  void TearDown() override {
    // The runner goes first, while the clock and the daemon controller it uses are still in place.
    // Destroying it also stops its watcher thread.
    runner.reset();
    platform::Clock::setNowForTesting({});
  }

  // Builds a scheduler with no memory of earlier jobs, while the store on disk stays. Table tests
  // call it for each case, so that a job left in progress by one case does not block the next.
  std::unique_ptr<NuberoSchedulerController> makeRunner() {
    NuberoSchedulerController::Environment e;
    e.powerSources = [this] {
      // The hook may be called from a timer or watcher thread, so sources is read under the mutex.
      std::lock_guard l(powerMutex);
      return sources;
    };
    e.powerOff = [this] {
      ++powerOffs;
      return platform::power::Result::Done;
    };
    e.suspend = [this] {
      std::lock_guard l(powerMutex);
      ++suspends;
      // The results are used up from the front, and an empty list means success. With a single
      // NotReady the first try fails and the retry succeeds.
      if (suspendResults.empty()) return platform::power::Result::Done;
      const platform::power::Result r = suspendResults.front();
      suspendResults.erase(suspendResults.begin());
      return r;
    };
    e.consoleUser = [] { return std::optional<std::string>("alice"); };
    e.registry = &registry;
    e.intervals.cdpStopWait = 1ms;
    // The waits shrink to milliseconds: 10 before the idle check, then 3 * 1 before the suspend
    // and 6 * 1 before the retry.
    e.intervals.postJobSleepWait = 10ms;
    e.intervals.second = 1ms;
    auto r = std::make_unique<NuberoSchedulerController>(e);
    r->setDaemonController(*controller);
    return r;
  }

  // The clock is frozen at tp and moves only by another call, so a test can name the exact second
  // of a tick.
  void setNow(std::chrono::system_clock::time_point tp) {
    platform::Clock::setNowForTesting([tp] { return tp; });
  }
  void setNow(Date d) { setNow(d.toTimePoint()); }
  Date now() const { return Date::now(); }

  std::string login(const std::string& user) const {
    return home + "/.local/share/plomar/users/" + user + "/login-details.plist";
  }
  // Paths of this kind take the user as their single argument.
  std::string userFile(const std::string& key, const std::string& user = "svc") const {
    return platform::text::format(keys.value(key), {user});
  }
  // Paths of this kind take the home folder first and then the user; mixing up the two helpers
  // would fill the wrong slots.
  std::string homeFile(const std::string& key, const std::string& user = "svc") const {
    return platform::text::format(keys.value(key), {home, user});
  }

  static Item daily(Date time) {
    Item i;
    i.username = "svc: alice";
    i.nuberoUserName = "svc";
    i.profileName = "alice";
    i.frequency = Item::kDaily;
    // Whole seconds, so that a time written to the store can be compared for equality after it is
    // read back.
    i.scheduleTime = Date{std::floor(time.secondsSince1970)};
    return i;
  }
  SchedulesArchive store() const { return SchedulesArchive(); }
  void putStore(const SchedulesArchive::Items& items) { ASSERT_TRUE(store().write(items)); }
  // A store that can't be read looks empty here, so tests check the size before they index into
  // the list.
  SchedulesArchive::Items stored() const { return store().read().value_or(SchedulesArchive::Items{}); }
  std::size_t startCount() {
    std::lock_guard l(entry->m);
    return entry->starts.size();
  }
  Value lastStart() {
    std::lock_guard l(entry->m);
    return entry->starts.empty() ? Value() : entry->starts.back();
  }
  // A daily online backup due now, started by one tick.
  void startJob(Item item) {
    // Replaces the whole store with this one item, due at the current second, and runs one tick. A
    // failed ASSERT in here leaves just this helper, not the calling test.
    item.scheduleTime = Date{std::floor(now().secondsSince1970)};
    putStore({item});
    const std::size_t before = startCount();
    runner->readSchedulerSettingPlist();
    ASSERT_EQ(startCount(), before + 1);
    ASSERT_TRUE(runner->isAnyScheduleOperationInProgress());
  }
  // A trace that was not written yet reads as empty text, so searches in it simply find nothing.
  std::string scheduleTrace() const {
    return platform::fileio::readFile(keys.value("ScheduleTraceFilePath")).value_or("");
  }

  // Members are destroyed in reverse order, so the key table and the registry declared here
  // outlive the controllers that use them.
  plomartest::TempKeyTable keys;
  std::string home;
  UserDS registry;
  std::shared_ptr<RecordingEntry> entry = std::make_shared<RecordingEntry>();
  std::shared_ptr<RecordingCoordinator> coordinator = std::make_shared<RecordingCoordinator>();
  std::shared_ptr<RecordingRemote> remote = std::make_shared<RecordingRemote>();
  std::shared_ptr<RecordingServerIndex> serverIndex = std::make_shared<RecordingServerIndex>();
  std::unique_ptr<NuberoDaemonController> controller;
  std::unique_ptr<NuberoSchedulerController> runner;
  std::mutex powerMutex;
  std::vector<platform::power::PowerSource> sources;
  std::vector<platform::power::Result> suspendResults;
  std::atomic<int> powerOffs{0};
  std::atomic<int> suspends{0};
};

// ---- due rules ----

TEST_F(SchedulerTest, AWaitingItemIsDueUpTo60Minutes59SecondsLateOrLaterWithTheMissedJobSetting) {
  // At 10:00:00 an item of 08:59:01 is 3659 seconds late and still due, while one of 08:59:00 is
  // 3660 late and needs the missed-job setting. The restart mark makes an item due even hours
  // ahead, and a cancelled item is not due at all.
  struct Case {
    const char* name;
    double secondsLate;
    bool missedJobSetting;
    bool restartMark;
    int status;
    bool due;
  } cases[] = {
      {"30 s late", 30, false, false, 0, true},
      {"on time", 0, false, false, 0, true},
      {"60 min 59 s late", 3659, false, false, 0, true},
      {"61 min late", 3660, false, false, 0, false},
      {"61 min late with the missed-job setting", 3660, true, false, 0, true},
      {"30 s early", -30, true, false, 0, false},
      {"hours ahead with the restart mark", -3 * 3600, false, true, 0, true},
      {"30 s late but cancelled", 30, false, false, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written for each case, so the setting of the case before does not carry over.
    ASSERT_TRUE(putPlist(homeFile("NotificationDetailsFilePath"),
                         Value::dictionary({{"startMissedJobState", c.missedJobSetting}})));
    // A negative lateness puts the time ahead of the clock: -30 gives 10:00:30.
    Item item = daily(plus(now(), -c.secondsLate));
    item.scheduleBackupWillRestart = c.restartMark;
    item.status = c.status;
    putStore({item});
    entry->starts.clear();
    runner = makeRunner();
    runner->readSchedulerSettingPlist();
    EXPECT_EQ(startCount(), c.due ? 1u : 0u);
    if (c.due) {
      const SchedulesArchive::Items items = stored();
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(items[0].status, Item::kInProgress);
      // The start uses up the restart mark; if it stayed, the item would be due again at once
      // after the job.
      EXPECT_FALSE(items[0].scheduleBackupWillRestart);
    }
  }
}

// Builds its own runner, because the others have no watcher interval set and are ticked by hand.
TEST_F(SchedulerTest, TheWatcherThreadTicksOnItsOwnAndStartsADueItem) {
  NuberoSchedulerController::Environment e;
  e.consoleUser = [] { return std::optional<std::string>("alice"); };
  e.registry = &registry;
  e.powerSources = [] { return std::vector<platform::power::PowerSource>{}; };
  e.intervals.watch = 20ms;
  e.intervals.cdpStopWait = 1ms;
  runner = std::make_unique<NuberoSchedulerController>(e);
  putStore({daily(plus(now(), -30))});
  runner->inititalizeScheduler();
  runner->startScheduleWatching();
  // The daemon controller is handed over after the watcher has begun, so the thread must cope with
  // ticks that come before it.
  runner->setDaemonController(*controller);
  // The deadline uses the steady clock, since the platform clock stands still and would not run
  // out.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (startCount() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(startCount(), 1u);
  runner.reset();  // stops the watcher
}

TEST_F(SchedulerTest, OfTwoDueItemsOnlyTheFirstStartsAndMovesToTheEnd) {
  Item first = daily(plus(now(), -30));
  first.destination = "first";
  // Due for longer than the first item, yet it has to wait: the order in the store decides, not
  // the lateness.
  Item second = daily(plus(now(), -40));
  second.destination = "second";
  Item later = daily(plus(now(), 7200));
  later.destination = "later";
  putStore({first, second, later});
  runner->readSchedulerSettingPlist();
  ASSERT_EQ(startCount(), 1u);
  const SchedulesArchive::Items items = stored();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].destination, "second");
  EXPECT_EQ(items[1].destination, "later");
  // The started item moves to the end of the list, so the items behind it come up first at later
  // ticks.
  EXPECT_EQ(items[2].destination, "first");
  EXPECT_EQ(items[2].status, Item::kInProgress);
  EXPECT_EQ(items[0].status, Item::kWaiting);
  EXPECT_EQ(runner->currentConsideredScheduleItem()->destination, "first");
}

TEST_F(SchedulerTest, AnImmediateItemKeepsEveryOtherItemFromBeingConsidered) {
  Item due = daily(plus(now(), -30));
  // Two hours ahead and so not due itself, but its presence alone holds back the daily item that
  // is.
  Item immediate = daily(plus(now(), 7200));
  immediate.frequency = Item::kImmediate;
  putStore({due, immediate});
  runner->readSchedulerSettingPlist();
  EXPECT_EQ(startCount(), 0u);
  // The tick leaves the store as it was, so the daily item has not lost its time.
  EXPECT_EQ(stored(), (SchedulesArchive::Items{due, immediate}));
}

TEST_F(SchedulerTest, APastImmediateItemThatIsNotDueLeavesTheStoreAndTheOthersStay) {
  Item other = daily(plus(now(), 3600));
  // Two hours late without the missed-job setting is past being due. An immediate item has no next
  // time to move to, so it is removed instead.
  Item immediate = daily(plus(now(), -2 * 3600));
  immediate.frequency = Item::kImmediate;
  putStore({other, immediate});
  runner->readSchedulerSettingPlist();
  EXPECT_EQ(startCount(), 0u);
  EXPECT_EQ(stored(), (SchedulesArchive::Items{other}));
}

TEST_F(SchedulerTest, ADailyItemWhoseTimePassedMovesToItsNextClockTime) {
  // Two hours late without the missed-job setting: tomorrow at the same clock time.
  putStore({daily(dateAt(2, 8, 0, 0))});
  runner->readSchedulerSettingPlist();
  EXPECT_EQ(startCount(), 0u);
  // From 08:00 on the 2nd, with the clock at 10:00, the next 08:00 is on the 3rd.
  EXPECT_EQ(stored()[0].scheduleTime, dateAt(3, 8, 0, 0));
  // Days back at a clock time still ahead today: today at that time.
  putStore({daily(dateAt(1, 23, 0, 0))});
  setNow(at(5, 9, 0, 0));
  runner->readSchedulerSettingPlist();
  // The days in between are skipped rather than caught up one by one: from the 1st at 23:00, seen
  // on the 5th at 09:00, the item goes straight to the 5th at 23:00.
  EXPECT_EQ(stored()[0].scheduleTime, dateAt(5, 23, 0, 0));
}

TEST_F(SchedulerTest, AnItemOfAnAccountNotSignedInOnItsProfileNeverStarts) {
  Item other = daily(plus(now(), -30));
  // This user has no sign-in file in alice's home, which is what keeps the item from starting.
  other.nuberoUserName = "someone-else";
  other.username = "someone-else: alice";
  putStore({other});
  runner->readSchedulerSettingPlist();
  EXPECT_EQ(startCount(), 0u);
  // A sign-in borrowed from another home through a link does not count.
  const std::string bobHome = keys.makeHome("bob");
  // Here svc has a real sign-in on bob's profile, so the link below leads to an existing file and
  // is still not accepted.
  ASSERT_TRUE(putPlist(bobHome + "/.local/share/plomar/users/svc/login-details.plist", Value::dictionary()));
  const std::string borrowed = home + "/.local/share/plomar/users/borrowed";
  ASSERT_EQ(::symlink((bobHome + "/.local/share/plomar/users/svc").c_str(), borrowed.c_str()), 0);
  Item linked = daily(plus(now(), -30));
  linked.nuberoUserName = "borrowed";
  linked.username = "borrowed: alice";
  putStore({linked});
  runner->readSchedulerSettingPlist();
  EXPECT_EQ(startCount(), 0u);
  // A profile without a home has no store to hold its items.
  Item noHome = daily(plus(now(), -30));
  noHome.profileName = "ghost";
  // The write itself fails, so the tick that follows has no item of this profile to look at.
  EXPECT_FALSE(store().write({noHome}));
  runner->readSchedulerSettingPlist();
  EXPECT_EQ(startCount(), 0u);
}

// Runs the store editor (a program of its own, as another account's monitor is) to its end.
std::optional<int> storeEditor(const std::vector<std::string>& arguments, std::optional<uid_t> uid) {
  platform::ProcessOptions o;
  o.executable = SCHEDULE_STORE_EDITOR;
  o.arguments = arguments;
  o.uid = uid;
  std::unique_ptr<platform::Process> p = platform::Process::spawn(o);
  // A failed spawn and a run of over a minute both give nullopt, which equals neither of the exit
  // codes 0 and 1 the test expects.
  if (!p || !p->wait(60s)) return std::nullopt;
  return p->exitCode();
}

TEST_F(SchedulerTest, AnotherAccountPlantsNoJobThatRootRunsForTheFirstProfile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second account";
  constexpr uid_t kNobody = 65534;
  const std::string nobodyHome = keys.makeHome("nobody");
  // The second account must own its home to be able to write its own store there.
  ASSERT_EQ(::chown(nobodyHome.c_str(), kNobody, kNobody), 0);
  // The shared parent folders are opened for passage, so that the account can reach its own home
  // and a refusal does not come from these parents.
  ASSERT_EQ(::chmod(keys.root().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(keys.homeRoot().c_str(), 0755), 0);
  // Both stores exist before the editor runs, so the attempts below change stores that are already
  // there.
  ASSERT_TRUE(SchedulesArchive::forAccount("nobody").write({}));
  ASSERT_TRUE(SchedulesArchive::forAccount("alice").write({}));
  const std::string nobodys = SchedulesArchive::forAccount("nobody").path();
  // Jobs for alice's profile and alice's service user, written as the second account: into
  // alice's store (refused) and into its own, naming her profile or its own.
  const std::string dueNow = std::to_string(std::floor(now().secondsSince1970));
  // Exit code 1 stands for the refused write into alice's store; the two writes into the account's
  // own store below succeed with 0.
  EXPECT_EQ(storeEditor({"plant", SchedulesArchive::forAccount("alice").path(), "alice", "svc", dueNow}, kNobody),
            std::optional<int>(1));
  EXPECT_EQ(storeEditor({"plant", nobodys, "alice", "svc", dueNow}, kNobody), std::optional<int>(0));
  EXPECT_EQ(storeEditor({"plant", nobodys, "nobody", "svc", dueNow}, kNobody), std::optional<int>(0));
  // Confirms that both planted items are really in the store. Without this, zero starts could
  // simply mean there was nothing to run.
  ASSERT_EQ(SchedulesArchive(nobodys).read()->size(), 2u);
  runner->readSchedulerSettingPlist();
  EXPECT_EQ(startCount(), 0u);
  EXPECT_FALSE(runner->isAnyScheduleOperationInProgress());
  // The item is judged by the profile whose store holds it. svc is signed in on alice and not on
  // nobody, so the item is skipped.
  EXPECT_NE(scheduleTrace().find("Skipping schedule item of user svc as that user is not signed in on profile nobody"),
            std::string::npos);
  // Alice's own job in her own store runs.
  Item own = daily(now());
  // Shows that the skipped items do not hold up a genuine job in another store.
  own.frequency = Item::kImmediate;
  ASSERT_TRUE(SchedulesArchive::forAccount("alice").write({own}));
  runner->readSchedulerSettingPlist();
  ASSERT_EQ(startCount(), 1u);
  EXPECT_EQ(lastStart()["profileName"].asString(), "alice");
}

// Another process holding the lock of a store, until it is killed.
std::unique_ptr<platform::Process> holdStoreLock(const std::string& store, const std::string& marker) {
  platform::ProcessOptions o;
  o.executable = SCHEDULE_STORE_EDITOR;
  o.arguments = {"hold", store, marker};
  std::unique_ptr<platform::Process> holder = platform::Process::spawn(o);
  // Waits up to 2000 * 10 ms = 20 seconds for the marker, which says that the lock is held, and
  // gives up early if the process ends. A null result makes the caller's ASSERT fail.
  for (int i = 0; holder && i < 2000 && !platform::fileio::exists(marker) && holder->isRunning(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  if (!platform::fileio::exists(marker)) return nullptr;
  return holder;
}

TEST_F(SchedulerTest, AJobWhoseStoreIsLockedByAnotherProcessWaitsForTheNextTick) {
  const Item due = daily(plus(now(), -30));
  putStore({due});
  const std::string store = SchedulesArchive::forAccount("alice").path();
  std::unique_ptr<platform::Process> holder = holdStoreLock(store, keys.path("held"));
  ASSERT_TRUE(holder);
  // The store can be read but not changed. A job is not started unless it can first be marked as
  // in progress, so this tick starts nothing.
  runner->readSchedulerSettingPlist();
  EXPECT_EQ(startCount(), 0u);
  EXPECT_FALSE(runner->isAnyScheduleOperationInProgress());
  EXPECT_NE(scheduleTrace().find("Schedule store of profile alice could not be changed; the job is tried again at the "
                                 "next tick"),
            std::string::npos);
  // The item keeps its time and status, so it is still due once the lock is gone.
  EXPECT_EQ(stored(), (SchedulesArchive::Items{due}));
  holder->kill(9);
  // Waiting for the end of the process makes sure its lock has been released before the next tick.
  ASSERT_TRUE(holder->wait(60s));
  runner->readSchedulerSettingPlist();
  EXPECT_EQ(startCount(), 1u);
}

// A run started as scheduled with no schedule saved anywhere: its end has nothing to reset, and
// no tick tries again.
TEST_F(SchedulerTest, AnAfterJobResetWithNoStoreAtAllIsNotTriedAgain) {
  // The edit fails, but there is no store to read either, so the reset counts as done and nothing
  // is left pending.
  runner->resetSchedulerPlistAfterScheduleOperationWithDetails(Value::dictionary());
  runner->resetSchedulerFlagOnScheduleOperationCompletion();
  // A pending reset would be tried at the first tick and would put the text searched for below
  // into the trace.
  for (int tick = 0; tick < 2; ++tick) runner->readSchedulerSettingPlist();
  EXPECT_EQ(scheduleTrace().find("could not be changed"), std::string::npos) << scheduleTrace();
}

TEST_F(SchedulerTest, AnAfterJobResetKeptFromTheStoreByAnotherProcessIsDoneAtTheNextTick) {
  startJob(daily(now()));
  const Date started = stored()[0].scheduleTime;
  // Locked after the job has started, so the start could mark the item and the reset can't.
  std::unique_ptr<platform::Process> holder = holdStoreLock(SchedulesArchive::forAccount("alice").path(), keys.path("held"));
  ASSERT_TRUE(holder);
  runner->resetSchedulerPlistAfterScheduleOperationWithDetails(Value::dictionary());
  runner->scheduleOperationCompletedWithDetails(Value::dictionary());
  runner->resetSchedulerFlagOnScheduleOperationCompletion();
  // The in-memory flag is already cleared while the store still says in progress; the pending
  // reset has to close that gap.
  EXPECT_EQ(stored()[0].status, Item::kInProgress);
  EXPECT_NE(scheduleTrace().find("the reset is tried again at the next tick"), std::string::npos);
  holder->kill(9);
  ASSERT_TRUE(holder->wait(60s));
  runner->readSchedulerSettingPlist();
  const SchedulesArchive::Items items = stored();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].status, Item::kWaiting);
  // The retry gives the item its next daily time, a later one than the time it ran at.
  EXPECT_GT(items[0].scheduleTime.secondsSince1970, started.secondsSince1970);
  // The tick that does the late reset does not start the job a second time, because the item has
  // moved on to its next day.
  EXPECT_EQ(startCount(), 1u);
}

TEST_F(SchedulerTest, StartUpReturnsInterruptedItemsToWaitingAndConvertsOldFrequencies) {
  Item interrupted = daily(plus(now(), -5 * 3600));
  // Stands for a job that was cut off when the daemon ended. It goes back to waiting and keeps its
  // time at start-up; moving the time is left to later ticks.
  interrupted.status = Item::kInProgress;
  Item weekdays = daily(dateAt(4, 9, 0, 0));  // a Wednesday
  weekdays.frequency = Item::kWeekDays;
  Item selected = daily(plus(now(), 3600));
  // No days are given, and start-up fills in Monday to Friday, the numbers 1 to 5.
  selected.frequency = Item::kSelectedDays;
  Item pastImmediate = daily(plus(now(), -60));
  pastImmediate.frequency = Item::kImmediate;
  // An item of alice's own store that names no profile is hers.
  Item noProfile = daily(plus(now(), 3600));
  noProfile.profileName = "";
  ASSERT_TRUE(SchedulesArchive::forAccount("alice").write({interrupted, weekdays, selected, pastImmediate, noProfile}));
  runner->inititalizeScheduler();
  const SchedulesArchive::Items items = stored();
  // Five items went in; the immediate one whose time has passed is dropped.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].status, Item::kWaiting);
  EXPECT_EQ(items[0].scheduleTime, interrupted.scheduleTime);
  EXPECT_EQ(items[1].frequency, Item::kSelectedDays);
  // The single day comes from the item's own date: 4 March 2026 is a Wednesday, day 3 when Monday
  // is 1.
  EXPECT_EQ(items[1].selectedDaysForSchedule, (std::vector<std::int64_t>{3}));
  EXPECT_EQ(items[2].selectedDaysForSchedule, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(items[3].profileName, "alice");
  EXPECT_NE(scheduleTrace().find("Initializing scheduler for the first time"), std::string::npos);
}

// ---- next-run rules ----

TEST(SchedulerNextRun, AfterARunEachFrequencyAdvancesToItsNextTime) {
  plomartest::TempKeyTable keys;
  // In each row time is when the job was planned, now is when it ended and next is the expected
  // new time. Hourly from 06:30 seen at 10:05 gives 10:30, so missed hours are skipped. Monthly
  // from 31 January gives 28 February, the last day of that month. Immediate and one-time items
  // keep their time and become completed.
  struct Case {
    const char* name;
    int frequency;
    std::vector<std::int64_t> days;
    Date time;
    Date now;
    Date next;
    int status;
  } cases[] = {
      {"daily", Item::kDaily, {}, dateAt(2, 10, 0, 0), dateAt(2, 10, 5, 0), dateAt(3, 10, 0, 0), Item::kWaiting},
      {"daily, days behind", Item::kDaily, {}, dateAt(1, 22, 0, 0), dateAt(5, 10, 0, 0), dateAt(5, 22, 0, 0),
       Item::kWaiting},
      {"Monday and Thursday after Monday", Item::kSelectedDays, {1, 4}, dateAt(2, 10, 0, 0), dateAt(2, 10, 30, 0),
       dateAt(5, 10, 0, 0), Item::kWaiting},
      {"Monday only after Monday", Item::kSelectedDays, {1}, dateAt(2, 10, 0, 0), dateAt(2, 10, 30, 0),
       dateAt(9, 10, 0, 0), Item::kWaiting},
      {"hourly", Item::kHourly, {}, dateAt(2, 10, 0, 0), dateAt(2, 10, 5, 0), dateAt(2, 11, 0, 0), Item::kWaiting},
      {"hourly, hours behind", Item::kHourly, {}, dateAt(2, 6, 30, 0), dateAt(2, 10, 5, 0), dateAt(2, 10, 30, 0),
       Item::kWaiting},
      {"monthly on the 31st", Item::kMonthly, {}, Date::fromTimePoint(plomartest::localTime(2026, 1, 31, 9, 0, 0)),
       Date::fromTimePoint(plomartest::localTime(2026, 1, 31, 9, 5, 0)),
       Date::fromTimePoint(plomartest::localTime(2026, 2, 28, 9, 0, 0)), Item::kWaiting},
      {"immediate", Item::kImmediate, {}, dateAt(2, 10, 0, 0), dateAt(2, 10, 5, 0), dateAt(2, 10, 0, 0),
       Item::kCompleted},
      {"one time", Item::kOneTime, {}, dateAt(2, 10, 0, 0), dateAt(2, 10, 5, 0), dateAt(2, 10, 0, 0),
       Item::kCompleted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Item item;
    item.frequency = c.frequency;
    item.selectedDaysForSchedule = c.days;
    item.scheduleTime = c.time;
    item.status = Item::kInProgress;
    // Status first and then time, the same order as in the reset after a job.
    NuberoSchedulerController::setStatusForItem(item);
    NuberoSchedulerController::setScheduleTimeForItem(item, c.now);
    EXPECT_EQ(item.status, c.status);
    EXPECT_EQ(item.scheduleTime, c.next) << item.scheduleTimeString();
  }
}

TEST(SchedulerNextRun, ThePassedTimeOfAnHourlyOrMonthlyItemComesRoundAgain) {
  Item hourly;
  hourly.frequency = Item::kHourly;
  hourly.scheduleTime = dateAt(2, 7, 15, 0);
  std::optional<Item> next = NuberoSchedulerController::itemAfterCrossedTime(hourly, dateAt(2, 10, 0, 0));
  ASSERT_TRUE(next);
  // The minute is kept and the missed hours are passed over: from 07:15, seen at 10:00, the next
  // run is at 10:15.
  EXPECT_EQ(next->scheduleTime, dateAt(2, 10, 15, 0));
  Item once;
  once.frequency = Item::kImmediate;
  // An immediate item has no next time, and nullopt tells the caller so.
  EXPECT_FALSE(NuberoSchedulerController::itemAfterCrossedTime(once, dateAt(2, 10, 0, 0)));
}

// ---- skip rules ----

TEST_F(SchedulerTest, EachSkipRuleRefusesWithItsTextAndGivesTheItemItsNextTime) {
  // Each row arranges one reason to skip and names the text, the log type and the view-logs flag
  // it must lead to. The item is due in every row, so a missing start comes from the skip rule and
  // not from its time.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int backupType;
    const char* text;
    std::int64_t logsType;
    bool viewLogs;
  };
  const std::string statusFile = keys.value("SchedulerStatusFilePath");
  const std::string reindex = keys.value("DatabaseReIndexingStatusPath");
  // The switch of a single account, next to the one in statusFile that applies to the schedules as
  // a whole.
  const std::string ownSwitch = platform::text::format(keys.value("AccountSchedulerStatusFilePath"), {"alice"});
  const Case cases[] = {
      {"schedules disabled", [&] { plomartest::writeWholeFile(statusFile, "0"); }, 0,
       "You have disabled all scheduled jobs.", 5, false},
      {"the account's own jobs disabled", [&] { plomartest::writeWholeFile(ownSwitch, "0"); }, 0,
       "You have disabled all scheduled jobs.", 5, false},
      {"mobile-only plan", [&] { putPlist(userFile("UserInfoPath"), Value::dictionary({{"plan_type", "MobileOnly"}})); },
       0,
       "Your current plan allows data backup only from mobiles. Upgrade your account to backup unlimited computers and "
       "devices.",
       5, true},
      {"low battery",
       [&] {
         // 15 percent lies below the user's limit of 20, and the limit counts because
         // batteryButtonStatus is on.
         sources = {{"BAT0", 15, std::nullopt}};
         putPlist(home + "/.config/plomar/user-defaults.plist",
                  Value::dictionary({{"svc", Value::dictionary({{"batteryButtonStatus", 1}, {"batteryPercent", 20}})}}));
       },
       0, "Backup has been skipped due to low battery.", 5, true},
      {"interactive backup running", [&] { coordinator->running = true; }, 0,
       "Scheduled backup has been skipped because Interactive backup is in progress. The scheduled backup may "
       "reinitiate at the next scheduled frequency.",
       1, true},
      {"quota of an rsync account",
       [&] {
         registry.setUserType(3, "svc");
         // The sizes are stored encrypted, as the account refresh writes them; 150 used of 100 is
         // over the quota.
         putPlist(userFile("UserDetailsPath"),
                  Value::dictionary({{"TOTALQUOTASIZE", NSStringHalvernExtension::encryptedString("100").value()},
                                     {"USEDQUOTASIZE", NSStringHalvernExtension::encryptedString("150").value()}}));
       },
       0, "Quota exceeded. For further backups, upgrade your account.", 5, true},
      {"local backup: ejected destination while re-indexing", [&] { plomartest::writeWholeFile(reindex, "1"); }, 1,
       "Unable to perform scheduled local backup as destination volume has been ejected or lack proper permissions. "
       "Please choose another volume.",
       5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The files and states of the earlier rows are removed first, so that only the reason arranged
    // next can apply.
    platform::fileio::removeFile(statusFile);
    platform::fileio::removeFile(ownSwitch);
    platform::fileio::removeFile(reindex);
    platform::fileio::removeFile(userFile("UserInfoPath"));
    platform::fileio::removeFile(userFile("UserDetailsPath"));
    platform::fileio::removeFile(home + "/.config/plomar/user-defaults.plist");
    sources.clear();
    coordinator->running = false;
    c.arrange();
    runner = makeRunner();
    // A new runner has not looked at the power sources yet, so the reading is taken before the
    // tick that depends on it.
    runner->checkForBatteryPower();
    Item item = daily(plus(now(), -30));
    item.backupType = c.backupType;
    putStore({item});
    entry->starts.clear();
    runner->readSchedulerSettingPlist();
    EXPECT_EQ(startCount(), 0u);
    EXPECT_EQ(runner->errorMsg(), c.text);
    EXPECT_EQ(runner->logsUpdateType(), c.logsType);
    EXPECT_EQ(runner->shouldAddViewLogsWithDetail(), c.viewLogs);
    EXPECT_FALSE(runner->isAnyScheduleOperationInProgress());
    const SchedulesArchive::Items items = stored();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].status, Item::kWaiting);
    // A skipped job is not tried again at the same time; it moves on by one day, like one that
    // ran.
    EXPECT_EQ(items[0].scheduleTime, plus(item.scheduleTime, 86400));
  }
}

// ---- start requests ----

TEST_F(SchedulerTest, TheStartRequestNamesTheItemsAccountProfileAndOperation) {
  // An unset operation type means that the key must be absent from the request, as for the unknown
  // backup type 7.
  struct Case {
    const char* name;
    int scheduleType;
    int backupType;
    long userKind;
    std::optional<int> operationType;
    std::optional<int> detailedType;
    int serverType;
  } cases[] = {
      {"online backup", 0, 0, 0, 0, 0, 0},
      {"local backup", 0, 1, 1, 1, 8, 1},
      {"network drive backup", 0, 2, 2, 0, 1, 1},
      {"other backup type", 0, 7, 3, std::nullopt, std::nullopt, 3},
  };
  const std::string drive = keys.mediaRoot() + "/disk";
  platform::fileio::createDirectories(drive, 0755);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry.setShouldUpdateDedupType(true);
    registry.setUserType(c.userKind, "svc");
    registry.setShouldUpdateDedupType(false);
    // The newline at the end checks that the path is trimmed before it goes into the request.
    plomartest::writeWholeFile(homeFile("DestinationDrivePath"), drive + "\n");
    runner = makeRunner();
    Item item = daily(now());
    item.scheduleType = c.scheduleType;
    item.backupType = c.backupType;
    // Sets the item directly, so the requests can be examined without a store, a tick or the skip
    // rules.
    runner->setCurrentConsideredScheduleItem(item);
    const Value r = runner->startRequest();
    EXPECT_EQ(r["userName"].asString(), "svc");
    EXPECT_EQ(r["profileName"].asString(), "alice");
    EXPECT_EQ(r["operationStartType"].asInt(), 1);
    EXPECT_EQ(r["actionType"].asInt(), 0);
    EXPECT_EQ(r["serverType"].asInt(), c.serverType);
    // A missing key and a key holding 0 must not be mixed up, since 0 is the type of an online
    // backup.
    EXPECT_EQ(r["operationType"].isNull() ? std::nullopt : std::optional<int>(r["operationType"].asInt()),
              c.operationType);
    EXPECT_EQ(r["operationDetailedType"].isNull() ? std::nullopt
                                                  : std::optional<int>(r["operationDetailedType"].asInt()),
              c.detailedType);
    // For the other backup types the key is missing, which reads as empty text here.
    EXPECT_EQ(r["operationData"]["localBackupDestination"].asString(), c.backupType == 1 ? drive : "");
    const Value stop = runner->stopRequest();
    EXPECT_TRUE(stop["actionType"].isNull());
    // User kind 3 is sent as server type 3 at the start but as 0 at the stop.
    EXPECT_EQ(stop["serverType"].asInt(), c.userKind == 1 || c.userKind == 2 ? 1 : 0);
  }
}

TEST_F(SchedulerTest, AScheduledRestoreGoesOnlyIntoAFolderItsAccountMayWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another account";
  // "nobody" is a real account of the machine, with a home in the test's folders.
  const std::string nobodyHome = keys.makeHome("nobody");
  ASSERT_TRUE(putPlist(nobodyHome + "/.local/share/plomar/users/svc/login-details.plist",
                       Value::dictionary({{"NuberoUsername", "svc"}})));
  const std::string own = nobodyHome + "/restored";
  const std::string foreign = keys.path("root-only");
  platform::fileio::createDirectories(own, 0755);
  platform::fileio::createDirectories(foreign, 0755);
  // The folder belongs to the account the job runs for. The other one stays with root at mode
  // 0755, where others may read but not write.
  ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
  Item restore = daily(now());
  restore.scheduleType = Item::kRestoreJob;
  // Not one of the three backup types, so the request's type 2 must come from scheduleType.
  restore.backupType = 3;
  restore.profileName = "nobody";
  restore.username = "svc: nobody";
  const std::string restorePath = nobodyHome + "/.local/share/plomar/users/svc/RestorePath";

  ASSERT_TRUE(plomartest::writeWholeFile(restorePath, foreign));
  putStore({restore});
  runner->readSchedulerSettingPlist();
  // The refusal also clears the in-progress flag, or the second try further down could not start.
  EXPECT_EQ(startCount(), 0u);
  EXPECT_FALSE(runner->isAnyScheduleOperationInProgress());

  ASSERT_TRUE(plomartest::writeWholeFile(restorePath, own));
  restore.scheduleTime = Date{std::floor(now().secondsSince1970)};
  // The refused run moved the stored item to a later day, so a fresh copy that is due now replaces
  // it.
  putStore({restore});
  runner->readSchedulerSettingPlist();
  ASSERT_EQ(startCount(), 1u);
  EXPECT_EQ(lastStart()["operationType"].asInt(), 2);
  EXPECT_EQ(lastStart()["operationData"]["restoreLocation"].asString(), own);
  // Ends the started job as far as the flag goes, so that the next tick is free to start another.
  runner->resetSchedulerFlagOnScheduleOperationCompletion();

  // Without a destination file the restore goes where the operation puts it by default.
  ASSERT_TRUE(platform::fileio::removeFile(restorePath));
  putStore({restore});
  runner->readSchedulerSettingPlist();
  ASSERT_EQ(startCount(), 2u);
  // No destination file leaves the key out altogether, unlike a refused destination, which would
  // have stopped the job.
  EXPECT_FALSE(lastStart()["operationData"].asDictionary().count("restoreLocation"));
}

TEST_F(SchedulerTest, AStartedJobMarksTheUsersFileIndexDetailsWhenTheyExist) {
  const std::string details = userFile("LDBDetailsFilePath");
  // The extra key shows that the file is updated and not replaced.
  ASSERT_TRUE(putPlist(details, Value::dictionary({{"kept", 1}})));
  ASSERT_TRUE(putPlist(home + "/.config/plomar/user-defaults.plist",
                       Value::dictionary({{"svc", Value::dictionary({{"AutomaticSync", true}})}})));
  startJob(daily(now()));
  const Value marks = platform::plist::readFile(details).value_or(Value());
  EXPECT_EQ(marks["kept"].asInt(), 1);
  EXPECT_TRUE(marks["IsScheduleBackupRun"].toBool());
  EXPECT_TRUE(marks["ISAutosyncEnabled"].toBool());
  EXPECT_NE(marks["BKPTimestamp"].asString().find("+0000"), std::string::npos);
}

TEST_F(SchedulerTest, ABackupJobStopsContinuousProtectionFirstAndWaitsForIt) {
  // Three queries answer that the backup is still running and the fourth that it has stopped.
  entry->cdpRunningAnswers = 3;
  startJob(daily(now()));
  ASSERT_EQ(entry->cdpStops.size(), 1u);
  EXPECT_EQ(entry->cdpStops[0]["userName"].asString(), "svc");
  EXPECT_EQ(entry->cdpStops[0]["profileName"].asString(), "alice");
  // The counter ends at -1, so the start waited for the answer that the backup had stopped instead
  // of giving up early.
  EXPECT_LT(entry->cdpRunningAnswers, 0);
}

// ---- cut-off and battery stops ----

TEST_F(SchedulerTest, ARunningJobIsStoppedAtItsCutOffTime) {
  // Each row gives a cut-off and the time of one tick, both as hour, minute and second. With
  // 22:00:45 the stop holds from 15 + 30 = 45, so 22:00:15 stops and 22:00:14 does not. The tick
  // at 22:03:10 is past the whole minute and stops because the job began before it.
  struct Case {
    const char* name;
    std::array<int, 3> cutoff;
    std::array<int, 3> tick;
    bool enabled;
    bool stops;
  } cases[] = {
      {"22:00:45 from 22:00:15", {22, 0, 45}, {22, 0, 15}, true, true},
      {"22:00:45 not at 22:00:14", {22, 0, 45}, {22, 0, 14}, true, false},
      {"22:00:00 at 22:00:59", {22, 0, 0}, {22, 0, 59}, true, true},
      {"22:00:00 not at 21:59:59", {22, 0, 0}, {21, 59, 59}, true, false},
      {"disabled", {22, 0, 0}, {22, 0, 10}, false, false},
      {"a tick held up past the cut-off minute", {22, 0, 45}, {22, 3, 10}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cut-off carries the date of the 1st while the job runs on the 2nd, so a stop proves that
    // only its clock time counts.
    ASSERT_TRUE(putPlist(userFile("NotificationDetailsRootFilePath"),
                         Value::dictionary({{"EnableCutoffTimeKey", c.enabled},
                                            {"CutoffTimeKey", dateAt(1, c.cutoff[0], c.cutoff[1], c.cutoff[2])}})));
    // The job starts at 21:00, so the first cut-off after it falls on the same evening.
    setNow(at(2, 21, 0, 0));
    runner = makeRunner();
    entry->starts.clear();
    entry->stops.clear();
    startJob(daily(now()));
    setNow(at(2, c.tick[0], c.tick[1], c.tick[2]));
    runner->readSchedulerSettingPlist();
    ASSERT_EQ(entry->stops.size(), c.stops ? 1u : 0u);
    if (c.stops) {
      // Cancellation type 1 is the cut-off; the battery test expects 2.
      EXPECT_EQ(entry->stops[0].second, 1);
      EXPECT_EQ(entry->stops[0].first["operationType"].asInt(), 0);
      EXPECT_EQ(entry->stops[0].first["userName"].asString(), "svc");
    }
    // The tick that stops the job must not start it again.
    EXPECT_EQ(startCount(), 1u);
  }
  // The cut-off is a failure of the day in the user's failed-days record.
  const Value record = platform::plist::readFile(userFile("BackupFailCountFilePath")).value_or(Value());
  EXPECT_EQ(record["BackupFailureMsg"].asString(), "Backup failed due to cutoff");
}

// The cut-off file is the account's own (its monitor changes it) or root's: one another account
// could have written stops nothing.
TEST_F(SchedulerTest, ACutOffOnlyTheAccountOrRootCouldHaveWrittenStopsTheJob) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as another account";
  // Ownership and mode decide here, while the content is the same valid cut-off in each row. Write
  // permission for the group is enough to have the account's own file ignored.
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool stops;
  } cases[] = {
      {"root's", 0, 0644, true},
      {"the account's own", 64000, 0600, true},
      {"another account's", 64001, 0600, false},
      {"the account's own, writable by the group", 64000, 0660, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = userFile("NotificationDetailsRootFilePath");
    ASSERT_TRUE(putPlist(path, Value::dictionary({{"EnableCutoffTimeKey", true}, {"CutoffTimeKey", dateAt(1, 22, 0, 0)}})));
    // Owner and mode are set after the write, since each row writes the file anew.
    ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    setNow(at(2, 21, 0, 0));
    runner = makeRunner();
    entry->stops.clear();
    startJob(daily(now()));
    // Ten seconds into the cut-off minute, so a missing stop can only come from the owner or the
    // mode.
    setNow(at(2, 22, 0, 10));
    runner->readSchedulerSettingPlist();
    EXPECT_EQ(entry->stops.size(), c.stops ? 1u : 0u);
  }
}

TEST_F(SchedulerTest, AJobIsStoppedWhenTheBatteryFallsToTheUsersPercentage) {
  sources = {{"BAT0", 80, std::nullopt}};
  ASSERT_TRUE(putPlist(home + "/.config/plomar/user-defaults.plist",
                       Value::dictionary({{"svc", Value::dictionary({{"batteryButtonStatus", 1}, {"batteryPercent", 20}})}})));
  runner->checkForBatteryPower();
  Item local = daily(now());
  // Despite the variable's name this is a network drive backup, which is why the stop request
  // below carries detailed type 1.
  local.backupType = Item::kNetworkDriveBackup;
  startJob(local);
  // At 80 percent a tick leaves the job alone.
  runner->readSchedulerSettingPlist();
  EXPECT_TRUE(entry->stops.empty());
  // Exactly the user's percentage is already low enough to stop. The tick reads the power sources
  // itself, so no separate check is called.
  sources = {{"BAT0", 20, std::nullopt}};
  runner->readSchedulerSettingPlist();
  ASSERT_EQ(entry->stops.size(), 1u);
  EXPECT_EQ(entry->stops[0].second, 2);
  EXPECT_EQ(entry->stops[0].first["operationDetailedType"].asInt(), 1);
}

// ---- completion ----

TEST_F(SchedulerTest, TheCompletionHandBackGivesTheItemItsNextRunOrItsRestart) {
  startJob(daily(now()));
  const Date started = stored()[0].scheduleTime;
  // Cancelled with a restart asked for: waiting, same time, restart mark; due at the next tick.
  runner->resetSchedulerPlistAfterScheduleOperationWithDetails(Value::dictionary({{"shouldRestartSchedule", 1}}));
  runner->scheduleOperationCompletedWithDetails(Value::dictionary({{"shouldShutDown", false}}));
  // The first two calls leave the flag set, so no other job can start until the third one clears
  // it.
  EXPECT_TRUE(runner->isAnyScheduleOperationInProgress());
  runner->resetSchedulerFlagOnScheduleOperationCompletion();
  EXPECT_FALSE(runner->isAnyScheduleOperationInProgress());
  SchedulesArchive::Items items = stored();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].status, Item::kWaiting);
  EXPECT_TRUE(items[0].scheduleBackupWillRestart);
  EXPECT_EQ(items[0].scheduleTime, started);
  // Five hours after the item's time it would be too late without the restart mark, as the
  // missed-job setting is off.
  setNow(at(2, 15, 0, 0));
  runner->readSchedulerSettingPlist();
  ASSERT_EQ(startCount(), 2u);
  // Completed: a day later, waiting.
  runner->resetSchedulerPlistAfterScheduleOperationWithDetails(Value::dictionary());
  runner->scheduleOperationCompletedWithDetails(Value::dictionary());
  runner->resetSchedulerFlagOnScheduleOperationCompletion();
  items = stored();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].status, Item::kWaiting);
  EXPECT_FALSE(items[0].scheduleBackupWillRestart);
  // The next time is counted from the planned 10:00 and not from the restart at 15:00, so the
  // clock time does not drift.
  EXPECT_EQ(items[0].scheduleTime, plus(started, 86400));
  EXPECT_EQ(platform::fileio::readFile(keys.value("SchedulerState")).value_or(""), "0");
  EXPECT_EQ(powerOffs.load(), 0);
}

TEST_F(SchedulerTest, AnImmediateJobLeavesTheStoreAndAShutDownJobPowersTheMachineOff) {
  // The pause file is written only where this folder exists.
  platform::fileio::createDirectories(userFile("RootUserFolder"), 0770);
  ASSERT_TRUE(putPlist(home + "/.config/plomar/user-defaults.plist",
                       Value::dictionary({{"svc", Value::dictionary({{"SleepWakeupModeKey", true}})}})));
  // With the idle marker in place the sleep path would really suspend, so the zero suspends below
  // are meaningful.
  ASSERT_TRUE(plomartest::writeWholeFile(keys.value("SystemIdleStateFilePath"), ""));
  Item immediate = daily(now());
  immediate.frequency = Item::kImmediate;
  startJob(immediate);
  // Woken for the job: without the power-off it would be put back to sleep.
  ASSERT_TRUE(runner->shouldPreventSystemSleepForOngoingScheduleOperation());
  runner->resetSchedulerPlistAfterScheduleOperationWithDetails(Value::dictionary());
  runner->scheduleOperationCompletedWithDetails(Value::dictionary({{"shouldShutDown", true}}));
  runner->resetSchedulerFlagOnScheduleOperationCompletion();
  // The immediate item becomes completed in the reset and is then removed in the same call.
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(powerOffs.load(), 1);
  EXPECT_EQ(suspends.load(), 0);
  EXPECT_TRUE(runner->didWakeUpSystemFromSleepDuringBackup());  // the sleep path was never taken
  EXPECT_EQ(platform::fileio::readFile(userFile("RootUserFolder") + "/pause.txt").value_or(""), "0");
}

TEST_F(SchedulerTest, AMachineWokenForAJobSleepsAgainAfterItWithoutHoldingTheCaller) {
  ASSERT_TRUE(putPlist(home + "/.config/plomar/user-defaults.plist",
                       Value::dictionary({{"svc", Value::dictionary({{"SleepWakeupModeKey", true}})}})));
  startJob(daily(now()));
  EXPECT_TRUE(runner->shouldPreventSystemSleepForOngoingScheduleOperation());
  ASSERT_EQ(coordinator->wakes.size(), 1u);
  // The wake is asked for 40 seconds ahead of the tick.
  EXPECT_EQ(coordinator->wakes[0], plus(now(), 40));
  EXPECT_TRUE(runner->didWakeUpSystemFromSleepDuringBackup());
  ASSERT_TRUE(plomartest::writeWholeFile(keys.value("SystemIdleStateFilePath"), ""));
  // The machine is not ready at first: one retry.
  suspendResults = {platform::power::Result::NotReady};
  runner->resetSchedulerPlistAfterScheduleOperationWithDetails(Value::dictionary());
  runner->scheduleOperationCompletedWithDetails(Value::dictionary());
  runner->resetSchedulerFlagOnScheduleOperationCompletion();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The sleep runs on timers in the background, so the test polls the trace for the last message
  // before it checks the counts.
  while (scheduleTrace().find("Retry:Putting system into sleep mode sucessfully") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // The first try and its single retry.
  EXPECT_EQ(suspends.load(), 2);
  EXPECT_NE(scheduleTrace().find("Putting System to sleep after schedule operation due to force wake as system in idle state"),
            std::string::npos);
  EXPECT_FALSE(runner->didWakeUpSystemFromSleepDuringBackup());
  // The job has ended, so sleep is no longer held off and no new wake is asked for.
  EXPECT_FALSE(runner->shouldPreventSystemSleepForOngoingScheduleOperation());
}

TEST_F(SchedulerTest, TheMachineIsWokenForTheEarliestComingJobOfAUserWhoAskedForIt) {
  ASSERT_TRUE(putPlist(home + "/.config/plomar/user-defaults.plist",
                       Value::dictionary({{"svc", Value::dictionary({{"SleepWakeupModeKey", true}})}})));
  Item past = daily(plus(now(), -3600));
  Item soon = daily(plus(now(), 2 * 3600));
  Item later = daily(plus(now(), 5 * 3600));
  // The earliest of the coming jobs, but this user has no wake setting in alice's defaults, so it
  // is passed over.
  Item otherUser = daily(plus(now(), 1800));
  otherUser.nuberoUserName = "other";
  // Stored out of order on purpose: the result must be the job in 2 hours, not the first in the
  // list or the one already past.
  putStore({later, past, otherUser, soon});
  runner->wakeSystemForUpcomingScheduleOperation();
  ASSERT_EQ(coordinator->wakes.size(), 1u);
  EXPECT_EQ(coordinator->wakes[0], soon.scheduleTime);
  EXPECT_EQ(runner->scheduledSystemWakeDate(), soon.scheduleTime);
  // Woken early by the user: the planned wake is forgotten.
  runner->resetScheduledSleep();
  EXPECT_FALSE(runner->scheduledSystemWakeDate());
  EXPECT_FALSE(runner->didWakeUpSystemFromSleepDuringBackup());
}

TEST_F(SchedulerTest, TheFailedDaysReminderIsShownOnceUntilTheRecordIsCleared) {
  const std::string recordPath = userFile("BackupFailCountFilePath");
  // No interval is set, so 2 days apply: the last notice is 2 days and 60 seconds old, which makes
  // 2, a multiple of 2. The failure is 3 days old and the success 5, so both are past the one-day
  // minimum.
  ASSERT_TRUE(putPlist(recordPath, Value::dictionary({{"BackupFailUser", "svc"},
                                                      {"IsPopShown", false},
                                                      {"PoupNotifyTime", plus(now(), -2 * 86400 - 60)},
                                                      {"BackupFailTime", plus(now(), -3 * 86400 - 60)},
                                                      {"BackupSuccessTime", plus(now(), -5 * 86400 - 60)}})));
  // The item is an hour ahead, so the tick starts nothing and the reminder is seen on its own.
  putStore({daily(plus(now(), 3600))});
  runner->readSchedulerSettingPlist();
  Value record = platform::plist::readFile(recordPath).value_or(Value());
  EXPECT_TRUE(record["IsPopShown"].toBool());
  EXPECT_EQ(record["PoupNotifyTime"].asDate(), std::optional<Date>(now()));
  EXPECT_EQ(runner->logsUpdateType(), 4);
  // Shown: nothing more until the report writer clears the flag.
  runner->readSchedulerSettingPlist();
  // The second tick sets the log type back and shows nothing, since the record is now marked as
  // shown.
  EXPECT_EQ(runner->logsUpdateType(), 0);
}

TEST_F(SchedulerTest, RemovingAUsersSchedulesKeepsOtherProfilesAndUsers) {
  Item mine = daily(plus(now(), 3600));
  Item otherProfile = mine;
  otherProfile.profileName = "bob";
  // bob needs a home before the write, because each profile's items are kept in its own store.
  keys.makeHome("bob");
  Item otherUser = mine;
  otherUser.nuberoUserName = "other";
  putStore({mine, otherProfile, otherUser});
  runner->removeAllSchJobFromAllProfileForAUserFromPlist("svc", "alice");
  // alice's remaining item comes before bob's, so the two are listed in another order than they
  // were written.
  EXPECT_EQ(stored(), (SchedulesArchive::Items{otherUser, otherProfile}));
}

// ---- daily account refresh ----

class AccountRefreshTest : public SchedulerTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, because it points this host at a closed local port; the address
    // of the test server must then replace it.
    SchedulerTest::SetUp();
    // The server's certificate is signed by its own authority, which the transfer has to be told
    // about.
    URLTransfer::setExtraCABundleFile(server.caFile());
    URLTransfer::setTimeoutOverrideForTesting(std::chrono::seconds(10));
    keys.set("UserDetailsWebHost", server.url(""));
    ASSERT_TRUE(putPlist(userFile("UserInfoPath"), Value::dictionary({{"accstat", "Y"}})));
  }
  void TearDown() override {
    // These settings are shared by the whole process, so they are put back before the next test.
    URLTransfer::setExtraCABundleFile(std::nullopt);
    URLTransfer::setTimeoutOverrideForTesting(std::nullopt);
    SchedulerTest::TearDown();
  }
  static plomartest::FixtureReply reply(const std::string& attributes) {
    return plomartest::FixtureReply::withStatus(200, "<?xml version=\"1.0\"?><root><user " + attributes + "/></root>");
  }
  std::size_t scriptCalls() const { return server.requestCount(kScript); }
  // The three calls that end a job, in the order they must come: the store, the follow-up steps,
  // then the flag that lets the next job start.
  void completeJob() {
    runner->resetSchedulerPlistAfterScheduleOperationWithDetails(Value::dictionary());
    runner->scheduleOperationCompletedWithDetails(Value::dictionary());
    runner->resetSchedulerFlagOnScheduleOperationCompletion();
  }

  static constexpr const char* kScript = "/cgi-bin/v1/user-details.cgi";
  plomartest::FixtureHttpsServer server;
};

TEST_F(AccountRefreshTest, TheRepliesUpdateTheAccountFilesAndAnswerWhetherTheAccountIsUsable) {
  struct Case {
    const char* name;
    plomartest::FixtureReply answer;
    bool result;
    const char* accstat;
  };
  // A configuration status of M overrides an active account and is stored as its status. A wrong
  // password or no answer returns false but leaves the stored status at Y, since neither says
  // anything about the account's state.
  const Case cases[] = {
      {"active", reply("accstat=\"Y\" acctype=\"HVWIN\" server2=\"srv.example\" server5=\"quota.example\" "
                       "quota=\"1073741824\" quota_used=\"0\""),
       true, "Y"},
      {"cancelled", reply("accstat=\"C\""), false, "C"},
      {"maintenance by configuration", reply("accstat=\"Y\" cnfgstatus=\"M\""), false, "M"},
      {"wrong password", reply("message=\"FAILURE\" desc=\"passwords do not match\""), false, "Y"},
      {"no answer", plomartest::FixtureReply::failing(plomartest::FixtureReply::Failure::CloseWithoutAnswer), false,
       "Y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The status is set back to Y, so a cancelled or maintenance result of one row does not show
    // up in the next.
    ASSERT_TRUE(putPlist(userFile("UserInfoPath"), Value::dictionary({{"accstat", "Y"}})));
    server.script(kScript, {c.answer});
    // Old requests are dropped, so the first one found below belongs to this row.
    server.clearRequests();
    Item item = daily(now());
    putStore({item});
    runner = makeRunner();
    runner->setCurrentConsideredScheduleItem(item);
    EXPECT_EQ(runner->callUserScriptAndUpdateUserDetails(), c.result);
    const Value info = platform::plist::readFile(userFile("UserInfoPath")).value_or(Value());
    EXPECT_EQ(info["accstat"].asString(), c.accstat);
    ASSERT_GE(scriptCalls(), 1u);
    const plomartest::CapturedRequest request = server.requests(kScript).front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.form.at("username"), "svc");
    // The password holds an ampersand, which would split the form in two if it were sent without
    // encoding.
    EXPECT_EQ(request.form.at("password"), "pa&ss");
  }
  // The active reply's quota and server reached the local files and the store.
  server.script(kScript, {cases[0].answer});
  Item item = daily(now());
  putStore({item});
  runner->setCurrentConsideredScheduleItem(item);
  ASSERT_TRUE(runner->callUserScriptAndUpdateUserDetails());
  const Value details = platform::plist::readFile(userFile("UserDetailsPath")).value_or(Value());
  // The reply gives bytes and the file holds megabytes as text with six decimals: 1073741824 /
  // (1024 * 1024) = 1024.
  EXPECT_EQ(details["TOTALQUOTASIZE"].asString(), NSStringHalvernExtension::encryptedString("1024.000000").value());
  EXPECT_EQ(details["USEDQUOTASIZE"].asString(), NSStringHalvernExtension::encryptedString("0.000000").value());
  // server2 becomes the item's server and server5 its quota server.
  EXPECT_EQ(stored()[0].serverName, "srv.example");
  EXPECT_EQ(stored()[0].quotaServerName, "quota.example");
}

TEST_F(AccountRefreshTest, TheScriptIsCalledAtMostOnceADayAndAgainAfterAFailure) {
  server.script(kScript, {reply("accstat=\"Y\"")});
  startJob(daily(now()));
  EXPECT_EQ(scriptCalls(), 1u);
  completeJob();
  // Ten hours later: no call; the job starts.
  setNow(at(2, 20, 0, 0));
  startJob(daily(now()));
  EXPECT_EQ(scriptCalls(), 1u);
  completeJob();
  // Twenty-five hours after the refresh: called again, and it fails; the job starts anyway.
  server.script(kScript, {reply("accstat=\"C\"")});
  // The last good refresh was on the 2nd at 10:00, so this is 25 hours later and past the one-day
  // limit.
  setNow(at(3, 11, 0, 0));
  entry->starts.clear();
  // The cancelled answer makes the refresh fail, yet the job is still started.
  startJob(daily(now()));
  EXPECT_EQ(scriptCalls(), 2u);
  completeJob();
  // The failure left the old date: the next job tries again.
  setNow(at(3, 12, 0, 0));
  entry->starts.clear();
  startJob(daily(now()));
  // Just one hour after the last call, but that one failed and did not count as a refresh.
  EXPECT_EQ(scriptCalls(), 3u);
}

TEST_F(AccountRefreshTest, UnchangedRemoteManagementAddressesWriteNoFile) {
  const std::string last = platform::text::format(keys.value("LastUserLoginDetailsFilePath"), {home});
  const Value stored = Value::dictionary({{"NuberoUsername", "svc"}, {"remote_manage_server_https", "rm.example"}});
  ASSERT_TRUE(putPlist(last, stored));
  ASSERT_TRUE(putPlist(login("svc"), stored));
  ASSERT_TRUE(putPlist(userFile("UserInfoPath"), Value::dictionary({{"accstat", "Y"}, {"remote_manage_server_https", "rm.example"}})));
  // The raw text is compared, so even a rewrite that changed the layout alone would be noticed.
  const std::string before = plomartest::readWholeFile(last);
  runner->setCurrentConsideredScheduleItem(daily(now()));
  // The address equals the stored one, so neither the file nor the remote service may be touched.
  runner->writeChangedRemoteManageIPToLoginPlistForUser("svc", "alice",
                                                        Value::dictionary({{"remote_manage_server_https", "rm.example"}}));
  EXPECT_EQ(plomartest::readWholeFile(last), before);
  EXPECT_TRUE(remote->addressChanges.empty());
  runner->writeChangedRemoteManageIPToLoginPlistForUser(
      "svc", "alice", Value::dictionary({{"remote_manage_server_https", "rm2.example"}, {"remote_manage_server", "rm2"}}));
  ASSERT_EQ(remote->addressChanges.size(), 1u);
  EXPECT_EQ(remote->addressChanges[0]["remote_manage_server_https"].asString(), "rm2.example");
  // The plain server address is passed on under another key than the one it arrives with.
  EXPECT_EQ(remote->addressChanges[0]["remotemanageServer"].asString(), "rm2");
}

}  // namespace
