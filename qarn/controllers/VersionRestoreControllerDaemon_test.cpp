// Version restores ("BackupRestore" with JobType "VersionRestore") through the real daemon, with
// engine-sim's store playing the server and the fake desktop peer asking and hearing the frames.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "foundation/text/NSStringHalvernExtension.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/DaemonProcess.h"
#include "testing/FakePeer.h"
#include "testing/TempKeyTable.h"
#include "testing/TestSupport.h"

#ifndef PLOMAR_DAEMON_PROGRAM
#error "PLOMAR_DAEMON_PROGRAM must name the daemon program"
#endif
#ifndef FAKE_PEER_TOOL
#error "FAKE_PEER_TOOL must name the fake peer program"
#endif
#ifndef ENGINE_SIM_PATH
#error "ENGINE_SIM_PATH must name engine-sim"
#endif

namespace {

using namespace std::chrono_literals;
using platform::Value;
using plomartest::FakePeer;
namespace fs = std::filesystem;

// Limit for one frame read and also for the polling loops below. Hitting it is no failure by
// itself: the loops return what they have and the caller's assertions decide. hearToEnd checks its
// deadline before a read, so a read begun just before it may last another 120 s.
constexpr auto kWait = 120s;
constexpr uid_t kProfileUid = 65534;
// Version n is kVersions[n - 1]. The texts differ in content and length, so a restore of the wrong
// version shows in the bytes; version 1 has 14 bytes, version 2 has 23.
const std::vector<std::string> kVersions = {"first version\n", "second, longer version\n",
                                            "third version, the current one\n"};

// Each test first fills engine-sim's store by hand with three versions of `source`, then launches
// the daemon on that same store, sends a request through `app` and reads frames up to the end
// state. The backups must come before the request, or there is no version to restore. Tests that
// kill the daemon themselves must also replace `app` before launching again.
class VersionRestoreDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here keeps the test body from running, but TearDown still runs, so it has to cope
    // with a daemon that was never launched.
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root only";
    ASSERT_TRUE(plomartest::recordRecentDaemonStart(keys));
    home = keys.makeHome("alice");
    ASSERT_EQ(::chown(home.c_str(), kProfileUid, kProfileUid), 0);
    // Mode 0755 lets users other than the owner enter these roots, so that what lies below can be
    // reached under kProfileUid too.
    for (const std::string& p : {keys.path(""), keys.homeRoot(), keys.mediaRoot()}) ::chmod(p.c_str(), 0755);
    // The password must equal the one backUpThreeVersions hands the engine and the one
    // expectNoSecretInArguments searches for.
    writeUserFile("LoginDetailsFilePath", Value::dictionary({{"isQarn", true},
                                                             {"Username", "svc"},
                                                             {"Password", "pw-secret"},
                                                             {"serverName", "127.0.0.1"}}));
    restoreTo = home + "/Restores";
    ASSERT_EQ(::mkdir(restoreTo.c_str(), 0755), 0);
    ASSERT_EQ(::chown(restoreTo.c_str(), kProfileUid, kProfileUid), 0);
    // The key's value is a pattern, filled with the home and the user name. The RestorePath file
    // below it holds the folder where restored() later looks.
    const std::string userFolder = platform::text::format(keys.value("UserFolder"), {home, "svc"});
    fs::create_directories(userFolder);
    ASSERT_TRUE(plomartest::writeWholeFile(userFolder + "/RestorePath", restoreTo));
    // The space, both kinds of quote, the dollar sign and the bracket are deliberate: a step that
    // passes the name through a shell or markup without quoting would change it, and restored()
    // would find nothing.
    source = dir / "src/docs/report 'q\" $x].txt";
    fs::create_directories(fs::path(source).parent_path());
  }
  void TearDown() override {
    // Signal 9 ends even a daemon with an engine still hanging; the wait reaps it before the
    // temporary folders go.
    if (daemon && daemon->isRunning()) {
      daemon->kill(9);
      daemon->wait(5000ms);
    }
  }

  void writeUserFile(const std::string& key, const Value& v) {
    const std::string path = platform::text::format(keys.value(key), {home, "svc"});
    // The assertion below leaves this helper alone, not its caller. Called from SetUp, a failed
    // write still counts as fatal and keeps the test body from running.
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(path, v)) << path;
  }

  // engine-sim run by hand, as an earlier backup of the account did.
  platform::RunResult engine(const std::vector<std::string>& args) const {
    platform::ProcessOptions o;
    o.executable = ENGINE_SIM_PATH;
    o.arguments = args;
    // The same store goes to the daemon in launch(), which is how its engine finds these backups.
    // The argument log is not set here, so args.log is left to the daemon's engine runs.
    o.extraEnvironment = {{"ENGINE_SIM_STORE", store}};
    return platform::runProcess(o, 60s);
  }
  // Three backups of the file, one per version; the output records of the last.
  std::string backUpThreeVersions(const std::vector<std::string>& destinationArgs) {
    // The checks in this function are EXPECT, since ASSERT needs a function returning void. One
    // path is rewritten each round, so the store gains versions of a single file, and `source`
    // ends up with the third text.
    std::string out;
    EXPECT_TRUE(plomartest::writeWholeFile(dir / "pw", "pw-secret"));
    for (std::size_t i = 0; i < kVersions.size(); ++i) {
      EXPECT_TRUE(plomartest::writeWholeFile(source, kVersions[i]));
      EXPECT_TRUE(plomartest::writeWholeFile(dir / "list", source));
      // The slash binds tighter than the plus, so `dir / "list"` is formed first and then appended
      // to the option.
      std::vector<std::string> args = {"--files-from=" + dir / "list", "--o=" + dir / "out", "--e=" + dir / "err",
                                       "--relative", "--add-progress", "--xml-output", "--encode",
                                       "--password-file=" + dir / "pw", "--temp=" + dir.path()};
      args.insert(args.end(), destinationArgs.begin(), destinationArgs.end());
      platform::RunResult r = engine(args);
      EXPECT_EQ(r.exitCode, 0) << plomartest::readWholeFile(dir / "err");
      out = plomartest::readWholeFile(dir / "out");
    }
    return out;
  }

  bool launch(std::map<std::string, std::string> env = {}) {
    std::string error;
    // emplace leaves an existing entry alone, so a test may pass its own store or log path in
    // `env`.
    env.emplace("ENGINE_SIM_STORE", store);
    env.emplace("ENGINE_SIM_ARGS_LOG", dir / "args.log");
    daemon = plomartest::spawnDaemon(PLOMAR_DAEMON_PROGRAM, keys, env, &error);
    EXPECT_TRUE(daemon) << error;
    // The order counts: no connection without a process, no ping without a connection. True
    // therefore means the daemon is up and has answered for this user and profile.
    return daemon && app->connectWhenListening(keys.value("TCPPortFile"), 20s) && app->ping("svc", "alice", false);
  }

  Value request(const std::string& path, int version, Value extra = Value::dictionary()) {
    // `version` counts from 1 and must lie within kVersions, as the index is unchecked. Version 2
    // gives versionSelected "2" and sizeInBytes 23. `path` names the item in the store, while
    // displayFilePath keeps the plain path.
    Value r = Value::dictionary({{"JobType", "VersionRestore"},
                                 {"State", "Start"},
                                 {"UserName", "svc"},
                                 {"Profile", "alice"},
                                 {"versionFilePath", path},
                                 {"displayFilePath", source},
                                 {"versionSelected", std::to_string(version)},
                                 {"fileSize", "1 KB"},
                                 {"sizeInBytes", static_cast<std::int64_t>(kVersions[version - 1].size())},
                                 {"modificationDate", "Dec 01, 2026"}});
    // Set last, so an entry in `extra` replaces a default of the same name.
    for (const auto& [k, v] : extra.asDictionary()) r.set(k, v);
    return r;
  }

  // The "versionRestore" operations and the "Progress" states, in order, up to the end.
  struct Heard {
    std::vector<std::string> version, progress;
    std::vector<Value> done;  // the data of the "InProgress" frames of finished transfers
    // back() on an empty vector is undefined; "none" also makes a silent run readable in a failed
    // comparison.
    std::string endState() const { return progress.empty() ? "none" : progress.back(); }
  };
  Heard hearToEnd() {
    // Reading stops at the first ending Progress state. A "versionRestore" frame sent after it
    // would not be collected, so tests that compare `version` also require its closing operation
    // to come before that state.
    Heard h;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<Value> f = app->readFrame(kWait);
      if (!f) break;
      const std::string type = (*f)["type"].asString();
      if (type == "versionRestore") h.version.push_back((*f)["operation"].asString());
      if (type != "Progress") continue;
      const std::string s = (*f)["State"].asString();
      h.progress.push_back(s);
      // A finished transfer is still an "InProgress" frame; its fileTransferedStatus tells it
      // apart from ordinary progress.
      if (s == "InProgress" && (*f)["data"]["fileTransferedStatus"].asString() == "Done") h.done.push_back((*f)["data"]);
      if (s == "Success" || s == "FailWithError" || s == "Cancel") break;
    }
    return h;
  }

  // The file is expected directly in the restore folder under its original name, with neither the
  // source folders nor a version suffix.
  std::string restored() const { return plomartest::readWholeFile(restoreTo + "/" + fs::path(source).filename().string()); }
  std::string trace() const {
    return platform::fileio::readFile(keys.value("DaemonTraceFilePath")).value_or("");
  }
  // The job has left the current-jobs file.
  bool jobsEmptied() {
    // Polled, because the end frame may be heard before the job is gone from the file. A missing
    // or unreadable file counts as empty. The file is read once more after the loop, so a timeout
    // yields false if the job is still there.
    const std::string jobs = platform::text::standardizePath(keys.value("CurrentJobs"));
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (platform::plist::readFile(jobs).value_or(Value::dictionary()).contains("svc") &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    return !platform::plist::readFile(jobs).value_or(Value::dictionary()).contains("svc");
  }
  // The records of today's view-logs day file.
  std::string viewLogs() const {
    const std::string folder = platform::text::format(keys.value("SessionLogsNewFolderPath"), {home}) + "/LOGXML";
    std::string out;
    // With the error code, a folder that does not exist gives an empty string instead of an
    // exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out += plomartest::readWholeFile(e.path());
    return out;
  }
  // No argument the engine got holds the password.
  void expectNoSecretInArguments() {
    const std::string log = plomartest::readWholeFile(dir / "args.log");
    // Without this check a missing log would pass the search below without proving anything.
    EXPECT_FALSE(log.empty());
    EXPECT_EQ(log.find("pw-secret"), std::string::npos) << log;
  }

  plomartest::TempKeyTable keys;
  plomartest::TempDir dir;
  // Built from `dir`, so it must be declared after it. Members are destroyed in reverse, which
  // also lets the peer and the process go before the temporary folders.
  std::string store = dir / "store";
  std::string home, restoreTo, source;
  std::unique_ptr<platform::Process> daemon;
  std::unique_ptr<FakePeer> app = std::make_unique<FakePeer>();
};

