#pragma once
// What an account (or the desktop application it runs) makes in its own home, made the way it makes
// it: by a child process that has become the account (its uid, its group, umask 022), so every
// folder and file belongs to the account and has the mode the account's own program gives it.
// Root never makes or writes these by hand: a test that did would hide every fault of root acting
// in a home it does not own. Root only (as any other user the steps run with that user's rights).

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/Value.h"

namespace plomartest {

struct AccountIds {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The owner of `home` (the account the home belongs to); 65534 when the home cannot be read.
AccountIds ownerOfHome(const std::string& home);
// The ids a test account named `account` has: its passwd entry when this machine has one (root,
// nobody, a user the test made), else 65534, the account with no rights of its own.
AccountIds idsForAccountName(const std::string& account);

struct AccountStep {
  enum class Kind { Folders, File, Link };  // Link: a symbolic link at `path` naming `bytes`
  Kind kind = Kind::Folders;
  std::string path;   // absolute
  std::string bytes;  // a file's content
  unsigned mode = 0;  // 0: the mode the account's program gives it (folders 0755, files 0600)
};

// Runs the steps in order in a child that has become `who`. A folder step makes every missing folder
// of its path; a file step makes the missing folders above it and writes the file whole (a link in
// its place is refused); a link step makes the missing folders above it and the link. False, with `error` saying which step failed, when one did.
bool runAsAccount(const AccountIds& who, const std::vector<AccountStep>& steps, std::string* error = nullptr);

// The common steps, as the owner of `home`.
bool makeAccountFolders(const std::string& home, const std::string& path, unsigned mode = 0);
bool writeAccountFile(const std::string& home, const std::string& path, std::string_view bytes, unsigned mode = 0);
// An XML property list, as the desktop application writes its sign-in and set files (0600).
bool writeAccountPlist(const std::string& home, const std::string& path, const platform::Value& value, unsigned mode = 0);

}  // namespace plomartest
