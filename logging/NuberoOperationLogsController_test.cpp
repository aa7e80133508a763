/*
 * Drives NuberoOperationLogsController through whole simulated backups and restores, then checks
 * what each run leaves on disk and sends to its peers. The tests share a path: build an operation
 * record, start the logs, feed progress lines, then complete with a hand-built status message. The
 * reports are then read back from the session folder, from the recorded monitor and application
 * frames, and from a local HTTPS server that receives the dashboard post. Expected names and times
 * are computed from the fixture's settable clock, so a test has to move that clock before the call
 * whose time it wants to see. The details path is read from the data model only after the start
 * call.
 */
#include "logging/NuberoOperationLogsController.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "foundation/http/URLTransfer.h"
#include "testing/logging/OperationReportsTestSupport.h"
#include "logging/LogParseOperation.h"
#include "logging/ViewLogsXml.h"
#include "platform/Text.h"
#include "testing/FixtureHttpsServer.h"
#include "testing/TestSupport.h"

namespace {

using reporttest::read;
using reporttest::ReportsTest;

// PLOMAR_LOGGING_TESTDATA has to be a string literal supplied by the build; it names the folder of
// the expected report texts.
std::string golden(const std::string& name) { return read(std::string(PLOMAR_LOGGING_TESTDATA) + "/" + name); }

// Each search starts again at the front of the text, so a value must not contain its own key and a
// key must not be empty, or the loop would not end. The date strings from times() contain no
// braces, which meets this.
std::string fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  }
  return text;
}

// Builds the progress message that the completion call consumes and changes in place, so each run
// needs a new one. The four counts come in the order considered, success, in sync, failed: (10, 8,
// 2, 0, 0) means ten files, eight sent, two already present. No "errorData" is set here; tests of
// failures add it under "operationData" themselves.
platform::Value completionData(std::uint64_t considered, std::uint64_t success, std::uint64_t sync,
                               std::uint64_t failed, int completion) {
  NuberoCoreOperationStatsModel stats;
  stats.fileCountConsideredForEngine = considered;
  stats.fileCountSuccessForEngine = success;
  stats.fileCountSyncForEngine = sync;
  stats.fileCountFailureForEngine = failed;
  stats.totalBackedUpSizeConsideredForEngine = 123456;
  stats.startTime = "start";
  stats.endTime = "end";
  return platform::Value::dictionary(
      {{"type", "operationProgress"},
       {"progressType", 6},
       {"operationData", platform::Value::dictionary({{"statsData", stats.toValue()}, {"completionStatus", completion}})}});
}

