/*
 * Splits a date into local calendar parts, changes some of them and has mktime join them again.
 */
#include "platform/LocalCalendar.h"

#include <algorithm>
#include <cmath>

namespace platform::calendar {

std::tm localTm(Date d) {
  // A bare cast rounds toward zero: -0.5 would give 0, not -1.
  const std::time_t t = static_cast<std::time_t>(std::floor(d.secondsSince1970));
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

Date fromTm(std::tm tm) {
  // The flag carried over from the starting date may not fit the new one, which would shift the
  // clock time; -1 makes mktime work it out.
  tm.tm_isdst = -1;
  return Date{static_cast<double>(std::mktime(&tm))};
}

int daysInMonth(int yearSince1900, int month0) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Division truncates, so negatives are lowered by 11 first: -1 gives -12 / 12 = -1, the year
  // before.
  const int year = yearSince1900 + 1900 + (month0 >= 0 ? month0 / 12 : (month0 - 11) / 12);
  const int month = ((month0 % 12) + 12) % 12;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 1 && leap ? 29 : kDays[month];
}

Date addDays(Date d, int days) {
  std::tm tm = localTm(d);
  // May leave the month's range; mktime carries 32 January to 1 February.
  tm.tm_mday += days;
  return fromTm(tm);
}

Date addMonths(Date d, int months) {
  std::tm tm = localTm(d);
  const int total = tm.tm_mon + months;
  tm.tm_year += total >= 0 ? total / 12 : (total - 11) / 12;
  tm.tm_mon = ((total % 12) + 12) % 12;
  // Needs the new year and month set first; unclamped, mktime would carry 31 February into March.
  tm.tm_mday = std::min(tm.tm_mday, daysInMonth(tm.tm_year, tm.tm_mon));
  return fromTm(tm);
}

TimeOfDay timeOfDay(Date d) {
  const std::tm tm = localTm(d);
  return {tm.tm_hour, tm.tm_min, tm.tm_sec};
}

Date atTime(Date day, TimeOfDay t) {
  std::tm tm = localTm(day);
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  return fromTm(tm);
}

Date monthDayAt(Date ref, int monthDay, TimeOfDay t) {
  std::tm tm = localTm(ref);
  tm.tm_mday = std::min(monthDay, daysInMonth(tm.tm_year, tm.tm_mon));
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  return fromTm(tm);
}

Date todayAt(Date time, Date now) { return atTime(now, timeOfDay(time)); }

int weekDay(Date d) { return localTm(d).tm_wday; }

}  // namespace platform::calendar
