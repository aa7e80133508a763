// RsyncOperationManager: state, operation folder, throttle, pause, cancel, start, walk and lists.

#include "qarn/rsync/RsyncOperationManager.h"

#include <algorithm>
#include <cmath>

#include "engine/EngineSecretFiles.h"
#include "engine/StunnelTunnel.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "logging/HVLogger.h"
#include "platform/Dispatch.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "watch/FolderEnumerator.h"

namespace text = platform::text;
namespace fileio = platform::fileio;

namespace {

// Paths collected before a batch is filtered and written; entries per list.
constexpr std::size_t kWalkBatch = 1900;
// Half a walk batch. The 1901st path sends a batch off; with nothing filtered out and the
// alternation at its start, 951 paths go to engine 2 and 950 to engine 1. Each engine gets one
// full list and a single path is carried over.
constexpr std::size_t kListEntries = 950;

}  // namespace

RsyncOperationManager::RsyncOperationManager()
    : mEngineOne(std::make_unique<NBRProcessLib>(this)),
      mEngineTwo(std::make_unique<NBRProcessLib>(this)),
      queue_(std::make_unique<platform::SerialQueue>("rsync-operation-manager")) {}

// The delegate is cleared on the queue, so a block that is already using it finishes first and
// later blocks find null.
RsyncOperationManager::~RsyncOperationManager() {
  // Destroyed while it runs: everything stops, and no callback follows.
  if (queue_) queue_->sync([this] { delegate_ = nullptr; });
  mIsBackupCancel = true;
  backupstopped = true;
  stopWalk();
  // The walk thread makes synchronous calls on the queue. It therefore has to be joined from
  // outside the queue and while the queue still exists, or the join would not return.
  if (walkThread_.joinable()) walkThread_.join();
  cancleAllperformSelector();
  for (auto& search : searches_) search->cancelSearch();
  searches_.clear();
  mEngineOne->stopProcess();
  mEngineTwo->stopProcess();
  // Both engines are told to stop before either is waited for, so their shutdown times overlap
  // instead of adding up.
  mEngineOne->waitUntilExit();
  mEngineTwo->waitUntilExit();
  // Finish blocks the runners queued, then drop the queue before what its blocks touch.
  queue_->sync([this] {
    cancleAllperformSelector();
    if (backupRestoreElapsedTimer) backupRestoreElapsedTimer->cancel();
  });
  queue_.reset();
  cleanExecutables();
}

void RsyncOperationManager::trace(const std::string& line) const {
  platform::trace(platform::TraceKind::Interactive, line, false);
}

// Without a delegate, or with an empty session path, the line is dropped silently. The delegate is
// asked for the path on each call, and isRestore picks which of its two session files is used.
void RsyncOperationManager::sessionLog(const std::string& line) const {
  if (!delegate()) return;
  const std::string path = isRestore ? delegate()->mRestoreSessionFilePath() : delegate()->mBackupSessionFilePath();
  if (!path.empty()) HVLogger::writeSessionLog(HVLogger::Message(line), path);
}

// Passing null clears only the controller; the file manager and account taken from an earlier
// controller stay in place.
void RsyncOperationManager::setMainController(RsyncOperationMainController* controller) {
  mainController_ = controller;
  if (!controller) return;
  mNBsupportFileManager = controller->FileManager();
  account_ = controller->UserObject();
}

// The considered-files counter restarts here and not in resetRunState, so the set has to be handed
// over before the start, not during a run.
void RsyncOperationManager::setFileFolderSetForOperation(platform::Array set) {
  mFileFolderSetForOperation = std::move(set);
  filesConsideredforOp = 0;
}

void RsyncOperationManager::setProxyObjectWithSettingsFile(const std::string& path) { mProxySettingsPath = path; }

// Returns a shared pointer copied under the lock, so the caller's tunnel stays alive even if the
// member is replaced afterwards.
std::shared_ptr<StunnelTunnel> RsyncOperationManager::tunnel() const {
  std::lock_guard lock(tunnelMutex_);
  return tunnel_;
}

// ---- operation folder -------------------------------------------------------------------------

void RsyncOperationManager::deleteTempFilePaths() {
  // With an empty folder path the names below would point at the root, for example "/stunnel.pid".
  if (mBackupQarnTempPath.empty()) return;
  // A tunnel a crashed run left behind is ended through its pid file before the file goes.
  StunnelTunnel::stopTunnelOfPidFile(mBackupQarnTempPath + "/stunnel.pid", tunnelSettings().programPath,
                                     mBackupQarnTempPath + "/stunnel.conf");
  removeEngineRunFolder(mBackupQarnTempPath);
}

