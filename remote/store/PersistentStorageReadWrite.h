#pragma once
// The remote settings store: the one object that turns the local settings files into the
// dashboard's records and applies the dashboard's changes back to those files, field by field,
// only when they are newer than the last change accepted and not locked by an administrator.
//
// Files it acts on (all through the safe-file layer; what it makes in a home belongs to the
// home's owner): the CDP state file, the application default settings file and the daemon
// preference file (settings), the account's schedule store through SchedulesArchive's codec and
// lock and the two notification files (schedules), the set folder's reference and size files
// (backup sets), the three acceptance files and the lock-details file.
//
// Threads: any thread may call any operation. Every applier and every acceptance check runs as
// one step under the store's one recursive lock (storeLock()), so two changes of one user cannot
// interleave their reads and writes; a thread holding the lock may call further operations. The
// record builders only read. What the daemon must do after a change (peer messages, protection,
// enumeration, throttle) goes through the delegate, called with the lock held: a delegate never
// waits for another thread that takes the store's lock.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"

class EngineSecretFiles;

namespace remote {

// What the store asks of the daemon. The defaults trace that nothing acts on the call.
class PersistentStorageDelegate {
 public:
  virtual ~PersistentStorageDelegate() = default;
  // To the desktop application of `profile` (none: every profile signed in as `user`).
  virtual void sendData(const platform::Value& message, long tag, const std::optional<std::string>& profile,
                        const std::string& user);
  virtual void sendTCPToClientSpecifiedProfileWithData(const platform::Value& message, long tag,
                                                       const std::string& profile, const std::string& user);
  // To the monitor of `profile` (none: every monitor).
  virtual void sendToMonitor(const platform::Value& message, long tag, const std::optional<std::string>& profile);
  // The console user's account name, "" when nobody is logged in.
  virtual std::string consoleUserName();
  virtual int typeOfUser(const std::string& user);
  virtual bool isRealDedupUser(const std::string& user, const std::string& profile);
  virtual void receivedCDPUpdateMessageWithDetails(const platform::Value& details);
  // Continuous protection's exclusions changed, when it runs for `user`.
  virtual void cdpExcludeChanged(const std::string& user);
  virtual void cdpChangeBackupSetArray(const std::string& user);
  virtual void excludeSettingsChangesObservedForDedupUserFromRemote(const platform::Value& details);
  virtual void receivedBandwidthThrottleChangedMessageWithDetails(const platform::Value& details);
  virtual void enumerationNowFromSetting(const std::string& user, const std::string& profile);
  virtual void initiateBackupTimer(const platform::Value& details);
  virtual void updateCacheDBSkip(const std::string& user, const std::string& profile);
  virtual void stopBackupAndRestartEnumerationAndBackupWithDetails(const platform::Value& details);
  // Starts the monitor in the console user's session, as that user (never as root); false when
  // there is nobody to start it as or it could not start.
  virtual bool launchMonitorForConsoleUser();
  virtual bool isMonitorRunningForConsoleUser();
  // The session of `profile` uploads every local record again.
  virtual void initializePersistenceForProfile(const std::string& profile);
  // The daemon's background size calculation of the online (or local) set stops: the set is
  // about to be replaced.
  virtual void stopBackgroundSizeCalculator(bool online);
  // Paths of a dashboard change to a backup set ("OnlineBackupSet", "LocalBackupSet") that the
  // account may not back up: the session of the user and profile tells the dashboard.
  virtual void backupSetPathsRefused(const std::string& user, const std::string& profile, const std::string& type,
                                     const std::vector<std::string>& paths);
  // The account's deduplication was switched on or off ({Profile, UserName, Deduplication,
  // DeviceId}): the daemon checks the account's indexes and walk again.
  virtual void deduplicationCheckMethodWithDetails(const platform::Value& details);
  // The device id of the daemon's current service account, or of the machine's root device
  // record; none when neither holds one.
  virtual std::optional<std::string> currentDeviceId();
};

class persistentStorageReadWrite {
 public:
  using Value = platform::Value;
  using Strings = std::vector<std::string>;

  static persistentStorageReadWrite& persistenceInstance();

