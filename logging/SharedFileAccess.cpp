/*
 * Gives files and folders the owner, group and mode that suit the folder they are in. Each entry
 * point first asks who owns the nearest existing folder above the path, picks the matching mode,
 * and leaves the actual change to platform::safefile.
 */
#include "logging/SharedFileAccess.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/SafeFile.h"
#include "platform/Text.h"

namespace {

// In a home, shared with the home's group as the home's owner chooses; in a folder of root's (the
// daemon's session uploads), the daemon's alone: every account is in the daemon's group.
constexpr unsigned kFileMode = 0660;
constexpr unsigned kFolderMode = 0770;
constexpr unsigned kRootsFileMode = 0600;
constexpr unsigned kRootsFolderMode = 0700;

bool inRootsFolder(const std::string& path) {
  // Zeroed so that when no ancestor can be read, the owner counts as root and the stricter modes
  // apply.
  struct stat st {};
  // Climbs to the nearest existing ancestor, since createFolders asks before the parents exist:
  // for /a/b/c with only /a present, the owner of /a decides.
  std::string parent = platform::text::deletingLastPathComponent(path);
  while (::lstat(parent.c_str(), &st) != 0 && parent.size() > 1) parent = platform::text::deletingLastPathComponent(parent);
  return st.st_uid == 0;
}

bool share(const std::string& path) {
  const bool roots = inRootsFolder(path);
  return platform::safefile::shareLikeFolder(path, roots ? kRootsFileMode : kFileMode, roots ? kRootsFolderMode : kFolderMode);
}
constexpr int kMaxDepth = 32;

// Names in a folder opened without following links; empty when it cannot be opened.
std::vector<std::pair<std::string, bool>> entries(const std::string& path) {
  // Names are collected first, so the folder is closed again before shareTree descends.
  std::vector<std::pair<std::string, bool>> out;
  platform::fileio::UniqueFd fd = platform::safefile::openFolder(path);
  if (!fd.valid()) return out;
  DIR* dir = ::fdopendir(fd.release());
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    out.emplace_back(name, e->d_type == DT_DIR);
  }
  ::closedir(dir);
  return out;
}

// The folder is shared before its contents because each child takes its mode from its parent's
// owner at that moment. A failed item does not stop the walk.
void shareTree(const std::string& path, int depth) {
  share(path);
  // The starting folder is depth 0; a folder at depth 32 is still shared, but its contents are
  // not.
  if (depth >= kMaxDepth) return;
  for (const auto& [name, isFolder] : entries(path)) {
    const std::string child = platform::text::appendingPathComponent(path, name);
    if (isFolder) shareTree(child, depth + 1);
    else share(child);
  }
}

}  // namespace

bool SharedFileAccess::createFolders(const std::string& path) {
  return platform::safefile::createFolders(path, inRootsFolder(path) ? kRootsFolderMode : kFolderMode);
}

void SharedFileAccess::shareLikeParent(const std::string& path) {
  std::string item = path;
  while (item.size() > 1 && item.back() == '/') item.pop_back();
  share(item);
}

void SharedFileAccess::shareTreeLikeParent(const std::string& path) {
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  shareTree(folder, 0);
}

bool SharedFileAccess::moveFile(const std::string& from, const std::string& to) {
  // The destination decides the mode: a file moved from a home into a folder of root's gets 0600.
  return platform::safefile::move(from, to, inRootsFolder(to) ? kRootsFileMode : kFileMode);
}
