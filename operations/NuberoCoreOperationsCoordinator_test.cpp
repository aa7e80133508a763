// The coordinator's admission rules, relays, completion order and current-jobs file, with the
// real controllers and a small manager over the manager base.

#include "operations/NuberoCoreOperationsCoordinator.h"

#include <thread>

#include "operations/CurrentJobsFile.h"
#include "operations/NuberoCoreOperationMainController.h"
#include "operations/OperationEntry.h"
#include "testing/operations/OperationsTestSupport.h"
#include "platform/Power.h"

namespace {

using namespace opstest;
using operations::CurrentJobsFile;

class Coordinator : public OperationsFixture {};

std::size_t jobsOf(const Value& jobs, const std::string& user) { return jobs[user].size(); }

TEST_F(Coordinator, ASecondBackupWaitsForTheFirstAndStartsWhenItEndsInTime) {
  coordinator->setWaitIntervalForTesting(1000ms);  // the real checks: the first run ends well within them
  coordinator->startCoreOperationWithDetails(request(0, 0), 0);
  std::shared_ptr<SmallManager> first = manager(0);
  ASSERT_TRUE(first && first->waitStarted());
  EXPECT_EQ(jobsOf(CurrentJobsFile::read(), user), 1u);

  std::thread second([&] { coordinator->startCoreOperationWithDetails(request(0, 0), 0); });
  std::this_thread::sleep_for(50ms);
  first->release();
  second.join();
  std::shared_ptr<SmallManager> next = manager(1);
  ASSERT_TRUE(next && next->waitStarted());
  EXPECT_EQ(jobsOf(CurrentJobsFile::read(), user), 1u);
  next->release();
  ASSERT_TRUE(waitUntil([&] { return !coordinator->doesOperationExistForUser(user, 0); }));
  EXPECT_EQ(jobsOf(CurrentJobsFile::read(), user), 0u);
}

TEST_F(Coordinator, ASecondBackupStillBlockedAfterThreeChecksIsDroppedAndItsRequesterTold) {
  coordinator->startCoreOperationWithDetails(request(0, 0), 0);
  ASSERT_TRUE(manager(0) && manager(0)->waitStarted());
  coordinator->startCoreOperationWithDetails(request(0, 0), 0);  // not the main loop: waits here
  EXPECT_EQ(managerCount(), 1u);
  EXPECT_EQ(jobsOf(CurrentJobsFile::read(), user), 1u);
  ASSERT_TRUE(app->waitForProgressType(6));
  const Value refused = app->progress().back();
  EXPECT_TRUE(refused["operationData"]["isRefused"].asBool());
  EXPECT_EQ(refused["operationData"]["completionStatus"].asInt(), 1);
  EXPECT_TRUE(coordinator->doesOperationExistForUser(user, 0));
}

TEST_F(Coordinator, AWaitAskedOnTheMainLoopNeverBlocksIt) {
  coordinator->startCoreOperationWithDetails(request(0, 0), 0);
  ASSERT_TRUE(manager(0) && manager(0)->waitStarted());
  coordinator->setWaitIntervalForTesting(300ms);
  bool returned = false;
  platform::mainQueue().async([&] {
    coordinator->startCoreOperationWithDetails(request(0, 0), 0);
    returned = true;
  });
  // The main loop keeps serving while the checks run elsewhere.
  ASSERT_TRUE(waitUntil([&] { return returned; }));
  bool served = false;
  platform::mainQueue().async([&] { served = true; });
  ASSERT_TRUE(waitUntil([&] { return served; }));
  ASSERT_TRUE(app->waitForProgressType(6));
  EXPECT_EQ(managerCount(), 1u);
}

TEST_F(Coordinator, ASecondRestoreIsRefusedAtOnceWhileABackupRunsBesideTheFirst) {
  platform::fileio::createDirectories(home + "/Restored");
  Value restore = request(2, 2);
  restore.set("operationData", Value::dictionary({{"restoreLocation", home + "/Restored"}}));
  coordinator->startCoreOperationWithDetails(restore, 0);
  ASSERT_TRUE(manager(0) && manager(0)->waitStarted());
  const auto before = std::chrono::steady_clock::now();
  coordinator->startCoreOperationWithDetails(restore, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms * 3);  // never waited three checks
  EXPECT_EQ(managerCount(), 1u);

  coordinator->startCoreOperationWithDetails(request(0, 0), 0);
  ASSERT_TRUE(manager(1) && manager(1)->waitStarted());
  EXPECT_EQ(jobsOf(CurrentJobsFile::read(), user), 2u);

  manager(0)->release();
  ASSERT_TRUE(waitUntil([&] { return !coordinator->doesOperationExistForUser(user, 2); }));
  EXPECT_TRUE(coordinator->doesOperationExistForUser(user, 0));
  const Value jobs = CurrentJobsFile::read();
  ASSERT_EQ(jobsOf(jobs, user), 1u);
  EXPECT_EQ(jobs[user].at(0)["operationType"].asInt(), 0);
}

TEST_F(Coordinator, DedupContinuousRequestsWhileABackupRunsKeepOnePendingThatStartsAfterIt) {
  coordinator->startCoreOperationWithDetails(request(0, 0), 0);
  ASSERT_TRUE(manager(0) && manager(0)->waitStarted());
  Value cdp = request(0, 0, 3);
  coordinator->startCoreOperationWithDetails(cdp, 3);
  Value another = cdp;
  another.set("profileName", "other");
  coordinator->startCoreOperationWithDetails(another, 3);
  std::optional<Value> pending = coordinator->pendingOperationForUser(user, "Backup");
  ASSERT_TRUE(pending);
  EXPECT_EQ((*pending)["profileName"].asString(), profile);  // the second was dropped

  manager(0)->release();
  ASSERT_TRUE(waitUntil([&] { return managerCount() == 2 && !coordinator->pendingOperationForUser(user, "Backup"); }));
  std::shared_ptr<SmallManager> next = manager(1);
  ASSERT_TRUE(next->waitStarted());
  EXPECT_EQ(coordinator->getOperationControllerForUser(user, 0)->opModelData()->operationStartType(), 3);
}

// An enumeration that only counts how often its parked protection changes are applied.
class CountingEnumeration : public EnumerationController {
 public:
  bool isEnumerationProgress() const override { return false; }
  bool isSyncCheckDone() const override { return true; }
  bool didSyncCompletedForBatch(std::int64_t) const override { return true; }
  bool isCdpChecksumIsInProgress() const override { return false; }
  int checksumCreationStatus() const override {
    const int now = status.load();
    ++asked;  // after the read: a case's status is not changed before its end has looked
    return now;
  }
  bool didSkipSyncCheck() const override { return false; }
  void performCDPOperationOnBackupOrEnumerationCompletion() override { ++applied; }
  std::atomic<int> status{2}, applied{0};
  mutable std::atomic<int> asked{0};
};

TEST_F(Coordinator, TheEndOfADedupAccountsOnlineBackupAppliesTheProtectionChangesParkedMeanwhile) {
  writeUserFile("NetworkBackupsetPath", Value::array({home + "/Documents"}));
  auto enumeration = std::make_shared<CountingEnumeration>();
  registry.addEnumerationController(enumeration, profile, user, "Online");
  struct Case {
    const char* name;
    long accountKind;
    int detailed, checksumState;
    bool applied;
  } cases[] = {
      {"an account without dedup", 0, 0, 2, false},
      {"a network-drive backup", 1, 1, 2, false},
      {"checksums still being made", 1, 0, 1, false},
      {"a dedup account by its settings", 1, 0, 2, true},
      {"another dedup account", 2, 0, 0, true},
  };
  int expected = 0, expectedAsks = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry.setShouldUpdateDedupType(true);  // the kind may change from case to case
    registry.setUserType(c.accountKind, user);
    enumeration->status = c.checksumState;
    const std::size_t n = managerCount();
    coordinator->startCoreOperationWithDetails(request(0, c.detailed), 0);
    ASSERT_TRUE(waitUntil([&] { return managerCount() > n; }));
    ASSERT_TRUE(manager(n)->waitStarted());
    manager(n)->release();
    ASSERT_TRUE(waitUntil([&] { return !coordinator->doesOperationExistForUser(user, 0); }));
    // The end of an online backup of a dedup account asks for the checksum state after the
    // operation has left the list: the next case's state is set only once it has.
    if (c.accountKind != 0 && c.detailed == 0) ++expectedAsks;
    ASSERT_TRUE(waitUntil([&] { return enumeration->asked.load() >= expectedAsks; }));
    if (c.applied) ++expected;
    ASSERT_TRUE(waitUntil([&] { return enumeration->applied.load() >= expected; }));
    EXPECT_EQ(enumeration->applied.load(), expected);
  }
}

