#pragma once
// Key-table paths of one profile and service user, and the small file helpers the operation
// classes share.

#include <optional>
#include <string>

#include "platform/Value.h"

namespace operations {

// The profile's home folder ("" when the account is unknown).
std::string homeOfProfile(const std::string& profile);
// The key's path filled with the profile's home and the user (home-relative keys) or with the
// user alone (absolute keys); a leading "~" is expanded. "" when the profile has no home or the
// key takes a user that is not one plain path component.
std::string pathForKey(const std::string& key, const std::string& profile, const std::string& user);
// The property list at `path` ("" / missing / unreadable: nothing).
std::optional<platform::Value> readPlist(const std::string& path);
// The user's entry of the application defaults file of the profile (a dictionary, maybe empty).
platform::Value applicationDefaultsForUser(const std::string& profile, const std::string& user);

}  // namespace operations
