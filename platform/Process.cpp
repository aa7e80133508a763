#include "platform/Process.h"

#include "platform/ChildRecords.h"
#include "platform/FileIO.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

// Direct system calls: this glibc's <sys/pidfd.h> declares them without C linkage.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int signalPidfd(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

std::string errorText(int e) { return std::generic_category().message(e); }

using Fd = platform::fileio::UniqueFd;

// Descriptors handed to the child are kept above 0..2, so that dup2() onto a standard descriptor
// never meets itself (which would leave the close-on-exec flag set).
Fd aboveStandard(Fd fd) {
  if (fd.get() < 0 || fd.get() > 2) return fd;
  return Fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
}

bool isExecutableFile(const std::string& path, int* err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *err = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
    return false;
  }
  if (::access(path.c_str(), X_OK) != 0) {
    *err = errno;
    return false;
  }
  return true;
}

std::string absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return path;
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return cwd + "/" + path;
}

// The file to execute, checked here so that a missing program fails at start and not as an
// exit status of the child. Relative paths are taken against the parent's folder, also when the
// child is given another working directory.
std::optional<std::string> resolveExecutable(const std::string& name, std::string* why) {
  if (name.empty()) {
    *why = "no executable given";
    return std::nullopt;
  }
  int err = 0;
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name, &err)) return absolute(name);
    *why = name + ": " + errorText(err);
    return std::nullopt;
  }
  const char* envPath = ::getenv("PATH");
  std::string path = envPath ? envPath : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (isExecutableFile(candidate, &err)) return absolute(candidate);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  *why = name + ": not found on PATH";
  return std::nullopt;
}

