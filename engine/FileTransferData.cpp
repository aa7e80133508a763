#include "engine/FileTransferData.h"

#include <cstring>

#include "engine/AttributeScan.h"

[[gnu::always_inline]] inline RecordText* FileTransferData::transferField(std::string_view key) {
  // Every line of a transfer run passes here: the key is found by its length and first letter.
  auto is = [&](const char* name, std::size_t n) { return std::memcmp(key.data(), name, n) == 0; };
  RecordText* field = nullptr;
  switch (key.size()) {
    case 3:
      if (is("per", 3)) field = &m_per;
      else if (is("mpc", 3)) field = &m_mpc;
      else if (is("chk", 3)) field = &m_chk;
      break;
    case 4:
      if (is("size", 4)) field = &m_size;
      break;
    case 5:
      if (is("fname", 5)) field = &m_fname;
      break;
    case 6:
      if (is("offset", 6)) field = &m_offset;
      else if (is("tot_sz", 6)) field = &m_tot_sz;
      break;
    case 7:
      if (is("version", 7)) field = &m_version;
      break;
    case 8:
      if (is("cum_size", 8)) field = &m_cum_size;
      else if (is("rate_trf", 8)) field = &m_rate_trf;
      else if (is("trf_type", 8)) field = &m_trf_type;
      else if (is("file_ver", 8)) field = &m_file_ver;
      else if (is("enc_name", 8)) field = &m_enc_name;
      else if (is("mod_time", 8)) field = &m_mod_time;
      break;
    case 9:
      if (is("tottrf_sz", 9)) field = &m_tottrf_sz;
      else if (is("folder_id", 9)) field = &m_folder_id;
      break;
    case 11:
      if (is("remain_time", 11)) field = &m_remain_time;
      break;
    case 15:
      if (is("complete_seekid", 15)) field = &m_complete_seekid;
      break;
    case 16:
      if (is("checksum_changed", 16)) field = &m_checksum_changed;
      else if (is("initial_checksum", 16)) field = &m_initial_checksum;
      break;
    default:
      break;
  }
  return field;
}

void FileTransferData::Data(std::string_view value, std::string_view key) {
  if (RecordText* field = transferField(key)) storeText(*field, value);
}

void FileTransferData::ColumnData(std::string_view line, const std::string_view* values, std::size_t count,
                                  const std::vector<std::string_view>& names, std::int32_t set) {
  if (set < 0 || count > ColumnBinding::kMax || !canHoldWhole(line.size())) {
    DataHandler::ColumnData(line, values, count, names, set);
    return;
  }
  bind(names, count, set);
  const std::uint32_t base = storeWhole(line);
  const auto from = reinterpret_cast<std::uintptr_t>(line.data());
  for (std::size_t i = 0; i < count; ++i) {
    RecordText* field = columns_.fields[i];
    if (field == &unboundColumn_) continue;
    const std::string_view v = values[i];
    const std::size_t at = reinterpret_cast<std::uintptr_t>(v.data()) - from;  // wraps for a value before the line
    if (at <= line.size() && v.size() <= line.size() - at)
      setSpan(*field, base + static_cast<std::uint32_t>(at), v.size());
    else
      storeText(*field, v);  // the inserted column or a joined last one
  }
}

bool FileTransferData::ColumnSpans(std::string_view line, const std::uint32_t* begins, const std::uint32_t* ends,
                                   std::size_t count, const std::vector<std::string_view>& names, std::int32_t set) {
  if (set < 0 || count > ColumnBinding::kMax || !canHoldWhole(line.size())) return false;
  bind(names, count, set);
  const std::uint32_t base = storeWhole(line);
  const std::uint64_t g = generation();
  if (count == 10) {  // the transfer sets
#pragma GCC unroll 10
    for (std::size_t i = 0; i < 10; ++i) setSpan(*columns_.fields[i], base + begins[i], ends[i] - begins[i], g);
  } else {
    for (std::size_t i = 0; i < count; ++i) setSpan(*columns_.fields[i], base + begins[i], ends[i] - begins[i], g);
  }
  return true;
}

