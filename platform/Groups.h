#pragma once
// Group ids by name from the system's group database, for callers on hot paths (the daemon sets
// the shared group on folders for every message of some kinds). An answer, found or not, is kept
// while /etc/group is the same file with the same size and change time and for at most a minute,
// so a group made by the install step, or one that comes from another name service, is seen
// soon after it appears. Safe from any thread.

#include <sys/types.h>

#include <optional>
#include <string>

namespace platform {

std::optional<gid_t> groupIdNamed(const std::string& name);

// Forgets every kept answer (tests that change the group database).
void forgetGroupIds();

}  // namespace platform
