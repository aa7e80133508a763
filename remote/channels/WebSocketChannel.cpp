#include "remote/channels/WebSocketChannel.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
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
#include "remote/store/PersistentStorageReadWrite.h"

namespace remote {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace text = platform::text;
using tcp = asio::ip::tcp;

void remoteTrace(const std::string& line) { platform::trace(platform::TraceKind::Remote, line, true); }

std::string b64(const std::string& s) { return HVUtility::getBase64EncodedStringFromString(s); }
std::string urlB64(const std::string& s) {
  std::string out = b64(s);
  for (std::size_t at = out.find('/'); at != std::string::npos; at = out.find('/', at + 12)) out.replace(at, 1, "E8BE070AD808");
  return out;
}
std::string lower(const std::string& s) { return HVUtility::modifyHalvernUserName(s); }

constexpr std::size_t kMessageLimit = 4 * 1024 * 1024;

}  // namespace

std::string WebSocketChannel::webSockUrl() const {
  const std::string user = lower(userName()), parent = lower(parentName());
  const bool sub = !parent.empty() && parent != user;
  const std::string account = sub ? urlB64(parent) + "/" + urlB64(user) : urlB64(user);
  return "wss://" + serverIP() + ":" + portNo() + "/ws/qarnnotify/" + account + "/" + urlB64(macId()) + "_" +
         profileName() + "/";
}

std::vector<std::pair<std::string, std::string>> WebSocketChannel::handshakeHeaders() const {
  const std::string user = lower(userName()), parent = lower(parentName());
  const bool sub = !parent.empty() && parent != user;
  const std::string aname = parent.empty() ? user : parent;
  std::vector<std::pair<std::string, std::string>> h = {
      {"client", DeploymentSettings::stringValue("WebsocketClientId").value_or("")},
      {"cname", user},
      {"pname", profileName()},
      {"aname", aname},
      {"mid", macId()},
      {"anameb64", urlB64(aname)}};
  if (ChannelSession* s = connectedChannelDelegates()) {
    const std::string st = s->serverTime();
    if (!st.empty()) h.emplace_back("st", st);
    else remoteTrace(text::format("Websocket failed to add ST as it's null for user %@ for profile %@", {userName(), profileName()}));
  }
  if (sub) h.emplace_back("cnameb64", b64(user));
  return h;
}

void WebSocketChannel::sendString(const std::string& frame) {
  std::lock_guard<std::mutex> lock(outMutex_);
  if (outgoing_.size() < 1000) outgoing_.push_back(frame);
}

void WebSocketChannel::reply(const std::string& bid, const std::string& channelType, const platform::Value& content) {
  const platform::Value frame = platform::Value::dictionary({{"bid", bid}, {"channeltype", channelType}, {"content", content}});
  sendString(b64(platform::json::serialize(frame)));
}

void WebSocketChannel::main() {
  ChannelSession* session = connectedChannelDelegates();
  if (!session) return;
  while (!stopOperation() && !session->stopOperation()) {
    remoteTrace(text::format("Websocket channel Connect. \t\t\t User: %@ Profile: %@ Parent:%@",
                             {userName(), profileName(), parentName()}));
    const int status = runConnection();
    session->setIsRemoteAccessStarted(false);
    if (waitUnlessStopped(reconnectDelay_)) break;
    if (status == 4009) session->resetServerTime();
    if (!session->isNetworkReachability() || !session->isMachineAwake()) break;
    session->setIsRemoteAccessStarted(true);
    session->registerAgainIfUnregistered();
    if (stopOperation() || session->stopOperation()) break;
    remoteTrace(text::format("Reconnecting websocket for user %@ for profile %@ str %@",
                             {userName(), profileName(), urlEncode::encodePerRequirement(webSockUrl())}));
  }
  remoteTrace(text::format("Websocket disconnected for  User: %@ Profile: %@", {userName(), profileName()}));
}

