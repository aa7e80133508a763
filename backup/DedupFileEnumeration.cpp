/*
 * Drives one walk of a backup set from reading its item list to handing its files on. The walker
 * calls back into didFoundFile, which gathers files and passes them to InsertFilesInDataBase in
 * batches of 4,000. Plain accounts turn a batch into rows for a separate insert thread, while
 * dedup accounts turn it into slices of paths for checksumming, optionally after a cache lookup
 * has set unchanged files aside. didEndCalculation flushes what is left, waits for the inserts and
 * settles the checksum status. A shared stop flag is tested along the way, and the first failure
 * of a walk is kept for callers to read.
 */
#include "backup/DedupFileEnumeration.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <set>

#include "backupset_db/DBFileUtility.h"
#include "engine/EngineSecretFiles.h"
#include "backupset_db/DataBaseController.h"
#include "platform/SafeFile.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/settings/SettingsFileWriter.h"
#include "logging/HVLogger.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace text = platform::text;

using platform::Array;
using platform::Value;

namespace {

void dedupTrace(const std::string& line, bool flush = true) { platform::trace(platform::TraceKind::Dedup, line, flush); }

}  // namespace

DedupFileEnumeration::DedupFileEnumeration(Setup setup) : setup_(std::move(setup)) {
  // The defaults filled in here let later code call the delegate without a null check. The
  // database and the walker factory get no default and are tested where they are used.
  if (!setup_.delegate) setup_.delegate = std::make_shared<DedupFileEnumerationDelegate>();
  if (!setup_.makeRunner) setup_.makeRunner = [] { return std::make_unique<ProcessChecksumEngineRunner>(); };
  rules_.setUserName(setup_.userName);
  rules_.setProfileName(setup_.profileName);
  cdpEventsQueue_ = std::make_unique<platform::SerialQueue>("cdpEventsQueue");
  opQueueCDPDedup_ = std::make_unique<platform::ThreadQueue>("opQueueCDPDedup");
  // Started last, because the worker reads setup_ and its defaults must be in place before another
  // thread looks at them.
  insertThread_ = std::thread([this] { insertWorker(); });
}

// The order matters: raise the stop flag, end whatever blocks a worker, wake the waiters, then let
// the queues go, and end the insert thread last because a finishing walk may still hand it rows.
DedupFileEnumeration::~DedupFileEnumeration() {
  stopEnum_.store(true);
  invalidateCDPTimer();
  // A re-walk of moved folders may run on the timer's thread: it ends at its next entry.
  if (walker_) walker_->stopEnumeration();
  {
    std::lock_guard lock(runnerMutex_);
    // Stopping the engine processes first frees a queue worker that is blocked on one, so the
    // queue resets below need not sit through a whole engine run.
    for (auto* r : {&cmExecChecksumCreation_, &cluRunner_, &cdpRunner_}) {
      if (*r && (*r)->isRunning()) {
        dedupTrace("Stopping File calculation Utility");
        (*r)->stopProcess();
      }
    }
  }
  notifyProgress();
  cdpPassesCv_.notify_all();
  // The workers finish their current block (it sees the stop) before the fields they use go.
  opQueueCDPDedup_.reset();
  opQueueCLUEnumeration_.reset();
  cdpEventsQueue_.reset();
  cdpTimerThread_.reset();
  // Removed only after the queues are gone, since their runs work inside this folder.
  if (!enumerationTempPath_.empty()) removeEngineRunFolder(enumerationTempPath_);
  {
    std::lock_guard lock(insertMutex_);
    // The worker tests this flag between batches: a batch being written is finished, while those
    // still queued are dropped by the clear below.
    insertWorkerStop_ = true;
    insertQueue_.clear();
  }
  insertCv_.notify_all();
  if (insertThread_.joinable()) insertThread_.join();
}

std::string DedupFileEnumeration::home() const {
  return platform::hostpaths::homeForUser(setup_.profileName).value_or("");
}

std::string DedupFileEnumeration::keyPath(const char* key) const {
  // A leading "%@" is the profile's home folder; every other one the service user.
  const std::string value = HVLocalizedString(key);
  // The user name becomes part of a path, so a name that is not a plain path component yields an
  // empty path instead of one that could point elsewhere.
  if (!text::isSafePathComponent(setup_.userName)) return {};
  // The user name is passed twice so that a value with two placeholders gets it in both:
  // "/a/%@/b/%@" for user "u" becomes "/a/u/b/u". With a leading "%@", as in "%@/b/%@", the first
  // is the home folder and the second the user.
  if (!text::startsWith(value, "%@")) return text::format(value, {setup_.userName, setup_.userName});
  const std::string h = home();
  if (h.empty()) return {};
  return text::format(value, {h, setup_.userName});
}

