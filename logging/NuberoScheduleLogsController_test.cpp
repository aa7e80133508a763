/*
 * Runs scheduled-job notices from the job's result to their receivers and checks what arrives.
 * Most cases write the settings files first, drive a NuberoOperationLogsController, then read the
 * frames at the monitor, the posts at a local HTTPS server, and the files and traces on disk. The
 * settings have to be in place before the job ends, because the notices read them at that moment.
 * A few cases call the notices controller directly to test one step alone. Console user,
 * certificate bundle and language are process-wide, so a case that changes them affects what
 * follows it.
 */
#include "logging/NuberoScheduleLogsController.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/utility/CollectionExtensions.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/URLTransfer.h"
#include "testing/logging/OperationReportsTestSupport.h"
#include "platform/Text.h"
#include "testing/FixtureHttpsServer.h"

namespace {

using reporttest::read;
using reporttest::ReportsTest;

// Spelled out instead of taken from the controller's kEmailScriptPath, so a change of that
// constant makes the request counts here fail.
constexpr const char* kEmailPath = "/cgi-bin/Notify_email_nubero";

// GoogleTest builds a new fixture object for each test, so each one gets its own server and the
// request counts of one test do not reach the next.
class ScheduleReports : public ReportsTest {
 protected:
  void SetUp() override {
    ReportsTest::SetUp();
    // Makes the transfer code accept the fixture server's certificate. The setting is static,
    // which is why TearDown takes it back.
    URLTransfer::setExtraCABundleFile(server_.caFile());
    // Points the notify script's host at the local server, so that no post leaves the machine.
    keys_.set("NotifyEmailWebHost", server_.url(""));
    // Login details exist for "svc" only. The account-loading test relies on "svc2" having none.
    writeSettings(home_ + "/.local/share/plomar/users/svc/login-details.plist",
                  platform::Value::dictionary({{"isQarn", true},
                                               {"Username", "svc"},
                                               {"Password", "secret"},
                                               {"EPassword", NSStringHalvernExtension::encryptedString("enc").value()},
                                               {"EncType", "DEFAULT"},
                                               {"serverName", "storage1"}}));
  }
  void TearDown() override {
    URLTransfer::setExtraCABundleFile(std::nullopt);
    ReportsTest::TearDown();
  }

  // The two numbers choose the kind of job: (0, 0) is an online backup, (0, 1) a local backup, and
  // a scheduleType of 1 a restore.
  static ScheduleItemReportFields item(int scheduleType = 0, int backupType = 0) {
    ScheduleItemReportFields i;
    i.profileName = kProfile;
    i.username = "svc: alice";
    i.nuberoUserName = "svc";
    i.scheduleType = scheduleType;
    i.backupType = backupType;
    i.frequency = 2;
    return i;
  }

  // For notices without a job run. The test registry must be set before anything is displayed, or
  // the frames would go to the daemon-wide one. The update type tells a skipped job from the
  // failed-days alert.
  std::unique_ptr<NuberoOperationLogsController> newController(std::int32_t updateType) {
    auto c = std::make_unique<NuberoOperationLogsController>();
    c->setRegistry(&registry_);
    c->logsDataModel()->setLogsUpdateType(updateType);
    return c;
  }

  void notificationSettingsAre(const platform::Value& v) { writeSettings(notificationSettings(), v); }
  std::string daemonTrace() const { return read(keys_.mapped("/var/log/plomar/daemon-trace.log")); }
  std::string interactiveTrace() const { return read(keys_.mapped("/var/log/plomar/interactive-trace.log")); }