int WebSocketChannel::runConnection() {
  pingMs_ = 0;  // a drop ends the keep-alive; the next "timeout" message starts it again
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  tls.set_default_verify_paths();
  const std::string extra = URLTransfer::extraCABundleFile();
  boost::system::error_code ec;
  if (!extra.empty()) tls.load_verify_file(extra, ec);
  tls.set_verify_mode(asio::ssl::verify_peer);
  websocket::stream<beast::ssl_stream<tcp::socket>> ws(io, tls);
  ws.read_message_max(kMessageLimit);
  ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(serverIP()));
  SSL_set_tlsext_host_name(ws.next_layer().native_handle(), serverIP().c_str());

  int closeStatus = 0;
  bool open = false, failed = false, writing = false;
  beast::flat_buffer buffer;
  const std::string url = webSockUrl();
  const std::string target = url.substr(url.find('/', 6));
  const auto headers = handshakeHeaders();
  const std::string origin = DeploymentSettings::stringValue("PublicWebSiteURL").value_or("");
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
    if (!origin.empty()) req.set(beast::http::field::origin, origin);
  }));
  // A silent peer is probed and, without an answer, dropped: no read waits forever.
  ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), std::chrono::seconds(100), true});

  std::function<void()> readNext;
  readNext = [&] {
    ws.async_read(buffer, [&](beast::error_code e, std::size_t) {
      if (e) {
        failed = true;
        // The close frame's code counts however the connection ended after it (a server may
        // end TLS without close_notify).
        if (ws.reason().code != websocket::close_code::none) closeStatus = ws.reason().code;
        remoteTrace(text::format("(Memory calls connection) websocket is disconnected : %@ for user %@ for profile %@ str: %@",
                                 {e.message(), userName(), profileName(), urlEncode::encodePerRequirement(url)}));
        return;
      }
      const std::string frame = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      parseWebsocketResponse(frame);
      readNext();
    });
  };

  tcp::resolver resolver(io);
  const auto endpoints = resolver.resolve(serverIP(), portNo(), ec);
  if (ec) return 0;
  asio::async_connect(beast::get_lowest_layer(ws), endpoints, [&](beast::error_code e, const tcp::endpoint&) {
    if (e) { failed = true; return; }
    ws.next_layer().async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e2) {
      if (e2) {
        failed = true;
        remoteTrace(text::format("(Memory calls connection) websocket is disconnected : %@ for user %@ for profile %@ str: %@",
                                 {e2.message(), userName(), profileName(), urlEncode::encodePerRequirement(url)}));
        return;
      }
      ws.async_handshake(serverIP() + ":" + portNo(), target, [&](beast::error_code e3) {
        if (e3) { failed = true; return; }
        open = true;
        ws.text(true);
        remoteTrace(text::format("(Memory calls connection) websocket is connected : for user %@ for profile %@ str: %@",
                                 {userName(), profileName(), urlEncode::encodePerRequirement(url)}));
        readNext();
      });
    });
  });

  auto lastPing = std::chrono::steady_clock::now();
  const auto connectDeadline = lastPing + std::chrono::seconds(30);
  std::string pending;
  while (!failed) {
    io.run_for(std::chrono::milliseconds(100));
    if (!open && std::chrono::steady_clock::now() > connectDeadline) return 0;  // a connect that never completes
    ChannelSession* session = connectedChannelDelegates();
    if (stopOperation() || (session && session->stopOperation())) {
      if (open) ws.async_close(websocket::close_code::normal, [](beast::error_code) {});
      io.run_for(std::chrono::seconds(2));
      return 1000;
    }
    if (!open || writing) continue;
    {
      std::lock_guard<std::mutex> lock(outMutex_);
      if (!outgoing_.empty()) {
        pending = std::move(outgoing_.front());
        outgoing_.pop_front();
      }
    }
    if (!pending.empty()) {
      writing = true;
      ws.async_write(asio::buffer(pending), [&](beast::error_code e, std::size_t) {
        writing = false;
        pending.clear();
        if (e) failed = true;
      });
      continue;
    }
    const long long ping = pingMs_.load();
    if (ping > 0 && std::chrono::steady_clock::now() - lastPing >= std::chrono::milliseconds(ping)) {
      lastPing = std::chrono::steady_clock::now();
      writing = true;
      remoteTrace("(Memory calls connection)Sending Ping message");
      ws.async_ping(websocket::ping_data("heartbeat"), [&](beast::error_code e) {
        writing = false;
        if (e) failed = true;
      });
    }
  }
  return closeStatus;
}

void WebSocketChannel::parseWebsocketResponse(const std::string& frame) {
  const std::optional<std::string> bytes = urlEncode::base64DecodeString(frame);
  if (!bytes) {
    remoteTrace(text::format("Error parsing websock string(memory calls) : %@ for   User: %@ Profile: %@",
                             {frame.substr(0, 200), userName(), profileName()}));
    return;
  }
  const std::optional<platform::Value> message = platform::json::parse(*bytes);
  const std::string type = message ? (*message)["channeltype"].toString() : std::string();
  if (type == "heartbeat") return;
  remoteTrace(text::format("Websocket channel  Recieved string:%@ User: %@ Profile: %@ ", {*bytes, userName(), profileName()}));
  if (!message || !message->isDictionary()) return;
  platform::Value item = *message;
  bool merged = false;
  if (item.contains("grp") || item.contains("cname")) {
    if (refusedWhileDisabled()) return;
    std::optional<platform::Value> passed = parsePropagationdata(item);
    if (!passed) return;
    item = *passed;
    merged = true;
  }
  if (item.size() == 0) return;
  // The merge has tested the locks of a propagated item by its channel; its handler does not again.
  if (merged && channelIsAdministrators()) passedLocksOn_ = std::this_thread::get_id();
  dispatchMessage(item);
  passedLocksOn_ = std::thread::id();
  if (item.contains("grp") || item.contains("cname"))
    updatePropagationDataToPersistantStorageForChannelType(item["channeltype"].toString());
}

void WebSocketChannel::parseProgressChannelData(const platform::Value& content, const std::string& bid) {
  if (!content.isDictionary() || !content.contains("backupsetname")) return;
  if (!isForThisSession(content)) return;
  const std::string set = content["backupsetname"].toString();
  if (set == "Default BackupSet_" + profileName()) {
    remoteTrace(text::format("Online Backup Started/  \t\t\tbrowser: %@ User: %@ Profile: %@ ", {bid, userName(), profileName()}));
    performAction(0, platform::Value::dictionary({{"operationType", 0}, {"operationStartType", 0}, {"operationDetailedType", 0}}));
  } else if (set == "LocalBackupSet_" + profileName()) {
    remoteTrace(text::format("Local Backup Started/  \t\t\tbrowser: %@ User: %@ Profile: %@ ", {bid, userName(), profileName()}));
    performAction(0, platform::Value::dictionary({{"operationType", 1}, {"operationStartType", 0}, {"operationDetailedType", 8}}));
  }
}

bool WebSocketChannel::shouldAcceptDataForLockForOptype(const std::string& optype, const std::string& backupset) {
  return passedLocksOn_.load() == std::this_thread::get_id() ||
         ChannelReadWriteOperation::shouldAcceptDataForLockForOptype(optype, backupset);
}

}  // namespace remote
