// Remote management through the real daemon: an account signed in on profile "alice" with the
// dashboard on, dashboard-sim as the channel server and web login, engine-sim as the storage
// server.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "testing/backup/OnlineBackupDaemonTestSupport.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/urlEncode.h"
#include "platform/Json.h"
#include "schedule/SchedulesArchive.h"
#include "platform/DateFormat.h"
#include "platform/Process.h"
#include "testing/remote/DashboardDaemonFixture.h"
#include "testing/AccountFiles.h"
#include "testing/DaemonProcess.h"
#include "testing/TestCertificateAuthority.h"


namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using platform::Value;

// Runs the real daemon against a simulated dashboard and a simulated storage server and judges it
// from outside, by its trace files, by what the simulators recorded and by the files it leaves
// behind. A test usually writes the account's files, then the deployment, then launches and waits
// for the machine id, which later goes into channel names and dashboard commands. The polling flow
// uses named channels; the websocket flow is chosen by a key in the login details file and is
// judged mostly by the requests the dashboard's database got. Because the daemon works in its own
// time, checks poll until a deadline, and counts are taken before an action so that older trace
// lines or records are not mistaken for its result.
const std::string kPassword = "s3cret&pw";

class RemoteManagementThroughTheDaemon : public remotetest::DashboardThroughTheDaemon {
 protected:
  // The same constant goes to the fixture here, to the sim's --user argument and to signIn, and it
  // is the text the traces are searched for. All of these have to agree: a second spelling would
  // either break the sign-in or make the leak checks look for a password that was not in use.
  RemoteManagementThroughTheDaemon() : DashboardThroughTheDaemon(kPassword) {}

  void SetUp() override {
    DashboardThroughTheDaemon::SetUp();
    // A skip or a failed ASSERT in the base SetUp returns from that function alone, not from this
    // one. Without this check the lines below would go on with a home and a tree that may not have
    // been set up.
    if (IsSkipped() || HasFatalFailure()) return;
    // The account's own documents, made as the account.
    ASSERT_TRUE(plomartest::writeAccountFile(home, tree + "/report.txt", "quarterly numbers", 0644));
    // The two texts are 17 and 5 bytes long, and the size tests expect their sum, 22, so a change
    // to either text has to be repeated there. This file sits in a folder of its own, so that an
    // exclusion of sub can be seen: report.txt is stored and notes.md is not.
    ASSERT_TRUE(plomartest::writeAccountFile(home, tree + "/sub/notes.md", "notes", 0644));
    signIn(home, user, kPassword, {{"Plan", "Business"}});
  }

  // Commands are handed out twice under one sequence number.
  std::vector<std::string> simArguments() const override {
    // The once-only checks rest on this option: one queued command raises the sim's handedOut
    // count by two, while the daemon must show a single start or a single received line for it.
    return {"--user", user + ":" + kPassword, "--repeat-commands"};
  }

  // The daemon trusts `caFile` and finds the dashboard on the sim's port. The fixture recorded a
  // start just now: a short restart guard keeps that from holding the sessions back for long.
  void deployment(const std::string& caFile, const std::optional<std::string>& restartGuard = "1") {
    Value more = Value::dictionary({{"RemoteTokenRetrySeconds", "1"}});
    // Passing nullopt leaves the key out altogether, which is different from leaving out the
    // argument: the daemon then uses its own default guard. Only the restart guard test does this,
    // in its first case.
    if (restartGuard) more["RemoteRestartGuardSeconds"] = *restartGuard;
    ASSERT_NO_FATAL_FAILURE(writeDeployment(caFile, more));
  }

  // The sim's registration of this machine and profile; its machine id.
  std::string waitForMachine(std::chrono::seconds wait = onlinebackuptest::kWait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      // The sim is asked again on each round because registrations arrive at any time. An answer
      // that is not an object counts as no machines yet, and an object without the key works too:
      // indexing it adds a null, and a loop over null runs zero times. A record qualifies by its
      // websocket type, or by a trace line in which the daemon itself registered exactly this id,
      // user and profile.
      json list = control({"machines"});
      if (list.is_object())
        for (const json& m : list["machines"])
          // The administrator console registers the profile too; the session's own registration counts.
          if (m.value("user", "") == user && m.value("pname", "") == profile &&
              (m.value("type", "") == "websocket" ||
               occurrences("RemoteTraceFile", "Registering MacID: " + m.value("mid", "") + " User: " + user +
                                                  " Profile: " + profile) > 0))
            return m.value("mid", "");
      std::this_thread::sleep_for(200ms);
    }
    // An empty id means the time ran out. Callers assert on it at once, because an empty id would
    // still build well-formed but wrong channel names; the test with the database down instead
    // passes a wait of one second and expects the empty result.
    return {};
  }

  // Collects bare file names, so the same name in two folders counts once and nothing is said
  // about content or place. With the error code overloads a store that does not exist yet gives an
  // empty set instead of an exception, and a folder that vanishes during the scan ends the loop.
  std::set<std::string> storedFiles() const {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(store, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file()) out.insert(it->path().filename().string());
    return out;
  }

  bool waitForStored(const std::string& name) const {
    // Twice the usual wait, since a whole backup has to run before the file appears. A true result
    // means that a file of this name exists somewhere in the store; the caller has to make sure
    // that no earlier backup could have put it there.
    const auto deadline = std::chrono::steady_clock::now() + 2 * onlinebackuptest::kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (storedFiles().count(name)) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // How many online-set records of the profile the dashboard's database got.
  std::size_t setRecords() {
    // Counts records and not requests, as one request can carry several records in its content
    // array. Each comparison adds 0 or 1, and is_object comes first because value() throws on
    // anything but an object. Both loops run over copies returned by value(), so they do not point
    // into the answer after that temporary is gone.
    std::size_t n = 0;
    for (const json& r : control({"db-requests", "backupset"}).value("requests", json::array()))
      for (const json& record : r["request"].value("content", json::array()))
        n += record.is_object() && record.value("bkpsetname", "") == "Default BackupSet_" + profile;
    return n;
  }
};

// The whole polling flow in one run: register, open a browser's channels, start a backup and find
// its files in the store. Three starts are queued on one channel, but just the last one names both
// this account and this profile's set, so one start line shows that the other two were dropped.
TEST_F(RemoteManagementThroughTheDaemon, TheMachineRegistersAndABackupStartedFromTheDashboardLandsInTheStore) {
  ASSERT_NO_FATAL_FAILURE(deployment(sim->caFile()));
  ASSERT_NO_FATAL_FAILURE(launch());
  const std::string mid = waitForMachine();
  ASSERT_FALSE(mid.empty()) << trace("RemoteTraceFile");

  // A browser that shows this machine and profile: alive marks and the browser's channels.
  ASSERT_TRUE(control({"browser", user, "B1", mid + profile}).value("ok", false));
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "Start operation channels for browser: B1")) << trace("RemoteTraceFile");
  // Starts aimed at another profile's set, or at another account, on this browser's channel.
  const std::string progress = user + mid + profile + "B1_progress";
  // Both foreign starts go in ahead of the valid one, so a daemon that obeyed them could show more
  // than one start line by the time the count is taken. The first differs in the set's name, the
  // second names the right set but another username, so each check of the daemon is met on its
  // own.
  ASSERT_TRUE(control({"queue", progress, "<item backupsetname=\"Default BackupSet_bob\"/>"}).contains("seq"));
  ASSERT_TRUE(control({"queue", progress,
                       "<item backupsetname=\"Default BackupSet_" + profile + "\" username=\"other\"/>"})
                  .contains("seq"));
  json queued = control({"start-backup", user, mid, profile, "B1"});
  ASSERT_TRUE(queued.contains("seq")) << queued.dump();
  EXPECT_TRUE(waitForStored("report.txt")) << trace("RemoteTraceFile") << traces();
  EXPECT_TRUE(waitForStored("notes.md"));
  // Three commands, each handed out twice, make up to six deliveries on this channel, and exactly
  // one may start a backup. The count therefore covers both the repeated sequence number and the
  // foreign targets.
  EXPECT_EQ(occurrences("RemoteTraceFile", "Progress channel. Online Backup Start."), 1u);

  const auto deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
  while (pushed(user + mid + profile + "_sysalive").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(200ms);
  const std::vector<std::string> alive = pushed(user + mid + profile + "_sysalive");
  // This has to be an ASSERT, since back() on an empty vector is undefined and the loop above also
  // ends when its time runs out.
  ASSERT_FALSE(alive.empty());
  EXPECT_TRUE(platform::text::startsWith(alive.back(), "<item alivetime=\"")) << alive.back();

  // Neither the password nor any server-time token the session held reaches a trace.
  const std::string traced = allTraces();
  EXPECT_EQ(traced.find(kPassword), std::string::npos);
  // The encrypted form is searched for as well as the plain one: a trace that shows the stored
  // form of the password would pass the check above.
  EXPECT_EQ(traced.find(*NSStringHalvernExtension::encryptedString(kPassword)), std::string::npos);
  // The session's tokens are derived from a server time the test does not know, so it builds the
  // token for every second from 600 before now to 600 after, 1201 candidates, and looks for each
  // in the traces. The ASSERT ends the test at the first hit and reports which second matched.
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  for (long long t = now - 600; t <= now + 600; ++t)
    ASSERT_EQ(traced.find(urlEncode::encryptServerTime(std::to_string(t))), std::string::npos) << t;
}

// CPU seconds the process has used (user and system).
double cpuSeconds(int pid) {
  const std::string stat = plomartest::readWholeFile("/proc/" + std::to_string(pid) + "/stat");
  // The second field of the stat line is the command name in parentheses, and that name may itself
  // hold spaces or a closing parenthesis. Cutting at the last parenthesis keeps the field numbers
  // right; skipping two characters passes it and the blank, so the first word read is field 3. A
  // line without a parenthesis, as when the process is gone, gives -1.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 14 and 15 are the user and system time in clock ticks, so the loop counts from 3 and
  // stops there. With 100 ticks a second, 150 user ticks and 50 system ticks give 2.0 seconds.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A backup is started, the dashboard is taken away and brought back, and a second backup is
// started. Two things are watched: the CPU the daemon spends while nobody answers, and that the
// first command does not run again when the sim returns with its old state.
TEST_F(RemoteManagementThroughTheDaemon, ADashboardThatGoesAwayIsWaitedForQuietlyAndNoCommandRunsTwice) {
  ASSERT_NO_FATAL_FAILURE(deployment(sim->caFile()));
  ASSERT_NO_FATAL_FAILURE(launch());
  const std::string mid = waitForMachine();
  ASSERT_FALSE(mid.empty()) << trace("RemoteTraceFile");
  ASSERT_TRUE(control({"browser", user, "B1", mid + profile}).value("ok", false));
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "Start operation channels for browser: B1")) << trace("RemoteTraceFile");
  const std::string progress = user + mid + profile + "B1_progress";
  // Every command is handed out twice under one sequence number; each runs once.
  auto allHandedOut = [&](int commands) {
    const auto deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      // Done means that the queue is empty and each command went out at least twice, so two
      // commands need a handedOut of 4. The defaults 1 and 0 make an answer without these fields
      // count as not done, where the opposite defaults could end the wait too early.
      json read = control({"read", progress});
      if (read.value("queued", 1) == 0 && read.value("handedOut", 0) >= 2 * commands) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  };
  ASSERT_TRUE(control({"start-backup", user, mid, profile, "B1"}).contains("seq"));
  ASSERT_TRUE(waitForStored("report.txt")) << trace("RemoteTraceFile");
  // The sim must not stop before the second delivery of the first command. Otherwise that copy
  // would still be pending at the restart, and the test would no longer show that a command
  // already delivered in full stays done.
  ASSERT_TRUE(allHandedOut(1));

  // Down: the loops fail and wait longer each time; the daemon stays quiet meanwhile.
  const std::size_t before = occurrences("RemoteTraceFile", "while monitoring browsers");
  sim->stop();
  const double cpuAtStop = cpuSeconds(daemon->pid());
  const auto stoppedAt = std::chrono::steady_clock::now();
  // The number given to waitForTrace is how many matching lines to look past. The first wait thus
  // ends with the second new failure and the next one with the third, so the CPU measurement spans
  // several retries and the pauses between them. The long limit allows for pauses that grow.
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "while monitoring browsers", before + 1, 120s));
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "while monitoring browsers", before + 2, 120s));
  const double busy = cpuSeconds(daemon->pid()) - cpuAtStop;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - stoppedAt).count();
  // The limit is a share of the time that really passed: over 20 seconds of outage the daemon may
  // use less than 1 CPU second. A loop that retried without a pause would use close to a full core
  // and miss the limit by far, however long the outage lasted.
  EXPECT_LT(busy, 0.05 * elapsed) << busy << " CPU seconds in " << elapsed;

  // Back on the same port and state: the next start is taken once, the first never again.
  std::string error;
  ASSERT_TRUE(sim->start(&error)) << error;
  ASSERT_TRUE(control({"start-backup", user, mid, profile, "B1"}).contains("seq"));
  // One start line is already there from the first backup, so the wait looks past it. Its 300
  // seconds leave room for a channel loop that is still in a long pause when the dashboard
  // returns.
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "Progress channel. Online Backup Start.", 1, 300s))
      << trace("RemoteTraceFile");
  ASSERT_TRUE(allHandedOut(2));
  EXPECT_EQ(occurrences("RemoteTraceFile", "Progress channel. Online Backup Start."), 2u) << trace("RemoteTraceFile");
}

