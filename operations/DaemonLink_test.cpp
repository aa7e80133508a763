// Through the local link: a desktop-application peer asks the daemon controller for a backup and
// is told how it goes, with the real coordinator and operation entry behind the controller and a
// small manager in place of the backup managers.

#include <gtest/gtest.h>

#include <thread>

#include "daemon/NuberoDaemonController.h"
#include "daemon/NuberoTCPServer.h"
#include "daemon/SystemEventSource.h"
#include "operations/NuberoCoreOperationMainController.h"
#include "operations/OperationEntry.h"
#include "testing/operations/OperationsTestSupport.h"
#include "testing/FakePeer.h"

namespace {

using namespace opstest;
using plomartest::FakePeer;

// Fixture with a real daemon controller around the test's coordinator. The main loop runs on its
// own thread, so a test body can block on a peer's frame while the daemon goes on working.
class DaemonLink : public OperationsFixture {
 protected:
  void SetUp() override {
    // Set ahead of the base set-up and the controller, so that both run with this folder in place.
    keys.set("ApplicationSupportFolderPath", "/.local/share/plomar");
    OperationsFixture::SetUp();
    NuberoDaemonController::Environment env;
    env.seams.coordinator = coordinator;
    env.seams.operationEntry = std::make_shared<operations::OperationEntry>(*coordinator);
    env.seams.scheduleRunner = scheduleRunner;
    // A derived fixture has to fill fileWatching before it calls this set-up; the environment is
    // moved into the controller below and a later value would not reach it.
    if (fileWatching) env.seams.fileWatching = fileWatching;
    env.events = std::make_shared<ManualEventSource>();
    env.registry = &registry;
    // Console user, local accounts and login records all name the one test profile, so the
    // controller sees a machine with a single account.
    env.consoleUser = [this]() -> std::optional<std::string> { return profile; };
    env.lastConsoleUser = [] { return std::string(); };
    env.localAccounts = [this] { return std::vector<std::string>{profile}; };
    env.desktopRunningForUser = [](const std::string&) { return false; };
    env.loginRecordUsers = [this] { return std::vector<std::string>{profile}; };
    env.internetAvailable = [] { return false; };
    env.batteryPresent = [] { return false; };
    // Does nothing, so that a controller asking for the process to exit does not end the test
    // program.
    env.exitProcess = [](int) {};
    // An hour keeps the periodic console-user check out of a test's running time.
    env.intervals.consoleUserPoll = 1h;
    controller = std::make_unique<NuberoDaemonController>(std::move(env));
    controller->awakeFromNib();
    loop = std::thread([] { platform::runMainLoop(); });
  }
  void TearDown() override {
    // The order matters: the runs end while the loop still turns, then the loop is stopped and
    // joined, and only then is the controller destroyed, when the loop thread can no longer reach
    // it.
    OperationsFixtureTearDownOffLoop();
    platform::stopMainLoop();
    loop.join();
    controller.reset();
  }
  // The fixture's tear-down pumps the main loop itself; here the loop runs on its own thread.
  void OperationsFixtureTearDownOffLoop() {
    // Managers hold their runs until released, so each is let go first. The wait for the
    // coordinator to empty is bounded by kWait, so a run that hangs cannot block the tear-down for
    // good.
    for (std::size_t i = 0; i < managerCount(); ++i) manager(i)->release();
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!coordinator->getAllOperationController().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    operations::setOperationManagerMaker({});
  }

  std::optional<Value> nextProgress(FakePeer& peer) {
    return peer.readFrameOfType("operationProgress", std::chrono::duration_cast<std::chrono::milliseconds>(kWait));
  }

