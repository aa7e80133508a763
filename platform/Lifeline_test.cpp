#include "platform/Lifeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;

namespace {

// A body still running on another thread when the owner ends is waited for; none starts after.
TEST(Lifeline, EndWaitsForABodyRunningOnAnotherThreadAndRefusesLaterOnes) {
  auto owner = std::make_unique<platform::Lifeline>();
  platform::Lifeline::Handle handle = owner->handle();
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    EXPECT_TRUE(handle.run([&] {
      entered.set_value();
      // Long enough that an end() which does not wait returns first.
      std::this_thread::sleep_for(50ms);
      finished = true;
    }));
  });
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  owner->end();
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(owner->ended());

  bool ran = false;
  EXPECT_FALSE(handle.run([&] { ran = true; }));
  owner.reset();
  EXPECT_FALSE(handle.run([&] { ran = true; }));
  EXPECT_FALSE(ran);
  worker.join();
}

// Ending the owner from inside one of its own bodies neither waits on itself nor lets another start.
TEST(Lifeline, ABodyThatEndsItsOwnOwnerReturns) {
  platform::Lifeline owner;
  platform::Lifeline::Handle handle = owner.handle();
  int nested = 0;
  EXPECT_TRUE(handle.run([&] {
    EXPECT_TRUE(handle.run([&] { ++nested; }));
    owner.end();
    EXPECT_FALSE(handle.run([&] { ++nested; }));
  }));
  EXPECT_EQ(nested, 1);
  EXPECT_FALSE(platform::Lifeline::Handle().run([] {}));
}

}  // namespace