  // A scheduled online backup that ran to its end.
  std::unique_ptr<NuberoOperationLogsController> runScheduledBackup(std::uint64_t considered, std::uint64_t success,
                                                                    std::uint64_t failed,
                                                                    std::optional<NuberoOperationErrorDataModel> error) {
    auto op = operation(0, 0, 1);
    auto controller = controllerFor(op);
    // The start is recorded before the completion below, in the order of a real job; the e-mail
    // body quotes both times.
    controller->updateTaskStartStatusInLogFiles();
    NuberoCoreOperationStatsModel stats;
    stats.fileCountConsideredForEngine = considered;
    stats.fileCountSuccessForEngine = success;
    stats.fileCountFailureForEngine = failed;
    // The completion status nests its parts under operationData: the counts as statsData and, only
    // when there is an error, errorData beside them.
    platform::Value status = platform::Value::dictionary(
        {{"operationData", platform::Value::dictionary({{"statsData", stats.toValue()}})}});
    if (error) status["operationData"]["errorData"] = error->toValue();
    // The result code goes with the error: 2 with one, 0 without.
    controller->updateCompleteStatusInInLogFiles(error ? 2 : 0, status);
    return controller;
  }

  plomartest::FixtureHttpsServer server_;
};

// With the last argument true, a skipped job is reported like a failed one: status, details log,
// summary, failed-day record and desktop notice all have to show it.
TEST_F(ScheduleReports, SkippedJobWithFullReportFailsAndCountsAFailedDay) {
  notificationSettingsAre(platform::Value::dictionary({{"desktopNotfnState", true}}));
  const platform::Date scheduled = nowDate();
  // Fixes the schedule time, so the ScheduleTime in the stored record can be compared exactly.
  NuberoOperationLogsController::setCurrentScheduleTimeSource([scheduled] { return std::optional(scheduled); });
  auto controller = newController(NuberoLogsDataModel::kUpdateSkippedOther);
  const std::string message = "Scheduled backup has been skipped due to low battery.";
  controller->displayScheduleLogs(item(), message, true);

  const auto& logs = *controller->logsDataModel();
  EXPECT_EQ(logs.status(), "Failure");
  EXPECT_EQ(logs.finalStatusStr(), "Backup operation failed.");
  EXPECT_EQ(logs.errorStr(), message);
  EXPECT_EQ(logs.isIntOrSchForBackupStr(), "Scheduled backup");
  EXPECT_FALSE(controller->isCallFormSkipLogs());
  const std::string details = *logs.pathForDetailsLogFile();
  EXPECT_NE(read(details).find("\n\n" + message + "\n"), std::string::npos);
  EXPECT_NE(read(details + ".summary").find("Backup operation failed."), std::string::npos);

  const platform::Value record =
      platform::plist::readFile(userFolder() + "/backup-fail-count.plist").value_or(platform::Value());
  EXPECT_EQ(record["BackuoFailCount"].asInt(), 1);
  EXPECT_EQ(record["BackupFailureMsg"].asString(), message);
  EXPECT_EQ(record["ScheduleTime"].asDate(), scheduled);

  // No live record (a skipped job) and no completion message; the notice carries the message.
  EXPECT_TRUE(monitor_->framesOfType("InProgressLog").empty());
  EXPECT_TRUE(app_->frames().empty());
  const auto notices = monitor_->framesOfType("ShowDesktopNotification");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["data"]["ErrorMessage"].asString(), message);
  EXPECT_EQ(notices[0]["data"]["Username"].asString(), "svc");
  EXPECT_TRUE(notices[0]["data"]["ShowDisableOption"].asBool());
  // The default of true makes a missing key fail here, so this proves that the key was sent and is
  // false.
  EXPECT_FALSE(notices[0]["data"]["isLocalBackup"].asBool(true));
}