// Two commands on two different channels, with the server taken away between the handling of the
// request and the next read. What is tested is that the daemon still knows the sequence numbers it
// has handled once it can read again.
TEST_F(RemoteManagementThroughTheDaemon, ARequestAndAWebsockCommandAreEachHandledOnceAcrossADashboardRestart) {
  ASSERT_NO_FATAL_FAILURE(deployment(sim->caFile()));
  ASSERT_NO_FATAL_FAILURE(launch());
  const std::string mid = waitForMachine();
  ASSERT_FALSE(mid.empty()) << trace("RemoteTraceFile");
  ASSERT_TRUE(control({"browser", user, "B1", mid + profile}).value("ok", false));
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "Request channel Start.")) << trace("RemoteTraceFile");
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "Websock channel Start.")) << trace("RemoteTraceFile");
  // Each is handed out twice under one sequence number (the sim repeats commands); the server
  // goes away right after the request was handled, before its next read.
  ASSERT_TRUE(control({"command", user, mid, profile, "B1", "info", "cmd=getsystime"}).contains("seq"));
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "getsystime")) << trace("RemoteTraceFile");
  ASSERT_TRUE(control({"command", user, mid, profile, "B1", "archivecleanup", "arch_cleanup_checked=0"}).contains("seq"));
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "Request channel:  string received:")) << trace("RemoteTraceFile");
  sim->stop();
  // The count is taken after the sim stopped, and two further failures are awaited. That proves
  // that the request loop really met the outage, rather than the sim coming back before the loop
  // made its next read.
  const std::size_t failures = occurrences("RemoteTraceFile", "while polling request channel");
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "while polling request channel", failures + 1, 120s));
  std::string error;
  ASSERT_TRUE(sim->start(&error)) << error;
  for (const std::string suffix : {"_req", "_websock"}) {
    const auto deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
    // The commands were queued before the restart, so the second copy may go out on either side of
    // it. Waiting until both channels report two deliveries is needed first: a count of one
    // received line proves nothing while the repeat is still to come.
    while (control({"read", user + mid + profile + "B1" + suffix}).value("handedOut", 0) < 2 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(200ms);
    // An exact 2, not at least 2: the repeat is the one extra delivery, and a higher number would
    // mean that the daemon asked for an old sequence number again after the restart.
    EXPECT_EQ(control({"read", user + mid + profile + "B1" + suffix}).value("handedOut", 0), 2) << suffix;
  }
  EXPECT_EQ(occurrences("RemoteTraceFile", "Request channel:  string received:"), 1u) << trace("RemoteTraceFile");
  EXPECT_EQ(occurrences("RemoteTraceFile", "Websock channel: string received:"), 1u) << trace("RemoteTraceFile");
}

// Checks that records the dashboard has not accepted are on disk before they are needed: the
// daemon is killed while they wait, and its successor must deliver them as well as its own.
TEST_F(RemoteManagementThroughTheDaemon, DashboardRecordsTheServerDidNotTakeSurviveAKilledDaemon) {
  ASSERT_NO_FATAL_FAILURE(deployment(sim->caFile()));
  // Refusal is switched on before the launch so that the first upload of the session already
  // fails. Switched on later, some of the five records could have gone out, and the journal would
  // not hold the full list compared below.
  ASSERT_TRUE(control({"refuse-pushes", "on"}).value("ok", false));
  ASSERT_NO_FATAL_FAILURE(launch());
  const std::string mid = waitForMachine();
  ASSERT_FALSE(mid.empty()) << trace("RemoteTraceFile");
  // The session-start upload was refused: its records (cleanup, the profile's online set,
  // schedule, settings, then the log) wait in the profile's journal.
  const std::string journal = platform::text::format(keys.value("RemoteDashboardQueuePath"), {user, profile});
  // The journal is read from disk on each call, so the same lambda serves while the daemon writes,
  // after it is killed and after its successor runs. A missing or unreadable file gives an empty
  // list, just as a journal without records does.
  auto types = [&] {
    std::vector<std::string> out;
    const std::optional<Value> j = platform::json::readFile(journal);
    if (j)
      for (const Value& r : (*j)["records"].asArray()) out.push_back(r["type"].toString());
    return out;
  };
  auto kept = [&] { return types().size(); };
  const auto deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
  // The log record is queued last, so its arrival at the end means that the list is complete. The
  // test for an empty list comes first because back() needs an element.
  while ((types().empty() || types().back() != "Log") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(200ms);
  const std::vector<std::string> waiting = types();
  ASSERT_EQ(waiting, (std::vector<std::string>{"ArchiveCleanup", "OnlineBackupSet", "Scheduler", "Settings", "Log"})) << trace("RemoteTraceFile");
  // Signal 9 cannot be caught, so the daemon gets no chance to save anything on the way out.
  // Whatever the next read finds was written while the records were waiting.
  daemon->kill(9);
  daemon->wait(5000ms);
  EXPECT_EQ(types(), waiting);

  // The next daemon's session sends the kept record before its own upload.
  ASSERT_TRUE(control({"refuse-pushes", "off"}).value("ok", false));
  std::error_code ec;
  // The killed daemon could not remove its port file, so the stale one is taken away before the
  // next start. The error code keeps a file that is already missing from throwing.
  fs::remove(keys.value("TCPPortFile"), ec);
  ASSERT_NO_FATAL_FAILURE(launch());
  const auto sent = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
  while (pushed(user + mid + "_log").size() < 2 && std::chrono::steady_clock::now() < sent) std::this_thread::sleep_for(200ms);
  // Two equal log records are expected: the one kept from the killed daemon and the one of the new
  // session. A single record would mean that the kept one was lost or replaced, a third that
  // something was sent twice.
  EXPECT_EQ(pushed(user + mid + "_log"), (std::vector<std::string>{"\r\n", "\r\n"})) << trace("RemoteTraceFile");
  while (kept() != 0 && std::chrono::steady_clock::now() < sent) std::this_thread::sleep_for(200ms);
  EXPECT_EQ(kept(), 0u);
}

TEST_F(RemoteManagementThroughTheDaemon, InTheWebsocketFlowTheMachineConnectsAndABackupStartedFromTheDashboardLandsInTheStore) {
  // The key remote_manage_websock_server is what selects the websocket flow; the polling tests
  // leave it out. It is part of the account's login details and is written before the launch, so
  // the session is in this flow from its start.
  writeUserFile("LoginDetailsFilePath", Value::dictionary({{"NuberoUsername", user},
                                                          {"serverName", "127.0.0.1"},
                                                          {"remote_manage_websock_server", "yes"}}));
  ASSERT_NO_FATAL_FAILURE(deployment(sim->caFile()));
  ASSERT_NO_FATAL_FAILURE(launch());
  const std::string mid = waitForMachine();
  ASSERT_FALSE(mid.empty()) << trace("RemoteTraceFile");
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "websocket is connected")) << trace("RemoteTraceFile");
  // The extra argument makes the sim send the start over the websocket. The browser id is still
  // part of the command, but no browser is opened here, as there are no browser channels to wait
  // for.
  json queued = control({"start-backup", user, mid, profile, "B1", "--websocket"});
  ASSERT_TRUE(queued.contains("seq")) << queued.dump();
  EXPECT_TRUE(waitForStored("report.txt")) << trace("RemoteTraceFile") << traces();
  EXPECT_EQ(occurrences("RemoteTraceFile", "Online Backup Started/"), 1u);
  // The machine registered in the dashboard database, and the session's log record reached its table.
  auto requests = [&](const std::string& table) { return control({"db-requests", table})["requests"]; };
  const auto deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
  while ((requests("logs").empty() || requests("userinformation").empty()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(requests("userinformation").empty()) << trace("RemoteTraceFile");
  // The start reads the account-status row first; the registration is the insert.
  json registration;
  // The loop runs to the end without a break, so the last insert is kept. If there is none, the
  // variable stays null, and the is_object check fails with the full list of requests in its
  // message.
  for (const json& r : requests("userinformation"))
    if (r["request"].value("channeltype", "") == "insert") registration = r["request"];
  ASSERT_TRUE(registration.is_object()) << requests("userinformation").dump();
  EXPECT_EQ(registration.value("mid", ""), mid);
  EXPECT_EQ(registration["content"][0].value("ver", ""), "qarn006");
  EXPECT_FALSE(requests("logs").empty()) << trace("RemoteTraceFile");
  EXPECT_EQ(trace("RemoteTraceFile").find(kPassword), std::string::npos);
}

// The dashboard's database is out of service when the daemon starts: the registration gets no
// answer and the dashboard refuses the notify websocket of the unregistered machine. Once the
// database is back, the next reconnect registers the machine first and the websocket connects.
TEST_F(RemoteManagementThroughTheDaemon, InTheWebsocketFlowADatabaseDownAtStartIsRegisteredWithOnceItIsBack) {
  // The order of the steps makes this test: the database goes down after the deployment and before
  // the launch, so the very first registration is lost. The machine can then appear only if the
  // daemon registers again when it reconnects.
  writeUserFile("LoginDetailsFilePath", Value::dictionary({{"NuberoUsername", user},
                                                          {"serverName", "127.0.0.1"},
                                                          {"remote_manage_websock_server", "yes"}}));
  ASSERT_NO_FATAL_FAILURE(deployment(sim->caFile()));
  ASSERT_TRUE(control({"db-mode", "down"}).value("ok", false));
  ASSERT_NO_FATAL_FAILURE(launch());
  // The websocket is tried, refused, and tried again while the database is down.
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "Reconnecting websocket")) << trace("RemoteTraceFile");
  // A reconnect has been traced by now, so one second is enough to see that the attempts left no
  // registration behind. Without this check a machine that had registered in spite of the outage
  // would make the rest of the test pass for nothing.
  EXPECT_TRUE(waitForMachine(1s).empty());

  ASSERT_TRUE(control({"db-mode", "answer"}).value("ok", false));
  const std::string mid = waitForMachine(60s);
  ASSERT_FALSE(mid.empty()) << trace("RemoteTraceFile");
  // The websocket the dashboard now keeps carries its commands.
  json queued = control({"start-backup", user, mid, profile, "B1", "--websocket"});
  ASSERT_TRUE(queued.contains("seq")) << queued.dump();
  EXPECT_TRUE(waitForStored("report.txt")) << trace("RemoteTraceFile") << traces();
}

