// The real ZentriMonitor program in a desktop session of its own (Xvfb, a tray host, a private
// session bus, a test account) against the real daemon, or a fake daemon for bad frames. The
// program is driven and read through its test control socket; every state worth seeing is saved
// under <build>/screenshots.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "link/IPCMessageFrame.h"
#include "foundation/accounts/DesktopAccountFolder.h"
#include "foundation/accounts/QuotaDetailsFile.h"
#include "testing/monitor/ProgramScreenshot.h"
#include "platform/Groups.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/DaemonProcess.h"
#include "testing/DesktopSession.h"
#include "testing/FakePeer.h"
#include "testing/FixtureHttpsServer.h"
#include "testing/TempKeyTable.h"
#include "testing/TinyProxy.h"

#ifndef PLOMAR_DAEMON_PROGRAM
#error "PLOMAR_DAEMON_PROGRAM must name the daemon program"
#endif
#ifndef ZENTRI_MONITOR_PROGRAM
#error "ZENTRI_MONITOR_PROGRAM must name the monitor program"
#endif
#ifndef PLOMAR_BINARY_DIR
#error "PLOMAR_BINARY_DIR must name the build tree"
#endif
#ifndef DESKTOP_SIM_PROGRAM
#error "DESKTOP_SIM_PROGRAM must name the desktop application's stand-in"
#endif

namespace {

using namespace std::chrono_literals;
using platform::Value;
namespace fs = std::filesystem;
namespace text = platform::text;

constexpr auto kWait = 60s;

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class ZentriMonitorProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the test makes an account and starts the daemon";
    session = std::make_unique<plomartest::DesktopSession>(keys.homeRoot());
    ASSERT_TRUE(session->ready()) << session->error();
    // The account reads the key table and the daemon's port file as a desktop user would.
    ASSERT_TRUE(plomartest::applyInstalledModes(keys, session->gid()));
    profile = session->account();
    home = session->home();
    tree = home + "/Documents";
    store = keys.path("store");
    fs::create_directories(store);
    fs::create_directories(tree);
    ASSERT_TRUE(plomartest::recordRecentDaemonStart(keys));
    writeUserFile("LoginDetailsFilePath", Value::dictionary({{"NuberoUsername", user}, {"serverName", "127.0.0.1"}}));
    writeUserFile("BackupsetPath", Value::array({tree}));
    writeUserFile("UserInfoPath", Value::dictionary({{"dedup", "off"}}));
    // The monitor's sign-in: the account's own file, as the desktop application leaves it.
    writeUserFile("LastUserLoginDetailsFilePath", Value::dictionary({{"NuberoUsername", user}, {"Username", user}}));
    giveHomeToAccount();
  }

  void TearDown() override {
    if (monitor) plomartest::DesktopSession::end(*monitor);
    stopDaemon();
    session.reset();
  }

  std::string userFilePath(const std::string& key) const { return userFilePath(key, home, user); }
  std::string userFilePath(const std::string& key, const std::string& home, const std::string& user) const {
    if (text::startsWith(keys.value(key), "%@/")) {
      const std::string value = keys.value(key);
      return std::count(value.begin(), value.end(), '@') > 1 ? text::format(value, {home, user}) : text::format(value, {home});
    }
    return text::format(keys.value(key), {user});
  }
  void writeUserFile(const std::string& key, const Value& v) { writeUserFile(key, v, home, user); }
  void writeUserFile(const std::string& key, const Value& v, const std::string& home, const std::string& user) {
    const std::string path = userFilePath(key, home, user);
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(path, v, platform::plist::Format::Xml, 0600)) << path;
  }
  void giveHomeToAccount() {
    for (const auto& entry : fs::recursive_directory_iterator(home)) ::lchown(entry.path().c_str(), session->uid(), session->gid());
  }

  void launchDaemon(std::map<std::string, std::string> extra = {}) {
    extra.emplace("ENGINE_SIM_STORE", store);
    std::string error;
    daemon = plomartest::spawnDaemon(PLOMAR_DAEMON_PROGRAM, keys, extra, &error);
    ASSERT_TRUE(daemon) << error;
    plomartest::FakePeer probe;
    ASSERT_TRUE(probe.connectWhenListening(keys.value("TCPPortFile"), kWait)) << "the daemon did not open its port";
  }
  void stopDaemon() {
    if (daemon && daemon->isRunning()) {
      daemon->kill(9);
      daemon->wait(10s);
    }
    daemon.reset();
  }

  void launchMonitor(const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> env = keys.environment();
    env.insert(extra.begin(), extra.end());
    env["PLOMAR_MONITOR_CONTROL"] = control();
    env["QT_QPA_PLATFORM"] = "xcb";
    monitor = session->runAsAccount(ZENTRI_MONITOR_PROGRAM, {}, env, keys.path("monitor.log"));
    ASSERT_NE(monitor, nullptr);
    ASSERT_TRUE(waitUntil([&] { return state().has_value(); })) << "no control socket; log:\n" << log();
  }
  std::string control() const { return session->runtimeDir() + "/monitor-control"; }
  // The monitor itself: the process the account's runner started.
  pid_t monitorPid() const {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string stat = platform::fileio::readFile(entry.path().string() + "/stat").value_or("");
      const std::size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int parent = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == monitor->pid())
        return static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    }
    return 0;
  }
  // Whether the monitor has a library whose file name starts with `name` mapped.
  bool monitorMaps(const std::string& name) const {
    const pid_t pid = monitorPid();
    EXPECT_NE(pid, 0);
    const std::string maps = platform::fileio::readFile("/proc/" + std::to_string(pid) + "/maps").value_or("");
    return maps.find("/" + name) != std::string::npos;
  }
  std::string log() const { return platform::fileio::readFile(keys.path("monitor.log")).value_or(""); }

  std::optional<Value> state() const {
    const std::optional<std::string> answer = plomartest::askMonitorControl(control(), "state");
    if (!answer) return std::nullopt;
    return platform::json::parse(*answer);
  }
  bool waitForState(const std::function<bool(const Value&)>& done, std::chrono::milliseconds limit = kWait) const {
    return waitUntil([&] {
      const std::optional<Value> s = state();
      return s && done(*s);
    }, limit);
  }
  std::string stateText() const {
    const std::optional<Value> s = state();
    return s ? platform::json::serialize(*s, true) : "(no state)";
  }
  void screenshot(const std::string& what, const std::string& name) {
    const std::string failed = monitortest::keepProgramScreenshot(control(), what, session->runtimeDir() + "/" + name + ".png", name);
    ASSERT_TRUE(failed.empty()) << failed;
  }
  std::string traces() const {
    std::string out;
    for (const char* key : {"DaemonTraceFilePath", "InteractiveTraceFilePath", "ScheduleTraceFilePath"})
      out += std::string("\n---- ") + key + "\n" + platform::fileio::readFile(keys.value(key)).value_or("");
    return out;
  }
  std::size_t storedParts() const {
    std::size_t stored = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(store, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec) && text::startsWith(it->path().filename().string(), "part")) ++stored;
    return stored;
  }
  bool click(const std::string& window, const std::string& button) {
    const std::optional<std::string> a = plomartest::askMonitorControl(control(), "click " + window + " " + button);
    return a && a->find("\"clicked\":true") != std::string::npos;
  }
  // Answers the monitor's open yes/no question.
  bool answerQuestion(bool yes) { return click("monitorQuestion", yes ? "mOkButton" : "mCancelButton"); }
  bool trigger(int tag) {
    const std::optional<std::string> answer = plomartest::askMonitorControl(control(), "trigger " + std::to_string(tag));
    return answer && answer->find("\"triggered\":true") != std::string::npos;
  }

  plomartest::TempKeyTable keys;
  std::unique_ptr<plomartest::DesktopSession> session;
  const std::string user = "svc";
  std::string profile, home, tree, store;
  std::unique_ptr<platform::Process> daemon;
  platform::Process* monitor = nullptr;
};

TEST_F(ZentriMonitorProgram, ItShowsItsTrayItemLinksToTheDaemonAndAfterARestartLinksAgainWithoutSpinning) {
  ASSERT_NO_FATAL_FAILURE(launchDaemon());
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  // Linked and announced; the daemon's answers to the ping arrived.
  ASSERT_TRUE(waitForState([](const Value& s) {
    return s["linked"].asBool() && s["pingsSent"].asInt() >= 1 && s["framesReceived"].asInt() >= 1;
  })) << stateText() << log();
  const Value linked = *state();
  EXPECT_EQ(linked["loggedInProfile"].asString(), profile);
  EXPECT_EQ(linked["accountUser"].asString(), user);
  EXPECT_EQ(linked["refusals"].asInt(), 0);
  // The tray host holds the item: its window is embedded on the display.
  ASSERT_TRUE(waitForState([](const Value& s) { return s["trayVisible"].asBool() && s["traySystemAvailable"].asBool(); }))
      << stateText();
  EXPECT_TRUE(waitUntil([&] { return session->windowTree().find("ZentriMonitor") != std::string::npos; }, 20s))
      << session->windowTree();
  screenshot("menu", "menu-linked");
  // Its trace is the account's own, in its home: no other account reads it or adds to it.
  const std::string tracePath = text::standardizePath(text::format(keys.value("MonitorTraceFilePath"), {home}));
  const std::string trace = platform::fileio::readFile(tracePath).value_or("");
  EXPECT_NE(trace.find("Exit of awakeFromNib"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Linked to the daemon"), std::string::npos) << trace;
  struct stat traceStat {};
  ASSERT_EQ(::lstat(tracePath.c_str(), &traceStat), 0);
  EXPECT_EQ(traceStat.st_uid, session->uid());
  EXPECT_EQ(traceStat.st_mode & 077, 0u);
  EXPECT_FALSE(fs::exists(keys.mapped("/var/log/plomar/monitor-trace.log")));

  // The daemon goes away: the monitor keeps trying, at a pace that costs next to no processor.
  const pid_t pid = static_cast<pid_t>(linked["pid"].asInt());
  stopDaemon();
  ASSERT_TRUE(waitForState([](const Value& s) { return !s["linked"].asBool(); })) << stateText();
  const std::int64_t attempts = state()->operator[]("connectAttempts").asInt();
  const std::optional<double> cpuBefore = plomartest::cpuSecondsOf(pid);
  ASSERT_TRUE(cpuBefore);
  ASSERT_TRUE(waitForState([&](const Value& s) { return s["connectAttempts"].asInt() >= attempts + 5; })) << stateText();
  const std::optional<double> cpuAfter = plomartest::cpuSecondsOf(pid);
  ASSERT_TRUE(cpuAfter);
  EXPECT_LT(*cpuAfter - *cpuBefore, 0.5) << "processor seconds while the daemon was down";
  // A user sees nothing of the lost link: the menu is the linked one, so no picture of its own.

  ASSERT_NO_FATAL_FAILURE(launchDaemon());
  ASSERT_TRUE(waitForState([](const Value& s) { return s["linked"].asBool() && s["pingsSent"].asInt() >= 2; })) << stateText();
}

// A loopback listener run by the test: each accepted connection gets `script` (raw bytes with
// pauses between the pieces).
class ScriptedDaemon {
 public:
  explicit ScriptedDaemon(std::vector<std::vector<std::string>> scripts) : scripts_(std::move(scripts)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~ScriptedDaemon() {
    thread_.request_stop();
    thread_.join();
    for (int c : clients_) ::close(c);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      clients_.push_back(c);
      const std::size_t n = static_cast<std::size_t>(accepted_++);
      if (n >= scripts_.size()) continue;
      for (const std::string& piece : scripts_[n]) {
        if (::send(c, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
        std::this_thread::sleep_for(30ms);
      }
    }
  }

  std::vector<std::vector<std::string>> scripts_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::vector<int> clients_;
  std::jthread thread_;
};

TEST_F(ZentriMonitorProgram, BadFramesFromAFakeDaemonNeitherStallNorStopIt) {
  auto frame = [](const std::string& body) { return IPCMessageFrame::encodeBody(body); };
  const std::string tip = frame(R"({"type":"SetToolTip","data":{"message":"Backup at 50% – ✓ fertig 😀"}})");
  const std::string ping = frame(R"({"type":"PingMessage","data":{}})");
  // First connection: an oversized length. Second: a bad body, then the tooltip split inside
  // its multi-byte characters, merged with a ping.
  const std::size_t cut = tip.find("\xe2\x9c\x93") + 1;
  ScriptedDaemon fake({{IPCMessageFrame::lengthBytes(1ull << 40), std::string(4096, 'x')},
                       {frame("{not json"), tip.substr(0, 5), tip.substr(5, cut - 5), tip.substr(cut) + ping}});
  const std::string portFile = keys.value("TCPPortFile");
  fs::create_directories(fs::path(portFile).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(portFile, Value::dictionary({{"port", static_cast<int>(fake.port())}}),
                                         platform::plist::Format::Xml, 0644));
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(waitForState([](const Value& s) { return s["framesReceived"].asInt() >= 2; })) << stateText() << log();
  const Value s = *state();
  EXPECT_GE(fake.accepted(), 2);
  EXPECT_EQ(s["droppedBodies"].asInt(), 1);
  EXPECT_NE(s["tooltip"].asString().find("Backup at 50% – ✓ fertig 😀"), std::string::npos) << s["tooltip"].asString();
  EXPECT_TRUE(monitor->isRunning());
}

TEST_F(ZentriMonitorProgram, AnAccountSigningInAfterTheStartIsLinkedAndTheApplicationsRequestsOpenItsWindows) {
  // The session began before the account signed in: no sign-in for the monitor to find.
  fs::remove(userFilePath("LastUserLoginDetailsFilePath"));
  ASSERT_NO_FATAL_FAILURE(launchDaemon());
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(waitForState([](const Value& s) { return !s["enabled"].asBool(); })) << stateText();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE((*state())["linked"].asBool());

  // The desktop application signs in, as the account, in its session.
  auto desktopApp = [&](const std::vector<std::string>& args) {
    platform::Process* app = session->runAsAccount(DESKTOP_SIM_PROGRAM, args, keys.environment(), keys.path("desktop-sim.log"));
    EXPECT_NE(app, nullptr);
    if (!app || !app->wait(kWait)) return false;
    return app->exitCode() == 0;
  };
  ASSERT_TRUE(desktopApp({"sign-in", user, tree})) << platform::fileio::readFile(keys.path("desktop-sim.log")).value_or("");
  ASSERT_TRUE(waitForState([&](const Value& s) { return s["linked"].asBool() && s["accountUser"].asString() == user; }))
      << stateText() << log();
  EXPECT_TRUE((*state())["enabled"].asBool());

  // The application's menu commands reach the monitor as notifications and open its windows.
  ASSERT_TRUE(desktopApp({"notify", "OpenPreferencesNotification"}));
  ASSERT_TRUE(waitForState([](const Value& s) { return s["preferencesRequests"].asInt() == 1; })) << stateText();
  ASSERT_TRUE(desktopApp({"notify", "OpenPreferencesNotification", "sendErrorReport"}));
  ASSERT_TRUE(waitForState([](const Value& s) { return s["errorReportRequests"].asInt() == 1; })) << stateText();
  screenshot("preferences", "preferences-opened-by-the-application");

  // A second start of the monitor hands its command over to the first and ends.
  const std::string launchWord = text::standardizePath(home + keys.value("MonitorLaunchPath").substr(1));
  ASSERT_EQ(keys.value("MonitorLaunchPath").substr(0, 2), "~/");
  fs::create_directories(fs::path(launchWord).parent_path());
  ASSERT_TRUE(platform::fileio::atomicWrite(launchWord, "sendErrorReport", 0644));
  giveHomeToAccount();
  std::map<std::string, std::string> env = keys.environment();
  env["QT_QPA_PLATFORM"] = "xcb";
  platform::Process* second = session->runAsAccount(ZENTRI_MONITOR_PROGRAM, {}, env, keys.path("monitor-second.log"));
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(second->wait(kWait)) << "the second monitor kept running";
  EXPECT_EQ(second->exitCode(), 0);
  ASSERT_TRUE(waitForState([](const Value& s) { return s["errorReportRequests"].asInt() == 2; })) << stateText();
  EXPECT_FALSE(fs::exists(launchWord));
  EXPECT_TRUE(monitor->isRunning());

  // A sign-out: the tray item goes back to the application's name.
  ASSERT_TRUE(desktopApp({"notify", "DisablePreferencesNotification"}));
  ASSERT_TRUE(waitForState([&](const Value& s) { return s["tooltip"].asString() == keys.value("ApplicationFullName"); })) << stateText();
}

// The most memory the process ever held (VmHWM), in bytes; 0 when unknown.
std::uint64_t peakResidentBytes(pid_t pid) {
  const std::string status = platform::fileio::readFile("/proc/" + std::to_string(pid) + "/status").value_or("");
  const std::size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
}

TEST_F(ZentriMonitorProgram, AHugeFrameIsRefusedAndAMegabyteTooltipIsMaskedAndCutWithoutHarm) {
  auto frame = [](const std::string& body) { return IPCMessageFrame::encodeBody(body); };
  // First connection: a 64 MiB frame of nested arrays, all of it sent. Second: a tooltip of a
  // megabyte whose value after "password=" has no blank, then a ping.
  std::string nested = R"({"type":"SetToolTip","data":)";
  nested.resize(64u << 20, '[');
  const std::string secret(1024 * 1024 - 200, 'q');
  const std::string tip = frame(R"({"type":"SetToolTip","data":{"message":"Failed: password=)" + secret + R"("}})");
  ScriptedDaemon fake({{frame(nested)}, {tip + frame(R"({"type":"PingMessage","data":{}})")}});
  const std::string portFile = keys.value("TCPPortFile");
  fs::create_directories(fs::path(portFile).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(portFile, Value::dictionary({{"port", static_cast<int>(fake.port())}}),
                                         platform::plist::Format::Xml, 0644));
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(waitForState([](const Value& s) { return s["framesReceived"].asInt() >= 2; })) << stateText() << log();
  const Value s = *state();
  EXPECT_GE(fake.accepted(), 2);
  const std::string shown = s["tooltip"].asString();
  EXPECT_TRUE(text::startsWith(shown, "Failed: password=****")) << shown.substr(0, 200);
  EXPECT_EQ(shown.find("qq"), std::string::npos);
  EXPECT_LT(shown.size(), 4096u);
  screenshot("menu", "huge-frames-menu");
  EXPECT_TRUE(monitor->isRunning());
  const std::uint64_t peak = peakResidentBytes(static_cast<pid_t>((*state())["pid"].asInt()));
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, 200ull << 20) << peak;
}

// ---- the remote-management and continuous-protection switches in the real program ----------

class ZentriMonitorSwitchesProgram : public ZentriMonitorProgram {
 protected:
  std::size_t traceCount(const std::string& needle) const {
    const std::string t = platform::fileio::readFile(keys.value("DaemonTraceFilePath")).value_or("");
    std::size_t n = 0;
    for (std::size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + needle.size())) ++n;
    return n;
  }
  bool waitForTrace(const std::string& needle, std::size_t more = 0) const {
    return waitUntil([&] { return traceCount(needle) > more; }, 2 * kWait);
  }
  // What the account's file at `key` holds (home templates filled with the account's home).
  std::optional<Value> accountPlist(const std::string& key) const {
    return platform::plist::readFile(text::format(keys.value(key), {home}));
  }
  // The programs trust the fixture's authority, and find the public site on it, through the
  // deployment settings.
  void trustFixture(const plomartest::FixtureHttpsServer& server) {
    const std::string ca = keys.path("fixture-ca.pem");
    fs::copy_file(server.caFile(), ca, fs::copy_options::overwrite_existing);
    ::chmod(ca.c_str(), 0644);
    const std::string deployment = keys.value("DeploymentSettingsFile");
    fs::create_directories(fs::path(deployment).parent_path());
    for (fs::path p = fs::path(deployment).parent_path(); p != fs::path(keys.path("root")); p = p.parent_path()) ::chmod(p.c_str(), 0755);
    ASSERT_TRUE(platform::plist::writeFile(
        deployment, Value::dictionary({{"ExtraCABundleFile", ca}, {"PublicWebSiteURL", "https://" + server.hostPort() + "/site"}}),
        platform::plist::Format::Xml, 0644));
  }
  // A file of the tree as the engine stand-in stored it ("" when it is not there).
  std::string storedCopy(const std::string& path) const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(store + "/" + user, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file(ec) && text::endsWith(it->path().string(), path) &&
          it->path().string().find("/versions/") == std::string::npos)
        return platform::fileio::readFile(it->path().string()).value_or("");
    return {};
  }
};

TEST_F(ZentriMonitorSwitchesProgram, TheRemoteManageItemWritesTheStateAndFlagFilesAndTellsTheDaemon) {
  const std::string remoteTraceFile = keys.value("RemoteTraceFile");
  ASSERT_NO_FATAL_FAILURE(launchDaemon());
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(waitForState([](const Value& s) { return s["linked"].asBool(); })) << stateText();
  const std::string flag = text::format(keys.value("RsyncKeepAlive"), {home});
  // A first sign-in turns remote management on by itself; the refresh writes the flag file.
  ASSERT_TRUE(waitForState([](const Value& s) { return s["switches"]["remoteItem"]["checked"].asBool(); })) << stateText();
  EXPECT_EQ((*accountPlist("WebmanagementFilePath"))[user].asString(), "1");
  EXPECT_TRUE(fs::exists(flag));
  const auto remoteCalls = [&] {
    const std::string calls = platform::fileio::readFile(remoteTraceFile).value_or("");
    std::size_t n = 0;
    for (std::size_t at = calls.find("Change request EnableDisable"); at != std::string::npos;
         at = calls.find("Change request EnableDisable", at + 1))
      ++n;
    return n;
  };
  const std::size_t before = remoteCalls();

  // Off: asked first, then the files, then the daemon's remote-management code. The item shows
  // once the menu opens.
  ASSERT_TRUE(plomartest::askMonitorControl(control(), "showmenu"));
  ASSERT_TRUE(trigger(310)) << stateText();
  ASSERT_TRUE(waitForState([](const Value& s) { return s["switches"]["choice"].asString().find("disable this feature") != std::string::npos; }))
      << stateText();
  screenshot("choice", "remote-manage-disable-question");
  ASSERT_TRUE(click("monitorChoice", "alternateButton"));  // "Yes"
  ASSERT_TRUE(waitForState([](const Value& s) { return !s["switches"]["remoteItem"]["checked"].asBool(); })) << stateText();
  EXPECT_EQ((*accountPlist("WebmanagementFilePath"))[user].asString(), "0");
  EXPECT_FALSE(fs::exists(flag));
  EXPECT_TRUE(waitUntil([&] { return remoteCalls() > before; })) << platform::fileio::readFile(remoteTraceFile).value_or("");
  screenshot("menu", "menu-remote-manage-off");

  // On again: no question.
  ASSERT_TRUE(trigger(310));
  ASSERT_TRUE(waitForState([](const Value& s) { return s["switches"]["remoteItem"]["checked"].asBool(); })) << stateText();
  EXPECT_EQ((*accountPlist("WebmanagementFilePath"))[user].asString(), "1");
  EXPECT_TRUE(fs::exists(flag));
  EXPECT_TRUE(waitUntil([&] { return remoteCalls() > before + 1; })) << platform::fileio::readFile(remoteTraceFile).value_or("");
}

TEST_F(ZentriMonitorSwitchesProgram, TheProtectionItemStartsAndStopsTheDaemonsWatchOfTheBackupSet) {
  // A Qarn account, whose menu has the protection item.
  writeUserFile("LastUserLoginDetailsFilePath",
                Value::dictionary({{"NuberoUsername", user}, {"Username", user}, {"isQarnUser", true}}));
  fs::create_directories(tree + "/notes");
  for (const char* name : {"notes/a.txt", "notes/b.txt"})
    ASSERT_TRUE(platform::fileio::atomicWrite(tree + "/" + name, std::string("first content of ") + name));
  giveHomeToAccount();
  // The desktop application's protection file, off; the account's programs share it through the group.
  const std::string cdpFile = text::format(keys.value("CDPFilePath"), {user});
  for (fs::path p = fs::path(cdpFile).parent_path(); p != fs::path(keys.mapped("/var/lib/plomar/users")); p = p.parent_path()) {
    fs::create_directories(p);
    ::chown(p.c_str(), 0, session->gid());
    ::chmod(p.c_str(), 02770);
  }
  ASSERT_TRUE(platform::plist::writeFile(cdpFile, Value::dictionary({{"Enabled", 0}, {"Username", user}, {"Frequency", 1}}),
                                         platform::plist::Format::Xml, 0660));
  ::chown(cdpFile.c_str(), session->uid(), session->gid());

  ASSERT_NO_FATAL_FAILURE(launchDaemon());
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(waitForState([](const Value& s) { return s["linked"].asBool(); })) << stateText();
  // The desktop application signs in and backs the tree up once.
  plomartest::FakePeer app;
  ASSERT_TRUE(app.connectWhenListening(keys.value("TCPPortFile"), kWait));
  ASSERT_TRUE(app.ping(user, profile, false));
  ASSERT_TRUE(app.sendMessage("NormalLogin", Value::dictionary({{"nuberoUserName", user}, {"profileName", profile}})));
  ASSERT_TRUE(app.sendMessage("clientCoreOperation", Value::dictionary({{"userName", user}, {"profileName", profile},
                                                                        {"operationType", 0}, {"operationDetailedType", 0},
                                                                        {"operationStartType", 0}, {"serverType", 0},
                                                                        {"actionType", 0}})));
  std::optional<Value> end;
  while ((end = app.readFrameOfType("operationProgress", kWait)) && (*end)["progressType"].asInt() != 6) {
  }
  ASSERT_TRUE(end) << traces();
  ASSERT_EQ((*end)["operationData"]["completionStatus"].asInt(), 0) << platform::json::serialize(*end) << traces();
  ASSERT_TRUE(waitForTrace("Initialize CDPController for user:" + user + " and profile: " + profile)) << traces();
  ASSERT_TRUE(waitForState([](const Value& s) { return s["switches"]["cdpItem"]["enabled"].asBool() &&
                                                       !s["switches"]["cdpItem"]["checked"].asBool(); })) << stateText();

  // On: the confirmation, the file, and the daemon watches.
  const std::size_t watches = traceCount("File watch reader: ");
  ASSERT_TRUE(trigger(320));
  ASSERT_TRUE(waitForState([](const Value& s) { return s["switches"]["cdpOnWindow"].asBool(); })) << stateText();
  screenshot("cdpOn", "cdp-confirm-on-program");
  ASSERT_TRUE(click("cdpAlertMsgWindow", "cdpYesButton"));
  ASSERT_TRUE(waitForState([](const Value& s) { return s["switches"]["cdpItem"]["checked"].asBool(); })) << stateText();
  std::optional<Value> file = platform::plist::readFile(cdpFile);
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["Enabled"].toInt(), 1);
  EXPECT_EQ((*file)["Frequency"].toInt(), 1);
  ASSERT_TRUE(waitForTrace("Received CDP update message with details Enabled=1")) << traces();
  ASSERT_TRUE(waitForTrace("File watch reader: ", watches)) << traces();
  screenshot("menu", "menu-cdp-on");

  // A changed file reaches the store on the protection timer.
  const std::string changed = tree + "/notes/b.txt";
  ASSERT_TRUE(platform::fileio::atomicWrite(changed, "changed under protection"));
  EXPECT_TRUE(waitUntil([&] { return storedCopy(changed) == "changed under protection"; }, 3 * kWait)) << traces();

  // Off: the other confirmation, the file back to 0, and the daemon's timer stops.
  ASSERT_TRUE(trigger(320));
  ASSERT_TRUE(waitForState([](const Value& s) { return s["switches"]["cdpOffWindow"].asBool(); })) << stateText();
  screenshot("cdpOff", "cdp-confirm-off-program");
  ASSERT_TRUE(click("cdpAlertMsgWindow1", "cdpYesButton"));
  ASSERT_TRUE(waitForState([](const Value& s) { return !s["switches"]["cdpItem"]["checked"].asBool(); })) << stateText();
  file = platform::plist::readFile(cdpFile);
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["Enabled"].toInt(), 0);
  EXPECT_TRUE(waitForTrace("Received CDP update message with details Enabled=0")) << traces();
  EXPECT_TRUE(waitForTrace("Qarn CDP Timer invalidated")) << traces();
}