TEST_F(ScheduleReports, FailedDaysAlertIgnoresTheUsersSettingAndOffersNoDisable) {
  // The setting is off, so only the exemption of the failed-days alert can let the first notice
  // through.
  notificationSettingsAre(platform::Value::dictionary({{"desktopNotfnState", false}}));
  auto alert = newController(NuberoLogsDataModel::kUpdateFailedDaysAlert);
  alert->displayScheduleLogs(item(), std::string("The scheduled backup has been unsuccessful for the past 2 day(s)."),
                             false);
  auto notices = monitor_->framesOfType("ShowDesktopNotification");
  ASSERT_EQ(notices.size(), 1u);
  // The key has to be absent, not merely false, because the controller leaves it out for this
  // alert.
  EXPECT_FALSE(notices[0]["data"].contains("ShowDisableOption"));
  EXPECT_EQ(notices[0]["data"]["ErrorMessage"].asString(), "The scheduled backup has been unsuccessful for the past 2 day(s).");

  // Any other notice follows the setting.
  newController(NuberoLogsDataModel::kUpdateSkippedOther)->displayScheduleLogs(item(), std::string("skipped"), false);
  // Frames add up over the test, so a count still at 1 means the second notice was held back by
  // the setting.
  EXPECT_EQ(monitor_->framesOfType("ShowDesktopNotification").size(), 1u);
}

// The user's setting is on, so in the first two tries only the missing console user can stop the
// notice.
TEST_F(ScheduleReports, NoNoticeWithNobodyAtTheScreenOrWhenTheAdministratorBlocksIt) {
  notificationSettingsAre(platform::Value::dictionary({{"desktopNotfnState", true}}));
  NuberoScheduleLogsController::setConsoleUserSource([] { return std::optional<std::string>("loginwindow"); });
  newController(NuberoLogsDataModel::kUpdateSkippedOther)->displayScheduleLogs(item(), std::string("skipped"), false);
  // This source is set but returns no name. An empty function would be different: consoleUser()
  // would then ask HVUtility for the real user.
  NuberoScheduleLogsController::setConsoleUserSource([] { return std::optional<std::string>(); });
  newController(NuberoLogsDataModel::kUpdateSkippedOther)->displayScheduleLogs(item(), std::string("skipped"), false);
  EXPECT_TRUE(monitor_->frames().empty());

  // Puts a user back at the screen, which leaves the administrator's block as the only reason for
  // silence.
  NuberoScheduleLogsController::setConsoleUserSource([] { return std::optional<std::string>("alice"); });
  writeSettings(userFolder() + "/notification-details.plist",
                platform::Value::dictionary({{"adminNotificationEnableState", true}}));
  // Uses the failed-days alert because it passes the user's setting. That the block still stops it
  // shows that the block ranks above the alert.
  newController(NuberoLogsDataModel::kUpdateFailedDaysAlert)->displayScheduleLogs(item(), std::string("x"), false);
  EXPECT_TRUE(monitor_->frames().empty());
  EXPECT_NE(daemonTrace().find("Desktop notification is blocked by Administrator for user svc"), std::string::npos);
}

