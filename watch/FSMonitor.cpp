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
constexpr uint32_t kInotifyMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;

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

enum class Wake { Ready, MountsChanged, Stop, TimedOut };

// Waits until fd is readable, the mount table changes (mountTable, when open) or stopFd is
// signalled.
Wake waitFor(int fd, int mountTable, int stopFd, int timeoutMs = -1) {
  for (;;) {
    pollfd p[3] = {{stopFd, POLLIN, 0}, {fd, POLLIN, 0}, {mountTable, POLLPRI, 0}};
    int r = ::poll(p, mountTable >= 0 ? 3 : 2, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || p[0].revents) return Wake::Stop;
    if (r == 0) return Wake::TimedOut;
    if (mountTable >= 0 && (p[2].revents & (POLLPRI | POLLERR))) return Wake::MountsChanged;
    return Wake::Ready;
  }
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
  bool inotifyOnly = forced && std::string_view(forced) == "inotify";
  if (!inotifyOnly && runFanotify(roots, sink)) return true;
  return runInotify(roots, sink);
}

bool FSMonitor::runFanotify(const std::vector<std::string>& roots, const Sink& sink) {
  int fd = ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME,
                           O_RDONLY | O_LARGEFILE);
  if (fd < 0) {
    platform::trace(platform::TraceKind::Daemon,
                    std::string("File watch: fanotify refused (") + std::strerror(errno) + "), using inotify");
    return false;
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
    return false;
  }
  const int mountTable = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  mReader = Reader::Fanotify;
  platform::trace(platform::TraceKind::Daemon, "File watch reader: fanotify");

  auto resolve = [&](const fanotify_event_info_fid* info, std::string& out) -> bool {
    Marked* m = nullptr;
    for (auto& candidate : marked)
      if (sameFsid(candidate.fsid, info->fsid)) m = &candidate;
    if (!m) return false;
    if (m->fd < 0) m->fd = ::open(m->at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m->fd < 0) return false;
    auto* fh = reinterpret_cast<file_handle*>(const_cast<unsigned char*>(info->handle));
    int dfd = ::open_by_handle_at(m->fd, fh, O_PATH | O_CLOEXEC);
    if (dfd < 0) return false;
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
  for (;;) {
    const Wake wake = waitFor(fd, mountTable, mStopFd);
    if (wake == Wake::Stop) break;
    if (wake == Wake::MountsChanged) {
      markTrees(false);  // a file system mounted below the set is watched from now on
      continue;
    }
    ssize_t len = ::read(fd, buffer.data(), buffer.size());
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
    for (const Notice& n : notices) sink(FS_File_Info{n.type, n.pid, n.path1, n.path2});
    notices.clear();
  }
  closeBatch();
  if (mountTable >= 0) ::close(mountTable);
  ::close(fd);
  mReader = Reader::None;
  return true;
}

