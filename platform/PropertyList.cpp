/*
 * Turns property-list bytes into Value trees and back through libplist. Reading runs in a fixed
 * order: parseNode tells binary from XML by the first bytes, runs the pre-check for that format
 * before libplist sees the input, and hands back an owned node tree that toValue copies into a
 * Value. Writing goes the other way, with fromValue building a node tree and serializeNode turning
 * it into bytes. Both directions share the depth limit kMaxDepth, and one element that cannot be
 * converted empties the whole result, so callers never get a partial tree.
 */
#include "platform/PropertyList.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "platform/FileIO.h"
#include "platform/SafeFile.h"
#include "platform/PlistNode.h"
#include "platform/Trace.h"

namespace platform {

namespace plist_detail {

namespace {

// The length of this marker is also the lowest offset an object may have, since objects start
// right after it.
constexpr std::string_view kBinaryMagic = "bplist00";

// ---- binary pre-check
//
// libplist's binary reader recurses once per nesting level and copies an object each time it is
// referenced, so a small crafted file could exhaust the stack or memory. This walks the object
// graph first (bounded recursion, each object visited once) and measures depth and what the
// reader would build, in nodes and in bytes. It also checks the text objects, which the reader
// would otherwise pass on mangled: ASCII objects must be UTF-8, UTF-16 objects must pair their
// surrogates (the reader turns a lone one into an empty text).
class BinaryCheck {
 public:
  // An instance checks one input: overBudget_ and badText_ are set during the walk and not cleared
  // by run().
  explicit BinaryCheck(std::string_view b) : b_(b), budget_(buildBudget(b.size())) {}

  bool run() {
    // 8 bytes of magic plus a 32-byte trailer make 40 the shortest input; below that the trailer
    // reads would start before the data.
    if (b_.size() < kBinaryMagic.size() + 32) return false;
    const std::size_t trailer = b_.size() - 32;
    // The trailer holds two one-byte widths at 6 and 7, then the object count, top object index
    // and offset table position as 8-byte big-endian numbers.
    offsetSize_ = u8(trailer + 6);
    refSize_ = u8(trailer + 7);
    numObjects_ = be(trailer + 8, 8);
    const std::uint64_t top = be(trailer + 16, 8);
    tableOffset_ = be(trailer + 24, 8);
    // Widths up to 8 fit what be() can hold in 64 bits, and ruling out zero keeps the divisions by
    // these widths valid.
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return false;
    if (numObjects_ == 0 || top >= numObjects_) return false;
    if (tableOffset_ < kBinaryMagic.size() || tableOffset_ > trailer) return false;
    // Dividing the space avoids a product that could wrap. With 100 bytes of table and 8-byte
    // offsets, at most 12 objects pass. This also ties the two allocations below to the input
    // size, so it must come first.
    if (numObjects_ > (trailer - tableOffset_) / offsetSize_) return false;
    state_.assign(numObjects_, State{});
    keyState_.assign(numObjects_, 0);
    const auto result = visit(top, 1);
    // Only these two causes are traced; bad offsets, cycles and excess depth are refused without a
    // line.
    if (overBudget_) {
      traceRefusal("Property list refused: its shared objects would build more than " + std::to_string(budget_) +
                   " bytes");
    } else if (badText_) {
      traceRefusal("Property list refused: it holds text that is not valid UTF-8 or UTF-16");
    }
    // visit compares totals only after adding a child or a payload, so a top container without
    // children is first compared with the limits here.
    return result.has_value() && result->nodes <= nodeLimit() && result->bytes <= budget_;
  }

 private:
  // What an object becomes once expanded: a child referenced twice counts twice in nodes and
  // bytes, although it is measured once.
  struct Shape {
    int height = 0;
    std::uint64_t nodes = 0;
    std::uint64_t bytes = 0;
  };
  struct State {
    std::uint8_t mark = 0;  // 0 new, 1 on the current path, 2 measured
    Shape shape;
  };
  struct Counted {
    std::uint64_t count = 0;
    std::uint64_t pos = 0;  // where the payload starts
  };

  // Without sharing, the expanded tree has at most numObjects_ nodes, so adding that count lets
  // such a file pass this limit whatever its size.
  std::uint64_t nodeLimit() const { return kMaxNodes + numObjects_; }
  // No bounds check here or in be(): callers must prove the range first. The cast keeps bytes from
  // 0x80 up from turning negative.
  std::uint8_t u8(std::size_t at) const { return static_cast<std::uint8_t>(b_[at]); }
  // Reads n bytes, at most 8, most significant first: 01 02 gives 258.
  std::uint64_t be(std::size_t at, std::size_t n) const {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | u8(at + i);
    return v;
  }