// Returns false when the support folder is not set or the run folder cannot be made. The paths of
// the single files are assigned only after the folder exists; setCancel, startRSyncOperation and
// writeThrottleFile skip a path that is still empty.
bool RsyncOperationManager::createTempFilePaths() {
  if (mApplicationSupportFolderPath.empty()) return false;
  mBackupQarnTempPath = mApplicationSupportFolderPath + "/Operation/" + (isRestore ? "Restore" : "Backup");
  StunnelTunnel::stopTunnelOfPidFile(mBackupQarnTempPath + "/stunnel.pid", tunnelSettings().programPath,
                                     mBackupQarnTempPath + "/stunnel.conf");
  std::string error;
  if (!makeEngineRunFolder(mBackupQarnTempPath, &error)) {
    trace("createTempFilePaths: " + error);
    return false;
  }
  mBackupTempSourceFilePath = mBackupQarnTempPath + "/File";
  mSourceA = mBackupQarnTempPath + "/SourceA";
  mSourceB = mBackupQarnTempPath + "/SourceB";
  mErrorA = mBackupQarnTempPath + "/ErrorA";
  mErrorB = mBackupQarnTempPath + "/ErrorB";
  mBandwidthThrottleFilePath = mBackupQarnTempPath + "/HVThrottle";
  mCheckForFile = mBackupQarnTempPath + "/intCancel";
  setCancel(false);
  if (!isRestore) setBandwidthThrottle();
  return true;
}

// One control file carries the run's state and the last write wins: 0 when the folder is made, 1
// from startRSyncOperation once the transport is up, 3 for a cancel.
void RsyncOperationManager::setCancel(bool cancel) {
  if (!mCheckForFile.empty()) writeEngineRunFile(mCheckForFile, cancel ? "3" : "0");
}

void RsyncOperationManager::startRSyncOperation() {
  if (!mCheckForFile.empty()) writeEngineRunFile(mCheckForFile, "1");
}

// ---- throttle and pause -----------------------------------------------------------------------

std::string RsyncOperationManager::throttleValueAndKey(std::string& key) const {
  // The preferences are read from disk on each call, so a change is seen at the next one. If the
  // file cannot be read, lookups fall on an empty value: the switch counts as off, the key becomes
  // BandwidthThrottleKey and the result is "100".
  std::optional<platform::Value> prefs =
      platform::plist::readFile(text::standardizePath(HVLocalizedString("DeamonPreferencePath")));
  const platform::Value none;
  const platform::Value& p = prefs ? *prefs : none;
  if (!p["EnableBandwidthThrottleKey"].asBool(false))
    key = "BandwidthThrottleKey";
  else if (fileio::exists(text::standardizePath(HVLocalizedString("SystemIdleStateFilePath"))))
    key = "BandwidthThrottleForIdleKey";
  else
    key = "BandwidthThrottleAutoPauseKey";
  const std::string value = p[key].toString();
  return value.empty() ? "100" : value;
}

void RsyncOperationManager::writeThrottleFile(const std::string& value) {
  if (!mBandwidthThrottleFilePath.empty()) writeEngineRunFile(mBandwidthThrottleFilePath, value);
}

// Writes and reports the value even if it has not changed, whereas setBandwidthThrottle does
// nothing when both value and key are the same.
void RsyncOperationManager::initBandwidthThrottle() {
  std::string key;
  const std::string value = throttleValueAndKey(key);
  {
    std::lock_guard lock(throttleMutex_);
    mCurrentThrottleValue = value;
    mCurrentThrottleValueKey = key;
    writeThrottleFile(value);
  }
  if (auto* d = delegate()) d->bandwidthThrottleValueDidChanged(value, key);
  trace("initBandwidthThrottle:  Bandwidth Throttle Value " + value);
}

void RsyncOperationManager::setBandwidthThrottle() {
  // This early test only saves reading the preferences; the one under the lock is the one that
  // counts.
  if (mPauseState) return;
  std::string key;
  const std::string value = throttleValueAndKey(key);
  {
    std::lock_guard lock(throttleMutex_);
    // A pause may have begun while the preferences were being read. Writing now would replace the
    // pause's "1" in the throttle file, so the state is tested again under the mutex that pause()
    // holds while changing it.
    if (mPauseState || (value == mCurrentThrottleValue && key == mCurrentThrottleValueKey)) return;
    mCurrentThrottleValue = value;
    mCurrentThrottleValueKey = key;
    writeThrottleFile(value);
  }
  // Called after the mutex is released, so a delegate that calls back into pause() or the throttle
  // methods does not block on it.
  if (auto* d = delegate()) d->bandwidthThrottleValueDidChanged(value, key);
}

