// Rsync-protocol backups end to end: the manager, its TLS tunnel (stunnel4), the engine stand-in's
// rsync personality (Debian's rsync) and a real rsync daemon behind a real stunnel server.

#include "backup/NuberoRsyncBackupManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "foundation/settings/DeploymentSettings.h"
#include "operations/EngineOptionTable.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/ChildProcessView.h"
#include "testing/engine/EngineRunTestSupport.h"
#include "testing/RsyncDaemon.h"
#include "testing/StunnelServer.h"
#include "testing/TempKeyTable.h"
#include "testing/TestCertificateAuthority.h"
#include "testing/TinyProxy.h"
#include "watch/FolderEnumerator.h"

namespace {

namespace fs = std::filesystem;
using OpModel = operations::NuberoOperationDataModel;
using platform::Value;
using namespace std::chrono_literals;

constexpr auto kWait = 60s;

// Stands in for the operation controller and keeps only the end of a run: its status and data. The
// tests below expect status 0 for a completed run, 2 for a failed one and 3 for a cancelled one.
class Controller : public operations::NuberoCoreOperationManagerProtocols {
 public:
  void operationDidStart() override {}
  void operationDidReceiveSuccessFileData(const Value&) override {}
  void operationDidReceiveErrorFileData(const NuberoOperationErrorDataModel&) override {}
  void operationDidStartRetry() override {}
  void operationDidCompleteEngineFileGeneration() override {}
  void operationDidCompleteWithStatus(int status, const Value& data) override {
    std::lock_guard lock(mutex);
    statuses.push_back(status);
    lastData = data;
    changed.notify_all();
  }
  bool waitForCompletion() {
    std::unique_lock lock(mutex);
    // The predicate also covers a run that ended before the wait began. Since statuses is never
    // emptied here, a second run in the same test has to clear it first.
    return changed.wait_for(lock, kWait, [&] { return !statuses.empty(); });
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> statuses;
  Value lastData;
};

// Gives each test a home of its own with a one-folder backup set, a certificate authority, an
// rsync daemon and a key table pointing at them. Where the tunnel has to connect, the test adds
// its own TLS server. It then fills the documents folder, makes a manager, calls run() and waits
// for the controller before it joins the worker.
class RsyncBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    home = keys.makeHome(profile);
    documents = home + "/Documents";
    writeKeyFile("BackupsetPath", Value::array({documents}));
    caPath = keys.path("storage-ca.pem");
    ASSERT_TRUE(platform::fileio::atomicWrite(caPath, ca.rootPEM(), 0644));
    const std::string deployment = keys.value("DeploymentSettingsFile");
    platform::fileio::createDirectories(platform::text::deletingLastPathComponent(deployment), 0700);
    ASSERT_TRUE(platform::plist::writeFile(deployment, Value::dictionary({{"StorageServerCAFile", caPath}})));
    // The settings have to be reloaded after the file is written, or a test could go on with
    // settings read earlier.
    DeploymentSettings::reload();
    keys.set("STunnelAcceptPort", std::to_string(plomartest::TinyProxy::freeLoopbackPort()));
    // The plain port leads straight to the daemon's own port, so a run that went around the tunnel
    // would get through and be noticed.
    keys.set("NonSSLPort", std::to_string(rsyncd.port()));
    // The walk without its pacing pauses.
    const std::string walk = keys.value("FileEnumerationSettings");
    platform::fileio::createDirectories(platform::text::deletingLastPathComponent(walk));
    ASSERT_TRUE(platform::plist::writeFile(walk, Value::dictionary({{"filedelay", 0.0}, {"folderdelay", 0.0}})));
  }
  void TearDown() override { DeploymentSettings::reload(); }

