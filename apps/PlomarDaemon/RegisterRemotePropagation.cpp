// Remote management's propagation: each account's propagation channel, and the pulls of what the
// dashboard propagated after the network came back or the machine woke.
#include <algorithm>
#include <map>

#include "apps/PlomarDaemon/RemoteManagement.h"
#include "daemon/NuberoDaemonController.h"
#include "foundation/accounts/UserDS.h"
#include "platform/Text.h"
#include "remote/channels/PropagationChannel.h"
#include "remote/store/PersistentStorageReadWrite.h"

namespace daemonservices::remotewiring {

using platform::Value;
namespace text = platform::text;

// A full pull of what the dashboard propagated to an account, applied by the remote settings store.
void applyPropagatedSettings(const std::string& content, const std::string& user, const std::string& profile,
                             bool isAdmin) {
  remote::persistentStorageReadWrite::persistenceInstance().parseTotalPropagationData(content, user, profile, isAdmin);
}

// The propagation channel of an account stays while another profile's session serves it.
void RemoteManagement::stopPropagationChannelforUser(const std::string& user, const std::string&) {
  int sessionsOfUser = 0;
  for (const auto& session : sessions()) sessionsOfUser += session->userName() == user;
  if (sessionsOfUser > 1) return;
  stopPropagationChannelOf(user);
  registry_.removeUserForPropagation(user);
}

void RemoteManagement::stopPropagationChannelOf(const std::string& user) {
  remoteTrace(text::format("Stopping the propagation channel of user %@", {user}));
  for (const auto& op : propagationQueue_.operations())
    if (op->userName() == user && !op->stopOperation()) {
      if (auto channel = std::dynamic_pointer_cast<remote::PropagationChannel>(op)) channel->cancel();
      else op->setStopOperation(true);
      break;
    }
}

// The account's propagation channel, unless one runs for it already.
void RemoteManagement::startPropagationChannel(const std::string& user, const std::string& profile) {
  const std::shared_ptr<remote::ConnectedChannels> session = sessionOf(profile);
  if (!session || session->userName() != user) return;
  {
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
        s->resetServerTime();
        return s->serverTime();
      }
    return std::nullopt;
  };
  auto channel = std::make_shared<remote::PropagationChannel>(params, std::move(hooks));
  channel->propagationServerTime(session->serverTime());
  propagationQueue_.addOperation(channel);
}

// The re-pull gate: a return of the network or a wake, while the network is reachable.
void RemoteManagement::pullPropagatedDataForAllUsersAndPropfiles(bool reachable, bool awake) {
  NuberoDaemonController* c = controller();
  if ((reachable && awake) || !c || !c->isNetworkRechable()) return;
  platform::globalQueue().async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->pullPropagatedDataAfterNetworkRechabilityAndMachineWake();
  });
}

// Each polling-flow account's propagated settings once, applied to every profile of its
// sessions; then the admin channels' documents.
void RemoteManagement::pullPropagatedDataAfterNetworkRechabilityAndMachineWake() {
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
    if (it != groups.end()) {
      it->second.profiles.push_back(profile);
      continue;
    }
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
    if (std::optional<std::string> content = requests_->pullPropagationData(user, group.server, group.serverTime))
      for (const std::string& profile : group.profiles) applyPropagatedSettings(*content, user, profile, false);
  }
  admin_->checkForAdminPropagatedDataForAllUsers();
  // What changed here while the machine was away or asleep goes to the dashboard again.
  for (const auto& session : sessions())
    if (session->persistence()) session->persistence()->initializePersistence();
}

}  // namespace daemonservices::remotewiring