  // A store of its own (tests); the daemon uses persistenceInstance().
  persistentStorageReadWrite();
  persistentStorageReadWrite(const persistentStorageReadWrite&) = delete;
  persistentStorageReadWrite& operator=(const persistentStorageReadWrite&) = delete;

  void setDelegate(std::shared_ptr<PersistentStorageDelegate> delegate);
  std::recursive_mutex& storeLock() { return lock_; }

  // --- Acceptance and administrator locks ----------------------------------------------------
  // Accepted (and recorded) when newer than the field's last accepted number. An acceptance file
  // that exists but cannot be read refuses the change and is kept as it is; a change whose
  // record could not be written is refused.
  bool shouldAcceptPropagationChangesforOp(const std::string& key, std::int64_t idNum, const std::string& user,
                                           const std::optional<std::string>& backupset, const std::string& profile,
                                           bool isAdmin);
  bool shouldAcceptWebsockPropagationChangesforKey(const std::string& key, std::int64_t timeStamp,
                                                   const std::string& user,
                                                   const std::optional<std::string>& backupset,
                                                   const std::string& profile);
  bool checkCleanInstalForUser(const std::string& user, const std::string& profile);
  // The lock gate: true when the field is not locked for `user`.
  bool shouldAcceptPropagationChangesforOpForLock(const std::string& key, const std::string& user,
                                                  const std::optional<std::string>& backupset);
  static Value getLockState(const std::string& lockString);
  static Value fetchLockSettings(const std::string& lockList, bool lockValue);
  bool writeLockDetails(const Value& locks, const std::string& user);
  void updateUIonAdminLockWithKey(const Value& locks, const std::string& user);
  void updateLockChangesInClientWithUsername(const std::string& user, const std::string& profile);
  // Every desktop application of `user` reloads all its lock tabs (the locks of `profile` changed).
  void sendLockDetailsUpdate(const std::string& user, const std::string& profile);
  void sendUpdateLoginItemMessege();
  // The tab of the lock dialog a lock field belongs to.
  static std::string lockTabForField(const std::string& field);

  // --- Settings record -----------------------------------------------------------------------
  // The poll flow's XML line (a string) or the websocket flow's dictionary.
  Value updateSettingsInPresesistance(const std::string& profile, const std::string& user, bool inXmlFormat);
  void updateSettingsInClient(const std::string& profile, const std::string& user, const Value& content);
  std::string mpcName(const std::string& user);
  bool updateMPClient(const std::string& name, const std::string& user);
  void updateOptimizeCpuValue(const std::string& value, const std::string& user, const std::string& profile);
  // The engine's nickname update: the computer's new name on the storage server (accounts of
  // kind 1 and 2), run synchronously; false when it could not run or the engine reported an error.
  static bool invokeMPCNameUpdateCommand(const std::string& name, const std::string& user, const std::string& profile);
  // Its arguments after the executable; none when the login details cannot be read. The password
  // and the private key go into owner-only files of `secrets`, never onto the command line.
  static Strings createNickUpdateArgumentsForUser(const std::string& user, const std::string& profile,
                                                  const std::string& name, EngineSecretFiles& secrets);

  // --- Scheduler records ---------------------------------------------------------------------
  // XML text (recno 1 line, then recno 2) or an array of record dictionaries.
  Value updateSchedulerInPresesistance(const std::string& profile, const std::string& user,
                                       const std::string& backupType, bool inXmlFormat);
  // False when the record was refused (a time no format reads) or the store could not be written.
  bool updateSchedulerDetailsInClient(const std::string& profile, const std::string& user, const Value& content);
  bool createNewScheduleFromUI(const std::string& kind, const std::string& user, const std::string& profile,
                               const Value& content);
  void updateNotificationDetails(const std::string& profile, const std::string& user, const Value& content);
  Value notificationDetailsForUser(const std::string& user, const std::string& profile);
  // Next run at `date`'s local time of day, from `now`.
  static platform::Date nextTransferDate(platform::Date date, std::int32_t frequency,
                                         const std::vector<std::int64_t>& days, platform::Date now);
  static platform::Date nextScheduleDateForSelectedDays(platform::Date date, const std::vector<std::int64_t>& days,
                                                        platform::Date now);
  static std::vector<std::int64_t> getDaysFromServerUI(const std::string& freq);
  // The local time of day of a dashboard time text; none when no format reads it.
  static std::optional<platform::Date> timeOfDayFromServerText(const std::string& text, const Strings& formats,
                                                               platform::Date now);

