/*
 * Runs one online backup job, from the account's property lists to the end report. start() reads
 * the login and the backup set, backupInitialise() builds one of two managers depending on the
 * account, and startBackupProcess() hands it the paths. From then on the managers' callbacks drive
 * the job. The finished callback goes out once, when the end sequence has run, the walk is over
 * and, except for user type 1, no engine is still counted as running. flock guards the engine
 * count, the end flags and the release timer.
 */
#include "qarn/controllers/QarnOperationController.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <thread>
#include <unordered_set>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/accounts/QuotaDetailsFile.h"
#include "foundation/accounts/UserDS.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "qarn/controllers/QarnOlderStyleJobs.h"

namespace text = platform::text;
using platform::Value;

namespace {

void trace(const std::string& line) { platform::trace(platform::TraceKind::Interactive, line); }

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// bytes of non-ASCII text are wherever char is signed.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Longest the end report waits for the walk and the engines after the end sequence.
constexpr int kReleaseChecks = 600;

}  // namespace

QarnOperationController::QarnOperationController(const OlderStyleJobSetup& setup, std::function<void()> finished,
                                                 Environment env)
    : setup_(setup), finished_(std::move(finished)), env_(std::move(env)) {
  // Only hooks the caller left empty are filled in, so some can be replaced while the rest keep
  // their defaults. The home lookup asks for the services at each call, not once here, and yields
  // an empty string when no such service is set.
  if (!env_.homeOfProfile) {
    env_.homeOfProfile = [](const std::string& profile) {
      const auto& s = qarn::qarnJobServices();
      return s.homeOfProfile ? s.homeOfProfile(profile) : std::string();
    };
  }
  if (!env_.typeOfUser) env_.typeOfUser = [](const std::string& user) { return UserDS::userDsObject().typeOfUser(user); };
  if (!env_.qarnServerPort) {
    env_.qarnServerPort = [](const std::string& profile) { return UserDS::userDsObject().getQarnSrvPort(profile); };
  }
  if (!env_.thumbnails) {
    env_.thumbnails = [](const ClientUser& u) { return UserDS::userDsObject().thumbnailCtrlForUser(u); };
  }
  profile_ = setup_.profile;
  isRemoteStart = setup_.isRemoteStart;
  progressMsgTime = platform::Date::now();
  mNBsupportFileManager.setProfileName(profile_);
  mOnlineLogController.setProfileName(profile_);
}

QarnOperationController::~QarnOperationController() {
  {
    std::lock_guard lock(flock);
    if (releaseTimer_) releaseTimer_->cancel();
  }
  // The managers stop their engines and threads and call nothing more.
  qarnManager_.reset();
  rsyncManager_.reset();
}

void QarnOperationController::registerFactory() {
  qarn::registerQarnJob(kJobType, [](const OlderStyleJobSetup& setup, std::function<void()> finished) {
    return std::make_shared<QarnOperationController>(setup, std::move(finished));
  });
}

// ---- files ----

std::string QarnOperationController::home() const { return env_.homeOfProfile(profile_); }

// Resolves a path template for the current account, so userName_ must be set first. With home
// "/Users/ann" and user "bob", "%@/Logs/%@" gives "/Users/ann/Logs/bob", while "/var/x/%@" gives
// "/var/x/bob". An unknown, empty template gives an empty path.
std::string QarnOperationController::keyPath(const std::string& key) const {
  const std::string form = HVLocalizedString(key);
  if (form.empty()) return {};
  // Per-profile files lie in the home ("%@/..."); the account's own files are named by the user only.
  if (text::startsWith(form, "%@/")) return text::standardizePath(text::format(form, {home(), userName_}));
  return text::standardizePath(text::format(form, {userName_}));
}

// Accepts two layouts: a file keyed by user name, where the user's own dictionary is returned, and
// a flat file, which is returned whole. A missing or malformed file gives an empty dictionary, so
// callers can index the result without a check.
Value QarnOperationController::daemonPreferenceOfUser() const {
  std::optional<Value> prefs = platform::plist::readFile(keyPath("DeamonPreferencePath"));
  if (!prefs || !prefs->isDictionary()) return Value::dictionary();
  if ((*prefs)[userName_].isDictionary()) return (*prefs)[userName_];
  return *prefs;
}

