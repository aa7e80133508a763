// desktop-sim against the real daemon, as a desktop user would run it: sign in, back a folder
// up, restore it elsewhere.

#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "foundation/accounts/UserDS.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/DaemonProcess.h"
#include "testing/DesktopSession.h"
#include "testing/FakePeer.h"
#include "testing/RsyncDaemon.h"
#include "testing/StunnelServer.h"
#include "testing/AccountFiles.h"
#include "testing/TempKeyTable.h"
#include "testing/TestAccount.h"
#include "testing/TestCertificateAuthority.h"
#include "testing/TinyProxy.h"

#ifndef PLOMAR_DAEMON_PROGRAM
#error "PLOMAR_DAEMON_PROGRAM must name the daemon program"
#endif
#ifndef DESKTOP_SIM_PROGRAM
#error "DESKTOP_SIM_PROGRAM must name desktop-sim"
#endif

namespace {

using namespace std::chrono_literals;
using platform::Value;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = platform::fileio::readFile(e.path()).value_or("?");
  return files;
}

TEST(DesktopSim, ADesktopUserSignsInBacksAFolderUpAndRestoresItElsewhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root";
  plomartest::TempKeyTable keys;
  const group* plomar = ::getgrnam("plomar");
  ASSERT_TRUE(plomartest::applyInstalledModes(keys, plomar ? plomar->gr_gid : 0));
  const std::string account = ::getpwuid(kNobody)->pw_name;
  const std::string home = keys.makeHome(account);
  const std::string tree = home + "/Documents";
  for (const char* name : {"notes/a.txt", "notes/b b.txt", "photos/c.txt"}) {
    fs::create_directories(fs::path(tree + "/" + name).parent_path());
    ASSERT_TRUE(platform::fileio::atomicWrite(tree + "/" + name, std::string("content of ") + name, 0644));
  }
  for (const auto& e : fs::recursive_directory_iterator(home)) ::lchown(e.path().c_str(), kNobody, kNobody);
  ::chown(home.c_str(), kNobody, kNobody);
  ASSERT_TRUE(plomartest::recordRecentDaemonStart(keys));
  const std::string store = keys.path("store");
  fs::create_directories(store);
  std::string error;
  std::unique_ptr<platform::Process> daemon =
      plomartest::spawnDaemon(PLOMAR_DAEMON_PROGRAM, keys, {{"ENGINE_SIM_STORE", store}}, &error);
  ASSERT_TRUE(daemon) << error;

  auto sim = [&](std::vector<std::string> args) {
    platform::ProcessOptions o;
    o.executable = DESKTOP_SIM_PROGRAM;
    o.arguments = {"--user", account};
    o.arguments.insert(o.arguments.end(), args.begin(), args.end());
    o.extraEnvironment = keys.environment();
    return platform::runProcess(o, 300s);
  };
  const platform::RunResult signIn = sim({"sign-in", "svc", tree});
  ASSERT_EQ(signIn.exitCode, 0) << signIn.standardOutput << signIn.standardError;
  EXPECT_NE(signIn.standardOutput.find("SIGNED-IN svc " + account), std::string::npos);
  // The sign-in files are the account's own, readable by it alone.
  const std::string details = platform::text::format(keys.value("LoginDetailsFilePath"), {home, "svc"});
  struct stat st {};
  ASSERT_EQ(::stat(details.c_str(), &st), 0) << details;
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The sign-in leaves the daemon's own folders to the daemon: what lies there is root's, but for
  // the settings the daemon hands to the signed-in account, which are that account's alone.
  for (const auto& e : fs::recursive_directory_iterator(platform::text::format(keys.value("RootUserFolder"), {"svc"}))) {
    struct stat own {};
    ASSERT_EQ(::lstat(e.path().c_str(), &own), 0) << e.path();
    const std::string name = e.path().filename().string();
    const bool handed = name == "notification-details.plist" || name == "notification-details.plist.lock" ||
                        (name == "state.txt" && e.path().parent_path().filename() == "cdp");
    EXPECT_EQ(own.st_uid, handed ? kNobody : 0u) << e.path();
    if (handed) {
      EXPECT_EQ(own.st_mode & 077, 0u) << e.path();
    }
  }

  const platform::RunResult backup = sim({"backup", "svc"});
  ASSERT_EQ(backup.exitCode, 0) << backup.standardOutput << backup.standardError;
  EXPECT_NE(backup.standardOutput.find("PROGRESS "), std::string::npos);

  // The backed-up tree lies in the account's module of the store under the server path printed.
  const std::string module = store + "/svc/home";
  const std::string printed = "SERVER-PATH " + tree + " ";
  const std::size_t at = backup.standardOutput.find(printed);
  ASSERT_NE(at, std::string::npos) << backup.standardOutput;
  const std::size_t from = at + printed.size();
  const std::string serverPath = backup.standardOutput.substr(from, backup.standardOutput.find('\n', from) - from);
  EXPECT_TRUE(fs::exists(module + serverPath + "/notes/a.txt")) << serverPath;

  // A changed backup set: the next backup takes the new folder.
  const std::string more = home + "/Pictures";
  fs::create_directories(more);
  ASSERT_TRUE(platform::fileio::atomicWrite(more + "/d.txt", "a picture", 0644));
  ::chown(more.c_str(), kNobody, kNobody);
  ::chown((more + "/d.txt").c_str(), kNobody, kNobody);
  const platform::RunResult changed = sim({"backup-set", "svc", tree, more});
  ASSERT_EQ(changed.exitCode, 0) << changed.standardOutput << changed.standardError;
  EXPECT_NE(changed.standardOutput.find("BACKUP-SET 2"), std::string::npos);
  const platform::RunResult second = sim({"backup", "svc"});
  ASSERT_EQ(second.exitCode, 0) << second.standardOutput << second.standardError;
  bool pictureStored = false;
  for (const auto& e : fs::recursive_directory_iterator(module))
    if (e.path().filename() == "d.txt" && platform::fileio::readFile(e.path()).value_or("") == "a picture") pictureStored = true;
  EXPECT_TRUE(pictureStored) << second.standardOutput;
  const platform::RunResult ping = sim({"ping", "svc"});
  EXPECT_EQ(ping.exitCode, 0) << ping.standardError;
  EXPECT_NE(ping.standardOutput.find("PINGED svc " + account), std::string::npos);

  const std::string target = home + "/Restored";
  fs::create_directories(target);
  ::chown(target.c_str(), kNobody, kNobody);
  // The folder is named as it lies on this computer.
  const platform::RunResult restore = sim({"restore", "svc", tree, target});
  ASSERT_EQ(restore.exitCode, 0) << restore.standardOutput << restore.standardError;
  std::string restored;
  for (const auto& e : fs::recursive_directory_iterator(target))
    if (e.is_directory() && e.path().filename() == "Documents") restored = e.path();
  ASSERT_FALSE(restored.empty()) << restore.standardOutput;
  EXPECT_EQ(treeOf(restored), treeOf(tree));
  daemon->kill(9);
  daemon->wait(10s);
}

