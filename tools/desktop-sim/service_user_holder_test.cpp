// Who holds a service user, through the real daemon and two real accounts of group plomar signing
// in with desktop-sim as themselves: the holder is kept across a daemon restart and given up only
// by its own sign-out, and a runner item in one account's own store that names the other's service
// user does nothing to the other's files.

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/AccountFiles.h"
#include "testing/DaemonProcess.h"
#include "testing/DesktopSession.h"
#include "testing/TempKeyTable.h"
#include "testing/TestAccount.h"

#ifndef PLOMAR_DAEMON_PROGRAM
#error "PLOMAR_DAEMON_PROGRAM must name the daemon program"
#endif
#ifndef DESKTOP_SIM_PROGRAM
#error "DESKTOP_SIM_PROGRAM must name desktop-sim"
#endif
#ifndef SCHEDULE_STORE_EDITOR
#error "SCHEDULE_STORE_EDITOR must name schedule_store_editor"
#endif

namespace {

using namespace std::chrono_literals;
using platform::Value;
namespace fs = std::filesystem;
namespace text = platform::text;

constexpr auto kWait = 120s;

struct FileState {
  bool present = false;
  uid_t uid = 0;
  mode_t mode = 0;
  std::string bytes;
  bool operator==(const FileState&) const = default;
};

void PrintTo(const FileState& s, std::ostream* out) {
  if (!s.present) {
    *out << "(missing)";
    return;
  }
  *out << "uid " << s.uid << ", mode " << std::oct << s.mode << std::dec << ", " << s.bytes.size() << " bytes";
}

FileState stateOf(const std::string& path) {
  FileState s;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return s;
  s.present = true;
  s.uid = st.st_uid;
  s.mode = st.st_mode & 07777;
  s.bytes = platform::fileio::readFile(path).value_or("");
  return s;
}

class HolderThroughTheDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root and the test makes accounts";
    a = std::make_unique<plomartest::TestAccount>("ha", keys.homeRoot());
    b = std::make_unique<plomartest::TestAccount>("hb", keys.homeRoot());
    ASSERT_TRUE(a->ready() && b->ready());
    const group* plomar = ::getgrnam("plomar");
    ASSERT_TRUE(plomar);
    ASSERT_TRUE(plomartest::applyInstalledModes(keys, plomar->gr_gid));
    keys.set("InDaemonJobRunner", "YES");
    keys.set("InDaemonLauncherSeconds", "1");
    for (const char* key : {"NotifyEmailWebHost", "UserDetailsWebHost", "BackupSummaryWebHost"}) keys.set(key, "https://127.0.0.1:1");
    homeA = keys.makeHome(a->name());
    homeB = keys.makeHome(b->name());
    treeA = homeA + "/Documents";
    treeB = homeB + "/Documents";
    ASSERT_TRUE(plomartest::writeAccountFile(homeA, treeA + "/a.txt", "a's document"));
    ASSERT_TRUE(plomartest::writeAccountFile(homeB, treeB + "/b.txt", "b's document"));
    store = keys.path("store");
    fs::create_directories(store);
    ASSERT_TRUE(plomartest::recordRecentDaemonStart(keys));
  }

  void TearDown() override {
    stop();
    if (mounted) ::umount2(disk.c_str(), MNT_DETACH);
  }

  void start() {
    std::string error;
    daemon = plomartest::spawnDaemon(PLOMAR_DAEMON_PROGRAM, keys, {{"ENGINE_SIM_STORE", store}}, &error);
    ASSERT_TRUE(daemon) << error;
  }
  void stop() {
    if (!daemon || !daemon->isRunning()) return;
    daemon->kill(SIGTERM);
    if (!daemon->wait(30s)) {
      daemon->kill(SIGKILL);
      daemon->wait(10s);
    }
  }

  platform::RunResult sim(const plomartest::TestAccount& who, std::vector<std::string> args) const {
    platform::ProcessOptions o;
    o.executable = DESKTOP_SIM_PROGRAM;
    o.arguments = {"--user", who.name()};
    o.arguments.insert(o.arguments.end(), args.begin(), args.end());
    o.extraEnvironment = keys.environment();
    return platform::runProcess(o, 300s);
  }
  // A program run as the account, as its own desktop programs run.
  int asAccount(const plomartest::TestAccount& who, const std::vector<std::string>& command) const {
    platform::ProcessOptions o;
    o.executable = "/usr/sbin/runuser";
    o.arguments = {"-u", who.name(), "--"};
    o.arguments.insert(o.arguments.end(), command.begin(), command.end());
    o.extraEnvironment = keys.environment();
    return platform::runProcess(o, 60s).exitCode;
  }

  std::string rootFile(const char* key, const std::string& user) const { return text::format(keys.value(key), {user}); }
  std::string homeFile(const char* key, const std::string& home, const std::string& user) const {
    return text::format(keys.value(key), {home, user});
  }
  std::string daemonTrace(const char* key) const { return platform::fileio::readFile(keys.value(key)).value_or(""); }

  bool waitFor(const std::function<bool()>& done) const {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline || !daemon || !daemon->isRunning()) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  plomartest::TempKeyTable keys;
  std::unique_ptr<plomartest::TestAccount> a, b;
  std::string homeA, homeB, treeA, treeB, store, disk;
  bool mounted = false;
  std::unique_ptr<platform::Process> daemon;
  const std::string svcA = "svcha" + std::to_string(::getpid());
  const std::string svcB = "svchb" + std::to_string(::getpid());
};

