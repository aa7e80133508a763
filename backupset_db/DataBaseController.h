#pragma once
// The backup-set database of one service user and one console profile: four SQLite files
// (main catalogue, cache copy, archive-cleanup catalogue, parked continuous-protection changes),
// their schema, their queues and every query of the backup flows.
//
// Threads: each file has its own serial connection queue; main-database work that runs off the
// caller's thread goes through `backgroundQueue` (one operation at a time), cleanup work through
// `cleanupBackgroundQueue`. Operations wait in one of four ways: on a condition (waited), by
// polling (polled, every 2 seconds), directly on the connection queue (direct), or not at all
// (not waited). A waiting caller is always released, with the failure value when the work was
// skipped by a stop flag or cancelled. No operation may be called from a block of the queue it
// uses.
//
// Names compare exactly: folder and file names are stored with BINARY collation and prefix tests
// are exact byte ranges, so "a.txt" and "A.txt" in one folder are two rows.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backupset_db/BackupSetAccountServices.h"
#include "backupset_db/BackupSetRecords.h"
#include "backupset_db/DBOperationQueue.h"
#include "backupset_db/EnumeratedFileRows.h"
#include "backupset_db/SQLConnectionQueue.h"
#include "foundation/accounts/UserDSSeams.h"
#include "platform/Value.h"

class DataBaseController : public BackupSetDatabaseController {
 public:
  using Value = platform::Value;
  using Array = platform::Array;
  using Strings = std::vector<std::string>;
  using RowIds = std::vector<std::int64_t>;
  using Completion = std::function<void(bool ok)>;

  // initWithUserName:andProfileName:. `services` defaults to BackupSetAccountServices::shared().
  DataBaseController(std::string userName, std::string profileName,
                     std::shared_ptr<BackupSetAccountServices> services = nullptr);
  ~DataBaseController() override;
  DataBaseController(const DataBaseController&) = delete;
  DataBaseController& operator=(const DataBaseController&) = delete;

  // ---- files, schema and queues ----
  // Opens (creating when needed) the main, cache, cleanup and change databases. False only when
  // the database folder cannot be made (no home folder, a link in its place).
  bool initializeMainDataBase(bool dedup) override;
  bool stopDBOperationAndDeleteAllRecordsFromMainTableWithNewBucketOrAdoptionFlag(bool newBucketOrAdoption,
                                                                                   bool shouldSkipDBRemovable);
  bool isCacheDBExists() const;
  void removeCacheDB();
  // Copies the main database to the cache path with SQLite's backup API from a block of the main
  // connection queue, so the copy never catches a half-written transaction.
  void copyMainDBToCacheDB();
  void recreateMainDB();
  void recreateCleanupDB();
  void recreateTempCDPDB();
  // "Default Backupset_" + profile, whatever the backup type.
  static std::string getBackupsetStringWithBackupType(const std::string& backupType, const std::string& profile);

  std::shared_ptr<SQLConnectionQueue> sqlq() const;
  std::shared_ptr<SQLConnectionQueue> sqlq_prev() const;
  std::shared_ptr<SQLConnectionQueue> cdpSqlQ() const;
  std::shared_ptr<SQLConnectionQueue> cleanupSqlQ() const;
  std::string dbPath() const;
  std::string dbPath_Prev() const;
  std::string cdpDbPath() const;
  std::string cleanupDBPath() const;
  void setDbPath(const std::string& p);
  void setDbPath_Prev(const std::string& p);
  void setCdpDbPath(const std::string& p);
  void setCleanupDBPath(const std::string& p);
  bool shouldStopDBOperation() const { return shouldStopDBOperation_.load(); }
  void setShouldStopDBOperation(bool v) { shouldStopDBOperation_.store(v); }
  bool shouldStopCleanupDBOperation() const { return shouldStopCleanupDBOperation_.load(); }
  void setShouldStopCleanupDBOperation(bool v) { shouldStopCleanupDBOperation_.store(v); }
  const std::string& userName() const { return userName_; }
  const std::string& profileName() const { return profileName_; }

  // Waits until the work queued so far on both background queues has run (tests and shutdown).
  void waitUntilQueuedWorkFinished();

