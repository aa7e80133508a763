#include <memory>

#include "apps/PlomarDaemon/DaemonServices.h"
#include "backup/NuberoDBFetchBackupManager.h"
#include "foundation/accounts/UserDS.h"
#include "operations/OperationManagers.h"

// The database-fed online backup manager; its walk restarts go to the daemon's enumeration.
void daemonservices::registerBackupManagers(UserDS& registry, DaemonSeams& seams) {
  std::shared_ptr<EnumerationService> enumeration = seams.enumeration;
  operations::registerOperationManagerMaker(operations::ManagerKind::DBFetch, [&registry, enumeration] {
    NuberoDBFetchBackupManager::Services services;
    if (enumeration) services.restartWalk = [enumeration](const platform::Value& d) { return enumeration->startEnumeration(d); };
    return std::make_shared<NuberoDBFetchBackupManager>(registry, std::move(services));
  });
  daemonservices::noteRegistered("database-fed online backup manager");
}
