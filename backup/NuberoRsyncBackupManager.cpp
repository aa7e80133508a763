/*
 * Runs one rsync backup from start to finish: sets up the TLS tunnel or the plain port, creates
 * the file lists by a live walk, starts an engine run for each list and closes the run once. The
 * creator calls back through didCreateFileWithIndex() and
 * didCompleteFileListCreationWithDetails(), the engines controller through the engine methods. The
 * operation's current state ties them together: once it is cancelled or failed, isStopped() turns
 * later lists and progress away. Completed, failed and cancelled runs alike end in
 * completeOperation().
 */
#include "backup/NuberoRsyncBackupManager.h"

#include <algorithm>
#include <thread>

#include "backup/NuberoEnumerationBackupProcessesFilesCreator.h"
#include "engine/EngineSecretFiles.h"
#include "foundation/text/HVLocalizedPort.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/settings/NBSupportFileManager.h"
#include "operations/OperationPaths.h"
#include "platform/FileIO.h"
#include "platform/Text.h"

namespace text = platform::text;
using OpModel = operations::NuberoOperationDataModel;
using platform::Value;

namespace {

constexpr int kTunnelProgramKind = 62;  // STunnelPath
constexpr int kTunnelConfigurationKind = 63;  // STunnelConfName
constexpr int kTunnelPidKind = 65;  // STunnelPIDName

// The macOS build refused the tunnel on a few old system versions; every Linux system takes it.
bool systemVersionAllowsTunnel() { return true; }

}  // namespace

NuberoRsyncBackupManager::NuberoRsyncBackupManager(Setup setup) : setup_(std::move(setup)) {}

NuberoRsyncBackupManager::~NuberoRsyncBackupManager() {
  if (tunnel_) tunnel_->stop();
}

bool NuberoRsyncBackupManager::isStopped() const {
  const int state = operationData()->operationCurrentState();
  return state == OpModel::kCancelled || state == OpModel::kFailed;
}

// The failed state set here outlasts the run: isStopped() turns true, and completeOperation() does
// not overwrite it with completed.
void NuberoRsyncBackupManager::failWithDescription(const std::string& description) {
  NuberoOperationErrorDataModel error;
  error.setErrorDescription(description);
  error.FailureType = NuberoOperationErrorDataModel::kCritical;
  setErrorDataModel(error);
  operationData()->setOperationCurrentState(OpModel::kFailed);
}

// ---- the run ------------------------------------------------------------------------------

void NuberoRsyncBackupManager::startOperationExecutionWithDetails(const Value& details) {
  writeTraceWithString("Start with backup execution", true);
  setOperationDataWithDetails(details);
  if (auto* d = controllerDelegate()) d->operationDidStart();
  // False means that the tunnel did not start or that the run was already stopped. No engine has
  // been started yet, so the run is finished directly on this thread.
  if (!initializeBackupOperation()) {
    completeOperation();
    return;
  }
  if (shouldContinueOperation()) {
    startEngineFilesCreationWithDeatil(details);
    return;
  }
  writeTraceWithString("Engine operation complete called as exiting the enumerate backup", true);
  enginesControllerDidCompleteAllEnginesProcessing();
}

bool NuberoRsyncBackupManager::initializeBackupOperation() {
  initializeBackupDetails();
  // Has to come before setBackupArguments(): it stores the SSL choice and the port option on the
  // user object, and the arguments carry that port.
  if (!checkForSSL()) return false;
  setBackupArguments();
  if (!shouldContinueEngineProcessing()) return false;
  if (setup_.hasEngineTimings) enginesController()->setTimings(setup_.engineTimings);
  setUpEnginesController(this);
  return true;
}

void NuberoRsyncBackupManager::startEngineFilesCreationWithDeatil(const Value& details) {
  if (!setup_.walkerFactory) {
    writeTraceWithString("No folder walker for the rsync backup's live walk", true);
    // The failure is recorded before the end is reported, because completeOperation() marks a run
    // as completed unless it finds it failed or cancelled.
    failWithDescription(kNoLiveWalk);
    enginesControllerDidCompleteAllEnginesProcessing();
    return;
  }
  auto creator = std::make_shared<NuberoEnumerationBackupProcessesFilesCreator>(setup_.walkerFactory);
  creator->setWifiSmallFileTransferAvailable(false);
  creator->setDelegate(this);
  creator->setUserName(NuberoCoreOperationManager::userObject()->userName());
  creator->setProfileName(NuberoCoreOperationManager::profile());
  creator->setPathForOperationFolder(pathForOperationFolder());
  std::vector<std::string> set = operationData()->operationSet().value_or(std::vector<std::string>{});
  const Value& cdp = details["qarnCDPBackupSet"];
  std::string trace = " start engine files creation";
  // A CDP set in the details replaces the stored set rather than adding to it, and elements that
  // are not strings are skipped. An empty array therefore gives an empty set.
  if (cdp.isArray()) {
    set.clear();
    for (const Value& v : cdp.asArray())
      if (v.isString()) set.push_back(v.asString());
    trace = " start engine files creation for Qarn CDP backup";
  }
  creator->setOperationSet(std::move(set));
  {
    std::lock_guard lock(mutex_);
    creator_ = creator;
  }
  setEngineInputFilesCreator(creator);
  // A stop that came before the creator was known stops it now.
  if (isStopped()) creator->stopProcessFileCreation();
  creator->initializeExcludeController();
  writeTraceWithString(trace, true);
  creator->startProcessFileCreation();
}

