#pragma once
// The text fields of an engine-output record. A record keeps every value of its line in one text
// store of its own; a field is a span of that store, absent until set, then exactly the text the
// engine wrote. Emptying keeps the store's memory, so a record reused line after line copies each
// value once and allocates nothing, and touches no field. Readers hand out views that stay valid until the record is
// emptied, changed or destroyed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Where one field's text lies in its record's store. It is present while its generation is the
// store's: emptying the store moves on to the next generation, so no field needs touching.
struct RecordText {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  std::uint64_t generation = 0;  // 0: never present
  void reset() { generation = 0; }
};

// One field as its reader sees it.
class RecordValue {
 public:
  RecordValue() = default;
  RecordValue(std::string_view v, bool present) : value_(v), present_(present) {}

  bool has_value() const { return present_; }
  explicit operator bool() const { return present_; }
  std::string_view value() const { return present_ ? value_ : std::string_view(); }  // "" when absent
  std::string_view view() const { return value(); }
  std::string_view operator*() const { return value(); }
  std::string str() const { return std::string(value()); }
  std::optional<std::string> optional() const { return present_ ? std::optional<std::string>(value_) : std::nullopt; }
  std::string value_or(std::string_view fallback) const { return std::string(present_ ? value_ : fallback); }
  // "(null)" when absent, as the records' text forms show it.
  std::string describe() const { return present_ ? std::string(value_) : std::string("(null)"); }
  bool operator==(std::string_view s) const { return present_ && value_ == s; }

 private:
  std::string_view value_;
  bool present_ = false;
};

// The text store a record's fields point into.
class RecordStore {
 public:
  RecordValue textOf(const RecordText& t) const {
    const bool present = t.generation == generation_;
    // A present span always lies inside the store: no range check on this path.
    return {present ? std::string_view(store_.data() + t.offset, t.length) : std::string_view(), present};
  }
  void storeText(RecordText& t, std::string_view v) {
    if (v.size() > UINT32_MAX - store_.size()) {  // beyond what a span can address
      t.reset();
      return;
    }
    t.offset = static_cast<std::uint32_t>(store_.size());
    t.length = static_cast<std::uint32_t>(v.size());
    store_.append(v.data(), v.size());
    t.generation = generation_;
  }

  // Whether `text` can be copied whole with room left for as much again: then every value inside
  // it and every value built from it is addressable, as if each had been stored on its own.
  bool canHoldWhole(std::size_t size) const { return size <= (UINT32_MAX - 64 - store_.size()) / 2; }
  // Appends `text` once and returns where it starts, for spans of the values inside it.
  std::uint32_t storeWhole(std::string_view text) {
    const auto at = static_cast<std::uint32_t>(store_.size());
    store_.append(text.data(), text.size());
    return at;
  }
  void setSpan(RecordText& t, std::uint32_t offset, std::size_t length) { setSpan(t, offset, length, generation_); }
  // The same with the store's generation read once for many spans.
  std::uint64_t generation() const { return generation_; }
  static void setSpan(RecordText& t, std::uint32_t offset, std::size_t length, std::uint64_t generation) {
    t.offset = offset;
    t.length = static_cast<std::uint32_t>(length);
    t.generation = generation;
  }

 protected:
  // Empties the store and every field with it (64 bits of generations never come round).
  void clearStore() {
    store_.clear();
    ++generation_;
  }

 private:
  std::string store_;
  std::uint64_t generation_ = 1;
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
      object.storeText(object.*(k.field), value);
      return true;
    }
  }
  return false;
}

// Declares one field with its reader and setter (the reader named like the field).
#define ENGINE_RECORD_FIELD(field, setter)                        \
 public:                                                          \
  RecordValue field() const { return textOf(m_##field); }         \
  void setter(std::string_view v) { storeText(m_##field, v); }    \
                                                                  \
 private:                                                         \
  RecordText m_##field;
