#pragma once
// Starting the real daemon program for a test or a benchmark.

#include <map>
#include <memory>
#include <string>

#include "platform/Process.h"
#include "testing/TempKeyTable.h"

namespace plomartest {

// Starts `program` with the key table's environment and `extra` on top, its output discarded; it
// ends with the test program. A port file an earlier daemon on these keys left when it was killed
// is removed first, so a peer waits for the new daemon's own.
// Empty pointer when it could not be started; `error` then says why.
std::unique_ptr<platform::Process> spawnDaemon(const std::string& program, const TempKeyTable& keys,
                                               const std::map<std::string, std::string>& extra = {},
                                               std::string* error = nullptr);

// Records a remote-management start of just now, so a daemon started on these keys assumes the
// network and tests nothing off this machine.
bool recordRecentDaemonStart(const TempKeyTable& keys);

// `account` at the console of a daemon started with the answer in its environment: a login record
// of this live process in login records of the key table's own. Empty when they could not be written.
std::map<std::string, std::string> accountAtTheConsole(const TempKeyTable& keys, const std::string& account);

}  // namespace plomartest
