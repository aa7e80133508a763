// Start-up of the daemon controller, in its fixed order, and the helpers that run only here.

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "daemon/NuberoDaemonController.h"
#include "foundation/accounts/AccountNames.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/accounts/User.h"
#include "foundation/accounts/UserDS.h"
#include "logging/HVBackupProgressLogger.h"
#include "logging/OnlineLogController.h"
#include "platform/Clock.h"
#include "platform/DateFormat.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"

namespace {

namespace text = platform::text;
namespace fileio = platform::fileio;
using Value = platform::Value;

HVBackupProgressLogger& logger() { return HVBackupProgressLogger::progressLogger(); }
void daemonTrace(const std::string& line) { logger().logDaemonTrace(line, true); }

// Regular accounts of the passwd database (the local users that can sit at the screen).
std::vector<std::string> passwdAccounts() {
  std::vector<std::string> names;
  ::setpwent();
  while (passwd* pw = ::getpwent()) {
    if (pw->pw_uid >= 1000 && pw->pw_uid != 65534 && pw->pw_name) names.emplace_back(pw->pw_name);
  }
  ::endpwent();
  return names;
}

// Some power source is a battery.
bool batteryInPowerSupplies() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/power_supply", ec)) {
    std::optional<std::string> type = fileio::readFile(entry.path().string() + "/type", 64);
    if (type && text::trim(*type) == "Battery") return true;
  }
  return false;
}

const char* const kOperationTypes[][2] = {
    {"1", "Backup"},        {"2", "Scheduled Backup"},  {"3", "Restore"},           {"4", "Search"},
    {"5", "Delete"},        {"6", "Rename"},            {"7", "Continuous Backup"}, {"8", "Archive Cleanup"},
    {"9", "PutBack"},       {"10", "Periodic Cleanup"}, {"13", "Local Backup"},     {"14", "Local Scheduled Backup"},
    {"15", "Local Restore"}, {"16", "Local Delete"},
};

const char* const kImageExtensions[] = {"tif", "tiff", "bmp", "dib", "rle", "gif", "jpg",
                                        "jpeg", "jpe", "jfif", "png", "jp2", "psd", "tga"};

}  // namespace

