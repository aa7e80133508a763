#pragma once
// JSON in both directions (nlohmann-json underneath).
// Data becomes a base64 string and a date its seconds since 1970 when written.

#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

namespace platform::json {

// Empty optional for malformed text; never throws.
std::optional<Value> parse(std::string_view text);
std::string serialize(const Value& v, bool pretty = false);

std::optional<Value> readFile(const std::string& path);
bool writeFile(const std::string& path, const Value& v, bool pretty = true);  // atomic

}  // namespace platform::json
