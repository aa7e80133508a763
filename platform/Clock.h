#pragma once
// The wall clock, replaceable by tests.

#include <chrono>
#include <functional>

namespace platform {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  static TimePoint now();
  // Installs a fake clock for tests; an empty function restores the real one.
  static void setNowForTesting(std::function<TimePoint()> fn);
};

}  // namespace platform
