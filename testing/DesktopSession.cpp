/*
 * Sets up a temporary desktop with its own system account, virtual X display, session bus and
 * tray, and takes it down again in the destructor. The constructor runs the stages in order of
 * need and stops at the first failure, which leaves its reason in error_. The bus, the tray and
 * the programs a test starts go through runAsAccount, which hands them the environment the earlier
 * stages filled in. The free functions at the end prepare folder modes, exchange one line over a
 * local socket and read a process's CPU time.
 */
#include "testing/DesktopSession.h"

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "platform/FileIO.h"
#include "testing/TempKeyTable.h"
#include "testing/TestAccount.h"

namespace plomartest {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gives up as soon as `process` has ended, rather than waiting out the limit for a path it can no
// longer make. With a null process only the deadline counts.
bool waitForPath(const std::string& path, platform::Process* process, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline || (process && !process->isRunning())) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace

DesktopSession::DesktopSession(const std::string& homeRoot) : home_(homeRoot) {
  if (::geteuid() != 0) {
    error_ = "a desktop session needs root";
    return;
  }
  // Each stage uses what the one before it left: the bus puts its socket in the account's runtime
  // folder, and the tray needs the display. A failure does not throw, so the destructor still runs
  // and clears up whatever was made.
  ready_ = makeAccount() && startDisplay() && startBus() && startTrayHost();
}

DesktopSession::~DesktopSession() {
  // Newest first, so programs started later end before the tray and the bus they may be using. The
  // display goes after all of its clients, and the account last, once its processes have been
  // stopped.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) end(**it);
  children_.clear();
  if (xvfb_) end(*xvfb_);
  if (!runtime_.empty()) fs::remove_all(runtime_);
  // Forced: a process of the account that outlived its runuser must not keep the account.
  if (accountMade_) runAccountTool("/usr/sbin/userdel", {"-f", account_});
}

bool DesktopSession::makeAccount() {
  // The group the install step makes; left in place, as an installed system has it.
  if (!::getgrnam("plomar")) runAccountTool("/usr/sbin/groupadd", {"-f", "-r", "plomar"});
  // This second lookup decides, not groupadd's result, so a group that another process made in the
  // meantime is accepted as well.
  const group* plomar = ::getgrnam("plomar");
  if (!plomar) {
    error_ = "no group plomar";
    return false;
  }
  // A second session in the same test gets an account of its own.
  static int sessions = 0;
  // For process 4321 the first session gets "pmon4321" and the second "pmon4321s1". The pid keeps
  // test programs running side by side apart.
  account_ = "pmon" + std::to_string(::getpid()) + (sessions > 0 ? "s" + std::to_string(sessions) : "");
  ++sessions;
  home_ += "/" + account_;
  fs::create_directories(home_);
  // -M tells useradd not to make the home. It was created just above by root, and is handed over
  // below once the new uid is known.
  if (!runAccountTool("/usr/sbin/useradd", {"-r", "-M", "-N", "-g", "plomar", "-d", home_, "-s", "/usr/sbin/nologin", account_})) {
    error_ = "useradd failed for " + account_;
    return false;
  }
  // Set before anything else can fail, so the destructor removes the account even when a later
  // step gives up.
  accountMade_ = true;
  const passwd* entry = ::getpwnam(account_.c_str());
  if (!entry) {
    error_ = "the new account has no passwd entry";
    return false;
  }
  uid_ = entry->pw_uid;
  gid_ = entry->pw_gid;
  if (::chown(home_.c_str(), uid_, gid_) != 0 || ::chmod(home_.c_str(), 0700) != 0) {
    error_ = "cannot give the home to the account";
    return false;
  }
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and holds the
  // real path afterwards. The folder starts out as root's, hence the chown.
  char pattern[] = "/tmp/pmon-runtime-XXXXXX";
  if (!::mkdtemp(pattern)) {
    error_ = "no runtime folder";
    return false;
  }
  runtime_ = pattern;
  if (::chown(runtime_.c_str(), uid_, gid_) != 0 || ::chmod(runtime_.c_str(), 0700) != 0) {
    error_ = "cannot give the runtime folder to the account";
    return false;
  }
  return true;
}

bool DesktopSession::startDisplay() {
  // Xvfb takes a free display itself, under its lock, and names it once it listens: sessions
  // started at the same moment by other tests never end up on one display.
  platform::ProcessOptions o;
  o.executable = "/usr/bin/Xvfb";
  // -displayfd 1 sends the display number to standard output, the pipe read below. -ac turns off
  // access control, without which the account's programs could be refused by a server root
  // started. -noreset keeps the server from resetting when its last client leaves.
  o.arguments = {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-ac", "-noreset"};
  o.standardOutput = platform::ProcessOutput::pipe();
  o.standardError = platform::ProcessOutput::null();
  o.endWithParent = true;
  xvfb_ = platform::Process::spawn(o);
  std::string named;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (xvfb_ && named.find('\n') == std::string::npos) {
    // The time left is worked out afresh on each turn, so a number arriving in pieces cannot
    // stretch the 20 seconds.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{xvfb_->stdoutFd(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[64];
    const ssize_t n = ::read(xvfb_->stdoutFd(), buffer, sizeof buffer);
    if (n <= 0) break;
    named.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t newline = named.find('\n');
  // Accepts only digits up to the first newline: "99\n" becomes ":99", while a bare newline or
  // "9x\n" counts as a failed start.
  if (newline != std::string::npos && newline > 0 && named.find_first_not_of("0123456789") == newline) {
    display_ = ":" + named.substr(0, newline);
    return true;
  }
  // Ended here because the reset below leaves the destructor nothing to end.
  if (xvfb_) end(*xvfb_);
  xvfb_.reset();
  error_ = "Xvfb did not start";
  return false;
}

bool DesktopSession::startBus() {
  const std::string socket = runtime_ + "/bus";
  busAddress_ = "unix:path=" + socket;
  platform::Process* bus = runAsAccount("/usr/bin/dbus-daemon", {"--session", "--nofork", "--nopidfile", "--address=" + busAddress_});
  // The socket appears only when the daemon binds its address, and the runtime folder is freshly
  // made, so no leftover file can satisfy this wait.
  if (!bus || !waitForPath(socket, bus, 20s)) {
    error_ = "the session bus did not start";
    return false;
  }
  return true;
}

bool DesktopSession::startTrayHost() {
  platform::Process* tray = runAsAccount("/usr/bin/trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel",
                                                             "--width", "200", "--height", "32", "--SetDockType", "true"});
  if (!tray) {
    error_ = "trayer did not start";
    return false;
  }
  // Ready once its panel window is on the display.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // xwininfo lists a window's instance and class in this form. If it fails, the text is simply
  // missing and the loop tries again until the deadline.
  while (windowTree().find("(\"panel\" \"trayer\")") == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline || !tray->isRunning()) {
      error_ = "trayer shows no panel";
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string DesktopSession::windowTree() const {
  platform::ProcessOptions o;
  o.executable = "/usr/bin/xwininfo";
  o.arguments = {"-display", display_, "-root", "-tree"};
  const platform::RunResult r = platform::runProcess(o, 20s);
  return r.standardOutput;
}

std::map<std::string, std::string> DesktopSession::environment() const {
  std::map<std::string, std::string> variables = {{"DISPLAY", display_}, {"XDG_RUNTIME_DIR", runtime_},
                                                  {"DBUS_SESSION_BUS_ADDRESS", busAddress_}, {"HOME", home_},
                                                  {"USER", account_}, {"LOGNAME", account_}};
  if (withoutRuntime_) variables.erase("XDG_RUNTIME_DIR");
  return variables;
}

// The pointer returned stays owned by children_; adding more children moves only the owning
// pointers, so earlier results remain usable. A non-null result means runuser was started, not
// that `program` was: if that cannot run, it shows as an early exit.
platform::Process* DesktopSession::runAsAccount(const std::string& program, const std::vector<std::string>& arguments,
                                                const std::map<std::string, std::string>& extra, const std::string& logFile) {
  platform::ProcessOptions o;
  o.executable = "/usr/sbin/runuser";
  o.arguments = {"-u", account_, "--", "/usr/bin/env"};
  // runuser hands the caller's environment on: root's own runtime folder goes too.
  if (withoutRuntime_) o.arguments.insert(o.arguments.end(), {"-u", "XDG_RUNTIME_DIR"});
  std::map<std::string, std::string> variables = environment();
  // Entries in `extra` replace the session's own values of the same name.
  for (const auto& [k, v] : extra) variables[k] = v;
  // env takes its -u options first, then NAME=value words, and treats the first word without '='
  // as the program. The order in which the arguments are added therefore matters.
  for (const auto& [k, v] : variables) o.arguments.push_back(k + "=" + v);
  o.arguments.push_back(program);
  o.arguments.insert(o.arguments.end(), arguments.begin(), arguments.end());
  o.standardOutput = logFile.empty() ? platform::ProcessOutput::null() : platform::ProcessOutput::file(logFile);
  o.standardError = logFile.empty() ? platform::ProcessOutput::null() : platform::ProcessOutput::file(logFile);
  std::string error;
  std::unique_ptr<platform::Process> child = platform::Process::spawn(o, &error);
  if (!child) return nullptr;
  children_.push_back(std::move(child));
  return children_.back().get();
}

// Can wait out the grace twice, once after SIGTERM and once after SIGKILL. A process that has
// already ended gets no signal, only the wait.
void DesktopSession::end(platform::Process& process, std::chrono::milliseconds grace) {
  if (!process.isRunning()) {
    process.wait(0ms);
    return;
  }
  // runuser hands the signal on to the program it runs and waits for it.
  process.kill(SIGTERM);
  if (!process.wait(grace)) {
    process.kill(SIGKILL);
    process.wait(grace);
  }
}

bool applyInstalledModes(const TempKeyTable& keys, gid_t group) {
  // Parents come before their children in this list, and all get 0755 so that other accounts can
  // pass through them to the folders below.
  for (const std::string& folder : {keys.root(), keys.path("root"), keys.bundleDir(), keys.homeRoot(), keys.mapped("/var"),
                                    keys.mapped("/var/lib"), keys.mapped("/var/lib/plomar"), keys.mapped("/var/log"), keys.mapped("/run"),
                                    keys.mapped("/run/plomar")}) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (::chmod(folder.c_str(), 0755) != 0) return false;
  }
  std::error_code ec;
  // These are closed to other accounts: root has full access, members of `group` may read and
  // enter. Errors from create_directories are not looked at, because chown fails on a missing
  // folder and reports it.
  for (const auto& [folder, mode] : {std::pair{keys.mapped("/var/lib/plomar/users"), 0750},
                                     std::pair{keys.mapped("/var/lib/plomar/schedule"), 0750},
                                     std::pair{keys.mapped("/var/log/plomar"), 0750}}) {
    fs::create_directories(folder, ec);
    if (::chown(folder.c_str(), 0, group) != 0 || ::chmod(folder.c_str(), static_cast<mode_t>(mode)) != 0) return false;
  }
  const std::string accounts = keys.mapped("/var/lib/plomar/accounts");
  fs::create_directories(accounts, ec);
  return ::chown(accounts.c_str(), 0, 0) == 0 && ::chmod(accounts.c_str(), 0755) == 0;
}

// Sends one line and returns the first line of the answer without its newline. A time-out, or a
// peer that closes before finishing the line, gives nullopt rather than a partial answer.
std::optional<std::string> askMonitorControl(const std::string& socketPath, const std::string& request,
                                             std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must hold the path and its closing NUL. With room for 108 bytes, a path of 107 fits
  // and one of 108 is refused instead of being cut to another name.
  if (socketPath.size() >= sizeof address.sun_path) {
    ::close(fd);
    return std::nullopt;
  }
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const std::string line = request + "\n";
  // MSG_NOSIGNAL turns a peer that has already closed into an error here; otherwise SIGPIPE could
  // end the test program. A short send counts as failure too.
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A stream socket may deliver the answer in pieces, so reading goes on until a newline turns up,
  // all under one deadline.
  while (answer.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::size_t end = answer.find('\n');
  if (end == std::string::npos) return std::nullopt;
  return answer.substr(0, end);
}

std::optional<double> cpuSecondsOf(pid_t pid) {
  const std::optional<std::string> stat = platform::fileio::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // Fields after the command name (which may hold blanks) start after the last ')'.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Counting starts at 3 because pid and name are fields 1 and 2, which puts user time at 14 and
  // system time at 15. Both are in clock ticks: 250 and 50 at 100 ticks a second give 3.0.
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  return std::nullopt;
}

}  // namespace plomartest
