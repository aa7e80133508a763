/*
 * Runs one backup whose file list comes from database rows rather than from a list in the request.
 * A start request fills the operation data, sets up the creator, prepares the rows as the server
 * type demands, and lets the creator write input lists; each list reported back starts an engine,
 * whose progress and errors pass through here to the base class. Whichever of list creation and
 * engine processing ends last leads to completeOperation, where completed_ lets a single caller
 * through. The operation state is the common stop signal, statsMutex_ guards the sync counts and
 * the display flag, and background work runs on single-threaded queues that must be gone before
 * the manager's other members.
 */
#include "backup/NuberoDBFetchBackupManager.h"

#include <algorithm>

#include "backup/ChecksumEngineRunner.h"
#include "backup/DedupFileEnumeration.h"
#include "backupset_db/BackupSetRecords.h"
#include "backupset_db/DataBaseController.h"
#include "engine/EngineSecretFiles.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/accounts/UserDS.h"
#include "index_db/NBServerDatabaseUpdater.h"
#include "logging/HVBackupProgressLogger.h"
#include "operations/OperationPaths.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace text = platform::text;
namespace fileio = platform::fileio;
using platform::Array;
using platform::Value;
using OpModel = operations::NuberoOperationDataModel;

namespace {

constexpr const char* kOnline = "Online";

std::string num(std::uint64_t v) { return std::to_string(v); }
// A negative number becomes 0 here, because a plain cast of -1 would give 18446744073709551615 and
// ruin any total it is added to.
std::uint64_t u64(const Value& v) { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, v.toInt())); }


// The ampersand has to be first in the table. With it, "a<b" becomes "a&lt;b"; if it were replaced
// last, the ampersand just written would be escaped again, giving "a&amp;lt;b".
std::string xmlEscapeCharacters(std::string s) {
  const std::pair<const char*, const char*> table[] = {
      {"&", "&amp;"}, {"\"", "&quot;"}, {"'", "&#39;"}, {">", "&gt;"}, {"<", "&lt;"}};
  for (const auto& [from, to] : table) {
    std::string out;
    const std::string f = from;
    for (std::size_t at = 0;;) {
      const std::size_t hit = s.find(f, at);
      // With no further hit the count is npos, which copies the whole remainder; otherwise just
      // the text between the last hit and this one is copied.
      out.append(s, at, hit == std::string::npos ? std::string::npos : hit - at);
      if (hit == std::string::npos) break;
      out += to;
      // The search resumes behind the match in the source string, so replacement text is not
      // searched again within the same pass.
      at = hit + f.size();
    }
    s = std::move(out);
  }
  return s;
}

}  // namespace

// ---- the work queues ----------------------------------------------------------------------

DBFetchWorkQueue::DBFetchWorkQueue(std::string label) : label_(std::move(label)), thread_([this] { worker(); }) {}

// Blocks still waiting are dropped, while one already running is finished before the join returns.
// A queue must therefore not be destroyed from one of its own blocks, as a thread cannot join
// itself.
DBFetchWorkQueue::~DBFetchWorkQueue() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    blocks_.clear();
  }
  cv_.notify_all();
  // The join stands outside the locked scope because the worker has to take mutex_ again after its
  // block before it can see stop_.
  thread_.join();
}

// Blocks run one at a time in the order added. Once the destructor has set stop_, a new block is
// dropped without any sign to the caller.
void DBFetchWorkQueue::add(std::function<void()> block) {
  {
    std::lock_guard lock(mutex_);
    if (stop_) return;
    blocks_.push_back(std::move(block));
  }
  cv_.notify_all();
}

// Only waiting blocks are removed; a running one goes on to its end. The notify lets
// waitUntilEmpty see the shorter queue without sitting out its poll time.
void DBFetchWorkQueue::cancelAll() {
  std::lock_guard lock(mutex_);
  blocks_.clear();
  cv_.notify_all();
}

// The running block counts as well: two waiting and one running give 3. Called from inside a
// block, the result is thus at least 1.
std::size_t DBFetchWorkQueue::operationCount() const {
  std::lock_guard lock(mutex_);
  return blocks_.size() + (busy_ ? 1 : 0);
}

// Returns when nothing is waiting or running, or when until() says to give up, and does not tell
// the caller which. Called from one of the queue's own blocks it could end only through until(),
// since busy_ stays set for as long as that block runs.
void DBFetchWorkQueue::waitUntilEmpty(const std::function<bool()>& until, std::chrono::milliseconds poll) {
  std::unique_lock lock(mutex_);
  while (!(blocks_.empty() && !busy_)) {
    // until() runs without the mutex, so it may take other locks or query this queue without a
    // deadlock.
    lock.unlock();
    if (until()) return;
    lock.lock();
    // Nothing notifies cv_ when the answer of until() changes, so the poll time is the longest
    // that such a change can go unseen here.
    cv_.wait_for(lock, poll);
  }
}

void DBFetchWorkQueue::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // The predicate covers spurious wake-ups and blocks added before the wait began. stop_ is
    // looked at first afterwards, so shutdown wins over work that is still queued.
    cv_.wait(lock, [&] { return stop_ || !blocks_.empty(); });
    if (stop_) return;
    std::function<void()> block = std::move(blocks_.front());
    blocks_.pop_front();
    // Set under the same lock that took the block out, so that no observer finds the queue empty
    // and idle while a block is about to run.
    busy_ = true;
    lock.unlock();
    // Run unlocked, which lets a block add more work or ask for the count. An exception must not
    // leave the block, as it would end the process from this thread.
    block();
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

// ---- set-up -------------------------------------------------------------------------------

NuberoDBFetchBackupManager::NuberoDBFetchBackupManager(UserDS& registry, Services services)
    : registry_(registry),
      services_(std::move(services)),
      makeRunner_([] { return std::make_unique<ProcessChecksumEngineRunner>(); }),
      displayModel_(std::make_shared<NuberoCoreOperationProgressModel>()),
      linkQueue_(std::make_unique<DBFetchWorkQueue>("linkQueue")),
      errorQueue_(std::make_unique<DBFetchWorkQueue>("errorQueue")),
      syncProgressQueue_(std::make_unique<DBFetchWorkQueue>("syncProgressQueue")) {}

