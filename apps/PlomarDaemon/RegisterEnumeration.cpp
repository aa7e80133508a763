#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "apps/PlomarDaemon/DaemonServices.h"
#include "backup/DedupFileEnumeration.h"
#include "backupset_db/DataBaseController.h"
#include "daemon/AccountHelpers.h"
#include "daemon/EnumerationControl.h"
#include "daemon/NuberoDaemonController.h"
#include "foundation/accounts/UserDS.h"
#include "index_db/NBServerDatabaseController.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "platform/Dispatch.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "watch/FolderEnumerator.h"
#include "watch/HVSizeCalculationDelegate.h"
#include "watch/NBSizeCalculator.h"

namespace {

using platform::Value;

// The enumeration's messages go out through the daemon controller once it exists; the account
// questions go to the registry.
class EnumerationPeers : public DedupFileEnumerationDelegate {
 public:
  explicit EnumerationPeers(UserDS& registry) : registry_(registry) {}
  std::atomic<NuberoDaemonController*> controller{nullptr};

  std::optional<int> runningOnlineBackupDetailedType(const std::string& user, const std::string& profile) override {
    auto* c = controller.load();
    if (!c) return std::nullopt;
    Value details = c->seams().coordinator->getDetailsOfOngoingOperationForUser(user, 0);
    if (!details.isDictionary() || !details.contains("detailedType") || details["profile"].asString() != profile)
      return std::nullopt;
    return static_cast<int>(details["detailedType"].toInt());
  }
  void updateBackupSetSizeDetails(bool online, const std::string& user, const std::string& profile, const Value& details,
                                  bool shouldUpdateDB) override {
    if (auto* c = controller.load())
      c->seams().remoteManagement->updateBackupSetSizeDetailsForBackupType(online, user, profile, details, shouldUpdateDB);
  }
  void setShouldSkipCacheDBCheck(bool skip) override { registry_.setShouldSkipCacheDBCheck(skip); }
  // The daemon controller's continuous-protection trigger.
  void initiateCDPBackup(const std::string& user, const std::string& profile, bool isFromTimer) override {
    auto* c = controller.load();
    auto helpers = c ? std::dynamic_pointer_cast<AccountHelpers>(c->seams().accountHelpers) : nullptr;
    if (helpers) helpers->initiateCDPBackup(user, profile, isFromTimer);
    else DedupFileEnumerationDelegate::initiateCDPBackup(user, profile, isFromTimer);
  }
  void initiateBackupTimer(const Value& request) override {
    if (auto* c = controller.load()) c->seams().backupTimers->initiateBackupTimer(request);
  }
  bool validateBackupTimer(const std::string& profile) override {
    auto* c = controller.load();
    return c && c->seams().backupTimers->validateBackupTimer(profile);
  }
  bool isDedupServerForUserName(const std::string& user) override { return registry_.isDedupServerForUserName(user); }
  std::vector<std::string> fetchMatchedFilesFromAccountIndex(const std::string& user, const std::string& profile,
                                                             Value& entries) override {
    auto index =
        std::dynamic_pointer_cast<NBServerDatabaseController>(registry_.serverAccountDatabaseControllerForUser(user, profile));
    return index ? index->fetchMatchedFilesFromDBWith(profile, entries, "Online") : std::vector<std::string>{};
  }
  void sendTCPToClientSpecifiedProfileWithData(const Value& message, long tag, const std::string& profile,
                                               const std::string& user) override {
    if (auto* c = controller.load()) c->sendTCPToClientSpecifiedProfileWithData(message, tag, profile, user);
  }
  void sendScanningStatus(const std::string& type, const std::string& profile, const std::string& user, bool stop,
                          bool isDBUpdate) override {
    if (!controller.load()) return;
    const std::string state = isDBUpdate ? "dbCleaning" : (stop ? "stop" : "start");
    sendTCPToClientSpecifiedProfileWithData(
        Value::dictionary({{"type", "scanningStatus"},
                           {"data", Value::dictionary({{"profile", profile},
                                                       {"UserName", user},
                                                       {"backuptype", type},
                                                       {"state", state}})}}),
        100, profile, user);
    platform::trace(platform::TraceKind::Dedup,
                    "Send scanning status : " + state + " User : " + user + " Profile : " + profile);
  }

