// The real daemon with the in-daemon job runner switched on, against a key table in a temporary
// folder and the engine stand-in: the runner's continuous protection backs up exactly the files a
// user changed, a scheduled job's progress reaches the monitor peer, paced and measured, and the
// backup-failure window's error report reaches the service's script.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "foundation/text/NSStringHalvernExtension.h"
#include "logging/ViewLogsXml.h"
#include "testing/legacy/ApplicationStandIn.h"
#include "testing/legacy/RunnerDaemonTestSupport.h"
#include "legacy/core/LegacyScheduleRules.h"
#include "legacy/core/ScriptingEntry.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "schedule/SchedulesArchive.h"
#include "testing/DaemonProcess.h"
#include "testing/FakePeer.h"
#include "testing/FixtureHttpsServer.h"
#include "testing/TempKeyTable.h"

namespace {

using namespace std::chrono_literals;
using platform::Value;
namespace fs = std::filesystem;
namespace text = platform::text;

constexpr auto kWait = 150s;

class RunnerThroughTheDaemon : public runnerdaemontest::RunnerThroughTheDaemonTest {
 protected:
  RunnerThroughTheDaemon() : RunnerThroughTheDaemonTest("alice", kWait) {}

  void SetUp() override {
    RunnerThroughTheDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(tree);
  }

  std::string traces() const { return trace("DaemonTraceFilePath") + "\n----\n" + trace("ScheduleTraceFilePath"); }

  // The files the engine stand-in holds for the tree, as local paths.
  std::set<std::string> storedTree() const {
    std::set<std::string> out;
    const std::string root = store + "/" + user + "/home";
    std::error_code ec;
    if (!fs::exists(root + tree)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root + tree, ec))
      if (e.is_regular_file()) out.insert(e.path().string().substr(root.size()));
    return out;
  }
};

TEST_F(RunnerThroughTheDaemon, FiftyChangedFilesOfAProtectedAccountAreBackedUpAloneOnTheProtectionTimer) {
  std::vector<std::string> files;
  for (int i = 0; i < 60; ++i) {
    const std::string path = tree + (i % 2 ? "/odd" : "/even") + "/file " + std::to_string(i) + ".txt";
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(platform::fileio::atomicWrite(path, "first " + std::to_string(i), 0644));
    files.push_back(path);
  }
  // Protection on for the account of the console user's last login.
  writeFile(text::format(keys.value("LastUserLoginDetailsFilePath"), {home}), Value::dictionary({{"NuberoUsername", user}}));
  writeFile(userPath("CDPFilePath"), Value::dictionary({{"Enabled", 1}, {"Username", user}, {"Frequency", 1}}));
  launch(profileAtTheConsole());
  ASSERT_TRUE(waitFor([&] { return trace("DaemonTraceFilePath").find("Starting folder watch (old CDP )for user : " + user) !=
                                   std::string::npos; }))
      << traces();
  ASSERT_TRUE(waitFor([&] { return occurrences(trace("DaemonTraceFilePath"), "File watch reader: ") > 0; })) << traces();

  std::set<std::string> changed;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(platform::fileio::atomicWrite(files[i], "changed " + std::to_string(i), 0644));
    changed.insert(files[i]);
  }
  ASSERT_TRUE(waitFor([&] { return trace("ScheduleTraceFilePath").find("ended: ") != std::string::npos; })) << traces();
  EXPECT_NE(trace("ScheduleTraceFilePath").find("Scheduled job of " + user + " ended: Success"), std::string::npos)
      << traces();
  EXPECT_NE(trace("DaemonTraceFilePath").find("gServerName in Validation:127.0.0.1"), std::string::npos);
  EXPECT_NE(trace("DaemonTraceFilePath").find("loginSuccess :YES"), std::string::npos);
  EXPECT_NE(trace("DaemonTraceFilePath").find("From startCDPBackup - ExecuteBackup"), std::string::npos);
  EXPECT_EQ(storedTree(), changed);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(platform::fileio::readFile(store + "/" + user + "/home" + files[i]), "changed " + std::to_string(i));
  }
  // Its session log is the day's continuous-backup log.
  bool found = false;
  for (const auto& e : fs::directory_iterator(fs::path(userPath("SessionLogsNewFolderPath")) / "Backup")) {
    const std::string log = platform::fileio::readFile(e.path().string()).value_or("");
    if (log.find("Continuous Backup\nUsername: " + user) != std::string::npos) {
      found = true;
      EXPECT_EQ(occurrences(log, "Backed up file: "), 50u) << log;
    }
  }
  EXPECT_TRUE(found);
}

