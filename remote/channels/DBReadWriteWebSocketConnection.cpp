/*
 * Sends one database request over a TLS websocket and returns the server's answer, all on the
 * caller's thread. Both send methods end in run(), which builds the frame and headers from the
 * type, table and content set beforehand, then chains connect, TLS handshake, websocket handshake,
 * reading and writing as callbacks. A loop pumps those callbacks in 50 ms slices until one of them
 * marks the exchange finished, or the time limit or cancel check ends it. Received frames go
 * through receivedText() into responseString_, and a stored answer takes precedence over whatever
 * ended the exchange.
 */
#include "remote/channels/DBReadWriteWebSocketConnection.h"

#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "foundation/settings/DeploymentSettings.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/http/URLTransfer.h"
#include "foundation/http/urlEncode.h"
#include "platform/Json.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace remote {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace text = platform::text;
using tcp = asio::ip::tcp;
using platform::Value;

void remoteTrace(const std::string& line) { platform::trace(platform::TraceKind::Remote, line, true); }
std::string b64(const std::string& s) { return HVUtility::getBase64EncodedStringFromString(s); }

// 4,194,304 bytes; a larger message makes the pending read fail, which ends the request.
constexpr std::size_t kFrameLimit = 4 * 1024 * 1024;

// Splits "wss://host:port/path" (host names and IPv4 only).
bool splitUrl(const std::string& url, std::string* host, std::string* port, std::string* target) {
  static const std::string scheme = "wss://";
  if (url.rfind(scheme, 0) != 0) return false;
  const std::size_t slash = url.find('/', scheme.size());
  const std::string authority = url.substr(scheme.size(), slash == std::string::npos ? std::string::npos : slash - scheme.size());
  const std::size_t colon = authority.rfind(':');
  *host = colon == std::string::npos ? authority : authority.substr(0, colon);
  *port = colon == std::string::npos ? "443" : authority.substr(colon + 1);
  *target = slash == std::string::npos ? "/" : url.substr(slash);
  return !host->empty() && !port->empty();
}

Value asArray(const Value& v) { return v.isArray() ? v : Value::array({v}); }

}  // namespace

std::optional<Value> decodeDatabaseAnswer(const std::string& answer) {
  const std::optional<std::string> bytes = urlEncode::base64DecodeString(answer);
  if (!bytes) return std::nullopt;
  return platform::json::parse(*bytes);
}

// Read and insert need all four identity keys as strings, and read also "operation"; one missing
// value gives no frame at all rather than a partial one. run() still connects in that case but
// writes nothing.
std::optional<std::string> DBReadWriteWebSocketConnection::requestFrame() const {
  Value frame = Value::dictionary();
  if (operationType_ == kAdopt) {
    frame["channeltype"] = "adopt";
    frame["content"] = asArray(content_);
  } else if (operationType_ == kRead || operationType_ == kInsert) {
    for (const char* key : {"cname", "aname", "pname", "mid"}) {
      if (!content_[key].isString()) return std::nullopt;
      frame[key] = content_[key];
    }
    frame["table"] = dbTableName_;
    if (operationType_ == kRead) {
      if (!content_["operation"].isString()) return std::nullopt;
      frame["channeltype"] = "read";
      frame["operation"] = content_["operation"];
    } else {
      frame["channeltype"] = "insert";
      // The identity already sits at the top level of the frame, so it is taken out of this copy.
      // A leftover "ver" of "x" becomes [{"ver":"x"}]. If there is a "content" key, its value
      // alone is sent and the other leftover keys are dropped.
      Value rest = content_;
      for (const char* key : {"cname", "aname", "pname", "mid"}) rest.erase(key);
      frame["content"] = asArray(rest.contains("content") ? rest["content"] : rest);
    }
  } else {
    return std::nullopt;
  }
  return b64(platform::json::serialize(frame));
}