 private:
  UserDS& registry_;
};

class Enumeration : public EnumerationService {
 public:
  explicit Enumeration(UserDS& registry)
      : registry_(registry), peers_(std::make_shared<EnumerationPeers>(registry)), control_(registry, controlEnvironment()) {}

  void checkForEnumeration() override { control_.checkForEnumeration(); }
  void enumerationNowFromSetting(const std::string& user, const std::string& profile) override {
    control_.enumerationNowFromSetting(user, profile);
  }
  void reStartEnumerationForUser(const std::string& user) override { control_.reStartEnumerationForUser(user); }
  void updateCacheDBSkip(const std::string& user, const std::string& profile) override {
    control_.updateCacheDBSkip(user, profile);
  }

  void setDaemonController(NuberoDaemonController& c) override { peers_->controller.store(&c); }

  std::optional<std::string> startEnumeration(const Value& details) override {
    auto* c = peers_->controller.load();
    // Enumeration switched off for the account: nothing to walk.
    if (c && !c->checkDedupStatusFromPlist()) return std::string("the walk of the backup set is switched off for this account");
    HVUtility::writeAppleFileSystemPartionDetails();
    const std::string profile = text(details, "Profile", "profileName");
    // Sign-ins name the user "nuberoUserName", the walk requests "Username" or "UserName".
    std::string user = details["Username"].asString();
    if (user.empty()) user = text(details, "UserName", "nuberoUserName");
    std::string type = details["BackupsetType"].asString();
    if (type.empty()) type = "Online";
    if (profile.empty() || user.empty()) return std::string("the request names no user or profile");
    std::lock_guard order(orderMutex_);
    std::shared_ptr<DedupFileEnumeration> previous;
    auto old = registry_.getEnumerationControllerForProfile(profile, user, type);
    if (old) {
      previous = std::dynamic_pointer_cast<DedupFileEnumeration>(old);
      if (details["FirstTimeLogin"].toBool() && previous && previous->isValidBackupSet()) return std::nullopt;
    }
    auto db = std::dynamic_pointer_cast<DataBaseController>(registry_.dbControllerForUser(user, profile));
    if (!db) return std::string("the backup-set database could not be opened");
    const std::string key = walkKey(profile, type);
    // A backup's own walk holds the catalogue: it is neither stopped nor has its table moved under
    // it; this walk follows once the run has kept or given back the catalogue.
    if (old && !isServiceWalk(key, old) && gateOf(key)->isHeld()) return walkAfterTheRunningOne(details, user, profile, type, db);
    if (old) {
      // A walk the verification timer asks for hands the parked protection changes on first;
      // the clean-up below would drop them.
      if (details.contains("IsCallFromTimer") && previous) peers_->performCDPOperationOnBackupOrEnumerationCompletion(*previous);
      if (previous) previous->setIsScanningRun(true);
      stopEnumeration(old);
      peers_->sendScanningStatus(type, profile, user, false, true);
      registry_.removeEnumerationControllerForProfile(profile, type);
    }
    // The stopped walk's thread ends before the catalogue is touched: one walk writes it at a time.
    if (!retireServiceWalk(profile, type)) return std::string("the previous walk of the backup set did not end");
    std::shared_ptr<void> hold = gateOf(key)->tryHold();
    if (previous) previous->setIsScanningRun(false);
    if (!hold) return walkAfterTheRunningOne(details, user, profile, type, db);
    auto run = std::make_shared<ServiceWalk>();
    run->walk = make(user, profile, type, db);
    if (std::optional<std::string> why = prepareCatalogue(details, user, profile, type, *db)) return why;
    {
      std::lock_guard lock(walksMutex_);
      walks_[key] = run;
    }
    registry_.addEnumerationController(run->walk, profile, user, type);
    std::thread([run, db, hold]() mutable { walkAndSettle(*run, *db, hold); }).detach();
    return std::nullopt;
  }