std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& extra,
                                          const std::vector<std::string>& removed) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string key = entry.substr(0, entry.find('='));
    if (extra.count(key) == 0 && std::find(removed.begin(), removed.end(), key) == removed.end())
      env.push_back(std::move(entry));
  }
  for (const auto& [key, value] : extra) env.push_back(key + "=" + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Children whose Process went away while they still ran: reaped when they are seen to have
// exited, at the next spawn or destruction, so that they do not stay zombies.
struct Abandoned {
  pid_t pid;
  bool recorded;
};
std::mutex abandonedMutex;
std::vector<Abandoned> abandoned;

void reapAbandoned() {
  std::lock_guard lock(abandonedMutex);
  std::erase_if(abandoned, [](const Abandoned& a) {
    if (::waitpid(a.pid, nullptr, WNOHANG) == 0) return false;
    if (a.recorded) childrecords::remove(a.pid);
    return true;
  });
}

// The one thread that starts children which end with this process: the kernel sends their
// signal when the thread that forked them ends, so it must live as long as the process. It is
// never joined; it blocks every signal, so none meant for the process lands on it.
class SpawnerThread {
 public:
  static SpawnerThread& shared() {
    static SpawnerThread* const instance = new SpawnerThread();  // never destroyed
    return *instance;
  }

  template <typename F>
  auto run(F work) -> decltype(work()) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  SpawnerThread() {
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread([this] { loop(); }).detach();
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  [[noreturn]] void loop() {
    for (;;) {
      std::function<void()> next;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      next();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

struct ChildIo {
  Fd in;   // /dev/null
  Fd out;  // what the child gets as 1, -1 to inherit
  Fd err;  // what the child gets as 2, -1 to inherit
  Fd outRead;
  Fd errRead;
};

bool openOutput(const ProcessOutput& o, Fd& child, Fd& parentRead, std::string* why) {
  switch (o.kind) {
    case ProcessOutput::Kind::Inherit:
      return true;
    case ProcessOutput::Kind::Null:
      child = Fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
      if (child.get() < 0) *why = "/dev/null: " + errorText(errno);
      break;
    case ProcessOutput::Kind::File:
      child = Fd(::open(o.path.c_str(),
                        O_WRONLY | O_CREAT | O_CLOEXEC | (o.append ? O_APPEND : O_TRUNC), 0644));
      if (child.get() < 0) *why = o.path + ": " + errorText(errno);
      break;
    case ProcessOutput::Kind::Pipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) {
        *why = "pipe: " + errorText(errno);
        return false;
      }
      parentRead = Fd(fds[0]);
      child = Fd(fds[1]);
      break;
    }
  }
  if (child.get() < 0) return false;
  child = aboveStandard(std::move(child));
  if (child.get() < 0) *why = "descriptor: " + errorText(errno);
  return child.get() >= 0;
}

struct Identity {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

// The user, primary group and supplementary groups to switch to; empty when nothing changes.
std::optional<Identity> identityFor(const ProcessOptions& options, std::string* why, bool* ok) {
  *ok = true;
  if (!options.uid && !options.gid) return std::nullopt;
  uid_t uid = options.uid.value_or(::geteuid());
  gid_t gid = options.gid.value_or(::getegid());
  if (::geteuid() != 0) {
    if (uid == ::geteuid() && gid == ::getegid()) return std::nullopt;
    *why = "running as another user needs root";
    *ok = false;
    return std::nullopt;
  }
  Identity id{uid, gid, {}};
  if (options.uid) {
    std::vector<char> buffer(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found) {
      if (!options.gid) id.gid = pw.pw_gid;
      int count = 32;
      id.groups.resize(count);
      if (::getgrouplist(pw.pw_name, id.gid, id.groups.data(), &count) < 0) {
        id.groups.resize(count);
        ::getgrouplist(pw.pw_name, id.gid, id.groups.data(), &count);
      }
      id.groups.resize(std::max(count, 0));
    } else if (!options.gid) {
      // Without a passwd entry there is no primary group to take; keeping root's would be wrong.
      *why = "no account for uid " + std::to_string(uid) + "; a gid is needed";
      *ok = false;
      return std::nullopt;
    }
  }
  if (id.groups.empty()) id.groups.push_back(id.gid);
  return id;
}

// Where the forked child failed before exec, sent back over a close-on-exec pipe.
struct ChildFailure {
  int stage;
  int error;
};
const char* const kStages[] = {"dup2", "chdir", "setgroups", "setgid", "setuid", "exec", "parent death signal"};

[[noreturn]] void childFail(int pipeFd, int stage) {
  ChildFailure f{stage, errno};
  ssize_t unused = ::write(pipeFd, &f, sizeof f);
  (void)unused;
  ::_exit(127);
}

// What a child does between its start and exec: only async-signal-safe calls, on memory of its
// own (its stack) or read-only.
struct ChildStart {
  const std::optional<Identity>* id;
  bool endWithParent;
  const char* path;
  char* const* argv;
  char* const* envp;
  const ChildIo* io;
  const char* dir;
  pid_t parent;
  int reportFd;
  long maxFd;
  const int* passed;
  int passedCount;
};

[[noreturn]] void runChild(const ChildStart& c) {
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    ::sigaction(sig, &sa, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::dup2(c.io->in.get(), 0) < 0) childFail(c.reportFd, 0);
  if (c.io->out.get() >= 0 && ::dup2(c.io->out.get(), 1) < 0) childFail(c.reportFd, 0);
  if (c.io->err.get() >= 0 && ::dup2(c.io->err.get(), 2) < 0) childFail(c.reportFd, 0);
  // Passed descriptors go to 3, 4, ...: each is first moved above those places, the report pipe
  // too, so that none is closed by another's move.
  int report = c.reportFd;
  const int firstFree = 3 + c.passedCount;
  if (c.passedCount > 0) {
    report = ::fcntl(c.reportFd, F_DUPFD_CLOEXEC, firstFree);
    if (report < 0) childFail(c.reportFd, 0);
    int moved[kMaxPassedDescriptors];
    for (int i = 0; i < c.passedCount; ++i) {
      moved[i] = ::fcntl(c.passed[i], F_DUPFD_CLOEXEC, firstFree);
      if (moved[i] < 0) childFail(report, 0);
    }
    for (int i = 0; i < c.passedCount; ++i) {
      if (::dup2(moved[i], 3 + i) < 0) childFail(report, 0);
    }
  }
  if (c.dir && ::chdir(c.dir) != 0) childFail(report, 1);
  if (const std::optional<Identity>& id = *c.id) {
    if (::setgroups(id->groups.size(), id->groups.data()) != 0) childFail(report, 2);
    if (::setgid(id->gid) != 0) childFail(report, 3);
    if (::setuid(id->uid) != 0) childFail(report, 4);
  }
  // After the change of user, which clears it. A parent already gone before it was set
  // would never send it: the child then ends itself.
  if (c.endWithParent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFail(report, 6);
    if (::getppid() != c.parent) ::_exit(127);
  }
  if (::close_range(firstFree, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = firstFree; fd < c.maxFd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execve(c.path, c.argv, c.envp);
  childFail(report, 5);
}

int childEntry(void* start) { runChild(*static_cast<const ChildStart*>(start)); }

// Starts a child that shares this process's memory until its exec, on a stack of its own, with
// this thread suspended meanwhile (as posix_spawn does): nothing of the parent's address space
// is copied, and the exec has no copy to tear down. Only for a child that keeps this process's
// user: the identity change goes through the C library's calls for every thread of a process,
// which a child sharing the parent's memory must not make.
pid_t cloneSharingMemory(ChildStart& start) {
  constexpr std::size_t kStack = 256 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  const pid_t pid = ::clone(childEntry, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int error = errno;
  ::munmap(stack, kStack);
  errno = error;
  return pid;
}

// fork + exec for a child that runs as another user or ends with this process (posix_spawn can
// do neither); a child that keeps the user starts without a copy of this process's memory.
pid_t forkAs(const std::optional<Identity>& id, bool endWithParent, const std::string& path, char* const* argv, char* const* envp,
             const ChildIo& io, const std::string& workingDirectory, const std::vector<int>& passed, std::string* why) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    *why = "pipe: " + errorText(errno);
    return -1;
  }
  long maxFd = ::sysconf(_SC_OPEN_MAX);
  if (maxFd < 0 || maxFd > 65536) maxFd = 65536;
  ChildStart start{&id, endWithParent, path.c_str(), argv, envp, &io,
                   workingDirectory.empty() ? nullptr : workingDirectory.c_str(), ::getpid(), report[1], maxFd,
                   passed.data(), static_cast<int>(passed.size())};

  // No handler of this process may run in the child, which shares its memory until the exec.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = -1;
  if (id) {
    pid = ::fork();
    if (pid == 0) runChild(start);
  } else {
    pid = cloneSharingMemory(start);
  }
  int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    *why = "fork: " + errorText(forkError);
    return -1;
  }
  ChildFailure f{};
  ssize_t n;
  do {
    n = ::read(report[0], &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof f)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    *why = std::string(kStages[std::clamp(f.stage, 0, 6)]) + ": " + errorText(f.error);
    return -1;
  }
  return pid;
}

pid_t spawnPlain(const std::string& path, char* const* argv, char* const* envp, const ChildIo& io,
                 const std::string& workingDirectory, std::string* why) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, io.in.get(), 0);
  if (io.out.get() >= 0) posix_spawn_file_actions_adddup2(&actions, io.out.get(), 1);
  if (io.err.get() >= 0) posix_spawn_file_actions_adddup2(&actions, io.err.get(), 2);
  if (!workingDirectory.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
  // Our own descriptors are close-on-exec; this also closes what other code opened without it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The child starts with no signal blocked and default dispositions, whatever this process
  // has set up for itself (a blocked SIGTERM or an ignored SIGPIPE must not be inherited).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    *why = path + ": " + errorText(rc);
    return -1;
  }
  return pid;
}

}  // namespace

struct Process::Impl {
  pid_t pid = -1;
  Fd pidfd;  // signals reach exactly this child, and poll() sees it exit
  Fd outFd;
  Fd errFd;
  bool outOpen = false;
  bool errOpen = false;
  std::atomic<bool> reaped{false};
  bool recorded = false;  // has a child record until reaped
  bool statusKnown = false;
  int status = 0;
  std::string out;
  std::string err;

  bool tryReap() {
    if (reaped) return true;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    if (r == pid) {
      status = st;
      statusKnown = true;
    }
    // r < 0: someone else reaped it (ECHILD); it is gone, with no status to report.
    reaped = true;
    if (recorded) childrecords::remove(pid);
    return true;
  }

  void readOnce(Fd& fd, bool& open, std::string& into) {
    char buffer[65536];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      open = false;
    }
  }

  // What is in the pipes right now, without waiting for an end: a grandchild may keep them open.
  void drainAvailable(Fd& fd, bool& open, std::string& into) {
    if (!open) return;
    int available = 0;
    if (::ioctl(fd.get(), FIONREAD, &available) != 0) return;
    size_t before = into.size();
    while (open && into.size() - before < static_cast<size_t>(available)) readOnce(fd, open, into);
  }

  bool wait(std::chrono::milliseconds timeout) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    for (;;) {
      if (tryReap()) {
        drainAvailable(outFd, outOpen, out);
        drainAvailable(errFd, errOpen, err);
        return true;
      }
      int waitMs = -1;
      if (timeout.count() >= 0) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return false;
        waitMs = static_cast<int>(std::min<long long>(left, 1 << 30));
      }
      // Without a pidfd the exit is only seen by asking again.
      if (pidfd.get() < 0) waitMs = waitMs < 0 ? 10 : std::min(waitMs, 10);
      pollfd fds[3];
      nfds_t count = 0;
      int outSlot = -1, errSlot = -1;
      if (outOpen) {
        outSlot = static_cast<int>(count);
        fds[count++] = {outFd.get(), POLLIN, 0};
      }
      if (errOpen) {
        errSlot = static_cast<int>(count);
        fds[count++] = {errFd.get(), POLLIN, 0};
      }
      if (pidfd.get() >= 0) fds[count++] = {pidfd.get(), POLLIN, 0};
      int n = ::poll(fds, count, waitMs);
      if (n < 0) {
        if (errno != EINTR) ::poll(nullptr, 0, 10);
        continue;
      }
      if (outSlot >= 0 && fds[outSlot].revents) {
        if (fds[outSlot].revents & POLLNVAL) outOpen = false; else readOnce(outFd, outOpen, out);
      }
      if (errSlot >= 0 && fds[errSlot].revents) {
        if (fds[errSlot].revents & POLLNVAL) errOpen = false; else readOnce(errFd, errOpen, err);
      }
    }
  }
};

