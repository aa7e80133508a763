#pragma once
// The engine option table: the 41 fixed internal argument keys and the option texts that belong
// to them. Every builder of an engine argument set stores an option by looking up its key through
// the option string, so one table serves backups, restores and link runs.

#include <string>
#include <utility>
#include <vector>

namespace operations {

struct EngineOption {
  const char* key;
  const char* option;
};

// The 41 rows, in their fixed order.
const std::vector<EngineOption>& engineOptionTable();
// The key of an option string ("" when the table has none).
std::string engineKeyForOption(const std::string& option);

}  // namespace operations
