// The daemon controller in this process: path kinds, start-up order and files, the handlers of
// the message table and the sign-ins, system events, housekeeping and the stop conditions.
// Later subsystems are recording fakes (or the default services, watched through the seam
// observer); peers are in-memory sockets that keep the frames written to them.

#include "daemon/NuberoDaemonController.h"

#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "daemon/NuberoTCPServer.h"
#include "foundation/accounts/DesktopAccountFolder.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/accounts/UserDS.h"
#include "platform/Clock.h"
#include "platform/DateFormat.h"
#include "platform/Dispatch.h"
#include "platform/FileIO.h"
#include "platform/Groups.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/FakePeer.h"
#include "testing/TempKeyTable.h"

namespace {

using namespace std::chrono_literals;
using platform::Value;
namespace text = platform::text;
namespace fileio = platform::fileio;

// Only reached when something is wrong.
constexpr auto kWait = 10s;

// Every call that reaches a service's default body, in order.
class Calls {
 public:
  // Wakes waiters on each call, so waitFor recounts at once instead of polling. The calls arrive
  // from the test thread, pool threads and timers, and the lock turns them into one sequence whose
  // positions can be compared.
  void add(const std::string& name) {
    std::lock_guard lock(mutex_);
    names_.push_back(name);
    changed_.notify_all();
  }
  // Hands out a copy, so a test can search it while other threads go on adding. index and count
  // work on that copy and must not take mutex_ themselves: names() locks it, and std::mutex cannot
  // be locked twice by one thread.
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }
  // Position of the first call with that name, or -1 when there was none. Later repeats do not
  // show: with {a, b, a} recorded, index("a") is 0.
  long index(const std::string& name) const {
    auto all = names();
    auto it = std::find(all.begin(), all.end(), name);
    return it == all.end() ? -1 : static_cast<long>(it - all.begin());
  }
  // A snapshot of this moment. For calls made on another thread, wait first (waitFor or pumpUntil)
  // and count afterwards, or the result depends on timing.
  long count(const std::string& name) const {
    auto all = names();
    return static_cast<long>(std::count(all.begin(), all.end(), name));
  }
  // `times` is a total since the test began, not a number of further calls: with 3 recorded,
  // waiting for two more means passing 5. Returns false when kWait runs out. The calling thread
  // just blocks here, so work queued for the main loop needs pumpUntil instead.
  bool waitFor(const std::string& name, long times = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] {
      // Counts names_ directly, because the wait already holds mutex_ while it evaluates this and
      // count() would try to lock it again.
      return std::count(names_.begin(), names_.end(), name) >= times;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> names_;
};

// A peer connection that keeps what is written to it.
class FrameSocket : public PeerSocket {
 public:
  std::uint16_t localPort() const override { return 4242; }
  // Each frame is parsed as it is written and stored with its tag. A body that is not valid JSON
  // is kept as a default Value rather than dropped, so it takes a place in the list but is not
  // found under the type it was meant to have.
  void writeFrame(const std::string& lengthBytes, long, const std::string& body, long tag) override {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(lengthBytes.size(), 8u);
    frames_.push_back({platform::json::parse(body).value_or(Value()), tag});
  }
  // Matches the top-level "type" exactly and returns copies in the order they were written. The
  // second half of each pair is the tag given to writeFrame, which the tests compare as `.second`.
  std::vector<std::pair<Value, long>> ofType(const std::string& type) const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<Value, long>> out;
    for (const auto& f : frames_) {
      if (f.first["type"].asString() == type) out.push_back(f);
    }
    return out;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<Value, long>> frames_;
};

// The fakes record into the same list as the observer, so the order of both can be compared.
struct RecordingScheduleRunner : ScheduleRunnerService {
  explicit RecordingScheduleRunner(Calls& c) : calls(c) {}
  void inititalizeScheduler() override {
    // Reads the port file at the very moment the scheduler is set up. Reading it after start-up
    // would also succeed if the file had been written too late.
    portFileAtInit = plomartest::FakePeer::readPortFile(NuberoTCPServer::portFilePath());
    calls.add("ScheduleRunner.inititalizeScheduler");
  }
  Calls& calls;
  // Without a value when the scheduler was never set up or no port could be read then, so one
  // ASSERT_TRUE on it covers both failures.
  std::optional<std::uint16_t> portFileAtInit;
};

// The override replaces the default body, so this call appears in `restarts` and not in Calls.
// Methods left alone here keep their default bodies and are counted as "OperationEntry.…". The
// whole details value is kept because the tests compare its cancelType, user and profile.
struct RecordingOperationEntry : OperationEntryService {
  void stopBackupAndRestartEnumerationAndBackupWithDetails(const Value& details) override {
    std::lock_guard lock(mutex);
    restarts.push_back(details);
  }
  std::mutex mutex;
  std::vector<Value> restarts;
};

// Keeps the user of each size request. The other size checks still run their default bodies and
// show up in Calls as "SizeChecks.…".
struct RecordingSizeChecks : SizeCheckService {
  void calculateSize(const std::string& user) override {
    std::lock_guard lock(mutex);
    calculated.push_back(user);
  }
  std::mutex mutex;
  std::vector<std::string> calculated;
};

// Puts the arguments into the recorded text, so a test matches user and profile in a single
// comparison: a reset for svc on alice is "resetRemoteOnLogin svc alice". Methods that are not
// overridden are recorded by the observer under "RemoteManagement.…" instead.
struct RecordingRemote : RemoteManagementService {
  explicit RecordingRemote(Calls& c) : calls(c) {}
  void resetRemoteOnLoginForUser(const std::string& user, const std::string& profile) override {
    calls.add("resetRemoteOnLogin " + user + " " + profile);
  }
  void stopPropagationChannelforUser(const std::string& user, const std::string& profile) override {
    calls.add("stopPropagation " + user + " " + profile);
  }
  void stopAndStartAdminChannelforUser(const std::string& user, const std::string& profile,
                                       const std::optional<std::string>& previous) override {
    // The last word is the service user before the switch, or "-" when there was none:
    // "stopAndStartAdmin other alice svc" says that alice's account went from svc to other.
    calls.add("stopAndStartAdmin " + user + " " + profile + " " + previous.value_or("-"));
    // Runs on the thread that makes the call and after the call is recorded, so a test can hold an
    // account switch open in the middle.
    if (duringAdminChannel) duringAdminChannel();
  }
  void networkReachability(const Value& info) override {
    calls.add(std::string("reachability ") + (info["Rechability"].asBool() ? "true" : "false"));
  }
  // Gives the same answer for whichever session is asked about. A test sets servedUser to decide
  // whether a sign-in looks like the account already served or like a new one.
  std::string sessionUserName(const std::shared_ptr<RemoteSession>&) override { return servedUser; }
  void postNotification(const std::string& name, const Value& info) override {
    calls.add("post " + name + " " + info["Type"].asString());
  }
  Calls& calls;
  std::string servedUser;
  std::function<void()> duringAdminChannel;  // set before the sign-in that reaches it
};

// Stands at the end of the delayed start of continuous protection. Its entry, such as "cdpInit svc
// alice", shows that the delay has passed and which user and profile came through.
struct RecordingCDP : CDPBackupController {
  explicit RecordingCDP(Calls& c) : calls(c) {}
  void timerCallForInitilazeCDP(const Value& details) override {
    calls.add("cdpInit " + details["UserName"].asString() + " " + details["Profile"].asString());
  }
  Calls& calls;
};

struct RecordingFileWatching : FileWatchingService {
  explicit RecordingFileWatching(Calls& c) : calls(c) {}
  // Each request gets a new object, but they all write to the same Calls, so "cdpInit" entries can
  // be counted across them.
  std::shared_ptr<CDPBackupController> makeCDPBackupController() override { return std::make_shared<RecordingCDP>(calls); }
  Calls& calls;
};

// Only there to be registered as a connected session; a request to stop has no effect on it.
struct FakeSession : RemoteSession {
  void setStopOperation(bool) override {}
};

// An idle enumeration: no progress, no sync, no checksum. The stop test only needs something that
// the registry can hold and lose again.
struct FakeEnumeration : EnumerationController {
  bool isEnumerationProgress() const override { return running; }
  bool isSyncCheckDone() const override { return false; }
  bool didSyncCompletedForBatch(std::int64_t) const override { return false; }
  bool isCdpChecksumIsInProgress() const override { return false; }
  int checksumCreationStatus() const override { return 0; }
  bool didSkipSyncCheck() const override { return false; }
  bool running = false;
};

class ControllerTest : public ::testing::Test {
 protected:
  // Builds no controller. Tests first place files, change keys or shorten intervals, since
  // start-up reads them, and then call make() or start().
  void SetUp() override {
    keys.makeHome("alice");
    keys.makeHome("bob");
    keys.set("ApplicationSupportFolderPath", "/.local/share/plomar");
    // The observer belongs to the process and not to this fixture, and it captures `this`. It is
    // set before a controller exists, so the calls of start-up are recorded too, and TearDown has
    // to take it away again.
    daemonseams::setObserver([this](const std::string& name) { calls.add(name); });
    // The registry asks the same `console` value as the controller, so the two cannot disagree
    // about who sits at the console.
    registry.updateFactories([this](UserDSFactories& f) { f.consoleUser = [this] { return consoleName(); }; });
    scheduleRunner = std::make_shared<RecordingScheduleRunner>(calls);
    operationEntry = std::make_shared<RecordingOperationEntry>();
    sizeChecks = std::make_shared<RecordingSizeChecks>();
    remote = std::make_shared<RecordingRemote>(calls);
  }

  void TearDown() override {
    // The controller goes first: its threads and timers end with it, and until then they may still
    // report to the observer or ask the clock. After that the process-wide hooks return to their
    // defaults, so the next test inherits nothing.
    controller.reset();
    daemonseams::setObserver({});
    platform::Clock::setNowForTesting({});
    HVUtility::setMachineSourcesForTesting(HVUtility::MachineSources{});
  }

  // Turns "nobody at the console" into an empty string, for the callers that take a plain string.
  // The environment's consoleUser hands on the optional itself, so the two cases stay apart there.
  std::string consoleName() {
    std::lock_guard lock(consoleMutex);
    return console.value_or("");
  }
  // Changes only what later lookups return and tells the controller nothing. A test that expects a
  // reaction must also call consoleUserCallback, consoleUserKeyChanged or sessionDidSwitch. The
  // lock is needed because the controller may look from its own threads.
  void setConsole(std::optional<std::string> name) {
    std::lock_guard lock(consoleMutex);
    console = std::move(name);
  }

