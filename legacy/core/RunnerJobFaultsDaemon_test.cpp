// Scheduled jobs of the in-daemon runner (switched on) through the real daemon and the engine
// stand-in, on the roads where a job could stop unseen or end with figures it did not earn: the
// cut-off as a time of day, every input piece run or counted failed, the account's own key on
// every engine run, the drive under a local job, the figures of what was sent and one account's
// rights over the others'.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <thread>

#include "daemon/AccountHelpers.h"
#include "foundation/utility/HVUtility.h"
#include "testing/legacy/RunnerDaemonTestSupport.h"
#include "logging/ViewLogsXml.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "platform/DateFormat.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "schedule/SchedulesArchive.h"
#include "testing/DaemonProcess.h"
#include "testing/FakePeer.h"
#include "testing/FixtureHttpsServer.h"
#include "testing/RsyncDaemon.h"
#include "testing/TempKeyTable.h"
#include "testing/TmpfsDrives.h"

namespace {

using namespace std::chrono_literals;
using platform::Date;
using platform::Value;
namespace fs = std::filesystem;

constexpr auto kWait = 120s;

class RunnerJobsWithTheRunnerOn : public runnerdaemontest::RunnerThroughTheDaemonTest {
 protected:
  RunnerJobsWithTheRunnerOn() : RunnerThroughTheDaemonTest("alice", kWait) {}

  void SetUp() override {
    RunnerThroughTheDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    writeFile(userPath("UserInfoPath"), Value::dictionary({{"dedup", "off"}}));
  }

  // `count` files of `size` bytes each in `folder` of the set's folder.
  std::vector<std::string> makeTree(int count, std::size_t size = 7, const std::string& folder = "") const {
    const std::string at = folder.empty() ? tree : tree + "/" + folder;
    fs::create_directories(at);
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
      files.push_back(at + "/f" + std::to_string(i));
      EXPECT_TRUE(platform::fileio::atomicWrite(files.back(), std::string(size, static_cast<char>('a' + i % 26)), 0644));
    }
    return files;
  }

  NuberoScheduleItem dueItem() const {
    NuberoScheduleItem item;
    item.username = user + ": " + profile;
    item.nuberoUserName = user;
    item.profileName = profile;
    item.frequency = NuberoScheduleItem::kDaily;
    item.scheduleTime = Date{std::floor(Date::now().secondsSince1970)};
    return item;
  }


  // The outcome of the first job that ended ("" when none did in time).
  std::string waitForTheEnd(std::chrono::seconds limit = kWait) const {
    std::string outcome;
    waitFor(
        [&] {
          const std::string schedule = trace("ScheduleTraceFilePath");
          const std::size_t at = schedule.find(" ended: ");
          if (at == std::string::npos) return false;
          outcome = platform::text::trim(schedule.substr(at + 8, schedule.find('\n', at) - at - 8));
          return true;
        },
        limit);
    return outcome;
  }

  // The job's session logs and summaries, each joined.
  std::pair<std::string, std::string> sessionAndSummary() const {
    std::string session, summary;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(userPath("SessionLogsNewFolderPath"), ec)) {
      if (!e.is_regular_file()) continue;
      const std::string text = platform::fileio::readFile(e.path()).value_or("");
      (platform::text::endsWith(e.path().string(), ".summary") ? summary : session) += text;
    }
    return {session, summary};
  }

  // The records of the day's view-logs file.
  std::vector<LogNode> dayRecords(bool local = false) const {
    const std::string dayFile =
        ViewLogsXml::dayFilePath(ViewLogsXml::folderInSessionLogs(userPath("SessionLogsNewFolderPath")), local);
    return ViewLogsXml::readDayFile(dayFile).value_or(std::vector<LogNode>{});
  }

  Value failedDays() const {
    return platform::plist::readFile(platform::text::format(keys.value("BackupFailCountFilePath"), {user})).value_or(Value());
  }
};

// A cut-off saved on an earlier day is today's time of day: a job scheduled before it runs, one
// scheduled on its very second is refused as a failure the account is told of and counts.
TEST_F(RunnerJobsWithTheRunnerOn, ACutOffSavedDaysAgoIsATimeOfDayAndARefusalIsAFailureTheUserSees) {
  struct Case {
    const char* name;
    double cutOffFromStart;  // seconds of the day after the schedule time; saved 7 days back
    const char* outcome;
  } cases[] = {
      {"a cut-off hours after the job, saved a week ago", 3 * 3600, "Success"},
      {"a cut-off on the job's second, saved a week ago", 0, "Failure"},
  };
  const std::vector<std::string> files = makeTree(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    fs::remove(keys.value("ScheduleTraceFilePath"));
    fs::remove_all(userPath("SessionLogsNewFolderPath"));
    fs::remove(platform::text::format(keys.value("BackupFailCountFilePath"), {user}));
    fs::remove_all(store);
    fs::create_directories(store);
    const NuberoScheduleItem item = dueItem();
    const Date cutOff{item.scheduleTime.secondsSince1970 + c.cutOffFromStart - 7 * 86400};
    writeFile(userPath("NotificationDetailsRootFilePath"),
              Value::dictionary({{"CutoffTimeKey", cutOff}, {"EnableCutoffTimeKey", true}}));
    ASSERT_TRUE(scheduleStore().write({item}));
    launch();
    plomartest::FakePeer monitor;
    ASSERT_TRUE(monitor.connectWhenListening(keys.value("TCPPortFile"), kWait));
    ASSERT_TRUE(monitor.ping(user, profile, true));

    EXPECT_EQ(waitForTheEnd(), c.outcome) << trace("ScheduleTraceFilePath");
    const auto [session, summary] = sessionAndSummary();
    std::optional<Value> notice = monitor.readFrameOfType("ShowDesktopNotification", 20s);
    ASSERT_TRUE(notice);
    if (std::string(c.outcome) == "Success") {
      for (const std::string& f : files) EXPECT_EQ(platform::fileio::readFile(stored(f)), platform::fileio::readFile(f));
      EXPECT_EQ(failedDays()["BackuoFailCount"].toInt(), 0);
    } else {
      const std::string why = "Unable to perform the Backup operation. Reason : the cut-off time (" +
                              platform::formatDate(item.scheduleTime, "hh:mm:ss a") +
                              ") set by you had come before the backup could start.";
      EXPECT_NE(summary.find(why), std::string::npos) << summary;
      EXPECT_EQ((*notice)["data"]["ErrorMessage"].asString(), why);
      EXPECT_EQ(failedDays()["BackuoFailCount"].toInt(), 1);
      EXPECT_EQ(failedDays()["BackupFailureMsg"].asString(), "Backup failed due to cutoff");
      EXPECT_FALSE(fs::exists(stored(files[0])));
    }
    const auto records = dayRecords();
    ASSERT_EQ(records.size(), 1u);
    if (std::string(c.outcome) == "Success") {
      EXPECT_EQ(records[0].status(), "Success");
    } else {
      EXPECT_NE(records[0].status(), "Success");  // a job that never started shows no status
    }
    // The item waits for its next day either way.
    const auto items = scheduleStore().read().value_or(SchedulesArchive::Items{});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_GT(items[0].scheduleTime.secondsSince1970, item.scheduleTime.secondsSince1970);
  }
}

