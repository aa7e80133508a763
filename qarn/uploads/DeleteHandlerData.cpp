#include "qarn/uploads/DeleteHandlerData.h"

void DeleteHandlerData::Data(std::string_view value, std::string_view key) {
  if (key == "op") mOperationStatus = std::string(value);
  else if (key == "fname") mFileName = std::string(value);
  else if (key == "tot_items_deleted") mTotalItemsDeleted = std::string(value);
}

void DeleteHandlerData::ClearData() {
  mOperationStatus.reset();
  mFileName.reset();
  mTotalItemsDeleted.reset();
}