// The creator and the engines controller let go of their delegate first, so that they do not call
// into a half-destroyed object. Resetting the queues then joins their threads while the mutexes,
// models and other members that their blocks reach through a raw this still exist.
NuberoDBFetchBackupManager::~NuberoDBFetchBackupManager() {
  if (creator_) creator_->clearDelegateReferenceOnComplteOperation();
  enginesController()->clearDelegateReferenceOnComplteOperation();
  syncProgressQueue_.reset();
  errorQueue_.reset();
  linkQueue_.reset();
}

// Completion does not count here, unlike in shouldContinueEngineProcessing, so waits that run
// during an orderly end are not cut short.
bool NuberoDBFetchBackupManager::cancelledOrFailed() const {
  const int s = operationData()->operationCurrentState();
  return s == OpModel::kCancelled || s == OpModel::kFailed;
}

long NuberoDBFetchBackupManager::accountKind() { return registry_.typeOfUser(NuberoCoreOperationManager::userObject()->userName()); }

// Polls done() until it holds, the operation is cancelled or has failed, or the limit passes. The
// last two both give false, and callers tell them apart with cancelledOrFailed(). done() runs with
// stopMutex_ held, so it must not take that mutex and should be quick, as cancelOperation needs it
// too.
bool NuberoDBFetchBackupManager::waitFor(const std::function<bool()>& done, std::chrono::milliseconds poll,
                                         std::chrono::milliseconds limit, const std::string& waitingTrace) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(stopMutex_);
  // The condition is tested before the state and the deadline, so a result that is already there
  // counts even with a limit of zero.
  while (!done()) {
    if (cancelledOrFailed()) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!waitingTrace.empty()) writeTraceWithString(waitingTrace, false);
    stopCv_.wait_for(lock, poll);
  }
  return true;
}

// Records the error and moves the state to failed, but does not end the operation: the caller
// still has to return to a path that reports completion. stopCv_ is not notified, so a sleeping
// waitFor sees the failure at its next poll.
void NuberoDBFetchBackupManager::failWithError(const std::string& description) {
  NuberoOperationErrorDataModel error;
  error.setErrorDescription(description);
  error.setFailureType(NuberoOperationErrorDataModel::kCritical);
  setErrorDataModel(error);
  operationData()->setOperationCurrentState(OpModel::kFailed);
  writeTraceWithString(description, true);
}

// Gives null both when no controller is registered for the profile and when the registered one is
// of another type, so callers have to test the result.
std::shared_ptr<DedupFileEnumeration> NuberoDBFetchBackupManager::onlineEnumeration() const {
  return std::dynamic_pointer_cast<DedupFileEnumeration>(
      registry_.getEnumerationControllerForProfile(NuberoCoreOperationManager::profile(),
                                                   NuberoCoreOperationManager::userObject()->userName(), kOnline));
}

// The registry call returns a status rather than a yes or no: processChecksumData waits while it
// is 1, and 2 stands for complete.
bool NuberoDBFetchBackupManager::isCheckSumCreationComplete() const {
  return registry_.isChecksumInsertionInProgressForUser(NuberoCoreOperationManager::userObject()->userName(),
                                                        NuberoCoreOperationManager::profile(), kOnline) == 2;
}

void NuberoDBFetchBackupManager::startOperationExecutionWithDetails(const Value& request) {
  // The operation data has to be filled before anything else, since the creator set-up and the
  // choice by server type read from it.
  setOperationDataWithDetails(request);
  if (auto* d = controllerDelegate()) d->operationDidStart();
  initializeEngineFileCreator();
  // False can mean that completion has already been reported, so nothing more is started or
  // reported here.
  if (!initializeBackupOperation()) return;
  if (shouldContinueOperation()) {
    startEngineFilesCreationWithDeatil();
  } else {
    writeTraceWithString("Engine operation complete called as exiting the backup", true);
    // Leaving early takes the same path as a normal end of the engines, so the sync counts,
    // clean-up and final report are handled in one place.
    enginesControllerDidCompleteAllEnginesProcessing();
  }
}

// Builds the creator and gives it everything it needs before its first queries: exclusions are
// loaded and missing content is checked only after user, profile, folder and operation set are
// known.
void NuberoDBFetchBackupManager::initializeEngineFileCreator() {
  creator_ = std::make_shared<NuberoDBFetchBackupProcessFileCreator>(registry_);
  creator_->setTiming(timing_.creator);
  creator_->setDBFetchDelegate(this);
  creator_->setUserName(NuberoCoreOperationManager::userObject()->userName());
  creator_->setProfileName(NuberoCoreOperationManager::profile());
  creator_->setPathForOperationFolder(pathForOperationFolder());
  // An operation without a set passes an empty list rather than leaving the creator's value unset.
  creator_->setOperationSet(operationData()->operationSet().value_or(std::vector<std::string>{}));
  setEngineInputFilesCreator(creator_);
  creator_->initializeExcludeController();
  creator_->checkForMissingBackupsetContent();
  const int server = operationData()->serverType();
  if (server == 1 || server == 2) creator_->fetchSyncStatusForMissingFiles();
}

