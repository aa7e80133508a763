#include "qarn/manager/QarnOperationManager.h"

#include <algorithm>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <set>

#include "backup/VuroZedazaUnarchiverOperation.h"
#include "backup/WifiArchiveRoad.h"
#include "backup/WifiWebDavSession.h"
#include "engine/EngineSecretFiles.h"
#include "foundation/accounts/ClientUser.h"
#include "foundation/zip/HVZipFile.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/settings/NBSupportFileManager.h"
#include "foundation/http/ProxyController.h"
#include "foundation/accounts/UserDS.h"
#include "platform/FileIO.h"
#include "platform/SafeFile.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "qarn/manager/QarnErrorPhrases.h"

namespace {

void trace(const std::string& line) { platform::trace(platform::TraceKind::Interactive, line, false); }

// Operation folders held by live managers: a second manager of the same kind and support folder
// must not empty the first one's folder.
std::mutex gHeldLock;
std::condition_variable gHeldReleased;
std::set<std::string> gHeldFolders;

std::mutex gLookupLock;
QarnStatusChannelLookup gStatusLookup;

}  // namespace

QarnStatusChannelLookup statusChannelLookupForManager() {
  std::lock_guard lock(gLookupLock);
  return gStatusLookup;
}

void QarnOperationManager::setStatusChannelLookup(QarnStatusChannelLookup lookup) {
  std::lock_guard lock(gLookupLock);
  gStatusLookup = std::move(lookup);
}

QarnOperationManager::QarnOperationManager() {
  queue_ = std::make_unique<platform::SerialQueue>("QarnOperationManager");
  delegateQueue_ = std::make_unique<platform::SerialQueue>("QarnOperationManager.delegate");
  account_ = std::make_unique<ClientUser>();
  initEngines();
  wifiSmallFileOutput_ = [this](std::string_view line) { writeFileDetailsInfileWithOutPutString(line); };
}

QarnOperationManager::~QarnOperationManager() {
  closing_ = true;
  {
    // A database-fed run waiting between pages ends now, not at the end of its pause.
    std::lock_guard lock(dedupRunnerLock_);
  }
  dedupCv_.notify_all();
  if (fileListFetcher) fileListFetcher->stopEnumeration();
  if (backupThread_.joinable()) backupThread_.join();
  stopWifiTransfers();
  // Searches report to this manager from their own threads: they end before it goes.
  cancelRestoreSearches();
  {
    std::vector<std::unique_ptr<SearchController>> searches;
    {
      std::lock_guard lock(mSearchLock);
      searches.swap(mRestoreSearches);
    }
  }
  onQueueSync([this] { stopTimers(); });
  // The runners kill what still runs and wait for their threads; their last callbacks find
  // `closing_` set.
  mEngineOne.reset();
  mEngineTwo.reset();
  onQueueSync([] {});
  // Delegate calls may still ask the manager for counts: its queue outlives them.
  drainDelegateCalls();
  delegateQueue_.reset();
  queue_.reset();
  secrets_.reset();
  releaseOperationFolder();
}

void QarnOperationManager::initEngines() {
  mEngineOne = std::make_unique<NuberoProcessLib>(this);
  mEngineTwo = std::make_unique<NuberoProcessLib>(this);
  mEngineOne->setTimings(timings_.engine);
  mEngineTwo->setTimings(timings_.engine);
}

void QarnOperationManager::setTimings(const QarnManagerTimings& t) {
  timings_ = t;
  mEngineOne->setTimings(t.engine);
  mEngineTwo->setTimings(t.engine);
}

void QarnOperationManager::onQueue(platform::Task task) {
  if (!queue_) return;
  queue_->async([this, task = std::move(task)] {
    if (!closing_) task();
  });
}

void QarnOperationManager::onQueueSync(platform::Task task) {
  if (queue_) queue_->sync(std::move(task));
}

void QarnOperationManager::notifyDelegate(
    std::function<void(QarnBackupRestoreHandlerProtocol&, QarnManagerBase&)> call) {
  QarnBackupRestoreHandlerProtocol* d = delegate_;
  if (!d || !delegateQueue_) return;
  delegateQueue_->async([this, d, call = std::move(call)] { call(*d, *this); });
}

void QarnOperationManager::drainDelegateCalls() {
  if (delegateQueue_) delegateQueue_->sync([] {});
}