TEST_F(ZentriMonitorSwitchesProgram, AnAccountWithoutASuccessfulBackupForDaysIsRemindedOnceAfterStart) {
  // The daemon's record of the last success, 4 days ago; the user's threshold is 3 days.
  const std::string record = text::format(keys.value("BackupFailCountFilePath"), {user});
  fs::create_directories(fs::path(record).parent_path());
  ::chmod(fs::path(record).parent_path().c_str(), 0755);
  ASSERT_TRUE(platform::plist::writeFile(
      record, Value::dictionary({{"BackupSuccessTime", platform::Date{platform::Date::now().secondsSince1970 - 4 * 86400.0}}}),
      platform::plist::Format::Xml, 0644));
  // The account's own settings file ("~" is the account's home).
  const std::string settings = home + keys.value("AppDefaultSettings").substr(1);
  fs::create_directories(fs::path(settings).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(settings, Value::dictionary({{user, Value::dictionary({{"BackupFailTextFieldValue", 3}})}}),
                                         platform::plist::Format::Xml, 0600));
  giveHomeToAccount();
  ASSERT_NO_FATAL_FAILURE(launchDaemon());
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(waitForState([](const Value& s) { return s["desktopNotices"].size() == 1; })) << stateText();
  EXPECT_EQ(state()->operator[]("desktopNotices").at(0)["ErrorMessage"].asString(),
            "The backup has been unsuccessful for the past 4 day(s) for the account '" + user + "'.");
}

TEST_F(ZentriMonitorSwitchesProgram, TheDailyNoticeIsShownOnceAndItsStampHoldsAcrossARestart) {
  plomartest::FixtureHttpsServer server;
  const std::string script = "/cgi-bin/get_desktop_notification.cgi";
  server.script(script, {plomartest::FixtureReply::withStatus(
                            200, "<?xml version=\"1.0\"?><tree><notification><TITLE>Spring offer</TITLE>"
                                 "<message1 desc=\"Twice the storage this month\"/>"
                                 "<Button_LINK>https://www.plomar-service.example/offer</Button_LINK>"
                                 "</notification></tree>")});
  keys.set("NoticeWebHost", "https://" + server.hostPort() + "/");
  ASSERT_NO_FATAL_FAILURE(trustFixture(server));

  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(waitForState([](const Value& s) { return s["serviceNotices"]["window"]["visible"].asBool(); }, 2 * kWait))
      << server.requestCount(script) << log() << platform::fileio::readFile(text::format(keys.value("MonitorTraceFilePath"), {home})).value_or("");
  EXPECT_EQ(state()->operator[]("serviceNotices")["window"]["title"].asString(), "Spring offer");
  screenshot("notice", "service-notice-program");
  EXPECT_EQ(server.requestCount(script), 1u);
  const std::string stamp = home + "/" + keys.value("NotificationFilePath").substr(2);
  EXPECT_TRUE(fs::exists(text::format(stamp, {user}))) << stamp;

  // A restart within the day asks nothing and waits for the rest of the day.
  plomartest::DesktopSession::end(*monitor);
  monitor = nullptr;
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(waitForState([](const Value& s) { return s["serviceNotices"]["lastDecision"].asString() == "recent"; }, 2 * kWait))
      << stateText();
  const Value s = *state();
  EXPECT_FALSE(s["serviceNotices"]["window"]["visible"].asBool());
  EXPECT_GT(s["serviceNotices"]["timerSeconds"].asInt(), 80'000);
  EXPECT_LE(s["serviceNotices"]["timerSeconds"].asInt(), 86'400);
  EXPECT_EQ(server.requestCount(script), 1u);
}

TEST_F(ZentriMonitorSwitchesProgram, TheChosenLanguageSurvivesTheRelaunchAndTheAutostartEntryFollowsTheSetting) {
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  // The account's copy of the installed entry (/etc/xdg/autostart/zentrimonitor.desktop): a
  // desktop reads it in place of the installed one.
  const std::string entry = home + "/.config/autostart/zentrimonitor.desktop";
  ASSERT_TRUE(waitForState([](const Value& s) { return s["languages"].size() == 1 && s["languages"].at(0).asString() == "en"; }))
      << stateText();
  // Launch at login on: the installed entry starts the monitor; the monitor writes none of its own.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(fs::exists(home + "/.config/autostart/ZentriMonitor.desktop"));

  // The desktop application runs (a process of its name), so a language change relaunches.
  const std::string app = keys.path("desktop-app/" + keys.value("ApplicationFullName"));
  fs::create_directories(fs::path(app).parent_path());
  fs::copy_file("/bin/sleep", app, fs::copy_options::overwrite_existing);
  ::chmod(app.c_str(), 0755);
  platform::ProcessOptions o;
  o.executable = app;
  o.arguments = {"600"};
  std::unique_ptr<platform::Process> desktopApp = platform::Process::spawn(o);
  ASSERT_TRUE(desktopApp);
  // The account turns launch at login off; the relaunched monitor applies it at its start.
  const std::string settings = home + keys.value("AppDefaultSettings").substr(1);
  fs::create_directories(fs::path(settings).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(settings, Value::dictionary({{user, Value::dictionary({{"launchOnStartup", 0}})}}),
                                         platform::plist::Format::Xml, 0600));
  giveHomeToAccount();
  const std::int64_t first = state()->operator[]("pid").asInt();
  ASSERT_TRUE(plomartest::askMonitorControl(control(), "notify changeLanguage someone-else de"));
  ASSERT_TRUE(plomartest::askMonitorControl(control(), "notify changeLanguage " + user + " fr"));
  std::int64_t relaunched = 0;
  const bool back = waitForState([&](const Value& s) {
    relaunched = s["pid"].asInt();
    return relaunched != first && s["languages"].size() == 4 && s["languages"].at(0).asString() == "fr";
  });
  desktopApp->kill(9);
  desktopApp->wait(10s);
  // The relaunched process is the program's own child, not ours: it is ended by its id.
  auto endRelaunched = [&] {
    if (relaunched <= 0 || relaunched == first) return;
    ::kill(static_cast<pid_t>(relaunched), SIGTERM);
    waitUntil([&] { return ::kill(static_cast<pid_t>(relaunched), 0) != 0; }, 20s);
    if (::kill(static_cast<pid_t>(relaunched), 0) == 0) ::kill(static_cast<pid_t>(relaunched), SIGKILL);
  };
  struct AtEnd {
    std::function<void()> f;
    ~AtEnd() { f(); }
  } atEnd{endRelaunched};
  ASSERT_TRUE(back) << stateText() << log();
  // Off: the account's copy hides the installed entry, so no session starts the monitor.
  EXPECT_TRUE(waitUntil([&] {
    return platform::fileio::readFile(entry).value_or("").find("\nHidden=true\n") != std::string::npos;
  })) << "no hiding copy";
  EXPECT_EQ(state()->operator[]("languages").at(1).asString(), "en");
}

// Launch at login is applied again when the preferences window closes, and the application's
// ReloadPreferences marks the protection item from its file at once.
TEST_F(ZentriMonitorSwitchesProgram, ClosingPreferencesAppliesLaunchAtLoginAndReloadPreferencesMarksProtectionAtOnce) {
  writeUserFile("LastUserLoginDetailsFilePath",
                Value::dictionary({{"NuberoUsername", user}, {"Username", user}, {"isQarnUser", true}}));
  giveHomeToAccount();
  const std::string cdpFile = text::format(keys.value("CDPFilePath"), {user});
  for (fs::path p = fs::path(cdpFile).parent_path(); p != fs::path(keys.mapped("/var/lib/plomar/users")); p = p.parent_path()) {
    fs::create_directories(p);
    ::chown(p.c_str(), 0, session->gid());
    ::chmod(p.c_str(), 02770);
  }
  // The desktop application's files, written as the account.
  const auto writeAsAccount = [&](const std::string& path, const Value& v) {
    ASSERT_TRUE(platform::plist::writeFile(path, v, platform::plist::Format::Xml, 0600));
    ASSERT_EQ(::chown(path.c_str(), session->uid(), session->gid()), 0);
  };
  ASSERT_NO_FATAL_FAILURE(writeAsAccount(cdpFile, Value::dictionary({{"Enabled", 0}, {"Username", user}, {"Frequency", 1}})));
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(waitForState([](const Value& s) { return s["switches"]["cdpItem"].isDictionary() && !s["switches"]["cdpItem"]["checked"].asBool(); }))
      << stateText();

  // Launch at login turned off meanwhile: the window's closing applies it.
  const std::string entry = home + "/.config/autostart/zentrimonitor.desktop";
  const std::string settings = home + keys.value("AppDefaultSettings").substr(1);
  fs::create_directories(fs::path(settings).parent_path());
  ASSERT_NO_FATAL_FAILURE(writeAsAccount(settings, Value::dictionary({{user, Value::dictionary({{"launchOnStartup", 0}})}})));
  giveHomeToAccount();
  ASSERT_TRUE(plomartest::askMonitorControl(control(), "preferences open ViewNetwork"));
  ASSERT_TRUE(waitUntil([&] { return plomartest::askMonitorControl(control(), "close mPrefWindow").value_or("").find("true") != std::string::npos; }));
  EXPECT_TRUE(waitUntil([&] {
    return platform::fileio::readFile(entry).value_or("").find("\nHidden=true\n") != std::string::npos;
  })) << "no hiding copy";

  // Turned on in the application: its ReloadPreferences marks the item without waiting for a check.
  ASSERT_NO_FATAL_FAILURE(writeAsAccount(cdpFile, Value::dictionary({{"Enabled", 1}, {"Username", user}, {"Frequency", 1}})));
  platform::Process* app = session->runAsAccount(DESKTOP_SIM_PROGRAM, {"notify", "ReloadPreferences"}, keys.environment(),
                                                 keys.path("desktop-sim.log"));
  ASSERT_TRUE(app && app->wait(kWait) && app->exitCode() == 0) << platform::fileio::readFile(keys.path("desktop-sim.log")).value_or("");
  ASSERT_TRUE(waitForState([](const Value& s) { return s["notificationsReceived"]["ReloadPreferences"].asInt() >= 1; })) << stateText();
  EXPECT_TRUE((*state())["switches"]["cdpItem"]["checked"].asBool()) << stateText();
}

// The web pages ask for a sign-in token only while this account's own desktop application runs:
// a program of that name another account runs does not count.
TEST_F(ZentriMonitorSwitchesProgram, TheWebItemAsksForATokenOnlyWhileThisAccountsOwnApplicationRuns) {
  plomartest::FixtureHttpsServer server;
  server.script("/nubero/desktop/getToken", {plomartest::FixtureReply::withStatus(200, "SUCCESS:t0k+1\n")});
  keys.set("TokenWebHost", "https://" + server.hostPort());
  ASSERT_NO_FATAL_FAILURE(trustFixture(server));
  const std::string program = keys.path("desktop-app/" + keys.value("ApplicationFullName"));
  fs::create_directories(fs::path(program).parent_path());
  fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
  ::chmod(fs::path(program).parent_path().c_str(), 0755);
  ::chmod(program.c_str(), 0755);
  keys.set("ApplicationExecPath", program);
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  const std::string page = "https://" + server.hostPort() + "/site/nubero/desktop/Auto?token=t0k%2B1";
  const auto openedPage = [&](const Value& s) {
    for (const Value& o : s["opened"].asArray())
      if (o.asString() == page) return true;
    return false;
  };

  // The program runs, as `uid`, once a process of that uid has it as its executable.
  const auto runsAs = [&](uid_t uid) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      struct stat st {};
      std::error_code linkError;
      if (::stat(e.path().c_str(), &st) == 0 && st.st_uid == uid && fs::read_symlink(e.path() / "exe", linkError) == fs::path(program))
        return true;
    }
    return false;
  };
  platform::ProcessOptions other;
  other.executable = program;
  other.arguments = {"600"};
  other.uid = 65534;
  std::unique_ptr<platform::Process> othersApp = platform::Process::spawn(other);
  ASSERT_TRUE(othersApp);
  ASSERT_TRUE(waitUntil([&] { return runsAs(65534); }));
  ASSERT_TRUE(plomartest::askMonitorControl(control(), "showmenu"));
  const std::size_t before = (*state())["opened"].size();
  ASSERT_TRUE(trigger(212));
  ASSERT_TRUE(waitForState([&](const Value& s) { return s["opened"].size() > before; })) << stateText();
  EXPECT_FALSE(openedPage(*state())) << stateText();
  EXPECT_EQ(server.requestCount("/nubero/desktop/getToken"), 0u);
  othersApp->kill(9);
  othersApp->wait(10s);

  platform::Process* own = session->runAsAccount(program, {"600"});
  ASSERT_NE(own, nullptr);
  ASSERT_TRUE(waitUntil([&] { return runsAs(session->uid()); }));
  ASSERT_TRUE(trigger(212));
  EXPECT_TRUE(waitForState(openedPage)) << stateText();
  EXPECT_EQ(server.requestCount("/nubero/desktop/getToken"), 1u);
  plomartest::DesktopSession::end(*own);
}

