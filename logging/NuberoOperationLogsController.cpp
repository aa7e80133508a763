// Life cycle of the operation reports: initialisation, start, progress, end, and the messages to
// the local peers.

#include "logging/NuberoOperationLogsController.h"

#include <utility>

#include "foundation/utility/HVUtility.h"
#include "foundation/accounts/UserDS.h"
#include "logging/HVBackupProgressLogger.h"
#include "logging/OperationReportText.h"
#include "platform/FileIO.h"
#include "platform/DateFormat.h"
#include "platform/Dispatch.h"
#include "platform/Text.h"

using reporttext::fmt;

namespace {

std::mutex gSeamsLock;
std::shared_ptr<OperationLogsRemoteReporter> gReporter;
std::function<std::optional<platform::Date>()> gScheduleTimeSource;

constexpr const char* kUnexpectedErrorMessage =
    "Some files / folders could not be backed up due to an unexpected error.";

bool isReconfiguringCancel(int cancellation) {
  return cancellation == 3 || cancellation == 4 || cancellation == 5 || cancellation == 9;
}

}  // namespace

void NuberoOperationLogsController::setRemoteReporter(std::shared_ptr<OperationLogsRemoteReporter> reporter) {
  std::lock_guard lock(gSeamsLock);
  gReporter = std::move(reporter);
}

void NuberoOperationLogsController::setCurrentScheduleTimeSource(
    std::function<std::optional<platform::Date>()> source) {
  std::lock_guard lock(gSeamsLock);
  gScheduleTimeSource = std::move(source);
}

NuberoOperationLogsController::NuberoOperationLogsController()
    : operationStatsModel_(std::make_shared<NuberoCoreOperationStatsModel>()),
      opDataModel_(std::make_shared<NuberoOperationDataModel>()),
      logsDataModel_(std::make_shared<NuberoLogsDataModel>()),
      schLogsController_(std::make_unique<NuberoScheduleLogsController>()),
      mOnlineLogController_(std::make_unique<ClientOnlineLogController>()),
      registry_(&UserDS::userDsObject()) {
  std::lock_guard lock(gSeamsLock);
  reporter_ = gReporter;
}

NuberoOperationLogsController::~NuberoOperationLogsController() {
  // The remote reporter's thread reads this controller: stop it before anything goes.
  stopUpdatingRemoteWithPreparingFileList_ = true;
  if (remotePreparingFileListThread_.joinable()) {
    remotePreparingFileListThread_.request_stop();
    remotePreparingFileListThread_.join();
  }
}

void NuberoOperationLogsController::setRegistry(UserDS* registry) {
  registry_ = registry ? registry : &UserDS::userDsObject();
  schLogsController_->setRegistry(registry_);
}

// ---- fields ----

std::shared_ptr<NuberoUserData> NuberoOperationLogsController::userObject() const {
  std::lock_guard lock(recordsLock_);
  return userObject_;
}

std::shared_ptr<const NuberoCoreOperationStatsModel> NuberoOperationLogsController::operationStatsModel() const {
  std::lock_guard lock(recordsLock_);
  return operationStatsModel_;
}

void NuberoOperationLogsController::setOperationStatsModel(std::shared_ptr<const NuberoCoreOperationStatsModel> v) {
  std::lock_guard lock(recordsLock_);
  operationStatsModel_ = std::move(v);
}

std::shared_ptr<const NuberoOperationDataModel> NuberoOperationLogsController::opDataModel() const {
  std::lock_guard lock(recordsLock_);
  return opDataModel_;
}

std::shared_ptr<const NuberoOperationErrorDataModel> NuberoOperationLogsController::errorDataModel() const {
  std::lock_guard lock(recordsLock_);
  return errorDataModel_;
}

void NuberoOperationLogsController::setErrorDataModel(std::shared_ptr<const NuberoOperationErrorDataModel> v) {
  std::lock_guard lock(recordsLock_);
  errorDataModel_ = std::move(v);
}

