/*
 * Formats text and takes slash-separated paths apart as pure string work: nothing here looks at
 * the file system, and a leading "~" is the one thing filled in from outside, with the process's
 * home. Most path helpers strip trailing slashes first, so "a/b" and "a/b/" give the same answer,
 * and a lone "/" is kept as the root. Malformed or unmatched input comes back as text or as an
 * empty result, as no function reports errors.
 */
#include "platform/Text.h"

#include <cstddef>

#include "platform/HostPaths.h"

namespace platform::text {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Length of a conversion ("@", "d", "lu", ...) starting at `p`, 0 when there is none.
std::size_t conversionLength(std::string_view fmt, std::size_t p) {
  if (p >= fmt.size()) return 0;
  switch (fmt[p]) {
    case '@': case 'd': case 'i': case 'u': case 's':
      return 1;
    // "lu" gives 2 and "lld" gives 3, while a bare "l" or "ls" is no conversion and gives 0.
    case 'l': {
      std::size_t q = p + 1;
      if (q < fmt.size() && fmt[q] == 'l') ++q;
      if (q < fmt.size() && (fmt[q] == 'd' || fmt[q] == 'i' || fmt[q] == 'u')) return q - p + 1;
      return 0;
    }
    default:
      return 0;
  }
}

// Stops at one character, so "///" becomes "/" and the root never turns into an empty path.
std::string_view stripTrailingSlashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

}  // namespace

// The arguments are already strings, so the conversion letter only marks a place and converts
// nothing. Inserted text is not scanned again, and a "%" inside an argument is harmless.
std::string format(std::string_view fmt, const std::vector<std::string>& args) {
  std::size_t room = fmt.size();
  for (const std::string& a : args) room += a.size();
  std::string out;
  out.reserve(room);
  std::size_t next = 0;  // the next sequential argument
  std::size_t i = 0;
  while (i < fmt.size()) {
    // The text up to the next '%' goes over in one piece.
    const std::size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(fmt.substr(i));
      break;
    }
    out.append(fmt.substr(i, pct - i));
    i = pct;
    if (i + 1 >= fmt.size()) {
      out.push_back('%');
      ++i;
      continue;
    }
    if (fmt[i + 1] == '%') {
      out.push_back('%');
      i += 2;
      continue;
    }
    // Positional form "%N$@".
    std::size_t p = i + 1;
    while (p < fmt.size() && isDigit(fmt[p])) ++p;
    // Positional arguments leave the sequential counter alone: with a and b, "%2$@ %@" gives "b
    // a".
    if (p > i + 1 && p < fmt.size() && fmt[p] == '$') {
      const std::size_t len = conversionLength(fmt, p + 1);
      const std::size_t end = p + 1 + len;
      std::size_t index = 0;
      // At most six digits are taken, so the index stays below 1,000,000 and can't overflow.
      bool ok = len > 0 && p - (i + 1) <= 6;
      for (std::size_t k = i + 1; ok && k < p; ++k) index = index * 10 + static_cast<std::size_t>(fmt[k] - '0');
      if (ok && index >= 1 && index <= args.size()) {
        out += args[index - 1];
      } else {
        // An index out of range keeps the whole conversion as text, so "%3$@" with two arguments
        // stays "%3$@". With no valid conversion after the "$", only the "%" goes over and the
        // rest follows as ordinary text.
        out.append(fmt.substr(i, len > 0 ? end - i : 1));
      }
      i = len > 0 ? end : i + 1;
      continue;
    }
    const std::size_t len = conversionLength(fmt, i + 1);
    // Widths and flags are not understood: "%5d" comes out unchanged and uses up no argument.
    if (len == 0) {
      out.push_back('%');
      ++i;
      continue;
    }
    if (next < args.size()) {
      out += args[next++];
    } else {
      // When the arguments run out the conversion stays visible in the result.
      out.append(fmt.substr(i, len + 1));
    }
    i += len + 1;
  }
  return out;
}

namespace {

// True when standardizePath would give `path` back as it stands: no "~" to expand, no empty,
// "." or ".." component and no trailing slash (other than the root itself).
bool isStandardPath(std::string_view path) {
  if (path.empty() || path[0] == '~') return false;
  if (path == "/") return true;
  std::size_t i = path[0] == '/' ? 1 : 0;
  while (true) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    // Also catches a trailing slash: for "a/" the second round starts at the end of the text and
    // finds an empty part before the end test is reached.
    if (part.empty() || part == "." || part == "..") return false;
    if (j == path.size()) return true;
    i = j + 1;
  }
}

}  // namespace

