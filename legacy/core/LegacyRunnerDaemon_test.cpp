// The real daemon program with the in-daemon job runner as its schedule launcher, against a key
// table in a temporary folder and the engine stand-in: due items of a deduplicating account run
// one after the other, a hostile-name tree reaches the store, a killed daemon leaves no engine
// behind and the next daemon runs the item again.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>
#include <thread>

#include "foundation/text/NSStringHalvernExtension.h"
#include "testing/legacy/RunnerDaemonTestSupport.h"
#include "legacy/core/ScriptingEntry.h"
#include "logging/ViewLogsXml.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "schedule/SchedulesArchive.h"
#include "testing/DaemonProcess.h"
#include "testing/FakePeer.h"
#include "testing/FixtureHttpsServer.h"
#include "testing/RsyncDaemon.h"
#include "testing/StunnelServer.h"
#include "testing/TestCertificateAuthority.h"
#include "testing/TinyProxy.h"
#include "foundation/http/DomainResponseHandler.h"
#include "testing/TempKeyTable.h"

namespace {

using namespace std::chrono_literals;
using platform::Value;
namespace fs = std::filesystem;

constexpr auto kWait = 120s;

class InDaemonRunnerThroughTheDaemon : public runnerdaemontest::RunnerThroughTheDaemonTest {
 protected:
  InDaemonRunnerThroughTheDaemon() : RunnerThroughTheDaemonTest("alice", kWait) {}

  void SetUp() override {
    RunnerThroughTheDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    writeFile(userPath("UserInfoPath"), Value::dictionary({{"dedup", "on"}}));
  }

  // `count` files with hostile names in hostile folders; one more whose name has a line feed,
  // which no engine list can carry.
  std::vector<std::string> makeHostileTree(int count) const {
    const char* const names[] = {"plain", "sp ace", "-dash", "quo\"te'", "ünïcødé", "bad\xff\xfe", "back\\slash",
                                 "$HOME", "tab\tname", "*glob?", "semi;colon", "  lead", "trail  ", "%s%n", "[br]"};
    const char* const folders[] = {"a", "dir with space", "-x", "ü", "\xfe\xff", "$(x)", "deep/er/still"};
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
      const std::string folder = tree + "/" + folders[i % 7];
      fs::create_directories(folder);
      const std::string path = folder + "/" + names[i % 15] + " " + std::to_string(i);
      EXPECT_TRUE(platform::fileio::atomicWrite(path, "content " + std::to_string(i), 0644));
      files.push_back(path);
    }
    EXPECT_TRUE(platform::fileio::atomicWrite(tree + "/line\nfeed", "x", 0644));
    return files;
  }

  NuberoScheduleItem dueItem(int frequency = NuberoScheduleItem::kDaily) const {
    NuberoScheduleItem item;
    item.username = user + ": " + profile;
    item.nuberoUserName = user;
    item.profileName = profile;
    item.frequency = frequency;
    item.scheduleTime = platform::Date{std::floor(platform::Date::now().secondsSince1970)};
    return item;
  }


  // The items of the store, empty when it cannot be read.
  SchedulesArchive::Items items() const { return scheduleStore().read().value_or(SchedulesArchive::Items{}); }

  // Processes whose command line holds `needle` (this test's folder), other than this one.
  static std::vector<pid_t> processesMentioning(const std::string& needle) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (pid == ::getpid()) continue;
      const std::string cmd = platform::fileio::readFile(e.path().string() + "/cmdline").value_or("");
      if (cmd.find(needle) != std::string::npos) found.push_back(pid);
    }
    return found;
  }
};

