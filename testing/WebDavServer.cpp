/*
 * Writes a lighttpd configuration into a temporary folder, runs the server as a child process and
 * reads its error log back to tell which requests came in. The constructor sets process_ only once
 * the port accepts connections, and throws otherwise. The configuration, the user file and the
 * logs share the temporary folder with the served root, so the server is stopped before that
 * folder is removed.
 */
#include "testing/WebDavServer.h"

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

WebDavServer::WebDavServer() : WebDavServer(Options()) {}

WebDavServer::WebDavServer(Options options) : folder_(makeFixtureFolder("plomar-webdav")), root_(folder_ + "/root") {
  if (!platform::fileio::createDirectories(root_, 0755)) throw std::runtime_error("cannot make " + root_);
  // Another program can take the port between the check and lighttpd's bind, so each try picks a
  // new port and writes the configuration again. A file that cannot be written or a failed spawn
  // throws at once instead of using up the tries.
  for (int tries = 0; tries < 5 && !process_; ++tries) {
    port_ = TinyProxy::freeLoopbackPort();
    std::string config;
    const bool login = !options.user.empty();
    config += "server.modules = (";
    if (options.forbidAll) config += "\"mod_access\", ";
    if (login) config += "\"mod_auth\", \"mod_authn_file\", ";
    config += "\"mod_webdav\")\n";
    if (login) {
      const std::string users = folder_ + "/users";
      // One "user:password" line in clear text, as the plain backend reads it, hence the mode
      // 0600.
      if (!platform::fileio::atomicWrite(users, options.user + ":" + options.password + "\n", 0600))
        throw std::runtime_error("cannot write " + users);
      config += "auth.backend = \"plain\"\n";
      config += "auth.backend.plain.userfile = \"" + users + "\"\n";
      config += "auth.require = (\"/\" => (\"method\" => \"digest\", \"realm\" => \"device\", "
                "\"require\" => \"valid-user\"))\n";
    }
    if (options.forbidAll) config += "url.access-deny = (\"\")\n";
    config += "server.document-root = \"" + root_ + "\"\n";
    config += "server.bind = \"127.0.0.1\"\n";
    config += "server.port = " + std::to_string(port_) + "\n";
    config += "server.errorlog = \"" + folder_ + "/error.log\"\n";
    // Request lines go to the error log at once (the access log is written in batches).
    config += "debug.log-request-header = \"enable\"\n";
    config += "webdav.activate = \"enable\"\n";
    config += "webdav.is-readonly = \"disable\"\n";
    const std::string configPath = folder_ + "/lighttpd.conf";
    if (!platform::fileio::atomicWrite(configPath, config, 0600)) throw std::runtime_error("cannot write " + configPath);
    platform::ProcessOptions spawn;
    spawn.executable = "/usr/sbin/lighttpd";
    // -D keeps lighttpd in the foreground, so the spawned process is the server itself and
    // isRunning, kill and wait act on it.
    spawn.arguments = {"-D", "-f", configPath};
    spawn.standardOutput = platform::ProcessOutput::null();
    spawn.standardError = platform::ProcessOutput::file(folder_ + "/stderr.log", true);
    std::string error;
    std::unique_ptr<platform::Process> process = platform::Process::spawn(spawn, &error);
    if (!process) throw std::runtime_error("cannot start lighttpd: " + error);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && process->isRunning() && !acceptsOnLoopback(port_))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The wait above ends on the deadline, on an exit or on an open port, so both conditions are
    // asked again. An open port alone is not enough: with our process gone, it belongs to another
    // program.
    if (process->isRunning() && acceptsOnLoopback(port_)) {
      process_ = std::move(process);
    } else {
      process->kill(9);
      process->wait(std::chrono::seconds(2));
    }
  }
  if (!process_)
    throw std::runtime_error("lighttpd did not start: " +
                             platform::fileio::readFile(folder_ + "/stderr.log").value_or("") +
                             platform::fileio::readFile(folder_ + "/error.log").value_or(""));
}

// Asks with SIGTERM, then uses SIGKILL when the process is still there after 3 seconds. A second
// call finds process_ empty and returns, so the destructor may follow a test's own stop().
void WebDavServer::stop() {
  if (!process_) return;
  process_->kill(15);
  if (!process_->wait(std::chrono::seconds(3))) {
    process_->kill(9);
    process_->wait(std::chrono::seconds(3));
  }
  process_.reset();
}

WebDavServer::~WebDavServer() {
  stop();
  platform::fileio::removeAll(folder_);
}

std::string WebDavServer::accessLog() const {
  // "... (connections.c.770) fd:8 rqst: PUT /a/x%20y.txt HTTP/1.1" -> "PUT /a/x%20y.txt HTTP/1.1"
  const std::string text = platform::fileio::readFile(folder_ + "/error.log").value_or("");
  std::string out;
  for (std::size_t at = text.find("rqst: "); at != std::string::npos; at = text.find("rqst: ", at + 1)) {
    const std::size_t end = text.find('\n', at);
    // The mark "rqst: " is 6 characters long, so the request starts at + 6; a last line without a
    // newline is taken up to the end of the text.
    out += text.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6) + "\n";
  }
  return out;
}

std::size_t WebDavServer::requests(const std::string& method) const {
  // The newline put in front lets the first line match like the others. With the mark "\nPUT ",
  // the log "PUT /a HTTP/1.1", "GET /PUT HTTP/1.1" counts 1.
  const std::string text = "\n" + accessLog();
  const std::string mark = "\n" + method + " ";
  std::size_t count = 0;
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) ++count;
  return count;
}

}  // namespace plomartest
