#pragma once
// The once-per-start reminder that the signed-in account has had no successful backup for some
// days. The daemon keeps the last success time (the failed-days record); this only reads it. An
// account with an online scheduled job on this profile is reminded after 7 days (not while that
// job runs); one without, after the days the user chose ("BackupFailTextFieldValue", at least 1).
//
// Main thread.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"
#include "schedule/NuberoScheduleItem.h"

class BackupFailedDaysReminder {
 public:
  struct Context {
    std::function<std::optional<std::string>()> lastLoggedInUser;
    std::function<std::string()> loggedInProfile;
    std::function<std::vector<NuberoScheduleItem>()> scheduleItems;
    std::function<platform::Value(const std::string& user)> notificationDetails;  // the account part
    std::function<void(const platform::Value& details)> show;
    std::function<platform::Date()> now;  // unset: the clock
  };

  explicit BackupFailedDaysReminder(Context context) : c_(std::move(context)) {}

  // The reminder's details (with "ErrorMessage") when one was shown.
  std::optional<platform::Value> checkForBackupFailedDays();
  bool checkforAnyScheduledJobForUser(const std::string& user) const;

  // Whole days from the record's "BackupSuccessTime" (a date, or text "%Y-%m-%d %H:%M:%S") to `now`.
  static std::optional<long> daysSince(const platform::Value& successTime, platform::Date now);

 private:
  bool isScheduleBackupInProgressForUser(const std::string& jobUser) const;

  Context c_;
};
