/*
 * Drives the progress manager with hand-made file models and run counts, then compares the texts
 * and numbers it reports with fixed expectations. The tests pin the platform clock, so elapsed
 * times and estimates come out the same on every machine. Reports go in through
 * showProgressDetailsForBackedUpData() with a run number, and results come back through the
 * progress dictionary or the cumulative getters. A FixedClock has to be alive before the manager
 * is fed, because the start time given to the manager only makes sense against that pinned time.
 */
#include "engine/NuberoCoreOperationProgressManager.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/Clock.h"

namespace {

// Pins the clock at 1,000,000 s plus elapsed, the same base that the managers here get as start
// time, so elapsed is the operation's age. It is kept in milliseconds: 0.2 becomes 200 ms. The
// destructor installs an empty function, so the pinned time does not leak into later tests.
struct FixedClock {
  explicit FixedClock(double elapsed) {
    platform::Clock::setNowForTesting([elapsed] {
      return platform::Clock::TimePoint(std::chrono::seconds(1'000'000) +
                                        std::chrono::milliseconds(static_cast<long long>(elapsed * 1000)));
    });
  }
  ~FixedClock() { platform::Clock::setNowForTesting({}); }
};

// The lookup ignores the user name and answers kind for everyone, so a test picks the account kind
// without any account data.
NuberoCoreOperationProgressManager manager(long kind) {
  NuberoCoreOperationProgressManager m;
  m.setOperationStartTime(platform::Date{1'000'000});
  m.setAccountKindLookup([kind](const std::string&) { return kind; });
  return m;
}

// The file name matters even where no test reads it: without one the manager has no progress
// dictionary to give.
std::shared_ptr<NuberoCoreOperationProgressModel> model(double bytes, const char* speed = "3.10kB/s") {
  auto m = std::make_shared<NuberoCoreOperationProgressModel>();
  m->setFilename("/Users/a/x.txt");
  m->setTotalBytesTransferred(bytes);
  m->setTransferSpeed(speed);
  m->setFilesize(100.0);
  return m;
}

}  // namespace

TEST(ProgressAggregation, PercentageAndTimesFollowTheMeasuredBytes) {
  struct Case {
    const char* what;
    double elapsed;
    double done;
    std::uint64_t total;
    std::string percentage;
    std::string estimate;
    std::string elapsedText;
  };
  // The percentage is cut, not rounded: 999500 of 1000000 is 99.95 and shows 99, so 100 means
  // finished. In the third row 1 byte took 100 s, so the other 999999 need 99,999,900 s, which is
  // 27777 h 45 min; hours are not wrapped into days. Zero bytes or a zero total leave nothing to
  // divide by, hence the dashes, and 0.2 s already shows as one second.
  const std::vector<Case> cases = {
      {"99.95 percent shows 99", 10, 999500, 1000000, "99", "00:00:00", "00:00:10"},
      {"all done", 10, 1000000, 1000000, "100", "00:00:00", "00:00:10"},
      {"a long estimate is shown as measured", 100, 1, 1000000, "0", "27777:45:00", "00:01:40"},
      {"nothing measured yet", 3725, 0, 1000000, "0", "--:--:--", "01:02:05"},
      {"no total", 0.2, 5, 0, "0", "--:--:--", "00:00:01"},
  };
  for (const Case& c : cases) {
    FixedClock clock(c.elapsed);
    auto m = manager(0);
    NuberoCoreOperationStatsModel stats;
    stats.totalBackedUpFileSizeForEngine = c.total;
    m.showProgressDetailsForBackedUpData(model(c.done, "0.00kB/s"), stats, 1);
    const auto d = m.progressDetailsForOperation();
    ASSERT_TRUE(d) << c.what;
    EXPECT_EQ((*d)["percentage"].asString(), c.percentage) << c.what;
    EXPECT_EQ((*d)["estimatedTime"].asString(), c.estimate) << c.what;
    EXPECT_EQ((*d)["elapsedtime"].asString(), c.elapsedText) << c.what;
    EXPECT_EQ((*d)["speed"].asString(), "0.00kB/s") << c.what;  // the engine's text, never made up
  }
}

// Runs 1 and 2 add up to 300 + 500 = 800. Moving run 1's 300 into the session total and dropping
// its entry must leave 800, neither losing the bytes nor counting them twice. A session total of
// 20000 is then capped at the 10000 to be backed up, which keeps the percentage at 100.
TEST(ProgressAggregation, BytesOfFinishedRunsMoveIntoTheSessionTotal) {
  FixedClock clock(5);
  auto m = manager(0);
  NuberoCoreOperationStatsModel stats;
  stats.totalBackedUpFileSizeForEngine = 10000;
  m.showProgressDetailsForBackedUpData(model(300), stats, 1);
  m.showProgressDetailsForBackedUpData(model(500), stats, 2);
  m.showProgressDetailsForBackedUpData(model(200), stats, 2);  // never goes down while running
  EXPECT_EQ(m.cumulativeTransferredSize(), 800);
  m.setCumulativePreviousSessionTransferredSize(300);
  m.removeBytesTransferredDetailsforEngine(1);
  m.showProgressDetailsForBackedUpData(model(500), stats, 2);
  EXPECT_EQ(m.cumulativeTransferredSize(), 800);
  m.setCumulativePreviousSessionTransferredSize(20000);
  m.showProgressDetailsForBackedUpData(model(500), stats, 2);
  EXPECT_EQ(m.cumulativeTransferredSize(), 10000);
  EXPECT_EQ(m.cumulativePercentage(), 100);
}

