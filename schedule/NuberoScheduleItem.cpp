/*
 * Converts a scheduled job to and from a keyed record, makes a reduced copy of it, and renders its
 * fields as text. Encoder and decoder are tied together only by their key strings, so a field
 * added or renamed in one must be changed in the other. Times are cut to whole seconds on default
 * construction and on decoding, which lets a decoded item compare equal to one that had no
 * fraction. The text methods are read-only and give a fallback for numbers outside their known
 * range.
 */
#include "schedule/NuberoScheduleItem.h"

#include <cmath>
#include <ctime>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "platform/DateFormat.h"
#include "platform/KeyedArchive.h"

namespace {

using platform::Value;

// Rounds down, not to the nearest second: 1767225600.75 becomes 1767225600.
platform::Date wholeSeconds(platform::Date d) { return platform::Date{std::floor(d.secondsSince1970)}; }

// Reads as 64 bits and narrows to 32, so it suits only small codes; notifyMe is read without it
// for that reason.
std::int32_t intField(const Value& record, const char* key) {
  return static_cast<std::int32_t>(record[key].asInt(0));
}
// Accepts a real boolean or a number, where any non-zero number is true; a missing key is false.
bool boolField(const Value& record, const char* key) {
  const Value& v = record[key];
  if (v.isBool()) return v.asBool();
  return v.asInt(0) != 0;
}
std::string textField(const Value& record, const char* key) { return record[key].asString(); }

}  // namespace

NuberoScheduleItem::NuberoScheduleItem() : scheduleTime(wholeSeconds(platform::Date::now())) {}

// isBackupNow is not written, so a decoded item has it false whatever the original held.
// scheduleTime is written as it stands; a fraction is dropped only when the record is decoded.
platform::Value NuberoScheduleItem::encodeWithCoder() const {
  platform::Array days;
  for (std::int64_t d : selectedDaysForSchedule) days.emplace_back(d);
  platform::Dictionary r;
  r[platform::archive::kClassNameKey] = kClassName;
  r["scheduleType"] = scheduleType;
  r["backupType"] = backupType;
  r["scheduleTime"] = scheduleTime;
  r["frequency"] = frequency;
  r["status"] = status;
  r["modify"] = modify;
  r["destination"] = destination;
  r["username"] = username;
  r["nuberoUserName"] = nuberoUserName;
  r["profileName"] = profileName;
  r["scheduleTimeSettings"] = scheduleTimeSettings;
  r["sendLogExtract"] = sendLogExtract;
  r["isAutoSyncEnabled"] = isAutoSyncEnabled;
  r["scheduleBackupWillRestart"] = scheduleBackupWillRestart;
  r["emailids"] = emailids;
  r["displayDesktopNotification"] = displayDesktopNotification;
  r["shouldStartMissedScheduleBackup"] = shouldStartMissedScheduleBackup;
  r["sendEmailNotification"] = sendEmailNotification;
  r["userAtServer"] = userAtServer;
  r["serverName"] = serverName;
  r["quotaServerName"] = quotaServerName;
  r["password"] = password;
  r["processReferenceFile"] = processReferenceFile;
  r["isUseSSL"] = isUseSSL_;
  r["selectedDaysForSchedule"] = Value(std::move(days));
  r["notifyOnFailure"] = notifyOnFailure;
  r["notifyMe"] = notifyMe;
  return Value(std::move(r));
}

// Starts from a default item but overwrites each archived field, so the constructor's defaults do
// not survive a missing key: an absent frequency becomes 0 (kImmediate), not kDaily, and an absent
// profileName becomes empty, not "None".
std::optional<NuberoScheduleItem> NuberoScheduleItem::initWithCoder(const platform::Value& record) {
  if (!record.isDictionary() || record[platform::archive::kClassNameKey].asString() != kClassName) return std::nullopt;
  NuberoScheduleItem item;
  item.scheduleType = intField(record, "scheduleType");
  item.backupType = intField(record, "backupType");
  // A missing time decodes as nothing: the epoch stands for "no date" and lies in the past.
  const std::optional<platform::Date> time = record["scheduleTime"].asDate();
  item.scheduleTime = time ? wholeSeconds(*time) : platform::Date{0};
  item.frequency = intField(record, "frequency");
  item.status = intField(record, "status");
  item.modify = intField(record, "modify");
  item.destination = textField(record, "destination");
  item.username = textField(record, "username");
  item.nuberoUserName = textField(record, "nuberoUserName");
  item.profileName = textField(record, "profileName");
  item.scheduleTimeSettings = intField(record, "scheduleTimeSettings");
  item.sendLogExtract = boolField(record, "sendLogExtract");
  item.isAutoSyncEnabled = boolField(record, "isAutoSyncEnabled");
  item.scheduleBackupWillRestart = boolField(record, "scheduleBackupWillRestart");
  item.emailids = textField(record, "emailids");
  item.displayDesktopNotification = boolField(record, "displayDesktopNotification");
  item.shouldStartMissedScheduleBackup = boolField(record, "shouldStartMissedScheduleBackup");
  item.sendEmailNotification = boolField(record, "sendEmailNotification");
  item.userAtServer = textField(record, "userAtServer");
  item.serverName = textField(record, "serverName");
  item.quotaServerName = textField(record, "quotaServerName");
  item.password = textField(record, "password");
  item.processReferenceFile = textField(record, "processReferenceFile");
  item.setSSL(boolField(record, "isUseSSL") ? "YES" : "NO");
  item.selectedDaysForSchedule.clear();
  for (const Value& d : record["selectedDaysForSchedule"].asArray()) item.selectedDaysForSchedule.push_back(d.asInt(0));
  item.notifyOnFailure = boolField(record, "notifyOnFailure");
  // Kept at 64 bits: a value such as 1234567890123 would not fit the 32-bit helper.
  item.notifyMe = record["notifyMe"].asInt(0);
  return item;
}

