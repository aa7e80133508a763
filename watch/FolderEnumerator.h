#pragma once
// Walks a list of top-level paths (backup-set entries, folders of a local restore search) and
// reports every file, and every top-level path's size, to its delegate.
//
// Both walks read folders with openat/getdents and fstatat and never follow a link. They take in
// the file systems mounted below a top-level folder but never a kernel interface (TreeMounts); a
// walk of "/" stays on the root file system (out of /proc, /sys, /dev, /run and every other mount,
// media roots included). Folders named ".Trash" or ".Trashes" are not entered, and files of that
// name are skipped.
//
// A walk runs on the caller's thread and reports on it. shouldEnumerateFolder(false) and
// stopEnumeration() may be called from any thread: the walk ends at its next check, and a pause
// in progress ends at once. The file list and the denied-folders list are guarded by a lock of
// their own.
//
// With a reading account set, each folder's entries are checked as the account (one switch of the
// walking thread's identity per batch of entries, see platform/AccountRights.h); root opens only
// what the account itself may read, and a folder's children are checked relative to the folder
// root opened, so a link or a folder swapped in later leads nowhere the account could not go.

#include <atomic>
#include <condition_variable>
#include <dirent.h>
#include <optional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "walk/FolderWalker.h"
#include "watch/TreeMounts.h"

class FolderEnumerator : public FolderWalker {
 public:
  // Reads the enumeration settings (key FileEnumerationSettings): "filedelay" (0.02 s),
  // "folderdelay" (0.005 s), "FileMultiple" (50; a value below 1 means 50) and
  // "FileMultiplesWithinSubFolder" (true).
  FolderEnumerator();

  void setDelegate(folderEnumeratorDelegateProtocol* delegate) override { delegate_ = delegate; }
  void shouldEnumerateFolder(bool run) override;
  void stopEnumeration() override;
  void setSleepForFileEnum(double seconds) override { sleepForFileEnum_ = seconds; }
  void setSleepForFolderEnum(double seconds) override { sleepForFolderEnum_ = seconds; }
  double sleepForFolderEnum() const override { return sleepForFolderEnum_; }
  double sleepForFileEnum() const { return sleepForFileEnum_; }
  long fileCount() const { return fileCount_; }
  bool fileMultiplesInSubFolder() const { return fileMultiplesInSubFolder_; }
  void applyEnumerationSettings() override;
  // A pause the settings file does not name is 0.
  void applyEnumerationSettingsForWaitingBackup() override;
  void setReadingAccount(std::optional<platform::AccountRights> account) override;
  std::vector<std::string> permissionDeniedFolders() const override;
  void clearData() override;
  // path -> size of the files the catalog walk found.
  std::map<std::string, std::uint64_t> fileList() const;

  // The dedup walk: every folder and file is offered to the delegate's exclusion test.
  void getFolderSizeForDedup(const std::vector<std::string>& items) override;
  // The catalog walk: adds up file sizes per top-level path.
  void getFolderSize(const std::vector<std::string>& items);

  // Pauses taken so far (tests).
  long pausesTaken() const { return pauses_.load(); }

 private:
  struct Settings {
    double fileDelay = 0.02;
    double folderDelay = 0.005;
    long fileMultiple = 50;
    bool withinSubFolder = true;
  };
  static Settings readSettings();
  // `defaults`: the settings a missing file or key gives.
  static Settings readSettings(const Settings& defaults);
  bool running() const { return run_.load(); }
  // One entry of a folder as the walk found it.
  struct Entry {
    std::string name;
    struct stat st {};
    int statError = 0;  // errno of a failed fstatat, else 0
    bool readable = true;
  };
  // The next batch of the folder's entries (none at its end), checked for the reading account.
  std::vector<Entry> nextEntries(DIR* dir, const std::string& path);
  // Whether the reading account may use the top-level path as a folder or a file.
  bool accountMayUsePath(const std::string& path, bool folder) const;
  // A backup-set entry's folder, opened as the reading account; -2 when the account may not.
  int openEntryFolder(const std::string& path) const;
  // The item is skipped: named as not permitted.
  void noteUnreadable(const std::string& path);
  void pause(double seconds);
  void walkDedupFolder(int dirFd, const std::string& path, dev_t device, bool isRootVolume, long& counter);
  std::uint64_t walkCatalogFolder(int dirFd, const std::string& path, dev_t device, bool isRootVolume);
  void noteDenied(const std::string& path);
  bool underMediaRoot(const std::string& path) const;

  folderEnumeratorDelegateProtocol* delegate_ = nullptr;
  std::atomic<bool> run_{false};
  double sleepForFileEnum_ = 0.02;
  double sleepForFolderEnum_ = 0.005;
  long fileCount_ = 50;
  bool fileMultiplesInSubFolder_ = true;
  std::vector<std::string> mediaRoots_;
  watch::TreeMounts mounts_;  // the mount table at the walk's start
  bool restricted_ = false;  // a reading account was set
  std::optional<platform::AccountRights> account_;
  std::atomic<long> pauses_{0};

  mutable std::mutex mutex_;  // guards the lists below and wakes pauses
  std::condition_variable wake_;
  std::vector<std::string> permissionDenied_;
  std::map<std::string, std::uint64_t> fileList_;
};