TEST_F(InDaemonRunnerThroughTheDaemon, TwoDueItemsRunOneAfterTheOtherAndTheHostileTreeReachesTheStore) {
  const std::vector<std::string> files = makeHostileTree(2000);
  NuberoScheduleItem daily = dueItem(NuberoScheduleItem::kDaily);
  NuberoScheduleItem weekdays = dueItem(NuberoScheduleItem::kWeekDays);
  weekdays.scheduleTime.secondsSince1970 -= 60;
  ASSERT_TRUE(scheduleStore().write({daily, weekdays}));
  const double due = daily.scheduleTime.secondsSince1970;
  launch();
  plomartest::FakePeer monitor;
  ASSERT_TRUE(monitor.connectWhenListening(keys.value("TCPPortFile"), kWait));
  ASSERT_TRUE(monitor.ping(user, profile, true));

  // While one item is in progress the other one waits.
  bool sawOneWaiting = false, sawBoth = false;
  ASSERT_TRUE(waitFor([&] {
    const auto list = items();
    int running = 0, later = 0;
    for (const auto& i : list) {
      running += i.status == NuberoScheduleItem::kInProgress;
      later += i.status == NuberoScheduleItem::kWaiting && i.scheduleTime.secondsSince1970 > due;
    }
    sawBoth = sawBoth || running > 1;
    if (running == 1 && later == 0) sawOneWaiting = true;
    const std::string schedule = trace("ScheduleTraceFilePath");
    const std::size_t first = schedule.find("ended: ");
    return list.size() == 2 && later == 2 && first != std::string::npos &&
           schedule.find("ended: ", first + 1) != std::string::npos;
  })) << trace("ScheduleTraceFilePath");
  EXPECT_TRUE(sawOneWaiting);
  EXPECT_FALSE(sawBoth);

  const std::string schedule = trace("ScheduleTraceFilePath");
  std::size_t ended = 0;
  for (std::size_t at = schedule.find("ended: Success"); at != std::string::npos; at = schedule.find("ended: Success", at + 1))
    ++ended;
  EXPECT_EQ(ended, 2u) << schedule;
  for (const std::string& f : files) {
    EXPECT_EQ(platform::fileio::readFile(stored(f)), platform::fileio::readFile(f)) << f;
  }
  EXPECT_FALSE(fs::exists(stored(tree + "/line\nfeed")));
  // The weekday item moved to a week day.
  for (const auto& i : items()) {
    if (i.frequency != NuberoScheduleItem::kWeekDays) continue;
    const std::time_t t = static_cast<std::time_t>(i.scheduleTime.secondsSince1970);
    std::tm tm{};
    localtime_r(&t, &tm);
    EXPECT_TRUE(tm.tm_wday >= 1 && tm.tm_wday <= 5) << tm.tm_wday;
  }
  // The monitors heard of the start.
  std::optional<Value> status = monitor.readFrameOfType("ScheduledBackupStatus", 10s);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["data"]["message"].asString(), "Start");
  // No job folder, password or input list is left.
  EXPECT_FALSE(fs::exists(userPath("ScheduleBackupFolderPath")));
  // Each job left its record in the day's view-logs file and told the profile's monitor its counts.
  const std::string dayFile =
      ViewLogsXml::dayFilePath(ViewLogsXml::folderInSessionLogs(userPath("SessionLogsNewFolderPath")), false);
  ASSERT_TRUE(waitFor([&] {
    const auto records = ViewLogsXml::readDayFile(dayFile);
    return records && records->size() >= 2;
  }));
  const auto day = ViewLogsXml::readDayFile(dayFile);
  ASSERT_TRUE(day);
  ASSERT_EQ(day->size(), 2u);
  for (const LogNode& r : *day) {
    EXPECT_EQ(r.uname(), user);
    EXPECT_EQ(r.status(), "Success");
    EXPECT_EQ(r.optype(), "2");
  }
  std::optional<Value> notice = monitor.readFrameOfType("ShowDesktopNotification", 10s);
  ASSERT_TRUE(notice);
  EXPECT_FALSE((*notice)["data"]["SuccessCount"].asString().empty());
}

// A deduplicating account with a computer folder: the server keeps the device's files under the
// device's name, so the walk's engines send them to the module's top as every other road does,
// never into a folder of that name as well.
TEST_F(InDaemonRunnerThroughTheDaemon, ADeduplicatingAccountsComputerFolderIsNoFolderOnTheServer) {
  writeFile(keys.value("MultiplePCStateFilePath"),
            Value::dictionary({{user, Value::dictionary({{"EnableMultipleMacBackupKey", "1"}, {"MultipleMacFolderName", "MyMac"}})}}));
  const std::vector<std::string> files = makeHostileTree(30);
  ASSERT_TRUE(scheduleStore().write({dueItem()}));
  launch();
  ASSERT_TRUE(waitFor([&] { return trace("ScheduleTraceFilePath").find("ended: ") != std::string::npos; }))
      << trace("ScheduleTraceFilePath");
  EXPECT_NE(trace("ScheduleTraceFilePath").find("ended: Success"), std::string::npos) << trace("ScheduleTraceFilePath");
  for (const std::string& f : files) {
    EXPECT_EQ(platform::fileio::readFile(stored(f)), platform::fileio::readFile(f)) << f;
    EXPECT_FALSE(fs::exists(store + "/" + user + "/home/MyMac" + f)) << f;
  }
  // The job's session log and the daemon's say where the computer's backup goes and what its set is.
  std::string session;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(userPath("SessionLogsNewFolderPath") + "/Backup", ec))
    if (e.path().filename().string().find('.') == std::string::npos) session += platform::fileio::readFile(e.path()).value_or("");
  EXPECT_NE(session.find("Backup location: 'MyMac'\n"), std::string::npos) << session;
  EXPECT_NE(session.find("\nContents of the Backup set: \n" + tree + "\n"), std::string::npos) << session;
  const std::string daemonLog = platform::fileio::readFile(keys.value("ScheduledBackupLog")).value_or("");
  EXPECT_NE(daemonLog.find("Multiple Mac Backup option has been enabled : MyMac"), std::string::npos) << daemonLog;
  EXPECT_NE(daemonLog.find("Contents of the Backup set: \n" + tree + "\n"), std::string::npos) << daemonLog;
}

