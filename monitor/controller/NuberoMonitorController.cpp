// Entry and start-up: the file kinds, the marker files, the preferences cycle.

#include "monitor/controller/NuberoMonitorController.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QLabel>
#include <QPushButton>
#include <QSocketNotifier>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

#include "foundation/accounts/DesktopAccountFolder.h"
#include "foundation/text/HVLocalizedString.h"
#include "monitor/logs/LogViewerWindow.h"
#include "foundation/utility/HVUtility.h"
#include "logging/HVLogger.h"
#include "monitor/links/MonitorDaemonLink.h"
#include "monitor/controller/MonitorTestControl.h"
#include "monitor/tray/DesktopAppearance.h"
#include "monitor/ui/MonitorAlertWindow.h"
#include "monitor/controller/ContinuousProtectionToggle.h"
#include "monitor/controller/RemoteManagementToggle.h"
#include "monitor/logs/SessionLogListWindow.h"
#include "monitor/controller/ServiceWebPages.h"
#include "monitor/controller/FullDiskAccessPrompt.h"
#include "monitor/notices/ServiceNoticeWindow.h"
#include "monitor/notices/ServiceNotices.h"
#include "monitor/controller/SoftwareUpdate.h"
#include "monitor/tray/NuberoQuota.h"
#include "monitor/tray/NuberoStatusItem.h"
#include "monitor/tray/NuberoStatusMenu.h"
#include "monitor/tray/SchedulerProgressWindow.h"
#include "monitor/links/SyncLink.h"
#include "monitor/tray/TrayHelpArrow.h"
#include "schedule/SchedulesSwitch.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/NotificationCenter.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace text = platform::text;
namespace fileio = platform::fileio;
using platform::Value;

namespace {

// The one-shot files of the application root folder, read at most this far.
constexpr std::size_t kMarkerMaxBytes = 64 * 1024;
// A login file above this size, 1048576 bytes, is refused whole by readLoginDetails(), not cut;
// one of exactly this size is still read.
constexpr std::size_t kLoginDetailsMaxBytes = 1024 * 1024;

// Takes the name from the system's account entry for the real user id, not from the environment.
// getpwuid() returns storage that later calls reuse, so the name is copied into the returned
// string at once. No entry gives an empty name.
std::string processUserName() {
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_name) return entry->pw_name;
  return {};
}

}  // namespace

