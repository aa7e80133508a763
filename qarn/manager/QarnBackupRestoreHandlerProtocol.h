#pragma once
// What a Qarn manager (QarnOperationManager, RsyncOperationManager) tells the front controller that
// drives it. Every front controller implements the first group; the defaults of the rest do
// nothing. Calls come from the manager's own threads, never with a manager lock held; a delegate
// may call back into the manager.

#include <cstdint>
#include <string>

#include "qarn/manager/QarnProgressRecord.h"

class QarnManagerBase;

class QarnBackupRestoreHandlerProtocol {
 public:
  virtual ~QarnBackupRestoreHandlerProtocol() = default;

  // A backup or restore has reset its state and begins.
  virtual void operationDidStart(QarnManagerBase& manager) = 0;
  // A progress record parsed from an engine's output (the manager may reuse it after the call).
  virtual void operationDidReceiveData(const QarnProgressRecord& progress, QarnManagerBase& manager) = 0;
  // One error text parsed from an engine's error output, and the file it names (may be empty).
  virtual void operationDidReceiveErrors(const std::string& message, const std::string& fileName,
                                         QarnManagerBase& manager) = 0;
  // A restore needs no folder expansion, or the expansion has ended.
  virtual void operationDidFinishFileListGeneration() = 0;
  // Exactly one of these four ends every operation.
  virtual void operationDidFinishSuccessfully(QarnManagerBase& manager) = 0;
  virtual void operationDidFailWithError(const std::string& message, QarnManagerBase& manager) = 0;
  virtual void operationDidCancel(QarnManagerBase& manager) = 0;
  virtual void operationDidFailWithOverQuota(const std::string& message) = 0;
  virtual void bandwidthThrottleValueDidChanged(const std::string& value, const std::string& key) = 0;

  // An engine is relaunched after a retryable error. Answering false (the default) means the
  // delegate does not take retries: the engine is not relaunched.
  virtual bool respondsToOperationStartedRetrying() const { return false; }
  virtual void operationStartedRetrying(QarnManagerBase&) {}

  // From the chunk writer, the Wi-Fi device and the dedup passes.
  virtual void backupsetSizeCalculationDidFinishSuccessfully() {}
  virtual void setMEnumerationDone(bool) {}
  virtual void setMTotalFileCount(std::int64_t) {}
  virtual void setIsSearchRunning(bool) {}
  virtual void reduceSuccessCountWithCount(std::int64_t) {}
  virtual void renameIbtFileWithIndex(std::int64_t) {}

  // Engine start and end, so that the controller can count running engines (true at each
  // launch, false at each finished run).
  virtual void setEnginesStopped(bool) {}

  // Queries of the manager (restore controllers answer the restore ones).
  virtual bool isSearchRestore() const { return false; }
  virtual bool isDedupTrashRestore() const { return false; }
  virtual std::string OnlineNickName() const { return {}; }
  virtual std::string OnlineDeviceId() const { return {}; }
  virtual std::string mBackupSessionFilePath() const { return {}; }
  virtual std::string mRestoreSessionFilePath() const { return {}; }
  virtual bool EnableExcludeHiddenFiles() const { return false; }
};

// What both managers give their front controller: the counters read at the end, control while
// running, and the kind of run.
class QarnManagerBase {
 public:
  virtual ~QarnManagerBase() = default;

  virtual void pause(bool pause) = 0;
  virtual void CancelBackupProcess() = 0;
  virtual void CancelRestoreProcess() = 0;
  virtual bool isRunning() const = 0;
  virtual bool isQarnUser() const = 0;

  virtual std::int32_t succesFileCount() const = 0;
  virtual std::int32_t incSuccessFileCount() const = 0;
  virtual std::int32_t verificationFailedCount() const = 0;
  virtual std::int32_t failureFileCount() const = 0;
  virtual std::int32_t syncFileCount() const = 0;
  virtual std::int32_t syncFileCountForDedupUser() const = 0;
  virtual std::int32_t filesConsideredForBackup() const = 0;
  virtual std::int32_t errorCode() const = 0;
  virtual std::string fileSuccessfullySynced() const = 0;
  virtual std::string fileIncSuccessSynced() const = 0;
  virtual std::string elapsedTimeText() const = 0;
};
