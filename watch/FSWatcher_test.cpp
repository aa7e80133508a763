#include "watch/FSWatcher.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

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

TEST_P(FSWatcherTest, AnOverflowingBurstReportsTheDroppedFoldersSoEveryFileCanBeFound) {
  start();
  collector.hold(true);  // the reader stalls at its first notice while the burst fills the queue
  writeFile(watched + "/first.txt");
  std::set<std::string> made;
  for (int i = 0; i < 20000; ++i) {
    std::string p = watched + "/f" + std::to_string(i);
    writeFile(p);
    made.insert(p);
  }
  collector.hold(false);
  auto dropped = collector.dropped();
  ASSERT_EQ(dropped, std::vector<std::string>{watched});
  // What the owner's rescan of the dropped folders finds, with what was noticed, covers the burst.
  std::set<std::string> seen;
  for (const auto& d : collector.notices()) seen.insert(d.path1);
  for (const auto& e : fs::recursive_directory_iterator(dropped.front())) seen.insert(e.path().string());
  for (const auto& p : made) ASSERT_TRUE(seen.contains(p)) << p;
}

INSTANTIATE_TEST_SUITE_P(BothReaders, FSWatcherTest, ::testing::Values("fanotify", "inotify"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace watch