  void writeKeyFile(const std::string& key, const Value& v) {
    // The key's value is a pattern whose placeholders take the home folder and the user name, in
    // that order.
    const std::string path = platform::text::format(keys.value(key), {home, user});
    platform::fileio::createDirectories(platform::text::deletingLastPathComponent(path));
    ASSERT_TRUE(platform::plist::writeFile(path, v));
  }
  void writeDaemonPreferences(const Value& prefs) {
    const std::string path = platform::text::standardizePath(keys.value("DeamonPreferencePath"));
    platform::fileio::createDirectories(platform::text::deletingLastPathComponent(path));
    ASSERT_TRUE(platform::plist::writeFile(path, prefs));
  }
  // `count` files of `size` random bytes in a few folders; answers their relative paths.
  std::vector<std::string> generateTree(int count, std::size_t size) {
    std::mt19937 random(42);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
      // File 7 becomes folder1/sub1/file7.bin, since 7 % 3 and 7 % 2 are both 1. With six or more
      // files all six folder pairs are used.
      const std::string rel = "folder" + std::to_string(i % 3) + "/sub" + std::to_string(i % 2) + "/file" +
                              std::to_string(i) + ".bin";
      // Each file is one byte longer than the one before (500, 501, 502 and so on), so a mix-up
      // shows in the size too.
      std::string bytes(size + static_cast<std::size_t>(i), '\0');
      for (char& c : bytes) c = static_cast<char>(random());
      platform::fileio::createDirectories(platform::text::deletingLastPathComponent(documents + "/" + rel));
      EXPECT_TRUE(platform::fileio::atomicWrite(documents + "/" + rel, bytes, 0644));
      names.push_back(rel);
    }
    return names;
  }
  // The daemon keeps a file under its full source path, so the absolute documents path is appended
  // to the module folder.
  std::string storedCopy(const std::string& rel) const { return rsyncd.moduleFolder() + documents + "/" + rel; }

  // Builds a manager on the fixture's current op. The server port goes into the key table first,
  // because tunnelSettings() reads it from there when the run starts.
  std::shared_ptr<NuberoRsyncBackupManager> makeManager(std::uint16_t serverPort) {
    keys.set("STunnelServerPort", std::to_string(serverPort));
    NuberoRsyncBackupManager::Setup setup;
    setup.walkerFactory = [] { return std::make_unique<FolderEnumerator>(); };
    setup.engineTimings = EngineRunTimings::all(20ms);
    setup.hasEngineTimings = true;
    auto manager = std::make_shared<NuberoRsyncBackupManager>(setup);
    manager->setIndexSettleDelayForTesting(0ms);
    auto account = std::make_shared<NuberoUserData>();
    account->setUserName(user);
    account->setLoggedUserName(user);
    account->setPassword(password);
    account->setQarnServerIP("127.0.0.1");
    account->setServerType(3);
    manager->setUserObject(account);
    manager->setProfile(profile);
    op->setOperationType(0);
    op->setOperationDetailedType(0);
    op->setServerType(3);
    manager->setOperationData(op);
    manager->setControllerDelegate(&controller);
    return manager;
  }
  void run(const std::shared_ptr<NuberoRsyncBackupManager>& manager) {
    // The start call walks the set on its own thread, which leaves the test free to pause or
    // cancel meanwhile. The captured pointer keeps the manager alive for that long.
    worker = std::thread([manager, this] {
      manager->startOperationExecutionWithDetails(Value::dictionary({{"profileName", profile}, {"userName", user}}));
    });
  }
  // Polls every 10 ms, as nothing signals the arrival of a file at the daemon; answers false once
  // kWait has passed.
  bool waitForFile(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!platform::fileio::exists(path)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  void joinWorker() {
    if (worker.joinable()) worker.join();
  }

  plomartest::TempKeyTable keys;
  // Members are built in the order they are declared: user and password have to stand before
  // rsyncd, which is constructed from them.
  const std::string user = "svc";
  const std::string password = "pw-4711";
  const std::string profile = "alice";
  std::string home, documents, caPath;
  plomartest::TestCertificateAuthority ca;
  plomartest::RsyncDaemon rsyncd{user, password};
  // Shared with the manager, so a test can read the state during a run; a second run needs a new
  // one.
  std::shared_ptr<OpModel> op = std::make_shared<OpModel>();
  Controller controller;
  std::thread worker;
};

