#pragma once
// The advisory lock every process takes around a read-change-write of a file shared between the
// daemon and the monitors (the schedule store, the per-account notification settings): flock on
// "<file>.lock" beside it, plus one mutex per path so threads of one process queue for it. The
// lock file must be a plain file with one name, owned by its folder's owner or this process's
// user (root takes any such lock); nothing here changes its mode or owner.
//
// Safe from any thread and any process; not re-entrant.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "platform/FileIO.h"

namespace schedule {

class FileEditLock {
 public:
  // Waits at most `limit` for the lock of `filePath`; a new lock file gets `mode`.
  FileEditLock(const std::string& filePath, std::chrono::milliseconds limit, unsigned mode);
  ~FileEditLock();
  FileEditLock(const FileEditLock&) = delete;
  FileEditLock& operator=(const FileEditLock&) = delete;
  bool locked() const { return locked_; }

 private:
  std::shared_ptr<std::timed_mutex> mutex_;
  bool held_ = false;
  platform::fileio::UniqueFd fd_;
  bool locked_ = false;
};

}  // namespace schedule
