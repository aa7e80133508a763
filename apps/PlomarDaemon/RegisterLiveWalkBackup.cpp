#include <memory>

#include "apps/PlomarDaemon/DaemonServices.h"
#include "backup/NuberoEnumerateBackupManager.h"
#include "operations/OperationManagers.h"
#include "watch/FolderEnumerator.h"

void daemonservices::registerLiveWalkBackup() {
  operations::registerOperationManagerMaker(operations::ManagerKind::Enumerate, [] {
    NuberoEnumerateBackupManager::Setup setup;
    setup.walkerFactory = [] { return std::make_unique<FolderEnumerator>(); };
    // The Wi-Fi disk's small-file transfer registers its maker here once it stands.
    return std::make_shared<NuberoEnumerateBackupManager>(std::move(setup));
  });
  daemonservices::noteRegistered("live-walk backup manager (local disks, network drives, walking online backups)");
}
