/*
 * Looks up, under one lock, the function that builds the manager of a given kind, and runs it.
 * Registrations change shared state, while a request copies what it needs out of it, so a
 * registration made meanwhile does not affect a call already under way.
 */
#include "operations/OperationManagers.h"

#include <map>
#include <mutex>

#include "daemon/DaemonSeams.h"

namespace operations {

namespace {
std::mutex gMutex;
OperationManagerMaker gMaker;
std::map<ManagerKind, std::function<std::shared_ptr<NuberoCoreOperationManager>()>> gKindMakers;
}  // namespace

std::string managerKindName(ManagerKind kind) {
  switch (kind) {
    case ManagerKind::Enumerate: return "NuberoEnumerateBackupManager";
    case ManagerKind::DBFetch: return "NuberoDBFetchBackupManager";
    case ManagerKind::Rsync: return "NuberoRsyncBackupManager";
    case ManagerKind::Restore: return "NuberoRestoreManager";
  }
  return "";
}

void setOperationManagerMaker(OperationManagerMaker maker) {
  std::lock_guard lock(gMutex);
  gMaker = std::move(maker);
}

void registerOperationManagerMaker(ManagerKind kind, std::function<std::shared_ptr<NuberoCoreOperationManager>()> maker) {
  std::lock_guard lock(gMutex);
  if (maker)
    gKindMakers[kind] = std::move(maker);
  else
    gKindMakers.erase(kind);
}

std::shared_ptr<NuberoCoreOperationManager> makeOperationManager(ManagerKind kind) {
  OperationManagerMaker maker;
  std::function<std::shared_ptr<NuberoCoreOperationManager>()> kindMaker;
  {
    // Both makers are copied so that they run after the lock is released. The mutex is not
    // recursive, so a maker that registered another one while it was held would deadlock.
    std::lock_guard lock(gMutex);
    maker = gMaker;
    if (auto it = gKindMakers.find(kind); it != gKindMakers.end()) kindMaker = it->second;
  }
  // When the all-kinds maker is set but returns nothing, the kind's own maker is not tried.
  std::shared_ptr<NuberoCoreOperationManager> made = maker ? maker(kind) : (kindMaker ? kindMaker() : nullptr);
  if (!made) daemonseams::unavailable("OperationManagers", managerKindName(kind));
  return made;
}

}  // namespace operations
