#include "daemon/LegacyRunner.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "daemon/AccountHelpers.h"
#include "foundation/accounts/UserDS.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/TempKeyTable.h"

namespace {

using platform::Value;
namespace text = platform::text;

// A front controller that records what it was told.
class FakeJob : public OlderStyleJob {
 public:
  FakeJob(OlderStyleJobSetup s, std::function<void()> f) : setup(std::move(s)), finished(std::move(f)) {}
  void start() override { calls.push_back("start"); }
  void stopProcess() override { calls.push_back("stop"); }
  void pauseProcess() override {
    calls.push_back("pause");
    paused = true;
  }
  void resumeProcess() override { calls.push_back("resume"); }
  void bandwidthThrottleChange(const Value& v) override { calls.push_back("bandwidth " + v.toString()); }
  void setIsBackupSetChange(bool) override { calls.push_back("backupSetChanged"); }
  bool mBackupPaused() const override { return paused; }
  void setFileIndexReports(FileIndexReports r) override { reports = std::move(r); }
  Value getPauseStateInfo() const override {
    return Value::dictionary({{"type", "Progress"}, {"data", Value::dictionary({{"file", "a"}})}});
  }
  OlderStyleJobSetup setup;
  std::function<void()> finished;
  std::vector<std::string> calls;
  bool paused = false;
  FileIndexReports reports;
};

// What reached the file-index commit.
struct IndexCall {
  std::string what;  // "start", "record", "end"
  std::string job;   // user and job type
  std::optional<Value> record;
  int engine = 0;
  bool flush = false;
};

class LegacyRunnerTest : public ::testing::Test {
 protected:
  LegacyRunnerTest() : home(keys.makeHome("alice")) {
    LegacyRunner::Environment env;
    env.makeJob = [this](const OlderStyleJobSetup& s, std::function<void()> f) -> std::shared_ptr<OlderStyleJob> {
      if (!withMaker) return nullptr;
      jobs.push_back(std::make_shared<FakeJob>(s, std::move(f)));
      return jobs.back();
    };
    env.homeDirProfile = [this] { return std::map<std::string, std::string>{{"alice", home}}; };
    env.sendToApplication = [this](const Value& m, long, const std::string&, const std::string&) { sent.push_back(m); };
    env.sendToUser = [this](const Value& m, long, const std::string& user) {
      sent.push_back(m);
      recipients.push_back(user);
    };
    env.legacyState = [this] { return scheduled; };
    env.signedInAccount = [] { return std::string("signed-in"); };
    env.resendScheduleProgress = [this] { ++resends; };
    env.queueProgressItem = [this](const std::string&, const std::string& item, bool) {
      items.push_back(item);
      return true;
    };
    env.daemonTrace = [this](const std::string& line) { trace += line + "\n"; };
    env.fileIndexJobStarted = [this](const OlderStyleJobSetup& s) { index.push_back({"start", s.user + " " + s.jobType, std::nullopt, 0, false}); };
    env.commitFileIndexRecord = [this](const OlderStyleJobSetup& s, const std::optional<Value>& r, int engine, bool flush) {
      index.push_back({"record", s.user + " " + s.jobType, r, engine, flush});
    };
    env.fileIndexJobEnded = [this](const OlderStyleJobSetup& s) {
      index.push_back({"end", s.user + " " + s.jobType, std::nullopt, 0, false});
      jobStillRecordedAtIndexEnd = currentJobs().contains("svc");
    };
    runner = std::make_unique<LegacyRunner>(registry, env);
  }

  Value request(const std::string& type, const std::string& state, Value extra = Value::dictionary()) {
    Value r = Value::dictionary({{"JobType", type}, {"State", state}, {"UserName", "svc"}, {"Profile", "alice"}});
    for (const auto& [k, v] : extra.asDictionary()) r.set(k, v);
    return r;
  }
  Value currentJobs() const {
    return platform::plist::readFile(text::standardizePath(keys.value("CurrentJobs"))).value_or(Value::dictionary());
  }

