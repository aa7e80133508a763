// Remote management: one session per signed-in profile whose account uses the dashboard, made
// at daemon start and rebuilt after a sign-in or when the network comes back.
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <cstdlib>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "apps/PlomarDaemon/DaemonServices.h"
#include "apps/PlomarDaemon/RemoteDashboardCommands.h"
#include "daemon/AccountHelpers.h"
#include "daemon/NuberoDaemonController.h"
#include "foundation/settings/DeploymentSettings.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/URLConnection.h"
#include "foundation/accounts/UserDS.h"
#include "platform/Dispatch.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "qarn/manager/QarnOperationManager.h"
#include "logging/NuberoOperationLogsController.h"
#include "operations/NuberoCoreOperationsCoordinator.h"
#include "remote/session/ConnectedChannels.h"
#include "remote/dashboard/DashboardAlerts.h"
#include "remote/dashboard/DashboardPulls.h"
#include "remote/channels/WebSocketChannel.h"
#include "remote/dashboard/RemoteDashboardLogs.h"
#include "remote/store/PersistentStorageReadWrite.h"
#include "remote/admin/AdminChannels.h"
#include "remote/admin/AdminConsoleChannel.h"
#include "remote/session/ChangeRouter.h"
#include "remote/session/MachineDeletion.h"
#include "remote/channels/PropagationChannel.h"
#include "remote/session/RemoteAccessRequests.h"
#include "schedule/SchedulesArchive.h"

namespace {

using platform::Value;
namespace text = platform::text;

void remoteTrace(const std::string& line) { platform::trace(platform::TraceKind::Remote, line, true); }
// Null when no controller exists. The callers in this file look it up at each use and test the
// result, so a hook or queued job that runs without a controller does nothing or answers with an
// empty or false value.
NuberoDaemonController* controller() { return NuberoDaemonController::sharedController(); }

// The dashboard servers listen on 443; an installation (or a test) may name another port.
std::string remotePort() {
  // An unset value and an empty one count the same: both give 443.
  const std::string port = DeploymentSettings::stringValue("RemoteManagePort").value_or("");
  return port.empty() ? "443" : port;
}

// A daemon started again within this many seconds of the last start holds remote management
// back as long (tests shorten it).
long long restartGuardSeconds() {
  const std::string text = DeploymentSettings::stringValue("RemoteRestartGuardSeconds").value_or("");
  // Anything but one to six digits falls back to 120, so "12s", "-5" or an empty value is ignored.
  // The length limit keeps the number at 999999 or less, which std::stoll converts without
  // throwing.
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return 120;
  return std::stoll(text);
}

// How many seconds a computer deletion waits for the stopped work to end (tests shorten it).
int deletionWaitPolls() {
  const std::string text = DeploymentSettings::stringValue("RemoteDeletionWaitSeconds").value_or("");
  // At most four digits are taken, so the result lies between 0 and 9999 and std::stoi cannot
  // overflow. Other text gives 10.
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos) return 10;
  return std::stoi(text);
}

// The pause before a refused computer deletion is tried again (tests shorten it).
std::chrono::milliseconds deletionRetryPause() {
  const std::string text = DeploymentSettings::stringValue("RemoteDeletionRetrySeconds").value_or("");
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::chrono::seconds(30);
  // A setting of "0" becomes one second here, so a deletion that keeps being refused is not
  // retried without a pause. tokenRetryPause has no such floor and accepts 0.
  return std::chrono::seconds(std::max(1LL, std::stoll(text)));
}

// The pause before a second and third web-login attempt (tests shorten it).
std::chrono::milliseconds tokenRetryPause() {
  const std::string text = DeploymentSettings::stringValue("RemoteTokenRetrySeconds").value_or("");
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::chrono::seconds(120);
  return std::chrono::seconds(std::stoll(text));
}

std::string webLoginBase(const std::string& server) {
  const std::string host = DeploymentSettings::stringValue("RemoteLoginHost").value_or("");
  return "https://" + (host.empty() ? server + ":" + remotePort() : host);
}

// Maps home folder to profile name, so finding a home by profile means walking the map. It is
// empty without a controller, and the loops over it then do nothing.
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

