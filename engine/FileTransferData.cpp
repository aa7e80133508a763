#include "engine/FileTransferData.h"

#include <cstring>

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
  if (!field) return false;
  storeText(*field, value);
  return true;
}

void FileTransferData::Data(std::string_view value, std::string_view key) { setTransferField(key, value); }

void FileTransferData::ClearData() {
  resetRecordFields(*this, keys());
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

void LinkFileTransferData::Data(std::string_view value, std::string_view key) {
  if (!setRecordField(*this, keys(), key, value)) setTransferField(key, value);
}

void LinkFileTransferData::ClearData() {
  resetRecordFields(*this, keys());
  FileTransferData::ClearData();
}
