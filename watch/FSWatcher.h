#pragma once
// The raw change watcher: a kernel reader (FSMonitor), a filter (DataFilter) with the watched
// folders, and the decision on each event. Every change that concerns the watched set becomes an
// FSData notice for the delegate.
//
// Notice types: the reader's types 0, 1, 2, 4, 7 for the changed item; 3 for a rename inside the
// watched set, 11 for an item moved in from outside, 12 for one moved out. When changes may have
// gone unseen (the kernel dropped events, the reader was opened again, or a folder that had no
// watch has one now) the delegate's eventsDropped() is called with the folders concerned (the
// watch list, or that one folder), so that the owner rescans them and no change goes unprotected.
//
// Changes made by the system's own programs (OwnProcesses, where the reader knows the process)
// and changes inside the system's own write folders (setOwnFolders, whatever the process) are not
// changes of the watched set: a rename out of an own folder into the set is a move in.
//
// Thread safety: startMonitoring() keeps the calling thread until stopMonitoring(), which any
// thread may call and which ends the read at once; no notice is delivered after it. Notices go to
// the delivery queue when one is given (in posting order), else to the delegate on the reading
// thread. The setters may be called from any thread while the watcher runs.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "watch/DataFilter.h"
#include "watch/FSMonitor.h"

namespace platform {
class Queue;
}

namespace watch {

struct FSData {
  std::string path1;
  std::string path2;
  int32_t type = 0;
};

class FSWatcherDelegate {
 public:
  virtual ~FSWatcherDelegate() = default;
  virtual void eventOccured(const FSData&) {}
  // Changes in these watched folders may have gone unseen: everything in them may have changed.
  virtual void eventsDropped(const std::vector<std::string>& /*folders*/) {}
};

class FSWatcher {
 public:
  static constexpr int32_t kMovedIn = 11;
  static constexpr int32_t kMovedOut = 12;

  FSWatcher();
  ~FSWatcher();
  void setDelegate(FSWatcherDelegate* delegate, platform::Queue* deliveryQueue = nullptr);
  void addPaths(const std::vector<std::string>& paths);
  // Folders the system writes in; items at or below them (whole components, exact bytes) never pass.
  void setOwnFolders(const std::vector<std::string>& folders);
  void SetIncludeFileTypes(const std::vector<std::string>& v) { m_DataFilter.SetIncludeFileTypes(v); }
  void SetExcludeFiles(const std::vector<std::string>& v) { m_DataFilter.SetExcludeFiles(v); }
  void SetExcludeAbsPathList(const std::vector<std::string>& v) { m_DataFilter.SetExcludeAbsPathList(v); }
  void SetExcludeFileNamePattern(const std::vector<std::string>& v) { m_DataFilter.SetExcludeFileNamePattern(v); }
  void SetExcludeFolderPattern(const std::vector<std::string>& v) { m_DataFilter.SetExcludeFolderPattern(v); }

  // Reads the trees of the watch list until stopped; false at once when no reader opens.
  bool startMonitoring();
  void stopMonitoring();
  // Stops for good: a later startMonitoring() returns false at once, so a start racing the
  // close cannot leave a reader running.
  void close();
  int getState() const { return state.load(); }
  bool isRunning() const { return state.load() != 1; }
  // The reader of the current run (FSMonitor::Reader::None when not running).
  FSMonitor::Reader reader() const;
  static bool isDirectory(const std::string& path);

  // The decision on one event; public for the reader's sink.
  void handleFSData(const FS_File_Info& info);

 private:
  bool passes(std::string_view path, bool destinationIsFolder);
  bool inOwnFolder(std::string_view path) const;
  void post(FSData data);

  mutable std::mutex mMonitorLock;  // guards m_FSMonitor's replacement and the delegate
  std::shared_ptr<FSMonitor> m_FSMonitor;
  DataFilter m_DataFilter;
  FileRef mFilePath;
  std::string mTestPath;
  std::atomic<int> state{1};
  bool mClosed = false;  // guarded by mMonitorLock
  FSWatcherDelegate* delegate = nullptr;
  platform::Queue* mDeliveryQueue = nullptr;
  mutable std::mutex mOwnFoldersLock;
  std::vector<std::string> mOwnFolders;  // guarded by mOwnFoldersLock
  std::shared_ptr<std::atomic<bool>> mAlive = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace watch