// A backup that cannot do its work ends as a failure everywhere: desktop-sim's exit status and
// reason, the completion status and the session log.
TEST(DesktopSim, ABackupThatCannotRunFailsWithItsReasonInTheStatusAndTheLog) {
  if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root";
  struct Case {
    const char* name;
    bool signIn;        // the account's sign-in happened
    bool engine;        // the key table's engine exists
    bool emptyFolder;   // the backup set holds no file
  };
  for (const Case& c : {Case{"no account details", false, true, false}, Case{"no engine", true, false, false},
                        Case{"nothing to back up", true, true, true}}) {
    SCOPED_TRACE(c.name);
    plomartest::TempKeyTable keys;
    const group* plomar = ::getgrnam("plomar");
    ASSERT_TRUE(plomartest::applyInstalledModes(keys, plomar ? plomar->gr_gid : 0));
    if (!c.engine)
      for (const char* key : {"ExecuterPath", "ExecuterPathQarn", "ExecuterPathDedupQarn"}) keys.set(key, keys.path("no-engine"));
    const std::string account = ::getpwuid(kNobody)->pw_name;
    const std::string home = keys.makeHome(account);
    const std::string tree = home + "/Documents";
    fs::create_directories(tree);
    if (!c.emptyFolder) {
      ASSERT_TRUE(platform::fileio::atomicWrite(tree + "/a.txt", "a", 0644));
    }
    for (const auto& e : fs::recursive_directory_iterator(home)) ::lchown(e.path().c_str(), kNobody, kNobody);
    ::chown(home.c_str(), kNobody, kNobody);
    ASSERT_TRUE(plomartest::recordRecentDaemonStart(keys));
    fs::create_directories(keys.path("store"));
    std::string error;
    std::unique_ptr<platform::Process> daemon =
        plomartest::spawnDaemon(PLOMAR_DAEMON_PROGRAM, keys, {{"ENGINE_SIM_STORE", keys.path("store")}}, &error);
    ASSERT_TRUE(daemon) << error;
    auto sim = [&](std::vector<std::string> args) {
      platform::ProcessOptions o;
      o.executable = DESKTOP_SIM_PROGRAM;
      o.arguments = {"--user", account};
      o.arguments.insert(o.arguments.end(), args.begin(), args.end());
      o.extraEnvironment = keys.environment();
      return platform::runProcess(o, 300s);
    };
    if (c.signIn) {
      const platform::RunResult signIn = sim({"sign-in", "svc", tree});
      ASSERT_EQ(signIn.exitCode, 0) << signIn.standardOutput << signIn.standardError;
    } else {
      const platform::RunResult set = sim({"backup-set", "svc", tree});
      ASSERT_EQ(set.exitCode, 0) << set.standardOutput << set.standardError;
    }
    const platform::RunResult backup = sim({"backup", "svc"});
    EXPECT_EQ(backup.exitCode, 1) << backup.standardOutput << backup.standardError;
    EXPECT_NE(backup.standardError.find("desktop-sim: "), std::string::npos) << backup.standardError;
    EXPECT_EQ(backup.standardOutput.find("SERVER-PATH"), std::string::npos);
    // The end frame's status and reason.
    const std::size_t end = backup.standardOutput.find("\"progressType\":6");
    ASSERT_NE(end, std::string::npos) << backup.standardOutput;
    const std::size_t lineStart = backup.standardOutput.rfind("PROGRESS ", end) + 9;
    const std::optional<Value> frame =
        platform::json::parse(backup.standardOutput.substr(lineStart, backup.standardOutput.find('\n', end) - lineStart));
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)["operationData"]["completionStatus"].asInt(), 1) << backup.standardOutput;
    const std::string reason = (*frame)["operationData"]["statsData"]["errorString"].toString();
    EXPECT_FALSE(reason.empty());
    EXPECT_NE(backup.standardError.find(reason), std::string::npos) << backup.standardError;
    // The session log says the same (its last lines are written just after the end frame).
    std::string log;
    const std::string logs = home + "/.local/share/plomar/logs/Backup";
    for (int i = 0; i < 100 && log.find("End time") == std::string::npos; ++i) {
      std::this_thread::sleep_for(100ms);
      if (!fs::exists(logs)) continue;
      for (const auto& e : fs::directory_iterator(logs))
        if (e.is_regular_file() && e.path().extension().empty() && e.path().filename().string().find('_') == std::string::npos)
          log = platform::fileio::readFile(e.path()).value_or("");
    }
    EXPECT_NE(log.find("Backup operation failed."), std::string::npos) << log;
    std::printf("%s: %s\n", c.name, reason.c_str());
    daemon->kill(9);
    daemon->wait(10s);
  }
}