// A run that exits 0 having named none of its files did not back them up: the job is a failure
// and counts them, where it used to end "Completed Successfully".
TEST_F(RunnerJobsWithTheRunnerOn, AnEngineThatExitsZeroHavingReportedNoFileLeavesThoseFilesFailed) {
  makeTree(6, 7, "lost");
  ASSERT_TRUE(scheduleStore().write({dueItem()}));
  launch({{"ENGINE_SIM_SILENT_ITEM", "/lost/"}});
  EXPECT_EQ(waitForTheEnd(), "Failure") << trace("ScheduleTraceFilePath");
  const auto [session, summary] = sessionAndSummary();
  EXPECT_NE(summary.find("Files failed to backup: 6 "), std::string::npos) << summary;
  EXPECT_EQ(summary.find("Completed Successfully"), std::string::npos) << summary;
  const auto records = dayRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].status(), "Failure");
  EXPECT_EQ(failedDays()["BackuoFailCount"].toInt(), 1);
}

// An rsync-protocol account whose second engine cannot start (its size pass gives no size): its
// piece is never run, so the job is a failure with that piece's files counted; engine one's piece
// reaches the server.
TEST_F(RunnerJobsWithTheRunnerOn, AJobWhoseSecondEngineCannotStartEndsFailedWithThatPiecesFilesCounted) {
  // An rsync-protocol account: no Qarn details.
  fs::remove(userPath("QarnUserDetails"));
  writeFile(userPath("UserDetailsPath"), Value::dictionary({{"TOTALQUOTASIZE", 1000.0}, {"USEDQUOTASIZE", 0.0}}));
  writeFile(keys.value("DeamonPreferencePath"), Value::dictionary({{"SKeyL", false}}));
  const std::string password = "pw-5150";
  plomartest::RsyncDaemon rsyncd{user, password};
  // Two pieces of 500 files, one for each engine.
  const std::vector<std::string> files = makeTree(1000);
  NuberoScheduleItem item = dueItem();
  item.password = NSStringHalvernExtension::encryptedString(password).value_or("");
  ASSERT_TRUE(scheduleStore().write({item}));
  std::string error;
  daemon = plomartest::spawnDaemon(PLOMAR_DAEMON_PROGRAM, keys,
                                   {{"ENGINE_SIM_RSYNC_PORT", std::to_string(rsyncd.port())},
                                    {"ENGINE_SIM_FAULT_ONLY", "-J"},
                                    {"ENGINE_SIM_NETWORK_ERROR", "rsync: failed to connect to server"}},
                                   &error);
  ASSERT_TRUE(daemon) << error;
  EXPECT_EQ(waitForTheEnd(), "Failure") << trace("ScheduleTraceFilePath") << trace("DaemonTraceFilePath");
  const auto [session, summary] = sessionAndSummary();
  EXPECT_NE(session.find("Engine 2 did not back up 500 files of its list."), std::string::npos) << session;
  EXPECT_EQ(summary.find("Completed Successfully"), std::string::npos) << summary;
  EXPECT_NE(summary.find("Files failed to backup: "), std::string::npos) << summary;
  EXPECT_GE(std::atoi(summary.c_str() + summary.find("Files failed to backup: ") + 24), 500) << summary;
  // Engine one's piece reached the server; engine two's did not.
  std::size_t there = 0;
  for (const std::string& f : files) there += fs::exists(rsyncd.moduleFolder() + f) ? 1 : 0;
  EXPECT_EQ(there, 500u) << trace("DaemonTraceFilePath");
  const auto records = dayRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].status(), "Failure");
}

