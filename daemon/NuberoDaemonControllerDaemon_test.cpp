// The real daemon program, started as root against a key table in a temporary folder, met
// through fake peers over loopback: start-up order, the port file, pings and their answers, the
// peer check for a client under another user id, a second start, and the uninstall stop.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "backupset_db/SQLConnection.h"
#include "backupset_db/SQLResultSet.h"
#include "link/PeerCredentials.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/DaemonProcess.h"
#include "testing/FakePeer.h"
#include "testing/ProgramCopy.h"
#include "testing/TempKeyTable.h"
#include "testing/TestSupport.h"

#ifndef PLOMAR_DAEMON_PROGRAM
#error "PLOMAR_DAEMON_PROGRAM must name the daemon program"
#endif
#ifndef FAKE_PEER_TOOL
#error "FAKE_PEER_TOOL must name the fake peer program"
#endif

namespace {

using namespace std::chrono_literals;
using platform::Value;
using plomartest::FakePeer;

// Deadlines for what must happen; never reached when all is well.
constexpr auto kWait = 20s;
// The uninstall request is read once per 30-second periodic check.
constexpr auto kUninstallWait = 75s;
// How long a peer listens for an answer that must not come.
constexpr auto kSilence = 1500ms;
constexpr uid_t kNobody = 65534;

class RealDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root only";
    // A recent remote-management start: the daemon assumes the network and tests nothing.
    ASSERT_TRUE(plomartest::recordRecentDaemonStart(keys));
  }

  void TearDown() override {
    for (auto& d : daemons) {
      if (d && d->isRunning()) {
        d->kill(9);
        d->wait(5000ms);
      }
    }
  }

  std::string portFile() const { return keys.value("TCPPortFile"); }
  std::string daemonTrace() const { return platform::fileio::readFile(keys.value("DaemonTraceFilePath")).value_or(""); }

  // The started daemon, or nothing (and a test failure) when it could not be started. A start
  // under another user id runs a copy that user can reach.
  platform::Process* launch(std::optional<uid_t> uid = std::nullopt) {
    platform::ProcessOptions o;
    o.executable = PLOMAR_DAEMON_PROGRAM;
    if (uid) {
      copies.push_back(std::make_unique<plomartest::ProgramCopy>(PLOMAR_DAEMON_PROGRAM));
      EXPECT_FALSE(copies.back()->path().empty()) << copies.back()->error();
      if (copies.back()->path().empty()) return nullptr;
      o.executable = copies.back()->path();
    }
    o.extraEnvironment = keys.environment();
    o.uid = uid;
    o.standardOutput = platform::ProcessOutput::null();
    o.standardError = platform::ProcessOutput::pipe();
    std::string error;
    auto process = platform::Process::spawn(o, &error);
    EXPECT_TRUE(process) << error;
    if (!process) return nullptr;
    daemons.push_back(std::move(process));
    return daemons.back().get();
  }

  // Starts the daemon, connects `peer` once the port is open and pings as the application or the
  // monitor of `user`'s `profile`; the port is kept in `openPort`.
  void launchAndPing(FakePeer& peer, const std::string& user, const std::string& profile, bool asMonitor) {
    ASSERT_TRUE(launch());
    std::optional<std::uint16_t> port = waitForPort();
    ASSERT_TRUE(port);
    openPort = *port;
    ASSERT_TRUE(peer.connect(*port));
    ASSERT_TRUE(peer.ping(user, profile, asMonitor));
  }

  // Waits until the port file names a port other than `stale` that accepts a connection.
  std::optional<std::uint16_t> waitForPort(std::optional<std::uint16_t> stale = std::nullopt) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<std::uint16_t> port = FakePeer::readPortFile(portFile());
      if (port && port != stale) {
        FakePeer probe;
        if (probe.connect(*port)) return port;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  // Runs the fake peer program under another user id; its output lines.
  std::vector<std::string> peerTool(std::uint16_t port, std::vector<std::string> script, uid_t uid) {
    if (!peerCopy) peerCopy = std::make_unique<plomartest::ProgramCopy>(FAKE_PEER_TOOL);
    EXPECT_FALSE(peerCopy->path().empty()) << peerCopy->error();
    if (peerCopy->path().empty()) return {};
    platform::ProcessOptions o;
    o.executable = peerCopy->path();
    o.arguments = {std::to_string(port)};
    o.arguments.insert(o.arguments.end(), script.begin(), script.end());
    o.uid = uid;
    platform::RunResult r = platform::runProcess(o, std::chrono::milliseconds(kWait));
    EXPECT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exitCode, 0) << r.standardError;
    return platform::text::split(platform::text::trim(r.standardOutput), "\n");
  }

  plomartest::TempKeyTable keys;
  std::vector<std::unique_ptr<plomartest::ProgramCopy>> copies;
  std::unique_ptr<plomartest::ProgramCopy> peerCopy;
  std::vector<std::unique_ptr<platform::Process>> daemons;
  std::uint16_t openPort = 0;  // the port launchAndPing connected to
};

TEST_F(RealDaemon, StartsInOrderAndReplacesAStalePortFile) {
  ASSERT_TRUE(platform::plist::writeFile(portFile(), Value::dictionary({{"port", 1}})));
  ASSERT_TRUE(launch());
  std::optional<std::uint16_t> port = waitForPort(std::uint16_t{1});
  ASSERT_TRUE(port);

  FakePeer peer;
  ASSERT_TRUE(peer.connect(*port));
  ASSERT_TRUE(peer.ping("svc", "alice", true));
  ASSERT_TRUE(peer.readFrameOfType("ResetProfileUser", kWait));

  const std::string trace = daemonTrace();
  const std::vector<std::string> order = {
      "------Start of awakeFromNib: Daemon start--------",
      "File index poll started, every 30 seconds",
      "End of awakeFromNib : Daemon",
      "NuberoDaemonController : startAccountDBDownloadTimer : Timer started",
      "Accepted new socket with port",
  };
  std::size_t last = 0;
  for (const auto& line : order) {
    const std::size_t at = trace.find(line, last);
    ASSERT_NE(at, std::string::npos) << line << " missing or out of order in:\n" << trace;
    last = at;
  }
  EXPECT_EQ(platform::fileio::readFile(keys.value("SchedulerState")).value_or(""), "0");
  // The real schedule runner is in: its start-up runs and no default of its service is reached.
  EXPECT_EQ(trace.find("ScheduleRunner."), std::string::npos) << trace;
  const std::string schedule = platform::fileio::readFile(keys.value("ScheduleTraceFilePath")).value_or("");
  EXPECT_NE(schedule.find("Initializing scheduler for the first time"), std::string::npos) << schedule;
}

