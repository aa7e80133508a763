#pragma once
// The backup whose file list comes from a live walk of the backup set rather than from the
// backup-set database: backups to a local disk (detailed type 8), a network drive (1), a Wi-Fi
// disk (9, through the local-disk path) and the online backups that must walk the set. It readies
// the destination (for deduplicating accounts the destination index locator on the disk), has its
// creator walk the set into numbered engine input lists, starts an engine run for each list as it
// is written, and ends the run once the engines (and, on a Wi-Fi disk, the small-file transfer)
// are done, or when it is cancelled or its destination is ejected.
//
// Threads: the controller starts startOperationExecutionWithDetails() on a thread of its own; the
// walk and every list write run there. The engines controller's questions and notices come from its
// creation queue and the engine-run threads; cancelOperation() and
// localBackupDestinationEjectedDuringBackup() from the controller's callers on any thread;
// webDavTransferCompleted() from the transfer's queue. The end of the run (completeOperation) runs
// exactly once, whichever of these reaches it first, on a thread of its own so that no queue it
// reports through is waiting for it. Made only through std::make_shared (it keeps itself alive while
// it ends).

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "walk/FolderWalker.h"
#include "backup/NuberoEnumerationBackupProcessesFilesCreator.h"
#include "engine/NuberoEngineProtocols.h"
#include "operations/NuberoCoreOperationManager.h"
#include "operations/NuberoOperationProcessesFilesCreator.h"

class NuberoEnumerateBackupManager;

// The small-file uploader of a Wi-Fi disk backup as this manager drives it
// (NuberoWifiWebDavTransferManager implements it). It tells its main manager
// webDavTransferCompleted() when its last upload is done.
class WifiSmallFileTransfer {
 public:
  virtual ~WifiSmallFileTransfer() = default;
  // The staging folder and the upload session.
  virtual void initialize() = 0;
  virtual void stopTransferOperation() = 0;
  virtual bool didCompleteTransfer() const = 0;
  virtual bool shouldStopTransfer() const = 0;
  // Where the small-file engine runs put their files; its parent is removed at the end of the run.
  virtual std::string vuroZedazaTempDestination() const = 0;
  // The receiver of the small-file engine runs' results.
  virtual NuberoEngineOperationManagerProtocol* engineResultsReceiver() = 0;
};
using WifiSmallFileTransferMaker = std::function<std::shared_ptr<WifiSmallFileTransfer>(NuberoEnumerateBackupManager& mainManager)>;

class NuberoEnumerateBackupManager : public operations::NuberoCoreOperationManager,
                                     public operations::NuberoOperationProcessesFilesCreatorProtocol,
                                     public std::enable_shared_from_this<NuberoEnumerateBackupManager> {
 public:
  static constexpr const char* kDestinationEjected =
      "Backup failed since the selected disk for local backup was ejected. Kindly load the disk again to continue backups.";
  static constexpr const char* kInvalidDeviceId =
      "Backup failed since the device id of this computer is not valid. Kindly sign in again to continue backups.";
  static constexpr const char* kInvalidAccountDetails =
      "Backup failed since the account details of this computer are not valid. Kindly sign in again to continue backups.";

  struct Setup {
    // The folder walker of file watching (none: the set is not walked, and the run ends empty).
    FolderWalkerFactory walkerFactory;
    // The Wi-Fi disk's small-file transfer (none: every file of a Wi-Fi disk goes through the engine).
    WifiSmallFileTransferMaker wifiTransferMaker;
  };

  explicit NuberoEnumerateBackupManager(Setup setup);
  ~NuberoEnumerateBackupManager() override;

  // ---- the run ----
  void startOperationExecutionWithDetails(const platform::Value& details) override;
  bool initializeBackupOperation();
  bool initializeLocalBackup();
  bool initializeLocalBackupForDedupUser();
  void initializeWifiLocalBackup();
  void startEngineFilesCreationWithDeatil(const platform::Value& details);
  void cancelOperation() override;
  void completeOperation();
  bool implementsLocalBackupDestinationEjectedDuringBackup() const override { return true; }
  void localBackupDestinationEjectedDuringBackup() override;
  void webDavTransferCompleted();

  // ---- the creator's reports ----
  void didCreateFileWithIndex(std::uint64_t index, const platform::Value& statistics, const std::string& prefix) override;
  void didCompleteFileListCreationWithDetails(const std::optional<platform::Value>& details) override;
  void encounteredLessThan3MBForNuberoWifiDevice() override { shouldStartLessThan3MBBackup = true; }
  void updateOperationExtraDataWithKey(const std::string& key) override {
    NuberoCoreOperationManager::updateOperationExtraDataWithKey(key);
  }
  std::shared_ptr<operations::NuberoOperationDataModel> creatorOperationData() const override { return operationData(); }

  // ---- the engines controller's questions ----
  void enginesControllerDidCompleteAllEnginesProcessing();
  bool shouldContinueEngineProcessing() const;
  bool shouldCompleteEngineProcessing() const;

  std::shared_ptr<WifiSmallFileTransfer> webdavTransferManager() const;
  std::shared_ptr<NuberoEnumerationBackupProcessesFilesCreator> creator() const;
  std::atomic<bool> shouldStartLessThan3MBBackup{false};

  // Checks a name the server or the account files gave before it becomes part of a path or of the
  // locator: one path component, no quote, no line break. Names of computers may hold an apostrophe.
  static bool isAcceptableName(const std::string& name, bool apostropheAllowed);
  // One locator entry, attributes escaped, on one line.
  static std::string destinationIndexLocatorLine(const std::string& serverRoot, const std::string& deviceId,
                                                 const std::string& dbPath, const std::string& nickname);

 private:
  class EngineSide;
  void failBeforeStart(const std::string& description);
  // Raises the manager's considered totals to the creator's cumulative ones.
  void applyConsideredTotals(std::uint64_t files, std::uint64_t bytes);
  void reportPathsAsFailed(const std::vector<std::string>& paths, const std::string& reason);
  // Ends the run off the calling queue.
  void finishOnOwnThread();
  // The offline-login check files of a local backup, rewritten before each engine run.
  void writeOfflineLoginCheckFiles();
  bool isStopped() const;
  std::string localFolderForDestinationDrive(const std::string& drive) const;

  Setup setup_;
  std::unique_ptr<EngineSide> engineSide_;
  std::atomic<bool> completed_{false};
  mutable std::mutex mutex_;  // the pointers and totals below
  std::shared_ptr<WifiSmallFileTransfer> webdavTransferManager_;
  std::shared_ptr<NuberoEnumerationBackupProcessesFilesCreator> creator_;
  std::uint64_t appliedFiles_ = 0;
  std::uint64_t appliedBytes_ = 0;
};