// An rsync-protocol account's job reports what it sent: every file of a whole backup counted,
// a successful day; a run that exits 0 naming none of its files is one failure on every record.
TEST_F(RunnerJobsWithTheRunnerOn, AnRsyncProtocolAccountsJobReportsItsTrueFiguresAndOneVerdict) {
  struct Case {
    const char* name;
    const char* silent;  // items the engine passes over without a word
    const char* outcome;
    const char* backedUp;
    const char* dayStatus;
    int failedDays;
  } cases[] = {
      {"a whole backup", "", "Success", "Files backed up now: 120, ", "Success", 0},
      {"a run that exits 0 naming no file", "/Documents/", "Failure", "Files backed up now: 0, ", "Failure", 1},
  };
  fs::remove(userPath("QarnUserDetails"));
  writeFile(keys.value("DeamonPreferencePath"), Value::dictionary({{"SKeyL", false}}));
  const std::string password = "pw-6120";
  const std::vector<std::string> files = makeTree(120, 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    fs::remove(keys.value("ScheduleTraceFilePath"));
    fs::remove_all(userPath("SessionLogsNewFolderPath"));
    fs::remove(platform::text::format(keys.value("BackupFailCountFilePath"), {user}));
    plomartest::RsyncDaemon rsyncd{user, password};
    NuberoScheduleItem item = dueItem();
    item.password = NSStringHalvernExtension::encryptedString(password).value_or("");
    ASSERT_TRUE(scheduleStore().write({item}));
    launch({{"ENGINE_SIM_RSYNC_PORT", std::to_string(rsyncd.port())}, {"ENGINE_SIM_SILENT_ITEM", c.silent}});
    EXPECT_EQ(waitForTheEnd(), c.outcome) << trace("ScheduleTraceFilePath") << trace("DaemonTraceFilePath");
    ASSERT_TRUE(waitFor([&] { return dayRecords().size() == 1; }, 30s));
    const auto [session, summary] = sessionAndSummary();
    EXPECT_NE(summary.find(c.backedUp), std::string::npos) << summary;
    EXPECT_NE(summary.find(std::string("Status: ") + c.outcome), std::string::npos) << summary;
    if (c.failedDays > 0) {
      EXPECT_EQ(summary.find("Completed Successfully"), std::string::npos) << summary;
    }
    EXPECT_EQ(dayRecords()[0].status(), c.dayStatus);
    EXPECT_EQ(failedDays()["BackuoFailCount"].toInt(), c.failedDays) << platform::json::serialize(failedDays());
    if (c.failedDays == 0) {
      for (const std::string& f : files)
        EXPECT_EQ(platform::fileio::readFile(rsyncd.moduleFolder() + f), platform::fileio::readFile(f)) << f;
    }
  }
}

// An account of its own key: every engine run of its job names the key in an owner-only file of
// the job folder (never on a command line), and the stand-in refuses a run without it.
TEST_F(RunnerJobsWithTheRunnerOn, APrivateKeyAccountsJobPassesItsKeyInAFileToEveryEngineRun) {
  const std::string key = "own-key-8472";
  writeFile(userPath("LoginDetailsFilePath"),
            Value::dictionary({{"NuberoUsername", user}, {"serverName", "127.0.0.1"}, {"EncType", "PRIVATE"}}));
  const std::string stored = keys.value("ApplicationRootFolderPath") + "/" + user + "/W9U5T8W6D3X3T9E2";
  fs::create_directories(fs::path(stored).parent_path());
  ASSERT_TRUE(platform::fileio::atomicWrite(stored, NSStringHalvernExtension::encryptedString(key).value_or(""), 0600));
  fs::create_directories(store + "/" + user);
  ASSERT_TRUE(platform::fileio::atomicWrite(store + "/" + user + "/pvtkey", key, 0600));
  const std::vector<std::string> files = makeTree(1200);
  ASSERT_TRUE(scheduleStore().write({dueItem()}));
  const std::string args = keys.path("engine-args");
  launch({{"ENGINE_SIM_ARGS_LOG", args}});
  EXPECT_EQ(waitForTheEnd(), "Success") << trace("ScheduleTraceFilePath") << sessionAndSummary().first;
  for (const std::string& f : files) ASSERT_EQ(platform::fileio::readFile(this->stored(f)), platform::fileio::readFile(f)) << f;
  const std::string runs = platform::fileio::readFile(args).value_or("");
  const std::string keyFile = userPath("ScheduleBackupFolderPath") + "/hvkey.txt";
  // Every run carries a key file; the job's own runs (its pieces) the job folder's one.
  std::size_t pieceRuns = 0;
  for (const std::string& run : platform::text::split(runs, "\n")) {
    if (run.empty()) continue;
    EXPECT_NE(run.find("--pvt-key=/"), std::string::npos) << run;
    if (run.find("--files-from=" + userPath("ScheduleBackupFolderPath") + "/") == std::string::npos) continue;
    ++pieceRuns;
    EXPECT_NE(run.find("--pvt-key=" + keyFile), std::string::npos) << run;
  }
  EXPECT_GE(pieceRuns, 2u);  // both engines, one piece each
  EXPECT_EQ(runs.find(key), std::string::npos);
  EXPECT_FALSE(fs::exists(keyFile));  // gone with the job folder
}

