#pragma once
// The reports of one backup or restore: the details file with its "_info" companion, the summary
// file, the day's view-logs record, the desktop backup report (session text, upload, dashboard
// summary), live records in the monitor, the completion message to the desktop application, the
// failed-days record, and for scheduled runs the desktop and e-mail notices.
//
// Calling protocol of the operation controller, in this order: initializeLogsInfoWithUserData,
// setNotifySpecialFailureState, updateTaskStartStatusInLogFiles, any number of
// updateProgressInLogsFileWithMsg (from any thread) and removeSuccessFileEntries, then
// updateCompleteStatusInInLogFiles once. The schedule runner makes short-lived controllers for
// displayScheduleLogs and for the failed-days record.
//
// The details and companion files are only ever replaced whole (written aside and renamed) or
// appended to, so a crash mid-write never leaves a torn file.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/settings/NBSupportFileManager.h"
#include "foundation/accounts/NuberoUserData.h"
#include "logging/ClientOnlineLogController.h"
#include "logging/NuberoLogsDataModel.h"
#include "logging/NuberoScheduleLogsController.h"
#include "logging/OperationLogsRemoteReporter.h"
#include "logging/OperationReportInputs.h"
#include "platform/Dispatch.h"
#include "platform/Value.h"

class UserDS;

class NuberoOperationLogsController {
 public:
  // The details buffers are written once they pass this many characters (or on a flush).
  static constexpr std::size_t kBufferWriteThreshold = 51199;
  // Retained success lines are pruned once this many paths wait (and the buffer was written).
  static constexpr std::size_t kRetainedPruneCount = 10;

  // What the operation controller hands over at initialisation.
  struct OperationLogsInitData {
    std::shared_ptr<const NuberoOperationDataModel> opModelData;
    // Keys are the restore-set paths.
    std::optional<platform::Value> restoreSetDictionary;
  };

  NuberoOperationLogsController();
  ~NuberoOperationLogsController();
  NuberoOperationLogsController(const NuberoOperationLogsController&) = delete;
  NuberoOperationLogsController& operator=(const NuberoOperationLogsController&) = delete;

  // Process-wide seams, set at start-up.
  static void setRemoteReporter(std::shared_ptr<OperationLogsRemoteReporter> reporter);
  // The schedule time of the job the schedule runner is running; none when it runs none.
  static void setCurrentScheduleTimeSource(std::function<std::optional<platform::Date>()> source);
  // The registry the messages go through (the daemon-wide one unless set).
  void setRegistry(UserDS* registry);

  // ---- life cycle ----
  void initializeLogsInfoWithUserData(std::shared_ptr<NuberoUserData> user, const std::string& profile,
                                      const OperationLogsInitData& data);
  void setNotifySpecialFailureState(bool v) { notifySpecialFailureState_ = v; }
  bool notifySpecialFailureState() const { return notifySpecialFailureState_; }
  void updateTaskStartStatusInLogFiles();
  // `line`: one event line ("" adds an empty line to the details file only); `error`: an error
  // record whose description goes to the companion buffer. Waits for its turn on the serial queue.
  void updateProgressInLogsFileWithMsg(const std::optional<std::string>& line,
                                       const std::optional<NuberoOperationErrorDataModel>& error, bool flush);
  void removeSuccessFileEntries(const std::vector<std::string>& paths);
  // `status`: 0 done, 2 failed, 3 cancelled. `statusData`: the operation progress message; its
  // "operationData" may hold "statsData" and "errorData" (dictionaries of the records) and
  // "completionStatus". It is changed in place and sent as the completion message.
  void updateCompleteStatusInInLogFiles(int status, platform::Value& statusData);

  // ---- schedule-runner entries ----
  void displayScheduleLogs(const ScheduleItemReportFields& item, const std::optional<std::string>& message,
                           bool shouldAddViewLogs);
  void initializeSchLogsInfoWithUserData(const ScheduleItemReportFields& item);
  void setUserDataWithUserName(const std::string& user, const std::string& profile);
  void setMpcName();
  void setServerRootAndDeviceID();
  std::shared_ptr<NuberoOperationDataModel> setOperationForSch(int scheduleType, int backupType);
  std::string getLocalBackupDrivePathForCurrentScheduleUser();
  void showLogsWitMsg(const std::optional<std::string>& message, bool shouldAddViewLogs);
  void setDataAndShowSchLogs(const std::optional<std::string>& message, bool details, bool email);
  void setDataForScheduleLogsController();

  // ---- descriptors, outcome and the failed-days record ----
  void setOperationDetails();
  void setLocation();
  void setOptype();
  void setOperationCode();
  void setDetailTypeAndDataSetArray();
  void setStartType();
  void setOperationStatusAfterFinish(int status);
  void setOperationStatus(std::int64_t code, const std::string& status, const std::string& finalStatus);
  void setFileCountInfoStrForAllLogs();
  std::string setReasonForCancel();
  std::string getCutOfTime();
  void updateOnlineBackupSuccessTimeForFailedDaysDesktopNotification();
  // `status`: 0 success, any other value failure.
  void updateScheduleBackupStatusAndTimeForFailedDaysDesktopNotificationWithStatus(
      int status, const std::string& failureMessage, std::optional<platform::Date> scheduleTime);

  // ---- report files ----
  void createDetailsFileForLogs();
  void writeDataAtTheOffSet(const std::optional<std::string>& path, const std::optional<std::string>& text);
  void removeSuccesfileEntries();
  void createSummaryFileForLogs();
  void createViewLogsXmlFile();
  std::string logXmlFilePath() const;
  void initializeDesktopBackupReport();
  void updateTaskCompleteStatusInDesktopBackupReport();
  std::string getBandwidthThrottleVale();
  void updateTaskCompleteStatusInDetailsLogsFile();

