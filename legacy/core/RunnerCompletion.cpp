// The in-daemon runner's engine completion, retries, hand-out of the next piece and the job's one
// clean-up: every job that reached its engines (or failed on the way) ends in cleanUpSection.
// All on the runner's strand.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "backup/WifiArchiveRoad.h"
#include "backupset_db/DataBaseController.h"
#include "backup/WifiUploadQueue.h"
#include "engine/EngineSecretFiles.h"
#include "engine/StunnelTunnel.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/BackupVolume.h"
#include "foundation/utility/HVUtility.h"
#include "legacy/core/LegacyScheduleRules.h"
#include "legacy/core/NuberoJobRunner.h"
#include "legacy/core/RunnerFiles.h"
#include "legacy/reports/RunnerReports.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/AccountRights.h"
#include "platform/DateFormat.h"
#include "platform/Dispatch.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/SafeFileOwned.h"
#include "platform/Text.h"

namespace legacy {

using namespace runnerfiles;

using platform::Value;
namespace text = platform::text;
namespace fileio = platform::fileio;
namespace safefile = platform::safefile;

namespace {

void daemonLine(const std::string& line) { HVBackupProgressLogger::progressLogger().logDaemonSession(line, true); }

constexpr int kRetryLimit = 20;
constexpr std::size_t kErrorFileLimit = 1u << 20;
constexpr const char* kConnectionFailed = "Unable to continue backup operation. Reason: Connection to the server failed. Try later.";
constexpr const char* kConnectionFailedRestore =
    "Unable to continue restore operation. Reason: Connection to the server failed. Try later.";
constexpr const char* kQuotaText =
    "You have exceeded the allocated quota limit. For further backups you have to upgrade your account.";

}  // namespace

long long NuberoJobRunner::nextEngineRunNumber() {
  long long current = gErrorFileCount.load();
  long long next = 0;
  do {
    next = current >= 9999 ? 2 : current + 1;
  } while (!gErrorFileCount.compare_exchange_weak(current, next));
  return next;
}

bool NuberoJobRunner::engineBusy(int engine) const {
  return engineActive_[engine].load() || state_.mEngineRetryInProgress[engine];
}

void NuberoJobRunner::engineFinished(int engine) { processFinishedOfEngine(engine); }

// What the finished run's error file says: failed files, quota, an unknown account, a lost connection.
void NuberoJobRunner::readEngineErrorFile(int engine) {
  const std::string path = engineErrorPath(engine);
  std::string errors = path.empty() ? std::string() : safefile::readFile(path, kErrorFileLimit).value_or("");
  std::string& seen = engine == 0 ? state_.mEngineOneErrorStr : state_.mEngineTwoErrorStr;
  for (const std::string& line : text::split(errors, "\n")) {
    if (line.empty()) continue;
    if (line.find("IOERROR") != std::string::npos) ++state_.mFailureCount;
    if (line.find("quota over limit") != std::string::npos) state_.mQarnQuotaExceeded = true;
    if (line.find("@ERROR: unauthorized user") != std::string::npos) state_.mIsUnauthorizedUser = true;
    if (state_.jobErrors.size() < kErrorFileLimit) state_.jobErrors += line + "\n";
  }
  // The same lines reach the runner as they come; the file holds them unless it was empty.
  if (errors.empty() && state_.jobErrors.size() < kErrorFileLimit) state_.jobErrors += seen;
  seen.clear();
}

void NuberoJobRunner::processFinishedOfEngine(int engine) {
  // The end of a run the clean-up already stopped (or of an earlier job) changes nothing.
  if (!engineActive_[engine].exchange(false)) return;
  const std::int64_t reported = output_.engineRunEnded(engine);
  writeBackUsedQuota();
  if (state_.mCleanupCalledOnce || state_.mIsProgressClosedFlag) {
    scheduleTrace("cleanUpSectionCalledAsRetryCountExceeded is set to YES So returning from processFinishedOfEngine");
    return;
  }
  scheduleTrace(text::format("ProcessFinishedOfEngine :  %@", {std::to_string(engine + 1)}));
  NuberoProcessLib& runner = engine == 0 ? *mEngineOne : *mEngineTwo;
  const int status = runner.terminationStatus();
  const std::int32_t failedBefore = state_.mFailureCount;
  parseErrorFileforEngine(engine);
  readEngineErrorFile(engine);
  // The error readers' verdict on this run; the next run is judged afresh.
  const bool retry = state_.mEngineRetryFlag[engine];
  state_.mEngineRetryFlag[engine] = false;
  const bool stopping = state_.mIsBackupCancel || state_.mIsCutoffBackup || state_.mQarnQuotaExceeded ||
                        state_.bNoBackup2GBLimit || state_.mIsUnauthorizedUser;
  // A backup run over a list of its own that names none of its files did not back them up, even
  // when it exits 0.
  const bool silent = status == 0 && reported == 0 && !state_.isRestore && !dbUpload_ && !engineOnSmallPiece_[engine];
  if ((status != 0 || silent) && !retry && !stopping && state_.mFailureCount == failedBefore) {
    const std::int64_t listed = piecePathCount(engineInputPath(engine));
    if (status != 0 || listed > 0) {
      // An end the error file does not explain: the piece's files the run did not report failed.
      state_.engineFailed[engine] = true;
      if (!state_.isRestore && !dbUpload_) countFilesNotRun(std::max<std::int64_t>(0, listed - reported), engine);
    }
  }
  const auto stopOther = [&] {
    countPiecesNotRun();
    state_.pieces.clear();
    NuberoProcessLib& other = engine == 0 ? *mEngineTwo : *mEngineOne;
    if (engineActive_[1 - engine]) other.stopProcess();
    if (retryTimer_[1 - engine]) retryTimer_[1 - engine]->cancel();
    state_.mEngineRetryInProgress[1 - engine] = false;
  };
  const auto endWhenIdle = [&] {
    if (engineBusy(0) || engineBusy(1)) return;
    cleanUpSection();
  };

  // Error and cut-off stops.
  if (state_.mIsBackupCancel || state_.mQarnQuotaExceeded || state_.bNoBackup2GBLimit || state_.mIsUnauthorizedUser ||
      state_.mIsCutoffBackup) {
    scheduleTrace(state_.mIsCutoffBackup ? "ProcessFinishedOfEngine : Cutoff occurred"
                                         : "ProcessFinishedOfEngine : IsBackupCancel");
    stopOther();
    endWhenIdle();
    return;
  }

  // Retry after a connection error.
  if (retry && state_.mRetryCount[engine] <= kRetryLimit) {
    scheduleTrace(text::format("ProcessFinishedOfEngine : Engine %@ retry count %@",
                               {std::to_string(engine + 1), std::to_string(state_.mRetryCount[engine])}));
    if (state_.mIsUseSSL && state_.mRetryCount[engine] >= 1) {
      // The tunnel stays: a job that cannot reach its server over TLS ends, it never goes on in plain text.
      state_.tlsRetryRefused = true;
      state_.isConnectionError = true;
      stopOther();
      endWhenIdle();
      return;
    }
    const int count = ++state_.mRetryCount[engine];
    if (count == 1 && state_.mRetryCount[1 - engine] >= 10) state_.mRetryCount[1 - engine] = 5;
    const auto delay = count >= 7 && count <= 19 ? env_.retryDelayLong : env_.retryDelay;
    scheduleTrace(text::format("Retrying Engine %@ with retyTime %@",
                               {std::to_string(engine + 1), std::to_string(delay.count() / 1000)}));
    SendRetryMessageToNubero();
    state_.mEngineRetryInProgress[engine] = true;
    const std::uint64_t job = state_.jobSerial;
    retryTimer_[engine] = platform::Timer::oneShot(*strand_, delay, [this, engine, job] {
      if (job == state_.jobSerial && state_.mEngineRetryInProgress[engine]) RetryEngine(engine);
    });
    return;
  }
  if (retry) {
    scheduleTrace("CleanUpSection Normal 8 when one or both engines has exceeded count");
    state_.cleanUpSectionCalledAsRetryCountExceeded = true;
    state_.isConnectionError = true;
    stopOther();
    endWhenIdle();
    return;
  }

  // Normal condition: the engine takes the next piece (load sharing between the two engines).
  scheduleTrace("ProcessFinishedOfEngine : Entered normal condition (No retry)");
  state_.mRetryCount[engine] = 0;
  if (!state_.engineFailed[engine] && !state_.pieces.empty()) {
    const std::string next = state_.pieces.front();
    state_.pieces.erase(state_.pieces.begin());
    scheduleTrace("ProcessFinishedOfEngine : processLoadSharingForEngine");
    if (startPieceOrCountIt(engine, next)) return;
  }
  if (dbUpload_) {
    // More lists may come: the job ends once the database-fed upload has finished.
    if (state_.engineFailed[engine]) stopDatabaseUpload();
    noteEnginesIdle();
    if (!state_.mFilesEnumerationDone) return;
  }
  // A set still being walked: the next piece it writes starts this engine again.
  if (!state_.isRestore && !dbUpload_ && !state_.mFilesEnumerationDone) return;
  finishWifiArchive();
  // Files on their way to the Wi-Fi device: the last one's settling ends the job.
  if (wifiPending() > 0) return;
  // A restore whose folders are still being searched: more pieces come.
  if (state_.isRestore && !state_.mFilesEnumerationDone) return;
  // A piece left over when this engine failed goes to the other one when it is free.
  endWhenIdle();
}

// The walk ended with both engines idle: the job ends once what goes to a Wi-Fi device settled.
void NuberoJobRunner::walkEndedWhileIdle() {
  finishWifiArchive();
  if (wifiPending() > 0 || engineBusy(0) || engineBusy(1)) return;
  cleanUpSection();
}

std::string NuberoJobRunner::engineInputPath(int engine) const {
  return keyPath(engine == 0 ? "SchedulerSourceAFilePath" : "SchedulerSourceBFilePath", state_.guserName);
}

std::int64_t NuberoJobRunner::piecePathCount(const std::string& path) {
  if (path.empty()) return 0;
  const std::optional<std::string> list = safefile::readFile(path, std::size_t{1} << 30);
  if (!list) return 0;
  // The files of the list: a folder listed for itself (an empty one) is no file to count.
  std::int64_t n = 0;
  for (const std::string& line : text::split(*list, "\n")) {
    if (line.empty()) continue;
    struct stat st{};
    if (::lstat(line.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    ++n;
  }
  return n;
}

void NuberoJobRunner::countFilesNotRun(std::int64_t files, int engine) {
  if (files <= 0) return;
  state_.mFailureCount += static_cast<std::int32_t>(files);
  state_.filesNotRun += files;
  const std::string line =
      engine < 0 ? text::format("%@ files were not backed up: their list was never run.", {std::to_string(files)})
                 : text::format("Engine %@ did not back up %@ files of its list.", {std::to_string(engine + 1), std::to_string(files)});
  scheduleTrace(line);
  sessionLine(line);
}

bool NuberoJobRunner::startPieceOrCountIt(int engine, const std::string& piece) {
  // The piece is the engine's input list once the start has taken it.
  const std::int64_t files = piecePathCount(piece);
  if (startEngine(engine, piece)) return true;
  scheduleTrace(text::format("ProcessLoadSharingForEngine: %@ source file not exist", {std::to_string(engine + 1)}));
  state_.engineFailed[engine] = true;
  if (!state_.isRestore) countFilesNotRun(files, engine);
  safefile::removeFile(piece);
  return false;
}

void NuberoJobRunner::countPiecesNotRun() {
  if (state_.isRestore || state_.mIsBackupCancel || state_.mIsCutoffBackup) return;
  for (const std::string& piece : state_.pieces) {
    countFilesNotRun(piecePathCount(piece), -1);
    safefile::removeFile(piece);
  }
  state_.pieces.clear();
}

void NuberoJobRunner::RetryEngine(int engine) {
  state_.mEngineRetryInProgress[engine] = false;
  if (state_.mCleanupCalledOnce) return;
  if (state_.mIsBackupCancel || state_.mIsCutoffBackup) {
    if (!engineBusy(0) && !engineBusy(1)) cleanUpSection();
    return;
  }
  const std::string retrying = engine == 0 ? "Retrying..." : "Retrying....";
  if (!state_.mIsProgressClosedFlag && state_.mRetryCount[engine] == 1) {
    daemonLine(retrying);
    sessionLine(retrying);
  }
  refreshServerBeforeRetry();
  if (!launchEngine(engine)) {
    scheduleTrace(text::format("ProcessLoadSharingForEngine: %@ source file not exist", {std::to_string(engine + 1)}));
    state_.engineFailed[engine] = true;
    clearTheBackupStatusDueToErrors();
  }
}

// A job whose engine cannot go on ends saying so; its summary and every report still come from
// the one verdict of the clean-up.
void NuberoJobRunner::clearTheBackupStatusDueToErrors() {
  if (engineBusy(0) || engineBusy(1) || state_.mIsProgressClosedFlag || state_.mCleanupCalledOnce) return;
  daemonTrace("Start of clearTheBackupStatusDueToErrors");
  const std::string m = state_.isRestore || state_.mDestinationNotFound
                            ? "Unable to continue restore operation. Verify the log information above for more details."
                            : "Unable to continue backup operation. Verify the log information above for more details.";
  daemonLine(m);
  sessionLine(m);
  cleanUpSection();
  daemonTrace("End of clearTheBackupStatusDueToErrors");
}

void NuberoJobRunner::SendRetryMessageToNubero() {
  if (state_.mISCDPBackupRunning || !env_.sendToMonitors) return;
  sendToJobMonitors(Value::dictionary({{"type", "Progress"},
                                       {"data", ""},
                                       {"operation", state_.ScheduleOpType},
                                       {"State", "Retry"},
                                       {"UserName", state_.CurrentSchedulerUser}}),
                    100);
}

// Older entries of the job's end (a failed start, the walk's end, a cancel or a cut-off with no
// engine left) come here and end through the one clean-up.
void NuberoJobRunner::windUp(bool success, const std::string& outcome) {
  if (!success && outcome == "Failure") state_.mIsErrorInTransferFlag = true;
  if (outcome == "Cancelled") state_.mIsBackupCancel = true;
  if (outcome == "Cut-off") state_.mIsCutoffBackup = true;
  cleanUpSection();
}

// The account's wish to power the machine off once its scheduled job has ended: one account's
// setting is no right to end every other account's sessions, so the daemon never acts on it here.
void NuberoJobRunner::checkForSystemShutdown() {
  if (state_.mISCDPBackupRunning || state_.profileHome.empty()) return;
  const Value settings = platform::plist::readFile(text::standardizePath(text::format(
                                                       HVLocalizedString("ApplicationUserDefault"), {state_.profileHome})))
                             .value_or(Value());
  const Value& entry = settings[state_.gNuberoUserName];
  if (!entry.contains("PowerAfterScheduledJob ") || !entry["PowerAfterScheduledJob "].toBool()) return;
  const std::string line = "The power-off after the scheduled job of " + state_.gNuberoUserName +
                           " is not done: an account's setting does not power off a machine other accounts may use.";
  daemonTrace(line);
  scheduleTrace(line);
  // The account reads why its machine stayed on where it reads of the job.
  daemonLine(line);
  sessionLine(line);
}

void NuberoJobRunner::deleteProcessFileList() {
  tunnel_.reset();
  if (!state_.jobFolder.empty()) removeEngineRunFolder(state_.jobFolder);
  for (const char* key : {"SchedulerSourceAFilePath", "SchedulerSourceBFilePath"}) {
    const std::string path = keyPath(key, state_.guserName);
    if (!path.empty()) safefile::removeFile(path);
  }
}

// The marker of a local backup that completed, in the account's own folder and the account's own:
// made through the account's lookup, never through a link planted there. Root hands on only a
// marker it has just made; one already there (or a second name of another file) is never chowned.
void NuberoJobRunner::writeLocalBackupMarker() {
  const std::string folder = homeKeyPath("UserFolder", state_.guserName);
  const std::optional<platform::AccountRights> rights = platform::accountRightsOf(state_.CurrentSchedulerUser);
  if (folder.empty() || !rights) return;
  const int dir = platform::openFolderAsAccount(*rights, folder);
  if (dir < 0) return;
  if (platform::accountMayAccess(*rights, dir, "", W_OK | X_OK) &&
      !safefile::makeEmptyFileFor(dir, "localBackup", rights->uid, rights->gid, 0600))
    daemonTrace("The local backup marker was not made in " + folder);
  ::close(dir);
}

int NuberoJobRunner::FindOperationStatus() const {
  long long threshold = 5;
  if (!state_.profileHome.empty()) {
    const Value settings = platform::plist::readFile(text::standardizePath(text::format(
                                                         HVLocalizedString("ApplicationUserDefault"), {state_.profileHome})))
                               .value_or(Value());
    const Value& v = settings[state_.gNuberoUserName]["NotifyFaiulreValue"];
    if (v.isString()) threshold = std::atoll(v.asString().c_str());
    else if (v.isInteger() || v.isReal()) threshold = v.toInt();
  }
  reports::Counts c{state_.mTotalFileCount, state_.mSuccessCount, state_.mFailureCount, state_.mFileInSyncCount, 0};
  return reports::findOperationStatus(c, state_.isConnectionError, threshold);
}

void NuberoJobRunner::logoutStr() {
  if (state_.isUpdatedUserLogoutMsg) return;
  state_.isUpdatedUserLogoutMsg = true;
  if (!state_.gNuberoUserName.empty()) daemonLine(state_.gNuberoUserName + " has logged out");
}

void NuberoJobRunner::logFileTransferCounts() {
  if (state_.isUpdatedLogFileTransferDetails) return;
  state_.isUpdatedLogFileTransferDetails = true;
  state_.mSuccessCount = std::max(state_.mSuccessCount, 0);
  state_.mTotalFileCount = std::max(state_.mTotalFileCount, 0);
  state_.mFailureCount = std::max(state_.mFailureCount, 0);
  state_.mFileInSyncCount = std::max(state_.mFileInSyncCount, 0);
  state_.mSuccessCount = std::min(state_.mSuccessCount, state_.mTotalFileCount);
  const auto both = [&](const std::string& line) {
    daemonLine(line);
    summaryLine(line);
  };
  const auto d = [](long long v) { return std::to_string(v); };
  // What the files had in common with the rest of the job: verification, bandwidth, exclusions.
  if (state_.mSuccessCount >= state_.mVerificationFailedCount) state_.mSuccessCount -= state_.mVerificationFailedCount;
  if (!state_.isRestore) {
    const Value prefs =
        platform::plist::readFile(text::standardizePath(HVLocalizedString("DeamonPreferencePath"))).value_or(Value());
    const Value& throttle = throttleSettings(prefs, state_.gNuberoUserName);
    if (throttle["EnableBandwidthThrottleKey"].asBool(false)) {
      const std::string line = text::format("\nBandwidth throttle value - When Mac is in use: %@; When Mac is not in use: %@\n",
                                            {throttle["BandwidthThrottleAutoPauseKey"].toString(),
                                             throttle["BandwidthThrottleForIdleKey"].toString()});
      daemonLine(line);
      sessionLine(line);
      const std::string file = throttleFilePath();
      sessionLine("Current bandwidth throttle value: " +
                  text::trim(file.empty() ? std::string() : safefile::readFile(file, 64).value_or("")));
    }
  }
  sessionLine("\n--------------------------------------------------\n");
  if (state_.mISFileExcluded && !state_.isRestore) {
    both("Some of the files/folders selected for backup may have been excluded from the operation. To view excluded "
         "files / folders, go to the \"Exclude Files / Folders from backup\" section of Settings tab in Nubero "
         "application.\n");
  }
  if (state_.isRestore) {
    both(text::format("Files considered for restore: %@ ", {d(state_.mTotalFileCount)}));
    if (state_.mFileInSyncCount <= state_.mTotalFileCount) {
      both(text::format("Files already present in the restore location: %@ ", {d(state_.mFileInSyncCount)}));
    }
    if (state_.mSuccessCount != 0) both(text::format("Files restored now: %@ ", {d(state_.mSuccessCount)}));
  } else {
    both(text::format("Files considered for backup: %@ ", {d(state_.mTotalFileCount)}));
    if (state_.mFileInSyncCount <= state_.mTotalFileCount) {
      const long kind = env_.typeOfUser ? env_.typeOfUser(state_.gNuberoUserName) : 0;
      daemonLine(text::format("Files already present in your account: %@ ", {d(state_.mFileInSyncCount)}));
      const bool star = !state_.mIsLocalBackup && !state_.mISCDPBackupRunning && state_.mFileInSyncCount > 0 && kind == 0;
      summaryLine(text::format(star ? "Files already present* in your account: %@ " : "Files already present in your account: %@ ",
                               {d(state_.mFileInSyncCount)}));
    }
    const std::string size = HVUtility::formatedFileSizeAsString(output_.completedBytes());
    daemonLine(text::format("Files backed up now: %@ Size: %@", {d(state_.mSuccessCount), size}));
    summaryLine(text::format("Files backed up now: %@, Size: %@ ", {d(state_.mSuccessCount), size}));
    if (state_.mVerificationFailedCount != 0) {
      both("\nNote: Backup of one or more files has failed due to \"failed verification -- update retained\" error. "
           "This indicates that copies of these files are not present in your account.");
    }
  }
  if (state_.mFailureCount > 0) {
    // Files the database-fed upload linked on the server are done, not failed.
    const std::int32_t linked = state_.databaseFed ? std::max(state_.mLinkedCount, 0) : 0;
    const std::int32_t recomputed = state_.mTotalFileCount - state_.mSuccessCount - state_.mFileInSyncCount - linked;
    // A recount of none keeps the count: those failures are of files taken out of the total (a
    // file gone before its run), which the verdict already counted.
    if (state_.mFailureCount <= state_.mTotalFileCount && recomputed > 0) state_.mFailureCount = recomputed;
    daemonLine(text::format(state_.isRestore ? "Files failed to restore: %@ \n" : "Files failed to backup: %@ \n",
                            {d(state_.mFailureCount)}));
    summaryLine(text::format(state_.isRestore ? "Files failed to restore: %@ " : "Files failed to backup: %@ ",
                             {d(state_.mFailureCount)}));
  }
  const long kind = env_.typeOfUser ? env_.typeOfUser(state_.gNuberoUserName) : 0;
  if (kind == 0 && !state_.isRestore && !state_.mIsLocalBackup && !state_.mISCDPBackupRunning &&
      state_.mFileInSyncCount > 0 && state_.mFileInSyncCount <= state_.mTotalFileCount) {
    summaryLine("\n\n* If files are in Trash, they may be restored directly to the account if the files match your "
                "backup set items during backup. These files will be included in the 'Files already present' count.");
  }
  if (state_.ejectedDriveInSet) {
    summaryLine(std::string("\n\n") + backupvolume::kDisconnectedDrivesNote);
  }
  if (!state_.skippedNames.empty()) {
    summaryLine(text::format("Files skipped: %@", {d(static_cast<long long>(state_.skippedNames.size()))}));
  }
}

void NuberoJobRunner::handOverToFileIndex() {
  if (state_.isRestore) return;
  const std::string& user = state_.gNuberoUserName;
  if (!state_.mIsLocalBackup) {
    updateStatusCleanInDBInBackground();
  } else {
    const long kind = env_.typeOfUser ? env_.typeOfUser(user) : 0;
    // A deduplicating account's last records, fewer than a commit takes, go in now, however the
    // job ended; the drive's index has no update to ask for.
    if (kind == 1 || kind == 2) {
      if (env_.insertRecordInLocalDB) env_.insertRecordInLocalDB(std::nullopt, 1, true);
      return;
    }
    if (kind != 0) return;
    if (env_.insertRecord) {
      env_.insertRecord(std::nullopt, 1, true);
      env_.insertRecord(std::nullopt, 2, true);
    }
  }
  if (env_.notifyDaemonWithOpCode) env_.notifyDaemonWithOpCode("bckp", user, state_.CurrentSchedulerUser);
}

void NuberoJobRunner::updateStatusCleanInDBInBackground() {
  const bool cdp = state_.mISCDPBackupRunning;
  const long kind = env_.typeOfUser ? env_.typeOfUser(state_.gNuberoUserName) : 0;
  // Off the strand, after 2 s: the clean-up does not wait for it. It holds copies only, so it
  // outlives a job that the next one replaced.
  std::function<void()> update = env_.backedUpPathsUpdate ? env_.backedUpPathsUpdate(cdp) : nullptr;
  platform::Timer::oneShot(platform::globalQueue(), std::chrono::seconds(2),
                           [update = std::move(update), database = env_.backupSetDatabase, kind,
                            user = state_.gNuberoUserName, profile = state_.CurrentSchedulerUser,
                            type = std::string(state_.mIsLocalBackup ? "Local" : "Online")] {
                             if (update) update();
                             if (kind != 1 || !database || user.empty() || profile.empty()) return;
                             if (std::shared_ptr<DataBaseController> db = database(user, profile))
                               db->deleteRecordsFromChecksumForProfile(profile, type);
                           });
}

void NuberoJobRunner::cleanUpSection() {
  if (state_.mCleanupCalledOnce) return;
  state_.mCleanupCalledOnce = true;
  state_.mIsProgressClosedFlag = true;
  daemonTrace("Start of cleanUpSection");
  for (auto& timer : retryTimer_)
    if (timer) timer->cancel();
  state_.mEngineRetryInProgress[0] = state_.mEngineRetryInProgress[1] = false;
  writerStop_ = true;
  if (engineActive_[0].exchange(false)) mEngineOne->stopProcess();
  if (engineActive_[1].exchange(false)) mEngineTwo->stopProcess();
  setBackupProgressState(false);
  stopBandwidthRefresh();
  // A backup that ends before its walk did considered the files listed so far, and those only.
  if (!state_.isRestore && !state_.databaseFed && !state_.mFilesEnumerationDone)
    state_.mTotalFileCount = static_cast<std::int32_t>(std::max<std::int64_t>(state_.mTotalFileCount, state_.filesListed));
  writeErrorSummary();
  setSchedulerBackupStatus(false);
  state_.mSuccessCount = std::min(state_.mSuccessCount, state_.mTotalFileCount);
  // The database-fed upload and the device transfers end before their job folder goes.
  stopDatabaseUpload();
  noteJobEnded();
  dbUpload_.reset();
  stopWifiTransfer();
  wifi_.reset();
  wifiArchive_.reset();
  deleteProcessFileList();

  countPiecesNotRun();
  handOverToFileIndex();
  const bool backup = !state_.isRestore;
  const bool nothingDone = state_.mTotalFileCount > 0 && state_.mSuccessCount == 0 && state_.mFileInSyncCount == 0 &&
                           state_.mLinkedCount == 0;
  const bool endedEarly = errorFlags_.jobEnded || !state_.endReason.empty();
  const bool noFiles = state_.mFilesEnumerationDone && state_.mTotalFileCount == 0 && !state_.engineFailed[0] &&
                       !state_.engineFailed[1] && !endedEarly;
  const bool unfinished = !noFiles && (state_.engineFailed[0] || state_.engineFailed[1] || state_.mIsErrorInTransferFlag ||
                                       state_.filesNotRun > 0 ||
                                       !state_.pieces.empty() || state_.listsIncomplete || errorFlags_.jobEnded ||
                                       state_.databaseFailed ||
                                       state_.wifiFailed);
  const bool connection = state_.tlsRetryRefused ||
                          ((state_.mRetryCount[0] >= kRetryLimit || state_.mRetryCount[1] >= kRetryLimit) &&
                           state_.mSuccessCount + state_.mFileInSyncCount != state_.mTotalFileCount);
  // Texts of the outcome: the job-end message for the record, notice and e-mail.
  std::string message;
  bool partial = false;  // the job ran to its end with some files failed
  if (state_.mIsDiskEjectedWhileBackupIsInprogress) {
    summaryLine("\nBackup failed since the selected disk for local backup was ejected. Kindly load the disk again to "
                "continue backups.\n");
    message = "Unable to perform scheduled local backup as destination volume has been ejected or lack proper "
              "permissions. Please choose another volume.";
    state_.isFailureMessage = true;
  } else if (state_.isRestore && state_.mDestinationNotFound) {
    const std::string t = "Unable to perform the Restore operation. Reason: Restore location does not exist.";
    daemonLine(t);
    sessionLine(t);
    summaryLine(t);
    message = t;
    state_.isFailureMessage = true;
  } else if (state_.cutOffBeforeStart) {
    const std::string at = state_.cutOffTime ? platform::formatDate(*state_.cutOffTime, "hh:mm:ss a") : std::string();
    const std::string t = text::format(
        "Unable to perform the Backup operation. Reason : the cut-off time (%@) set by you had come before the backup "
        "could start.",
        {at});
    daemonLine(t);
    sessionLine(t);
    summaryLine(t);
    message = t;
    state_.isFailureMessage = true;
  } else if (connection) {
    scheduleTrace("Entered error part. Retry count of both the engines have exceeded 10");
    state_.isConnectionError = true;
    const std::string t = state_.isRestore ? kConnectionFailedRestore : kConnectionFailed;
    if (state_.tlsRetryRefused) {
      const std::string why =
          "The secure connection to the server failed again. The backup does not go on without it.";
      daemonLine(why);
      sessionLine(why);
      summaryLine(why);
    }
    daemonLine(t);
    sessionLine(t);
    if (backup) summaryLine(t);
    message = t;
  } else if (state_.mQarnQuotaExceeded || state_.bNoBackup2GBLimit) {
    daemonTrace(kQuotaText);
    writeQuotaDetailsToLogs(state_.mQarnQuotaExceeded);
    message = kQuotaText;
  } else if (state_.mIsUnauthorizedUser) {
    const std::string t = "Unable to continue the backup operation. Reason : Unexpected error. ";
    daemonLine(t);
    sessionLine(t);
    summaryLine("\n" + t);
    message = t;
  } else if (state_.mIsBackupCancel) {
    daemonLine(state_.isRestore              ? "Restore operation cancelled by user"
               : state_.isBatteryBackupStopped ? "Backup operation has been cancelled due to low battery."
                                               : "Backup operation cancelled by user");
    message = state_.isRestore ? " The scheduled restore has been cancelled." : " The scheduled backup has been cancelled.";
  } else if (state_.mIsCutoffBackup) {
    const std::string at = state_.cutOffTime ? platform::formatDate(*state_.cutOffTime, "hh:mm:ss a") : std::string();
    sessionLine(text::format(" Backup stopped due to cut-off time (%@) set by you", {at}));
    summaryLine(text::format("Backup stopped due to cut-off time (%@) set by you. Click here to edit the cut-off time.\n", {at}));
    daemonLine(text::format(" Backup stopped due to cut-off time (%@) set by you", {at}));
    message = text::format(" Backup stopped due to cut-off time (%@) set by you.", {at});
  } else if (endedEarly) {
    // Its own lines are written where it ended; the reports give its reason.
    message = state_.endReason;
    state_.isFailureMessage = true;
  } else if (noFiles) {
    message = "\nUnable to perform the Backup operation. \nReason : There are no files to backup";
    sessionLine(message);
  } else if ((unfinished || nothingDone) && state_.mFailureCount == 0) {
    const std::string m = state_.isRestore
                              ? "Unable to continue restore operation. Verify the log information above for more details."
                              : "Unable to continue backup operation. Verify the log information above for more details.";
    daemonLine(m);
    sessionLine(m);
    summaryLine(m);
    message = m;
    state_.isFailureMessage = true;
  } else if (state_.mFailureCount > 0 && state_.mTotalFileCount > 0) {
    partial = true;
    state_.isFailureMessage = true;
    message = state_.isRestore ? "Restore completed, one or more files could not be restored. Please check the log file"
                               : "Backup completed, one or more files could not be backed up. Please check the log file";
  } else if (state_.mTotalFileCount == 0) {
    message = "\nUnable to perform the Backup operation. \nReason : There are no files to backup";
    sessionLine(message);
  } else {
    message = "Completed Successfully";
    daemonLine(state_.isRestore ? "Restore completed successfully" : "Backup completed successfully");
    sessionLine(state_.isRestore ? "\nRestore completed successfully" : "\nBackup completed successfully");
    if (state_.mIsLocalBackup) writeLocalBackupMarker();
  }
  logFileTransferCounts();
  if (state_.databaseFed) summaryLine(text::format("Files linked: %@", {std::to_string(state_.mLinkedCount)}));
  // The one verdict of the job: the summary, the day record, the dashboard, the e-mail and the
  // failed-days record all give it.
  const bool failed = connection || state_.mQarnQuotaExceeded || state_.bNoBackup2GBLimit || state_.mIsUnauthorizedUser ||
                      state_.cutOffBeforeStart || state_.mIsDiskEjectedWhileBackupIsInprogress ||
                      (state_.isRestore && state_.mDestinationNotFound) || nothingDone || endedEarly ||
                      unfinished || state_.mTotalFileCount == 0 || (state_.isFailureMessage && !partial) ||
                      (partial && FindOperationStatus() != 1);
  const std::string outcome = state_.mIsBackupCancel   ? "Cancelled"
                              : state_.mIsCutoffBackup ? "Cut-off"
                              : failed                 ? "Failure"
                              : partial                ? "Success*"
                                                       : "Success";
  state_.jobVerdict = outcome;
  // A job stopped short stops the size run it started.
  if (state_.sizeRunStarted && env_.stopSizeCalculation &&
      (state_.mIsBackupCancel || state_.mIsCutoffBackup || connection || state_.mQarnQuotaExceeded ||
       state_.bNoBackup2GBLimit))
    env_.stopSizeCalculation();
  summaryLine("Status: " + outcome);
  OperationSUcessFailure(outcome);
  sessionLine("End Time: " + HVUtility::getSessionLogTime());

  // The failed-days record of an online backup reads the verdict: every failed job is a failed
  // day, a success a successful one; what the user chose to stop is neither.
  if (backup && !state_.mIsLocalBackup) {
    const bool stopped = state_.mIsBackupCancel || state_.mIsCutoffBackup;
    if (stopped) {
    } else if (state_.cutOffBeforeStart) {
      writeBackupFailureCountToFile("Backup failed due to cutoff");
    } else if (outcome == "Failure") {
      writeBackupFailureCountToFile(
          state_.mQarnQuotaExceeded || state_.bNoBackup2GBLimit ? kQuotaText
          : connection                                           ? "Unable to establish connection with the server."
          : state_.isBackupSetNil ? "Reason : There are no items found in the Backup set. Check the contents of the Backup set."
          : noFiles               ? ""
                                  : "Backup failed");
    } else if (state_.mTotalFileCount > 0) {
      writeBackupFailureCountToFile(reports::kScheduleBackupSuccess);
    }
  }
  // The item gets its next time first: the notice names the item that runs next.
  postScheduleSettings();
  sendNotificationReports(message);
  checkBackupFailurNotification();

  state_.mEngineRetryFlag[0] = state_.mEngineRetryFlag[1] = false;
  state_.mRetryCount[0] = state_.mRetryCount[1] = 0;
  logoutStr();
  checkForSystemShutdown();
  writeSchedulerState("0");
  // The dashboard's progress of the job ends, however the job ended (cut-off and cancel too).
  stopProgressChannel();
  // The monitors that heard of the start hear of the end (a protection job's too), and a
  // scheduled job's monitors show it as running no more.
  sendToJobMonitors(Value::dictionary({{"type", "ScheduledBackupStatus"}, {"data", Value::dictionary({{"message", "Terminate"}})}}),
                    4);
  if (!state_.mISCDPBackupRunning) {
    sendToJobMonitors(Value::dictionary({{"type", "SetResumeState"}, {"data", Value::dictionary({{"message", ""}})}}), 8);
  }
  if (state_.isPause) writePauseFiles(false);
  if (env_.setRunning) env_.setRunning(false);
  scheduleTrace(text::format("Cleanup Section Exit : backup type %@", {state_.mIsLocalBackup ? "1" : "0"}));
  if (state_.mISCDPBackupRunning) fileCDPSessionLog();
  // Last: once this line stands, every record and report of the job is written.
  scheduleTrace("Scheduled job of " + state_.gNuberoUserName + " ended: " + outcome);
  resetJobState();
  publish();
}

}  // namespace legacy