// A local job whose drive goes away after its first pieces: no later piece is written under the
// empty mount path, and the job fails with the ejected-drive texts.
TEST_F(RunnerJobsWithTheRunnerOn, ALocalJobChecksItsDriveBeforeEachLaterPiece) {
  const std::string drive = keys.mediaRoot() + "/Backup1";
  fs::create_directories(drive);
  ASSERT_EQ(::mount("tmpfs", drive.c_str(), "tmpfs", 0, accountDrive("64m").c_str()), 0) << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{drive};
  const std::string destinationFile = userPath("DestinationDrivePath");
  fs::create_directories(fs::path(destinationFile).parent_path());
  ASSERT_TRUE(platform::fileio::atomicWrite(destinationFile, drive, 0644));
  ASSERT_TRUE(platform::fileio::atomicWrite(userPath("DestinationDrivePermissionCheck"), "", 0644));
  makeTree(3000);  // four pieces
  NuberoScheduleItem item = dueItem();
  item.backupType = NuberoScheduleItem::kLocalBackup;
  ASSERT_TRUE(scheduleStore().write({item}));
  // The first two pieces' runs stay open, all their files written, until the drive has gone, so
  // no later piece can start while it is still there.
  // The engines of a local job run as the account, each with its list in a folder of its own.
  const std::string hold = keys.path("hold"), held = keys.path("held.log");
  ASSERT_TRUE(platform::fileio::atomicWrite(hold, "", 0600));
  ASSERT_TRUE(platform::fileio::atomicWrite(held, "", 0600));
  const plomartest::AccountIds account = plomartest::ownerOfHome(home);
  ASSERT_EQ(::chown(held.c_str(), account.uid, account.gid), 0);
  launch({{"ENGINE_SIM_HOLD_WHILE", hold}, {"ENGINE_SIM_HOLD_LIST", "/source.txt"}, {"ENGINE_SIM_STEERING_LOG", held}});
  ASSERT_TRUE(waitFor([&] { return occurrences(platform::fileio::readFile(held).value_or(""), "held") >= 2; }))
      << trace("ScheduleTraceFilePath");
  ASSERT_EQ(occurrences(trace("ScheduleTraceFilePath"), "FireBackupProcessForEngine : "), 2u)
      << trace("ScheduleTraceFilePath");
  ASSERT_EQ(::umount2(drive.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  fs::remove(hold);
  EXPECT_EQ(waitForTheEnd(), "Failure") << trace("ScheduleTraceFilePath");
  // The two runs under way when the drive went wrote their pieces to it; no later piece is
  // started under the empty mount path (the old road wrote nearly the whole set there). The
  // destination index is not a piece: one being made as the drive goes may land there.
  const std::string index = drive + "/Plomar/" + user + "/ldb/";
  std::vector<std::string> underTheMountPath;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(drive, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string path = it->path().string();
    if (it->is_regular_file() && path.find("/.") == std::string::npos && !platform::text::startsWith(path, index))
      underTheMountPath.push_back(path);
  }
  EXPECT_TRUE(underTheMountPath.empty()) << platform::text::join(underTheMountPath, "\n");
  const auto [session, summary] = sessionAndSummary();
  EXPECT_NE(summary.find("Backup failed since the selected disk for local backup was ejected."), std::string::npos)
      << summary;
  EXPECT_NE(summary.find("Files failed to backup: "), std::string::npos) << summary;
  EXPECT_NE(trace("ScheduleTraceFilePath").find("as destination volume has been ejected"), std::string::npos);
}

// A local job whose drive went away is a failure on every record of its end, also for an account
// whose share of failed files lets a job with failures pass and that wants e-mails of failed jobs
// only: the summary, the day's record, the notice and the e-mail all say it failed.
TEST_F(RunnerJobsWithTheRunnerOn, ALocalJobWhoseDriveWentAwayIsAFailureInEveryReportAndItsEmail) {
  plomartest::FixtureHttpsServer service;
  keys.set("NotifyEmailWebHost", service.url(""));
  writeFile(keys.value("DeploymentSettingsFile"), Value::dictionary({{"ExtraCABundleFile", service.caFile()}}));
  writeFile(userPath("NotificationDetailsFilePath"),
            Value::dictionary({{"emailEnableStateOfLocal", 1}, {"notifyMeOfLocal", 1}, {"emailIDsOfLocal", "ann@example.com"}}));
  writeFile(platform::text::format(keys.value("ApplicationUserDefault"), {home}),
            Value::dictionary({{user, Value::dictionary({{"NotifyFaiulreValue", "100"}})}}));
  const std::string drive = keys.mediaRoot() + "/Backup1";
  fs::create_directories(drive);
  ASSERT_EQ(::mount("tmpfs", drive.c_str(), "tmpfs", 0, accountDrive("64m").c_str()), 0) << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{drive};
  const std::string destinationFile = userPath("DestinationDrivePath");
  fs::create_directories(fs::path(destinationFile).parent_path());
  ASSERT_TRUE(platform::fileio::atomicWrite(destinationFile, drive, 0644));
  ASSERT_TRUE(platform::fileio::atomicWrite(userPath("DestinationDrivePermissionCheck"), "", 0644));
  makeTree(3000);  // four pieces
  NuberoScheduleItem item = dueItem();
  item.backupType = NuberoScheduleItem::kLocalBackup;
  ASSERT_TRUE(scheduleStore().write({item}));
  // The first pieces' runs stay open until the drive has gone, so the job cannot end before (a
  // local job's engines have their lists in folders of their own).
  const std::string hold = keys.path("hold");
  ASSERT_TRUE(platform::fileio::atomicWrite(hold, "", 0600));
  launch({{"ENGINE_SIM_HOLD_WHILE", hold}, {"ENGINE_SIM_HOLD_LIST", "/source.txt"}});
  plomartest::FakePeer monitor;
  ASSERT_TRUE(monitor.connectWhenListening(keys.value("TCPPortFile"), kWait));
  ASSERT_TRUE(monitor.ping(user, profile, true));
  ASSERT_TRUE(waitFor([&] { return occurrences(trace("ScheduleTraceFilePath"), "FireBackupProcessForEngine : ") >= 2; }))
      << trace("ScheduleTraceFilePath");
  ASSERT_EQ(::umount2(drive.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  fs::remove(hold);
  EXPECT_EQ(waitForTheEnd(), "Failure") << trace("ScheduleTraceFilePath");

  const auto [session, summary] = sessionAndSummary();
  EXPECT_NE(summary.find("Status: Failure"), std::string::npos) << summary;
  const std::vector<LogNode> day = dayRecords();
  ASSERT_EQ(day.size(), 1u);
  EXPECT_EQ(day[0].status(), "Failure");
  EXPECT_EQ(day[0].optype(), "14");
  std::optional<Value> notice;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!notice && std::chrono::steady_clock::now() < deadline) notice = monitor.readFrameOfType("ShowDesktopNotification", 1000ms);
  ASSERT_TRUE(notice) << trace("DaemonTraceFilePath");
  EXPECT_NE((*notice)["data"]["ErrorMessage"].asString().find("ejected"), std::string::npos)
      << platform::json::serialize(*notice);
  const auto mails = service.requests("/cgi-bin/Notify_email_nubero");
  ASSERT_EQ(mails.size(), 1u) << trace("DaemonTraceFilePath");
  EXPECT_EQ(mails[0].form.at("EMAIL"), "ann@example.com");
  EXPECT_NE(mails[0].form.at("SUBJECT").find("Local Backup Status Report [" + user + "]"), std::string::npos)
      << mails[0].form.at("SUBJECT");
  EXPECT_NE(mails[0].form.at("SUBJECT").find("[Failed Backup]"), std::string::npos) << mails[0].form.at("SUBJECT");
  EXPECT_NE(mails[0].form.at("CONTENT").find("Backup set : LocalBackupSet"), std::string::npos);
}

// An entry of the set on a drive that is not there: the job's e-mail, its session log and its
// online operation log all say that files of disconnected drives may have been left out.
TEST_F(RunnerJobsWithTheRunnerOn, AnEntryOnAMissingDriveIsNotedInTheEmailTheSessionLogAndTheOperationLog) {
  const std::string note = "NOTE:  Files / folders may not be considered for backup if the selected drives are disconnected.";
  plomartest::FixtureHttpsServer service;
  keys.set("NotifyEmailWebHost", service.url(""));
  writeFile(keys.value("DeploymentSettingsFile"), Value::dictionary({{"ExtraCABundleFile", service.caFile()}}));
  writeFile(userPath("NotificationDetailsFilePath"),
            Value::dictionary({{"emailEnableState", 1}, {"notifyMe", 0}, {"emailIDs", "ann@example.com"}}));
  makeTree(5);
  writeFile(userPath("BackupsetPath"), Value::array({tree, keys.mediaRoot() + "/Gone/photos"}));
  ASSERT_TRUE(scheduleStore().write({dueItem()}));
  launch();
  EXPECT_NE(waitForTheEnd(), "") << trace("ScheduleTraceFilePath");
  const auto mails = service.requests("/cgi-bin/Notify_email_nubero");
  ASSERT_EQ(mails.size(), 1u) << trace("DaemonTraceFilePath");
  EXPECT_NE(mails[0].form.at("CONTENT").find("\n" + note), std::string::npos) << mails[0].form.at("CONTENT");
  const auto [session, summary] = sessionAndSummary();
  EXPECT_NE(session.find(note), std::string::npos) << session;
  // The operation log goes up beside the job's record.
  std::string uploaded;
  EXPECT_TRUE(waitFor([&] {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(store, ec)) {
      const std::string p = e.path().string();
      if (e.is_regular_file() && p.find("/backup_restore_logs_do_not_delete/") != std::string::npos &&
          p.find("/log/") != std::string::npos)
        uploaded = platform::fileio::readFile(p).value_or("");
    }
    return uploaded.find(note) != std::string::npos;
  })) << uploaded;
}

// An entry gone from a drive that is mounted is a missing entry, not a disconnected drive: the
// session log names it and neither log carries the note.
TEST_F(RunnerJobsWithTheRunnerOn, AnEntryGoneFromAMountedDriveIsNoDisconnectedDrive) {
  const std::string note = "NOTE:  Files / folders may not be considered for backup if the selected drives are disconnected.";
  const std::string drive = keys.mediaRoot() + "/Travel";
  fs::create_directories(drive);
  ASSERT_EQ(::mount("tmpfs", drive.c_str(), "tmpfs", 0, accountDrive("16m").c_str()), 0) << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{drive};
  makeTree(5);
  writeFile(userPath("BackupsetPath"), Value::array({tree, drive + "/photos"}));
  ASSERT_TRUE(scheduleStore().write({dueItem()}));
  launch();
  EXPECT_NE(waitForTheEnd(), "") << trace("ScheduleTraceFilePath");
  const auto [session, summary] = sessionAndSummary();
  EXPECT_NE(session.find("File/Folder does not exist: " + drive + "/photos"), std::string::npos) << session;
  ASSERT_NE(summary.find("Files backed up now"), std::string::npos) << summary;
  EXPECT_EQ(session.find(note), std::string::npos) << session;
  EXPECT_EQ(summary.find(note), std::string::npos) << summary;
}

// A cancelled account's local job is refused before any engine starts: nothing reaches its drive,
// and the account hears why.
TEST_F(RunnerJobsWithTheRunnerOn, ACancelledAccountsLocalJobIsRefused) {
  const std::string drive = keys.mediaRoot() + "/Backup1";
  fs::create_directories(drive);
  ASSERT_EQ(::mount("tmpfs", drive.c_str(), "tmpfs", 0, accountDrive("16m").c_str()), 0) << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{drive};
  const std::string destinationFile = userPath("DestinationDrivePath");
  fs::create_directories(fs::path(destinationFile).parent_path());
  ASSERT_TRUE(platform::fileio::atomicWrite(destinationFile, drive, 0644));
  ASSERT_TRUE(platform::fileio::atomicWrite(userPath("DestinationDrivePermissionCheck"), "", 0644));
  writeFile(userPath("UserInfoPath"), Value::dictionary({{"dedup", "off"}, {"accstat", "C"}}));
  makeTree(20);
  NuberoScheduleItem item = dueItem();
  item.backupType = NuberoScheduleItem::kLocalBackup;
  ASSERT_TRUE(scheduleStore().write({item}));
  launch();
  const std::string why = "Unable to perform the local backup operation.\nReason: Account '" + user + "' has been canceled.";
  ASSERT_TRUE(waitFor([&] { return trace("ScheduleTraceFilePath").find(why) != std::string::npos; }))
      << trace("ScheduleTraceFilePath");
  ASSERT_TRUE(waitFor([&] { return movedOn(item); }));
  EXPECT_EQ(trace("ScheduleTraceFilePath").find("FireBackupProcessForEngine"), std::string::npos)
      << trace("ScheduleTraceFilePath");
  std::size_t onTheDrive = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(drive, ec)) onTheDrive += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(onTheDrive, 0u);
  EXPECT_NE(sessionAndSummary().second.find(why), std::string::npos) << sessionAndSummary().second;
}

// The figures of a job are those of what it sent: the size of the files backed up now (not the
// whole set's), the same size in the day's record, and the used quota written back.
TEST_F(RunnerJobsWithTheRunnerOn, TheFiguresAreThoseOfWhatTheJobSent) {
  writeFile(userPath("UserDetailsPath"), Value::dictionary({{"TOTALQUOTASIZE", 5000.0}, {"USEDQUOTASIZE", 10.0}}));
  writeFile(keys.value("DeamonPreferencePath"),
            Value::dictionary({{user, Value::dictionary({{"EnableBandwidthThrottleKey", true},
                                                        {"BandwidthThrottleAutoPauseKey", 90},
                                                        {"BandwidthThrottleForIdleKey", 100}})}}));
  // 9 MB in the set: three files of 1 MB that change, two of 3 MB that do not.
  makeTree(3, 1000000, "new");
  makeTree(2, 3000000, "old");
  ASSERT_TRUE(scheduleStore().write({dueItem()}));
  launch();
  ASSERT_EQ(waitForTheEnd(), "Success") << trace("ScheduleTraceFilePath");
  // The first job sent all of it in full: about 9 MB more used.
  EXPECT_NEAR(AccountHelpers::getQuotaDetails(userPath("UserDetailsPath"))["USEDQUOTASIZE"].asReal(0),
              10.0 + 9000000.0 / 1048576.0, 0.01);

  TearDown();
  fs::remove(keys.value("ScheduleTraceFilePath"));
  fs::remove_all(userPath("SessionLogsNewFolderPath"));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(platform::fileio::atomicWrite(tree + "/new/f" + std::to_string(i), std::string(1000000, 'z'), 0644));
  ASSERT_TRUE(scheduleStore().write({dueItem()}));
  launch();
  ASSERT_EQ(waitForTheEnd(), "Success") << trace("ScheduleTraceFilePath");
  const auto [session, summary] = sessionAndSummary();
  EXPECT_NE(summary.find("Files considered for backup: 5 "), std::string::npos) << summary;
  EXPECT_NE(summary.find("Files backed up now: 3, Size: " + HVUtility::formatedFileSizeAsString(3000000) + " "),
            std::string::npos)
      << summary;
  const auto records = dayRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].size(), "3000000");
  // The summary's notes: files in sync of a plain account may have come from the Trash, and the
  // bandwidth rule the account set.
  EXPECT_NE(summary.find("* If files are in Trash, they may be restored directly to the account"), std::string::npos)
      << summary;
  EXPECT_NE(session.find("\nBandwidth throttle value - When Mac is in use: 90; When Mac is not in use: 100\n"),
            std::string::npos)
      << session;
}

