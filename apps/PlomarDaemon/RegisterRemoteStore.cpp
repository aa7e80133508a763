// The remote settings store's link to the running daemon: peer messages through the local link,
// and the daemon services that act on what the dashboard changed.

#include <memory>

#include "apps/PlomarDaemon/DaemonServices.h"
#include "apps/PlomarDaemon/RemoteManagement.h"
#include "daemon/NuberoDaemonController.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/accounts/UserDS.h"
#include "platform/AccountRights.h"
#include "platform/Dispatch.h"
#include "platform/HostPaths.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "remote/session/ConnectedChannels.h"
#include "remote/store/PersistentStorageReadWrite.h"

namespace {

using platform::Value;

using daemonservices::remotewiring::controller;
using daemonservices::remotewiring::remoteTrace;

class DaemonStoreDelegate : public remote::PersistentStorageDelegate {
 public:
  explicit DaemonStoreDelegate(UserDS& registry) : registry_(registry) {}

  void sendData(const Value& message, long tag, const std::optional<std::string>& profile,
                const std::string& user) override {
    if (NuberoDaemonController* c = controller()) c->sendData(message, tag, profile, user);
  }
  void sendTCPToClientSpecifiedProfileWithData(const Value& message, long tag, const std::string& profile,
                                               const std::string& user) override {
    if (NuberoDaemonController* c = controller()) c->sendTCPToClientSpecifiedProfileWithData(message, tag, profile, user);
  }
  void sendToMonitor(const Value& message, long tag, const std::optional<std::string>& profile) override {
    if (NuberoDaemonController* c = controller()) c->sendData(message, tag, profile);
  }
  std::string consoleUserName() override {
    NuberoDaemonController* c = controller();
    return c ? c->consoleUserNameformultipleprofileName().value_or("") : std::string();
  }
  int typeOfUser(const std::string& user) override { return static_cast<int>(registry_.typeOfUser(user)); }
  bool isRealDedupUser(const std::string& user, const std::string& profile) override {
    return HVUtility::isRealDedupUser(user, profile);
  }
  void receivedCDPUpdateMessageWithDetails(const Value& details) override {
    if (auto cdp = cdpController()) cdp->receivedCDPUpdateMessageWithDetails(details);
  }
  void cdpExcludeChanged(const std::string& user) override {
    if (auto cdp = cdpController(); cdp && cdp->userName() == user && cdp->isCDPRunning()) cdp->excludeChanged();
  }
  void cdpChangeBackupSetArray(const std::string& user) override {
    if (auto cdp = cdpController(); cdp && cdp->userName() == user) cdp->changeBackupSetArray();
  }
  // A dedup account's exclusions changed on the dashboard: the catalogue's skip marks follow,
  // continuous protection reloads its set, and the walk and backup start again.
  void excludeSettingsChangesObservedForDedupUserFromRemote(const Value& details) override {
    const std::string user = details["UserName"].toString(), profile = details["Profile"].toString();
    if (NuberoDaemonController* c = controller()) c->seams().enumeration->updateCacheDBSkip(user, profile);
    cdpChangeBackupSetArray(user);
    onMain([user, profile](NuberoDaemonController& c) {
      c.seams().operationEntry->stopBackupAndRestartEnumerationAndBackupWithDetails(
          Value::dictionary({{"userName", user}, {"profileName", profile}, {"cancelType", 4}}));
    });
  }
  void receivedBandwidthThrottleChangedMessageWithDetails(const Value& details) override {
    onMain([details](NuberoDaemonController& c) { c.seams().operationEntry->bandwidthThrottleChanged(details); });
  }
  void enumerationNowFromSetting(const std::string& user, const std::string& profile) override {
    onMain([user, profile](NuberoDaemonController& c) { c.seams().enumeration->enumerationNowFromSetting(user, profile); });
  }
  void initiateBackupTimer(const Value& details) override {
    onMain([details](NuberoDaemonController& c) { c.seams().backupTimers->initiateBackupTimer(details); });
  }
  void updateCacheDBSkip(const std::string& user, const std::string& profile) override {
    if (NuberoDaemonController* c = controller()) c->seams().enumeration->updateCacheDBSkip(user, profile);
  }
  void stopBackupAndRestartEnumerationAndBackupWithDetails(const Value& details) override {
    onMain([details](NuberoDaemonController& c) {
      c.seams().operationEntry->stopBackupAndRestartEnumerationAndBackupWithDetails(details);
    });
  }
  bool isMonitorRunningForConsoleUser() override {
    const std::string console = consoleUserName();
    return !console.empty() &&
           processIDsForUserName(platform::text::lastPathComponent(HVLocalizedString("MonitorExecPath")), console) > 0;
  }
  // The monitor runs as the console user in that user's session, never as root.
  bool launchMonitorForConsoleUser() override {
    const std::string console = consoleUserName();
    const auto rights = console.empty() ? std::nullopt : platform::accountRightsOf(console);
    if (!rights || rights->isRoot()) {
      remoteTrace("Monitor not started: no console user to start it as");
      return false;
    }
    platform::ProcessOptions options;
    options.executable = HVLocalizedString("MonitorExecPath");
    options.uid = rights->uid;
    options.gid = rights->gid;
    const std::string home = platform::hostpaths::homeForUser(console).value_or("/");
    options.workingDirectory = home;
    options.extraEnvironment = {{"HOME", home},
                                {"USER", console},
                                {"LOGNAME", console},
                                {"XDG_RUNTIME_DIR", "/run/user/" + std::to_string(rights->uid)}};
    options.standardOutput = platform::ProcessOutput::null();
    options.standardError = platform::ProcessOutput::null();
    std::string error;
    if (platform::Process::spawn(options, &error)) return true;
    remoteTrace("Monitor not started: " + error);
    return false;
  }
  void initializePersistenceForProfile(const std::string& profile) override {
    auto session = std::dynamic_pointer_cast<remote::ConnectedChannels>(registry_.connChannelForProfile(profile));
    if (session && session->persistence()) session->persistence()->initializePersistence();
  }
  void stopBackgroundSizeCalculator(bool online) override {
    NuberoDaemonController* c = controller();
    if (!c) return;
    if (online) c->stopOnlineBackgroundSizeCalculator();
    else c->stopLocalBackgroundSizeCalculator();
  }
  void deduplicationCheckMethodWithDetails(const Value& details) override {
    onMain([details](NuberoDaemonController& c) { c.seams().serverIndex->deduplicationCheckMethodWithDetails(details); });
  }
  // The current service account's device record; the machine's own when that cannot be read.
  std::optional<std::string> currentDeviceId() override {
    NuberoDaemonController* c = controller();
    if (!c) return std::nullopt;
    for (int kind : {116, 117}) {
      const std::string path = c->pathForApplicationFile(kind);
      if (const std::optional<Value> info = path.empty() ? std::nullopt : platform::plist::readFile(path))
        return (*info)["device_id"].toString();
    }
    return std::nullopt;
  }
  // In the polling flow the refusal is a failure record of the set, kept in the session's journal
  // until the dashboard took it.
  void backupSetPathsRefused(const std::string& user, const std::string& profile, const std::string& type,
                             const std::vector<std::string>& paths) override {
    auto session = std::dynamic_pointer_cast<remote::ConnectedChannels>(registry_.connChannelForProfile(profile));
    if (!session || session->userName() != user || !session->persistence()) {
      remoteTrace(platform::text::format("Backup set refusal not sent: no session for User: %@ Profile: %@",
                                         {user, profile}));
      return;
    }
    if (!session->shouldFollowPollingFlow()) {
      // The dashboard's database keeps no failure records: the set's record, as kept, tells it.
      remoteTrace(platform::text::format("Backup set paths refused for User: %@ Profile: %@: %@",
                                         {user, profile, platform::text::join(paths, ", ")}));
      session->persistence()->addBackupSetDetailsToPersistentQueue(type == "LocalBackupSet" ? "local" : "online");
      session->persistence()->updatePersistentStorage();
      return;
    }
    Value list = Value::array();
    for (const std::string& p : paths) list.push_back(p);
    const std::string set = (type == "LocalBackupSet" ? "LocalBackupSet_" : "Default BackupSet_") + profile;
    session->persistence()->addRecord(
        "BackupSetFailure", Value::dictionary({{"bkpsetname", set},
                                               {"status", "failed"},
                                               {"reason", "not readable by the account"},
                                               {"paths", list},
                                               {"time", static_cast<std::int64_t>(platform::Date::now().secondsSince1970)}}));
    session->persistence()->updatePersistentStorage();
  }

 private:
  static std::shared_ptr<CDPBackupController> cdpController() {
    NuberoDaemonController* c = controller();
    return c ? c->qarnCDPBackupController() : nullptr;
  }
  template <typename F>
  static void onMain(F f) {
    platform::mainQueue().async([f] {
      if (NuberoDaemonController* c = controller()) f(*c);
    });
  }
  UserDS& registry_;
};

}  // namespace

void daemonservices::registerRemoteSettingsStore(UserDS& registry) {
  remote::persistentStorageReadWrite::persistenceInstance().setDelegate(std::make_shared<DaemonStoreDelegate>(registry));
  daemonservices::noteRegistered("remote settings store");
}
