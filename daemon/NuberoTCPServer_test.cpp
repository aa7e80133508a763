#include "daemon/NuberoTCPServer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "foundation/accounts/UserDS.h"
#include "foundation/text/HVLocalizedString.h"
#include "link/IPCMessageFrame.h"
#include "link/PeerCredentials.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/Dispatch.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/FakePeer.h"
#include "testing/ProgramCopy.h"
#include "testing/TempKeyTable.h"

#ifndef FAKE_PEER_TOOL
#error "FAKE_PEER_TOOL must name the fake peer program"
#endif

namespace {

using namespace std::chrono_literals;
using platform::Value;
using plomartest::FakePeer;

// Only reached when something is wrong.
constexpr auto kWait = 10s;

// Stands in for the controller: registers pings in the registry as the dispatcher does, and
// answers every message with {"type": "Echo", "data": {"of": type, "data": data}} so that a peer
// sees what was delivered, in order ("Marker" is answered with "MarkerSeen").
class RecordingDelegate : public NuberoTCPServerDelegate {
 public:
  explicit RecordingDelegate(UserDS& registry) : registry_(registry) {}

  std::string legacyJobServiceUser() const override {
    std::lock_guard lock(mutex_);
    return legacyJobUser;
  }
  void setLegacyJobUser(const std::string& user) {
    std::lock_guard lock(mutex_);
    legacyJobUser = user;
  }

  // Drops every connection kept here (the registry and the server must let go of theirs).
  void forget() {
    std::lock_guard lock(mutex_);
    accepted.clear();
    received.clear();
    disconnected.clear();
  }

  void didAcceptNewSocket(const std::shared_ptr<NuberoTCPConnection>& connection) override {
    const auto filePort = FakePeer::readPortFile(NuberoTCPServer::portFilePath());
    std::lock_guard lock(mutex_);
    accepted.push_back(connection);
    portFileAtAccept.push_back(filePort.value_or(0));
    changed_.notify_all();
  }

  void didReceiveIPCMessage(const IPCMessageRecord& record) override {
    if (record.type == "Throw") throw std::runtime_error("a handler failed");
    if (record.type == "Fanout") {
      // Several frames to every connection, as a broadcast to the monitors and then an answer.
      std::vector<std::shared_ptr<NuberoTCPConnection>> all;
      {
        std::lock_guard lock(mutex_);
        all = accepted;
      }
      for (int i = 0; i < record.data["count"].asInt(); ++i) {
        for (const auto& c : all) {
          c->sendMessage(Value::dictionary({{"type", "Fanned"}, {"data", Value::dictionary({{"i", i}})}}), 100);
        }
      }
    }
    if (record.type == "Replay") {
      // An answer that carries a replay, as the application's ping does: the replay's frames,
      // then "Answered", then the answer is settled. Nothing else is sent for it.
      record.connection->beginReplay();
      for (const Value& frame : record.data["frames"].asArray())
        record.connection->sendMessage(Value::dictionary({{"type", "Replayed"}, {"data", frame}}), 100);
      record.connection->endReplay();
      record.connection->sendMessage(Value::dictionary({{"type", "Answered"}, {"data", ""}}), 100);
      record.connection->settleReplay();
      return;
    }
    if (record.type == "Traced") {
      // As a ping's answer: its trace line held while it is made, then the answer. A slow one
      // takes a while before it traces.
      const HVBackupProgressLogger::HeldFlushes held(HVBackupProgressLogger::progressLogger());
      if (record.data["slow"].toBool()) std::this_thread::sleep_for(100ms);
      HVBackupProgressLogger::progressLogger().logDaemonTrace("traced " + record.data["name"].asString(), true);
    }
    if (record.type == "PingFromMonitor" || record.type == "PingMessage") {
      registry_.addEntryForUser(record.data["nuberoUserName"].asString(), record.data["profileName"].asString(),
                                record.connection, record.type == "PingMessage");
    }
    {
      std::lock_guard lock(mutex_);
      received.push_back(record);
    }
    record.connection->sendMessage(
        Value::dictionary({{"type", record.type == "Marker" ? "MarkerSeen" : "Echo"},
                           {"data", Value::dictionary({{"of", record.type}, {"data", record.data}})}}),
        100);
    changed_.notify_all();
  }

  void socketDidDisconnect(const std::shared_ptr<NuberoTCPConnection>& connection) override {
    std::lock_guard lock(mutex_);
    disconnected.push_back(connection);
    changed_.notify_all();
  }

  template <class Condition>
  bool waitUntil(Condition condition) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return condition(); });
  }

  // The daemon's end of `peer`'s connection.
  std::shared_ptr<NuberoTCPConnection> serverSide(const FakePeer& peer) {
    std::shared_ptr<NuberoTCPConnection> found;
    waitUntil([&] {
      for (const auto& c : accepted) {
        if (c->remotePort() == peer.localPort()) found = c;
      }
      return found != nullptr;
    });
    return found;
  }

  std::vector<IPCMessageRecord> receivedFrom(const std::shared_ptr<NuberoTCPConnection>& connection) {
    std::lock_guard lock(mutex_);
    std::vector<IPCMessageRecord> out;
    for (const auto& r : received) {
      if (r.connection == connection) out.push_back(r);
    }
    return out;
  }

  bool wasDisconnected(const std::shared_ptr<NuberoTCPConnection>& connection) {
    return waitUntil([&] { return std::find(disconnected.begin(), disconnected.end(), connection) != disconnected.end(); });
  }

  // Guarded by the mutex (read them after a waitUntil, or through the helpers).
  std::vector<std::shared_ptr<NuberoTCPConnection>> accepted;
  std::vector<std::uint16_t> portFileAtAccept;
  std::vector<IPCMessageRecord> received;
  std::vector<std::shared_ptr<NuberoTCPConnection>> disconnected;
  std::string legacyJobUser;

 private:
  UserDS& registry_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
};

class LocalLink : public ::testing::Test {
 protected:
  void start() {
    listenOnly();
    runLoop();
  }
  // Listening, with nothing accepted until runLoop(): connections wait in the kernel's backlog.
  void listenOnly() {
    server = std::make_unique<NuberoTCPServer>(&delegate, registry);
    port = server->initializeTCPServer();
  }
  void runLoop() {
    loop = std::thread([] { platform::runMainLoop(); });
  }

  void TearDown() override {
    if (loop.joinable()) {
      platform::mainQueue().sync([&] { server.reset(); });
      platform::stopMainLoop();
      loop.join();
    }
    server.reset();
  }

  std::unique_ptr<FakePeer> connectedPeer() {
    auto peer = std::make_unique<FakePeer>();
    EXPECT_TRUE(peer->connectWithPortFile(NuberoTCPServer::portFilePath()));
    return peer;
  }

  // Sends a message and waits for the daemon's echo of it.
  static bool delivered(FakePeer& peer, const std::string& type, const Value& data = Value::dictionary()) {
    if (!peer.sendMessage(type, data)) return false;
    auto echo = peer.readFrameOfType("Echo", kWait);
    return echo && (*echo)["data"]["of"].asString() == type;
  }

  bool listed(const std::shared_ptr<NuberoTCPConnection>& connection) const {
    const auto all = server->connectedSockets();
    return std::find(all.begin(), all.end(), connection) != all.end();
  }

  plomartest::TempKeyTable keys;
  UserDS registry;
  RecordingDelegate delegate{registry};
  std::unique_ptr<NuberoTCPServer> server;
  std::uint16_t port = 0;
  std::thread loop;
};

