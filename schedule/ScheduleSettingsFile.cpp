/*
 * Reads small property-list settings files and edits them under a lock that all their writers
 * share. edit() takes the lock, loads the current dictionary through read(), lets the caller
 * change it and hands the result to SettingsFileWriter.
 */
#include "schedule/ScheduleSettingsFile.h"

#include "foundation/settings/SettingsFileWriter.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "schedule/FileEditLock.h"
#include "schedule/SchedulesArchive.h"

namespace schedule {

platform::Value ScheduleSettingsFile::read(const std::string& path) {
  if (path.empty()) return platform::Value::dictionary();
  std::optional<platform::Value> v = platform::plist::readFile(path);
  return v && v->isDictionary() ? *v : platform::Value::dictionary();
}

bool ScheduleSettingsFile::edit(const std::string& path, const std::function<bool(platform::Value&)>& change,
                                unsigned newFileMode) {
  if (path.empty()) return false;
  // The folder first: the lock lies beside the file. Search bits follow the file's read bits.
  const unsigned folderMode = newFileMode | (((newFileMode & 0666) >> 1) & 0111);
  (void)platform::safefile::createFolders(platform::text::deletingLastPathComponent(path), folderMode);
  FileEditLock lock(path, SchedulesArchive::kLockTimeLimit, newFileMode);
  if (!lock.locked()) {
    platform::trace(platform::TraceKind::Schedule, "Settings file could not be locked: " + path, true);
    return false;
  }
  // Read only once the lock is held: content read earlier could miss another writer's change, and
  // the write below would then undo it.
  platform::Value content = read(path);
  // Nothing to change counts as success, so a true result doesn't mean that the file was written.
  if (!change(content)) return true;
  return SettingsFileWriter::writePlist(path, content, newFileMode);
}

}  // namespace schedule
