/*
 * Turns the kernel reader's events into notices for one delegate. startMonitoring() blocks in the
 * reader, which calls handleFSData() for each event; that drops what lies in own folders, fails
 * the filter or comes from own processes, and hands the rest to post(). Lost-change reports go
 * straight to the delegate on the reading thread, even when a delivery queue is set. state 1 means
 * stopped and gates both the judging of events and the delivery of queued notices.
 */
#include "watch/FSWatcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Dispatch.h"
#include "watch/OwnProcesses.h"

namespace watch {

FSWatcher::FSWatcher() : m_FSMonitor(std::make_shared<FSMonitor>()) {}

FSWatcher::~FSWatcher() {
  stopMonitoring();
  mAlive->store(false);
}

void FSWatcher::setDelegate(FSWatcherDelegate* d, platform::Queue* deliveryQueue) {
  std::lock_guard lock(mMonitorLock);
  delegate = d;
  mDeliveryQueue = deliveryQueue;
}

void FSWatcher::addPaths(const std::vector<std::string>& paths) { m_DataFilter.SetFolderWatchList(paths); }

void FSWatcher::setOwnFolders(const std::vector<std::string>& folders) {
  std::vector<std::string> list;
  for (std::string f : folders) {
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    if (!f.empty()) list.push_back(std::move(f));
  }
  std::lock_guard lock(mOwnFoldersLock);
  mOwnFolders.swap(list);
}

bool FSWatcher::inOwnFolder(std::string_view path) const {
  std::lock_guard lock(mOwnFoldersLock);
  for (const std::string& f : mOwnFolders) {
    // "/" needs its own case: the test below would look for a slash at index 1, where "/etc" has
    // an 'e'.
    if (f == "/") return true;
    // The byte after the prefix must end the path or be a slash: "/a/set" covers "/a/set/x" but
    // not "/a/set2".
    if (path.size() >= f.size() && path.compare(0, f.size(), f) == 0 &&
        (path.size() == f.size() || path[f.size()] == '/'))
      return true;
  }
  return false;
}

bool FSWatcher::isDirectory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

FSMonitor::Reader FSWatcher::reader() const {
  std::lock_guard lock(mMonitorLock);
  return m_FSMonitor ? m_FSMonitor->reader() : FSMonitor::Reader::None;
}

bool FSWatcher::startMonitoring() {
  std::shared_ptr<FSMonitor> monitor = std::make_shared<FSMonitor>();
  {
    // Checking mClosed and publishing the monitor under one lock means close() either makes this
    // return false or finds this monitor to stop. The blocking start() runs after the lock is
    // released, since stopMonitoring() needs it.
    std::lock_guard lock(mMonitorLock);
    if (mClosed) return false;
    m_FSMonitor = monitor;
    state = 0;
  }
  auto roots = m_DataFilter.folderWatchList();
  bool ok = monitor->start(roots, [this](const FS_File_Info& info) { handleFSData(info); });
  state = 1;
  return ok;
}

void FSWatcher::close() {
  {
    std::lock_guard lock(mMonitorLock);
    mClosed = true;
  }
  stopMonitoring();
}

void FSWatcher::stopMonitoring() {
  state = 1;
  std::lock_guard lock(mMonitorLock);
  if (m_FSMonitor) m_FSMonitor->stop();
}

// Reuses mTestPath and mFilePath without a lock, so only one thread at a time may judge events.
bool FSWatcher::passes(std::string_view path, bool destinationIsFolder) {
  if (inOwnFolder(path)) return false;
  mTestPath.assign(path);
  if (destinationIsFolder) mTestPath += '/';
  mFilePath.File(mTestPath);
  return m_DataFilter.FileChangeEvent(mFilePath, 0) == 1;
}

void FSWatcher::post(FSData data) {
  FSWatcherDelegate* d;
  platform::Queue* q;
  {
    std::lock_guard lock(mMonitorLock);
    d = delegate;
    q = mDeliveryQueue;
  }
  if (!d) return;
  if (!q) {
    d->eventOccured(data);
    return;
  }
  // The block holds its own share of the alive flag and tests it first, because state is a member
  // of the watcher.
  q->async([this, d, alive = mAlive, data = std::move(data)] {
    if (alive->load() && state.load() != 1) d->eventOccured(data);
  });
}

void FSWatcher::handleFSData(const FS_File_Info& info) {
  if (state.load() == 1) return;
  if (info.type == FSMonitor::kDroppedEvents) {
    FSWatcherDelegate* d;
    {
      std::lock_guard lock(mMonitorLock);
      d = delegate;
    }
    if (!d) return;
    // A folder's lost changes concern the set only when the folder does.
    if (info.path1.empty())
      d->eventsDropped(m_DataFilter.folderWatchList());
    else if (passes(info.path1, isDirectory(std::string(info.path1))))
      d->eventsDropped({std::string(info.path1)});
    return;
  }
  // The cast turns negative types into huge values, so one comparison rejects both ends.
  if (static_cast<uint32_t>(info.type) > 9) return;
  // Asked only of events that concern the watched set: the lookup costs a system call.
  auto own = [&] { return info.pid > 0 && OwnProcesses::shared().isOwn(info.pid); };
  const bool destIsFolder = !info.path2.empty() && isDirectory(std::string(info.path2));
  switch (info.type) {
    case 0: case 1: case 2: case 4: case 6: case 7:
      if (info.path1.empty() || !passes(info.path1, destIsFolder) || own()) return;
      post(FSData{std::string(info.path1), {}, info.type});
      return;
    case 9:
      if (info.path1.empty() || !info.path2.empty() || !passes(info.path1, false) || own()) return;
      post(FSData{std::string(info.path1), {}, 9});
      return;
    case 3: {
      bool to = !info.path2.empty() && passes(info.path2, destIsFolder);
      // The old name is gone after a rename, so the destination tells whether the source was a
      // folder.
      bool from = !info.path1.empty() && passes(info.path1, destIsFolder);
      if ((!to && !from) || own()) return;
      int32_t type = to && from ? 3 : to ? kMovedIn : kMovedOut;
      post(FSData{std::string(info.path1), std::string(info.path2), type});
      return;
    }
    default:
      return;
  }
}

}  // namespace watch
