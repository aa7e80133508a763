/*
 * Runs the controller on small hand-made operations and compares the report texts, codes and
 * records it produces. The shared fixture supplies the account, the settings files and a clock
 * that the tests can move. Descriptor tests read the report right after initialisation, while
 * outcome tests first hand in statistics and errors and then finish the operation. The failed-days
 * tests write real record files and read them back, moving the clock between calls.
 */
#include <gtest/gtest.h>

#include "testing/logging/OperationReportsTestSupport.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace {

using reporttest::ReportsTest;

// The first three values are the input; the rest is what the report must show for it.
struct DescriptorCase {
  int type, detailed, start;
  const char* detailName;
  const char* typeName;
  std::int64_t opCode;
  const char* startText;
};

class Descriptors : public ReportsTest {};

TEST_F(Descriptors, NamesCodesAndStartTextFollowTheOperationKind) {
  // The rows cover the less obvious pairs too: start type 3 shares code 1 with an interactive
  // backup, a scheduled local restore falls back to 12, and restores show no start type in their
  // text.
  const DescriptorCase cases[] = {
      {0, 0, 0, "Backup", "Backup", 1, "Interactive backup"},
      {0, 0, 1, "Backup", "Backup", 2, "Scheduled backup"},
      {0, 0, 3, "Backup", "Backup", 1, "Continuous data protection"},
      {0, 0, 2, "Backup", "Backup", 7, "Continuous data protection"},
      {0, 1, 1, "Network and External drive backup", "Backup", 2, "Scheduled network and external drive backup"},
      {1, 8, 1, "Local backup", "Backup", 14, "Scheduled local backup"},
      {1, 9, 0, "Local backup", "Backup", 13, "Interactive local backup"},
      {2, 2, 0, "Restore", "Restore", 3, "Restore"},
      {2, 2, 1, "Restore", "Restore", 11, "Restore"},
      {3, 10, 0, "Local restore", "Restore", 15, "Local restore"},
      {3, 10, 1, "Local restore", "Restore", 12, "Local restore"},
  };
  for (const DescriptorCase& c : cases) {
    // Names the row in a failure message, since all rows share the same expectations.
    SCOPED_TRACE(testing::Message() << c.type << "/" << c.detailed << "/" << c.start);
    auto controller = controllerFor(operation(c.type, c.detailed, c.start));
    const auto& logs = *controller->logsDataModel();
    EXPECT_EQ(logs.operationDetailName(), c.detailName);
    EXPECT_EQ(logs.operationTypeName(), c.typeName);
    EXPECT_EQ(logs.opCode(), c.opCode);
    EXPECT_EQ(logs.isIntOrSchForBackupStr(), c.startText);
    // Until the operation is finished, the report carries this status, whatever the kind of
    // operation.
    EXPECT_EQ(logs.status(), "Inprogress");
  }
}

TEST_F(Descriptors, DataSetEntriesComeFromTheListFilesAndGetALeadingSlash) {
  const std::string backupSet = keys_.value("BackupsetPath");
  // An empty pattern would make the test write its list to a wrong place, so the test stops here.
  ASSERT_FALSE(backupSet.empty());
  const std::string path = platform::text::standardizePath(platform::text::format(backupSet, {home_, kUser}));
  // One entry has a leading slash and one has not, to show that only the second is changed.
  writeSettings(path, platform::Value::array({"/home/alice/Documents", "Pictures"}));
  auto controller = controllerFor(operation(0, 0, 0));
  EXPECT_EQ(controller->logsDataModel()->dataSetcontent(), "/home/alice/Documents\n/Pictures");
  EXPECT_EQ(controller->logsDataModel()->opLocation(), "testhost");
  EXPECT_EQ(controller->locationType(), "account");

  // A restore takes the restore set handed in; a missing list file gives an empty set.
  auto restore = std::make_unique<NuberoOperationLogsController>();
  restore->setRegistry(&registry_);
  auto op = operation(2, 2, 0);
  op->restoreDestinationPath = "/home/alice/Restored";
  // The restore set is passed together with the operation and is used instead of the restore set
  // file.
  restore->initializeLogsInfoWithUserData(
      account(), kProfile, {op, platform::Value::dictionary({{"a/b.txt", true}, {"/c", true}})});
  // The keys come out in sorted order before the slash is added. "/c" sorts ahead of "a/b.txt", so
  // it stays first even though "/a/b.txt" would sort before it.
  EXPECT_EQ(restore->logsDataModel()->dataSetcontent(), "/c\n/a/b.txt");
  EXPECT_EQ(restore->logsDataModel()->opLocation(), "/home/alice/Restored");
  EXPECT_EQ(controllerFor(operation(1, 8, 0))->logsDataModel()->dataSetcontent(), "");
}

