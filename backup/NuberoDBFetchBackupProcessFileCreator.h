#pragma once
// The engine input files of an online backup whose file list comes from the backup-set database:
// pages the set's rows (possibly while the walk and its checksum run still fill them), spreads
// them over four byte-balanced buckets, writes each bucket as an input file "File_<n>" in the
// operation folder and hands it to the manager. For a dedup account one file of each content is
// uploaded; the other files of that content, and contents the service already holds, become link
// lines written to link files in the link operation folder.
//
// Threads: the fetch loops run on the manager's operation thread. The dedup split holds its own
// lock, so splits from the loop, from the manager's error queue and from its link-failed flow
// never interleave and file indexes stay unique. The after-backup link pass runs on a thread of
// its own, started once the lists are complete. The stop flag may be set from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "operations/NuberoOperationProcessesFilesCreator.h"
#include "platform/Value.h"

class DataBaseController;
class NBServerDatabaseController;
class NBServerDatabaseUpdater;
class UserDS;

// What the creator asks of its manager beyond the common creator interface.
class NuberoDBFetchBackupCreatorDelegate : public operations::NuberoOperationProcessesFilesCreatorProtocol {
 public:
  // Every engine run started so far, link runs included, has finished and waits for more work.
  virtual bool allEnginesLaunchedAnWaiting() { return true; }
  virtual NuberoCoreOperationStatsModel creatorStatsModel() const = 0;
  // The files of an input list that could not be written: each is counted as failed.
  virtual void didFailToWriteFilesForEngine(const std::vector<std::string>& /*paths*/) {}
  // A file whose name holds a line feed, which no input line can carry: left out of the lists and
  // reported once, with the walk's newline names, when the run ends.
  virtual void didLeaveOutNewlineFile(const std::string& /*path*/) {}
};

class NuberoDBFetchBackupProcessFileCreator : public operations::NuberoOperationProcessesFilesCreator {
 public:
  using Strings = std::vector<std::string>;
  static constexpr std::size_t kPageLimit = 4000;
  static constexpr std::size_t kLinesPerFile = 1000;
  // The separator between a link line's file fields and its target (UTF-8).
  static constexpr const char* kLinkSeparator = "27\xCE\xB1/\xC3\x9F" "20";

  // Waits of the loops. They wait on the producer (the walk and its checksum run) and end as soon
  // as there is more to read; tests shorten them.
  struct Timing {
    std::chrono::milliseconds emptyPageWait{1000};  // longest wait for new rows after an empty page
    std::chrono::milliseconds pauseCheck{2000};     // while the operation is paused
    std::chrono::milliseconds linkPassWait{2000};   // after-backup pass: updater still busy
    std::chrono::milliseconds linkPassLimit{std::chrono::minutes(30)};  // ... for one page at most
  };

  explicit NuberoDBFetchBackupProcessFileCreator(UserDS& registry);
  ~NuberoDBFetchBackupProcessFileCreator() override;

  void setTiming(const Timing& t) { timing_ = t; }
  void setDBFetchDelegate(NuberoDBFetchBackupCreatorDelegate* d);
  void clearDelegateReferenceOnComplteOperation();

  // Runs the listing phase of the account's kind; returns when it ends.
  void startProcessFileCreation() override;
  void stopProcessFileCreation() override;
  void fetchRecordsFromDBAndCreateFileList();
  void fetchRecordsFromDBForDedupAccountAndCreateFileList();
  void fetchSyncStatusForMissingFiles();

  // ---- lines and files ----
  // "path:checksum$mtime$size$fileSeek$folderSeek$fullSeek", mtime and size padded to 20 digits;
  // nothing when the record's date cannot be read.
  static std::optional<std::string> createFilePathWithChecksumValue(const platform::Value& record);
  // The dedup line, the separator and the target's path ("NA" when it holds ":"), version,
  // repository number ("NA" when none) and soft-link flag.
  static std::optional<std::string> linkLine(const platform::Value& record, const platform::Value* target);
  void splitFileListWithFilesArray(const platform::Array& records);
  void splitFileListWithFilesArrayForDedupUser(const platform::Array& records);

  // ---- dedup error queue and changed checksums ----
  // Another local file per failed content; the checksums it served (empty when none).
  Strings didCompleteBackupWithFailedFilesWithChecksums(const Strings& checksums, const Strings& fullSeekIds);
  void completePendingFailedFileWithChecksums(const Strings& checksums, const Strings& fullSeekIds);
  void didCompleteBackupWithInfo(const platform::Value& record);

  // ---- links ----
  std::string linkOperationPath() const;
  bool createLinkOpFolder();
  // Starts the after-backup link pass on a thread of its own.
  void startLinkFileGeneration();
  void fetchRecordsForLinkAfterBackupCompletion();