std::vector<std::string> NuberoOperationLogsController::updateRetainEntries() const {
  std::lock_guard lock(retainLock_);
  return updateRetainEntries_.value_or(std::vector<std::string>{});
}

std::optional<platform::Date> NuberoOperationLogsController::remoteProgressLastUpdateDate() const {
  std::lock_guard lock(remoteLock_);
  return remoteProgressLastUpdateDate_;
}

void NuberoOperationLogsController::setRemoteProgressLastUpdateDate(std::optional<platform::Date> v) {
  std::lock_guard lock(remoteLock_);
  remoteProgressLastUpdateDate_ = v;
}

std::string NuberoOperationLogsController::serviceUser() const {
  std::shared_ptr<NuberoUserData> user = userObject();
  return user ? user->userName() : std::string();
}

int NuberoOperationLogsController::operationType() const { return opDataModel()->operationType; }
int NuberoOperationLogsController::startType() const { return opDataModel()->operationStartType; }
int NuberoOperationLogsController::cancellationType() const { return opDataModel()->operationCancellationType; }
std::uint64_t NuberoOperationLogsController::considered() const {
  std::shared_ptr<const NuberoCoreOperationStatsModel> stats = operationStatsModel();
  return stats ? stats->fileCountConsideredForEngine : 0;
}

// ---- traces ----

void NuberoOperationLogsController::writeTraceWithString(const std::string& text, bool immediately) const {
  HVBackupProgressLogger::progressLogger().logInteractiveTrace(
      fmt("[%@] %@ ", {opDataModel()->operationNameForTrace, text}), immediately);
}

void NuberoOperationLogsController::writeOperationTraceWithString(const std::string& text, bool immediately) const {
  if (operationType() != NuberoOperationDataModel::kBackup) return;
  HVBackupProgressLogger::progressLogger().logOperationTrace(
      fmt("[%@] %@ ", {logsDataModel_->isIntOrSchForBackupStr(), text}), immediately);
}

// ---- initialisation ----

void NuberoOperationLogsController::initializeLogsInfoWithUserData(std::shared_ptr<NuberoUserData> user,
                                                                   const std::string& profile,
                                                                   const OperationLogsInitData& data) {
  {
    std::lock_guard lock(recordsLock_);
    if (data.opModelData) opDataModel_ = data.opModelData;
    userObject_ = user ? std::move(user) : std::make_shared<NuberoUserData>();
  }
  dataSet_.reset();
  if (data.restoreSetDictionary && data.restoreSetDictionary->isDictionary() &&
      data.restoreSetDictionary->size() > 0) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : data.restoreSetDictionary->asDictionary()) keys.push_back(key);
    dataSet_ = std::move(keys);
  }
  logsDataModel_->setProfile(profile);

  mIDsupportFileManager_.setNuberoUserName(serviceUser());
  mIDsupportFileManager_.setProfileName(profile);
  mIDsupportFileManager_.setDestinationDrive(opDataModel()->localBackupDrivePath, false);

  logsDataModel_->setStartTime(reporttext::upper(HVUtility::getSessionLogTime()));
  logsDataModel_->setStatus("Inprogress");

  setOperationDetails();
  writeTraceWithString(fmt("Initial setting for logs with Operation detail name is : %@ and type is: %@",
                           {logsDataModel_->operationDetailName(), logsDataModel_->operationTypeName()}),
                       true);

  const int type = operationType();
  if (type == NuberoOperationDataModel::kBackup || type == NuberoOperationDataModel::kRestore) {
    initializeDesktopBackupReport();
  }
}

// ---- start ----

