/*
 * Prepares and steers one backup or restore for a user: it sets up the run folder, builds the
 * engine argument set, checks whether the run may go on, and reports the outcome to a delegate.
 * setOperationDataWithDetails comes first, since the argument set and the engines controller use
 * the profile, folder and engine count it fixes. Running engines are reached in two ways: through
 * small control files in the run folder (stop mark, throttle) and through direct calls on the
 * controller. Arguments, progress, statistics, error details and the helper objects are shared
 * under one recursive mutex, and their getters return copies or shared pointers. A backup also
 * feeds finished files to an index manager and images to a thumbnail manager.
 */
#include "operations/NuberoCoreOperationManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/BackupVolume.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/http/ProxyController.h"
#include "foundation/accounts/UserDS.h"
#include "logging/HVBackupProgressLogger.h"
#include "operations/EngineOptionTable.h"
#include "operations/NuberoCoreOperationsCoordinator.h"
#include "operations/OperationPaths.h"
#include "platform/AccountRights.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/SafeFile.h"
#include "engine/EngineRunAccount.h"
#include "engine/EngineSecretFiles.h"
#include "platform/Text.h"

namespace operations {

namespace text = platform::text;
namespace fileio = platform::fileio;
using platform::Value;

namespace {

// The files the engines read while they run (the stop mark, the throttle): replaced whole, so an
// engine reads the old value or the new one, but not flushed to disk. They live in the run
// folder, which goes with the run, and a run never resumes from them after a crash; a flush
// there would hold up the start of every operation.
bool writeRunControlFile(const std::string& path, const std::string& value) {
  platform::safefile::WriteOptions options;
  options.mode = 0600;
  options.sync = false;
  return platform::safefile::writeAtomically(path, value, options);
}

// The engines controller's runs as the manager steers them.
class EnginesControllerRuns : public EngineRuns {
 public:
  explicit EnginesControllerRuns(std::weak_ptr<NuberoCoreOperationEnginesController> c) : controller_(std::move(c)) {}
  void cancelEngineOperations() override {
    // The manager owns the controller and this adapter separately, so the adapter holds only a
    // weak reference. Someone who still keeps the adapter from engineRuns() does not keep the
    // controller alive, and once it is gone both calls do nothing.
    if (auto c = controller_.lock()) c->cancelEngineOperations();
  }
  void killEngineOperations() override {
    if (auto c = controller_.lock()) c->killEngineOperations();
  }

 private:
  std::weak_ptr<NuberoCoreOperationEnginesController> controller_;
};

// The result is a sorted map, so the options come out in key order and not in the order in which
// they were stored.
std::map<std::string, std::string> textArguments(const Value& args) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : args.asDictionary()) out[k] = v.asString();
  return out;
}

}  // namespace

// Members are initialised in the order in which the class declares them, not in the order listed
// here. enginesController_ therefore has to stay declared before engineRuns_, whose adapter is
// built from it.
NuberoCoreOperationManager::NuberoCoreOperationManager()
    : userObject_(std::make_shared<NuberoUserData>()),
      enginesController_(std::make_shared<NuberoCoreOperationEnginesController>()),
      engineRuns_(std::make_shared<EnginesControllerRuns>(enginesController_)) {}

// Hands over the engine count, folder and arguments as they stand at this moment, so
// setOperationDataWithDetails and the building of the argument set have to be done before. The
// controller gets a converted copy of the arguments: a later change to opEngineArguments_ does not
// reach it by itself, which is why SetLatestBandwidthThrottleValueForRsync updates both.
void NuberoCoreOperationManager::setUpEnginesController(NuberoEngineControllerOperationManagerProtocol* delegate) {
  enginesController_->setOperationData(operationData_->engineState());
  enginesController_->setDelegate(delegate);
  enginesController_->setNumberOfEngines(numberOfEngines_.load());
  enginesController_->initialize();
  enginesController_->setPathForOperationFolder(pathForOperationFolder_);
  enginesController_->setEngineInputFileName("File");
  enginesController_->setEngineArguments(textArguments(opEngineArguments()));
}

// The body runs before the members are destroyed, so whatever reads controllerDelegate_ during
// their teardown finds null.
NuberoCoreOperationManager::~NuberoCoreOperationManager() { controllerDelegate_.store(nullptr); }

void NuberoCoreOperationManager::startOperationExecutionWithDetails(const Value&) {}

std::string NuberoCoreOperationManager::homeOfProfile() const { return operations::homeOfProfile(profile_); }

// The order of the steps matters. The profile comes first because the path and settings lookups
// below use it, and the folder comes before the stop mark and the throttle because both writers
// give up while their path is empty. userObject_ and operationData_ must already describe the user
// and the operation.
void NuberoCoreOperationManager::setOperationDataWithDetails(const Value& request) {
  profile_ = request["profileName"].asString();
  createOperationSupportPaths();
  setUserSelectedNumberOfEngines();
  fetchAndUpdateOperationSet();
  // The folder path is the same for each run of a kind, so an earlier stopped run can have left
  // the mark "3" there. Writing "1" before the engines start replaces it.
  writeCancelStatusInPlist(false);
  inititalizeBandwidthThrottle();
  initializeProgressDetails();
}

// Across this code types 0 and 1 are backups, 2 and 3 restores, and 1 and 3 are the local ones. A
// local run gets 2 engines, or 1 in the Wi-Fi case. An online run gets 2, or 4 with the chunk
// setting on. Example: with the setting on, a type 2 restore gets 4, but only 2 while
// isOperationRunning(user, 0) is true, so the two runs share the line.
void NuberoCoreOperationManager::setUserSelectedNumberOfEngines() {
  const int type = operationData_->operationType();
  if (type == 1 || type == 3) {
    numberOfEngines_ = shouldConsiderForLocalWifiWebdavTransferBackup() ? 1 : 2;
    return;
  }
  const Value settings = applicationDefaultsForUser(profile_, userObject_->userName());
  long count = 2;
  if (settings["UploadMultipleFileChunksKey"].asBool()) {
    count = 4;
    if (type == 2 && NuberoCoreOperationsCoordinator::sharedCoordinator().isOperationRunning(userObject_->userName(), 0)) {
      count = 2;
    }
  }
  numberOfEngines_ = count;
}

