#include "platform/Groups.h"

#include <grp.h>
#include <sys/stat.h>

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

struct Kept {
  std::optional<gid_t> gid;
  Identity file;
  std::chrono::steady_clock::time_point asked;
};

std::mutex gMutex;
std::map<std::string, Kept> gKept;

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
  const Identity file = groupFileIdentity();
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(gMutex);
    auto it = gKept.find(name);
    if (it != gKept.end() && it->second.file == file && now - it->second.asked < kLongest) return it->second.gid;
  }
  // Asked outside the lock: a name service may take its time.
  const std::optional<gid_t> gid = ask(name);
  std::lock_guard lock(gMutex);
  gKept[name] = Kept{gid, file, now};
  return gid;
}

void forgetGroupIds() {
  std::lock_guard lock(gMutex);
  gKept.clear();
}

}  // namespace platform