// Unlike the daemon preferences, a file without an entry for this user gives an empty dictionary,
// never the whole file.
Value QarnOperationController::applicationDefaultsOfUser() const {
  std::optional<Value> d = platform::plist::readFile(keyPath("ApplicationUserDefault"));
  if (!d || !(*d)[userName_].isDictionary()) return Value::dictionary();
  return (*d)[userName_];
}

bool QarnOperationController::EnableExcludeHiddenFiles() const {
  return applicationDefaultsOfUser()["enableExcludeHiddenFilesKey"].toBool();
}

// Only an absent value gives 5; a stored 0 stays 0.
std::int32_t QarnOperationController::notifyFailureValue() const {
  const Value v = applicationDefaultsOfUser()["NotifyFaiulreValue"];
  return v.isNull() ? 5 : static_cast<std::int32_t>(v.toInt());
}

// The result starts with a slash because it serves as the destination path on the server: a stored
// name "Studio" gives "/Studio". A missing or empty name falls back to the machine's name.
std::string QarnOperationController::mpcName() const {
  std::optional<Value> state = platform::plist::readFile(keyPath("MultiplePCStateFilePath"));
  if (state) {
    const Value& name = (*state)[userName_]["MultipleMacFolderName"];
    if (name.isString() && !name.asString().empty()) return "/" + name.asString();
  }
  return "/" + HVUtility::machineName();
}

// Keeps the first occurrence and the original order: "/a", "/b", "/a" becomes "/a", "/b". Paths
// are compared as plain strings, so "/a" and "/a/" both stay.
std::vector<std::string> QarnOperationController::withoutDuplicates(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& p : paths)
    if (seen.insert(p).second) out.push_back(p);
  return out;
}

// ---- the account ----

bool QarnOperationController::setUserDetails(const std::string& user) {
  // Set before anything else, since every keyPath() below builds its path from it.
  userName_ = user;
  mNBsupportFileManager.setNuberoUserName(user);
  std::optional<Value> login = platform::plist::readFile(keyPath("LoginDetailsFilePath"),
                                                         platform::safefile::kLoginDetailsMaxBytes);
  if (!login || !login->isDictionary()) {
    trace("OperationController : the login details of " + user + " could not be read");
    return false;
  }
  const Value& d = *login;
  const std::string nuberoName = d["NuberoUsername"].isString() ? d["NuberoUsername"].asString() : user;
  const std::string marker = HVLocalizedString("QarnUserDetails");
  // The name comes from the login file and becomes part of a path, so it must be a single path
  // component before the marker file is looked up. A name that fails the test does not switch the
  // account to the Qarn kind.
  if (!marker.empty() && text::isSafePathComponent(nuberoName) &&
      platform::fileio::exists(text::standardizePath(text::format(marker, {nuberoName})))) {
    mIsQarnUser = true;
  }
  // The first usable name wins: "Username", then "NuberoUsername", then the user the job was set
  // up for.
  const std::string accountName = d["Username"].isString() && !d["Username"].asString().empty()
                                      ? d["Username"].asString()
                                      : nuberoName;
  mUser->setUserName(accountName);
  // This choice also decides which manager backupInitialise() builds. Plain accounts get a fixed
  // port and the default key; Qarn accounts take the port, the encrypted credentials and the key
  // type from their own records.
  if (!mIsQarnUser) {
    mUser->setQarnUser(false);
    mUser->setPassword(d["NuberoPassword"].toString());
    mUser->setPort("--port=65368");
    mUser->setISDefaultKey(true);
  } else {
    mUser->setQarnUser(true);
    mUser->setPassword(d["Password"].toString());
    if (d.contains("EPassword")) mUser->setEncodedPwd(NSStringHalvernExtension::decryptedString(d["EPassword"].asString()));
    if (d.contains("encpvtkey")) {
      mUser->setEncodedPvtKey(NSStringHalvernExtension::decryptedString(d["encpvtkey"].asString()));
    }
    std::string port = env_.qarnServerPort(profile_);
    // Without a recorded port the option becomes "--port=443".
    if (port.empty()) port = "443";
    mUser->setPort("--port=" + port);
    mUser->setISDefaultKey(d["EncType"].asString() == "DEFAULT");
  }
  mUser->setQarnServerIP(d["serverName"].toString());
  mUser->setServerIP(d["serverIP"].toString());
  if (d.contains("pvtkey")) mUser->setPrivateKey(d["pvtkey"].toString());
  // Sub-accounts: an unpaid plan with a special plan text, under no parent.
  const std::string plan = d["Plan"].toString();
  mUser->setMAccountPlanType(plan);
  mUser->setIsSubAccount(!d.contains("ParentAccount") && plan == "Unpaid" && !d["planspecial"].toString().empty());
  mNBsupportFileManager.setNuberoUserName(user);
  mNBsupportFileManager.setProfileName(profile_);
  mOnlineLogController.setProfileName(profile_);
  userType_ = env_.typeOfUser(user);
  return true;
}