// Every supported system is later than the one the test was made for.
bool NuberoCoreOperationManager::shouldConsiderForLocalWifiWebdavTransferBackup() const {
  return operationData_->operationDetailedType() == 9 && operationData_->localBackupDriveType() == 0;
}

// The detailed type picks the stored list, and 2, 8 and 9 share the local one. Any other detailed
// type leaves the operation set as it is, while a list that is absent or not an array clears it,
// which shouldContinueOperation then refuses for a backup. Entries that are not strings are
// dropped without a trace.
void NuberoCoreOperationManager::fetchAndUpdateOperationSet() {
  const int detailed = operationData_->operationDetailedType();
  std::string key;
  if (detailed == 0) key = "BackupsetPath";
  else if (detailed == 1) key = "NetworkBackupsetPath";
  else if (detailed == 2 || detailed == 8 || detailed == 9) key = "LocalBackupsetPath";
  else return;
  std::optional<Value> set = readPlist(pathForKey(key, profile_, userObject_->userName()));
  if (!set || !set->isArray()) {
    operationData_->setOperationSet(std::nullopt);
    return;
  }
  std::vector<std::string> items;
  for (const Value& v : set->asArray()) {
    if (v.isString()) items.push_back(v.asString());
  }
  operationData_->setOperationSet(std::move(items));
}

// The user name becomes part of a path, so a name that is not a plain path component gives an
// empty root. createOperationSupportPaths takes that as a reason to create nothing.
std::string NuberoCoreOperationManager::runFoldersRoot() const {
  const std::string user = userObject_ ? userObject_->userName() : std::string();
  if (!text::isSafePathComponent(user)) return {};
  return pathForKey("RootUserFolder", profile_, user);
}

// Null means that the run is not local or has no folder yet. An account unknown to the computer is
// traced but still gives an object, built on default AccountRights, so a caller cannot recognise
// that case by testing for null.
std::shared_ptr<EngineRunAccount> NuberoCoreOperationManager::localEngineAccount(const EngineSecretFiles* secrets) const {
  const int type = operationData_->operationType();
  if ((type != 1 && type != 3) || pathForOperationFolder_.empty()) return nullptr;
  std::vector<std::string> folders{text::standardizePath(pathForOperationFolder_)};
  if (secrets) folders.push_back(secrets->folder());
  std::optional<platform::AccountRights> rights = platform::accountRightsOf(profile_);
  if (!rights) writeTraceWithString(text::format("The local run's account %@ is not known on this computer", {profile_}), true);
  return std::make_shared<EngineRunAccount>(rights.value_or(platform::AccountRights{}), std::move(folders));
}

// Without an absolute root this returns early and the paths keep their old value. While they are
// empty, the stop mark and the throttle are not written. Example: root "/r/ann" and type 3 give
// "/r/ann/Operation/Restore/" and the throttle file "/r/ann/Operation/Restore/HVThrottle". The
// closing slash must stay, because the file name is simply appended to it.
void NuberoCoreOperationManager::createOperationSupportPaths() {
  const std::string user = runFoldersRoot();
  if (!text::startsWith(user, "/")) {
    writeTraceWithString("No operation support folder: the service user names no folder", true);
    return;
  }
  const int type = operationData_->operationType();
  const std::string name = type == 0 || type == 1 ? "Backup" : "Restore";
  if (name == "Restore") createDirectoryForTempFiles(text::format("%@/Operation/RestoreSearch/", {user}));
  pathForOperationFolder_ = text::format("%@/Operation/%@/", {user, name});
  createDirectoryForTempFiles(pathForOperationFolder_);
  writeTraceWithString(text::format("Create operation support folder at path :%@", {pathForOperationFolder_}), true);
  bandwidthThrottleEngineFilePath_ = pathForOperationFolder_ + "HVThrottle";
}

bool NuberoCoreOperationManager::createDirectoryForTempFiles(const std::string& path) {
  // The folders above are made (0700, the daemon's) and checked by the run-folder maker itself.
  return makeEngineRunFolder(text::standardizePath(path));
}

void NuberoCoreOperationManager::initializeProgressDetails() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  blockCount_ = 0;
  progressManager_.setTimeElapsedSeconds(0);
  progressManager_.setOperationStartTime(platform::Date::now());
  progressManager_.setUserNameForDedup(userObject_ ? userObject_->userName() : std::string());
}

