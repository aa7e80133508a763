#pragma once
// An HTTPS server on 127.0.0.1 for tests of the web requests: it makes its own test CA and
// server certificate at start, answers each path with scripted replies (status, body, headers,
// delay, or a failure: closing without an answer, closing in the middle of the body, never
// answering), records every request (method, path, headers, body, form fields, client
// certificate), can require a client certificate issued by its CA, and serves a websocket
// endpoint (echo by default, or a handler's replies; messages can be pushed to every client).
// HTTP connections are served on a thread each; websocket sessions on the server's io_context
// thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/TestCertificateAuthority.h"

namespace plomartest {

struct FixtureReply {
  enum class Failure { None, CloseWithoutAnswer, CloseMidBody, NeverAnswer };
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  Failure failure = Failure::None;

  static FixtureReply withStatus(int status, std::string body = {}) {
    FixtureReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static FixtureReply failing(Failure failure, std::string body = {}) {
    FixtureReply r;
    r.failure = failure;
    r.body = std::move(body);
    return r;
  }
};

struct CapturedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  std::map<std::string, std::string> form;  // decoded form fields of a form-encoded body
  std::string clientCertificateSubject;     // the common name of the client's certificate, or ""

  // The value of a header (names compare without case); none when absent.
  std::optional<std::string> header(const std::string& name) const;
};

class FixtureHttpsServer {
 public:
  enum class Certificate { Trusted, SelfSigned, WrongHost, Expired };
  struct Options {
    Certificate certificate = Certificate::Trusted;
    bool withIntermediate = false;  // the server's chain has an intermediate below the root
    bool requireClientCertificate = false;
    std::string webSocketPath = "/ws";
  };
  using WebSocketHandler = std::function<std::vector<std::string>(const std::string& message)>;

  FixtureHttpsServer();
  explicit FixtureHttpsServer(Options options);
  ~FixtureHttpsServer();
  FixtureHttpsServer(const FixtureHttpsServer&) = delete;
  FixtureHttpsServer& operator=(const FixtureHttpsServer&) = delete;

  std::uint16_t port() const;
  std::string hostPort() const;                        // "127.0.0.1:<port>"
  std::string url(const std::string& path = "/") const;  // "https://127.0.0.1:<port><path>"
  const TestCertificateAuthority& authority() const;
  // A PEM file holding the test CA's root certificate (for the request objects' extra bundle).
  std::string caFile() const;

  // Replies for a path (without the query), used in order; the last one repeats. Paths without
  // a script get the default reply (200 "OK").
  void script(const std::string& path, std::vector<FixtureReply> replies);
  void setDefaultReply(FixtureReply reply);

  std::vector<CapturedRequest> requests() const;
  std::vector<CapturedRequest> requests(const std::string& path) const;
  std::size_t requestCount(const std::string& path) const;
  void clearRequests();

  void setWebSocketHandler(WebSocketHandler handler);  // empty: echo
  std::vector<std::string> webSocketMessages() const;  // every message received, in order
  std::size_t webSocketSessions() const;               // open sessions
  void sendToWebSockets(const std::string& text);

  // Ends every connection and the server; the destructor does it too.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace plomartest
