// The database-fed uploads: a dedup account without the checksum pass reads the set's considered
// records, a plain account the records of a fresh walk. Pages are read while the walk may still
// fill the database and handed to the engine lists in batches of 2,000 once 8,000 are pending.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "backup/DedupFileEnumeration.h"
#include "backupset_db/BackupSetRecords.h"
#include "backupset_db/DataBaseController.h"
#include "foundation/accounts/UserDS.h"
#include "foundation/accounts/UserDSSeams.h"
#include "platform/Trace.h"
#include "qarn/manager/QarnOperationManager.h"

namespace {

using platform::Array;
using platform::Value;
const std::string kOnline = "Online";
constexpr std::size_t kPendingLimit = 8000;
constexpr std::size_t kHandOver = 2000;
const char* const kWalkIncomplete = "The backup set could not be read completely";

void trace(const std::string& line) { platform::trace(platform::TraceKind::Interactive, line, true); }

}  // namespace

void QarnOperationManager::fetchRecordsFromDBAndUploadForNonDedupUser() {
  std::shared_ptr<DataBaseController> db = dedupDatabase();
  bool nonSync = false;
  onQueueSync([&] {
    fileExists = true;
    mIsBackupRunning = true;
    mBackupsetFileCount = 0;
    mSuccessCount = mFailureCount = 0;
    rowOffset = 0;
    filesConsideredforBackup = 0;
    nonSync = nonSyncFileCount > 0;
  });
  UserDS& registry = UserDS::userDsObject();
  const auto walkDone = [&] {
    if (registry.isEnumerationInProgressForUser(remoteUserName, remoteProfileName, kOnline)) return false;
    std::shared_ptr<EnumerationController> walk =
        registry.getEnumerationControllerForProfile(remoteProfileName, remoteUserName, kOnline);
    return !walk || walk->checksumCreationStatus() == 2;
  };
  Array pending;
  bool countsTaken = false;
  int finishedEmptyPasses = 0;
  const auto pause = [&](platform::Duration d) {
    std::unique_lock lock(dedupRunnerLock_);
    dedupCv_.wait_for(lock, d, [this] { return dedupStopFlag_.load() || closing_.load(); });
  };
  const auto takeCounts = [&] {
    trace("Enumeration completed processing while fetching and creating file list");
    const Value all = db->getFileCountAndFileSizeForProfile(remoteProfileName, kOnline);
    const Value left = nonSync ? db->getNonSyncCountAndFileSizeForProfile(remoteProfileName, kOnline) : all;
    if (!all.isDictionary() || !all.contains(FileCountSizeRecord::kFileCount)) return;
    onQueueSync([&] {
      filesConsideredforBackup = static_cast<std::uint64_t>(std::max<std::int64_t>(0, all[FileCountSizeRecord::kFileCount].asInt()));
      mTotalBytes = left[FileCountSizeRecord::kFileSize].asInt();
    });
    notifyDelegate([](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase&) {
      d.setMEnumerationDone(true);
      d.backupsetSizeCalculationDidFinishSuccessfully();
    });
  };
  while (db) {
    if (dedupStopFlag_ || dedupStopped()) {
      trace("fetchRecordsFromDBAndUploadForNonDedupUser: the run stopped");
      stopExecutionAndResetDBForBackupCancellation();
      onQueueSync([this] { cleanUpSection(); });
      return;
    }
    const Value page = db->fetchConsideredFilesFromDBwithOffSet(rowOffset, remoteProfileName, kOnline, nonSync);
    if (takeUploadPage(page, rowOffset, countsTaken, walkDone, takeCounts, pending)) {
      pause(timings_.dbPagePause);
      continue;
    }
    if (!pending.empty()) {
      handUploadsToEngines(pending);
      pending.clear();
    }
    if (walkDone() && ++finishedEmptyPasses >= 2) break;
    pause(timings_.dbPagePause / 2);
  }
  trace("FetchRecordsFromDBAndUpload : -------WHILE LOOP EXIT--------");
  if (!db) {
    failRun("The backup set database could not be opened");
    return;
  }
  if (!countsTaken) takeCounts();
  handUploadsToEngines(pending);
  if (dedupHandedToEngines_ && waitForEnginesIdle()) markStoredFilesBackedUp();
  onQueueSync([this] {
    mFilesEnumerationDone = true;
    mShouldDecreseCount = true;
  });
  notifyDelegate([](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase&) { d.setMEnumerationDone(true); });
  trace("------Fetching files and creating file list completed : mFilesEnumerationDone set-----------");
  noteChunksChanged();
  onQueueSync([this] {
    if (!isEngine1Started && !isEngine2Started && !anyEngineRunning()) cleanUpSection();
  });
}

