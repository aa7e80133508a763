#pragma once
// What the daemon controller calls of the subsystems that stand beside it: the operation
// coordinator, the schedule runner, the index databases, file watching and continuous
// protection, remote management, enumeration, the size checks, the periodic check, the server
// index downloads, the account helpers and the older in-daemon job runner.
//
// Each service is an abstract class whose members all have a default body: the default does
// nothing but report, once per operation, "<Service>.<operation> is not available in this
// build" to the daemon trace. The subsystem that provides a service derives from it and is
// registered in DaemonSeams before start-up. Tests register recording fakes, or watch every call
// that reaches a default body through setObserver().

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/accounts/UserDSSeams.h"
#include "platform/Value.h"

class NuberoDaemonController;

namespace daemonseams {

// Reports one call that reached a default body: the observer (when set) sees every call, the
// daemon trace the first call of each operation.
void unavailable(std::string_view service, std::string_view operation);
// Tests: sees "<Service>.<operation>" for every call that reached a default body (any thread).
// Returns once no call of the observer it replaces is still running.
void setObserver(std::function<void(const std::string&)> observer);

}  // namespace daemonseams

#define PLOMAR_SEAM(service, op) ::daemonseams::unavailable(service, op)

// Operation coordination (core operations).
class CoordinatorService {
 public:
  virtual ~CoordinatorService() = default;
  virtual void setDaemonController(NuberoDaemonController&) { PLOMAR_SEAM("Coordinator", "setDaemonController"); }
  enum class PowerEvent { WillSleep, DidWake };
  virtual void manageSystemSleepForCoreOperations(PowerEvent) {
    PLOMAR_SEAM("Coordinator", "manageSystemSleepForCoreOperationsForNotification");
  }
  // Sent to every running operation controller that takes part in unmount notices.
  virtual void volumeUnmountNotificationForVolumeName(const std::string&) {
    PLOMAR_SEAM("Coordinator", "volumeUnmountNotificationForVolumeName");
  }
  // A running operation of the user of that type's kind (0-1 backup, 2-3 restore).
  virtual bool doesOperationExistForUser(const std::string&, int /*operationType*/) {
    PLOMAR_SEAM("Coordinator", "doesOperationExistForUser");
    return false;
  }
  // {"profile", "startType", "detailedType"} of that operation (for trace lines).
  virtual platform::Value getDetailsOfOngoingOperationForUser(const std::string&, int /*operationType*/) {
    PLOMAR_SEAM("Coordinator", "getDetailsOfOngoingOperationForUser");
    return platform::Value::dictionary();
  }
  // Arms a wake of the machine at the date; true when accepted.
  virtual bool didWakeSystemOnDate(const platform::Date&) {
    PLOMAR_SEAM("Coordinator", "didWakeSystemOnDate");
    return false;
  }
};

// The schedule runner and its store.
class ScheduleRunnerService {
 public:
  virtual ~ScheduleRunnerService() = default;
  virtual void inititalizeScheduler() { PLOMAR_SEAM("ScheduleRunner", "inititalizeScheduler"); }
  // Starts the schedule watcher thread.
  virtual void startScheduleWatching() { PLOMAR_SEAM("ScheduleRunner", "startScheduleWatching"); }
  virtual void setDaemonController(NuberoDaemonController&) { PLOMAR_SEAM("ScheduleRunner", "setDaemonController"); }
  virtual void removeAllSchJobFromAllProfileForAUserFromPlist(const std::string&, const std::string&) {
    PLOMAR_SEAM("ScheduleRunner", "removeAllSchJobFromAllProfileForAUserFromPlist");
  }
  virtual std::optional<platform::Date> currentConsideredScheduleTime() {
    PLOMAR_SEAM("ScheduleRunner", "currentConsideredScheduleItem");
    return std::nullopt;
  }
  // The coordinator's three calls at the end of a scheduled job, in this order.
  virtual void resetSchedulerPlistAfterScheduleOperationWithDetails(const platform::Value&) {
    PLOMAR_SEAM("ScheduleRunner", "resetSchedulerPlistAfterScheduleOperationWithDetails");
  }
  virtual void scheduleOperationCompletedWithDetails(const platform::Value&) {
    PLOMAR_SEAM("ScheduleRunner", "scheduleOperationCompletedWithDetails");
  }
  virtual void resetSchedulerFlagOnScheduleOperationCompletion() {
    PLOMAR_SEAM("ScheduleRunner", "resetSchedulerFlagOnScheduleOperationCompletion");
  }
  // The coordinator's sleep and wake questions.
  virtual bool shouldPreventSystemSleepForOngoingScheduleOperation() { return false; }
  virtual void wakeSystemForUpcomingScheduleOperation() {
    PLOMAR_SEAM("ScheduleRunner", "wakeSystemForUpcomingScheduleOperation");
  }
  virtual void resetScheduledSleep() { PLOMAR_SEAM("ScheduleRunner", "resetScheduledSleep"); }
  virtual bool isOnlineScheduleBackupRunningForUSer(const std::string&, const std::string&) { return false; }
};

