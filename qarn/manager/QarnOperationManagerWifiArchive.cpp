// The small-file road of a backup to a Wi-Fi storage device that is not the product's own, on
// the shared backup/WifiArchiveRoad: a file counts as backed up only once it came out of its
// archive on the device; the files of an archive that could not be made, copied or unpacked are
// reported and counted as failed.

#include "backup/WifiArchiveRoad.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/FileIO.h"
#include "platform/Text.h"
#include "qarn/manager/QarnOperationManager.h"

namespace text = platform::text;

// Engine lines reach archiveFileWithName on the manager's queue, which builds the road on first
// use and feeds it staged files. The road reports back from its archive thread through these
// hooks, and each report hops onto the queue before it touches counts or temp files.
// didFinishUnarchiver rises when an archive is queued and falls once it has settled, so zero means
// no queued archive is still waiting for its counts.
WifiArchiveRoad& QarnOperationManager::wifiArchiveRoad() {
  if (wifiArchive_) return *wifiArchive_;
  WifiArchiveRoad::Hooks hooks;
  // On the queue.
  hooks.refused = [this](const WifiArchiveRoad::File& f) { modifyFailCountDueToTransferFailureForOutPutString(f.line); };
  hooks.queued = [this](std::int32_t) { ++didFinishUnarchiver; };
  // On the archive thread.
  hooks.arrived = [this](const WifiArchiveRoad::File& f) {
    onQueueSync([&] {
      if (!closing_ && !mIsBackupCancel && !finalSent_) progressOnQueue(f.line, 1, *mEngineOne, true);
    });
  };
  hooks.settled = [this](std::int32_t index, const std::vector<WifiArchiveRoad::File>& notArrived, bool stopped) {
    onQueueSync([&] {
      if (closing_) return;
      // After a stop or cancel, files that did not arrive count as neither backed up nor failed;
      // only the archive's leftovers go.
      if (notArrived.empty() || stopped || mIsBackupCancel) {
        removeTempWifiFilePathsForIndex(index);
      } else {
        std::vector<ArchiveFile> failed;
        for (const WifiArchiveRoad::File& f : notArrived) failed.push_back({f.stagedPath, f.line});
        modifyFailCountDueToTransferFailureForZipIndex(index, failed);
      }
    });
    // Runs even when closing_ ended the block above early, since that return leaves only the inner
    // lambda; otherwise the pending count would never reach zero.
    --didFinishUnarchiver;
  };
  hooks.stopRequested = [this] { return shouldStopUnarchiving.load() || wifiStop_.load(); };
  wifiArchive_ = std::make_unique<WifiArchiveRoad>(
      WifiArchiveRoad::Folders{tempDestinationPath, mDestinationPath, mBackupQarnTempPath, 3}, std::move(hooks));
  // stopWifiTransfers clears liveArchive_ under this lock before it destroys the road, so a stop
  // from another thread never meets a dangling pointer.
  std::lock_guard lock(archiveLock_);
  liveArchive_ = wifiArchive_.get();
  return *wifiArchive_;
}

bool QarnOperationManager::hasOpenWifiArchive() const { return wifiArchive_ && wifiArchive_->hasOpenArchive(); }

void QarnOperationManager::archiveFileWithName(const std::string& stagedPath, const std::string& line,
                                               bool shouldCompleteArchive) {
  // An empty path only asks to close the open archive; without a road there is none, so none is
  // built.
  if (stagedPath.empty() && !wifiArchive_) return;
  WifiArchiveRoad& road = wifiArchiveRoad();
  const std::int32_t before = road.archivesMade();
  if (!stagedPath.empty()) road.add(stagedPath, line);
  if (shouldCompleteArchive) road.complete();
  // Adds just what this call made, so the total outlives a dropped road.
  wifiArchivesMade_ += road.archivesMade() - before;
}

void QarnOperationManager::modifyFailCountDueToTransferFailureForZipIndex(std::int32_t index,
                                                                          const std::vector<ArchiveFile>& failed) {
  HVBackupProgressLogger::progressLogger().logInteractiveTrace(
      "Wifi device archive : archive " + std::to_string(index) + ": " + std::to_string(failed.size()) +
          " files did not reach the device",
      true);
  const std::int64_t n = static_cast<std::int64_t>(failed.size());
  notifyDelegate([n](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase&) { d.reduceSuccessCountWithCount(n); });
  if (!mIsBackupCancel)
    for (const ArchiveFile& f : failed) modifyFailCountDueToTransferFailureForOutPutString(f.line);
  removeTempWifiFilePathsForIndex(index);
}

// Index 4 removes wifiOutput_4 from the temp folder and zipFile_4.zip from the device folder.
void QarnOperationManager::removeTempWifiFilePathsForIndex(std::int32_t index) {
  const std::string n = std::to_string(index);
  platform::fileio::removeFile(text::format("%@/wifiOutput_%@", {mBackupQarnTempPath, n}));
  platform::fileio::removeFile(text::format("%@/zipFile_%@.zip", {mDestinationPath, n}));
}

// Takes archiveLock_ rather than the queue, so a stop gets through while the queue is busy. The
// flag goes first, so a road not yet published still sees it through stopRequested.
void QarnOperationManager::stopUnarchivingForVuroZedaza() {
  shouldStopUnarchiving = true;
  std::lock_guard lock(archiveLock_);
  if (liveArchive_) liveArchive_->stop();
}
