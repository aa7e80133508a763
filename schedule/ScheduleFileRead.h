#pragma once
// Reads of the small files the runner takes from places users can write (homes, the shared
// folders): never through a link at the file's name, never a FIFO, never more than `cap` bytes.

#include <cstddef>
#include <optional>
#include <string>

namespace schedulefiles {

inline constexpr std::size_t kSettingsFileCap = 4u << 20;

std::optional<std::string> readNoFollow(const std::string& path, std::size_t cap = kSettingsFileCap);

}  // namespace schedulefiles