Process::Process() : impl_(std::make_unique<Impl>()) {}

Process::~Process() {
  impl_->outFd.reset();
  impl_->errFd.reset();
  if (!impl_->tryReap()) {
    std::lock_guard lock(abandonedMutex);
    abandoned.push_back({impl_->pid, impl_->recorded});
  }
  reapAbandoned();
}

std::unique_ptr<Process> Process::spawn(const ProcessOptions& options, std::string* error) {
  std::string why;
  auto fail = [&](std::string text) -> std::unique_ptr<Process> {
    if (error) *error = std::move(text);
    return nullptr;
  };
  reapAbandoned();

  auto path = resolveExecutable(options.executable, &why);
  if (!path) return fail(why);
  for (const auto& [key, value] : options.extraEnvironment) {
    if (key.empty() || key.find('=') != std::string::npos || key.find('\0') != std::string::npos)
      return fail("invalid environment name \"" + key + "\"");
  }
  if (!options.workingDirectory.empty()) {
    struct stat st {};
    if (::stat(options.workingDirectory.c_str(), &st) != 0)
      return fail(options.workingDirectory + ": " + errorText(errno));
    if (!S_ISDIR(st.st_mode)) return fail(options.workingDirectory + ": " + errorText(ENOTDIR));
  }
  bool idOk = true;
  std::optional<Identity> identity = identityFor(options, &why, &idOk);
  if (!idOk) return fail(why);

  ChildIo io;
  io.in = aboveStandard(Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
  if (io.in.get() < 0) return fail("/dev/null: " + errorText(errno));
  if (!openOutput(options.standardOutput, io.out, io.outRead, &why)) return fail(why);
  const ProcessOutput& o = options.standardOutput;
  const ProcessOutput& e = options.standardError;
  if (e.kind == ProcessOutput::Kind::File && o.kind == ProcessOutput::Kind::File && e.path == o.path) {
    // One file for both: one open description, so the two streams do not overwrite each other.
    io.err = Fd(::fcntl(io.out.get(), F_DUPFD_CLOEXEC, 3));
    if (io.err.get() < 0) return fail("descriptor: " + errorText(errno));
  } else if (!openOutput(e, io.err, io.errRead, &why)) {
    return fail(why);
  }

  std::vector<std::string> args;
  args.reserve(options.arguments.size() + 1);
  args.push_back(options.executable);
  args.insert(args.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> env = childEnvironment(options.extraEnvironment, options.removedEnvironment);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);

  if (options.passedDescriptors.size() > kMaxPassedDescriptors) return fail("too many passed descriptors");
  for (int fd : options.passedDescriptors) {
    if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) return fail("a passed descriptor is not open");
  }
  const std::vector<int>& passed = options.passedDescriptors;
  pid_t pid = -1;
  if (options.endWithParent) {
    pid = SpawnerThread::shared().run([&] {
      pid_t child = forkAs(identity, true, *path, argv.data(), envp.data(), io, options.workingDirectory, passed, &why);
      // Recorded before the next child is started; exec has happened once forkAs returns.
      if (child > 0) childrecords::add(child);
      return child;
    });
  } else if (identity || !passed.empty()) {
    pid = forkAs(identity, false, *path, argv.data(), envp.data(), io, options.workingDirectory, passed, &why);
  } else {
    pid = spawnPlain(*path, argv.data(), envp.data(), io, options.workingDirectory, &why);
  }
  if (pid < 0) return fail(why);

  std::unique_ptr<Process> process(new Process());
  Impl& impl = *process->impl_;
  impl.pid = pid;
  impl.recorded = options.endWithParent;
  impl.pidfd = Fd(openPidfd(pid));
  if (impl.pidfd.get() >= 0) ::fcntl(impl.pidfd.get(), F_SETFD, FD_CLOEXEC);
  impl.outFd = std::move(io.outRead);
  impl.errFd = std::move(io.errRead);
  impl.outOpen = impl.outFd.get() >= 0;
  impl.errOpen = impl.errFd.get() >= 0;
  return process;  // the child's ends of the pipes close with `io`
}