// Index databases, destination indexes and cleanup.
class IndexDatabaseService {
 public:
  virtual ~IndexDatabaseService() = default;
  virtual void createCommonDatabaseHandler() { PLOMAR_SEAM("IndexDatabases", "DataBaseWrapper"); }
  virtual void initLDB() { PLOMAR_SEAM("IndexDatabases", "initLDB"); }
  virtual void performPeriodicCleanupOperation() { PLOMAR_SEAM("IndexDatabases", "performPeriodicCleanupOperation"); }
  virtual void deleteRecordInLocalDB(const platform::Value&) { PLOMAR_SEAM("IndexDatabases", "deleteRecordInLocalDB"); }
  // Queues the user for an index update after a backup ("bckp"); no set: the user's backup set
  // file in the profile's home.
  virtual void notifyDaemonWithOpCode(const std::string& /*opCode*/,
                                      const std::optional<std::vector<std::string>>& /*backupSet*/,
                                      const std::string& /*user*/, const std::string& /*profile*/) {
    PLOMAR_SEAM("IndexDatabases", "notifyDaemonWithOpCode");
  }
  virtual void removeEntriesFromIbfileCleanupAfterRestoreDelete(const std::string&, const std::string&) {
    PLOMAR_SEAM("IndexDatabases", "removeEntriesFromIbfile_cleanupAfterRestoreDeleteForUser");
  }
  // Creates and starts a rebuild of the archive-cleanup database; the controller registers what
  // comes back. Nothing when no rebuild can be made.
  virtual std::shared_ptr<ArchiveCleanupDBRecreate> startArchiveCleanupDBRecreation(const platform::Value&,
                                                                                    NuberoDaemonController&) {
    PLOMAR_SEAM("IndexDatabases", "ArchiveCleanupDBRecreateController");
    return nullptr;
  }
};

// Backup-set databases (the registry keeps one controller per account and profile).
class BackupSetDatabaseService {
 public:
  virtual ~BackupSetDatabaseService() = default;
  virtual void copyMainDBToCacheDB(const std::shared_ptr<BackupSetDatabaseController>&) {
    PLOMAR_SEAM("BackupSetDatabase", "copyMainDBToCacheDB");
  }
};