  // Returned by value, so a test can shorten an interval in its own copy and build a controller
  // from it. The callbacks capture `this`, and the registry is passed by address, so the fixture
  // must outlive a controller built from this.
  NuberoDaemonController::Environment environment() {
    NuberoDaemonController::Environment env;
    env.seams.scheduleRunner = scheduleRunner;
    env.seams.operationEntry = operationEntry;
    env.seams.sizeChecks = sizeChecks;
    env.seams.remoteManagement = remote;
    env.seams.fileWatching = std::make_shared<RecordingFileWatching>(calls);
    env.events = events;
    env.registry = &registry;
    env.consoleUser = [this]() -> std::optional<std::string> {
      std::lock_guard lock(consoleMutex);
      return console;
    };
    env.lastConsoleUser = [] { return std::string(); };
    env.localAccounts = [this] { return accounts; };
    env.desktopRunningForUser = [this](const std::string& user) {
      // The set of running desktops shares consoleMutex with the console name, so tests must hold
      // that lock when they change `desktops`.
      std::lock_guard lock(consoleMutex);
      return desktops.count(user) > 0;
    };
    env.loginRecordUsers = [this] { return std::vector<std::string>{consoleName()}; };
    // Counts the question and always answers "no connection". A controller that reports a
    // reachable network after start-up therefore did not get that from here, which the
    // three-hundred-second test relies on.
    env.internetAvailable = [this] {
      ++internetChecks;
      return false;
    };
    env.batteryPresent = [] { return false; };
    // Records the status instead of ending the test process. Unlike a real exit, this returns, so
    // the code after the call in the controller goes on running.
    env.exitProcess = [this](int status) {
      std::lock_guard lock(exitMutex);
      exits.push_back(status);
      exitChanged.notify_all();
    };
    // An hour keeps the console poll from running by itself during a test, so a change is noticed
    // through the call the test makes. The delays below are cut to milliseconds, well inside the
    // ten seconds the tests are ready to wait.
    env.intervals.consoleUserPoll = 1h;
    env.intervals.permissionRetryDelay = 50ms;
    env.intervals.fullDiskAccessDelay = 10ms;
    env.intervals.cdpStartDelay = 20ms;
    env.intervals.accountSwitchDelay = 20ms;
    env.intervals.syncCheckDelay = 10ms;
    return env;
  }

  // Constructs the controller without running start-up, which is enough for path kinds and stored
  // keys.
  NuberoDaemonController& make() {
    // The assignment builds the new controller before it destroys the old one. Tests that start
    // twice therefore call controller.reset() first, so that the two never run side by side on the
    // same files. References from an earlier make() or start() end there.
    controller = std::make_unique<NuberoDaemonController>(environment());
    return *controller;
  }
  NuberoDaemonController& start() {
    make().awakeFromNib();
    return *controller;
  }

  // A trace that does not exist reads as empty, so a search in it simply finds nothing. `key` is
  // the name in the key table, not a path.
  std::string trace(const char* key) { return fileio::readFile(keys.value(key)).value_or(""); }
  std::string home(const std::string& account) { return keys.homeRoot() + "/" + account; }

  // Runs the main loop until `done` holds (or the wait runs out).
  template <class F>
  bool pumpUntil(F done) {
    // Uses the steady clock, so a test that replaces platform::Clock does not move this deadline.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Delayed work and injected events need the main loop to run on this thread. Short slices
      // let `done` be looked at about every 10 ms.
      platform::runMainLoopFor(10ms);
    }
    return true;
  }

  // Returns at once when a status was recorded before the wait began, because the predicate is
  // checked first. False means that no exit was asked for within kWait.
  bool waitForExit() {
    std::unique_lock lock(exitMutex);
    return exitChanged.wait_for(lock, kWait, [&] { return !exits.empty(); });
  }

  // By default the message has no socket and comes from a root peer. Tests of what other peers may
  // do must pass `root` as false.
  DaemonMessage message(const std::string& type, Value data, std::shared_ptr<PeerSocket> socket = nullptr,
                        bool root = true) {
    return DaemonMessage{type, std::move(data), std::move(socket), root};
  }

  plomartest::TempKeyTable keys;
  // This test's own registry, given to the controller through the environment, so sign-ins and
  // sockets of one test are not seen by the next.
  UserDS registry;
  Calls calls;
  // Sleep, idle, session, network and volume events happen only when a test fires them. The tests
  // pump the main loop afterwards before they look at the effect.
  std::shared_ptr<ManualEventSource> events = std::make_shared<ManualEventSource>();
  std::shared_ptr<RecordingScheduleRunner> scheduleRunner;
  std::shared_ptr<RecordingOperationEntry> operationEntry;
  std::shared_ptr<RecordingSizeChecks> sizeChecks;
  std::shared_ptr<RecordingRemote> remote;
  std::mutex consoleMutex;
  std::optional<std::string> console = std::string("alice");
  std::set<std::string> desktops;
  // Chosen to be filtered: alice and bob have homes from SetUp, the next three are system
  // accounts, and ghost has no home. StartUpFiles expects exactly the first two in the user table.
  std::vector<std::string> accounts{"alice", "bob", "root", "_spotlight", "nobody", "ghost"};
  std::atomic<int> internetChecks{0};
  std::mutex exitMutex;
  std::condition_variable exitChanged;
  std::vector<int> exits;
  // Declared last, so it is destroyed before the members its callbacks use, even if TearDown did
  // not get to reset it.
  std::unique_ptr<NuberoDaemonController> controller;
};

// ---- Path kinds ----

TEST_F(ControllerTest, PathKindsFillOnlyTheNamesTheValueHasRoomFor) {
  auto& c = make();
  c.setCurrentNuberoUserName("svc");
  const std::string alice = home("alice");
  struct Case {
    int kind;
    std::string expected;
  };
  // The expected values come from the same key table as the results, so the table tests which name
  // lands in which slot rather than fixed folders. Kinds 33 and 74 fill the first slot and leave
  // "%@" or "%ld" standing for the caller; 58, 118 and -1 give an empty path.
  const Case cases[] = {
      {0, keys.value("RemoteTraceFile")},
      {1, text::format(keys.value("ApplicationUserDefault"), {alice})},
      // A per-user value under a fixed folder gets the user, never the home, in its one slot.
      {9, text::format(keys.value("SourceAFilePath"), {"svc"})},
      {57, text::format(keys.value("LoginCheckilePath"), {"svc"})},
      // A home-relative value of a user-only kind gets both.
      {43, text::format(keys.value("InteractiveBackupFolderPath"), {alice, "svc"})},
      {8, text::standardizePath(text::format(keys.value("UserStatusForDedup"), {alice, "svc"}))},
      {32, keys.value("UserDetailsPath")},
      {33, text::format(keys.value("LoginDetailsFilePath"), {alice, "%@"})},
      {74, text::format(keys.value("ScheduleBackupProgressFilePath"), {"svc", "%ld"})},
      {78, keys.value("LDBFolder")},
      {70, keys.value("SchedulerSTunnelPath")},
      {58, ""},
      {118, ""},
      {-1, ""},
  };
  for (const Case& k : cases) EXPECT_EQ(c.pathForApplicationFile(k.kind), k.expected) << "kind " << k.kind;
  // Looks at the result itself. The expected values above went through the same formatter, so a
  // placeholder lost in both would have passed unnoticed.
  EXPECT_NE(c.pathForApplicationFile(33).find("/%@/login-details"), std::string::npos);
  EXPECT_NE(c.pathForApplicationFile(74).find("%ld"), std::string::npos);

  // The console home is looked up at every call.
  setConsole("bob");
  EXPECT_EQ(c.pathForApplicationFile(1), text::format(keys.value("ApplicationUserDefault"), {home("bob")}));

  // The second argument names the account, and the console user no longer matters: bob is at the
  // console, yet alice's path comes back. Where the one-argument form gives an empty string, this
  // one gives no value, both for a kind it does not serve and for a name that contains a path.
  EXPECT_EQ(c.pathForApplicationFile(1, "alice"), text::format(keys.value("ApplicationUserDefault"), {alice}));
  EXPECT_FALSE(c.pathForApplicationFile(2, "alice"));
  EXPECT_FALSE(c.pathForApplicationFile(1, "../alice"));
}

TEST_F(ControllerTest, TheLastSignInsServiceUserIsTakenOnlyAsOnePlainName) {
  auto& c = make();
  // The name becomes part of paths, so separators and ".." would lead out of the user's folder,
  // and 256 characters is refused as too long. A refused name also clears the one before: after
  // "svc", the sign-in naming "../bob/svcB" leaves an empty name and not "svc".
  for (const auto& [named, taken] : {std::pair<std::string, std::string>{"svc", "svc"}, {"../bob/svcB", ""},
                                     {"svc/..", ""}, {std::string(256, 's'), ""}, {"svc2", "svc2"}}) {
    c.setUserData(Value::dictionary({{"NuberoUsername", named}}));
    EXPECT_EQ(c.currentnuberoUserName(), taken) << named;
  }
  EXPECT_NE(trace("DaemonTraceFilePath").find("The last sign-in names a service user that is not one plain name"),
            std::string::npos);
}

TEST_F(ControllerTest, PerUserKindsWithoutAUsableNameAreEmpty) {
  auto& c = make();
  // The three names are none at all, one that climbs out and one with a separator. The answer must
  // be an empty path and not a half-filled one, which would point to a shared folder or to another
  // user's.
  for (const std::string user : {"", "../etc", "a/b"}) {
    c.setCurrentNuberoUserName(user);
    for (int kind : {9, 13, 43, 60, 74, 106}) {
      EXPECT_EQ(c.pathForApplicationFile(kind), "") << "kind " << kind << " user '" << user << "'";
    }
  }
  // Kinds that need no user are unaffected.
  EXPECT_EQ(c.pathForApplicationFile(27), keys.value("DaemonTraceFilePath"));
  // No console user: home-relative kinds are empty too.
  c.setCurrentNuberoUserName("svc");
  setConsole(std::nullopt);
  EXPECT_EQ(c.pathForApplicationFile(1), "");
  EXPECT_EQ(c.pathForApplicationFile(33), "");
  // This kind lies under a fixed folder and needs only the service user, so it still resolves with
  // nobody at the console.
  EXPECT_EQ(c.pathForApplicationFile(9), text::format(keys.value("SourceAFilePath"), {"svc"}));
}

// ---- Start-up ----