// Stands in for the remote side and records the calls it receives, in order. The start call runs
// on a thread of its own while the other calls arrive during the operation, hence the mutex around
// the list.
class RecordingReporter : public OperationLogsRemoteReporter {
 public:
  void startUpdatingRemoteWithPreparingFileList(NuberoOperationLogsController& c) override {
    // Noted before the wait, so a start that is told to stop at once is still recorded. Only the
    // controller's stop flag ends the loop; if it were never set, joining the thread would hang
    // the test.
    note("start");
    while (!c.stopUpdatingRemoteWithPreparingFileList()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void createDashboardLogs(NuberoOperationLogsController&) override { note("create"); }
  // Only the status code is kept, as in "status 0"; the progress flag is not recorded, so a test
  // can't tell the two kinds of update apart.
  void updateDashboardLogsWithProgress(NuberoOperationLogsController&, bool, std::int64_t status) override {
    note("status " + std::to_string(status));
  }
  void completeUpdatingRemoteProgressChannel(NuberoOperationLogsController&) override { note("complete"); }
  void updateLastStatusInAdminConsoleLogs(NuberoOperationLogsController&) override { note("admin"); }
  void sendLastActivityStatusAdminNotification(NuberoOperationLogsController&) override { note("activity"); }
  // Returns a copy taken under the lock, so the caller may search and erase in it while another
  // thread is still adding notes.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void note(std::string c) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(c));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Adds to the common report fixture a local HTTPS server and a backup set on disk. GoogleTest
// builds a new fixture object for each test, so requests counted by one test can't come from
// another.
class OperationLogs : public ReportsTest {
 protected:
  void SetUp() override {
    // The base set-up goes first because the lines after it use its settings keys and home folder.
    ReportsTest::SetUp();
    // The extra CA bundle is a static setting that outlives the fixture object. It lets the client
    // accept the local server's certificate, and TearDown clears it again so that later tests
    // don't inherit it.
    URLTransfer::setExtraCABundleFile(server_.caFile());
    // Sends the dashboard summary to the local server, where its form fields can be inspected.
    keys_.set("BackupSummaryWebHost", server_.url(""));
    // The configured path is a pattern filled with the home folder and then the user; swapping the
    // two would put the backup set where the controller doesn't look.
    const std::string backupSet = platform::text::standardizePath(
        platform::text::format(keys_.value("BackupsetPath"), {home_, kUser}));
    // One entry is absolute and the other relative, so both forms are present in the set.
    writeSettings(backupSet, platform::Value::array({"/home/alice/Documents", "Pictures"}));
  }
  void TearDown() override {
    URLTransfer::setExtraCABundleFile(std::nullopt);
    ReportsTest::TearDown();
  }

  // START is fixed, but END is the clock at the time of the call. Call this after the last setNow:
  // with the clock moved by 65 seconds, END lies 65 seconds after START.
  std::map<std::string, std::string> times() {
    return {{"{START}", platform::formatDate(platform::Date::fromTimePoint(start_), "MM-dd-yyyy HH:mm:ss")},
            {"{END}", platform::formatDate(nowDate(), "MM-dd-yyyy HH:mm:ss")}};
  }

  plomartest::FixtureHttpsServer server_;
};

// The widest test: one interactive run compared against every kind of report. In operation(), the
// third argument is the start type: 0 interactive, 1 scheduled, 2 continuous protection.
TEST_F(OperationLogs, InteractiveBackupLeavesItsFilesAndMessages) {
  auto reporter = std::make_shared<RecordingReporter>();
  NuberoOperationLogsController::setRemoteReporter(reporter);
  auto controller = controllerFor(operation(0, 0, 0));
  controller->setNotifySpecialFailureState(true);
  controller->updateTaskStartStatusInLogFiles();

  const std::string details = *controller->logsDataModel()->pathForDetailsLogFile();
  // The name carries the start time down to the second. It is compared while the clock still
  // stands at the start; after setNow the same expression would give another name.
  EXPECT_EQ(details, sessionLogs() + "/Backup/" + platform::formatDate(nowDate(), "LL-dd-yyyy-HH-mm-ss"));
  controller->updateProgressInLogsFileWithMsg("File: /home/alice/Documents/a.txt  Size: 10", std::nullopt, false);
  controller->updateProgressInLogsFileWithMsg("File: /home/alice/Documents/b.txt  Size: 20", std::nullopt, false);
  // The ampersand and angle brackets make sure that such text survives in the details file as it
  // was written.
  controller->updateProgressInLogsFileWithMsg("Permission denied for /home/alice/Documents/c & <d>", std::nullopt, false);
  // One waiting path is below kRetainedPruneCount (10), so the count alone doesn't trigger pruning
  // before the run completes.
  controller->removeSuccessFileEntries({"/home/alice/Documents/b.txt"});
  // Moving the clock before completion gives the run its length: 65 seconds become the duration
  // "00:01:05" and the END value of the expected texts.
  setNow(start_ + std::chrono::seconds(65));

  platform::Value status = completionData(10, 8, 2, 0, 0);
  controller->updateCompleteStatusInInLogFiles(0, status);

  const auto values = times();
  EXPECT_EQ(read(details), fill(golden("interactive-backup.details.txt"), values));
  // With no error record passed in, the companion holds a single newline and nothing else.
  EXPECT_EQ(read(details + "_info"), "\n");
  EXPECT_EQ(read(details + ".summary"), fill(golden("interactive-backup.summary.txt"), values));

  // The view-logs record of the day.
  const auto records = ViewLogsXml::readDayFile(sessionLogs() + "/LOGXML/" +
                                                platform::formatDate(nowDate(), "MM-dd-yyyy") + ".xml");
  // The size is looked at only if the file could be read, and the assertion ends the test before
  // front() is called on an empty list.
  ASSERT_TRUE(records && records->size() == 1);
  const LogNode& r = records->front();
  EXPECT_EQ(r.uname(), "svc");
  EXPECT_EQ(r.status(), "Success");
  EXPECT_EQ(r.duration(), "00:01:05");
  EXPECT_EQ(r.content(), fill(golden("interactive-backup.content.txt"), values));
  EXPECT_EQ(r.files(), "10");
  EXPECT_EQ(r.filesinsync(), "2");
  // The day file stores the operation type as a number in text form: "1" here, "7" for continuous
  // protection and "3" for a restore.
  EXPECT_EQ(r.optype(), "1");
  EXPECT_EQ(r.logfile(), details);
  EXPECT_EQ(r.size(), "123456");
  EXPECT_EQ(r.mpc(), "testhost");
  // Files in sync count as backed up in this record: 8 sent and 2 present give 10. The desktop
  // report's FileCountInfo.plist keeps them apart as 8 and 2.
  EXPECT_EQ(r.backedupfiles(), "10");

  // Live records to the monitor: at the start and with the final status.
  const auto live = monitor_->framesOfType("InProgressLog");
  // Exactly two, so the three progress lines and the removal sent no live record of their own.
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0]["data"]["Status"].asString(), "Inprogress");
  EXPECT_EQ(live[0]["data"]["duration"].asString(), "--:--:--");
  EXPECT_EQ(live[1]["data"]["Status"].asString(), "Success");
  EXPECT_EQ(live[1]["data"]["OperationCode"].asString(), "1");
  EXPECT_EQ(live[1]["data"]["TotalFileCount"].asString(), "10");
  // In a live record "logfile" is just the date, and the full path travels in "logFilePath". The
  // day-file record differs: there logfile() is the full path.
  EXPECT_EQ(live[1]["data"]["logfile"].asString(), platform::formatDate(nowDate(), "MM-dd-yyyy"));
  EXPECT_EQ(live[1]["data"]["logFilePath"].asString(), details);
  EXPECT_EQ(live[1]["data"]["duration"].asString(), "00:01:05");
  for (long tag : monitor_->tags()) EXPECT_EQ(tag, 100);

  // The completion message goes to the desktop application only (interactive run).
  const auto done = app_->framesOfType("operationProgress");
  ASSERT_EQ(done.size(), 1u);
  const platform::Value& data = done[0]["operationData"];
  EXPECT_EQ(data["shouldShowDisplaySummary"].asString(), "1");
  EXPECT_EQ(data["completionStatus"].asInt(), 0);
  // Counts reach the application as strings, while "completionStatus" stays a number. A failure
  // count of zero is left out altogether instead of being sent as "0".
  EXPECT_EQ(data["statsData"]["fileCountConsideredForEngine"].asString(), "10");
  EXPECT_EQ(data["statsData"]["fileCountSyncForEngine"].asString(), "2");
  EXPECT_FALSE(data["statsData"].contains("fileCountFailureForEngine"));
  EXPECT_FALSE(data["statsData"].contains("errorString"));
  EXPECT_FALSE(data.contains("errorData"));
  EXPECT_TRUE(monitor_->framesOfType("operationProgress").empty());

  // Desktop report files and the dashboard summary.
  const std::string upload = userFolder() + "/SessionUpload/testhost";
  EXPECT_EQ(read(upload + "/BackupTime.txt"), platform::formatDate(nowDate(), "yyyy-MM-dd HH:mm:ss"));
  // An unreadable file becomes an empty value, so the comparison below fails with a message
  // instead of dereferencing an empty optional.
  const platform::Value counts = platform::plist::readFile(upload + "/FileCountInfo.plist").value_or(platform::Value());
  // The whole dictionary is compared, so an additional key, such as one for zero failures, would
  // fail the test too.
  EXPECT_EQ(counts, platform::Value::dictionary({{"opType", "Backup"},
                                                 {"FileCount", "10"},
                                                 {"totalSize", HVUtility::formatedFileSizeAsString(123456)},
                                                 {"SuccessCount", "8"},
                                                 {"AlreadyPresent", "2"}}));
  const auto posts = server_.requests("/cgi-bin/nubero_backup_summary.cgi");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].form.at("backup_status"), "S");
  EXPECT_EQ(posts[0].form.at("device_name"), "testhost");
  EXPECT_EQ(posts[0].form.at("backup_file_count"), "10");

  // The preparing-file-list thread notes its start whenever it gets to run.
  std::vector<std::string> calls = reporter->calls();
  const auto started = std::find(calls.begin(), calls.end(), "start");
  // Must stop the test here: erasing the end iterator would be undefined behaviour.
  ASSERT_NE(started, calls.end());
  calls.erase(started);
  // With the "start" note taken out, the order is fixed. The preparing channel is completed before
  // the final status goes to the dashboard, and the admin log comes last. No "activity" note is
  // expected for this run.
  EXPECT_EQ(calls, (std::vector<std::string>{"create", "complete", "status 0", "admin"}));
}

