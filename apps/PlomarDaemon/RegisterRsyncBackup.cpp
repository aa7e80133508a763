#include <memory>

#include "apps/PlomarDaemon/DaemonServices.h"
#include "backup/NuberoRsyncBackupManager.h"
#include "operations/OperationManagers.h"

namespace {

// The live-walk input-file creator of rsync-protocol backups: the live-walk backup's creator
// (NuberoEnumerationBackupProcessesFilesCreator) is wired here once it is part of the build;
// without it a run ends at once with a clear reason instead of walking nothing.
std::shared_ptr<operations::NuberoOperationProcessesFilesCreator> makeRsyncLiveWalkCreator() { return nullptr; }

}  // namespace

void daemonservices::registerRsyncBackup() {
  operations::registerOperationManagerMaker(operations::ManagerKind::Rsync, [] {
    NuberoRsyncBackupManager::Setup setup;
    setup.creatorMaker = makeRsyncLiveWalkCreator;
    return std::make_shared<NuberoRsyncBackupManager>(std::move(setup));
  });
  daemonservices::noteRegistered("rsync-protocol backup manager");
}
