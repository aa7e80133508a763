#include "platform/Value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "platform/Clock.h"

namespace platform {

namespace {

const std::string kEmptyString;
const Data kEmptyData;
const Array kEmptyArray;
const Dictionary kEmptyDictionary;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Truncates toward zero, saturating at the int64 range; NaN gives the fallback.
std::int64_t truncateReal(double d, std::int64_t fallback) {
  if (std::isnan(d)) return fallback;
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// Leading whitespace, an optional sign, then as many digits as there are; saturates on overflow.
std::int64_t intFromText(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::uint64_t magnitude = 0;
  const std::uint64_t limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
  bool saturated = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const unsigned digit = static_cast<unsigned>(s[i] - '0');
    if (saturated) continue;
    if (magnitude > (limit - digit) / 10) {
      saturated = true;
      magnitude = limit;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  if (negative) return magnitude == 9223372036854775808ull ? std::numeric_limits<std::int64_t>::min()
                                                           : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// The longest number at the start of the text (after whitespace); 0 when there is none.
double realFromText(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) return 0;  // from_chars would take a second sign
  double d = 0;
  const char* begin = s.data() + i;
  auto res = std::from_chars(begin, s.data() + s.size(), d, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large or too small: fall back to strtod's saturation on a bounded copy.
    std::string copy(begin, res.ptr);
    d = std::strtod(copy.c_str(), nullptr);
  } else if (res.ec != std::errc()) {
    return 0;
  }
  return negative ? -d : d;
}

// Y/y/T/t or a digit 1-9 after whitespace, a sign and leading zeros means true.
bool boolFromText(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  while (i < s.size() && s[i] == '0') ++i;
  if (i >= s.size()) return false;
  const char c = s[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::string realToText(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

std::string dateToText(const Date& date) {
  const double floored = std::floor(date.secondsSince1970);
  if (!(floored > -62135596800.0 && floored < 253402300800.0)) return "";  // years 1..9999 only
  const std::time_t t = static_cast<std::time_t>(floored);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return "";
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return buf;
}

std::string dataToText(const Data& data) {
  static const char* hex = "0123456789abcdef";
  std::string out = "<";
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i > 0 && i % 4 == 0) out += ' ';
    out += hex[data[i] >> 4];
    out += hex[data[i] & 15];
  }
  out += '>';
  return out;
}

}  // namespace

// ---- Date

Date Date::now() { return fromTimePoint(Clock::now()); }

Date Date::fromTimePoint(std::chrono::system_clock::time_point tp) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(tp.time_since_epoch()).count();
  return Date{static_cast<double>(us) / 1e6};
}

std::chrono::system_clock::time_point Date::toTimePoint() const {
  using std::chrono::system_clock;
  // Clamp to what the clock's duration can hold rather than overflow.
  const double maxSeconds = std::chrono::duration<double>(system_clock::duration::max()).count() * 0.999;
  double s = secondsSince1970;
  if (std::isnan(s)) s = 0;
  if (s > maxSeconds) s = maxSeconds;
  if (s < -maxSeconds) s = -maxSeconds;
  const auto d = std::chrono::duration_cast<system_clock::duration>(
      std::chrono::round<std::chrono::microseconds>(std::chrono::duration<double>(s)));
  return system_clock::time_point(d);
}

// ---- strict readers

bool Value::asBool(bool fallback) const {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  return fallback;
}

std::int64_t Value::asInt(std::int64_t fallback) const {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (const auto* d = std::get_if<double>(&v_)) return truncateReal(*d, fallback);
  return fallback;
}

double Value::asReal(double fallback) const {
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  return fallback;
}

const std::string& Value::asString() const {
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  return kEmptyString;
}

const Data& Value::asData() const {
  if (const auto* d = std::get_if<Data>(&v_)) return *d;
  return kEmptyData;
}

std::optional<Date> Value::asDate() const {
  if (const auto* d = std::get_if<Date>(&v_)) return *d;
  return std::nullopt;
}

const Array& Value::asArray() const {
  if (const auto* a = std::get_if<Array>(&v_)) return *a;
  return kEmptyArray;
}

const Dictionary& Value::asDictionary() const {
  if (const auto* d = std::get_if<Dictionary>(&v_)) return *d;
  return kEmptyDictionary;
}

Array* Value::arrayPtr() { return std::get_if<Array>(&v_); }

Dictionary* Value::dictionaryPtr() { return std::get_if<Dictionary>(&v_); }

std::string* Value::stringPtr() { return std::get_if<std::string>(&v_); }

// ---- lenient readers

std::int64_t Value::toInt() const {
  switch (type()) {
    case Type::Bool: return std::get<bool>(v_) ? 1 : 0;
    case Type::Integer: return std::get<std::int64_t>(v_);
    case Type::Real: return truncateReal(std::get<double>(v_), 0);
    case Type::String: return intFromText(std::get<std::string>(v_));
    default: return 0;
  }
}

double Value::toReal() const {
  switch (type()) {
    case Type::Bool: return std::get<bool>(v_) ? 1 : 0;
    case Type::Integer: return static_cast<double>(std::get<std::int64_t>(v_));
    case Type::Real: return std::get<double>(v_);
    case Type::String: return realFromText(std::get<std::string>(v_));
    default: return 0;
  }
}

bool Value::toBool() const {
  switch (type()) {
    case Type::Bool: return std::get<bool>(v_);
    case Type::Integer: return std::get<std::int64_t>(v_) != 0;
    case Type::Real: return std::get<double>(v_) != 0;
    case Type::String: return boolFromText(std::get<std::string>(v_));
    default: return false;
  }
}

std::string Value::toString() const {
  switch (type()) {
    case Type::Bool: return std::get<bool>(v_) ? "1" : "0";
    case Type::Integer: return std::to_string(std::get<std::int64_t>(v_));
    case Type::Real: return realToText(std::get<double>(v_));
    case Type::String: return std::get<std::string>(v_);
    case Type::Date: return dateToText(std::get<Date>(v_));
    case Type::Data: return dataToText(std::get<Data>(v_));
    default: return "";
  }
}

// ---- dictionary access

const Value& Value::operator[](const std::string& key) const {
  if (const auto* d = std::get_if<Dictionary>(&v_)) {
    auto it = d->find(key);
    if (it != d->end()) return it->second;
  }
  return null();
}

bool Value::contains(const std::string& key) const {
  const auto* d = std::get_if<Dictionary>(&v_);
  return d && d->count(key) > 0;
}

Value& Value::operator[](const std::string& key) {
  if (!std::holds_alternative<Dictionary>(v_)) v_ = Dictionary{};
  return std::get<Dictionary>(v_)[key];
}

bool Value::erase(const std::string& key) {
  auto* d = std::get_if<Dictionary>(&v_);
  return d && d->erase(key) > 0;
}

// ---- array access

const Value& Value::at(std::size_t i) const {
  if (const auto* a = std::get_if<Array>(&v_)) {
    if (i < a->size()) return (*a)[i];
  }
  return null();
}

std::size_t Value::size() const {
  if (const auto* a = std::get_if<Array>(&v_)) return a->size();
  if (const auto* d = std::get_if<Dictionary>(&v_)) return d->size();
  return 0;
}

void Value::push_back(Value v) {
  if (!std::holds_alternative<Array>(v_)) v_ = Array{};
  std::get<Array>(v_).push_back(std::move(v));
}

bool Value::operator==(const Value& other) const { return v_ == other.v_; }

const Value& Value::null() {
  static const Value kNull;
  return kNull;
}

}  // namespace platform
