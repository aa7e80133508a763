#pragma once
// The record of one search hit or listing entry (header sets 1 and 8, or attributes). Its readers
// and setters are named apart from its keys. Used by one thread at a time.

#include <array>
#include <string_view>

#include "engine/DataHandler.h"
#include "engine/RecordText.h"

class SearchData : public DataHandler {
 public:
  void Data(std::string_view value, std::string_view key) override;
  void ClearData() override;

  const RecordText& ModifiedTime() const { return mModifiedTime; }    // "mod_time"
  void SetModifiedTime(std::string_view v) { mModifiedTime.set(v); }
  const RecordText& FileSize() const { return mFileSize; }            // "size"
  void SetFileSize(std::string_view v) { mFileSize.set(v); }
  const RecordText& FileVersion() const { return mFileVersion; }      // "file_ver"
  void SetFileVersion(std::string_view v) { mFileVersion.set(v); }
  const RecordText& InTrash() const { return mInTrash; }              // "in_trash"
  void SetInTrash(std::string_view v) { mInTrash.set(v); }
  const RecordText& FilePath() const { return mFilePath; }            // "fname"
  void SetFilePath(std::string_view v) { mFilePath.set(v); }
  const RecordText& resType() const { return mResType; }              // "restype": "D" for a folder
  void setResType(std::string_view v) { mResType.set(v); }
  const RecordText& Permissions() const { return mPermissions; }      // "perm": "d..." for a folder
  void SetPermissions(std::string_view v) { mPermissions.set(v); }

 private:
  static const std::array<RecordKey<SearchData>, 7>& keys();
  RecordText mModifiedTime, mFileSize, mFileVersion, mInTrash, mFilePath, mResType, mPermissions;
};
