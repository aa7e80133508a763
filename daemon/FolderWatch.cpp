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
  // A report on a watched folder itself (a change, a dropped watch) or a full queue ends the
  // period; which one does not matter, since every caller looks again. The metadata of the
  // items inside a watched folder is reported too (with their names): that changes nothing here.
  alignas(struct inotify_event) char events[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, events, sizeof events);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return period_;
    if (n <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
      if (event->len == 0) {
        endPeriod();
        return period_;
      }
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    }
  }
  endPeriod();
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
