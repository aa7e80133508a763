#include "platform/Clock.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace platform {

namespace {

std::mutex gClockMutex;
std::shared_ptr<const std::function<Clock::TimePoint()>> gFakeNow;  // null: the real clock
// Whether gFakeNow is set, read without the lock: every log line asks the time, from many threads.
std::atomic<bool> gHasFake{false};

}  // namespace

Clock::TimePoint Clock::now() {
  if (!gHasFake.load(std::memory_order_acquire)) return std::chrono::system_clock::now();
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
  gHasFake.store(next != nullptr, std::memory_order_release);
  gFakeNow = std::move(next);
}

}  // namespace platform
