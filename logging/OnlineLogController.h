#pragma once
// The daemon-wide session-log controller, used by the daemon's own flows (the job runner, index
// cleanup, periodic cleanup, continuous protection). One instance per process, never freed.

#include <atomic>
#include <cstdint>
#include <string>

#include "logging/OnlineLogControllerBase.h"

class OnlineLogController : public OnlineLogControllerBase {
 public:
  static OnlineLogController& SharedOnlineLogController();

  // Set: uploads are skipped and their staging folders stay.
  bool mIsLocalBackup() const { return mIsLocalBackup_; }
  void setMIsLocalBackup(bool v) { mIsLocalBackup_ = v; }

  // Posts the backup summary (backup type always 2; `backupType` is not used). False when the
  // proxy gate refuses ("Proxy Failure:Send dashboard response failed" in the daemon trace) or
  // the service did not answer with status 200.
  bool sendDashboardInfoforUser(const std::string& user, const std::string& password, long deviceType,
                                const std::string& backupStatus, const std::string& backupType,
                                const std::string& backupQuota, const std::string& backupDate,
                                const std::string& deviceName, std::int64_t fileCount, std::int64_t successCount,
                                std::int64_t failureCount, std::int64_t existingCount);

 protected:
  std::string sessionLine(const std::string& message) const override { return message + "\r\n"; }
  bool skipsUpload() const override { return mIsLocalBackup_; }

 private:
  OnlineLogController() : OnlineLogControllerBase(false) {}
  std::atomic<bool> mIsLocalBackup_{false};
};
