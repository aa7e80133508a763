// Remote management: one session per signed-in profile whose account uses the dashboard, made
// at daemon start and rebuilt after a sign-in or when the network comes back.
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "apps/PlomarDaemon/DaemonServices.h"
#include "apps/PlomarDaemon/RemoteDashboardCommands.h"
#include "daemon/NuberoDaemonController.h"
#include "foundation/DeploymentSettings.h"
#include "foundation/HVLocalizedString.h"
#include "foundation/HVUtility.h"
#include "foundation/NSStringHalvernExtension.h"
#include "foundation/URLConnection.h"
#include "foundation/UserDS.h"
#include "platform/Dispatch.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "qarn/QarnOperationManager.h"
#include "logging/NuberoOperationLogsController.h"
#include "operations/NuberoCoreOperationsCoordinator.h"
#include "remote/ConnectedChannels.h"
#include "remote/RemoteDashboardLogs.h"
#include "remote/PersistentStorageReadWrite.h"

namespace {

using platform::Value;
namespace text = platform::text;

void remoteTrace(const std::string& line) { platform::trace(platform::TraceKind::Remote, line, true); }
NuberoDaemonController* controller() { return NuberoDaemonController::sharedController(); }

// The dashboard servers listen on 443; an installation (or a test) may name another port.
std::string remotePort() {
  const std::string port = DeploymentSettings::stringValue("RemoteManagePort").value_or("");
  return port.empty() ? "443" : port;
}

// A daemon started again within this many seconds of the last start holds remote management
// back as long (tests shorten it).
long long restartGuardSeconds() {
  const std::string text = DeploymentSettings::stringValue("RemoteRestartGuardSeconds").value_or("");
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return 120;
  return std::stoll(text);
}

class RemoteManagement : public RemoteManagementService, public std::enable_shared_from_this<RemoteManagement> {
 public:
  explicit RemoteManagement(UserDS& registry) : registry_(registry) {}

  // The session of a profile, for the backup status pushes of the Qarn controllers.
  std::shared_ptr<remote::ConnectedChannels> statusSessionOf(const std::string& profile) const {
    return sessionOf(profile);
  }

  // The dashboard's local-backup listings, for the sessions made from now on.
  void setFolderListingAnswerer(FolderListingAnswerer answerer) override {
    std::lock_guard<std::mutex> lock(mutex_);
    folderListing_ = std::move(answerer);
  }

  // Sessions reach the controller through its shared instance.
  void setDaemonControllerInstance(NuberoDaemonController&) override {}

  void startRemoteManage() override {
    NuberoDaemonController* c = controller();
    if (!c) return;
    if (heldBackAfterQuickRestart(*c)) return;
    for (const auto& [home, profile] : c->homeDirProfile()) startProfile(home, profile, true);
  }

  void postNotification(const std::string& name, const Value& info) override {
    if (name == "logOperationStatus") {
      for (const auto& session : sessions()) {
        session->updateLogs(info);
        session->logOperationStatus(info);
      }
    } else if (name == "reregisterForAccountDashboard") {
      // The registration is a request; the poster's thread does not wait for it.
      for (const auto& session : sessions())
        platform::globalQueue().async([session] { session->reregisterForAccountDashboard(); });
    }
  }

  void networkReachability(const Value& info) override {
    for (const auto& session : sessions()) session->networkReachability(info);
  }
  void receiveSleepNotification() override {
    for (const auto& session : sessions()) session->receivedSleepWake(true);
  }
  void receiveWakeNotification() override {
    for (const auto& session : sessions()) session->receivedSleepWake(false);
  }

  void resetRemoteOnLoginForUser(const std::string& user, const std::string& profile) override {
    std::shared_ptr<remote::ConnectedChannels> session = sessionOf(profile);
    const std::optional<Value> details = lastLoginDetails(profile);
    if (session && session->userName() == user && details &&
        (*details)["remote_manage_server_https"].toString() == session->serverIP())
      return;
    platform::globalQueue().async([this, user, profile] { resetRemoteForUser(user, profile); });
  }

  void stopConnectedChannelForUser(const std::string& user) override {
    platform::trace(platform::TraceKind::Daemon, text::format("Stopping the connected channels of user %@", {user}));
    for (const auto& [profile, session] : sessionsByProfile()) {
      if (session->userName() != user) continue;
      remoteTrace(text::format("Machine adopted :stopping and removing connected channel for User:%@ in Profile:%@ ",
                               {user, profile}));
      removeSession(profile);
    }
  }