void RsyncOperationManager::pause(bool pause) {
  {
    std::lock_guard lock(throttleMutex_);
    // A repeated pause must stop here. Otherwise it would save the "1" written by the first pause
    // as the previous value, and the resume would keep that limit.
    if (pause == mPauseState.load()) return;
    if (pause) {
      // The value to restore comes from the throttle file itself, at most 64 bytes, with the last
      // known value as fallback. With "60" in the file, the pause writes "1" and the resume writes
      // "60" again.
      mPreviousThrottleValue = fileio::readFile(mBandwidthThrottleFilePath, 64).value_or(mCurrentThrottleValue);
      mPauseState = true;
      writeThrottleFile("1");
    } else {
      mPauseState = false;
      writeThrottleFile(mPreviousThrottleValue.empty() ? "100" : mPreviousThrottleValue);
    }
  }
  // A transfer is never cut off by a pause: with "--inplace" that would leave the server's copy
  // half-written. Running engines are held where they stand and go on at the resume; engines
  // launched meanwhile take the pause's limit.
  for (NBRProcessLib* e : {mEngineOne.get(), mEngineTwo.get()}) e->suspend(pause);
}

// ---- cancel -----------------------------------------------------------------------------------

void RsyncOperationManager::cancel(const std::string& traceLine) {
  trace(traceLine);
  // The flags go up before anything is stopped. Queue blocks that test mIsBackupCancel then write
  // no more lists, and a walker not yet created finds backupstopped set when ExecuteBackup
  // installs it.
  mIsBackupCancel = true;
  mFilesEnumerationDone = true;
  backupstopped = true;
  stopWalk();
  for (auto& search : searches_) search->cancelSearch();
  stopRSyncOperation();
  // A held engine must run again to read the cancel.
  for (NBRProcessLib* e : {mEngineOne.get(), mEngineTwo.get()}) e->suspend(false);
  if (!queue_) return;
  // Queued without waiting, because a synchronous call would deadlock if cancel() were called from
  // a block on this serial queue, such as one that is calling the delegate.
  queue_->async([this] {
    cancleAllperformSelector();
    mEngineOneRetryFlag = mEngineTwoRetryFlag = false;
    mRetryCountEngine1 = mRetryCountEngine2 = 0;
    // With nothing running, the end is reported now; otherwise when the last engine ends.
    if (mIsRunning && !anyEngineBusy()) cleanUpSection();
  });
}

// There may be no walker yet, and then this does nothing. Callers set backupstopped first, and
// ExecuteBackup reads it under the same mutex when it installs the walker, so a stop is seen
// whichever side gets the lock first.
void RsyncOperationManager::stopWalk() {
  std::lock_guard lock(walkerMutex_);
  if (fileListFetcher) fileListFetcher->stopEnumeration();
}

// Unlike cancel(), this leaves mIsBackupCancel alone. didEndCalculation then drops the paths still
// collected, and exitBackupFormally ends the run on its ordinary route, not as a cancelled one.
void RsyncOperationManager::StopBackupSizeCalculation() {
  backupstopped = true;
  mEngineOne->stopProcess();
  mEngineTwo->stopProcess();
  stopWalk();
}

// The walk is joined first because it puts work on the queue; the empty block then returns once
// everything queued before it has run. Engines still transferring are not waited for. Calling this
// from the queue or the walk thread would deadlock.
void RsyncOperationManager::waitUntilIdle() {
  if (walkThread_.joinable()) walkThread_.join();
  if (queue_) queue_->sync([] {});
}

// ---- counters ---------------------------------------------------------------------------------

std::int32_t RsyncOperationManager::succesFileCount() const {
  // For example, 10 successes with 3 failed verifications give 7. The two counters are read one
  // after the other, so the difference is held at zero or above.
  return std::max(0, mSuccessCount.load() - mVerificationFailedCount.load());
}

std::int32_t RsyncOperationManager::incSuccessFileCount() const { return std::max(0, mIncSuccessCount.load()); }

std::string RsyncOperationManager::fileSuccessfullySynced() const {
  std::lock_guard lock(lastFileMutex_);
  return text::lastPathComponent(mFileSyncedSuccess);
}

std::string RsyncOperationManager::fileIncSuccessSynced() const {
  std::lock_guard lock(lastFileMutex_);
  return text::lastPathComponent(mFileIncSyncedSuccess);
}