// The standing alerts and last backup status of a profile, as the dashboard records carry them.
std::string sessionAlertsOf(const std::string&, const std::string& profile) {
  // The unnamed first parameter is the account, which the hook signature carries; the text depends
  // on the profile's home folder alone. A profile without a home here yields an empty string, as
  // in the two functions below.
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

bool isAdopted(const std::string& user) {
  // Only the existence of the marker file counts, not its content. Its path is built from the
  // account name alone, so an adoption holds for the account on all its profiles.
  return platform::fileio::exists(text::format(HVLocalizedString("MachineAdoptStatus"), {user}));
}

// A full pull of what the dashboard propagated to an account, applied by the remote settings store.
void applyPropagatedSettings(const std::string& content, const std::string& user, const std::string& profile,
                             bool isAdmin) {
  remote::persistentStorageReadWrite::persistenceInstance().parseTotalPropagationData(content, user, profile, isAdmin);
}

// Owns the sessions, the admin consoles, the propagation channels and the computer deletion. Work
// arrives on many threads: mutex_ covers the maps and flags, is released before sessions are
// stopped or requests are made, and slow work goes to global queues. Most queued jobs hold a weak
// pointer, so they end quietly once the service is gone; this needs the object to be owned by a
// std::shared_ptr. A session is made by startProfile through createConnectedChannelWithInfo,
// replaced by rebuild and ended by removeSession.
class RemoteManagement : public RemoteManagementService, public std::enable_shared_from_this<RemoteManagement> {
 public:
  // The hooks made here capture `this` because weak_from_this() is still empty while the
  // constructor runs. The objects that receive them are members, so they go with the service. The
  // port, the retry pause and the deletion wait are read once here; a later change of those
  // settings does not reach these objects.
  explicit RemoteManagement(UserDS& registry) : registry_(registry) {
    remote::RemoteAccessRequests::Options options;
    options.webLoginBase = webLoginBase;
    options.portNo = remotePort();
    options.retryPause = tokenRetryPause();
    // Lets the long pauses between login attempts end as soon as the service stops.
    options.waitUnlessStopped = [this](std::chrono::milliseconds d) { return waitUnlessStopped(d); };
    options.sendToMonitor = [](const Value& message, const std::string& profile) {
      if (NuberoDaemonController* c = controller()) {
        c->setMonitorEnableDisable(profile, message);
        c->sendData(message, 1, profile);
      }
    };
    // Has to exist before admin_ is made, which is handed a reference to it.
    requests_ = std::make_unique<remote::RemoteAccessRequests>(std::move(options));

    remote::AdminChannels::Hooks admin;
    admin.homeDirProfile = homeDirProfile;
    admin.validateUser = [](const Value& details) {
      NuberoDaemonController* c = controller();
      return c && c->seams().accountHelpers->validateUser(details);
    };
    admin.updateLoginDetails = [](const std::string& user, const std::string& profile, const std::string& server) {
      NuberoDaemonController* c = controller();
      // The update runs only when the seam holds an AccountHelpers object. With another
      // implementation behind the seam the cast gives null and the call does nothing.
      if (auto helpers = c ? std::dynamic_pointer_cast<AccountHelpers>(c->seams().accountHelpers) : nullptr)
        helpers->updateLoginDetailsForUser(user, profile, server);
    };
    admin.pollingFlow = [](const std::string& user, const std::string& profile) {
      return HVUtility::shouldFollowPollingFlowForUser(user, profile);
    };
    admin.adopted = isAdopted;
    // True from a quick restart until startRemoteMangeAdminPostSkipping clears the flag, so the
    // admin channels observe the same hold as the sessions.
    admin.heldBack = [] {
      NuberoDaemonController* c = controller();
      return c && c->isDaemonStartedWithin5mins();
    };
    admin.sendAlert = [this](const std::string& user, const std::string& profile) {
      sendAlertStatusOnOverInstallationForUser(user, profile);
    };
    // Posted without "Data", which sendLastActivityStatusNotification adds only for an error.
    admin.postLastActivity = [this](const std::string& user, const std::string& profile) {
      postNotification("logOperationStatus",
                       Value::dictionary({{"UserName", user}, {"ProfileName", profile}, {"Type", "LastActivity"}}));
    };
    admin.applyAdminPropagation = [](const std::string& content, const std::string& parent, const std::string& user,
                                     const std::string& profile, bool skipPropagation) {
      remote::persistentStorageReadWrite::persistenceInstance().parseTotalAdminPropagationDataForAdminAcc(
          content, parent, user, profile, skipPropagation);
    };
    admin.runChannel = [this](const std::shared_ptr<remote::AdminChannel>& channel) { runAdminConsole(channel); };
    admin.stopChannel = [this](const std::shared_ptr<remote::AdminChannel>& channel) { stopAdminConsole(channel); };
    admin_ = std::make_unique<remote::AdminChannels>(registry_, *requests_, std::move(admin));

    remote::MachineDeletion::Hooks deletion;
    deletion.homeDirProfile = homeDirProfile;
    deletion.stopAllOperations = [](const std::string& user, const std::string& profile) {
      if (NuberoDaemonController* c = controller()) c->stopAllOperationsForUser(user, profile);
    };
    // Asks the coordinator about operation types 0 to 3 for the account. Without a controller
    // nothing counts as running, so the deletion has nothing to wait for.
    deletion.operationRunning = [](const std::string& user, const std::string& profile) {
      NuberoDaemonController* c = controller();
      if (!c) return false;
      for (int type = 0; type < 4; ++type) {
        if (!c->seams().coordinator->doesOperationExistForUser(user, type)) continue;
        const Value details = c->seams().coordinator->getDetailsOfOngoingOperationForUser(user, type);
        // Details that name no profile count as running on whichever profile was asked about. If
        // the account has one operation, on "p2", the answer for "p1" is false and for "p2" true;
        // without the "profile" entry it is true for both.
        if (!details.contains("profile") || details["profile"].toString() == profile) return true;
      }
      return false;
    };
    deletion.removeSession = [this](const std::string& profile) { removeSession(profile); };
    deletion.removeSessionsOfUser = [this](const std::string& user) {
      std::vector<std::string> profiles;
      // The loop walks a copy of the map, so removeSession can erase from sessions_ meanwhile. The
      // profiles collected tell the deletion which sessions were taken away.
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
    deletion_ = std::make_unique<remote::MachineDeletion>(std::move(deletion));
  }

  // The session of a profile, for the backup status pushes of the Qarn controllers.
  std::shared_ptr<remote::ConnectedChannels> statusSessionOf(const std::string& profile) const {
    return sessionOf(profile);
  }

  // The dashboard's local-backup listings, for the sessions made from now on.
  void setFolderListingAnswerer(FolderListingAnswerer answerer) override {
    // The answerer is copied into a session's environment when that session is made, so existing
    // sessions keep the one they started with.
    std::lock_guard<std::mutex> lock(mutex_);
    folderListing_ = std::move(answerer);
  }

  // Sessions reach the controller through its shared instance.
  void setDaemonControllerInstance(NuberoDaemonController&) override {}

  // Runs through the profiles one after another on the caller's thread, including the token
  // requests and their retry pauses. After a quick restart nothing starts here; the delayed pass
  // set up by heldBackAfterQuickRestart does the work instead.
  void startRemoteManage() override {
    NuberoDaemonController* c = controller();
    if (!c) return;
    if (heldBackAfterQuickRestart(*c)) return;
    for (const auto& [home, profile] : c->homeDirProfile()) startProfile(home, profile, Entry::DaemonStart);
  }

  // Two names are handled and others are ignored. Every session is given the notice, whichever
  // profile it names, and each queued job holds its session by shared pointer, so a session
  // removed in the meantime still exists when its job runs.
  void postNotification(const std::string& name, const Value& info) override {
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

  // The last reachability and wake state; only unreachable -> reachable or asleep -> awake
  // pulls the propagated settings again.
  void networkReachability(const Value& info) override {
    NuberoDaemonController* c = controller();
    // Only the value 1 means reachable; a missing entry or another number counts as unreachable.
    const bool reachable = info["Rechability"].toInt() == 1;
    remoteTrace(text::format("networkReachability:%ld  self.isNetworkRechable:%hhd ",
                             {std::to_string(info["Rechability"].toInt()), c && c->isNetworkRechable() ? "1" : "0"}));
    if (c) {
      // The old state must be read before it is overwritten, and the new one stored before the
      // pull is asked for, since the pull's gate reads it from the controller. Example: from 0 to
      // 1, the flag becomes 1, the gate gets `false` for the state just left and lets the pull
      // through. From 1 to 1 nothing is pulled, though the sessions are still told.
      const bool was = c->isNetworkRechable();
      c->setIsNetworkRechable(reachable);
      if (reachable && !was) pullPropagatedDataForAllUsersAndPropfiles(false, c->isMachineAwake());
    }
    for (const auto& session : sessions()) session->networkReachability(info);
  }
  void receiveSleepNotification() override {
    remoteTrace("Recieved sleep notification:PrepareForSleep ");
    // Clearing the flag is what makes the next wake count as a change.
    if (NuberoDaemonController* c = controller()) c->setIsMachineAwake(false);
    for (const auto& session : sessions()) session->receivedSleepWake(true);
  }
  void receiveWakeNotification() override {
    remoteTrace("Recieved wake notification:PrepareForSleep ");
    if (NuberoDaemonController* c = controller()) {
      // The flag is tested before it is set again, so a second wake notice without a sleep in
      // between pulls nothing. The `false` stands for the state just left; the gate still refuses
      // the pull while the network is unreachable.
      if (!c->isMachineAwake()) pullPropagatedDataForAllUsersAndPropfiles(c->isNetworkRechable(), false);
      c->setIsMachineAwake(true);
    }
    for (const auto& session : sessions()) session->receivedSleepWake(false);
  }

  void invokeConnectedChannels(const std::shared_ptr<RemoteSession>& session, const Value& request) override {
    // A session of another class, or none at all, gives null here; the request is then traced and
    // dropped.
    auto s = std::dynamic_pointer_cast<remote::ConnectedChannels>(session);
    remoteTrace(text::format("Change request %@ for User: %@ Profile: %@ (%@)",
                             {request["ChannelType"].toString(), request["UserName"].toString(),
                              request["Profile"].toString(), s ? "routed to its session" : "no session"}));
    if (!s) return;
    remote::ChangeRouterHooks hooks;
    // The profile's home folder leads to the KeepAlive file, and its presence is the answer. An
    // unknown profile gives false.
    hooks.keepAlive = [](const std::string& profile) {
      for (const auto& [home, name] : homeDirProfile())
        if (name == profile) return platform::fileio::exists(text::format(HVLocalizedString("KeepAlive"), {home}));
      return false;
    };
    // Entry::Enable makes the new session start enabled without asking the dashboard for the
    // polling-flow account status.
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
    // One account may be signed in on several profiles, so a change made through one session is
    // announced to all sessions of that account, including the one it came through.
    hooks.settingsChangedForUser = [this](const std::string& user) {
      for (const auto& other : sessions())
        if (other->userName() == user) other->settingsChanged();
    };
    hooks.waitUnlessStopped = [this](std::chrono::milliseconds d) { return waitUnlessStopped(d); };
    remote::invokeConnectedChannels(*s, request, hooks);
  }

  // New channel-server addresses in a profile's login details: the session and the parent's
  // admin channel follow them.
  void checkForRemoteManageIpChangeWithUserInfo(const Value& info, const std::string& profile) override {
    const std::string user = info["NuberoUsername"].toString();
    // The account name becomes part of file paths, so one that cannot be a single path component
    // is turned away before anything is built from it.
    if (user.empty() || !text::isSafePathComponent(user)) return;
    const std::shared_ptr<remote::ConnectedChannels> session = sessionOf(profile);
    // Queued because a rebuild stops the old session and then pauses ten seconds, which the caller
    // should not sit through.
    auto rebuildLater = [weak = weak_from_this(), user, profile] {
      platform::globalQueue().async([weak, user, profile] {
        if (auto self = weak.lock()) self->resetRemoteForUser(user, profile);
      });
    };
    if (session) {
      // A session that serves another account is left alone here; the admin channel below is still
      // examined.
      if (session->userName() == user && session->serverIP() != info["remote_manage_server_https"].toString()) {
        remoteTrace(text::format("resetPropagationAndRemoteManageChannelsForUser %@ Profile %@", {user, profile}));
        // The propagation channel was made with the old server address. Stopping it also takes the
        // account off the registry's list, without which startPropagationChannel would take it for
        // running and make no new one.
        stopPropagationChannelforUser(user, profile);
        rebuildLater();
      }
    } else {
      remoteTrace(text::format("Creating connected channel from Reset Method for user %@ profile %@ \n", {user, profile}));
      rebuildLater();
    }
    NuberoDaemonController* c = controller();
    if (!c || !c->seams().accountHelpers->validateUser(info)) return;
    // An account without a "ParentAccount" entry is its own parent, and without a separate parent
    // address the account's own server is used. Example: parent "b" with no parent address is
    // compared by the address in remote_manage_server_https.
    const std::string parent = info.contains("ParentAccount") ? info["ParentAccount"].toString() : user;
    const std::string parentServer = info.contains("parent_remote_manage_server_https")
                                         ? info["parent_remote_manage_server_https"].toString()
                                         : info["remote_manage_server_https"].toString();
    // Three outcomes: a channel on the same address stays, one on another address is reset, and a
    // missing one is started.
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

  // Decides between keeping and rebuilding after a sign-in. The session stays only if it serves
  // the same account on the server now named in the stored login details. The same account on a
  // new server first loses its propagation channel; with no session, or one of another account,
  // only the rebuild is queued.
  void resetRemoteOnLoginForUser(const std::string& user, const std::string& profile) override {
    std::shared_ptr<remote::ConnectedChannels> session = sessionOf(profile);
    const std::optional<Value> details = lastLoginDetails(profile);
    if (session && session->userName() == user && details &&
        (*details)["remote_manage_server_https"].toString() == session->serverIP()) {
      // The session stays; an adoption the sign-in brought is announced and its settings pulled,
      // off the caller's queue (it waits on the dashboard).
      platform::globalQueue().async([session] {
        // The session may have been stopped between queueing and running, so this is asked when
        // the job runs.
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

  void stopConnectedChannelForUser(const std::string& user) override {
    platform::trace(platform::TraceKind::Daemon, text::format("Stopping the connected channels of user %@", {user}));
    // Stops the channel without counting sessions, unlike stopPropagationChannelforUser, because
    // all sessions of the account go in the loop below.
    stopPropagationChannelOf(user);
    registry_.removeUserForPropagation(user);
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
    // Tests whether an error was passed, not whether it has text: an empty string still adds
    // "Data". Here "Data" is one dictionary, while the "RegisterAlerts" notice carries an array of
    // them.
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

  void startAdminChannel() override { admin_->startAdminChannel(); }
  void stopAdminChannelForUser(const std::string& user) override { admin_->stopAdminChannelForUser(user); }
  void pullLockDetailsForUser(const std::string& user, const std::string& profile) override {
    admin_->pullLockDetailsForUser(user, profile);
  }
  void resetAdminChannelForAdmin(const std::string& parent, const std::string& subAccount,
                                 const std::string& profile) override {
    admin_->resetAdminChannelForAdmin(parent, subAccount, profile);
  }
  // Blocks the caller for ten seconds before anything is stopped or started and does neither if
  // the service stops meanwhile. `previous` names the account whose channel on this profile has to
  // go first; std::nullopt means that nothing is stopped.
  void stopAndStartAdminChannelforUser(const std::string& user, const std::string& profile,
                                       const std::optional<std::string>& previous) override {
    if (waitUnlessStopped(std::chrono::seconds(10))) return;
    if (previous) admin_->stopAdminChannelForUser(*previous, profile);
    admin_->startAdminChannelforUser(user, profile);
  }
  std::vector<AdminConsoleOperation> adminConsoleOperations() override {
    std::vector<AdminConsoleOperation> out;
    for (const auto& channel : admin_->channels()) out.push_back({channel->parentAccountName, channel->serverIP});
    return out;
  }

  // The propagation channel of an account stays while another profile's session serves it.
  void stopPropagationChannelforUser(const std::string& user, const std::string&) override {
    int sessionsOfUser = 0;
    // Adds 1 for each session of the account. The limit is more than one, not more than zero,
    // because the session being reset is still in the map when the reset paths call this. With
    // sessions on "p1" and "p2" the sum is 2 and the channel stays; with "p1" alone it is stopped.
    for (const auto& session : sessions()) sessionsOfUser += session->userName() == user;
    if (sessionsOfUser > 1) return;
    stopPropagationChannelOf(user);
    registry_.removeUserForPropagation(user);
  }

  void removeAllSettingFilesForUser(const std::string& user, bool sendSignOutMessage) override {
    platform::trace(platform::TraceKind::Daemon, text::format("Removing the remote-management settings files of user %@ on "
                                                              "every profile",
                                                              {user}));
    // Off the caller's queue: the deletion waits for the stopped work, whose end may need it.
    platform::globalQueue().async([weak = weak_from_this(), user, sendSignOutMessage] {
      if (auto self = weak.lock()) self->deleteAllProfilesUntilDone(user, sendSignOutMessage);
    });
  }

  // A profile whose stopped work still ran is deleted on a later try.
  void deleteAllProfilesUntilDone(const std::string& user, bool sendSignOutMessage) {
    std::vector<std::string> waiting;
    {
      // The mark lives for this block only, so no session of the account can be made during the
      // attempt, and the account is not marked through the retry pause.
      const DeletionMark mark(*this, user);
      waiting = deletion_->deleteAllProfiles(user, sendSignOutMessage);
    }
    if (waiting.empty()) return;
    platform::trace(platform::TraceKind::Daemon,
                    text::format("The computer deletion for user %@ waits for the work of %@ profiles to end; asked "
                                 "again later",
                                 {user, std::to_string(waiting.size())}));
    // Later tries go through the timer, so they do not nest on the stack. They repeat until no
    // profile is left waiting or the service stops.
    retryLater([user, sendSignOutMessage](RemoteManagement& self) {
      self.deleteAllProfilesUntilDone(user, sendSignOutMessage);
    });
  }

  // One profile's computer deleted from the dashboard; false when nothing was deleted. A deletion
  // refused because the stopped work still ran is asked again later.
  bool stopAllOperationOnMachineDeleteForUser(const std::string& user, const std::string& profile, const Value& record) {
    remote::MachineDeletion::Result result;
    {
      const DeletionMark mark(*this, user);
      result = deletion_->deleteProfile(user, profile, record);
    }
    if (result != remote::MachineDeletion::Result::Deleted)
      platform::trace(platform::TraceKind::Daemon,
                      text::format("The computer deletion for user %@ profile %@ did not run (%ld)",
                                   {user, profile, std::to_string(static_cast<int>(result))}));
    // Only a refusal caused by work still running is tried again; other failures end with the
    // trace above. The caller gets false in this case too, even if a later try deletes the
    // computer.
    if (result == remote::MachineDeletion::Result::OperationsStillRunning)
      retryLater([user, profile, record](RemoteManagement& self) {
        self.stopAllOperationOnMachineDeleteForUser(user, profile, record);
      });
    return result == remote::MachineDeletion::Result::Deleted;
  }

  // After the deletion retry pause, on a global queue, unless the service stopped meanwhile.
  void retryLater(std::function<void(RemoteManagement&)> again) {
    // The pending retry holds a weak pointer and does not keep the service alive. When the pause
    // ends the job moves on to a global queue, since the repeated deletion may itself wait for
    // work to end.
    platform::after(deletionRetryPause(), [weak = weak_from_this(), again = std::move(again)] {
      platform::globalQueue().async([weak, again] {
        auto self = weak.lock();
        if (!self) return;
        {
          // The lock covers just the flag. It has to be released before `again` runs, which takes
          // mutex_ itself through DeletionMark; std::mutex cannot be locked twice by one thread.
          std::lock_guard<std::mutex> lock(self->mutex_);
          if (self->stopping_) return;
        }
        again(*self);
      });
    });
  }

  // After the network returned or the machine woke: the session and the admin channel again.
  void restartRemoteManageAfterNetworkRechabilityForUser(const std::string& user, const std::string& profile) {
    platform::globalQueue().async([weak = weak_from_this(), user, profile] {
      auto self = weak.lock();
      if (!self) return;
      // The two steps run in sequence: the session is rebuilt first, with its own pause if one
      // existed, then the admin channel starts after another ten seconds.
      self->resetRemoteForUser(user, profile);
      self->stopAndStartAdminChannelforUser(user, profile, std::nullopt);
    });
  }

  // The set's size details to the dashboard: queued for its store when asked, then the set's
  // record on the websocket (whose entries carry the sizes).
  void updateBackupSetSizeDetailsForBackupType(bool online, const std::string& user, const std::string& profile,
                                               const Value& details, bool shouldUpdateDB) override {
    const std::shared_ptr<remote::ConnectedChannels> session = sessionOf(profile);
    // The profile may have been taken over by another account since the sizes were worked out; its
    // session must not get them.
    if (!session || session->userName() != user) return;
    platform::globalQueue().async([session, online, details, shouldUpdateDB] {
      // The flow decides which steps run. With shouldUpdateDB set, a websocket account gets a
      // queue entry, a storage update and a push, while a polling account gets the storage update
      // alone. Without it, a websocket account gets just the push. `details` is used for the trace
      // only.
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

  std::string sessionUserName(const std::shared_ptr<RemoteSession>& session) override {
    auto s = std::dynamic_pointer_cast<remote::ConnectedChannels>(session);
    return s ? s->userName() : std::string();
  }

  // Every session's threads end with the service.
  ~RemoteManagement() override {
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

 private:
  // Empty without a controller, for an unknown profile or when the file cannot be read.
  // createConnectedChannelWithInfo calls this while it holds mutex_, so it must not take that
  // lock.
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
    // The fraction of a second is dropped before comparing: with a guard of 120, a gap of 120.9
    // seconds is held back and one of 121 is not. No readable record means a normal start. If the
    // clock was set back the gap is negative, which also counts as within the guard.
    if (!last || static_cast<long long>(now.secondsSince1970 - last->secondsSince1970) > guard) {
      // Written only for a start that goes ahead. With a guard of 120 and a start at 0, a restart
      // at 100 is held back and leaves the record alone, so one at 130 is measured from 0 and
      // runs. A failed write is traced and the start still goes ahead.
      if (!platform::plist::writeFile(path, Value::dictionary({{"lastTimeDaemonStarted", now}})))
        remoteTrace("Could not record the daemon start for the restart guard");
      return false;
    }
    c.setIsDaemonStartedWithin5mins(true);
    remoteTrace("Daemon restarted within  2 mins.");
    remoteTrace("Skipping Remote Manage due to Daemon Quit within  2 mins.");
    std::weak_ptr<RemoteManagement> self = weak_from_this();
    // The delay is the whole guard counted from now, not what is left of it: a restart at 100 with
    // a guard of 120 is made up for at 220.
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
    // Cleared before the work is queued, because the admin channels' heldBack hook reads this flag
    // and would otherwise still report the hold when they are started.
    c->setIsDaemonStartedWithin5mins(false);
    // Holds a strong pointer, unlike most queued jobs here, so the service stays alive until the
    // pass over the profiles is finished.
    platform::globalQueue().async([self = shared_from_this()] {
      NuberoDaemonController* c = controller();
      if (!c) return;
      for (const auto& [home, profile] : c->homeDirProfile()) {
        const std::optional<Value> details =
            platform::plist::readFile(text::format(HVLocalizedString("LastUserLoginDetailsFilePath"), {home}));
        // startProfile makes the same checks again, but they are needed here too: without them the
        // admin channel would be started for a profile that gets no session.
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

  void stopPropagationChannelOf(const std::string& user) {
    remoteTrace(text::format("Stopping the propagation channel of user %@", {user}));
    // Operations already told to stop may still be in the queue and are passed over. One match is
    // enough, since the registry's list keeps a second channel of an account from being started.
    // The callers take the account off that list themselves.
    for (const auto& op : propagationQueue_.operations())
      if (op->userName() == user && !op->stopOperation()) {
        if (auto channel = std::dynamic_pointer_cast<remote::PropagationChannel>(op)) channel->cancel();
        else op->setStopOperation(true);
        break;
      }
  }

  // The account's propagation channel, unless one runs for it already.
  void startPropagationChannel(const std::string& user, const std::string& profile) {
    const std::shared_ptr<remote::ConnectedChannels> session = sessionOf(profile);
    if (!session || session->userName() != user) return;
    {
      // Checking and adding happen under one lock. Otherwise two sessions of one account, starting
      // on two profiles at once, could both find the list without the account and each start a
      // channel.
      std::lock_guard<std::mutex> lock(mutex_);
      const std::vector<std::string> running = registry_.userPropagation();
      if (std::find(running.begin(), running.end(), user) != running.end()) return;
      registry_.addUserForPropagation(user);
    }
    remote::ChannelParams params;
    params.userName = user;
    params.profileName = profile;
    params.serverIP = session->serverIP();
    params.portNo = remotePort();
    params.machineID = session->macID();
    params.machineName = session->machineName();
    params.serverDomainName = session->serverIP();
    remote::PropagationChannel::Hooks hooks;
    // Worked out at each call, so a channel started through one profile also serves profiles of
    // the account whose sessions came later, and stops serving those whose sessions ended.
    hooks.runningProfilesOf = [this](const std::string& u) {
      std::vector<std::string> out;
      for (const auto& [p, s] : sessionsByProfile())
        if (s->userName() == u && !s->stopOperation()) out.push_back(p);
      return out;
    };
    hooks.parsePropagationData = [](const std::string& content, const std::string& u,
                                    const std::vector<std::string>& profiles) {
      remote::persistentStorageReadWrite::persistenceInstance().parsePropagationData(content, u, profiles, false, false);
    };
    // A refused token is renewed through a session of the account, as the session renews its own.
    hooks.renewServerTime = [this](const std::string& u) -> std::optional<std::string> {
      for (const auto& [p, s] : sessionsByProfile())
        if (s->userName() == u && !s->stopOperation()) {
          // The old token is dropped before the new one is read from the same session. Without a
          // running session of the account there is no renewal.
          s->resetServerTime();
          return s->serverTime();
        }
      return std::nullopt;
    };
    auto channel = std::make_shared<remote::PropagationChannel>(params, std::move(hooks));
    // The token is handed over before the channel enters the queue, so the channel has it from its
    // first request on.
    channel->propagationServerTime(session->serverTime());
    propagationQueue_.addOperation(channel);
  }

  static std::string accountName(const Value& details) {
    // "NuberoUsername" wins and "Username" is the fallback. The result may be empty, and callers
    // starting a profile then skip it. Because createConnectedChannelWithInfo compares accounts
    // through this too, both places agree on the name.
    const std::string name = details["NuberoUsername"].toString();
    return name.empty() ? details["Username"].toString() : name;
  }

  // What asked for the session. DaemonStart keeps an existing session of the same account; Reset
  // hands the old websocket group names to the new session; Enable skips the polling account check
  // and the registry's login record, and makes the session enabled whatever the dashboard
  // reported.
  enum class Entry { DaemonStart, Reset, Enable };

  // The re-pull gate: a return of the network or a wake, while the network is reachable.
  void pullPropagatedDataForAllUsersAndPropfiles(bool reachable, bool awake) {
    NuberoDaemonController* c = controller();
    // The arguments are the states from before the change, so (true, true) means that nothing has
    // changed and no pull is due. (false, true) is a return of the network, (true, false) a wake.
    // The current reachability is read from the controller, which the caller has to update first.
    if ((reachable && awake) || !c || !c->isNetworkRechable()) return;
    platform::globalQueue().async([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->pullPropagatedDataAfterNetworkRechabilityAndMachineWake();
    });
  }

  // Each polling-flow account's propagated settings once, applied to every profile of its
  // sessions; then the admin channels' documents.
  void pullPropagatedDataAfterNetworkRechabilityAndMachineWake() {
    // A short pause before the first request, cut off when the service stops.
    if (waitUnlessStopped(std::chrono::seconds(1))) return;
    NuberoDaemonController* c = controller();
    remoteTrace(text::format("PULL PERSISTENCE DATA ON NETWORK RECHABILITY:%hhd OR Machine Awake:%hhd",
                             {c && c->isNetworkRechable() ? "1" : "0", c && c->isMachineAwake() ? "1" : "0"}));
    struct Group {
      std::string serverTime, server;
      std::vector<std::string> profiles;
    };
    std::map<std::string, Group> groups;
    for (const auto& [profile, session] : sessionsByProfile()) {
      if (!session->shouldFollowPollingFlow()) continue;
      auto it = groups.find(session->userName());
      // Further profiles join the account's group without a token of their own being asked for;
      // the group uses the token and server of the session that opened it.
      if (it != groups.end()) {
        it->second.profiles.push_back(profile);
        continue;
      }
      // Without a server address or a token no request can be made, so such a session cannot open
      // a group. A later profile of the same account may still do so.
      if (session->serverIP().empty() || session->serverTime().empty()) {
        remoteTrace(text::format("Fetching accounts to pull account propagated data after network connectivity failed "
                                 "as ST/Ip not available for account %@ on profile %@",
                                 {session->userName(), profile}));
        continue;
      }
      groups[session->userName()] = Group{session->serverTime(), session->serverIP(), {profile}};
    }
    for (const auto& [user, group] : groups) {
      remoteTrace(text::format("Pulling account propagated data after network connectivity for user %@", {user}));
      // One request per account, however many profiles it has. When no content comes back, nothing
      // is applied and the profiles keep their settings.
      if (std::optional<std::string> content = requests_->pullPropagationData(user, group.server, group.serverTime))
        for (const std::string& profile : group.profiles) applyPropagatedSettings(*content, user, profile, false);
    }
    admin_->checkForAdminPropagatedDataForAllUsers();
    // What changed here while the machine was away or asleep goes to the dashboard again.
    for (const auto& session : sessions())
      if (session->persistence()) session->persistence()->initializePersistence();
  }

  // Rebuilds of one profile never overlap and never hold a lock through their pause or requests:
  // a rebuild asked for while one runs makes that one run once more.
  void resetRemoteForUser(const std::string& user, const std::string& profile) { rebuild(user, profile, Entry::Reset); }

  // Runs on the caller's thread and may take long, which is why most callers queue it. For a
  // profile already being rebuilt it returns at once, so returning does not mean that the new
  // session exists. Several requests during one run lead to a single further pass, as the profile
  // is in the set once, and that pass uses the running call's arguments.
  void rebuild(const std::string& user, const std::string& profile, Entry entry) {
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
        // The group names must be read before removeSession stops the old session. They are kept
        // only when the same account is being reset, so one account's groups are not passed on to
        // another.
        if (entry == Entry::Reset && old->userName() == user)
          if (std::shared_ptr<remote::WebSocketChannel> channel = old->webSocketChannel()) {
            std::lock_guard<std::mutex> lock(mutex_);
            keptGroups_[profile] = channel->groupNames();
          }
        if (entry == Entry::Reset) remoteTrace("resetRemoteForUser stopping and removing previous connected channel");
        removeSession(profile);
        // The pause applies only when an old session was stopped; a profile without one is started
        // right away. If the service stops meanwhile, no new session is made.
        if (waitUnlessStopped(std::chrono::seconds(10))) break;
      }
      remoteTrace(text::format("Rebuilding the remote session of user %@ profile %@", {user, profile}));
      for (const auto& [home, name] : homeDirProfile())
        if (name == profile) startProfile(home, profile, entry);
      // This lock belongs to one pass of the loop and is released on `break`, so the lock after
      // the loop can be taken without blocking on itself.
      std::lock_guard<std::mutex> lock(mutex_);
      if (!rebuildAgain_.erase(profile) || stopping_) break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    rebuilding_.erase(profile);
    rebuildAgain_.erase(profile);
  }

  // Goes from the stored login details to a running session: check the account and its adoption,
  // fetch a token, ask the dashboard about the computer, make the session, then pull propagated
  // settings. An early return leaves the profile without a new session. `user` is read from the
  // file here, so after a change of account the rebuild follows the file and not its caller's
  // argument.
  void startProfile(const std::string& home, const std::string& profile, Entry entry) {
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
    // May come back empty after the retries. The start goes on without it: the account check gets
    // an empty token, the session gets no "RemoteServerTime" and the propagated settings are not
    // pulled.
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
      // For Enable the check is left out and `enabled` keeps its initial true.
      if (entry != Entry::Enable) enabled = requests_->checkAccStatus(token.value_or(""), user, profile, mid, server).enabled;
      remoteTrace(text::format("Computer is not deleted for User:%@  Profile: %@ dic:%@", {user, profile, "(null)"}));
      if (token)
        if (std::optional<std::string> content = requests_->pullPropagationData(user, server, *token))
          applyPropagatedSettings(*content, user, profile, false);
    } else {
      const std::string parentAccount = (*details)["ParentAccount"].toString();
      const Value row =
          requests_->checkAccStatusUsingWebSocketConnection(token.value_or(""), user, profile, mid, server, parentAccount);
      // The websocket flow reads the disabled state from the row's "dk" field; a row without it
      // leaves the session enabled.
      enabled = !row["dk"].toBool();
      if (row["AddField4"].toInt() != 0) {
        Value record = Value::dictionary();
        for (const char* key : {"aname", "cname", "hname", "mid", "pname"}) record[key] = row[key].toString();
        remoteTrace(text::format("Computer has been deleted from the Dashboard for User:%@  Profile: %@  dic:%@",
                                 {user, profile, platform::json::serialize(record)}));
        // The deletion is started only when the computer is not already noted as deleted for this
        // account and profile. If it is noted, the start goes on to make a session.
        if (!HVUtility::isMachineDeletedForUser(user, profile)) {
          // The dashboard keeps account names in lower case: the row of this account names the
          // signed-in account as it is spelt here.
          const std::string named = row["cname"].toString();
          const bool thisAccount = HVUtility::modifyHalvernUserName(named) == HVUtility::modifyHalvernUserName(user);
          // The spelling matters because sessions and deletion marks are matched by exact account
          // name. At daemon start the signed-in name is used in any case; on a rebuild a row that
          // names a different account passes that account's name on instead.
          stopAllOperationOnMachineDeleteForUser(entry == Entry::DaemonStart || thisAccount ? user : named, profile,
                                                 record);
          return;
        }
      }
      remoteTrace(text::format("Computer is not deleted for User:%@  Profile: %@ dic:%@",
                               {user, profile, platform::json::serialize(row)}));
    }
    std::string parent;
    // Stays empty when the details do not pass validateUser. An empty parent later means no
    // missing-settings alerts and no sub-account treatment; a valid account without a parent entry
    // is its own parent.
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
      // Handed over once: the entry is erased even when its set is empty, so that a later reset
      // cannot pick up old names.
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
    // Polling accounts had their settings pulled before the session was made; this branch is for
    // the websocket flow.
    if (!polling && token) {
      // What the dashboard propagated while this machine was away, once the session exists: a
      // refused part of it goes back to the dashboard through that session.
      // A sub-account is one whose parent is another account, as the session's policy intake has it.
      const bool subAccount =
          !parent.empty() && HVUtility::modifyHalvernUserName(parent) != HVUtility::modifyHalvernUserName(user);
      if (std::optional<Value> data =
              requests_->pullPropagationDataFromDB(user, parent.empty() ? user : parent, server, *token, profile))
        remote::persistentStorageReadWrite::persistenceInstance().parseWebsockPropagationData(*data, user, profile,
                                                                                              subAccount);
    }
  }

  // A job of the profile's schedule store is the service user's on that profile.
  static bool isScheduleExistForUser(const std::string& userField, const std::string& profile) {
    // A schedule store that cannot be read counts as having no jobs.
    const std::optional<SchedulesArchive::Items> items = SchedulesArchive::forAccount(profile).read();
    return items && std::any_of(items->begin(), items->end(),
                                [&](const NuberoScheduleItem& item) { return item.username == userField; });
  }

  // Alerts the dashboard shows for a profile whose settings miss what a backup relies on.
  void sendAlertStatusOnOverInstallationForUser(const std::string& user, const std::string& profile) {
    std::optional<std::string> home;
    for (const auto& [h, name] : homeDirProfile())
      if (name == profile) home = h;
    if (!home || !text::isSafePathComponent(user)) return;
    // A profile with this status file gets no alerts from here, whatever its settings are.
    if (platform::fileio::exists(text::format(HVLocalizedString("lastOperationStatus"), {*home}))) return;
    const std::optional<Value> settings =
        platform::plist::readFile(text::format(HVLocalizedString("NotificationDetailsFilePath"), {*home, user}));
    Value alerts = Value::array();
    auto add = [&](const char* line) {
      alerts.push_back(Value::dictionary({{"AlertString", line}, {"AlertOperation", true}}));
    };
    // A missing settings file counts as every option switched off. A profile with neither that
    // file nor a job of its own therefore gets all three alerts.
    if (!settings || !(*settings)["desktopNotfnState"].toBool()) add("Show desktop notification option is not selected");
    if (!settings || !(*settings)["startMissedJobState"].toBool())
      add("Start the missed backup when computer is turned on option is not selected");
    // Jobs carry the account and the profile in one field, as in "anna: p1", and the comparison is
    // exact.
    if (!isScheduleExistForUser(user + ": " + profile, profile)) add("There are no scheduled jobs");
    if (alerts.asArray().empty()) return;
    postNotification("logOperationStatus", Value::dictionary({{"ProfileName", profile},
                                                              {"UserName", user},
                                                              {"Type", "RegisterAlerts"},
                                                              {"Data", alerts}}));
  }

  // False until the service stops; true at once when it does.
  bool waitUnlessStopped(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before waiting and after each wake-up, so a stop that came earlier
    // ends the call at once and a stray wake-up does not. The wait releases mutex_, but the caller
    // must not hold it on entry, as it is locked here first.
    return stopSignal_.wait_for(lock, d, [this] { return stopping_; });
  }

  // False when no session was made.
  bool createConnectedChannelWithInfo(const Value& params) {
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
      // The cache and a running CDP controller for the same account and profile are updated first,
      // and the restart of enumeration and backup is queued after that, so the restarted work
      // comes after both changes.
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
          // The stored token times are cleared before the deletion starts.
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
    // folderListing() locks mutex_, so it has to be called before the locked block further down.
    env.commands = daemonservices::makeDashboardCommandServices(registry_, folderListing());
    env.webLoginBase = webLoginBase(server);
    env.portNo = remotePort();
    env.dashboardRecords = remote::storeRecordSource();
    env.rebuildIndexMirrors = [](const std::string& user, const std::string& profile) {
      if (NuberoDaemonController* c = controller())
        if (c->seams().serverIndex) c->seams().serverIndex->rebuildIndexMirrorsAfterAdoption(user, profile);
    };
    auto session = std::make_shared<remote::ConnectedChannels>(std::move(env));
    // Declared outside the block so that the replaced session can be stopped after the lock is
    // released; stopping it joins its threads.
    std::shared_ptr<remote::ConnectedChannels> replaced;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A session made while the account's computer is being deleted, or after its sign-in
      // details went, would register the deleted computer again.
      const std::string user = params["userName"].toString();
      const std::optional<Value> details = lastLoginDetails(profile);
      // The test and the insertion share one lock with DeletionMark. A session is thus either in
      // the map before the mark is set, or it is refused here because of the mark. The login
      // details are read again because they may have been removed or changed hands while the
      // requests above were running.
      if (deleting_.count(user) || !details || accountName(*details) != user) {
        remoteTrace(text::format("Remote session not made for user %@ profile %@: the computer is deleted from the account",
                                 {user, profile}));
        return false;
      }
      replaced = sessions_[profile];
      sessions_[profile] = session;
    }
    if (replaced) replaced->stop();
    // Done after the replaced session has stopped, so the registry ends up pointing to the new one
    // before it receives its parameters.
    registry_.addConnChannel(session, profile);
    session->setParams(params);
    // The alerts go out through postNotification, which hands them to the sessions in the map, so
    // they can only follow the insertion. parentName is empty for accounts that validateUser
    // refused.
    if (!params["parentName"].toString().empty())
      sendAlertStatusOnOverInstallationForUser(params["userName"].toString(), profile);
    return true;
  }

  // Of two calls for the same profile only the first finds the entry; the other returns without
  // doing anything. From the moment of erasing, lookups no longer find the session, even while it
  // is still ending.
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
    // While the old session was ending, a new one may have been registered for the profile. The
    // comparison keeps that newer entry in place.
    if (registry_.connChannelForProfile(profile) == session) registry_.removeConnChannelsforProfile(profile);
  }

  std::shared_ptr<remote::ConnectedChannels> sessionOf(const std::string& profile) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(profile);
    return it == sessions_.end() ? nullptr : it->second;
  }
  // A snapshot: callers go through it without the lock, may remove sessions meanwhile, and may
  // meet a session that has already been stopped. sessionsByProfile gives the same with the
  // profile names.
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

  // The parent's administrator console of a sub-account profile: its poll and registrations.
  void runAdminConsole(const std::shared_ptr<remote::AdminChannel>& channel) {
    remote::ChannelParams params;
    params.userName = channel->userName;
    params.profileName = channel->profileName;
    params.serverIP = channel->serverIP;
    params.portNo = remotePort();
    params.machineID = HVUtility::machineIDForRemoteMange().value_or("");
    params.machineName = HVUtility::machineName();
    params.parentName = channel->parentAccountName;
    params.serverDomainName = channel->serverIP;
    remote::AdminConsoleChannel::Environment env;
    env.parsePropagationDataForAdminAcc = [this](const std::string& content, const std::string& parent) {
      std::map<std::string, remote::persistentStorageReadWrite::Strings> subAccounts;
      // The parent's document concerns all its sub-accounts on this machine, so each one is listed
      // with its profiles. The registry is asked for every document, which brings in sub-accounts
      // added after the console started.
      for (const std::string& sub : registry_.addedSubAccountsForParentAccount(parent)) {
        const std::set<std::string> profiles = registry_.profilesForSubAccount(sub);
        subAccounts[sub].assign(profiles.begin(), profiles.end());
      }
      remote::persistentStorageReadWrite::persistenceInstance().parsePropagationDataForAdminAcc(content, parent, subAccounts);
    };
    env.reregisterForAccountDashboard = [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->postNotification("reregisterForAccountDashboard", Value::dictionary());
    };
    env.homeOfProfile = [](const std::string& profile) -> std::optional<std::string> {
      const std::string home = homeOfProfile(profile);
      return home.empty() ? std::nullopt : std::optional<std::string>(home);
    };
    env.lastBackupStatus = lastBackupStatusOf;
    env.alerts = adminAlertsOf;
    env.webLoginBase = webLoginBase(channel->serverIP);
    env.tokenBase = env.webLoginBase;
    auto console = std::make_shared<remote::AdminConsoleChannel>(params, std::move(env));
    console->setParentAccountName(channel->parentAccountName);
    {
      std::lock_guard<std::mutex> lock(consoleMutex_);
      // A channel already marked as stopped gets no console. If the console were registered and
      // queued regardless, a stop that had come earlier and found nothing in the map would not end
      // it.
      if (channel->stop) return;
      // The channel object's address is the key, so two channels of one parent are told apart.
      // stopAdminConsole removes the entry.
      consoles_[channel.get()] = console;
    }
    // As with the propagation channel, the token is set before the queue can run the console.
    console->adminPropagationServerTime(channel->serverTime);
    adminConsoleQueue_.addOperation(console);
  }

  void stopAdminConsole(const std::shared_ptr<remote::AdminChannel>& channel) {
    std::shared_ptr<remote::AdminConsoleChannel> console;
    {
      std::lock_guard<std::mutex> lock(consoleMutex_);
      auto it = consoles_.find(channel.get());
      if (it == consoles_.end()) return;
      console = it->second;
      consoles_.erase(it);
    }
    // Called outside consoleMutex_, so that notices to other consoles are not held up while this
    // one ends. A repeated stop finds no entry and returns earlier.
    console->stop();
  }

  // A sub-account profile's status or last activity reaches its parent's console at once: the
  // console keeps the profile's alerts and last status and registers it with them.
  void notifyAdminConsoles(const Value& info) {
    const std::string profile = info["ProfileName"].toString();
    std::vector<std::shared_ptr<remote::AdminConsoleChannel>> consoles;
    {
      std::lock_guard<std::mutex> lock(consoleMutex_);
      for (const auto& [channel, console] : consoles_) consoles.push_back(console);
    }
    // All consoles get the notice, on the queue of the profile it names. That queue also carries
    // this profile's session notices, so the two kinds run one at a time and in the order they
    // were posted.
    for (const auto& console : consoles)
      noticeQueueOf(profile).async([console, info] { console->logOperationStatus(info); });
  }

  // Makes the queue at first use. The reference stays valid after the lock is released because the
  // map owns each queue through a pointer and no entry is ever erased.
  platform::SerialQueue& noticeQueueOf(const std::string& profile) {
    std::lock_guard<std::mutex> lock(noticeMutex_);
    std::unique_ptr<platform::SerialQueue>& queue = noticeQueues_[profile];
    if (!queue) queue = std::make_unique<platform::SerialQueue>("remote notices " + profile);
    return *queue;
  }

  std::mutex consoleMutex_;  // guards consoles_
  std::map<const remote::AdminChannel*, std::shared_ptr<remote::AdminConsoleChannel>> consoles_;
  remote::ChannelOperationQueue adminConsoleQueue_;  // the consoles' poll loops
  std::mutex noticeMutex_;  // guards noticeQueues_
  std::map<std::string, std::unique_ptr<platform::SerialQueue>> noticeQueues_;  // per profile, kept for the service's life
  UserDS& registry_;
  // Also guards the rebuild sets, deletion marks, kept groups, stop flag and folder answerer. It
  // is not recursive: helpers such as sessionOf and waitUnlessStopped lock it themselves and must
  // be called without it.
  mutable std::mutex mutex_;  // guards sessions_; never held across a request
  std::set<std::string> rebuilding_, rebuildAgain_;  // profiles (guarded by mutex_)
  // A multiset because deletions of one account on two profiles can overlap. With two marks set,
  // the end of the first leaves one, and the account stays closed to new sessions until the second
  // ends too.
  std::multiset<std::string> deleting_;              // accounts whose computer is being deleted (mutex_)
  // Marks an account's computer as being deleted for the mark's life.
  struct DeletionMark {
    DeletionMark(RemoteManagement& service, std::string user) : service_(service), user_(std::move(user)) {
      std::lock_guard<std::mutex> lock(service_.mutex_);
      service_.deleting_.insert(user_);
    }
    ~DeletionMark() {
      std::lock_guard<std::mutex> lock(service_.mutex_);
      // Erases one entry through the iterator. Erasing by name would remove all marks of the
      // account, including those of a deletion still running.
      if (auto it = service_.deleting_.find(user_); it != service_.deleting_.end()) service_.deleting_.erase(it);
    }
    // A copied mark would be taken back twice though it was set once.
    DeletionMark(const DeletionMark&) = delete;
    DeletionMark& operator=(const DeletionMark&) = delete;
    RemoteManagement& service_;
    const std::string user_;
  };
  // Filled by rebuild before the old session is stopped and emptied by startProfile when the new
  // one is prepared.
  std::map<std::string, std::set<std::string>> keptGroups_;  // a reset's group names by profile (mutex_)
  bool stopping_ = false;                            // guarded by mutex_
  // Ends the pauses in waitUnlessStopped early when the destructor signals it.
  std::condition_variable stopSignal_;
  // Declared ahead of admin_, which is built with a reference to it. Members are destroyed in
  // reverse order, so admin_ goes first.
  std::unique_ptr<remote::RemoteAccessRequests> requests_;
  std::unique_ptr<remote::AdminChannels> admin_;
  std::unique_ptr<remote::MachineDeletion> deletion_;
  remote::ChannelOperationQueue propagationQueue_;  // the accounts' propagation channels
  std::map<std::string, std::shared_ptr<remote::ConnectedChannels>> sessions_;
  FolderListingAnswerer folderListing_;
  FolderListingAnswerer folderListing() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return folderListing_;
  }
};

}  // namespace

void daemonservices::registerRemoteManagement(UserDS& registry, DaemonSeams& seams) {
  // std::make_shared is required: the service hands out weak pointers to itself, and they work
  // only when a shared pointer owns it.
  auto service = std::make_shared<RemoteManagement>(registry);
  seams.remoteManagement = service;
  // The Qarn managers and controllers push their backup status into the profile's own session;
  // a profile without a session (or whose session serves another account) gets no push.
  std::weak_ptr<RemoteManagement> weak = service;
  // The lookups registered here hold weak pointers, so they do not prolong the service's life, and
  // they answer with nothing once it is gone.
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
        // The address, token and machine ID are read when the lookup is made. A caller that keeps
        // the result does not see a later token renewal and has to look the channel up again.
        channel.serverIP = session->serverIP();
        const std::string port = session->portNo();
        // An empty port becomes 443 and a number such as "8443" is converted. strtoul does not
        // throw: text that does not start with a number gives 0.
        channel.port = port.empty() ? 443u : static_cast<unsigned>(std::strtoul(port.c_str(), nullptr, 10));
        channel.serverTime = session->serverTime();
        channel.macID = session->macID();
        // The weak pointer keeps a held status channel from prolonging the life of a session that
        // was replaced; the resend then does nothing.
        channel.keptStatusForResend = [weakSession = std::weak_ptr<remote::ConnectedChannels>(session)](bool tokenRefused) {
          if (auto s = weakSession.lock()) s->resendKeptLastBackupStatus(tokenRefused);
        };
        return channel;
      });
  // Live progress and the last status of every operation reach the profile's session.
  remote::RemoteDashboardLogs::Environment logs;
  // Looks up by profile alone and does not compare the account, unlike the lookup above, so a
  // caller that needs a certain account has to check the session's user name.
  logs.sessionOf = [weak](const std::string& profile) -> std::shared_ptr<remote::ConnectedChannels> {
    const std::shared_ptr<RemoteManagement> self = weak.lock();
    return self ? self->statusSessionOf(profile) : nullptr;
  };
  logs.postNotification = [weak](const std::string& name, const Value& info) {
    if (const std::shared_ptr<RemoteManagement> self = weak.lock()) self->postNotification(name, info);
  };
  // Asks the coordinator about operation type 0 only, for this account on this profile.
  logs.runningOnlineBackup = [](const std::string& user, const std::string& profile) {
    return operations::NuberoCoreOperationsCoordinator::sharedCoordinator()
        .currentOperationDetailsForUser(user, 0, profile)
        .has_value();
  };
  NuberoOperationLogsController::setRemoteReporter(std::make_shared<remote::RemoteDashboardLogs>(std::move(logs)));
  daemonservices::noteRegistered("remote management (polling flow)");
  daemonservices::registerRemoteSettingsStore(registry);
}