TEST_F(ZentriMonitorSwitchesProgram, TheDaemonThatCanReadTheHomeKeepsThePromptHiddenAndOpensOnlyTheUsersOwnFolder) {
  // The folder inside every home, as installed.
  keys.set("ApplicationSupportFolderPath", "/.local/share/plomar");
  ASSERT_NO_FATAL_FAILURE(launchDaemon());
  // The desktop application signs the account in first, so the monitor's question names its own user.
  plomartest::FakePeer app;
  ASSERT_TRUE(app.connectWhenListening(keys.value("TCPPortFile"), kWait));
  ASSERT_TRUE(app.ping(user, profile, false));
  ASSERT_TRUE(app.sendMessage("NormalLogin", Value::dictionary({{"nuberoUserName", user}, {"profileName", profile}})));
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(waitForState([](const Value& s) { return s["fullDiskAccess"]["answer"].asString() == "YES"; })) << stateText() << traces();
  EXPECT_FALSE(state()->operator[]("fullDiskAccess")["promptVisible"].asBool());

  // The monitor's request names the application folder of the user's own home, which is all it opens.
  const std::string folder = home + "/.local/share/plomar";
  fs::create_directories(folder);
  ASSERT_TRUE(platform::fileio::atomicWrite(folder + "/item", "x", 0));
  for (const std::string& p : {home + "/.local", home + "/.local/share", folder, folder + "/item"}) {
    ASSERT_EQ(::chown(p.c_str(), session->uid(), session->gid()), 0) << p;
  }
  ASSERT_TRUE(plomartest::askMonitorControl(control(), "notify setPermissionsToRootFolder"));
  EXPECT_TRUE(waitForTrace("Setting permission of a folder in the home of " + profile)) << traces();
  EXPECT_TRUE(waitUntil([&] { return (fs::status(folder + "/item").permissions() & fs::perms::owner_all) == (fs::perms::owner_read | fs::perms::owner_write); }));
  EXPECT_EQ(traceCount("Setting permission of the application folder"), 0u);
  EXPECT_EQ(traceCount("Refused SetPermisson"), 0u);
}

TEST_F(ZentriMonitorSwitchesProgram, ADaemonThatCannotReadTheHomeBringsThePromptAndSkippingWritesTheMarker) {
  // The public site known: still no page of it is offered, the grant it tells of has no meaning here.
  plomartest::FixtureHttpsServer site;
  ASSERT_NO_FATAL_FAILURE(trustFixture(site));
  const std::string no = IPCMessageFrame::encodeBody(R"({"type":"FDAMessage","data":{"IsDaemonFullDiskAccess":"NO"}})");
  ScriptedDaemon fake({{no}});
  const std::string portFile = keys.value("TCPPortFile");
  fs::create_directories(fs::path(portFile).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(portFile, Value::dictionary({{"port", static_cast<int>(fake.port())}}),
                                         platform::plist::Format::Xml, 0644));
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(waitForState([](const Value& s) { return s["fullDiskAccess"]["promptVisible"].asBool(); })) << stateText();
  screenshot("fda", "full-disk-access-prompt");
  ASSERT_TRUE(click("fullDiskAccessWindow", "skipFullDisakAccessBtn"));
  ASSERT_TRUE(waitForState([](const Value& s) { return s["switches"]["choice"].asString().find("Warning!") != std::string::npos; }))
      << stateText();
  EXPECT_EQ((*state())["switches"]["choice"].asString().find("Learn more"), std::string::npos) << stateText();
  EXPECT_EQ((*state())["switches"]["choice"].asString().find(site.hostPort()), std::string::npos) << stateText();
  screenshot("choice", "full-disk-access-skip-question");
  ASSERT_TRUE(click("monitorChoice", "alternateButton"));  // "OK"
  const std::string marker = home + keys.value("PermissionDeniedFilePath").substr(1);
  EXPECT_TRUE(waitUntil([&] { return fs::exists(text::format(marker, {user})); })) << marker;
  const Value s = *state();
  EXPECT_FALSE(s["fullDiskAccess"]["promptVisible"].asBool());
  EXPECT_TRUE(s["fullDiskAccess"]["forcefullyClosed"].asBool());
}

TEST_F(ZentriMonitorSwitchesProgram, TheAccessWebItemOpensThePageItsTokenUnlocks) {
  plomartest::FixtureHttpsServer server;
  server.script("/nubero/desktop/getToken", {plomartest::FixtureReply::withStatus(200, "SUCCESS:t0k+1\n")});
  keys.set("TokenWebHost", "https://" + server.hostPort());
  ASSERT_NO_FATAL_FAILURE(trustFixture(server));
  writeUserFile("LastUserLoginDetailsFilePath",
                Value::dictionary({{"NuberoUsername", user}, {"Username", user}, {"RememberDetails", 1}}));
  giveHomeToAccount();
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(plomartest::askMonitorControl(control(), "showmenu"));
  ASSERT_TRUE(trigger(212)) << stateText();
  const std::string page = "https://" + server.hostPort() + "/site/nubero/desktop/Auto?token=t0k%2B1";
  ASSERT_TRUE(waitForState([&](const Value& s) {
    for (const Value& o : s["opened"].asArray())
      if (o.asString() == page) return true;
    return false;
  })) << stateText() << platform::fileio::readFile(text::format(keys.value("MonitorTraceFilePath"), {home})).value_or("");
  ASSERT_EQ(server.requestCount("/nubero/desktop/getToken"), 1u);
  EXPECT_EQ(server.requests("/nubero/desktop/getToken")[0].form.at("op_type"), "home");
}

TEST_F(ZentriMonitorSwitchesProgram, TheCheckForUpdatesItemOffersTheNewerSetupsPageOrSaysTheInstalledOneIsCurrent) {
  plomartest::FixtureHttpsServer server;
  const std::string script = "/nubero/app/getAppVersionAndSetup";
  server.script(script, {plomartest::FixtureReply::withStatus(200, R"({"version":"6.7.101","setupname":"p 2.deb"})"),
                         plomartest::FixtureReply::withStatus(200, R"({"version":"6.7.100","setupname":"p 1.deb"})")});
  keys.set("UserDetailsWebHost", "https://" + server.hostPort() + "/");
  ASSERT_NO_FATAL_FAILURE(trustFixture(server));
  // A version ending in "00" never checks by itself, so every request below is the user's.
  const std::string info = keys.bundleDir() + "/Info.plist";
  ASSERT_TRUE(platform::plist::writeFile(info, Value::dictionary({{"CFBundleVersion", "6.7.100"}}), platform::plist::Format::Xml, 0644));
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  // The transfer library comes with the first request, not with the start.
  EXPECT_FALSE(monitorMaps("libcurl.so"));
  const std::string app = keys.value("ApplicationFullName");
  ASSERT_TRUE(plomartest::askMonitorControl(control(), "showmenu"));
  bool listed = false;
  const Value shown = state().value_or(Value::dictionary());
  for (const Value& item : shown["menu"].asArray())
    if (item["tag"].asInt() == 610) listed = item["title"].asString() == "Check for Updates..." && item["enabled"].asBool();
  EXPECT_TRUE(listed) << stateText();

  ASSERT_TRUE(trigger(610)) << stateText();
  ASSERT_TRUE(waitForState([](const Value& s) { return s["update"]["question"].isDictionary(); })) << stateText() << log();
  Value question = state()->operator[]("update")["question"];
  EXPECT_EQ(question["title"].asString(), app);
  EXPECT_EQ(question["text"].asString(), "Do you want to download the latest version 6.7.101 of " + app + "?");
  screenshot("updateQuestion", "update-question-program");
  ASSERT_TRUE(click("updateQuestion", "defaultButton"));
  const std::string page = "https://" + server.hostPort() + "/downloads/p%202.deb";
  EXPECT_TRUE(waitForState([&](const Value& s) {
    for (const Value& o : s["opened"].asArray())
      if (o.asString() == page) return true;
    return false;
  })) << stateText();
  EXPECT_TRUE(state()->operator[]("update")["question"].isNull());
  EXPECT_TRUE(monitorMaps("libcurl.so"));

  // Asked again when the installed version is the newest, it says so and offers nothing.
  ASSERT_TRUE(trigger(610));
  ASSERT_TRUE(waitForState([](const Value& s) { return s["alert"]["visible"].asBool(); })) << stateText();
  EXPECT_EQ(state()->operator[]("alert")["message"].asString(), "The latest version of " + app + " is already installed on your computer.");
  EXPECT_TRUE(state()->operator[]("update")["question"].isNull());
  screenshot("alert", "update-current-program");
  EXPECT_EQ(server.requestCount(script), 2u);
  // The user's check leaves nothing for the daemon to install.
  EXPECT_FALSE(fs::exists(DesktopAccountFolder::path(session->account()) + "/checkfile.plist"));
}

TEST_F(ZentriMonitorSwitchesProgram, AfterAnInstallationAnArrowPointsAtTheTrayItemOnceAndAPressPutsItAway) {
  const std::string marker = home + keys.value("InstallForTrayInfoPath").substr(1);
  fs::create_directories(fs::path(marker).parent_path());
  ASSERT_TRUE(platform::fileio::atomicWrite(marker, "", 0644));
  giveHomeToAccount();
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  // It comes some 20 seconds after the start.
  ASSERT_TRUE(waitForState([](const Value& s) { return s["trayHelp"]["visible"].asBool(); })) << stateText() << log();
  const Value arrow = state()->operator[]("trayHelp");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(arrow["image"].asString(), "AppTrayHelp");
  EXPECT_TRUE(arrow["imageLoaded"].asBool());
  // 307 x 99, its middle at the tray item's left edge as far as the screen allows, hanging under
  // the item on the top panel.
  const Value& frame = arrow["frame"];
  const Value& item = arrow["trayItem"];
  const Value& screen = arrow["screen"];
  ASSERT_EQ(frame.size(), 4u);
  ASSERT_EQ(item.size(), 4u);
  ASSERT_EQ(screen.size(), 4u);
  EXPECT_EQ(frame.at(2).asInt(), 307);
  EXPECT_EQ(frame.at(3).asInt(), 99);
  EXPECT_GT(item.at(2).asInt(), 0) << "the tray host gave the item no place";
  EXPECT_EQ(frame.at(0).asInt(), std::min(item.at(0).asInt() - 153, screen.at(0).asInt() + screen.at(2).asInt() - 307));
  EXPECT_LE(frame.at(0).asInt(), item.at(0).asInt());
  EXPECT_EQ(frame.at(1).asInt(), item.at(1).asInt() + item.at(3).asInt() + 6);
  screenshot("trayHelp", "tray-help-arrow-program");

  const std::optional<std::string> pressed = plomartest::askMonitorControl(control(), "press trayHelp");
  ASSERT_TRUE(pressed && pressed->find("\"pressed\":true") != std::string::npos) << pressed.value_or("none");
  ASSERT_TRUE(waitForState([](const Value& s) { return !s["trayHelp"]["visible"].asBool(); })) << stateText();
  EXPECT_EQ(state()->operator[]("trayHelp")["closedBy"].asString(), "click");
  EXPECT_EQ(state()->operator[]("trayHelp")["shown"].asInt(), 1);
}

TEST_F(ZentriMonitorSwitchesProgram, TheLogViewerOpenedFromTheMenuHeadsItsTableWithThePlainHeader) {
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(trigger(604)) << stateText();  // View Logs
  ASSERT_TRUE(waitForState([](const Value& s) { return s["logViewer"]["visible"].asBool(); })) << stateText();
  const std::optional<std::string> answer = plomartest::askMonitorControl(control(), "classes logs");
  ASSERT_TRUE(answer);
  const std::optional<Value> classes = platform::json::parse(*answer);
  ASSERT_TRUE(classes);
  std::set<std::string> names;
  for (const Value& c : (*classes)["classes"].asArray()) names.insert(c.asString());
  EXPECT_TRUE(names.count("CustomTableHeaderView")) << *answer;
  screenshot("logs", "log-viewer-plain-header-program");
}

TEST_F(ZentriMonitorSwitchesProgram, StartUpLogMarkersAreConsumedAndViewLogsListsTheSessionLogs) {
  // The desktop application's markers for the monitor's next start, in the account's own folder
  // (root makes it and hands it over), left there by the account's own process.
  giveHomeToAccount();
  const std::string root = DesktopAccountFolder::path(session->account());
  ASSERT_TRUE(DesktopAccountFolder::open(session->account()).valid());
  std::string error;
  const plomartest::AccountIds me{session->uid(), session->gid()};
  ASSERT_TRUE(plomartest::runAsAccount(me, {{plomartest::AccountStep::Kind::File, root + "/viewLogs", "", 0600},
                                            {plomartest::AccountStep::Kind::File, root + "/viewManageScheduleJobs", "", 0600}},
                                       &error))
      << error;
  // A file of another owner's there is not this account's request.
  ASSERT_TRUE(platform::fileio::atomicWrite(root + "/remoteInstall", "", 0660));
  ::chown((root + "/remoteInstall").c_str(), 65534, 65534);
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(waitForState([](const Value& s) {
    return s["logs"]["markerRequests"]["viewLogs"].asInt() == 1 && s["logs"]["markerRequests"]["viewManageScheduleJobs"].asInt() == 1;
  })) << stateText();
  EXPECT_FALSE(fs::exists(root + "/viewLogs"));
  EXPECT_FALSE(fs::exists(root + "/viewManageScheduleJobs"));
  EXPECT_TRUE(fs::exists(root + "/remoteInstall"));
  EXPECT_EQ((*state())["logs"]["markerRequests"]["remoteInstall"].asInt(), 0);
  // The "viewLogs" marker opened the log window, and the scheduler marker its window.
  ASSERT_TRUE(waitForState([](const Value& s) {
    return s["logViewer"]["visible"].asBool() && s["schedulerWindow"]["visible"].asBool();
  })) << stateText();
  // The session logs the desktop application leaves after the log viewer has put the older ones
  // into its folders.
  const std::string logs = text::format(keys.value("SessionLogsNewFolderPath"), {home});
  fs::create_directories(logs);
  for (const char* name : {"Backup 03-07-2026-14-05-09", "Restore 03-08-2026-09-30", ".partial 03-08-2026-09-31"})
    ASSERT_TRUE(platform::fileio::atomicWrite(logs + "/" + name, "session log"));
  giveHomeToAccount();
  // The menu's "Session Logs" item opens the list.
  ASSERT_TRUE(trigger(611));
  ASSERT_TRUE(waitForState([](const Value& s) { return s["logs"]["sessionLogWindowVisible"].asBool(); })) << stateText();
  screenshot("sessionLogs", "session-log-list-program");
  std::set<std::pair<std::string, std::string>> listed;
  const Value shown = *state();
  for (const Value& r : shown["logs"]["sessionLogs"].asArray()) listed.insert({r["Description"].asString(), r["StartTime"].asString()});
  EXPECT_EQ(listed, (std::set<std::pair<std::string, std::string>>{{"Backup", "2026-03-07 14:05:09"}, {"Restore", "2026-03-08 09:30:00"}}));
}

TEST_F(ZentriMonitorProgram, PauseResumeAndStopFromTheMonitorReachTheEngineOfAScheduledBackup) {
  // 96 files of 64 KiB at 128 KiB/s an engine: far longer than the pause, resume and stop take,
  // even when the engines share the work; the stop ends it early.
  constexpr std::size_t kFiles = 96;
  for (std::size_t i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(platform::fileio::atomicWrite(tree + "/part" + std::to_string(100 + i) + ".bin", std::string(64 * 1024, 'a' + i % 26)));
  }
  giveHomeToAccount();
  const std::string steering = keys.path("engine-steering.log");
  ASSERT_NO_FATAL_FAILURE(launchDaemon({{"ENGINE_SIM_FULL_RATE", "131072"}, {"ENGINE_SIM_STEERING_LOG", steering},
                                          {"ENGINE_SIM_ARGS_LOG", keys.path("engine-args.log")}}));
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(waitForState([](const Value& s) { return s["linked"].asBool(); })) << stateText();

  // The desktop application signs the account in on this profile and starts a scheduled backup.
  plomartest::FakePeer app;
  ASSERT_TRUE(app.connectWhenListening(keys.value("TCPPortFile"), kWait));
  ASSERT_TRUE(app.ping(user, profile, false));
  ASSERT_TRUE(app.sendMessage("clientCoreOperation", Value::dictionary({{"userName", user},
                                                                        {"profileName", profile},
                                                                        {"operationType", 0},
                                                                        {"operationDetailedType", 0},
                                                                        {"operationStartType", 1},
                                                                        {"serverType", 0},
                                                                        {"actionType", 0}})));
  ASSERT_TRUE(waitForState([](const Value& s) { return s["scheduleBackupRunning"].asBool(); })) << stateText();
  // The engines are at work: the first file reached the store.
  ASSERT_TRUE(waitUntil([&] { return storedParts() > 0; })) << traces();
  // The picture shows the run's own file, so no other picture of the window can be the same.
  ASSERT_TRUE(waitForState([](const Value& s) { return !s["progressWindow"]["file"].asString().empty(); })) << stateText();
  screenshot("progress", "schedule-progress-running-program");

  ASSERT_TRUE(trigger(9122013));  // pause the scheduled job
  ASSERT_TRUE(waitForState([](const Value& s) { return s["isSchedulePaused"].asBool(); })) << stateText();
  EXPECT_TRUE(waitUntil([&] { return platform::fileio::readFile(steering).value_or("").find("paused") != std::string::npos; }))
      << "the engine never saw the pause\n" << platform::fileio::readFile(steering).value_or("(no steering log)") << "\n"
      << platform::fileio::readFile(keys.path("engine-args.log")).value_or("(no args log)") << traces();
  screenshot("progress", "schedule-progress-paused-program");
  // The scheduler submenu offers the resume, and the stop, of the paused job.
  for (const Value& entry : (*state())["menu"].asArray()) {
    const std::int64_t tag = entry["tag"].asInt();
    if (tag == 9122013) {
      EXPECT_EQ(entry["title"].asString(), "Scheduler/Resume the scheduled job");
    }
    if (tag == 9122013 || tag == 9132013) {
      EXPECT_TRUE(entry["enabled"].asBool()) << tag;
    }
  }
  screenshot("menu", "menu-paused");

  ASSERT_TRUE(trigger(9122013));  // resume
  ASSERT_TRUE(waitForState([](const Value& s) { return !s["isSchedulePaused"].asBool(); })) << stateText();

  // The stop asks first: "No" leaves the backup running, "Yes" stops it.
  const std::string schedulerState = home + keys.value("AccountSchedulerStatePath").substr(1);
  ASSERT_TRUE(trigger(9132013));
  screenshot("question", "stop-scheduled-job-question");
  EXPECT_NE(platform::fileio::readFile(schedulerState).value_or(""), "3");
  EXPECT_NE((*state())["pendingAction"].asInt(), 3) << stateText();
  ASSERT_TRUE(answerQuestion(false));
  EXPECT_TRUE((*state())["scheduleBackupRunning"].asBool());
  EXPECT_NE((*state())["pendingAction"].asInt(), 3) << stateText();
  ASSERT_TRUE(click("scScheduleprogresswindow", "scStopButton"));
  ASSERT_TRUE(answerQuestion(true));
  EXPECT_EQ(platform::fileio::readFile(schedulerState).value_or(""), "3");
  std::optional<Value> end;
  while ((end = app.readFrameOfType("operationProgress", kWait)) && (*end)["progressType"].asInt() != 6) {
  }
  ASSERT_TRUE(end) << "the backup did not end after the stop";
  ASSERT_TRUE(waitForState([](const Value& s) { return !s["scheduleBackupRunning"].asBool(); })) << stateText();
  // Stopped early: not every file reached the store.
  EXPECT_LT(storedParts(), kFiles);
}

