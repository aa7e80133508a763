// Continuous-protection changes of the enumeration: collected reports, the tick that classifies
// them and parks or applies them, the parked changes applied after a run, the checksum passes of
// accounts with checksums, volume events, watch resets and the backup-timer request.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <thread>

#include "backup/DedupFileEnumeration.h"
#include "engine/EngineSecretFiles.h"
#include "backupset_db/DataBaseController.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/BackupVolume.h"
#include "foundation/utility/HVUtility.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "schedule/SchedulesArchive.h"

namespace text = platform::text;

using platform::Array;
using platform::Value;

namespace {

void dedupTrace(const std::string& line) { platform::trace(platform::TraceKind::Dedup, line, true); }

// True for the folder itself as well as for what lies below it. Rename mapping, volume matching
// and the dropping of reports all rely on this one test.
bool isAtOrBelow(const std::string& path, const std::string& folder) {
  return NuberoOperationFileExcludeController::isAtOrBelow(path, folder);
}

// Names with a line feed need a separate route, because the engine's input list holds one path per
// line and such a name would be read as two.
bool hasLineFeed(const std::string& s) { return s.find('\n') != std::string::npos; }
bool isDSStore(const std::string& s) { return text::endsWith(s, ".DS_Store"); }

// An empty parent is given as "/", so two paths with nothing before their last component compare
// as siblings when a rename is classified.
std::string parentOf(const std::string& p) {
  const std::string parent = text::deletingLastPathComponent(p);
  return parent.empty() ? "/" : parent;
}

// The path a pending change is about: where a renamed item went, else the item itself.
std::string changedPath(const Value& report) {
  const Value& data = report["data"];
  const std::string& moved = data[CdpChangeRecord::kNewPath].asString();
  return !moved.empty() ? moved : data[CdpChangeRecord::kFilePath].asString();
}

}  // namespace

// ---- reports ----

void DedupFileEnumeration::updateCDP(const Value& record) {
  const std::string type = record["Type"].asString();
  std::lock_guard lock(cdpMutex_);
  // Folder moves go to a list of their own and are taken even after a stop, since this branch
  // returns before stopEnum_ is tested. A move without a new path is dropped.
  if (type == "FolderMove") {
    const std::string& path = record["data"][CdpChangeRecord::kNewPath].asString();
    if (!path.empty()) folderMoveChanges_.push_back(path);
    return;
  }
  // After a stop the other kinds of report are discarded, so CDPChanges_ does not grow with no
  // tick left to empty it.
  if (stopEnum_.load()) return;
  CDPChanges_.push_back(record);
}

// Gives a copy made under the lock, so the caller can iterate while reports keep arriving.
DedupFileEnumeration::Strings DedupFileEnumeration::folderMoveChanges() const {
  std::lock_guard lock(cdpMutex_);
  return folderMoveChanges_;
}

DedupFileEnumeration::Strings DedupFileEnumeration::cdpFolderMoveDuringBackup() const {
  std::lock_guard lock(cdpMutex_);
  return cdpFolderMoveDuringBackup_;
}

// Counts only reports that no tick has taken yet; a batch being classified sits in tempCDPChanges_
// and is not included.
std::size_t DedupFileEnumeration::pendingCDPChangeCount() const {
  std::lock_guard lock(cdpMutex_);
  return CDPChanges_.size();
}

// No running online backup gives false, and so do the detailed types 1, 8 and 9. A backup of type
// 2, for example, gives true and makes changes wait.
bool DedupFileEnumeration::onlineBackupDefers() {
  std::optional<int> running = setup_.delegate->runningOnlineBackupDetailedType(setup_.userName, setup_.profileName);
  return running && *running != 1 && *running != 8 && *running != 9;
}

// Decides whether changes are parked in the database or applied at once. Besides a backup or a
// walk, kind 1 defers while checksum creation is running, whereas the other kinds defer as long as
// it has not started.
bool DedupFileEnumeration::shouldDeferCDPChanges() {
  if (onlineBackupDefers() || isEnumerationProgress_.load()) return true;
  const int status = checksumCreationStatus_.load();
  return setup_.accountKind == 1 ? status == ChecksumCreationStatus::kRunning
                                 : status == ChecksumCreationStatus::kNotStarted;
}

// ---- the timer ----

void DedupFileEnumeration::startCDPTimer() {
  std::lock_guard lock(timerMutex_);
  // A second call while the timer is valid does nothing, so there is one tick at a time. The
  // thread queue is made once and reused when the timer is started again after a cancel.
  if (CDPTimer_ && CDPTimer_->isValid()) return;
  if (!cdpTimerThread_) cdpTimerThread_ = std::make_unique<platform::ThreadQueue>("CDPTimer");
  const auto interval = setup_.delegate->isDedupServerForUserName(setup_.userName) ? timing_.cdpTickDedupServer
                                                                                  : timing_.cdpTickOther;
  // The first tick comes after the start delay plus one whole interval, later ones after each
  // interval.
  CDPTimer_ = platform::Timer::start(*cdpTimerThread_, timing_.cdpTimerStartDelay + interval, interval, [this] { CDP(); });
}

void DedupFileEnumeration::invalidateCDPTimer() {
  std::shared_ptr<platform::Timer> timer;
  {
    // The timer is taken out under the lock but cancelled after its release, so cancel() never
    // runs with timerMutex_ held. That matters because CDP() calls this method from the timer's
    // own callback. With no timer set, the call has no effect.
    std::lock_guard lock(timerMutex_);
    timer.swap(CDPTimer_);
  }
  if (timer) timer->cancel();
}

// ---- the tick ----

