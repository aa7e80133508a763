#pragma once
// The per-operation session-log controller, owned by an interactive operation controller or by
// the operation reports writer. Beyond the shared behaviour it keeps the session texts of an
// upload that failed for a network, password or maintenance reason in "FailedUploads" and sends
// them with the next upload, removes the lines of transferred files from the session text, and
// posts the summary with a numeric operation type.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/text/AtomicText.h"
#include "logging/OnlineLogControllerBase.h"

class ClientOnlineLogController : public OnlineLogControllerBase {
 public:
  static constexpr const char* kFailedUploadsFolder = "FailedUploads";

  ClientOnlineLogController() : OnlineLogControllerBase(true) {}
  ~ClientOnlineLogController() override;

  std::string mpcName() const { return mpcName_.get(); }
  void setMpcName(std::string v) { mpcName_.set(std::move(v)); }
  std::string errorText() const { return errorText_.get(); }

  void errorOccuredDuringOperation(const std::string& error) override { errorText_.set(error); }
  // True when the kept error text says "password mismatch" (this case only), or, in any case,
  // "Network is unreachable", "io timeout after", "Operation timed out", "Network is down" or
  // "account is under maintenance".
  bool shouldConsiderFailedUpload() const;
  // Rewrites the session text file without the lines that hold "File: " followed by one of `paths`.
  void removeSuccessFileEntries(const std::vector<std::string>& paths);
  // "Backup" 1 ... "Schedule Restore" 11; 0 for any other name.
  static long getOperationType(const std::string& name);

  // Posts the backup summary with backup_type = getOperationType(backupType). False when the
  // proxy gate refuses ("Proxy Failure:Send dashboard info for user failed" in the daemon trace)
  // or the service did not answer with status 200.
  bool sendDashboardInfoforUser(const std::string& user, const std::string& password, long deviceType,
                                const std::string& backupStatus, const std::string& backupType,
                                const std::string& backupQuota, const std::string& backupDate,
                                const std::string& deviceName, std::int64_t fileCount, std::int64_t successCount,
                                std::int64_t failureCount, std::int64_t existingCount);

 protected:
  std::string sessionLine(const std::string& message) const override;
  std::string stageFailedUploads(const std::string& uploadFolder, const std::string& staging,
                                 const std::string& machine) override;
  void afterUpload(const std::string& uploadFolder, const std::string& staging, const std::string& machine,
                   bool ran) override;
  void beforeUpload() override { errorText_.set(""); }

 private:
  AtomicText mpcName_;
  AtomicText errorText_;
};