// One desktop account on a machine of its own: the account 65534 with a folder of files in its
// home, and the daemon that serves it (started again on the same folders by restart()).
struct DesktopMachine {
  DesktopMachine() {
    const group* plomar = ::getgrnam("plomar");
    ok = plomartest::applyInstalledModes(keys, plomar ? plomar->gr_gid : 0);
    account = ::getpwuid(kNobody)->pw_name;
    home = keys.makeHome(account);
    tree = home + "/Documents";
    for (const char* name : {"notes/a.txt", "photos/c.txt"}) {
      fs::create_directories(fs::path(tree + "/" + name).parent_path());
      ok = ok && platform::fileio::atomicWrite(tree + "/" + name, std::string("content of ") + name, 0644);
    }
    for (const auto& e : fs::recursive_directory_iterator(home)) ::lchown(e.path().c_str(), kNobody, kNobody);
    ::chown(home.c_str(), kNobody, kNobody);
    ok = ok && plomartest::recordRecentDaemonStart(keys);
    fs::create_directories(keys.path("store"));
  }
  ~DesktopMachine() { stop(); }
  // `extra`: more of the daemon's environment (the login records of another account at the console).
  bool start(std::string* error, std::map<std::string, std::string> extra = {}) {
    extra.emplace("ENGINE_SIM_STORE", keys.path("store"));
    daemon = plomartest::spawnDaemon(PLOMAR_DAEMON_PROGRAM, keys, extra, error);
    return daemon != nullptr;
  }
  // As a service manager stops it: asked to end, then waited for.
  void stop() {
    if (!daemon) return;
    daemon->kill(15);
    if (!daemon->wait(60s)) {
      daemon->kill(9);
      daemon->wait(10s);
    }
    daemon.reset();
  }
  // desktop-sim as the account (`asRoot`: as root, with root's profile).
  platform::RunResult sim(std::vector<std::string> args, bool asRoot = false) const {
    platform::ProcessOptions o;
    o.executable = DESKTOP_SIM_PROGRAM;
    if (!asRoot) o.arguments = {"--user", account};
    o.arguments.insert(o.arguments.end(), args.begin(), args.end());
    o.extraEnvironment = keys.environment();
    o.extraEnvironment.insert(simEnvironment.begin(), simEnvironment.end());
    return platform::runProcess(o, 300s);
  }

