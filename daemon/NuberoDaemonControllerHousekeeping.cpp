// The controller's own threads, housekeeping, the stops other components ask for, and the stop
// on an uninstall request.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "daemon/NuberoDaemonController.h"
#include "foundation/accounts/QuotaDetailsFile.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/accounts/UserDS.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/FileIO.h"
#include "platform/Groups.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"

namespace {

namespace text = platform::text;
namespace fileio = platform::fileio;
using Value = platform::Value;

HVBackupProgressLogger& logger() { return HVBackupProgressLogger::progressLogger(); }
void daemonTrace(const std::string& line) { logger().logDaemonTrace(line, true); }

std::optional<std::string> realPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return std::nullopt;
  return std::string(buffer);
}

std::optional<std::string> linkTarget(const std::string& path) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

// The real user id of a process; none when it has gone.
std::optional<uid_t> realUid(const std::string& procEntry) {
  std::optional<std::string> status = fileio::readFile(procEntry + "/status", 1 << 16);
  if (!status) return std::nullopt;
  for (const std::string& line : text::split(*status, "\n")) {
    if (!text::startsWith(line, "Uid:")) continue;
    return static_cast<uid_t>(std::strtoul(line.c_str() + 4, nullptr, 10));
  }
  return std::nullopt;
}

// Creates a folder in a user's home as that user, missing parents too, never through a link.
void createFolderInHome(const std::string& folder, const std::string& home) {
  if (!text::startsWith(folder, home + "/")) return;
  platform::safefile::createFolders(folder, 0700);
}

}  // namespace

// ---- Threads ----

void NuberoDaemonController::startThreadTimer(std::unique_ptr<platform::ThreadQueue>& thread,
                                              std::shared_ptr<platform::Timer>& timer, const char* label,
                                              std::chrono::milliseconds interval, std::function<void()> firing) {
  if (thread) return;
  thread = std::make_unique<platform::ThreadQueue>(label);
  timer = platform::Timer::repeating(*thread, interval, std::move(firing));
}

void NuberoDaemonController::startCheckForUpdateTimer() {
  startThreadTimer(periodicCheckThread_, periodicCheckTimer_, "startCheckForUpdateTimer",
                   env_.intervals.periodicCheck, [this] { seams_.periodicCheck->checkForUpdate(*this); });
}

void NuberoDaemonController::checkForStopTransferTimer() {
  startThreadTimer(backupSetCheckThread_, backupSetCheckTimer_, "checkForStopTransferTimer",
                   env_.intervals.backupSetCheck, [this] {
                     seams_.sizeChecks->backupSetDidChange();
                     seams_.sizeChecks->localBackupSetDidChange();
                   });
}

void NuberoDaemonController::startPeriodicCleanupTimer() {
  startThreadTimer(periodicCleanupThread_, periodicCleanupTimer_, "startPeriodicCleanupTimer",
                   env_.intervals.periodicCleanup, [this] { seams_.indexDatabases->performPeriodicCleanupOperation(); });
}

void NuberoDaemonController::ConsoleUserDetector() {
  // The console user is watched by asking for it again at a short interval; the callback acts
  // only on a change.
  startThreadTimer(consoleUserThread_, consoleUserTimer_, "ConsoleUserDetector", env_.intervals.consoleUserPoll,
                   [this] { consoleUserCallback(); });
  // From here on every pass keeps its answer for the callers in between.
  consoleWatcherRunning_ = true;
  consoleUserThread_->async([this] {
    std::optional<std::string> current = refreshConsoleUserAnswer();
    std::lock_guard lock(consoleMutex_);
    mConsoleUserName_ = current;
  });
}

// ---- The uninstall stop ----