void NuberoDaemonController::awakeFromNib() {
  // 1. Machine identifier repair.
  std::string machineNote;
  if (HVUtility::machineIDForNullCheck().find("null") != std::string::npos) {
    daemonTrace("MacSerial number issue found");
    const std::string settingsPath = HVLocalizedString("RootMachineInfoPath");
    std::optional<Value> settings = platform::plist::readFile(settingsPath);
    const Value& stored = settings ? (*settings)["machineId"] : Value::null();
    if (stored.isString() && !stored.asString().empty()) {
      machineNote = text::format("Read: %@ handling mac serial number issue", {stored.asString()});
    } else {
      const std::string id = HVUtility::randomStringOfLength(32);
      // The first start on a machine comes before any state folder exists; an identifier that
      // is not kept would change at the next start.
      const std::string folder = text::deletingLastPathComponent(settingsPath);
      if (text::startsWith(settingsPath, "/") && !fileio::isDirectory(folder)) fileio::createDirectories(folder, 0755);
      platform::plist::writeFile(settingsPath, Value::dictionary({{"machineId", id}}), platform::plist::Format::Xml,
                                 0644);
      machineNote = text::format("Write: %@ handling mac serial number issue", {id});
    }
  }

  // 2-4. Paths, support folders, the client identity, log limits.
  loadAppFilePath();
  removeThinClientDetailsPlist();
  checkForApplicationSupportFolders();
  User::sharedUser().SaveCertificateIdentityData();
  cleanupLogFiles();
  truncateSessionLogs();

  // 5. The start banner.
  const std::string banner = "------Start of awakeFromNib: Daemon start--------";
  logger().logDaemonTrace(banner, true);
  logger().logRemoteTrace(banner, true);
  logger().logInteractiveTrace(banner, true);
  logger().logDedupTrace(banner, true);
  if (!machineNote.empty()) {
    logger().logDaemonTrace(machineNote, true);
    logger().logRemoteTrace(machineNote, true);
    logger().logInteractiveTrace(machineNote, true);
    logger().logDedupTrace(machineNote, true);
    logger().logAppInterfaceTrace(machineNote, true);
  }

  // 6. Keychain unlock.
  if (std::optional<Value> unlock = platform::plist::readFile(HVLocalizedString("UnLockStatus"))) {
    const Value& status = (*unlock)["status"];
    if (status.isBool() && status.asBool()) {
      User::sharedUser().setKeyChainUnlockEnabled(true);
      logger().logAppInterfaceTrace("Daemon:KEY CHAIN UNLOCK Enabled", true);
    }
  }

  // 7-8. Awake; the network is assumed reachable shortly after a remote-management start.
  isMachineAwake_ = true;
  shouldUseWebSocketConnectionForDBReadWrite_ = true;
  bool recentStart = false;
  if (std::optional<Value> record = platform::plist::readFile(HVLocalizedString("RemoteLoginCount"))) {
    if (std::optional<platform::Date> last = (*record)["lastTimeDaemonStarted"].asDate()) {
      const double now = platform::Date::now().secondsSince1970;
      const long long seconds = static_cast<long long>(now - last->secondsSince1970);
      recentStart = seconds < 301;
    }
  }
  isNetworkRechable_ = recentStart ? true
                                   : (env_.internetAvailable ? env_.internetAvailable()
                                                             : HVUtility::isActiveInternetAvailable());

  // 9-10. Start-up flags; the Wi-Fi disk backup's database-update queue.
  mSyncCheckRetryCount_ = 0;
  mIsUnauthorizedUser_ = false;
  shouldUpdateUserType_ = false;
  isConnectionError_ = false;
  isDeleteAction_ = false;
  isEmailNotificationSentForSchBackup_ = true;
  wifiDatabaseUpdateQueue_ = std::make_unique<platform::SerialQueue>("WifiDiskDatabaseUpdateQueue");

  // 11. The coordinator gets its controller before any operation can start.
  seams_.coordinator->setDaemonController(*this);
  seams_.enumeration->setDaemonController(*this);

  // 12-17. Retention file, user table, interrupted operations, group-call records.
  writeReatinOperationFile();
  fileExists_ = false;
  getMacUsers();
  const std::string currentJobs = text::standardizePath(HVLocalizedString("CurrentJobs"));
  if (std::optional<Value> jobs = platform::plist::readFile(currentJobs)) {
    if (jobs->isDictionary() && jobs->size() > 0) {
      logger().logInteractiveTrace(
          text::format("------Daemon quit during operation in progress : %@--------", {platform::json::serialize(*jobs)}),
          true);
    }
  }
  fileio::removeFile(currentJobs);
  deleteAPICallInfoFile();

  // 18-19. Scheduled-progress state; the operation-type names.
  setLegacyScheduleState(LegacyScheduleState{});
  mOperationTypeDict_.clear();
  for (const auto& entry : kOperationTypes) mOperationTypeDict_[entry[0]] = Value(entry[1]);

  // 20. The local link: the port file is written before any thread below starts.
  initializeTCPServer();

  // 21-25. The older runner's fields, date helpers, the process-wide pointer, account texts.
  seams_.legacyRunner->initializeLegacyFields();
  mLocalDBDateFormatter_ = std::make_unique<platform::DateFormatter>("MM/dd/yyyy HH:mm:ss");
  convertDateFormatToUnix_ = std::make_unique<platform::DateFormatter>("MM-dd-yyyy HH:mm:ss");
  storeSharedController(this);
  gServerName_.set("");
  gPasswordString_.set("");
  scriptPassword_.set("");
  mPrivateKeyFilePath_.set("");
  guserName_.set("");

  // 26. Left-over helpers; the current account from the last sign-in.
  killPreviousHalvernSchRsyncExcutables();
  daemonTrace("cleanupLogFiles1");
  if (std::optional<Value> details = getActiveUserDetails()) setUserData(*details);

  // 27-28. Size flag files; the console user.
  const std::optional<std::string> home = consoleHome();
  moveBackupSetPlistFilesToPath(formatWithHomeAndUser(HVLocalizedString("BackupsetSizeFlagPath"), home, {}));
  moveBackupSetPlistFilesToPath(formatWithHomeAndUser(HVLocalizedString("LocalBackupsetSizeFlagPath"), home, {}));
  setPresentConsoleUserName(getConsoleUserName());

  // 29. The schedule runner and its watcher thread.
  seams_.scheduleRunner->inititalizeScheduler();
  seams_.scheduleRunner->startScheduleWatching();
  seams_.scheduleRunner->setDaemonController(*this);

  // 30. Running-state flags.
  mIsShuttingDown_ = false;
  setMIsRunning(false);
  mISCDPBackupRunning_ = false;
  OnlineLogController::SharedOnlineLogController().setIsCDP(false);
  mDidMachineWakeUp_ = false;
  mSchedulerState_.set("0");

  // 31. Volume, session, sleep and wake, reachability and idle observers. Their events are
  // delivered on the main loop, which serves nothing until start-up has ended.
  if (!events_) events_ = makeSystemEventSource();
  events_->start(this);

  // 32. The console home for the peers; the scheduler state.
  if (home) writeUserHomePath(*home);
  if (text::startsWith(applicationFilePathSchedulerState, "/")) {
    const std::string folder = text::deletingLastPathComponent(applicationFilePathSchedulerState);
    if (!fileio::isDirectory(folder)) fileio::createDirectories(folder, 0755);
    fileio::atomicWrite(applicationFilePathSchedulerState, mSchedulerState_.get(), 0644);
  }

  // 33-35. Periodic check thread, index database handler, backup-set check thread.
  startCheckForUpdateTimer();
  seams_.indexDatabases->createCommonDatabaseHandler();
  checkForStopTransferTimer();

  // 36-38.
  mIsUseSSL_ = true;
  setPresentConsoleUserName(getConsoleUserName());
  seams_.legacyRunner->releaseRequiredDictionaryForBackup();
  clearSchedulerBackupStatus();
  cleanExecutables();
  seams_.indexDatabases->initLDB();

  // 39. Periodic cleanup: its thread, and one round a minute after start.
  startPeriodicCleanupTimer();
  keepPending(platform::Timer::oneShot(
      platform::globalQueue(), env_.intervals.firstCleanupDelay,
      [service = seams_.indexDatabases] { service->performPeriodicCleanupOperation(); }));

  // 41-42. Size calculators.
  const std::string helper = text::appendingPathComponent(platform::hostpaths::bundleResourcesDir(),
                                                          HVLocalizedString("FileManagerName"));
  using Kind = FileWatchingService::CalculatorKind;
  auto foreground = seams_.fileWatching->makeSizeCalculator(Kind::Foreground, helper, "/bin/sh", *this);
  auto online = seams_.fileWatching->makeSizeCalculator(Kind::OnlineBackground, helper, "/bin/sh", *this);
  auto local = seams_.fileWatching->makeSizeCalculator(Kind::LocalBackground, helper, "/bin/sh", *this);
  {
    std::lock_guard lock(sharedMutex_);
    mSizeCalculator_ = std::move(foreground);
    mBackgroundSizeCalculator_ = online;
    mLocalBackgroundSizeCalculator_ = local;
  }
  seams_.sizeChecks->useSizeCalculators(*this, std::move(online), std::move(local));
  seams_.sizeChecks->reStartSizeCalacualtion(false);
  seams_.sizeChecks->reStartSizeCalacualtion(true);

  // 43-45.
  seams_.legacyRunner->deleteProcessFilesForAllAccounts();
  ConsoleUserDetector();
  initiateConnections();
  deleteTempFolders();

  // 46. The daily local-backup usage report, first one day after start.
  isFatFS_ = false;
  localBackupUsageTimer_ = platform::Timer::repeating(
      platform::mainQueue(), env_.intervals.localBackupUsage,
      [service = seams_.periodicCheck] { service->uploadLocalBackupQuota(); });
  if (mLocalDBDateFormatter_) {
    const std::string stampPath = HVLocalizedString("LocalBackupUsedSpace");
    // A restart keeps the date of the last report, or the 10-day wait would restart with it.
    const std::optional<std::string> stamp =
        platform::text::startsWith(stampPath, "/") ? fileio::readFile(stampPath) : std::nullopt;
    if (platform::text::startsWith(stampPath, "/") &&
        (!stamp || !platform::parseDate(platform::text::trim(*stamp), "MM/dd/yyyy HH:mm:ss"))) {
      fileio::atomicWrite(stampPath, mLocalDBDateFormatter_->formatNow(), 0644);
    }
  }

  // 47-48. Image types, battery; the remote settings store; the fallback queue.
  mFileExtensions_.clear();
  for (const char* ext : kImageExtensions) mFileExtensions_.insert(ext);
  currentCapacity_.set("");
  isBatteryPresent_ = env_.batteryPresent ? env_.batteryPresent() : batteryInPowerSupplies();
  seams_.remoteManagement->setDaemonControllerInstance(*this);
  if (seams_.folderListing) seams_.remoteManagement->setFolderListingAnswerer(seams_.folderListing);
  notificationServerFallBackQueue_ = std::make_unique<platform::SerialQueue>("fallbackQueue");

  // 49-53. Deduplicating accounts; remote management and admin channels on global queues.
  StartEnumerationForDedupAccounts();
  platform::globalQueue().async([service = seams_.remoteManagement] { service->startRemoteManage(); });
  platform::globalQueue().async([service = seams_.remoteManagement] { service->startAdminChannel(); });

  // 54-56.
  const std::string adminConsoleLog = HVLocalizedString("AdminConsoleLog");
  if (text::startsWith(adminConsoleLog, "/") && fileio::exists(adminConsoleLog)) fileio::removeFile(adminConsoleLog);
  isBackupSetModified_ = false;
  const std::string oldDedupTrace = pathForApplicationFile(29);
  if (text::startsWith(oldDedupTrace, "/") && fileio::exists(oldDedupTrace)) fileio::removeFile(oldDedupTrace);
  tempPeriodicCleanupFilePath_.set("");
  filePendingForDelete_ = 0;
  backupWillRestart_ = false;
  checkForApplicationSupportFolders();
  updateSchedularPauseState();

  // 57-58. Continuous protection; the uninstall watcher.
  std::shared_ptr<CDPBackupController> cdp = seams_.fileWatching->makeCDPBackupController();
  setQarnCDPBackupController(cdp);
  if (cdp) {
    cdp->initializeCDPControllerForUser(gNuberoUserName_.get(), getConsoleUserName());
    daemonTrace("initializeCDPControllerForUser from awakefromnib");
    cdp->setDaemonController(*this);
  }
  seams_.fileWatching->launchUninstallWatcher();

  // 59-62.
  daemonTrace("End of awakeFromNib : Daemon");
  moveNuberoAppUninstaller();
  seams_.serverIndex->startAsyncServerDBDownload();
  seams_.serverIndex->startAccountDBDownloadTimer();
}

