#pragma once
// Property lists, XML and binary (libplist underneath).

#include <optional>
#include <string>
#include <string_view>

#include "platform/SafeFile.h"
#include "platform/Value.h"

namespace platform::plist {

enum class Format { Xml, Binary };

// Reads either format (detected from the bytes). Empty optional for malformed input, for nesting
// deeper than 512, for text or keys that are not UTF-8, and for input whose shared objects would
// build more than a fixed allowance plus 64 bytes per input byte (the last two with a trace line).
// A UID (keyed archives) reads as {"CF$UID": n}. Dates keep microseconds in binary
// form and whole seconds in XML, within the years 1933..2069 that libplist can store.
std::optional<Value> parse(std::string_view bytes);
// Empty optional when `v` holds what a property list cannot: a null value, or text (a value or a
// key) with a NUL character or that is not UTF-8.
std::optional<std::string> serialize(const Value& v, Format format = Format::Xml);

// Missing, unreadable, refused (see platform/SafeFile), over-size or malformed files give an empty optional.
std::optional<Value> readFile(const std::string& path, std::size_t maxBytes = safefile::kPropertyListMaxBytes);
// Written aside and renamed into place; false on any failure.
bool writeFile(const std::string& path, const Value& v, Format format = Format::Xml, unsigned mode = 0644);

}  // namespace platform::plist