// ---- the tray item, its menu, the quota and Backup Now in the real program ----------------

// One menu entry of the state by tag (an empty value when there is none).
Value menuEntry(const Value& state, int tag) {
  for (const Value& entry : state["menu"].asArray())
    if (entry["tag"].asInt() == tag) return entry;
  return Value();
}

bool entryEnabled(const Value& state, int tag) { return menuEntry(state, tag)["enabled"].asBool(); }

class ZentriMonitorStatusProgram : public ZentriMonitorProgram {
 protected:
  // The quota record as the daemon writes it (its own writer, with the modes it gives), in the
  // service user's folder as the daemon opens it at a sign-in (root's, group plomar), and the
  // copy the daemon hands the account that signs in on it, as its ping does.
  void writeQuota(double total, double used) {
    const std::string folder = text::format(keys.value("RootUserFolder"), {user});
    fs::create_directories(folder);
    const std::optional<gid_t> plomar = platform::groupIdNamed("plomar");
    ASSERT_TRUE(plomar);
    ASSERT_EQ(::chown(folder.c_str(), 0, *plomar), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0750), 0);
    ASSERT_TRUE(QuotaDetailsFile::updateQuotaDetails(Value::dictionary({{"TOTALQUOTASIZE", total}, {"USEDQUOTASIZE", used}}), user));
    ASSERT_TRUE(QuotaDetailsFile::handCopyTo(user, session->uid(), session->gid()));
    struct stat st {};
    ASSERT_EQ(::stat(QuotaDetailsFile::pathForUser(user).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(::stat(QuotaDetailsFile::accountCopyPathForUser(user).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, session->uid());
  }
  void icon(const std::string& name) { screenshot("icon", name); }
};

TEST_F(ZentriMonitorStatusProgram, TheTrayItemAndMenuFollowAScheduledBackupThroughRunningPausedAndStopped) {
  writeQuota(100000, 10);
  // 96 files of 64 KiB at 128 KiB/s an engine: longer than a few 10-second checks, even when the
  // engines share the work; the test stops it early.
  for (int i = 0; i < 96; ++i)
    ASSERT_TRUE(platform::fileio::atomicWrite(tree + "/part" + std::to_string(100 + i) + ".bin", std::string(64 * 1024, 'a' + i % 26)));
  giveHomeToAccount();
  ASSERT_NO_FATAL_FAILURE(launchDaemon({{"ENGINE_SIM_FULL_RATE", "131072"}}));
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  // Idle: the normal image, and after the first 10-second check the schedule tooltip.
  ASSERT_TRUE(waitForState([](const Value& s) { return s["linked"].asBool() && s["tooltip"].asString() == "You have no scheduled jobs"; }))
      << stateText();
  Value idle = *state();
  EXPECT_EQ(idle["iconImage"].asString(), "plomar-app");
  EXPECT_TRUE(entryEnabled(idle, 2013));
  EXPECT_FALSE(entryEnabled(idle, 9122013));
  EXPECT_TRUE(entryEnabled(idle, 9142013));
  icon("tray-program-idle");
  screenshot("menu", "menu-program-signed-in");

  plomartest::FakePeer app;
  ASSERT_TRUE(app.connectWhenListening(keys.value("TCPPortFile"), kWait));
  ASSERT_TRUE(app.ping(user, profile, false));
  ASSERT_TRUE(app.sendMessage("clientCoreOperation", Value::dictionary({{"userName", user},
                                                                        {"profileName", profile},
                                                                        {"operationType", 0},
                                                                        {"operationDetailedType", 0},
                                                                        {"operationStartType", 1},
                                                                        {"serverType", 0},
                                                                        {"actionType", 0}})));
  // Running: the scheduler submenu offers pause and stop, and the check names the running job.
  ASSERT_TRUE(waitForState([](const Value& s) {
    return s["scheduleBackupRunning"].asBool() && s["tooltip"].asString() == "Scheduled Backup is in progress.";
  })) << stateText();
  Value running = *state();
  EXPECT_EQ(running["iconImage"].asString(), "plomar-app");
  EXPECT_TRUE(entryEnabled(running, 9122013));
  EXPECT_TRUE(entryEnabled(running, 9132013));
  EXPECT_FALSE(entryEnabled(running, 9142013));
  EXPECT_EQ(menuEntry(running, 9122013)["title"].asString(), "Scheduler/Pause the scheduled job");
  icon("tray-program-running");
  // With the progress window up the menu offers no second one; put away, the menu brings it back.
  ASSERT_TRUE(waitForState([](const Value& s) { return s["progressWindow"]["visible"].asBool(); })) << stateText();
  ASSERT_TRUE(plomartest::askMonitorControl(control(), "showmenu"));
  EXPECT_FALSE(entryEnabled(*state(), 335)) << stateText();
  ASSERT_TRUE(plomartest::askMonitorControl(control(), "close scScheduleprogresswindow"));
  ASSERT_TRUE(plomartest::askMonitorControl(control(), "showmenu"));
  running = *state();
  ASSERT_TRUE(running["scheduleBackupRunning"].asBool()) << stateText();
  EXPECT_FALSE(running["progressWindow"]["visible"].asBool());
  EXPECT_TRUE(entryEnabled(running, 335)) << stateText();
  screenshot("menu", "menu-program-running");
  ASSERT_TRUE(trigger(335));
  ASSERT_TRUE(waitForState([](const Value& s) { return s["progressWindow"]["visible"].asBool(); })) << stateText();

  ASSERT_TRUE(trigger(9122013));
  ASSERT_TRUE(waitForState([](const Value& s) { return s["isSchedulePaused"].asBool() && s["iconImage"].asString() == "plomar-paused"; }))
      << stateText();
  Value paused = *state();
  EXPECT_EQ(menuEntry(paused, 9122013)["title"].asString(), "Scheduler/Resume the scheduled job");
  // The next 10-second checks keep saying the job is paused.
  const std::int64_t checks = paused["quotaChecks"].asInt();
  ASSERT_TRUE(waitForState([&](const Value& s) { return s["quotaChecks"].asInt() > checks; })) << stateText();
  paused = *state();
  EXPECT_EQ(paused["tooltip"].asString(), "Your scheduled job is paused.");
  EXPECT_EQ(paused["iconImage"].asString(), "plomar-paused");
  EXPECT_TRUE(paused["scheduleBackupRunning"].asBool());
  icon("tray-program-paused");

  ASSERT_TRUE(trigger(9122013));
  ASSERT_TRUE(waitForState([](const Value& s) { return !s["isSchedulePaused"].asBool(); })) << stateText();
  ASSERT_TRUE(trigger(9132013));
  ASSERT_TRUE(answerQuestion(true));
  ASSERT_TRUE(waitForState([](const Value& s) { return !s["scheduleBackupRunning"].asBool() && s["iconImage"].asString() == "plomar-app"; }))
      << stateText();
  EXPECT_FALSE(state()->operator[]("progressWindow")["visible"].asBool());
  // Ended: the tooltip is the schedule's again and the menu the idle one.
  ASSERT_TRUE(waitForState([](const Value& s) { return s["tooltip"].asString() == "You have no scheduled jobs"; })) << stateText();
  ASSERT_TRUE(plomartest::askMonitorControl(control(), "showmenu"));
  const Value ended = *state();
  EXPECT_EQ(ended["iconImage"].asString(), "plomar-app");
  EXPECT_FALSE(entryEnabled(ended, 9122013));
  EXPECT_FALSE(entryEnabled(ended, 9132013));
  EXPECT_TRUE(entryEnabled(ended, 9142013));
  EXPECT_FALSE(entryEnabled(ended, 335)) << stateText();
  EXPECT_EQ(menuEntry(ended, 9122013)["title"].asString(), "Scheduler/Pause the scheduled job");
  // Its picture is the idle one, menu-program-signed-in.
}

// A new account has no quota record yet: its tray still says what the schedule does, before,
// during and after a scheduled backup.
TEST_F(ZentriMonitorStatusProgram, WithoutAQuotaRecordTheTooltipStillFollowsAScheduledBackupAndItsEnd) {
  for (int i = 0; i < 96; ++i)
    ASSERT_TRUE(platform::fileio::atomicWrite(tree + "/part" + std::to_string(100 + i) + ".bin", std::string(64 * 1024, 'a' + i % 26)));
  giveHomeToAccount();
  ASSERT_NO_FATAL_FAILURE(launchDaemon({{"ENGINE_SIM_FULL_RATE", "131072"}}));
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(waitForState([](const Value& s) { return s["linked"].asBool() && s["tooltip"].asString() == "You have no scheduled jobs"; }))
      << stateText();
  ASSERT_FALSE(fs::exists(QuotaDetailsFile::pathForUser(user)));

  plomartest::FakePeer app;
  ASSERT_TRUE(app.connectWhenListening(keys.value("TCPPortFile"), kWait));
  ASSERT_TRUE(app.ping(user, profile, false));
  ASSERT_TRUE(app.sendMessage("clientCoreOperation", Value::dictionary({{"userName", user},
                                                                        {"profileName", profile},
                                                                        {"operationType", 0},
                                                                        {"operationDetailedType", 0},
                                                                        {"operationStartType", 1},
                                                                        {"serverType", 0},
                                                                        {"actionType", 0}})));
  ASSERT_TRUE(waitForState([](const Value& s) {
    return s["scheduleBackupRunning"].asBool() && s["tooltip"].asString() == "Scheduled Backup is in progress.";
  })) << stateText();
  EXPECT_EQ((*state())["iconImage"].asString(), "plomar-app");
  ASSERT_TRUE(trigger(9132013));
  ASSERT_TRUE(answerQuestion(true));
  ASSERT_TRUE(waitForState([](const Value& s) { return !s["scheduleBackupRunning"].asBool(); })) << stateText();
  EXPECT_TRUE(waitForState([](const Value& s) { return s["tooltip"].asString() == "You have no scheduled jobs"; })) << stateText();
}

// The menu's application item starts the desktop application as the account, with no arguments;
// one that cannot be started is said so.
TEST_F(ZentriMonitorStatusProgram, TheApplicationItemStartsTheDesktopApplicationOrSaysItCouldNot) {
  const std::string program = home + "/bin/desktop-app";
  const std::string started = home + "/app-started";
  fs::create_directories(home + "/bin");
  ASSERT_TRUE(platform::fileio::atomicWrite(program, "#!/bin/sh\necho \"$(id -u) $#\" > " + started + ".part && mv " + started +
                                                         ".part " + started + "\n"));
  ::chmod(program.c_str(), 0755);
  giveHomeToAccount();
  keys.set("ApplicationExecPath", program);
  keys.set("ApplicationExecName", "plomar-no-such-program");
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(trigger(601));
  ASSERT_TRUE(waitUntil([&] { return fs::exists(started); })) << log();
  EXPECT_EQ(platform::fileio::readFile(started).value_or(""), std::to_string(session->uid()) + " 0\n");
  EXPECT_FALSE((*state())["alert"]["visible"].asBool());

  ASSERT_TRUE(plomartest::askMonitorControl(control(), "showmenu"));
  EXPECT_TRUE(entryEnabled(*state(), 601)) << stateText();
  EXPECT_EQ(menuEntry(*state(), 601)["title"].asString().rfind("Start ", 0), 0u) << stateText();

  // Not installed (neither its path nor its name on the search path): the item says so and offers
  // nothing to start.
  fs::remove(program);
  ASSERT_TRUE(plomartest::askMonitorControl(control(), "showmenu"));
  const Value missing = *state();
  EXPECT_FALSE(entryEnabled(missing, 601)) << stateText();
  EXPECT_NE(menuEntry(missing, 601)["title"].asString().find("is not installed"), std::string::npos) << stateText();
  screenshot("menu", "menu-program-desktop-application-not-installed");
  EXPECT_FALSE(trigger(601));
  EXPECT_FALSE((*state())["alert"]["visible"].asBool()) << stateText();

  // Installed but not a program that starts: said so.
  ASSERT_TRUE(platform::fileio::atomicWrite(program, "not a program\n"));
  ::chmod(program.c_str(), 0755);
  ASSERT_TRUE(plomartest::askMonitorControl(control(), "showmenu"));
  ASSERT_TRUE(trigger(601));
  ASSERT_TRUE(waitForState([](const Value& s) {
    return s["alert"]["visible"].asBool() && s["alert"]["message"].asString().find("could not be started") != std::string::npos;
  })) << stateText();
  screenshot("alert", "desktop-application-not-started");
}

// No drive of this machine holds Time Machine backups: the Advanced pane shows nothing of it.
TEST_F(ZentriMonitorStatusProgram, TheAdvancedPaneShowsNoTimeMachineListWithoutATimeMachineDrive) {
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(plomartest::askMonitorControl(control(), "preferences open ViewAdvanced"));
  const std::optional<std::string> answer = plomartest::askMonitorControl(control(), "preferences advanced state");
  ASSERT_TRUE(answer);
  const std::optional<Value> pane = platform::json::parse(*answer);
  ASSERT_TRUE(pane && (*pane)["ok"].asBool()) << *answer;
  EXPECT_FALSE((*pane)["timeMachineList"].asBool()) << *answer;
  EXPECT_FALSE((*pane)["timeMachineMessage"].asBool()) << *answer;
  screenshot("preferences", "preferences-program-advanced");
}

TEST_F(ZentriMonitorStatusProgram, AnExceededQuotaPutsTheUpgradeImageOnTheTray) {
  writeQuota(500, 495);
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(waitForState([](const Value& s) { return s["quota"]["blinking"].asBool() && s["iconImage"].asString() == "plomar-upgrade"; }))
      << stateText();
  icon("tray-program-over-quota");
}

// A sign-in with the storage used up: the quota measured after it ends in the storage-full
// popover. The engine's store knows no such account and refuses it, so the stored record
// answers, as it does for any engine failure.
TEST_F(ZentriMonitorStatusProgram, ASignInWithTheStorageUsedUpEndsInTheStorageFullPopover) {
  writeQuota(500, 500);
  writeUserFile("LoginDetailsFilePath", Value::dictionary({{"NuberoUsername", user}, {"serverName", "127.0.0.1"}, {"isQarn", true}}));
  giveHomeToAccount();
  ASSERT_NO_FATAL_FAILURE(launchDaemon());
  ASSERT_NO_FATAL_FAILURE(launchMonitor({{"ENGINE_SIM_STORE", store}}));
  ASSERT_TRUE(waitForState([](const Value& s) { return s["linked"].asBool(); })) << stateText();
  platform::Process* app = session->runAsAccount(
      DESKTOP_SIM_PROGRAM, {"notify", "LoginSuccessForThinClient", "", R"({"message":"You are signed in to Plomar"})"},
      keys.environment(), keys.path("desktop-sim.log"));
  ASSERT_TRUE(app && app->wait(kWait) && app->exitCode() == 0) << platform::fileio::readFile(keys.path("desktop-sim.log")).value_or("");
  ASSERT_TRUE(waitForState([](const Value& s) {
    return s["serviceNotices"]["popover"].asString() ==
           "You have utilized the allocated storage space. For further backups, upgrade your account.";
  })) << stateText() << log();
  const Value shown = *state();
  EXPECT_FALSE(shown["quotaFromLogin"].asBool());
  EXPECT_EQ(shown["iconImage"].asString(), "plomar-upgrade");
  screenshot("popover", "popover-storage-full");
}

TEST_F(ZentriMonitorStatusProgram, WithoutASignInTheMenuKeepsItsAccountItemsDisabled) {
  fs::remove(userFilePath("LastUserLoginDetailsFilePath"));
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(waitForState([](const Value& s) { return !s["enabled"].asBool() && s["trayVisible"].asBool(); })) << stateText();
  Value s = *state();
  for (int tag : {2013, 310, 602}) EXPECT_FALSE(entryEnabled(s, tag)) << tag;
  // So after the menu's own refresh when it opens.
  ASSERT_TRUE(plomartest::askMonitorControl(control(), "showmenu"));
  s = *state();
  for (int tag : {2013, 310, 335, 602}) EXPECT_FALSE(entryEnabled(s, tag)) << tag;
  EXPECT_FALSE(menuEntry(s, 320).isNull());
  EXPECT_EQ(s["trayMenu"].asString(), "main");
  EXPECT_EQ(s["tooltip"].asString(), "Plomar");
  screenshot("menu", "menu-program-signed-out");
  screenshot("login", "login-menu-program");
}

TEST_F(ZentriMonitorStatusProgram, ASignInWhileItRunsEndsInTheStateOfAStartAfterTheSignIn) {
  // The session began before the account signed in; the daemon keeps the account's quota.
  fs::remove(userFilePath("LastUserLoginDetailsFilePath"));
  writeQuota(100000, 10);
  ASSERT_NO_FATAL_FAILURE(launchDaemon());
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(waitForState([](const Value& s) { return !s["enabled"].asBool() && s["trayVisible"].asBool(); })) << stateText();
  EXPECT_EQ((*state())["tooltip"].asString(), keys.value("ApplicationFullName"));

  platform::Process* app = session->runAsAccount(DESKTOP_SIM_PROGRAM, {"sign-in", user, tree}, keys.environment(),
                                                 keys.path("desktop-sim.log"));
  ASSERT_TRUE(app && app->wait(kWait) && app->exitCode() == 0) << platform::fileio::readFile(keys.path("desktop-sim.log")).value_or("");
  const std::string flag = text::format(keys.value("RsyncKeepAlive"), {home});
  // What a start after the sign-in shows once its first 10-second check ran: the remote-manage
  // item working for the account (on, as for any first sign-in), its flag file, the schedule's
  // tooltip in place of the program's name.
  const auto settled = [&](const Value& s) {
    return s["linked"].asBool() && s["accountUser"].asString() == user && s["switches"]["previousUser"].asString() == user &&
           s["switches"]["remoteItem"]["checked"].asBool() &&
           s["tooltip"].asString() == "You have no scheduled jobs" && fs::exists(flag);
  };
  ASSERT_TRUE(waitForState(settled, 30s)) << stateText() << log();
  const Value afterSignIn = *state();
  // Its menu is the picture menu-program-signed-in keeps, pixel for pixel.

  // The same account, the monitor started again: the same state.
  plomartest::DesktopSession::end(*monitor);
  monitor = nullptr;
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(waitForState(settled, 30s)) << stateText() << log();
  const Value afterStart = *state();
  for (const char* key : {"tooltip", "iconImage", "enabled"}) EXPECT_EQ(afterSignIn[key], afterStart[key]) << key;
  EXPECT_EQ(afterSignIn["switches"]["remoteItem"], afterStart["switches"]["remoteItem"]);
  EXPECT_EQ(afterSignIn["switches"]["cdpItem"], afterStart["switches"]["cdpItem"]);
  for (int tag : {2013, 310, 400, 335}) EXPECT_EQ(menuEntry(afterSignIn, tag), menuEntry(afterStart, tag)) << tag;
  const std::optional<Value> remoteState = platform::plist::readFile(text::format(keys.value("WebmanagementFilePath"), {home}));
  ASSERT_TRUE(remoteState);
  EXPECT_EQ((*remoteState)[user].asString(), "1");
}

// The daemon killed: the tray says at once that the service is not running, in its tooltip and
// its menu, and Backup Now says its job waits for the service; the daemon back, all of it goes.
TEST_F(ZentriMonitorStatusProgram, WithTheDaemonKilledTheTraySaysTheServiceIsNotRunning) {
  writeQuota(100000, 10);
  ASSERT_NO_FATAL_FAILURE(launchDaemon());
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(waitForState([](const Value& s) { return s["linked"].asBool() && s["tooltip"].asString() == "You have no scheduled jobs"; }))
      << stateText();
  ASSERT_TRUE(plomartest::askMonitorControl(control(), "showmenu"));
  EXPECT_FALSE(menuEntry(*state(), 612)["visible"].asBool()) << stateText();

  stopDaemon();
  const std::string notRunning = "The backup service is not running: no backup or scheduled job runs until it is started again.";
  ASSERT_TRUE(waitForState([&](const Value& s) { return !s["linked"].asBool() && s["tooltip"].asString() == notRunning; }))
      << stateText();
  ASSERT_TRUE(plomartest::askMonitorControl(control(), "showmenu"));
  const Value gone = *state();
  EXPECT_TRUE(menuEntry(gone, 612)["visible"].asBool()) << stateText();
  EXPECT_FALSE(menuEntry(gone, 612)["enabled"].asBool()) << stateText();
  EXPECT_EQ(menuEntry(gone, 612)["title"].asString(), "The backup service is not running");
  screenshot("menu", "menu-program-service-not-running");
  // The 10-second checks keep saying it.
  const std::int64_t checks = gone["quotaChecks"].asInt();
  ASSERT_TRUE(waitForState([&](const Value& s) { return s["quotaChecks"].asInt() > checks; })) << stateText();
  EXPECT_EQ((*state())["tooltip"].asString(), notRunning);
  ASSERT_TRUE(trigger(602));
  ASSERT_TRUE(waitForState([](const Value& s) {
    return s["backupNowConfirmation"]["visible"].asBool() &&
           s["backupNowConfirmation"]["message"].asString().find("The backup service is not running") != std::string::npos;
  })) << stateText();

  ASSERT_NO_FATAL_FAILURE(launchDaemon());
  ASSERT_TRUE(waitForState([&](const Value& s) { return s["linked"].asBool() && s["tooltip"].asString() != notRunning; }))
      << stateText();
  ASSERT_TRUE(plomartest::askMonitorControl(control(), "showmenu"));
  EXPECT_FALSE(menuEntry(*state(), 612)["visible"].asBool()) << stateText();
}

TEST_F(ZentriMonitorStatusProgram, BackupNowTwiceGivesTheSecondAlert) {
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(trigger(602));
  ASSERT_TRUE(waitForState([](const Value& s) { return s["schedulerState"].asString() == "2"; })) << stateText() << log();
  EXPECT_FALSE(state()->operator[]("alert")["visible"].asBool());
  EXPECT_EQ(platform::fileio::readFile(home + keys.value("AccountSchedulerStatePath").substr(1)).value_or(""), "2");
  // The account's own state file, not the machine's that the daemon keeps.
  EXPECT_NE(platform::fileio::readFile(keys.value("SchedulerState")).value_or(""), "2");
  // The scheduler's own message window confirms the job.
  // No daemon runs here: the job waits for it, and the confirmation says so.
  ASSERT_TRUE(waitForState([](const Value& s) {
    return s["backupNowConfirmation"]["visible"].asBool() &&
           s["backupNowConfirmation"]["message"].asString().find("The backup service is not running") != std::string::npos;
  })) << stateText();
  screenshot("backupNowConfirmation", "scheduler-program-backup-now-confirmation");
  ASSERT_TRUE(trigger(602));
  ASSERT_TRUE(waitForState([](const Value& s) {
    return s["alert"]["visible"].asBool() &&
           s["alert"]["message"].asString() == "Immediate schedule has already been scheduled. Please try after it completes.";
  })) << stateText();
  screenshot("alert", "alert-program-backup-now-twice");
  // One immediate job in the account's store.
  EXPECT_TRUE(fs::exists(text::format(keys.value("SchedulerSettingsFile"), {home})));
}

TEST_F(ZentriMonitorStatusProgram, OneAccountsBackupNowAndDisableAllLeaveTheOtherAccountsMenuAsItWas) {
  plomartest::DesktopSession other(keys.homeRoot());
  ASSERT_TRUE(other.ready()) << other.error();
  const std::string otherUser = "svc2";
  const std::string otherHome = other.home();
  fs::create_directories(otherHome + "/Documents");
  writeUserFile("BackupsetPath", Value::array({otherHome + "/Documents"}), otherHome, otherUser);
  writeUserFile("LastUserLoginDetailsFilePath", Value::dictionary({{"NuberoUsername", otherUser}, {"Username", otherUser}}), otherHome, otherUser);
  for (const auto& entry : fs::recursive_directory_iterator(otherHome)) ::lchown(entry.path().c_str(), other.uid(), other.gid());
  ASSERT_NO_FATAL_FAILURE(launchDaemon());
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(waitForState([](const Value& s) { return s["linked"].asBool(); })) << stateText();
  std::map<std::string, std::string> env = keys.environment();
  const std::string otherControl = other.runtimeDir() + "/monitor-control";
  env["PLOMAR_MONITOR_CONTROL"] = otherControl;
  env["QT_QPA_PLATFORM"] = "xcb";
  platform::Process* otherMonitor = other.runAsAccount(ZENTRI_MONITOR_PROGRAM, {}, env, keys.path("monitor-other.log"));
  ASSERT_NE(otherMonitor, nullptr);
  auto otherAsk = [&](const std::string& request) { return plomartest::askMonitorControl(otherControl, request); };
  auto otherState = [&]() -> Value {
    const std::optional<std::string> answer = otherAsk("state");
    return answer ? platform::json::parse(*answer).value_or(Value()) : Value();
  };
  ASSERT_TRUE(waitUntil([&] { return otherState()["accountUser"].asString() == otherUser; }))
      << platform::fileio::readFile(keys.path("monitor-other.log")).value_or("");
  auto title = [](const Value& s, int tag) {
    const std::string t = menuEntry(s, tag)["title"].asString();
    return t.substr(t.rfind('/') + 1);
  };

  // Backup Now of the first account, then of the second: each is its own, neither already there.
  ASSERT_TRUE(trigger(602));
  ASSERT_TRUE(waitForState([](const Value& s) { return s["backupNowConfirmation"]["visible"].asBool(); })) << stateText();
  ASSERT_TRUE(otherAsk("trigger 602"));
  ASSERT_TRUE(waitUntil([&] { return otherState()["backupNowConfirmation"]["visible"].asBool(); })) << platform::json::serialize(otherState(), true);
  EXPECT_FALSE(otherState()["alert"]["visible"].asBool()) << otherState()["alert"]["message"].asString();
  // Pressed again, each account hears of its own pending job.
  ASSERT_TRUE(otherAsk("trigger 602"));
  ASSERT_TRUE(waitUntil([&] {
    return otherState()["alert"]["message"].asString() == "Immediate schedule has already been scheduled. Please try after it completes.";
  }));

  // Disable all of the first account: its menu says so at its next opening, the other's not.
  ASSERT_TRUE(trigger(9142013));
  ASSERT_TRUE(plomartest::askMonitorControl(control(), "showmenu"));
  ASSERT_TRUE(otherAsk("showmenu"));
  ASSERT_TRUE(waitForState([&](const Value& s) { return title(s, 9142013) == "Enable all scheduled jobs"; })) << stateText();
  EXPECT_EQ(title(otherState(), 9142013), "Disable all scheduled jobs");
  // The daemon keeps each account's switch: the first one's is off, the other's untouched.
  EXPECT_TRUE(waitUntil([&] {
    return platform::fileio::readFile(text::format(keys.value("AccountSchedulerStatusFilePath"), {profile})).value_or("") == "0";
  })) << traces();
  EXPECT_FALSE(fs::exists(text::format(keys.value("AccountSchedulerStatusFilePath"), {other.account()})));
  screenshot("menu", "disable-all-first-account");
  plomartest::DesktopSession::end(*otherMonitor);
}

TEST_F(ZentriMonitorStatusProgram, AFailureTheDaemonReportsShowsAsTheTooltip) {
  ScriptedDaemon fake({{IPCMessageFrame::encodeBody(R"({"type":"SetToolTip","data":{"message":"Scheduled backup failed"}})")}});
  const std::string portFile = keys.value("TCPPortFile");
  fs::create_directories(fs::path(portFile).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(portFile, Value::dictionary({{"port", static_cast<int>(fake.port())}}),
                                         platform::plist::Format::Xml, 0644));
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(waitForState([](const Value& s) { return s["tooltip"].asString() == "Scheduled backup failed"; })) << stateText();
  EXPECT_EQ(state()->operator[]("iconImage").asString(), "plomar-app");
  icon("tray-program-failed");
}

// ---- whole backups seen by the real program ----------------------------------------------

class ZentriMonitorBackupProgram : public ZentriMonitorStatusProgram {
 protected:
  void makeFiles(int count, std::size_t size) {
    for (int i = 0; i < count; ++i)
      ASSERT_TRUE(platform::fileio::atomicWrite(tree + "/part" + std::to_string(100 + i) + ".bin", std::string(size, 'a' + i % 26)));
    giveHomeToAccount();
  }
  void startScheduledBackup(plomartest::FakePeer& app) {
    ASSERT_TRUE(app.connectWhenListening(keys.value("TCPPortFile"), kWait));
    ASSERT_TRUE(app.ping(user, profile, false));
    ASSERT_TRUE(app.sendMessage("clientCoreOperation", Value::dictionary({{"userName", user},
                                                                          {"profileName", profile},
                                                                          {"operationType", 0},
                                                                          {"operationDetailedType", 0},
                                                                          {"operationStartType", 1},
                                                                          {"serverType", 0},
                                                                          {"actionType", 0}})));
  }
  static bool idle(const Value& s) {
    return s["linked"].asBool() && !s["scheduleBackupRunning"].asBool() && s["iconImage"].asString() == "plomar-app" &&
           !s["progressWindow"]["visible"].asBool();
  }
};

TEST_F(ZentriMonitorBackupProgram, ABackupStartedFromTheMenuRunsThroughTheEngineAndItsProgressWindowFillsAndEnds) {
  writeQuota(100000, 10);
  // 96 files of 64 KiB at 128 KiB/s an engine: the run outlasts what is looked at while it runs.
  constexpr int kFiles = 96;
  ASSERT_NO_FATAL_FAILURE(makeFiles(kFiles, 64 * 1024));
  ASSERT_NO_FATAL_FAILURE(launchDaemon({{"ENGINE_SIM_FULL_RATE", "131072"}}));
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(waitForState([](const Value& s) { return s["linked"].asBool(); })) << stateText();
  ASSERT_TRUE(trigger(602));  // Backup Now: an immediate job the daemon's scheduler starts
  ASSERT_TRUE(waitForState([](const Value& s) { return s["schedulerState"].asString() == "2"; })) << stateText();
  // The job is due some way ahead; the daemon then runs it and the monitor follows it.
  ASSERT_TRUE(waitForState([](const Value& s) {
    return s["scheduleBackupRunning"].asBool() && s["progressWindow"]["visible"].asBool();
  }, 240s)) << stateText() << traces();
  ASSERT_TRUE(waitForState([](const Value& s) { return s["progressWindow"]["file"].asString().find("part") != std::string::npos; }))
      << stateText();
  screenshot("progress", "backup-now-progress-running");
  // While it runs the tray says so, and with its window put away the menu offers it again.
  ASSERT_TRUE(waitForState([](const Value& s) { return s["tooltip"].asString() == "Scheduled Backup is in progress."; })) << stateText();
  ASSERT_TRUE(plomartest::askMonitorControl(control(), "close scScheduleprogresswindow"));
  ASSERT_TRUE(plomartest::askMonitorControl(control(), "showmenu"));
  const Value running = *state();
  ASSERT_TRUE(running["scheduleBackupRunning"].asBool()) << stateText();
  EXPECT_EQ(running["tooltip"].asString(), "Scheduled Backup is in progress.");
  EXPECT_EQ(running["iconImage"].asString(), "plomar-app");
  EXPECT_TRUE(entryEnabled(running, 335)) << stateText();
  EXPECT_TRUE(entryEnabled(running, 9122013));
  EXPECT_TRUE(entryEnabled(running, 9132013));
  EXPECT_FALSE(entryEnabled(running, 9142013));
  // Its picture is the status test's menu-program-running.
  ASSERT_TRUE(waitForState([](const Value& s) { return !s["scheduleBackupRunning"].asBool(); }, 240s)) << stateText() << traces();
  // Ended: the submenu offers no pause or stop, and the tooltip no longer names a running job.
  ASSERT_TRUE(waitForState([](const Value& s) { return !entryEnabled(s, 9122013) && !entryEnabled(s, 9132013); })) << stateText();
  EXPECT_TRUE(waitForState([](const Value& s) {
    const std::string& tip = s["tooltip"].asString();
    return tip == "You have no scheduled jobs" || text::startsWith(tip, "Your next scheduled job will start on ");
  })) << stateText();
  ASSERT_TRUE(plomartest::askMonitorControl(control(), "showmenu"));
  EXPECT_FALSE(entryEnabled(*state(), 335)) << stateText();
  EXPECT_TRUE(entryEnabled(*state(), 9142013));
  // Ended, the menu is the signed-in one again (its picture is menu-program-signed-in).
  EXPECT_TRUE(waitForState(idle)) << stateText();
  EXPECT_EQ(storedParts(), static_cast<std::size_t>(kFiles)) << traces();
}

// The switch reaches the daemon, which owns it: with the account's jobs off its Backup Now job is
// skipped and nothing is stored; switched on again, the next one runs.
TEST_F(ZentriMonitorBackupProgram, DisableAllFromTheMenuKeepsTheDaemonFromRunningTheAccountsJobsUntilEnabledAgain) {
  constexpr int kFiles = 4;
  ASSERT_NO_FATAL_FAILURE(makeFiles(kFiles, 1024));
  ASSERT_NO_FATAL_FAILURE(launchDaemon());
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(waitForState([](const Value& s) { return s["linked"].asBool(); })) << stateText();
  const std::string daemonSwitch = text::format(keys.value("AccountSchedulerStatusFilePath"), {profile});
  const auto switchText = [&] { return platform::fileio::readFile(daemonSwitch).value_or(""); };
  const auto scheduleTrace = [&] { return platform::fileio::readFile(keys.value("ScheduleTraceFilePath")).value_or(""); };

  ASSERT_TRUE(trigger(9142013));
  ASSERT_TRUE(waitUntil([&] { return switchText() == "0"; })) << traces() << log();
  struct stat st {};
  ASSERT_EQ(::lstat(daemonSwitch.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0022, 0u);
  ASSERT_TRUE(plomartest::askMonitorControl(control(), "showmenu"));
  const std::string title = menuEntry(*state(), 9142013)["title"].asString();
  EXPECT_EQ(title.substr(title.rfind('/') + 1), "Enable all scheduled jobs");
  ASSERT_TRUE(trigger(602));
  ASSERT_TRUE(waitForState([](const Value& s) { return s["schedulerState"].asString() == "2"; })) << stateText();
  const char* const kSkipped = "Skipping Schedule operation evrn after it was considered";
  ASSERT_TRUE(waitUntil([&] { return scheduleTrace().find(kSkipped) != std::string::npos; }, 240s)) << traces();
  EXPECT_EQ(storedParts(), 0u) << traces();
  EXPECT_EQ(platform::fileio::readFile(keys.value("InteractiveTraceFilePath")).value_or("").find("ScheduleStartType"),
            std::string::npos);

  ASSERT_TRUE(trigger(9142013));
  ASSERT_TRUE(waitUntil([&] { return switchText() == "1"; })) << traces() << log();
  ASSERT_TRUE(trigger(602));
  ASSERT_TRUE(waitForState([](const Value& s) { return s["schedulerState"].asString() == "2"; })) << stateText();
  ASSERT_TRUE(waitUntil([&] { return storedParts() == static_cast<std::size_t>(kFiles); }, 240s)) << traces();
}

// A su or ssh session: no XDG_RUNTIME_DIR, and no /run/user/<uid> either, for no login manager
// made one. The monitor observes the application's notifications in the private folder the
// daemon makes for the account, so the application's "Show Progress" brings the run's window
// forward, and the window follows the scheduled backup to its end.
TEST_F(ZentriMonitorBackupProgram, WithoutAnyRuntimeFolderTheApplicationBringsTheRunsProgressForwardAndItFollowsTheRunToItsEnd) {
  ASSERT_FALSE(fs::exists(fs::symlink_status("/run/user/" + std::to_string(session->uid()))));
  session->withoutRuntimeFolder();
  writeQuota(100000, 10);
  constexpr int kFiles = 96;
  ASSERT_NO_FATAL_FAILURE(makeFiles(kFiles, 64 * 1024));
  ASSERT_NO_FATAL_FAILURE(launchDaemon({{"ENGINE_SIM_FULL_RATE", "131072"}}));
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(waitForState([](const Value& s) { return s["linked"].asBool(); })) << stateText();

  // The account's folder below the daemon's root-owned one: the account's alone, its monitor's
  // socket in it.
  const std::string shared = keys.value("NotificationsSharedFolder");
  const std::string folder = shared + "/" + std::to_string(session->uid());
  auto socketIn = [&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
      if (text::startsWith(entry.path().filename().string(), "monitor-") && entry.is_socket(ec)) return true;
    return false;
  };
  ASSERT_TRUE(waitUntil(socketIn)) << log();
  struct stat st {};
  ASSERT_EQ(::lstat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, session->uid());
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  auto notify = [&](const std::string& name) {
    platform::Process* app = session->runAsAccount(DESKTOP_SIM_PROGRAM, {"notify", name}, keys.environment(), keys.path("desktop-sim.log"));
    return app && app->wait(kWait) && app->exitCode() == 0;
  };
  plomartest::FakePeer app;
  ASSERT_NO_FATAL_FAILURE(startScheduledBackup(app));
  ASSERT_TRUE(waitForState([](const Value& s) {
    const Value& w = s["progressWindow"];
    return w["visible"].asBool() && w["status"].asString() == "Schedule Backup progress" &&
           w["file"].asString().find("part") != std::string::npos;
  })) << stateText() << log();
  // Put away, then asked for by the application: back with the run's progress in it.
  ASSERT_TRUE(plomartest::askMonitorControl(control(), "close scScheduleprogresswindow"));
  ASSERT_TRUE(waitForState([](const Value& s) { return !s["progressWindow"]["visible"].asBool(); })) << stateText();
  ASSERT_TRUE(notify("ShowSchedulerProgress"));
  ASSERT_TRUE(waitForState([](const Value& s) {
    return s["notificationsReceived"]["ShowSchedulerProgress"].asInt() >= 1 || !s["scheduleBackupRunning"].asBool();
  })) << stateText() << platform::fileio::readFile(keys.path("desktop-sim.log")).value_or("") << log();
  const Value forward = *state();
  EXPECT_EQ(forward["notificationsReceived"]["ShowSchedulerProgress"].asInt(), 1) << stateText();
  if (forward["scheduleBackupRunning"].asBool()) {
    EXPECT_TRUE(forward["progressWindow"]["visible"].asBool()) << stateText();
    EXPECT_EQ(forward["progressWindow"]["status"].asString(), "Schedule Backup progress") << stateText();
    screenshot("progress", "no-runtime-folder-progress-brought-forward");
  }
  // Its end closes the window and leaves the tray idle, every file stored.
  ASSERT_TRUE(waitForState([](const Value& s) { return !s["scheduleBackupRunning"].asBool(); }, 240s)) << stateText() << traces();
  EXPECT_TRUE(waitForState(idle)) << stateText();
  EXPECT_EQ(storedParts(), static_cast<std::size_t>(kFiles)) << traces();
}

TEST_F(ZentriMonitorBackupProgram, AfterADaemonRestartMidBackupItShowsWhatTheNewDaemonReportsNotAStaleRun) {
  writeQuota(100000, 10);
  // Slow enough that the backup is still at work when the daemon is killed.
  ASSERT_NO_FATAL_FAILURE(makeFiles(96, 64 * 1024));
  ASSERT_NO_FATAL_FAILURE(launchDaemon({{"ENGINE_SIM_FULL_RATE", "131072"}}));
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(waitForState([](const Value& s) { return s["linked"].asBool(); })) << stateText();
  {
    plomartest::FakePeer app;
    ASSERT_NO_FATAL_FAILURE(startScheduledBackup(app));
    ASSERT_TRUE(waitForState([](const Value& s) { return s["scheduleBackupRunning"].asBool(); })) << stateText();
    ASSERT_TRUE(waitUntil([&] { return storedParts() > 0; })) << traces();
    // The picture is of a run under way: a file in the window, not the empty window of a start.
    ASSERT_TRUE(waitForState([](const Value& s) { return s["progressWindow"]["file"].asString().find("part") != std::string::npos; }))
        << stateText();
    screenshot("progress", "restart-progress-before");
    stopDaemon();
  }
  ASSERT_TRUE(waitForState([](const Value& s) { return !s["linked"].asBool(); })) << stateText();
  ASSERT_NO_FATAL_FAILURE(launchDaemon({{"ENGINE_SIM_FULL_RATE", "131072"}}));
  // The new daemon runs no backup: once relinked, nothing reads as running.
  ASSERT_TRUE(waitForState([](const Value& s) { return s["linked"].asBool(); })) << stateText();
  EXPECT_TRUE(waitForState(idle)) << stateText();
  // The menu follows at its next refresh: pause and stop are offered no more.
  EXPECT_TRUE(waitForState([](const Value& s) { return idle(s) && !entryEnabled(s, 9122013) && !entryEnabled(s, 9132013); }))
      << stateText();
  // What the user sees now is the idle item and menu the status tests show.
}

// A scheduled backup the desktop application started and paused from another terminal, as a
// user does from the command line: the tray follows it, its window says "Paused" while it is, and
// Show Progress brings the window back once it was put away.
TEST_F(ZentriMonitorBackupProgram, ARunPausedFromTheApplicationShowsPausedAndShowProgressBringsItsWindowBack) {
  writeQuota(100000, 10);
  ASSERT_NO_FATAL_FAILURE(makeFiles(96, 64 * 1024));
  ASSERT_NO_FATAL_FAILURE(launchDaemon({{"ENGINE_SIM_FULL_RATE", "131072"}}));
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(waitForState([](const Value& s) { return s["linked"].asBool(); })) << stateText();
  platform::Process* follower = session->runAsAccount(DESKTOP_SIM_PROGRAM, {"backup", user, "--scheduled"}, keys.environment(),
                                                      keys.path("desktop-sim-follower.log"));
  ASSERT_NE(follower, nullptr);
  ASSERT_TRUE(waitForState([](const Value& s) {
    return s["scheduleBackupRunning"].asBool() && s["progressWindow"]["file"].asString().find("part") != std::string::npos;
  })) << stateText() << platform::fileio::readFile(keys.path("desktop-sim-follower.log")).value_or("");
  ASSERT_TRUE(plomartest::askMonitorControl(control(), "close scScheduleprogresswindow"));
  ASSERT_TRUE(plomartest::askMonitorControl(control(), "showmenu"));
  EXPECT_TRUE(entryEnabled(*state(), 335)) << stateText();

  auto sim = [&](const std::string& command) {
    const std::string logFile = keys.path("desktop-sim-" + command + ".log");
    platform::Process* p = session->runAsAccount(DESKTOP_SIM_PROGRAM, {command, user, "--scheduled"}, keys.environment(), logFile);
    const bool ok = p && p->wait(kWait) && p->exitCode() == 0;
    return ok ? std::string() : "desktop-sim " + command + ": " + platform::fileio::readFile(logFile).value_or("");
  };
  ASSERT_EQ(sim("pause"), "");
  ASSERT_TRUE(waitForState([](const Value& s) { return s["isSchedulePaused"].asBool(); })) << stateText();
  ASSERT_TRUE(trigger(335));
  ASSERT_TRUE(waitForState([](const Value& s) {
    return s["progressWindow"]["visible"].asBool() && s["progressWindow"]["status"].asString() == "Paused";
  })) << stateText();
  EXPECT_EQ((*state())["progressWindow"]["pauseButton"].asString(), "Resume") << stateText();
  screenshot("progress", "progress-program-paused-from-the-application");

  ASSERT_EQ(sim("resume"), "");
  ASSERT_TRUE(waitForState([](const Value& s) {
    return !s["isSchedulePaused"].asBool() && s["progressWindow"]["status"].asString() != "Paused";
  })) << stateText();
  ASSERT_EQ(sim("stop"), "");
  ASSERT_TRUE(follower->wait(kWait));
  EXPECT_TRUE(waitForState(idle)) << stateText();
}

// The daemon gone mid-run: no progress can reach the window any more, and it says so in plain
// words rather than standing at the last progress; the daemon back, the window follows it again.
TEST_F(ZentriMonitorBackupProgram, WithTheDaemonGoneMidRunTheProgressWindowSaysItCannotFollowTheRun) {
  writeQuota(100000, 10);
  ASSERT_NO_FATAL_FAILURE(makeFiles(96, 64 * 1024));
  ASSERT_NO_FATAL_FAILURE(launchDaemon({{"ENGINE_SIM_FULL_RATE", "131072"}}));
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(waitForState([](const Value& s) { return s["linked"].asBool(); })) << stateText();
  {
    plomartest::FakePeer app;
    ASSERT_NO_FATAL_FAILURE(startScheduledBackup(app));
    ASSERT_TRUE(waitForState([](const Value& s) {
      return s["progressWindow"]["visible"].asBool() && s["progressWindow"]["file"].asString().find("part") != std::string::npos;
    })) << stateText();
    stopDaemon();
  }
  ASSERT_TRUE(waitForState([](const Value& s) { return !s["linked"].asBool(); })) << stateText();
  const Value lost = *state();
  EXPECT_TRUE(lost["progressWindow"]["visible"].asBool()) << stateText();
  EXPECT_EQ(lost["progressWindow"]["status"].asString(), "Cannot follow this run: the backup service is not reachable.") << stateText();
  screenshot("progress", "progress-run-not-followed");
  // The new daemon runs nothing of it: once relinked the window goes and the tray is idle.
  ASSERT_NO_FATAL_FAILURE(launchDaemon({{"ENGINE_SIM_FULL_RATE", "131072"}}));
  EXPECT_TRUE(waitForState(idle)) << stateText();
}

TEST_F(ZentriMonitorBackupProgram, TwoDesktopAccountsEachSeeOnlyTheBackupOfTheirOwnServiceAccount) {
  writeQuota(100000, 10);
  ASSERT_NO_FATAL_FAILURE(makeFiles(96, 64 * 1024));
  // A second desktop account, signed in to a service account of its own.
  plomartest::DesktopSession other(keys.homeRoot());
  ASSERT_TRUE(other.ready()) << other.error();
  const std::string otherUser = "svc2";
  const std::string otherHome = other.home();
  fs::create_directories(otherHome + "/Documents");
  writeUserFile("LoginDetailsFilePath", Value::dictionary({{"NuberoUsername", otherUser}, {"serverName", "127.0.0.1"}}), otherHome, otherUser);
  writeUserFile("BackupsetPath", Value::array({otherHome + "/Documents"}), otherHome, otherUser);
  writeUserFile("UserInfoPath", Value::dictionary({{"dedup", "off"}}), otherHome, otherUser);
  writeUserFile("LastUserLoginDetailsFilePath", Value::dictionary({{"NuberoUsername", otherUser}, {"Username", otherUser}}), otherHome, otherUser);
  for (const auto& entry : fs::recursive_directory_iterator(otherHome)) ::lchown(entry.path().c_str(), other.uid(), other.gid());
  ::lchown(otherHome.c_str(), other.uid(), other.gid());

  ASSERT_NO_FATAL_FAILURE(launchDaemon({{"ENGINE_SIM_FULL_RATE", "131072"}}));
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  std::map<std::string, std::string> env = keys.environment();
  const std::string otherControl = other.runtimeDir() + "/monitor-control";
  env["PLOMAR_MONITOR_CONTROL"] = otherControl;
  env["QT_QPA_PLATFORM"] = "xcb";
  platform::Process* otherMonitor = other.runAsAccount(ZENTRI_MONITOR_PROGRAM, {}, env, keys.path("monitor-other.log"));
  ASSERT_NE(otherMonitor, nullptr);
  auto otherState = [&]() -> std::optional<Value> {
    const std::optional<std::string> answer = plomartest::askMonitorControl(otherControl, "state");
    if (!answer) return std::nullopt;
    return platform::json::parse(*answer);
  };
  auto otherText = [&] {
    const std::optional<Value> s = otherState();
    return s ? platform::json::serialize(*s, true) : std::string("(no state)");
  };
  ASSERT_TRUE(waitUntil([&] {
    const std::optional<Value> s = otherState();
    return s && (*s)["linked"].asBool();
  })) << otherText() << platform::fileio::readFile(keys.path("monitor-other.log")).value_or("");
  EXPECT_EQ((*otherState())["accountUser"].asString(), otherUser);
  ASSERT_TRUE(waitForState([](const Value& s) { return s["linked"].asBool(); })) << stateText();

  plomartest::FakePeer app;
  ASSERT_NO_FATAL_FAILURE(startScheduledBackup(app));
  // The first account's monitor follows its backup while the engines are at work ...
  ASSERT_TRUE(waitForState([](const Value& s) { return s["scheduleBackupRunning"].asBool(); })) << stateText();
  ASSERT_TRUE(waitUntil([&] { return storedParts() > 0; })) << traces();
  ASSERT_TRUE(waitForState([](const Value& s) {
    return s["progressWindow"]["visible"].asBool() && s["progressWindow"]["file"].asString().find("part") != std::string::npos;
  })) << stateText();
  screenshot("progress", "two-accounts-own-progress");
  // ... and the other account's monitor, linked all along, shows nothing of it.
  const std::optional<Value> seen = otherState();
  ASSERT_TRUE(seen) << "the other monitor stopped answering";
  EXPECT_TRUE(idle(*seen)) << otherText();
  EXPECT_FALSE(entryEnabled(*seen, 9122013));
  EXPECT_FALSE(entryEnabled(*seen, 9132013));
  EXPECT_TRUE((*seen)["currentscheduleuser"].asString().empty()) << otherText();
  EXPECT_GE((*seen)["framesReceived"].asInt(), 1);
  ASSERT_TRUE(trigger(9132013));  // stop the backup early, once asked
  ASSERT_TRUE(answerQuestion(true)) << stateText();
  ASSERT_TRUE(waitForState([](const Value& s) { return !s["scheduleBackupRunning"].asBool(); })) << stateText();
  plomartest::DesktopSession::end(*otherMonitor);
}

// Two desktop accounts signed in to one service account. The second one's scheduled run is its
// own: none of its progress reaches the first one's monitor, so that monitor's "Show Progress"
// neither offers nor opens a window for it (one that would stand at "Preparing file list...");
// the first one's own run still comes forward.
TEST_F(ZentriMonitorBackupProgram, ShowProgressActsOnlyOnThisDesktopAccountsRunNotAnotherAccountsOnTheSameServiceAccount) {
  writeQuota(100000, 10);
  ASSERT_NO_FATAL_FAILURE(makeFiles(96, 64 * 1024));
  plomartest::DesktopSession other(keys.homeRoot());
  ASSERT_TRUE(other.ready()) << other.error();
  const std::string otherHome = other.home();
  const std::string otherTree = otherHome + "/Documents";
  fs::create_directories(otherTree);
  for (int i = 0; i < 96; ++i)
    ASSERT_TRUE(platform::fileio::atomicWrite(otherTree + "/part" + std::to_string(300 + i) + ".bin", std::string(64 * 1024, 'b')));
  writeUserFile("LoginDetailsFilePath", Value::dictionary({{"NuberoUsername", user}, {"serverName", "127.0.0.1"}}), otherHome, user);
  writeUserFile("BackupsetPath", Value::array({otherTree}), otherHome, user);
  writeUserFile("UserInfoPath", Value::dictionary({{"dedup", "off"}}), otherHome, user);
  writeUserFile("LastUserLoginDetailsFilePath", Value::dictionary({{"NuberoUsername", user}, {"Username", user}}), otherHome, user);
  for (const auto& entry : fs::recursive_directory_iterator(otherHome)) ::lchown(entry.path().c_str(), other.uid(), other.gid());
  ::lchown(otherHome.c_str(), other.uid(), other.gid());

  ASSERT_NO_FATAL_FAILURE(launchDaemon({{"ENGINE_SIM_FULL_RATE", "131072"}}));
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(waitForState([](const Value& s) { return s["linked"].asBool(); })) << stateText();

  // The daemon's record of a running scheduled job of the service account for `who`.
  const auto scheduledJobOf = [&](const std::string& who) {
    const std::optional<Value> jobs = platform::plist::readFile(keys.value("CurrentJobs"));
    if (!jobs) return false;
    for (const Value& job : (*jobs)[user].asArray())
      if (job["profileName"].asString() == who && job["operationStartType"].asInt(-1) == 1) return true;
    return false;
  };
  const auto operation = [&](const std::string& who, int action) {
    return Value::dictionary({{"userName", user}, {"profileName", who}, {"operationType", 0}, {"operationDetailedType", 0},
                              {"operationStartType", 1}, {"serverType", 0}, {"actionType", action}});
  };
  // The second account's desktop application starts its scheduled backup.
  plomartest::FakePeer otherApp;
  ASSERT_TRUE(otherApp.connectWhenListening(keys.value("TCPPortFile"), kWait));
  ASSERT_TRUE(otherApp.ping(user, other.account(), false));
  ASSERT_TRUE(otherApp.sendMessage("clientCoreOperation", operation(other.account(), 0)));
  ASSERT_TRUE(waitUntil([&] { return scheduledJobOf(other.account()); })) << traces();
  ASSERT_TRUE(waitUntil([&] { return storedParts() > 0; })) << traces();

  // The first account's menu, opened (it looks as the idle one does, so it is not kept as a
  // picture): "Show Progress" is not offered for it.
  ASSERT_TRUE(plomartest::askMonitorControl(control(), "grab menu " + session->runtimeDir() + "/menu-open.png"));
  const Value during = *state();
  EXPECT_FALSE(entryEnabled(during, 335)) << stateText();
  EXPECT_FALSE(trigger(335));
  // Nor does the first account's desktop application bring a window up for it.
  platform::Process* sim = session->runAsAccount(DESKTOP_SIM_PROGRAM, {"notify", "ShowSchedulerProgress"}, keys.environment(),
                                                 keys.path("desktop-sim.log"));
  ASSERT_TRUE(sim && sim->wait(kWait) && sim->exitCode() == 0);
  ASSERT_TRUE(waitForState([](const Value& s) { return s["notificationsReceived"]["ShowSchedulerProgress"].asInt() >= 1; }))
      << stateText();
  const Value asked = *state();
  EXPECT_FALSE(asked["progressWindow"]["visible"].asBool()) << stateText();
  EXPECT_FALSE(asked["scheduleBackupRunning"].asBool()) << stateText();
  ASSERT_TRUE(scheduledJobOf(other.account())) << "the other run ended before the menu was looked at";

  // The other run stopped by its application; the first account's own run then shows, and after
  // the user closes its window, "Show Progress" brings it back.
  ASSERT_TRUE(otherApp.sendMessage("clientCoreOperation", operation(other.account(), 3)));
  ASSERT_TRUE(waitUntil([&] { return !scheduledJobOf(other.account()); })) << traces();
  plomartest::FakePeer app;
  ASSERT_NO_FATAL_FAILURE(startScheduledBackup(app));
  ASSERT_TRUE(waitForState([](const Value& s) { return s["scheduleBackupRunning"].asBool() && s["progressWindow"]["visible"].asBool(); }))
      << stateText() << traces();
  ASSERT_TRUE(plomartest::askMonitorControl(control(), "close scScheduleprogresswindow"));
  ASSERT_TRUE(waitForState([](const Value& s) { return !s["progressWindow"]["visible"].asBool(); })) << stateText();
  screenshot("menu", "menu-own-run-show-progress");
  EXPECT_TRUE(entryEnabled(*state(), 335)) << stateText();
  ASSERT_TRUE(trigger(335));
  ASSERT_TRUE(waitForState([](const Value& s) { return s["progressWindow"]["visible"].asBool(); })) << stateText();
  ASSERT_TRUE(trigger(9132013));  // stop the backup early, once asked
  ASSERT_TRUE(answerQuestion(true)) << stateText();
  ASSERT_TRUE(waitForState([](const Value& s) { return !s["scheduleBackupRunning"].asBool(); })) << stateText();
}

TEST_F(ZentriMonitorBackupProgram, AnotherAccountsMonitorConnectedDuringAScheduledBackupGetsNoneOfItsFilesOnTheWire) {
  writeQuota(100000, 10);
  ASSERT_NO_FATAL_FAILURE(makeFiles(96, 64 * 1024));
  plomartest::DesktopSession other(keys.homeRoot());
  ASSERT_TRUE(other.ready()) << other.error();
  ASSERT_NO_FATAL_FAILURE(launchDaemon({{"ENGINE_SIM_FULL_RATE", "131072"}}));
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(waitForState([](const Value& s) { return s["linked"].asBool(); })) << stateText();
  plomartest::FakePeer app;
  ASSERT_NO_FATAL_FAILURE(startScheduledBackup(app));
  ASSERT_TRUE(waitForState([](const Value& s) { return s["scheduleBackupRunning"].asBool(); })) << stateText();
  ASSERT_TRUE(waitUntil([&] { return storedParts() > 0; })) << traces();

  // The other account's monitor, as the daemon sees it: a peer of that account's user id that
  // registers as its monitor mid-backup and records every frame it is sent.
  const std::string wire = keys.path("other-monitor-wire.txt");
  const int out = ::open(wire.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  const std::string portFile = keys.value("TCPPortFile");
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(other.gid(), other.gid(), other.gid()) != 0 ||
        ::setresuid(other.uid(), other.uid(), other.uid()) != 0)
      ::_exit(3);
    plomartest::FakePeer peer;
    if (!peer.connectWhenListening(portFile, 20s) || !peer.ping("svc2", other.account(), true)) ::_exit(2);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      std::optional<Value> frame = peer.readFrame(500ms);
      if (!frame) continue;
      const std::string line = platform::json::serialize(*frame) + "\n";
      if (::write(out, line.data(), line.size()) < 0) ::_exit(4);
    }
    ::_exit(0);
  }
  ::close(out);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The first account's monitor was sent its progress all along ...
  EXPECT_TRUE((*state())["scheduleBackupRunning"].asBool()) << stateText();
  const std::string seen = platform::fileio::readFile(wire).value_or("");
  // ... the other one its own link's frames, and nothing that names the first account's files.
  EXPECT_NE(seen.find("\"type\":\"ResetProfileUser\""), std::string::npos) << seen.substr(0, 2000);
  EXPECT_EQ(seen.find("/Documents"), std::string::npos) << seen.substr(0, 4000);
  EXPECT_EQ(seen.find("part1"), std::string::npos) << seen.substr(0, 4000);
  EXPECT_EQ(seen.find("\"Progress\""), std::string::npos) << seen.substr(0, 4000);
  EXPECT_EQ(seen.find("operationProgress"), std::string::npos) << seen.substr(0, 4000);
  ASSERT_TRUE(trigger(9132013));  // stop the backup early, once asked
  ASSERT_TRUE(answerQuestion(true)) << stateText();
  ASSERT_TRUE(waitForState([](const Value& s) { return !s["scheduleBackupRunning"].asBool(); })) << stateText();
}

TEST_F(ZentriMonitorBackupProgram, APauseTheDaemonRefusesForAJobNoLongerTheProfilesIsShownAsRefusedAtOnce) {
  writeQuota(100000, 10);
  ASSERT_NO_FATAL_FAILURE(makeFiles(96, 64 * 1024));
  ASSERT_NO_FATAL_FAILURE(launchDaemon({{"ENGINE_SIM_FULL_RATE", "131072"}}));
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(waitForState([](const Value& s) { return s["linked"].asBool(); })) << stateText();
  plomartest::FakePeer app;
  ASSERT_NO_FATAL_FAILURE(startScheduledBackup(app));
  ASSERT_TRUE(waitForState([](const Value& s) { return s["scheduleBackupRunning"].asBool(); })) << stateText();
  ASSERT_TRUE(waitUntil([&] { return storedParts() > 0; })) << traces();

  // The desktop application signs the profile in as another service user; the backup of the
  // first goes on, and this profile no longer speaks for it.
  ASSERT_TRUE(app.sendMessage("NormalLogin", Value::dictionary({{"nuberoUserName", "svc3"}, {"profileName", profile}})));
  ASSERT_TRUE(waitUntil([&] { return platform::fileio::readFile(keys.value("DaemonTraceFilePath")).value_or("").find("svc3") != std::string::npos; }))
      << traces();
  ASSERT_TRUE(trigger(9122013));  // pause
  // The refusal comes back with the request's answer, well before the request's own time-out.
  ASSERT_TRUE(waitForState([](const Value& s) { return !s["requestFailure"].asString().empty(); }, 10s)) << stateText() << traces();
  const Value s = *state();
  EXPECT_EQ(s["requestFailure"].asString().rfind("The pause request was refused by the daemon.", 0), 0u) << s["requestFailure"].asString();
  EXPECT_EQ(s["alert"]["message"].asString(), s["requestFailure"].asString());
  EXPECT_TRUE(s["alert"]["visible"].asBool());
  EXPECT_TRUE(s["scheduleBackupRunning"].asBool());
  EXPECT_FALSE(s["isSchedulePaused"].asBool());
  EXPECT_NE(platform::fileio::readFile(keys.value("DaemonTraceFilePath")).value_or("").find("Refused clientCoreOperation"), std::string::npos);
  screenshot("alert", "alert-pause-refused-program");
}

// The network pane's files are root's: the real monitor asks the real daemon, which writes them
// for the user at the console only.
class ZentriMonitorNetworkProgram : public ZentriMonitorBackupProgram {
 protected:
  // The test account at the console: a login record of this (live) process in the daemon's records.
  std::map<std::string, std::string> accountAtTheConsole() {
    const std::string folder = keys.path("login-records");
    platform::fileio::createDirectories(folder, 0755);
    struct utmp u;
    std::memset(&u, 0, sizeof u);
    u.ut_type = USER_PROCESS;
    u.ut_pid = ::getpid();
    std::strncpy(u.ut_user, profile.c_str(), sizeof u.ut_user - 1);
    std::strcpy(u.ut_line, "tty1");
    EXPECT_TRUE(platform::fileio::atomicWrite(folder + "/utmp", std::string(reinterpret_cast<const char*>(&u), sizeof u)));
    return {{"PLOMAR_LOGIN_RECORDS", folder}};
  }
  bool preferences(const std::string& request) const {
    const std::optional<std::string> answer = plomartest::askMonitorControl(control(), "preferences " + request);
    return answer && answer->find("\"ok\":true") != std::string::npos;
  }
  Value file(const char* key) const { return platform::plist::readFile(keys.value(key)).value_or(Value()); }
  // The throttle files of the daemon's running operations.
  std::vector<std::string> throttleFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(keys.root(), fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->path().filename() == "HVThrottle" && it->is_regular_file(ec)) out.push_back(it->path().string());
    return out;
  }
  static unsigned modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
};