std::string RsyncOperationManager::elapsedTimeText() const {
  // For example, 3725 seconds become 1 hour, 2 minutes and 5 seconds. Hours do not wrap into days,
  // so 90000 seconds show as 25 hours.
  const long s = std::max(0L, static_cast<long>(timeElapsedSeconds.load()));
  return HVUtility::timeDisplayFormatHour(static_cast<int>(s / 3600), static_cast<int>((s / 60) % 60),
                                          static_cast<int>(s % 60));
}

bool RsyncOperationManager::containsFileInSyncList(const std::string& path) const {
  std::lock_guard lock(syncMutex_);
  return mTotalSyncFileList.count(path) > 0;
}

// ---- start ------------------------------------------------------------------------------------

void RsyncOperationManager::resetRunState() {
  // Both starts run this on the queue. mIsBackupCancel and backupstopped are not reset, so a
  // cancel that came before the start still holds for the run.
  mTotalBytes = 0;
  totalBackedupSize_ = 0;
  mTotalBackupSize = 0;
  mSuccessCount = mIncSuccessCount = mFailureCount = mVerificationFailedCount = mSyncFilesCountTheFly = 0;
  {
    std::lock_guard lock(syncMutex_);
    accountedFiles_.clear();
  }
  mRetryCountEngine1 = mRetryCountEngine2 = 0;
  mEngineOneRetryFlag = mEngineTwoRetryFlag = false;
  isEngine1Started = isEngine2Started = false;
  firstEngineThrough_ = false;
  heldEngine_ = 0;
  mCleanupCalledOnce = false;
  mFilesEnumerationDone = false;
  // Index of the last list handed to an engine, while mBackupsetFileCount is the number of lists
  // written. With 3 lists written and the index at 0, lists 1 and 2 are still waiting; -1 makes
  // list 0 the first one taken.
  mBackupsetCountOnTheFly = -1;
  mBackupsetFileCount = 0;
  mBlockCount = 0;
  mExcludedFilesCount = 0;
  walkedFilesLeftOut_ = 0;
  {
    std::lock_guard lock(lastFileMutex_);
    mFileSyncedSuccess.clear();
    mFileIncSyncedSuccess.clear();
  }
  mStartTime = std::chrono::steady_clock::now();
  for (NBRProcessLib* r : {mEngineOne.get(), mEngineTwo.get()}) {
    r->cumulativeSizeForSession = r->cumulativeSizeTillPrevSession = 0;
    r->cumalativeIncrimaentalSkipSize = r->cumulativeIncrimaentalSkipSizeTillPrevSession = 0;
  }
  {
    std::lock_guard lock(syncMutex_);
    mTotalSyncFileList.clear();
    totalSyncSize_ = 0;
  }
  mEngineOneBackupFileList.clear();
  mEngineTwoBackupFileList.clear();
  nameFailures_.clear();
  mSelectedFilePaths.clear();
  walkLists_[1].clear();
  walkLists_[2].clear();
  walkListIndex_ = 0;
}

void RsyncOperationManager::startBackup() {
  // A thread that has finished but has not been joined is still joinable, so a second start is
  // ignored until waitUntilIdle() has joined the first.
  if (walkThread_.joinable()) return;
  walkThread_ = std::thread([this] { ExecuteBackup(); });
}

// Runs on the walk thread, which leaves the queue free for engine work during a long walk.
// Building the lists and ending the run go through synchronous blocks on the queue, so this must
// not itself be called there.
void RsyncOperationManager::ExecuteBackup() {
  mPauseState = false;
  trace("In ExecuteBackup");
  queue_->sync([this] { resetRunState(); });
  mIsBackupRunning = true;
  mIsRunning = true;
  if (mDestinationPath.empty()) mDestinationPath = "/";
  std::vector<std::string> set;
  for (const platform::Value& v : mFileFolderSetForOperation)
    if (v.isString() && !v.asString().empty()) set.push_back(v.asString());
  // Sent before the set and the cancel flag are examined, so a run that ends at once has still
  // been announced as started.
  if (auto* d = delegate()) d->operationDidStart(*this);
  if (set.empty()) {
    trace("Exit of ExecuteBackup: due to no files/folders in backupset");
    queue_->sync([this] { finishWithFailure(kEmptyListFailure); });
    return;
  }
  if (mIsBackupCancel) {
    queue_->sync([this] { cleanUpSection(); });
    return;
  }
  bool transport = false;
  queue_->sync([this, &transport] { transport = setUpTransport(); });
  if (!transport) return;
  startRSyncOperation();
  // startRSyncOperation has just put 1 in the control file, over whatever a cancel had written
  // there. Testing the flag after that write puts the cancel back.
  if (mIsBackupCancel) setCancel(true);
  // Filtering the chosen entries first keeps excluded folders from being walked at all; the files
  // found inside the others are filtered again batch by batch.
  const std::vector<std::string> filtered = getBackupSetAfterFiltration(set);
  auto walker = std::make_unique<FolderEnumerator>();
  walker->setDelegate(this);
  FolderEnumerator* w = walker.get();
  {
    std::lock_guard lock(walkerMutex_);
    fileListFetcher = std::move(walker);
    // A stop that came before the walker existed holds for it too.
    w->shouldEnumerateFolder(!backupstopped);
  }
  // Called without walkerMutex_, since stopWalk() needs that mutex to interrupt the walk. The raw
  // pointer is used because ownership has moved to fileListFetcher.
  w->getFolderSize(filtered);
  trace("Exit of ExecuteBackup");
}