void DedupFileEnumeration::noteWalkFailure(const std::string& why) {
  dedupTrace(text::format("%@Backup walk failed for loggineduser: %@ in profile:  %@ : %@",
                          {setup_.backupType, setup_.userName, setup_.profileName, why}));
  std::lock_guard lock(failureMutex_);
  // Each failure is traced, but only the first is stored. That lets a caller note a precise reason
  // before calling stopEnumeration, whose general one is then ignored.
  if (walkFailure_.empty()) walkFailure_ = why;
}

void DedupFileEnumeration::noteChecksumFailure(const std::string& why) {
  dedupTrace(text::format("Checksum run failed for user: %@ profile : %@ : %@", {setup_.userName, setup_.profileName, why}));
  std::lock_guard lock(failureMutex_);
  if (checksumFailure_.empty()) checksumFailure_ = why;
}

std::string DedupFileEnumeration::walkFailure() const {
  std::lock_guard lock(failureMutex_);
  return walkFailure_;
}

std::string DedupFileEnumeration::checksumFailure() const {
  std::lock_guard lock(failureMutex_);
  return checksumFailure_;
}

// A link or socket the rules leave out only for what it is (not a rule of the user's): the
// backup names it as skipped instead of leaving it out without a word.
void DedupFileEnumeration::noteSkippedIfUncopyable(const std::string& path) {
  std::optional<std::string> reason = rules_.uncopyableItemReason(path);
  if (!reason) return;
  std::lock_guard lock(failureMutex_);
  skippedEntries_.push_back({path, *reason});
}

std::vector<DedupFileEnumeration::SkippedEntry> DedupFileEnumeration::skippedEntries() const {
  std::lock_guard lock(failureMutex_);
  return skippedEntries_;
}

std::vector<std::size_t> DedupFileEnumeration::insertedBatchSizes() const {
  // The cast is needed because insertMutex_ is not declared mutable. A batch the database refused
  // is counted here too; its refusal shows in walkFailure().
  std::lock_guard lock(const_cast<std::mutex&>(insertMutex_));
  return insertedBatches_;
}

// ---- the insert worker ----

void DedupFileEnumeration::insertWorker() {
  std::unique_lock lock(insertMutex_);
  for (;;) {
    // Waits for a batch or for the stop, and the stop wins even when batches are queued.
    insertCv_.wait(lock, [this] { return insertWorkerStop_ || !insertQueue_.empty(); });
    if (insertWorkerStop_) return;
    EnumeratedFileRows records = std::move(insertQueue_.front());
    insertQueue_.pop_front();
    // The batch has left the queue but is not yet written, so this flag keeps it counted in
    // waitForInsertQueueBelow. Without it a wait for 0 could return during the write.
    insertBusy_ = true;
    // The lock is released for the database call so the walk can queue its next batch meanwhile.
    lock.unlock();
    bool ok = setup_.database &&
              setup_.database->addFilestoDBWithFilePathDetails(records, setup_.profileName, setup_.backupType);
    if (!ok) {
      dedupTrace(text::format("%@Backup Failed to insert in DB for user: %@ in profile: %@",
                              {setup_.backupType, setup_.userName, setup_.profileName}));
      // The walk goes on, but its files are not all in the catalogue: the walk has failed.
      noteWalkFailure(text::format("%@ files could not be recorded in the backup-set database",
                                   {std::to_string(records.size())}));
    }
    notifyProgress();
    lock.lock();
    // The size has to be read before the next line moves the records away.
    insertedBatches_.push_back(records.size());
    writtenBatches_.push_back(std::move(records));
    insertBusy_ = false;
    insertCv_.notify_all();
  }
}

void DedupFileEnumeration::queueInsert(EnumeratedFileRows records) {
  {
    std::lock_guard lock(insertMutex_);
    insertQueue_.push_back(std::move(records));
  }
  insertCv_.notify_all();
}

// Returns once at most `pending` batches are outstanding, counting the one being written. With 2,
// one batch in writing and one queued is enough to go on; with 0 the queue must be empty and the
// worker idle. A stopped worker also ends the wait.
void DedupFileEnumeration::waitForInsertQueueBelow(std::size_t pending) {
  std::vector<EnumeratedFileRows> written;
  {
    std::unique_lock lock(insertMutex_);
    insertCv_.wait(lock, [&] {
      return insertWorkerStop_ || insertQueue_.size() + (insertBusy_ ? 1 : 0) < pending + 1;
    });
    // Swapping takes only a moment under the lock; `written` is declared outside the block so that
    // the rows are destroyed after the lock is released.
    written.swap(writtenBatches_);
  }  // the written batches are freed here, outside the lock
}

// The empty locked block closes a gap: a waiter that has just tested its condition under runMutex_
// but is not yet asleep would miss a notification sent without it.
void DedupFileEnumeration::notifyProgress() {
  { std::lock_guard lock(runMutex_); }
  progressCv_.notify_all();
}

// Returns true when the full time has passed without a stop and false once the walk is stopped.
// The predicate makes other progress notifications go back to waiting.
bool DedupFileEnumeration::waitOrStop(std::chrono::milliseconds d) {
  std::unique_lock lock(runMutex_);
  progressCv_.wait_for(lock, d, [this] { return stopEnum_.load(); });
  return !stopEnum_.load();
}