  // ---- file and folder rows ----
  void addRootToQarnUserFolderforProfileName(const std::string& profile, const std::string& backupType);
  bool addFilestoDBWithFilePathDetails(const Array& records, const std::string& profile,
                                       const std::string& backupType);
  // The same batch with its records already read into rows (made on the caller's thread).
  bool addFilestoDBWithFilePathDetails(const EnumeratedFileRows& rows, const std::string& profile,
                                       const std::string& backupType);
  bool insertRecordsToMainDataBaseWithFilePathDetails(const Array& records, const std::string& profile,
                                                      SQLConnection& db, const std::string& backupType);
  bool insertRecordsToMainDataBaseWithFilePathDetails(const EnumeratedFileRows& rows, const std::string& profile,
                                                      SQLConnection& db, const std::string& backupType);
  bool insertRecordsToProductionMainDataBaseWithFilePathDetails(const Array& records, const std::string& profile,
                                                                SQLConnection& db, const std::string& backupType,
                                                                const std::string& mpcName);
  bool insertRecordsToProductionMainDataBaseWithFilePathDetails(const EnumeratedFileRows& rows,
                                                                const std::string& profile, SQLConnection& db,
                                                                const std::string& backupType,
                                                                const std::string& mpcName);
  void insertFolderNameInDBWithName(const std::string& folder, SQLConnection& db);
  std::optional<std::int64_t> fetchDiridForParentFolderName(const std::string& folder, SQLConnection& db);
  bool deleteAllRecordsforProfileName(const std::string& profile, const std::string& backupType);
  void deleteOldTables();
  // Undoes the last deleteAllRecordsforProfileName: the file table filled since is dropped and the
  // last renamed one is the file table again. False when no renamed table is there.
  bool restoreLastOldFileTable();
  bool deleteRecordswithFilePaths(const Strings& paths, const std::string& profile, const std::string& backupType);
  bool deleteFilesFromFileTableWithFilePaths(const Strings& paths, const std::string& profile, SQLConnection& db,
                                             const std::string& backupType);
  Value fetchFilesFromDBwithOffSet(std::uint64_t offset, const std::string& profile, const std::string& backupType);

  // ---- backup status, considered and exclusion flags ----
  bool updateStatusinDBForFilePaths(const Strings& paths, const std::string& profile, const std::string& backupType,
                                    bool status);
  bool updateStausOfFilePaths(const Strings& paths, const std::string& profile, SQLConnection& db,
                              const std::string& backupType, bool status);
  void setConsideredForChecksums(const Strings& checksums, const std::string& profile, const std::string& backupType,
                                 bool check);
  bool setConsideredForFilePaths(const Strings& paths, const std::string& profile, const std::string& backupType);
  bool updateStatusinCacheDBForFilePaths(const Strings& paths, const std::string& profile,
                                         const std::string& backupType, bool status);
  bool resetBackupStatusForAllFilesInCacheDBHvfileForProfile(const std::string& profile,
                                                             const std::string& backupType);
  bool updateBackupStatusInCacheDBHvfileForFolderPaths(const Strings& folders, const std::string& profile,
                                                       const std::string& backupType);
  bool setBackupStatusForFilePathsForCacheDB(const RowIds& dirids, const std::string& profile,
                                             const std::string& backupType);
  // Empty when the count could not be read.
  std::optional<std::int32_t> getChecksumTotalFileCountForProfile(const std::string& profile,
                                                                  const std::string& backupType);
  std::string getDetailsOfFilesForDedupUser(const std::string& profile, const std::string& backupType);
  std::string getDetailsOfFiles(const std::string& profile, const std::string& backupType);
  // `states`: path -> 0/1. Not waited: answers NO at once.
  bool updateExcludeStateinDBForFilePaths(const Value& states, const std::string& profile,
                                          const std::string& backupType);
  bool updateExcludeOfFilePaths(const Value& states, const std::string& profile, SQLConnection& db,
                                const std::string& backupType);

