/*
 * Checks that child processes are started, fed, waited for and ended as Process.h promises. The
 * test binary doubles as its own child: child() names this executable and puts a mode in the
 * environment, and the initializer of kRanAsChild sees that mode before main() and hands the
 * process to childMain(). The child answers through its exit code or its output, which the parent
 * compares with what it expects. System programs such as printf, env, pwd and id serve where a
 * plain program shows the effect better. Several tests change signal settings or the environment
 * of the whole process for a while, so tests must not run concurrently within one process.
 */
#include <gtest/gtest.h>
#include "platform/Process.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "testing/TestSupport.h"

using namespace std::chrono_literals;
using platform::ProcessOptions;
using platform::ProcessOutput;

namespace {

// This test program doubles as the child for the cases that need one: started with
// PLOMAR_PROCESS_TEST_CHILD set, it does that one thing and exits before any test runs.
void writeAll(int fd, const std::string& s) {
  // A write to a pipe may take fewer bytes than asked, so the loop continues from `done` until
  // everything is out.
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    // Exit code 90 differs from the 98 and 99 that childMain() uses, so a failed write can be told
    // apart in the parent.
    if (n <= 0) ::_exit(90);
    done += static_cast<size_t>(n);
  }
}

// The return value becomes the exit status through kRanAsChild. Output goes through writeAll()
// rather than stdio, because the process leaves by _exit(), which flushes no stdio buffers.
int childMain(const std::string& mode) {
  // rfind() with position 0 matches only at the start, which makes it a prefix test. "exit:" has 5
  // characters, so "exit:127" leaves "127" for atoi().
  if (mode.rfind("exit:", 0) == 0) return std::atoi(mode.c_str() + 5);
  if (mode == "streams") {
    writeAll(1, "to stdout");
    writeAll(2, "to stderr");
    return 0;
  }
  if (mode.rfind("flood:", 0) == 0) {
    // Both streams at once, in turns, far beyond what a pipe holds.
    size_t total = std::strtoul(mode.c_str() + 6, nullptr, 10);
    // Blocks of 64 KiB alternate between the streams: 5 MiB takes 80 rounds. A parent that read
    // one pipe to its end before the other would leave the child stuck in a write.
    std::string out(65536, 'o'), err(65536, 'e');
    for (size_t done = 0; done < total; done += out.size()) {
      // The last block is cut to what remains: a total of 70000 gives 65536 bytes, then 4464.
      size_t n = std::min(out.size(), total - done);
      writeAll(1, out.substr(0, n));
      writeAll(2, err.substr(0, n));
    }
    return 0;
  }
  if (mode == "sleep") {
    // pause() returns after a signal handler has run, hence the loop; the process ends only by a
    // signal from outside.
    for (;;) ::pause();
  }
  if (mode.rfind("keeper:", 0) == 0) {
    // Starts a sleeping child that ends with this process (as uid 65534 for "keeper:other"),
    // says its pid on standard output and waits to be killed.
    ProcessOptions o;
    o.executable = std::filesystem::read_symlink("/proc/self/exe").string();
    // Replaces the "keeper:..." mode this process inherited; with that value left in place the new
    // child would become another keeper.
    o.extraEnvironment["PLOMAR_PROCESS_TEST_CHILD"] = "sleep";
    o.endWithParent = true;
    if (mode == "keeper:other") o.uid = 65534;
    auto sleeper = platform::Process::spawn(o);
    if (!sleeper) return 98;
    // The newline tells the reader that the number is complete, since a pipe may deliver it in
    // pieces.
    writeAll(1, std::to_string(sleeper->pid()) + "\n");
    for (;;) ::pause();
  }
  if (mode == "fds") {
    // Descriptors the child was given beyond 0..2.
    std::string open;
    // fcntl(F_GETFD) fails for a number that is not open, so the text lists just the open ones:
    // descriptors 3 and 7 would give "3 7 ".
    for (int fd = 3; fd < 1024; ++fd)
      if (::fcntl(fd, F_GETFD) != -1) open += std::to_string(fd) + " ";
    writeAll(1, open);
    return 0;
  }
  if (mode == "signals") {
    // A null new action or mask only queries the setting. Ignored signals and the blocked mask
    // survive exec, so what is read here is what the start of this child left in place.
    struct sigaction sa {};
    ::sigaction(SIGPIPE, nullptr, &sa);
    sigset_t blocked;
    ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
    writeAll(1, std::string(sa.sa_handler == SIG_DFL ? "pipe:default" : "pipe:changed") +
                    (sigismember(&blocked, SIGTERM) ? " term:blocked" : " term:open"));
    return 0;
  }
  return 99;
}

