// Remote management's sessions: one per signed-in profile whose account uses the dashboard, made
// at daemon start and rebuilt after a sign-in or when the network comes back; the computer's
// deletion from the dashboard, sleep and network changes; the service's registration.
#include <algorithm>
#include <cstdlib>

#include "apps/PlomarDaemon/DaemonServices.h"
#include "apps/PlomarDaemon/RemoteManagement.h"
#include "daemon/AccountHelpers.h"
#include "daemon/NuberoDaemonController.h"
#include "foundation/accounts/UserDS.h"
#include "foundation/settings/DeploymentSettings.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "operations/NuberoCoreOperationsCoordinator.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "remote/channels/PropagationChannel.h"
#include "remote/channels/WebSocketChannel.h"
#include "remote/dashboard/DashboardPulls.h"
#include "remote/session/ChangeRouter.h"
#include "remote/store/PersistentStorageReadWrite.h"

namespace daemonservices::remotewiring {

using platform::Value;
namespace text = platform::text;

void remoteTrace(const std::string& line) { platform::trace(platform::TraceKind::Remote, line, true); }
NuberoDaemonController* controller() { return NuberoDaemonController::sharedController(); }

std::map<std::string, std::string> homeDirProfile() {
  NuberoDaemonController* c = controller();
  return c ? c->homeDirProfile() : std::map<std::string, std::string>();
}

// The home folder of a signed-in profile; "" when the profile has none here.
std::string homeOfProfile(const std::string& profile) {
  for (const auto& [home, name] : homeDirProfile())
    if (name == profile) return home;
  return {};
}

bool isAdopted(const std::string& user) {
  return platform::fileio::exists(text::format(HVLocalizedString("MachineAdoptStatus"), {user}));
}

namespace {

// A daemon started again within this many seconds of the last start holds remote management
// back as long (tests shorten it).
long long restartGuardSeconds() {
  const std::string text = DeploymentSettings::stringValue("RemoteRestartGuardSeconds").value_or("");
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return 120;
  return std::stoll(text);
}

// How many seconds a computer deletion waits for the stopped work to end (tests shorten it).
int deletionWaitPolls() {
  const std::string text = DeploymentSettings::stringValue("RemoteDeletionWaitSeconds").value_or("");
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos) return 10;
  return std::stoi(text);
}

// The pause before a refused computer deletion is tried again (tests shorten it).
std::chrono::milliseconds deletionRetryPause() {
  const std::string text = DeploymentSettings::stringValue("RemoteDeletionRetrySeconds").value_or("");
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::chrono::seconds(30);
  return std::chrono::seconds(std::max(1LL, std::stoll(text)));
}

}  // namespace

RemoteManagement::RemoteManagement(UserDS& registry) : registry_(registry) {
  requests_ = makeAccessRequests();
  admin_ = makeAdminChannels();
  deletion_ = makeMachineDeletion();
}

std::unique_ptr<remote::RemoteAccessRequests> RemoteManagement::makeAccessRequests() {
  remote::RemoteAccessRequests::Options options;
  options.webLoginBase = webLoginBase;
  options.portNo = remotePort();
  options.retryPause = tokenRetryPause();
  options.waitUnlessStopped = [this](std::chrono::milliseconds d) { return waitUnlessStopped(d); };
  options.sendToMonitor = [](const Value& message, const std::string& profile) {
    if (NuberoDaemonController* c = controller()) {
      c->setMonitorEnableDisable(profile, message);
      c->sendData(message, 1, profile);
    }
  };
  return std::make_unique<remote::RemoteAccessRequests>(std::move(options));
}