// ---- the walk ----

DedupFileEnumeration::Strings DedupFileEnumeration::readBackupSet() {
  // The source depends first on the backup type and then on the account: "Local" wins even for a
  // dedup account. The first two sources are plain arrays, while the dedup one is a dictionary
  // with numbered keys. A missing file gives an empty list.
  Strings list;
  if (setup_.backupType == "Local") {
    std::optional<Value> v = platform::plist::readFile(keyPath("LocalBackupsetPath"));
    if (v)
      for (const Value& p : v->asArray())
        if (p.isString()) list.push_back(p.asString());
    return list;
  }
  if (!isDedup()) {
    std::optional<Value> v = platform::plist::readFile(keyPath("BackupsetPath"));
    if (v)
      for (const Value& p : v->asArray())
        if (p.isString()) list.push_back(p.asString());
    return list;
  }
  const std::string orderFile = keyPath("DedupBackupsetOrder");
  // With the default timing this makes three checks with a pause of 5 seconds after each failed
  // one, so up to 15 seconds. The file is then read whether or not a check succeeded, and a stop
  // during a pause returns an empty list.
  for (int i = 0; i < timing_.orderFileChecks && !platform::safefile::openForReading(orderFile).valid(); ++i) {
    if (!waitOrStop(timing_.orderFileWait)) return list;
  }
  std::optional<Value> v = platform::plist::readFile(orderFile);
  if (!v || !v->isDictionary()) return list;
  // Every numbered key is read in order, whatever the gaps between them.
  std::map<long long, std::string> ordered;
  for (const auto& [key, value] : v->asDictionary()) {
    // Keys that are not purely digits, and values that are not strings, are passed over. The
    // numeric map gives the order 1, 2, 10, where sorting the keys as text would put "10" before
    // "2".
    if (key.empty() || key.find_first_not_of("0123456789") != std::string::npos || !value.isString()) continue;
    ordered.emplace(std::stoll(key), value.asString());
  }
  for (auto& [n, path] : ordered) list.push_back(std::move(path));
  return list;
}

// Runs in one of two modes. A full walk clears the earlier state and reads the backup set again; a
// restart keeps that state and walks only the moved folders collected by continuous protection.
// The call blocks until the walk ends.
void DedupFileEnumeration::startEnumeration() {
  const int kind = setup_.accountKind;
  dedupTrace(text::format("======== StartEnumeration Method Entry ShouldSkipCacheDB:%@ isRealDedupUser:%@ ============ ",
                          {setup_.skipCacheDBCheck ? "1" : "0", kind == 1 ? "1" : "0"}));
  isCalForCDP_.store(false);
  // A continuous-protection restart walks the folders moved since the last walk.
  const bool restart = isDedup() && isCDPEnumerationRunning_.load() && !folderMoveChanges().empty();
  if (!restart) clearData();
  {
    std::lock_guard lock(failureMutex_);
    walkFailure_.clear();
    // A restart adds to the entries found since the last full walk, so they are kept in that mode.
    if (!restart) skippedEntries_.clear();
  }
  executorPath_ = HVLocalizedString("ExecuterPathDedupQarn");
  // Tested before the progress flag is raised, so a switched-off account leaves a noted failure
  // but no walk that appears to be running.
  if (!checkDedupStatusFromPlist()) {
    noteWalkFailure("the walk of the backup set is switched off for this account");
    dedupTrace("======== StartEnumeration Method Exit ============ ");
    return;
  }
  // Skipped while a continuous-protection walk is running, because folderMoveChanges_ is then the
  // very list a restart takes its folders from.
  if (isDedup() && !isCDPEnumerationRunning_.load()) {
    std::lock_guard lock(cdpMutex_);
    CDPChanges_.clear();
    folderMoveChanges_.clear();
  }
  isEnumerationProgress_.store(true);
  isBackupInitiatedChecksum_.store(false);
  stopEnum_.store(false);
  arrDedupEnumNewFiles_.clear();
  HVLogger::clearLogs(HVLocalizedString("InteractiveSessionLog"));

  Strings list;
  if (restart) {
    if (!walker_ && setup_.makeWalker) walker_ = setup_.makeWalker();
    if (walker_) walker_->applyEnumerationSettings();
    dedupTrace("Restarting enumeration for folder move cases");
    std::lock_guard lock(cdpMutex_);
    // The swap takes the moved folders and empties the shared list in one step under the lock, so
    // moves that arrive from now on are collected for a later walk.
    list.swap(folderMoveChanges_);
  } else {
    deletePlistData();
    list = readBackupSet();
    setBackupSetForEnumeration(list);
  }
  if (list.empty() && isDedup() && !stopEnum_.load() && !restart) {
    for (int retry = 0; retry < 2 && list.empty(); ++retry) {
      if (!waitOrStop(timing_.emptyListWait)) break;
      dedupTrace(text::format("Waiting for files to be added in backup set retryCount is %@", {std::to_string(retry)}));
      if (retry == 0) list = readBackupSet();
    }
  }
  // Nothing to walk means that no walker callback will come, so the progress flag, the dedup
  // account's scanning status and the waiters are settled here. This path itself notes no failure.
  if (list.empty()) {
    isEnumerationProgress_.store(false);
    if (isDedup()) {
      updateUI(0, 0);
      setup_.delegate->sendScanningStatus(setup_.backupType, setup_.profileName, setup_.userName, true, false);
    }
    notifyProgress();
    return;
  }
  dedupTrace(text::format("backupSetFiles count is %@", {std::to_string(list.size())}));
  isValidBackupSet_.store(true);
  if (!restart) {
    IsResetFileWatcher_.store(0);
    if (isDedup()) {
      setup_.delegate->sendScanningStatus(setup_.backupType, setup_.profileName, setup_.userName, false, false);
      std::lock_guard lock(cdpMutex_);
      cdpFolderMoveDuringBackup_.clear();
    }
    rules_.initializeExcludeDictionary();
  }
  dedupTrace(text::format("%@ Enumeration Started for loggineduser: %@ in profile:  %@",
                          {setup_.backupType, setup_.userName, setup_.profileName}),
             false);
  if (isDedup() && !restart) updateUI(0, 0);
  walk(list, true, restart);
  dedupTrace("======== StartEnumeration Method Exit ============ ");
}

