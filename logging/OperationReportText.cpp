/*
 * Text, date and property-list helpers that give the reports a plain result, such as an empty
 * dictionary or false, where input is absent.
 */
#include "logging/OperationReportText.h"

#include "platform/DateFormat.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace reporttext {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes outside A to Z, including those of multi-byte UTF-8 characters, pass through unchanged
    // whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // An empty search text would match at every position without moving forward, so the loop below
  // would never end.
  if (from.empty()) return s;
  std::string out;
  out.reserve(s.size());
  std::size_t at = 0;
  // One pass from left to right that never rescans inserted text: replacing "aa" with "b" in "aaa"
  // gives "ba".
  for (std::size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(s, at, hit - at);
    out.append(to);
  }
  out.append(s, at, std::string::npos);
  return out;
}

std::string fmt(std::string_view pattern, const std::vector<std::string>& args) {
  return platform::text::format(pattern, args);
}

std::string hyphens(std::size_t n) { return std::string(n, '-'); }

std::string nowText(const std::string& pattern) { return platform::formatDate(platform::Date::now(), pattern); }

platform::Value readDictionary(const std::string& path) {
  if (path.empty()) return platform::Value::dictionary();
  std::optional<platform::Value> v = platform::plist::readFile(path);
  if (!v || !v->isDictionary()) return platform::Value::dictionary();
  return *v;
}

bool flag(const platform::Value& v) {
  if (v.isNull()) return false;
  return v.toBool();
}

}  // namespace reporttext
