#include "operations/NuberoRestoreManager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "foundation/text/HVLocalizedPort.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/settings/NBSupportFileManager.h"
#include "foundation/http/ProxyController.h"
#include "foundation/accounts/UserDS.h"
#include "engine/NuberoOperationErrorTables.h"
#include "engine/EngineSecretFiles.h"
#include "operations/EngineOptionTable.h"
#include "operations/NuberoRestoreProcessesFilesCreator.h"
#include "operations/OperationPaths.h"
#include "operations/RestoreStaging.h"
#include "platform/AccountRights.h"
#include "platform/Dispatch.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/Text.h"

namespace operations {

using platform::Value;
namespace text = platform::text;
namespace fileio = platform::fileio;

namespace {

// The application-file kinds of the restore's tunnel (program, configuration, pid file).
constexpr int kTunnelProgramKind = 64, kTunnelConfigurationKind = 70, kTunnelPidKind = 71;
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void store(Value& dict, const std::string& option, std::string value) {
  dict.set(engineKeyForOption(option), std::move(value));
}

std::map<std::string, std::string> textArguments(const Value& args) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : args.asDictionary()) out[k] = v.asString();
  return out;
}

}  // namespace

NuberoRestoreManager::NuberoRestoreManager() = default;

NuberoRestoreManager::~NuberoRestoreManager() {
  alive_.reset();
  // The creator's searches call back into this manager: end them first, and hear nothing more.
  if (creator_) {
    creator_->setDelegate(nullptr);
    creator_->stopProcessFileCreation();
  }
  creator_.reset();
}

// ---- start --------------------------------------------------------------------------------

void NuberoRestoreManager::startOperationExecutionWithDetails(const Value& request) {
  setOperationDataWithDetails(request);
  if (NuberoCoreOperationManagerProtocols* d = controllerDelegate()) d->operationDidStart();
  if (!initializeRestoreOperation()) return;
  if (shouldContinueOperation()) {
    startEngineFilesCreationWithDeatil(request);
  } else {
    writeTraceWithString("Engine operation complete called as exiting the restore", true);
    operationData()->setEngineFileCreationState(NuberoOperationDataModel::kFilesAllWritten);
    enginesControllerDidCompleteAllEnginesProcessing();
  }
}

bool NuberoRestoreManager::initializeRestoreOperation() {
  // The tunnel is taken only where the account's check below finds it; no argument set for a
  // restart without it is kept, since a restore never goes on without encryption.
  NuberoCoreOperationManager::userObject()->setIsSSL(false);
  bool tunnelOk = true;
  if (operationData()->serverType() == 3) tunnelOk = checkForSSL();
  setRestoreArguments();
  if (!tunnelOk) {
    NuberoOperationErrorDataModel e;
    e.FailureType = NuberoOperationErrorDataModel::kCritical;
    e.setErrorDescription(kTunnelUnavailable);
    setErrorDataModel(e);
    operationData()->setOperationCurrentState(NuberoOperationDataModel::kFailed);
  }
  if (!shouldContinueEngineProcessing()) {
    updateControllerWithOperationCompletion();
    return false;
  }
  const std::string destination = operationData()->restoreDestinationPath();
  if (!destination.empty()) staging_ = makeRestoreStaging(destination);
  // A local restore's engine writes as the account.
  if (!staging_.empty() && operationData()->operationType() == 3) {
    std::optional<platform::AccountRights> rights = platform::accountRightsOf(NuberoCoreOperationManager::profile());
    if (!rights || rights->isRoot() || !handRestoreStagingTo(staging_, *rights))
      writeTraceWithString("The restore's staging folder could not be given to the account", true);
  }
  if (timingsSet_) enginesController()->setTimings(timings_);
  setUpEnginesController(this);
  // The engine writes into the staging folder; the argument set keeps the real location.
  if (!staging_.empty()) {
    std::map<std::string, std::string> args = textArguments(opEngineArguments());
    args["MRestoreLocation"] = restoreLocationFor(staging_);
    enginesController()->setEngineArguments(std::move(args));
  }
  return true;
}