void QarnOperationManager::finishWith(std::function<void(QarnBackupRestoreHandlerProtocol&, QarnManagerBase&)> call) {
  // The walker and the searches end runs from their own threads: the end is one queue step.
  if (queue_ && !queue_->isCurrent()) {
    onQueueSync([&] { finishWith(std::move(call)); });
    return;
  }
  if (finalSent_) return;
  if (catalogueUnsettled_) {
    // The first end is kept; the walk is stopped and the end follows once the catalogue is settled.
    if (!deferredEnd_) deferredEnd_ = std::move(call);
    stopDedupRuns();
    return;
  }
  finalSent_ = true;
  releaseRechecks();
  stopTimers();
  // Nothing of the run goes on after its end: an engine still running is stopped.
  stopBoth();
  // The run's secret files go with its end, whichever end it is.
  secrets_.reset();
  passwordOption_.clear();
  keyOption_.clear();
  notifyDelegate(std::move(call));
}

void QarnOperationManager::failRun(const std::string& message) {
  finishWith([message](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase& m) { d.operationDidFailWithError(message, m); });
}

void QarnOperationManager::stopTimers() {
  for (auto* t : {&backupRestoreElapsedTimer, &preparingFileListTimer, &cleanupTimer}) {
    if (*t) (*t)->cancel();
    t->reset();
  }
  for (auto& t : pendingTimers_) t->cancel();
  pendingTimers_.clear();
  for (auto& t : recheckTimer_) {
    if (t) t->cancel();
    t.reset();
  }
}

void QarnOperationManager::releaseRechecks() {
  // An engine waiting for its next chunk counts as running for the controller: a wait that is
  // dropped must say so, or the job never ends.
  for (auto& t : recheckTimer_) {
    if (!t) continue;
    t->cancel();
    t.reset();
    notifyDelegate([](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase&) { d.setEnginesStopped(false); });
  }
}

// ---- configuration ----

void QarnOperationManager::setUserobject(const ClientUser& account) {
  *account_ = account;
  userObject_ = std::make_shared<ClientUser>(account);  // the searches' copy of the same account
}
const ClientUser& QarnOperationManager::userObject() const { return *account_; }

void QarnOperationManager::setDestinationPath(const std::string& path) {
  mDestinationPath = platform::text::startsWith(path, "/") ? path : "/" + path;
}

void QarnOperationManager::setFileFolderSetForOperation(platform::Array set) {
  mFileFolderSetForOperation = std::move(set);
}

void QarnOperationManager::setFileFoldersToBackup(std::vector<std::string> paths) {
  std::lock_guard lock(mLockforSelectedFile);
  mSelectedFilePaths = std::move(paths);
  mSelectedWalked.clear();
}

void QarnOperationManager::setTotalRestoreSize(const platform::Array& sizes) {
  mTotalRestoreFileSize = 0;
  for (const platform::Value& v : sizes) mTotalRestoreFileSize += v.toReal();
}

void QarnOperationManager::setProxyObjectWithSettingsFile(const std::string& path) {
  mProxyObject = std::make_unique<ProxyController>(ProxyController::initWithProxyDetailsFilePath(path));
}

bool QarnOperationManager::mIsBackupCancelValue() const {
  bool v = false;
  const_cast<QarnOperationManager*>(this)->onQueueSync([&] { v = mIsBackupCancel; });
  return v;
}

std::int32_t QarnOperationManager::mFailureCountValue() const {
  std::int32_t v = 0;
  const_cast<QarnOperationManager*>(this)->onQueueSync([&] { v = mFailureCount; });
  return v;
}

std::uint64_t QarnOperationManager::mTotalBackedupSizeValue() const {
  std::uint64_t v = 0;
  const_cast<QarnOperationManager*>(this)->onQueueSync([&] { v = mTotalBackedupSize; });
  return v;
}

// ---- operation folder ----

std::string QarnOperationManager::operationKindFolder() const {
  return mApplicationSupportFolderPath + "/Operation/" + (isRestore ? "Restore" : "Backup");
}

void QarnOperationManager::releaseOperationFolder() {
  if (!holdsFolder_) return;
  {
    std::lock_guard lock(gHeldLock);
    gHeldFolders.erase(heldFolder_);
    holdsFolder_ = false;
    heldFolder_.clear();
  }
  gHeldReleased.notify_all();
}