TEST_F(VersionRestoreDaemon, EachChosenVersionOfAnOnlineFileComesBackWithItsOwnBytes) {
  backUpThreeVersions({"/", "--port=443", "svc@127.0.0.1::home/Mac"});
  ASSERT_TRUE(launch());
  // One daemon serves all three runs and each overwrites the same restored file, so leftover bytes
  // of the previous version would fail the comparison. jobsEmptied() at the end of each round
  // keeps the next request from meeting the previous job.
  for (int version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    ASSERT_TRUE(app->sendMessage("BackupRestore", request("/Mac" + source, version)));
    Heard h = hearToEnd();
    ASSERT_EQ(h.endState(), "Success") << trace();
    EXPECT_EQ(h.progress.front(), "Start");
    EXPECT_EQ(h.version, (std::vector<std::string>{"versionWillStart", "versionDidFinish"}));
    EXPECT_EQ(restored(), kVersions[version - 1]);
    ASSERT_EQ(h.done.size(), 1u);
    EXPECT_EQ(h.done[0]["percentage"].asString(), "100") << platform::json::serialize(h.done[0]);
    EXPECT_EQ(h.done[0]["filename"].asString(), "/Mac" + source);
    EXPECT_TRUE(h.done[0]["FileVersionRestore"].asBool());
    ASSERT_TRUE(jobsEmptied());
  }
  const std::string logs = viewLogs();
  EXPECT_NE(logs.find("<optype>3</optype>"), std::string::npos) << logs;
  EXPECT_NE(logs.find("<status>Success</status>"), std::string::npos) << logs;
  expectNoSecretInArguments();
}

