#include "logging/SharedFileAccess.h"

#include <dirent.h>
#include <unistd.h>

#include <vector>

#include "platform/SafeFile.h"
#include "platform/Text.h"

namespace {

constexpr unsigned kFileMode = 0600;
constexpr unsigned kFolderMode = 0700;
constexpr int kMaxDepth = 32;

// Names in a folder opened without following links; empty when it cannot be opened.
std::vector<std::pair<std::string, bool>> entries(const std::string& path) {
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

void shareTree(const std::string& path, int depth) {
  platform::safefile::shareLikeFolder(path, kFileMode, kFolderMode);
  if (depth >= kMaxDepth) return;
  for (const auto& [name, isFolder] : entries(path)) {
    const std::string child = platform::text::appendingPathComponent(path, name);
    if (isFolder) shareTree(child, depth + 1);
    else platform::safefile::shareLikeFolder(child, kFileMode, kFolderMode);
  }
}

}  // namespace

bool SharedFileAccess::createFolders(const std::string& path) {
  return platform::safefile::createFolders(path, kFolderMode);
}

void SharedFileAccess::shareLikeParent(const std::string& path) {
  std::string item = path;
  while (item.size() > 1 && item.back() == '/') item.pop_back();
  platform::safefile::shareLikeFolder(item, kFileMode, kFolderMode);
}

void SharedFileAccess::shareTreeLikeParent(const std::string& path) {
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  shareTree(folder, 0);
}

bool SharedFileAccess::moveFile(const std::string& from, const std::string& to) {
  return platform::safefile::move(from, to, kFileMode);
}