TEST_F(InDaemonRunnerThroughTheDaemon, AKilledDaemonLeavesNoEngineAndTheNextDaemonRunsTheItemToItsEnd) {
  const std::vector<std::string> files = makeHostileTree(300);
  const NuberoScheduleItem item = dueItem();
  ASSERT_TRUE(scheduleStore().write({item}));
  launch({{"ENGINE_SIM_SLOW_MS", "200"}});
  ASSERT_TRUE(waitFor([&] { return !processesMentioning("--files-from=" + keys.root()).empty(); }))
      << trace("ScheduleTraceFilePath");
  daemon->kill(9);
  ASSERT_TRUE(daemon->wait(10000ms));
  // Engines end with the daemon that started them.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!processesMentioning("--files-from=" + keys.root()).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(processesMentioning("--files-from=" + keys.root()).empty());

  launch();
  ASSERT_TRUE(waitFor([&] {
    const auto list = items();
    return list.size() == 1 && list[0].status == NuberoScheduleItem::kWaiting &&
           list[0].scheduleTime.secondsSince1970 > item.scheduleTime.secondsSince1970;
  })) << trace("ScheduleTraceFilePath");
  for (const std::string& f : files) EXPECT_EQ(platform::fileio::readFile(stored(f)), platform::fileio::readFile(f)) << f;
}

TEST_F(InDaemonRunnerThroughTheDaemon, TheScriptingCancelIsRefusedForOtherPeersAndStopsTheJobForRoot) {
  makeHostileTree(200);
  const NuberoScheduleItem item = dueItem();
  ASSERT_TRUE(scheduleStore().write({item}));
  // The socket in a folder every account may pass through, so that another peer can knock.
  char folder[] = "/tmp/scripting-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  struct Remove {
    const char* path;
    ~Remove() { fs::remove_all(path); }
  } removeFolder{folder};
  ASSERT_EQ(::chmod(folder, 0711), 0);
  const std::string socket = std::string(folder) + "/entry.sock";
  keys.set("ScriptingSocketPath", socket);
  launch({{"ENGINE_SIM_SLOW_MS", "200"}});
  ASSERT_TRUE(waitFor([&] { return !processesMentioning("--files-from=" + keys.root()).empty(); }));

  // A peer that is not root: a child under uid 65534 asks.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    ::_exit(legacy::ScriptingEntry::send(socket, "cancel") == "refused" ? 0 : 1);
  }
  int childStatus = -1;
  ASSERT_EQ(::waitpid(child, &childStatus, 0), child);
  EXPECT_TRUE(WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0) << childStatus;
  EXPECT_FALSE(processesMentioning("--files-from=" + keys.root()).empty());

  EXPECT_EQ(legacy::ScriptingEntry::send(socket, "cancel"), "ok");
  ASSERT_TRUE(waitFor([&] {
    const auto list = items();
    return list.size() == 1 && list[0].status == NuberoScheduleItem::kWaiting &&
           processesMentioning("--files-from=" + keys.root()).empty() &&
           trace("ScheduleTraceFilePath").find("ended: ") != std::string::npos;
  })) << trace("ScheduleTraceFilePath");
  EXPECT_NE(trace("ScheduleTraceFilePath").find("ended: Cancelled"), std::string::npos);
  daemon->kill(9);
  daemon->wait(5000ms);
}

TEST_F(InDaemonRunnerThroughTheDaemon, AnRsyncProtocolAccountsItemRunsThroughTheVerifiedTunnelToTheRsyncDaemon) {
  // An account without the Qarn marker speaks the rsync protocol, through the TLS tunnel.
  fs::remove(userPath("QarnUserDetails"));
  writeFile(userPath("UserInfoPath"), Value::dictionary({{"dedup", "off"}}));
  const std::string password = "pw-4711";
  plomartest::RsyncDaemon rsyncd{user, password};
  plomartest::TestCertificateAuthority ca;
  const plomartest::IssuedCertificate cert = ca.issueServer({"localhost"}, {"127.0.0.1"});
  plomartest::StunnelServer server(cert.chainPEM, cert.privateKeyPEM, rsyncd.port());
  const std::string caPath = keys.path("storage-ca.pem");
  ASSERT_TRUE(platform::fileio::atomicWrite(caPath, ca.rootPEM(), 0644));
  writeFile(keys.value("DeploymentSettingsFile"), Value::dictionary({{"StorageServerCAFile", caPath}}));
  keys.set("STunnelAcceptPort", std::to_string(plomartest::TinyProxy::freeLoopbackPort()));
  keys.set("STunnelServerPort", std::to_string(server.port()));
  const std::vector<std::string> files = makeHostileTree(120);
  NuberoScheduleItem item = dueItem();
  item.password = NSStringHalvernExtension::encryptedString(password).value_or("");
  ASSERT_TRUE(scheduleStore().write({item}));
  launch();
  ASSERT_TRUE(waitFor([&] {
    const auto list = items();
    return list.size() == 1 && list[0].status == NuberoScheduleItem::kWaiting &&
           list[0].scheduleTime.secondsSince1970 > item.scheduleTime.secondsSince1970 &&
           trace("ScheduleTraceFilePath").find("ended: ") != std::string::npos;
  })) << trace("ScheduleTraceFilePath") << trace("DaemonTraceFilePath");
  EXPECT_NE(trace("ScheduleTraceFilePath").find("ended: Success"), std::string::npos) << trace("ScheduleTraceFilePath");
  for (const std::string& f : files) {
    EXPECT_EQ(platform::fileio::readFile(rsyncd.moduleFolder() + f), platform::fileio::readFile(f)) << f;
  }
  EXPECT_GE(server.forwardedConnections(), 1u);
  // The tunnel's configuration is gone with the job, and no password stood in any trace.
  EXPECT_FALSE(fs::exists(keys.value("SchedulerSTunnelConfName")));
  EXPECT_EQ(trace("DaemonTraceFilePath").find(password), std::string::npos);
}