template <class Resolve>
void FileTransferData::attributesInto(std::string_view text, const std::string_view* keys,
                                      const std::string_view* values, std::size_t count, Resolve&& resolve) {
  if (!canHoldWhole(text.size())) {
    DataHandler::AttributeData(text, keys, values, count);
    return;
  }
  const std::uint32_t base = storeWhole(text);
  const std::uint64_t g = generation();
  for (std::size_t i = 0; i < count; ++i)
    if (RecordText* field = resolve(keys[i]))
      setSpan(*field, base + static_cast<std::uint32_t>(values[i].data() - text.data()), values[i].size(), g);
}

template <class Resolve>
bool FileTransferData::attributeLineInto(std::string_view line, Resolve&& resolve) {
  if (!canHoldWhole(line.size())) return false;
  // Each value found goes to its field at once: no list of attributes in between.
  struct Fill {
    FileTransferData& record;
    Resolve& resolve;
    const char* line;
    std::uint32_t base;
    std::uint64_t generation;
    [[gnu::always_inline]] void add(std::string_view key, std::string_view value) {
      if (RecordText* field = resolve(key))
        setSpan(*field, base + static_cast<std::uint32_t>(value.data() - line), value.size(), generation);
    }
    void addOwnText(std::string_view key, std::string_view value) {
      if (RecordText* field = resolve(key)) record.storeText(*field, value);
    }
    void flush() {}
  };
  Fill fill{*this, resolve, line.data(), storeWhole(line), generation()};
  engine_grammar::scanAttributes(line, fill);
  return true;
}

bool FileTransferData::AttributeLine(std::string_view line) {
  // Inlined into the scan: the key is looked up where it is found.
  struct Keys {
    FileTransferData& record;
    [[gnu::always_inline]] RecordText* operator()(std::string_view key) const { return record.transferField(key); }
  };
  return attributeLineInto(line, Keys{*this});
}

void FileTransferData::AttributeData(std::string_view text, const std::string_view* keys,
                                     const std::string_view* values, std::size_t count) {
  // This record's own keys only: looked up without a virtual call.
  attributesInto(text, keys, values, count, [this](std::string_view key) { return transferField(key); });
}

void FileTransferData::ClearData() {
  clearStore();
}

std::string FileTransferData::description() const {
  return "mModTime " + textOf(m_mod_time).describe() + " \nmEncFile " + textOf(m_enc_name).describe() + " \nmMPCName " +
         textOf(m_mpc).describe() + " \nmFolderID " + textOf(m_folder_id).describe();
}

const std::array<RecordKey<LinkFileTransferData>, 7>& LinkFileTransferData::keys() {
  using L = LinkFileTransferData;
  static const std::array<RecordKey<L>, 7> k{{
      {"checksum", &L::m_checksum},
      {"fileSeekID", &L::m_fileSeekID},
      {"folderSeekID", &L::m_folderSeekID},
      {"mdt", &L::m_mdt},
      {"status", &L::m_status},
      {"fullPathSeekID", &L::m_fullPathSeekID},
      {"fileSize", &L::m_fileSize},
  }};
  return k;
}

RecordText* LinkFileTransferData::fieldFor(std::string_view key) {
  for (const RecordKey<LinkFileTransferData>& k : keys())
    if (k.name.size() == key.size() && k.name == key) return &(this->*(k.field));
  return transferField(key);
}

void LinkFileTransferData::AttributeData(std::string_view text, const std::string_view* keys,
                                         const std::string_view* values, std::size_t count) {
  attributesInto(text, keys, values, count, [this](std::string_view key) { return fieldFor(key); });
}

bool LinkFileTransferData::AttributeLine(std::string_view line) {
  return attributeLineInto(line, [this](std::string_view key) { return fieldFor(key); });
}

void LinkFileTransferData::Data(std::string_view value, std::string_view key) {
  if (RecordText* field = fieldFor(key)) storeText(*field, value);
}