// A dashboard policy in the websocket flow: the first only records its times; a newer one sets
// the throttle in the daemon preference file and a schedule that the daemon's runner starts at
// its time; an older one changes nothing.
TEST_F(RemoteManagementThroughTheDaemon, InTheWebsocketFlowANewerPolicyReachesTheDaemonFilesAndItsScheduleRunsAtItsTime) {
  // Three policies with the times 100, 200 and 150 go to one profile. The first is recorded, the
  // second is newer and takes effect, and the third is newer than the first but older than the
  // last one accepted, so it must change nothing.
  writeUserFile("LoginDetailsFilePath", Value::dictionary({{"NuberoUsername", user},
                                                          {"serverName", "127.0.0.1"},
                                                          {"remote_manage_websock_server", "yes"}}));
  ASSERT_NO_FATAL_FAILURE(deployment(sim->caFile()));
  ASSERT_NO_FATAL_FAILURE(launch());
  const std::string mid = waitForMachine();
  ASSERT_FALSE(mid.empty()) << trace("RemoteTraceFile");
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "websocket is connected")) << trace("RemoteTraceFile");

  // A policy field is not a nested object but a string that itself holds JSON. For time 100 and
  // value 20 the result is the text {"time":100,"value":"20"}, and the outer dump then escapes its
  // quotes once more. Leaving out the inner dump would send a different shape.
  const auto field = [](long long time, const std::string& value) {
    return json({{"time", time}, {"value", value}}).dump();
  };
  const auto policy = [&](long long time, const std::string& throttle, const std::string& runAt) {
    // json::array is spelled out because a braced list whose elements are all pairs starting with
    // a string turns into an object. The settings and the schedule both have to stay arrays with
    // one object in each.
    return json({{"settings", json::array({{{"slide_throttle", field(time, throttle)}}})},
                 {"scheduler", json::array({{{"bksetname", "Default BackupSet"},
                                             {"freq", field(time, "1234567")},
                                             {"nxttrftime", field(time, runAt)}}})}})
        .dump();
  };
  const platform::DateFormatter utc("MM-dd-yyyy HH:mm:ss", "en_US", "UTC");
  const auto runAt = [&](int seconds) {
    // The pattern holds whole seconds, so the fraction is cut off before the offset is added. The
    // formatter is set to UTC, which keeps the time that is sent independent of the machine's own
    // time zone.
    return utc.format(platform::Date{std::floor(platform::Date::now().secondsSince1970) + seconds});
  };
  const std::string prefs = keys.value("DeamonPreferencePath");
  // The preference file is read anew on each call and is keyed by the user. A missing file, user
  // or key comes out as an empty string, which is how the test tells a throttle that was not set
  // from one that was.
  const auto throttle = [&] {
    return platform::plist::readFile(prefs).value_or(Value())[user]["BandwidthThrottleKey"].toString();
  };
  const std::string acceptance = platform::text::format(keys.value("WebsockPropagationDetails"), {home});
  const auto accepted = [&](const char* field) {
    return platform::plist::readFile(acceptance).value_or(Value())[user][field].toInt();
  };
  // Polls until the recorded time is exactly the awaited one and then reads once more, so a record
  // written during the last pause still counts. The awaited time must differ from the one recorded
  // before, or the wait would end at once.
  const auto waitForAccepted = [&](const char* field, long long time) {
    const auto deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
    while (accepted(field) != time && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    return accepted(field) == time;
  };

  ASSERT_TRUE(control({"policy", user, mid, profile, policy(100, "20", runAt(3600))}).contains("seq"));
  ASSERT_TRUE(waitForAccepted("slide_throttle", 100)) << trace("RemoteTraceFile");
  EXPECT_EQ(throttle(), "");  // the first policy is only recorded

  ASSERT_TRUE(control({"policy", user, mid, profile, policy(200, "35", runAt(20))}).contains("seq"));
  // The run time is sent as nxttrftime but its acceptance is recorded under nxttrftimeDB. The wait
  // is on the schedule's entry, and the throttle from the settings part of the same policy is
  // expected to be in place by then.
  ASSERT_TRUE(waitForAccepted("nxttrftimeDB", 200)) << trace("RemoteTraceFile");
  EXPECT_EQ(throttle(), "35");
  struct stat st {};
  ASSERT_EQ(::stat(prefs.c_str(), &st), 0);
  // The preference file of the daemon must give nothing to other users: the last three permission
  // bits all have to be clear. Modes 0640 and 0600 would pass, 0644 would not.
  EXPECT_EQ(st.st_mode & 0007, 0u);
  // The acceptance record can be written before the schedule store is.
  SchedulesArchive::Items items;
  // The loop's step does the sleeping and its condition ends it at the first item found. An
  // archive that cannot be read yet is treated as an empty one, so the file being absent for a
  // moment does not fail the test.
  for (const auto deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
       items.empty() && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms))
    items = SchedulesArchive::forAccount(profile).read().value_or(SchedulesArchive::Items{});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].username, user + ": " + profile);
  // The policy gave the frequency as the digits 1 to 7, and the store must hold this as the daily
  // kind rather than as a list of days.
  EXPECT_EQ(items[0].frequency, NuberoScheduleItem::kDaily);

  ASSERT_TRUE(control({"policy", user, mid, profile, policy(150, "90", runAt(7200))}).contains("seq"));
  // Nothing is meant to change, so there is no new state to wait for. The trace has to show that
  // the third policy was parsed, both as a whole and in its schedule part, before the old throttle
  // and items are compared; without these waits the comparison could run before the daemon had
  // even seen it.
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "Parse Websock propagationData for User", 2)) << trace("RemoteTraceFile");
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "Parse Websock SCHEDULER propagationData", 2)) << trace("RemoteTraceFile");
  EXPECT_EQ(throttle(), "35");
  EXPECT_EQ(SchedulesArchive::forAccount(profile).read().value_or(SchedulesArchive::Items{}), items);

  // The daemon's schedule runner starts the job at its time.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  const char* const kStarted = "Start Core Operation with type: ScheduleStartType";
  // The job was set 20 seconds ahead, and the test has already used part of that time, so the
  // limit of 120 seconds leaves plenty for the runner to notice it. The trace is read again on
  // each round.
  while (trace("InteractiveTraceFilePath").find(kStarted) == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(200ms);
  EXPECT_NE(trace("InteractiveTraceFilePath").find(kStarted), std::string::npos) << trace("ScheduleTraceFilePath");
}

// An exclusion set on the dashboard keeps its folder out of the next backup started there.
TEST_F(RemoteManagementThroughTheDaemon, InTheWebsocketFlowAnExclusionSetOnTheDashboardKeepsItsFolderOutOfTheNextBackup) {
  writeUserFile("LoginDetailsFilePath", Value::dictionary({{"NuberoUsername", user},
                                                          {"serverName", "127.0.0.1"},
                                                          {"remote_manage_websock_server", "yes"}}));
  ASSERT_NO_FATAL_FAILURE(deployment(sim->caFile()));
  ASSERT_NO_FATAL_FAILURE(launch());
  const std::string mid = waitForMachine();
  ASSERT_FALSE(mid.empty()) << trace("RemoteTraceFile");
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "websocket is connected")) << trace("RemoteTraceFile");
  const auto policy = [&](long long time) {
    // An excluded folder is written as its path followed by /1 and a line break. The folder here
    // is sub, which holds notes.md but not report.txt.
    const std::string value = tree + "/sub/1\r\n";
    return json({{"settings", json::array({{{"lst_fullexclude", json({{"time", time}, {"value", value}}).dump()}}})}}).dump();
  };
  const std::string acceptance = platform::text::format(keys.value("WebsockPropagationDetails"), {home});
  const auto accepted = [&] {
    return platform::plist::readFile(acceptance).value_or(Value())[user]["lst_fullexclude"].toInt();
  };
  // The first policy only leaves its time behind, the second takes effect. Each is awaited before
  // the next is sent, so the daemon has surely recorded 100 when it compares 200 with it.
  for (long long time : {100, 200}) {
    ASSERT_TRUE(control({"policy", user, mid, profile, policy(time)}).contains("seq"));
    const auto deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
    while (accepted() != time && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(accepted(), time) << trace("RemoteTraceFile");
  }
  // Looks past one settings line to the second, so the policy that applies has been parsed before
  // the backup starts. A backup started earlier could still carry the folder.
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "Parse Websock SETTINGS propagationData", 1)) << trace("RemoteTraceFile");
  json queued = control({"start-backup", user, mid, profile, "B1", "--websocket"});
  ASSERT_TRUE(queued.contains("seq")) << queued.dump();
  EXPECT_TRUE(waitForStored("report.txt")) << trace("RemoteTraceFile") << traces();
  // report.txt has shown that the backup ran and reached the store, so the missing name points to
  // the exclusion and not to a backup that did nothing.
  EXPECT_EQ(storedFiles().count("notes.md"), 0u);
}

// The same for a deduplicating account whose walk has already catalogued the folder: the change
// refreshes the catalogue's skips and walks the set again, so the next backup leaves it out.
TEST_F(RemoteManagementThroughTheDaemon, InTheWebsocketFlowAnExclusionOfADedupAccountWalksTheSetAgainAndTheBackupLeavesItOut) {
  writeUserFile("LoginDetailsFilePath", Value::dictionary({{"NuberoUsername", user},
                                                          {"serverName", "127.0.0.1"},
                                                          {"remote_manage_websock_server", "yes"}}));
  writeUserFile("UserInfoPath", Value::dictionary({{"dedup", "on"}}));
  writeUserFile("DeduplicationSettingFilePath", Value::dictionary({{"deduplicationEnabled", true}}));
  // Three files make the account a deduplicating one: its user information, its dedup settings and
  // the numbered order of its set, with the tree as item 0. All are in place before the launch.
  writeUserFile("DedupBackupsetOrder", Value::dictionary({{"0", tree}}));
  ASSERT_NO_FATAL_FAILURE(deployment(sim->caFile()));
  ASSERT_NO_FATAL_FAILURE(launch());
  const std::string mid = waitForMachine();
  ASSERT_FALSE(mid.empty()) << trace("RemoteTraceFile");
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "websocket is connected")) << trace("RemoteTraceFile");
  // The walk catalogues the whole tree first.
  ASSERT_TRUE(app.sendMessage("Enumeration", Value::dictionary({{"type", "NormalEnumeration"}, {"UserName", user},
                                                                {"Profile", profile}})));
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "Push Size CalCulation details for user:" + user, 0, 2 * onlinebackuptest::kWait))
      << trace("DaemonTraceFilePath");
  // Counted after the first walk has ended, so the wait further down can be met only by a walk
  // that the exclusion caused. This first walk is needed: it puts sub in the catalogue, and the
  // test is about getting it out again.
  const std::size_t walks = occurrences("RemoteTraceFile", "Push Size CalCulation details for user:" + user);
  const auto policy = [&](long long time) {
    const std::string value = tree + "/sub/1\r\n";
    return json({{"settings", json::array({{{"lst_fullexclude", json({{"time", time}, {"value", value}}).dump()}}})}}).dump();
  };
  // Both policies are sent without waiting in between. The trace line awaited next speaks of a
  // change that was observed, which belongs to the second, since the first is merely recorded.
  for (long long time : {100, 200}) ASSERT_TRUE(control({"policy", user, mid, profile, policy(time)}).contains("seq"));
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "Exclude change observed from remote")) << trace("RemoteTraceFile");
  // The set is walked again with the exclusion.
  EXPECT_TRUE(waitForTrace("RemoteTraceFile", "Push Size CalCulation details for user:" + user, walks,
                           2 * onlinebackuptest::kWait))
      << trace("DaemonTraceFilePath");
  json queued = control({"start-backup", user, mid, profile, "B1", "--websocket"});
  ASSERT_TRUE(queued.contains("seq")) << queued.dump();
  EXPECT_TRUE(waitForStored("report.txt")) << trace("RemoteTraceFile") << traces();
  EXPECT_EQ(storedFiles().count("notes.md"), 0u) << traces();
}

