/*
 * Connects a blocking websocket client over TLS to a fixture server and exchanges messages with
 * it. The client's constructor runs the TCP connect, the TLS handshake and the websocket upgrade
 * in that order, so a built Client can send at once. The test keeps one connection through the
 * echo, a handler's replies, a pushed message and the server's stop.
 */
#include "testing/FixtureHttpsServer.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A websocket client that trusts only the fixture's test CA.
class Client {
 public:
  explicit Client(const plomartest::FixtureHttpsServer& server) : ws_(io_, tls_) {
    tls_.add_certificate_authority(asio::buffer(server.authority().rootPEM()));
    tls_.set_verify_mode(asio::ssl::verify_peer);
    ws_.next_layer().set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
    tcp::resolver resolver(io_);
    asio::connect(beast::get_lowest_layer(ws_), resolver.resolve("127.0.0.1", std::to_string(server.port())));
    ws_.next_layer().handshake(asio::ssl::stream_base::client);
    ws_.handshake("127.0.0.1", "/ws");
    ws_.text(true);
  }
  void send(const std::string& text) { ws_.write(asio::buffer(text)); }
  // Blocks until one whole message has come, however many frames carry it, and throws when the
  // read fails.
  std::string receive() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }

 private:
  // ws_ is built from io_ and tls_, so both must be declared before it.
  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_client};
  websocket::stream<beast::ssl_stream<tcp::socket>> ws_;
};

TEST(FixtureHttpsServer, WebSocketEchoesRunsItsHandlerAndPushes) {
  plomartest::FixtureHttpsServer server;
  Client client(server);
  client.send("hello");
  EXPECT_EQ(client.receive(), "hello");

  // "hello" is answered by now, so the new handler cannot change its reply.
  server.setWebSocketHandler([](const std::string& m) { return std::vector<std::string>{"got " + m, "again"}; });
  client.send("x");
  EXPECT_EQ(client.receive(), "got x");
  EXPECT_EQ(client.receive(), "again");

  while (server.webSocketSessions() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  server.sendToWebSockets("pushed");
  EXPECT_EQ(client.receive(), "pushed");
  // Only what the client sent is listed, not the replies or the pushed text.
  EXPECT_EQ(server.webSocketMessages(), (std::vector<std::string>{"hello", "x"}));
  server.stop();  // with the session still open
}

}  // namespace
