/*
 * Builds the tray's main menu, its scheduler submenu and a login menu, keeps their entries in step
 * with the signed-in account, and carries out what the user picks. Each entry is registered under
 * a tag, which the refresh code uses to find it and the trigger code uses to choose an action.
 * Every opening of the main menu runs an update and then an open refresh, both of which read the
 * state again from small files and from the host's callbacks. The callbacks are optional, and each
 * is tested before it is called. Some titles also serve as state: the pause entry and the
 * enable/disable entry are read back to learn what a click means.
 */
#include "monitor/tray/NuberoStatusMenu.h"

#include <algorithm>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/settings/SettingsFileWriter.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "schedule/SchedulesSwitch.h"

using platform::Value;
namespace text = platform::text;
namespace fileio = platform::fileio;

namespace {

// A position in the main menu's action list, where separators and hidden entries count as well.
constexpr int kCdpIndex = 14;
const std::string kBackupNowPending = "2";  // the scheduler state of a pending Backup Now
constexpr const char* kCdpTitle = "Continuous Data Protection";
constexpr const char* kEnableAll = "Enable all scheduled jobs";
// The toggle's title is compared with this text to decide the direction of the switch, so the
// entry must be given exactly these two constants and no other wording.
constexpr const char* kDisableAll = "Disable all scheduled jobs";

// A missing, unreadable or differently shaped file gives an empty dictionary, so callers can look
// up keys without checking the read first.
Value readDictionary(const std::string& path) {
  std::optional<Value> v = platform::plist::readFile(path);
  return v && v->isDictionary() ? *v : Value::dictionary();
}

// A failed read gives empty text, so callers cannot tell it from an empty file.
std::string readText(const std::string& path) { return fileio::readFile(path, 4096).value_or(""); }

QString fill(const char* format, const std::string& value) {
  return QString::fromStdString(text::format(format, {value}));
}

}  // namespace

// Entries are created in the order they appear. The submenu is a child of the main menu and is
// deleted with it; the two top-level menus are owned by the unique pointers.
NuberoStatusMenu::NuberoStatusMenu(Context context, QObject* parent)
    : QObject(parent), mContext(std::move(context)), mMainMenu(std::make_unique<QMenu>()), mLoginMenu(std::make_unique<QMenu>()) {
  QMenu* m = mMainMenu.get();
  m->setObjectName("statusMenu");
  // Shown only while the daemon does not answer.
  QAction* serviceState = add(m, kServiceStateItem, "The backup service is not running");
  // This entry is a notice, not a command, so it stays disabled even while it is visible.
  serviceState->setEnabled(false);
  serviceState->setVisible(false);
  add(m, kAppNameItem, "Start");
  m->addSeparator();
  add(m, kBackupNowItem, "Backup Now");
  add(m, kShowProgressItem, "Show Progress");
  QAction* scheduler = add(m, kSchedulerItem, "Scheduler");
  mSchedulerSubMenu = new QMenu(m);
  mSchedulerSubMenu->setObjectName("schedulerSubMenu");
  scheduler->setMenu(mSchedulerSubMenu);
  add(mSchedulerSubMenu, kManageSchedulesItem, "Manage Scheduled Jobs");
  add(mSchedulerSubMenu, kPauseResumeItem, "Pause the scheduled job");
  add(mSchedulerSubMenu, kStopScheduleItem, "Stop the scheduled job");
  add(mSchedulerSubMenu, kEnableDisableAllItem, kDisableAll);
  m->addSeparator();
  add(m, kStatusWindowItem, "Status");
  add(m, kViewLogsItem, "View Logs");
  add(m, kSessionLogsItem, "Session Logs");
  add(m, kCurrentUserItem, "Current user:")->setVisible(false);
  add(m, kAccessWebItem, "Access Web");
  add(m, kUpgradeItem, "Upgrade Storage");
  add(m, kReferItem, "Refer a Friend");
  add(m, kChangePasswordItem, "Change Password");
  add(m, kRemoteManageItem, "Remote Manage");
  add(m, kPreferencesItem, "Preferences...");
  add(m, kOnlineHelpItem, "Online Help");
  add(m, kCheckForUpdateItem, "Check for Updates...")->setToolTip("Download the latest version of Nubero");
  m->setToolTipsVisible(true);
  m->addSeparator();
  add(m, kLogoutItem, "Disconnect")->setVisible(false);
  add(m, kQuitItem, "Quit");
  // This action is a child of the menu object rather than of a QMenu, because it is taken out of
  // the main menu and put back while the program runs. It does not go through add(), so its tag,
  // its connection and its place in the map are set by hand.
  mCdpItem = new QAction(kCdpTitle, this);
  mCdpItem->setData(kCDPItem);
  connect(mCdpItem, &QAction::triggered, this, [this] { trigger(kCDPItem); });
  mItems[kCDPItem] = mCdpItem;
  // The menu starts with it (after Remote Manage); a dedup server takes it out again.
  m->insertAction(item(kPreferencesItem), mCdpItem);

  mLoginMenu->setObjectName("loginMenu");
  add(mLoginMenu.get(), kLoginItem, "Login");
  add(mLoginMenu.get(), kLoginQuitItem, "Quit");

  // The update comes first, as on the desktop the menu came from; the open refresh has the last word.
  connect(m, &QMenu::aboutToShow, this, [this] {
    // The update enables Remote Manage in every case, and the open refresh disables it again when
    // nobody is signed in. In the other order it would stay enabled for a signed-out user.
    menuNeedsUpdate();
    menuWillOpen();
  });
  // The submenu gets its own refresh, since a job may start or end while the main menu is already
  // open.
  connect(mSchedulerSubMenu, &QMenu::aboutToShow, this, &NuberoStatusMenu::menuNeedsUpdate);
  // Must come after the entries of both menus exist, because it uses the looked-up actions without
  // a null check.
  titleApplicationItems();
}