TEST_F(RealDaemon, PingsAreAnsweredAndBadPeersStallNoOne) {
  ASSERT_TRUE(launch());
  std::optional<std::uint16_t> port = waitForPort();
  ASSERT_TRUE(port);

  FakePeer monitor, app, broken;
  ASSERT_TRUE(monitor.connect(*port));
  ASSERT_TRUE(app.connect(*port));
  ASSERT_TRUE(broken.connect(*port));
  ASSERT_TRUE(monitor.ping("svc", "alice", true));
  ASSERT_TRUE(monitor.readFrameOfType("ResetProfileUser", kWait));

  // A peer whose stream goes wrong stops being read; the others go on.
  ASSERT_TRUE(broken.sendRaw(FakePeer::frameBytes("[1,2,3]")));
  ASSERT_TRUE(app.ping("svc", "alice", false));
  std::optional<Value> up = monitor.readFrameOfType("PingMessage", kWait);
  ASSERT_TRUE(up);
  EXPECT_EQ((*up)["data"].asString(), "");
  std::optional<Value> table = monitor.readFrameOfType("ResetProfileUser", kWait);
  ASSERT_TRUE(table);
  EXPECT_EQ((*table)["data"]["alice"].asString(), "svc");
  std::optional<Value> locks = app.readFrameOfType("RemoteManage", kWait);
  ASSERT_TRUE(locks);
  EXPECT_EQ((*locks)["data"]["ChannelType"].asString(), "UpdateLockDetails");
  EXPECT_EQ((*locks)["data"]["UserName"].asString(), "svc");
  ASSERT_TRUE(broken.sendMessage("PingFromMonitor", Value::dictionary({{"nuberoUserName", "x"}, {"profileName", "bob"}})));
  EXPECT_FALSE(broken.readFrameOfType("ResetProfileUser", kSilence));
}

// The types of the frames that reach an application for its ping, up to the ping's last one (the
// lock details of `user`).
std::vector<std::string> heardUpToLockDetails(FakePeer& app, const std::string& user) {
  std::vector<std::string> types;
  for (;;) {
    Value frame;
    if (app.readFrame(frame, kWait) != FakePeer::ReadResult::Frame) return {"no answer"};
    const std::string type = frame["type"].asString();
    if (type == "RemoteManage" && frame["data"]["ChannelType"].asString() == "UpdateLockDetails" &&
        frame["data"]["UserName"].asString() == user)
      return types;
    types.push_back(type == "UpdateFileCount" ? type + " " + frame["data"]["UserName"].asString() : type);
  }
}

std::vector<std::string> pingAnswer(FakePeer& app, const std::string& user, const std::string& profile) {
  if (!app.ping(user, profile, false)) return {"not sent"};
  return heardUpToLockDetails(app, user);
}

TEST_F(RealDaemon, AnApplicationsPingsSendItsScanStateAgainOnlyWhenItChanged) {
  ASSERT_TRUE(launch());
  std::optional<std::uint16_t> port = waitForPort();
  ASSERT_TRUE(port);
  FakePeer app, other;
  ASSERT_TRUE(app.connect(*port));
  ASSERT_TRUE(other.connect(*port));
  using Types = std::vector<std::string>;
  EXPECT_EQ(pingAnswer(app, "svc", "alice"), Types{"UpdateFileCount svc"});
  // The same state again, with nothing sent to the application since: only the lock details.
  EXPECT_EQ(pingAnswer(app, "svc", "alice"), Types{});
  // Signed in as another service user, it hears that one's state, and the first one's after it.
  EXPECT_EQ(pingAnswer(app, "svc2", "alice"), Types{"UpdateFileCount svc2"});
  EXPECT_EQ(pingAnswer(app, "svc", "alice"), Types{"UpdateFileCount svc"});
  // Another connection of the profile holds nothing yet. What its ping sends, every application
  // connection of the profile hears: the first one's next ping sends the state again, then nothing.
  EXPECT_EQ(pingAnswer(other, "svc", "alice"), Types{"UpdateFileCount svc"});
  EXPECT_EQ(heardUpToLockDetails(app, "svc"), Types{"UpdateFileCount svc"});
  EXPECT_EQ(pingAnswer(app, "svc", "alice"), Types{"UpdateFileCount svc"});
  EXPECT_EQ(heardUpToLockDetails(other, "svc"), Types{"UpdateFileCount svc"});
  EXPECT_EQ(pingAnswer(app, "svc", "alice"), Types{});
}

TEST_F(RealDaemon, APeerUnderAnotherUserIdActsOnlyForItsOwnAccount) {
  FakePeer monitor;
  ASSERT_NO_FATAL_FAILURE(launchAndPing(monitor, "svc", "alice", true));
  ASSERT_TRUE(monitor.readFrameOfType("ResetProfileUser", kWait));

  // Someone else's profile: dropped without an answer, to anyone.
  std::vector<std::string> out = peerTool(openPort, {"ping-monitor", "svc", "alice", "read", "1500"}, kNobody);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "TIMEOUT");
  EXPECT_FALSE(monitor.readFrameOfType("ResetProfileUser", kSilence));

  // The permission change of the shared folders is root's alone.
  out = peerTool(openPort, {"send", R"({"type":"SetPermisson","data":""})", "read", "1500"}, kNobody);
  EXPECT_NE(daemonTrace().find("Refused SetPermisson from a local peer that is not root"), std::string::npos);

  // Its own account's profile passes, with a service user of its own: "svc" is alice's.
  out = peerTool(openPort, {"ping-monitor", "svc", "nobody", "read", "1500"}, kNobody);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "TIMEOUT");
  out = peerTool(openPort, {"ping-monitor", "svc2", "nobody", "read", "10000"}, kNobody);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].rfind("FRAME ", 0), 0u) << out[0];
  std::optional<Value> frame = platform::json::parse(out[0].substr(6));
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["type"].asString(), "ResetProfileUser");
  EXPECT_EQ((*frame)["data"]["nobody"].asString(), "svc2");
  // Its own entry only: which service user another account signed in as is not its to know.
  EXPECT_FALSE((*frame)["data"].contains("alice")) << out[0];
}

