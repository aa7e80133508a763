#include "daemon/DaemonSeams.h"

#include <mutex>
#include <set>

#include "daemon/NuberoDaemonController.h"
#include "logging/HVBackupProgressLogger.h"

namespace daemonseams {

namespace {

std::mutex gMutex;
std::set<std::string> gReported;
std::function<void(const std::string&)> gObserver;

}  // namespace

void unavailable(std::string_view service, std::string_view operation) {
  const std::string name = std::string(service) + "." + std::string(operation);
  std::function<void(const std::string&)> observer;
  bool first = false;
  {
    std::lock_guard lock(gMutex);
    observer = gObserver;
    first = gReported.insert(name).second;
  }
  if (observer) observer(name);
  // Once per operation: some are called every few seconds.
  if (first) HVBackupProgressLogger::progressLogger().logDaemonTrace(name + " is not available in this build", true);
}

void setObserver(std::function<void(const std::string&)> observer) {
  std::lock_guard lock(gMutex);
  gObserver = std::move(observer);
}

}  // namespace daemonseams

void PeriodicCheckService::checkForUpdate(NuberoDaemonController& controller) {
  daemonseams::unavailable("PeriodicCheck", "checkForUpdate");
  if (controller.checkDedupStatusFromPlist()) controller.seams().enumeration->checkForEnumeration();
  controller.checkKillForUninstall();
}

namespace {

template <class T>
std::shared_ptr<T> orDefault(const std::shared_ptr<T>& service) {
  return service ? service : std::make_shared<T>();
}

}  // namespace

DaemonSeams DaemonSeams::completed() const {
  DaemonSeams s;
  s.coordinator = orDefault(coordinator);
  s.scheduleRunner = orDefault(scheduleRunner);
  s.indexDatabases = orDefault(indexDatabases);
  s.backupSetDatabases = orDefault(backupSetDatabases);
  s.fileWatching = orDefault(fileWatching);
  s.remoteManagement = orDefault(remoteManagement);
  s.enumeration = orDefault(enumeration);
  s.operationEntry = orDefault(operationEntry);
  s.sizeChecks = orDefault(sizeChecks);
  s.periodicCheck = orDefault(periodicCheck);
  s.backupTimers = orDefault(backupTimers);
  s.serverIndex = orDefault(serverIndex);
  s.accountHelpers = orDefault(accountHelpers);
  s.legacyRunner = orDefault(legacyRunner);
  return s;
}
