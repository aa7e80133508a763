/*
 * Pins the schedule rules with fixed calendar dates and a passed-in `now`, so that no result
 * depends on the day the tests run. `at` builds wall-clock moments and `item` a schedule entry;
 * the tests feed these, mostly from tables of cases, to the rules and compare the time, status or
 * list that comes back. Expected times are built by `at` too, so both sides follow the same time
 * zone and its clock changes.
 */
#include "legacy/core/LegacyScheduleRules.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

using legacy::Items;
using platform::Date;

// A wall-clock time of the default time zone.
Date at(int year, int month, int day, int hour, int minute, int second = 0) {
  std::tm tm{};
  // `std::tm` counts years from 1900 and months from 0: March 2026 is stored as 126 and 2.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // -1 lets `mktime` decide whether summer time holds on that date; a fixed 0 would put summer
  // dates an hour off in zones that change their clocks.
  tm.tm_isdst = -1;
  return Date{static_cast<double>(std::mktime(&tm))};
}

// The three names agree with each other: account "acct" and profile "jane", joined by ": " in
// `username`. Tests that need another owner change `username` alone.
NuberoScheduleItem item(int frequency, Date time, int status = NuberoScheduleItem::kWaiting) {
  NuberoScheduleItem i;
  i.username = "acct: jane";
  i.nuberoUserName = "acct";
  i.profileName = "jane";
  i.frequency = frequency;
  i.scheduleTime = time;
  i.status = status;
  return i;
}

TEST(LegacyScheduleRules, AnItemIsDueFromItsTimeToFifteenMinutesLaterOrWhenMissedJobsAreWanted) {
  const Date now = at(2026, 3, 4, 10, 0);
  struct Case {
    // Negative means the time still lies ahead: -60 puts it one minute after `now`. The rows at 15
    // and 16 minutes fix the end of the window, which includes minute 15 itself; past it, only
    // `missed` makes the item due.
    double secondsAgo;
    int status;
    bool missed;
    bool due;
  } cases[] = {
      {0, 0, false, true},          {15 * 60, 0, false, true},    {16 * 60, 0, false, false},
      {16 * 60, 0, true, true},     {-60, 0, false, false},       {-60, 0, true, false},
      {60, NuberoScheduleItem::kInProgress, false, false},        {3 * 86400, 0, true, true},
  };
  for (const Case& c : cases) {
    const NuberoScheduleItem i = item(NuberoScheduleItem::kDaily, Date{now.secondsSince1970 - c.secondsAgo}, c.status);
    EXPECT_EQ(legacy::isDue(i, now, c.missed), c.due) << c.secondsAgo << " " << c.status << " " << c.missed;
  }
}

TEST(LegacyScheduleRules, APassedItemMovesByItsFrequencyAndAWeekdayItemToTheNextWeekday) {
  // 2026-03-06 is a Friday.
  const Date friday930 = at(2026, 3, 6, 9, 30);
  // At 09:30 on Friday, 02:00 has gone and 23:00 has not, so the daily items land on the 7th and
  // the 6th. The 02:00 weekday item skips the weekend to Monday the 9th, and the monthly one skips
  // March 6 for April 6. The hourly item moves to 09:20, ten minutes back and so still inside the
  // window of `isDue`.
  struct Case {
    int frequency;
    Date time;
    Date next;
  } cases[] = {
      {NuberoScheduleItem::kDaily, at(2026, 3, 5, 2, 0), at(2026, 3, 7, 2, 0)},
      {NuberoScheduleItem::kDaily, at(2026, 3, 5, 23, 0), at(2026, 3, 6, 23, 0)},
      {NuberoScheduleItem::kHourly, at(2026, 3, 6, 8, 20), at(2026, 3, 6, 9, 20)},
      {NuberoScheduleItem::kWeekDays, at(2026, 3, 5, 2, 0), at(2026, 3, 9, 2, 0)},
      {NuberoScheduleItem::kWeekDays, at(2026, 3, 5, 23, 0), at(2026, 3, 6, 23, 0)},
      {NuberoScheduleItem::kMonthly, at(2026, 2, 6, 2, 0), at(2026, 4, 6, 2, 0)},
  };
  for (const Case& c : cases) {
    const std::optional<NuberoScheduleItem> next = legacy::itemAfterPassedTime(item(c.frequency, c.time), friday930);
    // Stops the test here when no item came back, before `next->` would read an empty optional.
    ASSERT_TRUE(next) << c.frequency;
    EXPECT_EQ(next->scheduleTime, c.next) << "frequency " << c.frequency;
  }
  EXPECT_FALSE(legacy::itemAfterPassedTime(item(NuberoScheduleItem::kImmediate, at(2026, 3, 6, 9, 0)), friday930));
}