// The CPU switch of a deduplicating account set on the dashboard turns its deduplication off in
// the account's dedup settings, and the daemon takes the account through its deduplication check.
TEST_F(RemoteManagementThroughTheDaemon, InTheWebsocketFlowTheCpuSwitchOfADedupAccountTurnsDeduplicationAndTheDaemonFollows) {
  writeUserFile("LoginDetailsFilePath", Value::dictionary({{"NuberoUsername", user},
                                                          {"serverName", "127.0.0.1"},
                                                          {"dedup_enabled", true},
                                                          {"remote_manage_websock_server", "yes"}}));
  writeUserFile("UserInfoPath", Value::dictionary({{"dedup", "on"}}));
  // The starting state is the opposite of what is expected later: OptimizeCpu is off and
  // deduplication is on. The single value 1 sent for chk_optcpu has to turn both around, so
  // neither check can pass on the state written here.
  writeUserFile("DeduplicationSettingFilePath", Value::dictionary({{"OptimizeCpu", false}, {"deduplicationEnabled", true}}));
  ASSERT_NO_FATAL_FAILURE(deployment(sim->caFile()));
  ASSERT_NO_FATAL_FAILURE(launch());
  const std::string mid = waitForMachine();
  ASSERT_FALSE(mid.empty()) << trace("RemoteTraceFile");
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "websocket is connected")) << trace("RemoteTraceFile");
  // The start of the daemon may leave such lines as well, so they are counted before the policy
  // goes out. A later line then belongs to the check that the policy caused.
  const std::size_t checks = occurrences("DaemonTraceFilePath", "Calling cancelAllServerDBDownloadOperation method");
  const auto policy = [&](long long time) {
    return json({{"settings", json::array({{{"chk_optcpu", json({{"time", time}, {"value", "1"}}).dump()}}})}}).dump();
  };
  // The first policy of a profile is only recorded; the newer one applies.
  for (long long time : {100, 200}) ASSERT_TRUE(control({"policy", user, mid, profile, policy(time)}).contains("seq"));
  const std::string dedup = userFilePath("DeduplicationSettingFilePath");
  const auto deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
  while (!platform::plist::readFile(dedup).value_or(Value())["OptimizeCpu"].toBool() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  // Read once after the wait, so both values come from the same version of the file. Reading it
  // separately for each check could mix the states before and after a write.
  const Value settings = platform::plist::readFile(dedup).value_or(Value());
  EXPECT_TRUE(settings["OptimizeCpu"].toBool()) << trace("RemoteTraceFile");
  EXPECT_FALSE(settings["deduplicationEnabled"].toBool());
  EXPECT_TRUE(waitForTrace("DaemonTraceFilePath", "Calling cancelAllServerDBDownloadOperation method", checks))
      << trace("DaemonTraceFilePath");
}

// A backup set the dashboard sets in the websocket flow waits for its sizes in the size files the
// daemon's size run reads; the run measures it, and the set record the daemon then pushes to the
// dashboard's database carries what the run wrote.
TEST_F(RemoteManagementThroughTheDaemon, InTheWebsocketFlowASetFromTheDashboardIsSizedAndItsPushedRecordCarriesTheSizes) {
  writeUserFile("LoginDetailsFilePath", Value::dictionary({{"NuberoUsername", user},
                                                          {"serverName", "127.0.0.1"},
                                                          {"remote_manage_websock_server", "yes"}}));
  ASSERT_NO_FATAL_FAILURE(deployment(sim->caFile()));
  // The same account details are handed to launch below, so this has to come after the deployment
  // and before the start. An empty result ends the test, since the run that measures the set could
  // not be expected then.
  const std::map<std::string, std::string> console = plomartest::accountAtTheConsole(keys, profile);
  ASSERT_FALSE(console.empty());
  ASSERT_NO_FATAL_FAILURE(launch(console));
  const std::string mid = waitForMachine();
  ASSERT_FALSE(mid.empty()) << trace("RemoteTraceFile");
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "websocket is connected")) << trace("RemoteTraceFile");
  const auto policy = [&](long long time) {
    // The dashboard names the folder without a leading path, as Documents, while the results are
    // looked up under the full path in tree. The daemon therefore has to resolve the name against
    // the account's home. The set's name changes too: it is sent with the ending _MAC and comes
    // back in the records with the profile's name.
    const json value = json::array({{{"path", "Documents"}, {"chk", "1"}}});
    return json({{"backupset", json::array({{{"bkpsetname", "Default BackupSet_MAC"},
                                             {"bkpcontent", json({{"time", time}, {"value", value}}).dump()}}})}})
        .dump();
  };
  // The first policy only records its times; the newer one sets the set.
  const std::string detailed = userFilePath("NewOnlineBackupsetSizePath");
  // The size files are keyed by the item's path. While the run has not written the item, or the
  // file does not exist, this gives a value that is not a dictionary, which the wait below takes
  // as not measured.
  const auto measured = [&] { return platform::plist::readFile(detailed).value_or(Value())[tree]; };
  for (long long time : {100, 200}) ASSERT_TRUE(control({"policy", user, mid, profile, policy(time)}).contains("seq"));
  // The run writes the detailed file first and the plain one after it.
  const auto plain = [&] { return platform::plist::readFile(userFilePath("BackupsetSizePath")).value_or(Value())[tree]; };
  auto deadline = std::chrono::steady_clock::now() + 2 * onlinebackuptest::kWait;
  // Both files are awaited because they are written one after the other. In the plain file the
  // text -- means that the size is still open, so the item being there is not enough; a string
  // with another content is needed.
  while (!(measured().isDictionary() && plain().isString() && plain().toString() != "--") &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(200ms);
  const Value sizes = measured();
  ASSERT_TRUE(sizes.isDictionary()) << plomartest::readWholeFile(detailed) << trace("DaemonTraceFilePath");
  EXPECT_GT(sizes["fileSize"].toInt(), 0) << platform::json::serialize(sizes);
  // The two files hold the same size in different forms, a number inside the detailed entry and a
  // bare string in the plain file, so the number is turned into text for the comparison.
  EXPECT_EQ(plain().toString(), std::to_string(sizes["fileSize"].toInt()));

  // The set's record as the dashboard's database got it, once the desktop application says the set changed.
  ASSERT_TRUE(app.sendMessage("RemoteManage", Value::dictionary({{"ChannelType", "OnlineBackupSet"},
                                                                 {"Profile", profile},
                                                                 {"UserName", user}})));
  const auto pushedEntry = [&]() -> json {
    // The answer is kept in a variable because indexing gives a reference into it; a loop straight
    // over the indexed temporary could outlive what it refers to.
    const json requests = control({"db-requests", "backupset"});
    for (const json& r : requests["requests"])
      for (const json& record : r["request"].value("content", json::array())) {
        if (record.value("bkpsetname", "") != "Default BackupSet_" + profile) continue;
        // The content of a set's record is a string holding JSON. With exceptions off a text that
        // cannot be parsed gives a discarded value, which is not an array and is skipped. An entry
        // counts once it has a size, and its path carries a closing slash that tree does not have.
        // Null as the result means that no such record has arrived yet.
        const json entries = json::parse(record.value("bkpcontent", "[]"), nullptr, false);
        if (!entries.is_array()) continue;
        for (const json& e : entries)
          if (e.value("path", "") == tree + "/" && !e.value("size", "").empty()) return e;
      }
    return json();
  };
  deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
  while (pushedEntry().is_null() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);
  const json entry = pushedEntry();
  ASSERT_FALSE(entry.is_null()) << control({"db-requests", "backupset"}).dump() << trace("RemoteTraceFile");
  EXPECT_EQ(entry.value("size", ""), sizes["fileSize"].toString()) << entry.dump();
  EXPECT_EQ(entry.value("count", ""), sizes["fileCount"].toString()) << entry.dump();
}

// The dashboard replaces the online set (a newer policy): it may set what the account itself may
// back up. A readable folder outside the home and the volumes stays in the set; a root-only folder
// is left out, and the dashboard's database gets the set's record as kept.
TEST_F(RemoteManagementThroughTheDaemon, InTheWebsocketFlowASetFromTheDashboardKeepsWhatTheAccountMayReadAndTellsTheDashboardTheRest) {
  writeUserFile("LoginDetailsFilePath", Value::dictionary({{"NuberoUsername", user},
                                                          {"serverName", "127.0.0.1"},
                                                          {"remote_manage_websock_server", "yes"}}));
  // The way to the homes is open, as /home is; the home belongs to its account.
  ::chmod(keys.path("").c_str(), 0755);
  ::chmod(keys.homeRoot().c_str(), 0755);
  // Two folders outside the home that differ in their access: the first is open to everyone with
  // mode 0755, the second is closed to all but its owner with 0700. They are made by the test's
  // own process and not as the account.
  const std::string shared = keys.path("srv-data"), closed = keys.path("root-only");
  fs::create_directories(shared);
  fs::create_directories(closed);
  ::chmod(shared.c_str(), 0755);
  ::chmod(closed.c_str(), 0700);
  ASSERT_TRUE(plomartest::writeWholeFile(shared + "/shared.txt", "for everyone"));
  ::chmod((shared + "/shared.txt").c_str(), 0644);
  ASSERT_TRUE(plomartest::writeWholeFile(closed + "/secret.txt", "root only"));
  // Gives the home to an unprivileged account, so that the daemon has to judge the paths by that
  // account's rights. It comes after the login details were written, so that file changes hands
  // too. lchown changes a link itself and not its target, and the home is done separately because
  // the iterator visits just what is below it.
  for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it)
    ASSERT_EQ(::lchown(it->path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::lchown(home.c_str(), 65534, 65534), 0);

  ASSERT_NO_FATAL_FAILURE(deployment(sim->caFile()));
  ASSERT_NO_FATAL_FAILURE(launch());
  const std::string mid = waitForMachine();
  ASSERT_FALSE(mid.empty()) << trace("RemoteTraceFile");
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "websocket is connected")) << trace("RemoteTraceFile");
  const auto policy = [&](long long time) {
    // Three paths are offered and two may stay: the account's own tree and the open folder. The
    // closed folder is the last one, so the order of the first two can be compared as sent.
    const json value = json::array({{{"path", tree}, {"chk", "1"}}, {{"path", shared}, {"chk", "1"}},
                                    {{"path", closed}, {"chk", "1"}}});
    return json({{"backupset", json::array({{{"bkpsetname", "Default BackupSet_MAC"},
                                             {"bkpcontent", json({{"time", time}, {"value", value}}).dump()}}})}})
        .dump();
  };
  // The first policy only records its times; the newer one replaces the set.
  const auto set = [&] { return platform::plist::readFile(userFilePath("BackupsetPath")).value_or(Value()); };
  for (long long time : {100, 200}) ASSERT_TRUE(control({"policy", user, mid, profile, policy(time)}).contains("seq"));
  auto deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
  while (set().size() != 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  // Compares the whole array, so the order is checked along with the choice. After a wait that
  // timed out this line still shows which paths were kept.
  EXPECT_EQ(set(), Value::array({tree, shared})) << trace("RemoteTraceFile");

  // The dashboard's database keeps the set's record, as kept; the refusal is traced.
  EXPECT_TRUE(waitForTrace("RemoteTraceFile", "Backup set paths refused for User: " + user + " Profile: " + profile + ": " + closed))
      << trace("RemoteTraceFile");
  // The set's record goes again after the change.
  EXPECT_TRUE(remotetest::waitUntil([&] { return setRecords() >= 2; }, onlinebackuptest::kWait))
      << control({"db-requests", "backupset"}).dump() << trace("RemoteTraceFile");
  // The refusal is told through the set's record and the trace; no request may go to a separate
  // failure table.
  EXPECT_TRUE(control({"db-requests", "backupsetfailure"})["requests"].empty());
}

