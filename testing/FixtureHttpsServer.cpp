/*
 * Runs a real HTTPS server on a loopback port, answers requests from per-path scripts and records
 * what it received. One thread accepts, each connection gets a thread that does blocking TLS and
 * HTTP, and a websocket upgrade hands the connection over to a single io_context thread. Scripts,
 * records, open sockets and sessions are shared under one mutex. The threads hold shared pointers
 * to the state, so stop() has to wake and join them in a set order before it can be released; the
 * destructor calls it.
 */
#include "testing/FixtureHttpsServer.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/FileIO.h"
#include "testing/FixtureSupport.h"

namespace plomartest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using WsStream = websocket::stream<beast::ssl_stream<tcp::socket>>;

namespace {

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower() is undefined for negative values, which
  // bytes above 127 are where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one form name or value: "a+b%21" gives "a b!". A '%' without two hex digits after it, as
// in "50%" or "%4", is kept as it stands.
std::string formDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
               hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::map<std::string, std::string> parseForm(std::string_view body) {
  std::map<std::string, std::string> form;
  std::size_t start = 0;
  // `start` ends up one past the size, which stops the loop; an empty body makes one pass and adds
  // nothing. Empty pairs, as in "a=1&&b=2", are skipped.
  while (start <= body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view pair = body.substr(start, end - start);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) {
        form[formDecode(pair)] = "";
      } else {
        // Splitting comes before decoding, so an encoded %26 or %3D stays part of the value. Only
        // the first '=' separates: "k=a=b" gives "a=b". A repeated name keeps its last value.
        form[formDecode(pair.substr(0, eq))] = formDecode(pair.substr(eq + 1));
      }
    }
    start = end + 1;
  }
  return form;
}

// Empty when the client presented no certificate. The returned certificate is a counted reference
// and has to be freed here.
std::string peerCommonName(SSL* ssl) {
  X509* peer = SSL_get1_peer_certificate(ssl);
  if (!peer) return {};
  char name[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
  X509_free(peer);
  return name;
}

}  // namespace

std::optional<std::string> CapturedRequest::header(const std::string& name) const {
  const std::string wanted = lower(name);
  // Names compare without regard to case, and the first match wins when a header was sent more
  // than once.
  for (const auto& [n, v] : headers) {
    if (lower(n) == wanted) return v;
  }
  return std::nullopt;
}

// Held by shared_ptr because the threads and the posted handlers each keep it alive through
// shared_from_this().
struct FixtureHttpsServer::Impl : std::enable_shared_from_this<FixtureHttpsServer::Impl> {
  struct WsSession;

  Options options;
  TestCertificateAuthority authority;
  std::string folder;
  std::string caPath;
  asio::io_context io;  // websocket sessions; declared before everything that uses it
  // Keeps io.run() from returning while no websocket work is queued; stop() drops it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;

  // Guards the members below that the threads and the test share. `stopping` is waited on with it,
  // and it is not held while a connection is read or written.
  mutable std::mutex mutex;
  std::condition_variable stopping;
  bool stopped = false;
  std::map<std::string, std::deque<FixtureReply>> scripts;
  FixtureReply defaultReply = FixtureReply::withStatus(200, "OK");
  std::vector<CapturedRequest> captured;
  // Descriptors of the connections not yet closed, upgraded ones included, so that stop() can shut
  // them down and wake threads blocked in a read.
  std::set<int> openSockets;
  std::vector<std::thread> connectionThreads;
  std::thread acceptThread;
  std::thread ioThread;
  WebSocketHandler wsHandler;
  std::vector<std::string> wsMessages;
  std::set<std::shared_ptr<WsSession>> wsSessions;

  explicit Impl(Options o) : options(std::move(o)), authority("Plomar Test Root CA", options.withIntermediate) {}

