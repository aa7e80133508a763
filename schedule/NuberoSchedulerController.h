#pragma once
// The daemon's schedule runner. A watcher thread examines the schedule stores (each account's
// own, through the machine-wide view of SchedulesArchive) every 30 seconds,
// takes at most one due item per tick, applies the skip rules, refreshes the account once a day
// and hands the job to the daemon's operation entry; while a job runs, ticks only test its
// cut-off time and the battery. The operation coordinator hands the end of the job back
// (resetSchedulerPlistAfterScheduleOperationWithDetails, scheduleOperationCompletedWithDetails,
// resetSchedulerFlagOnScheduleOperationCompletion, in this order) and asks the sleep questions.
//
// Threads: the tick, the stop checks, the failed-days reminder and the account refresh run on
// the watcher thread; the coordinator's calls arrive on the operation's threads and the sleep
// and wake notices on theirs. The job flag is set and cleared under mLock; the current item is
// guarded by its own lock; every store change is one locked read-change-write of a store, and one
// whose lock another process holds past the time limit is left for the next tick.
// A job runs only for the service user that its profile's own login details name.
// The post-job sleep waits on a timer, never on a thread.
//
// Reaches the daemon through the controller given by setDaemonController (its operation entry,
// coordinator, remote-management and server-index services and its registry); until then no job
// starts.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/DaemonSeams.h"
#include "foundation/settings/NBSupportFileManager.h"
#include "platform/Dispatch.h"
#include "platform/Power.h"
#include "platform/Value.h"
#include "schedule/NuberoScheduleItem.h"
#include "schedule/SchedulesArchive.h"

class NuberoDaemonController;
class UserDS;

class NuberoSchedulerController : public ScheduleRunnerService {
 public:
  struct Intervals {
    std::chrono::milliseconds watch{std::chrono::seconds(30)};
    // The continuous-protection stop before a backup job: waits of this length, at most this many.
    std::chrono::milliseconds cdpStopWait{std::chrono::seconds(3)};
    int cdpStopWaits = 41;
    // The wait between a job's end and the post-job sleep.
    std::chrono::milliseconds postJobSleepWait{std::chrono::seconds(60)};
    // Seconds units of the sleep delays (tests shorten them).
    std::chrono::milliseconds second{std::chrono::seconds(1)};
  };

  // What the runner reaches outside the daemon. Unset members take the real machine.
  struct Environment {
    std::string storePath;  // empty: the key table's store
    std::function<std::vector<platform::power::PowerSource>()> powerSources;
    std::function<platform::power::Result()> powerOff;
    std::function<platform::power::Result()> suspend;
    std::function<std::optional<std::string>()> consoleUser;
    UserDS* registry = nullptr;  // none: the daemon controller's registry
    Intervals intervals;
  };

  // Why the last schedule notice was written.
  static constexpr std::int64_t kLogsNone = 0, kLogsSkippedForSameKind = 1, kLogsFailedDays = 4, kLogsSkippedOther = 5;

  NuberoSchedulerController();
  explicit NuberoSchedulerController(Environment environment);
  // Stops the watcher thread and the post-job timers.
  ~NuberoSchedulerController() override;
  NuberoSchedulerController(const NuberoSchedulerController&) = delete;
  NuberoSchedulerController& operator=(const NuberoSchedulerController&) = delete;

  // The runner of the running daemon, with the report writers pointed at its current item.
  static std::shared_ptr<NuberoSchedulerController> makeForDaemon();

  // ScheduleRunnerService -------------------------------------------------------------------
  void inititalizeScheduler() override;
  void startScheduleWatching() override;
  void setDaemonController(NuberoDaemonController& controller) override;
  void removeAllSchJobFromAllProfileForAUserFromPlist(const std::string& user, const std::string& profile) override;
  std::optional<platform::Date> currentConsideredScheduleTime() override;
  void resetSchedulerPlistAfterScheduleOperationWithDetails(const platform::Value& details) override;
  void scheduleOperationCompletedWithDetails(const platform::Value& details) override;
  void resetSchedulerFlagOnScheduleOperationCompletion() override;
  bool shouldPreventSystemSleepForOngoingScheduleOperation() override;
  void wakeSystemForUpcomingScheduleOperation() override;
  void resetScheduledSleep() override;
  bool isOnlineScheduleBackupRunningForUSer(const std::string& user, const std::string& profile) override;

  // Start-up and the tick ---------------------------------------------------------------------
  void resettingOldSchedules();
  void configureScheduledItems();
  void checkForBatteryPower();
  // One tick (the watcher's timer calls it every 30 seconds).
  void readSchedulerSettingPlist();

