/*
 * Finds due schedule items, starts one at a time and works out when a repeating item runs next.
 * Start-up repairs the stored items, then a repeating timer calls readSchedulerSettingPlist on the
 * watcher thread. A tick makes an item the current one; if due, it is taken in the store, put
 * through the skip rules and handed to startSceduleOperation, and if merely past, it gets a new
 * time or is erased. The skip rules read the current item, so setCurrentConsideredScheduleItem
 * must run before them. They report through errorMsg_, logsUpdateType_ and
 * shouldAddViewLogsWithDetail_, which the skip log then reads.
 */
#include "schedule/NuberoSchedulerController.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <ctime>

#include "daemon/NuberoDaemonController.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/BackupVolume.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/settings/SettingsFileWriter.h"
#include "foundation/accounts/ServiceUserHolders.h"
#include "foundation/accounts/UserDS.h"
#include "logging/HVBackupProgressLogger.h"
#include "logging/NuberoOperationLogsController.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/LocalCalendar.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/AccountRights.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "schedule/ScheduleFileRead.h"
#include "schedule/SchedulesSwitch.h"

namespace {

using platform::Date;
using platform::Value;
namespace text = platform::text;

using platform::calendar::addDays;
using platform::calendar::localTm;
using platform::calendar::todayAt;

// Positive when `to` is the later one. Truncation is toward zero, so a gap of -0.9 s counts as 0
// and a time less than a second ahead is treated as reached.
long long wholeSecondsBetween(Date from, Date to) {
  return static_cast<long long>(std::trunc(to.secondsSince1970 - from.secondsSince1970));
}

}  // namespace

// Reads a whole regular file of at most `cap` bytes. None stands for a relative path, a failed
// open, a non-regular file or one over the cap; an empty file gives an empty string instead.
std::optional<std::string> schedulefiles::readNoFollow(const std::string& path, std::size_t cap) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  platform::fileio::UniqueFd fd = platform::safefile::openForReading(path);
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  // The size is tested before reading so that a file already too large costs no memory.
  // Directories, pipes and devices are turned away here too, since their reported size says
  // nothing about what a read would deliver.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > cap) {
    return std::nullopt;
  }
  std::string bytes;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A read interrupted by a signal is simply repeated; without this the loop would end early
    // with a shortened text.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    // Tested again while reading, because the file can grow after fstat gave its size.
    if (bytes.size() > cap) return std::nullopt;
  }
  return bytes;
}

namespace {

using schedulefiles::readNoFollow;

bool anyFrequencyZero(const SchedulesArchive::Items& items) {
  for (const NuberoScheduleItem& i : items) {
    if (i.frequency == NuberoScheduleItem::kImmediate) return true;
  }
  return false;
}

}  // namespace

NuberoSchedulerController::NuberoSchedulerController() : NuberoSchedulerController(Environment{}) {}

// store_ takes its path from env_ and not from the parameter, which has been moved from by then.
// This relies on env_ being declared before store_ in the class.
NuberoSchedulerController::NuberoSchedulerController(Environment environment)
    : env_(std::move(environment)), store_(env_.storePath) {}

NuberoSchedulerController::~NuberoSchedulerController() {
  {
    std::lock_guard life(lifetime_->m);
    lifetime_->alive = false;
  }
  if (scheduleWatcherTimer_) scheduleWatcherTimer_->cancel();
  {
    // The scope ends before the thread is stopped below. Holding wakeLock_ across that stop could
    // block for good if a tick still running needed the lock to finish.
    std::lock_guard lock(wakeLock_);
    for (auto& t : sleepTimers_) {
      if (t) t->cancel();
    }
  }
  if (watcherThread_) watcherThread_->stop();
  watcherThread_.reset();
}

std::shared_ptr<NuberoSchedulerController> NuberoSchedulerController::makeForDaemon() {
  auto runner = std::make_shared<NuberoSchedulerController>();
  // The time source is held outside the runner, so it captures a weak pointer: a shared one would
  // keep the runner alive through it. Once the runner is gone the source answers none.
  std::weak_ptr<NuberoSchedulerController> weak = runner;
  NuberoOperationLogsController::setCurrentScheduleTimeSource([weak]() -> std::optional<platform::Date> {
    if (auto r = weak.lock()) return r->currentConsideredScheduleTime();
    return std::nullopt;
  });
  return runner;
}

// ---- small helpers ----

void NuberoSchedulerController::trace(const std::string& line, bool flush) const {
  HVBackupProgressLogger::progressLogger().logScheduleTrace(line, flush);
}

// An injected registry wins, then the one of the daemon controller, then the shared object. The
// last one serves calls made before setDaemonController.
UserDS& NuberoSchedulerController::registry() const {
  if (env_.registry) return *env_.registry;
  if (NuberoDaemonController* c = daemonController_.load()) return c->registry();
  return UserDS::userDsObject();
}

// Null until setDaemonController has run, so callers must test it before using the coordinator.
const DaemonSeams* NuberoSchedulerController::seams() const {
  NuberoDaemonController* c = daemonController_.load();
  return c ? &c->seams() : nullptr;
}

std::optional<std::string> NuberoSchedulerController::consoleUser() const {
  if (env_.consoleUser) return env_.consoleUser();
  return HVUtility::currentConsoleUserName();
}

