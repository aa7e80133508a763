/*
 * Binds each text key of an entry to the member that holds its value, in one static table that
 * every object shares and Data() passes to setRecordField.
 */
#include "engine/SearchData.h"

const std::array<RecordKey<SearchData>, 7>& SearchData::keys() {
  using S = SearchData;
  static const std::array<RecordKey<S>, 7> k{{
      {"mod_time", &S::mModifiedTime},
      {"size", &S::mFileSize},
      {"file_ver", &S::mFileVersion},
      {"in_trash", &S::mInTrash},
      {"fname", &S::mFilePath},
      {"restype", &S::mResType},
      {"perm", &S::mPermissions},
  }};
  return k;
}

void SearchData::Data(std::string_view value, std::string_view key) { setRecordField(*this, keys(), key, value); }

void SearchData::ClearData() {
  clearStore();
}
