// The rsync-protocol manager end to end: engine-sim's rsync personality (Debian's rsync) through
// the manager's verified stunnel tunnel to a real rsync daemon behind a real stunnel server.

#include "qarn/rsync/RsyncOperationManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

#include "engine/StunnelTunnel.h"
#include "foundation/settings/DeploymentSettings.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/RsyncDaemon.h"
#include "testing/StunnelServer.h"
#include "testing/TempKeyTable.h"
#include "testing/TestCertificateAuthority.h"
#include "testing/TinyProxy.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;
using namespace std::chrono_literals;

// Upper bound for the condition-variable wait and for the polling loops. Each of them stops as
// soon as its condition holds, so the full two minutes are spent only when a run hangs.
constexpr auto kWait = 120s;

// Records what the manager reports, for the tests to compare afterwards. The strings are guarded
// by the mutex and the counters are atomic, so callbacks may come from other threads while the
// test thread waits. Nothing here is ever cleared: one instance belongs to one run, and a second
// run would add its ending to the first one's.
class Delegate : public QarnBackupRestoreHandlerProtocol {
 public:
  void operationDidStart(QarnManagerBase&) override { ++starts; }
  void operationDidReceiveData(const QarnProgressRecord&, QarnManagerBase&) override { ++progress; }
  // Keeps the name and drops the message. A name reported twice is stored twice, so comparing with
  // a one-element vector also proves that a file was named only once.
  void operationDidReceiveErrors(const std::string&, const std::string& fileName, QarnManagerBase&) override {
    std::lock_guard lock(mutex);
    errorNames.push_back(fileName);
  }
  void operationDidFinishFileListGeneration() override {}
  void operationDidFinishSuccessfully(QarnManagerBase&) override { end("success"); }
  // The prefix stays even when the message is empty, so such a failure is recorded as "failure: "
  // and differs from both "success" and "cancelled".
  void operationDidFailWithError(const std::string& message, QarnManagerBase&) override { end("failure: " + message); }
  void operationDidCancel(QarnManagerBase&) override { end("cancelled"); }
  void operationDidFailWithOverQuota(const std::string& message) override { end("over quota: " + message); }
  void bandwidthThrottleValueDidChanged(const std::string&, const std::string&) override {}
  bool respondsToOperationStartedRetrying() const override { return true; }
  void operationStartedRetrying(QarnManagerBase&) override { ++retries; }

  // Appends instead of overwriting: a run that reported two endings would leave two entries and
  // fail the comparison with a one-element vector.
  void end(const std::string& what) {
    std::lock_guard lock(mutex);
    ends.push_back(what);
    changed.notify_all();
  }
  // Returns at once if the end was reported before the call, because the predicate looks at the
  // stored endings and not at the notification. Answers false when kWait passes without one.
  bool waitForEnd() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kWait, [&] { return !ends.empty(); });
  }
  // Hands out a copy made under the lock, so a test can look at the endings while the run is still
  // going, as the pause test does.
  std::vector<std::string> endsSoFar() {
    std::lock_guard lock(mutex);
    return ends;
  }

  std::mutex mutex;
  std::condition_variable changed;
  // Tests read errorNames without the lock, which is sound only once waitUntilIdle has returned
  // and no callback can still be adding to it.
  std::vector<std::string> ends, errorNames;
  std::atomic<int> starts{0}, progress{0}, retries{0};
};

// Hands the manager the same account and file manager on each call. The fixture fills in both
// during SetUp, before any manager exists.
class MainController : public RsyncOperationMainController {
 public:
  std::shared_ptr<ClientUser> UserObject() override { return account; }
  NBSupportFileManager FileManager() override { return files; }
  std::shared_ptr<ClientUser> account = std::make_shared<ClientUser>();
  NBSupportFileManager files;
};

class RsyncManager : public ::testing::Test {
 protected:
  // Order matters here: the key table and the CA file have to be in place before the deployment
  // settings are written, and those before reload() reads them. An ASSERT that fails in SetUp
  // keeps the test body from running.
  void SetUp() override {
    home = keys.makeHome(profile);
    documents = home + "/Documents";
    fs::create_directories(documents);
    support = keys.path("support");
    ASSERT_TRUE(platform::fileio::createDirectories(support, 0700));
    const std::string caPath = keys.path("storage-ca.pem");
    ASSERT_TRUE(platform::fileio::atomicWrite(caPath, ca.rootPEM(), 0644));
    const std::string deployment = keys.value("DeploymentSettingsFile");
    platform::fileio::createDirectories(platform::text::deletingLastPathComponent(deployment), 0700);
    ASSERT_TRUE(platform::plist::writeFile(deployment, Value::dictionary({{"StorageServerCAFile", caPath}})));
    DeploymentSettings::reload();
    // The plain port leads to the same daemon: a quiet fallback would show up there.
    keys.set("NonSSLPort", std::to_string(rsyncd.port()));
    const std::string walk = keys.value("FileEnumerationSettings");
    platform::fileio::createDirectories(platform::text::deletingLastPathComponent(walk));
    ASSERT_TRUE(platform::plist::writeFile(walk, Value::dictionary({{"filedelay", 0.0}, {"folderdelay", 0.0}})));
    controller.account->setUserName(user);
    // The daemon was given the plain password and the account gets the scrambled form, so a login
    // succeeds only if the manager turns it back before handing it to the engine.
    controller.account->setPassword(*NSStringHalvernExtension::encryptedString(password));  // stored scrambled
    controller.account->setQarnServerIP("127.0.0.1");
    controller.files.setNuberoUserName(user);
    controller.files.setProfileName(profile);
  }
  void TearDown() override { DeploymentSettings::reload(); }