std::unique_ptr<remote::MachineDeletion> RemoteManagement::makeMachineDeletion() {
  remote::MachineDeletion::Hooks deletion;
  deletion.homeDirProfile = homeDirProfile;
  deletion.stopAllOperations = [](const std::string& user, const std::string& profile) {
    if (NuberoDaemonController* c = controller()) c->stopAllOperationsForUser(user, profile);
  };
  deletion.operationRunning = [](const std::string& user, const std::string& profile) {
    NuberoDaemonController* c = controller();
    if (!c) return false;
    for (int type = 0; type < 4; ++type) {
      if (!c->seams().coordinator->doesOperationExistForUser(user, type)) continue;
      const Value details = c->seams().coordinator->getDetailsOfOngoingOperationForUser(user, type);
      if (!details.contains("profile") || details["profile"].toString() == profile) return true;
    }
    return false;
  };
  deletion.removeSession = [this](const std::string& profile) { removeSession(profile); };
  deletion.removeSessionsOfUser = [this](const std::string& user) {
    std::vector<std::string> profiles;
    for (const auto& [profile, session] : sessionsByProfile()) {
      if (session->userName() != user) continue;
      profiles.push_back(profile);
      removeSession(profile);
    }
    return profiles;
  };
  deletion.stopChannels = [this](const std::string& user, const std::string& profile) {
    stopPropagationChannelforUser(user, profile);
    admin_->stopAdminChannelForUser(user, profile);
  };
  deletion.sendSignOut = [](const Value& message, const std::string& user, const std::string& profile) {
    NuberoDaemonController* c = controller();
    if (!c) return;
    c->sendTCPToClientSpecifiedProfileWithData(message, 100, profile, user);
    c->sendData(message, 45, profile);
  };
  deletion.operationPolls = deletionWaitPolls();
  return std::make_unique<remote::MachineDeletion>(std::move(deletion));
}

// Sessions reach the controller through its shared instance.
void RemoteManagement::setDaemonControllerInstance(NuberoDaemonController&) {}

void RemoteManagement::startRemoteManage() {
  NuberoDaemonController* c = controller();
  if (!c) return;
  if (heldBackAfterQuickRestart(*c)) return;
  for (const auto& [home, profile] : c->homeDirProfile()) startProfile(home, profile, Entry::DaemonStart);
}

void RemoteManagement::networkReachability(const Value& info) {
  NuberoDaemonController* c = controller();
  const bool reachable = info["Rechability"].toInt() == 1;
  remoteTrace(text::format("networkReachability:%ld  self.isNetworkRechable:%hhd ",
                           {std::to_string(info["Rechability"].toInt()), c && c->isNetworkRechable() ? "1" : "0"}));
  if (c) {
    const bool was = c->isNetworkRechable();
    c->setIsNetworkRechable(reachable);
    if (reachable && !was) pullPropagatedDataForAllUsersAndPropfiles(false, c->isMachineAwake());
  }
  for (const auto& session : sessions()) session->networkReachability(info);
}

void RemoteManagement::receiveSleepNotification() {
  remoteTrace("Recieved sleep notification:PrepareForSleep ");
  if (NuberoDaemonController* c = controller()) c->setIsMachineAwake(false);
  for (const auto& session : sessions()) session->receivedSleepWake(true);
}

void RemoteManagement::receiveWakeNotification() {
  remoteTrace("Recieved wake notification:PrepareForSleep ");
  if (NuberoDaemonController* c = controller()) {
    if (!c->isMachineAwake()) pullPropagatedDataForAllUsersAndPropfiles(c->isNetworkRechable(), false);
    c->setIsMachineAwake(true);
  }
  for (const auto& session : sessions()) session->receivedSleepWake(false);
}

void RemoteManagement::invokeConnectedChannels(const std::shared_ptr<RemoteSession>& session, const Value& request) {
  auto s = std::dynamic_pointer_cast<remote::ConnectedChannels>(session);
  remoteTrace(text::format("Change request %@ for User: %@ Profile: %@ (%@)",
                           {request["ChannelType"].toString(), request["UserName"].toString(),
                            request["Profile"].toString(), s ? "routed to its session" : "no session"}));
  if (!s) return;
  remote::ChangeRouterHooks hooks;
  hooks.keepAlive = [](const std::string& profile) {
    for (const auto& [home, name] : homeDirProfile())
      if (name == profile) return platform::fileio::exists(text::format(HVLocalizedString("KeepAlive"), {home}));
    return false;
  };
  hooks.enableRemoteForUser = [weak = weak_from_this()](const std::string& user, const std::string& profile) {
    if (auto self = weak.lock()) self->rebuild(user, profile, Entry::Enable);
  };
  hooks.blockForProfile = [this](const std::string& profile, bool blocked, const std::string& user) {
    registry_.blockForProfile(profile, blocked, user);
  };
  hooks.hidden = [this](remote::ConnectedChannels& session, const std::string& user, const std::string& profile) {
    return requests_->getAccStatusForParameter("hidden", session.serverTime(), user, profile, session.macID(),
                                               session.serverIP());
  };
  hooks.stopPropagationChannel = [this](const std::string& user, const std::string& profile) {
    stopPropagationChannelforUser(user, profile);
  };
  hooks.settingsChangedForUser = [this](const std::string& user) {
    for (const auto& other : sessions())
      if (other->userName() == user) other->settingsChanged();
  };
  hooks.waitUnlessStopped = [this](std::chrono::milliseconds d) { return waitUnlessStopped(d); };
  remote::invokeConnectedChannels(*s, request, hooks);
}

