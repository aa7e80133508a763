// How a scheduled job of the in-daemon runner (switched on) ends, through the real daemon and the
// engine stand-in: every way a job stops short gives one verdict in its summary, its day record,
// its e-mail and the account's failed-days record; the figures of a job stopped short are those
// of what it did; an engine run is retried when its error says the server could not be reached,
// and only then; and the failed days are the jobs that failed, not what the user chose.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "foundation/text/NSStringHalvernExtension.h"
#include "legacy/core/ScriptingEntry.h"
#include "logging/ViewLogsXml.h"
#include "platform/DateFormat.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "schedule/SchedulesArchive.h"
#include "testing/FixtureHttpsServer.h"
#include "testing/RsyncDaemon.h"
#include "testing/StunnelServer.h"
#include "testing/TestCertificateAuthority.h"
#include "testing/TinyProxy.h"
#include "testing/legacy/RunnerDaemonTestSupport.h"

namespace {

using namespace std::chrono_literals;
using platform::Date;
using platform::Value;
namespace fs = std::filesystem;

constexpr auto kWait = 180s;
constexpr const char* kEmailPath = "/cgi-bin/Notify_email_nubero";

class RunnerJobEndsThroughTheDaemon : public runnerdaemontest::RunnerThroughTheDaemonTest {
 protected:
  RunnerJobEndsThroughTheDaemon() : RunnerThroughTheDaemonTest("alice", kWait) {}

  void SetUp() override {
    RunnerThroughTheDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    writeFile(userPath("UserInfoPath"), Value::dictionary({{"dedup", "off"}}));
    keys.set("NotifyEmailWebHost", service.url(""));
    writeFile(keys.value("DeploymentSettingsFile"), Value::dictionary({{"ExtraCABundleFile", service.caFile()}}));
    // Every job's report is mailed, whatever its end.
    writeFile(userPath("NotificationDetailsFilePath"),
              Value::dictionary({{"emailEnableState", 1}, {"notifyMe", 0}, {"emailIDs", "ann@example.com"}}));
  }

  void makeTree(int count, const std::string& folder = "") const {
    const std::string at = folder.empty() ? tree : tree + "/" + folder;
    fs::create_directories(at);
    for (int i = 0; i < count; ++i)
      ASSERT_TRUE(platform::fileio::atomicWrite(at + "/f" + std::to_string(i), std::string(9, 'a' + i % 26), 0644));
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

  // A row of a table starts afresh: no daemon, no logs, records, mails or stored files of the last.
  void freshRow() {
    TearDown();
    fs::remove(keys.value("ScheduleTraceFilePath"));
    fs::remove_all(userPath("SessionLogsNewFolderPath"));
    fs::remove(failedDaysPath());
    fs::remove_all(store);
    fs::create_directories(store);
    service.clearRequests();
  }

  // The outcome of the job that ended ("" when none did in time).
  std::string waitForTheEnd() const {
    std::string outcome;
    waitFor([&] {
      const std::string schedule = trace("ScheduleTraceFilePath");
      const std::size_t at = schedule.find(" ended: ");
      if (at == std::string::npos) return false;
      outcome = platform::text::trim(schedule.substr(at + 8, schedule.find('\n', at) - at - 8));
      return true;
    });
    return outcome;
  }

  std::string summary() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(userPath("SessionLogsNewFolderPath"), ec))
      if (e.is_regular_file() && platform::text::endsWith(e.path().string(), ".summary"))
        all += platform::fileio::readFile(e.path()).value_or("");
    return all;
  }

  std::vector<LogNode> dayRecords() const {
    return ViewLogsXml::readDayFile(
               ViewLogsXml::dayFilePath(ViewLogsXml::folderInSessionLogs(userPath("SessionLogsNewFolderPath")), false))
        .value_or(std::vector<LogNode>{});
  }

  std::string failedDaysPath() const { return platform::text::format(keys.value("BackupFailCountFilePath"), {user}); }
  Value failedDays() const { return platform::plist::readFile(failedDaysPath()).value_or(Value()); }

  // The one mail of the job: its subject ("" when none came).
  std::string mailSubject() const {
    std::vector<plomartest::CapturedRequest> mails;
    waitFor([&] { return !(mails = service.requests(kEmailPath)).empty(); }, 30s);
    EXPECT_EQ(mails.size(), 1u);
    return mails.empty() ? std::string() : mails[0].form.at("SUBJECT");
  }

