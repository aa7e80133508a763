#pragma once
// The daemon's central object: it runs the start-up, owns the local link, the daemon's own
// threads and timers and the system-event handlers, answers the daemon's path kinds, keeps the
// shared daemon state (current service user, console user, flags) and dispatches every message
// of the local link. What belongs to subsystems not in this library is reached through the
// services of DaemonSeams.h.
//
// The members are spread over files by role: NuberoDaemonController.cpp (state and helpers),
// ...Startup.cpp, ...Paths.cpp, ...Events.cpp (console user, sessions, system events),
// ...Housekeeping.cpp (threads, housekeeping and stop), ...Dispatch.cpp (message table handlers)
// and ...Login.cpp (sign-in messages).
//
// Threads: start-up, the local link, the dispatcher and the system-event handlers run on the
// main loop; four threads of the controller's own carry the periodic check (30 s), the
// backup-set check (5 s), the periodic cleanup (one day) and the console-user watcher.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/DaemonSeams.h"
#include "daemon/NuberoTCPServer.h"
#include "daemon/SystemEventSource.h"
#include "foundation/text/AtomicText.h"
#include "platform/DateFormat.h"
#include "platform/Dispatch.h"
#include "platform/Lifeline.h"
#include "platform/Value.h"

class UserDS;

// One message of the local link as the dispatcher sees it: the type, the "data" value, the
// connection it came on, and whether the peer is root.
struct DaemonMessage {
  std::string type;
  platform::Value data;
  std::shared_ptr<PeerSocket> connection;
  bool fromRootPeer = false;
};

class NuberoDaemonController : public NuberoTCPServerDelegate, public SystemEventSink {
 public:
  // Periods of the controller's threads and timers.
  struct Intervals {
    std::chrono::milliseconds periodicCheck{std::chrono::seconds(30)};
    std::chrono::milliseconds backupSetCheck{std::chrono::seconds(5)};
    std::chrono::milliseconds periodicCleanup{std::chrono::hours(24)};
    std::chrono::milliseconds firstCleanupDelay{std::chrono::seconds(60)};
    std::chrono::milliseconds localBackupUsage{std::chrono::hours(24)};
    std::chrono::milliseconds consoleUserPoll{std::chrono::seconds(1)};
    std::chrono::milliseconds permissionRetryDelay{std::chrono::seconds(5)};
    std::chrono::milliseconds fullDiskAccessDelay{std::chrono::seconds(1)};
    std::chrono::milliseconds cdpStartDelay{std::chrono::seconds(20)};
    std::chrono::milliseconds accountSwitchDelay{std::chrono::seconds(5)};
    std::chrono::milliseconds syncCheckDelay{std::chrono::seconds(2)};
  };

  // What the controller reaches outside itself. Unset members take the real system.
  struct Environment {
    DaemonSeams seams;
    std::shared_ptr<SystemEventSource> events;  // none: logind, the mount table, the routing table
    UserDS* registry = nullptr;                 // none: UserDS::userDsObject()
    // The console user right now (none while nobody is at the screen).
    std::function<std::optional<std::string>()> consoleUser;
    // The last console user of the login history ("" without one).
    std::function<std::string()> lastConsoleUser;
    // The local accounts that may own a profile (the user table's source).
    std::function<std::vector<std::string>()> localAccounts;
    // The user's desktop session runs (the platform's "Finder runs for the user").
    std::function<bool(const std::string& user)> desktopRunningForUser;
    // The users of the login records of user processes.
    std::function<std::vector<std::string>()> loginRecordUsers;
    std::function<bool()> internetAvailable;
    std::function<bool()> batteryPresent;
    // Ends the process (the stop conditions); the default flushes the traces and exits.
    std::function<void(int status)> exitProcess;
    Intervals intervals;
  };

  NuberoDaemonController();
  explicit NuberoDaemonController(Environment environment);
  // Stops the controller's threads, timers, event sources and the local link. The daemon never
  // gets here; tests do.
  ~NuberoDaemonController() override;
  NuberoDaemonController(const NuberoDaemonController&) = delete;
  NuberoDaemonController& operator=(const NuberoDaemonController&) = delete;

  // The process-wide controller (set by start-up; none before).
  static NuberoDaemonController* sharedController();

  // Start-up (NuberoDaemonControllerStartup.cpp) ------------------------------------------------

