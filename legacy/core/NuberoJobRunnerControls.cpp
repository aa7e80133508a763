// The controls the rest of the daemon calls from other threads: pause, bandwidth, progress, the
// session log, the cut-off, cancel and a monitor's control of the scheduled job.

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

void NuberoJobRunner::startRSyncOperation() {
  writeCancelFlag(text::standardizePath(HVLocalizedString("RSyncCancelFilePath")), false);
}

void NuberoJobRunner::stopRSyncOperation() {
  writeCancelFlag(text::standardizePath(HVLocalizedString("RSyncCancelFilePath")), true);
}

void NuberoJobRunner::writePauseFiles(bool pause) {
  if (state_.CurrentSchedulerUser.empty()) return;
  const std::string folder = text::deletingLastPathComponent(keyPath("BandwidthThrottleFilePathForQarn", state_.CurrentSchedulerUser));
  if (!folder.empty()) writeSharedFile(folder + "/pause.txt", pause ? "1" : "0");
}

void NuberoJobRunner::pauseResume(bool pause) {
  runOnStrand([&] {
    scheduleTrace("Reset Pause states");
    const std::string f1 = keyPath("BandwidthThrottleFilePathForQarn", state_.guserName);
    const std::string f2 = f1.empty() ? std::string() : text::deletingLastPathComponent(f1) + "/NBThrottleB.txt";
    if (pause) {
      if (state_.isPause) return;
      state_.isPause = true;
      pipelinePaused_ = true;
      writePauseFiles(true);
      state_.mCurrentThrottleValue = readText(f1);
      state_.savedThrottle = true;
      if (!f1.empty()) {
        writeSharedFile(f1, "-1");
        writeSharedFile(f2, "-1");
      }
      if (state_.pausedOnce) sendToJobMonitors(Value::dictionary({{"type", "SetPauseState"}, {"data", ""}}), 7);
      state_.pausedOnce = true;
      state_.mPauseStarted = now();
    } else {
      const bool wasPaused = state_.isPause;
      state_.isPause = false;
      pipelinePaused_ = false;
      writePauseFiles(false);
      // A resume with no pause before it has no saved value to put back.
      if (state_.savedThrottle && !f1.empty()) {
        // No value before the pause (no file, or one that did not read) is the engines' default,
        // full speed: an empty file would leave them paused.
        const std::string back =
            text::trim(state_.mCurrentThrottleValue).empty() ? std::string("100") : state_.mCurrentThrottleValue;
        writeSharedFile(f1, back);
        writeSharedFile(f2, back);
      }
      if (state_.pausedOnce && wasPaused) {
        sendToJobMonitors(Value::dictionary({{"type", "SetResumeState"}, {"data", Value::dictionary({{"message", ""}})}}), 8);
      }
      state_.pausedOnce = true;
      if (state_.mPauseStarted) {
        state_.mTotalPausedTime += now().secondsSince1970 - state_.mPauseStarted->secondsSince1970;
        state_.mPauseStarted.reset();
      }
    }
    publish();
  });
}

void NuberoJobRunner::bandwidthThrottleVaclueChange(const Value& value) {
  runOnStrand([&] {
    // The share is the account's setting, kept whether or not a job runs; the running job's
    // engines take it at once, and a paused job keeps "-1" and gets it at its resume.
    const Value& v = value.isDictionary() ? value["Bandwidthvalue"] : value;
    const long long share = v.isString() ? std::atoll(v.asString().c_str()) : v.asInt();
    const std::string number = std::to_string(share);
    if (!state_.mIsBackupRunning) {
      storeThrottlePreference(share);
      return;
    }
    if (state_.isPause) {
      state_.mCurrentThrottleValue = number;
      state_.savedThrottle = true;
      return;
    }
    storeThrottlePreference(share);
    const std::string f1 = keyPath("BandwidthThrottleFilePathForQarn", state_.guserName);
    if (f1.empty()) return;
    writeSharedFile(f1, number);
    writeSharedFile(text::deletingLastPathComponent(f1) + "/NBThrottleB.txt", number);
  });
}

void NuberoJobRunner::showProgress() {
  runOnStrand([&] {
    const std::string path = text::standardizePath(HVLocalizedString("DeamonPreferencePath"));
    Value prefs = readPlist(path);
    if (!prefs.isDictionary()) prefs = Value::dictionary();
    if (prefs["ShowProgressForScheduledJob"].asBool(false)) return;
    prefs.set("ShowProgressForScheduledJob", true);
    writePlist(path, prefs, 0644);
  });
}

void NuberoJobRunner::openLogfile() {
  runOnStrand([&] {
    if (state_.mSessionFilePath.empty() || state_.CurrentSchedulerUser.empty() || !env_.sendToMonitors) return;
    // The monitor's form: the word open, a blank and the target in double quotes.
    env_.sendToMonitors(Value::dictionary({{"type", "OpenWindowToViewFile"}, {"data", "open \"" + state_.mSessionFilePath + "\""}}), 6,
                        state_.CurrentSchedulerUser);
  });
}