void DedupFileEnumeration::CDP() {
  // While a watch reset is under way the tick leaves every list untouched; the reports stay for a
  // later tick.
  if (IsResetFileWatcher_.load() > 0) return;
  if (stopEnum_.load()) {
    invalidateCDPTimer();
    return;
  }
  const bool defer = shouldDeferCDPChanges();
  Strings moved;
  {
    std::lock_guard lock(cdpMutex_);
    if (!folderMoveChanges_.empty()) {
      // A walk cannot be started now, so the moves are set aside.
      // performCDPOperationOnBackupOrEnumerationCompletion() brings them back, under their new
      // names if a parent folder was renamed meanwhile.
      if ((setup_.accountKind == 1 && cdpChecksumStatus_.load()) || defer || isCDPEnumerationRunning_.load()) {
        cdpFolderMoveDuringBackup_.insert(cdpFolderMoveDuringBackup_.end(), folderMoveChanges_.begin(),
                                          folderMoveChanges_.end());
        folderMoveChanges_.clear();
      } else {
        // Copied rather than taken: folderMoveChanges_ still holds these folders when
        // startEnumeration() is called below.
        moved = folderMoveChanges_;
      }
    }
  }
  if (!moved.empty()) {
    // Set before the walk starts, because the test above uses it to set aside moves that arrive
    // during the walk.
    isCDPEnumerationRunning_.store(true);
    dedupTrace(text::format("Starting reenumeration of folders moved %@ during cdp: %@\n",
                            {text::join(moved, ", "), setup_.userName}));
    shouldStartChecksumCalculationAfterCDP_.store(true);
    startEnumeration();
  }

  Array reports;
  // Without an events queue the reports remain in CDPChanges_; folder moves have been dealt with
  // by then.
  if (!cdpEventsQueue_) return;
  // The batch is taken on the events queue because resetFileFatcher() edits the same lists there,
  // so the two cannot interleave. The flags are tested again since a reset or stop may have begun
  // after the first test. tempCDPChanges_ keeps a copy of the batch, from which a reset can
  // restore it.
  cdpEventsQueue_->sync([&] {
    std::lock_guard lock(cdpMutex_);
    if (IsResetFileWatcher_.load() == 0 && !stopEnum_.load()) reports.swap(CDPChanges_);
    tempCDPChanges_.clear();
    hasTempCDPChanges_ = false;
    if (!reports.empty()) {
      tempCDPChanges_ = reports;
      hasTempCDPChanges_ = true;
    }
  });
  if (reports.empty()) return;
  classifyAndHandOn(reports);
}

