/*
 * Loads a regular file into memory under a byte cap, and can hand the bytes on to the property
 * list parser. When reading fails the result is an empty optional, whether the file is missing, of
 * another kind or too large.
 */
#include "backup/UserFileRead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/PropertyList.h"

std::optional<std::string> userfile::readBytes(const std::string& path, std::size_t cap) {
  if (path.empty()) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  // Asked of the open descriptor, not the path, so a rename after open cannot swap the file being
  // judged.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > cap) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The file may grow after fstat, so the cap is tested again here; exactly cap bytes still
    // pass.
    if (out.size() > cap) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

std::optional<platform::Value> userfile::readPlist(const std::string& path, std::size_t cap) {
  std::optional<std::string> bytes = readBytes(path, cap);
  if (!bytes) return std::nullopt;
  return platform::plist::parse(*bytes);
}

bool userfile::isRegularFile(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
