// Pause, resume, bandwidth throttle and stop of a running operation against the engine stand-in:
// the manager base writes the steering files, the engine reads them while it works.

#include <filesystem>
#include <thread>

#include "operations/NuberoCoreOperationMainController.h"
#include "operations/OperationEntry.h"
#include "testing/operations/OperationsTestSupport.h"
#include "platform/Process.h"

namespace {

using namespace opstest;
using operations::NuberoCoreOperationManager;

// One engine process per operation, started from the backup argument set.
class EngineRun : public operations::EngineRuns {
 public:
  // The spawning thread stores the process here while another thread may call
  // killEngineOperations, so both take the mutex.
  void setProcess(std::unique_ptr<platform::Process> p) {
    std::lock_guard lock(mutex);
    process = std::move(p);
  }
  // Does nothing until a process has been stored. Afterwards it sends signal 9, which a process
  // cannot catch, so the wait in startOperationExecutionWithDetails returns.
  void killEngineOperations() override {
    std::lock_guard lock(mutex);
    if (process) process->kill(9);
  }
  std::mutex mutex;
  std::unique_ptr<platform::Process> process;
};

// Replaces the engine-launching part of the manager with a single engine process and leaves
// preparation, steering files and completion to the base class. The thread that starts the
// operation stays inside startOperationExecutionWithDetails until the engine exits, so pause,
// throttle and stop have to arrive from other threads.
class EngineManager : public NuberoCoreOperationManager {
 public:
  explicit EngineManager(std::map<std::string, std::string> env) : env_(std::move(env)) {}

  void startOperationExecutionWithDetails(const Value& request) override {
    setOperationDataWithDetails(request);
    if (auto* d = controllerDelegate()) d->operationDidStart();
    setBackupArguments();
    setEngineRuns(run_);
    // A run that has been told not to continue before the engine exists still reports its
    // completion, only without spawning anything.
    if (!shouldContinueOperation()) return updateControllerWithOperationCompletion();
    std::string list;
    const std::optional<std::vector<std::string>> set = operationData()->operationSet();
    for (const std::string& item : *set) list += item + "\n";
    // One path per line, each ended by a newline. The file has to be complete before the spawn,
    // because the engine gets its name through --files-from.
    platform::fileio::atomicWrite(pathForOperationFolder() + "File0", list, 0600);
    const Value args = opEngineArguments();
    platform::ProcessOptions o;
    o.executable = args["MCluPath"].asString();
    o.arguments = {"--files-from=" + pathForOperationFolder() + "File0", "--o=" + pathForOperationFolder() + "OutData0",
                   "--e=" + pathForOperationFolder() + "ErrorData0"};
    // Four keys are held back: the executable is already in o.executable, the server goes last as
    // the destination, and the root argument and proxy are not passed at all. The remaining values
    // are handed over as options, in dictionary order.
    for (const auto& [key, value] : args.asDictionary()) {
      if (key != "MCluPath" && key != "MUserAtServer" && key != "MRootArgument" && key != "MProxy") {
        o.arguments.push_back(value.asString());
      }
    }
    // The positional arguments follow the options: first the source root, then the destination.
    o.arguments.push_back("/");
    o.arguments.push_back(args["MUserAtServer"].asString());
    o.extraEnvironment = env_;
    o.standardOutput = platform::ProcessOutput::null();
    o.standardError = platform::ProcessOutput::null();
    std::string error;
    std::unique_ptr<platform::Process> p = platform::Process::spawn(o, &error);
    EXPECT_TRUE(p) << error;
    // Ownership moves to run_ on the next line so that a kill can reach the process; the plain
    // pointer is kept for waiting on it here without holding the mutex, which would block that
    // kill.
    platform::Process* raw = p.get();
    run_->setProcess(std::move(p));
    // Set only after setProcess, so a test that sees it true knows that a stop has a process to
    // act on.
    started_ = true;
    if (raw) raw->wait();
    // The engine carried the whole list: the session log, whose verdict the peers get, says done.
    if (raw && raw->exitCode() == 0) {
      // The model is taken, changed and set back as a whole. With four files both counters become
      // 4; after a non-zero exit they stay as they were.
      auto stats = progressStatsModel();
      stats.fileCountConsideredForEngine = stats.fileCountSuccessForEngine = set->size();
      setProgressStatsModel(stats);
    }
    operationData()->setEnginesProcessingState(2);
    updateControllerWithOperationCompletion();
  }
  std::atomic<bool> started_{false};

