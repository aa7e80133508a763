#include "apps/PlomarDaemon/DaemonServices.h"
#include "engine/EngineSecretFiles.h"
#include "platform/Trace.h"
#include "qarn/Backup.h"

void daemonservices::registerOneShotUploads() {
  // A daemon that was killed mid-run left its keys and passwords in clear: none outlives a restart.
  if (int n = EngineSecretFiles::removeLeftovers(); n > 0)
    platform::trace(platform::TraceKind::Daemon, "Removed " + std::to_string(n) + " engine secret folders left by an earlier run", true);
  Backup::registerAsEngineUpload();
  daemonservices::noteRegistered("one-shot engine uploads");
}