  void sendLastActivityStatusNotification(const std::optional<std::string>& error, const std::string& user,
                                          const std::string& profile) override {
    Value info = Value::dictionary({{"UserName", user}, {"ProfileName", profile}, {"Type", "LastActivity"}});
    if (error) info["Data"] = Value::dictionary({{"AlertString", *error}});
    postNotification("logOperationStatus", info);
  }

  // The profiles whose sessions serve `user`.
  std::vector<std::string> profilesOfUser(const std::string& user) const {
    std::vector<std::string> out;
    for (const auto& [profile, session] : sessionsByProfile())
      if (session->userName() == user) out.push_back(profile);
    return out;
  }

  std::string sessionUserName(const std::shared_ptr<RemoteSession>& session) override {
    auto s = std::dynamic_pointer_cast<remote::ConnectedChannels>(session);
    return s ? s->userName() : std::string();
  }

  // Every session's threads end with the service.
  ~RemoteManagement() override {
    for (const auto& [profile, session] : sessionsByProfile()) removeSession(profile);
  }

 private:
  std::optional<Value> lastLoginDetails(const std::string& profile) const {
    NuberoDaemonController* c = controller();
    if (!c) return std::nullopt;
    for (const auto& [home, name] : c->homeDirProfile())
      if (name == profile) return platform::plist::readFile(text::format(HVLocalizedString("LastUserLoginDetailsFilePath"), {home}));
    return std::nullopt;
  }

  // The start-guard record keeps the last start that was not held back; a start within the guard
  // of it starts nothing now and rebuilds every profile once the guard has passed.
  bool heldBackAfterQuickRestart(NuberoDaemonController& c) {
    c.setIsDaemonStartedWithin5mins(false);
    const long long guard = restartGuardSeconds();
    const std::string path = HVLocalizedString("RemoteLoginCount");
    const std::optional<Value> record = platform::plist::readFile(path);
    const std::optional<platform::Date> last =
        record ? (*record)["lastTimeDaemonStarted"].asDate() : std::optional<platform::Date>();
    const platform::Date now = platform::Date::now();
    if (!last || static_cast<long long>(now.secondsSince1970 - last->secondsSince1970) > guard) {
      if (!platform::plist::writeFile(path, Value::dictionary({{"lastTimeDaemonStarted", now}})))
        remoteTrace("Could not record the daemon start for the restart guard");
      return false;
    }
    c.setIsDaemonStartedWithin5mins(true);
    remoteTrace("Daemon restarted within  2 mins.");
    remoteTrace("Skipping Remote Manage due to Daemon Quit within  2 mins.");
    std::weak_ptr<RemoteManagement> self = weak_from_this();
    platform::after(std::chrono::seconds(guard), [self] {
      if (auto service = self.lock()) service->startRemoteMangeAdminPostSkipping();
    });
    return true;
  }

  void startRemoteMangeAdminPostSkipping() {
    NuberoDaemonController* c = controller();
    if (!c) return;
    remoteTrace(c->isDaemonStartedWithin5mins() ? "Resetting isDaemonStartedWithin5mins to NO for login script call "
                                                : "Restarting all remote and admin channel after notifiaction fallback "
                                                  "mechanism");
    c->setIsDaemonStartedWithin5mins(false);
    platform::globalQueue().async([self = shared_from_this()] {
      NuberoDaemonController* c = controller();
      if (!c) return;
      for (const auto& [home, profile] : c->homeDirProfile()) {
        const std::optional<Value> details =
            platform::plist::readFile(text::format(HVLocalizedString("LastUserLoginDetailsFilePath"), {home}));
        if (!details || !(*details)["isQarn"].toBool()) continue;
        const std::string user = accountName(*details);
        if (user.empty() || !text::isSafePathComponent(user)) continue;
        if (platform::fileio::exists(text::format(HVLocalizedString("MachineAdoptStatus"), {user}))) {
          platform::trace(platform::TraceKind::Daemon,
                          text::format("Machine adopted. Hence, not started Remote manage Admin post skip  for user : %@ ",
                                       {user}));
          continue;
        }
        self->resetRemoteForUser(user, profile);
        self->stopAndStartAdminChannelforUser(user, profile, std::nullopt);
      }
    });
  }

