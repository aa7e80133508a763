#include "logging/OnlineLogController.h"

#include "foundation/DomainResponseHandler.h"
#include "logging/BackupSummaryPost.h"
#include "logging/HVBackupProgressLogger.h"

OnlineLogController& OnlineLogController::SharedOnlineLogController() {
  static OnlineLogController* const shared = new OnlineLogController();  // never freed
  return *shared;
}

bool OnlineLogController::sendDashboardInfoforUser(const std::string& user, const std::string& password,
                                                   long deviceType, const std::string& backupStatus,
                                                   const std::string& /*backupType*/, const std::string& backupQuota,
                                                   const std::string& backupDate, const std::string& deviceName,
                                                   std::int64_t fileCount, std::int64_t successCount,
                                                   std::int64_t failureCount, std::int64_t existingCount) {
  if (!DomainResponseHandler::isValidResponse()) {
    HVBackupProgressLogger::progressLogger().logDaemonTrace("Proxy Failure:Send dashboard response failed", true);
    return false;
  }
  BackupSummaryPost::Summary s;
  s.userName = user;
  s.password = password;
  s.deviceType = deviceType;
  s.backupStatus = backupStatus;
  s.backupType = 2;
  s.backupQuota = backupQuota;
  s.backupDate = backupDate;
  s.deviceName = deviceName;
  s.fileCount = fileCount;
  s.successCount = successCount;
  s.failureCount = failureCount;
  s.existingCount = existingCount;
  return BackupSummaryPost::post(s);
}