  // --- Size details and the Qarn-account test ------------------------------------------------
  // Entries {path, size, count} of the set's size-details file.
  Value getBackupSetSizeDetailsForBackupType(const std::string& type, const std::string& profile,
                                             const std::string& user, bool shouldHandleCurrentVolumePath);
  // Linux has no boot-volume folder under the media roots: a path is shown as it stands.
  static std::string addCurrentVolumePathComponent(const std::string& path);
  static bool isQarnUser(const std::string& user);

  // --- Backup sets ---------------------------------------------------------------------------
  // A backup-set text to path -> flag. Paths the profile's account may not read ("..", a
  // root-only folder, another account's private home) are left out and named in `refused`.
  Value backupsetDictionaryFromText(const std::string& text, const std::string& type, const std::string& profile,
                                    bool isAdmin, Strings* refused = nullptr);
  bool updateBackupsetFromPropagation(const std::string& text, const std::string& type, const std::string& profile,
                                      const std::string& user, bool isAdmin = false);
  // False when a path was refused (the rest is applied; the refusal goes to the dashboard).
  bool updateBackupset(const Strings& paths, const std::string& type, const std::string& profile,
                       const std::string& user, Strings* refused = nullptr);
  static Strings addToBackupset(const Value& flags, const Strings& existing);
  // The order, size records and size values of a dedup account's online set of `paths`.
  void saveDedupBackupsetSizes(const Strings& paths, const std::string& profile, const std::string& user);
  void updatePartialExcludefromPropagation(const std::string& text, const std::string& profile,
                                           const std::string& user);
  static Strings getDefaultPartialExclude();
  // The path, standardized, when the profile's account may back it up (it may read it), else none.
  std::optional<std::string> confinedBackupsetPath(const std::string& path, const std::string& profile);
  // Names refused paths in the trace and hands them to the delegate for the dashboard.
  void reportRefusedBackupsetPaths(const Strings& refused, const std::string& type, const std::string& profile,
                                   const std::string& user);
  std::optional<std::string> macroDefinedForPath(const std::string& path, const std::string& profile);
  static bool isPartOfDefaultBackupSet(const std::string& setNameLower, const std::string& path);
  // Reference-file contents (missing: empty).
  Strings backupsetPaths(const std::string& type, const std::string& profile, const std::string& user);

  // --- Notification switch and periodic cleanup ----------------------------------------------
  void disableAllNotificationswithDetails(const std::string& value, const std::string& profile,
                                          const std::string& user);
  void updatePeriodicCleanupDetailsInClient(const std::string& profile, const std::string& user,
                                            const Value& content);
  Value updatePeriodicCleanupSettingsInPresesistance(const std::string& profile, const std::string& user,
                                                     bool inXmlFormat);

  // --- Remote install ----------------------------------------------------------------------
  // The update itself is the monitor's, through the daemon's verified update path: the store
  // only asks a running monitor, or leaves the marker and starts one as the console user.
  void remoteInstallFromAdmin(const std::string& line, const std::string& parent);
  bool shouldAcceptAdminInstallChangesforidNum(std::int64_t idNum, const std::string& parent);
  void installNuberoFromParentAccount(const std::string& parent);
  // The software update asked for remotely, for `profile` ("" is the console user's): the one
  // road of every caller (RemoteInstall.cpp says where it leads).
  void executeInstallOperation(const std::string& profile);
  // True when an update ran (asked of the monitor).
  bool processMachineInfoForInstall(const Value& config, const std::string& profile = "");

