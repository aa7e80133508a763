#include "remote/admin/AdminChannels.h"

#include <set>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/accounts/UserDS.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace remote {

namespace text = platform::text;
using platform::Value;

namespace {

void remoteTrace(const std::string& line) { platform::trace(platform::TraceKind::Remote, line, true); }
void daemonTrace(const std::string& line) { platform::trace(platform::TraceKind::Daemon, line); }

std::string accountOf(const Value& details) {
  const std::string name = details["NuberoUsername"].toString();
  return name.empty() ? details["Username"].toString() : name;
}

std::string parentOf(const Value& details) {
  const std::string parent = details["ParentAccount"].toString();
  return parent.empty() ? accountOf(details) : parent;
}

std::string adminServerOf(const Value& details) {
  const std::string server = details["parent_remote_manage_server_https"].toString();
  return server.empty() ? details["remote_manage_server_https"].toString() : server;
}

}  // namespace

AdminChannels::AdminChannels(UserDS& registry, RemoteAccessRequests& requests, Hooks hooks)
    : registry_(registry), requests_(requests), hooks_(std::move(hooks)) {}

std::optional<Value> AdminChannels::lastLogin(const std::string& home) const {
  return platform::plist::readFile(text::format(HVLocalizedString("LastUserLoginDetailsFilePath"), {home}),
                                   platform::safefile::kLoginDetailsMaxBytes);
}

std::optional<std::string> AdminChannels::homeOf(const std::string& profile) const {
  if (!hooks_.homeDirProfile) return std::nullopt;
  for (const auto& [home, name] : hooks_.homeDirProfile())
    if (name == profile) return home;
  return std::nullopt;
}

std::vector<std::shared_ptr<AdminChannel>> AdminChannels::channels() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return channels_;
}

std::shared_ptr<AdminChannel> AdminChannels::channelOf(const std::string& parent) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& channel : channels_)
    if (channel->parentAccountName == parent && !channel->stop.load()) return channel;
  return nullptr;
}

void AdminChannels::startAdminChannel() {
  if (hooks_.heldBack && hooks_.heldBack()) return;
  if (!hooks_.homeDirProfile) return;
  for (const auto& [home, profile] : hooks_.homeDirProfile()) startProfile(home, profile, true);
}

void AdminChannels::startAdminChannelforUser(const std::string& user, const std::string& profile) {
  const std::optional<std::string> home = homeOf(profile);
  if (!home) return;
  const std::optional<Value> details = lastLogin(*home);
  if (!details || accountOf(*details) != user) return;
  startProfile(*home, profile, false);
}

bool AdminChannels::startProfile(const std::string& home, const std::string& profile, bool daemonStart) {
  const std::optional<Value> details = lastLogin(home);
  if (!details || !(*details)["isQarn"].toBool()) return false;
  const std::string user = accountOf(*details);
  if (user.empty() || !text::isSafePathComponent(user)) return false;
  if (hooks_.pollingFlow && !hooks_.pollingFlow(user, profile)) {
    remoteTrace(text::format(daemonStart ? "Skipping admin channel for user %@ profile %@ (new flow)"
                                         : "(startAdminChannelforUser) Skipping admin channel for user %@ profile %@ "
                                           "(new flow)",
                             {user, profile}));
    return false;
  }
  if (hooks_.adopted && hooks_.adopted(user)) {
    daemonTrace(text::format("Machine adopted. Hence, not started Admin channel  for user : %@ ", {user}));
    return false;
  }
  if (!hooks_.validateUser || !hooks_.validateUser(*details)) return false;
  const std::string parent = parentOf(*details);
  const std::string server = adminServerOf(*details);
  if (server.empty()) {
    remoteTrace(text::format(daemonStart ? "No admin ip observed for enterprise account on daemon start, subAccount %@, "
                                           "Parent Account %@, profile %@"
                                         : "No admin ip observed for enterprise account on login,etc..,  subAccount %@, "
                                           "Parent Account %@, profile %@",
                             {user, parent, profile}));
    return false;
  }
  // A parent whose channel runs needs no token: its channel serves the new profile too.
  const std::shared_ptr<AdminChannel> running = channelOf(parent);
  std::optional<std::string> token;
  if (!running) {
    token = requests_.fetchAdminServerTime(*details, user, profile, parent, server, daemonStart);
    if (!token) return false;
    if (std::optional<std::string> content = requests_.pullAdminPropagationData(parent, server, *token);
        content && hooks_.applyAdminPropagation)
      hooks_.applyAdminPropagation(*content, parent, user, profile, false);
  } else if (std::optional<std::string> content =
                 requests_.pullAdminPropagationData(parent, running->serverIP, running->serverTime);
             content && hooks_.applyAdminPropagation) {
    hooks_.applyAdminPropagation(*content, parent, user, profile, false);
  }
  // The account may have signed out or had this computer deleted while the token was fetched.
  if (const std::optional<Value> now = lastLogin(home); !now || accountOf(*now) != user) {
    remoteTrace(text::format("Admin channel not started for user %@ profile %@: the account is no longer signed in",
                             {user, profile}));
    return false;
  }
  registry_.addSubaccountName(user, profile, parent);
  if (running) {
    remoteTrace(text::format("Admin channel of parent account %@ serves user %@ profile %@ as well", {parent, user, profile}));
    if (hooks_.sendAlert) hooks_.sendAlert(user, profile);
    if (hooks_.postLastActivity) hooks_.postLastActivity(user, profile);
    return true;
  }
  auto channel = std::make_shared<AdminChannel>();
  channel->parentAccountName = parent;
  channel->serverIP = server;
  channel->serverTime = *token;
  channel->userName = user;
  channel->profileName = profile;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    channels_.push_back(channel);
  }
  remoteTrace(text::format("AdminConsoleChannel started with new HTTPS flow with https ip %@ for admin account %@",
                           {server, parent}));
  if (hooks_.runChannel) hooks_.runChannel(channel);
  if (hooks_.sendAlert) hooks_.sendAlert(user, profile);
  return true;
}