  static std::string accountName(const Value& details) {
    const std::string name = details["NuberoUsername"].toString();
    return name.empty() ? details["Username"].toString() : name;
  }

  void resetRemoteForUser(const std::string& user, const std::string& profile) {
    std::lock_guard<std::mutex> serial(resetMutex_);
    if (sessionOf(profile)) {
      remoteTrace("resetRemoteForUser stopping and removing previous connected channel");
      removeSession(profile);
      std::this_thread::sleep_for(std::chrono::seconds(10));
    }
    NuberoDaemonController* c = controller();
    if (!c) return;
    for (const auto& [home, name] : c->homeDirProfile())
      if (name == profile) startProfile(home, profile, false);
    (void)user;
  }

  void startProfile(const std::string& home, const std::string& profile, bool daemonStart) {
    const std::optional<Value> details =
        platform::plist::readFile(text::format(HVLocalizedString("LastUserLoginDetailsFilePath"), {home}));
    if (!details || !(*details)["isQarn"].toBool()) return;
    const std::string user = accountName(*details);
    if (user.empty() || !text::isSafePathComponent(user)) return;
    if (platform::fileio::exists(text::format(HVLocalizedString("MachineAdoptStatus"), {user}))) {
      platform::trace(platform::TraceKind::Daemon,
                      text::format("Machine adopted. Hence, not started remote manage for user : %@ ", {user}));
      return;
    }
    registry_.setRemoteLoginScriptDictForUser(user, profile, platform::Date::now());
    const std::string server = (*details)["remote_manage_server_https"].toString();
    if (server.empty()) {
      remoteTrace(text::format("Remote Manage server not found (is new flow ) for user %@ profile %@", {user, profile}));
      return;
    }
    if (daemonStart) {
      if (auto existing = sessionOf(profile); existing && existing->userName() == user) {
        remoteTrace(text::format("ConnectedChannel already created for user %@ profile %@", {user, profile}));
        return;
      }
    }
    const std::string password = (*details)["Password"].toString();
    const std::optional<std::string> token = fetchServerTime(server, user, password);
    std::string parent;
    if (NuberoDaemonController* c = controller(); c && c->seams().accountHelpers->validateUser(*details))
      parent = (*details).contains("ParentAccount") ? (*details)["ParentAccount"].toString() : user;
    Value params = Value::dictionary({{"userName", user},
                                      {"profileName", profile},
                                      {"remote_manage_server_https", server},
                                      {"passwd", password},
                                      {"disableState", false},
                                      {"parentName", HVUtility::modifyHalvernUserName(parent)}});
    if (token) params["RemoteServerTime"] = *token;
    createConnectedChannelWithInfo(params);
  }

  // The web login script's token; none when it gives none.
  std::optional<std::string> fetchServerTime(const std::string& server, const std::string& user,
                                             const std::string& scrambledPassword) const {
    URLRequest request(webLoginBase(server) + "/nubero/viewjsp/RemoteLogin.jsp");
    request.HTTPMethod = "POST";
    request.setValue(HVUtility::getUserAgent(), "User-Agent");
    request.setValue("application/x-www-form-urlencoded", "Content-Type");
    request.HTTPBody =
        "uid=" + NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(user) + "&pwd=" +
        NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(
            NSStringHalvernExtension::decryptedString(scrambledPassword));
    request.timeoutInterval = 100;
    URLConnection connection;
    std::optional<URLResponse> response;
    std::optional<URLError> error;
    const std::optional<std::string> body = connection.sendSynchronousRequest(request, &response, &error);
    if (error)
      remoteTrace(text::format("Error code : %ld  while fetching server time User: %@", {std::to_string(error->code), user}));
    if (!body) return std::nullopt;
    const std::optional<Value> json = platform::json::parse(*body);
    if (!json || !(*json)["token"].isString() || (*json)["token"].asString().empty()) return std::nullopt;
    return (*json)["token"].asString();
  }

  static std::string webLoginBase(const std::string& server) {
    const std::string host = DeploymentSettings::stringValue("RemoteLoginHost").value_or("");
    return "https://" + (host.empty() ? server + ":" + remotePort() : host);
  }

