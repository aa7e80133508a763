#pragma once
// The front controller of one interactive online backup ("IntBackup") of one service user on one
// profile: reads the account, configures and starts the manager (QarnOperationManager for Qarn
// accounts, RsyncOperationManager for rsync-protocol ones), steers it for the daemon and is its
// delegate: "Progress" frames to the desktop application, the session log and its summary, the
// view-logs record, the "InProgressLog" frame, the backup-status notice and the dashboard's last
// status. It tells its end through `finished` once the end sequence is done, the walk has ended
// and no engine runs, from a thread of its own (never a manager thread).
//
// The class is split by concern:
//   QarnOperationController.cpp           account read, set-up, start, steering, end report
//   QarnOperationControllerCallbacks.cpp  manager callbacks, progress frames, end sequences
//   QarnOperationControllerReports.cpp    in-progress log, view-logs record, session upload,
//                                         status notice, last status, side uploads

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
#include "qarn/rsync/RsyncOperationManager.h"

class ThumbnailManager;

class QarnOperationController : public OlderStyleJob,
                                public QarnBackupRestoreHandlerProtocol,
                                public RsyncOperationMainController {
 public:
  static constexpr const char* kJobType = "IntBackup";
  static constexpr const char* kUnreadableLogin =
      "Unable to continue the operation. Reason: The account's login details could not be read.";
  static constexpr const char* kEmptySet = "Unable to continue the operation. Reason: The backup set is empty.";

  // What the controller reaches outside itself; unset members take the daemon's services.
  struct Environment {
    std::function<std::string(const std::string& profile)> homeOfProfile;
    std::function<long(const std::string& user)> typeOfUser;
    std::function<std::string(const std::string& profile)> qarnServerPort;
    std::function<std::shared_ptr<ThumbnailManager>(const ClientUser&)> thumbnails;
    std::optional<QarnManagerTimings> managerTimings;  // tests shorten the manager's waits
    std::optional<RsyncOperationManager::Timings> rsyncTimings;
  };

  QarnOperationController(const OlderStyleJobSetup& setup, std::function<void()> finished, Environment env = {});
  ~QarnOperationController() override;
  QarnOperationController(const QarnOperationController&) = delete;
  QarnOperationController& operator=(const QarnOperationController&) = delete;

  // Registers the "IntBackup" factory with the daemon's Qarn job table.
  static void registerFactory();

  // ---- OlderStyleJob ----
  void start() override;
  void stopProcess() override;
  void pauseProcess() override;
  void resumeProcess() override;
  void bandwidthThrottleChange(const platform::Value& value) override;
  void setIsBackupSetChange(bool v) override { isBackupSetChange = v; }
  void setIsVerifyNowButtonClicked(bool v) override { isVerifyNowButtonClicked = v; }
  void setIsExcludeModified(bool v) override { isExcludeModified = v; }
  bool mBackupPaused() const override { return mBackupPaused_; }
  bool isRetry() const override { return isRetry_; }
  platform::Value getPauseStateInfo() const override;
  void setFileIndexReports(FileIndexReports reports) override { fileIndex_ = std::move(reports); }

  // ---- the account and the set ----
  // Reads the login details of `user`; false when they cannot be read (the account stays empty).
  bool setUserDetails(const std::string& user);
  const ClientUser& account() const { return *mUser; }
  long userType() const { return userType_; }
  // "/" + the multiple-computer folder of the user, else "/" + the machine name.
  std::string mpcName() const;
  // The backup-set file's paths, in order, and the set for the manager: each path once.
  static std::vector<std::string> withoutDuplicates(const std::vector<std::string>& paths);

  // ---- pure decisions of the end sequences ----
  // The failure end's verdict: "Success*" when 0 < failures*100/(backed up+failures) <= threshold
  // and the text is no connection failure, else "Failure".
  static std::string failureVerdict(std::int32_t failures, std::int32_t backedUp, std::int32_t threshold,
                                    const std::string& errorText);
  // The summary line of a cancel, by the reasons the daemon set before the stop.
  static std::string cancelReason(bool backupSetChange, bool verifyNow, bool excludeModified, bool timerBackup);
  // The backup-status notice's code ("0", "1", "2") of an end.
  static std::string noticeCode(bool success, const std::string& text);
  // "MM-dd-yyyy" of a session log file named "<MM>-<dd>-<yyyy>-HH-mm-ss"; "" for no file.
  static std::string logfileDay(const std::string& sessionFile);
  // "HH:MM:SS" of an elapsed time; "--:--:--" when zero.
  static std::string durationText(std::int64_t seconds);
  // Where the attribute lists of the set's special backup-folder trees would be gathered; Linux
  // volumes hold no such tree, so none.
  static std::vector<std::string> platformBackupFolderTrees(const std::vector<std::string>& set);
  static bool isSupportedFileType(const std::string& path);
  // "<application name> Version: <bundle version>".
  static std::string versionLine();
  // The dashboard's last status of an end (0 success, 1 failure, 2 cancelled), when the profile has
  // a remote session; kept in the user's last-status file when the push fails.
  static void pushBackupStatus(const std::string& user, const std::string& profile, int status,
                               const std::string& fallbackFile);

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

  // ---- RsyncOperationMainController ----
  std::shared_ptr<ClientUser> UserObject() override { return mUser; }
  NBSupportFileManager FileManager() override { return mNBsupportFileManager; }

 private:
  // Set-up and start.
  void backupInitialise();
  void startBackupProcess();
  std::string keyPath(const std::string& key) const;  // "%@/" forms: home, then user; else user
  std::string home() const;
  platform::Value daemonPreferenceOfUser() const;
  platform::Value applicationDefaultsOfUser() const;
  std::int32_t notifyFailureValue() const;
  void failBeforeStart(const std::string& reason);

  // Callbacks' helpers.
  void sendProgress(const std::string& state, const platform::Value& data, bool toProfileOnly = false);
  platform::Value endCounts(QarnManagerBase& m) const;
  std::uint64_t backedUpBytes(QarnManagerBase& m) const;
  void sessionLine(const std::string& line, bool flush);
  void summaryLine(const std::optional<std::string>& line, bool flush);
  void summaryCounts(QarnManagerBase& m);
  void setRunningStateZero();
  void removeTempFilePaths();
  void stopSizeCalculation();
  bool volumesEjected() const;
  bool excludedFromSet() const;
  void residualThumbnails();
  // Flushes the run's file-index records, then sends the daemon the "bckp" notice.
  void notifyIndexAfterBackup();
  std::int32_t alreadyPresent(QarnManagerBase& m) const;

  // Reports.
  void postLogNotification(const std::string& status, const std::string& startTime, bool withEnd);
  void sessionLogsUploadWithOperationsDetails(const platform::Value& details);
  void sendSessionLogInformation(std::int32_t total, std::optional<std::int32_t> sync, std::int64_t durationSeconds,
                                 const std::string& size, const std::optional<std::string>& alert,
                                 std::optional<std::int64_t> backedUpTotal);
  void sendBackupStatusNotification(const std::optional<std::string>& text, bool success);
  void stopInProgressChannelWithStatus(int status);
  void pushOverQuotaStatus();
  void backupXattributes();
  platform::Value reportDetails(QarnManagerBase& m) const;
  std::int64_t elapsedSeconds() const;

  // The end.
  void deleteControllerObj();
  void releaseIfDone();

  OlderStyleJobSetup setup_;
  std::function<void()> finished_;
  Environment env_;

  std::unique_ptr<QarnOperationManager> qarnManager_;
  std::unique_ptr<RsyncOperationManager> rsyncManager_;
  QarnManagerBase* mBackupManager = nullptr;

  std::shared_ptr<ClientUser> mUser = std::make_shared<ClientUser>();
  NBSupportFileManager mNBsupportFileManager;
  ClientOnlineLogController mOnlineLogController;
  ClientHVBackupProgressLogger mSyncUpLogger, mErrorLogger;
  std::mutex loggerLock_;  // the writers serve callbacks of two engines
  std::shared_ptr<ThumbnailManager> tnMgr;
  FileIndexReports fileIndex_;

  std::string profile_;
  std::string userName_;
  long userType_ = 0;
  bool loginRead_ = false;
  bool mIsQarnUser = false;
  std::vector<std::string> backupSetFiles;
  std::string mBackupSessionFilePath_, mBackupSessionErrorsFilePath_;
  std::string onlineLogSessionFile_;
  std::string mpcName_;
  platform::Date startMoment_{};

  std::atomic<std::int32_t> mTotalFileCount{0};
  std::atomic<bool> mBackupPaused_{false}, isRetry_{false}, isBackupStopped{false}, showPercentage{false};
  std::atomic<bool> mEnumerationDone{false};
  std::atomic<bool> isBackupSetChange{false}, isVerifyNowButtonClicked{false}, isExcludeModified{false};
  std::atomic<bool> isTimerBackup{false}, isRemoteStart{false};

  // flock: the running-engine count, the progress throttle and the last progress message.
  mutable std::mutex flock;
  std::int32_t enginesStopped = 0;
  platform::Date progressMsgTime{};
  platform::Value pauseStateData = platform::Value::dictionary();
  std::string CurrentBandWidthKey;
  bool endSequenceDone_ = false;  // under flock
  bool endReported_ = false;      // under flock
  std::shared_ptr<platform::Timer> releaseTimer_;
  int releaseChecks_ = 0;  // under flock
};