  // The whole start-up, on the main loop, before it serves events.
  void awakeFromNib();
  void loadAppFilePath();
  void removeThinClientDetailsPlist();
  void getMacUsers();
  void deleteAPICallInfoFile();
  void moveBackupSetPlistFilesToPath(const std::string& path);
  void truncateSessionLogs();
  void clearSchedulerBackupStatus();
  void writeReatinOperationFile();
  void writeUserHomePath(const std::string& path);
  std::optional<std::string> userHomeDirectory() const;
  void StartEnumerationForDedupAccounts();
  void deleteTempFolders();
  void initiateConnections() {}
  // Code text -> display name of the operation types.
  const platform::Dictionary& mOperationTypeDictfunc() const { return mOperationTypeDict_; }
  std::optional<std::string> operationType(const std::string& code) const;
  bool isSupportedFileType(const std::string& path) const;
  // Loads the current account from last-login details ("NuberoUsername", "HalvernUserName", the
  // scrambled passwords, "UserAtServer", "serverName"); then the legacy runner refreshes.
  void setUserData(const platform::Value& details);
  // The scripting commands of the application object.
  void handleCancelBackupCommand();
  void handleShowProgressCommand();

  // Path kinds (NuberoDaemonControllerPaths.cpp) ------------------------------------------------

  // The path of a daemon path kind (0..117); "" for kind 58, unknown kinds, and kinds whose
  // value needs a name (console home, service user) that is not known or not a plain name.
  std::string pathForApplicationFile(int kind) const;
  // Kind 1 only: the user-defaults file of that account; none for every other kind.
  std::optional<std::string> pathForApplicationFile(int kind, const std::string& consoleUser) const;
  std::string applicationName() const;
  bool isNuberoApplication() const { return true; }
  // A key-table value filled with a home folder and a service user: a placeholder at the very
  // start takes the home folder (homes are absolute), every other one the user. "" when a
  // placeholder's name is missing (or the user is not one plain path component).
  static std::string formatWithHomeAndUser(const std::string& value, const std::optional<std::string>& home,
                                           const std::optional<std::string>& user);

  // Console user, sessions and system events (NuberoDaemonControllerEvents.cpp) ---------------

  std::string getConsoleUserName() const;
  std::optional<std::string> currentUserName() const;
  std::optional<std::string> presentConsoleUser() const { return currentUserName(); }
  void setPresentConsoleUserName(const std::string& name);
  bool isConsoleUserNameNIL() const;
  std::string profileNameForConsole() const;
  std::optional<std::string> consoleUserNameformultipleprofileName() const;
  std::optional<platform::Value> getActiveUserDetails() const;
  bool isApplicationRunningForLogoff(const std::string& executable, const std::optional<std::string>& user) const;
  std::map<std::string, std::string> homeDirProfile() const;
  // The watcher's callback (on the watcher thread) and what it leads to.
  void consoleUserCallback();
  void didConsoleUserChanged(const std::string& name);
  void profileSwitchHandler();
  void createUserLogoutStatePlist();
  void checkIfApplicationIsRunningForProfile(const std::optional<std::string>& user);
  void updateSchedularPauseState();
  void sleepEventHandler();
  void wakeEventHandler();
  void volumesChangedMountedNotification(const std::string& devicePath);
  void volumesChangedUnMountedNotification(const std::string& devicePath);
  void observeVolumeUnmountForOngoingBackupOperationsForVolumePath(const std::string& path);
  void backupsetFileFolderDoesNotExistDuringEnumeration(const std::string& path);
  std::set<std::string> ejectedVolumeSetForScheduleBackup() const;
  // The reachability callback: `watching` false stands for "no watch exists".
  void reachabilityCallback(bool reachable, bool connectionRequired, bool watching = true);
  void idleStarted();
  void idleEnded();
  bool mIsSystemInIdleState() const { return mIsSystemInIdleState_; }

  // SystemEventSink
  void consoleUserKeyChanged() override;
  void systemWillSleep() override { sleepEventHandler(); }
  void systemDidWake() override { wakeEventHandler(); }
  void sessionDidSwitch() override {
    forgetConsoleUserAnswer();
    profileSwitchHandler();
  }
  void volumeDidMount(const std::string& p) override { volumesChangedMountedNotification(p); }
  void volumeDidUnmount(const std::string& p) override { volumesChangedUnMountedNotification(p); }
  void reachabilityChanged(bool reachable, bool connectionRequired) override {
    reachabilityCallback(reachable, connectionRequired);
  }
  void systemIdleStarted() override { idleStarted(); }
  void systemIdleEnded() override { idleEnded(); }

