/*
 * Connects the backup-set and index databases to the daemon. Registration installs the shared
 * account services, fills the registry's factories for database controllers, updaters, queues and
 * managers, and puts an index service into the seams. That service owns the merge handler and the
 * file-index cycle: createCommonDatabaseHandler has to run before initLDB, because the cycle
 * receives the handler pointer as it stands at that moment. Periodic cleanup and cleanup-database
 * work are passed on to the daemon's cleanup functions.
 */
#include <memory>

#include "apps/PlomarDaemon/DaemonServices.h"
#include "backupset_db/DataBaseController.h"
#include "backupset_db/RegistryAccountServices.h"
#include "cleanup/IndexFollowUp.h"
#include "foundation/accounts/UserDS.h"
#include "index_db/DataBaseWrapper.h"
#include "daemon/NuberoDaemonController.h"
#include "index_db/LocalNuberoDBManager.h"
#include "index_db/NuberoDaemonControllerLDB.h"
#include "index_db/LocalSQLQueueWrapper.h"
#include "index_db/NBServerDatabaseController.h"
#include "index_db/NBServerDatabaseUpdater.h"
#include "index_db/NuberoDBManager.h"
#include "platform/Dispatch.h"
#include "platform/AccountRights.h"
#include "platform/NotificationCenter.h"

namespace {

// The account services of the backup-set databases, with the account-mirror deletions that
// follow archive cleanup going to the user's account mirror.
class IndexAccountServices : public RegistryAccountServices {
 public:
  explicit IndexAccountServices(UserDS& registry) : RegistryAccountServices(registry), registry_(registry) {}
  void removeDeletedFilesFromAccountDBHvfile_cleanup(const std::string& user, const std::string& profile,
                                                     const std::vector<std::string>& paths,
                                                     const std::string& backupType) override {
    // With no account mirror there is nothing to delete from, and the call ends quietly. The
    // mirror is already bound to the user, so only the paths, the profile and the backup type go
    // on, in that order.
    if (auto mirror = accountMirror(user, profile))
      mirror->removeDeletedFilesFromAccountDBHvfile_cleanup(paths, profile, backupType);
  }
  void removeDeletedFilesFromProductionAccountDBHvfile_cleanup(const std::string& user, const std::string& profile,
                                                               const std::vector<std::string>& paths,
                                                               const std::string& backupType,
                                                               const std::string& mpcName) override {
    if (auto mirror = accountMirror(user, profile))
      mirror->removeDeletedFilesFromProductionAccountDBHvfile_cleanup(paths, profile, backupType, mpcName);
  }