TEST_F(InDaemonRunnerThroughTheDaemon, AKilledDaemonLeavesNoTunnelOrEngineOfAnRsyncAccountsJobRunning) {
  fs::remove(userPath("QarnUserDetails"));
  writeFile(userPath("UserInfoPath"), Value::dictionary({{"dedup", "off"}}));
  const std::string password = "pw-4711";
  plomartest::RsyncDaemon rsyncd{user, password};
  plomartest::TestCertificateAuthority ca;
  const plomartest::IssuedCertificate cert = ca.issueServer({"localhost"}, {"127.0.0.1"});
  plomartest::StunnelServer server(cert.chainPEM, cert.privateKeyPEM, rsyncd.port());
  const std::string caPath = keys.path("storage-ca.pem");
  ASSERT_TRUE(platform::fileio::atomicWrite(caPath, ca.rootPEM(), 0644));
  writeFile(keys.value("DeploymentSettingsFile"), Value::dictionary({{"StorageServerCAFile", caPath}}));
  keys.set("STunnelAcceptPort", std::to_string(plomartest::TinyProxy::freeLoopbackPort()));
  keys.set("STunnelServerPort", std::to_string(server.port()));
  makeHostileTree(300);
  NuberoScheduleItem item = dueItem();
  item.password = NSStringHalvernExtension::encryptedString(password).value_or("");
  ASSERT_TRUE(scheduleStore().write({item}));
  launch({{"ENGINE_SIM_SLOW_MS", "200"}});
  // The tunnel of the job runs, and its engine moves files through it.
  const std::string conf = keys.value("SchedulerSTunnelConfName");
  ASSERT_TRUE(waitFor([&] {
    return !processesMentioning(conf).empty() && !processesMentioning("--files-from=" + keys.root()).empty();
  })) << trace("ScheduleTraceFilePath") << trace("DaemonTraceFilePath");
  daemon->kill(9);
  ASSERT_TRUE(daemon->wait(10000ms));
  // Nothing the old daemon started runs on: no tunnel, no engine, no rsync of the engine.
  const auto leftovers = [&] {
    std::vector<pid_t> all = processesMentioning(conf);
    for (pid_t p : processesMentioning("--files-from=" + keys.root())) all.push_back(p);
    return all;
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!leftovers().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(leftovers().empty());
}

// The monitor of another account, as the daemon sees it: a peer under that account's user id that
// announces itself as its monitor and keeps every frame it is sent, until stop().
class OtherAccountsMonitor {
 public:
  OtherAccountsMonitor(uid_t uid, std::uint16_t port) {
    const passwd* entry = ::getpwuid(uid);
    if (!entry || ::pipe2(frames_, O_CLOEXEC) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) return;
    const gid_t gid = entry->pw_gid;
    const std::string account = entry->pw_name;
    child_ = ::fork();
    if (child_ != 0) {
      ::close(frames_[1]);
      ::close(stop_[0]);
      return;
    }
    ::close(frames_[0]);
    ::close(stop_[1]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(3);
    plomartest::FakePeer peer;
    if (!peer.connect(port) || !peer.ping("svc2", account, true)) ::_exit(2);
    auto say = [&](const std::string& line) {
      if (::write(frames_[1], line.data(), line.size()) < 0) ::_exit(4);
    };
    say("READY\n");
    for (;;) {
      pollfd p{stop_[0], POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) break;
      if (std::optional<Value> frame = peer.readFrame(100ms)) say(platform::json::serialize(*frame) + "\n");
    }
    ::_exit(0);
  }
  ~OtherAccountsMonitor() { stop(); }
  // Waits for the ping to have been sent.
  bool ready() {
    std::string line;
    char c = 0;
    while (child_ > 0 && ::read(frames_[0], &c, 1) == 1 && c != '\n') line += c;
    return line == "READY";
  }
  // Ends the peer; every frame it was sent, one JSON text a line.
  std::string stop() {
    if (child_ <= 0) return seen_;
    ::close(stop_[1]);
    char buffer[4096];
    for (ssize_t n; (n = ::read(frames_[0], buffer, sizeof buffer)) > 0;) seen_.append(buffer, static_cast<std::size_t>(n));
    ::close(frames_[0]);
    int status = 0;
    ::waitpid(child_, &status, 0);
    exited_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    child_ = -1;
    return seen_;
  }
  int exitCode() const { return exited_; }

 private:
  pid_t child_ = -1;
  int frames_[2] = {-1, -1};
  int stop_[2] = {-1, -1};
  std::string seen_;
  int exited_ = -1;
};

TEST_F(InDaemonRunnerThroughTheDaemon, AMonitorPausesResumesAndStopsTheScheduledJobThroughItsEngineFiles) {
  makeHostileTree(200);
  const NuberoScheduleItem item = dueItem();
  ASSERT_TRUE(scheduleStore().write({item}));
  const std::string bandwidth = userPath("BandwidthThrottleFilePathForQarn");
  fs::create_directories(fs::path(bandwidth).parent_path());
  ASSERT_TRUE(platform::fileio::atomicWrite(bandwidth, "80", 0644));
  launch({{"ENGINE_SIM_SLOW_MS", "200"}});
  plomartest::FakePeer monitor;
  ASSERT_TRUE(monitor.connectWhenListening(keys.value("TCPPortFile"), kWait));
  ASSERT_TRUE(monitor.ping(user, profile, true));
  ASSERT_TRUE(waitFor([&] { return !processesMentioning("--files-from=" + keys.root()).empty(); }));
  // Another account's monitor, connected while the job runs (uid 1 stands for that account).
  const std::optional<std::uint16_t> port = plomartest::FakePeer::readPortFile(keys.value("TCPPortFile"));
  ASSERT_TRUE(port);
  OtherAccountsMonitor other(1, *port);
  ASSERT_TRUE(other.ready());
  const auto control = [&](int action) {
    return monitor.sendMessage("clientCoreOperation", Value::dictionary({{"userName", user},
                                                                         {"profileName", profile},
                                                                         {"operationStartType", 1},
                                                                         {"operationType", 0},
                                                                         {"actionType", action}}));
  };
  ASSERT_TRUE(control(1));
  ASSERT_TRUE(monitor.readFrameOfType("SetPauseState", 30s));
  EXPECT_EQ(platform::fileio::readFile(bandwidth), "-1");
  EXPECT_EQ(platform::fileio::readFile(fs::path(bandwidth).parent_path().string() + "/NBThrottleB.txt"), "-1");
  ASSERT_TRUE(control(2));
  ASSERT_TRUE(monitor.readFrameOfType("SetResumeState", 30s));
  EXPECT_EQ(platform::fileio::readFile(bandwidth), "80");
  ASSERT_TRUE(control(3));
  ASSERT_TRUE(waitFor([&] {
    const auto list = items();
    return list.size() == 1 && list[0].status == NuberoScheduleItem::kWaiting &&
           processesMentioning("--files-from=" + keys.root()).empty() &&
           trace("ScheduleTraceFilePath").find("ended: ") != std::string::npos;
  })) << trace("ScheduleTraceFilePath");
  EXPECT_NE(trace("ScheduleTraceFilePath").find("ended: Cancelled"), std::string::npos);
  // The job's monitor heard its pause and resume; the other account's monitor none of them, nor
  // anything else of the job.
  const std::string seen = other.stop();
  EXPECT_EQ(other.exitCode(), 0);
  EXPECT_NE(seen.find("\"ResetProfileUser\""), std::string::npos) << seen;
  for (const char* type :
       {"\"SetPauseState\"", "\"SetResumeState\"", "\"Progress\"", "\"ShowDesktopNotification\"", "\"ScheduledBackupStatus\""})
    EXPECT_EQ(seen.find(type), std::string::npos) << type << "\n" << seen;
  EXPECT_EQ(seen.find(user + "\""), std::string::npos) << seen;
}

// The job's e-mail report goes the way the account's other requests go: through the proxy of the
// proxy settings, with the credentials stored there.
TEST_F(InDaemonRunnerThroughTheDaemon, TheJobsEmailReportGoesThroughTheAuthenticatingProxyOfTheSettings) {
  plomartest::FixtureHttpsServer service;
  keys.set("NotifyEmailWebHost", service.url(""));
  writeFile(keys.value("DeploymentSettingsFile"), Value::dictionary({{"ExtraCABundleFile", service.caFile()}}));
  plomartest::TinyProxy proxy({{{"proxyuser", "pr0xy-Pw"}}, {service.port()}});
  ASSERT_TRUE(plomartest::writeProxySettingsFile(keys.value("ProxySetting"), 1, proxy.address(),
                                                 std::to_string(proxy.port()), 1, "proxyuser", "pr0xy-Pw"));
  ASSERT_TRUE(DomainResponseHandler::writeProxySettingsIntoPlistFile(
      "WhitelistedProxySetting",
      Value::dictionary({{"ProxyAddress", proxy.address()}, {"ProxyPort", std::to_string(proxy.port())}})));
  writeFile(userPath("NotificationDetailsFilePath"),
            Value::dictionary({{"emailEnableState", 1}, {"notifyMe", 0}, {"emailIDs", "ann@example.com"}}));
  makeHostileTree(10);
  ASSERT_TRUE(scheduleStore().write({dueItem()}));
  launch();
  ASSERT_TRUE(waitFor([&] { return !service.requests("/cgi-bin/Notify_email_nubero").empty(); }))
      << trace("ScheduleTraceFilePath") << trace("DaemonTraceFilePath");
  const auto requests = service.requests("/cgi-bin/Notify_email_nubero");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].header("Proxy-Authorization"));
  EXPECT_GE(proxy.connectRequests(), 1u);
}

