// The backup-failed-days reminder against real record, settings and marker files.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "monitor/notices/BackupFailedDaysReminder.h"
#include "testing/monitor/MonitorTestSupport.h"
#include "platform/DateFormat.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"

using platform::Value;

namespace {

constexpr double kDay = 86400;
const platform::Date kNow{1'800'000'000};

// Each case gets fresh files and a fixed clock, runs one check and compares what the show callback
// received. The table pairs days just above and just below a limit, so a change to the rounding or
// to the choice of limit fails a named case.
TEST(BackupFailedDaysReminder, RemindsByTheDaysSinceTheLastSuccessTheJobAndTheUsersThreshold) {
  struct Case {
    const char* name;
    double daysAgo;
    int jobBackupType;  // -1: no job of the account on this profile
    bool jobRunning;
    // Written to the settings as "BackupFailTextFieldValue". The cases with an online job expect
    // it to be ignored.
    int threshold;
    bool cancelled, adminOff, asText;
    const char* message;  // nullptr: nothing shown
  };
  const char* scheduled7 = "The scheduled backup has been unsuccessful for the past 7 day(s) for the account 'alice'.";
  const char* general3 = "The backup has been unsuccessful for the past 3 day(s) for the account 'alice'.";
  // 7.01 days count as 7 and reach the online job's limit. 6.9 count as 6 and stay silent although
  // the threshold is 2, because the job's limit applies. Without an online job, 3.5 days count as
  // 3, which passes threshold 2 but not 5. 0.9 days count as 0, and a threshold of 0 still needs
  // one full day.
  const Case cases[] = {
      {"a week with an online job", 7.01, 0, false, 0, false, false, false, scheduled7},
      {"a week while that job runs", 7.01, 0, true, 0, false, false, false, nullptr},
      {"six days with an online job", 6.9, 0, false, 2, false, false, false, nullptr},
      {"three days, no job, threshold 2", 3.5, -1, false, 2, false, false, false, general3},
      {"three days, no job, threshold 5", 3.5, -1, false, 5, false, false, false, nullptr},
      {"under a day, threshold 0", 0.9, -1, false, 0, false, false, false, nullptr},
      {"a local job does not count", 3.5, 1, false, 2, false, false, false, general3},
      {"cancelled, no job", 3.5, -1, false, 2, true, false, false, "Your account has been cancelled"},
      {"cancelled, with a job", 8, 0, false, 0, true, false, false, "Your account has been cancelled"},
      {"the administrator turned it off", 9, 0, false, 0, false, true, false, nullptr},
      {"the time as text", 3.5, -1, false, 2, false, false, true, general3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    monitortest::MonitorFiles files;
    const platform::Date success{kNow.secondsSince1970 - c.daysAgo * kDay};
    const Value when = c.asText ? Value(platform::formatDate(success, "yyyy-MM-dd HH:mm:ss")) : Value(success);
    // ASSERT_TRUE returns only from this lambda, so after a failed write the case still runs on to
    // its own check.
    auto plist = [&](const std::string& path, const Value& v) {
      files.write(path, "");
      ASSERT_TRUE(platform::plist::writeFile(path, v));
    };
    plist(files.path("BackupFailCountFilePath", {"alice"}), Value::dictionary({{"BackupSuccessTime", when}}));
    plist(files.path("AppDefaultSettings"), Value::dictionary({{"alice", Value::dictionary({{"BackupFailTextFieldValue", c.threshold}})}}));
    if (c.cancelled) files.write(files.path("CancelledAccountInfoPath", {"alice"}), "");
    // The value true goes with the case that expects silence, even at 9 days with an online job.
    if (c.adminOff) plist(files.path("NotificationDetailsRootFilePath", {"alice"}), Value::dictionary({{"adminNotificationEnableState", true}}));

    std::vector<NuberoScheduleItem> items;
    // Bob's job shares the profile "desk", so the profile alone must not be enough to match.
    // Counted as alice's online job, it would raise her limit to 7 days and silence the three-day
    // cases.
    NuberoScheduleItem other;  // another account's job never counts
    other.profileName = "desk";
    other.nuberoUserName = "bob";
    other.username = "bob: desk";
    items.push_back(other);
    if (c.jobBackupType >= 0) {
      NuberoScheduleItem job;
      job.profileName = "desk";
      job.nuberoUserName = "alice";
      job.username = "alice: desk";
      job.backupType = c.jobBackupType;
      job.status = c.jobRunning ? NuberoScheduleItem::kInProgress : NuberoScheduleItem::kWaiting;
      items.push_back(job);
    }
    std::vector<std::string> shown;
    BackupFailedDaysReminder::Context ctx;
    ctx.lastLoggedInUser = [] { return std::optional<std::string>("alice"); };
    ctx.loggedInProfile = [] { return std::string("desk"); };
    ctx.scheduleItems = [&] { return items; };
    ctx.notificationDetails = [](const std::string& user) { return Value::dictionary({{"User", user}}); };
    ctx.show = [&](const Value& d) {
      shown.push_back(d["ErrorMessage"].asString());
      EXPECT_EQ(d["User"].asString(), "alice");
    };
    ctx.now = [] { return kNow; };
    BackupFailedDaysReminder(ctx).checkForBackupFailedDays();
    // Comparing the whole list also catches a reminder that is shown twice.
    EXPECT_EQ(shown, c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
  }
}

// The callbacks for profile, jobs and account details stay unset here. Calling an empty
// std::function throws, so reaching one unguarded would fail the test as well.
TEST(BackupFailedDaysReminder, WithoutARecordOrASuccessTimeNothingIsShown) {
  monitortest::MonitorFiles files;
  int shown = 0;
  BackupFailedDaysReminder::Context ctx;
  ctx.lastLoggedInUser = [] { return std::optional<std::string>("alice"); };
  ctx.show = [&](const Value&) { ++shown; };
  ctx.now = [] { return kNow; };
  BackupFailedDaysReminder(ctx).checkForBackupFailedDays();
  // The second check has a record that can be read but holds no "BackupSuccessTime", so there is
  // no date to count from.
  files.write(files.path("BackupFailCountFilePath", {"alice"}), "");
  platform::plist::writeFile(files.path("BackupFailCountFilePath", {"alice"}), Value::dictionary({{"BackuoFailCount", 4}}));
  BackupFailedDaysReminder(ctx).checkForBackupFailedDays();
  EXPECT_EQ(shown, 0);
}

}  // namespace
