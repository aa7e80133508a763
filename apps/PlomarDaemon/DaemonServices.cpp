#include "apps/PlomarDaemon/DaemonServices.h"

#include <vector>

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