TEST_F(RealDaemon, APeerCannotStopDeleteOrSignOutTheServiceUserOfAnotherAccount) {
  constexpr uid_t kOtherUid = 1;
  const std::string self = PeerCredentials::accountName(kNobody);
  const std::string other = PeerCredentials::accountName(kOtherUid);
  if (self.empty() || other.empty()) GTEST_SKIP() << "needs accounts for uids 65534 and 1";
  launch();
  std::optional<std::uint16_t> port = waitForPort();
  ASSERT_TRUE(port);
  auto sync = [&](std::vector<std::string> script) {
    // A monitor ping of the peer's own: its answer comes after everything sent before it.
    script.insert(script.end(), {"ping-monitor", "svcA", self, "wait-for", "ResetProfileUser", "20000"});
    return script;
  };
  auto send = [](const std::string& type, const Value& data) {
    return platform::json::serialize(Value::dictionary({{"type", type}, {"data", data}}));
  };
  // The other account signs in its service user.
  std::vector<std::string> out =
      peerTool(*port, {"ping-app", "svcB", other, "ping-monitor", "svcB", other, "wait-for", "ResetProfileUser",
                       "20000"},
               kOtherUid);
  ASSERT_EQ(out.size(), 1u);

  // uid 65534 signs in its own, then goes for the other account's.
  out = peerTool(*port,
                 sync({"ping-app", "svcA", self,
                       "send", send("StopAllChannel", Value::dictionary({{"UserName", "svcB"}, {"Profile", self}})),
                       "send", send("PingFromMonitor", Value::dictionary({{"nuberoUserName", "svcB"}, {"profileName", self}})),
                       "send", send("MachineDelete", Value::dictionary({{"nuberoUserName", "svcB"}})),
                       "send", send("Logout", Value::dictionary({{"nuberoUserName", "svcB"}, {"profileName", self}}))}),
                 kNobody);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].rfind("FRAME ", 0), 0u) << out[0];
  std::optional<Value> frame = platform::json::parse(out[0].substr(6));
  ASSERT_TRUE(frame);
  // Each monitor hears its own profile's entry only; the other account's is still its own.
  EXPECT_EQ((*frame)["data"], Value::dictionary({{self, "svcA"}}));
  std::vector<std::string> theirs =
      peerTool(*port, {"ping-monitor", "svcB", other, "wait-for", "ResetProfileUser", "20000"}, kOtherUid);
  ASSERT_EQ(theirs.size(), 1u);
  ASSERT_EQ(theirs[0].rfind("FRAME ", 0), 0u) << theirs[0];
  std::optional<Value> theirTable = platform::json::parse(theirs[0].substr(6));
  ASSERT_TRUE(theirTable);
  EXPECT_EQ((*theirTable)["data"], Value::dictionary({{other, "svcB"}}));
  const std::vector<std::string> reachedLines = {"Stopping the connected channels of user svc",
                                                 "Removing the remote-management settings files of user svc",
                                                 "Removing client socket for profile " + self + " on logout"};
  std::string trace = daemonTrace();
  for (const char* type : {"StopAllChannel", "PingFromMonitor", "MachineDelete", "Logout"}) {
    EXPECT_NE(trace.find(std::string("Refused ") + type + " from a local peer of uid 65534"), std::string::npos) << type;
  }
  for (const std::string& reached : reachedLines) {
    EXPECT_EQ(trace.find(reached), std::string::npos) << reached;
  }

  // The same messages for its own service user are served.
  out = peerTool(*port,
                 sync({"send", send("StopAllChannel", Value::dictionary({{"UserName", "svcA"}, {"Profile", self}})),
                       "send", send("MachineDelete", Value::dictionary({{"nuberoUserName", "svcA"}})),
                       "send", send("Logout", Value::dictionary({{"nuberoUserName", "svcA"}, {"profileName", self}}))}),
                 kNobody);
  ASSERT_EQ(out.size(), 1u);
  // The channel stop runs on a global queue: wait for its trace line.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (daemonTrace().find("Stopping the connected channels of user svcA") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  trace = daemonTrace();
  for (const std::string& reached : reachedLines) {
    EXPECT_NE(trace.find(reached), std::string::npos) << reached;
  }
}

// Opens of one file, seen through inotify (the daemon is another process).
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) watch_ = ::inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_ACCESS);
  }
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  bool watching() const { return watch_ >= 0; }
  // True when the file was opened or read since the last call.
  bool opened() {
    alignas(struct inotify_event) char buf[4096];
    bool any = false;
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return any;
      any = true;
    }
  }

 private:
  int fd_;
  int watch_ = -1;
};