  // `obj` must be below numObjects_, which keeps the table read inside the area run() checked. An
  // accepted offset lies between the magic and the table, so at least the marker byte can be read.
  std::optional<std::uint64_t> offsetOf(std::uint64_t obj) const {
    const std::uint64_t offset = be(tableOffset_ + obj * offsetSize_, offsetSize_);
    if (offset < kBinaryMagic.size() || offset >= tableOffset_) return std::nullopt;
    return offset;
  }

  // The element count of the object at `offset` (from its marker, or the integer after it).
  std::optional<Counted> countAt(std::uint64_t offset) const {
    // The low four bits are the count, and 15 means an integer object with the real count follows.
    // For 5F 11 01 2C the count is 0x012C, or 300, and the payload starts at offset + 4.
    Counted c{static_cast<std::uint64_t>(u8(offset) & 0x0F), offset + 1};
    if (c.count == 0x0F) {
      if (c.pos >= tableOffset_) return std::nullopt;
      const std::uint8_t intMarker = u8(c.pos);
      // The integer's low bits are a power of two, so anything over 3 would mean more than the 8
      // bytes be() can return.
      if ((intMarker >> 4) != 0x1 || (intMarker & 0x0F) > 3) return std::nullopt;
      const std::uint64_t n = 1ull << (intMarker & 0x0F);
      if (c.pos + 1 + n > tableOffset_) return std::nullopt;
      c.count = be(c.pos + 1, n);
      c.pos += 1 + n;
    }
    return c;
  }

  // Bytes of text or data of a leaf object, after checking that its text is well formed.
  std::optional<std::uint64_t> leafBytes(std::uint64_t offset) {
    const std::uint8_t kind = u8(offset) >> 4;
    // Other kinds add nothing to the budget beyond the fixed kNodeBytes that visit charges for
    // each node.
    if (kind != 0x4 && kind != 0x5 && kind != 0x6) return 0;
    const auto c = countAt(offset);
    if (!c) return std::nullopt;
    const std::uint64_t unit = kind == 0x6 ? 2 : 1;
    // The count is in units, not bytes, and UTF-16 units take two. Dividing the space left means a
    // huge count cannot wrap past the check.
    if (c->count > (tableOffset_ - c->pos) / unit) return std::nullopt;
    if (kind == 0x5 && !isUtf8(b_.substr(c->pos, c->count))) {
      badText_ = true;
      return std::nullopt;
    }
    if (kind == 0x6) {
      for (std::uint64_t i = 0; i < c->count; ++i) {
        const std::uint64_t unitValue = be(c->pos + i * 2, 2);
        // A high surrogate followed by a low one is consumed as a pair. A high one at the end or
        // before anything else, and a low one on its own, drop through to the refusal: D83D DE00
        // passes, 0061 D800 does not.
        if (unitValue >= 0xD800 && unitValue <= 0xDBFF && i + 1 < c->count) {
          const std::uint64_t next = be(c->pos + (i + 1) * 2, 2);
          if (next >= 0xDC00 && next <= 0xDFFF) {
            ++i;
            continue;
          }
        }
        if (unitValue >= 0xD800 && unitValue <= 0xDFFF) {
          badText_ = true;
          return std::nullopt;
        }
      }
      return c->count * 3;  // UTF-8 takes at most three bytes per unit
    }
    return c->count;
  }

