#pragma once
// The folder-permission request of a user-level peer: the daemon acts only inside the home of the
// account the folder lies in, on items that account owns, through no link.

#include <optional>
#include <string>

namespace homefolderpermission {

// `path` is absolute, reached through no link, and `home` or below it (both canonical).
bool isWithinHome(const std::string& path, const std::string& home);

// The local account whose home holds `path` (see isWithinHome), when there is one.
std::optional<std::string> accountHolding(const std::string& path);

// Gives the home's owner read and write access (folders also search) to `path` and every item
// below it that the owner owns; other items and links are left as they are. Every step is an
// openat without following links, starting at `home`.
bool openOwnTree(const std::string& home, const std::string& path);

}  // namespace homefolderpermission