TEST_F(HolderThroughTheDaemon, AServiceUserStaysItsAccountsAcrossARestartUntilThatAccountSignsOut) {
  start();
  const platform::RunResult signIn = sim(*a, {"sign-in", svcA, treeA});
  ASSERT_EQ(signIn.exitCode, 0) << signIn.standardOutput << signIn.standardError;
  // A's own cut-off choice, as its monitor writes it, in the settings file handed to A.
  const std::string settings = rootFile("NotificationDetailsRootFilePath", svcA);
  ASSERT_TRUE(waitFor([&] { return stateOf(settings).uid == a->uid(); }));
  ASSERT_EQ(asAccount(*a, {SCHEDULE_STORE_EDITOR, "setting", settings, "CutoffTimeKey", "a's own"}), 0);
  const std::vector<std::string> aFiles = {settings, settings + ".lock"};
  std::vector<FileState> before;
  for (const std::string& f : aFiles) before.push_back(stateOf(f));
  ASSERT_TRUE(before[0].present && before[1].present);
  EXPECT_EQ(before[1].uid, a->uid());
  // Root's own record, out of every account's reach.
  const FileState record = stateOf(keys.value("ServiceUserHoldersPath"));
  EXPECT_TRUE(record.present);
  EXPECT_EQ(record.uid, 0u);
  EXPECT_EQ(record.mode, 0600u);

  stop();
  start();
  // B first after the restart, with login details of its own naming A's service user.
  for (const std::vector<std::string>& claim : {std::vector<std::string>{"sign-in", svcA, treeB}, std::vector<std::string>{"ping", svcA}}) {
    SCOPED_TRACE(claim.front());
    const platform::RunResult refused = sim(*b, claim);
    EXPECT_EQ(refused.exitCode, 1) << refused.standardOutput << refused.standardError;
    EXPECT_NE(refused.standardError.find("desktop-sim: refused: The service user is signed in on another account"), std::string::npos)
        << refused.standardError;
  }
  EXPECT_NE(asAccount(*b, {SCHEDULE_STORE_EDITOR, "setting", settings, "CutoffTimeKey", "b's change"}), 0);
  for (std::size_t i = 0; i < aFiles.size(); ++i) EXPECT_EQ(stateOf(aFiles[i]), before[i]) << aFiles[i];

  const platform::RunResult own = sim(*a, {"ping", svcA});
  EXPECT_EQ(own.exitCode, 0) << own.standardOutput << own.standardError;
  EXPECT_NE(own.standardOutput.find("PINGED " + svcA), std::string::npos);

  // A's sign-out gives it up: B signs in as it, and keeps it across the next restart.
  const platform::RunResult out = sim(*a, {"sign-out", svcA});
  ASSERT_EQ(out.exitCode, 0) << out.standardOutput << out.standardError;
  const platform::RunResult taken = sim(*b, {"sign-in", svcA, treeB});
  EXPECT_EQ(taken.exitCode, 0) << taken.standardOutput << taken.standardError;
  EXPECT_NE(taken.standardOutput.find("SIGNED-IN " + svcA + " " + b->name()), std::string::npos);
  // A's settings of the service user go with it, now B's own; A can no longer change them.
  for (std::size_t i = 0; i < aFiles.size(); ++i) {
    const FileState now = stateOf(aFiles[i]);
    EXPECT_EQ(now.uid, b->uid()) << aFiles[i];
    EXPECT_EQ(now.bytes, before[i].bytes) << aFiles[i];
  }
  EXPECT_NE(asAccount(*a, {SCHEDULE_STORE_EDITOR, "setting", settings, "CutoffTimeKey", "a's later change"}), 0);
  EXPECT_EQ(asAccount(*b, {SCHEDULE_STORE_EDITOR, "setting", settings, "CutoffTimeKey", "b's own"}), 0);
  // Across a restart, and on an install an older build ran (no record of root's: the account its
  // settings were handed to holds it).
  for (const bool olderInstall : {false, true}) {
    SCOPED_TRACE(olderInstall ? "no record" : "root's record");
    stop();
    if (olderInstall) {
      ASSERT_TRUE(fs::remove(keys.value("ServiceUserHoldersPath")));
    }
    start();
    const platform::RunResult aAfter = sim(*a, {"ping", svcA});
    EXPECT_EQ(aAfter.exitCode, 1) << aAfter.standardOutput << aAfter.standardError;
    const platform::RunResult bAfter = sim(*b, {"ping", svcA});
    EXPECT_EQ(bAfter.exitCode, 0) << bAfter.standardOutput << bAfter.standardError;
  }
}