  // Measures an object and everything below it, depth first. `obj` must be below numObjects_; an
  // empty result from any child is passed straight up and ends the walk.
  std::optional<Shape> visit(std::uint64_t obj, int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    State& st = state_[obj];
    if (st.mark == 1) return std::nullopt;  // a cycle
    // The stored shape makes a repeated reference cost one lookup, so 60 levels that each refer
    // twice to the next need 61 measurements, not 2^60.
    if (st.mark == 2) return st.shape;
    const auto offset = offsetOf(obj);
    if (!offset) return std::nullopt;
    const std::uint8_t kind = u8(*offset) >> 4;
    Shape shape{1, 1, kNodeBytes};
    if (kind == 0xA || kind == 0xC || kind == 0xD) {  // array, set, dictionary
      const auto c = countAt(*offset);
      if (!c) return std::nullopt;
      const std::uint64_t refs = kind == 0xD ? 2 : 1;
      // A dictionary entry takes two references. With 10 bytes left and 2-byte references, an
      // array may hold 5 elements but a dictionary only 2 entries.
      if (c->count > (tableOffset_ - c->pos) / (refs * refSize_)) return std::nullopt;
      // Set before the children are visited, so that a reference back to this object shows up as a
      // cycle. A refusal further down leaves the mark at 1, which no longer matters because the
      // walk is over.
      st.mark = 1;
      for (std::uint64_t i = 0; i < c->count * refs; ++i) {
        const std::uint64_t child = be(c->pos + i * refSize_, refSize_);
        if (child >= numObjects_) return std::nullopt;
        // All keys come first, then all values: with three entries, references 0 to 2 are keys and
        // 3 to 5 are values. The text check runs on keys alone.
        if (kind == 0xD && i < c->count && !keyIsText(child)) return std::nullopt;
        const auto sub = visit(child, depth + 1);
        if (!sub) return std::nullopt;
        shape.height = std::max(shape.height, sub->height + 1);
        shape.nodes += sub->nodes;
        shape.bytes += sub->bytes;
        // Comparing after every child stops the sums soon after they pass a limit, long before
        // doubling through shared children could wrap 64 bits.
        if (shape.nodes > nodeLimit()) return std::nullopt;
        if (shape.bytes > budget_) {
          overBudget_ = true;
          return std::nullopt;
        }
      }
    } else {
      const auto payload = leafBytes(*offset);
      if (!payload) return std::nullopt;
      shape.bytes += *payload;
      if (shape.bytes > budget_) {
        overBudget_ = true;
        return std::nullopt;
      }
    }
    // Marked as measured only once the totals are complete, because later references reuse this
    // shape as it stands.
    State& done = state_[obj];
    done.mark = 2;
    done.shape = shape;
    return shape;
  }

  // Dictionary keys must be text without NUL characters: libplist asserts on such keys.
  bool keyIsText(std::uint64_t obj) {
    // Looks only at the kind, the bounds and NUL units. Whether the text is well formed is checked
    // by leafBytes when visit goes on to the same object.
    if (keyState_[obj] != 0) return keyState_[obj] == 1;
    // Storing the refusal first lets each early return below leave the right answer in the cache;
    // only a full pass changes it to 1.
    keyState_[obj] = 2;
    const auto offset = offsetOf(obj);
    if (!offset) return false;
    const std::uint8_t kind = u8(*offset) >> 4;
    if (kind != 0x5 && kind != 0x6) return false;  // ASCII or UTF-16 text
    const auto c = countAt(*offset);
    if (!c) return false;
    const std::uint64_t unit = kind == 0x6 ? 2 : 1;
    if (c->count > (tableOffset_ - c->pos) / unit) return false;
    for (std::uint64_t i = 0; i < c->count; ++i) {
      // UTF-16 is compared by whole units, so the zero byte inside 0061 does not count as a NUL.
      if (be(c->pos + i * unit, unit) == 0) return false;
    }
    keyState_[obj] = 1;
    return true;
  }