TEST_F(RealDaemon, ASignInOrOperationUnderANameLeadingIntoAnotherHomeIsRefusedAndReadsNothingThere) {
  const std::string self = PeerCredentials::accountName(kNobody);
  if (self.empty()) GTEST_SKIP() << "needs an account for uid 65534";
  const std::string ownHome = keys.makeHome(self);
  ASSERT_EQ(::chown(ownHome.c_str(), kNobody, kNobody), 0);
  // Another account's login details, where its service user's name leads.
  const std::string otherHome = keys.makeHome("bob");
  const std::string details = platform::text::format(keys.value("LoginDetailsFilePath"), {otherHome, "svcB"});
  ASSERT_TRUE(platform::fileio::createDirectories(platform::text::deletingLastPathComponent(details), 0700));
  ASSERT_TRUE(platform::plist::writeFile(
      details, Value::dictionary({{"isQarn", true}, {"Username", "svcB"}, {"Password", "bobs-secret"}}),
      platform::plist::Format::Xml, 0600));
  // From <own home>/.local/share/plomar/users/<name>/ up to the homes, then down into bob's.
  const std::string escape = "../../../../../bob/.local/share/plomar/users/svcB";
  ASSERT_EQ(platform::text::standardizePath(
                platform::text::format(keys.value("LoginDetailsFilePath"), {ownHome, escape})),
            details);
  OpenWatch watch(details);
  ASSERT_TRUE(watch.watching());

  launch();
  std::optional<std::uint16_t> port = waitForPort();
  ASSERT_TRUE(port);
  const auto send = [](const std::string& type, const Value& data) {
    return platform::json::serialize(Value::dictionary({{"type", type}, {"data", data}}));
  };
  const Value operation = Value::dictionary({{"userName", escape},
                                             {"profileName", self},
                                             {"operationType", 0},
                                             {"operationDetailedType", 0},
                                             {"operationStartType", 0},
                                             {"serverType", 0},
                                             {"actionType", 0}});
  std::vector<std::string> out = peerTool(
      *port,
      {"ping-app", escape, self,
       "send", send("NormalLogin", Value::dictionary({{"nuberoUserName", escape}, {"profileName", self}})),
       "send", send("clientCoreOperation", operation),
       // Its answer comes after everything sent before it.
       "ping-monitor", "svcA", self, "wait-for", "ResetProfileUser", "20000"},
      kNobody);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].rfind("FRAME ", 0), 0u) << out[0];
  std::optional<Value> frame = platform::json::parse(out[0].substr(6));
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["data"], Value::dictionary({{self, "svcA"}}));

  // Root's own peers get no further with such a name.
  FakePeer rootPeer;
  ASSERT_TRUE(rootPeer.connect(*port));
  ASSERT_TRUE(rootPeer.sendMessage("clientCoreOperation", operation));
  ASSERT_TRUE(rootPeer.ping("svcA", self, true));
  ASSERT_TRUE(rootPeer.readFrameOfType("ResetProfileUser", kWait));

  const std::string trace = daemonTrace();
  for (const char* type : {"PingMessage", "NormalLogin", "clientCoreOperation"}) {
    EXPECT_NE(trace.find(std::string("Refused ") + type + " from a local peer of uid 65534: its \"" +
                         (std::string(type) == "clientCoreOperation" ? "userName" : "nuberoUserName") +
                         "\" is not one plain name"),
              std::string::npos)
        << type;
  }
  EXPECT_NE(trace.find("Refused clientCoreOperation from a local peer of uid 0: its \"userName\" is not one plain name"),
            std::string::npos);
  EXPECT_EQ(trace.find("svcB"), std::string::npos);
  EXPECT_FALSE(watch.opened());
  // The watch does see a read.
  EXPECT_TRUE(platform::plist::readFile(details));
  EXPECT_TRUE(watch.opened());
}

TEST_F(RealDaemon, AUsersPermissionRequestOpensOnlyItsOwnItemsInItsOwnHome) {
  const std::string self = PeerCredentials::accountName(kNobody);
  if (self.empty()) GTEST_SKIP() << "needs an account for uid 65534";
  const std::string ownHome = keys.makeHome(self);
  // bob is another account than the peer's.
  const std::string otherHome = keys.makeHome("bob", {64000, 64000});
  const std::string ownFolder = ownHome + "/.local/share/plomar";
  const std::string bobsFolder = otherHome + "/.local/share/plomar";
  for (const std::string& f : {ownFolder, bobsFolder}) ASSERT_EQ(::chmod(f.c_str(), 0700), 0);
  ASSERT_TRUE(platform::fileio::atomicWrite(ownFolder + "/mine", "x"));
  ASSERT_TRUE(platform::fileio::atomicWrite(ownFolder + "/roots", "x"));
  ASSERT_TRUE(platform::fileio::atomicWrite(bobsFolder + "/bobs", "x"));
  for (const std::string& p : {ownHome, ownHome + "/.local", ownHome + "/.local/share", ownFolder, ownFolder + "/mine"}) {
    ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0) << p;
  }
  // A new file is handed to its folder's owner: root's own file in the account's folder is made root's.
  ASSERT_EQ(::lchown((ownFolder + "/roots").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod((ownFolder + "/mine").c_str(), 0), 0);
  ASSERT_EQ(::chmod((ownFolder + "/roots").c_str(), 0), 0);
  ASSERT_EQ(::chmod((bobsFolder + "/bobs").c_str(), 0), 0);
  // A link of its own home into bob's, and one in its folder to a file of bob's.
  ASSERT_EQ(::symlink(bobsFolder.c_str(), (ownHome + "/into-bob").c_str()), 0);
  ASSERT_EQ(::symlink((bobsFolder + "/bobs").c_str(), (ownFolder + "/bobs-link").c_str()), 0);
  const auto modeOf = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
  };
  const auto request = [](const std::string& path) {
    return platform::json::serialize(
        Value::dictionary({{"type", "SetPermisson"}, {"data", Value::dictionary({{"path", path}})}}));
  };

  ASSERT_TRUE(launch());
  std::optional<std::uint16_t> port = waitForPort();
  ASSERT_TRUE(port);
  // Another account's home, directly, through a link or by "..": no answer, nothing changes.
  for (const std::string& path : {bobsFolder, ownHome + "/into-bob", ownHome + "/../bob/.local/share/plomar",
                                  std::string("/etc"), std::string("relative")}) {
    std::vector<std::string> out = peerTool(*port, {"send", request(path), "read", "1500"}, kNobody);
    ASSERT_EQ(out.size(), 1u) << path;
    EXPECT_EQ(out[0], "TIMEOUT") << path;
  }
  EXPECT_EQ(modeOf(bobsFolder + "/bobs"), 0u);
  EXPECT_EQ(modeOf(ownFolder + "/mine"), 0u);
  EXPECT_NE(daemonTrace().find("Refused SetPermisson from a local peer of uid 65534"), std::string::npos);

  // Its own folder: its own items only, and no link is followed out of it.
  std::vector<std::string> out = peerTool(*port, {"send", request(ownFolder), "read", "10000"}, kNobody);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].rfind("FRAME ", 0), 0u) << out[0] << daemonTrace();
  std::optional<Value> frame = platform::json::parse(out[0].substr(6));
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["type"].asString(), "SetPermisson");
  EXPECT_EQ(modeOf(ownFolder + "/mine"), 0600u);
  EXPECT_EQ(modeOf(ownFolder + "/roots"), 0u);
  EXPECT_EQ(modeOf(bobsFolder + "/bobs"), 0u);
  EXPECT_EQ(modeOf(bobsFolder), 0700u);
}

