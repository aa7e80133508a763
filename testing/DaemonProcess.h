#pragma once
// Starting the real daemon program for a test or a benchmark.

#include <map>
#include <memory>
#include <string>

#include "platform/Process.h"
#include "testing/TempKeyTable.h"

namespace plomartest {

// Starts `program` with the key table's environment and `extra` on top, its output discarded.
// Empty pointer when it could not be started; `error` then says why.
std::unique_ptr<platform::Process> spawnDaemon(const std::string& program, const TempKeyTable& keys,
                                               const std::map<std::string, std::string>& extra = {},
                                               std::string* error = nullptr);

}  // namespace plomartest
