/*
 * Works out start times by composing a candidate from today's date and a time of day, then moving
 * it on by hours, days or months until it fits the frequency. nextTransferDate is the entry by
 * frequency and hands selected days to its own search; the functions taking a TimeOfDay serve a
 * time typed by the user and allow it a grace minute. The last three functions work on job lists,
 * and only the folding one changes its list.
 */
#include "monitor/scheduler/ScheduleNextRun.h"

#include <algorithm>
#include <cmath>

#include "platform/LocalCalendar.h"

namespace monitor::nextrun {

namespace {

bool listed(const NuberoScheduleItem& item, int day) {
  return std::find(item.selectedDaysForSchedule.begin(), item.selectedDaysForSchedule.end(), day) !=
         item.selectedDaysForSchedule.end();
}

}  // namespace

// Truncation makes 59 seconds count as 0 in either direction, so the tests for <= 0 below still
// accept a start up to 59 seconds gone.
long minutesBetween(Date from, Date to) {
  return static_cast<long>(std::trunc((to.secondsSince1970 - from.secondsSince1970) / 60.0));
}

Date nextTransferDate(const NuberoScheduleItem& item, Date now) {
  const TimeOfDay own = timeOfDay(item.scheduleTime);
  const Date today = atTime(now, own);
  switch (item.frequency) {
    case NuberoScheduleItem::kHourly: {
      // Only the minute and second of the job count: 03:40 asked at 14:10 gives 14:40, while 03:05
      // has passed and gives 15:05.
      const Date t = atTime(now, {timeOfDay(now).hour, own.minute, own.second});
      return t >= now ? t : Date{t.secondsSince1970 + 3600};
    }
    case NuberoScheduleItem::kDaily: return today >= now ? today : addDays(today, 1);
    case NuberoScheduleItem::kWeekDays: {
      Date c = today >= now ? today : addDays(today, 1);
      while (weekDay(c) == 0 || weekDay(c) == 6) c = addDays(c, 1);
      return c;
    }
    // The day of the month comes from now, not from scheduleTime.
    case NuberoScheduleItem::kMonthly: return today >= now ? today : addMonths(today, 1);
    case NuberoScheduleItem::kSelectedDays: return nextScheduleDateForSelectedDays(item, now);
    default: return today;
  }
}

Date nextScheduleDateForSelectedDays(const NuberoScheduleItem& item, Date now) {
  const Date start = atTime(now, timeOfDay(item.scheduleTime));
  Date c = start;
  for (int round = 0; round < 7; ++round) {
    if (!item.selectedDaysForSchedule.empty() && minutesBetween(c, now) <= 0 && listed(item, weekDay(c))) return c;
    c = addDays(c, 1);
  }
  // Reached when no day is listed, when none lies in 0 to 6, or when the only listed day is today
  // and its time passed a minute or more ago.
  return addDays(start, 7);
}

bool currentDayIndexExistsInTheSelectedArray(const NuberoScheduleItem& item, Date now) {
  return listed(item, weekDay(now));
}

std::optional<Date> nextScheduleDateFromTheSelectedDaysArray(const NuberoScheduleItem& item, Date now) {
  if (item.scheduleTime.secondsSince1970 == 0) return std::nullopt;
  const Date t0 = item.scheduleTime;
  const Date t1 = atTime(now, timeOfDay(t0));
  // While today's time is still a minute or more ahead, the search starts from the stored date. If
  // that is a day or more old, today replaces it; if it is newer but passed, the next day does.
  // Stored yesterday 09:00 and asked today 08:00, the gap is 1380 minutes, so the search starts
  // today at 09:00.
  Date c = minutesBetween(t1, now) < 0 ? t0 : t1;
  if (minutesBetween(c, now) >= 24 * 60)
    c = t1;
  else if (minutesBetween(c, now) >= 1)
    c = addDays(c, 1);
  for (int round = 0; round < 7; ++round) {
    if (!item.selectedDaysForSchedule.empty() && listed(item, weekDay(c)) && minutesBetween(c, now) <= 0) return c;
    c = addDays(c, 1);
  }
  return c;
}

Date nextScheduleTransferDate(const NuberoScheduleItem& item, TimeOfDay t, Date now) {
  const Date today = atTime(now, t);
  // The bound is inclusive, so 09:00 asked at exactly 09:01:00 is still today; the daily rule
  // below already gives tomorrow then.
  if (currentDayIndexExistsInTheSelectedArray(item, now) && now <= Date{today.secondsSince1970 + 60}) return today;
  const std::optional<Date> day = nextScheduleDateFromTheSelectedDaysArray(item, now);
  // The item's own time picks the day and t then replaces the time of day. An item without a time
  // falls back to today's date.
  return atTime(day.value_or(now), t);
}

Date nextscheduleDateForDailySchedule(TimeOfDay t, Date now) {
  const Date today = atTime(now, t);
  return now < Date{today.secondsSince1970 + 60} ? today : addDays(today, 1);
}

bool oneMinuteGapWithTheCurrentTime(Date chosen, Date now) { return chosen.secondsSince1970 + 60 > now.secondsSince1970; }

Date getDefault5AMDateValue(Date now) { return atTime(now, {5, 0, 0}); }

std::optional<NuberoScheduleItem> getNextScheduleForUser(const std::vector<NuberoScheduleItem>& items,
                                                         const std::string& user, const std::string& profile, Date now) {
  const std::string wanted = user + ": " + profile;
  std::optional<NuberoScheduleItem> pick;
  for (const NuberoScheduleItem& item : items) {
    // A time already gone is no next job, whatever the job's status says.
    if (item.username != wanted || item.scheduleTime < now) continue;
    // Equal times replace the pick, which lets the later entry win; the strict comparison in
    // nextScheduledItem keeps the earlier one.
    if (!pick || !(pick->scheduleTime < item.scheduleTime)) pick = item;
  }
  return pick;
}

std::optional<NuberoScheduleItem> nextScheduledItem(const std::vector<NuberoScheduleItem>& items, Date now) {
  std::optional<NuberoScheduleItem> pick;
  for (const NuberoScheduleItem& item : items) {
    if (item.frequency == NuberoScheduleItem::kImmediate || item.scheduleTime < now) continue;
    if (!pick || item.scheduleTime < pick->scheduleTime) pick = item;
  }
  return pick;
}

bool checkExistanceOfOnceForSameUser(std::vector<NuberoScheduleItem>& items, const NuberoScheduleItem& item) {
  if (item.frequency != NuberoScheduleItem::kImmediate) return false;
  auto same = [&](const NuberoScheduleItem& q) {
    return q.frequency == NuberoScheduleItem::kImmediate && q.nuberoUserName == item.nuberoUserName;
  };
  std::vector<NuberoScheduleItem> folded;
  for (const NuberoScheduleItem& q : items) {
    if (!same(q)) continue;
    // Leaving here is harmless to the list, because nothing is erased until all entries have been
    // looked at.
    if (q.status == NuberoScheduleItem::kInProgress) return false;
    folded.push_back(q);
  }
  if (folded.empty()) return false;
  NuberoScheduleItem keeper = folded.front();
  // The keeper stays the first job in everything but its time: 10:00, 10:05 and 09:55 give the
  // first job at 10:05. A single match is also moved to the end and reported as a change.
  for (const NuberoScheduleItem& q : folded) keeper.scheduleTime = std::max(keeper.scheduleTime, q.scheduleTime);
  std::erase_if(items, same);
  items.push_back(std::move(keeper));
  return true;
}

}  // namespace monitor::nextrun