// New channel-server addresses in a profile's login details: the session and the parent's
// admin channel follow them.
void RemoteManagement::checkForRemoteManageIpChangeWithUserInfo(const Value& info, const std::string& profile) {
  const std::string user = info["NuberoUsername"].toString();
  if (user.empty() || !text::isSafePathComponent(user)) return;
  const std::shared_ptr<remote::ConnectedChannels> session = sessionOf(profile);
  auto rebuildLater = [weak = weak_from_this(), user, profile] {
    platform::globalQueue().async([weak, user, profile] {
      if (auto self = weak.lock()) self->resetRemoteForUser(user, profile);
    });
  };
  if (session) {
    if (session->userName() == user && session->serverIP() != info["remote_manage_server_https"].toString()) {
      remoteTrace(text::format("resetPropagationAndRemoteManageChannelsForUser %@ Profile %@", {user, profile}));
      stopPropagationChannelforUser(user, profile);
      rebuildLater();
    }
  } else {
    remoteTrace(text::format("Creating connected channel from Reset Method for user %@ profile %@ \n", {user, profile}));
    rebuildLater();
  }
  NuberoDaemonController* c = controller();
  if (!c || !c->seams().accountHelpers->validateUser(info)) return;
  const std::string parent = info.contains("ParentAccount") ? info["ParentAccount"].toString() : user;
  const std::string parentServer = info.contains("parent_remote_manage_server_https")
                                       ? info["parent_remote_manage_server_https"].toString()
                                       : info["remote_manage_server_https"].toString();
  if (const std::shared_ptr<remote::AdminChannel> channel = admin_->channelOf(parent)) {
    if (channel->serverIP == parentServer) return;
    platform::globalQueue().async([weak = weak_from_this(), parent, user, profile] {
      if (auto self = weak.lock()) self->admin_->resetAdminChannelForAdmin(parent, user, profile);
    });
    return;
  }
  remoteTrace(text::format("Creating Admin channel from Reset Method for user %@ profile %@ parentAccount %@\n",
                           {user, profile, parent}));
  platform::globalQueue().async([weak = weak_from_this(), user, profile] {
    if (auto self = weak.lock()) self->admin_->startAdminChannelforUser(user, profile);
  });
}

void RemoteManagement::resetRemoteOnLoginForUser(const std::string& user, const std::string& profile) {
  std::shared_ptr<remote::ConnectedChannels> session = sessionOf(profile);
  const std::optional<Value> details = lastLoginDetails(profile);
  if (session && session->userName() == user && details &&
      (*details)["remote_manage_server_https"].toString() == session->serverIP()) {
    // The session stays; an adoption the sign-in brought is announced and its settings pulled,
    // off the caller's queue (it waits on the dashboard).
    platform::globalQueue().async([session] {
      if (!session->stopOperation()) remote::pushDeviceInfoAndPullAllSettingsOnBucketAdoption(*session);
    });
    return;
  }
  if (session && session->userName() == user) {
    remoteTrace(text::format("resetRemoteOnLoginForUser %@ profile %@\n", {user, profile}));
    stopPropagationChannelforUser(user, profile);
  } else {
    remoteTrace(text::format("resetRemoteOnLoginForUser (Different User Case On normal login) %@ profile %@\n",
                             {user, profile}));
  }
  platform::globalQueue().async([weak = weak_from_this(), user, profile] {
    if (auto self = weak.lock()) self->resetRemoteForUser(user, profile);
  });
}

