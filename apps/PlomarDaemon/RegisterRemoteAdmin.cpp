// Remote management's admin side: the administrator channels of parent accounts and the consoles
// that poll and register their sub-account profiles.
#include <set>

#include "apps/PlomarDaemon/RemoteManagement.h"
#include "daemon/AccountHelpers.h"
#include "daemon/NuberoDaemonController.h"
#include "foundation/accounts/UserDS.h"
#include "foundation/utility/HVUtility.h"
#include "remote/store/PersistentStorageReadWrite.h"

namespace daemonservices::remotewiring {

using platform::Value;

std::unique_ptr<remote::AdminChannels> RemoteManagement::makeAdminChannels() {
  remote::AdminChannels::Hooks admin;
  admin.homeDirProfile = homeDirProfile;
  admin.validateUser = [](const Value& details) {
    NuberoDaemonController* c = controller();
    return c && c->seams().accountHelpers->validateUser(details);
  };
  admin.updateLoginDetails = [](const std::string& user, const std::string& profile, const std::string& server) {
    NuberoDaemonController* c = controller();
    if (auto helpers = c ? std::dynamic_pointer_cast<AccountHelpers>(c->seams().accountHelpers) : nullptr)
      helpers->updateLoginDetailsForUser(user, profile, server);
  };
  admin.pollingFlow = [](const std::string& user, const std::string& profile) {
    return HVUtility::shouldFollowPollingFlowForUser(user, profile);
  };
  admin.adopted = isAdopted;
  admin.heldBack = [] {
    NuberoDaemonController* c = controller();
    return c && c->isDaemonStartedWithin5mins();
  };
  admin.sendAlert = [this](const std::string& user, const std::string& profile) {
    sendAlertStatusOnOverInstallationForUser(user, profile);
  };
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
  return std::make_unique<remote::AdminChannels>(registry_, *requests_, std::move(admin));
}

void RemoteManagement::startAdminChannel() { admin_->startAdminChannel(); }
void RemoteManagement::stopAdminChannelForUser(const std::string& user) { admin_->stopAdminChannelForUser(user); }
void RemoteManagement::pullLockDetailsForUser(const std::string& user, const std::string& profile) {
  admin_->pullLockDetailsForUser(user, profile);
}
void RemoteManagement::resetAdminChannelForAdmin(const std::string& parent, const std::string& subAccount,
                                                 const std::string& profile) {
  admin_->resetAdminChannelForAdmin(parent, subAccount, profile);
}

void RemoteManagement::stopAndStartAdminChannelforUser(const std::string& user, const std::string& profile,
                                                       const std::optional<std::string>& previous) {
  if (waitUnlessStopped(std::chrono::seconds(10))) return;
  if (previous) admin_->stopAdminChannelForUser(*previous, profile);
  admin_->startAdminChannelforUser(user, profile);
}

std::vector<RemoteManagementService::AdminConsoleOperation> RemoteManagement::adminConsoleOperations() {
  std::vector<AdminConsoleOperation> out;
  for (const auto& channel : admin_->channels()) out.push_back({channel->parentAccountName, channel->serverIP});
  return out;
}

// The parent's administrator console of a sub-account profile: its poll and registrations.
void RemoteManagement::runAdminConsole(const std::shared_ptr<remote::AdminChannel>& channel) {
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
    if (channel->stop) return;
    consoles_[channel.get()] = console;
  }
  console->adminPropagationServerTime(channel->serverTime);
  adminConsoleQueue_.addOperation(console);
}

void RemoteManagement::stopAdminConsole(const std::shared_ptr<remote::AdminChannel>& channel) {
  std::shared_ptr<remote::AdminConsoleChannel> console;
  {
    std::lock_guard<std::mutex> lock(consoleMutex_);
    auto it = consoles_.find(channel.get());
    if (it == consoles_.end()) return;
    console = it->second;
    consoles_.erase(it);
  }
  console->stop();
}

// A sub-account profile's status or last activity reaches its parent's console at once: the
// console keeps the profile's alerts and last status and registers it with them.
void RemoteManagement::notifyAdminConsoles(const Value& info) {
  const std::string profile = info["ProfileName"].toString();
  std::vector<std::shared_ptr<remote::AdminConsoleChannel>> consoles;
  {
    std::lock_guard<std::mutex> lock(consoleMutex_);
    for (const auto& [channel, console] : consoles_) consoles.push_back(console);
  }
  for (const auto& console : consoles)
    noticeQueueOf(profile).async([console, info] { console->logOperationStatus(info); });
}

}  // namespace daemonservices::remotewiring
