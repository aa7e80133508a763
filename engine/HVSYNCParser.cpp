#include "engine/HVSYNCParser.h"

#include "engine/AttributeScan.h"

#include <algorithm>
#include <array>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// UTF-16 units of a short text; an invalid byte counts as one unit.
std::size_t utf16Units(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) == 0x80) continue;
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

// The text of a piece after its first "[" (the whole piece when it holds none).
std::string_view afterOpenBracket(std::string_view piece) {
  if (!piece.empty() && piece[0] == '[') return piece.substr(1);  // the usual column
  const void* at = std::memchr(piece.data(), '[', piece.size());
  if (!at) return piece;
  const std::size_t i = static_cast<std::size_t>(static_cast<const char*>(at) - piece.data());
  return piece.substr(i + 1);
}

// Room for the attributes of one batch, left unfilled until added.
struct AttributeSlots {
  static constexpr std::size_t kMax = 16;
  AttributeSlots() {}
  union {
    std::string_view keys[kMax];
  };
  union {
    std::string_view values[kMax];
  };
};

// The attributes of one line gathered for the record, handed on together (in the line's order)
// when the batch is full and before a decoded value; the caller flushes at the end of the line.
// The slots lie outside the batch, so only they are seen by the record and the next free ones
// can stay out of memory.
class AttributeBatch {
 public:
  AttributeBatch(DataHandler& handler, AttributeSlots& slots)
      : handler_(handler), slots_(slots), key_(slots.keys), value_(slots.values) {}
  AttributeBatch(const AttributeBatch&) = delete;
  AttributeBatch& operator=(const AttributeBatch&) = delete;
  // A key and a value that lie in the line, after those added before.
  void add(std::string_view key, std::string_view value) {
    *key_++ = key;
    *value_++ = value;
    if (key_ == slots_.keys + AttributeSlots::kMax) flush();
  }
  // A value that does not lie in the line.
  void addOwnText(std::string_view key, std::string_view value) {
    flush();
    handler_.Data(value, key);
  }
  void flush() {
    const auto count = static_cast<std::size_t>(key_ - slots_.keys);
    if (count == 0) return;
    const char* const from = slots_.keys[0].data();
    const std::string_view last = value_[-1];
    handler_.AttributeData(std::string_view(from, static_cast<std::size_t>(last.data() + last.size() - from)),
                           slots_.keys, slots_.values, count);
    key_ = slots_.keys;
    value_ = slots_.values;
  }

 private:
  DataHandler& handler_;
  AttributeSlots& slots_;
  std::string_view* key_;  // the next free slots
  std::string_view* value_;
};

constexpr std::string_view kMissingCumSize = "[              0";

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int digitValue(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (!hex) return -1;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A numeric reference "&#n;" / "&#xh;" at `at`: the number (saturated above the Unicode range)
// and the index after the reference (its ";" included when present). False when no digit follows.
bool numericReference(std::string_view t, std::size_t at, char32_t& value, std::size_t& end) {
  std::size_t j = at + 2;
  const bool hex = j < t.size() && t[j] == 'x';
  if (hex) ++j;
  const std::size_t digits = j;
  std::uint32_t v = 0;
  while (j < t.size()) {
    const int d = digitValue(t[j], hex);
    if (d < 0) break;
    v = std::min<std::uint32_t>(v * (hex ? 16 : 10) + static_cast<std::uint32_t>(d), 0x110000);
    ++j;
  }
  if (j == digits) return false;
  if (j < t.size() && t[j] == ';') ++j;
  value = v;
  end = j;
  return true;
}

bool startsWith(std::string_view t, std::size_t at, std::string_view p) {
  return t.size() - at >= p.size() && std::memcmp(t.data() + at, p.data(), p.size()) == 0;
}

}  // namespace

