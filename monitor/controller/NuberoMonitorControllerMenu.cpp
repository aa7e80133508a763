// The status menu and its actions, the monitor's alert window, and the schedule-store queries
// the menu and the tooltips need.

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QProcess>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QUrl>

#include <unistd.h>

#include <algorithm>

#include "foundation/text/HVLocalizedString.h"
#include "logging/HVLogger.h"
#include "foundation/utility/HVUtility.h"
#include "monitor/ui/MonitorAlertWindow.h"
#include "monitor/ui/MonitorQuestion.h"
#include "monitor/controller/NuberoMonitorController.h"

#include "monitor/scheduler/ScheduleNextRun.h"
#include "monitor/tray/NuberoQuota.h"
#include "monitor/scheduler/NuberoSchedulerController.h"
#include "monitor/tray/NuberoStatusItem.h"
#include "monitor/tray/NuberoStatusMenu.h"
#include "monitor/scheduler/ScheduleNextRun.h"
#include "monitor/tray/SchedulerProgressWindow.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "schedule/NuberoScheduleItem.h"
#include "schedule/SchedulesArchive.h"

namespace text = platform::text;
namespace fileio = platform::fileio;
using platform::Value;
using M = NuberoStatusMenu;

namespace {

// Builds the tray menu once and ties it to the monitor through a Context of callbacks, so the menu
// asks for current state instead of holding its own copy. Choices come back as tags through
// menuAction, which calls the matching action or counts the tag as unserved. Schedule queries and
// the Backup Now job each open the account's store anew through this function, so they see what is
// on disk at that moment. The alert windows are made together with the menu, and messages sent
// before that are dropped.
SchedulesArchive accountStore() {
  return SchedulesArchive(text::standardizePath(text::format(HVLocalizedString("SchedulerSettingsFile"), {NuberoMonitorController::homeFolder()})));
}

}  // namespace