// A job's start is told to the account's monitors as a running log line, and gives the file index
// what its update after the job reads: the job's time, its computer folder, that a scheduled backup
// ran and whether the account syncs automatically.
TEST_F(InDaemonRunnerThroughTheDaemon, AJobsStartPostsItsRunningLogLineAndGivesTheFileIndexTheJobsDetails) {
  makeHostileTree(200);
  writeFile(keys.value("MultiplePCStateFilePath"),
            Value::dictionary({{user, Value::dictionary({{"EnableMultipleMacBackupKey", "1"}, {"MultipleMacFolderName", "MyMac"}})}}));
  writeFile(userPath("ApplicationUserDefault"), Value::dictionary({{user, Value::dictionary({{"AutomaticSync", true}})}}));
  const std::string details = userPath("LDBDetailsFilePath");
  fs::create_directories(fs::path(details).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(details, Value::dictionary({{"User Name", user}, {"IsScheduleBackupRun", false}})));
  launch({{"ENGINE_SIM_SLOW_MS", "200"}});
  plomartest::FakePeer monitor;
  ASSERT_TRUE(monitor.connectWhenListening(keys.value("TCPPortFile"), kWait));
  ASSERT_TRUE(monitor.ping(user, profile, true));
  // Due only once the monitor is known, for the running line goes out once, at the job's start. The
  // daemon takes a link's messages in order: its answer to a resume with nothing running comes after
  // it took the ping in.
  ASSERT_TRUE(monitor.sendMessage("clientCoreOperation", Value::dictionary({{"userName", user},
                                                                          {"profileName", profile},
                                                                          {"operationStartType", 1},
                                                                          {"operationType", 0},
                                                                          {"actionType", 2}})));
  const std::optional<Value> refused = monitor.readFrameOfType("operationProgress", kWait);
  ASSERT_TRUE(refused && refused->operator[]("operationData")["isRefused"].asBool());
  ASSERT_TRUE(scheduleStore().write({dueItem()}));
  const std::optional<Value> line = monitor.readFrameOfType("InProgressLog", kWait);
  ASSERT_TRUE(line);
  const Value& data = (*line)["data"];
  EXPECT_EQ(data["opType"].asString(), "Schedule Backup");
  EXPECT_EQ(data["Status"].asString(), "Inprogress");
  EXPECT_EQ(data["nuberoUserName"].asString(), user);
  EXPECT_TRUE(platform::text::startsWith(data["logFilePath"].asString(), userPath("SessionLogsNewFolderPath") + "/Backup/"))
      << data["logFilePath"].asString();
  // "MMM dd, yyyy hh:mm:ss a": a month's name, a comma after the day, AM or PM at the end.
  const std::string start = data["StartTime"].asString();
  EXPECT_EQ(start.size(), 24u) << start;
  EXPECT_EQ(start.find(", "), 6u) << start;
  EXPECT_TRUE(platform::text::endsWith(start, "AM") || platform::text::endsWith(start, "PM")) << start;

  // Held by a pause, the job is surely running while its details are read.
  ASSERT_TRUE(monitor.sendMessage("clientCoreOperation", Value::dictionary({{"userName", user},
                                                                          {"profileName", profile},
                                                                          {"operationStartType", 1},
                                                                          {"operationType", 0},
                                                                          {"actionType", 1}})));
  ASSERT_TRUE(monitor.readFrameOfType("SetPauseState", 30s));
  const Value d = platform::plist::readFile(details).value_or(Value());
  EXPECT_EQ(d["User Name"].asString(), user);
  EXPECT_TRUE(d["IsScheduleBackupRun"].toBool());
  EXPECT_TRUE(d["ISAutosyncEnabled"].toBool());
  EXPECT_TRUE(d["ISMultiplePCEnabled"].toBool());
  EXPECT_EQ(d["MultiplePCName"].asString(), "MyMac");
  const std::string stamp = d["BKPTimestamp"].asString();
  EXPECT_EQ(stamp.size(), 25u) << stamp;
  EXPECT_TRUE(platform::text::endsWith(stamp, " +0000")) << stamp;
}

}  // namespace