// Runs the set-up and then decides by the operation state, not by the result alone, because the
// set-up may have cancelled, failed or even completed the backup. The engines are prepared only if
// the state still allows it.
bool NuberoDBFetchBackupManager::initializeBackupOperation() {
  mSyncCheckRetryCount_ = 0;
  isDNSRetryError_ = false;
  initializeBackupDetails();
  const bool result = initalSetUpForBackupProcess();
  if (!shouldContinueEngineProcessing()) {
    const int s = operationData()->operationCurrentState();
    if (s == OpModel::kCompleted || s == OpModel::kFailed) {
      // A failure here has not been reported yet; a completion has.
      if (s == OpModel::kFailed && !completed_.exchange(true)) {
        updateDBThumbnailCompletionWithStatus(false);
        updateControllerWithOperationCompletion();
      }
      return false;
    }
    // Completed and failed were handled above, so cancelled is the one stopping state left at this
    // point.
    writeTraceWithString("Backup cancelled before completion of initialization, Completing operation", true);
    if (!completed_.exchange(true)) updateControllerWithOperationCompletion();
    return false;
  }
  setBackupArguments();
  setUpEnginesController(this);
  if (accountKind() == kUserTypeDedupBySettings && operationData()->operationDetailedType() == 0) {
    enginesController()->initializeLinkOperation();
    // The creator learns the link folder here, before startEngineFilesCreationWithDeatil sets it
    // to work.
    if (auto* link = enginesController()->linkOpHandler()) creator_->setLinkFolder(link->pathForOperationFolder());
  }
  return result;
}

// Server type 0 walks the set anew, and type 1 brings checksums up to date and compares with the
// index. Other types go on with the rows that the database holds.
bool NuberoDBFetchBackupManager::initalSetUpForBackupProcess() {
  switch (operationData()->serverType()) {
    case 0:
      return startEnumerationAndDeleteOldDBForQarn();
    case 1:
      fetchDeviceIdAndServerRoot();
      createCheckSumTempFilePaths();
      // This may start a checksum run on another thread, and processChecksumData then waits for
      // it, so the two must stay in this order.
      updateChecksumForEnumerator();
      return processChecksumData();
    default:
      return true;
  }
}

void NuberoDBFetchBackupManager::startEngineFilesCreationWithDeatil() {
  // Runs with any other detailed type write no input lists from here.
  if (operationData()->operationDetailedType() != 0) return;
  // The count found by processChecksumData has to be in place before creation starts; it remains
  // at its earlier value when that method returned ahead of its last query.
  creator_->setNonSyncFileCount(nonSyncFileCount_.load());
  creator_->startProcessFileCreation();
}

// Asks for a new walk of the backup set and waits until it has produced something to read. False
// is returned only when the walk could not be started, and the operation has then been marked as
// failed.
bool NuberoDBFetchBackupManager::startEnumerationAndDeleteOldDBForQarn() {
  const std::string user = NuberoCoreOperationManager::userObject()->userName();
  const std::string profile = NuberoCoreOperationManager::profile();
  writeTraceWithString("FetchRecordsFromDBAndUpload : Normal User : deleting all records", true);
  if (!services_.restartWalk) {
    writeTraceWithString("No walk service: the rows of the last walk are uploaded", true);
    return true;
  }
  // Taken before the restart, as it is what the new walk is compared with below.
  const std::shared_ptr<EnumerationController> before = registry_.getEnumerationControllerForProfile(profile, user, kOnline);
  // The service returns a reason on failure and nothing on success, so entering the branch means
  // that no walk was started.
  if (std::optional<std::string> why =
          services_.restartWalk(Value::dictionary({{"Profile", profile}, {"Username", user}, {"BackupsetType", kOnline}}))) {
    // Without the walk the table holds nothing of this run: uploading it would report an empty success.
    failWithError("Backup failed as the backup set could not be walked: " + *why + ".");
    return false;
  }
  // The creator starts on the new walk's first rows (or its end), not on a fixed pause. The new
  // walk is registered before its thread starts, so it is told from the old one by identity.
  auto db = std::dynamic_pointer_cast<DataBaseController>(registry_.dbControllerForUser(user, profile));
  // Reads the first page, at offset 0, and counts a page with the file list key as proof that rows
  // exist. Without a database controller it stays false.
  auto rows = [&] { return db && db->fetchEnumeratedFilesFromDBwithOffSet(0, profile, kOnline).contains(PageRecord::kAllFiles); };
  // Separates a walk that has ended from one that has not begun. An empty folder gives no rows,
  // yet the wait ends once the walk has been seen running and then stopped; if it was never seen
  // running, only rows end the wait early.
  bool sawRunning = false;
  // The result is not used: after the time limit the run goes on with whatever rows there are, and
  // a cancellation is picked up from the state by initializeBackupOperation.
  waitFor(
      [&] {
        auto now = registry_.getEnumerationControllerForProfile(profile, user, kOnline);
        if (!now || now == before) return false;
        if (now->isEnumerationProgress()) {
          sawRunning = true;
          return rows();
        }
        return sawRunning || rows();
      },
      std::chrono::milliseconds(20), timing_.walkStartWait, "");
  auto now = registry_.getEnumerationControllerForProfile(profile, user, kOnline);
  // Held without ownership, so later users must lock it and cope with a walk that is gone.
  if (now != before) runWalk_ = std::dynamic_pointer_cast<DedupFileEnumeration>(now);
  return true;
}

// Prefers the walk started by this run and falls back to the one now registered, which also serves
// server types that start no walk here. With neither, nothing is reported.
void NuberoDBFetchBackupManager::reportItemsTheWalkSkipped() {
  std::shared_ptr<DedupFileEnumeration> walk = runWalk_.lock();
  if (!walk) walk = onlineEnumeration();
  if (!walk) return;
  for (const DedupFileEnumeration::SkippedEntry& s : walk->skippedEntries()) reportSkippedItem(s.path, s.reason);
}

// Turns a walk that broke off into a failed backup, since a partial list would otherwise end as a
// success. It has no fallback to another enumeration, because a failure of a different walk must
// not fail this run.
void NuberoDBFetchBackupManager::failOnWalkFailure() {
  if (operationData()->serverType() != 0 || cancelledOrFailed()) return;
  std::shared_ptr<DedupFileEnumeration> walk = runWalk_.lock();
  if (!walk) return;
  const std::string why = walk->walkFailure();
  if (!why.empty()) failWithError("Backup failed as the backup set could not be walked: " + why + ".");
}

