#include "operations/OperationManagers.h"

#include <mutex>

#include "daemon/DaemonSeams.h"

namespace operations {

namespace {
std::mutex gMutex;
OperationManagerMaker gMaker;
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

std::shared_ptr<NuberoCoreOperationManager> makeOperationManager(ManagerKind kind) {
  OperationManagerMaker maker;
  {
    std::lock_guard lock(gMutex);
    maker = gMaker;
  }
  std::shared_ptr<NuberoCoreOperationManager> made = maker ? maker(kind) : nullptr;
  if (!made) daemonseams::unavailable("OperationManagers", managerKindName(kind));
  return made;
}

}  // namespace operations
