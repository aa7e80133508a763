#include "platform/LocalCalendar.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using platform::Date;
namespace cal = platform::calendar;

// Runs in a zone with DST, so a day or month across the change keeps its wall-clock time.
class LocalCalendar : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    oldTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
  void TearDown() override {
    if (oldTz_) ::setenv("TZ", oldTz_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  std::optional<std::string> oldTz_;
};

Date at(int year, int month, int day, int hour, int minute = 0, int second = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return cal::fromTm(tm);
}

TEST_F(LocalCalendar, AMonthLaterKeepsTheDayOrTakesTheLastDayOfAShorterMonth) {
  struct Case {
    Date from;
    int months;
    Date to;
  } cases[] = {
      {at(2027, 1, 31, 9), 1, at(2027, 2, 28, 9)},
      {at(2028, 1, 31, 9), 1, at(2028, 2, 29, 9)},
      {at(2100, 1, 31, 9), 1, at(2100, 2, 28, 9)},
      {at(2000, 1, 31, 9), 1, at(2000, 2, 29, 9)},
      {at(2027, 5, 31, 9), 1, at(2027, 6, 30, 9)},
      {at(2027, 3, 31, 9), -1, at(2027, 2, 28, 9)},
      {at(2027, 1, 31, 9), 13, at(2028, 2, 29, 9)},
      {at(2027, 12, 15, 23, 30), 1, at(2028, 1, 15, 23, 30)},
      {at(2027, 1, 15, 9), -1, at(2026, 12, 15, 9)},
      {at(2027, 1, 15, 9), -25, at(2024, 12, 15, 9)},
      {at(2027, 2, 28, 9), 1, at(2027, 3, 28, 9)},
      // Across the spring and autumn changes at the same wall-clock time.
      {at(2027, 3, 10, 2, 30), 1, at(2027, 4, 10, 2, 30)},
      {at(2027, 10, 10, 9), 1, at(2027, 11, 10, 9)},
      {at(2027, 6, 30, 9), 0, at(2027, 6, 30, 9)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cal::addMonths(c.from, c.months), c.to) << c.from.secondsSince1970 << " + " << c.months;
  }
}

TEST_F(LocalCalendar, DaysTodayAndWeekDaysFollowTheLocalCalendar) {
  // 2027-03-28 is the spring change: a day later is 23 hours, the clock time stays.
  EXPECT_EQ(cal::addDays(at(2027, 3, 27, 10), 1), at(2027, 3, 28, 10));
  EXPECT_EQ(cal::addDays(at(2027, 3, 27, 10), 1).secondsSince1970 - at(2027, 3, 27, 10).secondsSince1970, 23 * 3600);
  EXPECT_EQ(cal::addDays(at(2027, 1, 1, 0, 15), -1), at(2026, 12, 31, 0, 15));
  EXPECT_EQ(cal::addDays(at(2028, 2, 28, 8), 2), at(2028, 3, 1, 8));

  EXPECT_EQ(cal::todayAt(at(2020, 7, 4, 18, 45, 12), at(2027, 3, 28, 6)), at(2027, 3, 28, 18, 45, 12));
  EXPECT_EQ(cal::todayAt(at(2027, 3, 28, 1, 0), Date{at(2027, 3, 28, 23, 0).secondsSince1970 + 0.75}),
            at(2027, 3, 28, 1, 0));

  EXPECT_EQ(cal::weekDay(at(2027, 3, 28, 12)), 0);  // a Sunday
  EXPECT_EQ(cal::weekDay(at(2027, 3, 26, 12)), 5);
  EXPECT_EQ(cal::localTm(Date{at(2027, 3, 26, 12).secondsSince1970 + 0.9}).tm_sec, 0);

  EXPECT_EQ(cal::daysInMonth(127, 1), 28);
  EXPECT_EQ(cal::daysInMonth(128, 1), 29);
  EXPECT_EQ(cal::daysInMonth(127, 13), 29);  // February 2028
  EXPECT_EQ(cal::daysInMonth(127, -1), 31);  // December 2026
}

TEST_F(LocalCalendar, AClockTimeOnADayOrADayOfTheMonthKeepsTheWallClockAcrossTheChanges) {
  const cal::TimeOfDay nine{9, 0, 0};
  // The spring change (2027-03-28 02:00) lies between 01:00 and 09:00 of that day: eight hours on the
  // clock are seven.
  EXPECT_EQ(cal::atTime(at(2027, 3, 28, 1, 0), nine), at(2027, 3, 28, 9));
  EXPECT_EQ(cal::atTime(at(2027, 3, 28, 1, 0), nine).secondsSince1970 - at(2027, 3, 28, 1, 0).secondsSince1970,
            7 * 3600);
  // The autumn change (2027-10-31 03:00): from the morning's 00:30 to 09:00 is nine and a half hours.
  EXPECT_EQ(cal::atTime(at(2027, 10, 31, 0, 30), nine).secondsSince1970 - at(2027, 10, 31, 0, 30).secondsSince1970,
            9 * 3600 + 1800);
  const cal::TimeOfDay t = cal::timeOfDay(Date{at(2027, 3, 28, 23, 59, 58).secondsSince1970 + 0.9});
  EXPECT_EQ(t.hour, 23);
  EXPECT_EQ(t.minute, 59);
  EXPECT_EQ(t.second, 58);

  struct Case {
    Date ref;
    int monthDay;
    cal::TimeOfDay time;
    Date to;
  } cases[] = {
      // From before the spring change to a day after it, and from after the autumn change to a day before it.
      {at(2027, 3, 5, 12), 31, nine, at(2027, 3, 31, 9)},
      {at(2027, 10, 31, 22), 2, {18, 30, 15}, at(2027, 10, 2, 18, 30, 15)},
      // A month lacking the day gives its last day.
      {at(2027, 2, 10, 12), 31, nine, at(2027, 2, 28, 9)},
      {at(2028, 2, 10, 12), 30, nine, at(2028, 2, 29, 9)},
      {at(2027, 4, 30, 23, 59), 31, {0, 0, 0}, at(2027, 4, 30, 0, 0)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cal::monthDayAt(c.ref, c.monthDay, c.time), c.to) << c.ref.secondsSince1970 << " day " << c.monthDay;
  // The 1st to the 31st of March 2027 at 09:00 is thirty days less the hour the spring change takes.
  EXPECT_EQ(cal::monthDayAt(at(2027, 3, 5, 12), 31, nine).secondsSince1970 -
                cal::monthDayAt(at(2027, 3, 5, 12), 1, nine).secondsSince1970,
            30 * 86400 - 3600);
}

}  // namespace
