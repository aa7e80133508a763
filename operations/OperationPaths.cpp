/*
 * Turns key-table patterns into file paths for one profile and service user, and reads property
 * lists from them. Failures travel as empty values: an unknown home or a refused user gives an
 * empty path, readPlist turns that into nothing, and applicationDefaultsForUser turns nothing into
 * an empty dictionary.
 */
#include "operations/OperationPaths.h"

#include "foundation/accounts/AccountNames.h"
#include "foundation/text/HVLocalizedString.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace operations {

namespace text = platform::text;

std::string homeOfProfile(const std::string& profile) {
  return platform::hostpaths::homeForUser(profile).value_or("");
}

std::string pathForKey(const std::string& key, const std::string& profile, const std::string& user) {
  const std::string pattern = HVLocalizedString(key);
  if (pattern.empty()) return "";
  const bool inHome = text::startsWith(pattern, "%@/");
  // The search starts past a leading "%@/", so the home's placeholder is not taken for the user's.
  // "%@/a/%@" takes a user; "%@/a" takes none and works with an empty one.
  const bool takesUser = pattern.find("%@", inHome ? 3 : 0) != std::string::npos;
  // The user fills one component; anything else ("..", a "/") would lead out of its folder.
  if (takesUser && !AccountNames::isPlain(user)) return "";
  if (!inHome) return text::standardizePath(text::format(pattern, {user}));
  const std::string home = homeOfProfile(profile);
  if (home.empty()) return "";
  return text::standardizePath(text::format(pattern, {home, user}));
}

std::optional<platform::Value> readPlist(const std::string& path) {
  if (path.empty()) return std::nullopt;
  return platform::plist::readFile(path);
}

platform::Value applicationDefaultsForUser(const std::string& profile, const std::string& user) {
  std::optional<platform::Value> all = readPlist(pathForKey("ApplicationUserDefault", profile, user));
  if (!all || !(*all)[user].isDictionary()) return platform::Value::dictionary();
  return (*all)[user];
}

}  // namespace operations
