#include "apps/PlomarDaemon/DaemonServices.h"
#include "qarn/Backup.h"

void daemonservices::registerOneShotUploads() {
  Backup::registerAsEngineUpload();
  daemonservices::noteRegistered("one-shot engine uploads");
}