void RemoteManagement::stopConnectedChannelForUser(const std::string& user) {
  platform::trace(platform::TraceKind::Daemon, text::format("Stopping the connected channels of user %@", {user}));
  stopPropagationChannelOf(user);
  registry_.removeUserForPropagation(user);
  for (const auto& [profile, session] : sessionsByProfile()) {
    if (session->userName() != user) continue;
    remoteTrace(text::format("Machine adopted :stopping and removing connected channel for User:%@ in Profile:%@ ",
                             {user, profile}));
    removeSession(profile);
  }
}

// The profiles whose sessions serve `user`.
std::vector<std::string> RemoteManagement::profilesOfUser(const std::string& user) const {
  std::vector<std::string> out;
  for (const auto& [profile, session] : sessionsByProfile())
    if (session->userName() == user) out.push_back(profile);
  return out;
}

void RemoteManagement::removeAllSettingFilesForUser(const std::string& user, bool sendSignOutMessage) {
  platform::trace(platform::TraceKind::Daemon, text::format("Removing the remote-management settings files of user %@ on "
                                                            "every profile",
                                                            {user}));
  // Off the caller's queue: the deletion waits for the stopped work, whose end may need it.
  platform::globalQueue().async([weak = weak_from_this(), user, sendSignOutMessage] {
    if (auto self = weak.lock()) self->deleteAllProfilesUntilDone(user, sendSignOutMessage);
  });
}

// A profile whose stopped work still ran is deleted on a later try.
void RemoteManagement::deleteAllProfilesUntilDone(const std::string& user, bool sendSignOutMessage) {
  std::vector<std::string> waiting;
  {
    const DeletionMark mark(*this, user);
    waiting = deletion_->deleteAllProfiles(user, sendSignOutMessage);
  }
  if (waiting.empty()) return;
  platform::trace(platform::TraceKind::Daemon,
                  text::format("The computer deletion for user %@ waits for the work of %@ profiles to end; asked "
                               "again later",
                               {user, std::to_string(waiting.size())}));
  retryLater([user, sendSignOutMessage](RemoteManagement& self) {
    self.deleteAllProfilesUntilDone(user, sendSignOutMessage);
  });
}

// One profile's computer deleted from the dashboard; false when nothing was deleted. A deletion
// refused because the stopped work still ran is asked again later.
bool RemoteManagement::stopAllOperationOnMachineDeleteForUser(const std::string& user, const std::string& profile,
                                                              const Value& record) {
  remote::MachineDeletion::Result result;
  {
    const DeletionMark mark(*this, user);
    result = deletion_->deleteProfile(user, profile, record);
  }
  if (result != remote::MachineDeletion::Result::Deleted)
    platform::trace(platform::TraceKind::Daemon,
                    text::format("The computer deletion for user %@ profile %@ did not run (%ld)",
                                 {user, profile, std::to_string(static_cast<int>(result))}));
  if (result == remote::MachineDeletion::Result::OperationsStillRunning)
    retryLater([user, profile, record](RemoteManagement& self) {
      self.stopAllOperationOnMachineDeleteForUser(user, profile, record);
    });
  return result == remote::MachineDeletion::Result::Deleted;
}

// After the deletion retry pause, on a global queue, unless the service stopped meanwhile.
void RemoteManagement::retryLater(std::function<void(RemoteManagement&)> again) {
  platform::after(deletionRetryPause(), [weak = weak_from_this(), again = std::move(again)] {
    platform::globalQueue().async([weak, again] {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (self->stopping_) return;
      }
      again(*self);
    });
  });
}

// After the network returned or the machine woke: the session and the admin channel again.
void RemoteManagement::restartRemoteManageAfterNetworkRechabilityForUser(const std::string& user,
                                                                         const std::string& profile) {
  platform::globalQueue().async([weak = weak_from_this(), user, profile] {
    auto self = weak.lock();
    if (!self) return;
    self->resetRemoteForUser(user, profile);
    self->stopAndStartAdminChannelforUser(user, profile, std::nullopt);
  });
}

