#pragma once
// The safe-file layer's open for libraries that open files by name themselves (the database
// engine's journals and shared-memory files): see SafeFile.h for the checks.

#include <string>

#include "platform/FileIO.h"

namespace platform::safefile {

// A plain file opened with `flags` as open(2) takes them (O_CREAT, O_EXCL and O_TRUNC included):
// every component checked as SafeFile.h says, never through a link where one could be planted, a
// file with a second name or an unexpected owner refused, one made here with `newFileMode` and
// owned like its folder. Invalid on failure, with errno.
fileio::UniqueFd openWithFlags(const std::string& path, int flags, unsigned newFileMode);

}  // namespace platform::safefile