void NuberoDaemonController::loadAppFilePath() {
  applicationFilePathSchedulerProgress = pathForApplicationFile(63);
  applicationFilePathDaemonPreference = pathForApplicationFile(4);
  applicationFilePathLogoutState = pathForApplicationFile(88);
  applicationFilePathRoot = pathForApplicationFile(2);
  applicationFilePathLogsFolder = pathForApplicationFile(40);
  applicationFilePathSchedulerState = pathForApplicationFile(77);
  applicationFilePathUninstall = pathForApplicationFile(64);
  applicationFilePathSchedulerSettings = pathForApplicationFile(76);
  applicationFilePathStatus = pathForApplicationFile(20);
  applicationFilePathLDBFolder = pathForApplicationFile(78);
  applicationFilePathLDBBGFile = pathForApplicationFile(82);
  applicationFilePathMultiplePCState = pathForApplicationFile(21);
}

void NuberoDaemonController::removeThinClientDetailsPlist() {
  const std::string path = pathForApplicationFile(35);
  if (!path.empty() && fileio::exists(path)) fileio::removeFile(path);
}

void NuberoDaemonController::getMacUsers() {
  const std::vector<std::string> names = env_.localAccounts ? env_.localAccounts() : passwdAccounts();
  std::map<std::string, std::string> table;
  for (const std::string& name : names) {
    if (name.empty() || name[0] == '_' || name == "nobody" || name == "root" || name == "daemon") continue;
    std::optional<std::string> home = platform::hostpaths::homeForUser(name);
    if (!home || home->empty()) continue;
    table[*home] = name;
  }
  std::lock_guard lock(consoleMutex_);
  for (auto& [home, name] : table) homeDirProfile_[home] = name;
}