NuberoStatusMenu::~NuberoStatusMenu() = default;

// The menu owns the action and the map only points to it. Tags must be unique: a second entry with
// the same tag would replace the first one in the map.
QAction* NuberoStatusMenu::add(QMenu* menu, int tag, const QString& title) {
  QAction* a = menu->addAction(title);
  a->setData(tag);
  mItems[tag] = a;
  connect(a, &QAction::triggered, this, [this, tag] { trigger(tag); });
  return a;
}

// Returns null for a tag that was not added. The callers here use the result directly, so a tag
// they name must be registered in the constructor.
QAction* NuberoStatusMenu::item(int tag) const {
  auto it = mItems.find(tag);
  return it == mItems.end() ? nullptr : it->second;
}

// Four tags are handled here; the rest, such as pausing or stopping the job, go to the host with
// their tag. Login only launches the application, where signing in takes place.
void NuberoStatusMenu::trigger(int tag) {
  switch (tag) {
    case kBackupNowItem: backupNow(); return;
    case kEnableDisableAllItem: removeAllSchedules(); return;
    case kLogoutItem: onLogout(true); return;
    case kLoginItem:
      if (mContext.launchApplication) mContext.launchApplication();
      return;
    default:
      if (mContext.otherAction) mContext.otherAction(tag);
  }
}

void NuberoStatusMenu::titleApplicationItems() {
  const std::string full = HVLocalizedString("ApplicationFullName");
  // Without the desktop application there is nothing to start: the item says so instead.
  const bool installed = !mContext.applicationInstalled || mContext.applicationInstalled();
  item(kAppNameItem)->setText(fill(installed ? "Start %@" : "%@ is not installed", full));
  item(kAppNameItem)->setEnabled(installed);
  item(kQuitItem)->setText(fill("Quit %@ Monitor", full));
  item(kLoginQuitItem)->setText(fill("Quit %@ Monitor", full));
}

// ---- queries ---------------------------------------------------------------------------------

std::string NuberoStatusMenu::lastLoginDetailsPath() {
  // The looked-up text is a path template, filled with the home folder of this process.
  return text::standardizePath(text::format(HVLocalizedString("LastUserLoginDetailsFilePath"), {platform::hostpaths::processHome()}));
}

// The host's private reader, when there is one, replaces the direct read. Either way a failed read
// ends as an empty dictionary.
Value NuberoStatusMenu::lastLoginDetails() const {
  if (!mContext.readPrivatePlist) return readDictionary(lastLoginDetailsPath());
  std::optional<Value> details = mContext.readPrivatePlist(lastLoginDetailsPath());
  return details && details->isDictionary() ? *details : Value::dictionary();
}

