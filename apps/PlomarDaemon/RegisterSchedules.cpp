#include "apps/PlomarDaemon/DaemonServices.h"
#include "schedule/NuberoSchedulerController.h"

void daemonservices::registerSchedules(UserDS&, DaemonSeams& seams) {
  seams.scheduleRunner = NuberoSchedulerController::makeForDaemon();
  daemonservices::noteRegistered("schedule runner");
}