 private:
  // Narrows the registry's general controller to the mirror type. The result is null when the
  // registry has none or holds another type, so callers test it before use.
  std::shared_ptr<NBServerDatabaseController> accountMirror(const std::string& user, const std::string& profile) {
    return std::dynamic_pointer_cast<NBServerDatabaseController>(
        registry_.serverAccountDatabaseControllerForUser(user, profile));
  }
  UserDS& registry_;
};

// The daemon's common destination-merge handler and the file-index cycle that uses it.
class IndexDatabases : public IndexDatabaseService {
 public:
  void createCommonDatabaseHandler() override {
    commonDatabaseHandler_ = std::make_shared<DataBaseWrapper>();
    // The notice goes to the desktop applications signed in with the account whose journals
    // merged, and to no other account of the machine: it names that account's restore view.
    DataBaseWrapper::setRestoreViewNotifier([](const std::string& name, const std::string& user) {
      // One account may be set up under several profiles, so the notice is posted once for each
      // profile that qualifies.
      for (const std::string& profile : UserDS::userDsObject().profilesForUser(user)) {
        // The profile is looked up as an account of the machine. One that cannot be resolved is
        // skipped, and so is root; for the others the uid limits who receives the notice, which
        // carries its name and two empty values.
        const std::optional<platform::AccountRights> account = platform::accountRightsOf(profile);
        if (account && !account->isRoot())
          platform::notify::post({name, platform::Value(), platform::Value()}, account->uid);
      }
    });
  }
  void initLDB() override {
    NuberoDaemonControllerLDB::Host host;
    // These four callbacks are set only if the controller already exists when initLDB runs;
    // otherwise they stay empty in the host. They capture a plain pointer, so the controller must
    // outlive the cycle.
    if (NuberoDaemonController* controller = NuberoDaemonController::sharedController()) {
      host.jobUserName = [controller] { return controller->currentnuberoUserName(); };
      host.controllerUserName = [controller] { return controller->currenthalvernUserName(); };
      host.setUserData = [controller](const platform::Value& details) { controller->setUserData(details); };
      host.consoleUser = [controller] { return controller->getConsoleUserName(); };
    }
    // The follow-up work needs no controller, so these three callbacks are set in either case.
    host.performAutosync = [](const std::string& user) { cleanup::performAutosync(user); };
    host.performListingUsingCGIScript = [](const std::string& user) { cleanup::performListingUsingCGIScript(user); };
    host.SystemInfoUpdate = [](const std::string& user) { cleanup::SystemInfoUpdate(user); };
    // A second initLDB would destroy the earlier cycle here and start a new one on the same merge
    // handler.
    cycle_ = std::make_unique<NuberoDaemonControllerLDB>(std::move(host), commonDatabaseHandler_);
    cycle_->initLDB(platform::mainQueue());
  }
  void deleteRecordInLocalDB(const platform::Value& message) override {
    // Before initLDB has run there is no cycle, and the request is dropped.
    if (cycle_) cycle_->deleteRecordInLocalDB(message);
  }
  void notifyDaemonWithOpCode(const std::string& opCode, const std::optional<std::vector<std::string>>& backupSet,
                              const std::string& user, const std::string& profile) override {
    // A static call, so a request can be made even when this object has no cycle yet.
    NuberoDaemonControllerLDB::notifyDaemonWithOpCode(opCode, backupSet, user, profile);
  }
  // Both come from the cleanup flows (RegisterCleanup.cpp).
  void performPeriodicCleanupOperation() override { daemonservices::performPeriodicCleanup(); }
  void removeEntriesFromIbfileCleanupAfterRestoreDelete(const std::string& user, const std::string& profile) override {
    daemonservices::removeCleanupEntriesAfterRestoreDelete(user, profile);
  }
  std::shared_ptr<ArchiveCleanupDBRecreate> startArchiveCleanupDBRecreation(const platform::Value& data,
                                                                            NuberoDaemonController& c) override {
    return daemonservices::startCleanupDBRecreation(data, c);
  }

 private:
  // Shared with the cycle; it stays null until createCommonDatabaseHandler is called.
  std::shared_ptr<DataBaseWrapper> commonDatabaseHandler_;
  std::unique_ptr<NuberoDaemonControllerLDB> cycle_;
};

}  // namespace

void daemonservices::registerIndexDatabases(UserDS& registry, DaemonSeams& seams) {
  auto accounts = std::make_shared<IndexAccountServices>(registry);
  // The same object serves as the process-wide account services and as the one given to each
  // database controller, so both routes reach the same mirrors.
  BackupSetAccountServices::setShared(accounts);
  registry.updateFactories([accounts](UserDSFactories& f) {
    // The factory holds its own reference to the account services, so they stay alive as long as
    // the factory does.
    f.dataBaseController = [accounts](const std::string& user, const std::string& profile) {
      return std::make_shared<DataBaseController>(user, profile, accounts);
    };
    f.serverDatabaseController = [](const std::string& user, const std::string& profile) {
      return std::make_shared<NBServerDatabaseController>(user, profile);
    };
    f.serverDatabaseUpdater = [](const std::string& user, const std::string& profile) {
      return std::make_shared<NBServerDatabaseUpdater>(user, profile);
    };
    f.localSQLQueue = [](const std::string& path, bool dedup) -> std::shared_ptr<LocalSQLQueue> {
      auto queue = std::make_shared<LocalSQLQueueWrapper>(path, dedup);
      // A queue whose database did not open is discarded and null returned, so a caller learns of
      // the failure at once instead of writing to a closed queue.
      return queue->isOpen() ? queue : nullptr;
    };
    // The two index managers take no account: each call makes a fresh one.
    f.onlineDBManager = []() -> std::shared_ptr<IndexUpdateManager> { return std::make_shared<NuberoDBManager>(); };
    f.localDBManager = []() -> std::shared_ptr<IndexUpdateManager> { return std::make_shared<LocalNuberoDBManager>(); };
  });
  // Replaces whatever index service the seam held; unlike the file-watching service, it does not
  // wrap the earlier one.
  seams.indexDatabases = std::make_shared<IndexDatabases>();
  daemonservices::noteRegistered("index databases (server index mirrors and their updaters, destination index queues, the online and destination index managers, the common merge handler, the file-index poll with its follow-up work, the periodic cleanup)");
}
