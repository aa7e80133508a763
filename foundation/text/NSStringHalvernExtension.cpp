#include "foundation/text/NSStringHalvernExtension.h"

#include <sys/stat.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/Text.h"
#include "platform/Utf16.h"

namespace {

namespace text = platform::text;
namespace utf16 = platform::utf16;

bool isLead(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isTrail(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// ---- versions ----

// Leading digits after optional white space and sign; saturates instead of overflowing.
std::int64_t leadingInteger(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::int64_t v = 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const int d = s[i] - '0';
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
  }
  return negative ? -v : v;
}

std::vector<std::int64_t> versionComponents(std::string_view v) {
  std::vector<std::int64_t> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = v.find('.', start);
    out.push_back(leadingInteger(v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// ---- UTF-16 helpers ----

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::u32string codePoints(std::string_view utf8) {
  const std::u16string u = utf16::fromUtf8(utf8);
  std::u32string out;
  out.reserve(u.size());
  for (std::size_t i = 0; i < u.size(); ++i) {
    if (isLead(u[i]) && i + 1 < u.size() && isTrail(u[i + 1])) {
      out.push_back(0x10000 + ((static_cast<char32_t>(u[i]) - 0xD800) << 10) + (u[i + 1] - 0xDC00));
      ++i;
    } else {
      out.push_back(u[i]);
    }
  }
  return out;
}

std::string fromCodePoints(const std::u32string& cps) {
  std::u16string u;
  u.reserve(cps.size());
  for (char32_t c : cps) {
    if (c >= 0x10000) {
      c -= 0x10000;
      u.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      u.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      u.push_back(static_cast<char16_t>(c));
    }
  }
  return utf16::toUtf8(u);
}

// White space and line ends (the Unicode White_Space property) removed at both ends.
std::string trimWhiteAndNewlines(std::string_view s) {
  const std::u32string cps = codePoints(s);
  std::size_t b = 0;
  std::size_t e = cps.size();
  while (b < e && u_isUWhiteSpace(static_cast<UChar32>(cps[b]))) ++b;
  while (e > b && u_isUWhiteSpace(static_cast<UChar32>(cps[e - 1]))) --e;
  return fromCodePoints(cps.substr(b, e - b));
}

// Case-folded code points for matching; ASCII texts skip ICU.
std::u32string foldedForMatch(std::string_view s) {
  if (isAscii(s)) {
    std::u32string out(s.size(), U'\0');
    for (std::size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      out[i] = static_cast<char32_t>(c);
    }
    return out;
  }
  return codePoints(utf16::toLower(s));
}

// Whole-text match: "*" any run (also none), "?" exactly one character, everything else literal.
bool wildcardMatch(const std::u32string& s, const std::u32string& p) {
  std::size_t si = 0, pi = 0;
  std::size_t starP = std::u32string::npos, starS = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == U'?' || (p[pi] != U'*' && p[pi] == s[si]))) {
      ++si;
      ++pi;
    } else if (pi < p.size() && p[pi] == U'*') {
      starP = pi++;
      starS = si;
    } else if (starP != std::u32string::npos) {
      pi = starP + 1;
      si = ++starS;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

// ---- percent escapes ----

bool isAlnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string percentEscape(std::string_view s, std::string_view unescaped) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (isAlnum(c) || (c < 0x80 && unescaped.find(ch) != std::string_view::npos)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- paths ----

bool exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool isMountPoint(const std::string& path) {
  struct stat self {}, parent {};
  if (::lstat(path.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) return false;
  if (::stat((path + "/..").c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}


// The system's own top-level items.
constexpr const char* kOSItems[] = {
    "/System", "/var", "/usr", "/tmp", "/sbin", "/private", "/Desktop DB", "/Desktop DF", "/Network",
    "/Temporary Items", "/mach_kernel.ctfsys", "/mach_kernel", "/mach.sym", "/mach", "/net", "/home", "/etc",
    "/dev", "/cores", "/bin", "/automount", "/Volumes", "/Trash", "/TheVolumeSettingsFolder",
    // Linux's own top-level items.
    "/proc", "/sys", "/run", "/boot", "/lib", "/lib32", "/lib64", "/libx32", "/root", "/lost+found"};

bool isOSItemName(std::string_view name) {
  for (const char* item : kOSItems) {
    if (name == std::string_view(item).substr(1)) return true;
  }
  return false;
}

}  // namespace

// ---- versions ----

int NSStringHalvernExtension::compareToVersion(std::string_view receiver, std::string_view other) {
  if (receiver == other) return 0;
  const auto a = versionComponents(receiver);
  const auto b = versionComponents(other);
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::int64_t bi = i < b.size() ? b[i] : 0;
    if (a[i] > bi) return 1;
    if (a[i] < bi) return -1;
  }
  return a.size() < b.size() ? -1 : 0;
}

int NSStringHalvernExtension::compareToNuberoVersion(std::string_view receiver, std::string_view other) {
  const auto a = versionComponents(receiver);
  const auto b = versionComponents(other);
  if (a.size() > 1) {
    for (std::size_t i = 0; i + 1 < a.size(); ++i) {
      const std::int64_t bi = i + 1 < b.size() ? b[i] : 0;
      if (a[i] > bi) return 1;
      if (a[i] < bi) return -1;
    }
  }
  return a.size() < b.size() ? -1 : 0;
}

bool NSStringHalvernExtension::isOlderThanVersion(std::string_view r, std::string_view o) {
  return compareToVersion(r, o) == -1;
}
bool NSStringHalvernExtension::isNewerThanVersion(std::string_view r, std::string_view o) {
  return compareToVersion(r, o) == 1;
}
bool NSStringHalvernExtension::isEqualToVersion(std::string_view r, std::string_view o) {
  return compareToVersion(r, o) == 0;
}
bool NSStringHalvernExtension::isEqualOrOlderThanVersion(std::string_view r, std::string_view o) {
  return compareToVersion(r, o) != 1;
}
bool NSStringHalvernExtension::isEqualOrNewerThanVersion(std::string_view r, std::string_view o) {
  return compareToVersion(r, o) != -1;
}
bool NSStringHalvernExtension::isOlderThanNuberoVersion(std::string_view r, std::string_view o) {
  return compareToNuberoVersion(r, o) == -1;
}

// ---- stored-secret shift ----

std::optional<std::string> NSStringHalvernExtension::encryptedString(std::string_view receiver) {
  if (!utf16::isValidUtf8(receiver)) return std::nullopt;
  std::u16string u = utf16::fromUtf8(receiver);
  for (char16_t& c : u) {
    // A unit that would not come back unchanged makes the whole text unstorable.
    if (c >= 0x8000 || (c >= 0x6C00 && c <= 0x6FFF)) return std::nullopt;
    c = static_cast<char16_t>(c << 1);
  }
  return utf16::toUtf8(u);
}

std::string NSStringHalvernExtension::decryptedString(std::string_view receiver) {
  if (!utf16::isValidUtf8(receiver)) return {};
  std::u16string u = utf16::fromUtf8(receiver);
  for (char16_t& c : u) c = static_cast<char16_t>(c >> 1);
  return utf16::toUtf8(u);
}

// ---- escaping ----

std::string NSStringHalvernExtension::escapeDoubleQuotes(std::string_view receiver) {
  std::string out;
  out.reserve(receiver.size());
  for (char c : receiver) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out;
}

std::string NSStringHalvernExtension::escapedPattern(std::string_view receiver) {
  std::string p = "*";
  p.append(receiver);
  p.push_back('*');
  std::string collapsed;
  collapsed.reserve(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '*' && i + 1 < p.size() && p[i + 1] == '*') ++i;  // one left-to-right pass of "**" -> "*"
    collapsed.push_back(p[i] == '?' ? '*' : p[i]);
  }
  std::string escaped;
  escaped.reserve(collapsed.size() + 8);
  for (char c : collapsed) {
    if (c == '\\' || c == '|' || c == '_') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return trimWhiteAndNewlines(escaped);
}

std::string NSStringHalvernExtension::posixPathForString(std::string_view s) {
  static constexpr std::string_view kSpecial = "`~!#&*()[]?';<>";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(std::string_view s) {
  return percentEscape(s, "-._*");
}

std::string NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncoding(std::string_view s) {
  // The characters a URL allows, less ";?:@&=$+,".
  return percentEscape(s, "-._~/#[]!'()*");
}

std::string NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForShare(std::string_view s) {
  return percentEscape(s, "-.~/#[]!'()*");
}

std::string NSStringHalvernExtension::stringByReplacingRFC3875PercentEscapesUsingEncoding(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return {};
    const int hi = hexValue(s[i + 1]);
    const int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (!utf16::isValidUtf8(out)) return {};
  return out;
}

// ---- matching ----

bool NSStringHalvernExtension::isStringMatchesExpression(std::string_view receiver,
                                                         const std::optional<std::string>& pattern) {
  if (!pattern) return false;
  const std::string& p = *pattern;
  std::string expression = p.find_first_of("*?") == std::string::npos ? "*" + p + "*" : p;
  if (p != "?") expression.insert(expression.begin(), '*');
  // The matcher takes backslashes literally, which is what doubling them achieves.
  return wildcardMatch(foldedForMatch(receiver), foldedForMatch(expression));
}

// ---- paths ----

bool NSStringHalvernExtension::isChildOfFolder(std::string_view folder, std::string_view path) {
  if (path.size() < folder.size()) return false;
  return text::startsWith(path, std::string(folder) + "/");
}

bool NSStringHalvernExtension::isSubFolderOfFolder(std::string_view receiver, std::string_view folder) {
  if (receiver.size() < folder.size()) return false;
  return text::startsWith(std::string(receiver) + "/", std::string(folder) + "/");
}

bool NSStringHalvernExtension::isSuperStringOf(std::string_view receiver, std::string_view path) {
  std::string r = text::standardizePath(receiver);
  const std::string q = text::standardizePath(path);
  if (r == q) return true;
  while (r != "/" && r.size() > q.size()) {
    std::string parent = text::deletingLastPathComponent(r);
    if (parent == r) break;
    r = std::move(parent);
  }
  return r == q;
}

bool NSStringHalvernExtension::isChildOfHiddenFolder(std::string_view receiver) {
  return receiver.find("/.") != std::string_view::npos;
}

bool NSStringHalvernExtension::isAnyNonExistentDirectoryInPath(std::string_view receiver, std::string_view baseFolder,
                                                               std::string* missing) {
  std::string p = text::standardizePath(receiver);
  bool any = false;
  while (!p.empty()) {
    if (!exists(p)) {
      any = true;
      if (missing) *missing = p;
    }
    std::string parent = text::deletingLastPathComponent(p);
    if (parent == p || parent == baseFolder || parent == "/" || parent.size() <= baseFolder.size()) break;
    p = std::move(parent);
  }
  return any;
}

bool NSStringHalvernExtension::isDir(std::string_view receiver) {
  struct stat st {};
  return !receiver.empty() && ::stat(std::string(receiver).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool NSStringHalvernExtension::fileVisible(std::string_view path) {
  const std::string last = text::lastPathComponent(path);
  return last != "." && last != "..";
}

bool NSStringHalvernExtension::isOSFile(std::string_view path) {
  for (const char* item : kOSItems) {
    if (path == item) return true;
  }
  const std::vector<std::string> parts = text::split(path, "/");
  if (text::startsWith(path, "/Volumes") && parts.size() >= 4) return isOSItemName(parts[3]);
  // Volumes here are the mounts below the media roots: look at the first item on that volume.
  for (const std::string& root : platform::hostpaths::mediaRoots()) {
    if (root.empty() || !platform::text::isPathAtOrBelow(path, root)) continue;
    std::string prefix = root;
    std::string_view rest = path.substr(std::min(path.size(), root.size()));
    std::vector<std::string> below = text::split(rest, "/");
    std::erase_if(below, [](const std::string& c) { return c.empty(); });
    for (std::size_t i = 0; i + 1 < below.size(); ++i) {
      prefix = text::appendingPathComponent(prefix, below[i]);
      if (isMountPoint(prefix)) return isOSItemName(below[i + 1]);
    }
  }
  return false;
}

// ---- small helpers ----

std::string NSStringHalvernExtension::trimFirstLastCharacters(std::string_view receiver) {
  const std::u32string cps = codePoints(receiver);
  if (cps.size() < 2) return {};
  return fromCodePoints(cps.substr(1, cps.size() - 2));
}

std::string NSStringHalvernExtension::removeLeadingCharacter(std::string_view receiver) {
  if (receiver.empty()) return {};
  const std::u32string cps = codePoints(receiver);
  return fromCodePoints(cps.substr(1));
}

std::string NSStringHalvernExtension::removeTrailingCharacter(std::string_view receiver) {
  if (receiver.empty()) return {};
  const std::u32string cps = codePoints(receiver);
  return fromCodePoints(cps.substr(0, cps.size() - 1));
}

std::string NSStringHalvernExtension::trimCharactersAtFirstandLast(std::string_view receiver, std::string_view) {
  return trimWhiteAndNewlines(receiver);
}

std::string NSStringHalvernExtension::subStringFromString(std::string_view receiver, std::string_view startMark,
                                                          std::string_view endMark, bool isBackward) {
  if (startMark.empty() || endMark.empty()) return {};
  const std::u16string s = utf16::fromUtf8(receiver);
  const std::u16string a = utf16::fromUtf8(startMark);
  const std::u16string b = utf16::fromUtf8(endMark);
  const std::size_t startAt = isBackward ? s.rfind(a) : s.find(a);
  const std::size_t endAt = isBackward ? s.rfind(b) : s.find(b);
  if (startAt == std::u16string::npos || endAt == std::u16string::npos) return {};
  // One character past the start of the start mark (a surrogate pair counts as one character).
  const std::size_t from = startAt + (isLead(s[startAt]) && startAt + 1 < s.size() && isTrail(s[startAt + 1]) ? 2 : 1);
  if (endAt < from) return {};
  return utf16::toUtf8(std::u16string_view(s).substr(from, endAt - from));
}

std::string NSStringHalvernExtension::reverseString(std::string_view receiver) {
  std::u32string cps = codePoints(receiver);
  std::reverse(cps.begin(), cps.end());
  return fromCodePoints(cps);
}

std::string NSStringHalvernExtension::numberFormat(std::string_view receiver) {
  std::size_t i = 0;
  while (i < receiver.size() && (receiver[i] == ' ' || receiver[i] == '\t' || receiver[i] == '\n')) ++i;
  if (i < receiver.size() && receiver[i] == '+') ++i;
  double value = 0;
  const char* begin = receiver.data() + i;
  const char* end = receiver.data() + receiver.size();
  if (begin < end && (std::isdigit(static_cast<unsigned char>(*begin)) || *begin == '.' || *begin == '-')) {
    std::from_chars(begin, end, value, std::chars_format::general);
  }
  if (!std::isfinite(value) || !(value > 0)) return "0";
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", std::nearbyint(value));  // half to even, as the number style rounds
  const std::string digits = buf;
  // Primary group of three, then groups of two.
  std::string out;
  const std::size_t n = digits.size();
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t left = n - k;  // digits from here to the end
    if (k > 0 && (left == 3 || (left > 3 && (left - 3) % 2 == 0))) out.push_back(',');
    out.push_back(digits[k]);
  }
  return out;
}

bool NSStringHalvernExtension::saveToFile(std::string_view receiver, const std::string& path, std::string* error) {
  const std::string bytes = utf16::isValidUtf8(receiver) ? std::string(receiver) : utf16::toUtf8(utf16::fromUtf8(receiver));
  if (platform::fileio::atomicWrite(path, bytes)) return true;
  if (error) *error = "could not write " + path;
  return false;
}

std::optional<std::string> NSStringHalvernExtension::loadStringFromFile(const std::string& path, std::string* error) {
  std::optional<std::string> bytes = platform::fileio::readFile(path);
  if (!bytes) {
    if (error) *error = "could not read " + path;
    return std::nullopt;
  }
  if (!utf16::isValidUtf8(*bytes)) {
    if (error) *error = path + " is not UTF-8 text";
    return std::nullopt;
  }
  return bytes;
}
