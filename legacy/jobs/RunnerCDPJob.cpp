// The runner's continuous protection: initializeCDP at every launcher pass (cheap when nothing
// changed), the folder watch on a thread of its own over watch/'s FSWatcher, and the timer whose
// ticks start a runner backup of exactly the paths that changed.
#include <sys/stat.h>

#include <ctime>

#include "daemon/NuberoDaemonController.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/utility/HVUtility.h"
#include "legacy/core/LegacyScheduleRules.h"
#include "legacy/core/NuberoJobRunner.h"
#include "legacy/account/RunnerAccountDetails.h"
#include "legacy/jobs/RunnerCDP.h"
#include "legacy/core/RunnerFiles.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "schedule/SchedulesArchive.h"

namespace legacy {

using namespace runnerfiles;

using platform::Value;
namespace text = platform::text;

namespace {

// While the runner is busy, 999 gathered paths stay in memory and the 1000th sends the whole batch
// to the pending file.
constexpr std::size_t kSpillAt = 1000;


// Gives the key's path with the user filled in, or empty text when the lookup returns nothing or
// just the key's own name. Callers that build on the result must check for empty first.
std::string keyFor(const char* key, const std::string& user) {
  const std::string v = HVLocalizedString(key);
  if (v.empty() || v == key) return {};
  return text::standardizePath(text::format(v, {user}));
}

// A stamp to compare for equality only, not for order: the nanoseconds are not padded, so 100 s
// and 5 ns gives "100.5" and 100 s and 50 ns gives "100.50". A file that cannot be examined gives
// empty text, so its appearing or vanishing also counts as a change.
std::string modificationText(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

}  // namespace

// The watcher's notices, filtered on the reading thread and gathered for the timer (SafeArray).
class NuberoJobRunner::CDPDelegate : public watch::FSWatcherDelegate {
 public:
  // The filter is held by reference and must outlive the delegate.
  explicit CDPDelegate(CDPChangeFilter& filter) : filter_(filter) {}
  void eventOccured(const watch::FSData& e) override {
    // The filter takes its own lock, so it runs before this one is taken; the lock here covers
    // only the list.
    std::optional<std::string> path = filter_.pathToQueue(e);
    if (!path) return;
    std::lock_guard lock(mutex_);
    // The cap bounds the memory used when changes arrive faster than the timer collects them.
    if (files_.size() < 1000000) files_.push_back(std::move(*path));
  }
  void eventsDropped(const std::vector<std::string>& folders) override {
    // Lost events: every watched folder may have changed.
    std::lock_guard lock(mutex_);
    // The folders go in as they are, past both the filter and the cap, because they stand for
    // changes nobody could name.
    files_.insert(files_.end(), folders.begin(), folders.end());
  }
  // Swapping empties the list under the lock, so each gathered path is handed out once. The caller
  // owns the result; initializeCDP also calls this just to throw the old paths away.
  std::vector<std::string> dataArray() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.swap(files_);
    return out;
  }