TEST_F(ControllerTest, StartUpRunsInItsOrderWithThePortFileBeforeTheScheduler) {
  auto& c = start();
  ASSERT_NE(c.tcpPort(), 0);
  ASSERT_TRUE(scheduleRunner->portFileAtInit);
  // Whoever reads the port file while the scheduler starts already finds the port the server is
  // listening on.
  EXPECT_EQ(*scheduleRunner->portFileAtInit, c.tcpPort());
  EXPECT_EQ(NuberoDaemonController::sharedController(), &c);

  // The order of first calls, not a full list: other names may come in between, and repeats are
  // ignored. FileWatching.NBSizeCalculator is called three times, and only its first call is
  // placed here.
  const std::vector<std::string> order = {
      "Coordinator.setDaemonController",
      "LegacyRunner.initializeLegacyFields",
      "ScheduleRunner.inititalizeScheduler",
      "ScheduleRunner.startScheduleWatching",
      "ScheduleRunner.setDaemonController",
      "IndexDatabases.DataBaseWrapper",
      "IndexDatabases.initLDB",
      "FileWatching.NBSizeCalculator",
      "SizeChecks.reStartSizeCalacualtion",
      "LegacyRunner.deleteProcessFilesForAllAccounts",
      "ContinuousProtection.initializeCDPControllerForUser",
      "FileWatching.NuberoAutoUnistaller.launchWather",
      "ServerIndex.startAsyncServerDBDownload",
      "ServerIndex.startAccountDBDownloadTimer",
  };
  long last = -1;
  for (const auto& name : order) {
    const long at = calls.index(name);
    // A name that was never called has index -1, which is not above `last` either, so a missing
    // call fails here just as a misplaced one does.
    EXPECT_GT(at, last) << name << " out of order";
    last = at;
  }
  EXPECT_EQ(calls.count("FileWatching.NBSizeCalculator"), 3);
  EXPECT_EQ(calls.count("SizeChecks.reStartSizeCalacualtion"), 2);
  // Remote management and the admin channels start on a global queue.
  EXPECT_TRUE(calls.waitFor("RemoteManagement.startRemoteManage"));
  EXPECT_TRUE(calls.waitFor("RemoteManagement.startAdminChannel"));

  const std::string daemon = trace("DaemonTraceFilePath");
  const auto banner = daemon.find("------Start of awakeFromNib: Daemon start--------");
  const auto end = daemon.find("End of awakeFromNib : Daemon");
  ASSERT_NE(banner, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  EXPECT_LT(banner, end);
  for (const char* key : {"RemoteTraceFile", "InteractiveTraceFilePath", "DeduplicationTraceFilePath"}) {
    EXPECT_NE(trace(key).find("------Start of awakeFromNib: Daemon start--------"), std::string::npos) << key;
  }
}

TEST_F(ControllerTest, StartUpFiles) {
  const std::string jobs = keys.value("CurrentJobs");
  // The file as a run that ended in the middle would leave it: one job for svc and an empty list
  // for other. Start-up must note it in the interactive trace and then remove it, or the next
  // start would report the same jobs again.
  ASSERT_TRUE(platform::plist::writeFile(
      jobs, Value::dictionary({{"svc", Value::array({Value::dictionary({{"profileName", "alice"}})})},
                               {"other", Value::array()}})));
  const std::string retain = keys.value("RetainDetailsFile");
  auto& c = start();

  EXPECT_FALSE(fileio::exists(jobs));
  const std::string interactive = trace("InteractiveTraceFilePath");
  EXPECT_EQ(std::count(interactive.begin(), interactive.end(), '\n') > 0, true);
  const auto note = interactive.find("------Daemon quit during operation in progress : ");
  ASSERT_NE(note, std::string::npos);
  // The search begins at the note, so an earlier "other" in the trace would not count. It also
  // shows that a user with an empty job list is named.
  EXPECT_NE(interactive.find("other", note), std::string::npos);

  std::optional<Value> retention = platform::plist::readFile(retain);
  ASSERT_TRUE(retention);
  // The defaults are the text "0" and not a number or a boolean, and they are written only because
  // there was no file yet.
  EXPECT_EQ((*retention)["ShouldRetainLogs"].asString(), "0");
  EXPECT_EQ((*retention)["ShouldRetainCoreOperationFiles"].asString(), "0");
  EXPECT_EQ(fileio::readFile(keys.value("SchedulerState")).value_or(""), "0");
  EXPECT_EQ(c.userHomeDirectory().value_or(""), home("alice"));
  struct stat st {};
  ASSERT_EQ(::stat((keys.value("ApplicationRootFolderPath") + "/userhomePath.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // the peers read it; only the daemon writes it

  // The user table: real accounts with a home only.
  const auto table = c.homeDirProfile();
  // Two entries out of the six accounts offered: the system accounts and the one without a home
  // are left out. The table is keyed by home folder, with the account name as its value.
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at(home("alice")), "alice");
  EXPECT_EQ(table.at(home("bob")), "bob");
  EXPECT_EQ(c.operationType("13").value_or(""), "Local Backup");
  // Not every number has a name: 13 gives a text, while 11 and 12 give no value at all rather than
  // an empty one.
  EXPECT_FALSE(c.operationType("11"));
  EXPECT_FALSE(c.operationType("12"));
  // An extension in capitals is accepted as well.
  EXPECT_TRUE(c.isSupportedFileType("/x/photo.JPEG"));
  EXPECT_FALSE(c.isSupportedFileType("/x/notes.txt"));

  // A second start: an existing retention file is never rewritten; an empty current-jobs file
  // is removed without a note.
  ASSERT_TRUE(platform::plist::writeFile(retain, Value::dictionary({{"ShouldRetainLogs", "1"}})));
  ASSERT_TRUE(platform::plist::writeFile(jobs, Value::dictionary()));
  // Ends the first controller before the notes are counted, so that it can add nothing between the
  // count and the second start.
  controller.reset();
  // The trace is carried over from one start to the next, so the test compares the number of notes
  // before and after. The earlier note is still there, and a plain search would find it.
  const std::size_t notes = [&] {
    std::string t = trace("InteractiveTraceFilePath");
    std::size_t n = 0;
    for (auto at = t.find("Daemon quit during"); at != std::string::npos; at = t.find("Daemon quit during", at + 1)) ++n;
    return n;
  }();
  start();
  EXPECT_FALSE(fileio::exists(jobs));
  EXPECT_EQ((*platform::plist::readFile(retain))["ShouldRetainLogs"].asString(), "1");
  std::string t = trace("InteractiveTraceFilePath");
  std::size_t after = 0;
  for (auto at = t.find("Daemon quit during"); at != std::string::npos; at = t.find("Daemon quit during", at + 1)) ++after;
  EXPECT_EQ(after, notes);
}

TEST_F(ControllerTest, StartUpHousekeepingOfAccounts) {
  // The last sign-in: a deduplicating account, with a group-call record and thumbnail work.
  const Value details = Value::dictionary({{"Username", "svc"}, {"NuberoUsername", "svc"}, {"isQarn", true}});
  const std::string candidate = home("alice") + "/.local/share/plomar/" +
                                text::lastPathComponent(keys.value("LastUserLoginDetailsFilePath"));
  // Confirms that the path put together by hand is the one the key table gives, so the sign-in
  // file lies where start-up looks for it.
  EXPECT_EQ(candidate, text::format(keys.value("LastUserLoginDetailsFilePath"), {home("alice")}));
  ASSERT_TRUE(fileio::createDirectories(text::deletingLastPathComponent(candidate)));
  ASSERT_TRUE(platform::plist::writeFile(candidate, details));
  registry.setUserType(2, "svc");
  const std::string record = text::format(keys.value("UserGroupCallInfo"), {home("alice"), "svc"});
  ASSERT_TRUE(fileio::createDirectories(text::deletingLastPathComponent(record)));
  ASSERT_TRUE(fileio::atomicWrite(record, "x"));
  const std::string thumbs = text::format(keys.value("ThumbFolderPath"), {"svc"});
  // Only the oneThumbs subfolder is unfinished work. The file beside it must survive, which shows
  // that the thumbnail folder is not removed as a whole.
  ASSERT_TRUE(fileio::createDirectories(thumbs + "/oneThumbs"));
  ASSERT_TRUE(fileio::atomicWrite(thumbs + "/keep.txt", "k"));
  // Status marks of scheduled and continuous-protection runs.
  const std::string status = keys.value("ApplicationStatusPath");
  // Start-up has to remove one mark from the file and not the file itself, so a second key is
  // stored to show that the rest is kept.
  ASSERT_TRUE(platform::plist::writeFile(status, Value::dictionary({{"Schedule", 1}, {"Other", 2}})));
  // The continuous-protection marks are kept in a file of their own, in the same folder as the
  // application status.
  const std::string cdpStatus = text::deletingLastPathComponent(status) + "/CDPbkpstat.plist";
  ASSERT_TRUE(platform::plist::writeFile(cdpStatus, Value::dictionary({{"CDP", 1}})));

  auto& c = start();
  EXPECT_EQ(c.currentnuberoUserName(), "svc");
  EXPECT_FALSE(fileio::exists(record));
  EXPECT_FALSE(fileio::exists(thumbs + "/oneThumbs"));
  EXPECT_TRUE(fileio::exists(thumbs + "/keep.txt"));
  EXPECT_FALSE(platform::plist::readFile(status)->contains("Schedule"));
  EXPECT_TRUE(platform::plist::readFile(status)->contains("Other"));
  EXPECT_FALSE(platform::plist::readFile(cdpStatus)->contains("CDP"));
  EXPECT_EQ(calls.count("Enumeration.startEnumeration"), 1);
  EXPECT_EQ(calls.count("ServerIndex.getLastIndexAndUpdate"), 1);
  // The sync check is waited for, whereas the two calls above are already counted when start-up
  // returns.
  EXPECT_TRUE(calls.waitFor("ServerIndex.performSyncCheck"));
  // There was no date of a usage report, so start-up writes one. Parsing it checks the format
  // without depending on the current time.
  const std::string stamp = fileio::readFile(keys.value("LocalBackupUsedSpace")).value_or("");
  EXPECT_TRUE(platform::parseDate(stamp, "MM/dd/yyyy HH:mm:ss")) << stamp;
}

TEST_F(ControllerTest, StartUpKeepsTheDateOfTheLastUsageReport) {
  const std::string stampPath = keys.value("LocalBackupUsedSpace");
  ASSERT_TRUE(fileio::createDirectories(text::deletingLastPathComponent(stampPath)));
  // An old date makes a rewrite visible. If each start replaced it, the time since the last report
  // would begin again at every restart.
  ASSERT_TRUE(fileio::atomicWrite(stampPath, "01/02/2020 03:04:05"));
  start();
  EXPECT_EQ(fileio::readFile(stampPath).value_or(""), "01/02/2020 03:04:05");
}

TEST_F(ControllerTest, ThreadsAndTimersFire) {
  // The intervals must be in the environment before the controller is built, so this test does not
  // use start().
  auto env = environment();
  env.intervals.backupSetCheck = 20ms;
  env.intervals.periodicCleanup = 20ms;
  env.intervals.firstCleanupDelay = 10ms;
  env.intervals.localBackupUsage = 20ms;
  controller = std::make_unique<NuberoDaemonController>(env);
  controller->awakeFromNib();
  // Asking for two or three calls shows that the work repeats; a timer that fired just once would
  // satisfy a count of one.
  EXPECT_TRUE(calls.waitFor("SizeChecks.backupSetDidChange", 2));
  EXPECT_TRUE(calls.waitFor("SizeChecks.localBackupSetDidChange", 2));
  EXPECT_TRUE(calls.waitFor("IndexDatabases.performPeriodicCleanupOperation", 3));
  // Waited for by running the main loop: a timer that lives there could not fire while the test
  // thread was blocked in waitFor.
  EXPECT_TRUE(pumpUntil([&] { return calls.count("PeriodicCheck.uploadLocalBackupQuota") >= 2; }));
  // Each round runs whole: the local check follows the online one.
  auto all = calls.names();
  auto first = std::find(all.begin(), all.end(), "SizeChecks.backupSetDidChange");
  ASSERT_NE(first, all.end());
  // Finds the next SizeChecks call after the first online check. Calls of other services may fall
  // in between and are passed over.
  EXPECT_EQ(*std::find_if(first + 1, all.end(), [](const std::string& n) { return n.rfind("SizeChecks.", 0) == 0; }),
            "SizeChecks.localBackupSetDidChange");
  controller.reset();  // the threads and timers stop with it
  const long rounds = calls.count("SizeChecks.backupSetDidChange");
  // A hundred milliseconds is five periods of 20 ms, so a thread that outlived the controller
  // would have added further rounds by now.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.count("SizeChecks.backupSetDidChange"), rounds);
}

TEST_F(ControllerTest, StopEverythingOfAUserAndProfile) {
  auto& c = start();
  registry.setUserType(2, "svc");
  auto enumeration = std::make_shared<FakeEnumeration>();
  // The registry takes profile, user and kind, while stopAllOperationsForUser takes the user first
  // and then the profile. Both are plain strings, so a swap would compile.
  registry.addEnumerationController(enumeration, "alice", "svc", "Online");
  c.stopAllOperationsForUser("svc", "alice");
  EXPECT_EQ(registry.getEnumerationControllerForProfile("alice", "svc", "Online"), nullptr);
  const long stop = calls.index("Enumeration.stopEnumeration");
  const long schedules = calls.index("ScheduleRunner.removeAllSchJobFromAllProfileForAUserFromPlist");
  const long operations = calls.index("OperationEntry.stopAllCoreOperationsForUser");
  // index gives -1 for a call that did not happen, so this check is what makes the two comparisons
  // below prove presence as well as order: enumeration, then scheduled jobs, then running
  // operations.
  EXPECT_GE(stop, 0);
  EXPECT_GT(schedules, stop);
  EXPECT_GT(operations, schedules);
}

TEST_F(ControllerTest, MachineIdentifierIsStoredOnceWhenTheSerialNumberIsMissing) {
  // Both sources point to paths that do not exist, so no serial number can be read on any test
  // machine and an identifier has to be made up. TearDown puts the real sources back.
  HVUtility::MachineSources sources;
  sources.machineIdPath = keys.path("no-machine-id");
  sources.dmiFolder = keys.path("no-dmi");
  HVUtility::setMachineSourcesForTesting(sources);
  start();
  std::optional<Value> settings = platform::plist::readFile(keys.value("RootMachineInfoPath"));
  ASSERT_TRUE(settings);
  const std::string id = (*settings)["machineId"].asString();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_NE(trace("DaemonTraceFilePath").find("Write: " + id + " handling mac serial number issue"), std::string::npos);
  EXPECT_NE(trace("AppInterfaceTraceFilePath").find("Write: " + id), std::string::npos);
  // The second start must find the stored identifier: the trace now says "Read:" where the first
  // start said "Write:", with the same id. A new one at each start would make the machine look
  // like a different device.
  controller.reset();
  start();
  EXPECT_EQ((*platform::plist::readFile(keys.value("RootMachineInfoPath")))["machineId"].asString(), id);
  EXPECT_NE(trace("DaemonTraceFilePath").find("Read: " + id + " handling mac serial number issue"), std::string::npos);
}

TEST_F(ControllerTest, MachineIdentifierIsKeptOnAFirstStartBeforeTheStateFolderExists) {
  HVUtility::MachineSources sources;
  sources.machineIdPath = keys.path("no-machine-id");
  sources.dmiFolder = keys.path("no-dmi");
  HVUtility::setMachineSourcesForTesting(sources);
  // Two levels of folders are missing here. Writing the identifier has to create them, otherwise
  // it would be lost and the next start would make another. The key is changed before start()
  // because start-up reads it.
  const std::string settingsPath = keys.path("fresh-state/machine/machine-info.plist");
  keys.set("RootMachineInfoPath", settingsPath);
  start();
  std::optional<Value> settings = platform::plist::readFile(settingsPath);
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["machineId"].asString().size(), 32u);
}

TEST_F(ControllerTest, NetworkIsAssumedReachableOnlyWithinThreeHundredSecondsOfARemoteStart) {
  // The record is written a moment before start-up reads it, so the "within" case stays clear of the edge.
  struct Case {
    std::optional<double> secondsAgo;
    int checks;
  };
  // At 298 seconds the start is still inside the window: the connection is not asked about and is
  // taken as present. At 301 seconds, or without a record, it is asked once and the fake says no.
  // So zero checks go with "reachable" and one check with "not reachable".
  for (const Case& k : {Case{298, 0}, Case{301, 1}, Case{std::nullopt, 1}}) {
    const std::string record = keys.value("RemoteLoginCount");
    // Clears what the round before left, so the case without a time really finds no record.
    fileio::removeFile(record);
    if (k.secondsAgo) {
      platform::Date when{platform::Date::now().secondsSince1970 - *k.secondsAgo};
      ASSERT_TRUE(platform::plist::writeFile(record, Value::dictionary({{"lastTimeDaemonStarted", when}})));
    }
    // Set back before the start, so that only the questions of this controller are counted.
    internetChecks = 0;
    auto& c = start();
    EXPECT_EQ(internetChecks.load(), k.checks) << k.secondsAgo.value_or(-1);
    EXPECT_EQ(c.isNetworkRechable(), k.checks == 0);
    controller.reset();
  }
}

TEST_F(ControllerTest, LogLimitsAtStartUp) {
  auto fill = [&](const char* key, std::size_t bytes) {
    std::string content(bytes, 'a');
    // Puts a changing letter at every thousandth byte: 'b' at 0, 'c' at 1000, and 'b' again at
    // 20000. With one repeated letter, the start and the end of the log would look alike, and a
    // cut at the wrong end would pass.
    for (std::size_t i = 0; i < bytes; i += 1000) content[i] = static_cast<char>('b' + (i / 1000) % 20);
    EXPECT_TRUE(fileio::atomicWrite(keys.value(key), content));
    return content;
  };
  const std::string session = fill("InteractiveSessionLog", 512001);
  fill("OperationTraceFilePath", 512000);
  fill("ScheduleTraceFilePath", 204800);
  fill("AppInterfaceTraceFilePath", 204801);
  fill("RemoteTraceFile", 700000);
  start();
  // The remote trace is bounded like the others: cut at start, or emptied by its first line.
  EXPECT_LT(fileio::fileSize(keys.value("RemoteTraceFile")).value_or(0), 204800u);
  // At 512001 bytes the log is one byte over its limit and keeps its last 51200, from offset
  // 460801 on.
  EXPECT_EQ(fileio::readFile(keys.value("InteractiveSessionLog")).value_or(""), session.substr(512001 - 51200));
  // Exactly at the limit nothing is done: 512000 stays whole here and 204800 below, while the
  // trace of 204801 bytes is removed.
  EXPECT_EQ(fileio::fileSize(keys.value("OperationTraceFilePath")).value_or(0), 512000u);
  EXPECT_EQ(fileio::fileSize(keys.value("ScheduleTraceFilePath")).value_or(0), 204800u);
  // Removed, then started afresh by later lines.
  EXPECT_LT(fileio::fileSize(keys.value("AppInterfaceTraceFilePath")).value_or(0), 204800u);
}

TEST_F(ControllerTest, RetainedLogsAreNeitherCutNorRemoved) {
  ASSERT_TRUE(platform::plist::writeFile(keys.value("RetainDetailsFile"),
                                         Value::dictionary({{"ShouldRetainLogs", "1"}})));
  // Both sizes are above the limits of the test before (600000 against 512000, 300000 against
  // 204800), so only the retain setting can have kept them.
  ASSERT_TRUE(fileio::atomicWrite(keys.value("InteractiveSessionLog"), std::string(600000, 'x')));
  ASSERT_TRUE(fileio::atomicWrite(keys.value("AppInterfaceTraceFilePath"), std::string(300000, 'x')));
  start();
  EXPECT_EQ(fileio::fileSize(keys.value("InteractiveSessionLog")).value_or(0), 600000u);
  // At least, and not exactly, 300000: the running daemon may add lines of its own to this trace.
  EXPECT_GE(fileio::fileSize(keys.value("AppInterfaceTraceFilePath")).value_or(0), 300000u);
}

// ---- Pings and the message table ----

TEST_F(ControllerTest, ApplicationPingRegistersAndAnswers) {
  auto& c = start();
  auto monitor = std::make_shared<FrameSocket>();
  auto app = std::make_shared<FrameSocket>();
  // The monitor has to register first, because the application's ping that follows is passed on to
  // it.
  c.didReceiveIPCMessage(message("PingFromMonitor", Value::dictionary({{"nuberoUserName", "svc"}, {"profileName", "alice"}}), monitor));
  c.didReceiveIPCMessage(message("PingMessage", Value::dictionary({{"nuberoUserName", "svc"}, {"profileName", "alice"}}), app));

  EXPECT_EQ(registry.userLoggedInProfile("alice"), "svc");
  EXPECT_EQ(registry.socketOnProfile("alice"), app);
  ASSERT_EQ(monitor->ofType("PingMessage").size(), 1u);
  EXPECT_EQ(monitor->ofType("PingMessage")[0].second, 3);
  auto reset = monitor->ofType("ResetProfileUser");
  ASSERT_FALSE(reset.empty());
  // Several of these frames may have been sent, so the last one is read. Its data maps the profile
  // to the service user now signed in on it.
  EXPECT_EQ(reset.back().first["data"]["alice"].asString(), "svc");
  EXPECT_EQ(reset.back().second, 16);
  auto lock = app->ofType("RemoteManage");
  ASSERT_EQ(lock.size(), 1u);
  EXPECT_EQ(lock[0].second, 100);
  EXPECT_EQ(lock[0].first["data"]["ChannelType"].asString(), "UpdateLockDetails");
  EXPECT_EQ(lock[0].first["data"]["profile"].asString(), "alice");
  EXPECT_EQ(lock[0].first["data"]["tabType"].asString(), "AllTabs");
  EXPECT_GE(calls.count("OperationEntry.sendProgressForOngoingCoreOperationToUser"), 2);
  // The application's start is the uninstall watcher's cue to look at the console user again.
  EXPECT_EQ(calls.count("FileWatching.NuberoAutoUnistaller.CheckLogedInUserChanged"), 1);

  // Letter case matters; pings without both names are ignored.
  auto stranger = std::make_shared<FrameSocket>();
  c.didReceiveIPCMessage(message("pingmessage", Value::dictionary({{"nuberoUserName", "x"}, {"profileName", "bob"}}), stranger));
  c.didReceiveIPCMessage(message("PingMessage", Value::dictionary({{"profileName", "bob"}}), stranger));
  EXPECT_EQ(registry.socketOnProfile("bob"), nullptr);
  EXPECT_EQ(monitor->ofType("PingMessage").size(), 1u);
}

TEST_F(ControllerTest, EveryPingKeepsTheAccountsOwnFolderAndTakesNothingElseAtItsName) {
  if (::geteuid() != 0) GTEST_SKIP() << "root makes and hands over the account's folder";
  auto& c = start();
  const std::string users = text::standardizePath(keys.value("ApplicationUserFolderPath"));
  ASSERT_TRUE(fileio::createDirectories(users));
  // An unusual mode, checked again at the end, so that a ping that touched the parent folder would
  // show.
  ASSERT_EQ(::chmod(users.c_str(), 0750), 0);
  const std::string folder = DesktopAccountFolder::path("alice");
  ASSERT_FALSE(folder.empty());
  auto statOf = [](const std::string& path) {
    // lstat and not stat, so that a link at the folder's name is seen as a link; stat would report
    // on the folder it leads to, and the check for a directory would pass.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
  };
  // The expected owner is taken from alice's home and not written down as a number, since it
  // depends on how the homes of the test were made.
  struct stat homeStat = statOf(keys.homeRoot() + "/alice");
  auto expectAlicesOwn = [&] {
    const struct stat st = statOf(folder);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, homeStat.st_uid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  };
  const Value names = Value::dictionary({{"nuberoUserName", "svc"}, {"profileName", "alice"}});
  // The application's ping and the monitor's alike.
  for (const char* type : {"PingMessage", "PingFromMonitor"}) {
    SCOPED_TRACE(type);
    auto peer = std::make_shared<FrameSocket>();
    c.didReceiveIPCMessage(message(type, names, peer));
    expectAlicesOwn();
    // Another owner's folder at its name (one an older build left): put aside, a new one made.
    ASSERT_TRUE(fileio::removeAll(folder));
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), 12345, 12345), 0);
    c.didReceiveIPCMessage(message(type, names, peer));
    expectAlicesOwn();
    // The old folder is renamed with its owner's id at the end and keeps that owner; its contents
    // are not handed to alice. It is removed next so that the second type of ping finds the name
    // free.
    EXPECT_EQ(statOf(folder + ".from-12345").st_uid, 12345u);
    ASSERT_TRUE(fileio::removeAll(folder + ".from-12345"));
    // A link in its place: what it leads to stays as it is.
    const std::string elsewhere = keys.root() + "/elsewhere";
    ASSERT_TRUE(fileio::createDirectories(elsewhere));
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
    ASSERT_TRUE(fileio::removeAll(folder));
    ASSERT_EQ(::symlink(elsewhere.c_str(), folder.c_str()), 0);
    c.didReceiveIPCMessage(message(type, names, peer));
    expectAlicesOwn();
    // A chmod or chown that followed the link would have turned this folder into alice's with mode
    // 0700. It still has 0755 and belongs to root.
    EXPECT_EQ(statOf(elsewhere).st_mode & 07777, 0755u);
    EXPECT_EQ(statOf(elsewhere).st_uid, 0u);
    // The link was made by root, so it was put aside with 0 as its owner's id. Removing it as a
    // file takes the link and not the folder behind it.
    ASSERT_TRUE(fileio::removeFile(folder + ".from-0"));
  }
  // The folder of the service users' folders is not opened to anyone by a ping.
  EXPECT_EQ(statOf(users).st_mode & 07777, 0750u);
}