// "None" is the stored placeholder for an item without a profile and counts as empty. The folder
// must also exist on disk. It takes no lock of this class, which lets profileFile call it while
// holding currentLock_.
std::optional<std::string> NuberoSchedulerController::homeOf(const std::string& profile) {
  if (profile.empty() || profile == "None") return std::nullopt;
  std::optional<std::string> home = platform::hostpaths::homeForUser(profile);
  if (!home || !platform::fileio::isDirectory(*home)) return std::nullopt;
  return home;
}

// Missing, oversized and unparsable files all come back as a null Value, so callers index the
// result without a separate error path.
platform::Value NuberoSchedulerController::readPlist(const std::string& path) const {
  if (!text::startsWith(path, "/")) return Value();  // a key missing from the table names no file
  const std::optional<std::string> bytes = readNoFollow(path);
  if (!bytes) return Value();
  return platform::plist::parse(*bytes).value_or(Value());
}

bool NuberoSchedulerController::writePlist(const std::string& path, const platform::Value& value) const {
  if (!text::startsWith(path, "/")) return false;
  return SettingsFileWriter::writePlist(path, value, 0644);
}

std::string NuberoSchedulerController::profileFile(const std::string& key) const {
  // Home and user are read under one hold of the lock so that they belong to the same item. The
  // fields are used directly because userConsideredForSchedule() would lock the same non-recursive
  // mutex again and hang.
  std::lock_guard lock(currentLock_);
  std::optional<std::string> home = homeOf(profileConsideredForSchedule_);
  if (!home) return "";
  return NuberoDaemonController::formatWithHomeAndUser(HVLocalizedString(key), home, userConsideredForSchedule_);
}

std::string NuberoSchedulerController::userFile(const std::string& key) const {
  return userFile(key, userConsideredForSchedule());
}

std::string NuberoSchedulerController::userFile(const std::string& key, const std::string& user) const {
  return NuberoDaemonController::formatWithHomeAndUser(HVLocalizedString(key), std::nullopt, user);
}

// The file lies in the profile's home and holds one entry per service user, so both names are
// needed to find the settings.
platform::Value NuberoSchedulerController::userDefaultsEntry(const std::string& profile, const std::string& user) const {
  std::optional<std::string> home = homeOf(profile);
  if (!home) return Value();
  const std::string path =
      NuberoDaemonController::formatWithHomeAndUser(HVLocalizedString("ApplicationUserDefault"), home, std::nullopt);
  return readPlist(path)[user];
}

platform::Value NuberoSchedulerController::notificationRootSettings() const {
  // The account's own file (its monitor changes the cut-off there) or root's: one another account
  // could have written is not read.
  const std::string path = userFile("NotificationDetailsRootFilePath");
  if (!text::startsWith(path, "/")) return Value();
  const std::optional<platform::AccountRights> account = platform::accountRightsOf(profileConsideredForSchedule());
  const std::optional<std::string> bytes = platform::safefile::readFileOwnedBy(
      path, account ? std::optional<uid_t>(account->uid) : std::nullopt, platform::safefile::kPropertyListMaxBytes);
  if (!bytes) return Value();
  return platform::plist::parse(*bytes).value_or(Value());
}

void NuberoSchedulerController::setErrorMsg(std::string t) {
  std::lock_guard lock(errorLock_);
  errorMsg_ = std::move(t);
}

std::string NuberoSchedulerController::errorMsg() const {
  std::lock_guard lock(errorLock_);
  return errorMsg_;
}

// ---- fields ----

bool NuberoSchedulerController::isAnyScheduleOperationInProgress() const {
  std::lock_guard lock(mLock);
  return isAnyScheduleOperationInProgress_;
}

std::string NuberoSchedulerController::userConsideredForSchedule() const {
  std::lock_guard lock(currentLock_);
  return userConsideredForSchedule_;
}

std::string NuberoSchedulerController::profileConsideredForSchedule() const {
  std::lock_guard lock(currentLock_);
  return profileConsideredForSchedule_;
}

std::optional<NuberoScheduleItem> NuberoSchedulerController::currentConsideredScheduleItem() const {
  std::lock_guard lock(currentLock_);
  return currentConsideredScheduleItem_;
}

// Item, user, profile and path object change under one lock hold. Setting one of them elsewhere
// would let the rules test one account's files against another account's item.
void NuberoSchedulerController::setCurrentConsideredScheduleItem(const NuberoScheduleItem& item) {
  std::lock_guard lock(currentLock_);
  userConsideredForSchedule_ = item.serviceUser();
  profileConsideredForSchedule_ = item.profileName;
  currentConsideredScheduleItem_ = item;
  filePathManager_.setNuberoUserName(userConsideredForSchedule_);
  filePathManager_.setProfileName(profileConsideredForSchedule_);
}

std::optional<platform::Date> NuberoSchedulerController::currentConsideredScheduleTime() {
  std::lock_guard lock(currentLock_);
  if (!currentConsideredScheduleItem_) return std::nullopt;
  return currentConsideredScheduleItem_->scheduleTime;
}

std::map<std::string, platform::Date> NuberoSchedulerController::scriptCalledUserDictPerday() const {
  std::lock_guard lock(scriptLock_);
  return scriptCalledUserDictPerday_;
}

std::optional<platform::Date> NuberoSchedulerController::scheduledSystemWakeDate() const {
  std::lock_guard lock(wakeLock_);
  return scheduledSystemWakeDate_;
}

