#pragma once
// The records of one transfer line (FileTransferData) and of one server-side link result
// (LinkFileTransferData) of a core engine run. Every value is the text the engine wrote; readers
// convert. A record is used by one thread at a time and emptied before every line.

#include <array>
#include <string>
#include <string_view>

#include "engine/DataHandler.h"
#include "engine/RecordText.h"

class FileTransferData : public DataHandler, public RecordStore {
 public:
  void Data(std::string_view value, std::string_view key) override;
  void ClearData() override;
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
  bool setTransferField(std::string_view key, std::string_view value);

 private:
  static const std::array<RecordKey<FileTransferData>, 20>& keys();
};

class LinkFileTransferData : public FileTransferData {
 public:
  void Data(std::string_view value, std::string_view key) override;
  void ClearData() override;

  ENGINE_RECORD_FIELD(checksum, setChecksum)
  ENGINE_RECORD_FIELD(fileSeekID, setFileSeekID)
  ENGINE_RECORD_FIELD(folderSeekID, setFolderSeekID)
  ENGINE_RECORD_FIELD(mdt, setMdt)
  ENGINE_RECORD_FIELD(status, setStatus)
  ENGINE_RECORD_FIELD(fullPathSeekID, setFullPathSeekID)
  ENGINE_RECORD_FIELD(fileSize, setFileSize)

 private:
  static const std::array<RecordKey<LinkFileTransferData>, 7>& keys();
};