std::string NuberoRestoreManager::restoreLocationFor(const std::string& folder) const {
  const int server = operationData()->serverType();
  const NuberoUserData& u = *NuberoCoreOperationManager::userObject();
  if (server == 0) return folder;
  const std::string computer = u.mpcName().empty() && server == 3 ? u.userName() : u.mpcName();
  return text::format("%@/%@/", {folder, computer});
}

void NuberoRestoreManager::setRestoreArguments() {
  const NuberoUserData& u = *NuberoCoreOperationManager::userObject();
  const NuberoOperationDataModel& op = *operationData();
  const int server = op.serverType();
  const bool local = op.operationType() == 3;

  const std::string proxy =
      ProxyController::initWithProxyDetailsFilePath(pathForKey("ProxySetting", NuberoCoreOperationManager::profile(), u.userName()))
          .proxyArgument();
  // The password and the key reach the engine in root-only files, never as arguments.
  if (!restoreSecrets_) {
    std::string error;
    restoreSecrets_ = EngineSecretFiles::create(&error);
    if (!restoreSecrets_) writeTraceWithString(text::format("Engine secret files unavailable: %@", {error}), true);
  }
  if (restoreSecrets_ && restorePasswordOption_.empty()) restorePasswordOption_ = restoreSecrets_->passwordFileOption(u.encodedPwd());
  if (restoreSecrets_ && restoreKeyOption_.empty()) restoreKeyOption_ = restoreSecrets_->privateKeyOption(u.encodedPrivKey());
  std::string folder = pathForOperationFolder();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // A local run's engine is the account's and works in its own run folder only.
  const std::string temp = "--temp=" + (local ? folder : text::deletingLastPathComponent(folder));
  std::string remote = server == 3 ? text::format("%@@%@::halvern", {lower(u.loggedUserName()), u.qarnServerIP()})
                                   : text::format("%@@%@::home", {lower(u.userName()), u.qarnServerIP()});
  if (!op.destinationForEngine().empty()) remote += op.destinationForEngine();

  Value kind = Value::dictionary();
  std::string executable;
  if (local) {
    store(kind, "--no-versions", "--no-versions");
    store(kind, "--def-local=%d", std::string("--def-local=") + (u.isDefaultKeyAccount() ? "1" : "0"));
    store(kind, "--enc-opt", "--enc-opt");
    store(kind, "--portable", "--portable");
    store(kind, "--mask-name", "--mask-name");
    store(kind, "--portable-dest=%@/", "--portable-dest=" + op.destinationForEngine() + "/");
  } else {
    store(kind, "--chk-cancel=%@", "--chk-cancel=" + cancelFlagFilePath());
  }
  if (server != 0) {
    executable = HVLocalizedString("ExecuterPathDedupQarn");
    store(kind, "--device-id=%@", "--device-id=" + u.deviceID());
    if (!local) store(kind, "--type", "--type");
  } else {
    executable = HVLocalizedString("ExecuterPathQarn");
  }

  Value args = Value::dictionary();
  store(args, "cluPath", executable);
  if (server == 3) {
    store(args, "--progress", "--progress");
    store(args, "-v", "-v");
    store(args, "-t", "-t");
    store(args, "--compress", "--compress");
    store(args, "--block-size=30720", "--block-size=30720");
  } else {
    store(args, "--relative", "--relative");
    store(args, "--add-progress", "--add-progress");
    store(args, "--encode", "--encode");
    if (!restoreKeyOption_.empty()) store(args, "--pvt-key=%@", restoreKeyOption_);
    store(args, "--temp=%@", temp);
    // The engine reads the pause mark ("-1") and the throttle from this file while it works.
    store(args, "--bw-file=%@", "--bw-file=" + bandwidthThrottleEngineFilePath());
  }
  store(args, "--xml-output", "--xml-output");
  if (!proxy.empty() && proxy != "--proxy=") store(args, "proxy", proxy);
  for (const auto& [k, v] : kind.asDictionary()) args.set(k, v);
  store(args, "userAtServer", remote);
  store(args, "restoreLocation", restoreLocationFor(op.restoreDestinationPath()));
  if (server != 3 && !restorePasswordOption_.empty()) store(args, "--password-file=%@", restorePasswordOption_);
  // rsync reads the account password from a root-only file too, never from the environment.
  if (server == 3 && restoreSecrets_ && restoreRsyncPasswordOption_.empty())
    restoreRsyncPasswordOption_ = restoreSecrets_->rsyncPasswordFileOption(u.password());
  if (server == 3 && !restoreRsyncPasswordOption_.empty())
    store(args, "--password-file=%@", restoreRsyncPasswordOption_);
  if (!u.port().empty()) store(args, "--port=", u.port());
  setOpEngineArguments(std::move(args));
}

