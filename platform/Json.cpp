/*
 * Turns JSON text into Values and back, with a quick path for common input and the nlohmann
 * library behind it. Parsing tries QuickReader first; if it gives up, the whole text is read again
 * by the library and converted by fromJson. Compact output comes from QuickWriter, which hands
 * reals, dates and strings of invalid UTF-8 to the library, while pretty output goes through
 * toJson. The quick and the full path must agree on every text they both handle, so a change to
 * one needs the same change in the other.
 */
#include "platform/Json.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstring>
#include <limits>

#include "platform/FileIO.h"
#include "platform/SafeFile.h"

namespace platform::json {

namespace {

using nlohmann::json;

// Deeper documents are refused: the conversion below recurses.
constexpr int kMaxDepth = 512;

// Three bytes become four characters, with "=" filling up a short last group. The single byte 0x4D
// gives n = 0x4D0000, whose top two groups of six bits are 19 and 16, hence "TQ==".
std::string base64(const Data& data) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round for fewer than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    const unsigned n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  if (i + 1 == data.size()) {
    const unsigned n = data[i] << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    const unsigned n = (data[i] << 16) | (data[i + 1] << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// The outermost value has depth 0. One item that cannot be converted fails the whole document, so
// a caller never gets a partial tree.
std::optional<Value> fromJson(const json& j, int depth) {
  if (depth > kMaxDepth) return std::nullopt;
  switch (j.type()) {
    case json::value_t::null: return Value();
    case json::value_t::boolean: return Value(j.get<bool>());
    case json::value_t::number_integer: return Value(j.get<std::int64_t>());
    // The library gives non-negative integers this type, so ordinary numbers such as 5 come
    // through here. Values up to 9223372036854775807 stay integers; the next one,
    // 9223372036854775808, becomes a real and may lose its low digits.
    case json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Value(static_cast<std::int64_t>(u));
      return Value(static_cast<double>(u));
    }
    case json::value_t::number_float: return Value(j.get<double>());
    case json::value_t::string: return Value(j.get_ref<const std::string&>());
    case json::value_t::array: {
      Array a;
      a.reserve(j.size());
      for (const auto& item : j) {
        auto v = fromJson(item, depth + 1);
        if (!v) return std::nullopt;
        a.push_back(std::move(*v));
      }
      return Value(std::move(a));
    }
    case json::value_t::object: {
      Dictionary d;
      for (const auto& [key, item] : j.items()) {
        auto v = fromJson(item, depth + 1);
        if (!v) return std::nullopt;
        d[key] = std::move(*v);
      }
      return Value(std::move(d));
    }
    default: return std::nullopt;  // binary values and discarded parses
  }
}

// Data and dates have no JSON form: they become a base64 string and a number of seconds. Reading
// the text back gives a string and a number, not the original types.
json toJson(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return nullptr;
    case Value::Type::Bool: return v.asBool();
    case Value::Type::Integer: return v.asInt();
    case Value::Type::Real: return v.asReal();
    case Value::Type::String: return v.asString();
    case Value::Type::Data: return base64(v.asData());
    case Value::Type::Date: return v.asDate()->secondsSince1970;
    case Value::Type::Array: {
      json a = json::array();
      for (const auto& item : v.asArray()) a.push_back(toJson(item));
      return a;
    }
    case Value::Type::Dictionary: {
      json o = json::object();
      for (const auto& [key, item] : v.asDictionary()) o[key] = toJson(item);
      return o;
    }
  }
  return nullptr;
}

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF): the library reads
// and writes such text unchanged. Returns the length of the sequence at `p`, 0 when it is not one.
std::size_t utf8Sequence(const unsigned char* p, const unsigned char* end) {
  // Needs p < end, as the first byte is read unchecked. That byte fixes the length, and the second
  // one has a narrower range after some of them; E2 82 AC, the euro sign, returns 3.
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  // Checks the bound before reading, and the callers test positions in order, so a sequence cut
  // off by the end gives 0.
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  // C0 and C1 could only start overlong forms of ASCII, so they match no case and give 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // A second byte below A0 would encode something under U+0800, which fits in two bytes.
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  // ED A0 and up would be the surrogates U+D800 to U+DFFF.
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  // A second byte below 90 would encode something under U+10000, which fits in three bytes.
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  // F4 8F BF BF is U+10FFFF, the last code point.
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// The common shape of a message read straight into a Value: objects, arrays, strings without
// \u escapes, integers of up to 18 digits, literals, shallow nesting. It accepts only text the
// library accepts, building the same value; anything else (floats, \u escapes, deep nesting,
// and every malformed text) makes it give up, and the library decides.
class QuickReader {
 public:
  // Keeps pointers into the text, which must outlive the reader.
  explicit QuickReader(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  // Text left over after the value makes this false although out has already been set, so out
  // counts only when the result is true.
  bool read(Value& out) {
    skipSpace();
    if (!value(out, 0)) return false;
    skipSpace();
    return p_ == end_;
  }

 private:
  // The outermost container has depth 1, so 64 nested levels are read here and a 65th goes to the
  // library.
  static constexpr int kQuickDepth = 64;

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Looks only at the word itself. In "nulls" the leftover "s" is refused by the caller, which
  // expects a comma, a closing bracket or the end.
  bool literal(const char* word, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  // Needs the cursor on the value's first byte, with no space before it, and on success leaves it
  // just past the value. The containers pass their own depth, and one is added here for each one
  // opened inside them.
  bool value(Value& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = Value(std::move(s));
        return true;
      }
      case 't':
        if (!literal("true", 4)) return false;
        out = Value(true);
        return true;
      case 'f':
        if (!literal("false", 5)) return false;
        out = Value(false);
        return true;
      case 'n':
        if (!literal("null", 4)) return false;
        out = Value();
        return true;
      // Any other byte ends up here too; number refuses it unless it is a digit or a minus sign.
      default: return number(out);
    }
  }

  bool number(Value& out) {
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    const unsigned char* first = p_;
    std::int64_t n = 0;
    // A leading zero stands alone: in "01" the cursor stops at the 1, and the check for further
    // digits below gives up.
    if (*p_ == '0') {
      ++p_;
    } else {
      // At most 18 digits: the value fits, whatever its sign.
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9' && p_ - first < 18) n = n * 10 + (*p_++ - '0');
    }
    // More digits, a fraction or an exponent: the library reads it.
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || (*p_ >= '0' && *p_ <= '9'))) return false;
    // Eighteen nines are below the limit of about 9.22e18, so neither the sum nor the negation can
    // overflow. "-0" gives the integer 0.
    out = Value(negative ? -n : n);
    return true;
  }