 private:
  std::map<std::string, std::string> env_;
  std::shared_ptr<EngineRun> run_ = std::make_shared<EngineRun>();
};

// Sets up four files, an engine store and two engine logs, and makes the coordinator build
// EngineManager objects. The tests send requests through OperationEntry and judge the result by
// the steering file, the stored bytes and the progress messages.
class Steering : public OperationsFixture {
 protected:
  void SetUp() override {
    OperationsFixture::SetUp();
    store = keys.path("store");
    argsLog = keys.path("engine-args.log");
    steeringLog = keys.path("engine-steering.log");
    platform::fileio::createDirectories(store);
    // File f0 is filled with 'a' and f3 with 'd'. Each has 65,536 bytes, so a full run stores
    // 262,144, the limit the tests compare against.
    for (int i = 0; i < 4; ++i) {
      const std::string file = home + "/Documents/f" + std::to_string(i);
      files.push_back(file);
      ASSERT_TRUE(platform::fileio::atomicWrite(file, std::string(64 * 1024, static_cast<char>('a' + i))));
    }
    Value set = Value::array();
    for (const std::string& f : files) set.push_back(f);
    writeUserFile("BackupsetPath", set);
    // 256 KiB/s at 100 %: the four files take about a second, so steering reaches a running engine.
    operations::setOperationManagerMaker([this](operations::ManagerKind) -> std::shared_ptr<NuberoCoreOperationManager> {
      auto m = std::make_shared<EngineManager>(std::map<std::string, std::string>{
          {"ENGINE_SIM_STORE", store}, {"ENGINE_SIM_FULL_RATE", "262144"}, {"ENGINE_SIM_ARGS_LOG", argsLog},
          {"ENGINE_SIM_STEERING_LOG", steeringLog}});
      // Managers may be made on a different thread from the one the test polls on, hence the lock
      // here and in engine().
      std::lock_guard lock(engineMutex);
      engines.push_back(m);
      return m;
    });
  }
  // Engines are ended before the base fixture is taken down, so that a test that failed halfway
  // leaves no run working on it.
  void TearDown() override {
    for (auto& c : coordinator->getAllOperationController()) {
      if (auto m = c->operationManager()) m->terminateAllOperation();
    }
    OperationsFixture::TearDown();
  }

  std::shared_ptr<EngineManager> engine() {
    std::lock_guard lock(engineMutex);
    return engines.empty() ? nullptr : engines.back();
  }
  std::shared_ptr<operations::NuberoCoreOperationMainController> controller() {
    return coordinator->getOperationControllerForUser(user, 0);
  }
  // Bytes the engine has stored for the account so far.
  std::uint64_t storedBytes() {
    // Walks the store with error codes instead of exceptions, since the engine may change it
    // meanwhile; a failed step ends the walk with the sum so far. Names that begin with a dot are
    // not counted.
    std::uint64_t total = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(store, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file(ec) && it->path().filename().string().rfind('.', 0) != 0) total += it->file_size(ec);
    }
    return total;
  }
  // Takes the path from the engine's own argument log, and gives an empty string until the option
  // shows up there. The 10 is the length of "--bw-file=", and the value runs up to the next double
  // quote.
  std::string bwFileOfEngine() {
    const std::string log = platform::fileio::readFile(argsLog).value_or("");
    const std::size_t at = log.find("--bw-file=");
    if (at == std::string::npos) return "";
    const std::size_t end = log.find('"', at);
    return log.substr(at + 10, end - at - 10);
  }
  // Changes the stored preference only. A running engine sees the new value once the entry is told
  // to apply it.
  void setThrottle(int percent) {
    ASSERT_TRUE(platform::plist::writeFile(keys.value("DeamonPreferencePath"),
                                           Value::dictionary({{"BandwidthThrottleKey", percent}})));
  }

  std::string store, argsLog, steeringLog;
  std::vector<std::string> files;
  std::mutex engineMutex;
  std::vector<std::shared_ptr<EngineManager>> engines;
};

TEST_F(Steering, APausedRunMovesNoBytesUntilResumedAndThenCompletes) {
  operations::OperationEntry entry(*coordinator);
  const std::uint64_t empty = storedBytes();
  Value start = request(0, 0);
  // Paused as soon as it exists: the engine sees "-1" before its first byte.
  setThrottle(100);
  entry.receivedCoreOperationMessageWithDetails(start);
  ASSERT_TRUE(waitUntil([&] { return controller() && controller()->operationManager(); }));
  Value pause = start;
  pause.set("actionType", 1);
  // The manager writes its throttle at preparation; pause right after that.
  ASSERT_TRUE(waitUntil([&] { return engine() && engine()->started_.load(); }));
  entry.receivedCoreOperationMessageWithDetails(pause);
  ASSERT_TRUE(app->waitForProgressType(4));
  // The engine may finish the file it is copying before it reads the pause.
  ASSERT_TRUE(waitUntil([&] { return platform::fileio::readFile(steeringLog).value_or("") == "paused\n"; }));
  const std::uint64_t atPause = storedBytes();
  std::this_thread::sleep_for(1500ms);  // longer than the whole run would take unpaused
  EXPECT_EQ(storedBytes(), atPause);
  // Strictly less than the full 262,144 bytes proves that the pause took hold in the middle of the
  // run and not after its end.
  EXPECT_LT(atPause - empty, 4u * 64 * 1024);
  EXPECT_EQ(platform::fileio::readFile(bwFileOfEngine()).value_or(""), "-1");

  Value resume = start;
  resume.set("actionType", 2);
  entry.receivedCoreOperationMessageWithDetails(resume);
  ASSERT_TRUE(app->waitForProgressType(5));
  ASSERT_TRUE(app->waitForProgressType(6));
  EXPECT_EQ(app->progress().back()["operationData"]["completionStatus"].asInt(), 0);
  EXPECT_GE(storedBytes() - empty, 4u * 64 * 1024);
}