  // Threads, housekeeping and stop (NuberoDaemonControllerHousekeeping.cpp) --------------------

  void startCheckForUpdateTimer();
  void checkForStopTransferTimer();
  void startPeriodicCleanupTimer();
  void ConsoleUserDetector();
  void checkKillForUninstall();
  void checkForApplicationSupportFolders();
  void cleanupLogFiles();
  void killFileManagers();
  void killFileManagerWithProcessID(pid_t pid);
  void killPreviousHalvernSchRsyncExcutables();
  void cleanExecutables();
  bool isApplicationRunning(const std::string& executable) const;
  bool checkDedupStatusFromPlist() const;
  // A deduplication-state message arrived: enumerate-now stops with cancel type 9 until the
  // operation entry's stop-and-restart clears it. Any thread.
  bool isDedupStateChanged() const { return isDedupStateChanged_.load(); }
  void setIsDedupStateChanged(bool v) { isDedupStateChanged_.store(v); }
  // Deduplication was switched off: the next stop-and-restart records the account as kind 2 and
  // clears it. Any thread.
  bool shouldUpdateUserType() const { return shouldUpdateUserType_.load(); }
  void setShouldUpdateUserType(bool v) { shouldUpdateUserType_.store(v); }
  void stopAllOperationsForUser(const std::string& user, const std::string& profile);
  void stopAllOperationOnMachineAdoptforUser(const std::string& user, const std::string& deviceId);
  void stopLocalBackgroundSizeCalculator();
  void stopOnlineBackgroundSizeCalculator();
  // The in-daemon runner's job asks the foreground calculator for the sizes of its set's entries;
  // its results go to the account's size files and to `result`, then `finished` is called. A run
  // still going for an earlier job is stopped first. Blocks for as long as that stop takes.
  struct JobSizeRun {
    std::vector<std::string> paths;
    bool isLocalBackup = false;
    bool isFat32 = false;
    std::string user, profile;  // the service account; the profile whose home holds the size files
    SizeCalculator::SizeResult result;
    std::function<void()> finished;
  };
  void calculateSizeForJob(JobSizeRun run);
  // Stops the job's size run (it waits for the run to end, 3 seconds at most) and the helpers.
  void stopJobSizeCalculation();
  void ArchiveCleanupDBRecreationComplete(const std::string& profile, const std::string& user, bool success);
  void moveNuberoAppUninstaller();
  void CheckFullDiskAccessPermissionOfDaemon(const platform::Value& data);
  void senndFDAMessageToMonitor(const platform::Value& data);
  // The processes a kill sweep for this helper ends: those whose executable is the configured
  // program and that run as root; with `requiredArgument`, only those started with it.
  static std::vector<pid_t> helperProcesses(const std::string& executable,
                                            const std::optional<std::string>& requiredArgument,
                                            const std::string& procRoot = "/proc");

  // State and helpers (NuberoDaemonController.cpp) ------------------------------------------

  bool mIsRunning() const { return mIsRunning_.load() != 0; }
  void setMIsRunning(bool running);
  std::string currentnuberoUserName() const { return gNuberoUserName_.get(); }
  void setCurrentNuberoUserName(const std::string& user) { gNuberoUserName_.set(user); }
  std::string currenthalvernUserName() const { return guserName_.get(); }
  static std::string md5HashOfFilePath(const std::string& path);
  static std::string md5HashOfString(const std::string& text);
  std::optional<std::string> privateKeyValueForUser(const std::string& user);
  std::optional<std::string> pvtKeySessionFileForUser(const std::string& user);
  bool isW2Account(const std::string& key) const;
  bool isMagicFileExists() const;
  std::optional<std::string> convertDateFormatToUnix(const std::optional<std::string>& date) const;
  std::optional<platform::Date> getCurrentConsideredScheduleTime();
  bool isNetworkRechable() const { return isNetworkRechable_; }
  void setIsNetworkRechable(bool v) { isNetworkRechable_ = v; }
  // Remote start-up is held back after a quick restart (set by remote management).
  bool isDaemonStartedWithin5mins() const { return isDaemonStartedWithin5mins_; }
  void setIsDaemonStartedWithin5mins(bool v) { isDaemonStartedWithin5mins_ = v; }
  bool isMachineAwake() const { return isMachineAwake_; }
  void setIsMachineAwake(bool v) { isMachineAwake_ = v; }
  bool mISCDPBackupRunning() const { return mISCDPBackupRunning_; }
  void setMISCDPBackupRunning(bool v) { mISCDPBackupRunning_ = v; }
  std::shared_ptr<CDPBackupController> qarnCDPBackupController() const;
  void setQarnCDPBackupController(std::shared_ptr<CDPBackupController> controller);
  // The last account-status message of a profile for its monitor (remote settings store).
  void setMonitorEnableDisable(const std::string& profile, const platform::Value& message);
  const DaemonSeams& seams() const { return seams_; }
  UserDS& registry() const { return registry_; }
  NuberoTCPServer* tcpServer() const { return tcpServer_.get(); }
  std::uint16_t tcpPort() const;

