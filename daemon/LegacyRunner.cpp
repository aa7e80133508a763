/*
 * Starts, steers and ends the older-style backup and restore jobs of an account, keeping the
 * current-jobs file and the registry in step with them. checkForBackup passes a request to
 * startRestore or startBackup; if a job of that type is already registered, controlJob gets the
 * request instead. A start writes the file record, builds the job through env_.makeJob, registers
 * it and runs it, and the job's finished callback leads to OperationFinishedForUser, which takes
 * both records away. lifecycleMutex_ guards these steps. Other methods replay pause and retry
 * states to a user and build dashboard items. Hooks in env_ are tested before they are called.
 */
#include "daemon/LegacyRunner.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "daemon/AccountHelpers.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/accounts/UserDS.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"

namespace {

using platform::Value;
namespace text = platform::text;

// The path comes from the localized-string table, with `args` filled into its format. Callers test
// for an empty result before they use it as a file.
std::string keyPath(const char* key, const std::vector<std::string>& args = {}) {
  return text::standardizePath(text::format(HVLocalizedString(key), args));
}

// The current-jobs file changes under the lock file its other writer (the coordinator) takes.
template <class Change>
bool updateCurrentJobs(Change change) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const std::string file = keyPath("CurrentJobs");
  if (file.empty()) return false;
  platform::fileio::createDirectories(text::deletingLastPathComponent(file), 0755);
  // Through the safe-file walk: no link at any component of the lock's path is followed.
  const int fd = platform::safefile::openForAppending(file + ".lock", 0600, true).release();
  // Waits until another holder lets go. The lock is kept over reading, changing and writing, so no
  // change by a writer that takes the same lock is lost in between.
  if (fd >= 0) ::flock(fd, LOCK_EX);
  std::optional<Value> read = platform::plist::readFile(file);
  // A missing file, or one that does not hold a dictionary, counts as having no jobs.
  Value jobs = read && read->isDictionary() ? *read : Value::dictionary();
  change(jobs);
  Value cleaned = Value::dictionary();
  for (const auto& [user, entry] : jobs.asDictionary()) {
    // Entries left empty are dropped here, so a change may simply empty an account's entry:
    // {"ann": {}} is written as no "ann" at all.
    if ((entry.isArray() || entry.isDictionary()) && entry.size() > 0) cleaned.set(user, entry);
  }
  const bool ok = platform::plist::writeFile(file, cleaned, platform::plist::Format::Xml, 0644);
  if (fd >= 0) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }
  return ok;
}

// The coordinator's numbering of an older-style job type: {detailed type, operation type}.
std::pair<int, int> typesOf(const std::string& jobType) {
  if (jobType == "IntLocalBackup") return {8, 1};
  if (jobType == "IntRestore") return {2, 2};
  if (jobType == "LocalIntRestore") return {10, 3};
  // IntBackup has no line of its own and gets {0, 0} here.
  return {0, 0};
}

// Values are put between the quotes as they stand, so callers pass free text through attr() first.
std::string itemText(const std::vector<std::pair<const char*, std::string>>& attributes) {
  std::string out = "<item";
  for (const auto& [name, value] : attributes) out += std::string(" ") + name + "=\"" + value + "\"";
  return out + " />";
}

// The attribute values of a dashboard item: XML special characters escaped.
std::string attr(const std::string& v) {
  // The value a<b & "c" becomes a&lt;b &amp; &quot;c&quot;. A single quote can stay, because
  // itemText encloses values in double quotes.
  std::string out;
  for (char c : v) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Null becomes the empty string, so a missing entry shows as an empty attribute and not as some
// text for null.
std::string textOf(const Value& v) { return v.isString() ? v.asString() : v.isNull() ? std::string() : v.toString(); }

// Flags arrive as strings or as other values. For strings the comparison is exact: "YES" and "1"
// are true, "yes" is false.
bool truth(const Value& v) { return v.isString() ? (v.asString() == "1" || v.asString() == "YES" || v.asString() == "true") : v.toBool(); }

}  // namespace

