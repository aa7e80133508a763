#include "watch/FSMonitor.h"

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
#include <filesystem>
#include <map>
#include <optional>
#include <unordered_map>

#include "platform/Trace.h"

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

// Waits until fd is readable or stopFd is signalled; false on stop.
bool waitReadable(int fd, int stopFd, int timeoutMs = -1, bool* timedOut = nullptr) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int r = ::poll(p, 2, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (timedOut) *timedOut = (r == 0);
    if (r <= 0) return r == 0;
    if (p[1].revents) return false;
    return true;
  }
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
  // One descriptor per marked file system, to turn the events' folder handles back into paths.
  std::vector<std::pair<fsid_t, int>> mounts;
  auto closeAll = [&] {
    for (auto& m : mounts) ::close(m.second);
    ::close(fd);
  };
  for (const auto& root : roots) {
    std::string at = existingFolderFor(root);
    int mfd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct statfs sf{};
    if (mfd < 0 || ::fstatfs(mfd, &sf) != 0) {
      if (mfd >= 0) ::close(mfd);
      continue;
    }
    bool known = false;
    for (auto& m : mounts) known = known || std::memcmp(&m.first, &sf.f_fsid, sizeof(fsid_t)) == 0;
    if (known) {
      ::close(mfd);
      continue;
    }
    if (::fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kFanotifyMask, AT_FDCWD, at.c_str()) != 0) {
      platform::trace(platform::TraceKind::Daemon, "File watch: fanotify cannot mark " + at + " (" +
                                                       std::strerror(errno) + "), using inotify");
      ::close(mfd);
      closeAll();
      return false;
    }
    mounts.emplace_back(sf.f_fsid, mfd);
  }
  if (mounts.empty()) {
    ::close(fd);
    return false;
  }
  mReader = Reader::Fanotify;
  platform::trace(platform::TraceKind::Daemon, "File watch reader: fanotify");

  auto resolve = [&](const fanotify_event_info_fid* info, std::string& out) -> bool {
    int mfd = -1;
    for (auto& m : mounts)
      if (sameFsid(m.first, info->fsid)) mfd = m.second;
    if (mfd < 0) return false;
    auto* fh = reinterpret_cast<file_handle*>(const_cast<unsigned char*>(info->handle));
    int dfd = ::open_by_handle_at(mfd, fh, O_PATH | O_CLOEXEC);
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

  std::vector<char> buffer(kReadBytes);
  std::string p1, p2;
  while (waitReadable(fd, mStopFd)) {
    ssize_t len = ::read(fd, buffer.data(), buffer.size());
    if (len <= 0) continue;
    for (auto* md = reinterpret_cast<fanotify_event_metadata*>(buffer.data()); FAN_EVENT_OK(md, len);
         md = FAN_EVENT_NEXT(md, len)) {
      if (md->vers != FANOTIFY_METADATA_VERSION) continue;
      if (md->mask & FAN_Q_OVERFLOW) {
        sink(FS_File_Info{kDroppedEvents, md->pid, {}, {}});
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
        sink(FS_File_Info{type, md->pid, one ? std::string_view(p1) : std::string_view(),
                          two ? std::string_view(p2) : std::string_view()});
      };
      if ((md->mask & FAN_CREATE) && have1) emit(dir ? 7 : 0, true, false);
      if ((md->mask & FAN_CLOSE_WRITE) && have1) emit(4, true, false);
      if ((md->mask & FAN_ATTRIB) && have1) emit(2, true, false);
      if ((md->mask & FAN_RENAME) && (have1 || have2)) emit(3, have1, have2);
      if ((md->mask & FAN_DELETE) && have1) emit(1, true, false);
    }
  }
  closeAll();
  mReader = Reader::None;
  return true;
}

bool FSMonitor::runInotify(const std::vector<std::string>& roots, const Sink& sink) {
  namespace fs = std::filesystem;
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    platform::trace(platform::TraceKind::Daemon,
                    std::string("File watch: inotify refused (") + std::strerror(errno) + ")");
    return false;
  }
  std::unordered_map<int, std::string> wdPath;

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
  // Watches every folder of a tree (links are not followed); with report set, what is already
  // inside is reported as created, since it may have appeared before the watch.
  auto watchTree = [&](const std::string& top, bool report) {
    watchOne(top);
    std::error_code ec;
    fs::recursive_directory_iterator it(top, fs::directory_options::skip_permission_denied, ec), endIt;
    for (; !ec && it != endIt; it.increment(ec)) {
      std::error_code sec;
      bool isDir = it->is_directory(sec) && !it->is_symlink(sec);
      std::string path = it->path().string();
      if (isDir) watchOne(path);
      if (report) sink(FS_File_Info{isDir ? 7 : 0, 0, path, {}});
    }
  };
  auto watchRoots = [&] {
    for (const auto& root : roots) {
      std::error_code ec;
      auto st = fs::symlink_status(root, ec);
      if (fs::is_directory(st))
        watchTree(root, false);
      else if (fs::exists(st))
        watchOne(fs::path(root).parent_path().string());  // a single file: its folder
    }
  };
  watchRoots();
  if (wdPath.empty()) {
    ::close(fd);
    return false;
  }
  mReader = Reader::Inotify;
  platform::trace(platform::TraceKind::Daemon, "File watch reader: inotify");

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
    bool timedOut = false;
    if (!waitReadable(fd, mStopFd, pending ? 5 : -1, &timedOut)) break;
    if (timedOut) {
      flushPending();  // the move's other half never came: it left the watched trees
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
  ::close(fd);
  mReader = Reader::None;
  return true;
}

}  // namespace watch