void NuberoDaemonController::checkKillForUninstall() {
  const std::string path = applicationFilePathUninstall;
  if (path.empty()) return;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  // The request stops the daemon: only one written by root counts. The file checked is the file
  // read: one descriptor for both.
  platform::fileio::UniqueFd fd = platform::safefile::openForReading(path);
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & S_IWOTH)) {
    daemonTrace("Ignoring an uninstall request file that root did not write: " + path);
    return;
  }
  const std::optional<std::string> bytes =
      platform::safefile::readOpenFile(fd.get(), platform::safefile::kPropertyListMaxBytes, path);
  std::optional<Value> request = bytes ? platform::plist::parse(*bytes) : std::nullopt;
  if (!request || !(*request)["KILLDAEMON"].toBool()) return;
  killPreviousHalvernSchRsyncExcutables();
  daemonTrace("cleanupLogFiles2");
  cleanupLogFiles();
  fileio::removeFile(path);
  exitProcess(0);
}

// ---- Support folders and log limits ----

void NuberoDaemonController::checkForApplicationSupportFolders() {
  const std::string root = applicationFilePathRoot;
  // What an older build left writable by group plomar (every account) is closed before the
  // folders are looked at: the state folder above the accounts' and the logs.
  for (const std::string& folder : {text::deletingLastPathComponent(root), applicationFilePathLogsFolder}) {
    if (text::startsWith(folder, "/") && folder.size() > 1 && fileio::isDirectory(folder)) closeTreeToOtherAccounts(folder);
  }
  if (text::startsWith(root, "/")) {
    if (!fileio::isDirectory(root)) {
      // On a fresh machine the state folder above it may not exist yet.
      fileio::createDirectories(text::deletingLastPathComponent(root), 0755);
      fileio::createDirectories(root, 0750);
    }
    openToLocalUsers(root, true);  // every account's folder, root's alone to add to
  }
  const std::optional<std::string> home = consoleHome();
  for (const std::string& folder : {text::standardizePath(pathForApplicationFile(3)), pathForApplicationFile(42),
                                    applicationFilePathLogsFolder}) {
    if (!text::startsWith(folder, "/")) continue;
    if (home && text::startsWith(folder, *home + "/")) {
      // In the console user's home: the user's own folder.
      createFolderInHome(folder, *home);
      continue;
    }
    if (!fileio::isDirectory(folder)) fileio::createDirectories(folder, 0750);
    openToLocalUsers(folder, true);
  }
  // The traces name every account's files: root's alone, also as an older build left them.
  closeTracesToOtherAccounts(applicationFilePathLogsFolder);
  // So is each service user's quota record an older build left readable by the group; the account
  // signed in on it reads the copy handed to it at its next ping.
  if (text::startsWith(root, "/")) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
      const std::string record = QuotaDetailsFile::pathForUser(entry.path().filename().string());
      if (record.empty() || !entry.is_directory(ec) || entry.is_symlink(ec)) continue;
      platform::safefile::Quiet quiet;  // most folders have no record
      platform::safefile::protectOwnItem(record, static_cast<gid_t>(-1), [](const struct stat& st) -> std::optional<unsigned> {
        if (!S_ISREG(st.st_mode)) return std::nullopt;
        return st.st_mode & 0600u;
      });
    }
  }
}

void NuberoDaemonController::closeTracesToOtherAccounts(const std::string& folder) {
  if (!text::startsWith(folder, "/") || folder.size() < 2) return;
  const platform::fileio::UniqueFd dir = platform::safefile::openFolder(folder);
  if (!dir.valid()) return;
  const int copy = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  DIR* list = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (!list) {
    if (copy >= 0) ::close(copy);
    return;
  }
  while (const dirent* entry = ::readdir(list)) {
    const std::string name = entry->d_name;
    struct stat st {};
    if (name == "." || name == ".." || ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) continue;
    platform::safefile::protectOwnItem(folder + "/" + name, static_cast<gid_t>(-1),
                                       [](const struct stat& now) -> std::optional<unsigned> {
                                         if (!S_ISREG(now.st_mode)) return std::nullopt;
                                         return now.st_mode & 0600u;
                                       });
  }
  ::closedir(list);
}

