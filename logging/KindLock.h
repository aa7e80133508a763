#pragma once
// The lock of one log kind. A step under it takes a fraction of a microsecond (add a line, now
// and then write the buffer), while a contended std::mutex puts the waiter to sleep and costs a
// wake-up on every unlock. This lock spins briefly first and only then sleeps (on a futex, through
// std::atomic::wait), so threads that log at once take turns without the scheduler.
// Meets the Lockable requirements (std::lock_guard, std::unique_lock).

#include <atomic>

// A line of its own, so waiters reading it do not slow whoever writes the data next to it.
class alignas(64) KindLock {
 public:
  void lock() {
    int expected = kFree;
    if (state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire)) return;
    for (int spin = 0; spin < kSpins; ++spin) {
      pause();
      // Read first: waiters that only read share the line with the holder instead of taking it.
      if (state_.load(std::memory_order_relaxed) == kFree) {
        expected = kFree;
        if (state_.compare_exchange_weak(expected, kLocked, std::memory_order_acquire)) return;
      }
    }
    // Marked as waited for, so the holder's unlock wakes a sleeper.
    while (state_.exchange(kWaited, std::memory_order_acquire) != kFree) state_.wait(kWaited, std::memory_order_relaxed);
  }

  bool try_lock() {
    int expected = kFree;
    return state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire);
  }

  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kWaited) state_.notify_one();
  }

 private:
  static constexpr int kFree = 0, kLocked = 1, kWaited = 2;
  static constexpr int kSpins = 2000;  // a few microseconds

  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  std::atomic<int> state_{kFree};
};
