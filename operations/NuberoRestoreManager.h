#pragma once
// Carries out one restore, online (operation type 2) or from a local backup drive (3): builds
// the restore argument set, has the restore input-file creator write the engine lists (folders
// expanded by the restore search), starts one engine run per list, and completes once both the
// lists and the engine runs are over, whichever ends second. The engine writes into a root-only
// staging folder inside the restore location; the completion moves what it restored into place
// with the rights of the restoring account (the profile), before the result is decided (see
// RestoreStaging). A restore that left out any item it was asked for (an engine failure or skip, a
// name no list can hold, a version the server no longer keeps, a folder the account may not
// write) ends as failed.
//
// Threads: the controller starts startOperationExecutionWithDetails on the manager's own thread;
// list reports come from the creator's threads, the list completion hops to the main queue, the
// engine side calls in from the engines controller's queue and the engine-run threads. States
// are atomic fields of the shared data model; the completion runs exactly once.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/EngineRunTimings.h"
#include "engine/StunnelTunnel.h"
#include "operations/NuberoCoreOperationManager.h"
#include "operations/NuberoOperationProcessesFilesCreator.h"

namespace operations {

class NuberoRestoreProcessesFilesCreator;

class NuberoRestoreManager : public NuberoCoreOperationManager,
                             public NuberoEngineControllerOperationManagerProtocol,
                             public NuberoOperationProcessesFilesCreatorProtocol {
 public:
  static constexpr const char* kTunnelUnavailable = "Reason: Unable to start the secure connection to the server.";
  static constexpr const char* kSomeNotRestored = "Reason: One or more files could not be restored.";

  NuberoRestoreManager();
  ~NuberoRestoreManager() override;

  void startOperationExecutionWithDetails(const platform::Value& request) override;
  bool initializeRestoreOperation();
  void setRestoreArguments();
  void startEngineFilesCreationWithDeatil(const platform::Value& request);
  void cancelOperation() override;
  void resumeOperation() override;
  void completeOperation();
  bool implementsLocalBackupDestinationEjectedDuringRestore() const override { return true; }
  void localBackupDestinationEjectedDuringRestore() override;
  // The tunnel of rsync-protocol accounts: false when the restore cannot go on.
  bool checkForSSL();
  void cleanExecutables();

  bool waitingForSearchToComplete() const { return waitingForSearchToComplete_.load(); }
  // The folder the engine writes into ("" before the start).
  std::string stagingFolder() const { return staging_; }
  // Test settings for the engine and search runs.
  void setEngineTimings(const EngineRunTimings& t) {
    timings_ = t;
    timingsSet_ = true;
  }

  // ---- creator reports ----
  void didCreateFileWithIndex(std::uint64_t index, const platform::Value& statistics, const std::string& prefix) override;
  void didCompleteFileListCreationWithDetails(const std::optional<platform::Value>& details) override;
  void didEncounterFileErrorFileListCreationWithDetails(const platform::Value& details) override;
  bool implementsDidStartEngineFileCreation() const override { return true; }
  void didStartEngineFileCreation() override;
  std::shared_ptr<NuberoOperationDataModel> creatorOperationData() const override { return operationData(); }

  // ---- engines controller and engine runs ----
  void enginesControllerDidCompleteAllEnginesProcessing() override;
  bool shouldCompleteEngineProcessing() override;
  bool shouldContinueEngineProcessing() override;
  bool shouldStartEngineWithEngineNumber(std::int64_t engineNumber) override;
  bool stopBackupAsEngineExceededRetryLimit() override { return NuberoCoreOperationManager::stopBackupAsEngineExceededRetryLimit(); }
  std::string getUserAtServerArgument() override;
  std::optional<bool> validateCheckSumsFiles() override;
  std::shared_ptr<NuberoUserData> userObject() override { return NuberoCoreOperationManager::userObject(); }
  std::string profile() override { return NuberoCoreOperationManager::profile(); }
  std::shared_ptr<EngineRunAccount> engineAccount() override { return localEngineAccount(restoreSecrets_.get()); }
  long accountKind() override;
  bool notifySpecialFailureState() override { return NuberoCoreOperationManager::notifySpecialFailureState(); }
  void engineDidReceiveErrorForFileData(const NuberoOperationErrorDataModel& record, const NuberoEngineRunDetails& details) override;
  void engineDidCompleteProcessingwithEngineDetails(const NuberoEngineRunDetails& details) override;
  void engineDidRecieveProgressForFileData(const std::shared_ptr<NuberoCoreOperationProgressModel>& record,
                                           const NuberoEngineRunDetails& details) override;
  void reAdjustConsideredFilesCount(const platform::Value& details) override {
    NuberoCoreOperationManager::reAdjustConsideredFilesCount(details);
  }

 private:
  std::string restoreLocationFor(const std::string& folder) const;
  void handleListCompletion(const std::optional<platform::Value>& details);
  void moveRestoredItemsIntoPlace();

  struct Alive {};
  std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();  // main-queue blocks test it
  std::atomic<bool> waitingForSearchToComplete_{false};
  std::atomic<bool> completed_{false};
  std::atomic<std::uint64_t> notRestored_{0};  // items reported as failed or skipped
  std::unique_ptr<StunnelTunnel> tunnel_;  // rsync-protocol restores through TLS
  std::shared_ptr<NuberoRestoreProcessesFilesCreator> creator_;
  std::optional<NuberoOperationErrorDataModel> deferredFailure_;  // guarded by its own lock
  std::mutex deferredMutex_;
  std::string staging_;
  std::unique_ptr<EngineSecretFiles> restoreSecrets_;  // lives as long as the runs that read them
  std::string restorePasswordOption_, restoreKeyOption_, restoreRsyncPasswordOption_;
  EngineRunTimings timings_;
  bool timingsSet_ = false;
};

}  // namespace operations