void NuberoOperationLogsController::updateTaskStartStatusInLogFiles() {
  createDetailsFileForLogs();
  const bool continuous = startType() == NuberoOperationDataModel::kContinuous;
  if (!continuous) createDashboardLogs();

  const int type = operationType();
  if (type == NuberoOperationDataModel::kBackup) {
    mOnlineLogController_->AppendOperationMessage(
        fmt("Backup set content:\n%@\n", {logsDataModel_->dataSetcontent()}) + reporttext::hyphens(71));
  } else if (type == NuberoOperationDataModel::kRestore) {
    mOnlineLogController_->AppendOperationMessage(
        fmt("Restore set content:\n%@\n", {logsDataModel_->dataSetcontent()}) + reporttext::hyphens(71));
  }

  showProgressInViewLogs();

  if (!continuous && reporter_ && !remotePreparingFileListThread_.joinable()) {
    stopUpdatingRemoteWithPreparingFileList_ = false;
    remotePreparingFileListThread_ = std::jthread([this](std::stop_token) { startUpdatingRemoteWithPreparingFileList(); });
  }
}

// ---- progress ----

void NuberoOperationLogsController::updateProgressInLogsFileWithMsg(
    const std::optional<std::string>& line, const std::optional<NuberoOperationErrorDataModel>& error, bool flush) {
  serialQueue_.sync([&] {
    if (line) {
      if (!line->empty()) mOnlineLogController_->AppendOperationMessage(*line);
      logDetailsSuccessFileStr_ += *line;
      logDetailsSuccessFileStr_ += '\n';
      if (logDetailsSuccessFileStr_.size() > kBufferWriteThreshold || flush) writeBufferToDetailsFile();

      std::size_t retained = 0;
      {
        std::lock_guard lock(retainLock_);
        retained = updateRetainEntries_ ? updateRetainEntries_->size() : 0;
      }
      if ((flush && retained > 0) || (retained >= kRetainedPruneCount && logDetailsSuccessFileStr_.empty())) {
        removeSuccesfileEntries();
      }
      writeOperationTraceWithString(*line, false);
    }

    if (error || (flush && !logErrorStr_.empty())) {
      logErrorStr_ += flush || !error ? std::string("\n") : error->errorDescription + "\n";
      if ((logErrorStr_.size() > kBufferWriteThreshold && logErrorStr_ != "\n") || !line || flush) {
        writeDataAtTheOffSet(companionPath(), logErrorStr_);
        logErrorStr_.clear();
      }
    }
  });
}

void NuberoOperationLogsController::writeBufferToDetailsFile() {
  writeDataAtTheOffSet(logsDataModel_->pathForDetailsLogFile(), logDetailsSuccessFileStr_);
  logDetailsSuccessFileStr_.clear();
}

std::string NuberoOperationLogsController::companionPath() const {
  const std::optional<std::string> details = logsDataModel_->pathForDetailsLogFile();
  return details ? *details + "_info" : std::string();
}

void NuberoOperationLogsController::removeSuccessFileEntries(const std::vector<std::string>& paths) {
  serialQueue_.sync([&] {
    mOnlineLogController_->removeSuccessFileEntries(paths);
    std::lock_guard lock(retainLock_);
    if (!updateRetainEntries_) updateRetainEntries_.emplace();
    updateRetainEntries_->insert(updateRetainEntries_->end(), paths.begin(), paths.end());
  });
}

// ---- end ----