// For states that nobody signals (a connection's own flags).
template <class Condition>
bool pollUntil(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace

TEST_F(LocalLink, PortFileIsInPlaceBeforeTheFirstAcceptAndReplacesAStaleOne) {
  const std::string path = NuberoTCPServer::portFilePath();
  ASSERT_EQ(path, platform::text::standardizePath(keys.value("TCPPortFile")));
  ASSERT_TRUE(platform::text::startsWith(path, keys.root()));
  // A file left by an earlier run, with a port nobody listens on any more.
  ASSERT_TRUE(platform::fileio::createDirectories(platform::text::deletingLastPathComponent(path)));
  ASSERT_TRUE(platform::plist::writeFile(path, Value::dictionary({{"port", 1}}), platform::plist::Format::Xml, 0666));
  const ino_t staleInode = inodeOf(path);

  start();
  ASSERT_NE(port, 0);
  EXPECT_EQ(server->port(), port);
  EXPECT_EQ(FakePeer::readPortFile(path), port);
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_NE(inodeOf(path), staleInode);  // replaced, not rewritten in place

  auto peer = connectedPeer();
  ASSERT_TRUE(delegate.waitUntil([&] { return delegate.accepted.size() == 1; }));
  EXPECT_EQ(delegate.portFileAtAccept[0], port);
  EXPECT_TRUE(delivered(*peer, "StopSync"));

  const auto trace = platform::fileio::readFile(platform::text::standardizePath(keys.value("DaemonTraceFilePath")));
  ASSERT_TRUE(trace);
  EXPECT_NE(trace->find("Accepted new socket with port " + std::to_string(port)), std::string::npos);

  // A restarted daemon rewrites the file with its own port.
  UserDS otherRegistry;
  RecordingDelegate otherDelegate{otherRegistry};
  std::unique_ptr<NuberoTCPServer> restarted;
  std::uint16_t newPort = 0;
  platform::mainQueue().sync([&] {
    restarted = std::make_unique<NuberoTCPServer>(&otherDelegate, otherRegistry);
    newPort = restarted->initializeTCPServer();
  });
  EXPECT_NE(newPort, port);
  EXPECT_EQ(FakePeer::readPortFile(path), newPort);
  auto second = connectedPeer();
  EXPECT_TRUE(otherDelegate.waitUntil([&] { return otherDelegate.accepted.size() == 1; }));
  platform::mainQueue().sync([&] { restarted.reset(); });
}

TEST_F(LocalLink, MessagesArriveInOrderWithTheirConnectionAndRepliesComeBackAsFrames) {
  start();
  auto peer = connectedPeer();
  const std::vector<Value> data = {Value::dictionary({{"i", 0}}), Value(""),
                                   Value::dictionary({{"i", 2}, {"list", Value::array({"a", 1, true})}})};
  // A handler that fails does not end the connection.
  ASSERT_TRUE(peer->sendMessage("Throw", ""));
  for (const Value& d : data) ASSERT_TRUE(peer->sendMessage("Enumeration", d));

  for (const Value& d : data) {
    auto echo = peer->readFrame(kWait);
    ASSERT_TRUE(echo);
    EXPECT_EQ((*echo)["type"].asString(), "Echo");
    EXPECT_EQ((*echo)["data"]["data"], d);
  }
  const auto connection = delegate.serverSide(*peer);
  ASSERT_TRUE(connection);
  const auto records = delegate.receivedFrom(connection);
  ASSERT_EQ(records.size(), data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    EXPECT_EQ(records[i].type, "Enumeration");
    EXPECT_EQ(records[i].data, data[i]);
  }
  EXPECT_EQ(connection->localPort(), port);
  EXPECT_TRUE(listed(connection));

  // Frames written by the daemon arrive in order, each whole.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(connection->sendMessage(Value::dictionary({{"type", "Progress"}, {"data", Value::dictionary({{"n", i}})}}), 100));
  }
  EXPECT_FALSE(connection->sendMessage(Value::array({1}), 100));
  for (int i = 0; i < 3; ++i) {
    auto frame = peer->readFrame(kWait);
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)["data"]["n"].asInt(), i);
  }

  peer->close();
  EXPECT_TRUE(delegate.wasDisconnected(connection));
  EXPECT_FALSE(listed(connection));
  EXPECT_FALSE(connection->isOpen());
}

// Several frames in one segment, and a frame cut into pieces that arrive one by one, are handed on
// whole and in order.
TEST_F(LocalLink, FramesMergedInOneWriteOrSplitOverManyArriveWholeAndInOrder) {
  start();
  auto peer = connectedPeer();
  const auto connection = delegate.serverSide(*peer);
  ASSERT_TRUE(connection);
  std::string merged;
  for (int i = 0; i < 3; ++i) {
    merged += FakePeer::frameBytes(R"({"type":"Enumeration","data":{"i":)" + std::to_string(i) + "}}");
  }
  const std::string split =
      FakePeer::frameBytes(R"({"type":"Enumeration","data":{"i":3,"text":")" + std::string(300, 'z') + R"("}})");
  // The three frames and the first bytes of the fourth's header leave together.
  ASSERT_TRUE(peer->sendRaw(merged + split.substr(0, 3)));
  for (int i = 0; i < 3; ++i) {
    auto echo = peer->readFrame(kWait);
    ASSERT_TRUE(echo);
    EXPECT_EQ((*echo)["data"]["data"]["i"].asInt(), i);
  }
  // The rest of the header, then the body in pieces, each waited for by the daemon.
  for (std::size_t at = 3; at < split.size(); at += 50) {
    ASSERT_TRUE(peer->sendRaw(split.substr(at, 50)));
    std::this_thread::sleep_for(1ms);
  }
  auto echo = peer->readFrame(kWait);
  ASSERT_TRUE(echo);
  EXPECT_EQ((*echo)["data"]["data"]["i"].asInt(), 3);
  EXPECT_EQ((*echo)["data"]["data"]["text"].asString(), std::string(300, 'z'));
  EXPECT_EQ(delegate.receivedFrom(connection).size(), 4u);
  EXPECT_TRUE(connection->isReading());
}

TEST_F(LocalLink, BadInputEndsOnlyThatConnection) {
  start();
  struct Case {
    const char* name;
    std::string bytes;
    bool closed;  // the daemon closes the connection (else it only stops reading)
  };
  const Case cases[] = {
      {"not JSON", FakePeer::frameBytes("\x01garbage{{"), false},
      {"JSON array", FakePeer::frameBytes("[1,2]"), false},
      {"no type", FakePeer::frameBytes(R"({"data":{}})"), false},
      {"no data", FakePeer::frameBytes(R"({"type":"Logout"})"), false},
      {"nested too deep", FakePeer::frameBytes(std::string(50000, '[') + std::string(50000, ']')), false},
      {"length 0", std::string(8, '\0'), false},
      {"over the cap", IPCMessageFrame::lengthBytes(NuberoTCPConnection::kMaxBodyLength + 1), true},
  };
  const std::string goodFrame = FakePeer::frameBytes(R"({"type":"StopSync","data":{}})");
  auto other = connectedPeer();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = connectedPeer();
    const auto connection = delegate.serverSide(*bad);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(bad->sendRaw(c.bytes + goodFrame));
    if (c.closed) {
      EXPECT_TRUE(bad->waitForClose(kWait));
      EXPECT_TRUE(delegate.wasDisconnected(connection));
      EXPECT_FALSE(listed(connection));
    } else {
      ASSERT_TRUE(pollUntil([&] { return !connection->isReading(); }));
      // Still open and listed: the daemon can still write to it.
      EXPECT_TRUE(connection->isOpen());
      EXPECT_TRUE(listed(connection));
      ASSERT_TRUE(connection->sendMessage(Value::dictionary({{"type", "SetToolTip"}, {"data", ""}}), 2));
      auto frame = bad->readFrame(kWait);
      ASSERT_TRUE(frame);
      EXPECT_EQ((*frame)["type"].asString(), "SetToolTip");
      // Its close is still noticed.
      ASSERT_TRUE(bad->sendRaw(goodFrame));
      bad->close();
      EXPECT_TRUE(delegate.wasDisconnected(connection));
      EXPECT_FALSE(listed(connection));
    }
    EXPECT_TRUE(delegate.receivedFrom(connection).empty());
    EXPECT_TRUE(delivered(*other, "StopSync"));
  }
}

TEST_F(LocalLink, PeerThatStopsMidFrameStallsNobodyAndItsDisconnectIsPlain) {
  start();
  const std::string cuts[] = {
      std::string("\x10\x00\x00", 3),                                    // part of a header
      IPCMessageFrame::lengthBytes(1000) + std::string(400, '{'),       // part of a body
      IPCMessageFrame::lengthBytes(NuberoTCPConnection::kMaxBodyLength),  // a whole header at the cap
  };
  auto other = connectedPeer();
  for (const std::string& cut : cuts) {
    auto half = connectedPeer();
    const auto connection = delegate.serverSide(*half);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(half->sendRaw(cut));
    // While it waits for the rest, everyone else is served.
    EXPECT_TRUE(delivered(*other, "StopSync"));
    EXPECT_TRUE(connection->isReading());
    half->close();
    EXPECT_TRUE(delegate.wasDisconnected(connection));
    EXPECT_FALSE(listed(connection));
    EXPECT_TRUE(delegate.receivedFrom(connection).empty());
  }
  EXPECT_TRUE(delivered(*other, "StopSync"));
}

