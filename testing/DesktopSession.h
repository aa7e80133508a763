#pragma once
// A desktop session for the monitor's program tests: a test account of its own (group
// "plomar", home below a root the test gives, no login shell), its runtime folder, a virtual X display
// (Xvfb), a private session bus (dbus-daemon --session) and a tray host (trayer), the last two
// and every program started here running as that account through runuser. Everything started
// is ended by its own handle, and the account removed, when the session ends. Root only.
// One DesktopSession per test; used from one thread.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Process.h"

namespace plomartest {

class TempKeyTable;

class DesktopSession {
 public:
  // The account's home is <homeRoot>/<account>, made here and given to the account.
  explicit DesktopSession(const std::string& homeRoot);
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // False when some part could not be started; error() says which.
  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  const std::string& account() const { return account_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::string& home() const { return home_; }
  const std::string& runtimeDir() const { return runtime_; }
  const std::string& display() const { return display_; }

  // The display's window tree as xwininfo prints it (names and classes).
  std::string windowTree() const;
  // DISPLAY, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS, HOME, USER, LOGNAME.
  std::map<std::string, std::string> environment() const;
  // From now on the programs started here get no XDG_RUNTIME_DIR at all (not even root's), as in
  // a su or ssh session no login manager set up.
  void withoutRuntimeFolder() { withoutRuntime_ = true; }
  // Starts `program` as the account through runuser, with the session's environment and
  // `extra` on top; output to `logFile` when given. Ended by ~DesktopSession when still running.
  platform::Process* runAsAccount(const std::string& program, const std::vector<std::string>& arguments,
                                  const std::map<std::string, std::string>& extra = {}, const std::string& logFile = {});
  // Ends one process started here (SIGTERM, then SIGKILL after `grace`).
  static void end(platform::Process& process, std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  bool makeAccount();
  bool startDisplay();
  bool startBus();
  bool startTrayHost();

  bool ready_ = false;
  std::string error_;
  std::string account_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string home_, runtime_, display_, busAddress_;
  bool accountMade_ = false;
  bool withoutRuntime_ = false;
  std::unique_ptr<platform::Process> xvfb_;
  std::vector<std::unique_ptr<platform::Process>> children_;  // in start order
};

// Gives the key table's folders the modes an installed system has (the table and the run folder
// readable by everyone, homes traversable, the folder of the service users' folders, the scheduler
// folder and the logs 0750 root:`group`, the folder of the desktop accounts' own folders 0755
// root's), so that a desktop user's program started by the test reads and writes what it would
// there. False on a failure.
bool applyInstalledModes(const TempKeyTable& keys, gid_t group);

// One request line to the monitor's test control socket; the answer line, or nothing.
std::optional<std::string> askMonitorControl(const std::string& socketPath, const std::string& request,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// CPU seconds (user + system) a process has used, from /proc/<pid>/stat.
std::optional<double> cpuSecondsOf(pid_t pid);

}  // namespace plomartest