TEST_F(ZentriMonitorNetworkProgram, ABandwidthAndAProxySetInThePaneAreWrittenByTheDaemonAndTheRunningBackupFollows) {
  writeQuota(100000, 10);
  ASSERT_NO_FATAL_FAILURE(makeFiles(96, 64 * 1024));
  std::map<std::string, std::string> env = accountAtTheConsole();
  env["ENGINE_SIM_FULL_RATE"] = "131072";
  ASSERT_NO_FATAL_FAILURE(launchDaemon(env));
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(waitForState([](const Value& s) { return s["linked"].asBool(); })) << stateText();
  plomartest::FakePeer app;
  ASSERT_NO_FATAL_FAILURE(startScheduledBackup(app));
  ASSERT_TRUE(waitForState([](const Value& s) { return s["scheduleBackupRunning"].asBool(); })) << stateText();
  ASSERT_TRUE(waitUntil([&] { return storedParts() > 0; })) << traces();
  std::vector<std::string> throttles;
  ASSERT_TRUE(waitUntil([&] { return !(throttles = throttleFiles()).empty(); })) << traces();

  ASSERT_TRUE(preferences("open ViewNetwork")) << stateText();
  ASSERT_TRUE(preferences("bandwidth 35")) << stateText();
  ASSERT_TRUE(waitUntil([&] {
    const Value prefs = file("DeamonPreferencePath");
    return prefs[user]["BandwidthThrottleKey"].toInt() == 35 && prefs["BandwidthThrottleKey"].toInt() == 35;
  })) << traces();
  EXPECT_EQ(modeOf(keys.value("DeamonPreferencePath")), 0640u);  // the group reads, only root writes
  EXPECT_TRUE(waitUntil([&] { return platform::fileio::readFile(throttles.front()).value_or("") == "35"; })) << traces();

  ASSERT_TRUE(preferences("proxy 127.0.0.1 3128 pxuser px-Secret-9")) << stateText();
  ASSERT_TRUE(waitUntil([&] { return file("ProxySetting")["ProxyAddress"].asString() == "127.0.0.1"; })) << traces();
  const Value proxy = file("ProxySetting");
  EXPECT_EQ(proxy["ProxyPort"].asString(), "3128");
  EXPECT_EQ(proxy["ProxyEnable"].toInt(), 1);
  EXPECT_EQ(proxy["ProxyUserName"].asString(), "pxuser");
  // Stored through the scramble, never in clear, and in no trace.
  EXPECT_FALSE(proxy["ProxyPassword"].asString().empty());
  EXPECT_EQ(platform::fileio::readFile(keys.value("ProxySetting")).value_or("").find("px-Secret-9"), std::string::npos);
  EXPECT_EQ(traces().find("px-Secret-9"), std::string::npos);
  EXPECT_EQ(modeOf(keys.value("ProxySetting")), 0640u);
  screenshot("preferences", "network-pane-program-saved");
  // Stops the backup early when it is still at work; the stop asks first.
  if (trigger(9132013)) {
    EXPECT_TRUE(answerQuestion(true)) << stateText();
  }
  ASSERT_TRUE(waitForState([](const Value& s) { return !s["scheduleBackupRunning"].asBool(); })) << stateText();
}

