#pragma once
// A dynamically typed value: the record type that crosses components.
// Mirrors what property lists and JSON can hold.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform {

class Value;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value>;
using Data = std::vector<std::uint8_t>;

// A point in time with sub-second precision, as seconds since 1970-01-01 UTC.
struct Date {
  double secondsSince1970 = 0;
  static Date now();  // from platform::Clock
  static Date fromTimePoint(std::chrono::system_clock::time_point tp);
  std::chrono::system_clock::time_point toTimePoint() const;
  // Seconds since 2001-01-01 UTC, the reference date of property lists.
  double secondsSinceReferenceDate() const { return secondsSince1970 - 978307200.0; }
  static Date fromReferenceDate(double s) { return Date{s + 978307200.0}; }
  bool operator==(const Date&) const = default;
  auto operator<=>(const Date&) const = default;
};

class Value {
 public:
  enum class Type { Null, Bool, Integer, Real, String, Data, Date, Array, Dictionary };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s ? s : "")) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Data d) : v_(std::move(d)) {}
  Value(Date d) : v_(d) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Dictionary d) : v_(std::move(d)) {}

  static Value array(std::initializer_list<Value> items = {}) { return Value(Array(items)); }
  static Value dictionary() { return Value(Dictionary{}); }
  static Value dictionary(std::initializer_list<std::pair<const std::string, Value>> items) {
    return Value(Dictionary(items));
  }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool isNull() const { return type() == Type::Null; }
  bool isBool() const { return type() == Type::Bool; }
  bool isInteger() const { return type() == Type::Integer; }
  bool isReal() const { return type() == Type::Real; }
  bool isNumber() const { return isBool() || isInteger() || isReal(); }
  bool isString() const { return type() == Type::String; }
  bool isData() const { return type() == Type::Data; }
  bool isDate() const { return type() == Type::Date; }
  bool isArray() const { return type() == Type::Array; }
  bool isDictionary() const { return type() == Type::Dictionary; }

  // Strict readers: the stored value when the type matches, else the fallback.
  bool asBool(bool fallback = false) const;
  std::int64_t asInt(std::int64_t fallback = 0) const;  // integers, and reals truncated
  double asReal(double fallback = 0) const;             // reals and integers
  const std::string& asString() const;                  // "" when not a string
  const Data& asData() const;                           // empty when not data
  std::optional<Date> asDate() const;
  const Array& asArray() const;                // empty when not an array
  const Dictionary& asDictionary() const;      // empty when not a dictionary
  Array* arrayPtr();                           // nullptr when not an array
  Dictionary* dictionaryPtr();                 // nullptr when not a dictionary
  std::string* stringPtr();                    // nullptr when not a string

  // Lenient readers with the platform's number-from-text habits:
  // "12abc" -> 12, "yes"/"true"/"1" -> true; numbers read from strings and back.
  std::int64_t toInt() const;
  double toReal() const;
  bool toBool() const;
  // Numbers as text, bool as "1"/"0", null as ""; a date as "2001-01-01 00:00:00 +0000",
  // data as "<0a0b0c0d 0e>"; arrays and dictionaries as "".
  std::string toString() const;

  // Dictionary access. Reading a missing key (or from a non-dictionary) gives a null value.
  const Value& operator[](const std::string& key) const;
  bool contains(const std::string& key) const;
  // Writing turns a null value (or any other non-dictionary) into an empty dictionary first.
  Value& operator[](const std::string& key);
  void set(const std::string& key, Value v) { (*this)[key] = std::move(v); }
  bool erase(const std::string& key);

  // Array access. Reading out of range gives a null value.
  const Value& at(std::size_t i) const;
  std::size_t size() const;  // elements of an array or dictionary, else 0
  void push_back(Value v);   // turns a null value (or any other non-array) into an array first

  bool operator==(const Value& other) const;
  bool operator!=(const Value& other) const { return !(*this == other); }

  static const Value& null();

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string, Data, Date, Array, Dictionary> v_;
};

}  // namespace platform
