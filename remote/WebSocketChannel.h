#pragma once
// The websocket of a session's websocket flow: one long-lived TLS websocket to the dashboard's
// notification server ("wss://host:port/ws/qarnnotify/<account>/<device>/"), reconnected 10 s
// after every drop while the session lives, is reachable and awake. Received frames (base64 of
// one JSON message) are handled one at a time on the channel's own thread; `sendString` may be
// called from any thread and is written by that thread. The server's certificate chain and host
// name are always verified.

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "remote/ChannelReadWriteOperation.h"

namespace remote {

class WebSocketChannel : public ChannelReadWriteOperation {
 public:
  explicit WebSocketChannel(const ChannelParams& params) : ChannelReadWriteOperation(params) {}

  void main() override;
  void sendString(const std::string& text);

  // URL and handshake headers of this channel (also for tests).
  std::string webSockUrl() const;
  std::vector<std::pair<std::string, std::string>> handshakeHeaders() const;
  // One received frame.
  void parseWebsocketResponse(const std::string& text);

  std::chrono::milliseconds pingInterval() const { return std::chrono::milliseconds(pingMs_.load()); }
  // Dashboard browsers that look at this machine ("list", "connected", "closed" messages).
  long long connectedBrowsersCount() const { return browsers_.load(); }
  // The wait after a drop (tests shorten it).
  void setReconnectDelay(std::chrono::milliseconds d) { reconnectDelay_ = d; }

 private:
  // One connection until it drops or the channel stops; the close status (0 when none).
  int runConnection();
  void parseProgressChannelData(const platform::Value& content, const std::string& bid);
  void reply(const std::string& bid, const std::string& channelType, const platform::Value& content);

  std::mutex outMutex_;
  std::deque<std::string> outgoing_;
  std::atomic<long long> pingMs_{0};
  std::atomic<long long> browsers_{0};
  std::chrono::milliseconds reconnectDelay_{std::chrono::seconds(10)};
};

}  // namespace remote