// ---- walk callbacks ---------------------------------------------------------------------------

void RsyncOperationManager::didFoundFile(const std::string& path, const struct stat*) {
  mSelectedFilePaths.push_back(path);
  ++filesConsideredforOp;
  if (mSelectedFilePaths.size() > kWalkBatch) {
    std::vector<std::string> batch;
    batch.swap(mSelectedFilePaths);
    writeBackupLists(filterWalked(batch), false);
  }
}

std::vector<std::string> RsyncOperationManager::filterWalked(const std::vector<std::string>& batch) {
  // The filter must not return more paths than it was given, because the subtraction below is
  // unsigned. For example, 1901 paths in and 1880 back add 21 to the files left out.
  std::vector<std::string> kept = getBackupSetAfterFiltration(batch);
  // Files the filter took out were counted as considered: the run owes no transfer for them.
  walkedFilesLeftOut_ += batch.size() - kept.size();
  return kept;
}

void RsyncOperationManager::didCalculateSizeofFolder(const std::string&, std::uint64_t size) { mTotalBackupSize += size; }

void RsyncOperationManager::didEndCalculation() {
  if (mainController_) mainController_->setMEnumerationDone(true);
  if (auto* d = delegate()) d->setMEnumerationDone(true);
  if (!backupstopped) {
    std::vector<std::string> rest;
    rest.swap(mSelectedFilePaths);
    writeBackupLists(filterWalked(rest), true);
  }
  queue_->sync([this] {
    // Set only after the last lists are written. Set earlier, it would let an engine that finishes
    // in between take the run for complete while lists were still to come.
    mFilesEnumerationDone = true;
    exitBackupFormally();
  });
  if (auto* d = delegate()) d->backupsetSizeCalculationDidFinishSuccessfully();
}

void RsyncOperationManager::exitBackupFormally() {
  // If an engine is still busy, the cleanup is left to the moment it ends; cleaning up here would
  // pull the run away from under it.
  if (mIsBackupCancel) {
    if (!anyEngineBusy()) cleanUpSection();
    return;
  }
  if (mBackupsetFileCount == 0) {
    // Nothing to send: an empty or wholly excluded set, or names no list can carry.
    mIsBackupRunning = false;
    finishWithFailure(kEmptyListFailure);
    return;
  }
  // Engines that finished while the walk was still going end the run now.
  handleFinished(0, 0);
}

// ---- lists ------------------------------------------------------------------------------------

bool RsyncOperationManager::takeCarryableName(const std::string& path) {
  // Lists hold one path per line, so a name with a line break would be read as two paths: "a",
  // break, "b" would ask for "a" and for "b".
  if (path.find('\n') == std::string::npos && path.find('\r') == std::string::npos) return true;
  // One failure per name, however often it is offered.
  if (nameFailures_.insert(path).second) {
    ++mFailureCount;
    sessionLog("Error: " + path + " " + kNameNotCarried);
    if (auto* d = delegate()) d->operationDidReceiveErrors(kNameNotCarried, path, *this);
  }
  return false;
}