// The registry is held by reference and must outlive the runner.
LegacyRunner::LegacyRunner(UserDS& registry, Environment env) : registry_(registry), env_(std::move(env)) {}

// Callbacks given to jobs can outlast the runner. They hold a weak pointer to this flag and do
// nothing once it is false or gone.
LegacyRunner::~LegacyRunner() { alive_->store(false); }

void LegacyRunner::dedupTrace(const std::string& line) const {
  if (env_.dedupTrace) env_.dedupTrace(line);
}
void LegacyRunner::daemonTrace(const std::string& line) const {
  if (env_.daemonTrace) env_.daemonTrace(line);
}

std::optional<std::string> LegacyRunner::homeOf(const std::string& profile) const {
  if (!env_.homeDirProfile) return std::nullopt;
  const auto homes = env_.homeDirProfile();
  auto it = homes.find(profile);
  if (it == homes.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// ---- the older runner's own duties ----

void LegacyRunner::initializeLegacyFields() {
  backupWillRestart_ = false;
  isVerifyNowButtonPressed_ = false;
  isExcludeSettingsModified_ = false;
  isBackupSetModified_ = false;
  mIsDiskEjectedWhileBackupIsInprogress_ = false;
  releaseRequiredDictionaryForBackup();
}

void LegacyRunner::releaseRequiredDictionaryForBackup() {
  std::lock_guard lock(dictionariesMutex_);
  requiredDictionaries_ = Value::dictionary();
}

void LegacyRunner::stopRSyncOperation() {
  const std::string file = keyPath("RSyncCancelFilePath");
  if (file.empty()) return;
  // The stop is passed on through a file rather than a call. Its folder is made if needed, and the
  // atomic write keeps a reader from seeing half a file.
  platform::safefile::WriteOptions o;
  o.makeFolders = true;
  platform::safefile::writeAtomically(file, "3", o);
}

void LegacyRunner::cancelBackupProcess() { stopRSyncOperation(); }

void LegacyRunner::deleteProcessFilesForAllAccounts() {
  const std::string folder = keyPath("ApplicationSupportFolderPath");
  // An empty or relative folder is refused, since the removal below would otherwise work relative
  // to the current directory.
  if (folder.empty() || folder[0] != '/') return;
  std::error_code ec;
  // With `ec`, a folder that cannot be opened gives no entries instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string schedule = entry.path().string() + "/Processfiles/schedule";
    if (platform::fileio::exists(schedule)) platform::safefile::removeTree(schedule);
  }
}

void LegacyRunner::bandwidthThrottleVaclueChange(const Value& data) {
  // The running older-style backups of the account take the new value.
  const std::string user = data["UserName"].asString();
  for (const char* type : {"IntBackup", "IntLocalBackup"}) {
    if (auto j = job(type, user)) j->bandwidthThrottleChange(data["Bandwidthvalue"]);
  }
}

// ---- requests ----

std::shared_ptr<OlderStyleJob> LegacyRunner::job(const std::string& jobType, const std::string& user) const {
  // The result is null when no job is registered and also when the registered controller is of
  // another class, so callers test it.
  return std::dynamic_pointer_cast<OlderStyleJob>(registry_.controllerForOperation(jobType, user));
}

void LegacyRunner::checkForBackup(const Value& request) {
  const Value r = request;
  const std::string jobType = r["JobType"].asString();
  if (jobType == "IntRestore" || jobType == "LocalIntRestore") {
    startRestore(r, jobType, false);
  } else if (jobType == "VersionRestore") {
    // A version restore runs under the job type IntRestore. It therefore shares that place in the
    // registry and the jobs file with a plain restore: while one is running, a request for the
    // other goes to controlJob.
    startRestore(r, "IntRestore", true);
  } else if (jobType == "IntBackup" || jobType == "IntLocalBackup") {
    startBackup(r, jobType);
  }
}

// Called with `lifecycle` locked and the job already in the current-jobs file. Returns false when
// there is no job to start, after clearing that record.
bool LegacyRunner::registerAndStart(const std::shared_ptr<OlderStyleJob>& j, const OlderStyleJobSetup& setup,
                                    std::unique_lock<std::recursive_mutex>& lifecycle) {
  if (!j) {
    daemonTrace(text::format("No front controller for %@ in this build: the job of %@ ends at once",
                             {setup.jobType, setup.user}));
    // The mutex is still held here and is taken again inside this call, which works because it is
    // recursive.
    OperationFinishedForUser(setup.user, setup.jobType, setup.profile);
    return false;
  }
  // The job is registered before the lock is released, so the next request finds it. The lock is
  // released before start(), so the job can end on another thread, which needs the mutex, while
  // start() is still running.
  registry_.addOperation(setup.jobType, j, setup.user, setup.profile);
  lifecycle.unlock();
  j->start();
  return true;
}

void LegacyRunner::startRestore(const Value& r, const std::string& jobType, bool version) {
  const std::string user = r["UserName"].asString();
  const std::string profile = r["Profile"].asString();
  std::unique_lock lifecycle(lifecycleMutex_);
  if (registry_.doesOperation(jobType, user)) {
    // controlJob is called without the lifecycle lock. It has no case for "Start", so a second
    // start of a running restore changes nothing.
    lifecycle.unlock();
    controlJob(r, jobType);
    return;
  }
  if (r["State"].asString() != "Start") return;
  writeDaemonJobforUser(user, jobType, profile);
  OlderStyleJobSetup s;
  s.jobType = jobType;
  s.user = user;
  s.profile = profile;
  s.isRemoteStart = truth(r["isRemoteStart"]);
  s.isVersionRestore = version;
  if (version) s.versionRequest = r;
  if (!version) s.isSearchRestore = truth(r["isSearchTrash"]);
  if (r.contains("isDedupTrashRestore")) s.isDedupTrashRestore = truth(r["isDedupTrashRestore"]);
  s.isLocalDiskRestore = truth(r["isLocalRestore"]);
  s.isWifiDevice = truth(r["isWifiRestore"]);
  s.mpcName = r["mpcName"].asString();
  // The presence of the key counts here, not its value.
  if (!version && r.contains("isSnapShotForDedup")) {
    s.isSnapShot = true;
    s.snapShotEndDate = textOf(r["snapShotEndDate"]);
  }
  if (r.contains("destDrive")) s.destDrive = r["destDrive"].asString();
  // For a version restore the flag is read when the request has it; otherwise the setup keeps its
  // default.
  if (!version || r.contains("isFolderVersionRestore")) {
    s.isFolderVersionRestore = truth(r["isFolderVersionRestore"]);
    if (s.isFolderVersionRestore) s.folderVersion = r["folderVersion"].asInt();
  }
  if (!version && r["dragDrop"].isDictionary()) {
    const Value& d = r["dragDrop"];
    if (d["restoreLocation"].isString()) s.restoreLocation = d["restoreLocation"].asString();
    // restoreFiles comes in two forms, a list of paths or a dictionary keyed by path, and each
    // loop handles one of them.
    for (const Value& f : d["restoreFiles"].asArray())
      if (f.isString()) s.restoreFiles.push_back(f.asString());
    // The restore-set form: its keys are the selected paths.
    for (const auto& [path, size] : d["restoreFiles"].asDictionary()) s.restoreFiles.push_back(path);
    if (d["restoreFilesSize"].isArray()) s.restoreFilesSize = d["restoreFilesSize"];
  }
  if (registry_.isDedupServerForUserName(user)) {
    if (r.contains("device_id")) s.onlineDeviceId = textOf(r["device_id"]);
    if (r.contains("nick_name")) s.onlineNickName = textOf(r["nick_name"]);
  }
  std::weak_ptr<std::atomic<bool>> alive = alive_;
  // Everything but the runner is captured by value, because the request and these locals are gone
  // when the job ends.
  auto finished = [this, alive, user, jobType, profile] {
    if (auto a = alive.lock(); a && *a) OperationFinishedForUser(user, jobType, profile);
  };
  registerAndStart(env_.makeJob ? env_.makeJob(s, finished) : nullptr, s, lifecycle);
}

void LegacyRunner::startBackup(const Value& r, const std::string& jobType) {
  const std::string user = r["UserName"].asString();
  const std::string profile = r["Profile"].asString();
  // A request with this key clears the restart mark first, so the check further down does not turn
  // it away.
  if (r.contains("ResetBackupFlag")) {
    backupWillRestart_ = false;
    dedupTrace("ResetBackupFlag as restarting the backup");
  }
  std::unique_lock lifecycle(lifecycleMutex_);
  // The two backup types exclude each other for an account. A start of IntLocalBackup during an
  // IntBackup falls through to the end of this method and is dropped, as no job of its own type is
  // there to control.
  const bool anyOlderBackup = registry_.doesOperation("IntBackup", user) || registry_.doesOperation("IntLocalBackup", user);
  if (!anyOlderBackup && r["State"].asString() == "Start" && !AccountHelpers::isAnyBackupRinning(user, profile)) {
    // While a restart is expected, an ordinary start is turned down and the application is told
    // so.
    if (backupWillRestart_ && !r.contains("ResetBackupFlag")) {
      if (env_.sendToApplication) env_.sendToApplication(Value::dictionary({{"type", "BackupWillRestart"}}), 100, profile, user);
      dedupTrace("Skipping backup as backup is about to restart");
      return;
    }
    OlderStyleJobSetup s;
    s.jobType = jobType;
    s.user = user;
    s.profile = profile;
    s.isRemoteStart = truth(r["isRemoteStart"]);
    // Unlike isRemoteStart, this asks whether the key is present: a request with isTimerBackup set
    // to 0 still counts as a timer backup.
    s.isTimerBackup = r.contains("isTimerBackup");
    s.mpcName = r["mpcName"].asString();
    if (jobType == "IntBackup") {
      // The backup starts now, so timer data stored for the profile is removed.
      if (registry_.GetTimerDataForProfileName(profile)) registry_.RemoveTimerDataForProfile(profile);
      isBackupSetModified_ = false;
      const long kind = registry_.typeOfUser(user);
      if ((kind == 1 || kind == 2) && env_.startChecksumBeforeBackup) env_.startChecksumBeforeBackup(user, profile);
    } else {
      s.driveName = r["DriveName"].asString();
      // A drive the account may not write to is refused before anything is recorded.
      if (std::optional<std::string> home = homeOf(profile)) {
        const std::string permissions =
            *home + HVLocalizedString("ApplicationSupportFolderPath") + "/localDrivesPermissions.plist";
        std::optional<Value> drives = platform::plist::readFile(permissions);
        // Only a drive listed with 0 is refused, as in {"Locked": 0}. A drive that is not listed,
        // or a missing permissions file, lets the backup go on.
        if (drives && drives->isDictionary() && drives->contains(s.driveName) &&
            (*drives)[s.driveName].asInt(1) == 0) {
          stopProgressChannel("Backup", "2", profile, user);
          daemonTrace(text::format("Local backup to %@ refused: the drive is not allowed", {s.driveName}));
          return;
        }
      }
      mIsDiskEjectedWhileBackupIsInprogress_ = false;
      s.isFat32 = truth(r["isFat32"]);
      s.isWifiDevice = truth(r["isWifiDevice"]);
    }
    writeDaemonJobforUser(user, jobType, profile);
    std::weak_ptr<std::atomic<bool>> alive = alive_;
    auto live = [alive] {
      auto a = alive.lock();
      return a && *a;
    };
    // `s` is copied into this callback and the ones below, so its fields must be filled in before
    // this line.
    auto finished = [this, live, s] {
      if (!live()) return;
      // What the engines left pending reaches the file index before the job ends.
      addFileIndexRecord(s, std::nullopt, 1, true);
      // The order matters: pending records are flushed, then the index learns that the job ended,
      // and only then is the job taken out of the file and the registry.
      if (env_.fileIndexJobEnded) env_.fileIndexJobEnded(s);
      OperationFinishedForUser(s.user, s.jobType, s.profile);
    };
    std::shared_ptr<OlderStyleJob> j = env_.makeJob ? env_.makeJob(s, finished) : nullptr;
    if (j) {
      if (s.isTimerBackup) j->setIsBackupSetChange(true);
      // The index hook and the report callbacks are set up before the job is started, so its first
      // report already has a receiver.
      if (env_.fileIndexJobStarted) env_.fileIndexJobStarted(s);
      j->setFileIndexReports({[this, live, s](const Value& progress, int engine) {
                                // A progress report adds one record without a flush; the second
                                // callback flushes without a record.
                                if (live()) addFileIndexRecord(s, fileIndexRecord(progress, s.mpcName), engine, false);
                              },
                              [this, live, s](int engine) {
                                if (live()) addFileIndexRecord(s, std::nullopt, engine, true);
                              }});
    }
    registerAndStart(j, s, lifecycle);
    return;
  }
  lifecycle.unlock();
  // This point is reached when a backup is running or the request is not a start. Just a job of
  // the requested type receives it.
  if (registry_.doesOperation(jobType, user)) controlJob(r, jobType);
}

// Passes Stop, Pause, Resume and BandwidthChanged on to the running job. Another state, or an
// account without such a job, has no effect.
void LegacyRunner::controlJob(const Value& r, const std::string& jobType) {
  const std::string user = r["UserName"].asString();
  std::shared_ptr<OlderStyleJob> j = job(jobType, user);
  if (!j) return;
  const std::string state = r["State"].asString();
  if (state == "Stop") {
    if (jobType == "IntLocalBackup" && r.contains("isDiskEjectedWhileBackupIsInProgress")) {
      // For a local backup the runner keeps the ejected mark, and the next local backup start
      // clears it; for restores the job holds it. Both are set before canStop() is asked, so they
      // stay even when the stop is not carried out.
      mIsDiskEjectedWhileBackupIsInprogress_ = true;
    }
    // The restore keeps the mark itself: it ends with it, so no later restore reads it.
    if ((jobType == "IntRestore" || jobType == "LocalIntRestore") && r.contains("isDiskEjectedWhileBackupIsInProgress"))
      j->setIsDiskEjected(true);
    if (!j->canStop()) return;
    if (jobType == "IntBackup" && r.contains("BackupSetChanged")) {
      j->setIsBackupSetChange(true);
      // exchange reads and clears the mark in one step, so a press of the button counts for one
      // stop. It also takes precedence over changed exclude settings.
      if (isVerifyNowButtonPressed_.exchange(false)) {
        j->setIsVerifyNowButtonClicked(true);
      } else if (r.contains("excludeSettingsModified")) {
        j->setIsExcludeModified(true);
        isExcludeSettingsModified_ = false;
      }
    }
    if (jobType == "IntLocalBackup" && r.contains("isBackupStoppedDueToTimer")) j->setIsBackupStoppedDueToTimer(true);
    // The reasons above are set first, so that the job already has them when it is told to stop.
    j->stopProcess();
  } else if (state == "Pause") {
    j->pauseProcess();
  } else if (state == "Resume") {
    j->resumeProcess();
  } else if (state == "BandwidthChanged" && (jobType == "IntBackup" || jobType == "IntLocalBackup")) {
    j->bandwidthThrottleChange(r["Bandwidthvalue"]);
  }
}

// ---- the current-jobs file ----

void LegacyRunner::writeDaemonJobforUser(const std::string& user, const std::string& jobType, const std::string& profile) {
  // An account's entry has one of two forms. As a list it gains a record, with types 8 and 1 for
  // IntLocalBackup; as a dictionary it gains a pair such as {"IntLocalBackup": "home"}, where
  // "home" is the profile.
  updateCurrentJobs([&](Value& jobs) {
    Value entry = jobs[user];
    if (entry.isArray()) {
      // The coordinator keeps a list for this account: the job joins it as a record.
      const auto [detailed, type] = typesOf(jobType);
      entry.push_back(Value::dictionary({{"profileName", profile},
                                         {"jobType", jobType},
                                         {"operationDetailedType", detailed},
                                         {"operationType", type},
                                         {"operationStartType", 0}}));
    } else {
      // A missing entry, or one of another kind, starts as an empty dictionary.
      if (!entry.isDictionary()) entry = Value::dictionary();
      entry.set(jobType, profile);
    }
    jobs.set(user, entry);
  });
}

void LegacyRunner::OperationFinishedForUser(const std::string& user, const std::string& jobType,
                                            const std::string& profile) {
  // Held over both removals, so that no start can run between the change to the file and the
  // change to the registry.
  std::lock_guard lifecycle(lifecycleMutex_);
  updateCurrentJobs([&](Value& jobs) {
    Value entry = jobs[user];
    if (entry.isDictionary()) {
      Value kept = Value::dictionary();
      for (const auto& [k, v] : entry.asDictionary())
        if (k != jobType) kept.set(k, v);
      // Removing the last job leaves an empty entry, which updateCurrentJobs then leaves out of
      // the file.
      entry = kept;
    } else if (entry.isArray()) {
      Value kept = Value::array();
      for (const Value& e : entry.asArray())
        if (e["jobType"].asString() != jobType) kept.push_back(e);
      entry = kept;
    }
    jobs.set(user, entry);
  });
  registry_.removeOperation(jobType, user, profile);
  // Follows an online backup only, and comes after the removal, so the registry no longer lists
  // the finished job when this work begins.
  if (jobType == "IntBackup") {
    if (env_.performCDPWorkAfterBackup) env_.performCDPWorkAfterBackup(user, profile);
    else daemonseams::unavailable("Enumeration", "performCDPOperationOnBackupOrEnumerationCompletion");
  }
}

void LegacyRunner::addFileIndexRecord(const OlderStyleJobSetup& job, const std::optional<Value>& record, int engine,
                                      bool flush) {
  // `record` is empty when the call is meant just to flush what is pending for `engine`.
  if (env_.commitFileIndexRecord) {
    env_.commitFileIndexRecord(job, record, engine, flush);
  } else {
    daemonseams::unavailable("FileIndex", "addFileIndexRecord");
  }
}

Value LegacyRunner::fileIndexRecord(const Value& progress, const std::string& mpcName) {
  const std::string path = progress["filename"].asString();
  const std::string version = textOf(progress["version"]);
  Value record = Value::dictionary({{"LDBFilePath", path},
                                    {"LDBFileSize", progress["fileSizeInBytes"].asInt()},
                                    {"mpcName", mpcName}});
  // The path serves twice, as the value of LDBFilePath and as a key whose value is the version. A
  // report for /a.txt without a version gives "/a.txt": "1".
  record.set(path, version.empty() ? std::string("1") : version);
  if (progress["checkSum"].isString()) record.set("checkSum", progress["checkSum"]);
  return record;
}

// ---- replays ----

void LegacyRunner::UserpauseState(const std::string& user) {
  auto toUser = [&](const Value& m) {
    if (env_.sendToUser) env_.sendToUser(m, 100, user);
  };
  for (const std::string& type : registry_.operationsRunningForUser(user)) {
    // Restores are not part of this replay.
    if (type == "IntRestore" || type == "LocalIntRestore" || type == "VersionRestore") continue;
    std::shared_ptr<OlderStyleJob> j = job(type, user);
    if (!j) continue;
    if (j->mBackupPaused()) {
      Value m = j->getPauseStateInfo();
      // The job's info may carry something other than a dictionary under "data"; it is replaced so
      // that the pause mark can be set.
      Value data = m["data"].isDictionary() ? m["data"] : Value::dictionary();
      data.set("pause", "Pause");
      m.set("data", data);
      toUser(m);
    } else if (type == "IntLocalBackup" && j->wifiSmallFilesBackupStarted()) {
      const LegacyJobState s = env_.legacyState ? env_.legacyState() : LegacyJobState{};
      toUser(Value::dictionary({{"type", "Progress"},
                                {"data", ""},
                                {"operation", s.ScheduleOpType},
                                {"State", "Start"},
                                {"UserName", s.CurrentSchedulerUser}}));
    }
  }
  if (!env_.legacyState) return;
  const LegacyJobState s = env_.legacyState();
  // The scheduled job has a single state, so it is passed on only when its user is the one asked
  // about.
  if (s.CurrentSchedulerUser.empty() || s.CurrentSchedulerUser != user || !s.mISScheduleBackup) return;
  if (env_.resendScheduleProgress) env_.resendScheduleProgress();
  if (s.isPause && !s.isCDPBackupRunning) {
    // The stored message is used when it has data; otherwise a minimal one is built. Either way
    // the pause mark is added below.
    Value pause = s.scPausestatedata["data"].size() > 0
                      ? s.scPausestatedata
                      : Value::dictionary({{"type", "Progress"},
                                           {"operation", s.ScheduleOpType},
                                           {"UserName", s.CurrentSchedulerUser},
                                           {"State", "InProgress"}});
    Value data = pause["data"].isDictionary() ? pause["data"] : Value::dictionary();
    data.set("pause", "Pause");
    pause.set("data", data);
    toUser(pause);
  } else if (!s.progressStarted && (!s.isCDPBackupRunning || s.isLessThan3MBBackupStartedSchB)) {
    // This message goes to the signed-in account when that is known, and to `user` otherwise.
    const std::string account = env_.signedInAccount ? env_.signedInAccount() : user;
    if (env_.sendToUser) {
      env_.sendToUser(Value::dictionary({{"type", "Progress"},
                                         {"data", ""},
                                         {"operation", s.ScheduleOpType},
                                         {"State", "Start"},
                                         {"UserName", s.CurrentSchedulerUser}}),
                      100, account);
    }
  }
}

void LegacyRunner::UserRetryState(const std::string& user) {
  auto toUser = [&](const Value& m, const std::string& who) {
    if (env_.sendToUser) env_.sendToUser(m, 100, who);
  };
  for (const std::string& type : registry_.operationsRunningForUser(user)) {
    std::shared_ptr<OlderStyleJob> j = job(type, user);
    if (!j || !j->isRetry()) continue;
    // Messages name this restore IntLocalRestore although its job type is LocalIntRestore.
    const std::string operation = type == "LocalIntRestore" ? "IntLocalRestore" : type;
    Value pause = j->getPauseStateInfo();
    // The receiver first gets the stored state, or a plain Start when the info has no "State", and
    // then the Retry message on top of it.
    if (pause.contains("State")) {
      toUser(pause, user);
    } else {
      toUser(Value::dictionary({{"type", "Progress"}, {"data", ""}, {"operation", operation}, {"State", "Start"},
                                {"UserName", user}}),
             user);
    }
    toUser(Value::dictionary({{"type", "Progress"}, {"operation", operation}, {"UserName", user}, {"State", "Retry"}}),
           user);
  }
  if (!env_.legacyState) return;
  const LegacyJobState s = env_.legacyState();
  // The four conditions belong together: there is a scheduled job, it is this user's, it is a
  // scheduled backup and it is waiting to retry.
  if (s.CurrentSchedulerUser.empty() || s.CurrentSchedulerUser != user || !s.mISScheduleBackup || !s.isRetry) return;
  if (env_.resendScheduleProgress) env_.resendScheduleProgress();
  const std::string account = env_.signedInAccount ? env_.signedInAccount() : user;
  if (s.scPausestatedata.contains("type")) {
    toUser(s.scPausestatedata, user);
  } else {
    toUser(Value::dictionary({{"type", "Progress"}, {"operation", s.ScheduleOpType},
                              {"UserName", s.CurrentSchedulerUser}, {"State", "Start"}}),
           account);
  }
  toUser(Value::dictionary({{"type", "Progress"}, {"operation", s.ScheduleOpType}, {"UserName", s.CurrentSchedulerUser},
                            {"State", "Retry"}}),
         account);
}

// ---- dashboard items ----

std::string LegacyRunner::stopItem(const std::string& opType, const std::string& user, const std::string& progressType) {
  // "?stop" in desc marks the item as a stop. The attributes without a value are still written, so
  // the item has the same set of names as a progress item.
  return itemText({{"desc", "?stop"}, {"fname", ""}, {"type", ""}, {"fsize", ""}, {"cumsize", ""}, {"totrfsize", ""},
                   {"trfrate", ""}, {"totpers", ""}, {"telapse", ""}, {"tleft", ""}, {"bckstart", "0"},
                   {"opType", attr(opType)}, {"username", attr(user)}, {"prgtype", attr(progressType)}});
}

std::string LegacyRunner::preparingItem(const std::string& opType, const std::string& user,
                                        const std::string& progressType) {
  return itemText({{"desc", "MSG_PREP_FILE_LIST"}, {"fname", ""}, {"type", ""}, {"fsize", ""}, {"cumsize", ""},
                   {"totrfsize", ""}, {"trfrate", ""}, {"totpers", ""}, {"telapse", ""}, {"tleft", ""},
                   {"bckstart", "0"}, {"opType", attr(opType)}, {"username", attr(user)},
                   {"prgtype", attr(progressType)}});
}

std::string LegacyRunner::updateProgressInPresistance(const Value& p, const std::string& opType,
                                                      const std::string& progressType, const std::string& user) {
  const std::string mode = p["tansferMode"].asString();
  std::string type;
  // Each kind of transfer has more than one spelling except the sync one. An unknown mode leaves
  // the type empty.
  if (mode == "[Full Restore]" || mode == "[Full Backup]" || mode == "Full") type = "1";
  else if (mode == "[Incremental Restore]" || mode == "[Incremental Backup]" || mode == "INCREMENTAL") type = "2";
  else if (mode == "[Sync File]") type = "4";
  // Text from the first ": " on is cut off the name: "ann: laptop" is shown as "ann". A name
  // without it is kept whole.
  const std::size_t cut = user.find(": ");
  return itemText({{"desc", ""},
                   {"fname", attr(textOf(p["filename"]))},
                   {"type", type},
                   {"fsize", attr(textOf(p["Remotefilesize"]))},
                   {"cumsize", attr(textOf(p["RemoteCumulativeSize"]))},
                   {"totrfsize", attr(textOf(p["RemoteTotalSize"]))},
                   {"trfrate", attr(textOf(p["RemoteTransferSpeed"]))},
                   {"totpers", attr(textOf(p["RemotePercentage"]))},
                   {"telapse", attr(textOf(p["elapsedtime"]))},
                   {"tleft", attr(textOf(p["estimatedTime"]))},
                   {"bckstart", "0"},
                   {"opType", attr(opType)},
                   {"username", attr(cut == std::string::npos ? user : user.substr(0, cut))},
                   {"prgtype", attr(progressType)}});
}

// Returns true while the file list is still being prepared and false once it is done. The result
// does not depend on whether an item was queued: info with three or fewer entries, or without a
// profile name, queues nothing and still gives true.
bool LegacyRunner::interactivePreparingList(const Value& info, bool filesEnumerationDone) {
  if (filesEnumerationDone) return false;
  if (!info.isDictionary() || info.size() <= 3 || !env_.queueProgressItem) return true;
  const std::string profile = info["profileName"].toString();
  if (profile.empty()) return true;
  env_.queueProgressItem(profile,
                         preparingItem(info["opType"].toString(), info["userName"].toString(), info["pType"].toString()),
                         false);
  return true;
}

void LegacyRunner::stopProgressChannel(const std::string& opType, const std::string& progressType,
                                       const std::string& profile, const std::string& user) {
  // The notification below is sent only if the stop item was queued.
  if (!env_.queueProgressItem || !env_.queueProgressItem(profile, stopItem(opType, user, progressType), true)) return;
  if (!env_.legacyState || !env_.postNotification) return;
  const LegacyJobState s = env_.legacyState();
  // The status describes a backup, so nothing is posted for a restore.
  if (s.isRestore) return;
  // Status is "1" after a cancel or with failures, for example mFailureCount 2, and "0" otherwise.
  env_.postNotification("profileBlocked",
                        Value::dictionary({{"Status", (s.mIsBackupCancel || s.mFailureCount != 0) ? "1" : "0"},
                                           {"Type", "BackupStatus"},
                                           {"Profile", profile}}));
}
