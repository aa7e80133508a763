// The schedule runner's entries into the operation reports: a report for a skipped job or only
// its notice, built from the schedule item, and the hand-over to the notices controller.

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/accounts/UserDS.h"
#include "logging/HVBackupProgressLogger.h"
#include "logging/NuberoOperationLogsController.h"
#include "logging/OperationReportText.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/Text.h"

using reporttext::fmt;

namespace {

constexpr int kDestinationDrivePathKind = 7;

// Keeps the part before the first ": ", so "user1: office: 2" gives "user1". Text without that
// separator comes back whole, and text that starts with it gives an empty string.
std::string beforeFirstSeparator(const std::string& text) {
  const std::size_t at = text.find(": ");
  return at == std::string::npos ? text : text.substr(0, at);
}

}  // namespace

void NuberoOperationLogsController::displayScheduleLogs(const ScheduleItemReportFields& item,
                                                        const std::optional<std::string>& message,
                                                        bool shouldAddViewLogs) {
  // The message is traced before any set-up, so the notice is logged ahead of the work that builds
  // the report.
  if (message && !message->empty()) HVBackupProgressLogger::progressLogger().logInteractiveTrace(*message, true);
  initializeSchLogsInfoWithUserData(item);
  showLogsWitMsg(message, shouldAddViewLogs);
}

// Prepares the controller for a job from its schedule item alone. The order matters: the account
// comes first, then the path object is switched to it, and only then is the operation built,
// because a local backup reads its drive path through that path object.
void NuberoOperationLogsController::initializeSchLogsInfoWithUserData(const ScheduleItemReportFields& item) {
  scheduleItem_ = item;
  const std::string profile = item.profileName;
  std::string user = beforeFirstSeparator(item.username);
  const std::string account = beforeFirstSeparator(item.nuberoUserName);
  // The second name wins when it is present and different. "a: x" with "b: y" selects "b"; with an
  // empty second name "a" stays.
  if (!account.empty() && account != user) user = account;

  setUserDataWithUserName(user, profile);
  // The path object selects this user's files from here on (the failed-days record, the drive).
  mIDsupportFileManager_.setNuberoUserName(serviceUser());
  mIDsupportFileManager_.setProfileName(profile);
  setMpcName();
  setServerRootAndDeviceID();
  std::shared_ptr<NuberoOperationDataModel> op = setOperationForSch(item.scheduleType, item.backupType);
  initializeLogsInfoWithUserData(userObject(), profile, OperationLogsInitData{op, std::nullopt});
}

// Loads the account from the login details file in the profile's home. The new record is filled
// completely before it is published under the lock, so other threads never see it half filled.
void NuberoOperationLogsController::setUserDataWithUserName(const std::string& user, const std::string& profile) {
  std::optional<platform::Value> details;
  // The profile and the user name become parts of a path, so both are checked first. A name that
  // fails the check is handled like missing login details.
  const std::optional<std::string> home = platform::text::isSafePathComponent(profile)
                                              ? platform::hostpaths::homeForUser(profile)
                                              : std::nullopt;
  if (home && platform::text::isSafePathComponent(user)) {
    platform::Value read = reporttext::readDictionary(fmt(HVLocalizedString("LoginDetailsFilePath"), {*home, user}));
    // An empty dictionary counts as no details, which also covers a file that yields nothing.
    if (read.size() > 0) details = std::move(read);
  }
  if (!details) {
    // Without login details the report still belongs to this user: a bare record names it.
    std::lock_guard lock(recordsLock_);
    // A record that already carries a name is kept; only an absent or nameless one is replaced.
    if (!userObject_ || userObject_->userName().empty()) {
      userObject_ = std::make_shared<NuberoUserData>();
      userObject_->setUserName(user);
    }
    return;
  }
  const platform::Value& d = *details;
  auto account = std::make_shared<NuberoUserData>();
  const bool qarn = d["isQarn"].toBool();
  account->setIsQarnUser(qarn);
  // For a Qarn account the login is the account itself. Otherwise the Nubero name and password
  // identify the account, and the login pair is kept separately as the logged user.
  if (qarn) {
    account->setUserName(d["Username"].asString());
    account->setPassword(d["Password"].asString());
  } else {
    account->setUserName(d["NuberoUsername"].asString());
    account->setPassword(d["NuberoPassword"].asString());
    account->setLoggedUserName(d["Username"].asString());
    account->setLoggedPassword(d["Password"].asString());
  }
  if (d.contains("EPassword")) account->setEncodedPwd(NSStringHalvernExtension::decryptedString(d["EPassword"].asString()));
  if (d.contains("encpvtkey")) {
    account->setEncodedPrivKey(NSStringHalvernExtension::decryptedString(d["encpvtkey"].asString()));
  } else {
    // Without a stored key the utility is asked for the key of the login name, and an empty string
    // is used if it has none.
    account->setEncodedPrivKey(HVUtility::privateKeyEncodedStringForUser(d["Username"].asString()).value_or(""));
  }
  // Stored as a complete command-line option, not as a bare number.
  account->setPort(fmt("--port=%@", {registry_->getQarnSrvPort(profile)}));
  account->setIsDefaultKeyAccount(d["EncType"].asString() == "DEFAULT");
  // Type 3 needs an isQarn entry that is present and false. A file without that entry gives 0,
  // although qarn is false there too.
  account->setServerType(d.contains("isQarn") && !qarn ? 3 : 0);
  if (d.contains("pvtkey")) account->setPrivateKey(d["pvtkey"].asString());
  account->setQarnServerIP(d["serverName"].asString());
  // A parent account makes it a sub-account, and so does an "Unpaid" plan with a non-empty
  // planspecial value.
  const bool sub = d.contains("ParentAccount") ||
                   (d["Plan"].asString() == "Unpaid" && !d["planspecial"].isNull() && !d["planspecial"].toString().empty());
  account->setIsSubAccount(sub);
  // A login details file without the account's name still reports for the job's user.
  if (account->userName().empty()) account->setUserName(user);
  std::lock_guard lock(recordsLock_);
  userObject_ = std::move(account);
}

