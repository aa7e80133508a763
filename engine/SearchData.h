#pragma once
// The record of one search hit or listing entry (header sets 1 and 8, or attributes). Its readers
// and setters are named apart from its keys. Used by one thread at a time.

#include <array>
#include <string_view>

#include "engine/DataHandler.h"
#include "engine/RecordText.h"

class SearchData : public DataHandler, public RecordStore {
 public:
  void Data(std::string_view value, std::string_view key) override;
  void ClearData() override;

  RecordValue ModifiedTime() const { return textOf(mModifiedTime); }    // "mod_time"
  void SetModifiedTime(std::string_view v) { storeText(mModifiedTime, v); }
  RecordValue FileSize() const { return textOf(mFileSize); }            // "size"
  void SetFileSize(std::string_view v) { storeText(mFileSize, v); }
  RecordValue FileVersion() const { return textOf(mFileVersion); }      // "file_ver"
  void SetFileVersion(std::string_view v) { storeText(mFileVersion, v); }
  RecordValue InTrash() const { return textOf(mInTrash); }              // "in_trash"
  void SetInTrash(std::string_view v) { storeText(mInTrash, v); }
  RecordValue FilePath() const { return textOf(mFilePath); }            // "fname"
  void SetFilePath(std::string_view v) { storeText(mFilePath, v); }
  RecordValue resType() const { return textOf(mResType); }              // "restype": "D" for a folder
  void setResType(std::string_view v) { storeText(mResType, v); }
  RecordValue Permissions() const { return textOf(mPermissions); }      // "perm": "d..." for a folder
  void SetPermissions(std::string_view v) { storeText(mPermissions, v); }

 private:
  static const std::array<RecordKey<SearchData>, 7>& keys();
  RecordText mModifiedTime, mFileSize, mFileVersion, mInTrash, mFilePath, mResType, mPermissions;
};
