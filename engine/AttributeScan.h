#pragma once
// The attribute-line scan of HVSYNCParser, for the parser and for records that take an attribute
// line's values straight into their fields. `Sink` gets, in the line's order:
//   add(key, value)          a value that lies in the line
//   addOwnText(key, value)   a decoded value (valid for the call only)
//   flush()                  once, at the end of the element or the line
// An attribute ends at a blank, "/>" or ">" outside quotes; one cut off by the end of the line is
// not handed on.

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/HVSYNCParser.h"

namespace engine_grammar {

// The first "a" or "b" in [p, e); e when neither occurs.
inline const char* findEither(const char* p, const char* const e, char a, char b) {
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a);
  const __m128i vb = _mm_set1_epi8(b);
  for (; e - p >= 16; p += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int m = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb)));
    if (m != 0) return p + __builtin_ctz(static_cast<unsigned>(m));
  }
#endif
  for (; p < e; ++p)
    if (*p == a || *p == b) return p;
  return e;
}

// The bytes that end or mark something in an attribute chunk outside quotes.
constexpr std::array<bool, 256> kAttributeMark = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {'"', ' ', '\t', '>', '/', '=', '&'}) t[c] = true;
  return t;
}();

// The first byte at or after i that kAttributeMark marks; n when none. Sixteen bytes a step: a key
// and its "=" usually lie in the first. Every mark is at most ">", so a step tests only those
// bytes against the table (a key holds none of them).
inline std::size_t firstAttributeMark(const char* p, std::size_t i, const std::size_t n) {
#if defined(__SSE2__)
  const __m128i top = _mm_set1_epi8('>');
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    for (unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(x, top), x))); m != 0;
         m &= m - 1) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(m));
      if (kAttributeMark[static_cast<unsigned char>(p[at])]) return at;
    }
  }
#endif
  for (; i < n; ++i)
    if (kAttributeMark[static_cast<unsigned char>(p[i])]) return i;
  return n;
}

// The first quote or "&" at or after i; n when none. Inline: a value usually ends in its first
// sixteen bytes.
inline std::size_t valueEnd(const char* p, std::size_t i, const std::size_t n) {
#if defined(__SSE2__)
  // A quote (0x22) and "&" (0x26) are the only bytes that give "&" with bit 2 set.
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i bit2 = _mm_set1_epi8(4);
  auto at = [&](std::size_t b) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + b));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(x, bit2), amp)));
  };
  if (i + 16 <= n) {
    // Most values end in their first sixteen bytes.
    if (const unsigned m = at(i)) return i + static_cast<std::size_t>(__builtin_ctz(m));
    for (i += 16; i + 16 <= n; i += 16)
      if (const unsigned m = at(i)) return i + static_cast<std::size_t>(__builtin_ctz(m));
  }
  if (i < n && n >= 16) {
    // The last bytes as the end of one more whole block, less the bytes before i.
    const unsigned m = at(n - 16) & (0xFFFFu << (i - (n - 16)));
    return m ? n - 16 + static_cast<std::size_t>(__builtin_ctz(m)) : n;
  }
#endif
  for (; i < n; ++i)
    if (p[i] == '"' || p[i] == '&') return i;
  return n;
}

template <class Sink>
void scanAttributes(std::string_view line, Sink& sink) {
  thread_local std::string decoded;
  const char* const p = line.data();
  const std::size_t n = line.size();
  std::size_t s = 0;
#if defined(__SSE2__)
  if (n >= 16 && p[0] == '<') {
    // The element's name: "<", bytes above ">", then a blank, skipped as any chunk with no "=".
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned low =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8('>')), x))) & ~1u;
    if (low != 0) {
      const std::size_t k = static_cast<std::size_t>(__builtin_ctz(low));
      if (p[k] == ' ' || p[k] == '\t') s = k + 1;
    }
  }