// Runs during static initialization, so a child never reaches main() or GoogleTest. For the same
// reason childMain() must not count on namespace-scope objects of other source files being
// initialized already. In an ordinary test run the variable is unset and the value is false.
const bool kRanAsChild = [] {
  if (const char* mode = std::getenv("PLOMAR_PROCESS_TEST_CHILD")) ::_exit(childMain(mode));
  return false;
}();

std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Both outputs stay at their default, a pipe, so the caller can read what the child says. Tests
// adjust the returned options before starting.
ProcessOptions child(const std::string& mode) {
  ProcessOptions o;
  o.executable = selfPath();
  o.extraEnvironment["PLOMAR_PROCESS_TEST_CHILD"] = mode;
  return o;
}

std::string readFile(const std::filesystem::path& p) { return plomartest::readWholeFile(p); }

class ProcessFiles : public ::testing::Test {
 protected:
  // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test works with an empty
  // dir_.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }
  // GoogleTest builds a new fixture object for each test, so tests do not share this directory
  // object.
  plomartest::TempDir tmp_{"plomar-process"};
  std::filesystem::path dir_;
};

}  // namespace

TEST(ProcessRun, ArgumentsArriveUnchangedWithoutAShell) {
  // A shell would alter these: split at the blank, strip quotes, expand $HOME and *, or act on ; |
  // and &&.
  const std::vector<std::string> args = {"two words", "it's \"quoted\"", "$HOME", "a;b|c && d", "*", ""};
  // printf reuses its format while arguments remain, so the six arguments print as six bracketed
  // lines that show where each begins and ends.
  std::vector<std::string> withFormat = {"[%s]\n"};
  withFormat.insert(withFormat.end(), args.begin(), args.end());
  auto r = platform::runProcess("/usr/bin/printf", withFormat);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.standardOutput, "[two words]\n[it's \"quoted\"]\n[$HOME]\n[a;b|c && d]\n[*]\n[]\n");

  auto echo = platform::runProcess("echo", {"found", "on PATH"});  // no "/": looked up on PATH
  ASSERT_TRUE(echo.started) << echo.error;
  EXPECT_EQ(echo.standardOutput, "found on PATH\n");
}

TEST(ProcessRun, ReportsExitCodes) {
  // 0 and 255 are the ends of the range an exit status can hold. 127 is also what shells report
  // for a command not found; here it must come through as the program's own code, with `started`
  // true.
  for (int code : {0, 1, 3, 127, 255}) {
    auto r = platform::runProcess(child("exit:" + std::to_string(code)));
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exitCode, code);
    EXPECT_FALSE(r.timedOut);
  }
}

TEST(ProcessRun, KeepsStdoutAndStderrApart) {
  auto r = platform::runProcess(child("streams"));
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.standardOutput, "to stdout");
  EXPECT_EQ(r.standardError, "to stderr");
}

TEST(ProcessRun, ChildFloodingBothPipesDoesNotBlock) {
  constexpr size_t kSize = 5 * 1024 * 1024;
  // The time limit turns a deadlock between the two processes into a failed check instead of a
  // test that hangs.
  auto r = platform::runProcess(child("flood:" + std::to_string(kSize)), 120s);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.standardOutput.size(), kSize);
  EXPECT_EQ(r.standardError.size(), kSize);
  // The size alone would not show bytes that landed in the wrong stream; the two fill letters do.
  EXPECT_EQ(r.standardOutput.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(r.standardError.find_first_not_of('e'), std::string::npos);
}

TEST(ProcessRun, TimedOutChildIsKilled) {
  auto r = platform::runProcess(child("sleep"), 100ms);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_TRUE(r.timedOut);
  // Death by a signal is not a normal exit, so exitCode keeps its -1.
  EXPECT_EQ(r.exitCode, -1);
}

