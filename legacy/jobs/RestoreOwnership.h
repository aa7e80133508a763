#pragma once
// The ownership step after a restore: the items the restore itself created below its location are
// given to the account that asked for them. The location comes from a file the account can edit,
// so nothing else changes hands: each item is reached component by component without following a
// link, a link is never given (nor what it names), and a file with a second name (a hard link the
// account could have made to another file) is passed over. Safe from any thread.

#include <string>
#include <sys/types.h>
#include <vector>

namespace legacy {

// `created`: paths relative to `location` of what the restore made. Returns how many items got
// `uid`:`gid`.
std::size_t changeRestoreLocationPermission(const std::string& location, const std::vector<std::string>& created,
                                            uid_t uid, gid_t gid);

}  // namespace legacy
