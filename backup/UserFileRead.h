#pragma once
// Reads of the small property lists the root daemon finds in places an account can write (its
// home): the last path component is never followed when it is a link, a FIFO or device never
// blocks the read (only regular files are read), and a file over the cap is not read at all.

#include <cstddef>
#include <optional>
#include <string>

#include "platform/Value.h"

namespace userfile {

inline constexpr std::size_t kPlistCap = 32u << 20;

std::optional<std::string> readBytes(const std::string& path, std::size_t cap = kPlistCap);
std::optional<platform::Value> readPlist(const std::string& path, std::size_t cap = kPlistCap);
// A regular file (not a link) exists there.
bool isRegularFile(const std::string& path);

}  // namespace userfile