void NuberoSchedulerController::setDaemonController(NuberoDaemonController& controller) {
  daemonController_.store(&controller);
}

// ---- start-up ----

void NuberoSchedulerController::repairReferenceFileAndUserName(NuberoScheduleItem& item) const {
  // A reference that already contains "/Users/" ends the repair here, before the user name is
  // looked at. Otherwise, with console user "ann" and home "/Users/ann", "/Docs/list" becomes
  // "/Users/ann/Docs/list" if that file exists, and user name "bob" becomes "bob: ann".
  if (item.processReferenceFile.find("/Users/") != std::string::npos) return;
  const std::optional<std::string> console = consoleUser();
  if (!console || console->empty()) return;
  if (std::optional<std::string> home = homeOf(*console)) {
    // The home folder's own form of "/Users/<name>": a reference below it is already absolute.
    if (!text::isPathAtOrBelow(item.processReferenceFile, *home)) {
      const std::string candidate = *home + item.processReferenceFile;
      if (!item.processReferenceFile.empty() && platform::fileio::exists(candidate)) item.processReferenceFile = candidate;
    }
  }
  if (item.username.find(": ") == std::string::npos) item.username += ": " + *console;
}

void NuberoSchedulerController::inititalizeScheduler() {
  trace("Initializing scheduler for the first time");
  {
    std::lock_guard lock(mLock);
    // With the flag left up, ticks would run just the stop checks and never look for due items.
    isAnyScheduleOperationInProgress_ = false;
  }
  resettingOldSchedules();
  configureScheduledItems();
  checkForBatteryPower();
}

void NuberoSchedulerController::resettingOldSchedules() {
  store_.edit([this](SchedulesArchive::Items& items) {
    for (NuberoScheduleItem& item : items) {
      repairReferenceFileAndUserName(item);
      // The next-run rules have no case for kWeekDays, so such an item would keep its passed time.
      // It becomes a selected-days item for the weekday of its own time: a Wednesday time gives
      // {3}, counting from Sunday as 0.
      if (item.frequency == NuberoScheduleItem::kWeekDays) {
        item.frequency = NuberoScheduleItem::kSelectedDays;
        item.selectedDaysForSchedule = {localTm(item.scheduleTime).tm_wday};
      }
      // Monday to Friday stands in for an empty list. Without a day to match,
      // nextScheduleDateForSelectedDays would fall through to its one-week jump.
      if (item.frequency == NuberoScheduleItem::kSelectedDays && item.selectedDaysForSchedule.empty()) {
        item.selectedDaysForSchedule = {1, 2, 3, 4, 5};
      }
    }
    return true;
  });
}

void NuberoSchedulerController::configureScheduledItems() {
  const std::optional<std::string> console = consoleUser();
  const Date now = Date::now();
  store_.edit([&](SchedulesArchive::Items& items) {
    for (std::size_t i = 0; i < items.size();) {
      NuberoScheduleItem& item = items[i];
      // No job survives a restart of the daemon, so an item left running or cancelled goes back to
      // waiting. Since this is tested first, an interrupted immediate item is kept for another
      // run, while one that was waiting or completed with its time past is dropped by the branch
      // below.
      if (item.status == NuberoScheduleItem::kInProgress || item.status == NuberoScheduleItem::kCancelled) {
        item.status = NuberoScheduleItem::kWaiting;
      } else if (earlierThan(item.scheduleTime, now) && item.frequency == NuberoScheduleItem::kImmediate &&
                 (item.status == NuberoScheduleItem::kWaiting || item.status == NuberoScheduleItem::kCompleted)) {
        items.erase(items.begin() + static_cast<long>(i));
        // Erasing moves the next item into position i, so the index stays put; advancing it would
        // skip that item. The reference `item` must not be used after the erase.
        continue;
      }
      // Filled in before the home test below, which would otherwise find nothing for an item that
      // names no profile.
      if ((item.profileName.empty() || item.profileName == "None") && console) {
        item.profileName = *console;
        trace("Configuring item with profile name " + *console);
      }
      repairReferenceFileAndUserName(item);
      // The item is kept although its home is absent. The tick passes over it as long as that
      // lasts, and it can run again once the home is back.
      if (!homeOf(item.profileName)) {
        trace("Home directory not found for user " + item.nuberoUserName + " for profile " + item.profileName);
      }
      ++i;
    }
    return true;
  });
}

void NuberoSchedulerController::checkForBatteryPower() {
  const std::vector<platform::power::PowerSource> sources =
      env_.powerSources ? env_.powerSources() : platform::power::powerSources();
  // Looked up here and kept. batteryBelowUserPercentage gives up at once while this is false, so
  // the low-battery rule depends on this call having found a power source.
  isSystemWithBatteryPower_ = !sources.empty();
  trace(std::string("Is battery power device = ") + (isSystemWithBatteryPower_ ? "1" : "0"));
}

void NuberoSchedulerController::startScheduleWatching() {
  // A second call changes nothing. An existing thread means that the timer has been set up as
  // well, so no second timer can tick beside it.
  if (watcherThread_) return;
  // One launcher per daemon takes the due items: the in-daemon job runner's when so deployed.
  if (HVLocalizedString("InDaemonJobRunner") == "YES") {
    trace("Due schedule items go to the in-daemon job runner");
    return;
  }
  // The thread comes first because the timer is bound to it. All ticks run on this one queue.
  watcherThread_ = std::make_unique<platform::ThreadQueue>("ScheduleWatcher");
  scheduleWatcherTimer_ = platform::Timer::repeating(*watcherThread_, env_.intervals.watch,
                                                     [this] { readSchedulerSettingPlist(); });
}