TEST_F(LocalLink, PeerUserIdComesFromTheKernelSocketTable) {
  start();
  auto peer = connectedPeer();
  const auto connection = delegate.serverSide(*peer);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->peerUid());
  EXPECT_EQ(*connection->peerUid(), ::geteuid());
  EXPECT_EQ(connection->peerAccount(), PeerCredentials::accountName(::geteuid()));
  EXPECT_EQ(connection->isRootPeer(), ::geteuid() == 0);
  EXPECT_TRUE(server->peerVerdict(*connection, "Enumeration", Value::dictionary({{"Profile", connection->peerAccount()}})) ==
              NuberoTCPServer::PeerVerdict::Passes);

  // Both lookups agree on it.
  PeerCredentials::Endpoints endpoints{0x7F000001, peer->localPort(), 0x7F000001, port};
  EXPECT_EQ(PeerCredentials::uidFromSockDiag(endpoints), ::geteuid());
  EXPECT_EQ(PeerCredentials::uidFromProcNetTcp(endpoints), ::geteuid());
  // A socket that does not exist has no owner.
  PeerCredentials::Endpoints missing{0x7F000001, 1, 0x7F000001, port};
  EXPECT_FALSE(PeerCredentials::uidOfLoopbackPeer(missing));
}

TEST_F(LocalLink, PeerUnderAnotherUserActsOnlyForItsOwnAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the peer as another user";
  const uid_t otherUid = 65534;
  const std::string account = PeerCredentials::accountName(otherUid);
  if (account.empty()) GTEST_SKIP() << "no account for uid 65534";
  start();

  // Each dropped message is followed by one that passes: had the dropped one been delivered,
  // its echo would come first.
  plomartest::ProgramCopy peerTool(FAKE_PEER_TOOL);  // the build folder may be closed to that user
  ASSERT_FALSE(peerTool.path().empty()) << peerTool.error();
  platform::ProcessOptions options;
  options.executable = peerTool.path();
  options.uid = otherUid;
  options.arguments = {std::to_string(port),
                       "uid",
                       "ping-monitor", "u1", "someoneelse",
                       "ping-monitor", "u1", account,
                       "read", "10000",
                       "send", R"({"type":"MachineDelete","data":{"nuberoUserName":"u2"}})",
                       "send", R"({"type":"CalculateSize","data":{"nuberoUserName":"u1"}})",
                       "read", "10000",
                       "send", R"({"type":"Enumeration","data":{"UserName":"u1","Profile":"root"}})",
                       "send", R"({"type":"SetPermisson","data":""})",
                       "send", R"({"type":"StopSizeCalculation","data":""})",
                       "read", "10000"};
  const platform::RunResult run = platform::runProcess(options, 60s);
  ASSERT_TRUE(run.started) << run.error;
  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  const std::vector<std::string> lines = platform::text::split(platform::text::trim(run.standardOutput), "\n");
  ASSERT_EQ(lines.size(), 4u) << run.standardOutput;
  EXPECT_EQ(lines[0], "UID 65534");
  std::vector<std::string> echoed;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    ASSERT_TRUE(platform::text::startsWith(lines[i], "FRAME ")) << lines[i];
    const auto frame = platform::json::parse(lines[i].substr(6));
    ASSERT_TRUE(frame);
    echoed.push_back((*frame)["data"]["of"].asString());
  }
  EXPECT_EQ(echoed, (std::vector<std::string>{"PingFromMonitor", "CalculateSize", "StopSizeCalculation"}));

  ASSERT_TRUE(delegate.waitUntil([&] { return delegate.accepted.size() == 1; }));
  const auto connection = delegate.accepted[0];
  EXPECT_EQ(connection->peerUid(), otherUid);
  EXPECT_EQ(connection->peerAccount(), account);
  EXPECT_FALSE(isRootPeer(*connection));
  using V = NuberoTCPServer::PeerVerdict;
  EXPECT_EQ(server->peerVerdict(*connection, "Enumeration", Value::dictionary({{"Profile", account}})), V::Passes);
  EXPECT_EQ(server->peerVerdict(*connection, "Enumeration", Value::dictionary({{"Profile", "someoneelse"}})),
            V::NotItsOwn);
  const auto records = delegate.receivedFrom(connection);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].data["profileName"].asString(), account);
  EXPECT_EQ(registry.userLoggedInProfile(account), "u1");
  EXPECT_EQ(registry.MonitorSocketOnProfile("someoneelse"), nullptr);

  // The same ping naming another account's profile from a root peer is taken.
  auto rootPeer = connectedPeer();
  ASSERT_TRUE(rootPeer->ping("u1", "someoneelse", true));
  auto echo = rootPeer->readFrameOfType("Echo", kWait);
  ASSERT_TRUE(echo);
  EXPECT_EQ((*echo)["data"]["data"]["profileName"].asString(), "someoneelse");
}

namespace {

// Messages of the table whose handlers read a profile or a service user, with the keys they
// read them under.
struct NamedMessage {
  const char* type;
  const char* profileKey;
  const char* userKey;
};
constexpr NamedMessage kNamedMessages[] = {
    {"PingMessage", "profileName", "nuberoUserName"},
    {"PingFromMonitor", "profileName", "nuberoUserName"},
    {"AutoLogin", "profileName", "nuberoUserName"},
    {"NormalLogin", "profileName", "nuberoUserName"},
    {"Logout", "profileName", "nuberoUserName"},
    {"StopSync", "profileName", "nuberoUserName"},
    {"MachineDelete", "profileName", "nuberoUserName"},
    {"CalculateSize", "profileName", "nuberoUserName"},
    {"FullDiskAccess", "profileName", "nuberoUserName"},
    {"FDAMessage", "profileName", "nuberoUserName"},
    {"LocalReIndexing", "profileName", "nuberoUserName"},
    {"LocalReIndexing", "Profile", "UserName"},
    {"Enumeration", "Profile", "UserName"},
    {"Enumeration", "Profile", "Username"},
    {"BackupSetChanged", "Profile", "UserName"},
    {"DeleteFilesFromDB", "Profile", "UserName"},
    {"StopLocalBackupAndRestartOnlineBackup", "Profile", "UserName"},
    {"StopAllChannel", "Profile", "UserName"},
    {"RemoteManage", "Profile", "UserName"},
    {"DeleteOperation", "Profile", "UserName"},
    {"ExcludeChanged", "Profile", "UserName"},
    {"ArchiveCleanup", "Profile", "UserName"},
    {"ResetBackupStatus", "Profile", "UserName"},
    {"DeduplicationState", "Profile", "UserName"},
    {"BackupRestore", "Profile", "UserName"},
    {"RegisterAlerts", "Profile", "UserName"},
    {"LogReports", "profileName", "userName"},
    {"clientCoreOperation", "profileName", "userName"},
    {"bandwidthThrottleChanged", "profileName", "userName"},
    {"FireBackupTimer", "profileName", "userName"},
    {"CDPTimer", "profileName", "userName"},
    {"RecreateArchiveCleanupDB", "ProfileName", "UserName"},
};

std::string body(const std::string& type, const Value& data) {
  return platform::json::serialize(Value::dictionary({{"type", type}, {"data", data}}));
}

struct Account {
  uid_t uid;
  std::string profile;  // the account's name
  std::string user;     // the service user it signs in as
};

// The fake peer's script for `self`: sign in, then every named message three ways for `other`
// (its service user with `self`'s profile, its profile with `self`'s service user, its service
// user alone), each followed by the same message for `self` alone; the root-only and the older
// runner's bandwidth messages; a marker last. `expected` gets the types that must arrive.
std::vector<std::string> attackScript(std::uint16_t port, const Account& self, const Account& other,
                                      bool jobIsOwn, std::vector<std::string>& expected) {
  std::vector<std::string> script = {std::to_string(port), "ping-app", self.user, self.profile};
  expected = {"PingMessage"};
  auto send = [&](const std::string& type, const Value& data) {
    script.push_back("send");
    script.push_back(body(type, data));
  };
  for (const NamedMessage& m : kNamedMessages) {
    send(m.type, Value::dictionary({{m.profileKey, self.profile}, {m.userKey, other.user}}));
    send(m.type, Value::dictionary({{m.profileKey, other.profile}, {m.userKey, self.user}}));
    send(m.type, Value::dictionary({{m.userKey, other.user}}));
    send(m.type, Value::dictionary({{m.profileKey, self.profile}, {m.userKey, self.user}}));
    expected.push_back(m.type);
  }
  send("SetPermisson", Value(""));
  send("SaveRootDeviceInfo", Value::dictionary({{"DeviceInfo", "x"}}));
  send("ScThrottlechanged", Value(40));
  if (jobIsOwn) expected.push_back("ScThrottlechanged");
  send("NotInTheTable\nInjected line", Value::dictionary({{"Profile", other.profile}}));
  send("Marker", Value(""));
  expected.push_back("Marker");
  script.insert(script.end(), {"wait-for", "MarkerSeen", "20000"});
  return script;
}

}  // namespace

