#include "qarn/manager/QarnFileListHandler.h"

void QarnFileListHandler::Data(std::string_view value, std::string_view key) {
  std::optional<std::string>* field = key == "fname"      ? &fileName_
                                      : key == "restype"  ? &fileType_
                                      : key == "size"     ? &fileSize_
                                      : key == "file_ver" ? &fileVersion_
                                      : key == "mod_time" ? &modificationTime_
                                      : key == "thumb"    ? &thumbnail_
                                      : key == "in_trash" ? &inTrash_
                                      : key == "ref_id"   ? &refId_
                                                          : nullptr;
  if (field) *field = std::string(value);
}

void QarnFileListHandler::ClearData() {
  for (std::optional<std::string>* f :
       {&fileName_, &fileType_, &fileSize_, &fileVersion_, &modificationTime_, &thumbnail_, &inTrash_, &refId_})
    f->reset();
}
