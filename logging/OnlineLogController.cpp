#include "logging/OnlineLogController.h"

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
  return postDashboardInfo("Proxy Failure:Send dashboard response failed", user, password, deviceType, backupStatus, 2,
                           backupQuota, backupDate, deviceName, fileCount, successCount, failureCount, existingCount);
}
