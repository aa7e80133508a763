#include "daemon/DaemonSeams.h"

#include <mutex>
#include <set>
#include <utility>

#include "daemon/NuberoDaemonController.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/Lifeline.h"

namespace daemonseams {

namespace {

// An observer with the calls of it still running: replacing it waits for them.
struct Installed {
  std::function<void(const std::string&)> see;
  platform::Lifeline life;
};

std::mutex gMutex;
std::set<std::string> gReported;
std::shared_ptr<Installed> gObserver;

}  // namespace

void unavailable(std::string_view service, std::string_view operation) {
  const std::string name = std::string(service) + "." + std::string(operation);
  std::shared_ptr<Installed> observer;
  bool first = false;
  {
    std::lock_guard lock(gMutex);
    observer = gObserver;
    first = gReported.insert(name).second;
  }
  if (observer) observer->life.handle().run([&] { observer->see(name); });
  // Once per operation: some are called every few seconds.
  if (first) HVBackupProgressLogger::progressLogger().logDaemonTrace(name + " is not available in this build", true);
}

void setObserver(std::function<void(const std::string&)> observer) {
  std::shared_ptr<Installed> next;
  if (observer) {
    next = std::make_shared<Installed>();
    next->see = std::move(observer);
  }
  std::shared_ptr<Installed> previous;
  {
    std::lock_guard lock(gMutex);
    previous = std::exchange(gObserver, std::move(next));
  }
  // Once this returns the old observer is not running on any thread (its owner may go).
  if (previous) previous->life.end();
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
  s.folderListing = folderListing;
  return s;
}
