// The daemon's side of the dashboard's commands: the local link, the restore-location rule, the
// account's block and the software update's road. Settings, schedule, cleanup and
// backup-set records go to the remote settings store, which writes the files the scheduler and
// the backups read; the commands have passed the administrator's lock gate before they come here.
#include "apps/PlomarDaemon/RemoteDashboardCommands.h"

#include <ctime>

#include "daemon/NuberoDaemonController.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/accounts/UserDS.h"
#include "logging/NuberoScheduleLogsController.h"
#include "operations/RestoreLocation.h"
#include "platform/Dispatch.h"
#include "platform/Text.h"
#include "remote/store/PersistentStorageReadWrite.h"

namespace {

using platform::Value;
namespace text = platform::text;

NuberoDaemonController* controller() { return NuberoDaemonController::sharedController(); }

remote::persistentStorageReadWrite& store() { return remote::persistentStorageReadWrite::persistenceInstance(); }

bool hasFieldsBeyond(const Value& record, std::initializer_list<const char*> ignored) {
  if (!record.isDictionary()) return false;
  for (const auto& [key, value] : record.asDictionary()) {
    bool skip = false;
    for (const char* i : ignored) skip = skip || key == i;
    if (!skip) return true;
  }
  return false;
}

class DaemonDashboardCommands : public remote::DashboardCommandServices {
 public:
  DaemonDashboardCommands(UserDS& registry, FolderListingAnswerer listing)
      : registry_(registry), listing_(std::move(listing)) {}

  std::optional<std::string> listLocalBackup(const std::string& profile, const std::string& user,
                                             const std::string& folder, bool polling) override {
    if (!listing_) return std::nullopt;
    return listing_(FolderListingRequest{profile, user, folder, polling});
  }

  void sendToApplication(const Value& data, const std::string& profile, const std::string& user) override {
    if (NuberoDaemonController* c = controller())
      c->sendTCPToClientSpecifiedProfileWithData(Value::dictionary({{"type", "RemoteManage"}, {"data", data}}), 1, profile,
                                                 user);
  }

  void sendToMonitor(const Value& data, const std::string& profile) override {
    if (NuberoDaemonController* c = controller())
      c->sendData(Value::dictionary({{"type", "RemoteManage"}, {"data", data}}), 1, profile);
  }

  bool applySchedulerRecord(const std::string& profile, const std::string& user, const Value& record) override {
    return store().updateSchedulerDetailsInClient(profile, user, record);
  }

  // The store writes what it can of the record; a record of no field but its channel changes nothing.
  bool applySettingsRecord(const std::string& profile, const std::string& user, const Value& record) override {
    if (!hasFieldsBeyond(record, {"channel"})) return false;
    store().updateSettingsInClient(profile, user, record);
    return true;
  }

  bool applyPeriodicCleanupRecord(const std::string& profile, const std::string& user, const Value& record) override {
    if (!hasFieldsBeyond(record, {"channel"})) return false;
    store().updatePeriodicCleanupDetailsInClient(profile, user, record);
    return true;
  }

  bool applyBackupSet(const std::vector<std::string>& paths, const std::string& kind, const std::string& profile,
                      const std::string& user) override {
    return store().updateBackupset(paths, kind, profile, user);
  }

  std::optional<std::string> confinedRestoreLocation(const std::string& path, const std::string& profile,
                                                     std::string* reason) override {
    const operations::RestoreLocationResult r = operations::checkRestoreLocation(path, profile);
    if (!r.accepted) {
      if (reason) *reason = r.reason;
      return std::nullopt;
    }
    return r.path;
  }

  void blockProfile(const std::string& user, const std::string& profile) override {
    registry_.blockForProfile(profile, true, user);
  }

  void stopPropagationChannel(const std::string& user, const std::string& profile) override {
    if (NuberoDaemonController* c = controller()) c->seams().remoteManagement->stopPropagationChannelforUser(user, profile);
  }

  // On the main queue: the notice reaches the sessions, whose reports wait on the dashboard.
  void postLastActivity(const std::string& user, const std::string& profile) override {
    platform::mainQueue().async([user, profile] {
      if (NuberoDaemonController* c = controller())
        c->seams().remoteManagement->sendLastActivityStatusNotification(std::nullopt, user, profile);
    });
  }

  bool applicationRunning(const std::string& profile) override {
    return processIDsForUserName(HVLocalizedString("ApplicationName"), profile) > 0;
  }

  void uploadLocalBackupQuota(const std::string& user, const std::string& profile) override {
    if (NuberoDaemonController* c = controller())
      if (c->seams().periodicCheck) c->seams().periodicCheck->uploadLocalBackupQuotaForUser(user, profile);
  }

  // One road whoever asks: the settings store's (the monitor, then the verified update check).
  void requestSoftwareUpdate(const std::string& profile) override { store().executeInstallOperation(profile); }

  std::optional<std::string> nextScheduledTime(const std::string& profile, const std::string&) override {
    const std::optional<ScheduleItemReportFields> next = NuberoScheduleLogsController::nextScheduledItem(profile);
    if (!next || !next->scheduleTime) return std::nullopt;
    const std::time_t t = static_cast<std::time_t>(next->scheduleTime->secondsSince1970);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%m/%d/%Y %H-%M-%S", &tm);
    return std::string(buf);
  }

 private:
  UserDS& registry_;
  FolderListingAnswerer listing_;
};

}  // namespace

std::shared_ptr<remote::DashboardCommandServices> daemonservices::makeDashboardCommandServices(
    UserDS& registry, FolderListingAnswerer listing) {
  return std::make_shared<DaemonDashboardCommands>(registry, std::move(listing));
}