// Two controllers run one after the other at the same clock time, as two protection events of one
// day would.
TEST_F(OperationLogs, ContinuousProtectionRunsShareOneDayFileNewestFirstAndTellNoPeer) {
  auto reporter = std::make_shared<RecordingReporter>();
  NuberoOperationLogsController::setRemoteReporter(reporter);
  std::string details;
  for (const char* file : {"first.txt", "second.txt"}) {
    // A new controller for each event, so nothing can be carried over in memory; what joins the
    // runs is the file on disk.
    auto controller = controllerFor(operation(0, 0, 2));
    controller->updateTaskStartStatusInLogFiles();
    details = *controller->logsDataModel()->pathForDetailsLogFile();
    controller->updateProgressInLogsFileWithMsg(std::string("File: /home/alice/") + file, std::nullopt, false);
    platform::Value status = completionData(1, 1, 0, 0, 0);
    controller->updateCompleteStatusInInLogFiles(0, status);
  }
  // The time part is fixed at zeros, which is why runs of the same day meet in one file. The date
  // pattern starts with a space, and that space is part of the file name.
  EXPECT_EQ(platform::text::lastPathComponent(details), platform::formatDate(nowDate(), " MM-dd-yyyy") + "-00-00-00");
  const std::string text = read(details);
  const std::size_t second = text.find("File: /home/alice/second.txt");
  const std::size_t first = text.find("File: /home/alice/first.txt");
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(first, std::string::npos);
  // The later run is placed in front of what the file already held.
  EXPECT_LT(second, first);
  // Each run is whole: header, lines, footer, and the second run ends before the first begins.
  const std::size_t secondFooter = text.find(" --------------------------------------------------\n");
  EXPECT_LT(second, secondFooter);
  EXPECT_LT(secondFooter, text.find("Plomar version", secondFooter));
  EXPECT_NE(text.find("Operation type: Continuous data protection"), std::string::npos);

  // Continuous protection has a day file of its own with the suffix "_cdp", and the two runs share
  // one record in it.
  const auto records = ViewLogsXml::readDayFile(sessionLogs() + "/LOGXML/" +
                                                platform::formatDate(nowDate(), "MM-dd-yyyy") + "_cdp.xml");
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 1u);
  EXPECT_EQ(records->front().optype(), "7");
  // No frame of any type is allowed, not just no completion message, and the reporter must not
  // even have been asked to start.
  EXPECT_TRUE(monitor_->frames().empty());
  EXPECT_TRUE(app_->frames().empty());
  EXPECT_TRUE(reporter->calls().empty());
}