// One run of the outcome rules: the completion status and counts go in, with code, status and
// sentence expected. The cancellation value matters only in rows with completion 3.
struct StatusCase {
  const char* name;
  int type;
  int completion;
  std::uint64_t considered, success, failed, special;
  bool mismatch;
  int failureType;  // 0: no error record
  int cancellation;
  int state;
  std::int64_t code;
  const char* status;
  const char* sentence;
};

class FinalStatus : public ReportsTest {};

TEST_F(FinalStatus, RulesInOrder) {
  // Each row aims at one rule and sets the others aside. The pair 95/5 and 94/6 sits on either
  // side of the default limit of 5 percent, and the third row repeats 95/5 with a mismatch to show
  // that the percentage alone does not decide.
  const StatusCase cases[] = {
      {"mostly success", 0, 0, 100, 95, 5, 0, false, 0, 0, 0, 0, "Success*", "Backup operation completed successfully*."},
      {"too many failed", 0, 0, 100, 94, 6, 0, false, 0, 0, 0, 1, "Failure", "Backup operation failed."},
      {"mostly success but counts do not add up", 0, 0, 100, 95, 5, 0, true, 0, 0, 0, 1, "Failure",
       "Backup operation failed."},
      // Files that failed for a network reason failed all the same: the mostly-success rule decides.
      {"network failures still count", 0, 0, 100, 80, 20, 0, false, 2, 0, 0, 1, "Failure", "Backup operation failed."},
      {"network failures within the limit", 0, 0, 100, 97, 3, 0, false, 2, 0, 0, 0, "Success*",
       "Backup operation completed successfully*."},
      {"all done", 0, 0, 10, 10, 0, 0, false, 0, 0, 0, 0, "Success", "Backup operation completed successfully."},
      {"done with a count mismatch", 0, 0, 10, 10, 0, 0, true, 0, 0, 0, 1, "Failure", "Backup operation failed."},
      {"no files to back up", 0, 0, 0, 0, 0, 0, false, 0, 0, 0, 1, "Failure",
       "Backup operation failed.\nThere are no files to backup."},
      {"no files but an error", 0, 2, 0, 0, 0, 0, false, 1, 0, 0, 1, "Failure", "Backup operation failed."},
      {"failed state", 0, 0, 10, 10, 0, 0, false, 1, 0, 3, 1, "Failure", "Backup operation failed."},
      {"restore with failed files", 2, 0, 10, 9, 1, 0, false, 0, 0, 0, 1, "Failure", "Restore operation failed."},
      {"cancelled by the user", 0, 3, 10, 1, 0, 0, false, 0, 0, 0, 2, "Cancelled",
       "Backup operation cancelled by the user."},
      {"cancelled, low battery", 0, 3, 10, 1, 0, 0, false, 0, 2, 0, 2, "Cancelled",
       "Backup operation cancelled due to low battery."},
      {"device deleted", 0, 3, 10, 1, 0, 0, false, 0, 8, 0, 1, "Failure",
       "Unable to perform the backup operation.\nReason: Device deleted from account"},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores need a detailed type that no backup branch claims, otherwise the sentence would
    // begin with a backup name.
    auto op = operation(c.type, c.type == 2 ? 2 : 0, 0);
    op->operationCancellationType = c.cancellation;
    op->operationCurrentState = c.state;
    auto controller = controllerFor(op);
    auto stats = std::make_shared<NuberoCoreOperationStatsModel>();
    stats->fileCountConsideredForEngine = c.considered;
    stats->fileCountSuccessForEngine = c.success;
    stats->fileCountFailureForEngine = c.failed;
    stats->fileCountSpecialErrorForEngine = c.special;
    stats->didFailureCountMismatchOccur = c.mismatch;
    controller->setOperationStatsModel(stats);
    // The description alone makes this a real error, which is why the row with no files and an
    // error lacks the "no files" sentence.
    if (c.failureType != 0) {
      auto error = std::make_shared<NuberoOperationErrorDataModel>();
      error->FailureType = c.failureType;
      error->errorDescription = "engine error";
      controller->setErrorDataModel(error);
    }
    // Statistics and error are handed in first, because the rules read them during this call.
    controller->setOperationStatusAfterFinish(c.completion);
    const auto& logs = *controller->logsDataModel();
    EXPECT_EQ(logs.statusCode(), c.code);
    EXPECT_EQ(logs.status(), c.status);
    EXPECT_EQ(logs.finalStatusStr(), c.sentence);
  }
}

