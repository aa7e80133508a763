#include <memory>

#include "apps/PlomarDaemon/DaemonServices.h"
#include "schedule/NuberoSchedulerController.h"
#include "schedule/TimerData.h"

void daemonservices::registerSchedules(UserDS& registry, DaemonSeams& seams) {
  seams.scheduleRunner = NuberoSchedulerController::makeForDaemon();
  seams.backupTimers = std::make_shared<BackupTimers>(&registry);
  daemonservices::noteRegistered("schedule runner and backup timers");
}
