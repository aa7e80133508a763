// The end of a runner job told beyond the machine's own records: the backup summary posted to the
// service's dashboard for an online backup of a Qarn account, and the job's end handed to the
// remote sessions ("logOperationStatus" for backups, the last activity for restores).

#include "foundation/utility/HVUtility.h"
#include "legacy/core/NuberoJobRunner.h"
#include "logging/HVBackupProgressLogger.h"
#include "logging/OnlineLogController.h"
#include "platform/DateFormat.h"
#include "platform/Dispatch.h"
#include "platform/Text.h"

namespace legacy {

using platform::Value;
namespace text = platform::text;

void NuberoJobRunner::sendJobSummaryAndStatus(const std::string& statusText, const std::string& working,
                                              const std::string& folder) {
  const bool success = text::startsWith(statusText, "Success");
  const bool cancelled = text::startsWith(statusText, "Cancelled");
  if (state_.mIsQarnUser && !state_.mIsLocalBackup && !state_.mISCDPBackupRunning && !state_.isRestore &&
      state_.mTotalFileCount != 0) {
    const std::string letter = success ? "S" : text::startsWith(statusText, "Failure") ? "F" : "C";
    const double backedUp = output_.totalBackedupSize();
    const std::string size =
        backedUp > 0 ? HVUtility::formatedFileSizeAsString(static_cast<std::uint64_t>(backedUp)) : std::string("0");
    const std::string date = platform::formatDate(now(), "yyyy-MM-dd HH:mm:ss");
    const std::string user = state_.guserName, password = state_.scriptPassword;
    const std::int64_t total = state_.mTotalFileCount, done = state_.mSuccessCount, failed = state_.mFailureCount,
                       inSync = state_.mFileInSyncCount;
    // A request of up to a minute: off the strand, so the job's end is not held up by the service.
    platform::globalQueue().async([=, token = sendInFlight()] {
      if (!OnlineLogController::SharedOnlineLogController().sendDashboardInfoforUser(
              user, password, 2, letter, "Schedule Backup", size, date, folder, total, done, failed, inSync)) {
        HVBackupProgressLogger::progressLogger().logDaemonTrace("The backup summary could not be sent to the dashboard",
                                                                true);
      }
    });
  }
  if (state_.isRestore) {
    if (env_.lastActivity) {
      env_.lastActivity(success ? std::nullopt : std::optional<std::string>(working), state_.guserName,
                        state_.CurrentSchedulerUser);
    }
    return;
  }
  if (state_.mISCDPBackupRunning || !env_.postNotification) return;
  std::string profile = state_.CurrentSchedulerUser;
  if (profile.empty() && env_.consoleUser) profile = env_.consoleUser().value_or("");
  Value data = Value::dictionary(
      {{"Status", std::string(success ? "0" : cancelled ? "2" : "1") + (state_.mIsLocalBackup ? "_1" : "_0")}});
  if (!success && !working.empty()) data.set("AlertString", working);
  env_.postNotification("logOperationStatus", Value::dictionary({{"UserName", state_.gNuberoUserName},
                                                                 {"ProfileName", profile},
                                                                 {"Type", "BackupStatus"},
                                                                 {"Data", data}}));
}

std::shared_ptr<void> NuberoJobRunner::sendInFlight() {
  {
    std::lock_guard lock(sendsInFlight_->mutex);
    ++sendsInFlight_->count;
  }
  // Never null, so a token tests true; the last copy of it ends the send.
  return std::shared_ptr<void>(sendsInFlight_.get(), [sends = sendsInFlight_](void*) {
    {
      std::lock_guard lock(sends->mutex);
      --sends->count;
    }
    sends->done.notify_all();
  });
}

void NuberoJobRunner::waitForSendsInFlight() {
  std::unique_lock lock(sendsInFlight_->mutex);
  sendsInFlight_->done.wait(lock, [this] { return sendsInFlight_->count == 0; });
}

}  // namespace legacy
