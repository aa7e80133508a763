#pragma once
// For an object that hands `this` to blocks on other threads: a block runs its body through a
// Handle, which keeps the owner from going until the body returns, and the owner's destructor
// calls end() first, which refuses new bodies and waits for the running ones. A flag checked
// before the body is not enough: the owner may go while a pool thread is still inside it.
//
// Any thread may copy a Handle and call run(); end() is idempotent and any thread may call it.
// A body that ends its own owner is not waited for (it would wait on itself). A body must never
// wait on the thread that calls end() (mainQueue().sync() from a pool thread while the owner is
// destroyed on the main loop would never return).

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace platform {

class Lifeline {
  struct State;

 public:
  class Handle {
   public:
    Handle() = default;
    // Runs `body` unless the owner has ended; true when it ran.
    template <class F>
    bool run(F&& body) const {
      std::shared_ptr<State> state = state_.lock();
      if (!state || !enter(*state)) return false;
      struct Leave {
        State& s;
        ~Leave() { leave(s); }
      } leave{*state};
      std::forward<F>(body)();
      return true;
    }

   private:
    friend class Lifeline;
    explicit Handle(std::weak_ptr<State> state) : state_(std::move(state)) {}
    std::weak_ptr<State> state_;
  };

  Lifeline();
  ~Lifeline();  // end()
  Lifeline(const Lifeline&) = delete;
  Lifeline& operator=(const Lifeline&) = delete;

  Handle handle() const { return Handle(state_); }
  // No body starts after end() returns, and none of another thread is still running.
  void end();
  bool ended() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable idle;
    bool ended = false;
    int running = 0;
  };
  static bool enter(State& state);
  static void leave(State& state);

  std::shared_ptr<State> state_;
};

}  // namespace platform