bool NuberoRestoreManager::checkForSSL() {
  NuberoUserData& u = *NuberoCoreOperationManager::userObject();
  // The daemon preferences may turn the tunnel off for rsync-protocol accounts ("SKeyL" NO).
  std::optional<Value> prefs = readPlist(text::standardizePath(HVLocalizedString("DeamonPreferencePath")));
  const bool wanted = !prefs || !prefs->isDictionary() || !prefs->contains("SKeyL") || (*prefs)["SKeyL"].asBool(true);
  u.setIsSSL(wanted);
  const std::uint16_t acceptPort = HVLocalizedPort("STunnelAcceptPort", 43721);
  const std::string plainPort = std::to_string(HVLocalizedPort("NonSSLPort", 65368));
  u.setPort(std::string("--port=") + (wanted ? std::to_string(acceptPort) : plainPort));
  cleanExecutables();
  if (!wanted) {
    writeTraceWithString("The TLS tunnel is turned off in the daemon preferences; the restore goes to port " + plainPort, true);
    return true;
  }
  NBSupportFileManager files;
  files.setNuberoUserName(u.userName());
  files.setProfileName(NuberoCoreOperationManager::profile());
  StunnelTunnelSettings s;
  s.programPath = files.pathForApplicationFile(kTunnelProgramKind);
  s.configurationPath = files.pathForApplicationFile(kTunnelConfigurationKind);
  s.pidFilePath = files.pathForApplicationFile(kTunnelPidKind);
  s.acceptPort = acceptPort;
  s.serverPort = HVLocalizedPort("STunnelServerPort", 10900);
  s.serverHost = u.qarnServerIP();
  s.proxy = StunnelTunnel::proxyFromSettingsFile(pathForKey("ProxySetting", NuberoCoreOperationManager::profile(), u.userName()));
  auto tunnel = std::make_unique<StunnelTunnel>(std::move(s));
  std::string error;
  if (!tunnel->start(&error)) {
    // Never a plain-text fall back: the restore stops with the reason.
    writeTraceWithString(text::format("The TLS tunnel did not start (%@); the restore stops", {error}), true);
    return false;
  }
  writeTraceWithString(text::format("TLS tunnel started on 127.0.0.1:%@", {std::to_string(acceptPort)}), true);
  tunnel_ = std::move(tunnel);
  return true;
}

void NuberoRestoreManager::cleanExecutables() {
  if (tunnel_) tunnel_->stop();
}

void NuberoRestoreManager::startEngineFilesCreationWithDeatil(const Value& request) {
  NuberoOperationDataModel& op = *operationData();
  op.setEngineFileCreationState(NuberoOperationDataModel::kFilesRequested);
  const Value& data = request["operationData"];
  std::optional<Value> restoreSet;
  if (data.isDictionary() && data.contains("restoreSetSize")) restoreSet = data["restoreSetSize"];
  const NuberoUserData& u = *NuberoCoreOperationManager::userObject();
  auto creator = std::make_shared<NuberoRestoreProcessesFilesCreator>();
  creator->setDelegate(this);
  creator->setOperationData(operationData());
  creator->setUserObject(NuberoCoreOperationManager::userObject());
  creator->setUserName(op.serverType() == 3 ? u.loggedUserName() : u.userName());
  creator->setProfileName(NuberoCoreOperationManager::profile());
  creator->setPathForOperationFolder(pathForOperationFolder());
  creator->setUserFolder(runFoldersRoot());
  creator->setProxyArgument(
      ProxyController::initWithProxyDetailsFilePath(pathForKey("ProxySetting", NuberoCoreOperationManager::profile(), u.userName()))
          .proxyArgument());
  if (timingsSet_) creator->setSearchTimings(timings_);
  creator->setRestorSetWithFetchedDetailsOrFiles(data["restoreSetDictionary"], restoreSet);
  const int detailed = op.operationDetailedType();
  if (detailed == 6 || detailed == 7) creator->setVersionForRestore(op.versionModel().version());
  if (data.isDictionary() && data.contains("snapShotEndDate")) creator->setSnapShotEndDate(data["snapShotEndDate"].asString());
  creator->setCluPath(HVLocalizedString(op.serverType() != 0 ? "ExecuterPathDedupQarn" : "ExecuterPathQarn"));
  creator_ = creator;
  setEngineInputFilesCreator(creator);
  creator->startProcessFileCreation();
}