std::optional<platform::Date> NuberoJobRunner::readCutOff() {
  if (state_.isRestore) {
    state_.mEnableCutoffFlag = false;
    return std::nullopt;
  }
  const Value notice = readPlist(keyPath("NotificationDetailsRootFilePath", state_.gNuberoUserName));
  const Value cut = notice[state_.mIsLocalBackup ? "LocalCutoffTimeKey" : "CutoffTimeKey"];
  state_.mEnableCutoffFlag = notice[state_.mIsLocalBackup ? "LocalEnableCutoffTimeKey" : "EnableCutoffTimeKey"].asBool(false);
  // The cut-off is a time of day: this job's is the first one after its schedule time.
  const platform::Date from = state_.gCurrentSchedule ? state_.gCurrentSchedule->scheduleTime : now();
  state_.cutOffTime = cutOffMomentAfter(cut.asDate(), from);
  return cut.asDate();
}

void NuberoJobRunner::checkCutOff() {
  if (!state_.mISScheduleBackup || state_.mIsCutoffBackup || !state_.mIsBackupRunning) return;
  // Read at every check: a cut-off set or changed while the job runs applies to it.
  readCutOff();
  if (!state_.mEnableCutoffFlag || !state_.cutOffTime) return;
  if (now().secondsSince1970 >= state_.cutOffTime->secondsSince1970) stopBackupDueToCutoff();
}

void NuberoJobRunner::stopBackupDueToCutoff() {
  runOnStrand([&] {
    if (!state_.mISScheduleBackup) {
      state_.mIsCutoffBackup = false;
      return;
    }
    daemonTrace("Start of stopBackupDueToCutoff  ");
    HVBackupProgressLogger::progressLogger().logDaemonSession("Backup stopped due to cut off", true);
    sessionLine("Backup stopped due to cut off");
    state_.mIsCutoffBackup = true;
    state_.pieces.clear();
    writerStop_ = true;
    stopDatabaseUpload();
    stopWifiTransfer();
    stopRSyncOperation();
    mEngineOne->stopProcess();
    if (state_.shouldStartEngineTwo) mEngineTwo->stopProcess();
    daemonTrace("End of stopBackupDueToCutoff  ");
    if (!anyEngineRunning() && state_.mFilesEnumerationDone) windUp(false, "Cut-off");
  });
}

void NuberoJobRunner::cancelBackupProcess(const std::optional<std::string>& reason) {
  runOnStrand([&] {
    writePauseFiles(false);
    state_.isPause = false;
    pipelinePaused_ = false;
    sendToJobMonitors(Value::dictionary({{"type", "SetResumeState"}, {"data", Value::dictionary({{"message", ""}})}}), 8);
    if (state_.isRestore) {
      scheduleTrace("Start of cancelRestores  ");
      HVBackupProgressLogger::progressLogger().logDaemonSession("\nRestore cancelled", true);
      sessionLine("\nRestore operation cancelled by the user");
      summaryLine("\nRestore operation cancelled by the user\n");
    } else {
      scheduleTrace("Start of cancelBackups  ");
      HVBackupProgressLogger::progressLogger().logDaemonSession("\n Backup cancelled", true);
      sessionLine(reason ? *reason : "\nBackup operation cancelled by the user");
      summaryLine(reason ? *reason : "Backup operation cancelled by the user\n");
    }
    state_.mIsBackupCancel = true;
    state_.pieces.clear();
    writerStop_ = true;
    if (!state_.isRestore && (env_.typeOfUser ? env_.typeOfUser(state_.gNuberoUserName) : 0) == 1) {
      stopExecutionAndResetDBForBackupCancellation();
    }
    stopDatabaseUpload();
    stopWifiTransfer();
    cancelRestoreSearch();
    stopRSyncOperation();
    mEngineOne->stopProcess();
    if (state_.shouldStartEngineTwo) mEngineTwo->stopProcess();
    scheduleTrace(state_.isRestore ? "End of CancelRestoreProcess  " : "End of CancelBackupProcess  ");
    const std::string jobProfile = state_.CurrentSchedulerUser.empty()
                                       ? (env_.consoleUser ? env_.consoleUser().value_or("") : std::string())
                                       : state_.CurrentSchedulerUser;
    if (!state_.isRestore && !jobProfile.empty() && env_.updatescheduler) {
      const Value record = Value::dictionary({{"BackupType", state_.mIsLocalBackup ? "local" : "online"},
                                              {"UserName", state_.gNuberoUserName},
                                              {"ChannelType", "Scheduler"},
                                              {"Profile", jobProfile}});
      if (schedulerUpdate_) schedulerUpdate_->cancel();
      schedulerUpdate_ = platform::Timer::oneShot(*strand_, env_.schedulerUpdateDelay,
                                                  [this, record] { env_.updatescheduler(record); });
    }
    // With no engine and no walk left to report their end, the job ends here.
    if (!anyEngineRunning() && state_.mISScheduleBackup && state_.mFilesEnumerationDone) windUp(false, "Cancelled");
  });
}

bool NuberoJobRunner::controlScheduledJob(const std::string& user, const std::string& profile, int action) {
  bool ours = false;
  runOnStrand([&] {
    ours = state_.mISScheduleBackup && state_.mIsBackupRunning && state_.gNuberoUserName == user &&
           state_.CurrentSchedulerUser == profile;
  });
  if (!ours) return false;
  if (action == 1) pauseResume(true);
  if (action == 2) pauseResume(false);
  if (action == 3) cancelBackupProcess();
  return action >= 1 && action <= 3;
}
}  // namespace legacy
