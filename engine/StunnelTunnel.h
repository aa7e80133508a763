#pragma once
// The local TLS tunnel of rsync-protocol accounts: Debian's stunnel4 as a client that accepts
// plain connections on 127.0.0.1 only and forwards them over TLS to the storage server, directly
// or through an HTTP proxy ("CONNECT"). Backups, restores and the server listing each own one.
//
// What the tunnel promises:
//  - the server is verified: its chain against a CA file of the deployment settings
//    ("StorageServerCAFile", the system bundle when unset) and its name or address against the
//    host the account names (checkHost / checkIP);
//  - it accepts on 127.0.0.1 only;
//  - start() answers only once the tunnel listens; a tunnel that exits or never listens is an
//    error with stunnel's own words, never a reason to go without TLS;
//  - stop() ends only the tunnel this object started, or the one the pid file names when that
//    process is this program with this configuration; nothing is killed by name.
// stunnel reads the proxy password from its configuration only, so the configuration file is
// written 0600 into a folder of the daemon's own (0700, refused when others may write it).
// Values with line breaks or other control characters are refused: they would add options.
//
// Threads: one object is used from one thread at a time; stop() may also come from another
// thread while nothing else runs on it. The destructor stops the tunnel.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>

namespace platform {
class Process;
}

struct StunnelProxy {
  std::string address;
  std::string port;
  std::string userName;
  std::string password;  // unscrambled; empty: no credential lines
};

struct StunnelTunnelSettings {
  std::string programPath = "/usr/bin/stunnel4";
  std::string configurationPath;
  std::string pidFilePath;
  std::uint16_t acceptPort = 0;  // on 127.0.0.1
  std::string serverHost;        // the account's storage server (name or address)
  std::uint16_t serverPort = 10900;
  std::string caFile;            // empty: StunnelTunnel::serverCAFile()
  std::optional<StunnelProxy> proxy;
  std::chrono::milliseconds startTimeout{10000};
};

class StunnelTunnel {
 public:
  explicit StunnelTunnel(StunnelTunnelSettings settings);
  ~StunnelTunnel();
  StunnelTunnel(const StunnelTunnel&) = delete;
  StunnelTunnel& operator=(const StunnelTunnel&) = delete;

  // The configuration text. Empty, with `error` saying why, when a value would break a line.
  static std::string configurationText(const StunnelTunnelSettings& settings, std::string* error = nullptr);
  // The proxy of a proxy settings file: set only with "ProxyEnable" 1 and an address; the
  // credentials only with a stored password and "ProxyAuthEnable" 1.
  static std::optional<StunnelProxy> proxyFromSettingsFile(const std::string& path);
  // The CA file that verifies storage servers.
  static std::string serverCAFile();
  // A loopback port no one listens on now (0 when none could be had): each run's tunnel has its
  // own, so a backup, a restore and a listing of the same account never share one.
  static std::uint16_t freeAcceptPort();

  // Ends an earlier tunnel of the pid file, writes the configuration, starts stunnel and waits
  // until it listens. False, with `error` saying why, otherwise (nothing is left running).
  bool start(std::string* error = nullptr);
  // Ends the tunnel started here; one never started here ends the pid file's when it is ours.
  // Safe to repeat: once its own has ended, a later run's tunnel of the same pid file is left be.
  void stop();
  bool isRunning() const;
  pid_t pid() const;
  // Whether the tunnel has refused a server for its certificate (chain or name check).
  bool refusedServerCertificate() const;
  const StunnelTunnelSettings& settings() const { return settings_; }

  // Ends the process the pid file names when it is `program` running `configurationPath` as this
  // process's user; true when such a process was ended. Other processes are left alone.
  static bool stopTunnelOfPidFile(const std::string& pidFilePath, const std::string& program,
                                  const std::string& configurationPath);
  // Whether process `pid` holds a socket listening on 127.0.0.1:`port`.
  static bool processListensOnLoopback(pid_t pid, std::uint16_t port);

 private:
  std::string logPath() const;
  std::string logTail() const;

  StunnelTunnelSettings settings_;
  mutable std::mutex mutex_;
  std::unique_ptr<platform::Process> process_;
  // Once this tunnel has run, its pid file may already name the tunnel of a later run: a stop
  // after its own ended leaves that one alone.
  bool started_ = false;
};