  // The legacy runner's scheduled-job state that the handlers read (written by the runner).
  struct LegacyScheduleState {
    bool mISScheduleBackup = false;  // the running job came from the schedule
    bool progressStarted = false;
    bool isPause = false;
    bool isRetry = false;
    bool shouldSendScheduleProgress = false;
    bool isLessThan3MBBackupStartedSchB = false;
    bool isRestore = false;
    bool mIsBackupCancel = false;
    long mFailureCount = 0;
    bool mFilesEnumerationDone = false;
    std::string ScheduleOpType;
    std::string CurrentSchedulerUser;
    platform::Value scPausestatedata = platform::Value::dictionary();
    std::string mSessionFilePath;
    long mTotalFileCount = 0;
    std::string serviceUser;  // the service user of the in-daemon runner's job ("" for none)
  };
  LegacyScheduleState legacyScheduleState() const;
  void setLegacyScheduleState(LegacyScheduleState state);
  // An application of the scheduled job's user connected: the job's progress goes to it again.
  void setShouldSendScheduleProgress(bool value);

  // The local link (the senders may be called from any thread) ------------------------------

  void initializeTCPServer();
  void sendData(const platform::Value& message, long tag, const std::optional<std::string>& profile);
  void sendData(const platform::Value& message, long tag, const std::optional<std::string>& profile,
                const std::string& user);
  void sendTCPToClientSpecifiedProfileWithData(const platform::Value& message, long tag,
                                               const std::optional<std::string>& profile, const std::string& user);

  // Message table and dispatch (NuberoDaemonControllerDispatch.cpp) ----------------------------

  static int messageEnum(const std::string& type);
  // NuberoTCPServerDelegate: messages that passed the peer check.
  void didReceiveIPCMessage(const IPCMessageRecord& record) override;
  void didReceiveIPCMessage(const DaemonMessage& message);
  // NuberoTCPServerDelegate: whose older-style scheduled job runs ("" when none).
  std::string legacyJobServiceUser() const override;
  void setPermission();
  // A folder of a local home, opened to that home's owner; the answer goes to the asking peer.
  void setHomeFolderPermission(const std::string& path, const std::shared_ptr<PeerSocket>& connection);
  void recreateLocalDbConnections(const platform::Value& data);
  bool isBackupSetModified() const { return isBackupSetModified_; }
  bool isExcludeSettingsModified() const { return isExcludeSettingsModified_; }

  // Sign-in messages (NuberoDaemonControllerLogin.cpp) ----------------------------------------

  void autoLogin(const platform::Value& data);
  void normalLogin(const platform::Value& data);

 private:
  void keepRsyncKindOfSignIn(const std::string& user, const std::string& profile);
  // The scan-state and count replay of the pings and sign-ins.
  void replayScanState(const std::string& user, const std::string& profile, bool fromApplicationPing);
  void handlePingMessage(const DaemonMessage& message);
  void handlePingFromMonitor(const DaemonMessage& message);
  void handleLogout(const platform::Value& data);
  // Turns the sender's account's scheduled jobs off or on and answers it with the outcome.
  void handleSchedulesSwitch(const DaemonMessage& message);
  void handleEnumeration(const platform::Value& data);
  void handleBackupSetChanged(const platform::Value& data);
  void handleDeleteFilesFromDB(const DaemonMessage& message);
  void handleRecreateArchiveCleanupDB(const platform::Value& data);
  void sendUpdateLockDetails(const std::string& user);
  // "ScheduledBackupStatus" Start and its tooltip, to the monitors of the running job's account.
  void sendRunningScheduledJobNotice();
  void adminChannelCheck(const std::string& user, const std::string& profile, bool pullLocksWhenNone);
  void scheduleCDPStart(const std::string& user, const std::string& profile);
  void stopCDPOfAnotherUser(const std::string& user);

