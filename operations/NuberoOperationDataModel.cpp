/*
 * Carries out the changes to the operation record that a plain load or store could not make
 * correctly while other threads write. The progress states move by compare-and-exchange, and the
 * report flags change under one lock. It also copies the record for the reports and turns type
 * numbers into names.
 */
#include "operations/NuberoOperationDataModel.h"

#include <array>

namespace operations {

void NuberoOperationDataModel::raiseEngineFileCreationState(int v) {
  std::atomic<int>& state = engineState_->engineFileCreationState;
  int current = state.load();
  // A failed exchange reloads current, so the test is repeated against the newest value. With 4001
  // stored, a request for 4000 ends the loop at once.
  while (v > current && !state.compare_exchange_weak(current, v)) {
  }
}

bool NuberoOperationDataModel::requestLinkListGeneration() {
  int expected = 0;
  // When two threads ask together, one exchange succeeds and the other caller gets false.
  return engineState_->linkEngineFileCreationState.compare_exchange_strong(expected, kLinksRequested);
}

void NuberoOperationDataModel::addExtraDataKey(const std::string& key) {
  // Held across read, change and store. The field's own lock covers a single get or set, so
  // without this one two adders could each store a dictionary lacking the other's key.
  std::lock_guard lock(extraMutex_);
  platform::Value extra = operationExtraData();
  if (!extra.isDictionary()) extra = platform::Value::dictionary();
  extra.set(key, 1);
  setOperationExtraData(std::move(extra));
}

int NuberoOperationDataModel::completeState() {
  int state = operationCurrentState_.load();
  // If a cancel lands after the load, the exchange fails and reloads 2, the loop stops and 3 is
  // returned.
  while (state != kCancelled && state != kFailed &&
         !operationCurrentState_.compare_exchange_weak(state, kCompleted)) {
  }
  if (state == kCancelled) return 3;
  if (state == kFailed) return 2;
  // After a successful exchange state still holds the old value, such as 0 or 1, so neither test
  // above matches.
  return 0;
}

// Fields are read one by one, so a record still being changed may yield values from different
// moments.
void NuberoOperationDataModel::fillReportRecord(::NuberoOperationDataModel& out) const {
  out.operationType = operationType();
  out.operationDetailedType = operationDetailedType();
  out.operationStartType = operationStartType();
  out.operationCurrentState = operationCurrentState();
  out.serverType = serverType();
  out.operationCancellationType = operationCancellationType();
  out.isOpStartedFromRemote = isOpStartedFromRemote();
  out.localBackupDrivePath = localBackupDrivePath();
  out.restoreDestinationPath = restoreDestinationPath();
  out.trashRestoreType = trashRestoreType();
  out.versionModel.versionRestoreType = versionModel_.versionRestoreType();
  out.versionModel.fileName = versionModel_.fileName();
  out.operationNameForTrace = operationNameForTrace();
  platform::Value extra = operationExtraData();
  out.operationExtraData = extra.isDictionary() ? extra : platform::Value::dictionary();
}

std::string detailedTypeName(int detailedType) {
  static const std::array<const char*, 12> names = {
      "OnlineBackupOp",   "OnlineBackupNetworkDriveOp", "OnlineRestoreOp",       "OnlineRestoreTrashOp",
      "OnlineRestoreSearchOp", "OnlineRestoreSnapShotOp", "ERestoreVersionOp", "ERestoreVersionTrashOp",
      "LocalBackupOp",    "LocalBackupWifiOp",          "LocalRestoreOp",        "LocalRestoreSearchOp"};
  // Checked before the cast, which would turn -1 into a huge index.
  if (detailedType < 0 || detailedType >= static_cast<int>(names.size())) return "";
  return names[static_cast<std::size_t>(detailedType)];
}

std::string kindForOperationType(int operationType) {
  return operationType == 2 || operationType == 3 ? "Restore" : "Backup";
}

}  // namespace operations
