#pragma once
// Runs the transfer engine for one interactive backup or restore of a Qarn account (online, local
// disk, Wi-Fi storage device, and the dedup form of each) on up to two engines over numbered
// source files in the operation folder "<support>/Operation/{Backup|Restore}/", with throttle,
// pause and cancel files, retries and load sharing, and reports to its front controller through
// QarnBackupRestoreHandlerProtocol.
//
// Threads: engine callbacks come from the runners' threads, timers and the start from the pool;
// every state change runs on the manager's serial queue `queue_` (onQueue / onQueueSync). The
// delegate is called only through notifyDelegate(), which hands the call to a queue of its own:
// no manager step is under way and no lock is held while it runs, so a delegate may call back
// into the manager from any thread. Exactly one of the four final callbacks ends every start.
//
// One operation folder per kind and support folder at a time: createTempFilePaths() refuses a
// folder another live manager holds (the second operation fails; the first keeps its files).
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

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <chrono>
#include <condition_variable>
#include <functional>

#include "walk/FolderWalker.h"
#include "engine/EngineRunTimings.h"
#include "engine/FileTransferData.h"
#include "engine/NuberoProcessLib.h"
#include "platform/Dispatch.h"
#include "platform/FileIO.h"
#include "platform/Value.h"
#include "qarn/manager/QarnBackupRestoreHandlerProtocol.h"
#include "qarn/manager/QarnPathStates.h"
#include "qarn/search/SearchController.h"

class ChecksumEngineRunner;
class ClientUser;
class WifiWebDavSession;
class WifiUploadQueue;
class HVZipFile;
class VuroZedazaUnarchiverOperation;
class WifiArchiveRoad;
class DataBaseController;
class EngineSecretFiles;
class NBSupportFileManager;
class ProxyController;

// The manager's waits. The defaults are the system's; tests shorten them.
struct QarnManagerTimings {
  platform::Duration retryWait = std::chrono::seconds(60);       // retries 1-9 of an engine
  platform::Duration shortRetryWait = std::chrono::seconds(10);  // retries 10-11 while the other engine retries
  platform::Duration recheckWait = std::chrono::seconds(5);      // an engine waits for the next chunk
  platform::Duration wifiCheckPeriod = std::chrono::seconds(3);  // end check of the Wi-Fi small-file phase
  platform::Duration elapsedTick = std::chrono::seconds(1);      // elapsed time and throttle re-read
  platform::Duration preparingListPeriod = std::chrono::seconds(5);
  platform::Duration dbPagePause = std::chrono::seconds(2);     // database-fed passes, between pages
  platform::Duration dedupIdleLimit = std::chrono::hours(24);   // uploads before their links
  // Re-checks in a row that find no new chunk before the run ends as failed (the list stopped
  // growing): 720 x 5 s is an hour.
  int recheckLimit = 720;
  EngineRunTimings engine;
};

// The remote session's channel server, as the backup status push needs it.
struct QarnStatusChannel {
  std::string serverIP;
  unsigned port = 443;
  std::string serverTime;
  std::string macID;
  // A final status the server did not take was kept in the last-status file; the session sends
  // it again (after renewing its token when `tokenRefused`). None: it waits for the next send.
  std::function<void(bool tokenRefused)> keptStatusForResend;
};
// Gives the channel of (service user, profile); none while the profile has no session with a
// server time (then no push is sent). Registered by the remote-management subsystem.
using QarnStatusChannelLookup =
    std::function<std::optional<QarnStatusChannel>(const std::string& user, const std::string& profile)>;
// One status item to the channel server, asynchronously and without retry; the server time is a
// session token and goes in the body, never in the logged URL. `onFailure` runs unless the server
// answered "ok" (its argument: the server refused the token).
void pushQarnStatusItem(const QarnStatusChannel& channel, const std::string& channelName, const std::string& item,
                        std::function<void(bool tokenRefused)> onFailure);

