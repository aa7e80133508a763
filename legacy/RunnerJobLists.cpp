// The runner's methods around its input lists and its engines' output: the FAT test of a local
// destination, the "SizeCalculated" message, and the output callback on RunnerOutput.
#include <chrono>

#include "legacy/NuberoJobRunner.h"
#include "legacy/RunnerInputLists.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/FileIO.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"

namespace legacy {

using platform::Value;

namespace {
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

void NuberoJobRunner::sendSizeCalculated() {
  if (!env_.sendToMonitors) return;
  const Value m = Value::dictionary({{"type", "Progress"},
                                     {"data", ""},
                                     {"operation", state_.ScheduleOpType},
                                     {"State", "SizeCalculated"},
                                     {"UserName", state_.CurrentSchedulerUser}});
  env_.sendToMonitors(m, 100, std::nullopt);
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
  RunnerOutput::Sinks sinks;
  sinks.progress = [this](const Value& message) {
    if (!env_.sendToMonitors) return;
    env_.sendToMonitors(message, 100, std::nullopt);
    if (env_.sendToApplications) env_.sendToApplications(message, 100, state_.gNuberoUserName);
  };
  output_.setSinks(std::move(sinks));
  output_.startJob(job, steadySeconds());
}

void NuberoJobRunner::engineOutput(int engine, const std::string& text) {
  if (!text.empty()) {
    output_.setPaused(state_.isPause);
    output_.setCancelled(state_.mIsBackupCancel);
    output_.setPausedSeconds(state_.mTotalPausedTime);
    output_.parseOutput(text, engine, steadySeconds());
    state_.mSuccessCount = output_.successCount();
    state_.mFileInSyncCount = output_.syncCount();
    // One write per chunk, however many files it completed.
    const std::string lines = output_.takeSessionLines();
    if (!lines.empty() && !state_.mSessionFilePath.empty()) {
      platform::safefile::append(state_.mSessionFilePath, lines, 0600, true);
      HVBackupProgressLogger::progressLogger().logDaemonSession(platform::text::trim(lines), false);
    }
  }
  checkCutOff();
}

}  // namespace legacy
