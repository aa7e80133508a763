#include "operations/RestoreStaging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/FileIO.h"

namespace operations {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::vector<std::string> entriesOf(int dirFd) {
  std::vector<std::string> names;
  const int dup = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return names;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

// Removes whatever stands at `name` (a link is removed itself, a folder with what it holds).
void removeAt(int dirFd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    const int fd = ::openat(dirFd, name.c_str(), kDirFlags);
    if (fd >= 0) {
      for (const std::string& child : entriesOf(fd)) removeAt(fd, child);
      ::close(fd);
    }
    ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
  } else {
    ::unlinkat(dirFd, name.c_str(), 0);
  }
}

// Gives the tree below `dirFd` to the account, children before their folder: while a folder is
// still root's, nobody else can add an entry to it, so nothing planted there is handed over.
void chownTree(int dirFd, uid_t uid, gid_t gid) {
  for (const std::string& name : entriesOf(dirFd)) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const int fd = ::openat(dirFd, name.c_str(), kDirFlags);
      if (fd >= 0) {
        chownTree(fd, uid, gid);
        ::close(fd);
      }
    }
    if ((S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) && (st.st_uid != uid || st.st_gid != gid)) {
      ::fchownat(dirFd, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
    }
  }
}

bool mergeInto(int from, int to, uid_t uid, gid_t gid, std::string* error) {
  bool ok = true;
  for (const std::string& name : entriesOf(from)) {
    struct stat st {};
    if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      struct stat there {};
      const bool exists = ::fstatat(to, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
      if (!exists) {
        // Nothing of that name yet: the whole folder moves at once, handed over from the bottom.
        const int src = ::openat(from, name.c_str(), kDirFlags);
        if (src >= 0) {
          chownTree(src, uid, gid);
          if (st.st_uid != uid || st.st_gid != gid) ::fchown(src, uid, gid);
          ::close(src);
        }
        if (::renameat(from, name.c_str(), to, name.c_str()) == 0) continue;
      }
      if (exists && S_ISLNK(there.st_mode)) {
        ::unlinkat(to, name.c_str(), 0);  // a link in the way is replaced, never entered
      } else if (exists && !S_ISDIR(there.st_mode)) {
        ok = false;  // a file of the account's own stays; the folder is not restored over it
        if (error) *error = "a file stands where the folder " + name + " goes";
        continue;
      }
      if (!exists || S_ISLNK(there.st_mode)) {
        if (::mkdirat(to, name.c_str(), st.st_mode & 07777) == 0) {
          ::fchownat(to, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
        }
      }
      const int src = ::openat(from, name.c_str(), kDirFlags);
      const int dst = ::openat(to, name.c_str(), kDirFlags);
      if (src >= 0 && dst >= 0) {
        ok = mergeInto(src, dst, uid, gid, error) && ok;
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(dst, times);
      } else {
        ok = false;
        if (error) *error = "cannot enter " + name;
      }
      if (src >= 0) ::close(src);
      if (dst >= 0) ::close(dst);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;  // the engine restores files and folders only
    if (st.st_uid != uid || st.st_gid != gid) ::fchownat(from, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
    struct stat there {};
    if (::fstatat(to, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(there.st_mode)) {
      ok = false;  // a folder of the account's own stays; the file is not restored over it
      if (error) *error = "a folder stands where the file " + name + " goes";
      continue;
    }
    // rename replaces a file or a link at the target itself; it never writes through it.
    if (::renameat(from, name.c_str(), to, name.c_str()) != 0) {
      ok = false;
      if (error) *error = "cannot move " + name + ": " + std::strerror(errno);
    }
  }
  return ok;
}

}  // namespace

std::string makeRestoreStaging(const std::string& location) {
  static std::atomic<unsigned> serial{0};
  const int fd = ::open(location.c_str(), kDirFlags);
  if (fd < 0) return "";
  const std::string name = ".restore-staging-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  removeAt(fd, name);
  const bool made = ::mkdirat(fd, name.c_str(), 0700) == 0;
  ::close(fd);
  if (!made) return "";
  std::string base = location;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/" + name;
}

bool mergeRestoreStaging(const std::string& staging, const std::string& location, uid_t uid, gid_t gid,
                         std::string* error) {
  const int to = ::open(location.c_str(), kDirFlags);
  const std::size_t slash = staging.rfind('/');
  if (to < 0 || slash == std::string::npos) {
    if (to >= 0) ::close(to);
    if (error) *error = "the restore location cannot be opened";
    return false;
  }
  const std::string name = staging.substr(slash + 1);
  const int from = ::openat(to, name.c_str(), kDirFlags);
  bool ok = from >= 0 && mergeInto(from, to, uid, gid, error);
  if (from >= 0) ::close(from);
  removeAt(to, name);
  ::close(to);
  return ok;
}

}  // namespace operations
