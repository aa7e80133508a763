#pragma once
// The enterprise admin channels: one per parent account, polling flow only, serving every
// sub-account profile of that parent on this machine. This keeps the channels and the admin
// tables (UserDS) in step: the first sub-account profile of a parent starts its channel with the
// parent's admin token, later ones only join the tables, and the channel stops with the last one.
//
// The channel's own work (the admin console's pulls) runs behind `Hooks::runChannel`; without it
// a started channel is kept and traced only. Blocking calls (token fetch, admin pull); any
// thread; the mutex is never held across a request.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"
#include "remote/session/RemoteAccessRequests.h"

class UserDS;

namespace remote {

struct AdminChannel {
  std::string parentAccountName;
  std::string serverIP;
  std::string serverTime;
  std::string userName;  // the sub-account that started it
  std::string profileName;
  std::atomic<bool> stop{false};
};

class AdminChannels {
 public:
  struct Hooks {
    std::function<std::map<std::string, std::string>()> homeDirProfile;  // home folder -> profile
    std::function<bool(const platform::Value& details)> validateUser;
    // A sub-account's login details take its parent's new channel-server address.
    std::function<void(const std::string& user, const std::string& profile, const std::string& server)>
        updateLoginDetails;
    std::function<bool(const std::string& user, const std::string& profile)> pollingFlow;
    std::function<bool(const std::string& user)> adopted;
    std::function<bool()> heldBack;  // remote start-up held back after a quick restart
    std::function<void(const std::string& user, const std::string& profile)> sendAlert;
    std::function<void(const std::string& user, const std::string& profile)> postLastActivity;
    // The admin propagation document for one sub-account profile (the settings store applies it).
    std::function<void(const std::string& content, const std::string& parent, const std::string& user,
                       const std::string& profile, bool skipPropagation)>
        applyAdminPropagation;
    // Starts the channel's work; may be empty.
    std::function<void(const std::shared_ptr<AdminChannel>& channel)> runChannel;
    // Ends that work once the channel leaves the table; may be empty.
    std::function<void(const std::shared_ptr<AdminChannel>& channel)> stopChannel;
  };

  AdminChannels(UserDS& registry, RemoteAccessRequests& requests, Hooks hooks);

  // Daemon start: every qualifying profile; a parent that already has its channel only gains
  // the profile, and the pass goes on with the next profile.
  void startAdminChannel();
  // One profile (sign-in, network return, address change).
  void startAdminChannelforUser(const std::string& user, const std::string& profile);
  // Removes the sub-account profile; stops the parent's channel once it serves nobody.
  void stopAdminChannelForUser(const std::string& user, const std::string& profile);
  // Adoption: the sub-account leaves the tables on every profile.
  void stopAdminChannelForUser(const std::string& user);
  // Parent change: every sub-account profile of the parent starts again.
  void resetAdminChannelForAdmin(const std::string& parent, const std::string& subAccount, const std::string& profile);
  // First pull of the admin locks.
  void pullLockDetailsForUser(const std::string& user, const std::string& profile);
  // Re-pull for every running channel after the network returned.
  void checkForAdminPropagatedDataForAllUsers();

  std::vector<std::shared_ptr<AdminChannel>> channels() const;
  std::shared_ptr<AdminChannel> channelOf(const std::string& parent) const;
  void stopAll();

 private:
  // false: this profile gets no channel.
  bool startProfile(const std::string& home, const std::string& profile, bool daemonStart);
  std::optional<platform::Value> lastLogin(const std::string& home) const;
  std::optional<std::string> homeOf(const std::string& profile) const;
  void stopChannelOf(const std::string& parent, const char* line, const std::string& user);

  UserDS& registry_;
  RemoteAccessRequests& requests_;
  Hooks hooks_;
  mutable std::mutex mutex_;  // guards channels_
  std::vector<std::shared_ptr<AdminChannel>> channels_;
};

}  // namespace remote