TEST_F(Coordinator, StartTypesOutsideZeroToThreeDoNothing) {
  coordinator->startCoreOperationWithDetails(request(0, 0, 4), 4);
  coordinator->startCoreOperationWithDetails(request(0, 0, -1), -1);
  EXPECT_EQ(managerCount(), 0u);
  EXPECT_FALSE(coordinator->doesOperationExistForUser(user, 0));
}

TEST_F(Coordinator, ARequestWhoseNamesAreNotOnePlainComponentStartsNothingWhateverItsStartType) {
  const std::string escape = "../../../bob/.local/share/plomar/users/svcB";
  for (int start : {0, 1, 2, 3}) {
    Value r = request(0, 0, start);
    r.set("userName", escape);
    coordinator->startCoreOperationWithDetails(r, start);
    r = request(2, 0, start);
    r.set("profileName", "..");
    coordinator->startCoreOperationWithDetails(r, start);
  }
  EXPECT_EQ(managerCount(), 0u);
  EXPECT_FALSE(coordinator->doesOperationExistForUser(escape, 0));
  EXPECT_FALSE(coordinator->doesOperationExistForUser(user, 2));
  EXPECT_TRUE(app->progress().empty());
}

TEST_F(Coordinator, ABackupOfAnUnknownDetailedTypeCompletesWithAFailureAndFreesItsSlot) {
  coordinator->startCoreOperationWithDetails(request(0, 5), 0);
  ASSERT_TRUE(app->waitForProgressType(6));
  ASSERT_TRUE(waitUntil([&] { return !coordinator->doesOperationExistForUser(user, 0); }));
  EXPECT_EQ(app->progress().back()["operationData"]["completionStatus"].asInt(), 1);
  EXPECT_EQ(jobsOf(CurrentJobsFile::read(), user), 0u);
}