  plomartest::TempKeyTable keys;
  UserDS registry;
  std::string home;
  bool withMaker = true;
  std::vector<std::shared_ptr<FakeJob>> jobs;
  std::vector<Value> sent;
  std::vector<std::string> recipients;
  LegacyRunner::LegacyJobState scheduled;
  int resends = 0;
  std::vector<std::string> items;
  std::string trace;
  std::vector<IndexCall> index;
  bool jobStillRecordedAtIndexEnd = false;
  std::unique_ptr<LegacyRunner> runner;
};

TEST_F(LegacyRunnerTest, AnOnlineBackupIsRecordedSteeredAndRemovedWhenItEnds) {
  runner->checkForBackup(request("IntBackup", "Start"));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]->calls, std::vector<std::string>{"start"});
  EXPECT_EQ(currentJobs(), Value::dictionary({{"svc", Value::dictionary({{"IntBackup", "alice"}})}}));
  EXPECT_TRUE(AccountHelpers::isAnyBackupRinning("svc", "alice"));

  runner->checkForBackup(request("IntBackup", "Start"));  // one at a time
  runner->checkForBackup(request("IntLocalBackup", "Start"));
  EXPECT_EQ(jobs.size(), 1u);
  runner->checkForBackup(request("IntBackup", "Pause"));
  runner->checkForBackup(request("IntBackup", "Resume"));
  runner->checkForBackup(request("IntBackup", "BandwidthChanged", Value::dictionary({{"Bandwidthvalue", "50"}})));
  runner->checkForBackup(request("IntBackup", "Stop", Value::dictionary({{"BackupSetChanged", "1"}})));
  EXPECT_EQ(jobs[0]->calls, (std::vector<std::string>{"start", "pause", "resume", "bandwidth 50", "backupSetChanged", "stop"}));

  // A connecting application hears the pause again.
  runner->UserpauseState("svc");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["data"]["pause"].asString(), "Pause");

  jobs[0]->finished();
  EXPECT_EQ(currentJobs(), Value::dictionary());
  EXPECT_FALSE(registry.doesOperation("IntBackup", "svc"));
}

TEST_F(LegacyRunnerTest, AnOlderBackupHandsEachFinishedFileToTheFileIndexAndFlushesAtEachEngineEndAndItsEnd) {
  runner->checkForBackup(request("IntBackup", "Start", Value::dictionary({{"mpcName", "Mac1"}})));
  ASSERT_EQ(jobs.size(), 1u);
  ASSERT_TRUE(jobs[0]->reports.fileFinished && jobs[0]->reports.engineRunEnded);
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0].what + " " + index[0].job, "start svc IntBackup");

  jobs[0]->reports.fileFinished(Value::dictionary({{"filename", "/h/a"},
                                                   {"fileSizeInBytes", 10},
                                                   {"version", "3"},
                                                   {"checkSum", "c"},
                                                   {"fileTransferedStatus", "Done"}}),
                                2);
  jobs[0]->reports.fileFinished(Value::dictionary({{"filename", "/h/b"}, {"fileSizeInBytes", 4}}), 1);
  jobs[0]->reports.engineRunEnded(2);
  jobs[0]->finished();

  ASSERT_EQ(index.size(), 6u);
  EXPECT_EQ(index[1].what, "record");
  EXPECT_EQ(index[1].engine, 2);
  EXPECT_FALSE(index[1].flush);
  EXPECT_EQ(index[1].record.value_or(Value()),
            Value::dictionary({{"LDBFilePath", "/h/a"}, {"LDBFileSize", 10}, {"mpcName", "Mac1"}, {"/h/a", "3"},
                               {"checkSum", "c"}}));
  // Without a version the server holds version 1; without a checksum there is none.
  EXPECT_EQ(index[2].record.value_or(Value()),
            Value::dictionary({{"LDBFilePath", "/h/b"}, {"LDBFileSize", 4}, {"mpcName", "Mac1"}, {"/h/b", "1"}}));
  EXPECT_EQ(index[2].engine, 1);
  // The end of engine 2's run, then the job's end, flush with no record.
  EXPECT_FALSE(index[3].record.has_value());
  EXPECT_EQ(index[3].engine, 2);
  EXPECT_TRUE(index[3].flush);
  EXPECT_FALSE(index[4].record.has_value());
  EXPECT_TRUE(index[4].flush);
  EXPECT_EQ(index[5].what + " " + index[5].job, "end svc IntBackup");
  // The records are in before the job leaves the current-jobs file.
  EXPECT_TRUE(jobStillRecordedAtIndexEnd);
  EXPECT_EQ(currentJobs(), Value::dictionary());
}

