/*
 * Plays one end of the local link over a single blocking loopback socket. Sending frames a JSON
 * value and writes it whole; reading alternates between asking the decoder for a frame and
 * receiving more bytes straight into its buffer. The waiting calls turn their time-out into a
 * deadline on the steady clock, so retries and partial reads don't extend it. The decoder's state
 * belongs to one connection and is renewed by close(), while the body cap set by the last ping
 * outlives a reconnect.
 */
#include "testing/FakePeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/Json.h"
#include "platform/PropertyList.h"

namespace plomartest {

FakePeer::~FakePeer() { close(); }

std::optional<std::uint16_t> FakePeer::readPortFile(const std::string& path) {
  const std::optional<platform::Value> plist = platform::plist::readFile(path);
  // The range is checked before the narrowing cast: 65537 would otherwise come out as port 1.
  if (!plist || !(*plist)["port"].isInteger()) return std::nullopt;
  const std::int64_t port = (*plist)["port"].asInt();
  if (port <= 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

bool FakePeer::connect(std::uint16_t port) {
  // A second connect() drops the earlier connection together with any half-read frame.
  close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Closing here puts fd_ back to -1, so isConnected() doesn't report a socket that never
    // connected.
    close();
    return false;
  }
  // Without Nagle's delay a small frame leaves at once instead of waiting for the previous one to
  // be acknowledged.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

bool FakePeer::connectWithPortFile(const std::string& path) {
  const auto port = readPortFile(path);
  return port && connect(*port);
}

bool FakePeer::connectWhenListening(const std::string& portFile, std::chrono::milliseconds limit) {
  // The port file is read again on each try, so a file that appears late or changes its port is
  // picked up. At least one try is made, even with a zero limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!connectWithPortFile(portFile)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::uint16_t FakePeer::localPort() const {
  if (fd_ < 0) return 0;
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

std::string FakePeer::frameBytes(std::string_view body) { return IPCMessageFrame::encodeBody(body); }

bool FakePeer::sendRaw(std::string_view bytes) {
  if (fd_ < 0) return false;
  // send() may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL turns
  // a closed peer into a false result instead of a SIGPIPE that would end the test program. After
  // false, some bytes may already have gone out.
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool FakePeer::sendFrame(const platform::Value& message) {
  // Announcing itself makes this the monitor or the desktop application from here on.
  const std::string type = message.isDictionary() ? message["type"].asString() : std::string();
  // The cap changes before the ping goes out, so that the answer to it is already read under the
  // new one.
  if (type == "PingFromMonitor") playPeer(kMonitorMaxBodyLength);
  if (type == "PingMessage") playPeer(kApplicationMaxBodyLength);
  return sendRaw(frameBytes(platform::json::serialize(message, false)));
}

// When a frame is partly read, the current decoder stays and the new cap takes hold with the next
// fresh decoder, made by close() or waitForClose().
void FakePeer::playPeer(std::uint64_t maxBodyLength) {
  if (maxBodyLength == maxBodyLength_) return;
  maxBodyLength_ = maxBodyLength;
  // Between frames only: a frame begun under one cap is read under it.
  if (decoder_.buffered() == 0 && decoder_.bytesWanted() == IPCMessageFrame::kHeaderSize) decoder_ = freshDecoder();
}

bool FakePeer::sendMessage(const std::string& type, const platform::Value& data) {
  return sendFrame(platform::Value::dictionary({{"type", type}, {"data", data}}));
}

bool FakePeer::ping(const std::string& user, const std::string& profile, bool asMonitor) {
  return sendMessage(asMonitor ? "PingFromMonitor" : "PingMessage",
                     platform::Value::dictionary({{"nuberoUserName", user}, {"profileName", profile}}));
}

// Returning 0 with `closed` false means time-out, or a poll() failure other than an interruption.
// A recv() error such as a reset counts as closed.
std::size_t FakePeer::receive(char* buffer, std::size_t size, std::chrono::steady_clock::time_point deadline,
                              bool& closed) {
  closed = false;
  for (;;) {
    if (fd_ < 0) {
      closed = true;
      return 0;
    }
    // The cast rounds down, so with less than a millisecond left, say 0.9 ms, this is 0 and counts
    // as timed out. It is recomputed on each pass because a signal can interrupt poll() or recv().
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return 0;
    const ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed = true;
      return 0;
    }
    return static_cast<std::size_t>(n);
  }
}

FakePeer::ReadResult FakePeer::readFrame(platform::Value& message, std::chrono::milliseconds timeout) {
  using Status = IPCMessageFrame::Decoder::Status;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The decoder is asked first: one read can bring several frames, and those already buffered
    // are returned without touching the socket, even when the time-out is zero.
    const Status status = decoder_.next(message);
    if (status == Status::Frame) return ReadResult::Frame;
    if (status != Status::NeedMore) return ReadResult::BadFrame;
    const std::span<char> room = decoder_.space(65536);
    bool closed = false;
    const std::size_t n = receive(room.data(), room.size(), deadline, closed);
    if (n == 0) return closed ? ReadResult::Closed : ReadResult::TimedOut;
    decoder_.commit(n);
  }
}

std::optional<platform::Value> FakePeer::readFrame(std::chrono::milliseconds timeout) {
  platform::Value message;
  if (readFrame(message, timeout) != ReadResult::Frame) return std::nullopt;
  return message;
}

std::optional<platform::Value> FakePeer::readFrameOfType(const std::string& type, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Each skipped frame uses up part of the one time-out, so a steady stream of other types can't
    // keep this waiting past the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    platform::Value message;
    const ReadResult result = readFrame(message, left);
    if (result == ReadResult::Frame && message["type"].asString() == type) return message;
    if (result == ReadResult::Closed || result == ReadResult::TimedOut) return std::nullopt;
  }
}

std::optional<platform::Value> FakePeer::runOperation(const platform::Value& request,
                                                      std::chrono::milliseconds timeout) {
  // A refused request is sent again after 100 ms, at most 50 times in all, which makes about five
  // seconds of pauses. Frames of other types that arrive meanwhile are dropped by
  // readFrameOfType().
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (!sendMessage("clientCoreOperation", request)) return std::nullopt;
    for (;;) {
      std::optional<platform::Value> frame = readFrameOfType("operationProgress", timeout);
      if (!frame) return std::nullopt;
      // Progress of another type is passed over, and the wait for the next frame starts again with
      // the full `timeout`.
      if ((*frame)["progressType"].asInt() != 6) continue;
      if ((*frame)["operationData"]["isRefused"].asBool()) break;
      return frame;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

bool FakePeer::waitForClose(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // What was buffered is dropped, since the bytes read below bypass the decoder and would leave it
  // in the middle of a frame.
  decoder_ = freshDecoder();
  char buffer[65536];
  for (;;) {
    bool closed = false;
    if (receive(buffer, sizeof buffer, deadline, closed) > 0) continue;
    return closed;
  }
}

// Half-closes the connection: the other end reads end of stream, while frames it still sends can
// be read here.
void FakePeer::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void FakePeer::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  decoder_ = freshDecoder();
}

}  // namespace plomartest