namespace {

TEST_F(InDaemonRunnerThroughTheDaemon, AJobWhoseFirstEngineRunLosesTheServerIsRetriedAndEndsWithEveryFile) {
  const std::vector<std::string> files = makeHostileTree(30);
  ASSERT_TRUE(scheduleStore().write({dueItem()}));
  launch({{"ENGINE_SIM_FAIL_FIRST", "1"}, {"ENGINE_SIM_FAIL_KEY", "daemon-retry"}});
  plomartest::FakePeer monitor;
  ASSERT_TRUE(monitor.connectWhenListening(keys.value("TCPPortFile"), kWait));
  ASSERT_TRUE(monitor.ping(user, profile, true));
  ASSERT_TRUE(waitFor([&] { return trace("ScheduleTraceFilePath").find("ended: ") != std::string::npos; }))
      << trace("ScheduleTraceFilePath");
  const std::string schedule = trace("ScheduleTraceFilePath");
  // Whichever engine's run started first is the one that lost the server.
  EXPECT_TRUE(schedule.find("Retrying Engine 1 with retyTime 10") != std::string::npos ||
              schedule.find("Retrying Engine 2 with retyTime 10") != std::string::npos)
      << schedule;
  EXPECT_NE(schedule.find("ended: Success"), std::string::npos) << schedule;
  for (const std::string& f : files) EXPECT_EQ(platform::fileio::readFile(stored(f)), platform::fileio::readFile(f)) << f;
  const auto day = ViewLogsXml::readDayFile(
      ViewLogsXml::dayFilePath(ViewLogsXml::folderInSessionLogs(userPath("SessionLogsNewFolderPath")), false));
  ASSERT_TRUE(day);
  ASSERT_EQ(day->size(), 1u);
  EXPECT_EQ(day->back().status(), "Success");
  // The monitors heard of the retry.
  bool sawRetry = false;
  for (int i = 0; i < 50 && !sawRetry; ++i) {
    const std::optional<Value> progress = monitor.readFrameOfType("Progress", 10s);
    if (!progress) break;
    sawRetry = (*progress)["State"].asString() == "Retry";
  }
  EXPECT_TRUE(sawRetry);
}

}  // namespace