// While a protection job runs, the protection status file beside the application's status file
// names its account, as the status file does under "Schedule"; the job's end clears both.
TEST_F(RunnerThroughTheDaemon, AProtectionJobNamesItsAccountInTheProtectionStatusFileWhileItRuns) {
  std::vector<std::string> files;
  for (int i = 0; i < 40; ++i) {
    files.push_back(tree + "/file " + std::to_string(i) + ".txt");
    ASSERT_TRUE(platform::fileio::atomicWrite(files.back(), "first " + std::to_string(i), 0644));
  }
  writeFile(text::format(keys.value("LastUserLoginDetailsFilePath"), {home}), Value::dictionary({{"NuberoUsername", user}}));
  writeFile(userPath("CDPFilePath"), Value::dictionary({{"Enabled", 1}, {"Username", user}, {"Frequency", 1}}));
  std::map<std::string, std::string> env = profileAtTheConsole();
  env["ENGINE_SIM_SLOW_MS"] = "50";
  launch(env);
  ASSERT_TRUE(waitFor([&] { return occurrences(trace("DaemonTraceFilePath"), "File watch reader: ") > 0; })) << traces();
  for (std::size_t i = 0; i < files.size(); ++i)
    ASSERT_TRUE(platform::fileio::atomicWrite(files[i], "changed " + std::to_string(i), 0644));

  const std::string status = text::standardizePath(keys.value("ApplicationStatusPath"));
  const std::string protection = text::deletingLastPathComponent(status) + "/CDPbkpstat.plist";
  const auto holds = [](const std::string& file, const char* key) {
    const std::optional<Value> v = platform::plist::readFile(file);
    return v && v->isDictionary() && v->contains(key) ? (*v)[key].asString() : std::string();
  };
  ASSERT_TRUE(waitFor([&] { return holds(protection, "CDP") == user; })) << traces();
  EXPECT_EQ(holds(status, "Schedule"), user);
  ASSERT_TRUE(waitFor([&] { return trace("ScheduleTraceFilePath").find("ended: ") != std::string::npos; })) << traces();
  EXPECT_NE(trace("ScheduleTraceFilePath").find("ended: Success"), std::string::npos) << traces();
  EXPECT_EQ(holds(protection, "CDP"), "");
  EXPECT_EQ(holds(status, "Schedule"), "");
}

// The account's interactive backup goes first: protection changes wait while the desktop
// application backs the account up, and go once it is done.
TEST_F(RunnerThroughTheDaemon, ProtectionChangesWaitForTheAccountsInteractiveBackup) {
  // The desktop application, run by the account whose home it is: a program of a name of this
  // test's own, so that no other test's process stands for it.
  const std::string name = "pa" + std::to_string(::getpid() % 100000);
  keys.set("ApplicationName", name);
  const plomartest::AccountIds account = plomartest::ownerOfHome(home);
  runnerdaemontest::ApplicationStandIn application(name, account.uid, account.gid);
  ASSERT_TRUE(application.running()) << application.error();
  writeFile(keys.value("ApplicationStatusPath"), Value::dictionary({{"Interactive", user}}));
  const std::string path = tree + "/file.txt";
  ASSERT_TRUE(platform::fileio::atomicWrite(path, "first", 0644));
  writeFile(text::format(keys.value("LastUserLoginDetailsFilePath"), {home}), Value::dictionary({{"NuberoUsername", user}}));
  writeFile(userPath("CDPFilePath"), Value::dictionary({{"Enabled", 1}, {"Username", user}, {"Frequency", 1}}));
  launch(profileAtTheConsole());
  ASSERT_TRUE(waitFor([&] { return occurrences(trace("DaemonTraceFilePath"), "File watch reader: ") > 0; })) << traces();
  ASSERT_TRUE(platform::fileio::atomicWrite(path, "changed", 0644));
  ASSERT_TRUE(waitFor([&] { return trace("DaemonTraceFilePath").find("shouldExecuteBackup: NO") != std::string::npos; }))
      << traces();
  EXPECT_EQ(trace("DaemonTraceFilePath").find("From startCDPBackup - ExecuteBackup"), std::string::npos) << traces();
  EXPECT_TRUE(storedTree().empty());
  // The interactive backup is over: the change goes on the next turn.
  application.end();
  ASSERT_TRUE(waitFor([&] { return trace("ScheduleTraceFilePath").find("ended: ") != std::string::npos; })) << traces();
  EXPECT_NE(trace("ScheduleTraceFilePath").find("ended: Success"), std::string::npos) << traces();
  EXPECT_EQ(platform::fileio::readFile(store + "/" + user + "/home" + path), "changed");
}

