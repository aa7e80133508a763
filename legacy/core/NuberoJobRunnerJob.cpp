// The job's start: the backup or restore it runs, its input lists and the pieces written.

#include "legacy/core/NuberoJobRunner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <thread>
#include <utility>

#include "daemon/AccountHelpers.h"
#include "daemon/NuberoDaemonController.h"
#include "daemon/NuberoTCPServer.h"
#include "foundation/utility/BackupVolume.h"
#include "link/IPCMessageType.h"
#include "platform/DateFormat.h"
#include "engine/EngineSecretFiles.h"
#include "engine/FileTransferData.h"
#include "engine/HVSYNCParser.h"
#include "backup/WifiArchiveRoad.h"
#include "backup/WifiUploadQueue.h"
#include "engine/StunnelTunnel.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/http/URLConnection.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/ProxyController.h"
#include "legacy/inputs/LegacyEngineArguments.h"
#include "legacy/core/LegacyScheduleRules.h"
#include "legacy/account/RunnerAccountScripts.h"
#include "legacy/core/RunnerFiles.h"
#include "legacy/inputs/RunnerInputLists.h"
#include "walk/NuberoOperationFileExcludeController.h"
#include "logging/ClientOnlineLogController.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/AccountRights.h"
#include "platform/FileIO.h"
#include "platform/Groups.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "schedule/SchedulesArchive.h"

