/*
 * Writes an rsync configuration, a secrets file and a module folder into a temporary folder, then
 * runs the daemon as a child process and waits until it accepts connections. The constructor ends
 * with a running daemon in process_ or throws. Log and request count are read from files in the
 * same folder, which the destructor removes once it has dealt with the process.
 */
#include "testing/RsyncDaemon.h"

#include <chrono>
#include <cstdlib>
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

RsyncDaemon::RsyncDaemon(const std::string& userName, const std::string& password, const std::string& refusedPattern)
    : folder_(makeFixtureFolder("plomar-rsyncd")), module_(folder_ + "/halvern") {
  if (!platform::fileio::createDirectories(module_, 0755)) throw std::runtime_error("cannot make " + module_);
  const std::string secrets = folder_ + "/rsyncd.secrets";
  // By default rsync refuses a secrets file that other users can read, hence 0600.
  if (!platform::fileio::atomicWrite(secrets, userName + ":" + password + "\n", 0600))
    throw std::runtime_error("cannot write " + secrets);
  std::string config;
  config += "use chroot = no\n";
  // Started by root, rsync would by default serve the module as an unprivileged user, who cannot
  // enter the 0700 folder.
  config += "uid = " + std::to_string(::geteuid()) + "\ngid = " + std::to_string(::getegid()) + "\n";
  config += "log file = " + folder_ + "/rsyncd.log\n";
  config += "[halvern]\n";
  config += "path = " + module_ + "\n";
  config += "read only = no\n";
  config += "auth users = " + userName + "\n";
  config += "secrets file = " + secrets + "\n";
  // A line break would end the exclude line and turn the rest of the pattern into configuration of
  // its own.
  if (refusedPattern.find_first_of("\r\n") != std::string::npos) throw std::runtime_error("a pattern with a line break");
  if (!refusedPattern.empty()) config += "exclude = " + refusedPattern + "\n";
  const std::string configPath = folder_ + "/rsyncd.conf";
  if (!platform::fileio::atomicWrite(configPath, config, 0600)) throw std::runtime_error("cannot write " + configPath);

  // A free port can be taken before rsync binds it, so a daemon that ends or never answers is
  // killed and the next try asks for a port again. A failed spawn throws at once.
  for (int tries = 0; tries < 5 && !process_; ++tries) {
    port_ = TinyProxy::freeLoopbackPort();
    platform::ProcessOptions spawn;
    spawn.executable = "/usr/bin/rsync";
    spawn.arguments = {"--daemon", "--no-detach", "--config=" + configPath, "--address=127.0.0.1",
                       "--port=" + std::to_string(port_)};
    spawn.standardOutput = platform::ProcessOutput::null();
    spawn.standardError = platform::ProcessOutput::file(folder_ + "/rsyncd.stderr", true);
    std::string error;
    std::unique_ptr<platform::Process> process = platform::Process::spawn(spawn, &error);
    if (!process) throw std::runtime_error("cannot start rsync: " + error);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && process->isRunning() && !acceptsOnLoopback(port_))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // An answer on the port is not enough: it may come from another process while this rsync has
    // already ended.
    if (process->isRunning() && acceptsOnLoopback(port_)) {
      process_ = std::move(process);
    } else {
      process->kill(9);
      process->wait(std::chrono::seconds(2));
    }
  }
  if (!process_) throw std::runtime_error("rsync daemon did not start; log: " + log());
}

RsyncDaemon::~RsyncDaemon() {
  if (process_) {
    process_->kill(15);
    if (!process_->wait(std::chrono::seconds(3))) {
      process_->kill(9);
      process_->wait(std::chrono::seconds(3));
    }
  }
  platform::fileio::removeAll(folder_);
}

std::string RsyncDaemon::log() const {
  return platform::fileio::readFile(folder_ + "/rsyncd.log").value_or("") +
         platform::fileio::readFile(folder_ + "/rsyncd.stderr").value_or("");
}

std::size_t RsyncDaemon::moduleRequests() const {
  // "rsync to halvern/... from user@host" (or "rsync on", "auth failed on module halvern"): a client
  // that spoke the protocol, not a bare connect.
  const std::string text = log();
  std::size_t count = 0;
  // Each mark is counted by itself: one "rsync to halvern" line and one "auth failed on module
  // halvern" line give 2.
  for (const char* mark : {"rsync to halvern", "rsync on halvern", "on module halvern"})
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) ++count;
  return count;
}

}  // namespace plomartest
