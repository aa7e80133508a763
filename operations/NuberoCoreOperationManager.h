#pragma once
// The base of every operation manager: prepares one backup or restore (operation folder, engine
// count, backup set, steering files, progress clock), runs the start checks, builds the backup
// argument set, steers the running engines (pause, resume, throttle, stop), turns the engine
// runs' reports into counts and the operation's overall progress (the "progressData" its
// controller sends on) and reports the end to its controller.
//
// Threads: the controller sets the delegate, account, profile and data model before starting
// startOperationExecutionWithDetails() on a thread of its own; preparation runs there without a
// lock. Pause, resume, throttle and cancel arrive from the controller's callers on any thread and
// take no lock: each steering-file write replaces the file atomically. The engine side is reached
// through EngineRuns, which the concrete manager supplies. The engine runs report from their own
// threads; those reports, the progress aggregation and the counts are under the manager's lock.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/EngineSecretFiles.h"
#include "engine/NuberoCoreOperationEnginesController.h"
#include "engine/NuberoCoreOperationProgressManager.h"
#include "foundation/accounts/ClientUser.h"
#include "foundation/accounts/NuberoUserData.h"
#include "foundation/accounts/UserDSSeams.h"
#include "logging/OperationReportInputs.h"
#include "operations/NuberoCoreOperationManagerProtocols.h"
#include "operations/NuberoOperationDataModel.h"
#include "platform/Value.h"

class EngineRunAccount;

namespace operations {

// One progress record of an engine run, as the manager counts it.
struct EngineProgressRecord {
  std::string filename;
  std::uint64_t filesize = 0;
  bool softLink = false;
  double totalQuotaSize = 0;
  std::string percentageStr;
  // Dedup accounts: what the service recorded for the file (empty when not reported).
  std::string checkSum, completeSeekId, version, checksumChanged, initialChecksum;
  // Local backups: where the destination stored the file, and its version there.
  std::string encFilename, mpcName, folderID, fileVersion;
  // The reporting run's own model, which the progress aggregation keeps as the current one; a
  // record made without one gets a model of the fields above.
  std::shared_ptr<NuberoCoreOperationProgressModel> model;
};

// What an engine run reports with its records and at its end.
struct EngineRunDetails {
  std::int64_t engineNumber = 0;
  std::optional<bool> syncFile;  // progress: whether the file was already in step
  std::uint64_t totalBackedUpFileSizeForEngine = 0;  // completion: the run's bytes
  std::uint64_t permissionDeniedErrorForFiles = 0;   // completion
  std::optional<std::vector<std::string>> engineUpdateRetainFailureList;  // completion
  std::uint64_t backedupSize = 0;                                         // with that list
};

// The engine runs of one operation as the manager steers them.
class EngineRuns {
 public:
  virtual ~EngineRuns() = default;
  // Ends the running engines through their cancel flag and waits for them.
  virtual void cancelEngineOperations() {}
  // Ends the engine processes at once.
  virtual void killEngineOperations() {}
};

// The writer of the engine input lists as the manager steers it.
class EngineInputFilesCreator {
 public:
  virtual ~EngineInputFilesCreator() = default;
  virtual void stopProcessFileCreation() { stopped_ = true; }
  bool isStopped() const { return stopped_.load(); }

 private:
  std::atomic<bool> stopped_{false};
};

class NuberoCoreOperationManager {
 public:
  NuberoCoreOperationManager();
  virtual ~NuberoCoreOperationManager();
  NuberoCoreOperationManager(const NuberoCoreOperationManager&) = delete;
  NuberoCoreOperationManager& operator=(const NuberoCoreOperationManager&) = delete;