TEST_F(FinalStatus, ThresholdsComeFromTheUsersDefaults) {
  // The limits are stored under the user's name: 10 percent for failed files and 1 percent for the
  // special error.
  writeSettings(home_ + "/.config/plomar/user-defaults.plist",
                platform::Value::dictionary(
                    {{kUser, platform::Value::dictionary({{"NotifyFaiulreValue", 10}, {"NotifySpecialFailureValue", 1}})}}));
  // Success and failure always add up to 100, so the number of failed files is also the
  // percentage. A new controller per run keeps the results apart.
  auto run = [&](std::uint64_t failed, std::uint64_t special) {
    auto controller = controllerFor(operation(0, 0, 0));
    auto stats = std::make_shared<NuberoCoreOperationStatsModel>();
    stats->fileCountConsideredForEngine = 100;
    stats->fileCountSuccessForEngine = 100 - failed;
    stats->fileCountFailureForEngine = failed;
    stats->fileCountSpecialErrorForEngine = special;
    controller->setOperationStatsModel(stats);
    controller->setOperationStatusAfterFinish(0);
    return controller->logsDataModel()->status();
  };
  // 9 percent would fail under the default of 5, so this passes only if the stored limit of 10 was
  // read.
  EXPECT_EQ(run(9, 0), "Success*");
  EXPECT_EQ(run(9, 2), "Failure");  // 2 % special errors is over the limit of 1
  EXPECT_EQ(run(11, 0), "Failure");
}

TEST_F(FinalStatus, CutOffCancellationNamesTheTimeWithOnePeriod) {
  platform::Value cutoff = platform::Value::dictionary();
  // 18:30:00 local time of the fixed day.
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so this is 4 January 2026.
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 4;
  tm.tm_hour = 18;
  tm.tm_min = 30;
  // A negative value lets mktime find out whether daylight saving time applies.
  tm.tm_isdst = -1;
  cutoff["CutoffTimeKey"] = platform::Date{static_cast<double>(std::mktime(&tm))};
  writeSettings(userFolder() + "/notification-details.plist", cutoff);
  auto op = operation(0, 0, 1);
  // Cancellation type 1 is the cut-off time; the completion value 3 below is what makes the run
  // count as cancelled.
  op->operationCancellationType = 1;
  auto controller = controllerFor(op);
  controller->setOperationStatusAfterFinish(3);
  EXPECT_EQ(controller->logsDataModel()->status(), "Cancelled");
  EXPECT_EQ(controller->logsDataModel()->statusCode(), 2);
  // The reason text has no period of its own, so the sentence ends with exactly the one added by
  // the status pattern.
  EXPECT_EQ(controller->logsDataModel()->finalStatusStr(),
            "Backup operation cancelled due to cut off time (06:30:00 PM) set by you.\nSome files selected for backup "
            "may not have been backed up.");
}

TEST_F(FinalStatus, CountLinesNotesAndErrorText) {
  auto op = operation(0, 0, 0);
  // State 3 is the failed state. It decides the outcome and also adds the "Unable to perform" line
  // before the error text.
  op->operationCurrentState = 3;
  op->operationExtraData["EDEjectedDriveDuringEnumeration"] = true;
  auto controller = controllerFor(op);
  auto stats = std::make_shared<NuberoCoreOperationStatsModel>();
  // The counts add up: 7 done, 3 already present and 2 failed make 12.
  stats->fileCountConsideredForEngine = 12;
  stats->fileCountSuccessForEngine = 7;
  stats->fileCountSyncForEngine = 3;
  stats->fileCountFailureForEngine = 2;
  stats->totalBackedUpSizeConsideredForEngine = 2500000;
  controller->setOperationStatsModel(stats);
  auto error = std::make_shared<NuberoOperationErrorDataModel>();
  error->errorDescription = "Login Failure";
  controller->setErrorDataModel(error);
  controller->setOperationStatusAfterFinish(2);
  // Called after the status is set, in the order the controller needs.
  controller->setFileCountInfoStrForAllLogs();
  const auto& logs = *controller->logsDataModel();
  EXPECT_EQ(logs.fileCountInfoStr(),
            "\nFiles considered for backup: 12\nFiles already present* in your account: 3\nFiles backed up now: 7  "
            "Size: " + HVUtility::formatedFileSizeAsString(2500000) + "\nFiles failed to backup: 2");
  // The notes follow the order of the checks: the drive note first, then the footnote that belongs
  // to the star in the count line.
  EXPECT_EQ(logs.opExtraData(),
            "\n\nNOTE:  Files / folders may not be considered for backup if the selected drives are disconnected."
            "\n\n* If files are in Trash, they may be restored directly to the account if the files match your "
            "backup set items during backup. These files will be included in the 'Files already present' count.");
  EXPECT_EQ(logs.errorStr(), "Unable to perform the backup operation.\nLogin Failure");
}