void NuberoDBFetchBackupManager::fetchDeviceIdAndServerRoot() {
  std::optional<Value> v = operations::readPlist(
      operations::pathForKey("DeviceInfoPath", NuberoCoreOperationManager::profile(), NuberoCoreOperationManager::userObject()->userName()));
  // With no readable device file the user object keeps the server root and device id it had.
  if (!v) return;
  auto& u = *NuberoCoreOperationManager::userObject();
  u.setServerRoot((*v)["server_root"].toString());
  u.setDeviceID((*v)["device_id"].toString());
}

// Starts a checksum run for rows that have none. It returns at once and leaves the waiting to
// processChecksumData.
void NuberoDBFetchBackupManager::updateChecksumForEnumerator() {
  const std::string profile = NuberoCoreOperationManager::profile();
  if (registry_.GetTimerDataForProfileName(profile)) registry_.RemoveTimerDataForProfile(profile);
  auto e = onlineEnumeration();
  // Status 1 means that a run is under way, and a second one beside it would work on the same
  // rows.
  if (!e || e->checksumCreationStatus() == 1) return;
  auto db = std::dynamic_pointer_cast<DataBaseController>(
      registry_.dbControllerForUser(NuberoCoreOperationManager::userObject()->userName(), profile));
  if (!db) return;
  writeTraceWithString("Before getting getEmptyChecksumTotalFileCountForProfile", true);
  // A query that gives no number is treated as zero rows, so no run is started for it.
  const int n = db->getEmptyChecksumTotalFileCountForProfile(profile, kOnline).value_or(0);
  writeTraceWithString(text::format("After getting getEmptyChecksumTotalFileCountForProfile %@ existingEnum obj %@ %@",
                                    {std::to_string(n), "Online", std::to_string(e->checksumCreationStatus())}),
                       true);
  if (n > 0) {
    writeTraceWithString("Entered into wait condition untill check sum creation complete", true);
    e->setIsCalForCDP(true);
    e->setShouldStartChecksumCalculationAfterCDP(true);
    // The flags are set before the thread exists, so the run sees them. The lambda holds its own
    // shared pointer and nothing of the manager, so the detached thread may outlive this object.
    std::thread([e] { e->cdpCheckSumCalculation(); }).detach();
  }
}

// Brings the checksums to a settled state and then works out how much is left to do. False means
// that the backup failed or was finished here; true lets the caller go on, though it still checks
// the state, which is why a cancelled operation can return true.
bool NuberoDBFetchBackupManager::processChecksumData() {
  if (operationData()->operationCurrentState() == OpModel::kCancelled) return true;
  const bool ok = performSyncCheckWithIndexCommand();
  if (!ok || operationData()->operationErrorCode() != 0 ||
      operationData()->operationCurrentState() != OpModel::kRunning) {
    writeTraceWithString("Exit backup as error encountered during synch check", true);
    return ok;
  }
  totalFilesConsidered_ = 0;
  const std::string user = NuberoCoreOperationManager::userObject()->userName();
  const std::string profile = NuberoCoreOperationManager::profile();
  writeTraceWithString(text::format("IntBackup:Processing Checksum Data for user: %@", {user}), true);
  // A checksum run that never reports its end no longer holds the backup for ever: its stop or
  // the limit ends the wait.
  auto checksumState = [&] { return registry_.isChecksumInsertionInProgressForUser(user, profile, kOnline); };
  if (checksumState() == 1) {
    // Besides a changed status, a stop request on the enumeration ends the wait; the status checks
    // further down then decide what that stop means.
    if (!waitFor([&] {
          auto e = onlineEnumeration();
          return checksumState() != 1 || (e && e->stopEnum());
        },
                 timing_.checksumPoll, timing_.checksumLimit, "Waiting for checksum to complete during process check sum data")) {
      // The wait also returns false on cancellation, and that must not be overwritten with a
      // timeout error.
      if (!cancelledOrFailed()) failWithError("Backup failed as the checksum calculation of the backup set did not complete in time.");
      return false;
    }
  }
  const auto& op = *operationData();
  if (accountKind() == kUserTypeDedupBySettings && op.operationDetailedType() == 0) {
    auto updater = std::dynamic_pointer_cast<NBServerDatabaseUpdater>(registry_.serverAccountDatabaseUpdaterForUser(user, profile));
    // Index updates still running could change what counts as present on the server, so they are
    // waited for before the counts are read. Without an updater there is nothing to wait for.
    if (updater && !waitFor([&] { return !updater->isDBUpdateRunning(); }, timing_.updaterPoll, timing_.updaterLimit,
                            "Waiting for DB updates to completed")) {
      if (!cancelledOrFailed()) failWithError("Backup failed as the server index updates did not complete in time.");
      return false;
    }
  }
  if (checksumState() == ChecksumCreationStatus::kFailed) {
    // Files the run gave no checksum would be neither uploaded nor linked.
    auto e = onlineEnumeration();
    const std::string why = e ? e->checksumFailure() : std::string();
    failWithError("Backup failed as the checksums of the backup set could not be made" + (why.empty() ? "" : ": " + why) + ".");
    return false;
  }
  if (checksumState() == ChecksumCreationStatus::kStopped) {
    // A stopped walk recorded only part of the set: what it left out would be missing unseen.
    auto e = onlineEnumeration();
    const std::string why = e ? e->walkFailure() : std::string();
    failWithError("Backup failed as the backup set could not be walked: " +
                  (why.empty() ? std::string("the walk was stopped before it ended") : why) + ".");
    return false;
  }
  // While checksums are incomplete the totals would cover just part of the set, so counting is
  // skipped and the creator's statistics supply the numbers later.
  if (!isCheckSumCreationComplete() && onlineEnumeration()) return ok;
  if (registry_.isEnumerationInProgressForUser(user, profile, kOnline)) return ok;
  auto db = std::dynamic_pointer_cast<DataBaseController>(registry_.dbControllerForUser(user, profile));
  if (!db) return ok;
  const bool cdp = op.operationDetailedType() == 0 && op.operationStartType() == OpModel::kContinuous;
  const Value totals = cdp ? db->getFileCountAndFileSizeForProfileCDPDedup(profile, kOnline)
                           : db->getFileCountAndFileSizeForProfile(profile, kOnline);
  // A key that is absent leaves its total alone: the file count then stays at the 0 set above.
  if (totals.contains(FileCountSizeRecord::kFileCount)) totalFilesConsidered_ = u64(totals[FileCountSizeRecord::kFileCount]);
  if (totals.contains(FileCountSizeRecord::kFileSize)) totalFileSizeConsidered_ = u64(totals[FileCountSizeRecord::kFileSize]);
  writeTraceWithString(text::format("Total File count and Size: %@ %@", {num(totalFilesConsidered_), num(totalFileSizeConsidered_)}), true);
  const bool cdpDedup = accountKind() == kUserTypeDedupBySettings && cdp;
  const Value sync = cdpDedup ? db->getSyncCountAndFileSizeForProfileCDPDedup(profile, kOnline)
                              : db->getSyncCountAndFileSizeForProfile(profile, kOnline);
  std::uint64_t syncCount = 0;
  if (!sync.isNull()) {
    syncCount = u64(sync[FileCountSizeRecord::kFileCount]);
    updateProgressStatsModel([&](NuberoCoreOperationStatsModel& s) {
      s.fileCountSyncFetchedFromDB = syncCount;
    });
    writeTraceWithString(text::format("Total Sync File count and Size: %@ %@", {num(syncCount), num(u64(sync[FileCountSizeRecord::kFileSize]))}), true);
  }
  // With 120 files considered and 120 in sync there is nothing for an engine to do, so the run
  // completes here. A total of 0 is excluded, because it can also mean that no count was
  // available.
  if (totalFilesConsidered_ != 0 && totalFilesConsidered_ == syncCount && !cancelledOrFailed()) {
    completeOperationProcessing();
    // completeOperationProcessing has already reported the end; false together with the new state
    // keeps initializeBackupOperation from starting engines.
    return false;
  }
  const Value nonSync = cdpDedup ? db->getNonSyncCountAndFileSizeForProfileCDPDedup(profile, kOnline)
                                 : db->getNonSyncCountAndFileSizeForProfile(profile, kOnline);
  if (!nonSync.isNull()) {
    nonSyncFileCount_ = u64(nonSync[FileCountSizeRecord::kFileCount]);
    writeTraceWithString(text::format("Total Non-Sync File count and Size: %@ %@",
                                      {num(nonSyncFileCount_), num(u64(nonSync[FileCountSizeRecord::kFileSize]))}),
                         true);
  }
  return ok;
}

