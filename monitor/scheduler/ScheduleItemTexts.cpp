/*
 * Turns the numeric codes of a job into the words the monitor shows, and decides when two jobs
 * count as the same. frequencyString and scheduledDays call each other: frequency 5 goes to the
 * day list and every other value comes back, so their two tests of 5 must stay in step or the
 * calls never end.
 */
#include "monitor/scheduler/ScheduleItemTexts.h"

#include "platform/DateFormat.h"

namespace monitor::scheduletext {

std::string scheduleTypeString(const NuberoScheduleItem& job) {
  if (job.scheduleType == 0) return "Backup";
  if (job.scheduleType == 1) return "Restore";
  return "";
}

// The order of the tests decides: types 3, 1 and 0 are answered before the restore check, so a
// restore with backupType 1 reads "Local Backup".
std::string backupTypeString(const NuberoScheduleItem& job) {
  if (job.backupType == 3) return "-";
  if (job.backupType == 1) return "Local Backup";
  if (job.backupType == 0) return "Online Backup";
  if (job.scheduleType == 1) return "-";
  if (job.backupType == 2) return "NetworkAndExternal Drive Backup";
  return "";
}

std::string frequencyString(const NuberoScheduleItem& job) {
  switch (job.frequency) {
    case 0: return "Immediate";
    case 1: return "Hourly";
    case 2: return "Daily";
    case 3: return "Weekdays";
    case 4: return "Monthly";
    case 5: return scheduledDays(job);
    default: return "None";
  }
}

std::string scheduledDays(const NuberoScheduleItem& job) {
  static const char* const kDays[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  if (job.frequency != 5) return frequencyString(job);
  if (job.selectedDaysForSchedule.empty()) return "None";
  std::string out;
  // Days keep their stored order, duplicates included: {3, 9, 1} gives "Wednesday,Monday". A list
  // with only numbers outside 0 to 6 gives an empty text, not "None".
  for (std::int64_t d : job.selectedDaysForSchedule) {
    if (d < 0 || d > 6) continue;
    if (!out.empty()) out += ",";
    out += kDays[d];
  }
  return out;
}

std::string statusString(const NuberoScheduleItem& job) {
  switch (job.status) {
    case 0: return "";
    case 1: return "Inprogress";
    case 2: return "Canceled";
    case 3: return "Completed";
    default: return "InvalidStatus";
  }
}

std::string scheduleTimeString(const NuberoScheduleItem& job) {
  return platform::formatDate(job.scheduleTime, "MM/dd/yyyy HH:mm");
}

bool isEqualToScheduleItem(const NuberoScheduleItem& a, const NuberoScheduleItem& b) {
  // The order of the arguments matters: with a 30 seconds after b the jobs can be equal, swapped
  // the difference is -30 and they are not.
  const double after = a.scheduleTime.secondsSince1970 - b.scheduleTime.secondsSince1970;
  return a.scheduleType == b.scheduleType && after >= 0 && after <= 60 && a.status == b.status &&
         a.destination == b.destination && a.username == b.username && a.emailids == b.emailids &&
         a.displayDesktopNotification == b.displayDesktopNotification &&
         a.shouldStartMissedScheduleBackup == b.shouldStartMissedScheduleBackup &&
         a.sendEmailNotification == b.sendEmailNotification && a.sendLogExtract == b.sendLogExtract &&
         a.notifyOnFailure == b.notifyOnFailure;
}

std::string accountOf(const NuberoScheduleItem& job) {
  const std::size_t colon = job.username.find(": ");
  return colon == std::string::npos ? job.username : job.username.substr(0, colon);
}

}  // namespace monitor::scheduletext
