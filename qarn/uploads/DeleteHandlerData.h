#pragma once
// One parsed line of the engine's answer to a delete command: the operation the line reports
// ("op"), the file it names ("fname") and how many items were deleted ("tot_items_deleted").
// The output parser fills it through DataHandler; other keys are ignored. Every field is absent
// after creation and after ClearData. Used by one thread at a time.

#include <optional>
#include <string>
#include <string_view>

#include "engine/DataHandler.h"

class DeleteHandlerData : public DataHandler {
 public:
  void Data(std::string_view value, std::string_view key) override;
  void ClearData() override;

  const std::optional<std::string>& operationStatus() const { return mOperationStatus; }
  void setOperationStatus(std::optional<std::string> v) { mOperationStatus = std::move(v); }
  const std::optional<std::string>& fileName() const { return mFileName; }
  void setFileName(std::optional<std::string> v) { mFileName = std::move(v); }
  const std::optional<std::string>& totalItemsDeleted() const { return mTotalItemsDeleted; }
  void setTotalItemsDeleted(std::optional<std::string> v) { mTotalItemsDeleted = std::move(v); }

 private:
  std::optional<std::string> mOperationStatus, mFileName, mTotalItemsDeleted;
};