bool QarnOperationManager::createTempFilePaths() {
  const std::string folder = operationKindFolder();
  {
    std::unique_lock lock(gHeldLock);
    if (holdsFolder_ && heldFolder_ != folder) {
      gHeldFolders.erase(heldFolder_);
      holdsFolder_ = false;
    }
    if (!holdsFolder_) {
      // The job before may have ended a moment ago and its manager still be letting the folder go.
      gHeldReleased.wait_for(lock, std::chrono::seconds(10), [&] { return !gHeldFolders.count(folder) || closing_; });
      if (gHeldFolders.count(folder)) {
        trace("createTempFilePaths: the operation folder is in use by another operation: " + folder);
        return false;
      }
      gHeldFolders.insert(folder);
      holdsFolder_ = true;
      heldFolder_ = folder;
    }
  }
  // The support folder is root's own state folder of the account: its "Operation" folder is made
  // root's (0700) when missing, and a run folder is refused below one that is not.
  std::string why;
  if (!makeEngineRunFolder(folder, &why)) {
    trace("createTempFilePaths: " + why);
    releaseOperationFolder();
    return false;
  }
  mBackupQarnTempPath = folder;
  mBackupTempSourceFilePath = folder + "/File";
  mBackupTempSourceFilePath_ForLessThan3MB = folder + "/File_Wifi";
  mSourceA = folder + "/SourceA";
  mSourceB = folder + "/SourceB";
  mErrorA = folder + "/ErrorA";
  mErrorB = folder + "/ErrorB";
  mArgFileA = folder + "/ArgsA";
  mArgFileB = folder + "/ArgsB";
  mBandwidthThrottleFilePath = folder + "/HVThrottle";
  mCheckForFile = folder + "/intCancel";
  setCancel(false);
  if (!isRestore) setBandwidthThrottle();
  return true;
}

void QarnOperationManager::deleteTempFilePaths() {
  if (!mBackupQarnTempPath.empty()) removeEngineRunFolder(mBackupQarnTempPath);
}

void QarnOperationManager::removeTempFilePaths() {
  if (!mApplicationSupportFolderPath.empty() && (holdsFolder_ || !gHeldFolders.count(operationKindFolder())))
    removeEngineRunFolder(operationKindFolder());
}

void QarnOperationManager::setCancelValue(const char* value) {
  if (mCheckForFile.empty()) return;
  writeEngineRunFile(mCheckForFile, value);
}

void QarnOperationManager::setCancel(bool cancel) { setCancelValue(cancel ? "3" : "0"); }
void QarnOperationManager::startRSyncOperation() { setCancelValue("1"); }

void QarnOperationManager::stopRSyncOperation() {
  setCancelValue("3");
  if (isRestore) {
    if (mEngineTwo->isRunning()) mEngineTwo->stopProcessForDedup();
    if (mEngineOne->isRunning()) mEngineOne->stopProcessForDedup();
  }
}

// ---- throttle ----

namespace {

struct ThrottleSetting {
  std::string value, key;
};

ThrottleSetting readThrottle(const std::string& user) {
  platform::Value prefs = platform::plist::readFile(HVLocalizedString("DeamonPreferencePath")).value_or(platform::Value());
  if (!user.empty() && prefs.contains(user) && prefs[user].isDictionary()) prefs = platform::Value(prefs[user]);
  const bool idle = platform::fileio::exists(HVLocalizedString("SystemIdleStateFilePath"));
  ThrottleSetting s;
  if (!prefs["EnableBandwidthThrottleKey"].toBool()) s.key = "BandwidthThrottleKey";
  else s.key = idle ? "BandwidthThrottleForIdleKey" : "BandwidthThrottleAutoPauseKey";
  const platform::Value& v = prefs[s.key];
  s.value = v.isNull() ? "100" : v.toString();
  if (s.value.empty()) s.value = "100";
  return s;
}

}  // namespace

std::string QarnOperationManager::getBandwidthThrottleVale() const { return readThrottle(remoteUserName).value; }
std::string QarnOperationManager::getCurrentBandwidthThrottleValeKey() const { return readThrottle(remoteUserName).key; }

void QarnOperationManager::setBandwidthThrottleValue(const std::string& value) {
  if (mBandwidthThrottleFilePath.empty()) mBandwidthThrottleFilePath = operationKindFolder() + "/HVThrottle";
  writeEngineRunFile(mBandwidthThrottleFilePath, value);
}

std::string QarnOperationManager::bandWidthThrottleValue() const {
  return platform::safefile::readFile(mBandwidthThrottleFilePath, 64).value_or("");
}

