/*
 * Runs one backup or restore between the coordinator that holds it and the manager that does the
 * work. Set-up turns the request and the account's files into a shared user object and operation
 * model, and startManager hands both to the manager on a thread of its own. The manager's reports
 * come back as calls that write log lines and send messages to peers, until completion closes the
 * logs and tells the coordinator. Set-up must come before the start. mutex_ guards the manager
 * pointer, the last error, the progress clock and the collected skip texts.
 */
#include "operations/NuberoCoreOperationMainController.h"

#include <cctype>
#include <cstdio>
#include <thread>

#include "daemon/NuberoDaemonController.h"
#include "foundation/accounts/AccountNames.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/accounts/QuotaDetailsFile.h"
#include "foundation/accounts/UserDS.h"
#include "logging/HVBackupProgressLogger.h"
#include "operations/NuberoCoreOperationsCoordinator.h"
#include "operations/OperationPaths.h"
#include "operations/RestoreLocation.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace operations {

namespace text = platform::text;
namespace fileio = platform::fileio;
using platform::Value;

namespace {

std::string decoded(const Value& v) { return NSStringHalvernExtension::decryptedString(v.asString()); }

std::string upper(std::string s) {
  // toupper is undefined for negative values, which a plain char can hold for bytes above 127,
  // hence the cast.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The user object and the operation model are later shared with the manager. reportRecord_ is a
// separate type from the global namespace, filled from the model for the logs.
NuberoCoreOperationMainController::NuberoCoreOperationMainController(NuberoCoreOperationsCoordinator& coordinator)
    : coordinator_(coordinator),
      userObject_(std::make_shared<NuberoUserData>()),
      logsManager_(std::make_shared<NuberoOperationLogsController>()),
      reportRecord_(std::make_shared<::NuberoOperationDataModel>()),
      opModelData_(std::make_shared<NuberoOperationDataModel>()) {}

NuberoCoreOperationMainController::~NuberoCoreOperationMainController() {
  // The manager holds a plain pointer to this object and may outlive it, so the pointer is cleared
  // before it dangles.
  if (auto m = operationManager()) m->setControllerDelegate(nullptr);
}

void NuberoCoreOperationMainController::beginOperationWithDetails(const Value&) {}

// Returns its own shared pointer, so callers use the manager without holding mutex_, which the
// manager's reports lock as well.
std::shared_ptr<NuberoCoreOperationManager> NuberoCoreOperationMainController::operationManager() const {
  std::lock_guard lock(mutex_);
  return operationManager_;
}

void NuberoCoreOperationMainController::setOperationManager(std::shared_ptr<NuberoCoreOperationManager> m) {
  std::lock_guard lock(mutex_);
  operationManager_ = std::move(m);
}

std::string NuberoCoreOperationMainController::lastErrorDescription() const {
  std::lock_guard lock(mutex_);
  return lastErrorDescription_;
}

void NuberoCoreOperationMainController::setLastErrorDescription(std::string d) {
  std::lock_guard lock(mutex_);
  lastErrorDescription_ = std::move(d);
}

// ---- set-up -------------------------------------------------------------------------------

void NuberoCoreOperationMainController::initializeOperationWithDetails(const Value& request) {
  // The order below matters. Profile and user come first because the defaults and path lookups
  // take them; the login details come before the data object, whose destinations use the user and
  // computer names; the progress template then copies from both.
  profileName_ = request["profileName"].asString();
  serviceUser_ = request["userName"].asString();
  OperationDetailedType_ = static_cast<int>(request["operationDetailedType"].asInt());
  OperationType_ = static_cast<int>(request["operationType"].asInt());
  const Value defaults = applicationDefaultsForUser(profileName_, serviceUser_);
  // An account without this setting counts as wanting the notifications.
  notifySpecialFailureState_ = defaults["NotifySpecialFailureState"].asBool(true);
  loadUserFromLoginDetails(serviceUser_);
  setOperationDataObjectWithDict(request);
  initializeOpProgressDict();

  // The logs get this record and not the live model, so it has to be filled before they are
  // initialised. It is filled again at completion.
  opModelData_->fillReportRecord(*reportRecord_);
  logsManager_->setRegistry(&coordinator_.registry());
  NuberoOperationLogsController::OperationLogsInitData init;
  init.opModelData = reportRecord_;
  const Value& set = request["operationData"]["restoreSetDictionary"];
  if (set.isDictionary()) init.restoreSetDictionary = set;
  logsManager_->initializeLogsInfoWithUserData(userObject_, profileName_, init);
  logsManager_->setNotifySpecialFailureState(notifySpecialFailureState_);
}

bool NuberoCoreOperationMainController::hasAccountDetails() const {
  // True once set-up has taken the login details; otherwise the user-info file decides, looked up
  // afresh on each call.
  return loginDetailsRead_ || platform::fileio::exists(pathForKey("UserInfoPath", profileName_, serviceUser_));
}

void NuberoCoreOperationMainController::loadUserFromLoginDetails(const std::string& user) {
  std::optional<Value> details = readPlist(pathForKey("LoginDetailsFilePath", profileName_, user));
  if (!details || !details->isDictionary()) {
    // Without login details the record still names the request's user, so that the messages
    // and the reports reach that user's peers.
    userObject_->setUserName(user);
    return;
  }
  const Value& d = *details;
  // The two account kinds use the same keys differently: with isQarn set, "Username" is the
  // service user; without it that is "NuberoUsername", and "Username" is the logged-in name.
  const bool qarn = d["isQarn"].asBool();
  // The file lies in the account's home: a name in it that is not one plain component would
  // lead the operation's paths out of its own folders, so the file is not taken.
  const std::string named = d[qarn ? "Username" : "NuberoUsername"].asString();
  // An empty name passes this check and is replaced by the request's user further down.
  if (!named.empty() && !AccountNames::isPlain(named)) {
    writeTraceWithString("Login details not used: their service user is not one plain name", true);
    userObject_->setUserName(user);
    return;
  }
  // Set only after the name was accepted, so refused details do not count as read.
  loginDetailsRead_ = true;
  NuberoUserData& u = *userObject_;
  u.setIsQarnUser(qarn);
  if (qarn) {
    u.setUserName(d["Username"].asString());
    u.setPassword(d.contains("Password") ? d["Password"].asString() : decoded(d["NuberoPassword"]));
  } else {
    u.setUserName(d["NuberoUsername"].asString());
    u.setPassword(decoded(d["Password"]));
    u.setLoggedUserName(d["Username"].asString());
    u.setLoggedPassword(decoded(d["Password"]));
  }
  if (u.userName().empty()) u.setUserName(user);
  if (d.contains("EPassword")) u.setEncodedPwd(decoded(d["EPassword"]));
  else if (d.contains("NuberoPassword")) u.setEncodedPwd(decoded(d["Password"]));
  if (d.contains("encpvtkey")) u.setEncodedPrivKey(decoded(d["encpvtkey"]));
  const std::string port = coordinator_.registry().getQarnSrvPort(profileName_);
  // Stored in option form: port "873" becomes "--port=873". Without a port in the registry the
  // user object keeps its own value.
  if (!port.empty()) u.setPort("--port=" + port);
  u.setIsDefaultKeyAccount(d["EncType"].asString() == "DEFAULT");
  // The presence of the key matters: isQarn stored as false gives 3, while a missing key and a
  // true value both give 0.
  u.setServerType(d.contains("isQarn") && !qarn ? 3 : 0);
  if (d.contains("pvtkey")) u.setPrivateKey(d["pvtkey"].asString());
  u.setQarnServerIP(d["serverName"].asString());
  u.setServerIP(d["serverIP"].asString());
  // Either sign is enough: a ParentAccount key, whatever its value, or an "Unpaid" plan together
  // with a non-empty planspecial.
  u.setIsSubAccount(d.contains("ParentAccount") ||
                    (d["Plan"].asString() == "Unpaid" && !d["planspecial"].asString().empty()));

  std::string mpc;
  if (std::optional<Value> state = readPlist(text::standardizePath(HVLocalizedString("MultiplePCStateFilePath")))) {
    // Looked up by the request's user, not by the name from the login details. Without an entry
    // the name stays empty and the machine's own name is used.
    mpc = (*state)[user]["MultipleMacFolderName"].asString();
  }
  u.setMpcName(mpc.empty() ? HVUtility::machineName() : mpc);
  if (std::optional<Value> device = readPlist(pathForKey("DeviceInfoPath", profileName_, user))) {
    u.setServerRoot((*device)["server_root"].toString());
    u.setDeviceID((*device)["device_id"].toString());
  }
}

void NuberoCoreOperationMainController::applyRestoreLocation(const Value& details) {
  const std::string asked = details["restoreLocation"].asString();
  RestoreLocationResult r = prepareRestoreLocation(asked, profileName_);
  if (r.accepted) {
    opModelData_->setRestoreDestinationPath(r.path);
  } else {
    // A refused location is stored as an empty path, so that nothing reading the model later picks
    // up the folder that was asked for.
    opModelData_->setRestoreDestinationPath("");
    writeTraceWithString(text::format("Restore location refused: %@ (%@)", {asked, r.reason}), true);
  }
}

void NuberoCoreOperationMainController::setOperationDataObjectWithDict(const Value& request) {
  NuberoOperationDataModel& m = *opModelData_;
  const int type = OperationType_;
  m.setOperationType(type);
  m.setOperationDetailedType(OperationDetailedType_);
  m.setServerType(static_cast<int>(request["serverType"].asInt()));
  m.setOperationStartType(static_cast<int>(request["operationStartType"].asInt()));
  static const char* names[] = {"OnlineBackup", "LocalBackup", "OnlineRestore", "LocalRestore"};
  // The range check keeps an unexpected type from reading past the four names; it gets an empty
  // name instead. Type 2 gives "OnlineRestore".
  m.setOperationNameForTrace(type >= 0 && type <= 3 ? names[type] : "");
  // Running from set-up on, so that a cancel request passes the state check in
  // cancelOperationWithDetails even before the manager has reported its start.
  m.setOperationCurrentState(NuberoOperationDataModel::kRunning);
  m.setOperationErrorCode(0);
  const Value& details = request["operationData"];
  m.setIsOpStartedFromRemote(details["isRemoteAction"].asBool());

  auto versionData = [&] {
    NuberoVersionRestoreModel& v = m.versionModel();
    v.setVersionRestoreType(static_cast<int>(details["versionRestoreType"].asInt()));
    // The type is kept in the engine state as well as in the version model; a change to one has to
    // go to both.
    m.engineState()->versionRestoreType.store(v.versionRestoreType());
    v.setVersion(details["versionForRestore"].asInt());
    // Only type 1 carries the name, date and sizes of one file; for other types these fields are
    // left as they were.
    if (v.versionRestoreType() == 1) {
      v.setFileName(details["versionRestoreFileName"].asString());
      v.setLMD(details["OVersionRestoreFileModificationDate"].asString());
      v.setSize(details["OVersionRestoreFileSize"].asString());
      v.setMSizeinBytes(details["OVersionRestoreFileSizeInBytes"].toReal());
    }
  };
  const std::string drive = details.contains("localBackupDestination") ? details["localBackupDestination"].asString()
                                                                       : std::string();
  if (type == 3) {
    // A local restore uses the device ID as the server root too; the online restore below changes
    // the device ID alone.
    if (details.contains("deviceID")) {
      userObject_->setDeviceID(details["deviceID"].toString());
      userObject_->setServerRoot(details["deviceID"].toString());
    }
    if (details.contains("nickName")) userObject_->setMpcName(details["nickName"].asString());
    // A destination in the request wins even when it is empty; the account's saved drive path is
    // read only when the key is missing.
    m.setLocalBackupDrivePath(details.contains("localBackupDestination") ? drive : getLocalBackupDrivePath());
    applyRestoreLocation(details);
    if (OperationDetailedType_ == 6 || OperationDetailedType_ == 7) versionData();
    // Example: drive "/media/disk", application name "App" and user "u1" give
    // "/media/disk/AppLocal/u1". The drive path has to be set before this line.
    m.setDestinationForEngine(text::format("%@/%@Local/%@", {m.localBackupDrivePath(), HVLocalizedString("ApplicationName"),
                                                             userObject_->userName()}));
  } else if (type == 2) {
    applyRestoreLocation(details);
    if (OperationDetailedType_ == 5) m.setSnapShotEndDate(details["snapShotEndDate"].asString());
    if (OperationDetailedType_ == 6 || OperationDetailedType_ == 7) versionData();
    m.setDestinationForEngine("/");
    if (details.contains("deviceID")) userObject_->setDeviceID(details["deviceID"].toString());
    if (details.contains("nickName")) userObject_->setMpcName(details["nickName"].asString());
    // Only the presence of newDBQarn counts, not its value.
    if (OperationDetailedType_ == 3) m.setTrashRestoreType(details.contains("newDBQarn") ? 1 : 0);
  } else if (type == 1) {
    m.setLocalBackupDrivePath(details.contains("localBackupDestination") ? drive : getLocalBackupDrivePath());
    m.setLocalBackupDriveFileSystem(HVUtility::isFATFileSystem(m.localBackupDrivePath()) ? 0 : 1);
    // A Wi-Fi disk runs as detailed type 9 (the controller's own type stays the request's):
    // drive type 0 for the service's own device, whose small files go over WebDAV, else 1.
    if (HVUtility::isWifiDiskForUser(serviceUser_)) {
      m.setOperationDetailedType(9);
      m.setLocalBackupDriveType(HVUtility::isNuberoWifiDiskForProfile(profileName_) ? 0 : 1);
    } else {
      // Any drive that is not a Wi-Fi disk gets 2 and keeps the detailed type of the request.
      m.setLocalBackupDriveType(2);
    }
    // The computer name here is the one loadUserFromLoginDetails set, which never leaves it out:
    // it falls back to the machine's name.
    m.setDestinationForEngine(userObject_->mpcName());
  } else {
    m.setDestinationForEngine(userObject_->mpcName());
  }
}

// Builds the template that progressMessage copies. It reads the start type and the version model,
// so it has to follow setOperationDataObjectWithDict.
void NuberoCoreOperationMainController::initializeOpProgressDict() {
  Value data = Value::dictionary();
  if ((OperationDetailedType_ == 6 || OperationDetailedType_ == 7) && opModelData_->versionModel().versionRestoreType() == 1) {
    data.set("versionRestoreType", 1);
  }
  const std::string recordName = userObject_->userName();
  // The detailed type is the request's own, so a Wi-Fi disk run that the model holds as 9 is still
  // reported to peers under the type they asked for.
  opProgressDict_ = Value::dictionary({{"type", "operationProgress"},
                                       {"operationType", OperationType_},
                                       {"operationDetailedType", OperationDetailedType_},
                                       {"operationStartType", opModelData_->operationStartType()},
                                       {"userName", recordName.empty() ? serviceUser_ : recordName},
                                       {"profileName", profileName_},
                                       {"progressType", 0},
                                       {"operationData", data}});
}

// ---- messages -----------------------------------------------------------------------------

Value NuberoCoreOperationMainController::progressMessage(int progressType) const {
  // Works on a copy, so the template stays unchanged between messages. The types sent from here
  // are 0 for a start, 1 for file progress, 4 for paused, 5 for resumed and 6 for the end.
  Value m = opProgressDict_;
  m.set("progressType", progressType);
  return m;
}

void NuberoCoreOperationMainController::sendTCPMessageWithData(const Value& message) {
  const int start = opModelData_->operationStartType();
  // Continuous runs send peers nothing at all, neither start nor progress nor end.
  if (start == NuberoOperationDataModel::kContinuous) return;
  UserDS& registry = coordinator_.registry();
  registry.sendData(message, kProgressTag, std::nullopt, message["userName"].asString());
  // A scheduled run's progress names the account's files: only its own monitors get it.
  if (start == NuberoOperationDataModel::kScheduled)
    registry.sendToAccountMonitors(message, kProgressTag, profileName_, message["userName"].asString());
}

void NuberoCoreOperationMainController::sendStartTCPToClientForOperation() { sendTCPMessageWithData(progressMessage(0)); }

void NuberoCoreOperationMainController::pushPauseResumeState() {
  // The state comes from the shared model and not from the request, which is why the manager is
  // told to pause or resume before this is called.
  sendTCPMessageWithData(progressMessage(opModelData_->operationCurrentState() == NuberoOperationDataModel::kPaused ? 4 : 5));
}

void NuberoCoreOperationMainController::resendLastProgress() {
  Value record = Value::dictionary();
  if (auto m = operationManager()) record = m->getLastProgressDictionary();
  // With a file name the message goes out as progress (1). Without one, as before the first file
  // or without a manager, it is a plain start message (0), so the peer still learns that the run
  // exists.
  const bool namesFile = record.isDictionary() && !record["filename"].asString().empty();
  Value data = Value::dictionary();
  if (namesFile) data.set("progressData", record);
  data.set("enumCompleted", opModelData_->engineFileCreationState() == NuberoOperationDataModel::kFilesAllWritten);
  data.set("pauseState", opModelData_->operationCurrentState() == NuberoOperationDataModel::kPaused);
  Value message = progressMessage(namesFile ? 1 : 0);
  message.set("operationData", data);
  sendTCPMessageWithData(message);
}

// ---- relays -------------------------------------------------------------------------------

void NuberoCoreOperationMainController::cancelOperationWithDetails(const Value& request) {
  const int state = opModelData_->operationCurrentState();
  // A run that has already ended or failed ignores the request, so a late or repeated cancel does
  // not reach the manager.
  if (state != NuberoOperationDataModel::kRunning && state != NuberoOperationDataModel::kPaused) return;
  const Value& data = request["operationData"];
  // Stored before the manager is told, so that the type is already in the model when the manager
  // begins to stop.
  if (data.contains("cancelType")) opModelData_->setOperationCancellationType(static_cast<int>(data["cancelType"].asInt()));
  writeTraceWithString("Operation Cancelled", true);
  if (auto m = operationManager()) m->cancelOperation();
}

void NuberoCoreOperationMainController::pauseResumeOperationWithPauseState(bool pause, const Value&) {
  auto m = operationManager();
  if (m) {
    if (pause) m->pauseOperation();
    else m->resumeOperation();
    if (opModelData_->serverType() == 3) m->SetLatestBandwidthThrottleValueForRsync();
  }
  // Only scheduled runs leave their pause state on disk, as "1" or "0" in pause.txt. This happens
  // even without a manager.
  if (opModelData_->operationStartType() == NuberoOperationDataModel::kScheduled) writePauseStateInFile(pause ? 1 : 0);
  pushPauseResumeState();
}

bool NuberoCoreOperationMainController::writePauseStateInFile(long state) {
  const std::string folder = text::standardizePath(text::format(HVLocalizedString("RootUserFolder"), {serviceUser_}));
  if (folder.empty() || !fileio::createDirectories(folder, 0755)) return false;
  return fileio::atomicWrite(folder + "/pause.txt", std::to_string(state), 0644);
}

void NuberoCoreOperationMainController::bandwidthThrottleChanged() {
  if (auto m = operationManager()) m->resetBandwidthThrottle();
}

void NuberoCoreOperationMainController::volumeUnmountNotificationForVolumeName(const std::string& path) {
  auto m = operationManager();
  if (!m) return;
  const int type = OperationType_;
  if (type == 0 || type == 1) {
    // The set is optional: as long as the model has none, an unmounted volume cannot be matched
    // against it and the check is skipped.
    if (std::optional<std::vector<std::string>> set = opModelData_->operationSet()) {
      for (const std::string& item : *set) {
        if (text::isPathAtOrBelow(item, path)) {
          writeTraceWithString(text::format("Volume UnMounted observed during interactive backup: %@", {path}), true);
          m->updateOperationExtraDataWithKey("EDEjectedDriveDuringEnumeration");
          // One affected item is enough, so the trace line and the mark are made once per unmount
          // however many items lay on the volume.
          break;
        }
      }
    }
  }
  // The destination has to equal the unmounted path exactly, unlike the items above, which may lie
  // below it. A local backup can take both steps, when its items and its destination were on the
  // same volume.
  if (type == 1 && opModelData_->localBackupDrivePath() == path && m->implementsLocalBackupDestinationEjectedDuringBackup()) {
    m->localBackupDestinationEjectedDuringBackup();
  }
  if (type == 3 && opModelData_->localBackupDrivePath() == path && m->implementsLocalBackupDestinationEjectedDuringRestore()) {
    m->localBackupDestinationEjectedDuringRestore();
  }
}

// ---- the manager's reports ----------------------------------------------------------------

void NuberoCoreOperationMainController::operationDidStart() {
  {
    std::lock_guard lock(mutex_);
    // Starts the progress clock, so the first file message goes out no sooner than one interval
    // after the start. Until this is set, no file message is sent at all.
    progressMsgTime_ = std::chrono::steady_clock::now();
  }
  logsManager_->updateTaskStartStatusInLogFiles();
}

void NuberoCoreOperationMainController::operationDidReceiveSuccessFileData(const Value& record) {
  bool send = false;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // Test and update happen under one lock, so of two threads reporting together only one sends.
    // The sending itself is done after the lock is released, so a slow peer does not hold up other
    // reports.
    if (progressMsgTime_ && now - *progressMsgTime_ > kProgressInterval) {
      progressMsgTime_ = now;
      send = true;
    }
  }
  // Called for every finished file: the record is copied into a message only when one is sent.
  if (send) {
    Value message = progressMessage(1);
    // Extends the template's data instead of replacing it, so that a versionRestoreType put there
    // at set-up stays in the message.
    Value data = message["operationData"];
    data.set("progressData", record);
    data.set("enumCompleted", opModelData_->engineFileCreationState() == NuberoOperationDataModel::kFilesAllWritten);
    data.set("pauseState", opModelData_->operationCurrentState() == NuberoOperationDataModel::kPaused);
    message.set("operationData", std::move(data));
    sendTCPMessageWithData(message);
  }
  // Outside the throttle: each finished file gets its log line whether or not a message was sent
  // for it.
  logFinishedFileLine(record);
  // The dashboard's live progress throttles on its own clock, so it sees every record.
  if (opModelData_->operationStartType() != NuberoOperationDataModel::kContinuous)
    logsManager_->sendRemoteOperationProgressWithData(
        record, opModelData_->engineFileCreationState() == NuberoOperationDataModel::kFilesAllWritten);
}

void NuberoCoreOperationMainController::operationDidReceiveErrorFileData(const NuberoOperationErrorDataModel& error) {
  updateLogsinfoWithMsg(std::nullopt, error);
}

void NuberoCoreOperationMainController::logFinishedFileLine(const Value& r) {
  // Records still in progress leave no line, nor do those with the mode "[Sync File]", so a file
  // is logged when it is done.
  if (r["fileTransferedStatus"].asString() != "Done" || r["tansferMode"].asString() == "[Sync File]") return;
  const std::string time = upper(HVUtility::getSessionLogTime());
  std::string line;
  if (r["soft_link"].toInt() == 1) {
    line = text::format(" %@ [%@] File: %@ File size: %@ ", {"[Full Backup]", time, r["filename"].toString(),
                                                              r["filesize"].toString()});
  } else {
    std::string name = r["filename"].toString();
    // Online restores may name files without the leading slash; "docs/a" is logged as "/docs/a".
    if (OperationType_ == 2 && !text::startsWith(name, "/")) name = "/" + name;
    line = text::format(" %@ [%@] File: %@ File size: %@", {r["tansferMode"].toString(), time, name,
                                                             r["filesize"].toString()});
  }
  logsManager_->updateProgressInLogsFileWithMsg(line, std::nullopt, false);
}

void NuberoCoreOperationMainController::updateLogsinfoWithMsg(const std::optional<Value>& message,
                                                              const std::optional<NuberoOperationErrorDataModel>& error) {
  // A message with progress data takes precedence; an error passed along with it is not looked at.
  if (message && message->contains("progressData")) {
    logFinishedFileLine((*message)["progressData"]);
    return;
  }
  if (!error) return;
  // Skipped files are held back and written as one block at completion. Codes 3001 and 3002 join
  // them only when the user has switched the special notifications off; otherwise they are logged
  // at once like other errors.
  const bool collect = error->FailureType == NuberoOperationErrorDataModel::kSkip ||
                       (!notifySpecialFailureState_ && (error->errorCode == 3001 || error->errorCode == 3002));
  if (collect) {
    std::lock_guard lock(mutex_);
    skipErrorStr_ += "\n" + error->errorDescription;
  } else {
    logsManager_->updateProgressInLogsFileWithMsg(std::nullopt, *error, false);
  }
}

// ---- completion ---------------------------------------------------------------------------

Value NuberoCoreOperationMainController::completionMessage(int status, const Value& statusData) const {
  Value message = progressMessage(6);
  // Without statsData the message is the bare template with type 6, and has no completionStatus
  // for the peer to read.
  if (statusData.contains("statsData")) {
    Value data = message["operationData"];
    for (const auto& [k, v] : statusData.asDictionary()) data.set(k, v);
    // Peers use other numbers than the manager: status 3 is sent as 2, status 2 as 1 and anything
    // else as 0. A failed run with status 2 therefore arrives as 1.
    data.set("completionStatus", status == 3 ? 2 : status == 2 ? 1 : 0);
    message.set("operationData", data);
  }
  return message;
}

void NuberoCoreOperationMainController::taskCompleteStatusUpadateInAllLogFiles(int status, Value& statusData) {
  const Value& errorData = statusData["operationData"]["errorData"];
  const std::string description = errorData["errorDescription"].asString();
  setLastErrorDescription(description);
  NuberoDaemonController* daemon = coordinator_.daemonController();
  // Takes both the failed status and this exact text, so a change to the wording where the error
  // is made would switch the step off. The daemon pointer may be null, and then nothing is
  // stopped.
  if (status == 2 && description.find("Reason: Failed to get the device information.") != std::string::npos && daemon) {
    daemon->stopAllOperationOnMachineAdoptforUser(serviceUser_, userObject_->deviceID());
  }
  const std::int64_t code = errorData["errorCode"].asInt();
  if (code == 1001 || code == 1005 || code == 1006) HVUtility::updateTrustInfoForUser(serviceUser_, 0);
  std::string skipped;
  {
    std::lock_guard lock(mutex_);
    // The swap empties the shared text under the lock and leaves the slower log writing outside
    // it.
    skipped.swap(skipErrorStr_);
  }
  if (!skipped.empty()) {
    std::string line;
    // Shortens each "Error Info" to "Info": "\nError Info: a\nError Info: b" becomes "\nInfo:
    // a\nInfo: b". The 10 added to the hit is the length of "Error Info".
    for (std::size_t at = 0;;) {
      const std::size_t hit = skipped.find("Error Info", at);
      line += skipped.substr(at, hit == std::string::npos ? std::string::npos : hit - at);
      if (hit == std::string::npos) break;
      line += "Info";
      at = hit + 10;
    }
    logsManager_->updateProgressInLogsFileWithMsg(line, std::nullopt, false);
  }
  if ((OperationType_ == 0 || OperationType_ == 1) && opModelData_->operationStartType() != NuberoOperationDataModel::kContinuous) {
    checkForPermissionDeniedFiles();
  }
  // The model has changed since set-up, so the record is filled again, and before the next call,
  // because the logs hold this same record.
  opModelData_->fillReportRecord(*reportRecord_);
  logsManager_->updateCompleteStatusInInLogFiles(status, statusData);
  if (status == 2 && description.find("Reason: Device deleted from account.") != std::string::npos) {
    // The computer is gone from the account: its settings go on every profile, and the profile is
    // signed out once this operation has ended.
    writeTraceWithString("Device deleted from account: removing the account's settings on every profile", true);
    if (const DaemonSeams* seams = coordinator().services(); seams && seams->remoteManagement)
      seams->remoteManagement->removeAllSettingFilesForUser(serviceUser_, true);
  }
}

void NuberoCoreOperationMainController::checkForPermissionDeniedFiles() {
  // The local list is chosen by operation type first; the detailed type matters only for an online
  // backup, where 1 selects the network-drive list.
  std::string key = "PermissionDeniedFolderFilePath";
  if (OperationType_ == 1) key = "PermissionDeniedLocalFolderFilePath";
  else if (OperationDetailedType_ == 1) key = "PermissionDeniedNetworkDriveFolderFilePath";
  std::optional<Value> list = readPlist(pathForKey(key, profileName_, serviceUser_));
  if (list && list->isArray() && list->size() > 0) {
    // The mark goes through the manager when there is one. A run completed without a manager has
    // it added to the model directly, so it is not lost.
    if (auto m = operationManager()) m->updateOperationExtraDataWithKey("EDPermissionDeniedBackupsetFolders");
    else opModelData_->addExtraDataKey("EDPermissionDeniedBackupsetFolders");
  }
}

void NuberoCoreOperationMainController::processOperationCompletion() {
  coordinator_.operationCompletedWithOperationType(OperationType_, serviceUser_);
}

// Adds a run's bytes to the stored usage. Both sizes are kept in units of 1048576 bytes and
// written back as encrypted text.
void NuberoCoreOperationMainController::updateQuotaDetails(double bytes) {
  const std::string path = text::standardizePath(text::format(HVLocalizedString("UserDetailsPath"), {serviceUser_}));
  if (path.empty()) return;
  auto number = [](const Value& v, double fallback) {
    // A missing value takes the fallback and a number is used as it stands; anything else is
    // decrypted and parsed, and gives 0 when it does not begin with a number.
    if (v.isNull()) return fallback;
    if (v.isNumber()) return v.asReal();
    return std::strtod(NSStringHalvernExtension::decryptedString(v.asString()).c_str(), nullptr);
  };
  fileio::createDirectories(text::deletingLastPathComponent(path), 0755);
  QuotaDetailsFile::editRecord(path, [&](std::optional<Value> read) -> std::optional<Value> {
    Value details = Value::dictionary();
    double total = 0, used = 0;
    // Without an existing record the total is stored as 0 and the usage is this run's alone. The
    // 5120 fallback applies only to a record that lacks its total.
    if (read) {
      details = *read;
      total = number(details["TOTALQUOTASIZE"], 5120);
      used = number(details["USEDQUOTASIZE"], 0);
      if (used <= 0) used = 0;
    }
    // Example: a stored usage of 10 and a run of 5242880 bytes give 10 + 5 = 15, which is
    // formatted as "15.000000" before encryption.
    used += bytes / 1048576.0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%lf", total);
    const std::optional<std::string> totalText = NSStringHalvernExtension::encryptedString(buf);
    std::snprintf(buf, sizeof buf, "%lf", used);
    const std::optional<std::string> usedText = NSStringHalvernExtension::encryptedString(buf);
    if (!totalText || !usedText) return std::nullopt;  // a value that cannot be scrambled is not stored as empty
    details.set("TOTALQUOTASIZE", *totalText);
    details.set("USEDQUOTASIZE", *usedText);
    return details;
  });
}

void NuberoCoreOperationMainController::changePermissionForRestoreLocationRecursively() {
  // The restore location was checked and created for the account at set-up; the engine wrote
  // below it as root. Ownership is handed over only for what lies below it (see RestoreLocation).
  writeTraceWithString("Restored items keep the ownership the restore location gave them", false);
}

std::string NuberoCoreOperationMainController::getLocalBackupDrivePath() const {
  std::optional<std::string> t = fileio::readFile(pathForKey("DestinationDrivePath", profileName_, serviceUser_), 4096);
  // Trimmed because a line end left in the file would become part of the path and break the
  // comparison with an unmounted volume. A file that cannot be read gives an empty path.
  return t ? text::trim(*t) : std::string();
}

bool NuberoCoreOperationMainController::isAutomaticPowerOffOnScheduleJobCompletionSetingEnbaled() const {
  return applicationDefaultsForUser(profileName_, serviceUser_)["PowerAfterScheduledJob "].asBool(false);
}

void NuberoCoreOperationMainController::writeTraceWithString(const std::string& line, bool immediately) const {
  HVBackupProgressLogger::progressLogger().logInteractiveTrace(
      text::format("[%@] %@ ", {opModelData_->operationNameForTrace(), line}), immediately);
}

void NuberoCoreOperationMainController::startManager(const Value& request) {
  // Precondition: setOperationManager has been called with a manager, and the controller itself is
  // owned by a shared pointer, which shared_from_this requires.
  std::shared_ptr<NuberoCoreOperationManager> m = operationManager();
  // Everything the manager works with is set before the thread starts, so it cannot begin without
  // its delegate, user or model.
  m->setControllerDelegate(this);
  m->setUserObject(userObject_);
  m->setProfile(profileName_);
  m->setOperationData(opModelData_);
  m->setNotifySpecialFailureState(notifySpecialFailureState_);
  std::shared_ptr<NuberoCoreOperationMainController> self = shared_from_this();
  // The thread is detached and the captured pointers keep controller and manager alive until the
  // start call returns. The request is captured by value, as the caller's may be gone by then.
  std::thread([self, m, request] { m->startOperationExecutionWithDetails(request); }).detach();
}

void NuberoCoreOperationMainController::completeWithoutManager(const std::string& reason) {
  // The session log of the run is opened as at any start, so that it holds the failure and why.
  logsManager_->updateTaskStartStatusInLogFiles();
  // Set before the completion is reported, so that a cancel arriving in between finds a run that
  // has already ended.
  opModelData_->setOperationCurrentState(NuberoOperationDataModel::kFailed);
  NuberoOperationErrorDataModel error;
  error.setErrorDescription(reason);
  // The stats are left at their defaults but must be present: completionMessage adds the
  // completion status only when it finds statsData.
  NuberoCoreOperationStatsModel stats;
  const Value data = Value::dictionary({{"statsData", stats.toValue()}, {"errorData", error.toValue()}});
  std::shared_ptr<NuberoCoreOperationMainController> self = shared_from_this();
  // The completion runs off the caller's thread, as it would from a manager.
  std::thread([self, data] { self->operationDidCompleteWithStatus(2, data); }).detach();
}

}  // namespace operations