TEST_F(VersionRestoreDaemon, AProxyPasswordReachesTheEngineOnlyThroughAnOwnerOnlyFile) {
  backUpThreeVersions({"/", "--port=443", "svc@127.0.0.1::home/Mac"});
  // The settings hold the password encrypted, so the search for "proxy-pass" below looks for the
  // clear text that the daemon has to recover for the engine.
  const Value proxy = Value::dictionary(
      {{"ProxyEnable", 1}, {"ProxyAddress", "127.0.0.1"}, {"ProxyPort", "3128"}, {"ProxyAuthEnable", 1},
       {"ProxyUserName", "p"}, {"ProxyPassword", *NSStringHalvernExtension::encryptedString("proxy-pass")}});
  fs::create_directories(fs::path(keys.value("ProxySetting")).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(keys.value("ProxySetting"), proxy));
  ASSERT_TRUE(launch());
  ASSERT_TRUE(app->sendMessage("BackupRestore", request("/Mac" + source, 2)));
  ASSERT_EQ(hearToEnd().endState(), "Success") << trace();
  EXPECT_EQ(restored(), kVersions[1]);
  const std::string log = plomartest::readWholeFile(dir / "args.log");
  EXPECT_EQ(log.find("proxy-pass"), std::string::npos) << log;
  EXPECT_NE(log.find("--utf8-cmd="), std::string::npos) << log;
  expectNoSecretInArguments();
}