// Only sets the timers up. The quota timer repeats every 10 seconds but is started at the end of
// awakeFromNib(), once the menu and the account are in place; the answer timer fires once per
// start.
NuberoMonitorController::NuberoMonitorController(QObject* parent) : QObject(parent) {
  quotaTimer_.setInterval(10'000);
  connect(&quotaTimer_, &QTimer::timeout, this, &NuberoMonitorController::checkForTotalQuota);
  requestAnswerTimer_.setSingleShot(true);
  connect(&requestAnswerTimer_, &QTimer::timeout, this, &NuberoMonitorController::requestTimedOut);
}

// Defined in this file, where the types the controller holds are complete, as a std::unique_ptr
// needs in order to delete its object.
NuberoMonitorController::~NuberoMonitorController() = default;

std::string NuberoMonitorController::homeFolder() { return platform::hostpaths::processHome(); }

std::string NuberoMonitorController::applicationName() { return HVLocalizedString("ApplicationName"); }

// Turns a file kind into a path or name from the text table, in one of three ways: made into a
// full path, handed out as stored, or kept as a template. An unknown kind gives an empty string,
// so callers that create files check for that.
std::string NuberoMonitorController::pathForApplicationFile(int kind) const {
  // Values written "%@/..." are home templates in this key table: the home is filled in where
  // the macOS form expanded a tilde.
  auto standardised = [](const std::string& key) {
    std::string value = HVLocalizedString(key);
    // Only a value with the placeholder is formatted. With the home /home/ann, "%@/logs/a.plist"
    // becomes "/home/ann/logs/a.plist"; a value without it is just standardised.
    if (value.find("%@") != std::string::npos) value = text::format(value, {homeFolder()});
    return text::standardizePath(value);
  };
  auto asStored = [](const std::string& key) { return HVLocalizedString(key); };
  // Fills the placeholder with itself, so the result still holds "%@" for the caller to fill in.
  auto templated = [](const std::string& key) { return text::format(HVLocalizedString(key), {"%@"}); };
  switch (kind) {
    case kUserDetails: return templated("UserDetailsPath");
    case kSessionLogsPlist: return standardised("SessionLogsPlistPath");
    case kLastUserLoginDetails: return standardised("LastUserLoginDetailsFilePath");
    case kSessionLogsFolder: return standardised("SessionLogsFolderPath");
    case kSessionLogsNewFolder: return standardised("SessionLogsNewFolderPath");
    case kSchedulerState: return asStored("AccountSchedulerStatePath");
    case kApplicationStatus: return asStored("ApplicationStatusPath");
    case kApplicationExecName: return asStored("ApplicationExecName");
    case kApplicationExecPath: return asStored("ApplicationExecPath");
    // The markers this account's programs and the daemon leave each other: the account's own folder.
    case kApplicationRootFolder: return DesktopAccountFolder::path(processUserName());
    case kSchedulerSettings: return asStored("SchedulerSettingsFile");
    case kSchedulerProgress: return asStored("SchedulerProgress");
    case kBackupFailCount: return templated("BackupFailCountFilePath");
    case kApplicationPreference: return asStored("ApplicationPreferenceFile");
    case kUserInfo:
      // This path uses NuberoUsername directly, not accountUser(), so for a Qarn account the two
      // can name different users. When nobody is signed in, the name is empty.
      return text::format(HVLocalizedString("UserInfoPath"),
                          {mUserDetails_ ? (*mUserDetails_)["NuberoUsername"].asString() : std::string()});
    case kInProcessState: return text::format(HVLocalizedString("InProcessState"), {homeFolder(), accountUser()});
    case kCDPFile: return templated("CDPFilePath");
    default: return {};
  }
}

// Gives the name that the account's files and plan are looked up by. With Username "ann" and
// NuberoUsername "ann77", a Qarn account gives "ann" and another account "ann77"; if
// NuberoUsername is empty, the answer is "ann" again. Signed out gives an empty name, which
// callers must expect.
std::string NuberoMonitorController::accountUser() const {
  if (!mUserDetails_) return {};
  const Value& details = *mUserDetails_;
  // A Qarn account signs in under its own name; others under the service's user name.
  if (details["isQarnUser"].asBool(false) && !details["Username"].asString().empty()) return details["Username"].asString();
  const std::string& user = details["NuberoUsername"].asString();
  return user.empty() ? details["Username"].asString() : user;
}

// A missing, unreadable or blank file keeps 443. A file that holds "8443" and a line end gives
// "--port=8443".
std::string NuberoMonitorController::portParam() const {
  const std::string path = text::standardizePath(HVLocalizedString("PortFilePath"));
  std::string port = "443";
  if (std::optional<std::string> stored = fileio::readFile(path, kMarkerMaxBytes)) {
    if (!text::trim(*stored).empty()) port = text::trim(*stored);
  }
  return "--port=" + port;
}

// A file that can't be read gives an empty string, so a caller can compare with a status such as
// "2" without a check of its own.
std::string NuberoMonitorController::schedulerStatus() const {
  const std::optional<std::string> status =
      fileio::readFile(text::standardizePath(HVLocalizedString("SchedulerStatusInfoPath")), kMarkerMaxBytes);
  return status ? text::trim(*status) : std::string();
}

// Looks in the main menu first, then in the scheduler submenu, and takes the first match. Other
// submenus are not searched. The answer is null before the menus are made or if no item has the
// tag, so callers test it each time. An action without data reads as 0, so 0 can't single out an
// item.
QAction* NuberoMonitorController::menuItemWithTag(int tag) const {
  for (QMenu* menu : {mainMenu_.data(), schedulerSubmenu_.data()}) {
    if (!menu) continue;
    for (QAction* action : menu->actions()) {
      if (action->data().toInt() == tag) return action;
    }
  }
  return nullptr;
}

void NuberoMonitorController::consumeMarkerFiles() {
  const std::string root = pathForApplicationFile(kApplicationRootFolder);
  fileio::removeFile(text::appendingPathComponent(root, "autoLaunchCheckfile.txt"));
  const std::string silent = text::appendingPathComponent(root, "silentInstall.txt");
  // The tray item is tested last, so the marker is used up even when there is no item to show the
  // message.
  if (fileio::exists(silent) && fileio::removeFile(silent) && mStatusItem_) {
    mStatusItem_->showMessage(QString::fromStdString(HVLocalizedString("ApplicationFullName")),
                             QString::fromStdString(HVLocalizedString("ApplicationFullName") + " is up-to-date"));
  }
}

// Carries out the one command left for the next start. A missing file means there is none, while
// an empty file or an unknown word opens the preferences.
void NuberoMonitorController::runMonitorLaunchCommand() {
  const std::string path = text::standardizePath(HVLocalizedString("MonitorLaunchPath"));
  const std::optional<std::string> word = fileio::readFile(path, kMarkerMaxBytes);
  if (!word) return;
  const std::string command = text::trim(*word);
  if (command == HVLocalizedString("DisablePreferencesNotification")) {
    disablePreferences();
    OpenPreferences();
  } else if (command == "sendErrorReport") {
    showErrorReport();
  } else {
    OpenPreferences();
  }
  // The file goes only after its command was carried out; left in place, it would repeat the
  // command at the next start.
  fileio::removeFile(path);
}

// Writes the list once: an existing file is kept, whatever it holds. The folder and the file are
// made for this user alone (0700 and 0600).
void NuberoMonitorController::createPlistForOldSessionLogs() {
  const std::string path = pathForApplicationFile(kSessionLogsPlist);
  if (path.empty() || fileio::exists(path)) return;
  fileio::createDirectories(text::deletingLastPathComponent(path), 0700);
  platform::plist::writeFile(path, Value::dictionary({{"shouldShowOldLogs", "1"}}), platform::plist::Format::Xml, 0600);
}

// Brings the monitor up in a fixed order. The status item and menu come before the account is
// read, because enablePreferences() switches menu items and gives the status item its secrets. The
// notification observers start before the launch command, which may open a window.
void NuberoMonitorController::awakeFromNib() {
  HVLogger::logMonitorTrace("Start of awakeFromNib");
  applyStoredLanguages();
  consumeMarkerFiles();
  if (quota_) quota_->isQuotaCaculationInitiatedFromLogin = false;
  profileUser_ = Value::dictionary();
  currentjobsindaemon_ = Value::dictionary();
  // The monitor runs in the session of the user it serves, as that user.
  loggedInProfile_ = processUserName();
  createSchedulerProgressWindow();
  reSetSchedulerProgressWindow();
  monitorLaunched_ = true;
  mIsQuotaExceeded_ = false;
  mIsPersonalUser_ = mIsBusinessUser_ = mIsUnlimitedUser_ = false;

  isThinClient_ = HVUtility::isThinClient();
  HVLogger::logMonitorTrace(std::string("isThinClient == ") + (isThinClient_ ? "1" : "0"));
  createStatusItem();
  buildStatusMenu();
  // Only asks whether the file exists; enablePreferences() may still refuse its content and leave
  // nobody signed in.
  if (fileio::exists(pathForApplicationFile(kLastUserLoginDetails))) {
    enablePreferences();
    mSessionLogScheduledBackup_.clear();
  } else {
    // Nobody is signed in: no backup can be asked for either.
    for (int tag : {int{kTagScheduler}, int{kTagContinuousProtection}, int{kTagRemoteManage}, NuberoStatusMenu::kBackupNowItem}) {
      if (QAction* item = menuItemWithTag(tag)) item->setEnabled(false);
    }
  }
  startSwitches();
  setStatusMenuIconForState(0);
  // Needs the menu, since it renames items in it, and follows the sign-in above, whose sync texts
  // also set the tooltip.
  applySchedulerStatus();
  isRestoreProgress_ = false;
  setHide(true);
  isOperationInProgress_ = false;

  quotaTimer_.start();
  startNotificationObservers();
  runMonitorLaunchCommand();
  // Tests the loaded details, not the file, so a login file that exists but was refused also ends
  // up here. The tooltip then goes back to the program's name, even if a paused schedule had just
  // set it.
  if (!mUserDetails_) disablePreferences();
  isOperationInProgress_ = false;
  enableDisableManageSubMenus(false);
  setupButtonUI();
  createPlistForOldSessionLogs();
  scheduleBackupFailedDaysCheck();
  manageLaunchOnStartup();
  scheduleShouldShowLogView();
  scheduleTrayHelp();

  HVLogger::logMonitorTrace("Exit of awakeFromNib");
  // The socket appears only after the steps above, so a test that can connect finds the status
  // item and the menu already made. In a normal run the result is null and the desktop opener
  // stays as it is.
  testControl_ = MonitorTestControl::fromEnvironment(*this);
  // Under the test control the desktop is not asked: the test reads what would have opened.
  if (testControl_) setDesktopOpener([](const std::string&) {});
}

// The paused status wins over schedules that are switched off, so only one item is renamed. With
// schedules off, the tooltip is left alone; the program's name is set only if neither case holds.
void NuberoMonitorController::applySchedulerStatus() {
  const std::string status = schedulerStatus();
  if (status == "2") {
    if (QAction* item = menuItemWithTag(kTagPauseResumeSchedule)) item->setText("Resume the scheduled job");
    setStatusMenuToolTipWithMessage("Scheduled backup is paused");
  } else if (schedulesswitch::offForThisAccount()) {
    if (QAction* item = menuItemWithTag(kTagEnableAllSchedules)) item->setText("Enable all scheduled jobs");
  } else {
    setStatusMenuToolTipWithMessage(HVLocalizedString("ApplicationFullName"));
  }
}

void NuberoMonitorController::signedInWhileRunning() {
  enablePreferences();
  // enablePreferences() returns nothing; empty details are its sign that the login file could not
  // be used.
  if (!mUserDetails_) return;
  // What a start after the sign-in shows: the schedule's state in the menu and the tooltip (the
  // signed-out start put the program's name there), and the switches working for the account.
  applySchedulerStatus();
  refreshSwitches();
}

// Checks and reads through one descriptor, so the file whose owner, type and size were tested is
// the one that is read. O_NONBLOCK keeps the open from waiting if the path is a pipe, which
// S_ISREG then turns away. Every failure gives nullopt.
std::optional<Value> NuberoMonitorController::readLoginDetails(const std::string& path) {
  // The file holds the account's password forms and key: it is this user's alone. A looser
  // mode is tightened, and a link or a file of another owner is not read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<Value> details;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      st.st_size <= static_cast<off_t>(kLoginDetailsMaxBytes)) {
    // The mask picks the bits for group and others: 0644 leaves 044 and is tightened, 0600 leaves
    // 0 and is not touched.
    if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    // A read may bring fewer bytes than asked for, so it goes on until the size is reached, the
    // file ends or an error comes.
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // If the file shrank after fstat(), this cuts off the zero bytes that were never filled, so
    // the parser sees only what was read.
    bytes.resize(got);
    details = platform::plist::parse(bytes);
  }
  ::close(fd);
  // Anything but a dictionary counts as no login, so callers can look up keys in the result
  // straight away.
  if (!details || !details->isDictionary()) return std::nullopt;
  return details;
}