void DedupFileEnumeration::startEnumerationForSelectedFoldersOrFiles(const Strings& paths) {
  isEnumerationProgress_.store(true);
  stopEnum_.store(false);
  // The set removes duplicates, so a path given twice is walked and counted once; it also sorts
  // the paths.
  std::set<std::string> unique(paths.begin(), paths.end());
  Strings list(unique.begin(), unique.end());
  if (setup_.database) {
    // The totals start from what the catalogue already holds, because these paths are added to it.
    // For a plain account with 100 files recorded, walking 5 more leaves the count at 105.
    Value counts = setup_.database->getFileCountAndFileSizeForProfile(setup_.profileName, "Online");
    fileCountUpdation_.store(counts["fileCount"].toInt());
    fileSizeUpdation_.store(static_cast<std::uint64_t>(counts["fileSize"].toInt()));
  }
  if (list.empty()) {
    isEnumerationProgress_.store(false);
    return;
  }
  dedupTrace(text::format("Enumeration Started for files/folders Exclusively for loggineduser: %@ in profile:  %@",
                          {setup_.userName, setup_.profileName}));
  rules_.initializeExcludeDictionary();
  // An empty work-folder path means no dedup flow has been prepared yet. When one exists, the
  // added paths join it and its counters and checksum status are left alone.
  if (isDedup() && enumerationTempPath().empty()) {
    // The added paths take the same checksum flow as a full walk; the checksum state runs again
    // until their lists are done.
    checksumCreationStatus_.store(ChecksumCreationStatus::kRunning);
    enumerationFileCount_ = 0;
    {
      std::lock_guard lock(countMutex_);
      enumerationCheckSumFileCount_ = 0;
    }
    prepareDedupFlow();
    updateServerRoot();
    if (setup_.accountKind == 1) shouldSkipSyncCheck_.store(!HVUtility::isAccountDBDownloadedForUser(setup_.userName));
  }
  // Does not start when the block above has just set the status to running (1), or when a run was
  // already under way.
  if (setup_.accountKind == 2 && checksumCreationStatus_.load() != 1) {
    // A controller owned by the registry stays alive until its run ends.
    std::thread([this, self = weak_from_this().lock()] {
      (void)self;
      startCheckSumCalculation();
    }).detach();
  }
  walk(list, false);
}

