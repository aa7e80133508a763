/*
 * Watches for the installed program folder being deleted or moved into an account's trash, then
 * starts the uninstall helper. launchLocked starts a thread in run, which waits for a console user
 * if there is none, sets inotify watches on the folder's parent and on the trash folders, and
 * calls launchUninstaller after a match. mLock serializes start and stop and guards mConsoleUser,
 * while writing to the eventfd mStopFd wakes the thread from its polls. Once isUninstalCalled_ is
 * set, no new watch starts.
 */
#include "watch/NuberoAutoUnistaller.h"

#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "platform/Process.h"
#include "platform/SafeFile.h"
#include "platform/Trace.h"

namespace watch {
namespace {

namespace fs = std::filesystem;

void daemonTrace(const std::string& line) { platform::trace(platform::TraceKind::Daemon, line, true); }

// PLOMAR_HOME_ROOT, when set, replaces the account database: its entries are taken as homes,
// except hidden ones and "Shared". Otherwise accounts from uid 1000 up count, and a home of "/" is
// passed over.
std::vector<std::string> accountHomes() {
  std::vector<std::string> homes;
  const char* root = std::getenv("PLOMAR_HOME_ROOT");
  if (root && *root) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root, ec)) {
      std::string name = e.path().filename().string();
      if (name.empty() || name[0] == '.' || name == "Shared") continue;
      homes.push_back(e.path().string());
    }
    return homes;
  }
  ::setpwent();
  while (passwd* pw = ::getpwent())
    if (pw->pw_uid >= 1000 && pw->pw_dir && *pw->pw_dir && std::string(pw->pw_dir) != "/") homes.push_back(pw->pw_dir);
  ::endpwent();
  return homes;
}

// "/opt/app" splits into "/opt" and "app". With a trailing slash the name would be empty and match
// no event, so the configured folder must not end in one.
std::string parentOf(const std::string& p) { return fs::path(p).parent_path().string(); }
std::string nameOf(const std::string& p) { return fs::path(p).filename().string(); }

}  // namespace

