#pragma once
// Archive cleanup of one profile, driven by the desktop application: the fetch writes the
// candidate lists of the backed-up items that can be checked here (items on volumes that are not
// mounted are left out) and answers "FetchComplete" or "Error"; after the application deleted
// the chosen files on the server, the completion removes them from the cleanup table. The list of
// deleted files the application names must be a plain file inside the account's own folder of
// the profile's home; it is read and then removed.
//
// Called on the thread that delivers the application's messages, one call at a time.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/accounts/UserDSSeams.h"
#include "platform/Value.h"

class ArchiveCleanupController : public ArchiveCleanup {
 public:
  // Sends a message to the profile's desktop application.
  using Send = std::function<void(const platform::Value& message, const std::string& profile, const std::string& user)>;

  void setSend(Send send) { send_ = std::move(send); }
  void setUserName(const std::string& user) override { userName_ = user; }
  void setProfileName(const std::string& profile) override { profileName_ = profile; }
  std::string userName() const override { return userName_; }
  void setShouldStopCleanupOperation(bool stop) override { shouldStopCleanupOperation_ = stop; }
  bool isCleanupInProgress() const { return isCleanupInProgress_; }

  // The backed-up items to check ("/" after folders); none when the backup-set file cannot be read.
  std::optional<std::vector<std::string>> backupSetForCleanup(const std::optional<std::vector<std::string>>& selection = std::nullopt);
  // True when the candidate lists were written; the application hears the outcome.
  bool performCleanupForArchiveCleanup(bool notify);
  bool performSelectiveCleanupForArchiveCleanup(const std::vector<std::string>& selection);
  void completeCleanupOperationForFilePath(const std::optional<std::string>& path);
  // After deletions from the restore view of the online location.
  static void removeEntriesFromHvfile_cleanupAfterRestoreDelete(const std::string& user, const std::string& profile);

 private:
  bool fetch(const std::optional<std::vector<std::string>>& selection, bool removeList, bool notify);
  std::string home() const;

  Send send_;
  std::string userName_, profileName_;
  std::atomic<bool> shouldStopCleanupOperation_{false};
  std::atomic<bool> isCleanupInProgress_{false};
};