void NuberoOperationLogsController::updateCompleteStatusInInLogFiles(int status, platform::Value& statusData) {
  const bool continuous = startType() == NuberoOperationDataModel::kContinuous;
  if (!continuous) completeUpdatingRemoteProgressChannel();

  logsDataModel_->setEndTime(reporttext::upper(reporttext::nowText("MM-dd-yyyy HH:mm:ss")));

  const platform::Value& operationData = std::as_const(statusData)["operationData"];
  if (operationData.isDictionary()) {
    if (operationData.contains("statsData")) {
      setOperationStatsModel(std::make_shared<const NuberoCoreOperationStatsModel>(
          NuberoCoreOperationStatsModel::fromValue(operationData["statsData"])));
    }
    if (operationData.contains("errorData")) {
      NuberoOperationErrorDataModel error = NuberoOperationErrorDataModel::fromValue(operationData["errorData"]);
      if (error.errorCode == NuberoOperationErrorDataModel::kComputerReplaced) {
        error.setErrorDescription("This computer has been replaced by another computer.");
        setErrorDataModel(std::make_shared<const NuberoOperationErrorDataModel>(std::move(error)));
        writeTraceWithString("Invalid device id content msg has been modified", true);
      } else {
        setErrorDataModel(std::make_shared<const NuberoOperationErrorDataModel>(std::move(error)));
      }
    } else {
      setErrorDataModel(nullptr);
    }
  }

  setOperationStatusAfterFinish(status);
  setFileCountInfoStrForAllLogs();
  createSummaryFileForLogs();
  createViewLogsXmlFile();
  updateClientWithCompleteStatus(statusData);

  // A continuous-protection run never touches the dashboard or the admin console.
  if (!continuous && shouldUpdateAccountDashboardLogs()) {
    updateDashboardLogsWithProgress(false, logsDataModel_->statusCode());
  }
  const int type = operationType();
  if (type == NuberoOperationDataModel::kRestore || type == NuberoOperationDataModel::kLocalRestore) {
    sendLastActivityStatusAdminNotification();
  } else if ((type == NuberoOperationDataModel::kBackup || type == NuberoOperationDataModel::kLocalBackup) &&
             !continuous) {
    updateLastStatusInAdminConsoleLogs();
  }
  if (type == NuberoOperationDataModel::kBackup || type == NuberoOperationDataModel::kRestore) {
    updateTaskCompleteStatusInDesktopBackupReport();
  }
  showProgressInViewLogs();

  const std::string finalStatus = logsDataModel_->status();
  const int start = startType();
  if (type == NuberoOperationDataModel::kBackup) {
    auto jobScheduleTime = [this]() -> std::optional<platform::Date> {
      std::function<std::optional<platform::Date>()> source;
      {
        std::lock_guard lock(gSeamsLock);
        source = gScheduleTimeSource;
      }
      std::optional<platform::Date> at;
      if (source) at = source();
      if (!at && scheduleItem_) at = scheduleItem_->scheduleTime;
      return at;
    };
    if (finalStatus == "Success" &&
        (start == NuberoOperationDataModel::kInteractive || start == NuberoOperationDataModel::kScheduled)) {
      // The stamp only updates a record; an account's first scheduled success opens one, or the
      // scheduler window and the failed-days reminder never learn of it.
      const std::string record = failedDaysRecordPath();
      if (start == NuberoOperationDataModel::kScheduled && !record.empty() && !platform::fileio::exists(record)) {
        updateScheduleBackupStatusAndTimeForFailedDaysDesktopNotificationWithStatus(0, "", jobScheduleTime());
      } else {
        updateOnlineBackupSuccessTimeForFailedDaysDesktopNotification();
      }
    } else if (finalStatus == "Failure" && start == NuberoOperationDataModel::kScheduled &&
               cancellationType() != 8) {
      std::string text = reporttext::replaceAll(logsDataModel_->errorStr(), ".\n", ". ");
      text = reporttext::replaceAll(text, "\n", "");
      updateScheduleBackupStatusAndTimeForFailedDaysDesktopNotificationWithStatus(2, text, jobScheduleTime());
    }
  }

  if (start == NuberoOperationDataModel::kScheduled &&
      logsDataModel_->LogsUpdateType() != NuberoLogsDataModel::kUpdateSkippedForInteractive &&
      !isReconfiguringCancel(cancellationType())) {
    std::shared_ptr<const NuberoCoreOperationStatsModel> stats = operationStatsModel();
    if (stats && stats->didFailureCountMismatchOccur) {
      setDataAndShowSchLogs(std::string(kUnexpectedErrorMessage), false, true);
    } else {
      setDataAndShowSchLogs(std::nullopt, true, true);
    }
  }

  updateTaskCompleteStatusInDetailsLogsFile();
}