// The continuous-protection controller of one account and profile.
class CDPBackupController {
 public:
  virtual ~CDPBackupController() = default;
  virtual void initializeCDPControllerForUser(const std::string&, const std::string&) {
    PLOMAR_SEAM("ContinuousProtection", "initializeCDPControllerForUser");
  }
  virtual void setDaemonController(NuberoDaemonController&) { PLOMAR_SEAM("ContinuousProtection", "setDaemonController"); }
  virtual std::string userName() const { return {}; }
  virtual std::string profileName() const { return {}; }
  virtual bool isCDPRunning() const { return false; }
  // True while its file watcher runs (cdpController is set).
  virtual bool hasRunningWatcher() const { return false; }
  virtual void stopCDPController() { PLOMAR_SEAM("ContinuousProtection", "stopCDPController"); }
  virtual void receivedCDPUpdateMessageWithDetails(const platform::Value&) {
    PLOMAR_SEAM("ContinuousProtection", "receivedCDPUpdateMessageWithDetails");
  }
  virtual void changeBackupSetArray() { PLOMAR_SEAM("ContinuousProtection", "changeBackupSetArray"); }
  // The exclusion rules changed while it runs.
  virtual void excludeChanged() { PLOMAR_SEAM("ContinuousProtection", "excludeChanged"); }
  // The backup set it protects.
  virtual std::vector<std::string> backupSetArray() const { return {}; }
  virtual void timerCallForInitilazeCDP(const platform::Value&) {
    PLOMAR_SEAM("ContinuousProtection", "timerCallForInitilazeCDP");
  }
  // A volume was mounted or unmounted: watches of backup-set items on it are made again.
  virtual void volumeChanged(const std::string&) { PLOMAR_SEAM("ContinuousProtection", "volumeChanged"); }
  // A protection backup it asked for has ended (`succeeded`), or was refused (false); `request`
  // is the request it made.
  virtual void cdpBackupDidEnd(const platform::Value&, bool) { PLOMAR_SEAM("ContinuousProtection", "cdpBackupDidEnd"); }
};

// A backup-set size calculator.
class SizeCalculator {
 public:
  virtual ~SizeCalculator() = default;
  virtual bool isCalculatingSize() const { return false; }
  // Stops a run; blocks its caller for a while (3 seconds in the calculator).
  virtual void setShouldStopSizeCalculation(bool) { PLOMAR_SEAM("SizeCalculator", "setShouldStopSizeCalculation"); }
  virtual int processIdentifier() const { return -1; }
  // For the background size checks: a run over these items, with the exclusion rules of (user,
  // profile) prepared first when asked.
  virtual void initializeExcludeControllerWithUserName(const std::string&, const std::string&) {}
  virtual void calculateSizeForFilePaths(const std::vector<std::string>&) {
    PLOMAR_SEAM("SizeCalculator", "calculateSizeForFilePaths");
  }
  virtual bool isBackupSetSizeCalculationGoingOn() const { return false; }
  virtual void setShouldOnlineBackupsetChanged(bool) {}
  virtual void setShouldLocalBackupsetChanged(bool) {}
  // The local destination is a FAT32 volume: files of 4 GiB or more cannot go there.
  virtual void setMIsFat32(bool) {}
  // The run measures for the local backup set (the FAT32 rule applies only there).
  virtual void setMIsLocalBackup(bool) {}
  // The foreground calculator's results, for the job that asked (the controller is its delegate):
  // each measured entry (path, bytes, file count, readable by the account), then the run's end.
  using SizeResult = std::function<void(const std::string&, std::int64_t, std::int64_t, bool)>;
  virtual void setResultHandlers(SizeResult, std::function<void()>) {}
  // Its delegate's names (account and console account) and display flag.
  virtual void setDelegateNames(const std::string& /*user*/, const std::string& /*consoleUser*/) {}
  virtual bool shouldCalculateSizeForUIDisplay() const { return false; }
  virtual void setShouldCalculateSizeForUIDisplay(bool) {}
};

// File watching, continuous protection, size calculators and the uninstall watcher.
class FileWatchingService {
 public:
  virtual ~FileWatchingService() = default;
  virtual std::shared_ptr<CDPBackupController> makeCDPBackupController() {
    PLOMAR_SEAM("FileWatching", "NuberoQarnCDPBackupController");
    return std::make_shared<CDPBackupController>();
  }
  enum class CalculatorKind { Foreground, OnlineBackground, LocalBackground };
  // `launchPath` is the size helper executable; `shell` the shell its children use.
  virtual std::shared_ptr<SizeCalculator> makeSizeCalculator(CalculatorKind, const std::string& /*launchPath*/,
                                                             const std::string& /*shell*/, NuberoDaemonController&) {
    PLOMAR_SEAM("FileWatching", "NBSizeCalculator");
    return std::make_shared<SizeCalculator>();
  }
  virtual void launchUninstallWatcher() { PLOMAR_SEAM("FileWatching", "NuberoAutoUnistaller.launchWather"); }
  // The desktop application started ("desktopAppStarted"): its announcement on the local link.
  virtual void desktopAppStarted() { PLOMAR_SEAM("FileWatching", "NuberoAutoUnistaller.CheckLogedInUserChanged"); }
};