bool FSMonitor::runInotify(const std::vector<std::string>& roots, const Sink& sink) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    platform::trace(platform::TraceKind::Daemon,
                    std::string("File watch: inotify refused (") + std::strerror(errno) + ")");
    return false;
  }
  std::unordered_map<int, std::string> wdPath;
  TreeMounts table = TreeMounts::current();
  // The device of each root that is a folder: the tree of "/" keeps to it.
  std::vector<std::pair<std::string, dev_t>> folderRoots;
  for (const auto& root : roots) {
    struct stat st{};
    if (::lstat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) folderRoots.emplace_back(root, st.st_dev);
  }
  // Whether a folder on `device` at `path` belongs to the tree of a root (TreeMounts).
  auto takesIn = [&](const std::string& path, dev_t device) {
    for (const auto& [root, rootDevice] : folderRoots)
      if (underPrefix(path, root) || root == "/")
        if (table.takesIn(root == "/", rootDevice, device)) return true;
    return false;
  };

  bool limitTraced = false;
  auto watchOne = [&](const std::string& dir) {
    int wd = ::inotify_add_watch(fd, dir.c_str(), kInotifyMask);
    if (wd >= 0) {
      wdPath[wd] = dir;
    } else if (errno == ENOSPC && !limitTraced) {
      // Past the per-user limit no further folder is watched: say so once, naming the first one missed.
      limitTraced = true;
      platform::trace(platform::TraceKind::Daemon,
                      "File watch: inotify watch limit reached (fs.inotify.max_user_watches); changes in " + dir +
                          " and further folders are not seen");
    }
  };
  // Watches every folder of a tree that it takes in (links are not followed); with report set,
  // what is already inside is reported as created, since it may have appeared before the watch.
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
      if (isDir) watchOne(item);
      if (report) sink(FS_File_Info{isDir ? 7 : 0, 0, item, {}});
      if (isDir) {
        int child = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) watchBelow(child, item, report);
      }
    }
    ::closedir(dir);
  };
  auto watchTree = [&](const std::string& top, bool report) {
    int dirFd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st{};
    if (dirFd < 0) return;
    if (::fstat(dirFd, &st) != 0 || !takesIn(top, st.st_dev)) {
      ::close(dirFd);
      return;
    }
    watchOne(top);
    watchBelow(dirFd, top, report);
  };
  auto watchRoots = [&] {
    for (const auto& root : roots) {
      struct stat st{};
      if (::lstat(root.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        watchTree(root, false);
      } else if (table.holdsFiles(st.st_dev)) {
        const std::string parent = root.substr(0, std::max<std::size_t>(1, root.rfind('/')));
        watchOne(parent);  // a single file: its folder
      }
    }
  };
  watchRoots();
  if (wdPath.empty()) {
    ::close(fd);
    return false;
  }
  const int mountTable = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  mReader = Reader::Inotify;
  platform::trace(platform::TraceKind::Daemon, "File watch reader: inotify");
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
            bool known = false;
            for (auto& r : folderRoots) known = known || r.first == root;
            if (!known) folderRoots.emplace_back(root, st.st_dev);
            else
              for (auto& r : folderRoots)
                if (r.first == root) r.second = st.st_dev;
            traceMounted(root);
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
  };
  // Only the leading folder part changes: /a/b renamed to /a/c makes /a/b/x /a/c/x, never /a/c/b.
  auto renameTree = [&](const std::string& from, const std::string& to) {
    for (auto& [wd, path] : wdPath)
      if (underPrefix(path, from)) path = to + path.substr(from.size());
  };

  struct PendingMove {
    uint32_t cookie;
    std::string path;
    bool dir;
  };
  std::optional<PendingMove> pending;
  auto flushPending = [&] {
    if (!pending) return;
    sink(FS_File_Info{3, 0, pending->path, {}});
    if (pending->dir) forgetTree(pending->path);
    pending.reset();
  };

  std::vector<char> buffer(kReadBytes);
  for (;;) {
    const Wake wake = waitFor(fd, mountTable, mStopFd, pending ? 5 : -1);
    if (wake == Wake::Stop) break;
    if (wake == Wake::TimedOut) {
      flushPending();  // the move's other half never came: it left the watched trees
      continue;
    }
    if (wake == Wake::MountsChanged) {
      mountsChanged();
      continue;
    }
    ssize_t len = ::read(fd, buffer.data(), buffer.size());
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
      if (ev->mask & IN_IGNORED) {
        wdPath.erase(found);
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
      } else if (ev->mask & IN_CREATE) {
        // A new folder is watched before it is reported, so a change made once its notice
        // is seen is never missed; what came before the watch is reported by the scan.
        if (dir) watchOne(path);
        sink(FS_File_Info{dir ? 7 : 0, 0, path, {}});
        if (dir) watchTree(path, true);
      } else if (ev->mask & IN_CLOSE_WRITE) {
        sink(FS_File_Info{4, 0, path, {}});
      } else if (ev->mask & IN_ATTRIB) {
        sink(FS_File_Info{2, 0, path, {}});
      } else if (ev->mask & IN_DELETE) {
        sink(FS_File_Info{1, 0, path, {}});
      }
    }
  }
  if (mountTable >= 0) ::close(mountTable);
  ::close(fd);
  mReader = Reader::None;
  return true;
}

}  // namespace watch