// One account's rights: an item naming an account its profile is not signed in to leaves that
// account's failed-days record alone, and a notice names the next item of the job's own account.
TEST_F(RunnerJobsWithTheRunnerOn, AJobActsOnItsOwnAccountsRecordAndItemsOnly) {
  makeTree(3);
  const std::string victim = "victim";
  NuberoScheduleItem foreign = dueItem();
  foreign.nuberoUserName = victim;
  // Another profile's item of the same service account, due sooner than this job's next time.
  keys.makeHome("bob");
  NuberoScheduleItem other = dueItem();
  other.profileName = "bob";
  other.username = user + ": bob";
  other.scheduleTime = Date{other.scheduleTime.secondsSince1970 + 3600};
  // The other account is signed in on this machine too: its state folder is there.
  fs::create_directories(fs::path(platform::text::format(keys.value("BackupFailCountFilePath"), {victim})).parent_path());
  ASSERT_TRUE(scheduleStore().write({foreign, other}));
  launch();
  plomartest::FakePeer monitor;
  ASSERT_TRUE(monitor.connectWhenListening(keys.value("TCPPortFile"), kWait));
  ASSERT_TRUE(monitor.ping(user, profile, true));
  // The refusal's hand-back has edited the store (items of the service user that failed to log in
  // move on), so this job's item written next is not one of those.
  ASSERT_TRUE(waitFor([&] {
    const std::string t = trace("ScheduleTraceFilePath");
    const std::size_t failed = t.find("Failed to login to 'victim'");
    return failed != std::string::npos && t.find("End of postScheduleSettings", failed) != std::string::npos;
  })) << trace("ScheduleTraceFilePath");
  EXPECT_FALSE(fs::exists(platform::text::format(keys.value("BackupFailCountFilePath"), {victim})));

  // This account's own job: its notice does not name bob's item.
  NuberoScheduleItem own = dueItem();
  ASSERT_TRUE(scheduleStore().write({own, other}));
  ASSERT_TRUE(waitFor([&] { return occurrences(trace("ScheduleTraceFilePath"), " ended: ") >= 1; }))
      << trace("ScheduleTraceFilePath");
  std::optional<Value> notice;
  // The refused item's notice may come first; the job's own names its next item.
  for (int i = 0; i < 5 && !(notice && (*notice)["data"]["Username"].asString() == user &&
                              (*notice)["data"].contains("NextScheduledItem"));
       ++i)
    notice = monitor.readFrameOfType("ShowDesktopNotification", 20s);
  ASSERT_TRUE(notice);
  // This account's next item is its own item's next day, not bob's item an hour ahead.
  std::string ownNext;
  for (const NuberoScheduleItem& i : scheduleStore().read().value_or(SchedulesArchive::Items{}))
    if (i.profileName == profile && i.nuberoUserName == user) ownNext = i.scheduleTimeString();
  EXPECT_EQ((*notice)["data"]["NextScheduledItem"].asString(), ownNext) << platform::json::serialize((*notice)["data"]);
  EXPECT_NE(ownNext, other.scheduleTimeString());
}

