#pragma once
// Runs the transfer engine for one interactive backup or restore of a Qarn account (online, local
// disk, Wi-Fi storage device, and the dedup form of each) on up to two engines over numbered
// source files in the operation folder "<support>/Operation/{Backup|Restore}/", with throttle,
// pause and cancel files, retries and load sharing, and reports to its front controller through
// QarnBackupRestoreHandlerProtocol.
//
// Threads: engine callbacks come from the runners' threads, timers and the start from the pool;
// every state change runs on the manager's serial queue `queue_`, and the delegate is called with
// no manager lock held.
//
// The class is split by concern:
//   QarnOperationManager.cpp             state, operation folder, throttle, pause, cancel, counters
//   QarnOperationManagerStart.cpp        start of a backup and of a restore
//   QarnOperationManagerEngines.cpp      engine launch, argument sets, completion, retry, load sharing, end
//   QarnOperationManagerProgress.cpp     engine output: progress records and the dashboard item
//   QarnOperationManagerErrors.cpp       live error text, end-of-run error files, final report
//   QarnOperationManagerSourceFiles.cpp  the numbered source files and the restore-search delegate
//   QarnOperationManagerFilters.cpp      the backup-set filter and the walker delegate
// Each part keeps its own fields in its own block below.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/NuberoProcessLib.h"
#include "platform/Value.h"
#include "qarn/QarnBackupRestoreHandlerProtocol.h"

class ClientUser;
class ProxyController;

namespace platform {
class SerialQueue;
class Timer;
}  // namespace platform

class QarnOperationManager : public QarnManagerBase, public NuberoProcessLibController {
 public:
  QarnOperationManager();
  ~QarnOperationManager() override;
  QarnOperationManager(const QarnOperationManager&) = delete;
  QarnOperationManager& operator=(const QarnOperationManager&) = delete;

  // ---- core: configuration, folder, throttle, pause, cancel, counters ----
  void setDelegate(QarnBackupRestoreHandlerProtocol* delegate) { delegate_ = delegate; }
  QarnBackupRestoreHandlerProtocol* delegate() const { return delegate_; }

  // QarnManagerBase
  void pause(bool pause) override;
  void CancelBackupProcess() override;
  void CancelRestoreProcess() override;
  bool isRunning() const override;
  bool isQarnUser() const override { return true; }
  std::int32_t succesFileCount() const override;
  std::int32_t incSuccessFileCount() const override;
  std::int32_t verificationFailedCount() const override;
  std::int32_t failureFileCount() const override;
  std::int32_t syncFileCount() const override;
  std::int32_t syncFileCountForDedupUser() const override;
  std::int32_t filesConsideredForBackup() const override;
  std::int32_t errorCode() const override;
  std::string fileSuccessfullySynced() const override;
  std::string fileIncSuccessSynced() const override;
  std::string elapsedTimeText() const override;

  // NuberoProcessLibController
  void updateProgress(const std::string& text, NuberoProcessLib& runner) override;
  void getError(const std::string& text, NuberoProcessLib& runner) override;
  void processFinishedOfEngine(NuberoProcessLib& runner) override;

  // ---- start ----

  // ---- engines ----

  // ---- progress ----

  // ---- errors ----

  // ---- source files ----

  // ---- filters ----

 private:
  QarnBackupRestoreHandlerProtocol* delegate_ = nullptr;

  // ---- core fields ----
  // Operation kind, set by the front controller before the start.
  bool isRestore = false;
  bool mIsLocalBackup = false, mIsLocalRestore = false;
  bool mIsWifiDevice = false, isNuberoWifiDevice = false;
  bool isDedupServer = false;
  std::int32_t userType = 0;  // typeOfUser: 0 ordinary, 1 and 2 dedup kinds, 3 legacy
  bool forOB = false;
  bool mPerformRelativeOperation = false;
  bool mIsRelativeBackup = false;
  bool shouldRestoreMirrorPath = false;
  bool isFolderVersionRestore = false;
  std::int64_t folderVersion = 0;

  // Paths.
  std::string mApplicationSupportFolderPath;
  std::string mDestinationPath;
  std::string mBackupSourceFolder;
  std::string mHalvernExecutorPath;
  std::string mBackupQarnTempPath;
  std::string mBackupTempSourceFilePath, mBackupTempSourceFilePath_ForLessThan3MB;
  std::string mSourceA, mSourceB;
  std::string mErrorA, mErrorB;
  std::string mCheckForFile;
  std::string mBandwidthThrottleFilePath;
  std::string tempDestinationPath;
  std::string backupDestinationpath;
  std::string userServerRoot, userDeviceID;
  std::string remoteUserName, remoteProfileName;