  // ---- continuous-protection change capture and merge ----
  bool updateCDPChangesDuringBackupWithDetails(const Array& records, const std::string& profile,
                                               const std::string& backupType);
  bool updateCDPChangesDuringBackupWithDetails(const Value& record, const std::string& profile, SQLConnection& db,
                                               const std::string& backupType);
  Array fetchCdp_tempDataForUpdateType(int updateType, const std::string& profile, const std::string& backupType);
  // Not waited. `done` (optional) hears whether the merge was applied; a failed merge is rolled
  // back and its parked changes are kept.
  void mergeCdpChangesIntoDbWithUpdateType(int updateType, const Array& records, const std::string& profile,
                                           const std::string& backupType, Completion done = {});
  void mergeCdpChangesIntoMainDbForFileDetails(const Array& entries, const std::string& profile,
                                               const std::string& backupType, Completion done = {});
  bool mergeDedupCDPRenamingChangesforFileDetails(const Array& records, const std::string& profile,
                                                  const std::string& backupType);
  bool mergeDedupCdpParentRenamingChangesforFileDetails(const Array& records, const std::string& profile,
                                                        const std::string& backupType);
  bool mergeDedupCDPDeleteChangesforFileDetails(const Array& records, const std::string& profile,
                                                const std::string& backupType);
  bool removeCdpTempRecordsForUpdateType(int updateType, const std::string& profile, const std::string& backupType);
  bool removeCdpAllTempRecordsForProfileName(const std::string& profile, const std::string& backupType);
  // Merge bodies, inside the caller's transaction. They answer the last statement's result (NO
  // for an empty list) and set `*failed` when a statement failed unexpectedly.
  bool mergeCdpCreationChangesforFileDetails(const Array& records, const std::string& profile, SQLConnection& db,
                                             const std::string& backupType, bool* failed = nullptr);
  bool mergeCdpRenamingChangesforFileDetails(const Array& records, const std::string& profile, SQLConnection& db,
                                             const std::string& backupType, bool* failed = nullptr);
  bool mergeCdpParentRenamingChangesforFileDetails(const Array& records, const std::string& profile,
                                                   SQLConnection& db, const std::string& backupType,
                                                   bool* failed = nullptr);
  bool mergeCdpContentModifiedChangesforFileDetails(const Array& records, const std::string& profile,
                                                    SQLConnection& db, const std::string& backupType,
                                                    bool* failed = nullptr);
  bool mergeCdpDeleteChangesforFileDetails(const Array& records, const std::string& profile, SQLConnection& db,
                                           const std::string& backupType, bool* failed = nullptr);

  // ---- continuous-protection lookups and flags (background, waited) ----
  // Up to 5,000 {full path: EXCLUDED} of the files below `folder`, in row order, after the row id
  // `afterRowId` (0 for the first page). `lastRowId` receives the row id of the page's last file
  // (left alone for an empty page): the next page starts after it, so files added or removed
  // between pages make it skip or repeat nothing.
  Value fetchFilesFromDBForCDPExclude(std::int64_t afterRowId, const std::string& profile, const std::string& backupType,
                                      const std::string& folder, std::int64_t& lastRowId);
  bool checkIfFileExists(const Value& record, const std::string& profile, const std::string& backupType);
  bool checkIfFileExistsByName(const std::string& path, const std::string& profile, const std::string& backupType);
  bool checkIfFileWithSameDataExists(const Value& record, const std::string& profile, const std::string& backupType);
  bool checkCDPChangesAvailablity(const std::string& profile, const std::string& backupType);
  bool resetCDPConsideredState(const std::string& profile, const std::string& backupType);

