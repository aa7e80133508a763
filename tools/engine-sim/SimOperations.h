#pragma once
// The commands engine-sim serves. Each returns the process's exit status.

#include <string>

#include "tools/engine-sim/SimRun.h"

namespace enginesim {

// Whether the run needs the store (rsync-protocol transfers, checksum listings and password
// encoding do not).
bool needsStore(const Arguments& args);

// Picks the command from the arguments and runs it against the store at `storeFd`.
int runCommand(Run& run, int storeFd);

// The rsync-protocol personality: hands the transfer to rsync (SimRsync.cpp).
bool isRsyncRun(const Arguments& args);
int runRsync(Run& run);

}  // namespace enginesim
