#include <memory>

#include "apps/PlomarDaemon/DaemonServices.h"
#include "backupset_db/DataBaseController.h"
#include "backupset_db/RegistryAccountServices.h"
#include "foundation/accounts/UserDS.h"

namespace {

class BackupSetDatabases : public BackupSetDatabaseService {
 public:
  void copyMainDBToCacheDB(const std::shared_ptr<BackupSetDatabaseController>& controller) override {
    if (auto db = std::dynamic_pointer_cast<DataBaseController>(controller)) db->copyMainDBToCacheDB();
  }
};

}  // namespace

void daemonservices::registerBackupSetDatabases(UserDS& registry, DaemonSeams& seams) {
  auto accounts = std::make_shared<RegistryAccountServices>(registry);
  BackupSetAccountServices::setShared(accounts);
  registry.updateFactories([accounts](UserDSFactories& f) {
    f.dataBaseController = [accounts](const std::string& user, const std::string& profile) {
      return std::make_shared<DataBaseController>(user, profile, accounts);
    };
  });
  seams.backupSetDatabases = std::make_shared<BackupSetDatabases>();
  daemonservices::noteRegistered("backup-set databases and account services");
}