// ---- the tick ----

NuberoSchedulerController::Lateness NuberoSchedulerController::lateness(Date time, Date now) {
  // Both parts carry the sign of the difference: 90 s late gives {1, 30}, 90 s early gives {-1,
  // -30} and 30 s early gives {0, -30}. With zero minutes the sign of the seconds alone tells
  // early from late.
  const long long diff = wholeSecondsBetween(time, now);
  return Lateness{diff / 60, diff % 60};
}

void NuberoSchedulerController::readSchedulerSettingPlist() {
  // A running job takes up the whole tick: it is checked for a reason to stop, and neither a
  // pending reset nor another item is looked at.
  if (isAnyScheduleOperationInProgress()) {
    checkCancellationFlagsForCurrentScheuleOperation();
    return;
  }
  if (!seams()) return;  // start-up has not handed over the daemon yet
  // The outer optional says whether a reset is waiting, the inner one whether it has job details;
  // an inner none is the reset after a skip. It is copied so that the lock is released before the
  // reset works on the store.
  std::optional<std::optional<Value>> pending;
  {
    std::lock_guard lock(pendingResetLock_);
    pending = pendingReset_;
  }
  if (pending) resetTimeAndSettingAfterScheduleOperation(*pending);
  try {
    const std::optional<SchedulesArchive::Items> items = store_.read();
    if (!items) return;
    // While an immediate item is in the view, the others are passed over in this tick: they are
    // neither started nor moved to a new time.
    const bool immediateExists = anyFrequencyZero(*items);
    for (const NuberoScheduleItem& item : *items) {
      if (!homeOf(item.profileName)) continue;
      if (immediateExists && item.frequency != NuberoScheduleItem::kImmediate) continue;
      setCurrentConsideredScheduleItem(item);
      // Must follow the line above, since the missed-job rule reads its settings for the current
      // item and takes no argument.
      const bool missed = shouldStartMissedScheduleJob();
      const Date now = Date::now();
      const Lateness late = lateness(item.scheduleTime, now);
      // The window runs from the scheduled time to 60 min 59 s after it: 3659 s late gives 60
      // minutes and is inside, 3660 s gives 61 and is outside. The seconds test keeps out an item
      // up to 59 s early, whose minutes are also 0.
      const bool inWindow = (late.minutes >= 1 && late.minutes <= 60) || (late.minutes == 0 && late.seconds >= 0);
      // A waiting item is due in three ways: its restart mark is set, whatever its time; it is
      // inside the window; or it is past by any amount and missed jobs are to be started. An item
      // three hours late without a restart mark therefore runs only with the missed-job setting,
      // and is moved on otherwise.
      const bool due = item.status == NuberoScheduleItem::kWaiting &&
                       (item.scheduleBackupWillRestart || inWindow || (missed && earlierThan(item.scheduleTime, now)));
      // The three notice fields are cleared for each item examined, so the reason found for one is
      // not reported for the next.
      shouldAddViewLogsWithDetail_ = false;
      setErrorMsg("");
      logsUpdateType_ = kLogsNone;
      if (due) {
        if (!isItemForItsOwnAccount(item)) {
          trace("Skipping schedule item of user " + item.serviceUser() + " as that user is not signed in on profile " +
                item.profileName);
          // The item keeps its time and status, so it is tested again in later ticks while it
          // remains due.
          continue;
        }
        takeDueItemAndStart(item, inWindow, missed);
        // The tick ends here even when the item could not be taken. Items further on wait for the
        // next one.
        return;
      }
      if (earlierThan(item.scheduleTime, now)) {
        trace("Resetting Schedule Time As Current Time Crossed Schedule Time");
        store_.editFor(item.profileName, [&](SchedulesArchive::Items& stored) {
          // The loop works on a copy read earlier, so the item is looked up afresh inside the
          // locked edit and has to equal what was read.
          auto it = std::find(stored.begin(), stored.end(), item);
          if (it == stored.end()) return false;  // changed by another writer meanwhile: theirs stands
          if (std::optional<NuberoScheduleItem> next = itemAfterCrossedTime(item, now)) {
            *it = std::move(*next);
          } else {
            stored.erase(it);
          }
          return true;
        });
        // Another account's service user keeps its interrupted job and hears nothing of this item.
        if (isItemForItsOwnAccount(item)) logoutStateCleanupForUser(item.nuberoUserName);
      } else if (item.scheduleType == NuberoScheduleItem::kBackupJob && isItemForItsOwnAccount(item)) {
        checkBackupFailurNotification(item);
      }
      shouldAddViewLogsWithDetail_ = false;
    }
  } catch (...) {
    // An exception ends the loop for this tick and goes no further up the watcher thread. Items
    // not reached yet are read again at the next tick.
    trace("Found Exception while reading Schedular plist");
  }
}

