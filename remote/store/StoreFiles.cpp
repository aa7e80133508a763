/*
 * Reads property lists into a three-state result or an empty default, and writes them as
 * whole-file replacements with a fixed mode. The dictionary reader tells an absent file from one
 * that is there but unusable, while the two OrEmpty readers drop that difference. The writers ask
 * the safe-file layer for missing folders and for a plain file as target. Group sharing is a
 * second step after the write, so it can fail with the new content already in place.
 */
#include "remote/store/StoreFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/FileIO.h"
#include "platform/Groups.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Trace.h"

namespace remote::storefiles {

namespace {
bool writeWithMode(const std::string& path, const platform::Value& value, unsigned mode) {
  const auto bytes = platform::plist::serialize(value);
  if (!bytes) return false;
  platform::safefile::WriteOptions options;
  options.mode = mode;
  options.makeFolders = true;
  options.plainFileOnly = true;
  return platform::safefile::writeAtomically(path, *bytes, options);
}
}  // namespace

PlistRead readDictionary(const std::string& path) {
  PlistRead r;
  // lstat does not follow links, so a dangling symbolic link counts as present and ends up
  // Unreadable rather than Missing.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return r;
  // Something exists at the path from here on, so the early return below reports Unreadable until
  // a dictionary has been confirmed.
  r.state = Read::Unreadable;
  std::optional<platform::Value> v = platform::plist::readFile(path);
  if (!v || !v->isDictionary()) return r;
  r.state = Read::Ok;
  r.value = std::move(*v);
  return r;
}

platform::Value dictionaryOrEmpty(const std::string& path) {
  PlistRead r = readDictionary(path);
  return r.state == Read::Ok ? r.value : platform::Value::dictionary();
}

platform::Value arrayOrEmpty(const std::string& path) {
  std::optional<platform::Value> v = platform::plist::readFile(path);
  return v && v->isArray() ? *v : platform::Value::array();
}

bool writeOwnerOnly(const std::string& path, const platform::Value& value) { return writeWithMode(path, value, 0600); }

bool writeOwnerOnlyText(const std::string& path, const std::string& text) {
  platform::safefile::WriteOptions options;
  options.mode = 0600;
  options.makeFolders = true;
  options.plainFileOnly = true;
  return platform::safefile::writeAtomically(path, text, options);
}

bool writeGroupShared(const std::string& path, const platform::Value& value) {
  const std::optional<gid_t> group = platform::groupIdNamed("plomar");
  if (!writeWithMode(path, value, group ? 0640 : 0600)) return false;
  // Without the group the file stays 0600 and that still counts as success.
  if (!group) return true;
  // The file was just written by this process: hand its group to the programs that share it.
  platform::fileio::UniqueFd fd = platform::safefile::openForReading(path);
  if (fd.get() < 0) return false;
  // Check, group change and mode change all use one descriptor, so they act on the same file even
  // if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A uid of -1 leaves the owner as it is; the call is skipped when the group already matches.
  if (st.st_gid != *group && ::fchown(fd.get(), static_cast<uid_t>(-1), *group) != 0) return false;
  return ::fchmod(fd.get(), 0640) == 0;
}

void remoteTrace(const std::string& line) { platform::trace(platform::TraceKind::Remote, line, true); }

}  // namespace remote::storefiles
