#include "platform/Clock.h"

#include <memory>
#include <mutex>

namespace platform {

namespace {

std::mutex gClockMutex;
std::shared_ptr<const std::function<Clock::TimePoint()>> gFakeNow;  // null: the real clock

}  // namespace

Clock::TimePoint Clock::now() {
  std::shared_ptr<const std::function<TimePoint()>> fn;
  {
    std::lock_guard lock(gClockMutex);
    fn = gFakeNow;
  }
  // Called outside the lock so a fake may itself ask the clock or swap it.
  if (fn) return (*fn)();
  return std::chrono::system_clock::now();
}

void Clock::setNowForTesting(std::function<TimePoint()> fn) {
  std::shared_ptr<const std::function<TimePoint()>> next;
  if (fn) next = std::make_shared<const std::function<TimePoint()>>(std::move(fn));
  std::lock_guard lock(gClockMutex);
  gFakeNow = std::move(next);
}

}  // namespace platform