// Turns each report into a change with a type and an exclusion flag, then hands the whole list on:
// parked in the database when deferring, queued as a checksum pass for kind 1, or merged directly
// for other kinds. Follow-up work, such as exclusion updates and the backup request, comes only
// after that.
void DedupFileEnumeration::classifyAndHandOn(const Array& reports) {
  // Read once for the whole batch. The two routes need differently shaped entries, so a backup
  // starting halfway through must not change the choice.
  const bool defer = shouldDeferCDPChanges();
  Array changes;
  Strings newFolders;
  bool notExcludedSeen = false;
  std::size_t nonDelete = 0;
  // A changed item the profile's account may not read is never handed on (nor checksummed).
  const std::optional<platform::AccountRights> account = platform::accountRightsOf(setup_.profileName);
  // Root may read everything, and a path that no longer exists is not called unreadable, so its
  // change still goes on. A folder needs both read and search permission. If no rights were found
  // for the account, an existing path counts as unreadable. lstat() looks at a link itself, so a
  // link to a folder is tested as a file.
  auto unreadable = [&account](const std::string& path) {
    if (account && account->isRoot()) return false;
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) return false;  // gone: nothing to read
    const int mode = S_ISDIR(st.st_mode) ? R_OK | X_OK : R_OK;
    if (account && platform::accountMayAccess(*account, AT_FDCWD, path.c_str(), mode)) return false;
    dedupTrace("Skipped, the account may not read it: " + path);
    return true;
  };
  for (const Value& report : reports) {
    // Leaving early is enough here: the same flags are tested again after the loop, and a partly
    // built list is then not handed on.
    if (IsResetFileWatcher_.load() > 0) break;
    if (stopEnum_.load()) {
      invalidateCDPTimer();
      break;
    }
    Value data = report["data"];
    if (!data.isDictionary() || !data.contains(CdpChangeRecord::kFilePath)) continue;
    const std::string filePath = data[CdpChangeRecord::kFilePath].asString();
    const std::string newPath = data[CdpChangeRecord::kNewPath].asString();
    // A rename is dropped if either end is an alias.
    if (isAlias(filePath) || (!newPath.empty() && isAlias(newPath))) continue;
    std::string type = report["Type"].asString();
    if ((type == "Creation" || type == "Content_Modified") && unreadable(filePath)) continue;
    if (type == "Rename" && !data[CdpChangeRecord::kIsFolder].toBool() && unreadable(newPath)) {
      // For the account the file is gone from its old name.
      type = "Delete";
      // With the new path removed, the deletion refers to the old name alone.
      data.erase(CdpChangeRecord::kNewPath);
    }
    std::string name;
    int number = 0;
    bool excluded = false;
    if (type == "Rename") {
      // Only a new name within the same parent is a Rename: /a/x to /a/y. Moving /a/x to /b/x or
      // to /b/y is a ParentRename.
      const bool sameName = text::lastPathComponent(filePath) == text::lastPathComponent(newPath);
      const bool sameParent = parentOf(filePath) == parentOf(newPath);
      if (!sameName && sameParent) {
        name = CdpChangeRecord::kRename;
        number = CdpChangeRecord::Rename;
      } else {
        name = CdpChangeRecord::kParentRename;
        number = CdpChangeRecord::ParentRename;
      }
      if (data[CdpChangeRecord::kIsFolder].toBool()) {
        // A moved folder's contents are walked anew, with the account's rights.
        excluded = shouldExcludeFromEnumerationForFolder(newPath) || unreadable(newPath);
        // Listed even when the folder is excluded, since the stored exclusion state of the files
        // below it may have to change in either direction.
        newFolders.push_back(newPath);
        // Both ends are tested, so a backup set item is noticed when it is moved away and when
        // something is moved to its place.
        if (isBackupSetItem(filePath) || isBackupSetItem(newPath)) updateFileFolderMissingInFile(filePath, name);
      } else {
        excluded = rules_.isPathExcluded(newPath);
      }
    } else if (type == "Creation") {
      if (filePath.empty()) continue;
      excluded = rules_.isPathExcluded(filePath);
      if (!excluded && hasLineFeed(filePath)) addNewLineFileInPlist(filePath);
      name = CdpChangeRecord::kCreation;
      number = CdpChangeRecord::Creation;
      if (!defer && isBackupSetItem(filePath)) updateFileFolderMissingInFile(filePath, name);
    } else if (type == "Delete") {
      // For kind 1 a deferred deletion keeps its entry for now; startCheckSumForCDPChanges()
      // removes it when the parked deletion is processed.
      if (setup_.accountKind != 1 || !defer) removeNewlineFileInPlist(filePath);
      name = CdpChangeRecord::kDelete;
      number = CdpChangeRecord::Delete;
      if (isBackupSetItem(filePath)) updateFileFolderMissingInFile(filePath, name);
    } else if (type == "Content_Modified") {
      excluded = rules_.isPathExcluded(filePath);
      name = CdpChangeRecord::kContentModified;
      number = CdpChangeRecord::ContentModified;
    } else {
      // Reports of an unknown type are dropped.
      continue;
    }
    // An excluded change is still handed on, with the flag set, so the database learns of it; it
    // just does not count as a reason for a backup.
    data.set(CdpChangeRecord::kIsExcluded, excluded);
    // A parked change is one flat dictionary that carries its type by name. A change applied now
    // is a pair of type number and data, the shape startCheckSumForCDPChanges() reads.
    if (defer) {
      data.set(CdpChangeRecord::kType, name);
      changes.push_back(std::move(data));
    } else {
      if (!excluded) notExcludedSeen = true;
      if (number != CdpChangeRecord::Delete) ++nonDelete;
      changes.push_back(Value::dictionary({{CdpChangeRecord::kEntryType, number}, {CdpChangeRecord::kEntryData, data}}));
    }
  }
  // Nothing has been handed on yet, so the batch can be abandoned whole. tempCDPChanges_ still
  // holds it for resetFileFatcher() to put back.
  if (stopEnum_.load() || IsResetFileWatcher_.load() > 0) return;
  if (!changes.empty() && setup_.database) {
    if (HVUtility::shouldRetainCoreOperationFiles()) {
      platform::trace(platform::TraceKind::Daemon,
                      text::format("Checksum calculation progress %@ isBackupOrEnumerationInProgress  %@",
                                   {std::to_string(checksumCreationStatus_.load()), defer ? "1" : "0"}));
    }
    bool handed = true;
    if (defer) {
      handed = setup_.database->updateCDPChangesDuringBackupWithDetails(changes, setup_.profileName, setup_.backupType);
    } else {
      isMergeCDPIntoMainTableIsInProgress_.store(true);
      if (setup_.accountKind == 1) {
        Value request = Value::dictionary(
            {{DedupChecksumRequest::kDataKey, Value(changes)}, {DedupChecksumRequest::kIsFromTemp, false}});
        // Counted before it is queued, so waitForCDPPasses() cannot see zero while a pass is still
        // waiting for its turn.
        ++cdpPassesQueued_;
        // The generation is captured at queueing time. If it has changed when the block runs, the
        // pass is skipped, but the count is lowered all the same so that waiters are released.
        opQueueCDPDedup_->async([this, request, generation = cdpPassGeneration_.load()] {
          if (generation == cdpPassGeneration_.load()) startCheckSumForCDPChanges(request);
          // The count is lowered under the mutex that the waiter holds while testing it; otherwise
          // the notification could fall between its test and its sleep and be lost.
          std::lock_guard lock(cdpMutex_);
          --cdpPassesQueued_;
          cdpPassesCv_.notify_all();
        });
      } else {
        // The merge reports through a callback, and the promise makes the tick wait for it, which
        // also keeps the captured local alive. The callback must come exactly once: none would
        // block the tick for good, and a second would make set_value() throw.
        std::promise<bool> merged;
        auto result = merged.get_future();
        setup_.database->mergeCdpChangesIntoMainDbForFileDetails(changes, setup_.profileName, setup_.backupType,
                                                                 [&merged](bool ok) { merged.set_value(ok); });
        handed = result.get();
      }
      isMergeCDPIntoMainTableIsInProgress_.store(false);
      shouldStartChecksumCalculationAfterCDP_.store(true);
    }
    std::lock_guard lock(cdpMutex_);
    // For kind 1 a batch counts as handed on once its pass is queued; the outcome of the pass is
    // not awaited here.
    if (handed) {
      tempCDPChanges_.clear();
      hasTempCDPChanges_ = false;
    } else {
      // Kept for the next tick: a change is dropped only once it is parked or applied.
      dedupTrace("CDP changes could not be parked or merged, kept for the next tick: " +
                 std::to_string(reports.size()));
      // The original reports go back in front of those that arrived meanwhile, so a creation stays
      // ahead of a later rename of the same file. They are put back unclassified, and the next
      // tick judges them again.
      Array again = reports;
      again.insert(again.end(), CDPChanges_.begin(), CDPChanges_.end());
      CDPChanges_.swap(again);
      tempCDPChanges_.clear();
      hasTempCDPChanges_ = false;
      return;
    }
  }
  if (stopEnum_.load()) {
    invalidateCDPTimer();
    return;
  }
  // While deferring, both steps are left to performCDPOperationOnBackupOrEnumerationCompletion(),
  // which does them once the parked changes are handed over.
  if (!defer) {
    if (!newFolders.empty()) updateExcludeFiledForNewFolderNames(newFolders);
    // A batch made up only of deletions leaves nonDelete at 0 and so asks for no backup.
    if (notExcludedSeen && nonDelete > 0) startBackupWhenEnumerationCompleted(true);
  }
}

// ---- parked changes, after a backup or a walk ----

