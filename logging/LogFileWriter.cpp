#include "logging/LogFileWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/HVUtility.h"
#include "platform/FileIO.h"

void writeToFile(const std::string& path, std::string_view text) {
  if (path.empty() || text.empty()) return;
  if (platform::fileio::exists(path)) {
    // The logs folder is writable by local users: a link planted under a log's name is not
    // followed, so this process never appends to a file the link points at.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    while (!text.empty()) {
      const ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  } else {
    platform::fileio::atomicWrite(path, text);
  }
}

// The same answer as the daemon's start-up truncation and periodic cleanup give.
bool shouldRetainLogs() { return HVUtility::shouldRetainLogs(); }

bool clearLogsIfLarger(const std::string& path, std::uint64_t capBytes, bool consultRetention) {
  if (path.empty()) return false;
  // The size first: the retention file only matters for a file that is over its cap.
  const auto size = platform::fileio::fileSize(path);
  if (!size || *size <= capBytes) return false;
  if (consultRetention && shouldRetainLogs()) return false;
  return platform::fileio::atomicWrite(path, "");
}
