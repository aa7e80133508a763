#include "watch/FSMonitor.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "platform/Trace.h"
#include "watch/TreeMounts.h"

namespace watch {
namespace {

constexpr std::size_t kReadBytes = 0x20000;  // 128 KB per read, as bursts come in large batches
constexpr uint64_t kFanotifyMask =
    FAN_CREATE | FAN_DELETE | FAN_CLOSE_WRITE | FAN_ATTRIB | FAN_RENAME | FAN_ONDIR;
// A folder is watched through /proc/self/fd of a descriptor opened without following a link, so
// the mask itself follows that one link.
constexpr uint32_t kInotifyMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
// A reader opened again after failing waits this long first, doubling up to the longest.
constexpr std::chrono::seconds kRestartFirst{1}, kRestartLongest{60};
// A folder that could not be watched is tried again after this long, doubling up to the longest.
constexpr std::chrono::seconds kRetryFirst{5}, kRetryLongest{120};

// The nearest existing folder at or above path; fanotify marks need something that exists.
std::string existingFolderFor(std::string path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  while (!path.empty()) {
    if (fs::is_directory(fs::symlink_status(path, ec))) return path;
    auto slash = path.rfind('/');
    if (slash == std::string::npos) break;
    path = slash == 0 ? "/" : path.substr(0, slash);
    if (path == "/") return path;
  }
  return "/";
}

enum class Wake { Ready, MountsChanged, Stop, TimedOut, Failed };

// Waits until fd is readable, the mount table changes (mountTable, when open) or stopFd is
// signalled.
Wake waitFor(int fd, int mountTable, int stopFd, int timeoutMs = -1) {
  for (;;) {
    pollfd p[3] = {{stopFd, POLLIN, 0}, {fd, POLLIN, 0}, {mountTable, POLLPRI, 0}};
    int r = ::poll(p, mountTable >= 0 ? 3 : 2, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Wake::Failed;
    if (p[0].revents) return Wake::Stop;
    if (r == 0) return Wake::TimedOut;
    if (mountTable >= 0 && (p[2].revents & (POLLPRI | POLLERR))) return Wake::MountsChanged;
    return Wake::Ready;
  }
}

// A read that failed for another reason than having nothing to read yet ends the run: the
// descriptor will not get better by itself.
bool readFailed(ssize_t len, const char* reader) {
  if (len > 0 || (len < 0 && (errno == EAGAIN || errno == EINTR))) return false;
  platform::trace(platform::TraceKind::Daemon, std::string("File watch: reading ") + reader + " events failed (" +
                                                   (len == 0 ? "no data" : std::strerror(errno)) + ")");
  return true;
}

void traceMounted(const std::string& at) {
  platform::trace(platform::TraceKind::Daemon, "File watch: watching the file system mounted at " + at);
}

bool sameFsid(const fsid_t& a, const __kernel_fsid_t& b) {
  return std::memcmp(&a, &b, sizeof(fsid_t)) == 0;
}

bool underPrefix(const std::string& path, const std::string& prefix) {
  return path.size() >= prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
         (path.size() == prefix.size() || path[prefix.size()] == '/');
}

}  // namespace

FSMonitor::FSMonitor() { mStopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

FSMonitor::~FSMonitor() {
  if (mStopFd >= 0) ::close(mStopFd);
}

void FSMonitor::stop() {
  uint64_t one = 1;
  if (mStopFd >= 0) [[maybe_unused]] auto n = ::write(mStopFd, &one, sizeof one);
}

const char* FSMonitor::readerName(Reader r) {
  switch (r) {
    case Reader::Fanotify: return "fanotify";
    case Reader::Inotify: return "inotify";
    default: return "none";
  }
}

bool FSMonitor::fanotifyAvailable(const std::string& path) {
  int fd = ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_REPORT_DFID_NAME, O_RDONLY);
  if (fd < 0) return false;
  bool ok = ::fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kFanotifyMask, AT_FDCWD,
                            existingFolderFor(path).c_str()) == 0;
  ::close(fd);
  return ok;
}

bool FSMonitor::start(const std::vector<std::string>& roots, const Sink& sink) {
  if (mStopFd < 0) return false;
  const char* forced = std::getenv("PLOMAR_WATCH_READER");
  const bool inotifyOnly = forced && std::string_view(forced) == "inotify";
  // A run whose reads fail ends; the next opens a fresh reader after a pause, which doubles while
  // runs keep failing soon after their start, so a lasting fault costs no busy loop.
  auto pause = kRestartFirst;
  bool ran = false;
  for (;;) {
    const auto began = std::chrono::steady_clock::now();
    RunEnd end = inotifyOnly ? RunEnd::NotOpened : runFanotify(roots, sink, ran);
    if (end == RunEnd::NotOpened) end = runInotify(roots, sink, ran);
    if (end == RunEnd::Stopped) return true;
    if (end == RunEnd::NotOpened && !ran) return false;
    ran = true;
    if (std::chrono::steady_clock::now() - began > kRestartLongest) pause = kRestartFirst;
    platform::trace(platform::TraceKind::Daemon, "File watch: the change reader stopped working; opening it again in " +
                                                     std::to_string(pause.count()) + " s");
    if (waitFor(-1, -1, mStopFd, static_cast<int>(pause.count() * 1000)) == Wake::Stop) return true;
    pause = std::min(pause * 2, kRestartLongest);
  }
}

FSMonitor::RunEnd FSMonitor::runFanotify(const std::vector<std::string>& roots, const Sink& sink, bool lostBefore) {
  int fd = ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME,
                           O_RDONLY | O_LARGEFILE);
  if (fd < 0) {
    platform::trace(platform::TraceKind::Daemon,
                    std::string("File watch: fanotify refused (") + std::strerror(errno) + "), using inotify");
    return RunEnd::NotOpened;
  }
  // The marked file systems, each with a folder of it through which the events' folder handles
  // are turned back into paths. That folder is opened only while a batch is read: a descriptor
  // kept open would keep a disk mounted below the set from being unmounted.
  struct Marked {
    fsid_t fsid;
    std::string at;
    int fd = -1;
  };
  std::vector<Marked> marked;
  // Marks the file systems of the roots and of the mounts below them (TreeMounts); at the start a
  // refused mark gives the watch to inotify, later it leaves that one file system unwatched.
  auto markTrees = [&](bool atStart) -> bool {
    const TreeMounts table = TreeMounts::current();
    std::vector<std::string> places;
    for (const auto& root : roots) {
      places.push_back(existingFolderFor(root));
      for (const std::string& m : table.mountsBelow(root)) places.push_back(m);
    }
    std::vector<Marked> now;
    for (const std::string& at : places) {
      struct statfs sf{};
      struct stat st{};
      if (::statfs(at.c_str(), &sf) != 0 || ::stat(at.c_str(), &st) != 0 || !table.holdsFiles(st.st_dev)) continue;
      bool known = false;
      for (auto& m : now) known = known || std::memcmp(&m.fsid, &sf.f_fsid, sizeof(fsid_t)) == 0;
      if (known) continue;
      // Marking again is harmless; a file system mounted anew needs its mark again.
      if (::fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kFanotifyMask, AT_FDCWD, at.c_str()) != 0) {
        platform::trace(platform::TraceKind::Daemon,
                        "File watch: fanotify cannot mark " + at + " (" + std::strerror(errno) + ")" +
                            (atStart ? ", using inotify" : "; changes there are not seen"));
        if (atStart) return false;
        continue;
      }
      bool before = false;
      for (auto& m : marked) before = before || std::memcmp(&m.fsid, &sf.f_fsid, sizeof(fsid_t)) == 0;
      if (!atStart && !before) traceMounted(at);
      now.push_back(Marked{sf.f_fsid, at});
    }
    marked.swap(now);
    return !marked.empty();
  };
  if (!markTrees(true)) {
    ::close(fd);
    return RunEnd::NotOpened;
  }
  const int mountTable = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  mReader = Reader::Fanotify;
  platform::trace(platform::TraceKind::Daemon, "File watch reader: fanotify");
  if (lostBefore) sink(FS_File_Info{kDroppedEvents, 0, {}, {}});  // changes while no reader ran

  // Why a change of the batch could not be turned into a path for want of descriptors: the
  // change is lost, so the set is looked at again.
  int unresolved = 0;
  bool unresolvedTraced = false;
  auto resolve = [&](const fanotify_event_info_fid* info, std::string& out) -> bool {
    Marked* m = nullptr;
    for (auto& candidate : marked)
      if (sameFsid(candidate.fsid, info->fsid)) m = &candidate;
    if (!m) return false;
    if (m->fd < 0) m->fd = ::open(m->at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m->fd < 0) {
      if (errno == EMFILE || errno == ENFILE) unresolved = errno;
      return false;
    }
    auto* fh = reinterpret_cast<file_handle*>(const_cast<unsigned char*>(info->handle));
    int dfd = ::open_by_handle_at(m->fd, fh, O_PATH | O_CLOEXEC);
    if (dfd < 0) {
      // A folder deleted meanwhile is no loss; the kernel may also answer ENOMEM for one whose
      // handle no longer leads back to a path.
      if (errno == EMFILE || errno == ENFILE) unresolved = errno;
      return false;
    }
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dfd);
    char buf[PATH_MAX];
    ssize_t n = ::readlink(link, buf, sizeof buf);
    ::close(dfd);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) return false;
    out.assign(buf, static_cast<std::size_t>(n));
    const char* name = reinterpret_cast<const char*>(fh->f_handle + fh->handle_bytes);
    if (*name && std::strcmp(name, ".") != 0) {
      if (out != "/") out += '/';
      out += name;
    }
    return true;
  };
  auto closeBatch = [&] {
    for (auto& m : marked)
      if (m.fd >= 0) {
        ::close(m.fd);
        m.fd = -1;
      }
  };

  std::vector<char> buffer(kReadBytes);
  std::string p1, p2;
  // A batch's notices, handed on only once its folders are closed again: whoever acts on a
  // notice (unmounting the disk it came from) finds no descriptor of ours on that disk.
  struct Notice {
    int32_t type;
    int pid;
    std::string path1, path2;
  };
  std::vector<Notice> notices;
  RunEnd end = RunEnd::Stopped;
  for (;;) {
    const Wake wake = waitFor(fd, mountTable, mStopFd);
    if (wake == Wake::Stop) break;
    if (wake == Wake::Failed) {
      platform::trace(platform::TraceKind::Daemon, std::string("File watch: waiting for fanotify events failed (") +
                                                       std::strerror(errno) + ")");
      end = RunEnd::Failed;
      break;
    }
    if (wake == Wake::MountsChanged) {
      markTrees(false);  // a file system mounted below the set is watched from now on
      continue;
    }
    ssize_t len = ::read(fd, buffer.data(), buffer.size());
    if (readFailed(len, "fanotify")) {
      end = RunEnd::Failed;
      break;
    }
    if (len <= 0) continue;
    for (auto* md = reinterpret_cast<fanotify_event_metadata*>(buffer.data()); FAN_EVENT_OK(md, len);
         md = FAN_EVENT_NEXT(md, len)) {
      if (md->vers != FANOTIFY_METADATA_VERSION) continue;
      if (md->mask & FAN_Q_OVERFLOW) {
        notices.push_back(Notice{kDroppedEvents, md->pid, {}, {}});
        continue;
      }
      p1.clear();
      p2.clear();
      bool have1 = false, have2 = false;
      const char* end = reinterpret_cast<const char*>(md) + md->event_len;
      for (const char* at = reinterpret_cast<const char*>(md) + md->metadata_len; at < end;) {
        auto* info = reinterpret_cast<const fanotify_event_info_fid*>(at);
        if (info->hdr.len == 0) break;
        if (info->hdr.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME ||
            info->hdr.info_type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME)
          have1 = resolve(info, p1);
        else if (info->hdr.info_type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME)
          have2 = resolve(info, p2);
        at += info->hdr.len;
      }
      const bool dir = md->mask & FAN_ONDIR;
      auto emit = [&](int32_t type, bool one, bool two) {
        notices.push_back(Notice{type, md->pid, one ? p1 : std::string(), two ? p2 : std::string()});
      };
      if ((md->mask & FAN_CREATE) && have1) emit(dir ? 7 : 0, true, false);
      if ((md->mask & FAN_CLOSE_WRITE) && have1) emit(4, true, false);
      if ((md->mask & FAN_ATTRIB) && have1) emit(2, true, false);
      if ((md->mask & FAN_RENAME) && (have1 || have2)) emit(3, have1, have2);
      if ((md->mask & FAN_DELETE) && have1) emit(1, true, false);
    }
    closeBatch();
    if (unresolved) {
      if (!unresolvedTraced)
        platform::trace(platform::TraceKind::Daemon, std::string("File watch: cannot find the folder of a change (") +
                                                         std::strerror(unresolved) + "); looking at the set again");
      unresolvedTraced = true;
      unresolved = 0;
      notices.push_back(Notice{kDroppedEvents, 0, {}, {}});
    }
    for (const Notice& n : notices) sink(FS_File_Info{n.type, n.pid, n.path1, n.path2});
    notices.clear();
  }
  closeBatch();
  if (mountTable >= 0) ::close(mountTable);
  ::close(fd);
  mReader = Reader::None;
  return end;
}