TEST_F(LegacyRunnerTest, ARestoreHandsNothingToTheFileIndex) {
  runner->checkForBackup(request("IntRestore", "Start"));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_FALSE(jobs[0]->reports.fileFinished);
  jobs[0]->finished();
  EXPECT_TRUE(index.empty());
}

TEST_F(LegacyRunnerTest, AVersionRestoreWhileARestoreRunsStopsItInsteadOfStartingAnother) {
  runner->checkForBackup(request("IntRestore", "Start",
                                 Value::dictionary({{"dragDrop", Value::dictionary({{"restoreLocation", home},
                                                                                    {"restoreFiles", Value::array({"/a"})}})}})));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]->setup.restoreLocation.value_or(""), home);
  EXPECT_EQ(jobs[0]->setup.restoreFiles, std::vector<std::string>{"/a"});
  runner->checkForBackup(request("VersionRestore", "Start"));
  EXPECT_EQ(jobs.size(), 1u);
  runner->checkForBackup(request("VersionRestore", "Stop"));
  EXPECT_EQ(jobs[0]->calls.back(), "stop");
}

TEST_F(LegacyRunnerTest, AConnectingApplicationHearsTheStateOfTheRunningScheduledJobOfItsUser) {
  using State = LegacyRunner::LegacyJobState;
  auto job = [](auto change) {
    State s;
    s.mISScheduleBackup = true;
    s.CurrentSchedulerUser = "svc";
    s.ScheduleOpType = "Backup";
    change(s);
    return s;
  };
  const Value pausedState = Value::dictionary({{"type", "Progress"}, {"data", Value::dictionary({{"file", "a"}})}});
  struct Case {
    const char* name;
    State state;
    bool retryReplay;
    // "<recipient> <State>" of each message; the pause replay's is "<recipient> Pause".
    std::vector<std::string> heard;
    bool resent;
  };
  const std::vector<Case> cases = {
      {"paused", job([&](State& s) { s.isPause = true; s.scPausestatedata = pausedState; }), false, {"svc Pause"}, true},
      {"paused without a state", job([](State& s) { s.isPause = true; }), false, {"svc Pause"}, true},
      {"not yet in progress", job([](State&) {}), false, {"signed-in Start"}, true},
      {"in progress", job([](State& s) { s.progressStarted = true; }), false, {}, true},
      {"behind a protection run", job([](State& s) { s.isCDPBackupRunning = true; }), false, {}, true},
      {"small files of a protection run", job([](State& s) { s.isCDPBackupRunning = true; s.isLessThan3MBBackupStartedSchB = true; }),
       false, {"signed-in Start"}, true},
      {"not from the schedule", job([](State& s) { s.mISScheduleBackup = false; }), false, {}, false},
      {"of another user", job([](State& s) { s.CurrentSchedulerUser = "other"; }), false, {}, false},
      {"retrying", job([](State& s) { s.isRetry = true; }), true, {"signed-in Start", "signed-in Retry"}, true},
      {"retrying with a state", job([&](State& s) { s.isRetry = true; s.scPausestatedata = pausedState; }), true,
       {"svc ", "signed-in Retry"}, true},
      {"not retrying", job([](State&) {}), true, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scheduled = c.state;
    sent.clear();
    recipients.clear();
    resends = 0;
    if (c.retryReplay) runner->UserRetryState("svc");
    else runner->UserpauseState("svc");
    std::vector<std::string> heard;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const std::string state = sent[i]["data"]["pause"].asString() == "Pause" ? "Pause" : sent[i]["State"].asString();
      heard.push_back(recipients[i] + " " + state);
      EXPECT_EQ(sent[i]["type"].asString(), "Progress");
      if (state != "Pause" && sent[i].contains("operation")) {
        EXPECT_EQ(sent[i]["operation"].asString(), "Backup");
      }
    }
    EXPECT_EQ(heard, c.heard);
    EXPECT_EQ(resends > 0, c.resent);
  }
}

