#include "platform/Groups.h"

#include <grp.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

namespace platform {

namespace {

constexpr const char* kGroupFile = "/etc/group";
constexpr auto kLongest = std::chrono::minutes(1);

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  struct timespec changed {};
  bool operator==(const Identity& o) const {
    return device == o.device && inode == o.inode && size == o.size && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
  }
};

Identity groupFileIdentity() {
  Identity id;
  struct stat st {};
  if (::stat(kGroupFile, &st) == 0) {
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.changed = st.st_ctim;
  }
  return id;
}

// The kernel's reports on the group file, so that an answer is checked without a look at the file:
// the folder holding it is watched for the name (a new file renamed over it, the file made or
// removed, a write through the name) and the file itself for writes through any other path to it.
// Every report on it, or a lost report, starts a new generation, and every answer kept from an
// older one is asked again. Watched first and then asked, so a change in between is a report.
class GroupFileWatch {
 public:
  ~GroupFileWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The current generation after taking in the reports; 0 when the file cannot be watched (the
  // caller then looks at the file itself). gMutex held.
  std::uint64_t generation() {
    if (broken_) return 0;
    if (fd_ < 0 && !open()) return 0;
    drain();
    if (fileWatch_ < 0 && !watchFile()) return 0;
    return generation_;
  }

 private:
  bool open() {
    const char* slash = std::strrchr(kGroupFile, '/');
    const std::string folder(kGroupFile, static_cast<std::size_t>(slash - kGroupFile));
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return fail();
    const std::uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                               IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
    if (::inotify_add_watch(fd_, folder.c_str(), mask) < 0) return fail();
    return true;
  }
  bool watchFile() {
    // Only a plain file: a link's target could change with no report here.
    struct stat st {};
    if (::lstat(kGroupFile, &st) != 0 || !S_ISREG(st.st_mode)) return fail();
    fileWatch_ = ::inotify_add_watch(fd_, kGroupFile, IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DONT_FOLLOW);
    if (fileWatch_ < 0) return fail();
    ++generation_;  // reports from before the watch was on the file were not seen
    return true;
  }
  void drain() {
    const char* name = std::strrchr(kGroupFile, '/') + 1;
    alignas(struct inotify_event) char events[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, events, sizeof events);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        fail();
        return;
      }
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
        // Without a name: the folder itself, the file's own watch, or a lost report.
        if (event->len == 0 || std::strcmp(event->name, name) == 0) {
          ++generation_;
          // The file's watch ends with the file; the next look watches the one the name has now.
          if (event->wd == fileWatch_ || event->len != 0 || (event->mask & IN_Q_OVERFLOW) != 0) {
            if (fileWatch_ >= 0) ::inotify_rm_watch(fd_, fileWatch_);
            fileWatch_ = -1;
          }
        }
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
    }
  }
  bool fail() {
    broken_ = true;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return false;
  }

  int fd_ = -1;
  int fileWatch_ = -1;
  bool broken_ = false;
  std::uint64_t generation_ = 1;
};

struct Kept {
  std::optional<gid_t> gid;
  Identity file;            // when the file is not watched
  std::uint64_t generation;  // when it is
  std::chrono::steady_clock::time_point asked;
};

std::mutex gMutex;
std::map<std::string, Kept> gKept;
GroupFileWatch gWatch;

std::optional<gid_t> ask(const std::string& name) {
  struct group entry {};
  struct group* found = nullptr;
  std::vector<char> buffer(16384);
  for (;;) {
    const int rc = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 22)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || !found) return std::nullopt;
    return found->gr_gid;
  }
}

}  // namespace

std::optional<gid_t> groupIdNamed(const std::string& name) {
  const auto now = std::chrono::steady_clock::now();
  std::uint64_t generation = 0;
  Identity file;
  {
    std::lock_guard lock(gMutex);
    generation = gWatch.generation();
    if (generation == 0) file = groupFileIdentity();
    auto it = gKept.find(name);
    if (it != gKept.end() && now - it->second.asked < kLongest &&
        (generation != 0 ? it->second.generation == generation : it->second.file == file))
      return it->second.gid;
  }
  // Asked outside the lock: a name service may take its time.
  const std::optional<gid_t> gid = ask(name);
  std::lock_guard lock(gMutex);
  gKept[name] = Kept{gid, file, generation, now};
  return gid;
}

void forgetGroupIds() {
  std::lock_guard lock(gMutex);
  gKept.clear();
}

}  // namespace platform