  // ---- counts, sizes and failure listings ----
  // Counts are empty when the statement failed (a failure is never read as "nothing to do").
  std::optional<std::int32_t> getEmptyChecksumTotalFileCountForProfile(const std::string& profile,
                                                                      const std::string& backupType);
  std::optional<std::int32_t> getEmptyChecksumTotalFileCountForDedupUserForProfile(const std::string& profile,
                                                                                  const std::string& backupType);
  std::optional<std::int32_t> getTotalFileCountNotConsideredForProfile(const std::string& profile,
                                                                      const std::string& backupType);
  // FileCountSizeRecord; without keys when the statement failed.
  Value getFileCountAndFileSizeForProfile(const std::string& profile, const std::string& backupType);
  Value getFileCountAndFileSizeForProfileCDPDedup(const std::string& profile, const std::string& backupType);
  Value getSyncCountAndFileSizeForProfile(const std::string& profile, const std::string& backupType);
  Value getSyncCountAndFileSizeForProfileCDPDedup(const std::string& profile, const std::string& backupType);
  Value getNonSyncCountAndFileSizeForProfile(const std::string& profile, const std::string& backupType);
  Value getNonSyncCountAndFileSizeForProfileCDPDedup(const std::string& profile, const std::string& backupType);
  Array getSyncFileDetailsForProfile(const std::string& profile, const std::string& backupType);
  Strings fetchFilesfailedToBackupForProfile(const std::string& profile);
  Strings fetchFilesfailedForConsideredFileForProfile(const std::string& profile);
  bool deleteRecordsFromChecksumForProfile(const std::string& profile, const std::string& backupType);
  bool deleteRecordsFromChecksumForProfile(const std::string& profile, SQLConnection& db,
                                           const std::string& backupType);
  Array fetchAllFilesForMultipleChecksums(const Strings& checksums, const std::string& profile,
                                          const std::string& backupType);
  Array fetchZeroKBFilesForProfileName(const std::string& profile, const std::string& backupType);
  void setConsideredInHvchecksumAsValue(bool value, const std::string& path, const std::string& profile,
                                        const std::string& backupType);
  bool updateConsideredInHvchecksumAsValue(bool value, const std::string& path, const std::string& profile,
                                           SQLConnection& db, const std::string& backupType);

  // ---- checksum fetch and the checksum table ----
  Array fetchFilesFromDBForCheckSumCalculationWithOffSet(std::uint64_t offset, const std::string& profile,
                                                         const std::string& backupType, bool backupStatus1);
  Array fetchFilesFromDBForCheckSumCalculationWithOffSetForDedup(std::uint64_t offset, const std::string& profile,
                                                                 const std::string& backupType);
  Value fetchSingleFileWithChecksumsInfo(const Strings& checksums, const std::string& profile,
                                         const std::string& backupType);
  bool updateConsideredInHvfileBasedOnBackupStatusForProfile(const std::string& profile,
                                                             const std::string& backupType);
  bool insertChecksumInhvchecksumForProfileName(const std::string& profile, const std::string& backupType);
  Strings fetchCheckSumWithOffSet(std::uint64_t offset, const std::string& profile, const std::string& backupType);
  void updateConsideredForChecksums(const Strings& checksums, const std::string& profile, SQLConnection& db,
                                    const std::string& backupType, bool check);
  bool updateConsideredOfFilePaths(const Strings& paths, const std::string& profile, SQLConnection& db,
                                   const std::string& backupType);

  // ---- same-file search and checksum and seek-id writes ----
  // The writes (and insertChecksumInhvchecksumForProfileName above) answer NO when their
  // transaction did not commit.
  // `input`: an array whose first element maps file path -> SameFileKey. Empty when no cache
  // database is open or the work did not run.
  std::optional<Value> searchIfFileWithSameLMDAndSizeExists(const Array& input, const std::string& profile,
                                                            const std::string& backupType);
  bool insertChecksumConsideredAndBackupstatusInHvfile(const Array& records, const std::string& profile,
                                                       const std::string& backupType, bool isCallFromNewLineHandling,
                                                       bool isFromCacheDB);
  bool updateHvfile(const Array& records, const std::string& profile, const std::string& backupType);
  bool updateSeekIDInHvfile(const Array& records, const std::string& profile, const std::string& backupType);
  bool updateChecksumConsideredAndBackupstatusInHvfile(const Array& records, const std::string& profile,
                                                       const std::string& backupType);
  bool insertBackupHashValuesIntoCheckSumTable(const Strings& checksums);

