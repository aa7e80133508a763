#pragma once
// The wait of a poll loop after a failed request: `first`, then doubling up to `cap`, so a server
// that is down costs no CPU; reset() after a request that got a reply.

#include <algorithm>
#include <chrono>

namespace remote {

class FailureBackoff {
 public:
  FailureBackoff(std::chrono::milliseconds first, std::chrono::milliseconds cap) : first_(first), cap_(std::max(cap, first)) {}
  std::chrono::milliseconds next() {
    current_ = current_.count() == 0 ? first_ : std::min(cap_, current_ * 2);
    return current_;
  }
  void reset() { current_ = std::chrono::milliseconds{0}; }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds cap_;
  std::chrono::milliseconds current_{0};
};

}  // namespace remote
