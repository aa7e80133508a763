#pragma once
// The local mirrors of the server's dedup index for one service user: the account mirror
// ("<user>_account.hv", one row per stored path) and the repository mirror ("<user>_repo.hv",
// one row per path and checksum). One instance serves one mirror: the one its initialise call
// opened. Plain SQLite files (no key), WAL where the file system keeps it.
//
// Threads: any thread may call any operation. Every statement runs on the mirror's connection
// queue; writes (batches and deletions) run one at a time on the mirror's write queue, each in
// one transaction. Batch inserts and the seek-id and folder deletions wait for their job; the
// cleanup deletions return at once. Never call an operation from a block of the mirror's own
// queues.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/accounts/UserDSSeams.h"
#include "platform/Dispatch.h"
#include "platform/Value.h"

class SQLConnection;
class SQLConnectionQueue;

// Keys of a ServerIndexUpdateRecord (one file of the server index to write into a mirror).
namespace serverindex {
inline constexpr const char* kFilePath = "FILE_PATH";
inline constexpr const char* kChecksum = "CHECKSUM";
inline constexpr const char* kVersion = "VERSION";
inline constexpr const char* kFullPathSeekId = "FULLPATH_SEEKID";
inline constexpr const char* kSoftLink = "SOFT_LINK";
inline constexpr const char* kRepoNumber = "REPO_NUMBER";
inline constexpr const char* kRefId = "REF_ID";
inline constexpr const char* kFileSize = "fileSize";
// LinkTargetRecord keys (FILE_PATH and VERSION as above, REPO_NUMBER in repository lookups).
inline constexpr const char* kChecksumValue = "CHECKSUM_VALUE";
// ChecksumFileRecord keys read and written by the sync check.
inline constexpr const char* kChecksumFileName = "CHECKSUM_FILENAME";
inline constexpr const char* kConsidered = "CONSIDERED";
inline constexpr const char* kBackupStatus = "BACKUP_STATUS";
}  // namespace serverindex

class NBServerDatabaseController : public ServerDatabaseController {
 public:
  enum MirrorType { kAccountMirror = 0, kRepositoryMirror = 1 };
  // Mirrors run to millions of rows looked up by checksum: a page cache of this many KiB keeps
  // their indexes in memory between batches.
  static constexpr int kCacheKiB = 32768;
  // WAL pages between checkpoints: a page touched by many batches is copied back into the file
  // once per 64 MB of log, not once per 4 MB.
  static constexpr int kWalAutocheckpointPages = 16384;

  NBServerDatabaseController(std::string userName, std::string profileName);
  ~NBServerDatabaseController() override;
  NBServerDatabaseController(const NBServerDatabaseController&) = delete;
  NBServerDatabaseController& operator=(const NBServerDatabaseController&) = delete;

  // Open (create when missing) the mirror; YES in every case, as the registry expects.
  bool initializeAccountServerDatabase(bool create) override;
  bool initializeRepoServerDatabase(bool create) override;

  // The folder of the key LDB_NEW_DEDUP for the user (ends with "/"), and the two files.
  static std::string mirrorFolder(const std::string& user);
  static std::string accountMirrorPath(const std::string& user);
  static std::string repositoryMirrorPath(const std::string& user);

  // A batch of ServerIndexUpdateRecords in one transaction; waits until it is written. NO for
  // an empty batch, a mirror number other than this instance's, no open mirror, or when any
  // record could not be written (the records that could are committed).
  // `inDownloadSession`: the batch belongs to an open download session (below) and joins its
  // transaction; other batches always commit on their own.
  bool addFilesToServerDBWithFilePathDetails(const platform::Array& records, const std::string& profile,
                                             const std::string& backupType, int mirror,
                                             bool inDownloadSession = false);
  bool updateDataIntoAccountDB(const platform::Array& records);
  // A download session: from begin to end, the download's batches share one open transaction
  // instead of committing one by one, so the random pages of the checksum and name indexes are
  // written once per session rather than once per batch. Each batch still reports its own
  // result, and its rows are visible to this instance's lookups when it returns; they are
  // durable once the session ends, every kSessionCommitRows rows, and before any other write
  // (deletions, batches not in the session) or an ATTACH. Sessions may overlap; the last end
  // commits. end is true when every row the session's batches reported written is committed,
  // false when an error rolled back or failed to commit such rows.
  std::uint64_t beginDownloadWrites();
  bool endDownloadWrites(std::uint64_t token);
  static constexpr std::size_t kSessionCommitRows = 100000;
  static std::string getBackupsetStringWithBackupType(const std::string& = {}, const std::string& = {}) {
    return "Default Backupset";
  }

