/*
 * Decides whether a schedule item is due, when it runs next after a passed time, a finished job or
 * an invalid account, and whether a cut-off still lets it start. The functions keep no state: the
 * current time comes in as an argument, and changed items go back as copies, though removal edits
 * the caller's list. An empty optional from a next-run function means no further run.
 */
#include "legacy/core/LegacyScheduleRules.h"

#include <cmath>
#include <ctime>

#include "platform/LocalCalendar.h"
#include "schedule/NuberoSchedulerController.h"

namespace legacy {

using platform::Date;

namespace {

using platform::calendar::addDays;
using platform::calendar::addMonths;
using platform::calendar::todayAt;
using platform::calendar::fromTm;
using platform::calendar::localTm;

bool isWeekDay(Date d) {
  const int w = localTm(d).tm_wday;
  return w >= 1 && w <= 5;
}

// The first week day at the clock time of `time` that lies after `now`.
Date nextWeekDay(Date time, Date now) {
  // With an item at 17:00 and now Friday 18:00, the loop passes Friday, Saturday and Sunday and
  // stops at Monday 17:00. A time equal to `now` is passed over too.
  Date next = todayAt(time, now);
  while (next.secondsSince1970 <= now.secondsSince1970 || !isWeekDay(next)) next = addDays(next, 1);
  return next;
}

}  // namespace

// Truncates towards zero, so 59 seconds early or late both give 0, and a time still ahead gives a
// negative count only from a full minute on.
long long minutesSince(Date time, Date now) {
  return static_cast<long long>(std::trunc((now.secondsSince1970 - time.secondsSince1970) / 60.0));
}

bool isDue(const NuberoScheduleItem& item, Date now, bool startMissedJobs) {
  if (item.status != NuberoScheduleItem::kWaiting) return false;
  if (item.scheduleTime.secondsSince1970 > now.secondsSince1970) return false;
  const long long minutes = minutesSince(item.scheduleTime, now);
  // Truncation makes the window last until just under 16 minutes: 15 min 59 s late still counts as
  // 15. Later than that, only `startMissedJobs` lets the item run.
  return (minutes >= 0 && minutes <= 15) || startMissedJobs;
}

std::optional<NuberoScheduleItem> itemAfterPassedTime(NuberoScheduleItem item, Date now) {
  const Date today = todayAt(item.scheduleTime, now);
  switch (item.frequency) {
    case NuberoScheduleItem::kImmediate:
    case NuberoScheduleItem::kOneTime:
      return std::nullopt;
    case NuberoScheduleItem::kHourly: {
      std::tm n = localTm(now);
      const std::tm t = localTm(item.scheduleTime);
      n.tm_min = t.tm_min;
      n.tm_sec = t.tm_sec;
      item.scheduleTime = fromTm(n);
      break;
    }
    case NuberoScheduleItem::kDaily:
      // A time exactly equal to `now` stays today here, whereas itemAfterJob moves it on to the
      // next day.
      item.scheduleTime = today.secondsSince1970 < now.secondsSince1970 ? addDays(today, 1) : today;
      break;
    case NuberoScheduleItem::kWeekDays:
      item.scheduleTime = nextWeekDay(item.scheduleTime, now);
      break;
    case NuberoScheduleItem::kMonthly:
      item.scheduleTime = today.secondsSince1970 < now.secondsSince1970 ? addMonths(today, 1) : today;
      break;
    case NuberoScheduleItem::kSelectedDays:
      item.scheduleTime = NuberoSchedulerController::nextScheduleDateForSelectedDays(item, now);
      break;
    default:
      break;
  }
  return item;
}

// The status goes back to waiting and the restart flag is cleared, so the returned item can come
// due again. Its new time is strictly after `now` for hourly, daily, week-day and monthly items.
std::optional<NuberoScheduleItem> itemAfterJob(NuberoScheduleItem item, Date now) {
  item.status = NuberoScheduleItem::kWaiting;
  item.scheduleBackupWillRestart = false;
  switch (item.frequency) {
    case NuberoScheduleItem::kImmediate:
    case NuberoScheduleItem::kOneTime:
      return std::nullopt;
    case NuberoScheduleItem::kHourly: {
      Date next = item.scheduleTime;
      while (next.secondsSince1970 <= now.secondsSince1970) next.secondsSince1970 += 3600;
      item.scheduleTime = next;
      break;
    }
    case NuberoScheduleItem::kDaily: {
      Date next = todayAt(item.scheduleTime, now);
      if (next.secondsSince1970 <= now.secondsSince1970) next = addDays(next, 1);
      item.scheduleTime = next;
      break;
    }
    case NuberoScheduleItem::kWeekDays:
      item.scheduleTime = nextWeekDay(item.scheduleTime, now);
      break;
    case NuberoScheduleItem::kMonthly: {
      Date next = item.scheduleTime;
      while (next.secondsSince1970 <= now.secondsSince1970) next = addMonths(next, 1);
      item.scheduleTime = next;
      break;
    }
    case NuberoScheduleItem::kSelectedDays:
      item.scheduleTime = NuberoSchedulerController::nextScheduleDateForSelectedDays(item, now);
      break;
    default:
      break;
  }
  return item;
}

std::optional<NuberoScheduleItem> itemForInvalidAccount(NuberoScheduleItem item, Date now) {
  // An item still ahead is returned untouched, including its status.
  if (item.scheduleTime.secondsSince1970 > now.secondsSince1970) return item;
  const Date today = todayAt(item.scheduleTime, now);
  item.status = NuberoScheduleItem::kWaiting;
  switch (item.frequency) {
    case NuberoScheduleItem::kImmediate:
      return std::nullopt;
    case NuberoScheduleItem::kHourly:
      item.scheduleTime = Date{today.secondsSince1970 + 3600};
      break;
    case NuberoScheduleItem::kDaily:
      item.scheduleTime = addDays(today, 1);
      break;
    case NuberoScheduleItem::kWeekDays:
      item.scheduleTime = nextWeekDay(item.scheduleTime, now);
      break;
    case NuberoScheduleItem::kMonthly:
      item.scheduleTime = addMonths(today, 1);
      break;
    case NuberoScheduleItem::kSelectedDays:
      item.scheduleTime = NuberoSchedulerController::nextScheduleDateForSelectedDays(item, now);
      break;
    default:
      item.scheduleTime = today;
      break;
  }
  return item;
}

// The username may hold "user: profile", split at the first ": ". "u1: Work" gives "u1" here and
// "Work" in profileOf; plain "u1" gives itself and no profile.
std::string serviceUserOf(const NuberoScheduleItem& item) {
  const std::size_t at = item.username.find(": ");
  return at == std::string::npos ? item.username : item.username.substr(0, at);
}

std::optional<std::string> profileOf(const NuberoScheduleItem& item) {
  const std::size_t at = item.username.find(": ");
  if (at == std::string::npos) return std::nullopt;
  return item.username.substr(at + 2);
}

// A profile inside `account` is cut off, as only the `profile` argument selects. Items that name
// no profile match whichever one is asked for.
Items nuberoSchedulerDetailsForUser(const Items& items, const std::string& account, const std::string& profile) {
  const std::size_t cut = account.find(": ");
  const std::string wanted = cut == std::string::npos ? account : account.substr(0, cut);
  Items out;
  for (const NuberoScheduleItem& item : items) {
    if (serviceUserOf(item) != wanted) continue;
    const std::optional<std::string> p = profileOf(item);
    if (!p || *p == profile) out.push_back(item);
  }
  return out;
}

void removeScheduleItemForUser(const std::string& account, Items& items) {
  // Compares the whole username, so removing "u1" leaves "u1: Work" in the list.
  std::erase_if(items, [&](const NuberoScheduleItem& item) { return item.username == account; });
}

Items configureScheduledItems(Items items, Date now, const std::string& consoleUser) {
  Items out;
  for (NuberoScheduleItem item : items) {
    // This test comes first, so an immediate item that was in progress or cancelled is kept as
    // waiting even when its time has passed; the branch below drops only waiting or completed
    // ones.
    if (item.status == NuberoScheduleItem::kInProgress || item.status == NuberoScheduleItem::kCancelled) {
      item.status = NuberoScheduleItem::kWaiting;
    } else if (item.scheduleTime.secondsSince1970 < now.secondsSince1970 &&
               item.frequency == NuberoScheduleItem::kImmediate &&
               (item.status == NuberoScheduleItem::kWaiting || item.status == NuberoScheduleItem::kCompleted)) {
      continue;
    }
    if (item.profileName.empty() || item.profileName == "None") item.profileName = consoleUser;
    out.push_back(std::move(item));
  }
  return out;
}

bool checkAnyScheduleJobNow(const Items& items, Date now) {
  for (const NuberoScheduleItem& item : items) {
    // The sign is flipped to count minutes ahead. Truncation makes 1 to 4 cover from 60 seconds to
    // just under 5 minutes; 59 seconds ahead gives 0 and does not count.
    const long long ahead = -minutesSince(item.scheduleTime, now);
    if ((ahead >= 1 && ahead <= 4) || item.status == NuberoScheduleItem::kInProgress) return true;
  }
  return false;
}

// Uses only the local clock time of `cutOff`, not its date, and finds the first such moment at or
// after `from`. A 02:00 cut-off with `from` at 22:00 fails for the same day and gives 02:00 the
// next day.
std::optional<Date> cutOffMomentAfter(std::optional<Date> cutOff, Date from) {
  if (!cutOff) return std::nullopt;
  const std::time_t savedAt = static_cast<std::time_t>(std::floor(cutOff->secondsSince1970));
  // Rounding up keeps the whole-second result from falling before a fractional `from`.
  const std::time_t fromAt = static_cast<std::time_t>(std::ceil(from.secondsSince1970));
  std::tm saved{}, day{};
  localtime_r(&savedAt, &saved);
  localtime_r(&fromAt, &day);
  for (int ahead = 0; ahead < 3; ++ahead) {
    std::tm at = day;
    at.tm_mday += ahead;
    at.tm_hour = saved.tm_hour;
    at.tm_min = saved.tm_min;
    at.tm_sec = saved.tm_sec;
    // Lets mktime work out daylight saving for the day tried, instead of reusing the flag copied
    // from `from`. mktime also carries a day past the month's end into the next month.
    at.tm_isdst = -1;
    const std::time_t moment = std::mktime(&at);
    if (moment >= fromAt) return Date{static_cast<double>(moment)};
  }
  return Date{static_cast<double>(fromAt + 86400)};
}

bool cutOffAllowsStart(std::optional<Date> cutOff, Date scheduleTime, Date now) {
  // Counting from the scheduled time, not `now`, keeps a passed cut-off passed: a 22:00 job with a
  // 02:00 cut-off may start at 01:59 but not at 02:00 or later. Without a cut-off, starting is
  // always allowed.
  const std::optional<Date> moment = cutOffMomentAfter(cutOff, scheduleTime);
  return !moment || now.secondsSince1970 < moment->secondsSince1970;
}

bool noScheduleNoticeDue(Date marker, Date now, long long limitDays) {
  if (limitDays <= 0) limitDays = 2;
  // Counts full 24-hour spans: with a limit of 2, 47 hours gives 1 and is not due, 48 hours is. A
  // marker in the future gives a negative count.
  const long long days = static_cast<long long>(std::floor((now.secondsSince1970 - marker.secondsSince1970) / 86400.0));
  return days >= limitDays;
}

// Writes UTC and drops fractions of a second, so the text does not depend on the machine's time
// zone.
std::string markerText(Date date) {
  const std::time_t t = static_cast<std::time_t>(std::floor(date.secondsSince1970));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::optional<Date> parseMarkerText(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (!end) return std::nullopt;
  // timegm reads the fields as UTC to match markerText; mktime would shift the result by the local
  // offset.
  return Date{static_cast<double>(timegm(&tm))};
}

}  // namespace legacy