// The checks run in turn and the first reason found is kept, as each later check is skipped once
// reason is set. A type 1 backup has to pass both the set check and the drive check. An empty
// reason at the end means that the operation may go on.
bool NuberoCoreOperationManager::shouldContinueOperation() {
  const int type = operationData_->operationType();
  std::string reason;
  if (type == 0 || type == 1) {
    std::optional<std::vector<std::string>> set = operationData_->operationSet();
    if (!set || set->empty()) {
      reason = "There are no items found in the backup set. Please check the contents of the backup set.";
    }
  }
  if (reason.empty() && type == 1) {
    const std::string drive = operationData_->localBackupDrivePath();
    // A volume the account itself may write: root never backs up where the account could not.
    const bool ok = !drive.empty() && backupvolume::isBackupVolumeForAccount(drive, profile_) &&
                    fileio::exists(pathForKey("DestinationDrivePermissionCheck", profile_, userObject_->userName()));
    if (!ok) reason = "Destination volume has been ejected or lack proper permissions. Please choose another volume.";
  }
  if (reason.empty() && (type == 2 || type == 3)) {
    // Writable for the account the restore runs for, not merely for root.
    const std::optional<platform::AccountRights> account = platform::accountRightsOf(profile_);
    const std::string& folder = operationData_->restoreDestinationPath();
    // Creating an entry in a directory takes both write and search permission, hence W_OK with
    // X_OK. An account that cannot be looked up is refused in the same way as one without the
    // rights.
    if (!account || !platform::accountMayAccess(*account, AT_FDCWD, folder.c_str(), W_OK | X_OK))
      reason = "The destination folder selected does not have write permission";
  }
  if (reason.empty()) return true;
  {
    // The block ends the lock before the state changes, so the state is not set with mutex_ held.
    // The text is stored first, so whoever sees kFailed also finds its description.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    errorDataModel_.setErrorDescription(reason);
  }
  operationData_->setOperationCurrentState(NuberoOperationDataModel::kFailed);
  return false;
}

// Can be called before there is operation data; the name in the brackets is then empty.
void NuberoCoreOperationManager::writeTraceWithString(const std::string& line, bool immediately) const {
  const std::string name = operationData_ ? operationData_->operationNameForTrace() : std::string();
  HVBackupProgressLogger::progressLogger().logInteractiveTrace(text::format("[%@] %@ ", {name, line}), immediately);
}

// ---- argument set -------------------------------------------------------------------------

Value NuberoCoreOperationManager::opEngineArguments() const {
  // Returns a copy taken under the lock, so a caller works on a snapshot that later changes do not
  // touch.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return opEngineArguments_;
}

void NuberoCoreOperationManager::setOpEngineArguments(Value v) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  opEngineArguments_ = std::move(v);
}