bool QarnOperationManager::runProductionDatabaseUpload() {
  bool take = false;
  onQueueSync([&] {
    take = !mIsLocalBackup && !isRestore && !mIsWifiDevice && forOB && userType == 0;
    dedupHandedToEngines_ = false;
    consideredFromCatalogue_ = false;
  });
  // Without a registered walk the manager walks the set itself.
  if (!take || !UserDS::userDsObject().hasFileEnumerationFactory() || !checkDedupStatusFromPlist()) return false;
  consideredFromCatalogue_ = true;
  dedupStopFlag_ = false;
  {
    std::lock_guard lock(dedupLock_);
    handedPaths_.clear();
  }
  fetchRecordsFromDBAndUploadForProductionUser();
  return true;
}

void QarnOperationManager::fetchRecordsFromDBAndUploadForProductionUser() {
  UserDS& registry = UserDS::userDsObject();
  if (auto old = registry.getEnumerationControllerForProfile(remoteProfileName, remoteUserName, kOnline)) {
    old->stopEnumeration();
    registry.removeEnumerationControllerForProfile(remoteProfileName, kOnline);
  }
  std::shared_ptr<DataBaseController> db = dedupDatabase();
  if (!db) {
    failRun("The backup set database could not be opened");
    return;
  }
  // Made before the rows move: the factory ends any other walk of the pair first and the walk holds
  // the catalogue until it is kept or given back, so this walk alone writes it; a walk the daemon
  // is asked for meanwhile follows this one.
  std::shared_ptr<EnumerationController> walk =
      registry.createFileEnumerationObject(remoteUserName, remoteProfileName, kOnline);
  if (!walk) {
    failRun(kWalkIncomplete);
    return;
  }
  // A catalogue still set aside by a process that ended mid-walk is the last complete one: it comes
  // back first, so the rename below leaves exactly one table to give back.
  if (db->restoreLastOldFileTable()) trace("FetchRecordsFromDBAndUpload : the catalogue of an unfinished walk was given back");
  // From here the run's end waits for the catalogue; a run already stopped or ended leaves it as it is.
  bool ended = false;
  onQueueSync([&] {
    ended = finalSent_ || mIsBackupCancel || dedupStopFlag_ || closing_;
    if (!ended) catalogueUnsettled_ = true;
  });
  if (ended) {
    trace("fetchRecordsFromDBAndUploadForProductionUser: the run stopped before its walk");
    walk->releaseCatalogue();
    notifyDelegate([](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase&) { d.setMEnumerationDone(true); });
    onQueueSync([this] {
      mIsBackupRunning = false;
      cleanUpSection();
    });
    return;
  }
  trace("FetchRecordsFromDBAndUpload : Normal User : deleting all records");
  // The old rows move aside, not away: they come back unless the new walk completes.
  if (!db->deleteAllRecordsforProfileName(remoteProfileName, kOnline)) {
    db->restoreLastOldFileTable();
    settleCatalogue();
    walk->releaseCatalogue();
    failRun("The backup set database could not be emptied");
    return;
  }
  registry.addEnumerationController(walk, remoteProfileName, remoteUserName, kOnline);
  std::atomic<bool> walkEnded{false};
  std::thread walker([&] {
    walk->startEnumeration();
    {
      std::lock_guard lock(dedupRunnerLock_);
      walkEnded = true;
    }
    dedupCv_.notify_all();
  });
  onQueueSync([this] {
    mBackupsetFileCount = 0;
    mSuccessCount = mFailureCount = 0;
    rowOffset = 0;
    filesConsideredforBackup = 0;
    mIsBackupRunning = true;
  });
  const auto pause = [&](platform::Duration d) {
    std::unique_lock lock(dedupRunnerLock_);
    dedupCv_.wait_for(lock, d, [this] { return dedupStopFlag_.load() || closing_.load(); });
  };
  // Ends the walk and its thread; a walk that did not complete gives the old catalogue back.
  const auto endWalk = [&](bool stop) {
    if (stop) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      std::unique_lock lock(dedupRunnerLock_);
      while (!walkEnded) {
        // A walk that was only beginning clears a stop it got before: it is stopped again.
        lock.unlock();
        walk->stopEnumeration();
        lock.lock();
        if (dedupCv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return walkEnded.load(); })) break;
        if (std::chrono::steady_clock::now() >= deadline) {
          trace("FetchRecordsFromDBAndUpload : the walk did not stop, waiting for its end");
          break;
        }
      }
    }
    walker.join();
    const std::string why = walk->walkFailure();
    // What the walk found (drives of set items gone missing, items the account's rules left out)
    // outlives the walk, which leaves the registry below: the end of the run notes both.
    if (auto* files = dynamic_cast<DedupFileEnumeration*>(walk.get())) {
      if (files->didExclude()) isExcludedFromBackupSet_ = true;
      const std::set<std::string> missed = files->ejectedVolumesSet();
      std::lock_guard lock(ejectedVolumesLock_);
      ejectedVolumeSetForInteractiveBackup_.insert(missed.begin(), missed.end());
    }
    if (registry.getEnumerationControllerForProfile(remoteProfileName, remoteUserName, kOnline) == walk)
      registry.removeEnumerationControllerForProfile(remoteProfileName, kOnline);
    if (!stop && why.empty()) {
      db->deleteOldTables();
      settleCatalogue();
      walk->releaseCatalogue();
      return std::string();
    }
    trace("FetchRecordsFromDBAndUpload : the walk did not complete, the last catalogue is kept: " + why);
    db->restoreLastOldFileTable();
    settleCatalogue();
    walk->releaseCatalogue();
    return why.empty() ? std::string("stopped") : why;
  };
  const auto takeCounts = [&] {
    trace("Enumeration completed processing while fetching and creating file list");
    updateProgressForProduction(db->getFileCountAndFileSizeForProfile(remoteProfileName, kOnline));
  };
  Array pending;
  bool countsTaken = false;
  int finishedEmptyPasses = 0;
  while (true) {
    if (dedupStopFlag_ || dedupStopped()) {
      trace("fetchRecordsFromDBAndUploadForProductionUser: the run stopped");
      endWalk(true);
      notifyDelegate([](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase&) { d.setMEnumerationDone(true); });
      onQueueSync([this] {
        mIsBackupRunning = false;
        cleanUpSection();
      });
      return;
    }
    if (walkEnded && !walk->walkFailure().empty()) break;
    const Value page = db->fetchEnumeratedFilesFromDBwithOffSet(rowOffset, remoteProfileName, kOnline);
    if (takeUploadPage(page, rowOffset, countsTaken,
                       [&] { return walkEnded && walk->walkFailure().empty(); }, takeCounts, pending)) {
      pause(timings_.dbPagePause);
      continue;
    }
    if (!pending.empty()) {
      handUploadsToEngines(pending);
      pending.clear();
    }
    // The first empty page after the walk's end may still race its last batch: the second ends.
    if (walkEnded && ++finishedEmptyPasses >= 2) break;
    pause(timings_.dbPagePause / 2);
  }
  trace("FetchRecordsFromDBAndUpload : -------WHILE LOOP EXIT--------");
  const std::string why = endWalk(false);
  if (!why.empty()) {
    // A set half walked is no backup: the run fails and the engines stop with it.
    failRun(kWalkIncomplete);
    return;
  }
  if (!countsTaken) takeCounts();
  handUploadsToEngines(pending);
  onQueueSync([this] {
    mFilesEnumerationDone = true;
    mShouldDecreseCount = true;
  });
  notifyDelegate([](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase&) { d.setMEnumerationDone(true); });
  trace("------Fetching files and creating file list completed : mFilesEnumerationDone set-----------");
  noteChunksChanged();
  onQueueSync([this] {
    // A walk that found nothing to send launches no engine, so no completion would end the run.
    if (mBackupsetFileCount > 0 || mBackupsetFileCountLessThan3MB > 0 || anyEngineRunning() || finalSent_) return;
    if (mIsBackupCancel || mFailureCount > 0) cleanUpSection();
    else failRun("There are no files to back up in the backup set");
  });
}