// The dashboard replaced the set while the daemon was down: the set pulled at the next start keeps
// what the account may read, and the set's record as kept reaches the dashboard through the
// session that start makes.
TEST_F(RemoteManagementThroughTheDaemon, InTheWebsocketFlowASetPulledAtStartTellsTheDashboardWhatItRefused) {
  writeUserFile("LoginDetailsFilePath", Value::dictionary({{"NuberoUsername", user},
                                                          {"serverName", "127.0.0.1"},
                                                          {"remote_manage_websock_server", "yes"}}));
  ::chmod(keys.path("").c_str(), 0755);
  ::chmod(keys.homeRoot().c_str(), 0755);
  const std::string closed = keys.path("root-only");
  fs::create_directories(closed);
  ::chmod(closed.c_str(), 0700);
  for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it)
    ASSERT_EQ(::lchown(it->path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::lchown(home.c_str(), 65534, 65534), 0);
  ASSERT_NO_FATAL_FAILURE(deployment(sim->caFile()));
  ASSERT_NO_FATAL_FAILURE(launch());
  const std::string mid = waitForMachine();
  ASSERT_FALSE(mid.empty()) << trace("RemoteTraceFile");
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "websocket is connected")) << trace("RemoteTraceFile");
  // Builds the set's part of a policy from a time and a list of paths, so the policy sent to the
  // running daemon and the record put into the database have the same form. Only the time and the
  // paths differ: 100 with the tree, then 300 with the tree and the closed folder.
  const auto sets = [&](long long time, const std::vector<std::string>& paths) {
    json value = json::array();
    for (const std::string& p : paths) value.push_back({{"path", p}, {"chk", "1"}});
    return json::array({{{"bkpsetname", "Default BackupSet_MAC"},
                         {"bkpcontent", json({{"time", time}, {"value", value}}).dump()}}});
  };
  // A first policy makes the account known on the profile.
  ASSERT_TRUE(control({"policy", user, mid, profile, json({{"backupset", sets(100, {tree})}}).dump()}).contains("seq"));
  const std::string acceptance = platform::text::format(keys.value("WebsockPropagationDetails"), {home});
  // The account's entry must be on disk before the kill. Without it the record pulled at the next
  // start would itself be the first one for this account and would just have its time noted.
  ASSERT_TRUE(remotetest::waitUntil(
      [&] { return platform::plist::readFile(acceptance).value_or(Value())[user].isDictionary(); }, onlinebackuptest::kWait))
      << trace("RemoteTraceFile");
  daemon->kill(9);
  daemon->wait(5000ms);

  // Written straight into the dashboard's database while no daemon runs, so no websocket message
  // can carry it. Its time of 300 is newer than the accepted 100, which makes the next start take
  // it as a change.
  ASSERT_TRUE(control({"db-put", user, user, user, "backupset", sets(300, {tree, closed}).dump()}).value("ok", false));
  ASSERT_NO_FATAL_FAILURE(launch());
  EXPECT_TRUE(waitForTrace("RemoteTraceFile", "Backup set paths refused for User: " + user + " Profile: " + profile + ": " + closed))
      << trace("RemoteTraceFile");
  EXPECT_EQ(platform::plist::readFile(userFilePath("BackupsetPath")).value_or(Value()), Value::array({tree}));
  EXPECT_TRUE(control({"db-requests", "backupsetfailure"})["requests"].empty());
  // An unsent refusal would leave this line. The refusal is traced during the start, when the
  // session may still be on its way, so the check covers a report that was made before there was
  // anyone to send it.
  EXPECT_EQ(occurrences("RemoteTraceFile", "Backup set refusal not sent"), 0u) << trace("RemoteTraceFile");
}

// A local job of the in-daemon runner sizes its set: the record of the local set the daemon then
// pushes to the dashboard's database carries the sizes the job's run measured.
TEST_F(RemoteManagementThroughTheDaemon, InTheWebsocketFlowALocalJobsSizesReachTheDashboardsLocalSetRecord) {
  writeUserFile("LoginDetailsFilePath", Value::dictionary({{"NuberoUsername", user},
                                                          {"serverName", "127.0.0.1"},
                                                          {"remote_manage_websock_server", "yes"}}));
  // Both settings are made before the launch: the daemon itself runs the scheduled jobs, and its
  // launcher works in steps of one second, so an item that is due is picked up soon.
  keys.set("InDaemonJobRunner", "YES");
  keys.set("InDaemonLauncherSeconds", "1");
  const std::string drive = keys.mediaRoot() + "/Backup1";
  fs::create_directories(drive);
  // The account's drive, as the desktop mounts it for the account.
  const plomartest::AccountIds owner = plomartest::ownerOfHome(home);
  const std::string options =
      "size=16m,mode=0755,uid=" + std::to_string(owner.uid) + ",gid=" + std::to_string(owner.gid);
  // The file system in memory stands for the external drive. The uid and gid options make its root
  // folder belong to the account, so a job that runs as the account can write there. Mounting
  // needs the rights of root.
  ASSERT_EQ(::mount("tmpfs", drive.c_str(), "tmpfs", 0, options.c_str()), 0) << std::strerror(errno);
  // Unmounts when the test's body is left in whatever way, also through a failed ASSERT. It is
  // created after the mount succeeded, so a failed mount is not undone. The daemon may still hold
  // files open at that point, as the fixture ends it later, and the lazy detach works in spite of
  // that.
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{drive};
  // The drive the desktop application chose, in the account's own folder.
  ASSERT_TRUE(plomartest::writeAccountFile(home, userFilePath("DestinationDrivePath"), drive, 0644));
  ASSERT_TRUE(plomartest::writeAccountFile(home, userFilePath("DestinationDrivePermissionCheck"), "", 0644));
  // Empty files enough for the size walk's pauses (a second every 501 entries): the job, which
  // copies them in a moment, mostly ends before its size run does.
  std::vector<plomartest::AccountStep> many;
  // The 1100 entries pass the mark of 501 twice, which makes about two seconds of pauses in the
  // size run. The files are empty, so they add nothing to the expected number of bytes.
  for (int i = 0; i < 1100; ++i)
    many.push_back({plomartest::AccountStep::Kind::File, tree + "/many/empty-" + std::to_string(i), "", 0644});
  std::string why;
  ASSERT_TRUE(plomartest::runAsAccount(plomartest::ownerOfHome(home), many, &why)) << why;
  ASSERT_NO_FATAL_FAILURE(deployment(sim->caFile()));
  ASSERT_NO_FATAL_FAILURE(launch(plomartest::accountAtTheConsole(keys, profile)));
  ASSERT_FALSE(waitForMachine().empty()) << trace("RemoteTraceFile");
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "websocket is connected")) << trace("RemoteTraceFile");

  // The local item, due now, once the dashboard's session is there.
  NuberoScheduleItem item;
  item.username = user + ": " + profile;
  item.nuberoUserName = user;
  item.profileName = profile;
  item.frequency = NuberoScheduleItem::kDaily;
  item.backupType = NuberoScheduleItem::kLocalBackup;
  // The time is the present second, so the item is due as soon as the runner reads it. It is set
  // after the websocket has connected; an earlier job could finish before there was a session to
  // push the record.
  item.scheduleTime = platform::Date{std::floor(platform::Date::now().secondsSince1970)};
  ASSERT_TRUE(SchedulesArchive(keys.value("SchedulerSettingsFile")).write({item}));

  const auto pushedEntry = [&]() -> json {
    const json requests = control({"db-requests", "backupset"});
    for (const json& r : requests["requests"])
      for (const json& record : r["request"].value("content", json::array())) {
        // The search is the same as for the online set, except for the name: the local set's
        // records begin with LocalBackupSet_. Entries without a size are passed over, as a record
        // can be pushed before the job's run has measured anything.
        if (record.value("bkpsetname", "") != "LocalBackupSet_" + profile) continue;
        const json entries = json::parse(record.value("bkpcontent", "[]"), nullptr, false);
        if (!entries.is_array()) continue;
        for (const json& e : entries)
          if (e.value("path", "") == tree + "/" && !e.value("size", "").empty()) return e;
      }
    return json();
  };
  const auto deadline = std::chrono::steady_clock::now() + 2 * onlinebackuptest::kWait;
  while (pushedEntry().is_null() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);
  const json entry = pushedEntry();
  ASSERT_FALSE(entry.is_null()) << control({"db-requests", "backupset"}).dump() << trace("RemoteTraceFile")
                                << trace("ScheduleTraceFilePath") << trace("DaemonTraceFilePath");
  // 17 bytes from report.txt and 5 from notes.md make 22. The value is compared as text because
  // the record holds its sizes as strings.
  const std::string expected = std::to_string(std::string("quarterly numbers").size() + std::string("notes").size());
  EXPECT_EQ(entry.value("size", ""), expected) << entry.dump();
  EXPECT_EQ(entry.value("count", ""), "0") << entry.dump();
}

// A deduplicating account's walk of its online set ends: the set's sizes reach the dashboard's
// database in the set's size record, with the size and count the walk measured.
TEST_F(RemoteManagementThroughTheDaemon, InTheWebsocketFlowAWalkHandsTheSetsSizesToTheDashboard) {
  writeUserFile("LoginDetailsFilePath", Value::dictionary({{"NuberoUsername", user},
                                                          {"serverName", "127.0.0.1"},
                                                          {"remote_manage_websock_server", "yes"}}));
  writeUserFile("UserInfoPath", Value::dictionary({{"dedup", "on"}}));
  writeUserFile("DeduplicationSettingFilePath", Value::dictionary({{"deduplicationEnabled", true}}));
  // The walk takes the items of the set from this numbered order. With the tree as the single item
  // there is one entry to find in the record.
  writeUserFile("DedupBackupsetOrder", Value::dictionary({{"0", tree}}));
  ASSERT_NO_FATAL_FAILURE(deployment(sim->caFile()));
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_FALSE(waitForMachine().empty()) << trace("RemoteTraceFile");
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "websocket is connected")) << trace("RemoteTraceFile");
  ASSERT_TRUE(app.sendMessage("Enumeration", Value::dictionary({{"type", "NormalEnumeration"}, {"UserName", user},
                                                                {"Profile", profile}})));
  // Gives the first entry of the tree with a real size. An empty size and the word scanning both
  // stand for a walk that has not finished, so records with these are passed over and the wait
  // goes on.
  const auto sized = [&]() -> json {
    const json requests = control({"db-requests", "backupset"});
    for (const json& r : requests["requests"])
      for (const json& record : r["request"].value("content", json::array())) {
        if (record.value("bkpsetname", "") != "Default BackupSet_" + profile) continue;
        const json entries = json::parse(record.value("bkpcontent", "[]"), nullptr, false);
        if (!entries.is_array()) continue;
        for (const json& e : entries)
          if (e.value("path", "") == tree + "/" && e.value("size", "") != "scanning" && !e.value("size", "").empty())
            return e;
      }
    return json();
  };
  const auto deadline = std::chrono::steady_clock::now() + 2 * onlinebackuptest::kWait;
  while (sized().is_null() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);
  const json entry = sized();
  ASSERT_FALSE(entry.is_null()) << control({"db-requests", "backupset"}).dump() << trace("RemoteTraceFile")
                                << trace("DaemonTraceFilePath");
  const std::string expected = std::to_string(std::string("quarterly numbers").size() + std::string("notes").size());
  EXPECT_EQ(entry.value("size", ""), expected) << entry.dump();
  // Two files are in the tree, report.txt and notes.md, and the folder sub is not counted.
  // Together with the 22 bytes this shows that the walk went into the subfolder.
  EXPECT_EQ(entry.value("count", ""), "2") << entry.dump();
  EXPECT_TRUE(waitForTrace("RemoteTraceFile", "Push Size CalCulation details for user:" + user + " profile:" + profile))
      << trace("RemoteTraceFile");
}