FSMonitor::RunEnd FSMonitor::runInotify(const std::vector<std::string>& roots, const Sink& sink, bool lostBefore) {
  using Clock = std::chrono::steady_clock;
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    platform::trace(platform::TraceKind::Daemon,
                    std::string("File watch: inotify refused (") + std::strerror(error) + ")");
    // Out of readers, descriptors or memory for now: worth trying again later.
    return error == EMFILE || error == ENFILE || error == ENOMEM ? RunEnd::Failed : RunEnd::NotOpened;
  }
  std::unordered_map<int, std::string> wdPath;
  TreeMounts table = TreeMounts::current();
  // The device of each root that is a folder: the tree of "/" keeps to it.
  std::vector<std::pair<std::string, dev_t>> folderRoots;
  auto noteFolderRoot = [&](const std::string& root, dev_t device) {
    for (auto& r : folderRoots)
      if (r.first == root) {
        r.second = device;
        return;
      }
    folderRoots.emplace_back(root, device);
  };
  for (const auto& root : roots) {
    struct stat st{};
    if (::lstat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) noteFolderRoot(root, st.st_dev);
  }
  const auto isRoot = [&](const std::string& path) { return std::find(roots.begin(), roots.end(), path) != roots.end(); };
  // Whether a folder on `device` at `path` belongs to the tree of a root (TreeMounts).
  auto takesIn = [&](const std::string& path, dev_t device) {
    for (const auto& [root, rootDevice] : folderRoots)
      if (underPrefix(path, root) || root == "/")
        if (table.takesIn(root == "/", rootDevice, device)) return true;
    return false;
  };

  // Folders of the trees without a watch that may yet get one: refused for a reason that can pass
  // (no right to read them, the watch limit, kernel memory), or roots that are not there. Each
  // is tried again when the pause is over and a refused one also when its rights change; once
  // watched, its changes of the time without a watch are looked for again (kDroppedEvents).
  std::map<std::string, int> unwatched;
  auto retryPause = kRetryFirst;
  Clock::time_point retryAt{};
  bool limitTraced = false, memoryTraced = false, descriptorsTraced = false;
  std::set<std::string> said;  // folders whose refusal was written to the trace
  auto refused = [&](const std::string& dir, int error) {
    // Gone, or replaced by a file or a link: the watch of its folder tells what became of it.
    if (error == ENOENT || error == ENOTDIR || error == ELOOP) return;
    if (unwatched.empty()) {
      retryPause = kRetryFirst;
      retryAt = Clock::now() + retryPause;
    }
    unwatched.emplace(dir, error);
    if (error == ENOSPC) {
      // Past the per-user limit no further folder is watched: say so once, naming the first one missed.
      if (!limitTraced)
        platform::trace(platform::TraceKind::Daemon,
                        "File watch: inotify watch limit reached (fs.inotify.max_user_watches); changes in " + dir +
                            " and further folders are not seen until it is watched again");
      limitTraced = true;
    } else if (error == ENOMEM || error == EMFILE || error == ENFILE) {
      // Short of kernel memory or descriptors: every further folder fails alike, so say it once.
      bool& traced = error == ENOMEM ? memoryTraced : descriptorsTraced;
      if (!traced)
        platform::trace(platform::TraceKind::Daemon, "File watch: cannot watch " + dir + " (" + std::strerror(error) +
                                                         ") nor, for now, further folders; trying again later");
      traced = true;
    } else if (said.insert(dir).second) {  // once, not at every try
      platform::trace(platform::TraceKind::Daemon, "File watch: cannot watch " + dir + " (" + std::strerror(error) +
                                                       "); trying again later");
    }
  };
  auto watchFd = [&](int dirFd, const std::string& path) {
    char at[40];
    std::snprintf(at, sizeof at, "/proc/self/fd/%d", dirFd);
    int wd = ::inotify_add_watch(fd, at, kInotifyMask);
    if (wd < 0) {
      refused(path, errno);
      return false;
    }
    wdPath[wd] = path;
    unwatched.erase(path);
    return true;
  };
  // Opens the folder at `path` without following a link, checks that the trees take it in and
  // watches it: its descriptor, or -1.
  auto openAndWatch = [&](int atFd, const char* name, const std::string& path) {
    int dirFd = ::openat(atFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) {
      refused(path, errno);
      return -1;
    }
    struct stat st{};
    if (::fstat(dirFd, &st) != 0 || !takesIn(path, st.st_dev) || !watchFd(dirFd, path)) {
      ::close(dirFd);
      return -1;
    }
    return dirFd;
  };
  // Watches every folder below the open folder that the trees take in (links are not followed);
  // with report set, what is already inside is reported as created, since it may have appeared
  // before the watch.
  std::function<void(int, const std::string&, bool)> watchBelow = [&](int dirFd, const std::string& path, bool report) {
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
      ::close(dirFd);
      return;
    }
    while (struct dirent* e = ::readdir(dir)) {
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      const std::string item = path == "/" ? "/" + std::string(name) : path + "/" + name;
      bool isDir = e->d_type == DT_DIR;
      struct stat st{};
      if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) {
        if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        isDir = S_ISDIR(st.st_mode);
      }
      if (isDir && !takesIn(item, st.st_dev)) continue;  // a kernel interface, or off the root file system
      // Watched before it is reported.
      const int child = isDir ? openAndWatch(::dirfd(dir), name, item) : -1;
      if (report) sink(FS_File_Info{isDir ? 7 : 0, 0, item, {}});
      if (child >= 0) watchBelow(child, item, report);
    }
    ::closedir(dir);
  };
  auto watchTree = [&](const std::string& top, bool report) {
    const int dirFd = openAndWatch(AT_FDCWD, top.c_str(), top);
    if (dirFd < 0) return false;
    watchBelow(dirFd, top, report);
    return true;
  };
  // A root: its tree, or for a single file its folder; one that is not there is looked for later.
  auto watchRoot = [&](const std::string& root) {
    struct stat st{};
    if (::lstat(root.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        if (unwatched.empty()) {
          retryPause = kRetryFirst;
          retryAt = Clock::now() + retryPause;
        }
        unwatched.emplace(root, ENOENT);
      } else {
        refused(root, errno);
      }
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      noteFolderRoot(root, st.st_dev);
      return watchTree(root, false);
    }
    if (!table.holdsFiles(st.st_dev)) return false;
    const std::string parent = root.substr(0, std::max<std::size_t>(1, root.rfind('/')));
    int wd = ::inotify_add_watch(fd, parent.c_str(), kInotifyMask | IN_DONT_FOLLOW);
    if (wd < 0) {
      refused(root, errno);
      return false;
    }
    wdPath[wd] = parent;
    return true;
  };
  auto watchRoots = [&] {
    for (const auto& root : roots) watchRoot(root);
  };
  auto isWatched = [&](const std::string& path) {
    for (const auto& [wd, p] : wdPath)
      if (p == path) return true;
    return false;
  };
  // Tries the folders without a watch again (only `one` of them, when given); each one watched now
  // is handed on for its lost changes.
  auto retry = [&](const std::string* one) {
    const auto pause = retryPause;
    std::vector<std::string> paths;
    if (one) {
      if (unwatched.count(*one)) paths.push_back(*one);
    } else {
      for (const auto& [path, error] : unwatched) paths.push_back(path);
    }
    for (const std::string& path : paths) {
      unwatched.erase(path);
      if (!(isRoot(path) ? watchRoot(path) : watchTree(path, false))) continue;
      platform::trace(platform::TraceKind::Daemon, "File watch: now watching " + path);
      sink(FS_File_Info{kDroppedEvents, 0, path, {}});
    }
    if (!one) {
      retryPause = std::min(pause * 2, kRetryLongest);
      retryAt = Clock::now() + retryPause;
    }
  };
  watchRoots();
  if (wdPath.empty() && unwatched.empty()) {
    ::close(fd);
    return RunEnd::NotOpened;
  }
  const int mountTable = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  mReader = Reader::Inotify;
  platform::trace(platform::TraceKind::Daemon, "File watch reader: inotify");
  if (lostBefore) sink(FS_File_Info{kDroppedEvents, 0, {}, {}});  // changes while no reader ran
  // A file system mounted below a watched folder (or holding a root that was missing) is watched
  // from its mount on; the watches of one unmounted end by themselves (IN_IGNORED).
  auto mountsChanged = [&] {
    std::set<std::pair<std::string, dev_t>> before;
    for (const TreeMounts::Mount& m : table.mounts()) before.emplace(m.target, m.device);
    table = TreeMounts::current();
    for (const TreeMounts::Mount& m : table.mounts()) {
      if (before.count({m.target, m.device})) continue;
      for (const auto& root : roots) {
        if (root != "/" && underPrefix(m.target, root) && table.holdsFiles(m.device)) {
          traceMounted(m.target);
          watchTree(m.target, false);
        } else if (underPrefix(root, m.target) && root != m.target) {
          struct stat st{};
          if (::lstat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            noteFolderRoot(root, st.st_dev);
            traceMounted(root);
            unwatched.erase(root);
            watchTree(root, false);
          }
        }
      }
    }
  };

  auto forgetTree = [&](const std::string& top) {
    for (auto it = wdPath.begin(); it != wdPath.end();) {
      if (underPrefix(it->second, top)) {
        ::inotify_rm_watch(fd, it->first);
        it = wdPath.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = unwatched.begin(); it != unwatched.end();)
      it = underPrefix(it->first, top) && !isRoot(it->first) ? unwatched.erase(it) : std::next(it);
  };
  // Only the leading folder part changes: /a/b renamed to /a/c makes /a/b/x /a/c/x, never /a/c/b.
  auto renameTree = [&](const std::string& from, const std::string& to) {
    for (auto& [wd, path] : wdPath)
      if (underPrefix(path, from)) path = to + path.substr(from.size());
    std::map<std::string, int> renamed;
    for (auto it = unwatched.begin(); it != unwatched.end();) {
      if (underPrefix(it->first, from) && !isRoot(it->first)) {
        renamed.emplace(to + it->first.substr(from.size()), it->second);
        it = unwatched.erase(it);
      } else {
        ++it;
      }
    }
    unwatched.merge(renamed);
  };

  struct PendingMove {
    uint32_t cookie;
    std::string path;
    bool dir;
  };
  std::optional<PendingMove> pending;
  Clock::time_point pendingUntil{};
  auto flushPending = [&] {
    if (!pending) return;
    sink(FS_File_Info{3, 0, pending->path, {}});
    if (pending->dir) forgetTree(pending->path);
    pending.reset();
  };

  std::vector<char> buffer(kReadBytes);
  std::set<int> unmounted;  // watches whose file system was unmounted, until their IN_IGNORED
  RunEnd end = RunEnd::Stopped;
  for (;;) {
    // Deadlines are kept also while events keep coming.
    if (pending && Clock::now() >= pendingUntil) flushPending();  // the move's other half never came: it left the trees
    if (!unwatched.empty() && Clock::now() >= retryAt) retry(nullptr);
    int timeoutMs = -1;
    const auto now = Clock::now();
    auto until = [&](Clock::time_point t) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count();
      const int wait = static_cast<int>(std::clamp<long long>(ms, 0, 24 * 3600 * 1000));
      timeoutMs = timeoutMs < 0 ? wait : std::min(timeoutMs, wait);
    };
    if (pending) until(pendingUntil);
    if (!unwatched.empty()) until(retryAt);
    const Wake wake = waitFor(fd, mountTable, mStopFd, timeoutMs);
    if (wake == Wake::Stop) break;
    if (wake == Wake::Failed) {
      platform::trace(platform::TraceKind::Daemon, std::string("File watch: waiting for inotify events failed (") +
                                                       std::strerror(errno) + ")");
      end = RunEnd::Failed;
      break;
    }
    if (wake == Wake::TimedOut) continue;
    if (wake == Wake::MountsChanged) {
      mountsChanged();
      continue;
    }
    ssize_t len = ::read(fd, buffer.data(), buffer.size());
    if (readFailed(len, "inotify")) {
      end = RunEnd::Failed;
      break;
    }
    if (len <= 0) continue;
    for (char* at = buffer.data(); at < buffer.data() + len;) {
      auto* ev = reinterpret_cast<inotify_event*>(at);
      at += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        flushPending();
        watchRoots();  // folders made while events were lost have no watch yet
        sink(FS_File_Info{kDroppedEvents, 0, {}, {}});
        continue;
      }
      auto found = wdPath.find(ev->wd);
      if (found == wdPath.end()) continue;
      if (ev->mask & IN_UNMOUNT) {
        unmounted.insert(ev->wd);  // its file system went: watched again when mounted again
        continue;
      }
      if (ev->mask & IN_IGNORED) {
        // A root deleted is looked for again, so that a folder made again in its place is watched.
        const std::string path = found->second;
        wdPath.erase(found);
        if (!unmounted.erase(ev->wd) && isRoot(path) && !isWatched(path) && watchRoot(path))
          sink(FS_File_Info{kDroppedEvents, 0, path, {}});
        continue;
      }
      if (ev->mask & IN_MOVE_SELF) {
        // A root moved away: what now has its name, if anything, is another folder.
        const std::string path = found->second;
        if (isRoot(path)) {
          forgetTree(path);
          if (watchRoot(path)) sink(FS_File_Info{kDroppedEvents, 0, path, {}});
        }
        continue;
      }
      std::string path = found->second;
      if (ev->len && ev->name[0]) path += (path == "/" ? "" : "/") + std::string(ev->name);
      const bool dir = ev->mask & IN_ISDIR;
      if (ev->mask & IN_MOVED_TO) {
        if (pending && pending->cookie == ev->cookie) {
          sink(FS_File_Info{3, 0, pending->path, path});
          if (pending->dir) renameTree(pending->path, path);
          pending.reset();
          // A folder renamed before its watch was taken has none: watch it now and have it looked at.
          if (dir && !isWatched(path) && !unwatched.count(path) && watchTree(path, false))
            sink(FS_File_Info{kDroppedEvents, 0, path, {}});
        } else {
          flushPending();
          if (dir) watchTree(path, false);  // watched before its notice, as a new folder is
          sink(FS_File_Info{3, 0, {}, path});
        }
        continue;
      }
      flushPending();
      if (ev->mask & IN_MOVED_FROM) {
        pending = PendingMove{ev->cookie, path, dir};
        pendingUntil = Clock::now() + std::chrono::milliseconds(5);
      } else if (ev->mask & IN_CREATE) {
        // A new folder is watched before it is reported, so a change made once its notice
        // is seen is never missed; what came before the watch is reported by the walk.
        const int dirFd = dir ? openAndWatch(AT_FDCWD, path.c_str(), path) : -1;
        sink(FS_File_Info{dir ? 7 : 0, 0, path, {}});
        if (dirFd >= 0) watchBelow(dirFd, path, true);
      } else if (ev->mask & IN_CLOSE_WRITE) {
        sink(FS_File_Info{4, 0, path, {}});
      } else if (ev->mask & IN_ATTRIB) {
        sink(FS_File_Info{2, 0, path, {}});
        if (dir) retry(&path);  // rights changed: a folder refused before may be watched now
      } else if (ev->mask & IN_DELETE) {
        if (dir) forgetTree(path);
        sink(FS_File_Info{1, 0, path, {}});
      }
    }
  }
  if (mountTable >= 0) ::close(mountTable);
  ::close(fd);
  mReader = Reader::None;
  return end;
}

}  // namespace watch
