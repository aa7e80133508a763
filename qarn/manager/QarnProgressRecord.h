#pragma once
// One progress record a Qarn manager hands its front controller: a fixed set of fields, each
// absent or holding the value the dictionary form would hold under its key. Filling a reused
// record writes its strings in place, so a record per delivered line costs no map nodes; the
// dictionary form is built only where a consumer needs one (a frame sent, an index record).
// Texts made from numbers (sizes, byte counts) are kept as the numbers and spelled out when a field
// is first read, so a record nobody reads in full costs no text for them. A record is read by one
// thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "engine/ShortCopy.h"
#include "platform/Value.h"

class QarnProgressRecord {
 public:
  // In the order of their keys, so that the dictionary form is built in order.
  enum Field : std::uint8_t {
    RemoteCumulativeSize,
    RemotePercentage,
    RemoteTotalSize,
    RemoteTransferSpeed,
    Remotefilesize,
    VersionNumber,
    checkSum,
    cumulativetransfersize,
    currentFilePercent,
    dedupCompletedFiles,
    dedupRemainingFiles,
    elapsedtime,
    encFilename,
    estimatedTime,
    fileTransferedStatus,
    filename,
    filesize,
    folderID,
    mpcName,
    percentage,
    speed,
    tansferMode,
    totalFileCount,
    totalsize,
    transferSpeed,
    kFieldCount
  };
  static const std::string& keyOf(Field f);
  // The field of a dictionary key; none for any other key.
  static std::optional<Field> fieldOf(std::string_view key);

  bool has(Field f) const { return fields_[f].kind != Kind::Absent; }
  // The field's text; "" when absent or a number.
  const std::string& text(Field f) const {
    const Slot& s = fields_[f];
    if (s.kind == Kind::Text) return s.text;
    return s.kind >= Kind::FirstSpelled ? spelled(f) : empty();
  }
  // The field as the dictionary form's lenient readers give it: numbers as text, text as number
  // ("12abc" is 12).
  std::string toString(Field f) const;
  std::int64_t toInt(Field f) const;
  // The field's value; a null value when absent.
  platform::Value value(Field f) const;

  [[gnu::always_inline]] void set(Field f, std::string_view text) {
    Slot& s = fields_[f];
    s.kind = Kind::Text;
    // A reused record's field mostly keeps its length from line to line: written over in place.
    if (s.text.size() == text.size()) {
      engine_text::copyShort(s.text.data(), text.data(), text.size());
      return;
    }
    s.text.assign(text.data(), text.size());
  }
  void set(Field f, std::int64_t number) {
    fields_[f].kind = Kind::Integer;
    fields_[f].number = number;
  }
  // Texts read as HVUtility::formatedFileSizeAsString of `bytes`; as the decimal digits of `n`; as
  // "<size text of done> out of <size text of total>".
  void setSizeText(Field f, std::uint64_t bytes) { setSpelled(f, Kind::SizeText, bytes, 0); }
  void setDecimalText(Field f, std::uint64_t n) { setSpelled(f, Kind::DecimalText, n, 0); }
  void setSizeOutOfText(Field f, std::uint64_t done, std::uint64_t total) {
    setSpelled(f, Kind::SizeOutOfText, done, total);
  }
  // A text or whole number; any other value is kept as its text.
  void setValue(Field f, const platform::Value& v);
  void erase(Field f) { fields_[f].kind = Kind::Absent; }
  // Every field absent.
  void clear();

  // The dictionary form: the present fields under their keys.
  platform::Dictionary dictionary() const;
  platform::Value value() const { return platform::Value(dictionary()); }
  // A record of the known keys of a dictionary (other keys are not carried).
  static QarnProgressRecord fromDictionary(const platform::Dictionary& d);

  bool operator==(const QarnProgressRecord& o) const { return dictionary() == o.dictionary(); }

 private:
  // The spelled kinds hold their numbers until read; reading turns them into Text.
  enum class Kind : std::uint8_t { Absent, Text, Integer, SizeText, DecimalText, SizeOutOfText, FirstSpelled = SizeText };
  // An absent field keeps its buffer, so that the next text is written in place.
  struct Slot {
    Kind kind = Kind::Absent;
    std::int64_t number = 0;
    std::uint64_t other = 0;
    std::string text;
  };
  static const std::string& empty();
  void setSpelled(Field f, Kind k, std::uint64_t a, std::uint64_t b) {
    Slot& s = fields_[f];
    s.kind = k;
    s.number = static_cast<std::int64_t>(a);
    s.other = b;
  }
  // A spelled field's text, written into its buffer; the field is a Text from then on.
  const std::string& spelled(Field f) const;
  // Mutable for the spelled fields' texts, made on first read.
  mutable std::array<Slot, kFieldCount> fields_;
};
