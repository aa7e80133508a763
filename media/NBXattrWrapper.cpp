/*
 * Reads extended attributes with the usual two calls, one for the size and one for the content,
 * and starts again when the second fails, up to three times. allXattributes() takes the names from
 * allKeysAtPath() and fetches each value with dataForKey(), passing the same link choice to both.
 */
#include "media/NBXattrWrapper.h"

#include <sys/xattr.h>

#include "platform/Text.h"

namespace {

// Attribute lists and values of one entry are small; a larger answer is refused.
constexpr ssize_t kMaxBytes = 16 << 20;

// Checks lead bytes and continuation bytes. 0xC3 >> 5 is 6, so one continuation byte must follow,
// while 0xFF fits no pattern and fails at once.
bool isUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::vector<std::string> NBXattrWrapper::allKeysAtPath(const std::string& path, bool traverseLink) {
  std::vector<std::string> names;
  for (int tries = 0; tries < 3; ++tries) {
    ssize_t size = traverseLink ? ::listxattr(path.c_str(), nullptr, 0) : ::llistxattr(path.c_str(), nullptr, 0);
    // Zero means there are no attributes and a negative size is an error; both give an empty list.
    if (size <= 0 || size > kMaxBytes) return names;
    std::string buffer(static_cast<std::size_t>(size), '\0');
    ssize_t got = traverseLink ? ::listxattr(path.c_str(), buffer.data(), buffer.size())
                               : ::llistxattr(path.c_str(), buffer.data(), buffer.size());
    if (got < 0) continue;  // the list grew in between: ask again
    buffer.resize(static_cast<std::size_t>(got));
    // Names arrive with a zero byte after each, so the empty piece behind the last one is dropped.
    for (const std::string& name : platform::text::split(buffer, std::string(1, '\0')))
      if (!name.empty() && isUtf8(name)) names.push_back(name);
    return names;
  }
  return names;
}

std::optional<platform::Data> NBXattrWrapper::dataForKey(const std::string& name, const std::string& path,
                                                         bool traverseLink) {
  for (int tries = 0; tries < 3; ++tries) {
    ssize_t size = traverseLink ? ::getxattr(path.c_str(), name.c_str(), nullptr, 0)
                                : ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    // Unlike in the name list, size 0 is valid here: an attribute may exist with an empty value.
    if (size < 0 || size > kMaxBytes) return std::nullopt;
    platform::Data value(static_cast<std::size_t>(size));
    ssize_t got = traverseLink ? ::getxattr(path.c_str(), name.c_str(), value.data(), value.size())
                               : ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    // The value may have grown or gone since the size was asked; the next round finds out which.
    if (got < 0) continue;
    value.resize(static_cast<std::size_t>(got));
    return value;
  }
  return std::nullopt;
}

platform::Dictionary NBXattrWrapper::allXattributes(const std::string& path, bool traverseLink) {
  platform::Dictionary all;
  // An attribute removed between listing and reading is left out without failing the others.
  for (const std::string& name : allKeysAtPath(path, traverseLink))
    if (auto value = dataForKey(name, path, traverseLink)) all[name] = platform::Value(std::move(*value));
  return all;
}
