#pragma once
// Property lists, XML and binary (libplist underneath).

#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

namespace platform::plist {

enum class Format { Xml, Binary };

// Reads either format (detected from the bytes). Empty optional for malformed input.
std::optional<Value> parse(std::string_view bytes);
// Empty optional when `v` holds what a property list cannot: a null value, or text with a NUL character.
std::optional<std::string> serialize(const Value& v, Format format = Format::Xml);

// Missing, unreadable or malformed files give an empty optional.
std::optional<Value> readFile(const std::string& path);
// Written aside and renamed into place; false on any failure.
bool writeFile(const std::string& path, const Value& v, Format format = Format::Xml, unsigned mode = 0644);

}  // namespace platform::plist
