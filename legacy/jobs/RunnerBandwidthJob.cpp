// The runner's side of the bandwidth settings: the first throttle write of a job, the refresh
// timer on the strand, the cut-off timer at the cut-off time, and the throttle share a monitor
// sets kept under the current key of the preference file.
#include "foundation/text/HVLocalizedString.h"
#include "legacy/core/NuberoJobRunner.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"

namespace legacy {

using platform::Value;
namespace text = platform::text;
namespace safefile = platform::safefile;

namespace {

std::string preferencePath() { return text::standardizePath(HVLocalizedString("DeamonPreferencePath")); }

// A file the engines read: root's, 0644. A monitor changes the share through the daemon.
void writeThrottleFile(const std::string& path, const std::string& value) {
  safefile::WriteOptions o;
  o.mode = 0644;
  o.makeFolders = true;
  safefile::writeAtomically(path, value, o);
}

}  // namespace

std::string NuberoJobRunner::throttleFilePath() const {
  return keyPath(state_.mIsQarnUser ? "BandwidthThrottleFilePathForQarn" : "SchedulerBandwidthThrottleFilePath",
                 state_.guserName);
}

BandwidthThrottle::Inputs NuberoJobRunner::bandwidthInputs() const {
  BandwidthThrottle::Inputs in;
  in.preferences = platform::plist::readFile(preferencePath()).value_or(Value());
  in.account = state_.gNuberoUserName;
  // Without an idle callback the computer counts as in use.
  in.idle = env_.systemIdle && env_.systemIdle();
  in.paused = state_.isPause;
  in.restore = state_.isRestore;
  in.qarn = state_.mIsQarnUser;
  in.backupRunning = state_.mIsBackupRunning;
  const std::string file = throttleFilePath();
  in.throttleFileText = file.empty() ? std::nullopt : safefile::readFile(file);
  // A file that cannot be read counts as absent, and the refresh then writes nothing.
  in.throttleFileExists = in.throttleFileText.has_value();
  // This flag serves the refresh of a paused job, where the cut-off applies to scheduled backups.
  in.cutOffEnabled = state_.mEnableCutoffFlag && state_.mISScheduleBackup;
  in.cutOff = state_.cutOffTime;
  in.now = now();
  return in;
}

void NuberoJobRunner::applyBandwidth(const BandwidthThrottle::Actions& a) {
  if (a.message) {
    if (env_.sendToApplications) env_.sendToApplications(*a.message, 100, state_.gNuberoUserName);
    sendToJobMonitors(*a.message, 100);
  }
  if (a.write) {
    const std::string file = throttleFilePath();
    if (!file.empty()) {
      writeThrottleFile(file, *a.write);
      // The same value goes to a second file in the same folder, so the two stay in step.
      writeThrottleFile(text::deletingLastPathComponent(file) + "/NBThrottleB.txt", *a.write);
    }
  }
  // Once mIsCutoffBackup is set, later refreshes do not stop the job again.
  if (a.stopForCutOff && !state_.mIsCutoffBackup) {
    HVBackupProgressLogger::progressLogger().logDaemonTrace("<<<< In Update Bandwidth throttle INFO  >>>", true);
    sendToJobMonitors(Value::dictionary({{"type", "SetResumeState"}, {"data", Value::dictionary({{"message", ""}})}}), 8);
    stopBackupDueToCutoff();
  }
}

void NuberoJobRunner::startBandwidthRefresh() {
  // A second start first cancels the timers of the one before, and the cleared key makes the next
  // comparison start afresh.
  stopBandwidthRefresh();
  bandwidth_.reset();
  if (!state_.isRestore) {
    applyBandwidth(bandwidth_.writeToFile(bandwidthInputs(), state_.ScheduleOpType, state_.CurrentSchedulerUser));
  }
  bandwidthTimer_ = platform::Timer::repeating(*strand_, env_.bandwidthRefreshInterval, [this] {
    if (!stopped_ && state_.mIsBackupRunning) updateBandwidthThrottleInfo();
  });
  // The cut-off when the clock reaches it, whether or not the engines print anything then.
  if (state_.mEnableCutoffFlag && state_.cutOffTime) {
    const double wait = std::max(0.0, state_.cutOffTime->secondsSince1970 - now().secondsSince1970);
    // The cast drops fractions of a millisecond, so one is added to keep the timer from waking
    // early: a wait of 1.2345 s becomes 1235 ms and not 1234. A cut-off already past waits 1 ms.
    cutOffTimer_ = platform::Timer::oneShot(*strand_, std::chrono::milliseconds(static_cast<long long>(wait * 1000) + 1),
                                            [this] { checkCutOff(); });
  }
}

void NuberoJobRunner::stopBandwidthRefresh() {
  if (bandwidthTimer_) bandwidthTimer_->cancel();
  if (cutOffTimer_) cutOffTimer_->cancel();
  // The reset lets this be called again, or before any start, without effect.
  bandwidthTimer_.reset();
  cutOffTimer_.reset();
}

void NuberoJobRunner::updateBandwidthThrottleInfo() {
  checkCutOff();
  // checkCutOff may have ended the backup, so the state is looked at again before anything is
  // written.
  if (!state_.mIsBackupRunning) return;
  applyBandwidth(bandwidth_.refresh(bandwidthInputs(), state_.ScheduleOpType, state_.CurrentSchedulerUser));
}

// Changes the preference file and leaves the throttle files alone. While a backup runs unpaused,
// the next refresh finds the difference, say 40 here against "75" in the throttle file, and writes
// and announces the new value.
void NuberoJobRunner::storeThrottlePreference(long long share) {
  const std::string path = preferencePath();
  Value prefs = platform::plist::readFile(path).value_or(Value::dictionary());
  // A negative share is ignored, and a file whose top level is no dictionary is left as it is.
  if (!prefs.isDictionary() || share < 0) return;
  // Between jobs the key is the one the settings name now.
  std::string key = bandwidth_.currentKey();
  if (key.empty()) key = currentThrottle(prefs, state_.gNuberoUserName, env_.systemIdle && env_.systemIdle()).first;
  const std::string& account = state_.gNuberoUserName;
  // The same choice as in throttleSettings, so the share lands in the dictionary it will be read
  // from.
  if (!account.empty() && prefs.contains(account) && prefs[account].isDictionary()) {
    // The entry is changed as a copy and put back whole, which keeps the account's other settings.
    Value entry = prefs[account];
    entry.set(key, share);
    prefs.set(account, entry);
  } else {
    prefs.set(key, share);
  }
  const std::optional<std::string> bytes = platform::plist::serialize(prefs);
  safefile::WriteOptions o;
  o.mode = 0644;
  o.makeFolders = true;
  o.keepExisting = true;
  // If the dictionary cannot be serialized, the existing file stays as it is.
  if (bytes) safefile::writeAtomically(path, *bytes, o);
}

}  // namespace legacy
