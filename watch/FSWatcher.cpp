#include "watch/FSWatcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Dispatch.h"

namespace watch {

std::string processName(int pid) {
  if (pid <= 0) return "?";
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/comm", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "exited?";
  char buf[32];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return "?";
  std::string name(buf, static_cast<std::size_t>(n));
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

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

bool FSWatcher::passes(std::string_view path, bool destinationIsFolder) {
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
    if (d) d->eventsDropped(m_DataFilter.folderWatchList());
    return;
  }
  if (static_cast<uint32_t>(info.type) > 9) return;
  if (info.pid > 0) {
    std::string name = processName(info.pid);
    if (name == "nubero_ver_001" || name.rfind("Nubero", 0) == 0) return;
  }
  const bool destIsFolder = !info.path2.empty() && isDirectory(std::string(info.path2));
  switch (info.type) {
    case 0: case 1: case 2: case 4: case 6: case 7:
      if (info.path1.empty() || !passes(info.path1, destIsFolder)) return;
      post(FSData{std::string(info.path1), {}, info.type});
      return;
    case 9:
      if (info.path1.empty() || !info.path2.empty() || !passes(info.path1, false)) return;
      post(FSData{std::string(info.path1), {}, 9});
      return;
    case 3: {
      bool to = !info.path2.empty() && passes(info.path2, destIsFolder);
      bool from = !info.path1.empty() && passes(info.path1, destIsFolder);
      if (!to && !from) return;
      int32_t type = to && from ? 3 : to ? kMovedIn : kMovedOut;
      post(FSData{std::string(info.path1), std::string(info.path2), type});
      return;
    }
    default:
      return;
  }
}

}  // namespace watch
