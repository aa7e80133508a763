#pragma once
// The enumeration controller of one service user, one profile and one backup type ("Online" or
// "Local"): walks the backup set under the exclusion rules into the backup-set database in
// batches of 4,000, keeps the per-item size files, the line-feed names and the denied folders,
// tells the profile's desktop application how far it got, and runs the engine's checksum listing
// that fills the rows whose checksum is still empty.
//
// Threads: a walk (startEnumeration, startEnumerationForSelectedFoldersOrFiles) runs on its
// caller's thread, with its callbacks and batches; non-dedup inserts run one at a time on the
// controller's insert worker while the walk goes on. A listing run (startCheckSumCalculation)
// blocks its own thread. stopEnumeration and every state query may be called from any thread;
// loops end at their next test of the stop flag, a waiting listing run at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup/ChecksumEngineRunner.h"
#include "walk/FolderWalker.h"
#include "walk/NuberoOperationFileExcludeController.h"
#include "backupset_db/EnumeratedFileRows.h"
#include "foundation/accounts/UserDSSeams.h"
#include "platform/Dispatch.h"
#include "platform/Value.h"

class DataBaseController;
class DedupFileEnumeration;

// What the enumeration asks of the daemon and of the flows built beside it. Defaults do nothing;
// those that stand for a flow of their own say so once in the dedup trace.
class DedupFileEnumerationDelegate {
 public:
  virtual ~DedupFileEnumerationDelegate() = default;
  // One message {type, data} to the profile's desktop application.
  virtual void sendTCPToClientSpecifiedProfileWithData(const platform::Value&, long /*tag*/,
                                                       const std::string& /*profile*/, const std::string& /*user*/) {}
  virtual void sendScanningStatus(const std::string& /*backupType*/, const std::string& /*profile*/,
                                  const std::string& /*user*/, bool /*stop*/, bool /*isDBUpdate*/) {}
  // The size details for the dashboard.
  virtual void updateBackupSetSizeDetails(bool /*online*/, const std::string& /*user*/, const std::string& /*profile*/,
                                          const platform::Value& /*details*/, bool /*shouldUpdateDB*/) {}
  // The operationDetailedType of the running online backup of that pair; nothing when none runs.
  virtual std::optional<int> runningOnlineBackupDetailedType(const std::string& /*user*/,
                                                             const std::string& /*profile*/) {
    return std::nullopt;
  }
  // A slice of up to 4,000 paths of a dedup account that need the engine's checksums.
  // Default: the enumeration's own checksum flow.
  virtual void startCheckSumCalculationForDedupUser(DedupFileEnumeration&, const std::vector<std::string>& paths);
  // Line-feed names of a dedup account, at the end of the walk. Default: the enumeration inserts them.
  virtual void handleFileNamesWithNewline(DedupFileEnumeration&, const std::vector<std::string>&);
  // A backup-set item that is missing (a volume that is not mounted, a deleted entry).
  virtual void backupsetFileFolderDoesNotExistDuringEnumeration(DedupFileEnumeration&, const std::string&) {}
  // End of a walk or listing run: parked continuous-protection changes may be applied now.
  // Default: the enumeration applies them itself.
  virtual void performCDPOperationOnBackupOrEnumerationCompletion(DedupFileEnumeration&);
  // The registry's flag that lets the next walk skip the cache database.
  virtual void setShouldSkipCacheDBCheck(bool) {}
  // The daemon controller's continuous-protection backup request (isFromTimer NO here).
  virtual void initiateCDPBackup(const std::string& /*user*/, const std::string& /*profile*/, bool /*isFromTimer*/);
  // The daemon's backup-timer service: the request {"profileName","userName","isCDP"}, and
  // whether the profile's timer already runs.
  virtual void initiateBackupTimer(const platform::Value&);
  virtual bool validateBackupTimer(const std::string& /*profile*/) { return false; }
  // Whether the account is on a deduplicating server (isDedupServerForUserName).
  virtual bool isDedupServerForUserName(const std::string& /*user*/) { return false; }
  // The paths of `entries` (checksum "_" full-path seek id -> ChecksumFileRecord) that the
  // account index holds; the matched records are marked backed up in place. Nothing without an
  // account index.
  virtual std::vector<std::string> fetchMatchedFilesFromAccountIndex(const std::string& /*user*/,
                                                                     const std::string& /*profile*/,
                                                                     platform::Value& /*entries*/) {
    return {};
  }
  // Whether a volume path is a network mount (nfs, cifs, smb3 ...).
  virtual bool isNetworkDrive(const std::string& path);
  // Whether a path is a mounted volume.
  virtual bool isVolume(const std::string& path);
};