bool NuberoSchedulerController::isItemForItsOwnAccount(const NuberoScheduleItem& item) const {
  // Root runs a job only for a service user the profile may act for: one it holds by root's
  // record, or, while no account holds it, one its own login details name (read from its home
  // through the safe-file layer, files of its own only), the same rule the other runner follows.
  const std::string user = item.serviceUser();
  // The name is used to build file paths, so one that is not a plain path component is refused
  // before any file is looked up with it.
  if (user == "None" || !text::isSafePathComponent(user)) return false;
  if (!homeOf(item.profileName)) return false;
  return ServiceUserHolders::shared().actsFor(item.profileName, user);
}

bool NuberoSchedulerController::takeDueItem(const NuberoScheduleItem& item) {
  bool taken = false;
  const bool edited = store_.editFor(item.profileName, [&](SchedulesArchive::Items& stored) {
    auto it = std::find(stored.begin(), stored.end(), item);
    if (it == stored.end()) return false;
    NuberoScheduleItem started = *it;
    started.status = NuberoScheduleItem::kInProgress;
    started.scheduleBackupWillRestart = false;
    stored.erase(it);
    // Ticks scan from the front, so putting the started item last gives the others in its store
    // their turn before it comes up again.
    stored.push_back(started);
    taken = true;
    return true;
  });
  if (!edited) {
    // Locked by another process past the time limit, or not writable: the item stays as it was.
    trace("Schedule store of profile " + item.profileName +
          " could not be changed; the job is tried again at the next tick");
    return false;
  }
  if (taken) {
    // The current item gets the same two changes as the stored one, so the steps that follow see
    // the job as the store has it.
    NuberoScheduleItem started = item;
    started.status = NuberoScheduleItem::kInProgress;
    started.scheduleBackupWillRestart = false;
    setCurrentConsideredScheduleItem(started);
  }
  return taken;
}

// Carries a due item from the store to a started job or a logged skip. The caller must have made
// it the current item, because the path lookup and the skip rules work on that.
void NuberoSchedulerController::takeDueItemAndStart(const NuberoScheduleItem& item, bool inWindow, bool missed) {
  const std::string user = item.serviceUser();
  trace("Considering Schedule operation as Schedule time occured or start missed job state set for schedule Backup "
        "type " +
        item.backupTypeString() + " user " + user + " profile " + item.profileName + " scheduleBackupWillRestart " +
        (item.scheduleBackupWillRestart ? "1" : "0") + " fifteenMinsDiffFlag " + (inWindow ? "1" : "0") +
        " StartMissedJobState " + (missed ? "1" : "0"));
  // With the default intervals this can wait up to 41 times 3 s, about two minutes, on the watcher
  // thread. The store may change meanwhile, which is one more reason why takeDueItem compares the
  // item again.
  if (item.scheduleType == NuberoScheduleItem::kBackupJob) stopQarnCDPBackup();
  {
    // The path object is guarded by currentLock_. The lambda holds it for the lookup alone, so the
    // file work below runs without it.
    const std::string root = [&] {
      std::lock_guard lock(currentLock_);
      return filePathManager_.pathForApplicationFile(59);
    }();
    if (!root.empty()) {
      const std::string marker = root + "/NoScheduledJobs.txt";
      if (platform::fileio::exists(marker)) platform::fileio::removeFile(marker);
    }
  }
  // The item is marked as running before the skip rules are asked. A skip therefore has to go
  // through the reset in the else branch, or the item would stay in progress and never be due
  // again.
  if (!takeDueItem(item)) {
    trace("Schedule item of user " + user + " was not taken; it waits for the next tick");
    return;
  }
  if (shouldStartScheduleOperationForCurrentScheduleItem()) {
    // The result goes to the trace and nowhere else: a failed account refresh does not hold the
    // job back.
    const bool refreshed = makeScriptCallPerDay();
    trace(std::string("------------------------------Starting Schedule operation : Login script result : "
                      "isScriptCalledSuccessfully: ") +
          (refreshed ? "1" : "0") + "----------------------------");
    {
      // Raised before the job starts. A job that ended quickly on another thread would otherwise
      // clear the flag first, and raising it afterwards would leave it up with no job to take it
      // down.
      std::lock_guard lock(mLock);
      isAnyScheduleOperationInProgress_ = true;
    }
    startSceduleOperation();
  } else {
    trace("Skipping Schedule operation evrn after it was considered");
    // takeDueItem has just set the current item, so there is one to dereference. The argument is a
    // copy, so the log still describes the skipped item after the reset has run.
    skipScheduleOperationDueToConfirmationFailureForScheduleItem(*currentConsideredScheduleItem());
  }
}

// ---- due and skip rules ----

bool NuberoSchedulerController::shouldStartMissedScheduleJob() {
  const std::optional<NuberoScheduleItem> item = currentConsideredScheduleItem();
  if (!item) return false;
  std::string profile = item->profileName;
  if (profile.empty() || profile == "None") profile = consoleUser().value_or("");
  const std::optional<std::string> home = homeOf(profile);
  if (!home) return false;
  const Value settings = readPlist(NuberoDaemonController::formatWithHomeAndUser(
      HVLocalizedString("NotificationDetailsFilePath"), home, item->serviceUser()));
  // Types 0 to 2 use the backup setting. Other types use the restore setting if the file has that
  // key, even when it is false, and fall back to the backup setting without it.
  if (item->backupType >= 0 && item->backupType <= 2) return settings["startMissedJobState"].toBool();
  if (settings.isDictionary() && settings.asDictionary().count("restoreStartMissedJobState")) {
    return settings["restoreStartMissedJobState"].toBool();
  }
  return settings["startMissedJobState"].toBool();
}

