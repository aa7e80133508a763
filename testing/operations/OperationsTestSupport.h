/*
 * Lets a test run the operations coordinator with its surroundings replaced by recorders. The
 * coordinator gets its managers from the maker installed in SetUp, which returns SmallManager
 * objects; each reports its start, then holds its operation open until the test calls release or
 * the operation is stopped. What the coordinator sends out ends up in the two FrameSocket peers
 * and the RecordingScheduleRunner. Work arrives on several threads, so each recorder has its own
 * lock, and TearDown must release the managers before the fixture goes.
 */
#pragma once
// Shared pieces of the operations tests: a key table with one signed-in account, a registry whose
// peers keep the frames written to them, a coordinator of the test's own with a recording
// schedule runner, and a small manager that drives the manager base until the real backup and
// restore managers stand.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/accounts/UserDS.h"
#include "operations/NuberoCoreOperationManager.h"
#include "operations/NuberoCoreOperationsCoordinator.h"
#include "operations/OperationManagers.h"
#include "platform/Dispatch.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/TempKeyTable.h"

namespace opstest {

using namespace std::chrono_literals;
using platform::Value;

// Bounds each timed wait in this header. The wait for release inside SmallManager has no limit of
// its own, so a forgotten release lasts until TearDown.
constexpr auto kWait = 10s;

// A peer connection that keeps what is written to it.
class FrameSocket : public PeerSocket {
 public:
  std::uint16_t localPort() const override { return 4242; }
  void writeFrame(const std::string&, long, const std::string& body, long) override {
    std::lock_guard lock(mutex_);
    frames_.push_back(platform::json::parse(body).value_or(Value()));
    changed_.notify_all();
  }
  std::vector<Value> progress() const {
    std::lock_guard lock(mutex_);
    std::vector<Value> out;
    for (const Value& f : frames_) {
      if (f["type"].asString() == "operationProgress") out.push_back(f);
    }
    return out;
  }
  std::vector<std::int64_t> progressTypes() const {
    std::vector<std::int64_t> out;
    for (const Value& f : progress()) out.push_back(f["progressType"].asInt());
    return out;
  }
  // Waits until `count` progress messages of that type came.
  bool waitForProgressType(std::int64_t type, std::size_t count = 1) {
    // Counts all matching frames since the socket was made, not just new ones: with types 1, 1, 2
    // stored, asking for two of type 1 returns at once. The test reads frames_ directly because
    // progress() would lock the same mutex again.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] {
      std::size_t n = 0;
      for (const Value& f : frames_) n += f["type"].asString() == "operationProgress" && f["progressType"].asInt() == type;
      return n >= count;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Value> frames_;
};

struct RecordingScheduleRunner : ScheduleRunnerService {
  void resetSchedulerPlistAfterScheduleOperationWithDetails(const Value& v) override { add("reset " + platform::json::serialize(v)); }
  void scheduleOperationCompletedWithDetails(const Value& v) override { add("completed " + platform::json::serialize(v)); }
  void resetSchedulerFlagOnScheduleOperationCompletion() override { add("flag"); }
  // One list for the three kinds of call keeps their order across kinds, so a test can check that
  // a "completed ..." entry came before "flag".
  void add(const std::string& s) {
    std::lock_guard lock(mutex);
    calls.push_back(s);
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::mutex mutex;
  std::vector<std::string> calls;
};

// A manager that prepares the operation through the base, reports its start, and then waits
// until the test releases it or the operation is stopped; the completion goes through the base.
class SmallManager : public operations::NuberoCoreOperationManager {
 public:
  // Blocks the calling thread for as long as the operation is held open. If
  // shouldContinueOperation says no, the wait is skipped and started_ stays false, so waitStarted
  // runs to its limit and returns false. The completion at the end is reported on each of these
  // paths, stopped runs included.
  void startOperationExecutionWithDetails(const Value& request) override {
    setOperationDataWithDetails(request);
    if (auto* d = controllerDelegate()) d->operationDidStart();
    if (shouldContinueOperation()) {
      started();
      std::unique_lock lock(mutex_);
      released_.wait(lock, [&] { return release_ || operationData()->operationCurrentState() >= 2; });
    }
    // A released run did its one file: the session log, whose verdict the peers get, says done.
    if (release_ && operationData()->operationCurrentState() < 2) {
      // The stats are a copy, so they take effect only through setProgressStatsModel, which must
      // come before the completion call that reports them. One file considered and one succeeded
      // make the counts agree.
      auto stats = progressStatsModel();
      stats.fileCountConsideredForEngine = 1;
      stats.fileCountSuccessForEngine = 1;
      setProgressStatsModel(stats);
    }
    updateControllerWithOperationCompletion();
  }
  void cancelOperation() override {
    // The base goes first, so the state it leaves is in place when the waiter checks again. Taking
    // the lock before notifying means the waiter cannot miss the signal between its check and its
    // sleep.
    NuberoCoreOperationManager::cancelOperation();
    std::lock_guard lock(mutex_);
    released_.notify_all();
  }
  void release() {
    // The flag stays set, so a release that comes before the run starts makes the later wait
    // return at once.
    std::lock_guard lock(mutex_);
    release_ = true;
    released_.notify_all();
  }
  bool waitStarted() {
    std::unique_lock lock(mutex_);
    return startedCv_.wait_for(lock, kWait, [&] { return started_; });
  }