// Plants symbolic links at both kinds of details name before the runs begin. The names can be
// worked out in advance from the date and time, so the controller has to replace whatever stands
// there with a regular file of its own.
TEST_F(OperationLogs, LinksAtTheDetailsFilesPredictableNamesAreReplacedNeverFollowed) {
  const std::string secret = keys_.path("secret.txt");
  const std::string victim = keys_.path("passwd");
  ASSERT_TRUE(platform::fileio::atomicWrite(secret, "root only", 0600));
  ASSERT_TRUE(platform::fileio::atomicWrite(victim, "root:x:0:0\n", 0644));
  ASSERT_TRUE(plomartest::makeWritableByAnotherAccount(home_));
  const std::string folder = sessionLogs() + "/Backup";
  ASSERT_TRUE(platform::fileio::createDirectories(folder, 0770));
  // Must match the name the controller will build, leading space included, or the link would never
  // be met. This works because the clock doesn't move between here and the runs.
  const std::string cdpName = folder + "/" + platform::formatDate(nowDate(), " MM-dd-yyyy") + "-00-00-00";
  const std::string timedName = folder + "/" + platform::formatDate(nowDate(), "LL-dd-yyyy-HH-mm-ss");
  ASSERT_EQ(::symlink(secret.c_str(), cdpName.c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), timedName.c_str()), 0);

  // Start type 2 uses the shared day name and 0 the timed name, so each planted link is met once.
  for (int startType : {2, 0}) {
    auto controller = controllerFor(operation(0, 0, startType));
    controller->updateTaskStartStatusInLogFiles();
    EXPECT_EQ(*controller->logsDataModel()->pathForDetailsLogFile(), startType == 2 ? cdpName : timedName);
    // The embedded newline turns the second half into a line of its own, which would show up in
    // the target file if the write went through the link.
    controller->updateProgressInLogsFileWithMsg("File: /home/alice/a\nroot2::0:0::/:/bin/sh", std::nullopt, false);
    platform::Value status = completionData(1, 1, 0, 0, 0);
    controller->updateCompleteStatusInInLogFiles(0, status);
  }
  EXPECT_EQ(read(secret), "root only");
  EXPECT_EQ(read(victim), "root:x:0:0\n");
  for (const std::string& path : {secret, victim}) {
    struct stat st {};
    // lstat looks at the path itself. The owner is checked as well as the content, because a
    // change of ownership made through the link would leave the text untouched.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
  for (const std::string& path : {cdpName, timedName}) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    // The link itself must be gone; stat would follow it and report a regular file either way.
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    // A continuous run keeps the day file's earlier text below its own, so reading through the
    // link would copy the target's words into the log.
    EXPECT_EQ(read(path).find("root only"), std::string::npos);
    EXPECT_NE(read(path).find("File: /home/alice/a"), std::string::npos);
  }
}