  // Sync check: `entries` maps checksum + "_" + full-path seek id to a mutable ChecksumFileRecord
  // dictionary; matched entries whose CHECKSUM_VALUE is not "NA" get CONSIDERED 1 and
  // BACKUP_STATUS 0, and their CHECKSUM_FILENAMEs are returned (each once).
  std::vector<std::string> fetchMatchedFilesFromDBWith(const std::string& profile, platform::Value& entries,
                                                       const std::string& backupType);
  // Link targets: checksum -> LinkTargetRecord of a stored file with that content (never a
  // soft-link entry). The repository forms add REPO_NUMBER.
  platform::Dictionary fetchRecordsFromAccountDBForChecksums(const std::vector<std::string>& checksums,
                                                             const std::string& profile = {},
                                                             const std::string& backupType = {});
  platform::Dictionary fetchMatchedRecordsFromAccountDBAndRepoDBForChecksums(const std::vector<std::string>& checksums,
                                                                            const std::string& profile = {},
                                                                            const std::string& backupType = {});
  platform::Dictionary fetchRecordsFromRepoDBForChecksums(const std::vector<std::string>& checksums,
                                                          const std::string& profile = {},
                                                          const std::string& backupType = {});

  // Deletions. By seek id ({"fullPathSeekID"} dictionaries) and by folder (paths with their
  // trailing "/"; only those folder rows and the files directly in them) wait for their job.
  bool updateRecordsAccountDBForIndexingWithFiles(const platform::Array& files, const std::string& profile = {},
                                                  const std::string& backupType = {});
  bool updateRecordsInHvfolderAndHvfileForFolderPaths(const std::vector<std::string>& folders,
                                                      const std::string& profile = {},
                                                      const std::string& backupType = {});
  // Cleanup after archive cleanup: a path ending with "/" removes the files of that folder and
  // of every folder below it (exact prefix), another path that one file; folder rows stay.
  // Queued; returns at once.
  void removeDeletedFilesFromAccountDBHvfile_cleanup(const std::vector<std::string>& paths,
                                                     const std::string& profile = {},
                                                     const std::string& backupType = {});
  void removeDeletedFilesFromProductionAccountDBHvfile_cleanup(const std::vector<std::string>& paths,
                                                               const std::string& profile,
                                                               const std::string& backupType,
                                                               const std::string& mpcName);

  // {LMD, filePath, fileSize, isFolder} of a local item; nothing when none exists there.
  static std::optional<platform::Value> getFileDetails(const std::string& path);

  const std::string& userName() const { return userName_; }
  const std::string& profileName() const { return profileName_; }
  // The open mirror's path ("" before an initialise call).
  const std::string& databasePath() const { return path_; }
  // Waits until every queued write job has run (tests, and callers that must see a cleanup).
  void waitForWrites();

 private:
  bool initialize(MirrorType type);
  bool insertBatch(SQLConnection& db, const platform::Array& records);
  platform::Dictionary linkTargets(SQLConnection& db, const std::vector<std::string>& checksums, bool repository,
                                   bool joinAccount);
  void cleanupJob(const std::vector<std::string>& paths, const std::optional<std::string>& mpcName);
  // On the connection queue: commits the transaction a download session left open.
  bool commitSessionWrites(SQLConnection& db);
  // On the write queue: the same, before a write that needs its own transaction.
  void settleSessionWrites();
  const char* traceName() const;

  std::string userName_;
  std::string profileName_;
  MirrorType type_ = kAccountMirror;
  bool opened_ = false;
  std::string path_;
  std::shared_ptr<SQLConnectionQueue> queue_;
  std::atomic<bool> released_{false};
  // Session state: sessions_ on the write queue; the rest on the connection queue.
  int sessions_ = 0;
  bool sessionTxOpen_ = false;
  std::size_t sessionRows_ = 0;
  std::atomic<std::uint64_t> sessionLosses_{0};
  // Last: destroyed first, so queued jobs see the released flag and skip.
  std::unique_ptr<platform::SerialQueue> writeQueue_;
};
