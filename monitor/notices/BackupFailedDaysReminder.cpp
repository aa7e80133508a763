/*
 * Decides whether to tell the last logged-in user that backups have not succeeded for some days,
 * and shows the notice if so. `checkForBackupFailedDays` drives the rest: it reads the user's
 * dictionaries, turns the last success into whole days, and picks the limit by whether a scheduled
 * job exists. The surroundings come in through the callbacks in `c_`, and each one is tested
 * before use, so an unset callback gives a default instead of a crash. An empty result means that
 * no notice was due.
 */
#include "monitor/notices/BackupFailedDaysReminder.h"

#include <cmath>

#include "foundation/text/HVLocalizedString.h"
#include "logging/HVLogger.h"
#include "platform/DateFormat.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace text = platform::text;
using platform::Value;

namespace {

constexpr long kScheduledJobDays = 7;
constexpr std::size_t kFileMaxBytes = 256 * 1024;

// Gives an empty dictionary for an empty path, an unreadable file, content that does not parse or
// a root of another type, so callers can look up keys without checking first.
Value readDictionary(const std::string& path) {
  if (path.empty()) return Value::dictionary();
  const std::optional<std::string> bytes = platform::fileio::readFile(path, kFileMaxBytes);
  std::optional<Value> v = bytes ? platform::plist::parse(*bytes) : std::nullopt;
  return v && v->isDictionary() ? *v : Value::dictionary();
}

// The localized string for `key` serves as a path template with the account name filled in. A name
// that is not a plain path component gives an empty path, which `readDictionary` turns into an
// empty dictionary.
std::string userPath(const std::string& key, const std::string& user) {
  if (!text::isSafePathComponent(user)) return {};
  return text::standardizePath(text::format(HVLocalizedString(key), {user}));
}

}  // namespace

// Accepts a date value or text such as "2026-03-07 14:05:09"; anything else gives no answer. Part
// days are cut off: 604,799 seconds, one short of a week, are 6 days. A success time two days
// ahead of the clock gives -2, which stays below both limits of the caller.
std::optional<long> BackupFailedDaysReminder::daysSince(const Value& successTime, platform::Date now) {
  std::optional<platform::Date> then = successTime.asDate();
  if (!then && successTime.isString()) then = platform::parseDate(successTime.asString(), "yyyy-MM-dd HH:mm:ss");
  if (!then) return std::nullopt;
  return static_cast<long>(std::trunc((now.secondsSince1970 - then->secondsSince1970) / 86400.0));
}

// The profile, the account and the backup type must all match. Without a profile callback the
// profile is empty and matches only items whose own profile name is empty.
bool BackupFailedDaysReminder::checkforAnyScheduledJobForUser(const std::string& user) const {
  const std::string profile = c_.loggedInProfile ? c_.loggedInProfile() : std::string();
  if (!c_.scheduleItems) return false;
  for (const NuberoScheduleItem& item : c_.scheduleItems())
    if (item.profileName == profile && item.nuberoUserName == user && item.backupType == NuberoScheduleItem::kOnlineBackup)
      return true;
  return false;
}

// `jobUser` is the joined form "account: profile", for example "user1: work", and is compared with
// `username`, not with the `nuberoUserName` used for finding jobs.
bool BackupFailedDaysReminder::isScheduleBackupInProgressForUser(const std::string& jobUser) const {
  if (!c_.scheduleItems) return false;
  for (const NuberoScheduleItem& item : c_.scheduleItems())
    if (item.username == jobUser && item.status == NuberoScheduleItem::kInProgress) return true;
  return false;
}

std::optional<Value> BackupFailedDaysReminder::checkForBackupFailedDays() {
  HVLogger::logMonitorTrace("Start of checkForBackupFailedDays");
  const std::optional<std::string> account = c_.lastLoggedInUser ? c_.lastLoggedInUser() : std::nullopt;
  // The account name becomes part of several file paths below, so one that is not a plain path
  // component ends the check before anything is read.
  if (!account || !text::isSafePathComponent(*account)) return std::nullopt;
  const std::string& a = *account;
  const Value record = readDictionary(userPath("BackupFailCountFilePath", a));
  const Value defaults = readDictionary(text::standardizePath(HVLocalizedString("AppDefaultSettings")));
  const long threshold = static_cast<long>(defaults[a]["BackupFailTextFieldValue"].toInt());
  const bool cancelled = platform::fileio::exists(userPath("CancelledAccountInfoPath", a));
  const Value notices = readDictionary(userPath("NotificationDetailsRootFilePath", a));
  if (notices["adminNotificationEnableState"].toBool()) return std::nullopt;

  const platform::Date now = c_.now ? c_.now() : platform::Date::now();
  const std::optional<long> days = daysSince(record["BackupSuccessTime"], now);
  if (!days) return std::nullopt;
  const bool job = checkforAnyScheduledJobForUser(a);
  const std::string daysText = std::to_string(*days);
  std::string message;
  bool show = false;
  // With a scheduled job only the fixed limit of 7 days counts: at 6 days the result is empty even
  // if the user's own threshold is 3. That threshold applies only without a job.
  if (job && *days >= kScheduledJobDays) {
    message = cancelled ? "Your account has been cancelled"
                        : text::format("The scheduled backup has been unsuccessful for the past %@ day(s) for the account '%@'.",
                                       {daysText, a});
    const std::string profile = c_.loggedInProfile ? c_.loggedInProfile() : std::string();
    // A scheduled backup that is running now may still succeed, so the notice is held back; the
    // message is still built and logged.
    show = !isScheduleBackupInProgressForUser(a + ": " + profile);
  } else if (!job && *days >= threshold && *days >= 1) {
    message = cancelled ? "Your account has been cancelled"
                        : text::format("The backup has been unsuccessful for the past %@ day(s) for the account '%@'.", {daysText, a});
    show = true;
  } else {
    return std::nullopt;
  }
  // Starts from the details already held for the account and replaces only "ErrorMessage", so
  // their other entries reach the notice unchanged.
  Value details = c_.notificationDetails ? c_.notificationDetails(a) : Value::dictionary();
  if (!details.isDictionary()) details = Value::dictionary();
  details.set("ErrorMessage", message);
  HVLogger::logMonitorTrace("BackupFailedDays :" + daysText + " LastSuccessTime:" + record["BackupSuccessTime"].toString() + "\n");
  if (!show) return std::nullopt;
  if (c_.show) c_.show(details);
  return details;
}
