// HVUtility: text tests.

#include "foundation/utility/HVUtility.h"

#include <fnmatch.h>

#include <algorithm>

#include "platform/Text.h"
#include "platform/Utf16.h"

namespace {

// True for empty text as well. The answer picks between plain byte folding and the UTF-16 route.
bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// One byte of 0x80 or above sends the whole string through the UTF-16 lowering; otherwise just "A"
// to "Z" change.
std::string folded(std::string_view s) {
  if (!isAscii(s)) return platform::utf16::toLower(s);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool HVUtility::isStringContainsKeyString(std::string_view textIn, std::string_view key) {
  // An empty key is found nowhere.
  return !key.empty() && textIn.find(key) != std::string_view::npos;
}

bool HVUtility::isStringContainsKeyStringCaseInsesitive(std::string_view textIn, std::string_view key) {
  if (textIn.empty() || key.empty()) return false;
  return folded(textIn).find(folded(key)) != std::string::npos;
}

bool HVUtility::isStringMatchesPattern(const std::string& textIn, const std::string& pattern) {
  // Neither FNM_PATHNAME nor FNM_PERIOD: "*" crosses "/" and a leading "." is an ordinary character.
  if (isAscii(textIn) && isAscii(pattern)) return ::fnmatch(pattern.c_str(), textIn.c_str(), FNM_CASEFOLD) == 0;
  // With a non-ASCII character on either side, both are folded first and compared exactly, so "É"
  // in the text meets "é" in the pattern.
  return ::fnmatch(folded(pattern).c_str(), folded(textIn).c_str(), 0) == 0;
}

bool HVUtility::isEmailID(std::string_view textIn) {
  const std::vector<std::string> parts = platform::text::split(textIn, "@");
  if (parts.size() != 2) return false;
  // Empty parts are kept: the host ".example.com" splits into "", "example" and "com", and its
  // empty first part fails.
  const std::vector<std::string> host = platform::text::split(parts[1], ".");
  return host.size() >= 2 && !host[0].empty();
}