// Continuous protection that sees an item of the set go away tells the dashboard at once: the
// set's record goes to the dashboard's database and its channel is pushed, with no sizes of its own.
TEST_F(RemoteManagementThroughTheDaemon, InTheWebsocketFlowAnItemOfTheSetThatGoesAwayUnderProtectionIsPushedToTheDashboard) {
  const std::string single = home + "/single.txt";
  ASSERT_TRUE(plomartest::writeAccountFile(home, single, "one file of its own"));
  writeUserFile("LoginDetailsFilePath", Value::dictionary({{"NuberoUsername", user},
                                                          {"serverName", "127.0.0.1"},
                                                          {"remote_manage_websock_server", "yes"}}));
  writeUserFile("UserInfoPath", Value::dictionary({{"dedup", "on"}}));
  writeUserFile("DeduplicationSettingFilePath", Value::dictionary({{"deduplicationEnabled", true}}));
  // The single file is an item of the set in its own right, beside the tree. The order here and
  // the list in the set's own file have to name the same two paths, since protection has to see an
  // item of the set vanish and not just a file somewhere inside a folder.
  writeUserFile("DedupBackupsetOrder", Value::dictionary({{"0", tree}, {"1", single}}));
  writeUserFile("BackupsetPath", Value::array({tree, single}));
  ASSERT_NO_FATAL_FAILURE(deployment(sim->caFile()));
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_FALSE(waitForMachine().empty()) << trace("RemoteTraceFile");
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "websocket is connected")) << trace("RemoteTraceFile");
  ASSERT_TRUE(app.sendMessage("NormalLogin", Value::dictionary({{"nuberoUserName", user}, {"profileName", profile}})));
  ASSERT_TRUE(app.sendMessage("Enumeration", Value::dictionary({{"type", "NormalEnumeration"}, {"UserName", user},
                                                                {"Profile", profile}})));
  // The shared beginning of the trace lines for this profile; the line for a change without sizes
  // is built from it further down. Inside this test the name hides the fixture's function pushed.
  const std::string pushed = "Push Size CalCulation details for user:" + user + " profile:" + profile;
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", pushed, 0, 2 * onlinebackuptest::kWait)) << trace("DaemonTraceFilePath");
  // Protection on, as the desktop application turns it on.
  ASSERT_TRUE(waitForTrace("DaemonTraceFilePath", "Initialize CDPController for user:" + user + " and profile: " + profile))
      << traces();
  const std::size_t watches = occurrences("DaemonTraceFilePath", "File watch reader: ");
  // The settings are written first and the message sent second, because the message carries just
  // the profile and the user: the switch and the frequency come from the file. The wait for a new
  // watch reader line then makes sure that the removal below happens under watch.
  writeUserFile("CDPFilePath", Value::dictionary({{"Enabled", 1}, {"Username", user}, {"Frequency", 1}}));
  ASSERT_TRUE(app.sendMessage("CDPTimer", Value::dictionary({{"profileName", profile}, {"userName", user}})));
  ASSERT_TRUE(waitForTrace("DaemonTraceFilePath", "File watch reader: ", watches)) << traces();

  const std::string missing = pushed + " info null";
  // The trace lines and the database requests are both counted before the file is removed, so
  // whatever the walk and the start of protection have sent does not count as the answer to the
  // removal.
  const std::size_t before = occurrences("RemoteTraceFile", missing);
  const std::size_t stored = control({"db-requests", "backupset"})["requests"].size();
  // remove returns false if there was nothing to remove. The ASSERT therefore also shows that the
  // item was still there until now.
  ASSERT_TRUE(std::filesystem::remove(single));
  EXPECT_TRUE(waitForTrace("RemoteTraceFile", missing, before, 2 * onlinebackuptest::kWait))
      << trace("RemoteTraceFile") << traces();
  const auto deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
  while (control({"db-requests", "backupset"})["requests"].size() <= stored && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(200ms);
  EXPECT_GT(control({"db-requests", "backupset"})["requests"].size(), stored) << trace("RemoteTraceFile");
}

// In the websocket flow a local change reaches the dashboard at once: the session pushes the
// changed kind's record on its websocket, and remote management switched on registers the
// computer again with its switch and block state.
TEST_F(RemoteManagementThroughTheDaemon, InTheWebsocketFlowALocalChangeIsPushedAndASwitchRegistersTheComputerAgain) {
  writeUserFile("LoginDetailsFilePath", Value::dictionary({{"NuberoUsername", user},
                                                          {"serverName", "127.0.0.1"},
                                                          {"remote_manage_websock_server", "yes"}}));
  // This file in the home is the switch of remote management: while it exists the profile is
  // managed, and another test switches the profile off by removing it. It is written before the
  // launch so that the changes below are pushed.
  const std::string keepAlive = platform::text::format(keys.value("KeepAlive"), {home});
  fs::create_directories(fs::path(keepAlive).parent_path());
  ASSERT_TRUE(plomartest::writeWholeFile(keepAlive, ""));
  ASSERT_NO_FATAL_FAILURE(deployment(sim->caFile()));
  ASSERT_NO_FATAL_FAILURE(launch());
  const std::string mid = waitForMachine();
  ASSERT_FALSE(mid.empty()) << trace("RemoteTraceFile");
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "websocket is connected")) << trace("RemoteTraceFile");
  // Counts the frames the sim received on this machine's websocket for one channel. A frame
  // without content is not a record and is left out, and is_object comes first because value()
  // throws on other kinds of JSON.
  const auto framesOf = [&](const std::string& channel) {
    std::size_t n = 0;
    const json read = control({"ws-read", user, mid, profile});
    for (const json& f : read["frames"])
      if (f.is_object() && f.value("channeltype", "") == channel && f.contains("content")) ++n;
    return n;
  };
  const auto change = [&](const std::string& type) {
    return Value::dictionary({{"ChannelType", type}, {"UserName", user}, {"Profile", profile}});
  };
  // The name of a change in the desktop application's message and the name of the channel on the
  // websocket are not the same: OnlineBackupSet comes out as defaultbackupset. Each pair is
  // counted before its own message, since the session's start may have sent frames of the same
  // kinds.
  for (const auto& [type, channel] : std::vector<std::pair<std::string, std::string>>{
           {"OnlineBackupSet", "defaultbackupset"}, {"Settings", "settings"}, {"archivecleanup", "archivecleanup"}}) {
    const std::size_t before = framesOf(channel);
    ASSERT_TRUE(app.sendMessage("RemoteManage", change(type)));
    EXPECT_TRUE(remotetest::waitUntil([&] { return framesOf(channel) > before; }, onlinebackuptest::kWait))
        << type << control({"ws-read", user, mid, profile}).dump() << trace("RemoteTraceFile");
  }

  const auto registrations = [&] {
    // Collects the requests that registered the computer with both dk and blc at "0"; other
    // requests to this table, such as reads or status records, do not match. The request is kept
    // and not the record, because the machine id and the profile are checked on the request.
    std::vector<json> out;
    const json requests = control({"db-requests", "userinformation"});
    for (const json& r : requests["requests"])
      for (const json& record : r["request"].value("content", json::array()))
        if (record.is_object() && record.value("dk", "") == "0" && record.value("blc", "") == "0")
          out.push_back(r["request"]);
    return out;
  };
  const std::size_t before = registrations().size();
  Value enable = change("EnableDisable");
  enable["block"] = 0;
  ASSERT_TRUE(app.sendMessage("RemoteManage", enable));
  EXPECT_TRUE(remotetest::waitUntil([&] { return registrations().size() > before; }, onlinebackuptest::kWait))
      << control({"db-requests", "userinformation"}).dump() << trace("RemoteTraceFile");
  // The EXPECT above does not end the test when its wait fails, so the list may hold nothing new
  // or nothing at all. This condition keeps back() from being called on an empty list and an older
  // registration from being checked.
  if (registrations().size() > before) {
    const json record = registrations().back();
    EXPECT_EQ(record.value("mid", ""), mid);
    EXPECT_EQ(record.value("pname", ""), profile);
  }
}

// A business account's profile without a scheduled job: the session's start records the alert,
// and the next status the dashboard gets carries it; a profile with a job of its own has none.
TEST_F(RemoteManagementThroughTheDaemon, InTheWebsocketFlowAProfileWithoutAScheduleTellsTheDashboardSo) {
  writeUserFile("LoginDetailsFilePath", Value::dictionary({{"NuberoUsername", user},
                                                          {"serverName", "127.0.0.1"},
                                                          {"remote_manage_websock_server", "yes"}}));
  writeUserFile("NotificationDetailsFilePath",
                Value::dictionary({{"desktopNotfnState", true}, {"startMissedJobState", true}}));
  const std::string alertFile = platform::text::format(keys.value("lastOperationStatus"), {home});
  ASSERT_NO_FATAL_FAILURE(deployment(sim->caFile()));
  struct Case {
    bool scheduled;
  };
  // The case without a job comes first and starts the first daemon. The second writes a job, kills
  // that daemon and starts another, because the alert is worked out at the start of a session.
  for (const Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.scheduled ? "with a job" : "without a job");
    // The file keeps alerts from one daemon to the next. Left in place, the alert of the first
    // case could still be reported in the second, where none is expected.
    fs::remove(alertFile);
    if (c.scheduled) {
      NuberoScheduleItem job;
      job.username = user + ": " + profile;
      job.nuberoUserName = user;
      job.profileName = profile;
      job.status = NuberoScheduleItem::kCancelled;
      // 30 days, or 2,592,000 seconds, ahead, so the job cannot come due during the test. Together
      // with the cancelled status this shows that the profile has a job of its own; the alert does
      // not depend on the job having run.
      job.scheduleTime = platform::Date{platform::Date::now().secondsSince1970 + 30 * 86400};
      ASSERT_TRUE(SchedulesArchive(platform::text::format(keys.value("SchedulerSettingsFile"), {home})).write({job}));
      daemon->kill(9);
      daemon->wait(5000ms);
    }
    // The trace goes on across both daemons, so the number of connections so far is needed to
    // recognize the one made by the daemon about to start.
    const std::size_t connected = occurrences("RemoteTraceFile", "websocket is connected");
    ASSERT_NO_FATAL_FAILURE(launch());
    const std::string mid = waitForMachine();
    ASSERT_FALSE(mid.empty()) << trace("RemoteTraceFile");
    ASSERT_TRUE(waitForTrace("RemoteTraceFile", "websocket is connected", connected)) << trace("RemoteTraceFile");
    // The alerts of every status the dashboard got from now on.
    const auto alerted = [&] {
      // One entry for each status record, also when its alert is empty. Status records are told
      // from others in the same table by their lbs field; the size of the list then shows whether
      // a new status came, whatever it says.
      std::vector<std::string> out;
      const json requests = control({"db-requests", "userinformation"});
      for (const json& r : requests["requests"])
        for (const json& record : r["request"].value("content", json::array()))
          if (record.is_object() && record.contains("lbs")) out.push_back(record.value("alert", ""));
      return out;
    };
    const std::size_t seen = alerted().size();
    ASSERT_TRUE(app.sendMessage("LogReports", Value::dictionary({{"userName", user}, {"profileName", profile}})));
    ASSERT_TRUE(remotetest::waitUntil([&] { return alerted().size() > seen; }, onlinebackuptest::kWait))
        << control({"db-requests", "userinformation"}).dump() << trace("RemoteTraceFile");
    const std::string alert = alerted().back();
    const std::optional<std::string> decoded = urlEncode::base64DecodeString(alert);
    // The alert is base64 over JSON. A text that cannot be decoded gives null and one that cannot
    // be parsed gives a discarded value, so both fail the array check below with the raw alert in
    // the message instead of throwing.
    const json codes = decoded ? json::parse(*decoded, nullptr, false) : json();
    if (c.scheduled) {
      // A status without alerts carries either a single blank or nothing, so both are accepted
      // here.
      EXPECT_TRUE(alert == " " || alert.empty()) << alert;
    } else {
      ASSERT_TRUE(codes.is_array()) << alert;
      // Exactly one alert with these two numbers is expected. json::array is needed around the
      // object, as plain braces could be read as another shape.
      EXPECT_EQ(codes, json::array({{{"type", 2}, {"errcode", 203}}})) << codes.dump();
    }
  }
}