// Later calls return at once, so the menu and both alert windows are made a single time. The
// callbacks capture this, so the menu must not be used after the controller is gone.
void NuberoMonitorController::buildStatusMenu() {
  if (statusMenu_) return;
  alertWindow_ = std::make_unique<MonitorAlertWindow>();
  backupNowConfirmation_ = std::make_unique<MonitorAlertWindow>();
  backupNowConfirmation_->setObjectName("mBackupInProgressAlertMessageSchedulerWindow");
  NuberoStatusMenu::Context c;
  c.isThinClient = [this] { return isThinClient_; };
  c.isDedupServer = [] { return HVUtility::isDedupServer(); };
  c.readPrivatePlist = [](const std::string& path) { return readLoginDetails(path); };
  // statusMenu_ is set only after the NuberoStatusMenu constructor has returned, and this callback
  // uses it untested. It must therefore not be called from within that constructor; the same holds
  // for sharedUserName.
  c.sharedUserIsQarn = [this] {
    const Value details = statusMenu_->lastLoginDetails();
    return details["isQarnUser"].asBool(false) && !details["Username"].asString().empty();
  };
  // A NuberoUsername that is a string wins even when it is empty; Username is used only when the
  // first is missing or of another type.
  c.sharedUserName = [this] {
    const Value details = statusMenu_->lastLoginDetails();
    return details["NuberoUsername"].isString() ? details["NuberoUsername"].asString() : details["Username"].toString();
  };
  c.scheduleBackupRunning = [this] { return scheduleBackupRunning(); };
  c.progressWindowVisible = [this] { return schedulerProgressWindow_ && schedulerProgressWindow_->isVisible(); };
  c.applicationRunning = [this] { return checkIfNuberoRunning(); };
  c.consoleUser = [this] { return loggedInProfile_; };
  c.hasAnyScheduleItem = [this] { return !nuberoSchedulerDetailsForAllUsers().empty(); };
  c.createBackupNowItem = [this] { return createBackupNowItem(); };
  c.hasPendingBackupNowItem = [this] {
    // The service user a Backup Now job is made for (createBackupNowItem).
    const std::string user = statusMenu_ ? statusMenu_->lastLoginDetails()["NuberoUsername"].toString() : std::string();
    // Only an immediate job of this same user that waits or is in progress counts. A finished one
    // does not, nor does a waiting job with another frequency.
    for (const NuberoScheduleItem& item : nuberoSchedulerDetailsForAllUsers())
      if (item.frequency == NuberoScheduleItem::kImmediate && item.nuberoUserName == user &&
          (item.status == NuberoScheduleItem::kWaiting || item.status == NuberoScheduleItem::kInProgress))
        return true;
    return false;
  };
  // Either sign is enough: the running check, or a user name still held in currentscheduleuser_.
  c.isScheduledJobRunning = [this] { return scheduleBackupRunning() || !currentscheduleuser_.empty(); };
  c.scheduledJobIsRestore = [this] { return currentScheduleType_ == 1; };
  c.scheduleItemUsers = [this] {
    std::vector<std::string> users;
    for (const NuberoScheduleItem& item : nuberoSchedulerDetailsForAllUsers()) users.push_back(item.nuberoUserName);
    return users;
  };
  c.displayWindowWithAlertMsg = [this](const std::string& m) { displayWindowWithAlertMsg(m); };
  // Served by the same window as displayWindowWithAlertMsg, so a new message of either kind goes
  // to that one window.
  c.showModalAlert = [this](const std::string& m) { displayWindowWithAlertMsg(m); };
  c.askYesNo = [](const std::string& question, std::function<void()> onYes) { askYesNo(question, std::move(onYes)); };
  c.showLoginMenu = [this] {
    if (mStatusItem_ && statusMenu_) mStatusItem_->setContextMenu(statusMenu_->loginMenu());
  };
  c.launchApplication = [this] { launchApplication(); };
  c.applicationInstalled = [this] { return !desktopApplicationProgram().empty(); };
  c.serviceRunning = [this] { return isLinked(); };
  c.menuOpened = [this] {
    if (quota_) quota_->menuOpened();
  };
  c.otherAction = [this](int tag) { menuAction(tag); };
  // The tests run left to right, so nothing is sent without a connection and a known profile, and
  // the menu gets false back.
  c.switchSchedules = [this](bool enabled) {
    return connected_ && !loggedInProfile_.empty() &&
           sendMessage("SchedulesSwitch", Value::dictionary({{"profileName", loggedInProfile_}, {"enabled", enabled}}), 0);
  };
  statusMenu_ = std::make_unique<NuberoStatusMenu>(c);
  mainMenu_ = statusMenu_->mainMenu();
  schedulerSubmenu_ = statusMenu_->schedulerSubMenu();
  // Signed out on a thin client: the login menu; everywhere else the main menu.
  const bool signedIn = fileio::exists(pathForApplicationFile(kLastUserLoginDetails));
  // The menus exist even without a status item; only attaching one is skipped.
  if (mStatusItem_) mStatusItem_->setContextMenu(signedIn || !isThinClient_ ? statusMenu_->mainMenu() : statusMenu_->loginMenu());
}

// Named tags are served first. Any other tag is offered to switchAction, then to webPageAction,
// and the first to return true ends the search; a tag both decline raises its count in
// unservedMenuRequests_.
void NuberoMonitorController::menuAction(int tag) {
  switch (tag) {
    case M::kShowProgressItem: {
      // Read again at each request, so the window gets the jobs as they are now. A missing file,
      // or one that does not hold a dictionary, is shown as an empty dictionary.
      const std::optional<Value> jobs = platform::plist::readFile(text::standardizePath(HVLocalizedString("CurrentJobs")));
      if (schedulerProgressWindow_)
        schedulerProgressWindow_->showOngoingProgress(jobs && jobs->isDictionary() ? *jobs : Value::dictionary(),
                                                      statusMenu_->accountUser(), loggedInProfile_,
                                                      HVUtility::isDedupServer());
      sayRunCannotBeFollowed();
      return;
    }
    case M::kPauseResumeItem: pauseResume(); return;
    case M::kStopScheduleItem: cancelBackupFromSubmenu(); return;
    case M::kPreferencesItem: OpenPreferences(); return;
    case M::kManageSchedulesItem: showSchedulerMainWindow(); return;
    case M::kViewLogsItem: showLogsWindow(); return;
    case M::kSessionLogsItem: viewLog(); return;
    case M::kStatusWindowItem: showStatusWindow(); return;
    case M::kCheckForUpdateItem: updateSoftware(); return;
    case M::kAppNameItem: launchApplication(); return;
    case M::kQuitItem:
    case M::kLoginQuitItem: quitMonitor(); return;
    default:
      if (switchAction(tag)) return;
      if (webPageAction(tag)) return;
      // The scheduler window, the status window, the logs, the web pages and the remote and
      // protection switches are other parts of the monitor; their requests are counted.
      ++unservedMenuRequests_[tag];
  }
}