// ---- creator reports ----------------------------------------------------------------------

void NuberoRestoreManager::didStartEngineFileCreation() {
  operationData()->raiseEngineFileCreationState(NuberoOperationDataModel::kFilesStarted);
}

void NuberoRestoreManager::didCreateFileWithIndex(std::uint64_t index, const Value& statistics, const std::string& prefix) {
  const int state = operationData()->operationCurrentState();
  if (state == NuberoOperationDataModel::kCancelled || state == NuberoOperationDataModel::kFailed) return;
  const auto files = static_cast<std::uint64_t>(statistics["totalFilesConsidered"].asInt());
  const auto bytes = static_cast<std::uint64_t>(statistics["totalFileSizeConsidered"].asInt());
  const std::uint64_t haveFiles = totalFilesConsidered();
  const std::uint64_t haveBytes = progressStatsModel().totalBackedUpFileSizeForEngine;
  addConsideredFiles(files > haveFiles ? files - haveFiles : 0, bytes > haveBytes ? bytes - haveBytes : 0);
  auto& c = *enginesController();
  if (prefix == "File") c.totalEnginefileIndex = c.totalEnginefileIndex.load() + 1;
  else c.totalEnginefileLessThan3mbIndex = c.totalEnginefileLessThan3mbIndex.load() + 1;
  createTempFileForOfflineLogin();
  c.startEngineForInputFileIndex(static_cast<std::int64_t>(index));
}

void NuberoRestoreManager::didEncounterFileErrorFileListCreationWithDetails(const Value& details) {
  const Value& data = details["errorData"];
  if (!data.isNull()) {
    NuberoOperationErrorDataModel record = NuberoOperationErrorDataModel::fromValue(data);
    if (record.FailureType == NuberoOperationErrorDataModel::kPerFile) {
      writeTraceWithString(text::format("[Restore] operation encountered error during creation of file list %@", {record.errorDescription}), true);
      if (record.errorFileName.empty()) {
        // A note on the set (an empty folder), no item left out.
        if (NuberoCoreOperationManagerProtocols* d = controllerDelegate()) d->operationDidReceiveErrorFileData(record);
      } else {
        notRestored_ += 1;
        updateFailureError(record);  // counted and named in the session log
      }
      return;
    }
  }
  didCompleteFileListCreationWithDetails(details);
}

void NuberoRestoreManager::didCompleteFileListCreationWithDetails(const std::optional<Value>& details) {
  // A manager that is gone by the time the block runs has nothing left to complete.
  std::weak_ptr<Alive> alive = alive_;
  platform::mainQueue().async([this, alive, details] {
    if (std::shared_ptr<Alive> a = alive.lock()) handleListCompletion(details);
  });
}