TEST(ProcessRun, ProgramThatCannotStartFailsAtSpawn) {
  // Different ways to fail: a missing path, a name not found on PATH, a folder, a file that is not
  // a program, and no name. Each must be reported by spawn() itself, not as an exit code of a
  // child.
  for (const std::string& exe : {std::string("/nonexistent/program"), std::string("no-such-program-plomar"),
                                 std::string("/tmp"), std::string("/etc/hostname"), std::string()}) {
    ProcessOptions o;
    o.executable = exe;
    std::string error;
    EXPECT_EQ(platform::Process::spawn(o, &error), nullptr) << exe;
    EXPECT_FALSE(error.empty()) << exe;
    auto r = platform::runProcess(o);
    EXPECT_FALSE(r.started) << exe;
    EXPECT_FALSE(r.error.empty()) << exe;
  }
  std::string error;
  ProcessOptions o;
  o.executable = "/nonexistent/program";
  platform::Process::spawn(o, &error);
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

TEST(ProcessSpawn, WaitTimesOutThenKillEndsWithTheSignal) {
  auto p = platform::Process::spawn(child("sleep"));
  ASSERT_NE(p, nullptr);
  EXPECT_GT(p->pid(), 0);
  EXPECT_TRUE(p->isRunning());
  // A wait that times out leaves the child running and the object usable, so the kill() and the
  // second wait() can follow.
  EXPECT_FALSE(p->wait(50ms));
  EXPECT_TRUE(p->kill());
  EXPECT_TRUE(p->wait());
  EXPECT_FALSE(p->isRunning());
  EXPECT_EQ(p->termSignal(), SIGTERM);
  EXPECT_EQ(p->exitCode(), std::nullopt);
  // After wait() has reaped the child the kernel may give its pid to another process, so kill()
  // must refuse rather than signal that number.
  EXPECT_FALSE(p->kill());  // gone
}

TEST(ProcessSpawn, KillFromAnotherThreadEndsAWait) {
  auto p = platform::Process::spawn(child("sleep"));
  ASSERT_NE(p, nullptr);
  // The delay lets the main thread get into wait() first. The lambda uses `p` by reference, so the
  // thread is joined before `p` goes out of scope.
  std::thread watchdog([&] {
    std::this_thread::sleep_for(20ms);
    p->kill(SIGKILL);
  });
  EXPECT_TRUE(p->wait());
  watchdog.join();
  EXPECT_EQ(p->termSignal(), SIGKILL);
}

TEST(ProcessSpawn, WaitStillCollectsAfterTheCallerReadTheRawPipe) {
  auto p = platform::Process::spawn(child("streams"));
  ASSERT_NE(p, nullptr);
  ASSERT_GE(p->stdoutFd(), 0);
  std::string got;
  char buffer[64];
  // 9 is the length of "to stdout"; a single read() may return less. Once the loop ends nothing of
  // that stream is left for wait() to collect.
  while (got.size() < 9) {
    ssize_t n = ::read(p->stdoutFd(), buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    got.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "to stdout");
  EXPECT_TRUE(p->wait(30s));
  EXPECT_EQ(p->exitCode(), 0);
  EXPECT_EQ(p->standardOutput(), "");
  EXPECT_EQ(p->standardError(), "to stderr");
}

TEST(ProcessSpawn, ChildGetsOnlyStandardDescriptorsAndDefaultSignals) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  // `leaked` is still open here, so a child that inherited it would list its number.
  auto fds = platform::runProcess(child("fds"));
  ::close(leaked);
  ASSERT_TRUE(fds.started) << fds.error;
  EXPECT_EQ(fds.standardOutput, "");

  // A parent that ignores SIGPIPE and blocks SIGTERM must not pass that on.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  sigset_t term, oldMask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &oldMask);
  auto sig = platform::runProcess(child("signals"));
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);
  // The parent's mask and SIGPIPE action are restored before this check, because a failing ASSERT
  // returns from the test at once and would leave them changed for later tests.
  ASSERT_TRUE(sig.started) << sig.error;
  EXPECT_EQ(sig.standardOutput, "pipe:default term:open");
}

