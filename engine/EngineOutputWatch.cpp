#include "engine/EngineOutputWatch.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <utility>

#include "platform/Dispatch.h"
#include "platform/Process.h"

namespace {

using Clock = std::chrono::steady_clock;

int millisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Closing an inotify instance waits for the kernel to retire its watches, often a scheduler grace
// period of several milliseconds. The runner must not wait for that between one engine run and
// the next, so the descriptor is closed on a thread of its own. The queue is never destroyed:
// it outlives every runner, also at exit.
void closeInBackground(int fd) {
  static platform::ThreadQueue* closer = new platform::ThreadQueue("engineOutputWatchClose");
  closer->async([fd] { ::close(fd); });
}

bool readable(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

}  // namespace

EngineOutputWatch::EngineOutputWatch(const std::vector<std::string>& counted, int wakeFd,
                                     const std::vector<std::string>& alsoWatched)
    : wakeFd_(wakeFd) {
  std::vector<std::string> paths = counted;
  paths.insert(paths.end(), alsoWatched.begin(), alsoWatched.end());
  for (std::size_t index = 0; index < counted.size() && index < 32; ++index) counted_ |= 1u << index;
  inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotifyFd_ < 0) return;
  // Writes, opens and closes of the files, and a file renamed into place. Events of names already
  // unlinked are left out: the engine's files are only read while they exist.
  const uint32_t mask = IN_MODIFY | IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_MOVED_TO | IN_ONLYDIR |
                        IN_EXCL_UNLINK;
  for (std::size_t index = 0; index < paths.size() && index < 32; ++index) {
    const std::string& path = paths[index];
    if (path.empty()) continue;
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    int wd = ::inotify_add_watch(inotifyFd_, folder.c_str(), mask);
    if (wd < 0 || name.empty()) {
      // A folder that cannot be watched: the runner reads on its clock.
      closeInBackground(inotifyFd_);
      inotifyFd_ = -1;
      names_.clear();
      return;
    }
    names_[wd][name] |= 1u << index;
  }
}

EngineOutputWatch::~EngineOutputWatch() {
  if (inotifyFd_ >= 0) closeInBackground(inotifyFd_);
}

bool EngineOutputWatch::drain() {
  if (inotifyFd_ < 0) return false;
  bool about = false;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    ssize_t n = ::read(inotifyFd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED)) {
        // Events were lost or a folder went away: the counts no longer say who holds the files.
        lost_ = true;
        about = true;
        changed_ = ~0u;
        continue;
      }
      if (event->len == 0) continue;  // about a folder itself
      auto watched = names_.find(event->wd);
      if (watched == names_.end()) continue;
      auto name = watched->second.find(event->name);
      if (name == watched->second.end()) continue;
      about = true;
      changed_ |= name->second;
      if ((name->second & counted_) == 0) continue;
      if (event->mask & IN_OPEN) ++opens_;
      if (event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) --opens_;
    }
  }
  return about;
}

unsigned EngineOutputWatch::takeChanged() {
  if (!valid()) return ~0u;
  return std::exchange(changed_, 0u);
}

std::optional<int> EngineOutputWatch::openCount() const {
  if (lost_) return std::nullopt;
  return opens_;
}

bool EngineOutputWatch::woken() const { return readable(wakeFd_); }

void EngineOutputWatch::waitForExit(platform::Process& process, std::chrono::milliseconds readInterval,
                                    const std::function<void()>& read, const Due& due) {
  auto nextRead = Clock::now() + readInterval;
  const int exitFd = process.exitFd();
  bool mayHaveExited = true;
  while (!(mayHaveExited && process.wait(std::chrono::milliseconds(0)))) {
    pollfd fds[2];
    nfds_t count = 0;
    if (exitFd >= 0) fds[count++] = {exitFd, POLLIN, 0};
    if (valid()) fds[count++] = {inotifyFd_, POLLIN, 0};
    int timeout = valid() ? -1 : millisecondsUntil(nextRead);
    const std::optional<Clock::time_point> at = due ? due() : std::nullopt;
    if (at) timeout = timeout < 0 ? millisecondsUntil(*at) : std::min(timeout, millisecondsUntil(*at));
    // Without an exit descriptor the exit is only seen by asking again.
    if (exitFd < 0) timeout = timeout < 0 ? 10 : std::min(timeout, 10);
    const int ready = ::poll(fds, count, timeout);
    mayHaveExited = exitFd < 0 || ready < 0 || (fds[0].revents != 0);
    bool changed = drain();
    const auto now = Clock::now();
    if ((!valid() && now >= nextRead) || (at && now >= *at)) {
      changed = true;
      changed_ = ~0u;
      if (!valid()) nextRead = now + readInterval;
    }
    if (changed) read();
  }
}

void EngineOutputWatch::readLateOutput(std::chrono::milliseconds limit, const std::function<int()>& ownOpen,
                                       const std::function<void()>& read) {
  const auto deadline = Clock::now() + limit;
  auto waitForStop = [&] {
    pollfd p{wakeFd_, POLLIN, 0};
    if (wakeFd_ >= 0 || limit.count() > 0) ::poll(&p, wakeFd_ >= 0 ? 1 : 0, millisecondsUntil(deadline));
  };
  if (woken()) return;
  if (!valid()) {
    waitForStop();
    return;
  }
  changed_ = ~0u;  // everything up to the exit first
  for (;;) {
    drain();
    read();
    // The runner's own first open of a file shows up here too. A holder that keeps writing is
    // read until the limit.
    while (drain() && Clock::now() < deadline) read();
    std::optional<int> open = openCount();
    if (!open) {
      waitForStop();
      return;
    }
    if (*open - ownOpen() <= 0) return;
    const int left = millisecondsUntil(deadline);
    if (left <= 0) return;
    pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    ::poll(fds, wakeFd_ >= 0 ? 2 : 1, left);
    if (woken()) return;
  }
}