// Checks the quota share and the account class for good, missing, odd and corrupt files, one table
// row at a time.
TEST_F(ScheduleReports, AccountPartOfTheNotice) {
  struct Case {
    const char* name;
    // Three states: no value writes no file, a null Value writes a broken one, and anything else
    // is written as the user's details.
    std::optional<platform::Value> details;
    const char* plan;
    const char* accountType;
    const char* percentage;
    const char* accountClass;  // "" for none
  };
  // Worked shares: 512 of 2048 is 25, 2 of 3 is 66.67 and rounds to 67, and a use of -5 counts as
  // 0. In the fourth row the account type "true" overrides the plan "Personal".
  const Case cases[] = {
      {"no user details: no division by a zero total", std::nullopt, nullptr, nullptr, "0", ""},
      {"numbers", platform::Value::dictionary({{"TOTALQUOTASIZE", 2048}, {"USEDQUOTASIZE", 512}}), "Business", nullptr,
       "25", "Business"},
      {"scrambled texts, rounded", platform::Value::dictionary({{"TOTALQUOTASIZE", NSStringHalvernExtension::encryptedString("3").value()},
                                                               {"USEDQUOTASIZE", NSStringHalvernExtension::encryptedString("2").value()}}),
       "Personal", nullptr, "67", "Personal"},
      {"negative use counts as none", platform::Value::dictionary({{"TOTALQUOTASIZE", 100}, {"USEDQUOTASIZE", -5}}),
       "Personal", "true", "0", "Business"},
      {"corrupt file", platform::Value(), "PAID", nullptr, "0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the folder first, or the plan and account-type files of one row would decide the
    // class in the next.
    platform::fileio::removeAll(userFolder());
    platform::fileio::createDirectories(userFolder(), 0755);
    if (c.details && c.details->isNull()) platform::fileio::atomicWrite(userFolder() + "/user-details.plist", "<plist");
    else if (c.details) writeSettings(userFolder() + "/user-details.plist", *c.details);
    // The added line end checks that the file text is trimmed before it is compared.
    if (c.plan) platform::fileio::atomicWrite(userFolder() + "/plan.txt", std::string(c.plan) + "\n");
    if (c.accountType) platform::fileio::atomicWrite(userFolder() + "/account-type.txt", c.accountType);
    // No records are set: this method takes the user as its argument and reads the rest from
    // files.
    NuberoScheduleLogsController notices;
    const platform::Value payload = notices.constructDetailsforDesktopNotificationWindowForUser(kUser);
    EXPECT_EQ(payload["PercentageQuota"].asString(), c.percentage);
    // Class 3 leaves the key out, and a missing key reads as "", which is what the table expects
    // for it.
    EXPECT_EQ(payload["AccountType"].asString(), c.accountClass);
    EXPECT_EQ(payload["Username"].asString(), kUser);
  }
}

TEST_F(ScheduleReports, NextScheduledItemIsTheNearestFutureOneOfTheProfilesOwnStore) {
  EXPECT_FALSE(NuberoScheduleLogsController::nextScheduledItem(kProfile));  // no store
  // Builds one archived item at an offset in minutes from now. The username serves only to tell
  // which item was picked.
  auto scheduleAt = [&](int minutes, int frequency, const char* name) {
    return platform::Value::dictionary({{"$classname", "NuberoScheduleItem"},
                                        {"scheduleTime", platform::Date{nowDate().secondsSince1970 + minutes * 60}},
                                        {"frequency", frequency},
                                        {"username", name}});
  };
  // The item at 1 minute is nearest but has frequency 0, and the one at -30 has passed. Of the two
  // left, 10 minutes beats 60, and since "later" stands first the search has to replace its first
  // find.
  const platform::Array items = {scheduleAt(-30, 2, "past"), scheduleAt(60, 2, "later"), scheduleAt(1, 0, "immediate"),
                                 scheduleAt(10, 5, "next")};
  // Built from the same key as in nextScheduledItem, so both sides agree on the place of the
  // store.
  const std::string store = platform::text::format(keys_.value("SchedulerSettingsFile"), {home_});
  platform::fileio::createDirectories(platform::text::deletingLastPathComponent(store), 0700);
  // The root key "Schedules" and the class name must match what nextScheduledItem looks up and
  // allows, or the store would count as having no items.
  ASSERT_TRUE(CollectionExtensions::writeToArchivedFile(items, store, "Schedules", {{"NuberoScheduleItem", {"NSObject"}}}));
  const auto next = NuberoScheduleLogsController::nextScheduledItem(kProfile);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->username, "next");
  // Expects the 12-hour pattern, so it holds only while the 24-hour setting is off in the test
  // environment.
  EXPECT_EQ(NuberoScheduleLogsController::scheduleTimeString(*next),
            platform::formatDate(*next->scheduleTime, "MM/dd/yyyy hh:mm a"));
  // Another profile's notice never shows this profile's schedule.
  keys_.makeHome("bob");
  EXPECT_FALSE(NuberoScheduleLogsController::nextScheduledItem("bob"));

  // A store that cannot be decoded has to end as no item, not as an error.
  platform::fileio::atomicWrite(store, "garbage");
  EXPECT_FALSE(NuberoScheduleLogsController::nextScheduledItem(kProfile));
}