// A pause, resume, stop or start for another account's job is refused, and the peer that asked
// is told so at once on its own connection, with its own fields only; no other peer hears of it.
TEST_F(LocalLink, AnOperationRequestForAnotherAccountIsAnsweredWithItsRefusalToItsSenderOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the peer as another user";
  const uid_t otherUid = 65534;
  const std::string account = PeerCredentials::accountName(otherUid);
  if (account.empty()) GTEST_SKIP() << "no account for uid 65534";
  start();
  auto rootMonitor = connectedPeer();
  ASSERT_TRUE(rootMonitor->ping("u9", "root", true));
  ASSERT_TRUE(rootMonitor->readFrameOfType("Echo", kWait));

  plomartest::ProgramCopy peerTool(FAKE_PEER_TOOL);
  ASSERT_FALSE(peerTool.path().empty()) << peerTool.error();
  const Value pause = Value::dictionary({{"userName", "u2"}, {"profileName", account}, {"operationStartType", 1},
                                         {"operationType", 0}, {"actionType", 1}});
  platform::ProcessOptions options;
  options.executable = peerTool.path();
  options.uid = otherUid;
  options.arguments = {std::to_string(port), "ping-monitor", "u1", account, "read", "10000",
                       "send", body("clientCoreOperation", pause), "wait-for", "operationProgress", "10000"};
  const platform::RunResult run = platform::runProcess(options, 60s);
  ASSERT_TRUE(run.started) << run.error;
  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  const std::vector<std::string> lines = platform::text::split(platform::text::trim(run.standardOutput), "\n");
  ASSERT_EQ(lines.size(), 2u) << run.standardOutput;
  ASSERT_TRUE(platform::text::startsWith(lines[1], "FRAME ")) << lines[1];
  const std::optional<Value> answer = platform::json::parse(lines[1].substr(6));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["type"].asString(), "operationProgress");
  EXPECT_EQ((*answer)["userName"].asString(), "u2");
  EXPECT_EQ((*answer)["profileName"].asString(), account);
  EXPECT_EQ((*answer)["actionType"].asInt(), 1);
  EXPECT_EQ((*answer)["operationStartType"].asInt(), 1);
  EXPECT_EQ((*answer)["progressType"].asInt(), 6);
  EXPECT_TRUE((*answer)["operationData"]["isRefused"].asBool());
  EXPECT_EQ((*answer)["operationData"]["completionStatus"].asInt(), 1);
  // The request itself never reached the daemon's handlers.
  ASSERT_TRUE(delegate.waitUntil([&] { return delegate.accepted.size() == 2 && delegate.disconnected.size() == 1; }));
  for (const auto& r : delegate.receivedFrom(delegate.accepted[1])) EXPECT_NE(r.type, "clientCoreOperation");
  // Root's monitor, which hears every account's progress, heard nothing of this one.
  ASSERT_TRUE(rootMonitor->sendMessage("Marker", Value("")));
  for (std::optional<Value> frame; (frame = rootMonitor->readFrame(kWait)) && (*frame)["type"].asString() != "MarkerSeen";)
    EXPECT_NE((*frame)["type"].asString(), "operationProgress") << platform::json::serialize(*frame);
}

// An application's sign-in the peer check refuses is answered on its own connection, with the
// reason, so that the application does not take silence for a sign-in; it never reaches the daemon.
TEST_F(LocalLink, ARefusedSignInIsAnsweredWithItsReasonToItsSender) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the peer as another user";
  const uid_t otherUid = 65534;
  const std::string account = PeerCredentials::accountName(otherUid);
  if (account.empty()) GTEST_SKIP() << "no account for uid 65534";
  start();
  plomartest::ProgramCopy peerTool(FAKE_PEER_TOOL);
  ASSERT_FALSE(peerTool.path().empty()) << peerTool.error();
  const Value signIn = Value::dictionary({{"nuberoUserName", "u1"}, {"profileName", "someone-else"}});
  platform::ProcessOptions options;
  options.executable = peerTool.path();
  options.uid = otherUid;
  options.arguments = {std::to_string(port), "ping-monitor", "u1", account, "read", "10000",
                       "send", body("NormalLogin", signIn), "wait-for", "NormalLogin", "10000"};
  const platform::RunResult run = platform::runProcess(options, 60s);
  ASSERT_TRUE(run.started) << run.error;
  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  const std::vector<std::string> lines = platform::text::split(platform::text::trim(run.standardOutput), "\n");
  ASSERT_EQ(lines.size(), 2u) << run.standardOutput;
  ASSERT_TRUE(platform::text::startsWith(lines[1], "FRAME ")) << lines[1];
  const std::optional<Value> answer = platform::json::parse(lines[1].substr(6));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["type"].asString(), "NormalLogin");
  EXPECT_TRUE((*answer)["data"]["isRefused"].asBool());
  EXPECT_EQ((*answer)["data"]["profileName"].asString(), "someone-else");
  EXPECT_EQ((*answer)["data"]["errorString"].asString(), "The sign-in names a profile that is not its sender's own.");
  ASSERT_TRUE(delegate.waitUntil([&] { return delegate.accepted.size() == 1 && delegate.disconnected.size() == 1; }));
  for (const auto& r : delegate.receivedFrom(delegate.accepted[0])) EXPECT_NE(r.type, "NormalLogin");
}

namespace {

// True once /proc/net/tcp lists the socket 127.0.0.1:`peerPort` -> 127.0.0.1:`listenPort` with
// no process holding it (inode 0), as the kernel does for a closed end.
bool peerEndIsOrphaned(std::uint16_t peerPort, std::uint16_t listenPort) {
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X 0100007F:%04X", peerPort, listenPort);
  const std::string table = platform::fileio::readFile("/proc/net/tcp", 64 * 1024 * 1024).value_or("");
  for (const std::string& line : platform::text::split(table, "\n")) {
    if (line.find(wanted) == std::string::npos) continue;
    std::istringstream fields(line);
    std::string column, inode;
    for (int i = 0; i < 9 && fields >> column; ++i) {
    }
    return fields >> inode && inode == "0";
  }
  return false;
}

}  // namespace

TEST_F(LocalLink, APeerThatHasClosedBeforeItIsAcceptedIsNeverTakenForRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the peer as another user";
  plomartest::ProgramCopy peerTool(FAKE_PEER_TOOL);  // the build folder may be closed to that user
  ASSERT_FALSE(peerTool.path().empty()) << peerTool.error();
  listenOnly();
  // The peer connects, sends and closes while nothing is accepted yet; the kernel then lists its
  // closed end as root's.
  platform::ProcessOptions options;
  options.executable = peerTool.path();
  options.uid = 65534;
  options.arguments = {std::to_string(port), "port",
                       "send", R"({"type":"SetPermisson","data":""})",
                       "send", R"({"type":"StopAllChannel","data":{"UserName":"u1","Profile":"root"}})",
                       "send", R"({"type":"StopSizeCalculation","data":""})"};
  const platform::RunResult run = platform::runProcess(options, 60s);
  ASSERT_TRUE(run.started) << run.error;
  ASSERT_EQ(run.exitCode, 0) << run.standardError;
  ASSERT_TRUE(platform::text::startsWith(run.standardOutput, "PORT ")) << run.standardOutput;
  const auto peerPort = static_cast<std::uint16_t>(std::atoi(run.standardOutput.substr(5).c_str()));
  ASSERT_TRUE(pollUntil([&] { return peerEndIsOrphaned(peerPort, port); }));

  runLoop();
  ASSERT_TRUE(delegate.waitUntil([&] { return delegate.disconnected.size() == 1; }));
  const auto connection = delegate.accepted.at(0);
  EXPECT_FALSE(connection->peerUid());
  EXPECT_FALSE(isRootPeer(*connection));
  std::vector<std::string> types;
  for (const auto& r : delegate.receivedFrom(connection)) types.push_back(r.type);
  EXPECT_EQ(types, std::vector<std::string>{"StopSizeCalculation"});
}