// One row per road and kind of item in A's own store naming B's service user (the in-daemon
// runner's online and local items, then the schedule runner's): none reads, writes or removes
// anything of B's, and no item runs.
TEST_F(HolderThroughTheDaemon, AScheduledItemInAnAccountsStoreNamingAnotherAccountsServiceUserLeavesThatAccountsFilesAlone) {
  // A's own drive for the local row, as the desktop mounts it for A.
  disk = keys.mediaRoot() + "/disk-of-a";
  ASSERT_TRUE(platform::fileio::createDirectories(disk, 0755));
  if (::mount("plomar-test", disk.c_str(), "tmpfs", 0, "size=16m,mode=0755") != 0) GTEST_SKIP() << "no memory file system here";
  mounted = true;
  ASSERT_EQ(::chown(disk.c_str(), a->uid(), a->gid()), 0);
  start();
  for (const auto& [who, svc, tree] : {std::tuple{a.get(), svcA, treeA}, std::tuple{b.get(), svcB, treeB}}) {
    const platform::RunResult signIn = sim(*who, {"sign-in", svc, tree});
    ASSERT_EQ(signIn.exitCode, 0) << signIn.standardOutput << signIn.standardError;
  }
  // B has no scheduled backup: the runner leaves B its marker.
  const std::string marker = rootFile("RootUserFolder", svcB) + "/NoScheduledJobs.txt";
  ASSERT_TRUE(waitFor([&] { return stateOf(marker).present; })) << daemonTrace("DaemonTraceFilePath");
  const FileState markerBefore = stateOf(marker);
  const std::string bFolder = rootFile("RootUserFolder", svcB);

  // A's own files naming B's service user, written by A: login details, the local item's drive.
  ASSERT_TRUE(plomartest::writeAccountPlist(homeA, homeFile("LoginDetailsFilePath", homeA, svcB),
                                            Value::dictionary({{"NuberoUsername", svcB}, {"serverName", "127.0.0.1"}})));
  ASSERT_TRUE(plomartest::writeAccountFile(homeA, homeFile("DestinationDrivePath", homeA, svcB), disk + "\n"));
  ASSERT_TRUE(plomartest::writeAccountFile(homeA, homeFile("DestinationDrivePermissionCheck", homeA, svcB), ""));
  const std::string storeA = text::format(keys.value("SchedulerSettingsFile"), {homeA});

  const auto occurrences = [&](const std::string& line) {
    const std::string trace = daemonTrace("ScheduleTraceFilePath");
    std::size_t n = 0;
    for (std::size_t at = trace.find(line); at != std::string::npos; at = trace.find(line, at + 1)) ++n;
    return n;
  };
  const auto nothingOfBs = [&] {
    EXPECT_EQ(stateOf(marker), markerBefore);
    std::vector<std::string> bFiles;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(bFolder, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (text::endsWith(it->path().string(), "FileCountInfo.plist")) bFiles.push_back(it->path());
    EXPECT_TRUE(bFiles.empty()) << text::join(bFiles, "\n");
    EXPECT_FALSE(stateOf(rootFile("BackupFailCountFilePath", svcB)).present);
    EXPECT_FALSE(fs::exists(store + "/" + svcB));
    EXPECT_TRUE(fs::is_empty(disk)) << "the local item ran";
  };

  // The in-daemon runner: each item is put off without a run.
  const std::string refusal = "profile " + a->name() + " does not hold that user";
  std::size_t rows = 0;
  for (const char* mode : {"plant", "plant-local"}) {
    SCOPED_TRACE(std::string("runner ") + mode);
    ++rows;
    ASSERT_EQ(asAccount(*a, {SCHEDULE_STORE_EDITOR, mode, storeA, a->name(), svcB}), 0);
    EXPECT_TRUE(waitFor([&] { return occurrences(refusal) == rows; })) << daemonTrace("ScheduleTraceFilePath");
    nothingOfBs();
  }

  // The schedule runner of a daemon without the in-daemon runner: both items skipped at its tick.
  stop();
  keys.set("InDaemonJobRunner", "NO");
  start();
  // Planted once the daemon answers, after its start-up: that start-up drops the immediate items
  // left from before it whose time has passed, which these would be a moment later.
  const platform::RunResult up = sim(*a, {"ping", svcA});
  ASSERT_EQ(up.exitCode, 0) << up.standardOutput << up.standardError;
  const std::string skip = "Skipping schedule item of user " + svcB + " as that user is not signed in on profile " + a->name();
  for (const char* mode : {"plant", "plant-local"}) ASSERT_EQ(asAccount(*a, {SCHEDULE_STORE_EDITOR, mode, storeA, a->name(), svcB}), 0);
  SCOPED_TRACE("schedule runner");
  EXPECT_TRUE(waitFor([&] { return occurrences(skip) >= 2; })) << daemonTrace("ScheduleTraceFilePath");
  nothingOfBs();
}

}  // namespace