// Loads the account and starts what depends on it. mUserDetails_ must be set first, because
// accountUser() and the steps below read it. If the file can't be used, the old details are
// dropped and nothing is started.
void NuberoMonitorController::enablePreferences() {
  std::optional<Value> details = readLoginDetails(pathForApplicationFile(kLastUserLoginDetails));
  if (!details) {
    mUserDetails_.reset();
    return;
  }
  mUserDetails_ = std::move(*details);
  if (statusItemController_) {
    std::vector<std::string> secrets;
    for (const char* key : {"Password", "EPassword", "encpvtkey"}) {
      if (!(*mUserDetails_)[key].asString().empty()) secrets.push_back((*mUserDetails_)[key].asString());
    }
    statusItemController_->setSecrets(std::move(secrets));
  }
  getPlanForUser(accountUser());
  daemonRestarted_ = false;
  connectToDaemon();

  const bool qarn = (*mUserDetails_)["isQarnUser"].asBool(false);
  if (QAction* item = menuItemWithTag(kTagRemoteManage)) item->setVisible(qarn);
  if (QAction* item = menuItemWithTag(kTagContinuousProtection)) {
    // Continuous protection needs a Qarn account on a machine that is not a thin client. A Qarn
    // account on a thin client therefore still sees remote management, but not this item.
    item->setVisible(qarn && !isThinClient_);
    item->setEnabled(qarn && !isThinClient_);
  }
  // A signed-out start disabled the scheduler and backup items; a sign-in while running comes
  // through here without a restart, so they are enabled again.
  for (int tag : {int{kTagPreferences}, int{kTagScheduler}, NuberoStatusMenu::kBackupNowItem}) {
    if (QAction* item = menuItemWithTag(tag)) item->setEnabled(true);
  }
  reloadPreferences();
  mIsQuotaExceeded_ = false;
  startServiceNotices();
  startSoftwareUpdate();
  // Starts the sync link and makes the push-note controller with it.
  if (statusItemController_ && statusItemController_->isSyncEnabledForAccount()) enableNuberoSync();
  startSyncRequestWatcher();
}