TEST_F(RsyncBackup, AGeneratedTreeArrivesWholeThroughTheVerifiedTunnel) {
  const plomartest::IssuedCertificate cert = ca.issueServer({"localhost"}, {"127.0.0.1"});
  plomartest::StunnelServer server(cert.chainPEM, cert.privateKeyPEM, rsyncd.port());
  const std::vector<std::string> files = generateTree(1010, 500);  // two lists
  auto manager = makeManager(server.port());
  run(manager);
  ASSERT_TRUE(controller.waitForCompletion());
  joinWorker();

  EXPECT_EQ(controller.statuses, std::vector<int>{0});
  for (const std::string& rel : files)
    ASSERT_EQ(platform::fileio::readFile(storedCopy(rel)), platform::fileio::readFile(documents + "/" + rel)) << rel;
  EXPECT_EQ(controller.lastData["statsData"]["fileCountSuccessForEngine"].asInt(), 1010);
  EXPECT_EQ(manager->opEngineArguments()[operations::engineKeyForOption("--port=")].asString(),
            "--port=" + keys.value("STunnelAcceptPort"));
  // Two lists mean at least two rsync connections, each forwarded by the TLS server.
  EXPECT_GE(server.forwardedConnections(), 2u);
  // The tunnel ended with the engines, and its configuration lies in the root-only folder.
  ASSERT_TRUE(manager->tunnel());
  EXPECT_FALSE(manager->tunnel()->isRunning());
  const std::string config = platform::fileio::readFile(manager->tunnelSettings().configurationPath).value_or("");
  // verifyChain makes stunnel check the server's certificate against the CA; the accept line shows
  // that it listens on the loopback address.
  EXPECT_NE(config.find("verifyChain = yes"), std::string::npos);
  EXPECT_NE(config.find("accept  = 127.0.0.1:"), std::string::npos);
}

TEST_F(RsyncBackup, AServerCertificateOfAnotherAuthorityFailsTheRunWithoutAnyPlainTextAttempt) {
  // The plain port leads to the same daemon: a silent fallback would show up as a module request.
  plomartest::TestCertificateAuthority other("Another Root CA");
  const plomartest::IssuedCertificate cert = other.issueServer({"localhost"}, {"127.0.0.1"});
  plomartest::StunnelServer server(cert.chainPEM, cert.privateKeyPEM, rsyncd.port());
  generateTree(5, 100);
  auto manager = makeManager(server.port());
  run(manager);
  ASSERT_TRUE(controller.waitForCompletion());
  joinWorker();

  EXPECT_EQ(controller.statuses, std::vector<int>{2});
  EXPECT_NE(controller.lastData["errorData"]["errorDescription"].asString().find("not sent without encryption"), std::string::npos)
      << controller.lastData["errorData"]["errorDescription"].asString();
  // Zero requests at the daemon rule out the plain port as well as the tunnel, as both lead there.
  EXPECT_EQ(rsyncd.moduleRequests(), 0u) << rsyncd.log();
  EXPECT_EQ(server.forwardedConnections(), 0u);
  EXPECT_FALSE(fs::exists(rsyncd.moduleFolder() + home));
  // Nothing was recorded that would turn the tunnel off for later runs.
  EXPECT_FALSE(platform::fileio::exists(platform::text::standardizePath(keys.value("DeamonPreferencePath"))));
}

TEST_F(RsyncBackup, ATunnelThatCannotStartFailsTheRunBeforeAnyEngineRun) {
  // The tunnel's local port is taken.
  plomartest::EchoServer squatter;
  // Replaces the free port chosen in SetUp(), so stunnel finds its accept address in use. The
  // server port passed to makeManager() is then never contacted.
  keys.set("STunnelAcceptPort", std::to_string(squatter.port()));
  generateTree(3, 100);
  auto manager = makeManager(rsyncd.port());
  run(manager);
  ASSERT_TRUE(controller.waitForCompletion());
  joinWorker();
  EXPECT_EQ(controller.statuses, std::vector<int>{2});
  const std::string error = controller.lastData["errorData"]["errorDescription"].asString();
  EXPECT_NE(error.find("encrypted connection to the server could not be set up"), std::string::npos) << error;
  // The words come from stunnel's own output and reach the message in brackets through
  // checkForSSL().
  EXPECT_NE(error.find("Binding service"), std::string::npos) << error;
  EXPECT_EQ(rsyncd.moduleRequests(), 0u);
  // initializeBackupOperation() returned false, so the walk and the engines were never started.
  EXPECT_EQ(manager->enginesController()->numberOfEnginesLaunched(), 0);
}

