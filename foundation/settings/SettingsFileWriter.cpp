#include "foundation/settings/SettingsFileWriter.h"

#include <sys/stat.h>

#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"

bool SettingsFileWriter::writeBytes(const std::string& path, std::string_view bytes, unsigned newFileMode) {
  const std::string full = platform::text::standardizePath(path);
  if (full.empty() || full.front() != '/' || full == "/") return false;
  if (!platform::text::isSafePathComponent(platform::text::lastPathComponent(full))) return false;
  platform::safefile::WriteOptions options;
  options.mode = newFileMode & 07777 & ~static_cast<unsigned>(S_IWOTH);
  options.keepExisting = true;
  options.makeFolders = true;
  options.plainFileOnly = true;
  return platform::safefile::writeAtomically(full, bytes, options);
}

bool SettingsFileWriter::writePlist(const std::string& path, const platform::Value& value, unsigned newFileMode) {
  std::optional<std::string> bytes = platform::plist::serialize(value, platform::plist::Format::Xml);
  if (!bytes) return false;
  return writeBytes(path, *bytes, newFileMode);
}