  bool isEnumerationInProgressForUser(const std::string& user, const std::string& profile,
                                      const std::string& type) override {
    auto e = registry_.getEnumerationControllerForProfile(profile, user, type);
    return e && e->isEnumerationProgress();
  }
  int isChecksumInsertionInProgressForUser(const std::string& user, const std::string& profile,
                                           const std::string& type) override {
    auto e = registry_.getEnumerationControllerForProfile(profile, user, type);
    return e ? e->checksumCreationStatus() : 0;
  }

  // The selection in "Delete" joins the walked set; only without an idle walk of the profile
  // does the whole set walk again.
  void insertFilesDB(const Value& details) override {
    const std::string profile = text(details, "Profile", "profileName");
    const std::string user = text(details, "UserName", "Username");
    std::string type = details["BackupsetType"].asString();
    if (type.empty()) type = "Online";
    auto e = std::dynamic_pointer_cast<DedupFileEnumeration>(
        registry_.getEnumerationControllerForProfile(profile, user, type));
    if (!e || e->isEnumerationProgress()) {
      (void)startEnumeration(details);
      return;
    }
    std::vector<std::string> paths;
    for (const Value& p : details["Delete"].asArray())
      if (p.isString()) paths.push_back(p.asString());
    std::thread([e, paths] { e->startEnumerationForSelectedFoldersOrFiles(paths); }).detach();
  }

  // Paths removed from the backup set: their rows go when the walk is idle, else the walk restarts.
  void deleteOperation(const Value& details) override {
    const std::string profile = text(details, "Profile", "profileName");
    const std::string user = details["UserName"].asString();
    const std::string type = details["BackupsetType"].asString();
    auto* c = peers_->controller.load();
    if (!c) return;
    std::vector<std::string> listed;
    const auto homes = daemonservices::homesByProfile();
    if (auto home = homes.find(profile); home != homes.end() && platform::text::isSafePathComponent(user)) {
      const std::string pattern =
          type == "Online" ? HVLocalizedString("BackupsetPath") : HVLocalizedString("LocalBackupsetPath");
      const std::string path = platform::text::format(pattern, {home->second, user});
      if (std::optional<Value> list = platform::plist::readFile(path)) {
        std::set<std::string> unique;
        for (const Value& v : list->asArray())
          if (v.isString()) unique.insert(v.asString());
        listed.assign(unique.begin(), unique.end());
      }
    }
    std::vector<std::string> removed;
    for (const Value& v : details["Delete"].asArray())
      if (v.isString()) removed.push_back(v.asString());
    auto e = registry_.getEnumerationControllerForProfile(profile, user, type);
    if (e && !e->isEnumerationProgress() && !listed.empty()) {
      auto db = std::dynamic_pointer_cast<DataBaseController>(registry_.dbControllerForUser(user, profile));
      auto walker = std::dynamic_pointer_cast<DedupFileEnumeration>(e);
      platform::globalQueue().async([this, db, walker, listed, removed, profile, user, type] {
        // Pending continuous-protection changes under the removed paths go with them.
        if (walker) walker->resetFileFatcher(listed, removed);
        if (!db || !db->deleteRecordswithFilePaths(removed, profile, type)) return;
        isDeleteAction_ = true;
        std::this_thread::sleep_for(std::chrono::seconds(1));  // a global queue's thread, never the main loop
        updateFileDetailsClient(profile, user, type, false);
      });
      return;
    }
    c->sendTCPToClientSpecifiedProfileWithData(
        Value::dictionary({{"type", "UpdateFileCount"},
                           {"data", Value::dictionary({{"profile", profile},
                                                       {"UserName", user},
                                                       {"deleteAction", "deleteAction"},
                                                       {"backuptype", "Online"}})}}),
        100, profile, user);
    (void)startEnumeration(details);
  }

  // Exclusion rules changed: running continuous protection of that account reloads them.
  void excludeChanged(const Value& details) override {
    auto* c = peers_->controller.load();
    auto cdp = c ? c->qarnCDPBackupController() : nullptr;
    if (cdp && cdp->userName() == details["UserName"].asString() && cdp->isCDPRunning()) cdp->excludeChanged();
  }

