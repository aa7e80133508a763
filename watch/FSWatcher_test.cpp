#include "watch/FSWatcher.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <tuple>
#include <thread>

#include "platform/AccountRights.h"
#include "testing/TestSupport.h"
#include "watch/OwnProcesses.h"
#include "testing/TraceCapture.h"
#include "testing/watch/MountTestSupport.h"

namespace watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records every notice; waits are bounded only so that a broken reader fails instead of hanging.
class Collector : public FSWatcherDelegate {
 public:
  void eventOccured(const FSData& d) override {
    std::unique_lock lock(mLock);
    while (mHold) mCv.wait(lock);
    mNotices.push_back(d);
    mCv.notify_all();
  }
  void eventsDropped(const std::vector<std::string>& folders) override {
    std::lock_guard lock(mLock);
    mDropped.insert(mDropped.end(), folders.begin(), folders.end());
    mCv.notify_all();
  }
  template <class Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lock(mLock);
    return mCv.wait_for(lock, 20s, [&] { return pred(mNotices); });
  }
  bool has(int type, const std::string& p1, const std::string& p2 = {}) {
    return waitFor([&](const std::vector<FSData>& v) {
      for (const auto& d : v)
        if (d.type == type && d.path1 == p1 && d.path2 == p2) return true;
      return false;
    });
  }
  std::vector<FSData> notices() {
    std::lock_guard lock(mLock);
    return mNotices;
  }
  void hold(bool on) {
    std::lock_guard lock(mLock);
    mHold = on;
    mCv.notify_all();
  }
  std::vector<std::string> dropped() {
    std::unique_lock lock(mLock);
    mCv.wait_for(lock, 20s, [&] { return !mDropped.empty(); });
    return mDropped;
  }
  // Waits until `folder` has been reported as dropped.
  bool droppedFolder(const std::string& folder) {
    std::unique_lock lock(mLock);
    return mCv.wait_for(lock, 20s, [&] { return std::find(mDropped.begin(), mDropped.end(), folder) != mDropped.end(); });
  }

 private:
  std::mutex mLock;
  std::condition_variable mCv;
  std::vector<FSData> mNotices;
  std::vector<std::string> mDropped;
  bool mHold = false;
};

void writeFile(const std::string& path, const std::string& text = "x") { std::ofstream(path) << text; }

class FSWatcherTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    fanotify = std::string(GetParam()) == "fanotify";
    if (fanotify) {
      ::unsetenv("PLOMAR_WATCH_READER");
      if (!FSMonitor::fanotifyAvailable(tmp.path()))
        GTEST_SKIP() << "fanotify with names and renames is refused here";
    } else {
      ::setenv("PLOMAR_WATCH_READER", "inotify", 1);
    }
    watched = tmp / "set";
    fs::create_directories(watched);
    fs::create_directories(tmp / "outside");
  }
  void start(std::vector<std::string> paths = {}) {
    if (paths.empty()) paths = {watched};
    watcher.addPaths(paths);
    watcher.SetExcludeFiles({".DS_Store"});
    watcher.setDelegate(&collector);
    thread = std::thread([this] { result = watcher.startMonitoring(); });
    for (int i = 0; i < 20000 && watcher.reader() == FSMonitor::Reader::None; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(watcher.reader(), fanotify ? FSMonitor::Reader::Fanotify : FSMonitor::Reader::Inotify);
  }
  void TearDown() override {
    watcher.stopMonitoring();
    if (thread.joinable()) thread.join();
    ::unsetenv("PLOMAR_WATCH_READER");
  }

  plomartest::TempDir tmp{"plomar-watch"};
  std::string watched;
  bool fanotify = false;
  FSWatcher watcher;
  Collector collector;
  std::thread thread;
  bool result = false;
};