// Remote management, admin channels and the remote settings store.
// One dashboard tree-view request for a local restore, and its answerer (item lines, JSON, or
// "ERROR"), which the daemon hands to remote management at start-up.
struct FolderListingRequest {
  std::string profileName;
  std::string userName;
  std::string folder;  // the request's "name"; "root" for the top
  bool pollingFlow = true;
};
using FolderListingAnswerer = std::function<std::string(const FolderListingRequest&)>;

class RemoteManagementService {
 public:
  virtual ~RemoteManagementService() = default;
  // The answerer of the dashboard's folder-listing requests.
  virtual void setFolderListingAnswerer(FolderListingAnswerer) {
    PLOMAR_SEAM("RemoteManagement", "setFolderListingAnswerer");
  }
  virtual void setDaemonControllerInstance(NuberoDaemonController&) {
    PLOMAR_SEAM("RemoteManagement", "setDaemonControllerInstance");
  }
  // Long-running; the controller calls them on a global queue.
  virtual void startRemoteManage() { PLOMAR_SEAM("RemoteManagement", "startRemoteManage"); }
  virtual void startAdminChannel() { PLOMAR_SEAM("RemoteManagement", "startAdminChannel"); }
  virtual void receiveWakeNotification() { PLOMAR_SEAM("RemoteManagement", "receiveWakeNotification"); }
  virtual void receiveSleepNotification() { PLOMAR_SEAM("RemoteManagement", "receiveSleepNotification"); }
  // The observer of the in-process "NetworkReachability" notification ({"Rechability": flag}).
  virtual void networkReachability(const platform::Value&) { PLOMAR_SEAM("RemoteManagement", "networkReachability"); }
  virtual void stopConnectedChannelForUser(const std::string&) {
    PLOMAR_SEAM("RemoteManagement", "stopConnectedChannelForUser");
  }
  virtual void stopAdminChannelForUser(const std::string&) { PLOMAR_SEAM("RemoteManagement", "stopAdminChannelForUser"); }
  virtual void stopPropagationChannelforUser(const std::string&, const std::string&) {
    PLOMAR_SEAM("RemoteManagement", "stopPropagationChannelforUser");
  }
  virtual void resetRemoteOnLoginForUser(const std::string&, const std::string&) {
    PLOMAR_SEAM("RemoteManagement", "resetRemoteOnLoginForUser");
  }
  virtual void pullLockDetailsForUser(const std::string&, const std::string&) {
    PLOMAR_SEAM("RemoteManagement", "pullLockDetailsForUser");
  }
  virtual void resetAdminChannelForAdmin(const std::string&, const std::string&, const std::string&) {
    PLOMAR_SEAM("RemoteManagement", "resetAdminChannelForAdmin");
  }
  virtual void stopAndStartAdminChannelforUser(const std::string&, const std::string&,
                                               const std::optional<std::string>&) {
    PLOMAR_SEAM("RemoteManagement", "stopAndStartAdminChannelforUser");
  }
  virtual void sendLastActivityStatusNotification(const std::optional<std::string>&, const std::string&,
                                                  const std::string&) {
    PLOMAR_SEAM("RemoteManagement", "sendLastActivityStatusNotificationWithErrorString");
  }
  virtual void removeAllSettingFilesForUser(const std::string&, bool) {
    PLOMAR_SEAM("RemoteManagement", "removeAllSettingFilesForUser");
  }
  virtual void invokeConnectedChannels(const std::shared_ptr<RemoteSession>&, const platform::Value&) {
    PLOMAR_SEAM("RemoteManagement", "invokeConnectedChannels");
  }
  // New remote-management addresses of a profile's last-login details.
  virtual void checkForRemoteManageIpChangeWithUserInfo(const platform::Value&, const std::string&) {
    PLOMAR_SEAM("RemoteManagement", "checkForRemoteManageIpChangeWithUserInfo");
  }
  // The backup-set size details of a profile for the dashboard (online or local set); no
  // details with `shouldUpdateDB` asks it to read the sizes again.
  virtual void updateBackupSetSizeDetailsForBackupType(bool /*online*/, const std::string& /*user*/,
                                                       const std::string& /*profile*/, const platform::Value& /*details*/,
                                                       bool /*shouldUpdateDB*/) {
    PLOMAR_SEAM("RemoteManagement", "updateBackupSetSizeDetailsForBackupType");
  }
  // The service user a profile's remote session serves ("" when unknown).
  virtual std::string sessionUserName(const std::shared_ptr<RemoteSession>&) { return {}; }
  // The operations of the admin-console queue, with their parent account and server.
  struct AdminConsoleOperation {
    std::string parentAccountName;
    std::string serverIP;
  };
  virtual std::vector<AdminConsoleOperation> adminConsoleOperations() { return {}; }
  // In-process notifications ("logOperationStatus") for the remote sessions.
  virtual void postNotification(const std::string&, const platform::Value&) {
    PLOMAR_SEAM("RemoteManagement", "logOperationStatus");
  }
};