TEST_F(RealDaemon, AnAccountsWorkFoldersAreRootsBeforeItsFolderIsOpenedAndNoneAnotherAccountPlantedIsUsed) {
  const std::string self = PeerCredentials::accountName(kNobody);
  if (self.empty()) GTEST_SKIP() << "needs an account for uid 65534";
  keys.makeHome("alice");
  const auto rootFolder = [&](const std::string& user) {
    return platform::text::format(keys.value("RootUserFolder"), {user});
  };
  const auto statOf = [](const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) st.st_mode = 0;
    return st;
  };
  // svcB's folder is open to a group uid 65534 is in, as an older build left it, and uid 65534 has
  // made "cdp" there first.
  const std::string planted = rootFolder("svcB") + "/cdp";
  ASSERT_TRUE(platform::fileio::createDirectories(rootFolder("svcB"), 0755));
  // uid 65534 passes through the folders above it.
  ASSERT_EQ(::chmod(keys.root().c_str(), 0711), 0);
  for (std::string up = platform::text::deletingLastPathComponent(rootFolder("svcB")); up != keys.root();
       up = platform::text::deletingLastPathComponent(up)) {
    ASSERT_EQ(::chmod(up.c_str(), 0755), 0);
  }
  ASSERT_EQ(::chown(rootFolder("svcB").c_str(), 0, kNobody), 0);
  ASSERT_EQ(::chmod(rootFolder("svcB").c_str(), 01770), 0);
  platform::ProcessOptions plant;
  plant.executable = "/bin/mkdir";
  plant.arguments = {"-m", "0777", planted};
  plant.uid = kNobody;
  plant.gid = kNobody;
  const platform::RunResult made = platform::runProcess(plant, std::chrono::milliseconds(kWait));
  ASSERT_EQ(made.exitCode, 0) << made.standardError;

  launch();
  std::optional<std::uint16_t> port = waitForPort();
  ASSERT_TRUE(port);
  FakePeer app;
  ASSERT_TRUE(app.connect(*port));
  for (const char* user : {"svcA", "svcB"}) {
    ASSERT_TRUE(app.sendMessage("AutoLogin", Value::dictionary({{"nuberoUserName", user}, {"profileName", "alice"}})));
  }
  // An application's ping makes them too, before it opens the folder of all accounts' folders.
  ASSERT_TRUE(app.ping("svcC", "alice", false));
  ASSERT_TRUE(app.ping("svcA", "alice", true));
  ASSERT_TRUE(app.readFrameOfType("ResetProfileUser", kWait));
  EXPECT_EQ(statOf(rootFolder("svcC") + "/cdp").st_uid, 0u);
  EXPECT_EQ(statOf(rootFolder("svcC") + "/cdp").st_mode & 07777, 0700u);

  // svcA's folder was made by root, its work folders in it first, and only then opened to the
  // group's reading; nothing there is the group's to write.
  EXPECT_EQ(statOf(rootFolder("svcA")).st_mode & 07777, 0750u);
  for (const auto& [sub, mode] : {std::pair<const char*, unsigned>{"/cdp", 0700}, {"/ldb", 0700}, {"/ldb/merge", 0700},
                                  {"/ldb/search-merge", 0700}, {"/CheckSum", 0700}}) {
    const struct stat st = statOf(rootFolder("svcA") + sub);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << sub;
    EXPECT_EQ(st.st_uid, 0u) << sub;
    EXPECT_EQ(st.st_mode & 07777, mode) << sub;
  }
  // In svcB's the start closed the folder and put the planted folder aside as its maker made it,
  // empty, and said so; root's own is made in its place.
  const std::string trace = daemonTrace();
  const std::string aside = planted + ".from-" + std::to_string(kNobody);
  EXPECT_NE(trace.find("An item of another account's was put aside: " + aside), std::string::npos) << trace;
  EXPECT_EQ(statOf(rootFolder("svcB")).st_mode & 07777, 0750u);
  EXPECT_EQ(statOf(aside).st_uid, kNobody);
  EXPECT_EQ(statOf(aside).st_mode & 07777, 0777u);
  EXPECT_TRUE(std::filesystem::is_empty(aside));
  EXPECT_EQ(statOf(planted).st_uid, 0u);
  EXPECT_EQ(statOf(planted).st_mode & 07777, 0700u);
  EXPECT_EQ(statOf(rootFolder("svcB") + "/ldb").st_uid, 0u);
}

