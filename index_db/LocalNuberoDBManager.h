#pragma once
// The destination index manager of one service user: collects, per file a local, network-drive
// or Wi-Fi-disk backup transferred, its version and the engine's details, and writes them as
// rows straight into the destination's keyed index through the index's queue wrapper. A batch
// starts when more than 1000 files wait, when a core operation completes (addFilesToDB) and when
// any backup ends (backupOperationFinished), so the last files of a backup are always written.
// A batch whose destination is not there or whose index cannot be opened is kept and written
// with the next one (and traced), never dropped.
//
// One manager per user, made by the registry; always held by a shared_ptr (batches run on
// threads of their own that keep the manager alive). Any thread may call the public operations;
// one recursive lock guards the collections.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/settings/NBSupportFileManager.h"
#include "foundation/accounts/UserDSSeams.h"
#include "platform/Value.h"

class NuberoUserData;
class UserDS;

class LocalNuberoDBManager : public IndexUpdateManager, public std::enable_shared_from_this<LocalNuberoDBManager> {
 public:
  explicit LocalNuberoDBManager(UserDS* registry = nullptr);
  ~LocalNuberoDBManager() override;

  // IndexUpdateManager
  void setIsDedupServer(bool dedup) override { isDedupServer_ = dedup; }
  void setCoreOperationUserObject(const IndexedOperation& operation) override;
  // The file's progress dictionary ("filename", "VersionNumber", "checkSum", "folderID",
  // "mpcName", "encFilename", "filesize").
  void addBackedUpFile(const platform::Value& progress) override;
  void setMIsLocalBackupRunning(bool running) override { mIsLocalBackupRunning_ = running; }
  void setMIsWifiDevice(bool wifi) override { mIsWifiDevice_ = wifi; }
  void addFilesToDB() override;
  // The end of a backup: what still waits goes as the last batch.
  void backupOperationFinished() override;
  // Until no batch thread runs, `limit` passes or `stop` answers true.
  bool waitUntilRecorded(std::chrono::milliseconds limit, const std::function<bool()>& stop) override;
  void stopDBOperation() override { stopDBOperation_ = true; }

  void addFileToDelete(const std::string& path);
  void startDBOperation();
  bool isDedupServer() const { return isDedupServer_; }
  bool mIsLocalBackupRunning() const { return mIsLocalBackupRunning_; }
  std::string userName() const;
  std::string pathToUpdate() const;
  std::string diskId() const;
  std::string dbPath() const;
  std::size_t waitingFileCount() const;
  // Blocks until no batch thread runs (tests, and the end of the daemon).
  void waitForBatches();

  // The destination form of a path (see the class comment of the cpp).
  std::string ldbWindowsPathWithString(const std::optional<std::string>& path, bool forBackup);
  void getDiskId();

  // Tests and benchmarks: the pause of a batch (2 ms every second file), process-wide.
  static void setBatchPauseForTesting(std::chrono::microseconds pause);

 private:
  struct Batch {
    std::map<std::string, platform::Value> qarnInfo;
    std::map<std::string, std::string> files;
  };
  void setPathToUpdate();
  void resolveDestination();
  void setLDBDetailsPList();
  void startBatch(Batch batch);
  // False when nothing could be written; the batch goes back to the collections.
  bool threadToUpDateBackupFiles(const Batch& batch);
  void keep(const Batch& batch);
  UserDS& registry() const;

  UserDS* registry_;
  mutable std::mutex fieldsMutex_;
  std::shared_ptr<NuberoUserData> userData_;
  NBSupportFileManager mIDsupportFileManager_;
  std::string userName_;
  std::string mpcName_;
  std::string destination_;
  // Whether the destination was a mount of its own when bound: if it stops being one, the drive
  // went away and its empty mount folder must not receive the index.
  bool destinationWasMount_ = false;
  std::string pathToUpdate_;
  std::string diskId_;
  std::string dbPath_;
  bool isQarnUser_ = false;

  mutable std::recursive_mutex mBLock_;
  std::map<std::string, std::string> mFilesToBackup_;
  std::map<std::string, platform::Value> mQarnInfo_;
  std::mutex mDLock_;
  std::set<std::string> mFilesToDelete_;

  std::mutex batchesMutex_;
  std::condition_variable batchesDone_;
  int runningBatches_ = 0;
  // One batch writes the index at a time: a second opener of the file while the first writes finds
  // it locked, and its files would wait for a batch that may never come.
  std::mutex batchWriteMutex_;

  std::atomic<bool> isDedupServer_{false};
  std::atomic<bool> mIsLocalBackupRunning_{false};
  std::atomic<bool> mIsWifiDevice_{false};
  std::atomic<bool> stopDBOperation_{false};
  std::atomic<bool> stopDBOperationImmidietly_{false};
  std::atomic<bool> failureTraced_{false};
};

// The records of a one-shot upload to a drive (session logs, attribute lists, thumbnails): they
// are written at once, not kept waiting for a batch that only a later backup would fill.
void recordOneShotUpload(IndexUpdateManager& index, const std::vector<platform::Value>& records);