void RsyncOperationManager::writeBackupLists(const std::vector<std::string>& paths, bool walkEnded) {
  queue_->sync([this, &paths, walkEnded] {
    // The caller is blocked until this block ends, which is why paths can be captured by
    // reference. It also means the method must not be called from the queue.
    if (mIsBackupCancel) return;
    // A batch's last few paths wait for the next batch, so that every list but the last two holds
    // 950 paths (a list is a whole engine run).
    for (const std::string& p : paths) {
      if (!takeCarryableName(p)) continue;
      // Position 0 goes to engine 2, position 1 to engine 1, and so on. The index is a member, so
      // the alternation carries on across batches, and names that cannot be carried do not use up
      // a turn.
      const int e = walkListIndex_++ % 2 == 1 ? 1 : 2;
      walkLists_[e].push_back(p);
      if (walkLists_[1].size() >= kListEntries) {
        writeBackupSetList(walkLists_[1], 1);
        walkLists_[1].clear();
      }
      if (walkLists_[2].size() >= kListEntries) {
        writeBackupSetList(walkLists_[2], 2);
        walkLists_[2].clear();
      }
    }
    if (!walkEnded) return;
    // Short lists are written only at the end of the walk. With 1000 paths in all, each engine has
    // 500, neither reaches 950, and both lists are written here.
    for (int e : {1, 2}) {
      if (!walkLists_[e].empty()) writeBackupSetList(walkLists_[e], e);
      walkLists_[e].clear();
    }
  });
}

void RsyncOperationManager::writeBackupSetList(const std::vector<std::string>& list, int engineNo) {
  trace("In writeBackupSetList");
  // The count doubles as the next file number, giving File_0, File_1 and so on. It goes up only
  // after a successful write, so the numbering has no gaps and an engine is not sent to a file
  // that was not written.
  const std::int32_t n = mBackupsetFileCount;
  const std::string chunk = mBackupTempSourceFilePath + "_" + std::to_string(n);
  if (!writeEngineRunFile(chunk, text::join(list, "\n"))) {
    trace("writeBackupSetList: cannot write " + chunk);
    return;
  }
  ++mBackupsetFileCount;
  bool& started = engineNo == 1 ? isEngine1Started : isEngine2Started;
  const bool otherStarted = engineNo == 1 ? isEngine2Started : isEngine1Started;
  // The second engine's first launch waits until releaseHeldEngine() is called. With 1900 paths,
  // list 2 fills at the 1899th path and starts engine 2 on File_0; list 1 fills at the 1900th, and
  // engine 1 is held while File_1 waits.
  if (!started && otherStarted && !firstEngineThrough_) {
    heldEngine_ = engineNo;
  } else if (!started) {
    started = true;
    // The first launch takes the oldest list no engine has had yet.
    QarnfireBackupProcessForEngine(engineNo, mBackupTempSourceFilePath + "_" + std::to_string(mBackupsetCountOnTheFly + 1));
  } else {
    // An engine that has finished its lists takes the new one at once.
    handleFinished(0, 0);
  }
  trace("Exit of writeBackupSetList");
}

void RsyncOperationManager::releaseHeldEngine() {
  // Set before anything else is decided, so if no engine is held yet, the other one starts without
  // a wait when its first list is written.
  firstEngineThrough_ = true;
  const int e = heldEngine_;
  heldEngine_ = 0;
  if (e == 0 || mIsBackupCancel) return;
  bool& started = e == 1 ? isEngine1Started : isEngine2Started;
  if (started) return;
  if (mBackupsetCountOnTheFly + 1 >= mBackupsetFileCount) return;  // the first engine took every list meanwhile
  started = true;
  QarnfireBackupProcessForEngine(e, mBackupTempSourceFilePath + "_" + std::to_string(mBackupsetCountOnTheFly + 1));
}

void RsyncOperationManager::writeRestoreSetList(const std::vector<std::string>& names, const std::string& parent,
                                                int engineNo) {
  trace("In writeRestoreSetList");
  const std::int32_t n = mBackupsetFileCount;
  const std::string chunk = mBackupTempSourceFilePath + "_" + std::to_string(n);
  // The first line names the folder and the names follow, one per line; this differs from a backup
  // list, which holds paths only.
  if (!writeEngineRunFile(chunk, parent + "\n" + text::join(names, "\n"))) {
    trace("writeRestoreSetList: cannot write " + chunk);
    return;
  }
  ++mBackupsetFileCount;
  bool& started = engineNo == 1 ? isEngine1Started : isEngine2Started;
  // There is no hold here as there is for a backup: each engine starts with its own first list,
  // even if the other has only just begun.
  if (!started) {
    started = true;
    // The first launch takes the oldest list no engine has had yet.
    QarnfireBackupProcessForEngine(engineNo, mBackupTempSourceFilePath + "_" + std::to_string(mBackupsetCountOnTheFly + 1));
  } else {
    handleFinished(0, 0);
  }
  trace("Exit of writeRestoreSetList");
}

