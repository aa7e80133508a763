#include "operations/OperationPaths.h"

#include "foundation/HVLocalizedString.h"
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
  std::string path = text::startsWith(pattern, "%@/") ? text::format(pattern, {homeOfProfile(profile), user})
                                                      : text::format(pattern, {user});
  return text::standardizePath(path);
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
