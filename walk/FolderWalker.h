#pragma once
// The folder walker the enumeration drives, and the delegate it reports to. The walker itself
// (FolderEnumerator) belongs to file watching (watch/), the enumeration to backup/; both stand
// above this folder, and the daemon hands the enumeration a factory for the walker.
//
// Delegate calls arrive on the walking thread. The run flag may be switched off from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/AccountRights.h"

class folderEnumeratorDelegateProtocol {
 public:
  virtual ~folderEnumeratorDelegateProtocol() = default;
  virtual void resetFileSizeCount() {}
  virtual bool shouldExcludeFromEnumerationForFolder(const std::string&) { return false; }
  // The same test for an item whose own attributes (links not followed) the walker has just read.
  virtual bool shouldExcludeFromEnumerationForItem(const std::string& path, const struct stat& /*st*/) {
    return shouldExcludeFromEnumerationForFolder(path);
  }
  // `st`: the item's own attributes (links not followed) when the walker read them, else null.
  virtual void didFoundFile(const std::string&, const struct stat* /*st*/) {}
  virtual void backupsetFileFolderDoesNotExistDuringEnumeration(const std::string&) {}
  virtual void willStartSizeCalculationForFolder(const std::string&) {}
  virtual void didCalculateSizeofFolder(const std::string&, std::uint64_t) {}
  virtual void writeSizeInPlist(const std::string&) {}
  virtual bool isAlias(const std::string&) { return false; }
  virtual void didEndCalculation() {}
};

class FolderWalker {
 public:
  virtual ~FolderWalker() = default;
  virtual void setDelegate(folderEnumeratorDelegateProtocol* delegate) = 0;
  virtual void shouldEnumerateFolder(bool run) = 0;
  virtual void stopEnumeration() = 0;
  virtual void setSleepForFileEnum(double seconds) = 0;
  virtual void setSleepForFolderEnum(double seconds) = 0;
  virtual double sleepForFolderEnum() const = 0;
  // The enumeration settings' pauses (filedelay, folderdelay), re-read from their file.
  virtual void applyEnumerationSettings() = 0;
  // The same for a walk that a running backup waits on: only the pauses the file names are
  // taken, since the default pauses would only hold back the backup's own engines.
  virtual void applyEnumerationSettingsForWaitingBackup() { applyEnumerationSettings(); }
  // Walks for this account from now on: an item the account may not read (a folder it may not
  // list and enter, a file it may not read, or anything behind such a folder) is neither entered
  // nor reported as found; it is named in permissionDeniedFolders(). No account (unknown): nothing
  // is readable. Without this call the walk reads with root's rights.
  virtual void setReadingAccount(std::optional<platform::AccountRights> account) = 0;
  // Folders and items the walk was not permitted to read.
  virtual std::vector<std::string> permissionDeniedFolders() const = 0;
  virtual void clearData() = 0;
  // Walks the items in order on the caller's thread; always ends with didEndCalculation.
  virtual void getFolderSizeForDedup(const std::vector<std::string>& items) = 0;
};

using FolderWalkerFactory = std::function<std::unique_ptr<FolderWalker>()>;