bool NuberoSchedulerController::shouldStartScheduleOperationForCurrentScheduleItem() {
  // Set before the rules run, because isSchedulesDisabled turns it off again for its own notice.
  shouldAddViewLogsWithDetail_ = true;
  // Evaluation stops at the first rule that fails, so later rules cannot replace its message.
  // Moving a rule changes which reason the user sees when several apply.
  const bool pass = !isSchedulesDisabled() && isAccountValidForScheduleOperation() && shouldStartScheduleLocalBackup() &&
                    !shouldSkipScheduleDueToLowBattery() && !shouldSkipOperationDueToOtherHighPriorityOperationInProgress() &&
                    !shouldSkipOperationDueQuotaExceededForRsyncUsers();
  // Gives a reason to the rules that set none. The one for an operation of the same kind has
  // already stored its own and keeps it.
  if (!pass && logsUpdateType_ == kLogsNone) logsUpdateType_ = kLogsSkippedOther;
  return pass;
}

bool NuberoSchedulerController::isSchedulesDisabled() {
  if (schedulesswitch::schedulesDisabled(profileConsideredForSchedule())) {
    setErrorMsg("You have disabled all scheduled jobs.");
    shouldAddViewLogsWithDetail_ = false;
    return true;
  }
  return false;
}

bool NuberoSchedulerController::isAccountValidForScheduleOperation() {
  const std::optional<NuberoScheduleItem> item = currentConsideredScheduleItem();
  const std::string path = userFile("UserInfoPath");
  // With no item or no account file there is nothing to judge by, and the job goes ahead.
  if (!item || path.empty() || !platform::fileio::exists(path)) return true;
  if (item->backupType == NuberoScheduleItem::kOnlineBackup && readPlist(path)["plan_type"].asString() == "MobileOnly") {
    setErrorMsg("Your current plan allows data backup only from mobiles. Upgrade your account to backup unlimited "
                "computers and devices.");
    return false;
  }
  return true;
}

bool NuberoSchedulerController::shouldStartScheduleLocalBackup() {
  const std::optional<NuberoScheduleItem> item = currentConsideredScheduleItem();
  if (!item || item->backupType != NuberoScheduleItem::kLocalBackup) return true;
  // Unlike the chain of skip rules, the checks here all run, and a later failure replaces the
  // message of an earlier one. With re-indexing under way and a cancelled account, the user reads
  // about the account.
  bool pass = true;
  if (platform::fileio::exists(text::standardizePath(HVLocalizedString("DatabaseReIndexingStatusPath")))) {
    setErrorMsg("Unable to perform scheduled local backup as database re-indexing is in progress.");
    pass = false;
  }
  const std::optional<std::string> destination = readNoFollow(profileFile("DestinationDrivePath"));
  // The file's text is trimmed, since a trailing newline would otherwise become part of the volume
  // path being tested.
  const std::string drive = destination ? text::trim(*destination) : "";
  if (!destination || !backupvolume::isBackupVolumeForAccount(drive, profileConsideredForSchedule()) ||
      !platform::fileio::exists(profileFile("DestinationDrivePermissionCheck"))) {
    setErrorMsg("Unable to perform scheduled local backup as destination volume has been ejected or lack proper "
                "permissions. Please choose another volume.");
    pass = false;
  }
  if (!isAccountValidForLocalBackupUserName(userConsideredForSchedule())) pass = false;
  return pass;
}

bool NuberoSchedulerController::isAccountValidForLocalBackupUserName(const std::string& user) {
  const std::string path = userFile("UserInfoPath", user);
  if (path.empty() || !platform::fileio::exists(path)) return true;
  // Just the three values tested below block the job. Any other status passes, including an empty
  // one and an account with no information file.
  const std::string status = readPlist(path)["accstat"].asString();
  if (status == "C") {
    setErrorMsg("Unable to perform the local backup operation.\nReason: Account '" + user + "' has been canceled.");
    return false;
  }
  if (status == "M") {
    setErrorMsg("Unable to perform the local backup operation.\nReason: Account is under maintenance");
    return false;
  }
  if (status == "E") {
    setErrorMsg("Unable to perform the local backup operation.\nReason: Account has been expired.");
    return false;
  }
  return true;
}

bool NuberoSchedulerController::batteryBelowUserPercentage(const NuberoScheduleItem& item) {
  if (!isSystemWithBatteryPower_) return false;
  const Value entry = userDefaultsEntry(item.profileName, item.serviceUser());
  // A missing setting reads as 0, which leaves the battery rule switched off.
  if (!entry.isDictionary() || entry["batteryButtonStatus"].asInt(0) != 1) return false;
  // The rule covers daily and selected-days backups. Immediate, one-time, hourly and monthly items
  // are not held back by the battery.
  if (item.frequency != NuberoScheduleItem::kDaily && item.frequency != NuberoScheduleItem::kSelectedDays) return false;
  if (item.backupType < 0 || item.backupType > 2) return false;
  const std::vector<platform::power::PowerSource> sources =
      env_.powerSources ? env_.powerSources() : platform::power::powerSources();
  if (sources.empty()) return false;
  const Value& percent = entry["batteryPercent"];
  // The limit may be stored as a number or as text: "20" and 20 both give 20. Text that does not
  // start with a number gives 0, which only an empty battery meets.
  const long long limit = percent.isString() ? std::atoll(percent.asString().c_str()) : percent.asInt(0);
  // The limit itself counts as low, so 20 percent charge with a limit of 20 skips the backup. The
  // first power source decides, and the rule does not apply if that source reports isCharged at
  // all.
  return sources.front().currentCapacity <= limit && !sources.front().isCharged.has_value();
}