  void startThreadTimer(std::unique_ptr<platform::ThreadQueue>& thread, std::shared_ptr<platform::Timer>& timer,
                        const char* label, std::chrono::milliseconds interval, std::function<void()> firing);
  void killHelperSweep(const std::string& executable, const std::optional<std::string>& requiredArgument);
  std::optional<std::string> consoleHome() const;
  std::optional<std::string> dynamicStoreConsoleUser() const;
  // The console-user lookups themselves, without the kept answer.
  std::optional<std::string> askConsoleUser() const;
  std::string resolveConsoleUserName(const std::optional<std::string>& user) const;
  // Asks anew and, while the console-user watcher runs, keeps the answer; returns it.
  std::optional<std::string> refreshConsoleUserAnswer();
  void forgetConsoleUserAnswer();
  std::optional<platform::Value> readLogoutStates() const;
  void exitProcess(int status);
  // Keeps a one-shot timer of the handlers until it has fired (cancelled on teardown).
  void keepPending(std::shared_ptr<platform::Timer> timer);
  static void storeSharedController(NuberoDaemonController* controller);
  static void writeMessage(PeerSocket& socket, const platform::Value& message, long tag);
  // Lets the local users' programs read a file or folder of the daemon's (the shared group, never
  // everyone), and nothing more: every account is in that group, so it never writes.
  static void openToLocalUsers(const std::string& path, bool isFolder);
  // The traces directly in `folder` that others may read or write become root's alone (0600 at most).
  static void closeTracesToOtherAccounts(const std::string& folder);
  // The daemon's folder `root` and everything below it as the daemon keeps them, also as an older
  // build left them: root's items lose group and other write (and the sticky and set-group bits of
  // folders), what the group could read it still reads; an item another account owns there is put
  // aside under a new name that nothing reads, nothing removed (an account's own settings file
  // stays; see handAccountSettingsFiles), a link too; root's links are left alone. No link is
  // followed. True when everything is so afterwards.
  static bool closeTreeToOtherAccounts(const std::string& root);
  // Makes a service user's root folder and the folders root writes in below it, as root, before
  // anyone of the shared group can make them. False, with a trace line, when one of them is
  // another account's (it is then never used) or the user is not one plain name.
  static bool makeAccountWorkFolders(const std::string& user);
  // The files of a service user's that its account's own programs change (the scheduled jobs'
  // cut-off and notice choices with their edit lock, the protection switch), in the service
  // user's folder, as files of the account `profile` (signed in on it) alone: root reads them with
  // their owner checked.
  static bool handAccountSettingsFiles(const std::string& user, const std::string& profile);
  // The account's sign-out of the service user: those files root's again, with the same bytes, so
  // the account keeps no write to the settings of a service user it no longer holds.
  static bool takeBackAccountSettingsFiles(const std::string& user, const std::string& profile);
  // Their paths, each with whether the daemon makes it when missing.
  static std::vector<std::pair<std::string, bool>> accountOwnFiles(const std::string& user);

  Environment env_;
  DaemonSeams seams_;
  UserDS& registry_;
  std::shared_ptr<SystemEventSource> events_;
  std::unique_ptr<NuberoTCPServer> tcpServer_;

  // Paths set by loadAppFilePath.
  std::string applicationFilePathSchedulerProgress;
  std::string applicationFilePathDaemonPreference;
  std::string applicationFilePathLogoutState;
  std::string applicationFilePathRoot;
  std::string applicationFilePathSessionLogsFolder;  // never set
  std::string applicationFilePathLogsFolder;
  std::string applicationFilePathSchedulerState;
  std::string applicationFilePathUninstall;
  std::string applicationFilePathSchedulerSettings;
  std::string applicationFilePathStatus;
  std::string applicationFilePathLDBFolder;
  std::string applicationFilePathLDBBGFile;
  std::string applicationFilePathMultiplePCState;

  // Account of the controller.
  AtomicText gNuberoUserName_;
  AtomicText guserName_;
  AtomicText gPasswordString_;
  AtomicText scriptPassword_;
  AtomicText gServerName_;
  AtomicText gUserAtServer_;
  AtomicText mPrivateKeyFilePath_;

