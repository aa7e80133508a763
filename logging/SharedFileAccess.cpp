#include "logging/SharedFileAccess.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/Text.h"

namespace fs = std::filesystem;

namespace {

void shareLike(const std::string& path, const struct stat& parent) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  if (::geteuid() == 0) (void)::lchown(path.c_str(), parent.st_uid, parent.st_gid);
  (void)::chmod(path.c_str(), S_ISDIR(st.st_mode) ? 0770 : 0660);
}

bool parentStat(const std::string& path, struct stat& parent) {
  const std::string folder = platform::text::deletingLastPathComponent(path);
  return ::stat(folder.empty() ? "." : folder.c_str(), &parent) == 0 && S_ISDIR(parent.st_mode);
}

}  // namespace

bool SharedFileAccess::createFolders(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const std::string parent = platform::text::deletingLastPathComponent(path);
  if (!parent.empty() && parent != path && !createFolders(parent)) return false;
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  shareLikeParent(path);
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void SharedFileAccess::shareLikeParent(const std::string& path) {
  struct stat parent {};
  if (parentStat(path, parent)) shareLike(path, parent);
}

void SharedFileAccess::shareTreeLikeParent(const std::string& path) {
  struct stat parent {};
  if (!parentStat(path, parent)) return;
  shareLike(path, parent);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(path, ec))) return;
  for (fs::recursive_directory_iterator it(path, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    shareLike(it->path().string(), parent);
  }
}

bool SharedFileAccess::moveFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return true;
  if (ec != std::errc::cross_device_link) return false;
  if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec)) {
    fs::remove(to, ec);
    return false;
  }
  fs::remove(from, ec);
  return true;
}
