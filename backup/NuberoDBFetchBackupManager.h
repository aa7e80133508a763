#pragma once
// The online backup whose file list is read from the backup-set database. A plain account
// (server type 0) restarts the walk and uploads rows while the walk still fills the database; a
// dedup account (server type 1) waits for the walk's checksum run, asks the service which server
// entries changed since the last run (the sync check), counts what is in sync and then uploads
// one file per content and links the rest. Failed dedup uploads retry through another file of the
// same content (the error queue); files whose link failed are uploaded in batches; confirmed files
// go to the account-index updater.
//
// Threads: the start, the waits, the sync check and the listing run on the operation's thread;
// engine results arrive on the runs' threads and the engines controller's queue; the creator's
// callbacks on its threads. The stats counters change under the base's lock or the manager's
// own; completion runs exactly once, whichever path reaches it first.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backup/NuberoDBFetchBackupProcessFileCreator.h"
#include "engine/NuberoEngineProtocols.h"
#include "operations/NuberoCoreOperationManager.h"

class ChecksumEngineRunner;
class DedupFileEnumeration;
class EngineSecretFiles;
class UserDS;

// One block at a time on a thread of its own; cancel drops the queued blocks.
class DBFetchWorkQueue {
 public:
  explicit DBFetchWorkQueue(std::string label);
  ~DBFetchWorkQueue();
  void add(std::function<void()> block);
  void cancelAll();
  std::size_t operationCount() const;
  // Waits until the queue is empty or `until` answers true (checked every `poll`).
  void waitUntilEmpty(const std::function<bool()>& until, std::chrono::milliseconds poll);

 private:
  void worker();
  std::string label_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> blocks_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

class NuberoDBFetchBackupManager : public operations::NuberoCoreOperationManager,
                                   public NuberoEngineControllerOperationManagerProtocol,
                                   public NuberoDBFetchBackupCreatorDelegate {
 public:
  // What the manager asks of the daemon; set by the composition root.
  struct Services {
    // Restarts the walk of the profile's backup set into its database ("Profile", "Username",
    // "BackupsetType"): stops and removes the old walk, empties the main table, starts a new one.
    // Why it could not; nothing once the new walk has started.
    std::function<std::optional<std::string>(const platform::Value& details)> restartWalk;
  };
  // The waits of a run. Each ends with the run's stop, and a wait for a state that never comes
  // ends with an error once its limit has passed.
  struct Timing {
    std::chrono::milliseconds walkStartWait{5000};        // plain accounts: the walk's first rows
    std::chrono::milliseconds checksumPoll{2000};
    std::chrono::milliseconds checksumLimit{std::chrono::hours(6)};
    std::chrono::milliseconds updaterPoll{3000};
    std::chrono::milliseconds updaterLimit{std::chrono::minutes(30)};
    std::chrono::milliseconds syncProgressPause{1000};    // sync display, between groups of records
    NuberoDBFetchBackupProcessFileCreator::Timing creator;
  };

  explicit NuberoDBFetchBackupManager(UserDS& registry, Services services = {});
  ~NuberoDBFetchBackupManager() override;

  void setTiming(const Timing& t) { timing_ = t; }
  const std::shared_ptr<NuberoDBFetchBackupProcessFileCreator>& creator() const { return creator_; }

  // ---- life cycle ----
  void startOperationExecutionWithDetails(const platform::Value& request) override;
  void cancelOperation() override;
  void initializeEngineFileCreator();
  bool initializeBackupOperation();
  bool initalSetUpForBackupProcess();
  void startEngineFilesCreationWithDeatil();
  void completeOperation();
  void completeOperationProcessing();

  // ---- sync check ----
  bool createCheckSumTempFilePaths();
  bool performSyncCheckWithIndexCommand();
  std::vector<std::string> checksumArgumentsForOutPutFilePath(const std::string& out, const std::string& err);
  void parseIndexResponseForDedupUser(const std::string& outputPath);
  std::string checksumWorkFolder() const;
  // Tests give a runner of their own.
  void setSyncCheckRunnerMaker(std::function<std::unique_ptr<ChecksumEngineRunner>()> m) { makeRunner_ = std::move(m); }

  // ---- creator delegate ----
  void didCreateFileWithIndex(std::uint64_t index, const platform::Value& statistics, const std::string& prefix) override;
  void didCompleteFileListCreationWithDetails(const std::optional<platform::Value>& details) override;
  void didEncounterFileErrorFileListCreationWithDetails(const platform::Value& details) override;
  void updateOperationExtraDataWithKey(const std::string& key) override;
  void updateFileCountAndShowPercentage(const platform::Value& statistics) override;
  void updateSyncFilesCount(const platform::Value& record) override;
  void showProgressUIForRecords(const std::vector<platform::Value>& records, const platform::Value& statistics) override;
  void didCreateLinkFileWithIndex(std::uint64_t index, const platform::Value& statistics, const std::string& prefix) override;
  void didCompleteLinkFileCration() override;
  void didCompleteErrorFilesCration() override;
  std::shared_ptr<operations::NuberoOperationDataModel> creatorOperationData() const override { return operationData(); }
  bool allEnginesLaunchedAnWaiting() override;
  NuberoCoreOperationStatsModel creatorStatsModel() const override { return progressStatsModel(); }
  void didFailToWriteFilesForEngine(const std::vector<std::string>& paths) override;
  void didLeaveOutNewlineFile(const std::string& path) override { addUnlistedNewlinePath(path); }

  // ---- engine side ----
  void engineDidReceiveErrorForFileData(const NuberoOperationErrorDataModel& record,
                                        const NuberoEngineRunDetails& details) override;
  void engineDidCompleteProcessingwithEngineDetails(const NuberoEngineRunDetails& details) override;
  void engineDidRecieveProgressForFileData(const std::shared_ptr<NuberoCoreOperationProgressModel>& record,
                                           const NuberoEngineRunDetails& details) override;
  void reAdjustConsideredFilesCount(const platform::Value& details) override {
    NuberoCoreOperationManager::reAdjustConsideredFilesCount(details);
  }
  void shouldSendToCollectLinkFailedDetails(const std::vector<platform::Value>& entries) override;
  void enginesControllerDidCompleteAllEnginesProcessing() override;
  bool shouldCompleteEngineProcessing() override;
  bool shouldContinueEngineProcessing() override;
  bool stopBackupAsEngineExceededRetryLimit() override {
    return NuberoCoreOperationManager::stopBackupAsEngineExceededRetryLimit();
  }
  void startLinkFileGeneration() override;
  std::optional<bool> shouldStartLinkFileGeneration() override;
  void completePendingFailedFilesBackupOperations() override;
  std::optional<bool> hasPendingFailedFilesOperation() override;
  std::optional<bool> hasPendingLinkFailedFilesOperation() override;
  void completePendingLinkFailedFilesBackupOperation() override;
  void resetParserOutputReceived() override;
  void completePedingBackupRecordsUpdates() override;
  std::shared_ptr<NuberoUserData> userObject() override { return NuberoCoreOperationManager::userObject(); }
  std::string profile() override { return NuberoCoreOperationManager::profile(); }
  long accountKind() override;
  bool notifySpecialFailureState() override { return NuberoCoreOperationManager::notifySpecialFailureState(); }
  bool shouldSlowDownProgress() override;

  // ---- per-file hooks of the base ----
  void addBackupDetailsToAccountDBUpdater(const platform::Value& progress) override;
  void updateAndFetchSecondMatchingFileDetailsFromMainDBWithChecksum(const platform::Value& details) override;

  // State for the flows and tests.
  std::uint64_t nonSyncFileCount() const { return nonSyncFileCount_.load(); }
  int syncCheckRetryCount() const { return mSyncCheckRetryCount_.load(); }
  bool isDNSRetryError() const { return isDNSRetryError_.load(); }

 private:
  bool cancelledOrFailed() const;
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds poll, std::chrono::milliseconds limit,
               const std::string& waitingTrace);
  void failWithError(const std::string& description);
  bool startEnumerationAndDeleteOldDBForQarn();
  // A plain account's run whose walk did not record the whole set fails with the walk's reason.
  void failOnWalkFailure();
  // The links and sockets the walk behind this run left out, named in the session log.
  void reportItemsTheWalkSkipped();
  void updateChecksumForEnumerator();
  bool processChecksumData();
  void fetchDeviceIdAndServerRoot();
  bool resetAllFilesToBackup();
  bool isCheckSumCreationComplete() const;
  std::shared_ptr<DedupFileEnumeration> onlineEnumeration() const;
  void showSyncProgress(const platform::Value& record, bool countFromDB);
  void completeSyncQueueOperations();
  void foldSyncCount(const char* where);
  void startBackupforLinkFailedFiles();
  void queueFailedBatch(std::vector<std::string> checksums, std::vector<std::string> seekIds, bool readd);
  void writeTraceForErrorQueue(bool answer);
  void writeSoftLinkMarker(std::int64_t value);

