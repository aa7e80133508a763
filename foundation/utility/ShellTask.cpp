/*
 * Runs an executable with an argument list and captures what it prints through a pipe. The options
 * builder fills in the command, and the synchronous runner adds the redirection, drains the pipe
 * to its end and then waits for the child. Waiting first could hang, since a child that has filled
 * the pipe blocks until someone reads.
 */
#include "foundation/utility/ShellTask.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Utf16.h"

platform::ProcessOptions ShellTask::taskForShellCommand(const std::string& executable,
                                                        const std::vector<std::string>& arguments) {
  platform::ProcessOptions options;
  options.executable = executable;
  options.arguments = arguments;
  return options;
}

std::optional<std::string> ShellTask::executeShellCommandSynchronously(const std::string& executable,
                                                                       const std::vector<std::string>& arguments) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  // Both streams get the same open pipe (one description through /proc), so their lines keep
  // the order in which the child wrote them.
  const std::string writeEnd = "/proc/self/fd/" + std::to_string(fds[1]);
  platform::ProcessOptions options = taskForShellCommand(executable, arguments);
  options.standardOutput = platform::ProcessOutput::file(writeEnd);
  options.standardError = platform::ProcessOutput::file(writeEnd);
  std::unique_ptr<platform::Process> process = platform::Process::spawn(options);
  ::close(fds[1]);
  // The parent's write end is closed before this point, because read would otherwise never report
  // end of file.
  if (!process) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string output;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    // A signal interrupted the read before any data arrived, so it is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  process->wait();
  if (!platform::utf16::isValidUtf8(output)) return std::nullopt;
  return output;
}