namespace {

// The option text, format marks included, is what engineKeyForOption looks up. Storing the same
// spelling again replaces the value, so code that updates an option later has to spell it exactly
// as it was first stored.
void store(Value& dict, const std::string& option, std::string value) {
  dict.set(engineKeyForOption(option), std::move(value));
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for bytes above 127.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Turns the throttle file's number into an rsync limit, rounded up: "100" gives --bwlimit=32765
// and "50" gives 16382.5, so --bwlimit=16383. Narrowing the product to float before the ceil drops
// tiny double excesses that would otherwise push a whole number up by one. A file that is absent
// or holds no number counts as 0, which rsync takes as no limit.
std::string rsyncLimit(const std::string& throttleFile) {
  float v = 0;
  if (std::optional<std::string> t = fileio::readFile(throttleFile, 64)) v = std::strtof(t->c_str(), nullptr);
  const float product = static_cast<float>(static_cast<double>(v) * 327.65);
  char buf[64];
  std::snprintf(buf, sizeof buf, "--bwlimit=%.0f", std::ceil(product));
  return buf;
}

}  // namespace

// Gathers the options in two dictionaries, kind for local or online runs and args for the server
// type, merges them and installs the result in a single step, so a reader gets the old set or the
// new one and never a half-built one. The run folder, the throttle path and the user's server
// details must be known before the call.
void NuberoCoreOperationManager::setBackupArguments() {
  const NuberoUserData& user = *userObject_;
  const NuberoOperationDataModel& op = *operationData_;
  const int server = op.serverType();
  const bool local = op.operationType() == 1;
  const bool online = op.operationType() == 0;

  // The password and the private key reach the engine in root-only files, never as arguments.
  // A rebuilt set gets fresh files.
  std::string error;
  secrets_ = EngineSecretFiles::create(&error);
  if (!secrets_) writeTraceWithString(text::format("Engine secret files unavailable: %@", {error}), true);
  // An empty string stands for "no file" here and in keyOption. Both are tested before they are
  // stored, so no option goes to the engine without its value.
  const std::string passwordOption = secrets_ ? secrets_->passwordFileOption(user.encodedPwd()) : std::string();
  const std::string keyOption = secrets_ ? secrets_->privateKeyOption(user.encodedPrivKey()) : std::string();
  const std::string proxy =
      ProxyController::initWithProxyDetailsFilePath(pathForKey("ProxySetting", profile_, user.userName())).proxyArgument();
  // The closing slashes go first so that the parent can be taken. Example:
  // "/r/ann/Operation/Backup/" becomes "/r/ann/Operation/Backup", which a local run uses as its
  // temp folder, while any other run uses "/r/ann/Operation". The size test keeps a lone "/" from
  // becoming empty.
  std::string folder = pathForOperationFolder_;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // A local run's engine is the account's and works in its own run folder only.
  const std::string temp = local ? folder : text::deletingLastPathComponent(folder);
  // Example for user "Ann" on host H: a type 0 backup with server type 0 and destination "docs"
  // gives "ann@H::home/docs". A local backup appends its destination without adding a slash, so
  // "/mnt/d" gives "ann@H::home/mnt/d". Other runs keep the bare "::home", and server type 3
  // replaces the whole value further down.
  std::string remote = lower(server == 3 ? user.loggedUserName() : user.userName()) + "@" + user.qarnServerIP() + "::home";
  if (local) remote += op.destinationForEngine();
  else if (online && server == 0) remote += "/" + op.destinationForEngine();

  Value kind = Value::dictionary();
  // A local set carries neither a timeout nor --chk-cancel, so its engine is not told of the stop
  // file through the arguments. Restores take the else branch too, because local is true for type
  // 1 alone.
  if (local) {
    store(kind, "--no-versions", "--no-versions");
    store(kind, "--def-local=%d", std::string("--def-local=") + (user.isDefaultKeyAccount() ? "1" : "0"));
    store(kind, "--enc-opt", "--enc-opt");
    store(kind, "--portable", "--portable");
    store(kind, "--portable-dest=%@/", "--portable-dest=" + op.destinationForEngine() + "/");
  } else {
    store(kind, "--timeout=%d", "--timeout=900");
    store(kind, "--chk-cancel=%@", "--chk-cancel=" + cancelFlagFilePath());
  }
  store(kind, "/", "/");
  const std::string executable = HVLocalizedString(server != 0 ? "ExecuterPathDedupQarn" : "ExecuterPathQarn");
  if (online && server != 0) {
    store(kind, "--nick-name=%@", "--nick-name=" + user.mpcName());
    store(kind, "--device-id=%@", "--device-id=" + user.deviceID());
    // --seekid is left out in one case only: start type 2 for a user whose registry type is not 1.
    // Start type 2 with registry type 1 keeps it, and so does every other start type.
    const bool cdpWithoutSeek = op.operationStartType() == 2 && UserDS::userDsObject().typeOfUser(user.userName()) != 1;
    if (!cdpWithoutSeek) store(kind, "--seekid", "--seekid");
  }

  Value args = Value::dictionary();
  // Server type 3 runs on rsync, which takes its limit from the command line when it starts, so
  // the number is worked out here. The other engines get the path of the throttle file and can
  // follow changes to it while they run.
  if (server == 3) {
    if (user.isSSL()) remote = user.loggedUserName() + "@localhost::halvern/";
    else remote = lower(user.loggedUserName()) + "@" + user.qarnServerIP() + "::halvern/";
    // The address already ends in "/", so the destination is appended as it is: "docs" gives
    // "::halvern/docs".
    if (!op.destinationForEngine().empty()) remote += op.destinationForEngine();
    store(args, "--progress", "--progress");
    store(args, "-v", "-v");
    store(args, "-t", "-t");
    store(args, "--compress", "--compress");
    store(args, "--inplace", "--inplace");
    store(args, "--bwlimit=%.0f", rsyncLimit(bandwidthThrottleEngineFilePath_));
  } else {
    store(args, "--add-progress", "--add-progress");
    store(args, "--encode", "--encode");
    store(args, "--bw-file=%@", "--bw-file=" + bandwidthThrottleEngineFilePath_);
    if (!keyOption.empty()) store(args, "--pvt-key=%@", keyOption);
    store(args, "--temp=%@", "--temp=" + temp);
  }
  store(args, "--xml-output", "--xml-output");
  // A bare "--proxy=" is what remains when no proxy is set, and it is left out just like an empty
  // string.
  if (!proxy.empty() && proxy != "--proxy=") store(args, "proxy", proxy);
  store(args, "cluPath", executable);
  if (server != 3 && !passwordOption.empty()) store(args, "--password-file=%@", passwordOption);
  // rsync reads the account password from a root-only file too, never from the environment.
  if (server == 3 && secrets_) store(args, "--password-file=%@", secrets_->rsyncPasswordFileOption(user.password()));
  // The keys in kind have already been through engineKeyForOption, so they are set directly and
  // not stored a second time. Because they go in last here, the kind's value wins over one that
  // args already holds under the same key.
  for (const auto& [k, v] : kind.asDictionary()) args.set(k, v);
  store(args, "userAtServer", remote);
  store(args, "--relative", "--relative");
  if (!user.port().empty()) store(args, "--port=", user.port());
  setOpEngineArguments(std::move(args));
}

// ---- steering -----------------------------------------------------------------------------

namespace {

// The preferences are either one dictionary per user or a single flat one. The user's own is taken
// if it exists, else the whole file. An unreadable file gives an empty dictionary, so the throttle
// counts as switched off and its value falls back to "100".
Value transferSettings(const std::string& user) {
  std::optional<Value> prefs = readPlist(text::standardizePath(HVLocalizedString("DeamonPreferencePath")));
  if (!prefs || !prefs->isDictionary()) return Value::dictionary();
  if ((*prefs)[user].isDictionary()) return (*prefs)[user];
  return *prefs;
}

}  // namespace

// With the throttle switch off there is a single key. With it on, the presence of the idle state
// file decides: the idle key while it exists, the auto-pause key otherwise. The answer can
// therefore change during a run without any change to the settings.
std::string NuberoCoreOperationManager::getCurrentBandwidthThrottleValeKey() const {
  const Value settings = transferSettings(userObject_->userName());
  if (!settings["EnableBandwidthThrottleKey"].asBool()) return "BandwidthThrottleKey";
  return fileio::exists(text::standardizePath(HVLocalizedString("SystemIdleStateFilePath")))
             ? "BandwidthThrottleForIdleKey"
             : "BandwidthThrottleAutoPauseKey";
}

std::string NuberoCoreOperationManager::getBandwidthThrottleVale() const {
  const Value v = transferSettings(userObject_->userName())[getCurrentBandwidthThrottleValeKey()];
  // With no stored value the throttle is "100", which rsyncLimit turns into 32765.
  if (v.isNull()) return "100";
  return v.toString();
}

// Keeps the value and its key in memory for throttleDictionary() and puts the value in the file
// for the engines. The file is written after the lock is released, so other threads do not wait
// for the disk.
void NuberoCoreOperationManager::setBandwidthThrottle() {
  const std::string key = getCurrentBandwidthThrottleValeKey();
  const std::string value = getBandwidthThrottleVale();
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    throttleDictionary_.set("throttleValue", value);
    throttleDictionary_.set("throttleKey", key);
  }
  writeBandwidthThrottleValue(value);
}