void NuberoDaemonController::deleteAPICallInfoFile() {
  for (const auto& [home, profile] : homeDirProfile()) {
    const std::string detailsPath = formatWithHomeAndUser(HVLocalizedString("LastUserLoginDetailsFilePath"), home, {});
    std::optional<Value> details = platform::plist::readFile(detailsPath, platform::safefile::kLoginDetailsMaxBytes);
    if (!details) continue;
    const Value& user = (*details)["Username"];
    if (!user.isString() || user.asString().empty()) continue;
    const std::string record = formatWithHomeAndUser(HVLocalizedString("UserGroupCallInfo"), home, user.asString());
    if (!record.empty() && fileio::exists(record)) fileio::removeFile(record);
  }
}

void NuberoDaemonController::moveBackupSetPlistFilesToPath(const std::string& path) {
  // The old place is the part from "Library" on, below the working folder: the desktop layout
  // of earlier versions. A deployment without it has nothing to move.
  const std::size_t at = path.find("Library");
  if (at == std::string::npos) return;
  const std::string old = path.substr(at);
  if (!fileio::exists(old)) return;
  if (platform::safefile::rename(old, path)) openToLocalUsers(path, false);
}

void NuberoDaemonController::truncateSessionLogs() {
  if (HVUtility::shouldRetainLogs()) return;
  static const char* const kLogs[] = {"InteractiveSessionLog", "OperationTraceFilePath",
                                      "SyncInteractiveSessionLogFilePath", "DaemonTraceFilePath",
                                      "DeduplicationTraceFilePath", "InteractiveTraceFilePath",
                                      "AppInterfaceTraceFilePath", "ScheduledBackupLog",
                                      "ScheduleTraceFilePath", "RemoteTraceFile"};
  constexpr std::uint64_t kLimit = 512001;
  constexpr std::size_t kKeep = 51200;
  for (const char* key : kLogs) {
    const std::string path = HVLocalizedString(key);
    std::optional<std::uint64_t> size = fileio::fileSize(path);
    if (!size || *size < kLimit) continue;
    std::optional<std::string> tail = HVUtility::dataWithContentsOfFile(path, *size - kKeep, kKeep);
    if (tail) platform::safefile::overwrite(path, *tail);
  }
}