// Backup-set enumeration and the peers' enumeration and database requests.
class EnumerationService {
 public:
  virtual ~EnumerationService() = default;
  // The controller that carries the enumeration's messages to the peers.
  virtual void setDaemonController(NuberoDaemonController&) {}
  // Stops the profile's walk, empties its table and starts a new walk: why it could not, nothing
  // once the walk has started (or one that counts is already there).
  virtual std::optional<std::string> startEnumeration(const platform::Value&) {
    PLOMAR_SEAM("Enumeration", "startEnumeration");
    return std::string("the backup-set enumeration is not available");
  }
  virtual void insertFilesDB(const platform::Value&) { PLOMAR_SEAM("Enumeration", "insertFilesDB"); }
  virtual void deleteOperation(const platform::Value&) { PLOMAR_SEAM("Enumeration", "DeleteOperation"); }
  virtual void excludeChanged(const platform::Value&) { PLOMAR_SEAM("Enumeration", "ExcludeChanged"); }
  virtual void enumerationNowFromSetting(const std::string&, const std::string&) {
    PLOMAR_SEAM("Enumeration", "enumerationNowFromSetting");
  }
  virtual void updateCacheDBSkip(const std::string&, const std::string&) {
    PLOMAR_SEAM("Enumeration", "updateCacheDBSkip");
  }
  // The scheduled verification check of the periodic pass.
  virtual void checkForEnumeration() { PLOMAR_SEAM("Enumeration", "checkForEnumeration"); }
  // A walk of the online set for every profile signed in with the account.
  virtual void reStartEnumerationForUser(const std::string&) {
    PLOMAR_SEAM("Enumeration", "reStartEnumerationForUser");
  }
  virtual void updateUI(const platform::Value&) { PLOMAR_SEAM("Enumeration", "updateUI"); }
  // "scanningStatus" to the profile's application: "start", "stop" with `stop`, "dbCleaning"
  // with `isDBUpdate`.
  virtual void sendScanningStatus(const std::string& /*backupsetType*/, const std::string& /*profile*/,
                                  const std::string& /*user*/, bool /*stop*/, bool /*isDBUpdate*/) {
    PLOMAR_SEAM("Enumeration", "sendScanningStatus");
  }
  virtual void updateFileDetailsClient(const std::string& /*profile*/, const std::string& /*user*/,
                                       const std::string& /*backupsetType*/, bool /*isCDP*/) {
    PLOMAR_SEAM("Enumeration", "updateFileDetailsClient");
  }
  // Operations of one enumeration controller of the registry.
  virtual void stopEnumeration(const std::shared_ptr<EnumerationController>&) {
    PLOMAR_SEAM("Enumeration", "stopEnumeration");
  }
  virtual void volumeMounted(const std::shared_ptr<EnumerationController>&, const std::string&) {
    PLOMAR_SEAM("Enumeration", "volumeMounted");
  }
  virtual void volumeUnmounted(const std::shared_ptr<EnumerationController>&, const std::string&) {
    PLOMAR_SEAM("Enumeration", "volumeUnmounted");
  }
  virtual void sendCurrentFileCountAndSizeToClient(const std::shared_ptr<EnumerationController>&) {
    PLOMAR_SEAM("Enumeration", "sendCurrentFileCountAndSizeToClient");
  }
  virtual bool isCDPEnumerationRunning(const std::shared_ptr<EnumerationController>&) { return false; }
  // The registered controller of user, profile and type: whether it walks, and its checksum
  // creation state (false and 0 without one).
  virtual bool isEnumerationInProgressForUser(const std::string&, const std::string&, const std::string&) {
    return false;
  }
  virtual int isChecksumInsertionInProgressForUser(const std::string&, const std::string&, const std::string&) {
    return 0;
  }
};

