/*
 * Runs one local backup job for an account, from its saved login and backup set to the logs,
 * notifications and release that follow its end. start() checks the set and the drive, then either
 * hands a configured QarnOperationManager to the run or reports the reason through
 * failBeforeStart(). The manager calls back here, and those callbacks become progress frames,
 * session log lines and index updates. Success, failure and cancel compete for isBackupStopped, so
 * the first to arrive runs its end sequence and later ones return. The job is released once that
 * sequence, the enumeration and the engines are all done. flock guards the timers and release
 * state shared between threads, and loggerLock_ guards the loggers.
 */
#include "qarn/controllers/QarnLocalOperationController.h"

#include <cctype>
#include <thread>
#include <unordered_set>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/BackupVolume.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/accounts/UserDS.h"
#include "logging/LogNode.h"
#include "logging/ViewLogsXml.h"
#include "platform/DateFormat.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "qarn/controllers/QarnJobFrames.h"
#include "qarn/controllers/QarnOlderStyleJobs.h"
#include "qarn/controllers/QarnOperationController.h"

namespace text = platform::text;
using platform::Value;

namespace {

void trace(const std::string& line) { platform::trace(platform::TraceKind::Interactive, line); }

std::string upper(std::string s) {
  // std::toupper is undefined for negative values other than EOF, so a char above 127 has to pass
  // through unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string num(std::int64_t v) { return std::to_string(v); }
std::string textOf(const Value& v) { return v.isString() ? v.asString() : v.toString(); }

constexpr const char* kOperation = "Local Backup";
constexpr const char* kOperationNumber = "13";
constexpr const char* kRule = "--------------------------------------------------";
constexpr const char* kExcludedSummary =
    "Some of the files/folders selected for backup may have been excluded from the operation. To view excluded "
    "files / folders, go to the \"Exclude Files / Folders from backup\" section of Settings tab in Nubero "
    "application.\n";
constexpr const char* kTimerCancel = "Local backup cancelled due to initialization of Online backup\n";
// The release timer ticks once a second, so 600 checks let a finished job wait about ten minutes
// before it is released by force.
constexpr int kReleaseChecks = 600;

// The program's version, from the bundle's Info.plist.
std::string bundleVersion() {
  std::optional<Value> info = platform::plist::readFile(platform::hostpaths::bundleResourcesDir() + "/Info.plist");
  // A missing plist or a version that is not a string gives an empty string, and the log lines
  // then end at "Version: ".
  return info && (*info)["CFBundleVersion"].isString() ? (*info)["CFBundleVersion"].asString() : std::string();
}

}  // namespace

QarnLocalOperationController::QarnLocalOperationController(const OlderStyleJobSetup& setup,
                                                           std::function<void()> finished)
    : QarnLocalOperationController(setup, std::move(finished), Environment()) {}

QarnLocalOperationController::QarnLocalOperationController(const OlderStyleJobSetup& setup,
                                                           std::function<void()> finished, Environment env)
    : setup_(setup), finished_(std::move(finished)), env_(std::move(env)) {
  // Hooks the caller left empty get a default here, and those it supplied stay as they are. The
  // methods below call homeOfProfile, typeOfUser and qarnServerPort without a null test, so they
  // must be filled before the constructor ends.
  if (!env_.homeOfProfile) {
    env_.homeOfProfile = [](const std::string& profile) {
      // The services are looked up when the hook is called, not when it is made, so a service
      // registered after construction is still found. Without one the home is an empty string.
      const auto& s = qarn::qarnJobServices();
      return s.homeOfProfile ? s.homeOfProfile(profile) : std::string();
    };
  }
  if (!env_.typeOfUser) env_.typeOfUser = [](const std::string& u) { return UserDS::userDsObject().typeOfUser(u); };
  if (!env_.qarnServerPort) {
    env_.qarnServerPort = [](const std::string& p) { return UserDS::userDsObject().getQarnSrvPort(p); };
  }
  if (!env_.localIndex) {
    env_.localIndex = [](const std::string& u) { return UserDS::userDsObject().dbManagerForUser(u, true); };
  }
  profile_ = setup_.profile;
  userName_ = setup_.user;
  isRemoteStart = setup_.isRemoteStart;
  progressMsgTime = platform::Date::now();
  mNBsupportFileManager.setProfileName(profile_);
  mOnlineLogController.setProfileName(profile_);
}

QarnLocalOperationController::~QarnLocalOperationController() {
  {
    // Both timers call back with a bare this, so they are cancelled before any member goes. The
    // lock is the one under which they are created.
    std::lock_guard lock(flock);
    if (releaseTimer_) releaseTimer_->cancel();
    if (mountTimer_) mountTimer_->cancel();
  }
  // The manager holds this object as its delegate. Dropping it by hand destroys it while the other
  // members still exist, whatever order they are declared in.
  manager_.reset();
}

void QarnLocalOperationController::registerFactory() {
  qarn::registerQarnJob(kJobType, [](const OlderStyleJobSetup& setup, std::function<void()> finished) {
    return std::make_shared<QarnLocalOperationController>(setup, std::move(finished));
  });
}

// ---- pure decisions ----

std::optional<std::string> QarnLocalOperationController::drivePath(const std::string& drive) {
  // Accepts an absolute path, which must itself be a volume, or a bare name, which is matched
  // against the last component of the mounted volumes. With a volume at /media/Disk1, both
  // "/media/Disk1" and "Disk1" give that path. An empty or unmatched drive gives nullopt, which
  // start() reports as kNoDrive.
  if (drive.empty()) return std::nullopt;
  if (drive.front() == '/') {
    const std::string p = text::standardizePath(drive);
    return HVUtility::isVolume(p) ? std::optional<std::string>(p) : std::nullopt;
  }
  if (!text::isSafePathComponent(drive)) return std::nullopt;
  for (const std::string& volume : HVUtility::listMountedVolumesPaths()) {
    // The first match wins, so of two volumes whose paths end in the same name the one listed
    // earlier is used.
    if (text::lastPathComponent(volume) == drive) return text::standardizePath(volume);
  }
  return std::nullopt;
}

std::optional<std::string> QarnLocalOperationController::destinationFor(const std::string& drive,
                                                                        const std::string& app,
                                                                        const std::string& user,
                                                                        const std::string& mpcName) {
  // These values become folder names, so they are checked one by one before joining. In the joined
  // path a separator or ".." inside a name could no longer be told from the real structure.
  if (!text::isSafePathComponent(user) || !text::isSafePathComponent(app + "Local")) return std::nullopt;
  if (!mpcName.empty() && !text::isSafePathComponent(mpcName)) return std::nullopt;
  // Drive "/media/Disk1", app "App" and user "ann" give "/media/Disk1/AppLocal/ann". With the
  // mpcName "desk" the result is "/media/Disk1/AppLocal/ann/desk", which keeps the backups of
  // several names apart under one user.
  std::string d = drive + "/" + app + "Local/" + user;
  if (!mpcName.empty()) d += "/" + mpcName;
  return text::standardizePath(d);
}

// ---- files ----

std::string QarnLocalOperationController::home() const { return env_.homeOfProfile(profile_); }

std::string QarnLocalOperationController::keyPath(const std::string& key) const {
  // The localized string for the key serves as a path template, filled with the home first and the
  // user name second. A key with no template gives an empty path, which several callers test
  // before they write.
  const std::string form = HVLocalizedString(key);
  if (form.empty()) return {};
  return text::standardizePath(text::format(form, {home(), userName_}));
}

bool QarnLocalOperationController::EnableExcludeHiddenFiles() const {
  // An unreadable defaults file counts as the option being off.
  std::optional<Value> d = platform::plist::readFile(keyPath("ApplicationUserDefault"));
  return d && (*d)[userName_]["enableExcludeHiddenFilesKey"].toBool();
}

bool QarnLocalOperationController::setUserDetails(const std::string& user) {
  mNBsupportFileManager.setNuberoUserName(user);
  std::optional<Value> login =
      platform::plist::readFile(keyPath("LoginDetailsFilePath"), platform::safefile::kLoginDetailsMaxBytes);
  // The user type is set before the login is checked, so it is there for the manager's set-up even
  // when this method returns false.
  userType_ = env_.typeOfUser(user);
  if (!login || !login->isDictionary()) {
    trace("LocalOperationController : the login details of " + user + " could not be read");
    return false;
  }
  const Value& d = *login;
  mUser->setQarnUser(true);
  // The name in the login file wins, and the caller's name stands in when that entry is missing,
  // not a string or empty.
  mUser->setUserName(d["Username"].isString() && !d["Username"].asString().empty() ? d["Username"].asString() : user);
  mUser->setPassword(d["Password"].toString());
  // This value and encpvtkey are stored scrambled and are decoded before they reach mUser. An
  // absent key leaves the matching field as it was.
  if (d.contains("EPassword")) mUser->setEncodedPwd(NSStringHalvernExtension::decryptedString(d["EPassword"].asString()));
  if (d.contains("encpvtkey")) mUser->setEncodedPvtKey(NSStringHalvernExtension::decryptedString(d["encpvtkey"].asString()));
  std::string port = env_.qarnServerPort(profile_);
  // Without a known port the standard HTTPS port is used. mUser takes the value in option form, so
  // this case becomes "--port=443".
  if (port.empty()) port = "443";
  mUser->setPort("--port=" + port);
  mUser->setISDefaultKey(d["EncType"].asString() == "DEFAULT");
  mUser->setQarnServerIP(d["serverName"].toString());
  mUser->setServerIP(d["serverIP"].toString());
  if (d.contains("pvtkey")) mUser->setPrivateKey(d["pvtkey"].toString());
  const std::string plan = d["Plan"].toString();
  mUser->setMAccountPlanType(plan);
  // Either sign is enough: a ParentAccount entry, whatever its value, or the plan "Unpaid"
  // together with a planspecial that is not empty. "Unpaid" with an empty planspecial does not
  // count as a sub-account.
  mUser->setIsSubAccount(d.contains("ParentAccount") || (plan == "Unpaid" && !d["planspecial"].toString().empty()));
  return true;
}

// ---- set-up and start ----

void QarnLocalOperationController::start() {
  // This has to come before backupInitialise(), which copies mUser into the manager and picks the
  // executor by userType_.
  setUserDetails(userName_);
  mpcName_ = setup_.mpcName;
  // Empty strings, non-strings and repeats are dropped and the first occurrence keeps its place:
  // "/a", "/b", "", "/a" becomes "/a", "/b". A file that is missing or not an array leaves the set
  // empty.
  if (std::optional<Value> set = platform::plist::readFile(keyPath("LocalBackupsetPath")); set && set->isArray()) {
    std::unordered_set<std::string> seen;
    for (const Value& p : set->asArray())
      if (p.isString() && !p.asString().empty() && seen.insert(p.asString()).second) backupSet_.push_back(p.asString());
  }
  // An empty set starts no manager, so no manager callback would ever end the job.
  if (backupSet_.empty()) return failBeforeStart(kEmptySet);
  wifiDevice_ = setup_.isWifiDevice || HVUtility::isWifiDiskForUser(userName_);
  // The product's own device takes the small files over WebDAV; any other in archives unpacked
  // on its mounted folder.
  ownWifiDevice_ = wifiDevice_ && HVUtility::isNuberoWifiDiskForProfile(profile_);
  // The drive is looked up after the set, so a job with neither reports kEmptySet.
  const std::optional<std::string> drive = drivePath(setup_.driveName);
  // Root writes there for the account: a drive the account itself may not write is no drive of its.
  if (!drive || !backupvolume::isBackupVolumeForAccount(*drive, profile_)) return failBeforeStart(kNoDrive);
  drive_ = *drive;
  const std::optional<std::string> dest = destinationFor(drive_, HVLocalizedString("ApplicationName"), userName_, mpcName_);
  // A user, application or mpc name that cannot serve as a folder name ends with the same reason
  // as a missing drive.
  if (!dest) return failBeforeStart(kNoDrive);
  destination_ = *dest;
  backupInitialise();
}

void QarnLocalOperationController::backupInitialise() {
  {
    std::lock_guard lock(flock);
    // Despite its name this counts engines that are running: setEnginesStopped(true) adds one and
    // setEnginesStopped(false) takes one away.
    enginesStopped = 0;
  }
  // This holds back the release of the job until setMEnumerationDone(true) arrives or the release
  // timer forces it.
  mEnumerationDone = false;
  mNBsupportFileManager.setUserName(userName_);
  mNBsupportFileManager.setNuberoUserName(userName_);
  mNBsupportFileManager.setDestinationDrive(drive_, false);
  mUser->setMPCName(mpcName_);
  manager_ = std::make_unique<QarnOperationManager>();
  QarnOperationManager& m = *manager_;
  if (env_.managerTimings) m.setTimings(*env_.managerTimings);
  m.setUserType(static_cast<std::int32_t>(userType_));
  // Types 1 and 2 use the dedup server. The executor path chosen further down applies the same
  // test, and the two must agree or the manager would get an executor of the other kind.
  m.setIsDedupServer(userType_ == 1 || userType_ == 2);
  m.setUserobject(*mUser);
  m.setProfile(profile_);
  // The manager gets its own copy, so the names and the drive have to be set on
  // mNBsupportFileManager above this line. A later change to the member does not reach that copy.
  m.setFileManager(std::make_shared<NBSupportFileManager>(mNBsupportFileManager));
  // The delegate is a plain pointer, so this controller has to outlive the manager. Its destructor
  // sees to that.
  m.setDelegate(this);
  m.setRelativeOperation(true);
  m.setApplicationSupportFolder(keyPath("RootUserFolder"));
  m.setBackupSourceFolder("/");
  m.setForOB(true);
  m.setRestore(false);
  // Deleting comes before creating, so the run starts with new temporary paths and no leftovers.
  // In the other order the paths just made would be gone.
  m.deleteTempFilePaths();
  m.createTempFilePaths();
  m.setCancel(false);
  m.setProxyObjectWithSettingsFile(keyPath("ProxySetting"));
  m.setExecutorPath(HVLocalizedString(userType_ == 1 || userType_ == 2 ? "ExecuterPathDedupQarn" : "ExecuterPathQarn"));
  // backupNow:
  m.initBandwidthThrottle();
  m.setMIsRelativeBackup(false);
  m.setMIsLocalBackup(true);
  m.setMIsWifiDevice(wifiDevice_);
  m.setIsNuberoWifiDevice(ownWifiDevice_);
  if (ownWifiDevice_) {
    // The device's login, as the desktop application keeps it: {"Username", "Password" (scrambled)};
    // read from the profile's home without following a link planted there.
    const std::optional<std::string> bytes = platform::safefile::readFile(
        text::standardizePath(text::format(HVLocalizedString("WifiDeviceLogin"), {home()})),
        platform::safefile::kLoginDetailsMaxBytes);
    const std::optional<Value> login = bytes ? platform::plist::parse(*bytes) : std::nullopt;
    // A missing or malformed login does not stop the job. It is traced, and the run goes on
    // without device credentials being set.
    if (login && login->isDictionary()) {
      m.setWifiDeviceCredentials((*login)["Username"].toString(),
                                 NSStringHalvernExtension::decryptedString((*login)["Password"].toString()));
    } else {
      trace("LocalOperationController : no login for the Wi-Fi storage device");
    }
  }
  m.setMIsLocalRestore(false);
  m.setIsFatFS(HVUtility::isFATFileSystem(drive_));
  m.setDestinationPath(destination_);

  // The index is optional. Without one the backup still runs, so the uses of index_ are guarded by
  // a null test.
  index_ = env_.localIndex ? env_.localIndex(userName_) : nullptr;
  if (index_) {
    IndexedOperation bound;
    bound.userName = userName_;
    bound.profile = profile_;
    bound.mpcName = mpcName_;
    bound.serverType = static_cast<int>(userType_);
    bound.operationType = 1;
    bound.localBackupDrivePath = drive_;
    index_->setCoreOperationUserObject(bound);
  }

  // startBackupProcess:
  const std::string logs = keyPath("SessionLogsNewFolderPath");
  if (!logs.empty()) platform::safefile::createFolders(logs + "/Backup", 0755);
  // The session file is named by the log time and has two companions: "_info" takes the errors
  // about files that are gone, and ".summary" takes the closing counts and reasons. The folder is
  // created first so that the loggers have somewhere to write.
  mBackupSessionFilePath_ = logs + "/Backup/" + HVUtility::getLogTime();
  mBackupSessionErrorsFilePath_ = mBackupSessionFilePath_ + "_info";
  platform::Array entries;
  for (const std::string& p : backupSet_) entries.push_back(Value(p));
  m.setFileFolderSetForOperation(std::move(entries));
  mTotalFileCount = 0;
  // The watch starts before the backup, so a run that ends at once finds the timer in place and
  // takeEjected() can cancel it.
  watchTheDrive();
  m.startBackup();
}

// The drive going away mid-run stops the run; its end then reads as the ejected disk.
void QarnLocalOperationController::watchTheDrive() {
  // The timer works on its own copy of the path and so does not read drive_ from another thread.
  const std::string drive = drive_;
  std::lock_guard lock(flock);
  mountTimer_ = platform::Timer::repeating(platform::globalQueue(), env_.mountCheckPeriod, [this, drive] {
    // While the volume is mounted the first test returns and the flag stays untouched. On the
    // first miss exchange() gives false and the cancel goes out, and later ticks find true and
    // return. The flag is not cleared if the drive comes back, so the run still ends as ejected.
    if (HVUtility::isVolume(drive) || diskEjected_.exchange(true)) return;
    trace("LocalOperationController : the destination disk " + drive + " was unmounted");
    // The flag is already set here, so the end callback brought on by this cancel finds it and
    // reports the ejected disk instead of a user's cancel.
    if (manager_) manager_->CancelBackupProcess();
  });
}

bool QarnLocalOperationController::takeEjected() {
  std::lock_guard lock(flock);
  // The run has ended, so the watch is stopped before the flag is read. A drive removed afterwards
  // should not count against this run.
  if (mountTimer_) mountTimer_->cancel();
  return diskEjected_.load();
}

void QarnLocalOperationController::failBeforeStart(const std::string& reason) {
  trace("LocalOperationController : local backup not started: " + reason);
  // No manager exists on this path, so this method does the reporting that an end callback would
  // do. The flag also makes any end callback return at once.
  isBackupStopped = true;
  // No walk will start, so none will report its end. Without this line the job would stay
  // registered until the release timer forced it.
  mEnumerationDone = true;
  startMoment_ = platform::Date::now();
  mOnlineLogController.setOperationStartTime(upper(HVUtility::getSessionLogTime()));
  // Same fields as endRecord(), written out with zero counts because there is no manager to ask,
  // plus the considered count and the reason.
  sendProgress("FailWithError", Value::dictionary({{"TotalBackedupSize", "0"},
                                                   {"filesConsideredForBackup", "0"},
                                                   {"incSuccessFileCount", "0"},
                                                   {"succesFileCount", "0"},
                                                   {"failureFileCount", "0"},
                                                   {"StartTime", mOnlineLogController.operationStartTime()},
                                                   {"Profile", profile_},
                                                   {"isRemoteStart", isRemoteStart ? "1" : "0"},
                                                   {"ErrorString", reason}}));
  mOnlineLogController.setOperationStatus("Failure");
  // The log path is built from the home and the user name, so no record is written when either is
  // unusable. The notification and the release below still happen.
  if (text::isSafePathComponent(userName_) && !home().empty()) {
    const std::string logs = keyPath("SessionLogsNewFolderPath");
    if (!logs.empty()) {
      LogNode record;
      record.setUname(userName_);
      record.setStatus("Failure");
      record.setDuration(QarnOperationController::durationText(0));
      record.setFiles("0");
      record.setFilesinsync("0");
      record.setContent("Ref : Username - " + userName_ + "!!!" + reason + "!!!");
      record.setOptype(kOperationNumber);
      record.setLogfile("No File");
      record.setSize("0");
      record.setAlert(reason);
      record.setBackedupfiles("0");
      const std::string folder = ViewLogsXml::folderInSessionLogs(logs);
      if (platform::safefile::createFolders(folder, 0755)) {
        ViewLogsXml::writeRecord(ViewLogsXml::dayFilePath(folder, false), record, false);
      }
    }
  }
  sendBackupStatusNotification("1", reason);
  {
    std::lock_guard lock(flock);
    endSequenceDone_ = true;
  }
  deleteControllerObj();
}

// ---- steering ----

void QarnLocalOperationController::pauseProcess() {
  mBackupPaused_ = true;
  // Before backupInitialise() there is no manager, so just the flag changes. Pausing sends no
  // frame, whereas resuming sends "Resume".
  if (manager_) manager_->pause(true);
}

void QarnLocalOperationController::resumeProcess() {
  mBackupPaused_ = false;
  if (manager_) manager_->pause(false);
  sendProgress("Resume", Value(""));
}

void QarnLocalOperationController::stopProcess() {
  // This just asks the manager to cancel. The logs, notifications and release follow from the end
  // callback, so nothing is cleaned up here.
  if (manager_) manager_->CancelBackupProcess();
}

Value QarnLocalOperationController::getPauseStateInfo() const {
  // Hands out a copy of the latest progress frame that was due. The lock is needed because
  // operationDidReceiveData() may be replacing it on another thread.
  std::lock_guard lock(flock);
  return pauseStateData;
}

// ---- frames and logs ----

void QarnLocalOperationController::sendProgress(const std::string& state, const Value& data, bool toProfileOnly) {
  const auto& s = qarn::qarnJobServices();
  // With no service registered the frame is dropped and the backup carries on.
  if (!s.sendToApplication) return;
  s.sendToApplication(qarn::progressFrame(kJobType, state, userName_, data), 100,
                      toProfileOnly ? profile_ : std::string(), userName_);
}

void QarnLocalOperationController::sessionLine(const std::optional<std::string>& line, bool flush) {
  // The path is empty until backupInitialise() sets it, so a job that failed before its start
  // writes no session file.
  if (mBackupSessionFilePath_.empty()) return;
  std::lock_guard lock(loggerLock_);
  mSyncUpLogger.writeSessionLog(line, mBackupSessionFilePath_, flush);
}

void QarnLocalOperationController::summaryLine(const std::optional<std::string>& line, bool flush) {
  if (mBackupSessionFilePath_.empty()) return;
  std::lock_guard lock(loggerLock_);
  // One logger serves both files, so the session file gets a call with flush and no line before
  // the path changes. Lines still held for it are then written there and do not mix with the
  // summary.
  mSyncUpLogger.writeSessionLog(std::nullopt, mBackupSessionFilePath_, true);
  mSyncUpLogger.writeSessionLog(line, mBackupSessionFilePath_ + ".summary", flush);
}

void QarnLocalOperationController::summaryCounts(QarnManagerBase& m, const char* presentWord) {
  // The total comes from lastTotalFileCount, so an end callback has to set it before calling this.
  // The other counts are read from the manager now.
  summaryLine("Files considered for backup: " + num(lastTotalFileCount), false);
  summaryLine(std::string("Files already present in your ") + presentWord + ": " + num(m.incSuccessFileCount()), false);
  summaryLine("Files backed up now: " + num(m.succesFileCount()) +
                  " Size: " + HVUtility::formatedFileSizeAsString(manager_ ? manager_->mTotalBackedupSizeValue() : 0),
              true);
}

std::int64_t QarnLocalOperationController::elapsedSeconds() const {
  // The cast drops the fraction, so 59.9 seconds count as 59. startMoment_ must be set first,
  // which operationDidStart() and failBeforeStart() do.
  return static_cast<std::int64_t>(platform::Date::now().secondsSince1970 - startMoment_.secondsSince1970);
}

Value QarnLocalOperationController::endRecord(QarnManagerBase& m) const {
  // The common part of the three end frames, with the counts as strings. Failure and cancel add
  // entries of their own, such as ErrorString.
  return Value::dictionary({{"TotalBackedupSize", std::to_string(manager_ ? manager_->mTotalBackedupSizeValue() : 0)},
                            {"incSuccessFileCount", num(m.incSuccessFileCount())},
                            {"succesFileCount", num(m.succesFileCount())},
                            {"failureFileCount", num(m.failureFileCount())},
                            {"StartTime", mOnlineLogController.operationStartTime()},
                            {"Profile", profile_},
                            {"isRemoteStart", isRemoteStart ? "1" : "0"}});
}

// The end messages carry the run's real count and duration, taken before the count is cleared.
void QarnLocalOperationController::postLogNotification(const std::string& status, const std::string& startTime,
                                                       bool atEnd) {
  const auto& s = qarn::qarnJobServices();
  if (!s.sendToUser) return;
  Value data = Value::dictionary({{"opType", kOperation},
                                  {"Status", status},
                                  {"TotalFileCount", num(atEnd ? lastTotalFileCount.load() : 0)},
                                  {"SyncFileCount", "0"},
                                  {"logfile", QarnOperationController::logfileDay(mBackupSessionFilePath_)},
                                  {"StartTime", startTime}});
  if (!mBackupSessionFilePath_.empty()) data.set("logFilePath", mBackupSessionFilePath_);
  // The duration is added to end messages alone. The message sent at the start has a count of 0
  // and no duration.
  if (atEnd) data.set("duration", QarnOperationController::durationText(elapsedSeconds()));
  data.set("username", userName_);
  s.sendToUser(Value::dictionary({{"type", "InProgressLog"}, {"data", data}}), 10, userName_);
}

// Adds the finished run to the day's log. The status and lastTotalFileCount are read from members,
// so the end callbacks set both before they call this. Without an alert the record's alert field
// is not touched.
void QarnLocalOperationController::writeDayRecord(QarnManagerBase& m, const std::optional<std::string>& alert) {
  const std::string logs = keyPath("SessionLogsNewFolderPath");
  if (logs.empty()) return;
  const std::string folder = ViewLogsXml::folderInSessionLogs(logs);
  // Other accounts may read the day files, never write them.
  if (!platform::safefile::createFolders(folder, 0755)) return;
  const std::string status = mOnlineLogController.operationStatus();
  const std::int32_t total = lastTotalFileCount;
  const std::int32_t present = m.incSuccessFileCount();
  const std::string endTime = upper(platform::formatDate(platform::Date::now(), "MM/dd/yyyy hh:mm:ss a"));
  // "!!!" separates the parts of the content, in the same form that failBeforeStart() writes, so
  // both kinds of record can be split alike.
  std::string content = "Ref : Username - " + userName_ + "!!!" + HVLocalizedString("ApplicationName") +
                        " Version: " + bundleVersion() + "!!!Computer Name : " +
                        HVUtility::currentMachineName() + "!!!" + status + "!!!" + kOperation + " Start Time : " +
                        mOnlineLogController.operationStartTime() + "!!!" + kOperation + " End Time : " + endTime +
                        "!!!" + "Files considered for " + kOperation + ": " + num(total) + "!!!" +
                        "Files already present in your device: " + num(present) + "!!!";
  LogNode record;
  record.setUname(userName_);
  record.setStatus(status);
  record.setDuration(QarnOperationController::durationText(elapsedSeconds()));
  record.setFiles(num(total));
  record.setFilesinsync(num(present));
  record.setContent(content);
  record.setOptype(kOperationNumber);
  record.setLogfile(mBackupSessionFilePath_.empty() ? "No File" : mBackupSessionFilePath_);
  record.setSize(std::to_string(manager_ ? manager_->mTotalBackedupSizeValue() : 0));
  if (alert) record.setAlert(*alert);
  // Files already on the device count as backed up too: 40 present and 5 copied now give 45.
  record.setBackedupfiles(num(present + m.succesFileCount()));
  ViewLogsXml::writeRecord(ViewLogsXml::dayFilePath(folder, false), record, false);
}

void QarnLocalOperationController::sendBackupStatusNotification(const std::string& code,
                                                                const std::optional<std::string>& alert) {
  const auto& s = qarn::qarnJobServices();
  if (!s.postNotification) return;
  // The callers pass "0" for success, "1" for a failure or an ejected disk and "2" for a cancel.
  // The suffix makes a cancel read "2_1".
  Value data = Value::dictionary({{"Status", code + "_1"}});
  if (alert && !alert->empty()) data.set("AlertString", *alert);
  s.postNotification("logOperationStatus", Value::dictionary({{"UserName", userName_},
                                                              {"ProfileName", profile_},
                                                              {"Type", "BackupStatus"},
                                                              {"Data", data}}));
}

void QarnLocalOperationController::endIndex(bool stop) {
  if (!index_) return;
  // The running flag is cleared before the index is told that the backup finished. Failure and
  // cancel also stop its database work, while a successful run lets that work complete.
  index_->setMIsLocalBackupRunning(false);
  if (stop) index_->stopDBOperation();
  index_->backupOperationFinished();
}

// ---- callbacks ----

void QarnLocalOperationController::operationDidStart(QarnManagerBase&) {
  // Clearing the flag arms the end callbacks and lets progress frames through. While it is true
  // the callbacks return early and frames are kept but not sent.
  isBackupStopped = false;
  // Percentages stay off until the size calculation has finished, as there is no full total to
  // measure against before that.
  showPercentage = false;
  {
    std::lock_guard lock(flock);
    progressMsgTime = platform::Date::now();
  }
  sendProgress("Start", Value(""));
  if (index_) {
    index_->setMIsLocalBackupRunning(true);
    index_->setMIsWifiDevice(false);
  }
  // The durations in the logs and end messages are measured from here.
  startMoment_ = platform::Date::now();
  {
    std::lock_guard lock(loggerLock_);
    mSyncUpLogger.writeSessionLog("", mBackupSessionFilePath_, true);
  }
  postLogNotification("Inprogress", platform::formatDate(platform::Date::now(), "MMM dd, yyyy hh:mm:ss a"), false);
  mOnlineLogController.setSessionPath(text::format("%@/SessionUpload/Int", {keyPath("RootUserFolder")}));
  mOnlineLogController.setOperationStartTime(upper(HVUtility::getSessionLogTime()));
  mOnlineLogController.setOperationStatus("InProgress");
  sessionLine(HVLocalizedString("ApplicationName") + " Version: " + bundleVersion(), true);
  sessionLine("Username: " + userName_, false);
  sessionLine("Start Time: " + mOnlineLogController.operationStartTime(), false);
  sessionLine("Backup location: '" + destination_ + "'", false);
  sessionLine("\nBackup set content:\n" + text::join(backupSet_, "\n"), true);
  std::optional<Value> prefs = platform::plist::readFile(keyPath("DeamonPreferencePath"));
  // The preferences may be nested under the user name or lie flat in the file. The user's own
  // dictionary wins, then the whole file, and an unreadable file gives an empty dictionary, which
  // reads as throttling off.
  Value p = prefs && prefs->isDictionary() ? ((*prefs)[userName_].isDictionary() ? (*prefs)[userName_] : *prefs)
                                           : Value::dictionary();
  if (p["EnableBandwidthThrottleKey"].toBool()) {
    sessionLine("\nThrottle Value: [Mac in use: " + textOf(p["BandwidthThrottleAutoPauseKey"]) +
                    "] [Mac not in use: " + textOf(p["BandwidthThrottleForIdleKey"]) + "]\n",
                true);
  }
  sessionLine("\nCurrent bandwidth throttle value: " + (manager_ ? manager_->getBandwidthThrottleVale() : "") + "\n",
              true);
}

void QarnLocalOperationController::backupsetSizeCalculationDidFinishSuccessfully() {
  // Progress frames and index entries made after this point carry the percentage mark.
  showPercentage = true;
  sendProgress("SizeCalculated", Value(""));
}

void QarnLocalOperationController::bandwidthThrottleValueDidChanged(const std::string& value, const std::string& key) {
  // The frame lists the key first and the value second, the reverse of the parameter order.
  sendProgress("BandwidthChanged", Value::array({Value(key), Value(value)}));
}

void QarnLocalOperationController::operationStartedRetrying(QarnManagerBase&) {
  isRetry_ = true;
  sendProgress("Retry", Value(""));
}

void QarnLocalOperationController::operationDidReceiveData(const QarnProgressRecord& progress, QarnManagerBase&) {
  using F = QarnProgressRecord;
  // Data arriving means that the retry announced by operationStartedRetrying() got through.
  isRetry_ = false;
  const bool done = progress.toString(F::fileTransferedStatus) == "Done";
  bool send = false;
  Value message;
  {
    std::lock_guard lock(flock);
    // A record yields a frame just when one is due, judged by the time kept in progressMsgTime.
    // Otherwise nothing is sent, but the log, index and total below are still updated.
    if (std::optional<Value> frame =
            qarn::dueProgressFrame(kJobType, userName_, progress, showPercentage, progressMsgTime, platform::Date::now())) {
      message = std::move(*frame);
      // The frame is kept for getPauseStateInfo() even if the run has ended and it is not sent.
      // The decision to send is made under the lock and the sending happens outside it, so a slow
      // receiver does not block other users of flock.
      pauseStateData = message;
      send = !isBackupStopped;
    }
  }
  if (send) {
    const auto& s = qarn::qarnJobServices();
    if (s.sendToApplication) s.sendToApplication(message, 100, profile_, userName_);
  }
  // A finished "[Sync File]" record is left out of the session log and the operation messages but
  // still goes to the index below.
  if (done && progress.toString(F::tansferMode) != "[Sync File]") {
    const std::string line =
        qarn::fileDoneLine(progress.toString(F::tansferMode), progress.toString(F::filename), progress.toString(F::filesize));
    sessionLine(line, false);
    mOnlineLogController.AppendOperationMessage(line);
  }
  if (index_ && done) {
    Value data = progress.value();
    if (showPercentage) data.set("showPercentage", "Yes");
    index_->addBackedUpFile(data);
  }
  // Records without a total leave the last known one in place.
  if (progress.has(F::totalFileCount)) mTotalFileCount = static_cast<std::int32_t>(progress.toInt(F::totalFileCount));
}

void QarnLocalOperationController::operationDidReceiveErrors(const std::string& message, const std::string&,
                                                             QarnManagerBase&) {
  // Files that vanished before they could be copied are noted in the "_info" file and do not
  // appear in the session log or the operation messages.
  if (qarn::isGoneFileError(message)) {
    std::lock_guard lock(loggerLock_);
    mErrorLogger.writeSessionLog(message, mBackupSessionErrorsFilePath_, true);
    return;
  }
  sessionLine(message, true);
  mOnlineLogController.AppendOperationMessage(message);
}

void QarnLocalOperationController::operationDidFinishSuccessfully(QarnManagerBase& m) {
  // exchange() returns the old value, so one end callback gets past this line even if two arrive
  // together. A second pass would repeat the logs, notifications and release.
  if (isBackupStopped.exchange(true)) return;
  const bool ejected = takeEjected();
  // Progress records and the manager count separately and either may lag, so the larger is used:
  // 120 and 118 give 120. It is saved now because mTotalFileCount is cleared before the last
  // messages go out.
  lastTotalFileCount = std::max<std::int32_t>(mTotalFileCount, m.filesConsideredForBackup());
  sendProgress("Success", endRecord(m));
  if (manager_) manager_->setRunningState(false);
  endIndex(false);
  // Items of the set on a drive that was gone were left out of the run.
  const bool drivesDisconnected = manager_ && !manager_->ejectedVolumeSetForInteractiveBackup().empty();
  if (drivesDisconnected) sessionLine("\n" + std::string(backupvolume::kDisconnectedDrivesNote), true);
  sessionLine("\nEnd Time: " + upper(HVUtility::getSessionLogTime()) + "\n", true);
  // A lost drive outranks the note on excluded files, and the plain success text is written when
  // neither applies.
  if (ejected) {
    summaryLine(std::string(kEjected) + "\n", false);
  } else if (manager_ && manager_->isExcludedFromBackupSet()) {
    summaryLine(kExcludedSummary, false);
  } else {
    sessionLine("Backed up successfully", false);
    mOnlineLogController.AppendOperationMessage(
        "Backed up  successfully,\n" + std::string(kRule) + "\nFiles considered for backup :" + num(lastTotalFileCount) +
        "\nFiles already present in your device :" + num(m.incSuccessFileCount()) +
        "\nFiles backed up now :" + num(m.succesFileCount()));
  }
  sessionLine(std::string(kRule) + "\n", true);
  summaryCounts(m, "device");
  if (drivesDisconnected) {
    const std::string note = "\n\n" + std::string(backupvolume::kDisconnectedDrivesNote);
    summaryLine(note, true);
    mOnlineLogController.AppendOperationMessage(note);
  }
  // A run that considered no files is logged as "--" rather than as a success. The status has to
  // be set before writeDayRecord() reads it.
  mOnlineLogController.setOperationStatus(lastTotalFileCount != 0 ? "Success" : "--");
  writeDayRecord(m, ejected ? std::optional<std::string>(kEjected) : std::nullopt);
  // Time Machine style backup folders have no Linux form: the set never names one.
  (void)QarnOperationController::platformBackupFolderTrees(backupSet_);
  mTotalFileCount = 0;
  platform::safefile::WriteOptions o;
  o.mode = 0644;
  o.makeFolders = true;
  if (const std::string support = keyPath("UserFolder"); !support.empty()) {
    // Leaves an empty file named localBackup, readable by other accounts, in the user's folder.
    // Failed and cancelled runs do not write it.
    platform::safefile::writeAtomically(support + "/localBackup", "", o);
  }
  postLogNotification("Success", mOnlineLogController.operationStartTime(), true);
  // A disk that was ejected is pushed as 1, the code for failure, even though the manager reported
  // success.
  QarnOperationController::pushBackupStatus(userName_, profile_, ejected ? 1 : 0, keyPath("RootUserFolder") + "/LastBackupStatus");
  sendBackupStatusNotification(ejected ? "1" : "0", ejected ? std::optional<std::string>(kEjected) : std::nullopt);
  deleteControllerObj();
}

void QarnLocalOperationController::operationDidFailWithOverQuota(const std::string& message) {
  // Over quota is handled as an ordinary failure. This callback brings no manager, so the job's
  // own is passed on.
  if (manager_) operationDidFailWithError(message, *manager_);
}

void QarnLocalOperationController::operationDidFailWithError(const std::string& message, QarnManagerBase& m) {
  if (isBackupStopped.exchange(true)) return;
  const bool ejected = takeEjected();
  // With the drive gone, the manager's message would describe a consequence of it, so the ejected
  // disk is reported as the cause.
  const std::string error = ejected ? std::string(kEjected) : message;
  lastTotalFileCount = std::max<std::int32_t>(mTotalFileCount, m.filesConsideredForBackup());
  if (manager_) manager_->StopBackupSizeCalculation();
  Value record = endRecord(m);
  record.set("ErrorString", error);
  record.set("filesConsideredForBackup", num(m.filesConsideredForBackup()));
  sendProgress("FailWithError", record);
  sessionLine("", true);
  if (manager_) manager_->setRunningState(false);
  if (ejected) summaryLine(std::string(kEjected) + "\n", false);
  // The summary is left out when no file failed and the error is empty or a single character. One
  // failed file is enough to write it even without a message.
  if (m.failureFileCount() != 0 || error.size() >= 2) {
    if (manager_ && manager_->isExcludedFromBackupSet()) summaryLine(kExcludedSummary, false);
    if (isBackupStoppedDueToTimer) summaryLine(kTimerCancel, false);
    summaryCounts(m, "account");
    if (m.failureFileCount() > 0) summaryLine("Files failed to backup: " + num(m.failureFileCount()), true);
    summaryLine(error, true);
    mOnlineLogController.AppendOperationMessage(
        "Some of the files are not transferred.\n" + std::string(kRule) + "\nFiles considered for backup :" +
        num(lastTotalFileCount) + "\nFiles already present in your account: " + num(m.incSuccessFileCount()) +
        "\nFiles backed up now :" + num(m.succesFileCount()));
  }
  mOnlineLogController.setOperationStatus("Failure");
  sessionLine("\nEnd Time: " + upper(HVUtility::getSessionLogTime()) + "\n", true);
  writeDayRecord(m, error);
  if (manager_) manager_->removeTempFilePaths();
  mTotalFileCount = 0;
  postLogNotification("Error", mOnlineLogController.operationStartTime(), true);
  endIndex(true);
  QarnOperationController::pushBackupStatus(userName_, profile_, 1, keyPath("RootUserFolder") + "/LastBackupStatus");
  sendBackupStatusNotification("1", error);
  deleteControllerObj();
}

void QarnLocalOperationController::operationDidCancel(QarnManagerBase& m) {
  if (isBackupStopped.exchange(true)) return;
  const bool ejected = takeEjected();
  lastTotalFileCount = std::max<std::int32_t>(mTotalFileCount, m.filesConsideredForBackup());
  Value record = endRecord(m);
  // An unmounted drive fails the run rather than cancel it.
  if (ejected) record.set("ErrorString", kEjected);
  // Marks a cancel made by the timer in favour of an online backup, so the receiver can tell it
  // from a cancel by the user.
  if (isBackupStoppedDueToTimer) record.set("IsBackupSetChange", "Progress");
  sendProgress(ejected ? "FailWithError" : "Cancel", record);
  if (manager_) manager_->setRunningState(false);
  if (ejected) {
    sessionLine("\n" + std::string(kEjected) + "\n", true);
    summaryLine(std::string(kEjected) + "\n", false);
    mOnlineLogController.setOperationStatus("Failure");
  } else {
    sessionLine("\nBackup operation cancelled", true);
    summaryLine(isBackupStoppedDueToTimer ? kTimerCancel : "Backup operation cancelled by the user\n", false);
    mOnlineLogController.setOperationStatus("Cancelled");
  }
  mOnlineLogController.AppendOperationMessage("Backup operation cancelled");
  sessionLine("\nEnd Time: " + upper(HVUtility::getSessionLogTime()), true);
  summaryCounts(m, "account");
  writeDayRecord(m, ejected ? std::optional<std::string>(kEjected) : std::nullopt);
  mTotalFileCount = 0;
  postLogNotification(ejected ? "Error" : "Cancelled", mOnlineLogController.operationStartTime(), true);
  endIndex(true);
  // The pushed codes match the notification below: 1 for an ejected disk and 2 for a cancel.
  QarnOperationController::pushBackupStatus(userName_, profile_, ejected ? 1 : 2,
                                            keyPath("RootUserFolder") + "/LastBackupStatus");
  if (ejected) {
    sendBackupStatusNotification("1", std::string(kEjected));
  } else {
    sendBackupStatusNotification("2", std::nullopt);
  }
  deleteControllerObj();
}

// ---- the end ----

void QarnLocalOperationController::setEnginesStopped(bool launched) {
  {
    std::lock_guard lock(flock);
    // Two launches and one end leave 1, so the job still waits for the second engine.
    enginesStopped += launched ? 1 : -1;
  }
  // releaseIfDone() takes flock itself, so the block above has to let go of the lock before this
  // call.
  releaseIfDone();
}

void QarnLocalOperationController::setMEnumerationDone(bool done) {
  // The end of the walk may come before or after the end sequence. Both paths call
  // releaseIfDone(), and whichever comes last releases the job.
  mEnumerationDone = done;
  releaseIfDone();
}

void QarnLocalOperationController::deleteControllerObj() {
  {
    std::lock_guard lock(flock);
    endSequenceDone_ = true;
  }
  // Usually the walk and the engines are done by now and this call releases the job, so no timer
  // is needed.
  releaseIfDone();
  std::lock_guard lock(flock);
  // Checked again under the lock, since the call above may have released the job. A timer that
  // already runs is kept rather than replaced.
  if (endReported_ || releaseTimer_) return;
  // A walk or an engine that never reports its end cannot keep the job registered for ever.
  releaseTimer_ = platform::Timer::repeating(platform::globalQueue(), std::chrono::seconds(1), [this] {
    bool force = false;
    {
      std::lock_guard l(flock);
      force = ++releaseChecks_ >= kReleaseChecks;
      // Clearing the engine count here and marking the walk as done below removes both reasons for
      // releaseIfDone() to wait.
      if (force) enginesStopped = 0;
    }
    if (force) mEnumerationDone = true;
    releaseIfDone();
  });
}

void QarnLocalOperationController::releaseIfDone() {
  {
    std::lock_guard lock(flock);
    // Called from several threads in any order. The job goes on from here when the end sequence is
    // done, the walk is over and no engine runs, and setting endReported_ under the same lock
    // keeps a second caller from reporting the end again.
    if (!endSequenceDone_ || endReported_) return;
    if (!mEnumerationDone || enginesStopped > 0) return;
    endReported_ = true;
    if (releaseTimer_) releaseTimer_->cancel();
    if (mountTimer_) mountTimer_->cancel();
  }
  // Done outside the lock, so the manager may call back into methods that take flock.
  if (manager_) manager_->cancleAllperformSelector();
  // The thread gets its own copy because the callback may drop the last reference to this
  // controller, and finished_ would be destroyed while it runs.
  std::function<void()> finished = finished_;
  // The caller may be on one of the manager's threads or on the timer's queue, which the
  // destructor takes down. Running the callback on a thread of its own keeps the controller from
  // being destroyed underneath its caller's stack by that same call.
  std::thread([finished] {
    if (finished) finished();
  }).detach();
}
