// The launcher: its passes over the schedule stores, the claim of a due job and its admission.

#include "legacy/core/NuberoJobRunner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <thread>
#include <utility>

#include "daemon/AccountHelpers.h"
#include "daemon/NuberoDaemonController.h"
#include "engine/EngineSecretFiles.h"
#include "engine/FileTransferData.h"
#include "engine/HVSYNCParser.h"
#include "backup/WifiArchiveRoad.h"
#include "backup/WifiUploadQueue.h"
#include "engine/StunnelTunnel.h"
#include "foundation/accounts/ServiceUserHolders.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/BackupVolume.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/http/URLConnection.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/ProxyController.h"
#include "legacy/inputs/LegacyEngineArguments.h"
#include "legacy/core/LegacyScheduleRules.h"
#include "legacy/account/RunnerAccountScripts.h"
#include "legacy/core/RunnerFiles.h"
#include "legacy/inputs/RunnerInputLists.h"
#include "walk/NuberoOperationFileExcludeController.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/AccountRights.h"
#include "platform/FileIO.h"
#include "platform/Groups.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "schedule/SchedulesArchive.h"
#include "schedule/SchedulesSwitch.h"

namespace legacy {

using namespace runnerfiles;

using platform::Date;
using platform::Value;
namespace text = platform::text;
namespace fileio = platform::fileio;
namespace safefile = platform::safefile;

namespace {

constexpr const char* kVersionText = "0.1";

}  // namespace

// The guard makes a second call harmless: one repeating timer exists, and its passes run on
// strand_, where the engines' and the list writer's results are also handled, so a pass and such a
// result do not change state_ at the same time.
void NuberoJobRunner::startLauncher() {
  if (launcher_) return;
  launcher_ = platform::Timer::repeating(*strand_, env_.launcherInterval, [this] { pass(); });
}

// ---- the launcher ----

void NuberoJobRunner::readReferenceFile() {
  runOnStrand([&] { pass(); });
}

void NuberoJobRunner::pass() {
  // A failure inside a pass ends that pass, never the daemon; a job it had claimed ends as failed.
  try {
    passItems();
  } catch (const std::exception& e) {
    daemonTrace(std::string("Launcher pass ended by an error: ") + e.what());
    // The wind-up is for a job this runner has claimed but whose engines are not running. With an
    // engine still running the job is left alone, because that engine's own end closes it.
    if (state_.mISScheduleBackup && !anyEngineRunning()) windUp(false, "Failure");
  }
}

// One look at the schedule store. The cut-off and continuous-protection checks come first because
// they must also run while a claimed job is in progress; the store itself is read only when no job
// is claimed. The loop works on a copy of the list, so each later change to the store searches for
// the item again and does nothing if it is gone or edited.
void NuberoJobRunner::passItems() {
  if (stopped_) return;
  checkCutOff();
  initializeCDP();
  if (state_.mISScheduleBackup) return;
  const SchedulesArchive store(env_.storePath);
  // A store that cannot be read counts as an empty list, so the pass then starts nothing and moves
  // no item.
  const Items items = store.read().value_or(Items{});
  checkForNoScheduledJobs(items);
  // One immediate item anywhere in the list holds back the others for this whole pass: they are
  // neither started nor moved to a next time until a pass finds no immediate item left.
  const bool immediate =
      std::any_of(items.begin(), items.end(), [](const NuberoScheduleItem& i) { return i.frequency == NuberoScheduleItem::kImmediate; });
  // Read once, so that items are all judged against the same moment, however long the pass takes.
  const Date at = now();
  for (const NuberoScheduleItem& item : items) {
    if (immediate && item.frequency != NuberoScheduleItem::kImmediate) continue;
    const Value details = readPlist(keyPath("NotificationDetailsRootFilePath", item.nuberoUserName));
    const bool startMissed = details["startMissedJobState"].asInt(0) != 0 || item.shouldStartMissedScheduleBackup;
    const bool due = isDue(item, at, startMissed);
    // The test of mIsBackupCancel keeps the cancel from being asked for again. While the cancelled
    // job is still ending, later passes fall through to the running test below and stop there.
    if (due && state_.mISCDPBackupRunning && !state_.mIsBackupCancel) {
      // A scheduled job goes before continuous protection: that job is cancelled, and a later
      // pass, once it has wound up, starts this one.
      HVBackupProgressLogger::progressLogger().logDaemonSession(
          "Continuous Backup operation is canceled due the occurence of schedule job----", true);
      cancelBackupProcess(std::string("\nContinuous backup stopped: a scheduled backup is due."));
      return;
    }
    // This stands before both the start and the move to a next time, so while a backup or an
    // engine runs, items whose time has passed stay as they are in the store.
    if (state_.mIsBackupRunning || anyEngineRunning()) {
      HVBackupProgressLogger::progressLogger().logDaemonSession("if( self.mIsRunning ) 2: Schedule job is in progress", true);
      return;
    }
    if (due) {
      // NextItem is the answer when the obstacle belongs to this item's account, so items of other
      // accounts still get their turn. EndOfPass covers a started job, a lost claim and the
      // remaining refusals.
      if (admit(item) == Outcome::EndOfPass) return;
      continue;
    }
    if (item.scheduleTime.secondsSince1970 >= at.secondsSince1970) {
      // A backup still ahead: its account hears of the days its backups have failed so far.
      if (item.scheduleType == NuberoScheduleItem::kBackupJob) failedDaysNoticeAhead(item);
      continue;
    }
    // Reached by an item that is not due although its time has passed. An equal result means there
    // is nothing to store, a different one replaces the item, and no result removes it from the
    // list.
    const std::optional<NuberoScheduleItem> next = itemAfterPassedTime(item, at);
    if (next && *next == item) continue;
    if (next && item.frequency == NuberoScheduleItem::kHourly) {
      scheduleTrace(text::format("\nSEETING222(%@)\n", {next->scheduleTimeString()}));
    }
    // Another account's service user keeps its interrupted job's session.
    if (!namesAnotherAccountsServiceUser(item)) takeLoggedOutSession(item.nuberoUserName);
    // The edit looks for an entry equal to the copy this pass holds and reports false when it
    // changed nothing, so an item edited in the meantime is not overwritten with a time worked out
    // from its old values.
    store.editFor(item.profileName, [&](Items& list) {
      auto it = std::find(list.begin(), list.end(), item);
      if (it == list.end()) return false;  // changed meanwhile: the next pass sees the new one
      if (next) {
        *it = *next;
      } else {
        list.erase(it);
      }
      return true;
    });
  }
}

// Borrows state_ for an item that is not being run, since the notice check takes its account from
// there. passItems calls it only after finding no claimed job, no running backup and no running
// engine. The reset at the end keeps this item's names from leaking into the next job.
void NuberoJobRunner::failedDaysNoticeAhead(const NuberoScheduleItem& item) {
  const std::string user = serviceUserOf(item);
  const std::optional<std::string> home = platform::hostpaths::homeForUser(item.profileName);
  // The names become parts of paths, so they are checked before a path is built from them, and
  // before state_ is touched.
  if (!home || !text::isSafePathComponent(user) || !text::isSafePathComponent(item.nuberoUserName)) return;
  resetJobState();
  state_.guserName = user;
  state_.gNuberoUserName = item.nuberoUserName;
  state_.CurrentSchedulerUser = item.profileName;
  state_.profileHome = *home;
  state_.gCurrentSchedule = item;
  // Only for the account the item's profile is signed in to.
  if (!namesAnotherAccountsServiceUser(item) &&
      readPlist(homeKeyPath("LoginDetailsFilePath", user))["NuberoUsername"].asString() == item.nuberoUserName) {
    checkBackupFailurNotification();
  }
  resetJobState();
}

// Asks for a positive answer: the profile must act for the service user and, where the item's
// account name differs from it, for that name too. admit demands this of local backups.
bool NuberoJobRunner::actsForItsAccount(const NuberoScheduleItem& item) {
  ServiceUserHolders& holders = ServiceUserHolders::shared();
  const std::string user = serviceUserOf(item);
  return holders.actsFor(item.profileName, user) &&
         (item.nuberoUserName == user || holders.actsFor(item.profileName, item.nuberoUserName));
}

// The weaker question: is either name on record for a different profile? A name with no such
// record passes here, which is enough for online backups and restores but not for local backups,
// which must also pass actsForItsAccount.
bool NuberoJobRunner::namesAnotherAccountsServiceUser(const NuberoScheduleItem& item) {
  ServiceUserHolders& holders = ServiceUserHolders::shared();
  return holders.recordedForAnother(serviceUserOf(item), item.profileName) ||
         holders.recordedForAnother(item.nuberoUserName, item.profileName);
}

// Takes an item for this runner by swapping the stored entry for a copy marked in progress. The
// search is for an exactly equal entry, so an item edited or removed since the pass read the list
// cannot be claimed. state_ and the output are filled only after the store has been written; on
// false the caller must neither start nor refuse the job.
bool NuberoJobRunner::claim(const NuberoScheduleItem& item, NuberoScheduleItem* claimed) {
  NuberoScheduleItem taken = item;
  taken.status = NuberoScheduleItem::kInProgress;
  const SchedulesArchive store(env_.storePath);
  bool found = false;
  const bool written = store.editFor(item.profileName, [&](Items& list) {
    auto it = std::find(list.begin(), list.end(), item);
    if (it == list.end()) return false;
    list.erase(it);
    list.push_back(taken);
    found = true;
    return true;
  });
  // Both are needed: the entry must have been found and the changed list must have been written.
  if (!written || !found) return false;
  *claimed = taken;
  state_.claimedItem = taken;
  state_.gCurrentSchedule = taken;
  state_.gNuberoUserName = taken.nuberoUserName;
  state_.mISScheduleBackup = true;
  return true;
}

// Gives the claimed item back to the store with its next time, or removes it, and releases the
// runner for the next pass. It reads loginFailure, gCurrentSchedule and gNuberoUserName, so it
// must run before resetJobState. Once claimedItem and mISScheduleBackup are cleared, a further
// call changes nothing in the store.
void NuberoJobRunner::postScheduleSettings() {
  if (state_.mISScheduleBackup) {
    scheduleTrace("Start of postScheduleSettings NuberoDaemonController");
    daemonTrace("Calling postScheduleSettings for Schedule");
  }
  if (state_.claimedItem) {
    const NuberoScheduleItem claimed = *state_.claimedItem;
    const SchedulesArchive store(env_.storePath);
    const Date at = now();
    std::size_t invalidAccountItems = 0;
    store.editFor(claimed.profileName, [&](Items& list) {
      // Counted afresh at the start of the edit, so the figure belongs to this run of it alone.
      invalidAccountItems = 0;
      bool changed = false;
      // The item taken for this job, by what makes it that item: one the monitor edited while the
      // job ran is still this job's, and keeps the edit.
      auto it = std::find(list.begin(), list.end(), claimed);
      if (it == list.end()) {
        it = std::find_if(list.begin(), list.end(), [&](const NuberoScheduleItem& i) {
          return i.status == NuberoScheduleItem::kInProgress && i.profileName == claimed.profileName &&
                 i.nuberoUserName == claimed.nuberoUserName && i.scheduleType == claimed.scheduleType &&
                 i.backupType == claimed.backupType;
        });
      }
      if (it != list.end()) {
        std::optional<NuberoScheduleItem> next = itemAfterJob(*it, at);
        // Example: a job claimed for 10:00 ends at 10:30. If its item was edited to 22:00
        // meanwhile, 22:00 is still ahead and is kept, with the status set back to waiting. If it
        // was edited to 09:00, or not at all, itemAfterJob decides.
        if (!(*it == claimed) && it->scheduleTime.secondsSince1970 > at.secondsSince1970) {
          next = *it;  // edited to a time still ahead: that time stands
          next->status = NuberoScheduleItem::kWaiting;
        }
        if (next) {
          *it = *next;
        } else {
          list.erase(it);
        }
        changed = true;
      }
      // An account that could not log in: its other items whose time has come wait for their
      // next times, so that the login is not tried again at once for each of them.
      if (state_.loginFailure) {
        const std::string account = serviceUserOf(claimed);
        // The loop has no step of its own because erasing already yields the following entry; each
        // branch moves on exactly once. Items in progress, of another service user, or with a time
        // still ahead are passed over.
        for (auto other = list.begin(); other != list.end();) {
          if (other->status != NuberoScheduleItem::kWaiting || serviceUserOf(*other) != account ||
              other->scheduleTime.secondsSince1970 > at.secondsSince1970) {
            ++other;
            continue;
          }
          ++invalidAccountItems;
          changed = true;
          if (std::optional<NuberoScheduleItem> next = itemForInvalidAccount(*other, at)) {
            *other++ = *next;
          } else {
            other = list.erase(other);
          }
        }
      }
      return changed;
    });
    // Logged after the edit has ended, one line for each item that was moved or removed.
    for (std::size_t i = 0; i < invalidAccountItems; ++i) {
      HVBackupProgressLogger::progressLogger().logDaemonSession("Doing time settings for the invalid account", true);
    }
  }
  state_.claimedItem.reset();
  // The scheduler views of the job's profile are refreshed once the store has settled.
  if (state_.mISScheduleBackup && env_.updatescheduler) {
    std::string jobProfile = state_.gCurrentSchedule ? state_.gCurrentSchedule->profileName : std::string();
    if (jobProfile.empty() && env_.consoleUser) jobProfile = env_.consoleUser().value_or("");
    if (!jobProfile.empty()) {
      // Built now and captured by value: the refresh fires after a delay, and by then state_ may
      // have been reset or hold another job. When the item names no profile, the console user's is
      // used, and with neither there is no refresh.
      const Value record = Value::dictionary({{"BackupType", "online"},
                                              {"Profile", jobProfile},
                                              {"UserName", state_.gNuberoUserName},
                                              {"ChannelType", "Scheduler"}});
      // Each hand-back its own: one of another profile or account does not stand for this one.
      std::erase_if(postScheduleRefreshes_, [](const std::shared_ptr<platform::Timer>& t) { return !t->isValid(); });
      // The timer is kept in the list so that it lives until it fires; timers that are no longer
      // valid are dropped just before a new one is added.
      postScheduleRefreshes_.push_back(platform::Timer::oneShot(*strand_, env_.postScheduleRefreshDelay, [this, record] {
        if (!stopped_) env_.updatescheduler(record);
      }));
    }
  }
  if (state_.mISScheduleBackup) scheduleTrace("End of postScheduleSettings NuberoDaemonController");
  // Cleared last: while it is set, passItems returns before reading the store.
  state_.mISScheduleBackup = false;
}

// Ends a claimed job that will not start. The order matters: the reason is logged and the item
// handed back while state_ still describes the job, the notices follow, and only then is state_
// reset. loginFailure must be set before the call, because both the hand-back and the failed-day
// count depend on it. With notify false the reason is only logged.
void NuberoJobRunner::refuse(const NuberoScheduleItem& claimed, const std::string& reason, bool notify) {
  scheduleTrace(reason);
  summaryLine(reason);
  postScheduleSettings();
  if (notify) {
    // An online backup whose account could not log in is a failed day of that account; a job the
    // user's own choices put off (schedules off, an interactive job, the battery, the plan) is not.
    const bool failedLogin = state_.loginFailure && claimed.scheduleType == NuberoScheduleItem::kBackupJob &&
                             claimed.backupType == NuberoScheduleItem::kOnlineBackup;
    if (failedLogin) writeBackupFailureCountToFile("Login Failure");
    sendNotificationReports(text::trim(reason));
    if (failedLogin) checkBackupFailurNotification();
  }
  // Also reached by refusals that come before admit has set the running mark; clearing it then
  // changes nothing for the job.
  if (env_.setRunning) env_.setRunning(false);
  resetJobState();
  publish();
}

// Takes one due item through the checks that decide whether it runs. A refusal needs a claim
// first, since the claimed item is what postScheduleSettings moves on; without that the item would
// stay due and be refused again on the next pass. Once the preparation step has claimed it, each
// way out either refuses the job or starts it. If a claim fails, the entry changed meanwhile and
// nothing is reported.
NuberoJobRunner::Outcome NuberoJobRunner::admit(const NuberoScheduleItem& item) {
  const std::string user = serviceUserOf(item);
  const std::string profile = item.profileName;
  // Clears what an earlier item left, such as loginFailure, before this item's names are filled
  // in.
  resetJobState();
  state_.guserName = user;
  state_.gNuberoUserName = item.nuberoUserName;
  state_.CurrentSchedulerUser = profile;
  state_.isRestore = item.scheduleType == NuberoScheduleItem::kRestoreJob;
  const std::optional<std::string> home = platform::hostpaths::homeForUser(profile);
  NuberoScheduleItem claimed;
  // Without a home, or with a name that cannot be a single path component, no path of the account
  // can be built, so this comes before the reading of files.
  if (!home || !text::isSafePathComponent(user) || !text::isSafePathComponent(item.nuberoUserName)) {
    scheduleTrace("Scheduled job of user " + user + " not started: profile " + profile + " has no home");
    if (claim(item, &claimed)) refuse(claimed, "Unable to perform the scheduled job: its account has no home.", false);
    return Outcome::EndOfPass;
  }
  state_.profileHome = *home;
  // A job acts only for the account whose own store holds it, and only on a service user that
  // account may act for: nothing of another account's service user is read, written or removed,
  // and that account hears nothing of it.
  const bool localItem = item.scheduleType == NuberoScheduleItem::kBackupJob && item.backupType != NuberoScheduleItem::kOnlineBackup;
  if (namesAnotherAccountsServiceUser(item) || (localItem && !actsForItsAccount(item))) {
    scheduleTrace("Scheduled job of user " + user + " not started: profile " + profile + " does not hold that user");
    if (claim(item, &claimed)) refuse(claimed, "Unable to perform the scheduled job: its account is not signed in as that user.", false);
    return Outcome::NextItem;
  }

  // 1-2: plan and notices.
  const std::string infoPath = keyPath("UserInfoPath", user);
  const Value info = readPlist(infoPath);
  // Example: "MobileOnly" is refused whatever the access, "Unlimited" only together with
  // "ReadOnly". With no user info at all the plan test is skipped and the job goes on.
  const std::string plan = info["plan_type"].asString(), access = info["access_type"].asString();

  // 3: schedules switched off.
  if (schedulesswitch::schedulesDisabled(profile)) {
    scheduleTrace("The Next schedule will not start AS User Disabled all the scheudle jobs.");
    if (claim(item, &claimed)) {
      refuse(claimed, "Unable to continue the operation. Reason: You have disabled all scheduled jobs.", true);
    }
    return Outcome::EndOfPass;
  }
  // 4: plan refusal.
  if (!info.isNull() && item.backupType == NuberoScheduleItem::kOnlineBackup &&
      (plan == "MobileOnly" || (plan == "Unlimited" && access == "ReadOnly"))) {
    if (!claim(item, &claimed)) return Outcome::EndOfPass;
    // Opened before the refusal so that the reason has a session log of this job to go to. The
    // claim comes before it, so a lost claim leaves no log behind.
    openSessionLog();
    if (plan == "MobileOnly") {
      refuse(claimed,
             "\nYour current plan allows data backup only from mobiles. Upgrade your account to backup unlimited "
             "computers and devices.\n",
             true);
    } else {
      refuse(claimed, "Scheduled backup refused: the account's access is read-only.", false);
    }
    return Outcome::EndOfPass;
  }
  // 5-6: local destinations.
  const bool local = item.scheduleType == NuberoScheduleItem::kBackupJob && item.backupType != NuberoScheduleItem::kOnlineBackup;
  // These two tests apply to kLocalBackup alone, while the flag above is true for each backup type
  // other than online.
  if (item.scheduleType == NuberoScheduleItem::kBackupJob && item.backupType == NuberoScheduleItem::kLocalBackup) {
    if (fileio::exists(text::standardizePath(HVLocalizedString("DatabaseReIndexingStatusPath")))) {
      if (claim(item, &claimed)) {
        openSessionLog();
        refuse(claimed, "Unable to perform scheduled local backup as database re-indexing is in progress.", true);
      }
      return Outcome::EndOfPass;
    }
    const std::string destinationFile = homeKeyPath("DestinationDrivePath", user);
    const std::string destination = text::trim(readText(destinationFile));
    // The same check as every other road: a mounted volume the account itself may use, never "/".
    const bool passes = !destination.empty() && backupvolume::isBackupVolumeForAccount(destination, profile) &&
                        fileio::exists(homeKeyPath("DestinationDrivePermissionCheck", user));
    if (!passes) {
      if (claim(item, &claimed)) {
        openSessionLog();
        refuse(claimed,
               "Unable to perform scheduled local backup as destination volume has been ejected or lack proper "
               "permissions. Please choose another volume.",
               true);
      }
      return Outcome::EndOfPass;
    }
  }

  // 7: preparing the job.
  if (!claim(item, &claimed)) return Outcome::EndOfPass;
  // An empty folder path is skipped, since the name would otherwise be looked for in the root
  // folder.
  if (const std::string folder = keyPath("RootUserFolder", claimed.nuberoUserName); !folder.empty()) {
    safefile::removeFile(folder + "/NoScheduledJobs.txt");
  }
  scheduleTrace(text::format("In  readReferenceFiles of NuberoDaemonController -- Initiating a configured schedule (%@)",
                             {claimed.scheduleTimeString()}));
  if (env_.setRunning) env_.setRunning(true);
  state_.mIsLocalBackup = local;
  state_.gSchedulerReferenceFilePath = claimed.processReferenceFile;
  const Value login = readPlist(homeKeyPath("LoginDetailsFilePath", user));
  const std::string stored = login["NuberoPassword"].asString();
  // The two passwords prefer different sources. scriptPassword takes the one in the login details
  // and falls back to the item's; gPasswordString below takes the item's and falls back to
  // scriptPassword. If the details hold A and the item holds B, the first is A and the second B,
  // both decrypted.
  state_.scriptPassword = NSStringHalvernExtension::decryptedString(stored.empty() ? claimed.password : stored);
  const Value prefs = readPlist(text::standardizePath(HVLocalizedString("DeamonPreferencePath")));
  // TLS is on unless the preferences switch it off: a missing file or key counts as true.
  state_.mIsUseSSL = prefs.contains("SKeyL") ? prefs["SKeyL"].asBool(true) : true;
  // The test is for the key and not for its content, so an empty entry in the login details still
  // goes before the item's own value.
  state_.gUserAtServer = login.contains("UserAtServer") ? login["UserAtServer"].asString() : claimed.userAtServer;
  state_.gServerName = login.contains("serverName") ? login["serverName"].asString() : claimed.serverName;
  state_.gQuotaServerName = claimed.quotaServername();
  state_.gPasswordString = claimed.password.empty() ? state_.scriptPassword
                                                    : NSStringHalvernExtension::decryptedString(claimed.password);
  // Must come before the look at an interrupted session, which is accepted only if it lies in the
  // same folder as the log path set for this job.
  openSessionLog();
  // A job that a logout interrupted goes on in its own session log, when that log is one of this
  // account's session logs.
  if (const std::optional<std::string> session = takeLoggedOutSession(state_.gNuberoUserName);
      session && !state_.mSessionFilePath.empty() &&
      text::deletingLastPathComponent(*session) == text::deletingLastPathComponent(state_.mSessionFilePath)) {
    state_.mSessionFilePath = *session;
    // The error log follows the session log's name, so both paths have to change together when an
    // old session is continued.
    state_.mErrorLogsFilePath = *session + "_error";
  }
  state_.operationStartTime = HVUtility::getSessionLogTime();
  sessionLine(text::format("%@ Version: %@", {HVLocalizedString("ApplicationName"), kVersionText}));
  sessionLine(state_.isRestore ? "Scheduled Restore" : "Scheduled Backup");
  sessionLine("Username: " + state_.gNuberoUserName);
  sessionLine("Start Time: " + sessionTime(now()) + "\n");

  // 8: the confirmation marker: the daemon has no screen to ask on; the job proceeds.
  if (fileio::exists(text::standardizePath(HVLocalizedString("MagicFile")))) {
    scheduleTrace(text::format("Would you like to proceed with the schedule backup for the user - '%@'? (proceeding)",
                               {state_.gNuberoUserName}));
  }
  // 9: the account.
  state_.mIsQarnUser = fileio::exists(keyPath("QarnUserDetails", user));
  const long kind = env_.typeOfUser ? env_.typeOfUser(state_.gNuberoUserName) : 0;
  state_.mHalvernExecutorPath = text::standardizePath(HVLocalizedString(
      state_.mIsQarnUser ? (kind == 1 || kind == 2 ? "ExecuterPathDedupQarn" : "ExecuterPathQarn") : "ExecuterPathQarn"));
  // 10: the job runs only for the account that the profile's own login details name.
  const std::string named = login["NuberoUsername"].asString();
  if (!state_.mIsLocalBackup && named != state_.gNuberoUserName) {
    // Both flags are set before refuse. loginFailure makes the hand-back move the account's other
    // waiting items whose time has come, and makes an online backup count as a failed day.
    state_.loginFailure = true;
    state_.isConnectionError = true;
    refuse(claimed,
           text::format("Failed to login to '%@' account. Possible reason: Ensure that you do not have an intermittent "
                        "internet connection.",
                        {state_.gNuberoUserName}),
           true);
    return Outcome::NextItem;
  }
  // The account must be able to log in.
  if (env_.checkLogin && !state_.mIsLocalBackup && !isValidUser(claimed)) {
    refuseFailedLogin(claimed);
    return Outcome::NextItem;
  }
  // 11: bandwidth arguments.
  std::tie(state_.mBandwidthFilePath1, state_.mBandwidthFilePath2) =
      qarnBandwidthArguments(HVLocalizedString("BandwidthThrottleFilePathForQarn"), user);
  // An item that is itself the awaited restart clears the flag, as it would otherwise be refused
  // by the test below.
  if (claimed.scheduleBackupWillRestart) backupWillRestart_ = false;
  // 12-13: an interactive job of the account goes first.
  const Value status = readPlist(text::standardizePath(HVLocalizedString("ApplicationStatusPath")));
  const bool appRunning =
      env_.isApplicationRunning && env_.isApplicationRunning(HVLocalizedString("ApplicationName"), profile);
  if (backupWillRestart_) daemonTrace("Skipping schedule backup as backup is going to restart");
  // A pending restart counts as an interactive job here: shouldExecuteBackup answers false for it,
  // whatever the status file says.
  bool interactive = !shouldExecuteBackup(status, state_.gNuberoUserName, backupWillRestart_, appRunning);
  if (env_.doesOperation) {
    const std::vector<std::string> ops = state_.isRestore ? std::vector<std::string>{"IntRestore", "IntLocalRestore"}
                                                          : std::vector<std::string>{"IntBackup", "IntLocalBackup"};
    // Only operations of the same kind are asked about: a restore waits for interactive restores
    // and a backup for interactive backups. The status file test above makes no such distinction.
    for (const std::string& op : ops) interactive = interactive || env_.doesOperation(op, state_.gNuberoUserName);
  }
  if (interactive) {
    refuse(claimed,
           state_.isRestore ? "Schedule restore will be set to next frequency as an interactive backup is in progress."
                            : "Schedule backup will be set to next frequency as an interactive backup is in progress.",
           true);
    return Outcome::EndOfPass;
  }
  // A cancelled account runs no local job either: its state read twice, so that a file being
  // rewritten does not refuse a job.
  if (state_.mIsLocalBackup && claimed.backupType == NuberoScheduleItem::kLocalBackup) {
    const auto cancelled = [&] { return readPlist(keyPath("UserInfoPath", state_.gNuberoUserName))["accstat"].asString() == "C"; };
    if (cancelled() && cancelled()) {
      const std::string why =
          text::format("Unable to perform the local backup operation.\nReason: Account '%@' has been canceled.", {user});
      state_.mIsBackupCancel = false;
      refuse(claimed, why, true);
      return Outcome::EndOfPass;
    }
  }
  // The account's kind, from the plan and account-type files of the desktop application: a
  // business account's quota is not the runner's to hold.
  state_.mIsBusinessUser =
      RunnerAccountScripts::accountKindOfFiles(
          text::trim(readText(keyPath("PlanFilePath", state_.gNuberoUserName))),
          text::trim(readText(keyPath("AccountTypeFilePath", state_.gNuberoUserName)))) ==
      RunnerAccountScripts::AccountKind::Business;
  // 15: the quota test of online backups.
  if (!state_.isRestore && !state_.mIsLocalBackup) {
    refreshQuota();
    const Value quota = AccountHelpers::getQuotaDetails(keyPath("UserDetailsPath", state_.gNuberoUserName));
    const double total = quota["TOTALQUOTASIZE"].asReal(0), used = quota["USEDQUOTASIZE"].asReal(0);
    // Example: with a total of 100, 99 used goes on and 100 used is refused. A total of 0, which
    // is also what a missing figure gives, means no limit is applied.
    if (total > 0 && used >= total && !state_.mIsBusinessUser) {
      refuse(claimed, "You have exceeded the allocated quota limit. For further backups you have to upgrade your account.",
             true);
      return Outcome::EndOfPass;
    }
  }
  // 16: battery.
  const Value battery =
      readPlist(text::standardizePath(HVLocalizedString("ApplicationRootFolderPath")) + "/BatteryStatus.plist")[user];
  const auto sources = batterySources();
  if (!batteryAllowsStart(battery, sources, claimed.frequency, claimed.backupType)) {
    // Written before the refusal, which resets state_ and with it the job's session log path.
    writeSessionLogForBatteryStatus();
    refuse(claimed, "Backup has been skipped due to low battery", true);
    return Outcome::EndOfPass;
  }
  startProcessForUser(claimed);
  // The pass ends even if the start failed, so that a pass starts one job at most.
  return Outcome::EndOfPass;
}

// The early returns are exemptions: the setting is off, the item is not daily or on selected days,
// the backup type is neither online nor local, or the machine reports no power source. An
// immediate or hourly item therefore starts at any charge.
bool NuberoJobRunner::batteryAllowsStart(const Value& settings, const std::vector<platform::power::PowerSource>& sources,
                                         int frequency, int backupType) {
  if (settings["batteryButtonStatus"].asInt(0) != 1) return true;
  if (frequency != NuberoScheduleItem::kDaily && frequency != NuberoScheduleItem::kSelectedDays) return true;
  if (backupType != NuberoScheduleItem::kOnlineBackup && backupType != NuberoScheduleItem::kLocalBackup) return true;
  if (sources.empty()) return true;
  const std::int64_t wanted = settings["batteryPercent"].asInt(0);
  for (const platform::power::PowerSource& s : sources) {
    // One sufficient source is enough. With 40 wanted, sources at 35 and 40 allow the start, while
    // a single one at 39 that is not charged does not. A missing percentage reads as 0.
    if (s.isCharged.value_or(false) || s.currentCapacity >= wanted) return true;
  }
  return false;
}

// Answers for a user without claiming or changing anything. It leaves a pending restart out of
// account and asks about interactive backups only, not restores.
bool NuberoJobRunner::shouldExecuteBackupForUser(const std::string& user, const std::string& profile) const {
  const Value status = readPlist(text::standardizePath(HVLocalizedString("ApplicationStatusPath")));
  const bool appRunning =
      env_.isApplicationRunning && env_.isApplicationRunning(HVLocalizedString("ApplicationName"), profile);
  if (!shouldExecuteBackup(status, user, false, appRunning)) return false;
  if (!env_.doesOperation) return true;
  return !env_.doesOperation("IntBackup", user) && !env_.doesOperation("IntLocalBackup", user);
}

bool NuberoJobRunner::shouldExecuteBackup(const Value& status, const std::string& user, bool backupWillRestart,
                                          bool applicationRunning) {
  if (backupWillRestart) return false;
  if (!status.contains("Interactive")) return true;
  // A name in the status file blocks the job only while the application is running for that
  // profile, so an entry left by an application that has ended does not hold schedules up. An
  // entry naming another account does not block either.
  return !(status["Interactive"].asString() == user && applicationRunning);
}
}  // namespace legacy
