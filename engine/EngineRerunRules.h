#pragma once
// What the auxiliary runners look for before they run an engine again: the error texts that ask
// for a rerun and the arguments a rerun changes. Stateless; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace enginererun {

inline constexpr const char* kRetryPort = "--port=4437";

// The port option a rerun uses in place of `current`: the service's second port, except for an
// account of the rsync protocol, whose server has no second port (its tunnel, or its plain port
// when the tunnel is off, is the only way there): its rerun keeps the option it ran with.
std::string rerunPortOption(const std::string& current, bool rsyncProtocol);

// "nbqarn: getaddrinfo", in any case.
bool isNameResolutionError(std::string_view text);
// "Network is unreachable", "io timeout after", "Operation timed out", "Network is down", any case.
bool handleNetworkErrors(std::string_view text);
// The first argument holding "--port=<the account's port>", -1 when none.
int getIndexOfPortArgument(const std::vector<std::string>& args);
// The first argument holding the server's name, -1 when none (or no name).
int getIndexOfUserAtServer(const std::vector<std::string>& args, const std::string& serverName);
// Every occurrence of `from` replaced.
std::string replacingAll(std::string text, const std::string& from, const std::string& to);

}  // namespace enginererun