// The next item a job's notice names is written as the console user's clock shows times: on a
// 24-hour clock without AM or PM.
TEST_F(RunnerJobsWithTheRunnerOn, ANoticeNamesTheNextItemOnTheConsoleUsersClock) {
  makeTree(3);
  ASSERT_TRUE(plomartest::writeAccountFile(home, home + "/.config/locale.conf", "LANG=de_DE.UTF-8\n"));
  ASSERT_TRUE(scheduleStore().write({dueItem()}));
  launch(profileAtTheConsole());
  plomartest::FakePeer monitor;
  ASSERT_TRUE(monitor.connectWhenListening(keys.value("TCPPortFile"), kWait));
  ASSERT_TRUE(monitor.ping(user, profile, true));
  ASSERT_TRUE(waitFor([&] { return occurrences(trace("ScheduleTraceFilePath"), " ended: ") >= 1; }))
      << trace("ScheduleTraceFilePath");
  std::optional<Value> notice;
  for (int i = 0; i < 5 && !(notice && (*notice)["data"].contains("NextScheduledItem")); ++i)
    notice = monitor.readFrameOfType("ShowDesktopNotification", 20s);
  ASSERT_TRUE(notice) << trace("ScheduleTraceFilePath");
  std::string next;
  for (const NuberoScheduleItem& i : scheduleStore().read().value_or(SchedulesArchive::Items{}))
    if (i.profileName == profile && i.nuberoUserName == user) next = platform::formatDate(i.scheduleTime, "MM/dd/yyyy HH:mm", "en_US");
  ASSERT_FALSE(next.empty());
  EXPECT_EQ((*notice)["data"]["NextScheduledItem"].asString(), next) << platform::json::serialize((*notice)["data"]);
}

