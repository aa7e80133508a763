// Starting, stopping and completing scheduled jobs, the power actions around them, the
// failed-days reminder and the removal of a user's schedules.

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "daemon/NuberoDaemonController.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/settings/SettingsFileWriter.h"
#include "foundation/accounts/UserDS.h"
#include "logging/NuberoOperationLogsController.h"
#include "platform/DateFormat.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/LocalCalendar.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "schedule/NuberoSchedulerController.h"
#include "schedule/ScheduleFileRead.h"

namespace {

using platform::Date;
using platform::Value;
namespace text = platform::text;

// A date as its description text reads ("2026-03-02 09:00:00 +0000").
std::string dateDescription(const Date& d) {
  // The formatter is built on first use and kept for later calls. Its zone is fixed at UTC, so the
  // text ends in +0000 whatever zone the machine is in.
  static const platform::DateFormatter formatter("yyyy-MM-dd HH:mm:ss Z", "en_US", "UTC");
  return formatter.format(d);
}

// Whole days from the date in v to now, cut towards zero: 2 days and 60 seconds ago gives 172860 /
// 86400 = 2.0007, so 2. A value that is no date gives 0 and a date more than a day ahead gives a
// negative number, so callers test for <= 0 to cover both.
long long wholeDaysSince(const Value& v, Date now) {
  const std::optional<Date> d = v.asDate();
  if (!d) return 0;
  return static_cast<long long>(std::trunc((now.secondsSince1970 - d->secondsSince1970) / 86400.0));
}

using platform::calendar::localTm;

// Whether the account `uid` (with its groups) may write into the folder `path`.
bool accountMayWrite(const std::string& path, const passwd& account) {
  struct stat st {};
  // stat follows links, so the answer concerns the folder at the end of the path. A missing path
  // or a plain file is refused here.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Root is not held back by the mode bits, so they are not consulted for uid 0.
  if (account.pw_uid == 0) return true;
  // The classes are tried as the kernel does it: owner, then group, then others, and the first
  // that fits decides alone. An owner without the owner write bit is refused even when the group
  // or others could write.
  if (st.st_uid == account.pw_uid) return (st.st_mode & S_IWUSR) != 0;
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // With too small a buffer getgrouplist returns -1 and puts the needed number in count. The list
  // is then resized and asked for once more; a second failure is taken as no permission.
  if (::getgrouplist(account.pw_name, account.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(account.pw_name, account.pw_gid, groups.data(), &count) < 0) return false;
  }
  // On success count holds the number of groups really stored, so the unused zero entries must go.
  // Left in, they would read as membership of group 0.
  groups.resize(static_cast<std::size_t>(count));
  for (gid_t g : groups) {
    // A group match ends the check whichever way it goes: with mode 0757 a member of the folder's
    // group is refused although others may write.
    if (g == st.st_gid) return (st.st_mode & S_IWGRP) != 0;
  }
  return (st.st_mode & S_IWOTH) != 0;
}

}  // namespace

// ---- start ----

platform::Value NuberoSchedulerController::startRequest() {
  // Builds the dictionary that startSceduleOperation hands to the operation entry. Without a
  // current item the operation type keys are left out, and operationData is still present but
  // empty.
  const std::optional<NuberoScheduleItem> item = currentConsideredScheduleItem();
  const std::string user = userConsideredForSchedule();
  const long kind = registry().typeOfUser(user);
  platform::Dictionary d;
  d["profileName"] = profileConsideredForSchedule();
  d["userName"] = user;
  d["operationStartType"] = 1;
  // User kinds 1 and 2 share server type 1, kind 3 keeps 3 and other kinds become 0. stopRequest
  // differs for kind 3, which it sends as 0.
  d["serverType"] = (kind == 1 || kind == 2) ? 1 : (kind == 3 ? 3 : 0);
  d["actionType"] = 0;
  platform::Dictionary data;
  // The restore case comes before the switch on backupType, so a restore item gets type 2 whatever
  // its backupType holds.
  if (item && item->scheduleType == NuberoScheduleItem::kRestoreJob) {
    d["operationType"] = 2;
    d["operationDetailedType"] = 2;
    // Three outcomes pass through here: no value leaves the key out, an empty string is stored and
    // makes startSceduleOperation refuse the job, and a path is stored as the destination.
    if (std::optional<std::string> location = validatedRestoreLocation()) data["restoreLocation"] = *location;
  } else if (item) {
    // The numbers pair a backup type with an operation: online 0 gives 0/0, local 1 gives 1/8,
    // network drive 2 gives 0/1. Another type adds neither key, so the receiver reads them as
    // null.
    switch (item->backupType) {
      case 0: d["operationType"] = 0; d["operationDetailedType"] = 0; break;
      case 1: d["operationType"] = 1; d["operationDetailedType"] = 8; break;
      case 2: d["operationType"] = 0; d["operationDetailedType"] = 1; break;
      default: break;
    }
    if (item->backupType == NuberoScheduleItem::kLocalBackup) {
      std::optional<std::string> drive = schedulefiles::readNoFollow(profileFile("DestinationDrivePath"), 64 * 1024);
      // The text is trimmed because the file may end in a newline. A file that can't be read gives
      // an empty destination, so the key is present for every local backup.
      data["localBackupDestination"] = drive ? text::trim(*drive) : std::string();
    }
  }
  d["operationData"] = Value(std::move(data));
  return Value(std::move(d));
}