// Non-blocking, so that the draining loop in launchLocked ends once the counter is 0.
NuberoAutoUnistaller::NuberoAutoUnistaller() { mStopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

NuberoAutoUnistaller::~NuberoAutoUnistaller() {
  {
    // Released before stopWatcher, which takes mLock itself.
    std::lock_guard lock(mLock);
    if (startWatcherThread.joinable()) daemonTrace("***** dealloc called so Stoping startWatcherThread  ********");
  }
  stopWatcher();
  if (mStopFd >= 0) ::close(mStopFd);
}

std::optional<std::string> NuberoAutoUnistaller::realConsoleUser() {
  std::optional<std::string> user = HVUtility::currentConsoleUserName();
  // The login screen's own account where a system reports it as the console's owner.
  if (!user || user->empty() || *user == "loginwindow") return std::nullopt;
  return user;
}

std::string NuberoAutoUnistaller::consoleUser() const {
  std::lock_guard lock(mLock);
  return mConsoleUser;
}

std::vector<std::string> NuberoAutoUnistaller::trashFolders() {
  std::vector<std::string> out;
  for (const auto& home : accountHomes()) out.push_back(home + "/.local/share/Trash/files");
  return out;
}

// lstat refuses a symbolic link even if its target would pass. 022 covers the write bits of group
// and others: mode 0755 passes, 0775 leaves 020 and is refused.
bool NuberoAutoUnistaller::isTrustedHelper(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

void NuberoAutoUnistaller::launchWather() {
  std::lock_guard lock(mLock);
  launchLocked();
}

// The caller holds mLock. A thread that has finished but was not joined still counts as started,
// so stopLocked must come before a restart.
void NuberoAutoUnistaller::launchLocked() {
  // Once the helper started there is nothing left to watch for (and it must not start twice).
  if (startWatcherThread.joinable() || mStopFd < 0 || isUninstalCalled_) return;
  uint64_t v;
  // Clears a stop signal left from the previous thread; the new one would otherwise see it in its
  // first poll and quit.
  while (::read(mStopFd, &v, sizeof v) > 0) {
  }
  std::optional<std::string> user = realConsoleUser();
  if (user) mConsoleUser = *user;
  startWatcherThread = std::thread([this, wait = !user] { run(wait); });
}

void NuberoAutoUnistaller::stopWatcher() {
  std::lock_guard lock(mLock);
  stopLocked();
}

// Joins while the caller holds mLock, so run and whatever it calls must not take that lock, and
// the watch thread must not call this itself.
void NuberoAutoUnistaller::stopLocked() {
  if (!startWatcherThread.joinable()) return;
  daemonTrace("***** stopWatcher called so Stoping startWatcherThread  ********");
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(mStopFd, &one, sizeof one);
  startWatcherThread.join();
}

// Restarts the watch only when a different user is at the console; with nobody there, the present
// watch stays. The restart also lists the trash folders anew.
void NuberoAutoUnistaller::CheckLogedInUserChanged() {
  std::lock_guard lock(mLock);
  if (mConsoleUser.empty() || isUninstalCalled_) return;
  std::optional<std::string> user = realConsoleUser();
  if (!user || *user == mConsoleUser) return;
  stopLocked();
  launchLocked();
}

void NuberoAutoUnistaller::run(bool waitForConsoleUser) {
  while (waitForConsoleUser) {
    pollfd stop{mStopFd, POLLIN, 0};
    // The one-second timeout paces the check for a console user, while a stop still ends the wait
    // at once.
    int r = ::poll(&stop, 1, 1000);
    if (r < 0 && errno != EINTR) return;
    if (r > 0) return;  // stopped while waiting
    waitForConsoleUser = !realConsoleUser();
  }
  const std::string program = HVLocalizedString("InstalledProgramFolder");
  if (program.empty() || program[0] != '/') return;
  // A watch whose reads fail is set up again after a pause that doubles up to a minute, so a
  // lasting fault costs no busy loop and the trash is still watched once it passes.
  auto pause = std::chrono::seconds(1);
  while (!isUninstalCalled_) {
    bool failed = false;
    int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return;
    const std::string parent = parentOf(program), name = nameOf(program);
    // A folder's own removal or move is reported to its parent, so the parent is watched and
    // events are filtered by name.
    int parentWd = ::inotify_add_watch(fd, parent.c_str(), IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR);
    std::map<int, std::string> trashWd;
    for (const auto& t : trashFolders()) {
      // A trash folder that does not exist gets no watch in this round.
      int wd = ::inotify_add_watch(fd, t.c_str(), IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW);
      if (wd >= 0) trashWd[wd] = t;
    }
    isWatching_ = true;
    daemonTrace("***** Started watching to " + HVLocalizedString("ApplicationName") + " uninstall ********");
    alignas(inotify_event) char buf[16384];
    bool moved = false;  // the program folder left its parent with movedCookie
    uint32_t movedCookie = 0;
    while (!isUninstalCalled_) {
      pollfd p[2] = {{fd, POLLIN, 0}, {mStopFd, POLLIN, 0}};
      // A move that is not completed by the next batch went somewhere other than a trash folder.
      int r = ::poll(p, 2, moved ? 1000 : -1);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        moved = false;
        continue;
      }
      if (r < 0 || p[1].revents) break;
      ssize_t len = ::read(fd, buf, sizeof buf);
      if (len < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (len <= 0) {
        daemonTrace(std::string("Uninstall watch: reading events failed (") +
                    (len == 0 ? "no data" : std::strerror(errno)) + "); watching again in " +
                    std::to_string(pause.count()) + " s");
        failed = true;
        break;
      }
      for (char* at = buf; at < buf + len;) {
        auto* ev = reinterpret_cast<inotify_event*>(at);
        // Records vary in length: the name's padded length follows the fixed part, so the step has
        // to include ev->len.
        at += sizeof(inotify_event) + ev->len;
        const bool dir = ev->mask & IN_ISDIR;
        const std::string evName = ev->len ? ev->name : "";
        if (ev->wd == parentWd && dir && evName == name) {
          // A move to the trash arrives as two events sharing a cookie, say 77: one from the
          // parent, one from a trash folder. Only the cookie is compared, since the trash may give
          // the folder another name. The pair may be split over two reads, so moved outlives the
          // batch.
          if (ev->mask & IN_MOVED_FROM) {
            moved = true;
            movedCookie = ev->cookie;
          }
          if (ev->mask & IN_DELETE) {
            daemonTrace("***** Started uninstaller " + HVLocalizedString("ApplicationName") + " process ********");
            // A deletion has no second half to wait for.
            isUninstalCalled_ = true;
          }
        } else if ((ev->mask & IN_MOVED_TO) && dir && trashWd.contains(ev->wd) && moved &&
                   movedCookie == ev->cookie) {
          daemonTrace("***** Started uninstaller " + HVLocalizedString("ApplicationName") + " process ********");
          isUninstalCalled_ = true;
        }
      }
    }
    ::close(fd);
    isWatching_ = false;
    if (!failed) break;
    pollfd stop{mStopFd, POLLIN, 0};
    int r;
    while ((r = ::poll(&stop, 1, static_cast<int>(pause.count() * 1000))) < 0 && errno == EINTR) {
    }
    if (r != 0) return;  // stopped meanwhile
    // The pauses run 1, 2, 4, 8, 16, 32 and then 60 seconds.
    pause = std::min(pause * 2, std::chrono::seconds(60));
  }
  if (isUninstalCalled_) launchUninstaller();
}

// Runs on the watch thread. The marker is written before the helper is checked, so it is in place
// when the helper starts and remains if the helper is refused.
void NuberoAutoUnistaller::launchUninstaller() {
  const std::string marker = HVLocalizedString("UninstallMarkerPath");
  platform::safefile::createFolders(parentOf(marker), 0755);
  platform::safefile::writeAtomically(marker, "1", 0644);
  const std::string helper = HVLocalizedString("UninstallHelperPath");
  if (!isTrustedHelper(helper)) {
    daemonTrace("Uninstall helper " + helper + " is not a root-owned file that only root may change; not started");
    return;
  }
  ::chmod(helper.c_str(), 0755);
  platform::ProcessOptions options;
  options.executable = helper;
  options.arguments = {parentOf(marker), HVLocalizedString("ApplicationFullName")};
  options.standardOutput = platform::ProcessOutput::null();
  options.standardError = platform::ProcessOutput::null();
  auto child = platform::Process::spawn(options);
  // Not waited for: it outlives nothing but itself.
  child.reset();
}

}  // namespace watch
