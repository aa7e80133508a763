/*
 * Checks the start-time and next-job rules against written wall-clock times in Berlin. Cases go in
 * as text through at(), run through a rule with an explicit now, and come back through show(), so
 * a failure prints two readable times. The fixture switches the zone of the whole process for each
 * test and puts it back afterwards; at() and show() depend on that zone, so they belong inside its
 * tests.
 */
#include "monitor/scheduler/ScheduleNextRun.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

using monitor::nextrun::Date;
namespace nr = monitor::nextrun;

// Every case runs in a named zone with DST, on a frozen clock passed in as `now`.
class NextRunRules : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string because the setenv that follows may invalidate the pointer from getenv.
    // An unset TZ is kept apart from an empty one, so that TearDown can restore either.
    oldTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
  // The zone belongs to the process, so without this later tests in the same binary would run in
  // Berlin time. tzset makes the C library take up the restored value.
  void TearDown() override {
    if (oldTz_) ::setenv("TZ", oldTz_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  std::optional<std::string> oldTz_;
};

// "2027-01-31 09:00:00" in the zone.
Date at(const std::string& text) {
  std::tm tm{};
  ::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  // -1 lets mktime find out whether summer time applies. With 0, 09:00 on 2027-03-28 would be read
  // as winter time and show as 10:00.
  tm.tm_isdst = -1;
  return Date{static_cast<double>(std::mktime(&tm))};
}

// The inverse of at(): comparing its text checks date and wall-clock time together, to the second.
std::string show(Date d) {
  const std::time_t t = static_cast<std::time_t>(d.secondsSince1970);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // The format yields 19 characters and a terminator, well within the buffer.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Fields not set here keep the item's defaults; tests that need a user, a destination or a status
// add them afterwards.
NuberoScheduleItem job(int frequency, const std::string& time, std::vector<std::int64_t> days = {}) {
  NuberoScheduleItem item;
  item.frequency = frequency;
  item.scheduleTime = at(time);
  item.selectedDaysForSchedule = std::move(days);
  return item;
}

// The item times lie in 2020 on purpose: the expected dates show that only their time of day is
// used and that the date comes from now. In the spring row 09:00 to 09:00 is 23 hours, so adding
// 86400 seconds would give 10:00 and fail.
TEST_F(NextRunRules, FirstStartFollowsTheFrequencyAcrossMonthEndsWeekendsAndDst) {
  struct Case {
    const char* what;
    int frequency;
    const char* itemTime;
    std::vector<std::int64_t> days;
    const char* now;
    const char* expected;
  };
  // 2027-01-31 is a Sunday; 2027-03-28 the spring change, 2027-10-31 the autumn change in Berlin.
  const std::vector<Case> cases = {
      {"daily still ahead today", 2, "2020-05-05 09:00:00", {}, "2027-01-28 08:59:59", "2027-01-28 09:00:00"},
      {"daily passed by 40 s has no grace minute", 2, "2020-05-05 09:00:00", {}, "2027-01-28 09:00:40", "2027-01-29 09:00:00"},
      {"daily over the spring change keeps 09:00", 2, "2020-05-05 09:00:00", {}, "2027-03-27 10:00:00", "2027-03-28 09:00:00"},
      {"daily over the autumn change keeps 09:00", 2, "2020-05-05 09:00:00", {}, "2027-10-30 10:00:00", "2027-10-31 09:00:00"},
      {"hourly later this hour", 1, "2020-05-05 03:40:00", {}, "2027-01-28 14:10:00", "2027-01-28 14:40:00"},
      {"hourly passed this hour", 1, "2020-05-05 03:05:00", {}, "2027-01-28 14:10:00", "2027-01-28 15:05:00"},
      {"monthly on the 31st after its time gives February's last day", 4, "2020-05-05 09:00:00", {}, "2027-01-31 10:00:00", "2027-02-28 09:00:00"},
      {"monthly in a leap year gives February 29", 4, "2020-05-05 09:00:00", {}, "2028-01-31 10:00:00", "2028-02-29 09:00:00"},
      {"monthly in December rolls the year", 4, "2020-05-05 09:00:00", {}, "2027-12-31 10:00:00", "2028-01-31 09:00:00"},
      {"monthly still ahead today", 4, "2020-05-05 09:00:00", {}, "2027-01-31 08:00:00", "2027-01-31 09:00:00"},
      {"week-days on a Friday evening gives Monday", 3, "2020-05-05 09:00:00", {}, "2027-01-29 18:00:00", "2027-02-01 09:00:00"},
      {"week-days on a Saturday gives Monday", 3, "2020-05-05 09:00:00", {}, "2027-01-30 08:00:00", "2027-02-01 09:00:00"},
      {"week-days on a Tuesday after the time gives Wednesday", 3, "2020-05-05 09:00:00", {}, "2027-01-26 10:00:00", "2027-01-27 09:00:00"},
      {"week-days still ahead on a weekday", 3, "2020-05-05 09:00:00", {}, "2027-01-26 08:00:00", "2027-01-26 09:00:00"},
      {"immediate keeps today's time even when past", 0, "2020-05-05 09:00:00", {}, "2027-01-28 10:00:00", "2027-01-28 09:00:00"},
      {"selected days, none chosen: a week on", 5, "2020-05-05 09:00:00", {}, "2027-01-28 10:00:00", "2027-02-04 09:00:00"},
      {"selected days, only today, passed: same day next week", 5, "2020-05-05 09:00:00", {4}, "2027-01-28 10:00:00", "2027-02-04 09:00:00"},
      {"selected days, today 30 s ago still today", 5, "2020-05-05 09:00:00", {4}, "2027-01-28 09:00:30", "2027-01-28 09:00:00"},
      {"selected days, Monday and Saturday from Thursday", 5, "2020-05-05 09:00:00", {1, 6}, "2027-01-28 10:00:00", "2027-01-30 09:00:00"},
      {"selected days over the spring change", 5, "2020-05-05 09:00:00", {0}, "2027-03-27 10:00:00", "2027-03-28 09:00:00"},
      {"selected days outside 0..6 only: a week on", 5, "2020-05-05 09:00:00", {7}, "2027-01-28 08:00:00", "2027-02-04 09:00:00"},
  };
  for (const Case& c : cases) {
    const NuberoScheduleItem item = job(c.frequency, c.itemTime, c.days);
    // The row's description is added to the failure message, since the line number is the same for
    // every row.
    EXPECT_EQ(show(nr::nextTransferDate(item, at(c.now))), c.expected) << c.what;
  }
}

// Unlike the table above, a start passed by less than a minute still counts as today for the daily
// rule: 09:00:40 stays and 09:01:00 moves on. The selected-days rows avoid 09:01:00 itself, where
// that rule still answers today.
TEST_F(NextRunRules, TheTimeFieldRulesGiveTheChosenTimeAGraceMinute) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> days;  // empty: the daily rule
    const char* now;
    const char* expected;
  };
  const nr::TimeOfDay nine{9, 0, 0};
  const std::vector<Case> cases = {
      {"daily asked at 09:00:40 is today", {}, "2027-01-28 09:00:40", "2027-01-28 09:00:00"},
      {"daily asked at 09:01:00 is tomorrow", {}, "2027-01-28 09:01:00", "2027-01-29 09:00:00"},
      {"daily on the last day of the month moves into the next", {}, "2027-02-28 12:00:00", "2027-03-01 09:00:00"},
      {"selected Thursday asked at 09:00:59 is today", {4}, "2027-01-28 09:00:59", "2027-01-28 09:00:00"},
      {"selected Thursday asked at 09:02 is next Thursday", {4}, "2027-01-28 09:02:00", "2027-02-04 09:00:00"},
      {"selected Monday from Thursday", {1}, "2027-01-28 12:00:00", "2027-02-01 09:00:00"},
  };
  for (const Case& c : cases) {
    Date got;
    if (c.days.empty()) {
      got = nr::nextscheduleDateForDailySchedule(nine, at(c.now));
    } else {
      // The stored date is more than a day before every now in the table, so it never becomes the
      // answer. For Thursday at 09:02 the search starts on Friday the 29th and reaches February 4
      // on its seventh and last round.
      NuberoScheduleItem item = job(5, "2027-01-20 09:00:00", c.days);
      got = nr::nextScheduleTransferDate(item, nine, at(c.now));
    }
    EXPECT_EQ(show(got), c.expected) << c.what;
  }
  // On this day clocks jump from 02:00 to 03:00, so 05:00 is four hours after midnight; midnight
  // plus five hours would show 06:00.
  EXPECT_EQ(show(nr::getDefault5AMDateValue(at("2027-03-28 17:00:00"))), "2027-03-28 05:00:00");
  // The bound is strict: 59 seconds after the chosen time passes, 60 seconds does not.
  EXPECT_TRUE(nr::oneMinuteGapWithTheCurrentTime(at("2027-01-28 09:00:00"), at("2027-01-28 09:00:59")));
  EXPECT_FALSE(nr::oneMinuteGapWithTheCurrentTime(at("2027-01-28 09:00:00"), at("2027-01-28 09:01:00")));
  NuberoScheduleItem noTime = job(5, "2027-01-20 09:00:00", {1});
  // Zero marks an item without a time, and the search returns nothing for it even though Monday is
  // listed.
  noTime.scheduleTime = Date{0};
  EXPECT_FALSE(nr::nextScheduleDateFromTheSelectedDaysArray(noTime, at("2027-01-28 09:00:00")));
}