TEST_F(RealDaemon, EachPingFindsAWorkFolderThatWentOrWasReplacedSinceTheLastOne) {
  keys.makeHome("alice");
  const std::string root = platform::text::format(keys.value("RootUserFolder"), {"svcD"});
  const auto statOf = [](const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) st.st_mode = 0;
    return st;
  };
  const auto refusals = [&](const std::string& sub) {
    const std::string line = root + sub + " could not be made as root's: " + root + " is not opened to its group";
    std::size_t n = 0;
    const std::string trace = daemonTrace();
    for (std::size_t at = trace.find(line); at != std::string::npos; at = trace.find(line, at + 1)) ++n;
    return n;
  };
  launch();
  std::optional<std::uint16_t> port = waitForPort();
  ASSERT_TRUE(port);
  FakePeer app;
  ASSERT_TRUE(app.connect(*port));
  // The sign-in opens the account's folder to the group, where only root's own folders are used.
  ASSERT_TRUE(app.sendMessage("AutoLogin", Value::dictionary({{"nuberoUserName", "svcD"}, {"profileName", "alice"}})));
  const auto pinged = [&] {
    if (!app.ping("svcD", "alice", false)) return false;
    for (;;) {
      std::optional<Value> lock = app.readFrameOfType("RemoteManage", kWait);
      if (!lock) return false;
      if ((*lock)["data"]["ChannelType"].asString() == "UpdateLockDetails") return true;
    }
  };
  ASSERT_TRUE(pinged()) << daemonTrace();
  ASSERT_TRUE(pinged());
  ASSERT_EQ(statOf(root).st_mode & 07777, 0750u) << daemonTrace();

  // A folder that went is made again, root's and with its mode.
  ASSERT_EQ(::rmdir((root + "/CheckSum").c_str()), 0);
  ASSERT_TRUE(pinged());
  EXPECT_TRUE(S_ISDIR(statOf(root + "/CheckSum").st_mode));
  EXPECT_EQ(statOf(root + "/CheckSum").st_uid, 0u);
  EXPECT_EQ(statOf(root + "/CheckSum").st_mode & 07777, 0700u);

  // So is every one when the account's folder was moved aside, and one whose mode was changed is
  // not taken for the one the last ping found.
  ASSERT_EQ(::rename(root.c_str(), (root + ".aside").c_str()), 0);
  ASSERT_TRUE(pinged());
  for (const char* sub : {"/cdp", "/ldb/merge", "/ldb/search-merge", "/CheckSum", "/Operation"}) {
    EXPECT_TRUE(S_ISDIR(statOf(root + sub).st_mode)) << sub;
    EXPECT_EQ(statOf(root + sub).st_uid, 0u) << sub;
  }
  ASSERT_TRUE(app.sendMessage("AutoLogin", Value::dictionary({{"nuberoUserName", "svcD"}, {"profileName", "alice"}})));
  ASSERT_TRUE(pinged());
  ASSERT_TRUE(pinged());
  ASSERT_EQ(statOf(root).st_mode & 07777, 0750u) << daemonTrace();
  ASSERT_EQ(::chmod((root + "/Operation").c_str(), 0777), 0);
  ASSERT_EQ(::chown((root + "/Operation").c_str(), kNobody, kNobody), 0);
  const std::size_t changedBefore = refusals("/Operation");
  ASSERT_TRUE(pinged());
  EXPECT_EQ(refusals("/Operation"), changedBefore + 1) << daemonTrace();
  ASSERT_EQ(::chown((root + "/Operation").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod((root + "/Operation").c_str(), 0700), 0);

  // One replaced by a link, and one by another account's folder: each is refused and named on
  // every ping, never taken for the folder the last ping found.
  const std::string elsewhere = keys.path("elsewhere");
  ASSERT_TRUE(platform::fileio::createDirectories(elsewhere, 0700));
  ASSERT_EQ(::rmdir((root + "/cdp").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (root + "/cdp").c_str()), 0);
  ASSERT_EQ(::rmdir((root + "/ldb/merge").c_str()), 0);
  ASSERT_EQ(::mkdir((root + "/ldb/merge").c_str(), 0777), 0);
  ASSERT_EQ(::chown((root + "/ldb/merge").c_str(), kNobody, kNobody), 0);
  const std::size_t linkBefore = refusals("/cdp");
  const std::size_t otherBefore = refusals("/ldb/merge");
  ASSERT_TRUE(pinged());
  ASSERT_TRUE(pinged());
  EXPECT_EQ(refusals("/cdp"), linkBefore + 2) << daemonTrace();
  EXPECT_EQ(refusals("/ldb/merge"), otherBefore + 2);
  EXPECT_TRUE(S_ISLNK(statOf(root + "/cdp").st_mode));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  EXPECT_EQ(statOf(root + "/ldb/merge").st_uid, kNobody);
}

TEST_F(RealDaemon, ASecondStartIsRefusedAndTheFirstGoesOn) {
  ASSERT_TRUE(launch());
  std::optional<std::uint16_t> port = waitForPort();
  ASSERT_TRUE(port);
  platform::Process* started = launch();
  ASSERT_TRUE(started);
  platform::Process& second = *started;
  ASSERT_TRUE(second.wait(std::chrono::milliseconds(kWait)));
  EXPECT_EQ(second.exitCode().value_or(-1), 1);
  EXPECT_NE(second.standardError().find("already running"), std::string::npos);
  EXPECT_EQ(FakePeer::readPortFile(portFile()), port);

  FakePeer monitor;
  ASSERT_TRUE(monitor.connect(*port));
  ASSERT_TRUE(monitor.ping("svc", "alice", true));
  EXPECT_TRUE(monitor.readFrameOfType("ResetProfileUser", kWait));
}

TEST_F(RealDaemon, AStartByAnotherUserEndsAtOnceTouchingNothing) {
  platform::Process* started = launch(kNobody);
  ASSERT_TRUE(started);
  platform::Process& daemon = *started;
  ASSERT_TRUE(daemon.wait(std::chrono::milliseconds(kWait)));
  EXPECT_EQ(daemon.exitCode().value_or(-1), 0);
  EXPECT_FALSE(platform::fileio::exists(portFile()));
  EXPECT_FALSE(platform::fileio::exists(keys.value("DaemonTraceFilePath")));
}

TEST_F(RealDaemon, UninstallRequestEndsTheDaemon) {
  platform::Process* started = launch();
  ASSERT_TRUE(started);
  platform::Process& daemon = *started;
  ASSERT_TRUE(waitForPort());
  const std::string request = keys.value("UninstallPath");
  ASSERT_TRUE(platform::plist::writeFile(request, Value::dictionary({{"KILLDAEMON", true}})));
  ASSERT_TRUE(daemon.wait(std::chrono::milliseconds(kUninstallWait)));
  EXPECT_EQ(daemon.exitCode().value_or(-1), 0);
  EXPECT_FALSE(platform::fileio::exists(request));
  EXPECT_NE(daemonTrace().find("cleanupLogFiles2"), std::string::npos);
}

TEST_F(RealDaemon, ABackupRequestReachesTheCoordinatorAndThePeerHearsItsStartAndEnd) {
  keys.makeHome("alice");
  FakePeer app;
  ASSERT_NO_FATAL_FAILURE(launchAndPing(app, "svc", "alice", false));
  ASSERT_TRUE(app.sendMessage("clientCoreOperation", Value::dictionary({{"userName", "svc"},
                                                                        {"profileName", "alice"},
                                                                        {"operationType", 0},
                                                                        {"operationDetailedType", 0},
                                                                        {"operationStartType", 0},
                                                                        {"serverType", 0},
                                                                        {"actionType", 0}})));
  std::optional<Value> started = app.readFrameOfType("operationProgress", kWait);
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["progressType"].asInt(), 0);
  // The account has no backup set: the run ends at once as failed, and says so.
  std::optional<Value> ended = app.readFrameOfType("operationProgress", kWait);
  ASSERT_TRUE(ended) << platform::fileio::readFile(keys.value("InteractiveTraceFilePath")).value_or("");
  EXPECT_EQ((*ended)["progressType"].asInt(), 6);
  EXPECT_EQ((*ended)["operationData"]["completionStatus"].asInt(), 1);
}

