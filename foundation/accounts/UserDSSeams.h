#pragma once
// What the registry (UserDS) needs of the objects it keeps for the later subsystems: the local
// link's peer sockets, operation controllers, database and index managers, enumeration and
// cleanup controllers, remote sessions and backup timers. Each subsystem derives its classes
// from these and registers its factories in UserDSFactories at start-up.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Value.h"

class ClientUser;

// A connection of the local link (monitor or desktop application).
class PeerSocket {
 public:
  virtual ~PeerSocket() = default;
  virtual std::uint16_t localPort() const = 0;
  // A peer whose user id is root (it may see every account's messages).
  virtual bool isRootPeer() const { return false; }
  // Queues the frame's length bytes and body as one unit, so no other frame comes between them.
  virtual void writeFrame(const std::string& lengthBytes, long lengthTag, const std::string& body,
                          long bodyTag) = 0;
  // A replay of state to this peer, on the main loop: the frames written between beginReplay and
  // endReplay. A frame that repeats one of the peer's last replay byte for byte is left out when
  // nothing was written to the peer since the answer that carried that replay was settled: the
  // peer holds that state already. A peer that keeps no replays is sent every frame.
  virtual void beginReplay() {}
  virtual void endReplay() {}
  // The answer that carried the last replay is complete: whatever is written from now on counts
  // against the next replay.
  virtual void settleReplay() {}
};

// A running core operation's controller; the registry only keeps it.
class OperationController {
 public:
  virtual ~OperationController() = default;
};

// The thumbnail maker of one account.
class ThumbnailManager {
 public:
  virtual ~ThumbnailManager() = default;
  // An image an online backup transferred (any thread).
  virtual void addToCraeteThumbnail(const std::string& /*path*/) {}
  // The end of the backup: the images still pending go as the last batch.
  virtual void creatAndUploadResidualThumbnail() {}
  // The Mac's server folder name, the upload target.
  virtual void setMDestinationPath(const std::string& /*path*/) {}
  // The local account whose backup feeds it: its images are read with that account's rights.
  virtual void setProfileName(const std::string& /*profile*/) {}
};

class NuberoUserData;

// What an index manager is told of the operation whose files it records.
struct IndexedOperation {
  std::shared_ptr<NuberoUserData> userObject;  // the operation's account record
  std::string userName;                        // the service user
  std::string profile;
  std::string mpcName;
  int serverType = 0;
  int operationType = 0;       // 0 online backup, 1 local backup
  int operationStartType = 0;  // 2: continuous protection
  std::string localBackupDrivePath;
  std::string pathForOperationFolder;
};

// The index-update manager of one account, online (NuberoDBManager) or local-disk
// (LocalNuberoDBManager). The operation managers drive it through these calls; each has an empty
// default so that one kind needs only its own.
class IndexUpdateManager {
 public:
  virtual ~IndexUpdateManager() = default;
  virtual void setIsDedupServer(bool dedup) = 0;
  // Binds the operation at its start.
  virtual void setCoreOperationUserObject(const IndexedOperation& /*operation*/) {}
  // A file the engines finished: online, a string value with its path; local, the progress
  // dictionary. Any thread.
  virtual void addBackedUpFile(const platform::Value& /*file*/) {}
  // Online.
  virtual void setMDBOperationDone(bool /*done*/) {}
  virtual void setIsCDP(bool /*cdp*/) {}
  virtual void setIsOperationFinished(bool /*finished*/) {}
  virtual void updateDBinBackGround() {}
  virtual void updateDataIntoMainDB() {}
  // Waits until every file reported so far is recorded (none pending, no write running); a
  // true `stop` or `limit` ends the wait early. True when everything was recorded.
  virtual bool waitUntilRecorded(std::chrono::milliseconds /*limit*/, const std::function<bool()>& /*stop*/) {
    return true;
  }
  // Local.
  virtual void setMIsLocalBackupRunning(bool /*running*/) {}
  virtual void setMIsWifiDevice(bool /*wifi*/) {}
  virtual void addFilesToDB() {}
  virtual void backupOperationFinished() {}
  // Both.
  virtual void stopDBOperation() {}
};

// The backup-set database controller of one account and profile.
class BackupSetDatabaseController {
 public:
  virtual ~BackupSetDatabaseController() = default;
  virtual bool initializeMainDataBase(bool dedup) = 0;
};

