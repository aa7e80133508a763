/*
 * Keeps the running operations, at most one controller for each user and kind, such as "Backup" or
 * "Restore", and decides what happens to a start that finds its place taken. A start is admitted
 * under the lock, recorded in the current-jobs file and then begun with the lock released;
 * otherwise it waits, is refused, or is parked as a pending request. Stop and pause requests are
 * passed to the controller found for the user. On completion the controller is removed first and
 * the parked request started afterwards, since that needs the free place. One mutex guards both
 * the running and the pending map, and calls into running controllers are made without holding it.
 */
#include "operations/NuberoCoreOperationsCoordinator.h"

#include <malloc.h>

#include <thread>

#include "daemon/NuberoDaemonController.h"
#include "foundation/accounts/AccountNames.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/accounts/UserDS.h"
#include "logging/HVBackupProgressLogger.h"
#include "operations/CurrentJobsFile.h"
#include "operations/NuberoCoreOperationMainController.h"
#include "operations/OperationPaths.h"
#include "platform/Dispatch.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/Power.h"
#include "platform/Text.h"

namespace operations {

using platform::Value;
namespace text = platform::text;

namespace {

void trace(const std::string& line) { HVBackupProgressLogger::progressLogger().logInteractiveTrace(line, true); }

std::string describe(const Value& v) { return platform::json::serialize(v); }

int intOf(const Value& request, const char* key) { return static_cast<int>(request[key].asInt()); }

}  // namespace

// Built on the first call; the language makes the initialisation of a local static thread-safe.
// The shared pointer is handed out for callers that need to hold on to the object.
std::shared_ptr<NuberoCoreOperationsCoordinator> NuberoCoreOperationsCoordinator::sharedPointer() {
  static std::shared_ptr<NuberoCoreOperationsCoordinator> instance = std::make_shared<NuberoCoreOperationsCoordinator>();
  return instance;
}

NuberoCoreOperationsCoordinator& NuberoCoreOperationsCoordinator::sharedCoordinator() { return *sharedPointer(); }

NuberoCoreOperationsCoordinator::NuberoCoreOperationsCoordinator() = default;
NuberoCoreOperationsCoordinator::~NuberoCoreOperationsCoordinator() = default;

// A registry that has been set takes precedence; without one the process-wide UserDS object is
// used.
UserDS& NuberoCoreOperationsCoordinator::registry() const {
  UserDS* r = registry_.load();
  return r ? *r : UserDS::userDsObject();
}

// Only addresses are stored, so the daemon controller and its seams must outlive their use here.
void NuberoCoreOperationsCoordinator::setDaemonController(NuberoDaemonController& controller) {
  daemonController_.store(&controller);
  seams_.store(&controller.seams());
}

// ---- starts -------------------------------------------------------------------------------

void NuberoCoreOperationsCoordinator::startCoreOperationWithDetails(const Value& request, int startType) {
  // The start type is the index into this table, so the range check below has to come before the
  // table is read.
  static const char* names[] = {"InteractiveStartType", "ScheduleStartType", "Qarn CDPStartType", "CDPDedupStartType"};
  if (startType < 0 || startType > 3) return;
  // Whichever road the request came by, its names become path components.
  if (!AccountNames::namesArePlain(request)) {
    trace("Refused an operation whose profile, service user or device is not one plain name");
    return;
  }
  trace(text::format("Start Core Operation with type: %@", {names[startType]}));
  // The two roads differ when the place is taken: type 3 parks its request, while types 0 to 2
  // wait for the place or are refused.
  if (startType == 3) startCDPInteractiveOperationWithOperationDetails(request);
  else startInteractiveOperationWithOperationDetails(request);
}

// The caller must hold mutex_, so that the test for a free place and the insertion form one step
// and two simultaneous starts cannot both succeed. Null means the place is taken, and then neither
// the jobs file nor the map has been changed.
NuberoCoreOperationsCoordinator::ControllerPtr NuberoCoreOperationsCoordinator::admitLocked(const Value& request) {
  const std::string user = request["userName"].asString();
  const int type = intOf(request, "operationType");
  const std::string kind = kindForOperationType(type);
  if (userOperationControllers_[user].count(kind)) return nullptr;
  // The job recorded here is taken out again by operationCompletedWithOperationType.
  CurrentJobsFile::addJob(request);
  ControllerPtr controller;
  // Kinds other than "Restore" get the backup controller.
  if (kind == "Restore") controller = std::make_shared<NuberoInteractiveRestoreOperationController>(*this);
  else controller = std::make_shared<NuberoIntercativeBackupOperationController>(*this);
  userOperationControllers_[user][kind] = controller;
  return controller;
}

// Call this with mutex_ released: an operation that ends during this call reports back to
// operationCompletedWithOperationType, which locks the same mutex.
void NuberoCoreOperationsCoordinator::begin(const ControllerPtr& controller, const Value& request) {
  controller->beginOperationWithDetails(request);
}

void NuberoCoreOperationsCoordinator::refuse(const Value& request) {
  trace(text::format("Cannot start operation with details : %@ , as already an operation exist", {describe(request)}));
  // The requester learns that its start did not happen.
  const int start = intOf(request, "operationStartType");
  // Start type 2 came from the CDP controller, which is told of the failure directly; no progress
  // message is sent for it.
  if (start == 2) {
    cdpBackupDidEnd(request, false);
    return;
  }
  // Shaped like the last message of a failed run, progressType 6 with completionStatus 1, so a
  // listener that waits for the end gets one. isRefused tells it apart from a run that started and
  // then failed.
  Value message = Value::dictionary(
      {{"type", "operationProgress"},
       {"operationType", request["operationType"]},
       {"operationDetailedType", request["operationDetailedType"]},
       {"operationStartType", start},
       {"userName", request["userName"]},
       {"profileName", request["profileName"]},
       {"progressType", 6},
       {"operationData",
        Value::dictionary({{"completionStatus", 1},
                           {"isRefused", true},
                           {"errorString", "Unable to start the operation. \nReason: Another operation of the same kind "
                                           "is running for this account."}})}});
  registry().sendData(message, NuberoCoreOperationMainController::kProgressTag, std::nullopt,
                      request["userName"].asString());
  // A scheduled start, type 1, is also announced to the account's monitors.
  if (start == 1)
    registry().sendToAccountMonitors(message, NuberoCoreOperationMainController::kProgressTag,
                                     request["profileName"].asString(), request["userName"].asString());
}

// Tries once under the lock. If the place is taken, types 2 and 3 are refused at once, and the
// others get three more tries, each after a pause of waitInterval_, before they are refused too.
void NuberoCoreOperationsCoordinator::startInteractiveOperationWithOperationDetails(const Value& request) {
  const int type = intOf(request, "operationType");
  ControllerPtr controller;
  bool taken = false;
  {
    std::lock_guard lock(mutex_);
    controller = admitLocked(request);
    taken = !controller;
  }
  if (taken) {
    if (type == 2 || type == 3) {
      refuse(request);
      return;
    }
    if (platform::mainQueue().isCurrent()) {
      // The main loop never waits: the checks run on a global queue.
      platform::after(waitInterval_, platform::globalQueue(), [this, request] { waitAndAdmit(request, 3); });
      return;
    }
    // Off the main queue the calling thread itself is held, for up to three intervals if the place
    // stays taken.
    std::this_thread::sleep_for(waitInterval_);
    waitAndAdmit(request, 3);
    return;
  }
  trace(text::format("------------------Starting Operation With type %@-----------------------",
                     {detailedTypeName(intOf(request, "operationDetailedType"))}));
  begin(controller, request);
}

// One check after a pause; `checksLeft` counts this one.
void NuberoCoreOperationsCoordinator::waitAndAdmit(const Value& request, int checksLeft) {
  ControllerPtr controller;
  {
    // The lock covers a single check and is free during the pauses; otherwise the running
    // operation could not remove itself and the wait would be pointless.
    std::lock_guard lock(mutex_);
    controller = admitLocked(request);
  }
  if (controller) {
    trace(text::format("------------------Starting Operation With type %@-----------------------",
                       {detailedTypeName(intOf(request, "operationDetailedType"))}));
    begin(controller, request);
    return;
  }
  // Called with 3, the function checks with 3, 2 and 1 left and refuses after the last one, so no
  // pause follows the final check.
  if (checksLeft <= 1) {
    refuse(request);
    return;
  }
  std::this_thread::sleep_for(waitInterval_);
  waitAndAdmit(request, checksLeft - 1);
}

// Never waits and never refuses. When the user already has an operation of this kind, the request
// is parked and started by checkForAnyPendingOperationForUser once that one completes.
void NuberoCoreOperationsCoordinator::startCDPInteractiveOperationWithOperationDetails(const Value& request) {
  const std::string user = request["userName"].asString();
  const std::string kind = kindForOperationType(intOf(request, "operationType"));
  ControllerPtr controller;
  {
    std::lock_guard lock(mutex_);
    if (userOperationControllers_[user].count(kind)) {
      trace("Cannot start dedup cdp operation as already an operation for same user going");
      auto& pending = pendingOperations_[user];
      // The request parked first stays and the later one is dropped, unlike in
      // startOperationOncePreviousCancelledOperationCompletesWithDetails, where the newest
      // replaces it.
      if (pending.count(kind)) {
        trace(text::format("Not adding dedup cdp operation in pending operation as already an operation exist with same "
                           "user operation details %@ ",
                           {describe(Value(platform::Dictionary(pending.begin(), pending.end())))}));
      } else {
        // Assigns the user's whole pending map, so exactly one request is parked for the user
        // afterwards.
        pendingOperations_[user] = {{kind, request}};
        trace("Added dedup cdp operation in pending operation");
      }
      return;
    }
    CurrentJobsFile::addJob(request);
    controller = std::make_shared<NuberoIntercativeBackupOperationController>(*this);
    userOperationControllers_[user]["Backup"] = controller;
  }
  trace(text::format("--------------------Initate CDP Timer backup for user: %@---------------------------", {user}));
  begin(controller, request);
}

// Used to restart after a cancel. While the cancelled operation is still registered the new
// request is parked, replacing what was parked for the user; otherwise it starts straight away.
void NuberoCoreOperationsCoordinator::startOperationOncePreviousCancelledOperationCompletesWithDetails(const Value& request) {
  const std::string user = request["userName"].asString();
  const std::string kind = kindForOperationType(intOf(request, "operationType"));
  {
    std::lock_guard lock(mutex_);
    auto it = userOperationControllers_.find(user);
    if (it != userOperationControllers_.end() && it->second.count(kind)) {
      trace(text::format("Cannot restart Intercative backup operation as previous backup still not complemeted So adding "
                         "into pending operation with data %@",
                         {describe(request)}));
      pendingOperations_[user] = {{kind, request}};
      return;
    }
  }
  trace(text::format("Restarting Intercative backup operation as previous one cancelled with data %@", {describe(request)}));
  // The lock is already released, as the start takes it again. Should another start get in
  // between, this one is treated like an ordinary start that finds its place taken.
  startInteractiveOperationWithOperationDetails(request);
}

// ---- relays -------------------------------------------------------------------------------

bool NuberoCoreOperationsCoordinator::stopCoreOperationWithDetails(const Value& request) {
  // The look-up returns a shared pointer, which keeps the controller alive during the call even if
  // the operation completes and is removed meanwhile. The result says whether a controller was
  // found, not whether the operation has stopped.
  ControllerPtr c = getOperationControllerForUser(request["userName"].asString(), intOf(request, "operationType"));
  if (c) c->cancelOperationWithDetails(request);
  return c != nullptr;
}

// Works like the stop relay: true means that a controller received the request. The last parameter
// is not used.
bool NuberoCoreOperationsCoordinator::pauseResumeCoreOperationWithPauseState(bool pause, const Value& request, int) {
  ControllerPtr c = getOperationControllerForUser(request["userName"].asString(), intOf(request, "operationType"));
  if (c) c->pauseResumeOperationWithPauseState(pause, request);
  return c != nullptr;
}

// ---- completion ---------------------------------------------------------------------------

void NuberoCoreOperationsCoordinator::operationCompletedWithOperationType(int operationType, const std::string& user) {
  const std::string kind = kindForOperationType(operationType);
  // This reference keeps the controller alive after it is erased from the map below. It is null if
  // nothing was registered, and the steps that need its data are then skipped.
  ControllerPtr controller = getOperationControllerForUser(user, operationType);
  // Start type 1 is a scheduled run.
  const bool scheduled = controller && controller->opModelData()->operationStartType() == 1;

  const std::string softLink = text::standardizePath(text::format(HVLocalizedString("RootUserFolder"), {user})) +
                               "/tempSoftLink.plist";
  // A missing file or a zero flag skips the whole block and leaves the file alone.
  if (std::optional<Value> v = readPlist(softLink); v && (*v)["isSoftLinkPresent"].asInt() != 0) {
    const std::string retry = "Connection Failed. Unable to connect to the server. Try later";
    // The text must match the controller's last error exactly. After this connection failure the
    // index is left as it is; other outcomes have it fetched again.
    if (controller && controller->lastErrorDescription() == retry) {
      trace(text::format("---------Received Network retry for user: %@----------", {user}));
    } else {
      // The repository index is downloaded again.
      if (const DaemonSeams* s = services(); s && controller) {
        s->serverIndex->recreateRepoDBPostBackupCompletionWithProfile(controller->profileName());
      }
    }
    // Removed after either branch, so that the next completion for this user does not act on the
    // same marker again.
    platform::fileio::removeFile(softLink);
  }

  // Done while the place is still taken. After the erase below a new start could record its own
  // job, and this removal might then hit that one.
  if (controller) CurrentJobsFile::removeJob(user, controller->opModelData()->operationDetailedType());
  if (scheduled) {
    if (const DaemonSeams* s = services()) s->scheduleRunner->resetSchedulerFlagOnScheduleOperationCompletion();
  }
  // A dedup account's online backup: the protection changes parked while it ran are merged now.
  // The account's kind is the one it ran with, taken before the operation leaves the list.
  std::optional<std::string> onlineBackupProfile;
  // All conditions must hold: a backup with detailed type 0, of an account whose type is not 0.
  // The profile name doubles as the flag for the step after the removal.
  if (kind == "Backup" && controller && controller->opModelData()->operationDetailedType() == 0 &&
      registry().typeOfUser(user) != 0) {
    onlineBackupProfile = controller->profileName();
  }
  {
    // Frees the place. A user left without operations is removed from the outer map as well, so it
    // holds no empty entries.
    std::lock_guard lock(mutex_);
    auto it = userOperationControllers_.find(user);
    if (it != userOperationControllers_.end()) {
      it->second.erase(kind);
      if (it->second.empty()) userOperationControllers_.erase(it);
    }
  }
  trace(text::format("---------Operation: %@ Completed and removed from controller for user: %@----------", {kind, user}));
  // The run's threads have freed their memory into their own heaps; it goes back to the system
  // now, or each run leaves the daemon a little larger.
  ::malloc_trim(0);
  if (onlineBackupProfile) {
    // Runs after the removal, when the backup no longer counts as running. With a checksum status
    // of 1 the call is left out.
    std::shared_ptr<EnumerationController> enumeration =
        registry().getEnumerationControllerForProfile(*onlineBackupProfile, user, "Online");
    if (enumeration && enumeration->checksumCreationStatus() != 1) enumeration->performCDPOperationOnBackupOrEnumerationCompletion();
  }
  // Comes last because the parked request needs the place freed above.
  checkForAnyPendingOperationForUser(user, kind);
}

void NuberoCoreOperationsCoordinator::checkForAnyPendingOperationForUser(const std::string& user, const std::string& kind) {
  Value request;
  {
    std::lock_guard lock(mutex_);
    auto it = pendingOperations_.find(user);
    // Only a request of the kind that has just ended is taken up. A parked restore, for example,
    // is not started by the end of a backup.
    if (it == pendingOperations_.end() || !it->second.count(kind)) return;
    request = it->second[kind];
  }
  trace(text::format("check For Any Pending Operation Fo rUser : Starting Intercative Backup as previous Intercative "
                     "backup stopped  for detail : %@",
                     {describe(request)}));
  // The start is queued, so the completing thread does not wait for it. On the main queue a start
  // that finds its place taken goes on through a timer instead of sleeping.
  platform::mainQueue().async([this, user, kind, request] {
    if (intOf(request, "operationStartType") == 3) startCDPInteractiveOperationWithOperationDetails(request);
    else startInteractiveOperationWithOperationDetails(request);
    // Locked only now, because the start above takes the same mutex, and a std::mutex must not be
    // locked twice by one thread.
    std::lock_guard lock(mutex_);
    auto it = pendingOperations_.find(user);
    if (it != pendingOperations_.end()) {
      auto entry = it->second.find(kind);
      // The entry is compared with the request just started, so a different one parked under this
      // kind in the meantime is kept for the next completion.
      if (entry != it->second.end() && entry->second == request) it->second.erase(entry);
      if (it->second.empty()) pendingOperations_.erase(it);
    }
  });
}

void NuberoCoreOperationsCoordinator::processPreScheduleOperationCompletionWithData(const Value& data) {
  if (const DaemonSeams* s = services()) s->scheduleRunner->resetSchedulerPlistAfterScheduleOperationWithDetails(data);
}

// Does nothing as long as there is no daemon controller or it has no CDP controller.
void NuberoCoreOperationsCoordinator::cdpBackupDidEnd(const Value& request, bool succeeded) {
  NuberoDaemonController* daemon = daemonController();
  if (auto cdp = daemon ? daemon->qarnCDPBackupController() : nullptr) cdp->cdpBackupDidEnd(request, succeeded);
}

// For a scheduled start that never became a run. It performs both resets here, since no completion
// will come to trigger them; the empty dictionary stands for the missing operation data.
void NuberoCoreOperationsCoordinator::scheduledOperationNotStarted() {
  if (const DaemonSeams* s = services()) {
    s->scheduleRunner->resetSchedulerPlistAfterScheduleOperationWithDetails(Value::dictionary());
    s->scheduleRunner->resetSchedulerFlagOnScheduleOperationCompletion();
  }
}

void NuberoCoreOperationsCoordinator::scheduleOperationCompletedWithData(const Value& data) {
  if (const DaemonSeams* s = services()) s->scheduleRunner->scheduleOperationCompletedWithDetails(data);
}

// ---- look-ups -----------------------------------------------------------------------------

NuberoCoreOperationsCoordinator::ControllerPtr NuberoCoreOperationsCoordinator::getOperationControllerForUser(
    const std::string& user, int operationType) const {
  // Uses find rather than the index operator, so asking about an unknown user adds no empty entry.
  // The shared pointer is copied under the lock and stays valid after it is released.
  std::lock_guard lock(mutex_);
  auto it = userOperationControllers_.find(user);
  if (it == userOperationControllers_.end()) return nullptr;
  auto c = it->second.find(kindForOperationType(operationType));
  return c == it->second.end() ? nullptr : c->second;
}

bool NuberoCoreOperationsCoordinator::doesOperationExistForUser(const std::string& user, int operationType) {
  return getOperationControllerForUser(user, operationType) != nullptr;
}

// The place belongs to the user, not the profile. If the operation runs for another profile this
// returns false, although a new start of that kind would still find the place taken.
bool NuberoCoreOperationsCoordinator::doesOperationExistForUser(const std::string& user, int operationType,
                                                                const std::string& profile) const {
  ControllerPtr c = getOperationControllerForUser(user, operationType);
  return c && c->profileName() == profile;
}

// The look-up goes by kind, and several operation types can share one, so the exact type is
// compared as well.
bool NuberoCoreOperationsCoordinator::isOperationRunning(const std::string& user, int operationType) const {
  ControllerPtr c = getOperationControllerForUser(user, operationType);
  return c && c->opModelData()->operationType() == operationType;
}

// No value is given both when nothing runs and when the operation belongs to another profile.
std::optional<Value> NuberoCoreOperationsCoordinator::currentOperationDetailsForUser(const std::string& user,
                                                                                     int operationType,
                                                                                     const std::string& profile) const {
  ControllerPtr c = getOperationControllerForUser(user, operationType);
  if (!c || c->profileName() != profile) return std::nullopt;
  return Value::dictionary({{"operationDetailedType", c->OperationDetailedType()}});
}

NuberoCoreOperationsCoordinator::ControllerPtr NuberoCoreOperationsCoordinator::getBackupOpControllerForUser(
    const std::string& user, const std::string& profile) const {
  ControllerPtr c = getOperationControllerForUser(user, 0);
  return c && c->profileName() == profile ? c : nullptr;
}

// Returns a snapshot, so callers can work on the controllers without holding mutex_. Operations
// may end or begin while the list is in use.
std::vector<NuberoCoreOperationsCoordinator::ControllerPtr> NuberoCoreOperationsCoordinator::getAllBackupOperationController()
    const {
  std::lock_guard lock(mutex_);
  std::vector<ControllerPtr> out;
  for (const auto& [user, kinds] : userOperationControllers_) {
    if (auto it = kinds.find("Backup"); it != kinds.end()) out.push_back(it->second);
  }
  return out;
}

// For each user the backup comes before the restore. As a snapshot it also keeps the listed
// controllers alive.
std::vector<NuberoCoreOperationsCoordinator::ControllerPtr> NuberoCoreOperationsCoordinator::getAllOperationController() const {
  std::lock_guard lock(mutex_);
  std::vector<ControllerPtr> out;
  for (const auto& [user, kinds] : userOperationControllers_) {
    for (const char* kind : {"Backup", "Restore"}) {
      if (auto it = kinds.find(kind); it != kinds.end()) out.push_back(it->second);
    }
  }
  return out;
}

std::optional<Value> NuberoCoreOperationsCoordinator::pendingOperationForUser(const std::string& user,
                                                                              const std::string& kind) const {
  std::lock_guard lock(mutex_);
  auto it = pendingOperations_.find(user);
  if (it == pendingOperations_.end()) return std::nullopt;
  auto p = it->second.find(kind);
  if (p == it->second.end()) return std::nullopt;
  return p->second;
}

// Gives an empty dictionary when nothing runs, so the caller has to test for the keys and not for
// a missing value.
Value NuberoCoreOperationsCoordinator::getDetailsOfOngoingOperationForUser(const std::string& user, int operationType) {
  ControllerPtr c = getOperationControllerForUser(user, operationType);
  if (!c) return Value::dictionary();
  return Value::dictionary({{"profile", c->profileName()},
                            {"startType", c->opModelData()->operationStartType()},
                            {"detailedType", c->opModelData()->operationDetailedType()}});
}

// Loops over the snapshot and not over the map, so a controller that ends its operation in
// response can be removed without a deadlock or a broken iterator.
void NuberoCoreOperationsCoordinator::volumeUnmountNotificationForVolumeName(const std::string& path) {
  for (const ControllerPtr& c : getAllOperationController()) c->volumeUnmountNotificationForVolumeName(path);
}

// ---- sleep and wake -----------------------------------------------------------------------

void NuberoCoreOperationsCoordinator::manageSystemSleepForCoreOperations(PowerEvent event) {
  const DaemonSeams* s = services();
  if (!s) return;
  // The order matters: a scheduled operation in progress is asked about first, then interactive
  // backups. Only if neither claims the sleep is a wake-up set for the next scheduled operation.
  if (event == PowerEvent::WillSleep) {
    if (s->scheduleRunner->shouldPreventSystemSleepForOngoingScheduleOperation()) return;
    if (shouldPreventSleepForOngoingInteractiveOperation()) return;
    s->scheduleRunner->wakeSystemForUpcomingScheduleOperation();
  } else {
    s->scheduleRunner->resetScheduledSleep();
  }
}

// Does not hold the sleep back itself: it schedules a wake-up 40 seconds from now. The first
// backup whose account has the setting on is enough, as one wake-up serves the whole machine. The
// result is true even if scheduling failed; that outcome appears only in the trace.
bool NuberoCoreOperationsCoordinator::shouldPreventSleepForOngoingInteractiveOperation() {
  for (const ControllerPtr& c : getAllBackupOperationController()) {
    if (applicationDefaultsForUser(c->profileName(), c->serviceUser())["SleepWakeupModeKey"].asBool()) {
      const bool ok = didWakeSystemOnDate(platform::Date{platform::Date::now().secondsSince1970 + 40});
      trace(text::format("Waking system due to ongoing interactive backup operation %@", {ok ? "1" : "0"}));
      return true;
    }
  }
  return false;
}

// Results other than Done count as failure.
bool NuberoCoreOperationsCoordinator::didWakeSystemOnDate(const platform::Date& date) {
  return platform::power::scheduleWake(date) == platform::power::Result::Done;
}

// Drops only the maps' references: a controller still held elsewhere lives on, and the jobs file
// is not touched.
void NuberoCoreOperationsCoordinator::resetForTesting() {
  std::lock_guard lock(mutex_);
  userOperationControllers_.clear();
  pendingOperations_.clear();
}

}  // namespace operations
