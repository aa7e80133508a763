#pragma once
// The in-daemon runner's job-end rules, free of files, clocks and peers (the caller gives `now`
// and what it read): the job class and its status texts, the failed-days record, the job-end
// notice, the e-mail report and its form. Safe from any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Value.h"
#include "schedule/NuberoScheduleItem.h"
#include <vector>

namespace legacy::reports {

// The counters a job ends with.
struct Counts {
  std::int32_t total = 0, success = 0, failure = 0, inSync = 0;
  std::uint64_t bytes = 0;
};

// 0 success, 1 success with failures within `thresholdPercent`, 2 failure.
int findOperationStatus(const Counts& counts, bool connectionError, long long thresholdPercent);

// The session record's status: the element text ("--" when none is shown) and the final status
// text ("Success", "Success*", "Failure", "Cancelled" or empty), from the job's working message.
struct SessionStatus {
  std::string element, text;
};
struct StatusInputs {
  std::string message;  // the working message
  int jobClass = 0;
  bool localBackup = false, diskEjected = false, unauthorized = false;
  std::int32_t total = 0;
};
SessionStatus sessionStatus(const StatusInputs& in);
// The working message of a job-end message ("network Error" names what went wrong).
std::string workingMessage(const std::string& message);

// The failed-days record after a job of `account`: `message` is the success text or the failure
// message; `scheduleTime` the job's item time. A second failure on the same day is counted.
constexpr const char* kScheduleBackupSuccess = "Schedule Backup Successfull";
platform::Value failedDaysAfterJob(platform::Value record, const std::string& account, const std::string& message,
                                   std::optional<platform::Date> scheduleTime, platform::Date now);
// The days a failure notice names, or none when no notice is due: `interval` days apart (0 counts
// as 2), one notice per counted failure run. An account with no success counts from its first
// failure.
std::optional<long long> failureNoticeDays(const platform::Value& record, const std::string& account,
                                           long long interval, platform::Date now);
std::string failureNoticeText(long long days, const std::string& account, const std::string& message,
                              bool accountCancelled);
// Whole calendar days from `from` to `now` (0 for a missing date).
long long wholeDaysSince(const platform::Value& from, platform::Date now);

// The item that runs next: the least whole-minute difference from `now` among items with a
// frequency (an overdue one is negative, so it comes first), then the first item of the store with
// that difference, whatever its frequency. None without an item that has a frequency. One clock.
std::optional<std::size_t> nextScheduledItem(const std::vector<NuberoScheduleItem>& items, platform::Date now);

// The job-end notice data: `base` (the account's details) with the row's keys.
struct NoticeInputs {
  std::string message;
  bool restore = false, local = false, cancelled = false, destinationNotFound = false, cutOff = false;
  bool backupSetNil = false, unauthorized = false, quotaLimit = false, diskEjected = false;
  std::string cutOffText;  // "hh:mm:ss a"
  std::string account;
  Counts counts;
  std::string nextScheduledItem, sessionLogPath;
};
struct Notice {
  platform::Value data;   // null: no notice
  bool everyMonitor = false;
};
Notice jobEndNotice(const NoticeInputs& in, platform::Value base);

// The e-mail report of a job.
struct EmailInputs {
  std::string message;
  bool restore = false, local = false, validUser = true, diskEjected = false;
  int jobClass = 0;
  std::string backupStatus;
  std::string applicationFullName, account, computerName, scheduleTimeText, version, releaseDate;
  Counts counts;
  bool plainAccount = false;  // an account without deduplication ("Files already present*")
  bool ejectedVolume = false;  // an entry of the set lay on a drive that was not there
};
struct EmailSettings {
  long long notify = 0, enabled = 0;
  std::string recipients;
};
// Whether the settings ask for a report of this job.
bool emailWanted(const EmailSettings& settings, int jobClass, bool diskEjected, std::int32_t total);
std::string emailSubject(const EmailInputs& in);
std::string emailContent(const EmailInputs& in);
// ";" and blanks become ",".
std::string emailRecipients(const std::string& text);
// "EMAIL=...&SUBJECT=...&CONTENT=..." with every value form-escaped whole.
std::string emailForm(const std::string& recipients, const std::string& subject, const std::string& content);

}  // namespace legacy::reports