TEST_F(Steering, AThrottleChangeReachesTheRunningEnginesFileButWaitsWhilePaused) {
  operations::OperationEntry entry(*coordinator);
  setThrottle(100);
  Value start = request(0, 0);
  entry.receivedCoreOperationMessageWithDetails(start);
  // The started flag is set right after the spawn, when the engine may not have logged its
  // arguments yet, so the test also waits for the file name.
  ASSERT_TRUE(waitUntil([&] { return engine() && engine()->started_.load() && !bwFileOfEngine().empty(); }));
  const std::string bw = bwFileOfEngine();
  EXPECT_EQ(platform::fileio::readFile(bw).value_or(""), "100");

  setThrottle(30);
  entry.bandwidthThrottleChanged(Value::dictionary({{"userName", user}, {"profileName", profile}}));
  // Read without waiting: the call has to have rewritten the file by the time it returns.
  EXPECT_EQ(platform::fileio::readFile(bw).value_or(""), "30");

  Value pause = start;
  pause.set("actionType", 1);
  entry.receivedCoreOperationMessageWithDetails(pause);
  setThrottle(80);
  entry.updateBandwidthThrottleAfterSystemIdleForAllCurrentBackupOperation();
  // The preference already says 80, but writing that to the file now would set the paused engine
  // going again.
  EXPECT_EQ(platform::fileio::readFile(bw).value_or(""), "-1");
  Value resume = start;
  resume.set("actionType", 2);
  entry.receivedCoreOperationMessageWithDetails(resume);
  // Resuming uses the current preference, 80, not the 30 that was in force before the pause.
  EXPECT_EQ(platform::fileio::readFile(bw).value_or(""), "80");
  ASSERT_TRUE(app->waitForProgressType(6));
}

TEST_F(Steering, AStopEndsTheEngineThroughItsCancelFlag) {
  operations::OperationEntry entry(*coordinator);
  setThrottle(5);  // slow enough that the run is still going when the stop comes
  Value start = request(0, 0);
  entry.receivedCoreOperationMessageWithDetails(start);
  ASSERT_TRUE(waitUntil([&] { return engine() && engine()->started_.load(); }));
  // Held in a local because the coordinator drops the controller on completion, after which
  // controller() would give null and the state checks below could not run.
  auto c = controller();
  Value stop = start;
  stop.set("actionType", 3);
  entry.receivedCoreOperationMessageWithDetails(stop);
  ASSERT_TRUE(app->waitForProgressType(6));
  EXPECT_EQ(app->progress().back()["operationData"]["completionStatus"].asInt(), 2);
  EXPECT_EQ(c->opModelData()->operationCurrentState(), 2);
  EXPECT_LT(storedBytes(), 4u * 64 * 1024);
}

TEST_F(Steering, ACriticalErrorWhilePausedStillEndsTheRunAsFailed) {
  operations::OperationEntry entry(*coordinator);
  setThrottle(100);
  Value start = request(0, 0);
  entry.receivedCoreOperationMessageWithDetails(start);
  ASSERT_TRUE(waitUntil([&] { return engine() && engine()->started_.load(); }));
  Value pause = start;
  pause.set("actionType", 1);
  entry.receivedCoreOperationMessageWithDetails(pause);
  auto c = controller();
  NuberoOperationErrorDataModel critical;
  critical.errorCode = 1006;
  critical.FailureType = NuberoOperationErrorDataModel::kCritical;
  critical.setErrorDescription("Reason: account has been blocked");
  c->operationManager()->failOperationWithError(critical);
  ASSERT_TRUE(app->waitForProgressType(6));
  const Value done = app->progress().back();
  // The failure gives status 1, where the completed run above gives 0 and the stopped one 2.
  EXPECT_EQ(done["operationData"]["completionStatus"].asInt(), 1);
  EXPECT_EQ(c->opModelData()->operationCurrentState(), 3);
}

}  // namespace
