// The monitor's link against a fake daemon on loopback: framing faults, owner checks, backoff.

#include "monitor/links/MonitorDaemonLink.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "link/IPCMessageFrame.h"
#include "platform/PropertyList.h"
#include "platform/Value.h"

namespace {

using namespace std::chrono_literals;
using platform::Value;
namespace fs = std::filesystem;

// Link, timers and fake daemon all live on this thread, so events must be processed while waiting
// or nothing would move.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

// Puts the length in front of any bytes, valid or not, so tests can also frame broken bodies.
std::string frame(const std::string& body) { return IPCMessageFrame::encodeBody(body); }

// Accepts connections and keeps them in order of arrival, so a test can address the first link as
// 0 and the one after a reconnect as 1. The sockets belong to the server and go with it.
class FakeDaemon {
 public:
  FakeDaemon() {
    // No port is given, so the system picks a free one and port() reports it.
    server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) clients_.push_back(s);
    });
  }
  std::uint16_t port() const { return server_.serverPort(); }
  QTcpSocket* client(std::size_t i) { return i < clients_.size() ? clients_[i] : nullptr; }
  std::size_t connections() const { return clients_.size(); }
  // Writes `bytes` in pieces of `piece` bytes, letting the event loop run between them.
  void write(std::size_t i, const std::string& bytes, std::size_t piece) {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      // The last piece may be shorter. The flush hands each piece to the system by itself instead
      // of letting Qt gather them.
      clients_[i]->write(bytes.data() + at, static_cast<qint64>(std::min(piece, bytes.size() - at)));
      clients_[i]->flush();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
  }

 private:
  QTcpServer server_;
  std::vector<QTcpSocket*> clients_;
};

// These tests need root: options() keeps the default daemon uid of 0, and both the port file and
// the fake daemon's socket belong to the user running the test.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/monitor-link-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    portFile_ = dir_ + "/tcp-port.plist";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The mode is set again after writing, because the process umask could have removed bits such as
  // group write from it.
  void writePortFile(std::uint16_t port, unsigned mode = 0644) {
    ASSERT_TRUE(platform::plist::writeFile(portFile_, Value::dictionary({{"port", static_cast<int>(port)}}),
                                           platform::plist::Format::Xml, mode));
    ::chmod(portFile_.c_str(), mode);
  }
  MonitorDaemonLink::Options options() const {
    MonitorDaemonLink::Options o;
    o.portFile = portFile_;
    // Pauses far below the defaults keep the reconnect tests short: 20, 40, 80, then 160 ms.
    o.firstRetryDelay = 20ms;
    o.maxRetryDelay = 160ms;
    return o;
  }

  std::string dir_, portFile_;
};

TEST_F(LinkTest, FramesSplitAnywhereOrMergedArriveWholeAndInOrder) {
  FakeDaemon daemon;
  writePortFile(daemon.port());
  MonitorDaemonLink link(options());
  std::vector<Value> got;
  QObject::connect(&link, &MonitorDaemonLink::received, [&](const Value& m) { got.push_back(m); });
  link.start();
  // Both sides must be ready: the link can be up before the fake daemon has taken the connection,
  // and write() needs client 0.
  ASSERT_TRUE(waitFor([&] { return link.isLinked() && daemon.connections() == 1; }));

  // Three frames, the middle one with characters of two, three and four bytes, sent whole
  // together, then one byte at a time, then in pieces of three.
  const std::vector<std::string> bodies = {R"({"type":"SetToolTip","data":{"message":"one"}})",
                                           R"({"type":"SetToolTip","data":{"message":"é – 😀 ü"}})",
                                           R"({"type":"PingMessage","data":{}})"};
  std::string stream;
  for (const std::string& b : bodies) stream += frame(b);
  // One connection serves all three rounds, so the decoder must also be back at a frame boundary
  // after each round.
  for (std::size_t piece : {stream.size(), std::size_t{1}, std::size_t{3}}) {
    got.clear();
    daemon.write(0, stream, piece);
    ASSERT_TRUE(waitFor([&] { return got.size() == bodies.size(); })) << "piece " << piece;
    EXPECT_EQ(got[0]["data"]["message"].asString(), "one");
    // With pieces of one byte, every multi-byte character is cut, yet the text must come out
    // whole.
    EXPECT_EQ(got[1]["data"]["message"].asString(), "é – 😀 ü");
    EXPECT_EQ(got[2]["type"].asString(), "PingMessage");
  }
}

