#pragma once
// What the daemon does with the files the older in-daemon job runner backed up: per engine it
// keeps the reported records (FileIndexRecord) and commits them in batches into the file index of
// the backup's destination (journals of the online file index, 1000 records per commit; the
// destination index's journals, 5000 per commit or 1000 per journal during the Wi-Fi small-file
// pass; deduplicating local backups straight into the index from 3 records on). Separately it
// collects backed-up paths and marks them in the backup-set database from 2000 on.
//
// Records are never dropped: a store that cannot be made or opened, or a destination volume that
// is not mounted, leaves them waiting for the next threshold or flush (and is traced).
//
// The runner's engine threads call it; one lock guards the pending lists, one recursive lock the
// backed-up paths.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Value.h"

class LocalNBDatabaseWrapper;
class NBDatabaseWrapper;
class UserDS;

// Keys of a FileIndexRecord; the record also holds the file's version under its own path.
namespace fileindexrecord {
inline constexpr const char* kPath = "LDBFilePath";
inline constexpr const char* kSize = "LDBFileSize";
inline constexpr const char* kEncName = "encFilename";
inline constexpr const char* kMpcName = "mpcName";
inline constexpr const char* kFolderId = "folderID";
inline constexpr const char* kCheckSum = "checkSum";
}  // namespace fileindexrecord

class LegacyIndexRecordCommit {
 public:
  // The legacy job's state, as the runner keeps it.
  struct Job {
    std::string user;     // gNuberoUserName
    std::string profile;  // of the daemon's current operation
    bool isLocalBackup = false;
    bool isDedup = false;
    std::string destination;  // mLocalBackupDestinatioPath
    std::string volumePath;   // mVolumePathOfCurrentLocalBackup
    bool smallFilePass = false;       // isLessThan3MBBackupStartedSchB
    bool isNuberoWifiDevice = false;  // the product's own Wi-Fi device
    bool isCDP = false;               // mISCDPBackupRunning
    int firstEngine = 1;              // which engine number is the job's first (mEngineOne)
    std::string machineFolder;        // "/" + the Mac's folder (multiple-Mac state or machine name)
    // The daemon's path forms: the online Windows form (for backup) and the local-backup form.
    std::function<std::string(const std::string&)> windowsPath;
    std::function<std::string(const std::string&)> localPath;
  };

  explicit LegacyIndexRecordCommit(UserDS* registry = nullptr);
  ~LegacyIndexRecordCommit();

  void setJob(Job job);
  // Tests: whether a path is a mounted volume (none: HVUtility::isVolume).
  void setVolumeCheck(std::function<bool(const std::string&)> isVolume);

  // A record (none with flush at the end of an engine or the job) of engine 1 or 2.
  void insertRecord(const std::optional<platform::Value>& record, int engine, bool flush);
  void insertRecordinLocalDB(const std::optional<platform::Value>& record, int engine, bool flush);
  void commitEngineFiles(int engine);
  void insertRecordInDB();
  void unInitializeDatabaseForEngine(int engine);

  void addBackedUpFile(const std::string& path);
  void updateDBinBackGround();
  void updateDataIntoMainDBIsCDP(bool isCDP);

  std::size_t pendingRecords(int engine) const;
  std::size_t pendingBackedUpPaths() const;
  int vuroZedazaIndex() const { return vuroZedazaIndex_; }

 private:
  struct Engine {
    std::vector<platform::Value> records;
    std::unique_ptr<NBDatabaseWrapper> online;
  };
  Engine& engine(int n) { return n == 2 ? engine2_ : engine1_; }
  const Engine& engine(int n) const { return n == 2 ? engine2_ : engine1_; }
  bool makeOnlineStore(Engine& e);
  bool makeLocalStore(const std::optional<std::string>& mpcName);
  void commitOnline(Engine& e);
  void commitLocal();
  std::string localFolder(const std::string& mpcName) const;
  bool isVolume(const std::string& path) const;
  Job job() const;
  UserDS& registry() const;

  UserDS* registry_;
  mutable std::mutex jobMutex_;
  Job job_;
  std::function<bool(const std::string&)> isVolume_;

  mutable std::recursive_mutex mLocalBackupLock_;  // pending lists and stores
  Engine engine1_, engine2_;
  std::unique_ptr<LocalNBDatabaseWrapper> mEngine1LocalDatabaseInterface_;
  std::string localStoreFolder_;
  int vuroZedazaIndex_ = 0;

  mutable std::recursive_mutex mLocks_;
  std::set<std::string> mFilesToBackups_;
  std::vector<std::string> backupFileArrays_;
  bool isOperationFinisheds_ = false;
};