// The dictionary handed to one checksum batch.
namespace DedupChecksumRequest {
inline constexpr const char* kIsFromTemp = "DEDUP_CDP_IS_FROM_TEMP";  // changes parked during a run
inline constexpr const char* kDataKey = "DEDUP_CDP_DATA_KEY";         // the changes or paths of a pass
}  // namespace DedupChecksumRequest

// checksumCreationStatus: where the checksums of the last walk stand. A backup waits for
// Finished; Stopped means the walk or its checksum runs were stopped and will not finish; Failed
// means they ended without all their checksums (checksumFailure() says why).
namespace ChecksumCreationStatus {
inline constexpr int kNotStarted = 0;
inline constexpr int kRunning = 1;
inline constexpr int kFinished = 2;
inline constexpr int kStopped = 3;
inline constexpr int kFailed = 4;
}  // namespace ChecksumCreationStatus

class DedupFileEnumeration : public EnumerationController,
                             public folderEnumeratorDelegateProtocol,
                             public std::enable_shared_from_this<DedupFileEnumeration> {
 public:
  using Strings = std::vector<std::string>;
  static constexpr std::size_t kBatchSize = 4000;

  struct Setup {
    std::string userName;
    std::string profileName;
    std::string backupType = "Online";
    int accountKind = 0;  // typeOfUser
    bool skipCacheDBCheck = false;
    std::shared_ptr<DataBaseController> database;
    FolderWalkerFactory makeWalker;
    std::shared_ptr<DedupFileEnumerationDelegate> delegate;
    std::function<std::unique_ptr<ChecksumEngineRunner>()> makeRunner;  // default: the process runner
  };
  // Waits for the backup-set file of a dedup account (checks, and the pause after each); the
  // empty-list retries. Tests shorten them.
  struct Timing {
    int orderFileChecks = 3;
    std::chrono::milliseconds orderFileWait{5000};
    std::chrono::milliseconds emptyListWait{2000};
    std::chrono::milliseconds pageWait{1000};  // longest wait of a listing run for new rows
    // Continuous protection: the first tick after the start delay, then every tick (5 s on a
    // deduplicating server, else 30 s); the wait of a pass while a backup or another pass runs;
    // the pause between exclusion pages; the delay of a backup-timer request.
    std::chrono::milliseconds cdpTimerStartDelay{5000};
    std::chrono::milliseconds cdpTickDedupServer{5000};
    std::chrono::milliseconds cdpTickOther{30000};
    std::chrono::milliseconds cdpPassWait{2000};
    std::chrono::milliseconds excludePageWait{1000};
    std::chrono::milliseconds backupTimerDelay{5000};
  };

  explicit DedupFileEnumeration(Setup setup);
  ~DedupFileEnumeration() override;

  void setTiming(const Timing& t) { timing_ = t; }
  const std::string& userName() const { return setup_.userName; }
  const std::string& profileName() const { return setup_.profileName; }
  const std::string& backupType() const { return setup_.backupType; }

  // ---- the walk ----
  void startEnumeration() override;
  void startEnumerationForSelectedFoldersOrFiles(const Strings& paths);
  void stopEnumeration() override;
  bool stopEnum() const { return stopEnum_.load(); }
  // The backup-set items of the configured source.
  Strings readBackupSet();
  // Batches written so far and their sizes (the trace reads them too).
  std::vector<std::size_t> insertedBatchSizes() const;
  // Why the last walk did not record the whole backup set (switched off, no walker, a batch the
  // database refused, stopped before its end); empty when it did.
  std::string walkFailure() const override;
  // Why the checksum runs of the last walk or listing run left files without their checksum
  // (no work folder, a list not written, an engine not started, rows the database refused);
  // empty when none did.
  std::string checksumFailure() const;
  // What the walks since the last full walk left out because no backup can copy it: links and
  // sockets, each with the reason its run names it by in the session log.
  struct SkippedEntry {
    std::string path;
    std::string reason;
  };
  std::vector<SkippedEntry> skippedEntries() const;

  // folderEnumeratorDelegateProtocol
  void resetFileSizeCount() override;
  bool shouldExcludeFromEnumerationForFolder(const std::string& path) override;
  bool shouldExcludeFromEnumerationForItem(const std::string& path, const struct stat& st) override;
  void didFoundFile(const std::string& path, const struct stat* st) override;
  void backupsetFileFolderDoesNotExistDuringEnumeration(const std::string& path) override;
  void writeSizeInPlist(const std::string& item) override;
  bool isAlias(const std::string& path) override { return NuberoOperationFileExcludeController::isAlias(path); }
  void didEndCalculation() override;

  // ---- side files and messages ----
  void deletePlistData();
  void updateUI(std::int64_t fileCount, std::uint64_t fileSize);
  void sendEnumFileDetailsForFile(const std::string& path);
  void sendCurrentFileCountAndSizeToClient();
  void addNewLineFileInPlist(const std::string& path);
  void removeNewlineFileInPlist(const std::string& path);
  void removeNewlineFileInPlistForAllBackupTypes(const std::string& path);
  void clearData();
  void updateMissingPermissionFoldersInPlist();
  platform::Value backupSetSizeDetails() const;
  // A backup-set item itself appeared, went or moved (continuous protection): the dashboard is
  // told to read the set's sizes again; no details go with it.
  void updateFileFolderMissingInFile(const std::string& path, const std::string& event);
  // Whether `path` is one of the items of the current walk's backup set (not merely below one).
  bool isBackupSetItem(const std::string& path) const;

  // ---- checksum runs ----
  void startCheckSumCalculation();
  void cdpCheckSumCalculation();
  void invokeCheckSumCalculationCommand(const Strings& paths);
  void parseCheckSumOutput(const std::string& outputText);
  bool checkDedupStatusFromPlist() const;
  void updateServerRoot();
  void cleanup();
  void setIsCalForCDP(bool v) { isCalForCDP_.store(v); }
  void setShouldStartChecksumCalculationAfterCDP(bool v) { shouldStartChecksumCalculationAfterCDP_.store(v); }
  std::int64_t findChecksumFileNumer();
  // The root-only folder that holds the checksum runs of this user; each run makes its own inside.
  std::string checksumWorkFolder() const;
  // One checksum output line as a ChecksumFileRecord (write form); nothing for another form.
  static std::optional<platform::Value> parseChecksumOutputLine(const std::string& line);
  // "MM-dd-yyyy HH:mm:ss" in local time, from whole seconds since 1970, and back.
  static std::string convertDateFormatToGMT(std::int64_t seconds);
  static std::optional<std::string> convertDateFormatToUnix(const std::string& text);

  // ---- dedup checksum flow (kinds 1 and 2) ----
  // Walk batches: each slice becomes the next input list of the walk's own work folder; one
  // engine run at a time on the checksum worker, in list order; the walk's end drains them and
  // the enumeration completes once (checksumCreationStatus Finished).
  void startCheckSumCalculationForDedupUser(const Strings& paths);
  void calculateChecksum();
  bool findCheckSumForDedupUser(const platform::Value& request, std::int64_t fileNumber, bool fromCDP);
  bool invokeCheckSumCalculationCommandForDedupUser(bool noChecksum, bool shouldUpdate, bool fromCDPTemp,
                                                    std::int64_t fileNumber, bool fromCDP);
  bool parseCheckSumOutputForDedupUser(const std::string& outputPath, bool shouldUpdate, bool fromCDPTemp,
                                       bool fromCDP);
  void handleFileNamesWithNewline(const Strings& paths, bool fromCDP, bool* isInserted);
  void calculateChecksumForRemainingFiles();
  void handleEnumerationCompletion();
  void startCDPBackupForDedup();
  // The user's continuous-protection settings say "Enabled" for this service user.
  bool isCDPEnabledForUser() const;
  // Input lists written by this walk and handed to the checksum worker.
  std::int64_t enumerationListCount() const;
  std::int64_t enumerationCurrentFileCount() const;
  std::int64_t enumerationDBInsertedFileCount() const { return enumerationDBInsertedFileCount_.load(); }
  // The walk's work folder (empty outside a dedup walk).
  std::string enumerationTempPath() const;

  // ---- continuous-protection checksum passes (kind 1) ----
  void startCheckSumForCDPChangesPostBackUpComplete(int changeType, const platform::Array& records);
  bool startCheckSumForCDPChanges(const platform::Value& request);
  bool findCheckSumForDedupUserCDP(const platform::Value& request, std::int64_t fileNumber, bool fromCDP);
  Strings getFileListForChecksumCalculationPostAppendingDateSizeForDedupUser(const Strings& list, bool removeLast,
                                                                           bool fromCDP, bool* isInserted);
  bool invokeCheckSumCalculationCommandForDedupUserCDP(const Strings& paths, bool skipChecksum, bool shouldUpdate,
                                                       bool fromCDPTemp, std::int64_t fileNumber, bool fromCDP);
  bool reIterateRenamedFilesAndUpdateSeekID(bool fromCDPTemp, std::int64_t fileNumber, bool fromCDP);
  // Waits until the passes queued so far have run (tests and shutdown).
  void waitForCDPPasses();
  // Sizes of the engine lists of the passes since the last call (tests and traces).
  std::vector<std::size_t> takeCDPPieceSizes();

  // ---- continuous-protection changes during enumeration ----
  // A CDP event record {"Type", "data": {"LMD","filePath","newPath","fileSize","isFolder"}}.
  void updateCDP(const platform::Value& record);
  // The repeating tick (5 s for dedup-server accounts, else 30 s), on a thread of its own.
  void startCDPTimer();
  void invalidateCDPTimer();
  void CDP();
  void performCDPOperationOnBackupOrEnumerationCompletion() override;
  static std::string getNewFolderNameWithOldName(const std::string& path,
                                                 const std::map<std::string, std::string>& renameSequence);
  void updateExcludeFiledForNewFolderNames(const Strings& folders);
  // Whether changes are parked now instead of applied (a backup, a walk or a checksum run).
  bool shouldDeferCDPChanges();
  Strings folderMoveChanges() const;
  Strings cdpFolderMoveDuringBackup() const;
  std::size_t pendingCDPChangeCount() const;

  // ---- volume events, watch resets and the backup-timer request ----
  void volumeUnmounted(const std::string& volume);
  void volumeMounted(const std::string& volume);
  void fetchAndSendForrEnumertionForDisk(const std::string& volume);
  void resetFileFatcher(const Strings& folders, const Strings& deletedPaths);
  void startBackupWhenEnumerationCompleted(bool isCDP);
  bool isScheduleJobForTimeInterval();
  std::set<std::string> ejectedVolumesSet() const;
  void setBackupSetForEnumeration(Strings items);

  // ---- state (EnumerationController) ----
  bool isEnumerationProgress() const override { return isEnumerationProgress_.load(); }
  bool isSyncCheckDone() const override { return false; }
  bool didSyncCompletedForBatch(std::int64_t) const override { return false; }
  bool isCdpChecksumIsInProgress() const override { return cdpChecksumStatus_.load(); }
  int checksumCreationStatus() const override { return checksumCreationStatus_.load(); }
  bool didSkipSyncCheck() const override { return shouldSkipSyncCheck_.load(); }
  bool isValidBackupSet() const { return isValidBackupSet_.load(); }
  // The catalogue hold of a walk made for a backup's run (see EnumerationController): kept until
  // releaseCatalogue or the walk's end of life.
  void holdCatalogue(std::shared_ptr<void> hold) {
    std::lock_guard lock(catalogueHoldMutex_);
    catalogueHold_ = std::move(hold);
  }
  void releaseCatalogue() override {
    std::shared_ptr<void> hold;
    std::lock_guard lock(catalogueHoldMutex_);
    hold.swap(catalogueHold_);
  }
  // Set while the daemon stops this walk to start a fresh one in its place.
  bool isScanningRun() const { return isScanningRun_.load(); }
  void setIsScanningRun(bool v) { isScanningRun_.store(v); }
  bool didExclude() const { return didExclude_.load(); }
  bool isCDPEnumerationRunning() const { return isCDPEnumerationRunning_.load(); }
  bool isMergeCDPIntoMainTableIsInProgress() const { return isMergeCDPIntoMainTableIsInProgress_.load(); }
  std::int64_t fileCountUpdation() const { return fileCountUpdation_.load(); }
  std::uint64_t fileSizeUpdation() const { return fileSizeUpdation_.load(); }
  std::int64_t fileCountUpdationForDedup() const { return fileCountUpdationForDedup_.load(); }
  std::uint64_t mTotalBytes() const { return mTotalBytes_.load(); }
  std::int64_t mChecksumConsideredFileCount() const { return mChecksumConsideredFileCount_.load(); }

 private:
  struct Found {
    std::string path;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
  };
  bool isDedup() const { return setup_.accountKind == 1 || setup_.accountKind == 2; }
  // The first failure of a walk or of its checksum runs is kept (later ones follow from it).
  void noteWalkFailure(const std::string& why);
  void noteChecksumFailure(const std::string& why);
  void noteSkippedIfUncopyable(const std::string& path);
  // The session-log line of an item the rules left out, and its skipped entry when it has one.
  void noteExcluded(const std::string& path);
  std::string home() const;
  std::string keyPath(const char* key) const;  // formatted with (home, user)
  void InsertFilesInDataBase();
  // The walker's pauses from the settings file; a walk that an online backup waits on takes
  // only those the file names.
  void applyWalkPauses();
  void walk(const Strings& items, bool fullWalk, bool restart = false);
  void queueInsert(EnumeratedFileRows rows);
  // Also frees the batches written so far.
  void waitForInsertQueueBelow(std::size_t pending);
  void insertWorker();
  bool waitOrStop(std::chrono::milliseconds d);
  void writeNewlineNames();
  void sendToApplication(const std::string& type, const platform::Value& data);
  void sendRefreshView();
  std::string makeRunFolder();
  void notifyProgress();
  std::string dbBackupType() const { return setup_.backupType == "Local" ? "Local" : "Online"; }
  bool onlineBackupDefers();
  // One engine run over a list already written in `folder`; the standard-error text in `*stderrText`.
  bool runChecksumEngine(const std::string& folder, std::int64_t n, bool noChecksum, std::string* stderrText,
                         ChecksumEngineRunner& runner);
  platform::Value checksumRecordForLine(const std::string& line, bool fromCDP, bool cdpEnabled, bool* realChecksum);
  void keepRowsWithoutChecksum(const std::string& inputPath, const std::set<std::string>& answered, bool fromCDP);
  void insertPendingNewlineNames(bool fromCDP, bool* isInserted);
  void finishCluOperation();
  bool parseDedupOutput(const std::string& outputPath, bool shouldUpdate, bool fromCDPTemp, bool fromCDP,
                        std::set<std::string>* answered);
  void addIncludedNewlineNamesForCDP(const Strings& included);
  void prepareDedupFlow();
  void classifyAndHandOn(const platform::Array& reports);
  platform::Value cdpRecordFromTempEntry(const platform::Value& entry, bool* notExcluded);
  void handOverParked(int type, const platform::Array& records);

  Setup setup_;
  Timing timing_;
  std::string executorPath_;
  NuberoOperationFileExcludeController rules_{true};
  std::unique_ptr<FolderWalker> walker_;

  std::atomic<bool> stopEnum_{false};
  std::atomic<bool> isEnumerationProgress_{false};
  std::atomic<bool> isValidBackupSet_{false};
  std::atomic<bool> isScanningRun_{false};
  std::atomic<bool> didExclude_{false};
  std::atomic<bool> shouldSkipSyncCheck_{false};
  std::atomic<bool> isCDPEnumerationRunning_{false};
  std::atomic<bool> cdpChecksumStatus_{false};
  std::atomic<int> checksumCreationStatus_{0};
  std::atomic<bool> isBackupInitiatedChecksum_{false};
  std::atomic<bool> isCalForCDP_{false};
  std::atomic<bool> shouldStartChecksumCalculationAfterCDP_{false};
  bool isCacheDBFlow_ = false;

  std::mutex catalogueHoldMutex_;
  std::shared_ptr<void> catalogueHold_;

  mutable std::mutex failureMutex_;
  std::string walkFailure_;
  std::string checksumFailure_;
  std::vector<SkippedEntry> skippedEntries_;

  // Walk state (walk thread).
  std::mutex selectedMutex_;  // mLockforSelectedFile
  std::vector<Found> mSelectedFilePaths_;
  Strings arrDedupEnumNewFiles_;
  std::mutex newLineMutex_;  // lockNewLineFile
  Strings arrNewLineFilesDedup_;
  Strings listOfFileNamesWithNewLine_;
  std::uint64_t fileCountForCurrentFolder_ = 0;
  std::uint64_t sizeForCurrentFolder_ = 0;
  std::atomic<std::int64_t> fileCountUpdation_{0};
  std::atomic<std::uint64_t> fileSizeUpdation_{0};
  std::atomic<std::int64_t> fileCountUpdationForDedup_{0};
  std::atomic<std::uint64_t> mTotalBytes_{0};
  std::atomic<std::int64_t> mChecksumConsideredFileCount_{0};
  std::atomic<std::int64_t> enumerationFileCount_{0};  // checksum slices handed out by this walk
  std::mutex countMutex_;                   // enumFileCountLock
  std::int64_t enumerationCheckSumFileCount_ = 0;

  // Side files (read, change, write whole under one lock).
  mutable std::mutex sideFilesMutex_;
  platform::Value backupSetSizeDetails_;
  int backupSetDetailsUpdationCount_ = 0;
  // Every item of the size file `sizes` into the empty size details: with its size and count when
  // a walk recorded them, else an empty record. Called with sideFilesMutex_ held.
  void fillSizeDetailsFromSizesLocked(const platform::Value& sizes);

  // The insert worker (dbInsertQueue, width 1).
  std::mutex insertMutex_;
  std::condition_variable insertCv_;
  std::deque<EnumeratedFileRows> insertQueue_;
  bool insertBusy_ = false;
  bool insertWorkerStop_ = false;
  std::thread insertThread_;
  std::vector<std::size_t> insertedBatches_;
  // Written batches, freed by the walk's thread while it waits (thousands of rows each: freed
  // on the insert worker they would hold up the next batch).
  std::vector<EnumeratedFileRows> writtenBatches_;

  // Listing run.
  std::mutex runMutex_;
  std::condition_variable progressCv_;  // rows inserted, walk ended, stop
  std::uint64_t rowOffset_ = 0;
  std::int64_t checkSumFileCount_ = 0;
  std::atomic<std::int64_t> fileCount_{0};
  std::string serverRoot_, deviceId_;
  std::string runFolder_;
  std::mutex runnerMutex_;
  std::unique_ptr<ChecksumEngineRunner> cmExecChecksumCreation_;
  std::unique_ptr<ChecksumEngineRunner> cluRunner_;  // walk batches
  std::unique_ptr<ChecksumEngineRunner> cdpRunner_;  // continuous-protection passes

  // Dedup checksum flow (opQueueCLUEnumeration, width 1).
  mutable std::mutex cluMutex_;
  std::string enumerationTempPath_;
  std::int64_t enumerationListCount_ = 0;         // lists written by this walk
  std::int64_t enumerationCurrentFileCount_ = 0;  // lists handed to the worker
  int cluOperations_ = 0;
  bool walkHandedOver_ = false;  // the walk's end has handed over its last list
  bool completionDone_ = false;
  std::atomic<std::int64_t> enumerationDBInsertedFileCount_{0};
  std::atomic<bool> isCDPInitatedEnumeration_{false};
  std::atomic<std::int64_t> mChecksumSkippedFileCount_{0};
  std::unique_ptr<platform::ThreadQueue> opQueueCLUEnumeration_;

  // Continuous-protection changes.
  mutable std::mutex cdpMutex_;  // CDPChanges, tempCDPChanges, folder moves
  platform::Array CDPChanges_;
  platform::Array tempCDPChanges_;
  bool hasTempCDPChanges_ = false;
  Strings folderMoveChanges_;
  Strings cdpFolderMoveDuringBackup_;
  std::atomic<int> IsResetFileWatcher_{0};
  std::atomic<bool> isMergeCDPIntoMainTableIsInProgress_{false};
  std::atomic<bool> stopExcludeUpdate_{false};
  std::unique_ptr<platform::SerialQueue> cdpEventsQueue_;
  std::unique_ptr<platform::ThreadQueue> opQueueCDPDedup_;
  std::atomic<int> cdpPassesQueued_{0};
  // A full walk start drops the passes still queued: a pass queued before it runs only while this
  // is the number it was queued under.
  std::atomic<std::uint64_t> cdpPassGeneration_{0};
  std::condition_variable cdpPassesCv_;
  std::vector<std::size_t> cdpPieceSizes_;
  std::string cdpRunFolder_;  // the work folder of the running pass
  std::unique_ptr<platform::ThreadQueue> cdpTimerThread_;
  std::shared_ptr<platform::Timer> CDPTimer_;
  std::mutex timerMutex_;

  // Volume events and the backup-timer request.
  mutable std::mutex volumesMutex_;
  std::set<std::string> ejectedVolumesSet_;
  Strings backupSetForEnumeration_;
  std::mutex backupTimerQueue_;
  // One application of the parked changes at a time: a second caller (the end of the backup
  // the first one started) must not hand the same parked rows over again before they are dropped.
  std::mutex parkedChangesMutex_;
};
