#include "engine/FileTransferData.h"

const std::array<RecordKey<FileTransferData>, 20>& FileTransferData::keys() {
  using F = FileTransferData;
  static const std::array<RecordKey<F>, 20> k{{
      {"offset", &F::m_offset},
      {"size", &F::m_size},
      {"tottrf_sz", &F::m_tottrf_sz},
      {"tot_sz", &F::m_tot_sz},
      {"cum_size", &F::m_cum_size},
      {"per", &F::m_per},
      {"rate_trf", &F::m_rate_trf},
      {"remain_time", &F::m_remain_time},
      {"trf_type", &F::m_trf_type},
      {"fname", &F::m_fname},
      {"file_ver", &F::m_file_ver},
      {"mpc", &F::m_mpc},
      {"enc_name", &F::m_enc_name},
      {"folder_id", &F::m_folder_id},
      {"mod_time", &F::m_mod_time},
      {"chk", &F::m_chk},
      {"checksum_changed", &F::m_checksum_changed},
      {"initial_checksum", &F::m_initial_checksum},
      {"version", &F::m_version},
      {"complete_seekid", &F::m_complete_seekid},
  }};
  return k;
}

bool FileTransferData::setTransferField(std::string_view key, std::string_view value) {
  return setRecordField(*this, keys(), key, value);
}

void FileTransferData::Data(std::string_view value, std::string_view key) { setTransferField(key, value); }

void FileTransferData::ClearData() { resetRecordFields(*this, keys()); }

std::string FileTransferData::description() const {
  return "mModTime " + m_mod_time.describe() + " \nmEncFile " + m_enc_name.describe() + " \nmMPCName " +
         m_mpc.describe() + " \nmFolderID " + m_folder_id.describe();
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

void LinkFileTransferData::Data(std::string_view value, std::string_view key) {
  if (!setRecordField(*this, keys(), key, value)) setTransferField(key, value);
}

void LinkFileTransferData::ClearData() {
  resetRecordFields(*this, keys());
  FileTransferData::ClearData();
}