void NuberoRestoreManager::handleListCompletion(const std::optional<Value>& details) {
  NuberoOperationDataModel& op = *operationData();
  op.setEngineFileCreationState(NuberoOperationDataModel::kFilesAllWritten);
  const int state = op.operationCurrentState();
  if (state == NuberoOperationDataModel::kCancelled || state == NuberoOperationDataModel::kFailed ||
      state == NuberoOperationDataModel::kCompleted) {
    if (waitingForSearchToComplete_) {
      writeTraceWithString("Found operations cancelled in didCompleteFileListCreation waitingForSearchToComplete", true);
      op.setEnginesProcessingState(2);
      completeOperation();
    } else if (op.enginesProcessingState() != 1) {
      // No engine run was ever asked for: nothing else will end the restore.
      op.setEnginesProcessingState(2);
      completeOperation();
    }
    return;
  }
  if (NuberoCoreOperationManagerProtocols* d = controllerDelegate()) d->operationDidCompleteEngineFileGeneration();
  auto& c = *enginesController();
  writeTraceWithString(text::format("Current file Index: %@|Total file Index: %@",
                                    {std::to_string(c.currentEnginefileIndex()), std::to_string(c.totalEnginefileIndex.load())}),
                       true);
  const Value d = details.value_or(Value::dictionary());
  if (d.contains("searchErrorData")) {
    // The search failed part-way: what it found is restored, then the restore ends as failed.
    std::lock_guard lock(deferredMutex_);
    deferredFailure_ = NuberoOperationErrorDataModel::fromValue(d["searchErrorData"]);
  }
  if (d.contains("errorData")) {
    const NuberoOperationErrorDataModel record = NuberoOperationErrorDataModel::fromValue(d["errorData"]);
    op.setOperationCurrentState(NuberoOperationDataModel::kFailed);
    NuberoOperationErrorDataModel e = errorDataModel();
    e.setErrorDescription(record.errorDescription);
    setErrorDataModel(e);
    writeTraceWithString(text::format("[Restore] operation terminated as error found during creation of file list %@", {record.errorDescription}), true);
    if (op.enginesProcessingState() == 1 && !c.didAllEnginesCompletedProcessingAndWaiting()) {
      writeTraceWithString("Terminate all engine operations if search failed", true);
      terminateAllOperation();
    } else {
      op.setEnginesProcessingState(2);
      // Before the end: completing may destroy this manager and its operation data.
      if (op.serverType() == 3) cleanExecutables();
      completeOperation();
    }
    return;
  }
  if (c.totalEnginefileIndex.load() < 0 && c.totalEnginefileLessThan3mbIndex.load() < 0) {
    op.setEnginesProcessingState(2);
    completeOperation();
    return;
  }
  if (c.didAllEnginesCompletedProcessingAndWaiting()) {
    writeTraceWithString("Found engines processing complete in didCompleteFileListCreation", true);
  } else if (waitingForSearchToComplete_) {
    writeTraceWithString("Found operations in didCompleteFileListCreation waitingForSearchToComplete", true);
  } else {
    return;
  }
  op.setEnginesProcessingState(2);
  completeOperation();
}

// ---- engines ------------------------------------------------------------------------------

void NuberoRestoreManager::enginesControllerDidCompleteAllEnginesProcessing() {
  NuberoOperationDataModel& op = *operationData();
  if (op.enginesProcessingState() == 2) {
    writeTraceWithString("Should Not Happen Ever--- Engines controller did complete all engines processing ecountered even when "
                         "enginesProcessingState = EEngineProcessingCompleted. Not processing further",
                         true);
    return;
  }
  writeTraceWithString("Engines Controller Completed All Engines Processing", true);
  op.setEnginesProcessingState(2);
  cleanExecutables();
  const int files = op.engineFileCreationState();
  if (files != NuberoOperationDataModel::kFilesAllWritten && files != NuberoOperationDataModel::kFilesRequested) {
    waitingForSearchToComplete_ = true;
    writeTraceWithString("completeOperation called but eenginefilecreation not completed , EEngineFileCreationInprogress", true);
    return;
  }
  writeTraceWithString("Calling completeOperation from enginesControllerDidCompleteAllEnginesProcessing", true);
  completeOperation();
}

bool NuberoRestoreManager::shouldCompleteEngineProcessing() {
  const NuberoOperationDataModel& op = *operationData();
  const int state = op.operationCurrentState();
  return op.engineFileCreationState() == NuberoOperationDataModel::kFilesAllWritten ||
         state == NuberoOperationDataModel::kCancelled || state == NuberoOperationDataModel::kFailed;
}