  void createConnectedChannelWithInfo(const Value& params) {
    const std::string profile = params["profileName"].toString();
    const std::string server = params["remote_manage_server_https"].toString();
    remote::ConnectedChannels::Environment env;
    env.receivedCoreOperationMessage = [](const Value& request) {
      platform::mainQueue().async([request] {
        if (NuberoDaemonController* c = controller()) c->seams().operationEntry->receivedCoreOperationMessageWithDetails(request);
      });
    };
    env.typeOfUser = [this](const std::string& user) { return static_cast<int>(registry_.typeOfUser(user)); };
    env.isNetworkRechable = [] {
      NuberoDaemonController* c = controller();
      return c && c->isNetworkRechable();
    };
    env.restartRemoteManage = [this](const std::string& user, const std::string& profile) {
      platform::globalQueue().async([this, user, profile] { resetRemoteForUser(user, profile); });
    };
    env.sendToMonitor = [](const Value& message, long tag, const std::string& profile) {
      if (NuberoDaemonController* c = controller()) c->sendData(message, tag, profile);
    };
    env.stopAllOperationOnMachineAdopt = [](const std::string& user, const std::string& deviceId) {
      platform::mainQueue().async([user, deviceId] {
        if (NuberoDaemonController* c = controller()) c->stopAllOperationOnMachineAdoptforUser(user, deviceId);
      });
    };
    env.profilesOfUser = [this](const std::string& user) { return profilesOfUser(user); };
    env.dedupBackupSetChanged = [](const std::string& user, const std::string& profile) {
      NuberoDaemonController* c = controller();
      if (!c) return;
      c->seams().enumeration->updateCacheDBSkip(user, profile);
      if (auto cdp = c->qarnCDPBackupController(); cdp && cdp->userName() == user && cdp->profileName() == profile)
        cdp->changeBackupSetArray();
      platform::mainQueue().async([user, profile] {
        if (NuberoDaemonController* c = controller())
          c->seams().operationEntry->stopBackupAndRestartEnumerationAndBackupWithDetails(
              Value::dictionary({{"userName", user}, {"profileName", profile}, {"cancelType", 5}}));
      });
    };
    env.commands = daemonservices::makeDashboardCommandServices(registry_, folderListing());
    env.webLoginBase = webLoginBase(server);
    env.portNo = remotePort();
    env.dashboardRecords = remote::storeRecordSource();
    env.rebuildIndexMirrors = [](const std::string& user, const std::string& profile) {
      if (NuberoDaemonController* c = controller())
        if (c->seams().serverIndex) c->seams().serverIndex->rebuildIndexMirrorsAfterAdoption(user, profile);
    };
    auto session = std::make_shared<remote::ConnectedChannels>(std::move(env));
    std::shared_ptr<remote::ConnectedChannels> replaced;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      replaced = sessions_[profile];
      sessions_[profile] = session;
    }
    if (replaced) replaced->stop();
    registry_.addConnChannel(session, profile);
    session->setParams(params);
  }

  void removeSession(const std::string& profile) {
    std::shared_ptr<remote::ConnectedChannels> session;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = sessions_.find(profile);
      if (it == sessions_.end()) return;
      session = it->second;
      sessions_.erase(it);
    }
    // Joined here, outside every lock, so the registry never waits for a session's threads.
    session->stop();
    if (registry_.connChannelForProfile(profile) == session) registry_.removeConnChannelsforProfile(profile);
  }

  std::shared_ptr<remote::ConnectedChannels> sessionOf(const std::string& profile) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(profile);
    return it == sessions_.end() ? nullptr : it->second;
  }
  std::vector<std::shared_ptr<remote::ConnectedChannels>> sessions() const {
    std::vector<std::shared_ptr<remote::ConnectedChannels>> out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [profile, session] : sessions_) out.push_back(session);
    return out;
  }
  std::map<std::string, std::shared_ptr<remote::ConnectedChannels>> sessionsByProfile() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_;
  }

  UserDS& registry_;
  mutable std::mutex mutex_;  // guards sessions_; never held across a request
  std::mutex resetMutex_;     // serialises rebuilds
  std::map<std::string, std::shared_ptr<remote::ConnectedChannels>> sessions_;
  FolderListingAnswerer folderListing_;
  FolderListingAnswerer folderListing() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return folderListing_;
  }
};

}  // namespace

void daemonservices::registerRemoteManagement(UserDS& registry, DaemonSeams& seams) {
  auto service = std::make_shared<RemoteManagement>(registry);
  seams.remoteManagement = service;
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
  daemonservices::noteRegistered("remote management (polling flow)");
  daemonservices::registerRemoteSettingsStore(registry);
}
