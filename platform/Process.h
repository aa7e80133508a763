#pragma once
// Child processes from an executable path and an argument list (posix_spawn; never a shell).
// Standard input is /dev/null.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

struct ProcessOutput {
  enum class Kind { Pipe, File, Null, Inherit };
  Kind kind = Kind::Pipe;
  std::string path;      // for File (created 0644 when missing; one file for both shares one descriptor)
  bool append = false;   // for File
  static ProcessOutput pipe() { return {}; }
  static ProcessOutput null() { return {Kind::Null, {}, false}; }
  static ProcessOutput inherit() { return {Kind::Inherit, {}, false}; }
  static ProcessOutput file(std::string p, bool append = false) { return {Kind::File, std::move(p), append}; }
};

struct ProcessOptions {
  std::string executable;              // absolute path, or looked up on PATH when it has no "/"
  std::vector<std::string> arguments;  // without argv[0]
  std::map<std::string, std::string> extraEnvironment;  // added to the child's environment only
  std::vector<std::string> removedEnvironment;          // left out of the child's environment
  std::string workingDirectory;        // empty: the parent's
  ProcessOutput standardOutput;
  ProcessOutput standardError;
  // Run as this user (the parent must be root), with its account's primary group unless `gid`
  // is given, and its supplementary groups.
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  // The child is killed (signal 9) when this process ends, however it ends, a kill -9 included.
  // Such children are started from one thread that lives as long as the process (the kernel ties
  // the signal to the thread that started the child) and, while a record folder is set (see
  // ChildRecords.h), each has a record there until it is reaped.
  bool endWithParent = false;
  // Open descriptors the child gets as 3, 4, ... (at most kMaxPassedDescriptors), in this order:
  // folders root opened for a child that runs as another user, which reaches them through
  // passedDescriptorPath() whatever the rights on the folders above them. The caller keeps them
  // open until spawn() returns.
  std::vector<int> passedDescriptors;
};

inline constexpr std::size_t kMaxPassedDescriptors = 8;
// The path by which a child reaches its passed descriptor `index`.
std::string passedDescriptorPath(std::size_t index);

// One Process is used from one thread at a time; kill() may also be called from another thread
// while wait() runs (a watchdog).
class Process {
 public:
  // Empty pointer when the program could not be started; `error` then says why.
  static std::unique_ptr<Process> spawn(const ProcessOptions& options, std::string* error = nullptr);
  // Closes pipes; does not kill a running child (see kill()). An exited child is reaped here; one
  // still running is reaped once it has exited, at a later spawn() or ~Process().
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const;
  bool isRunning();
  // Waits for exit; false on time-out. A negative time-out waits for ever.
  // Pipe output is drained while waiting so a chatty child never blocks.
  bool wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));
  bool kill(int signal = 15);
  std::optional<int> exitCode() const;  // set when it exited normally
  std::optional<int> termSignal() const;  // set when a signal ended it
  // Output collected from pipes so far (wait() collects until exit).
  const std::string& standardOutput() const;
  const std::string& standardError() const;
  // Raw pipe descriptors for callers that read incrementally (-1 when not piped). They belong to
  // the Process (do not close them). wait() drains them too: what a caller has not read by then
  // lands in standardOutput()/standardError(). Do not read them on another thread during wait().
  int stdoutFd() const;
  int stderrFd() const;
  // A descriptor that poll() sees readable once the child has exited, for callers that wait on
  // it beside their own descriptors; reap with wait() after. -1 without kernel support. It
  // belongs to the Process.
  int exitFd() const;

 private:
  Process();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct RunResult {
  bool started = false;
  bool timedOut = false;  // the child was killed after the time-out
  int exitCode = -1;      // -1 when it did not exit normally
  std::string standardOutput;
  std::string standardError;
  std::string error;      // why it could not start
};

// Starts, collects both pipes and waits. A timed-out child is killed (SIGKILL).
RunResult runProcess(const ProcessOptions& options,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));
RunResult runProcess(const std::string& executable, const std::vector<std::string>& arguments,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));

}  // namespace platform