NuberoScheduleItem NuberoScheduleItem::copyWithZone() const {
  // The whole item is copied first, so a field added later is carried over unless it is reset
  // here. A copy of an item with selected days therefore does not compare equal to its original.
  NuberoScheduleItem copy = *this;
  copy.selectedDaysForSchedule.clear();
  copy.scheduleTimeSettings = 0;
  copy.isBackupNow = false;
  copy.notifyMe = 0;
  return copy;
}

// "svc: alice" gives "svc"; a name without ": " is returned whole, and one that starts with ": "
// gives an empty string.
std::string NuberoScheduleItem::serviceUser() const {
  const std::size_t at = nuberoUserName.find(": ");
  return at == std::string::npos ? nuberoUserName : nuberoUserName.substr(0, at);
}

std::string NuberoScheduleItem::backupTypeString() const {
  switch (backupType) {
    case 0: return "Online Backup";
    case 1: return "Local Backup";
    case 2: return "NetworkDrive Backup";
    case 3: return "-";
    default: return "";
  }
}

std::string NuberoScheduleItem::scheduleTypeString() const {
  switch (scheduleType) {
    case 0: return "Backup";
    case 1: return "Restore";
    default: return "";
  }
}

// Waiting has no text, and only the in-progress text goes through the localisation lookup; a
// number outside 0 to 3 gives "InvalidStatus".
std::string NuberoScheduleItem::statusString() const {
  switch (status) {
    case 0: return "";
    case 1: return HVLocalizedString("In progress");
    case 2: return "Canceled";
    case 3: return "Completed";
    default: return "InvalidStatus";
  }
}

std::string NuberoScheduleItem::frequencyString() const {
  switch (frequency) {
    case 0: return HVLocalizedString("Immediate");
    // The trailing space is part of the lookup key and of the expected text, so trimming it
    // changes both.
    case 1: return HVLocalizedString("Hourly ");
    case 2: return HVLocalizedString("Daily");
    case 3: return HVLocalizedString("Weekdays");
    case 4: return HVLocalizedString("Monthly");
    // scheduledDays() calls back into this method for other frequencies. The two do not loop,
    // because 5 is the one value passed on from here and the one value not sent back.
    case 5: return scheduledDays();
    // kOneTime (6) has no case of its own and reads as "None", like an unknown number.
    default: return HVLocalizedString("None");
  }
}

// Names the days in stored order, without sorting or removing duplicates: {1, 3, 5} gives
// "Monday,Wednesday,Friday". An empty list gives "None", but a list with only out-of-range days,
// such as {7}, gives an empty string.
std::string NuberoScheduleItem::scheduledDays() const {
  if (frequency != kSelectedDays) return frequencyString();
  if (selectedDaysForSchedule.empty()) return "None";
  static const char* const kNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  std::string out;
  for (std::int64_t d : selectedDaysForSchedule) {
    if (d < 0 || d > 6) continue;
    // Testing the output rather than the index keeps a skipped first day from leaving a leading
    // comma.
    if (!out.empty()) out += ",";
    out += kNames[d];
  }
  return out;
}

// Uses the local time zone and a 12-hour clock: 1767225600 in UTC, with English AM/PM marks, reads
// "01/01/2026 12:00 AM".
std::string NuberoScheduleItem::scheduleTimeString() const {
  const std::time_t t = static_cast<std::time_t>(std::floor(scheduleTime.secondsSince1970));
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%m/%d/%Y %I:%M %p", &tm);
  return std::string(buf, n);
}

// Five past one in the afternoon ends in "13:05" when the 24-hour setting is on, and in "01:05 PM"
// when it is off.
std::string NuberoScheduleItem::scheduleTimeStringForNextSchedule() const {
  // The daemon's texts are English; the pattern follows the time format of the locale.
  return platform::formatDate(scheduleTime,
                              HVUtility::is24HourTimeFormatEnabled() ? "MM/dd/yyyy HH:mm" : "MM/dd/yyyy hh:mm a",
                              "en_US");
}