TEST_F(LocalLink, EveryMessageNamingAnAccountPassesOnlyForThePeersOwnUnderTwoUserIds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the peers as other users";
  Account a{65534, PeerCredentials::accountName(65534), "svcA"};
  Account b{1, PeerCredentials::accountName(1), "svcB"};
  if (a.profile.empty() || b.profile.empty()) GTEST_SKIP() << "needs accounts for uids 65534 and 1";
  plomartest::ProgramCopy peerTool(FAKE_PEER_TOOL);  // the build folder may be closed to those users
  ASSERT_FALSE(peerTool.path().empty()) << peerTool.error();
  start();
  delegate.setLegacyJobUser(a.user);  // the older runner's job is a's

  auto run = [&](const std::vector<std::string>& arguments, uid_t uid) {
    platform::ProcessOptions options;
    options.executable = peerTool.path();
    options.uid = uid;
    options.arguments = arguments;
    const platform::RunResult result = platform::runProcess(options, 60s);
    EXPECT_TRUE(result.started) << result.error;
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    EXPECT_TRUE(platform::text::startsWith(result.standardOutput, "FRAME ")) << result.standardOutput;
  };
  auto typesFrom = [&](std::size_t connectionIndex) {
    std::vector<std::string> types;
    EXPECT_TRUE(delegate.waitUntil([&] { return delegate.disconnected.size() > connectionIndex; }));
    std::shared_ptr<NuberoTCPConnection> connection;
    EXPECT_TRUE(delegate.waitUntil([&] {
      if (delegate.accepted.size() <= connectionIndex) return false;
      connection = delegate.accepted[connectionIndex];
      return true;
    }));
    for (const auto& r : delegate.receivedFrom(connection)) types.push_back(r.type);
    return types;
  };

  // b signs in first; then each peer tries everything against the other.
  run({std::to_string(port), "ping-app", b.user, b.profile, "send", body("Marker", Value("")), "wait-for",
       "MarkerSeen", "20000"},
      b.uid);
  std::vector<std::string> expected;
  run(attackScript(port, a, b, true, expected), a.uid);
  EXPECT_EQ(typesFrom(1), expected);
  run(attackScript(port, b, a, false, expected), b.uid);
  EXPECT_EQ(typesFrom(2), expected);

  // Each account kept its own service user, and closed connections left nothing behind.
  EXPECT_EQ(registry.userLoggedInProfile(a.profile), a.user);
  EXPECT_EQ(registry.userLoggedInProfile(b.profile), b.user);
  EXPECT_EQ(registry.profilesForUser(b.user), std::set<std::string>{b.profile});
  EXPECT_EQ(registry.connectedSocketCount(), 0u);
  const std::string trace = platform::fileio::readFile(keys.value("DaemonTraceFilePath")).value_or("");
  EXPECT_NE(trace.find("Refused StopAllChannel from a local peer of uid 65534"), std::string::npos);
  EXPECT_NE(trace.find("Refused SaveRootDeviceInfo from a local peer that is not root"), std::string::npos);
  EXPECT_EQ(trace.find("Injected line"), std::string::npos);
}

TEST_F(LocalLink, ConnectPingCloseCyclesLeaveTheRegistryAsItWas) {
  start();
  const std::string profile = PeerCredentials::accountName(::geteuid());
  constexpr int kCycles = 200;
  std::vector<std::weak_ptr<NuberoTCPConnection>> serverSides;
  for (int i = 0; i < kCycles; ++i) {
    auto peer = connectedPeer();
    // Pinging again on one connection lists it once.
    const int pings = i == 0 ? 3 : 1;
    for (int p = 0; p < pings; ++p) {
      ASSERT_TRUE(peer->ping("u1", profile, i % 2 == 0));
      ASSERT_TRUE(peer->readFrameOfType("Echo", kWait));
    }
    if (i == 0) {
      EXPECT_EQ(registry.connectedSocketCount(), 1u);
    }
    serverSides.push_back(delegate.serverSide(*peer));
    peer->close();
  }
  ASSERT_TRUE(delegate.waitUntil([&] { return delegate.disconnected.size() == static_cast<std::size_t>(kCycles); }));
  EXPECT_EQ(registry.connectedSocketCount(), 0u);
  EXPECT_EQ(registry.MonitorSocketOnProfile(profile), nullptr);
  EXPECT_EQ(registry.socketOnProfile(profile), nullptr);
  EXPECT_TRUE(registry.socketsForAllMonitors().empty());
  EXPECT_TRUE(server->connectedSockets().empty());
  // Which service user the profile signed in as is a record of the sign-in, not of a connection.
  EXPECT_EQ(registry.userLoggedInProfile(profile), "u1");
  // Once the test lets go too, nothing holds a closed connection.
  delegate.forget();
  EXPECT_TRUE(pollUntil([&] {
    return std::all_of(serverSides.begin(), serverSides.end(), [](const auto& w) { return w.expired(); });
  }));
}

// Frames larger than the socket takes at once leave partly at once and partly later; a peer that
// reads only after they were all queued still gets each whole and in order.
TEST_F(LocalLink, FramesTheSocketTakesOnlyInPartsArriveWholeAndInOrder) {
  start();
  auto peer = connectedPeer();
  ASSERT_TRUE(delivered(*peer, "StopSync"));
  const auto connection = delegate.serverSide(*peer);
  ASSERT_TRUE(connection);
  auto bulk = [](int i) {
    return Value::dictionary({{"type", "Bulk"}, {"data", Value::dictionary({{"i", i}, {"text", std::string(700000 + i, static_cast<char>('a' + i))}})}});
  };
  // Queued on the main loop (the first goes straight to the socket) and from this thread.
  platform::mainQueue().sync([&] {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(connection->sendMessage(bulk(i), 100));
  });
  for (int i = 3; i < 6; ++i) EXPECT_TRUE(connection->sendMessage(bulk(i), 100));
  for (int i = 0; i < 6; ++i) {
    auto frame = peer->readFrame(kWait);
    ASSERT_TRUE(frame) << i;
    EXPECT_EQ((*frame)["data"]["i"].asInt(), i);
    EXPECT_EQ((*frame)["data"]["text"].asString(), std::string(700000 + i, static_cast<char>('a' + i)));
  }
  EXPECT_TRUE(delivered(*peer, "StopSync"));
  EXPECT_TRUE(connection->isOpen());
}

TEST_F(LocalLink, APeerThatNeverReadsIsClosedOnceItsUnreadOutputPassesTheCap) {
  start();
  const std::string profile = PeerCredentials::accountName(::geteuid());
  auto peer = connectedPeer();
  ASSERT_TRUE(peer->ping("u1", profile, true));
  ASSERT_TRUE(peer->readFrameOfType("Echo", kWait));
  const auto connection = delegate.serverSide(*peer);
  ASSERT_TRUE(connection);
  auto reader = connectedPeer();  // a peer that reads goes on

  // The peer reads nothing more; the kernel's buffers fill, then the daemon's queue.
  const Value big = Value::dictionary({{"type", "Bulk"}, {"data", std::string(1024 * 1024, 'x')}});
  for (int i = 0; i < 1024 && connection->isOpen(); ++i) server->sendData(big, 4, profile);
  ASSERT_TRUE(delegate.wasDisconnected(connection));
  EXPECT_FALSE(listed(connection));
  EXPECT_EQ(registry.MonitorSocketOnProfile(profile), nullptr);
  const std::string trace = platform::fileio::readFile(keys.value("DaemonTraceFilePath")).value_or("");
  EXPECT_NE(trace.find("Closing socket with port " + std::to_string(connection->localPort()) +
                       ": its peer leaves more than 8388608 bytes unread"),
            std::string::npos);
  EXPECT_TRUE(delivered(*reader, "StopSync"));
}

namespace {

// A registry peer that decodes what is written to it.
class RecordingSocket : public PeerSocket {
 public:
  std::uint16_t localPort() const override { return 1; }
  bool isRootPeer() const override { return root; }
  bool root = false;
  void writeFrame(const std::string& lengthBytes, long lengthTag, const std::string& body, long bodyTag) override {
    std::lock_guard lock(mutex);
    EXPECT_EQ(lengthTag, IPCMessageFrame::kLengthTag);
    decoder.feed(lengthBytes);
    decoder.feed(body);
    Value message;
    while (decoder.next(message) == IPCMessageFrame::Decoder::Status::Frame) frames.push_back({message, bodyTag});
  }
  std::mutex mutex;
  IPCMessageFrame::Decoder decoder{NuberoTCPConnection::kMaxBodyLength};
  std::vector<std::pair<Value, long>> frames;
};

}  // namespace

