#pragma once
// A desktop account's own folder beside the daemon's state (key DesktopAccountFolderPath, by the
// account's login name): where the account's programs and the daemon leave each other markers
// ("viewLogs", "remoteInstall", "silentInstall.txt", the install request "checkfile.plist", ...).
// Root makes it, in a folder only root writes, and hands it to the account (owner the account,
// 0700): each account writes only its own, and no other account reads or replaces anything there.
//
// Root only ever takes as the account's folder one that belongs to that account's uid and that
// nobody else may write; anything else at the name (an older build's folder, one left by an account
// since removed) is put aside under a name nothing reads and a new one is made. What root writes
// there is the account's (written aside and handed over), what it reads must be the account's or
// root's own, one name, a plain file; every open is relative to the folder held open, never
// through a link.
//
// The account's own programs use path() alone: the folder is theirs. Safe from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/FileIO.h"

class DesktopAccountFolder {
 public:
  // The folder of `account` (a local login name); "" for a name that is not one plain component or
  // a key table without a usable value.
  static std::string path(const std::string& account);

  // Root: the account's folder made or checked and held open; invalid when the account is unknown
  // or root, or the folder cannot be made as the account's.
  static platform::fileio::UniqueFd open(const std::string& account);
  // Root: open() for callers that only need the folder to be there (every ping asks): a folder
  // found as it was left by the last call is not walked to again.
  static bool ensure(const std::string& account);
  // Root: writes `name` (one plain name) in the account's folder as the account's own file.
  static bool write(const std::string& account, const std::string& name, std::string_view bytes);
  // Root: the file `name` of the account's folder, when it is a plain file with one name of the
  // account's or root's, no larger than `maxBytes`.
  static std::optional<std::string> read(const std::string& account, const std::string& name, std::size_t maxBytes);
  // Root: removes `name` from the account's folder (absent counts as removed).
  static bool remove(const std::string& account, const std::string& name);
};