  // A zero count to the profile's application (after a deletion, with "deleteAction").
  void updateFileDetailsClient(const std::string& profile, const std::string& user, const std::string& type,
                               bool isCDP) override {
    auto* c = peers_->controller.load();
    if (isCDP || !c || !c->checkDedupStatusFromPlist()) return;
    Value data = Value::dictionary({{"profile", c->getConsoleUserName()},
                                    {"UserName", user},
                                    {"fileCount", 0},
                                    {"fileSize", HVUtility::formatedFileSizeAsString(0)},
                                    {"backuptype", type}});
    if (isDeleteAction_.exchange(false)) data["deleteAction"] = "deleteAction";
    Value message = Value::dictionary({{"type", "UpdateFileCount"}});
    message.set("data", std::move(data));
    c->sendTCPToClientSpecifiedProfileWithData(message, 100, profile, user);
  }
  void updateUI(const Value& details) override {
    auto* c = peers_->controller.load();
    if (!c) return;
    const std::string profile = details["profileName"].asString();
    const std::string user = details["nuberoUserName"].asString();
    c->sendTCPToClientSpecifiedProfileWithData(
        Value::dictionary({{"type", "UpdateFileCount"},
                           {"data", Value::dictionary({{"profile", profile},
                                                       {"fileCount", 0},
                                                       {"fileSize", HVUtility::formatedFileSizeAsString(0)},
                                                       {"backuptype", details["BackupsetType"]},
                                                       {"UserName", user}})}}),
        100, profile, user);
  }

  void stopEnumeration(const std::shared_ptr<EnumerationController>& c) override {
    if (auto e = std::dynamic_pointer_cast<DedupFileEnumeration>(c)) e->stopEnumeration();
  }
  // Volume events from the daemon's mount table watch.
  void volumeMounted(const std::shared_ptr<EnumerationController>& c, const std::string& volume) override {
    if (auto e = std::dynamic_pointer_cast<DedupFileEnumeration>(c)) e->volumeMounted(volume);
  }
  void volumeUnmounted(const std::shared_ptr<EnumerationController>& c, const std::string& volume) override {
    if (auto e = std::dynamic_pointer_cast<DedupFileEnumeration>(c)) e->volumeUnmounted(volume);
  }
  void sendCurrentFileCountAndSizeToClient(const std::shared_ptr<EnumerationController>& c) override {
    if (auto e = std::dynamic_pointer_cast<DedupFileEnumeration>(c)) e->sendCurrentFileCountAndSizeToClient();
  }
  bool isCDPEnumerationRunning(const std::shared_ptr<EnumerationController>& c) override {
    auto e = std::dynamic_pointer_cast<DedupFileEnumeration>(c);
    return e && e->isCDPEnumerationRunning();
  }
  void sendScanningStatus(const std::string& type, const std::string& profile, const std::string& user, bool stop,
                          bool isDBUpdate) override {
    peers_->sendScanningStatus(type, profile, user, stop, isDBUpdate);
  }

  // A walk over the account's own database, neither started nor kept: the Qarn manager's
  // database-fed upload runs and keeps it itself, once the service's own walk of the pair has ended.
  // The walk holds the catalogue from here until the run lets go (releaseCatalogue): a walk the
  // service is asked for meanwhile waits for it.
  std::shared_ptr<EnumerationController> newWalk(const std::string& user, const std::string& profile,
                                                 const std::string& type) {
    std::lock_guard order(orderMutex_);
    if (!retireServiceWalk(profile, type)) return nullptr;
    auto db = std::dynamic_pointer_cast<DataBaseController>(registry_.dbControllerForUser(user, profile));
    if (!db) return nullptr;
    // Only another backup's walk of the pair can hold it now; that run ends before a next one starts.
    std::shared_ptr<void> hold = gateOf(walkKey(profile, type))->waitForHold([] { return false; }, kBackupHoldWait);
    if (!hold) {
      platform::trace(platform::TraceKind::Dedup, "The catalogue of profile " + profile + " is still held by another walk");
      return nullptr;
    }
    auto walk = make(user, profile, type, db);
    walk->holdCatalogue(std::move(hold));
    return walk;
  }

