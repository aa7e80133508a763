#include "engine/FolderSizeData.h"

void FolderSizeData::Data(std::string_view value, std::string_view key) {
  if (key == "folder_size") folderSize_.assign(value);
  else if (key == "files_count") filesCount_.assign(value);
}

void FolderSizeData::ClearData() {
  folderSize_.clear();
  filesCount_.clear();
}