Value DedupFileEnumeration::cdpRecordFromTempEntry(const Value& entry, bool* notExcluded) {
  // Parked entries mark a folder by a trailing slash: "/a/b/" becomes the path "/a/b" with the
  // folder flag set. A lone "/" is left as it is, since stripping it would give an empty path.
  std::string path = entry[CdpTempEntry::kPath].asString();
  const bool folder = path.size() > 1 && path.back() == '/';
  if (folder) path.pop_back();
  // Worked out anew from the rules as they are now, not taken from the parked entry.
  const bool excluded = rules_.isPathExcluded(path);
  if (!excluded && notExcluded) *notExcluded = true;
  Value record = Value::dictionary({{CdpChangeRecord::kIsExcluded, excluded},
                                    {CdpChangeRecord::kIsFolder, folder},
                                    {CdpChangeRecord::kFilePath, path},
                                    {CdpChangeRecord::kFileSize, entry[CdpTempEntry::kSize]}});
  std::optional<platform::Date> date = entry[CdpTempEntry::kLMD].asDate();
  // Fractions of a second are cut downwards, so 12.9 becomes 12. An entry without a date is given
  // second 0.
  record.set(CdpChangeRecord::kLMD,
             convertDateFormatToGMT(date ? static_cast<std::int64_t>(std::floor(date->secondsSince1970)) : 0));
  return record;
}

// For kind 1 this only queues a pass and returns before it has run; for other kinds it blocks
// until the merge has answered.
void DedupFileEnumeration::handOverParked(int type, const Array& records) {
  if (setup_.accountKind == 1) {
    startCheckSumForCDPChangesPostBackUpComplete(type, records);
    return;
  }
  std::promise<bool> merged;
  auto result = merged.get_future();
  setup_.database->mergeCdpChangesIntoDbWithUpdateType(type, records, setup_.profileName, setup_.backupType,
                                                       [&merged](bool ok) { merged.set_value(ok); });
  if (!result.get()) dedupTrace("Parked CDP changes of type " + std::to_string(type) + " could not be merged");
}

void DedupFileEnumeration::performCDPOperationOnBackupOrEnumerationCompletion() {
  if (stopEnum_.load() || !setup_.database) return;
  // Held for the whole run, so two completions close together cannot fetch and apply the same
  // parked rows twice.
  std::lock_guard parked(parkedChangesMutex_);
  dedupTrace(text::format("Perform CDP Operation On Enumeration/Backup Completion for user: %@\n", {setup_.userName}));
  Strings newFolders, movedFolders;
  std::map<std::string, std::string> renames;
  bool notExcludedSeen = false;
  std::size_t nonDelete = 0, total = 0;
  // Parked changes are fetched and applied type by type in ascending number, not in the order in
  // which they happened.
  for (int t = CdpChangeRecord::Creation; t <= CdpChangeRecord::Delete && !stopEnum_.load(); ++t) {
    Array entries = setup_.database->fetchCdp_tempDataForUpdateType(t, setup_.profileName, setup_.backupType);
    Array records;
    for (const Value& entry : entries) {
      if (stopEnum_.load()) break;
      Value record = cdpRecordFromTempEntry(entry, &notExcludedSeen);
      if (t == CdpChangeRecord::Rename || t == CdpChangeRecord::ParentRename) {
        std::string updated = entry[CdpTempEntry::kUpdatedName].asString();
        if (record[CdpChangeRecord::kIsFolder].toBool()) {
          // The new name of a folder also carries a trailing slash. It must go, because the rename
          // map and the path tests compare paths without one.
          if (updated.size() > 1 && updated.back() == '/') updated.pop_back();
          newFolders.push_back(updated);
          renames[record[CdpChangeRecord::kFilePath].asString()] = updated;
        }
        record.set(CdpChangeRecord::kNewPath, updated);
      }
      records.push_back(std::move(record));
    }
    if (t <= CdpChangeRecord::ContentModified) nonDelete += entries.size();
    total += entries.size();
    if (!records.empty() && !stopEnum_.load()) {
      if (t == CdpChangeRecord::ContentModified) {
        // A file changed during the run may have no row yet: it is created first.
        handOverParked(CdpChangeRecord::Creation, records);
        handOverParked(CdpChangeRecord::ContentModified, records);
      } else {
        if (t == CdpChangeRecord::Rename || t == CdpChangeRecord::ParentRename) {
          // Moves were noted under the names valid at the time. If /a was renamed to /b during the
          // run, a noted /a/x is walked as /b/x.
          for (const std::string& f : cdpFolderMoveDuringBackup()) movedFolders.push_back(getNewFolderNameWithOldName(f, renames));
        }
        handOverParked(t, records);
      }
    }
    // The count runs across types: 4000 entries of one type and 2500 of the next make 6500, which
    // sets the flag and restarts the count at 0. A smaller remainder sets the flag after the loop.
    if (total >= 6000) {
      shouldStartChecksumCalculationAfterCDP_.store(true);
      total = 0;
    }
  }
  if (total > 0) shouldStartChecksumCalculationAfterCDP_.store(true);
  if (!newFolders.empty() && !stopEnum_.load()) updateExcludeFiledForNewFolderNames(newFolders);
  {
    std::lock_guard lock(cdpMutex_);
    // When no renames were parked there is nothing to translate, and the noted folders are used as
    // they stand.
    if (movedFolders.empty()) movedFolders = cdpFolderMoveDuringBackup_;
    if (!movedFolders.empty() && !stopEnum_.load()) {
      // Put back among the pending moves, where the next tick finds them and starts the walk.
      folderMoveChanges_.insert(folderMoveChanges_.end(), movedFolders.begin(), movedFolders.end());
      dedupTrace(text::format("Adding folders for enumeration moved during backup: %@\n for User : %@",
                              {text::join(folderMoveChanges_, ", "), setup_.userName}));
    }
    cdpFolderMoveDuringBackup_.clear();
  }
  if (notExcludedSeen && nonDelete > 0) startBackupWhenEnumerationCompleted(true);
  setup_.database->removeCdpAllTempRecordsForProfileName(setup_.profileName, setup_.backupType);
}

// Only the leading folder is renamed: /a/x/a under a rename of /a to /b becomes /b/x/a.
std::string DedupFileEnumeration::getNewFolderNameWithOldName(const std::string& path,
                                                              const std::map<std::string, std::string>& renameSequence) {
  std::string r = path;
  // Renames are applied in key order, each to the result of the one before. With /a to /b and /b
  // to /c, the path /a/x first becomes /b/x and then /c/x.
  for (const auto& [from, to] : renameSequence) {
    if (r == from) r = to;
    else if (isAtOrBelow(r, from)) r = to + r.substr(from.size());
  }
  return r;
}

