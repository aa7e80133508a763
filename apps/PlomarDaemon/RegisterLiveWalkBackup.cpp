#include <memory>

#include "apps/PlomarDaemon/DaemonServices.h"
#include "backup/NuberoEnumerateBackupManager.h"
#include "backup/NuberoWifiWebDavTransferManager.h"
#include "operations/OperationManagers.h"
#include "watch/FolderEnumerator.h"

void daemonservices::registerLiveWalkBackup() {
  operations::registerOperationManagerMaker(operations::ManagerKind::Enumerate, [] {
    NuberoEnumerateBackupManager::Setup setup;
    setup.walkerFactory = [] { return std::make_unique<FolderEnumerator>(); };
    setup.wifiTransferMaker = NuberoWifiWebDavTransferManager::makeForMainManager;
    return std::make_shared<NuberoEnumerateBackupManager>(std::move(setup));
  });
  daemonservices::noteRegistered("live-walk backup manager (local disks, network drives, walking online backups)");
}