void NuberoCoreOperationManager::resetBandwidthThrottle() {
  // A paused run holds "-1" in the throttle file. Writing the real value now, for instance after a
  // change of settings, would let the engines go on while the state still says paused.
  if (operationData_->operationCurrentState() == NuberoOperationDataModel::kPaused) return;
  setBandwidthThrottle();
}

bool NuberoCoreOperationManager::writeBandwidthThrottleValue(const std::string& value) const {
  if (bandwidthThrottleEngineFilePath_.empty()) return false;
  return writeRunControlFile(bandwidthThrottleEngineFilePath_, value);
}

void NuberoCoreOperationManager::pauseOperation() {
  // The state is set before the file is written, so a resetBandwidthThrottle that starts after
  // this point returns early and does not overwrite the "-1".
  operationData_->setOperationCurrentState(NuberoOperationDataModel::kPaused);
  writeBandwidthThrottleValue("-1");
  // The rsync engine never reads the throttle file: its runs are held where they stand, so that
  // "paused" is what they are (a transfer cut off would leave the server's copy half-written).
  if (operationData_->serverType() == 3 && enginesController_) enginesController_->holdEngineOperations(true);
}

void NuberoCoreOperationManager::resumeOperation() {
  // The state has to leave kPaused first, or resetBandwidthThrottle below would return without
  // replacing the "-1". The hold is lifted for every server type, although only type 3 runs are
  // held by a pause.
  operationData_->setOperationCurrentState(NuberoOperationDataModel::kRunning);
  if (enginesController_) enginesController_->holdEngineOperations(false);
  resetBandwidthThrottle();
}

void NuberoCoreOperationManager::SetLatestBandwidthThrottleValueForRsync() {
  // A pause writes "-1", which is no limit rsync takes ("--bwlimit=-327" fails every run started
  // while paused): the limit in force stays until the resume writes a real value.
  if (std::optional<std::string> t = fileio::readFile(bandwidthThrottleEngineFilePath_, 64);
      t && std::strtof(t->c_str(), nullptr) < 0)
    return;
  // This must be the same spelling as in setBackupArguments, so that the old limit is replaced and
  // a second one is not added beside it.
  const std::string key = engineKeyForOption("--bwlimit=%.0f");
  const std::string limit = rsyncLimit(bandwidthThrottleEngineFilePath_);
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    opEngineArguments_.set(key, limit);
  }
  // Engine runs started from now on get the new limit.
  std::map<std::string, std::string> args = enginesController_->engineArguments();
  // An empty map means that the controller has not been given its arguments yet. Nothing is lost
  // by skipping it, since setUpEnginesController reads opEngineArguments_, which already holds the
  // new limit.
  if (!args.empty()) {
    args[key] = limit;
    enginesController_->setEngineArguments(std::move(args));
  }
}

// "3" tells an engine that was given --chk-cancel to stop, and "1" lets it go on. Returns false if
// there is no run folder yet or the write fails.
bool NuberoCoreOperationManager::writeCancelStatusInPlist(bool stop) const {
  if (pathForOperationFolder_.empty()) return false;
  return writeRunControlFile(cancelFlagFilePath(), stop ? "3" : "1");
}

// Stops the source of new work first, then leaves the mark for engines that watch the file, then
// cancels the runs directly. In processing state 2 the direct cancel is skipped and the mark alone
// is left. The helpers are fetched as shared pointers, so they stay alive during the calls, which
// are made without mutex_ held.
void NuberoCoreOperationManager::stopOperation() {
  if (auto creator = engineInputFilesCreator()) creator->stopProcessFileCreation();
  writeCancelStatusInPlist(true);
  if (operationData_->enginesProcessingState() != 2) {
    if (auto runs = engineRuns()) runs->cancelEngineOperations();
  }
}

// The hard counterpart of stopOperation: the runs are killed outright, and no stop mark is
// written.
void NuberoCoreOperationManager::terminateAllOperation() {
  if (auto creator = engineInputFilesCreator()) creator->stopProcessFileCreation();
  if (auto runs = engineRuns()) runs->killEngineOperations();
}

// Acts only on a running or paused operation, so one that was cancelled or has already failed
// keeps its state and its first error. The error and its code are stored before the state changes
// and the engines are killed, so code that reacts to either finds the reason in place.
void NuberoCoreOperationManager::failOperationWithError(const NuberoOperationErrorDataModel& error) {
  int state = operationData_->operationCurrentState();
  if (state != NuberoOperationDataModel::kRunning && state != NuberoOperationDataModel::kPaused) return;
  setErrorDataModel(error);
  operationData_->setOperationErrorCode(static_cast<int>(error.errorCode));
  operationData_->setOperationCurrentState(NuberoOperationDataModel::kFailed);
  terminateAllOperation();
}

void NuberoCoreOperationManager::cancelOperation() {
  // Set before the engines are stopped, because the waits in updateDBThumbnailCompletionWithStatus
  // end early as soon as they see kCancelled.
  operationData_->setOperationCurrentState(NuberoOperationDataModel::kCancelled);
  stopOperation();
}

// ---- results ------------------------------------------------------------------------------

void NuberoCoreOperationManager::updateOperationExtraDataWithKey(const std::string& key) {
  operationData_->addExtraDataKey(key);
}

Value NuberoCoreOperationManager::getLastProgressDictionary() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return progressManager_.progressDetailsForOperation().value_or(Value::dictionary());
}

// Lets a file that needs no transfer appear in the progress like any other. The lock covers all
// three steps, so the dictionary returned describes this file and not one that another thread
// reported in between.
Value NuberoCoreOperationManager::progressDetailsForFileAlreadyBackedUp(const std::string& path, std::uint64_t size) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A model of its own: the engine runs' models stay theirs to write.
  progressManager_.showProgressDetailsForBackedUpData(std::make_shared<NuberoCoreOperationProgressModel>(),
                                                      progressStatsModel_, 0);
  progressManager_.setProgressDetailsForfileName(path, static_cast<double>(size));
  return progressManager_.progressDetailsForOperation().value_or(Value::dictionary());
}

