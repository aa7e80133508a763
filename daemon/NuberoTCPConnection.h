#pragma once
// One accepted connection of the local link. It reads frames and hands each message to its
// owner; it writes frames from any thread, each frame as one unit so frames never interleave.
// All socket work runs on the main loop (platform::mainIoContext()), which one thread runs.
//
// Reading ends (nothing more is handed on) after a frame of length 0 or a body that is not a
// message; the connection stays open, its bytes are read and discarded so that the peer's close
// is still noticed. A header announcing more than the frame cap closes the connection, and so
// does output that the peer leaves unread past the pending-output cap.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "link/IPCMessageFrame.h"
#include "foundation/accounts/UserDSSeams.h"
#include "platform/Value.h"

class NuberoTCPConnection : public PeerSocket, public std::enable_shared_from_this<NuberoTCPConnection> {
 public:
  using MessageHandler = std::function<void(const std::shared_ptr<NuberoTCPConnection>&, platform::Value message)>;
  using CloseHandler = std::function<void(const std::shared_ptr<NuberoTCPConnection>&)>;

  // The longest body the daemon reads from a peer; a peer announcing more is closed.
  static constexpr std::uint64_t kMaxBodyLength = 64ull * 1024 * 1024;
  // Output queued for a peer and not yet taken by the socket, at most.
  static constexpr std::size_t kMaxPendingOutput = 8 * 1024 * 1024;

  // Takes an accepted socket; looks up the peer's user id and account now.
  static std::shared_ptr<NuberoTCPConnection> adopt(boost::asio::ip::tcp::socket socket,
                                                    std::uint64_t maxBodyLength = kMaxBodyLength,
                                                    std::size_t maxPendingOutput = kMaxPendingOutput);
  ~NuberoTCPConnection() override;
  NuberoTCPConnection(const NuberoTCPConnection&) = delete;
  NuberoTCPConnection& operator=(const NuberoTCPConnection&) = delete;

  // Starts reading (on the main loop). `onMessage` gets every whole message (a dictionary with a
  // string "type" and a "data" value); `onClose` runs once, when the connection has closed.
  void start(MessageHandler onMessage, CloseHandler onClose);

  // PeerSocket: any thread. Written after every frame queued before it on this connection;
  // discarded once the connection has closed. A frame that would take the unread output past
  // the cap closes the connection instead (with a daemon trace line). Frames written on the main
  // loop while a read's messages are handled leave once those messages are done.
  std::uint16_t localPort() const override { return localPort_; }
  void writeFrame(const std::string& lengthBytes, long lengthTag, const std::string& body, long bodyTag) override;
  // Frames `message` (a dictionary) and writes it; false when it is not a dictionary.
  bool sendMessage(const platform::Value& message, long tag);
  // PeerSocket: main loop only. A replay's frames are left out only while they are still held in
  // the queue (while a read's messages are handled, or behind a write in progress).
  void beginReplay() override;
  void endReplay() override;
  void settleReplay() override;

  std::uint16_t remotePort() const { return remotePort_; }
  // The user id of the connecting process; nothing when the kernel's tables did not say.
  std::optional<uid_t> peerUid() const { return peerUid_; }
  // The account of that user id ("" when unknown or without an account).
  const std::string& peerAccount() const { return peerAccount_; }
  bool isRootPeer() const override { return peerUid_ && *peerUid_ == 0; }

  bool isOpen() const { return open_.load(); }
  // False once reading has ended (length 0 or a bad body).
  bool isReading() const { return reading_.load(); }
  // Closes the connection (any thread); onClose follows on the main loop.
  void close();
  // The same at once: on the main loop, or while the main loop is not running.
  void closeNow() { finish(); }

 private:
  NuberoTCPConnection(boost::asio::ip::tcp::socket socket, std::uint64_t maxBodyLength, std::size_t maxPendingOutput);
  void readMore();
  void onRead(const boost::system::error_code& error, std::size_t count);
  // Counts `frame` against the pending-output cap and queues it on the main loop.
  void queueFrame(std::string frame);
  void enqueue(std::string frame);
  void writeNext();
  // outBuffers_ = every queued frame, the front one from frontWritten_ on.
  void gatherQueued();
  // Takes `count` written bytes off the front of the queue.
  void dropWritten(std::size_t count);
  void finish();
  // Ends the loop's pass over the reads that were ready together: the traces held meanwhile are
  // written, then every connection that got frames during its reads writes them.
  static void endPass();
  static void releaseHeld();
  friend struct HoldWrites;

  boost::asio::ip::tcp::socket socket_;
  IPCMessageFrame::Decoder decoder_;
  std::deque<std::string> writeQueue_;  // main loop only
  const std::size_t maxPendingOutput_;
  std::atomic<std::size_t> pendingOutput_{0};  // bytes handed to writeFrame and not yet written
  std::atomic<bool> outputOverflowed_{false};
  std::atomic<std::uint64_t> framesQueued_{0};  // every frame taken by queueFrame (any thread)
  // Main loop only: the replay being made (from which count and queue place), the frames of the
  // last one the peer holds, and the count when its answer was settled.
  bool replayOpen_ = false;
  bool replayHeld_ = false;
  std::uint64_t replayFrom_ = 0;
  std::size_t replayAt_ = 0;
  std::optional<std::vector<std::string>> lastReplay_;
  std::optional<std::uint64_t> settledAt_;
  bool writing_ = false;                // main loop only
  bool held_ = false;                   // main loop only: queued frames wait for the end of a read pass
  std::size_t frontWritten_ = 0;        // main loop only: bytes of the front frame already written
  std::vector<boost::asio::const_buffer> outBuffers_;  // main loop only: the frames being written
  MessageHandler onMessage_;
  CloseHandler onClose_;
  std::uint16_t localPort_ = 0;
  std::uint16_t remotePort_ = 0;
  std::optional<uid_t> peerUid_;
  std::string peerAccount_;
  std::atomic<bool> open_{true};
  std::atomic<bool> reading_{true};
  bool finished_ = false;  // main loop only
};

// What a peer may ask for is NuberoTCPServer::peerVerdict's to say.
inline bool isRootPeer(const NuberoTCPConnection& connection) { return connection.isRootPeer(); }