  // --- Intake --------------------------------------------------------------------------------
  void parsePropagationData(const std::string& lines, const std::string& user, const Strings& profiles,
                            bool firstTime, bool isAdmin);
  void parseTotalPropagationData(const std::string& lines, const std::string& user, const std::string& profile,
                                 bool isAdmin);
  void pullDataIDSForFirstLoginforUser(const std::string& user, const std::string& profile, bool isAdmin,
                                       const std::string& lines);
  // `fromAdministrator` false (what a sub-account's session pulls at its start): the document's
  // locks are taken first and its locked fields are refused. A policy the dashboard sends is the
  // administrator's and passes with true.
  void parseWebsockPropagationData(const Value& message, const std::string& user, const std::string& profile,
                                   bool isSubAcc, bool fromAdministrator);
  // The administrator's channel message for the sub-accounts of `parent` (user -> its profiles).
  void parsePropagationDataForAdminAcc(const std::string& message, const std::string& parent,
                                       const std::map<std::string, Strings>& subAccounts);
  // The administrator's full pull for one sub-account on one profile; with the record-only flag
  // its numbers are recorded and only locks, the switch and cleanup are applied.
  void parseTotalAdminPropagationDataForAdminAcc(const std::string& message, const std::string& parent,
                                                 const std::string& user, const std::string& profile,
                                                 bool shouldSkipPropagation);
  void parseAdminData(const Value& record, const std::string& profile, bool shouldSkipPropagation);
  // Inflated administrator data larger than this is refused.
  static constexpr std::size_t kMaximumAdminPropagationBytes = 8u << 20;
  // gzip or zlib data inflated; none when broken or larger than `cap`.
  static std::optional<std::string> gunzipCapped(const std::string& bytes, std::size_t cap);

  // --- Paths ---------------------------------------------------------------------------------
  static std::optional<std::string> homeOf(const std::string& profile);
  // "<home>/<ApplicationSupportFolderPath>/<user>/"
  static std::optional<std::string> setFolder(const std::string& profile, const std::string& user);
  // The set file the backups read (the key table's "BackupsetPath" / "LocalBackupsetPath"), and the
  // local set's copy for the running local backup ("TempLocalBackupsetPath"); "" when unknown.
  static std::string backupsetReferenceFile(bool online, const std::string& profile, const std::string& user);
  static std::string tempLocalBackupsetReferenceFile(const std::string& user);
  // The size files of a set that is not a deduplicating account's online set, in the profile's
  // home through the key table, shared with the daemon's size runs: the plain table the size
  // checks read ("BackupsetSizePath" / "LocalBackupsetSizePath", "--" while a path waits for its
  // size) and the detailed one the size runs write ("NewOnlineBackupsetSizePath" /
  // "NewLocalBackupsetSizePath"); "" when unknown.
  static std::string backupSetSizeFile(bool online, bool detailed, const std::string& profile, const std::string& user);
  // A deduplicating account's online set as its walk reads it: the numbered order of the paths
  // ("DedupBackupsetOrder") and their size records ("DedupBackupsetSize"); "" when unknown.
  static std::string dedupBackupSetFile(bool order, const std::string& profile, const std::string& user);
  // The application default settings file of the profile (the key table's "ApplicationUserDefault").
  static std::optional<std::string> appDefaultSettingsPath(const std::string& profile);

 private:
  struct Applied;
  std::shared_ptr<PersistentStorageDelegate> delegate() const;
  bool acceptIn(const std::string& path, const std::string& user, const std::string& field, const Value& stored,
                bool byTime, std::int64_t number);
  void sendRemoteManage(const Value& data, const std::string& profile, const std::string& user);
  bool applyToScheduleItem(const std::string& profile, const std::string& user, const Value& record,
                           const std::string& kind);
  void propagationForProfile(const std::string& lines, const std::string& user, const std::string& profile,
                             bool isAdmin, bool& applied);
  void websockSettings(const Value& array, const std::string& user, const std::string& profile, bool recordOnly);
  void websockScheduler(const Value& array, const std::string& user, const std::string& profile, bool recordOnly);
  void websockBackupset(const Value& array, const std::string& user, const std::string& profile, bool recordOnly);
  void websockConfig(const Value& array, const std::string& user, const std::string& profile, bool recordOnly,
                     bool skipUpdate);
  // The "lock" fields of a config section, applied when newer.
  void websockLocks(const Value& array, const std::string& user, const std::string& profile);
  // Set for one websocket document under lock_: its locks are taken first, then its fields meet them.
  bool websockLockGate_ = false;

  mutable std::mutex delegateMutex_;
  std::shared_ptr<PersistentStorageDelegate> delegate_;
  std::recursive_mutex lock_;
};

// The store's records as the dashboard upload asks for them.
class DashboardRecordSource;
std::shared_ptr<DashboardRecordSource> storeRecordSource();

}  // namespace remote