class QarnOperationManager : public QarnManagerBase,
                             public NuberoProcessLibController,
                             public folderEnumeratorDelegateProtocol,
                             public SearchControllerDelegateProtocol {
 public:
  QarnOperationManager();
  ~QarnOperationManager() override;
  QarnOperationManager(const QarnOperationManager&) = delete;
  QarnOperationManager& operator=(const QarnOperationManager&) = delete;

  // ---- core: configuration, folder, throttle, pause, cancel, counters ----
  void setDelegate(QarnBackupRestoreHandlerProtocol* delegate) { delegate_ = delegate; }
  QarnBackupRestoreHandlerProtocol* delegate() const { return delegate_; }
  void setTimings(const QarnManagerTimings& t);
  const QarnManagerTimings& timings() const { return timings_; }
  static void setStatusChannelLookup(QarnStatusChannelLookup lookup);

  // Configuration, before the start.
  void setUserobject(const ClientUser& account);
  const ClientUser& userObject() const;
  void setProfile(std::string profile) { mProfile = std::move(profile); }
  void setFileManager(std::shared_ptr<NBSupportFileManager> fm) { fileManager_ = std::move(fm); }
  // Root's own state folder of the account (the key table's "RootUserFolder"), never one in the
  // home: the job's run folders (input lists, cancel and throttle files, engine output) lie below it.
  void setApplicationSupportFolder(std::string path) { mApplicationSupportFolderPath = std::move(path); }
  void setExecutorPath(std::string path) { mHalvernExecutorPath = std::move(path); }
  void setBackupSourceFolder(std::string path) { mBackupSourceFolder = std::move(path); }
  void setDestinationPath(const std::string& path);
  void setRestore(bool v) { isRestore = v; }
  void setForOB(bool v) { forOB = v; }
  void setRelativeOperation(bool v) { mPerformRelativeOperation = v; }
  void setRestoreMirrorPath(bool v) { shouldRestoreMirrorPath = v; }
  // Restore engines get the throttle file, so that a pause reaches them (off by default).
  void setPausableRestore(bool v) { mPausableRestore = v; }
  void setUserType(std::int32_t type) { userType = type; }
  void setIsDedupServer(bool v) { isDedupServer = v; }
  void setMIsLocalBackup(bool v) { mIsLocalBackup = v; }
  void setMIsLocalRestore(bool v) { mIsLocalRestore = v; }
  void setMIsWifiDevice(bool v) { mIsWifiDevice = v; }
  // The destination is the product's own Wi-Fi storage device (small files go over WebDAV).
  void setIsNuberoWifiDevice(bool v) { isNuberoWifiDevice = v; }
  void setMIsRelativeBackup(bool v) { mIsRelativeBackup = v; }
  void setIsFolderVersionRestore(bool v) { isFolderVersionRestore = v; }
  void setFolderVersion(std::int64_t v) { folderVersion = v; }
  void setRemoteUserName(std::string v) { remoteUserName = std::move(v); }
  void setRemoteProfileName(std::string v) { remoteProfileName = std::move(v); }
  void setUserDeviceID(std::string v) { userDeviceID = std::move(v); }
  void setBackupDestinationpath(std::string v) { backupDestinationpath = std::move(v); }
  void setTempDestinationPath(std::string v) { tempDestinationPath = std::move(v); }
  void setFileFolderSetForOperation(platform::Array set);
  void setFileFoldersToBackup(std::vector<std::string> paths);
  void setFileSetForRestore(platform::Array set) { mFileSetForRestore = std::move(set); }
  void setFolderSetForRelativeRestore(std::vector<std::string> folders) { mFolderSetForRelativeRestore = std::move(folders); }
  void setTotalRestoreSize(const platform::Array& sizes);
  double totalRestoreFileSize() const { return mTotalRestoreFileSize; }
  void setProxyObjectWithSettingsFile(const std::string& path);
  void setRunningState(bool running) { mIsRunning = running; }

  const std::string& DestinationPath() const { return mDestinationPath; }
  const std::string& backupSourceFolder() const { return mBackupSourceFolder; }
  const std::string& syncFolderPath() const { return mBackupSourceFolder; }
  const std::string& operationFolder() const { return mBackupQarnTempPath; }
  const std::string& userServerRootValue() const { return userServerRoot; }
  const std::string& userDeviceIDValue() const { return userDeviceID; }
  const std::string& tempDestinationPathValue() const { return tempDestinationPath; }
  const std::string& remoteUserNameValue() const { return remoteUserName; }
  const std::string& remoteProfileNameValue() const { return remoteProfileName; }
  bool mIsBackupCancelValue() const;
  std::int32_t mFailureCountValue() const;
  std::uint64_t mTotalBackedupSizeValue() const;

  // The operation folder "<support>/Operation/{Backup|Restore}/" (0700, parent 0700). False when
  // another live manager holds it, or it cannot be made; nothing is removed then.
  bool createTempFilePaths();
  void deleteTempFilePaths();
  void removeTempFilePaths();
  void setCancel(bool cancel);
  void startRSyncOperation();
  void stopRSyncOperation();

  // Throttle.
  void initBandwidthThrottle();
  void setBandwidthThrottle();
  std::string getBandwidthThrottleVale() const;
  std::string getCurrentBandwidthThrottleValeKey() const;
  void setBandwidthThrottleValue(const std::string& value);
  std::string bandWidthThrottleValue() const;

  // Counters and queries (any thread).
  std::vector<std::string> filesConsideredForSync();
  std::size_t totalFileConsideredFroSync();
  // On the manager's queue: the output found the file in sync.
  bool containsFileInSyncList(const std::string& path) const;
  bool containsFileInBackupList(const std::string& path) const;
  bool containsFileInBackupFileLists(const std::string& path, NuberoProcessLib& runner);
  // The text between the first "[" and the last "]"; none when either is missing or out of order.
  static std::optional<std::string> PathInBack(const std::string& text);
  // The file named by a "failed verification -- update retained (will try again)." line, with the
  // phrase and a "WARNING: " before it taken away (never letters of the name); none otherwise.
  static std::optional<std::string> updateVerificationFailed(const std::string& text);

  // Runs `task` on the manager's serial queue (every state change goes there).
  void onQueue(platform::Task task);
  void onQueueSync(platform::Task task);
  // Calls the delegate from the delegate queue, in order, after the current step.
  void notifyDelegate(std::function<void(QarnBackupRestoreHandlerProtocol&, QarnManagerBase&)> call);
  // Waits until every delegate call handed over so far has run (tests, end of life).
  void drainDelegateCalls();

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
  void cleanUpSection() override;

  // ---- start ----
  void startBackup();
  void startRestore();
  void fetchDeviceIdAndServerRoot();
  // The locator text with the entries of other server roots of `existing` kept in order and this
  // account's entry last; values are XML-escaped.
  static std::string destinationIndexLocatorText(const std::string& existing, const std::string& serverRoot,
                                                 const std::string& deviceId, const std::string& dbPath,
                                                 const std::string& nickName);

  // ---- engines ----
  // First launch of an engine with a chunk: {"1" or "2", chunk path}. The chunk's number is the
  // counter after the last "_" of its name.
  void QarnfireBackupProcessForEngine(const std::vector<std::string>& request);
  // The argument list of the next launch of engine 1 or 2 (the executable first), as it would be
  // given to the runner; secrets appear only as file paths.
  std::vector<std::string> argumentsForEngine(int engine, bool relaunch);
  // The same list as logged: no key or password file, proxy password masked.
  static std::string loggedCommandLine(const std::vector<std::string>& arguments);
  // What a network failure of an engine with `ownCount` retries so far leads to, while the other
  // engine has `otherCount`: a retry after the long or the short wait, the end of the operation,
  // or (beyond 10) no retry step at all.
  enum class RetryStep { Long, Short, Exceeded, Exhausted };
  static RetryStep retryStep(std::int32_t ownCount, std::int32_t otherCount);
  // YES unless the enumeration status file (application file 11) holds "EnumerationStatus" "0".
  bool checkDedupStatusFromPlist() const;
  // The chunk writer tells the manager of each chunk it wrote and of the end of the list, so that
  // an engine waiting for the next chunk takes it at once.
  void noteChunksChanged();
  NuberoProcessLib& engineOne() { return *mEngineOne; }
  NuberoProcessLib& engineTwo() { return *mEngineTwo; }

  // ---- progress ----
  // The dashboard's progress channels of a profile: queue one item, emptying the queue first when
  // asked; false without a session. Registered by the daemon (remote management); unset, no
  // item is queued.
  using ProgressItemQueue =
      std::function<bool(const std::string& profile, const std::string& item, bool emptyFirst)>;
  static void setProgressItemQueue(ProgressItemQueue queue);
  // The daemon's preparing-list step, run by the 5-second timer while the file list is being
  // made: given the timer's user info and whether the list is complete; false ends the timer.
  // Registered by the daemon; unset, the timer only marks the phase.
  using PreparingListStep = std::function<bool(const platform::Value& userInfo, bool filesEnumerationDone)>;
  static void setPreparingListStep(PreparingListStep step);
  static PreparingListStep registeredPreparingListStep();
  // The profile's dashboard progress channels: emptied (a pause), or told the run has stopped
  // (a cancel, the end) with a "?stop" item that replaces what waits.
  void emptyProgressChannel() const;
  void stopProgressChannel();
  // The dashboard progress item of a progress record ("Backup"/"1" or "Restore"/"3"); every
  // value XML-escaped.
  std::string updateProgressInPresistance(const QarnProgressRecord& progress, const std::string& type,
                                          const std::string& opType) const;
  // Empties the progress bookkeeping of the last run (the start of a backup or restore calls it,
  // on the queue).
  void resetProgressState();

  // ---- errors ----
  // All of these run on the manager's queue.
  // The description shown for an engine text (counts "Network is unreachable").
  std::string getErrorDescription(const std::string& text);
  // True when the text fails the whole operation (or a critical error was already reported).
  bool handleCritialErrors(const std::string& text);
  // True when some line of the text is a known per-file or account error; records what it finds.
  bool ParseERROR(const std::string& text);
  // Empties the error bookkeeping of the last run (the start of a backup or restore calls it).
  void resetErrorState();
  // The end of an engine run: its error text (the error file, or what the run handed on) sets the
  // outcome and retry flags and is kept for the final report.
  void parseErrorFileforEngine(NuberoProcessLib& runner);
  // The end of the operation: the kept text sets the error code and names every failed file.
  void parseError();

  // ---- source files ----
  // Writers of the numbered source files "<base>_<n>" (entries joined by "\n", no final newline).
  // A file's number is the written-files counter of its kind, taken as it is written, so no
  // number is used twice in a run. Entries a list line cannot carry (a line feed in a name, a
  // dedup record whose fields would read ambiguously, a plain path of a dedup account's list that
  // would read as a record, an index name that is not one plain component) are left out by name,
  // reported once each as failed and counted once.
  // Writers may be called from any thread; one call at a time takes the file numbers. They
  // launch the engines through QarnfireBackupProcessForEngine.

  // The first line of a restore file that carries no root line.
  static constexpr const char* kRestoreMarker = "$$$$$$$$$$$$$$###############";
  static constexpr const char* kUncarriedNameReason = "Reason : File / Folder contains unsupported characters.";

  // Entries per engine list (T): 1,500 for a local backup or local restore, else 950; pending
  // entries are flushed at 2T.
  std::int32_t batchThreshold() const;
  // Restore sets and live-walk backup sets; `isLessThan3MB` selects the small-file kind.
  void writeRestoreSetToOperationFiles(const std::vector<std::string>& selection, bool isLessThan3MB);
  // One batch of backup-set database records ("FILE_PATH", "FILE_SIZE", "BACKUP_STATUS" and the
  // checksum fields of dedup accounts): at most one file per engine, balanced by bytes.
  void writeBackupSetToOperationFiles(const platform::Array& records);
  // Writes file `n` of its kind and starts `engine` (1 or 2) when that engine has not started.
  void writeBackupSetList(const std::vector<std::string>& entries, std::int32_t n, int engine, bool small);
  bool isRestoreSearchRunning() const;
  // Files of each kind written so far in this run.
  std::int32_t writtenSourceFileCount(bool small) const;
  // Clears the writers' and the filter's state of the previous run; called by the run start on
  // the manager's queue.
  void resetSourceFilesAndFilters();
  // The local backup destination is FAT32 (files it cannot hold are skipped).
  void setIsFatFS(bool v) { isFatFS = v; }
  // FAT32 holds files up to 4 GiB - 1 bytes: a file of 4 GiB or more cannot be stored.
  static bool tooLargeForFat32(std::uint64_t size) { return size >= (std::uint64_t{1} << 32); }

  // The restore search. Each search runs on a controller of its own, kept until the manager goes.
  // The folders of a relative restore are searched one after another, a local restore's folders
  // and then its single files, a mirror-path restore's folders all at once; once no search runs
  // or is to come the file list is complete. A list that ends with no entry fails the restore.
  enum class RestoreSearchKind { Engine, LocalFolder, LocalFiles };
  void startRestoreSearch(RestoreSearchKind kind, const std::string& root, const std::string& key,
                          std::vector<std::string> files = {});
  // One entry of a local restore's single files: a path, or one folder with the names of its
  // files ({folder: [names]}). Gives the folder searched and the files' paths.
  static std::pair<std::string, std::vector<std::string>> localRestoreFiles(const platform::Value& entry);
  void cancelRestoreSearches();
  // SearchControllerDelegateProtocol
  void searchDidStart(SearchController& search) override;
  void searchDidReceiveData(const platform::Array& records, SearchController& search) override;
  void searchDidFinishSuccessfully(SearchController& search) override;
  void searchDidFailWithError(const std::string& error, SearchController& search) override;
  void searchDidCancel(SearchController& search) override;
  std::string deviceId() const override { return userDeviceID; }
  bool delegateIsDedupTrashRestore() const override { return isDedupTrashRestore_; }
  bool isQarnOperationManager() const override { return true; }

 protected:
  // The writers' engine start: QarnfireBackupProcessForEngine on {"1" or "2", path}.
  virtual void startEngineOnSourceFile(int engine, const std::string& path);

 public:

  // The dedup record "path:checksum$time$size$fileSeek$folderSeek$fullPathSeek". Its reader splits
  // it at the last ":", so the path may hold ":" and "$"; none when the path holds a line feed, a
  // field after the path holds ":", "$" or a line break, or the time cannot be read.
  static std::optional<std::string> dedupRecordEntry(const platform::Value& record);
  // "_HVVER00<d>" for distances 1-9, "_HVVER0<d>" for 10-29; none otherwise.
  static std::optional<std::string> folderVersionSuffix(std::int64_t distance);
  // The entry of one search result of this run's restore; none for a folder or a result that
  // cannot be carried.
  std::optional<std::string> restoreEntryForResult(const platform::Value& result) const;
  // "<last component of the restore folder>/<path below it>" of an online relative restore.
  std::string relativeRestoreEntry(const std::string& serverPath) const;

  // ---- filters ----
  // Walker delegate (folderEnumeratorDelegateProtocol): files found are filtered and written in
  // batches of 2T regular (T small) paths; the end of the walk writes the rest and ends a run
  // that has nothing to transfer. Calls come on the walking thread.
  void didFoundFile(const std::string& path, const struct stat* st) override;
  void didCalculateSizeofFolder(const std::string& folder, std::uint64_t size) override;
  void didEndCalculation() override;
  // A set item the walk did not find: its volume is kept when that drive is gone.
  void backupsetFileFolderDoesNotExistDuringEnumeration(const std::string& path) override;
  // The volumes of the set found gone or unmounted during this run.
  std::set<std::string> ejectedVolumeSetForInteractiveBackup() const;
  // The walker whose walk feeds this run (stopped by StopBackupSizeCalculation).
  void setFolderWalker(FolderWalker* walker) { mFolderWalker = walker; }
  std::int64_t totalBackupSize() const { return mTotalBackupSize.load(); }

  // The exclusion filter, run once per batch with the settings read afresh (made into tables again
  // only when their bytes changed). The selection form
  // takes the string items of the array.
  std::vector<std::string> getBackupSetAfterFiltration(const platform::Array& selection);
  std::vector<std::string> getBackupSetAfterFiltration(const std::vector<std::string>& paths);
  // The same, taking the paths it keeps out of `paths`.
  std::vector<std::string> getBackupSetAfterFiltration(std::vector<std::string>&& paths);
  void initializeExcludeDictionary();
  void patternReformation();
  platform::Value getExcludeInfo() const;
  platform::Value getExcludeUserInfo() const;
  // The path in a one-element list when it is to be backed up, else an empty list.
  std::vector<std::string> shouldConsiderForBackup(const std::string& path) const;
  bool shouldExcludeUserFile(const std::string& path) const;
  bool shouldExcludeHiddenFile(const std::string& path) const;
  bool shouldExcludeDefaultFile(const std::string& path) const;
  static bool shouldExcludeSymbolicLink(const std::string& path);
  bool hasRootStarInExcludeList() const;
  bool isExcludedFromBackupSet() const;
  // The paths the last batch left out.
  std::vector<std::string> skippedFiles() const;

  // Ends a run that has no engine work; reports at most once per run.
  void exitBackupFormally();
  void StopBackupSizeCalculation();
  void enumerationDone();
  // Cancels the manager's delayed calls and its elapsed-time, file-list and clean-up timers.
  void cancleAllperformSelector();
  // Seconds left after `activeSeconds` with `bytesDone` moved and `bytesLeft` to go; 5 when
  // nothing is left or nothing can be told yet.
  static std::int32_t calculateEstimatedTime(std::int32_t activeSeconds, double bytesLeft, double bytesDone);
  static std::string md5HashOfFilePath(const std::string& path);
  static std::string md5HashOfString(const std::string& text);
  // The key checksum files the engine option set depends on.
  static void createTempCheckSums(const std::string& user);
  static bool validateCheckSums(const std::string& user);

 private:
  // ---- core helpers ----
  void initEngines();
  std::string operationKindFolder() const;
  void setCancelValue(const char* value);
  void startBackUpRestoreTimer();
  void elapsedTick();
  void stopTimers();
  void releaseRechecks();
  void releaseOperationFolder();
  // Sends the one final callback of the run (no-op after the first).
  void finishWith(std::function<void(QarnBackupRestoreHandlerProtocol&, QarnManagerBase&)> call);
  // The failure callback as the run's one final callback: critical errors found while the run
  // goes end the run through here too.
  void failRun(const std::string& message);

  // ---- start helpers ----
  void ExecuteBackup();
  void ExecuteRestore();
  void runTimer();
  void pushBackupStatus();
  void writeDestinationIndexLocator();
  void startFolderExpansion();
  void cacheDelegateAnswers();
  void resetRunChecks();
  bool prepareSecrets(std::string* error);
  void resetEngineSessions();

  // ---- engines helpers ----
  void launch(int engine, bool relaunch);
  void QarnProcessLoadsharing(NuberoProcessLib& runner);
  void setSourceFileContents(const std::string& chunkPath, int engine);
  void RetryEngine(int engine);
  bool continueBackupOrRestoreForEngine(NuberoProcessLib& runner);
  bool continueBackupOrRestoreForEngineLessThan3MB(NuberoProcessLib& runner);
  void finishedOnQueue(NuberoProcessLib& runner);
  void runningCheck(NuberoProcessLib& runner);
  void finalDecision();
  void scheduleRecheck(NuberoProcessLib& runner);
  void startWifiCheck();
  void checkForOperationFinish();
  int engineNumber(const NuberoProcessLib& runner) const;
  bool anyEngineRunning() const;
  void stopBoth();
  // Empty when every considered file was accounted for, else the failure text that says how many were.
  std::string unaccountedFiles();
  void queueDashboardItem(const std::string& item) const;
  void scheduleAfter(platform::Duration wait, platform::Task task);

  QarnBackupRestoreHandlerProtocol* delegate_ = nullptr;

  // ---- core fields ----
  // Operation kind, set by the front controller before the start.
  bool isRestore = false;
  bool mPausableRestore = false;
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
  double mTotalRestoreFileSize = 0;

  // Engine control.
  std::int32_t mRetryCountEngine1 = 0, mRetryCountEngine2 = 0;
  bool mEngineOneRetryFlag = false, mEngineTwoRetryFlag = false;
  bool mEngineOneRetryInProgress = false, mEngineTwoRetryInProgress = false;
  bool cleanUpSectionCalledAsRetryCountExceeded = false;
  std::string restoreListFailure_;  // why a restore folder's listing did not reach its end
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
  // Bytes each engine moved in its earlier runs of this operation (carried over at a relaunch).
  double mCumulativeSizeTillPreviousSession1 = 0, mCumulativeSizeTillPreviousSession2 = 0;

  // Time and display.
  std::optional<platform::Date> mStartTime, mPauseStarted;
  double mTotalPausedTime = 0;
  std::shared_ptr<platform::Timer> backupRestoreElapsedTimer;
  double timeElapsedSeconds = 0;
  std::string elapsedtime;
  std::shared_ptr<platform::Timer> preparingFileListTimer;
  std::optional<platform::Date> remoteProgressInterval;

  // Throttle and pause.
  std::string mPreviousThrottleValue, mCurrentThrottleValueKey;
  bool mPauseState = false;

  QarnManagerTimings timings_;
  std::string mProfile;
  std::shared_ptr<NBSupportFileManager> fileManager_;
  std::unique_ptr<ClientUser> account_;
  std::unique_ptr<platform::SerialQueue> delegateQueue_;
  std::atomic<bool> closing_{false};
  bool finalSent_ = false;       // the one final callback of this start went out
  bool holdsFolder_ = false;     // this manager holds its operation folder
  std::string heldFolder_;

  // ---- start fields ----
  std::unique_ptr<EngineSecretFiles> secrets_;  // password and key files of this run
  std::string passwordOption_, keyOption_;
  std::unique_ptr<FolderWalker> fileListFetcher;
  std::thread backupThread_;

  // ---- engines fields ----
  std::vector<std::shared_ptr<platform::Timer>> pendingTimers_;  // retries and re-checks
  std::shared_ptr<platform::Timer> cleanupTimer;
  std::shared_ptr<platform::Timer> recheckTimer_[3];  // per engine: waiting for the next chunk
  // Per engine, on the queue: launched and its end not yet taken on the queue. The runner's own
  // flag drops before the jobs that count its last output have run here; a run must not end on it.
  bool engineUnfinished_[3] = {false, false, false};
  friend class QarnQueueHold;  // tests: hold the queue while the engines end
  int recheckCount_[3] = {0, 0, 0};  // per engine: re-checks in a row without a new chunk
  std::int32_t recheckSeenCount_[3] = {-1, -1, -1};
  bool didFinishUnarchiver_ = false;
  // The delegate's answers, asked once before the run.
  bool respondsToRetry_ = false, isSearchRestore_ = false, isDedupTrashRestore_ = false;
  std::string OnlineNickName_, OnlineDeviceId_;
  std::string mArgFileA, mArgFileB;
  std::string launchFailure_;     // why a launch could not start its engine; ends the run as failed

  // ---- progress fields ----
  friend struct QarnParseTestAccess;  // tests set the totals and flags a run's start would set
  // One block of output lines, on the queue: the records delivered are handed to the delegate
  // after the step.
  // `arrived`: lines of small files the Wi-Fi device took, reported as any engine line.
  void progressOnQueue(const std::string& text, int engine, NuberoProcessLib& runner, bool arrived = false);
  FileTransferData progressRecord_;  // emptied before every line
  // What the output said of each file, in one lookup: completed by engine one or two, found in sync.
  enum FileState : std::uint8_t { kDoneByEngineOne = 1, kDoneByEngineTwo = 2, kFoundInSync = 4 };
  QarnPathStates fileStates_;
  std::uint64_t mTotalSize = 0;
  std::uint64_t mTotalBackedupSize = 0, mTotalSyncSize = 0;
  std::uint64_t mTotalTransferedBytes1 = 0, mTotalTransferedBytes2 = 0, mTotalTransferedBytes3 = 0;
  std::uint64_t mTotalTransferedBytes = 0;
  std::int32_t mBlockCount = 0;
  float compareRemotePercentage = 0;
  // Progress records come back here once the delegate has had them, so the next ones are
  // written into their nodes and buffers instead of new ones.
  struct ProgressRecordPool {
    std::mutex lock;
    std::vector<std::unique_ptr<QarnProgressRecord>> spare;
  };
  std::shared_ptr<ProgressRecordPool> recordPool_ = std::make_shared<ProgressRecordPool>();
  std::string progressPath_;  // the path of the line being looked up
  // The Wi-Fi small-file road's output lines (the core sets it to the device uploads).
  std::function<void(std::string_view line)> wifiSmallFileOutput_;

  // ---- errors fields ----
  enum class ErrorVerdict { Retry, Count, Report };
  void errorOnQueue(const std::string& raw, int engine, int status);
  void endOfRunErrors(int engine, int status);
  void applyRecognition(const std::string& text, bool* recognised);
  // Kind 1: the failed files the text names lose their CONSIDERED mark in the checksum table.
  void markFailedFilesInChecksum(const std::string& text);
  void setRetry(int engine);
  void writeSessionLogLater(std::string text, bool restore);
  std::int64_t networkErrorCount = 0;
  bool mCriticalErrorCalledOnce = false;
  bool mShouldDecreseCount = false;
  std::int32_t mTempFileCount = 0;
  std::unordered_set<std::string> mFailedBackupFiles;
  std::string mEngineErrorStr, mEngineOneErrorStr, mEngineTwoErrorStr;
  // What each engine's run wrote to its error channel so far (the runner removes the file).
  std::string runErrorText_[2];
  // Files taken out of the considered counts as missing (each once).
  std::unordered_set<std::string> missingFilesCounted_;
  // False when the file was taken out already.
  bool takeOutMissingFile(const std::string& name, int engine);
  void correctConsideredCounts(const char* trace);
  // The report line of a write error, naming the destination's real limit; "" when the
  // destination cannot be read.
  std::string writeErrorDescription(const std::string& file, const std::string& reason) const;

  // ---- source files fields ----
  std::vector<std::string> mSelectedFilePathsLessThan_3MB_ForWifiDevice;  // guarded by mLockforSelectedFile
  // Writes a selection it may take the entries of; `sizes` (a backup's) are those of its entries.
  void writeSelection(std::vector<std::string>&& selection, const std::vector<std::uint64_t>& sizes, bool small);
  std::uint64_t mEngineOneSize = 0, mEngineTwoSize = 0;  // byte totals of the writer call in progress
  bool isEngine1Started = false, isEngine2Started = false;  // on the manager's queue
  bool isFatFS = false;
  bool fileExists = false;
  std::atomic<bool> mIsRestoreSearchRunning{false};
  mutable std::mutex mSourceFileLock;  // the names left out
  std::mutex mWriterLock;              // one writer call at a time
  std::set<std::string> mUncarriedEntries;  // names already reported as not carried
  // Leaves out an entry no list line can carry: reported and counted the first time only.
  void refuseUncarriedEntry(const std::string& name);
  // Whether a plain path of a dedup account's list could be read as a dedup record.
  static bool readsAsDedupRecord(const std::string& path);
  std::int32_t takeFileNumber(bool small);
  void writeSourceFile(const std::string& path, const std::string& text);
  // The folder of the run's source files, held open once made, so that each file is written into
  // it without walking down from the root again.
  std::mutex mSourceFolderLock;
  std::string mSourceFolderPath;
  platform::fileio::UniqueFd mSourceFolder;
  // Starts `engine` on the next file of its kind when the writer's rules allow it.
  void startEngineFromWriter(int engine, bool small);
  // Reports the end of a file list that wrote no file in the whole run.
  void reportNothingWritten();
  // "[Skipped] File ..." of a file too large for a FAT32 destination.
  void logFat32Skip(const std::string& path, std::uint64_t size);
  std::string sourceFilePath(bool small, std::int32_t n) const;
  friend class QarnSourceFilesProbe;  // tests: sets run state without a whole run
  mutable std::mutex mSearchLock;  // the search controllers and which of them still run
  std::vector<std::unique_ptr<SearchController>> mRestoreSearches;
  std::set<const SearchController*> mRunningSearches;
  bool mFileChainStarted = false;  // a local restore's single files are being looked up
  std::size_t mFolderSearchesStarted = 0;
  // Moves pending restore entries to the writer; `all`: whatever is pending, else only at 2T.
  void flushPendingRestoreEntries(bool all);
  // After a search ended: starts the next one of its chain (the folders of a relative restore one
  // by one, a local restore's folders and then its files); true while any search still runs.
  bool continueRestoreSearches(const SearchController& ended);
  void searchEnded(const SearchController& search);
  // The file list of the restore is complete; `failure`: the last search's error, if it failed.
  void completeRestoreFileList(const SearchController& last, const std::string& failure);

  // ---- filters fields ----
  std::map<std::string, bool> mDefaultDict, mUserDict, mUserPartialFilenameDict;
  std::vector<std::string> mUserPartialFilenameDictEscaped;
  // Looked up by views of a path's leading components, without copies.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, TextHash, std::equal_to<>> mUserFolders;  // folders whose contents are excluded
  // The lengths of the folders of mUserFolders: a leading part of a path of another length is none.
  std::vector<bool> mUserFolderLengths;
  std::unordered_set<std::string> mUserKeys;  // the true keys of the user table
  // The lengths of the keys of every table: a path of another length matches no key, unhashed.
  std::vector<bool> mKeyLengths;
  bool mayBeAKey(const std::string& path) const { return path.size() < mKeyLengths.size() && mKeyLengths[path.size()]; }
  // Partial names that are plain text inside "*...*", lower-cased: a substring test; the rest
  // stay shell patterns.
  std::vector<std::string> mPartialLiterals;
  // The first two bytes of each literal of two or more (65,536 bits) and the literals of one byte
  // (256 bits): a place in a path that starts none is passed over without a comparison.
  std::vector<std::uint64_t> mPartialLeads, mPartialSingles;
  // Whether the path, lower-cased, holds one of the literals.
  bool holdsPartialLiteral(const std::string& path) const;
  std::vector<std::string> mMediaRoots;
  bool mShouldExcludeHiddenFile = false;
  std::vector<std::string> mSkippedFiles;
  mutable std::atomic<bool> isExcludedFromBackupSet_{false};
  mutable std::mutex ejectedVolumesLock_;
  std::set<std::string> ejectedVolumeSetForInteractiveBackup_;
  std::int32_t excludeLoggingCount = 0;
  std::atomic<std::int64_t> mTotalBackupSize{0};
  std::atomic<bool> backupstopped{false};
  std::atomic<bool> mFormalExitDone{false};
  FolderWalker* mFolderWalker = nullptr;
  mutable std::mutex mFilterLock;  // the exclusion tables, the skipped list and the walked sizes
  // What the walk read of a pending path; `walked` false for a path put in the list otherwise.
  struct WalkedFile {
    std::uint64_t size = 0;
    bool link = false;
    bool walked = false;
  };
  // Beside mSelectedFilePaths and the small-file list, entry for entry up to their own length
  // (paths added after the last walked one were not walked); guarded by mLockforSelectedFile.
  std::vector<WalkedFile> mSelectedWalked, mSelectedWalkedSmall;
  // Takes the pending `list` and what the walk read of each of its paths.
  static void takePending(std::vector<std::string>& list, std::vector<WalkedFile>& walked,
                          std::vector<std::string>& paths, std::vector<WalkedFile>& read);
  // The filter of one batch; `walked` (beside `paths`, may be shorter) spares a second look at the
  // disk, and `keptSizes` gets the walked size of each path kept.
  std::vector<std::string> filterBatch(std::vector<std::string>&& paths, const std::vector<WalkedFile>& walked,
                                       std::vector<std::uint64_t>* keptSizes);
  // Filters one pending batch and writes what is left.
  void filterAndWrite(std::vector<std::string>&& paths, const std::vector<WalkedFile>& walked, bool small);
  // The settings file the tables were last made of: its path, the account, and what lstat told
  // of it (none when it could not be read), so that an unchanged file is not read again.
  bool mExcludeTablesMade = false;
  bool mExcludeTablesFromFile = false;  // made of a file that parsed, not of its absence
  std::optional<struct stat> mExcludeSettingsStat;
  std::string mExcludeSettingsPath, mExcludeSettingsUser;
  std::unordered_set<std::string> mExcludeTableKeys;  // of all three tables
  std::vector<std::string> mDefaultFolders;  // default keys other than "/Volumes", no trailing "/"
  bool mDefaultHasVolumes = false;
  // The path of the exclusion settings file ("" when there is none).
  std::string excludeSettingsPath() const;
  // shouldConsiderForBackup with the item's kind when the walk told it (no second lookup).
  bool considered(const std::string& path, std::optional<bool> link) const;
  // The exclusion tables from the settings file; under mFilterLock.
  void loadExcludeTables(bool excludeHidden);
  // Whether a path is one of the media mount roots ("/Volumes") or lies inside one.
  bool isUnderMediaRoot(const std::string& path) const;

  // ---- Wi-Fi storage device (QarnOperationManagerWifi.cpp) ----
 public:
  static constexpr const char* kWifiLoginRefused =
      "Unable to continue the operation. Reason: The Wi-Fi storage device refused the login. Check the device's "
      "user name and password.";
  static constexpr const char* kWifiUnreachable =
      "Unable to continue the operation. Reason: The Wi-Fi storage device could not be reached.";
  // The device's login (from the Wi-Fi drive settings), sent with every upload; before the start.
  void setWifiDeviceCredentials(std::string user, std::string password);
  // The upload address of a staged file: the key-table pattern "NuberoWifiWebdavURL" with the
  // service user, the staging folder's name, `folderID` and `encFilename`, each one escaped URL
  // segment; none when `folderID` or `encFilename` is not one plain path component.
  std::optional<std::string> wifiUploadAddress(const std::string& folderID, const std::string& encFilename) const;
  // Uploads queued or under way.
  std::int32_t wifiTransfersPending() const;
  // Sessions the uploads made (not from the manager's queue).
  std::uint64_t wifiSessionsMade();

 private:
  enum class WifiUploadOutcome { Arrived, Refused, LoginRefused, Full, Unreachable, Stopped };
  static WifiUploadOutcome managerOutcome(int queueOutcome);  // of a WifiUploadQueue::Outcome
  // One line of an engine run that stages small files (on the queue): a file at 100% is uploaded.
  void writeFileDetailsInfileWithOutPutString(std::string_view line);
  bool runStagesSmallFiles(const NuberoProcessLib& runner) const;
  void transferFileToWifiDiskWithName(std::string stagedPath, std::string url, std::string line);
  void settleWifiUpload(WifiUploadOutcome outcome, const std::string& line, const std::string& reason);
  // "[Error Info] error in transfer to device : <name>" to the delegate and one failure more.
  void modifyFailCountDueToTransferFailureForOutPutString(const std::string& line);
  // Drops what is queued, aborts an upload under way and waits for the upload thread.
  void stopWifiTransfers();
  std::string wifiUser_, wifiPassword_;
  // The shared upload queue (backup/WifiUploadQueue), made on the manager's queue.
  std::shared_ptr<WifiUploadQueue> wifiUploads_;
  std::atomic<bool> wifiStop_{false};
  std::atomic<std::int32_t> didFinishUnarchiver{0};
  std::atomic<std::uint64_t> wifiSessionsMade_{0};  // of queues let go

  // ---- Wi-Fi archive road (QarnOperationManagerWifiArchive.cpp) ----
  // For a device that is not the product's own: the shared backup/WifiArchiveRoad, made for the
  // run on the queue; its reports settle on the queue.
 public:
  static constexpr std::size_t kFilesPerArchive = 1000;
  // Archives closed and handed to the device so far.
  std::int32_t wifiArchivesMade() const { return wifiArchivesMade_.load(); }

 private:
  friend class QarnWifiArchiveProbe;  // tests: drives the archive road without an engine run
  struct ArchiveFile {
    std::string stagedPath, line;
  };
  // On the queue. `stagedPath` empty: only closes the open archive when `shouldCompleteArchive`.
  void archiveFileWithName(const std::string& stagedPath, const std::string& line, bool shouldCompleteArchive);
  WifiArchiveRoad& wifiArchiveRoad();
  bool hasOpenWifiArchive() const;
  // The files of archive `index` that did not reach the device: each reported and counted failed.
  void modifyFailCountDueToTransferFailureForZipIndex(std::int32_t index, const std::vector<ArchiveFile>& failed);
  void removeTempWifiFilePathsForIndex(std::int32_t index);
  void stopUnarchivingForVuroZedaza();
  std::unique_ptr<WifiArchiveRoad> wifiArchive_;  // the run's (queue)
  std::atomic<bool> shouldStopUnarchiving{false};
  std::atomic<std::int32_t> wifiArchivesMade_{0};
  std::mutex archiveLock_;
  WifiArchiveRoad* liveArchive_ = nullptr;  // under archiveLock_: for a stop from another thread

  // ---- dedup: sync check, checksum look-ups, links, database-fed upload ----
  // (QarnOperationManagerDedup.cpp, ...Links.cpp, ...DatabaseUpload.cpp) All run on the backup
  // thread; the engine runs are synchronous there, with no lock held, and end with the run's stop.
 public:
  // One synchronous engine command; tests may give their own.
  using DedupRunnerMaker = std::function<std::unique_ptr<ChecksumEngineRunner>()>;
  void setDedupRunnerMaker(DedupRunnerMaker maker) { dedupRunnerMaker_ = std::move(maker); }
  // The checksum link line "path:checksum$time$size$fileSeek$folderSeek$fullPathSeek" of a record.
  static std::optional<std::string> checksumLinkLine(const platform::Value& record);
  // Checksums whose look-up or link run failed in the last run (kept queued for the next run).
  std::vector<std::string> failedChecksumsOfLastRun() const;

 private:
  // True when the dedup passes took the run (the old walk is then skipped).
  bool runDedupPasses();
  void processChecksumData();
  bool performSyncCheckWithIndexCommand();
  // Waits (bounded, ends with the stop) while the walk's checksum run goes; false when it will
  // not finish or the run stopped.
  bool waitForChecksumCreation();
  void parseIndexResponseForDedupUser(const std::string& outputPath);
  void fetchChecksumsFromDBAndUploadFiles();
  // Asks the engine which checksums are stored; the records to upload, or none after a failure.
  std::optional<platform::Array> getValidChecksumFromEngine(const std::vector<std::string>& checksums);
  // One "--dedup-check" run over a link file; the answer lines, or none with the failure traced.
  std::optional<std::vector<std::string>> runDedupCheck(const std::string& linkFile, const std::string& tag);
  std::vector<std::string> dedupCheckArguments(const std::string& linkFile, const std::string& out,
                                               const std::string& err) const;
  void createCLULinkForChecksums(const std::vector<std::string>& checksums);
  void performLinkCreation(platform::Array records);
  void updateProgressForSynchedFiles(const std::string& path, std::uint64_t size);
  // Waits until no engine runs or the run stops; false on the stop or the bound.
  bool waitForEnginesIdle();
  void finishDedupPass();
  void fetchRecordsFromDBAndUploadForNonDedupUser();
  // A plain account's online backup fed from a fresh walk of the set; false when it does not apply.
  bool runProductionDatabaseUpload();
  void fetchRecordsFromDBAndUploadForProductionUser();
  void updateProgressForProduction(const platform::Value& counts);
  void stopExecutionAndResetDBForBackupCancellation();
  void dedupCleaupSection();
  bool dedupStopped() const;
  std::shared_ptr<DataBaseController> dedupDatabase() const;
  std::string checkSumQarnTempPath;
  std::uint64_t nonSyncFileCount = 0, totalNonSyncBytes = 0, totalSyncBytes = 0;
  std::uint64_t cluFileCount = 0, checkSumFileCount = 0, rowOffset = 0;
  std::int32_t mSyncCheckRetryCount = 0;
  bool mResetDBFlagsCalledOnce = false;
  std::atomic<bool> dedupHandedToEngines_{false};
  // The files considered are the catalogue's count: the list writer does not add its own.
  std::atomic<bool> consideredFromCatalogue_{false};
  // On the queue: while the fresh walk's catalogue is neither kept nor given back, the run's end
  // waits here, so an ended run never leaves the catalogue set aside.
  bool catalogueUnsettled_ = false;
  std::function<void(QarnBackupRestoreHandlerProtocol&, QarnManagerBase&)> deferredEnd_;
  void settleCatalogue();
  DedupRunnerMaker dedupRunnerMaker_;
  std::mutex dedupRunnerLock_;
  ChecksumEngineRunner* dedupRunner_ = nullptr;  // the command running now (stopped by a cancel)
  mutable std::mutex dedupLock_;  // the lists below and the failed checksums
  std::vector<std::string> failedChecksums_;
  platform::Array checksumValuesForUpload;  // files the link answer reported as not linked
  std::vector<std::string> laterLinks_;      // checksums whose first file is being uploaded
  std::unordered_set<std::string> dedupDonePaths_;  // files uploaded, linked or failed in this pass
  std::vector<std::string> linkedPaths_, handedPaths_;  // linked; handed to the engines
  void handUploadsToEngines(const platform::Array& records);
  // One page of the database-fed uploads: the totals grow with it until the walk's own counts
  // are taken; waiting records go to the engines in hand-overs. False for an empty page.
  bool takeUploadPage(const platform::Value& page, std::uint64_t& rowOffset, bool& countsTaken,
                      const std::function<bool()>& walkComplete, const std::function<void()>& takeCounts,
                      platform::Array& pending);
  // Linked files and files the engines reported stored are marked backed up in the database.
  void markStoredFilesBackedUp();
  std::condition_variable dedupCv_;          // with dedupRunnerLock_: the stop of the run
  std::atomic<bool> dedupStopFlag_{false};
 public:
  // The cancel's part: stops a running dedup command and wakes the dedup waits.
  void stopDedupRuns();
 private:
};