  // Collaborators.
  std::unique_ptr<NuberoProcessLib> mEngineOne, mEngineTwo;
  std::unique_ptr<ProxyController> mProxyObject;
  std::shared_ptr<ClientUser> userObject_;  // the operation's account copy
  std::unique_ptr<platform::SerialQueue> queue_;

  // Selection and chunk bookkeeping.
  platform::Array mFileFolderSetForOperation;
  std::mutex mLockforSelectedFile;
  std::vector<std::string> mSelectedFilePaths;  // guarded by mLockforSelectedFile
  std::vector<std::string> mFolderSetForRelativeRestore;
  std::int32_t mFolderCountForRelativeRestore = 0;
  std::string mFolderForRelativeRestoreRead, mFolderForRelativeRestoreWrite;
  platform::Array mFileSetForRestore;
  std::uint64_t mFileCountforRestore = 0;
  std::int32_t mBackupsetFileCount = 0, mBackupsetFileCountLessThan3MB = 0;
  std::int32_t mBackupsetCountOnTheFly = -1, mBackupsetCountOnTheFlyLessThan3MB = -1;
  std::int32_t currentEngineOneFlyCount = 0, currentEnginetwoFlyCount = 0;
  bool mFilesEnumerationDone = false;
  std::unordered_set<std::string> mEngineOneBackupFileList, mEngineTwoBackupFileList;
  std::vector<std::string> mfilesToBeSkippedForEngineOne, mfilesToBeSkippedForEngineTwo;
  std::unordered_set<std::string> mTotalSyncFileList;
  double mTotalRestoreFileSize = 0;

  // Engine control.
  std::int32_t mRetryCountEngine1 = 0, mRetryCountEngine2 = 0;
  bool mEngineOneRetryFlag = false, mEngineTwoRetryFlag = false;
  bool mEngineOneRetryInProgress = false, mEngineTwoRetryInProgress = false;
  bool cleanUpSectionCalledAsRetryCountExceeded = false;
  bool mCleanupCalledOnce = false;
  bool shouldStartEngineTwo = true;
  bool shouldStartBackupForLessThan3MB = false, isLessThan3MBBackupStarted = false;
  bool shouldStartBackupRestoreForLessThan3mbForEngineOne = false;
  bool shouldStartBackupRestoreForLessThan3mbForEngineTwo = false;
  bool remoteBackupStop = true;
  std::atomic<bool> mIsRunning{false};

  // Outcome flags (set by the error handling unless said otherwise).
  bool mIsBackupCancel = false;
  bool mSpaceErrFlag = false;
  bool mIsUnauthorizedUser = false;
  bool isInCorrectEncryptionKey = false, isInCorrectPassword = false;
  bool mAccountUnderMaintananceErrFlag = false;
  bool accountBlockedFlag = false;
  bool mQarnQuotaExceeded = false;
  bool mIsBackupRunning = false;
  std::int32_t mErrorCode = 0;
  std::int32_t mFailureCount = 0;

  // Counters read by the front controllers.
  std::int32_t mSuccessCount = 0, mIncSuccessCount = 0, mVerificationFailedCount = 0, mSyncFilesCountTheFly = 0;
  std::uint64_t filesConsideredforOp = 0, filesConsideredforBackup = 0, syncFileCountForDedup = 0;
  std::int64_t mTotalBytes = 0;
  std::string mFileSyncedSuccess, mFileIncSyncedSuccess;

  // Time and display.
  std::optional<platform::Date> mStartTime, mPauseStarted;
  double mTotalPausedTime = 0;
  std::unique_ptr<platform::Timer> backupRestoreElapsedTimer;
  double timeElapsedSeconds = 0;
  std::string elapsedtime;
  std::unique_ptr<platform::Timer> preparingFileListTimer;
  std::optional<platform::Date> remoteProgressInterval;

  // Throttle and pause.
  std::string mPreviousThrottleValue, mCurrentThrottleValueKey;
  bool mPauseState = false;

  // ---- start fields ----

  // ---- engines fields ----

  // ---- progress fields ----

  // ---- errors fields ----

  // ---- source files fields ----

  // ---- filters fields ----
};