  // Copies whole stretches of plain ASCII at once and stops only at a quote, a backslash, a
  // control byte or a byte from 0x80 up. The cursor must be on the opening quote and ends just
  // past the closing one.
  bool string(std::string& s) {
    ++p_;  // the opening quote
    for (;;) {
      const unsigned char* run = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && *p_ >= 0x20 && *p_ < 0x80) ++p_;
      s.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
      // The end of the text here means an unclosed string, and JSON forbids raw control bytes
      // inside one. Testing the end first keeps the second test within the text.
      if (p_ == end_ || *p_ < 0x20) return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ >= 0x80) {
        const std::size_t n = utf8Sequence(p_, end_);
        if (n == 0) return false;
        s.append(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        continue;
      }
      // A backslash as the last byte has nothing to escape.
      if (++p_ == end_) return false;  // after the backslash
      char c;
      switch (*p_) {
        case '"': c = '"'; break;
        case '\\': c = '\\'; break;
        case '/': c = '/'; break;
        case 'b': c = '\b'; break;
        case 'f': c = '\f'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        default: return false;  // \u and anything unknown
      }
      s.push_back(c);
      ++p_;
    }
  }

  bool object(Value& out, int depth) {
    if (depth > kQuickDepth) return false;
    ++p_;
    Dictionary d;
    skipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      out = Value(std::move(d));
      return true;
    }
    for (;;) {
      skipSpace();
      // Also refuses a comma before the closing brace: after "{"a":1," a new key must begin.
      if (p_ == end_ || *p_ != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skipSpace();
      Value item;
      if (!value(item, depth)) return false;
      d.insert_or_assign(std::move(key), std::move(item));  // a repeated key: the last one holds
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      out = Value(std::move(d));
      return true;
    }
  }

  bool array(Value& out, int depth) {
    if (depth > kQuickDepth) return false;
    ++p_;
    Array a;
    skipSpace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      out = Value(std::move(a));
      return true;
    }
    for (;;) {
      skipSpace();
      // The item is read straight into its place in the array, which saves a move. If it fails,
      // the whole local array is dropped, so out never sees the half-read item.
      a.emplace_back();
      // In "[1,]" the value after the comma starts with "]", which number refuses, so a trailing
      // comma fails here.
      if (!value(a.back(), depth)) return false;
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      out = Value(std::move(a));
      return true;
    }
  }

  // The next byte to read, never past end_. Bytes are unsigned so that comparisons with 0x80 work
  // where plain char is signed.
  const unsigned char* p_;
  const unsigned char* end_;
};

// Compact text written straight from a Value, the same text the library writes: strings of
// well-formed UTF-8 and numbers other than reals are written here, the rest by the library.
struct QuickWriter {
  // Belongs to the caller and is only added to: text already in it stays as it is.
  std::string& out;