bool decodeXMLEntitiesInto(std::string_view t, std::string& out) {
  std::size_t amp = t.find('&');
  if (amp == std::string_view::npos) return false;
  out.clear();
  out.reserve(t.size() + t.size() / 4);
  std::size_t i = 0;
  while (amp != std::string_view::npos) {
    out.append(t.data() + i, amp - i);
    static constexpr std::array<std::pair<std::string_view, char>, 5> kNamed{{
        {"&amp;", '&'}, {"&apos;", '\''}, {"&quot;", '"'}, {"&lt;", '<'}, {"&gt;", '>'}}};
    bool named = false;
    for (const auto& [entity, c] : kNamed) {
      if (startsWith(t, amp, entity)) {
        out.push_back(c);
        i = amp + entity.size();
        named = true;
        break;
      }
    }
    if (!named) {
      char32_t cp = 0;
      std::size_t end = 0;
      if (startsWith(t, amp, "&#") && numericReference(t, amp, cp, end)) {
        // A high surrogate followed by a low one: the pair's character.
        if (cp >= 0xD800 && cp <= 0xDBFF && startsWith(t, end, "&#")) {
          char32_t low = 0;
          std::size_t lowEnd = 0;
          if (numericReference(t, end, low, lowEnd) && low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            end = lowEnd;
          }
        }
        if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
          out.append(t.data() + amp, end - amp);  // no such character: as written
        } else {
          appendUtf8(out, cp);
        }
        i = end;
      } else {
        out.push_back('&');  // not a reference: the "&" as written, the rest scanned on
        i = amp + 1;
      }
    }
    amp = t.find('&', i);
  }
  out.append(t.data() + i, t.size() - i);
  return true;
}

std::string stringByDecodingXMLEntities(std::string_view text) {
  std::string out;
  if (!decodeXMLEntitiesInto(text, out)) out.assign(text);
  return out;
}

namespace {

using HeaderSets = std::array<std::vector<std::string_view>, 9>;

// Built once, out of the line path.
[[gnu::noinline]] HeaderSets buildHeaderSets() {
  using V = std::vector<std::string_view>;
  return HeaderSets{{
      // sFileTransfer
      V{"offset", "size", "tottrf_sz", "tot_sz", "cum_size", "per", "rate_trf", "remain_time", "trf_type", "fname"},
      V{"mod_time", "size", "file_ver", "in_trash", "fname"},  // sSearch
      V{"perm", "size", "file_ver", "mod_time", "fname"},      // sRemoteList
      V{"mod_time", "size", "ver"},                            // sVersionsList
      V{"op", "fname"},                                        // sDeletionList
      V{"quota_used", "files_count"},                          // sQuotaInfo
      V{"folder_size", "files_count"},                         // sFolderSizeInfo
      // sFileTransfer_old
      V{"offset", "size", "tottrf_sz", "tot_sz", "cum_size", "per", "rate_trf", "remain_time", "trf_type", "fname"},
      V{"perm", "size", "mod_time", "fname"},  // sSearchOld
  }};
}

}  // namespace

const std::vector<std::string_view>* HVSYNCParser::HeadderForType(std::int32_t option) {
  static const HeaderSets sets = buildHeaderSets();
  if (option < 0 || option > 8) return nullptr;
  return &sets[static_cast<std::size_t>(option)];
}

namespace {

// The column option of a header set, -1 for columns that are none of them.
std::int32_t setOf(const std::vector<std::string_view>& columns) {
  for (std::int32_t k = 0; k <= HVSYNCParser::kSearchOld; ++k)
    if (HVSYNCParser::HeadderForType(k) == &columns) return k;
  return -1;
}

}  // namespace

std::int32_t HVSYNCParser::FlatParseStringData(std::string_view line, DataHandler& handler,
                                               const std::vector<std::string_view>& columns) {
  return flatParse(line, handler, columns, setOf(columns));
}

