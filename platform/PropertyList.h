#pragma once
// Property lists, XML and binary (libplist underneath).

#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

namespace platform::plist {

enum class Format { Xml, Binary };

// Reads either format (detected from the bytes). Empty optional for malformed input, and for nesting
// deeper than 512. A UID (keyed archives) reads as {"CF$UID": n}. Dates keep microseconds in binary
// form and whole seconds in XML, within the years 1933..2069 that libplist can store.
std::optional<Value> parse(std::string_view bytes);
// Empty optional when `v` holds what a property list cannot: a null value, or text with a NUL character.
std::optional<std::string> serialize(const Value& v, Format format = Format::Xml);

// Missing, unreadable or malformed files give an empty optional.
std::optional<Value> readFile(const std::string& path);
// Written aside and renamed into place; false on any failure.
bool writeFile(const std::string& path, const Value& v, Format format = Format::Xml, unsigned mode = 0644);

}  // namespace platform::plist
