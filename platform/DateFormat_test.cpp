/*
 * Checks both ways DateFormatter makes text, the C library path for English patterns in the local
 * zone and ICU for the rest, against fixed strings and each other, and that parsing is strict. A
 * named zone, even UTC, sends a formatter to ICU; only an empty zone allows the English path. The
 * InNewYork fixture pins the local zone, so its expected texts do not depend on the machine.
 */
#include "platform/DateFormat.h"

#include <gtest/gtest.h>
#include <unicode/timezone.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/Clock.h"

using platform::Date;
using platform::DateFormatter;

namespace {

const Date kWinter{1797744960.0};  // 2026-12-20 05:36:00 UTC
const Date kSummer{1783184709.0};  // 2026-07-04 17:05:09 UTC

TEST(DateFormat, PatternsInFixedZones) {
  struct Case {
    const char* pattern;
    const char* zone;
    Date date;
    const char* expected;
  } cases[] = {
      {"EEE LLL d yyyy hh:mm:ss a", "UTC", kWinter, "Sun Dec 20 2026 05:36:00 AM"},
      {"EEE LLL d yyyy h:m:s a", "UTC", kWinter, "Sun Dec 20 2026 5:36:0 AM"},
      {"LL-d-yyyy-H-m-s", "UTC", kWinter, "12-20-2026-5-36-0"},
      {"yyyy-MM-dd HH:mm:ss", "UTC", kSummer, "2026-07-04 17:05:09"},
      {"EEE LLL d yyyy hh:mm:ss a", "UTC", kSummer, "Sat Jul 4 2026 05:05:09 PM"},
      {"MM/dd/yyyy", "UTC", kSummer, "07/04/2026"},
      {"yyyy-MM-dd HH:mm:ss", "America/New_York", kWinter, "2026-12-20 00:36:00"},  // EST
      {"yyyy-MM-dd HH:mm:ss", "America/New_York", kSummer, "2026-07-04 13:05:09"},  // EDT
      {"MM/dd/yyyy", "America/New_York", kWinter, "12/20/2026"},
  };
  for (const auto& c : cases) {
    DateFormatter f(c.pattern, "en_US", c.zone);
    EXPECT_EQ(f.format(c.date), c.expected) << c.pattern << " " << c.zone;
    EXPECT_EQ(f.pattern(), c.pattern);
  }
}

// The process's local zone, for the English patterns the programs format themselves and for
// the others.
class InNewYork : public ::testing::Test {
 protected:
  // The C library takes its local zone from TZ while ICU keeps a default of its own, so both are
  // changed; with only one, the two formatting paths would disagree on the hour.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) savedTz_ = tz;
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    // createDefault() returns a copy the caller owns, taken before adoptDefault() replaces the
    // default; TearDown hands it back through release().
    savedIcu_.reset(icu::TimeZone::createDefault());
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("America/New_York"));
  }
  void TearDown() override {
    if (savedTz_) ::setenv("TZ", savedTz_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
    icu::TimeZone::adoptDefault(savedIcu_.release());
  }
  // Empty when TZ was not set, so that TearDown removes the variable rather than leaving it set.
  std::optional<std::string> savedTz_;
  std::unique_ptr<icu::TimeZone> savedIcu_;
};

TEST_F(InNewYork, EmptyZoneIsTheProcessDefault) {
  DateFormatter f("EEE LLL d yyyy hh:mm:ss a");
  // Five hours after kWinter is 10:36:00 UTC, which is 05:36:00 in New York in winter.
  EXPECT_EQ(f.format(Date{kWinter.secondsSince1970 + 5 * 3600}), "Sun Dec 20 2026 05:36:00 AM");
  DateFormatter offset("yyyy-MM-dd HH:mm:ss ZZZ");  // not one the programs format themselves
  EXPECT_EQ(offset.format(kWinter), "2026-12-20 00:36:00 -0500");
}