  // A figure of the summary ("Files backed up now: 12, ..." gives 12), -1 when missing.
  static long long figure(const std::string& summary, const std::string& label) {
    const std::size_t at = summary.find(label);
    if (at == std::string::npos) return -1;
    return std::atoll(summary.c_str() + at + label.size());
  }

  plomartest::FixtureHttpsServer service;
  plomartest::TestCertificateAuthority authority;
  std::unique_ptr<plomartest::RsyncDaemon> rsyncd;
  std::unique_ptr<plomartest::StunnelServer> tunnelServer;
};

// Each way a job stops short, with one verdict in every report of it.
TEST_F(RunnerJobEndsThroughTheDaemon, EveryEndGivesOneVerdictInTheSummaryTheDayRecordTheMailAndTheFailedDays) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> engine;           // the stand-in's switches
    std::function<void()> prepare;  // before the daemon starts
    std::function<void()> whileRunning;
    const char* outcome;
    const char* summaryText;  // a line of the summary
    const char* dayStatus;
    const char* subjectTag;  // in the mail's subject, or none when the subject carries no counts
    int failedDays;           // the account's failed-days count after the job
    const char* failureMessage;
  };
  const auto whenRunning = [&] {
    ASSERT_TRUE(waitFor([&] { return trace("ScheduleTraceFilePath").find("FireBackupProcessForEngine : ") != std::string::npos; }))
        << trace("ScheduleTraceFilePath");
  };
  const Case cases[] = {
      {"the account has expired",
       {{"ENGINE_SIM_FAULT_AFTER", "3"}, {"ENGINE_SIM_NETWORK_ERROR", "@ERROR: account has been expired"}},
       nullptr, nullptr, "Failure", "Reason: Account 'svc' has been expired.", "Failure", "[Failed Backup]", 1,
       "Backup failed"},
      {"the user is not authorised",
       {{"ENGINE_SIM_FAULT_AFTER", "3"}, {"ENGINE_SIM_NETWORK_ERROR", "@ERROR: unauthorized user"}},
       nullptr, nullptr, "Failure", "Status: Failure", "Failure", "[Failed Backup]", 1, "Backup failed"},
      {"the quota is used up", {{"ENGINE_SIM_QUOTA", "0"}}, nullptr, nullptr, "Failure",
       "You have exceeded the allocated quota limit.", "Failure", nullptr, 1,
       "You have exceeded the allocated quota limit. For further backups you have to upgrade your account."},
      {"a cut-off set while the job runs",
       {{"ENGINE_SIM_SLOW_MS", "100"}}, nullptr,
       [&] {
         whenRunning();
         // The cut-off comes a second from now: set after the job started, it still stops it.
         writeFile(userPath("NotificationDetailsRootFilePath"),
                     Value::dictionary({{"CutoffTimeKey", Date{Date::now().secondsSince1970 + 1}},
                                        {"EnableCutoffTimeKey", true}}));
       },
       "Cut-off", "Backup stopped due to cut-off time", "Cancelled", nullptr, 0, nullptr},
      {"the user cancels",
       {{"ENGINE_SIM_SLOW_MS", "100"}}, nullptr,
       [&] {
         whenRunning();
         ASSERT_EQ(legacy::ScriptingEntry::send(keys.value("ScriptingSocketPath"), "cancel"), "ok");
       },
       "Cancelled", "Status: Cancelled", "Cancelled", nullptr, 0, nullptr},
      // Last: the account becomes an rsync-protocol one, behind a verified TLS tunnel whose server
      // goes away while the job runs. The job ends; it never goes on in plain text.
      {"the TLS server goes away", {{"ENGINE_SIM_SLOW_MS", "100"}},
       [&] {
         fs::remove(userPath("QarnUserDetails"));
         rsyncd = std::make_unique<plomartest::RsyncDaemon>(user, "pw-4711");
         const plomartest::IssuedCertificate cert = authority.issueServer({"localhost"}, {"127.0.0.1"});
         tunnelServer = std::make_unique<plomartest::StunnelServer>(cert.chainPEM, cert.privateKeyPEM, rsyncd->port());
         const std::string caPath = keys.path("storage-ca.pem");
         ASSERT_TRUE(platform::fileio::atomicWrite(caPath, authority.rootPEM(), 0644));
         writeFile(keys.value("DeploymentSettingsFile"),
                   Value::dictionary({{"ExtraCABundleFile", service.caFile()}, {"StorageServerCAFile", caPath}}));
         keys.set("STunnelAcceptPort", std::to_string(plomartest::TinyProxy::freeLoopbackPort()));
         keys.set("STunnelServerPort", std::to_string(tunnelServer->port()));
       },
       [&] {
         whenRunning();
         tunnelServer.reset();
         rsyncd.reset();
       },
       "Failure", "The secure connection to the server failed again.", "Failure", nullptr, 1,
       "Unable to establish connection with the server."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshRow();
    fs::remove(userPath("NotificationDetailsRootFilePath"));
    fs::remove_all(tree);
    makeTree(40);
    if (c.prepare) c.prepare();
    NuberoScheduleItem item = dueItem();
    item.password = NSStringHalvernExtension::encryptedString("pw-4711").value_or("");
    ASSERT_TRUE(scheduleStore().write({item}));
    launch(c.engine);
    if (c.whileRunning) c.whileRunning();
    ASSERT_EQ(waitForTheEnd(), c.outcome) << trace("ScheduleTraceFilePath");
    const std::string s = summary();
    EXPECT_NE(s.find(c.summaryText), std::string::npos) << s;
    EXPECT_NE(s.find(std::string("Status: ") + c.outcome), std::string::npos) << s;
    const std::vector<LogNode> day = dayRecords();
    ASSERT_EQ(day.size(), 1u);
    EXPECT_EQ(day[0].status(), c.dayStatus);
    const std::string subject = mailSubject();
    EXPECT_NE(subject.find("Backup Status Report [" + user + "]"), std::string::npos) << subject;
    if (c.subjectTag) {
      EXPECT_NE(subject.find(c.subjectTag), std::string::npos) << subject;
    }
    EXPECT_EQ(subject.find("[Successful Backup"), std::string::npos) << subject;
    EXPECT_EQ(failedDays()["BackuoFailCount"].toInt(), c.failedDays) << platform::fileio::readFile(failedDaysPath()).value_or("");
    if (c.failureMessage) {
      EXPECT_EQ(failedDays()["BackupFailureMsg"].asString(), c.failureMessage);
    }
  }
}

