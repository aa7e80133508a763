#include "apps/PlomarDaemon/DaemonServices.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "daemon/NuberoDaemonController.h"
#include "logging/HVBackupProgressLogger.h"

namespace {

std::vector<std::string>& registered() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

void daemonservices::noteRegistered(const std::string& what) { registered().push_back(what); }

void daemonservices::traceRegistered() {
  for (const std::string& what : registered()) {
    HVBackupProgressLogger::progressLogger().logDaemonTrace("Registered: " + what, true);
  }
}

std::map<std::string, std::string> daemonservices::homesByProfile() {
  std::map<std::string, std::string> out;
  if (auto* c = NuberoDaemonController::sharedController())
    for (const auto& [home, profile] : c->homeDirProfile()) out[profile] = home;
  return out;
}

bool daemonservices::recordSeamCalls(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Kept open for the life of the process; one append per call keeps lines whole across threads.
  daemonseams::setObserver([fd](const std::string& name) {
    const std::string line = name + "\n";
    [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
  });
  return true;
}
