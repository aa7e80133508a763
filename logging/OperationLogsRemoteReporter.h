#pragma once
// What the remote-management subsystem adds to the operation reports: live progress and status
// for the dashboard and the admin console. The reports call it through this interface; the
// subsystem registers its reporter at start-up (NuberoOperationLogsController::setRemoteReporter).
// Without one, nothing reaches the dashboard and shouldUpdateAccountDashboardLogs answers YES.

#include <cstdint>

#include "platform/Value.h"

class NuberoOperationLogsController;

class OperationLogsRemoteReporter {
 public:
  virtual ~OperationLogsRemoteReporter() = default;
  // Runs on a thread of its own from the start call; sends preparing-file-list progress until the
  // controller's stopUpdatingRemoteWithPreparingFileList is set, then returns.
  virtual void startUpdatingRemoteWithPreparingFileList(NuberoOperationLogsController& /*controller*/) {}
  // One progress record of the running operation ("progressData" of its progress message), from
  // the operation's threads; the reporter throttles.
  virtual void sendRemoteOperationProgressWithData(NuberoOperationLogsController& /*controller*/,
                                                   const platform::Value& /*progressData*/, bool /*enumCompleted*/) {}
  virtual void createDashboardLogs(NuberoOperationLogsController& /*controller*/) {}
  virtual void updateDashboardLogsWithProgress(NuberoOperationLogsController& /*controller*/, bool /*progress*/,
                                               std::int64_t /*status*/) {}
  virtual bool shouldUpdateAccountDashboardLogs(NuberoOperationLogsController& /*controller*/) { return true; }
  // Ends live progress; sets the controller's stopUpdatingRemoteWithPreparingFileList.
  virtual void completeUpdatingRemoteProgressChannel(NuberoOperationLogsController& /*controller*/) {}
  virtual void updateLastStatusInAdminConsoleLogs(NuberoOperationLogsController& /*controller*/) {}
  virtual void sendLastActivityStatusAdminNotification(NuberoOperationLogsController& /*controller*/) {}
};