// Shared by full walks, restarts and walks of selected paths. Everything that callbacks rely on
// (delegate, counters, checksum status, work folder, size details) must be set before the last
// line, which hands control to the walker.
void DedupFileEnumeration::walk(const Strings& items, bool fullWalk, bool restart) {
  if (!walker_ && setup_.makeWalker) walker_ = setup_.makeWalker();
  if (!walker_) {
    dedupTrace("Enumeration has no folder walker");
    noteWalkFailure("no folder walker could be made");
    isEnumerationProgress_.store(false);
    return;
  }
  walker_->setDelegate(this);
  // The walk reads the profile's set with the profile's own rights.
  walker_->setReadingAccount(platform::accountRightsOf(setup_.profileName));
  walker_->shouldEnumerateFolder(true);
  if (!fullWalk) {
    // Only the given paths: the checksum state of the full walk is left as it stands.
  } else if (isDedup()) {
    if (!restart) {
      shouldStartChecksumCalculationAfterCDP_.store(false);
      startCDPTimer();
    }
    if (setup_.accountKind == 1 && restart) {
      // One continuous-protection pass or walk at a time.
      while (cdpChecksumStatus_.load() && waitOrStop(std::chrono::seconds(1))) {
      }
      // Claims the checksum slot once the running pass has ended. The wait above also ends on a
      // stop, so the slot can be taken in that case as well.
      cdpChecksumStatus_.store(true);
      isCDPInitatedEnumeration_.store(true);
    } else if (setup_.accountKind == 1) {
      // The walk checksums the whole set: passes still queued are dropped (one running goes on).
      ++cdpPassGeneration_;
    }
    {
      std::lock_guard lock(newLineMutex_);
      arrNewLineFilesDedup_.clear();
    }
    // Counts the slices handed out for checksumming. didEndCalculation takes 0 to mean that no
    // engine run will come to settle the checksum status, so it must start from zero here.
    enumerationFileCount_ = 0;
    {
      std::lock_guard lock(countMutex_);
      enumerationCheckSumFileCount_ = 0;
    }
    {
      std::lock_guard lock(failureMutex_);
      checksumFailure_.clear();
    }
    checksumCreationStatus_.store(ChecksumCreationStatus::kRunning);
    prepareDedupFlow();
    updateServerRoot();
    shouldSkipSyncCheck_.store(!HVUtility::isAccountDBDownloadedForUser(setup_.userName));
    // The cache lookup needs a database, an existing cache in it and no request to skip it.
    // Otherwise each file of a batch goes to the checksum flow.
    isCacheDBFlow_ = setup_.database && setup_.database->isCacheDBExists() && !setup_.skipCacheDBCheck;
    dedupTrace(text::format("ENUMERATION_TIME> ENUMERATION STARTED Cache DB Flow:%@\n", {isCacheDBFlow_ ? "1" : "0"}));
  } else {
    if (setup_.database) setup_.database->addRootToQarnUserFolderforProfileName(setup_.profileName, setup_.backupType);
    applyWalkPauses();
  }
  {
    // A full walk measures the set again; a re-walk of moved folders keeps what the last one
    // measured (from the size file when this run has not walked the set yet).
    std::lock_guard lock(sideFilesMutex_);
    if (!restart) {
      backupSetSizeDetails_ = Value::dictionary({});
    } else if (backupSetSizeDetails_.size() == 0 && setup_.accountKind != 0) {
      // Reached when a restart finds no sizes in memory, for instance in a controller that has not
      // yet walked the set itself. Without this, the details would hold only the moved folders.
      std::optional<Value> sizes = platform::plist::readFile(keyPath("DedupBackupsetSize"));
      if (sizes && sizes->isDictionary()) fillSizeDetailsFromSizesLocked(*sizes);
    }
    backupSetDetailsUpdationCount_ = 0;
  }
  walker_->getFolderSizeForDedup(items);
}

void DedupFileEnumeration::resetFileSizeCount() {
  fileCountForCurrentFolder_ = 0;
  sizeForCurrentFolder_ = 0;
}

// Runs the list filter on a single path: an empty result means the folder is left out. A stop also
// empties the result, so the walker is told to skip the folder, but it is then not logged as
// excluded by a rule.
bool DedupFileEnumeration::shouldExcludeFromEnumerationForFolder(const std::string& path) {
  Strings excluded;
  Strings kept = rules_.getBackupSetAfterFiltration({path}, &excluded, [this] { return stopEnum_.load(); });
  if (!stopEnum_.load() && !excluded.empty()) noteExcluded(excluded.front());
  if (!kept.empty()) return false;
  didExclude_.store(true);
  return true;
}

bool DedupFileEnumeration::shouldExcludeFromEnumerationForItem(const std::string& path, const struct stat& st) {
  // The list form's order: an empty rule set keeps all, a stopped walk keeps nothing.
  if (rules_.allExcludeCount()) return false;
  if (!rules_.isRootStarInExcludeList() && stopEnum_.load()) {
    didExclude_.store(true);
    return true;
  }
  // Links and sockets are recognised from the file details the walker already has, which spares
  // another look at the disk for each item.
  if (!rules_.excludesWalkedItem(path, S_ISLNK(st.st_mode) || S_ISSOCK(st.st_mode))) return false;
  if (!stopEnum_.load()) noteExcluded(path);
  didExclude_.store(true);
  return true;
}

void DedupFileEnumeration::noteExcluded(const std::string& path) {
  HVLogger::logHalvernSession(text::format("Excluded files set form Backup: Profile:%@, User:%@ : %@",
                                           {setup_.profileName, setup_.userName, path}));
  noteSkippedIfUncopyable(path);
}

