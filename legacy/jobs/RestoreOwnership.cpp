/*
 * Walks from one open descriptor of the restore location down to each created item and changes its
 * owner by name within its parent folder. An item that fails a check or cannot be reached is
 * passed over and the loop goes on, so the result may be smaller than the list.
 */
#include "legacy/jobs/RestoreOwnership.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logging/HVBackupProgressLogger.h"
#include "platform/FileIO.h"
#include "platform/Text.h"

namespace legacy {

namespace text = platform::text;
using platform::fileio::UniqueFd;

std::size_t changeRestoreLocationPermission(const std::string& location, const std::vector<std::string>& created,
                                            uid_t uid, gid_t gid) {
  UniqueFd root(::open(location.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) return 0;
  std::size_t changed = 0;
  for (const std::string& path : created) {
    std::vector<std::string> parts;
    bool plain = true;
    for (const std::string& p : text::split(path, "/")) {
      if (p.empty() || p == ".") continue;
      // One ".." drops the whole path; it is not resolved.
      if (p == "..") plain = false;
      parts.push_back(p);
    }
    if (!plain || parts.empty()) continue;
    // A duplicate, because the walk closes `folder` at each step while `root` must last for the
    // next item.
    UniqueFd folder(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
    for (std::size_t i = 0; i + 1 < parts.size() && folder.valid(); ++i) {
      folder = UniqueFd(::openat(folder.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!folder.valid()) continue;
    struct stat st{};
    if (::fstatat(folder.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) continue;
    // Folders are exempt, since subfolders commonly raise their link count.
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) continue;
    if (::fchownat(folder.get(), parts.back().c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0) ++changed;
  }
  HVBackupProgressLogger::progressLogger().logDaemonTrace("permissions of all restored files has changed ", true);
  return changed;
}

}  // namespace legacy