 private:
  // One walk rewrites a pair's catalogue at a time: the walk that moves the file table aside holds
  // its gate until the new table is kept or the last one given back.
  class CatalogueGate : public std::enable_shared_from_this<CatalogueGate> {
   public:
    bool isHeld() {
      std::lock_guard lock(mutex_);
      return held_;
    }
    // Empty when another walk holds it.
    std::shared_ptr<void> tryHold() {
      std::lock_guard lock(mutex_);
      return held_ ? nullptr : takeLocked();
    }
    // Waits until the gate is free, `giveUp` answers true or `bound` has passed.
    std::shared_ptr<void> waitForHold(const std::function<bool()>& giveUp, std::chrono::milliseconds bound) {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, bound, [&] { return !held_ || giveUp(); }) || held_) return nullptr;
      return takeLocked();
    }
    // A waiter's `giveUp` may have changed.
    void wakeWaiters() {
      { std::lock_guard lock(mutex_); }
      cv_.notify_all();
    }

   private:
    std::shared_ptr<void> takeLocked() {
      held_ = true;
      // Points at the gate (never null, so a hold tests true); the last copy frees it.
      return std::shared_ptr<void>(this, [gate = shared_from_this()](void*) {
        {
          std::lock_guard lock(gate->mutex_);
          gate->held_ = false;
        }
        gate->cv_.notify_all();
      });
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false;
  };
  // How long a backup's walk waits for the gate, and a walk of the service behind a backup's walk.
  static constexpr std::chrono::milliseconds kBackupHoldWait{std::chrono::seconds(60)};
  static constexpr std::chrono::milliseconds kFollowingWalkWait{std::chrono::hours(24)};

  // A walk the service started on its own thread, and that thread's end (its catalogue follow-up done).
  struct ServiceWalk {
    std::shared_ptr<DedupFileEnumeration> walk;
    std::mutex mutex;
    std::condition_variable cv;
    bool cancelled = false;
    bool ended = false;
  };

  std::shared_ptr<CatalogueGate> gateOf(const std::string& key) {
    std::lock_guard lock(walksMutex_);
    std::shared_ptr<CatalogueGate>& gate = gates_[key];
    if (!gate) gate = std::make_shared<CatalogueGate>();
    return gate;
  }
  bool isServiceWalk(const std::string& key, const std::shared_ptr<EnumerationController>& walk) {
    std::lock_guard lock(walksMutex_);
    auto it = walks_.find(key);
    return it != walks_.end() && it->second->walk == walk;
  }

  // The rows the new walk replaces move aside (a plain account's) or go, after the desktop
  // application hears of the clean-up. An error text when the catalogue refused.
  std::optional<std::string> prepareCatalogue(const Value& details, const std::string& user, const std::string& profile,
                                              const std::string& type, DataBaseController& db) {
    peers_->sendScanningStatus(type, profile, user, false, true);
    const bool newBucket = details.contains("NewBucketOrAdoption");
    if (newBucket) db.removeCacheDB();
    // A plain account's rows move aside, not away: they come back unless the new walk completes.
    const bool plain = registry_.typeOfUser(user) == 0;
    // A catalogue still set aside by a process that ended mid-walk is the last complete one: it
    // comes back before the rows move aside again.
    if (plain) db.restoreLastOldFileTable();
    // The clean-up is synchronous: no wait follows it, so the main loop is not held.
    if (!db.stopDBOperationAndDeleteAllRecordsFromMainTableWithNewBucketOrAdoptionFlag(newBucket, plain) ||
        (plain && !db.deleteAllRecordsforProfileName(profile, type))) {
      platform::trace(platform::TraceKind::Dedup,
                      platform::text::format("%@Backup Failed DB cleanup for proile name loggineduser: %@ in profile:  %@",
                                             {type, user, profile}));
      return std::string("the backup-set database could not be emptied");
    }
    return std::nullopt;
  }

