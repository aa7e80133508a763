#pragma once
// A real WebDAV server for tests: Debian's lighttpd with mod_webdav on a free 127.0.0.1 port,
// serving a temporary folder read-write, optionally behind a digest login or refusing every
// request (403). The destructor stops it.

#include <cstdint>
#include <memory>
#include <string>

namespace platform {
class Process;
}

namespace plomartest {

class WebDavServer {
 public:
  struct Options {
    std::string user, password;  // a login every request must carry (digest); none when empty
    bool forbidAll = false;      // every request is answered 403
  };
  // Throws std::runtime_error when lighttpd cannot be started or never listens.
  WebDavServer();
  explicit WebDavServer(Options options);
  ~WebDavServer();
  // Stops lighttpd now (the device goes away); later requests find no server.
  void stop();
  WebDavServer(const WebDavServer&) = delete;
  WebDavServer& operator=(const WebDavServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The folder the server stores into.
  const std::string& root() const { return root_; }
  // The request lines the server received, in order, one a line ("PUT /path HTTP/1.1").
  std::string accessLog() const;
  // Requests of one method ("PUT", "MKCOL", "PROPFIND").
  std::size_t requests(const std::string& method) const;

 private:
  std::string folder_;
  std::string root_;
  std::uint16_t port_ = 0;
  std::unique_ptr<platform::Process> process_;
};

}  // namespace plomartest