TEST_F(Coordinator, AScheduledRunIsHandedBackToTheScheduleRunnerInOrderAndReachesEveryMonitor) {
  coordinator->startCoreOperationWithDetails(request(0, 0, 1), 1);
  ASSERT_TRUE(manager(0) && manager(0)->waitStarted());
  ASSERT_TRUE(monitor->waitForProgressType(0));
  ASSERT_TRUE(app->waitForProgressType(0));
  manager(0)->release();
  ASSERT_TRUE(waitUntil([&] { return !coordinator->doesOperationExistForUser(user, 0); }));
  const std::vector<std::string> calls = scheduleRunner->all();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].rfind("reset", 0), 0u);
  EXPECT_EQ(calls[1], "completed {\"shouldShutDown\":false}");
  EXPECT_EQ(calls[2], "flag");
  ASSERT_TRUE(monitor->waitForProgressType(6));
  EXPECT_EQ(app->progress().back()["operationData"]["completionStatus"].asInt(), 0);
}

TEST_F(Coordinator, ABlockedProfileStartsNoScheduledRunUntilItsBlockEndsWhileAnInteractiveOneStillStarts) {
  operations::OperationEntry entry(*coordinator);
  registry.blockForProfile(profile, true, user);
  entry.startScheduleOperationWithDetails(request(0, 0, 1));
  EXPECT_EQ(managerCount(), 0u);
  // The refused job goes back to the runner as ended: its next time set, none counted as running.
  const std::vector<std::string> handedBack = scheduleRunner->all();
  ASSERT_EQ(handedBack.size(), 2u);
  EXPECT_EQ(handedBack[0].rfind("reset", 0), 0u);
  EXPECT_EQ(handedBack[1], "flag");
  entry.receivedCoreOperationMessageWithDetails(request(0, 0, 0));
  ASSERT_TRUE(manager(0) && manager(0)->waitStarted());
  manager(0)->release();
  ASSERT_TRUE(waitUntil([&] { return !coordinator->doesOperationExistForUser(user, 0); }));
  registry.blockForProfile(profile, false, user);
  entry.startScheduleOperationWithDetails(request(0, 0, 1));
  ASSERT_TRUE(manager(1) && manager(1)->waitStarted());
  manager(1)->release();
  ASSERT_TRUE(waitUntil([&] { return !coordinator->doesOperationExistForUser(user, 0); }));
}