  // ---- messages to the peers ----
  void updateClientWithCompleteStatus(platform::Value& statusData);
  void showProgressInViewLogs();
  void sendTCPMessageWithData(const platform::Value& message, int type, const std::optional<std::string>& profile);

  // ---- traces ----
  void writeTraceWithString(const std::string& text, bool immediately) const;
  void writeOperationTraceWithString(const std::string& text, bool immediately) const;

  // ---- the remote reporter's operations (delegated to the registered reporter) ----
  void startUpdatingRemoteWithPreparingFileList();
  // Every file record of a running operation (not continuous protection).
  void sendRemoteOperationProgressWithData(const platform::Value& progressData, bool enumCompleted);
  void createDashboardLogs();
  void updateDashboardLogsWithProgress(bool progress, std::int64_t status);
  bool shouldUpdateAccountDashboardLogs();
  void completeUpdatingRemoteProgressChannel();
  void updateLastStatusInAdminConsoleLogs();
  void sendLastActivityStatusAdminNotification();

  // ---- fields ----
  std::shared_ptr<NuberoUserData> userObject() const;
  std::shared_ptr<const NuberoCoreOperationStatsModel> operationStatsModel() const;
  void setOperationStatsModel(std::shared_ptr<const NuberoCoreOperationStatsModel> v);
  std::shared_ptr<const NuberoOperationDataModel> opDataModel() const;
  std::shared_ptr<const NuberoOperationErrorDataModel> errorDataModel() const;
  void setErrorDataModel(std::shared_ptr<const NuberoOperationErrorDataModel> v);
  const std::shared_ptr<NuberoLogsDataModel>& logsDataModel() const { return logsDataModel_; }
  NuberoScheduleLogsController& schLogsController() { return *schLogsController_; }
  ClientOnlineLogController& onlineLogController() { return *mOnlineLogController_; }
  const NBSupportFileManager& supportFileManager() const { return mIDsupportFileManager_; }
  std::vector<std::string> updateRetainEntries() const;
  std::uint64_t offSetNumber() const { return offSetNumber_; }
  bool isWriteLogsInMid() const { return isWriteLogsInMid_; }
  bool isCallFormSkipLogs() const { return isCallFormSkipLogs_; }
  const std::string& opName() const { return opName_; }
  const std::string& locationType() const { return locationType_; }
  const std::string& version() const { return version_; }
  const std::string& releaseDate() const { return releaseDate_; }
  const std::string& computerName() const { return computerName_; }
  std::optional<std::vector<std::string>> dataSet() const { return dataSet_; }

  // State of the remote reporter.
  bool stopUpdatingRemoteWithPreparingFileList() const { return stopUpdatingRemoteWithPreparingFileList_; }
  void setStopUpdatingRemoteWithPreparingFileList(bool v) { stopUpdatingRemoteWithPreparingFileList_ = v; }
  std::optional<platform::Date> remoteProgressLastUpdateDate() const;
  void setRemoteProgressLastUpdateDate(std::optional<platform::Date> v);
  double remoteProgressLastCompletedPercentage() const { return remoteProgressLastCompletedPercentage_; }
  void setRemoteProgressLastCompletedPercentage(double v) { remoteProgressLastCompletedPercentage_ = v; }

  // The service user of the operation ("" before initialisation).
  std::string serviceUser() const;

 private:
  int operationType() const;
  int startType() const;
  int cancellationType() const;
  std::uint64_t considered() const;
  void writeBufferToDetailsFile();
  std::string companionPath() const;
  std::string detailsFolder() const;
  std::string failedDaysRecordPath() const;
  // The "content" text of the view-logs record and of the desktop report's record.
  std::string viewLogsContent() const;

  mutable std::mutex recordsLock_;
  std::shared_ptr<NuberoUserData> userObject_;
  std::shared_ptr<const NuberoCoreOperationStatsModel> operationStatsModel_;
  std::shared_ptr<const NuberoOperationDataModel> opDataModel_;
  std::shared_ptr<const NuberoOperationErrorDataModel> errorDataModel_;
  std::shared_ptr<NuberoLogsDataModel> logsDataModel_;
  std::unique_ptr<NuberoScheduleLogsController> schLogsController_;
  std::unique_ptr<ClientOnlineLogController> mOnlineLogController_;
  NBSupportFileManager mIDsupportFileManager_;

  // Touched only on serialQueue_ (and by the start call before any progress line).
  std::string logErrorStr_;
  std::string logDetailsSuccessFileStr_;
  std::uint64_t offSetNumber_ = 0;
  bool isWriteLogsInMid_ = false;
  std::optional<std::vector<std::string>> updateRetainEntries_;
  mutable std::mutex retainLock_;  // updateRetainEntries_ is also read from other threads

  std::string opName_;
  std::optional<std::vector<std::string>> dataSet_;
  std::string version_, releaseDate_, computerName_;
  std::string locationType_;
  std::atomic<bool> isCallFormSkipLogs_{false};
  std::atomic<bool> notifySpecialFailureState_{true};
  std::optional<ScheduleItemReportFields> scheduleItem_;  // a schedule-runner report's item

  std::atomic<bool> stopUpdatingRemoteWithPreparingFileList_{false};
  mutable std::mutex remoteLock_;
  std::optional<platform::Date> remoteProgressLastUpdateDate_;
  std::atomic<double> remoteProgressLastCompletedPercentage_{0};
  std::jthread remotePreparingFileListThread_;

  UserDS* registry_;
  std::shared_ptr<OperationLogsRemoteReporter> reporter_;

  // Declared last: destroyed first, so queued blocks finish while the fields above still exist.
  platform::SerialQueue serialQueue_{"LogSerialQueue"};
};
