#pragma once
// A short text copied without a library call, for the per-line paths that write an output line's
// values into fields they keep (engine/'s progress model, the Qarn progress record). Every load is
// made before any store, so a text may be copied onto itself; a longer one goes by memmove, which
// also takes a text set to a part of itself.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace engine_text {

[[gnu::always_inline]] inline void copyShort(char* to, const char* from, std::size_t n) {
  if (n >= 8 && n <= 16) {  // two words, overlapping in the middle
    std::uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else if (n < 4) {
    if (n != 0) {  // first, middle and last byte cover one to three
      const char first = from[0], middle = from[n / 2], last = from[n - 1];
      to[0] = first;
      to[n / 2] = middle;
      to[n - 1] = last;
    }
  } else {
    std::memmove(to, from, n);
  }
}

}  // namespace engine_text