  // ---- considered paging and folder status resets ----
  Value fetchConsideredFilesFromDBwithOffSet(std::uint64_t offset, const std::string& profile,
                                             const std::string& backupType, bool isNonSync);
  bool updateBackupStatusInHvfileForFolderPaths(const Strings& folders, const std::string& profile,
                                                const std::string& backupType);
  bool setBackupStatusForFilePaths(const RowIds& dirids, const std::string& profile, const std::string& backupType);
  bool resetBackupStatusForAllFilesInHvfileForProfile(const std::string& profile, const std::string& backupType);
  Value fetchEnumeratedFilesFromDBwithOffSet(std::uint64_t offset, const std::string& profile,
                                             const std::string& backupType);
  bool updateBackupStatusForFilePaths(const RowIds& dirids, const std::string& profile, SQLConnection& db,
                                      const std::string& backupType);
  bool resetBackupStatusForAllFilesInHvfileForProfile(const std::string& profile, SQLConnection& db,
                                                      const std::string& backupType);

  // ---- archive-cleanup table and cleanup lists ----
  void updateCleanupTableWithFilePaths(const Strings& paths, const std::string& profile,
                                       const std::string& backupType);
  void updateCleanupTableForSyncFilePaths(const Strings& paths, const std::string& profile,
                                          const std::string& backupType);
  bool insertRecordsToProductionCleanupTableWithFilePathDetails(const Strings& paths, const std::string& profile,
                                                                const std::string& backupType);
  bool updateCleanupTableForProfile(const std::string& profile, const std::string& backupType);
  bool fetchAndWriteFilesForCleanupForProfile(const std::string& profile, const std::string& backupType,
                                              const Strings& backupSet);
  bool fetchAndWriteFilesForProductionCleanupForProfile(const std::string& profile, const std::string& backupType,
                                                        const Strings& backupSet);
  void removeDeletedFilesFromHvfile_cleanup(const Strings& paths, const std::string& profile,
                                            const std::string& backupType);
  void removeDeletedFilesFromProductionHvfile_cleanup(const Strings& paths, const std::string& profile,
                                                      const std::string& backupType, const std::string& mpcName);
  Array fetchFilesForPeriodicCleanupFromDBWithBackupset(const Strings& backupSet, const std::string& profile,
                                                        const std::string& backupType,
                                                        const std::string& backupTimeStamp);
  void updateSyncDateInHvfilescleanupForFiles(const Array& records, const std::string& profile,
                                              const std::string& backupType);
  void updateSyncDateInProductionHvfilescleanupForFiles(const Array& records, const std::string& profile,
                                                        const std::string& backupType);
  bool addEntriesToCleanupTableWithFilePaths(const Strings& paths, const std::string& profile, SQLConnection& db,
                                             const std::string& backupType);

  // ---- rebuild of the archive-cleanup catalogue ----
  // A rebuild is written into a file of its own beside the cleanup database ("<user>_ac_rebuild.hv",
  // with a copy of the live file as it was at the start, "<user>_ac_rebuild_base.hv"); every other
  // writer stays on the live file throughout. The finish carries what changed in the live file
  // since the start into the rebuilt one, keeps the live file under `oldPath` and renames the
  // rebuilt file into its place, all inside one block of the cleanup queue, so no write is lost
  // and a kill at any moment leaves the live file as before or after the rebuild.
  // Called from one thread (the rebuild's); never from a block of the cleanup queue. One rebuild
  // at a time: a second begin while one runs is refused.
  bool beginCleanupDBRebuild();
  bool updateRebuiltCleanupTableWithFilePaths(const Strings& paths, const std::string& profile,
                                              const std::string& backupType);
  bool finishCleanupDBRebuild(const std::string& oldPath);
  // Drops the rebuild's files; the live file is left as it is.
  void abandonCleanupDBRebuild();
  std::string cleanupDBRebuildPath() const;
  std::optional<std::int64_t> fetchDiridProductionUserForParentFolderName(const std::string& folder,
                                                                          const std::string& mpcName,
                                                                          SQLConnection& db);
  void insertFolderNameInProductionDBWithName(const std::string& folder, const std::string& mpcName,
                                              SQLConnection& db);
  // The path to clean when the listed file is gone, else nothing. Gone means: its folder is
  // present and readable and the file itself is absent.
  std::optional<std::string> getFileToDelete(const std::string& path, const std::string& mpcName);
  void getThumbnailFilesIfSupported(const std::string& path);
  bool writeToCleanupFile(const Strings& paths);
  void writeToDeletedCleanupFile(const Strings& paths);
  // Paths of the three list files of this user and profile.
  std::string cleanupListPath(const char* key) const;