TEST_F(ScheduleReports, ScheduleItemNamesTheServiceUserAndTheAccountIsLoaded) {
  auto c = newController(NuberoLogsDataModel::kUpdateSkippedOther);
  // The schedule item alone has to yield the operation kind, the service user and the loaded
  // account.
  c->initializeSchLogsInfoWithUserData(item(0, 1));
  EXPECT_EQ(c->serviceUser(), "svc");
  EXPECT_EQ(c->opDataModel()->operationType, 1);
  EXPECT_EQ(c->opDataModel()->operationDetailedType, 8);
  EXPECT_EQ(c->opDataModel()->operationNameForTrace, "LocalBackup");
  auto user = c->userObject();
  EXPECT_TRUE(user->isQarnUser());
  EXPECT_EQ(user->password(), "secret");
  // SetUp stored this value encrypted, so reading "enc" shows that loading decrypts it.
  EXPECT_EQ(user->encodedPwd(), "enc");
  EXPECT_EQ(user->port(), "--port=443");
  EXPECT_TRUE(user->isDefaultKeyAccount());
  EXPECT_EQ(user->serverType(), 0);
  EXPECT_EQ(user->mpcName(), "testhost");

  ScheduleItemReportFields other = item(1, 3);
  // The service user is the part before the colon: "svc2: alice" has to give "svc2".
  other.nuberoUserName = "svc2: alice";
  auto restore = newController(NuberoLogsDataModel::kUpdateSkippedOther);
  restore->initializeSchLogsInfoWithUserData(other);
  EXPECT_EQ(restore->serviceUser(), "svc2");  // no login details for it: a bare record names the user
  EXPECT_EQ(restore->opDataModel()->operationType, 2);
  EXPECT_EQ(restore->opDataModel()->operationDetailedType, 2);
}

// ---- e-mail ----

TEST_F(ScheduleReports, EmailPostReachesTheScriptWithExactFields) {
  // The semicolon and the blank after it each become a comma, which is why two commas stand
  // between the addresses below.
  notificationSettingsAre(platform::Value::dictionary(
      {{"emailEnableState", 1}, {"notifyMe", 0}, {"emailIDs", "a+b@example.com; c@example.com"}}));
  NuberoOperationErrorDataModel error;
  // The characters %, &, = and + all have a meaning in form data. Sent unencoded, they would split
  // or change the CONTENT field.
  error.errorDescription = "Disk 100% full & quota=0 + more";
  error.FailureType = 1;
  // 10 files considered, 8 backed up and 2 failed: the subject has to read "8 of 10" and name a
  // failed backup.
  auto controller = runScheduledBackup(10, 8, 2, error);

  const auto posts = server_.requests(kEmailPath);
  // Stops the test when the count is wrong, because posts[0] is read next.
  ASSERT_EQ(posts.size(), 1u);
  const auto& post = posts[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.header("Content-Type").value_or(""), "application/x-www-form-urlencoded");
  EXPECT_EQ(post.header("User-Agent").value_or(""), HVUtility::getUserAgent());
  // Exactly EMAIL, SUBJECT and CONTENT. An ampersand left bare in the error text would show up as
  // a fourth field.
  EXPECT_EQ(post.form.size(), 3u);
  EXPECT_EQ(post.form.at("EMAIL"), "a+b@example.com,,c@example.com");
  EXPECT_EQ(post.form.at("SUBJECT"), "Backup Status Report [svc] [Backed up file(s): 8 of 10] [Failed Backup]");
  const auto& logs = *controller->logsDataModel();
  // The times and the count line are taken from the logs record, since they differ from run to
  // run. The rest of the body is compared word for word.
  const std::string expectedBody =
      "\nDear Plomar User (svc),\n\nComputer name: testhost\n\nOperation type: Scheduled backup_alice"
      "\nBackup location: 'testhost' \n \nBackup start time: " + logs.startTime() + " \nBackup end time: " +
      logs.endTime().value_or("") + " \n" + logs.fileCountInfoStr() + "\n\nBackup operation failed.\n\n" +
      "Disk 100% full & quota=0 + more\n\n\nRegards,\nPlomar Support\nPlomar version: 7.1.2\nRelease date: 01/15/2026";
  EXPECT_EQ(post.form.at("CONTENT"), expectedBody);
  EXPECT_EQ(post.body.find("&quota"), std::string::npos);  // no value can start another field

  // The outcome names the addresses as they were posted, commas included, and has to appear in the
  // record, in the details log and in the daemon trace.
  const std::string outcome = "Email notification has been sent to: a+b@example.com,,c@example.com";
  EXPECT_EQ(logs.scheduleEmailLogString(), outcome);
  EXPECT_NE(read(*logs.pathForDetailsLogFile()).find("\n\n" + outcome + "\n --"), std::string::npos);
  EXPECT_NE(daemonTrace().find(outcome), std::string::npos);
}

