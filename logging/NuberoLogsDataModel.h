#pragma once
// The values of one operation's reports, filled by its NuberoOperationLogsController. Every field
// may be read by one thread while another writes it (the remote reporter and the notices read
// while the operation runs): each access takes the model's lock and copies.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

class NuberoLogsDataModel {
 public:
  // statusCode
  static constexpr std::int64_t kStatusSuccess = 0;  // with or without the star
  static constexpr std::int64_t kStatusFailure = 1;
  static constexpr std::int64_t kStatusCancelled = 2;
  // LogsUpdateType: why a schedule-runner controller reports.
  static constexpr std::int32_t kUpdateOperationRan = 0;
  static constexpr std::int32_t kUpdateSkippedForInteractive = 1;
  static constexpr std::int32_t kUpdateFailedDaysAlert = 4;
  static constexpr std::int32_t kUpdateSkippedOther = 5;

  NuberoLogsDataModel() = default;
  NuberoLogsDataModel(const NuberoLogsDataModel&) = delete;
  NuberoLogsDataModel& operator=(const NuberoLogsDataModel&) = delete;

#define PLOMAR_LOGS_TEXT(name, setter, appender)                \
  std::string name() const {                                    \
    std::lock_guard lock(mutex_);                               \
    return name##_;                                             \
  }                                                             \
  void setter(std::string v) {                                  \
    std::lock_guard lock(mutex_);                               \
    name##_ = std::move(v);                                     \
  }                                                             \
  void appender(const std::string& v) {                         \
    std::lock_guard lock(mutex_);                               \
    name##_ += v;                                               \
  }
#define PLOMAR_LOGS_OPTIONAL_TEXT(name, setter)                 \
  std::optional<std::string> name() const {                     \
    std::lock_guard lock(mutex_);                               \
    return name##_;                                             \
  }                                                             \
  void setter(std::optional<std::string> v) {                   \
    std::lock_guard lock(mutex_);                               \
    name##_ = std::move(v);                                     \
  }

  PLOMAR_LOGS_OPTIONAL_TEXT(profile, setProfile)
  PLOMAR_LOGS_OPTIONAL_TEXT(endTime, setEndTime)
  PLOMAR_LOGS_OPTIONAL_TEXT(pathForDetailsLogFile, setPathForDetailsLogFile)
  PLOMAR_LOGS_TEXT(status, setStatus, appendStatus)
  PLOMAR_LOGS_TEXT(startTime, setStartTime, appendStartTime)
  PLOMAR_LOGS_TEXT(operationDetailName, setOperationDetailName, appendOperationDetailName)
  PLOMAR_LOGS_TEXT(fileCountInfoStr, setFileCountInfoStr, appendFileCountInfoStr)
  PLOMAR_LOGS_TEXT(opLocation, setOpLocation, appendOpLocation)
  PLOMAR_LOGS_TEXT(dataSetcontent, setDataSetcontent, appendDataSetcontent)
  PLOMAR_LOGS_TEXT(finalStatusStr, setFinalStatusStr, appendFinalStatusStr)
  PLOMAR_LOGS_TEXT(operationTypeName, setOperationTypeName, appendOperationTypeName)
  PLOMAR_LOGS_TEXT(opExtraData, setOpExtraData, appendOpExtraData)
  PLOMAR_LOGS_TEXT(errorStr, setErrorStr, appendErrorStr)
  PLOMAR_LOGS_TEXT(isIntOrSchForBackupStr, setIsIntOrSchForBackupStr, appendIsIntOrSchForBackupStr)
  PLOMAR_LOGS_TEXT(scheduleEmailLogString, setScheduleEmailLogString, appendScheduleEmailLogString)

#undef PLOMAR_LOGS_TEXT
#undef PLOMAR_LOGS_OPTIONAL_TEXT

  std::int64_t opCode() const { return opCode_; }
  void setOpCode(std::int64_t v) { opCode_ = v; }
  std::int64_t statusCode() const { return statusCode_; }
  void setStatusCode(std::int64_t v) { statusCode_ = v; }
  bool isPowerOffAfterScheduleJobCompletion() const { return isPowerOffAfterScheduleJobCompletion_; }
  void setIsPowerOffAfterScheduleJobCompletion(bool v) { isPowerOffAfterScheduleJobCompletion_ = v; }
  std::int32_t LogsUpdateType() const { return logsUpdateType_; }
  void setLogsUpdateType(std::int32_t v) { logsUpdateType_ = v; }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> profile_, endTime_, pathForDetailsLogFile_;
  std::string status_, startTime_, operationDetailName_, fileCountInfoStr_, opLocation_, dataSetcontent_,
      finalStatusStr_, operationTypeName_, opExtraData_, errorStr_, isIntOrSchForBackupStr_,
      scheduleEmailLogString_;
  std::atomic<std::int64_t> opCode_{0};
  std::atomic<std::int64_t> statusCode_{0};
  std::atomic<bool> isPowerOffAfterScheduleJobCompletion_{false};
  std::atomic<std::int32_t> logsUpdateType_{0};
};
