#include "apps/PlomarDaemon/DaemonServices.h"
#include "engine/EngineSecretFiles.h"
#include "foundation/accounts/UserDS.h"
#include "index_db/LocalNuberoDBManager.h"
#include "platform/Trace.h"
#include "qarn/uploads/Backup.h"

void daemonservices::registerOneShotUploads() {
  // A daemon that was killed mid-run left its keys and passwords in clear: none outlives a restart.
  if (int n = EngineSecretFiles::removeLeftovers(); n > 0)
    platform::trace(platform::TraceKind::Daemon, "Removed " + std::to_string(n) + " engine secret folders left by an earlier run", true);
  Backup::registerAsEngineUpload();
  // A one-shot upload to a drive lists what it stored in the drive's index, like a local backup.
  Backup::setLocalIndexRecorder([](const std::string& user, const std::vector<platform::Value>& records) {
    std::shared_ptr<IndexUpdateManager> index = UserDS::userDsObject().dbManagerForUser(user, true);
    if (!index) {
      platform::trace(platform::TraceKind::Daemon, "No local index of " + user + " takes the upload's records", true);
      return;
    }
    recordOneShotUpload(*index, records);
  });
  daemonservices::noteRegistered("one-shot engine uploads");
}