TEST(PeerCheck, NonRootPeersActForTheirOwnAccountAndItsOwnServiceUserOnly) {
  plomartest::TempKeyTable keys;
  UserDS registry;
  registry.addEntryForUser("u1", "alice", std::make_shared<RecordingSocket>(), true);
  registry.addEntryForUser("u3", "bob", std::make_shared<RecordingSocket>(), false);
  // One service user recorded on two accounts (root may register any profile).
  registry.addEntryForUser("u4", "dave", std::make_shared<RecordingSocket>(), true);
  registry.addEntryForUser("u4", "erin", std::make_shared<RecordingSocket>(), true);
  using V = NuberoTCPServer::PeerVerdict;
  struct Case {
    std::optional<uid_t> uid;
    const char* account;
    const char* type;
    Value data;
    V verdict;
    const char* jobUser = "";
  };
  using D = Value;
  const Case cases[] = {
      {0, "root", "StopAllChannel", D::dictionary({{"Profile", "bob"}, {"UserName", "u3"}}), V::Passes},
      {0, "root", "SetPermisson", Value(""), V::Passes},
      {0, "root", "PingFromMonitor", D::dictionary({{"profileName", "carol"}, {"nuberoUserName", "u3"}}), V::Passes},
      {1000, "alice", "SetPermisson", Value(""), V::RootOnly},
      {1000, "alice", "SaveRootDeviceInfo", D::dictionary({{"DeviceInfo", "x"}}), V::RootOnly},
      // Profiles: its own only, under every key the handlers read.
      {1000, "alice", "Enumeration", D::dictionary({{"profileName", "alice"}}), V::Passes},
      {1000, "alice", "Enumeration", D::dictionary({{"Profile", "bob"}}), V::NotItsOwn},
      {1000, "alice", "RecreateArchiveCleanupDB", D::dictionary({{"ProfileName", "bob"}}), V::NotItsOwn},
      {1000, "alice", "Enumeration", D::dictionary({{"profileName", "alice"}, {"Profile", "bob"}}), V::NotItsOwn},
      {1000, "alice", "Enumeration", D::dictionary({{"profileName", 5}}), V::NotItsOwn},
      // Service users: the one signed in on its own account, with or without its profile named.
      {1000, "alice", "StopAllChannel", D::dictionary({{"Profile", "alice"}, {"UserName", "u1"}}), V::Passes},
      {1000, "alice", "StopAllChannel", D::dictionary({{"Profile", "alice"}, {"UserName", "u3"}}), V::NotItsOwn},
      {1000, "alice", "Logout", D::dictionary({{"profileName", "alice"}, {"nuberoUserName", "u3"}}), V::NotItsOwn},
      {1000, "alice", "Logout", D::dictionary({{"profileName", "alice"}, {"nuberoUserName", "u1"}}), V::Passes},
      {1000, "alice", "MachineDelete", D::dictionary({{"nuberoUserName", "u1"}}), V::Passes},
      {1000, "alice", "MachineDelete", D::dictionary({{"nuberoUserName", "u3"}}), V::NotItsOwn},
      {1000, "alice", "LogReports", D::dictionary({{"userName", "u3"}}), V::NotItsOwn},
      {1000, "alice", "Enumeration", D::dictionary({{"Profile", "alice"}, {"UserName", "u1"}, {"Username", "u3"}}),
       V::NotItsOwn},
      {1000, "alice", "MachineDelete", D::dictionary({{"nuberoUserName", 7}}), V::NotItsOwn},
      // A free service user is still not its own until its sign-in says so.
      {1000, "alice", "MachineDelete", D::dictionary({{"nuberoUserName", "u7"}}), V::NotItsOwn},
      {1000, "alice", "MachineDelete", D::dictionary({{"nuberoUserName", ""}}), V::NotItsOwn},
      // Sign-ins may name a new service user, never another account's.
      {1000, "alice", "PingMessage", D::dictionary({{"profileName", "alice"}, {"nuberoUserName", "u1"}}), V::Passes},
      {1000, "alice", "PingFromMonitor", D::dictionary({{"profileName", "alice"}, {"nuberoUserName", "u7"}}), V::Passes},
      {1000, "alice", "NormalLogin", D::dictionary({{"profileName", "alice"}, {"nuberoUserName", "u7"}}), V::Passes},
      {1000, "alice", "PingFromMonitor", D::dictionary({{"profileName", "alice"}, {"nuberoUserName", "u3"}}),
       V::NotItsOwn},
      {1000, "alice", "AutoLogin", D::dictionary({{"profileName", "alice"}, {"nuberoUserName", "u3"}}), V::NotItsOwn},
      {1001, "carol", "PingMessage", D::dictionary({{"profileName", "carol"}, {"nuberoUserName", "u9"}}), V::Passes},
      // Nobody signed in on the peer's account: it speaks for no service user.
      {1001, "carol", "CalculateSize", D::dictionary({{"nuberoUserName", "u1"}}), V::NotItsOwn},
      // A service user recorded on two accounts belongs to neither peer alone.
      {1002, "dave", "MachineDelete", D::dictionary({{"nuberoUserName", "u4"}}), V::NotItsOwn},
      // The older runner's bandwidth: only for a job of its own account's service user.
      {1000, "alice", "ScThrottlechanged", Value(50), V::Passes, "u1"},
      {1000, "alice", "ScThrottlechanged", Value(50), V::NotItsOwn, "u3"},
      {1000, "alice", "ScThrottlechanged", Value(50), V::NotItsOwn, ""},
      {1001, "carol", "ScThrottlechanged", Value(50), V::NotItsOwn, "u1"},
      {1002, "dave", "ScThrottlechanged", Value(50), V::NotItsOwn, "u4"},
      {0, "root", "ScThrottlechanged", Value(50), V::Passes, ""},
      // A name that is not one plain path component is refused for every peer, root included.
      {1000, "alice", "PingMessage",
       D::dictionary({{"profileName", "alice"}, {"nuberoUserName", "../../../bob/.local/share/plomar/users/u3"}}),
       V::NameNotPlain},
      {1000, "alice", "clientCoreOperation", D::dictionary({{"profileName", "alice"}, {"userName", "u1/.."}}),
       V::NameNotPlain},
      {1000, "alice", "clientCoreOperation",
       D::dictionary({{"profileName", "alice"}, {"userName", "u1"},
                      {"operationData", D::dictionary({{"deviceID", "../d"}})}}),
       V::NameNotPlain},
      {0, "root", "PingFromMonitor", D::dictionary({{"profileName", ".."}, {"nuberoUserName", "u3"}}),
       V::NameNotPlain},
      {0, "root", "StopAllChannel", D::dictionary({{"UserName", std::string(256, 'u')}}), V::NameNotPlain},
      {std::nullopt, "", "StopSizeCalculation", D::dictionary({{"nuberoUserName", "a/b"}}), V::NameNotPlain},
      // An account switches its own scheduled jobs only, and always names the account.
      {1000, "alice", "SchedulesSwitch", D::dictionary({{"profileName", "alice"}, {"enabled", false}}), V::Passes},
      {1000, "alice", "SchedulesSwitch", D::dictionary({{"profileName", "carol"}, {"enabled", false}}), V::NotItsOwn},
      {1000, "alice", "SchedulesSwitch", D::dictionary({{"enabled", false}}), V::NotItsOwn},
      {1000, "alice", "SchedulesSwitch", Value("0"), V::NotItsOwn},
      {0, "root", "SchedulesSwitch", D::dictionary({{"profileName", "carol"}, {"enabled", false}}), V::Passes},
      // Naming neither passes.
      {1000, "alice", "StopSizeCalculation", Value(""), V::Passes},
      {1000, "alice", "StopSizeCalculation", D::dictionary({{"message", "x"}}), V::Passes},
      // No account known for the peer.
      {std::nullopt, "", "Enumeration", D::dictionary({{"profileName", ""}}), V::NotItsOwn},
      {std::nullopt, "", "PingMessage", D::dictionary({{"UserName", ""}}), V::NotItsOwn},
      {std::nullopt, "", "StopSizeCalculation", Value(""), V::Passes},
      {std::nullopt, "", "SetPermisson", Value(""), V::RootOnly},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NuberoTCPServer::peerVerdict(c.uid, c.account, c.type, c.data, registry, c.jobUser), c.verdict)
        << c.account << " " << c.type << " " << platform::json::serialize(c.data) << " job " << c.jobUser;
  }
}

