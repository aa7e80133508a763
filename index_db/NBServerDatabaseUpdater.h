#pragma once
// Keeps the account index mirror of one service user and profile in step during an online backup
// of a dedup account: backup and link records are collected and written in batches of 100, and
// backup records fall back to the backup-set database's checksum table while the mirror is not
// downloaded or a write fails. At the end of the backup it empties that table and resets the
// link-considered flags.
//
// Threads: any thread may call any operation. The add operations only queue work; the writes run
// on three serial queues of the updater (mirror writes of backup records, of link records, and
// backup-set database work), each one job at a time. Releasing the updater skips jobs still
// queued.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/accounts/UserDSSeams.h"
#include "platform/Dispatch.h"
#include "platform/Value.h"

class NBServerDatabaseController;
class DataBaseController;

class NBServerDatabaseUpdater : public ServerDatabaseUpdater {
 public:
  // Where the updater finds its databases; unset members ask the registry (UserDS) and HVUtility.
  struct Sources {
    std::function<std::shared_ptr<NBServerDatabaseController>()> accountMirror;
    std::function<std::shared_ptr<DataBaseController>()> backupSetDatabase;
    std::function<bool()> isAccountMirrorDownloaded;
  };

  NBServerDatabaseUpdater(std::string userName, std::string profileName, Sources sources = {});
  ~NBServerDatabaseUpdater() override;

  // Also marks the backup as running in the account's state folder until its end-of-backup jobs
  // have run, so that the next backup knows when this one never got there (its daemon killed).
  void startServerDBWatcher();
  // True when the backup armed last found the mark of one before it that never reached its end.
  bool previousBackupUnfinished() const { return previousBackupUnfinished_.load(); }
  // One ServerIndexUpdateRecord per backed-up file (SOFT_LINK not 1) or linked file (SOFT_LINK 1).
  void addBackupRecords(const platform::Value& record);
  void addLinkRecords(const platform::Value& record);
  void completePedingBackupRecordsUpdates();
  bool hasPendingBackupRecords();
  bool isBackupUpdatesRunning() const;
  bool isDBUpdateRunning() const;
  void setCompletionStatus();
  void updateMasterDBOnBackupCompletion();

  bool didComplete() const { return didComplete_.load(); }
  std::int64_t updateCount() const { return updateCount_.load(); }
  // Waits until the three queues have run what was queued before the call.
  void waitForQueuedUpdates();

  static constexpr std::size_t kBatchSize = 100;

 private:
  std::string runningMarkPath() const;
  struct Queue {
    explicit Queue(const std::string& label) : queue(label) {}
    std::atomic<int> jobs{0};
    platform::SerialQueue queue;
  };
  void run(Queue& q, std::function<void()> job);
  void updateBackupRecordsIntoServerDB(platform::Array batch);
  void updateLinkRecordsIntoServerDB(platform::Array batch);
  bool writeChecksumTable(const platform::Array& batch);
  std::shared_ptr<NBServerDatabaseController> accountMirror();
  std::shared_ptr<DataBaseController> backupSetDatabase();
  bool isAccountMirrorDownloaded();

  std::string userName_;
  std::string profileName_;
  Sources sources_;
  std::mutex dbUpdateLock_;
  platform::Array backupRecords_;
  std::mutex linkUpdateLock_;
  platform::Array linkRecords_;
  std::atomic<bool> didComplete_{false};
  std::atomic<bool> previousBackupUnfinished_{false};
  std::atomic<std::int64_t> updateCount_{0};
  std::atomic<bool> released_{false};
  // Last: destroyed first, so queued jobs see the released flag and skip.
  std::unique_ptr<Queue> backupUpdateQueue_;
  std::unique_ptr<Queue> linkUpdateQueue_;
  std::unique_ptr<Queue> masterDBUpdates_;
};