// An English pattern in the local zone is formatted without the general formatter: the text must
// be the one that formatter gives, for every pattern the programs use, at every hour that matters
// (midnight and noon are 12 on a 12-hour clock), in every month, on one- and two-digit days.
TEST_F(InNewYork, EnglishPatternsGiveWhatTheGeneralFormatterGives) {
  const char* patterns[] = {"EEE LLL d yyyy hh:mm:ss a", "EEE LLL d yyyy h:m:s a", "yyyy-MM-dd HH:mm:ss",
                            "MM/dd/yyyy hh:mm:ss a",     "MM-dd-yyyy",             "MM/dd/yyyy HH:mm",
                            "hh:mm:ss a",                "MMM dd, yyyy hh:mm:ss a", "LL-dd-yyyy-HH-mm-ss",
                            "EEEE, MMMM d, yy 'at' h:mm a", "'o''clock' H"};
  for (const char* p : patterns) {
    DateFormatter ours(p);
    DateFormatter general(p, "en_US", "America/New_York");
    for (int month = 0; month < 12; ++month) {
      for (const int hour : {0, 11, 12, 23}) {
        // Steps of 31 days back from December 20 reach every month of 2026, ending on January 13.
        // kWinter is 00:36 local time, so the offsets give 00:36, 11:36, 12:36 and 23:36, an hour
        // later under daylight time. The 0.75 checks that both paths drop the fraction.
        const Date d{kWinter.secondsSince1970 - month * 31.0 * 86400 + hour * 3600.0 + 0.75};
        EXPECT_EQ(ours.format(d), general.format(d)) << p;
      }
    }
    // Compared with the general formatter's result, not with kSummer, because some patterns leave
    // out the date or the seconds and cannot give the instant back. This parse is also what makes
    // the ICU formatter inside `ours`.
    const Date back = *general.parse(general.format(kSummer));
    EXPECT_EQ(ours.parse(ours.format(kSummer)), back) << p;
  }
}

TEST(DateFormat, FormatNowUsesTheClock) {
  platform::Clock::setNowForTesting([] { return std::chrono::system_clock::time_point(std::chrono::seconds(1797744960)); });
  DateFormatter f("yyyy-MM-dd HH:mm:ss", "en_US", "UTC");
  EXPECT_EQ(f.formatNow(), "2026-12-20 05:36:00");
  platform::Clock::setNowForTesting({});
}

TEST(DateFormat, ParseRoundTrip) {
  const char* patterns[] = {"EEE LLL d yyyy hh:mm:ss a", "EEE LLL d yyyy h:m:s a", "LL-d-yyyy-H-m-s",
                            "yyyy-MM-dd HH:mm:ss"};
  for (const char* zone : {"UTC", "America/New_York"}) {
    for (const char* p : patterns) {
      for (const Date& d : {kWinter, kSummer}) {
        DateFormatter f(p, "en_US", zone);
        auto back = f.parse(f.format(d));
        ASSERT_TRUE(back.has_value()) << p << " " << f.format(d);
        EXPECT_EQ(*back, d) << p << " " << zone;
      }
    }
  }
  // With no zone given, the instant depends on the machine, so only the text is compared: ICU
  // parses it and the C library path formats it again.
  auto day = platform::parseDate("07/04/2026", "MM/dd/yyyy");
  ASSERT_TRUE(day.has_value());
  EXPECT_EQ(platform::formatDate(*day, "MM/dd/yyyy"), "07/04/2026");
}

TEST(DateFormat, ParseRejectsWhatDoesNotMatch) {
  DateFormatter iso("yyyy-MM-dd HH:mm:ss", "en_US", "UTC");
  DateFormatter us("MM/dd/yyyy", "en_US", "UTC");
  DateFormatter words("EEE LLL d yyyy hh:mm:ss a", "en_US", "UTC");
  EXPECT_FALSE(iso.parse("").has_value());
  EXPECT_FALSE(iso.parse("2026-12-20 05:36").has_value());         // too short
  // ICU alone would accept this, stopping after 19 of the 25 characters; parse() rejects it
  // because the position is not at the end.
  EXPECT_FALSE(iso.parse("2026-12-20 05:36:00 extra").has_value());  // trailing text
  EXPECT_FALSE(iso.parse("2026-13-20 05:36:00").has_value());      // month out of range
  EXPECT_FALSE(iso.parse("2026-02-30 05:36:00").has_value());      // no such day
  EXPECT_FALSE(us.parse("12/20").has_value());
  EXPECT_FALSE(us.parse("hello").has_value());
  EXPECT_FALSE(words.parse("Sun Dec 20 2026 05:36:00 XM").has_value());
}

TEST(DateFormat, OneFormatterManyThreads) {
  DateFormatter f("yyyy-MM-dd HH:mm:ss", "en_US", "UTC");
  std::vector<std::thread> threads;
  // Sized before the threads start, with one element per thread, so no lock is needed; the counts
  // are read after the joins.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const Date d = (t % 2) ? kWinter : kSummer;
      const std::string expected = (t % 2) ? "2026-12-20 05:36:00" : "2026-07-04 17:05:09";
      for (int i = 0; i < 500; ++i) {
        // An empty optional differs from any date, so a failed parse counts too.
        if (f.format(d) != expected || f.parse(expected) != d) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int n : failures) EXPECT_EQ(n, 0);
}

}  // namespace
