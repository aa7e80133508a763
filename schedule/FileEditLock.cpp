/*
 * Takes an exclusive lock in two stages under one deadline: a timed mutex shared by the threads of
 * this process that use the same path string, then flock on the ".lock" file beside it. The
 * constructor does not report failure itself, so callers must check locked() before they edit. The
 * destructor undoes whichever stages were reached.
 */
#include "schedule/FileEditLock.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <thread>

#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace schedule {

namespace {

namespace safefile = platform::safefile;
using platform::fileio::UniqueFd;

constexpr auto kLockPollStep = std::chrono::milliseconds(5);

std::shared_ptr<std::timed_mutex> mutexFor(const std::string& path) {
  static std::mutex guard;
  static std::map<std::string, std::shared_ptr<std::timed_mutex>> mutexes;
  std::lock_guard lock(guard);
  // A new path gets a null entry here, filled below. Entries are never removed, so later callers
  // with the same path share the same mutex.
  std::shared_ptr<std::timed_mutex>& m = mutexes[path];
  if (!m) m = std::make_shared<std::timed_mutex>();
  return m;
}

// A hard link there to any other file fails the check, so no file but the lock's own is ever
// locked. Root only locks: the lock of an account's own settings file is that account's.
UniqueFd openLockFile(const std::string& path, unsigned mode) {
  UniqueFd fd = safefile::openForAppending(path, mode, true);
  if (!fd.valid()) return fd;
  struct stat st {}, folder {};
  UniqueFd dir = safefile::openFolder(platform::text::deletingLastPathComponent(path));
  if (!dir.valid() || ::fstat(dir.get(), &folder) != 0 || ::fstat(fd.get(), &st) != 0) return UniqueFd();
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_uid != folder.st_uid && st.st_uid != ::geteuid() && ::geteuid() != 0)) {
    platform::trace(platform::TraceKind::Schedule, "Lock file is not a plain file of its own, not used: " + path, true);
    return UniqueFd();
  }
  return fd;
}

}  // namespace

FileEditLock::FileEditLock(const std::string& filePath, std::chrono::milliseconds limit, unsigned mode)
    : mutex_(mutexFor(filePath)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (!mutex_->try_lock_until(deadline)) return;
  // Set before the lock file is opened, so the destructor frees the mutex even when a later step
  // fails and locked() stays false.
  held_ = true;
  fd_ = openLockFile(filePath + ".lock", mode);
  if (!fd_.valid()) return;
  for (;;) {
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
      locked_ = true;
      return;
    }
    // Only a lock held elsewhere or an interrupted call is worth another try.
    if (errno != EWOULDBLOCK && errno != EINTR) return;
    // Tested after an attempt, so even a limit of zero tries flock once.
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(kLockPollStep);
  }
}

FileEditLock::~FileEditLock() {
  // The file lock goes first, so the next thread to get the mutex does not find this object still
  // holding the file.
  if (locked_) (void)::flock(fd_.get(), LOCK_UN);
  if (held_) mutex_->unlock();
}

}  // namespace schedule
