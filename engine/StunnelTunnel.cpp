/*
 * Runs one stunnel process as a TLS client behind a loopback port. start() builds the
 * configuration text, checks the CA file and the folders, ends a leftover tunnel of the pid file,
 * writes the configuration, spawns the program and polls /proc until that process listens. stop()
 * ends the process held here, or turns to the pid file when no start of this object has succeeded.
 * The mutex guards process_ and started_ across start(), stop(), isRunning() and pid(); the static
 * functions keep no state and read /proc or the files afresh on each call.
 */
#include "engine/StunnelTunnel.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <netinet/in.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/settings/DeploymentSettings.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace {

constexpr const char* kDefaultCAFile = "/etc/ssl/certs/ca-certificates.crt";

// The unsigned char matters: as a signed char, the bytes of UTF-8 text from 0x80 up would be
// negative and count as below 0x20. Tab, line feed, carriage return and NUL match.
bool hasControlCharacter(const std::string& value) {
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// The buffer fits both forms, 4 bytes for IPv4 and 16 for IPv6. Only a bare address passes: "::1"
// does, "[::1]" and host names do not.
bool isNumericAddress(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// "/run/t/a.conf" gives "/run/t" and "/a.conf" gives "/"; a path without a slash gives "/" too.
std::string parentFolder(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// The tunnel's folder must be the daemon's own: stunnel reads options from it (some run programs).
bool ensurePrivateFolder(const std::string& folder, std::string* error) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the folder's place fails the S_ISDIR test
  // below instead of being judged by its target.
  if (::lstat(folder.c_str(), &st) != 0) {
    // Only the tunnel's own folder is private; folders above it keep the usual mode.
    platform::fileio::createDirectories(parentFolder(folder), 0755);
    // The second lstat fills st for the folder just made, so a new folder goes through the same
    // ownership test as an existing one.
    if (!platform::fileio::createDirectories(folder, 0700) || ::lstat(folder.c_str(), &st) != 0) {
      if (error) *error = "cannot make the tunnel folder " + folder;
      return false;
    }
  }
  // Only the write bits of group and others refuse a folder: mode 0755 passes, 0775 does not.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    if (error) *error = "the tunnel folder " + folder + " is not a folder of the daemon's own";
    return false;
  }
  return true;
}

// The kernel ends each argument in cmdline with a NUL byte, so splitting there keeps spaces inside
// an argument and empty arguments in their place. A process that is gone gives an empty list.
std::vector<std::string> processArguments(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) args.push_back(current);
  return args;
}

// Resolves links because /proc/<pid>/exe names the resolved program: a program path that is itself
// a link would never equal it otherwise. Empty when the path cannot be resolved.
std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

