#pragma once
// The three records of dedup-account engine answers: a checksum or modification-time response
// (DedupChecksumData), an entry of the server's dedup index listing (DedupSearchData) and an entry
// of the file-index listing of a sync check (DedupFileIndexData). Values are the engine's texts.
// Each record is used by one thread at a time.

#include <array>
#include <string>
#include <string_view>

#include "engine/DataHandler.h"
#include "engine/RecordText.h"

class DedupChecksumData : public DataHandler, public RecordStore {
 public:
  void Data(std::string_view value, std::string_view key) override;
  void ClearData() override;
  std::string description() const;

  ENGINE_RECORD_FIELD(fname, setFname)
  ENGINE_RECORD_FIELD(checksum, setChecksum)
  ENGINE_RECORD_FIELD(fileSeekID, setFileSeekID)
  ENGINE_RECORD_FIELD(folderSeekID, setFolderSeekID)
  ENGINE_RECORD_FIELD(mdt, setMdt)
  ENGINE_RECORD_FIELD(fileSize, setFileSize)
  ENGINE_RECORD_FIELD(status, setStatus)
  ENGINE_RECORD_FIELD(fullPathSeekID, setFullPathSeekID)

 private:
  static const std::array<RecordKey<DedupChecksumData>, 8>& keys();
};

class DedupSearchData : public DataHandler, public RecordStore {
 public:
  void Data(std::string_view value, std::string_view key) override;
  void ClearData() override;
  std::string description() const;

  ENGINE_RECORD_FIELD(fname, setFname)
  ENGINE_RECORD_FIELD(checksum, setChecksum)
  ENGINE_RECORD_FIELD(version, setVersion)
  ENGINE_RECORD_FIELD(repo_number, setRepo_number)
  ENGINE_RECORD_FIELD(soft_link, setSoft_link)
  ENGINE_RECORD_FIELD(ref_id, setRef_id)
  ENGINE_RECORD_FIELD(fullpath_seekid, setFullpath_seekid)

 private:
  static const std::array<RecordKey<DedupSearchData>, 7>& keys();
};

class DedupFileIndexData : public DataHandler, public RecordStore {
 public:
  void Data(std::string_view value, std::string_view key) override;
  void ClearData() override;

  ENGINE_RECORD_FIELD(mod_time, setMod_time)
  ENGINE_RECORD_FIELD(size, setSize)
  ENGINE_RECORD_FIELD(file_ver, setFile_ver)
  ENGINE_RECORD_FIELD(in_trash, setIn_trash)
  ENGINE_RECORD_FIELD(thumb, setThumb)
  ENGINE_RECORD_FIELD(restype, setRestype)
  ENGINE_RECORD_FIELD(index, setIndex)
  ENGINE_RECORD_FIELD(fnameold, setFnameold)
  ENGINE_RECORD_FIELD(attrib_ornt, setAttrib_ornt)
  ENGINE_RECORD_FIELD(attrib_star, setAttrib_star)
  ENGINE_RECORD_FIELD(attrib_desc, setAttrib_desc)
  ENGINE_RECORD_FIELD(share_id, setShare_id)
  ENGINE_RECORD_FIELD(fname, setFname)
  ENGINE_RECORD_FIELD(last_recreate_time, setLast_recreate_time)
  ENGINE_RECORD_FIELD(fullpath_seekid, setFullpath_seekid)

 private:
  static const std::array<RecordKey<DedupFileIndexData>, 15>& keys();
};
