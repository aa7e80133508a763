/*
 * Runs stunnel as a child process in front of a loopback port, and offers a plain echo server and
 * a client function to test such a forwarding. StunnelServer learns about its child from the log
 * file, both to see that the configuration was taken and to count forwarded connections.
 * EchoServer works in this process instead, with one thread that polls the listener and its
 * clients, and shares a stop flag and a byte counter with its owner.
 */
#include "testing/StunnelServer.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/FileIO.h"
#include "platform/Process.h"
#include "testing/TinyProxy.h"
#include "testing/FixtureSupport.h"

namespace plomartest {

namespace {

constexpr const char* kStunnel = "/usr/bin/stunnel4";

// Answers a connected socket that the caller must close, or -1, also when the address is not a
// dotted IPv4 address.
int connectTo(const std::string& address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

StunnelServer::StunnelServer(const std::string& chainPEM, const std::string& keyPEM, std::uint16_t targetPort,
                             const std::string& address, std::uint16_t port)
    : folder_(makeFixtureFolder("plomar-stunnel")), address_(address) {
  const std::string certPath = folder_ + "/server.pem";
  if (!platform::fileio::atomicWrite(certPath, chainPEM + keyPEM, 0600))
    throw std::runtime_error("cannot write " + certPath);
  const std::string logPath = folder_ + "/stunnel.log";
  for (int tries = 0; tries < 5 && !process_; ++tries) {
    // A port given by the caller is kept on every try; only a free one is asked for anew.
    port_ = port != 0 ? port : TinyProxy::freeLoopbackPort();
    std::string config;
    // In the foreground stunnel stays the child that is waited for and killed here, and logs to
    // standard error, which goes to the log file. An empty pid means no pid file.
    config += "foreground=yes\npid=\ndebug=info\n";
    config += "[server]\n";
    config += "accept = " + address_ + ":" + std::to_string(port_) + "\n";
    config += "connect = 127.0.0.1:" + std::to_string(targetPort) + "\n";
    config += "cert = " + certPath + "\n";
    const std::string configPath = folder_ + "/server.conf";
    if (!platform::fileio::atomicWrite(configPath, config, 0600)) throw std::runtime_error("cannot write " + configPath);

    platform::ProcessOptions spawn;
    spawn.executable = kStunnel;
    spawn.arguments = {configPath};
    spawn.standardOutput = platform::ProcessOutput::null();
    spawn.standardError = platform::ProcessOutput::file(logPath, true);
    std::string error;
    std::unique_ptr<platform::Process> process = platform::Process::spawn(spawn, &error);
    if (!process) throw std::runtime_error("cannot start stunnel: " + error);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && process->isRunning() &&
           log().find("Configuration successful") == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Bound once the configuration is taken; the listening socket is there when a connect works.
    int fd = -1;
    // Shares the ten seconds with the wait above, so one try takes about that long at most. A
    // successful connect ends the loop with fd open.
    while (std::chrono::steady_clock::now() < deadline && process->isRunning() && (fd = connectTo(address_, port_)) < 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (fd >= 0) ::close(fd);
    if (fd >= 0 && process->isRunning()) {
      process_ = std::move(process);
    } else {
      // Ended before the next try, so that a stunnel that is merely slow does not keep the port.
      process->kill(9);
      process->wait(std::chrono::seconds(2));
    }
  }
  if (!process_) throw std::runtime_error("stunnel server did not start; log: " + log());
}

StunnelServer::~StunnelServer() {
  if (process_) {
    // Signal 15 lets stunnel end by itself; after three seconds signal 9 forces it. The folder
    // goes last because the log is in it.
    process_->kill(15);
    if (!process_->wait(std::chrono::seconds(3))) {
      process_->kill(9);
      process_->wait(std::chrono::seconds(3));
    }
  }
  platform::fileio::removeAll(folder_);
}

std::string StunnelServer::log() const { return platform::fileio::readFile(folder_ + "/stunnel.log").value_or(""); }

std::size_t StunnelServer::forwardedConnections() const {
  const std::string text = log();
  std::size_t count = 0;
  // Counts log lines, so a connection appears only once stunnel has written its line; a missing
  // log gives 0.
  for (std::size_t at = text.find("connected remote server"); at != std::string::npos;
       at = text.find("connected remote server", at + 1))
    ++count;
  return count;
}

struct EchoServer::Impl {
  int listenFd = -1;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> received{0};
  std::thread thread;
};

EchoServer::EchoServer() : impl_(std::make_unique<Impl>()) {
  impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the system choose; getsockname then overwrites addr with the port it chose.
  sockaddr_in addr = loopbackAddress(0);
  socklen_t length = sizeof addr;
  if (impl_->listenFd < 0 || ::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listenFd, 16) != 0 ||
      ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
    throw std::runtime_error("echo server cannot listen");
  port_ = ntohs(addr.sin_port);
  // The thread holds a bare pointer to Impl, so it must be joined before impl_ goes.
  impl_->thread = std::thread([impl = impl_.get()] {
    std::vector<int> clients;
    while (!impl->stop) {
      // Rebuilt on each pass with the listener at index 0. A client accepted in this pass is
      // polled from the next one.
      std::vector<pollfd> fds = {{impl->listenFd, POLLIN, 0}};
      for (int c : clients) fds.push_back({c, POLLIN, 0});
      // The 100 ms limit is what lets an idle thread notice the stop flag.
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int c = ::accept4(impl->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) clients.push_back(c);
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(fds[i].fd);
          // The loop walks fds, not clients, so erasing here does not disturb it.
          std::erase(clients, fds[i].fd);
          continue;
        }
        // Counted before the echo is written, so a client that has its 5 bytes back finds them in
        // bytesReceived().
        impl->received += static_cast<std::size_t>(n);
        (void)!::write(fds[i].fd, buf, static_cast<std::size_t>(n));
      }
    }
    for (int c : clients) ::close(c);
  });
}

EchoServer::~EchoServer() {
  // The listener is closed only after the join, since the thread polls it until then.
  impl_->stop = true;
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->listenFd >= 0) ::close(impl_->listenFd);
}

std::size_t EchoServer::bytesReceived() const { return impl_->received; }

// An empty answer can mean a failed connect, a silent peer or an empty text.
std::string exchangeOverLoopback(std::uint16_t port, const std::string& text) {
  const int fd = connectLoopback(port);
  if (fd < 0) return {};
  (void)!::write(fd, text.data(), text.size());
  std::string back;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // One read may bring only part of the text: of 10 bytes sent, 4 may come first and the loop goes
  // on for 6.
  while (back.size() < text.size() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    back.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return back;
}

}  // namespace plomartest