// ---- input files from the creator ---------------------------------------------------------

void NuberoDBFetchBackupManager::didCreateFileWithIndex(std::uint64_t index, const Value& statistics, const std::string& prefix) {
  // Lists that arrive after a cancellation or failure are ignored, so no new engine is started for
  // them.
  if (cancelledOrFailed()) return;
  if (!statistics.isNull()) {
    totalFileSizeConsidered_ = u64(statistics["totalFileSizeConsidered"]);
    updateProgressStatsModel([&](NuberoCoreOperationStatsModel& s) {
      s.fileCountConsideredForEngine = u64(statistics["totalFilesConsidered"]);
      s.totalBackedUpFileSizeForEngine = u64(statistics["totalFileSizeConsidered"]);
    });
  }
  // Raised before the engine starts, so comparisons with the current index already include this
  // list. Lists with another prefix do not move this counter, which is below zero as long as no
  // such list exists.
  if (prefix == "File") ++enginesController()->totalEnginefileIndex;
  enginesController()->startEngineForInputFileIndex(static_cast<std::int64_t>(index));
}

void NuberoDBFetchBackupManager::didCreateLinkFileWithIndex(std::uint64_t index, const Value& statistics, const std::string&) {
  if (cancelledOrFailed()) return;
  if (!statistics.isNull()) {
    totalFileSizeConsidered_ = u64(statistics["totalFileSizeConsidered"]);
    updateProgressStatsModel([&](NuberoCoreOperationStatsModel& s) {
      s.fileCountConsideredForEngine = u64(statistics["totalFilesConsidered"]);
      s.totalBackedUpFileSizeForEngine = u64(statistics["totalFileSizeConsidered"]);
    });
  }
  // Every link list counts, whatever its prefix, and here 0 rather than a negative number stands
  // for none.
  ++enginesController()->totalEngineLinkFileCreationIndex;
  writeTraceWithString(text::format("LINK-FLOW:didCreateLinkFileWithIndex %@", {num(index)}), true);
  enginesController()->startLinkEngineForInputFileIndex(static_cast<std::int64_t>(index));
}

void NuberoDBFetchBackupManager::updateFileCountAndShowPercentage(const Value& statistics) {
  totalFilesConsidered_ = u64(statistics["totalFilesConsidered"]);
  totalFileSizeConsidered_ = u64(statistics["totalFileSizeConsidered"]);
  updateProgressStatsModel([&](NuberoCoreOperationStatsModel& s) {
    s.fileCountConsideredForEngine = totalFilesConsidered_;
    s.totalBackedUpFileSizeForEngine = totalFileSizeConsidered_;
  });
}

void NuberoDBFetchBackupManager::updateOperationExtraDataWithKey(const std::string& key) {
  NuberoCoreOperationManager::updateOperationExtraDataWithKey(key);
}

void NuberoDBFetchBackupManager::didEncounterFileErrorFileListCreationWithDetails(const Value& details) {
  const NuberoOperationErrorDataModel e = NuberoOperationErrorDataModel::fromValue(details["errorData"]);
  // The error arose while a list was being made, so it goes to the base with empty run details
  // instead of those of an engine.
  NuberoCoreOperationManager::engineDidReceiveErrorForFileData(e, operations::EngineRunDetails{});
}

