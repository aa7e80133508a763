#pragma once
// The online index manager of one service user: collects the files an online backup transferred
// and records them from an updater thread of its own, every 3 seconds. For rsync-protocol
// accounts (server type 3) each tick writes the files of the last 3 seconds into a new journal
// of the user's online file index, which the index cycle merges; for the other accounts the
// paths go to the backup-set database ("Online", backed up) in batches of 2000 or more (a full
// batch wakes the updater at once) and once more when the operation ends. Deduplicating accounts
// get no journal.
//
// One manager per user, made by the registry and reused by every online backup of that user.
// Any thread may call the public operations: addBackedUpFile only adds a path to a list under its
// lock (and wakes the updater for a full batch). Journal batches run on the updater thread only, so they never overlap. A batch whose
// journal or database cannot be opened is kept and tried again on the next tick (and traced),
// never dropped.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/settings/NBSupportFileManager.h"
#include "foundation/accounts/UserDSSeams.h"
#include "platform/Value.h"

class NuberoUserData;
class UserDS;

class NuberoDBManager : public IndexUpdateManager {
 public:
  // `registry`: where the backup-set databases and account kinds come from (none: the daemon's).
  explicit NuberoDBManager(UserDS* registry = nullptr);
  ~NuberoDBManager() override;
  NuberoDBManager(const NuberoDBManager&) = delete;
  NuberoDBManager& operator=(const NuberoDBManager&) = delete;

  // IndexUpdateManager
  void setIsDedupServer(bool dedup) override { isDedupServer_ = dedup; }
  void setCoreOperationUserObject(const IndexedOperation& operation) override;
  // A string value: the path of a file the engines finished. "/private/..." paths are ignored.
  void addBackedUpFile(const platform::Value& file) override;
  void setMDBOperationDone(bool done) override { mDBOperationDone_ = done; }
  void setIsCDP(bool cdp) override { isCDP_ = cdp; }
  void setIsOperationFinished(bool finished) override { isOperationFinished_ = finished; }
  void updateDBinBackGround() override;
  void updateDataIntoMainDB() override;
  // Rsync-protocol accounts: the updater writes its journal at once instead of at its next tick.
  bool waitUntilRecorded(std::chrono::milliseconds limit, const std::function<bool()>& stop) override;
  void stopDBOperation() override { stopDBOperation_ = true; }

  void addFileToDelete(const std::string& path);
  void stopDBOperationImmediately();
  void startDBOperation();
  // One tick of the updater thread (tests call it directly).
  void updaterTimer();

  bool isDedupServer() const { return isDedupServer_; }
  bool isCDP() const { return isCDP_; }
  bool isOperationFinished() const { return isOperationFinished_; }
  bool mDBOperationDone() const { return mDBOperationDone_; }
  bool isQarnUser() const { return isQarnUser_; }
  bool isUpdaterThreadRunning() const { return threadRunning_; }
  std::string mUserName() const;
  std::string pathToUpdate() const;
  std::size_t pendingPathCount() const;  // reported and waiting for the backup-set database

  // The manager's Windows form of an index path: the Mac's server folder in front (forBackup),
  // "\" as "!%" for Qarn accounts, "/" as "\", "'" doubled, one "\" in front.
  std::string ldbWindowsPathWithString(const std::optional<std::string>& path, bool forBackup) const;
  std::optional<platform::Value> backupUserDetailForKey(const std::string& key) const;

  // Tests and benchmarks: the tick period (3 s) and the pause of journal batches (0.05 s every
  // 50 files), process-wide.
  static void setTickIntervalForTesting(std::chrono::milliseconds interval);
  static void setBatchPauseForTesting(std::chrono::microseconds pause);

 private:
  static std::string windowsForm(const std::optional<std::string>& path, bool forBackup, const std::string& mpc,
                                 bool qarn);
  void setPathToUpdate();
  void setLDBDetailsPList();
  void updaterThread();
  // False (with the paths kept for the next tick) when the journal cannot be made.
  bool threadToUpDateBackupFiles(const std::vector<std::string>& paths);
  bool threadToUpDateDeleteFiles(const std::vector<std::string>& paths);
  UserDS& registry() const;
  void traceFailureOnce(const std::string& line);
  bool isRsyncAccount() const;

  UserDS* registry_;
  mutable std::mutex fieldsMutex_;  // the account fields below
  std::shared_ptr<NuberoUserData> userData_;
  NBSupportFileManager mIDsupportFileManager_;
  std::string mProfileName_;
  std::string mUserName_;
  std::string mpcName_;
  std::string pathToUpdate_;
  int serverType_ = 0;

  mutable std::mutex mBLock_;
  // Reported paths in arrival order; a tick sorts them and drops repeats (one insert per call).
  std::vector<std::string> mFilesToBackup_;
  std::mutex mDLock_;
  std::set<std::string> mFilesToDelete_;
  mutable std::mutex backupFilesLock_;
  std::vector<std::string> backupFileArray_;

  std::mutex threadMutex_;  // the thread object and its wake-up
  std::condition_variable wake_;
  std::thread mDBThraed_;
  bool cancelThread_ = false;
  bool tickNow_ = false;  // a waiter asked for a tick before the period is over

  // Writes taken off the pending lists and not finished yet; waiters hear each one end.
  std::mutex recordedMutex_;
  std::condition_variable recorded_;
  int writesRunning_ = 0;
  bool allRecorded(bool rsync);  // with recordedMutex_ held
  void writeStarted();
  void writeEnded();
  struct WriteInFlight;  // the bracket of updaterTimer and updateDataIntoMainDB
  std::atomic<bool> threadRunning_{false};

  std::atomic<bool> stopDBOperation_{false};
  std::atomic<bool> stopDBOperationImmidietly_{false};
  std::atomic<bool> mDBOperationDone_{false};
  std::atomic<bool> isOperationFinished_{false};
  std::atomic<bool> isDedupServer_{false};
  std::atomic<bool> isQarnUser_{false};
  std::atomic<bool> isCDP_{false};
  std::atomic<bool> failureTraced_{false};
};