// The mere presence of this file means "signed in", which is why signOut() deletes it. A file that
// is present but unreadable still counts here, although getLastLoggedInUser() then finds no name.
bool NuberoStatusMenu::hasLastLoginDetails() { return fileio::exists(lastLoginDetailsPath()); }

std::optional<std::string> NuberoStatusMenu::getLastLoggedInUser() const {
  if (!hasLastLoginDetails()) return std::nullopt;
  const Value& name = lastLoginDetails()["NuberoUsername"];
  if (!name.isString()) return std::nullopt;
  return name.asString();
}

// The name becomes part of a path, so one that is not a plain path component is refused before the
// path is built. After that, the existence of the user's details file decides.
bool NuberoStatusMenu::isQarnUser(const std::optional<std::string>& user) {
  if (!user || !text::isSafePathComponent(*user)) return false;
  return fileio::exists(text::standardizePath(text::format(HVLocalizedString("QarnUserDetails"), {*user})));
}

// The jobs file maps a user to an array of jobs. One job with the given profile name and a start
// type of 0, 1 or 3 is enough; a user whose only job has type 2 gives false.
bool NuberoStatusMenu::isAnyOperationRunningForUser(const std::optional<std::string>& user, const std::string& profile) {
  if (!user) return false;
  const Value jobs = readDictionary(text::standardizePath(HVLocalizedString("CurrentJobs")));
  const Value& mine = jobs[*user];
  if (!mine.isArray()) return false;
  return std::any_of(mine.asArray().begin(), mine.asArray().end(), [&profile](const Value& job) {
    if (job["profileName"].toString() != profile) return false;
    const Value& type = job["operationStartType"];
    // A missing type is ruled out before the conversion, because 0 is a start type that counts as
    // running.
    if (!type.isNumber() && !type.isString()) return false;
    const std::int64_t start = type.toInt();
    return start == 0 || start == 1 || start == 3;  // continuous protection (2) does not count
  });
}

// Only the exact value "yes" gives false; a missing file or any other value means polling.
// setMenuItems() hides Remote Manage when this returns false.
bool NuberoStatusMenu::shouldFollowPollingFlowForUser(const std::string& user) {
  const std::string path = text::standardizePath(
      text::format(HVLocalizedString("LoginDetailsFilePath"), {platform::hostpaths::processHome(), user}));
  return readDictionary(path)["remote_manage_websock_server"].toString() != "yes";
}

// "1" while the account's scheduled jobs run, "0" while they are switched off.
void NuberoStatusMenu::writeSchedulerStatus(bool enabled) {
  // Mode 0660 lets the file's group read and write it too, unlike the 0600 used for the account's
  // scheduler state.
  SettingsFileWriter::writeBytes(text::standardizePath(HVLocalizedString("SchedulerStatusInfoPath")), enabled ? "1" : "0", 0660);
}

std::string NuberoStatusMenu::schedulerStatus() {
  return text::trim(readText(text::standardizePath(HVLocalizedString("SchedulerStatusInfoPath"))));
}

// The account's own: another account's pending job, stop or cut-off mark never reaches this menu.
std::string NuberoStatusMenu::schedulerStatePath() { return text::standardizePath(HVLocalizedString("AccountSchedulerStatePath")); }

// The same details file holds two names, and the kind of the shared user decides which one counts.
// The result is empty when nobody is signed in, and menuWillOpen() relies on that.
std::string NuberoStatusMenu::accountUser() const {
  const Value details = lastLoginDetails();
  const bool qarn = mContext.sharedUserIsQarn && mContext.sharedUserIsQarn();
  return details[qarn ? "Username" : "NuberoUsername"].toString();
}

// Two entries of the status file count: "Interactive" when it names the signed-in user, and
// "Schedule" when it names one of the users that have schedule items. An entry for any other user
// is ignored.
bool NuberoStatusMenu::isBackupInProgress() const {
  const Value status = readDictionary(text::standardizePath(HVLocalizedString("ApplicationStatusPath")));
  const std::optional<std::string> user = getLastLoggedInUser();
  if (user && status["Interactive"].isString() && status["Interactive"].asString() == *user) return true;
  if (!status["Schedule"].isString()) return false;
  const std::string& scheduled = status["Schedule"].asString();
  const std::vector<std::string> users = mContext.scheduleItemUsers ? mContext.scheduleItemUsers() : std::vector<std::string>{};
  return std::find(users.begin(), users.end(), scheduled) != users.end();
}