// ---- set-up and start ----

void QarnOperationController::start() {
  // The timer flag is kept for user types 1 and 2 only; for other types a timer-started job runs
  // as an ordinary one.
  isTimerBackup = setup_.isTimerBackup && (env_.typeOfUser(setup_.user) == 1 || env_.typeOfUser(setup_.user) == 2);
  loginRead_ = setUserDetails(setup_.user);
  if (!loginRead_) {
    failBeforeStart(kUnreadableLogin);
    return;
  }
  backupSetFiles.clear();
  // Entries that are not strings, or are empty, are dropped here, so a set made up only of those
  // counts as empty and fails below.
  if (std::optional<Value> set = platform::plist::readFile(keyPath("BackupsetPath")); set && set->isArray()) {
    for (const Value& p : set->asArray())
      if (p.isString() && !p.asString().empty()) backupSetFiles.push_back(p.asString());
  }
  // An empty set starts no manager, and no manager callback would ever end the job.
  if (backupSetFiles.empty()) {
    failBeforeStart(kEmptySet);
    return;
  }
  backupInitialise();
}

void QarnOperationController::backupInitialise() {
  {
    std::lock_guard lock(flock);
    // Cleared before a manager exists, so the launches and ends it reports are counted from zero.
    enginesStopped = 0;
  }
  mEnumerationDone = false;
  mpcName_ = mpcName();
  mUser->setMPCName(mpcName_);
  trace("Inside backupInitialise multipleMacFolder is " + mpcName_);
  // The job's run folders lie in root's own folder of the account, never in the home it owns.
  const std::string support = keyPath("RootUserFolder");
  const std::string executable = HVLocalizedString(userType_ == 1 || userType_ == 2 ? "ExecuterPathDedupQarn"
                                                                                      : "ExecuterPathQarn");
  if (mUser->isQarnUser()) {
    qarnManager_ = std::make_unique<QarnOperationManager>();
    QarnOperationManager& m = *qarnManager_;
    if (env_.managerTimings) m.setTimings(*env_.managerTimings);
    m.setUserType(static_cast<std::int32_t>(userType_));
    m.setIsDedupServer(userType_ == 1 || userType_ == 2);
    m.setUserobject(*mUser);
    m.setProfile(profile_);
    // The manager gets a copy constructed at this point, so the user and profile names must
    // already be set on mNBsupportFileManager, which setUserDetails() does.
    m.setFileManager(std::make_shared<NBSupportFileManager>(mNBsupportFileManager));
    m.setDelegate(this);
    m.setRelativeOperation(true);
    m.setApplicationSupportFolder(support);
    m.setBackupSourceFolder("/");
    m.setDestinationPath(mpcName_);
    m.setForOB(true);
    m.setRestore(false);
    // Leftovers are deleted before the new paths are created; the other way round, the run would
    // lose the paths it had just made.
    m.deleteTempFilePaths();
    m.createTempFilePaths();
    m.setCancel(false);
    m.setProxyObjectWithSettingsFile(keyPath("ProxySetting"));
    m.setExecutorPath(executable);
    // A plain pointer to whichever manager was built, so pausing and cancelling need not know the
    // account kind. Ownership stays with the unique_ptr.
    mBackupManager = &m;
  } else {
    rsyncManager_ = std::make_unique<RsyncOperationManager>();
    RsyncOperationManager& m = *rsyncManager_;
    if (env_.rsyncTimings) m.setTimings(*env_.rsyncTimings);
    m.setUserType(static_cast<std::int32_t>(userType_));
    m.setMainController(this);
    m.setDelegate(this);
    m.setRelativeOperation(true);
    m.setApplicationSupportFolder(support);
    m.setBackupSourceFolder("/");
    m.setDestinationPath(mpcName_);
    m.setForOB(true);
    m.setRestore(false);
    m.deleteTempFilePaths();
    m.createTempFilePaths();
    m.setCancel(false);
    m.setExecutorPath(executable);
    // The size pass trims the lists to what the account's quota record says is left; without a
    // known total the lists go as they are.
    const platform::Value quota = QuotaDetailsFile::getQuotaDetailsForUser(setup_.user);
    const double total = quota["TOTALQUOTASIZE"].asReal(), used = quota["USEDQUOTASIZE"].asReal();
    // With a total of 1000 and 400 used the limit is 600. With 1200 used it is 0, not a negative
    // number.
    if (total > 0) m.setAvailableQuotaMB(std::max(0.0, total - used));
    mBackupManager = &m;
  }
  if (mUser->isQarnUser()) {
    tnMgr = env_.thumbnails(*mUser);
    if (tnMgr) {
      tnMgr->setMDestinationPath(mpcName_);
      tnMgr->setProfileName(profile_);
    }
  }
  // backupNow:
  if (qarnManager_) qarnManager_->initBandwidthThrottle();
  if (rsyncManager_) rsyncManager_->initBandwidthThrottle();
  trace("Inside backupNow multipleMacFolder is " + mpcName_);
  startBackupProcess();
}

