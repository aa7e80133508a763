/*
 * Receives start, pause, resume and stop requests for backups and restores and passes them to the
 * coordinator. A start first clears conflicting backups out of the way; if it had to stop one, the
 * new operation is left with the coordinator until the cancelled one has completed. Stops issued
 * from here all go through one helper that builds a fresh stop request with a cancel type. The
 * rest answers whether operations exist, forwards throttle and progress requests, and restarts a
 * backup together with its file enumeration. The class holds no operation state of its own: each
 * call asks the coordinator anew.
 */
#include "operations/OperationEntry.h"

#include <chrono>
#include <thread>

#include "daemon/NuberoDaemonController.h"
#include "foundation/accounts/UserDS.h"
#include "logging/HVBackupProgressLogger.h"
#include "operations/NuberoCoreOperationMainController.h"
#include "operations/NuberoCoreOperationsCoordinator.h"
#include "platform/Json.h"
#include "platform/Text.h"

namespace operations {

using platform::Value;
namespace text = platform::text;

namespace {

void trace(const std::string& line) { HVBackupProgressLogger::progressLogger().logInteractiveTrace(line, true); }

}  // namespace

OperationEntry::OperationEntry(NuberoCoreOperationsCoordinator& coordinator) : coordinator_(coordinator) {}

bool OperationEntry::receivedCoreOperationMessageWithDetails(const Value& details) {
  trace(text::format("Received Message related top core operation from client With details %@",
                     {platform::json::serialize(details)}));
  return performActionForOperation(static_cast<int>(details["actionType"].asInt()),
                            static_cast<int>(details["operationStartType"].asInt()), details);
}

// The outcome is dropped, so a scheduled start that is refused is visible only in the trace and
// through the coordinator's notification.
void OperationEntry::startScheduleOperationWithDetails(const Value& details) {
  performActionForOperation(static_cast<int>(details["actionType"].asInt()),
                            static_cast<int>(details["operationStartType"].asInt()), details);
}

// Reports true whatever the action's own result was.
bool OperationEntry::startCDPBackupOperationWithDetails(const Value& details) {
  performActionForOperation(static_cast<int>(details["actionType"].asInt()),
                            static_cast<int>(details["operationStartType"].asInt()), details);
  return true;
}

// Pause, resume and stop return the coordinator's answer. A start returns true even when it was
// refused or postponed, and so does an unknown action number, which does nothing.
bool OperationEntry::performActionForOperation(int action, int startType, const Value& details) {
  HVBackupProgressLogger& log = HVBackupProgressLogger::progressLogger();
  log.logScheduleTrace("========== Inside performActionForOperation ========", true);
  switch (action) {
    case 0:
      log.logScheduleTrace("========== Inside EStartAction ========", true);
      trace("Perform action: Start for operation");
      startCoreOperationWithDetails(details, startType);
      break;
    case 1:
      trace("Perform action: Pause for operation");
      return coordinator_.pauseResumeCoreOperationWithPauseState(true, details, startType);
    case 2:
      trace("Perform action: Resume for operation");
      return coordinator_.pauseResumeCoreOperationWithPauseState(false, details, startType);
    case 3:
      trace("Perform action: Stop for operation");
      return coordinator_.stopCoreOperationWithDetails(details);
    default:
      break;
  }
  return true;
}

void OperationEntry::startCoreOperationWithDetails(const Value& details, int startType) {
  // A profile the dashboard blocked runs no scheduled job until its account signs in again.
  if (startType == 1 && coordinator_.registry().profileBlockStatus().count(details["profileName"].asString())) {
    trace(text::format("Scheduled operation refused: profile %@ is blocked", {details["profileName"].asString()}));
    // Left in progress, the job would never come due again, nor would any other scheduled job.
    coordinator_.scheduledOperationNotStarted();
    return;
  }
  // False means that a conflicting backup was just told to stop. Starting at once would meet it
  // still running, so the request is queued behind its completion instead.
  if (processExtraSettingsForOperationWithDetails(details)) {
    coordinator_.startCoreOperationWithDetails(details, startType);
  } else {
    coordinator_.startOperationOncePreviousCancelledOperationCompletesWithDetails(details);
  }
}

// Returns true if the operation may start now, false if a stop was issued for a running backup and
// the start has to wait for it.
bool OperationEntry::processExtraSettingsForOperationWithDetails(const Value& details) {
  bool result = true;
  for (const Value& v : details["operationData"]["extraOperationSetting"].asArray()) {
    // A 0 in the settings list asks for the local backup to make room for the online one. Other
    // values have no effect here.
    if (v.toInt() == 0) {
      stopLocalBackupAndStartOnlineBackupForUserWithDetails(details);
      result = false;
    }
  }
  // Skipped if a stop was already issued above. A request that names no operation type is not
  // taken for a backup, and restores (2 and 3) leave the running continuous backup alone.
  if (details.contains("operationType") && result) {
    const std::int64_t type = details["operationType"].asInt();
    if ((type == 0 || type == 1) && isQarnCDPBackupRunning(details)) {
      stopQarnCDPBackupOperationWithDetails(details);
      result = false;
    }
  }
  return result;
}

void OperationEntry::stopLocalBackupAndStartOnlineBackupForUserWithDetails(const Value& details) {
  trace("Stop Local Backup And Start Online Backup");
  stopOperationForOpDetails(Value::dictionary({{"operationType", 1},
                                               {"profileName", details["profileName"]},
                                               {"userName", details["userName"]}}),
                            6);
}

// Builds the stop request from scratch, so callers may pass the details of a start: the identity
// and type are taken over, while operationData is replaced by the cancel type alone. Returns once
// the coordinator has been asked; the operation may still be winding down.
void OperationEntry::stopOperationForOpDetails(const Value& details, int cancellationType) {
  trace(text::format("stop backup operation for OpDetails %@", {platform::json::serialize(details)}));
  Value stop = Value::dictionary({{"profileName", details["profileName"]},
                                  {"userName", details["userName"]},
                                  {"operationType", details["operationType"]}});
  // Copied only when given, so a caller that knows just the user, profile and type does not send
  // empty values for the rest.
  for (const char* key : {"operationStartType", "serverType", "operationDetailedType"}) {
    if (details.contains(key)) stop.set(key, details[key]);
  }
  stop.set("actionType", 3);
  stop.set("operationData", Value::dictionary({{"cancelType", cancellationType}}));
  coordinator_.stopCoreOperationWithDetails(stop);
}

// Start type 2 marks the continuous backup; 0 is interactive and 1 scheduled. No backup controller
// for this user and profile means false.
bool OperationEntry::isQarnCDPBackupRunning(const Value& details) {
  auto c = coordinator_.getBackupOpControllerForUser(details["userName"].asString(), details["profileName"].asString());
  return c && c->opModelData()->operationStartType() == 2;
}

void OperationEntry::stopQarnCDPBackupOperationWithDetails(const Value& details) {
  // Asked again although the caller has just checked, because the backup may have ended in
  // between, leaving nothing to stop.
  if (!isQarnCDPBackupRunning(details)) return;
  trace("Stopping Qarn CDP backup operation");
  stopOperationForOpDetails(Value::dictionary({{"operationType", 0},
                                               {"profileName", details["profileName"]},
                                               {"userName", details["userName"]},
                                               {"operationStartType", 2},
                                               {"operationDetailedType", 0},
                                               {"serverType", 0}}),
                            6);
  trace("Stopped Qarn CDP backup operation");
}

void OperationEntry::bandwidthThrottleChanged(const Value& details) {
  if (auto c = coordinator_.getBackupOpControllerForUser(details["userName"].asString(), details["profileName"].asString())) {
    c->bandwidthThrottleChanged();
  }
}

void OperationEntry::updateBandwidthThrottleAfterSystemIdleForAllCurrentBackupOperation() {
  for (const auto& c : coordinator_.getAllBackupOperationController()) c->bandwidthThrottleChanged();
}

void OperationEntry::sendProgressForOngoingCoreOperationToUser(const std::string& user, const std::string&) {
  // Covers only the online backup (0) and the online restore (2). The profile argument is not
  // used: the operation is looked up by user and type.
  for (int type : {0, 2}) {
    if (auto c = coordinator_.getOperationControllerForUser(user, type)) c->resendLastProgress();
  }
}

void OperationEntry::stopAllCoreOperationsForUser(const std::string& user, const std::string& profile) {
  for (int type : {0, 1, 2, 3}) {
    auto c = coordinator_.getOperationControllerForUser(user, type);
    // The lookup goes by user and type alone, so it can return another profile's operation, which
    // must keep running.
    if (!c || c->profileName() != profile) continue;
    trace(text::format("Stopping Operation %@ on device delete", {std::to_string(type)}));
    stopOperationForOpDetails(Value::dictionary({{"operationType", type}, {"profileName", profile}, {"userName", user}}), 8);
  }
}

// Stops the user's online backup where that is allowed, applies pending deduplication changes,
// starts the enumeration and then queues the backup again. The order matters: the stop comes
// before the account's type changes, and the enumeration is requested before the backup is. With
// no backup to stop, the enumeration still runs but nothing is queued.
void OperationEntry::stopBackupAndRestartEnumerationAndBackupWithDetails(const Value& details) {
  const std::string user = details["userName"].asString();
  const int cancelType = static_cast<int>(details["cancelType"].asInt());
  NuberoDaemonController* daemon = coordinator_.daemonController();
  std::optional<Value> restart;
  int start = 0;
  if (auto c = coordinator_.getOperationControllerForUser(user, 0)) {
    const NuberoOperationDataModel& m = *c->opModelData();
    start = m.operationStartType();
    // A continuous backup (start type 2) is stopped only for a user of type 1. Detailed type 1 and
    // operation type 1 are left running in all cases.
    const bool stoppable = (start != 2 || coordinator_.registry().typeOfUser(user) == 1) &&
                           m.operationDetailedType() != 1 && m.operationType() != 1;
    if (stoppable) {
      std::string profile = details["profileName"].asString();
      // With cancel type 9 the running backup's own profile wins over the requested one. If "bob"
      // is backing up and the request names "alice", both the stop and the restart go to "bob";
      // with another cancel type they go to "alice".
      if (cancelType == 9 && !c->profileName().empty() && c->profileName() != profile) profile = c->profileName();
      restart = Value::dictionary({{"operationType", 0},
                                   {"profileName", profile},
                                   {"userName", user},
                                   {"operationStartType", start},
                                   {"operationDetailedType", m.operationDetailedType()},
                                   {"serverType", m.serverType()}});
      trace("Stop Backup And Restart Enumeration And Backup");
      // The same dictionary serves the stop now and the restart below, so both name the same
      // profile, start type and server type.
      stopOperationForOpDetails(*restart, cancelType);
      // After a change of the deduplication state the stopped backup ends before its database
      // is emptied under it.
      if (daemon && daemon->isDedupStateChanged()) waitForBackupToEnd(user, c, kDedupStateStopWait);
    }
  }
  if (daemon) {
    // Cleared only after the wait above has read it; clearing it earlier would let the code go on
    // while the old backup is still ending.
    daemon->setIsDedupStateChanged(false);
    if (daemon->shouldUpdateUserType()) {
      UserDS& registry = coordinator_.registry();
      // The registry's permission to change the deduplication type is open just around this one
      // call and closed again right after it.
      registry.setShouldUpdateDedupType(true);
      registry.setUserType(kUserTypeDedupByAccount, user);
      registry.setShouldUpdateDedupType(false);
      daemon->setShouldUpdateUserType(false);
    }
  }
  if (const DaemonSeams* s = coordinator_.services()) {
    // Cancel type 9 restarts the enumeration by user alone; any other type starts one for the
    // requested profile's online backup set.
    if (cancelType == 9) {
      s->enumeration->reStartEnumerationForUser(user);
    } else {
      s->enumeration->startEnumeration(Value::dictionary(
          {{"Username", user}, {"Profile", details["profileName"]}, {"BackupsetType", "Online"}}));
    }
  }
  // Only a backup the user started is queued again here. One with start type 1 (scheduled) or 2
  // (continuous) is stopped without being restarted by this method.
  if (restart && start != 1 && start != 2) coordinator_.startOperationOncePreviousCancelledOperationCompletesWithDetails(*restart);
}

// Blocks the calling thread, polling every 50 ms, until the coordinator no longer returns this
// very controller or the time is up. A timeout is not reported, so the caller carries on either
// way. Holding the stopped controller keeps its address from being reused, so a newer backup
// cannot be mistaken for it.
void OperationEntry::waitForBackupToEnd(const std::string& user,
                                        const std::shared_ptr<NuberoCoreOperationMainController>& stopped,
                                        std::chrono::milliseconds atMost) {
  const auto deadline = std::chrono::steady_clock::now() + atMost;
  while (coordinator_.getOperationControllerForUser(user, 0) == stopped && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

bool OperationEntry::doesOperationExistForUser(const std::string& user, const std::string& profile) {
  for (int type : {0, 1, 2, 3}) {
    if (coordinator_.doesOperationExistForUser(user, type, profile)) return true;
  }
  return false;
}

// Narrower than the check above: an online restore counts, and a backup counts only if it is
// interactive (0) or scheduled (1). A running continuous backup alone gives false.
bool OperationEntry::doesBackupRestoreOperationExistForUser(const std::string& user, const std::string& profile) {
  if (coordinator_.doesOperationExistForUser(user, 2, profile)) return true;
  auto c = coordinator_.getBackupOpControllerForUser(user, profile);
  if (!c) return false;
  const int start = c->opModelData()->operationStartType();
  return start == 0 || start == 1;
}

}  // namespace operations