  // ---- wiring by the controller, before the start ----
  void setControllerDelegate(NuberoCoreOperationManagerProtocols* d) { controllerDelegate_.store(d); }
  NuberoCoreOperationManagerProtocols* controllerDelegate() const { return controllerDelegate_.load(); }
  void setUserObject(std::shared_ptr<NuberoUserData> u) { userObject_ = std::move(u); }
  const std::shared_ptr<NuberoUserData>& userObject() const { return userObject_; }
  void setProfile(std::string p) { profile_ = std::move(p); }
  const std::string& profile() const { return profile_; }
  void setOperationData(std::shared_ptr<NuberoOperationDataModel> m) { operationData_ = std::move(m); }
  const std::shared_ptr<NuberoOperationDataModel>& operationData() const { return operationData_; }
  void setNotifySpecialFailureState(bool v) { notifySpecialFailureState_ = v; }
  bool notifySpecialFailureState() const { return notifySpecialFailureState_; }
  // The engines of a local backup or restore run as the account (EngineRunAccount.h), in the
  // operation folder and the folder of `secrets`; none for an online run. An account this computer
  // does not know gets one that refuses every launch.
  std::shared_ptr<EngineRunAccount> localEngineAccount(const EngineSecretFiles* secrets) const;
  const EngineSecretFiles* backupSecrets() const { return secrets_.get(); }

  // The whole operation; runs on the manager's own thread. Nothing in the base.
  virtual void startOperationExecutionWithDetails(const platform::Value& request);

  // ---- set-up ----
  void setOperationDataWithDetails(const platform::Value& request);
  void setUserSelectedNumberOfEngines();
  bool shouldConsiderForLocalWifiWebdavTransferBackup() const;
  void fetchAndUpdateOperationSet();
  void createOperationSupportPaths();
  // The folder the operation's run folders lie in: the daemon's own state folder of the service
  // user (key "RootUserFolder"), never the profile's home, where its owner could swap a folder
  // under root's writes and deletes.
  std::string runFoldersRoot() const;
  // Recreates one root-only working folder; a link in its place is removed, never followed.
  static bool createDirectoryForTempFiles(const std::string& path);
  void initializeProgressDetails();
  // The start checks; a failure stores its reason, sets state 3 and answers false.
  bool shouldContinueOperation();
  void writeTraceWithString(const std::string& text, bool immediately) const;

  // ---- argument set ----
  void setBackupArguments();
  platform::Value opEngineArguments() const;
  void setOpEngineArguments(platform::Value v);

  // ---- steering ----
  std::string getCurrentBandwidthThrottleValeKey() const;
  std::string getBandwidthThrottleVale() const;
  void setBandwidthThrottle();
  void inititalizeBandwidthThrottle() { setBandwidthThrottle(); }
  void resetBandwidthThrottle();
  bool writeBandwidthThrottleValue(const std::string& text) const;
  void pauseOperation();
  // A manager whose engines hold back new runs while paused starts them here.
  virtual void resumeOperation();
  void SetLatestBandwidthThrottleValueForRsync();
  bool writeCancelStatusInPlist(bool stop) const;
  void stopOperation();
  void terminateAllOperation();
  // A critical engine error or the retry limit: the run fails (also while paused) and the
  // engines are ended.
  void failOperationWithError(const NuberoOperationErrorDataModel& error);
  // A stop request: state 2, then stopOperation(). Concrete managers may do more.
  virtual void cancelOperation();

  // The engines controller's reports in the manager's terms: a file's progress (with the dedup
  // fields), a progress report's details and an engine run's end.
  static EngineProgressRecord progressRecordOf(const std::shared_ptr<NuberoCoreOperationProgressModel>& model);
  static EngineRunDetails progressDetailsOf(const NuberoEngineRunDetails& details);
  static EngineRunDetails completionDetailsOf(const NuberoEngineRunDetails& details);

  // ---- results (engine runs report from their threads; each call takes the manager's lock) ----
  void engineDidRecieveProgressForFileData(const EngineProgressRecord& record, const EngineRunDetails& details);
  void engineDidReceiveErrorForFileData(const NuberoOperationErrorDataModel& record, const EngineRunDetails& details);
  void engineDidCompleteProcessingwithEngineDetails(const EngineRunDetails& details);
  void reAdjustConsideredFilesCount(const platform::Value& details);
  // The engines retried too often: the run fails (also while paused).
  bool stopBackupAsEngineExceededRetryLimit();
  void updateCriticalError(const NuberoOperationErrorDataModel& record);
  void updateRetryFailureError(const NuberoOperationErrorDataModel& record);
  void updateSkipErrorForFileData(const NuberoOperationErrorDataModel& record);
  void updateFailureError(const NuberoOperationErrorDataModel& record);
  void adjustConsideredFilesCount();
  void addConsideredFiles(std::uint64_t count, std::uint64_t bytes);
  std::uint64_t totalFilesConsidered() const;