void NuberoDaemonController::clearSchedulerBackupStatus() {
  auto dropKey = [](const std::string& path, const std::string& key) {
    if (path.empty() || !fileio::exists(path)) return;
    std::optional<Value> status = platform::plist::readFile(path);
    if (!status || !status->isDictionary() || !status->contains(key)) return;
    status->erase(key);
    platform::plist::writeFile(path, *status, platform::plist::Format::Xml, 0644);
  };
  dropKey(applicationFilePathStatus, "Schedule");
  if (!applicationFilePathStatus.empty()) {
    dropKey(text::deletingLastPathComponent(applicationFilePathStatus) + "/CDPbkpstat.plist", "CDP");
  }
}

void NuberoDaemonController::writeReatinOperationFile() {
  const std::string path = HVLocalizedString("RetainDetailsFile");
  if (!text::startsWith(path, "/") || fileio::exists(path)) return;
  const Value retain = Value::dictionary({{"ShouldRetainLogs", "0"}, {"ShouldRetainCoreOperationFiles", "0"}});
  const std::string folder = text::deletingLastPathComponent(path);
  if (!fileio::isDirectory(folder)) fileio::createDirectories(folder, 0755);
  // The users' programs change the choice; the folder stays the daemon's.
  if (platform::plist::writeFile(path, retain, platform::plist::Format::Xml, 0644)) openToLocalUsers(path, false);
}