TEST_F(ZentriMonitorNetworkProgram, ANetworkChangeFromAnAccountNotAtTheConsoleChangesNothing) {
  // Login records where nobody is at the console.
  const std::string folder = keys.path("login-records");
  platform::fileio::createDirectories(folder, 0755);
  ASSERT_TRUE(platform::fileio::atomicWrite(folder + "/utmp", ""));
  ASSERT_NO_FATAL_FAILURE(launchDaemon({{"PLOMAR_LOGIN_RECORDS", folder}}));
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(waitForState([](const Value& s) { return s["linked"].asBool(); })) << stateText();
  ASSERT_TRUE(preferences("open ViewNetwork")) << stateText();
  ASSERT_TRUE(preferences("bandwidth 35")) << stateText();
  ASSERT_TRUE(preferences("proxy 127.0.0.1 3128")) << stateText();
  ASSERT_TRUE(waitUntil([&] {
    const std::string trace = platform::fileio::readFile(keys.value("DaemonTraceFilePath")).value_or("");
    std::size_t refusals = 0;
    for (std::size_t at = trace.find("Refused a network settings change"); at != std::string::npos;
         at = trace.find("Refused a network settings change", at + 1))
      ++refusals;
    return refusals >= 2;
  })) << traces();
  EXPECT_FALSE(file("DeamonPreferencePath").contains(user));
  EXPECT_FALSE(file("ProxySetting").contains("ProxyAddress"));
}

