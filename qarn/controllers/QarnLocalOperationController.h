#pragma once
// The front controller of one backup of one service user and profile to a local or network disk
// or a Wi-Fi storage device ("IntLocalBackup"): reads the account, configures and starts one
// QarnOperationManager for a local backup into "<drive>/<ApplicationName>Local/<user>/<computer>",
// and is its delegate: "Progress" frames to the desktop application, the session log, summary
// and errors files, the view-logs record, the "InProgressLog" frame, the backup-status notice,
// the dashboard's last status and the destination index. It tells its end through `finished`
// once the end sequence is done, the walk has ended and no engine runs.

#include <atomic>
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
#include "logging/ClientHVBackupProgressLogger.h"
#include "logging/ClientOnlineLogController.h"
#include "platform/Dispatch.h"
#include "platform/Value.h"
#include "qarn/manager/QarnBackupRestoreHandlerProtocol.h"
#include "qarn/manager/QarnOperationManager.h"

class IndexUpdateManager;

class QarnLocalOperationController : public OlderStyleJob, public QarnBackupRestoreHandlerProtocol {
 public:
  static constexpr const char* kJobType = "IntLocalBackup";
  static constexpr const char* kEmptySet = "Unable to continue the operation. Reason: The backup set is empty.";
  static constexpr const char* kNoDrive =
      "Unable to continue the operation. Reason: The selected disk for local backup is not connected.";
  static constexpr const char* kNoWifiDevice =
      "Unable to continue the operation. Reason: Backups to this Wi-Fi storage device are not available.";
  static constexpr const char* kEjected =
      "Backup failed since the selected disk for local backup was ejected. Kindly load the disk again to continue "
      "backups.";

  struct Environment {
    std::function<std::string(const std::string& profile)> homeOfProfile;
    std::function<long(const std::string& user)> typeOfUser;
    std::function<std::string(const std::string& profile)> qarnServerPort;
    // The destination index of the user's local operations; none records nothing.
    std::function<std::shared_ptr<IndexUpdateManager>(const std::string& user)> localIndex;
    std::optional<QarnManagerTimings> managerTimings;
    std::chrono::milliseconds mountCheckPeriod{1000};
  };

  QarnLocalOperationController(const OlderStyleJobSetup& setup, std::function<void()> finished);
  QarnLocalOperationController(const OlderStyleJobSetup& setup, std::function<void()> finished, Environment env);
  ~QarnLocalOperationController() override;
  QarnLocalOperationController(const QarnLocalOperationController&) = delete;
  QarnLocalOperationController& operator=(const QarnLocalOperationController&) = delete;

  static void registerFactory();

  // ---- pure decisions ----
  // The mount point a drive of the request names: a path as it stands, else the mounted volume
  // of that name; none when the name is no plain name or no such volume is mounted.
  static std::optional<std::string> drivePath(const std::string& drive);
  // "<drive>/<app>Local/<user>/<computer>", or ".../<user>" with no computer folder; none when the
  // user or computer folder is not one plain name.
  static std::optional<std::string> destinationFor(const std::string& drive, const std::string& app,
                                                   const std::string& user, const std::string& mpcName);

  // ---- OlderStyleJob ----
  void start() override;
  void stopProcess() override;
  void pauseProcess() override;
  void resumeProcess() override;
  void setIsBackupStoppedDueToTimer(bool v) override { isBackupStoppedDueToTimer = v; }
  bool mBackupPaused() const override { return mBackupPaused_; }
  bool isRetry() const override { return isRetry_; }
  platform::Value getPauseStateInfo() const override;
  bool wifiSmallFilesBackupStarted() const override { return isVuroZedazaFor3MBFilesStarted; }