TEST_F(ControllerTest, MonitorPingReplaysAStoredAccountStatusOnce) {
  auto& c = start();
  // Stored while alice has no monitor connected, so it has to wait for the first ping.
  c.setMonitorEnableDisable("alice", Value::dictionary({{"type", "RemoteManage"}, {"data", Value::dictionary({{"x", 1}})}}));
  auto monitor = std::make_shared<FrameSocket>();
  const Value ping = Value::dictionary({{"nuberoUserName", "svc"}, {"profileName", "alice"}});
  c.didReceiveIPCMessage(message("PingFromMonitor", ping, monitor));
  c.didReceiveIPCMessage(message("PingFromMonitor", ping, monitor));
  auto stored = monitor->ofType("RemoteManage");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].second, 1);
  // The signed-in users are sent on each ping, while the stored status went out with the first one
  // only.
  EXPECT_EQ(monitor->ofType("ResetProfileUser").size(), 2u);
}

TEST_F(ControllerTest, MonitorPingReplaysARunningScheduledJob) {
  auto& c = start();
  NuberoDaemonController::LegacyScheduleState job;
  job.ScheduleOpType = "Backup";
  job.CurrentSchedulerUser = "svc";
  job.isPause = true;
  c.setLegacyScheduleState(job);
  // The job is replayed because the running flag is set; the state stored above supplies the
  // operation and the pause.
  c.setMIsRunning(true);
  auto monitor = std::make_shared<FrameSocket>();
  c.didReceiveIPCMessage(message("PingFromMonitor", Value::dictionary({{"nuberoUserName", "svc"}, {"profileName", "alice"}}), monitor));
  auto progress = monitor->ofType("Progress");
  // Two frames in a fixed order: the start, with empty data, and then the progress that carries
  // the pause.
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].first["State"].asString(), "Start");
  EXPECT_EQ(progress[0].first["operation"].asString(), "Backup");
  EXPECT_EQ(progress[0].first["data"].asString(), "");
  EXPECT_EQ(progress[1].first["State"].asString(), "InProgress");
  EXPECT_EQ(progress[1].first["data"]["pause"].asString(), "Pause");
}