// The operation entry: starts, stops and queries of core operations.
class OperationEntryService {
 public:
  virtual ~OperationEntryService() = default;
  // False when the request pauses, resumes or stops and no operation of its kind runs for its
  // service user: nothing was done, and its sender is told so.
  virtual bool receivedCoreOperationMessageWithDetails(const platform::Value&) {
    PLOMAR_SEAM("OperationEntry", "receivedCoreOperationMessageWithDetails");
    return true;
  }
  virtual void bandwidthThrottleChanged(const platform::Value&) {
    PLOMAR_SEAM("OperationEntry", "bandwidthThrottleChanged");
  }
  virtual void sendProgressForOngoingCoreOperationToUser(const std::string&, const std::string&) {
    PLOMAR_SEAM("OperationEntry", "sendProgressForOngoingCoreOperationToUser");
  }
  virtual void stopAllCoreOperationsForUser(const std::string&, const std::string&) {
    PLOMAR_SEAM("OperationEntry", "stopAllCoreOperationsForUser");
  }
  virtual void stopBackupAndRestartEnumerationAndBackupWithDetails(const platform::Value&) {
    PLOMAR_SEAM("OperationEntry", "stopBackupAndRestartEnumerationAndBackupWithDetails");
  }
  virtual void updateBandwidthThrottleAfterSystemIdleForAllCurrentBackupOperation() {
    PLOMAR_SEAM("OperationEntry", "updateBandwidthThrottleAfterSystemIdleForAllCurrentBackupOperation");
  }
  // The schedule runner's requests.
  virtual void startScheduleOperationWithDetails(const platform::Value&) {
    PLOMAR_SEAM("OperationEntry", "startScheduleOperationWithDetails");
  }
  virtual void stopOperationForOpDetails(const platform::Value&, int /*cancellationType*/) {
    PLOMAR_SEAM("OperationEntry", "stopOperationForOpDetails");
  }
  // A continuous-protection backup request; true once it was accepted (the caller keeps the
  // paths pending until then).
  virtual bool startCDPBackupOperationWithDetails(const platform::Value&) {
    PLOMAR_SEAM("OperationEntry", "startCDPBackupOperationWithDetails");
    return false;
  }
  virtual bool isQarnCDPBackupRunning(const platform::Value&) { return false; }
  virtual void stopQarnCDPBackupOperationWithDetails(const platform::Value&) {
    PLOMAR_SEAM("OperationEntry", "stopQarnCDPBackupOperationWithDetails");
  }
};