// Resets only what the tray shows and the quota flag. mUserDetails_ is kept, so this call alone
// signs nobody out.
void NuberoMonitorController::disablePreferences() { resetMonitorUI(); }

void NuberoMonitorController::resetMonitorUI() {
  setStatusMenuToolTipWithMessage(HVLocalizedString("ApplicationFullName"));
  setStatusMenuIconForState(0);
  mIsQuotaExceeded_ = false;
}

void NuberoMonitorController::reloadPreferences() {
  // The sync state of the account as its sync-state list says now; the sync texts start over.
  const bool wasEnabled = mIsSyncEnabled_;
  NuberoStatusItem* item = statusItemController_.get();
  const bool enabled = item && item->isSyncEnabledForAccount();
  syncDaemonTooltip_.clear();
  if (item) {
    item->syncDaemonTooltip.reset();
    item->syncDaemonPreviousToolTip.reset();
    item->isSyncQuotaFull = false;
    item->isMenuIconForSyncAnimating = false;
  }
  if (enabled) {
    const std::string user = accountUser();
    // The name becomes part of the path, so one that is not a plain path component reads no file,
    // and the account then counts as not paused.
    const std::optional<Value> details =
        text::isSafePathComponent(user)
            ? platform::plist::readFile(text::standardizePath(text::format(HVLocalizedString("SyncDetailsUserPath"), {homeFolder(), user})))
            : std::nullopt;
    if (item && details && (*details)["Pause"].toBool()) {
      // The earlier tooltip is set along with "Paused", so there is a text to go back to when the
      // pause ends.
      item->syncDaemonTooltip = "Paused";
      item->syncDaemonPreviousToolTip = "All files are up to date";
    }
    mIsSyncEnabled_ = true;
    // No null test is needed here, because enabled is true only when item exists.
    item->mIsSyncEnabled = true;
    setStatusMenuToolTipWithMessage(std::nullopt, std::string("All files are up to date"));
  } else if (wasEnabled) {
    disableSync(false);
  }
  // Sets the icon again only if one of the two sync animations is running; a still icon keeps its
  // state.
  if (item && (item->syncMenuAnimator().isAnimating() || item->syncBWMenuAnimator().isAnimating())) setStatusMenuIconForState(0);
}