  // desktop-sim's sign-in of "svc" as `kind`, returned once the daemon's trace says the daemon took
  // it up, so that a stop right after it cannot come first.
  platform::RunResult signIn(const std::string& kind) const {
    const std::string line = "NormalLogin Received User : svc Profile : " + account;
    auto seen = [&] {
      const std::string trace = platform::fileio::readFile(keys.value("DaemonTraceFilePath")).value_or("");
      std::size_t n = 0;
      for (std::size_t at = trace.find(line); at != std::string::npos; at = trace.find(line, at + line.size())) ++n;
      return n;
    };
    const std::size_t before = seen();
    platform::RunResult r = sim({"--kind", kind, "sign-in", "svc", tree});
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (r.exitCode == 0 && seen() <= before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    if (r.exitCode == 0 && seen() <= before) {
      r.exitCode = -2;
      r.standardError += "the daemon's trace never showed the sign-in\n";
    }
    return r;
  }

  plomartest::TempKeyTable keys;
  std::map<std::string, std::string> simEnvironment;  // more of desktop-sim's environment
  bool ok = false;
  std::string account, home, tree;
  std::unique_ptr<platform::Process> daemon;
};

// What a sign-in told the daemon of the account's kind outlives the daemon: after a stop and a
// start, interactive and scheduled backups find the account's set with no new sign-in, and no
// console user to look the kind up from.
TEST(DesktopSim, BackupsRunAfterTheDaemonRestartsWithNoNewSignIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root";
  for (const char* kind : {"qarn"}) {
    SCOPED_TRACE(kind);
    DesktopMachine m;
    ASSERT_TRUE(m.ok);
    std::string error;
    ASSERT_TRUE(m.start(&error)) << error;
    const platform::RunResult signIn = m.sim({"--kind", kind, "sign-in", "svc", m.tree});
    ASSERT_EQ(signIn.exitCode, 0) << signIn.standardOutput << signIn.standardError;
    const platform::RunResult first = m.sim({"backup", "svc"});
    ASSERT_EQ(first.exitCode, 0) << first.standardOutput << first.standardError;

    m.stop();
    ASSERT_TRUE(m.start(&error)) << error;
    for (const std::vector<std::string>& backup : {std::vector<std::string>{"backup", "svc"},
                                                   std::vector<std::string>{"backup", "svc", "--scheduled"}}) {
      SCOPED_TRACE(backup.back());
      const platform::RunResult after = m.sim(backup);
      EXPECT_EQ(after.exitCode, 0) << after.standardOutput << after.standardError;
      EXPECT_NE(after.standardOutput.find("SERVER-PATH " + m.tree + " "), std::string::npos) << after.standardOutput;
    }
    // What the daemon kept is its own: root's, readable and writable by root alone.
    for (const char* key : {"UserInfoPath", "DeduplicationSettingFilePath"}) {
      const std::string path = platform::text::format(m.keys.value(key), {"svc"});
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      EXPECT_EQ(st.st_uid, 0u) << path;
      EXPECT_EQ(st.st_mode & 0077, 0u) << path;
    }
  }
}

// The kind of every account kind is kept in the daemon's own files at its sign-in (an
// rsync-protocol account's, whose sign-in names none, from its login details), where the account
// registry finds it again after a restart with no console user to ask; a later sign-in with
// another kind replaces it.
TEST(DesktopSim, TheKindASignInNamesIsFoundAgainAfterTheDaemonRestarts) {
  if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root";
  struct Case {
    std::vector<std::string> kinds;  // the sign-ins, in order
    long kept;
  };
  for (const Case& c : {Case{{"qarn"}, kUserTypeQarn}, Case{{"dedup"}, kUserTypeDedupBySettings},
                        Case{{"dedup-server"}, kUserTypeDedupByAccount},
                        Case{{"dedup", "dedup-server"}, kUserTypeDedupByAccount},
                        Case{{"dedup", "qarn"}, kUserTypeQarn}, Case{{"rsync"}, kUserTypeRsync},
                        Case{{"dedup-server", "rsync"}, kUserTypeRsync}, Case{{"rsync", "dedup"}, kUserTypeDedupBySettings},
                        Case{{"rsync", "qarn"}, kUserTypeQarn}}) {
    SCOPED_TRACE(c.kinds.back() + " after " + c.kinds.front());
    DesktopMachine m;
    ASSERT_TRUE(m.ok);
    std::string error;
    ASSERT_TRUE(m.start(&error)) << error;
    for (const std::string& kind : c.kinds) {
      const platform::RunResult signIn = m.signIn(kind);
      ASSERT_EQ(signIn.exitCode, 0) << signIn.standardOutput << signIn.standardError;
    }
    m.stop();
    ASSERT_TRUE(m.start(&error)) << error;
    const platform::RunResult ping = m.sim({"ping", "svc"});
    ASSERT_EQ(ping.exitCode, 0) << ping.standardError;
    UserDS registry;  // a registry with nothing cached, as the restarted daemon's
    EXPECT_EQ(registry.typeOfUser("svc"), c.kept);
  }
}

// An rsync-protocol account that is not the console user's: its kind outlives the daemon as a
// named kind does, so after a restart its interactive and scheduled backups still go the
// rsync-protocol way, through the verified tunnel to its server, and store every file.
TEST(DesktopSim, AnRsyncProtocolAccountNotAtTheConsoleBacksUpTheRsyncWayAfterTheDaemonRestarts) {
  if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root";
  DesktopMachine m;
  ASSERT_TRUE(m.ok);
  // Another account of this computer is at the console, with no sign-in of this service user.
  m.keys.makeHome("alice");
  const std::map<std::string, std::string> console = plomartest::accountAtTheConsole(m.keys, "alice");
  ASSERT_FALSE(console.empty());
  plomartest::RsyncDaemon rsyncd{"svc", "pw-rsync"};
  plomartest::TestCertificateAuthority ca;
  const plomartest::IssuedCertificate cert = ca.issueServer({"localhost"}, {"127.0.0.1"});
  plomartest::StunnelServer server(cert.chainPEM, cert.privateKeyPEM, rsyncd.port());
  const std::string caPath = m.keys.path("ca.pem");
  ASSERT_TRUE(platform::fileio::atomicWrite(caPath, ca.rootPEM(), 0644));
  const std::string deployment = m.keys.value("DeploymentSettingsFile");
  fs::create_directories(fs::path(deployment).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(deployment, Value::dictionary({{"StorageServerCAFile", caPath}})));
  m.keys.set("STunnelServerPort", std::to_string(server.port()));
  // The daemon's own tunnel listens on a port of this test's, not the machine-wide one another
  // daemon's tunnel (a test beside it, or the last run's still ending) may hold.
  m.keys.set("STunnelAcceptPort", std::to_string(plomartest::TinyProxy::freeLoopbackPort()));
  m.simEnvironment["DESKTOP_SIM_PASSWORD"] = "pw-rsync";

  std::string error;
  ASSERT_TRUE(m.start(&error, console)) << error;
  const platform::RunResult signIn = m.signIn("rsync");
  ASSERT_EQ(signIn.exitCode, 0) << signIn.standardOutput << signIn.standardError;
  m.stop();
  ASSERT_TRUE(m.start(&error, console)) << error;

  for (const std::vector<std::string>& backup : {std::vector<std::string>{"backup", "svc"},
                                                 std::vector<std::string>{"backup", "svc", "--scheduled"}}) {
    SCOPED_TRACE(backup.back());
    const platform::RunResult after = m.sim(backup);
    ASSERT_EQ(after.exitCode, 0) << after.standardOutput << after.standardError << rsyncd.log()
                                 << platform::fileio::readFile(m.keys.value("InteractiveTraceFilePath")).value_or("");
    EXPECT_NE(after.standardOutput.find("SERVER-PATH " + m.tree + " "), std::string::npos) << after.standardOutput;
  }
  EXPECT_GE(server.forwardedConnections(), 2u);
  std::string stored;
  for (const auto& e : fs::recursive_directory_iterator(rsyncd.moduleFolder()))
    if (e.is_directory() && platform::text::endsWith(e.path().string(), m.tree)) stored = e.path().string();
  ASSERT_FALSE(stored.empty()) << rsyncd.log();
  EXPECT_EQ(treeOf(stored), treeOf(m.tree));
  // Nothing went the Qarn way, and the account's backup set stayed in the database of its kind,
  // not in one of a deduplicating account's.
  EXPECT_FALSE(fs::exists(m.keys.path("store") + "/svc"));
  EXPECT_TRUE(fs::exists(platform::text::format(m.keys.value("LDB_PROD_Folder"), {m.home, "svc"})));
  EXPECT_FALSE(fs::exists(platform::text::format(m.keys.value("LDB_NEW_Folder"), {m.home, "svc"})));
  const std::string info = platform::text::format(m.keys.value("UserInfoPath"), {"svc"});
  struct stat st {};
  ASSERT_EQ(::lstat(info.c_str(), &st), 0) << info;
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

// A sign-in run as root puts the service user on root's profile, out of the account's reach: the
// account's own sign-in and requests are refused with the daemon's reason and a failing status,
// and root signing its profile in as another service user gives the account its own back.
TEST(DesktopSim, AServiceUserRootSignedInIsRefusedToTheAccountUntilRootsProfileSignsInAsAnother) {
  if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root";
  DesktopMachine m;
  ASSERT_TRUE(m.ok);
  m.keys.makeHome("root");
  std::string error;
  ASSERT_TRUE(m.start(&error)) << error;
  const platform::RunResult byRoot = m.sim({"sign-in", "svc", m.tree}, true);
  ASSERT_EQ(byRoot.exitCode, 0) << byRoot.standardOutput << byRoot.standardError;
  EXPECT_NE(byRoot.standardOutput.find("SIGNED-IN svc root"), std::string::npos) << byRoot.standardOutput;

  for (const std::vector<std::string>& request :
       {std::vector<std::string>{"sign-in", "svc", m.tree}, std::vector<std::string>{"backup", "svc"}}) {
    SCOPED_TRACE(request.front());
    const platform::RunResult refused = m.sim(request);
    EXPECT_EQ(refused.exitCode, 1) << refused.standardOutput << refused.standardError;
    EXPECT_EQ(refused.standardOutput.find("SIGNED-IN"), std::string::npos) << refused.standardOutput;
    EXPECT_NE(refused.standardError.find("desktop-sim: refused: The service user is signed in on another account"),
              std::string::npos)
        << refused.standardError;
    // The way out it names is one that helps: a restart of the daemon does not.
    EXPECT_NE(refused.standardError.find("Sign out of it on that account"), std::string::npos) << refused.standardError;
    EXPECT_EQ(refused.standardError.find("restart"), std::string::npos) << refused.standardError;
  }

  const platform::RunResult elsewhere = m.sim({"sign-in", "rootsown", m.keys.path("home/root")}, true);
  ASSERT_EQ(elsewhere.exitCode, 0) << elsewhere.standardOutput << elsewhere.standardError;
  const platform::RunResult again = m.sim({"sign-in", "svc", m.tree});
  ASSERT_EQ(again.exitCode, 0) << again.standardOutput << again.standardError;
  EXPECT_NE(again.standardOutput.find("SIGNED-IN svc " + m.account), std::string::npos);
  const platform::RunResult backup = m.sim({"backup", "svc"});
  EXPECT_EQ(backup.exitCode, 0) << backup.standardOutput << backup.standardError;
}

// A desktop account made for the test (group plomar, a home of its own) and the daemon that
// serves it, with desktop-sim run as that account.
struct AccountMachine {
  explicit AccountMachine(const std::string& role) : account(role, keys.homeRoot()) {
    const group* plomar = ::getgrnam("plomar");
    modes = plomartest::applyInstalledModes(keys, plomar ? plomar->gr_gid : 0);
    if (!account.ready()) return;
    home = keys.makeHome(account.name(), {account.uid(), account.gid()});
    tree = home + "/Documents";
    fs::create_directories(keys.path("store"));
  }
  ~AccountMachine() {
    if (!daemon) return;
    daemon->kill(9);
    daemon->wait(10s);
  }
  bool start(std::string* error, std::map<std::string, std::string> extra = {}) {
    if (!plomartest::recordRecentDaemonStart(keys)) return false;
    extra.emplace("ENGINE_SIM_STORE", keys.path("store"));
    daemon = plomartest::spawnDaemon(PLOMAR_DAEMON_PROGRAM, keys, extra, error);
    return daemon != nullptr;
  }
  platform::ProcessOptions options(const std::vector<std::string>& args) const {
    platform::ProcessOptions o;
    o.executable = DESKTOP_SIM_PROGRAM;
    o.arguments = {"--user", account.name()};
    o.arguments.insert(o.arguments.end(), args.begin(), args.end());
    o.extraEnvironment = keys.environment();
    return o;
  }
  platform::RunResult sim(const std::vector<std::string>& args) const { return platform::runProcess(options(args), 300s); }

  plomartest::TempKeyTable keys;
  plomartest::TestAccount account;
  bool modes = false;
  std::string home, tree;
  std::unique_ptr<platform::Process> daemon;
};

// A scheduled backup followed in one terminal, paused and resumed or stopped from another, as a
// real account of group plomar would: the first terminal hears its run to the end whatever the
// second does and however soon the second's connection closes, and a pause, resume or stop with
// no backup running says so and fails.
TEST(DesktopSim, ARunsOwnTerminalHearsItsEndWhateverAnotherTerminalPausesResumesOrStops) {
  if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root";
  struct Case {
    const char* name;
    std::vector<std::string> commands;  // from the second terminal, in order
    std::vector<std::string> heard;     // what each says it did
    int followerStatus;                 // the first terminal's exit status
  };
  for (const Case& c : {Case{"pause and resume", {"pause", "resume"}, {"PAUSED", "RESUMED"}, 0},
                        Case{"stop", {"stop"}, {"STOPPED"}, 1}}) {
    SCOPED_TRACE(c.name);
    AccountMachine m("t");
    ASSERT_TRUE(m.modes);
    if (!m.account.ready()) GTEST_SKIP() << "no test account can be made here";
    const std::string& home = m.home;
    const std::string& tree = m.tree;
    for (int i = 0; i < 40; ++i)
      ASSERT_TRUE(plomartest::writeAccountFile(home, tree + "/f" + std::to_string(i) + ".txt", "file " + std::to_string(i), 0644));
    std::string error;
    // Slow enough for the second terminal to find the run going.
    ASSERT_TRUE(m.start(&error, {{"ENGINE_SIM_SLOW_MS", "300"}})) << error;
    auto options = [&](const std::vector<std::string>& args) { return m.options(args); };
    auto sim = [&](const std::vector<std::string>& args) { return m.sim(args); };
    const platform::RunResult signIn = sim({"sign-in", "svc", tree});
    ASSERT_EQ(signIn.exitCode, 0) << signIn.standardOutput << signIn.standardError;

    for (const char* command : {"pause", "resume", "stop"}) {
      const platform::RunResult idle = sim({command, "svc", "--scheduled"});
      EXPECT_EQ(idle.exitCode, 1) << command << ": " << idle.standardOutput << idle.standardError;
      EXPECT_NE(idle.standardError.find("No backup is running"), std::string::npos) << idle.standardError;
    }

    std::unique_ptr<platform::Process> follower = platform::Process::spawn(options({"backup", "svc", "--scheduled"}), &error);
    ASSERT_TRUE(follower) << error;
    // The run is going once its first file's progress came.
    std::string heard;
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (heard.find("\"progressType\":1") == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{follower->stdoutFd(), POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(follower->stdoutFd(), buffer, sizeof buffer);
      if (n <= 0) break;
      heard.append(buffer, static_cast<std::size_t>(n));
    }
    ASSERT_NE(heard.find("\"progressType\":1"), std::string::npos) << heard;

    for (std::size_t i = 0; i < c.commands.size(); ++i) {
      const platform::RunResult other = sim({c.commands[i], "svc", "--scheduled"});
      EXPECT_EQ(other.exitCode, 0) << c.commands[i] << ": " << other.standardOutput << other.standardError;
      EXPECT_NE(other.standardOutput.find(c.heard[i]), std::string::npos) << other.standardOutput;
    }
    ASSERT_TRUE(follower->wait(300s));
    heard += follower->standardOutput();
    EXPECT_EQ(follower->exitCode(), c.followerStatus) << heard << follower->standardError();
    EXPECT_EQ(follower->standardError().find("sent no end of the run"), std::string::npos) << follower->standardError();
    EXPECT_NE(heard.find("\"progressType\":6"), std::string::npos) << heard;
    if (c.followerStatus == 0) {
      EXPECT_NE(heard.find("SERVER-PATH " + tree + " "), std::string::npos) << heard;
    } else {
      EXPECT_NE(follower->standardError().find("cancel"), std::string::npos) << follower->standardError();
    }
  }
}

// A folder holding items its own account cannot read: the backup takes the rest, names each item
// it could not read and why in the session log, counts them as failed files and ends with the
// verdict of a run with failed files, with no word of a grant this system has no use for.
TEST(DesktopSim, ItemsTheAccountCannotReadAreNamedAsFailedFilesAndTheRestIsBackedUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root";
  AccountMachine m("u");
  ASSERT_TRUE(m.modes);
  if (!m.account.ready()) GTEST_SKIP() << "no test account can be made here";
  const plomartest::TestAccount& account = m.account;
  const std::string& home = m.home;
  const std::string& tree = m.tree;
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "secret-1.txt", "secret-2.txt", "locked/inside.txt"})
    ASSERT_TRUE(plomartest::writeAccountFile(home, tree + "/" + name, std::string("content of ") + name, 0644));
  // The account's own items, made unreadable to it as its owner may.
  for (const char* name : {"secret-1.txt", "secret-2.txt", "locked"}) ASSERT_EQ(::chmod((tree + "/" + name).c_str(), 0), 0);
  const std::string store = m.keys.path("store");
  std::string error;
  ASSERT_TRUE(m.start(&error)) << error;
  auto sim = [&](const std::vector<std::string>& args) { return m.sim(args); };
  const platform::RunResult signIn = sim({"sign-in", "svc", tree});
  ASSERT_EQ(signIn.exitCode, 0) << signIn.standardOutput << signIn.standardError;
  const platform::RunResult backup = sim({"backup", "svc"});
  const std::string said = backup.standardOutput + backup.standardError;
  EXPECT_EQ(said.find("Full Disk Access"), std::string::npos) << said;
  EXPECT_NE(said.find("\"fileCountFailureForEngine\":\"3\""), std::string::npos) << said;
  // Three failed of seven: more than the share a run may fail and still succeed.
  EXPECT_EQ(backup.exitCode, 1) << said;

  // The readable files are on the service, the unreadable ones not.
  std::set<std::string> stored;
  for (const auto& e : fs::recursive_directory_iterator(store))
    if (e.is_regular_file()) stored.insert(e.path().filename().string());
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) EXPECT_TRUE(stored.count(name)) << name;
  for (const char* name : {"secret-1.txt", "secret-2.txt", "inside.txt"}) EXPECT_FALSE(stored.count(name)) << name;