// Works on the text alone, so ".." removes the name before it even where that name is a link on
// disk. "/a/./b/../c" gives "/a/c".
std::string standardizePath(std::string_view path) {
  if (path.empty()) return {};
  if (isStandardPath(path)) return std::string(path);
  std::string expanded;
  if (path[0] == '~') {
    if (path.size() > 1 && path[1] != '/') return std::string(path);  // "~user": left alone
    const std::string home = hostpaths::processHome();
    if (home.empty()) return std::string(path);
    expanded = home;
    expanded.append(path.substr(1));
    // From here path, and the parts cut from it below, are views into expanded, which must not
    // change until the result is built.
    path = expanded;
  }
  const bool absolute = path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The "<=" allows one more round at the very end, which yields an empty part that is skipped.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A relative path keeps the ".." it can't resolve, so "../../a" stays, while an absolute one
      // drops it and "/.." becomes "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const auto& part : parts) {
    if (absolute || !out.empty()) out.push_back('/');
    out.append(part);
  }
  // Everything cancelled out, as in "a/..", which gives "." and not an empty path.
  if (out.empty()) return absolute ? "/" : ".";
  return out;
}

std::string lastPathComponent(std::string_view path) {
  path = stripTrailingSlashes(path);
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(path.substr(slash + 1));
}

// "/a" gives "/", "a//b" gives "a", and a name without a slash gives an empty string, not ".".
std::string deletingLastPathComponent(std::string_view path) {
  path = stripTrailingSlashes(path);
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string_view parent = path.substr(0, slash);
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return "/";
  return std::string(parent);
}

// A leading slash on the component does not make it replace the base: "/a/" and "/b/" give "/a/b".
// An empty base returns the component alone, as a relative path.
std::string appendingPathComponent(std::string_view base, std::string_view component) {
  while (!component.empty() && component.front() == '/') component.remove_prefix(1);
  component = stripTrailingSlashes(component);
  if (component.empty() || component == "/") return std::string(stripTrailingSlashes(base));
  base = stripTrailingSlashes(base);
  if (base.empty()) return std::string(component);
  std::string out(base);
  if (out != "/") out.push_back('/');
  out.append(component);
  return out;
}

std::string pathExtension(std::string_view path) {
  const std::string last = lastPathComponent(path);
  const std::size_t dot = last.rfind('.');
  // A dot in first place marks a hidden file and not an extension, so ".profile" has none.
  // "a.tar.gz" gives "gz".
  if (dot == std::string::npos || dot == 0) return {};
  return last.substr(dot + 1);
}

bool isSafePathComponent(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > kMaxPathComponentBytes) return false;
  // A NUL is refused because a C call would end the name there and use a shorter one.
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Empty pieces are kept: "a,,b" gives three, and an empty text gives one empty piece.
std::vector<std::string> split(std::string_view s, std::string_view separator) {
  if (separator.empty()) return {std::string(s)};
  std::vector<std::string> out;
  std::size_t i = 0;
  while (true) {
    const std::size_t j = s.find(separator, i);
    if (j == std::string_view::npos) {
      out.emplace_back(s.substr(i));
      break;
    }
    out.emplace_back(s.substr(i, j - i));
    i = j + separator.size();
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out.append(separator);
    out.append(parts[k]);
  }
  return out;
}

std::string trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const std::size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Compares text only, so both paths should be standardized first: "/a/../b" counts as below "/a".
bool isPathAtOrBelow(std::string_view path, std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (root.empty() || !startsWith(path, root)) return false;
  // The next byte must be a slash, or "/ab" would count as below "/a". The root "/" already ends
  // in its slash and needs the exception.
  return path.size() == root.size() || path[root.size()] == '/' || root == "/";
}

std::string xmlAttributeEscaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // The cast matters where char is signed: UTF-8 bytes would be negative and be taken for
        // control characters. A newline is written as a numeric reference, since an XML parser
        // turns a raw one in an attribute into a space.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "&#";
          out += std::to_string(static_cast<unsigned char>(c));
          out += ';';
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Escapes byte by byte, the slash included, so the result stays one segment: "a/b" gives "a%2Fb".
std::string percentEscapedSegment(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace platform::text