// A job that stops before its walk has ended counts the files of the lists it had made, and
// those only: none of its figures is more than that, and the day record gives the same count.
TEST_F(RunnerJobEndsThroughTheDaemon, AJobStoppedMidWalkCountsTheFilesListedSoFar) {
  // Thirty folders of a thousand small files: written plainly, each at once.
  for (int folder = 0; folder < 30; ++folder) {
    const std::string at = tree + "/d" + std::to_string(folder);
    fs::create_directories(at);
    for (int i = 0; i < 1000; ++i) std::ofstream(at + "/f" + std::to_string(i)) << "content " << i;
  }
  ASSERT_TRUE(scheduleStore().write({dueItem()}));
  // The first piece's run stops the job on the quota while the walk goes on through the rest.
  launch({{"ENGINE_SIM_QUOTA", "0"}});
  ASSERT_EQ(waitForTheEnd(), "Failure") << trace("ScheduleTraceFilePath");
  const std::string s = summary();
  const long long considered = figure(s, "Files considered for backup: ");
  const long long done = figure(s, "Files backed up now: ");
  const long long failed = std::max(0LL, figure(s, "Files failed to backup: "));
  const long long present = figure(s, "Files already present in your account: ");
  EXPECT_GT(considered, 0) << s;
  EXPECT_LE(considered, 30000) << s;
  EXPECT_GE(considered, done + failed + present) << s;
  const std::vector<LogNode> day = dayRecords();
  ASSERT_EQ(day.size(), 1u);
  EXPECT_EQ(day[0].files(), std::to_string(considered));
  EXPECT_EQ(day[0].status(), "Failure");
}