namespace {

// The first `need` "]" of p[0, n), each followed by "[": ends[k] is the k-th. Returns where the
// last of them lies; npos when a "]" among them is not followed by "[" or there are fewer.
[[gnu::always_inline]] inline std::size_t closesBeforeOpens(const char* const p, const std::size_t n,
                                                         const std::size_t need, std::uint32_t* ends) {
  // Counted up from -need to 0, so the count that ends the scan is the one written by.
  std::uint32_t* const stop = ends + need;
  std::ptrdiff_t left = -static_cast<std::ptrdiff_t>(need);
  std::size_t i = 0;
#if defined(__SSE2__)
  // A step's "]", each then tested for its "[" (so the steps stop one byte before the end).
  const __m128i close = _mm_set1_epi8(']');
  auto mask = [&](const char* b) {
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), close)));
  };
  // The closes of one step in order; true once the scan has its result (the count reached, or a
  // close with no "[" after it).
  auto take = [&](unsigned m, std::uint32_t base) {
    for (; m != 0; m &= m - 1) {
      const std::uint32_t at = base + static_cast<std::uint32_t>(__builtin_ctz(m));
      if (p[at + 1] != '[') return true;
      stop[left] = at;
      if (++left == 0) return true;
    }
    return false;
  };
  // Thirty-two bytes a step while they last (a column is often shorter than sixteen), then sixteen.
  // Lines longer than 4 GiB never come here.
  for (; i + 33 <= n; i += 32) {
    const unsigned m = mask(p + i) | mask(p + i + 16) << 16;
    if (m != 0 && take(m, static_cast<std::uint32_t>(i))) return left == 0 ? stop[-1] : std::string_view::npos;
  }
  for (; i + 17 <= n; i += 16) {
    const unsigned m = mask(p + i);
    if (m != 0 && take(m, static_cast<std::uint32_t>(i))) return left == 0 ? stop[-1] : std::string_view::npos;
  }
#endif
  for (; i < n; ++i) {
    if (p[i] != ']') continue;
    if (i + 1 >= n || p[i + 1] != '[') return std::string_view::npos;
    stop[left] = static_cast<std::uint32_t>(i);
    if (++left == 0) return i;
  }
  return std::string_view::npos;
}

// The usual transfer line: "[v1][v2]...[vN]" with each column right after the one before, N at
// least 10 and at least N "]" (so not the nine-column form that gets cum_size inserted). Fills
// begins/ends of the N values (the last one the rest of the line less a closing "]") and returns
// true; false for any other line, which then takes the general path.
[[gnu::always_inline]] inline bool adjacentColumns(std::string_view line, std::size_t cols, std::uint32_t* begins,
                                                   std::uint32_t* ends) {
  const char* const p = line.data();
  const std::size_t n = line.size();
  if (cols < 10 || n < 2 * cols || n > UINT32_MAX || p[0] != '[') return false;
  const std::size_t last = closesBeforeOpens(p, n, cols - 1, ends);
  if (last == std::string_view::npos) return false;
  // One more "]" must follow; the usual line ends with the "]" of its last column, so the name is
  // not scanned.
  const bool closed = p[n - 1] == ']';
  if (!closed && !std::memchr(p + last + 1, ']', n - last - 1)) return false;
  ends[cols - 1] = static_cast<std::uint32_t>(closed ? n - 1 : n);
  // Each column begins past the "][" that ends the one before.
  begins[0] = 1;
  std::size_t k = 0;
#if defined(__SSE2__)
  const __m128i two = _mm_set1_epi32(2);
  for (; k + 4 < cols; k += 4)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(begins + k + 1),
                     _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ends + k)), two));
#endif
  for (; k + 1 < cols; ++k) begins[k + 1] = ends[k] + 2;
  return true;
}

}  // namespace

bool HVSYNCParser::transferColumns(std::string_view line, std::uint32_t (&begins)[10], std::uint32_t (&ends)[10]) {
  return adjacentColumns(line, 10, begins, ends);
}

namespace {

constexpr std::size_t kInlineColumns = 16;

// Column values handed on one by one, for a record that does not take spans.
[[gnu::noinline]] void columnValues(std::string_view line, DataHandler& handler, const std::uint32_t* b,
                                    const std::uint32_t* e, const std::vector<std::string_view>& columns,
                                    std::int32_t set) {
  std::string_view v[kInlineColumns];
  const std::size_t cols = columns.size();
  for (std::size_t k = 0; k < cols; ++k) v[k] = line.substr(b[k], e[k] - b[k]);
  handler.ColumnData(line, v, cols, columns, set);
}

// Every column line that is not the usual adjacent form.
[[gnu::noinline]] std::int32_t generalColumns(std::string_view line, DataHandler& handler,
                                              const std::vector<std::string_view>& columns, std::int32_t set);

}  // namespace