  // Separate from the constructor because shared_from_this() works only once a shared_ptr owns the
  // object. The certificate is loaded and the port known before a thread starts.
  void start() {
    folder = makeFixtureFolder("plomar-https");
    caPath = folder + "/test-ca.pem";
    platform::fileio::atomicWrite(caPath, authority.rootPEM(), 0644);

    IssuedCertificate server;
    switch (options.certificate) {
      case Certificate::Trusted:
        server = authority.issueServer({"localhost"}, {"127.0.0.1"});
        break;
      case Certificate::SelfSigned:
        server = TestCertificateAuthority::selfSignedServer();
        break;
      case Certificate::WrongHost:
        server = authority.issueServer({"wrong-host.invalid"}, {"10.254.254.254"});
        break;
      case Certificate::Expired:
        server = authority.issueServer({"localhost"}, {"127.0.0.1"}, true);
        break;
    }
    tls.use_certificate_chain(asio::buffer(server.chainPEM));
    tls.use_private_key(asio::buffer(server.privateKeyPEM), asio::ssl::context::pem);
    if (options.requireClientCertificate) {
      tls.add_certificate_authority(asio::buffer(authority.rootPEM()));
      // With both flags a client that sends no certificate fails the handshake, so its request is
      // never recorded.
      tls.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    }

    acceptor.open(tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    // Port 0 lets the system pick a free one, so servers in parallel tests don't collide. The
    // chosen port is read back below.
    acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen();
    port = acceptor.local_endpoint().port();

    work.emplace(io.get_executor());
    ioThread = std::thread([self = shared_from_this()] { self->io.run(); });
    acceptThread = std::thread([self = shared_from_this()] { self->acceptLoop(); });
  }

  bool isStopped() {
    std::lock_guard lock(mutex);
    return stopped;
  }

  void acceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec || isStopped()) return;
      // Checking `stopped` and adding the socket happen under one lock: stop() either finds the
      // descriptor in the set or this loop sees the flag, so no connection slips past the
      // shutdown. The thread is added under the same lock.
      std::lock_guard lock(mutex);
      if (stopped) return;
      openSockets.insert(socket.native_handle());
      auto stream = std::make_shared<WsStream>(std::move(socket), tls);
      connectionThreads.emplace_back([self = shared_from_this(), stream] { self->serve(stream); });
    }
  }

  // Has to run before the socket is closed: afterwards the handle is gone, and the system may give
  // its number to another file, which stop() would then shut down.
  void forget(const std::shared_ptr<WsStream>& stream) {
    std::lock_guard lock(mutex);
    openSockets.erase(beast::get_lowest_layer(*stream).native_handle());
  }

  void closeStream(const std::shared_ptr<WsStream>& stream) {
    forget(stream);
    boost::system::error_code ec;
    beast::get_lowest_layer(*stream).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(*stream).close(ec);
  }

  // The last scripted reply stays in place: a script of 500 then 200 answers 500, 200, 200 and so
  // on. A path without a script, or with an empty one, gets the default reply.
  FixtureReply nextReply(const std::string& path) {
    std::lock_guard lock(mutex);
    auto it = scripts.find(path);
    if (it == scripts.end() || it->second.empty()) return defaultReply;
    FixtureReply reply = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return reply;
  }

  // Waits for `d`, or until the server stops; false when it stopped.
  bool waitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    // wait_for() returns the predicate's value, so true means stopped, and the result is turned
    // round.
    return !stopping.wait_for(lock, d, [&] { return stopped; });
  }

  // Serves one connection on its own thread until the client closes, a reply asks for a failure,
  // or the server stops. Except for an upgrade, each way out closes the stream.
  void serve(std::shared_ptr<WsStream> stream) {
    boost::system::error_code ec;
    auto& tlsStream = stream->next_layer();
    tlsStream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) {
      closeStream(stream);
      return;
    }
    const std::string clientName = peerCommonName(tlsStream.native_handle());
    // Lives outside the loop because a read can take in bytes of the next request on the same
    // connection; the parser is new for each message.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Raises Beast's default limit for request bodies, which is 1 MB.
      parser.body_limit(64 * 1024 * 1024);
      http::read(tlsStream, buffer, parser, ec);
      if (ec) break;
      http::request<http::string_body> request = parser.release();
      const std::string target(request.target());
      const std::string path = target.substr(0, target.find('?'));

      // An upgrade request for another path is answered and recorded like a plain one, while an
      // accepted upgrade doesn't show up in requests().
      if (websocket::is_upgrade(request) && path == options.webSocketPath) {
        startWebSocket(stream, std::move(request));
        return;  // the session lives on the io_context thread now
      }

      CapturedRequest record;
      record.method = std::string(request.method_string());
      record.target = target;
      record.path = path;
      for (const auto& field : request) {
        record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      record.body = request.body();
      const auto type = request.find(http::field::content_type);
      if (type != request.end() &&
          lower(std::string(type->value())).rfind("application/x-www-form-urlencoded", 0) == 0) {
        record.form = parseForm(record.body);
      }
      record.clientCertificateSubject = clientName;
      {
        // Recorded before the reply is chosen or delayed, so a test can see a request that is
        // answered late, cut off or never.
        std::lock_guard lock(mutex);
        captured.push_back(std::move(record));
      }

      const FixtureReply reply = nextReply(path);
      if (reply.delay.count() > 0 && !waitFor(reply.delay)) break;
      if (reply.failure == FixtureReply::Failure::CloseWithoutAnswer) break;
      if (reply.failure == FixtureReply::Failure::NeverAnswer) {
        // Holds the connection open without a byte until stop() sets the flag and notifies.
        std::unique_lock lock(mutex);
        stopping.wait(lock, [&] { return stopped; });
        break;
      }
      if (reply.failure == FixtureReply::Failure::CloseMidBody) {
        // Written by hand because Beast would send a correct length. For a 10-byte body the header
        // promises 110 bytes and 5 follow before the connection closes, so the client sees a
        // truncated body.
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Reply\r\nContent-Length: " +
                           std::to_string(reply.body.size() + 100) + "\r\nContent-Type: text/plain\r\n\r\n" +
                           reply.body.substr(0, reply.body.size() / 2);
        asio::write(tlsStream, asio::buffer(head), ec);
        break;
      }
      http::response<http::string_body> response{static_cast<http::status>(reply.status), request.version()};
      response.set(http::field::server, "fixture");
      response.set(http::field::content_type, "text/plain");
      // Set after the defaults, so a scripted Content-Type replaces text/plain. As set() replaces,
      // a name given twice keeps its last value.
      for (const auto& [name, value] : reply.headers) response.set(name, value);
      response.body() = reply.body;
      response.keep_alive(request.keep_alive());
      // Computes Content-Length from the body, so it has to come after the body is set.
      response.prepare_payload();
      http::write(tlsStream, response, ec);
      if (ec || !request.keep_alive()) break;
    }
    closeStream(stream);
  }

  // Websocket sessions: every operation runs on the io_context thread.
  struct WsSession : std::enable_shared_from_this<WsSession> {
    // Weak because the server's wsSessions owns the session: a shared pointer back would keep both
    // alive for good.
    std::weak_ptr<Impl> server;
    std::shared_ptr<WsStream> stream;
    beast::flat_buffer buffer;
    // Replies waiting to be sent, the one being written at the front. Used without a lock, as only
    // the io_context thread touches it.
    std::deque<std::string> outbox;
    bool writing = false;

    // Reads one message, answers it and starts the next read, so one read is pending at a time. A
    // failed read, which includes the client's close, ends the session.
    void read() {
      stream->async_read(buffer, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
        auto server = self->server.lock();
        if (ec || !server) {
          if (server) server->endSession(self);
          return;
        }
        const std::string message = beast::buffers_to_string(self->buffer.data());
        self->buffer.consume(self->buffer.size());
        WebSocketHandler handler;
        {
          std::lock_guard lock(server->mutex);
          server->wsMessages.push_back(message);
          // The handler is copied and called without the lock, so it may itself call methods that
          // lock, such as script(). It runs on the io_context thread, where a slow handler holds
          // up every session. With no handler set, the message is echoed.
          handler = server->wsHandler;
        }
        const std::vector<std::string> replies = handler ? handler(message) : std::vector<std::string>{message};
        for (const auto& r : replies) self->send(r);
        self->read();
      });
    }
    void send(const std::string& text) {
      // A websocket stream allows one write at a time, so text sent during a write only joins the
      // queue and the completion handler picks it up.
      outbox.push_back(text);
      if (!writing) writeNext();
    }
    void writeNext() {
      writing = true;
      stream->text(true);
      // The buffer points into the string at the front of the queue. It stays valid because
      // pushing to the back of a deque doesn't move its elements, and the front is popped only
      // when the write is done.
      stream->async_write(asio::buffer(outbox.front()), [self = shared_from_this()](boost::system::error_code ec,
                                                                                    std::size_t) {
        self->outbox.pop_front();
        if (ec || self->outbox.empty()) {
          self->writing = false;
          return;
        }
        self->writeNext();
      });
    }
  };

  void startWebSocket(std::shared_ptr<WsStream> stream, http::request<http::string_body> request) {
    auto session = std::make_shared<WsSession>();
    session->server = weak_from_this();
    session->stream = stream;
    // Moves the connection from its blocking thread to the io_context thread; from here on that
    // thread alone uses the stream. The request travels along because the handshake answer is
    // built from it.
    asio::post(io, [self = shared_from_this(), session, request = std::move(request)]() mutable {
      session->stream->async_accept(request, [self, session](boost::system::error_code ec) {
        if (ec) {
          self->closeStream(session->stream);
          return;
        }
        {
          std::lock_guard lock(self->mutex);
          // stop() may have run during the handshake. The session is then not added, and releasing
          // its last reference closes the socket.
          if (self->stopped) return;
          self->wsSessions.insert(session);
        }
        session->read();
      });
    });
  }

  void endSession(const std::shared_ptr<WsSession>& session) {
    {
      std::lock_guard lock(mutex);
      wsSessions.erase(session);
    }
    closeStream(session->stream);
  }

  void broadcast(const std::string& text) {
    // Posted because the outboxes belong to the io_context thread, so the text may go out after
    // this returns. The set is copied so that send() runs without the lock.
    asio::post(io, [self = shared_from_this(), text] {
      std::set<std::shared_ptr<WsSession>> sessions;
      {
        std::lock_guard lock(self->mutex);
        sessions = self->wsSessions;
      }
      for (const auto& s : sessions) s->send(text);
    });
  }

  // Safe to repeat: a later call finds `stopped` set and returns. Must not be called from the
  // websocket handler, whose thread is joined here.
  void stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      stopped = true;
      for (int fd : openSockets) ::shutdown(fd, SHUT_RDWR);  // wakes blocked reads
    }
    stopping.notify_all();
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);  // wakes the blocked accept
    // Joined before the connection threads are collected, so no new one can be added after the
    // swap.
    if (acceptThread.joinable()) acceptThread.join();
    {
      std::lock_guard lock(mutex);
      threads.swap(connectionThreads);
    }
    // Joined without the lock, since the connection threads take it in forget() on their way out.
    for (auto& t : threads) t.join();
    // Posted after the connection threads have ended, so upgrades they queued run first. Closing
    // the streams makes pending reads finish with an error, which lets io.run() run out of work.
    asio::post(io, [self = shared_from_this()] {
      std::set<std::shared_ptr<WsSession>> sessions;
      {
        std::lock_guard lock(self->mutex);
        sessions.swap(self->wsSessions);
      }
      for (const auto& s : sessions) self->closeStream(s->stream);
      boost::system::error_code ec;
      self->acceptor.close(ec);
    });
    // With the guard gone, io.run() returns once the closing above and the aborted handlers are
    // through. The folder is removed last, when no thread is left.
    work.reset();
    if (ioThread.joinable()) ioThread.join();
    platform::fileio::removeAll(folder);
  }
};

