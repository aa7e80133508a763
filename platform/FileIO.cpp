/*
 * Answers questions about a path with stat(), which follows links, and hands reading, writing,
 * folder making and removal to safefile, passing its results on unchanged.
 */
#include "platform/FileIO.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/SafeFile.h"

namespace platform::fileio {

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Storing -1 makes a repeated reset(), or the destructor after it, close nothing.
  fd_ = -1;
}

std::optional<std::string> readFile(const std::string& path, std::size_t maxBytes) {
  return safefile::readFile(path, maxBytes);
}

bool atomicWrite(const std::string& path, std::string_view bytes, unsigned mode) {
  return safefile::writeAtomically(path, bytes, mode);
}

bool append(const std::string& path, std::string_view bytes) { return safefile::append(path, bytes, 0644, true); }

bool exists(const std::string& path) {
  struct stat st {};
  // Any failure of stat() counts as absent, such as a parent folder that may not be searched.
  return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::uint64_t> fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

bool createDirectories(const std::string& path, unsigned mode) { return safefile::createFolders(path, mode); }

bool removeFile(const std::string& path) { return safefile::removeFile(path); }

bool removeAll(const std::string& path) {
  // Trailing slashes are cut because "link/" would name the folder behind a link; "/" alone stays.
  std::string item = path;
  while (item.size() > 1 && item.back() == '/') item.pop_back();
  return safefile::removeTree(item);
}

}  // namespace platform::fileio
