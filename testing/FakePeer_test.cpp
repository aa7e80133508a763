#include "testing/FakePeer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "link/IPCMessageFrame.h"

namespace {

using namespace std::chrono_literals;
using plomartest::FakePeer;
using platform::Value;

// A listening socket on an ephemeral loopback port that accepts one peer.
class OnePeerListener {
 public:
  OnePeerListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~OnePeerListener() {
    if (peer_ >= 0) ::close(peer_);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  bool accept() {
    peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return peer_ >= 0;
  }
  bool send(const std::string& bytes) {
    std::string_view rest(bytes);
    while (!rest.empty()) {
      const ssize_t n = ::send(peer_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int listener_ = -1;
  int peer_ = -1;
  std::uint16_t port_ = 0;
};

// A frame whose body is exactly `length` bytes of a JSON object with a "type".
std::string frameOfLength(std::uint64_t length) {
  const std::string head = R"({"type":"SetToolTip","data":")";
  const std::string tail = "\"}";
  return IPCMessageFrame::encodeBody(head + std::string(length - head.size() - tail.size(), 'x') + tail);
}

}  // namespace

// Announced as the monitor it reads no longer body than the monitor does; as the desktop
// application, what the application reads.
TEST(FakePeer, ReadsNoLongerBodyThanThePeerItPlays) {
  struct Case {
    const char* name;
    bool asMonitor;
    std::uint64_t length;
    FakePeer::ReadResult result;
  };
  const Case cases[] = {
      {"monitor at its cap", true, FakePeer::kMonitorMaxBodyLength, FakePeer::ReadResult::Frame},
      {"monitor over its cap", true, FakePeer::kMonitorMaxBodyLength + 1, FakePeer::ReadResult::BadFrame},
      {"application past the monitor's cap", false, 2 * FakePeer::kMonitorMaxBodyLength, FakePeer::ReadResult::Frame},
  };
  for (const Case& c : cases) {
    OnePeerListener daemon;
    FakePeer peer;
    ASSERT_TRUE(peer.connect(daemon.port())) << c.name;
    ASSERT_TRUE(daemon.accept()) << c.name;
    ASSERT_TRUE(peer.ping("u1", "alice", c.asMonitor)) << c.name;
    const std::string after = IPCMessageFrame::encodeBody(R"({"type":"StopSync","data":{}})");
    // Written from a thread of its own: more than the socket buffers hold.
    bool sent = false;
    std::thread writer([&] { sent = daemon.send(frameOfLength(c.length) + after); });
    Value message;
    EXPECT_EQ(peer.readFrame(message, 30s), c.result) << c.name;
    // Past a refused header nothing more is read.
    EXPECT_EQ(peer.readFrame(message, 30s), c.result == FakePeer::ReadResult::Frame ? FakePeer::ReadResult::Frame
                                                                                     : FakePeer::ReadResult::BadFrame)
        << c.name;
    peer.close();  // a writer held up by a refused frame ends
    writer.join();
    EXPECT_TRUE(sent || c.result != FakePeer::ReadResult::Frame) << c.name;
  }
}

// A body that is not a JSON object with a "type" is skipped; the frame after it is read.
TEST(FakePeer, SkipsABadBodyAndReadsTheNextFrame) {
  OnePeerListener daemon;
  FakePeer peer;
  ASSERT_TRUE(peer.connect(daemon.port()));
  ASSERT_TRUE(daemon.accept());
  ASSERT_TRUE(daemon.send(IPCMessageFrame::encodeBody("not json {") + IPCMessageFrame::lengthBytes(0) +
                          IPCMessageFrame::encodeBody("[1,2]") +
                          IPCMessageFrame::encodeBody(R"({"type":"operationProgress","progressType":6})")));
  Value message;
  EXPECT_EQ(peer.readFrame(message, 30s), FakePeer::ReadResult::BadFrame);
  EXPECT_EQ(peer.readFrame(message, 30s), FakePeer::ReadResult::BadFrame);
  EXPECT_EQ(peer.readFrame(message, 30s), FakePeer::ReadResult::BadFrame);
  ASSERT_EQ(peer.readFrame(message, 30s), FakePeer::ReadResult::Frame);
  EXPECT_EQ(message["progressType"].asInt(), 6);
}
