/*
 * Writes settings files, as raw bytes or as XML property lists, under a standardized absolute
 * path. The plist methods serialize first and then pass on to the byte methods, so a value that
 * can't be serialized leaves the file untouched. The account methods add a check of that account's
 * rights before the same write.
 */
#include "foundation/settings/SettingsFileWriter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"

bool SettingsFileWriter::writeBytes(const std::string& path, std::string_view bytes, unsigned newFileMode) {
  const std::string full = platform::text::standardizePath(path);
  if (full.empty() || full.front() != '/' || full == "/") return false;
  if (!platform::text::isSafePathComponent(platform::text::lastPathComponent(full))) return false;
  platform::safefile::WriteOptions options;
  // Drops the write bit for others whatever the caller asks: 0666 becomes 0664.
  options.mode = newFileMode & 07777 & ~static_cast<unsigned>(S_IWOTH);
  options.keepExisting = true;
  options.makeFolders = true;
  options.plainFileOnly = true;
  if (platform::safefile::writeAtomically(full, bytes, options)) return true;
  // An account's own file in a folder of the daemon's, where the account may not add a name:
  // rewritten in place.
  if (::geteuid() == 0) return false;
  struct stat st {};
  // lstat() doesn't follow a symbolic link, so a link fails the regular-file test. A link count
  // above 1 means the content also has another name, which overwriting would change too.
  if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) return false;
  return platform::safefile::overwrite(full, bytes);
}

bool SettingsFileWriter::writePlist(const std::string& path, const platform::Value& value, unsigned newFileMode) {
  std::optional<std::string> bytes = platform::plist::serialize(value, platform::plist::Format::Xml);
  if (!bytes) return false;
  return writeBytes(path, *bytes, newFileMode);
}

bool SettingsFileWriter::writeBytesForAccount(const platform::AccountRights& account, const std::string& path,
                                              std::string_view bytes, unsigned newFileMode) {
  const std::string full = platform::text::standardizePath(path);
  if (full.empty() || full.front() != '/' || full == "/") return false;
  // The nearest folder that exists, reached by the account's own lookup.
  std::string name = platform::text::lastPathComponent(full);
  std::string folder = platform::text::deletingLastPathComponent(full);
  struct stat st{};
  // Climbs while folders are missing, keeping in name the first entry that would have to be
  // created. For "/a/b/c.plist" with just "/a" present, it ends with folder "/a" and name "b".
  while (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT && folder != "/" && !folder.empty()) {
    name = platform::text::lastPathComponent(folder);
    folder = platform::text::deletingLastPathComponent(folder);
  }
  const int fd = platform::openFolderAsAccount(account, folder);
  if (fd < 0) return false;
  const bool may = platform::accountMayReplaceEntry(account, fd, name.c_str());
  ::close(fd);
  // The write runs with the process's own rights, so the account's permission has to be settled
  // first.
  return may && writeBytes(full, bytes, newFileMode);
}

bool SettingsFileWriter::writePlistForAccount(const platform::AccountRights& account, const std::string& path,
                                              const platform::Value& value, unsigned newFileMode) {
  std::optional<std::string> bytes = platform::plist::serialize(value, platform::plist::Format::Xml);
  if (!bytes) return false;
  return writeBytesForAccount(account, path, *bytes, newFileMode);
}
