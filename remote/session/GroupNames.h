#pragma once
// The groups of machines a service user belongs to, asked of the service's web application: the
// password and an authentication value go encrypted (AES-128-CBC under the key shared with the
// service, a fresh random first block and a random IV, so the receiver drops the first block).
// Blocking; any thread; the password never reaches a trace line.

#include <optional>
#include <set>
#include <string>

namespace remote {

// The encrypted form of `text`: base64 of the ciphertext in 64-character lines ("\r\n" between);
// none when the key is not 16 bytes or the random source or cipher fails.
std::optional<std::string> encryptURLComponent(const std::string& text, const std::string& key);
// The plain text of an encrypted form (the first block dropped); for tests and for checks.
std::optional<std::string> decryptURLComponent(const std::string& encrypted, const std::string& key);

// POST "uname=..&pwd=..&auth=.." to <webAppBase>/nubero/remote/websock/user_groups?; the group
// names of a usable reply ("grps" text split at ","), else none.
std::optional<std::set<std::string>> getGroupNameForUser(const std::string& webAppBase, const std::string& key,
                                                         const std::string& user, const std::string& scrambledPassword,
                                                         const std::string& profile);

}  // namespace remote