TEST_F(RsyncBackup, WithTheTunnelTurnedOffTheRunGoesToThePlainPortAndStartsNoTunnel) {
  writeDaemonPreferences(Value::dictionary({{"SKeyL", false}}));
  const std::vector<std::string> files = generateTree(4, 100);
  // Port 1 is a value nothing should use: without a tunnel the STunnelServerPort key plays no part
  // in the run.
  auto manager = makeManager(1);
  run(manager);
  ASSERT_TRUE(controller.waitForCompletion());
  joinWorker();
  EXPECT_EQ(controller.statuses, std::vector<int>{0});
  EXPECT_FALSE(manager->tunnel());
  EXPECT_FALSE(platform::fileio::exists(manager->tunnelSettings().configurationPath));
  EXPECT_EQ(manager->opEngineArguments()[operations::engineKeyForOption("--port=")].asString(),
            "--port=" + std::to_string(rsyncd.port()));
  for (const std::string& rel : files) EXPECT_TRUE(platform::fileio::exists(storedCopy(rel))) << rel;
}

// Two runs against one server: the first is paused, resumed and completes, the second is cancelled
// in its middle.
TEST_F(RsyncBackup, PauseAndResumeKeepTheRunWholeAndAStopEndsItAsCancelledWithTheTunnelDown) {
  const plomartest::IssuedCertificate cert = ca.issueServer({"localhost"}, {"127.0.0.1"});
  plomartest::StunnelServer server(cert.chainPEM, cert.privateKeyPEM, rsyncd.port());
  // 1% of the bandwidth: the run lasts long enough to be paused and stopped in its middle.
  writeDaemonPreferences(Value::dictionary({{"BandwidthThrottleKey", 1}}));
  const std::vector<std::string> files = generateTree(24, 64 * 1024);
  auto storedBytes = [&] {
    std::uint64_t total = 0;
    for (const std::string& rel : files)
      if (platform::fileio::exists(storedCopy(rel))) total += platform::fileio::fileSize(storedCopy(rel)).value_or(0);
    return total;
  };

  {
    auto manager = makeManager(server.port());
    run(manager);
    // Waits for the first file, so the pause meets a running transfer and not the setup.
    ASSERT_TRUE(waitForFile(storedCopy(files.front())));
    manager->pauseOperation();
    manager->SetLatestBandwidthThrottleValueForRsync();
    EXPECT_EQ(op->operationCurrentState(), OpModel::kPaused);
    EXPECT_EQ(platform::fileio::readFile(manager->bandwidthThrottleEngineFilePath()), "-1");
    // The engine never reads the throttle file: paused means its transfer is held. What was on
    // the way when the hold came lands first.
    std::this_thread::sleep_for(1s);
    const std::uint64_t held = storedBytes();
    std::this_thread::sleep_for(3s);
    // An unchanged sum after three more seconds shows the hold. The check below makes sure that it
    // was not unchanged just because all was done: 24 files of 65536 bytes come to 1572864, and
    // the real total is 276 bytes more.
    EXPECT_EQ(storedBytes(), held);
    EXPECT_LT(held, std::uint64_t{24} * 64 * 1024);
    // The limit is raised before resuming, so that the rest of the transfer does not go on at 1%.
    writeDaemonPreferences(Value::dictionary({{"BandwidthThrottleKey", 100}}));
    manager->resumeOperation();
    manager->SetLatestBandwidthThrottleValueForRsync();
    EXPECT_EQ(manager->enginesController()->engineArguments()[operations::engineKeyForOption("--bwlimit=%.0f")],
              "--bwlimit=32765");
    ASSERT_TRUE(controller.waitForCompletion());
    joinWorker();
    EXPECT_EQ(controller.statuses, std::vector<int>{0});
    for (const std::string& rel : files)
      EXPECT_EQ(platform::fileio::fileSize(storedCopy(rel)), platform::fileio::fileSize(documents + "/" + rel)) << rel;
  }

  // Old copies would let waitForFile() return at once and would spoil the check for the missing
  // last file.
  fs::remove_all(rsyncd.moduleFolder() + home);
  // Otherwise waitForCompletion() would be satisfied by the first run's status.
  controller.statuses.clear();
  // The first run left its op completed, a state in which didCompleteFileListCreationWithDetails()
  // returns without doing anything.
  op = std::make_shared<OpModel>();
  writeDaemonPreferences(Value::dictionary({{"BandwidthThrottleKey", 1}}));
  auto manager = makeManager(server.port());
  run(manager);
  ASSERT_TRUE(waitForFile(storedCopy(files.front())));
  manager->cancelOperation();
  ASSERT_TRUE(controller.waitForCompletion());
  joinWorker();
  EXPECT_EQ(controller.statuses, std::vector<int>{3});
  ASSERT_TRUE(manager->tunnel());
  EXPECT_FALSE(manager->tunnel()->isRunning());
  // The last file is missing, which shows that the cancel came in the middle of the transfer and
  // ended it.
  EXPECT_FALSE(fs::exists(storedCopy(files.back())));
}

