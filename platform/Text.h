#pragma once
// Text helpers used where the platform formatted and standardised paths.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

// Fills "%@" (and the integer forms "%d", "%i", "%u", "%ld", "%lu", "%lld", "%llu", "%s") in order
// with `args`; "%%" becomes "%". Missing arguments leave the placeholder in place.
// Values are never interpreted as format strings themselves.
std::string format(std::string_view fmt, const std::vector<std::string>& args);

// Lexical path standardisation: a leading "~" or "~/" becomes the process's home, doubled
// separators and "." components go, ".." removes the component before it (never above "/").
std::string standardizePath(std::string_view path);
std::string lastPathComponent(std::string_view path);
std::string deletingLastPathComponent(std::string_view path);
std::string appendingPathComponent(std::string_view base, std::string_view component);
std::string pathExtension(std::string_view path);

// True when `path` is `root` or lies below it, compared by whole components ("/media/STICK2" is not
// below "/media/STICK"). An empty root contains nothing.
bool isPathAtOrBelow(std::string_view path, std::string_view root);

// A name that is safe as one path component: not empty, not "." or "..", no "/" or NUL, and no
// longer than a file system takes for one name (kMaxPathComponentBytes).
inline constexpr std::size_t kMaxPathComponentBytes = 255;
bool isSafePathComponent(std::string_view name);

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> split(std::string_view s, std::string_view separator);
std::string join(const std::vector<std::string>& parts, std::string_view separator);
std::string trim(std::string_view s);  // ASCII whitespace and newlines
// An XML attribute value no text can close or extend: markup characters and quotes become
// entities, control characters numeric references.
std::string xmlAttributeEscaped(std::string_view s);
// One URL path segment: every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) as "%XX", so no
// name adds a segment, a query or a fragment.
std::string percentEscapedSegment(std::string_view s);

}  // namespace platform::text
