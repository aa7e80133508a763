#pragma once
// A stand-in for the desktop application (or the monitor) on the local link: it finds the daemon
// through the port file, connects to 127.0.0.1, sends frames (8-byte little-endian length and a
// JSON body) or raw bytes, and reads frames with a time-out. It frames with the link's own code
// and reads no longer body than the peer it plays: the monitor once it announces itself with
// "PingFromMonitor", the desktop application otherwise. Blocking sockets; one FakePeer is used
// from one thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "link/IPCMessageFrame.h"
#include "platform/Value.h"

namespace plomartest {

class FakePeer {
 public:
  enum class ReadResult { Frame, TimedOut, Closed, BadFrame };

  // The longest body each peer it plays reads: the monitor's cap, and the desktop application's,
  // which reads with the same frame rules as the daemon.
  static constexpr std::uint64_t kMonitorMaxBodyLength = 1024 * 1024;
  static constexpr std::uint64_t kApplicationMaxBodyLength = 64ull * 1024 * 1024;

  FakePeer() = default;
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  // The port in the daemon's port file ({"port": n} property list); nothing when unreadable.
  static std::optional<std::uint16_t> readPortFile(const std::string& path);

  bool connect(std::uint16_t port);
  bool connectWithPortFile(const std::string& path);
  // Connects once the port file names a port that accepts a connection; false after `limit`.
  bool connectWhenListening(const std::string& portFile, std::chrono::milliseconds limit);
  bool isConnected() const { return fd_ >= 0; }
  std::uint16_t localPort() const;  // this end's port (0 when not connected)

  // One frame of `message` (compact JSON); {"type": type, "data": data} for sendMessage.
  bool sendFrame(const platform::Value& message);
  bool sendMessage(const std::string& type, const platform::Value& data);
  // "PingFromMonitor" (monitor) or "PingMessage" (application) for the user and profile.
  bool ping(const std::string& user, const std::string& profile, bool asMonitor);
  // Bytes exactly as given (bad-input tests).
  bool sendRaw(std::string_view bytes);
  static std::string frameBytes(std::string_view body);  // length bytes + body

  // Waits up to `timeout` for one whole frame. A frame whose body is not a JSON object with a
  // "type" is BadFrame and skipped; a header over the cap is BadFrame and ends reading.
  ReadResult readFrame(platform::Value& message, std::chrono::milliseconds timeout);
  std::optional<platform::Value> readFrame(std::chrono::milliseconds timeout);
  // Waits for a frame whose "type" is `type`, skipping others; nothing on time-out or close.
  std::optional<platform::Value> readFrameOfType(const std::string& type, std::chrono::milliseconds timeout);
  // Sends a "clientCoreOperation" request and returns its completion ("operationProgress" of
  // type 6); asks again while the daemon refuses it because it is still recording the previous
  // operation's end. `timeout` bounds each wait for a frame.
  std::optional<platform::Value> runOperation(const platform::Value& request, std::chrono::milliseconds timeout);
  // True when the other end closes within `timeout` (frames arriving meanwhile are dropped).
  bool waitForClose(std::chrono::milliseconds timeout);

  void shutdownWrite();
  void close();

 private:
  // Up to `size` bytes once the socket has some; 0 on time-out or close (`closed` says which).
  std::size_t receive(char* buffer, std::size_t size, std::chrono::steady_clock::time_point deadline, bool& closed);
  void playPeer(std::uint64_t maxBodyLength);
  IPCMessageFrame::Decoder freshDecoder() const { return IPCMessageFrame::Decoder(maxBodyLength_, false, false); }

  int fd_ = -1;
  std::uint64_t maxBodyLength_ = kApplicationMaxBodyLength;
  IPCMessageFrame::Decoder decoder_ = freshDecoder();  // bytes read but not yet taken as a frame
};

}  // namespace plomartest