FixtureHttpsServer::FixtureHttpsServer() : FixtureHttpsServer(Options{}) {}

FixtureHttpsServer::FixtureHttpsServer(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->start();
}

FixtureHttpsServer::~FixtureHttpsServer() { stop(); }

void FixtureHttpsServer::stop() { impl_->stop(); }

// Read without the lock: the port is set before the threads start and doesn't change afterwards.
std::uint16_t FixtureHttpsServer::port() const { return impl_->port; }
std::string FixtureHttpsServer::hostPort() const { return "127.0.0.1:" + std::to_string(impl_->port); }
std::string FixtureHttpsServer::url(const std::string& path) const { return "https://" + hostPort() + path; }
const TestCertificateAuthority& FixtureHttpsServer::authority() const { return impl_->authority; }
std::string FixtureHttpsServer::caFile() const { return impl_->caPath; }

void FixtureHttpsServer::script(const std::string& path, std::vector<FixtureReply> replies) {
  std::lock_guard lock(impl_->mutex);
  // Replaces what was left of an earlier script for this path; the next request there starts with
  // the first of these replies.
  impl_->scripts[path] = std::deque<FixtureReply>(replies.begin(), replies.end());
}

void FixtureHttpsServer::setDefaultReply(FixtureReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->defaultReply = std::move(reply);
}

// Gives a copy taken under the lock, so the caller can walk it while further requests come in.
std::vector<CapturedRequest> FixtureHttpsServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->captured;
}

std::vector<CapturedRequest> FixtureHttpsServer::requests(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<CapturedRequest> out;
  for (const auto& r : impl_->captured) {
    // Compares the path without its query string, so "/a?x=1" is found under "/a".
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t FixtureHttpsServer::requestCount(const std::string& path) const { return requests(path).size(); }

void FixtureHttpsServer::clearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->captured.clear();
}

void FixtureHttpsServer::setWebSocketHandler(WebSocketHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->wsHandler = std::move(handler);
}

std::vector<std::string> FixtureHttpsServer::webSocketMessages() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->wsMessages;
}

// Counts sessions whose handshake is complete on this side. A client can see its upgrade accepted
// a moment before it is counted here.
std::size_t FixtureHttpsServer::webSocketSessions() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->wsSessions.size();
}

void FixtureHttpsServer::sendToWebSockets(const std::string& text) { impl_->broadcast(text); }

}  // namespace plomartest
