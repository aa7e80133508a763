#pragma once
// Small text helpers of the operation reports.

#include <string>
#include <string_view>
#include <vector>

#include "platform/Value.h"

namespace reporttext {

std::string lower(std::string_view s);  // ASCII letters only: the report texts are English
std::string upper(std::string_view s);
std::string replaceAll(std::string s, std::string_view from, std::string_view to);
// platform::text::format under a shorter name.
std::string fmt(std::string_view pattern, const std::vector<std::string>& args);
std::string hyphens(std::size_t n);
// "Now" in a date pattern of the local time zone (the platform clock, so tests can fix it).
std::string nowText(const std::string& pattern);
// A property-list file's dictionary; an empty dictionary when it is missing or not one.
platform::Value readDictionary(const std::string& path);
// A boolean, a number or a text ("1", "true", "YES") read as a flag; false when absent.
bool flag(const platform::Value& v);

}  // namespace reporttext