void NuberoDaemonController::writeUserHomePath(const std::string& path) {
  if (applicationFilePathRoot.empty()) return;
  // Read by the peers, written by the daemon only.
  fileio::atomicWrite(applicationFilePathRoot + "/userhomePath.txt", path, 0644);
}

std::optional<std::string> NuberoDaemonController::userHomeDirectory() const {
  if (applicationFilePathRoot.empty()) return std::nullopt;
  return fileio::readFile(applicationFilePathRoot + "/userhomePath.txt", 1 << 16);
}

void NuberoDaemonController::StartEnumerationForDedupAccounts() {
  const std::string supportFolder = HVLocalizedString("ApplicationSupportFolderPath");
  const std::string detailsName = text::lastPathComponent(HVLocalizedString("LastUserLoginDetailsFilePath"));
  for (const auto& [home, profile] : homeDirProfile()) {
    const std::string candidate = text::format("%@%@/%@", {home, supportFolder, detailsName});
    std::optional<Value> details = platform::plist::readFile(candidate, platform::safefile::kLoginDetailsMaxBytes);
    if (!details || !(*details)["isQarn"].toBool()) continue;
    const Value& userValue = (*details)["Username"];
    if (!userValue.isString() || userValue.asString().empty()) continue;
    const std::string user = userValue.asString();
    if (!registry_.isDedupServerForUserName(user)) continue;
    platform::globalQueue().async(
        [service = seams_.serverIndex, details = *details, profile = profile] {
          service->performSyncCheck(details, profile);
        });
    seams_.serverIndex->getLastIndexAndUpdate(user, profile);
    seams_.enumeration->startEnumeration(
        Value::dictionary({{"Username", user}, {"Profile", profile}, {"BackupsetType", "Online"}}));
  }
}

void NuberoDaemonController::deleteTempFolders() {
  std::optional<Value> details = getActiveUserDetails();
  if (!details) return;
  const Value& user = (*details)["NuberoUsername"];
  if (!user.isString() || !text::isSafePathComponent(user.asString())) return;
  const std::string folder = text::format(HVLocalizedString("ThumbFolderPath"), {user.asString()});
  if (!text::startsWith(folder, "/")) return;
  std::error_code ec;
  std::vector<std::string> doomed;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find("Thumbs") != std::string::npos) doomed.push_back(entry.path().string());
  }
  for (const auto& path : doomed) fileio::removeAll(path);
}

std::optional<std::string> NuberoDaemonController::operationType(const std::string& code) const {
  auto it = mOperationTypeDict_.find(code);
  if (it == mOperationTypeDict_.end()) return std::nullopt;
  return it->second.asString();
}

bool NuberoDaemonController::isSupportedFileType(const std::string& path) const {
  std::string ext = text::pathExtension(path);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return mFileExtensions_.count(ext) > 0;
}

void NuberoDaemonController::setUserData(const platform::Value& details) {
  if (details["NuberoUsername"].isString()) {
    // Read from the console user's home: a name that is not one plain component names no one.
    const std::string& user = details["NuberoUsername"].asString();
    const bool plain = user.empty() || AccountNames::isPlain(user);
    if (!plain) daemonTrace("The last sign-in names a service user that is not one plain name");
    gNuberoUserName_.set(plain ? user : std::string());
  }
  if (details["HalvernUserName"].isString()) guserName_.set(details["HalvernUserName"].asString());
  if (details["UserAtServer"].isString()) gUserAtServer_.set(details["UserAtServer"].asString());
  if (details["serverName"].isString()) gServerName_.set(details["serverName"].asString());
  seams_.legacyRunner->setUserData(details);
}

void NuberoDaemonController::handleCancelBackupCommand() { seams_.legacyRunner->cancelBackupProcess(); }
void NuberoDaemonController::handleShowProgressCommand() { seams_.legacyRunner->showProgress(); }
