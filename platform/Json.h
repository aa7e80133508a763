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
// The compact text of `v` appended to `out` (what serialize(v) gives).
void appendCompact(std::string& out, const Value& v);

std::optional<Value> readFile(const std::string& path);
bool writeFile(const std::string& path, const Value& v, bool pretty = true);  // atomic

namespace detail {
// The library's own reading and writing, which parse() and serialize() give the same results as.
std::optional<Value> parseFully(std::string_view text);
std::string serializeFully(const Value& v, bool pretty);
}  // namespace detail

}  // namespace platform::json
