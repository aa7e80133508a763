#pragma once
// The controller of one admitted backup or restore: reads the account from the login-details
// file, fills the operation's data model, builds the base of the "operationProgress" messages,
// owns the operation's report writer and its manager, relays pause, resume, stop and bandwidth
// changes to the manager, and carries out the shared completion bookkeeping before it hands the
// end to the coordinator. The two concrete controllers (backup, restore) choose the manager and
// order the completion.
//
// Threads: set-up runs on the coordinator's calling thread; the manager runs on a thread of its
// own. Per-file and per-error reports arrive one at a time under the manager's lock; the relays
// arrive from the main loop or the schedule runner and only call into the manager. The
// progress-message clock and the skipped-error text are touched only by those serial calls and
// by the start and completion, and are guarded by a small lock anyway.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/accounts/NuberoUserData.h"
#include "logging/NuberoOperationLogsController.h"
#include "operations/NuberoCoreOperationManager.h"
#include "operations/NuberoCoreOperationManagerProtocols.h"
#include "operations/NuberoOperationDataModel.h"
#include "platform/Value.h"

namespace operations {

class NuberoCoreOperationsCoordinator;

class NuberoCoreOperationMainController : public NuberoCoreOperationManagerProtocols,
                                          public std::enable_shared_from_this<NuberoCoreOperationMainController> {
 public:
  // The message tag of the progress messages.
  static constexpr long kProgressTag = 100;
  // At most one progress message in this time.
  static constexpr std::chrono::milliseconds kProgressInterval{250};

  explicit NuberoCoreOperationMainController(NuberoCoreOperationsCoordinator& coordinator);
  ~NuberoCoreOperationMainController() override;

  // Starts the operation (the subclasses); returns once the manager's thread runs.
  virtual void beginOperationWithDetails(const platform::Value& request);
  void initializeOperationWithDetails(const platform::Value& request);
  void loadUserFromLoginDetails(const std::string& user);
  // The account's details are at hand: its login details (read by the call above) or the
  // account information the daemon keeps. An online run without either cannot know the account.
  bool hasAccountDetails() const;

  // ---- messages ----
  void sendStartTCPToClientForOperation();
  void sendTCPMessageWithData(const platform::Value& message);
  void pushPauseResumeState();
  void resendLastProgress();
  platform::Value progressMessage(int progressType) const;

  // ---- relays ----
  void cancelOperationWithDetails(const platform::Value& request);
  void pauseResumeOperationWithPauseState(bool pause, const platform::Value& request);
  bool writePauseStateInFile(long state);
  void bandwidthThrottleChanged();
  void volumeUnmountNotificationForVolumeName(const std::string& path);

  // ---- the manager's reports shared by both controllers ----
  void operationDidStart() override;
  void operationDidReceiveSuccessFileData(const platform::Value& record) override;
  void operationDidReceiveErrorFileData(const NuberoOperationErrorDataModel& error) override;

  // ---- completion ----
  void updateLogsinfoWithMsg(const std::optional<platform::Value>& message,
                             const std::optional<NuberoOperationErrorDataModel>& error);
  void taskCompleteStatusUpadateInAllLogFiles(int status, platform::Value& statusData);
  void processOperationCompletion();
  void updateQuotaDetails(double bytes);
  void checkForPermissionDeniedFiles();
  void changePermissionForRestoreLocationRecursively();
  std::string getLocalBackupDrivePath() const;
  bool isAutomaticPowerOffOnScheduleJobCompletionSetingEnbaled() const;
  void writeTraceWithString(const std::string& line, bool immediately) const;
  // The completion message of progress type 6 for `status` with the manager's status data.
  platform::Value completionMessage(int status, const platform::Value& statusData) const;
  // A request that cannot run: a failure completion with `reason`, without a manager.
  void completeWithoutManager(const std::string& reason);

  // ---- accessors ----
  const std::string& profileName() const { return profileName_; }
  int OperationType() const { return OperationType_; }
  int OperationDetailedType() const { return OperationDetailedType_; }
  const std::shared_ptr<NuberoOperationDataModel>& opModelData() const { return opModelData_; }
  const std::shared_ptr<NuberoUserData>& userObject() const { return userObject_; }
  std::shared_ptr<NuberoCoreOperationManager> operationManager() const;
  NuberoOperationLogsController& logsManager() { return *logsManager_; }
  bool notifySpecialFailureState() const { return notifySpecialFailureState_; }
  const std::string& serviceUser() const { return serviceUser_; }
  // The description of the run's error record, once it completed ("" otherwise).
  std::string lastErrorDescription() const;

 protected:
  void setOperationManager(std::shared_ptr<NuberoCoreOperationManager> manager);
  // Wires the manager and runs it on a detached thread of its own.
  void startManager(const platform::Value& request);
  NuberoCoreOperationsCoordinator& coordinator() { return coordinator_; }
  void setLastErrorDescription(std::string d);

 private:
  void setOperationDataObjectWithDict(const platform::Value& request);
  void initializeOpProgressDict();
  void applyRestoreLocation(const platform::Value& details);
  // The session log's line for a finished file's progress record.
  void logFinishedFileLine(const platform::Value& record);

  NuberoCoreOperationsCoordinator& coordinator_;
  bool loginDetailsRead_ = false;
  std::string profileName_;
  std::string serviceUser_;  // the request's; the user record's name when it has one
  std::shared_ptr<NuberoUserData> userObject_;
  std::shared_ptr<NuberoOperationLogsController> logsManager_;
  std::shared_ptr<::NuberoOperationDataModel> reportRecord_;
  int OperationType_ = 0;
  int OperationDetailedType_ = 0;
  platform::Value opProgressDict_ = platform::Value::dictionary();
  std::shared_ptr<NuberoOperationDataModel> opModelData_;
  bool notifySpecialFailureState_ = true;

  mutable std::mutex mutex_;
  std::shared_ptr<NuberoCoreOperationManager> operationManager_;
  std::optional<std::chrono::steady_clock::time_point> progressMsgTime_;
  std::string skipErrorStr_;
  std::string lastErrorDescription_;
};

// Operation types 0 and 1 and every other non-restore request.
class NuberoIntercativeBackupOperationController : public NuberoCoreOperationMainController {
 public:
  using NuberoCoreOperationMainController::NuberoCoreOperationMainController;
  void beginOperationWithDetails(const platform::Value& request) override;
  void initializeBackupManager();
  void checkDedupStatusForOnlineBackupFromPlist();

  void operationDidStartRetry() override;
  void operationDidCompleteEngineFileGeneration() override;
  void operationDidCompleteWithStatus(int status, const platform::Value& statusData) override;
  bool implementsRemoveSuccessFileEntries() const override { return true; }
  void removeSuccessFileEntries(const std::vector<std::string>& paths) override;

 private:
  platform::Value cdpRequest_;  // a protection run's request, handed back to protection at its end
};

// Operation types 2 and 3.
class NuberoInteractiveRestoreOperationController : public NuberoCoreOperationMainController {
 public:
  using NuberoCoreOperationMainController::NuberoCoreOperationMainController;
  void beginOperationWithDetails(const platform::Value& request) override;
  void initializeRestoreManager();

  void operationDidStartRetry() override;
  void operationDidCompleteEngineFileGeneration() override;
  void operationDidCompleteWithStatus(int status, const platform::Value& statusData) override;
};

}  // namespace operations
