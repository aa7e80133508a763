#include "operations/RestoreStaging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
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

struct Entry {
  std::string name;
  unsigned char type;  // DT_* as the folder listing gives it, DT_UNKNOWN where it gives none
};

std::vector<Entry> typedEntriesOf(int dirFd) {
  std::vector<Entry> entries;
  const int dup = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return entries;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return entries;
  }
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) entries.push_back({e->d_name, e->d_type});
  }
  ::closedir(d);
  return entries;
}

// An entry of a staged folder as the hand-over sees it.
struct HandOverItem {
  std::string name;
  bool folder = false;
  bool handOver = false;  // its owner is to become the account
};

// Everything in the staged tree is this process's engine's own: where the listing names an
// entry's type and the account is another owner, the entry is handed over without a stat of its own.
std::vector<HandOverItem> handOverItemsOf(int dirFd, uid_t uid, gid_t gid) {
  const bool ownerDiffers = uid != ::geteuid() || gid != ::getegid();
  std::vector<HandOverItem> items;
  for (Entry& entry : typedEntriesOf(dirFd)) {
    HandOverItem item;
    item.folder = entry.type == DT_DIR;
    item.handOver = ownerDiffers && (item.folder || entry.type == DT_REG);
    if (!item.handOver) {
      struct stat st {};
      if (::fstatat(dirFd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      item.folder = S_ISDIR(st.st_mode);
      item.handOver = (item.folder || S_ISREG(st.st_mode)) && (st.st_uid != uid || st.st_gid != gid);
    }
    item.name = std::move(entry.name);
    items.push_back(std::move(item));
  }
  return items;
}

// Gives the tree below `dirFd` to the account, children before their folder: while a folder is
// still root's, nobody else can add an entry to it, so nothing planted there is handed over.
void chownTree(int dirFd, uid_t uid, gid_t gid) {
  for (const HandOverItem& item : handOverItemsOf(dirFd, uid, gid)) {
    if (item.folder) {
      const int fd = ::openat(dirFd, item.name.c_str(), kDirFlags);
      if (fd >= 0) {
        chownTree(fd, uid, gid);
        ::close(fd);
      }
    }
    if (item.handOver) ::fchownat(dirFd, item.name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
  }
}

// The same for a whole restored tree: a large restore's hand-over is one ownership change per
// file, so below the first folder that branches the subfolders are shared among a few threads
// (each subtree whole on one of them, and each folder handed over once its subtree is).
void chownTreeShared(int dirFd, uid_t uid, gid_t gid) {
  constexpr std::size_t kThreads = 4;
  const std::vector<HandOverItem> items = handOverItemsOf(dirFd, uid, gid);
  std::vector<const HandOverItem*> folders;
  for (const HandOverItem& item : items)
    if (item.folder) folders.push_back(&item);
  if (folders.size() == 1) {
    const int fd = ::openat(dirFd, folders.front()->name.c_str(), kDirFlags);
    if (fd >= 0) {
      chownTreeShared(fd, uid, gid);
      ::close(fd);
    }
  } else if (!folders.empty()) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i; (i = next++) < folders.size();) {
        const int fd = ::openat(dirFd, folders[i]->name.c_str(), kDirFlags);
        if (fd < 0) continue;
        chownTree(fd, uid, gid);
        ::close(fd);
      }
    };
    std::vector<std::thread> helpers;
    for (std::size_t n = 1; n < std::min(kThreads, folders.size()); ++n) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // no thread to be had: the others take its share
      }
    }
    work();
    for (std::thread& t : helpers) t.join();
  }
  for (const HandOverItem& item : items)
    if (item.handOver) ::fchownat(dirFd, item.name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
}

// Whether the account, opening `path` itself, reaches the folder `fd` is open on.
bool reachesSameFolder(const platform::AccountRights& account, const std::string& path, int fd) {
  const int own = platform::openFolderAsAccount(account, path);
  if (own < 0) return false;
  struct stat a {}, b {};
  const bool same = ::fstat(own, &a) == 0 && ::fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  ::close(own);
  return same;
}