TEST_F(ScheduleReports, FailureOnlyModeAndTheRestoreSubject) {
  // With notifyMe at 1 a backup is mailed only when something went wrong. The two runs below show
  // that a run without any files counts as such.
  notificationSettingsAre(platform::Value::dictionary({{"emailEnableState", true}, {"notifyMe", 1}, {"emailIDs", "a@x.com"}}));
  runScheduledBackup(10, 10, 0, std::nullopt);
  EXPECT_EQ(server_.requestCount(kEmailPath), 0u);  // a success with files sends nothing
  runScheduledBackup(0, 0, 0, std::nullopt);
  EXPECT_EQ(server_.requestCount(kEmailPath), 1u);  // nothing considered: sent

  // A restore reads its own pair of keys, so the backup address from before must not be used
  // again.
  notificationSettingsAre(platform::Value::dictionary({{"emailEnableStateOfRestore", 1}, {"emailIDsOfRestore", "r@x.com"}}));
  // Only the logs, user and operation records are set. The e-mail path has to manage without
  // statistics and without an error record.
  NuberoScheduleLogsController notices;
  notices.setRegistry(&registry_);
  auto logs = std::make_shared<NuberoLogsDataModel>();
  // The profile leads to the home that holds the notification settings.
  logs->setProfile(std::string(kProfile));
  logs->setStatus("Failure");
  notices.setLogsDataModel(logs);
  notices.setUserObject(account());
  notices.setOpDataModel(operation(2, 2, 1));
  // Unlike the backup subject, this one carries no file counts and no failure mark.
  EXPECT_EQ(notices.getEmailSubjectString(), "Restore Status Report [svc]");
  notices.checkForEmailNotification();
  // One post from the backup runs above plus this one.
  ASSERT_EQ(server_.requestCount(kEmailPath), 2u);
  EXPECT_EQ(server_.requests(kEmailPath).back().form.at("EMAIL"), "r@x.com");

  // Disabled, or a kind without e-mail notices: nothing.
  notices.setOpDataModel(operation(3, 10, 1));
  notices.checkForEmailNotification();
  EXPECT_EQ(server_.requestCount(kEmailPath), 2u);
}

TEST_F(ScheduleReports, CancelledAccountGetsAtMostFiveNotices) {
  notificationSettingsAre(platform::Value::dictionary({{"emailEnableState", 1}, {"emailIDs", "a@x.com"}}));
  NuberoOperationErrorDataModel cancelled;
  // This is the error code that checkForCancelledAccount acts on, as the marker file checked below
  // confirms.
  cancelled.errorCode = 1001;
  cancelled.errorDescription = "Account cancelled";
  // Each run builds a new controller, so the limit can hold only because the count is kept in a
  // file in the user's folder. Six runs have to give five posts.
  for (int i = 0; i < 6; ++i) runScheduledBackup(1, 0, 0, cancelled);
  EXPECT_EQ(server_.requestCount(kEmailPath), 5u);
  const platform::Value counter =
      platform::plist::readFile(userFolder() + "/email-notification-cancelled.plist").value_or(platform::Value());
  // The sixth run sends nothing and does not raise the count, so it stays at 5.
  EXPECT_EQ(counter["EmailNotificationCount"].asInt(), 5);
  // The refusal goes to the interactive trace, whereas the administrator's block is looked for in
  // the daemon trace.
  EXPECT_NE(interactiveTrace().find("[OnlineBackup] Not sending email Notification for cancelled account as limit of 5 reached"),
            std::string::npos);
  EXPECT_TRUE(platform::fileio::exists(userFolder() + "/account-cancelled"));
  EXPECT_NE(server_.requests(kEmailPath).front().form.at("CONTENT").find("\nContact Plomar support to re-activate your account.\n"),
            std::string::npos);
}