TEST_F(RunnerThroughTheDaemon, AScheduledJobsProgressReachesTheMonitorPacedWithMeasuredFigures) {
  std::uint64_t total = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string body(1000 + i, 'p');
    ASSERT_TRUE(platform::fileio::atomicWrite(tree + "/p" + std::to_string(i), body, 0644));
    total += body.size();
  }
  NuberoScheduleItem item;
  item.username = user + ": " + profile;
  item.nuberoUserName = user;
  item.profileName = profile;
  item.frequency = NuberoScheduleItem::kDaily;
  item.scheduleTime = platform::Date{std::floor(platform::Date::now().secondsSince1970)};
  ASSERT_TRUE(SchedulesArchive(keys.value("SchedulerSettingsFile")).write({item}));
  launch({{"ENGINE_SIM_SLOW_MS", "5"}});
  plomartest::FakePeer monitor;
  ASSERT_TRUE(monitor.connectWhenListening(keys.value("TCPPortFile"), kWait));
  ASSERT_TRUE(monitor.ping(user, profile, true));

  std::vector<Value> progress;
  bool sized = false, succeeded = false;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!succeeded && std::chrono::steady_clock::now() < deadline) {
    std::optional<Value> m = monitor.readFrame(1000ms);
    if (!m || (*m)["type"].asString() != "Progress") continue;
    const std::string state = (*m)["State"].asString();
    sized = sized || state == "SizeCalculated";
    if (state == "InProgress") progress.push_back((*m)["data"]);
    succeeded = state == "Success";
  }
  ASSERT_TRUE(sized) << traces();
  ASSERT_FALSE(progress.empty()) << traces();
  const auto seconds = [](const Value& r) {
    const std::vector<std::string> p = text::split(r["elapsedtime"].asString(), ":");
    return p.size() == 3 ? std::stol(p[0]) * 3600 + std::stol(p[1]) * 60 + std::stol(p[2]) : -1;
  };
  // The daemon's own clock in every record: never more than four a second. The elapsed time is
  // shown as at least one second, so the first two seconds of a job share the label "00:00:01".
  const long span = seconds(progress.back()) - seconds(progress.front());
  const long firstSeconds = seconds(progress.front()) <= 1 ? 2 : 1;
  EXPECT_LE(progress.size(), static_cast<std::size_t>(4 * (span + firstSeconds) + 1)) << span;
  double previous = 0;
  const std::regex rate(R"(\d+\.\d\dkB/s)");
  for (const Value& r : progress) {
    EXPECT_EQ(r["RemoteTotalSize"].asString(), std::to_string(total));
    const double done = std::stod(r["RemoteCumulativeSize"].asString());
    EXPECT_GE(done, previous) << "bytes done never go back";
    EXPECT_LE(done, static_cast<double>(total));
    previous = done;
    EXPECT_NEAR(std::stod(r["percentage"].asString()), std::min(100.0, done / total * 100), 0.5);
    EXPECT_TRUE(std::regex_match(r["RemoteTransferSpeed"].asString(), rate)) << r["RemoteTransferSpeed"].asString();
    EXPECT_EQ(r["tansferMode"].asString(), "[Full Backup]");
  }
}

}  // namespace

namespace {

// A protected account whose login details name no plain storage server (none, or a text that
// would change the engine's target) runs no continuous-protection job: the login-failure text,
// and nothing stored.
TEST_F(RunnerThroughTheDaemon, AProtectedAccountWithoutAPlainServerRunsNoProtectionJob) {
  const std::string path = tree + "/file.txt";
  fs::create_directories(tree);
  ASSERT_TRUE(platform::fileio::atomicWrite(path, "first", 0644));
  writeFile(userPath("LoginDetailsFilePath"),
            Value::dictionary({{"NuberoUsername", user}, {"serverName", "x@elsewhere::halvern"}}));
  writeFile(text::format(keys.value("LastUserLoginDetailsFilePath"), {home}), Value::dictionary({{"NuberoUsername", user}}));
  writeFile(userPath("CDPFilePath"), Value::dictionary({{"Enabled", 1}, {"Username", user}, {"Frequency", 1}}));
  launch(profileAtTheConsole());
  ASSERT_TRUE(waitFor([&] { return occurrences(trace("DaemonTraceFilePath"), "File watch reader: ") > 0; })) << traces();
  ASSERT_TRUE(platform::fileio::atomicWrite(path, "changed", 0644));
  const std::string refusal = "Failed to login to '" + user + "' account. Possible reason:";
  ASSERT_TRUE(waitFor([&] { return trace("DaemonTraceFilePath").find(refusal) != std::string::npos; })) << traces();
  EXPECT_NE(trace("DaemonTraceFilePath").find("gServerName in Validation:x@elsewhere::"), std::string::npos) << traces();
  EXPECT_EQ(trace("DaemonTraceFilePath").find("From startCDPBackup - ExecuteBackup"), std::string::npos);
  EXPECT_TRUE(storedTree().empty());
}

}  // namespace