void QarnOperationManager::settleCatalogue() {
  onQueueSync([this] {
    catalogueUnsettled_ = false;
    if (!deferredEnd_) return;
    auto end = std::move(deferredEnd_);
    deferredEnd_ = nullptr;
    finishWith(std::move(end));
  });
}

void QarnOperationManager::updateProgressForProduction(const Value& counts) {
  notifyDelegate([](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase&) { d.setMEnumerationDone(true); });
  if (!counts.isDictionary() || !counts.contains(FileCountSizeRecord::kFileCount)) return;
  onQueueSync([&] {
    filesConsideredforBackup =
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, counts[FileCountSizeRecord::kFileCount].asInt()));
    mTotalBytes = counts[FileCountSizeRecord::kFileSize].asInt();
  });
  notifyDelegate([](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase&) { d.backupsetSizeCalculationDidFinishSuccessfully(); });
}

bool QarnOperationManager::takeUploadPage(const Value& page, std::uint64_t& rowOffset, bool& countsTaken,
                                          const std::function<bool()>& walkComplete,
                                          const std::function<void()>& takeCounts, Array& pending) {
  const Value& files = page[PageRecord::kAllFiles];
  if (!files.isArray() || files.asArray().empty()) return false;
  rowOffset = static_cast<std::uint64_t>(std::max<std::int64_t>(rowOffset, page[PageRecord::kRowId].asInt()));
  if (!countsTaken && walkComplete()) {
    trace("Enumeration completed observed while fetching and creating file list");
    countsTaken = true;
    takeCounts();
  } else if (!countsTaken) {
    const std::int64_t bytes = page[PageRecord::kTotalFileSize].asInt();
    const std::size_t n = files.asArray().size();
    onQueueSync([&] {
      mTotalBytes += bytes;
      filesConsideredforBackup += n;
    });
  }
  pending.insert(pending.end(), files.asArray().begin(), files.asArray().end());
  while (pending.size() >= kPendingLimit && !dedupStopFlag_) {
    Array batch(pending.begin(), pending.begin() + kHandOver);
    pending.erase(pending.begin(), pending.begin() + kHandOver);
    handUploadsToEngines(batch);
  }
  return true;
}
