#include "apps/PlomarDaemon/DaemonServices.h"
#include "qarn/QarnLocalOperationController.h"
#include "qarn/QarnOperationController.h"

void daemonservices::registerInteractiveBackup() {
  QarnOperationController::registerFactory();
  daemonservices::noteRegistered("the interactive online backup controller");
  QarnLocalOperationController::registerFactory();
  daemonservices::noteRegistered("the local-disk backup controller");
}