TEST(LegacyScheduleRules, AFinishedJobWaitsAgainAtItsNextTimeAndAnImmediateOneLeaves) {
  // Five minutes after the 10:00 jobs began, so their own time is already behind and each must
  // take a later one; Friday's weekday job goes to Monday.
  const Date friday = at(2026, 3, 6, 10, 5);
  struct Case {
    int frequency;
    Date time;
    Date next;
  } cases[] = {
      {NuberoScheduleItem::kDaily, at(2026, 3, 6, 10, 0), at(2026, 3, 7, 10, 0)},
      {NuberoScheduleItem::kWeekDays, at(2026, 3, 6, 10, 0), at(2026, 3, 9, 10, 0)},
      {NuberoScheduleItem::kHourly, at(2026, 3, 6, 10, 0), at(2026, 3, 6, 11, 0)},
      {NuberoScheduleItem::kMonthly, at(2026, 3, 6, 10, 0), at(2026, 4, 6, 10, 0)},
  };
  for (const Case& c : cases) {
    const auto next = legacy::itemAfterJob(item(c.frequency, c.time, NuberoScheduleItem::kInProgress), friday);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, NuberoScheduleItem::kWaiting);
    EXPECT_EQ(next->scheduleTime, c.next) << c.frequency;
  }
  EXPECT_FALSE(legacy::itemAfterJob(item(NuberoScheduleItem::kImmediate, friday), friday));
  // An hourly item handled hours late stays hourly, at its minute of the next hour.
  const auto hourly = legacy::itemAfterJob(item(NuberoScheduleItem::kHourly, at(2026, 3, 6, 10, 15), NuberoScheduleItem::kInProgress),
                                           at(2026, 3, 6, 13, 40));
  ASSERT_TRUE(hourly);
  EXPECT_EQ(hourly->frequency, NuberoScheduleItem::kHourly);
  // 13:15 is already past at 13:40, so 14:15 is the first quarter past ahead. One hour added to
  // 10:15 would give 11:15, still behind `now`.
  EXPECT_EQ(hourly->scheduleTime, at(2026, 3, 6, 14, 15));
}

TEST(LegacyScheduleRules, AMonthlyJobOnADayAShortMonthLacksMovesToThatMonthsLastDay) {
  struct Case {
    Date time;
    Date now;
    Date next;
  } cases[] = {
      {at(2027, 1, 31, 10, 0), at(2027, 1, 31, 10, 5), at(2027, 2, 28, 10, 0)},
      {at(2028, 1, 31, 10, 0), at(2028, 1, 31, 10, 5), at(2028, 2, 29, 10, 0)},
      {at(2027, 3, 31, 10, 0), at(2027, 3, 31, 11, 0), at(2027, 4, 30, 10, 0)},
      {at(2027, 8, 31, 10, 0), at(2027, 8, 31, 11, 0), at(2027, 9, 30, 10, 0)},
  };
  // Each row goes through both the after-job and the passed-time rule, which must agree on the
  // month's end: January 31 gives February 28 in 2027 and February 29 in the leap year 2028.
  for (const Case& c : cases) {
    const auto done = legacy::itemAfterJob(item(NuberoScheduleItem::kMonthly, c.time, NuberoScheduleItem::kInProgress), c.now);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->scheduleTime, c.next) << c.time.secondsSince1970;
    const auto passed = legacy::itemAfterPassedTime(item(NuberoScheduleItem::kMonthly, c.time), c.now);
    ASSERT_TRUE(passed);
    EXPECT_EQ(passed->scheduleTime, c.next) << c.time.secondsSince1970;
  }
}

