// The backup and restore operation controllers: manager choice and completion order.

#include "daemon/NuberoDaemonController.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/accounts/UserDS.h"
#include "operations/NuberoCoreOperationMainController.h"
#include "operations/NuberoCoreOperationsCoordinator.h"
#include "operations/OperationManagers.h"
#include "operations/OperationPaths.h"
#include "platform/Dispatch.h"
#include "platform/Text.h"

namespace operations {

using platform::Value;
namespace text = platform::text;

namespace {

// Shown when initializeBackupManager or initializeRestoreManager leaves no manager to run the
// operation.
constexpr const char* kNoManager = "Unable to continue the operation. \nReason: This kind of operation is not available.";
constexpr const char* kNoAccountDetails =
    "Unable to continue the operation. \nReason: No account details were found for this account. Sign in again.";

}  // namespace

// ---- backup -------------------------------------------------------------------------------

void NuberoIntercativeBackupOperationController::beginOperationWithDetails(const Value& request) {
  // The completion handler tests this copy for null to decide whether the coordinator hears that a
  // continuous run ended, so it is filled before any of the early returns below.
  if (request["operationStartType"].asInt() == NuberoOperationDataModel::kContinuous) cdpRequest_ = request;
  initializeOperationWithDetails(request);
  // The queued block owns a reference, so the controller lives until the start message is sent,
  // even if the run has ended by then. This needs a controller that is itself held by a
  // shared_ptr.
  std::shared_ptr<NuberoCoreOperationMainController> self = shared_from_this();
  platform::globalQueue().async([self] { self->sendStartTCPToClientForOperation(); });
  // Only an online backup (type 0) is stopped for missing account details; a local backup (type 1)
  // goes on without them.
  if (OperationType() == 0 && !hasAccountDetails()) {
    completeWithoutManager(kNoAccountDetails);
    return;
  }
  initializeBackupManager();
  if (!operationManager()) {
    completeWithoutManager(kNoManager);
    return;
  }
  startManager(request);
}

// Decides whether an online backup must walk the disk. A detailed type 0 run whose plist holds
// EnumerationStatus "0" sets the flag, and initializeBackupManager then picks Enumerate; with "1",
// or with no plist, the flag stays false and DBFetch is picked.
void NuberoIntercativeBackupOperationController::checkDedupStatusForOnlineBackupFromPlist() {
  NuberoOperationDataModel& m = *opModelData();
  // Cleared first, because the record may hold an earlier value and a plist that cannot be read
  // must count as false.
  m.setShouldEnumerateForOnlineBackup(false);
  std::optional<Value> status = readPlist(pathForKey("UserStatusForDedup", profileName(), serviceUser()));
  if (status && m.operationDetailedType() == 0 && (*status)["EnumerationStatus"].asString() == "0") {
    m.setShouldEnumerateForOnlineBackup(true);
  }
}

void NuberoIntercativeBackupOperationController::initializeBackupManager() {
  // Must come before the choice below, whose last branch reads the flag this call sets.
  checkDedupStatusForOnlineBackupFromPlist();
  const NuberoOperationDataModel& m = *opModelData();
  const int detailed = OperationDetailedType();
  // Stays empty until a rule matches, so an unknown detailed type is told apart from a real
  // choice.
  std::optional<ManagerKind> kind;
  if (detailed == 8 || detailed == 1) {
    kind = ManagerKind::Enumerate;
  } else if (detailed == 0) {
    // Server type 3 is tested first, so a continuous run on it also gets Rsync. Any other
    // continuous run ignores the dedup flag and goes by the user's type: 1 gives DBFetch, anything
    // else Enumerate. The flag counts only for the remaining start types.
    if (m.serverType() == 3) kind = ManagerKind::Rsync;
    else if (m.operationStartType() == NuberoOperationDataModel::kContinuous)
      kind = coordinator().registry().typeOfUser(serviceUser()) == 1 ? ManagerKind::DBFetch : ManagerKind::Enumerate;
    else kind = m.shouldEnumerateForOnlineBackup() ? ManagerKind::Enumerate : ManagerKind::DBFetch;
  }
  // Detailed type 9, for example, matches no rule. Returning without setting a manager lets
  // beginOperationWithDetails finish the run with kNoManager.
  if (!kind) {
    writeTraceWithString(text::format("No backup manager for detailed type %@", {std::to_string(detailed)}), true);
    return;
  }
  if (*kind == ManagerKind::Enumerate) writeTraceWithString("Initializing Enumerate type Backup Manager", true);
  if (*kind == ManagerKind::DBFetch) writeTraceWithString("Initializing DB Fetch type Backup Manager", true);
  setOperationManager(makeOperationManager(*kind));
}

void NuberoIntercativeBackupOperationController::operationDidStartRetry() { sendTCPMessageWithData(progressMessage(3)); }

void NuberoIntercativeBackupOperationController::operationDidCompleteEngineFileGeneration() {
  writeTraceWithString("Completed engine file generation", true);
  sendTCPMessageWithData(progressMessage(2));
}

void NuberoIntercativeBackupOperationController::removeSuccessFileEntries(const std::vector<std::string>& paths) {
  logsManager().removeSuccessFileEntries(paths);
}

// Ends a backup in a fixed order: schedule hand-back, quota, log files, index notice, shutdown
// answer, continuous-run notice, and last the common completion. The message is built once at the
// top and later goes into the log files.
void NuberoIntercativeBackupOperationController::operationDidCompleteWithStatus(int status, const Value& statusData) {
  writeTraceWithString(text::format("Operation Did Complete With Status %@", {std::to_string(status)}), true);
  Value message = completionMessage(status, statusData);
  const NuberoOperationDataModel& m = *opModelData();
  const bool scheduled = m.operationStartType() == NuberoOperationDataModel::kScheduled;
  bool powerOff = false;
  if (scheduled) {
    // An empty dictionary means no restart is asked for; the key is added only for the
    // cancellation types tested below.
    Value handBack = Value::dictionary();
    const int cancel = m.operationCancellationType();
    // These cancellation types ask for the schedule to run again and leave powerOff false, so the
    // machine is not shut down with work still due. Type 4 gives shouldRestartSchedule 1 and no
    // power off; type 0 gives no restart and the user's own setting.
    if (cancel == 3 || cancel == 4 || cancel == 5 || cancel == 9) {
      handBack.set("shouldRestartSchedule", 1);
    } else {
      powerOff = isAutomaticPowerOffOnScheduleJobCompletionSetingEnbaled();
    }
    // Stored before taskCompleteStatusUpadateInAllLogFiles runs, so the log model already holds
    // this run's value when the status is written.
    logsManager().logsDataModel()->setIsPowerOffAfterScheduleJobCompletion(powerOff);
    coordinator().processPreScheduleOperationCompletionWithData(handBack);
  }
  // Only an online backup takes the quota from the engine's statistics; a local one goes through
  // the daemon's periodic check below.
  if (OperationType() == 0) {
    const double quota = statusData["statsData"]["totalQuotaSize"].asReal();
    writeTraceWithString(text::format("Added quota details with size:%@", {std::to_string(quota)}), true);
    updateQuotaDetails(quota);
  }
  // The desktop application reports a local backup's size itself while it runs.
  if (OperationType() == 1 && processIDsForUserName(HVLocalizedString("ApplicationName"), profileName()) == 0) {
    // Without a daemon controller the upload is skipped and completion carries on.
    if (NuberoDaemonController* daemon = coordinator().daemonController())
      daemon->seams().periodicCheck->uploadLocalBackupQuotaForUser(serviceUser(), profileName());
  }
  // The status goes into the logs before the coordinator is told about shutting down, so a power
  // off cannot come ahead of this call.
  taskCompleteStatusUpadateInAllLogFiles(status, message);
  // The file-index cycle brings the online file index up to date after the backup.
  if (OperationType() == 0 && OperationDetailedType() == 0) {
    if (NuberoDaemonController* daemon = coordinator().daemonController())
      daemon->seams().indexDatabases->notifyDaemonWithOpCode("bckp", m.operationSet(), serviceUser(), profileName());
  }
  // The second of two calls to the coordinator for a scheduled run: the first handed back the
  // restart wish, this one carries the power-off decision.
  if (scheduled) coordinator().scheduleOperationCompletedWithData(Value::dictionary({{"shouldShutDown", powerOff}}));
  // A protection run that did not complete gives its paths back for the next tick.
  if (!cdpRequest_.isNull()) coordinator().cdpBackupDidEnd(cdpRequest_, status == 0);
  processOperationCompletion();
}

// ---- restore ------------------------------------------------------------------------------

void NuberoInteractiveRestoreOperationController::beginOperationWithDetails(const Value& request) {
  initializeOperationWithDetails(request);
  std::shared_ptr<NuberoCoreOperationMainController> self = shared_from_this();
  platform::globalQueue().async([self] { self->sendStartTCPToClientForOperation(); });
  // Only an online restore (type 2) needs account details; a local restore (type 3) passes this
  // test without them.
  if (OperationType() == 2 && !hasAccountDetails()) {
    completeWithoutManager(kNoAccountDetails);
    return;
  }
  initializeRestoreManager();
  if (!operationManager()) {
    completeWithoutManager(kNoManager);
    return;
  }
  startManager(request);
}

// A restore has one manager kind whatever its detailed type, so there is no choice to make as
// there is for a backup.
void NuberoInteractiveRestoreOperationController::initializeRestoreManager() {
  setOperationManager(makeOperationManager(ManagerKind::Restore));
}

void NuberoInteractiveRestoreOperationController::operationDidStartRetry() {
  writeTraceWithString("Start retry", true);
  sendTCPMessageWithData(progressMessage(3));
}

void NuberoInteractiveRestoreOperationController::operationDidCompleteEngineFileGeneration() {
  writeTraceWithString("Complete engine file generation", true);
  sendTCPMessageWithData(progressMessage(2));
}

// Follows the backup's order, but adds the restore location to the message first and has no quota,
// index or continuous-run step.
void NuberoInteractiveRestoreOperationController::operationDidCompleteWithStatus(int status, const Value& statusData) {
  writeTraceWithString("Complete with status", true);
  Value message = completionMessage(status, statusData);
  const NuberoOperationDataModel& m = *opModelData();
  if ((OperationDetailedType() == 6 || OperationDetailedType() == 7) && m.versionModel().versionRestoreType() == 1) {
    // The location comes from the manager's engine arguments, so it is left out when the run ended
    // before a manager existed.
    if (auto manager = operationManager()) {
      Value data = message["operationData"];
      data.set("restoreLocation", manager->opEngineArguments()["MRestoreLocation"]);
      // The changed dictionary is put back under its key, so the log update below receives the
      // location along with the rest of the message.
      message.set("operationData", data);
    }
  }
  const bool scheduled = m.operationStartType() == NuberoOperationDataModel::kScheduled;
  bool powerOff = false;
  if (scheduled) {
    powerOff = isAutomaticPowerOffOnScheduleJobCompletionSetingEnbaled();
    logsManager().logsDataModel()->setIsPowerOffAfterScheduleJobCompletion(powerOff);
    // A restore hands back an empty dictionary for every cancellation type, so it never asks for
    // the schedule to restart.
    coordinator().processPreScheduleOperationCompletionWithData(Value::dictionary());
  }
  taskCompleteStatusUpadateInAllLogFiles(status, message);
  // Runs before the coordinator gets the shutdown answer, so the permission change is not left
  // until after a power off was requested. It applies only to an online restore with server type
  // 3.
  if (OperationType() == 2 && m.serverType() == 3) changePermissionForRestoreLocationRecursively();
  if (scheduled) coordinator().scheduleOperationCompletedWithData(Value::dictionary({{"shouldShutDown", powerOff}}));
  processOperationCompletion();
}

}  // namespace operations