  std::unique_ptr<NuberoDaemonController> controller;
  std::thread loop;
  std::shared_ptr<FileWatchingService> fileWatching;  // the default seam when unset
};

// Continuous protection that records how each run it asked for ended.
class RecordingProtection : public CDPBackupController {
 public:
  void initializeCDPControllerForUser(const std::string&, const std::string&) override {}
  void setDaemonController(NuberoDaemonController&) override {}
  // May arrive on a daemon thread while the test thread waits in ends(), hence the lock and the
  // notification. A request without paths is recorded under an empty name.
  void cdpBackupDidEnd(const Value& request, bool succeeded) override {
    std::lock_guard lock(mutex_);
    const auto& paths = request["qarnCDPBackupSet"].asArray();
    ends_.emplace_back(paths.empty() ? "" : paths.front().asString(), succeeded);
    changed_.notify_all();
  }
  // The first path of each ended run's request with its outcome, once `n` have ended.
  std::vector<std::pair<std::string, bool>> ends(std::size_t n) {
    std::unique_lock lock(mutex_);
    // Also returns when kWait runs out, then with fewer than `n` entries, so a missing report
    // shows up as a failed comparison and not as a hang.
    changed_.wait_for(lock, kWait, [&] { return ends_.size() >= n; });
    return ends_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, bool>> ends_;
};

class ProtectionRunsOfTheDaemon : public DaemonLink {
 protected:
  struct Watching : FileWatchingService {
    std::shared_ptr<RecordingProtection> protection = std::make_shared<RecordingProtection>();
    std::shared_ptr<CDPBackupController> makeCDPBackupController() override { return protection; }
    void launchUninstallWatcher() override {}
  };
  void SetUp() override {
    // Has to precede the base set-up, which reads fileWatching while it builds the controller's
    // environment.
    fileWatching = watching;
    DaemonLink::SetUp();
  }
  Value protectionRequest(const std::string& path, int detailed = 0) const {
    Value r = request(0, detailed, 2);
    // The path serves as the run's label: RecordingProtection stores the first path of the set,
    // which lets the test tell the runs apart.
    r.set("qarnCDPBackupSet", Value::array({path}));
    return r;
  }
  // Called between runs, because a backup the coordinator still holds would make the next one wait
  // and perhaps be refused. Gives false when kWait passes first.
  bool noBackupRuns() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (coordinator->doesOperationExistForUser(user, 0)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  std::shared_ptr<Watching> watching = std::make_shared<Watching>();
};

TEST_F(ProtectionRunsOfTheDaemon, ProtectionLearnsOfEachRunItAskedForWhetherItCompletedFailedWasCancelledOrRefused) {
  using Ends = std::vector<std::pair<std::string, bool>>;
  coordinator->startCoreOperationWithDetails(protectionRequest("/completes"), 2);
  ASSERT_TRUE(manager(0) && manager(0)->waitStarted());
  coordinator->startCoreOperationWithDetails(protectionRequest("/refused"), 2);  // three checks, then refused
  // The refusal is recorded first although that run was asked for second: manager(0) still holds
  // "/completes" open until the release below.
  EXPECT_EQ(watching->protection->ends(1), (Ends{{"/refused", false}}));
  manager(0)->release();
  EXPECT_EQ(watching->protection->ends(2), (Ends{{"/refused", false}, {"/completes", true}}));
  ASSERT_TRUE(noBackupRuns());

  coordinator->startCoreOperationWithDetails(protectionRequest("/fails", 5), 2);  // no manager for its kind
  EXPECT_EQ(watching->protection->ends(3).back(), std::make_pair(std::string("/fails"), false));
  ASSERT_TRUE(noBackupRuns());

  coordinator->startCoreOperationWithDetails(protectionRequest("/cancelled"), 2);
  // Index 1 and not 3, because neither the refused run nor the one without a manager for its kind
  // created a manager.
  ASSERT_TRUE(manager(1) && manager(1)->waitStarted());
  // manager(1) is not released here; the stop request alone has to end the run.
  coordinator->stopCoreOperationWithDetails(request(0, 0, 2));
  EXPECT_EQ(watching->protection->ends(4).back(), std::make_pair(std::string("/cancelled"), false));
  ASSERT_TRUE(noBackupRuns());

  // A run that protection did not ask for is not reported to it.
  coordinator->startCoreOperationWithDetails(request(0, 0), 0);
  ASSERT_TRUE(manager(2) && manager(2)->waitStarted());
  manager(2)->release();
  ASSERT_TRUE(noBackupRuns());
  // Four reports are already there, so ends(4) returns at once; a size of 4 shows that the fifth
  // run added none.
  EXPECT_EQ(watching->protection->ends(4).size(), 4u);
}

TEST_F(DaemonLink, ABackupRequestOfThePeerReportsItsStartAndCompletionAndASecondOneIsRefusedAndTold) {
  FakePeer peer;
  ASSERT_TRUE(peer.connectWithPortFile(NuberoTCPServer::portFilePath()));
  ASSERT_TRUE(peer.ping(user, profile, false));
  const Value start = request(0, 0);
  ASSERT_TRUE(peer.sendMessage("clientCoreOperation", start));
  std::optional<Value> started = nextProgress(peer);
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["progressType"].asInt(), 0);
  EXPECT_EQ((*started)["userName"].asString(), user);
  EXPECT_EQ((*started)["profileName"].asString(), profile);
  // The manager keeps the first backup running until its release further down, which is what the
  // second request runs into.
  ASSERT_TRUE(manager(0) && manager(0)->waitStarted());