// Progress lines may come from any thread, so eight writers compete while the buffer is being
// written out.
TEST_F(OperationLogs, ProgressFromManyThreadsKeepsEveryLineOnce) {
  auto controller = controllerFor(operation(0, 0, 0));
  controller->updateTaskStartStatusInLogFiles();
  const std::string details = *controller->logsDataModel()->pathForDetailsLogFile();
  // 8 times 2000 lines come to about 900,000 characters against a threshold of 51199, so the
  // buffer has to be written many times in the middle of the run.
  constexpr int kThreads = 8, kLines = 2000;  // about 64 wide lines each: past the write threshold
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        controller->updateProgressInLogsFileWithMsg(
            "File: /home/alice/t" + std::to_string(t) + "/f" + std::to_string(i) + std::string(30, 'x'), std::nullopt,
            false);
      }
    });
  }
  // The completion call must come after the last progress line, so the writers are joined first.
  for (auto& th : threads) th.join();
  EXPECT_GT(read(details).size(), 0u);
  platform::Value status = completionData(kThreads * kLines, kThreads * kLines, 0, 0, 0);
  controller->updateCompleteStatusInInLogFiles(0, status);
  const std::string text = read(details);
  for (int t = 0; t < kThreads; ++t) {
    for (int i : {0, kLines / 2, kLines - 1}) {
      const std::string line = "File: /home/alice/t" + std::to_string(t) + "/f" + std::to_string(i) + std::string(30, 'x') + "\n";
      const std::size_t at = text.find(line);
      ASSERT_NE(at, std::string::npos) << line;
      EXPECT_EQ(text.find(line, at + 1), std::string::npos) << line;
    }
  }
  // The total covers the lines not sampled above: 16000 are expected. Moving on by one character
  // after a hit is enough, since the searched text can't overlap itself.
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = text.find("File: /home/alice/t", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines));
}

// Pruning needs two things at once: ten waiting paths and a written buffer. The test meets the
// first, checks that nothing happens, and then meets the second.
TEST_F(OperationLogs, RetainedSuccessLinesArePrunedOnlyOnceTheBufferIsWritten) {
  auto controller = controllerFor(operation(0, 0, 0));
  controller->updateTaskStartStatusInLogFiles();
  const std::string details = *controller->logsDataModel()->pathForDetailsLogFile();
  std::vector<std::string> failedLater;
  // Ten equals kRetainedPruneCount; if that constant is raised, this loop has to grow with it.
  for (int i = 0; i < 10; ++i) {
    const std::string path = "/home/alice/f" + std::to_string(i);
    controller->updateProgressInLogsFileWithMsg("File: " + path, std::nullopt, false);
    failedLater.push_back(path);
  }
  controller->removeSuccessFileEntries(failedLater);
  controller->updateProgressInLogsFileWithMsg("File: /home/alice/kept", std::nullopt, false);
  // Ten paths wait, but the lines are still in the buffer: nothing is pruned yet.
  EXPECT_EQ(controller->updateRetainEntries().size(), 10u);
  // The empty line with the flush flag forces the write, and the waiting paths are then used up.
  controller->updateProgressInLogsFileWithMsg("", std::nullopt, true);
  EXPECT_TRUE(controller->updateRetainEntries().empty());
  const std::string text = read(details);
  // The prefix fits f0 to f9 but not "kept", so one search covers all ten removed lines.
  EXPECT_EQ(text.find("File: /home/alice/f"), std::string::npos);
  // The first newline ends the kept line and the second is the empty line that was passed with the
  // flush.
  EXPECT_NE(text.find("File: /home/alice/kept\n\n"), std::string::npos);
}

