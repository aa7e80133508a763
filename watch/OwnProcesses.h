#pragma once
// The system's own programs, known by their executables: the daemon itself, the transfer engine,
// the helpers it starts and the monitor. A change made by one of them is the system's own work
// (logs, progress files, restored files), never a change to protect.
//
// A process is one of them when its executable (/proc/<pid>/exe) is one of the registered files;
// names are never compared, so another program that takes one of their names is not one of them.
// A process that has ended before its change is judged cannot be looked up and counts as not
// one of them; the folders the system writes in are kept out of protection by the watcher
// itself (CDPController), whatever process wrote there.
//
// Thread safety: one process-wide set; setExecutables() replaces it under a lock, isOwn() may be
// called from any thread at any time.

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace watch {

class OwnProcesses {
 public:
  static OwnProcesses& shared();

  // Replaces the set; each path is made canonical, a path that does not exist is left out.
  void setExecutables(const std::vector<std::string>& paths);
  std::vector<std::string> executables() const;
  bool isOwn(int pid) const;

  // The canonical executable of a running process; empty when it cannot be read.
  static std::string executableOf(int pid);

 private:
  mutable std::mutex mLock;
  std::set<std::string> mExecutables;
};

}  // namespace watch