namespace {

// An rsync-protocol account whose server moved while its job ran: the engine run names the old
// server gone, the service names the new one, and the retry reaches it through a tunnel started
// again toward it. Both servers are behind verified TLS on one port of two loopback addresses, so
// only the tunnel's target decides where the files go.
class AMovedAccountThroughTheDaemon : public InDaemonRunnerThroughTheDaemon {
 protected:
  struct Case {
    std::string scriptReply;  // of the login-details script
    bool siblingLocation;     // the sibling brand's location service is set and names the new server
  };

  void runJobWhoseServerMoves(const Case& c) {
    fs::remove(userPath("QarnUserDetails"));
    writeFile(userPath("UserInfoPath"), Value::dictionary({{"dedup", "off"}}));
    const std::string password = "pw-4711";
    plomartest::RsyncDaemon oldRsyncd{user, password}, newRsyncd{user, password};
    plomartest::TestCertificateAuthority ca;
    const plomartest::IssuedCertificate oldCert = ca.issueServer({"localhost"}, {"127.0.0.1"});
    const plomartest::IssuedCertificate newCert = ca.issueServer({}, {"127.0.0.2"});
    plomartest::StunnelServer oldServer(oldCert.chainPEM, oldCert.privateKeyPEM, oldRsyncd.port());
    plomartest::StunnelServer newServer(newCert.chainPEM, newCert.privateKeyPEM, newRsyncd.port(), "127.0.0.2",
                                        oldServer.port());
    plomartest::FixtureHttpsServer service;
    service.script("/cgi-bin/v1/user-details.cgi", {plomartest::FixtureReply::withStatus(200, c.scriptReply)});
    service.script("/cgi-bin/get_location_all_webdav",
                   {plomartest::FixtureReply::withStatus(200, "svc.sibling.test 127.0.0.2 x y " + service.hostPort())});
    keys.set("UserDetailsWebHost", service.url(""));
    const std::string caPath = keys.path("storage-ca.pem");
    ASSERT_TRUE(platform::fileio::atomicWrite(caPath, ca.rootPEM(), 0644));
    Value deployment = Value::dictionary({{"StorageServerCAFile", caPath}, {"ExtraCABundleFile", service.caFile()}});
    if (c.siblingLocation) {
      deployment.set("SiblingScriptHost", service.hostPort());
      deployment.set("SiblingDomainSuffix", ".sibling.test");
    }
    writeFile(keys.value("DeploymentSettingsFile"), deployment);
    keys.set("STunnelAcceptPort", std::to_string(plomartest::TinyProxy::freeLoopbackPort()));
    keys.set("STunnelServerPort", std::to_string(oldServer.port()));
    const Value login = Value::dictionary({{"NuberoUsername", user},
                                           {"serverName", "127.0.0.1"},
                                           {"NuberoPassword", NSStringHalvernExtension::encryptedString(password).value_or("")}});
    writeFile(userPath("LoginDetailsFilePath"), login);
    writeFile(platform::text::format(keys.value("LastUserLoginDetailsFilePath"), {home}), login);
    ASSERT_EQ(::chmod(userPath("LoginDetailsFilePath").c_str(), 0644), 0);
    // Past the daemon's start-up minutes: the service may be asked.
    fs::remove(keys.value("RemoteLoginCount"));
    const std::vector<std::string> files = makeHostileTree(30);
    NuberoScheduleItem item = dueItem();
    item.password = NSStringHalvernExtension::encryptedString(password).value_or("");
    ASSERT_TRUE(scheduleStore().write({item}));
    const std::string argsLog = keys.path("engine-args");
    launch({{"ENGINE_SIM_ARGS_LOG", argsLog},
            // The first run of each engine finds the server gone (the login check's dry run is spared).
            {"ENGINE_SIM_FAIL_FIRST", "2"},
            {"ENGINE_SIM_FAIL_KEY", "server-moved"},
            {"ENGINE_SIM_FAULT_ONLY", "--errlog-from"},
            {"ENGINE_SIM_FAULT_AFTER", "1000000"},
            {"ENGINE_SIM_NETWORK_ERROR", "rsync: getaddrinfo: 127.0.0.1 873: nodename nor servname provided, or not known\\n"
                                         "rsync: connect to server: Temporary failure in name resolution\\n"
                                         "rsync error: error in socket IO (code 10) at clientserver.c(139)"}});
    ASSERT_TRUE(waitFor([&] { return trace("ScheduleTraceFilePath").find("ended: ") != std::string::npos; }))
        << trace("ScheduleTraceFilePath") << trace("DaemonTraceFilePath");
    EXPECT_NE(trace("ScheduleTraceFilePath").find("ended: Success"), std::string::npos)
        << trace("ScheduleTraceFilePath") << trace("DaemonTraceFilePath");
    // Every file reached the new server, none the old one; both only over TLS.
    for (const std::string& f : files) {
      EXPECT_EQ(platform::fileio::readFile(newRsyncd.moduleFolder() + f), platform::fileio::readFile(f)) << f;
      EXPECT_FALSE(fs::exists(oldRsyncd.moduleFolder() + f)) << f;
    }
    EXPECT_GE(newServer.forwardedConnections(), 1u) << newServer.log();
    EXPECT_GE(oldServer.forwardedConnections(), 1u);  // the login check's dry run, before the move
    const std::string runs = platform::fileio::readFile(argsLog).value_or("");
    for (const std::string& run : platform::text::split(runs, "\n")) {
      if (run.empty() || run.find("/SessionUpload/") != std::string::npos) continue;
      EXPECT_NE(run.find("\"svc@localhost::halvern"), std::string::npos) << run;
    }
    // One script call with the password in its body; the location asked by the account's name alone.
    const auto requests = service.requests("/cgi-bin/v1/user-details.cgi");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, requests[0].path);
    EXPECT_EQ(requests[0].form.at("password"), password);
    const auto located = service.requests("/cgi-bin/get_location_all_webdav");
    ASSERT_EQ(located.size(), c.siblingLocation ? 1u : 0u);
    for (const auto& r : located) {
      EXPECT_EQ(r.method, "GET");
      EXPECT_EQ(r.target, "/cgi-bin/get_location_all_webdav?user=svc");
    }
    EXPECT_EQ(trace("DaemonTraceFilePath").find(password), std::string::npos);
  }
};

