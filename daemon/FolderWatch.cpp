#include "daemon/FolderWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

FolderWatch& FolderWatch::shared() {
  static FolderWatch watch;
  return watch;
}

FolderWatch::~FolderWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void FolderWatch::endPeriod() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ++period_;
}

std::uint64_t FolderWatch::quietPeriod() {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return period_;
  // Whatever was reported (a change, a dropped watch, a full queue) ends the period; what it
  // was does not matter, since every caller looks again.
  alignas(struct inotify_event) char events[4096];
  const ssize_t n = ::read(fd_, events, sizeof events);
  if (n > 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) endPeriod();
  return period_;
}

bool FolderWatch::watch(const std::string& folder) {
  if (folder.size() < 2 || folder.front() != '/') return false;
  std::lock_guard lock(mutex_);
  if (fd_ < 0) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return false;
  // Each folder on the way, from the top: a link among them is refused, so the path keeps naming
  // the same folders while none of them is moved or removed.
  for (std::size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
    const bool last = end == std::string::npos;
    const std::string step = last ? folder : folder.substr(0, end);
    std::uint32_t mask = IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_MASK_ADD;
    if (last) mask |= IN_ATTRIB;
    if (!step.empty() && step.back() != '/' && ::inotify_add_watch(fd_, step.c_str(), mask) < 0) return false;
    if (last) return true;
  }
}