// The desktop application's backup of the profile fails; its last status reaches the profile's
// session channel on the dashboard, from the daemon's own controller.
TEST_F(RemoteManagementThroughTheDaemon, AFailedInteractiveBackupPushesItsLastStatusToTheDashboard) {
  ASSERT_NO_FATAL_FAILURE(deployment(sim->caFile()));
  // This file in the account's folder of the store makes the backup end in an error. It is in
  // place before the launch, so the first backup already meets it.
  ASSERT_TRUE(plomartest::writeWholeFile(store + "/" + user + "/account-error", "@ERROR: account is under maintenance\n"));
  ASSERT_NO_FATAL_FAILURE(launch());
  const std::string mid = waitForMachine();
  ASSERT_FALSE(mid.empty()) << trace("RemoteTraceFile");
  ASSERT_TRUE(app.sendMessage("BackupRestore", Value::dictionary({{"JobType", "IntBackup"},
                                                                  {"State", "Start"},
                                                                  {"UserName", user},
                                                                  {"Profile", profile}})));
  std::optional<Value> end;
  // Progress frames of a running job are read and dropped until one gives a final state, success
  // included. Stopping at both ends lets the next check report an unexpected success at once;
  // otherwise the loop could use up its 60 reads of 5 seconds, 300 seconds in all.
  for (int i = 0; i < 60 && !end; ++i)
    if (std::optional<Value> m = app.readFrameOfType("Progress", 5s))
      if ((*m)["State"].asString() == "FailWithError" || (*m)["State"].asString() == "Success") end = m;
  ASSERT_TRUE(end) << traces();
  EXPECT_EQ((*end)["State"].asString(), "FailWithError") << platform::json::serialize(*end);
  const std::string channel = user + mid + profile + "_bkpstatus";
  // Looks for the first pushed item with inprogress at 0, which marks a finished job; items of a
  // job still running are passed over. An empty string means that none has arrived yet.
  auto lastStatus = [&]() -> std::string {
    for (const std::string& item : pushed(channel))
      if (item.find("inprogress=\"0\"") != std::string::npos) return item;
    return {};
  };
  const auto deadline = std::chrono::steady_clock::now() + 2 * onlinebackuptest::kWait;
  while (lastStatus().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);
  const std::string item = lastStatus();
  ASSERT_FALSE(item.empty()) << control({"read", channel}).dump() << allTraces();
  EXPECT_NE(item.find("status=\"1\""), std::string::npos) << item;
}

// A final status the dashboard did not take stays for the next send; one refused for its token
// goes again with the renewed token.
TEST_F(RemoteManagementThroughTheDaemon, AFinalStatusLeavesOnlyWhenTheDashboardTookIt) {
  ASSERT_NO_FATAL_FAILURE(deployment(sim->caFile()));
  ASSERT_TRUE(plomartest::writeWholeFile(store + "/" + user + "/account-error", "@ERROR: account is under maintenance\n"));
  ASSERT_NO_FATAL_FAILURE(launch());
  const std::string mid = waitForMachine();
  ASSERT_FALSE(mid.empty()) << trace("RemoteTraceFile");
  const std::string channel = user + mid + profile + "_bkpstatus";
  // Where a final status waits while the dashboard has not taken it. The path is built from the
  // user, and its existence is the sign that the refused status was kept.
  const std::string kept = platform::text::format(keys.value("LastBackupStatus"), {user});
  auto finalStatuses = [&] {
    std::size_t n = 0;
    for (const std::string& item : pushed(channel)) n += item.find("inprogress=\"0\"") != std::string::npos;
    return n;
  };
  // The ASSERTs in here leave just the lambda, so the callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to end the test as well. It returns when the job has ended either way; the status goes to the
  // dashboard separately and has to be awaited afterwards.
  auto backUp = [&] {
    ASSERT_TRUE(app.sendMessage("BackupRestore", Value::dictionary({{"JobType", "IntBackup"},
                                                                    {"State", "Start"},
                                                                    {"UserName", user},
                                                                    {"Profile", profile}})));
    std::optional<Value> end;
    for (int i = 0; i < 60 && !end; ++i)
      if (std::optional<Value> m = app.readFrameOfType("Progress", 5s))
        if ((*m)["State"].asString() == "FailWithError" || (*m)["State"].asString() == "Success") end = m;
    ASSERT_TRUE(end) << traces();
  };

  // Refusal starts before the first backup, so its final status cannot get through. The file
  // appearing and the count staying at zero show both halves: the status was kept, and it was not
  // counted as delivered.
  ASSERT_TRUE(control({"refuse-pushes", "on"}).value("ok", false));
  ASSERT_NO_FATAL_FAILURE(backUp());
  EXPECT_TRUE(remotetest::waitUntil([&] { return fs::exists(kept); }, onlinebackuptest::kWait)) << allTraces();
  EXPECT_EQ(finalStatuses(), 0u);

  ASSERT_TRUE(control({"refuse-pushes", "off"}).value("ok", false));
  // Pushes are accepted again, but the token the session holds is no longer valid. The next push
  // is refused for a different reason than before, and the status gets through only if the daemon
  // fetches a new token and sends it again.
  ASSERT_TRUE(control({"revoke-tokens"}).value("ok", false));
  ASSERT_NO_FATAL_FAILURE(backUp());
  EXPECT_TRUE(remotetest::waitUntil([&] { return finalStatuses() >= 1; }, 2 * onlinebackuptest::kWait))
      << control({"read", channel}).dump() << allTraces();
}

TEST_F(RemoteManagementThroughTheDaemon, ADaemonStartedAgainWithinTheGuardStartsItsSessionsOnlyOnceTheGuardHasPassed) {
  // A row gives how long ago the last start is recorded, the guard and whether the sessions have
  // to wait. 200 seconds is tested against the default guard and 0 seconds against one of 20, so
  // both sides of the comparison are met.
  struct Case {
    const char* name;
    double lastStartSecondsAgo;
    std::optional<std::string> guard;  // none: the installation's default
    bool heldBack;
  } cases[] = {
      {"a start 200 s ago is past the default guard", 200, std::nullopt, false},
      {"a start just now is within a 20 s guard", 0, "20", true},
  };
  const std::string record = keys.value("RemoteLoginCount");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (daemon) {
      daemon->kill(9);
      daemon->wait(5000ms);
    }
    std::error_code ec;
    fs::remove(keys.value("TCPPortFile"), ec);
    // The trace is removed along with the port file, since the checks below compare positions in
    // it. Lines from the case before would be found first and give the wrong order.
    fs::remove(keys.value("RemoteTraceFile"), ec);
    const double lastStart = platform::Date::now().secondsSince1970 - c.lastStartSecondsAgo;
    // Writes the record of the last start by hand, with the daemon stopped. A start of the daemon
    // changes this record, so it has to be set again for each case, after the kill and before the
    // launch.
    ASSERT_TRUE(platform::plist::writeFile(record, Value::dictionary({{"lastTimeDaemonStarted", platform::Date{lastStart}}})));
    ASSERT_NO_FATAL_FAILURE(deployment(sim->caFile(), c.guard));
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(waitForTrace("RemoteTraceFile", "Connected Channel started")) << trace("RemoteTraceFile");
    const std::string remote = trace("RemoteTraceFile");
    const std::size_t session = remote.find("Connected Channel started");
    const std::size_t skipped = remote.find("Skipping Remote Manage due to Daemon Quit within  2 mins.");
    const std::size_t resumed = remote.find("Resetting isDaemonStartedWithin5mins to NO for login script call ");
    const std::optional<platform::Date> recorded =
        platform::plist::readFile(record).value_or(Value::dictionary())["lastTimeDaemonStarted"].asDate();
    ASSERT_TRUE(recorded);
    if (c.heldBack) {
      // Held back, then started by the deferred run; the record keeps the earlier start.
      EXPECT_LT(skipped, resumed) << remote;
      // find gives npos, the largest value there is, for a missing line. The chain skipped,
      // resumed, session therefore fails when either of the first two is absent: the missing one
      // cannot be smaller than what follows it.
      EXPECT_LT(resumed, session) << remote;
      EXPECT_LT(std::abs(recorded->secondsSince1970 - lastStart), 1.0);
    } else {
      EXPECT_EQ(skipped, std::string::npos) << remote;
      // The recorded start was 200 seconds ago, so a record renewed now lies about 200 seconds
      // after it, well over the 100 asked for. An untouched record would differ by nothing. In the
      // other case the opposite holds, with one second allowed for rounding.
      EXPECT_GT(recorded->secondsSince1970, lastStart + 100);
    }
    EXPECT_FALSE(waitForMachine().empty()) << trace("RemoteTraceFile");
  }
}

TEST_F(RemoteManagementThroughTheDaemon, ADashboardOfAnotherAuthorityIsRefused) {
  // The sim keeps the certificate of its own authority, while the daemon is told to trust this
  // second one. The connection then has to fail on the certificate alone: address, account and
  // password are the same as in the tests that succeed.
  plomartest::TestCertificateAuthority other("Another Root CA");
  const std::string otherCA = keys.path("other-ca.pem");
  ASSERT_TRUE(plomartest::writeWholeFile(otherCA, other.rootPEM()));
  ASSERT_NO_FATAL_FAILURE(deployment(otherCA));
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "Remote access not started as ST not available."))
      << trace("RemoteTraceFile");
  EXPECT_NE(trace("RemoteTraceFile").find("error while fetching from server : -1202"), std::string::npos) << trace("RemoteTraceFile");
  // The trace shows that the daemon gave up, and this shows the same from the other side: no
  // registration came through.
  EXPECT_TRUE(control({"machines"})["machines"].empty());
}