std::string RemoteManagement::sessionUserName(const std::shared_ptr<RemoteSession>& session) {
  auto s = std::dynamic_pointer_cast<remote::ConnectedChannels>(session);
  return s ? s->userName() : std::string();
}

// Every session's threads end with the service.
RemoteManagement::~RemoteManagement() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stopSignal_.notify_all();
  admin_->stopAll();
  adminConsoleQueue_.stopAll();
  for (const auto& op : propagationQueue_.operations())
    if (auto channel = std::dynamic_pointer_cast<remote::PropagationChannel>(op)) channel->cancel();
  propagationQueue_.stopAll();
  for (const auto& [profile, session] : sessionsByProfile()) removeSession(profile);
}

std::optional<Value> RemoteManagement::lastLoginDetails(const std::string& profile) const {
  NuberoDaemonController* c = controller();
  if (!c) return std::nullopt;
  for (const auto& [home, name] : c->homeDirProfile())
    if (name == profile) return platform::plist::readFile(text::format(HVLocalizedString("LastUserLoginDetailsFilePath"), {home}));
  return std::nullopt;
}

// The start-guard record keeps the last start that was not held back; a start within the guard
// of it starts nothing now and rebuilds every profile once the guard has passed.
bool RemoteManagement::heldBackAfterQuickRestart(NuberoDaemonController& c) {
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

void RemoteManagement::startRemoteMangeAdminPostSkipping() {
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

std::string RemoteManagement::accountName(const Value& details) {
  const std::string name = details["NuberoUsername"].toString();
  return name.empty() ? details["Username"].toString() : name;
}

// Rebuilds of one profile never overlap and never hold a lock through their pause or requests:
// a rebuild asked for while one runs makes that one run once more.
void RemoteManagement::resetRemoteForUser(const std::string& user, const std::string& profile) {
  rebuild(user, profile, Entry::Reset);
}

void RemoteManagement::rebuild(const std::string& user, const std::string& profile, Entry entry) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (rebuilding_.count(profile)) {
      rebuildAgain_.insert(profile);
      return;
    }
    rebuilding_.insert(profile);
  }
  for (;;) {
    if (std::shared_ptr<remote::ConnectedChannels> old = sessionOf(profile)) {
      if (entry == Entry::Reset && old->userName() == user)
        if (std::shared_ptr<remote::WebSocketChannel> channel = old->webSocketChannel()) {
          std::lock_guard<std::mutex> lock(mutex_);
          keptGroups_[profile] = channel->groupNames();
        }
      if (entry == Entry::Reset) remoteTrace("resetRemoteForUser stopping and removing previous connected channel");
      removeSession(profile);
      if (waitUnlessStopped(std::chrono::seconds(10))) break;
    }
    remoteTrace(text::format("Rebuilding the remote session of user %@ profile %@", {user, profile}));
    for (const auto& [home, name] : homeDirProfile())
      if (name == profile) startProfile(home, profile, entry);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!rebuildAgain_.erase(profile) || stopping_) break;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  rebuilding_.erase(profile);
  rebuildAgain_.erase(profile);
}