pid_t Process::pid() const { return impl_->pid; }

bool Process::isRunning() { return !impl_->tryReap(); }

bool Process::wait(std::chrono::milliseconds timeout) { return impl_->wait(timeout); }

bool Process::kill(int signal) {
  if (impl_->reaped) return false;
  if (impl_->pidfd.get() >= 0) {
    if (signalPidfd(impl_->pidfd.get(), signal) == 0) return true;
    if (errno != ENOSYS) return false;
  }
  return ::kill(impl_->pid, signal) == 0;
}

std::optional<int> Process::exitCode() const {
  if (!impl_->reaped || !impl_->statusKnown || !WIFEXITED(impl_->status)) return std::nullopt;
  return WEXITSTATUS(impl_->status);
}

std::optional<int> Process::termSignal() const {
  if (!impl_->reaped || !impl_->statusKnown || !WIFSIGNALED(impl_->status)) return std::nullopt;
  return WTERMSIG(impl_->status);
}

const std::string& Process::standardOutput() const { return impl_->out; }
const std::string& Process::standardError() const { return impl_->err; }
int Process::stdoutFd() const { return impl_->outFd.get(); }
int Process::stderrFd() const { return impl_->errFd.get(); }
int Process::exitFd() const { return impl_->pidfd.get(); }

std::string passedDescriptorPath(std::size_t index) { return "/proc/self/fd/" + std::to_string(3 + index); }

RunResult runProcess(const ProcessOptions& options, std::chrono::milliseconds timeout) {
  RunResult result;
  auto process = Process::spawn(options, &result.error);
  if (!process) return result;
  result.started = true;
  if (!process->wait(timeout)) {
    process->kill(SIGKILL);
    process->wait();
    result.timedOut = true;
  }
  result.exitCode = process->exitCode().value_or(-1);
  result.standardOutput = process->standardOutput();
  result.standardError = process->standardError();
  return result;
}

RunResult runProcess(const std::string& executable, const std::vector<std::string>& arguments,
                     std::chrono::milliseconds timeout) {
  ProcessOptions options;
  options.executable = executable;
  options.arguments = arguments;
  return runProcess(options, timeout);
}

}  // namespace platform