// Whether the regular file `name` in `to`, one its account may read, holds exactly the bytes of
// the staged file `name` in `from` (of `size` bytes). Neither is followed through a link.
bool sameFileThere(int from, int to, const std::string& name, const struct stat& staged, const struct stat& there,
                   const platform::AccountRights& account) {
  if (!S_ISREG(there.st_mode) || there.st_size != staged.st_size) return false;
  // Only what the account could read itself is compared: root learns nothing it could not.
  const bool inGroup = there.st_gid == account.gid ||
                       std::find(account.groups.begin(), account.groups.end(), there.st_gid) != account.groups.end();
  const mode_t bit = there.st_uid == account.uid ? S_IRUSR : inGroup ? S_IRGRP : S_IROTH;
  if ((there.st_mode & bit) == 0) return false;
  const int a = ::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const int b = ::openat(to, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  bool same = a >= 0 && b >= 0;
  struct stat sb {};
  if (same) same = ::fstat(b, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size == staged.st_size;
  char x[65536], y[65536];
  while (same) {
    const ssize_t n = ::read(a, x, sizeof x);
    if (n < 0) {
      same = false;
      break;
    }
    if (n == 0) {
      same = ::read(b, y, 1) == 0;
      break;
    }
    ssize_t got = 0;
    while (got < n) {
      const ssize_t m = ::read(b, y + got, static_cast<std::size_t>(n - got));
      if (m <= 0) break;
      got += m;
    }
    same = got == n && std::memcmp(x, y, static_cast<std::size_t>(n)) == 0;
  }
  if (a >= 0) ::close(a);
  if (b >= 0) ::close(b);
  return same;
}

constexpr const char* kNotPermitted = "Reason : The account may not write to the folder it goes in.";
constexpr const char* kFileInTheWay = "Reason : A file of that name stands where the folder goes.";
constexpr const char* kFolderInTheWay = "Reason : A folder of that name stands where the file goes.";

// One move of a staged tree for one account.
class Merge {
 public:
  Merge(const std::optional<platform::AccountRights>& account, std::vector<RestoreItemLeftOut>* leftOut,
        std::vector<std::string>* alreadyPresent)
      : account_(account), leftOut_(leftOut), alreadyPresent_(alreadyPresent) {}

  bool ok() const { return ok_; }

  void into(int from, int to, const std::string& rel) {
    for (const std::string& name : entriesOf(from)) {
      struct stat st {};
      if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const std::string item = rel.empty() ? name : rel + "/" + name;
      if (S_ISDIR(st.st_mode)) folder(from, to, name, item, st);
      else if (S_ISREG(st.st_mode)) file(from, to, name, item, st);
      // the engine restores files and folders only
    }
  }

 private:
  bool mayPut(int to, const std::string& name) const {
    return account_ && platform::accountMayReplaceEntry(*account_, to, name.c_str());
  }

  // The item stays out: a file is named, a folder names every file it holds.
  void leaveOut(int from, const std::string& name, const std::string& item, bool isFolder, const char* reason) {
    ok_ = false;
    if (!isFolder) {
      if (leftOut_) leftOut_->push_back({item, reason});
      return;
    }
    const int fd = ::openat(from, name.c_str(), kDirFlags);
    if (fd < 0) {
      if (leftOut_) leftOut_->push_back({item, reason});
      return;
    }
    for (const std::string& child : entriesOf(fd)) {
      struct stat st {};
      if (::fstatat(fd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) leaveOut(fd, child, item + "/" + child, S_ISDIR(st.st_mode), reason);
    }
    ::close(fd);
  }

  void folder(int from, int to, const std::string& name, const std::string& item, const struct stat& st) {
    if (!account_) return leaveOut(from, name, item, true, kNotPermitted);
    struct stat there {};
    const bool exists = ::fstatat(to, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && !S_ISDIR(there.st_mode) && !S_ISLNK(there.st_mode)) {
      return leaveOut(from, name, item, true, kFileInTheWay);  // a file of the account's own stays
    }
    const bool created = !exists || S_ISLNK(there.st_mode);
    if (created && !mayPut(to, name)) return leaveOut(from, name, item, true, kNotPermitted);
    const uid_t uid = account_->uid;
    const gid_t gid = account_->gid;
    if (!exists) {
      // Nothing of that name yet: the whole folder moves at once, handed over from the bottom.
      const int src = ::openat(from, name.c_str(), kDirFlags);
      if (src >= 0) {
        chownTreeShared(src, uid, gid);
        if (st.st_uid != uid || st.st_gid != gid) ::fchown(src, uid, gid);
        ::close(src);
      }
      if (::renameat(from, name.c_str(), to, name.c_str()) == 0) return;
    }
    if (exists && S_ISLNK(there.st_mode)) ::unlinkat(to, name.c_str(), 0);  // a link in the way is replaced, never entered
    if (created && ::mkdirat(to, name.c_str(), st.st_mode & 07777) == 0) {
      ::fchownat(to, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
    }
    const int src = ::openat(from, name.c_str(), kDirFlags);
    const int dst = ::openat(to, name.c_str(), kDirFlags);
    if (src >= 0 && dst >= 0) {
      // Each item inside is checked against this folder as the account.
      into(src, dst, item);
      struct stat own {};
      if (::fstat(dst, &own) == 0 && own.st_uid == uid) {
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(dst, times);
      }
    } else {
      leaveOut(from, name, item, true, kNotPermitted);
    }
    if (src >= 0) ::close(src);
    if (dst >= 0) ::close(dst);
  }

  void file(int from, int to, const std::string& name, const std::string& item, const struct stat& st) {
    struct stat there {};
    if (::fstatat(to, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(there.st_mode)) {
      return leaveOut(from, name, item, false, kFolderInTheWay);  // a folder of the account's own stays
    }
    if (!mayPut(to, name)) return leaveOut(from, name, item, false, kNotPermitted);
    // The same file already there stays as it is (its owner, mode and times too): it was present.
    if (::fstatat(to, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && sameFileThere(from, to, name, st, there, *account_)) {
      if (alreadyPresent_) alreadyPresent_->push_back(item);
      return;
    }
    if (st.st_uid != account_->uid || st.st_gid != account_->gid)
      ::fchownat(from, name.c_str(), account_->uid, account_->gid, AT_SYMLINK_NOFOLLOW);
    // rename replaces a file or a link at the target itself; it never writes through it.
    if (::renameat(from, name.c_str(), to, name.c_str()) != 0) {
      ok_ = false;
      if (leftOut_) leftOut_->push_back({item, std::string("Reason : ") + std::strerror(errno)});
    }
  }

  const std::optional<platform::AccountRights>& account_;
  std::vector<RestoreItemLeftOut>* leftOut_;
  std::vector<std::string>* alreadyPresent_;
  bool ok_ = true;
};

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

bool handRestoreStagingTo(const std::string& staging, const platform::AccountRights& account) {
  const int fd = ::open(staging.c_str(), kDirFlags);
  if (fd < 0) return false;
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && st.st_nlink == 2 &&
                  ::fchown(fd, account.uid, account.gid) == 0;
  ::close(fd);
  return ok;
}

bool mergeRestoreStaging(const std::string& staging, const std::string& location,
                         const std::optional<platform::AccountRights>& account, std::vector<RestoreItemLeftOut>* leftOut,
                         std::vector<std::string>* alreadyPresent) {
  const int to = ::open(location.c_str(), kDirFlags);
  const std::size_t slash = staging.rfind('/');
  if (to < 0 || slash == std::string::npos) {
    if (to >= 0) ::close(to);
    if (leftOut) leftOut->push_back({"", "Reason : The restore location cannot be opened."});
    return false;
  }
  const std::string name = staging.substr(slash + 1);
  const int from = ::openat(to, name.c_str(), kDirFlags);
  bool ok = from >= 0;
  if (from >= 0) {
    // The account must reach the location itself, by the same path, to the same folder.
    const std::optional<platform::AccountRights> reaching =
        account && reachesSameFolder(*account, location, to) ? account : std::nullopt;
    Merge merge(reaching, leftOut, alreadyPresent);
    merge.into(from, to, "");
    ok = merge.ok();
    ::close(from);
  }
  removeAt(to, name);
  ::close(to);
  return ok;
}

}  // namespace operations
