// Round trips of a ping-sized frame through the local link, beside a C loopback TCP echo of the
// same frame (TCP_NODELAY, one round trip at a time per connection) as the floor. Every client,
// of the floor and of ours, is the same blocking C client, so only the serving side differs:
//  - one connection: a peer sends "PingFromMonitor" to an in-process listener whose delegate
//    answers on the main loop, as the dispatcher does, and waits for the answer;
//  - 50 connections pinging at once against the same listener. Its floor is a C echo that serves
//    all 50 from one thread (epoll), as our listener serves every peer from its one main loop; 50
//    echo threads, one per connection, are shown beside it for reference;
//  - 50 peers pinging the real daemon program at once as desktop applications, each waiting for
//    the daemon's answer to its own ping.
// An iteration is one round trip of one connection in every case.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchRatio.h"
#include "daemon/NuberoTCPServer.h"
#include "foundation/accounts/UserDS.h"
#include "platform/Dispatch.h"
#include "platform/PropertyList.h"
#include "platform/Process.h"
#include "testing/FakePeer.h"
#include "testing/TempKeyTable.h"

#ifndef PLOMAR_DAEMON_PROGRAM
#error "PLOMAR_DAEMON_PROGRAM must name the daemon program"
#endif

namespace {

using namespace std::chrono_literals;
using platform::Value;
using plomartest::FakePeer;

constexpr int kPeers = 50;

const std::string& pingFrame() {
  static const std::string frame = FakePeer::frameBytes(
      R"({"type":"PingFromMonitor","data":{"nuberoUserName":"user@example.com","profileName":"alice"}})");
  return frame;
}

// One key table for the run: the in-process listener and the real daemon write their port files
// and traces under it.
plomartest::TempKeyTable& keyTable() {
  static plomartest::TempKeyTable table;
  return table;
}

// ---- the floor: a C loopback echo ----------------------------------------------------------

bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool readAll(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// One frame: 8-byte little-endian length, then the body.
bool readFrame(int fd, std::string& frame) {
  char head[8];
  if (!readAll(fd, head, sizeof head)) return false;
  std::uint64_t length = 0;
  for (int i = 0; i < 8; ++i) length |= static_cast<std::uint64_t>(static_cast<unsigned char>(head[i])) << (8 * i);
  if (length > (1u << 20)) return false;
  frame.assign(head, sizeof head);
  frame.resize(8 + length);
  return readAll(fd, frame.data() + 8, length);
}

void noDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Accepts for ever on 127.0.0.1; every connection gets a thread that echoes frames back. Lives
// until the program exits.
class EchoServer {
 public:
  EchoServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port_ = ntohs(a.sin_port);
    std::thread([fd = listener_] {
      for (;;) {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        noDelay(c);
        std::thread([c] {
          std::string frame;
          while (readFrame(c, frame) && writeAll(c, frame.data(), frame.size())) {
          }
          ::close(c);
        }).detach();
      }
    }).detach();
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
};

// The same echo from one thread for all connections: epoll, non-blocking sockets, each readable
// connection read once and its whole frames sent straight back. Lives until the program exits.
class OneLoopEchoServer {
 public:
  OneLoopEchoServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port_ = ntohs(a.sin_port);
    std::thread([this] { run(); }).detach();
  }
  std::uint16_t port() const { return port_; }

 private:
  void run() {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener_;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listener_, &ev);
    std::vector<std::string> pending(1024);  // bytes read and not yet a whole frame, per descriptor
    std::vector<char> buffer(64 * 1024);
    epoll_event events[64];
    for (;;) {
      const int n = ::epoll_wait(ep, events, 64, -1);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == listener_) {
          for (int c; (c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
            noDelay(c);
            if (static_cast<std::size_t>(c) >= pending.size()) pending.resize(c + 1);
            pending[c].clear();
            epoll_event cev{};
            cev.events = EPOLLIN;
            cev.data.fd = c;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
          }
          continue;
        }
        const ssize_t r = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (r <= 0) {
          ::close(fd);
          continue;
        }
        std::string& in = pending[fd];
        in.append(buffer.data(), static_cast<std::size_t>(r));
        std::size_t whole = 0;
        while (in.size() - whole >= 8) {
          std::uint64_t length = 0;
          for (int b = 0; b < 8; ++b) length |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[whole + b])) << (8 * b);
          if (in.size() - whole - 8 < length) break;
          whole += 8 + length;
        }
        // One frame in flight per connection: the answer always fits the socket's buffer.
        if (whole > 0 && !writeAll(fd, in.data(), whole)) ::close(fd);
        in.erase(0, whole);
      }
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
};

OneLoopEchoServer& oneLoopEchoServer() {
  static OneLoopEchoServer server;
  return server;
}

EchoServer& echoServer() {
  static EchoServer server;
  return server;
}

int connectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  noDelay(fd);
  return fd;
}