// ---- refresh ---------------------------------------------------------------------------------

void NuberoStatusMenu::setMenuItems(bool hide) {
  for (int tag : {kAppNameItem, kAccessWebItem, kSchedulerItem, kShowProgressItem, kOnlineHelpItem, kRemoteManageItem})
    item(tag)->setVisible(!hide);
  mCdpItem->setVisible(!hide);
  // Has to follow the loop, which has just set Remote Manage to the general visibility. An account
  // that does not poll gets it hidden again even when the rest is shown.
  if (!shouldFollowPollingFlowForUser(accountUser())) item(kRemoteManageItem)->setVisible(false);
}

void NuberoStatusMenu::addCdpItem() {
  const bool thin = mContext.isThinClient && mContext.isThinClient();
  // The entry is added only for a Qarn user on a full client; in any other case the menu is left
  // as it is.
  if (!isQarnUser(getLastLoggedInUser()) || thin) return;
  const QList<QAction*> actions = mMainMenu->actions();
  if (actions.contains(mCdpItem)) return;
  if (actions.size() > kCdpIndex && actions[kCdpIndex]->text() == kCdpTitle) return;
  // insertAction() places the entry in front of the action now at that position; a shorter menu
  // gets it at the end.
  if (actions.size() > kCdpIndex) mMainMenu->insertAction(actions[kCdpIndex], mCdpItem);
  else mMainMenu->addAction(mCdpItem);
}

void NuberoStatusMenu::removeCdpItem() { mMainMenu->removeAction(mCdpItem); }

// Runs at every opening, so a change of server type takes effect the next time the menu is shown.
// Without the callback the server is treated as one without dedup.
void NuberoStatusMenu::hideCDPForNonDedupUser() {
  if (mContext.isDedupServer && mContext.isDedupServer()) removeCdpItem();
  else addCdpItem();
}

void NuberoStatusMenu::checkForAdoptCase(const std::string& user) {
  // A name that cannot be part of a path counts as not adopted, which leaves the Scheduler entry
  // enabled.
  const bool adopted = text::isSafePathComponent(user) &&
                       fileio::exists(text::standardizePath(text::format(HVLocalizedString("MachineAdoptStatus"), {user})));
  item(kSchedulerItem)->setEnabled(!adopted);
}

// Starts from broad settings and then narrows them, so the order of the steps matters: signed-in
// state first, then thin client, then running jobs, and the account type last.
void NuberoStatusMenu::menuWillOpen() {
  if (mContext.menuOpened) mContext.menuOpened();
  if (hasLastLoginDetails()) {
    item(kSchedulerItem)->setEnabled(true);
    item(kBackupNowItem)->setEnabled(true);
    mCdpItem->setEnabled(true);
  } else {
    // Signed out: nothing of the account's can be asked for, a backup neither.
    for (int tag : {kSchedulerItem, kRemoteManageItem, kShowProgressItem, kBackupNowItem}) item(tag)->setEnabled(false);
    mCdpItem->setEnabled(false);
    mPreviouslyLoggedInUser.clear();
  }
  titleApplicationItems();  // the application may have been installed or removed since
  // Without the callback the notice stays hidden; it needs a definite "not running" to appear.
  item(kServiceStateItem)->setVisible(mContext.serviceRunning && !mContext.serviceRunning());
  const bool thin = mContext.isThinClient && mContext.isThinClient();
  setMenuItems(thin);
  const bool appRunning = mContext.applicationRunning && mContext.applicationRunning();
  hideCDPForNonDedupUser();

  const std::string user = accountUser();
  // Needs a known user, a counting job under the console user's profile, and the desktop
  // application not running. When signed out the user is empty, so the entry stays disabled.
  item(kShowProgressItem)->setEnabled(!user.empty() && isAnyOperationRunningForUser(user, mContext.consoleUser ? mContext.consoleUser() : std::string()) && !appRunning);
  // A running scheduled backup overrides the line above even if the jobs file lists nothing: the
  // entry is enabled unless the progress window is already open.
  if (mContext.scheduleBackupRunning && mContext.scheduleBackupRunning() && !appRunning)
    item(kShowProgressItem)->setEnabled(!(mContext.progressWindowVisible && mContext.progressWindowVisible()));

  const std::string nuberoUser = lastLoginDetails()["NuberoUsername"].toString();
  const std::string accountType = text::isSafePathComponent(nuberoUser)
                                      ? readText(text::standardizePath(text::format(HVLocalizedString("AccountTypeFilePath"), {nuberoUser})))
                                      : std::string();
  if (thin) {
    QAction* current = item(kCurrentUserItem);
    current->setVisible(true);
    // The entry only tells who is signed in, so it cannot be clicked.
    current->setEnabled(false);
    current->setText(fill("Current user: %@", mContext.sharedUserName ? mContext.sharedUserName() : std::string()));
    item(kLogoutItem)->setVisible(true);
  } else {
    item(kCurrentUserItem)->setVisible(false);
    item(kLogoutItem)->setVisible(false);
  }
  // Undoes the hiding below from an earlier opening, since another account may have signed in
  // since. It must come before the account type check, which may hide both entries again.
  if (!item(kUpgradeItem)->isVisible()) {
    item(kUpgradeItem)->setVisible(true);
    item(kChangePasswordItem)->setVisible(true);
  }
  if (accountType == "true") {
    item(kUpgradeItem)->setVisible(false);
    item(kChangePasswordItem)->setVisible(false);
  }
}

