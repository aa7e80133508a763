#include "engine/DedupRecords.h"

const std::array<RecordKey<DedupChecksumData>, 8>& DedupChecksumData::keys() {
  using D = DedupChecksumData;
  static const std::array<RecordKey<D>, 8> k{{
      {"fname", &D::m_fname},
      {"checksum", &D::m_checksum},
      {"fileSeekID", &D::m_fileSeekID},
      {"folderSeekID", &D::m_folderSeekID},
      {"mdt", &D::m_mdt},
      {"fileSize", &D::m_fileSize},
      {"status", &D::m_status},
      {"fullPathSeekID", &D::m_fullPathSeekID},
  }};
  return k;
}
void DedupChecksumData::Data(std::string_view value, std::string_view key) { setRecordField(*this, keys(), key, value); }
void DedupChecksumData::ClearData() {
  clearStore();
}
std::string DedupChecksumData::description() const {
  return "fileName " + textOf(m_fname).describe() + " \nfileChecksum " + textOf(m_checksum).describe() + "  \nfileSeekID " +
         textOf(m_fileSeekID).describe() + " \nfolderSeekID " + textOf(m_folderSeekID).describe() + " \nmdt " + textOf(m_mdt).describe() +
         " \nfileSize " + textOf(m_fileSize).describe() + " \nstatus " + textOf(m_status).describe();
}

const std::array<RecordKey<DedupSearchData>, 7>& DedupSearchData::keys() {
  using D = DedupSearchData;
  static const std::array<RecordKey<D>, 7> k{{
      {"fname", &D::m_fname},
      {"checksum", &D::m_checksum},
      {"version", &D::m_version},
      {"repo_number", &D::m_repo_number},
      {"soft_link", &D::m_soft_link},
      {"ref_id", &D::m_ref_id},
      {"fullpath_seekid", &D::m_fullpath_seekid},
  }};
  return k;
}
void DedupSearchData::Data(std::string_view value, std::string_view key) { setRecordField(*this, keys(), key, value); }
void DedupSearchData::ClearData() {
  clearStore();
}
std::string DedupSearchData::description() const {
  return "fileName " + textOf(m_fname).describe() + " \nfileChecksum " + textOf(m_checksum).describe() + "  \nrefID " +
         textOf(m_ref_id).describe() + " \nsoftLink " + textOf(m_soft_link).describe() + " \nversion " + textOf(m_version).describe() +
         " \nrepoNumber " + textOf(m_repo_number).describe() + " \nfullpath_seekid " + textOf(m_fullpath_seekid).describe();
}

const std::array<RecordKey<DedupFileIndexData>, 15>& DedupFileIndexData::keys() {
  using D = DedupFileIndexData;
  static const std::array<RecordKey<D>, 15> k{{
      {"mod_time", &D::m_mod_time},
      {"size", &D::m_size},
      {"file_ver", &D::m_file_ver},
      {"in_trash", &D::m_in_trash},
      {"thumb", &D::m_thumb},
      {"restype", &D::m_restype},
      {"index", &D::m_index},
      {"fnameold", &D::m_fnameold},
      {"attrib_ornt", &D::m_attrib_ornt},
      {"attrib_star", &D::m_attrib_star},
      {"attrib_desc", &D::m_attrib_desc},
      {"share_id", &D::m_share_id},
      {"fname", &D::m_fname},
      {"last_recreate_time", &D::m_last_recreate_time},
      {"fullpath_seekid", &D::m_fullpath_seekid},
  }};
  return k;
}
void DedupFileIndexData::Data(std::string_view value, std::string_view key) { setRecordField(*this, keys(), key, value); }
void DedupFileIndexData::ClearData() {
  clearStore();
}
