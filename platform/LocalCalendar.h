#pragma once
// Dates on the local calendar of the process's time zone (TZ). A day or a month later is composed
// from calendar parts, so the wall-clock time survives a DST change; an hour later is 3600 seconds
// and is not done here. Pure functions: safe from any thread.

#include <ctime>

#include "platform/Value.h"

namespace platform::calendar {

// The local calendar parts of `d` (its whole seconds, rounded down).
std::tm localTm(Date d);
// The date the parts name; the zone decides whether DST is in force.
Date fromTm(std::tm tm);
// Days in month `month0` (0 January .. 11 December) of `yearSince1900`.
int daysInMonth(int yearSince1900, int month0);
// The same clock time `days` calendar days later (or earlier).
Date addDays(Date d, int days);
// The same day and clock time `months` later (or earlier); a month lacking the day gives its
// last day (31 January + 1 month = 28 or 29 February).
Date addMonths(Date d, int months);
// A wall-clock time of day.
struct TimeOfDay {
  int hour = 0, minute = 0, second = 0;
};
// The local wall-clock time of `d`.
TimeOfDay timeOfDay(Date d);
// The date of `day` at `t`; the zone decides whether DST is in force then.
Date atTime(Date day, TimeOfDay t);
// Day `monthDay` of the month of `ref` (that month's last day when it has fewer) at `t`.
Date monthDayAt(Date ref, int monthDay, TimeOfDay t);
// The date of `now` at the clock time of `time`.
Date todayAt(Date time, Date now);
// 0 Sunday .. 6 Saturday.
int weekDay(Date d);

}  // namespace platform::calendar