 private:
  CDPChangeFilter& filter_;
  std::mutex mutex_;
  std::vector<std::string> files_;
};

// An empty account in the result means that there is nothing to protect, and both callers test for
// that. Every early return leaves it empty, even where profile and home are already filled in.
NuberoJobRunner::CDPSettings NuberoJobRunner::readCDPSettings() const {
  CDPSettings s;
  const std::optional<std::string> console = env_.consoleUser ? env_.consoleUser() : std::nullopt;
  if (!console || console->empty()) return s;
  const std::optional<std::string> home = platform::hostpaths::homeForUser(*console);
  if (!home) return s;
  s.profile = *console;
  s.home = *home;
  // The user part is empty because the account is not known yet; it is read from this very file.
  const std::string lastLogin = text::standardizePath(
      NuberoDaemonController::formatWithHomeAndUser(HVLocalizedString("LastUserLoginDetailsFilePath"), *home, ""));
  s.lastLogin = readPlist(lastLogin);
  s.account = s.lastLogin["NuberoUsername"].asString();
  // The account name comes from a file and is put into paths below, so it must be a single path
  // component. A fresh object is returned so that no half-filled settings get out.
  if (!text::isSafePathComponent(s.account)) return CDPSettings{};
  s.backupSetFile = text::standardizePath(
      NuberoDaemonController::formatWithHomeAndUser(HVLocalizedString("BackupsetPath"), *home, s.account));
  const Value set = readPlist(s.backupSetFile);
  if (set.isArray()) {
    for (const Value& v : set.asArray())
      if (v.isString() && !v.asString().empty()) s.backupSet.push_back(v.asString());
  }
  // A missing state file or key reads as 0, which means switched off. Frequency 1 gives 30
  // seconds, 5 gives 300, and 0 gives 0, which initializeCDP refuses to start.
  const Value state = readPlist(keyFor("CDPFilePath", s.account));
  s.enabled = state["Enabled"].asInt(0) != 0;
  s.interval = cdpInterval(state["Frequency"].asInt(0));
  return s;
}

void NuberoJobRunner::initializeCDP() {
  std::lock_guard lock(cdpMutex_);
  const CDPSettings s = readCDPSettings();
  if (s.account.empty() || s.backupSet.empty() || !s.enabled) {
    // Zero marks that no watch is running. When protection is switched on again for the same
    // account, the unchanged test below then fails and the watch starts anew.
    mCDPPreviousTimeInterval = 0;
    stopCDP();
    return;
  }
  const long kind = env_.typeOfUser ? env_.typeOfUser(s.account) : 0;
  const std::string modified = modificationText(s.backupSetFile);
  if (!mPreviousCDPUser || *mPreviousCDPUser != s.account) {
    mCDPPreviousTimeInterval = 0;
    if (mPreviousCDPUser) stopCDP();
    // The protection job of the account before ends with its account.
    if (state_.mISCDPBackupRunning && state_.mIsBackupRunning) cancelBackupProcess();
    // Changes gathered for the account before must not be backed up into the new one, so both the
    // delegate's list and the runner's own are emptied.
    if (cdpDelegate_) cdpDelegate_->dataArray();
    mCDPBackupFiles.clear();
    // Recorded before the return for deduplicating accounts, so that the next pass takes the other
    // branch and does not repeat the clean-up.
    mPreviousCDPUser = s.account;
    // Deduplicating accounts protect their changes through their own upload path.
    if (kind == 1 || kind == 2) return;
  } else {
    if (kind == 1 || kind == 2) return;
    // The usual pass ends here. A new interval or a changed backup set file restarts the watch.
    if (s.interval == mCDPPreviousTimeInterval && modified == LMDOfBackupSetFile) return;
    // With a watch running, an interval outside 1 to 3600 seconds is left aside and the old timer
    // goes on: a frequency of 90 would be 5400.
    if (mCDPPreviousTimeInterval != 0 && !(s.interval >= 1 && s.interval <= 3600)) return;
    stopCDP();
  }
  if (s.interval <= 0) return;
  LMDOfBackupSetFile = modified;
  cdpProfile_ = s.profile;
  // The filter must know the new set before the watch starts, since the first notices are tested
  // against it.
  cdpFilter_.createFileAndFolderlist(s.backupSet);
  cdpFilter_.setVolumeRoots(platform::hostpaths::mediaRoots());
  // The ticks run on the strand, where the job state they read and change is used.
  cdpTimer_ = platform::Timer::repeating(*strand_, std::chrono::seconds(s.interval), [this] { startCDPBackup(); });
  daemonTrace(text::format("Starting folder watch (old CDP )for user : %@ Interval : %@ PreviousTimeInterval : %@",
                               {s.account, std::to_string(s.interval), std::to_string(mCDPPreviousTimeInterval)}));
  startFolderWatch(s.backupSet);
  // Set last, because the trace above still reports the earlier value.
  mCDPPreviousTimeInterval = s.interval;
}

void NuberoJobRunner::startFolderWatch(const std::vector<std::string>& paths) {
  auto watcher = std::make_shared<watch::FSWatcher>();
  // The delegate outlives single watches, so changes gathered before a restart for the same
  // account are still there for the next tick.
  if (!cdpDelegate_) cdpDelegate_ = std::make_shared<CDPDelegate>(cdpFilter_);
  watcher->addPaths(paths);
  watcher->SetExcludeFiles({".DS_Store"});
  // The system's own folders are never protection changes.
  watcher->setOwnFolders({text::deletingLastPathComponent(keyFor("ScheduleBackupFolderPath", "x"))});
  // The watcher gets a bare pointer; cdpDelegate_ keeps the object alive and must not be replaced
  // while a watcher uses it.
  watcher->setDelegate(cdpDelegate_.get());
  cdpWatcher_ = watcher;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  cdpWatchStop_ = stop;
  // The thread holds shared pointers to the watcher and the flag and does not touch the runner
  // itself. The wait is at most 20 times 100 ms, about two seconds, and a stop is noticed within
  // one step.
  cdpWatchThread_ = std::thread([watcher, stop] {
    // A short settle before watching, bounded and cut short by a stop.
    for (int i = 0; i < 20 && !stop->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!stop->load()) watcher->startMonitoring();
  });
}

// Ends the timer and the watch but keeps the paths gathered so far. Each step checks that its
// object exists, so calling it with nothing running is harmless.
void NuberoJobRunner::stopCDP() {
  if (cdpTimer_) cdpTimer_->cancel();
  cdpTimer_.reset();
  // The flag is set before the close, so a thread still in its settling wait leaves without
  // starting to watch.
  if (cdpWatchStop_) cdpWatchStop_->store(true);
  if (cdpWatcher_) {
    cdpWatcher_->close();
    daemonTrace("stopMonitoring while switching to another a/c 1");
  }
  // The join comes after the close, which ends monitoring that has already begun. It is also
  // needed before a restart, since assigning to a std::thread that is still joinable ends the
  // program.
  if (cdpWatchThread_.joinable()) cdpWatchThread_.join();
  cdpWatcher_.reset();
}

void NuberoJobRunner::startCDPBackup() {
  if (stopped_) return;
  const CDPSettings s = readCDPSettings();
  if (s.account.empty() || !platform::fileio::exists(keyFor("QarnUserDetails", s.account))) return;
  if (cdpDelegate_) {
    // Collected before the busy test, so that a tick that cannot start a job still moves the
    // changes on and can spill them to disk.
    std::vector<std::string> changed = cdpDelegate_->dataArray();
    mCDPBackupFiles.insert(mCDPBackupFiles.end(), changed.begin(), changed.end());
  }
  const std::string pending = keyFor("CDPTempFile", s.account);
  if (state_.mIsBackupRunning || anyEngineRunning() || state_.mISScheduleBackup) {
    // Busy: large batches wait on disk, the rest in memory.
    if (mCDPBackupFiles.size() >= kSpillAt && !pending.empty()) {
      const std::string existing = platform::safefile::readFile(pending).value_or("");
      platform::safefile::WriteOptions o;
      o.mode = 0600;
      o.makeFolders = true;
      // Memory is cleared only when the write succeeded; after a failure the paths stay and the
      // next busy tick tries again.
      if (platform::safefile::writeAtomically(pending, pendingChangesText(existing, mCDPBackupFiles), o)) {
        mCDPBackupFiles.clear();
      }
    }
    return;
  }
  // A scheduled job that is due now goes first. The gathered paths stay in memory for a later
  // tick.
  if (checkAnyScheduleJobNow(SchedulesArchive(env_.storePath).read().value_or(SchedulesArchive::Items{}), now())) {
    state_.mISCDPBackupRunning = false;
    return;
  }
  daemonTrace("mIsRunning: In startCDPBackup:0");
  if (!pending.empty()) {
    // Paths spilled while busy come back behind those in memory, and the file is removed so that
    // they are not taken twice.
    if (std::optional<std::string> text = platform::safefile::readFile(pending)) {
      platform::safefile::removeFile(pending);
      for (const std::string& line : text::split(*text, "\n"))
        if (!line.empty()) mCDPBackupFiles.push_back(line);
    }
  }
  if (mCDPBackupFiles.empty()) {
    daemonTrace("NO Item in mCDPBackupFiles");
    return;
  }
  // A path is dropped when its parent is also listed or when it no longer exists: of /d and /d/f
  // only /d remains. The result is a copy, so the full list is still there if the job has to wait.
  std::vector<std::string> selected = filterBackupSetForCDP(mCDPBackupFiles);
  if (selected.empty()) {
    daemonTrace("NO Item in mSelectedFilePaths");
    mCDPBackupFiles.clear();
    return;
  }
  // An interactive backup of the account goes first: the changes wait for the next turn.
  if (!shouldExecuteBackupForUser(s.account, s.profile)) {
    daemonTrace("shouldExecuteBackup: NO");
    return;
  }
  startCDPJob(s, std::move(selected));
}

void NuberoJobRunner::startCDPJob(const CDPSettings& s, std::vector<std::string> selected) {
  // The reset must come first, as everything after it fills in the state of the new job.
  resetJobState();
  state_.CurrentSchedulerUser = s.profile;
  state_.profileHome = s.home;
  state_.guserName = s.account;
  state_.gNuberoUserName = s.account;
  RunnerAccountDetails details;
  details.setUserData(s.lastLogin, fileExistsForAccount(s.account));
  details.applyTo(state_);
  // Set after applyTo, so that these values hold whatever the login details put there.
  state_.mIsQarnUser = true;
  state_.mIsLocalBackup = false;
  state_.mIsUseSSL = false;
  state_.mISCDPBackupRunning = true;
  const long kind = env_.typeOfUser ? env_.typeOfUser(s.account) : 0;
  state_.mHalvernExecutorPath =
      text::standardizePath(HVLocalizedString(kind == 1 || kind == 2 ? "ExecuterPathDedupQarn" : "ExecuterPathQarn"));
  state_.operationStartTime = HVUtility::getSessionLogTime();
  daemonTrace("---gNuberoUserName:" + state_.gNuberoUserName);
  // The log's path is built from guserName, so this follows the lines that set it, and it must
  // precede the first sessionLine.
  createLogForCDPOperation();
  sessionLine("Start Time: " + state_.operationStartTime + "\n");
  // The same trust rule as a scheduled job: the profile's own login details name the account.
  const Value login = readPlist(homeKeyPath("LoginDetailsFilePath", s.account));
  if (login["NuberoUsername"].asString() != s.account) {
    const std::string m = text::format(
        "Failed to login to '%@' account. Possible reason: Ensure that you do not have an intermittent internet "
        "connection.",
        {s.account});
    daemonTrace(m);
    sessionLine(m);
    mCDPBackupFiles.clear();
    resetJobState();
    return;
  }
  // The stored password is used only when the account details gave none; the server name below
  // follows the same rule.
  if (login.contains("NuberoPassword") && state_.gPasswordString.empty()) {
    state_.gPasswordString = NSStringHalvernExtension::decryptedString(login["NuberoPassword"].asString());
  }
  if (login.contains("serverName") && state_.gServerName.empty()) state_.gServerName = login["serverName"].asString();
  std::tie(state_.mBandwidthFilePath1, state_.mBandwidthFilePath2) =
      qarnBandwidthArguments(HVLocalizedString("BandwidthThrottleFilePathForQarn"), s.account);
  state_.mSelectedFilePaths = std::move(selected);
  // Checked only now because the password and server name are in place. On failure the changes are
  // dropped, not kept for the next tick.
  if (!isValidQarnUser(s.account)) {
    const std::string m = text::format(
        "Failed to login to '%@' account. Possible reason: Ensure that you do not have an intermittent internet "
        "connection.",
        {s.account});
    daemonTrace(m);
    sessionLine(m);
    mCDPBackupFiles.clear();
    resetJobState();
    return;
  }
  // The paths to back up now live in the job state, so the gathered list can start afresh for
  // changes made during the job.
  mCDPBackupFiles.clear();
  daemonTrace("From startCDPBackup - ExecuteBackup");
  if (env_.setRunning) env_.setRunning(true);
  const bool started = ExecuteBackup();
  // A start that failed with no backup running and no progress closed has nothing else to finish
  // it, so it is wound up here.
  if (!started && !state_.mIsBackupRunning && !state_.mIsProgressClosedFlag) windUp(false, "Failure");
}

void NuberoJobRunner::createLogForCDPOperation() {
  // Both paths are cleared first, so that an early return cannot leave the job writing to an
  // earlier log.
  state_.mSessionFilePath.clear();
  state_.mErrorLogsFilePath.clear();
  const std::string logs = homeKeyPath("SessionLogsNewFolderPath", state_.guserName);
  if (logs.empty()) return;
  const std::string folder = logs + "/Backup";
  if (!platform::safefile::createFolders(folder, 0700)) return;
  const std::time_t t = static_cast<std::time_t>(now().secondsSince1970);
  std::tm tm{};
  localtime_r(&t, &tm);
  char name[32];
  // The name starts with a space and has no time of day, for example " 12-28-2026"; the error log
  // adds "_error".
  std::strftime(name, sizeof name, " %m-%d-%Y", &tm);
  state_.mSessionFilePath = folder + "/" + name;
  state_.mErrorLogsFilePath = state_.mSessionFilePath + "_error";
  sessionLine(std::string(50, '-'));
  sessionLine(text::format("%@ Version: %@", {HVLocalizedString("ApplicationName"), "0.1"}));
  sessionLine("Continuous Backup");
  sessionLine("Username: " + state_.gNuberoUserName);
}

// The job log's name with a fixed ending, for example " 12-28-2026-00-00-00", so all jobs filed on
// one day share one log. The day is taken from the clock at the time of the call.
std::string NuberoJobRunner::cdpDayLogPath() const {
  const std::string logs = homeKeyPath("SessionLogsNewFolderPath", state_.guserName);
  if (logs.empty()) return {};
  const std::time_t t = static_cast<std::time_t>(now().secondsSince1970);
  std::tm tm{};
  localtime_r(&t, &tm);
  char name[32];
  std::strftime(name, sizeof name, " %m-%d-%Y", &tm);
  return logs + "/Backup/" + name + "-00-00-00";
}

void NuberoJobRunner::fileCDPSessionLog() {
  const std::string day = cdpDayLogPath();
  const std::string job = state_.mSessionFilePath;
  // After a successful filing the session path is the day log itself, so a second call ends here
  // and does not add the text twice.
  if (day.empty() || job.empty() || day == job) return;
  // Both lie in the account's home: read and written without following a link planted there.
  const std::optional<std::string> jobText = platform::safefile::readFile(job, platform::safefile::kDayFileMaxBytes);
  if (!jobText) return;
  std::string filed = *jobText;
  struct stat st{};
  // lstat also sees a link that points nowhere, so whatever stands at that name must be readable
  // before it is replaced. With nothing there, the job's text becomes the whole day log.
  if (::lstat(day.c_str(), &st) == 0) {
    const std::optional<std::string> earlier = platform::safefile::readFile(day, platform::safefile::kDayFileMaxBytes);
    // A day log that cannot be read as it is keeps its bytes; the job's log stays beside it.
    if (!earlier) {
      daemonTrace("The day's continuous backup log could not be read: " + day);
      return;
    }
    if (!filed.empty() && filed.back() != '\n') filed += "\n";
    // The newest job goes on top and the earlier text follows it.
    filed += *earlier;
  }
  platform::safefile::WriteOptions o;
  o.mode = 0600;
  if (!platform::safefile::writeAtomically(day, filed, o)) {
    daemonTrace("The day's continuous backup log could not be written: " + day);
    return;
  }
  // Removed only after the day log is written; until then the job's own file is the only copy of
  // its text.
  platform::safefile::removeFile(job);
  state_.mSessionFilePath = day;
}

bool NuberoJobRunner::fileExistsForAccount(const std::string& account) const {
  // The ending is added straight to the key's path, so an empty path must be refused first or a
  // bare "ENCL" in the working folder would be tested.
  const std::string key = keyFor("EncKeyPath", account);
  return !key.empty() && platform::fileio::exists(key + "ENCL");
}

}  // namespace legacy