void RsyncOperationManager::writeRestoreFiles(const std::vector<std::string>& serverPaths) {
  // Entries alternate between the engines; a list never mixes two folders (its first line names
  // the folder), so a change of folder writes the lists so far.
  auto folderOf = [](const std::string& serverPath) {
    auto [label, path] = HVUtility::parentFolderAndFilePath(serverPath);
    std::string parent = text::deletingLastPathComponent(path);
    std::string folder = label.empty() ? parent : label + parent;
    // An empty folder is written as "/", so the list's first line is not blank.
    return folder.empty() ? std::string("/") : folder;
  };
  std::vector<std::string> l1, l2;
  std::string f1, f2;
  auto flush = [&](std::vector<std::string>& l, std::string& f, int e) {
    if (!l.empty()) writeRestoreSetList(l, f, e);
    l.clear();
  };
  for (std::size_t i = 0; i < serverPaths.size(); ++i) {
    const std::string& p = serverPaths[i];
    if (!takeCarryableName(p)) continue;
    const std::string folder = folderOf(p);
    // The engine is chosen by position in the input, so a skipped name does use up its turn here,
    // unlike in writeBackupLists.
    const bool one = i % 2 == 1;
    std::vector<std::string>& l = one ? l1 : l2;
    std::string& f = one ? f1 : f2;
    // Only the list concerned is written. For a and b in /x followed by c in /y, a and c belong to
    // engine 2: c makes the list with a go out under /x and then starts a new one, while b stays
    // in engine 1's list.
    if (!l.empty() && f != folder) flush(l, f, one ? 1 : 2);
    f = folder;
    l.push_back(text::lastPathComponent(p));
    if (l.size() >= kListEntries) flush(l, f, one ? 1 : 2);
  }
  flush(l1, f1, 1);
  flush(l2, f2, 2);
}

// Runs on the caller's thread, unlike startBackup, and makes synchronous calls on the queue, so it
// must not be started from there.
void RsyncOperationManager::startRestore() { ExecuteRestore(); }

void RsyncOperationManager::ExecuteRestore() {
  trace("In ExecuteRestore");
  queue_->sync([this] { resetRunState(); });
  mIsRunning = true;
  if (auto* d = delegate()) d->operationDidStart(*this);
  bool transport = false;
  queue_->sync([this, &transport] { transport = setUpTransport(); });
  if (!transport) return;
  startRSyncOperation();
  std::vector<std::string> files;
  std::vector<RSyncSearchController*> folders;
  for (const platform::Value& entry : mFileFolderSetForOperation) {
    const std::string name = entry["FileName"].toString();
    if (name.empty()) continue;
    if (entry["FileType"].toString() == "Folder") {
      auto search = std::make_unique<RSyncSearchController>(account_);
      search->setDelegate(this);
      search->setExecutorPath(mHalvernExecutorPath);
      if (mainController_) {
        // Only the first non-empty part is added: "/a/b" gives "a", as the leading slash produces
        // an empty part that is passed over. Single files are added below under their whole name.
        const std::vector<std::string> parts = text::split(name, "/");
        for (const std::string& part : parts)
          if (!part.empty()) {
            mainController_->addToRestoreSet(part);
            break;
          }
      }
      auto [label, path] = HVUtility::parentFolderAndFilePath(name);
      // For example, label "v1" with path "/docs" gives "/v1/docs/", and without a label the root
      // is "/docs/".
      search->setPathRoot(label.empty() ? path + "/" : "/" + label + path + "/");
      search->setSnapshotVersion(label);
      search->setParentFolderPath(path);
      search->setSearchKey("");
      // The listing goes the way the transfers go: through the tunnel when there is one.
      search->setServerHostAndPortOption(serverHost(), portOption());
      folders.push_back(search.get());
      searches_.push_back(std::move(search));
      continue;
    }
    if (mainController_) mainController_->addToRestoreSet(name);
    files.push_back(name);
    mTotalBytes += entry["fileSize"].toInt();
    ++filesConsideredforOp;
  }
  // Has to be set before any search starts. If it were counted up one by one, a search that ended
  // quickly could bring it to zero and close the listing while others had not begun.
  searchesRunning_ = static_cast<int>(folders.size());
  mFilesEnumerationDone = folders.empty();
  queue_->sync([this, &files] {
    if (mIsBackupCancel) {
      if (!anyEngineBusy()) cleanUpSection();
      return;
    }
    writeRestoreFiles(files);
  });
  if (folders.empty()) {
    // With no folders there is no search to report an end, so it is reported here once; the
    // counter is zero and searchEnded() goes straight on to its final steps.
    queue_->sync([this] { searchEnded(); });
    return;
  }
  for (RSyncSearchController* search : folders) search->startSearch();
}