  // ---- link-flow and master-database queries (direct) ----
  Array getSyncStatusForMissingFilePaths(const Strings& paths, const std::string& profile,
                                         const std::string& backupType);
  Value fetchRecordsFromMasterDB(std::uint64_t offset, const std::string& profile, const std::string& backupType,
                                 int opType, int opStartType, bool isNonSync);
  Value fetchPendingRecordsFromMasterDB(std::uint64_t offset, const std::string& profile,
                                        const std::string& backupType, int opType, int opStartType);
  Value fetchMissedRecordsFromMasterDB(std::uint64_t offset, std::uint64_t maxRowId, const std::string& profile,
                                       const std::string& backupType, int opType, int opStartType);
  static bool containsLinkUnSupportedChars(const std::string& path);
  Value fetchSecondMatchinFileFromMainDBWithChecksums(const Strings& checksums, const Strings& fullPathSeekIds,
                                                      const std::string& profile, const std::string& backupType,
                                                      int opStartType);
  Value fetchMatchingFilesInChecksumTableForChecksums(const Strings& checksums, std::uint64_t offset,
                                                      const std::string& profile, const std::string& backupType);
  Strings fetchMatchedCheckSums(const Strings& checksums, std::uint64_t offset, const std::string& profile,
                                const std::string& backupType);
  Value fetchMatchingBackedUpFilesInChecksumTableForChecksums(const Strings& checksums, std::uint64_t offset,
                                                              const std::string& profile,
                                                              const std::string& backupType);
  bool updateLinkConsideredForSeekIds(const Strings& fullPathSeekIds, std::int64_t value);
  bool insertChangedChecksumIntoChekcksumTable(const Value& record);
  bool updateBackupDetailsIntoChekcksumTable(const Array& records);
  bool deleteAllHashValuesFromHvChecksumTable();
  bool resetLinkConsideredForNonBackedUpFiles();
  // Rows of the checksum table; nullopt when it cannot be read.
  std::optional<std::int64_t> checksumTableRowCount();

 private:
  enum class Work { Main, Cleanup };
  struct CreationRule;
  using FolderCache = std::map<std::string, std::int64_t, std::less<>>;

  int userKind() const;
  std::string mpcName() const;
  std::shared_ptr<DBOperationQueue> backgroundQueue() const;
  std::shared_ptr<DBOperationQueue> cleanupBackgroundQueue() const;
  void setSqlq(std::shared_ptr<SQLConnectionQueue> q);
  void setSqlqPrev(std::shared_ptr<SQLConnectionQueue> q);
  void setCdpSqlQ(std::shared_ptr<SQLConnectionQueue> q);
  void setCleanupSqlQ(std::shared_ptr<SQLConnectionQueue> q);
  std::string databaseFolder(bool dedup) const;
  std::shared_ptr<SQLConnectionQueue> openQueue(const std::string& path);
  void createTables(SQLConnectionQueue& q, const CreationRule& rule);
  void createCdpTable(SQLConnectionQueue& q);
  void stopQueue(std::shared_ptr<SQLConnectionQueue> q);
  bool isResetPending(const std::string& profile, const std::string& backupType);

  // Calling patterns. `body` runs on the background queue; the waited and polled forms return
  // true when it ran to its end (false when skipped by the stop flag, cancelled, or there is no
  // queue), the not-waited form returns at once.
  bool runWaited(Work work, const std::function<void()>& body, bool testStopFlag = true);
  bool runPolled(const std::function<void()>& body);
  void runNotWaited(Work work, std::function<void()> body);
  // One transaction on `q`; a BEGIN or COMMIT failure writes a dedup trace line naming `what`.
  bool transact(const std::shared_ptr<SQLConnectionQueue>& q, const std::string& what,
                const SQLConnectionQueue::TransactionBlock& block);
  bool direct(const std::shared_ptr<SQLConnectionQueue>& q, const SQLConnectionQueue::Block& block);