#endif
  while (s < n) {
#if defined(__SSE2__)
    // A run of usual attributes, key="value" with no byte up to ">" in the key (so its first
    // such byte is the "="), no "&" in the value, then a blank or the element's end: each from
    // one block at its key. The first attribute that is not usual leaves the run to the steps
    // below, which give it what they give any attribute.
    while (s + 16 <= n) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + s));
      const auto low = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8('>')), x)));
      if (low == 0) break;
      const std::size_t k = s + static_cast<std::size_t>(__builtin_ctz(low));
      if (p[k] != '=' || k + 1 >= n || p[k + 1] != '"') break;
      const std::size_t q = valueEnd(p, k + 2, n);
      if (q + 1 >= n || p[q] != '"') break;
      const char c = p[q + 1];
      if (c == ' ' || c == '\t') {
        sink.add(std::string_view(p + s, k - s), std::string_view(p + k + 2, q - k - 2));
        s = q + 2;
        continue;
      }
      if (c == '>' || (c == '/' && q + 2 < n && p[q + 2] == '>')) {
        sink.add(std::string_view(p + s, k - s), std::string_view(p + k + 2, q - k - 2));
        s = q + 1;
      }
      break;
    }
    if (s >= n) break;
#endif
    if (p[s] == '>' || (p[s] == '/' && s + 1 < n && p[s + 1] == '>')) break;  // end of the element
    {
      // The usual attribute, key="value" with no "&" and then a blank or the element's end: one
      // search for the key's end and one for the closing quote. Anything else takes the byte
      // loop below.
      const std::size_t k = firstAttributeMark(p, s, n);
      if (k + 1 < n && p[k] == '=' && p[k + 1] == '"') {
        const std::size_t q = valueEnd(p, k + 2, n);
        const std::size_t after = q + 1;
        if (after < n && p[q] == '"') {
          const char c = p[after];
          std::size_t next = std::string_view::npos;
          if (c == ' ' || c == '\t') next = after + 1;
          else if (c == '>' || (c == '/' && after + 1 < n && p[after + 1] == '>')) next = after;
          if (next != std::string_view::npos) {
            sink.add(std::string_view(p + s, k - s), std::string_view(p + k + 2, q - k - 2));
            s = next;
            continue;
          }
        }
      } else if (k < n && (p[k] == ' ' || p[k] == '\t')) {  // a chunk with no "=", such as the element's name
        s = k + 1;
        continue;
      }
    }
    // The chunk up to a blank, "/>" or ">" outside quotes. On the way: the first "=" when it comes
    // before any quote (the usual key="value"), and whether an "&" occurs anywhere.
    std::size_t i = s;
    std::size_t next = std::string_view::npos;
    std::size_t eq = std::string_view::npos;
    bool quoted = false;
    bool amp = false;
    while (i < n) {
      if (!kAttributeMark[static_cast<unsigned char>(p[i])]) {  // the usual byte of a key
        ++i;
        continue;
      }
      const char c = p[i];
      if (c == '"') {
        // A quoted part ends at the next quote; nothing inside it ends the chunk.
        quoted = true;
        const char* q = findEither(p + i + 1, p + n, '"', '&');
        if (q < p + n && *q == '&') {
          amp = true;
          const void* close = std::memchr(q, '"', static_cast<std::size_t>(p + n - q));
          q = close ? static_cast<const char*>(close) : p + n;
        }
        i = q == p + n ? n : static_cast<std::size_t>(q - p) + 1;
        continue;
      }
      if (c == ' ' || c == '\t') {
        next = i + 1;
        break;
      }
      if (c == '>' || (c == '/' && i + 1 < n && p[i + 1] == '>')) {
        next = i;
        break;
      }
      if (c == '=' && eq == std::string_view::npos && !quoted) eq = i - s;
      if (c == '&') amp = true;
      ++i;
    }
    if (next == std::string_view::npos) break;  // cut off by the end of the line: not handed on
    const std::string_view chunk = line.substr(s, i - s);
    std::string_view key;
    std::string_view raw;
    bool found;
    if (eq != std::string_view::npos) {
      found = chunk.size() >= eq + 3;  // room for the quotes
      if (found) {
        key = chunk.substr(0, eq);
        raw = chunk.substr(eq + 2, chunk.size() - 3 - eq);
      }
    } else {
      found = HVSYNCParser::ExtractData(chunk, key, raw) == 0;
    }
    if (found) {
      if (amp && decodeXMLEntitiesInto(raw, decoded)) sink.addOwnText(key, decoded);
      else sink.add(key, raw);
    }
    s = next;
  }
  sink.flush();
}

}  // namespace engine_grammar
