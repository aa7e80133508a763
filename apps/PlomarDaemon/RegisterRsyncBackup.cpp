#include <memory>

#include "apps/PlomarDaemon/DaemonServices.h"
#include "backup/NuberoRsyncBackupManager.h"
#include "operations/OperationManagers.h"
#include "watch/FolderEnumerator.h"

void daemonservices::registerRsyncBackup() {
  operations::registerOperationManagerMaker(operations::ManagerKind::Rsync, [] {
    NuberoRsyncBackupManager::Setup setup;
    setup.walkerFactory = [] { return std::make_unique<FolderEnumerator>(); };
    return std::make_shared<NuberoRsyncBackupManager>(std::move(setup));
  });
  daemonservices::noteRegistered("rsync-protocol backup manager");
}