// All paths share the one parent, so unlike in writeRestoreFiles a list is cut only by its length.
// An empty parent is written as an empty first line.
void RsyncOperationManager::writeRestoreSet(const std::vector<std::string>& paths, const std::string& parent) {
  std::vector<std::string> l1, l2;
  std::size_t i = 0;
  for (const std::string& p : paths) {
    if (!takeCarryableName(p)) continue;
    (i % 2 == 1 ? l1 : l2).push_back(p);
    ++i;
    if (l1.size() >= kListEntries) {
      writeRestoreSetList(l1, parent, 1);
      l1.clear();
    }
    if (l2.size() >= kListEntries) {
      writeRestoreSetList(l2, parent, 2);
      l2.clear();
    }
  }
  if (!l1.empty()) writeRestoreSetList(l1, parent, 1);
  if (!l2.empty()) writeRestoreSetList(l2, parent, 2);
}

void RsyncOperationManager::takeSearchResults(RSyncSearchController& search) {
  std::vector<std::string> batch;
  {
    std::lock_guard lock(mLockforSelectedFile);
    // The swap empties the collection under the lock, and the lists are written after it is
    // released, so no thread waits for the queue while holding this mutex.
    batch.swap(searchPaths_[&search]);
  }
  if (batch.empty()) return;
  const std::string parent = search.snapshotVersion();
  queue_->sync([this, &batch, &parent] {
    if (!mIsBackupCancel && !mCleanupCalledOnce) writeRestoreSet(batch, parent);
  });
}

void RsyncOperationManager::searchDidReceiveData(const platform::Array& records, RSyncSearchController& search) {
  bool full = false;
  {
    std::lock_guard lock(mLockforSelectedFile);
    std::vector<std::string>& collected = searchPaths_[&search];
    // The root is reduced to an empty string to avoid a double slash: "/" and "a.txt" give
    // "/a.txt", while "/docs" gives "/docs/a.txt".
    const std::string parent = search.parentFolder() == "/" ? std::string() : search.parentFolder();
    for (const platform::Value& r : records) {
      const std::string name = r["FileName"].toString();
      // Entries without a name or ending in a slash are passed over and add nothing to the file
      // count or the byte total.
      if (name.empty() || name.back() == '/') continue;
      collected.push_back(parent + "/" + name);
      ++filesConsideredforOp;
      mTotalBytes += r["FileSize"].toInt();
    }
    full = collected.size() > kWalkBatch;
  }
  // Called after the lock is released, because takeSearchResults() takes the same mutex.
  if (full) takeSearchResults(search);
}

void RsyncOperationManager::searchDidFinishSuccessfully(RSyncSearchController& search) {
  // The remaining paths must be written before the search is counted as ended; otherwise the last
  // search could close the run with its own files missing.
  takeSearchResults(search);
  queue_->sync([this] { searchEnded(); });
}

void RsyncOperationManager::searchDidFailWithError(const std::string& error, RSyncSearchController& search) {
  // What was listed before the error is still restored; the failure is recorded in addition.
  takeSearchResults(search);
  const std::string folder = search.parentFolder();
  queue_->sync([this, &error, &folder] {
    // The folder could not be listed whole: the run cannot pass for complete.
    ++mFailureCount;
    sessionLog("Error: " + folder + " " + error);
    if (auto* d = delegate()) d->operationDidReceiveErrors(error, folder, *this);
    searchEnded();
  });
}

void RsyncOperationManager::searchDidCancel(RSyncSearchController&) {
  queue_->sync([this] { searchEnded(); });
}

void RsyncOperationManager::searchEnded() {
  // Each ending search counts the number down and only the last one goes on: with 3 running, the
  // first two return here.
  if (searchesRunning_ > 0 && --searchesRunning_ > 0) return;
  mFilesEnumerationDone = true;
  if (auto* d = delegate()) d->operationDidFinishFileListGeneration();
  if (mCleanupCalledOnce) return;
  if (mIsBackupCancel) {
    if (!anyEngineBusy()) cleanUpSection();
    return;
  }
  // If failures were recorded, having no lists does not mean there was nothing to restore, so the
  // run goes on to handleFinished() instead of being reported as an empty list.
  if (mBackupsetFileCount == 0 && mFailureCount == 0) {
    finishWithFailure(kEmptyRestoreListFailure);
    return;
  }
  handleFinished(0, 0);
}