  // The second backup waits three checks on a global queue, then is refused and the peer told.
  ASSERT_TRUE(peer.sendMessage("clientCoreOperation", start));
  std::optional<Value> refused = nextProgress(peer);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["progressType"].asInt(), 6);
  EXPECT_TRUE((*refused)["operationData"]["isRefused"].asBool());
  // Still one manager: the refusal came before a second one was made.
  EXPECT_EQ(managerCount(), 1u);

  // A file record reaches the peer as progress; the first run then completes.
  auto c = coordinator->getOperationControllerForUser(user, 0);
  // The controller sends a file record only when more than kProgressInterval has passed since the
  // start or the last one sent. The extra 50 ms gets past that strict comparison.
  std::this_thread::sleep_for(operations::NuberoCoreOperationMainController::kProgressInterval + 50ms);
  c->operationDidReceiveSuccessFileData(Value::dictionary({{"filename", home + "/Documents/a"}, {"fileTransferedStatus", "Inprogress"}}));
  std::optional<Value> progress = nextProgress(peer);
  ASSERT_TRUE(progress);
  EXPECT_EQ((*progress)["progressType"].asInt(), 1);
  EXPECT_EQ((*progress)["operationData"]["progressData"]["filename"].asString(), home + "/Documents/a");

  manager(0)->release();
  std::optional<Value> done = nextProgress(peer);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["progressType"].asInt(), 6);
  // Progress type 6 was also the refusal's, so the completion status and the missing refusal mark
  // tell the two endings apart.
  EXPECT_EQ((*done)["operationData"]["completionStatus"].asInt(), 0);
  EXPECT_FALSE((*done)["operationData"]["isRefused"].asBool());
}

TEST_F(DaemonLink, ASecondBackupAskedWhileTheFirstEndsStartsAfterItAndThePeerSeesBoth) {
  FakePeer peer;
  ASSERT_TRUE(peer.connectWithPortFile(NuberoTCPServer::portFilePath()));
  ASSERT_TRUE(peer.ping(user, profile, false));
  // A long wait between the coordinator's checks, so that the release after 100 ms falls well
  // before the checks are used up and the second backup starts instead of being refused.
  coordinator->setWaitIntervalForTesting(1000ms);
  const Value start = request(0, 0);
  ASSERT_TRUE(peer.sendMessage("clientCoreOperation", start));
  ASSERT_TRUE(manager(0) && manager(0)->waitStarted());
  ASSERT_TRUE(peer.sendMessage("clientCoreOperation", start));
  std::this_thread::sleep_for(100ms);
  manager(0)->release();
  ASSERT_TRUE(manager(1) && manager(1)->waitStarted());
  std::vector<std::int64_t> types;
  while (types.size() < 3) {
    std::optional<Value> m = nextProgress(peer);
    ASSERT_TRUE(m);
    types.push_back((*m)["progressType"].asInt());
  }
  // Start of the first, its completion, start of the second. manager(1) is still held at this
  // point and is released in the tear-down.
  EXPECT_EQ(types, (std::vector<std::int64_t>{0, 6, 0}));
}

}  // namespace
