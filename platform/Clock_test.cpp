/*
 * Installs a fake clock and restores the real one, then repeats the swap while another thread
 * reads; the fake is process-wide, so both tests end with it cleared.
 */
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using platform::Clock;

namespace {

TEST(Clock, FakeClockAndRestore) {
  const Clock::TimePoint fixed{std::chrono::seconds(1797744960)};
  Clock::setNowForTesting([fixed] { return fixed; });
  EXPECT_EQ(Clock::now(), fixed);
  Clock::setNowForTesting({});
  EXPECT_NE(Clock::now(), fixed);
}

TEST(Clock, SwapWhileOtherThreadsRead) {
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) (void)Clock::now();
  });
  for (int i = 0; i < 1000; ++i) {
    Clock::setNowForTesting([i] { return Clock::TimePoint{std::chrono::seconds(i)}; });
    Clock::setNowForTesting({});
  }
  stop = true;
  reader.join();
  // Passing means only that the swaps neither crashed nor hung.
  SUCCEED();
}

}  // namespace