// The description handed in is not what gets reported: the controller puts its own sentence in its
// place, and the error model, details, summary and application message must all carry it.
TEST_F(OperationLogs, ReplacedComputerErrorReachesEveryReport) {
  auto controller = controllerFor(operation(0, 0, 0));
  controller->updateTaskStartStatusInLogFiles();
  const std::string details = *controller->logsDataModel()->pathForDetailsLogFile();
  platform::Value status = completionData(0, 0, 0, 0, 1);
  NuberoOperationErrorDataModel error;
  error.errorCode = 1007;
  error.errorDescription = "device id mismatch";
  error.FailureType = 1;
  // Put into the message after it was built, at the place where the completion call looks for an
  // error record.
  status["operationData"]["errorData"] = error.toValue();
  controller->updateCompleteStatusInInLogFiles(2, status);

  const std::string replaced = "This computer has been replaced by another computer.";
  EXPECT_EQ(controller->errorDataModel()->errorDescription, replaced);
  EXPECT_NE(read(details).find("\n\n" + replaced + "\n"), std::string::npos);
  EXPECT_NE(read(details + ".summary").find(replaced), std::string::npos);
  const auto done = app_->framesOfType("operationProgress");
  ASSERT_EQ(done.size(), 1u);
  // The application gets the error as a plain string among the statistics; the record itself is
  // taken out of the message before it is sent.
  EXPECT_EQ(done[0]["operationData"]["statsData"]["errorString"].asString(), replaced);
  EXPECT_FALSE(done[0]["operationData"].contains("errorData"));
}

// Covers two separate matters in one run: the throttle value, asked for repeatedly on one
// controller, and an error text that belongs in the summary but not in the details file.
TEST_F(OperationLogs, UnexpectedErrorStaysOutOfTheFooterAndBandwidthComesFromTheUsersSettings) {
  // Settings are stored per user, with separate values for the normal and the idle state, so 40
  // and 80 show which one was chosen.
  platform::Value prefs = platform::Value::dictionary(
      {{kUser, platform::Value::dictionary({{"EnableBandwidthThrottleKey", true},
                                            {"BandwidthThrottleAutoPauseKey", 40},
                                            {"BandwidthThrottleForIdleKey", 80}})}});
  writeSettings(keys_.mapped("/var/lib/plomar/daemon-preferences.plist"), prefs);
  auto controller = controllerFor(operation(0, 0, 0));
  EXPECT_EQ(controller->getBandwidthThrottleVale(), "40");
  // The mere existence of this file marks the system as idle; its content is empty. The value
  // changes from 40 to 80 on the same controller, so it is worked out anew on each call.
  platform::fileio::atomicWrite(keys_.mapped("/run/plomar/system-idle"), "");
  EXPECT_EQ(controller->getBandwidthThrottleVale(), "80");
  // The idle marker is still there, so the 100 comes from the missing settings and not from a
  // return to the normal state. The details footer later shows the same 100.
  platform::fileio::removeFile(keys_.mapped("/var/lib/plomar/daemon-preferences.plist"));
  EXPECT_EQ(controller->getBandwidthThrottleVale(), "100");

  controller->updateTaskStartStatusInLogFiles();
  const std::string details = *controller->logsDataModel()->pathForDetailsLogFile();
  platform::Value status = completionData(3, 3, 0, 0, 1);
  NuberoOperationErrorDataModel error;
  error.errorDescription = "An Unexpected Error occurred";
  status["operationData"]["errorData"] = error.toValue();
  controller->updateCompleteStatusInInLogFiles(2, status);
  EXPECT_EQ(read(details).find("An Unexpected Error occurred"), std::string::npos);
  EXPECT_NE(read(details).find("Bandwidth throttle value: 100"), std::string::npos);
  EXPECT_NE(read(details + ".summary").find("An Unexpected Error occurred\n"), std::string::npos);
}