TEST_P(FSWatcherTest, CreateModifyAndDeleteInsideTheSetAreNoticedAndSiblingsAreNot) {
  plomartest::TraceCapture trace;
  start();
  fs::create_directories(tmp / "set2");
  writeFile(tmp / "set2/f.txt");  // a sibling whose name only begins like the set
  writeFile(watched + "/a.txt");
  EXPECT_TRUE(collector.has(0, watched + "/a.txt"));
  EXPECT_TRUE(collector.has(4, watched + "/a.txt"));
  fs::remove(watched + "/a.txt");
  EXPECT_TRUE(collector.has(1, watched + "/a.txt"));
  fs::create_directory(watched + "/sub");
  EXPECT_TRUE(collector.has(7, watched + "/sub"));
  writeFile(watched + "/sub/in.txt");
  EXPECT_TRUE(collector.has(4, watched + "/sub/in.txt"));
  for (const auto& d : collector.notices()) EXPECT_EQ(d.path1.find(tmp / "set2"), std::string::npos) << d.path1;
  EXPECT_TRUE(trace.anyContains(std::string("File watch reader: ") + GetParam()));
}

TEST_P(FSWatcherTest, RenamesInsideIntoAndOutOfTheSetCarryTheirTypes) {
  writeFile(watched + "/a.txt");
  writeFile(watched + "/leaving.txt");
  writeFile(tmp / "outside/tmp.save");
  start();
  fs::rename(watched + "/a.txt", watched + "/A.txt");  // a change of letter case only
  EXPECT_TRUE(collector.has(3, watched + "/a.txt", watched + "/A.txt"));
  // Save by writing elsewhere and moving in: moved in; the source is known only to fanotify.
  fs::rename(tmp / "outside/tmp.save", watched + "/doc.txt");
  EXPECT_TRUE(collector.has(FSWatcher::kMovedIn, fanotify ? tmp / "outside/tmp.save" : "", watched + "/doc.txt"));
  fs::rename(watched + "/leaving.txt", tmp / "outside/left.txt");
  EXPECT_TRUE(collector.has(FSWatcher::kMovedOut, watched + "/leaving.txt", fanotify ? tmp / "outside/left.txt" : ""));
}

TEST_P(FSWatcherTest, ARenamedFolderKeepsReportingUnderItsNewName) {
  fs::create_directories(watched + "/old/deep");
  start();
  fs::rename(watched + "/old", watched + "/new");
  EXPECT_TRUE(collector.has(3, watched + "/old", watched + "/new"));
  writeFile(watched + "/new/deep/f.txt");
  EXPECT_TRUE(collector.has(4, watched + "/new/deep/f.txt"));
}

TEST_P(FSWatcherTest, ASymbolicLinkIsNoticedAsACreatedItem) {
  writeFile(watched + "/target");
  start();
  fs::create_symlink(watched + "/target", watched + "/link");
  EXPECT_TRUE(collector.has(0, watched + "/link"));
}