TEST(ProcessSpawn, DestroyedRunningChildIsReapedOnceItExits) {
  pid_t pid;
  {
    auto p = platform::Process::spawn(child("sleep"));
    ASSERT_NE(p, nullptr);
    pid = p->pid();
  }  // left running
  // The Process object is gone, so the test signals the bare pid; it stays valid because the
  // unreaped child still holds it.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  bool reaped = false;
  for (int i = 0; i < 2000 && !reaped; ++i) {
    platform::runProcess(child("exit:0"));  // each start sweeps finished children
    // waitpid() with WNOHANG gives 0 while the child still runs, and fails with ECHILD once the
    // pid is no longer a child left to reap.
    reaped = ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
    if (!reaped) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(reaped);
}

TEST(ProcessEndWithParent, AChildEndsWhenItsParentIsKilledWhateverUserItRunsAs) {
  for (const char* mode : {"keeper:same", "keeper:other"}) {
    // Only root may start a child as another user.
    if (std::string(mode) == "keeper:other" && ::geteuid() != 0) continue;
    auto keeper = platform::Process::spawn(child(mode));
    ASSERT_NE(keeper, nullptr);
    std::string line;
    while (line.find('\n') == std::string::npos) {
      pollfd p{keeper->stdoutFd(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 30000), 1) << mode;
      char buffer[64];
      ssize_t n = ::read(keeper->stdoutFd(), buffer, sizeof buffer);
      ASSERT_GT(n, 0) << mode;
      line.append(buffer, static_cast<size_t>(n));
    }
    const pid_t sleeper = std::stoi(line);
    // The sleeper is the keeper's child, not this process's, so waitpid() cannot watch it. The
    // pidfd is opened before the keeper is killed and stays tied to that one process, even if its
    // pid is reused later.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, sleeper, 0));
    ASSERT_GE(pidfd, 0) << mode;
    keeper->kill(SIGKILL);
    keeper->wait();
    // The sleeper never ends by itself: only the parent's death ends it.
    pollfd p{pidfd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 30000), 1) << mode << ": the child outlived its parent";
    ::close(pidfd);
    if (::poll(&p, 1, 0) != 1) ::kill(sleeper, SIGKILL);
  }
}

TEST(ProcessEndWithParent, AChildOutlivesTheThreadThatStartedIt) {
  std::unique_ptr<platform::Process> sleeper;
  pid_t starter = 0;
  std::thread([&] {
    ProcessOptions o = child("sleep");
    o.endWithParent = true;
    sleeper = platform::Process::spawn(o);
    // Both variables are written before the thread ends and read after join(), so they need no
    // lock.
    starter = static_cast<pid_t>(::syscall(SYS_gettid));
  }).join();
  ASSERT_NE(sleeper, nullptr);
  // Once the starting thread is wholly gone, any signal tied to it has been sent.
  const std::string task = "/proc/self/task/" + std::to_string(starter);
  // join() may return shortly before the kernel has removed the thread, so its entry under /proc
  // is polled, for 30000 steps of 1 ms at least.
  for (int i = 0; i < 30000 && std::filesystem::exists(task); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(std::filesystem::exists(task));
  // SIGTERM differs from the signal 9 that a parent's end sends, so termSignal() shows which of
  // the two ended the child.
  sleeper->kill(SIGTERM);
  sleeper->wait();
  EXPECT_EQ(sleeper->termSignal(), SIGTERM) << "the child ended with the thread that started it";
}

// Children that end with this process start without a copy of its memory: what they are given,
// how a failed start is told, and what the parent keeps must be those of any other child.
TEST_F(ProcessFiles, AChildThatEndsWithItsParentStartsLikeAnyOther) {
  // Takes the options by value, so the tables below keep their originals unchanged.
  auto endingWithParent = [](ProcessOptions o) {
    o.endWithParent = true;
    return o;
  };
  // The parent's own signal settings, which the child's reset to defaults must not touch.
  struct sigaction ignore {}, oldPipe {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &oldPipe);
  sigset_t term, oldMask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &oldMask);
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);

  struct Case {
    const char* what;
    ProcessOptions options;
    std::string output;
  };
  ProcessOptions pwd;
  pwd.executable = "/bin/pwd";
  pwd.workingDirectory = dir_.string();
  ProcessOptions exitCode = child("exit:7");
  exitCode.extraEnvironment["PLOMAR_TEST_ONLY_CHILD"] = "x";
  const std::vector<Case> cases = {
      {"only the standard descriptors", child("fds"), ""},
      {"default signals, nothing blocked", child("signals"), "pipe:default term:open"},
      {"in the working directory", pwd, std::filesystem::canonical(dir_).string() + "\n"},
  };
  for (const Case& c : cases) {
    auto r = platform::runProcess(endingWithParent(c.options), 30s);
    ASSERT_TRUE(r.started) << c.what << ": " << r.error;
    EXPECT_EQ(r.exitCode, 0) << c.what;
    EXPECT_EQ(r.standardOutput, c.output) << c.what;
  }
  auto exited = platform::runProcess(endingWithParent(exitCode), 30s);
  EXPECT_EQ(exited.exitCode, 7);

  struct Failure {
    const char* what;
    ProcessOptions options;
    std::string reason;
  };
  ProcessOptions missing;
  missing.executable = "/nonexistent/program";
  ProcessOptions folder;
  folder.executable = "/tmp";
  ProcessOptions noDirectory = pwd;
  noDirectory.workingDirectory = (dir_ / "missing").string();
  // These fail at different steps: executing a missing file, executing a folder, and changing
  // directory before the program starts.
  for (const Failure& f : std::vector<Failure>{{"a missing program", missing, "No such file"},
                                                {"a folder for a program", folder, ""},
                                                {"a missing working directory", noDirectory, "No such file"}}) {
    std::string error;
    EXPECT_EQ(platform::Process::spawn(endingWithParent(f.options), &error), nullptr) << f.what;
    EXPECT_FALSE(error.empty()) << f.what;
    EXPECT_NE(error.find(f.reason), std::string::npos) << f.what << ": " << error;
  }

  ::close(leaked);
  struct sigaction nowPipe {};
  ::sigaction(SIGPIPE, nullptr, &nowPipe);
  sigset_t nowMask;
  ::pthread_sigmask(SIG_SETMASK, &oldMask, &nowMask);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  // Both values were fetched after all the starts above and before or while the old settings were
  // put back, so they show what the starts left in the parent.
  EXPECT_EQ(nowPipe.sa_handler, SIG_IGN) << "the parent lost its own signal setting";
  EXPECT_TRUE(sigismember(&nowMask, SIGTERM)) << "the parent lost its own signal mask";
}

