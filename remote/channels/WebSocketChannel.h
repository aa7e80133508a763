#pragma once
// The websocket of a session's websocket flow: one long-lived TLS websocket to the dashboard's
// notification server ("wss://host:port/ws/qarnnotify/<account>/<device>/"), reconnected 10 s
// after every drop while the session lives, is reachable and awake. Received frames (base64 of
// one JSON message) are handled one at a time on the channel's own thread; `sendString` may be
// called from any thread and is written by that thread. The server's certificate chain and host
// name are always verified.

#include <atomic>
#include <thread>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "remote/channels/ChannelReadWriteOperation.h"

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

  // --- The propagation merge (PropagationMerge.cpp) ------------------------------------------
  // A dashboard change made once for groups of machines or named users ("grp", "cname"): the
  // item to dispatch when it is meant for this machine and holds a change newer than the one
  // applied and not locked against the user, else none. Every accepted field takes its plain value.
  virtual std::optional<platform::Value> parsePropagationdata(const platform::Value& message);
  // True when the account of this channel is its own administrator (no parent account, or the
  // parent is the account): its items pass the locks and may change them.
  bool channelIsAdministrators() const;
  // A direct dashboard command meets the locks; an item the merge passed on the administrator's
  // channel has met them there.
  bool shouldAcceptDataForLockForOptype(const std::string& optype, const std::string& backupset) override;
  // Each object element of the content with every member whose text is a JSON object replaced
  // by that object; other elements are left out.
  static platform::Value fetchValuesFromContent(const platform::Value& content);
  // The propagated partial exclusions ahead of the local ones they do not override, joined by CR LF.
  std::string mergeCurrentPartialExcludePathsWithPropagatedPaths(const platform::Value& propagated);
  // The propagated full exclusions (less the built-in ones) and the local ones they do not override.
  std::vector<std::string> mergeFullExcludePaths(const std::vector<std::string>& propagated);
  // The user's local lists as entries (pattern or path, then its flag); none without an entry.
  std::optional<std::vector<std::string>> getCurrentPartialExcludePaths();
  std::optional<std::vector<std::string>> getCurrentUserSpecifiedFullExcludePaths();
  // A propagated set ({"path", "chk"} entries, or their JSON text) merged into the current set of
  // `setType` ("OnlineBackupSet", "LocalBackupSet"): the entries to apply. A path that would add
  // something outside the profile's home and its mounted volumes is refused and named.
  platform::Value appendToExistingBackupset(const platform::Value& content, const std::string& setType,
                                            const std::string& channelType);
  // The current set's entries {"path", "size", "count"}, paths standardised.
  platform::Value getExistingBackupSetWithCountAndSizeForBackupSetType(const std::string& setType);
  static platform::Value getFinalBackupSetDictionary(const std::vector<std::string>& finalSet,
                                                     const platform::Value& existing);
  // Replaces the set of `type` ("defaultbackupset", "localbackupset") by the content's paths.
  virtual void parseBackupSetData(const platform::Value& content, const std::string& type);
  // Linux mounts no boot volume below the media roots: a path stands as it is.
  static std::string removeCurrentVolumePathComponent(const std::string& path);
  // The dashboard says this machine's backup was adopted by another: its operations stop.
  virtual void parseAdoptdata(const platform::Value& content);
  // A lock text from the dashboard: written to the user's lock details, the applications told.
  void parseLockData(const std::string& lockText);

 private:
  // One connection until it drops or the channel stops; the close status (0 when none).
  int runConnection();
  void parseProgressChannelData(const platform::Value& content, const std::string& bid);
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
  // The thread dispatching an item the merge passed on the administrator's channel, while it does.
  std::atomic<std::thread::id> passedLocksOn_{};
};

}  // namespace remote
