#include "daemon/DaemonInstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "daemon/NuberoTCPServer.h"
#include "platform/FileIO.h"
#include "platform/Text.h"
#include "platform/SafeFile.h"

DaemonInstanceLock::~DaemonInstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string DaemonInstanceLock::defaultPath() {
  const std::string port = NuberoTCPServer::portFilePath();
  if (port.empty()) return {};
  return platform::text::appendingPathComponent(platform::text::deletingLastPathComponent(port), "PlomarDaemon.lock");
}

std::string DaemonInstanceLock::childRecordFolder() {
  const std::string lock = defaultPath();
  if (lock.empty()) return {};
  return platform::text::appendingPathComponent(platform::text::deletingLastPathComponent(lock), "children");
}

bool DaemonInstanceLock::acquire(const std::string& path) {
  if (fd_ >= 0) return true;
  if (path.empty()) return false;
  const std::string folder = platform::text::deletingLastPathComponent(path);
  if (!folder.empty() && !platform::fileio::isDirectory(folder)) platform::fileio::createDirectories(folder, 0755);
  const int fd = platform::safefile::openForAppending(path, 0644, true).release();
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    ssize_t ignored = ::pwrite(fd, pid.data(), pid.size(), 0);
    (void)ignored;
  }
  fd_ = fd;
  return true;
}