void NuberoDBFetchBackupManager::didFailToWriteFilesForEngine(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    NuberoOperationErrorDataModel e;
    // Each path becomes an error of its own at file level. Unlike failWithError, this method does
    // not set the operation to failed, so one unwritable list need not end the backup.
    e.setFailureType(NuberoOperationErrorDataModel::kPerFile);
    e.setErrorFileName(p);
    e.setErrorDescription(text::format("IOERROR [%@], : the engine input list could not be written", {p}));
    NuberoCoreOperationManager::engineDidReceiveErrorForFileData(e, operations::EngineRunDetails{});
  }
}

// ---- progress of files already in sync ----------------------------------------------------

void NuberoDBFetchBackupManager::updateSyncFilesCount(const Value& record) {
  std::lock_guard lock(statsMutex_);
  updateProgressStatsModel([&](NuberoCoreOperationStatsModel& s) {
    // Adds straight to the final sync count, whereas showSyncProgress adds to the database count
    // that foldSyncCount moves over later. A file must go through just one of the two or it is
    // counted twice.
    s.fileCountSyncForEngine += 1;
    s.totalSyncFileSizeForEngine += u64(record[ChecksumFileRecord::kFileSize]);
  });
}

// Counts one file that needs no upload and, until an engine has produced output, shows it as well.
void NuberoDBFetchBackupManager::showSyncProgress(const Value& record, bool countFromDB) {
  const std::string path = record[ChecksumFileRecord::kFilePath].asString();
  const std::uint64_t size = u64(record[ChecksumFileRecord::kFileSize]);
  {
    // The scope ends before the delegate is called, so a slow or re-entrant delegate does not run
    // with statsMutex_ held.
    std::lock_guard lock(statsMutex_);
    updateProgressStatsModel([&](NuberoCoreOperationStatsModel& s) {
      if (countFromDB) s.fileCountSyncFetchedFromDB += 1;
      s.totalSyncFileSizeForEngine += size;
    });
    // Once an engine has reported a file, sync files are no longer shown, but the counts above
    // still include them.
    if (displayModel_->gotParseOutPut()) return;
  }
  Value progress = progressDetailsForFileAlreadyBackedUp(xmlEscapeCharacters(path), size);
  progress.set("engineNumber", 0);
  if (auto* d = controllerDelegate()) d->operationDidReceiveSuccessFileData(progress);
}

void NuberoDBFetchBackupManager::showProgressUIForRecords(const std::vector<Value>& records, const Value& statistics) {
  if (records.empty()) return;
  // After the last list is written the considered numbers are final, and a late batch must not set
  // them back.
  if (operationData()->engineFileCreationState() != OpModel::kFilesAllWritten) {
    updateProgressStatsModel([&](NuberoCoreOperationStatsModel& s) {
      // A total already taken from the database wins; the running statistics of the creator are
      // used only while that total is 0.
      if (totalFilesConsidered_ != 0) {
        s.fileCountConsideredForEngine = totalFilesConsidered_;
      } else {
        s.fileCountConsideredForEngine = u64(statistics["totalFilesConsidered"]);
        s.totalBackedUpFileSizeForEngine = u64(statistics["totalFileSizeConsidered"]);
      }
    });
  }
  const bool dedup = accountKind() == kUserTypeDedupBySettings;
  // The records are copied into the block because it runs after this call has returned. It uses
  // the manager through this, so the queue has to be destroyed before the members it touches.
  syncProgressQueue_->add([this, records, dedup] {
    // Only the display is paced: the counts above are already taken, and the pause ends as soon
    // as the engines have work of their own to show.
    bool slow = dedup && shouldSlowDownProgress();
    std::size_t divisor = 4;
    for (std::size_t i = 0; i < records.size(); ++i) {
      // Records left when the operation stops are neither shown nor counted.
      if (!shouldContinueEngineProcessing()) return;
      const bool written = operationData()->engineFileCreationState() == OpModel::kFilesAllWritten;
      if (slow && !written) {
        auto& c = *enginesController();
        // Pacing lasts while at most three blocks are queued, this one included, and no normal or
        // link list is waiting for an engine. Once slow turns false it stays false for the rest of
        // this batch.
        slow = syncProgressQueue_->operationCount() <= 3 && c.currentEnginefileIndex() >= c.totalEnginefileIndex.load() &&
               c.currentLinkEngineIndex() >= c.totalEngineLinkFileCreationIndex.load();
      }
      showSyncProgress(records[i], true);
      // The divisor alternates between 4 and 25, so pauses fall after records 4, 25, 28, 50, 52,
      // 75 and so on: frequent enough to be seen without holding up a long batch.
      if (dedup && slow && !written && (i + 1) % divisor == 0) {
        std::unique_lock lock(stopMutex_);
        // The predicate ends the pause at once when cancelOperation notifies, and a wake-up
        // without a change of state does not shorten it.
        stopCv_.wait_for(lock, timing_.syncProgressPause, [&] { return cancelledOrFailed(); });
        divisor = divisor == 4 ? 25 : 4;
      }
    }
  });
}

// Holds only for runs that began while the enumeration was still going, and not for continuous
// ones.
bool NuberoDBFetchBackupManager::shouldSlowDownProgress() {
  return accountKind() == kUserTypeDedupBySettings &&
         operationData()->operationStartType() != OpModel::kContinuous && creator_ &&
         creator_->isBackupInitiatedWhenEnumInProgress();
}

void NuberoDBFetchBackupManager::resetParserOutputReceived() {
  if (!shouldSlowDownProgress()) return;
  std::lock_guard lock(statsMutex_);
  // Clearing the flag lets showSyncProgress show files again until the next engine output sets it.
  displayModel_->setGotParseOutPut(false);
}

// ---- the end of the lists and completion --------------------------------------------------