  std::string_view b_;
  std::uint64_t budget_;
  std::vector<std::uint8_t> keyState_;  // 0 unchecked, 1 text, 2 refused
  std::size_t offsetSize_ = 0, refSize_ = 0;
  std::uint64_t numObjects_ = 0, tableOffset_ = 0;
  std::vector<State> state_;
  bool overBudget_ = false;
  bool badText_ = false;
};

// ---- XML pre-check
//
// libplist's XML reader is iterative, but freeing a tree recurses per level. Nesting is counted
// over the tags outside comments and CDATA; the parsed tree is measured again afterwards.
int xmlNestingEstimate(std::string_view x) {
  int depth = 0, deepest = 0;
  std::size_t i = 0;
  auto startsWith = [&](std::size_t at, std::string_view s) { return x.substr(at, s.size()) == s; };
  // Requires the name to stop here, so a longer tag name that merely starts with "dict" or "array"
  // adds no level.
  auto isNameEnd = [&](std::size_t at) {
    return at >= x.size() || x[at] == '>' || x[at] == '/' || x[at] == ' ' || x[at] == '\t' || x[at] == '\r' ||
           x[at] == '\n';
  };
  while ((i = x.find('<', i)) != std::string_view::npos) {
    if (startsWith(i, "<!--")) {
      const auto end = x.find("-->", i + 4);
      // An unclosed comment or CDATA section ends the count with what was found so far, and the
      // verdict on the syntax is left to libplist.
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    if (startsWith(i, "<![CDATA[")) {
      const auto end = x.find("]]>", i + 9);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    const bool closing = startsWith(i, "</");
    const std::size_t name = i + (closing ? 2 : 1);
    std::size_t len = 0;
    if (startsWith(name, "array") && isNameEnd(name + 5)) len = 5;
    if (startsWith(name, "dict") && isNameEnd(name + 4)) len = 4;
    if (len == 0) {
      ++i;
      continue;
    }
    const auto gt = x.find('>', name + len);
    // A self-closing tag such as <array/> opens no level and must not raise the depth, as no
    // closing tag will lower it again.
    const bool empty = gt != std::string_view::npos && gt > 0 && x[gt - 1] == '/';
    if (closing) {
      // Stray closing tags stop at zero; a negative depth would hide levels opened later.
      if (depth > 0) --depth;
    } else if (!empty) {
      deepest = std::max(deepest, ++depth);
      // One level past the limit is enough for the caller's comparison, so the rest of the input
      // need not be scanned.
      if (deepest > kMaxDepth) return deepest;
    }
    i = name + len;
  }
  return deepest;
}

struct TreeFacts {
  int height = 0;
  bool textIsUtf8 = true;
};

// Height of a parsed tree and whether all its text and keys are UTF-8, measured without
// recursion; stops once the height passes `limit` or bad text is met.
TreeFacts measureTree(plist_t root, int limit) {
  // The pending nodes live on the heap with their depths, the root being 1, so a deep tree does
  // not use up the call stack.
  std::vector<std::pair<plist_t, int>> stack{{root, 1}};
  TreeFacts facts;
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    facts.height = std::max(facts.height, depth);
    // Children are one level below their parent, so the height reported on this exit is limit + 1.
    if (facts.height > limit) return facts;
    const plist_type t = plist_get_node_type(node);
    if (t == PLIST_STRING) {
      uint64_t len = 0;
      const char* s = plist_get_string_ptr(node, &len);
      if (s && !isUtf8(std::string_view(s, len))) {
        facts.textIsUtf8 = false;
        return facts;
      }
    } else if (t == PLIST_ARRAY) {
      const uint32_t n = plist_array_get_size(node);
      for (uint32_t i = 0; i < n; ++i) stack.emplace_back(plist_array_get_item(node, i), depth + 1);
    } else if (t == PLIST_DICT) {
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        // libplist hands out a copy of the key and an iterator that the caller must free, while
        // the item still belongs to the dictionary. The early return therefore frees the iterator
        // just as the normal end does.
        const bool keyOk = !key || isUtf8(key);
        std::free(key);
        if (!keyOk) {
          std::free(it);
          facts.textIsUtf8 = false;
          return facts;
        }
        if (!item) break;
        stack.emplace_back(item, depth + 1);
      }
      std::free(it);
    }
  }
  return facts;
}

}  // namespace

// Frees the node with everything below it, so a Node must hold the root of a tree or a node not
// yet attached to one.
void NodeDeleter::operator()(void* p) const {
  if (p) plist_free(static_cast<plist_t>(p));
}

Node parseNode(std::string_view bytes) {
  // libplist takes a 32-bit length; a larger size would be cut by the cast below and only part of
  // the input read.
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return nullptr;
  const auto length = static_cast<uint32_t>(bytes.size());
  plist_t root = nullptr;
  if (bytes.substr(0, kBinaryMagic.size()) == kBinaryMagic) {
    if (!BinaryCheck(bytes).run()) return nullptr;
    // If libplist rejects the bytes, root stays null, and a null Node is how parse learns of the
    // failure.
    plist_from_bin(bytes.data(), length, &root);
    return Node(root);
  }
  // A NUL byte is never valid XML, and libplist asserts on keys that hold one.
  if (bytes.find('\0') != std::string_view::npos) return nullptr;
  if (xmlNestingEstimate(bytes) > kMaxDepth) return nullptr;
  plist_from_xml(bytes.data(), length, &root);
  if (root) {
    // Nesting hidden from the estimate (only crafted input has it). Freeing recurses once per level:
    // a tree too deep to free safely is deliberately left allocated rather than risk the stack.
    constexpr int kSafeToFree = 10000;
    // Measuring stops at level 10001. A tree 900 levels deep is thus refused and freed, while one
    // past 10000 is refused and kept.
    const TreeFacts facts = measureTree(root, kSafeToFree);
    if (facts.height > kMaxDepth) {
      if (facts.height <= kSafeToFree) plist_free(root);
      return nullptr;
    }
    if (!facts.textIsUtf8) {
      plist_free(root);
      traceRefusal("Property list refused: it holds text that is not valid UTF-8");
      return nullptr;
    }
  }
  return Node(root);
}

// Strict decoding of the whole text. Empty text passes, and so does NUL, which is why badText
// looks for that separately.
bool isUtf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // C0 and C1 could only start overlong forms, so starting at C2 spares two-byte sequences the
    // check below. Stray continuation bytes and leads above F4 end in the final else.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Refuses a sequence cut off by the end of the text before its missing bytes are read.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 gives 3 << 6 | 0x29, which is E9.
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;  // overlong, too big
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;                                               // a surrogate
    i += len;
  }
  return true;
}