  // Due and skip rules, on the current item, user and profile ---------------------------------
  bool shouldStartMissedScheduleJob();
  bool shouldStartScheduleOperationForCurrentScheduleItem();
  bool isSchedulesDisabled();
  bool isAccountValidForScheduleOperation();
  bool shouldStartScheduleLocalBackup();
  bool isAccountValidForLocalBackupUserName(const std::string& user);
  bool shouldSkipScheduleDueToLowBattery();
  bool shouldSkipOperationDueToOtherHighPriorityOperationInProgress();
  bool shouldSkipOperationDueQuotaExceededForRsyncUsers();
  void skipScheduleOperationDueToConfirmationFailureForScheduleItem(const NuberoScheduleItem& item);
  void writeLogsForScheduleOperationSkip(const NuberoScheduleItem& item);

  // Next-run rules (pure: `now` is the clock's time) ----------------------------------------
  // The crossed-time rule for an item that is not due and whose time has passed; none: the item
  // leaves the store.
  static std::optional<NuberoScheduleItem> itemAfterCrossedTime(NuberoScheduleItem item, platform::Date now);
  static void setStatusForItem(NuberoScheduleItem& item);
  static void setScheduleTimeForItem(NuberoScheduleItem& item, platform::Date now);
  static platform::Date nextScheduleDateForSelectedDays(const NuberoScheduleItem& item, platform::Date now);
  // The item's time moved by whole steps of its frequency (hourly, monthly) until it lies after now.
  static platform::Date nextRepeatingDate(const NuberoScheduleItem& item, platform::Date now);

  // Jobs ------------------------------------------------------------------------------------
  void startSceduleOperation();
  void stopQarnCDPBackup();
  void setBackupUserDetailPlist();
  void checkCancellationFlagsForCurrentScheuleOperation();
  bool shouldStopScheduleOperationDueToCuttOff();
  bool shouldStopScheduleOperationDueLowBattery();
  void stopSceduleOperationWithCancellationType(int cancellationType);
  // `details` none: the reset after a skip.
  void resetTimeAndSettingAfterScheduleOperation(const std::optional<platform::Value>& details);
  void removeCancelledAndCompletedSchItemFromPlist();
  void writeInLogoutStatePath();
  void shutDownSystem();
  void putSystemToSleepPostScheduleOperation();
  void checkBackupFailurNotification(const NuberoScheduleItem& item);
  // The request dictionaries of the current job.
  platform::Value startRequest();
  platform::Value stopRequest();

  // Daily account refresh -------------------------------------------------------------------
  bool makeScriptCallPerDay();
  bool callUserScriptAndUpdateUserDetails();
  std::optional<std::string> scriptPassword();
  bool isUsingSSL();
  bool isAccountLoggedInSuccessfully(const platform::Value& reply);
  void updateUserInfoWthAccountStatus(const std::string& status);
  void updateUserInfoWthConfigStatus(const std::string& status);
  void writeChangedRemoteManageIPToLoginPlistForUser(const std::string& user, const std::string& profile,
                                                      const platform::Value& reply);
  void writeDeduplicationFlowValueIfItIsEnabledInLogin(const platform::Value& reply);
  void sendDedupMessageToDaemonNew(bool enabled);
  void updateQuotaPostScriptCall(const platform::Value& reply);
  platform::Value getUpdatedUserDetailsInfo(const platform::Value& reply);
  void updateUserDataAndCurrentSchedularPlist(const platform::Value& serverDetails);
  std::optional<std::string> updateCurrentSchedulerItemAfterLoginScriptCall(const platform::Value& serverDetails);
  void updateUserLoginDetailsPlist(const platform::Value& serverDetails);

  // Fields ------------------------------------------------------------------------------------
  bool isAnyScheduleOperationInProgress() const;
  std::string userConsideredForSchedule() const;
  std::string profileConsideredForSchedule() const;
  std::optional<NuberoScheduleItem> currentConsideredScheduleItem() const;
  // Makes `item` the one examined or run (its user, profile and path object).
  void setCurrentConsideredScheduleItem(const NuberoScheduleItem& item);
  bool shouldAddViewLogsWithDetail() const { return shouldAddViewLogsWithDetail_; }
  std::string errorMsg() const;
  std::int64_t logsUpdateType() const { return logsUpdateType_; }
  bool isScriptCalled() const { return isScriptCalled_; }
  std::map<std::string, platform::Date> scriptCalledUserDictPerday() const;
  bool isSystemWithBatteryPower() const { return isSystemWithBatteryPower_; }
  bool didWakeUpSystemFromSleepDuringBackup() const { return didWakeUpSystemFromSleepDuringBackup_; }
  std::optional<platform::Date> scheduledSystemWakeDate() const;
  const SchedulesArchive& store() const { return store_; }
  const std::string& schedulerPlistPath() const { return store_.path(); }

