#pragma once
// The network pane's settings as a monitor sends them with "bandwidthThrottleChanged": the daemon
// preference file's throttle values and the proxy settings file are root's, so the monitor (run
// by the user) asks and the daemon writes what it accepts. Both files are machine-wide: only
// root, the user at the console or a member of the administrators' group may change them.

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/Value.h"

class PeerSocket;

namespace monitornetwork {

// The group whose members administer this machine (Debian's).
inline constexpr const char* kAdministratorsGroup = "sudo";

struct Peer {
  std::optional<uid_t> uid;  // none: the kernel did not say
  std::string account;       // the login name of that uid
};

// The peer behind a connection of the local link (root when the message came from a root peer).
Peer peerOf(const PeerSocket* connection, bool fromRootPeer);

// Root, the console user, or a member of the administrators' group.
bool mayChangeMachineSettings(const Peer& peer, const std::string& consoleUser);

// Only the known keys with values in range; nothing when none is left or one is malformed.
std::optional<platform::Value> acceptedBandwidth(const platform::Value& in);
std::optional<platform::Value> acceptedProxy(const platform::Value& in);

enum class Outcome { NothingAsked, Refused, Malformed, Written, WriteFailed };

// "BandwidthSettings" go into the daemon preference file, at its top and under `userName`'s own
// dictionary (the readers take the account's own first); "ProxySettings" replace the proxy file
// (and a proxy turned off drops the allowed-proxy list). The first outcome that is not Written
// is answered.
Outcome applyFromMonitor(const platform::Value& data, const Peer& peer, const std::string& consoleUser);

}  // namespace monitornetwork