void traceRefusal(const std::string& why) { platform::trace(TraceKind::Daemon, why, true); }

// Borrows the node. libplist allocates the output, which is copied and then freed here; the
// explicit length matters because binary output contains NUL bytes.
std::optional<std::string> serializeNode(plist_t node, plist::Format format) {
  char* out = nullptr;
  uint32_t length = 0;
  if (format == plist::Format::Binary) {
    plist_to_bin(node, &out, &length);
  } else {
    plist_to_xml(node, &out, &length);
  }
  if (!out) return std::nullopt;
  std::string result(out, length);
  std::free(out);
  return result;
}

plist_t newDate(double s) {
  // NaN compares false with both bounds, so the clamp would let it through to the integer casts.
  if (std::isnan(s)) s = 0;
  constexpr double lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
  if (s < lo) s = lo;
  if (s > hi) s = hi;
  // Whole seconds toward zero and a fraction with the same sign, so that sec + usec/1e6 == s.
  double whole = std::trunc(s);
  // For -10.5 this gives -10 whole seconds and -500000 microseconds.
  double usec = std::round((s - whole) * 1e6);
  // Rounding can reach a full second: 0.9999999 gives 1000000 microseconds, which becomes one
  // second and zero.
  if (usec >= 1e6 || usec <= -1e6) {
    whole += usec > 0 ? 1 : -1;
    usec = 0;
  }
  if (whole > hi) whole = hi;
  return plist_new_date(static_cast<int32_t>(whole), static_cast<int32_t>(usec));
}

double dateValue(plist_t node) {
  int32_t sec = 0, usec = 0;
  plist_get_date_val(node, &sec, &usec);
  // The microseconds come back without their sign.
  const double fraction = std::fabs(static_cast<double>(usec)) / 1e6;
  return sec < 0 ? sec - fraction : sec + fraction;
}

// Handles the scalar types that need no recursion. Strings, UIDs and containers are converted in
// toValue, and a node type listed in neither place gives an empty result.
std::optional<Value> leafValue(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Value(b != 0);
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      // The cast undoes the one in fromValue: -7 travels as 18446744073709551609 and comes back as
      // -7.
      return Value(static_cast<std::int64_t>(u));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return Value(d);
    }
    case PLIST_DATA: {
      uint64_t len = 0;
      const char* p = plist_get_data_ptr(node, &len);
      const auto* u = reinterpret_cast<const std::uint8_t*>(p);
      return Value(p ? Data(u, u + len) : Data{});
    }
    case PLIST_DATE: return Value(Date::fromReferenceDate(dateValue(node)));
    default: return std::nullopt;
  }
}

}  // namespace plist_detail