// Called for each file the walker keeps. It adds the file to the pending batch and the totals, and
// may write that batch before returning, so a slow database holds back the walk here.
void DedupFileEnumeration::didFoundFile(const std::string& path, const struct stat* given) {
  if (path.empty()) return;
  struct stat own{};
  const struct stat* st = given;
  // lstat describes a link itself instead of its target. If it fails, the file is still recorded,
  // with size 0 and time 0.
  if (!st) st = ::lstat(path.c_str(), &own) == 0 ? &own : nullptr;
  Found found{path, st ? static_cast<std::uint64_t>(st->st_size) : 0, st ? static_cast<std::int64_t>(st->st_mtime) : 0};
  const bool hasLF = path.find('\n') != std::string::npos;
  // These names are gathered separately from the batches and written out ten at a time;
  // didEndCalculation writes the remainder.
  if (hasLF) {
    listOfFileNamesWithNewLine_.push_back(path);
    if (listOfFileNamesWithNewLine_.size() >= 10) writeNewlineNames();
  }
  const bool linkOrSocket = st && (S_ISLNK(st->st_mode) || S_ISSOCK(st->st_mode));
  // A link or socket whose path contains "Backups.backupdb" is not dropped here but goes on into
  // the batch like a file.
  if (linkOrSocket && path.find("Backups.backupdb") == std::string::npos) {
    // Left out of the catalogue, but not without a word: the backup names it as skipped.
    noteSkippedIfUncopyable(path);
    return;
  }
  std::size_t pending = 0;
  {
    std::lock_guard lock(selectedMutex_);
    // For a dedup account such a name stays out of the checksum slices and is handed to the
    // delegate once the walk has ended. It still counts towards the totals below.
    if (isDedup() && hasLF) {
      std::lock_guard nl(newLineMutex_);
      arrNewLineFilesDedup_.push_back(path);
    } else {
      mSelectedFilePaths_.push_back(found);
    }
    pending = mSelectedFilePaths_.size();
  }
  ++fileCountForCurrentFolder_;
  sizeForCurrentFolder_ += found.size;
  mTotalBytes_ += found.size;
  ++fileCountUpdationForDedup_;
  // The block above has released selectedMutex_, which InsertFilesInDataBase locks again; calling
  // it with the lock held would deadlock.
  if (pending >= kBatchSize && !stopEnum_.load()) {
    InsertFilesInDataBase();
    pending = 0;
  }
  // Reports at 500, 1,000 and so on up to 3,500 pending files, and again when a full batch has
  // just set the count to 0. It keeps silent while an online backup of this pair or a
  // continuous-protection walk is running.
  if (pending % 500 == 0 && !setup_.delegate->runningOnlineBackupDetailedType(setup_.userName, setup_.profileName) &&
      !isCDPEnumerationRunning_.load()) {
    sendEnumFileDetailsForFile(path);
  }
}