// ---- messages to the peers ----

void NuberoOperationLogsController::updateClientWithCompleteStatus(platform::Value& statusData) {
  writeTraceWithString(fmt("Sending client message of operation completion with isCallFormSkipLogs = %@ "
                           "operationStartType %@",
                           {isCallFormSkipLogs_ ? "1" : "0", std::to_string(startType())}),
                       true);
  if (isCallFormSkipLogs_) return;

  platform::Value stats = platform::Value::dictionary();
  if (std::shared_ptr<const NuberoCoreOperationStatsModel> s = operationStatsModel()) {
    stats["fileCountConsideredForEngine"] = std::to_string(s->fileCountConsideredForEngine);
    stats["fileCountSuccessForEngine"] = std::to_string(s->fileCountSuccessForEngine);
    stats["startTime"] = s->startTime;
    stats["endTime"] = s->endTime;
    stats["totalBackedUpFileSizeForEngine"] = std::to_string(s->totalBackedUpSizeConsideredForEngine);
    if (s->fileCountFailureForEngine != 0) {
      stats["fileCountFailureForEngine"] = std::to_string(s->fileCountFailureForEngine);
    }
    if (s->fileCountSyncForEngine != 0) stats["fileCountSyncForEngine"] = std::to_string(s->fileCountSyncForEngine);
    stats["DidFailureCountMismatchOccur"] = s->didFailureCountMismatchOccur;
  }

  const int type = operationType();
  const int cancellation = cancellationType();
  std::string errorString;
  if ((type == NuberoOperationDataModel::kBackup || type == NuberoOperationDataModel::kLocalBackup) &&
      (cancellation == 0 || cancellation == 6) && logsDataModel_->status() == "Cancelled") {
    errorString = "Unable to continue the operation. \nReason: Backup operation cancelled by the user.";
  } else if (cancellation == 8) {
    errorString = "Unable to continue the operation. \nReason: Device deleted from account.";
  }
  if (!logsDataModel_->errorStr().empty()) errorString = logsDataModel_->errorStr();
  // A run that failed without an error of its own (nothing to back up, no engine) still says why.
  if (errorString.empty() && logsDataModel_->statusCode() == 1) errorString = logsDataModel_->finalStatusStr();
  if (!errorString.empty()) stats["errorString"] = errorString;

  const platform::Value& given = std::as_const(statusData)["operationData"];
  platform::Value operationData = given.isDictionary() ? given : platform::Value::dictionary();
  operationData.erase("errorData");
  operationData["statsData"] = stats;
  // The status the peers read is the session log's verdict (0 success, 1 failure, 2 cancelled).
  operationData["completionStatus"] = logsDataModel_->statusCode();
  const bool showSummary = startType() == NuberoOperationDataModel::kInteractive &&
                           !opDataModel()->isOpStartedFromRemote && !isReconfiguringCancel(cancellation);
  operationData["shouldShowDisplaySummary"] = showSummary ? "1" : "0";
  statusData["operationData"] = operationData;

  sendTCPMessageWithData(statusData, NuberoScheduleLogsController::kClientCoreOperation, logsDataModel_->profile());
}