std::vector<std::pair<std::string, std::string>> DBReadWriteWebSocketConnection::handshakeHeaders(
    const std::string& serverTime, const Value& headerData) const {
  if (operationType_ != kAdopt)
    return {{"client", DeploymentSettings::stringValue("WebsocketClientId").value_or("")}, {"st", serverTime}};
  const std::string cname = headerData["cname"].toString(), aname = headerData["aname"].toString();
  std::vector<std::pair<std::string, std::string>> h = {{"cname", cname},
                                                        {"pname", headerData["pname"].toString()},
                                                        {"aname", aname},
                                                        {"mid", headerData["deviceID"].toString()},
                                                        {"anameb64", aname.empty() ? std::string() : b64(aname)},
                                                        {"st", serverTime}};
  // With cname "bob" and aname "acme" this adds "Ym9i". An empty aname, or one equal to cname,
  // leaves the header out, whereas "anameb64" is sent even when empty.
  if (!aname.empty() && aname != cname) h.emplace_back("cnameb64", b64(cname));
  return h;
}

void DBReadWriteWebSocketConnection::receivedText(const std::string& frame) {
  // The answer may echo records that hold the server time: only its size is traced.
  remoteTrace(text::format("(DBReadWriteWebSocketConnection) Recieved string of %@ bytes For channel %@  User: %@ profile:%@",
                           {std::to_string(frame.size()), dbTableName_, std::as_const(content_)["cname"].toString(),
                            std::as_const(content_)["pname"].toString()}));
  const std::optional<Value> message = decodeDatabaseAnswer(frame);
  // An undecodable frame leaves an earlier answer in place.
  if (!message) {
    remoteTrace("Error parsing websock string(DB calls)");
    return;
  }
  if ((*message)["channeltype"].toString() == "timeout") {
    const std::string n = (*message)["content"].toString();
    if (!n.empty()) {
      const double seconds = (*message)["content"].toReal();
      // The interval is two seconds shorter than the number received: 30 gives 28000 ms. At 2 or
      // below the subtraction would leave nothing, so 3000 ms is used.
      pingMs_ = static_cast<long long>((seconds > 2 ? seconds - 2 : 3) * 1000);
      remoteTrace(text::format("(DBcalls) Ping interval recieved from server:%@ ", {std::to_string(pingMs_ / 1000.0)}));
    }
  }
  // Kept still encoded, so callers run decodeDatabaseAnswer() on it again.
  responseString_ = frame;
}

std::optional<std::string> DBReadWriteWebSocketConnection::sendSynchronousRequest(const std::string& url,
                                                                                 const std::string& serverTime,
                                                                                 DBRequestError* error) {
  return run(url, serverTime, Value::dictionary(), error);
}

std::optional<std::string> DBReadWriteWebSocketConnection::sendSynchronousRequest(const std::string& url,
                                                                                 const std::string& serverTime,
                                                                                 const Value& headerData,
                                                                                 DBRequestError* error) {
  return run(url, serverTime, headerData, error);
}