// The item a job was started from, edited while the job runs, is still that job's item: the job
// hands it back with its next time and the edit kept.
TEST_F(RunnerJobsWithTheRunnerOn, AnItemEditedWhileItsJobRunsIsHandedBackWithTheEdit) {
  makeTree(200);
  const NuberoScheduleItem item = dueItem();
  ASSERT_TRUE(scheduleStore().write({item}));
  // The job's runs stay open until the edit is in, so the job cannot hand its item back first.
  const std::string hold = keys.path("hold");
  ASSERT_TRUE(platform::fileio::atomicWrite(hold, "", 0600));
  launch({{"ENGINE_SIM_HOLD_WHILE", hold}, {"ENGINE_SIM_HOLD_LIST", userPath("ScheduleBackupFolderPath") + "/"}});
  ASSERT_TRUE(waitFor([&] {
    const auto list = scheduleStore().read().value_or(SchedulesArchive::Items{});
    return list.size() == 1 && list[0].status == NuberoScheduleItem::kInProgress;
  })) << trace("ScheduleTraceFilePath");
  // The monitor's edit: the e-mail addresses of the notices.
  auto list = scheduleStore().read().value_or(SchedulesArchive::Items{});
  ASSERT_EQ(list.size(), 1u);
  list[0].emailids = "new@example.com";
  ASSERT_TRUE(scheduleStore().write(list));
  fs::remove(hold);
  EXPECT_EQ(waitForTheEnd(), "Success") << trace("ScheduleTraceFilePath");
  ASSERT_TRUE(waitFor([&] {
    const auto after = scheduleStore().read().value_or(SchedulesArchive::Items{});
    return after.size() == 1 && after[0].status == NuberoScheduleItem::kWaiting;
  }, 20s));
  const auto after = scheduleStore().read().value_or(SchedulesArchive::Items{});
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].emailids, "new@example.com");
  EXPECT_GT(after[0].scheduleTime.secondsSince1970, item.scheduleTime.secondsSince1970);
}

}  // namespace