 private:
  void started() {
    std::lock_guard lock(mutex_);
    started_ = true;
    startedCv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable released_, startedCv_;
  bool release_ = false, started_ = false;
};

class OperationsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    home = keys.makeHome(profile);
    writeUserFile("LoginDetailsFilePath", Value::dictionary({{"NuberoUsername", user}, {"serverName", "127.0.0.1"}}));
    writeUserFile("BackupsetPath", Value::array({home + "/Documents"}));
    platform::fileio::createDirectories(home + "/Documents");
    registry.addEntryForUser(user, profile, app, true);
    registry.addEntryForUser(user, profile, monitor, false);
    // Set before completed() is called, because its result replaces seams as a whole and has to
    // carry the recording runner along.
    seams.scheduleRunner = scheduleRunner;
    seams = seams.completed();
    // The coordinator gets the addresses of registry and seams. Both are declared before it, so
    // the fixture drops its own reference to the coordinator before they are destroyed.
    coordinator->setRegistry(&registry);
    coordinator->setServices(&seams);
    coordinator->setWaitIntervalForTesting(100ms);
    operations::setOperationManagerMaker([this](operations::ManagerKind kind) -> std::shared_ptr<operations::NuberoCoreOperationManager> {
      std::lock_guard lock(managersMutex);
      // Kind and manager are added under one lock, so kinds[i] tells what managers[i] was asked
      // for.
      kinds.push_back(kind);
      auto m = std::make_shared<SmallManager>();
      managers.push_back(m);
      managersChanged.notify_all();
      return m;
    });
  }
  void TearDown() override {
    std::vector<std::shared_ptr<SmallManager>> all;
    {
      // The list is copied so that release, which takes each manager's own lock, is called without
      // holding managersMutex; a maker call on another thread is not held up.
      std::lock_guard lock(managersMutex);
      all = managers;
    }
    for (auto& m : all) m->release();
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // Turns the main loop instead of sleeping, so completions that need the main thread can run
    // and the controllers can go. The maker is cleared only afterwards, since it holds a pointer
    // to this fixture.
    while (!coordinator->getAllOperationController().empty() && std::chrono::steady_clock::now() < deadline) {
      platform::runMainLoopFor(10ms);
    }
    operations::setOperationManagerMaker({});
  }

  void writeUserFile(const std::string& key, const Value& v) {
    const std::string path = platform::text::format(keys.value(key), {home, user});
    platform::fileio::createDirectories(platform::text::deletingLastPathComponent(path));
    ASSERT_TRUE(platform::plist::writeFile(path, v));
  }

  Value request(int type, int detailed, int start = 0) const {
    return Value::dictionary({{"userName", user},
                              {"profileName", profile},
                              {"operationType", type},
                              {"operationDetailedType", detailed},
                              {"operationStartType", start},
                              {"serverType", 0},
                              {"actionType", 0}});
  }

  // Managers are numbered in the order they were made, so manager(0) waits for the first. It
  // returns null at the limit, which the caller must check, and it does not turn the main loop
  // while it waits, unlike waitUntil.
  std::shared_ptr<SmallManager> manager(std::size_t i) {
    std::unique_lock lock(managersMutex);
    if (!managersChanged.wait_for(lock, kWait, [&] { return managers.size() > i; })) return nullptr;
    return managers[i];
  }
  std::size_t managerCount() {
    std::lock_guard lock(managersMutex);
    return managers.size();
  }
  // The condition runs on the calling thread, at least once, and again after each 5 ms turn of the
  // main loop, so it may depend on work queued there. It should take no lock that this work needs
  // for long.
  bool waitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      platform::runMainLoopFor(5ms);
    }
    return true;
  }

  plomartest::TempKeyTable keys;
  const std::string user = "svc";
  const std::string profile = "alice";
  std::string home;
  UserDS registry;
  std::shared_ptr<FrameSocket> app = std::make_shared<FrameSocket>();
  std::shared_ptr<FrameSocket> monitor = std::make_shared<FrameSocket>();
  std::shared_ptr<RecordingScheduleRunner> scheduleRunner = std::make_shared<RecordingScheduleRunner>();
  DaemonSeams seams;
  std::shared_ptr<operations::NuberoCoreOperationsCoordinator> coordinator =
      std::make_shared<operations::NuberoCoreOperationsCoordinator>();
  std::mutex managersMutex;
  std::condition_variable managersChanged;
  std::vector<std::shared_ptr<SmallManager>> managers;
  std::vector<operations::ManagerKind> kinds;
};

}  // namespace opstest
