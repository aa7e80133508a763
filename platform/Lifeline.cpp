/*
 * Counts running bodies under the state's mutex, while a per-thread list of entered states tells
 * end() which of them are the caller's own.
 */
#include "platform/Lifeline.h"

#include <algorithm>
#include <vector>

namespace platform {

namespace {

// The bodies the calling thread is inside, innermost last.
thread_local std::vector<const void*> tHeld;

}  // namespace

Lifeline::Lifeline() : state_(std::make_shared<State>()) {}

Lifeline::~Lifeline() { end(); }

bool Lifeline::enter(State& state) {
  {
    std::lock_guard lock(state.mutex);
    if (state.ended) return false;
    ++state.running;
  }
  tHeld.push_back(&state);
  return true;
}

void Lifeline::leave(State& state) {
  tHeld.pop_back();
  std::lock_guard lock(state.mutex);
  --state.running;
  // A waiter inside its own body waits for a count above zero, so once ended each leave notifies.
  if (state.running == 0 || state.ended) state.idle.notify_all();
}

void Lifeline::end() {
  State& state = *state_;
  // Two bodies deep gives own = 2; waiting for 0 would never return.
  const auto own = std::count(tHeld.begin(), tHeld.end(), static_cast<const void*>(&state));
  std::unique_lock lock(state.mutex);
  state.ended = true;
  state.idle.wait(lock, [&] { return state.running <= own; });
}

bool Lifeline::ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

}  // namespace platform