TEST_F(RsyncBackup, ARunningRsyncRunItsEngineAndItsTunnelShowThePasswordNowhereInTheirArgumentsOrEnvironment) {
  const plomartest::IssuedCertificate cert = ca.issueServer({"localhost"}, {"127.0.0.1"});
  plomartest::StunnelServer server(cert.chainPEM, cert.privateKeyPEM, rsyncd.port());
  // 1% of the bandwidth keeps the run going while its processes are read.
  writeDaemonPreferences(Value::dictionary({{"BandwidthThrottleKey", 1}}));
  const std::vector<std::string> files = generateTree(8, 64 * 1024);
  // The variable that carries this path has to be set before run(), as child processes inherit the
  // environment at their start.
  const std::string runLog = keys.path("engine-runs.log");
  ::setenv("ENGINE_SIM_RUN_LOG", runLog.c_str(), 1);
  auto manager = makeManager(server.port());
  run(manager);
  // Kept in variables and asserted after the cleanup: a failed ASSERT here would return before the
  // cancel, the join and the unsetenv.
  const bool copying = waitForFile(storedCopy(files.front()));
  // The tunnel has to be looked at before the cancel, which takes it down.
  const std::vector<plomartest::ChildView> tunnels = plomartest::runningDescendants(manager->tunnelSettings().programPath);
  manager->cancelOperation();
  const bool completed = controller.waitForCompletion();
  joinWorker();
  ::unsetenv("ENGINE_SIM_RUN_LOG");
  ASSERT_TRUE(copying);
  ASSERT_TRUE(completed);

  // What /proc showed of the engine stand-in and the rsync it started, at their starts.
  std::vector<plomartest::ChildView> runs;
  for (const std::string& line : platform::text::split(platform::fileio::readFile(runLog).value_or(""), "\n")) {
    std::optional<Value> j = platform::json::parse(line);
    if (!j || (*j)["event"].asString() != "process") continue;
    plomartest::ChildView v;
    for (const Value& a : (*j)["cmdline"].asArray()) v.argv.push_back(a.asString());
    for (const Value& e : (*j)["environ"].asArray()) v.environment.push_back(e.asString());
    runs.push_back(std::move(v));
  }
  // With nothing recorded, the searches below would pass without having looked at anything; this
  // and the tunnel check rule that out.
  EXPECT_TRUE(std::any_of(runs.begin(), runs.end(),
                          [](const plomartest::ChildView& v) { return !v.argv.empty() && v.argv[0] == "/usr/bin/rsync"; }));
  EXPECT_FALSE(tunnels.empty());
  const std::string hex = [&] {
    std::string out;
    // Two hex digits for each byte, high half first: the letter p is 0x70 and gives 70.
    for (unsigned char c : password) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
    return out;
  }();
  // A plain search would miss an encoded password, so other spellings are searched for as well.
  for (const std::string& form : {password, std::string("cHctNDcxMQ=="), hex}) {
    SCOPED_TRACE(form);
    EXPECT_EQ(plomartest::findSecret(runs, form), "");
    EXPECT_EQ(plomartest::findSecret(tunnels, form), "");
  }
  // rsync accepts its password in this variable, so not even the name may turn up.
  EXPECT_EQ(plomartest::findSecret(runs, "RSYNC_PASSWORD="), "");
}