TEST(Senders, RouteByProfileAndServiceUser) {
  plomartest::TempKeyTable keys;
  UserDS registry;
  registry.updateFactories([](UserDSFactories& f) { f.consoleUser = [] { return std::string("alice"); }; });
  std::map<std::string, std::shared_ptr<RecordingSocket>> s;
  for (const char* name : {"monitorAlice", "monitorBob", "appAlice", "appBob", "appCarol"}) {
    s[name] = std::make_shared<RecordingSocket>();
  }
  registry.addEntryForUser("u1", "alice", s["monitorAlice"], false);
  registry.addEntryForUser("u1", "bob", s["monitorBob"], false);
  registry.addEntryForUser("u1", "alice", s["appAlice"], true);
  registry.addEntryForUser("u1", "bob", s["appBob"], true);
  registry.addEntryForUser("u2", "carol", s["appCarol"], true);

  RecordingDelegate delegate{registry};
  NuberoTCPServer server(&delegate, registry);
  const Value message = Value::dictionary({{"type", "RemoteManage"}, {"data", Value::dictionary({{"k", "v"}})}});
  struct Case {
    const char* name;
    std::function<void()> send;
    std::set<std::string> reached;
  };
  const Case cases[] = {
      {"monitor of bob", [&] { server.sendData(message, 4, "bob"); }, {"monitorBob"}},
      {"every monitor", [&] { server.sendData(message, 4, std::nullopt); }, {"monitorAlice", "monitorBob"}},
      {"monitor of nobody", [&] { server.sendData(message, 4, "dave"); }, {}},
      // The given profile only selects the console user's application.
      {"console app of u1", [&] { server.sendData(message, 100, "bob", "u1"); }, {"appAlice"}},
      {"console app not u2", [&] { server.sendData(message, 100, "carol", "u2"); }, {}},
      {"every app of u1", [&] { server.sendData(message, 100, std::nullopt, "u1"); }, {"appAlice", "appBob"}},
      {"app of bob as u1", [&] { server.sendTCPToClientSpecifiedProfileWithData(message, 100, "bob", "u1"); }, {"appBob"}},
      {"app of carol not u1", [&] { server.sendTCPToClientSpecifiedProfileWithData(message, 100, "carol", "u1"); }, {}},
      {"every app of u1 by profile sender",
       [&] { server.sendTCPToClientSpecifiedProfileWithData(message, 100, std::nullopt, "u1"); },
       {"appAlice", "appBob"}},
      {"apps of an unknown user", [&] { server.sendTCPToClientSpecifiedProfileWithData(message, 100, std::nullopt, "u9"); }, {}},
  };
  for (const Case& c : cases) {
    for (auto& [name, socket] : s) socket->frames.clear();
    c.send();
    for (auto& [name, socket] : s) {
      const bool expected = c.reached.count(name) != 0;
      ASSERT_EQ(socket->frames.size(), expected ? 1u : 0u) << c.name << ": " << name;
      if (expected) {
        EXPECT_EQ(socket->frames[0].first, message) << c.name;
        EXPECT_EQ(socket->frames[0].second, name.rfind("monitor", 0) == 0 ? 4 : 100) << c.name;
      }
    }
  }

  // "InProgressLog" goes to the monitors signed in as its service user, with tag 10.
  for (auto& [name, socket] : s) socket->frames.clear();
  InProgressLogSource source;
  source.totalFileCount = 12;
  source.sessionFilePath = "/tmp//logs/Backup -2024-01-05-10-00.log";
  source.userName = "u1";
  source.operationStartTime = "01-05-2024 10:00:00";
  server.postLogMsgToMonitor(source, "Backup", Value(1), "Running", std::string("01-05-2024 10:00:00"),
                             "01-05-2024 11:01:01");
  for (const char* name : {"monitorAlice", "monitorBob"}) {
    ASSERT_EQ(s[name]->frames.size(), 1u) << name;
    EXPECT_EQ(s[name]->frames[0].second, 10);
    const Value& sent = s[name]->frames[0].first;
    EXPECT_EQ(sent["type"].asString(), "InProgressLog");
    EXPECT_EQ(sent["data"], Value::dictionary({{"opType", "Backup"},
                                               {"Status", "Running"},
                                               {"TotalFileCount", "12"},
                                               {"SyncFileCount", "0"},
                                               {"logFilePath", "/tmp/logs/Backup -2024-01-05-10-00.log"},
                                               {"nuberoUserName", "u1"},
                                               {"logfile", "Backup-2024-01"},
                                               {"StartTime", "01-05-2024 10:00:00"},
                                               {"duration", "01:01:01"}}));
  }
  EXPECT_TRUE(s["appAlice"]->frames.empty());

  // Without a session file or a start time those keys stay out.
  const Value bare = NuberoTCPServer::inProgressLogMessage(InProgressLogSource{}, "Restore", "Done", std::nullopt, "x");
  EXPECT_FALSE(bare["data"].contains("logFilePath"));
  EXPECT_FALSE(bare["data"].contains("StartTime"));
  EXPECT_EQ(bare["data"]["logfile"].asString(), "");
  EXPECT_EQ(bare["data"]["duration"].asString(), "--:--:--");
}

TEST(Senders, AnAccountsOwnMessagesReachOnlyItsMonitorsAndRoots) {
  plomartest::TempKeyTable keys;
  UserDS registry;
  std::map<std::string, std::shared_ptr<RecordingSocket>> s;
  for (const char* name : {"monitorAlice", "monitorBob", "monitorRoot", "appAlice"}) s[name] = std::make_shared<RecordingSocket>();
  s["monitorRoot"]->root = true;
  registry.addEntryForUser("u1", "alice", s["monitorAlice"], false);
  registry.addEntryForUser("u2", "bob", s["monitorBob"], false);
  registry.addEntryForUser("u3", "root", s["monitorRoot"], false);
  registry.addEntryForUser("u1", "alice", s["appAlice"], true);
  RecordingDelegate delegate{registry};
  NuberoTCPServer server(&delegate, registry);
  const Value message = Value::dictionary({{"type", "Progress"}, {"data", "/home/alice/Documents/plan.txt"}});
  struct Case {
    const char* name;
    std::function<void()> send;
    std::set<std::string> reached;
  };
  const Case cases[] = {
      {"by service user", [&] { registry.sendToAccountMonitors(message, 100, "", "u1"); }, {"monitorAlice", "monitorRoot"}},
      {"by profile", [&] { registry.sendToAccountMonitors(message, 100, "bob", ""); }, {"monitorBob", "monitorRoot"}},
      {"by both, once each", [&] { registry.sendToAccountMonitors(message, 100, "alice", "u1"); }, {"monitorAlice", "monitorRoot"}},
      {"unknown account", [&] { registry.sendToAccountMonitors(message, 100, "dave", "u9"); }, {"monitorRoot"}},
      {"in-progress log of u2",
       [&] {
         InProgressLogSource source;
         source.userName = "u2";
         server.postLogMsgToMonitor(source, "Backup", Value(1), "Running", std::nullopt, "x");
       },
       {"monitorBob", "monitorRoot"}},
  };
  for (const Case& c : cases) {
    for (auto& [name, socket] : s) socket->frames.clear();
    c.send();
    for (auto& [name, socket] : s) EXPECT_EQ(socket->frames.size(), c.reached.count(name)) << c.name << ": " << name;
  }
}

TEST(Senders, EachMonitorHearsOnlyWhichServiceUserItsOwnProfileIsSignedInAs) {
  plomartest::TempKeyTable keys;
  UserDS registry;
  auto alice = std::make_shared<RecordingSocket>(), bob = std::make_shared<RecordingSocket>(),
       carol = std::make_shared<RecordingSocket>(), root = std::make_shared<RecordingSocket>();
  root->root = true;
  registry.addEntryForUser("u1", "alice", alice, false);
  registry.addEntryForUser("u2", "bob", bob, false);
  registry.addEntryForUser("u3", "root", root, false);
  registry.addEntryForUser("u1", "alice", std::make_shared<RecordingSocket>(), true);
  // A monitor whose profile nobody has signed in on yet.
  registry.addEntryForUser("", "carol", carol, false);
  registry.sendProfileUserTableToMonitors("ResetProfileUser", 16);
  const std::map<std::string, std::pair<RecordingSocket*, Value>> expected = {
      {"alice", {alice.get(), Value::dictionary({{"alice", "u1"}})}},
      {"bob", {bob.get(), Value::dictionary({{"bob", "u2"}})}},
      {"carol", {carol.get(), Value::dictionary({{"carol", ""}})}},
      {"root", {root.get(), Value::dictionary({{"alice", "u1"}, {"bob", "u2"}, {"carol", ""}, {"root", "u3"}})}},
  };
  for (const auto& [name, want] : expected) {
    ASSERT_EQ(want.first->frames.size(), 1u) << name;
    EXPECT_EQ(want.first->frames[0].first["type"].asString(), "ResetProfileUser") << name;
    EXPECT_EQ(want.first->frames[0].second, 16) << name;
    EXPECT_EQ(platform::json::serialize(want.first->frames[0].first["data"]), platform::json::serialize(want.second)) << name;
  }
}