void NuberoDBFetchBackupManager::didCompleteFileListCreationWithDetails(const std::optional<Value>&) {
  const int s = operationData()->operationCurrentState();
  if (s == OpModel::kCancelled || s == OpModel::kFailed ||
      s == OpModel::kCompleted)
    return;
  // Raised before the engines are looked at, because shouldCompleteEngineProcessing relies on it
  // to tell that no further list will come.
  operationData()->raiseEngineFileCreationState(OpModel::kFilesAllWritten);
  if (auto* d = controllerDelegate()) d->operationDidCompleteEngineFileGeneration();
  writeTraceWithString(text::format("TOTAL FILES FETCHED FOR OPERATION %@", {num(totalFilesConsidered_)}), true);
  auto& c = *enginesController();
  // Negative indexes and a link count of 0 mean that no list was written at all. No engine will
  // then report an end, so the run has to be completed from here.
  if (c.totalEnginefileIndex.load() < 0 && c.totalEnginefileLessThan3mbIndex.load() < 0 &&
      c.totalEngineLinkFileCreationIndex.load() == 0) {
    completeSyncQueueOperations();
    completeOperationProcessing();
    return;
  }
  // Read once, so all the branches below judge the same moment.
  const bool idle = c.didAllEnginesCompletedProcessingAndWaiting();
  // Order matters: files whose linking failed come first and do not wait for idle engines, then
  // other failed files, then link lists. An unknown answer counts as no.
  if (hasPendingLinkFailedFilesOperation().value_or(false)) {
    writeTraceWithString("Found engines processing complete in,Complete pending link failed backup files", true);
    completePendingLinkFailedFilesBackupOperation();
  } else if (hasPendingFailedFilesOperation().value_or(false) && idle) {
    completePendingFailedFilesBackupOperations();
    writeTraceWithString("Found engines processing complete in,Complete pending failed backup files", true);
  } else if (accountKind() == kUserTypeDedupBySettings && c.totalEnginefileIndex.load() >= 0 && idle &&
             shouldStartLinkFileGeneration().value_or(false)) {
    writeTraceWithString("Found engines processing complete in didCompleteFileListCreation,Starting Link file generation", true);
    startLinkFileGeneration();
  } else if (!idle) {
    // The engines controller ends the run when the last engine is done.
  } else {
    // The engines are idle and nothing is pending, so no later callback can be relied on to finish
    // the run.
    writeTraceWithString("Found engines processing complete in didCompleteFileListCreation", true);
    operationData()->setEnginesProcessingState(2);
    completeSyncQueueOperations();
    foldSyncCount(" (didCompleteFileListCreationWithDetails) adding count of sync files fetched from DB: %@");
    completeOperation();
  }
}

// Waits for queued sync records so that their counts are in before the final numbers are made. It
// must not be called from the sync queue itself, and it gives up as soon as the operation is
// cancelled or fails.
void NuberoDBFetchBackupManager::completeSyncQueueOperations() {
  if (syncProgressQueue_->operationCount() == 0) return;
  const long kind = accountKind();
  if (cancelledOrFailed()) return;
  // Other account kinds do not wait, and for dedup by settings the wait applies only while the
  // state still allows engine work.
  if (kind != kUserTypeDedupByAccount && !(kind == kUserTypeDedupBySettings && shouldContinueEngineProcessing())) return;
  platform::trace(platform::TraceKind::Daemon, "SYNC-PROGRESS:Waiting to complete the sync progress operation");
  syncProgressQueue_->waitUntilEmpty([&] { return cancelledOrFailed(); }, std::chrono::milliseconds(100));
}

// Moves the database sync count into the final one. With 30 and 12 the result is 42 and 0, so a
// second call adds nothing. The text passed in needs one %@ for the number.
void NuberoDBFetchBackupManager::foldSyncCount(const char* where) {
  std::lock_guard lock(statsMutex_);
  std::uint64_t folded = 0;
  updateProgressStatsModel([&](NuberoCoreOperationStatsModel& s) {
    folded = s.fileCountSyncFetchedFromDB;
    s.fileCountSyncForEngine += s.fileCountSyncFetchedFromDB;
    s.fileCountSyncFetchedFromDB = 0;
  });
  if (folded != 0) writeTraceWithString(text::format(where, {num(folded)}), true);
}

void NuberoDBFetchBackupManager::enginesControllerDidCompleteAllEnginesProcessing() {
  operationData()->setEnginesProcessingState(2);
  // The queued blocks still raise the database count, so they have to finish before it is folded.
  completeSyncQueueOperations();
  foldSyncCount(" (enginesControllerDidCompleteAllEnginesProcessing) adding count of sync files fetched from DB: %@");
  // The creator supplies most of the numbers in this trace, so the trace is left out when there is
  // none.
  if (creator_) {
    writeTraceWithString(
        text::format("Engines Controller Completed All Engines Processing | Number of input file %@ | Number of output file "
                     "from engine %@ | Files fetch from DB with considered 1 %@ |total Files in db after fetch complete With "
                     "considered 1 and backup status 1 %@ | total Files in db after fetch complete  With considered 0  %@ ",
                     {num(creator_->totalFilesWriteIntoInputFile), num(enginesController()->totalFilesOutputFromEngine()),
                      num(creator_->totalFilesFetchFromDB), num(creator_->totalFilesWithConsideredValue1),
                      num(creator_->totalFilesWithConsideredValue0)}),
        true);
  }
  completeOperation();
}

// Used when no engine had any work. The sync count is assigned, not added as in foldSyncCount, so
// here it equals what the database reported.
void NuberoDBFetchBackupManager::completeOperationProcessing() {
  updateProgressStatsModel([&](NuberoCoreOperationStatsModel& s) {
    s.fileCountConsideredForEngine = totalFilesConsidered_;
    s.fileCountSyncForEngine = s.fileCountSyncFetchedFromDB;
  });
  completeOperation();
}

