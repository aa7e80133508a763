#pragma once
// The small per-account settings files of scheduled jobs (e-mail notification settings, cut-off
// details) that the daemon, the remote settings store and the monitor all change. Each writer
// starts from the file's current content and replaces only its own keys, under the file's
// FileEditLock, and the new content replaces the file whole (atomic rename; an account's own file
// in the daemon's folder, where the account may not add a name, is rewritten in place under the
// same lock): a change made by another writer meanwhile is never lost.
//
// Safe from any thread and any process.

#include <functional>
#include <string>

#include "platform/Value.h"

namespace schedule {

class ScheduleSettingsFile {
 public:
  // The file's dictionary; empty when it is missing or not a dictionary.
  static platform::Value read(const std::string& path);
  // Reads, lets `change` change the dictionary, and writes it back when `change` answers true,
  // all under the lock. A new file gets `newFileMode`. False when the lock could not be had in
  // the store's time limit or the write failed (nothing changed then).
  static bool edit(const std::string& path, const std::function<bool(platform::Value&)>& change,
                   unsigned newFileMode = 0660);
};

}  // namespace schedule