  // ---- QarnBackupRestoreHandlerProtocol ----
  void operationDidStart(QarnManagerBase& manager) override;
  void operationDidReceiveData(const QarnProgressRecord& progress, QarnManagerBase& manager) override;
  void operationDidReceiveErrors(const std::string& message, const std::string& fileName,
                                 QarnManagerBase& manager) override;
  void operationDidFinishFileListGeneration() override {}
  void operationDidFinishSuccessfully(QarnManagerBase& manager) override;
  void operationDidFailWithError(const std::string& message, QarnManagerBase& manager) override;
  void operationDidCancel(QarnManagerBase& manager) override;
  void operationDidFailWithOverQuota(const std::string& message) override;
  void bandwidthThrottleValueDidChanged(const std::string& value, const std::string& key) override;
  bool respondsToOperationStartedRetrying() const override { return true; }
  void operationStartedRetrying(QarnManagerBase& manager) override;
  void backupsetSizeCalculationDidFinishSuccessfully() override;
  void setMEnumerationDone(bool done) override;
  void setMTotalFileCount(std::int64_t n) override { mTotalFileCount = static_cast<std::int32_t>(n); }
  void setEnginesStopped(bool launched) override;
  std::string mBackupSessionFilePath() const override { return mBackupSessionFilePath_; }
  bool EnableExcludeHiddenFiles() const override;

  const std::string& destinationPath() const { return destination_; }

 private:
  bool setUserDetails(const std::string& user);
  std::string keyPath(const std::string& key) const;
  std::string home() const;
  void backupInitialise();
  void failBeforeStart(const std::string& reason);
  void watchTheDrive();

  void sendProgress(const std::string& state, const platform::Value& data, bool toProfileOnly = false);
  platform::Value endRecord(QarnManagerBase& m) const;
  void sessionLine(const std::optional<std::string>& line, bool flush);
  void summaryLine(const std::optional<std::string>& line, bool flush);
  void summaryCounts(QarnManagerBase& m, const char* presentWord);
  void postLogNotification(const std::string& status, const std::string& startTime, bool atEnd);
  void writeDayRecord(QarnManagerBase& m, const std::optional<std::string>& alert);
  void sendBackupStatusNotification(const std::string& code, const std::optional<std::string>& alert);
  void endIndex(bool stop);
  std::int64_t elapsedSeconds() const;
  bool takeEjected();

  void deleteControllerObj();
  void releaseIfDone();

  OlderStyleJobSetup setup_;
  std::function<void()> finished_;
  Environment env_;

  std::unique_ptr<QarnOperationManager> manager_;
  std::shared_ptr<IndexUpdateManager> index_;
  std::shared_ptr<ClientUser> mUser = std::make_shared<ClientUser>();
  NBSupportFileManager mNBsupportFileManager;
  ClientOnlineLogController mOnlineLogController;
  ClientHVBackupProgressLogger mSyncUpLogger, mErrorLogger;
  std::mutex loggerLock_;

  std::string profile_, userName_, mpcName_;
  long userType_ = 0;
  std::string drive_, destination_;
  bool wifiDevice_ = false, ownWifiDevice_ = false;
  std::vector<std::string> backupSet_;
  std::string mBackupSessionFilePath_, mBackupSessionErrorsFilePath_;
  platform::Date startMoment_{};

  std::atomic<std::int32_t> mTotalFileCount{0}, lastTotalFileCount{0};
  std::atomic<bool> mBackupPaused_{false}, isRetry_{false}, isBackupStopped{false}, showPercentage{false};
  std::atomic<bool> mEnumerationDone{false}, isBackupStoppedDueToTimer{false}, isRemoteStart{false};
  std::atomic<bool> isVuroZedazaFor3MBFilesStarted{false}, diskEjected_{false};

  // flock: the engine count, the progress throttle, the last progress message and the end.
  mutable std::mutex flock;
  std::int32_t enginesStopped = 0;
  platform::Date progressMsgTime{};
  platform::Value pauseStateData = platform::Value::dictionary();
  bool endSequenceDone_ = false, endReported_ = false;
  std::shared_ptr<platform::Timer> releaseTimer_, mountTimer_;
  int releaseChecks_ = 0;
};