bool NuberoSchedulerController::shouldSkipScheduleDueToLowBattery() {
  const std::optional<NuberoScheduleItem> item = currentConsideredScheduleItem();
  if (!item || !batteryBelowUserPercentage(*item)) return false;
  setErrorMsg("Backup has been skipped due to low battery.");
  return true;
}

bool NuberoSchedulerController::shouldSkipOperationDueToOtherHighPriorityOperationInProgress() {
  const std::optional<NuberoScheduleItem> item = currentConsideredScheduleItem();
  const DaemonSeams* s = seams();
  if (!item || !s) return false;
  const std::string user = item->serviceUser();
  // Only an operation of the same kind for the same service user is in the way: a running restore
  // does not skip a scheduled backup, nor a backup a scheduled restore.
  if (item->scheduleType == NuberoScheduleItem::kBackupJob && s->coordinator->doesOperationExistForUser(user, 0)) {
    trace("Skipping schedule operation Due To Other High Priority Operation In Progress for current schedule operation "
          "with details " +
          platform::json::serialize(s->coordinator->getDetailsOfOngoingOperationForUser(user, 0)));
    setErrorMsg("Scheduled backup has been skipped because Interactive backup is in progress. The scheduled backup may "
                "reinitiate at the next scheduled frequency.");
    logsUpdateType_ = kLogsSkippedForSameKind;
    return true;
  }
  if (item->scheduleType == NuberoScheduleItem::kRestoreJob && s->coordinator->doesOperationExistForUser(user, 2)) {
    setErrorMsg("Scheduled restore has been skipped because Interactive restore is in progress. The scheduled restore "
                "may reinitiate at the next scheduled frequency.");
    logsUpdateType_ = kLogsSkippedForSameKind;
    return true;
  }
  return false;
}

bool NuberoSchedulerController::shouldSkipOperationDueQuotaExceededForRsyncUsers() {
  const std::string user = userConsideredForSchedule();
  if (registry().typeOfUser(user) != 3) return false;
  const std::string path = userFile("UserDetailsPath");
  const Value details = readPlist(path);
  // A quota that is not known cannot be exceeded, so a missing file or value lets the job run.
  if (!details.isDictionary() || details["TOTALQUOTASIZE"].isNull() || details["USEDQUOTASIZE"].isNull()) return false;
  // Sizes come either as plain numbers or as encrypted text, which is decrypted before it is
  // converted.
  auto number = [](const Value& v) {
    if (v.isNumber()) return v.asReal(0);
    return std::atof(NSStringHalvernExtension::decryptedString(v.asString()).c_str());
  };
  // A full quota still passes: 100 of 100 used gives 0 and the job runs, 101 of 100 gives -1 and
  // it is skipped.
  if (number(details["TOTALQUOTASIZE"]) - number(details["USEDQUOTASIZE"]) < 0) {
    setErrorMsg("Quota exceeded. For further backups, upgrade your account.");
    return true;
  }
  return false;
}

void NuberoSchedulerController::skipScheduleOperationDueToConfirmationFailureForScheduleItem(
    const NuberoScheduleItem& item) {
  resetTimeAndSettingAfterScheduleOperation(std::nullopt);
  writeLogsForScheduleOperationSkip(item);
}

void NuberoSchedulerController::writeLogsForScheduleOperationSkip(const NuberoScheduleItem& item) {
  NuberoOperationLogsController logs;
  if (env_.registry) logs.setRegistry(env_.registry);
  logs.logsDataModel()->setLogsUpdateType(static_cast<std::int32_t>(logsUpdateType_.load()));
  logs.displayScheduleLogs(ScheduleItemReportFields::fromArchiveValue(item.encodeWithCoder()), errorMsg(),
                           shouldAddViewLogsWithDetail_);
}

// ---- next-run rules ----

std::optional<NuberoScheduleItem> NuberoSchedulerController::itemAfterCrossedTime(NuberoScheduleItem item, Date now) {
  // Returns the changed copy for the caller to store; none tells it to erase the item. An
  // immediate item has no next time, so it leaves once its moment has passed.
  switch (item.frequency) {
    case NuberoScheduleItem::kImmediate:
      return std::nullopt;
    case NuberoScheduleItem::kDaily: {
      // Today at the item's clock time, or tomorrow if that has gone by. For a 09:00 item last set
      // for Monday, Wednesday 08:00 gives Wednesday 09:00 and Wednesday 14:00 gives Thursday
      // 09:00.
      Date next = todayAt(item.scheduleTime, now);
      if (earlierThan(next, now)) next = addDays(next, 1);
      item.scheduleTime = next;
      break;
    }
    case NuberoScheduleItem::kSelectedDays:
      item.scheduleTime = nextScheduleDateForSelectedDays(item, now);
      break;
    case NuberoScheduleItem::kHourly:
    case NuberoScheduleItem::kMonthly:
      // A passed hourly or monthly time would otherwise never come round again.
      item.scheduleTime = nextRepeatingDate(item, now);
      break;
    default:
      // A one-time item keeps its passed time and stays stored. While it is waiting, the
      // missed-job setting can still start it in a later tick.
      break;
  }
  return item;
}