TEST_F(AMovedAccountThroughTheDaemon, TheLoginScriptsNewServerIsReachedThroughANewTunnelAndTakenIntoTheLoginDetails) {
  ASSERT_NO_FATAL_FAILURE(runJobWhoseServerMoves(
      {"<root><item message=\"SUCCESS\" accstat=\"Y\" acctype=\"NUBERO\" server2=\"127.0.0.2\" server5=\"127.0.0.1\"/></root>",
       false}));
  // The item keeps the new server and is handed back with its next time.
  const auto list = items();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].serverName, "127.0.0.2");
  EXPECT_TRUE(waitFor([&] {
    const auto l = items();
    return l.size() == 1 && l[0].status == NuberoScheduleItem::kWaiting &&
           l[0].scheduleTime.secondsSince1970 > platform::Date::now().secondsSince1970 + 3600;
  }));
  // The account's login details and the profile's last-login details (the same account's) name the
  // new server; the details are the home owner's alone, in folders no other account reads.
  for (const std::string& path : {userPath("LoginDetailsFilePath"),
                                  platform::text::format(keys.value("LastUserLoginDetailsFilePath"), {home})}) {
    const Value login = platform::plist::readFile(path).value_or(Value());
    EXPECT_EQ(login["serverName"].asString(), "127.0.0.2") << path;
    EXPECT_EQ(login["UserAtServer"].asString(), "svc@localhost::halvern") << path;
    EXPECT_FALSE(login["NuberoPassword"].asString().empty()) << path;  // the rest of the file stays
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
  std::string folder = fs::path(userPath("LoginDetailsFilePath")).parent_path().string();
  for (int level = 0; level < 2; ++level, folder = fs::path(folder).parent_path().string()) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << folder;
  }
}

TEST_F(AMovedAccountThroughTheDaemon, TheSiblingLocationsNewServerIsReachedWhenTheLoginScriptRefusesThePassword) {
  ASSERT_NO_FATAL_FAILURE(runJobWhoseServerMoves({"<root><item message=\"FAILURE\" desc=\"wrong\"/></root>", true}));
  EXPECT_NE(trace("DaemonTraceFilePath").find("Login failed. Error: password do not match"), std::string::npos);
  // A refused script changes no login details.
  EXPECT_EQ(platform::plist::readFile(userPath("LoginDetailsFilePath")).value_or(Value())["serverName"].asString(), "127.0.0.1");
}

}  // namespace
