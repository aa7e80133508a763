#include "logging/LogFileWriter.h"

#include "foundation/HVLocalizedString.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"

void writeToFile(const std::string& path, std::string_view text) {
  if (path.empty() || text.empty()) return;
  if (platform::fileio::exists(path)) {
    platform::fileio::append(path, text);
  } else {
    platform::fileio::atomicWrite(path, text);
  }
}

bool shouldRetainLogs() {
  const std::string path = HVLocalizedString("RetainDetailsFile");
  if (path.empty()) return false;
  const auto settings = platform::plist::readFile(path);
  if (!settings || !settings->isDictionary()) return false;
  const platform::Value& flag = (*settings)["ShouldRetainLogs"];
  if (flag.isString()) return flag.asString() == "1";
  if (flag.isInteger()) return flag.asInt() == 1;
  return false;
}

bool clearLogsIfLarger(const std::string& path, std::uint64_t capBytes, bool consultRetention) {
  if (path.empty()) return false;
  // The size first: the retention file only matters for a file that is over its cap.
  const auto size = platform::fileio::fileSize(path);
  if (!size || *size <= capBytes) return false;
  if (consultRetention && shouldRetainLogs()) return false;
  return platform::fileio::atomicWrite(path, "");
}