  // Has to run before makeManager when a throttle value matters, since initBandwidthThrottle turns
  // the preference into the HVThrottle file. The tests that never call this leave the file absent,
  // and two of them check that the manager did not create it.
  void writeDaemonPreferences(const Value& prefs) {
    const std::string path = platform::text::standardizePath(keys.value("DeamonPreferencePath"));
    platform::fileio::createDirectories(platform::text::deletingLastPathComponent(path));
    ASSERT_TRUE(platform::plist::writeFile(path, prefs));
  }
  // Sets the port that the tunnel connects to, so it has to be called before the run starts.
  // Without a tunnel the manager uses NonSSLPort instead.
  void useServerPort(std::uint16_t port) { keys.set("STunnelServerPort", std::to_string(port)); }

  // Builds a manager that is ready to start but not started. The controller and the delegate go in
  // as raw pointers, so tests declare the Delegate before the manager and it is destroyed after
  // it.
  std::unique_ptr<RsyncOperationManager> makeManager(bool restore, Delegate& delegate) {
    auto m = std::make_unique<RsyncOperationManager>();
    m->setMainController(&controller);
    m->setDelegate(&delegate);
    m->setApplicationSupportFolder(support);
    m->setExecutorPath(ENGINE_SIM_PATH);
    m->setRestore(restore);
    RsyncOperationManager::Timings t;
    // Short retry pauses let the run that uses up its retries end quickly instead of waiting out
    // the usual delays.
    t.retryLong = t.retryShort = 20ms;
    m->setTimings(t);
    // EXPECT, because ASSERT cannot be used in a function that returns a value. The temporary
    // paths come before the throttle, whose HVThrottle file lies in the operation folder. A
    // leftover tunnel is also dealt with during makeManager, which the pid file test relies on.
    EXPECT_TRUE(m->createTempFilePaths());
    m->initBandwidthThrottle();
    return m;
  }
  // Runs a backup of `set` to its end; answers the manager for its counters.
  std::unique_ptr<RsyncOperationManager> backUp(const std::vector<std::string>& set, Delegate& delegate) {
    auto m = makeManager(false, delegate);
    platform::Array items;
    for (const std::string& s : set) items.push_back(Value(s));
    m->setFileFolderSetForOperation(items);
    m->startBackup();
    // The end can be reported while the manager is still winding down. Waiting for idle after it
    // lets callers read counters, files and the tunnel state without racing the run.
    EXPECT_TRUE(delegate.waitForEnd());
    m->waitUntilIdle();
    return m;
  }

  // The engine runs with --relative, so a file keeps its whole absolute path below the module
  // folder. Plain string joining is needed: fs::path's "/" operator would throw the module folder
  // away when the right side is absolute.
  std::string stored(const std::string& absolute) const { return rsyncd.moduleFolder() + absolute; }

  // Sums up the module folder while the daemon may still be writing to it. The error_code
  // overloads and the skipped lstat failures let files vanish during the walk without an
  // exception, and a missing folder counts as 0. Partly written files count with their present
  // size, which is how tests notice that a transfer has begun.
  std::uint64_t storedBytes() const {
    std::uint64_t total = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(rsyncd.moduleFolder(), ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_size);
    }
    return total;
  }

  // Members are built in the order they are declared and destroyed in reverse. The key table
  // therefore outlives the daemon and the controller, and user and password exist before rsyncd
  // takes them in its initializer. Keep that order when adding members.
  plomartest::TempKeyTable keys;
  const std::string user = "svc";
  const std::string password = "pw-4711";
  const std::string profile = "alice";
  std::string home, documents, support;
  plomartest::TestCertificateAuthority ca;
  plomartest::RsyncDaemon rsyncd{user, password};
  MainController controller;
};

// Names that break quoting, column and list grammars, and bytes that are no UTF-8.
std::vector<std::string> hostileNames() {
  // No name holds a slash, as each has to be a single path component, and none holds a line feed,
  // which the tree test covers with a file of its own.
  return {"quote\"d", "single'q", "br]]acket", "trailing]", "dollar$HOME", "co:lon", "caf\xc3\xa9",
          "raw\xff\xfe", "sp ace", "[lead", "x]]y]", "\xe6\x97\xa5\xe6\x9c\xac"};
}