void NuberoOperationLogsController::showProgressInViewLogs() {
  const std::int32_t updateType = logsDataModel_->LogsUpdateType();
  if (updateType == NuberoLogsDataModel::kUpdateSkippedForInteractive ||
      updateType == NuberoLogsDataModel::kUpdateSkippedOther) {
    return;
  }
  platform::Value data = platform::Value::dictionary();
  data["OperationCode"] = std::to_string(logsDataModel_->opCode());
  data["opType"] = logsDataModel_->operationDetailName();
  data["Status"] = logsDataModel_->status();
  data["TotalFileCount"] = std::to_string(considered());
  data["SyncFileCount"] = "0";
  std::string logName = platform::text::lastPathComponent(logXmlFilePath());
  if (platform::text::endsWith(logName, ".xml")) logName.resize(logName.size() - 4);
  data["logfile"] = logName;
  const std::string start = logsDataModel_->startTime();
  static const char* kPattern = "MM-dd-yyyy HH:mm:ss";
  if (std::optional<platform::Date> parsed = platform::parseDate(start, kPattern)) {
    data["StartTime"] = platform::formatDate(*parsed, kPattern);
  }
  if (!start.empty()) {
    data["duration"] = HVUtility::getSessionDurationWithStartDate(start, logsDataModel_->endTime().value_or(""));
  }
  const std::string user = serviceUser();
  if (!user.empty()) data["username"] = user;
  data["logFilePath"] = logsDataModel_->pathForDetailsLogFile().value_or("");

  const platform::Value message = platform::Value::dictionary({{"type", "InProgressLog"}, {"data", data}});
  sendTCPMessageWithData(message, NuberoScheduleLogsController::kInProgressLog, logsDataModel_->profile());
}

void NuberoOperationLogsController::sendTCPMessageWithData(const platform::Value& message, int type,
                                                           const std::optional<std::string>& profile) {
  const int start = startType();
  if (start == NuberoOperationDataModel::kContinuous) return;
  const std::string user = serviceUser();
  UserDS* registry = registry_;
  platform::globalQueue().sync([&] {
    if (start == NuberoOperationDataModel::kScheduled || type == NuberoScheduleLogsController::kShowDesktopNotification ||
        type == NuberoScheduleLogsController::kInProgressLog) {
      // Without a profile, only the account's own monitors: these records name its files.
      if (profile) registry->sendData(message, NuberoScheduleLogsController::kWriteTag, profile);
      else registry->sendToAccountMonitors(message, NuberoScheduleLogsController::kWriteTag, "", user);
    }
    if (type == NuberoScheduleLogsController::kClientCoreOperation) {
      registry->sendData(message, NuberoScheduleLogsController::kWriteTag, std::nullopt, user);
    }
  });
}

// ---- the remote reporter ----

void NuberoOperationLogsController::startUpdatingRemoteWithPreparingFileList() {
  if (reporter_) reporter_->startUpdatingRemoteWithPreparingFileList(*this);
}

void NuberoOperationLogsController::sendRemoteOperationProgressWithData(const platform::Value& progressData,
                                                                        bool enumCompleted) {
  if (reporter_ && startType() != NuberoOperationDataModel::kContinuous)
    reporter_->sendRemoteOperationProgressWithData(*this, progressData, enumCompleted);
}

void NuberoOperationLogsController::createDashboardLogs() {
  if (reporter_) reporter_->createDashboardLogs(*this);
}

void NuberoOperationLogsController::updateDashboardLogsWithProgress(bool progress, std::int64_t status) {
  if (reporter_) reporter_->updateDashboardLogsWithProgress(*this, progress, status);
}

bool NuberoOperationLogsController::shouldUpdateAccountDashboardLogs() {
  return reporter_ ? reporter_->shouldUpdateAccountDashboardLogs(*this) : true;
}

void NuberoOperationLogsController::completeUpdatingRemoteProgressChannel() {
  stopUpdatingRemoteWithPreparingFileList_ = true;
  if (reporter_) reporter_->completeUpdatingRemoteProgressChannel(*this);
  if (remotePreparingFileListThread_.joinable()) remotePreparingFileListThread_.join();
}

void NuberoOperationLogsController::updateLastStatusInAdminConsoleLogs() {
  if (reporter_) reporter_->updateLastStatusInAdminConsoleLogs(*this);
}

void NuberoOperationLogsController::sendLastActivityStatusAdminNotification() {
  if (reporter_) reporter_->sendLastActivityStatusAdminNotification(*this);
}