void NuberoDaemonController::cleanupLogFiles() {
  if (HVUtility::shouldRetainLogs()) return;
  struct Limit {
    int kind;
    std::uint64_t bytes;
  };
  static constexpr Limit kLimits[] = {{27, 204800}, {28, 204800}, {31, 204800}, {26, 102400},
                                      {0, 204800},  {24, 204800}, {25, 204800}};
  for (const Limit& limit : kLimits) {
    const std::string path = pathForApplicationFile(limit.kind);
    std::optional<std::uint64_t> size = fileio::fileSize(path);
    if (!size || *size <= limit.bytes) continue;
    if (limit.kind == 31) daemonTrace("Removing ScheduleBackupLog");
    fileio::removeFile(path);
  }
}

// ---- Kill sweeps ----

std::vector<pid_t> NuberoDaemonController::helperProcesses(const std::string& executable,
                                                           const std::optional<std::string>& requiredArgument,
                                                           const std::string& procRoot) {
  std::vector<pid_t> found;
  if (!text::startsWith(executable, "/")) return found;
  const std::string wanted = realPath(executable).value_or(executable);
  DIR* dir = ::opendir(procRoot.c_str());
  if (!dir) return found;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
    const std::string base = procRoot + "/" + entry->d_name;
    std::optional<std::string> exe = linkTarget(base + "/exe");
    if (!exe || *exe != wanted) continue;
    std::optional<uid_t> uid = realUid(base);
    if (!uid || *uid != 0) continue;
    if (requiredArgument) {
      std::optional<std::string> cmdline = fileio::readFile(base + "/cmdline", 1 << 20);
      if (!cmdline) continue;
      bool has = false;
      for (const std::string& arg : text::split(*cmdline, std::string_view("\0", 1))) has = has || arg == *requiredArgument;
      if (!has) continue;
    }
    found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return found;
}

void NuberoDaemonController::killHelperSweep(const std::string& executable,
                                             const std::optional<std::string>& requiredArgument) {
  for (pid_t pid : helperProcesses(executable, requiredArgument)) ::kill(pid, SIGKILL);
}

void NuberoDaemonController::killFileManagers() {
  const std::string helper = text::appendingPathComponent(platform::hostpaths::bundleResourcesDir(),
                                                          HVLocalizedString("FileManagerName"));
  for (int i = 0; i < 3; ++i) killHelperSweep(helper, std::nullopt);
  std::shared_ptr<SizeCalculator> foreground;
  {
    std::lock_guard lock(sharedMutex_);
    foreground = mSizeCalculator_;
  }
  if (foreground) killFileManagerWithProcessID(foreground->processIdentifier());
}

void NuberoDaemonController::killFileManagerWithProcessID(pid_t pid) {
  if (pid > 0) ::kill(pid, SIGKILL);
}

void NuberoDaemonController::killPreviousHalvernSchRsyncExcutables() {
  seams_.legacyRunner->stopRSyncOperation();
  // Tunnel helpers of scheduled jobs: the configured tunnel program, run by root with the
  // scheduler's own configuration file.
  const std::string tunnel = pathForApplicationFile(70);
  const std::string configuration = pathForApplicationFile(71);
  for (int i = 0; i < 5; ++i) killHelperSweep(tunnel, configuration);
}

void NuberoDaemonController::cleanExecutables() {
  killHelperSweep(pathForApplicationFile(70), pathForApplicationFile(71));
}

bool NuberoDaemonController::isApplicationRunning(const std::string& executable) const {
  return GetPIDForProcessName(executable.c_str()) != -1;
}

bool NuberoDaemonController::checkDedupStatusFromPlist() const {
  const std::string path = pathForApplicationFile(8);
  std::optional<Value> status = platform::plist::readFile(path);
  if (!status) return true;
  const Value& v = (*status)["EnumerationStatus"];
  return !(v.isString() && v.asString() == "0");
}

// ---- Stops other components ask for ----

