#pragma once
// The uninstall watcher: notices that the installed program folder (key "InstalledProgramFolder")
// was moved into a freedesktop trash folder of an account ("~/.local/share/Trash/files"), or
// removed, and then writes the uninstall marker (key "UninstallMarkerPath", "1") and starts the
// uninstall helper (key "UninstallHelperPath") with the marker's folder and "ApplicationFullName".
//
// The helper is started only when it is a regular file owned by root and writable by no one
// else, and only once per daemon run.
//
// Thread safety: launchWather() and stopWatcher() from any thread; the events are read on the
// watcher's own thread, and the helper is started there.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace watch {

class NuberoAutoUnistaller {
 public:
  NuberoAutoUnistaller();
  ~NuberoAutoUnistaller();
  NuberoAutoUnistaller(const NuberoAutoUnistaller&) = delete;
  NuberoAutoUnistaller& operator=(const NuberoAutoUnistaller&) = delete;

  void launchWather();
  void stopWatcher();
  bool isUninstalCalled() const { return isUninstalCalled_.load(); }
  // True while the watches are in place.
  bool isWatching() const { return isWatching_.load(); }
  // The trash folders watched: one per account home (homes whose name begins with "." and
  // "Shared" are passed over).
  static std::vector<std::string> trashFolders();
  // True when path is a regular file owned by root that neither group nor others may write.
  static bool isTrustedHelper(const std::string& path);

 private:
  void run();
  void launchUninstaller();

  std::atomic<bool> isUninstalCalled_{false};
  std::atomic<bool> isWatching_{false};
  int mStopFd = -1;
  std::thread startWatcherThread;
};

}  // namespace watch