TEST(ProgressAggregation, FileCountsAndTheDictionary) {
  FixedClock clock(5);
  struct Case {
    long kind;
    std::uint64_t considered, success, sync, fetched;
    std::string completed, remaining;
  };
  // Files fetched from the database count as completed for kind 1 only: 10 + 5 + 20 = 35, against
  // 15 for kind 0. They lower the remaining count for both, 100 - 35 = 65. Where 12 are done of 10
  // considered, remaining stops at 0 instead of wrapping around as an unsigned difference would.
  for (const Case& c : std::vector<Case>{{0, 10, 8, 4, 0, "12", "0"},
                                        {2, 10, 8, 4, 0, "12", "0"},
                                        {1, 100, 10, 5, 20, "35", "65"},
                                        {0, 100, 10, 5, 20, "15", "65"},
                                        {0, 0, 3, 0, 0, "3", "0"}}) {
    auto m = manager(c.kind);
    NuberoCoreOperationStatsModel stats;
    stats.fileCountConsideredForEngine = c.considered;
    stats.fileCountSuccessForEngine = c.success;
    stats.fileCountSyncForEngine = c.sync;
    stats.fileCountSyncFetchedFromDB = c.fetched;
    stats.totalBackedUpFileSizeForEngine = 1000;
    m.showProgressDetailsForBackedUpData(model(250), stats, 1);
    const auto d = m.progressDetailsForOperation();
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)["dedupCompletedFiles"].asString(), c.completed);
    EXPECT_EQ((*d)["dedupRemainingFiles"].asString(), c.remaining);
    EXPECT_EQ((*d)["totalsize"].asInt(), 1000);
    EXPECT_EQ((*d)["RemoteCumulativeSize"].asString(), "250");
    EXPECT_EQ((*d)["transferSpeed"].asString(), "250 bytes out of 1 KB");
    EXPECT_EQ((*d)["filename"].asString(), "/Users/a/x.txt");
    EXPECT_EQ((*d)["fileSizeInBytes"].asReal(), 100);
    // A considered count of 0 leaves the key out altogether, rather than storing a zero.
    EXPECT_EQ((*d).contains("totalFileCount"), c.considered != 0);
    EXPECT_FALSE((*d).contains("encFilename"));
  }
  auto m = manager(0);
  EXPECT_FALSE(m.progressDetailsForOperation());  // no file yet
  // A file found in sync needs no engine report: the name and size alone make a complete entry,
  // shown as 100% with version -1.
  m.setProgressDetailsForfileName("/Users/a/old.txt", 42);
  const auto d = m.progressDetailsForOperation();
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["tansferMode"].asString(), "[Sync File]");
  EXPECT_EQ((*d)["currentFilePercent"].asString(), "100%");
  EXPECT_EQ((*d)["VersionNumber"].asString(), "-1");
}

// A report comes for every file: the account kind, which may cost a look at the login records,
// is asked once for the operation's user and again only when the user changes.
TEST(ProgressAggregation, TheAccountKindIsAskedOncePerUser) {
  FixedClock clock(5);
  NuberoCoreOperationProgressManager m;
  m.setOperationStartTime(platform::Date{1'000'000});
  std::vector<std::string> asked;
  m.setAccountKindLookup([&](const std::string& user) {
    asked.push_back(user);
    return user == "dedup" ? 1L : 0L;
  });
  NuberoCoreOperationStatsModel stats;
  stats.fileCountConsideredForEngine = 100;
  stats.fileCountSuccessForEngine = 10;
  stats.fileCountSyncFetchedFromDB = 20;
  // Sends a fresh report before reading the count, so each call is one more chance for an unwanted
  // lookup.
  auto completed = [&] {
    m.showProgressDetailsForBackedUpData(model(250), stats, 1);
    return m.completedFileCount();
  };
  m.setUserNameForDedup("dedup");
  // Success 10 plus 20 fetched gives 30 for the dedup user; the plain user gets 10, so a kind kept
  // from the previous user would show.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(completed(), "30");
  m.setUserNameForDedup("plain");
  EXPECT_EQ(completed(), "10");
  EXPECT_EQ(completed(), "10");
  // Comparing the whole list checks the number of lookups and their order: 52 reports, two
  // questions.
  EXPECT_EQ(asked, (std::vector<std::string>{"dedup", "plain"}));
}

TEST(ProgressAggregation, WholeNumberTextsRoundAsTheCLibraryPrintsThem) {
  FixedClock clock(10);
  // Halves go to the even neighbour in the default rounding mode: 0.5 prints 0, while 1.5 and 2.5
  // both print 2. 4503599627370497 is 2^52 + 1, where adding 0.5 and cutting would give the next
  // number up. 1.8e19 fits an unsigned 64-bit integer but not a signed one.
  for (double bytes : {0.0, 0.5, 1.5, 2.5, 99.49, 99.5, 123456789.5, 4503599627370497.0, 1.8e19}) {
    auto m = manager(0);
    NuberoCoreOperationStatsModel stats;
    stats.totalBackedUpFileSizeForEngine = UINT64_MAX;  // no cap below the bytes measured
    m.showProgressDetailsForBackedUpData(model(bytes), stats, 1);
    const auto d = m.progressDetailsForOperation();
    ASSERT_TRUE(d) << bytes;
    char expected[400];
    std::snprintf(expected, sizeof expected, "%.0f", bytes);
    EXPECT_EQ((*d)["RemoteCumulativeSize"].asString(), expected) << bytes;
  }
}