void NuberoDaemonController::stopAllOperationsForUser(const std::string& user, const std::string& profile) {
  if (registry_.isDedupServerForUserName(user)) {
    if (auto controller = registry_.getEnumerationControllerForProfile(profile, user, "Online")) {
      registry_.RemoveTimerDataForProfile(profile);
      seams_.enumeration->stopEnumeration(controller);
      registry_.removeEnumerationControllerForProfile(profile, "Online");
    }
  }
  if (auto cdp = qarnCDPBackupController()) {
    if (cdp->hasRunningWatcher() && cdp->userName() == user && cdp->profileName() == profile) cdp->stopCDPController();
  }
  seams_.scheduleRunner->removeAllSchJobFromAllProfileForAUserFromPlist(user, profile);
  seams_.operationEntry->stopAllCoreOperationsForUser(user, profile);
}

void NuberoDaemonController::stopAllOperationOnMachineAdoptforUser(const std::string& user,
                                                                   const std::string& deviceId) {
  if (!text::isSafePathComponent(user)) return;
  std::string stored;
  if (std::optional<Value> info = platform::plist::readFile(text::format(HVLocalizedString("DeviceInfoPath"), {user}))) {
    stored = (*info)["device_id"].toString();
  }
  if (stored != deviceId) {
    daemonTrace("Device id doesn't match.Hence, not stopping channels");
    return;
  }
  daemonTrace(text::format("Removing all channels since the device ID:%@ adopted for user : %@ ", {deviceId, user}));
  platform::globalQueue().async([service = seams_.remoteManagement, user] {
    service->stopConnectedChannelForUser(user);
    service->stopAdminChannelForUser(user);
  });
  const std::string adoptStatus = text::format(HVLocalizedString("MachineAdoptStatus"), {user});
  if (text::startsWith(adoptStatus, "/") && !fileio::exists(adoptStatus)) {
    const std::string folder = text::deletingLastPathComponent(adoptStatus);
    if (!fileio::isDirectory(folder)) fileio::createDirectories(folder, 0755);
    platform::plist::writeFile(adoptStatus, Value::dictionary({{"IsMachineAdopted", "YES"}}),
                               platform::plist::Format::Xml, 0644);
    daemonTrace(text::format("MachineAdoptStatus file created for user : %@ ", {user}));
  }
  HVUtility::updateTrustInfoForUser(user, 0);
  seams_.serverIndex->cancelAllServerDBDownloadOperationForUserName(user);
  sendData(Value::dictionary({{"type", "logoutOnAdopt"}, {"data", Value::dictionary({{"UserName", user}})}}), 100,
           std::nullopt, user);
  daemonTrace(text::format("logoutOnAdopt message sent to App  for user : %@ ", {user}));
}

void NuberoDaemonController::stopLocalBackgroundSizeCalculator() {
  daemonTrace("stopLocalBackgroundSizeCalculator");
  seams_.sizeChecks->unscheduleSizeCalculation(true);
  std::shared_ptr<SizeCalculator> calculator;
  {
    std::lock_guard lock(sharedMutex_);
    calculator = mLocalBackgroundSizeCalculator_;
  }
  if (calculator && calculator->isCalculatingSize()) {
    calculator->setShouldStopSizeCalculation(true);
    killFileManagerWithProcessID(calculator->processIdentifier());
  }
}

void NuberoDaemonController::stopOnlineBackgroundSizeCalculator() {
  daemonTrace("stopOnlineBackgroundSizeCalculator");
  seams_.sizeChecks->unscheduleSizeCalculation(false);
  std::shared_ptr<SizeCalculator> calculator;
  {
    std::lock_guard lock(sharedMutex_);
    calculator = mBackgroundSizeCalculator_;
  }
  if (calculator && calculator->isCalculatingSize()) {
    calculator->setShouldStopSizeCalculation(true);
    killFileManagerWithProcessID(calculator->processIdentifier());
  }
}

