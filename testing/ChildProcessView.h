#pragma once
// What another local account could learn of this test process's children while they run: their
// argument vector and environment as /proc gives them. For tests that start real engine runs
// and must find no secret in either.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace plomartest {

struct ChildView {
  pid_t pid = 0;
  std::vector<std::string> argv;         // /proc/<pid>/cmdline, split at NUL
  std::vector<std::string> environment;  // /proc/<pid>/environ, split at NUL
};

// The children (and their children) of this process whose executable is `executable`, read from
// /proc at the moment of the call.
std::vector<ChildView> runningDescendants(const std::string& executable);

// Waits until at least `count` such children run, for at most `limit`; what was seen last.
std::vector<ChildView> waitForDescendants(const std::string& executable, std::size_t count,
                                          std::chrono::milliseconds limit = std::chrono::seconds(60));

// The first element of `views` (argv or environment) holding `secret`, or "" when none does.
std::string findSecret(const std::vector<ChildView>& views, const std::string& secret);

}  // namespace plomartest