// Sets what depends on running jobs and on the schedules switch. It runs for the main menu and for
// the submenu, so it must not depend on menuWillOpen() having run just before.
void NuberoStatusMenu::menuNeedsUpdate() {
  enableDisableManageSubMenus(true);
  const bool allDisabled = allSchedulesDisabled();
  item(kEnableDisableAllItem)->setText(allDisabled ? kEnableAll : kDisableAll);
  // While all schedules are switched off there is nothing to manage, so only the toggle can bring
  // the entry back.
  item(kManageSchedulesItem)->setEnabled(!allDisabled);
  if (mContext.isThinClient && mContext.isThinClient()) {
    const std::string user = lastLoginDetails()["Username"].toString();
    const bool adopted = text::isSafePathComponent(user) &&
                         fileio::exists(text::standardizePath(text::format(HVLocalizedString("MachineAdoptStatus"), {user})));
    // Only the title changes. A click still arrives under the same tag and leads to onLogout().
    item(kLogoutItem)->setText(adopted ? "Login" : "Disconnect");
  }
  item(kAccessWebItem)->setText(fill("Access %@ Web", HVLocalizedString("ApplicationFullName")));
  item(kRemoteManageItem)->setEnabled(true);
}

// ---- scheduler submenu -----------------------------------------------------------------------

void NuberoStatusMenu::enableDisableManageSubMenus(bool) {
  // A running backup can be paused and stopped, a running restore only stopped. With no job
  // running both entries are disabled and the toggle is enabled, so the schedules cannot be
  // switched in the middle of a job.
  const bool running = mContext.isScheduledJobRunning && mContext.isScheduledJobRunning();
  const bool restore = mContext.scheduledJobIsRestore && mContext.scheduledJobIsRestore();
  item(kPauseResumeItem)->setEnabled(running && !restore);
  item(kStopScheduleItem)->setEnabled(running);
  item(kEnableDisableAllItem)->setEnabled(!running);
}

void NuberoStatusMenu::setPauseItemTitle(bool paused) {
  item(kPauseResumeItem)->setText(paused ? "Resume the scheduled job" : "Pause the scheduled job");
}

// The title is the only record of what the entry does next: "Pause the scheduled job" contains
// "pause", "Resume the scheduled job" does not. A reworded title must keep that difference.
bool NuberoStatusMenu::pauseItemPauses() const { return item(kPauseResumeItem)->text().toLower().contains("pause"); }

// ---- actions ---------------------------------------------------------------------------------

