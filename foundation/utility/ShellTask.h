#pragma once
// Runs a system command as a child process and hands back what it printed. A command is always
// an executable and an argument list, never a shell line, so no name or path in an argument can
// change what runs. Line selection and field extraction are the caller's, on the returned text.

#include <optional>
#include <string>
#include <vector>

#include "platform/Process.h"

class ShellTask {
 public:
  ShellTask() = delete;

  // A configured, not yet started child process; standard input is the null device.
  static platform::ProcessOptions taskForShellCommand(const std::string& executable,
                                                      const std::vector<std::string>& arguments);
  // Starts the command with standard output and standard error joined into one pipe, reads the
  // pipe to its end and returns everything printed. None when the command cannot be started or
  // its output is not UTF-8. The exit status is not examined. Blocks until the child closes
  // its output.
  static std::optional<std::string> executeShellCommandSynchronously(const std::string& executable,
                                                                     const std::vector<std::string>& arguments);
};