TEST_F(NextRunRules, TheNextJobOfAUserTakesTheLaterOfEqualTimesAndTheStoreNeverAnswersAPastJob) {
  // The username takes the "account: profile" form that getNextScheduleForUser builds and compares
  // whole. The destination only serves as a mark to tell which entry was picked.
  auto named = [](const char* user, const char* time, int frequency, const char* mark) {
    NuberoScheduleItem item = job(frequency, time);
    item.username = std::string(user) + ": alice";
    item.destination = mark;
    return item;
  };
  const std::vector<NuberoScheduleItem> items = {
      named("acct", "2027-01-28 11:00:00", 2, "first"),
      named("acct", "2027-01-28 10:00:00", 2, "second"),
      named("acct", "2027-01-28 10:00:00", 5, "third"),
      named("other", "2027-01-28 09:00:00", 2, "other"),
  };
  const Date early = at("2027-01-28 08:00:00");
  // "second" and "third" tie at 10:00 and the later entry wins; their different frequencies play
  // no part.
  EXPECT_EQ(nr::getNextScheduleForUser(items, "acct", "alice", early)->destination, "third");
  EXPECT_FALSE(nr::getNextScheduleForUser(items, "nobody", "alice", early));
  // The account matches but the profile does not, so there is no job.
  EXPECT_FALSE(nr::getNextScheduleForUser(items, "acct", "bob", early));
  // A waiting job whose time has passed is no next job: the later one is, and none once all passed.
  EXPECT_EQ(nr::getNextScheduleForUser(items, "acct", "alice", at("2027-01-28 10:30:00"))->destination, "first");
  // One second past the last job. At 11:00:00 exactly it would still be found, since only times
  // before now are skipped.
  EXPECT_FALSE(nr::getNextScheduleForUser(items, "acct", "alice", at("2027-01-28 11:00:01")));

  EXPECT_EQ(nr::nextScheduledItem(items, at("2027-01-28 08:00:00"))->destination, "other");
  // The same tie at 10:00 goes to "second" here: across the whole store the earlier entry wins.
  EXPECT_EQ(nr::nextScheduledItem(items, at("2027-01-28 09:30:00"))->destination, "second");
  EXPECT_FALSE(nr::nextScheduledItem(items, at("2027-01-28 12:00:00")));
  // The job lies three hours ahead, so only its immediate frequency can exclude it.
  EXPECT_FALSE(nr::nextScheduledItem({named("acct", "2027-01-28 11:00:00", 0, "now")}, at("2027-01-28 08:00:00")));
}