std::optional<std::string> DBReadWriteWebSocketConnection::run(const std::string& url, const std::string& serverTime,
                                                               const Value& headerData, DBRequestError* error) {
  remoteTrace(text::format("DBReadWriteWebSocketConnection Connect. \t\t\t channel: %@ User: %@ profile:%@",
                           {dbTableName_, std::as_const(content_)["cname"].toString(), std::as_const(content_)["pname"].toString()}));
  // Used for the normal end too: a stored answer is returned whatever the code, and `error` is
  // then left untouched. A close with 4009 before any decodable frame gives code 4009. `error` may
  // be null.
  auto fail = [&](int code, const std::string& description) -> std::optional<std::string> {
    if (responseString_) return responseString_;
    if (error) *error = DBRequestError{code, description};
    return std::nullopt;
  };
  std::string host, port, target;
  if (!splitUrl(url, &host, &port, &target)) return fail(kNotConnected, "bad address");
  // Must outlive the asynchronous write below, because asio::buffer refers to these bytes without
  // copying them.
  const std::optional<std::string> request = requestFrame();

  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  tls.set_default_verify_paths();
  boost::system::error_code ec;
  if (const std::string extra = URLTransfer::extraCABundleFile(); !extra.empty()) tls.load_verify_file(extra, ec);
  tls.set_verify_mode(asio::ssl::verify_peer);
  websocket::stream<beast::ssl_stream<tcp::socket>> ws(io, tls);
  ws.read_message_max(kFrameLimit);
  // verify_peer checks the chain alone; this callback also ties the certificate to the host in the
  // URL.
  ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(host));
  SSL_set_tlsext_host_name(ws.next_layer().native_handle(), host.c_str());
  const auto headers = handshakeHeaders(serverTime, headerData);
  const std::string origin = DeploymentSettings::stringValue("PublicWebSiteURL").value_or("");
  // The decorator runs when the upgrade request is built during async_handshake, so the captured
  // headers and origin have to stay alive until then.
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
    if (!origin.empty()) req.set(beast::http::field::origin, origin);
  }));

  bool finished = false, open = false, writing = false;
  int closeStatus = 0;
  std::string closeText;
  beast::flat_buffer buffer;
  // A successful read starts the next one, so a read stays pending while the socket is open. Beast
  // handles ping and close frames inside a read; without one the server's close would go
  // unnoticed.
  std::function<void()> readNext = [&] {
    ws.async_read(buffer, [&](beast::error_code e, std::size_t) {
      if (e) {
        // Only a websocket close carries a server status; a dropped connection or an oversized
        // message becomes kNotConnected.
        closeStatus = e == websocket::error::closed ? ws.reason().code : kNotConnected;
        closeText = e.message();
        finished = true;
        return;
      }
      receivedText(beast::buffers_to_string(buffer.data()));
      // Without this the next frame would be appended to the old one.
      buffer.consume(buffer.size());
      readNext();
    });
  };
  auto failed = [&](const beast::error_code& e) {
    closeStatus = kNotConnected;
    closeText = e.message();
    finished = true;
  };

  tcp::resolver resolver(io);
  const auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return fail(kNotConnected, ec.message());
  asio::async_connect(beast::get_lowest_layer(ws), endpoints, [&](beast::error_code e, const tcp::endpoint&) {
    if (e) return failed(e);
    ws.next_layer().async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e2) {
      if (e2) return failed(e2);
      ws.async_handshake(host + ":" + port, target, [&](beast::error_code e3) {
        if (e3) return failed(e3);
        open = true;
        remoteTrace(text::format("(DB calls)websocketDidConnect %@", {dbTableName_}));
        readNext();
        if (!request) return;  // nothing to send: wait for the server to close
        if (operationType_ == kAdopt) remoteTrace(text::format("Adopt Message sent :%@ ", {platform::json::serialize(content_)}));
        writing = true;
        ws.text(true);
        ws.async_write(asio::buffer(*request), [&](beast::error_code e4, std::size_t) {
          writing = false;
          if (e4) failed(e4);
        });
      });
    });
  });

  const auto deadline = std::chrono::steady_clock::now() + timeLimit_;
  auto lastPing = std::chrono::steady_clock::now();
  while (!finished) {
    const bool cancelled = cancelled_ && cancelled_();
    if (cancelled || std::chrono::steady_clock::now() >= deadline) {
      remoteTrace(text::format("(DB calls) request ended without a close for channel %@", {dbTableName_}));
      // Closing the socket completes the pending operations with an error, and the short run lets
      // their handlers finish while the locals they refer to still exist.
      beast::get_lowest_layer(ws).close(ec);
      io.run_for(std::chrono::milliseconds(200));
      return fail(kTimedOut, cancelled ? "cancelled" : "timed out");
    }
    io.run_for(std::chrono::milliseconds(50));
    if (finished) break;
    // pingMs_ stays 0 until a "timeout" frame arrives, so by default no ping is sent. `writing`
    // also keeps a second ping from starting before the first completes, which Beast does not
    // permit. The first interval counts from the start of the loop, not from that frame.
    if (open && !writing && pingMs_ > 0 && std::chrono::steady_clock::now() - lastPing >= std::chrono::milliseconds(pingMs_)) {
      lastPing = std::chrono::steady_clock::now();
      remoteTrace("(DB calls)Sending Ping message");
      writing = true;
      ws.async_ping(websocket::ping_data("heartbeatB"), [&](beast::error_code e) {
        writing = false;
        if (e) failed(e);
      });
    }
  }
  remoteTrace(text::format("(DB calls)websocketDidDisconnect %@", {std::to_string(closeStatus)}));
  return fail(closeStatus, closeText);
}

}  // namespace remote
