#pragma once
// The row record of one listing or search item of the Qarn engine: the output parser fills it
// through DataHandler, the caller reads the fields. Every field is absent after creation and
// after ClearData; an attribute outside the eight is ignored. Used by one thread at a time.

#include <optional>
#include <string>
#include <string_view>

#include "engine/DataHandler.h"

class QarnFileListHandler : public DataHandler {
 public:
  void Data(std::string_view value, std::string_view key) override;
  void ClearData() override;

  const std::optional<std::string>& fileName() const { return fileName_; }                  // "fname"
  void setfileName(std::string v) { fileName_ = std::move(v); }
  const std::optional<std::string>& fileType() const { return fileType_; }                  // "restype"
  void setfileType(std::string v) { fileType_ = std::move(v); }
  const std::optional<std::string>& fileSize() const { return fileSize_; }                  // "size"
  void setfileSize(std::string v) { fileSize_ = std::move(v); }
  const std::optional<std::string>& fileVersion() const { return fileVersion_; }            // "file_ver"
  void setfileVersion(std::string v) { fileVersion_ = std::move(v); }
  const std::optional<std::string>& modificationTime() const { return modificationTime_; }  // "mod_time"
  void setmodificationTime(std::string v) { modificationTime_ = std::move(v); }
  const std::optional<std::string>& thumbnail() const { return thumbnail_; }                // "thumb"
  void setThumb(std::string v) { thumbnail_ = std::move(v); }
  const std::optional<std::string>& inTrash() const { return inTrash_; }                    // "in_trash"
  void setInTrash(std::string v) { inTrash_ = std::move(v); }
  const std::optional<std::string>& refId() const { return refId_; }                        // "ref_id"
  void setRefId(std::string v) { refId_ = std::move(v); }

 private:
  std::optional<std::string> fileName_, fileType_, fileSize_, fileVersion_, modificationTime_, thumbnail_, inTrash_,
      refId_;
};