TEST_F(ProcessFiles, OutputToFileTruncatesOrAppends) {
  auto path = dir_ / "out.txt";
  {
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the child opens it.
    std::ofstream(path) << "first\n";
  }
  ProcessOptions o;
  o.executable = "/usr/bin/printf";
  o.arguments = {"second\n"};
  o.standardOutput = ProcessOutput::file(path.string(), true);
  auto r = platform::runProcess(o);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.standardOutput, "");
  EXPECT_EQ(readFile(path), "first\nsecond\n");

  o.standardOutput = ProcessOutput::file(path.string(), false);
  r = platform::runProcess(o);
  EXPECT_EQ(readFile(path), "second\n");

  // Both streams into one file keep both texts.
  auto both = dir_ / "both.txt";
  ProcessOptions s = child("streams");
  // Two separate openings would each write from offset 0, and the 9 bytes of "to stderr" would
  // cover the 9 of "to stdout". One shared descriptor has one offset, so the texts follow each
  // other.
  s.standardOutput = ProcessOutput::file(both.string());
  s.standardError = ProcessOutput::file(both.string());
  r = platform::runProcess(s);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(readFile(both), "to stdoutto stderr");

  ProcessOptions n = child("streams");
  n.standardOutput = ProcessOutput::null();
  r = platform::runProcess(n);
  EXPECT_EQ(r.standardOutput, "");
  EXPECT_EQ(r.standardError, "to stderr");

  ProcessOptions bad = o;
  // The file is created when missing, but not the folder above it; the error has to name the path
  // that failed.
  bad.standardOutput = ProcessOutput::file((dir_ / "missing" / "out.txt").string());
  std::string error;
  EXPECT_EQ(platform::Process::spawn(bad, &error), nullptr);
  EXPECT_NE(error.find("missing"), std::string::npos) << error;
}