  // Console user and the macOS-style user table (home -> account), under one lock.
  mutable std::mutex consoleMutex_;
  std::optional<std::string> mConsoleUserName_;
  // The console-user lookup's answer (the console user, and getConsoleUserName's), kept from one
  // pass of the console-user watcher to the next, so a message does not read utmp, wtmp and the
  // seat each time; a change event drops it. Nothing is kept while the watcher does not run.
  struct ConsoleUserAnswer {
    std::optional<std::string> user;
    std::string resolved;
  };
  mutable std::mutex consoleAnswerMutex_;
  std::optional<ConsoleUserAnswer> consoleAnswer_;
  std::uint64_t consoleAnswerGeneration_ = 0;  // counts change events
  std::atomic<bool> consoleWatcherRunning_{false};
  std::map<std::string, std::string> homeDirProfile_;

  std::atomic<std::uint32_t> mIsRunning_{0};
  std::atomic<bool> isNetworkRechable_{false};
  std::atomic<bool> isMachineAwake_{false};
  std::atomic<bool> isDaemonStartedWithin5mins_{false};
  std::atomic<bool> shouldUseWebSocketConnectionForDBReadWrite_{false};
  std::atomic<bool> mIsShuttingDown_{false};
  std::atomic<bool> mISCDPBackupRunning_{false};
  std::atomic<bool> mDidMachineWakeUp_{false};
  std::atomic<bool> mIsSystemInIdleState_{false};
  std::atomic<bool> mIsUnauthorizedUser_{false};
  std::atomic<bool> shouldUpdateUserType_{false};
  std::atomic<bool> isDedupStateChanged_{false};
  std::atomic<bool> isConnectionError_{false};
  std::atomic<bool> isDeleteAction_{false};
  std::atomic<bool> isEmailNotificationSentForSchBackup_{false};
  std::atomic<bool> fileExists_{false};
  std::atomic<bool> isFatFS_{false};
  std::atomic<bool> isBatteryPresent_{false};
  std::atomic<bool> isBackupSetModified_{false};
  std::atomic<bool> isExcludeSettingsModified_{false};
  std::atomic<bool> backupWillRestart_{false};
  std::atomic<bool> mIsUseSSL_{false};
  std::atomic<bool> mEncoded_{false};
  std::atomic<int> mSyncCheckRetryCount_{0};
  std::atomic<long> filePendingForDelete_{0};
  AtomicText mSchedulerState_;
  AtomicText tempPeriodicCleanupFilePath_;
  AtomicText currentCapacity_;
  bool isReachable_ = false;  // main loop only

  mutable std::mutex legacyMutex_;
  LegacyScheduleState legacy_;

  platform::Dictionary mOperationTypeDict_;
  std::set<std::string> mFileExtensions_;

  mutable std::mutex sharedMutex_;  // the small shared tables below
  std::map<std::string, platform::Value> monitorEnableDisable_;
  std::set<std::string> ejectedVolumeSetForScheduleBackup_;
  std::shared_ptr<CDPBackupController> qarnCDPBackupController_;
  std::shared_ptr<SizeCalculator> mSizeCalculator_;
  std::shared_ptr<SizeCalculator> mBackgroundSizeCalculator_;
  std::shared_ptr<SizeCalculator> mLocalBackgroundSizeCalculator_;

  std::map<std::string, platform::Date> autoLoginDetails_;  // main loop only

  std::unique_ptr<platform::DateFormatter> mLocalDBDateFormatter_;
  std::unique_ptr<platform::DateFormatter> convertDateFormatToUnix_;

  std::unique_ptr<platform::SerialQueue> wifiDatabaseUpdateQueue_;
  std::unique_ptr<platform::SerialQueue> notificationServerFallBackQueue_;
  std::unique_ptr<platform::ThreadQueue> periodicCheckThread_;
  std::unique_ptr<platform::ThreadQueue> backupSetCheckThread_;
  std::unique_ptr<platform::ThreadQueue> periodicCleanupThread_;
  std::unique_ptr<platform::ThreadQueue> consoleUserThread_;
  std::shared_ptr<platform::Timer> periodicCheckTimer_;
  std::shared_ptr<platform::Timer> backupSetCheckTimer_;
  std::shared_ptr<platform::Timer> periodicCleanupTimer_;
  std::shared_ptr<platform::Timer> consoleUserTimer_;
  std::shared_ptr<platform::Timer> localBackupUsageTimer_;
  std::vector<std::shared_ptr<platform::Timer>> pendingTimers_;  // one-shot work of the handlers
  std::once_flag uninstallerOnce_;
  // Work handed to other queues touches the controller only through this; the destructor ends
  // it first, so no such work is still running when the members go.
  platform::Lifeline lifeline_;
};