void QarnOperationController::startBackupProcess() {
  const std::vector<std::string> set = withoutDuplicates(backupSetFiles);
  const std::string logs = keyPath("SessionLogsNewFolderPath");
  // Made here when the application has not made it yet, owned like the folder it is made in.
  if (!logs.empty()) platform::safefile::createFolders(logs + "/Backup", 0755);
  // The error list shares the session file's name plus "_info", which keeps the two together in
  // the folder.
  mBackupSessionFilePath_ = logs + "/Backup/" + HVUtility::getLogTime();
  mBackupSessionErrorsFilePath_ = mBackupSessionFilePath_ + "_info";
  platform::Array entries;
  for (const std::string& p : set) entries.push_back(Value(p));
  mTotalFileCount = 0;
  if (qarnManager_) {
    qarnManager_->setFileFolderSetForOperation(std::move(entries));
    qarnManager_->startBackup();
  } else if (rsyncManager_) {
    rsyncManager_->setFileFolderSetForOperation(std::move(entries));
    rsyncManager_->startBackup();
  }
}

// A job that cannot start still ends with a report: the application hears the failure, the day's
// record and the last status say so, and the daemon lets the job go.
void QarnOperationController::failBeforeStart(const std::string& reason) {
  trace("OperationController : online backup not started: " + reason);
  isBackupStopped = true;
  // No walk will run on this path, so its end is declared here; otherwise releaseIfDone() would
  // hold the job back.
  mEnumerationDone = true;
  startMoment_ = platform::Date::now();
  mOnlineLogController.setOperationStartTime(upper(HVUtility::getSessionLogTime()));
  Value data = Value::dictionary({{"TotalBackedupSize", "0"},
                                  {"filesConsideredForBackup", "0"},
                                  {"incSuccessFileCount", "0"},
                                  {"succesFileCount", "0"},
                                  {"failureFileCount", "0"},
                                  {"StartTime", mOnlineLogController.operationStartTime()},
                                  {"Profile", profile_},
                                  {"isRemoteStart", isRemoteStart ? "1" : "0"},
                                  {"ErrorString", reason}});
  sendProgress("FailWithError", data);
  mOnlineLogController.setOperationStatus("Failure");
  // The session record is filed under the user and the profile's home, so it is skipped when
  // either is unusable. The notices to the application still go out.
  if (!userName_.empty() && text::isSafePathComponent(userName_) && !home().empty()) {
    sendSessionLogInformation(0, std::nullopt, 0, "0", reason, std::nullopt);
  }
  stopInProgressChannelWithStatus(1);
  sendBackupStatusNotification("\nUnable to continue the operation. \nReason: " + reason + ".", false);
  {
    std::lock_guard lock(flock);
    endSequenceDone_ = true;
  }
  deleteControllerObj();
}

// ---- steering ----

void QarnOperationController::pauseProcess() {
  mBackupPaused_ = true;
  if (mBackupManager) mBackupManager->pause(true);
}