TEST_F(Coordinator, AContinuousProtectionRunSendsNoProgressAtAll) {
  coordinator->startCoreOperationWithDetails(request(0, 0, 2), 2);
  ASSERT_TRUE(manager(0) && manager(0)->waitStarted());
  manager(0)->release();
  ASSERT_TRUE(waitUntil([&] { return !coordinator->doesOperationExistForUser(user, 0); }));
  EXPECT_TRUE(app->progress().empty());
  EXPECT_TRUE(monitor->progress().empty());
}

TEST_F(Coordinator, AStopWithACancelTypeCancelsAPausedRunAndIsIgnoredAfterTheEnd) {
  operations::OperationEntry entry(*coordinator);
  Value start = request(0, 0);
  entry.receivedCoreOperationMessageWithDetails(start);
  ASSERT_TRUE(manager(0) && manager(0)->waitStarted());
  Value pause = start;
  pause.set("actionType", 1);
  entry.receivedCoreOperationMessageWithDetails(pause);
  ASSERT_TRUE(app->waitForProgressType(4));
  auto controller = coordinator->getOperationControllerForUser(user, 0);
  Value stop = start;
  stop.set("actionType", 3);
  stop.set("operationData", Value::dictionary({{"cancelType", 5}}));
  entry.receivedCoreOperationMessageWithDetails(stop);
  ASSERT_TRUE(app->waitForProgressType(6));
  EXPECT_EQ(controller->opModelData()->operationCancellationType(), 5);
  EXPECT_EQ(controller->opModelData()->operationCurrentState(), 2);
  EXPECT_EQ(app->progress().back()["operationData"]["completionStatus"].asInt(), 2);
  stop.set("operationData", Value::dictionary({{"cancelType", 1}}));
  controller->cancelOperationWithDetails(stop);
  EXPECT_EQ(controller->opModelData()->operationCancellationType(), 5);
}

TEST_F(Coordinator, ALocalBackupRunningAsAWifiDiskRemovesTheJobRecordedWithItsRequestType) {
  ASSERT_TRUE(CurrentJobsFile::addJob(request(1, 8)));
  ASSERT_TRUE(CurrentJobsFile::addJob(request(2, 2)));
  ASSERT_TRUE(CurrentJobsFile::removeJob(user, 9));
  const Value jobs = CurrentJobsFile::read();
  ASSERT_EQ(jobsOf(jobs, user), 1u);
  EXPECT_EQ(jobs[user].at(0)["operationDetailedType"].asInt(), 2);
  ASSERT_TRUE(CurrentJobsFile::removeJob(user, 2));
  EXPECT_FALSE(CurrentJobsFile::read().contains(user));
}

TEST_F(Coordinator, EveryWriterOfTheCurrentJobsFileKeepsOneShape) {
  // An older writer left a user entry that is not an array.
  ASSERT_TRUE(platform::plist::writeFile(CurrentJobsFile::path(),
                                         Value::dictionary({{user, Value::dictionary({{"legacy", 1}})}})));
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      Value r = request(i % 2 == 0 ? 0 : 2, i % 2 == 0 ? 0 : 2);
      r.set("userName", "u" + std::to_string(i % 3));
      CurrentJobsFile::addJob(r);
    });
  }
  CurrentJobsFile::addJob(request(0, 0));
  for (auto& t : writers) t.join();
  const Value jobs = CurrentJobsFile::read();
  EXPECT_EQ(jobs[user].size(), 1u);
  EXPECT_EQ(jobs["u0"].size() + jobs["u1"].size() + jobs["u2"].size(), 8u);
  for (const auto& [name, list] : jobs.asDictionary()) EXPECT_TRUE(list.isArray()) << name;

  // An older-style job of the daemon controller joins the list as a record naming its type.
  ASSERT_TRUE(CurrentJobsFile::update([&](Value& all) { all.set("old", Value::dictionary({{"IntBackup", "alice"}})); }));
  EXPECT_TRUE(CurrentJobsFile::read()["old"].isDictionary());
  Value r = request(2, 2);
  r.set("userName", "old");
  CurrentJobsFile::addJob(r);
  const Value old = CurrentJobsFile::read()["old"];
  ASSERT_TRUE(old.isArray());
  ASSERT_EQ(old.size(), 2u);
  EXPECT_EQ(old.asArray()[0]["jobType"].asString(), "IntBackup");
  EXPECT_EQ(old.asArray()[0]["profileName"].asString(), "alice");
  EXPECT_TRUE(CurrentJobsFile::removeJob("old", 0));
  EXPECT_EQ(CurrentJobsFile::read()["old"].size(), 2u);  // the coordinator leaves the older-style record
}