void NuberoMonitorController::displayWindowWithAlertMsg(const std::string& message) {
  if (alertWindow_) alertWindow_->displayWindowWithAlertMsg(message);
}

// Returns the configured path when this process may execute it, otherwise whatever the search path
// has under the configured name. An empty result means not installed, which both
// applicationInstalled and launchApplication rely on.
std::string NuberoMonitorController::desktopApplicationProgram() const {
  const std::string path = pathForApplicationFile(kApplicationExecPath);
  if (!path.empty() && ::access(path.c_str(), X_OK) == 0) return path;
  // By name, as a program on the search path.
  const std::string name = pathForApplicationFile(kApplicationExecName);
  // findExecutable would take an absolute path as it stands, so a name with a slash is refused to
  // keep this a pure search: "app" is looked up, "bin/app" yields an empty string.
  if (name.empty() || name.find('/') != std::string::npos) return {};
  return QStandardPaths::findExecutable(QString::fromStdString(name)).toStdString();
}

// Both failures are reported twice: the trace gets the path that was tried, the user gets a
// message with the application's name.
void NuberoMonitorController::launchApplication() {
  const std::string app = HVLocalizedString("ApplicationFullName");
  const std::string program = desktopApplicationProgram();
  if (program.empty()) {
    HVLogger::logMonitorTrace("The desktop application is not installed: " + pathForApplicationFile(kApplicationExecPath));
    displayWindowWithAlertMsg(text::format("The %@ application is not installed on this computer.", {app}));
    return;
  }
  // Started as a desktop starts a program: the executable itself, no arguments, no shell. Handing
  // a program to the desktop's file opener starts nothing on Linux.
  if (QProcess::startDetached(QString::fromStdString(program), {})) return;
  HVLogger::logMonitorTrace("The desktop application could not be started: " + program);
  displayWindowWithAlertMsg(text::format("The %@ application could not be started. Start it from your applications menu.", {app}));
}

// exit() tells the event loop to leave and then returns, so code after a call to this still runs.
void NuberoMonitorController::quitMonitor() { QCoreApplication::exit(0); }

// A store that cannot be read gives an empty list, so callers cannot tell it from a store without
// jobs.
std::vector<NuberoScheduleItem> NuberoMonitorController::nuberoSchedulerDetailsForAllUsers() const {
  return accountStore().read().value_or(SchedulesArchive::Items{});
}

std::optional<NuberoScheduleItem> NuberoMonitorController::getNextScheduleForUser(const std::string& user) const {
  return monitor::nextrun::getNextScheduleForUser(nuberoSchedulerDetailsForAllUsers(), user, loggedInProfile_,
                                                  platform::Date::now());
}

std::optional<NuberoScheduleItem> NuberoMonitorController::nextScheduledItem() const {
  return monitor::nextrun::nextScheduledItem(nuberoSchedulerDetailsForAllUsers(), platform::Date::now());
}