TEST_F(LegacyRunnerTest, ALocalBackupToAForbiddenDriveIsRefusedWithoutACurrentJobsEntry) {
  const std::string permissions = home + keys.value("ApplicationSupportFolderPath") + "/localDrivesPermissions.plist";
  ASSERT_TRUE(platform::fileio::createDirectories(text::deletingLastPathComponent(permissions)));
  ASSERT_TRUE(platform::plist::writeFile(permissions, Value::dictionary({{"Locked", 0}, {"Open", 1}})));
  runner->checkForBackup(request("IntLocalBackup", "Start", Value::dictionary({{"DriveName", "Locked"}})));
  EXPECT_TRUE(jobs.empty());
  EXPECT_EQ(currentJobs(), Value::dictionary());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], "<item desc=\"?stop\" fname=\"\" type=\"\" fsize=\"\" cumsize=\"\" totrfsize=\"\" trfrate=\"\" "
                      "totpers=\"\" telapse=\"\" tleft=\"\" bckstart=\"0\" opType=\"Backup\" username=\"svc\" prgtype=\"2\" />");

  runner->checkForBackup(request("IntLocalBackup", "Start",
                                 Value::dictionary({{"DriveName", "Open"}, {"isFat32", false}, {"isWifiDevice", true}})));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_FALSE(jobs[0]->setup.isFat32);
  EXPECT_TRUE(jobs[0]->setup.isWifiDevice);
  EXPECT_EQ(jobs[0]->setup.driveName, "Open");
}

TEST_F(LegacyRunnerTest, APendingRestartRefusesBackupsUntilTheResetFlagComes) {
  runner->setBackupWillRestart(true);
  runner->checkForBackup(request("IntBackup", "Start"));
  EXPECT_TRUE(jobs.empty());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["type"].asString(), "BackupWillRestart");
  runner->checkForBackup(request("IntBackup", "Start", Value::dictionary({{"ResetBackupFlag", "1"}})));
  EXPECT_EQ(jobs.size(), 1u);
  EXPECT_FALSE(runner->backupWillRestart());
}

TEST_F(LegacyRunnerTest, WithoutAFrontControllerTheJobEndsAtOnceAndSaysWhy) {
  withMaker = false;
  runner->checkForBackup(request("IntRestore", "Start"));
  EXPECT_EQ(currentJobs(), Value::dictionary());
  EXPECT_FALSE(registry.doesOperation("IntRestore", "svc"));
  EXPECT_NE(trace.find("No front controller for IntRestore"), std::string::npos);
}

TEST_F(LegacyRunnerTest, OlderStyleJobsJoinTheCoordinatorsListAndLeaveItsRecordsAlone) {
  const std::string file = text::standardizePath(keys.value("CurrentJobs"));
  const Value coordinatorJob = Value::dictionary({{"profileName", "alice"}, {"operationDetailedType", 2},
                                                  {"operationStartType", 0}, {"operationType", 2}});
  ASSERT_TRUE(platform::fileio::createDirectories(text::deletingLastPathComponent(file)));
  ASSERT_TRUE(platform::plist::writeFile(file, Value::dictionary({{"svc", Value::array({coordinatorJob})}})));
  runner->checkForBackup(request("IntBackup", "Start"));
  Value jobsNow = currentJobs();
  ASSERT_EQ(jobsNow["svc"].size(), 2u);
  EXPECT_EQ(jobsNow["svc"].asArray()[1]["jobType"].asString(), "IntBackup");
  EXPECT_TRUE(AccountHelpers::isAnyBackupRinning("svc", "alice"));
  jobs[0]->finished();
  EXPECT_EQ(currentJobs(), Value::dictionary({{"svc", Value::array({coordinatorJob})}}));
}

TEST(LegacyRunnerItems, ProgressItemsTakeTheirTypeFromTheTransferMode) {
  const Value p = Value::dictionary({{"tansferMode", "Full"}, {"filename", "a&b"}, {"RemotePercentage", "5"}});
  EXPECT_EQ(LegacyRunner::updateProgressInPresistance(p, "Backup", "1", "svc: alice"),
            "<item desc=\"\" fname=\"a&amp;b\" type=\"1\" fsize=\"\" cumsize=\"\" totrfsize=\"\" trfrate=\"\" "
            "totpers=\"5\" telapse=\"\" tleft=\"\" bckstart=\"0\" opType=\"Backup\" username=\"svc\" prgtype=\"1\" />");
  for (const auto& [mode, type] : std::vector<std::pair<std::string, std::string>>{
           {"[Incremental Backup]", "2"}, {"INCREMENTAL", "2"}, {"[Sync File]", "4"}, {"other", ""}}) {
    const std::string item =
        LegacyRunner::updateProgressInPresistance(Value::dictionary({{"tansferMode", mode}}), "B", "1", "u");
    EXPECT_NE(item.find(" type=\"" + type + "\""), std::string::npos) << mode;
  }
}

}  // namespace
