#pragma once
// The kernel change reader. It reads the kernel's change events for the trees of its roots and
// hands each one, as an FS_File_Info, to its sink on the reading thread.
//
// Two readers: fanotify marks the whole file system of each root (FAN_MARK_FILESYSTEM with
// FAN_REPORT_DFID_NAME and FAN_RENAME; root only, and only where the kernel allows it) and gives
// the process id of every change; inotify is the fallback, one watch per folder of the trees,
// renames paired by cookie, and no process ids. The reader chosen is written to the daemon trace.
//
// A root's tree is what TreeMounts says: the file systems mounted below it, never a kernel
// interface, and for "/" the root file system alone. Both readers follow the mount table while
// they run, so a file system mounted below a root later is watched from then on, and neither
// keeps a descriptor open on a watched file system other than for the read in progress, so any
// of them can be unmounted while it is watched.
//
// Event types handed on: 0 file created, 1 deleted, 2 status changed, 3 renamed (first path the
// source, second the destination; a move from outside the trees has no first path, a move out of
// them no second), 4 content modified, 7 folder created, and kDroppedEvents when changes may have
// gone unseen: with no path when the kernel's queue overflowed or the reader was opened again
// (the caller must rescan every root), with a folder's path when that folder has just been
// watched after a time without a watch (the caller must rescan that folder).
//
// Nothing is left unwatched for good. The inotify reader watches a folder through a descriptor of
// it, so the watch and the walk below it are of the same folder even while it is renamed. A
// folder it may not watch for a reason that can pass (no right to read it, the watch limit,
// kernel memory) is written to the daemon trace and tried again after a pause that doubles up to
// two minutes, and at once when its rights change; a root that is not there (or is deleted or
// moved away) is looked for the same way. The fanotify reader hands on kDroppedEvents for the
// roots when it cannot name a change's folder for want of descriptors. A reader whose
// reads fail is closed and opened again after a pause that doubles up to a minute, each time said
// in the daemon trace.
//
// Thread safety: start() blocks the calling thread until stop(), which any thread may call and
// which ends the loop at once. One FSMonitor runs one loop once.

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace watch {

struct FS_File_Info {
  int32_t type = 0;
  int pid = 0;                  // 0 when the reader does not know it
  std::string_view path1;       // empty when the event has no first path
  std::string_view path2;       // empty when the event has no second path
};

class FSMonitor {
 public:
  static constexpr int32_t kDroppedEvents = 999;
  enum class Reader { None, Fanotify, Inotify };
  using Sink = std::function<void(const FS_File_Info&)>;

  FSMonitor();
  ~FSMonitor();
  FSMonitor(const FSMonitor&) = delete;
  FSMonitor& operator=(const FSMonitor&) = delete;

  // Reads until stop(); false at once when no reader could be opened for the roots (a root that
  // is not there yet is waited for, and a reader refused for want of readers, descriptors or
  // memory is asked for again after a pause, so only a reader refused for good gives false).
  // PLOMAR_WATCH_READER=inotify in the environment skips fanotify.
  bool start(const std::vector<std::string>& roots, const Sink& sink);
  void stop();
  // The reader in use once start() has opened one (None before, and when both were refused).
  Reader reader() const { return mReader.load(); }
  // Whether fanotify with names and renames can mark the file system holding path.
  static bool fanotifyAvailable(const std::string& path);
  static const char* readerName(Reader r);

 private:
  enum class RunEnd { NotOpened, Stopped, Failed };
  // lostBefore: an earlier run failed, so once watching the run hands on kDroppedEvents.
  RunEnd runFanotify(const std::vector<std::string>& roots, const Sink& sink, bool lostBefore);
  RunEnd runInotify(const std::vector<std::string>& roots, const Sink& sink, bool lostBefore);
  int mStopFd = -1;
  std::atomic<Reader> mReader{Reader::None};
};

}  // namespace watch
