#pragma once
// An empty marker the safe-file layer hands to another owner after making it, in a folder of that
// owner's (implemented with the rest of the layer in SafeFile.cpp). Safe from any thread.

#include <sys/types.h>

#include <string>

namespace platform::safefile {

// The empty file `name` (one plain name) in the folder held open at `folderFd`, written aside for
// `uid`:`gid` with `mode` and renamed into place (writeAtomicallyAt for an owner: never through a
// link), the one ownership change on a file this process has just made. An existing plain file with
// one name is left exactly as it is (true); a link, anything but a plain file, or a file with a
// second name (a hard link to a file elsewhere) is refused, with a trace line (false).
bool makeEmptyFileFor(int folderFd, const std::string& name, uid_t uid, gid_t gid, unsigned mode);

}  // namespace platform::safefile