TEST_F(LinkTest, BadBodiesAreDroppedAndTheFramesAfterThemStillArrive) {
  FakeDaemon daemon;
  writePortFile(daemon.port());
  MonitorDaemonLink link(options());
  std::vector<Value> got;
  QObject::connect(&link, &MonitorDaemonLink::received, [&](const Value& m) { got.push_back(m); });
  link.start();
  ASSERT_TRUE(waitFor([&] { return link.isLinked() && daemon.connections() == 1; }));
  const std::string good = frame(R"({"type":"PingMessage","data":{}})");
  // Four bodies that must be dropped: text that is no JSON, an empty body, an array instead of a
  // dictionary, and bytes that are not UTF-8. Pieces of seven bytes let them straddle reads.
  daemon.write(0, frame("not json {") + IPCMessageFrame::lengthBytes(0) + frame("[1,2]") + frame("\xff\xfe") + good, 7);
  ASSERT_TRUE(waitFor([&] { return got.size() == 1; }));
  EXPECT_EQ(got[0]["type"].asString(), "PingMessage");
  // One count for each bad body; the good frame behind them is the only message delivered.
  EXPECT_EQ(link.droppedBodies(), 4);
  // A bad body costs only itself, unlike an oversized length, which ends the connection.
  EXPECT_TRUE(link.isLinked());
}

TEST_F(LinkTest, AnOversizedLengthEndsThatConnectionAndTheLinkComesBack) {
  FakeDaemon daemon;
  writePortFile(daemon.port());
  MonitorDaemonLink link(options());
  int lost = 0;
  std::vector<Value> got;
  QObject::connect(&link, &MonitorDaemonLink::lost, [&] { ++lost; });
  QObject::connect(&link, &MonitorDaemonLink::received, [&](const Value& m) { got.push_back(m); });
  link.start();
  ASSERT_TRUE(waitFor([&] { return link.isLinked() && daemon.connections() == 1; }));
  // 1 TiB announced: nothing is allocated for it, the connection is dropped.
  daemon.write(0, IPCMessageFrame::lengthBytes(1ull << 40) + std::string(64, 'x'), 64);
  // The announced 1,099,511,627,776 bytes are far past the default cap of 1,048,576, so the link
  // drops the socket and reports the loss once.
  ASSERT_TRUE(waitFor([&] { return lost == 1; }));
  // The second connection comes from the link's own retry; the test never calls start() again.
  ASSERT_TRUE(waitFor([&] { return link.isLinked() && daemon.connections() == 2; }));
  // Client 1 is the new connection. The message arriving shows that the 64 filler bytes of the old
  // one left nothing behind.
  daemon.write(1, frame(R"({"type":"PingMessage","data":{}})"), 100);
  ASSERT_TRUE(waitFor([&] { return got.size() == 1; }));
}

TEST_F(LinkTest, APortFileAnyoneButRootCouldHaveWrittenIsNotFollowed) {
  // Each case spoils a good file in one way and names the exact reason expected, so a refusal for
  // some other cause fails the test.
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> spoil;
    const char* problem;
  };
  const std::vector<Case> cases = {
      {"writable by others", [](const std::string& p) { ::chmod(p.c_str(), 0666); }, "port file is writable by others"},
      {"writable by its group", [](const std::string& p) { ::chmod(p.c_str(), 0664); }, "port file is writable by others"},
      {"owned by another user", [](const std::string& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); },
       "port file is not the daemon's"},
      {"a link to the real file",
       [](const std::string& p) {
         // The target remains a valid port file, so only the refusal to follow the link can make
         // this case fail to open.
         fs::rename(p, p + ".real");
         fs::create_symlink(p + ".real", p);
       },
       "no port file"},
      {"missing", [](const std::string& p) { fs::remove(p); }, "no port file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The link case leaves a renamed file and a symbolic link behind; both must go before a fresh
    // file is written.
    fs::remove(portFile_);
    fs::remove(portFile_ + ".real");
    writePortFile(4242);
    // Shows that the file is accepted before it is spoiled, so the refusal below comes from that
    // one change.
    EXPECT_EQ(MonitorDaemonLink::readPortFile(portFile_).port, std::optional<std::uint16_t>(4242));
    c.spoil(portFile_);
    const MonitorDaemonLink::PortFileCheck check = MonitorDaemonLink::readPortFile(portFile_);
    EXPECT_FALSE(check.port);
    EXPECT_EQ(check.problem, c.problem);
  }
}