// The text "sendErrorReport" leads to the error report and does not count as a preferences
// request. Other texts, the empty one included, raise the counter and go on to the window.
void NuberoMonitorController::OpenPreferences(const std::string& object) {
  if (object == "sendErrorReport") {
    showErrorReport();
    return;
  }
  ++preferencesRequests_;
  showPreferencesWindow(object);
}

// Counts before the window is shown, so controlState() reports the request whatever the window
// does.
void NuberoMonitorController::showErrorReport() {
  ++errorReportRequests_;
  showErrorReportWindow();
}

// Builds the snapshot behind the test control's "state" request from the members as they are now,
// without changing them. Simple values are always present, with an empty text or false where their
// object is missing.
Value NuberoMonitorController::controlState() const {
  Value state = Value::dictionary();
  state.set("pid", static_cast<long long>(::getpid()));
  state.set("loggedInProfile", loggedInProfile_);
  state.set("accountUser", accountUser());
  state.set("enabled", mUserDetails_.has_value());
  state.set("connected", connected_);
  state.set("linked", isLinked());
  state.set("pingsSent", pingsSent_);
  state.set("framesReceived", framesReceived_);
  state.set("preferencesRequests", preferencesRequests_);
  Value notifications = Value::dictionary();
  for (const auto& [name, count] : notificationsReceived_) notifications.set(name, count);
  state.set("notificationsReceived", notifications);
  state.set("errorReportRequests", errorReportRequests_);
  state.set("isOperationInProgress", isOperationInProgress_);
  state.set("scheduleBackupRunning", scheduleBackupRunning());
  state.set("isSchedulePaused", isSchedulePaused());
  state.set("currentscheduleuser", currentscheduleuser_);
  state.set("tooltip", statusItemController_ ? statusItemController_->toolTip().toStdString() : std::string());
  state.set("iconImage", statusItemController_ ? statusItemController_->image().imageName().toStdString() : std::string());
  state.set("trayVisible", mStatusItem_ && mStatusItem_->isVisible());
  state.set("traySystemAvailable", QSystemTrayIcon::isSystemTrayAvailable());
  state.set("pendingAction", pendingCoreAction());
  state.set("quotaFromLogin", quota_ && quota_->isQuotaCaculationInitiatedFromLogin);
  state.set("quotaChecks", quotaChecks_);
  state.set("requestFailure", coreRequestFailure_);
  addSchedulerControlState(state);
  // The key is left out when there is no window, so a reader must tell a missing "progressWindow"
  // from one whose "visible" is false. The log viewer, push note and link entries below follow the
  // same rule.
  if (schedulerProgressWindow_) {
    const SchedulerProgressWindow& w = *schedulerProgressWindow_;
    state.set("progressWindow", Value::dictionary({{"visible", w.isVisible()},
                                                   {"status", w.scProceesStatus->text().toStdString()},
                                                   {"message", w.scMessage->text().toStdString()},
                                                   {"pauseButton", w.scPauseButton->text().toStdString()},
                                                   {"file", w.scFilePath->text().toStdString()}}));
  }
  // Under the test control the desktop opener does nothing, so this list is how a test learns what
  // would have opened.
  Value opened = Value::array();
  for (const std::string& target : opened_) opened.push_back(target);
  state.set("opened", opened);
  if (logViewer_) state.set("logViewer", logViewerState());
  if (pushNotes_) state.set("pushNote", pushNoteState());
  if (mTCPWithDaemon_) {
    state.set("connectAttempts", mTCPWithDaemon_->connectAttempts());
    state.set("refusals", mTCPWithDaemon_->refusals());
    state.set("droppedBodies", mTCPWithDaemon_->droppedBodies());
    state.set("linkProblem", mTCPWithDaemon_->lastProblem());
  }
  Value menu = Value::array();
  // A std::function, because the walk calls itself by name. An entry comes before its children,
  // whose titles carry the path: a submenu "Jobs" with an item "Pause" gives "Jobs" and then
  // "Jobs/Pause". Hidden and disabled items are listed too, with their flags, and separators are
  // not.
  std::function<void(QMenu*, const std::string&)> walk = [&](QMenu* m, const std::string& prefix) {
    if (!m) return;
    for (QAction* action : m->actions()) {
      if (action->isSeparator()) continue;
      menu.push_back(Value::dictionary({{"title", prefix + action->text().toStdString()},
                                        {"tag", action->data().toInt()},
                                        {"enabled", action->isEnabled()},
                                        {"visible", action->isVisible()}}));
      if (action->menu()) walk(action->menu(), prefix + action->text().toStdString() + "/");
    }
  };
  // Before the menu is made the walk returns at once, and "menu" is an empty list.
  walk(mainMenu_.data(), "");
  state.set("menu", menu);
  // These helpers write into the same dictionary, so a new key in one of them must differ from the
  // keys set above and in the others.
  addStatusControlState(state);
  addSwitchControlState(state);
  addNoticeControlState(state);
  addHousekeepingControlState(state);
  addAccessControlState(state);
  addUpdateControlState(state);
  addLogsControlState(state);
  addSyncControlState(state);
  addTrayHelpControlState(state);
  return state;
}
