#pragma once
// The in-daemon runner's continuous protection: the change filter over watch/'s FSWatcher
// notices, and the small rules of its timer. The runner (RunnerCDPJob.cpp) watches the backup set
// of the account of the console user's last login and, at each tick of its timer, backs up the
// paths that changed.
//
// The filter keeps the backup set's files and folders when the set holds "/", and tests each
// change against them under its own lock, so a set rebuilt while changes arrive is never read
// half made. With "/" in the set, a change on another volume is still seen when it lies in or at
// a folder or file of the set; only other volumes the set does not cover are skipped.
// Any thread.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "watch/FSWatcher.h"

namespace legacy {

class CDPChangeFilter {
 public:
  // createFileAndFolderlist: the set's files and folders, kept when the set holds "/".
  void createFileAndFolderlist(const std::vector<std::string>& backupSet);
  void setExcludeHiddenFiles(bool exclude);
  // The roots of other volumes ("/Volumes"): the media mount roots.
  void setVolumeRoots(std::vector<std::string> roots);

  // eventOccured: the path a change asks to back up, or none.
  std::optional<std::string> pathToQueue(const watch::FSData& event) const;
  // The change lies on another volume that the set does not cover.
  bool checkForVolume(const std::string& path) const;
  bool shouldExcludeFile(const std::string& path) const;
  // Linux has no catalog invisible flag: a leading dot is the only hidden mark (rule 1).
  static bool fileIsInvisible(const std::string&) { return false; }

 private:
  bool onUncoveredVolume(const std::string& path) const;  // lock held
  bool excluded(const std::string& path) const;  // lock held

  mutable std::mutex mutex_;
  std::set<std::string> mFilesInBackupSet, mFoldersInBackupSet;
  bool mRootVolIsInBackupSet = false;
  bool mShouldExcludeHiddenFile = false;
  std::vector<std::string> volumeRoots_;
};

// The timer's interval in seconds: 30 for frequency 1, else 60 times the frequency.
std::int64_t cdpInterval(std::int64_t frequency);
// filterBackupSetForCDP: entries whose parent folder is also listed are dropped, and entries that
// no longer exist.
std::vector<std::string> filterBackupSetForCDP(const std::vector<std::string>& paths);
// The pending-changes file's text with `paths` added (a line break between old and new).
std::string pendingChangesText(const std::string& existing, const std::vector<std::string>& paths);

}  // namespace legacy
