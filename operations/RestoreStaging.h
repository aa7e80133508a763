#pragma once
// The engine of an online restore writes as root (a local restore's writes as the account). So that nothing it writes can be steered through a link
// the account planted in the restore location, it writes into a fresh root-only folder inside
// the location, and the daemon moves what it restored into place afterwards: component by
// component below the location's real path, never following a link (a link in the way is
// replaced, not entered), and handing every moved item to the account. The move is a rename on
// the same file system, so names, contents and modification times stay as the engine left them.

#include <optional>
#include <string>
#include <vector>

#include "platform/AccountRights.h"

namespace operations {

// A new root-only folder inside `location` (a canonical folder path); "" when it cannot be made.
std::string makeRestoreStaging(const std::string& location);

// Gives the staging folder root has just made (still empty) to the account, for an engine that
// writes as the account (a local restore): the kernel then checks its every write, and the move
// into place goes on as above.
bool handRestoreStagingTo(const std::string& staging, const platform::AccountRights& account);

// An item of the staged tree that did not arrive: its name below the location, and why.
struct RestoreItemLeftOut {
  std::string path;
  std::string reason;
};

// Moves the staged tree into `location` for the account (none: an unknown account, so nothing
// moves), hands what arrives to it, and removes the staging folder. True when every item arrived;
// each file that did not is in `leftOut` (a folder that could not arrive names the files it held).
// A staged file whose very bytes a regular file of the account's already holds at its place is not
// moved: that file stays as it was and is named in `alreadyPresent` (it counts as arrived).
bool mergeRestoreStaging(const std::string& staging, const std::string& location,
                         const std::optional<platform::AccountRights>& account,
                         std::vector<RestoreItemLeftOut>* leftOut = nullptr,
                         std::vector<std::string>* alreadyPresent = nullptr);

}  // namespace operations