TEST_F(ZentriMonitorNetworkProgram, AProxySetInThePaneCarriesTheDaemonsNextRequestThroughTheProxy) {
  plomartest::FixtureHttpsServer service;
  service.setDefaultReply(plomartest::FixtureReply::withStatus(200, "success"));
  keys.set("BackupSummaryWebHost", service.url(""));
  const std::string deployment = keys.value("DeploymentSettingsFile");
  fs::create_directories(fs::path(deployment).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(deployment, Value::dictionary({{"ExtraCABundleFile", service.caFile()}}),
                                         platform::plist::Format::Xml, 0600));
  plomartest::TinyProxy proxy({{{"pxuser", "px-Secret-9"}}, {service.port()}});
  writeQuota(100000, 10);
  ASSERT_NO_FATAL_FAILURE(makeFiles(3, 1024));
  ASSERT_NO_FATAL_FAILURE(launchDaemon(accountAtTheConsole()));
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(waitForState([](const Value& s) { return s["linked"].asBool(); })) << stateText();
  ASSERT_TRUE(preferences("open ViewNetwork")) << stateText();
  ASSERT_TRUE(preferences("proxy " + proxy.address() + " " + std::to_string(proxy.port()) + " pxuser px-Secret-9"))
      << stateText();
  ASSERT_TRUE(waitUntil([&] { return file("ProxySetting")["ProxyPort"].asString() == std::to_string(proxy.port()); }))
      << traces();
  // The service's answer through this proxy, as the daemon's proxy check remembers it.
  ASSERT_TRUE(platform::plist::writeFile(keys.value("WhitelistedProxySetting"),
                                         Value::dictionary({{"ProxyEnable", 1},
                                                            {"ProxyAddress", proxy.address()},
                                                            {"ProxyPort", std::to_string(proxy.port())}})));

  // The backup's end report to the service goes through the proxy, with its credentials.
  plomartest::FakePeer app;
  ASSERT_NO_FATAL_FAILURE(startScheduledBackup(app));
  ASSERT_TRUE(waitUntil([&] { return service.requestCount("/cgi-bin/nubero_backup_summary.cgi") > 0; }, 120s))
      << traces() << proxy.log();
  EXPECT_GE(proxy.connectRequests(), 1u) << proxy.log();
  EXPECT_EQ(traces().find("px-Secret-9"), std::string::npos);
}

}  // namespace

namespace {

TEST(ZentriMonitorStart, StartedAsRootItEndsAtOnceTouchingNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start it as root";
  plomartest::TempKeyTable keys;
  platform::ProcessOptions o;
  o.executable = ZENTRI_MONITOR_PROGRAM;
  o.extraEnvironment = keys.environment();
  o.extraEnvironment["QT_QPA_PLATFORM"] = "offscreen";
  const std::string home = keys.makeHome("root");
  o.extraEnvironment["HOME"] = home;
  const auto itemsOfHome = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home)) out.insert(e.path().string());
    return out;
  };
  const std::set<std::string> before = itemsOfHome();
  const platform::RunResult r = platform::runProcess(o, 60s);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.standardError.find("never as root"), std::string::npos) << r.standardError;
  EXPECT_FALSE(fs::exists(text::format(keys.value("MonitorTraceFilePath"), {home})));
  EXPECT_EQ(itemsOfHome(), before);
}

}  // namespace

// ---- the log viewer of the real program --------------------------------------------------

TEST_F(ZentriMonitorProgram, ViewLogsListsTheAccountsDayFileNewestFirstAndABadRecordLosesOnlyItself) {
  char today[16];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(today, sizeof today, "%m-%d-%Y", &tm);
  const std::string logs = text::format(keys.value("SessionLogsNewFolderPath"), {home});
  const std::string dayFolder = text::format(keys.value("LogsDumpPath"), {home});
  fs::create_directories(logs + "/Backup");
  fs::create_directories(dayFolder);
  auto record = [&](const std::string& time, const std::string& optype, const std::string& status, const std::string& log) {
    EXPECT_TRUE(platform::fileio::atomicWrite(
        log, status == "Success" ? "Files considered for backup: 3\nFiles backed up now: 3\n" : "Restore failed: the server could not be reached\n"));
    return "<record><datetime>" + std::string(today) + " " + time + "</datetime><optype>" + optype +
           "</optype><status>" + status + "</status><duration>00:00:04</duration><files>3</files><logfile>" +
           text::xmlAttributeEscaped(log) + "</logfile><logname>" + today + "</logname></record>\n";
  };
  std::string day = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<records>\n";
  day += record("01:00:00", "1", "Success", logs + "/Backup/Backup & <one>.txt");
  day += "<record><datetime>" + std::string(today) + " 02:00:00</datetime><status>Tom & Jerry</status></record>\n";
  day += record("03:00:00", "3", "Failed", logs + "/Backup/restore.txt");
  day += "</records>\n";
  ASSERT_TRUE(platform::fileio::atomicWrite(dayFolder + "/" + today + ".xml", day));
  giveHomeToAccount();

  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(trigger(604)) << stateText();  // View Logs
  ASSERT_TRUE(waitForState([](const Value& s) {
    return s["logViewer"]["visible"].asBool() && s["logViewer"]["rows"].size() == 2;
  })) << stateText() << log();
  const Value rows = (*state())["logViewer"]["rows"];
  EXPECT_EQ(rows.at(0), Value::array({"Restore", std::string(today) + " 03:00:00", "Failed"}));
  EXPECT_EQ(rows.at(1), Value::array({"Backup", std::string(today) + " 01:00:00", "Success"}));
  screenshot("logs", "log-viewer-program");

  // Another program of the account announces a range: the viewer shows it.
  platform::Process* app = session->runAsAccount(DESKTOP_SIM_PROGRAM, {"notify", "ShowLogsFromTheBeginning"}, keys.environment(),
                                                 keys.path("desktop-sim.log"));
  ASSERT_TRUE(app && app->wait(kWait) && app->exitCode() == 0) << platform::fileio::readFile(keys.path("desktop-sim.log")).value_or("");
  ASSERT_TRUE(waitForState([](const Value& s) { return s["logViewer"]["range"].asInt(-1) == 2; })) << stateText();
  EXPECT_EQ((*state())["logViewer"]["rows"].size(), 2u);
}

// The sync program's side for the real monitor: a child process of the test account that listens
// under the sync program's name, hands every byte it reads back to the test, and sends the frames
// the test gives it to the monitor's socket.
class AccountSyncPeer {
 public:
  AccountSyncPeer(uid_t uid, gid_t gid, const std::string& listenPath, const std::string& monitorPath) {
    int out[2], in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(out[0]);
      ::close(in[1]);
      serve(uid, gid, listenPath, monitorPath, in[0], out[1]);
    }
    ::close(out[1]);
    ::close(in[0]);
    commands_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
      char chunk[4096];
      for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
        std::lock_guard lock(mutex_);
        bytes_.append(chunk, static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
  }
  ~AccountSyncPeer() {
    if (commands_ >= 0) ::close(commands_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  bool ready() const { return pid_ > 0; }
  static std::string frame(const Value& message) {
    const std::string body = platform::json::serialize(message);
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((body.size() >> (8 * (3 - i))) & 0xff);
    return out + body;
  }
  void send(const std::string& text, int number) {
    const std::string f = frame(Value::array({Value(text), Value(std::to_string(number)), Value("peer"), Value("monitor")}));
    (void)!::write(commands_, f.data(), f.size());
  }
  // Messages the monitor sent with `number`.
  std::vector<Value> numbered(const std::string& number) {
    std::lock_guard lock(mutex_);
    std::vector<Value> found;
    for (std::size_t at = 0; at + 4 <= bytes_.size();) {
      std::size_t length = 0;
      for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(bytes_[at + i]);
      if (at + 4 + length > bytes_.size()) break;
      const std::optional<Value> v = platform::json::parse(bytes_.substr(at + 4, length));
      if (v && v->size() >= 2 && v->at(1).asString() == number) found.push_back(*v);
      at += 4 + length;
    }
    return found;
  }

 private:
  // The child: system calls only.
  [[noreturn]] static void serve(uid_t uid, gid_t gid, const std::string& listenPath, const std::string& monitorPath, int in, int out) {
    ::alarm(120);
    if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(90);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, listenPath.c_str(), sizeof a.sun_path - 1);
    sockaddr_un m{};
    m.sun_family = AF_UNIX;
    std::strncpy(m.sun_path, monitorPath.c_str(), sizeof m.sun_path - 1);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::unlink(listenPath.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 8) != 0) ::_exit(91);
    pollfd fds[10];
    int count = 2;
    fds[0] = {listener, POLLIN, 0};
    fds[1] = {in, POLLIN, 0};
    char chunk[4096];
    for (;;) {
      if (::poll(fds, static_cast<nfds_t>(count), -1) < 0) continue;
      if ((fds[0].revents & POLLIN) && count < 10) fds[count++] = {::accept(listener, nullptr, nullptr), POLLIN, 0};
      if (fds[1].revents) {
        const ssize_t n = ::read(in, chunk, sizeof chunk);
        if (n <= 0) ::_exit(0);
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(s, reinterpret_cast<sockaddr*>(&m), sizeof m) == 0) (void)!::write(s, chunk, static_cast<std::size_t>(n));
        ::close(s);
      }
      for (int i = 2; i < count; ++i) {
        if (!fds[i].revents) continue;
        const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
        if (n > 0) (void)!::write(out, chunk, static_cast<std::size_t>(n));
        else fds[i].events = 0;
      }
    }
  }

  pid_t pid_ = -1;
  int commands_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string bytes_;
};

TEST_F(ZentriMonitorSwitchesProgram, TheSyncLinkTalksOnlyToTheAccountsOwnSyncProgramAndItsMenuFollowsIt) {
  // The monitor's "~" is the account's home.
  auto inHome = [&](const std::string& key) { return home + keys.value(key).substr(1); };
  auto writeInHome = [&](const std::string& key, const Value& v) {
    fs::create_directories(fs::path(inHome(key)).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(inHome(key), v, platform::plist::Format::Xml, 0600));
  };
  const std::string cloud = home + "/Cloud Drive";
  fs::create_directories(cloud + "/docs");
  writeInHome("SyncStateFilePath", Value::dictionary({{user, true}}));
  writeInHome("SyncFolderReferenceInfoPath", Value::dictionary({{user, cloud}}));
  writeUserFile("SyncDetailsUserPath", Value::dictionary({{"Pause", "0"}}));
  writeUserFile("SyncRecentlyModifiedFileInfoPath",
                Value::array({Value::dictionary({{"filename", "docs/plan.txt"}, {"operation", " modified"}}),
                              Value::dictionary({{"filename", "old.txt"}, {"operation", " Deleted"}})}));
  giveHomeToAccount();
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  // Sync was on for the account at start: the menu item and the link are up.
  ASSERT_TRUE(waitForState([](const Value& s) { return s["sync"]["enabled"].asBool() && s["sync"]["listening"].asBool(); }))
      << stateText();
  const std::string local = (*state())["sync"]["linkName"].asString();
  ASSERT_TRUE(text::startsWith(local, "SyncMD"));
  const std::string monitorSocket = session->runtimeDir() + "/" + local;
  AccountSyncPeer peer(session->uid(), session->gid(), session->runtimeDir() + "/SyncDM" + local.substr(6), monitorSocket);
  ASSERT_TRUE(peer.ready());

  // Answered once, on the link the monitor opens to the sync program's name.
  ASSERT_TRUE(waitUntil([&] {
    if (peer.numbered("515").empty()) peer.send("", 515);
    return !peer.numbered("515").empty();
  })) << stateText();
  // The sync program's 5000 pauses; both sync-details files say so.
  peer.send("", 5000);
  ASSERT_TRUE(waitUntil([&] { return peer.numbered("502").size() == 1; })) << stateText();
  // The files are written just after the 502 leaves.
  EXPECT_TRUE(waitUntil([&] {
    return platform::plist::readFile(userFilePath("SyncDetailsUserPath")).value_or(Value())["Pause"].asString() == "1";
  }));
  ASSERT_TRUE(waitForState([](const Value& s) {
    for (const Value& i : s["sync"]["items"].asArray())
      if (i["title"].asString() == "Resume") return true;
    return false;
  })) << stateText();
  ASSERT_TRUE(plomartest::askMonitorControl(control(), "showmenu"));
  screenshot("cloudDrive", "sync-cloud-drive-menu-program");

  // Root is not the account: its message is turned away unheard.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un m{};
    m.sun_family = AF_UNIX;
    std::strncpy(m.sun_path, monitorSocket.c_str(), sizeof m.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&m), sizeof m), 0);
    const std::string f = AccountSyncPeer::frame(Value::array({Value(""), Value("512"), Value("x"), Value("y")}));
    // The monitor may close on root before the frame is written: no SIGPIPE then.
    (void)!::send(fd, f.data(), f.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
  ASSERT_TRUE(waitForState([](const Value& s) { return s["sync"]["refusedPeers"].asInt() == 1; })) << stateText();
  EXPECT_TRUE((*state())["sync"]["enabled"].asBool());

  // Turned off by the desktop application: the sync program learns the account name only.
  ASSERT_TRUE(plomartest::askMonitorControl(control(), "notify EnableDisableSync DisableSync"));
  ASSERT_TRUE(waitUntil([&] { return peer.numbered("506").size() == 1; })) << stateText();
  EXPECT_EQ(platform::json::serialize(peer.numbered("506")[0].at(0)), "\"" + user + "\"");
  // The state file is written just after the 506 leaves.
  EXPECT_TRUE(waitUntil(
      [&] { return !platform::plist::readFile(inHome("SyncStateFilePath")).value_or(Value())[user].asBool(true); }));
  EXPECT_FALSE(fs::exists(inHome("LoggedSyncDetailsUserPath")));
}

// ---- the log viewer over operations the daemon ran -----------------------------------------