void NuberoRsyncBackupManager::didCreateFileWithIndex(std::uint64_t index, const Value& statistics,
                                                      const std::string& prefix) {
  if (isStopped()) return;
  // The statistics are taken as running totals, not as the figures of this one list;
  // applyConsideredTotals() books just the growth.
  applyConsideredTotals(static_cast<std::uint64_t>(statistics["totalFilesConsidered"].asInt()),
                        static_cast<std::uint64_t>(statistics["totalFileSizeConsidered"].asInt()));
  auto& engines = *enginesController();
  if (prefix == "File") ++engines.totalEnginefileIndex;
  else ++engines.totalEnginefileLessThan3mbIndex;
  engines.startEngineForInputFileIndex(static_cast<std::int64_t>(index));
}

void NuberoRsyncBackupManager::applyConsideredTotals(std::uint64_t files, std::uint64_t bytes) {
  std::uint64_t addFiles = 0, addBytes = 0;
  {
    std::lock_guard lock(mutex_);
    // With 1000 files applied, a report of 1500 adds 500 and moves the mark to 1500; a late report
    // of 1200 then adds nothing and leaves the mark alone. The comparison also keeps the unsigned
    // subtraction from wrapping.
    if (files > appliedFiles_) addFiles = files - appliedFiles_;
    if (bytes > appliedBytes_) addBytes = bytes - appliedBytes_;
    appliedFiles_ = std::max(appliedFiles_, files);
    appliedBytes_ = std::max(appliedBytes_, bytes);
  }
  if (addFiles || addBytes) addConsideredFiles(addFiles, addBytes);
}

void NuberoRsyncBackupManager::didCompleteFileListCreationWithDetails(const std::optional<Value>&) {
  const auto op = operationData();
  if (!op) return;
  const int state = op->operationCurrentState();
  if (state == OpModel::kCancelled || state == OpModel::kFailed ||
      state == OpModel::kCompleted)
    return;
  // From here on shouldCompleteEngineProcessing() answers true even without a stop, as no further
  // lists are coming.
  op->setEngineFileCreationState(NuberoEngineOperationState::kFilesComplete);
  if (auto* d = controllerDelegate()) d->operationDidCompleteEngineFileGeneration();
  writeTraceWithString(text::format("TOTAL FILES FETCHED FOR OPERATION %@", {std::to_string(totalFilesConsidered())}),
                       true);
  auto& engines = *enginesController();
  // Both counters below zero mean that no list was created, so no engine run will report an end
  // and the run is closed here.
  if (engines.totalEnginefileIndex < 0 && engines.totalEnginefileLessThan3mbIndex < 0) {
    completeOperation();
    return;
  }
  // The last run may have ended before the lists were complete, when its end could not finish
  // the run yet.
  if (engines.didAllEnginesCompletedProcessingAndWaiting()) enginesControllerDidCompleteAllEnginesProcessing();
}

void NuberoRsyncBackupManager::cancelOperation() {
  // The state changes before the stop, so that lists and progress arriving during stopOperation()
  // are already turned away.
  operationData()->setOperationCurrentState(OpModel::kCancelled);
  stopOperation();
}

void NuberoRsyncBackupManager::completeOperation() {
  // Several paths lead here, among them the thread started for the engines controller and the
  // direct calls for a failed setup or an empty set. The first caller gets false from exchange()
  // and does the work; later ones leave at once.
  if (completed_.exchange(true)) return;
  const auto op = operationData();
  const int state = op->operationCurrentState();
  if (state != OpModel::kCancelled && state != OpModel::kFailed)
    op->setOperationCurrentState(OpModel::kCompleted);
  cleanExecutables();
  updateDBThumbnailCompletionWithStatus(op->operationCurrentState() == OpModel::kCompleted);
  if (!HVUtility::shouldRetainCoreOperationFiles() && !pathForOperationFolder().empty())
    removeEngineRunFolder(pathForOperationFolder());
  updateFileStatsWithMissingFilesCount();
  writeErrorLogsForPermissionDeniedFolders();
  enginesController()->clearDelegateReferenceOnComplteOperation();
  // Comes last: the missing-file figures and the permission errors are dealt with before the
  // controller hears of the end.
  updateControllerWithOperationCompletion();
}

// ---- the tunnel ---------------------------------------------------------------------------

bool NuberoRsyncBackupManager::shouldEnableSSL() const {
  if (!systemVersionAllowsTunnel()) return false;
  std::optional<Value> prefs = operations::readPlist(text::standardizePath(HVLocalizedString("DeamonPreferencePath")));
  // Without a preferences file, a dictionary in it or the key SKeyL, the tunnel stays on; only a
  // stored value that reads as false turns it off.
  if (!prefs || !prefs->isDictionary() || !prefs->contains("SKeyL")) return true;
  return (*prefs)["SKeyL"].asBool(true);
}