TEST_F(Coordinator, ASoftLinkMarkWithoutLinksSurvivesTheCompletionAndOneWithLinksGoes) {
  const std::string folder = platform::text::format(keys.value("RootUserFolder"), {user});
  platform::fileio::createDirectories(folder);
  for (int present : {0, 1}) {
    ASSERT_TRUE(platform::plist::writeFile(folder + "/tempSoftLink.plist",
                                           Value::dictionary({{"isSoftLinkPresent", present}})));
    const std::size_t n = managerCount();
    coordinator->startCoreOperationWithDetails(request(0, 0), 0);
    ASSERT_TRUE(manager(n) && manager(n)->waitStarted());
    manager(n)->release();
    ASSERT_TRUE(waitUntil([&] { return !coordinator->doesOperationExistForUser(user, 0); }));
    EXPECT_EQ(platform::fileio::exists(folder + "/tempSoftLink.plist"), present == 0) << present;
  }
}

TEST_F(Coordinator, ManyThreadsStartingBackupsAndRestoresNeverRunTwoOfAKind) {
  platform::fileio::createDirectories(home + "/Restored");
  coordinator->setWaitIntervalForTesting(20ms);
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&, i] {
      Value r = i % 2 == 0 ? request(0, 0) : request(2, 2);
      if (i % 2) r.set("operationData", Value::dictionary({{"restoreLocation", home + "/Restored"}}));
      coordinator->startCoreOperationWithDetails(r, 0);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(managerCount(), 2u);
  const Value jobs = CurrentJobsFile::read();
  EXPECT_EQ(jobsOf(jobs, user), 2u);
}

}  // namespace

namespace {

using namespace opstest;

struct SleepRecordingRunner : RecordingScheduleRunner {
  void wakeSystemForUpcomingScheduleOperation() override { add("wakeForNext"); }
  void resetScheduledSleep() override { add("resetSleep"); }
};

class CoordinatorSleep : public OperationsFixture {
 protected:
  void SetUp() override {
    OperationsFixture::SetUp();
    runner = std::make_shared<SleepRecordingRunner>();
    seams.scheduleRunner = runner;
    platform::power::setBackendForTesting({{}, {}, {}, [this](const platform::Date& d) {
                                             wakes.push_back(d);
                                             return platform::power::Result::Done;
                                           }});
  }
  void TearDown() override {
    platform::power::setBackendForTesting({});
    OperationsFixture::TearDown();
  }
  std::shared_ptr<SleepRecordingRunner> runner;
  std::vector<platform::Date> wakes;
};

TEST_F(CoordinatorSleep, ARunningBackupThatAsksToKeepTheMachineAwakeArmsAWakeInFortySeconds) {
  coordinator->manageSystemSleepForCoreOperations(CoordinatorService::PowerEvent::WillSleep);
  EXPECT_EQ(runner->all(), std::vector<std::string>{"wakeForNext"});

  const std::string defaults = platform::text::format(keys.value("ApplicationUserDefault"), {home});
  platform::fileio::createDirectories(platform::text::deletingLastPathComponent(defaults));
  ASSERT_TRUE(platform::plist::writeFile(defaults, Value::dictionary({{user, Value::dictionary({{"SleepWakeupModeKey", true}})}})));
  coordinator->startCoreOperationWithDetails(request(0, 0), 0);
  ASSERT_TRUE(manager(0) && manager(0)->waitStarted());
  const double before = platform::Date::now().secondsSince1970;
  coordinator->manageSystemSleepForCoreOperations(CoordinatorService::PowerEvent::WillSleep);
  ASSERT_EQ(wakes.size(), 1u);
  EXPECT_GE(wakes[0].secondsSince1970, before + 40);
  EXPECT_EQ(runner->all().size(), 1u);  // the next scheduled job's wake was not asked for
  coordinator->manageSystemSleepForCoreOperations(CoordinatorService::PowerEvent::DidWake);
  EXPECT_EQ(runner->all().back(), "resetSleep");
}

}  // namespace