void DedupFileEnumeration::InsertFilesInDataBase() {
  // Tested again for each batch, so switching the account off takes effect during a long walk. The
  // specific reason is noted before stopEnumeration, because the first failure noted is the one
  // kept.
  if (!checkDedupStatusFromPlist()) {
    noteWalkFailure("the walk of the backup set was switched off for this account before it ended");
    stopEnumeration();
    sendRefreshView();
    return;
  }
  std::vector<Found> batch;
  {
    std::lock_guard lock(selectedMutex_);
    batch.swap(mSelectedFilePaths_);
  }
  if (batch.empty()) return;
  if (isDedup()) {
    if (!isCDPEnumerationRunning_.load() && !cdpChecksumStatus_.load())
      updateUI(fileCountUpdationForDedup_.load(), mTotalBytes_.load());
    // Counts a slice before handing it over, so that the walk's end knows checksum work was given
    // out.
    auto handOut = [this](Strings slice) {
      ++enumerationFileCount_;
      mChecksumConsideredFileCount_ += static_cast<std::int64_t>(slice.size());
      setup_.delegate->startCheckSumCalculationForDedupUser(*this, slice);
    };
    if (isCacheDBFlow_ && setup_.database) {
      Value keys = Value::dictionary({});
      for (const Found& f : batch) {
        // Describes a file to the cache as quoted name, quoted folder, size and modification time
        // joined by colons, under its full path as the key. A file whose size or time has changed
        // should therefore not match.
        keys[f.path] = DBFileUtility::quotedFileName(f.path) + ":" +
                       DBFileUtility::quotedFolderName(DBFileUtility::parentFolder(f.path)) + ":" +
                       std::to_string(f.size) + ":" + convertDateFormatToGMT(f.mtime);
      }
      std::optional<Value> reply =
          setup_.database->searchIfFileWithSameLMDAndSizeExists(Array{keys}, setup_.profileName, "Online");
      if (!reply) {
        // Without an answer from the lookup, the whole batch is treated as new, which costs extra
        // checksums but leaves no file out.
        for (const Found& f : batch) arrDedupEnumNewFiles_.push_back(f.path);
      } else {
        for (const Value& p : (*reply)[SameFileSearchResult::kNotMatchingRecords].asArray())
          if (p.isString()) arrDedupEnumNewFiles_.push_back(p.asString());
      }
      // One slice per batch is enough: fewer than 4,000 paths are held over and a batch adds at
      // most 4,000. With 3,000 held and 2,500 new, 4,000 go out and 1,500 stay for the next batch
      // or for didEndCalculation.
      if (arrDedupEnumNewFiles_.size() >= kBatchSize) {
        Strings slice(arrDedupEnumNewFiles_.begin(), arrDedupEnumNewFiles_.begin() + kBatchSize);
        arrDedupEnumNewFiles_.erase(arrDedupEnumNewFiles_.begin(), arrDedupEnumNewFiles_.begin() + kBatchSize);
        handOut(std::move(slice));
      }
      if (reply) {
        const Array& matching = (*reply)[SameFileSearchResult::kMatchingRecords].asArray();
        mChecksumSkippedFileCount_ += static_cast<std::int64_t>(matching.size());
        if (!matching.empty()) {
          // Unchanged files need no engine run, so they are recorded directly. A refusal counts as
          // a checksum failure, not a walk failure, and the walk goes on.
          if (!setup_.database->insertChecksumConsideredAndBackupstatusInHvfile(matching, setup_.profileName, "Online",
                                                                                false, true))
            noteChecksumFailure(text::format("%@ unchanged files could not be recorded in the backup-set database",
                                             {std::to_string(matching.size())}));
          notifyProgress();
        }
      }
    } else {
      Strings slice;
      for (const Found& f : batch) slice.push_back(f.path);
      handOut(std::move(slice));
    }
    return;
  }
  std::sort(batch.begin(), batch.end(), [](const Found& a, const Found& b) { return a.size > b.size; });
  // Each record ("filePath", "LMD", "fileSize", "isExcluded" NO) is read into its row here, on
  // the walk's thread, while the database thread writes the batch before.
  EnumeratedFileRows records;
  records.reserve(batch.size());
  for (Found& f : batch) {
    // A stop during the conversion drops the whole batch; nothing of it has been queued yet.
    if (stopEnum_.load()) return;
    // A continuous-protection walk visits files again, so adding them to these totals would count
    // them twice.
    if (!isCDPEnumerationRunning_.load()) {
      fileSizeUpdation_ += f.size;
      ++fileCountUpdation_;
    }
    records.add(std::move(f.path), SQLValue(convertDateFormatToGMT(f.mtime)),
                SQLValue(static_cast<long long>(f.size)), SQLValue(false));
  }
  // Limits memory when the database is slower than the walk: at most two batches may be
  // outstanding before this one joins, so three in all, or about 12,000 rows.
  waitForInsertQueueBelow(2);
  queueInsert(std::move(records));
  // Lets the walk notice, once per batch, an online backup that began after the walk did, and
  // changes the walker's pauses unless its pause is already 0.01.
  if (setup_.delegate->runningOnlineBackupDetailedType(setup_.userName, setup_.profileName) && walker_ &&
      walker_->sleepForFolderEnum() != 0.01) {
    walker_->applyEnumerationSettingsForWaitingBackup();
  }
}

void DedupFileEnumeration::applyWalkPauses() {
  if (!walker_) return;
  // An online backup of this user and profile waits on the walk's rows.
  if (setup_.delegate->runningOnlineBackupDetailedType(setup_.userName, setup_.profileName))
    walker_->applyEnumerationSettingsForWaitingBackup();
  else
    walker_->applyEnumerationSettings();
}

