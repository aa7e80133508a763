#pragma once
// The daemon's file-index cycle: every 30 seconds it merges the finished journals of the backup
// (and restore) destination into that destination's keyed index, and takes the oldest user of
// the FileIndexRequestFile: for an account without dedup it merges the user's online index
// journals and runs the follow-up work (automatic sync, server listing, system information,
// used quota); for a deduplicating account only the follow-up. It also serves the desktop
// application's deletes from a destination index.
//
// Threads: poll() runs on the timer's queue and only reads the request file and starts work.
// The user update and the destination pass each run on a thread of their own; a second user
// update never starts while one runs (isLDBOperationInProgress is set before its thread starts)
// and a destination pass never starts while the last one runs. The index user and the
// destination path are guarded; any thread may call the public operations. The destructor
// stops the timer and waits for running work.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/text/AtomicText.h"
#include "platform/Dispatch.h"
#include "platform/Value.h"

class DataBaseWrapper;
class UserDS;

class NuberoDaemonControllerLDB {
 public:
  // What the cycle needs of the daemon controller and of the flows built beside it. Unset
  // members take the defaults named with them.
  struct Host {
    std::function<std::string()> jobUserName;         // gNuberoUserName; none: ""
    std::function<std::string()> controllerUserName;  // guserName; none: ""
    std::function<void(const platform::Value&)> setUserData;  // the legacy job's account
    std::function<bool()> isLegacyLocalBackup;        // mIsLocalBackup; none: false
    std::function<std::string()> consoleUser;         // none: HVUtility
    std::function<bool(const std::string&)> isVolume;  // none: HVUtility::isVolume
    std::function<bool(const std::string&)> isWifiDiskForUser;  // none: HVUtility
    // Follow-up work of other parts of the index subsystem; unset, each traces once that it is
    // not available and the cycle goes on.
    std::function<void(const std::string& user)> performAutosync;
    std::function<void(const std::string& user)> performListingUsingCGIScript;
    std::function<void(const std::string& user)> SystemInfoUpdate;
  };

  // `registry`: none, the daemon's. `merger`: the daemon's common destination merger.
  NuberoDaemonControllerLDB(Host host, std::shared_ptr<DataBaseWrapper> merger, UserDS* registry = nullptr);
  ~NuberoDaemonControllerLDB();
  NuberoDaemonControllerLDB(const NuberoDaemonControllerLDB&) = delete;
  NuberoDaemonControllerLDB& operator=(const NuberoDaemonControllerLDB&) = delete;

  // Start-up: resets the state, deletes left-over progress files, starts the poll on `queue`
  // every `period` (30 s).
  void initLDB(platform::Queue& queue, std::chrono::milliseconds period = std::chrono::seconds(30));
  void uninitializeLDB();
  void deleteProgressFiles();

  // One cycle. Returns once the work it starts is under way.
  void poll();
  // Blocks until no user update and no destination pass runs (tests).
  void waitForIdle();

  void updateLocalDBinBackground();
  void updateLocalDBinBackgroundForLocalRestore();
  void updateDatabase(const std::string& user);
  void performPostScheduleOperationForDedupUser(const std::string& user);
  // ["DeleteFilesFromDB", {"deleteArray", "UserName", "Profile"}].
  void deleteRecordInLocalDB(const platform::Value& message);

  // Used quota (the index user's).
  void updateLDBforSize();
  bool doLocalMerge();
  void removeLocalMergeFiles();

  // Details of the index user / the job user.
  platform::Value ldbDetailForKey(const std::string& key) const;
  bool setLDBDetail(const std::optional<platform::Value>& value, const std::string& key) const;
  platform::Value backupUserDetailForKey(const std::string& key) const;
  bool setBackupUserDetail(const std::optional<platform::Value>& value, const std::string& key) const;
  // Queues the job user.
  bool notifyDaemonWithOpCode(const std::string& opCode, const std::vector<std::string>& backupSet) const;
  // Queues `user` after a backup of `profile` (the daemon core's request of the live flows); no
  // set: the user's backup set file in the profile's home.
  static bool notifyDaemonWithOpCode(const std::string& opCode, const std::optional<std::vector<std::string>>& backupSet,
                                     const std::string& user, const std::string& profile);

  std::string ldbUserName() const { return ldbUserName_.get(); }
  bool isLDBOperationInProgress() const { return isLDBOperationInProgress_; }
  bool mIsLDBListingInProgress() const { return mIsLDBListingInProgress_; }
  void setMIsLDBListingInProgress(bool v) { mIsLDBListingInProgress_ = v; }
  std::string mLocalBackupDestinatioPath() const { return mLocalBackupDestinatioPath_.get(); }
  std::string onlineIndexFolder(const std::string& user) const;  // with its trailing "/"
  // The size in KB of a server folder (Windows form) in the user's online file index, with the
  // count of its files.
  double getRemoteFolderSizeFromLDB(const std::string& folder, std::int64_t* count, const std::string& user) const;

 private:
  void runDestinationPass(bool restore);
  void tidyWifiJournals(const std::string& folder);
  void mergeDestination(const std::string& user, const std::string& driveFile);
  std::string destinationIndexFolder(const std::string& destination, const std::string& user) const;
  std::optional<std::string> readDestination(const std::string& driveFile) const;
  std::optional<std::string> consoleHome() const;
  std::optional<platform::Value> consoleLoginDetails() const;
  std::string jobUser() const;
  bool isVolume(const std::string& path) const;
  bool isDedup(const std::string& user) const;
  void startUserThread(std::function<void()> work);
  void resetBackupFlags(const std::string& user) const;
  void callHook(const std::function<void(const std::string&)>& hook, const char* name, const std::string& user);
  void mergeOnlineJournals(const std::string& user);
  UserDS& registry() const;

  Host host_;
  std::shared_ptr<DataBaseWrapper> commonDatabaseHandler_;
  UserDS* registry_;

  AtomicText ldbUserName_;
  AtomicText mLocalBackupDestinatioPath_;
  std::atomic<bool> isLDBOperationInProgress_{false};
  std::atomic<bool> mIsLDBListingInProgress_{false};
  std::atomic<bool> isCleanupRunning_{false};
  std::atomic<bool> destinationPassRunning_{false};

  std::mutex threadsMutex_;
  std::thread userThread_;
  std::thread destinationThread_;
  std::shared_ptr<platform::Timer> pollTimer_;
  std::mutex hooksTracedMutex_;
  std::vector<std::string> hooksTraced_;
};