// An engine run that ended on an error is run again when the error says the server could not be
// reached (a timeout too), and only then: a file's error or a full quota is not retried.
TEST_F(RunnerJobEndsThroughTheDaemon, ARunIsRetriedWhenItsErrorSaysTheServerWasNotReachedAndOnlyThen) {
  struct Case {
    const char* name;
    const char* error;  // the first run's error text
    bool retried;
    const char* outcome;
  } cases[] = {
      {"a timeout", "nbqarn error: Operation timed out (code 30)", true, "Success"},
      {"a lost network", "nbqarn: connect to server: Network is unreachable (101)", true, "Success"},
      {"a file's error", "IOERROR [/no/such/file], : Permission denied (13)", false, "Success*"},
      {"a timeout with the quota reached",
       "nbqarn error: Operation timed out (code 30)\\nnbqarn error: some files could not be transferred due to quota over limit",
       false, "Failure"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshRow();
    fs::remove_all(tree);
    makeTree(30);
    writeFile(platform::text::format(keys.value("ApplicationUserDefault"), {home}),
              Value::dictionary({{user, Value::dictionary({{"NotifyFaiulreValue", "100"}})}}));
    ASSERT_TRUE(scheduleStore().write({dueItem()}));
    // Only the job's first engine run ends on the error (no run reaches the millionth file).
    launch({{"ENGINE_SIM_FAIL_FIRST", "1"},
            {"ENGINE_SIM_FAIL_KEY", "retry" + std::to_string(run++)},
            {"ENGINE_SIM_FAULT_AFTER", "1000000"},
            {"ENGINE_SIM_NETWORK_ERROR", c.error}});
    const std::string outcome = waitForTheEnd();
    const std::string schedule = trace("ScheduleTraceFilePath");
    EXPECT_EQ(schedule.find("with retyTime") != std::string::npos, c.retried) << schedule;
    EXPECT_EQ(outcome, c.outcome) << schedule << summary();
    const std::string s = summary();
    if (c.retried) {
      EXPECT_EQ(figure(s, "Files backed up now: "), 30) << s;
      EXPECT_EQ(failedDays()["BackuoFailCount"].toInt(), 0);
    }
    EXPECT_EQ(failedDays()["BackuoFailCount"].toInt(), std::string(c.outcome) == "Failure" ? 1 : 0);
  }
}

// The failed days are the jobs that failed: what the user chose (schedules switched off, a plan
// for mobiles) puts a job off without one; a set with no item, or with nothing to back up, is one.
TEST_F(RunnerJobEndsThroughTheDaemon, FailedDaysAreTheJobsThatFailedNotTheOnesTheUserPutOff) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* notice;  // in the mail
    int failedDays;
    const char* failureMessage;
  };
  const Case cases[] = {
      {"schedules switched off",
       [&] {
         const std::string path = keys.value("SchedulerStatusFilePath");
         fs::create_directories(fs::path(path).parent_path());
         ASSERT_TRUE(platform::fileio::atomicWrite(path, "0", 0644));
       },
       "You have disabled all scheduled jobs.", 0, nullptr},
      {"a plan for mobiles only",
       [&] { writeFile(userPath("UserInfoPath"), Value::dictionary({{"dedup", "off"}, {"plan_type", "MobileOnly"}})); },
       "Your current plan allows data backup only from mobiles.", 0, nullptr},
      {"a set with no item",
       [&] { ASSERT_TRUE(plomartest::writeAccountPlist(home, userPath("BackupsetPath"), Value::array())); },
       "no items found in the Backup set.", 1,
       "Reason : There are no items found in the Backup set. Check the contents of the Backup set."},
      {"a set whose items are gone",
       [&] { ASSERT_TRUE(plomartest::writeAccountPlist(home, userPath("BackupsetPath"), Value::array({tree + "/gone"}))); },
       "There are no files to backup", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshRow();
    fs::remove(keys.value("SchedulerStatusFilePath"));
    writeFile(userPath("UserInfoPath"), Value::dictionary({{"dedup", "off"}}));
    ASSERT_TRUE(plomartest::writeAccountPlist(home, userPath("BackupsetPath"), Value::array({tree})));
    fs::remove_all(tree);
    makeTree(5);
    c.prepare();
    const NuberoScheduleItem item = dueItem();
    ASSERT_TRUE(scheduleStore().write({item}));
    launch();
    // The item waits for its next time either way.
    ASSERT_TRUE(waitFor([&] { return movedOn(item); })) << trace("ScheduleTraceFilePath");
    // The mail, which tells why, leaves after the record is written.
    std::vector<plomartest::CapturedRequest> mails;
    ASSERT_TRUE(waitFor([&] { return !(mails = service.requests(kEmailPath)).empty(); })) << trace("DaemonTraceFilePath");
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(mails[0].form.at("CONTENT").find(c.notice), std::string::npos) << mails[0].form.at("CONTENT");
    if (c.failedDays == 0) {
      EXPECT_EQ(failedDays()["BackuoFailCount"].toInt(), 0) << platform::fileio::readFile(failedDaysPath()).value_or("");
    } else {
      ASSERT_TRUE(waitFor([&] { return failedDays()["BackuoFailCount"].toInt() == c.failedDays; }))
          << platform::fileio::readFile(failedDaysPath()).value_or("") << summary();
      EXPECT_EQ(failedDays()["BackupFailureMsg"].asString(), c.failureMessage);
    }
  }
}

}  // namespace