TEST_F(ProcessFiles, ExtraEnvironmentReachesOnlyTheChild) {
  ASSERT_EQ(std::getenv("PLOMAR_TEST_ONLY_CHILD"), nullptr);
  ProcessOptions o;
  o.executable = "/usr/bin/env";
  o.extraEnvironment = {{"PLOMAR_TEST_ONLY_CHILD", "a value; with $pace"}, {"HOME", dir_.string()}};
  auto r = platform::runProcess(o);
  ASSERT_TRUE(r.started) << r.error;
  // The leading newline pins the match to the start of a line, so some other variable must be
  // printed before this one.
  EXPECT_NE(r.standardOutput.find("\nPLOMAR_TEST_ONLY_CHILD=a value; with $pace\n"), std::string::npos);
  // Replaced, not added twice.
  std::string home = "HOME=" + dir_.string() + "\n";
  auto first = r.standardOutput.find(home);
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(r.standardOutput.find("HOME=", first + 1), std::string::npos);
  EXPECT_EQ(std::getenv("PLOMAR_TEST_ONLY_CHILD"), nullptr);

  // Joined as name=value this would read "BAD=NAME=x", a variable BAD with the value "NAME=x", so
  // the start is refused.
  o.extraEnvironment = {{"BAD=NAME", "x"}};
  EXPECT_FALSE(platform::runProcess(o).started);
}

TEST_F(ProcessFiles, ARemovedVariableIsLeftOutOfTheChildOnly) {
  ::setenv("PLOMAR_TEST_PARENT_ONLY", "secret", 1);
  ProcessOptions o;
  o.executable = "/usr/bin/env";
  o.removedEnvironment = {"PLOMAR_TEST_PARENT_ONLY"};
  auto r = platform::runProcess(o);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.standardOutput.find("PLOMAR_TEST_PARENT_ONLY"), std::string::npos);
  // PATH shows that the rest of the parent's environment still arrives.
  EXPECT_NE(r.standardOutput.find("PATH="), std::string::npos);
  EXPECT_STREQ(std::getenv("PLOMAR_TEST_PARENT_ONLY"), "secret");
  ::unsetenv("PLOMAR_TEST_PARENT_ONLY");
}

TEST_F(ProcessFiles, RunsInTheWorkingDirectory) {
  ProcessOptions o;
  o.executable = "/bin/pwd";
  o.workingDirectory = dir_.string();
  auto r = platform::runProcess(o);
  ASSERT_TRUE(r.started) << r.error;
  // pwd prints the path with symbolic links resolved, so the expected path is made canonical too,
  // in case the temporary folder lies behind a link.
  EXPECT_EQ(r.standardOutput, std::filesystem::canonical(dir_).string() + "\n");

  o.workingDirectory = (dir_ / "missing").string();
  std::string error;
  EXPECT_EQ(platform::Process::spawn(o, &error), nullptr);
  EXPECT_FALSE(error.empty());
}

TEST_F(ProcessFiles, RunsAsAnotherUserWhenRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Case {
    std::vector<std::string> args;
    std::optional<gid_t> gid;
    std::string expected;
  };
  // `id -u` prints the effective user and `id -ru` the real one; both must change, since a process
  // whose real user is still root could switch back.
  const Case cases[] = {
      {{"-u"}, std::nullopt, "65534\n"},
      {{"-ru"}, std::nullopt, "65534\n"},
      {{"-g"}, 65534, "65534\n"},
      {{"-G"}, 65534, "65534\n"},  // root's supplementary groups are gone
  };
  for (const auto& c : cases) {
    ProcessOptions o;
    o.executable = "/usr/bin/id";
    o.arguments = c.args;
    o.uid = 65534;
    o.gid = c.gid;
    auto r = platform::runProcess(o, 30s);
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.standardOutput, c.expected) << c.args[0];
  }

  // The forked start keeps the rest of the options: working directory, environment, pipes.
  ProcessOptions o = child("streams");
  // Replaces the test binary set by child(), and the environment below replaces its mode, so only
  // the default pipes remain from it.
  o.executable = "/usr/bin/env";
  o.uid = 65534;
  o.gid = 65534;
  o.workingDirectory = "/";
  o.extraEnvironment = {{"PLOMAR_TEST_ONLY_CHILD", "yes"}};
  auto r = platform::runProcess(o, 30s);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_NE(r.standardOutput.find("PLOMAR_TEST_ONLY_CHILD=yes\n"), std::string::npos);

  ProcessOptions missing;
  missing.executable = "/nonexistent/program";
  // The program is looked for in a child that is to run as another user, yet the failure must
  // still reach the parent as "not started".
  missing.uid = 65534;
  EXPECT_FALSE(platform::runProcess(missing).started);
}