  // Shared pieces of the queries.
  // The folder's row id, from `cache` or the database (inserted with its ancestors when missing
  // and asked to); with `mpc`, the rows of that computer folder.
  std::optional<std::int64_t> folderDirid(const std::string& folder, SQLConnection& db, FolderCache& cache,
                                          bool insertMissing, const std::string* mpc = nullptr);
  // Inserts `folder` and its ancestors (with `mpc`, in that computer folder) with empty seek ids,
  // up to the first refused insert; a busy, locked or unopenable database is traced with `tracePath`.
  static void insertFolderChain(SQLConnection& db, const std::string& folder, const std::string* mpc,
                                const std::string& tracePath);
  // The folder row of an enumerated file at `path`, made with insertFolderChain when missing; a
  // folder that cannot be made is traced and gives nothing.
  std::optional<std::int64_t> enumeratedFileDirid(const std::string& path, const std::string* mpc, SQLConnection& db,
                                                  FolderCache& cache, const std::string& tracePath);
  // The row ids of the hvfolder rows named in `folders` (quoted here), read on `q`.
  RowIds diridsOfFolders(const std::shared_ptr<SQLConnectionQueue>& q, const Strings& folders);
  // One transaction on the cache catalogue running `work`; true when there is no cache catalogue.
  bool transactOnCacheDB(const char* what, const std::function<bool(SQLConnection&)>& work);
  std::optional<std::int32_t> countQuery(const std::string& sql, const SQLArguments& args, const char* what);
  Value countAndSizeQuery(const std::string& sql, const SQLArguments& args, const char* what);
  bool markConsideredByRowIds(SQLConnection& db, const RowIds& rowids);
  Array cdpRowsOfType(int updateType, const std::string& bkset, SQLConnection& db);
  bool dedupMerge(int which, const Array& records, const std::string& profile, const std::string& backupType);
  bool moveFolderRows(SQLConnection& db, std::int64_t from, std::int64_t to, const std::string& bkset,
                      const std::string& setClause);
  bool moveSubfolders(SQLConnection& db, const std::string& oldFolder, const std::string& newFolder,
                      const std::string& bkset, const std::string& setClause, FolderCache& cache, bool* failed);
  bool renameMerge(const Array& records, const std::string& profile, SQLConnection& db, bool dedup, bool* failed);
  bool parentRenameMerge(const Array& records, const std::string& profile, SQLConnection& db, bool dedup,
                         bool* failed);
  bool deleteMerge(const Array& records, const std::string& profile, SQLConnection& db, bool* failed);
  bool fetchAndWriteCleanup(const std::string& profile, const Strings& backupSet, bool production);
  void removeCleanupRows(const Strings& paths, const std::string& profile, const std::string& backupType,
                         const std::string& mpcName, bool production);
  void updateSyncDates(const Array& records, const std::string& profile, bool production);
  bool isRootPresent(const std::string& root);
  Value masterPage(const std::string& sql, const SQLArguments& args, std::uint64_t offset, bool grouped);
  void ensureChecksumConsideredColumn(SQLConnection& db);
  bool writeListBlock(const std::string& path, const Strings& entries);
  bool updateChecksumRecords(const Array& records, const std::string& profile, int which);

  const std::string userName_;
  const std::string profileName_;
  std::shared_ptr<BackupSetAccountServices> services_;

  mutable std::mutex fieldsMutex_;  // the path and queue properties
  std::string dbPath_, dbPathPrev_, cdpDbPath_, cleanupDBPath_;
  std::shared_ptr<SQLConnectionQueue> sqlq_, sqlqPrev_, cdpSqlQ_, cleanupSqlQ_;
  std::shared_ptr<SQLConnectionQueue> cleanupRebuildQ_;  // only while a rebuild runs
  std::shared_ptr<DBOperationQueue> backgroundQueue_, cleanupBackgroundQueue_;
  bool dedup_ = false;

  std::atomic<bool> shouldStopDBOperation_{false};
  std::atomic<bool> shouldStopCleanupDBOperation_{false};
  std::atomic<std::int32_t> oldtableCount_{0};

  std::mutex registryMutex_;
  std::map<std::string, Strings> toDeleteProfileBackupSetType_;
  std::recursive_mutex lifecycleMutex_;  // stop-and-delete, recreate and the cache copy
};