  // The walk's thread: walks unless stopped first, then keeps the new catalogue only when the
  // whole set was recorded and gives the last one back otherwise; the gate is free before the
  // walk counts as ended.
  static void walkAndSettle(ServiceWalk& run, DataBaseController& db, std::shared_ptr<void>& hold) {
    bool cancelled = false;
    {
      std::lock_guard lock(run.mutex);
      cancelled = run.cancelled;
    }
    if (!cancelled) run.walk->startEnumeration();
    if (!cancelled && run.walk->walkFailure().empty()) db.deleteOldTables();
    else db.restoreLastOldFileTable();
    hold.reset();
    {
      std::lock_guard lock(run.mutex);
      run.ended = true;
    }
    run.cv.notify_all();
  }

  // A walk asked for while a backup's walk holds the catalogue: it waits on its own thread for the
  // gate, then starts as any other; a later request or a backup's next walk retires it meanwhile.
  std::optional<std::string> walkAfterTheRunningOne(const Value& details, const std::string& user,
                                                    const std::string& profile, const std::string& type,
                                                    std::shared_ptr<DataBaseController> db) {
    const std::string key = walkKey(profile, type);
    // An earlier request still waiting gives way to this one.
    if (!retireServiceWalk(profile, type)) return std::string("the previous walk of the backup set did not end");
    platform::trace(platform::TraceKind::Dedup,
                    "The walk of profile " + profile + " waits for the running walk of its catalogue");
    auto run = std::make_shared<ServiceWalk>();
    run->walk = make(user, profile, type, db);
    {
      std::lock_guard lock(walksMutex_);
      walks_[key] = run;
    }
    std::shared_ptr<CatalogueGate> gate = gateOf(key);
    std::thread([this, run, db, gate, details, user, profile, type] {
      const auto cancelled = [&] {
        std::lock_guard lock(run->mutex);
        return run->cancelled;
      };
      std::shared_ptr<void> hold = gate->waitForHold(cancelled, kFollowingWalkWait);
      bool go = false;
      if (hold && !cancelled()) {
        // The backup's walk has let go and stays registered until its run ends: it is idle now.
        if (auto old = registry_.getEnumerationControllerForProfile(profile, user, type); old && old != run->walk) {
          auto previous = std::dynamic_pointer_cast<DedupFileEnumeration>(old);
          if (details.contains("IsCallFromTimer") && previous)
            peers_->performCDPOperationOnBackupOrEnumerationCompletion(*previous);
          stopEnumeration(old);
          registry_.removeEnumerationControllerForProfile(profile, type);
        }
        go = !cancelled() && !prepareCatalogue(details, user, profile, type, *db);
        if (go) registry_.addEnumerationController(run->walk, profile, user, type);
      }
      if (go) {
        platform::trace(platform::TraceKind::Dedup, "The walk of profile " + profile + " follows the walk before it");
        walkAndSettle(*run, *db, hold);
        return;
      }
      if (!hold && !cancelled())
        platform::trace(platform::TraceKind::Dedup, "The walk of profile " + profile + " gave up waiting for its catalogue");
      hold.reset();
      {
        std::lock_guard lock(run->mutex);
        run->ended = true;
      }
      run->cv.notify_all();
    }).detach();
    return std::nullopt;
  }
  static std::string walkKey(const std::string& profile, const std::string& type) {
    return profile + std::string(1, '\0') + type;
  }
  // Stops the service's walk of the pair and waits, bounded, until its thread has ended. False
  // when it did not end in time: the catalogue then still has a writer.
  bool retireServiceWalk(const std::string& profile, const std::string& type) {
    std::shared_ptr<ServiceWalk> run;
    {
      std::lock_guard lock(walksMutex_);
      auto it = walks_.find(walkKey(profile, type));
      if (it == walks_.end()) return true;
      run = it->second;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::unique_lock lock(run->mutex);
    run->cancelled = true;
    lock.unlock();
    // A walk still waiting for the catalogue gives up at once.
    gateOf(walkKey(profile, type))->wakeWaiters();
    lock.lock();
    while (!run->ended) {
      // A walk whose thread was only starting clears its stop as it begins: stop it again.
      lock.unlock();
      run->walk->stopEnumeration();
      lock.lock();
      if (run->cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return run->ended; })) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        platform::trace(platform::TraceKind::Dedup, "The previous walk of profile " + profile + " did not end");
        return false;
      }
    }
    lock.unlock();
    std::lock_guard walks(walksMutex_);
    if (auto it = walks_.find(walkKey(profile, type)); it != walks_.end() && it->second == run) walks_.erase(it);
    return true;
  }

  static std::string text(const Value& d, const char* a, const char* b) {
    return d[a].isString() ? d[a].asString() : d[b].asString();
  }
  std::shared_ptr<DedupFileEnumeration> make(const std::string& user, const std::string& profile,
                                             const std::string& type, std::shared_ptr<DataBaseController> db) {
    DedupFileEnumeration::Setup s;
    s.userName = user;
    s.profileName = profile;
    s.backupType = type;
    s.accountKind = static_cast<int>(registry_.typeOfUser(user));
    s.skipCacheDBCheck = registry_.shouldSkipCacheDBCheck();
    s.database = std::move(db);
    s.makeWalker = [] { return std::make_unique<FolderEnumerator>(); };
    s.delegate = peers_;
    // The checksum and listing runs take no account password, key or destination: none is kept.
    return std::make_shared<DedupFileEnumeration>(std::move(s));
  }

  // What the enumeration control asks of the daemon, once the controller is given.
  EnumerationControl::Environment controlEnvironment() {
    EnumerationControl::Environment env;
    auto controller = [peers = peers_] { return peers->controller.load(); };
    env.homeDirProfile = daemonservices::homesByProfile;
    // An online backup of the account runs when the coordinator holds one for it.
    env.isAnyBackupRunning = [controller](const std::string& user, const std::string&) {
      auto* c = controller();
      return c && c->seams().coordinator->doesOperationExistForUser(user, 0);
    };
    env.isOnlineScheduleBackupRunning = [controller](const std::string& user, const std::string& profile) {
      auto* c = controller();
      return c && c->seams().scheduleRunner->isOnlineScheduleBackupRunningForUSer(user, profile);
    };
    env.startEnumeration = [this](const Value& request) { startEnumeration(request); };
    env.stopBackupAndRestartEnumerationAndBackupWithDetails = [controller](const Value& details) {
      if (auto* c = controller()) c->seams().operationEntry->stopBackupAndRestartEnumerationAndBackupWithDetails(details);
    };
    env.copyMainDBToCacheDB = [this, controller](const std::string& user, const std::string& profile) {
      auto* c = controller();
      if (auto db = registry_.dbControllerForUser(user, profile); c && db)
        c->seams().backupSetDatabases->copyMainDBToCacheDB(db);
    };
    env.qarnCDPBackupController = [controller]() -> std::shared_ptr<CDPBackupController> {
      auto* c = controller();
      return c ? c->qarnCDPBackupController() : nullptr;
    };
    env.isDedupStateChanged = [controller] {
      auto* c = controller();
      return c && c->isDedupStateChanged();
    };
    env.daemonTrace = [](const std::string& line) { platform::trace(platform::TraceKind::Daemon, line); };
    env.scheduleTrace = [](const std::string& line) { platform::trace(platform::TraceKind::Schedule, line); };
    return env;
  }

  UserDS& registry_;
  std::shared_ptr<EnumerationPeers> peers_;
  EnumerationControl control_;
  std::atomic<bool> isDeleteAction_{false};
  // Orders the decisions of the service's walks and of the backups' walks; never held across a walk.
  std::recursive_mutex orderMutex_;
  std::mutex walksMutex_;
  std::map<std::string, std::shared_ptr<ServiceWalk>> walks_;
  std::map<std::string, std::shared_ptr<CatalogueGate>> gates_;
};

