#include <memory>

#include "apps/PlomarDaemon/DaemonServices.h"
#include "daemon/BackupSetSizeChecks.h"

void daemonservices::registerSizeChecks(DaemonSeams& seams) {
  seams.sizeChecks = std::make_shared<BackupSetSizeChecks>();
  daemonservices::noteRegistered("backup-set size checks");
}