namespace {

// A signed-in account without a scheduled backup gets the backup-failure window on the console
// user's monitor; the window's error report goes through the daemon to the service's script over
// verified HTTPS, only for that user or root, with the account's password masked in the log tails.
TEST_F(RunnerThroughTheDaemon, TheFailureWindowsErrorReportReachesTheServiceWithoutASecretOnlyForItsUser) {
  plomartest::FixtureHttpsServer service;
  keys.set("NotifyEmailWebHost", service.url(""));
  writeFile(keys.value("DeploymentSettingsFile"), Value::dictionary({{"ExtraCABundleFile", service.caFile()}}));
  const std::string secret = "pw-Secret-4711";
  writeFile(userPath("LoginDetailsFilePath"),
            Value::dictionary({{"NuberoUsername", user},
                               {"serverName", "127.0.0.1"},
                               {"NuberoPassword", NSStringHalvernExtension::encryptedString(secret).value()}}));
  // A log that should never have held the password.
  const std::string scheduleTrace = keys.value("ScheduleTraceFilePath");
  fs::create_directories(fs::path(scheduleTrace).parent_path());
  ASSERT_TRUE(platform::fileio::atomicWrite(scheduleTrace, "a line holding " + secret + "\n", 0600));
  // Signed in three days ago without a scheduled backup, and wanting to be told.
  const std::string list = keys.value("LoggedInUserNamesListPath");
  fs::create_directories(fs::path(list).parent_path());
  ASSERT_TRUE(platform::fileio::atomicWrite(list, user + "\n", 0644));
  const std::string marker = text::format(keys.value("RootUserFolder"), {user}) + "/NoScheduledJobs.txt";
  fs::create_directories(fs::path(marker).parent_path());
  ASSERT_TRUE(platform::fileio::atomicWrite(
      marker, legacy::markerText(platform::Date{platform::Date::now().secondsSince1970 - 3 * 86400.0 - 60}), 0600));
  writeFile(text::format(keys.value("ApplicationUserDefault"), {home}),
            Value::dictionary({{user, Value::dictionary({{"BackupFailTextFieldValue", 3}, {"ScheduleBackupFailAlert", true}})}}));
  // The entry in a folder every account may pass through, so that another peer can knock.
  char folder[] = "/tmp/report-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  struct Remove {
    const char* path;
    ~Remove() { fs::remove_all(path); }
  } removeFolder{folder};
  ASSERT_EQ(::chmod(folder, 0711), 0);
  const std::string socket = std::string(folder) + "/entry.sock";
  keys.set("ScriptingSocketPath", socket);

