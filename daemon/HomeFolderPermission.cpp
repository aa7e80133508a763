/*
 * Gives an account's owner access to a folder tree inside that account's home, working on open
 * descriptors so that a path swapped midway cannot lead elsewhere. isWithinHome judges the path,
 * accountHolding uses it to find the account, and openOwnTree checks again before it walks down
 * from the home one component at a time. openItem then adjusts the reached folder and openBelow
 * does the same for what lies under it. The owner compared with throughout is the one who owns the
 * home folder.
 */
#include "daemon/HomeFolderPermission.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/Text.h"

namespace homefolderpermission {
namespace {

using platform::fileio::UniqueFd;
namespace fs = std::filesystem;

// Deeper trees than this are not walked: the request names an application folder, not a disk.
constexpr int kMaxDepth = 64;

// The components of `path` below `home` ("" for the home itself).
std::vector<std::string> componentsBelow(const std::string& path, const std::string& home) {
  // The caller has checked that `path` is `home` or below it. With home /home/ann, the path
  // /home/ann/a/b gives "a" and "b"; the + 1 skips the slash.
  if (path.size() == home.size()) return {};
  return platform::text::split(path.substr(home.size() + 1), "/");
}

bool openItem(int fd, const struct stat& st, uid_t owner) {
  if (st.st_uid != owner) return true;
  // Bits are added and none taken away: a folder with 0555 becomes 0755, a file with 0444 becomes
  // 0644. When nothing would change, fchmod is not called.
  const mode_t wanted = st.st_mode | (S_ISDIR(st.st_mode) ? S_IRWXU : (S_IRUSR | S_IWUSR));
  return (wanted & 07777) == (st.st_mode & 07777) || ::fchmod(fd, wanted & 07777) == 0;
}

bool openBelow(int folderFd, uid_t owner, int depth) {
  if (depth > kMaxDepth) return false;
  // closedir closes the descriptor it was given, so the listing runs on a duplicate and `folderFd`
  // stays open for fstatat and openat.
  const int listFd = ::dup(folderFd);
  if (listFd < 0) return false;
  DIR* dir = ::fdopendir(listFd);
  if (!dir) {
    ::close(listFd);
    return false;
  }
  bool ok = true;
  while (struct dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    // The entry may be swapped after fstatat. O_NOFOLLOW refuses a link put there, and O_NONBLOCK
    // keeps the open from hanging on a pipe.
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0);
    UniqueFd fd(::openat(folderFd, name.c_str(), flags));
    // `st` is read again from the opened item, so owner and mode belong to what fchmod will
    // change.
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) continue;
    // A failure is remembered but the walk goes on, so the remaining entries are still handled.
    if (!openItem(fd.get(), st, owner)) ok = false;
    if (S_ISDIR(st.st_mode) && st.st_uid == owner && !openBelow(fd.get(), owner, depth + 1)) ok = false;
  }
  ::closedir(dir);
  return ok;
}

}  // namespace

bool isWithinHome(const std::string& path, const std::string& home) {
  if (path.empty() || path[0] != '/' || home.empty() || home[0] != '/') return false;
  std::error_code ec;
  const std::string realHome = fs::canonical(home, ec).string();
  if (ec) return false;
  // canonical needs an existing path, so a missing folder is refused too.
  const std::string realPath = fs::canonical(path, ec).string();
  // A path that canonicalises to itself passed through no link, "." or "..".
  if (ec || realPath != path) return false;
  // The added slash keeps /home/anna from counting as inside /home/ann.
  return path == realHome || platform::text::startsWith(path, realHome + "/");
}

std::optional<std::string> accountHolding(const std::string& path) {
  for (const std::string& account : platform::hostpaths::localAccounts()) {
    const std::optional<std::string> home = platform::hostpaths::homeForUser(account);
    if (home && isWithinHome(path, *home)) return account;
  }
  return std::nullopt;
}

bool openOwnTree(const std::string& home, const std::string& path) {
  if (!isWithinHome(path, home)) return false;
  std::error_code ec;
  const std::string realHome = fs::canonical(home, ec).string();
  if (ec) return false;
  UniqueFd fd(::open(realHome.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return false;
  const uid_t owner = st.st_uid;
  // Root's own home is not an account's to open.
  if (owner == 0) return false;
  for (const std::string& name : componentsBelow(path, realHome)) {
    UniqueFd next(::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return false;
    fd = std::move(next);
  }
  if (::fstat(fd.get(), &st) != 0 || !openItem(fd.get(), st, owner)) return false;
  // A folder of another owner is left alone along with its contents, and that counts as success.
  return st.st_uid != owner || openBelow(fd.get(), owner, 1);
}

}  // namespace homefolderpermission