  // One pass while the text is plain ASCII; the first byte from 0x80 up hands the whole string to
  // the checked writer below.
  void string(const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    // Remembers where this string begins, so that the opening quote and everything copied so far
    // can be taken back if the checked writer has to start over.
    const std::size_t start = out.size();
    out.push_back('"');
    const unsigned char* run = p;
    for (; p < end; ++p) {
      const unsigned char c = *p;
      if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') continue;
      if (c >= 0x80) {
        out.resize(start);
        checkedString(s);
        return;
      }
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      // The next stretch starts after the escaped byte, which is itself never copied.
      run = p + 1;
      escape(c);
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    out.push_back('"');
  }

  void escape(unsigned char c) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static const char* hex = "0123456789abcdef";
        const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(escaped, sizeof escaped);
      }
    }
  }

  void checkedString(const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    // The whole string is checked before anything is written, because the library, if needed,
    // writes all of it including the quotes.
    for (const auto* q = p; q < end;) {
      if (*q < 0x80) {
        ++q;
        continue;
      }
      const std::size_t n = utf8Sequence(q, end);
      if (n == 0) {
        // The replace handler writes U+FFFD for invalid bytes; the default handler would throw.
        out += json(s).dump(-1, ' ', false, json::error_handler_t::replace);
        return;
      }
      q += n;
    }
    out.push_back('"');
    const unsigned char* run = p;
    for (; p < end; ++p) {
      const unsigned char c = *p;
      // Bytes from 0x80 up are copied as they are, since the first pass has shown them to be well
      // formed.
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      run = p + 1;
      escape(c);
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    out.push_back('"');
  }

  void value(const Value& v) {
    switch (v.type()) {
      case Value::Type::Null: out += "null"; return;
      case Value::Type::Bool: out += v.asBool() ? "true" : "false"; return;
      case Value::Type::Integer: {
        // The longest integer, -9223372036854775808, takes 20 characters, so to_chars cannot run
        // out of room and its error code needs no check.
        char digits[24];
        const auto r = std::to_chars(digits, digits + sizeof digits, v.asInt());
        out.append(digits, r.ptr);
        return;
      }
      // The library chooses the digits of a real, which keeps this text equal to the pretty
      // form's. It writes NaN and the infinities as null.
      case Value::Type::Real: out += json(v.asReal()).dump(); return;
      case Value::Type::Date: out += json(v.asDate()->secondsSince1970).dump(); return;
      case Value::Type::String: string(v.asString()); return;
      case Value::Type::Data: string(base64(v.asData())); return;
      case Value::Type::Array: {
        out.push_back('[');
        bool first = true;
        for (const Value& item : v.asArray()) {
          if (!first) out.push_back(',');
          first = false;
          value(item);
        }
        out.push_back(']');
        return;
      }
      case Value::Type::Dictionary: {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, item] : v.asDictionary()) {
          if (!first) out.push_back(',');
          first = false;
          string(key);
          out.push_back(':');
          value(item);
        }
        out.push_back('}');
        return;
      }
    }
  }
};

}  // namespace

// Every failure, including an exception such as running out of memory, comes back as nullopt.
std::optional<Value> detail::parseFully(std::string_view text) {
  try {
    // Depth is checked while parsing so that a deeply nested document is refused before it is built.
    bool tooDeep = false;
    // A false answer drops a value but does not stop the parser, which still scans the rest of the
    // text. Once tooDeep is set each later event is refused too, so nothing more is built.
    json::parser_callback_t limit = [&](int depth, json::parse_event_t event, json&) {
      if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
          depth > kMaxDepth)
        tooDeep = true;
      return !tooDeep;
    };
    json j = json::parse(text.begin(), text.end(), limit, /*allow_exceptions=*/false);
    // With exceptions turned off, malformed text shows up as a discarded result.
    if (tooDeep || j.is_discarded()) return std::nullopt;
    return fromJson(j, 0);
  } catch (...) {
    return std::nullopt;
  }
}

std::string detail::serializeFully(const Value& v, bool pretty) {
  try {
    // Invalid UTF-8 in a string is written as U+FFFD rather than failing the whole document.
    return toJson(v).dump(pretty ? 2 : -1, ' ', false, json::error_handler_t::replace);
  } catch (...) {
    // No JSON document is empty text, so "" can stand for failure; writeFile relies on this.
    return "";
  }
}

std::optional<Value> parse(std::string_view text) {
  Value quick;
  // Giving up is not an error. For {"a":1.5} the quick reader stops at the point, its partial
  // result is ignored, and the library starts again from the first byte.
  if (QuickReader(text).read(quick)) return quick;
  return detail::parseFully(text);
}

std::string serialize(const Value& v, bool pretty) {
  if (pretty) return detail::serializeFully(v, true);
  std::string out;
  out.reserve(256);  // a message's size: most are written without growing
  appendCompact(out, v);
  return out;
}

// Adds to the end of out, so a caller can build a larger message in one buffer.
void appendCompact(std::string& out, const Value& v) {
  QuickWriter{out}.value(v);
}

// A file that cannot be read and one that holds malformed JSON both give nullopt; callers cannot
// tell them apart.
std::optional<Value> readFile(const std::string& path) {
  auto text = fileio::readFile(path, safefile::kJsonMaxBytes);
  if (!text) return std::nullopt;
  return parse(*text);
}

bool writeFile(const std::string& path, const Value& v, bool pretty) {
  const std::string text = serialize(v, pretty);
  // Returning before the write leaves an existing file as it was when the value could not be
  // serialized.
  if (text.empty()) return false;
  return fileio::atomicWrite(path, text);
}

}  // namespace platform::json