void QarnOperationManager::initBandwidthThrottle() {
  const ThrottleSetting s = readThrottle(remoteUserName);
  mPreviousThrottleValue = s.value;
  mCurrentThrottleValueKey = s.key;
  notifyDelegate([s](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase&) { d.bandwidthThrottleValueDidChanged(s.value, s.key); });
  setBandwidthThrottleValue(s.value);
  trace("initBandwidthThrottle:  Bandwidth Throttle Value " + s.value);
}

void QarnOperationManager::setBandwidthThrottle() {
  if (mPauseState) return;
  const ThrottleSetting s = readThrottle(remoteUserName);
  if (s.value == mPreviousThrottleValue && s.key == mCurrentThrottleValueKey) return;
  mPreviousThrottleValue = s.value;
  mCurrentThrottleValueKey = s.key;
  setBandwidthThrottleValue(s.value);
  notifyDelegate([s](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase&) { d.bandwidthThrottleValueDidChanged(s.value, s.key); });
}

// ---- pause, resume, cancel ----

void QarnOperationManager::pause(bool pause) {
  onQueueSync([this, pause] {
    if (pause) {
      mPauseStarted = platform::Date::now();
      const std::string current = bandWidthThrottleValue();
      if (!current.empty() && current != "-1") mPreviousThrottleValue = current;
      setBandwidthThrottleValue("-1");
      mPauseState = true;
      // What waits for the dashboard would show the run moving on.
      emptyProgressChannel();
      if (preparingFileListTimer) preparingFileListTimer->cancel();
      preparingFileListTimer.reset();
    } else {
      setBandwidthThrottleValue(mPreviousThrottleValue.empty() ? getBandwidthThrottleVale() : mPreviousThrottleValue);
      mPauseState = false;
      if (mPauseStarted) {
        mTotalPausedTime += platform::Date::now().secondsSince1970 - mPauseStarted->secondsSince1970;
        mPauseStarted.reset();
      }
    }
  });
}

void QarnOperationManager::CancelBackupProcess() {
  onQueueSync([this] {
    trace(isRestore ? "Start of CancelRestoreProcess: " : "Start of CancelBackupProcess:  ");
    stopRSyncOperation();
    if (fileListFetcher) fileListFetcher->stopEnumeration();
    // A plain account's online run may be fed by the profile's own walk of the online set.
    if (!isRestore && !mIsLocalBackup && UserDS::userDsObject().typeOfUser(remoteUserName) == 0) {
      if (auto walk = UserDS::userDsObject().getEnumerationControllerForProfile(remoteProfileName, remoteUserName, "Online"))
        walk->stopEnumeration();
    }
    stopDedupRuns();
    wifiStop_ = true;
    stopUnarchivingForVuroZedaza();
    if (!mEngineOne->isRunning() && !mEngineTwo->isRunning()) {
      mIsBackupCancel = false;
      mRetryCountEngine1 = mRetryCountEngine2 = 0;
      mIsBackupRunning = false;
      mEngineOneRetryFlag = mEngineTwoRetryFlag = false;
      mEngineOneRetryInProgress = mEngineTwoRetryInProgress = false;
    }
    mIsBackupCancel = true;
    mFilesEnumerationDone = true;
    // Retries and re-checks that wait would only start engines again.
    for (auto& t : pendingTimers_) t->cancel();
    pendingTimers_.clear();
    releaseRechecks();
    const bool anyRan = mEngineOne->isRunning() || (shouldStartEngineTwo && mEngineTwo->isRunning());
    mEngineOne->stopProcessForDedup();
    if (shouldStartEngineTwo) mEngineTwo->stopProcessForDedup();
    stopProgressChannel();
    // With no engine to report its end, the end sequence runs now.
    if (!anyRan) cleanUpSection();
  });
  // A search reports its cancel to the manager: it is stopped outside the manager's queue.
  if (isRestore) cancelRestoreSearches();
}

void QarnOperationManager::CancelRestoreProcess() { CancelBackupProcess(); }

bool QarnOperationManager::isRunning() const { return mIsRunning.load(); }

// ---- elapsed time ----

void QarnOperationManager::startBackUpRestoreTimer() {
  if (backupRestoreElapsedTimer) return;
  timeElapsedSeconds = 0;
  backupRestoreElapsedTimer = platform::Timer::repeating(*queue_, timings_.elapsedTick, [this] {
    if (!closing_) elapsedTick();
  });
}