namespace {

// The runner's local road writes only onto a drive the account itself may use, and never through
// a link the account made on the drive, at its folder or deeper inside: each case is a job of its
// own, of a daemon of its own.
class RunnerLocalDestinations : public RunnerJobsWithTheRunnerOn {};

constexpr const char* kRefusedDrive = "Unable to perform scheduled local backup as destination volume has been ejected";

TEST_F(RunnerLocalDestinations, AJobWritesOnlyOntoTheAccountsOwnDriveAndNeverThroughALinkOnIt) {
  plomartest::TmpfsDrives drives;
  auto mountDrive = [&](const std::string& at, const std::string& options) {
    ASSERT_TRUE(drives.mount(at, options)) << std::strerror(errno);
  };
  const std::string local = keys.value("ApplicationName") + "Local";
  const plomartest::AccountIds account = plomartest::ownerOfHome(home);
  // Another account's drive (uid 1 stands for it), the account's own, and the account's own where
  // it made its folder on the drive a link into a folder only root may enter.
  const std::string othersDrive = keys.mediaRoot() + "/Others";
  ASSERT_NO_FATAL_FAILURE(mountDrive(othersDrive, "size=8m,mode=0700,uid=1,gid=1"));
  const std::string ownDrive = keys.mediaRoot() + "/Backup1";
  ASSERT_NO_FATAL_FAILURE(mountDrive(ownDrive, accountDrive("16m")));
  const std::string linkedDrive = keys.mediaRoot() + "/Linked";
  ASSERT_NO_FATAL_FAILURE(mountDrive(linkedDrive, accountDrive("8m")));
  const std::string deepDrive = keys.mediaRoot() + "/Deep";
  ASSERT_NO_FATAL_FAILURE(mountDrive(deepDrive, accountDrive("8m")));
  const std::string rootOnly = keys.path("root-only");
  fs::create_directories(rootOnly);
  ASSERT_EQ(::chmod(rootOnly.c_str(), 0700), 0);
  std::string error;
  ASSERT_TRUE(plomartest::runAsAccount(
      account, {{plomartest::AccountStep::Kind::Link, linkedDrive + "/" + local + "/" + user, rootOnly, 0}}, &error))
      << error;
  const std::vector<std::string> files = makeTree(5);
  ASSERT_TRUE(platform::fileio::atomicWrite(userPath("DestinationDrivePermissionCheck"), "", 0644));

  auto entriesBelow = [](const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      out.push_back(it->path().string());
    return out;
  };
  struct Case {
    const char* name;
    std::string drive;
    std::string watched;  // nothing may appear there; empty for the good case
  };
  const Case cases[] = {
      {"the boot volume", "/", "/" + local},
      {"another account's drive", othersDrive, othersDrive},
      {"a link below the mount point to a root-only folder", linkedDrive, rootOnly},
      {"the account's own drive", ownDrive, ""},
      // Made below once the own drive shows the folders a job makes there.
      {"a link the account made inside its folder on the drive", deepDrive, rootOnly},
  };
  for (const Case& c : cases) {
    if (c.drive == deepDrive) {
      // The account's folder on a second drive of its own, the first folder the engine makes in it
      // a link into the root-only folder.
      const std::string own = ownDrive + "/" + local + "/" + user;
      std::string first;
      for (const std::string& e : entriesBelow(own))
        if (fs::is_directory(e) && fs::path(e).parent_path() == own) first = fs::path(e).filename().string();
      ASSERT_FALSE(first.empty());
      ASSERT_TRUE(plomartest::runAsAccount(
          account, {{plomartest::AccountStep::Kind::Link, deepDrive + "/" + local + "/" + user + "/" + first, rootOnly, 0}},
          &error))
          << error;
    }
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(plomartest::writeAccountFile(home, userPath("DestinationDrivePath"), c.drive, 0644));
    NuberoScheduleItem item = dueItem();
    item.backupType = NuberoScheduleItem::kLocalBackup;
    ASSERT_TRUE(scheduleStore().write({item}));
    fs::remove(keys.value("ScheduleTraceFilePath"));
    const std::vector<std::string> before = c.watched.empty() ? std::vector<std::string>{} : entriesBelow(c.watched);
    ASSERT_NO_FATAL_FAILURE(launch());
    std::string outcome;
    ASSERT_TRUE(waitFor([&] {
      const std::string schedule = trace("ScheduleTraceFilePath");
      if (schedule.find(kRefusedDrive) != std::string::npos) return true;
      outcome = waitForTheEnd(std::chrono::seconds(0));
      return !outcome.empty();
    })) << trace("ScheduleTraceFilePath");
    if (c.watched.empty()) {
      EXPECT_EQ(outcome, "Success") << trace("ScheduleTraceFilePath");
      std::size_t stored = 0;
      for (const std::string& e : entriesBelow(ownDrive + "/" + local + "/" + user))
        stored += fs::is_regular_file(e) && e.find("/.") == std::string::npos;
      EXPECT_GE(stored, files.size());
      // Written by the account's own engine.
      for (const std::string& e : entriesBelow(ownDrive + "/" + local + "/" + user)) {
        struct stat st {};
        ASSERT_EQ(::lstat(e.c_str(), &st), 0) << e;
        EXPECT_EQ(st.st_uid, account.uid) << e;
      }
    } else {
      // Refused at its start, or ended without success.
      EXPECT_TRUE(outcome.empty() ? trace("ScheduleTraceFilePath").find(kRefusedDrive) != std::string::npos
                                  : outcome != "Success")
          << outcome << trace("ScheduleTraceFilePath");
      EXPECT_EQ(entriesBelow(c.watched), before);
    }
    daemon->kill(9);
    daemon->wait(5000ms);
  }
}

// The engines of a local job run as the account and see root's bandwidth file and cancel flag
// only through copies in their own folders: a pause still holds them, a resume lets the job end,
// and a stop ends the next job.
TEST_F(RunnerLocalDestinations, PauseResumeAndStopFromTheMonitorReachTheEnginesOfALocalJob) {
  const std::string drive = keys.mediaRoot() + "/Backup1";
  plomartest::TmpfsDrives drives;
  ASSERT_TRUE(drives.mount(drive, accountDrive("32m"))) << std::strerror(errno);
  const plomartest::AccountIds account = plomartest::ownerOfHome(home);
  ASSERT_TRUE(plomartest::writeAccountFile(home, userPath("DestinationDrivePath"), drive, 0644));
  ASSERT_TRUE(platform::fileio::atomicWrite(userPath("DestinationDrivePermissionCheck"), "", 0644));
  makeTree(60);
  const std::string steering = keys.path("steering.log");
  ASSERT_TRUE(platform::fileio::atomicWrite(steering, "", 0600));
  ASSERT_EQ(::chown(steering.c_str(), account.uid, account.gid), 0);
  auto request = [&](plomartest::FakePeer& monitor, int action) {
    return monitor.sendMessage("clientCoreOperation", Value::dictionary({{"userName", user},
                                                                         {"profileName", profile},
                                                                         {"operationType", 0},
                                                                         {"operationStartType", 1},
                                                                         {"serverType", 0},
                                                                         {"actionType", action}}));
  };
  struct Case {
    const char* name;
    int after;  // what follows the pause: 2 resumes, 3 stops
    const char* outcome;
  };
  const Case cases[] = {{"paused, then resumed", 2, "Success"}, {"paused, then stopped", 3, "Cancelled"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NuberoScheduleItem item = dueItem();
    item.backupType = NuberoScheduleItem::kLocalBackup;
    ASSERT_TRUE(scheduleStore().write({item}));
    fs::remove(keys.value("ScheduleTraceFilePath"));
    ASSERT_TRUE(platform::fileio::atomicWrite(steering, "", 0600));
    ASSERT_EQ(::chown(steering.c_str(), account.uid, account.gid), 0);
    ASSERT_NO_FATAL_FAILURE(launch({{"ENGINE_SIM_SLOW_MS", "40"}, {"ENGINE_SIM_STEERING_LOG", steering}}));
    plomartest::FakePeer monitor;
    ASSERT_TRUE(monitor.connectWhenListening(keys.value("TCPPortFile"), kWait));
    ASSERT_TRUE(monitor.ping(user, profile, true));
    ASSERT_TRUE(waitFor([&] { return trace("ScheduleTraceFilePath").find("FireBackupProcessForEngine : ") != std::string::npos; }))
        << trace("ScheduleTraceFilePath");
    ASSERT_TRUE(request(monitor, 1));
    ASSERT_TRUE(waitFor([&] { return platform::fileio::readFile(steering).value_or("").find("paused") != std::string::npos; }))
        << trace("ScheduleTraceFilePath");
    ASSERT_TRUE(request(monitor, c.after));
    EXPECT_EQ(waitForTheEnd(), c.outcome) << trace("ScheduleTraceFilePath");
    daemon->kill(9);
    daemon->wait(5000ms);
  }
}

}  // namespace