  // ---- fields the manager reads ----
  void setNonSyncFileCount(std::uint64_t n) { nonSyncFileCount_.store(n); }
  // The sync check of this backup dropped rows of the account index mirror (files the server
  // lists as changed): the mirror is downloaded again before the lists are made.
  void setAccountIndexRowsDropped() { accountIndexRowsDropped_.store(true); }
  std::uint64_t nonSyncFileCount() const { return nonSyncFileCount_.load(); }
  bool isBackupInitiatedWhenEnumInProgress() const { return isBackupInitiatedWhenEnumInProgress_.load(); }
  std::uint64_t totalLinkFilesWriteIntoInputFile() const { return totalLinkFilesWriteIntoInputFile_.load(); }
  std::uint64_t totalServerLinkFilesWriteIntoInputFile() const { return totalServerLinkFilesWriteIntoInputFile_.load(); }
  std::uint64_t linkFileCreationIndex() const { return linkFileCreationIndex_.load(); }
  // The link engines' folder (the engines controller's link handler names it).
  void setLinkFolder(std::string folder) { linkFolder_ = std::move(folder); }

 private:
  NuberoDBFetchBackupCreatorDelegate* dbDelegate() const { return dbDelegate_.load(); }
  std::shared_ptr<operations::NuberoOperationDataModel> operationData() const;
  std::shared_ptr<DataBaseController> database() const;
  std::shared_ptr<NBServerDatabaseController> accountIndex() const;
  std::shared_ptr<NBServerDatabaseController> repositoryIndex() const;
  std::shared_ptr<NBServerDatabaseUpdater> accountUpdater() const;
  long accountKind() const;
  int serverType() const;
  bool shouldExitBackup() const;
  bool shouldExitBackupOperation() const;
  bool isEnumerationInProgress() const;
  bool isCheckSumCreationComplete() const;
  bool isMergeCdpInProgress() const;
  bool isEnumerationChecksumComplete() const;
  platform::Value cumulativeStatistics(bool withStatistics) const;
  void waitWhilePaused();
  // Waits up to `d` for the walk to move on (more rows, its end) or the run to stop.
  void waitForProducer(std::chrono::milliseconds d);
  void updateFileCountsFromEnumerator();
  void updateFileCountsFetched();
  void updateProgressForQarn();
  void updateFileCountOnEnumerationCompleteForNonDedup();
  void updateExtraDataKeysDuringEnumeration();
  void getTotalFileCountFromDB(bool dedup);
  platform::Value fetchFileListFromDBWithOffSet(std::uint64_t offset);
  void startBackupForThresholdArray(platform::Array& backupArray, bool dedup);
  // The bucket split; `lineFor` gives a record's line (none: skipped), `dedup` the dedup form.
  void split(const platform::Array& records, bool dedup);
  void writeFileForEngine(const Strings& lines, const Strings& paths, bool dedup);

  // Dedup record flows.
  platform::Array getBackupRecords(platform::Dictionary& unique, platform::Dictionary& duplicates, bool inProgress);
  void fetchMissedRecordsForLinkInPreviousBatch();
  // Undoes what a backup that never reached its end (its daemon killed) left for its own uploads,
  // and gives the mirror back what the server holds when rows of it were dropped.
  void settleLeftoversOfAnUnfinishedBackup();
  std::size_t getPendingLinkRecords(platform::Dictionary& pending, bool serverMatch);
  void splitLinkFileList(const platform::Array& items, const platform::Dictionary& targets, bool serverMatch);
  void startLinkForServerDBMatch();
  void startLinkForBackupAssoicatedFiles();
  void writeFilesForLink(Strings& list);
  platform::Dictionary linkOnMatches(platform::Dictionary& unique, platform::Dictionary& duplicates,
                                     const platform::Dictionary& matches);

  UserDS& registry_;
  Timing timing_;
  std::atomic<NuberoDBFetchBackupCreatorDelegate*> dbDelegate_{nullptr};
  std::atomic<std::uint64_t> nonSyncFileCount_{0};
  std::atomic<bool> accountIndexRowsDropped_{false};
  std::uint64_t rowOffset_ = 0;
  std::uint64_t pendingRecordsOffset_ = 0;
  std::uint64_t fetchInProgressOffSet_ = 0;
  std::atomic<bool> isBackupInitiatedWhenEnumInProgress_{false};
  std::atomic<bool> totalSizeCalculationUpdated_{false};
  std::mutex totalsMutex_;  // the two totals, written by the count updates too
  std::mutex mLockBackupFileWrite_;
  Strings serverDBLinkArray_;
  Strings backupAssoiciatedLinkArray_;
  std::atomic<std::uint64_t> linkFileCreationIndex_{0};
  std::atomic<std::uint64_t> totalServerLinkFilesWriteIntoInputFile_{0};
  std::atomic<std::uint64_t> totalLinkFilesWriteIntoInputFile_{0};
  std::string linkFolder_;
  std::mutex stopMutex_;
  std::condition_variable stopCv_;
  std::thread linkThread_;
};
