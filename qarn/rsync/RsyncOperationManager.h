#pragma once
// Runs one interactive backup or restore of an rsync-protocol account (account kind 3) on up to
// two engines over numbered lists in the operation folder "<support>/Operation/{Backup|Restore}/"
// (0700), through the verified local TLS tunnel unless the daemon preferences turn it off
// ("SKeyL" NO), and reports to its front controller through QarnBackupRestoreHandlerProtocol.
//
// Threads: every state change runs on the manager's serial queue `queue_`: the runners' callbacks,
// retry and re-check timers, and the chunk writes of the backup walk (the walk thread waits for
// them). Cancel and pause may come from any thread. The delegate is called from the queue with no
// manager lock held; exactly one of its four end callbacks ends every started operation. The
// destructor stops the walk, the searches, the engines and the tunnel and waits for them, with no
// further callback; never destroy the manager from inside one of its callbacks.
//
// The class is split by concern:
//   RsyncOperationManager.cpp         state, operation folder, throttle, pause, cancel, start, walk, lists
//   RsyncOperationManagerFilters.cpp  the backup-set filter
//   RsyncOperationManagerEngines.cpp  tunnel, arguments, launches, size pass, progress, errors, retry, end

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "walk/FolderWalker.h"
#include "engine/NBRProcessLib.h"
#include "foundation/accounts/ClientUser.h"
#include "foundation/settings/NBSupportFileManager.h"
#include "platform/Value.h"
#include "qarn/manager/QarnBackupRestoreHandlerProtocol.h"
#include "qarn/rsync/RSyncSearchController.h"

class StunnelTunnel;
struct StunnelTunnelSettings;

namespace platform {
class SerialQueue;
class Timer;
}  // namespace platform

// What the manager asks of its front controller (the main controller).
class RsyncOperationMainController {
 public:
  virtual ~RsyncOperationMainController() = default;
  virtual std::shared_ptr<ClientUser> UserObject() = 0;  // the operation's account copy
  virtual NBSupportFileManager FileManager() = 0;        // application files of the account
  virtual void addToRestoreSet(const std::string&) {}
  virtual void setMEnumerationDone(bool) {}
};

// The backup-set filter of the rsync manager: the exclusion settings of one account applied to a
// list of absolute paths. Pure: no engine, no walk.
class RsyncBackupSetFilter {
 public:
  struct Rules {
    platform::Dictionary defaults;  // path -> selected
    platform::Dictionary user;      // path -> selected
    platform::Dictionary partial;   // name -> selected
    bool excludeHidden = false;
    bool unparsable = false;  // the file is there but does not parse (caught in a rewrite)
  };
  // The rules of `userName` in the exclusion settings file; empty when it cannot be read.
  static Rules load(const std::string& settingsPath, const std::string& userName, bool excludeHidden);

  explicit RsyncBackupSetFilter(Rules rules);
  // The paths that survive, in order; the rest go to `skipped`.
  std::vector<std::string> filter(const std::vector<std::string>& paths, std::vector<std::string>& skipped) const;

 private:
  bool rootStar() const;
  bool userRule(const std::string& v) const;
  bool defaultRule(const std::string& v) const;

  Rules rules_;
  std::vector<std::string> patterns_;
  std::vector<std::string> wholeKeys_;
  std::vector<std::string> userFolders_;  // selected user keys, a file key replaced by its folder
};

