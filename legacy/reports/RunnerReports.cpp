/*
 * Turns the counts, flags and message text of a backup or restore job into status labels, the data
 * of an end-of-job notice and a report e-mail. The functions hold no state between calls: the
 * clock, the stored record and the job's flags come in as arguments and the result is returned.
 * Many branches are chosen by searching the message for fixed wording, in a fixed order, so both
 * the wording and the order are behaviour. For repeated failures, failedDaysAfterJob updates a
 * record, failureNoticeDays reads the same keys to decide whether a notice is due, and
 * failureNoticeText words it.
 */
#include "legacy/reports/RunnerReports.h"

#include <algorithm>
#include <cmath>
#include <cctype>

#include "foundation/utility/BackupVolume.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "logging/NuberoScheduleLogsController.h"
#include "platform/Text.h"

namespace legacy::reports {

using platform::Date;
using platform::Value;
namespace text = platform::text;

namespace {

// The match is case-sensitive and works anywhere in the string, so "cancelled" and "canceled" are
// different tests for the callers below.
bool has(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

std::string n(long long v) { return std::to_string(v); }

std::string L(const std::string& s) { return NuberoScheduleLogsController::loadLanguageString(s); }

// Compared with incoming messages in two ways: sessionStatus searches for it inside a longer text,
// while jobEndNotice needs the whole message to be equal. Changing one character here changes both
// results.
constexpr const char* kEjected =
    "Unable to perform scheduled local backup as destination volume has been ejected or lack proper permissions. "
    "Please choose another volume.";
constexpr const char* kBlocked =
    "The scheduled backup has failed. Reason: Your account has been blocked. Contact your Administrator.";
constexpr const char* kLowBattery = "Backup has been skipped due to low battery";

}  // namespace

// Returns 0, 1 or 2, graded by the percentage of failures among failed plus successful items. With
// a threshold of 5, 5 failures and 95 successes give 5 percent and return 1, while 6 and 94 give 6
// percent and return 2. A connection error decides the result by itself when no failure was
// counted.
int findOperationStatus(const Counts& c, bool connectionError, long long threshold) {
  if (connectionError && c.failure <= 0) return 2;
  // Requiring at least one failure also keeps the divisor above zero when the success count is
  // zero.
  if (c.failure >= 1) {
    const std::int32_t product = static_cast<std::int32_t>(static_cast<std::int64_t>(c.failure) * 100);
    const double share = static_cast<double>(product) / static_cast<double>(c.failure + c.success);
    if (share > 0 && share <= static_cast<double>(threshold)) return 1;
    if (share > static_cast<double>(threshold)) return 2;
  }
  // Reached without failures in the ordinary case. A negative threshold then yields 2, since even
  // a share of zero lies above it.
  return threshold < 0 ? 2 : 0;
}

// Only the exact text "network Error" is replaced; any other message, the empty one included,
// passes through unchanged.
std::string workingMessage(const std::string& message) {
  return message == "network Error" ? "Unable to establish connection with the server." : message;
}

// Works in two stages: first a status is picked from the message, the flags and the job class,
// then total and a second set of phrases decide whether each output field shows it. A job with
// class 1 and total 10 and no matching phrase gives "Success*" in both fields.
SessionStatus sessionStatus(const StatusInputs& in) {
  const std::string& m = in.message;
  std::string status;
  // Failure phrases are tested before cancellation, so a message holding both kinds counts as
  // "Failure". The account phrase is spelled "canceled" with one l, which the "cancelled" test in
  // the next branch does not match.
  if (has(m, "Connection Failed") || has(m, "under maintenance") || has(m, "Quota Exceeded") ||
      has(m, "exceeded the allocated quota limit") || has(m, "Unable to establish connection") ||
      has(m, "interactive backup is in progress") || has(m, "Download and install the latest version") ||
      has(m, "there are no items found in the Backup set") || has(m, "Password mismatch") ||
      has(m, "Restore location does not exist") || has(m, kEjected) ||
      m == "Your current plan allows data backup only from mobiles. Upgrade your account to backup unlimited computers "
           "and devices." ||
      m == kBlocked ||
      m == "The Continuous Backup has failed. Reason: Your account has been blocked. Contact your Administrator." ||
      (has(m, "has been canceled") && has(m, "Account")) || has(m, "Failed to get the device information") ||
      has(m, "device is deleted/removed.") || has(m, "encryption verification failed") || in.diskEjected ||
      in.unauthorized) {
    status = "Failure";
  } else if (has(m, "cancelled") || has(m, "Backup stopped due to cut-off time")) {
    status = "Cancelled";
  } else {
    // The job class matters only when neither the message nor the flags settled the status; values
    // other than 0 and 1 become "Failure".
    status = in.jobClass == 0 ? "Success" : in.jobClass == 1 ? "Success*" : "Failure";
  }
  SessionStatus out;
  // Must return before the visibility checks, because total may be 0 here and element would then
  // become "--".
  if (m == kLowBattery) return {"Cancelled", "Cancelled"};
  const bool shown = (in.localBackup && has(m, "has been canceled")) || has(m, "Failed to get the device information") ||
                     has(m, "device is deleted/removed.") || has(m, "encryption verification failed") || has(m, kEjected) ||
                     has(m, "there are no items found in the Backup se") || has(m, "Password mismatch") ||
                     in.diskEjected || in.total != 0;
  // With total 0, element falls back to "--" while text becomes empty. "Connection Failed" with
  // total 0 therefore gives "--" and "", although the status picked was "Failure".
  out.element = shown ? status : "--";
  // This list is not the exact opposite of the one for element. A local backup whose message has
  // "has been canceled" and whose total is 0 keeps its status in element but gets an empty text.
  if (in.total == 0 && !in.diskEjected && !has(m, kEjected) && !has(m, "there are no items found in the Backup se") &&
      !has(m, "Password mismatch") && !has(m, "Failed to get the device information") && !has(m, kLowBattery) &&
      !has(m, "device is deleted/removed.") && !has(m, "encryption verification failed")) {
    status.clear();
  }
  out.text = status;
  return out;
}

// Counts full 24-hour spans, not calendar days: 47 hours give 1. A value that holds no date gives
// 0, and a date in the future gives a negative number because of the floor.
long long wholeDaysSince(const Value& from, Date now) {
  const std::optional<Date> d = from.asDate();
  if (!d) return 0;
  return static_cast<long long>(std::floor((now.secondsSince1970 - d->secondsSince1970) / 86400.0));
}

// Returns the record as it stands after one more job. A date under "ScheduleTime" marks a record
// already in use; without one the record is started afresh. The key spellings, "BackuoFailCount"
// and "PoupNotifyTime" included, must stay as they are, since failureNoticeDays and records
// already stored depend on them.
Value failedDaysAfterJob(Value record, const std::string& account, const std::string& message,
                         std::optional<Date> scheduleTime, Date now) {
  if (!record.isDictionary()) record = Value::dictionary();
  const bool success = message == kScheduleBackupSuccess;
  const Value& current = record;  // reads never add keys
  if (current["ScheduleTime"].isDate()) {
    // A record in use belongs to one account, so a job of another account leaves it untouched.
    if (current["BackupFailUser"].asString() != account) return record;
    if (success) {
      // The failure count and failure time stay in place after a success; failureNoticeDays copes
      // with that by taking the shorter of the two spans.
      record.set("BackupSuccessTime", now);
    } else {
      // Every failure counts, a second one on the same day too.
      const std::int64_t count = current.contains("BackuoFailCount") ? current["BackuoFailCount"].toInt() + 1 : 1;
      record.set("BackuoFailCount", count);
      record.set("BackupFailUser", account);
      record.set("BackupFailureMsg", message);
      record.set("IsPopShown", false);
      // These two times are set only when absent, so they keep marking the first failure of the
      // run rather than the latest one.
      if (!current.contains("PoupNotifyTime")) record.set("PoupNotifyTime", now);
      if (!current.contains("BackupFailTime")) record.set("BackupFailTime", now);
    }
    return record;
  }
  // First use of the record: a success stores a count of 0 and removes old failure times, so that
  // the next failure sets them anew.
  if (success) {
    record.set("ScheduleTime", scheduleTime.value_or(now));
    record.set("BackupFailUser", account);
    record.set("BackupSuccessTime", now);
    record.set("IsPopShown", false);
    record.set("BackuoFailCount", 0);
    record.erase("BackupFailTime");
    record.erase("PoupNotifyTime");
  } else {
    record.set("BackuoFailCount", 1);
    record.set("BackupFailUser", account);
    record.set("BackupFailureMsg", message);
    record.set("ScheduleTime", scheduleTime.value_or(now));
    // Without a schedule time the failure is counted but no failure times are set here; the next
    // failure of this account fills them in through the absence checks above.
    if (scheduleTime) {
      record.set("BackupFailTime", now);
      record.set("PoupNotifyTime", now);
    }
    record.set("IsPopShown", false);
  }
  return record;
}

// Gives the number of days to report, or nothing when no notice is due. With an interval of 2, a
// notice time 4 days back passes the check and one 5 days back does not.
std::optional<long long> failureNoticeDays(const Value& record, const std::string& account, long long interval,
                                           Date now) {
  if (!record.isDictionary() || record["BackupFailUser"].asString() != account) return std::nullopt;
  if (interval <= 0) interval = 2;
  const long long sinceNotice = wholeDaysSince(record["PoupNotifyTime"], now);
  // The check for zero or less must stand beside the remainder test, since 0 % interval is 0 and
  // would allow a notice on the first day. A missing notice time also counts as 0 days.
  if (sinceNotice <= 0 || sinceNotice % interval != 0 || record["IsPopShown"].toBool()) return std::nullopt;
  const long long failed = wholeDaysSince(record["BackupFailTime"], now);
  // An account that never succeeded has failed since its first counted failure.
  const long long days = record.contains("BackupSuccessTime")
                             ? std::min(failed, wholeDaysSince(record["BackupSuccessTime"], now))
                             : failed;
  if (days <= 0) return std::nullopt;
  return days;
}

// A cancelled account overrides everything else. "Login Failure" is not shown to the user; it only
// puts three line breaks before the base text, while other non-empty messages are appended after
// it.
std::string failureNoticeText(long long days, const std::string& account, const std::string& message,
                              bool accountCancelled) {
  if (accountCancelled) return "Your account has been cancelled";
  const std::string base = text::format(
      "The scheduled backup has been unsuccessful for the past %@ day(s) for the account '%@'.", {n(days), account});
  if (message == "Login Failure") return "\n\n\n" + base;
  if (message.empty()) return base;
  return base + "\n\n" + message;
}

// Finds the least number of minutes first, then returns the index of the first item with that
// number, so list order settles ties. The result is empty when the list is empty or holds only
// immediate items.
std::optional<std::size_t> nextScheduledItem(const std::vector<NuberoScheduleItem>& items, Date now) {
  const auto minutes = [&](const NuberoScheduleItem& i) {
    // Seconds are floored to minutes, so 90 seconds ahead is 1 and 30 seconds ago is -1. Two times
    // within the same minute count as equal.
    return static_cast<long long>(std::floor((i.scheduleTime.secondsSince1970 - now.secondsSince1970) / 60.0));
  };
  std::optional<long long> least;
  for (const NuberoScheduleItem& i : items) {
    if (i.frequency == NuberoScheduleItem::kImmediate) continue;
    const long long m = minutes(i);
    if (!least || m < *least) least = m;
  }
  if (!least) return std::nullopt;
  for (std::size_t k = 0; k < items.size(); ++k)
    if (minutes(items[k]) == *least) return k;
  return std::nullopt;
}

// Picks one outcome by testing conditions in order and returning at the first match; the counts
// and the next item are reached only when no special case applied. Moving a test changes which
// reason is shown when several hold at once.
Notice jobEndNotice(const NoticeInputs& in, Value base) {
  if (!base.isDictionary()) base = Value::dictionary();
  base.set("ScheduledType", in.restore ? "Restore" : "Backup");
  if (!in.restore) base.set("isLocalBackup", in.local);
  const std::string& m = in.message;
  // Wording for a cancelled job, most specific first: restore, then low battery, then an ejected
  // local disk, then plain local or online backup.
  const std::string cancelText =
      in.restore      ? "Unable to perform the restore operation. Reason: Operation has been cancelled."
      : m == "Backup operation has been cancelled due to low battery"
          ? (in.local ? "Unable to perform the local backup operation. Reason: Operation has been cancelled due to low battery"
                      : "Unable to perform the backup operation. Reason: Operation has been cancelled due to low battery")
      : in.local && in.diskEjected
          ? "Backup failed since the selected disk for local backup was ejected. Kindly load the disk again to continue "
            "backups."
      : in.local ? "Unable to perform the local backup operation. Reason: Operation has been cancelled."
                 : "Unable to perform the backup operation. Reason: Operation has been cancelled.";
  const std::string cutOff = text::format(
      "Backup stopped! Some files selected for backup may not have been backed up as the operation stopped due to "
      "cut-off time (%@) set by you.",
      {in.cutOffText});
  const auto counts = [&](Value& d, bool next) {
    d.set("SuccessCount", n(in.counts.success));
    // The failure key is written only for a positive count, so readers of the data must accept its
    // absence.
    if (in.counts.failure > 0) d.set("FailureCount", n(in.counts.failure));
    d.set("SyncFileCount", n(in.counts.inSync));
    d.set("TotalCount", n(in.counts.total));
    if (next) d.set("NextScheduledItem", in.nextScheduledItem);
    d.set("SessionLogPath", in.sessionLogPath);
  };
  Notice out;
  Value d = base;
  // Returns out by value, so a flag such as everyMonitor has to be set before this is called.
  const auto error = [&](const std::string& t) {
    d.set("ErrorMessage", t);
    out.data = d;
    return out;
  };
  // Under a quota limit only four conditions are considered, and if none holds the notice goes
  // back without data being assigned, the base fields included. The cut-off text is a status with
  // counts here, but an error without counts further down.
  if (in.quotaLimit) {
    if (in.cancelled) return error(cancelText);
    if (in.destinationNotFound) return error("Unable to perform the restore operation. Reason: restore location does not exist.");
    if (in.cutOff) {
      d.set("StatusMessage", cutOff);
      counts(d, false);
      out.data = d;
      return out;
    }
    if (in.unauthorized) return error("Unable to continue the backup operation. Reason : Unexpected error.");
    return out;
  }
  // Cancellation comes first, yet a blocked account keeps its own message for backups; a cancelled
  // restore shows the cancel text even then.
  if (in.cancelled) return error(!in.restore && m == kBlocked ? m : cancelText);
  if (in.destinationNotFound) return error("Unable to perform the restore operation. Reason: Restore location does not exist.");
  if (m == kBlocked) return error(m);
  if (in.cutOff) return error(cutOff);
  if (in.backupSetNil) {
    return error(in.restore ? "Unable to perform the restore operation. Reason: There are no items in the Restore set. "
                              "Check the contents of the Restore set."
                 : in.local ? "Unable to perform the local backup operation. Reason: There are no items in the Backup "
                              "set. Check the contents of the Backup set."
                            : "Unable to perform the backup operation. Reason: There are no items in the Backup set. "
                              "Check the contents of the Backup set.");
  }
  if (has(m, "Password mismatch.")) {
    out.everyMonitor = true;
    return error(in.restore ? "Unable to perform the restore operation. Reason: Password mismatch"
                 : in.local ? "Unable to perform the local backup operation. Reason: Password mismatch"
                            : "Unable to perform the backup operation. Reason: Password mismatch");
  }
  // The account name is part of the comparison, so a message about a different account does not
  // match and runs on to the later tests.
  if (m == "Unable to connect to the server.\nReason: Account '" + in.account + "' has been canceled." ||
      m == "Unable to perform the local backup operation.\nReason: Account '" + in.account + "' has been canceled.") {
    d.set("shouldDisplayUpgrade", 0);
    return error(m);
  }
  if (m == "Unable to perform backup operation.Please Re-Login.\nReason: Failed to get the device information" ||
      m == "device is deleted/removed." ||
      m == "Unable to perform scheduled local backup as database re-indexing is in progress." || m == kEjected ||
      m == "Your current plan allows data backup only from mobiles. Upgrade your account to backup unlimited computers "
           "and devices." ||
      m == kLowBattery) {
    return error(m);
  }
  if (has(m, "encryption verification failed")) {
    return error("Unable to perform the Backup operation. Reason : Private encryption key verification has failed.");
  }
  if (in.diskEjected) {
    return error("Backup failed since the selected disk for local backup was ejected. Kindly load the disk again to "
                 "continue backups.");
  }
  if (in.unauthorized) return error("Unable to continue the backup operation. Reason : Unexpected error.");
  // Lowercased so that the expiry phrase matches in any capitalisation. The unsigned char
  // parameter matters because tolower is undefined for negative values other than EOF.
  std::string lower = m;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (has(lower, "account has been expired")) {
    return error("Unable to perform the backup operation. Reason: Account has been expired.");
  }
  counts(d, true);
  // A job that did not succeed says why, beside its counts.
  const std::string shown = text::trim(workingMessage(m));
  if (!shown.empty() && m != "Completed Successfully") d.set("ErrorMessage", shown);
  out.data = d;
  return out;
}

// With notify 0 a mail is wanted after every job; with 1 only after class 2, an ejected disk or a
// total of 0. Other values of notify send none.
bool emailWanted(const EmailSettings& s, int jobClass, bool diskEjected, std::int32_t total) {
  if (s.enabled == 0) return false;
  if (s.notify == 0) return true;
  return s.notify == 1 && (jobClass == 2 || diskEjected || total == 0);
}

// The tag is chosen with failure first, then cancellation, then success, so class 0 with status
// "Cancelled" is tagged as cancelled. It appears only in the long backup subject; restores and the
// short forms carry none.
std::string emailSubject(const EmailInputs& in) {
  std::string tag;
  if (in.jobClass == 2 || in.backupStatus == "Failure" || in.diskEjected) {
    tag = "[Failed Backup]";
  } else if (in.backupStatus == "Cancelled") {
    tag = "[Backup Cancelled]";
  } else if (in.jobClass == 0 || in.backupStatus == "Success") {
    tag = "[Successful Backup]";
  } else if (in.jobClass == 1 || in.backupStatus == "Success*") {
    tag = "[Successful Backup*]";
  }
  const Counts& c = in.counts;
  // The long form needs counts that fit together: with total 10 and 4 in sync, 6 successes pass as
  // "6 of 10", while 7 would exceed the remaining 6 and give the short form.
  if (c.success != 0 && c.success <= c.total - c.inSync && c.inSync < c.total) {
    if (in.restore) return text::format(L("Restore Status Report [%@]"), {in.account});
    return text::format(L(in.local ? "Local Backup Status Report [%@] [Backed up file(s): %@ of %@] %@"
                                   : "Backup Status Report [%@] [Backed up file(s): %@ of %@] %@"),
                        {in.account, n(c.success), n(c.total), tag});
  }
  return text::format(L(in.restore ? "Restore Status Report [%@]"
                        : in.local ? "Local Backup Status Report [%@]"
                                   : "Backup Status Report [%@]"),
                      {in.account});
}

// Builds the body from top to bottom by appending to one string. Templates go through L before
// their values are filled in, so the text looked up still has its %@ markers.
std::string emailContent(const EmailInputs& in) {
  const std::string gap = "        \n";
  const Counts& c = in.counts;
  std::string t = gap;
  t += text::format(L("Dear %@ User (%@),\n"), {in.applicationFullName, in.account}) + gap;
  t += text::format(L("Computer Name : %@\n"), {in.computerName}) + "\n";
  t += L(in.local ? "Backup set : LocalBackupSet\n" : "Backup set : OnlineBackupSet\n") + "\n";
  std::string shown = in.message == "network Error"                   ? " Unable to establish connection with the server."
                      : in.message == "encryption verification failed" ? "[Unable to continue the backup operation. "
                                                                          "Reason : encryption verification failed]"
                                                                        : in.message;
  if (in.restore) {
    t += text::format(L("Restore scheduled at time : %@   %@\n"), {in.scheduleTimeText, L(shown)});
  } else {
    // The line break is part of the string handed to L for backups, whereas a restore passes the
    // message alone.
    t += text::format(L("Backup scheduled at time : %@   %@\n"), {in.scheduleTimeText, L("\n" + shown)});
  }
  t += gap;
  if (shown == "Unable to connect to the server.\nReason: Account '" + in.account + "' has been canceled.") {
    t += gap + text::format(L("Contact %@ support to re-activate your account."), {in.applicationFullName}) + gap;
  }
  t += gap;
  t += gap;
  // Counts are left out for an invalid user or a total of 0, and the mail then runs straight on to
  // the closing lines.
  if (in.validUser && c.total > 0) {
    t += text::format(L(in.restore ? "Files considered for restore : %@ \n" : "Files considered for backup: %@ \n"),
                      {n(c.total)});
    if (in.restore) {
      t += text::format(L("Files already present in the restore location: %@ \n"), {n(c.inSync)});
    } else if (!in.local && c.inSync != 0 && in.plainAccount) {
      t += text::format(L("Files already present* in your account: %@ \n"), {n(c.inSync)});
    } else {
      t += text::format(L("Files already present in your account: %@ \n"), {n(c.inSync)});
    }
    if (c.success >= 0) {
      t += in.restore ? text::format(L("Files restored now: %@ \n"), {n(c.success)})
                      : text::format(L("Files backed up now: %@ Size: %@ \n"),
                                     {n(c.success), HVUtility::formatedFileSizeAsString(c.bytes)});
    }
    if (c.failure != 0 && c.failure <= c.total) {
      t += text::format(L(in.restore ? "Files failed to restore: %@ \n" : "Files failed to backup: %@ \n"), {n(c.failure)});
    }
    if (in.plainAccount && c.inSync > 0 && !in.restore && !in.local) {
      t += "\n* If files are in Trash, they may be restored directly to the account if the files match your backup set "
           "items during backup. These files will be included in the 'Files already present' count.\n";
    }
  }
  if (in.ejectedVolume) t += std::string("\n") + backupvolume::kDisconnectedDrivesNote;
  t += gap + gap;
  t += L("Regards, \n");
  t += text::format(L("%@ Support \n"), {in.applicationFullName});
  t += text::format(L("Version : %@\n"), {in.version});
  t += text::format(L("Release Date : %@"), {in.releaseDate});
  t += " \n \n \n";
  return t;
}

// Each semicolon or space becomes one comma and the length stays the same, so "a;b" gives "a,b"
// and "a; b" gives "a,,b".
std::string emailRecipients(const std::string& s) {
  std::string out = s;
  for (char& ch : out)
    if (ch == ';' || ch == ' ') ch = ',';
  return out;
}

// Each value is escaped on its own before joining, which leaves the "&" and "=" written here as
// the field separators.
std::string emailForm(const std::string& recipients, const std::string& subject, const std::string& content) {
  const auto v = [](const std::string& s) {
    return NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(s);
  };
  return "EMAIL=" + v(recipients) + "&SUBJECT=" + v(subject) + "&CONTENT=" + v(content);
}

}  // namespace legacy::reports