  UserDS& registry_;
  Services services_;
  Timing timing_;
  std::shared_ptr<NuberoDBFetchBackupProcessFileCreator> creator_;
  std::function<std::unique_ptr<ChecksumEngineRunner>()> makeRunner_;
  std::unique_ptr<EngineSecretFiles> syncSecrets_;
  std::weak_ptr<DedupFileEnumeration> runWalk_;  // the walk this run restarted (plain accounts)

  std::atomic<std::uint64_t> nonSyncFileCount_{0};
  std::atomic<int> mSyncCheckRetryCount_{0};
  std::atomic<bool> isDNSRetryError_{false};
  std::atomic<bool> isSoftLinkPresent_{false};
  std::atomic<bool> completed_{false};
  std::atomic<std::uint64_t> totalFilesConsidered_{0};
  std::atomic<std::uint64_t> totalFileSizeConsidered_{0};

  std::mutex statsMutex_;  // the sync counters and the got-output flag
  std::mutex mLockForBackupFailed_;
  std::vector<std::string> backupFailedChecksums_;
  std::vector<std::string> backupFailedSeekIds_;
  std::mutex mLockForLinkFailed_;
  std::vector<platform::Value> linkFailedFileEntries_;
  std::shared_ptr<NuberoCoreOperationProgressModel> displayModel_;

  std::mutex stopMutex_;
  std::condition_variable stopCv_;
  std::unique_ptr<DBFetchWorkQueue> linkQueue_;
  std::unique_ptr<DBFetchWorkQueue> errorQueue_;
  std::unique_ptr<DBFetchWorkQueue> syncProgressQueue_;
};