TEST_F(ControllerTest, PermissionChangeKeepsPrivateFilesPrivate) {
  auto& c = start();
  auto monitor = std::make_shared<FrameSocket>();
  // The answer to the permission request goes to a monitor, so one has to be registered for the
  // test to see it.
  c.didReceiveIPCMessage(message("PingFromMonitor", Value::dictionary({{"nuberoUserName", "svc"}, {"profileName", "alice"}}), monitor));
  const std::string root = keys.value("ApplicationRootFolderPath");
  ASSERT_TRUE(fileio::createDirectories(root + "/svc/keys", 0700));
  ASSERT_TRUE(fileio::atomicWrite(root + "/svc/keys/private.key", "k", 0600));
  ASSERT_TRUE(fileio::atomicWrite(root + "/svc/shared.txt", "s", 0644));
  ASSERT_TRUE(fileio::atomicWrite(root + "/svc/open.txt", "o", 0644));
  ASSERT_EQ(::chmod((root + "/svc/open.txt").c_str(), 0666), 0);  // as an older build left it
  // A change of mode that followed this link would reach a system file. The checks at the end of
  // the first half look at the target for that reason.
  ASSERT_EQ(::symlink("/etc/passwd", (root + "/svc/link").c_str()), 0);

  // (Peers that are not root never get here: the link's peer check drops the request.)
  // No service user known yet: the change follows a little later.
  struct stat st {};
  // The retry delay is 50 ms, so right after this call no answer has been sent and the modes are
  // as before. The pump below lets the delayed change happen.
  c.didReceiveIPCMessage(message("SetPermisson", ""));
  EXPECT_TRUE(monitor->ofType("SetPermisson").empty());
  ASSERT_EQ(::stat((root + "/svc/shared.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_TRUE(pumpUntil([&] { return !monitor->ofType("SetPermisson").empty(); }));
  EXPECT_EQ(monitor->ofType("SetPermisson")[0].second, 9);
  // The group reads what it read; nobody but root writes.
  ASSERT_EQ(::stat((root + "/svc/shared.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((root + "/svc/open.txt").c_str(), &st), 0);
  // 0666 became 0644: the write bits of group and others are gone and the read bits stay. The key
  // file at 0600 gains nothing.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((root + "/svc/keys/private.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root + "/svc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u);
  ASSERT_EQ(::stat("/etc/passwd", &st), 0);
  EXPECT_EQ(st.st_mode & S_IWGRP, 0u);

  // With a service user: at once.
  c.setCurrentNuberoUserName("svc");
  // The answer is there as soon as the call returns, without running the main loop, which tells
  // this path from the delayed one.
  c.didReceiveIPCMessage(message("SetPermisson", ""));
  EXPECT_EQ(monitor->ofType("SetPermisson").size(), 2u);
}

TEST_F(ControllerTest, EnumerationNowWithBothChangesUsesCancelTypeFour) {
  auto& c = start();
  struct Case {
    Value data;
    std::optional<long> cancel;
  };
  // Backup set and exclusions changed together give 4, the backup set alone gives 5. With neither
  // change nothing is restarted, and the message leads to a plain enumeration instead, counted
  // once below.
  const Case cases[] = {
      {Value::dictionary({{"type", "EnumerationNow"}, {"changeBackupSet", 1}, {"ExcludeSettings", 1},
                          {"UserName", "svc"}, {"Profile", "alice"}}), 4},
      {Value::dictionary({{"type", "EnumerationNow"}, {"changeBackupSet", 1}, {"UserName", "svc"}, {"Profile", "alice"}}), 5},
      {Value::dictionary({{"type", "EnumerationNow"}, {"UserName", "svc"}, {"Profile", "alice"}}), std::nullopt},
  };
  for (const Case& k : cases) {
    operationEntry->restarts.clear();
    c.didReceiveIPCMessage(message("Enumeration", k.data));
    if (k.cancel) {
      ASSERT_EQ(operationEntry->restarts.size(), 1u);
      EXPECT_EQ(operationEntry->restarts[0]["cancelType"].asInt(), *k.cancel);
      EXPECT_EQ(operationEntry->restarts[0]["userName"].asString(), "svc");
      EXPECT_EQ(operationEntry->restarts[0]["profileName"].asString(), "alice");
    } else {
      EXPECT_TRUE(operationEntry->restarts.empty());
    }
  }
  // Both marks are still set although the last message named no change, so a later message does
  // not take them back.
  EXPECT_TRUE(c.isBackupSetModified());
  EXPECT_TRUE(c.isExcludeSettingsModified());
  EXPECT_EQ(calls.count("Enumeration.enumerationNowFromSetting"), 1);
  EXPECT_NE(trace("DaemonTraceFilePath").find("Enumeration Received with Details "), std::string::npos);
}

TEST_F(ControllerTest, LocalReIndexingAlsoRecomputesSizesAndKeepsItsPathOnAVolume) {
  auto& c = start();
  const Value inside = Value::dictionary({{"DBPath", keys.path("nowhere/db")}, {"UserName", "svc"}, {"nuberoUserName", "svc"}});
  // A root peer may name a database anywhere, so the size calculation follows even though this
  // path is not on a volume.
  c.didReceiveIPCMessage(message("LocalReIndexing", inside, nullptr, true));
  ASSERT_EQ(sizeChecks->calculated.size(), 1u);
  EXPECT_EQ(sizeChecks->calculated[0], "svc");
  // A peer that is not root may not name a database outside the user's folders on a volume.
  c.didReceiveIPCMessage(message("LocalReIndexing", inside, nullptr, false));
  // Still one: the refusal stops the size calculation as well as the indexing.
  EXPECT_EQ(sizeChecks->calculated.size(), 1u);
  c.didReceiveIPCMessage(message("CalculateSize", Value::dictionary({{"nuberoUserName", "svc"}})));
  EXPECT_EQ(sizeChecks->calculated.size(), 2u);
}

TEST_F(ControllerTest, ForwardedAndOutgoingTypes) {
  auto& c = start();
  c.didReceiveIPCMessage(message("LogReports", Value::dictionary({{"userName", "svc"}, {"profileName", "alice"}})));
  c.didReceiveIPCMessage(message("RegisterAlerts", Value::dictionary({{"UserName", "svc"}})));
  c.didReceiveIPCMessage(message("FireBackupTimer", Value::dictionary({{"Profile", "alice"}})));
  c.didReceiveIPCMessage(message("clientCoreOperation", Value::dictionary({{"actionType", 0}})));
  c.didReceiveIPCMessage(message("BackupRestore", Value::dictionary({{"JobType", "IntBackup"}})));
  c.didReceiveIPCMessage(message("SaveRootDeviceInfo", Value::dictionary({{"DeviceInfo", "d"}})));
  // These are types the daemon itself sends. Receiving them must do no harm, and the counts below
  // show that none of them ends up in one of the handlers checked there.
  for (const char* out : {"ShowDesktopNotification", "SetToolTip", "InProgressLog", "logoutOnMachineDelete",
                          "FileEnumeration", "EnumerationNow", "OpenDesktopNotification"}) {
    c.didReceiveIPCMessage(message(out, Value::dictionary({{"UserName", "svc"}})));
  }
  // A LogReports message is passed on as a notification whose type is "LastActivity", not under
  // its own name.
  EXPECT_EQ(calls.count("post logOperationStatus LastActivity"), 1);
  EXPECT_EQ(calls.count("post logOperationStatus RegisterAlerts"), 1);
  EXPECT_EQ(calls.count("BackupTimers.initiateBackupTimer"), 1);
  EXPECT_EQ(calls.count("OperationEntry.receivedCoreOperationMessageWithDetails"), 1);
  EXPECT_EQ(calls.count("LegacyRunner.checkForBackup"), 1);
  EXPECT_EQ(calls.count("AccountHelpers.SaveRootDeviceInfo"), 1);
}

TEST_F(ControllerTest, LogoutRemovesTheApplicationConnection) {
  auto& c = start();
  auto app = std::make_shared<FrameSocket>();
  const Value names = Value::dictionary({{"nuberoUserName", "svc"}, {"profileName", "alice"}});
  c.didReceiveIPCMessage(message("PingMessage", names, app));
  ASSERT_EQ(registry.socketOnProfile("alice"), app);
  // The message carries no socket, so the connection to drop is found by the names alone.
  c.didReceiveIPCMessage(message("Logout", names));
  EXPECT_EQ(registry.socketOnProfile("alice"), nullptr);
  EXPECT_EQ(calls.count("SizeChecks.StopSizeCalculationOfUIDisplay"), 1);
}

TEST_F(ControllerTest, SignInsAndSignOutsKeepTheListOfSignedInAccounts) {
  auto& c = start();
  const std::string list = keys.value("LoggedInUserNamesListPath");
  auto names = [&] { return fileio::readFile(list).value_or(""); };
  const struct {
    const char* type;
    const char* user;
    const char* profile;
    const char* after;
  } steps[] = {
      {"NormalLogin", "svc", "alice", "svc\n"},
      {"AutoLogin", "svc", "alice", "svc\n"},  // once, however often it signs in
      {"AutoLogin", "other", "bob", "svc\nother\n"},
      {"NormalLogin", "bad\nname", "bob", "svc\nother\n"},  // a name that would split into two lines
      {"Logout", "svc", "alice", "other\n"},
      {"Logout", "other", "bob", ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.type) + " " + step.user);
    c.didReceiveIPCMessage(
        message(step.type, Value::dictionary({{"nuberoUserName", step.user}, {"profileName", step.profile}})));
    EXPECT_EQ(names(), step.after);
  }
}

// ---- Sign-ins ----

TEST_F(ControllerTest, AutoLoginRepeatWithinTenSecondsSkipsTheRemoteReset) {
  auto& c = start();
  auto now = std::chrono::system_clock::now();
  // The daemon's time is this local variable, captured by reference. Adding to it moves the clock
  // without waiting.
  platform::Clock::setNowForTesting([&] { return now; });
  const Value login = Value::dictionary({{"nuberoUserName", "svc"}, {"profileName", "alice"}, {"userType", 1}});
  c.autoLogin(login);
  now += 3s;
  c.autoLogin(login);
  // The three sign-ins come at 0, 3 and 30 seconds. The second is within ten seconds of the first
  // and leaves the remote side alone; the third is 27 seconds after the second and resets it
  // again, which makes two resets.
  now += 27s;
  c.autoLogin(login);
  EXPECT_EQ(calls.count("resetRemoteOnLogin svc alice"), 2);
  EXPECT_NE(trace("RemoteTraceFile").find("AutoLogin less than 10 seconds found for user svc profile alice"),
            std::string::npos);
  // Three, one for each sign-in: the short repeat skips the remote reset but still gets the
  // progress of running operations.
  EXPECT_EQ(calls.count("OperationEntry.sendProgressForOngoingCoreOperationToUser"), 3);
  // userType 1 without dedup_enabled is stored as 2. The test of the sign-in by hand sends the
  // same userType with dedup_enabled set and finds 1.
  EXPECT_EQ(registry.typeOfUser("svc"), 2);
  // Continuous protection is asked to start after each of them.
  ASSERT_TRUE(pumpUntil([&] { return calls.count("cdpInit svc alice") == 3; }));
}

TEST_F(ControllerTest, AutoLoginOfASecondRunStartsNoContinuousProtection) {
  auto& c = start();
  c.autoLogin(Value::dictionary({{"nuberoUserName", "svc"}, {"profileName", "alice"}, {"Time", "Second"}}));
  c.autoLogin(Value::dictionary({{"profileName", "alice"}}));  // ignored
  // The start of continuous protection is delayed by 20 ms here, so 100 ms of main loop is enough
  // for one to appear if it had been asked for.
  platform::runMainLoopFor(100ms);
  EXPECT_EQ(calls.count("cdpInit svc alice"), 0);
  // The second run still resets the remote side once; only the start of continuous protection is
  // left out.
  EXPECT_EQ(calls.count("resetRemoteOnLogin svc alice"), 1);
}

TEST_F(ControllerTest, NormalLoginRestartsTheAdminChannelOnlyForANewAccount) {
  auto& c = start();
  registry.addConnChannel(std::make_shared<FakeSession>(), "alice");
  // alice already has a session, and it serves svc. A sign-in as svc is then the same account and
  // must leave the channels alone.
  remote->servedUser = "svc";
  c.normalLogin(Value::dictionary({{"nuberoUserName", "svc"}, {"profileName", "alice"}}));
  platform::runMainLoopFor(100ms);
  EXPECT_EQ(calls.count("stopAndStartAdmin svc alice svc"), 0);
  EXPECT_EQ(calls.count("stopPropagation svc alice"), 0);

  c.normalLogin(Value::dictionary({{"nuberoUserName", "other"}, {"profileName", "alice"}, {"userType", 1},
                                   {"dedup_enabled", true}}));
  // Names the old service user: its propagation is stopped, and this has happened by the time the
  // sign-in returns. The admin channel is restarted for the new user on another thread and is
  // therefore waited for.
  EXPECT_EQ(calls.count("stopPropagation svc alice"), 1);
  EXPECT_TRUE(calls.waitFor("stopAndStartAdmin other alice svc"));
  EXPECT_EQ(registry.typeOfUser("other"), 1);
  EXPECT_NE(trace("RemoteTraceFile").find("Removing last operation status file as account switch observed"),
            std::string::npos);
  ASSERT_TRUE(pumpUntil([&] { return calls.count("cdpInit other alice") == 1; }));
}

TEST_F(ControllerTest, ASignInByHandEndsTheDashboardsBlockOfItsProfileOnly) {
  auto& c = start();
  registry.blockForProfile("alice", true, "svc");
  registry.blockForProfile("bob", true, "svc");
  c.normalLogin(Value::dictionary({{"nuberoUserName", "svc"}, {"profileName", "alice"}}));
  // Both profiles were blocked for the same service user, and still only alice's block is lifted:
  // the profile of the sign-in decides, not the user.
  EXPECT_EQ(registry.profileBlockStatus(), std::set<std::string>{"bob"});
}

TEST_F(ControllerTest, ASignInRecordsWhichServiceUserItsAccountSpeaksFor) {
  auto& c = start();
  auto monitor = std::make_shared<FrameSocket>();
  c.didReceiveIPCMessage(message("PingFromMonitor", Value::dictionary({{"nuberoUserName", "svc"}, {"profileName", "alice"}}), monitor));
  for (const char* type : {"NormalLogin", "AutoLogin"}) {
    // Each sign-in uses a new name, so the second cannot pass on what the first one recorded.
    const std::string user = std::string("svc-") + type;
    c.didReceiveIPCMessage(message(type, Value::dictionary({{"nuberoUserName", user}, {"profileName", "alice"}})));
    EXPECT_EQ(registry.userLoggedInProfile("alice"), user);
    // So alice's peers may now speak for it, and for the one before no longer.
    EXPECT_TRUE(NuberoTCPServer::peerCheck(1000, "alice", "StopAllChannel",
                                           Value::dictionary({{"UserName", user}, {"Profile", "alice"}}), registry));
    EXPECT_FALSE(NuberoTCPServer::peerCheck(1000, "alice", "StopAllChannel",
                                            Value::dictionary({{"UserName", "svc"}, {"Profile", "alice"}}), registry));
  }
  // Only the service user changed: the monitor's connection on the profile is the one from before
  // the sign-ins.
  EXPECT_EQ(registry.MonitorSocketOnProfile("alice"), monitor);
}

// The account switch of a sign-in runs on a pool thread and uses the controller to its end: a
// controller that goes meanwhile waits for it instead of leaving it to freed members.
TEST_F(ControllerTest, AnAccountSwitchStillRunningWhenTheControllerGoesIsWaitedFor) {
  auto& c = start();
  const std::string lastStatus = "RemoteManagement.sendLastActivityStatusNotificationWithErrorString";
  // Taken before the sign-in because start-up may have made the same call already.
  const long before = calls.count(lastStatus);
  std::promise<void> entered;
  // Set before the sign-in, since the switch reads the hook on its own thread. A std::promise can
  // be fulfilled only once, so this test must reach the admin channel only once.
  remote->duringAdminChannel = [&] {
    entered.set_value();
    // Long enough that a destructor which does not wait is done first.
    std::this_thread::sleep_for(50ms);
  };
  c.normalLogin(Value::dictionary({{"nuberoUserName", "new"}, {"profileName", "alice"}}));
  // Makes sure the switch is in progress. Without this wait the controller could be gone before
  // the switch had begun, and nothing would be tested.
  ASSERT_EQ(entered.get_future().wait_for(kWait), std::future_status::ready);
  controller.reset();
  // This call comes after the hook in the switch. Finding it right after reset() returns shows
  // that the destructor let the switch finish.
  EXPECT_EQ(calls.count(lastStatus), before + 1);
}

// ---- Console user, sessions and events ----

TEST_F(ControllerTest, ConsoleUserChanges) {
  auto& c = start();
  auto monitor = std::make_shared<FrameSocket>();
  c.didReceiveIPCMessage(message("PingFromMonitor", Value::dictionary({{"nuberoUserName", "svc"}, {"profileName", "alice"}}), monitor));
  // Another account's monitor, told nothing of alice's running job.
  auto other = std::make_shared<FrameSocket>();
  c.didReceiveIPCMessage(message("PingFromMonitor", Value::dictionary({{"nuberoUserName", "svc2"}, {"profileName", "bob"}}), other));
  NuberoDaemonController::LegacyScheduleState job;
  // Here the job's scheduler user is the desktop account, and the service user is kept apart in
  // serviceUser. The monitor to tell is therefore that of alice and svc.
  job.CurrentSchedulerUser = "alice";
  job.serviceUser = "svc";
  c.setLegacyScheduleState(job);
  c.setPresentConsoleUserName("alice");
  c.setMIsRunning(true);

  // Neither "loginwindow" nor the absence of a name counts as a new user. alice stays the current
  // one through both.
  setConsole("loginwindow");
  c.consoleUserCallback();
  EXPECT_EQ(c.currentUserName().value_or(""), "alice");
  setConsole(std::nullopt);
  c.consoleUserCallback();
  EXPECT_EQ(c.currentUserName().value_or(""), "alice");

  // Her home must exist before the change is noticed, because the user table takes only accounts
  // with a home.
  keys.makeHome("carol");
  setConsole("carol");
  c.consoleUserCallback();
  EXPECT_EQ(c.currentUserName().value_or(""), "carol");
  EXPECT_EQ(c.homeDirProfile().at(home("carol")), "carol");
  EXPECT_EQ(c.userHomeDirectory().value_or(""), home("carol"));
  EXPECT_EQ(monitor->ofType("ScheduledBackupStatus").size(), 1u);
  EXPECT_EQ(monitor->ofType("SetToolTip").size(), 1u);
  EXPECT_EQ(monitor->ofType("SetToolTip")[0].first["data"]["message"].asString(), "Scheduled Backup is in progress.");
  EXPECT_TRUE(other->ofType("ScheduledBackupStatus").empty());
  EXPECT_TRUE(other->ofType("SetToolTip").empty());

  // The same user again changes nothing.
  c.consoleUserCallback();
  EXPECT_EQ(monitor->ofType("ScheduledBackupStatus").size(), 1u);
}

// The console user is kept between the watcher's passes; every kind of change reaches the
// callers at once.
TEST_F(ControllerTest, TheConsoleUserFollowsEveryChange) {
  auto& c = start();
  setConsole("alice");
  c.consoleUserCallback();
  ASSERT_EQ(c.getConsoleUserName(), "alice");
  struct Case {
    const char* change;
    std::string user;
    std::function<void()> tell;
  };
  // The names alternate, so each step differs from the one before and a name kept too long would
  // fail. Each case uses a different way of telling the controller.
  const Case cases[] = {
      {"console key changed", "bob", [&] { c.consoleUserKeyChanged(); }},
      {"watcher pass", "alice", [&] { c.consoleUserCallback(); }},
      {"session switch", "bob", [&] { c.sessionDidSwitch(); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.change);
    setConsole(k.user);
    k.tell();
    EXPECT_EQ(c.getConsoleUserName(), k.user);
    EXPECT_EQ(c.profileNameForConsole(), k.user);
  }
}

TEST_F(ControllerTest, ReLoginAfterARecordedLogoutResetsTheEntryAndTheDaemonGoesOn) {
  auto& c = start();
  const std::string states = keys.value("LogoutStatePath");
  {
    std::lock_guard lock(consoleMutex);
    // Braces limit the lock to the assignment. The handler asks about the desktop through the
    // environment, which takes the same mutex, so holding it across the call would deadlock.
    desktops = {"alice"};
  }
  c.profileSwitchHandler();  // entry created, desktop running: unchanged
  // Reads the file again each time it is called, so the checks see what the handler has just
  // written.
  auto entry = [&] { return platform::plist::readFile(states).value_or(Value()).at(0); };
  EXPECT_FALSE(entry()["LogoutState"].asBool());
  EXPECT_FALSE(entry()["LoginState"].asBool());
  {
    std::lock_guard lock(consoleMutex);
    desktops.clear();
  }
  c.profileSwitchHandler();  // logout recorded
  EXPECT_TRUE(entry()["LogoutState"].asBool());
  EXPECT_FALSE(entry()["LoginState"].asBool());
  c.profileSwitchHandler();  // still logged out
  EXPECT_TRUE(exits.empty());
  {
    std::lock_guard lock(consoleMutex);
    desktops = {"alice"};
  }
  events->sessionSwitch();  // re-login, through the event source
  // The event is handled on the main loop, so the entry may be read only after this line of the
  // trace has appeared.
  ASSERT_TRUE(pumpUntil([&] { return trace("DaemonTraceFilePath").find("[LMode]: Statement 9: ") != std::string::npos; }));
  EXPECT_FALSE(entry()["LogoutState"].asBool());
  EXPECT_FALSE(entry()["LoginState"].asBool());
  // The exit list can be written from other threads. Logging in again must clear the marks without
  // asking the daemon to stop.
  std::lock_guard lock(exitMutex);
  EXPECT_TRUE(exits.empty());
}

TEST_F(ControllerTest, ReLoginDuringARunnerBackupLeavesTheJobRunningInItsOwnSessionLog) {
  auto& c = start();
  NuberoDaemonController::LegacyScheduleState job;
  job.CurrentSchedulerUser = "alice";
  job.serviceUser = "svc";
  job.mSessionFilePath = "/logs/Backup/session";
  c.setLegacyScheduleState(job);
  const std::string states = keys.value("LogoutStatePath");
  // The state file of a user who logged out while a backup was running. With the desktop running
  // again, the handler sees a new login in the middle of that job.
  ASSERT_TRUE(platform::plist::writeFile(
      states, Value::array({Value::dictionary({{"UserName", "alice"}, {"LogoutState", true}, {"LoginState", false},
                                               {"BackupProgressState", true}})})));
  {
    std::lock_guard lock(consoleMutex);
    desktops = {"alice"};
  }
  c.profileSwitchHandler();
  const Value entry = platform::plist::readFile(states).value_or(Value()).at(0);
  EXPECT_FALSE(entry["LogoutState"].asBool());
  EXPECT_FALSE(entry["LoginState"].asBool());
  // No session for a later job to take over: this one goes on in its own.
  EXPECT_FALSE(entry.contains("Session"));
  EXPECT_FALSE(entry.contains("NuberoUser"));
  EXPECT_TRUE(exits.empty());
}

TEST_F(ControllerTest, LogoutStateFileThatHoldsNoEntriesGetsTheConsoleUsers) {
  auto& c = start();
  const std::string states = keys.value("LogoutStatePath");
  // The file exists and can be read but has no entries, which has to work like a missing file;
  // taking the first entry without looking would find nothing.
  ASSERT_TRUE(platform::plist::writeFile(states, Value::array()));
  c.profileSwitchHandler();  // the desktop is not running: the logout is recorded
  std::optional<Value> read = platform::plist::readFile(states);
  ASSERT_TRUE(read && read->size() == 1u);
  EXPECT_EQ(read->at(0)["UserName"].asString(), "alice");
  EXPECT_TRUE(read->at(0)["LogoutState"].asBool());
  EXPECT_FALSE(read->at(0)["LoginState"].asBool());

  // An unreadable file is left as it is.
  ASSERT_TRUE(fileio::atomicWrite(states, "not a property list"));
  c.profileSwitchHandler();
  EXPECT_EQ(fileio::readFile(states).value_or(""), "not a property list");
  EXPECT_TRUE(exits.empty());
}

TEST_F(ControllerTest, LogoutDuringAnOlderRunnerBackupResetsThePauseFile) {
  auto& c = start();
  NuberoDaemonController::LegacyScheduleState job;
  // The scheduler user is the service user itself and no separate serviceUser is given, so the
  // pause file is looked for under svc.
  job.CurrentSchedulerUser = "svc";
  c.setLegacyScheduleState(job);
  const std::string states = keys.value("LogoutStatePath");
  ASSERT_TRUE(platform::plist::writeFile(
      states, Value::array({Value::dictionary({{"UserName", "alice"}, {"LogoutState", true}, {"LoginState", false},
                                               {"BackupProgressState", true}})})));
  const std::string pause = text::format(keys.value("RootUserFolder"), {"svc"}) + "/pause.txt";
  ASSERT_TRUE(fileio::createDirectories(text::deletingLastPathComponent(pause)));
  ASSERT_TRUE(fileio::atomicWrite(pause, "1"));
  // No desktop is running in this test, so the user counts as still logged out. The pause mark
  // then goes from "1" to "0", and the daemon goes on.
  c.profileSwitchHandler();
  EXPECT_EQ(fileio::readFile(pause).value_or(""), "0");
  EXPECT_TRUE(exits.empty());
  EXPECT_NE(trace("DaemonTraceFilePath").find("checkForShowProgress: Backup in progress and user logged out"),
            std::string::npos);
}

TEST_F(ControllerTest, ReachabilityPostsOnlyChangesToReachableButEveryUnreachable) {
  start();
  // The four events give three posts: the first "true" is a change, the second is not, the third
  // counts as unreachable, and the last is posted although nothing changed. That makes one "true"
  // and two "false".
  events->reachability(true);
  events->reachability(true);
  events->reachability(true, true);  // a connection would be needed first: not reachable
  events->reachability(false);
  ASSERT_TRUE(pumpUntil([&] { return calls.count("reachability false") == 2; }));
  // Events are handled in the order they were fired, so once the second "false" has arrived, no
  // further "true" can be on its way.
  EXPECT_EQ(calls.count("reachability true"), 1);
}

TEST_F(ControllerTest, SleepWakeIdleAndVolumes) {
  ::setenv("PLOMAR_MEDIA_ROOTS", keys.mediaRoot().c_str(), 1);
  auto& c = start();
  events->willSleep();
  events->didWake();
  events->idleStarted();
  ASSERT_TRUE(pumpUntil([&] { return c.mIsSystemInIdleState(); }));
  EXPECT_TRUE(fileio::exists(keys.value("SystemIdleStateFilePath")));
  events->idleEnded();
  events->unmounted(keys.mediaRoot() + "/usb");
  // The volume event was fired last. Waiting for it means that the end of the idle state before it
  // has been handled too.
  ASSERT_TRUE(pumpUntil([&] { return calls.count("Coordinator.volumeUnmountNotificationForVolumeName") == 1; }));
  EXPECT_FALSE(c.mIsSystemInIdleState());
  EXPECT_FALSE(fileio::exists(keys.value("SystemIdleStateFilePath")));
  // Two, one for the sleep and one for the wake. The bandwidth limit below is likewise updated
  // twice, at the start and at the end of the idle state.
  EXPECT_EQ(calls.count("Coordinator.manageSystemSleepForCoreOperationsForNotification"), 2);
  EXPECT_EQ(calls.count("RemoteManagement.receiveSleepNotification"), 1);
  EXPECT_EQ(calls.count("RemoteManagement.receiveWakeNotification"), 1);
  EXPECT_EQ(calls.count("OperationEntry.updateBandwidthThrottleAfterSystemIdleForAllCurrentBackupOperation"), 2);

  // A vanished backup-set item on a volume that is gone marks that volume; one at home does not.
  c.backupsetFileFolderDoesNotExistDuringEnumeration(home("alice") + "/Documents/a.txt");
  EXPECT_TRUE(c.ejectedVolumeSetForScheduleBackup().empty());
  c.backupsetFileFolderDoesNotExistDuringEnumeration(keys.mediaRoot() + "/usb/Documents/a.txt");
  // The volume itself is marked and not the missing item, so the path is cut back to the folder
  // directly under the media root.
  EXPECT_EQ(c.ejectedVolumeSetForScheduleBackup(), std::set<std::string>{keys.mediaRoot() + "/usb"});
  ::unsetenv("PLOMAR_MEDIA_ROOTS");
}

// ---- Housekeeping and stop ----

TEST_F(ControllerTest, UninstallRequestStopsTheDaemonFromThePeriodicCheck) {
  auto env = environment();
  env.intervals.periodicCheck = 20ms;
  controller = std::make_unique<NuberoDaemonController>(env);
  controller->awakeFromNib();
  const std::string request = keys.value("UninstallPath");
  ASSERT_TRUE(platform::plist::writeFile(request, Value::dictionary({{"KILLDAEMON", false}})));
  // Three rounds of the periodic check with the flag false show that the file alone does not stop
  // the daemon.
  ASSERT_TRUE(calls.waitFor("PeriodicCheck.checkForUpdate", 3));
  EXPECT_TRUE(exits.empty());
  EXPECT_TRUE(fileio::exists(request));

  // A file others may write does not count.
  ASSERT_TRUE(platform::plist::writeFile(request, Value::dictionary({{"KILLDAEMON", true}}),
                                         platform::plist::Format::Xml, 0666));
  // Waits for two more rounds, because one may have been under way when the file was written. The
  // second must have seen it.
  ASSERT_TRUE(calls.waitFor("PeriodicCheck.checkForUpdate", calls.count("PeriodicCheck.checkForUpdate") + 2));
  EXPECT_TRUE(exits.empty());

  ASSERT_TRUE(platform::plist::writeFile(request, Value::dictionary({{"KILLDAEMON", true}})));
  ASSERT_TRUE(waitForExit());
  EXPECT_EQ(exits[0], 0);
  // The request is used up. If it stayed, the next start would stop again at its first periodic
  // check.
  EXPECT_FALSE(fileio::exists(request));
  EXPECT_NE(trace("DaemonTraceFilePath").find("cleanupLogFiles2"), std::string::npos);
  EXPECT_GE(calls.count("LegacyRunner.stopRSyncOperation"), 2);
}

TEST_F(ControllerTest, KillSweepsTakeOnlyRootHelpersOfTheConfiguredProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start helpers under another user";
  const std::string sleepPath = "/bin/sleep";
  // Without a uid the child keeps the user of the test, which is root here. Its output is
  // discarded so that it does not mix with that of the test.
  auto spawn = [&](std::vector<std::string> args, std::optional<uid_t> uid) {
    platform::ProcessOptions o;
    o.executable = sleepPath;
    o.arguments = std::move(args);
    o.uid = uid;
    o.standardOutput = platform::ProcessOutput::null();
    o.standardError = platform::ProcessOutput::null();
    return platform::Process::spawn(o);
  };
  // Each of the other two differs from this one in a single respect: the second lacks the argument
  // "1", and the third has it but runs as another user. A sweep that ignored one of the conditions
  // would take the wrong process.
  auto ours = spawn({"300", "1"}, std::nullopt);
  auto otherArgument = spawn({"301"}, std::nullopt);
  auto otherUser = spawn({"302", "1"}, 65534);
  ASSERT_TRUE(ours && otherArgument && otherUser);
  std::this_thread::sleep_for(100ms);  // let the children exec
  std::vector<pid_t> found = NuberoDaemonController::helperProcesses(sleepPath, std::string("1"));
  // Looks for single process ids and not for a number of results, since the machine may be running
  // other processes of the same program.
  EXPECT_NE(std::find(found.begin(), found.end(), ours->pid()), found.end());
  EXPECT_EQ(std::find(found.begin(), found.end(), otherArgument->pid()), found.end());
  EXPECT_EQ(std::find(found.begin(), found.end(), otherUser->pid()), found.end());
  EXPECT_TRUE(NuberoDaemonController::helperProcesses("sleep", std::nullopt).empty());  // names never match
  // Killed and waited for, so that no sleeping children or zombies are left behind.
  for (auto* p : {&ours, &otherArgument, &otherUser}) {
    (*p)->kill(9);
    (*p)->wait();
  }
}

TEST_F(ControllerTest, MachineAdoptionStopsOnlyForTheStoredDevice) {
  auto& c = start();
  auto app = std::make_shared<FrameSocket>();
  c.didReceiveIPCMessage(message("PingMessage", Value::dictionary({{"nuberoUserName", "svc"}, {"profileName", "alice"}}), app));
  const std::string info = text::format(keys.value("DeviceInfoPath"), {"svc"});
  ASSERT_TRUE(fileio::createDirectories(text::deletingLastPathComponent(info)));
  ASSERT_TRUE(platform::plist::writeFile(info, Value::dictionary({{"device_id", "D1"}})));
  const std::string adopted = text::format(keys.value("MachineAdoptStatus"), {"svc"});

  // D2 is not the device stored for svc, so nobody is logged out and no status file is written.
  c.stopAllOperationOnMachineAdoptforUser("svc", "D2");
  EXPECT_TRUE(app->ofType("logoutOnAdopt").empty());
  EXPECT_FALSE(fileio::exists(adopted));

  // A status file that exists already must not be written again; the text "kept" would be lost if
  // it were.
  ASSERT_TRUE(platform::plist::writeFile(adopted, Value::dictionary({{"IsMachineAdopted", "kept"}})));
  c.stopAllOperationOnMachineAdoptforUser("svc", "D1");
  ASSERT_EQ(app->ofType("logoutOnAdopt").size(), 1u);
  EXPECT_EQ(app->ofType("logoutOnAdopt")[0].second, 100);
  EXPECT_EQ((*platform::plist::readFile(adopted))["IsMachineAdopted"].asString(), "kept");
  EXPECT_TRUE(calls.waitFor("RemoteManagement.stopAdminChannelForUser"));
  EXPECT_EQ(calls.count("ServerIndex.cancelAllServerDBDownloadOperationForUserName"), 1);
}

TEST_F(ControllerTest, StoredKeysOfTwoAccountsReadAtOnceStayApart) {
  auto& c = make();
  // "plain" keeps the first variant, "encl" the other one.
  for (const std::string user : {"plain", "encl"}) {
    const std::string userRoot = keys.value("ApplicationRootFolderPath") + "/" + user;
    ASSERT_TRUE(fileio::createDirectories(userRoot));
    ASSERT_TRUE(fileio::atomicWrite(userRoot + "/W9U5T8W6D3X3T9E2", NSStringHalvernExtension::encryptedString(user + "-w9").value()));
    ASSERT_TRUE(fileio::atomicWrite(userRoot + "/Z3G7A7H5C3I6J8Q7VAHR", NSStringHalvernExtension::encryptedString(user + "-z3").value()));
  }
  const std::string encl = text::standardizePath(text::format(keys.value("EncKeyPath"), {"encl"})) + "ENCL";
  ASSERT_TRUE(fileio::createDirectories(text::deletingLastPathComponent(encl)));
  // The file is empty: that it exists is what selects the other variant of the key.
  ASSERT_TRUE(fileio::atomicWrite(encl, ""));

  std::atomic<int> wrong{0};
  auto reader = [&](const std::string& user, const std::string& expected) {
    // Two thousand reads on each of two threads make it likely that they overlap. If the
    // controller kept the user or the variant between steps of a read, one thread would get the
    // other's key.
    for (int i = 0; i < 2000; ++i) {
      if (c.privateKeyValueForUser(user).value_or("") != expected) ++wrong;
    }
  };
  std::thread a(reader, "plain", "plain-w9");
  std::thread b(reader, "encl", "encl-z3");
  a.join();
  b.join();
  // The threads only count, and the one check is made after both have ended, so a failure is
  // reported once and not thousands of times.
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ControllerTest, SmallHelpers) {
  auto& c = start();
  c.setMIsRunning(true);
  c.setMIsRunning(true);
  // One false is enough after two times true: this is a flag and not a counter.
  c.setMIsRunning(false);
  EXPECT_FALSE(c.mIsRunning());

  EXPECT_EQ(NuberoDaemonController::md5HashOfFilePath(keys.path("missing")), "");
  // A missing path gives an empty text, but a folder gives a digest. A result that is not empty
  // therefore does not prove that a file was read.
  EXPECT_EQ(NuberoDaemonController::md5HashOfFilePath(keys.root()), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(NuberoDaemonController::md5HashOfString("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_FALSE(c.convertDateFormatToUnix(std::nullopt));
  // No date stays no value, whereas text that cannot be parsed becomes "0". Callers have to treat
  // the two differently.
  EXPECT_EQ(c.convertDateFormatToUnix(std::string("not a date")).value_or(""), "0");

  const std::string status = c.pathForApplicationFile(8);
  EXPECT_TRUE(c.checkDedupStatusFromPlist());  // no file
  c.setCurrentNuberoUserName("svc");
  const std::string dedup = c.pathForApplicationFile(8);
  ASSERT_TRUE(fileio::createDirectories(text::deletingLastPathComponent(dedup)));
  // Only the text "0" means false. The number 0 is of another type and counts as true, just as a
  // missing file does above.
  for (const auto& [value, expected] : std::vector<std::pair<Value, bool>>{{"0", false}, {"1", true}, {0, true}}) {
    ASSERT_TRUE(platform::plist::writeFile(dedup, Value::dictionary({{"EnumerationStatus", value}})));
    EXPECT_EQ(c.checkDedupStatusFromPlist(), expected);
  }

  ASSERT_FALSE(c.pathForApplicationFile(34).empty());
  ASSERT_TRUE(fileio::createDirectories(text::deletingLastPathComponent(c.pathForApplicationFile(34))));
  ASSERT_TRUE(platform::plist::writeFile(c.pathForApplicationFile(34),
                                         Value::dictionary({{"server", "www.example.test"}, {"other", "web.x"}})));
  EXPECT_TRUE(c.isW2Account("server"));

  // The stored private key, plain and in its other variant, and a session key file for the engine.
  const std::string userRoot = keys.value("ApplicationRootFolderPath") + "/svc";
  ASSERT_TRUE(fileio::createDirectories(userRoot));
  ASSERT_TRUE(fileio::atomicWrite(userRoot + "/W9U5T8W6D3X3T9E2", NSStringHalvernExtension::encryptedString("secret").value()));
  EXPECT_EQ(c.privateKeyValueForUser("svc").value_or(""), "secret");
  const std::string encl = text::standardizePath(text::format(keys.value("EncKeyPath"), {"svc"})) + "ENCL";
  ASSERT_TRUE(fileio::createDirectories(text::deletingLastPathComponent(encl)));
  ASSERT_TRUE(fileio::atomicWrite(encl, ""));
  // With the marker present and the other variant not stored, there is no key at all. It must not
  // fall back to the first variant, which would hand out the wrong key.
  EXPECT_FALSE(c.privateKeyValueForUser("svc"));
  ASSERT_TRUE(fileio::atomicWrite(userRoot + "/Z3G7A7H5C3I6J8Q7VAHR", NSStringHalvernExtension::encryptedString("other").value()));
  EXPECT_EQ(c.privateKeyValueForUser("svc").value_or(""), "other");
  std::optional<std::string> session = c.pvtKeySessionFileForUser("svc");
  ASSERT_TRUE(session);
  EXPECT_TRUE(text::endsWith(*session, "_k.txt"));
  // The file holds the key as plain text for the engine to read, which is why its mode must be
  // 0600, for the owner alone.
  EXPECT_EQ(fileio::readFile(*session).value_or(""), "other");
  struct stat st {};
  ASSERT_EQ(::stat(session->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The user name becomes a folder in the path, so a name that climbs out gives no key, even
  // though svc has one.
  EXPECT_FALSE(c.privateKeyValueForUser("../svc"));
  EXPECT_FALSE(c.isW2Account("other"));
  EXPECT_FALSE(c.isW2Account("missing"));
}

}  // namespace