// Needs the user object to be set. A configured folder name is preferred; if it is missing, empty
// or not a string, the machine's own name is used.
void NuberoOperationLogsController::setMpcName() {
  std::shared_ptr<NuberoUserData> user = userObject();
  if (!user) return;
  const platform::Value state = reporttext::readDictionary(HVLocalizedString("MultiplePCStateFilePath"));
  const platform::Value& name = state[user->userName()]["MultipleMacFolderName"];
  user->setMpcName(name.isString() && !name.asString().empty() ? name.asString() : HVUtility::machineName());
}

void NuberoOperationLogsController::setServerRootAndDeviceID() {
  std::shared_ptr<NuberoUserData> user = userObject();
  if (!user || !platform::text::isSafePathComponent(user->userName())) return;
  const std::string path = fmt(HVLocalizedString("DeviceInfoPath"), {user->userName()});
  // The device file is optional; without it the server root and device ID are left as they were.
  if (!platform::fileio::exists(path)) return;
  const platform::Value info = reporttext::readDictionary(path);
  user->setServerRoot(info["server_root"].toString());
  user->setDeviceID(info["device_id"].toString());
  writeTraceWithString(fmt("server_root is: %@ | device_id is: %@ ", {user->serverRoot(), user->deviceID()}), true);
}

// Maps the item's numbers to an operation: schedule type 1 is a restore, while type 0 is an online
// backup for backup type 2 and a local one for 1. Any other combination becomes a plain backup
// with detailed type 0.
std::shared_ptr<NuberoOperationDataModel> NuberoOperationLogsController::setOperationForSch(int scheduleType,
                                                                                            int backupType) {
  auto op = std::make_shared<NuberoOperationDataModel>();
  op->setOperationStartType(NuberoOperationDataModel::kScheduled);
  if (scheduleType == 1) {
    op->setOperationType(NuberoOperationDataModel::kRestore);
    op->setOperationDetailedType(2);
  } else if (scheduleType == 0 && backupType == 2) {
    op->setOperationType(NuberoOperationDataModel::kBackup);
    op->setOperationDetailedType(1);
  } else if (scheduleType == 0 && backupType == 1) {
    op->setOperationType(NuberoOperationDataModel::kLocalBackup);
    op->setOperationDetailedType(8);
    op->setLocalBackupDrivePath(getLocalBackupDrivePathForCurrentScheduleUser());
  } else {
    op->setOperationType(NuberoOperationDataModel::kBackup);
    op->setOperationDetailedType(0);
  }
  static const char* const kTraceNames[] = {"OnlineBackup", "LocalBackup", "OnlineRestore", "LocalRestore"};
  // The operation type serves as the index, so the names must stay in the order of the enum's
  // values.
  op->setOperationNameForTrace(kTraceNames[op->operationType]);
  return op;
}

std::string NuberoOperationLogsController::getLocalBackupDrivePathForCurrentScheduleUser() {
  // Depends on the user and profile already set in the path object. A missing path or file gives
  // an empty string.
  const std::string path = mIDsupportFileManager_.pathForApplicationFile(kDestinationDrivePathKind);
  if (path.empty()) return "";
  return NSStringHalvernExtension::loadStringFromFile(path).value_or("");
}

void NuberoOperationLogsController::showLogsWitMsg(const std::optional<std::string>& message, bool shouldAddViewLogs) {
  // Marks the calls below as coming from a skipped job. It is cleared on the last line, so an
  // early return added in between would leave it set for later runs.
  isCallFormSkipLogs_ = true;
  if (shouldAddViewLogs) {
    platform::Value statusData = platform::Value::dictionary();
    if (message && !message->empty()) {
      NuberoOperationErrorDataModel error;
      error.setErrorDescription(*message);
      statusData["operationData"] = platform::Value::dictionary({{"errorData", error.toValue()}});
    }
    // The start update comes before the completion update, so a job that never ran still goes
    // through both halves of a report.
    updateTaskStartStatusInLogFiles();
    updateCompleteStatusInInLogFiles(2, statusData);
  } else {
    setDataAndShowSchLogs(message, false, false);
  }
  isCallFormSkipLogs_ = false;
}

// The last call takes no arguments and works on what was handed over, so the setters must come
// first. They run each time because the user object may have been replaced since the last notice.
void NuberoOperationLogsController::setDataForScheduleLogsController() {
  NuberoScheduleLogsController& notices = *schLogsController_;
  notices.setRegistry(registry_);
  notices.setUserObject(userObject());
  notices.setOperationStatsModel(operationStatsModel());
  notices.setOpDataModel(opDataModel());
  notices.setErrorDataModel(errorDataModel());
  notices.setLogsDataModel(logsDataModel_);
  notices.createFilesAndDataForSchedulerNotificationWithCurrentOperationData();
}

void NuberoOperationLogsController::setDataAndShowSchLogs(const std::optional<std::string>& message, bool details,
                                                          bool email) {
  // Refreshes the notices controller first, so the notice shows the current job and not the one
  // before.
  setDataForScheduleLogsController();
  schLogsController_->showScheduleLogs(message, details, email);
}
