#pragma once
// Eight digit bytes read as one word, for the per-line paths that read an engine output line's
// numbers (engine/'s output parser, the in-daemon runner's output path).

#include <cstdint>

namespace engine_text {

// The value of the eight digit bytes of x (a little-endian load: the first digit in the lowest
// byte); false when one is not a digit.
[[gnu::always_inline]] inline bool eightDigits(std::uint64_t x, std::uint64_t& value) {
  constexpr std::uint64_t kZeros = 0x3030303030303030ULL, kHigh = 0xF0F0F0F0F0F0F0F0ULL;
  if ((x & kHigh) != kZeros || ((x + 0x0606060606060606ULL) & kHigh) != kZeros) return false;
  std::uint64_t d = x - kZeros;
  d = (d * 10 + (d >> 8)) & 0x00FF00FF00FF00FFULL;
  d = (d * 100 + (d >> 16)) & 0x0000FFFF0000FFFFULL;
  value = (d * 10000 + (d >> 32)) & 0xFFFFFFFFULL;
  return true;
}

}  // namespace engine_text
