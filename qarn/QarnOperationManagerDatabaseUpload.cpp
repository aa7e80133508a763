// The database-fed upload of a dedup account without the checksum pass: the set's considered
// records are read in pages while the walk may still fill the database and handed to the
// engine lists in batches of 2,000 once 8,000 are pending.

#include <algorithm>

#include "backupset_db/BackupSetRecords.h"
#include "backupset_db/DataBaseController.h"
#include "foundation/UserDS.h"
#include "foundation/UserDSSeams.h"
#include "platform/Trace.h"
#include "qarn/QarnOperationManager.h"

namespace {

using platform::Array;
using platform::Value;
const std::string kOnline = "Online";
// At 8,000 pending records one batch leaves 6,000 and the hand-over stops until later pages refill
// the list. A page that brings it to 10,500 sends two batches and leaves 6,500.
constexpr std::size_t kPendingLimit = 8000;
constexpr std::size_t kHandOver = 2000;

void trace(const std::string& line) { platform::trace(platform::TraceKind::Interactive, line, true); }

}  // namespace

// Blocks the calling thread while it pages through the database. rowOffset is the cursor that
// links the passes: each fetch starts from it and a non-empty page moves it on.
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
    // Sampled once, so that all pages and the byte total use the same selection for the whole run.
    nonSync = nonSyncFileCount > 0;
  });
  UserDS& registry = UserDS::userDsObject();
  // The walk counts as done when the registry reports none in progress and its controller is
  // either gone or at status 2. Until then an empty page only means that no further records have
  // been written yet.
  const auto walkDone = [&] {
    if (registry.isEnumerationInProgressForUser(remoteUserName, remoteProfileName, kOnline)) return false;
    std::shared_ptr<EnumerationController> walk =
        registry.getEnumerationControllerForProfile(remoteProfileName, remoteUserName, kOnline);
    return !walk || walk->checksumCreationStatus() == 2;
  };
  Array pending;
  bool countsTaken = false;
  int finishedEmptyPasses = 0;
  // Waits on the condition variable instead of sleeping, so a notified stop or close ends the
  // pause early.
  const auto pause = [&](platform::Duration d) {
    std::unique_lock lock(dedupRunnerLock_);
    dedupCv_.wait_for(lock, d, [this] { return dedupStopFlag_.load() || closing_.load(); });
  };
  // Replaces the per-page sums with the database totals. The file count covers all considered
  // records, while the byte total covers only the non-synced ones when nonSync is set. Without a
  // usable file count it returns before changing either value or telling the delegate.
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
    const Value& files = page[PageRecord::kAllFiles];
    if (files.isArray() && !files.asArray().empty()) {
      // The maximum keeps the cursor from moving backwards when a page reports a lower row id.
      rowOffset = static_cast<std::uint64_t>(std::max<std::int64_t>(rowOffset, page[PageRecord::kRowId].asInt()));
      if (!countsTaken && walkDone()) {
        trace("Enumeration completed observed while fetching and creating file list");
        countsTaken = true;
        takeCounts();
      } else if (!countsTaken) {
        // Provisional sums while the walk still runs; the page that finds the walk done takes the
        // database totals instead.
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
      pause(timings_.dbPagePause);
      continue;
    }
    // An empty page flushes whatever is below the limit, so the engines need not wait for a slow
    // walk to reach 8,000.
    if (!pending.empty()) {
      handUploadsToEngines(pending);
      pending.clear();
    }
    // This page was fetched before the walk was seen to be done, so records may have arrived in
    // between. A second empty pass is required before leaving the loop.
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
  // Files are marked only after the engines have gone idle; when nothing was handed over, the wait
  // is skipped as well.
  if (dedupHandedToEngines_ && waitForEnginesIdle()) markStoredFilesBackedUp();
  onQueueSync([this] {
    mFilesEnumerationDone = true;
    mShouldDecreseCount = true;
  });
  notifyDelegate([](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase&) { d.setMEnumerationDone(true); });
  trace("------Fetching files and creating file list completed : mFilesEnumerationDone set-----------");
  noteChunksChanged();
  onQueueSync([this] {
    // With no engine started or running, the cleanup is done here at once.
    if (!isEngine1Started && !isEngine2Started && !anyEngineRunning()) cleanUpSection();
  });
}