  launch(profileAtTheConsole());
  plomartest::FakePeer monitor;
  ASSERT_TRUE(monitor.connectWhenListening(keys.value("TCPPortFile"), kWait));
  ASSERT_TRUE(monitor.ping(user, profile, true));
  std::optional<Value> notice;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!notice && std::chrono::steady_clock::now() < deadline) {
    std::optional<Value> m = monitor.readFrameOfType("ShowDesktopNotification", 1000ms);
    if (m && (*m)["data"]["ErrorMessage"].asString().find("You have not scheduled any backup jobs.") != std::string::npos)
      notice = m;
  }
  ASSERT_TRUE(notice) << traces();
  const std::string report = platform::json::serialize(Value::dictionary(
      {{"email", "ann@example.com"}, {"phone", "555"}, {"ticket", "T-1&EMAIL=x"}, {"msg", "Backups never start."}}));

  // Another local user is refused, and nothing is sent.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    ::_exit(legacy::ScriptingEntry::send(socket, "errorreport", report) == "refused" ? 0 : 1);
  }
  int childStatus = -1;
  ASSERT_EQ(::waitpid(child, &childStatus, 0), child);
  EXPECT_TRUE(WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0) << childStatus;
  // Fields that cannot be sent give the window's alerts.
  EXPECT_EQ(legacy::ScriptingEntry::send(socket, "errorreport",
                                         platform::json::serialize(Value::dictionary({{"email", "nope"}, {"msg", "x"}}))),
            "Provide a valid email address");
  EXPECT_EQ(legacy::ScriptingEntry::send(socket, "errorreport",
                                         platform::json::serialize(Value::dictionary({{"email", "ann@example.com"}, {"msg", " \n"}}))),
            "Enter your feedback/query.");
  EXPECT_EQ(service.requestCount("/cgi-bin/Notify_unicode"), 0u);

  ASSERT_EQ(legacy::ScriptingEntry::send(socket, "errorreport", report), "sent") << traces();
  const auto posts = service.requests("/cgi-bin/Notify_unicode");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_NE(posts[0].target.find("user_email=ann%40example.com"), std::string::npos) << posts[0].target;
  const std::string& body = posts[0].body;
  EXPECT_EQ(body.find(secret), std::string::npos);
  EXPECT_EQ(body.find(NSStringHalvernExtension::encryptedString(secret).value()), std::string::npos);
  EXPECT_NE(body.find("a line holding (secret)"), std::string::npos);
  EXPECT_NE(body.find("Nubero Username: " + user + " \n"), std::string::npos);
  EXPECT_NE(body.find("TroubleTicketNumber(if any) : (T-1&EMAIL=x) \n"), std::string::npos);
  EXPECT_NE(body.find("Backups never start."), std::string::npos);
  EXPECT_NE(body.find("-------------- Daemon Trace Log ----------\n"), std::string::npos);
}

}  // namespace

namespace {

// A scheduled job's transferred files are lines of its online operation log, which goes up to
// the account's log folder on the server beside the job's record, and the day's record names it.
TEST_F(RunnerThroughTheDaemon, AScheduledJobsFilesAreLinesOfItsOperationLogThatGoesUpWithItsRecord) {
  std::set<std::string> files;
  for (int i = 0; i < 30; ++i) {
    const std::string path = tree + "/log file " + std::to_string(i) + ".txt";
    ASSERT_TRUE(platform::fileio::atomicWrite(path, std::string(100 + i, 'l'), 0644));
    files.insert(path);
  }
  NuberoScheduleItem item;
  item.username = user + ": " + profile;
  item.nuberoUserName = user;
  item.profileName = profile;
  item.frequency = NuberoScheduleItem::kDaily;
  item.scheduleTime = platform::Date{std::floor(platform::Date::now().secondsSince1970)};
  ASSERT_TRUE(SchedulesArchive(keys.value("SchedulerSettingsFile")).write({item}));
  launch();
  ASSERT_TRUE(waitFor([&] { return trace("ScheduleTraceFilePath").find(" ended: ") != std::string::npos; })) << traces();
  EXPECT_NE(trace("ScheduleTraceFilePath").find("ended: Success"), std::string::npos) << traces();

  // The day's record names the operation log by its file name.
  const std::string dayFile =
      ViewLogsXml::dayFilePath(ViewLogsXml::folderInSessionLogs(userPath("SessionLogsNewFolderPath")), false);
  const std::vector<LogNode> day = ViewLogsXml::readDayFile(dayFile).value_or(std::vector<LogNode>{});
  ASSERT_EQ(day.size(), 1u) << platform::fileio::readFile(dayFile).value_or("");
  const std::string name = day[0].lpath();
  ASSERT_TRUE(text::endsWith(name, ".txt")) << name;

  // The log itself reaches the server's log folder of the account, one line per file.
  std::string uploaded;
  ASSERT_TRUE(waitFor([&] {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(store, ec)) {
      const std::string p = e.path().string();
      if (e.is_regular_file() && e.path().filename() == name && p.find("/backup_restore_logs_do_not_delete/") != std::string::npos &&
          p.find("/log/") != std::string::npos)
        uploaded = platform::fileio::readFile(p).value_or("");
    }
    return !uploaded.empty();
  })) << traces();
  std::set<std::string> logged;
  const std::regex line(R"(Success: \[Full Backup\] \[[0-9-]+ [0-9:]+ (AM|PM)\] Backed up file: (.*) Size: .*)");
  for (const std::string& l : text::split(uploaded, "\r\n")) {
    std::smatch m;
    if (std::regex_match(l, m, line)) logged.insert(m[2].str());
  }
  EXPECT_EQ(logged, files) << uploaded;
  // Nothing of it stays behind once its upload is over.
  EXPECT_TRUE(waitFor([&] {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(text::format(keys.value("RootUserFolder"), {user}), ec))
      if (e.path().filename() == name) return false;
    return true;
  }));
}

}  // namespace