class FailedDays : public ReportsTest {
 protected:
  std::string recordPath() const { return userFolder() + "/backup-fail-count.plist"; }
  // A missing or unreadable record gives a null value, so tests can look up keys without checking
  // the file first.
  platform::Value record() const { return platform::plist::readFile(recordPath()).value_or(platform::Value()); }
};

TEST_F(FailedDays, TrackingPeriodCountsFailuresOnLaterDaysOnly) {
  auto controller = controllerFor(operation(0, 0, 1));
  const platform::Date scheduled = nowDate();
  // Any status other than 0 is a failure; 2 stands for one here.
  controller->updateScheduleBackupStatusAndTimeForFailedDaysDesktopNotificationWithStatus(2, "Login Failure", scheduled);
  platform::Value r = record();
  EXPECT_EQ(r["BackuoFailCount"].asInt(), 1);
  EXPECT_EQ(r["BackupFailUser"].asString(), kUser);
  EXPECT_EQ(r["BackupFailureMsg"].asString(), "Login Failure");
  EXPECT_EQ(r["ScheduleTime"].asDate(), scheduled);
  EXPECT_TRUE(r["BackupFailTime"].isDate());
  EXPECT_FALSE(r.contains("BackupSuccessTime"));
  EXPECT_FALSE(r["IsPopShown"].asBool(true));

  // The same day: nothing changes.
  setNow(start_ + std::chrono::hours(5));
  controller->updateScheduleBackupStatusAndTimeForFailedDaysDesktopNotificationWithStatus(2, "again", scheduled);
  // Comparing the whole record shows that neither the count nor the message was touched, although
  // the second call had a different message.
  EXPECT_EQ(record(), r);

  // Another user's failure: nothing changes.
  auto other = std::make_unique<NuberoOperationLogsController>();
  other->setRegistry(&registry_);
  auto otherAccount = account();
  otherAccount->setUserName("svc2");
  other->initializeLogsInfoWithUserData(otherAccount, kProfile, {operation(0, 0, 1), std::nullopt});
  platform::fileio::createDirectories(keys_.mapped("/var/lib/plomar/users/svc2"), 0755);
  // Places the first user's record in the second user's folder, so the stored name does not match
  // the user who reports.
  platform::fileio::atomicWrite(keys_.mapped("/var/lib/plomar/users/svc2/backup-fail-count.plist"),
                                *platform::plist::serialize(r));
  // The clock is moved past the next midnight before this call. The date alone would now allow
  // counting, so only the user name can be the reason that nothing changes.
  setNow(start_ + std::chrono::hours(26));
  other->updateScheduleBackupStatusAndTimeForFailedDaysDesktopNotificationWithStatus(2, "x", scheduled);
  EXPECT_EQ(platform::plist::readFile(keys_.mapped("/var/lib/plomar/users/svc2/backup-fail-count.plist")), r);

  // The next day, same user: counted.
  controller->updateScheduleBackupStatusAndTimeForFailedDaysDesktopNotificationWithStatus(2, "Next day", scheduled);
  // The count goes from 1 to 2, and the message is replaced by the latest one.
  r = record();
  EXPECT_EQ(r["BackuoFailCount"].asInt(), 2);
  EXPECT_EQ(r["BackupFailureMsg"].asString(), "Next day");

  // A success on a later day records its time and keeps the count.
  controller->updateScheduleBackupStatusAndTimeForFailedDaysDesktopNotificationWithStatus(0, "", scheduled);
  EXPECT_EQ(record()["BackupSuccessTime"].asDate(), nowDate());
  // A success does not reset the count of an existing record.
  EXPECT_EQ(record()["BackuoFailCount"].asInt(), 2);
}

TEST_F(FailedDays, SuccessTimeNeedsAnExistingRecordAndACorruptRecordStartsAfresh) {
  auto controller = controllerFor(operation(0, 0, 0));
  // Without a record this call must leave no file behind.
  controller->updateOnlineBackupSuccessTimeForFailedDaysDesktopNotification();
  EXPECT_FALSE(platform::fileio::exists(recordPath()));

  platform::fileio::createDirectories(userFolder(), 0755);
  // Text that is no property list yields no ScheduleTime, so the scheduled update takes the path
  // for a new record.
  platform::fileio::atomicWrite(recordPath(), "not a property list");
  controller->updateScheduleBackupStatusAndTimeForFailedDaysDesktopNotificationWithStatus(0, "", std::nullopt);
  platform::Value r = record();
  // The fallback of -1 differs from the expected 0, so a missing key would be noticed.
  EXPECT_EQ(r["BackuoFailCount"].asInt(-1), 0);
  EXPECT_EQ(r["BackupSuccessTime"].asDate(), nowDate());
  // No schedule time was given, and a success does not invent one.
  EXPECT_FALSE(r.contains("ScheduleTime"));
}

}  // namespace