TEST_F(RsyncManager, AHostileNameTreeBacksUpThroughTheVerifiedTunnelAndRestoresByteEqual) {
  const plomartest::IssuedCertificate cert = ca.issueServer({"localhost"}, {"127.0.0.1"});
  plomartest::StunnelServer server(cert.chainPEM, cert.privateKeyPEM, rsyncd.port());
  useServerPort(server.port());

  // A fixed seed gives the same sizes and contents on each run, so a failure can be repeated.
  std::mt19937 random(7);
  const std::vector<std::string> names = hostileNames();
  std::vector<std::string> files;
  for (int i = 0; i < 2000; ++i) {
    // The divisors spread the names over folders and files independently. For i = 25 the folder is
    // "single'q/d4" and the file is "sp ace-25". The number at the end keeps all 2000 paths
    // distinct, which the success count below depends on.
    const std::string folder = documents + "/" + names[i % names.size()] + "/d" + std::to_string(i % 7);
    const std::string path = folder + "/" + names[(i / 3) % names.size()] + "-" + std::to_string(i);
    fs::create_directories(folder);
    // Sizes run from 0 to 2999 bytes, so an empty file is a legal outcome too.
    std::string bytes(static_cast<std::size_t>(random() % 3000), '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    ASSERT_TRUE(platform::fileio::atomicWrite(path, bytes, 0644));
    // Each file gets its own second, so a restored file that carries another file's time, or the
    // time of the restore, is noticed. This has to follow the write, which sets the time itself.
    const struct timespec times[2] = {{1500000000 + i, 0}, {1500000000 + i, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    files.push_back(path);
  }
  // The engine's list files hold one path per line, so a path with a line feed in it has no place
  // in them.
  const std::string lineFeed = documents + "/line\nfeed";
  ASSERT_TRUE(platform::fileio::atomicWrite(lineFeed, "lf", 0644));

  Delegate backup;
  auto b = backUp({documents}, backup);
  // The line-feed name is the only thing left out, named once, and the run says it is incomplete.
  EXPECT_EQ(backup.endsSoFar(), std::vector<std::string>{"failure: "});
  // Of 2001 files one is counted as failed and 2000 as carried. The ending is still a failure,
  // with an empty message, because one file was left out.
  EXPECT_EQ(b->failureFileCount(), 1);
  EXPECT_EQ(backup.errorNames, std::vector<std::string>{lineFeed});
  EXPECT_EQ(b->succesFileCount(), 2000);
  // NonSSLPort leads to the same daemon, so matching contents alone would not show which way the
  // data went. The sessions counted at the stunnel server do.
  EXPECT_GE(server.forwardedConnections(), 2u);
  EXPECT_FALSE(b->tunnel()->isRunning());
  // ASSERT stops at the first file that differs instead of printing up to 2000 failures.
  for (const std::string& f : files) ASSERT_EQ(platform::fileio::readFile(stored(f)), platform::fileio::readFile(f)) << f;

  const std::string target = keys.path("restored");
  Delegate restore;
  auto r = makeManager(true, restore);
  // For a restore this is the folder the files are written into. Each one lands at the target
  // followed by its full original path, as the joining of target and f below shows.
  r->setBackupSourceFolder(target);
  // A restore set lists a folder's files together.
  std::vector<std::string> byFolder = files;
  // The tree was filled by going round the folders, so neighbours in files lie in different ones.
  // Sorting by full path brings all paths with the same folder prefix together.
  std::sort(byFolder.begin(), byFolder.end());
  platform::Array set;
  for (const std::string& f : byFolder)
    set.push_back(Value::dictionary({{"FileType", "File"}, {"FileName", f}, {"fileSize", static_cast<std::int64_t>(fs::file_size(f))}}));
  r->setFileFolderSetForOperation(set);
  r->startRestore();
  ASSERT_TRUE(restore.waitForEnd());
  r->waitUntilIdle();
  EXPECT_EQ(restore.endsSoFar(), std::vector<std::string>{"success"});
  for (const std::string& f : files) {
    const std::string back = target + f;
    ASSERT_EQ(platform::fileio::readFile(back), platform::fileio::readFile(f)) << back;
    struct stat a {}, c {};
    ASSERT_EQ(::lstat(f.c_str(), &a), 0);
    ASSERT_EQ(::lstat(back.c_str(), &c), 0) << back;
    EXPECT_EQ(a.st_mtim.tv_sec, c.st_mtim.tv_sec) << back;
  }
}

// Only the folder's name goes into the restore set, so the manager has to learn the 60 files from
// the server before it can fetch them.
TEST_F(RsyncManager, AFolderRestoreListsAndFetchesThroughTheTunnel) {
  const plomartest::IssuedCertificate cert = ca.issueServer({"localhost"}, {"127.0.0.1"});
  plomartest::StunnelServer server(cert.chainPEM, cert.privateKeyPEM, rsyncd.port());
  useServerPort(server.port());
  // Printable hostile names: a listing shows other bytes escaped.
  const std::vector<std::string> names = {"quote\"d", "br]]acket", "trailing]", "dollar$x", "co:lon", "sp ace"};
  std::vector<std::string> files;
  for (std::size_t i = 0; i < 60; ++i) {
    const std::string folder = documents + "/" + names[i % names.size()] + (i % 2 ? "/deep" : "");
    fs::create_directories(folder);
    // Number 7 becomes "br]]acket/deep/dollar$x-7" with 107 times the letter h. Sizes from 100 to
    // 159 differ for each file, so two files that changed places would be found.
    files.push_back(folder + "/" + names[(i / 2) % names.size()] + "-" + std::to_string(i));
    ASSERT_TRUE(platform::fileio::atomicWrite(files.back(), std::string(100 + i, static_cast<char>('a' + i % 26)), 0644));
  }
  Delegate backup;
  backUp({documents}, backup);
  ASSERT_EQ(backup.endsSoFar(), std::vector<std::string>{"success"});
  // The backup has already used sessions of its own. Taking the count here leaves only those of
  // the restore to be judged: one for the listing and at least one for a transfer.
  const std::size_t sessionsBefore = server.forwardedConnections();

  const std::string target = keys.path("restored");
  Delegate restore;
  auto r = makeManager(true, restore);
  r->setBackupSourceFolder(target);
  r->setFileFolderSetForOperation({Value::dictionary({{"FileType", "Folder"}, {"FileName", documents}})});
  r->startRestore();
  ASSERT_TRUE(restore.waitForEnd());
  r->waitUntilIdle();
  EXPECT_EQ(restore.endsSoFar(), std::vector<std::string>{"success"});
  // The count comes from the listing and covers files only: the folders in between, such as
  // "deep", are not part of the 60.
  EXPECT_EQ(r->filesConsideredForBackup(), 60);
  for (const std::string& f : files) EXPECT_EQ(platform::fileio::readFile(target + f), platform::fileio::readFile(f)) << f;
  // The listing and the transfers went over TLS.
  EXPECT_GE(server.forwardedConnections(), sessionsBefore + 2);
}

// Paths go in turn to two lists, and a list is written out as the next File_n when it holds 950.
// With 1905 paths engine two gets 953 and engine one 952. Each fills one list of 950, leaving 3
// and 2, and the closing step writes engine one's 2 before engine two's 3. With 3 paths the rests
// are 1 and 2.
TEST_F(RsyncManager, ListsAlternateBetweenTheEnginesAndHold950Paths) {
  writeDaemonPreferences(Value::dictionary({{"SKeyL", false}}));
  struct Case {
    int files;
    std::vector<std::size_t> listSizes;  // File_0, File_1, ...
  };
  // The first path goes to engine two's list; engine one's list is written first at the end.
  for (const Case& c : {Case{3, {1, 2}}, Case{1905, {950, 950, 2, 3}}}) {
    // Starts each case with an empty folder, as the sizes are exact and files of the case before
    // would be counted in.
    fs::remove_all(documents);
    fs::create_directories(documents);
    std::vector<std::string> files;
    for (int i = 0; i < c.files; ++i) {
      files.push_back(documents + "/n" + std::to_string(i));
      ASSERT_TRUE(platform::fileio::atomicWrite(files.back(), std::to_string(i), 0644));
    }
    Delegate d;
    auto m = backUp({documents}, d);
    EXPECT_EQ(d.endsSoFar(), std::vector<std::string>{"success"}) << c.files;
    std::vector<std::size_t> sizes;
    std::set<std::string> listed;
    // Stops at the first missing number, so a gap in the numbering shows up as too few sizes.
    for (std::size_t n = 0; fs::exists(m->operationFolder() + "/File_" + std::to_string(n)); ++n) {
      const std::vector<std::string> lines =
          platform::text::split(*platform::fileio::readFile(m->operationFolder() + "/File_" + std::to_string(n)), "\n");
      sizes.push_back(lines.size());
      listed.insert(lines.begin(), lines.end());
    }
    EXPECT_EQ(sizes, c.listSizes) << c.files;
    // Together with the sizes this proves that each path is listed exactly once: the sizes add up
    // to the number of files, and a repeated path would leave the set short.
    EXPECT_EQ(listed, std::set<std::string>(files.begin(), files.end())) << c.files;
    for (const std::string& f : files) ASSERT_EQ(platform::fileio::readFile(stored(f)), platform::fileio::readFile(f)) << f;
  }
}

TEST_F(RsyncManager, ThroughAnAuthenticatingProxyTheTunnelKeepsThePasswordInItsOwnerOnlyConfiguration) {
  const plomartest::IssuedCertificate cert = ca.issueServer({"localhost"}, {"127.0.0.1"});
  plomartest::StunnelServer server(cert.chainPEM, cert.privateKeyPEM, rsyncd.port());
  useServerPort(server.port());
  plomartest::TinyProxy proxy({std::make_pair(std::string("proxyuser"), std::string("proxy-secret")), {server.port()}});
  const std::string proxyFile = controller.files.pathForApplicationFile(94);
  platform::fileio::createDirectories(platform::text::deletingLastPathComponent(proxyFile));
  // The proxy password is stored scrambled like the account's, while the tunnel's configuration
  // must hold it in plain form for stunnel. The checks on the file modes below exist because of
  // that plain text.
  ASSERT_TRUE(platform::plist::writeFile(
      proxyFile, Value::dictionary({{"ProxyEnable", 1}, {"ProxyAddress", proxy.address()},
                                    {"ProxyPort", std::to_string(proxy.port())}, {"ProxyAuthEnable", 1},
                                    {"ProxyUserName", "proxyuser"},
                                    {"ProxyPassword", *NSStringHalvernExtension::encryptedString("proxy-secret")}})));
  ASSERT_TRUE(platform::fileio::atomicWrite(documents + "/a.txt", "via proxy", 0644));
  Delegate d;
  auto m = backUp({documents}, d);
  EXPECT_EQ(d.endsSoFar(), std::vector<std::string>{"success"});
  EXPECT_EQ(platform::fileio::readFile(stored(documents + "/a.txt")), "via proxy");
  EXPECT_GE(proxy.connectRequests(), 1u) << proxy.log();
  const std::string config = m->tunnel()->settings().configurationPath;
  EXPECT_NE(platform::fileio::readFile(config).value_or("").find("protocolPassword = proxy-secret"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also carries, leaving the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The folder is checked as well as the file, since write access to a folder is enough to replace
  // a file in it.
  ASSERT_EQ(::stat(platform::text::deletingLastPathComponent(config).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The engine's password went to the engine's own environment only.
  EXPECT_EQ(::getenv("RSYNC_PASSWORD"), nullptr);
}

TEST_F(RsyncManager, ALeftoverTunnelIsEndedThroughItsPidFileOnlyWhenItIsOurs) {
  Delegate d;
  // This manager exists only to create the operation folder and tell its path. The managers made
  // later in this test work in the same folder, so they find the pid file planted there.
  const std::string op = makeManager(false, d)->operationFolder();
  // A pid file that names some other process of ours: left alone.
  platform::ProcessOptions sleeper;
  sleeper.executable = "/bin/sleep";
  sleeper.arguments = {"60"};
  std::unique_ptr<platform::Process> other = platform::Process::spawn(sleeper);
  ASSERT_TRUE(other);
  // The pid is real and its process is running, so a check for mere existence would take it for a
  // tunnel. What has to tell them apart is whether the process runs with this folder's
  // configuration.
  ASSERT_TRUE(platform::fileio::atomicWrite(op + "/stunnel.pid", std::to_string(other->pid()) + "\n", 0600));
  makeManager(false, d);
  EXPECT_TRUE(other->isRunning());
  other->kill(9);
  other->wait();

  // A tunnel an earlier run left behind with this folder's configuration: ended.
  StunnelTunnelSettings s;
  s.configurationPath = op + "/stunnel.conf";
  s.pidFilePath = op + "/stunnel.pid";
  s.acceptPort = plomartest::TinyProxy::freeLoopbackPort();
  s.serverHost = "127.0.0.1";
  ASSERT_TRUE(platform::fileio::atomicWrite(s.configurationPath, StunnelTunnel::configurationText(s), 0600));
  platform::ProcessOptions stunnel;
  stunnel.executable = "/usr/bin/stunnel4";
  stunnel.arguments = {s.configurationPath};
  stunnel.standardError = platform::ProcessOutput::null();
  std::unique_ptr<platform::Process> leftover = platform::Process::spawn(stunnel);
  ASSERT_TRUE(leftover);
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // The pid file still holds the sleeper's number from the first half, so waiting for the file to
  // exist would not be enough. The loop waits until stunnel has written its own pid, and the
  // deadline ends it if that does not happen.
  while (platform::text::trim(platform::fileio::readFile(s.pidFilePath).value_or("")) != std::to_string(leftover->pid()) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  makeManager(false, d);
  EXPECT_TRUE(leftover->wait(std::chrono::seconds(10)));
  // Reached with a running process only when the expectation above has failed. Killing it keeps a
  // stray stunnel from outliving the test.
  if (leftover->isRunning()) {
    leftover->kill(9);
    leftover->wait();
  }
}

TEST_F(RsyncManager, AServerCertificateOfAnotherAuthorityFailsTheRunNamingTheCertificateCheckAndNeverGoesPlain) {
  plomartest::TestCertificateAuthority other("Another Root CA");
  // The names in the certificate match the server, just as in the tests that succeed. The issuer
  // is the one difference, so a refusal can only come from the check against the configured CA
  // file.
  const plomartest::IssuedCertificate cert = other.issueServer({"localhost"}, {"127.0.0.1"});
  plomartest::StunnelServer server(cert.chainPEM, cert.privateKeyPEM, rsyncd.port());
  useServerPort(server.port());
  // The plain port: any client that reached it would have said something.
  plomartest::EchoServer plain;
  keys.set("NonSSLPort", std::to_string(plain.port()));
  ASSERT_TRUE(platform::fileio::atomicWrite(documents + "/a.txt", "a", 0644));

  Delegate d;
  auto m = backUp({documents}, d);
  EXPECT_EQ(d.endsSoFar(), std::vector<std::string>{std::string("failure: ") + RsyncOperationManager::kCertificateRefused});
  EXPECT_EQ(plain.bytesReceived(), 0u);
  EXPECT_NE(std::string(RsyncOperationManager::kCertificateRefused).find("certificate check"), std::string::npos);
  EXPECT_EQ(rsyncd.moduleRequests(), 0u) << rsyncd.log();
  EXPECT_EQ(server.forwardedConnections(), 0u);
  // A refused certificate ends the run at once. A tunnel that merely cannot connect is retried, as
  // the next test shows.
  EXPECT_EQ(d.retries.load(), 0);
  // Nothing was recorded that would turn the tunnel off for later runs.
  EXPECT_FALSE(platform::fileio::exists(platform::text::standardizePath(keys.value("DeamonPreferencePath"))));
}

TEST_F(RsyncManager, ATunnelThatKeepsFailingEndsTheRunAtTheFourthRetryWithoutThePlainPort) {
  // The tunnel's server side leads nowhere: every engine run fails to connect.
  useServerPort(plomartest::TinyProxy::freeLoopbackPort());
  plomartest::EchoServer plain;
  keys.set("NonSSLPort", std::to_string(plain.port()));
  ASSERT_TRUE(platform::fileio::atomicWrite(documents + "/a.txt", "a", 0644));
  // With two files both engines have a list, since paths are dealt out in turn.
  ASSERT_TRUE(platform::fileio::atomicWrite(documents + "/b.txt", "b", 0644));

  Delegate d;
  auto m = backUp({documents}, d);
  EXPECT_EQ(plain.bytesReceived(), 0u);
  EXPECT_EQ(d.endsSoFar(), std::vector<std::string>{std::string("failure: ") + RsyncOperationManager::kTlsRetriesFailed});
  EXPECT_GE(d.retries.load(), 3);
  EXPECT_EQ(rsyncd.moduleRequests(), 0u) << rsyncd.log();
  // Still set after the last retry: using up the retries fails the run and does not switch it to
  // the plain connection.
  EXPECT_TRUE(m->isSSL());
  EXPECT_FALSE(platform::fileio::exists(platform::text::standardizePath(keys.value("DeamonPreferencePath"))));
}

TEST_F(RsyncManager, ATunnelThatCannotStartFailsTheRunBeforeAnyEngineRun) {
  const std::string deployment = keys.value("DeploymentSettingsFile");
  // Replaces the settings written in SetUp with a path to a file that does not exist. The reload
  // is needed because SetUp has already loaded the earlier ones.
  ASSERT_TRUE(platform::plist::writeFile(deployment, Value::dictionary({{"StorageServerCAFile", keys.path("no-such-ca.pem")}})));
  DeploymentSettings::reload();
  ASSERT_TRUE(platform::fileio::atomicWrite(documents + "/a.txt", "a", 0644));
  Delegate d;
  auto m = backUp({documents}, d);
  const std::vector<std::string> ends = d.endsSoFar();
  ASSERT_EQ(ends.size(), 1u);
  // rfind with position 0 asks whether the text begins with the prefix. The message carries the
  // cause after the fixed part, so comparing for equality would fail.
  EXPECT_EQ(ends[0].rfind(std::string("failure: ") + RsyncOperationManager::kTunnelFailed, 0), 0u) << ends[0];
  EXPECT_NE(ends[0].find("no CA file"), std::string::npos) << ends[0];
  // The start is reported even though no engine run follows, so a delegate gets a start and an end
  // for this run as for others.
  EXPECT_EQ(d.starts.load(), 1);
  EXPECT_EQ(rsyncd.moduleRequests(), 0u);
}

TEST_F(RsyncManager, WithTheTunnelTurnedOffByTheUserTheRunUsesThePlainPort) {
  writeDaemonPreferences(Value::dictionary({{"SKeyL", false}}));
  ASSERT_TRUE(platform::fileio::atomicWrite(documents + "/a.txt", "plain", 0644));
  Delegate d;
  auto m = backUp({documents}, d);
  EXPECT_EQ(d.endsSoFar(), std::vector<std::string>{"success"});
  // No tunnel object exists when the preference turns it off, so a test that sets "SKeyL" to false
  // must not call anything through tunnel().
  EXPECT_FALSE(m->tunnel());
  EXPECT_EQ(platform::fileio::readFile(stored(documents + "/a.txt")), "plain");
}

// Three ways to have nothing to send: no entries, a folder without files, and a rule that drops
// all there is. Each reports one start and then the same failure, so an empty run does not pass
// for a successful one.
TEST_F(RsyncManager, AnEmptyOrWhollyExcludedSetEndsWithTheEmptyListFailure) {
  ASSERT_TRUE(platform::fileio::atomicWrite(documents + "/a.txt", "a", 0644));
  const std::string settings = controller.files.pathForApplicationFile(0);
  platform::fileio::createDirectories(platform::text::deletingLastPathComponent(settings));
  struct Case {
    const char* name;
    std::vector<std::string> set;
    bool excludeAll;
  };
  for (const Case& c : {Case{"empty set", {}, false}, Case{"empty folder", {home + "/nothing"}, false},
                        Case{"all excluded", {documents}, true}}) {
    fs::create_directories(home + "/nothing");
    // Removes the rules of the case before, which would otherwise decide this one as well.
    platform::fileio::removeFile(settings);
    if (c.excludeAll) {
      // The rules are nested: the user name leads to the exclusion group, and that maps each path
      // or pattern to true when it is in force.
      ASSERT_TRUE(platform::plist::writeFile(
          settings, Value::dictionary({{user, Value::dictionary({{"User specified Exclusion",
                                                                  Value::dictionary({{"*", true}})}})}})));
    }
    Delegate d;
    auto m = backUp(c.set, d);
    EXPECT_EQ(d.endsSoFar(), std::vector<std::string>{std::string("failure: ") + RsyncOperationManager::kEmptyListFailure})
        << c.name;
    EXPECT_EQ(d.starts.load(), 1) << c.name;
  }
}

// A settings file read while its writer rewrites it in place keeps the exclusions of its last
// good reading until it parses again.
TEST_F(RsyncManager, ASettingsFileCaughtInTheMiddleOfARewriteKeepsTheLastGoodExclusions) {
  const std::string a = documents + "/a.txt", b = documents + "/b.txt";
  for (const std::string& f : {a, b}) ASSERT_TRUE(platform::fileio::atomicWrite(f, "x", 0644));
  const std::string settings = controller.files.pathForApplicationFile(0);
  platform::fileio::createDirectories(platform::text::deletingLastPathComponent(settings));
  auto exclude = [&](const std::string& path) {
    ASSERT_TRUE(platform::plist::writeFile(
        settings, Value::dictionary({{user, Value::dictionary({{"User specified Exclusion",
                                                                Value::dictionary({{path, true}})}})}})));
  };
  // Truncates and then writes the same file, which leaves the short contents in place for the next
  // reading. writeFile could not do this, as it produces only complete property lists.
  auto rewriteInPlace = [&](const std::string& bytes) {
    std::ofstream out(settings, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  Delegate d;
  // One manager serves all rounds, because the last good reading is kept in it. A fresh one would
  // have nothing to fall back on.
  auto m = makeManager(false, d);
  const std::vector<std::string> both{a, b};
  exclude(a);
  const std::string good = platform::fileio::readFile(settings).value_or("");
  ASSERT_FALSE(good.empty());
  // An empty file, the first half, and everything but the last byte: the moments at which a reader
  // can meet a rewrite.
  for (const std::string& broken : {std::string(), good.substr(0, good.size() / 2), good.substr(0, good.size() - 1)}) {
    SCOPED_TRACE(broken.size());
    exclude(a);
    EXPECT_EQ(m->getBackupSetAfterFiltration(both), std::vector<std::string>{b});
    rewriteInPlace(broken);
    // Were the exclusions lost with the unreadable file, both paths would come back here. Getting
    // b alone shows that the rule for a is still in force.
    EXPECT_EQ(m->getBackupSetAfterFiltration(both), std::vector<std::string>{b});
    // A different rule shows that the new contents are taken up as soon as they parse, and that
    // the kept reading does not stick.
    exclude(b);
    EXPECT_EQ(m->getBackupSetAfterFiltration(both), std::vector<std::string>{a});
  }
  // A settings file taken away excludes nothing: that is no rewrite.
  platform::fileio::removeFile(settings);
  EXPECT_EQ(m->getBackupSetAfterFiltration(both), both);
}

// A pause never cuts a transfer off (with "--inplace" that would leave the server's copy
// half-written): the running transfer is held where it stands and goes on at the resume.
TEST_F(RsyncManager, APauseHoldsTheRunningTransferAndAResumeLetsTheSameTransferGoOn) {
  // 10% of the bandwidth (3,277 KiB/s), so the run is still under way when it is paused.
  writeDaemonPreferences(Value::dictionary({{"SKeyL", false}, {"BandwidthThrottleKey", 10}}));
  std::mt19937 random(3);
  std::string bytes(8u << 20, '\0');
  std::vector<std::string> sources;
  for (int i = 0; i < 2; ++i) {
    // Random contents matter because the engine runs with --compress: data that shrinks well would
    // pass the bandwidth limit in a moment. At 3277 KiB/s each 8 MiB file takes about 2.5 seconds,
    // long enough to be paused halfway.
    for (std::size_t k = 0; k + 4 <= bytes.size(); k += 4) *reinterpret_cast<std::uint32_t*>(&bytes[k]) = random();
    ASSERT_TRUE(platform::fileio::atomicWrite(documents + "/big" + std::to_string(i), bytes, 0644));
    sources.push_back(bytes);
  }
  bytes.clear();
  // The engine learns the path from its environment, so the variable has to be set before
  // startBackup launches it.
  const std::string runs = keys.path("runs.log");
  ::setenv("ENGINE_SIM_RUN_LOG", runs.c_str(), 1);
  Delegate d;
  auto m = makeManager(false, d);
  m->setFileFolderSetForOperation({Value(documents)});
  m->startBackup();
  // Waits for the first bytes to arrive, so that the pause meets a transfer in progress and not a
  // run that is still building its lists.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (storedBytes() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  m->pause(false);  // no change: not paused
  m->pause(true);
  EXPECT_EQ(platform::fileio::readFile(m->operationFolder() + "/HVThrottle"), "1");
  EXPECT_EQ(m->bandwidthOption(), "--bwlimit=328");
  // What was in flight settles; then nothing moves while the pause lasts.
  std::this_thread::sleep_for(1s);
  const std::uint64_t before = storedBytes();
  std::this_thread::sleep_for(2s);
  // Without the hold, two seconds at 3277 KiB/s would add about 6.4 MiB. The 256 KiB allowed here
  // cover stragglers and stay far below that.
  EXPECT_LE(storedBytes() - before, 256u << 10) << "the held transfer went on";
  EXPECT_TRUE(d.endsSoFar().empty());
  m->pause(false);
  EXPECT_EQ(platform::fileio::readFile(m->operationFolder() + "/HVThrottle"), "10");
  EXPECT_EQ(m->bandwidthOption(), "--bwlimit=3277");
  ASSERT_TRUE(d.waitForEnd());
  m->waitUntilIdle();
  ::unsetenv("ENGINE_SIM_RUN_LOG");
  EXPECT_EQ(d.endsSoFar(), std::vector<std::string>{"success"});
  // One engine run carried the files: the transfer was never stopped and started again.
  std::size_t started = 0;
  // Each match adds 1. Counted are engine starts that were given a file list, without those that
  // carry -j or -J. Two are allowed, one for each engine, so a transfer stopped and started again
  // would go beyond that.
  for (const std::string& l : platform::text::split(platform::fileio::readFile(runs).value_or(""), "\n"))
    started += l.find("\"event\":\"start\"") != std::string::npos && l.find("--files-from=") != std::string::npos &&
               l.find("\"-j\"") == std::string::npos && l.find("\"-J\"") == std::string::npos;
  EXPECT_LE(started, 2u) << platform::fileio::readFile(runs).value_or("");
}

TEST_F(RsyncManager, ACancelInTheMiddleEndsWithOneCancelAndStopsTheTunnel) {
  const plomartest::IssuedCertificate cert = ca.issueServer({"localhost"}, {"127.0.0.1"});
  plomartest::StunnelServer server(cert.chainPEM, cert.privateKeyPEM, rsyncd.port());
  useServerPort(server.port());
  // Sets the throttle and leaves "SKeyL" out, so the run goes through the tunnel whose end is
  // checked below.
  writeDaemonPreferences(Value::dictionary({{"BandwidthThrottleKey", 1}}));
  std::string bytes(8u << 20, 'x');
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(platform::fileio::atomicWrite(documents + "/f" + std::to_string(i), bytes, 0644));
  Delegate d;
  auto m = makeManager(false, d);
  m->setFileFolderSetForOperation({Value(documents)});
  m->startBackup();
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (storedBytes() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  m->CancelBackupProcess();
  ASSERT_TRUE(d.waitForEnd());
  m->waitUntilIdle();
  m->CancelBackupProcess();  // a second stop reports nothing more
  m->waitUntilIdle();
  EXPECT_EQ(d.endsSoFar(), std::vector<std::string>{"cancelled"});
  EXPECT_FALSE(m->tunnel()->isRunning());
  // The engines are given this file's path as --chk-cancel. The value is still there after the run
  // has ended.
  EXPECT_EQ(platform::fileio::readFile(m->operationFolder() + "/intCancel"), "3");
}

TEST_F(RsyncManager, TheSizePassTrimsToAKnownQuotaInTheOperationFolderAndAnUnknownQuotaTrimsNothing) {
  writeDaemonPreferences(Value::dictionary({{"SKeyL", false}}));
  const std::string small = documents + "/small.txt", large = documents + "/large.bin";
  ASSERT_TRUE(platform::fileio::atomicWrite(small, "small", 0644));
  ASSERT_TRUE(platform::fileio::atomicWrite(large, std::string(3u << 20, 'L'), 0644));
  {
    Delegate d;
    auto m = makeManager(false, d);
    // The quota lies between the two files: 5 bytes fit into 1 MB and 3 MiB do not, so the size
    // pass must keep one and drop the other.
    m->setAvailableQuotaMB(1.0);
    m->setFileFolderSetForOperation({Value(documents)});
    m->startBackup();
    ASSERT_TRUE(d.waitForEnd());
    m->waitUntilIdle();
    EXPECT_TRUE(fs::exists(stored(small)));
    EXPECT_FALSE(fs::exists(stored(large)));
    // Either name will do, as the order in which the folder is read decides which engine's list a
    // file falls into.
    EXPECT_TRUE(fs::exists(m->operationFolder() + "/ApplicationFilePathInteractiveBackupSizeA.txt") ||
                fs::exists(m->operationFolder() + "/ApplicationFilePathInteractiveBackupSizeB.txt"));
    // These are paths at the root of the file system, where the files would end up if their names
    // were joined to an empty folder.
    for (const char* f : {"/ApplicationProxySettingFile.txt", "/ApplicationFilePathInteractiveBackupListA.txt",
                          "/ApplicationFilePathInteractiveBackupSizeA.txt", "/ApplicationFilePathInteractiveBackupListB.txt"})
      EXPECT_FALSE(fs::exists(f)) << f;
  }
  // Clears the copy from the first run, so what is found afterwards was carried by the second.
  fs::remove_all(rsyncd.moduleFolder() + home);
  Delegate d;
  // No quota is set on this manager. The large file goes through and no size file is written.
  auto m = backUp({documents}, d);
  EXPECT_EQ(d.endsSoFar(), std::vector<std::string>{"success"});
  EXPECT_TRUE(fs::exists(stored(large)));
  EXPECT_FALSE(fs::exists(m->operationFolder() + "/ApplicationFilePathInteractiveBackupSizeA.txt"));
}

// Compares the whole vector, so a change in the order of the arguments fails as much as a missing
// one. Engine 1 works with the files ending in A, and the destination path is appended to the
// module name.
TEST_F(RsyncManager, ArgumentListsCarryTheLimitPortListsAndDestination) {
  writeDaemonPreferences(Value::dictionary({{"SKeyL", false}, {"BandwidthThrottleKey", 50}}));
  Delegate d;
  auto m = makeManager(false, d);
  m->setDestinationPath("/MyMac");
  const std::string op = m->operationFolder();
  EXPECT_EQ(m->bandwidthOption(), "--bwlimit=16383");
  const std::vector<std::string> first = m->backupArguments(1, false);
  const std::vector<std::string> want = {ENGINE_SIM_PATH, "--compress", "-v", "-t", "--inplace", "--bwlimit=16383",
                                             "--relative", "--timeout=900", "--port=" + std::to_string(rsyncd.port()),
                                             "--e=" + op + "/ErrorA", "--progress", "--block-size=30720",
                                             "--files-from=" + op + "/SourceA", "--chk-cancel=" + op + "/intCancel", "/",
                                             "svc@127.0.0.1::halvern/MyMac"};
  // Before the start the manager has not decided on TLS: the plain form names the server.
  EXPECT_EQ(first, want);
  // The limit is the given percentage of 32765, rounded: 50 gives 16382.5 and so 16383, and 1
  // gives 327.65 and so 328. The value is written straight into the file, which shows that each
  // call reads it anew.
  for (const auto& [value, option] : std::vector<std::pair<std::string, std::string>>{
           {"100", "--bwlimit=32765"}, {"1", "--bwlimit=328"}, {"50", "--bwlimit=16383"}}) {
    ASSERT_TRUE(platform::fileio::atomicWrite(op + "/HVThrottle", value, 0600));
    EXPECT_EQ(m->bandwidthOption(), option) << value;
  }
  // The password is never an argument.
  for (const std::string& a : m->backupArguments(2, true)) EXPECT_EQ(a.find(password), std::string::npos) << a;
}

TEST_F(RsyncManager, PauseThenResumeRestoresTheExactThrottleText) {
  writeDaemonPreferences(Value::dictionary({{"BandwidthThrottleKey", "37"}}));
  Delegate d;
  auto m = makeManager(false, d);
  const std::string file = m->operationFolder() + "/HVThrottle";
  EXPECT_EQ(platform::fileio::readFile(file), "37");
  m->pause(true);
  EXPECT_EQ(platform::fileio::readFile(file), "1");
  // The preference changes during the pause. The resume must still bring back 37, the value in
  // force when the pause began, and only the next setBandwidthThrottle takes up 80.
  writeDaemonPreferences(Value::dictionary({{"BandwidthThrottleKey", "80"}}));
  m->setBandwidthThrottle();  // ignored while paused
  EXPECT_EQ(platform::fileio::readFile(file), "1");
  m->pause(false);
  EXPECT_EQ(platform::fileio::readFile(file), "37");
  m->setBandwidthThrottle();
  EXPECT_EQ(platform::fileio::readFile(file), "80");
  struct stat st {};
  ASSERT_EQ(::stat(m->operationFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Exercises the filter alone, so it needs no fixture and no daemon. Each case gives the default,
// user and partial rules in that order.
TEST(RsyncBackupSetFilterTest, ExclusionRulesFollowTheirTable) {
  using Rules = RsyncBackupSetFilter::Rules;
  auto dict = [](std::initializer_list<std::pair<const std::string, Value>> l) { return Value::dictionary(l).asDictionary(); };
  struct Case {
    const char* name;
    Rules rules;
    std::vector<std::string> in, out;
  };
  // The same wildcard weighs differently by its source: a default star spares /Volumes, while a
  // user slash or a partial "*.*" spares nothing. Default and user entries for a path match that
  // path itself, partial ones match inside it without regard to case. A path with a carriage
  // return gets through only when there are no rules at all.
  const std::vector<Case> cases = {
      {"no rules pass everything", {}, {"/a", "/b\rc"}, {"/a", "/b\rc"}},
      {"default star keeps /Volumes", {dict({{"*", true}}), {}, {}}, {"/Users/a", "/Volumes/Disk"}, {"/Volumes/Disk"}},
      {"user slash drops all", {{}, dict({{"/", true}}), {}}, {"/Users/a", "/Volumes/Disk"}, {}},
      {"partial star.star drops all", {{}, {}, dict({{"*.*", true}})}, {"/Users/a", "/Volumes/Disk"}, {}},
      {"default /Volumes drops only itself", {dict({{"/Volumes", true}}), {}, {}}, {"/Volumes", "/Volumes/Disk/x"},
       {"/Volumes/Disk/x"}},
      {"a user file key leaves its siblings", {{}, dict({{"/tmp/none/a.txt", true}}), {}},
       {"/tmp/none/a.txt", "/tmp/none/b.txt"}, {"/tmp/none/b.txt"}},
      {"carriage returns never pass a rule pass", {{}, dict({{"/x", true}}), {}}, {"/a\rb", "/c"}, {"/c"}},
      {"partial names match anywhere", {{}, {}, dict({{"cache", true}})}, {"/u/Cache/x", "/u/doc"}, {"/u/doc"}},
      {"unselected entries are no rules", {{}, dict({{"/u", false}}), dict({{"doc", false}})}, {"/u/doc"}, {"/u/doc"}},
  };
  for (const Case& c : cases) {
    // The cases are const, so each gets a modifiable copy that lives as long as the filter built
    // from it.
    Rules r = c.rules;
    RsyncBackupSetFilter f(r);
    std::vector<std::string> skipped;
    EXPECT_EQ(f.filter(c.in, skipped), c.out) << c.name;
    // Every path dropped must be reported as skipped, so the two outputs together account for the
    // whole input. With the default star, two paths go in, one comes out and one is skipped.
    EXPECT_EQ(skipped.size(), c.in.size() - c.out.size()) << c.name;
  }
}

TEST(RsyncErrorDescriptionTest, ReasonsFollowTheirTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rsync: send_files failed to open \"/x\": Permission denied (13)", "Reason: permission denied"},
      {"@ERROR: password mismatch", "Error: Password Mismatch"},
      {"No space left on device", "Reason: Not enough free space on device"},
      {"something else", "something else"},
  };
  // Known causes are recognised inside a longer engine message and replaced by a fixed text. A
  // message that matches none comes back unchanged, so nothing the engine said is lost.
  for (const auto& [in, out] : cases) EXPECT_EQ(RsyncOperationManager::getErrorDescription(in), out) << in;
}

}  // namespace
