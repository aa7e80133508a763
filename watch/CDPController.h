#pragma once
// The continuous-protection watcher of one service user and profile: a raw watcher (FSWatcher)
// over the backup set's paths on a thread of its own, and the serial queue "eventQueue" that turns
// each notice into a CDP event record and hands it to the owner.
//
// CDP event record: {"Type": "Creation" | "Content_Modified" | "Rename" | "FolderMove" | "Delete",
// "data": {"LMD" ("MM-dd-yyyy HH:mm:ss", local time, or ""), "filePath", "newPath" (renames and
// moves), "fileSize" (bytes; the string "0" in deletions), "isFolder"}, "backUpType"}.
// When changes may have gone unseen (the kernel dropped events, the reader was opened again, a
// folder that had no watch has one now), each folder concerned is handed on as a "FolderMove" of
// itself, so that the owner backs the whole folder up again. Changes inside the system's own write folders
// (setOwnFolders) and changes made by its own programs (OwnProcesses) make no record.
//
// Thread safety: startCDP() and stopCDP() are called by the owner's threads; records are built
// and handed on one at a time on "eventQueue"; no record reaches the owner after stopCDP().

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/Value.h"
#include "watch/FSWatcher.h"

namespace watch {

class CDPController : public FSWatcherDelegate {
 public:
  using RecordSink = std::function<void(const platform::Value& record)>;

  CDPController(std::string userName, std::string profileName, std::string bckUpType = "Online");
  ~CDPController() override;
  CDPController(const CDPController&) = delete;
  CDPController& operator=(const CDPController&) = delete;

  void setMainController(RecordSink sink);
  // The system's own write folders: changes in them make no record (set before startCDP).
  void setOwnFolders(const std::vector<std::string>& folders) { mWatcher.setOwnFolders(folders); }
  // Watches the paths on a thread of its own after startDelay; an empty set starts no watch.
  void startCDP(const std::vector<std::string>& backupSet,
                std::chrono::milliseconds startDelay = std::chrono::seconds(2));
  void stopCDP();
  void resetFoldersWatch(const std::vector<std::string>& paths);
  // Whether the account's walk leaves a path out; the owner sets it before startCDP. Unset,
  // nothing is left out.
  using ExclusionTest = std::function<bool(const std::string& path)>;
  void setEnumerationExclusion(ExclusionTest test);
  bool isCDPStopped() const { return isCDPStopped_.load(); }
  // The reader in use while watching (tests and traces).
  FSMonitor::Reader reader() const { return mWatcher.reader(); }

  void eventOccured(const FSData& data) override;
  void eventsDropped(const std::vector<std::string>& folders) override;
  // The record for one notice; null when the notice makes none.
  platform::Value filterEvents(const FSData& data) const;

  // The set's lists for the volume rule; startCDP makes them from the set it watches. With "/" in
  // the set, the watch of "/" sees other volumes too: a change there is the set's only inside a
  // folder or at a file that the set lists besides.
  void createFileAndFolderlist(const std::vector<std::string>& backupSet);
  // With "/" in the set: `path` lies on another volume than the root file system and neither
  // inside a listed folder nor at a listed file.
  bool checkForVolume(const std::string& path) const;

  static bool shouldExcludeFile(const std::string& path);
  bool shouldExcludeFromEnumeration(const std::string& path) const;
  // A folder that was left out of the walk and is now taken in under a set path: its contents
  // are not in the catalogue, so it is walked again rather than renamed there.
  bool shouldReenumerateForExcludedFolder(const platform::Value& renameDetails) const;
  static bool shouldExcludeSymbolicLink(const std::string& path);
  static bool isCaseSenstiveFileExist(const std::string& path);
  static std::string ConvertToString(std::int64_t secondsSince1970);

 private:
  void deliver(platform::Value record);

  std::string profileName_;
  std::string userName_;
  std::string bckUpType_;
  FSWatcher mWatcher;
  std::atomic<bool> isCDPStopped_{false};
  std::vector<std::string> folderWatchList_;  // guarded by mLock
  // Written by createFileAndFolderlist before the watch starts, read-only while it runs.
  bool mRootVolIsInBackupSet_ = false;
  std::set<std::string> mFoldersInBackupSet_, mFilesInBackupSet_;
  dev_t rootDevice_ = 0;
  ExclusionTest enumerationExclusion_;
  mutable std::mutex mLock;  // guards the sink, the watch list and the start wait
  std::condition_variable mWake;
  RecordSink mainController_;
  platform::SerialQueue filesystemEventQueue_{"eventQueue"};
  std::thread mWatchThread;
};

}  // namespace watch
