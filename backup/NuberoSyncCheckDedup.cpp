/*
 * Runs the injected matcher over one parsed batch and passes the paths it returns, less the empty
 * ones, to the database's cleanup table in a single call. An unset matcher or an empty or
 * non-dictionary batch ends the check before anything is touched.
 */
#include "backup/NuberoSyncCheckDedup.h"

#include "backupset_db/BackupSetRecords.h"
#include "backupset_db/DataBaseController.h"
#include "platform/Trace.h"

NuberoSyncCheckDedup::NuberoSyncCheckDedup(std::string userName, std::string profileName, AccountIndexMatcher matcher,
                                           std::shared_ptr<DataBaseController> database)
    : userName_(std::move(userName)),
      profileName_(std::move(profileName)),
      matcher_(std::move(matcher)),
      database_(std::move(database)) {}

void NuberoSyncCheckDedup::writeTraceWithString(const std::string& text, bool shouldWriteImmediately) {
  platform::trace(platform::TraceKind::Interactive, text, shouldWriteImmediately);
}

void NuberoSyncCheckDedup::syncCheckIfAccountDBPresentAndUpdateSyncBackupStatus(platform::Value& entries) {
  // Calling an empty std::function would throw, so an unset matcher counts as nothing to do.
  if (!matcher_ || !entries.isDictionary() || entries.asDictionary().empty()) return;
  std::vector<std::string> matched = matcher_(entries);
  std::vector<std::string> kept;
  for (const std::string& path : matched) {
    if (!path.empty()) kept.push_back(path);
  }
  // The matcher has already run by now, so a missing database skips just the trace and the cleanup
  // update.
  if (kept.empty() || !database_) return;
  writeTraceWithString("Sync check matched " + std::to_string(kept.size()) + " files for user: " + userName_ +
                           " profile: " + profileName_,
                       false);
  database_->updateCleanupTableForSyncFilePaths(kept, profileName_, "Online");
}
