#pragma once
// Pauses of the poll loops: a pause ends early when the loop is told to stop, and failing
// requests wait longer each time up to a cap, so a server that is down costs no CPU.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace remote {

using PollDuration = std::chrono::milliseconds;

// Sleeps up to `pause` in short slices; returns false when `stopped` said stop (at once or on the way).
inline bool pauseUnlessStopped(PollDuration pause, const std::function<bool()>& stopped) {
  constexpr PollDuration kSlice{100};
  const auto until = std::chrono::steady_clock::now() + pause;
  for (;;) {
    if (stopped()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<PollDuration>(kSlice, std::chrono::duration_cast<PollDuration>(until - now)));
  }
}

// The wait after a failed request: `first`, then doubling up to `cap`; reset() after a success.
class FailureBackoff {
 public:
  FailureBackoff(PollDuration first, PollDuration cap) : first_(first), cap_(cap) {}
  PollDuration next() {
    const PollDuration wait = current_.count() == 0 ? first_ : std::min(cap_, current_ * 2);
    current_ = wait;
    return wait;
  }
  void reset() { current_ = PollDuration{0}; }
  bool failing() const { return current_.count() != 0; }

 private:
  PollDuration first_;
  PollDuration cap_;
  PollDuration current_{0};
};

}  // namespace remote