// A rerun after a network error goes the way the first run went: through the account's tunnel to
// the same rsync server (there is no other port there), and the run ends whole.
TEST_F(RsyncBackup, ARerunAfterANetworkErrorReachesTheSameServerThroughTheTunnelAndTheRunEndsWhole) {
  const plomartest::IssuedCertificate cert = ca.issueServer({"localhost"}, {"127.0.0.1"});
  plomartest::StunnelServer server(cert.chainPEM, cert.privateKeyPEM, rsyncd.port());
  const std::vector<std::string> files = generateTree(6, 300);
  const std::string argsLog = keys.path("engine-args.log");
  enginetest::ScopedEnv faults;
  faults.set("ENGINE_SIM_STORE", keys.path("sim-store"));
  faults.set("ENGINE_SIM_FAIL_FIRST", "1");
  faults.set("ENGINE_SIM_ARGS_LOG", argsLog);
  auto manager = makeManager(server.port());
  run(manager);
  ASSERT_TRUE(controller.waitForCompletion());
  joinWorker();
  EXPECT_EQ(controller.statuses, std::vector<int>{0}) << platform::json::serialize(controller.lastData);
  for (const std::string& rel : files)
    EXPECT_EQ(platform::fileio::readFile(storedCopy(rel)), platform::fileio::readFile(documents + "/" + rel)) << rel;
  const std::vector<std::vector<std::string>> runs = enginetest::loggedRuns(argsLog);
  // Without a second logged run the test would prove nothing about reruns.
  ASSERT_GE(runs.size(), 2u) << "no rerun";
  const std::string tunnelPort = "--port=" + keys.value("STunnelAcceptPort");
  // Looks at each run and not just the last, since a rerun that switched ports could still
  // succeed: NonSSLPort leads to the same daemon.
  for (const std::vector<std::string>& r : runs)
    EXPECT_NE(std::find(r.begin(), r.end(), tunnelPort), r.end()) << platform::text::join(r, " ");
}

// A server that refuses files ends rsync with code 23 on a connection that held: no rerun, and
// the refused files are failed files of a run whose other files arrived.
TEST_F(RsyncBackup, FilesTheServerRefusesAreFailedFilesAndTheRunIsNotRetried) {
  // A daemon of its own for this test; the TLS server forwards to it, and the fixture's rsyncd is
  // left out.
  plomartest::RsyncDaemon refusing{user, password, "*.refused"};
  const plomartest::IssuedCertificate cert = ca.issueServer({"localhost"}, {"127.0.0.1"});
  plomartest::StunnelServer server(cert.chainPEM, cert.privateKeyPEM, refusing.port());
  const std::vector<std::string> files = generateTree(12, 200);
  // folder0 already exists from generateTree(), so the refused files lie next to accepted ones, 17
  // files in all.
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(platform::fileio::atomicWrite(documents + "/folder0/r" + std::to_string(i) + ".refused", "no", 0644));
  const std::string argsLog = keys.path("engine-args.log");
  enginetest::ScopedEnv env;
  env.set("ENGINE_SIM_ARGS_LOG", argsLog);
  auto manager = makeManager(server.port());
  run(manager);
  ASSERT_TRUE(controller.waitForCompletion());
  joinWorker();
  const Value stats = controller.lastData["statsData"];
  // The run completes, with its refused files failed; no connection failure ends it.
  EXPECT_EQ(controller.statuses, std::vector<int>{0}) << platform::json::serialize(controller.lastData);
  // The 17 files split into 5 refused and 12 stored, with none counted twice.
  EXPECT_EQ(stats["fileCountFailureForEngine"].asInt(), 5) << platform::json::serialize(controller.lastData);
  EXPECT_EQ(stats["fileCountSuccessForEngine"].asInt(), 12) << platform::json::serialize(controller.lastData);
  // Each input list went to the engine once.
  std::set<std::string> lists;
  const std::vector<std::vector<std::string>> runs = enginetest::loggedRuns(argsLog);
  for (const std::vector<std::string>& r : runs) {
    for (const std::string& a : r) {
      if (a.rfind("--files-from=", 0) == 0) {
        // insert() answers false in second when the list was seen before, which would be a rerun.
        EXPECT_TRUE(lists.insert(a).second) << "rerun of " << a;
      }
    }
  }
  EXPECT_EQ(lists.size(), runs.size());
  for (const std::string& rel : files)
    EXPECT_EQ(platform::fileio::readFile(refusing.moduleFolder() + documents + "/" + rel),
              platform::fileio::readFile(documents + "/" + rel)) << rel;
}

}  // namespace