// The daemon's size calculators behind their seam.
class SizeCalculatorAdapter : public SizeCalculator {
 public:
  SizeCalculatorAdapter(std::shared_ptr<HVSizeCalculationDelegate> delegate, bool background, bool local)
      : delegate_(std::move(delegate)), calculator_(std::make_shared<NBSizeCalculator>(delegate_.get())) {
    calculator_->setIsBackground(background);
    calculator_->setMIsLocalBackup(local);
  }
  bool isCalculatingSize() const override { return calculator_->isCalculatingSize(); }
  void setShouldStopSizeCalculation(bool stop) override { calculator_->setShouldStopSizeCalculation(stop); }
  int processIdentifier() const override { return calculator_->processIdentifier(); }
  void initializeExcludeControllerWithUserName(const std::string& user, const std::string& profile) override {
    calculator_->initializeExcludeControllerWithUserName(user, profile);
  }
  void calculateSizeForFilePaths(const std::vector<std::string>& paths) override {
    calculator_->calculateSizeForFilePaths(paths);
  }
  bool isBackupSetSizeCalculationGoingOn() const override { return calculator_->isBackupSetSizeCalculationGoingOn(); }
  void setShouldOnlineBackupsetChanged(bool v) override { calculator_->setShouldOnlineBackupsetChanged(v); }
  void setShouldLocalBackupsetChanged(bool v) override { calculator_->setShouldLocalBackupsetChanged(v); }
  void setMIsFat32(bool v) override { calculator_->setMIsFat32(v); }
  void setMIsLocalBackup(bool v) override { calculator_->setMIsLocalBackup(v); }
  void setResultHandlers(SizeResult result, std::function<void()> finished) override {
    if (auto job = std::dynamic_pointer_cast<JobSizeCalculationDelegate>(delegate_))
      job->setResultHandlers(std::move(result), std::move(finished));
  }
  void setDelegateNames(const std::string& user, const std::string& consoleUser) override {
    delegate_->setUserName(user);
    delegate_->setConsoleUserName(consoleUser);
    calculator_->setConsoleUserName(consoleUser);
    // What the profile's account may read, for every run (the local one prepares no exclusions).
    calculator_->setProfileAccount(consoleUser);
  }
  bool shouldCalculateSizeForUIDisplay() const override { return delegate_->shouldCalculateSizeForUIDisplay(); }
  void setShouldCalculateSizeForUIDisplay(bool v) override { delegate_->setShouldCalculateSizeForUIDisplay(v); }

