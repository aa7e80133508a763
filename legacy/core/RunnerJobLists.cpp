// The runner's methods around its input lists and its engines' output: the FAT test of a local
// destination, the set's size run, the "SizeCalculated" message, and the output callback on
// RunnerOutput.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <chrono>

#include "legacy/core/NuberoJobRunner.h"

#include "backupset_db/DataBaseController.h"
#include "daemon/LegacyRunner.h"
#include "foundation/accounts/ClientUser.h"
#include "foundation/accounts/UserDSSeams.h"
#include "legacy/reports/RunnerEngineErrors.h"
#include "legacy/core/RunnerFiles.h"
#include "legacy/inputs/RunnerInputLists.h"
#include "logging/HVBackupProgressLogger.h"
#include "logging/ClientOnlineLogController.h"
#include "platform/FileIO.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "qarn/controllers/QarnOperationController.h"
#include "walk/NuberoOperationFileExcludeController.h"

namespace legacy {

using namespace runnerfiles;

using platform::Value;

namespace {
namespace text = platform::text;


double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

bool NuberoJobRunner::destinationIsFat(const std::string& destination) {
  // The destination folder may not exist yet: its nearest existing folder is on the same drive.
  std::string path = destination;
  while (!path.empty() && path != "/") {
    if (platform::fileio::exists(path)) return isFatFileSystem(path);
    path = platform::text::deletingLastPathComponent(path);
  }
  return false;
}

void NuberoJobRunner::calculateSizeInBackground() {
  if (state_.mISCDPBackupRunning || !env_.calculateSizeForFilePaths) return;
  NuberoOperationFileExcludeController exclusions;
  exclusions.setUserName(state_.gNuberoUserName);
  exclusions.setProfileName(state_.CurrentSchedulerUser);
  exclusions.initializeExcludeDictionary();
  Environment::SizeRun run;
  // The job's table lives with its size run, not in the job's state, which the job's end clears:
  // a run that ends after its job (a job quicker than its measure) still hands on its sizes.
  auto sized = std::make_shared<SizedSet>(
      SizedSet{!state_.mIsLocalBackup, state_.gNuberoUserName, state_.CurrentSchedulerUser, Value::dictionary()});
  for (const std::string& path : state_.mSelectedFilePaths) {
    if (exclusions.shouldExcludeUserFile(path) || exclusions.shouldExcludeHiddenFile(path))
      sized->table.set(path, Value(static_cast<std::int64_t>(0)));
    else
      run.paths.push_back(path);
  }
  if (run.paths.empty()) return;
  run.isLocalBackup = state_.mIsLocalBackup;
  run.isFat32 = state_.mIsLocalBackup && destinationIsFat(state_.mDestinationPath);
  run.user = state_.gNuberoUserName;
  run.profile = state_.CurrentSchedulerUser;
  // The serial writeBackupsetObjectsToFile gives this job.
  const std::uint64_t job = jobSerial_ + 1;
  run.result = [this, sized](const std::string& path, std::int64_t size, std::int64_t, bool) {
    if (stopped_) return;
    strand_->async([sized, path, size] { sized->table.set(path, Value(size)); });
  };
  run.finished = [this, job, sized] {
    if (!stopped_) strand_->async([this, job, sized] { jobSizeRunEnded(job, *sized); });
  };
  state_.sizeRunStarted = true;
  env_.calculateSizeForFilePaths(std::move(run));
}

void NuberoJobRunner::jobSizeRunEnded(std::uint64_t job, const SizedSet& sized) {
  // Only the latest job's run: a later job has a run of its own.
  if (job != jobSerial_ || !env_.updateBackupSetSizeDetails) return;
  env_.updateBackupSetSizeDetails(sized.online, sized.user, sized.profile, sized.table);
}

void NuberoJobRunner::sendSizeCalculated() {
  output_.setProgressStarted(true);
  if (!env_.sendToMonitors) return;
  const Value m = Value::dictionary({{"type", "Progress"},
                                     {"data", ""},
                                     {"operation", state_.ScheduleOpType},
                                     {"State", "SizeCalculated"},
                                     {"UserName", state_.CurrentSchedulerUser}});
  sendToJobMonitors(m, 100);
  if (env_.sendToApplications) env_.sendToApplications(m, 100, state_.gNuberoUserName);
}

void NuberoJobRunner::startOutputForJob() {
  RunnerOutput::Job job;
  job.isRestore = state_.isRestore;
  job.isLocalBackup = state_.mIsLocalBackup;
  job.isQarn = state_.mIsQarnUser;
  job.isCDP = state_.mISCDPBackupRunning;
  const long kind = env_.typeOfUser ? env_.typeOfUser(state_.gNuberoUserName) : 0;
  job.dedupAccount = kind == 1 || kind == 2;
  job.operation = state_.ScheduleOpType;
  job.profile = state_.CurrentSchedulerUser;
  job.accountName = state_.guserName;
  job.onlineLog = !state_.mIsLocalBackup;
  startThumbnails();
  RunnerOutput::Sinks sinks;
  sinks.progress = [this](const Value& message) {
    // The dashboard's in-progress display, every 5 seconds at most.
    if (env_.queueProgressItem && !state_.mISCDPBackupRunning && state_.gCurrentSchedule &&
        steadySeconds() - lastDashboardPush_ > 5.0) {
      lastDashboardPush_ = steadySeconds();
      env_.queueProgressItem(state_.gCurrentSchedule->profileName,
                             LegacyRunner::updateProgressInPresistance(message["data"], state_.isRestore ? "Restore" : "Backup",
                                                                       state_.isRestore ? "3" : "2", state_.gNuberoUserName),
                             false);
    }
    if (!env_.sendToMonitors) return;
    // A battery at or below the account's setting stops the job; its monitors hear no progress.
    if (!stopForLowBattery()) sendToJobMonitors(message, 100);
    if (env_.sendToApplications) env_.sendToApplications(message, 100, state_.gNuberoUserName);
  };
  if (!state_.isRestore) {
    // What the engines backed up goes to the file index: a local backup's files as their records,
    // an online backup's paths for the backup-set database.
    // A deduplicating account's records go straight into the drive's index, the others by journal.
    const auto& writer = job.dedupAccount ? env_.insertRecordInLocalDB : env_.insertRecord;
    if (state_.mIsLocalBackup && writer) {
      sinks.localBackupRecord = [this, &writer](const Value& record, int engine) {
        if (indexArrivedFiles_) writer(record, engine + 1, false);
      };
    } else if (!state_.mIsLocalBackup && (env_.addBackedUpFile || thumbnails_)) {
      sinks.backedUpFile = [this](const std::string& file, int) {
        if (env_.addBackedUpFile) env_.addBackedUpFile(file);
        // Backed-up images get their thumbnails made after the upload.
        if (thumbnails_ && QarnOperationController::isSupportedFileType(file)) thumbnails_->addToCraeteThumbnail(file);
      };
    }
  }
  output_.setSinks(std::move(sinks));
  output_.startJob(job, steadySeconds());
  lastDashboardPush_ = 0;
  output_.setUsedQuotaMegabytes(state_.mUsedQuota);
  errorFlags_ = ErrorFlags{};
}

void NuberoJobRunner::startThumbnails() {
  thumbnails_.reset();
  if (!state_.mIsQarnUser || state_.mIsLocalBackup || state_.isRestore || !env_.thumbnails) return;
  if (!state_.keyChecked && !state_.jobFolder.empty()) privateKeyFileForJob();
  thumbnails_ = env_.thumbnails(jobAccount());
  if (!thumbnails_) return;
  thumbnails_->setMDestinationPath(state_.mDestinationPath);
  thumbnails_->setProfileName(state_.CurrentSchedulerUser);
}

void NuberoJobRunner::finishThumbnails() {
  if (std::shared_ptr<ThumbnailManager> t = std::move(thumbnails_)) t->creatAndUploadResidualThumbnail();
}

void NuberoJobRunner::stopProgressChannel() {
  if (!env_.queueProgressItem || !state_.gCurrentSchedule || state_.gCurrentSchedule->profileName.empty()) return;
  env_.queueProgressItem(state_.gCurrentSchedule->profileName,
                         LegacyRunner::stopItem(state_.isRestore ? "Restore" : "Backup", state_.gNuberoUserName,
                                                state_.isRestore ? "4" : "2"),
                         true);
}

void NuberoJobRunner::arrivedOnDevice(const std::string& line, bool index) {
  indexArrivedFiles_ = index;
  output_.setPaused(state_.isPause);
  output_.setCancelled(state_.mIsBackupCancel);
  output_.setPausedSeconds(state_.mTotalPausedTime);
  output_.parseOutput(line + "\n", 0, steadySeconds());
  output_.takeSessionLines(sessionChunk_);  // the transfer's own session line stands for these
  indexArrivedFiles_ = true;
}

void NuberoJobRunner::engineOutput(int engine, const std::string& text) {
  // A Wi-Fi job's small-file run: its lines stage files for the device.
  if (wifiIntake(engine, text)) {
    checkCutOff();
    return;
  }
  noteStoredPaths(text);
  if (!text.empty()) {
    output_.setPaused(state_.isPause);
    output_.setCancelled(state_.mIsBackupCancel);
    output_.setPausedSeconds(state_.mTotalPausedTime);
    output_.parseOutput(text, engine, steadySeconds());
    state_.mSuccessCount = output_.successCount();
    state_.mFileInSyncCount = output_.syncCount();
    // One write per chunk, however many files it completed.
    output_.takeSessionLines(sessionChunk_);
    const std::string& lines = sessionChunk_;
    if (!lines.empty() && !state_.mSessionFilePath.empty()) {
      platform::safefile::append(state_.mSessionFilePath, lines, 0600, true);
      HVBackupProgressLogger::progressLogger().logDaemonSession(platform::text::trim(lines), false);
    }
    output_.takeOnlineLogLines(sessionChunk_);
    if (!sessionChunk_.empty()) jobOnlineLog().AppendOperationMessage(sessionChunk_);
  }
  checkCutOff();
}

}  // namespace legacy

namespace legacy {

void NuberoJobRunner::engineError(int engine, const std::string& chunk) {
  std::string& errors = engine == 0 ? state_.mEngineOneErrorStr : state_.mEngineTwoErrorStr;
  if (errors.size() < (1u << 20)) errors += chunk;
  classifyError(engine, chunk, true);
}

void NuberoJobRunner::parseErrorFileforEngine(int engine) {
  const std::string path = engineErrorPath(engine);
  const std::string whole = path.empty() ? std::string() : platform::safefile::readFile(path).value_or("");
  std::string& errors = engine == 0 ? state_.mEngineOneErrorStr : state_.mEngineTwoErrorStr;
  if (whole.empty()) return;
  if (errors.find(whole) != std::string::npos) {
    // Its lines were handled as they came; whether the ended run goes again is read from the whole.
    if (!state_.mIsBackupCancel && !errorFlags_.jobEnded &&
        classifyEngineErrorFile(whole, errorContext(engine)).reaction == ErrorReaction::Retry)
      state_.mEngineRetryFlag[engine] = true;
    return;
  }
  if (errors.size() < (1u << 20)) errors += whole;
  classifyError(engine, whole, false, true);
}

ErrorContext NuberoJobRunner::errorContext(int engine) const {
  ErrorContext context;
  context.qarn = state_.mIsQarnUser;
  context.restore = state_.isRestore;
  context.cdp = state_.mISCDPBackupRunning;
  context.quotaExceeded = errorFlags_.quotaExceeded || state_.mQarnQuotaExceeded;
  context.underMaintenance = errorFlags_.underMaintenance;
  context.terminationStatus = (engine == 0 ? *mEngineOne : *mEngineTwo).terminationStatus();
  context.account = state_.gNuberoUserName;
  return context;
}

// The account's desktop applications are told what to ask the user for: the encryption key, or a
// new sign-in for a device the server does not know or has deleted.
void NuberoJobRunner::tellApplicationsOfAccountError(const std::string& errorText) {
  if (!env_.sendToApplications) return;
  const auto tell = [&](const char* type) {
    env_.sendToApplications(Value::dictionary({{"type", type}}), 100, state_.gNuberoUserName);
  };
  if (errorText.find("encryption verification failed") != std::string::npos) tell("IncorrectEncryptionKey");
  if (errorText.find("Invalid device id") != std::string::npos ||
      errorText.find("failed to get the device information") != std::string::npos)
    tell("InvalidDeviceId");
  if (errorText.find("device is deleted/removed.") != std::string::npos) tell("DeviceIsDeleted");
}

void NuberoJobRunner::classifyError(int engine, const std::string& chunk, bool windUpNow, bool errorFile) {
  if (state_.mIsBackupCancel || errorFlags_.jobEnded) return;
  const ErrorContext context = errorContext(engine);
  const ErrorVerdict v = errorFile ? classifyEngineErrorFile(chunk, context) : classifyEngineError(chunk, context);
  errorFlags_.quotaExceeded |= v.quotaExceeded;
  errorFlags_.specialErrorOnAccountMove |= v.specialErrorOnAccountMove;
  state_.mDestinationNotFound |= v.destinationNotFound;
  for (const std::string& entry : v.restoreEntries) sessionLine(entry);
  if (state_.isRestore && state_.mDestinationNotFound) {
    // Nothing more can land: the search for more files ends, and so does the job.
    endRestoreSearch();
    if (windUpNow && !state_.mCleanupCalledOnce) cleanUpSection();
    return;
  }
  switch (v.reaction) {
    case ErrorReaction::AccountEnd: {
      errorFlags_.encryptionFailed = v.encryptionFailed;
      if (v.accountEnd) {
        tellApplicationsOfAccountError(chunk);
      } else if (v.encryptionFailed && env_.sendToApplications) {
        env_.sendToApplications(Value::dictionary({{"type", "IncorrectEncryptionKey"}}), 100, state_.gNuberoUserName);
      }
      endJobForError(v.accountEnd ? v.accountEnd->message
                                  : "Unable to perform backup operation.\nReason: encryption verification failed",
                     windUpNow);
      break;
    }
    case ErrorReaction::Maintenance:
      errorFlags_.underMaintenance = true;
      endJobForError(text::format("Failed to login to '%@' account. Reason: Your account is under maintenance",
                                  {state_.gNuberoUserName}),
                     windUpNow);
      break;
    case ErrorReaction::Unauthorized:
      errorFlags_.unauthorized = true;
      state_.mIsUnauthorizedUser = true;
      endJobForError("Unable to perform the operation. Reason: unauthorized user", windUpNow);
      break;
    case ErrorReaction::Retry:
      // The completion runs the engine again (or ends the job once its retries are used up).
      state_.mEngineRetryFlag[engine] = true;
      scheduleTrace(text::format(engine == 0 ? "Engine one encountered an error  - (%@) "
                                                 : "Engine two encountered an error  - (%@) ",
                                     {chunk}));
      break;
    case ErrorReaction::FileFailure:
      markFailedFiles(v.failedFiles, true);
      break;
    case ErrorReaction::None:
      break;
  }
}

void NuberoJobRunner::markFailedFiles(const std::vector<std::string>& files, bool count) {
  // A deduplicating account's failed contents are checked again: their checksums are no longer
  // marked considered. A restore's failures say nothing of the backup set.
  if (state_.isRestore || files.empty() || !env_.typeOfUser || env_.typeOfUser(state_.gNuberoUserName) != 1) return;
  std::shared_ptr<DataBaseController> db;
  bool looked = false;
  for (const std::string& path : files) {
    if (!errorFlags_.failedBackupFiles.insert(path).second) continue;
    if (!looked) {
      looked = true;
      if (env_.backupSetDatabase) db = env_.backupSetDatabase(state_.gNuberoUserName, state_.CurrentSchedulerUser);
    }
    if (db) db->setConsideredInHvchecksumAsValue(false, path, state_.CurrentSchedulerUser, state_.mIsLocalBackup ? "Local" : "Online");
    if (count) ++state_.mFailureCount;
  }
}

void NuberoJobRunner::endJobForError(const std::string& message, bool windUpNow) {
  errorFlags_.jobEnded = true;
  HVBackupProgressLogger::progressLogger().logDaemonTrace(message, true);
  HVBackupProgressLogger::progressLogger().logDaemonSession(message, true);
  sessionLine(message);
  if (!state_.mISCDPBackupRunning) summaryLine(message);
  // The reports go out from the clean-up, once the job's verdict is set.
  noteEndReason(message);
  state_.pieces.clear();
  writerStop_ = true;
  mEngineOne->stopProcess();
  mEngineTwo->stopProcess();
  if (windUpNow && !anyEngineRunning() && state_.mFilesEnumerationDone) windUp(false, "Failure");
}

void NuberoJobRunner::noteEndReason(const std::string& message) {
  if (state_.endReason.empty()) state_.endReason = message;
}

void NuberoJobRunner::writeErrorSummary() {
  // Each engine's text is read once, then let go: a second summary counts nothing twice.
  // The finished runs' lines are in jobErrors; a running engine's are still in its own text.
  std::string gathered = platform::text::trim(state_.jobErrors);
  for (std::string* errors : {&state_.mEngineOneErrorStr, &state_.mEngineTwoErrorStr})
    if (!errors->empty()) gathered += (gathered.empty() ? "" : "\n") + *errors;
  state_.jobErrors.clear();
  state_.mEngineOneErrorStr.clear();
  state_.mEngineTwoErrorStr.clear();
  if (gathered.empty()) return;
  scheduleTrace("ParseError :Complete error string " + gathered);
  SummaryContext c;
  c.qarn = state_.mIsQarnUser;
  c.online = !state_.mIsLocalBackup && !state_.isRestore;
  c.shouldDecreaseCount = !state_.isRestore;
  c.destinationIsFat = state_.mIsLocalBackup && destinationIsFat(state_.mDestinationPath);
  if (state_.mIsLocalBackup) {
    std::string probe = state_.mDestinationPath;
    while (!probe.empty() && probe != "/" && !platform::fileio::exists(probe))
      probe = platform::text::deletingLastPathComponent(probe);
    struct statvfs fs{};
    if (!probe.empty() && ::statvfs(probe.c_str(), &fs) == 0)
      c.destinationFree = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  }
  c.sizeOf = [](const std::string& path) -> std::optional<std::uint64_t> {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
  };
  const ErrorSummary s = summarizeErrors(gathered, c);
  // Counted below with the summary's own failures.
  markFailedFiles(s.failedFiles, false);
  if (!state_.mIsLocalBackup) {
    for (const std::string& entry : s.onlineLogEntries) jobOnlineLog().AppendOperationMessage(entry);
  }
  state_.mVerificationFailedCount = std::max(state_.mVerificationFailedCount, s.verificationFailed);
  for (const std::string& entry : s.sessionEntries) {
    HVBackupProgressLogger::progressLogger().logDaemonSession(entry, false);
    sessionLine(entry);
  }
  if (!state_.mErrorLogsFilePath.empty()) {
    for (const std::string& entry : s.errorLogEntries)
      platform::safefile::append(state_.mErrorLogsFilePath, entry + "\n", 0600, true);
  }
  // The engine-end reading counted the same lines' failures already.
  state_.mFailureCount = std::max<std::int32_t>(state_.mFailureCount, static_cast<std::int32_t>(s.failures));
  state_.mTotalFileCount -= static_cast<std::int32_t>(s.skippedCount);
  if (state_.mFailureCount > 0) summaryLine(text::format("Files failed: %@", {std::to_string(state_.mFailureCount)}));
}

}  // namespace legacy

namespace legacy {

void NuberoJobRunner::OperationSUcessFailure(const std::string& outcome) {
  if (state_.mIsBackupCancel || state_.mIsCutoffBackup || errorFlags_.underMaintenance || errorFlags_.unauthorized ||
      outcome == "Cancelled" || outcome == "Cut-off" || state_.mISCDPBackupRunning) {
    return;
  }
  writePauseFiles(false);
  if (!env_.sendToMonitors) return;
  const Value m = Value::dictionary({{"type", "Progress"},
                                     {"data", ""},
                                     {"operation", state_.ScheduleOpType},
                                     {"State", "Success"},
                                     {"UserName", state_.CurrentSchedulerUser}});
  sendToJobMonitors(m, 100);
  if (env_.sendToApplications) env_.sendToApplications(m, 100, state_.gNuberoUserName);
}

}  // namespace legacy