TEST_F(ScheduleReports, AServiceThatFailsLeavesNoOutcomeLineAndATrace) {
  notificationSettingsAre(platform::Value::dictionary({{"emailEnableState", 1}, {"emailIDs", "a@x.com"}}));
  // The replies are used in order: the first run gets status 500, the second a connection closed
  // without an answer. Both have to count as not sent.
  server_.script(kEmailPath, {plomartest::FixtureReply::withStatus(500, "oops"),
                              plomartest::FixtureReply::failing(plomartest::FixtureReply::Failure::CloseWithoutAnswer)});
  for (int i = 0; i < 2; ++i) {
    auto controller = runScheduledBackup(10, 10, 0, std::nullopt);
    // The outcome line is set only after a successful post, so the record and the details log must
    // not mention an e-mail here.
    EXPECT_EQ(controller->logsDataModel()->scheduleEmailLogString(), "");
    EXPECT_EQ(read(*controller->logsDataModel()->pathForDetailsLogFile()).find("Email notification"), std::string::npos);
  }
  EXPECT_NE(daemonTrace().find("Error in sending email notification the service answered with status 500"),
            std::string::npos);
  // Two runs made two requests, so a failed post is not tried again.
  EXPECT_EQ(server_.requestCount(kEmailPath), 2u);

  // An administrator's block is the outcome line instead.
  writeSettings(userFolder() + "/notification-details.plist",
                platform::Value::dictionary({{"adminNotificationEnableState", true}}));
  auto blocked = runScheduledBackup(10, 10, 0, std::nullopt);
  EXPECT_EQ(blocked->logsDataModel()->scheduleEmailLogString(), "Email notification is blocked by Administrator for user svc");
  // The count is unchanged: the block is decided before anything is posted.
  EXPECT_EQ(server_.requestCount(kEmailPath), 2u);
}

TEST_F(ScheduleReports, TextsAreLookedUpInTheConsoleUsersLanguage) {
  const char* saved = std::getenv("LANGUAGE");
  // Copies the text at once, because the pointer from getenv may no longer be valid after setenv
  // has changed the variable.
  const std::optional<std::string> savedLanguage = saved ? std::optional<std::string>(saved) : std::nullopt;
  writeSettings(home_ + "/.config/com.corvantis.Nubero.plist",
                platform::Value::dictionary({{"AppleLanguages", platform::Value::array({"fr"})}}));
  // The whole text is the lookup key, line breaks included, so the entry has to begin with the
  // same two breaks as the text passed in.
  writeSettings(keys_.bundleDir() + "/fr.lproj/Localizable.strings",
                platform::Value::dictionary({{"\n\nRegards,", "\n\nCordialement,"}, {"%@[%@] %@", "%@[%@] %@ (fr)"}}));
  ::setenv("LANGUAGE", "fr", 1);
  EXPECT_EQ(NuberoScheduleLogsController::loadLanguageString("\n\nRegards,"), "\n\nCordialement,");
  // A text without an entry comes back unchanged.
  EXPECT_EQ(NuberoScheduleLogsController::loadLanguageString("untranslated"), "untranslated");
  // A regional form is not one of the four languages: English.
  ::setenv("LANGUAGE", "fr_FR", 1);
  EXPECT_EQ(NuberoScheduleLogsController::loadLanguageString("\n\nRegards,"), "\n\nRegards,");
  // The environment belongs to the whole process. A variable that was not set before has to be
  // removed again, as an empty one is not the same.
  if (savedLanguage) ::setenv("LANGUAGE", savedLanguage->c_str(), 1);
  else ::unsetenv("LANGUAGE");
}

}  // namespace
