#include "watch/NuberoAutoUnistaller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <fcntl.h>

#include <mutex>
#include <set>
#include <thread>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "platform/FileIO.h"
#include "platform/Trace.h"
#include "testing/TempKeyTable.h"
#include "testing/TestSupport.h"

namespace watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class UninstallWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The console user comes from a login-records file of the test: alice at tty1.
    machine.utmpPath = keys.path("utmp");
    machine.wtmpPath = keys.path("no-wtmp");
    machine.askLogind = false;
    HVUtility::setMachineSourcesForTesting(machine);
    logIn("alice");
    platform::setTraceSink([this](platform::TraceKind, const std::string& line, bool) {
      std::lock_guard lock(traceLock);
      traceLines.push_back(line);
    });
    // The shipped values lie under /usr, which the key table leaves in place: move them into it.
    keys.set("InstalledProgramFolder", keys.path("usr/share/plomar"));
    keys.set("UninstallHelperPath", keys.path("usr/lib/plomar/uninstall-helper"));
    HVLocalizedStringResetForTesting();
    ::setenv("PLOMAR_HOME_ROOT", keys.homeRoot().c_str(), 1);
    program = keys.value("InstalledProgramFolder");
    fs::create_directories(program);
    trash = keys.makeHome("alice") + "/.local/share/Trash/files";
    fs::create_directories(trash);
    fs::create_directories(keys.homeRoot() + "/.hidden");
    fs::create_directories(keys.homeRoot() + "/Shared");
    helper = keys.value("UninstallHelperPath");
    ran = keys.path("helper-ran.txt");
    fs::create_directories(fs::path(helper).parent_path());
    std::ofstream(helper) << "#!/bin/sh\necho \"$1|$2\" >> '" << ran << "'\n";
    ::chmod(helper.c_str(), 0700);
  }
  void TearDown() override {
    platform::setTraceSink(nullptr);
    HVUtility::setMachineSourcesForTesting(HVUtility::MachineSources{});
    ::unsetenv("PLOMAR_HOME_ROOT");
    HVLocalizedStringResetForTesting();
  }
  // Waits for the helper's line; the bound only keeps a broken watcher from hanging the run.
  std::string helperOutput(std::chrono::milliseconds within = 20s) {
    for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
      std::string text = plomartest::readWholeFile(ran);
      if (!text.empty()) return text;
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }
  void startAndSettle(NuberoAutoUnistaller& w) {
    w.launchWather();
    for (int i = 0; i < 2000 && !w.isWatching(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(w.isWatching());
  }

  // One live console login of this user (empty: nobody at the console).
  void logIn(const std::string& user) {
    std::string bytes;
    if (!user.empty()) {
      struct utmp u;
      std::memset(&u, 0, sizeof u);
      u.ut_type = USER_PROCESS;
      u.ut_pid = ::getpid();
      std::strncpy(u.ut_user, user.c_str(), sizeof u.ut_user);
      std::strncpy(u.ut_line, "tty1", sizeof u.ut_line);
      u.ut_tv.tv_sec = 100;
      bytes.assign(reinterpret_cast<const char*>(&u), sizeof u);
    }
    ASSERT_TRUE(platform::fileio::atomicWrite(machine.utmpPath, bytes));
  }
  long traceCount(const std::string& text) {
    std::lock_guard lock(traceLock);
    return std::count_if(traceLines.begin(), traceLines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  static constexpr const char* kStopped = "stopWatcher called";

  plomartest::TempKeyTable keys;
  HVUtility::MachineSources machine;
  std::string program, trash, helper, ran;
  std::mutex traceLock;
  std::vector<std::string> traceLines;
};

TEST_F(UninstallWatcherTest, MovingTheProgramFolderIntoATrashFolderStartsTheHelperOnceAfterTheMarker) {
  NuberoAutoUnistaller w;
  startAndSettle(w);
  fs::rename(program, trash + "/plomar");
  std::string out = helperOutput();
  const std::string marker = keys.value("UninstallMarkerPath");
  EXPECT_EQ(out, fs::path(marker).parent_path().string() + "|" + HVLocalizedString("ApplicationFullName") + "\n");
  EXPECT_EQ(plomartest::readWholeFile(marker), "1");
  EXPECT_TRUE(w.isUninstalCalled());
  struct stat st{};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(UninstallWatcherTest, AWatchWhoseReadsFailIsSetUpAgainAndStillSeesTheProgramTrashed) {
  auto readers = [] {
    std::set<int> out;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(e.path(), ec).string() == "anon_inode:inotify") out.insert(std::stoi(e.path().filename()));
    }
    return out;
  };
  const std::set<int> before = readers();
  NuberoAutoUnistaller w;
  startAndSettle(w);
  std::set<int> ours;
  for (int fd : readers())
    if (!before.count(fd)) ours.insert(fd);
  ASSERT_EQ(ours.size(), 1u);
  // Its descriptor now names a folder: every read of it fails the same way.
  const int folder = ::open(program.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(::dup2(folder, *ours.begin()), *ours.begin());
  ::close(folder);
  fs::create_directories(fs::path(program).parent_path() / "beside");
  fs::remove(fs::path(program).parent_path() / "beside");  // wakes the watch
  const std::string failed = "Uninstall watch: reading events failed (Is a directory); watching again in 1 s";
  auto saw = [&](const std::string& text) {
    std::lock_guard lock(traceLock);
    return std::count_if(traceLines.begin(), traceLines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  for (int i = 0; i < 2000 && saw(failed) == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(saw(failed), 1);
  const std::string started = "***** Started watching to ";
  for (int i = 0; i < 2000 && saw(started) < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(saw(started), 2);
  fs::rename(program, trash + "/plomar");
  EXPECT_FALSE(helperOutput().empty());
  EXPECT_EQ(saw(failed), 1);
}

TEST_F(UninstallWatcherTest, RenamesBesideItAndMovesElsewhereStartNothing) {
  NuberoAutoUnistaller w;
  startAndSettle(w);
  fs::rename(program, program + "-renamed");
  fs::create_directories(keys.path("elsewhere"));
  fs::rename(program + "-renamed", keys.path("elsewhere/plomar"));
  std::this_thread::sleep_for(300ms);
  w.stopWatcher();
  EXPECT_FALSE(w.isUninstalCalled());
  EXPECT_FALSE(fs::exists(ran));
}

TEST_F(UninstallWatcherTest, AHelperOthersMayChangeIsNeverStarted) {
  ::chmod(helper.c_str(), 0777);
  EXPECT_FALSE(NuberoAutoUnistaller::isTrustedHelper(helper));
  NuberoAutoUnistaller w;
  startAndSettle(w);
  fs::remove_all(program);
  for (int i = 0; i < 2000 && !fs::exists(keys.value("UninstallMarkerPath")); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(w.isUninstalCalled());
  EXPECT_EQ(plomartest::readWholeFile(keys.value("UninstallMarkerPath")), "1");
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(ran));
}

TEST_F(UninstallWatcherTest, StartedAtTheLoginScreenItWatchesOnceSomeoneLogsInAndThenIgnoresDesktopAppStarts) {
  logIn("");
  NuberoAutoUnistaller w;
  w.launchWather();
  std::this_thread::sleep_for(1200ms);  // past a second's ask
  EXPECT_FALSE(w.isWatching());
  logIn("loginwindow");  // the login screen's own account is nobody
  std::this_thread::sleep_for(1200ms);  // past a second's ask
  EXPECT_FALSE(w.isWatching());
  logIn("alice");
  for (int i = 0; i < 500 && !w.isWatching(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(w.isWatching());
  EXPECT_EQ(w.consoleUser(), "");
  logIn("bob");
  w.CheckLogedInUserChanged();
  EXPECT_EQ(traceCount(kStopped), 0);
  fs::rename(program, trash + "/plomar");
  EXPECT_FALSE(helperOutput().empty());
}

TEST_F(UninstallWatcherTest, ANewConsoleUserRestartsTheWatchesWithTheTrashFoldersOfAccountsMadeSince) {
  NuberoAutoUnistaller w;
  startAndSettle(w);
  EXPECT_EQ(w.consoleUser(), "alice");
  w.CheckLogedInUserChanged();  // the same user: nothing to do
  EXPECT_EQ(traceCount(kStopped), 0);
  const std::string bobTrash = keys.makeHome("bob") + "/.local/share/Trash/files";
  fs::create_directories(bobTrash);
  logIn("bob");
  w.CheckLogedInUserChanged();
  EXPECT_EQ(traceCount(kStopped), 1);
  EXPECT_EQ(w.consoleUser(), "bob");
  for (int i = 0; i < 500 && !w.isWatching(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(w.isWatching());
  fs::rename(program, bobTrash + "/plomar");
  EXPECT_FALSE(helperOutput().empty());
  EXPECT_TRUE(w.isUninstalCalled());
}

TEST_F(UninstallWatcherTest, AfterTheHelperStartedANewConsoleUserRestartsNothing) {
  NuberoAutoUnistaller w;
  startAndSettle(w);
  fs::rename(program, trash + "/plomar");
  ASSERT_FALSE(helperOutput().empty());
  logIn("bob");
  w.CheckLogedInUserChanged();
  EXPECT_EQ(traceCount(kStopped), 0);
  EXPECT_EQ(w.consoleUser(), "alice");
}

TEST_F(UninstallWatcherTest, HiddenAndSharedHomesGetNoTrashFolder) {
  auto folders = NuberoAutoUnistaller::trashFolders();
  EXPECT_EQ(folders, std::vector<std::string>{trash});
}

}  // namespace
}  // namespace watch