void DedupFileEnumeration::updateExcludeFiledForNewFolderNames(const Strings& folders) {
  // Cleared at the start so an earlier stop request does not end this run. One raised during the
  // run takes effect before the next folder.
  stopExcludeUpdate_.store(false);
  if (!setup_.database) return;
  for (const std::string& folder : folders) {
    if (stopEnum_.load() || stopExcludeUpdate_.load()) return;
    std::int64_t after = 0;
    for (;;) {
      // The fetch returns its end position in last, which becomes the start of the next page. It
      // has to advance with every page that is not empty, or the same page would be read again
      // without end.
      std::int64_t last = after;
      Value page = setup_.database->fetchFilesFromDBForCDPExclude(after, setup_.profileName, setup_.backupType, folder, last);
      if (!page.isDictionary() || page.asDictionary().empty()) break;
      Strings paths;
      for (const auto& [path, stored] : page.asDictionary()) paths.push_back(path);
      Strings keptList = rules_.getBackupSetAfterFiltration(paths, nullptr, [this] { return stopEnum_.load(); });
      std::set<std::string> kept(keptList.begin(), keptList.end());
      Value states = Value::dictionary({});
      for (const auto& [path, stored] : page.asDictionary()) {
        const bool storedExcluded = stored.toInt() != 0;
        // Only rows whose state differs are written: stored as excluded but kept by the rules
        // becomes 0, stored as included but filtered out becomes 1. A page with no differences
        // causes no write.
        if (kept.count(path) && storedExcluded) states.set(path, 0);
        else if (!kept.count(path) && !storedExcluded) states.set(path, 1);
      }
      if (!states.asDictionary().empty())
        setup_.database->updateExcludeStateinDBForFilePaths(states, setup_.profileName, setup_.backupType);
      // Pauses between pages; a stop during the pause ends the update for all remaining folders.
      if (!waitOrStop(timing_.excludePageWait)) return;
      after = last;
    }
  }
}

// ---- checksum passes of continuous protection (kind 1) ----

void DedupFileEnumeration::startCheckSumForCDPChangesPostBackUpComplete(int changeType, const Array& records) {
  Array list;
  // Each record is wrapped in the same pair of type and data that classifyAndHandOn() builds, so
  // one pass routine serves both sources. The temp flag tells it that the changes were parked.
  for (const Value& r : records)
    list.push_back(Value::dictionary({{CdpChangeRecord::kEntryType, changeType}, {CdpChangeRecord::kEntryData, r}}));
  Value request =
      Value::dictionary({{DedupChecksumRequest::kDataKey, Value(list)}, {DedupChecksumRequest::kIsFromTemp, true}});
  ++cdpPassesQueued_;
  opQueueCDPDedup_->async([this, request, generation = cdpPassGeneration_.load()] {
    if (generation == cdpPassGeneration_.load()) startCheckSumForCDPChanges(request);
    std::lock_guard lock(cdpMutex_);
    --cdpPassesQueued_;
    cdpPassesCv_.notify_all();
  });
}

// Waits for queued passes as well as the running one. It must not be called from within a pass,
// whose own count is lowered only after it returns, nor with cdpMutex_ held.
void DedupFileEnumeration::waitForCDPPasses() {
  std::unique_lock lock(cdpMutex_);
  cdpPassesCv_.wait(lock, [this] { return cdpPassesQueued_.load() == 0; });
}

// Returns the sizes of the lists written for the engine since the last call and empties the
// record.
std::vector<std::size_t> DedupFileEnumeration::takeCDPPieceSizes() {
  std::lock_guard lock(cdpMutex_);
  std::vector<std::size_t> out;
  out.swap(cdpPieceSizes_);
  return out;
}

