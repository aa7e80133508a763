// The observer of the default service bodies.

#include "daemon/DaemonSeams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "testing/TempKeyTable.h"

namespace {

using namespace std::chrono_literals;

// Tests set an observer that records into their fixture and clear it before the fixture goes: a
// call still running on a pool thread must be over by then.
TEST(DaemonSeamsObserver, ReplacingTheObserverWaitsForItsCallStillRunningOnAnotherThread) {
  // The notices of the calls below go to a daemon trace of the test's own.
  plomartest::TempKeyTable keys;
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  std::atomic<int> laterCalls{0};
  daemonseams::setObserver([&](const std::string& name) {
    if (name != "Test.slow") {
      ++laterCalls;
      return;
    }
    entered.set_value();
    // Long enough that a replacement which does not wait returns first.
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread caller([] { daemonseams::unavailable("Test", "slow"); });
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  daemonseams::setObserver({});
  EXPECT_TRUE(finished.load());
  daemonseams::unavailable("Test", "afterwards");
  EXPECT_EQ(laterCalls.load(), 0);
  caller.join();
}

}  // namespace