TEST_F(VersionRestoreDaemon, AVersionOnALocalDiskComesBackThroughTheLocalDiskForm) {
  // The local backup folder the daemon forms for the disk, computer "Mac".
  const std::string drive = keys.mediaRoot() + "/Disk";
  // The request carries just the drive and the computer name, so the daemon must arrive at this
  // same folder by itself; the --portable-dest check at the end compares the two.
  const std::string dest = drive + "/" + keys.value("ApplicationName") + "Local/svc/Mac";
  fs::create_directories(dest);
  const std::string out = backUpThreeVersions({"--def-local=0", "--no-versions", "--enc-opt", "--portable",
                                               "--portable-dest=" + dest + "/", "/", "--port=443",
                                               "svc@127.0.0.1::home" + dest});
  // Serves as a flag: its dictionary stays empty, and having a value means some output line
  // carried enc_name.
  std::optional<Value> record;
  for (const std::string& line : platform::text::split(out, "\n"))
    if (line.find("enc_name") != std::string::npos) record = Value::dictionary();
  ASSERT_TRUE(record) << out;
  // The item the desktop application's local search gives: /<computer>/<folder id>/<encoded name>.
  auto field = [&](const std::string& name) {
    // For `mpc="Mac"` the value starts 3 + 2 characters after the match and ends before the next
    // quote, giving Mac. The first match in the whole output counts, which suffices as one file
    // was backed up. An absent field gives "".
    const std::size_t at = out.find(name + "=\"");
    if (at == std::string::npos) return std::string();
    const std::size_t from = at + name.size() + 2;
    return out.substr(from, out.find('"', from) - from);
  };
  const std::string item = "/" + field("mpc") + "/" + field("folder_id") + "/" + field("enc_name");
  ASSERT_TRUE(launch());
  // The item ends in the encoded name, yet restored() looks for the plain one, which the request
  // supplies as displayFilePath.
  ASSERT_TRUE(app->sendMessage("BackupRestore", request(item, 2, Value::dictionary({{"isLocalRestore", true},
                                                                                    {"destDrive", drive},
                                                                                    {"mpcName", "Mac"}}))));
  Heard h = hearToEnd();
  ASSERT_EQ(h.endState(), "Success") << trace() << plomartest::readWholeFile(dir / "args.log");
  EXPECT_EQ(restored(), kVersions[1]);
  const std::string args = plomartest::readWholeFile(dir / "args.log");
  EXPECT_NE(args.find("--portable-dest=" + dest), std::string::npos) << args;
  expectNoSecretInArguments();
}