// The statistics always go along, the error details only for completion status 2. The delegate is
// called without mutex_ held, so it may call back into the manager from another thread without a
// deadlock.
void NuberoCoreOperationManager::updateControllerWithOperationCompletion() {
  const int type = operationData_->operationType();
  if ((type == 0 || type == 1) && operationData_->operationCurrentState() != NuberoOperationDataModel::kCancelled) {
    initiateTimeMachineBackup();
  }
  const int status = operationData_->completeState();
  Value data = Value::dictionary({{"statsData", progressStatsModel().toValue()}});
  if (status == 2) data.set("errorData", errorDataModel().toValue());
  if (NuberoCoreOperationManagerProtocols* d = controllerDelegate()) d->operationDidCompleteWithStatus(status, data);
}

// This getter and the ones below return copies made under the lock. Changing a copy has no effect
// on the manager until it is set again.
NuberoOperationErrorDataModel NuberoCoreOperationManager::errorDataModel() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return errorDataModel_;
}
void NuberoCoreOperationManager::setErrorDataModel(NuberoOperationErrorDataModel e) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  errorDataModel_ = std::move(e);
}
NuberoCoreOperationStatsModel NuberoCoreOperationManager::progressStatsModel() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return progressStatsModel_;
}
void NuberoCoreOperationManager::setProgressStatsModel(NuberoCoreOperationStatsModel s) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  progressStatsModel_ = std::move(s);
}
// Use this to change a count, not the getter followed by the setter: two threads that each read 5
// and store 6 would lose one step, while here the second one starts from 6. The callback runs with
// the lock held, so it may call the manager's accessors, since the mutex is recursive, but must
// not wait for another thread that needs them.
void NuberoCoreOperationManager::updateProgressStatsModel(const std::function<void(NuberoCoreOperationStatsModel&)>& change) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  change(progressStatsModel_);
}
Value NuberoCoreOperationManager::throttleDictionary() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return throttleDictionary_;
}
void NuberoCoreOperationManager::setEngineRuns(std::shared_ptr<EngineRuns> r) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  engineRuns_ = std::move(r);
}
// The caller shares ownership, so the object outlives a call in progress even if setEngineRuns
// replaces it meanwhile.
std::shared_ptr<EngineRuns> NuberoCoreOperationManager::engineRuns() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return engineRuns_;
}
void NuberoCoreOperationManager::setEngineInputFilesCreator(std::shared_ptr<EngineInputFilesCreator> c) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  engineInputFilesCreator_ = std::move(c);
}
std::shared_ptr<EngineInputFilesCreator> NuberoCoreOperationManager::engineInputFilesCreator() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return engineInputFilesCreator_;
}

// ---- backup bookkeeping -------------------------------------------------------------------

std::shared_ptr<IndexUpdateManager> NuberoCoreOperationManager::dbManager() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return dbManager_;
}

std::shared_ptr<ThumbnailManager> NuberoCoreOperationManager::thumbnailManager() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return thumbnailManager_;
}

// Binds the user's index manager to this backup and starts the helpers that go with it. The index
// manager is fully configured before it is stored in dbManager_, so dbManager() does not hand out
// one that is still bound to other details. Without one the backup still runs, but its files are
// not recorded.
void NuberoCoreOperationManager::initializeBackupDetails() {
  UserDS& registry = UserDS::userDsObject();
  const NuberoOperationDataModel& op = *operationData_;
  const std::string user = userObject_->userName();
  const int type = op.operationType();
  std::shared_ptr<IndexUpdateManager> db = registry.dbManagerForUser(user, type == 1);
  if (db) {
    IndexedOperation bound;
    bound.userObject = userObject_;
    bound.userName = user;
    bound.profile = profile_;
    bound.mpcName = userObject_->mpcName();
    bound.serverType = op.serverType();
    bound.operationType = type;
    bound.operationStartType = op.operationStartType();
    bound.localBackupDrivePath = op.localBackupDrivePath();
    bound.pathForOperationFolder = pathForOperationFolder_;
    db->setCoreOperationUserObject(bound);
    if (type == 0) {
      db->setMDBOperationDone(false);
      db->setIsCDP(op.operationStartType() == NuberoOperationDataModel::kContinuous);
    } else if (type == 1) {
      db->setMIsLocalBackupRunning(true);
      db->setMIsWifiDevice(false);
    }
  } else {
    writeTraceWithString("No index manager for this backup; backed-up files are not recorded", true);
  }
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    dbManager_ = db;
  }
  // Thumbnails are prepared for type 0 backups only, and the server database watcher only for
  // accounts of registry type 1.
  if (type == 0 && userObject_->isQarnUser()) initilaizeThumbnailManager();
  if (registry.typeOfUser(user) == 1) {
    if (std::shared_ptr<ServerDatabaseUpdater> updater = registry.serverAccountDatabaseUpdaterForUser(user, profile_)) {
      updater->startServerDBWatcher();
    }
  }
}

// The index gets a different form for each kind: a type 0 backup passes only the file name, a type
// 1 backup the whole progress dictionary. Type 0 runs with detailed type 1 are not recorded at
// all, neither in the index nor with the account updater.
void NuberoCoreOperationManager::addBackedupFileToDBManager(const Value& progress) {
  const NuberoOperationDataModel& op = *operationData_;
  const int type = op.operationType();
  const int detailed = op.operationDetailedType();
  std::shared_ptr<IndexUpdateManager> db = dbManager();
  if (type == 0) {
    if (detailed != 1 && db) db->addBackedUpFile(Value(progress["filename"].asString()));
    if (detailed != 1 && UserDS::userDsObject().typeOfUser(userObject_->userName()) == 1) {
      addBackupDetailsToAccountDBUpdater(progress);
    }
  } else if (type == 1) {
    if (db) db->addBackedUpFile(progress);
  }
}