// The subsystems whose real services the daemon registers: none of their seam defaults may be
// reached in the running daemon. Each subsystem adds its service names here as it lands.
const std::vector<std::string> kLandedServices = {"BackupSetDatabase.", "Enumeration.", "SizeCalculator.",
                                                   "IndexDatabases.DataBaseWrapper", "IndexDatabases.initLDB",
                                                   "IndexDatabases.deleteRecordInLocalDB",
                                                   "IndexDatabases.notifyDaemonWithOpCode", "EngineUpload.",
                                                   "IndexDatabases.performPeriodicCleanupOperation",
                                                   "IndexDatabases.ArchiveCleanupDBRecreateController",
                                                   "ArchiveCleanup.",
                                                   "IndexDatabases.removeEntriesFromIbfile_cleanupAfterRestoreDeleteForUser",
                                                   "Coordinator.", "OperationEntry.", "SizeChecks.",
                                                   "ContinuousProtection.",
                                                   "FileWatching.NuberoQarnCDPBackupController",
                                                   "FileWatching.NuberoAutoUnistaller",
                                                   "OperationManagers.NuberoRsyncBackupManager",
                                                   "OperationManagers.NuberoEnumerateBackupManager",
                                                   "OperationManagers.NuberoRestoreManager",
                                                   "AccountHelpers.", "LegacyRunner.", "PeriodicCheck.", "ServerIndex."};

std::string schemaOf(const std::string& file, const std::string& table) {
  SQLConnection c(file);
  if (!c.openWithOutKey()) return "";
  SQLResultSet rs = c.executeQuery("SELECT sql FROM sqlite_master WHERE name = ?", {table});
  return rs.next() ? rs.optionalStringForColumnIndex(0).value_or("") : "";
}

