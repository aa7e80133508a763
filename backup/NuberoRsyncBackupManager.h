#pragma once
// The online backup of an rsync-protocol account (server type 3). Its lists come from a live walk
// of the backup set, as for the other walking backups; what sets it apart is the transport: unless
// the daemon preferences turn it off ("SKeyL" NO), the engine talks to a local TLS tunnel that the
// manager starts before the first run and stops when the engines are done. A tunnel that cannot
// start fails the run with its reason; a run is never moved to the plain port on its own.
//
// Threads: the controller starts startOperationExecutionWithDetails() on a thread of its own; the
// tunnel start, the walk and every list write run there. The engines controller's questions and
// notices come from its creation queue and the engine-run threads; cancelOperation() from the
// controller's callers on any thread. The end of the run (completeOperation) runs exactly once, on
// a thread of its own when the engines controller reports it. Made only through std::make_shared.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "walk/FolderWalker.h"
#include "engine/NuberoEngineProtocols.h"
#include "engine/StunnelTunnel.h"
#include "operations/NuberoCoreOperationManager.h"
#include "operations/NuberoOperationProcessesFilesCreator.h"

class NuberoRsyncBackupManager : public operations::NuberoCoreOperationManager,
                                 public NuberoEngineControllerOperationManagerProtocol,
                                 public operations::NuberoOperationProcessesFilesCreatorProtocol,
                                 public std::enable_shared_from_this<NuberoRsyncBackupManager> {
 public:
  static constexpr const char* kTunnelFailed =
      "Unable to continue the backup. \nReason: The encrypted connection to the server could not be set up.";
  static constexpr const char* kNoLiveWalk = "Unable to continue the backup. \nReason: The backup set cannot be read.";

  struct Setup {
    // The folder walker of file watching, for the live walk (none: the run fails before any list).
    FolderWalkerFactory walkerFactory;
    EngineRunTimings engineTimings;  // the engines controller's (tests shorten the retry wait)
    bool hasEngineTimings = false;
  };

  explicit NuberoRsyncBackupManager(Setup setup);
  ~NuberoRsyncBackupManager() override;

  // ---- the run ----
  void startOperationExecutionWithDetails(const platform::Value& details) override;
  bool initializeBackupOperation();
  void startEngineFilesCreationWithDeatil(const platform::Value& details);
  void cancelOperation() override;
  void completeOperation();

  // ---- the tunnel ----
  // Decides isSSL and the port option, ends an earlier tunnel and, with SSL, starts the tunnel.
  // False, with the failure recorded, when the tunnel does not start.
  bool checkForSSL();
  bool shouldEnableSSL() const;
  bool launchStunnel(std::string* error);
  void cleanExecutables();
  // The tunnel's settings for this account, from the key table and the proxy settings.
  StunnelTunnelSettings tunnelSettings() const;
  const std::shared_ptr<StunnelTunnel>& tunnel() const { return tunnel_; }

  // ---- the creator's reports ----
  void didCreateFileWithIndex(std::uint64_t index, const platform::Value& statistics, const std::string& prefix) override;
  void didCompleteFileListCreationWithDetails(const std::optional<platform::Value>& details) override;
  void updateOperationExtraDataWithKey(const std::string& key) override {
    NuberoCoreOperationManager::updateOperationExtraDataWithKey(key);
  }
  std::shared_ptr<operations::NuberoOperationDataModel> creatorOperationData() const override { return operationData(); }

  // ---- the engine side ----
  void engineDidReceiveErrorForFileData(const NuberoOperationErrorDataModel& record,
                                        const NuberoEngineRunDetails& details) override;
  void engineDidCompleteProcessingwithEngineDetails(const NuberoEngineRunDetails& details) override;
  void engineDidRecieveProgressForFileData(const std::shared_ptr<NuberoCoreOperationProgressModel>& record,
                                           const NuberoEngineRunDetails& details) override;
  void reAdjustConsideredFilesCount(const platform::Value& details) override {
    NuberoCoreOperationManager::reAdjustConsideredFilesCount(details);
  }
  void enginesControllerDidCompleteAllEnginesProcessing() override;
  bool shouldCompleteEngineProcessing() override;
  bool shouldContinueEngineProcessing() override;
  bool stopBackupAsEngineExceededRetryLimit() override {
    return NuberoCoreOperationManager::stopBackupAsEngineExceededRetryLimit();
  }
  std::shared_ptr<NuberoUserData> userObject() override { return NuberoCoreOperationManager::userObject(); }
  std::string profile() override { return NuberoCoreOperationManager::profile(); }
  long accountKind() override { return 3; }
  bool notifySpecialFailureState() override { return NuberoCoreOperationManager::notifySpecialFailureState(); }

 private:
  bool isStopped() const;
  void failWithDescription(const std::string& description);
  void applyConsideredTotals(std::uint64_t files, std::uint64_t bytes);

  Setup setup_;
  std::shared_ptr<StunnelTunnel> tunnel_;
  std::atomic<bool> completed_{false};
  std::mutex mutex_;  // the creator and the applied totals
  std::shared_ptr<operations::NuberoOperationProcessesFilesCreator> creator_;
  std::uint64_t appliedFiles_ = 0;
  std::uint64_t appliedBytes_ = 0;
};