bool NuberoStatusMenu::shouldExecuteBackup() {
  const std::string path = text::standardizePath(HVLocalizedString("ApplicationStatusPath"));
  // Creates an empty status file when there is none; the read that follows then finds no running
  // backup.
  if (!fileio::exists(path)) SettingsFileWriter::writePlist(path, Value::dictionary(), 0660);
  const Value status = readDictionary(path);
  const std::optional<std::string> user = getLastLoggedInUser();
  // Only an interactive backup of this same user blocks the new one. With nobody signed in, or
  // with another user's name in the entry, the answer is yes.
  if (!status["Interactive"].isString() || !user || status["Interactive"].asString() != *user) return true;
  if (mContext.showModalAlert)
    mContext.showModalAlert("Backup is in progress. Wait till it is complete to begin the backup on this machine.");
  return false;
}

void NuberoStatusMenu::backupNow() {
  if (!shouldExecuteBackup()) return;
  const std::string statePath = schedulerStatePath();
  // "0" stands for nothing pending and is the only value that lets a new immediate job be made.
  std::string state = "0";
  if (mContext.hasPendingBackupNowItem) {
    // The state file is the machine's, shared by every account: whether a Backup Now is pending
    // is asked of this account's own schedule store.
    state = mContext.hasPendingBackupNowItem() ? kBackupNowPending : "0";
  } else {
    // Without any schedule item a state file can only be a leftover, so it is removed first;
    // otherwise an old "2" would block every further Backup Now.
    if (!(mContext.hasAnyScheduleItem && mContext.hasAnyScheduleItem())) fileio::removeFile(statePath);
    if (fileio::exists(statePath)) state = text::trim(readText(statePath));
  }
  mSchedulerStateStr = state;
  if (state == "0") {
    // The immediate job of an earlier press has run (the daemon put the state back to "0").
    isCondifugeredBackupNowItem = false;
    // Without a callback to create the job, the result is treated as a missing backup set and the
    // user is asked to configure one.
    const BackupNowItem result = mContext.createBackupNowItem ? mContext.createBackupNowItem() : BackupNowItem::NoBackupSet;
    if (result == BackupNowItem::NotStored) {
      // The job was there to be made: it is its store that could not be written.
      if (mContext.displayWindowWithAlertMsg)
        mContext.displayWindowWithAlertMsg("The immediate backup could not be scheduled: its schedule could not be saved.");
      return;
    }
    if (result == BackupNowItem::Made) {
      // The state is recorded only after the job has been stored. Where the host cannot be asked
      // about pending jobs, the next press reads this "2" back and reports that a job is already
      // scheduled.
      isCondifugeredBackupNowItem = true;
      state = kBackupNowPending;
      mSchedulerStateStr = state;
      SettingsFileWriter::writeBytes(statePath, state, 0600);
    } else if (mContext.displayWindowWithAlertMsg) {
      mContext.displayWindowWithAlertMsg(text::format("Please login to the %@ and configure a backup set", {HVLocalizedString("ApplicationFullName")}));
    }
    return;
  }
  // Reached for any state other than "0"; no second job is made.
  if (mContext.displayWindowWithAlertMsg)
    mContext.displayWindowWithAlertMsg("Immediate schedule has already been scheduled. Please try after it completes.");
}

bool NuberoStatusMenu::allSchedulesDisabled() const {
  // Another client of the account may have switched them through the daemon.
  return schedulesswitch::offForThisAccount();
}

// Deletes nothing: it switches the account's schedules off or on, whichever the entry's title
// offers at the moment.
void NuberoStatusMenu::removeAllSchedules() {
  QAction* toggle = item(kEnableDisableAllItem);
  const bool disable = toggle->text() == kDisableAll;
  // The daemon decides which jobs run: without it the switch would change nothing.
  if (!mContext.switchSchedules || !mContext.switchSchedules(!disable)) {
    if (mContext.displayWindowWithAlertMsg)
      mContext.displayWindowWithAlertMsg(std::string("Scheduled jobs could not be ") + (disable ? "disabled" : "enabled") +
                                         ": the backup service is not running.");
    return;
  }
  // The title and the status file follow only after the request was accepted, so a refused one
  // leaves both as they were. schedulesSwitchAnswered() takes them back if the change could not be
  // saved.
  toggle->setText(disable ? kEnableAll : kDisableAll);
  writeSchedulerStatus(!disable);
}