TEST_F(RealDaemon, SignInsOpenEachAccountsBackupSetDatabaseWithItsKindsSchema) {
  // svc1 has deduplication enabled by its settings (kind 1), svc2 signs in as a plain account.
  const std::string alice = keys.makeHome("alice");
  const std::string bob = keys.makeHome("bob");
  for (const auto& [key, value] :
       {std::pair<std::string, Value>{"UserInfoPath", Value::dictionary({{"dedup", "on"}})},
        std::pair<std::string, Value>{"DeduplicationSettingFilePath",
                                      Value::dictionary({{"deduplicationEnabled", true}})}}) {
    const std::string path = platform::text::format(keys.value(key), {"svc1"});
    ASSERT_TRUE(platform::fileio::createDirectories(platform::text::deletingLastPathComponent(path)));
    ASSERT_TRUE(platform::plist::writeFile(path, value));
  }
  ASSERT_TRUE(launch());
  std::optional<std::uint16_t> port = waitForPort();
  ASSERT_TRUE(port);

  FakePeer app;
  ASSERT_TRUE(app.connect(*port));
  ASSERT_TRUE(app.ping("svc1", "alice", false));
  ASSERT_TRUE(app.sendMessage("AutoLogin", Value::dictionary({{"nuberoUserName", "svc1"}, {"profileName", "alice"}})));
  ASSERT_TRUE(app.sendMessage("NormalLogin", Value::dictionary({{"nuberoUserName", "svc2"},
                                                                {"profileName", "bob"},
                                                                {"userType", 0}})));

  const std::string dedupDB = alice + "/.local/share/plomar/users/svc1/ldb-new/svc1.hv";
  const std::string plainDB = bob + "/.local/share/plomar/users/svc2/ldb-prod/svc2.hv";
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while ((schemaOf(dedupDB, "hvfile_cleanup").empty() || schemaOf(plainDB, "hvfile_cleanup").empty()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  const std::string dedupFolders = schemaOf(dedupDB, "hvfolder");
  const std::string plainFolders = schemaOf(plainDB, "hvfolder");
  ASSERT_FALSE(dedupFolders.empty()) << daemonTrace();
  ASSERT_FALSE(plainFolders.empty()) << daemonTrace();
  EXPECT_NE(dedupFolders.find("UNIQUE(NAME))"), std::string::npos) << dedupFolders;
  EXPECT_FALSE(schemaOf(dedupDB, "hvchecksum").empty());  // only kind 1 keeps checksums
  EXPECT_NE(plainFolders.find("UNIQUE(NAME,MPC_NAME))"), std::string::npos) << plainFolders;
  EXPECT_TRUE(schemaOf(plainDB, "hvchecksum").empty());

  const std::string trace = daemonTrace();
  EXPECT_NE(trace.find("Registered: backup-set databases"), std::string::npos);
  EXPECT_NE(trace.find("Registered: index databases"), std::string::npos);
  EXPECT_NE(trace.find("Registered: thumbnail queues"), std::string::npos);
  EXPECT_NE(trace.find("Registered: one-shot engine uploads"), std::string::npos);
  for (const std::string& service : kLandedServices) {
    std::size_t at = 0;
    while ((at = trace.find(service, at)) != std::string::npos) {
      const std::size_t end = trace.find('\n', at);
      const std::string line = trace.substr(at, end == std::string::npos ? std::string::npos : end - at);
      EXPECT_EQ(line.find("is not available in this build"), std::string::npos) << line;
      at += service.size();
    }
  }
}

TEST_F(RealDaemon, AFifoPlantedAtItsTraceInALogsFolderUsersCanWriteNeitherStallsNorFeedsIt) {
  const std::string trace = keys.value("DaemonTraceFilePath");
  const std::string logs = platform::text::deletingLastPathComponent(trace);
  ASSERT_TRUE(platform::fileio::createDirectories(logs, 0770));
  ASSERT_TRUE(plomartest::makeWritableByAnotherAccount(logs));
  ASSERT_EQ(::mkfifo(trace.c_str(), 0666), 0);
  // A reader is there, so only the daemon's refusal keeps its lines out of the FIFO.
  const int reader = ::open(trace.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);

  FakePeer peer;
  ASSERT_NO_FATAL_FAILURE(launchAndPing(peer, "svc", "alice", true));
  ASSERT_TRUE(peer.readFrameOfType("ResetProfileUser", kWait));
  char buf[64];
  EXPECT_LE(::read(reader, buf, sizeof buf), 0);
  ::close(reader);
  struct stat st {};
  ASSERT_EQ(::lstat(trace.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace

namespace {

TEST_F(RealDaemon, ADeletionWithoutAnIdleWalkTellsTheApplicationAndRestartsTheWalk) {
  keys.makeHome("alice");
  FakePeer app;
  ASSERT_NO_FATAL_FAILURE(launchAndPing(app, "svc1", "alice", false));
  ASSERT_TRUE(app.sendMessage("DeleteOperation", Value::dictionary({{"Profile", "alice"},
                                                                    {"UserName", "svc1"},
                                                                    {"BackupsetType", "Online"},
                                                                    {"Delete", Value::array({"/data/gone"})}})));
  // The ping's replay may come first with a zero count; the deletion's answer names its action.
  std::optional<Value> count = app.readFrameOfType("UpdateFileCount", kWait);
  while (count && !(*count)["data"].contains("deleteAction")) count = app.readFrameOfType("UpdateFileCount", kWait);
  ASSERT_TRUE(count) << daemonTrace();
  EXPECT_EQ((*count)["data"], Value::dictionary({{"profile", "alice"},
                                                 {"UserName", "svc1"},
                                                 {"deleteAction", "deleteAction"},
                                                 {"backuptype", "Online"}}));
  EXPECT_EQ(daemonTrace().find("Enumeration.DeleteOperation is not available"), std::string::npos);
}

}  // namespace

namespace {

// Older-style requests run their own front controllers: the peer hears the start and the end,
// and the current-jobs entry lasts as long as the job.
TEST_F(RealDaemon, OlderStyleBackupAndRestoreRequestsStartAndEndForTheApplication) {
  keys.makeHome("alice");
  FakePeer app;
  ASSERT_NO_FATAL_FAILURE(launchAndPing(app, "svc", "alice", false));
  for (const char* job : {"IntBackup", "IntRestore"}) {
    ASSERT_TRUE(app.sendMessage("BackupRestore", Value::dictionary({{"JobType", job},
                                                                    {"State", "Start"},
                                                                    {"UserName", "svc"},
                                                                    {"Profile", "alice"}})));
    // Without the account's login details and backup set the job ends at once as failed.
    std::optional<Value> ended = app.readFrameOfType("Progress", kWait);
    ASSERT_TRUE(ended) << job << "\n" << daemonTrace();
    EXPECT_EQ((*ended)["State"].asString(), "FailWithError");
    const std::string jobs = platform::text::standardizePath(keys.value("CurrentJobs"));
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (platform::plist::readFile(jobs).value_or(Value::dictionary()).contains("svc") &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(platform::plist::readFile(jobs).value_or(Value::dictionary()).contains("svc")) << job;
  }
  EXPECT_EQ(daemonTrace().find("LegacyRunner.checkForBackup"), std::string::npos);
}

}  // namespace

namespace {

// A fresh enumeration cleans the account's backup-set database first and says so.
TEST_F(RealDaemon, AnEnumerationRequestCleansTheAccountsDatabaseAndSaysSo) {
  keys.makeHome("alice");
  FakePeer app;
  ASSERT_NO_FATAL_FAILURE(launchAndPing(app, "svc1", "alice", false));
  ASSERT_TRUE(app.sendMessage("Enumeration", Value::dictionary({{"type", "NormalEnumeration"},
                                                                {"UserName", "svc1"},
                                                                {"Profile", "alice"},
                                                                {"BackupsetType", "Online"}})));
  std::optional<Value> status = app.readFrameOfType("scanningStatus", kWait);
  ASSERT_TRUE(status) << daemonTrace();
  EXPECT_EQ((*status)["data"]["state"].asString(), "dbCleaning");
  EXPECT_EQ((*status)["data"]["UserName"].asString(), "svc1");
}

}  // namespace

namespace {

// The controller's own message handlers in the running daemon: the root device information is
// merged, and switching deduplication off empties the account's index folder.
TEST_F(RealDaemon, DeviceInformationIsMergedAndDeduplicationOffEmptiesTheIndexFolder) {
  keys.makeHome("alice");
  const std::string device = keys.value("RootDeviceInfoPath");
  ASSERT_TRUE(platform::fileio::createDirectories(platform::text::deletingLastPathComponent(device)));
  ASSERT_TRUE(platform::plist::writeFile(device, Value::dictionary({{"device_id", "old"}, {"server_root", "r"}})));
  const std::string index = platform::text::format(keys.value("LDB_NEW_DEDUP"), {"svc"});
  ASSERT_TRUE(platform::fileio::createDirectories(index));
  ASSERT_TRUE(platform::fileio::atomicWrite(index + "svc_account.hv", "x"));
  FakePeer app;
  ASSERT_NO_FATAL_FAILURE(launchAndPing(app, "svc", "alice", false));
  ASSERT_TRUE(app.sendMessage("SaveRootDeviceInfo",
                              Value::dictionary({{"DeviceInfo", Value::dictionary({{"device_id", "new"}})}})));
  ASSERT_TRUE(app.sendMessage("DeduplicationState", Value::dictionary({{"UserName", "svc"},
                                                                       {"Profile", "alice"},
                                                                       {"DeviceId", "new"},
                                                                       {"Deduplication", false}})));
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (platform::fileio::exists(index + "svc_account.hv") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(platform::fileio::exists(index + "svc_account.hv")) << daemonTrace();
  EXPECT_EQ(platform::plist::readFile(device).value_or(Value()),
            Value::dictionary({{"device_id", "new"}, {"server_root", "r"}}));
  EXPECT_NE(daemonTrace().find("NuberoDaemonController : Settings TCP message recieved"), std::string::npos);
}

}  // namespace