// Backup-set size checks.
class SizeCheckService {
 public:
  virtual ~SizeCheckService() = default;
  // The online and local background calculators, given once at start-up.
  virtual void useSizeCalculators(NuberoDaemonController&, std::shared_ptr<SizeCalculator>,
                                  std::shared_ptr<SizeCalculator>) {}
  virtual void reStartSizeCalacualtion(bool) { PLOMAR_SEAM("SizeChecks", "reStartSizeCalacualtion"); }
  virtual void backupSetDidChange() { PLOMAR_SEAM("SizeChecks", "backupSetDidChange"); }
  virtual void localBackupSetDidChange() { PLOMAR_SEAM("SizeChecks", "localBackupSetDidChange"); }
  virtual void unscheduleSizeCalculation(bool) { PLOMAR_SEAM("SizeChecks", "unscheduleSizeCalculation"); }
  // "BackupSetChanged": the online (false) or local (true) backup set changed.
  virtual void markBackupSetChanged(bool) { PLOMAR_SEAM("SizeChecks", "setShouldBackupsetChanged"); }
  virtual void calculateSize(const std::string&) { PLOMAR_SEAM("SizeChecks", "CalculateSize"); }
  virtual void stopSizeCalculation(const platform::Value&) { PLOMAR_SEAM("SizeChecks", "StopSizeCalculation"); }
  virtual void StopSizeCalculationOfUIDisplay() { PLOMAR_SEAM("SizeChecks", "StopSizeCalculationOfUIDisplay"); }
};

// The periodic check, update installation and local-backup usage report.
class PeriodicCheckService {
 public:
  virtual ~PeriodicCheckService() = default;
  // One 30-second round; the round ends with the uninstall check.
  virtual void checkForUpdate(NuberoDaemonController& controller);
  virtual void uploadLocalBackupQuota() { PLOMAR_SEAM("PeriodicCheck", "uploadLocalBackupQuota"); }
  // The size query of the profile's local backup (with a user: only when the profile is signed
  // in with that account); returns at once.
  virtual void uploadLocalBackupQuotaForUser(const std::optional<std::string>& /*user*/, const std::string& /*profile*/) {
    PLOMAR_SEAM("PeriodicCheck", "uploadLocalBackupQuotaForUser");
  }
};

// Backup timers.
class BackupTimerService {
 public:
  virtual ~BackupTimerService() = default;
  virtual void initiateBackupTimer(const platform::Value&) { PLOMAR_SEAM("BackupTimers", "initiateBackupTimer"); }
  // Whether the profile's backup timer runs.
  virtual bool validateBackupTimer(const std::string&) {
    PLOMAR_SEAM("BackupTimers", "validateBackupTimer");
    return false;
  }
};

// Server index downloads and deduplication state.
class ServerIndexService {
 public:
  virtual ~ServerIndexService() = default;
  virtual void startAsyncServerDBDownload() { PLOMAR_SEAM("ServerIndex", "startAsyncServerDBDownload"); }
  virtual void startAccountDBDownloadTimer() { PLOMAR_SEAM("ServerIndex", "startAccountDBDownloadTimer"); }
  virtual void performSyncCheck(const platform::Value&, const std::string&) {
    PLOMAR_SEAM("ServerIndex", "performSyncCheck");
  }
  virtual void getLastIndexAndUpdate(const std::string&, const std::string&) {
    PLOMAR_SEAM("ServerIndex", "getLastIndexAndUpdate");
  }
  virtual void callForPerformSyncCheck(const platform::Value&) { PLOMAR_SEAM("ServerIndex", "callForPerformSyncCheck"); }
  virtual void deduplicationCheckMethodWithDetails(const platform::Value&) {
    PLOMAR_SEAM("ServerIndex", "deduplicationCheckMethodWithDetails");
  }
  virtual void cancelAllServerDBDownloadOperationForUserName(const std::string&) {
    PLOMAR_SEAM("ServerIndex", "cancelAllServerDBDownloadOperationForUserName");
  }
  // A backup of the profile ended: the repository index is downloaded again.
  virtual void recreateRepoDBPostBackupCompletionWithProfile(const std::string&) {
    PLOMAR_SEAM("ServerIndex", "recreateRepoDBPostBackupCompletionWithProfile");
  }
  // The profile adopted another computer's backup: the user's index mirrors are downloaded again.
  virtual void rebuildIndexMirrorsAfterAdoption(const std::string&, const std::string&) {
    PLOMAR_SEAM("ServerIndex", "rebuildIndexMirrorsAfterAdoption");
  }
};

