#pragma once
// The records of one transfer line (FileTransferData) and of one server-side link result
// (LinkFileTransferData) of a core engine run. Every value is the text the engine wrote; readers
// convert. A record is used by one thread at a time and emptied before every line.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/DataHandler.h"
#include "engine/RecordText.h"

class FileTransferData : public DataHandler, public RecordStore {
 public:
  void Data(std::string_view value, std::string_view key) override;
  void ClearData() override;
  // A column line is copied into the store once; its columns become spans of the copy, through
  // the fields of the header set bound on its first line.
  void ColumnData(std::string_view line, const std::string_view* values, std::size_t count,
                  const std::vector<std::string_view>& names, std::int32_t set) override;
  bool ColumnSpans(std::string_view line, const std::uint32_t* begins, const std::uint32_t* ends, std::size_t count,
                   const std::vector<std::string_view>& names, std::int32_t set) override;
  // An attribute line's text is copied once; its values become spans of the copy.
  void AttributeData(std::string_view text, const std::string_view* keys, const std::string_view* values,
                     std::size_t count) override;
  // An attribute line is copied once and scanned here, each value becoming a span of the copy.
  bool AttributeLine(std::string_view line) override;
  // "mModTime %@ \nmEncFile %@ \nmMPCName %@ \nmFolderID %@"
  std::string description() const;

  ENGINE_RECORD_FIELD(offset, setOffset)
  ENGINE_RECORD_FIELD(size, setSize)
  ENGINE_RECORD_FIELD(tottrf_sz, setTottrf_sz)
  ENGINE_RECORD_FIELD(tot_sz, setTot_sz)
  ENGINE_RECORD_FIELD(cum_size, setCum_size)
  ENGINE_RECORD_FIELD(per, setPer)
  ENGINE_RECORD_FIELD(rate_trf, setRate_trf)
  ENGINE_RECORD_FIELD(remain_time, setRemain_time)
  ENGINE_RECORD_FIELD(trf_type, setTrf_type)
  ENGINE_RECORD_FIELD(fname, setFname)
  ENGINE_RECORD_FIELD(file_ver, setFile_ver)
  ENGINE_RECORD_FIELD(mpc, setMpc)
  ENGINE_RECORD_FIELD(enc_name, setEnc_name)
  ENGINE_RECORD_FIELD(folder_id, setFolder_id)
  ENGINE_RECORD_FIELD(mod_time, setMod_time)
  ENGINE_RECORD_FIELD(chk, setChk)
  ENGINE_RECORD_FIELD(checksum_changed, setChecksum_changed)
  ENGINE_RECORD_FIELD(initial_checksum, setInitial_checksum)
  ENGINE_RECORD_FIELD(version, setVersion)
  ENGINE_RECORD_FIELD(complete_seekid, setComplete_seekid)

 protected:
  // The field a key names; nullptr for a key the record ignores.
  RecordText* transferField(std::string_view key);
  virtual RecordText* fieldFor(std::string_view key) { return transferField(key); }
  // The attributes of one line into their fields, each key looked up by `resolve`.
  template <class Resolve>
  void attributesInto(std::string_view text, const std::string_view* keys, const std::string_view* values,
                      std::size_t count, Resolve&& resolve);
  template <class Resolve>
  bool attributeLineInto(std::string_view line, Resolve&& resolve);

 private:
  // The fields of the columns of the last header set seen. They point into this record, so a
  // copy starts unbound.
  struct ColumnBinding {
    static constexpr std::size_t kMax = 16;
    std::int32_t set = -1;
    std::array<RecordText*, kMax> fields{};
    ColumnBinding() = default;
    ColumnBinding(const ColumnBinding&) {}
    ColumnBinding& operator=(const ColumnBinding&) {
      set = -1;
      return *this;
    }
  };
  void bind(const std::vector<std::string_view>& names, std::size_t count, std::int32_t set) {
    if (columns_.set == set) return;
    for (std::size_t i = 0; i < count; ++i) {
      RecordText* field = fieldFor(names[i]);
      columns_.fields[i] = field ? field : &unboundColumn_;
    }
    columns_.set = set;
  }
  ColumnBinding columns_;
  // Where a column the record ignores is put, so a line sets every column without a test.
  RecordText unboundColumn_;
};

class LinkFileTransferData : public FileTransferData {
 public:
  void Data(std::string_view value, std::string_view key) override;
  void AttributeData(std::string_view text, const std::string_view* keys, const std::string_view* values,
                     std::size_t count) override;
  bool AttributeLine(std::string_view line) override;

  ENGINE_RECORD_FIELD(checksum, setChecksum)
  ENGINE_RECORD_FIELD(fileSeekID, setFileSeekID)
  ENGINE_RECORD_FIELD(folderSeekID, setFolderSeekID)
  ENGINE_RECORD_FIELD(mdt, setMdt)
  ENGINE_RECORD_FIELD(status, setStatus)
  ENGINE_RECORD_FIELD(fullPathSeekID, setFullPathSeekID)
  ENGINE_RECORD_FIELD(fileSize, setFileSize)

 protected:
  RecordText* fieldFor(std::string_view key) override;  // its own keys first

 private:
  static const std::array<RecordKey<LinkFileTransferData>, 7>& keys();
};