  // ---- backup bookkeeping (index and thumbnail hand-offs) ----
  // The database side of a backup: its index manager, thumbnails and account-index updater.
  // Called by the backup managers when they start.
  void initializeBackupDetails();
  // A finished file's progress dictionary, handed to the account's index manager.
  void addBackedupFileToDBManager(const platform::Value& progress);
  void addToDBManager(const platform::Value& entry);
  void addBackedupFailedFileToDBManager(const platform::Value& details);
  // Nothing here; the database-fed backup manager finds another backed-up file of that checksum.
  virtual void updateAndFetchSecondMatchingFileDetailsFromMainDBWithChecksum(const platform::Value& /*details*/) {}
  // Nothing here; the database-fed backup manager feeds the account-index updater.
  virtual void addBackupDetailsToAccountDBUpdater(const platform::Value& /*progress*/) {}
  // The end of the index and thumbnail work; the backup managers call it once when they end.
  void updateDBThumbnailCompletionWithStatus(bool completed);
  // Thumbnails: the account's thumbnail maker (none for continuous protection), the image test
  // (extension, any case) and the hand-off of one transferred image.
  void initilaizeThumbnailManager();
  std::shared_ptr<ClientUser> fetchUserDetails() const;
  static bool isSupportedFileType(const std::string& fileName);
  void addFileToCreateThumbnail(const std::string& path);
  std::shared_ptr<IndexUpdateManager> dbManager() const;
  std::shared_ptr<ThumbnailManager> thumbnailManager() const;
  // The longest the end of an online backup waits for the index updater (tests shorten it).
  void setIndexSettleDelayForTesting(std::chrono::milliseconds d) { indexSettleDelay_ = d; }

  // ---- Time Machine folders ----
  // The backup-set entries that are Time Machine folders ("Backups.backupdb"), cut back to that
  // folder; a volume entry holding one stands for it.
  std::vector<std::string> timeMachineFoldersOfOperationSet() const;
  std::string destinationPathForTimeMachineBackup(const std::string& entry) const;
  // Linux keeps no Time Machine attributes: see the definition.
  void initiateTimeMachineBackup();

  // ---- checksum files of the last login (local operations) ----
  void createTempFileForOfflineLogin();
  void createTempCheckSumsFile();
  // Whether the account's key and user are still those of the last login.
  bool validateCheckSumsFiles() const;

  // ---- end of a backup ----
  // Missing items of the backup set, and the failure-count check.
  void updateFileStatsWithMissingFilesCount();
  void checkForFailureCountMismatch();
  // A file of the run whose name holds a line feed and that no engine list could carry; the
  // failure-count check reports it with the newline list's files, each path once.
  void addUnlistedNewlinePath(const std::string& path);
  // An item of the backup set the run leaves out because no backup can copy it (a link, a FIFO,
  // a socket, a device): named in the session log as skipped, by its name as bytes shown for
  // display, and counted nowhere.
  void reportSkippedItem(const std::string& path, const std::string& reason);
  void writeErrorLogsForPermissionDeniedFolders();
  void clearDataForLocalBackup();
  // The newline list of this backup's kind ("" when none).
  std::string newlineListKey() const;

  void updateOperationExtraDataWithKey(const std::string& key);
  // The operation's progress dictionary as of the latest forwarded record (empty dictionary when
  // none names a file).
  virtual platform::Value getLastProgressDictionary() const;
  // A file a sync check found already backed up, shown as the current file with the operation's
  // progress; the dictionary the peers then get (empty when it names no file).
  platform::Value progressDetailsForFileAlreadyBackedUp(const std::string& path, std::uint64_t size);
  // The completion report: the state's status with the counts and, on failure, the error.
  void updateControllerWithOperationCompletion();

