#pragma once
// The dashboard's one-element XML item lines (internal to remote/).

#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

namespace remote::xmlitem {

// A value as it may stand between double quotes of an attribute: & < > " ' and control
// characters become references, so any text reads back whole.
std::string escapeAttribute(std::string_view value);
// The attributes of the line's first element; none when the line is not XML or has no element
// with attributes.
std::optional<platform::Value> firstElementAttributes(const std::string& line);

}  // namespace remote::xmlitem
