#pragma once
// The state record of one running backup or restore, shared by reference between its controller,
// its manager, the engine runs and the coordinator. Every integer and flag is one atomic value and
// every text or collection is replaced whole under a small lock: any thread may read or write any
// field; no invariant spans two fields.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/NuberoEngineProtocols.h"
#include "logging/OperationReportInputs.h"
#include "platform/Value.h"

namespace operations {

// A text or value replaced whole; readers get a copy.
template <typename T>
class Guarded {
 public:
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T v) {
    std::lock_guard lock(mutex_);
    value_ = std::move(v);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

#define OPS_INT_FIELD(type, name, setter) \
 public:                                  \
  type name() const { return name##_.load(); } \
  void setter(type v) { name##_.store(v); }    \
                                          \
 private:                                 \
  std::atomic<type> name##_{};

#define OPS_OBJ_FIELD(type, name, setter) \
 public:                                  \
  type name() const { return name##_.get(); } \
  void setter(type v) { name##_.set(std::move(v)); } \
                                          \
 private:                                 \
  Guarded<type> name##_;

// Parameters of a version restore.
class NuberoVersionRestoreModel {
  OPS_INT_FIELD(int, versionRestoreType, setVersionRestoreType)
  OPS_OBJ_FIELD(std::string, fileName, setFileName)
  OPS_OBJ_FIELD(std::string, LMD, setLMD)
  OPS_OBJ_FIELD(std::string, size, setSize)
  OPS_INT_FIELD(std::int64_t, version, setVersion)
  OPS_INT_FIELD(double, mSizeinBytes, setMSizeinBytes)
};

class NuberoOperationDataModel {
 public:
  // operationType
  static constexpr int kOnlineBackup = 0, kLocalBackup = 1, kOnlineRestore = 2, kLocalRestore = 3;
  // operationCurrentState
  static constexpr int kRunning = 0, kPaused = 1, kCancelled = 2, kFailed = 3, kCompleted = 4;
  // engineFileCreationState
  static constexpr int kFilesRequested = 4000, kFilesStarted = 4001, kFilesAllWritten = 4002;
  // linkEngineFileCreationState
  static constexpr int kLinksRequested = 5000, kLinksWriting = 5001, kLinksComplete = 5002;
  // startType
  static constexpr int kInteractive = 0, kScheduled = 1, kContinuous = 2, kContinuousDedup = 3;

  NuberoOperationDataModel() = default;
  NuberoOperationDataModel(const NuberoOperationDataModel&) = delete;
  NuberoOperationDataModel& operator=(const NuberoOperationDataModel&) = delete;

 public:
  int operationType() const { return engineState_->operationType.load(); }
  void setOperationType(int v) { engineState_->operationType.store(v); }
 public:
  int operationDetailedType() const { return engineState_->operationDetailedType.load(); }
  void setOperationDetailedType(int v) { engineState_->operationDetailedType.store(v); }
  OPS_INT_FIELD(int, operationCurrentState, setOperationCurrentState)
  OPS_INT_FIELD(int, serverType, setServerType)
  OPS_INT_FIELD(int, operationStartType, setOperationStartType)
 public:
  int engineFileCreationState() const { return engineState_->engineFileCreationState.load(); }
  void setEngineFileCreationState(int v) { engineState_->engineFileCreationState.store(v); }
 public:
  int linkEngineFileCreationState() const { return engineState_->linkEngineFileCreationState.load(); }
  void setLinkEngineFileCreationState(int v) { engineState_->linkEngineFileCreationState.store(v); }
 public:
  int enginesProcessingState() const { return engineState_->enginesProcessingState.load(); }
  void setEnginesProcessingState(int v) { engineState_->enginesProcessingState.store(v); }
 public:
  std::string destinationForEngine() const { return engineState_->destinationForEngine.get(); }
  void setDestinationForEngine(std::string v) { engineState_->destinationForEngine.set(std::move(v)); }
  OPS_OBJ_FIELD(std::optional<std::vector<std::string>>, operationSet, setOperationSet)
  OPS_INT_FIELD(int, operationErrorCode, setOperationErrorCode)
  OPS_INT_FIELD(int, localBackupDriveFileSystem, setLocalBackupDriveFileSystem)
  OPS_INT_FIELD(int, localBackupDriveType, setLocalBackupDriveType)
  OPS_OBJ_FIELD(std::string, localBackupDrivePath, setLocalBackupDrivePath)
  OPS_INT_FIELD(int, checksumState, setChecksumState)
  OPS_OBJ_FIELD(std::string, restoreDestinationPath, setRestoreDestinationPath)
  OPS_OBJ_FIELD(std::string, snapShotEndDate, setSnapShotEndDate)
  OPS_INT_FIELD(bool, isOpStartedFromRemote, setIsOpStartedFromRemote)
  OPS_INT_FIELD(int, operationCancellationType, setOperationCancellationType)
  OPS_OBJ_FIELD(platform::Value, operationExtraData, setOperationExtraData)
 public:
  std::string operationNameForTrace() const { return engineState_->operationNameForTrace.get(); }
  void setOperationNameForTrace(std::string v) { engineState_->operationNameForTrace.set(std::move(v)); }
 public:
  bool shouldEnumerateForOnlineBackup() const { return engineState_->shouldEnumerateForOnlineBackup.load(); }
  void setShouldEnumerateForOnlineBackup(bool v) { engineState_->shouldEnumerateForOnlineBackup.store(v); }
  OPS_INT_FIELD(int, trashRestoreType, setTrashRestoreType)

 public:
  // The part of the record the engine runs share (the same instance, not a copy).
  const std::shared_ptr<NuberoEngineOperationState>& engineState() const { return engineState_; }
  NuberoVersionRestoreModel& versionModel() { return versionModel_; }
  const NuberoVersionRestoreModel& versionModel() const { return versionModel_; }

  // Rises only: a request below the current value changes nothing.
  void raiseEngineFileCreationState(int v);
  // 5000 only from 0; true when it changed.
  bool requestLinkListGeneration();
  // Adds one report flag (key -> 1), replacing the dictionary whole.
  void addExtraDataKey(const std::string& key);
  // The state a completion leaves: a cancelled or failed run keeps its state, any other is
  // completed. Returns the completion status: 3 cancelled, 2 failed, 0 completed.
  int completeState();

  // The copy the operation reports read.
  void fillReportRecord(::NuberoOperationDataModel& out) const;

 private:
  NuberoVersionRestoreModel versionModel_;
  std::mutex extraMutex_;
  std::shared_ptr<NuberoEngineOperationState> engineState_ = std::make_shared<NuberoEngineOperationState>();
};

#undef OPS_INT_FIELD
#undef OPS_OBJ_FIELD

// The detailed type's name as the trace writes it ("" outside 0-11).
std::string detailedTypeName(int detailedType);
// "Backup" for operation types other than 2 and 3, "Restore" for them.
std::string kindForOperationType(int operationType);

}  // namespace operations