std::string processExecutable(pid_t pid) {
  char buf[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // readlink adds no terminating NUL, so the text is built from the returned length.
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

// The real user id of process `pid`, from its status; none when it cannot be read.
std::optional<uid_t> processRealUid(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    char* end = nullptr;
    // The line lists the real, effective, saved and file system ids in that order; strtoul skips
    // the tab and stops after the first, so "Uid:", 1000, 0, 0, 0 gives 1000.
    const unsigned long uid = std::strtoul(line.c_str() + 4, &end, 10);
    if (end == line.c_str() + 4) return std::nullopt;
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

// A zombie (ended, not yet reaped by its parent) counts as gone.
bool processAlive(pid_t pid) {
  // Signal 0 only tests for the process, and EPERM means that it exists under another user. Zero
  // and negative ids are refused first, since kill() would take them as process groups.
  if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM)) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in parentheses may itself hold spaces or ")", so the state letter is sought from the
  // last one: in "42 (a) b) Z 1" it stands two characters behind it. A stat text too short to hold
  // a state counts as alive.
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// SIGTERM, then SIGKILL when it has not gone within two seconds.
void endProcess(pid_t pid) {
  if (!processAlive(pid)) return;
  ::kill(pid, SIGTERM);
  // Forty polls of 50 ms make the two seconds. The process may have been started by an earlier
  // daemon and be no child of this one, so its end is polled rather than waited for.
  for (int i = 0; i < 40 && processAlive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (processAlive(pid)) ::kill(pid, SIGKILL);
}

// The process a tunnel's pid file names, when it names one.
std::optional<pid_t> pidInFile(const std::string& path) {
  const std::optional<std::string> text = platform::fileio::readFile(path, 64);
  if (!text) return std::nullopt;
  char* end = nullptr;
  const long value = std::strtol(text->c_str(), &end, 10);
  // Besides text without a number, this refuses 1, which is init, and 0 or less, which kill()
  // would take as process groups. Text behind the number, such as a line feed, is ignored.
  if (value <= 1 || end == text->c_str()) return std::nullopt;
  return static_cast<pid_t>(value);
}

}  // namespace

StunnelTunnel::StunnelTunnel(StunnelTunnelSettings settings) : settings_(std::move(settings)) {}

StunnelTunnel::~StunnelTunnel() { stop(); }

// Port 0 in the zeroed address lets the kernel choose, and getsockname reads its choice back. The
// socket must be closed before the return so that stunnel can bind the port itself; the number is
// a choice, not a reservation.
std::uint16_t StunnelTunnel::freeAcceptPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

std::string StunnelTunnel::serverCAFile() {
  std::optional<std::string> value = DeploymentSettings::stringValue("StorageServerCAFile");
  if (value && !value->empty()) return *value;
  return kDefaultCAFile;
}

std::string StunnelTunnel::configurationText(const StunnelTunnelSettings& s, std::string* error) {
  const std::string ca = s.caFile.empty() ? serverCAFile() : s.caFile;
  // Every text setting written below goes through this list. A new one must join it, or a line
  // break in its value would begin a further option line.
  std::vector<std::string> values = {s.pidFilePath, s.serverHost, ca};
  if (s.proxy) values.insert(values.end(), {s.proxy->address, s.proxy->port, s.proxy->userName, s.proxy->password});
  for (const std::string& v : values) {
    if (hasControlCharacter(v)) {
      if (error) *error = "a tunnel setting holds a line break or another control character";
      return {};
    }
  }
  // Port 0 is also what freeAcceptPort() returns on failure, so a failed search for a port ends
  // here with an error.
  if (s.serverHost.empty() || s.acceptPort == 0) {
    if (error) *error = "the tunnel has no server or no local port";
    return {};
  }
  std::string text;
  text += "pid=" + s.pidFilePath + "\n";
  text += "foreground=yes\n";
  text += "client=yes\n";
  text += "socket = r:TCP_NODELAY=1\n";
  // Opens the service section: the accept, connect and certificate options that follow belong to
  // it, while pid and foreground above are global.
  text += "[Nubero]\n";
  // Loopback only: the tunnel carries the account's traffic unauthenticated on this side.
  text += "accept  = 127.0.0.1:" + std::to_string(s.acceptPort) + "\n";
  // The server must prove itself: chain to the CA file and the account's host name or address.
  text += "verifyChain = yes\n";
  text += "CAfile = " + ca + "\n";
  text += std::string(isNumericAddress(s.serverHost) ? "checkIP = " : "checkHost = ") + s.serverHost + "\n";
  const bool viaProxy = s.proxy.has_value();
  // Behind a proxy, "connect" names the proxy, and the storage server moves to "protocolHost", the
  // target of the CONNECT request. Without one, "connect" names the storage server itself.
  if (viaProxy) {
    text += "connect = " + s.proxy->address + ":" + s.proxy->port + "\n";
    text += "protocol=connect\n";
    if (!s.proxy->password.empty()) {
      text += "protocolPassword = " + s.proxy->password + "\n";
      text += "protocolUsername = " + s.proxy->userName + "\n";
    }
  }
  text += std::string(viaProxy ? "protocolHost" : "connect") + " = " + s.serverHost + ":" +
          std::to_string(s.serverPort) + "\n";
  return text;
}

std::optional<StunnelProxy> StunnelTunnel::proxyFromSettingsFile(const std::string& path) {
  std::optional<platform::Value> settings = platform::plist::readFile(path);
  if (!settings || !settings->isDictionary() || settings->size() == 0) return std::nullopt;
  const platform::Value& s = *settings;
  // Only the value 1 turns the proxy on; 0, 2 or a missing key do not.
  if (s["ProxyEnable"].toInt() != 1) return std::nullopt;
  StunnelProxy proxy;
  proxy.address = s["ProxyAddress"].toString();
  proxy.port = s["ProxyPort"].toString();
  if (proxy.address.empty()) return std::nullopt;
  // The password is stored scrambled. With authentication off both credentials stay empty, and
  // configurationText() leaves their lines out.
  if (s.contains("ProxyPassword") && s["ProxyAuthEnable"].toInt() == 1) {
    proxy.password = NSStringHalvernExtension::decryptedString(s["ProxyPassword"].toString());
    proxy.userName = s["ProxyUserName"].toString();
  }
  return proxy;
}

std::string StunnelTunnel::logPath() const { return settings_.configurationPath + ".log"; }

std::string StunnelTunnel::logTail() const {
  std::string text = platform::fileio::readFile(logPath(), 1u << 20).value_or("");
  std::vector<std::string> lines = platform::text::split(text, "\n");
  // stunnel marks its errors "[!]"; without any, its last words.
  std::vector<std::string> picked;
  for (const std::string& line : lines)
    if (line.find("[!]") != std::string::npos) picked.push_back(line);
  if (picked.empty()) {
    // Of 10 lines this takes indexes 6 to 9, of 4 or fewer all of them. Empty ones are dropped
    // afterwards, so fewer than four may come out.
    const std::size_t from = lines.size() > 4 ? lines.size() - 4 : 0;
    for (std::size_t i = from; i < lines.size(); ++i)
      if (!lines[i].empty()) picked.push_back(lines[i]);
  }
  return platform::text::join(picked, " | ");
}

bool StunnelTunnel::start(std::string* error) {
  // Held through the whole start, the wait included: stop(), isRunning() and pid() on another
  // thread block until the tunnel is ready or has failed.
  std::lock_guard lock(mutex_);
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  // A start while the tunnel runs succeeds and changes nothing; one that has exited is dropped and
  // replaced.
  if (process_) {
    if (process_->isRunning()) return true;
    process_.reset();
  }
  std::string why;
  const std::string text = configurationText(settings_, &why);
  // configurationText() returns an empty text only when it refuses a setting, so empty serves as
  // its failure signal.
  if (text.empty()) return fail("TLS tunnel not started: " + why);
  const std::string ca = settings_.caFile.empty() ? serverCAFile() : settings_.caFile;
  if (!platform::fileio::exists(ca)) return fail("TLS tunnel not started: no CA file at " + ca);
  if (!ensurePrivateFolder(parentFolder(settings_.configurationPath), &why) ||
      !ensurePrivateFolder(parentFolder(settings_.pidFilePath), &why))
    return fail("TLS tunnel not started: " + why);

  // The checks above come first, so a setting they refuse leaves an earlier tunnel running. That
  // tunnel must end before the spawn, as it may hold the same accept port.
  stopTunnelOfPidFile(settings_.pidFilePath, settings_.programPath, settings_.configurationPath);
  if (!platform::fileio::atomicWrite(settings_.configurationPath, text, 0600))
    return fail("TLS tunnel not started: cannot write its configuration " + settings_.configurationPath);
  // Emptied so that logTail() and refusedServerCertificate() do not take an earlier run's errors
  // for this one's.
  platform::fileio::atomicWrite(logPath(), "", 0600);

  platform::ProcessOptions options;
  options.executable = settings_.programPath;
  // Exactly one argument: stopTunnelOfPidFile() knows a tunnel by the program and this path alone,
  // and would leave one with further arguments running.
  options.arguments = {settings_.configurationPath};
  options.endWithParent = true;  // the tunnel never outlives the daemon that started it
  options.standardOutput = platform::ProcessOutput::null();
  // stunnel's own log, read back when it fails to start; a file never blocks the tunnel.
  options.standardError = platform::ProcessOutput::file(logPath(), true);
  std::string spawnError;
  std::unique_ptr<platform::Process> process = platform::Process::spawn(options, &spawnError);
  if (!process) return fail("TLS tunnel not started: " + settings_.programPath + ": " + spawnError);

  const auto deadline = std::chrono::steady_clock::now() + settings_.startTimeout;
  while (true) {
    // Tested first in each turn, so a tunnel that cannot bind its port is reported at once with
    // its own log, not after the timeout.
    if (!process->isRunning()) {
      const std::string tail = logTail();
      return fail("TLS tunnel exited at its start" + (tail.empty() ? std::string() : ": " + tail));
    }
    // Ready once it listens and has written its pid file: a later start ends it through that file.
    if (processListensOnLoopback(process->pid(), settings_.acceptPort) &&
        pidInFile(settings_.pidFilePath) == process->pid())
      break;
    if (std::chrono::steady_clock::now() >= deadline) {
      process->kill(SIGKILL);
      process->wait(std::chrono::seconds(2));
      const std::string tail = logTail();
      return fail("TLS tunnel never listened on 127.0.0.1:" + std::to_string(settings_.acceptPort) +
                  (tail.empty() ? std::string() : ": " + tail));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Handed over only now, so process_ never holds a tunnel that failed to start.
  process_ = std::move(process);
  started_ = true;
  return true;
}

void StunnelTunnel::stop() {
  std::lock_guard lock(mutex_);
  if (process_) {
    const pid_t own = process_->pid();
    if (process_->isRunning()) {
      process_->kill(SIGTERM);
      if (!process_->wait(std::chrono::seconds(2))) {
        process_->kill(SIGKILL);
        process_->wait(std::chrono::seconds(2));
      }
    }
    process_.reset();
    // Removed only while it still names this tunnel; by now another run may have written its own
    // pid there.
    if (pidInFile(settings_.pidFilePath) == own) platform::fileio::removeFile(settings_.pidFilePath);
  } else if (!started_) {
    // Reached when no start() of this object has succeeded, so even an unused object ends a
    // leftover tunnel of its pid file when it is destroyed.
    stopTunnelOfPidFile(settings_.pidFilePath, settings_.programPath, settings_.configurationPath);
    platform::fileio::removeFile(settings_.pidFilePath);
  }
}

// Searches the log for stunnel's own wordings of a chain or name refusal; one match is enough and
// a missing log gives false. stunnel contacts the server only when a local connection arrives, so
// a refusal shows after the first use, not after start().
bool StunnelTunnel::refusedServerCertificate() const {
  const std::string log = platform::fileio::readFile(logPath(), 1u << 20).value_or("");
  for (const char* mark : {"certificate verify failed", "Rejected by CERT", "CERT: Verification error",
                           "CERT: No matching host name", "CERT: Host name", "CERT: IP address"})
    if (log.find(mark) != std::string::npos) return true;
  return false;
}

bool StunnelTunnel::isRunning() const {
  std::lock_guard lock(mutex_);
  return process_ && process_->isRunning();
}

// Gives -1 while no tunnel is held: before a successful start() and after stop().
pid_t StunnelTunnel::pid() const {
  std::lock_guard lock(mutex_);
  return process_ ? process_->pid() : -1;
}

bool StunnelTunnel::stopTunnelOfPidFile(const std::string& pidFilePath, const std::string& program,
                                        const std::string& configurationPath) {
  const std::optional<pid_t> named = pidInFile(pidFilePath);
  if (!named) return false;
  const pid_t pid = *named;
  // A pid file outlives its process and pids are reused: end it only when it is our tunnel.
  const std::vector<std::string> args = processArguments(pid);
  // args[0] is just the name the program was called by, so it is not compared. args[1] must match
  // as text; another spelling of the same path does not.
  if (args.size() != 2 || args[1] != configurationPath) return false;
  const std::string exe = processExecutable(pid);
  // The empty case is tested apart because realPath() is empty for a missing program as well, and
  // two empty texts would match.
  if (exe.empty() || exe != realPath(program)) return false;
  // The tunnel runs as this process's own user: the same program with the same file run by
  // another account is not ours to end.
  if (processRealUid(pid) != ::geteuid()) return false;
  endProcess(pid);
  return true;
}

bool StunnelTunnel::processListensOnLoopback(pid_t pid, std::uint16_t port) {
  // Inodes of the sockets listening on 127.0.0.1:port.
  std::ifstream tcp("/proc/net/tcp");
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  std::vector<std::string> inodes;
  std::string line;
  std::getline(tcp, line);  // header
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // State 0A is a listening socket; accepted connections show the same local address with
    // another state. A listener on all addresses has a different local text and does not match.
    if (local == wanted && state == "0A") inodes.push_back("socket:[" + inode + "]");
  }
  if (inodes.empty()) return false;
  const std::string fdFolder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fdFolder.c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    char buf[64];
    const std::string link = fdFolder + "/" + entry->d_name;
    // A socket's link reads "socket:[12345]", the form built above, which fits the buffer. Longer
    // targets are cut and cannot match; "." and ".." are no links and are skipped.
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    const std::string target(buf, static_cast<std::size_t>(n));
    for (const std::string& inode : inodes)
      if (target == inode) found = true;
    if (found) break;
  }
  ::closedir(dir);
  return found;
}