class RsyncOperationManager : public QarnManagerBase,
                              public NBRProcessLibController,
                              public folderEnumeratorDelegateProtocol,
                              public RSyncSearchControllerDelegateProtocol {
 public:
  static constexpr const char* kEmptyListFailure =
      "Unable to get the filelist due to following reasons:\n1. Empty or excluded folder(s) selected for "
      "Backup.\n2. Intermittent internet connection.";
  static constexpr const char* kEmptyRestoreListFailure =
      "Unable to get the filelist due to following reasons:\n1. Empty folder(s) selected for Restore.\n2. "
      "Intermittent internet connection.";
  static constexpr const char* kConnectionFailure =
      "Unable to continue the operation. Reason: Connection Failed. Unable to connect to the server. Try later";
  static constexpr const char* kMaintenance = "Account is under maintenance";
  static constexpr const char* kTunnelFailed =
      "Unable to continue the operation. Reason: The encrypted connection to the server could not be set up";
  static constexpr const char* kTlsRetriesFailed =
      "Unable to continue the operation. Reason: Connection Failed. The encrypted connection to the server "
      "failed repeatedly; nothing was sent without encryption. Try later";
  static constexpr const char* kCertificateRefused =
      "Unable to continue the operation. Reason: The server's certificate failed the certificate check "
      "of the encrypted connection; nothing was sent";
  static constexpr const char* kNameNotCarried = "Reason: The file name holds a line break, which the engine's list cannot carry";

  // The waits of a run; tests shorten them.
  struct Timings {
    std::chrono::milliseconds retryLong{std::chrono::seconds(60)};
    std::chrono::milliseconds retryShort{std::chrono::seconds(10)};
  };

  RsyncOperationManager();
  ~RsyncOperationManager() override;
  RsyncOperationManager(const RsyncOperationManager&) = delete;
  RsyncOperationManager& operator=(const RsyncOperationManager&) = delete;

  // ---- configuration (before the start) ----
  void setMainController(RsyncOperationMainController* controller);
  void setDelegate(QarnBackupRestoreHandlerProtocol* delegate) { delegate_ = delegate; }
  void setUserobject(const std::shared_ptr<ClientUser>&) {}  // the account copy comes from the main controller
  void setRelativeOperation(bool v) { mPerformRelativeOperation = v; }
  // Root's own state folder of the account ("RootUserFolder"), never one in the home.
  void setApplicationSupportFolder(std::string v) { mApplicationSupportFolderPath = std::move(v); }
  void setBackupSourceFolder(std::string v) { mBackupSourceFolder = std::move(v); }
  void setDestinationPath(std::string v) { mDestinationPath = std::move(v); }
  void setExecutorPath(std::string v) { mHalvernExecutorPath = std::move(v); }
  void setForOB(bool v) { forOB = v; }
  void setRestore(bool v) { isRestore = v; }
  void setMIsRelativeBackup(bool v) { mIsRelativeBackup = v; }
  void setFileFolderSetForOperation(platform::Array set);
  void setProxyObjectWithSettingsFile(const std::string& path);
  // The account's available quota in MB for the size pass; none (the default) when unknown: the
  // lists are then never trimmed.
  void setAvailableQuotaMB(std::optional<double> mb) { availableQuotaMB_ = mb; }
  void setTimings(const Timings& t) { timings_ = t; }
  // The walker of the backup set (FolderEnumerator unless a test gives another).
  void setWalkerFactory(std::function<std::unique_ptr<FolderWalker>()> f) { walkerFactory_ = std::move(f); }

  // Surplus setters of the Qarn manager's interface: accepted, no effect.
  void setUserType(std::int32_t) {}
  void setMIsLocalBackup(bool) {}
  void setMIsLocalRestore(bool) {}
  void setMIsWifiDevice(bool) {}
  void setRemoteProfileName(const std::string&) {}
  void setDeviceId(const std::string&) {}
  void setIsSnapShot(bool) {}
  void setSnapShotEndDate(const std::string&) {}
  void setIsFolderVersionRestore(bool) {}
  void setFolderVersion(std::int64_t) {}
  bool mIsLocalBackup() const { return false; }
  bool mIsLocalRestore() const { return false; }
  bool mIsWifiDevice() const { return false; }
  bool isSnapShot() const { return false; }
  bool isFolderVersionRestore() const { return false; }
  std::string userDeviceID() const { return {}; }
  platform::Array mFileSetForRestore() const { return {}; }
  platform::Array mFolderSetForRelativeRestore() const { return {}; }
  platform::Array ejectedVolumeSetForInteractiveBackup() const { return {}; }
  void volumeUnmountedDuringBackup(const std::string&) {}
  std::int32_t mFailureCountValue() const { return failureFileCount(); }
  bool mIsBackupCancelValue() const { return mIsBackupCancel.load(); }

  // ---- operation folder, throttle, control ----
  void deleteTempFilePaths();
  bool createTempFilePaths();
  void setCancel(bool cancel);
  void initBandwidthThrottle();
  void setBandwidthThrottle();
  void startBackup();   // on a thread of its own
  void startRestore();  // on the caller's thread
  void StopBackupSizeCalculation();
  void cancleAllperformSelector();
  // Blocks until the walk thread and every queued block are done (never from a delegate call).
  void waitUntilIdle();

  // QarnManagerBase
  void pause(bool pause) override;
  void CancelBackupProcess() override { cancel("Start of CancelBackupProcess:  "); }
  void CancelRestoreProcess() override { cancel("Start of CancelRestoreProcess: "); }
  bool isRunning() const override { return mIsRunning.load(); }
  bool isQarnUser() const override { return true; }
  std::int32_t succesFileCount() const override;
  std::int32_t incSuccessFileCount() const override;
  std::int32_t verificationFailedCount() const override { return mVerificationFailedCount.load(); }
  std::int32_t failureFileCount() const override { return mFailureCount.load(); }
  std::int32_t syncFileCount() const override { return mSyncFilesCountTheFly.load(); }
  std::int32_t syncFileCountForDedupUser() const override { return 0; }
  std::int32_t filesConsideredForBackup() const override {
    return static_cast<std::int32_t>(filesConsideredforOp.load());
  }
  std::int32_t errorCode() const override { return 0; }
  std::string fileSuccessfullySynced() const override;
  std::string fileIncSuccessSynced() const override;
  std::string elapsedTimeText() const override;

  // Queries.
  bool isNuberoApplication() const { return true; }
  bool isMultipleMacEnabled() const { return true; }
  bool isQuotaExceeded() const { return false; }
  const std::string& DestinationPath() const { return mDestinationPath; }
  const std::string& backupSourceFolder() const { return mBackupSourceFolder; }
  bool isExcludedFromBackupSet() const { return isExcludedFromBackupSet_.load(); }
  std::uint64_t excludedFilesCount() const { return mExcludedFilesCount.load(); }
  std::vector<std::string> excludedFiles() const;
  std::uint64_t mTotalBackedupSize() const { return totalBackedupSize_.load(); }
  bool containsFileInSyncList(const std::string& path) const;
  const std::string& operationFolder() const { return mBackupQarnTempPath; }
  bool isSSL() const { return mIsSSL.load(); }
  // The tunnel of the run (none without SSL).
  std::shared_ptr<StunnelTunnel> tunnel() const;

  // ---- the filter ----
  std::vector<std::string> getBackupSetAfterFiltration(const std::vector<std::string>& paths);

  // ---- engines: argument lists (exposed for tests) ----
  std::string bandwidthOption() const;
  std::vector<std::string> backupArguments(int engine, bool relaunch) const;
  std::vector<std::string> restoreArguments(int engine, bool relaunch) const;
  // The tunnel's settings for this run, from the key table and the proxy settings file.
  StunnelTunnelSettings tunnelSettings() const;
  static std::string getErrorDescription(const std::string& error);

  // NBRProcessLibController (runner threads; handed to the queue)
  void updateProgress(const std::string& text, NBRProcessLib& runner) override;
  void getError(const std::string& text, NBRProcessLib& runner) override;
  void processFinishedOfEngine(NBRProcessLib& runner) override;

  // folderEnumeratorDelegateProtocol (the walk thread)
  void didFoundFile(const std::string& path, const struct stat* st) override;
  void didCalculateSizeofFolder(const std::string& folder, std::uint64_t size) override;
  void didEndCalculation() override;

  // RSyncSearchControllerDelegateProtocol (the searches' threads)
  void searchDidStart(RSyncSearchController&) override {}
  void searchDidReceiveData(const platform::Array& records, RSyncSearchController& search) override;
  void searchDidFinishSuccessfully(RSyncSearchController& search) override;
  void searchDidFailWithError(const std::string& error, RSyncSearchController& search) override;
  void searchDidCancel(RSyncSearchController& search) override;

 private:
  // ---- state, folder, lists (RsyncOperationManager.cpp) ----
  void cancel(const std::string& traceLine);
  void stopWalk();
  void ExecuteBackup();
  void ExecuteRestore();
  void resetRunState();
  std::string throttleValueAndKey(std::string& key) const;
  void writeThrottleFile(const std::string& value);
  void writeBackupLists(const std::vector<std::string>& paths, bool walkEnded);
  // The walked files of `batch` the backup-set filter keeps; the rest are counted as left out.
  std::vector<std::string> filterWalked(const std::vector<std::string>& batch);
  bool takeCarryableName(const std::string& path);
  void writeBackupSetList(const std::vector<std::string>& list, int engine);
  void writeRestoreFiles(const std::vector<std::string>& serverPaths);
  void writeRestoreSetList(const std::vector<std::string>& names, const std::string& parent, int engine);
  void writeRestoreSet(const std::vector<std::string>& paths, const std::string& parent);
  void takeSearchResults(RSyncSearchController& search);
  void searchEnded();
  void exitBackupFormally();
  void trace(const std::string& line) const;
  void sessionLog(const std::string& line) const;

  // ---- engines (RsyncOperationManagerEngines.cpp) ----
  NBRProcessLib& engine(int n) { return n == 1 ? *mEngineOne : *mEngineTwo; }
  int engineNumber(const NBRProcessLib& runner) const { return &runner == mEngineOne.get() ? 1 : 2; }
  bool shouldEnableSSL() const;
  bool launchStunnel(std::string* error);
  void cleanExecutables();
  bool setUpTransport();
  void QarnfireBackupProcessForEngine(int engine, const std::string& chunk);
  void QarnProcessLoadsharing(int engine);
  bool continueBackupOrRestoreForEngine(int engine);
  void setRestoreSourceFileContents(int engine, const std::string& chunk);
  void launch(int engine, bool relaunch);
  std::map<std::string, std::string> engineEnvironment() const;
  std::string portOption() const;
  std::string serverHost() const;
  void checkforBackupQuotaLimitForEngine(int engine);
  void handleProgress(const std::string& text, int engine);
  void handleError(const std::string& text, int engine, int exitStatus);
  void handleFinished(int engine, int exitStatus);
  void parseErrorFileforEngine(int engine, int exitStatus);
  bool retryableError(const std::string& trimmed, int exitStatus) const;
  void parseError();
  void cleanUpSection();
  // Empty when every considered file was done or in sync, else the failure text with the counts.
  std::string unaccountedFiles() const;
  // True the first time the run finds the file of `key` (the path, for a restore below its
  // list's folder) done or in sync.
  bool accountFor(const std::string& key);
  void finishWithFailure(const std::string& message);
  void stopRSyncOperation();
  void startRSyncOperation();
  void retryEngine(int engine);
  void scheduleOnQueue(std::chrono::milliseconds delay, std::function<void()> task);
  void startElapsedTimer();
  bool tunnelRefusedCertificate() const;

  std::atomic<QarnBackupRestoreHandlerProtocol*> delegate_{nullptr};
  QarnBackupRestoreHandlerProtocol* delegate() const { return delegate_.load(); }
  RsyncOperationMainController* mainController_ = nullptr;
  NBSupportFileManager mNBsupportFileManager;
  std::shared_ptr<ClientUser> account_;
  Timings timings_;
  std::function<std::unique_ptr<FolderWalker>()> walkerFactory_;

  // Kind and paths.
  bool isRestore = false, forOB = false, mPerformRelativeOperation = false, mIsRelativeBackup = false;
  std::string mApplicationSupportFolderPath, mHalvernExecutorPath, mDestinationPath, mBackupSourceFolder;
  std::string mBackupQarnTempPath, mBackupTempSourceFilePath;
  std::string mSourceA, mSourceB, mErrorA, mErrorB;
  std::string mBandwidthThrottleFilePath, mCheckForFile;
  platform::Array mFileFolderSetForOperation;
  std::string mProxySettingsPath;

  // Collaborators. The queue is declared after everything its blocks touch and destroyed first.
  std::unique_ptr<NBRProcessLib> mEngineOne, mEngineTwo;
  std::mutex walkerMutex_;
  std::unique_ptr<FolderWalker> fileListFetcher;  // set under walkerMutex_
  mutable std::mutex tunnelMutex_;
  std::shared_ptr<StunnelTunnel> tunnel_;  // guarded by tunnelMutex_

  // Walk and lists (walk thread; chunk numbers on the queue).
  std::vector<std::string> mSelectedFilePaths;  // walk thread / restore caller, under mLockforSelectedFile
  std::mutex mLockforSelectedFile;
  std::atomic<std::int32_t> mBackupsetFileCount{0};
  std::int32_t mBackupsetCountOnTheFly = -1;
  std::atomic<bool> mFilesEnumerationDone{false};
  std::atomic<bool> backupstopped{false};
  bool isEngine1Started = false, isEngine2Started = false;
  // A backup's second engine starts once the first got through: two receivers making the same new
  // server folder at once fail one of them ("mkdir ... File exists", an I/O error) for a whole retry wait.
  bool firstEngineThrough_ = false;
  int heldEngine_ = 0;
  void releaseHeldEngine();
  std::string mParentFolderPathEngineOne, mParentFolderPathEngineTwo;
  std::set<std::string> nameFailures_;  // names counted once as not carried
  std::vector<std::string> walkLists_[3];  // the backup lists being filled, per engine (queue)
  std::size_t walkListIndex_ = 0;

  // Filter results.
  mutable std::mutex filterMutex_;
  std::vector<std::string> mSkippedFiles;  // guarded by filterMutex_
  // The rules of the last settings file that parsed, and of which file and account; guarded by
  // filterMutex_.
  std::optional<RsyncBackupSetFilter::Rules> lastGoodRules_;
  std::string lastGoodRulesOf_;
  std::atomic<std::uint64_t> mExcludedFilesCount{0};
  // Walked (and so considered) files the filter left out of the lists.
  std::atomic<std::uint64_t> walkedFilesLeftOut_{0};
  std::atomic<bool> isExcludedFromBackupSet_{false};

  // Throttle and pause.
  std::mutex throttleMutex_;
  std::string mPreviousThrottleValue, mCurrentThrottleValue, mCurrentThrottleValueKey;  // throttleMutex_
  std::atomic<bool> mPauseState{false};

  // Run flags and counters.
  std::atomic<bool> mIsRunning{false}, mIsBackupRunning{false}, mIsBackupCancel{false};
  std::atomic<bool> mIsSSL{false};
  std::atomic<std::uint64_t> filesConsideredforOp{0};
  std::atomic<std::int64_t> mTotalBytes{0};
  std::atomic<std::uint64_t> mTotalBackupSize{0};
  std::atomic<std::uint64_t> totalBackedupSize_{0};
  std::atomic<std::int32_t> mFailureCount{0}, mVerificationFailedCount{0}, mSuccessCount{0}, mIncSuccessCount{0};
  std::atomic<std::int32_t> mSyncFilesCountTheFly{0};
  std::optional<double> availableQuotaMB_;

  // Engine state (queue).
  std::int32_t mRetryCountEngine1 = 0, mRetryCountEngine2 = 0;
  bool mEngineOneRetryFlag = false, mEngineTwoRetryFlag = false;
  bool mAccountUnderMaintananceErrFlag = false;
  bool certificateRefused_ = false;
  bool tlsRetriesFailed_ = false;
  bool transportFailed_ = false;
  std::string mEngineErrorStr;
  std::int32_t mSwapCount = 0, mBlockCount = 0;
  std::unordered_map<std::string, std::uint64_t> mEngineOneBackupFileList, mEngineTwoBackupFileList;
  std::unordered_map<std::string, std::uint64_t> mTotalSyncFileList;  // guarded by syncMutex_
  std::uint64_t totalSyncSize_ = 0;
  // Every file the run found done or in sync, once: a rerun reports its files again.
  std::unordered_set<std::string> accountedFiles_;  // guarded by syncMutex_
  mutable std::mutex syncMutex_;
  double mUsedQuotaSize = 0;
  mutable std::mutex lastFileMutex_;
  std::string mFileSyncedSuccess, mFileIncSyncedSuccess;  // lastFileMutex_
  std::chrono::steady_clock::time_point mStartTime;
  std::atomic<double> timeElapsedSeconds{0};
  std::atomic<bool> mCleanupCalledOnce{false};
  bool retryPending_[3] = {false, false, false};  // a retry timer is armed for the engine
  // Per engine: launched and its end not yet taken on the queue. The runner's own flag drops
  // before the queued jobs that count its last output have run; the run must not end on it.
  std::atomic<bool> engineUnfinished_[3] = {false, false, false};
  bool engineBusy(int n) { return engine(n).isRunning() || engineUnfinished_[n].load(); }
  bool anyEngineBusy() { return engineBusy(1) || engineBusy(2); }
  std::vector<std::shared_ptr<platform::Timer>> timers_;
  std::shared_ptr<platform::Timer> backupRestoreElapsedTimer;

  // Folder searches of a restore; their collected paths under mLockforSelectedFile.
  std::vector<std::unique_ptr<RSyncSearchController>> searches_;
  std::map<const RSyncSearchController*, std::vector<std::string>> searchPaths_;
  std::atomic<int> searchesRunning_{0};

  std::thread walkThread_;
  std::unique_ptr<platform::SerialQueue> queue_;
};
