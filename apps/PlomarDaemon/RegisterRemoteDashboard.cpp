// The daemon's side of the dashboard's commands: the local link, the restore-location rule, the
// account's block and the software update's road. Settings, schedule, cleanup and
// backup-set records go to the remote settings store, which writes the files the scheduler and
// the backups read; the commands have passed the administrator's lock gate before they come here.
//
// Remote management's dashboard side besides: the notices each profile's session reports in order,
// the standing alerts, the set-size pushes and the Qarn controllers' status pushes.
#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "apps/PlomarDaemon/RemoteManagement.h"
#include "daemon/NuberoDaemonController.h"
#include "foundation/accounts/UserDS.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "logging/NuberoOperationLogsController.h"
#include "logging/NuberoScheduleLogsController.h"
#include "operations/NuberoCoreOperationsCoordinator.h"
#include "operations/RestoreLocation.h"
#include "platform/Dispatch.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/Text.h"
#include "qarn/manager/QarnOperationManager.h"
#include "remote/dashboard/DashboardAlerts.h"
#include "remote/dashboard/RemoteDashboardLogs.h"
#include "remote/store/PersistentStorageReadWrite.h"
#include "schedule/SchedulesArchive.h"

namespace daemonservices::remotewiring {

using platform::Value;
namespace text = platform::text;

namespace {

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

std::shared_ptr<remote::DashboardCommandServices> makeDashboardCommandServices(UserDS& registry,
                                                                             FolderListingAnswerer listing) {
  return std::make_shared<DaemonDashboardCommands>(registry, std::move(listing));
}

// The standing alerts and last backup status of a profile, as the dashboard records carry them.
std::string sessionAlertsOf(const std::string&, const std::string& profile) {
  const std::string home = homeOfProfile(profile);
  return home.empty() ? std::string() : remote::alerts::sessionAlertText(home);
}
std::string adminAlertsOf(const std::string&, const std::string& profile) {
  const std::string home = homeOfProfile(profile);
  return home.empty() ? std::string() : remote::alerts::adminAlertText(home);
}
std::string lastBackupStatusOf(const std::string&, const std::string& profile) {
  const std::string home = homeOfProfile(profile);
  return home.empty() ? std::string() : remote::alerts::getLastBackupStatus(home).value_or("");
}

// The session of a profile, for the backup status pushes of the Qarn controllers.
std::shared_ptr<remote::ConnectedChannels> RemoteManagement::statusSessionOf(const std::string& profile) const {
  return sessionOf(profile);
}

// The dashboard's local-backup listings, for the sessions made from now on.
void RemoteManagement::setFolderListingAnswerer(FolderListingAnswerer answerer) {
  std::lock_guard<std::mutex> lock(mutex_);
  folderListing_ = std::move(answerer);
}

void RemoteManagement::postNotification(const std::string& name, const Value& info) {
  if (name == "logOperationStatus") {
    // The poster is often an operation ending: it never waits on the dashboard (a deletion
    // waits for that ending). Each profile's notices keep their order.
    for (const auto& session : sessions())
      noticeQueueOf(session->profileName()).async([session, info] {
        session->updateLogs(info);
        session->logOperationStatus(info);
      });
    notifyAdminConsoles(info);
  } else if (name == "reregisterForAccountDashboard") {
    // The registration is a request; the poster's thread does not wait for it.
    for (const auto& session : sessions())
      platform::globalQueue().async([session] { session->reregisterForAccountDashboard(); });
  }
}

void RemoteManagement::sendLastActivityStatusNotification(const std::optional<std::string>& error,
                                                          const std::string& user, const std::string& profile) {
  Value info = Value::dictionary({{"UserName", user}, {"ProfileName", profile}, {"Type", "LastActivity"}});
  if (error) info["Data"] = Value::dictionary({{"AlertString", *error}});
  postNotification("logOperationStatus", info);
}

// The set's size details to the dashboard: queued for its store when asked, then the set's
// record on the websocket (whose entries carry the sizes).
void RemoteManagement::updateBackupSetSizeDetailsForBackupType(bool online, const std::string& user,
                                                               const std::string& profile, const Value& details,
                                                               bool shouldUpdateDB) {
  const std::shared_ptr<remote::ConnectedChannels> session = sessionOf(profile);
  if (!session || session->userName() != user) return;
  platform::globalQueue().async([session, online, details, shouldUpdateDB] {
    const bool polling = session->shouldFollowPollingFlow();
    if (shouldUpdateDB && !polling && session->persistence())
      session->persistence()->addBackupSetDetailsToPersistentQueue(online ? "online" : "local");
    if (shouldUpdateDB && session->persistence()) session->persistence()->updatePersistentStorage();
    if (polling) return;
    session->pushDataForChannel(online ? "defaultbackupset" : "localbackupset", std::nullopt);
    remoteTrace(text::format("Push Size CalCulation details for user:%@ profile:%@ info %@",
                             {session->userName(), session->profileName(), platform::json::serialize(details)}));
  });
}

// A job of the profile's schedule store is the service user's on that profile.
bool RemoteManagement::isScheduleExistForUser(const std::string& userField, const std::string& profile) {
  const std::optional<SchedulesArchive::Items> items = SchedulesArchive::forAccount(profile).read();
  return items && std::any_of(items->begin(), items->end(),
                              [&](const NuberoScheduleItem& item) { return item.username == userField; });
}

// Alerts the dashboard shows for a profile whose settings miss what a backup relies on.
void RemoteManagement::sendAlertStatusOnOverInstallationForUser(const std::string& user, const std::string& profile) {
  std::optional<std::string> home;
  for (const auto& [h, name] : homeDirProfile())
    if (name == profile) home = h;
  if (!home || !text::isSafePathComponent(user)) return;
  if (platform::fileio::exists(text::format(HVLocalizedString("lastOperationStatus"), {*home}))) return;
  const std::optional<Value> settings =
      platform::plist::readFile(text::format(HVLocalizedString("NotificationDetailsFilePath"), {*home, user}));
  Value alerts = Value::array();
  auto add = [&](const char* line) {
    alerts.push_back(Value::dictionary({{"AlertString", line}, {"AlertOperation", true}}));
  };
  if (!settings || !(*settings)["desktopNotfnState"].toBool()) add("Show desktop notification option is not selected");
  if (!settings || !(*settings)["startMissedJobState"].toBool())
    add("Start the missed backup when computer is turned on option is not selected");
  if (!isScheduleExistForUser(user + ": " + profile, profile)) add("There are no scheduled jobs");
  if (alerts.asArray().empty()) return;
  postNotification("logOperationStatus", Value::dictionary({{"ProfileName", profile},
                                                            {"UserName", user},
                                                            {"Type", "RegisterAlerts"},
                                                            {"Data", alerts}}));
}

platform::SerialQueue& RemoteManagement::noticeQueueOf(const std::string& profile) {
  std::lock_guard<std::mutex> lock(noticeMutex_);
  std::unique_ptr<platform::SerialQueue>& queue = noticeQueues_[profile];
  if (!queue) queue = std::make_unique<platform::SerialQueue>("remote notices " + profile);
  return *queue;
}

FolderListingAnswerer RemoteManagement::folderListing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return folderListing_;
}

void registerDashboardReporting(const std::shared_ptr<RemoteManagement>& service) {
  // The Qarn managers and controllers push their backup status into the profile's own session;
  // a profile without a session (or whose session serves another account) gets no push.
  std::weak_ptr<RemoteManagement> weak = service;
  QarnOperationManager::setStatusChannelLookup(
      [weak](const std::string& user, const std::string& profile) -> std::optional<QarnStatusChannel> {
        const std::shared_ptr<RemoteManagement> self = weak.lock();
        if (!self) return std::nullopt;
        const std::shared_ptr<remote::ConnectedChannels> session = self->statusSessionOf(profile);
        if (!session || session->userName() != user) {
          remoteTrace("No dashboard session for the backup status of user " + user + " profile " + profile);
          return std::nullopt;
        }
        QarnStatusChannel channel;
        channel.serverIP = session->serverIP();
        const std::string port = session->portNo();
        channel.port = port.empty() ? 443u : static_cast<unsigned>(std::strtoul(port.c_str(), nullptr, 10));
        channel.serverTime = session->serverTime();
        channel.macID = session->macID();
        channel.keptStatusForResend = [weakSession = std::weak_ptr<remote::ConnectedChannels>(session)](bool tokenRefused) {
          if (auto s = weakSession.lock()) s->resendKeptLastBackupStatus(tokenRefused);
        };
        return channel;
      });
  // Live progress and the last status of every operation reach the profile's session.
  remote::RemoteDashboardLogs::Environment logs;
  logs.sessionOf = [weak](const std::string& profile) -> std::shared_ptr<remote::ConnectedChannels> {
    const std::shared_ptr<RemoteManagement> self = weak.lock();
    return self ? self->statusSessionOf(profile) : nullptr;
  };
  logs.postNotification = [weak](const std::string& name, const Value& info) {
    if (const std::shared_ptr<RemoteManagement> self = weak.lock()) self->postNotification(name, info);
  };
  logs.runningOnlineBackup = [](const std::string& user, const std::string& profile) {
    return operations::NuberoCoreOperationsCoordinator::sharedCoordinator()
        .currentOperationDetailsForUser(user, 0, profile)
        .has_value();
  };
  NuberoOperationLogsController::setRemoteReporter(std::make_shared<remote::RemoteDashboardLogs>(std::move(logs)));
}

}  // namespace daemonservices::remotewiring
