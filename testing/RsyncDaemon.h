#pragma once
// A real rsync daemon for tests: Debian's rsync --daemon on a free 127.0.0.1 port, serving the
// module "halvern" from a temporary folder to one user with a password. The destructor stops it.

#include <cstdint>
#include <memory>
#include <string>

namespace platform {
class Process;
}

namespace plomartest {

class RsyncDaemon {
 public:
  // Throws std::runtime_error when rsync cannot be started or never listens. Files whose names
  // match `refusedPattern` (rsync's "exclude" of the module) are refused by the server, as a
  // server that will not take them does: rsync then ends with code 23.
  RsyncDaemon(const std::string& userName, const std::string& password, const std::string& refusedPattern = "");
  ~RsyncDaemon();
  RsyncDaemon(const RsyncDaemon&) = delete;
  RsyncDaemon& operator=(const RsyncDaemon&) = delete;

  std::uint16_t port() const { return port_; }
  // The module's folder: what the clients wrote.
  const std::string& moduleFolder() const { return module_; }
  std::string log() const;
  // Clients that asked for the module so far (rsync's own requests, not bare connects).
  std::size_t moduleRequests() const;

 private:
  std::string folder_;
  std::string module_;
  std::uint16_t port_ = 0;
  std::unique_ptr<platform::Process> process_;
};

}  // namespace plomartest