StunnelTunnelSettings NuberoRsyncBackupManager::tunnelSettings() const {
  NBSupportFileManager files;
  files.setNuberoUserName(NuberoCoreOperationManager::userObject()->userName());
  files.setProfileName(NuberoCoreOperationManager::profile());
  StunnelTunnelSettings s;
  s.programPath = files.pathForApplicationFile(kTunnelProgramKind);
  s.configurationPath = files.pathForApplicationFile(kTunnelConfigurationKind);
  s.pidFilePath = files.pathForApplicationFile(kTunnelPidKind);
  // The same key and fallback as in checkForSSL(), since the tunnel has to listen on the port that
  // the rsync runs are sent to.
  s.acceptPort = HVLocalizedPort("STunnelAcceptPort", 43721);
  s.serverPort = HVLocalizedPort("STunnelServerPort", 10900);
  s.serverHost = NuberoCoreOperationManager::userObject()->qarnServerIP();
  s.proxy = StunnelTunnel::proxyFromSettingsFile(
      operations::pathForKey("ProxySetting", NuberoCoreOperationManager::profile(),
                             NuberoCoreOperationManager::userObject()->userName()));
  return s;
}

bool NuberoRsyncBackupManager::checkForSSL() {
  auto user = NuberoCoreOperationManager::userObject();
  const bool ssl = shouldEnableSSL();
  user->setIsSSL(ssl);
  const std::string port = ssl ? std::to_string(HVLocalizedPort("STunnelAcceptPort", 43721))
                               : std::to_string(HVLocalizedPort("NonSSLPort", 65368));
  user->setPort("--port=" + port);
  // An earlier tunnel has to let go of the accept port before launchStunnel() starts one on the
  // same port.
  cleanExecutables();
  if (!ssl) {
    writeTraceWithString("The TLS tunnel is turned off in the daemon preferences; rsync runs go to port " + port, true);
    return true;
  }
  std::string error;
  if (launchStunnel(&error)) return true;
  writeTraceWithString(error, true);
  failWithDescription(std::string(kTunnelFailed) + " (" + error + ")");
  return false;
}

bool NuberoRsyncBackupManager::launchStunnel(std::string* error) {
  auto tunnel = std::make_shared<StunnelTunnel>(tunnelSettings());
  if (!tunnel->start(error)) return false;
  writeTraceWithString(text::format("TLS tunnel started on 127.0.0.1:%@ with pid %@",
                                    {std::to_string(tunnel->settings().acceptPort), std::to_string(tunnel->pid())}),
                       true);
  // Stored only after a successful start: when start() fails, tunnel_ keeps what it held and the
  // caller gets the reason in error.
  tunnel_ = std::move(tunnel);
  return true;
}

// The stopped tunnel stays in tunnel_, so its state can still be asked for after the run.
void NuberoRsyncBackupManager::cleanExecutables() {
  if (tunnel_) tunnel_->stop();
}

// ---- the engine side ----------------------------------------------------------------------

void NuberoRsyncBackupManager::engineDidRecieveProgressForFileData(
    const std::shared_ptr<NuberoCoreOperationProgressModel>& model, const NuberoEngineRunDetails& details) {
  // Progress that arrives after a stop is dropped, while errors and completed engine runs are
  // still passed on to the base.
  if (!model || isStopped()) return;
  // The base counts the file and hands a finished one to the index manager.
  NuberoCoreOperationManager::engineDidRecieveProgressForFileData(progressRecordOf(model), progressDetailsOf(details));
}

void NuberoRsyncBackupManager::engineDidReceiveErrorForFileData(const NuberoOperationErrorDataModel& record,
                                                               const NuberoEngineRunDetails& details) {
  operations::EngineRunDetails d;
  d.engineNumber = details.engineNumber;
  NuberoCoreOperationManager::engineDidReceiveErrorForFileData(record, d);
}

void NuberoRsyncBackupManager::engineDidCompleteProcessingwithEngineDetails(const NuberoEngineRunDetails& details) {
  NuberoCoreOperationManager::engineDidCompleteProcessingwithEngineDetails(completionDetailsOf(details));
}

void NuberoRsyncBackupManager::enginesControllerDidCompleteAllEnginesProcessing() {
  writeTraceWithString("Engines Controller Completed All Engines Processing", true);
  operationData()->setEnginesProcessingState(2);
  // The end reports through queues that may be the caller's own: finish elsewhere.
  std::shared_ptr<NuberoRsyncBackupManager> self = shared_from_this();
  // The captured shared pointer keeps the manager alive until the detached thread is done.
  // shared_from_this() throws unless a shared_ptr already owns the manager.
  std::thread([self] { self->completeOperation(); }).detach();
}

bool NuberoRsyncBackupManager::shouldCompleteEngineProcessing() {
  // A stopped run may end with lists still outstanding; otherwise the end has to wait for the last
  // list.
  return operationData()->engineFileCreationState() == NuberoEngineOperationState::kFilesComplete || isStopped();
}

bool NuberoRsyncBackupManager::shouldContinueEngineProcessing() { return !isStopped(); }