void NuberoDaemonController::calculateSizeForJob(JobSizeRun run) {
  std::shared_ptr<SizeCalculator> calculator;
  {
    std::lock_guard lock(sharedMutex_);
    calculator = mSizeCalculator_;
  }
  if (!calculator || run.paths.empty()) return;
  // One run at a time: an earlier job's run would drop this request and take its results.
  if (calculator->isBackupSetSizeCalculationGoingOn()) calculator->setShouldStopSizeCalculation(true);
  calculator->setMIsLocalBackup(run.isLocalBackup);
  calculator->setMIsFat32(run.isLocalBackup && run.isFat32);
  calculator->setDelegateNames(run.user, run.profile);
  calculator->setResultHandlers(std::move(run.result), std::move(run.finished));
  calculator->calculateSizeForFilePaths(run.paths);
}

void NuberoDaemonController::stopJobSizeCalculation() {
  std::shared_ptr<SizeCalculator> calculator;
  {
    std::lock_guard lock(sharedMutex_);
    calculator = mSizeCalculator_;
  }
  if (calculator) calculator->setShouldStopSizeCalculation(true);
  killFileManagers();
}

void NuberoDaemonController::ArchiveCleanupDBRecreationComplete(const std::string& profile, const std::string& user,
                                                                bool success) {
  sendTCPToClientSpecifiedProfileWithData(
      Value::dictionary(
          {{"type", "ArchiveCleanupDBRecreationComplete"}, {"data", Value::dictionary({{"isSuccessFull", success}})}}),
      0, profile, user);
  daemonTrace("ArchiveCleanupDBRecreationComplete");
  registry_.RemoveArchiveCleanupDBRecreateControllerForProfile(profile, user);
}

void NuberoDaemonController::moveNuberoAppUninstaller() {
  // Installed by the package manager here, the uninstaller has no application bundle to be
  // copied out of, so there is nothing to copy.
  std::call_once(uninstallerOnce_, [] {});
}

// ---- Full disk access ----

namespace {

// The platform's full-disk-access permission has no meaning on this system; what stands for it is
// whether the daemon can list the profile's home (a home on a network mount that squashes root,
// or with an access rule against root, is not readable). Without a profile: "YES".
std::string daemonFullDiskAccess(const std::string& profile = {}) {
  if (profile.empty() || !platform::text::isSafePathComponent(profile)) return "YES";
  const std::optional<std::string> home = platform::hostpaths::homeForUser(profile);
  if (!home) return "YES";
  const int fd = ::open(home->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return "NO";
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return "NO";
  }
  errno = 0;
  const bool readable = ::readdir(dir) != nullptr || errno == 0;
  ::closedir(dir);
  return readable ? "YES" : "NO";
}

}  // namespace

void NuberoDaemonController::CheckFullDiskAccessPermissionOfDaemon(const platform::Value& data) {
  logger().logAppInterfaceTrace("Recived FullDiskAccess message in Daemon", true);
  const Value message = Value::dictionary(
      {{"type", "FullDiskAccessCheck"}, {"data", Value::dictionary({{"IsDaemonFullDiskAccess", daemonFullDiskAccess()}})}});
  logger().logAppInterfaceTrace("Sent FullDiskAccess message Daemon to Drive", true);
  const std::string profile = data["profileName"].asString();
  const std::string user = data["nuberoUserName"].asString();
  sendTCPToClientSpecifiedProfileWithData(message, 100, profile, user);
  sendData(message, 100, std::nullopt, user);
}

void NuberoDaemonController::senndFDAMessageToMonitor(const platform::Value& data) {
  logger().logAppInterfaceTrace("Recived FullDiskAccess message in Daemon", true);
  const Value message = Value::dictionary(
      {{"type", "FDAMessage"},
       {"data", Value::dictionary({{"IsDaemonFullDiskAccess", daemonFullDiskAccess(data["profileName"].asString())}})}});
  logger().logAppInterfaceTrace("Sent FullDiskAccess message Daemon to Drive", true);
  sendTCPToClientSpecifiedProfileWithData(message, 100, data["profileName"].asString(),
                                          data["nuberoUserName"].asString());
  sendData(message, 48, std::nullopt);
}