void QarnOperationManager::elapsedTick() {
  timeElapsedSeconds += std::chrono::duration<double>(timings_.elapsedTick).count();
  const long s = static_cast<long>(timeElapsedSeconds);
  char text[32];
  std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld", s / 3600, (s % 3600) / 60, s % 60);
  elapsedtime = text;
  if (!isRestore) setBandwidthThrottle();
  if (!mIsRunning && backupRestoreElapsedTimer) {
    backupRestoreElapsedTimer->cancel();
    backupRestoreElapsedTimer.reset();
  }
}

std::string QarnOperationManager::elapsedTimeText() const {
  std::string v;
  const_cast<QarnOperationManager*>(this)->onQueueSync([&] { v = elapsedtime; });
  return v;
}

// ---- counters ----

namespace {
template <typename T, typename F>
T readOn(const QarnOperationManager* m, F f) {
  T v{};
  const_cast<QarnOperationManager*>(m)->onQueueSync([&] { v = f(); });
  return v;
}
}  // namespace

std::int32_t QarnOperationManager::succesFileCount() const {
  return readOn<std::int32_t>(this, [this] { return std::max(0, mSuccessCount - mVerificationFailedCount); });
}
std::int32_t QarnOperationManager::incSuccessFileCount() const {
  return readOn<std::int32_t>(this, [this] { return std::max(0, mIncSuccessCount); });
}
std::int32_t QarnOperationManager::verificationFailedCount() const {
  return readOn<std::int32_t>(this, [this] { return mVerificationFailedCount; });
}
std::int32_t QarnOperationManager::failureFileCount() const {
  return readOn<std::int32_t>(this, [this] { return mFailureCount; });
}
std::int32_t QarnOperationManager::syncFileCount() const {
  return readOn<std::int32_t>(this, [this] { return mSyncFilesCountTheFly; });
}
std::int32_t QarnOperationManager::syncFileCountForDedupUser() const {
  return readOn<std::int32_t>(this, [this] { return static_cast<std::int32_t>(syncFileCountForDedup); });
}
std::int32_t QarnOperationManager::filesConsideredForBackup() const {
  return readOn<std::int32_t>(this, [this] {
    return static_cast<std::int32_t>(mIsLocalBackup || isRestore ? filesConsideredforOp : filesConsideredforBackup);
  });
}
std::int32_t QarnOperationManager::errorCode() const {
  return readOn<std::int32_t>(this, [this] { return mErrorCode; });
}
std::string QarnOperationManager::fileSuccessfullySynced() const {
  return readOn<std::string>(this, [this] { return platform::text::lastPathComponent(mFileSyncedSuccess); });
}
std::string QarnOperationManager::fileIncSuccessSynced() const {
  return readOn<std::string>(this, [this] { return platform::text::lastPathComponent(mFileIncSyncedSuccess); });
}

std::vector<std::string> QarnOperationManager::filesConsideredForSync() {
  std::lock_guard lock(mLockforSelectedFile);
  return mSelectedFilePaths;
}

std::size_t QarnOperationManager::totalFileConsideredFroSync() {
  std::lock_guard lock(mLockforSelectedFile);
  return mSelectedFilePaths.size();
}

// The queries below are asked by the output parsers, which run on the manager's queue.
bool QarnOperationManager::containsFileInSyncList(const std::string& path) const {
  const std::uint8_t* state = fileStates_.find(path);
  return state && (*state & kFoundInSync) != 0;
}

bool QarnOperationManager::containsFileInBackupList(const std::string& path) const {
  return mEngineOneBackupFileList.count(path) > 0 || mEngineTwoBackupFileList.count(path) > 0;
}

bool QarnOperationManager::containsFileInBackupFileLists(const std::string& path, NuberoProcessLib& runner) {
  auto& own = &runner == mEngineTwo.get() ? mEngineTwoBackupFileList : mEngineOneBackupFileList;
  if (own.erase(path) > 0) return true;
  mEngineOneBackupFileList.erase(path);
  return false;
}

std::optional<std::string> QarnOperationManager::PathInBack(const std::string& text) {
  return qarnerrors::pathInBack(text);
}

std::optional<std::string> QarnOperationManager::updateVerificationFailed(const std::string& text) {
  return qarnerrors::updateVerificationFailed(text);
}