// Sorts the changes into renames, parent renames, deletions and files to checksum, then applies
// them in that order, whatever order they arrived in. The result says whether something changed
// that calls for a backup.
bool DedupFileEnumeration::startCheckSumForCDPChanges(const Value& request) {
  const bool fromTemp = request[DedupChecksumRequest::kIsFromTemp].toBool();
  // Waits until no deferring backup and no other checksum pass is active. A stop ends the wait
  // before the status flag is set, so there is nothing to undo.
  while (onlineBackupDefers() || cdpChecksumStatus_.load()) {
    if (!waitOrStop(timing_.cdpPassWait)) return false;
  }
  // Every way out from here on must clear this flag again. A return added in between would leave
  // later passes waiting in the loop above until a stop.
  cdpChecksumStatus_.store(true);
  std::set<std::string> checksumPaths;
  Strings checksumOrder, rewalk;
  Array renames, parentRenames, deletions;
  // The set removes duplicates and the list keeps the order of arrival: a file created and then
  // modified in one batch is checksummed once, at its first position. Empty paths are ignored.
  auto addChecksum = [&](const std::string& p) {
    if (!p.empty() && checksumPaths.insert(p).second) checksumOrder.push_back(p);
  };
  for (const Value& change : request[DedupChecksumRequest::kDataKey].asArray()) {
    const Value& data = change[CdpChangeRecord::kEntryData];
    const std::string path = data[CdpChangeRecord::kFilePath].asString();
    const std::string newPath = data[CdpChangeRecord::kNewPath].asString();
    switch (change[CdpChangeRecord::kEntryType].toInt()) {
      case CdpChangeRecord::Creation:
      case CdpChangeRecord::ContentModified:
        // Folders and .DS_Store files get no checksum.
        if (!isDSStore(path) && !platform::fileio::isDirectory(path)) addChecksum(path);
        break;
      case CdpChangeRecord::Delete:
        removeNewlineFileInPlistForAllBackupTypes(path);
        deletions.push_back(data);
        break;
      case CdpChangeRecord::Rename:
        removeNewlineFileInPlistForAllBackupTypes(path);
        // An old name with a line feed is not renamed but deleted and taken up afresh. A folder
        // whose new name has no line feed is walked again for its contents; otherwise the new path
        // is added for a checksum.
        if (hasLineFeed(path)) {
          if (!isDSStore(path)) {
            deletions.push_back(data);
            if (data[CdpChangeRecord::kIsFolder].toBool() && !hasLineFeed(newPath)) rewalk.push_back(newPath);
            else addChecksum(newPath);
          }
        } else if (data[CdpChangeRecord::kIsFolder].toBool() || platform::fileio::isDirectory(newPath) ||
                   !setup_.database ||
                   setup_.database->checkIfFileExistsByName(path, setup_.profileName, setup_.backupType)) {
          renames.push_back(data);
        } else {
          // Renamed before it got a row (created or walked just before): it gets one under its
          // new name instead of a rename of nothing.
          addChecksum(newPath);
        }
        break;
      case CdpChangeRecord::ParentRename:
        removeNewlineFileInPlistForAllBackupTypes(path);
        // A file moved here that has no row yet is checksummed under its new name.
        if (isDSStore(path) || platform::fileio::isDirectory(newPath) ||
            (setup_.database && setup_.database->checkIfFileExistsByName(path, setup_.profileName, setup_.backupType))) {
          parentRenames.push_back(data);
        } else {
          addChecksum(newPath);
        }
        break;
      default:
        break;
    }
  }
  bool start = false;
  // Each pass has its own folder, which the engine calls further down find through cdpRunFolder_.
  // The running number keeps the files of its steps apart, as in input_0.txt and input_1.txt.
  const std::string folder = makeRunFolder();
  {
    std::lock_guard lock(cdpMutex_);
    cdpRunFolder_ = folder;
  }
  if (folder.empty()) dedupTrace("Checksum work folder could not be made: " + checksumWorkFolder());
  std::int64_t number = 0;
  if (setup_.database && !folder.empty()) {
    if (!renames.empty() &&
        setup_.database->mergeDedupCDPRenamingChangesforFileDetails(renames, setup_.profileName, setup_.backupType)) {
      start = reIterateRenamedFilesAndUpdateSeekID(fromTemp, number++, true);
    }
    if (!parentRenames.empty() && setup_.database->mergeDedupCdpParentRenamingChangesforFileDetails(
                                      parentRenames, setup_.profileName, setup_.backupType)) {
      // Called into a variable of its own: written as start || call, the step would be skipped
      // whenever start was already true.
      const bool r = reIterateRenamedFilesAndUpdateSeekID(fromTemp, number++, true);
      start = start || r;
    }
    if (!deletions.empty())
      setup_.database->mergeDedupCDPDeleteChangesforFileDetails(deletions, setup_.profileName, setup_.backupType);
    if (!checksumOrder.empty()) {
      Value q = Value::dictionary({{DedupChecksumRequest::kDataKey, Value(Array(checksumOrder.begin(), checksumOrder.end()))},
                                   {DedupChecksumRequest::kIsFromTemp, fromTemp}});
      const bool r = findCheckSumForDedupUserCDP(q, number++, true);
      start = start || r;
    }
  }
  if (!folder.empty()) removeEngineRunFolder(folder);
  // The backup is requested while the status flag is still set, so the next waiting pass cannot
  // begin in between.
  if (start && !stopEnum_.load()) startCDPBackupForDedup();
  cdpChecksumStatus_.store(false);
  // Done after the flag is cleared, because for kind 1 CDP() sets folder moves aside while it is
  // set.
  if (!rewalk.empty() && !stopEnum_.load()) {
    {
      std::lock_guard lock(cdpMutex_);
      folderMoveChanges_.insert(folderMoveChanges_.end(), rewalk.begin(), rewalk.end());
    }
    isCDPEnumerationRunning_.store(true);
    startEnumeration();
  }
  return start;
}

bool DedupFileEnumeration::findCheckSumForDedupUserCDP(const Value& request, std::int64_t n, bool fromCDP) {
  if (!request.contains(DedupChecksumRequest::kDataKey)) return false;
  // Reset so that the count traced at the end covers this request alone.
  fileCount_.store(0);
  Strings paths;
  for (const Value& p : request[DedupChecksumRequest::kDataKey].asArray())
    if (p.isString()) paths.push_back(p.asString());
  bool inserted = false;
  Strings list = getFileListForChecksumCalculationPostAppendingDateSizeForDedupUser(paths, false, fromCDP, &inserted);
  // Files with a line feed in their name never reach the engine, but an insertion made for them
  // counts towards the result too.
  bool result = inserted;
  if (!list.empty()) {
    const bool r = invokeCheckSumCalculationCommandForDedupUserCDP(
        list, false, false, request[DedupChecksumRequest::kIsFromTemp].toBool(), n, fromCDP);
    result = result || r;
  }
  isBackupInitiatedChecksum_.store(false);
  if (fileCount_.load() > 0) {
    dedupTrace(text::format("CHECKSUM UPDATED in hvfile for user: %@ profile : %@ count : %@ ",
                            {setup_.userName, setup_.profileName, std::to_string(fileCount_.load())}));
  }
  return result;
}

DedupFileEnumeration::Strings DedupFileEnumeration::getFileListForChecksumCalculationPostAppendingDateSizeForDedupUser(
    const Strings& list, bool removeLast, bool fromCDP, bool* isInserted) {
  // Splits the list in two: paths with a line feed are handled here at once, and may set
  // isInserted, while the plain ones are returned for the engine. The order within each group is
  // kept.
  Strings all = list;
  if (removeLast && !all.empty()) all.pop_back();
  Strings plain, withLineFeed;
  for (std::string& p : all) (hasLineFeed(p) ? withLineFeed : plain).push_back(std::move(p));
  if (!withLineFeed.empty()) handleFileNamesWithNewline(withLineFeed, fromCDP, isInserted);
  return plain;
}