// Builds the matching request for a stop. It uses the same backup type mapping as startRequest,
// but carries no actionType and an empty operationData.
platform::Value NuberoSchedulerController::stopRequest() {
  const std::optional<NuberoScheduleItem> item = currentConsideredScheduleItem();
  const std::string user = userConsideredForSchedule();
  const long kind = registry().typeOfUser(user);
  platform::Dictionary d;
  d["profileName"] = profileConsideredForSchedule();
  d["userName"] = user;
  d["operationStartType"] = 1;
  d["serverType"] = (kind == 1 || kind == 2) ? 1 : 0;
  if (item) {
    switch (item->backupType) {
      case 0: d["operationType"] = 0; d["operationDetailedType"] = 0; break;
      case 1: d["operationType"] = 1; d["operationDetailedType"] = 8; break;
      case 2: d["operationType"] = 0; d["operationDetailedType"] = 1; break;
      default: break;
    }
  }
  d["operationData"] = Value::dictionary();
  return Value(std::move(d));
}

// Reads the user's chosen restore folder and gives one of three answers: nullopt when no
// destination is set, an empty string when one is set but refused, and otherwise the resolved
// path. Callers must keep the first two apart, since the first lets the job run and the second
// stops it.
std::optional<std::string> NuberoSchedulerController::validatedRestoreLocation() {
  std::string folder;
  {
    // The lock covers the path lookup alone; the file reads and account lookups below run without
    // it.
    std::lock_guard lock(currentLock_);
    folder = filePathManager_.pathForApplicationFile(58);
  }
  if (folder.empty()) return std::nullopt;
  std::optional<std::string> bytes = schedulefiles::readNoFollow(folder + "/RestorePath", 64 * 1024);
  if (!bytes) return std::nullopt;
  const std::string location = text::trim(*bytes);
  // A file holding nothing but white space counts as no destination, not as a refused one.
  if (location.empty()) return std::nullopt;
  // The destination comes from a file in the user's home: it must be a folder that the job's own
  // account may write, whatever links lead there.
  char resolved[PATH_MAX];
  const std::string profile = profileConsideredForSchedule();
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwnam_r returns 0 for an unknown name too and then leaves found null, so both must be
  // tested. An entry too big for the buffer gives an error and is treated as an unknown account.
  const bool known = ::getpwnam_r(profile.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found;
  if (::realpath(location.c_str(), resolved) == nullptr || !known ||
      !accountMayWrite(resolved, pw)) {
    trace("Scheduled restore destination is not a folder that profile " + profile + " may write: " + location);
    // Empty and not nullopt: nullopt would start the restore with its default destination instead
    // of holding it back.
    return std::string();
  }
  // The resolved path is returned, not the text from the file, so the operation gets the very
  // folder whose permissions were checked.
  return std::string(resolved);
}

void NuberoSchedulerController::setBackupUserDetailPlist() {
  std::string path;
  {
    std::lock_guard lock(currentLock_);
    path = filePathManager_.pathForApplicationFile(74);
  }
  // The file is updated where it exists and is not created here.
  if (path.empty() || !platform::fileio::exists(path)) return;
  Value details = readPlist(path);
  // Content that is not a dictionary is replaced by an empty one before the keys are set. In a
  // proper dictionary the other keys survive, because the whole value is read, changed and written
  // back.
  if (!details.isDictionary()) details = Value::dictionary();
  const Value entry = userDefaultsEntry(profileConsideredForSchedule(), userConsideredForSchedule());
  details["BKPTimestamp"] = dateDescription(Date::now());
  details["IsScheduleBackupRun"] = true;
  details["ISAutosyncEnabled"] = entry["AutomaticSync"].toBool();
  writePlist(path, details);
}

// Marks the user's details file, builds the request and hands it on. A restore whose destination
// was refused ends here instead, with its item moved to the next time.
void NuberoSchedulerController::startSceduleOperation() {
  setBackupUserDetailPlist();
  const Value request = startRequest();
  isScriptCalled_ = false;
  const std::optional<NuberoScheduleItem> item = currentConsideredScheduleItem();
  const platform::Dictionary& data = request["operationData"].asDictionary();
  // The count test must come before at, which throws for a missing key. A missing key means no
  // destination was chosen, and that job goes on.
  if (item && item->scheduleType == NuberoScheduleItem::kRestoreJob && data.count("restoreLocation") &&
      data.at("restoreLocation").asString().empty()) {
    // A destination the account may not write: the job does not run and waits for its next time.
    trace("Scheduled restore not started: no usable restore destination for user " + userConsideredForSchedule());
    // No details means no restart, so the item advances as it would after a finished run.
    resetTimeAndSettingAfterScheduleOperation(std::nullopt);
    // No completion call will follow for a job that was not started, so the in-progress flag is
    // cleared here. Left set, it would keep later jobs from starting.
    resetSchedulerFlagOnScheduleOperationCompletion();
    return;
  }
  {
    std::lock_guard lock(currentLock_);
    // shouldStopScheduleOperationDueToCuttOff works out the first cut-off after this moment, so it
    // is set before the request goes out.
    scheduleOperationStartDate_ = Date::now();
  }
  if (const DaemonSeams* s = seams()) s->operationEntry->startScheduleOperationWithDetails(request);
}

// Asks for the stop and then polls until the backup reports idle. The wait is bounded by
// cdpStopWaits rounds of cdpStopWait, after which the method returns even if it is still running.
void NuberoSchedulerController::stopQarnCDPBackup() {
  const DaemonSeams* s = seams();
  if (!s) return;
  const Value request = Value::dictionary(
      {{"profileName", profileConsideredForSchedule()}, {"userName", userConsideredForSchedule()}});
  s->operationEntry->stopQarnCDPBackupOperationWithDetails(request);
  // The round counter is tested first, so the last allowed sleep is not followed by another query.
  for (int i = 0; i < env_.intervals.cdpStopWaits && s->operationEntry->isQarnCDPBackupRunning(request); ++i) {
    std::this_thread::sleep_for(env_.intervals.cdpStopWait);
  }
}

// ---- stop checks ----

void NuberoSchedulerController::checkCancellationFlagsForCurrentScheuleOperation() {
  // A cut-off stop ends the check, so one pass sends a single stop request and the battery is
  // looked at when the cut-off did not apply.
  if (shouldStopScheduleOperationDueToCuttOff()) return;
  shouldStopScheduleOperationDueLowBattery();
}

bool NuberoSchedulerController::shouldStopScheduleOperationDueToCuttOff() {
  const std::optional<NuberoScheduleItem> item = currentConsideredScheduleItem();
  if (!item || !isAnyScheduleOperationInProgress()) return false;
  const char* enableKey = nullptr;
  const char* timeKey = nullptr;
  // Each of the three backup types has its own pair of settings. An item of another type, such as
  // a restore with backupType 3, has no cut-off.
  switch (item->backupType) {
    case 0: enableKey = "EnableCutoffTimeKey"; timeKey = "CutoffTimeKey"; break;
    case 1: enableKey = "LocalEnableCutoffTimeKey"; timeKey = "LocalCutoffTimeKey"; break;
    case 2: enableKey = "NetworkDriveEnableCutoffTimeKey"; timeKey = "NetworkDriveCutoffTimeKey"; break;
    default: return false;
  }
  const Value settings = notificationRootSettings();
  if (!settings[enableKey].toBool()) return false;
  const std::optional<Date> cutoffValue = settings[timeKey].asDate();
  if (!cutoffValue) return false;
  const Date now = Date::now();
  // Just the clock time of the saved date matters; its day is ignored. A cut-off saved on the 1st
  // at 22:00 applies on the 2nd as well.
  const std::tm cut = localTm(*cutoffValue);
  const std::tm cur = localTm(now);
  // Within the cut-off minute the stop may come up to 30 seconds early: for 22:00:45 it holds from
  // 22:00:15, since 15 + 30 = 45, but not at 22:00:14. It does not reach into the minute before,
  // so 21:59:59 is too early for 22:00:00.
  bool stop = cur.tm_hour == cut.tm_hour && cur.tm_min == cut.tm_min && cur.tm_sec + 30 >= cut.tm_sec;
  if (!stop) {
    // A watcher that was held up past the whole cut-off minute (a long account refresh, a slow
    // stop) still honours it: the first cut-off moment after the job started has gone by.
    std::optional<Date> started;
    {
      std::lock_guard lock(currentLock_);
      started = scheduleOperationStartDate_;
    }
    if (started) {
      // The cut-off is placed on the day the job started, at second 0. Setting tm_isdst to -1 lets
      // mktime work out daylight saving for that moment.
      std::tm first = localTm(*started);
      first.tm_hour = cut.tm_hour;
      first.tm_min = cut.tm_min;
      first.tm_sec = 0;
      first.tm_isdst = -1;
      Date minute{static_cast<double>(std::mktime(&first))};
      // A cut-off that had already passed when the job started belongs to the next day: started at
      // 23:00 with a cut-off of 22:00, the job may run until 22:00 tomorrow. mktime carries a day
      // past the month's end into the next month.
      if (minute.secondsSince1970 + cut.tm_sec < started->secondsSince1970) {
        first.tm_mday += 1;
        // The first mktime call filled in tm_isdst for the start day. It is reset because the next
        // day may lie on the other side of a clock change.
        first.tm_isdst = -1;
        minute = Date{static_cast<double>(std::mktime(&first))};
      }
      // The whole minute must have passed, so this branch takes over where the test above ends.
      // For a cut-off of 22:00:45 and a tick at 22:03:10, the limit is 22:01:00 and the job stops.
      stop = now.secondsSince1970 >= minute.secondsSince1970 + 60;
    }
  }
  if (!stop) return false;
  trace("Stopping Schedule due to cut-off");
  NuberoOperationLogsController logs;
  if (env_.registry) logs.setRegistry(env_.registry);
  logs.initializeSchLogsInfoWithUserData(ScheduleItemReportFields::fromArchiveValue(item->encodeWithCoder()));
  // Puts the cut-off into the user's failed-days record, which checkBackupFailurNotification reads
  // later for its reminder.
  logs.updateScheduleBackupStatusAndTimeForFailedDaysDesktopNotificationWithStatus(2, "Backup failed due to cutoff",
                                                                                   item->scheduleTime);
  stopSceduleOperationWithCancellationType(1);
  return true;
}

bool NuberoSchedulerController::shouldStopScheduleOperationDueLowBattery() {
  const std::optional<NuberoScheduleItem> item = currentConsideredScheduleItem();
  if (!item || !batteryBelowUserPercentage(*item)) return false;
  // Type 2 marks a battery stop, type 1 a cut-off.
  stopSceduleOperationWithCancellationType(2);
  return true;
}

void NuberoSchedulerController::stopSceduleOperationWithCancellationType(int cancellationType) {
  trace("Stop Schedule Operation Cancellation Type : " + std::to_string(cancellationType));
  if (const DaemonSeams* s = seams()) s->operationEntry->stopOperationForOpDetails(stopRequest(), cancellationType);
}

// ---- completion ----

void NuberoSchedulerController::resetSchedulerPlistAfterScheduleOperationWithDetails(const platform::Value& details) {
  trace("Resetting Scheduler Plist After Schedule Operation With Details user : " + userConsideredForSchedule() +
        " profile " + profileConsideredForSchedule());
  resetTimeAndSettingAfterScheduleOperation(details);
}

// Moves the items in progress on after a job: back to waiting with a restart mark, or on to their
// next time or to completed. If the store can't be changed, the details are kept for another try
// at the next tick.
void NuberoSchedulerController::resetTimeAndSettingAfterScheduleOperation(const std::optional<platform::Value>& details) {
  // Just the value 1 asks for a restart. Missing details or a missing key mean the run is over.
  const bool restart = details && (*details)["shouldRestartSchedule"].asInt(0) == 1;
  const Date now = Date::now();
  const bool edited = store_.edit([&](SchedulesArchive::Items& items) {
    for (NuberoScheduleItem& item : items) {
      repairReferenceFileAndUserName(item);
      if (item.status != NuberoScheduleItem::kInProgress) continue;
      trace("Schedule Time Before Resetting " + dateDescription(item.scheduleTime) + " ");
      if (restart) {
        item.status = NuberoScheduleItem::kWaiting;
        // The schedule time stays as it was. The mark makes the item due at the next tick however
        // late or early that is.
        item.scheduleBackupWillRestart = true;
        trace("Reset Time And Status After Schedule Operation for Schedule Item with Inprogress : Restarting schedule "
              "due to cancellation of Previous Operation user : " +
              item.nuberoUserName + " profile " + item.profileName + " backupType " + item.backupTypeString());
      } else {
        // For a daily job of 10:00 this gives waiting and 10:00 tomorrow. An immediate or one-time
        // job becomes completed and keeps its time, and the removal below then takes it out.
        setStatusForItem(item);
        setScheduleTimeForItem(item, now);
        trace("Reset Time And Status After Schedule Operation for Schedule Item with Inprogress user : " +
              item.nuberoUserName + " profile " + item.profileName + " backupType " + item.backupTypeString() +
              " Time " + dateDescription(item.scheduleTime));
      }
    }
    return true;
  });
  // With no store to read (a run started as scheduled with no schedule saved) no item is in
  // progress: there is nothing to reset, now or at any later tick.
  const bool done = edited || !store_.read();
  {
    // A store locked elsewhere past the time limit keeps its job in progress: the reset is done
    // again at the next tick, so the item is not left in progress for good.
    std::lock_guard lock(pendingResetLock_);
    if (done) {
      pendingReset_.reset();
    } else {
      // The details go along with the pending reset, so the later try still knows whether a
      // restart was asked for.
      pendingReset_.emplace(details);
      trace("Schedule store could not be changed after the job; the reset is tried again at the next tick");
    }
  }
  // Must follow the status change above, which is what marks finished immediate and one-time items
  // as completed.
  removeCancelledAndCompletedSchItemFromPlist();
  writeInLogoutStatePath();
}

void NuberoSchedulerController::writeSchedulerState() {
  const std::string path = text::standardizePath(HVLocalizedString("SchedulerState"));
  // A path that is not absolute after expansion is skipped; writing to it would put the file in
  // the daemon's working directory.
  if (!text::startsWith(path, "/")) return;
  SettingsFileWriter::writeBytes(path, "0", 0644);
}

void NuberoSchedulerController::removeCancelledAndCompletedSchItemFromPlist() {
  store_.edit([](SchedulesArchive::Items& items) {
    std::erase_if(items, [](const NuberoScheduleItem& i) {
      // Repeating items stay even when cancelled; just immediate and one-time ones leave the store
      // once they are cancelled or completed.
      return (i.frequency == NuberoScheduleItem::kImmediate || i.frequency == NuberoScheduleItem::kOneTime) &&
             (i.status == NuberoScheduleItem::kCancelled || i.status == NuberoScheduleItem::kCompleted);
    });
    return true;
  });
  writeSchedulerState();
}

// Switches BackupProgressState from true to false in each entry that has it. The file is rewritten
// when at least one entry changed, and a file that holds no array is left alone.
void NuberoSchedulerController::writeInLogoutStatePath() {
  const std::string path = text::standardizePath(HVLocalizedString("LogoutStatePath"));
  Value states = readPlist(path);
  if (!states.isArray()) return;
  platform::Array entries = states.asArray();
  bool changed = false;
  for (Value& entry : entries) {
    if (entry.isDictionary() && entry["BackupProgressState"].toBool()) {
      entry["BackupProgressState"] = false;
      changed = true;
    }
  }
  if (changed) writePlist(path, Value(entries));
}

// Runs the steps that follow a finished job: tells the connected channels, writes the pause file,
// then shuts the machine down or puts it back to sleep. It leaves the in-progress flag set;
// resetSchedulerFlagOnScheduleOperationCompletion clears that.
void NuberoSchedulerController::scheduleOperationCompletedWithDetails(const platform::Value& details) {
  const std::string user = userConsideredForSchedule();
  const std::string profile = profileConsideredForSchedule();
  if (const DaemonSeams* s = seams()) {
    std::shared_ptr<RemoteManagementService> remote = s->remoteManagement;
    UserDS* reg = &registry();
    // The block gets its own copies of user and profile, because the current item may have changed
    // by the time it runs. The registry is passed as a plain pointer and must outlive the queued
    // work.
    platform::globalQueue().async([remote, reg, user, profile] {
      remote->invokeConnectedChannels(reg->connChannelForProfile(profile),
                                      Value::dictionary({{"BackupType", "online"},
                                                         {"Profile", profile},
                                                         {"UserName", user},
                                                         {"ChannelType", "Scheduler"}}));
    });
  }
  const std::string root = NuberoDaemonController::formatWithHomeAndUser(HVLocalizedString("RootUserFolder"),
                                                                         std::nullopt, user);
  if (!root.empty()) {
    const std::string folder = text::standardizePath(root);
    if (platform::fileio::isDirectory(folder)) SettingsFileWriter::writeBytes(folder + "/pause.txt", "0", 0644);
  }
  // Shutting down wins over going back to sleep, and the return keeps both from being asked for.
  if (details["shouldShutDown"].toBool()) {
    shutDownSystem();
    return;
  }
  if (didWakeUpSystemFromSleepDuringBackup_) putSystemToSleepPostScheduleOperation();
}

void NuberoSchedulerController::resetSchedulerFlagOnScheduleOperationCompletion() {
  trace("------------------------------Resetting Is Any Schedule Operation In Progress After Schedule "
        "Operation------------------------------");
  {
    // This lock is released before mLock is taken. isOnlineScheduleBackupRunningForUSer holds both
    // with mLock first, so nesting them here the other way round could deadlock.
    std::lock_guard lock(currentLock_);
    scheduleOperationStartDate_.reset();
  }
  std::lock_guard lock(mLock);
  isAnyScheduleOperationInProgress_ = false;
}

bool NuberoSchedulerController::isOnlineScheduleBackupRunningForUSer(const std::string& user, const std::string& profile) {
  // Both locks are held together so that the flag, item, user and profile belong to the same job.
  // Code that needs both must take mLock before currentLock_.
  std::lock_guard lock(mLock);
  if (!isAnyScheduleOperationInProgress_) return false;
  std::lock_guard current(currentLock_);
  return currentConsideredScheduleItem_ && currentConsideredScheduleItem_->backupType == 0 &&
         userConsideredForSchedule_ == user && profileConsideredForSchedule_ == profile;
}

// ---- power ----

void NuberoSchedulerController::shutDownSystem() {
  trace("You have selected full power shutdown option, now Mac is shutting down.");
  const platform::power::Result r = env_.powerOff ? env_.powerOff() : platform::power::powerOff();
  if (r != platform::power::Result::Done) trace("Power off was not done");
}

// Plans the sleep with one-shot timers and returns at once. After postJobSleepWait the idle marker
// is checked, after a further delay the machine is suspended, and a machine that is not ready gets
// one more try.
void NuberoSchedulerController::putSystemToSleepPostScheduleOperation() {
  {
    std::lock_guard lock(wakeLock_);
    scheduledSystemWakeDate_.reset();
  }
  // The machine has no power-management preferences file: the shorter delay applies.
  const auto delay = 3 * env_.intervals.second;
  const auto retryDelay = 6 * env_.intervals.second;
  auto suspendNow = [this] { return env_.suspend ? env_.suspend() : platform::power::suspend(); };
  // The timer blocks share this object, so its mutex still exists if the controller is destroyed
  // before they fire. Each block locks it and checks alive before it touches a member.
  std::shared_ptr<Lifetime> life = lifetime_;
  std::shared_ptr<platform::Timer> wait = platform::Timer::oneShot(
      platform::globalQueue(), env_.intervals.postJobSleepWait, [this, life, delay, retryDelay, suspendNow] {
        std::lock_guard living(life->m);
        if (!life->alive) return;
        trace("sleep preference info (null)");
        const std::string marker = text::standardizePath(HVLocalizedString("SystemIdleStateFilePath"));
        // Without the idle marker the machine is left awake. The wake flag is cleared on both
        // paths, so a later job does not inherit it.
        if (!platform::fileio::exists(marker)) {
          trace("Skipping putting System to sleep after schedule operation as system currently not in idle state");
          didWakeUpSystemFromSleepDuringBackup_ = false;
          return;
        }
        trace("Putting System to sleep after schedule operation due to force wake as system in idle state");
        didWakeUpSystemFromSleepDuringBackup_ = false;
        std::lock_guard lock(wakeLock_);
        sleepTimers_.push_back(platform::Timer::oneShot(
            platform::globalQueue(), delay, [this, life, retryDelay, suspendNow] {
              std::lock_guard living(life->m);
              if (!life->alive) return;
              using platform::power::Result;
              const Result r = suspendNow();
              if (r == Result::Done) return trace("Putting system into sleep mode sucessfully");
              if (r == Result::Failed) return trace("Putting system into sleep mode failed");
              // NotReady is the one result that leads to a retry; the other results have returned
              // by here.
              if (r != Result::NotReady) return trace("Putting system into sleep mode failed due to unknown error");
              std::lock_guard again(wakeLock_);
              sleepTimers_.push_back(platform::Timer::oneShot(platform::globalQueue(), retryDelay, [this, life, suspendNow] {
                std::lock_guard retrying(life->m);
                if (!life->alive) return;
                const Result retry = suspendNow();
                if (retry == Result::Done) trace("Retry:Putting system into sleep mode sucessfully");
                else if (retry == Result::Failed) trace("Retry:Putting system into sleep mode failed");
                else if (retry == Result::NotReady) trace("Retry:Putting system into sleep mode not ready failed");
                else trace("Retry:Putting system into sleep mode failed due to unknown error");
              }));
            }));
      });
  std::lock_guard lock(wakeLock_);
  // Timers that have fired are dropped when a new one is added, so the list does not grow with
  // each job.
  std::erase_if(sleepTimers_, [](const std::shared_ptr<platform::Timer>& t) { return !t || !t->isValid(); });
  sleepTimers_.push_back(std::move(wait));
}

// Answers whether sleep must be held off for the running job. On the way it asks for a wake 40
// seconds ahead and notes whether that was accepted, which later decides whether the machine is
// put back to sleep.
bool NuberoSchedulerController::shouldPreventSystemSleepForOngoingScheduleOperation() {
  if (!isAnyScheduleOperationInProgress()) return false;
  if (!userDefaultsEntry(profileConsideredForSchedule(), userConsideredForSchedule())["SleepWakeupModeKey"].toBool()) {
    return false;
  }
  const DaemonSeams* s = seams();
  const bool ok = s && s->coordinator->didWakeSystemOnDate(Date{Date::now().secondsSince1970 + 40});
  didWakeUpSystemFromSleepDuringBackup_ = ok;
  trace(std::string("Waking system due to ongoing schedule backup operation ") + (ok ? "1" : "0"));
  // The answer is true even when the wake request failed, because the job and the user's setting
  // alone decide it.
  return true;
}

// Looks for the earliest coming job of a user who asked to be woken for it, and plans the wake.
void NuberoSchedulerController::wakeSystemForUpcomingScheduleOperation() {
  const std::optional<SchedulesArchive::Items> items = store_.read();
  const Date now = Date::now();
  std::optional<Date> earliest;
  if (items) {
    // bound starts about ten years ahead and shrinks to each match, so the loop ends with the
    // earliest one in whatever order the items are stored. With jobs in 5 and then 2 hours, it
    // moves from 5 to 2.
    Date bound{now.secondsSince1970 + 10.0 * 365.25 * 86400.0};
    for (const NuberoScheduleItem& item : *items) {
      // A time already gone cannot wake the machine for a job; it would only hide the next one.
      if (!earlierThan(now, item.scheduleTime) || !earlierThan(item.scheduleTime, bound)) continue;
      if (!userDefaultsEntry(item.profileName, item.nuberoUserName)["SleepWakeupModeKey"].toBool()) continue;
      bound = item.scheduleTime;
      earliest = item.scheduleTime;
    }
  }
  if (!earliest) {
    didWakeUpSystemFromSleepDuringBackup_ = false;
    return;
  }
  {
    std::lock_guard lock(wakeLock_);
    scheduledSystemWakeDate_ = earliest;
  }
  const DaemonSeams* s = seams();
  const bool ok = s && s->coordinator->didWakeSystemOnDate(*earliest);
  didWakeUpSystemFromSleepDuringBackup_ = ok;
  trace(std::string("Scheduling waking system for scheduled backup operation ") + (ok ? "1" : "0"));
}

void NuberoSchedulerController::resetScheduledSleep() {
  std::lock_guard lock(wakeLock_);
  // A planned time still ahead means the machine was woken by something else. The plan and the
  // flag are dropped, so the next job does not send it back to sleep.
  if (scheduledSystemWakeDate_ && earlierThan(Date::now(), *scheduledSystemWakeDate_)) {
    trace("Resetting scheduled wake, system removed from sleep before schedule wake");
    scheduledSystemWakeDate_.reset();
    didWakeUpSystemFromSleepDuringBackup_ = false;
  }
}

// ---- failed-days reminder ----

void NuberoSchedulerController::checkBackupFailurNotification(const NuberoScheduleItem& item) {
  if (item.scheduleType != NuberoScheduleItem::kBackupJob || item.backupType != NuberoScheduleItem::kOnlineBackup) return;
  const std::string user = userConsideredForSchedule();
  std::string recordPath;
  {
    std::lock_guard lock(currentLock_);
    recordPath = NuberoDaemonController::formatWithHomeAndUser(HVLocalizedString("BackupFailCountFilePath"),
                                                               std::nullopt, userConsideredForSchedule_);
  }
  Value record = readPlist(recordPath);
  if (!record.isDictionary()) return;
  std::string profile = profileConsideredForSchedule();
  // Without a current profile, the settings of the user at the console are used.
  if (profile.empty()) profile = consoleUser().value_or("");
  const Value entry = userDefaultsEntry(profile, item.nuberoUserName);
  const Value& field = entry["BackupFailTextFieldValue"];
  // The setting may be stored as text or as a number. Text that does not begin with a number gives
  // 0, which becomes 2 days like a missing value.
  long long interval = field.isString() ? std::atoll(field.asString().c_str()) : field.asInt(0);
  if (interval == 0) interval = 2;
  const Date now = Date::now();
  const long long sinceNotice = wholeDaysSince(record["PoupNotifyTime"], now);
  const std::optional<std::string> console = consoleUser();
  // With an interval of 2, a last notice 2 or 4 days ago passes and one 1 or 3 days ago does not.
  // A missing notice time counts as 0 days and shows nothing, as does a machine with nobody logged
  // in at the console.
  if (record["BackupFailUser"].asString() != user || record["IsPopShown"].toBool() || sinceNotice <= 0 ||
      sinceNotice % interval != 0 || !console || console->empty() || *console == "loginwindow") {
    return;
  }
  // The nearer of the two dates counts: a failure 3 days ago and a success 5 days ago report 3
  // days. If either date is missing the result is at most 0 and no message is shown.
  const long long days =
      std::min(wholeDaysSince(record["BackupFailTime"], now), wholeDaysSince(record["BackupSuccessTime"], now));
  if (days <= 0) return;
  // The record is saved before the message is shown, so the next tick finds it marked as shown and
  // returns early.
  record["IsPopShown"] = true;
  record["PoupNotifyTime"] = now;
  writePlist(recordPath, record);
  logsUpdateType_ = kLogsFailedDays;
  const std::string base = "The scheduled backup has been unsuccessful for the past " + std::to_string(days) +
                           " day(s) for the account '" + user + "'.";
  const std::string failure = record["BackupFailureMsg"].asString();
  std::string message;
  // A login failure shows the base text without naming the reason. Other recorded reasons are
  // added below it.
  if (failure == "Login Failure") message = "\n\n" + base;
  else if (failure.empty()) message = base;
  else message = base + "\n\n" + failure;
  const std::string cancelled = userFile("AccountCanceledFilePath", user);
  // The cancelled notice replaces whatever message was built above.
  if (!cancelled.empty() && platform::fileio::exists(cancelled)) message = "Your account has been cancelled";
  NuberoOperationLogsController logs;
  if (env_.registry) logs.setRegistry(env_.registry);
  logs.logsDataModel()->setLogsUpdateType(static_cast<std::int32_t>(logsUpdateType_.load()));
  logs.displayScheduleLogs(ScheduleItemReportFields::fromArchiveValue(item.encodeWithCoder()), message, false);
}

// ---- removal of a user's schedules ----

void NuberoSchedulerController::removeAllSchJobFromAllProfileForAUserFromPlist(const std::string& user,
                                                                                const std::string& profile) {
  // With an empty profile no item is removed, but the state file and the trace below are still
  // written.
  if (!profile.empty()) {
    store_.editFor(profile, [&](SchedulesArchive::Items& items) {
      std::erase_if(items, [&](const NuberoScheduleItem& i) {
        // Only items in states 0 to 3 are removed; one with another status number stays.
        return i.nuberoUserName == user && i.profileName == profile && i.status >= 0 && i.status <= 3;
      });
      return true;
    });
  }
  writeSchedulerState();
  trace("Removed all scheduled jobs from daemon for user:" + user +
        ", beacuse this machine is adopted by other machine.");
}
