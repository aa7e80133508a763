#pragma once
// A real HTTP proxy for tests: Debian's tinyproxy, started on a free loopback port with a
// configuration in a temporary folder, optionally with basic authentication. It allows tunnels
// to port 443 and to the given ports, accepts clients from 127.0.0.1 only, and is stopped by the
// destructor.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {
class Process;
}

namespace plomartest {

class TinyProxy {
 public:
  struct Options {
    std::optional<std::pair<std::string, std::string>> basicAuth;  // user name, password
    std::vector<std::uint16_t> connectPorts;                         // besides 443
  };

  // Throws std::runtime_error when tinyproxy cannot be started or never listens.
  explicit TinyProxy(Options options);
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1"; }
  std::string hostPort() const { return address() + ":" + std::to_string(port_); }

  // What the proxy logged so far.
  std::string log() const;
  // How many tunnel requests ("CONNECT") it has received.
  std::size_t connectRequests() const;

  // A port on 127.0.0.1 that nothing listened on a moment ago.
  static std::uint16_t freeLoopbackPort();

 private:
  std::string folder_;
  std::string logPath_;
  std::uint16_t port_ = 0;
  std::unique_ptr<platform::Process> process_;
};

// Writes a proxy settings file as the monitor's settings window does (the password shifted with
// encryptedString).
bool writeProxySettingsFile(const std::string& path, int proxyEnable, const std::string& address,
                            const std::string& port, int proxyAuthEnable = 0, const std::string& userName = "",
                            const std::string& password = "");

}  // namespace plomartest