TEST_F(VersionRestoreDaemon, AStopMidRunCancelsWithoutASuccess) {
  backUpThreeVersions({"/", "--port=443", "svc@127.0.0.1::home/Mac"});
  // The run must still be going when the stop arrives; an engine that finished first would end in
  // Success.
  ASSERT_TRUE(launch({{"ENGINE_SIM_HANG", "1"}, {"ENGINE_SIM_FAULT_AFTER", "0"}}));
  ASSERT_TRUE(app->sendMessage("BackupRestore", request("/Mac" + source, 1)));
  // This read consumes versionWillStart, so the frames collected after the stop hold the cancel
  // operation alone.
  std::optional<Value> started = app->readFrameOfType("versionRestore", kWait);
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["operation"].asString(), "versionWillStart");
  Value stop = request("/Mac" + source, 1);
  stop.set("State", "Stop");
  ASSERT_TRUE(app->sendMessage("BackupRestore", stop));
  Heard h = hearToEnd();
  EXPECT_EQ(h.endState(), "Cancel") << trace();
  // Compared exactly, including the capital V and small d that set it apart from the other
  // operation names.
  EXPECT_EQ(h.version, std::vector<std::string>{"VersiondidCancel"});
  EXPECT_EQ(std::count(h.progress.begin(), h.progress.end(), "Success"), 0);
  EXPECT_TRUE(jobsEmptied());
  const std::string logs = viewLogs();
  EXPECT_NE(logs.find("<status>Cancelled</status>"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("<status>Success</status>"), std::string::npos) << logs;
}

// Secrets in clear lie in owner-only files while the engine runs; a daemon killed then leaves them,
// and the next start removes them.
TEST_F(VersionRestoreDaemon, SecretsLeftByAKilledDaemonAreGoneOnceItStartsAgain) {
  backUpThreeVersions({"/", "--port=443", "svc@127.0.0.1::home/Mac"});
  ASSERT_TRUE(launch({{"ENGINE_SIM_HANG", "1"}, {"ENGINE_SIM_FAULT_AFTER", "0"}}));
  ASSERT_TRUE(app->sendMessage("BackupRestore", request("/Mac" + source, 1)));
  // By this frame the secret files must already exist, as the folder is listed straight
  // afterwards.
  ASSERT_TRUE(app->readFrameOfType("versionRestore", kWait));
  const std::string secrets = keys.value("EngineSecretsFolder");
  std::vector<std::string> files;
  for (const auto& run : fs::directory_iterator(secrets)) {
    // lstat reports on the entry itself and would not follow a link; the 0777 mask strips the file
    // type bits from the mode.
    struct stat st {};
    ASSERT_EQ(::lstat(run.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const auto& f : fs::directory_iterator(run.path())) {
      ASSERT_EQ(::lstat(f.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      files.push_back(f.path());
    }
  }
  // With no files recorded, the closing loop would check nothing and pass.
  ASSERT_FALSE(files.empty());
  // Signal 9 cannot be caught, so the daemon gets no chance to remove the files on its way out.
  daemon->kill(9);
  daemon->wait(5000ms);
  app = std::make_unique<FakePeer>();
  // The same key table leads the new daemon to the same secrets folder. The files are checked
  // right after launch() returns, so the removal must be done by the time the daemon answers the
  // ping.
  ASSERT_TRUE(launch());
  for (const std::string& f : files) EXPECT_FALSE(fs::exists(f)) << f;
}

TEST_F(VersionRestoreDaemon, AnEngineThatFailsOrCannotStartEndsInFailureNeverInSuccess) {
  backUpThreeVersions({"/", "--port=443", "svc@127.0.0.1::home/Mac"});
  // The engine's faults come from the environment fixed at launch, so each case needs a daemon of
  // its own. The second case exits cleanly and must still fail because of its error text.
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    bool missingEngine;
  } cases[] = {
      {"network error", {{"ENGINE_SIM_NETWORK_ERROR", "1"}}, false},
      {"error text on a clean exit", {{"ENGINE_SIM_ERROR_TEXT", "IOERROR [x], : Permission denied"}}, false},
      {"exit status", {{"ENGINE_SIM_EXIT_STATUS", "3"}}, false},
      {"no engine", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.missingEngine) {
      // Both engine paths are replaced, so it does not matter which the daemon picks. The change
      // stays in `keys`, which is why this case comes last.
      keys.set("ExecuterPathQarn", dir / "no-such-engine");
      keys.set("ExecuterPathDedupQarn", dir / "no-such-engine");
    }
    ASSERT_TRUE(launch(c.env));
    ASSERT_TRUE(app->sendMessage("BackupRestore", request("/Mac" + source, 2)));
    Heard h = hearToEnd();
    EXPECT_EQ(h.endState(), "FailWithError") << trace();
    EXPECT_EQ(std::count(h.progress.begin(), h.progress.end(), "Success"), 0);
    EXPECT_TRUE(jobsEmptied());
    daemon->kill(9);
    daemon->wait(5000ms);
    app = std::make_unique<FakePeer>();
  }
}

}  // namespace
