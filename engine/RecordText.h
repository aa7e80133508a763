#pragma once
// One text field of an engine-output record: absent until set, then exactly the text the engine
// wrote. Emptying keeps the storage, so a record reused line after line does not allocate again.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

class RecordText {
 public:
  bool has_value() const { return present_; }
  explicit operator bool() const { return present_; }
  const std::string& operator*() const { return value_; }
  const std::string* operator->() const { return &value_; }
  const std::string& value() const { return value_; }  // "" when absent
  std::string_view view() const { return value_; }
  std::optional<std::string> optional() const { return present_ ? std::optional<std::string>(value_) : std::nullopt; }
  std::string value_or(std::string_view fallback) const { return present_ ? value_ : std::string(fallback); }
  // "(null)" when absent, as the records' text forms show it.
  std::string describe() const { return present_ ? value_ : std::string("(null)"); }

  void set(std::string_view v) {
    if (v.data() >= value_.data() && v.data() < value_.data() + value_.capacity()) {
      value_.assign(v.data(), v.size());  // a piece of its own value
    } else {
      value_.clear();
      value_.append(v.data(), v.size());  // keeps the storage of the last line
    }
    present_ = true;
  }
  void reset() {
    value_.clear();
    present_ = false;
  }

  bool operator==(std::string_view s) const { return present_ && value_ == s; }

 private:
  std::string value_;
  bool present_ = false;
};

// A record's key table: field name -> member. Looked up by a linear scan with the length tested first.
template <class Record>
struct RecordKey {
  std::string_view name;
  RecordText Record::*field;
};

template <class Record, class Object, std::size_t N>
bool setRecordField(Object& object, const std::array<RecordKey<Record>, N>& keys, std::string_view key,
                    std::string_view value) {
  for (const RecordKey<Record>& k : keys) {
    if (k.name.size() == key.size() && k.name == key) {
      (object.*(k.field)).set(value);
      return true;
    }
  }
  return false;
}

template <class Record, class Object, std::size_t N>
void resetRecordFields(Object& object, const std::array<RecordKey<Record>, N>& keys) {
  for (const RecordKey<Record>& k : keys) (object.*(k.field)).reset();
}

// Declares one field with its reader and setter (the reader named like the field).
#define ENGINE_RECORD_FIELD(field, setter)                          \
 public:                                                            \
  const RecordText& field() const { return m_##field; }            \
  void setter(std::string_view v) { m_##field.set(v); }            \
                                                                    \
 private:                                                           \
  RecordText m_##field;