void NuberoSchedulerController::setStatusForItem(NuberoScheduleItem& item) {
  // Immediate and one-time items end as completed, and as due items must be waiting, they are not
  // started again. Repeating items return to waiting for their next time.
  item.status = (item.frequency == NuberoScheduleItem::kImmediate || item.frequency == NuberoScheduleItem::kOneTime)
                    ? NuberoScheduleItem::kCompleted
                    : NuberoScheduleItem::kWaiting;
}

void NuberoSchedulerController::setScheduleTimeForItem(NuberoScheduleItem& item, Date now) {
  Date time{std::floor(item.scheduleTime.secondsSince1970)};
  switch (item.frequency) {
    case NuberoScheduleItem::kDaily:
      // Moves at least one day, even if the time is still ahead, and on until it lies strictly
      // after now. A 09:00 Monday item gets Tuesday 09:00 at 11:00 on Monday, and Thursday 09:00
      // at 10:00 on Wednesday.
      do {
        time = addDays(time, 1);
      } while (!earlierThan(now, time));
      break;
    case NuberoScheduleItem::kSelectedDays:
      time = nextScheduleDateForSelectedDays(item, now);
      break;
    case NuberoScheduleItem::kHourly:
    case NuberoScheduleItem::kMonthly:
      time = nextRepeatingDate(item, now);
      break;
    default:
      break;
  }
  item.scheduleTime = time;
}

platform::Date NuberoSchedulerController::nextRepeatingDate(const NuberoScheduleItem& item, Date now) {
  const Date start{std::floor(item.scheduleTime.secondsSince1970)};
  if (item.frequency == NuberoScheduleItem::kHourly) {
    const long long behind = wholeSecondsBetween(start, now);
    // The added step makes the result later than now even on an exact hour: 3600 s behind gives 2
    // steps. With 9000 s behind it is 9000 / 3600 + 1 = 3 steps, so 10800 s after the start and
    // 1800 s from now. A start still ahead moves by one hour.
    const long long steps = behind < 0 ? 1 : behind / 3600 + 1;
    return Date{start.secondsSince1970 + 3600.0 * static_cast<double>(steps)};
  }
  if (item.frequency == NuberoScheduleItem::kMonthly) {
    // The same day of the month (the month's last day when it is shorter), at the same clock time.
    for (int months = 1; months < 12 * 200; ++months) {
      // Counted from the original start and not from the last candidate. An item for 31 January
      // thus gives 28 February in a common year but 31 March after it, where stepping from
      // February would stay on the 28th.
      const Date candidate = platform::calendar::addMonths(start, months);
      if (earlierThan(now, candidate)) return candidate;
    }
  }
  // Reached for other frequencies, or if no month within the loop's limit lies after now; the time
  // then comes back unchanged apart from its fraction of a second.
  return start;
}

platform::Date NuberoSchedulerController::nextScheduleDateForSelectedDays(const NuberoScheduleItem& item, Date now) {
  const long long days = wholeSecondsBetween(item.scheduleTime, now) / 86400;
  // Less than a full day late, the search starts on the day after the scheduled one, so the same
  // day is not chosen twice. From one day on it starts today at the item's clock time, which may
  // already have passed.
  const Date start = days <= 0 ? addDays(item.scheduleTime, 1) : todayAt(item.scheduleTime, now);
  Date candidate = start;
  for (int pass = 0; pass < 7; ++pass) {
    const int weekday = localTm(candidate).tm_wday;
    for (std::int64_t day : item.selectedDaysForSchedule) {
      // A candidate less than a minute past still counts. For Monday 09:00 with days {1, 3}, at
      // 09:30 that Monday the search starts on Tuesday (2), finds no match, and returns Wednesday
      // (3) at 09:00.
      if (day == weekday && wholeSecondsBetween(candidate, now) / 60 <= 0) return candidate;
    }
    candidate = addDays(candidate, 1);
  }
  // Needed when today is the single selected day and its time has passed. With days {4} and a
  // Monday 09:00 item, Thursday 10:00 starts at Thursday 09:00, which is 60 minutes past; the six
  // following days do not match, so the result is the next Thursday.
  return addDays(start, 7);
}

// Removes the user and session keys from that user's entries in the logout-state list. The entry
// itself and its other keys stay, and entries without a session are left alone.
void NuberoSchedulerController::logoutStateCleanupForUser(const std::string& nuberoUserName) {
  const std::string path = text::standardizePath(HVLocalizedString("LogoutStatePath"));
  Value states = readPlist(path);
  if (!states.isArray()) return;
  platform::Array entries = states.asArray();
  for (Value& entry : entries) {
    if (!entry.isDictionary() || entry["NuberoUser"].asString() != nuberoUserName) continue;
    if (!entry.asDictionary().count("Session")) continue;
    platform::Dictionary d = entry.asDictionary();
    d.erase("NuberoUser");
    d.erase("Session");
    entry = Value(std::move(d));
    // `entry` refers into `entries`, so the array written here already holds the change. The whole
    // list is written again after each changed entry.
    writePlist(path, Value(entries));
  }
}