void NuberoCoreOperationManager::addToDBManager(const Value& entry) {
  if (operationData_->operationDetailedType() == 1) return;
  if (std::shared_ptr<IndexUpdateManager> db = dbManager()) db->addBackedUpFile(entry);
}

void NuberoCoreOperationManager::addBackedupFailedFileToDBManager(const Value& details) {
  if (operationData_->operationType() == 0 && operationData_->operationDetailedType() != 1) {
    updateAndFetchSecondMatchingFileDetailsFromMainDBWithChecksum(details);
  }
}

// Closes the books after a backup; restores pass through untouched. For type 0 the finished flag
// comes first, then the index update, which server type 3 skips, then the wait and last the
// leftover thumbnails. A run that did not complete is still indexed but gets neither the finished
// flag nor the thumbnails.
void NuberoCoreOperationManager::updateDBThumbnailCompletionWithStatus(bool completed) {
  const NuberoOperationDataModel& op = *operationData_;
  std::shared_ptr<IndexUpdateManager> db = dbManager();
  if (op.operationType() == 0) {
    if (db) {
      if (completed) db->setIsOperationFinished(true);
      if (op.serverType() != 3) {
        db->updateDBinBackGround();
        db->updateDataIntoMainDB();
      }
    }
    // The completion report waits until the index updater has recorded what it was told; a stop
    // or the limit ends the wait early.
    if (db && op.operationCurrentState() != NuberoOperationDataModel::kCancelled &&
        !db->waitUntilRecorded(indexSettleDelay_, [&op] { return op.operationCurrentState() == NuberoOperationDataModel::kCancelled; })) {
      writeTraceWithString("The index updater had not recorded every backed-up file when the backup ended", true);
    }
    if (completed && op.operationStartType() != NuberoOperationDataModel::kContinuous) {
      if (std::shared_ptr<ThumbnailManager> thumbs = thumbnailManager()) thumbs->creatAndUploadResidualThumbnail();
    }
  } else if (op.operationType() == 1) {
    if (db) {
      // An unfinished local backup stops the index work at once, and the && below then skips the
      // wait. A completed one is closed normally and waits for at most indexSettleDelay_, or until
      // the operation is cancelled.
      if (!completed) db->stopDBOperation();
      db->setMIsLocalBackupRunning(false);
      db->backupOperationFinished();
      // The usage report after the backup measures the destination index with this run in it.
      if (completed && !db->waitUntilRecorded(indexSettleDelay_, [&op] {
            return op.operationCurrentState() == NuberoOperationDataModel::kCancelled;
          })) {
        writeTraceWithString("The destination index had not recorded every backed-up file when the backup ended", true);
      }
    }
  }
}

