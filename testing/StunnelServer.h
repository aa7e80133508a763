#pragma once
// A real TLS server for tests: Debian's stunnel4 in server mode on a free 127.0.0.1 port, with a
// certificate and key given as PEM, forwarding each connection in plain text to a loopback port
// (an rsync daemon, an echo server). Its files live in a temporary folder; the destructor stops it.

#include <cstdint>
#include <memory>
#include <string>

namespace platform {
class Process;
}

namespace plomartest {

class StunnelServer {
 public:
  // Throws std::runtime_error when stunnel cannot be started or never listens. `address` (a
  // loopback IPv4 address) and `port` (0: a free one) are where it accepts: two servers can then
  // share a port on two loopback addresses, as two hosts of one service do.
  StunnelServer(const std::string& certificateChainPEM, const std::string& privateKeyPEM, std::uint16_t targetPort,
                const std::string& address = "127.0.0.1", std::uint16_t port = 0);
  ~StunnelServer();
  StunnelServer(const StunnelServer&) = delete;
  StunnelServer& operator=(const StunnelServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }
  std::string log() const;
  // TLS sessions that ended in a completed handshake and a forwarded connection.
  std::size_t forwardedConnections() const;

 private:
  std::string folder_;
  std::string address_;
  std::uint16_t port_ = 0;
  std::unique_ptr<platform::Process> process_;
};

// A plain TCP server on a free 127.0.0.1 port that sends back what it reads; it counts the bytes
// it received. Runs on its own thread until destroyed.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  std::uint16_t port() const { return port_; }
  std::size_t bytesReceived() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// Connects to 127.0.0.1:port, sends `text`, and reads until `text.size()` bytes came back, the
// peer closed, or five seconds passed; answers what came back.
std::string exchangeOverLoopback(std::uint16_t port, const std::string& text);

}  // namespace plomartest
