#pragma once
// HVUtility::formatedFileSizeAsString written into a buffer of the caller's, without its
// temporaries: for the per-line paths of engine output, which write a size text on every line.
// 1000-based steps, two decimals rounded up, trailing zeros dropped; the same text as the
// general form for every size it takes.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace engine_text {

// "00" to "99".
inline constexpr char kTwoDigits[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Out of line, so the usual size text needs no stack frame of its own.
[[gnu::noinline, gnu::cold]] inline char* longDecimalInto(char* e, std::uint64_t v) {
  return std::to_chars(e, e + 20, v).ptr;
}

// The decimal digits of v at e, and their end; a size text's numbers are mostly below 10000.
[[gnu::always_inline]] inline char* decimalInto(char* e, std::uint64_t v) {
  if (v >= 10000) [[unlikely]] return longDecimalInto(e, v);
  const unsigned u = static_cast<unsigned>(v);
  if (u < 10) {
    *e = static_cast<char>('0' + u);
    return e + 1;
  }
  if (u < 100) {
    std::memcpy(e, kTwoDigits + 2 * u, 2);
    return e + 2;
  }
  const unsigned high = u / 100;
  const unsigned low = u % 100;
  if (high < 10) {
    *e = static_cast<char>('0' + high);
    std::memcpy(e + 1, kTwoDigits + 2 * low, 2);
    return e + 3;
  }
  std::memcpy(e, kTwoDigits + 2 * high, 2);
  std::memcpy(e + 2, kTwoDigits + 2 * low, 2);
  return e + 4;
}

// Sizes above this take the general text (64-bit arithmetic would overflow).
inline constexpr std::uint64_t kLargestSizeText = UINT64_MAX / 100;

// Room for any text sizeText writes, and the unit's whole word behind it.
using SizeTextBuffer = char[40];

// The text of `bytes` (at most kLargestSizeText) in `buffer`.
[[gnu::always_inline]] inline std::string_view sizeText(SizeTextBuffer& buffer, std::uint64_t bytes) {
  char* e = buffer;
  // Each step divides by a constant (no division instruction on this path).
  auto scaledText = [&](auto divisor) {
    const std::uint64_t scaled = bytes * 100;
    std::uint64_t q = scaled / divisor.value;
    if (q * divisor.value != scaled) ++q;
    e = decimalInto(e, q / 100);
    const unsigned frac = static_cast<unsigned>(q % 100);
    if (frac != 0) {  // "." and one or two digits, a last 0 dropped
      e[0] = '.';
      std::memcpy(e + 1, kTwoDigits + 2 * frac, 2);
      e += frac % 10 != 0 ? 3 : 2;
    }
  };
  // Each unit is copied as one word of eight bytes (the buffer has room behind the text).
  static constexpr char kUnits[4][8] = {" bytes", " KB", " MB", " GB"};
  static constexpr std::size_t kUnitSizes[4] = {6, 3, 3, 3};
  int unit = 0;
  if (bytes > 999999999) {
    scaledText(std::integral_constant<std::uint64_t, 1000000000>());
    unit = 3;
  } else if (bytes > 999999) {
    scaledText(std::integral_constant<std::uint64_t, 1000000>());
    unit = 2;
  } else if (bytes > 999) {
    scaledText(std::integral_constant<std::uint64_t, 1000>());
    unit = 1;
  } else {
    e = decimalInto(e, bytes);
  }
  std::memcpy(e, kUnits[unit], 8);
  e += kUnitSizes[unit];
  return std::string_view(buffer, static_cast<std::size_t>(e - buffer));
}

}  // namespace engine_text