// The day file may have been damaged earlier. That must not cost the new run its record, which is
// expected as the last one.
TEST_F(OperationLogs, ABrokenViewLogsDayFileKeepsWhatCanBeReadAndGetsTheNewRecord) {
  const std::string dayFile = sessionLogs() + "/LOGXML/" + platform::formatDate(nowDate(), "MM-dd-yyyy") + ".xml";
  platform::fileio::createDirectories(sessionLogs() + "/LOGXML", 0755);
  // Broken in two ways: a bare ampersand, and elements that are never closed.
  platform::fileio::atomicWrite(dayFile, "<records><record><uname>x & y</uname>");
  auto controller = controllerFor(operation(0, 0, 0));
  controller->updateTaskStartStatusInLogFiles();
  platform::Value status = completionData(1, 1, 0, 0, 0);
  controller->updateCompleteStatusInInLogFiles(0, status);
  const auto records = ViewLogsXml::readDayFile(dayFile);
  ASSERT_TRUE(records);
  ASSERT_FALSE(records->empty());
  EXPECT_EQ(records->back().uname(), "svc");
  EXPECT_EQ(records->back().status(), "Success");
}

// In XML the ampersand and the left angle bracket are markup, and the sequence of two closing
// brackets and a right angle bracket ends a CDATA section. All of them appear in a destination, a
// file name and an error text, and have to come back unchanged.
TEST_F(OperationLogs, MetacharactersInNamesKeepEveryRecordReadable) {
  auto op = operation(2, 2, 0);
  op->restoreDestinationPath = "/home/alice/R&D <new> ]]> a=b+c%";
  // Built by hand because this restore needs a restore-set dictionary, whose keys are the paths.
  // The registry is set before initialisation, so messages go to the test's peers.
  auto controller = std::make_unique<NuberoOperationLogsController>();
  controller->setRegistry(&registry_);
  controller->initializeLogsInfoWithUserData(account(), kProfile,
                                             {op, platform::Value::dictionary({{"/x/<y>&]]>.txt", true}})});
  controller->updateTaskStartStatusInLogFiles();
  controller->updateProgressInLogsFileWithMsg("File: /x/<y>&]]>.txt", std::nullopt, false);
  platform::Value status = completionData(1, 0, 0, 1, 1);
  NuberoOperationErrorDataModel error;
  error.errorDescription = "Cannot write \"/x/<y>&]]>.txt\"";
  status["operationData"]["errorData"] = error.toValue();
  controller->updateCompleteStatusInInLogFiles(2, status);

  const auto records = ViewLogsXml::readDayFile(sessionLogs() + "/LOGXML/" +
                                                platform::formatDate(nowDate(), "MM-dd-yyyy") + ".xml");
  ASSERT_TRUE(records && records->size() == 1);
  EXPECT_EQ(records->front().alert(), error.errorDescription);
  EXPECT_NE(records->front().content().find("Restore location: /home/alice/R&D <new> ]]> a=b+c%"), std::string::npos);
  EXPECT_EQ(records->front().optype(), "3");

  // The record of the desktop report, as the upload wraps the day's record file.
  const std::string upload = userFolder() + "/SessionUpload/testhost";
  std::string recordFile;
  // With the error code variant a missing folder gives an empty walk, so the assertion below
  // reports it instead of an exception ending the test.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(upload, ec)) {
    if (e.path().extension() == ".xml") recordFile = e.path().string();
  }
  ASSERT_FALSE(recordFile.empty());
  // The uploaded file holds a bare record without a root element, so one is put around it here
  // before parsing.
  LogParseOperation parsed("<records>" + read(recordFile) + "</records>", nullptr);
  ASSERT_TRUE(parsed.parsedData() && parsed.parsedData()->size() == 1);
  const LogNode& r = parsed.parsedData()->front();
  EXPECT_EQ(r.status(), "Failure");
  // The desktop report spells the type out, whereas the day file holds "3" for the same restore.
  EXPECT_EQ(r.optype(), "Restore");
  EXPECT_NE(r.content().find(error.errorDescription), std::string::npos);
}

