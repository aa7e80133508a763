#pragma once
// The engine's answer to a folder-size query: the folder's size and file count, kept as the
// engine's texts. Filled by the engine-output line parser; one thread at a time.

#include <string>
#include <string_view>

#include "engine/DataHandler.h"

class FolderSizeData : public DataHandler {
 public:
  void Data(std::string_view value, std::string_view key) override;
  void ClearData() override;
  const std::string& folder_size() const { return folderSize_; }
  const std::string& files_count() const { return filesCount_; }

 private:
  std::string folderSize_;
  std::string filesCount_;
};
