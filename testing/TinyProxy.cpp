/*
 * Runs a real tinyproxy on a loopback port for as long as the object lives. The constructor writes
 * a configuration into a folder of its own, starts the program and waits until the port answers,
 * trying again on another port if it does not. The proxy's output goes to a log in that folder,
 * which connectRequests() reads to count tunnels asked for. The destructor stops the process
 * before it removes the folder.
 */
#include "testing/TinyProxy.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/FileIO.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "testing/FixtureSupport.h"

namespace plomartest {

namespace {

constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";

}  // namespace

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed before returning, so the port is not reserved; the constructor's retries cover another
// program taking it first.
std::uint16_t TinyProxy::freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr = loopbackAddress(0);
  socklen_t length = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

TinyProxy::TinyProxy(Options options) : folder_(makeFixtureFolder("plomar-proxy")) {
  logPath_ = folder_ + "/tinyproxy.log";
  // Up to five tries, each with a new port and a rewritten configuration; process_ is set only
  // once a proxy answers.
  for (int tries = 0; tries < 5 && !process_; ++tries) {
    port_ = freeLoopbackPort();
    std::string config;
    if (::geteuid() == 0) config += "User nobody\nGroup nogroup\n";  // it will not run as root
    config += "Port " + std::to_string(port_) + "\n";
    config += "Listen 127.0.0.1\nTimeout 30\nLogLevel Info\nMaxClients 50\nAllow 127.0.0.1\n";
    config += "DisableViaHeader Yes\nConnectPort 443\n";
    // CONNECT is allowed to the listed ports only, so a test server on 8443 needs 8443 in
    // connectPorts beside the fixed 443.
    for (std::uint16_t p : options.connectPorts) config += "ConnectPort " + std::to_string(p) + "\n";
    if (options.basicAuth) config += "BasicAuth " + options.basicAuth->first + " " + options.basicAuth->second + "\n";
    const std::string configPath = folder_ + "/tinyproxy.conf";
    if (!platform::fileio::atomicWrite(configPath, config, 0644)) throw std::runtime_error("cannot write " + configPath);

    platform::ProcessOptions spawn;
    spawn.executable = kTinyproxy;
    // With -d tinyproxy stays in the foreground, so the spawned process is the proxy itself and
    // can be watched and killed.
    spawn.arguments = {"-d", "-c", configPath};
    spawn.standardOutput = platform::ProcessOutput::file(logPath_, true);
    spawn.standardError = platform::ProcessOutput::file(logPath_, true);
    std::string error;
    std::unique_ptr<platform::Process> process = platform::Process::spawn(spawn, &error);
    if (!process) throw std::runtime_error("cannot start tinyproxy: " + error);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 20 ms for at most ten seconds and stops early when the process exits.
    while (std::chrono::steady_clock::now() < deadline && process->isRunning() && !acceptsOnLoopback(port_)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Both checks matter: if another program holds the port, it would answer there although this
    // tinyproxy has exited.
    if (process->isRunning() && acceptsOnLoopback(port_)) {
      process_ = std::move(process);
    } else {
      process->kill(9);
      process->wait(std::chrono::seconds(2));  // the port was taken meanwhile: try another
    }
  }
  if (!process_) throw std::runtime_error("tinyproxy did not start; log: " + log());
}

TinyProxy::~TinyProxy() {
  if (process_) {
    process_->kill(15);
    // Three seconds to end on SIGTERM, then SIGKILL.
    if (!process_->wait(std::chrono::seconds(3))) {
      process_->kill(9);
      process_->wait(std::chrono::seconds(3));
    }
  }
  platform::fileio::removeAll(folder_);
}

std::string TinyProxy::log() const { return platform::fileio::readFile(logPath_).value_or(""); }

std::size_t TinyProxy::connectRequests() const {
  const std::string text = log();
  std::size_t count = 0;
  // Matches the closing bracket before the method in a logged request line, so a plain GET is not
  // counted. A missing log reads as "" and counts 0.
  for (std::size_t at = text.find("): CONNECT "); at != std::string::npos; at = text.find("): CONNECT ", at + 1)) ++count;
  return count;
}

bool writeProxySettingsFile(const std::string& path, int proxyEnable, const std::string& address,
                            const std::string& port, int proxyAuthEnable, const std::string& userName,
                            const std::string& password) {
  // The password is converted before anything is written, so a refusal leaves a file already at
  // the path as it was.
  const std::optional<std::string> stored = NSStringHalvernExtension::encryptedString(password);
  if (!stored) return false;  // a password the shift cannot keep is never stored
  return platform::plist::writeFile(path, platform::Value::dictionary({{"ProxyEnable", proxyEnable},
                                                                       {"ProxyAddress", address},
                                                                       {"ProxyPort", port},
                                                                       {"ProxyAuthEnable", proxyAuthEnable},
                                                                       {"ProxyUserName", userName},
                                                                       {"ProxyPassword", *stored}}));
}

}  // namespace plomartest