void QarnOperationController::resumeProcess() {
  mBackupPaused_ = false;
  // Without a manager only the flag changes, yet the "Resume" frame is sent all the same.
  if (mBackupManager) mBackupManager->pause(false);
  sendProgress("Resume", Value(""));
}

void QarnOperationController::stopProcess() {
  if (mBackupManager) mBackupManager->CancelBackupProcess();
}

void QarnOperationController::bandwidthThrottleChange(const Value& value) {
  std::string key;
  {
    std::lock_guard lock(flock);
    // Copied under the lock so that the file is read and written without holding flock.
    key = CurrentBandWidthKey;
  }
  if (key.empty()) return;
  const std::string file = keyPath("DeamonPreferencePath");
  std::optional<Value> prefs = platform::plist::readFile(file);
  if (!prefs || !prefs->isDictionary()) return;
  // The fraction is cut off, so 75.9 is stored as 75. The file's other entries are written back
  // unchanged.
  prefs->set(key, Value(static_cast<std::int64_t>(std::trunc(value.toReal()))));
  platform::plist::writeFile(file, *prefs);
}

Value QarnOperationController::getPauseStateInfo() const {
  std::lock_guard lock(flock);
  return pauseStateData;
}

// ---- the end ----

void QarnOperationController::setEnginesStopped(bool launched) {
  {
    std::lock_guard lock(flock);
    // Despite its name this counts engines still running: two launches and one end leave 1, and
    // the second end brings it to 0.
    enginesStopped += launched ? 1 : -1;
  }
  // Called after the block above has let go of flock, because releaseIfDone() locks it again.
  releaseIfDone();
}

void QarnOperationController::setMEnumerationDone(bool done) {
  mEnumerationDone = done;
  releaseIfDone();
}

void QarnOperationController::deleteControllerObj() {
  std::int32_t running;
  {
    std::lock_guard lock(flock);
    running = enginesStopped;
    endSequenceDone_ = true;
  }
  trace(text::format("OperationController : online, delete Controller Obj ; mEnumerationDone= %@ ,enginesStopped= %@ ",
                     {mEnumerationDone ? "1" : "0", std::to_string(running)}));
  // Usually the last condition to be met; if the walk or an engine is still busy, the timer below
  // takes over.
  releaseIfDone();
  std::lock_guard lock(flock);
  // A second call must not start a second timer, and a job already reported needs none.
  if (endReported_ || releaseTimer_) return;
  // A walk or an engine that never reports its end cannot keep the job registered for ever.
  releaseTimer_ = platform::Timer::repeating(platform::globalQueue(), std::chrono::seconds(1), [this] {
    bool force = false;
    {
      std::lock_guard l(flock);
      // One tick a second, so the 600th forces the end after about ten minutes.
      force = ++releaseChecks_ >= kReleaseChecks;
    }
    if (force) {
      trace("OperationController : the walk or an engine never reported its end; the job ends");
      mEnumerationDone = true;
      std::lock_guard l(flock);
      // Together with the walk flag this meets both conditions releaseIfDone() still tests. The
      // lock ends with this block, before that call.
      enginesStopped = 0;
    }
    releaseIfDone();
  });
}

// Called whenever one of its conditions may have changed, so the last event to arrive triggers the
// report, whatever the order.
void QarnOperationController::releaseIfDone() {
  {
    std::lock_guard lock(flock);
    if (!endSequenceDone_ || endReported_) return;
    // Kind 1 reports once its walk ended, whatever the engines say.
    const bool enginesDone = userType_ == 1 || enginesStopped <= 0;
    if (!mEnumerationDone || !enginesDone) return;
    // Set under the same lock as the test, so two threads arriving together still give one report.
    endReported_ = true;
    if (releaseTimer_) releaseTimer_->cancel();
  }
  if (qarnManager_) qarnManager_->cancleAllperformSelector();
  if (rsyncManager_) rsyncManager_->cancleAllperformSelector();
  // The daemon drops this controller when it hears the end: never on a manager thread, which the
  // manager's destructor waits for.
  std::function<void()> finished = finished_;
  // The thread holds its own copy of the callback and touches no member, since the controller may
  // be destroyed while it runs.
  std::thread([finished] {
    if (finished) finished();
  }).detach();
}