TEST_F(LocalLink, ConcurrentSendersNeverInterleaveFrames) {
  start();
  auto peer = connectedPeer();
  // The peer registers as the monitor of its own account (the only one a non-root peer may name).
  const std::string profile = PeerCredentials::accountName(::geteuid());
  ASSERT_TRUE(peer->ping("u1", profile, true));
  ASSERT_TRUE(peer->readFrameOfType("Echo", kWait));
  const auto connection = delegate.serverSide(*peer);
  ASSERT_TRUE(connection);

  constexpr int kThreads = 8;
  constexpr int kFrames = 12;
  // Far beyond one socket write, and all of it together still below the unread-output cap.
  constexpr std::size_t kFill = 64 * 1024;
  static_assert(kThreads * kFrames * (kFill + 100) < NuberoTCPConnection::kMaxPendingOutput);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kFrames; ++i) {
        const Value m = Value::dictionary(
            {{"type", "Bulk"},
             {"data", Value::dictionary({{"t", t}, {"i", i}, {"fill", std::string(kFill, static_cast<char>('a' + t))}})}});
        // Half through the registry's monitor sender, half straight to the connection.
        if (t % 2 == 0) {
          server->sendData(m, 4, profile);
        } else {
          connection->sendMessage(m, 100);
        }
      }
    });
  }
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kFrames; ++n) {
    Value frame;
    ASSERT_EQ(peer->readFrame(frame, kWait), FakePeer::ReadResult::Frame) << "frame " << n;
    const int t = static_cast<int>(frame["data"]["t"].asInt());
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(frame["data"]["i"].asInt(), next[t]++);
    EXPECT_EQ(frame["data"]["fill"].asString(), std::string(kFill, static_cast<char>('a' + t)));
  }
  for (auto& s : senders) s.join();
}

TEST_F(LocalLink, FramesQueuedWhileAMessageIsHandledReachEveryConnectionWholeAndInOrder) {
  start();
  auto asker = connectedPeer();
  auto other = connectedPeer();
  ASSERT_TRUE(delegate.waitUntil([&] { return delegate.accepted.size() == 2; }));
  const auto askerSide = delegate.serverSide(*asker);
  ASSERT_TRUE(askerSide);

  // Two requests in one write, so that both are handled in one pass over what was read, while
  // another thread writes to the asking connection as well.
  constexpr int kCount = 40;
  const std::string fanout = FakePeer::frameBytes(R"({"type":"Fanout","data":{"count":40}})");
  std::thread elsewhere([&] {
    for (int i = 0; i < kCount; ++i) {
      askerSide->sendMessage(Value::dictionary({{"type", "Aside"}, {"data", Value::dictionary({{"i", i}})}}), 100);
    }
  });
  ASSERT_TRUE(asker->sendRaw(fanout + fanout));
  elsewhere.join();

  // Each connection gets both rounds of frames in order, the asker its two answers after each
  // round, and the other thread's frames in their own order among them.
  for (FakePeer* peer : {asker.get(), other.get()}) {
    const bool asking = peer == asker.get();
    int fanned = 0;
    int aside = 0;
    int echoes = 0;
    while (fanned < 2 * kCount || (asking && (echoes < 2 || aside < kCount))) {
      Value frame;
      ASSERT_EQ(peer->readFrame(frame, kWait), FakePeer::ReadResult::Frame);
      const std::string type = frame["type"].asString();
      if (type == "Fanned") {
        EXPECT_EQ(frame["data"]["i"].asInt(), fanned % kCount);
        ++fanned;
      } else if (type == "Aside") {
        EXPECT_EQ(frame["data"]["i"].asInt(), aside++);
      } else {
        ASSERT_EQ(type, "Echo");
        ASSERT_TRUE(asking);
        ++echoes;
        EXPECT_EQ(fanned, echoes * kCount);  // the answer follows its round
      }
    }
  }
}

// Reads that were ready together are answered in one pass of the loop: their trace lines are
// written in one go, and no answer of the pass leaves before all of them are in the file.
TEST_F(LocalLink, AnswersOfReadsReadyTogetherLeaveOnlyOnceTheTraceLinesOfAllOfThemAreWritten) {
  start();
  auto first = connectedPeer();
  auto second = connectedPeer();
  ASSERT_TRUE(delegate.waitUntil([&] { return delegate.accepted.size() == 2; }));
  ASSERT_TRUE(delivered(*first, "Started") && delivered(*second, "Started"));
  const std::string traceFile = HVLocalizedString("DaemonTraceFilePath");
  const std::string before = platform::fileio::readFile(traceFile).value_or("");

  // The loop waits while both requests arrive, so that one look at the sockets finds both.
  std::promise<void> bothSent;
  std::promise<void> waiting;
  platform::mainQueue().async([&, sent = bothSent.get_future().share()] {
    waiting.set_value();
    sent.wait();
  });
  waiting.get_future().wait();
  ASSERT_TRUE(first->sendMessage("Traced", Value::dictionary({{"name", "first"}})));
  ASSERT_TRUE(second->sendMessage("Traced", Value::dictionary({{"name", "second"}, {"slow", true}})));
  // A loopback send is in the receiver's buffer once it returns: both sockets are ready now.
  bothSent.set_value();

  for (FakePeer* peer : {first.get(), second.get()}) {
    const std::optional<Value> echo = peer->readFrameOfType("Echo", kWait);
    ASSERT_TRUE(echo);
    const std::string traced = platform::fileio::readFile(traceFile).value_or("").substr(before.size());
    EXPECT_NE(traced.find("traced first"), std::string::npos) << traced;
    EXPECT_NE(traced.find("traced second"), std::string::npos) << traced;
  }
}

namespace {

// The frames of a replay that reach `peer`, up to its answer's end; a frame of another type is
// named "other <type>".
std::vector<std::string> replayReaching(FakePeer& peer, const std::vector<std::string>& frames) {
  Value list = Value::array();
  for (const std::string& f : frames) list.push_back(f);
  if (!peer.sendMessage("Replay", Value::dictionary({{"frames", list}}))) return {"not sent"};
  std::vector<std::string> got;
  for (;;) {
    Value frame;
    if (peer.readFrame(frame, kWait) != FakePeer::ReadResult::Frame) return {"no answer"};
    const std::string type = frame["type"].asString();
    if (type == "Answered") return got;
    got.push_back(type == "Replayed" ? frame["data"].asString() : "other " + type);
  }
}

TEST_F(LocalLink, AReplayLeavesOutOnlyWhatThePeerHoldsFromItsLastOneWithNothingSentSince) {
  start();
  auto peer = connectedPeer();
  const std::string profile = PeerCredentials::accountName(::geteuid());
  ASSERT_TRUE(peer->ping("u1", profile, false));
  ASSERT_TRUE(peer->readFrameOfType("Echo", kWait));
  const auto connection = delegate.serverSide(*peer);
  ASSERT_TRUE(connection);

  enum class Before { Nothing, FrameFromAnotherThread, FrameFromTheLoop };
  struct Step {
    Before before;
    std::vector<std::string> replay;
    std::vector<std::string> reaching;
  };
  const Step steps[] = {
      {Before::Nothing, {"scan", "count 0"}, {"scan", "count 0"}},  // the first one goes whole
      {Before::Nothing, {"scan", "count 0"}, {}},                   // held already: nothing
      {Before::Nothing, {"scan", "count 5"}, {"count 5"}},          // only what changed
      {Before::Nothing, {"count 5"}, {}},
      // After a frame the peer does not hold, every frame goes: the new one may change the rest.
      {Before::Nothing, {"stop", "count 5"}, {"stop", "count 5"}},
      {Before::Nothing, {}, {}},
      {Before::Nothing, {"stop", "count 5"}, {"stop", "count 5"}},  // the empty one was the last
      // Whatever reached the peer since the last answer may have changed what it holds.
      {Before::FrameFromAnotherThread, {"stop", "count 5"}, {"stop", "count 5"}},
      {Before::FrameFromTheLoop, {"stop", "count 5"}, {"stop", "count 5"}},
      {Before::Nothing, {"stop", "count 5"}, {}},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    if (step.before == Before::FrameFromAnotherThread) {
      std::thread([&] { connection->sendMessage(Value::dictionary({{"type", "Aside"}, {"data", ""}}), 100); }).join();
      ASSERT_TRUE(peer->readFrameOfType("Aside", kWait));
    } else if (step.before == Before::FrameFromTheLoop) {
      ASSERT_TRUE(peer->sendMessage("Marker", Value::dictionary()));
      ASSERT_TRUE(peer->readFrameOfType("MarkerSeen", kWait));
    }
    EXPECT_EQ(replayReaching(*peer, step.replay), step.reaching) << "step " << i;
  }

  // Another connection holds nothing yet, whatever the first one holds.
  auto second = connectedPeer();
  EXPECT_EQ(replayReaching(*second, {"stop", "count 5"}), (std::vector<std::string>{"stop", "count 5"}));
  EXPECT_EQ(replayReaching(*second, {"stop", "count 5"}), std::vector<std::string>{});
}

}  // namespace
