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

}  // namespace