// A writer process that stays alive, so that its executable can still be looked up when its
// change is judged; release() lets it end.
class Writer {
 public:
  // `program` null: a fork of this test program; else `program -c 'echo x > "$0"; read _' path`.
  Writer(const char* program, const std::string& path) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[1]);
      if (!program) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        [[maybe_unused]] auto w = ::write(fd, "x", 1);
        ::close(fd);
        char c;
        [[maybe_unused]] auto n = ::read(fds[0], &c, 1);
        ::_exit(0);
      }
      ::dup2(fds[0], 0);
      ::execl(program, program, "-c", "echo x > \"$0\"; read _", path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[0]);
    release_ = fds[1];
  }
  ~Writer() {
    release();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  void release() {
    if (release_ >= 0) {
      [[maybe_unused]] auto n = ::write(release_, "\n", 1);
      ::close(release_);
      release_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

bool appears(const std::string& path) {
  for (int i = 0; i < 20000 && !fs::exists(path); ++i) std::this_thread::sleep_for(1ms);
  return fs::exists(path);
}

TEST_P(FSWatcherTest, ChangesByTheSystemsOwnProgramsAreNotNoticedWhateverTheOthersAreCalled) {
  if (!fanotify) GTEST_SKIP() << "inotify does not tell which process made a change";
  // Copies of the shell: one registered as the engine, one only named like the daemon.
  fs::create_directories(tmp / "bin");
  const std::string engine = tmp / "bin/engine-sim", namesake = tmp / "bin/PlomarDaemon";
  for (const auto& copy : {engine, namesake}) {
    fs::copy_file(fs::canonical("/bin/sh"), copy);
    fs::permissions(copy, fs::perms::owner_all);
  }
  OwnProcesses& own = OwnProcesses::shared();
  const std::vector<std::string> before = own.executables();
  own.setExecutables({fs::canonical("/proc/self/exe").string(), engine});
  start();
  {
    // Own writers first; once the later changes of the others are seen, theirs were judged.
    Writer self(nullptr, watched + "/by-the-daemon.txt"), eng(engine.c_str(), watched + "/by-the-engine.txt");
    ASSERT_TRUE(appears(watched + "/by-the-daemon.txt"));
    ASSERT_TRUE(appears(watched + "/by-the-engine.txt"));
    Writer other(namesake.c_str(), watched + "/by-a-namesake.txt"), plain("/bin/sh", watched + "/by-a-shell.txt");
    EXPECT_TRUE(collector.has(0, watched + "/by-a-namesake.txt"));
    EXPECT_TRUE(collector.has(0, watched + "/by-a-shell.txt"));
  }
  own.setExecutables(before);
  for (const auto& d : collector.notices()) {
    EXPECT_NE(d.path1, watched + "/by-the-daemon.txt");
    EXPECT_NE(d.path1, watched + "/by-the-engine.txt");
  }
}

TEST_P(FSWatcherTest, ChangesInsideTheSystemsOwnWriteFoldersAreNotNoticed) {
  const std::string own = watched + "/.local/share/plomar";
  fs::create_directories(own + "/logs");
  fs::create_directories(watched + "/.local/share/plomar2");
  writeFile(own + "/draft.txt");
  watcher.setOwnFolders({own + "/"});
  start();
  writeFile(own + "/logs/session.log");
  writeFile(own + "/state.plist");
  fs::rename(own + "/draft.txt", watched + "/doc.txt");  // moved out of an own folder: moved in
  EXPECT_TRUE(collector.has(FSWatcher::kMovedIn, own + "/draft.txt", watched + "/doc.txt"));
  writeFile(watched + "/.local/share/plomar2/f.txt");  // a sibling that only begins like it
  EXPECT_TRUE(collector.has(0, watched + "/.local/share/plomar2/f.txt"));
  for (const auto& d : collector.notices())
    EXPECT_FALSE(d.path1.starts_with(own + "/") && d.type != FSWatcher::kMovedIn) << d.type << " " << d.path1;
}

// A disk (here a memory file system) mounted below the set, before the watch or while it runs, is
// watched without a restart and can still be unmounted; a kernel interface mounted there is not
// watched.
TEST_P(FSWatcherTest, AFileSystemMountedBelowTheSetIsWatchedAndStillUnmountsAndAKernelInterfaceIsNot) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  for (const char* d : {"early", "later", "queues"}) fs::create_directories(watched + "/" + d);
  watchtest::ScopedMount early(watched + "/early", "tmpfs");
  watchtest::ScopedMount queues(watched + "/queues", "mqueue");
  if (!early.mounted() || !queues.mounted()) GTEST_SKIP() << "cannot mount here";
  plomartest::TraceCapture trace;
  start();
  watchtest::ScopedMount later(watched + "/later", "tmpfs");
  ASSERT_TRUE(later.mounted());
  const std::string taken = "File watch: watching the file system mounted at " + watched + "/later";
  for (int i = 0; i < 20000 && !trace.anyContains(taken); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(trace.anyContains(taken));

  ASSERT_TRUE(watchtest::createEmptyFile(watched + "/queues/q"));
  writeFile(watched + "/early/a.txt");
  writeFile(watched + "/later/b.txt");
  EXPECT_TRUE(collector.has(4, watched + "/early/a.txt"));
  EXPECT_TRUE(collector.has(4, watched + "/later/b.txt"));
  // Both written after the queue: had it been watched, its notice would have come first.
  for (const auto& d : collector.notices()) EXPECT_NE(d.path1, watched + "/queues/q");

  for (watchtest::ScopedMount* m : {&later, &early}) {
    const int error = m->unmount();
    EXPECT_EQ(error, 0) << std::strerror(error);
  }
  writeFile(watched + "/after.txt");  // the set itself is still watched
  EXPECT_TRUE(collector.has(4, watched + "/after.txt"));
}

TEST_P(FSWatcherTest, StopEndsTheReadAtOnceWithoutAnyChange) {
  start();
  watcher.stopMonitoring();
  thread.join();  // returns without waiting for a change anywhere
  EXPECT_TRUE(result);
  EXPECT_FALSE(watcher.isRunning());
  writeFile(watched + "/late.txt");
  EXPECT_TRUE(collector.notices().empty());
}

TEST_P(FSWatcherTest, AnOverflowingBurstReportsTheDroppedFoldersSoEveryFileCanBeFoundAndWatchesTheirNewFolders) {
  start();
  collector.hold(true);  // the reader stalls at its first notice while the burst fills the queue
  writeFile(watched + "/first.txt");
  std::set<std::string> made;
  for (int i = 0; i < 20000; ++i) {
    std::string p = watched + "/f" + std::to_string(i);
    writeFile(p);
    made.insert(p);
  }
  fs::create_directories(watched + "/made-in-the-burst/deep");  // its creation is among the lost
  collector.hold(false);
  auto dropped = collector.dropped();
  ASSERT_EQ(dropped, std::vector<std::string>{watched});
  // The trees were walked again, so a folder made meanwhile is watched too.
  writeFile(watched + "/made-in-the-burst/deep/after.txt");
  EXPECT_TRUE(collector.has(4, watched + "/made-in-the-burst/deep/after.txt"));
  // What the owner's rescan of the dropped folders finds, with what was noticed, covers the burst.
  std::set<std::string> seen;
  for (const auto& d : collector.notices()) seen.insert(d.path1);
  for (const auto& e : fs::recursive_directory_iterator(dropped.front())) seen.insert(e.path().string());
  for (const auto& p : made) ASSERT_TRUE(seen.contains(p)) << p;
}

// The descriptors of this process that are kernel change readers.
std::set<int> readerDescriptors() {
  std::set<int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    const std::string target = fs::read_symlink(e.path(), lec).string();
    if (target == "anon_inode:inotify" || target == "anon_inode:[fanotify]") out.insert(std::stoi(e.path().filename()));
  }
  return out;
}

bool traced(plomartest::TraceCapture& trace, const std::string& part) {
  for (int i = 0; i < 20000 && !trace.anyContains(part); ++i) std::this_thread::sleep_for(1ms);
  return trace.anyContains(part);
}

TEST_P(FSWatcherTest, AReaderWhoseReadsKeepFailingIsOpenedAgainAndItsTreesAreLookedAtAgain) {
  plomartest::TraceCapture trace;
  const std::set<int> before = readerDescriptors();
  start();
  std::set<int> ours;
  for (int fd : readerDescriptors())
    if (!before.count(fd)) ours.insert(fd);
  ASSERT_EQ(ours.size(), 1u);
  // The reader's descriptor now names a folder: every read of it fails the same way.
  const int folder = ::open(watched.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(::dup2(folder, *ours.begin()), *ours.begin());
  ::close(folder);
  writeFile(watched + "/wakes-the-reader.txt");

  ASSERT_TRUE(traced(trace, std::string("File watch: reading ") + GetParam() + " events failed (Is a directory)"));
  EXPECT_TRUE(traced(trace, "File watch: the change reader stopped working; opening it again in 1 s"));
  // What changed while no reader ran is looked for in the whole set, and later changes are seen.
  EXPECT_EQ(collector.dropped(), std::vector<std::string>{watched});
  writeFile(watched + "/after.txt");
  EXPECT_TRUE(collector.has(4, watched + "/after.txt"));
  // The new reader works: one failure, one restart.
  EXPECT_EQ(trace.countContaining(platform::TraceKind::Daemon, "events failed"), 1u);
}

// A test that changes limits runs in a user namespace of its own, whose limits (the inotify ones
// among them) are its own, the machine's staying as they are; a test that needs a file system no
// other process writes to runs in a mount namespace of its own. Outside, the test is run again
// inside the namespaces and its verdict taken over (RanInside: the caller then ends).
enum class OwnNamespace { Inside, RanInside, SkippedInside, Unavailable };
OwnNamespace runInNamespacesOfItsOwn(const plomartest::TempDir& tmp, const char* insideFlag, const std::string& kinds) {
  if (std::getenv(insideFlag)) return OwnNamespace::Inside;
  if (std::system(("unshare " + kinds + " true > /dev/null 2>&1").c_str()) != 0) return OwnNamespace::Unavailable;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string out = tmp / "inside.out";
  const std::string command = std::string(insideFlag) + "=1 unshare " + kinds + " '" +
                              fs::canonical("/proc/self/exe").string() + "' '--gtest_filter=" +
                              info->test_suite_name() + "." + info->name() + "' > '" + out + "' 2>&1";
  const int status = std::system(command.c_str());
  const std::string output = plomartest::readWholeFile(out);
  if (status == 0 && output.find("[  SKIPPED ] 1 test") != std::string::npos) return OwnNamespace::SkippedInside;
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  return OwnNamespace::RanInside;
}

// The reader's mark covers the whole file system of the set: the set lies on a memory file system
// of the test's own, mounted where no other process sees it, so that only the test's own change
// wakes the reader (another's would take, or leave, descriptors the test counts on).
TEST_P(FSWatcherTest, AChangeWhoseFolderCannotBeFoundForWantOfDescriptorsHasTheSetLookedAtAgain) {
  if (!fanotify) GTEST_SKIP() << "only the fanotify reader opens folders to name a change";
  const OwnNamespace where = runInNamespacesOfItsOwn(tmp, "PLOMAR_WATCH_PRIVATE_FS_TEST", "--mount --propagation private");
  if (where == OwnNamespace::Unavailable) GTEST_SKIP() << "no mount namespace here";
  if (where == OwnNamespace::SkippedInside) GTEST_SKIP() << "skipped in its own mount namespace";
  if (where == OwnNamespace::RanInside) return;
  watchtest::ScopedMount own(tmp.path(), "tmpfs");
  ASSERT_TRUE(own.mounted()) << std::strerror(errno);
  fs::create_directories(watched);
  if (!FSMonitor::fanotifyAvailable(watched)) GTEST_SKIP() << "fanotify with names is refused on a memory file system here";
  writeFile(watched + "/f.txt");
  plomartest::TraceCapture trace;
  start();
  // No descriptor left for this process: the reader cannot open the folder that names the change.
  struct rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  struct rlimit none = before;
  none.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  ::chmod((watched + "/f.txt").c_str(), 0600);  // a change that needs no descriptor of ours
  const std::vector<std::string> dropped = collector.dropped();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_EQ(dropped, std::vector<std::string>{watched});
  EXPECT_TRUE(trace.anyContains("File watch: cannot find the folder of a change (Too many open files)"));
  writeFile(watched + "/after.txt");
  EXPECT_TRUE(collector.has(4, watched + "/after.txt"));
}

INSTANTIATE_TEST_SUITE_P(BothReaders, FSWatcherTest, ::testing::Values("fanotify", "inotify"),
                         [](const auto& info) { return std::string(info.param); });

OwnNamespace runInItsOwnUserNamespace(const plomartest::TempDir& tmp) {
  return runInNamespacesOfItsOwn(tmp, "PLOMAR_WATCH_LIMIT_TEST", "--user --map-root-user");
}

// What only the inotify reader does: a watch per folder, each of which can be refused.
class InotifyReaderTest : public FSWatcherTest {};

TEST_P(InotifyReaderTest, AFolderTheReaderMayNotReadIsWatchedOnceItsRightsAllowItAndIsLookedAtAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "reading as another account needs root";
  const std::string locked = watched + "/locked";
  fs::create_directories(locked + "/inner");
  fs::create_directories(watched + "/open");
  for (const std::string& p : {tmp.path(), watched, watched + "/open"}) ::chmod(p.c_str(), 0755);
  ::chmod(locked.c_str(), 0700);
  plomartest::TraceCapture trace;
  watcher.addPaths({watched});
  watcher.setDelegate(&collector);
  // The reader runs with the rights of an account that may not read the locked folder.
  thread = std::thread([this] {
    platform::ActingAsAccount as(platform::AccountRights{65534, 65534, {65534}});
    result = as.active() && watcher.startMonitoring();
  });
  ASSERT_TRUE(traced(trace, "File watch: cannot watch " + locked + " (Permission denied); trying again later"));
  writeFile(watched + "/open/a.txt");
  EXPECT_TRUE(collector.has(4, watched + "/open/a.txt"));
  // Tried again (5 s on) and refused again without saying so again; a busy machine that tries
  // later only makes this check weaker.
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(trace.countContaining(platform::TraceKind::Daemon, "File watch: cannot watch " + locked), 1u);

  // Once the account may read it, it is watched and looked at again for what it missed.
  ::chmod(locked.c_str(), 0755);
  EXPECT_TRUE(traced(trace, "File watch: now watching " + locked));
  EXPECT_TRUE(collector.droppedFolder(locked));
  writeFile(locked + "/inner/b.txt");
  EXPECT_TRUE(collector.has(4, locked + "/inner/b.txt"));
}

TEST_P(InotifyReaderTest, ARootThatIsNotThereOrIsDeletedOrMovedAwayIsWatchedOnceItIsMade) {
  const std::string later = watched + "/later", taken = "File watch: now watching " + later;
  plomartest::TraceCapture trace;
  start({later});
  fs::create_directories(later + "/sub");
  // Watched at the next look, and looked at as a whole for what was made before.
  ASSERT_TRUE(traced(trace, taken));
  EXPECT_TRUE(collector.droppedFolder(later));
  writeFile(later + "/sub/a.txt");
  EXPECT_TRUE(collector.has(4, later + "/sub/a.txt"));

  // Deleted and made again: watched again.
  fs::remove_all(later);
  fs::create_directories(later);
  for (int i = 0; i < 30000 && trace.countContaining(platform::TraceKind::Daemon, taken) < 2; ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(trace.countContaining(platform::TraceKind::Daemon, taken), 2u);
  writeFile(later + "/b.txt");
  EXPECT_TRUE(collector.has(4, later + "/b.txt"));

  // Moved away: what happens to it there is not reported under the root's name, and a folder
  // made again under that name is watched.
  fs::rename(later, watched + "/elsewhere");
  writeFile(watched + "/elsewhere/c.txt");
  fs::create_directories(later);
  for (int i = 0; i < 30000 && trace.countContaining(platform::TraceKind::Daemon, taken) < 3; ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(trace.countContaining(platform::TraceKind::Daemon, taken), 3u);
  writeFile(later + "/d.txt");
  EXPECT_TRUE(collector.has(4, later + "/d.txt"));
  for (const auto& d : collector.notices()) EXPECT_NE(d.path1, later + "/c.txt");
}

TEST_P(InotifyReaderTest, AFolderMadeWhileNoDescriptorIsLeftIsWatchedWithItsTreeOnceThereAre) {
  plomartest::TraceCapture trace;
  start();
  struct rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  struct rlimit none = before;
  none.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  const std::string made = watched + "/made";
  fs::create_directories(made + "/deep");
  const bool seen = collector.has(7, made);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(traced(trace, "File watch: cannot watch " + made + " (Too many open files) nor, for now, further folders"));
  // Descriptors free again: at the next try the folder and what is inside it are watched.
  EXPECT_TRUE(traced(trace, "File watch: now watching " + made));
  EXPECT_TRUE(collector.droppedFolder(made));
  writeFile(made + "/deep/f.txt");
  EXPECT_TRUE(collector.has(4, made + "/deep/f.txt"));
}

// The reader's notices straight from FSMonitor, on the reading thread, so that a test can change
// the tree at the moment the reader walks it.
class RacingSink {
 public:
  std::function<void(const FS_File_Info&)> onNotice;
  void operator()(const FS_File_Info& info) {
    if (onNotice) onNotice(info);
    std::lock_guard lock(mLock);
    mSeen.push_back({info.type, std::string(info.path1), std::string(info.path2)});
    mCv.notify_all();
  }
  bool has(int type, const std::string& p1) {
    std::unique_lock lock(mLock);
    return mCv.wait_for(lock, 20s, [&] {
      for (const auto& [t, a, b] : mSeen)
        if (t == type && a == p1) return true;
      return false;
    });
  }

 private:
  std::mutex mLock;
  std::condition_variable mCv;
  std::vector<std::tuple<int, std::string, std::string>> mSeen;
};

class InotifyWalkRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PLOMAR_WATCH_READER", "inotify", 1);
    fs::create_directories(watched);
  }
  void start() {
    thread = std::thread([this] { monitor.start({watched}, [this](const FS_File_Info& i) { sink(i); }); });
    for (int i = 0; i < 20000 && monitor.reader() == FSMonitor::Reader::None; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(monitor.reader(), FSMonitor::Reader::Inotify);
  }
  void TearDown() override {
    monitor.stop();
    if (thread.joinable()) thread.join();
    ::unsetenv("PLOMAR_WATCH_READER");
  }
  plomartest::TempDir tmp{"plomar-watch"};
  std::string watched = tmp / "set";
  FSMonitor monitor;
  RacingSink sink;
  std::thread thread;
};

TEST_F(InotifyWalkRaceTest, AFolderRenamedWhileTheReaderWalksItKeepsItsTreeWatchedUnderTheNewName) {
  const std::string made = watched + "/made";
  bool renamed = false;
  sink.onNotice = [&](const FS_File_Info& i) {
    // A new folder's content appears before the reader walks it ...
    if (i.type == 7 && i.path1 == made) fs::create_directories(made + "/a/deep");
    // ... and a folder of it is renamed as soon as the walk has reached it.
    if (i.type == 7 && i.path1 == made + "/a" && !renamed) {
      renamed = true;
      fs::rename(made + "/a", made + "/b");
    }
  };
  start();
  fs::create_directory(made);
  ASSERT_TRUE(sink.has(3, made + "/a"));  // the rename itself
  writeFile(made + "/b/deep/f.txt");
  EXPECT_TRUE(sink.has(4, made + "/b/deep/f.txt"));
}

TEST_F(InotifyWalkRaceTest, AFolderRenamedBeforeTheReaderReachesItIsWatchedUnderTheNewNameAndLookedAt) {
  const std::string made = watched + "/made";
  std::promise<std::string> renamedOne;
  bool renamed = false;
  sink.onNotice = [&](const FS_File_Info& i) {
    if (i.type == 7 && i.path1 == made)
      for (const char* name : {"/x/deep", "/y/deep"}) fs::create_directories(made + name);
    // The first of the two the walk reaches renames the other, which the walk has listed already.
    if (i.type == 7 && !renamed && (i.path1 == made + "/x" || i.path1 == made + "/y")) {
      renamed = true;
      const std::string other = i.path1 == made + "/x" ? made + "/y" : made + "/x";
      fs::rename(other, other + "2");
      renamedOne.set_value(other);
    }
  };
  start();
  fs::create_directory(made);
  std::future<std::string> other = renamedOne.get_future();
  ASSERT_EQ(other.wait_for(20s), std::future_status::ready);
  const std::string from = other.get();
  ASSERT_TRUE(sink.has(3, from));
  EXPECT_TRUE(sink.has(FSMonitor::kDroppedEvents, from + "2"));
  writeFile(from + "2/deep/f.txt");
  EXPECT_TRUE(sink.has(4, from + "2/deep/f.txt"));
}

// The per-user watch limit, lowered only inside a user namespace of this test's own.
TEST_P(InotifyReaderTest, FoldersPastTheWatchLimitAreWatchedOnceWatchesAreFreeAndAreLookedAtAgain) {
  const OwnNamespace where = runInItsOwnUserNamespace(tmp);
  if (where == OwnNamespace::Unavailable) GTEST_SKIP() << "no user namespace here";
  if (where == OwnNamespace::SkippedInside) GTEST_SKIP() << "skipped in its own user namespace";
  if (where == OwnNamespace::RanInside) return;
  const std::string limitFile = "/proc/sys/user/max_inotify_watches";
  auto setLimit = [&](int n) {
    std::ofstream f(limitFile);
    f << n;
    f.close();
    return !f.fail();
  };
  // Three watches: the set and two of its four folders.
  const std::vector<std::string> folders = {watched + "/a", watched + "/b", watched + "/c", watched + "/d"};
  for (const std::string& f : folders) fs::create_directories(f);
  ASSERT_TRUE(setLimit(3));
  plomartest::TraceCapture trace;
  start();
  ASSERT_TRUE(traced(trace, "File watch: inotify watch limit reached"));
  EXPECT_EQ(trace.countContaining(platform::TraceKind::Daemon, "watch limit reached"), 1u);  // said once
  writeFile(watched + "/top.txt");
  EXPECT_TRUE(collector.has(4, watched + "/top.txt"));

  // Watches free again: the two folders missed are watched at the next try and looked at again.
  ASSERT_TRUE(setLimit(100));
  const std::string taken = "File watch: now watching ";
  for (int i = 0; i < 30000 && trace.countContaining(platform::TraceKind::Daemon, taken) < 2; ++i)
    std::this_thread::sleep_for(1ms);
  std::vector<std::string> missed;
  for (const std::string& f : folders)
    if (trace.anyContains(taken + f)) missed.push_back(f);
  ASSERT_EQ(missed.size(), 2u);
  for (const std::string& f : missed) EXPECT_TRUE(collector.droppedFolder(f)) << f;
  for (const std::string& f : folders) {
    writeFile(f + "/h.txt");
    EXPECT_TRUE(collector.has(4, f + "/h.txt")) << f;
  }
}

// No inotify reader to be had at first (the per-user count of them, lowered only inside a user
// namespace of this test's own): the watcher asks again after a pause and, once it has one,
// looks at the whole set for what changed meanwhile.
TEST_P(InotifyReaderTest, AWatcherRefusedAReaderAtFirstAsksAgainAndLooksAtTheSetOnceItHasOne) {
  const OwnNamespace where = runInItsOwnUserNamespace(tmp);
  if (where == OwnNamespace::Unavailable) GTEST_SKIP() << "no user namespace here";
  if (where == OwnNamespace::SkippedInside) GTEST_SKIP() << "skipped in its own user namespace";
  if (where == OwnNamespace::RanInside) return;
  auto setReaders = [](int n) {
    std::ofstream f("/proc/sys/user/max_inotify_instances");
    f << n;
    f.close();
    return !f.fail();
  };
  ASSERT_TRUE(setReaders(0));
  plomartest::TraceCapture trace;
  watcher.addPaths({watched});
  watcher.setDelegate(&collector);
  thread = std::thread([this] { result = watcher.startMonitoring(); });
  ASSERT_TRUE(traced(trace, "File watch: inotify refused (Too many open files)"));
  ASSERT_TRUE(traced(trace, "File watch: the change reader stopped working; opening it again in 1 s"));
  writeFile(watched + "/meanwhile.txt");
  ASSERT_TRUE(setReaders(128));
  EXPECT_EQ(collector.dropped(), std::vector<std::string>{watched});
  EXPECT_EQ(watcher.reader(), FSMonitor::Reader::Inotify);
  writeFile(watched + "/after.txt");
  EXPECT_TRUE(collector.has(4, watched + "/after.txt"));
}

INSTANTIATE_TEST_SUITE_P(Inotify, InotifyReaderTest, ::testing::Values("inotify"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace watch
