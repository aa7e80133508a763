#pragma once
// The front controller of one interactive restore of a set of files and folders ("IntRestore",
// "LocalIntRestore"): it settles the restore location (request, the "RestorePath" file or the
// default one, always checked to lie where the profile may write), turns the restore set the
// desktop application wrote into the manager's file set, drives the manager (QarnOperationManager
// for Qarn accounts, RsyncOperationManager for rsync-protocol ones), sends the "Progress" frames,
// writes the session log, its summary and the view-logs record, hands what the restore created to
// the profile's user, and tells its end through `finished`.
//
// Threads: start() and the steering calls come from the daemon's main loop; the manager's
// callbacks from its own threads. The end report runs on a pool thread of its own, which waits
// (bounded) for searches and engines to end before it reports.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/OlderStyleJob.h"
#include "foundation/accounts/ClientUser.h"
#include "foundation/settings/NBSupportFileManager.h"
#include "platform/Value.h"
#include "qarn/manager/QarnBackupRestoreHandlerProtocol.h"
#include "qarn/rsync/RsyncOperationManager.h"

class QarnOperationManager;
class ClientOnlineLogController;
class ClientHVBackupProgressLogger;

namespace qarn {

// Registers the "IntRestore" and "LocalIntRestore" factories.
void registerRestoreOperationJobs();

class RestoreOperationController : public OlderStyleJob,
                                   public QarnBackupRestoreHandlerProtocol,
                                   public RsyncOperationMainController,
                                   public std::enable_shared_from_this<RestoreOperationController> {
 public:
  RestoreOperationController(OlderStyleJobSetup setup, std::function<void()> finished);
  ~RestoreOperationController() override;

  // ---- pieces of the set-up, pure ----
  // Folders of a local restore, and its files grouped by parent folder ({parent: [names]}) in
  // ascending order of the whole names.
  struct LocalRestoreGroups {
    std::vector<std::string> folders;
    platform::Array fileGroups;
  };
  static LocalRestoreGroups groupLocalRestoreRecords(const platform::Array& records);
  // A snapshot record's name carries its version ("<name>_HVVER00<version>").
  static platform::Array snapshotRecords(const platform::Array& records);
  // Keys and "FileName"s of a local dedup restore begin with the device id ("<id>/<key>").
  static std::string withDeviceId(const std::string& deviceId, const std::string& key);
  // The owner rights a restored item gets: read and write, execute for folders and for items
  // that already carry an execute bit; group and other bits as they were.
  static unsigned handedOverMode(unsigned mode, bool folder);

  // Gives every item below the open folder `folderFd` (and, when `includeFolder`, the folder
  // itself) that root created at or after `since` to `uid`/`gid`, owner rights as above. Links
  // are never followed and other file systems are not entered. The count of items changed.
  static std::size_t handOverCreatedItems(int folderFd, uid_t uid, gid_t gid, std::int64_t since, bool includeFolder);
  // The folder `path`, opened from "/" one component at a time without following a link; -1 when
  // a component is missing, not a folder or a link. The caller closes it.
  static int openFolderWithoutLinks(const std::string& path);

  // ---- OlderStyleJob ----
  void start() override;
  void stopProcess() override;
  // Pause and resume reach the running engines.
  void pauseProcess() override { steer(true); }
  void resumeProcess() override { steer(false); }
  void setIsDiskEjected(bool v) override { diskEjected_ = v; }
  bool mBackupPaused() const override;
  bool isRetry() const override;
  platform::Value getPauseStateInfo() const override;

  // ---- QarnBackupRestoreHandlerProtocol ----
  void operationDidStart(QarnManagerBase& manager) override;
  void operationDidReceiveData(const QarnProgressRecord& progress, QarnManagerBase& manager) override;
  void operationDidReceiveErrors(const std::string& message, const std::string& fileName,
                                 QarnManagerBase& manager) override;
  void operationDidFinishFileListGeneration() override;
  void operationDidFinishSuccessfully(QarnManagerBase& manager) override;
  void operationDidFailWithError(const std::string& message, QarnManagerBase& manager) override;
  void operationDidCancel(QarnManagerBase& manager) override;
  void operationDidFailWithOverQuota(const std::string& message) override;
  void bandwidthThrottleValueDidChanged(const std::string&, const std::string&) override {}
  bool respondsToOperationStartedRetrying() const override { return true; }
  void operationStartedRetrying(QarnManagerBase& manager) override;
  void backupsetSizeCalculationDidFinishSuccessfully() override;
  void setIsSearchRunning(bool running) override;
  void setEnginesStopped(bool started) override;
  bool isSearchRestore() const override { return setup_.isSearchRestore; }
  bool isDedupTrashRestore() const override { return setup_.isDedupTrashRestore.value_or(false); }
  std::string OnlineNickName() const override { return setup_.onlineNickName.value_or(""); }
  std::string OnlineDeviceId() const override { return setup_.onlineDeviceId.value_or(""); }
  std::string mRestoreSessionFilePath() const override { return sessionFile_; }

  // ---- RsyncOperationMainController ----
  std::shared_ptr<ClientUser> UserObject() override { return std::make_shared<ClientUser>(user_); }
  NBSupportFileManager FileManager() override { return files_; }
  void addToRestoreSet(const std::string& item) override;

  // What start() settled (for the tests and the end).
  const std::string& restoreDestination() const { return destination_; }
  bool isQarnAccount() const { return isQarn_; }

 private:
  enum class End { Success, Failure, Cancel, OverQuota };

  bool readAccount();
  // A local restore: the request's drive is a mounted one and the service user's backup on it is
  // one the profile may read with its own rights; `refusal` says why not.
  bool checkDriveBackup(std::string* refusal);
  std::optional<std::string> settleRestoreLocation(std::string* refusal);
  bool loadRestoreSet(std::string* error);
  void startManager();
  void failBeforeStart(const std::string& reason);
  void steer(bool pause);

  std::string operationName() const;   // "Restore" or "Local Restore" (uploads and view-logs)
  std::string progressOperation() const { return setup_.isLocalDiskRestore ? "IntLocalRestore" : "IntRestore"; }
  platform::Value progressMessage(const std::string& state, platform::Value data) const;
  void sendProgress(const std::string& state, platform::Value data);
  platform::Value endData(QarnManagerBase* m) const;
  void postLogNotification(const std::string& status, bool end);
  void sessionLine(const std::string& line, bool flush);
  void summaryLine(const std::string& line, bool flush);
  void viewLogsRecord(const std::string& total, const std::string& sync);
  void uploadSessionLog(QarnManagerBase& m);
  void lastActivityNotice();
  void permissionStep(bool withFolderException);
  void removeWifiTemporaryLocation();
  void deleteControllerObj();

  OlderStyleJobSetup setup_;
  std::function<void()> finished_;
  std::string home_;
  ClientUser user_;
  bool isQarn_ = false;
  std::int32_t userType_ = 0;
  NBSupportFileManager files_;
  std::unique_ptr<ClientOnlineLogController> onlineLog_;
  std::unique_ptr<ClientHVBackupProgressLogger> logger_;
  std::mutex loggerMutex_;  // the logger's buffers are written from several manager threads

  std::string destination_;
  std::string driveFolder_;  // a local restore's checked drive
  bool isDragDrop_ = false;
  platform::Dictionary restoreSet_;
  platform::Array records_;
  std::vector<std::string> restoreFilesList_;
  std::string sessionFile_;
  std::string onlineLogSessionFile_ = "No File";
  std::int64_t runStart_ = 0;  // seconds: items root made from here on are this restore's

  // The manager and the steering state.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_ptr<QarnOperationManager> qarnManager_;
  std::unique_ptr<RsyncOperationManager> rsyncManager_;
  bool stopRequested_ = false;
  std::atomic<bool> diskEjected_{false};  // set by the daemon before the stop of an ejected drive
  bool ended_ = false;  // an end callback ran (later progress is not sent)
  bool retrying_ = false;
  bool paused_ = false;
  bool showPercentage_ = false;
  bool searchRunning_ = false;
  int enginesRunning_ = 0;
  std::int32_t totalFileCount_ = 0;
  platform::Value pauseStateData_ = platform::Value::dictionary();
  platform::Date progressMsgTime_;
  std::vector<std::string> finalRestoreSet_;
};

}  // namespace qarn
