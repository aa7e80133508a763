#pragma once
// Records of the children a process starts with ProcessOptions::endWithParent, so that the next
// start of the same program can end what a crash of the last one left running.
//
// A record is one file per child in the record folder, named by its process id and holding the
// id, the child's start time (clock ticks after boot, from /proc/<pid>/stat) and its executable
// (/proc/<pid>/exe). A process id alone can belong to another process by the time it is read: a
// leftover is ended only when its start time and executable are both still those recorded.
//
// The folder is set once at start-up, before children are started; the other calls may come from
// any thread.

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>

namespace platform::childrecords {

// Where children are recorded from now on (created 0700 when missing); "" stops recording.
void setFolder(const std::string& folder);
std::string folder();

// Records a child that has just been started; nothing when no folder is set or it is gone.
void add(pid_t pid);
// Drops the record of a child that has been reaped.
void remove(pid_t pid);

// The start time and executable of a live process; nullopt when there is none (or a zombie).
struct Identity {
  unsigned long long startTime = 0;
  std::string executable;
  bool operator==(const Identity&) const = default;
};
std::optional<Identity> identityOf(pid_t pid);

struct LeftoverResult {
  int ended = 0;       // recorded children still running, killed and seen gone
  int leftAlone = 0;   // records whose process id now names another process, or none
  int stillRunning = 0;  // killed but not yet gone after the wait
};
// Ends every child recorded in `folder` that still runs (signal 9), waiting up to `waitEach` for
// each to be gone, and removes every record there.
LeftoverResult endLeftovers(const std::string& folder,
                            std::chrono::milliseconds waitEach = std::chrono::seconds(10));

}  // namespace platform::childrecords