void AdminChannels::stopChannelOf(const std::string& parent, const char* line, const std::string& user) {
  std::shared_ptr<AdminChannel> channel;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = channels_.begin(); it != channels_.end(); ++it) {
      if ((*it)->parentAccountName != parent) continue;
      channel = *it;
      channels_.erase(it);
      break;
    }
  }
  if (!channel) return;
  if (line) remoteTrace(text::format(line, {user}));
  channel->stop = true;
  if (hooks_.stopChannel) hooks_.stopChannel(channel);
}

static std::optional<std::string> parentHolding(const UserDS& registry, const std::string& user) {
  for (const auto& [parent, subs] : registry.adminUsers())
    if (subs.count(user)) return parent;
  return std::nullopt;
}

void AdminChannels::stopAdminChannelForUser(const std::string& user, const std::string& profile) {
  const std::optional<std::string> parent = parentHolding(registry_, user);
  if (!parent) return;
  registry_.removeSubaccountName(user, profile, *parent);
  if (registry_.adminUsers().count(*parent)) return;
  stopChannelOf(*parent, nullptr, user);
}

void AdminChannels::stopAdminChannelForUser(const std::string& user) {
  const std::optional<std::string> parent = parentHolding(registry_, user);
  if (!parent) return;
  registry_.removeSubaccountName(user, *parent);
  if (registry_.adminUsers().count(*parent)) return;
  stopChannelOf(*parent, "Machine adopted :stopping and removing Admin channel for User:%@ ", user);
}

void AdminChannels::resetAdminChannelForAdmin(const std::string& parent, const std::string& subAccount,
                                              const std::string& profile) {
  remoteTrace(text::format("resetAdminChannelForAdmin %@ SubAccount = %@ Profile %@", {parent, subAccount, profile}));
  const std::set<std::string> subs = registry_.addedSubAccountsForParentAccount(parent);
  registry_.removeAdminUser(parent);
  stopChannelOf(parent, nullptr, subAccount);
  // The parent's address as the given profile's login details have it now.
  std::string server;
  if (const std::optional<std::string> home = homeOf(profile))
    if (const std::optional<Value> details = lastLogin(*home))
      server = details->contains("parent_remote_manage_server_https")
                   ? (*details)["parent_remote_manage_server_https"].toString()
                   : (*details)["remote_manage_server_https"].toString();
  for (const std::string& sub : subs)
    for (const std::string& p : registry_.profilesForSubAccount(sub)) {
      if (!server.empty() && hooks_.updateLoginDetails) hooks_.updateLoginDetails(sub, p, server);
      startAdminChannelforUser(sub, p);
    }
}

void AdminChannels::pullLockDetailsForUser(const std::string& user, const std::string& profile) {
  if (!text::isSafePathComponent(user)) return;
  const std::string lock = HVLocalizedString("lockDetailsPath");
  if (!text::startsWith(lock, "/") || platform::fileio::exists(text::format(lock, {user}))) return;
  const std::optional<std::string> home = homeOf(profile);
  const std::optional<Value> details = home ? lastLogin(*home) : std::nullopt;
  if (!details || !(*details)["isQarn"].toBool() || accountOf(*details) != user) return;
  if (!hooks_.validateUser || !hooks_.validateUser(*details)) return;
  const std::optional<std::string> parent = parentHolding(registry_, user);
  const std::shared_ptr<AdminChannel> channel = parent ? channelOf(*parent) : nullptr;
  if (!channel) return;
  const std::string server = adminServerOf(*details);
  if (server.empty()) {
    remoteTrace("No admin ip 3rd");
    return;
  }
  if (std::optional<std::string> content = requests_.pullAdminPropagationData(*parent, server, channel->serverTime);
      content && hooks_.applyAdminPropagation)
    hooks_.applyAdminPropagation(*content, *parent, user, profile, true);
}

void AdminChannels::checkForAdminPropagatedDataForAllUsers() {
  for (const auto& channel : channels()) {
    remoteTrace(text::format("Attempting to pull admin data after network connectivity for parent account %@",
                             {channel->parentAccountName}));
    if (channel->serverTime.empty()) {
      remoteTrace(text::format("Pulling admin data after network connectivity failed ad ST not available for parent "
                               "account %@",
                               {channel->parentAccountName}));
      continue;
    }
    const std::optional<std::string> content =
        requests_.pullAdminPropagationData(channel->parentAccountName, channel->serverIP, channel->serverTime);
    if (!content || !hooks_.applyAdminPropagation) continue;
    for (const std::string& sub : registry_.addedSubAccountsForParentAccount(channel->parentAccountName))
      for (const std::string& profile : registry_.profilesForSubAccount(sub))
        hooks_.applyAdminPropagation(*content, channel->parentAccountName, sub, profile, false);
  }
}

void AdminChannels::stopAll() {
  std::vector<std::shared_ptr<AdminChannel>> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all.swap(channels_);
  }
  for (const auto& channel : all) {
    channel->stop = true;
    if (hooks_.stopChannel) hooks_.stopChannel(channel);
  }
}

}  // namespace remote