// Called by the walker when it has finished. The order is: flush the pending files, hand out the
// last checksum slice, wait for the inserts, and only then report the walk as over. A stopped walk
// skips all of that and just wakes the waiters.
void DedupFileEnumeration::didEndCalculation() {
  dedupTrace(text::format("Enumeration process completed with stopEnum : %@", {stopEnum_.load() ? "1" : "0"}));
  writeNewlineNames();
  if (stopEnum_.load()) {
    isEnumerationProgress_.store(false);
    notifyProgress();
    return;
  }
  setup_.delegate->updateBackupSetSizeDetails(true, setup_.userName, setup_.profileName, backupSetSizeDetails(), true);
  if (!isCDPEnumerationRunning_.load())
    setup_.delegate->sendScanningStatus(setup_.backupType, setup_.profileName, setup_.userName, true, false);
  bool pending = false;
  {
    std::lock_guard lock(selectedMutex_);
    pending = !mSelectedFilePaths_.empty();
  }
  if (pending) InsertFilesInDataBase();
  if (isDedup() && !arrDedupEnumNewFiles_.empty()) {
    Strings rest;
    // Paths held over by the cache lookup because they did not fill a slice. They must go out now,
    // since no later batch will carry them.
    rest.swap(arrDedupEnumNewFiles_);
    ++enumerationFileCount_;
    mChecksumConsideredFileCount_ += static_cast<std::int64_t>(rest.size());
    dedupTrace(text::format("ENUMERATION_> FILE_> profile -> [%@], user->[%@] Remaining fileCount->[%@]\n",
                            {setup_.profileName, setup_.userName, std::to_string(rest.size())}));
    setup_.delegate->startCheckSumCalculationForDedupUser(*this, rest);
  }
  dedupTrace(text::format("ENUMERATION_> profile -> [%@], user->[%@] checksum lists -> [%@]",
                          {setup_.profileName, setup_.userName, std::to_string(enumerationFileCount_.load())}));
  dedupTrace(text::format("Total no. of files inserted in DB after Enumeration %@ and size %@.",
                          {std::to_string(fileCountUpdationForDedup_.load()),
                           HVUtility::formatedFileSizeAsString(mTotalBytes_.load())}));
  updateMissingPermissionFoldersInPlist();
  if (walker_) walker_->clearData();
  // Waits until each queued batch is written before the progress flag drops, so whoever sees the
  // walk ended does not find the catalogue still being filled.
  waitForInsertQueueBelow(0);
  isEnumerationProgress_.store(false);
  if (isDedup()) {
    Strings names;
    {
      std::lock_guard lock(newLineMutex_);
      names.swap(arrNewLineFilesDedup_);
    }
    if (!names.empty()) setup_.delegate->handleFileNamesWithNewline(*this, names);
    // No slice was handed out, so no engine run will change the status from running. It is settled
    // here; otherwise a backup waiting for the checksums would go on waiting.
    if (enumerationFileCount_ == 0) {
      checksumCreationStatus_.store(checksumFailure().empty() ? ChecksumCreationStatus::kFinished
                                                              : ChecksumCreationStatus::kFailed);
      dedupTrace("No Files found");
    }
  }
  notifyProgress();
  std::optional<int> running = setup_.delegate->runningOnlineBackupDetailedType(setup_.userName, setup_.profileName);
  // Parked changes are applied only when no checksum run is marked as running and either no online
  // backup runs for this pair or its type is 1.
  if (checksumCreationStatus_.load() != 1 && (!running || *running == 1))
    setup_.delegate->performCDPOperationOnBackupOrEnumerationCompletion(*this);
  if (isDedup()) calculateChecksumForRemainingFiles();
  // Cleared near the end because the steps above, including the scanning status and the batch
  // totals, test it to tell this kind of walk from a full one.
  isCDPEnumerationRunning_.store(false);
  if (isDedup()) startBackupWhenEnumerationCompleted(false);
}

// May be called repeatedly: once the stop flag is set, further calls return at once. A failure is
// noted only if a walk was in progress, so stopping an idle controller does not look like a failed
// walk.
void DedupFileEnumeration::stopEnumeration() {
  if (stopEnum_.load()) return;
  if (isEnumerationProgress_.load()) noteWalkFailure("the walk of the backup set was stopped before it ended");
  dedupTrace(text::format("%@Backup Enumeration stoped for loggineduser: %@ in profile:  %@",
                          {setup_.backupType, setup_.userName, setup_.profileName}),
             false);
  stopEnum_.store(true);
  cleanup();
  if (walker_) walker_->stopEnumeration();
  // A stopped walk or listing run leaves no checksum run "running" behind: a backup waiting for
  // the checksums sees at once that they will not come.
  int running = ChecksumCreationStatus::kRunning;
  // Changes only a running status to stopped. The compare and the store are one step, so a run
  // that finishes or fails at the same moment keeps its own result.
  checksumCreationStatus_.compare_exchange_strong(running, ChecksumCreationStatus::kStopped);
  {
    std::lock_guard lock(cdpMutex_);
    CDPChanges_.clear();
    folderMoveChanges_.clear();
  }
  cdpPassesCv_.notify_all();
  {
    std::lock_guard lock(sideFilesMutex_);
    backupSetSizeDetails_ = Value::dictionary({});
  }
  listOfFileNamesWithNewLine_.clear();
  notifyProgress();
}

// Hands out the numbers 0, 1, 2 and so on, each once, even to callers on different threads; walk()
// starts the count again.
std::int64_t DedupFileEnumeration::findChecksumFileNumer() {
  std::lock_guard lock(countMutex_);
  return enumerationCheckSumFileCount_++;
}

// Despite its name this gives local time: 0 becomes "01-01-1970 00:00:00" on a host set to UTC and
// "01-01-1970 01:00:00" on one that was an hour ahead. The text therefore depends on the host's
// time zone. An empty string means the conversion failed.
std::string DedupFileEnumeration::convertDateFormatToGMT(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return {};
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%m-%d-%Y %H:%M:%S", &tm) == 0) return {};
  return buf;
}

std::optional<std::string> DedupFileEnumeration::convertDateFormatToUnix(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%m-%d-%Y %H:%M:%S", &tm);
  // The whole text has to match; anything left after the seconds is refused.
  if (!end || *end != '\0') return std::nullopt;
  // Tells mktime to work out for itself whether daylight saving applied on that date. Leaving it
  // at 0 would shift summer times by the saving, usually an hour, so they would not match the
  // value convertDateFormatToGMT started from.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::to_string(static_cast<long long>(t));
}