  // The session log names each item and why, in this system's words.
  std::string log;
  for (const auto& e : fs::recursive_directory_iterator(home))
    if (e.is_regular_file() && e.path().string().find("/logs/Backup/") != std::string::npos)
      log += platform::fileio::readFile(e.path()).value_or("");
  ASSERT_FALSE(log.empty());
  for (const char* name : {"secret-1.txt", "secret-2.txt", "locked"})
    EXPECT_NE(log.find(tree + "/" + name + " Reason : The account " + account.name() + " cannot read it."), std::string::npos)
        << name << "\n" << log;
  EXPECT_NE(log.find("this computer's account cannot read them"), std::string::npos) << log;
  EXPECT_EQ(log.find("Full Disk Access"), std::string::npos) << log;
}

// A restore into a folder that already holds some of the files: the identical ones count as
// already present and stay as they were, a changed one is restored from the backup and counted as
// restored, and the counts say so.
TEST(DesktopSim, ARestoreOverIdenticalAndChangedFilesCountsEachForWhatItIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root";
  AccountMachine m("r");
  ASSERT_TRUE(m.modes);
  if (!m.account.ready()) GTEST_SKIP() << "no test account can be made here";
  const std::string& home = m.home;
  const std::string& tree = m.tree;
  for (const char* name : {"same-1.txt", "same-2.txt", "changed.txt"})
    ASSERT_TRUE(plomartest::writeAccountFile(home, tree + "/" + name, std::string("content of ") + name, 0644));
  std::string error;
  ASSERT_TRUE(m.start(&error)) << error;
  auto sim = [&](const std::vector<std::string>& args) { return m.sim(args); };
  ASSERT_EQ(sim({"sign-in", "svc", tree}).exitCode, 0);
  const platform::RunResult backup = sim({"backup", "svc"});
  ASSERT_EQ(backup.exitCode, 0) << backup.standardOutput << backup.standardError;

  // The restore location already holds the folder: two files as backed up, one changed since.
  const std::string target = home + "/Restored";
  const std::string there = target + "/Documents";
  for (const char* name : {"same-1.txt", "same-2.txt"})
    ASSERT_TRUE(plomartest::writeAccountFile(home, there + "/" + name, std::string("content of ") + name, 0644));
  ASSERT_TRUE(plomartest::writeAccountFile(home, there + "/changed.txt", "changed here since the backup", 0644));
  const platform::RunResult restore = sim({"restore", "svc", tree, target});
  ASSERT_EQ(restore.exitCode, 0) << restore.standardOutput << restore.standardError;
  EXPECT_NE(restore.standardOutput.find("\"fileCountSyncForEngine\":\"2\""), std::string::npos) << restore.standardOutput;
  EXPECT_NE(restore.standardOutput.find("\"fileCountSuccessForEngine\":\"1\""), std::string::npos) << restore.standardOutput;
  EXPECT_EQ(platform::fileio::readFile(there + "/changed.txt").value_or(""), "content of changed.txt");
  EXPECT_EQ(platform::fileio::readFile(there + "/same-1.txt").value_or(""), "content of same-1.txt");
  std::string log;
  for (const auto& e : fs::recursive_directory_iterator(home))
    if (e.is_regular_file() && e.path().string().find("/logs/Restore/") != std::string::npos)
      log += platform::fileio::readFile(e.path()).value_or("");
  EXPECT_NE(log.find("Files already present in your restore location: 2"), std::string::npos) << log;
}

}  // namespace