bool DedupFileEnumeration::invokeCheckSumCalculationCommandForDedupUserCDP(const Strings& paths, bool skipChecksum,
                                                                          bool shouldUpdate, bool fromCDPTemp,
                                                                          std::int64_t n, bool fromCDP) {
  if (paths.empty() || stopEnum_.load()) return false;
  // A negative answer stops the whole enumeration, not just this list.
  if (!checkDedupStatusFromPlist()) {
    stopEnumeration();
    return false;
  }
  std::string folder;
  {
    std::lock_guard lock(cdpMutex_);
    folder = cdpRunFolder_;
  }
  if (folder.empty()) return false;
  Strings piece = paths, rest;
  // A list of exactly kBatchSize paths goes out whole. With one more, the first kBatchSize - 1
  // form the piece and the remaining 2 are the rest.
  if (paths.size() >= kBatchSize + 1) {
    dedupTrace("Processign 4k records for checksum");
    piece.assign(paths.begin(), paths.begin() + (kBatchSize - 1));
    rest.assign(paths.begin() + (kBatchSize - 1), paths.end());
  }
  const std::string input = text::appendingPathComponent(folder, "input_" + std::to_string(n) + ".txt");
  bool result = false;
  if (!writeEngineRunFile(input, text::join(piece, "\n"))) {
    dedupTrace("Checksum input list could not be written: " + input);
  } else {
    {
      std::lock_guard lock(cdpMutex_);
      cdpPieceSizes_.push_back(piece.size());
    }
    ChecksumEngineRunner* runner = nullptr;
    {
      // The runner is made at first use and reused by later passes. The lock is released before
      // the engine runs, so others do not wait for a whole run; in return cdpRunner_ must not be
      // replaced while the pointer is in use.
      std::lock_guard lock(runnerMutex_);
      if (!cdpRunner_) cdpRunner_ = setup_.makeRunner();
      runner = cdpRunner_.get();
    }
    std::string errorText;
    runChecksumEngine(folder, n, skipChecksum, &errorText, *runner);
    if (!errorText.empty())
      dedupTrace(text::format("ENUMERATION_> CheckSum Calculation Error From NBCommandExecutor = %@", {errorText}));
    // What the engine did write is kept even after an error.
    const std::string output = text::appendingPathComponent(folder, "OutData_" + std::to_string(n) + ".txt");
    // The order of the tests matters: after a stop nothing is parsed, but the output is parsed
    // before errorText is looked at. An error therefore makes the result false without discarding
    // what was written.
    result = !stopEnum_.load() && parseDedupOutput(output, shouldUpdate, fromCDPTemp, fromCDP, nullptr) &&
             errorText.empty();
    // Removed before the rest is handled, since the next piece uses the same number and thus the
    // same file names.
    platform::fileio::removeFile(input);
    platform::fileio::removeFile(text::appendingPathComponent(folder, "ErrorData_" + std::to_string(n) + ".txt"));
  }
  if (!rest.empty() && !stopEnum_.load()) {
    dedupTrace("Create checksum for pending files " + std::to_string(rest.size()));
    // Every piece counts: a relevant change in an early piece still asks for a backup.
    const bool r = invokeCheckSumCalculationCommandForDedupUserCDP(rest, false, false, fromCDPTemp, n, fromCDP);
    result = result || r;
  }
  return result;
}

// Reads the files due for an update page by page and sends them to the engine in batches. It keeps
// going while a walk is running, so it can last as long as the walk does.
bool DedupFileEnumeration::reIterateRenamedFilesAndUpdateSeekID(bool fromCDPTemp, std::int64_t n, bool fromCDP) {
  if (!setup_.database) return false;
  updateServerRoot();
  std::uint64_t offset = 0;
  bool result = false, inserted = false;
  Strings pending;
  for (;;) {
    // A stop returns what has been found so far; paths still held in pending are not sent.
    if (stopEnum_.load()) return result || inserted;
    Array page = setup_.database->fetchFilesFromDBForCheckSumCalculationWithOffSetForDedup(offset, setup_.profileName,
                                                                                         dbBackupType());
    const bool walking = isEnumerationProgress_.load();
    if (page.empty()) {
      // An empty page is the end only when no walk is running. During a walk more rows may follow,
      // so the same offset is tried again after a second.
      if (!walking) {
        if (!pending.empty()) {
          const bool r = invokeCheckSumCalculationCommandForDedupUserCDP(pending, true, true, fromCDPTemp, n, fromCDP);
          result = result || r;
        }
        break;
      }
      if (!waitOrStop(std::chrono::seconds(1))) return result || inserted;
      continue;
    }
    // The last entry of a page is not a path but the next offset: a page of p1, p2 and 57 gives
    // two paths and continues from 57. It has to be removed before the paths are collected.
    offset = static_cast<std::uint64_t>(page.back().toInt());
    page.pop_back();
    Strings paths;
    for (const Value& p : page) paths.push_back(p.asString());
    Strings list = getFileListForChecksumCalculationPostAppendingDateSizeForDedupUser(paths, false, fromCDP, &inserted);
    // A short page read while a walk runs is held until the walk ends or the list fills.
    pending.insert(pending.end(), list.begin(), list.end());
    if (pending.size() >= kBatchSize || (!pending.empty() && !walking)) {
      const bool r = invokeCheckSumCalculationCommandForDedupUserCDP(pending, true, true, fromCDPTemp, n, fromCDP);
      result = result || r;
      pending.clear();
    }
  }
  return result || inserted;
}

// ---- volume events, watch resets and the backup-timer request ----

void DedupFileEnumeration::backupsetFileFolderDoesNotExistDuringEnumeration(const std::string& path) {
  if (std::optional<std::string> volume = backupvolume::volumeOfSetItem(path)) {
    // A volume that is absent or cannot be written to is noted as ejected. The delegate is told
    // about the missing item in any case, after the lock has been released.
    if (!setup_.delegate->isVolume(*volume) || !HVUtility::isWritableFileAtPath(*volume)) {
      std::lock_guard lock(volumesMutex_);
      ejectedVolumesSet_.insert(*volume);
    }
  }
  setup_.delegate->backupsetFileFolderDoesNotExistDuringEnumeration(*this, path);
}

std::set<std::string> DedupFileEnumeration::ejectedVolumesSet() const {
  std::lock_guard lock(volumesMutex_);
  return ejectedVolumesSet_;
}

