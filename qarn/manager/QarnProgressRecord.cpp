#include "qarn/manager/QarnProgressRecord.h"

#include <algorithm>
#include <charconv>

#include "engine/SizeText.h"
#include "foundation/utility/HVUtility.h"

namespace {

const std::array<std::string, QarnProgressRecord::kFieldCount>& keys() {
  static const std::array<std::string, QarnProgressRecord::kFieldCount> k = {
      "RemoteCumulativeSize", "RemotePercentage",   "RemoteTotalSize",        "RemoteTransferSpeed",
      "Remotefilesize",       "VersionNumber",      "checkSum",               "cumulativetransfersize",
      "currentFilePercent",   "dedupCompletedFiles", "dedupRemainingFiles",   "elapsedtime",
      "encFilename",          "estimatedTime",      "fileTransferedStatus",   "filename",
      "filesize",             "folderID",           "mpcName",                "percentage",
      "speed",                "tansferMode",        "totalFileCount",         "totalsize",
      "transferSpeed"};
  return k;
}

}  // namespace

const std::string& QarnProgressRecord::keyOf(Field f) { return keys()[f]; }

std::optional<QarnProgressRecord::Field> QarnProgressRecord::fieldOf(std::string_view key) {
  const auto& k = keys();
  const auto it = std::lower_bound(k.begin(), k.end(), key, [](const std::string& a, std::string_view b) { return a < b; });
  if (it == k.end() || *it != key) return std::nullopt;
  return static_cast<Field>(it - k.begin());
}

const std::string& QarnProgressRecord::empty() {
  static const std::string e;
  return e;
}

namespace {

// HVUtility::formatedFileSizeAsString of `bytes`, appended to `out`.
void appendSizeText(std::string& out, std::uint64_t bytes) {
  if (bytes > engine_text::kLargestSizeText) {
    out += HVUtility::formatedFileSizeAsString(bytes);
    return;
  }
  engine_text::SizeTextBuffer buffer;
  out.append(engine_text::sizeText(buffer, bytes));
}

}  // namespace

const std::string& QarnProgressRecord::spelled(Field f) const {
  Slot& s = fields_[f];
  const auto n = static_cast<std::uint64_t>(s.number);
  s.text.clear();
  switch (s.kind) {
    case Kind::SizeText:
      appendSizeText(s.text, n);
      break;
    case Kind::DecimalText: {
      char buffer[24];
      s.text.append(buffer, static_cast<std::size_t>(std::to_chars(buffer, buffer + sizeof buffer, n).ptr - buffer));
      break;
    }
    case Kind::SizeOutOfText:
      appendSizeText(s.text, n);
      s.text += " out of ";
      appendSizeText(s.text, s.other);
      break;
    case Kind::Absent:
    case Kind::Text:
    case Kind::Integer:
      return s.kind == Kind::Text ? s.text : empty();
  }
  s.kind = Kind::Text;
  return s.text;
}

std::string QarnProgressRecord::toString(Field f) const {
  const Slot& s = fields_[f];
  switch (s.kind) {
    case Kind::SizeText:
    case Kind::DecimalText:
    case Kind::SizeOutOfText: return spelled(f);
    case Kind::Text: return s.text;
    case Kind::Integer: return std::to_string(s.number);
    case Kind::Absent: break;
  }
  return {};
}

std::int64_t QarnProgressRecord::toInt(Field f) const {
  const Slot& s = fields_[f];
  switch (s.kind) {
    case Kind::SizeText:
    case Kind::DecimalText:
    case Kind::SizeOutOfText: return platform::Value(spelled(f)).toInt();
    case Kind::Text: return platform::Value(s.text).toInt();
    case Kind::Integer: return s.number;
    case Kind::Absent: break;
  }
  return 0;
}

platform::Value QarnProgressRecord::value(Field f) const {
  const Slot& s = fields_[f];
  switch (s.kind) {
    case Kind::SizeText:
    case Kind::DecimalText:
    case Kind::SizeOutOfText: return platform::Value(spelled(f));
    case Kind::Text: return platform::Value(s.text);
    case Kind::Integer: return platform::Value(s.number);
    case Kind::Absent: break;
  }
  return {};
}

void QarnProgressRecord::setValue(Field f, const platform::Value& v) {
  if (v.isNull()) erase(f);
  else if (v.isInteger()) set(f, v.asInt());
  else if (v.isString()) set(f, std::string_view(v.asString()));
  else set(f, std::string_view(v.toString()));
}

void QarnProgressRecord::clear() {
  for (Slot& s : fields_) s.kind = Kind::Absent;
}

platform::Dictionary QarnProgressRecord::dictionary() const {
  platform::Dictionary d;
  for (std::size_t i = 0; i < kFieldCount; ++i)
    if (fields_[i].kind != Kind::Absent) d.emplace_hint(d.end(), keys()[i], value(static_cast<Field>(i)));
  return d;
}

QarnProgressRecord QarnProgressRecord::fromDictionary(const platform::Dictionary& d) {
  QarnProgressRecord r;
  for (const auto& [key, value] : d)
    if (std::optional<Field> f = fieldOf(key)) r.setValue(*f, value);
  return r;
}
