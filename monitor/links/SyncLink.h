#pragma once
// The monitor's end of the link to the user's own sync program. Each end listens on a Unix
// socket in the user's runtime folder (else the account's notification folder) named after itself ("SyncMD<machine><login>" for the
// monitor, "SyncDM<machine><login>" for the sync program). A message is the array
// [text, number as decimal text, sender name, receiver name], sent as a 4-byte big-endian length
// followed by that many bytes of JSON. Both directions accept only a peer of the same uid.

#include <QObject>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Value.h"

class QLocalServer;
class QLocalSocket;

class MessageSendingModule : public QObject {
  Q_OBJECT

 public:
  static constexpr std::size_t kMaxMessageBytes = 64 * 1024;
  static constexpr int kTimeoutSeconds = 3;
  static constexpr std::size_t kMaxQueued = 256;

  // Called on the main thread with every well-formed incoming message.
  using Delegate = std::function<void(const platform::Value& message)>;

  MessageSendingModule();
  // Teardown: stops listening, removes its socket; messages already queued still go out.
  ~MessageSendingModule() override;

  // "SyncMD"/"SyncDM" + machine identifier + login name; "" when either is unknown or unsafe.
  static std::string monitorName();
  static std::string peerName();
  // The socket of `name` in the user's runtime folder, or without one in the account's
  // notification folder; "" when neither is the user's own and private.
  static std::string socketPath(const std::string& name);
  // One frame of the wire form; nullopt when the message is larger than the limit.
  static std::optional<std::string> encode(const platform::Value& message);

  // Listens under `local` and sends to `remote`. False when the name cannot be served (the
  // module still sends, as a taken name allows).
  bool setupConnection(const std::string& local, const std::string& remote);
  void setDelegate(Delegate delegate) { delegate_ = std::move(delegate); }
  // Queues [text, number, local, remote] on the sender thread; never waits.
  void sendIPCMessage(const std::string& text, int number);

  const std::string& getLocalHost() const { return localhost_; }
  const std::string& getRemoteHost() const { return remotehost_; }
  bool listening() const;
  int refusedPeers() const { return refusedPeers_; }

 private:
  void acceptPeer();
  void readPeer(QLocalSocket* socket);
  void startSender();
  void sendMessageInternal(const std::string& frame);

  std::string localhost_, remotehost_;
  Delegate delegate_;
  std::unique_ptr<QLocalServer> localPort_;
  int refusedPeers_ = 0;
  unsigned long socketInode_ = 0;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool shouldKeepRunning_ = true;
  std::thread senderThread_;
  int remoteFd_ = -1;  // sender thread only
};