TEST_F(ZentriMonitorProgram, ViewLogsListsABackupAFailedBackupAndARestoreTheDaemonRanOpensEachAndExportsOne) {
  const std::string marker = text::format(keys.value("QarnUserDetails"), {user});
  fs::create_directories(fs::path(marker).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(marker, Value::dictionary()));
  ASSERT_TRUE(platform::fileio::atomicWrite(tree + "/notes & <one>.txt", "kept"));
  // What the restore asks for, as engine-sim lays out a backed-up tree.
  const std::string stored = store + "/" + user + "/home/Mac/home/" + profile + "/Old";
  fs::create_directories(stored);
  ASSERT_TRUE(platform::fileio::atomicWrite(stored + "/old letter.txt", "from the store"));
  writeUserFile("RestoresetPath", Value::dictionary({{"/Mac/home/" + profile + "/Old", "1"}}));
  writeUserFile("RestoreSetSizePath",
                Value::array({Value::dictionary({{"FileName", "/Mac/home/" + profile + "/Old"}, {"FileType", "Folder"}, {"fileSize", "1"}})}));
  const std::string restored = home + "/Restored";
  ASSERT_TRUE(platform::fileio::atomicWrite(text::format(keys.value("UserFolder"), {home, user}) + "/RestorePath", restored));
  const std::string exported = home + "/Exported";
  fs::create_directories(exported);
  giveHomeToAccount();
  // The daemon keeps its run files in the account's folder, which must stay its own.
  const std::string userFolder = text::format(keys.value("UserFolder"), {home, user});
  for (const auto& entry : fs::recursive_directory_iterator(userFolder)) ::lchown(entry.path().c_str(), 0, 0);
  ASSERT_EQ(::lchown(userFolder.c_str(), 0, 0), 0);
  ::chmod(userFolder.c_str(), 0755);

  ASSERT_NO_FATAL_FAILURE(launchDaemon());
  plomartest::FakePeer app;
  ASSERT_TRUE(app.connectWhenListening(keys.value("TCPPortFile"), kWait));
  ASSERT_TRUE(app.ping(user, profile, false));
  const std::set<std::string> ends = {"Success", "FailWithError", "Cancel", "FailWithOverQuota"};
  // Runs one operation to its end state; a request while the daemon still lets the last job go
  // is dropped without a frame, so it is asked again.
  std::time_t lastEnd = 0;
  auto run = [&](const std::string& jobType) -> std::string {
    // Each operation starts in a later second than the last one ended, so newest-first is one order.
    waitUntil([&] { return std::time(nullptr) > lastEnd; }, 5s);
    struct Ended {
      std::time_t& at;
      ~Ended() { at = std::time(nullptr); }
    } ended{lastEnd};
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (!app.sendMessage("BackupRestore", Value::dictionary({{"JobType", jobType}, {"State", "Start"}, {"UserName", user},
                                                               {"Profile", profile}, {"isDedupTrashRestore", false}})))
        return "not sent";
      std::optional<Value> frame = app.readFrameOfType("Progress", 3s);
      if (!frame) continue;
      const auto deadline = std::chrono::steady_clock::now() + 3 * kWait;
      while (!ends.count((*frame)["State"].asString()) && std::chrono::steady_clock::now() < deadline) {
        std::optional<Value> next = app.readFrameOfType("Progress", 5s);
        if (next) frame = next;
      }
      return (*frame)["State"].asString();
    }
    return "never started";
  };
  // The day file has `count` records once the job has let go.
  const std::string dayFolder = text::format(keys.value("LogsDumpPath"), {home});
  auto records = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dayFolder, ec)) {
      const std::string t = platform::fileio::readFile(e.path().string()).value_or("");
      for (std::size_t at = t.find("<record>"); at != std::string::npos; at = t.find("<record>", at + 1)) ++n;
    }
    return n;
  };
  ASSERT_EQ(run("IntBackup"), "Success") << traces();
  ASSERT_TRUE(waitUntil([&] { return records() == 1; })) << traces();
  ASSERT_TRUE(platform::fileio::atomicWrite(store + "/" + user + "/account-error", "@ERROR: account is under maintenance\n"));
  ASSERT_EQ(run("IntBackup"), "FailWithError") << traces();
  ASSERT_TRUE(waitUntil([&] { return records() == 2; })) << traces();
  fs::remove(store + "/" + user + "/account-error");
  ASSERT_EQ(run("IntRestore"), "Success") << traces();
  ASSERT_TRUE(waitUntil([&] { return records() == 3; })) << traces();
  EXPECT_EQ(platform::fileio::readFile(restored + "/Old/old letter.txt").value_or(""), "from the store");

  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(trigger(604)) << stateText();  // View Logs
  ASSERT_TRUE(waitForState([](const Value& s) {
    return s["logViewer"]["visible"].asBool() && s["logViewer"]["rows"].size() == 3;
  })) << stateText() << log();
  auto ask = [&](const std::string& request) {
    const std::optional<std::string> a = plomartest::askMonitorControl(control(), request);
    return a ? platform::json::parse(*a).value_or(Value()) : Value();
  };
  const Value table = ask("logs columns");
  EXPECT_EQ(table["titles"], Value::array({"Operation", "DateTime", "Duration", "Status", "Files"}));
  const Value cells = table["cells"];
  ASSERT_EQ(cells.size(), 3u) << platform::json::serialize(table);
  // Newest first: the restore, the failed backup, the backup; each row has a time, a duration and a count.
  const std::vector<std::pair<std::string, std::string>> expected = {{"Restore", "Success"}, {"Backup", "Failure"}, {"Backup", "Success"}};
  for (std::size_t r = 0; r < expected.size(); ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(cells.at(r).at(0).asString(), expected[r].first);
    EXPECT_EQ(cells.at(r).at(3).asString(), expected[r].second);
    for (std::size_t c : {1u, 2u, 4u}) EXPECT_FALSE(cells.at(r).at(c).asString().empty()) << c;
  }
  EXPECT_EQ(cells.at(2).at(4).asString(), "1");
  // Each row opens its own session log in the details pane.
  const std::vector<std::string> logLines = {"old letter.txt", "Account is under maintenance", "notes & <one>.txt"};
  for (std::size_t r = 0; r < logLines.size(); ++r) {
    const Value opened = ask("logs open " + std::to_string(r));
    EXPECT_NE((opened["summary"].asString() + opened["detail"].asString()).find(logLines[r]), std::string::npos)
        << r << ": " << platform::json::serialize(opened);
  }
  screenshot("logs", "log-viewer-program-three-operations");
  // The backup's log is exported whole into the folder the user chose.
  ASSERT_TRUE(ask("logs export 2 " + exported)["exported"].asBool());
  std::vector<fs::path> copies;
  for (const auto& e : fs::directory_iterator(exported)) copies.push_back(e.path());
  ASSERT_EQ(copies.size(), 1u);
  std::string original;
  for (const auto& e : fs::recursive_directory_iterator(text::format(keys.value("SessionLogsNewFolderPath"), {home})))
    if (e.path().filename() == copies[0].filename()) original = platform::fileio::readFile(e.path().string()).value_or("");
  EXPECT_FALSE(original.empty()) << copies[0];
  EXPECT_EQ(platform::fileio::readFile(copies[0].string()).value_or(""), original);

  // The menu's "Session Logs" lists the three runs' own logs by kind and start, newest first.
  ASSERT_TRUE(trigger(611));
  ASSERT_TRUE(waitForState([](const Value& s) { return s["logs"]["sessionLogWindowVisible"].asBool(); })) << stateText();
  const Value sessionLogs = (*state())["logs"]["sessionLogs"];
  ASSERT_EQ(sessionLogs.size(), 3u) << platform::json::serialize(sessionLogs);
  for (std::size_t r = 0; r < expected.size(); ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(sessionLogs.at(r)["Description"].asString(), expected[r].first);
    EXPECT_FALSE(sessionLogs.at(r)["StartTime"].asString().empty());
    EXPECT_TRUE(fs::is_regular_file(sessionLogs.at(r)["Filepath"].asString()));
  }
  screenshot("sessionLogs", "session-log-list-three-operations");
}

// ---- the quota record the running daemon writes ------------------------------------------

TEST_F(ZentriMonitorBackupProgram, ABackupThatFillsTheQuotaLeavesARecordTheMonitorReadsAndItsWarningShows) {
  // 12 MB left before the backup: above the 10 MB margin. The backup adds 16 MiB of new files.
  writeQuota(500, 488);
  ASSERT_NO_FATAL_FAILURE(makeFiles(16, 1024 * 1024));
  ASSERT_NO_FATAL_FAILURE(launchDaemon({{"ENGINE_SIM_FULL_RATE", "67108864"}}));
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(waitForState([](const Value& s) { return s["linked"].asBool() && s["tooltip"].asString() == "You have no scheduled jobs"; }))
      << stateText();
  EXPECT_FALSE((*state())["quota"]["blinking"].asBool()) << stateText();

  plomartest::FakePeer app;
  ASSERT_NO_FATAL_FAILURE(startScheduledBackup(app));
  std::optional<Value> end;
  while ((end = app.readFrameOfType("operationProgress", 120s)) && (*end)["progressType"].asInt() != 6) {
  }
  ASSERT_TRUE(end) << "the backup did not end" << traces();
  EXPECT_EQ(storedParts(), 16u) << traces();

  // The daemon raised the used space in its record, root's alone, and in the copy it handed the
  // account, the account's alone.
  const std::string record = QuotaDetailsFile::pathForUser(user);
  struct stat st {};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_GE(QuotaDetailsFile::getQuotaDetailsForUser(user)["USEDQUOTASIZE"].asReal(), 500.0);
  const std::string copy = QuotaDetailsFile::accountCopyPathForUser(user);
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, session->uid());
  EXPECT_EQ(platform::fileio::readFile(copy), platform::fileio::readFile(record));
  // The account's monitor reads it at its next check and warns.
  ASSERT_TRUE(waitForState([](const Value& s) {
    return s["quota"]["blinking"].asBool() && s["iconImage"].asString() == "plomar-upgrade";
  })) << stateText();
  // Its picture is the one tray-program-over-quota keeps.
}

// ---- each account's own scheduler state -----------------------------------------------------

TEST_F(ZentriMonitorStatusProgram, EachAccountsSchedulerStateIsItsOwnFileAndNeverTheOthers) {
  plomartest::DesktopSession other(keys.homeRoot());
  ASSERT_TRUE(other.ready()) << other.error();
  const std::string otherUser = "svc2";
  const std::string otherHome = other.home();
  fs::create_directories(otherHome + "/Documents");
  writeUserFile("BackupsetPath", Value::array({otherHome + "/Documents"}), otherHome, otherUser);
  writeUserFile("LastUserLoginDetailsFilePath", Value::dictionary({{"NuberoUsername", otherUser}, {"Username", otherUser}}), otherHome, otherUser);
  for (const auto& entry : fs::recursive_directory_iterator(otherHome)) ::lchown(entry.path().c_str(), other.uid(), other.gid());
  const std::string relative = keys.value("AccountSchedulerStatePath").substr(1);
  const std::string mine = home + relative, theirs = otherHome + relative;
  const std::string machine = platform::fileio::readFile(keys.value("SchedulerState")).value_or("(none)");

  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  std::map<std::string, std::string> env = keys.environment();
  const std::string otherControl = other.runtimeDir() + "/monitor-control";
  env["PLOMAR_MONITOR_CONTROL"] = otherControl;
  env["QT_QPA_PLATFORM"] = "xcb";
  platform::Process* otherMonitor = other.runAsAccount(ZENTRI_MONITOR_PROGRAM, {}, env, keys.path("monitor-other.log"));
  ASSERT_NE(otherMonitor, nullptr);
  auto otherState = [&]() -> Value {
    const std::optional<std::string> answer = plomartest::askMonitorControl(otherControl, "state");
    return answer ? platform::json::parse(*answer).value_or(Value()) : Value();
  };
  ASSERT_TRUE(waitUntil([&] { return otherState()["accountUser"].asString() == otherUser; }))
      << platform::fileio::readFile(keys.path("monitor-other.log")).value_or("");

  // The first account's Backup Now marks its own file, as its account, and nothing else.
  ASSERT_TRUE(trigger(602));
  ASSERT_TRUE(waitForState([](const Value& s) { return s["schedulerState"].asString() == "2"; })) << stateText();
  EXPECT_EQ(platform::fileio::readFile(mine).value_or(""), "2");
  struct stat st {};
  ASSERT_EQ(::stat(mine.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, session->uid());
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_FALSE(fs::exists(theirs));
  EXPECT_EQ(platform::fileio::readFile(keys.value("SchedulerState")).value_or("(none)"), machine);
  // The other account's menu offers its own Backup Now, and its press is its own job.
  ASSERT_TRUE(plomartest::askMonitorControl(otherControl, "trigger 602"));
  ASSERT_TRUE(waitUntil([&] { return otherState()["schedulerState"].asString() == "2"; })) << platform::json::serialize(otherState(), true);
  EXPECT_FALSE(otherState()["alert"]["visible"].asBool()) << otherState()["alert"]["message"].asString();
  EXPECT_EQ(platform::fileio::readFile(theirs).value_or(""), "2");
  plomartest::DesktopSession::end(*otherMonitor);
}

// ---- the desktop application's other notifications -----------------------------------------

TEST_F(ZentriMonitorBackupProgram, TheApplicationsNotificationsBringTheProgressForwardGreetAThinClientAndFeedTheLogViewer) {
  writeQuota(100000, 10);
  ASSERT_NO_FATAL_FAILURE(makeFiles(96, 64 * 1024));
  ASSERT_NO_FATAL_FAILURE(launchDaemon({{"ENGINE_SIM_FULL_RATE", "131072"}}));
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(waitForState([](const Value& s) { return s["linked"].asBool(); })) << stateText();
  auto notify = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all = {"notify"};
    all.insert(all.end(), args.begin(), args.end());
    platform::Process* app = session->runAsAccount(DESKTOP_SIM_PROGRAM, all, keys.environment(), keys.path("desktop-sim.log"));
    return app && app->wait(kWait) && app->exitCode() == 0;
  };
  auto received = [](const std::string& name) {
    return [name](const Value& s) { return s["notificationsReceived"][name].asInt() >= 1; };
  };

  // Nothing runs: asking for the progress leaves the window hidden; the battery and the
  // application's quota notice change nothing the monitor shows.
  ASSERT_TRUE(notify({"ShowSchedulerProgress"}));
  ASSERT_TRUE(notify({"refreshBatteryStatus"}));
  ASSERT_TRUE(notify({"QuotaExceededForUser"}));
  ASSERT_TRUE(waitForState(received("QuotaExceededForUser"))) << stateText();
  EXPECT_TRUE(received("ShowSchedulerProgress")(*state()));
  EXPECT_TRUE(received("refreshBatteryStatus")(*state()));
  EXPECT_TRUE(idle(*state())) << stateText();

  // A thin client's sign-in: its message in the popover, and the quota asked for.
  ASSERT_TRUE(notify({"LoginSuccessForThinClient", "", R"({"message":"You are signed in to Plomar"})"}));
  ASSERT_TRUE(waitForState([](const Value& s) {
    return s["serviceNotices"]["popover"].asString() == "You are signed in to Plomar" && s["quotaFromLogin"].asBool();
  })) << stateText();
  screenshot("popover", "popover-thin-client-sign-in");

  // The application's own backup, as its in-progress log record, heads the log viewer.
  ASSERT_TRUE(notify({"logNotification", "",
                      R"({"opType":"Backup","OperationCode":"1","Status":"Inprogress","logfile":"Backup","StartTime":"01-02-2026 10:00:00","TotalFileCount":"0"})"}));
  ASSERT_TRUE(waitForState(received("logNotification"))) << stateText();
  const Value table = platform::json::parse(plomartest::askMonitorControl(control(), "logs columns").value_or("")).value_or(Value());
  bool inProgress = false;
  for (const Value& row : table["cells"].asArray())
    for (const Value& cell : row.asArray()) inProgress = inProgress || cell.asString() == "In Progress";
  EXPECT_TRUE(inProgress) << platform::json::serialize(table);
  // The application's "View Logs" opens that log viewer.
  ASSERT_TRUE(notify({"ViewLogs"}));
  ASSERT_TRUE(waitForState([](const Value& s) { return s["logs"]["viewerVisible"].asBool(); })) << stateText();
  ASSERT_TRUE(plomartest::askMonitorControl(control(), "close LogViewController"));

  // A scheduled backup runs: its window, closed by the user, comes back to the front on request.
  plomartest::FakePeer app;
  ASSERT_NO_FATAL_FAILURE(startScheduledBackup(app));
  ASSERT_TRUE(waitForState([](const Value& s) { return s["scheduleBackupRunning"].asBool() && s["progressWindow"]["visible"].asBool(); }))
      << stateText();
  ASSERT_TRUE(plomartest::askMonitorControl(control(), "close scScheduleprogresswindow"));
  ASSERT_TRUE(waitForState([](const Value& s) { return !s["progressWindow"]["visible"].asBool(); })) << stateText();
  ASSERT_TRUE(notify({"ShowSchedulerProgress"}));
  ASSERT_TRUE(waitForState([](const Value& s) { return s["progressWindow"]["visible"].asBool(); })) << stateText();
  screenshot("progress", "schedule-progress-brought-forward");

  // The application shows its own full-disk-access prompt: the monitor's goes away.
  ASSERT_TRUE(notify({"FDAOpenFromNubero"}));
  ASSERT_TRUE(waitForState(received("FDAOpenFromNubero"))) << stateText();
  ASSERT_TRUE(trigger(9132013));  // stop the backup early, once asked
  ASSERT_TRUE(answerQuestion(true)) << stateText();
  ASSERT_TRUE(waitForState([](const Value& s) { return !s["scheduleBackupRunning"].asBool(); })) << stateText();
}

// ---- the pause file is the daemon's ---------------------------------------------------------

TEST_F(ZentriMonitorBackupProgram, APauseFromTheTrayIsWrittenByTheDaemonAndTheTrayFollowsItsFile) {
  writeQuota(100000, 10);
  ASSERT_NO_FATAL_FAILURE(makeFiles(96, 64 * 1024));
  ASSERT_NO_FATAL_FAILURE(launchDaemon({{"ENGINE_SIM_FULL_RATE", "131072"}}));
  ASSERT_NO_FATAL_FAILURE(launchMonitor());
  ASSERT_TRUE(waitForState([](const Value& s) { return s["linked"].asBool(); })) << stateText();
  plomartest::FakePeer app;
  ASSERT_NO_FATAL_FAILURE(startScheduledBackup(app));
  ASSERT_TRUE(waitForState([](const Value& s) { return s["scheduleBackupRunning"].asBool(); })) << stateText();
  ASSERT_TRUE(waitUntil([&] { return storedParts() > 0; })) << traces();

  const std::string pauseFile = text::format(keys.value("RootUserFolder"), {user}) + "/pause.txt";
  auto written = [&](const char* value) {
    return waitUntil([&] { return platform::fileio::readFile(pauseFile).value_or("") == value; });
  };
  ASSERT_TRUE(trigger(9122013));
  ASSERT_TRUE(written("1")) << platform::fileio::readFile(pauseFile).value_or("(no pause file)");
  struct stat st {};
  ASSERT_EQ(::stat(pauseFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the daemon's file, not the account's";
  ASSERT_TRUE(waitForState([](const Value& s) { return s["isSchedulePaused"].asBool() && s["iconImage"].asString() == "plomar-paused"; }))
      << stateText();
  // Nothing of the account's own lies in the daemon's folder of the service user but the settings
  // file its monitor changes (the cut-off and notice choices), that file's lock and the copy of
  // the quota record root handed it, its alone.
  const std::string settings = text::format(keys.value("NotificationDetailsRootFilePath"), {user});
  const std::string quotaCopy = QuotaDetailsFile::accountCopyPathForUser(user);
  for (const auto& entry : fs::recursive_directory_iterator(text::format(keys.value("RootUserFolder"), {user}))) {
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    if (entry.path() == settings || entry.path() == settings + ".lock" || entry.path() == quotaCopy) {
      EXPECT_EQ(st.st_mode & 077, 0u) << entry.path();
      continue;
    }
    EXPECT_NE(st.st_uid, session->uid()) << entry.path();
  }

  ASSERT_TRUE(trigger(9122013));
  ASSERT_TRUE(written("0"));
  ASSERT_TRUE(waitForState([](const Value& s) { return !s["isSchedulePaused"].asBool() && s["iconImage"].asString() == "plomar-app"; }))
      << stateText();
  ASSERT_TRUE(trigger(9132013));
  ASSERT_TRUE(answerQuestion(true)) << stateText();
  ASSERT_TRUE(waitForState([](const Value& s) { return !s["scheduleBackupRunning"].asBool(); })) << stateText();
  EXPECT_EQ(platform::fileio::readFile(pauseFile).value_or(""), "0");
}
