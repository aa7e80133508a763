/*
 * Tells from an engine's error text whether to run it again, and finds or swaps the arguments such
 * a rerun changes. The index searches return a position in the argument list, or -1, and leave the
 * editing to the caller.
 */
#include "engine/EngineRerunRules.h"

#include "engine/EngineMessageText.h"
#include "foundation/accounts/User.h"

namespace enginererun {

// Phrases are looked for outside the names the text quotes: a file called "Network is down" is
// no reason to run again.
bool isNameResolutionError(std::string_view text) {
  return EngineMessageText(text).containsCaseInsensitive("nbqarn: getaddrinfo");
}

bool handleNetworkErrors(std::string_view text) {
  const EngineMessageText message(text);
  for (const char* phrase : {"Network is unreachable", "io timeout after", "Operation timed out", "Network is down"})
    if (message.containsCaseInsensitive(phrase)) return true;
  return false;
}

std::string rerunPortOption(const std::string& current, bool rsyncProtocol) {
  return rsyncProtocol ? current : std::string(kRetryPort);
}

int getIndexOfPortArgument(const std::vector<std::string>& args) {
  const std::string port = "--port=" + User::sharedUser().Port();
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i].find(port) != std::string::npos) return static_cast<int>(i);
  return -1;
}

int getIndexOfUserAtServer(const std::vector<std::string>& args, const std::string& serverName) {
  // An empty name would be found at position 0 of the first argument, so it is answered before the
  // search.
  if (serverName.empty()) return -1;
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i].find(serverName) != std::string::npos) return static_cast<int>(i);
  return -1;
}

std::string replacingAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  // The search resumes behind the inserted text, so a replacement that holds `from` is not
  // replaced again: "a" to "aa" turns "aba" into "aabaa" and ends.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace enginererun