// Remote management switched off from the monitor: from then on the dashboard gets nothing of the
// profile in either flow, no status for an alert and no record of a changed setting; switched on
// again, the records go.
TEST_F(RemoteManagementThroughTheDaemon, ADisabledProfileSendsTheDashboardNothingUntilItIsEnabledAgain) {
  ASSERT_NO_FATAL_FAILURE(deployment(sim->caFile()));
  const std::string keepAlive = platform::text::format(keys.value("KeepAlive"), {home});
  fs::create_directories(fs::path(keepAlive).parent_path());
  // Both flows run in one home, polling first. The trace and the sim's records go on from one
  // round to the next, so all counts below are differences. The daemon is killed in between
  // because the flow is read from the login details at its start.
  for (const bool websocket : {false, true}) {
    SCOPED_TRACE(websocket ? "websocket flow" : "polling flow");
    Value login = Value::dictionary({{"NuberoUsername", user}, {"serverName", "127.0.0.1"}});
    if (websocket) login["remote_manage_websock_server"] = "yes";
    writeUserFile("LoginDetailsFilePath", login);
    ASSERT_TRUE(plomartest::writeWholeFile(keepAlive, ""));
    if (daemon) {
      daemon->kill(9);
      daemon->wait(5000ms);
    }
    const std::size_t connected = occurrences("RemoteTraceFile", "websocket is connected");
    const std::size_t registered = occurrences("RemoteTraceFile", "Registering MacID: ");
    ASSERT_NO_FATAL_FAILURE(launch());
    const std::string mid = waitForMachine();
    ASSERT_FALSE(mid.empty()) << trace("RemoteTraceFile");
    if (websocket) {
      ASSERT_TRUE(waitForTrace("RemoteTraceFile", "websocket is connected", connected)) << trace("RemoteTraceFile");
    } else {
      ASSERT_TRUE(waitForTrace("RemoteTraceFile", "Registering MacID: ", registered)) << trace("RemoteTraceFile");
    }

    // What the dashboard got of the profile: status records and the queued records.
    const auto got = [&] {
      // What counts as something of the profile depends on the flow. With the websocket it is each
      // insert of this machine into a table other than userinformation, and within that table just
      // the records with an lbs field, so a bare registration or a read does not count. With
      // polling it is the number of pushes on the settings and log channels.
      std::size_t n = 0;
      if (websocket) {
        for (const json& r : control({"db-requests"}).value("requests", json::array())) {
          const json& request = r["request"];
          if (request.value("channeltype", "") != "insert" || request.value("mid", "") != mid) continue;
          const std::string table = request.value("table", "");
          if (table != "userinformation") ++n;
          for (const json& record : request.value("content", json::array()))
            if (record.is_object() && record.contains("lbs")) ++n;
        }
      } else {
        n = pushed(user + mid + profile + "_setting").size() + pushed(user + mid + "_log").size();
      }
      return n;
    };
    // Something must have come through while management was on. Otherwise the equal counts after
    // the switch would prove nothing, as they would also hold for a session that had not sent
    // anything yet.
    ASSERT_TRUE(remotetest::waitUntil([&] { return got() > 0; }, onlinebackuptest::kWait)) << trace("RemoteTraceFile");
    const std::size_t stopped = occurrences("RemoteTraceFile", "Stopping the propagation channel of user " + user);
    const std::size_t reads = occurrences("RemoteTraceFile", "read from userinformation table");
    // The file is removed first and the message follows: the message just says that the switch has
    // changed, and the state itself is the file's existence.
    fs::remove(keepAlive);
    ASSERT_TRUE(app.sendMessage("RemoteManage", Value::dictionary({{"ChannelType", "EnableDisable"},
                                                                    {"UserName", user},
                                                                    {"Profile", profile}})));
    ASSERT_TRUE(waitForTrace("RemoteTraceFile", "Stopping the propagation channel of user " + user, stopped))
        << trace("RemoteTraceFile");
    // Whatever the switch itself sent has arrived: its registration's account-status read is the last.
    if (websocket) {
      ASSERT_TRUE(waitForTrace("RemoteTraceFile", "read from userinformation table", reads));
    }
    // Taken once the switch has been carried out. In the websocket flow the switch itself causes
    // traffic, so counting any earlier would make its last records look like a leak.
    const std::size_t before = got();

    // A check that nothing arrives needs a sign that the daemon has dealt with the messages. These
    // two trace lines are that sign; in the polling flow only the first is asked for. The wait
    // also ends when something did arrive, so that a failure shows without using up the whole
    // time.
    const std::size_t kept = occurrences("RemoteTraceFile", "Dashboard records kept while remote management is off");
    const std::size_t unreported = occurrences("RemoteTraceFile", "Status notice not reported: remote management is off");
    ASSERT_TRUE(app.sendMessage("RegisterAlerts",
                                Value::dictionary({{"UserName", user},
                                                   {"Profile", profile},
                                                   {"ProfileName", profile},
                                                   {"Data", Value::array({Value::dictionary(
                                                                {{"AlertString", "There are no scheduled jobs"},
                                                                 {"AlertOperation", true}})})}})));
    ASSERT_TRUE(app.sendMessage("RemoteManage",
                                Value::dictionary({{"ChannelType", "Settings"}, {"UserName", user}, {"Profile", profile}})));
    // Each was handled: it reached the dashboard, or the daemon kept it back.
    EXPECT_TRUE(remotetest::waitUntil(
        [&] {
          return got() > before ||
                 (occurrences("RemoteTraceFile", "Dashboard records kept while remote management is off") > kept &&
                  (!websocket ||
                   occurrences("RemoteTraceFile", "Status notice not reported: remote management is off") > unreported));
        },
        onlinebackuptest::kWait))
        << trace("RemoteTraceFile");
    // An exact comparison with the count taken after the switch. It would also fail if just one of
    // the two messages, the alert or the changed setting, had reached the dashboard.
    EXPECT_EQ(got(), before) << control({"db-requests"}).dump() << trace("RemoteTraceFile");

    // Switched on again: the records reach the dashboard.
    ASSERT_TRUE(plomartest::writeWholeFile(keepAlive, ""));
    // Counted before the message is sent, since the new connection may be traced at any moment
    // after it. The file is already back at this point, so the daemon finds management on when it
    // handles the message.
    const std::size_t reconnected = occurrences("RemoteTraceFile", "websocket is connected");
    ASSERT_TRUE(app.sendMessage("RemoteManage", Value::dictionary({{"ChannelType", "EnableDisable"},
                                                                    {"UserName", user},
                                                                    {"Profile", profile}})));
    EXPECT_TRUE(remotetest::waitUntil([&] { return got() > before; }, onlinebackuptest::kWait)) << trace("RemoteTraceFile");
    if (websocket) {
      EXPECT_TRUE(waitForTrace("RemoteTraceFile", "websocket is connected", reconnected)) << trace("RemoteTraceFile");
    }
  }
}

// The dashboard's database refuses the profile's settings record for what it holds: it is set
// aside with a trace line, and the records queued behind it still reach their tables; a later
// settings record is taken again. Nothing goes to a table the database does not have.
TEST_F(RemoteManagementThroughTheDaemon, InTheWebsocketFlowARecordTheDatabaseRefusesIsSetAsideAndTheOthersGoOn) {
  writeUserFile("LoginDetailsFilePath", Value::dictionary({{"NuberoUsername", user},
                                                          {"serverName", "127.0.0.1"},
                                                          {"remote_manage_websock_server", "yes"}}));
  ASSERT_NO_FATAL_FAILURE(deployment(sim->caFile()));
  // Refuses the settings table alone, and before the launch, so the settings record of the
  // session's first upload is the one that is turned away while those around it are accepted.
  ASSERT_TRUE(control({"db-refuse", "settings"}).value("ok", false));
  ASSERT_NO_FATAL_FAILURE(launch());
  const auto requests = [&](const std::string& table) { return control({"db-requests", table})["requests"]; };
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "Dashboard record Settings refused by the dashboard; set aside"))
      << trace("RemoteTraceFile");
  // The log record was queued after the settings record.
  EXPECT_TRUE(remotetest::waitUntil([&] { return !requests("logs").empty(); }, onlinebackuptest::kWait))
      << control({"db-requests"}).dump() << trace("RemoteTraceFile");
  const std::string journal = platform::text::format(keys.value("RemoteDashboardQueuePath"), {user, profile});
  // A refused record moves from the journal into a second file beside it, which holds an array of
  // records. The content is shown in the failure message, since the parse gives nothing for a text
  // that is not JSON.
  const std::optional<Value> aside = platform::json::parse(plomartest::readWholeFile(journal + ".refused"));
  ASSERT_TRUE(aside && aside->isArray() && aside->size() >= 1u) << plomartest::readWholeFile(journal + ".refused");
  EXPECT_EQ(aside->at(0)["type"].toString(), "Settings");
  struct stat st {};
  ASSERT_EQ(::stat((journal + ".refused").c_str(), &st), 0);
  // The file holds the account's settings, so neither the group nor others may have any permission
  // on it; 0600 passes and 0640 does not.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  ASSERT_TRUE(remotetest::waitUntil(
      [&] {
        // Empty means that the journal could be read and has no records. A file caught in a state
        // that cannot be parsed gives false, and the wait looks again instead of taking it for an
        // empty queue.
        const std::optional<Value> queue = platform::json::parse(plomartest::readWholeFile(journal));
        return queue && (*queue)["records"].size() == 0;
      },
      onlinebackuptest::kWait))
      << plomartest::readWholeFile(journal);

  ASSERT_TRUE(control({"db-refuse", "off"}).value("ok", false));
  // The refused attempt may be among the requests the sim has listed, so the new record is
  // recognized by the number growing, not by there being one at all.
  const std::size_t refusedSettings = requests("settings").size();
  ASSERT_TRUE(app.sendMessage("RemoteManage", Value::dictionary({{"ChannelType", "Settings"}, {"UserName", user}, {"Profile", profile}})));
  ASSERT_TRUE(remotetest::waitUntil([&] { return requests("settings").size() > refusedSettings; }, onlinebackuptest::kWait))
      << trace("RemoteTraceFile");
  EXPECT_TRUE(remotetest::waitUntil(
      [&] {
        const std::optional<Value> queue = platform::json::parse(plomartest::readWholeFile(journal));
        return queue && (*queue)["records"].size() == 0;
      },
      onlinebackuptest::kWait))
      << plomartest::readWholeFile(journal);
  for (const json& r : control({"db-requests"}).value("requests", json::array())) {
    // The list is built once for the whole loop. Requests without a table name are let through,
    // and any other name outside this list fails with the whole request in the message.
    static const std::set<std::string> tables = {"userinformation", "backupset", "settings", "scheduler", "logs", "config", "all"};
    EXPECT_TRUE(r["request"].value("table", "").empty() || tables.count(r["request"].value("table", ""))) << r.dump();
  }
}

// The administrator console of an account registers its profile with the alerts and the last
// status the profile's notices left: a failed backup and a standing alert reach it.
TEST_F(RemoteManagementThroughTheDaemon, TheAdministratorConsoleRegistersTheProfileWithItsAlertsAndLastStatus) {
  ASSERT_NO_FATAL_FAILURE(deployment(sim->caFile()));
  ASSERT_TRUE(plomartest::writeWholeFile(store + "/" + user + "/account-error", "@ERROR: account is under maintenance\n"));
  ASSERT_NO_FATAL_FAILURE(launch());
  const std::string mid = waitForMachine();
  ASSERT_FALSE(mid.empty()) << trace("RemoteTraceFile");
  // The console's first registration is awaited before the alert and the backup are sent. What is
  // looked for later is therefore a registration that was made again with the new state, not one
  // that happened to start late.
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "Register to AdminConsole \t\t User: " + user + " Profile: " + profile))
      << trace("RemoteTraceFile");
  ASSERT_TRUE(app.sendMessage("RegisterAlerts",
                              Value::dictionary({{"UserName", user},
                                                 {"Profile", profile},
                                                 {"ProfileName", profile},
                                                 {"Data", Value::array({Value::dictionary(
                                                              {{"AlertString", "There are no scheduled jobs"},
                                                               {"AlertOperation", true}})})}})));
  ASSERT_TRUE(app.sendMessage("BackupRestore", Value::dictionary({{"JobType", "IntBackup"},
                                                                  {"State", "Start"},
                                                                  {"UserName", user},
                                                                  {"Profile", profile}})));
  // The console's registration of the profile, with what it carries.
  const auto registration = [&]() -> json {
    // The same machine and profile can be listed twice, by the session and by the console. The
    // console's entry is the one with an as field, which carries the alerts, so the session's
    // entry is not taken for it.
    for (const json& m : control({"machines"}).value("machines", json::array()))
      if (m.value("mid", "") == mid && m.value("pname", "") == profile && m.contains("as")) return m;
    return json();
  };
  const auto alerts = [&] {
    const json r = registration();
    // The alerts are encoded in the registration and are decoded before the search. Without a
    // registration the result is empty, so the wait simply goes on.
    return r.is_object() ? urlEncode::decodePerRequirement(r.value("as", "")) : std::string();
  };
  ASSERT_TRUE(remotetest::waitUntil(
      [&] {
        // One answer is used for both searches. The two alerts have different causes, 105 the
        // failed backup and 203 the missing schedule, and may arrive in either order, but both
        // have to stand in the same registration.
        const std::string a = alerts();
        return a.find("errcode=\"105\"") != std::string::npos && a.find("errcode=\"203\"") != std::string::npos;
      },
      2 * onlinebackuptest::kWait))
      << registration().dump() << trace("RemoteTraceFile");
  EXPECT_NE(alerts().find("<item type=\"2\" errcode=\"203\"/>"), std::string::npos) << alerts();
  EXPECT_NE(alerts().find("<item type=\"1\" errcode=\"105\"/>"), std::string::npos) << alerts();
  // The last status: the alive time, then the failed online backup's status.
  const std::string lbs = registration().value("lbs", "");
  // The length is checked first because the next line subtracts 4 from it: a shorter text would
  // make the unsigned result wrap round, and substr would throw.
  ASSERT_GT(lbs.size(), 4u) << registration().dump();
  // The status is three parts joined by underscores. For 1700000000_1_0 the last four characters
  // are _1_0, which stands for the failed online backup.
  EXPECT_EQ(lbs.substr(lbs.size() - 4), "_1_0") << lbs;
  // The first character that is not a digit must not be at position 0, so the text starts with a
  // number. In 1700000000_1_0 it is found at position 10; a status without the alive time, such as
  // _1_0, would give 0 and fail.
  EXPECT_NE(lbs.find_first_not_of("0123456789"), 0u) << lbs;
}

}  // namespace