  // Optional drive-ejection handlers.
  virtual bool implementsLocalBackupDestinationEjectedDuringBackup() const { return false; }
  virtual void localBackupDestinationEjectedDuringBackup() {}
  virtual bool implementsLocalBackupDestinationEjectedDuringRestore() const { return false; }
  virtual void localBackupDestinationEjectedDuringRestore() {}

  // ---- the engines ----
  // The engines controller of this operation, made with the manager.
  const std::shared_ptr<NuberoCoreOperationEnginesController>& enginesController() const { return enginesController_; }
  // Hands the engines controller its set-up in the order it needs: the shared engine state, the
  // concrete manager as its delegate, the engine count, its own set-up, the operation folder, the
  // input-list name "File" and the argument set.
  void setUpEnginesController(NuberoEngineControllerOperationManagerProtocol* delegate);

  // ---- accessors ----
  long numberOfEngines() const { return numberOfEngines_.load(); }
  const std::string& pathForOperationFolder() const { return pathForOperationFolder_; }
  const std::string& bandwidthThrottleEngineFilePath() const { return bandwidthThrottleEngineFilePath_; }
  std::string cancelFlagFilePath() const { return pathForOperationFolder_ + "intCancel"; }
  NuberoOperationErrorDataModel errorDataModel() const;
  void setErrorDataModel(NuberoOperationErrorDataModel e);
  NuberoCoreOperationStatsModel progressStatsModel() const;
  void setProgressStatsModel(NuberoCoreOperationStatsModel s);
  // Changes the counts in place under the manager's lock, so that no engine report arriving
  // between a read and the write back is lost.
  void updateProgressStatsModel(const std::function<void(NuberoCoreOperationStatsModel&)>& change);
  platform::Value throttleDictionary() const;
  void setEngineRuns(std::shared_ptr<EngineRuns> r);
  std::shared_ptr<EngineRuns> engineRuns() const;
  void setEngineInputFilesCreator(std::shared_ptr<EngineInputFilesCreator> c);
  std::shared_ptr<EngineInputFilesCreator> engineInputFilesCreator() const;

 private:
  std::string homeOfProfile() const;

  std::atomic<NuberoCoreOperationManagerProtocols*> controllerDelegate_{nullptr};
  std::shared_ptr<NuberoUserData> userObject_;
  std::string profile_;
  std::shared_ptr<NuberoOperationDataModel> operationData_;
  bool notifySpecialFailureState_ = true;
  std::atomic<long> numberOfEngines_{4};
  std::string pathForOperationFolder_;
  std::string bandwidthThrottleEngineFilePath_;
  std::atomic<std::int64_t> blockCount_{0};
  void sendErrorRecord(const std::string& path, const std::string& reason, std::int64_t code, bool leadingNewline);

  mutable std::recursive_mutex mutex_;  // the records below; engine callbacks hold it
  platform::Value opEngineArguments_ = platform::Value::dictionary();
  platform::Value throttleDictionary_ = platform::Value::dictionary();
  NuberoOperationErrorDataModel errorDataModel_;
  NuberoCoreOperationStatsModel progressStatsModel_;
  std::uint64_t totalFilesConsidered_ = 0;
  std::uint64_t skipCount_ = 0;
  std::vector<std::string> unlistedNewlinePaths_;
  std::int64_t verificationFailedCount_ = 0;
  double cumulativeBytesTransferred_ = 0;
  NuberoCoreOperationProgressManager progressManager_;  // the operation's overall progress
  std::shared_ptr<NuberoCoreOperationEnginesController> enginesController_;
  std::unique_ptr<EngineSecretFiles> secrets_;  // lives as long as the runs that read them
  std::shared_ptr<EngineRuns> engineRuns_;
  std::shared_ptr<EngineInputFilesCreator> engineInputFilesCreator_;
  std::shared_ptr<IndexUpdateManager> dbManager_;
  std::shared_ptr<ThumbnailManager> thumbnailManager_;
  std::chrono::milliseconds indexSettleDelay_{5000};
};

}  // namespace operations