// A scheduled backup stopped by the cut-off time: the summary must explain the stop with its own
// sentence, including the configured time.
TEST_F(OperationLogs, CutOffSummaryCarriesTheCutOffSentence) {
  std::tm tm{};
  // Years count from 1900 and months from 0, so this is 4 January 2026, 18:30 local time. The -1
  // lets mktime work out daylight saving, so the text "06:30:00 PM" holds in any time zone that
  // formats the date locally.
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 4;
  tm.tm_hour = 18;
  tm.tm_min = 30;
  tm.tm_isdst = -1;
  writeSettings(userFolder() + "/notification-details.plist",
                platform::Value::dictionary({{"CutoffTimeKey", platform::Date{static_cast<double>(std::mktime(&tm))}}}));
  auto op = operation(0, 0, 1);
  // Set before the controller takes over the operation. Together with completion status 3
  // (cancelled) it selects the cut-off sentence.
  op->operationCancellationType = 1;
  auto controller = controllerFor(op);
  controller->updateTaskStartStatusInLogFiles();
  platform::Value status = completionData(4, 2, 0, 0, 2);
  controller->updateCompleteStatusInInLogFiles(3, status);
  const std::string summary = read(*controller->logsDataModel()->pathForDetailsLogFile() + ".summary");
  EXPECT_NE(summary.find("\n\nBackup operation cancelled due to cut off time (06:30:00 PM) set by you. Click here to "
                         "edit the cut-off time.\nSome files selected for backup may not have been backed up.\n\n"),
            std::string::npos);
  // The sentence takes the place of the usual final status text; the two must not appear together.
  EXPECT_EQ(summary.find(controller->logsDataModel()->finalStatusStr()), std::string::npos);
}

}  // namespace

namespace {

// Follows the failed-days record over three days: opened by a scheduled success, counted up by a
// failure, stamped by the next success.
TEST_F(OperationLogs, AFirstSuccessfulScheduledBackupOpensTheFailedDaysRecordAndLaterOnesStampIt) {
  const std::string record = userFolder() + "/backup-fail-count.plist";
  auto readRecord = [&] { return platform::plist::readFile(record).value_or(platform::Value()); };
  struct Case {
    const char* what;
    int start;
    bool opened;  // a record exists afterwards
  };
  // An interactive success only stamps a record that is there already.
  for (const Case& c : {Case{"interactive", 0, false}, Case{"scheduled", 1, true}}) {
    // Both cases start without a record; otherwise the interactive run would find one and stamp
    // it.
    platform::fileio::removeFile(record);
    auto controller = controllerFor(operation(0, 0, c.start));
    controller->updateTaskStartStatusInLogFiles();
    platform::Value status = completionData(3, 3, 0, 0, 0);
    controller->updateCompleteStatusInInLogFiles(0, status);
    EXPECT_EQ(platform::fileio::exists(record), c.opened) << c.what;
  }
  platform::Value r = readRecord();
  EXPECT_EQ(r["BackupSuccessTime"].asDate(), nowDate());
  EXPECT_EQ(r["BackupFailUser"].asString(), kUser);
  EXPECT_EQ(r["BackuoFailCount"].asInt(-1), 0);
  EXPECT_FALSE(r.contains("BackupFailTime"));
  // Readable by the account's monitor.
  struct stat st {};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  // 0044 covers the read bits of the group and of others; both must be set.
  EXPECT_EQ(st.st_mode & 0044, 0044u);

  // A failure a day later is counted in the record; the next day's success stamps its time and
  // keeps the count.
  setNow(start_ + std::chrono::hours(26));
  auto failed = controllerFor(operation(0, 0, 1));
  failed->updateTaskStartStatusInLogFiles();
  platform::Value failure = completionData(3, 0, 0, 3, 2);
  failed->updateCompleteStatusInInLogFiles(2, failure);
  EXPECT_EQ(readRecord()["BackuoFailCount"].asInt(), 1);
  setNow(start_ + std::chrono::hours(50));
  auto next = controllerFor(operation(0, 0, 1));
  next->updateTaskStartStatusInLogFiles();
  platform::Value again = completionData(3, 3, 0, 0, 0);
  next->updateCompleteStatusInInLogFiles(0, again);
  r = readRecord();
  EXPECT_EQ(r["BackupSuccessTime"].asDate(), nowDate());
  // A success renews the time but doesn't reset the count to 0, so the 1 from the failure remains.
  EXPECT_EQ(r["BackuoFailCount"].asInt(), 1);
}

}  // namespace
