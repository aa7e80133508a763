/*
 * Decides whether an account may restore into a path and, on request, creates the folders missing
 * there. Both entry points cut the path into a resolved existing folder and the names still
 * missing below it. The check compares that folder with the account's home and the media roots,
 * then asks for write and search access on the account's behalf. Preparing runs the check first,
 * splits the path again and works down the missing names from one open folder descriptor to the
 * next.
 */
#include "operations/RestoreLocation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/AccountRights.h"
#include "platform/HostPaths.h"
#include "platform/Text.h"

namespace operations {

namespace text = platform::text;

namespace {

std::string realOf(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// The canonical form: the real path of the longest existing prefix, then the missing components.
struct Split {
  std::string existing;
  std::vector<std::string> missing;
};

// With only /home/alice/Restored present, /home/alice/Restored/a/b gives that folder's real path
// and {"a", "b"}. A regular file as the longest existing prefix gives nullopt.
std::optional<Split> splitPath(const std::string& given) {
  if (given.empty() || given[0] != '/') return std::nullopt;
  // Refused before the path is standardized: after a symlink, ".." names a different folder on
  // disk than it does in the text.
  for (const std::string& part : text::split(given, "/")) {
    if (part == "..") return std::nullopt;
  }
  std::string path = text::standardizePath(given);
  std::vector<std::string> missing;
  while (true) {
    struct stat st {};
    // lstat also stops at a dangling link, which realOf then fails to resolve; stat would count
    // the link as a missing folder.
    if (::lstat(path.c_str(), &st) == 0) break;
    if (path == "/") return std::nullopt;
    missing.insert(missing.begin(), text::lastPathComponent(path));
    path = text::deletingLastPathComponent(path);
    if (path.empty()) path = "/";
  }
  std::string real = realOf(path);
  if (real.empty()) return std::nullopt;
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return Split{real, missing};
}

}  // namespace

RestoreLocationResult checkRestoreLocation(const std::string& path, const std::string& account) {
  RestoreLocationResult r;
  const std::optional<platform::AccountRights> who = platform::accountRightsOf(account);
  const std::string home = realOf(platform::hostpaths::homeForUser(account).value_or(""));
  std::optional<Split> split = splitPath(path);
  if (!who || !split) {
    r.reason = "The restore location is not a folder path the account can use";
    return r;
  }
  bool underRoot = !home.empty() && text::isPathAtOrBelow(split->existing, home);
  if (!underRoot) {
    for (const std::string& media : platform::hostpaths::mediaRoots()) {
      const std::string m = realOf(media);
      // A media root itself does not count, so a new name directly under it is refused too: its
      // existing part is the root.
      if (!m.empty() && text::isPathAtOrBelow(split->existing, m) && split->existing != m) underRoot = true;
    }
  }
  if (!underRoot) {
    r.reason = "The restore location lies outside the account's home and its mounted volumes";
    return r;
  }
  // Asked as the account: it must reach the folder and may write into it.
  if (!platform::accountMayAccess(*who, AT_FDCWD, split->existing.c_str(), W_OK | X_OK)) {
    r.reason = "The account may not write to the restore location";
    return r;
  }
  r.accepted = true;
  r.path = split->existing;
  for (const std::string& m : split->missing) r.path = text::appendingPathComponent(r.path, m);
  return r;
}

RestoreLocationResult prepareRestoreLocation(const std::string& path, const std::string& account) {
  RestoreLocationResult r = checkRestoreLocation(path, account);
  if (!r.accepted) return r;
  const std::optional<platform::AccountRights> who = platform::accountRightsOf(account);
  std::optional<Split> split = splitPath(path);
  if (!who || !split) return RestoreLocationResult{false, "", "The restore location changed while it was checked"};
  // Nothing to create, so an existing folder keeps its owner.
  if (split->missing.empty()) return r;
  // Opened by the account's own lookup, so a folder swapped in on the way is one it may reach.
  int fd = platform::openFolderAsAccount(*who, split->existing);
  if (fd < 0 || !platform::accountMayAccess(*who, fd, "", W_OK | X_OK)) {
    if (fd >= 0) ::close(fd);
    return RestoreLocationResult{false, "", "The restore location cannot be opened"};
  }
  for (const std::string& name : split->missing) {
    bool created = false;
    // A name that already exists leaves created false; the openat below then accepts it only if it
    // is a real folder, not a link.
    if (::mkdirat(fd, name.c_str(), 0755) == 0) created = true;
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    if (next < 0) return RestoreLocationResult{false, "", "The restore location cannot be created"};
    fd = next;
    if (created && ::fchown(fd, who->uid, who->gid) != 0) {
      ::close(fd);
      return RestoreLocationResult{false, "", "The restore location cannot be handed to the account"};
    }
  }
  ::close(fd);
  return r;
}

}  // namespace operations