// Made means the job is in the store, NotStored that it could be built but not saved, and
// NoBackupSet that no job could be built from the login details and the store. The confirmation
// window appears only for Made.
NuberoStatusMenu::BackupNowItem NuberoMonitorController::createBackupNowItem() {
  using Result = NuberoStatusMenu::BackupNowItem;
  const Value details = statusMenu_ ? statusMenu_->lastLoginDetails() : Value::dictionary();
  // Stops before the store is touched when the user name could not serve as a single path
  // component or no profile is known.
  if (!text::isSafePathComponent(details["NuberoUsername"].toString()) || loggedInProfile_.empty()) return Result::NoBackupSet;
  // The scheduler window's one job builder, against the store as it is now.
  bool added = false;
  // Gives no value when no job can be made from these items. It may run several times in one call,
  // each time with the items it is handed and the current time.
  const auto build = [&](const SchedulesArchive::Items& items) {
    return monitor::NuberoSchedulerController::backupNowJob(details, loggedInProfile_, homeFolder(), items,
                                                            platform::Date::now());
  };
  // The job is built from the items edit() hands over, not from an earlier read, so it is judged
  // against the same list it is appended to.
  const bool edited = accountStore().edit([&](SchedulesArchive::Items& items) {
    const std::optional<NuberoScheduleItem> item = build(items);
    if (!item) return false;
    items.push_back(*item);
    added = true;
    return true;
  });
  // The two flags tell failures apart: added true with edited false means the job was built but
  // the save failed. That skips the new-store branch below and ends in NotStored.
  bool stored = edited && added;
  // A store that does not exist yet reads as nothing: the job starts a new one.
  if (!stored && !added && !fileio::exists(accountStore().path())) {
    // write() is given a list of just this job, so it must run only when no store file exists; on
    // a store that exists but could not be edited it would replace the other jobs.
    if (const std::optional<NuberoScheduleItem> item = build({})) stored = accountStore().write({*item});
  }
  // Not stored: a job that could be made and was not saved is not a missing backup set.
  const bool buildable = added || build(accountStore().read().value_or(SchedulesArchive::Items{})).has_value();
  // Only a running daemon starts it: without one the job waits in the store.
  if (stored && backupNowConfirmation_)
    backupNowConfirmation_->displayWindowWithAlertMsg(
        isLinked() ? "The immediate backup has been scheduled, it will commence in a few seconds"
                   : "The immediate backup has been scheduled. The backup service is not running: the backup starts "
                     "once the service runs again.");
  if (stored) return Result::Made;
  return buildable ? Result::NotStored : Result::NoBackupSet;
}

// A key is set only when the part behind it exists, so a missing "alert" or "quota" means that
// part has not been made, not that it is idle.
void NuberoMonitorController::addStatusControlState(Value& state) const {
  // Tells the menus apart by pointer: anything other than the login menu is reported as "main".
  if (statusMenu_ && mStatusItem_)
    state.set("trayMenu", mStatusItem_->contextMenu() == statusMenu_->loginMenu() ? "login" : "main");
  if (statusMenu_) {
    Value login = Value::array();
    for (QAction* a : statusMenu_->loginMenu()->actions())
      login.push_back(Value::dictionary({{"title", a->text().toStdString()}, {"tag", a->data().toInt()}, {"enabled", a->isEnabled()}}));
    state.set("loginMenu", login);
    state.set("schedulerState", statusMenu_->mSchedulerStateStr);
  }
  if (alertWindow_)
    state.set("alert", Value::dictionary({{"visible", alertWindow_->isVisible()}, {"message", alertWindow_->messageField->text().toStdString()}}));
  if (backupNowConfirmation_)
    state.set("backupNowConfirmation", Value::dictionary({{"visible", backupNowConfirmation_->isVisible()},
                                                          {"message", backupNowConfirmation_->messageField->text().toStdString()}}));
  if (quota_)
    state.set("quota", Value::dictionary({{"blinking", quota_->isBlinking()},
                                          {"exceeded", statusItemController_ && statusItemController_->mIsQuotaExceeded},
                                          {"business", quota_->mIsBusinessUser},
                                          {"personal", quota_->mIsPersonalUser},
                                          {"lastMeasurement", lastQuotaMeasurement_}}));
  Value unserved = Value::dictionary();
  // Dictionary keys are strings, so tag 42 chosen three times appears as "42" with the value 3.
  for (const auto& [tag, count] : unservedMenuRequests_) unserved.set(std::to_string(tag), count);
  state.set("unservedMenuRequests", unserved);
  if (schedulerProgressWindow_) state.set("darkLook", schedulerProgressWindow_->isDarkLook());
}