 private:
  std::shared_ptr<HVSizeCalculationDelegate> delegate_;
  std::shared_ptr<NBSizeCalculator> calculator_;
};

class FileWatching : public FileWatchingService {
 public:
  explicit FileWatching(UserDS& registry) : registry_(registry) {}
  std::shared_ptr<SizeCalculator> makeSizeCalculator(CalculatorKind kind, const std::string&, const std::string&,
                                                     NuberoDaemonController&) override {
    const auto accountKind = [this](const std::string& user) { return static_cast<int>(registry_.typeOfUser(user)); };
    // The foreground calculator measures for the in-daemon runner's jobs, which take its results.
    std::shared_ptr<HVSizeCalculationDelegate> delegate =
        kind == CalculatorKind::Foreground ? std::make_shared<JobSizeCalculationDelegate>(accountKind)
                                           : std::make_shared<HVSizeCalculationDelegate>(accountKind);
    return std::make_shared<SizeCalculatorAdapter>(delegate, kind != CalculatorKind::Foreground,
                                                   kind == CalculatorKind::LocalBackground);
  }

 private:
  UserDS& registry_;
};

}  // namespace

void daemonservices::registerEnumeration(UserDS& registry, DaemonSeams& seams) {
  auto enumeration = std::make_shared<Enumeration>(registry);
  seams.enumeration = enumeration;
  registry.updateFactories([weak = std::weak_ptr<Enumeration>(enumeration)](UserDSFactories& f) {
    f.enumerationController = [weak](const std::string& user, const std::string& profile,
                                      const std::string& type) -> std::shared_ptr<EnumerationController> {
      auto e = weak.lock();
      return e ? e->newWalk(user, profile, type) : nullptr;
    };
  });
  seams.fileWatching = std::make_shared<FileWatching>(registry);
  daemonservices::noteRegistered("backup-set enumeration and size calculators");
}