// Account, web and message helpers.
class AccountHelperService {
 public:
  virtual ~AccountHelperService() = default;
  // A last-login details dictionary that holds a usable account.
  virtual bool validateUser(const platform::Value&) {
    PLOMAR_SEAM("AccountHelpers", "validateUser");
    return false;
  }
  virtual void saveRootDeviceInfo(const platform::Value&) { PLOMAR_SEAM("AccountHelpers", "SaveRootDeviceInfo"); }
  virtual void archiveCleanup(const platform::Value&) { PLOMAR_SEAM("AccountHelpers", "ArchiveCleanup"); }
  virtual void resetBackupStatus(const platform::Value&) { PLOMAR_SEAM("AccountHelpers", "ResetBackupStatus"); }
  virtual void stopSync(const platform::Value&) { PLOMAR_SEAM("AccountHelpers", "StopSync"); }
  virtual void stopLocalBackupAndRestartOnlineBackup(const platform::Value&) {
    PLOMAR_SEAM("AccountHelpers", "StopLocalBackupAndRestartOnlineBackup");
  }
};

// The older in-daemon job runner and its older-style requests.
class LegacyRunnerService {
 public:
  virtual ~LegacyRunnerService() = default;
  // Gives the runner's own fields their initial values.
  virtual void initializeLegacyFields() { PLOMAR_SEAM("LegacyRunner", "initializeLegacyFields"); }
  // The current account was loaded from these last-login details (the controller keeps the
  // names, passwords and servers); the runner refreshes its sync-status display.
  virtual void setUserData(const platform::Value&) { PLOMAR_SEAM("LegacyRunner", "setUserData"); }
  virtual void stopRSyncOperation() { PLOMAR_SEAM("LegacyRunner", "stopRSyncOperation"); }
  virtual void releaseRequiredDictionaryForBackup() {
    PLOMAR_SEAM("LegacyRunner", "releaseRequiredDictionaryForBackup");
  }
  virtual void deleteProcessFilesForAllAccounts() { PLOMAR_SEAM("LegacyRunner", "deleteProcessFilesForAllAccounts"); }
  virtual void bandwidthThrottleVaclueChange(const platform::Value&) {
    PLOMAR_SEAM("LegacyRunner", "bandwidthThrottleVaclueChange");
  }
  virtual void checkForBackup(const platform::Value&) { PLOMAR_SEAM("LegacyRunner", "checkForBackup"); }
  virtual void UserpauseState(const std::string&) { PLOMAR_SEAM("LegacyRunner", "UserpauseState"); }
  virtual void UserRetryState(const std::string&) { PLOMAR_SEAM("LegacyRunner", "UserRetryState"); }
  virtual void cancelBackupProcess() { PLOMAR_SEAM("LegacyRunner", "cancelBackupProcess"); }
  virtual void showProgress() { PLOMAR_SEAM("LegacyRunner", "showProgress"); }
  // A monitor's pause (1), resume (2) or stop (3) of a scheduled job: true when the job is the
  // in-daemon runner's and it acted.
  virtual bool controlScheduledJob(const platform::Value&) { return false; }
};

// The services, as registered before start-up. A missing one is replaced by its defaults.
struct DaemonSeams {
  std::shared_ptr<CoordinatorService> coordinator;
  std::shared_ptr<ScheduleRunnerService> scheduleRunner;
  std::shared_ptr<IndexDatabaseService> indexDatabases;
  std::shared_ptr<BackupSetDatabaseService> backupSetDatabases;
  std::shared_ptr<FileWatchingService> fileWatching;
  std::shared_ptr<RemoteManagementService> remoteManagement;
  std::shared_ptr<EnumerationService> enumeration;
  std::shared_ptr<OperationEntryService> operationEntry;
  std::shared_ptr<SizeCheckService> sizeChecks;
  std::shared_ptr<PeriodicCheckService> periodicCheck;
  std::shared_ptr<BackupTimerService> backupTimers;
  std::shared_ptr<ServerIndexService> serverIndex;
  std::shared_ptr<AccountHelperService> accountHelpers;
  std::shared_ptr<LegacyRunnerService> legacyRunner;
  // Answers the dashboard's folder listings; handed to remote management at start-up.
  FolderListingAnswerer folderListing;

  // Every missing service replaced by its default.
  DaemonSeams completed() const;
};

#undef PLOMAR_SEAM