// Ping-sized round trips on one connection to `port`, with the floor's client.
void roundTrips(benchmark::State& state, std::uint16_t port) {
  const int fd = connectLoopback(port);
  if (fd < 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  std::string answer;
  for (auto _ : state) {
    if (!writeAll(fd, pingFrame().data(), pingFrame().size()) || !readFrame(fd, answer)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  ::close(fd);
  state.counters["round trips/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_CEchoRoundTrip(benchmark::State& state) { roundTrips(state, echoServer().port()); }
BENCHMARK(BM_CEchoRoundTrip)->UseRealTime();
BENCHMARK(BM_CEchoRoundTrip)->Threads(kPeers)->UseRealTime();

void BM_CEchoOneLoop(benchmark::State& state) { roundTrips(state, oneLoopEchoServer().port()); }
BENCHMARK(BM_CEchoOneLoop)->Threads(kPeers)->UseRealTime();

// ---- our listener, in process --------------------------------------------------------------

// Answers every message on the main loop, as the dispatcher answers a ping.
class Answering : public NuberoTCPServerDelegate {
 public:
  void didReceiveIPCMessage(const IPCMessageRecord& record) override { record.connection->sendMessage(reply_, 3); }

 private:
  const Value reply_ = Value::dictionary({{"type", "PingMessage"}, {"data", ""}});
};

// The listener and its main loop, kept until main() ends them.
struct InProcessLink {
  InProcessLink() {
    keyTable();
    server = std::make_unique<NuberoTCPServer>(&delegate, registry);
    server->initializeTCPServer();
    loop = std::thread([] { platform::runMainLoop(); });
    port = FakePeer::readPortFile(NuberoTCPServer::portFilePath()).value_or(0);
  }
  // The loop stops first, so the server goes while the main loop is not running.
  ~InProcessLink() {
    platform::stopMainLoop();
    loop.join();
    server.reset();
  }
  UserDS registry;
  Answering delegate;
  std::unique_ptr<NuberoTCPServer> server;
  std::thread loop;
  std::uint16_t port = 0;
};

std::unique_ptr<InProcessLink> gLink;  // ended in main, before static objects go
std::once_flag gLinkOnce;

InProcessLink& inProcessLink() {
  std::call_once(gLinkOnce, [] { gLink = std::make_unique<InProcessLink>(); });
  return *gLink;
}

void BM_PingRoundTrip(benchmark::State& state) { roundTrips(state, inProcessLink().port); }
BENCHMARK(BM_PingRoundTrip)->UseRealTime();
BENCHMARK(BM_PingRoundTrip)->Threads(kPeers)->UseRealTime();

// ---- the real daemon -----------------------------------------------------------------------

// The daemon program (PLOMAR_BENCH_DAEMON names another build to compare), started once as root
// against the run's key table; nothing when it cannot run here.
struct RealDaemon {
  RealDaemon() {
    if (::geteuid() != 0) return;
    // A recent remote-management start: the daemon assumes the network and tests nothing.
    platform::plist::writeFile(keyTable().value("RemoteLoginCount"),
                               Value::dictionary({{"lastTimeDaemonStarted", platform::Date::now()}}));
    const std::string portFile = keyTable().value("TCPPortFile");
    const std::optional<std::uint16_t> stale = FakePeer::readPortFile(portFile);
    platform::ProcessOptions o;
    const char* other = std::getenv("PLOMAR_BENCH_DAEMON");
    o.executable = other && *other ? other : PLOMAR_DAEMON_PROGRAM;
    o.extraEnvironment = keyTable().environment();
    o.standardOutput = platform::ProcessOutput::null();
    o.standardError = platform::ProcessOutput::null();
    process = platform::Process::spawn(o);
    if (!process) return;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<std::uint16_t> p = FakePeer::readPortFile(portFile);
      FakePeer probe;
      if (p && p != stale && probe.connect(*p)) {
        port = *p;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  ~RealDaemon() {
    if (process && process->isRunning()) {
      process->kill(9);
      process->wait(5000ms);
    }
  }
  std::unique_ptr<platform::Process> process;
  std::uint16_t port = 0;
};

std::unique_ptr<RealDaemon> gDaemon;  // ended in main, before static objects go
std::once_flag gDaemonOnce;

RealDaemon& realDaemon() {
  std::call_once(gDaemonOnce, [] { gDaemon = std::make_unique<RealDaemon>(); });
  return *gDaemon;
}

// Each peer pings as the desktop application does ("PingMessage"), for its own profile and
// service user; the daemon's lock-details message to that user's application ends the round trip.
void BM_RealDaemonPing(benchmark::State& state) {
  if (realDaemon().port == 0) {
    state.SkipWithError("the daemon did not start (it runs as root only)");
    return;
  }
  FakePeer peer;
  if (!peer.connect(realDaemon().port)) {
    state.SkipWithError("cannot connect");
    return;
  }
  const std::string profile = "bench" + std::to_string(state.thread_index());
  const std::string user = profile + "@example.com";
  for (auto _ : state) {
    if (!peer.ping(user, profile, false)) {
      state.SkipWithError("send failed");
      break;
    }
    bool answered = false;
    while (!answered) {
      std::optional<Value> lock = peer.readFrameOfType("RemoteManage", 20s);
      if (!lock) break;
      answered = (*lock)["data"]["UserName"].asString() == user;
    }
    if (!answered) {
      state.SkipWithError("no answer");
      break;
    }
  }
  peer.close();
  state.counters["round trips/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RealDaemonPing)->Threads(kPeers)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const int rc = plomarbench::runWithRatios(
      argc, argv,
      {{"ping", "BM_PingRoundTrip/real_time", "BM_CEchoRoundTrip/real_time"},
       {"50 pings at once", "BM_PingRoundTrip/real_time/threads:50", "BM_CEchoOneLoop/real_time/threads:50"},
       {"50 pings at once beside 50 echo threads", "BM_PingRoundTrip/real_time/threads:50",
        "BM_CEchoRoundTrip/real_time/threads:50"},
       // The daemon answers every peer from its one main loop: beside the echo that does the same.
       {"real daemon, 50 peers beside the one-thread echo", "BM_RealDaemonPing/real_time/threads:50",
        "BM_CEchoOneLoop/real_time/threads:50"},
       {"real daemon, 50 peers", "BM_RealDaemonPing/real_time/threads:50", "BM_CEchoRoundTrip/real_time/threads:50"}});
  gDaemon.reset();
  gLink.reset();
  return rc;
}