// Matches exact items only: with /a in the set, /a/b is not a set item.
bool DedupFileEnumeration::isBackupSetItem(const std::string& path) const {
  std::lock_guard lock(volumesMutex_);
  return std::find(backupSetForEnumeration_.begin(), backupSetForEnumeration_.end(), path) != backupSetForEnumeration_.end();
}

void DedupFileEnumeration::setBackupSetForEnumeration(Strings items) {
  std::lock_guard lock(volumesMutex_);
  backupSetForEnumeration_ = std::move(items);
}

void DedupFileEnumeration::volumeUnmounted(const std::string& volume) {
  const std::string v = text::standardizePath(volume);
  std::lock_guard lock(volumesMutex_);
  // One matching item is enough to note the volume. A volume that holds no item of the backup set
  // is ignored.
  for (const std::string& item : backupSetForEnumeration_) {
    if (!isAtOrBelow(item, v)) continue;
    dedupTrace("Volume UnMounted observed by enumerator : " + v);
    ejectedVolumesSet_.insert(v);
    return;
  }
}

void DedupFileEnumeration::volumeMounted(const std::string& volume) {
  // The work runs on a thread of its own, and the captured pointer keeps this object alive until
  // it ends. If no shared pointer owns the object, the work is done on the calling thread instead.
  if (auto self = weak_from_this().lock()) {
    std::thread([self, volume] { self->fetchAndSendForrEnumertionForDisk(volume); }).detach();
    return;
  }
  fetchAndSendForrEnumertionForDisk(volume);
}

void DedupFileEnumeration::fetchAndSendForrEnumertionForDisk(const std::string& volume) {
  if (setup_.accountKind == 0) return;
  const std::string v = text::standardizePath(volume);
  Strings items;
  {
    std::lock_guard lock(volumesMutex_);
    // Copied so that the delegate and updateCDP() are called without holding volumesMutex_.
    items = backupSetForEnumeration_;
  }
  for (const std::string& item : items) {
    if (!isAtOrBelow(item, v) || shouldExcludeFromEnumerationForFolder(item) || setup_.delegate->isNetworkDrive(item))
      continue;
    dedupTrace(text::format("Volume Mounted %@ ,restarting enum for backupset : %@", {v, item}));
    if (!stopEnum_.load()) {
      // The item is queued as if its folder had moved, so the next tick walks it again.
      updateCDP(Value::dictionary({{"Type", "FolderMove"},
                                   {"data", Value::dictionary({{CdpChangeRecord::kNewPath, item}})},
                                   {"backUpType", "Online"}}));
    }
    std::lock_guard lock(volumesMutex_);
    ejectedVolumesSet_.erase(v);
  }
}

void DedupFileEnumeration::resetFileFatcher(const Strings&, const Strings& deletedPaths) {
  // While this count is above zero, ticks and classification stand back. It is a count and not a
  // flag so that overlapping resets each hold them off until their own work is done.
  ++IsResetFileWatcher_;
  if (!cdpEventsQueue_) {
    --IsResetFileWatcher_;
    return;
  }
  // A batch that was being classified goes back in front of the newer reports. This waits for the
  // queue, so the batch is restored before the removal below is queued.
  cdpEventsQueue_->sync([this] {
    std::lock_guard lock(cdpMutex_);
    if (!hasTempCDPChanges_ || stopEnum_.load()) return;
    Array merged = tempCDPChanges_;
    merged.insert(merged.end(), CDPChanges_.begin(), CDPChanges_.end());
    CDPChanges_.swap(merged);
    tempCDPChanges_.clear();
    hasTempCDPChanges_ = false;
  });
  // The paths are captured by value because the block may run after the caller has returned.
  cdpEventsQueue_->async([this, deletedPaths] {
    {
      std::lock_guard lock(cdpMutex_);
      for (const std::string& deleted : deletedPaths) {
        if (stopEnum_.load()) break;
        // Changes at or below the removed path go; a sibling such as /a/bc of /a/b stays.
        std::erase_if(CDPChanges_, [&](const Value& r) { return isAtOrBelow(changedPath(r), deleted); });
      }
    }
    // Lowered last, so no tick can take the list before the removal is finished. This happens
    // after a stop too.
    --IsResetFileWatcher_;
  });
}

bool DedupFileEnumeration::isScheduleJobForTimeInterval() {
  std::optional<SchedulesArchive::Items> items = SchedulesArchive(HVLocalizedString("SchedulerSettingsFile")).read();
  if (!items) return false;
  const double now = platform::Date::now().secondsSince1970;
  for (const NuberoScheduleItem& item : *items) {
    if (item.profileName != setup_.profileName || item.nuberoUserName != setup_.userName ||
        item.backupType != NuberoScheduleItem::kOnlineBackup) {
      continue;
    }
    // Whole minutes, rounded down: 90 seconds ahead gives 1 and counts, 59 seconds gives 0 and
    // does not. 15 minutes 59 seconds still counts, 16 minutes does not. A job in progress counts
    // whatever its time.
    const long minutes = static_cast<long>(std::floor((item.scheduleTime.secondsSince1970 - now) / 60.0));
    if ((minutes >= 1 && minutes <= 15) || item.status == NuberoScheduleItem::kInProgress) return true;
  }
  return false;
}

// Asks for a backup only on a dedup server, and not when a scheduled one is near or running or a
// deferring backup is active.
void DedupFileEnumeration::startBackupWhenEnumerationCompleted(bool isCDP) {
  if (!setup_.delegate->isDedupServerForUserName(setup_.userName)) return;
  if (isScheduleJobForTimeInterval()) return;
  if (onlineBackupDefers()) return;
  // Held from the test to the start of the timer, including the delay, so two requests cannot both
  // find no valid timer and each start one. A stop during the delay drops the request.
  std::lock_guard lock(backupTimerQueue_);
  if (setup_.delegate->validateBackupTimer(setup_.profileName)) return;
  if (!waitOrStop(timing_.backupTimerDelay)) return;
  setup_.delegate->initiateBackupTimer(
      Value::dictionary({{"profileName", setup_.profileName}, {"userName", setup_.userName}, {"isCDP", isCDP}}));
}
