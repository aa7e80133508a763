// The runner's side of the database-fed uploads of deduplicating accounts: the pipeline runs on
// the writer thread; every list it hands over is numbered and written on the strand, so no two
// lists share a number, and goes to whichever engine is idle. The pipeline waits on the engines'
// idle state (woken by the strand), never by spinning.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "backupset_db/BackupSetRecords.h"
#include "backupset_db/DataBaseController.h"
#include "engine/EngineSecretFiles.h"
#include "engine/FileTransferData.h"
#include "engine/HVSYNCParser.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/BackupVolume.h"
#include "foundation/utility/HVUtility.h"
#include "walk/NuberoOperationFileExcludeController.h"
#include "legacy/core/NuberoJobRunner.h"
#include "legacy/core/RunnerFiles.h"
#include "legacy/inputs/RunnerInputLists.h"
#include "logging/ClientOnlineLogController.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace legacy {

using namespace runnerfiles;

namespace {

namespace text = platform::text;
using platform::Value;

double steadyNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

struct NuberoJobRunner::DatabaseUpload {
  std::unique_ptr<RunnerDedupPipeline> pipeline;
  std::mutex m;
  std::condition_variable cv;
  std::size_t outstanding = 0;  // lists handed over and not yet written on the strand
  bool enginesIdle = true;
  bool stop = false;
  bool jobEnded = false;  // the job's clean-up ran: every engine's last output is in `stored`
  std::vector<std::string> stored;  // paths the engines reported stored
};

bool NuberoJobRunner::startDatabaseUpload() {
  const long kind = env_.typeOfUser ? env_.typeOfUser(state_.gNuberoUserName) : 0;
  if (state_.mIsLocalBackup || state_.isRestore || !state_.mIsQarnUser || (kind != 0 && kind != 1 && kind != 2) ||
      !env_.backupSetDatabase) {
    return false;
  }
  std::shared_ptr<DataBaseController> db = env_.backupSetDatabase(state_.gNuberoUserName, state_.CurrentSchedulerUser);
  const int checksums = env_.checksumState ? env_.checksumState(state_.gNuberoUserName, state_.CurrentSchedulerUser) : 0;
  if (!db || (checksums == 0 && db->getFileCountAndFileSizeForProfile(state_.CurrentSchedulerUser, "Online")
                                        [FileCountSizeRecord::kFileCount].asInt() <= 0)) {
    scheduleTrace("writeBackupsetObjectsToFile : no walk has filled the backup set database of " +
                  state_.CurrentSchedulerUser + "; the runner walks the set itself");
    return false;
  }
  const std::string passwordFile = state_.jobFolder + "/password";
  if (!writeEngineRunFile(passwordFile, state_.gPasswordString)) return false;
  const std::optional<std::string> keyFile = privateKeyFileForJob();
  if (!keyFile) return false;

  auto up = std::make_shared<DatabaseUpload>();
  RunnerDedupPipeline::Setup s;
  s.database = db;
  s.profile = state_.CurrentSchedulerUser;
  s.serviceUser = state_.gNuberoUserName;
  s.accountLogin = state_.guserName;
  s.accountKind = kind;
  s.executable = state_.mHalvernExecutorPath;
  s.serverAddress = state_.gServerName;
  s.portArgument = "--port=" + (env_.qarnServerPort ? env_.qarnServerPort(state_.CurrentSchedulerUser) : "443");
  s.passwordFile = passwordFile;
  s.privateKeyFile = *keyFile;
  s.paused = [this] { return pipelinePaused_.load(); };
  s.deviceId = env_.deviceId ? env_.deviceId(state_.gNuberoUserName) : std::string();
  s.nickName = state_.mDestinationPath == "/" ? std::string() : state_.mDestinationPath;
  // Inside the job folder: root-only, and removed with it at the job's end.
  s.workFolder = state_.jobFolder + "/SchCheckSumLink/";
  const std::uint64_t job = state_.jobSerial;
  std::weak_ptr<DatabaseUpload> weak = up;
  s.upload = [this, job, weak](std::vector<std::string> lines) {
    auto u = weak.lock();
    if (!u || stopped_) return;
    {
      std::lock_guard lock(u->m);
      ++u->outstanding;
      u->enginesIdle = false;
    }
    strand_->async([this, job, lines = std::move(lines)]() mutable { databaseListReady(job, std::move(lines)); });
  };
  s.waitForEnginesIdle = [weak] {
    auto u = weak.lock();
    if (!u) return false;
    std::unique_lock lock(u->m);
    u->cv.wait(lock, [&] { return u->stop || (u->outstanding == 0 && u->enginesIdle); });
    return !u->stop;
  };
  s.enginesIdle = [weak] {
    auto u = weak.lock();
    if (!u) return true;
    std::lock_guard lock(u->m);
    return u->outstanding == 0 && u->enginesIdle;
  };
  s.takeStoredPaths = [weak] {
    std::vector<std::string> paths;
    if (auto u = weak.lock()) {
      std::lock_guard lock(u->m);
      paths.swap(u->stored);
    }
    return paths;
  };
  if (env_.checksumState) {
    s.checksumState = [this, user = state_.gNuberoUserName, profile = state_.CurrentSchedulerUser] {
      return env_.checksumState(user, profile);
    };
  }
  s.sizeCalculated = [this, job](std::uint64_t files, std::uint64_t bytes) {
    if (stopped_) return;
    strand_->async([this, job, files, bytes] {
      if (job != state_.jobSerial || state_.mIsProgressClosedFlag) return;
      state_.mTotalFileCount = static_cast<std::int32_t>(files);
      state_.mTotalSize = bytes;
      output_.setProgressStarted(true);
      sendScheduleProgress("SizeCalculated", Value(""));
    });
  };
  s.fileDone = [this, job](const std::string& path, std::uint64_t size, const std::string& mode) {
    if (stopped_) return;
    strand_->async([this, job, path, size, mode] {
      if (job != state_.jobSerial || state_.mIsProgressClosedFlag) return;
      // A file linked to content this job uploaded is backed up: the session logs and the session
      // text the server gets say so.
      if (mode == "[Full Backup]") {
        const std::string line = mode + " Backed up file: " + path + " File Size: " + HVUtility::formatedFileSizeAsString(size);
        sessionLine(line);
        HVBackupProgressLogger::progressLogger().logDaemonSession(line, false);
        jobOnlineLog().AppendOperationMessage(line);
      }
      updateProgressForSynchedFiles(path, size, mode);
    });
  };
  up->pipeline = std::make_unique<RunnerDedupPipeline>(std::move(s));
  dbUpload_ = up;
  state_.databaseFed = true;
  output_.setDatabaseFed(true);
  noteSetOfDatabaseUpload();
  scheduleTrace("writeBackupsetObjectsToFile : database-fed upload for user " + state_.gNuberoUserName + " (kind " +
                std::to_string(kind) + ")");
  writer_ = std::thread([this, job, up] {
    const RunnerDedupPipeline::Result r = up->pipeline->run();
    if (!stopped_) strand_->async([this, job, r] { databaseUploadFinished(job, r); });
    // A cancel ends the pipeline before the killed engines' last lines are read: what they stored
    // is recorded once the job's end has taken those lines in.
    {
      std::unique_lock lock(up->m);
      if (!up->cv.wait_for(lock, std::chrono::minutes(10), [&] { return up->jobEnded || stopped_.load(); })) {
        scheduleTrace("writeBackupsetObjectsToFile : the job did not end; recording what is known");
      }
    }
    // The next job's writer waits for this thread, so it reads the recorded statuses.
    up->pipeline->recordBackedUp();
  });
  return true;
}

// The set's notes that the walk road gives from its walk: what the account's rules left out (at
// the set's roots, or in the profile's walk into the database), and items on drives that are gone.
void NuberoJobRunner::noteSetOfDatabaseUpload() {
  NuberoOperationFileExcludeController exclusions;
  exclusions.setUserName(state_.gNuberoUserName);
  exclusions.setProfileName(state_.CurrentSchedulerUser);
  exclusions.initializeExcludeDictionary();
  std::vector<std::string> excluded;
  const std::vector<std::string> roots = filterSetRoots(state_.mSelectedFilePaths, &exclusions, excluded);
  state_.mISFileExcluded = !excluded.empty() || (env_.walkExcluded && env_.walkExcluded(state_.gNuberoUserName,
                                                                                        state_.CurrentSchedulerUser));
  for (const std::string& root : roots) {
    struct stat st{};
    if (::lstat(root.c_str(), &st) == 0) continue;
    sessionLine("File/Folder does not exist: " + visibleName(root));
    if (backupvolume::disconnectedVolumeOfMissingItem(root)) state_.ejectedDriveInSet = true;
  }
}

void NuberoJobRunner::sendScheduleProgress(const std::string& progressState, const Value& data) {
  if (!env_.sendToMonitors) return;
  const Value message = Value::dictionary({{"type", "Progress"},
                                           {"data", data},
                                           {"operation", state_.ScheduleOpType},
                                           {"State", progressState},
                                           {"UserName", state_.CurrentSchedulerUser}});
  sendToJobMonitors(message, 100);
  // The account's desktop application follows the job as the walk road's progress lets it.
  if (env_.sendToApplications) env_.sendToApplications(message, 100, state_.gNuberoUserName);
}

void NuberoJobRunner::sendToJobMonitors(const Value& message, long tag) {
  if (env_.sendToAccountMonitors) env_.sendToAccountMonitors(message, tag, state_.CurrentSchedulerUser, state_.gNuberoUserName);
  else if (env_.sendToMonitors) env_.sendToMonitors(message, tag, std::nullopt);
}

void NuberoJobRunner::updateProgressForSynchedFiles(const std::string& path, std::uint64_t size, const std::string& mode) {
  // Counted whatever the pause state; the message waits for the job to run.
  ++state_.dbDoneFiles;
  state_.dbDoneBytes += size;
  if (state_.isPause || state_.mIsBackupCancel) return;
  const std::uint64_t total = state_.mTotalSize;
  const double base = total ? static_cast<double>(total) : 2147483648.0;
  // Done: what the engines sent and what needed no sending.
  const std::uint64_t doneBytes = state_.dbDoneBytes + output_.totalTransferredBytes();
  const std::uint64_t capped = std::min(total, doneBytes);
  const double percent = std::min(100.0, static_cast<double>(capped) / base * 100.0);
  char pc[32];
  std::snprintf(pc, sizeof pc, "%.0f", percent);
  const std::int64_t completed = static_cast<std::int64_t>(state_.dbDoneFiles) + state_.mSuccessCount;
  const std::int64_t of = std::max<std::int64_t>(state_.mTotalFileCount, completed);
  // Counted once per file: the remainder is never below zero.
  const std::int64_t remaining = of - completed;
  const std::uint64_t cumulative = percent < 100 ? capped : total;
  // The time figures as the engines' lines give them: elapsed since the job's start, the estimate
  // from the pace so far with the pauses left out, the rate the set is gone through at.
  const double elapsed = std::max(1.0, steadyNow() - output_.startSeconds());
  const double working = std::max(1.0, elapsed - state_.mTotalPausedTime);
  const std::int64_t estimate = calculateEstimatedTime(static_cast<std::int64_t>(working),
                                                       static_cast<double>(total) - static_cast<double>(cumulative),
                                                       static_cast<double>(doneBytes));
  Value data = Value::dictionary({{"filename", path},
                                  {"filesize", HVUtility::formatedFileSizeAsString(size)},
                                  {"tansferMode", mode},
                                  {"Remotefilesize", static_cast<long long>(size)},
                                  {"percentage", std::string(pc)},
                                  {"RemotePercentage", std::string(pc)},
                                  {"cumulativetransfersize", HVUtility::formatedFileSizeAsString(doneBytes)},
                                  {"totalsize", HVUtility::formatedFileSizeAsString(total)},
                                  {"RemoteTotalSize", std::to_string(total)},
                                  {"RemoteCumulativeSize", std::to_string(cumulative)},
                                  {"estimatedTime", clockText(estimate)},
                                  {"elapsedtime", clockText(static_cast<std::int64_t>(elapsed))},
                                  {"showPercentage", "Yes"},
                                  {"dedupCompletedFiles", std::to_string(completed)},
                                  {"dedupRemainingFiles", std::to_string(remaining)},
                                  {"UserName", state_.guserName}});
  if (total != 0) {
    data.set("transferSpeed", HVUtility::formatedFileSizeAsString(doneBytes) + " out of " +
                                  HVUtility::formatedFileSizeAsString(total));
    char rate[48];
    std::snprintf(rate, sizeof rate, "%lldkB/s", static_cast<long long>(static_cast<double>(doneBytes) / 1024.0 / working));
    data.set("RemoteTransferSpeed", std::string(rate));
  }
  state_.scPausestatedata = data;
  // One message every 0.25 s at most.
  const double t = now().secondsSince1970;
  if (t - state_.progressMsgTime < 0.25) return;
  state_.progressMsgTime = t;
  if (stopForLowBattery()) return;
  sendScheduleProgress("InProgress", data);
}

void NuberoJobRunner::databaseListReady(std::uint64_t job, std::vector<std::string> lines) {
  std::shared_ptr<DatabaseUpload> up = dbUpload_;
  const auto done = [&] {
    if (!up) return;
    {
      std::lock_guard lock(up->m);
      if (up->outstanding) --up->outstanding;
    }
    noteEnginesIdle();
  };
  if (!up || job != state_.jobSerial || state_.mIsProgressClosedFlag || state_.mIsBackupCancel ||
      state_.mIsCutoffBackup) {
    done();
    return;
  }
  // Numbered here, on the strand: one number per list.
  const std::string path = text::standardizePath(text::format(
      HVLocalizedString("ScheduleBackupProgressFilePath"), {state_.guserName, std::to_string(state_.mBackupsetFileCount++)}));
  if (!writeEngineRunFile(path, text::join(lines, "\n"))) {
    sessionLine("Unable to write the engine input lists.");
    state_.mFailureCount += static_cast<std::int32_t>(lines.size());
    state_.databaseFailed = true;
  } else {
    state_.pieces.push_back(path);
  }
  feedIdleEngines();
  done();
}

void NuberoJobRunner::feedIdleEngines() {
  if (state_.mIsBackupCancel || state_.mIsCutoffBackup) return;
  for (int engine = 0; engine < 2; ++engine) {
    if (engine == 1 && !state_.shouldStartEngineTwo) break;
    if (engineActive_[engine] || state_.engineFailed[engine] || state_.pieces.empty()) continue;
    const std::string next = state_.pieces.front();
    state_.pieces.erase(state_.pieces.begin());
    if (!startEngine(engine, next)) {
      state_.engineFailed[engine] = true;
      stopDatabaseUpload();
    }
  }
}

void NuberoJobRunner::noteEnginesIdle() {
  std::shared_ptr<DatabaseUpload> up = dbUpload_;
  if (!up) return;
  {
    std::lock_guard lock(up->m);
    up->enginesIdle = state_.pieces.empty() && !anyEngineRunning();
  }
  up->cv.notify_all();
}

void NuberoJobRunner::noteStoredPaths(const std::string& output) {
  std::shared_ptr<DatabaseUpload> up = dbUpload_;
  if (!up) return;
  FileTransferData record;
  std::vector<std::string> paths;
  for (const std::string& line : text::split(output, "\n")) {
    record.ClearData();
    if (HVSYNCParser::ParseLineStr(line, record, 0) != HVSYNCParser::kParsed || record.per().str() != "100") continue;
    std::string name = record.fname().str();
    if (name.empty()) continue;
    // Online backups report the path without its leading "/".
    if (name[0] != '/') name.insert(name.begin(), '/');
    paths.push_back(std::move(name));
  }
  if (paths.empty()) return;
  std::lock_guard lock(up->m);
  up->stored.insert(up->stored.end(), paths.begin(), paths.end());
}

void NuberoJobRunner::stopDatabaseUpload() {
  std::shared_ptr<DatabaseUpload> up = dbUpload_;
  if (!up) return;
  {
    std::lock_guard lock(up->m);
    up->stop = true;
  }
  up->cv.notify_all();
  if (up->pipeline) up->pipeline->stop();
}

void NuberoJobRunner::noteJobEnded() {
  std::shared_ptr<DatabaseUpload> up = dbUpload_;
  if (!up) return;
  {
    std::lock_guard lock(up->m);
    up->jobEnded = true;
  }
  up->cv.notify_all();
}

void NuberoJobRunner::stopExecutionAndResetDBForBackupCancellation() {
  if (state_.mResetDBFlagsCalledOnce) {
    platform::trace(platform::TraceKind::Daemon, "stopExecutionAndResetDBForBackupCancellation---- already Called", true);
    return;
  }
  state_.mResetDBFlagsCalledOnce = true;
  if (dbUpload_) {
    // The running check or link run is killed; the pipeline's end, on the writer thread that the
    // next job waits for, records what was stored and empties the checksum table.
    stopDatabaseUpload();
    return;
  }
  if (!env_.backupSetDatabase || state_.gNuberoUserName.empty() || state_.CurrentSchedulerUser.empty()) return;
  if (std::shared_ptr<DataBaseController> db = env_.backupSetDatabase(state_.gNuberoUserName, state_.CurrentSchedulerUser)) {
    db->deleteRecordsFromChecksumForProfile(state_.CurrentSchedulerUser, state_.mIsLocalBackup ? "Local" : "Online");
  }
}

void NuberoJobRunner::databaseUploadFinished(std::uint64_t job, const RunnerDedupPipeline::Result& r) {
  if (job != state_.jobSerial || !dbUpload_ || state_.mIsProgressClosedFlag) return;
  state_.mFilesEnumerationDone = true;
  state_.mTotalFileCount = static_cast<std::int32_t>(r.totalFiles);
  state_.mTotalSize = r.totalBytes;
  state_.mFileInSyncCount += static_cast<std::int32_t>(r.inSync);
  state_.mLinkedCount = static_cast<std::int32_t>(r.linked);
  state_.mFailureCount += static_cast<std::int32_t>(r.failed);
  if (r.quotaExceeded) state_.mQarnQuotaExceeded = true;
  if (r.unauthorized) state_.mIsUnauthorizedUser = true;
  for (const std::string& e : r.errors) sessionLine(e);
  if (!r.ok) {
    sessionLine(r.failure);
    summaryLine(r.failure);
    if (!r.criticalText.empty()) tellApplicationsOfAccountError(r.criticalText);
    noteEndReason(r.failure);
  }
  if (!r.ok || r.failed > 0) state_.databaseFailed = true;
  publish();
  if (anyEngineRunning()) return;  // the last engine's end winds the job up
  if (state_.mIsCutoffBackup) windUp(false, "Cut-off");
  else if (state_.mIsBackupCancel) windUp(false, "Cancelled");
  else if (state_.databaseFailed || state_.engineFailed[0] || state_.engineFailed[1] || !state_.pieces.empty())
    windUp(false, "Failure");
  else windUp(true, "Success");
}

}  // namespace legacy
