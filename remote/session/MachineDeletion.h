#pragma once
// A computer deleted from the dashboard: the account's running work on the profile stops first,
// the deletion is recorded in the profile's home (so a later start-up recognises it), the
// account's per-profile settings files go, its session ends and its applications are told to
// sign out.
//
// Outside input chooses the profile (a dashboard command or account-status row): it must be a
// profile of this machine on which the account is signed in before any file of its home is
// touched. A record without its identity keys deletes nothing. When running work does not end
// within the bound, nothing is removed and the deletion reports it.
//
// Blocking calls; any thread; no lock is held while they wait.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"

namespace remote {

class MachineDeletion {
 public:
  struct Hooks {
    std::function<std::map<std::string, std::string>()> homeDirProfile;  // home folder -> profile
    std::function<void(const std::string& user, const std::string& profile)> stopAllOperations;
    std::function<bool(const std::string& user, const std::string& profile)> operationRunning;
    // Stops and forgets the profile's session.
    std::function<void(const std::string& profile)> removeSession;
    // Stops the account's sessions on every profile; the profiles they served.
    std::function<std::vector<std::string>(const std::string& user)> removeSessionsOfUser;
    // The account's propagation and admin channels for the profile.
    std::function<void(const std::string& user, const std::string& profile)> stopChannels;
    // "logoutOnMachineDelete" to the profile's desktop application (tag 100) and monitor (tag 45).
    std::function<void(const platform::Value& message, const std::string& user, const std::string& profile)>
        sendSignOut;
    std::chrono::milliseconds operationPoll{std::chrono::seconds(1)};
    int operationPolls = 10;
  };

  enum class Result { Deleted, NoRecord, MissingIdentity, UnknownProfile, OperationsStillRunning };

  explicit MachineDeletion(Hooks hooks) : hooks_(std::move(hooks)) {}

  // One profile; `record` is {aname, cname, hname, mid, pname}.
  Result deleteProfile(const std::string& user, const std::string& profile, const platform::Value& record);
  // Every profile on which `user` is signed in (or whose session serves it). Each profile's
  // files go once its stopped work has ended; the profiles whose work did not end within the
  // bound are left as they were and answered (asking again deletes them).
  std::vector<std::string> deleteAllProfiles(const std::string& user, bool sendSignOutMessage);

  // Profiles of this machine whose last-login details name `user`.
  std::vector<std::string> profilesOfUser(const std::string& user) const;
  // 1 SSO, 2 Google, else 0, from the account's login details in `home`.
  static int loginType(const std::string& home, const std::string& user);
  // Appends `record` to the remote-manage info file of `home` unless an equal one is there.
  static bool saveRemoteManageInfo(const std::string& home, const platform::Value& record);

 private:
  std::optional<std::string> homeOfProfile(const std::string& profile) const;
  // Stops the account's work on the profile; false when it still runs after the bound.
  bool stopOperationsAndWait(const std::string& user, const std::string& profile);
  void removeSettingFiles(const std::string& home, const std::string& user);
  platform::Value signOutMessage(const std::string& user, const std::string& profile) const;

  Hooks hooks_;
};

}  // namespace remote
