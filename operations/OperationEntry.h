#pragma once
// The daemon's operation entry: start, pause, resume and stop requests of the desktop
// application, the monitor, the dashboard, the schedule runner and continuous protection, routed
// by their "actionType" to the coordinator; the stop helpers built on it. It keeps no state of
// its own. Any thread may call it.

#include <chrono>
#include <memory>
#include <string>

#include "daemon/DaemonSeams.h"
#include "platform/Value.h"

namespace operations {

class NuberoCoreOperationsCoordinator;
class NuberoCoreOperationMainController;

class OperationEntry : public OperationEntryService {
 public:
  explicit OperationEntry(NuberoCoreOperationsCoordinator& coordinator);

  bool receivedCoreOperationMessageWithDetails(const platform::Value& details) override;
  void bandwidthThrottleChanged(const platform::Value& details) override;
  void sendProgressForOngoingCoreOperationToUser(const std::string& user, const std::string& profile) override;
  void stopAllCoreOperationsForUser(const std::string& user, const std::string& profile) override;
  void stopBackupAndRestartEnumerationAndBackupWithDetails(const platform::Value& details) override;
  void updateBandwidthThrottleAfterSystemIdleForAllCurrentBackupOperation() override;
  void startScheduleOperationWithDetails(const platform::Value& details) override;
  void stopOperationForOpDetails(const platform::Value& details, int cancellationType) override;
  bool isQarnCDPBackupRunning(const platform::Value& details) override;
  void stopQarnCDPBackupOperationWithDetails(const platform::Value& details) override;

  bool startCDPBackupOperationWithDetails(const platform::Value& details) override;
  // False for a pause, resume or stop that found no running operation of its kind.
  bool performActionForOperation(int action, int startType, const platform::Value& details);
  void startCoreOperationWithDetails(const platform::Value& details, int startType);
  bool processExtraSettingsForOperationWithDetails(const platform::Value& details);
  void stopLocalBackupAndStartOnlineBackupForUserWithDetails(const platform::Value& details);
  bool doesOperationExistForUser(const std::string& user, const std::string& profile);
  bool doesBackupRestoreOperationExistForUser(const std::string& user, const std::string& profile);

 private:
  // How long a stop-and-restart after a deduplication-state change waits for the stopped backup.
  static constexpr std::chrono::milliseconds kDedupStateStopWait{4000};
  void waitForBackupToEnd(const std::string& user, const std::shared_ptr<NuberoCoreOperationMainController>& stopped,
                          std::chrono::milliseconds atMost);

  NuberoCoreOperationsCoordinator& coordinator_;
};

}  // namespace operations