// A continuous backup returns before a manager is set, and addFileToCreateThumbnail skips such
// runs as well. For the others the manager gets its destination and profile before it is stored,
// and the lock covers only that last step. A null result is stored too, and the users of
// thumbnailManager() test for it.
void NuberoCoreOperationManager::initilaizeThumbnailManager() {
  if (operationData_->operationStartType() == NuberoOperationDataModel::kContinuous) return;
  std::shared_ptr<ClientUser> details = fetchUserDetails();
  std::shared_ptr<ThumbnailManager> thumbs = UserDS::userDsObject().thumbnailCtrlForUser(*details);
  if (thumbs) {
    thumbs->setMDestinationPath(userObject_->mpcName());
    thumbs->setProfileName(profile_);
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  thumbnailManager_ = std::move(thumbs);
}

// The thumbnail lookup takes a ClientUser and not NuberoUserData, so the account is copied field
// by field into a new object on each call. An account field that thumbnails come to need has to be
// added here too.
std::shared_ptr<ClientUser> NuberoCoreOperationManager::fetchUserDetails() const {
  const NuberoUserData& u = *userObject_;
  auto c = std::make_shared<ClientUser>();
  c->setUserName(u.userName());
  c->setPassword(u.password());
  c->setPort(u.port());
  c->setQarnServerIP(u.qarnServerIP());
  c->setWebServerIP(u.webServerIP());
  c->setPrivateKey(u.privateKey());
  c->setISDefaultKey(u.isDefaultKeyAccount());
  c->setQarnUser(u.isQarnUser());
  c->setLoggedPassword(u.loggedPassword());
  c->setLoggedUserName(u.loggedUserName());
  c->setMPCName(u.mpcName());
  c->setEncodedPwd(u.encodedPwd());
  c->setEncodedPvtKey(u.encodedPrivKey());
  c->setServer1Name(u.server1());
  c->setMAccountPlanType(u.accountPlanType());
  c->setServerIP(u.serverIP());
  return c;
}

// Looks only at the last path component, so a dot in a folder name does not count. Examples:
// "/a.b/photo.JPG" gives "jpg" and is supported, "x.tar.gz" gives "gz" and is not, and ".png" is
// refused because a leading dot marks a hidden file and not an extension.
bool NuberoCoreOperationManager::isSupportedFileType(const std::string& fileName) {
  static const std::set<std::string> kImageExtensions = {"tif", "tiff", "bmp", "dib", "rle", "gif", "jpg",
                                                         "jpeg", "jpe", "jfif", "png", "jp2", "psd", "tga"};
  const std::string name = text::lastPathComponent(fileName);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return kImageExtensions.count(lower(name.substr(dot + 1))) > 0;
}

void NuberoCoreOperationManager::addFileToCreateThumbnail(const std::string& path) {
  if (operationData_->operationStartType() == NuberoOperationDataModel::kContinuous) return;
  if (std::shared_ptr<ThumbnailManager> thumbs = thumbnailManager()) thumbs->addToCraeteThumbnail(path);
}

// ---- Time Machine folders -----------------------------------------------------------------

std::vector<std::string> NuberoCoreOperationManager::timeMachineFoldersOfOperationSet() const {
  static const std::string kBackupDB = "Backups.backupdb";
  // Finds the backup folder behind each entry of the set. A media volume that contains one is
  // extended to it, so "/media/usb" becomes "/media/usb/Backups.backupdb". An entry deeper inside
  // is cut back, so "/x/Backups.backupdb/Mac/Latest" gives "/x/Backups.backupdb". Two entries
  // inside the same folder give that folder twice.
  std::vector<std::string> out;
  const std::optional<std::vector<std::string>> set = operationData_->operationSet();
  if (!set) return out;
  for (std::string entry : *set) {
    // "/Volumes" is the media mount roots here.
    bool onVolume = false;
    for (const std::string& root : platform::hostpaths::mediaRoots()) onVolume = onVolume || text::isPathAtOrBelow(entry, root);
    if (onVolume && fileio::exists(text::appendingPathComponent(entry, kBackupDB))) {
      entry = text::appendingPathComponent(entry, kBackupDB);
    }
    if (entry.find(kBackupDB) == std::string::npos) continue;
    std::string folder = entry;
    while (!folder.empty() && folder != "/" && text::lastPathComponent(folder) != kBackupDB) {
      folder = text::deletingLastPathComponent(folder);
    }
    // The find above also accepts names that merely contain the text, such as
    // "/x/Backups.backupdb.old". For those the walk upwards ends without a match, and this test
    // leaves them out.
    if (text::lastPathComponent(folder) == kBackupDB) out.push_back(folder);
  }
  return out;
}

// For a local backup the engine's destination takes the place of the entry. The computer name goes
// in front with exactly one slash added if it has none: "pc" and "/pc" both turn
// "/x/Backups.backupdb" into "/pc/x/Backups.backupdb".
std::string NuberoCoreOperationManager::destinationPathForTimeMachineBackup(const std::string& entry) const {
  std::string path = entry;
  if (operationData_->operationType() == 1) path = operationData_->destinationForEngine();
  const std::string computer = userObject_->mpcName();
  return text::startsWith(computer, "/") ? computer + path : "/" + computer + path;
}

// Linux has no Time Machine: a backup set can hold a copied "Backups.backupdb" folder, but its
// extended attributes carry nothing a restore could give back, so they are not staged or uploaded.
// The folders found are named in the trace so that the backup's log says why.
void NuberoCoreOperationManager::initiateTimeMachineBackup() {
  for (const std::string& folder : timeMachineFoldersOfOperationSet()) {
    writeTraceWithString(text::format("Time Machine attributes are not kept on this system: %@ (server path %@)",
                                      {folder, destinationPathForTimeMachineBackup(folder)}),
                         true);
  }
}

// ---- checksum files -----------------------------------------------------------------------

namespace {

// Two pairs of checksum files, one for the key file and one for the user name.
// createTempCheckSumsFile writes the now files, and validateCheckSumsFiles compares each with its
// last partner.
struct ChecksumPaths {
  std::string keyFile, lastKey, nowKey, lastUser, nowUser;
};

ChecksumPaths checksumPaths(const std::string& user) {
  const std::string k = text::standardizePath(text::format(HVLocalizedString("EncKeyPath"), {user}));
  const std::string r = text::standardizePath(text::format(HVLocalizedString("RootUserFolder"), {user}));
  return {k + "ENCL", k + "ENCL.chk", k + "ENCLTEMP.chk", text::format("%@/%@.chk", {r, user}),
          text::format("%@/%@temp.chk", {r, user})};
}

// A file that is absent reads as empty text, so two absent files would compare as equal.
// validateCheckSumsFiles therefore tests for existence before it compares.
std::string contentOf(const std::string& path) { return fileio::readFile(path, 4096).value_or(""); }

}  // namespace

void NuberoCoreOperationManager::createTempFileForOfflineLogin() {
  const int type = operationData_->operationType();
  if (type == 1 || type == 3) createTempCheckSumsFile();
}

// The key checksum is written first, and if that fails the || skips the user checksum. A failure
// is only traced and the caller is not told, so a later validation compares whatever files are
// then in place.
void NuberoCoreOperationManager::createTempCheckSumsFile() {
  const std::string user = userObject_->userName();
  if (user.empty()) return;
  const ChecksumPaths p = checksumPaths(user);
  // The files sit beside the root-only key; the engine and the daemon are their only readers.
  if (!fileio::atomicWrite(p.nowKey, HVUtility::md5HashOfFilePath(p.keyFile), 0600) ||
      !fileio::atomicWrite(p.nowUser, HVUtility::md5HashOfString(user), 0600)) {
    writeTraceWithString("Unable to write the temporary checksum files", true);
  }
}

// True only if both pairs match. A pair with both files absent is refused by the existence test.
// If only one file is there, its stored hash is compared with empty text and does not match.
bool NuberoCoreOperationManager::validateCheckSumsFiles() const {
  const std::string user = userObject_->userName();
  if (user.empty()) return false;
  const ChecksumPaths p = checksumPaths(user);
  if (!fileio::exists(p.lastKey) && !fileio::exists(p.nowKey)) return false;
  if (contentOf(p.lastKey) != contentOf(p.nowKey)) return false;
  if (!fileio::exists(p.lastUser) && !fileio::exists(p.nowUser)) return false;
  return contentOf(p.lastUser) == contentOf(p.nowUser);
}

}  // namespace operations
