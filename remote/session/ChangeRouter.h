#pragma once
// Local changes the dashboard must see, routed to the profile's session: logs, backup sets,
// settings, schedules and cleanup settings as requests of the session's channel (or records of its
// dashboard upload), and remote management switched on or off for the profile.
//
// Runs on its caller's thread (a global queue); a switch-off waits 10 s, stop-aware, before the
// session is disabled. A request naming another account than the session's is dropped, except a
// switch, which rebuilds the profile's session for the named account.

#include <chrono>
#include <functional>
#include <string>

#include "platform/Value.h"

namespace remote {

class ConnectedChannels;

struct ChangeRouterHooks {
  // The profile's keep-alive file exists: remote management is on for it.
  std::function<bool(const std::string& profile)> keepAlive;
  std::function<void(const std::string& user, const std::string& profile)> enableRemoteForUser;
  std::function<void(const std::string& profile, bool blocked, const std::string& user)> blockForProfile;
  // The dashboard hides the computer (the account status's hidden flag).
  std::function<bool(ConnectedChannels& session, const std::string& user, const std::string& profile)> hidden;
  std::function<void(const std::string& user, const std::string& profile)> stopPropagationChannel;
  // Every session of `user` runs its settings-changed step.
  std::function<void(const std::string& user)> settingsChangedForUser;
  // True when the wait was cut short by a stop.
  std::function<bool(std::chrono::milliseconds)> waitUnlessStopped;
};

// "<item disable=".." block=".." [hiddenFlag="1"]/>".
std::string accountStatusRecord(const std::string& disable, const std::string& block, bool hidden);

void invokeConnectedChannels(ConnectedChannels& session, const platform::Value& request, const ChangeRouterHooks& hooks);

}  // namespace remote