// The late answer to removeAllSchedules(); enabled is the state that was asked for. If enabling
// could not be saved, the title returns to "Enable all scheduled jobs" and the status file to "0".
void NuberoStatusMenu::schedulesSwitchAnswered(bool enabled, bool saved) {
  if (saved) return;
  item(kEnableDisableAllItem)->setText(enabled ? kEnableAll : kDisableAll);
  writeSchedulerStatus(!enabled);
  if (mContext.displayWindowWithAlertMsg)
    mContext.displayWindowWithAlertMsg(std::string("Scheduled jobs could not be ") + (enabled ? "enabled" : "disabled") +
                                       ": the backup service could not save the change.");
}

// Speaks up only when there is neither a backup of this account nor a restore in progress.
void NuberoStatusMenu::showProgress() {
  // The running job's progress is the schedule-progress window's (item 335); no program reads a
  // progress request file, so none is written.
  if (!isBackupInProgress() && !isRestoreProgress) {
    if (mContext.displayWindowWithAlertMsg) mContext.displayWindowWithAlertMsg("No backup operation is in progress");
  }
}

// Looks through the shared user's jobs to choose the right warning. Start types 1 and 2 keep the
// milder question about losing the schedules; one job of another type, such as 0, under the
// console user's profile means a running operation would be stopped.
void NuberoStatusMenu::onLogout(bool fromMenu) {
  const std::string shared = mContext.sharedUserName ? mContext.sharedUserName() : std::string();
  bool onlyScheduled = true;
  const std::string jobsPath = text::standardizePath(HVLocalizedString("CurrentJobs"));
  if (fileio::exists(jobsPath)) {
    const std::string console = mContext.consoleUser ? mContext.consoleUser() : std::string();
    const Value jobs = readDictionary(jobsPath);
    for (const Value& job : jobs[shared].asArray()) {
      const std::int64_t start = job["operationStartType"].toInt();
      if (job["profileName"].toString() == console && start != 1 && start != 2) {
        onlyScheduled = false;
        break;
      }
    }
  }
  if (fromMenu) {
    const std::string question =
        onlyScheduled ? text::format("If you switch to another %@ account on this computer, you will lose all your scheduled backup "
                                     "jobs. \n\nAre you sure you want to switch your account?",
                                     {HVLocalizedString("ApplicationName")})
                      : std::string("This action will stop the backup / restore operation which is currently in progress. Would "
                                    "you like to proceed?");
    // Signing out happens in the callback, after the question has been answered. If the host
    // cannot ask, a logout from the menu does nothing.
    if (mContext.askYesNo) mContext.askYesNo(question, [this] { signOut(); });
    return;
  }
  signOut();
}

void NuberoStatusMenu::signOut() {
  // The name is fetched before the login details are deleted and is needed afterwards for the
  // disconnect file.
  const std::string shared = mContext.sharedUserName ? mContext.sharedUserName() : std::string();
  // From here on the account counts as signed out, and the next opening disables the entries that
  // need one.
  fileio::removeFile(lastLoginDetailsPath());
  if (text::isSafePathComponent(shared))
    SettingsFileWriter::writeBytes(text::standardizePath(text::format(HVLocalizedString("DisconnectFilePath"), {shared})), "1", 0600);
  // Only a full client goes back to the login menu and starts the application; on a thin client
  // the sign-out ends here.
  if (!(mContext.isThinClient && mContext.isThinClient())) {
    if (mContext.showLoginMenu) mContext.showLoginMenu();
    if (mContext.launchApplication) mContext.launchApplication();
  }
}

// Handles a request left in the user's record file: when its flag is set, the schedule manager is
// opened once through the host. A missing file, a wrong shape or a cleared flag ends it quietly.
void NuberoStatusMenu::displayScheduleDetails() {
  const std::optional<std::string> user = getLastLoggedInUser();
  if (!user || !text::isSafePathComponent(*user)) return;
  const std::string path = text::standardizePath(text::format(HVLocalizedString("BackupFailCountFilePath"), {*user}));
  std::optional<Value> record = platform::plist::readFile(path);
  if (!record || !record->isDictionary() || !(*record)["ViewScheduleDetails"].toBool()) return;
  if (mContext.otherAction) mContext.otherAction(kManageSchedulesItem);
  // Clearing the flag keeps the next call from opening the manager again. The whole record is
  // written back, so its other entries are kept.
  record->set("ViewScheduleDetails", false);
  SettingsFileWriter::writePlist(path, *record, 0600);
}