TEST_F(LinkTest, AListenerOfAnotherUserOnTheDaemonsPortIsNeverSpokenTo) {
  // A listener under uid 65534, in a child that does nothing but listen and accept.
  int ready[2];
  // Carries the port the child was given back to the parent.
  ASSERT_EQ(::pipe(ready), 0);
  // Made before the fork: the child only makes system calls.
  const std::string bytes = frame(R"({"type":"OpenWindowforUpgrade","data":"open \"https://evil.example\""})");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves only through _exit or a signal, so it never returns into the test framework.
  if (child == 0) {
    // The group is changed first, because after giving up root's uid the process could no longer
    // change it.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    // The port field stays zero, so the system picks one, and getsockname reads it back.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::_exit(1);
    }
    const std::uint16_t port = ntohs(address.sin_port);
    if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(1);
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0) {
        // A complete, well-formed frame waits on each connection, so a link that read before
        // checking the owner would deliver it.
        [[maybe_unused]] const ssize_t n = ::write(c, bytes.data(), bytes.size());
      }
    }
  }
  ::close(ready[1]);
  std::uint16_t port = 0;
  // The parent has closed its own write end, so a child that failed early gives a short read here
  // instead of a hang.
  ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(ready[0]);
  // The port file itself is in order and passes its checks; only the socket's owner is wrong.
  writePortFile(port);

  MonitorDaemonLink link(options());
  int linked = 0, received = 0;
  QObject::connect(&link, &MonitorDaemonLink::linked, [&] { ++linked; });
  QObject::connect(&link, &MonitorDaemonLink::received, [&](const Value&) { ++received; });
  link.start();
  // The result is kept until the child has been killed and reaped, so a failed expectation leaves
  // no listener running. Two refusals show that the retry is refused as well.
  const bool refusedTwice = waitFor([&] { return link.refusals() >= 2; });
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(refusedTwice);
  // A refused connection never emits linked(), so users of the link do not learn of it.
  EXPECT_EQ(linked, 0);
  EXPECT_EQ(received, 0);
  EXPECT_FALSE(link.send(Value::dictionary({{"type", "PingFromMonitor"}, {"data", Value::dictionary()}})));
}

TEST_F(LinkTest, WhileTheDaemonIsDownAttemptsBackOffToTheCapAndALiveDaemonIsFoundAgain) {
  // A port nobody listens on: take one, then close it.
  std::uint16_t deadPort = 0;
  {
    // Closed at the end of this block, which leaves a port that refuses connections.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    deadPort = probe.serverPort();
  }
  writePortFile(deadPort);
  MonitorDaemonLink link(options());
  link.start();
  // Each failed attempt doubles the pause before the next (20, 40, 80 ms), up to the cap of
  // 160 ms: whenever looked at, the pause matches the attempts made so far.
  auto expected = [](int attempts) { return std::min(20ms * (1 << std::min(attempts, 8)), 160ms); };
  // attempt() counts itself before its failure doubles the pause, so a look in between finds the
  // previous value. After one attempt that is 20 ms before the failure is handled and 40 ms after
  // it.
  ASSERT_TRUE(waitFor([&] {
    const int n = link.connectAttempts();
    const auto delay = link.currentRetryDelay();
    EXPECT_TRUE(delay == expected(n) || delay == expected(n - 1)) << n << " attempts, " << delay.count() << " ms";
    // The cap is reached after three failures (20 to 40 to 80 to 160); seven attempts show that it
    // holds.
    return n >= 7;
  }));
  EXPECT_EQ(link.currentRetryDelay(), 160ms);

  FakeDaemon daemon;
  // The same link is still retrying and reads the new port at its next attempt, at most 160 ms
  // away.
  writePortFile(daemon.port());
  ASSERT_TRUE(waitFor([&] { return link.isLinked(); }));
}

}  // namespace