bool NuberoRestoreManager::shouldContinueEngineProcessing() {
  const int state = operationData()->operationCurrentState();
  return state != NuberoOperationDataModel::kCancelled && state != NuberoOperationDataModel::kFailed;
}

bool NuberoRestoreManager::shouldStartEngineWithEngineNumber(std::int64_t) {
  return operationData()->operationCurrentState() == NuberoOperationDataModel::kRunning;
}

void NuberoRestoreManager::resumeOperation() {
  NuberoCoreOperationManager::resumeOperation();
  // Pieces held back while paused start now, one per free engine slot.
  if (operationData()->enginesProcessingState() != 1) return;
  auto& c = *enginesController();
  for (std::int64_t i = 0; i < c.numberOfEngines(); ++i) c.startEngineForInputFileIndex();
}

std::string NuberoRestoreManager::getUserAtServerArgument() {
  const NuberoUserData& u = *NuberoCoreOperationManager::userObject();
  return text::format("%@@%@::home", {lower(u.userName()), u.qarnServerIP()});
}

std::optional<bool> NuberoRestoreManager::validateCheckSumsFiles() {
  if (operationData()->operationType() != 3) return std::nullopt;
  return NuberoCoreOperationManager::validateCheckSumsFiles();
}

long NuberoRestoreManager::accountKind() {
  return UserDS::userDsObject().typeOfUser(NuberoCoreOperationManager::userObject()->userName());
}

void NuberoRestoreManager::engineDidReceiveErrorForFileData(const NuberoOperationErrorDataModel& record,
                                                            const NuberoEngineRunDetails& details) {
  EngineRunDetails d;
  d.engineNumber = details.engineNumber;
  if (record.FailureType == NuberoOperationErrorDataModel::kPerFile || record.FailureType == NuberoOperationErrorDataModel::kSkip)
    notRestored_ += 1;
  NuberoCoreOperationManager::engineDidReceiveErrorForFileData(record, d);
}

void NuberoRestoreManager::engineDidCompleteProcessingwithEngineDetails(const NuberoEngineRunDetails& details) {
  NuberoCoreOperationManager::engineDidCompleteProcessingwithEngineDetails(completionDetailsOf(details));
}

void NuberoRestoreManager::engineDidRecieveProgressForFileData(const std::shared_ptr<NuberoCoreOperationProgressModel>& record,
                                                               const NuberoEngineRunDetails& details) {
  if (!record) return;
  NuberoCoreOperationManager::engineDidRecieveProgressForFileData(progressRecordOf(record), progressDetailsOf(details));
}

// ---- stop and completion ------------------------------------------------------------------

void NuberoRestoreManager::cancelOperation() {
  operationData()->setOperationCurrentState(NuberoOperationDataModel::kCancelled);
  stopOperation();
}

void NuberoRestoreManager::localBackupDestinationEjectedDuringRestore() {
  operationData()->setOperationCurrentState(NuberoOperationDataModel::kFailed);
  stopOperation();
  NuberoOperationErrorDataModel e = errorDataModel();
  e.setErrorDescription(
      "Restore failed since the selected disk for local restore was ejected. Kindly load the disk again to continue restore.");
  setErrorDataModel(e);
}

