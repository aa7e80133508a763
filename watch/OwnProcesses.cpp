/*
 * Decides whether a process belongs to a registered set of programs by comparing executable paths.
 * Registration resolves each path with realpath and a lookup reads the process's /proc link, so
 * both sides are compared in canonical form. One mutex guards the set and is not held during these
 * file system calls.
 */
#include "watch/OwnProcesses.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/Text.h"

namespace watch {

OwnProcesses& OwnProcesses::shared() {
  static OwnProcesses instance;
  return instance;
}

void OwnProcesses::setExecutables(const std::vector<std::string>& paths) {
  std::set<std::string> set;
  for (const std::string& p : paths) {
    if (p.empty()) continue;
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf)) set.insert(buf);
  }
  std::lock_guard lock(mLock);
  // `set` is declared before the lock, so the old entries it now holds are freed after the mutex
  // is released.
  mExecutables.swap(set);
}

std::vector<std::string> OwnProcesses::executables() const {
  std::lock_guard lock(mLock);
  return {mExecutables.begin(), mExecutables.end()};
}

std::string OwnProcesses::executableOf(int pid) {
  if (pid <= 0) return {};
  char link[48];
  std::snprintf(link, sizeof link, "/proc/%d/exe", pid);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link, buf, sizeof buf);
  // readlink cuts a long target without an error, so a result that fills the buffer may be
  // incomplete and is dropped.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  std::string exe(buf, static_cast<std::size_t>(n));
  // An executable replaced on disk (an upgrade) while it runs is still the same program.
  if (platform::text::endsWith(exe, " (deleted)")) exe.resize(exe.size() - 10);
  return exe;
}

bool OwnProcesses::isOwn(int pid) const {
  {
    std::lock_guard lock(mLock);
    if (mExecutables.empty()) return false;
  }
  const std::string exe = executableOf(pid);
  if (exe.empty()) return false;
  // The set may have been replaced during the lookup; the answer follows the newer one.
  std::lock_guard lock(mLock);
  return mExecutables.contains(exe);
}

}  // namespace watch