namespace legacy {

using namespace runnerfiles;

using platform::Date;
using platform::Value;
namespace text = platform::text;
namespace fileio = platform::fileio;
namespace safefile = platform::safefile;

// ---- the job ----

void NuberoJobRunner::startProcessForUser(const NuberoScheduleItem& claimed) {
  (void)claimed;
  const bool started = state_.isRestore ? ExecuteRestore() : ExecuteBackup();
  if (started && !state_.isRestore) setBackupProgressState(true);
  if (!started && !state_.mIsBackupRunning) {
    // A start that did not come to its engines: the job ended, the runner is idle.
    if (!state_.mIsProgressClosedFlag) windUp(false, "Failure");
  }
}

bool NuberoJobRunner::ExecuteBackup() {
  scheduleTrace("ExecuteBackup : Schedule start");
  if (state_.mIsBackupRunning) {
    if (!anyEngineRunning()) state_.mIsBackupRunning = false;
    scheduleTrace("ExecuteBackup : Job already in progress, return");
    return false;
  }
  state_.shouldStartEngineTwo = true;
  state_.mFilesEnumerationDone = false;
  state_.mIsProgressClosedFlag = false;
  state_.mIsBackupCancel = false;
  state_.mIsCutoffBackup = false;
  state_.ScheduleOpType = state_.mIsLocalBackup ? "SchLocalBackup" : "SchOnlineBackup";
  // The pause state of a new job: running; bandwidth files keep what they hold. This reset is the
  // job's first pause-button call, so every later one tells the monitors.
  state_.isPause = false;
  pipelinePaused_ = false;
  state_.pausedOnce = true;
  writePauseFiles(false);
  if (!state_.mISCDPBackupRunning) {
    postInProgressLog(state_.mIsLocalBackup ? "Schedule Local Backup" : "Schedule Backup");
  }
  setSchedulerBackupStatus(true);
  readQuotaFigures();
  scheduleTrace("ExecuteBackup : Reset of Flags/Logs completed");

  // Multiple-Mac folder.
  state_.mDestinationPath = "/";
  const std::string mpcPath = text::standardizePath(HVLocalizedString("MultiplePCStateFilePath"));
  Value mpc = readPlist(mpcPath);
  Value entry = mpc[state_.gNuberoUserName];
  if (entry["EnableMultipleMacBackupKey"].asString() == "1") {
    if (entry["MultipleMacFolderName"].asString().empty()) {
      entry.set("MultipleMacFolderName", "MYMAC_MAC");
      if (!mpc.isDictionary()) mpc = Value::dictionary();
      mpc.set(state_.gNuberoUserName, entry);
      writePlist(mpcPath, mpc, 0644);
    }
    state_.mDestinationPath = entry["MultipleMacFolderName"].asString();
  }

  // The backup set: the item's set file, which must lie in the profile's home.
  std::string setFile = state_.gSchedulerReferenceFilePath;
  if (!setFile.empty() && setFile[0] != '/') setFile = state_.profileHome + "/" + setFile;
  if (setFile.empty()) setFile = homeKeyPath("BackupsetPath", state_.guserName);
  setFile = text::standardizePath(setFile);
  std::error_code ec;
  const std::string canonicalHome = std::filesystem::weakly_canonical(state_.profileHome, ec).string();
  const std::string canonicalSet = std::filesystem::weakly_canonical(setFile, ec).string();
  if (ec || !text::startsWith(canonicalSet, canonicalHome + "/")) {
    scheduleTrace("ExecuteBackup : set file outside the profile's home: " + setFile);
    setFile.clear();
  }
  // A continuous-protection job backs up the changed paths it was given.
  const Value set = state_.mISCDPBackupRunning ? Value() : readPlist(setFile);
  if (!state_.mISCDPBackupRunning) state_.mSelectedFilePaths.clear();
  if (set.isArray()) {
    for (const Value& v : set.asArray())
      if (v.isString() && !v.asString().empty()) state_.mSelectedFilePaths.push_back(v.asString());
  } else if (set.isDictionary()) {
    for (const auto& [path, on] : set.asDictionary())
      if (on.asBool(true)) state_.mSelectedFilePaths.push_back(path);
  }
  if (state_.mSelectedFilePaths.empty()) {
    scheduleTrace("ExecuteBackup : Backupset empty");
    sessionLine("Unable to perform the Backup operation, Reason : There are no items found in the Backup set. Please "
                "check the contents of the Backup set.");
    state_.isBackupSetNil = true;
    noteEndReason(state_.mIsLocalBackup
                                ? "Unable to perform the local Backup operation, as there are no items found in the "
                                  "Backup set. Check the contents of the Backup set."
                                : "Unable to perform the Backup operation, as there are no items found in the Backup "
                                  "set. Check the contents of the Backup set.");
    return false;
  }

  // Cut-off.
  const std::optional<Date> cut = readCutOff();
  const Date from = state_.gCurrentSchedule ? state_.gCurrentSchedule->scheduleTime : now();
  if (state_.mEnableCutoffFlag && state_.gCurrentSchedule && !cutOffAllowsStart(cut, from, now())) {
    scheduleTrace("ExecuteBackup : Cutoff time before start, return");
    state_.cutOffBeforeStart = true;  // a failed job, reported as such
    return false;
  }

  // A local backup's destination on the drive: a deduplicating account's is its server root's
  // folder there, and without a server root it has none: such a job ends here, failed.
  const std::string machineFolder = state_.mDestinationPath == "/" ? std::string() : "/" + state_.mDestinationPath;
  std::string drive;
  if (state_.mIsLocalBackup) {
    drive = text::trim(readText(homeKeyPath("DestinationDrivePath", state_.guserName)));
    state_.localDrive = drive;
    const long kind = env_.typeOfUser ? env_.typeOfUser(state_.gNuberoUserName) : 0;
    std::string folder = state_.mDestinationPath;
    if (kind == 1 || kind == 2) {
      const std::string root = env_.serverRoot ? env_.serverRoot(state_.gNuberoUserName) : std::string();
      // One folder name on the drive, never a way out of the account's folder.
      if (root.empty() || !text::isSafePathComponent(root)) {
        scheduleTrace(text::format("ExecuteBackup : No diskid %@, return", {root}));
        summaryLine("Unable to perform the local backup: the destination drive has no disk identifier.");
        noteEndReason("Unable to perform the local backup: the destination drive has no disk identifier.");
        return false;
      }
      folder = root;
    }
    state_.mDestinationPath = text::standardizePath(drive + "/" + HVLocalizedString("ApplicationName") + "Local/" +
                                                    state_.gNuberoUserName + "/" + folder);
    state_.isNuberoWifiDevice = HVUtility::isNuberoWifiDiskForProfile(state_.CurrentSchedulerUser);
    state_.isOtherWifiDevice = !state_.isNuberoWifiDevice && HVUtility::isWifiDiskForUser(state_.gNuberoUserName);
    // Another make's device takes a job's files from one engine.
    if (state_.isOtherWifiDevice) {
      scheduleTrace("Will not start Engine Two for Local backup");
      state_.shouldStartEngineTwo = false;
    }
  }
  // From here on the job's files are handed to the file index as the engines complete them.
  if (env_.fileIndexJobStarted) {
    env_.fileIndexJobStarted({state_.gNuberoUserName, state_.CurrentSchedulerUser, state_.mIsLocalBackup,
                              state_.mISCDPBackupRunning, drive, machineFolder, state_.profileHome});
  }

  // The job folder: pieces, engine input lists and the password file, the daemon's own.
  state_.jobFolder = keyPath("ScheduleBackupFolderPath", state_.guserName);
  std::string error;
  if (state_.jobFolder.empty() || !makeEngineRunFolder(state_.jobFolder, &error)) {
    scheduleTrace("ExecuteBackup : no job folder: " + error);
    state_.jobFolder.clear();
    return false;
  }
  if (state_.isNuberoWifiDevice || state_.isOtherWifiDevice) {
    // The staging folder lies in the job folder, named from one checked component.
    const std::string name = text::lastPathComponent(state_.mDestinationPath);
    state_.tempDestinationPath =
        state_.jobFolder + "/TempVuroZedazaLocation/" + (text::isSafePathComponent(name) ? name : std::string("destination"));
    if (!fileio::createDirectories(state_.tempDestinationPath, 0700)) {
      scheduleTrace("ExecuteBackup : no staging folder for the Wi-Fi device");
      return false;
    }
    const std::uint64_t job = jobSerial_ + 1;  // the serial writeBackupsetObjectsToFile gives this job
    if (state_.isOtherWifiDevice && !makeWifiArchiveRoad(job)) return false;
  }
  if (state_.isNuberoWifiDevice) {
    const std::uint64_t job = jobSerial_ + 1;
    wifi_ = std::make_unique<WifiUploadQueue>(
        "wifiLessThan3MBConnectionQueue",
        [this, job](WifiUploadQueue::Outcome o, const WifiUploadQueue::Upload& u, const std::string& reason) {
          if (stopped_) return;
          strand_->async([this, job, o, line = u.line, reason] { wifiSettled(job, static_cast<int>(o), line, reason); });
        });
    applyWifiDeviceLogin();
  }
  startRSyncOperation();
  if (!state_.mIsQarnUser && state_.mIsUseSSL && !launchStunnel(&error)) {
    summaryLine("Unable to connect to the server over TLS: " + error);
    noteEndReason("Unable to connect to the server over TLS: " + error);
    return false;
  }

  announceJobStart("Scheduled Backup is in progress.");
  writeSchedulerState("1");
  state_.mIsBackupRunning = true;
  publish();
  if (state_.mIsLocalBackup) calculateSizeInBackground();
  scheduleTrace(text::format("ExecuteBackup : writeBackupsetObjectsToFile backupsetCount %@",
                             {std::to_string(state_.mSelectedFilePaths.size())}));
  startOutputForJob();
  startBandwidthRefresh();
  return writeBackupsetObjectsToFile();
}

bool NuberoJobRunner::ExecuteRestore() {
  scheduleTrace("Start of ExecuteRestore NuberoDaemonController");
  state_.ScheduleOpType = "SchRestore";
  const std::string location = text::trim(readText(homeKeyPath("UserFolder", state_.guserName) + "/RestorePath"));
  if (location.empty() || !fileio::exists(location)) {
    state_.mDestinationNotFound = true;
    sessionLine("Unable to perform the Restore operation, Reason: Restore location does not exist.");
    noteEndReason("Unable to perform the Restore operation. Reason: Restore location does not exist.");
    return false;
  }
  const std::optional<platform::AccountRights> rights = platform::accountRightsOf(state_.CurrentSchedulerUser);
  const int folder = rights ? platform::openFolderAsAccount(*rights, location) : -1;
  const bool writable = folder >= 0 && platform::accountMayAccess(*rights, folder, ".", W_OK | X_OK);
  if (folder >= 0) ::close(folder);
  if (!writable) {
    sessionLine("Unable to perform the Restore operation, Reason : Restore location does not have write permissions.");
    noteEndReason("Unable to perform the Restore operation. Reason :  Restore location does not have write "
                            "permissions.");
    return false;
  }
  const std::vector<RestoreListWriter::Item> set = readRestoreSet();
  if (set.empty()) {
    state_.isBackupSetNil = true;
    sessionLine("Unable to perform the Restore operation, Reason : There are no items found in the Restore set. Please "
                "check the contents of the Restore set.");
    noteEndReason("Unable to perform the Restore operation, as there are no items found in the Restore set. "
                            "Check the contents of the Restore set.");
    return false;
  }
  std::error_code canonicalError;
  return startRestoreJob(std::filesystem::canonical(location, canonicalError).string(), set);
}

// The head of a backup's session log: where a computer folder backup goes, and the set.
void NuberoJobRunner::writeBackupSetHeader() {
  const Value entry = readPlist(text::standardizePath(HVLocalizedString("MultiplePCStateFilePath")))[state_.gNuberoUserName];
  if (!state_.isRestore && entry["EnableMultipleMacBackupKey"].asString() == "1") {
    const std::string folder = entry["MultipleMacFolderName"].asString();
    sessionLine("Backup location: '" + visibleName(state_.mIsLocalBackup ? state_.localDrive : folder) + "'");
    HVBackupProgressLogger::progressLogger().logDaemonSession("Multiple Mac Backup option has been enabled : " + folder, true);
  }
  std::string contents = "\nContents of the Backup set: ";
  for (const std::string& path : state_.mSelectedFilePaths) contents += "\n" + visibleName(path);
  HVBackupProgressLogger::progressLogger().logDaemonSession(contents + "\n", true);
  sessionLine(contents);
}

bool NuberoJobRunner::writeBackupsetObjectsToFile() {
  // The walk and the pieces on a thread of their own, so that a cancel or a pause is served while
  // a large set is walked; the job state is changed only when the result is back on the strand.
  if (writer_.joinable()) writer_.join();
  writerStop_ = false;
  const std::uint64_t job = ++jobSerial_;
  state_.jobSerial = job;
  writeBackupSetHeader();
  if (!state_.mIsLocalBackup) {
    // The set's roots head the operation log the session upload carries.
    std::string roots;
    for (const std::string& path : state_.mSelectedFilePaths) roots += (roots.empty() ? "" : "\n") + visibleName(path);
    // Its line end is the log's own ("\r\n"), so the next entry starts a line of its own.
    jobOnlineLog().AppendOperationMessage("Backup set content:\n" + roots + "\n" + std::string(71, '-'));
  }
  if (startDatabaseUpload()) return true;
  BackupListRequest request;
  request.roots = state_.mSelectedFilePaths;
  request.rights = platform::accountRightsOf(state_.CurrentSchedulerUser);
  request.isLocalBackup = state_.mIsLocalBackup;
  request.isFatFS = state_.mIsLocalBackup && destinationIsFat(state_.mDestinationPath);
  request.stop = &writerStop_;
  const std::string pattern = HVLocalizedString("ScheduleBackupProgressFilePath");
  const std::string smallPattern = HVLocalizedString("ScheduleBackupProgressFilePath_ForLessThan3MB");
  const std::string user = state_.guserName;
  request.piecePath = [pattern, user](std::int64_t n) {
    return text::standardizePath(text::format(pattern, {user, std::to_string(n)}));
  };
  if (state_.isNuberoWifiDevice || state_.isOtherWifiDevice) {
    request.isSmall = [this](std::uint64_t size) { return isWifiSmallFile(size); };
    request.smallPiecePath = [smallPattern, user](std::int64_t n) {
      return text::standardizePath(text::format(smallPattern, {user, std::to_string(n)}));
    };
  }
  auto exclusions = std::make_shared<NuberoOperationFileExcludeController>();
  exclusions->setUserName(state_.gNuberoUserName);
  exclusions->setProfileName(state_.CurrentSchedulerUser);
  exclusions->initializeExcludeDictionary();
  // Each piece goes to the engines as soon as it is written, while the walk goes on.
  request.pieceWritten = [this, job](const ListPiece& piece, bool small) {
    if (stopped_) return;
    strand_->async([this, job, path = piece.path, files = piece.files, small] { pieceReady(job, path, files, small); });
  };
  state_.piecesStreamed = 0;
  state_.filesListed = 0;
  state_.listsIncomplete = false;
  state_.pieces.clear();
  state_.smallPieces.clear();
  writer_ = std::thread([this, job, request, exclusions]() mutable {
    request.exclusions = exclusions.get();
    auto written = std::make_shared<BackupListResult>(writeBackupSetLists(request));
    if (!stopped_) strand_->async([this, job, written] { piecesWritten(job, *written); });
  });
  return true;
}

// A piece the walk has just written: an idle engine starts on it at once.
void NuberoJobRunner::pieceReady(std::uint64_t job, const std::string& path, std::size_t files, bool small) {
  if (job != state_.jobSerial || state_.mIsProgressClosedFlag || state_.mCleanupCalledOnce || state_.mIsBackupCancel ||
      state_.mIsCutoffBackup) {
    return;  // the job folder goes with the job
  }
  ++state_.piecesStreamed;
  state_.filesListed += static_cast<std::int64_t>(files);
  if (small) state_.smallPieces.push_back(path);
  state_.pieces.push_back(path);
  feedBackupEngines();
}

void NuberoJobRunner::feedBackupEngines() {
  for (int engine : {0, 1}) {
    if (state_.pieces.empty()) return;
    if (engine == 1 && !state_.shouldStartEngineTwo) return;
    if (engineBusy(engine) || state_.engineFailed[engine] || state_.mEngineRetryInProgress[engine]) continue;
    const std::string next = state_.pieces.front();
    state_.pieces.erase(state_.pieces.begin());
    // An engine that cannot start leaves its piece's files failed; the other goes on with the rest.
    startPieceOrCountIt(engine, next);
  }
}

void NuberoJobRunner::piecesWritten(std::uint64_t job, const BackupListResult& written) {
  if (job != state_.jobSerial || state_.mIsProgressClosedFlag || state_.mCleanupCalledOnce) return;  // ended meanwhile
  state_.skippedNames = written.skipped;
  for (const std::string& name : state_.skippedNames) {
    sessionLine("Skipped (the name holds a line break the engine list cannot carry): " + visibleName(name));
  }
  for (const std::string& line : written.sessionLines) sessionLine(line);
  for (const std::string& root : written.missingRoots) {
    sessionLine("File/Folder does not exist: " + visibleName(root));
    // A set item on a drive that is not there: the summary says drives may have been left out.
    if (backupvolume::disconnectedVolumeOfMissingItem(root)) state_.ejectedDriveInSet = true;
  }
  state_.mISFileExcluded = !written.excluded.empty();
  for (const std::string& folder : written.permissionDenied) {
    const std::string line = "Error: " + visibleName(folder) + " Reason: Permission denied";
    HVBackupProgressLogger::progressLogger().logDaemonSession(line, true);
    sessionLine(line);
    daemonTrace(line);
  }
  state_.mTotalFileCount = static_cast<std::int32_t>(written.fileCount);
  state_.mTotalSize = written.totalSize;
  output_.setTotalSize(state_.mTotalSize);
  output_.setTotalFiles(state_.mTotalFileCount);
  if (!written.complete) {
    const std::string m = "Unable to write the engine input list " + text::lastPathComponent(written.failedPiece) +
                          ": the backup was stopped.";
    sessionLine(m);
    summaryLine("Unable to write the engine input lists.");
    // What the engines have not taken is dropped; a job whose set was not listed whole failed.
    for (const std::string& piece : state_.pieces) safefile::removeFile(piece);
    state_.pieces.clear();
    state_.listsIncomplete = true;
  }
  state_.mBackupsetFileCount = static_cast<std::int64_t>(written.pieces.size());
  state_.mFilesEnumerationDone = true;
  publish();
  if (state_.mIsBackupCancel || state_.mIsCutoffBackup) {
    // Engines still running end the job with their own end.
    if (!anyEngineRunning()) windUp(false, state_.mIsCutoffBackup ? "Cut-off" : "Cancelled");
    return;
  }
  if (state_.piecesStreamed == 0 || (!written.complete && !anyEngineRunning())) {
    if (written.complete) sessionLine("Nothing to back up.");
    windUp(false, "Failure");
    return;
  }
  if (!state_.mISCDPBackupRunning) sendSizeCalculated();
  feedBackupEngines();
  // Engines that already finished every piece end the job now that no piece is to come.
  if (!engineBusy(0) && !engineBusy(1)) walkEndedWhileIdle();
}

// The job's line in the monitors' running-log list, before it has counts: "Inprogress" since its
// session log's start time.
void NuberoJobRunner::postInProgressLog(const std::string& operation) {
  InProgressLogSource source;
  source.totalFileCount = state_.mTotalFileCount;
  if (!state_.mSessionFilePath.empty()) source.sessionFilePath = state_.mSessionFilePath;
  source.userName = state_.gNuberoUserName;
  source.operationStartTime = state_.operationStartTime;
  std::optional<std::string> start;
  // The job's start is its session log's time ("MM-dd-yyyy HH:mm:ss").
  if (const std::optional<Date> at = platform::parseDate(state_.operationStartTime, "MM-dd-yyyy HH:mm:ss"))
    start = platform::formatDate(*at, "MMM dd, yyyy hh:mm:ss a");
  const Value message = NuberoTCPServer::inProgressLogMessage(source, operation, "Inprogress", start, "--:--:----");
  sendToJobMonitors(message, static_cast<long>(IPCMessageType::InProgressLog));
}

// The job's start to the monitors and applications: its progress start, the status and the tip.
void NuberoJobRunner::announceJobStart(const std::string& tooltip) {
  if (!env_.sendToMonitors) return;
  const Value start = Value::dictionary({{"type", "Progress"},
                                         {"data", ""},
                                         {"operation", state_.ScheduleOpType},
                                         {"State", "Start"},
                                         {"UserName", state_.CurrentSchedulerUser}});
  sendToJobMonitors(start, 100);
  if (env_.sendToApplications) env_.sendToApplications(start, 100, state_.gNuberoUserName);
  sendToJobMonitors(Value::dictionary({{"type", "ScheduledBackupStatus"}, {"data", Value::dictionary({{"message", "Start"}})}}), 4);
  sendToJobMonitors(Value::dictionary({{"type", "SetToolTip"}, {"data", Value::dictionary({{"message", tooltip}})}}), 2);
}
}  // namespace legacy