// The controller of the server account index or the repository index of one account.
class ServerDatabaseController {
 public:
  virtual ~ServerDatabaseController() = default;
  virtual bool initializeAccountServerDatabase(bool create) = 0;
  virtual bool initializeRepoServerDatabase(bool create) = 0;
};

class ServerDatabaseUpdater {
 public:
  virtual ~ServerDatabaseUpdater() = default;
  // Starts watching for the server account-index work of a backup (dedup accounts of kind 1).
  virtual void startServerDBWatcher() {}
};

// A destination-index database on its own queue, ready for use once created.
class LocalSQLQueue {
 public:
  virtual ~LocalSQLQueue() = default;
};

class ArchiveCleanup {
 public:
  virtual ~ArchiveCleanup() = default;
  virtual void setUserName(const std::string& user) = 0;
  virtual void setProfileName(const std::string& profile) = 0;
  virtual std::string userName() const = 0;
  virtual void setShouldStopCleanupOperation(bool stop) = 0;
};

class ArchiveCleanupDBRecreate {
 public:
  virtual ~ArchiveCleanupDBRecreate() = default;
};

// The backup-set enumeration controller of one profile and backup-set type.
class EnumerationController {
 public:
  virtual ~EnumerationController() = default;
  virtual bool isEnumerationProgress() const = 0;
  virtual bool isSyncCheckDone() const = 0;
  // The sync check's answer whether the batch at that row offset has been checked.
  virtual bool didSyncCompletedForBatch(std::int64_t offset) const = 0;
  virtual bool isCdpChecksumIsInProgress() const = 0;
  // 0 not started, 1 running, 2 finished, 3 stopped (the walk or its checksums will not finish).
  virtual int checksumCreationStatus() const = 0;
  virtual bool didSkipSyncCheck() const = 0;
  // Applies the continuous-protection changes parked while a backup or a walk ran.
  virtual void performCDPOperationOnBackupOrEnumerationCompletion() {}
  // Walks the set into the database; returns when the walk has ended.
  virtual void startEnumeration() {}
  virtual void stopEnumeration() {}
  // Why the last walk did not complete; empty when it did.
  virtual std::string walkFailure() const { return {}; }
  // A walk made for a backup's run holds its catalogue from its making: no other walk of the pair
  // moves the file table until the run lets go, once it has kept or given back the catalogue.
  virtual void releaseCatalogue() {}
};

// The remote-management session of one profile.
class RemoteSession {
 public:
  virtual ~RemoteSession() = default;
  virtual void setStopOperation(bool stop) = 0;
};

// The backup timer of one profile.
class BackupTimer {
 public:
  virtual ~BackupTimer() = default;
  virtual void InvalidateTimerData() = 0;
};

// Factories the later subsystems register. A factory that is not set, or that returns nothing,
// means the manager cannot be made now; the registry keeps nothing and the next request tries again.
struct UserDSFactories {
  std::function<std::shared_ptr<ThumbnailManager>(const ClientUser&)> thumbnailManager;
  std::function<std::shared_ptr<IndexUpdateManager>()> onlineDBManager;
  std::function<std::shared_ptr<IndexUpdateManager>()> localDBManager;
  std::function<std::shared_ptr<BackupSetDatabaseController>(const std::string& user, const std::string& profile)>
      dataBaseController;
  std::function<std::shared_ptr<ServerDatabaseController>(const std::string& user, const std::string& profile)>
      serverDatabaseController;
  std::function<std::shared_ptr<ServerDatabaseUpdater>(const std::string& user, const std::string& profile)>
      serverDatabaseUpdater;
  std::function<std::shared_ptr<LocalSQLQueue>(const std::string& path, bool dedup)> localSQLQueue;
  std::function<std::shared_ptr<ArchiveCleanup>()> archiveCleanup;
  std::function<std::shared_ptr<BackupTimer>(const std::string& user)> backupTimer;
  // A new walk of the set into its database, not started and not registered.
  std::function<std::shared_ptr<EnumerationController>(const std::string& user, const std::string& profile,
                                                       const std::string& backupType)>
      enumerationController;

  // In-process notifications ("logOperationStatus"); nothing is posted while unset.
  std::function<void(const std::string& name, const platform::Value& info)> postNotification;
  // Test overrides of the console user (whose login details typeOfUser reads) and of the
  // machine name (the computer folder name when the account has none stored); unset, the
  // registry asks HVUtility.
  std::function<std::string()> consoleUser;
  std::function<std::string()> machineName;
};