TEST(LegacyScheduleRules, StoreHelpersMatchProfilesRemoveAccountsAndResetAfterARestart) {
  const Date now = at(2026, 3, 6, 10, 0);
  // The copies keep `profileName` "jane" and differ only in `username`. That "acct: bob" is then
  // left out shows that the match goes by the profile part of `username`.
  NuberoScheduleItem jane = item(NuberoScheduleItem::kDaily, now), bare = jane, bob = jane;
  bare.username = "acct";
  bob.username = "acct: bob";
  EXPECT_EQ(legacy::nuberoSchedulerDetailsForUser({jane, bare, bob}, "acct", "jane"), (Items{jane, bare}));

  NuberoScheduleItem other = jane;
  other.username = "bob";
  // Two matching items side by side catch a removal that steps over the element after an erased
  // one.
  Items list{bare, bare, other};
  legacy::removeScheduleItemForUser("acct", list);
  EXPECT_EQ(list, (Items{other}));

  NuberoScheduleItem running = item(NuberoScheduleItem::kDaily, at(2026, 3, 5, 10, 0), NuberoScheduleItem::kInProgress);
  NuberoScheduleItem doneOnce = item(NuberoScheduleItem::kImmediate, at(2026, 3, 5, 10, 0), NuberoScheduleItem::kCompleted);
  NuberoScheduleItem passedDaily = item(NuberoScheduleItem::kDaily, at(2026, 3, 5, 10, 0));
  const Items reset = legacy::configureScheduledItems({running, doneOnce, passedDaily}, now, "jane");
  // The size must hold before the elements are read by index below.
  ASSERT_EQ(reset.size(), 2u);
  EXPECT_EQ(reset[0].status, NuberoScheduleItem::kWaiting);
  EXPECT_EQ(reset[0].scheduleTime, running.scheduleTime);
  // The daily item comes back unchanged, its time still yesterday's: the reset does not move
  // times, it leaves that to the due and next-time rules.
  EXPECT_EQ(reset[1], passedDaily);

  const auto inMinutes = [&](double m) { return item(NuberoScheduleItem::kDaily, Date{now.secondsSince1970 + m * 60}); };
  EXPECT_TRUE(legacy::checkAnyScheduleJobNow({inMinutes(3)}, now));
  // Five minutes is beyond the 1 to 4 minute span and a minute ago is before it. In the next check
  // the running item alone makes the answer true, although its time was yesterday.
  EXPECT_FALSE(legacy::checkAnyScheduleJobNow({inMinutes(5), inMinutes(-1)}, now));
  EXPECT_TRUE(legacy::checkAnyScheduleJobNow({inMinutes(5), running}, now));
}

TEST(LegacyScheduleRules, ACutOffIsATimeOfDayWhateverDayItWasSavedOn) {
  const Date t = at(2026, 3, 6, 10, 0);
  // Saved a week ago: its time of day is what counts.
  EXPECT_EQ(legacy::cutOffMomentAfter(at(2026, 2, 27, 14, 30), t)->secondsSince1970, at(2026, 3, 6, 14, 30).secondsSince1970);
  // 06:00 has gone by 10:00, so the next such moment is tomorrow's; the 10:00 cut-off below falls
  // on `t` itself, which counts.
  EXPECT_EQ(legacy::cutOffMomentAfter(at(2026, 2, 27, 6, 0), t)->secondsSince1970, at(2026, 3, 7, 6, 0).secondsSince1970);
  EXPECT_EQ(legacy::cutOffMomentAfter(at(2026, 4, 1, 10, 0), t)->secondsSince1970, t.secondsSince1970);
  EXPECT_FALSE(legacy::cutOffMomentAfter(std::nullopt, t));

  struct Case {
    Date cut, now;
    bool starts;
  } cases[] = {
      {at(2026, 2, 27, 10, 0), t, false},                        // the same second of the day
      {at(2026, 2, 27, 10, 0, 1), t, true},                      // one second after
      {at(2026, 2, 27, 9, 59, 59), t, true},                     // one second before: tomorrow's
      {at(2026, 2, 27, 6, 0), t, true},                          // a 06:00 cut-off of a 10:00 job
      {at(2026, 2, 27, 10, 30), at(2026, 3, 6, 10, 31), false},  // a late start past its cut-off
  };
  // The schedule time stays at 10:00 while `now` varies. In the last row the cut-off after 10:00
  // is 10:30, already past at 10:31; counted from `now` it would be tomorrow's 10:30 and wrongly
  // let the job start.
  for (const Case& c : cases) {
    EXPECT_EQ(legacy::cutOffAllowsStart(c.cut, t, c.now), c.starts) << c.cut.secondsSince1970 - t.secondsSince1970;
  }
  EXPECT_TRUE(legacy::cutOffAllowsStart(std::nullopt, t, t));
}

TEST(LegacyScheduleRules, TheNoScheduleMarkerCountsWholeDaysInOneStableTextForm) {
  const Date now = at(2026, 3, 6, 10, 0);
  const std::optional<Date> back = legacy::parseMarkerText(legacy::markerText(Date{now.secondsSince1970 - 3 * 86400}));
  ASSERT_TRUE(back);
  EXPECT_TRUE(legacy::noScheduleNoticeDue(*back, now, 3));
  EXPECT_FALSE(legacy::noScheduleNoticeDue(Date{now.secondsSince1970 - 2 * 86400}, now, 3));
  // Two days back is too few for a limit of 3 but enough for a limit of 0, which counts as 2.
  EXPECT_TRUE(legacy::noScheduleNoticeDue(Date{now.secondsSince1970 - 2 * 86400}, now, 0));
  // Another date layout must give no date, not a wrong one: the runner starts its count again on
  // such a marker.
  EXPECT_FALSE(legacy::parseMarkerText("Fri Mar  6 10:00:00 2026"));
}

}  // namespace
