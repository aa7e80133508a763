#pragma once
// The interfaces between the engine runs, their controllers and the operation manager:
//  - NuberoEngineOperationManagerProtocol: what one engine run tells the manager (per-file
//    progress and errors, its completion);
//  - NuberoEngineControllerProtocol: the end and retry notices a run sends the engines
//    controller or the link handler;
//  - NuberoEngineControllerOperationManagerProtocol: what the engines controller asks and tells
//    the manager;
//  - NuberoEngineOperationState: the part of the operation's shared state the engine side reads
//    and writes (the operation data model holds one and shares it by reference).
// Optional operations have default bodies; a manager answers the ones it implements. Every
// operation may be called from engine-run threads or the controller's creation queue, so an
// implementation serialises its own state.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/NuberoCoreOperationProgressModel.h"
#include "engine/SharedStatsModel.h"
#include "foundation/text/AtomicText.h"
#include "logging/OperationReportInputs.h"
#include "platform/Value.h"

class NuberoUserData;
class EngineRunAccount;

// The details that come with a run's reports ("engineDetails", "engineNumber", "syncFile",
// "engineUpdateRetainFailureList", "backedupSize").
struct NuberoEngineRunDetails {
  std::shared_ptr<SharedStatsModel> engineDetails;  // the run's own stats model
  std::int64_t engineNumber = 0;
  std::optional<bool> syncFile;                         // progress reports of finished files
  std::vector<std::string> engineUpdateRetainFailureList;  // completion, when not empty
  std::optional<std::int64_t> backedupSize;                 // completion, with the list above
};

class NuberoEngineOperationManagerProtocol {
 public:
  virtual ~NuberoEngineOperationManagerProtocol() = default;
  // Asked by the engines controller before each new run of a regular piece; false keeps the
  // piece waiting until the manager asks for a start again.
  virtual bool shouldStartEngineWithEngineNumber(std::int64_t) { return true; }
  virtual void engineDidReceiveErrorForFileData(const NuberoOperationErrorDataModel& record,
                                                const NuberoEngineRunDetails& details) = 0;
  virtual void engineDidCompleteProcessingwithEngineDetails(const NuberoEngineRunDetails& details) = 0;
  virtual void engineDidRecieveProgressForFileData(const std::shared_ptr<NuberoCoreOperationProgressModel>& record,
                                                   const NuberoEngineRunDetails& details) = 0;
  // {"consideredFileCount", "failureFileCount"}.
  virtual void reAdjustConsideredFilesCount(const platform::Value&) {}
  // A batch of link-failure dictionaries (link runs).
  virtual void shouldSendToCollectLinkFailedDetails(const std::vector<platform::Value>&) {}
};

struct NuberoEngineEndNotice {
  std::int64_t engineNumber = 0;
  std::int64_t engineRetryCount = 0;
};

struct NuberoEngineRetryNotice {
  std::int64_t engineNumber = 0;
  bool retry = true;
};

class NuberoEngineControllerProtocol {
 public:
  virtual ~NuberoEngineControllerProtocol() = default;
  virtual void didCompleteEngineTaskWithEngineNumber(const NuberoEngineEndNotice& notice) = 0;
  virtual void engineDidReceiveRetryWithEngineNumber(const NuberoEngineRetryNotice&) {}
  // Files a run reported at its end (transferred, in sync, skipped, failed).
  virtual void totalOutputFileFromEngine(std::uint64_t) {}
};

class NuberoEngineControllerOperationManagerProtocol : public NuberoEngineOperationManagerProtocol {
 public:
  // All engine work of the operation is over.
  virtual void enginesControllerDidCompleteAllEnginesProcessing() = 0;
  // At a run's end with nothing more started: true when every piece is written (or the
  // operation stopped or failed); false when more pieces will come.
  virtual bool shouldCompleteEngineProcessing() = 0;
  // False once the operation is cancelled or failed.
  virtual bool shouldContinueEngineProcessing() = 0;
  // The retry limits are passed: fail the operation. False when the manager does not do that.
  virtual bool stopBackupAsEngineExceededRetryLimit() { return false; }
  virtual std::string getUserAtServerArgument() { return {}; }
  // Local operations: whether the destination's checksum files are valid (none: not answered).
  virtual std::optional<bool> validateCheckSumsFiles() { return std::nullopt; }
  // Dedup online backups.
  virtual void startLinkFileGeneration() {}
  virtual std::optional<bool> shouldStartLinkFileGeneration() { return std::nullopt; }
  virtual void completePendingFailedFilesBackupOperations() {}
  virtual std::optional<bool> hasPendingFailedFilesOperation() { return std::nullopt; }
  virtual std::optional<bool> hasPendingLinkFailedFilesOperation() { return std::nullopt; }
  virtual void completePendingLinkFailedFilesBackupOperation() {}
  virtual void resetParserOutputReceived() {}
  // Server-side records of files backed up so far are to be written now (dedup online backups).
  virtual void completePedingBackupRecordsUpdates() {}

  // The manager's account record, macOS account and run flags.
  virtual std::shared_ptr<NuberoUserData> userObject() = 0;
  virtual std::string profile() = 0;
  // The account kind (0 Qarn, 1 dedup by settings, 2 dedup, 3 rsync).
  virtual long accountKind() = 0;
  virtual bool notifySpecialFailureState() { return false; }
  virtual bool shouldSlowDownProgress() { return false; }
  // Wi-Fi disk backups: the receiver of the small-file runs' results and its staging folder.
  virtual NuberoEngineOperationManagerProtocol* webdavTransferManager() { return nullptr; }
  virtual std::string webdavStagingFolder() { return {}; }
  // A local run's engines run as the account, in these folders (EngineRunAccount.h); none: the
  // run's engines are the daemon's.
  virtual std::shared_ptr<EngineRunAccount> engineAccount() { return nullptr; }
};

// The engine side of one operation's shared state. Thread-safe.
class NuberoEngineOperationState {
 public:
  // engineFileCreationState
  static constexpr int kFilesRequested = 4000, kFilesStarted = 4001, kFilesComplete = 4002;
  // linkEngineFileCreationState
  static constexpr int kLinksRequested = 5000, kLinksBeingWritten = 5001, kLinksComplete = 5002;

  std::atomic<int> operationType{0};          // 0 online backup, 1 local backup, 2/3 restores
  std::atomic<int> operationDetailedType{0};
  std::atomic<int> engineFileCreationState{0};
  std::atomic<int> linkEngineFileCreationState{0};
  std::atomic<int> enginesProcessingState{0};  // 0, 1 engines asked for, 2 engine work over
  std::atomic<bool> shouldEnumerateForOnlineBackup{false};
  std::atomic<int> versionRestoreType{0};      // 1: one stored version
  AtomicText destinationForEngine;
  AtomicText operationNameForTrace;
};
