#pragma once
// The daemon-wide registry of running backups and restores: at most one of each kind ("Backup",
// "Restore") per service user, across all profiles of that user. It admits, refuses or queues
// start requests, records admitted jobs in the current-jobs file, relays stop and pause/resume
// requests to the controller of the user and kind, runs the completion sequence and starts the
// one request that may wait per user.
//
// Threads: any thread may call any member. One lock guards the two tables; it is never held while
// waiting or while calling into a controller (controllers call back in). A second backup waits
// for a free slot with three one-second checks: on the calling thread, or, when the caller is the
// main loop, on a global queue so the main loop never waits. Pending starts run on the main loop.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/DaemonSeams.h"
#include "platform/Value.h"

class UserDS;

namespace operations {

class NuberoCoreOperationMainController;

class NuberoCoreOperationsCoordinator : public CoordinatorService {
 public:
  using ControllerPtr = std::shared_ptr<NuberoCoreOperationMainController>;

  static NuberoCoreOperationsCoordinator& sharedCoordinator();
  // The process-wide instance as a shared pointer (for registration with the daemon).
  static std::shared_ptr<NuberoCoreOperationsCoordinator> sharedPointer();

  NuberoCoreOperationsCoordinator();
  ~NuberoCoreOperationsCoordinator() override;

  // ---- CoordinatorService ----
  void setDaemonController(NuberoDaemonController& controller) override;
  void manageSystemSleepForCoreOperations(PowerEvent event) override;
  void volumeUnmountNotificationForVolumeName(const std::string& path) override;
  bool doesOperationExistForUser(const std::string& user, int operationType) override;
  platform::Value getDetailsOfOngoingOperationForUser(const std::string& user, int operationType) override;
  bool didWakeSystemOnDate(const platform::Date& date) override;

  // The services the coordinator and its controllers call (the daemon's, or a test's).
  void setServices(const DaemonSeams* seams) { seams_.store(seams); }
  const DaemonSeams* services() const { return seams_.load(); }
  NuberoDaemonController* daemonController() const { return daemonController_.load(); }
  // The registry the controllers send through (the daemon-wide one unless set).
  void setRegistry(UserDS* registry) { registry_.store(registry); }
  UserDS& registry() const;
  // Tests: the pause between the checks of a waiting backup (1 s).
  void setWaitIntervalForTesting(std::chrono::milliseconds d) { waitInterval_ = d; }

  // ---- starts ----
  void startCoreOperationWithDetails(const platform::Value& request, int startType);
  void startOperationOncePreviousCancelledOperationCompletesWithDetails(const platform::Value& request);
  void startInteractiveOperationWithOperationDetails(const platform::Value& request);
  void startCDPInteractiveOperationWithOperationDetails(const platform::Value& request);

  // ---- relays ----
  // Both false when no operation of the request's kind runs for its service user.
  bool stopCoreOperationWithDetails(const platform::Value& request);
  bool pauseResumeCoreOperationWithPauseState(bool pause, const platform::Value& request, int startType);

  // ---- completion (from the controller) ----
  void operationCompletedWithOperationType(int operationType, const std::string& user);
  void processPreScheduleOperationCompletionWithData(const platform::Value& data);
  void scheduleOperationCompletedWithData(const platform::Value& data);
  // A scheduled job the entry refused to start goes back to the schedule runner as ended: the job
  // gets its next time and no scheduled job counts as running any more.
  void scheduledOperationNotStarted();
  // Tells continuous protection how a run it asked for ended (false: failed, cancelled, refused).
  void cdpBackupDidEnd(const platform::Value& request, bool succeeded);

  // ---- look-ups ----
  ControllerPtr getOperationControllerForUser(const std::string& user, int operationType) const;
  bool doesOperationExistForUser(const std::string& user, int operationType, const std::string& profile) const;
  bool isOperationRunning(const std::string& user, int operationType) const;
  std::optional<platform::Value> currentOperationDetailsForUser(const std::string& user, int operationType,
                                                                const std::string& profile) const;
  ControllerPtr getBackupOpControllerForUser(const std::string& user, const std::string& profile) const;
  std::vector<ControllerPtr> getAllBackupOperationController() const;
  std::vector<ControllerPtr> getAllOperationController() const;
  // The user's waiting request of that kind, if any.
  std::optional<platform::Value> pendingOperationForUser(const std::string& user, const std::string& kind) const;

  // ---- sleep ----
  bool shouldPreventSleepForOngoingInteractiveOperation();

  // Tests: forgets every controller and pending request.
  void resetForTesting();

 private:
  // Admits the request when its slot is free: records it and registers a new controller. The
  // caller then begins the controller outside the lock.
  ControllerPtr admitLocked(const platform::Value& request);
  void begin(const ControllerPtr& controller, const platform::Value& request);
  void refuse(const platform::Value& request);
  void waitAndAdmit(const platform::Value& request, int checksLeft);
  void checkForAnyPendingOperationForUser(const std::string& user, const std::string& kind);

  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, ControllerPtr>> userOperationControllers_;
  std::map<std::string, std::map<std::string, platform::Value>> pendingOperations_;
  std::atomic<NuberoDaemonController*> daemonController_{nullptr};
  std::atomic<const DaemonSeams*> seams_{nullptr};
  std::atomic<UserDS*> registry_{nullptr};
  std::chrono::milliseconds waitInterval_{1000};
};

}  // namespace operations