void RemoteManagement::startProfile(const std::string& home, const std::string& profile, Entry entry) {
  const std::optional<Value> details =
      platform::plist::readFile(text::format(HVLocalizedString("LastUserLoginDetailsFilePath"), {home}));
  if (!details || !(*details)["isQarn"].toBool()) return;
  const std::string user = accountName(*details);
  if (user.empty() || !text::isSafePathComponent(user)) return;
  if (isAdopted(user)) {
    platform::trace(platform::TraceKind::Daemon,
                    text::format(entry == Entry::DaemonStart ? "Machine adopted. Hence, not started remote manage for user : %@ "
                                 : entry == Entry::Reset     ? "Machine adopted. Hence, not reset the  remote manage for user : %@ "
                                                             : "Machine adopted. Hence, not enabled the remote manage for user : %@ ",
                                 {user}));
    return;
  }
  if (entry != Entry::Enable) registry_.setRemoteLoginScriptDictForUser(user, profile, platform::Date::now());
  const bool polling = HVUtility::shouldFollowPollingFlowForUser(user, profile);
  const std::optional<std::string> token = requests_->fetchServerTimeWithRetry(*details, user, profile, polling);
  const std::string server = (*details)["remote_manage_server_https"].toString();
  if (server.empty()) {
    remoteTrace(text::format(entry == Entry::Reset ? "Remote Manage server  not found (is new flow ) for user %@ profile %@"
                                                   : "Remote Manage server not found (is new flow ) for user %@ profile %@",
                             {user, profile}));
    return;
  }
  bool enabled = true;
  const std::string mid = HVUtility::machineIDForRemoteMange().value_or("");
  if (polling) {
    if (entry != Entry::Enable) enabled = requests_->checkAccStatus(token.value_or(""), user, profile, mid, server).enabled;
    remoteTrace(text::format("Computer is not deleted for User:%@  Profile: %@ dic:%@", {user, profile, "(null)"}));
    if (token)
      if (std::optional<std::string> content = requests_->pullPropagationData(user, server, *token))
        applyPropagatedSettings(*content, user, profile, false);
  } else {
    const std::string parentAccount = (*details)["ParentAccount"].toString();
    const Value row =
        requests_->checkAccStatusUsingWebSocketConnection(token.value_or(""), user, profile, mid, server, parentAccount);
    enabled = !row["dk"].toBool();
    if (row["AddField4"].toInt() != 0) {
      Value record = Value::dictionary();
      for (const char* key : {"aname", "cname", "hname", "mid", "pname"}) record[key] = row[key].toString();
      remoteTrace(text::format("Computer has been deleted from the Dashboard for User:%@  Profile: %@  dic:%@",
                               {user, profile, platform::json::serialize(record)}));
      if (!HVUtility::isMachineDeletedForUser(user, profile)) {
        // The dashboard keeps account names in lower case: the row of this account names the
        // signed-in account as it is spelt here.
        const std::string named = row["cname"].toString();
        const bool thisAccount = HVUtility::modifyHalvernUserName(named) == HVUtility::modifyHalvernUserName(user);
        stopAllOperationOnMachineDeleteForUser(entry == Entry::DaemonStart || thisAccount ? user : named, profile,
                                               record);
        return;
      }
    }
    remoteTrace(text::format("Computer is not deleted for User:%@  Profile: %@ dic:%@",
                             {user, profile, platform::json::serialize(row)}));
  }
  std::string parent;
  if (NuberoDaemonController* c = controller(); c && c->seams().accountHelpers->validateUser(*details))
    parent = (*details).contains("ParentAccount") ? (*details)["ParentAccount"].toString() : user;
  if (entry == Entry::DaemonStart) {
    // Kept: this profile is done, and the pass goes on with the next one.
    if (auto existing = sessionOf(profile); existing && existing->userName() == user) {
      remoteTrace(text::format("ConnectedChannel already created for user %@ profile %@", {user, profile}));
      if (!parent.empty()) {
        sendAlertStatusOnOverInstallationForUser(user, profile);
        postNotification("logOperationStatus",
                         Value::dictionary({{"UserName", user}, {"ProfileName", profile}, {"Type", "LastActivity"}}));
      }
      return;
    }
  }
  Value params = Value::dictionary({{"userName", user},
                                    {"profileName", profile},
                                    {"remote_manage_server_https", server},
                                    {"passwd", (*details)["Password"].toString()},
                                    {"disableState", entry == Entry::Enable ? false : !enabled},
                                    {"parentName", HVUtility::modifyHalvernUserName(parent)}});
  if (token) params["RemoteServerTime"] = *token;
  if (entry == Entry::Reset) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto kept = keptGroups_.find(profile); kept != keptGroups_.end()) {
      if (!kept->second.empty()) {
        Value groups = Value::array();
        for (const std::string& g : kept->second) groups.push_back(g);
        params["currentgroups"] = groups;
      }
      keptGroups_.erase(kept);
    }
  }
  if (!createConnectedChannelWithInfo(params)) return;
  if (!polling && token) {
    // What the dashboard propagated while this machine was away, once the session exists: a
    // refused part of it goes back to the dashboard through that session.
    // A sub-account is one whose parent is another account, as the session's policy intake has it.
    // A start waives no lock: for a sub-account the record's locks are taken and hold against its
    // fields; the administrator's changes themselves come on the session's websocket.
    const bool subAccount =
        !parent.empty() && HVUtility::modifyHalvernUserName(parent) != HVUtility::modifyHalvernUserName(user);
    if (std::optional<Value> data =
            requests_->pullPropagationDataFromDB(user, parent.empty() ? user : parent, server, *token, profile))
      remote::persistentStorageReadWrite::persistenceInstance().parseWebsockPropagationData(*data, user, profile,
                                                                                            subAccount, !subAccount);
  }
}