void NuberoRestoreManager::moveRestoredItemsIntoPlace() {
  if (staging_.empty()) return;
  // The items go in with the rights of the account the restore runs for, and become its own.
  const std::optional<platform::AccountRights> account = platform::accountRightsOf(NuberoCoreOperationManager::profile());
  const std::string location = operationData()->restoreDestinationPath();
  std::vector<RestoreItemLeftOut> leftOut;
  std::vector<std::string> present;
  const bool merged = mergeRestoreStaging(staging_, location, account, &leftOut, &present);
  if (!present.empty()) {
    // The engines wrote these into an empty staging folder and counted them restored; the same
    // files were at their places already.
    writeTraceWithString(text::format("[Restore] %@ item(s) were already present in the restore location",
                                      {std::to_string(present.size())}),
                         true);
    updateProgressStatsModel([&](NuberoCoreOperationStatsModel& s) {
      const std::uint64_t moved = std::min<std::uint64_t>(s.fileCountSuccessForEngine, present.size());
      s.fileCountSuccessForEngine -= moved;
      s.fileCountSyncForEngine += moved;
    });
  }
  if (merged) return;
  writeTraceWithString(text::format("[Restore] %@ restored item(s) could not be moved into place", {std::to_string(leftOut.size())}),
                       true);
  if (leftOut.empty()) leftOut.push_back({"", "Reason : The restored items could not be moved into place."});
  // The engines counted these as restored; they are not.
  updateProgressStatsModel([&](NuberoCoreOperationStatsModel& s) {
    s.fileCountSuccessForEngine -= std::min<std::uint64_t>(s.fileCountSuccessForEngine, leftOut.size());
  });
  for (const RestoreItemLeftOut& item : leftOut) {
    const std::string path = item.path.empty() ? location : text::appendingPathComponent(location, item.path);
    NuberoOperationErrorDataModel e;
    e.FailureType = NuberoOperationErrorDataModel::kPerFile;
    e.errorFileName = path;
    e.setErrorDescription(NuberoOperationErrorTables::errorLogLine(path, item.reason));
    notRestored_ += 1;
    updateFailureError(e);  // counted and named in the session log
  }
}

void NuberoRestoreManager::completeOperation() {
  if (completed_.exchange(true)) return;
  // First, so that what could not be put in place counts against the restore's result.
  moveRestoredItemsIntoPlace();
  NuberoOperationDataModel& op = *operationData();
  std::optional<NuberoOperationErrorDataModel> deferred;
  {
    std::lock_guard lock(deferredMutex_);
    deferred = deferredFailure_;
  }
  const int state = op.operationCurrentState();
  const bool ended = state == NuberoOperationDataModel::kCancelled || state == NuberoOperationDataModel::kFailed;
  // Items the engines never answered for (neither restored, present nor failed) were not restored.
  std::uint64_t unanswered = 0;
  updateProgressStatsModel([&](NuberoCoreOperationStatsModel& s) {
    const std::uint64_t answered = s.fileCountSuccessForEngine + s.fileCountSyncForEngine + s.fileCountFailureForEngine;
    if (!ended && notRestored_ == 0 && s.fileCountConsideredForEngine > answered) {
      unanswered = s.fileCountConsideredForEngine - answered;
      s.didFailureCountMismatchOccur = true;
    }
  });
  if (unanswered > 0) {
    writeTraceWithString(text::format("[Restore] the engines did not report %@ of the %@ item(s) asked for",
                                      {std::to_string(unanswered), std::to_string(progressStatsModel().fileCountConsideredForEngine)}),
                         true);
    notRestored_ += unanswered;
  }
  if (deferred && !ended) {
    NuberoOperationErrorDataModel e = errorDataModel();
    e.setErrorDescription(deferred->errorDescription);
    setErrorDataModel(e);
    op.setOperationCurrentState(NuberoOperationDataModel::kFailed);
  } else if (notRestored_ > 0 && !ended) {
    // Items asked for and not restored: never a success.
    writeTraceWithString(text::format("[Restore] %@ item(s) were not restored", {std::to_string(notRestored_.load())}), true);
    NuberoOperationErrorDataModel e = errorDataModel();
    e.setErrorDescription(kSomeNotRestored);
    e.FailureType = NuberoOperationErrorDataModel::kPerFile;
    setErrorDataModel(e);
    op.setOperationCurrentState(NuberoOperationDataModel::kFailed);
  } else if (!ended) {
    op.setOperationCurrentState(NuberoOperationDataModel::kCompleted);
  }
  if (!HVUtility::shouldRetainCoreOperationFiles()) {
    std::string folder = pathForOperationFolder();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    removeEngineRunFolder(folder);
    removeEngineRunFolder(text::format("%@/RestoreSearch", {text::deletingLastPathComponent(folder)}));
  }
  updateControllerWithOperationCompletion();
}

}  // namespace operations