std::int32_t HVSYNCParser::flatParse(std::string_view line, DataHandler& handler,
                                     const std::vector<std::string_view>& columns, std::int32_t set) {
  const std::size_t cols = columns.size();
  if (cols == 0) return kTooShort;
  if (cols <= kInlineColumns) {
    std::uint32_t b[kInlineColumns];
    std::uint32_t e[kInlineColumns];
    if (adjacentColumns(line, cols, b, e)) {
      if (!handler.ColumnSpans(line, b, e, cols, columns, set)) columnValues(line, handler, b, e, columns, set);
      return kParsed;
    }
  }
  return generalColumns(line, handler, columns, set);
}

namespace {

std::int32_t generalColumns(std::string_view line, DataHandler& handler, const std::vector<std::string_view>& columns,
                            std::int32_t set) {
  constexpr std::int32_t kTooShort = HVSYNCParser::kTooShort;
  constexpr std::int32_t kParsed = HVSYNCParser::kParsed;
  const std::size_t cols = columns.size();
  const char* const p = line.data();
  const std::size_t n = line.size();
  constexpr std::size_t kInline = kInlineColumns;

  // One pass over the line: the first `cols` pieces that are not empty (where each begins and
  // ends, and which piece it is), and the number of "]". Plain arrays, left unfilled until used.
  std::size_t inlineSpans[3 * kInline];
  std::vector<std::size_t> wideSpans;  // only for column sets wider than kInline (no header set is)
  std::size_t* spans = inlineSpans;
  if (cols > kInline) {
    wideSpans.resize(3 * cols);
    spans = wideSpans.data();
  }
  std::size_t* const begins = spans;
  std::size_t* const ends = spans + std::max(cols, kInline);
  std::size_t* const pieceOf = spans + 2 * std::max(cols, kInline);
  std::size_t emitted = 0;
  std::size_t closes = 0;
  std::size_t start = 0;
  auto onClose = [&](std::size_t c) {
    if (c > start) {
      begins[emitted] = start;
      ends[emitted] = c;
      pieceOf[emitted] = closes;
      ++emitted;
    }
    ++closes;
    start = c + 1;
  };
  {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i close = _mm_set1_epi8(']');
    auto take = [&](unsigned m) {
      while (m != 0 && emitted < cols) {
        onClose(i + static_cast<std::size_t>(__builtin_ctz(m)));
        m &= m - 1;
      }
      closes += static_cast<std::size_t>(__builtin_popcount(m));  // past the pieces needed: counted only
    };
    for (; i + 16 <= n; i += 16)
      take(static_cast<unsigned>(
          _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), close))));
    if (i < n && n >= 16) {
      // The last bytes as the end of one more whole block, less the bytes already seen.
      const std::size_t seen = i - (n - 16);
      i = n - 16;
      take(static_cast<unsigned>(
               _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), close))) &
           (0xFFFFu << seen));
      i = n;
    }
