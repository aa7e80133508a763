/*
 * Registers the factories of the two interactive backup controllers, online first and then local
 * disk, noting each after its call returns.
 */
#include "apps/PlomarDaemon/DaemonServices.h"
#include "qarn/controllers/QarnLocalOperationController.h"
#include "qarn/controllers/QarnOperationController.h"

void daemonservices::registerInteractiveBackup() {
  QarnOperationController::registerFactory();
  daemonservices::noteRegistered("the interactive online backup controller");
  QarnLocalOperationController::registerFactory();
  daemonservices::noteRegistered("the local-disk backup controller");
}
