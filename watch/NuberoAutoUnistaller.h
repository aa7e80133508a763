#pragma once
// The uninstall watcher: notices that the installed program folder (key "InstalledProgramFolder")
// was moved into a freedesktop trash folder of an account ("~/.local/share/Trash/files"), or
// removed, and then writes the uninstall marker (key "UninstallMarkerPath", "1") and starts the
// uninstall helper (key "UninstallHelperPath") with the marker's folder and "ApplicationFullName".
//
// The helper is started only when it is a regular file owned by root and writable by no one
// else, and only once per daemon run.
//
// Watching starts for the console user: with nobody at the console, the watcher thread first asks
// again every second and starts watching once someone is there, without recording who (so the
// desktop application's start notice then restarts nothing). CheckLogedInUserChanged() is that
// notice: it restarts the watches, with the trash folders of accounts made since, when another
// user now owns the console than the one recorded.
//
// Thread safety: launchWather(), stopWatcher() and CheckLogedInUserChanged() from any thread
// (one at a time is enforced by a lock); the events are read on the watcher's own thread, and
// the helper is started there.

#include <atomic>
#include <mutex>
#include <optional>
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
  // The desktop application started: restart for a new console user (see above).
  void CheckLogedInUserChanged();
  bool isUninstalCalled() const { return isUninstalCalled_.load(); }
  // The console user recorded when watching started; empty when none was.
  std::string consoleUser() const;
  // True while the watches are in place.
  bool isWatching() const { return isWatching_.load(); }
  // The trash folders watched: one per account home (homes whose name begins with "." and
  // "Shared" are passed over).
  static std::vector<std::string> trashFolders();
  // True when path is a regular file owned by root that neither group nor others may write.
  static bool isTrustedHelper(const std::string& path);
  // The user at the console, none when nobody is (or the login screen is).
  static std::optional<std::string> realConsoleUser();

 private:
  void launchLocked();
  void stopLocked();
  void run(bool waitForConsoleUser);
  void launchUninstaller();

  std::atomic<bool> isUninstalCalled_{false};
  std::atomic<bool> isWatching_{false};
  int mStopFd = -1;
  mutable std::mutex mLock;  // guards mConsoleUser and startWatcherThread's start and join
  std::string mConsoleUser;
  std::thread startWatcherThread;
};

}  // namespace watch