void NuberoDBFetchBackupManager::completeOperation() {
  // List creation and the engines can both arrive here, on different threads; the first one does
  // the work and the rest return.
  if (completed_.exchange(true)) return;
  // Has to run before the state is set to completed below, so that a broken walk still turns the
  // result into a failure.
  failOnWalkFailure();
  const long kind = accountKind();
  completeSyncQueueOperations();
  // Comes after the wait for the sync queue, when the counts no longer grow from there.
  adjustConsideredFilesCount();
  const auto& op = *operationData();
  const std::string user = NuberoCoreOperationManager::userObject()->userName();
  const std::string profile = NuberoCoreOperationManager::profile();
  if (kind == kUserTypeDedupBySettings && op.operationType() == 0 && op.operationDetailedType() != 1) {
    if (auto updater = std::dynamic_pointer_cast<NBServerDatabaseUpdater>(registry_.serverAccountDatabaseUpdaterForUser(user, profile))) {
      // The updater is told of the end before the delegates are cleared, and this happens for
      // failed and cancelled runs as well.
      updater->setCompletionStatus();
      updater->updateMasterDBOnBackupCompletion();
    }
    enginesController()->clearDelegateReferenceOnComplteOperation();
    if (creator_) creator_->clearDelegateReferenceOnComplteOperation();
  }
  const int state = op.operationCurrentState();
  // A cancellation or failure is kept; any other state becomes completed.
  if (state != OpModel::kCancelled && state != OpModel::kFailed)
    operationData()->setOperationCurrentState(OpModel::kCompleted);
  if (operationData()->operationCurrentState() == OpModel::kCompleted) {
    updateDBThumbnailCompletionWithStatus(true);
    // The considered marks are reset only after a success, so a run that failed or was cancelled
    // leaves them in place.
    if (kind == kUserTypeDedupBySettings && op.operationDetailedType() == 0) {
      if (auto db = std::dynamic_pointer_cast<DataBaseController>(registry_.dbControllerForUser(user, profile)))
        db->resetCDPConsideredState(profile, kOnline);
    }
  }
  if (op.serverType() == 0) {
    if (auto e = onlineEnumeration()) e->stopEnumeration();
  }
  // The run folders hold the input lists, so they can go only now that the engines are finished
  // with them, and they stay if the utility asks for it.
  if (!HVUtility::shouldRetainCoreOperationFiles()) {
    removeEngineRunFolder(pathForOperationFolder());
    if (auto* link = enginesController()->linkOpHandler()) removeEngineRunFolder(link->pathForOperationFolder());
  }
  // A continuous-protection run backs up changes, not the set: the set's skipped items are the
  // business of the full runs.
  if (op.operationCurrentState() != OpModel::kCancelled && op.operationStartType() != OpModel::kContinuous)
    reportItemsTheWalkSkipped();
  updateFileStatsWithMissingFilesCount();
  writeErrorLogsForPermissionDeniedFolders();
  // Comes last, so the controller is told only when the statistics and error logs are complete.
  updateControllerWithOperationCompletion();
}

void NuberoDBFetchBackupManager::cancelOperation() {
  // The base call goes first because woken waits read the state again, and they would go back to
  // sleep if it had not changed yet.
  NuberoCoreOperationManager::cancelOperation();
  {
    // Holding the mutex for the notify closes the gap between a waiter's state check and its
    // sleep, in which the signal would otherwise be lost.
    std::lock_guard lock(stopMutex_);
    stopCv_.notify_all();
  }
  if (operationData()->serverType() == 0) {
    // Only server type 0 starts a walk of its own, so only there is the enumeration stopped along
    // with the backup.
    if (auto e = onlineEnumeration()) e->stopEnumeration();
  }
  updateDBThumbnailCompletionWithStatus(false);
}

// ---- engines controller questions ---------------------------------------------------------

bool NuberoDBFetchBackupManager::shouldContinueEngineProcessing() {
  const int s = operationData()->operationCurrentState();
  return s != OpModel::kCancelled && s != OpModel::kFailed &&
         s != OpModel::kCompleted;
}

bool NuberoDBFetchBackupManager::shouldCompleteEngineProcessing() {
  // A cancelled or failed run may end its engines without waiting for the last list to be written.
  return operationData()->engineFileCreationState() == OpModel::kFilesAllWritten || cancelledOrFailed();
}

bool NuberoDBFetchBackupManager::allEnginesLaunchedAnWaiting() {
  // Despite the general name, only the link backup engines are asked.
  return enginesController()->didAllLinkBackupEnginesCompletedProcessingAndWaiting();
}

void NuberoDBFetchBackupManager::completePedingBackupRecordsUpdates() {
  auto updater = std::dynamic_pointer_cast<NBServerDatabaseUpdater>(registry_.serverAccountDatabaseUpdaterForUser(
      NuberoCoreOperationManager::userObject()->userName(), NuberoCoreOperationManager::profile()));
  if (updater) updater->completePedingBackupRecordsUpdates();
}

// ---- engine results -----------------------------------------------------------------------

void NuberoDBFetchBackupManager::engineDidRecieveProgressForFileData(const std::shared_ptr<NuberoCoreOperationProgressModel>& model,
                                                                     const NuberoEngineRunDetails& details) {
  if (!model) return;
  {
    std::lock_guard lock(statsMutex_);
    // From here on showSyncProgress stops showing files already in sync. The flag shares
    // statsMutex_ with that check, and the lock is released before the base handles the file.
    displayModel_->setGotParseOutPut(true);
  }
  // The base counts the file and hands a finished one to the index managers.
  NuberoCoreOperationManager::engineDidRecieveProgressForFileData(progressRecordOf(model), progressDetailsOf(details));
}

void NuberoDBFetchBackupManager::engineDidReceiveErrorForFileData(const NuberoOperationErrorDataModel& record,
                                                                  const NuberoEngineRunDetails& details) {
  operations::EngineRunDetails d;
  // Only the engine number is carried over; the other run details keep their defaults.
  d.engineNumber = details.engineNumber;
  // The base counts it and hands a failed dedup file to the error queue.
  NuberoCoreOperationManager::engineDidReceiveErrorForFileData(record, d);
}

void NuberoDBFetchBackupManager::engineDidCompleteProcessingwithEngineDetails(const NuberoEngineRunDetails& details) {
  NuberoCoreOperationManager::engineDidCompleteProcessingwithEngineDetails(completionDetailsOf(details));
}
