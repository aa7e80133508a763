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
  // One decoded message, routed by its "channeltype"; replies go back through the websocket.
  void dispatchMessage(const platform::Value& message);
  // An unasked record for the dashboard ("bid" "dummy"); the record is built when none is given.
  void pushDataForChannel(const std::string& channel, const std::optional<platform::Value>& content);
  // The record a pull ("getsettings", ...) answers with, and the name the answer carries.
  std::optional<platform::Value> getDataForChannel(const std::string& pull);
  static std::optional<std::string> getChannelTypeFor(const std::string& pull);
  // The wait after a drop (tests shorten it).
  void setReconnectDelay(std::chrono::milliseconds d) { reconnectDelay_ = d; }

 private:
  // One connection until it drops or the channel stops; the close status (0 when none).
  int runConnection();
  void parseProgressChannelData(const platform::Value& content, const std::string& bid);
  // A message with "grp" or "cname": the item to dispatch when it passes, else none.
  virtual std::optional<platform::Value> parsePropagationdata(const platform::Value& message);
  // Handlers of records that the propagation merge owns.
  virtual void parseBackupSetData(const platform::Value& content, const std::string& type);
  virtual void parseAdoptdata(const platform::Value& content);
  virtual void parseDeleteComputerData(const platform::Value& content);
  virtual void getGroupNameForUser();
  void updatePropagationDataToPersistantStorageForChannelType(const std::string& type);
  void browserCount(const std::string& type, const platform::Value& content);
  void pingAndGroupRefresh(const platform::Value& content);
  void reply(const std::string& bid, const std::string& channelType, const platform::Value& content);

  std::mutex outMutex_;
  std::deque<std::string> outgoing_;
  std::atomic<long long> pingMs_{0};
  std::atomic<long long> browsers_{0};
  std::chrono::milliseconds reconnectDelay_{std::chrono::seconds(10)};
};

}  // namespace remote