namespace plist {

namespace {

using plist_detail::kMaxDepth;

// Copies a borrowed node tree into a Value that no longer depends on it. The top is depth 0 here,
// whereas BinaryCheck and measureTree start at 1.
std::optional<Value> toValue(plist_t node, int depth) {
  if (!node || depth > kMaxDepth) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      uint64_t len = 0;
      const char* s = plist_get_string_ptr(node, &len);
      return Value(std::string(s ? s : "", s ? len : 0));
    }
    case PLIST_UID: {
      uint64_t uid = 0;
      plist_get_uid_val(node, &uid);
      // This mapping is for reading: fromValue makes no UID nodes, so the result is written again
      // as an ordinary dictionary.
      return Value::dictionary({{"CF$UID", Value(static_cast<std::int64_t>(uid))}});
    }
    case PLIST_ARRAY: {
      Array a;
      const uint32_t n = plist_array_get_size(node);
      a.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        auto v = toValue(plist_array_get_item(node, i), depth + 1);
        if (!v) return std::nullopt;
        a.push_back(std::move(*v));
      }
      return Value(std::move(a));
    }
    case PLIST_DICT: {
      Dictionary d;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      bool ok = true;
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        if (!item) {
          std::free(key);
          break;
        }
        auto v = toValue(item, depth + 1);
        // The key is the caller's copy, so this exit, the end of the loop and the normal path each
        // free it. Leaving through `ok` lets all of them share the release of the iterator.
        if (!v || !key) {
          std::free(key);
          ok = false;
          break;
        }
        d[key] = std::move(*v);
        std::free(key);
      }
      std::free(it);
      if (!ok) return std::nullopt;
      return Value(std::move(d));
    }
    default: return plist_detail::leafValue(node);
  }
}

// Text a property list cannot hold unchanged: with a NUL character, or not UTF-8 (the writers
// would drop or mangle it).
bool badText(const std::string& s) { return s.find('\0') != std::string::npos || !plist_detail::isUtf8(s); }

// Null for values a property list cannot hold (null, text that badText refuses).
plist_detail::Node fromValue(const Value& v, int depth) {
  // Builds a tree owned by the returned Node. A null result from any depth makes the whole
  // conversion fail.
  if (depth > kMaxDepth) return nullptr;
  switch (v.type()) {
    case Value::Type::Null: return nullptr;
    case Value::Type::Bool: return plist_detail::Node(plist_new_bool(v.asBool() ? 1 : 0));
    case Value::Type::Integer: return plist_detail::Node(plist_new_uint(static_cast<uint64_t>(v.asInt())));
    case Value::Type::Real: return plist_detail::Node(plist_new_real(v.asReal()));
    case Value::Type::String:
      // plist_new_string reads up to the first NUL, so "a\0b" would be stored as "a" without this
      // test.
      if (badText(v.asString())) return nullptr;
      return plist_detail::Node(plist_new_string(v.asString().c_str()));
    case Value::Type::Data: {
      const Data& d = v.asData();
      return plist_detail::Node(plist_new_data(reinterpret_cast<const char*>(d.data()), d.size()));
    }
    case Value::Type::Date:
      return plist_detail::Node(plist_detail::newDate(v.asDate()->secondsSinceReferenceDate()));
    case Value::Type::Array: {
      // The Node owns the half-built array, so returning early because of a bad element frees the
      // children already added.
      plist_detail::Node a(plist_new_array());
      for (const auto& item : v.asArray()) {
        auto child = fromValue(item, depth + 1);
        if (!child) return nullptr;
        // The array takes ownership of the child. Without release() the child would be freed
        // twice, once here and once with the array.
        plist_array_append_item(a.get(), child.release());
      }
      return a;
    }
    case Value::Type::Dictionary: {
      plist_detail::Node d(plist_new_dict());
      for (const auto& [key, item] : v.asDictionary()) {
        if (badText(key)) return nullptr;
        auto child = fromValue(item, depth + 1);
        if (!child) return nullptr;
        plist_dict_set_item(d.get(), key.c_str(), child.release());
      }
      return d;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<Value> parse(std::string_view bytes) {
  // The tables of the pre-check and the Value tree both grow with the input, so running out of
  // memory is treated as one more refusal and does not escape as an exception.
  try {
    auto root = plist_detail::parseNode(bytes);
    if (!root) return std::nullopt;
    return toValue(root.get(), 0);
  } catch (const std::bad_alloc&) {
    plist_detail::traceRefusal("Property list refused: out of memory while reading it");
    return std::nullopt;
  }
}

std::optional<std::string> serialize(const Value& v, Format format) {
  auto root = fromValue(v, 0);
  if (!root) return std::nullopt;
  return plist_detail::serializeNode(root.get(), format);
}

std::optional<Value> readFile(const std::string& path, std::size_t maxBytes) {
  auto bytes = safefile::readFile(path, maxBytes);
  if (!bytes) return std::nullopt;
  return parse(*bytes);
}

bool writeFile(const std::string& path, const Value& v, Format format, unsigned mode) {
  // The bytes are complete before the path is touched, so a value that cannot be serialized leaves
  // an existing file as it was.
  auto bytes = serialize(v, format);
  return bytes && fileio::atomicWrite(path, *bytes, mode);
}

}  // namespace plist

}  // namespace platform
