#pragma once
// The engine writes a restore as root. So that nothing it writes can be steered through a link
// the account planted in the restore location, it writes into a fresh root-only folder inside
// the location, and the daemon moves what it restored into place afterwards: component by
// component below the location's real path, never following a link (a link in the way is
// replaced, not entered), and handing every moved item to the account. The move is a rename on
// the same file system, so names, contents and modification times stay as the engine left them.

#include <string>
#include <sys/types.h>

namespace operations {

// A new root-only folder inside `location` (a canonical folder path); "" when it cannot be made.
std::string makeRestoreStaging(const std::string& location);

// Moves the staged tree into `location`, owned by uid/gid, and removes the staging folder.
// True when every item arrived.
bool mergeRestoreStaging(const std::string& staging, const std::string& location, uid_t uid, gid_t gid,
                         std::string* error = nullptr);

}  // namespace operations
