#pragma once
// The live walk of a backup set: every entry in order, each folder deep, without following links
// and without leaving the entry's file system (so a walk of "/" stays out of /proc, /sys and every
// other mount, media roots included). The folder reading itself is the folder walker of file
// watching (FolderWalker, made by the factory the daemon hands over); this class turns its notices
// into the live walk's delegate calls.
//
// Threads: enumerateSet() runs on the caller's thread and reports on it. stopEnumeration() may be
// called from any thread; the walk ends at its next entry or file, and completeEnumeration() still
// runs.

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "walk/FolderWalker.h"
#include "platform/Value.h"

// What the walk tells the creator it serves. The first four are required.
class fileSystemEnumeratorProtocol {
 public:
  virtual ~fileSystemEnumeratorProtocol() = default;
  virtual void didEndEnumeration() = 0;
  // `st`: the file's own attributes (links not followed) when the walk read them, else null.
  virtual void didFoundFile(const std::string& path, const struct stat* st) = 0;
  virtual bool shouldExcludeFromEnumerationForFolder(const std::string& path) = 0;
  virtual void backupsetFileFolderDoesNotExistDuringEnumeration(const std::string& path) = 0;
  virtual void resetFileSizeCount() {}
  virtual void writeSizeInPlist(const std::string&) {}
  // {entry: 0} after each backup-set entry.
  virtual void didCalculateSizeofFolder(const platform::Value&) {}
  virtual void didConsiderBackupsetContentFileForBackup(const std::string&) {}
};

class NuberoFileSystemEnumerator {
 public:
  explicit NuberoFileSystemEnumerator(FolderWalkerFactory walkerFactory);
  ~NuberoFileSystemEnumerator();
  NuberoFileSystemEnumerator(const NuberoFileSystemEnumerator&) = delete;
  NuberoFileSystemEnumerator& operator=(const NuberoFileSystemEnumerator&) = delete;

  void setDelegate(fileSystemEnumeratorProtocol* d) { delegate_ = d; }
  // The local account whose set is walked: the walk reads with its rights (an unknown account
  // reads nothing). Set before enumerateSet().
  void setReadingAccount(std::string account) { account_ = std::move(account); }
  fileSystemEnumeratorProtocol* delegate() const { return delegate_; }

  // A fresh walker (its pause settings read anew), an empty denied list, the stop flag down.
  void initializeEnumeration();
  // Walks every entry, then completeEnumeration() (also after a stop).
  void enumerateSet(const std::vector<std::string>& set);
  void stopEnumeration();
  void completeEnumeration();
  bool shouldStopEnumeration() const { return stop_.load(); }

  // Folders the walk was not permitted to read.
  std::vector<std::string> permissionDeniedFolders() const;
  void clearData();

  // Finder aliases have no counterpart here: never an alias.
  static bool isAlias(const std::string& path);

 private:
  class WalkerEvents;

  FolderWalkerFactory walkerFactory_;
  fileSystemEnumeratorProtocol* delegate_ = nullptr;
  std::string account_;
  std::unique_ptr<WalkerEvents> events_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;  // the walker pointer (a stop may come from another thread)
  std::unique_ptr<FolderWalker> walker_;
};