 private:
  struct Lateness {
    long long minutes = 0;
    long long seconds = 0;
  };
  static Lateness lateness(platform::Date time, platform::Date now);
  static bool earlierThan(platform::Date a, platform::Date b) { return a.secondsSince1970 < b.secondsSince1970; }

  // Takes a due item: status 1, restart mark off, moved to the end of its store. False when the
  // item is no longer in the store as it was read, or the store could not be changed.
  bool takeDueItem(const NuberoScheduleItem& item);
  void takeDueItemAndStart(const NuberoScheduleItem& item, bool inWindow, bool missed);
  // The home of an account (none when it has none).
  static std::optional<std::string> homeOf(const std::string& profile);
  std::optional<std::string> consoleUser() const;
  // Repairs of the start-up conversion: the reference file made absolute, ": " and the console
  // user added to a user name without one.
  void repairReferenceFileAndUserName(NuberoScheduleItem& item) const;
  // The item's service user is the one its profile's own last-login or login details name.
  bool isItemForItsOwnAccount(const NuberoScheduleItem& item) const;
  // A key of the key table filled with the current profile's home and/or the current user.
  std::string profileFile(const std::string& key) const;
  std::string userFile(const std::string& key) const;
  std::string userFile(const std::string& key, const std::string& user) const;
  // The current user's entry of the user-defaults file of `profile`.
  platform::Value userDefaultsEntry(const std::string& profile, const std::string& user) const;
  platform::Value notificationRootSettings() const;
  void logoutStateCleanupForUser(const std::string& nuberoUserName);
  void writeSchedulerState();
  bool batteryBelowUserPercentage(const NuberoScheduleItem& item);
  // The restore destination of the user's "RestorePath" file: none without one, "" when it is not
  // a folder the job's account may write.
  std::optional<std::string> validatedRestoreLocation();
  void setErrorMsg(std::string text);
  UserDS& registry() const;
  const DaemonSeams* seams() const;
  void trace(const std::string& line, bool flush = true) const;
  platform::Value readPlist(const std::string& path) const;
  bool writePlist(const std::string& path, const platform::Value& value) const;

  Environment env_;
  SchedulesArchive store_;
  std::atomic<NuberoDaemonController*> daemonController_{nullptr};

  mutable std::mutex mLock;  // isAnyScheduleOperationInProgress
  bool isAnyScheduleOperationInProgress_ = false;

  mutable std::mutex currentLock_;  // the current item, user, profile, path object, job start
  std::string userConsideredForSchedule_;
  std::string profileConsideredForSchedule_;
  std::optional<NuberoScheduleItem> currentConsideredScheduleItem_;
  NBSupportFileManager filePathManager_;
  std::optional<platform::Date> scheduleOperationStartDate_;

  std::atomic<bool> shouldAddViewLogsWithDetail_{false};
  mutable std::mutex errorLock_;
  std::string errorMsg_;
  std::atomic<std::int64_t> logsUpdateType_{0};
  std::atomic<bool> isScriptCalled_{false};
  mutable std::mutex scriptLock_;
  std::map<std::string, platform::Date> scriptCalledUserDictPerday_;
  std::atomic<bool> isSystemWithBatteryPower_{false};

  // The after-job reset that a store lock kept from its end (its details), done again next tick.
  std::mutex pendingResetLock_;
  std::optional<std::optional<platform::Value>> pendingReset_;

  mutable std::mutex wakeLock_;  // the two wake fields
  std::atomic<bool> didWakeUpSystemFromSleepDuringBackup_{false};
  std::optional<platform::Date> scheduledSystemWakeDate_;

  std::vector<std::shared_ptr<platform::Timer>> sleepTimers_;  // under wakeLock_
  // The post-job sleep timers run their bodies under this lock and only while alive is set, so
  // the destructor waits for a running body and no later one touches the runner.
  struct Lifetime {
    std::mutex m;
    bool alive = true;
  };
  std::shared_ptr<Lifetime> lifetime_ = std::make_shared<Lifetime>();
  std::shared_ptr<platform::Timer> scheduleWatcherTimer_;
  // Declared last: stopped first, so a running tick finishes while everything above exists.
  std::unique_ptr<platform::ThreadQueue> watcherThread_;
};