TEST_F(NextRunRules, ImmediateJobsOfOneUserFoldIntoTheFirstAtTheLatestTimeUnlessOneRuns) {
  auto immediate = [](const char* user, const char* time, const char* mark) {
    NuberoScheduleItem item = job(0, time);
    item.nuberoUserName = user;
    item.destination = mark;
    return item;
  };
  // A daily job of the same service user, which must survive the folding: user and frequency both
  // have to match.
  NuberoScheduleItem daily = job(2, "2027-01-28 08:00:00");
  daily.nuberoUserName = "acct";
  std::vector<NuberoScheduleItem> items = {immediate("acct", "2027-01-28 10:00:00", "a"), daily,
                                           immediate("acct", "2027-01-28 10:05:00", "b"),
                                           immediate("other", "2027-01-28 10:07:00", "o"),
                                           immediate("acct", "2027-01-28 09:55:00", "c")};
  const std::vector<NuberoScheduleItem> before = items;

  std::vector<NuberoScheduleItem> running = items;
  // Entry 2 is "b", a job other than the one asked about; one running job of the user is enough to
  // stop the folding.
  running[2].status = NuberoScheduleItem::kInProgress;
  EXPECT_FALSE(nr::checkExistanceOfOnceForSameUser(running, items[0]));
  EXPECT_EQ(running[2].status, NuberoScheduleItem::kInProgress);
  // Puts the status back so that the comparison with the untouched copy shows any other change to
  // the list.
  running[2].status = NuberoScheduleItem::kWaiting;
  EXPECT_EQ(running, before);

  // Asking about a daily job does nothing, although the list holds three immediate jobs of its
  // user.
  EXPECT_FALSE(nr::checkExistanceOfOnceForSameUser(items, daily));
  EXPECT_EQ(items, before);

  ASSERT_TRUE(nr::checkExistanceOfOnceForSameUser(items, items[0]));
  // Five entries lose "a", "b" and "c" and gain the folded one. The daily job and "o" keep their
  // order ahead of it; the result is "a" with the 10:05 of "b".
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].frequency, 2);
  EXPECT_EQ(items[1].destination, "o");
  EXPECT_EQ(items[2].destination, "a");
  EXPECT_EQ(show(items[2].scheduleTime), "2027-01-28 10:05:00");
}

}  // namespace