#endif
    for (; i < n; ++i) {
      if (p[i] != ']') continue;
      if (emitted < cols) onClose(i);
      else ++closes;
    }
  }
  if (emitted < cols && n > start) {  // the piece after the last "]"
    begins[emitted] = start;
    ends[emitted] = n;
    pieceOf[emitted] = closes;
    ++emitted;
  }

  // Ten pieces: the missing cum_size column goes in before the fifth piece, when the columns are
  // not filled before it.
  std::size_t insertAt = cols;
  if (closes + 1 == 10) {
    std::size_t k = 0;
    while (k < emitted && pieceOf[k] < 4) ++k;
    insertAt = k;
  }
  const bool inserted = insertAt < cols;
  if (emitted + (inserted ? 1 : 0) < cols) return kTooShort;

  union Values {
    Values() {}  // left unfilled
    std::string_view inlined[kInline];
  } values;
  std::vector<std::string_view> wideValues;
  std::string_view* value = values.inlined;
  if (cols > kInline) {
    wideValues.resize(cols);
    value = wideValues.data();
  }
  auto pieceValue = [&](std::size_t k) {
    const std::size_t b = begins[k];
    const std::size_t length = ends[k] - b;
    return p[b] == '[' ? std::string_view(p + b + 1, length - 1) : afterOpenBracket(std::string_view(p + b, length));
  };
  const std::string_view insertedValue = kMissingCumSize.substr(1);  // after its "[", as every column
  const std::size_t before = std::min(insertAt, cols - 1);
  for (std::size_t i = 0; i < before; ++i) value[i] = pieceValue(i);
  if (before < cols - 1) {
    value[before] = insertedValue;
    for (std::size_t i = before + 1; i + 1 < cols; ++i) value[i] = pieceValue(i - 1);
  }

  if (insertAt != cols - 1) {
    // The rest of the line as written, from the last column's "[" on, less the "]" closing it.
    const std::size_t k = inserted ? cols - 2 : cols - 1;
    std::string_view rest = line.substr(begins[k]);
    const void* open = std::memchr(p + begins[k], '[', ends[k] - begins[k]);
    if (open) rest = line.substr(static_cast<std::size_t>(static_cast<const char*>(open) - p) + 1);
    if (!rest.empty() && rest.back() == ']') rest.remove_suffix(1);
    value[cols - 1] = rest;
    handler.ColumnData(line, value, cols, columns, set);
    return kParsed;
  }
  // The inserted column is the last one: it and the pieces from the fifth on, joined.
  thread_local std::string joined;
  joined.assign(insertedValue);
  std::size_t s = 0;
  for (int fourth = 0; fourth < 4; ++fourth) s = line.find(']', s) + 1;
  while (s <= line.size()) {
    const std::size_t close = line.find(']', s);
    const std::size_t end = close == std::string_view::npos ? line.size() : close;
    if (end > s) {
      joined += ']';
      joined.append(line.substr(s, end - s));
    }
    if (close == std::string_view::npos) break;
    s = close + 1;
  }
  value[cols - 1] = joined;
  handler.ColumnData(line, value, cols, columns, set);
  return kParsed;
}

}  // namespace

std::int32_t HVSYNCParser::ExtractData(std::string_view chunk, std::string_view& key, std::string_view& value) {
  const std::size_t eq = chunk.find('=');
  if (eq == std::string_view::npos) return -1;
  const std::size_t from = eq + 2;        // past "=" and the opening quote
  if (chunk.size() < from + 1) return -1;  // no room for the closing quote
  key = chunk.substr(0, eq);
  value = chunk.substr(from, chunk.size() - 1 - from);
  return 0;
}

std::int32_t HVSYNCParser::xmlParseStringData(std::string_view line, DataHandler& handler) {
  if (handler.AttributeLine(line)) return kParsed;
  AttributeSlots slots;
  AttributeBatch batch(handler, slots);
  engine_grammar::scanAttributes(line, batch);
  return kParsed;
}

std::int32_t HVSYNCParser::ParseLineStr(std::string_view line, DataHandler& handler, std::int32_t columnOption) {
  handler.ClearData();
  if (line.size() < 2 || (line.size() <= 4 && utf16Units(line) < 2)) return kTooShort;
  if (line[0] == '[') {
    const std::vector<std::string_view>* columns = HeadderForType(columnOption);
    if (!columns) return kTooShort;
    return flatParse(line, handler, *columns, columnOption);
  }
  if (line[0] == '<') return xmlParseStringData(line, handler);
  const std::size_t lt = line.find('<');
  if (lt == std::string_view::npos || line.find('>') == std::string_view::npos) return kNotRecord;
  return xmlParseStringData(line.substr(lt), handler);
}