// False until the service stops; true at once when it does.
bool RemoteManagement::waitUnlessStopped(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mutex_);
  return stopSignal_.wait_for(lock, d, [this] { return stopping_; });
}

// False when no session was made.
bool RemoteManagement::createConnectedChannelWithInfo(const Value& params) {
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
  env.restartRemoteManage = [weak = weak_from_this()](const std::string& user, const std::string& profile) {
    if (auto self = weak.lock()) self->restartRemoteManageAfterNetworkRechabilityForUser(user, profile);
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
  env.stopAllOperationOnMachineDelete = [weak = weak_from_this()](const std::string& user, const std::string& profile,
                                                                   const Value& request) {
    // Off the session's own threads: the deletion stops and joins that session.
    platform::globalQueue().async([weak, user, profile, request] {
      if (auto self = weak.lock()) {
        self->requests_->clearTokenTimes();
        self->stopAllOperationOnMachineDeleteForUser(user, profile, request);
      }
    });
  };
  env.startPropagationChannel = [weak = weak_from_this()](const std::string& user, const std::string& profile,
                                                           const std::string&) {
    if (auto self = weak.lock()) self->startPropagationChannel(user, profile);
  };
  env.alertsForProfile = sessionAlertsOf;
  env.postNotification = [weak = weak_from_this()](const std::string& name, const Value& info) {
    if (auto self = weak.lock()) self->postNotification(name, info);
  };
  env.validateUser = [](const Value& details) {
    NuberoDaemonController* c = controller();
    return c && c->seams().accountHelpers->validateUser(details);
  };
  env.commands = makeDashboardCommandServices(registry_, folderListing());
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
    // A session made while the account's computer is being deleted, or after its sign-in
    // details went, would register the deleted computer again.
    const std::string user = params["userName"].toString();
    const std::optional<Value> details = lastLoginDetails(profile);
    if (deleting_.count(user) || !details || accountName(*details) != user) {
      remoteTrace(text::format("Remote session not made for user %@ profile %@: the computer is deleted from the account",
                               {user, profile}));
      return false;
    }
    replaced = sessions_[profile];
    sessions_[profile] = session;
  }
  if (replaced) replaced->stop();
  registry_.addConnChannel(session, profile);
  session->setParams(params);
  if (!params["parentName"].toString().empty())
    sendAlertStatusOnOverInstallationForUser(params["userName"].toString(), profile);
  return true;
}

void RemoteManagement::removeSession(const std::string& profile) {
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

std::shared_ptr<remote::ConnectedChannels> RemoteManagement::sessionOf(const std::string& profile) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(profile);
  return it == sessions_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<remote::ConnectedChannels>> RemoteManagement::sessions() const {
  std::vector<std::shared_ptr<remote::ConnectedChannels>> out;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [profile, session] : sessions_) out.push_back(session);
  return out;
}

std::map<std::string, std::shared_ptr<remote::ConnectedChannels>> RemoteManagement::sessionsByProfile() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_;
}

}  // namespace daemonservices::remotewiring

void daemonservices::registerRemoteManagement(UserDS& registry, DaemonSeams& seams) {
  auto service = std::make_shared<remotewiring::RemoteManagement>(registry);
  seams.remoteManagement = service;
  remotewiring::registerDashboardReporting(service);
  daemonservices::noteRegistered("remote management (polling flow)");
  daemonservices::registerRemoteSettingsStore(registry);
}
