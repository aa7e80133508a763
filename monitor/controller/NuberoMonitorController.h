#pragma once
// The monitor's single application controller: one instance per process, made by main() after
// the QApplication, alive until the process ends. Everything here runs on the Qt main thread:
// timers, the daemon link's socket callbacks, menu and button actions. No member may be called
// from another thread.
//
// The controller is split by concern into files, each block below owned by one of them:
//   NuberoMonitorController.cpp          entry and start-up, file kinds, the preferences cycle
//   NuberoMonitorControllerLink.cpp      the daemon link and the dispatch of its messages
//   NuberoMonitorControllerOperations.cpp  pause/resume/stop requests and operation progress
//   NuberoMonitorControllerStatusItem.cpp  status item, icon states, tooltips
//   NuberoMonitorControllerMenu.cpp      the status menu and its actions
//   NuberoMonitorControllerQuota.cpp     quota, plan and the 10-second check
//   NuberoMonitorControllerRemote.cpp    remote-management and continuous-protection switches
//   NuberoMonitorControllerNotices.cpp   the backup-failed-days reminder and desktop notices
//   NuberoMonitorControllerHousekeeping.cpp  the launch-at-login entry and the language
//   NuberoMonitorControllerTrayHelp.cpp  the one-time arrow to the tray item
//   NuberoMonitorControllerAccess.cpp    the daemon's access to the home, the permission request
//   NuberoMonitorControllerWeb.cpp       the service's web pages
//   NuberoMonitorControllerLogs.cpp      the start-up log markers and the session-log list
//   NuberoMonitorControllerLogViewer.cpp the log viewer window and its daemon messages
// A status-menu item's tag is the integer data() of its QAction.

#include <QObject>
#include <QPointer>
#include <QMenu>
#include <QTimer>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "monitor/tray/NuberoStatusMenu.h"
#include "platform/Value.h"

class QAction;
class QMenu;
class QSystemTrayIcon;
class MonitorDaemonLink;
class NuberoStatusItem;
class SchedulerProgressWindow;
class MonitorTestControl;
class NuberoQuota;
class MonitorAlertWindow;
class DesktopAppearanceWatcher;
class NuberoScheduleItem;
namespace monitor {
class NuberoSchedulerController;
}
class ErrorReportWindow;
class RemoteManagementToggle;
class ServiceNotices;
class SessionLogListWindow;
class PreferencesWindow;
class ServiceWebPages;
class FullDiskAccessPrompt;
class ServiceNoticeWindow;
class ContinuousProtectionToggle;
class SoftwareUpdate;
class QTimer;
class QWidget;
class LogViewController;
class DisplayController;
class QSocketNotifier;
namespace platform::notify {
class Observer;
}
class MessageSendingModule;
class DisplayController_PushNote;
class BorderlessWindow;

class NuberoMonitorController : public QObject {
  Q_OBJECT

 public:
  // ---- entry and start-up ----------------------------------------------------------------
  // File kinds of pathForApplicationFile().
  enum FileKind {
    kUserDetails = 0,
    kSessionLogsPlist = 3,
    kLastUserLoginDetails = 4,
    kSessionLogsFolder = 5,
    kSessionLogsNewFolder = 6,
    kSchedulerState = 7,
    kApplicationStatus = 8,
    kApplicationExecName = 9,
    kApplicationExecPath = 10,
    kApplicationRootFolder = 12,
    kSchedulerSettings = 37,
    kSchedulerProgress = 38,
    kBackupFailCount = 39,
    kApplicationPreference = 40,
    kUserInfo = 45,
    kInProcessState = 46,
    kCDPFile = 47,
  };
  // Status-menu tags used at start-up and by the menu.
  enum MenuTag {
    kTagLaunchApplication = 101,
    kTagUpgrade = 102,
    kTagRemoteManage = 310,
    kTagContinuousProtection = 320,
    kTagStatusWindow = 335,
    kTagPreferences = 400,
    kTagScheduler = 2013,
    kTagPauseResumeSchedule = 9122013,
    kTagStopSchedule = 9132013,
    kTagEnableAllSchedules = 9142013,
  };

  explicit NuberoMonitorController(QObject* parent = nullptr);
  ~NuberoMonitorController() override;
  NuberoMonitorController(const NuberoMonitorController&) = delete;
  NuberoMonitorController& operator=(const NuberoMonitorController&) = delete;

  // The whole start-up, in its order; main() calls it once the application object exists.
  void awakeFromNib();
  // A signed-in account exists: load its details and open the daemon link (again).
  void enablePreferences();
  // The account's programs say it signed in while the monitor runs: enablePreferences, then what
  // a start with that sign-in sets besides (the scheduler status's tooltip and titles, items 310
  // and 320 for the account), so both end alike.
  void signedInWhileRunning();
  // Start-up's reading of the scheduler status file: the paused tooltip and the resume title
  // ("2"), the enable-all title ("0"), else the program's name as the tooltip.
  void applySchedulerStatus();
  // No account: reset the status item; the link and timers stay as they are.
  void disablePreferences();
  void resetMonitorUI();
  void reloadPreferences();
  // Opens the preferences window at the pane `object` names and counts the request (state
  // "preferencesRequests").
  void OpenPreferences(const std::string& object = {});
  void showErrorReport();

  // Path of a file kind; "" for a kind outside the table.
  std::string pathForApplicationFile(int kind) const;
  static std::string applicationName();
  static bool isNuberoApplication() { return true; }
  // The engine port argument "--port=<n>".
  std::string portParam() const;
  // The account user of the loaded details ("" without details).
  std::string accountUser() const;
  // The user's own home folder (the monitor runs as that user).
  static std::string homeFolder();

  const std::optional<platform::Value>& mUserDetails() const { return mUserDetails_; }
  const std::string& loggedInProfile() const { return loggedInProfile_; }
  const platform::Value& profileUser() const { return profileUser_; }
  bool isOperationInProgress() const { return isOperationInProgress_; }
  // The status-menu item with `tag` (main menu or scheduler submenu); nullptr when none.
  QAction* menuItemWithTag(int tag) const;
  // What a test sees of the running program (controller state, menu, tray) as a dictionary.
  platform::Value controlState() const;

  // ---- daemon link -----------------------------------------------------------------------
  // Opens (or reopens) the link to the daemon named by the port file; reconnects by itself.
  void connectToDaemon();
  // One frame of {"type", "data"}; false while the link is down (the message is not queued).
  bool sendData(const platform::Value& message, long tag);
  bool sendMessage(const std::string& type, const platform::Value& data, long tag);
  // One daemon message as the array [type, data, State, UserName, operation, newOperation]
  // (present keys only), or a sync-program message [text, number, local, peer].
  void didReceiveIPCMessage(const platform::Value& message);
  // Display text of a message identifier (or lines of them); the text itself when unknown.
  std::string GetMessageforID(const std::string& text) const;
  static int messageEnum(const std::string& type);
  bool connected() const { return connected_; }
  bool isLinked() const;
  MonitorDaemonLink* daemonLink() const { return mTCPWithDaemon_.get(); }
  // What messages 5 and 6 handed to the desktop, in order (URLs and file URLs).
  const std::vector<std::string>& openedTargets() const { return opened_; }
  // Replaces the desktop's open (QDesktopServices) for tests and the test control.
  void setDesktopOpener(std::function<void(const std::string& url)> opener) { desktopOpener_ = std::move(opener); }

  // ---- core-operation requests and progress ----------------------------------------------
  enum CoreAction { kActionPause = 1, kActionResume = 2, kActionStop = 3 };
  // Builds and sends "clientCoreOperation" for the running scheduled job. A request made while
  // the link is down is kept and sent once the link is back; the window shows it as pending
  // until the daemon's answer (paused, resumed, completed) or as failed.
  void sendDataToDaemonForCoreOperationWithDetails(const platform::Value& details, int action);
  void didReceiveIPCMessageOperationForProgress(const platform::Value& message);
  void didReceiveOperationProgress(const platform::Value& message);
  void operationStartedWithData(const platform::Value& message);
  void operationReceivedProgressDataWithData(const platform::Value& message);
  void operationEnumCompletedWithData(const platform::Value& message);
  void showProgressForScheduleOperationWithData(const platform::Value& message);
  void didReceiveCompleteOperationProgress(const platform::Value& message);
  void setUIForScheduleProgressWithData(const platform::Value& message);
  void resetSchedulerProgress();
  // With no link to the daemon the run's progress cannot reach the window: it says so in place
  // of the last (or the empty) progress, until the daemon's next progress replaces it.
  void sayRunCannotBeFollowed();
  static constexpr const char* kRunNotFollowedText = "Cannot follow this run: the backup service is not reachable.";
  static constexpr const char* kPausedStatusText = "Paused";  // the progress window's status while paused
  void receivedPauseForScheduleOperationWithData(const platform::Value& message = {});
  void resetViewAfterPauseForScheduleOperationWithData(const platform::Value& message = {});
  // Pause (tag 1) or resume (tag 0) as the window's button or the menu asks.
  void SCpauseresume(int tag);
  // The running scheduled job as the daemon reports it (user, restore or not).
  const std::string& currentscheduleuser() const { return currentscheduleuser_; }
  void setCurrentScheduleUser(const std::string& user) { currentscheduleuser_ = user; }
  // Asks the scheduler's progress file for the running job; true when one runs.
  bool isScheduleBackupInProgress();

  bool scheduleBackupRunning() const;
  bool isSchedulePaused() const;
  // The action of a pause, resume or stop request the daemon has not answered yet (0: none),
  // and what the window says about the last one that failed ("" when none).
  int pendingCoreAction() const { return pendingRequest_ ? pendingRequest_->action : 0; }
  const std::string& coreRequestFailure() const { return coreRequestFailure_; }
  // How long a request sent on a live link waits for the daemon's answer (20 s).
  void setRequestAnswerWait(std::chrono::milliseconds wait) { requestAnswerWait_ = wait; }

  // ---- status item (icon states, tooltips) ------------------------------------------------
  // Owned by NuberoMonitorControllerStatusItem.cpp: the tray item and NuberoStatusItem.
  void createStatusItem();
  void setStatusMenuIconForState(int state);
  void setStatusMenuToolTipWithMessage(const std::optional<std::string>& message,
                                       const std::optional<std::string>& syncMessage = std::nullopt);
  // Writes the schedule pause file ("1" paused, "0" running).
  void setPauseState(bool paused);
  void setHide(bool hide);
  void enableDisableManageSubMenus(bool enable);
  // The scheduler submenu's pause/resume item: asks for what its title says.
  void pauseResume();
  // Puts everything back to running: bandwidth 100, resume and desktop-notice messages.
  void statusIconClicked();
  // The light or dark look of the desktop changed (portal or palette).
  void applyAppearance(bool dark);
  QSystemTrayIcon* statusItem() const { return mStatusItem_; }
  NuberoStatusItem* statusItemController() const { return statusItemController_.get(); }

  // ---- status menu -----------------------------------------------------------------------
  // Owned by NuberoMonitorControllerMenu.cpp: NuberoStatusMenu, the alert window, the schedule
  // store queries the menu and the tooltip need (the scheduler window is not in this program).
  void buildStatusMenu();
  QMenu* mainMenu() const { return mainMenu_.data(); }
  QMenu* schedulerSubmenu() const { return schedulerSubmenu_.data(); }
  NuberoStatusMenu* statusMenu() const { return statusMenu_.get(); }
  MonitorAlertWindow* alertWindow() const { return alertWindow_.get(); }
  // The scheduler's message window that confirms a Backup Now job.
  MonitorAlertWindow* backupNowConfirmation() const { return backupNowConfirmation_.get(); }
  void displayWindowWithAlertMsg(const std::string& message);
  // Opens the desktop application (file kind 10, else by the name of kind 9), never by a shell.
  void launchApplication();
  // The desktop application's program: the key table's path when it can be run, else its name
  // found on the search path; "" when it is not installed.
  std::string desktopApplicationProgram() const;
  void quitMonitor();
  // The account's jobs in the schedule store, and the ones the menu and tooltips name.
  std::vector<NuberoScheduleItem> nuberoSchedulerDetailsForAllUsers() const;
  std::optional<NuberoScheduleItem> getNextScheduleForUser(const std::string& user) const;
  std::optional<NuberoScheduleItem> nextScheduledItem() const;
  // The immediate job of Backup Now (frequency 0, 45 seconds from now); false when the account
  // has no backup set or no store.
  NuberoStatusMenu::BackupNowItem createBackupNowItem();
  // Menu requests of windows this program does not have yet, by tag (test state).
  const std::map<int, int>& unservedMenuRequests() const { return unservedMenuRequests_; }
  // Test state of the status item, its menus, the alert and the quota: "trayMenu" (the menu the
  // tray shows, "main" or "login"), "loginMenu", "alert", "quota", "darkLook".
  void addStatusControlState(platform::Value& state) const;

  // ---- schedule-progress window ----------------------------------------------------------
  // The window is SchedulerProgressWindow; these hooks are its controller side.
  SchedulerProgressWindow* schedulerProgressWindow() const { return schedulerProgressWindow_; }
  void createSchedulerProgressWindow();
  void reSetSchedulerProgressWindow();
  void setupButtonUI();
  // Asks first; on "Yes" stopScheduledJob.
  void cancelBackupFromSubmenu();
  void stopScheduledJob();

  // ---- scheduler window -----------------------------------------------------------------
  // Owned by NuberoMonitorControllerScheduler.cpp: monitor::NuberoSchedulerController, made on
  // first use for the signed-in user.
  monitor::NuberoSchedulerController* schedulerWindow() const { return schedulerWindow_.get(); }
  void showSchedulerMainWindow();
  // The test control's "scheduler <verb> ..." requests (set-time, days, daily, cutoff,
  // immediate, select, reload, save, delete, stop, answer, grab).
  platform::Value schedulerControl(const std::vector<std::string>& words);
  // Test state "schedulerWindow": visible, rows, panel and lock states.
  void addSchedulerControlState(platform::Value& state) const;
  // The error report dialog (the dashboard's report requests are answered by the daemon).
  void showErrorReportWindow();
  ErrorReportWindow* errorReportWindow() const { return errorReportWindow_.get(); }

  // ---- status and notification windows --------------------------------------------------
  // Owned by NuberoMonitorControllerDisplay.cpp: DisplayController, made on first use.
  DisplayController* notificationDisplayController();
  // The daemon's desktop notification (show flag 0).
  void showDesktopNotification(const platform::Value& payload);
  // The status window's "View log": the last scheduled job's session log, in the default application.
  void openLogfile();
  // The menu's status window (show flag 1), or the sign-in alert without an account.
  void showStatusWindow();

  // ---- quota, plan and the 10-second check -----------------------------------------------
  // Owned by NuberoMonitorControllerQuota.cpp: NuberoQuota.
  void checkForTotalQuota();
  void getPlanForUser(const std::string& user);
  NuberoQuota* quota() const { return quota_.get(); }
  // Made with the status item, which it draws on.
  void createQuota();

  // ---- remote-management and continuous-protection switches ------------------------------
  // Owned by NuberoMonitorControllerRemote.cpp: RemoteManagementToggle (item 310) and
  // ContinuousProtectionToggle (item 320).
  void createSwitches();
  // Start-up: item 310 prepared (its account becomes mPreviouslyLoggedInUser), both refreshed.
  void startSwitches();
  // The 10-second check's part.
  void refreshSwitches();
  void SendEnableDisableMessageForRemoteManage(bool on);
  // Menu actions of items 310 and 320; false for other tags.
  bool switchAction(int tag);
  // The daemon's "RemoteManage" "StartStop"; false for other channel types.
  bool remoteManageFromDaemon(const platform::Value& payload);
  // Test state "switches"; the confirmation windows by name ("cdpOn", "cdpOff").
  void addSwitchControlState(platform::Value& state) const;
  QWidget* switchWindow(const std::string& name) const;
  RemoteManagementToggle* remoteToggle() const { return remoteToggle_.get(); }
  ContinuousProtectionToggle* protectionToggle() const { return protectionToggle_.get(); }

  // ---- notices ---------------------------------------------------------------------------
  // Owned by NuberoMonitorControllerNotices.cpp.
  // The backup-failed-days reminder, 15 seconds after start-up.
  void scheduleBackupFailedDaysCheck();
  std::optional<platform::Value> checkForBackupFailedDays();
  // A desktop notification of the status window's details ("ErrorMessage" is its text).
  void displayDesktopNotification(const platform::Value& details);
  // Test state "desktopNotices": what was shown, in order; "serviceNotices": the daily poll.
  void addNoticeControlState(platform::Value& state) const;
  // The daily notice poll of the signed-in account (re)started.
  void startServiceNotices();
  // A one-line message under the status item, closed after 10 s.
  void showPopOverMessegeWithContent(const std::string& message);
  // The notice window ("notice") and the popover ("popover") for the test control.
  QWidget* noticeWidget(const std::string& name) const;

  // ---- housekeeping ----------------------------------------------------------------------
  // Owned by NuberoMonitorControllerHousekeeping.cpp.
  void applyStoredLanguages();
  void manageLaunchOnStartup();
  // The desktop application's language request; relaunches when that application runs.
  void changeLanguage(const std::string& userName, const std::string& language);
  const std::vector<std::string>& interfaceLanguages() const { return languages_; }
  // Test state "languages".
  void addHousekeepingControlState(platform::Value& state) const;

  // ---- tray help arrow -----------------------------------------------------------------------
  // Owned by NuberoMonitorControllerTrayHelp.cpp: BorderlessWindow with its ArrowView.
  // 20 seconds after start-up.
  void scheduleTrayHelp();
  // Once after an installation (its marker is deleted): the arrow under the tray item for
  // `shownFor`, or until clicked.
  void showTrayHelp(std::chrono::milliseconds shownFor = std::chrono::seconds(20));
  void closeTrayHelp();
  QWidget* trayHelpWindow() const;
  // Test state "trayHelp": shown, visible, geometry, image, how it closed.
  void addTrayHelpControlState(platform::Value& state) const;
  std::unique_ptr<BorderlessWindow> animationArrowWindow_;
  platform::Value trayHelpRecord_;

  // ---- the daemon's access to the home -----------------------------------------------------
  // Owned by NuberoMonitorControllerAccess.cpp: FullDiskAccessPrompt.
  void createFullDiskAccessPrompt();
  // Asks the daemon whether it can read this user's home ("FDAMessage").
  void sendFullDiskAccess();
  // The daemon's answer: "NO" shows the prompt (or leaves it to the desktop application).
  void checkDaemonFullDiskAccess(const platform::Value& payload);
  // Whether this account's desktop application runs (its installed executable, a process of this
  // user, in this login session where there is one).
  bool checkIfNuberoRunning() const;
  // Asks the desktop application to show its own prompt ("ShowFDA").
  void notifyNubero();
  // Shows the prompt over the desktop application's window, above the log viewer while that is
  // open; while the user's desktop application runs, leaves it to that.
  void presentFullDiskAccessWindow();
  // The desktop application's request to open the application folder's permissions.
  void changePermission();
  FullDiskAccessPrompt* fullDiskAccessPrompt() const { return fdaPrompt_.get(); }
  void addAccessControlState(platform::Value& state) const;

  // ---- software update ---------------------------------------------------------------------
  // Owned by NuberoMonitorControllerUpdate.cpp: the daemon's "updateprogress" and "updatefailed".
  bool updateNoticeFromDaemon(const platform::Value& payload);
  void showUpdateInProgress();
  void addUpdateControlState(platform::Value& state) const;
  // The daily check, at start and every 86,400 seconds.
  void startSoftwareUpdate();
  void AutomaticUpdate();
  // The user's own check from the menu: a question when newer, else the up-to-date message.
  void updateSoftware();
  void answerUpdateCheck(const std::string& version, const std::string& setupName, bool newer);
  int updateFailedNotices_ = 0;
  std::unique_ptr<SoftwareUpdate> softwareUpdate_;
  std::unique_ptr<QTimer> updateTimer_;

  // ---- the service's web pages -------------------------------------------------------------
  // Owned by NuberoMonitorControllerWeb.cpp: ServiceWebPages.
  void createWebPages();
  // The web-page items of the status menu; false for other tags.
  bool webPageAction(int tag);
  void upgradeAccount();
  bool shouldShowWebFiles() const;

  // ---- log window opening --------------------------------------------------------------------
  // Owned by NuberoMonitorControllerLogs.cpp: SessionLogListWindow.
  void scheduleShouldShowLogView();  // one second after start-up
  // Consumes the markers "viewLogs", "remoteInstall", "viewManageScheduleJobs" of the root folder.
  void shouldShowLogView();
  // The session-log list window.
  void viewLog();
  // Moves `window` over the middle of the desktop application's main window as the application
  // saved it; with `orCentre`, to the middle of the screen when it saved none.
  void placeOverApplicationWindow(QWidget& window, bool orCentre);
  SessionLogListWindow* sessionLogWindow() const { return sessionLogWindow_.get(); }
  void addLogsControlState(platform::Value& state) const;
  // ---- log viewer ------------------------------------------------------------------------
  // Owned by NuberoMonitorControllerLogViewer.cpp: LogViewController.
  // Made on first use; released when its window closes (clearLog) unless it shows a running
  // backup or restore, and made again on the next request.
  LogViewController* logViewer();
  LogViewController* logViewerIfMade() const { return logViewer_.get(); }
  // The "View Logs" menu item: the viewer's window, in front, row 0 selected; its records are
  // read again only when the window was not already showing.
  void showLogsWindow();
  void clearLog();
  // "InProgressLog" and "RemoteManage" with "ChannelType" "DeleteLog".
  void receiveInProgressLog(const platform::Value& data);
  bool receiveDeleteLog(const platform::Value& data);
  // The "inProgress" list of the next ping (then emptied), and the link-drop hand-over.
  platform::Value takeInProgressForPing();
  void logViewerLinkLost();
  // What the test control reports of the viewer: visible, rows [operation, datetime, status].
  platform::Value logViewerState() const;
  // ---- preference panes --------------------------------------------------------------------
  // Owned by NuberoMonitorControllerPreferences.cpp: PreferencesWindow.
  // Made on first use for the signed-in account; a bandwidth change or an exclusion change is
  // told to the daemon ("bandwidthThrottleChanged", "ExcludeChanged").
  void showPreferencesWindow(const std::string& object);
  PreferencesWindow* preferencesWindowIfMade() const { return mPrefWindow.get(); }
  // The test control's "preferences open <object>", "preferences bandwidth <percent>" (the in-use
  // slider) and "preferences exclude <path>" (as chosen in the file panel).
  platform::Value preferencesControl(const std::vector<std::string>& words);

  // ---- the sync program ----------------------------------------------------------------------
  // Owned by NuberoMonitorControllerSync.cpp: MessageSendingModule and the "Cloud Drive" submenu.
  enum SyncTag { kTagCloudDrive = 9165, kTagPauseResumeSync = 91653, kTagSyncStatus = 91654 };
  void enableNuberoSync();
  // From the menu the user is asked first; otherwise sync ends at once.
  void disableSync(bool fromMenu);
  void enableDisbleSync(const std::string& operation);
  // Posts the key's notification to the account's programs (and records it).
  void postSyncNotification(const std::string& key);
  void recalQuotaForSync();
  void selectiveSyncPlistModified();
  // A message of the sync program; false for a number it does not send.
  bool didReceiveSyncMessage(int number, const std::string& text);
  // The item's title, or nothing to decide from the pause state.
  void pauseResumeSync(const std::optional<std::string>& title);
  void updatePauseResumeSyncMenu();
  void recentlyModifiedItems();
  void openRecentModifiedFile(const std::string& path);
  void openNuberoSyncFolder();
  void showOrHideSyncStatusMenu();
  void updateSyncMenu();
  void reInitializeSync();
  void unlinkSync();
  void syncPasswordChanged();
  void showDesktopPushNotification(const std::string& text);
  void writeSyncStatusForScheduler(const std::string& text);
  MessageSendingModule* syncLink() const { return mIPCWithSyncDaemon_.get(); }
  QMenu* cloudDriveMenu() const { return cloudDriveMenu_.data(); }
  bool isSyncEnabled() const { return mIsSyncEnabled_; }
  const std::string& syncNoticePath() const { return syncNoticePath_; }
  // Test state "sync": enabled, menu items, notices and the notifications posted.
  void addSyncControlState(platform::Value& state) const;
  std::unique_ptr<MessageSendingModule> mIPCWithSyncDaemon_;
  QPointer<QMenu> cloudDriveMenu_;
  std::string syncNoticePath_;
  std::vector<std::string> syncNotices_, syncNotifications_;
  // The sync program's share and browse requests, every 3 seconds.
  void startSyncRequestWatcher();
  void shareFolderOrOpenWebsiteForsync();
  std::unique_ptr<QTimer> syncRequestTimer_;
  // Answers the stop-sync question; the default asks in a window.
  std::function<void(std::function<void(bool)>)> askStopSync_;
  // The test control's "logs <verb> ..." requests (columns, open <row>, export <row> <folder>);
  // owned by NuberoMonitorControllerLogControl.cpp.
  platform::Value logViewerControl(const std::vector<std::string>& words);

  // ---- notifications of the account's other programs -------------------------------------
  // Owned by NuberoMonitorControllerNotifications.cpp: the desktop application's (and the sync
  // program's) notifications by name, and the hand-over of a second start of the monitor.
  // Tried again at each frame of the daemon while it fails: an account without a run folder gets
  // its folder from the daemon when it links.
  void startNotificationObservers();
  void handleNotification(const std::string& name, const platform::Value& object, const platform::Value& userInfo);
  // The desktop application's "reload": icon, switches and the launch-at-login entry again.
  void reloadPreferencesFromApp();
  // "ShowSchedulerProgress": the schedule-progress window to the front while a scheduled job runs.
  void showSchedulerProgress();
  // "LoginSuccessForThinClient": the sign-in's message in the popover, then the quota measured.
  void onLoginSuccessFull(const platform::Value& userInfo);
  // The name a second start of the monitor posts to the first before it ends.
  static constexpr const char* kSecondLaunchNotification = "ZentriMonitorLaunched";
  std::unique_ptr<platform::notify::Observer> notificationObserver_;
  std::unique_ptr<QSocketNotifier> notificationNotifier_;
  std::string notificationProblem_;  // the last reason the observer could not start, logged once
  std::map<std::string, int> notificationsReceived_;

  // ---- sync push notes ------------------------------------------------------------------
  // Owned by NuberoMonitorControllerPushNotes.cpp: sync set up replaces the note controller; a
  // sync notice ("text" or "text::folder") shows one note.
  void makePushNoteController();
  void showPushNote(const std::string& textIn);
  DisplayController_PushNote* pushNotificationDisplayController() const { return pushNotes_; }
  platform::Value pushNoteState() const;

 private:
  // ---- entry and start-up ----------------------------------------------------------------
  static std::optional<platform::Value> readLoginDetails(const std::string& path);
  void consumeMarkerFiles();
  void runMonitorLaunchCommand();
  void createPlistForOldSessionLogs();
  std::string schedulerStatus() const;

  std::optional<platform::Value> mUserDetails_;
  std::string loggedInProfile_;
  platform::Value profileUser_ = platform::Value::dictionary();
  platform::Value currentjobsindaemon_ = platform::Value::dictionary();
  std::string mPreviouslyLoggedInUser_;
  bool isThinClient_ = false;
  bool mIsPersonalUser_ = false, mIsBusinessUser_ = false, mIsUnlimitedUser_ = false;
  bool isOperationInProgress_ = false;
  bool isRestoreProgress_ = false;
  bool mIsQuotaExceeded_ = false;
  bool mIsSyncEnabled_ = false;
  std::string mSessionLogScheduledBackup_;
  std::string nuberoDaemonTooltip_;
  std::string syncDaemonTooltip_;
  int preferencesRequests_ = 0;
  int errorReportRequests_ = 0;
  QTimer quotaTimer_;
  std::unique_ptr<MonitorTestControl> testControl_;

  // ---- daemon link -----------------------------------------------------------------------
  void onLinked();
  void onLinkLost();
  void onFrame(const platform::Value& message);
  // Opens a web address (5) or a file (6) named in `payload` after the checks of its kind.
  void openTarget(int number, const std::string& payload);

  std::unique_ptr<MonitorDaemonLink> mTCPWithDaemon_;
  bool connected_ = false;
  bool daemonRestarted_ = false;
  int pingsSent_ = 0;
  int quotaChecks_ = 0;  // 10-second checks run (for the test state)
  int framesReceived_ = 0;
  std::vector<std::string> opened_;  // what openTarget handed to the desktop
  std::function<void(const std::string& url)> desktopOpener_;
  std::set<int> unhandledTypesSeen_;

  // ---- core-operation requests and progress ----------------------------------------------
  struct PendingRequest {
    int action = 0;
    platform::Value message;
    int sends = 0;  // times it went out
  };
  void noteRequestAnswered(int progressType);
  void resendPendingRequest();
  void requestTimedOut();
  // The daemon's refusal of a request (or of a start of the job's account): the job goes on; a
  // waiting request of the same action ends with the refusal shown.
  void requestRefused(const platform::Value& message);
  void showRequestState();
  void writeSchedulerStatus(const std::string& status);

  std::string currentscheduleuser_;
  int currentScheduleType_ = 0;  // 1 for a restore job
  bool monitorLaunched_ = true;
  bool isProgressAnimating_ = false;
  std::optional<PendingRequest> pendingRequest_;
  std::string coreRequestFailure_;
  QTimer requestAnswerTimer_;
  std::chrono::milliseconds requestAnswerWait_{20'000};

  // ---- status item (icon states, tooltips) ------------------------------------------------
  QSystemTrayIcon* mStatusItem_ = nullptr;
  std::unique_ptr<NuberoStatusItem> statusItemController_;
  std::unique_ptr<DesktopAppearanceWatcher> appearance_;

  // ---- status menu -----------------------------------------------------------------------
  QPointer<QMenu> mainMenu_;
  QPointer<QMenu> schedulerSubmenu_;
  std::unique_ptr<NuberoStatusMenu> statusMenu_;
  std::unique_ptr<MonitorAlertWindow> alertWindow_;
  std::unique_ptr<MonitorAlertWindow> backupNowConfirmation_;
  std::map<int, int> unservedMenuRequests_;
  void menuAction(int tag);

  // ---- schedule-progress window ----------------------------------------------------------
  SchedulerProgressWindow* schedulerProgressWindow_ = nullptr;  // owned by Qt (no parent; deleted with us)

  // ---- quota, plan and the 10-second check -----------------------------------------------
  std::unique_ptr<NuberoQuota> quota_;

  // ---- scheduler window -----------------------------------------------------------------
  struct SchedulerWindowDeleter {
    void operator()(monitor::NuberoSchedulerController* w) const;
  };
  std::unique_ptr<monitor::NuberoSchedulerController, SchedulerWindowDeleter> schedulerWindow_;
  std::vector<bool> schedulerAnswers_;  // answers the test control gave ahead, first first
  struct ErrorReportDeleter {
    void operator()(ErrorReportWindow* w) const;
  };
  std::unique_ptr<ErrorReportWindow, ErrorReportDeleter> errorReportWindow_;
  // ---- log viewer ------------------------------------------------------------------------
  std::unique_ptr<LogViewController> logViewer_;
  DisplayController_PushNote* pushNotes_ = nullptr;  // a child of this object

  // ---- status and notification windows --------------------------------------------------
  struct DisplayControllerDeleter {
    void operator()(DisplayController* c) const;
  };
  std::unique_ptr<DisplayController, DisplayControllerDeleter> displayController_;
  platform::Value lastQuotaMeasurement_;

  // ---- remote-management and continuous-protection switches ------------------------------
  std::unique_ptr<RemoteManagementToggle> remoteToggle_;
  std::unique_ptr<ContinuousProtectionToggle> protectionToggle_;

  // ---- notices ---------------------------------------------------------------------------
  std::vector<platform::Value> desktopNotices_;
  std::unique_ptr<ServiceNotices> serviceNotices_;
  std::unique_ptr<ServiceNoticeWindow> noticeWindow_;
  int upgradeButtonResets_ = 0;

  // ---- housekeeping ----------------------------------------------------------------------
  std::vector<std::string> languages_{"en"};

  // ---- the daemon's access to the home -----------------------------------------------------
  std::unique_ptr<FullDiskAccessPrompt> fdaPrompt_;
  std::string fdaAnswer_;
  int showFDAPosts_ = 0;

  // ---- the service's web pages -------------------------------------------------------------
  std::unique_ptr<ServiceWebPages> webPages_;

  // ---- log window opening --------------------------------------------------------------------
  std::unique_ptr<SessionLogListWindow> sessionLogWindow_;
  std::map<std::string, int> markerRequests_;

  // ---- preference panes --------------------------------------------------------------------
  struct PreferencesWindowDeleter {
    void operator()(PreferencesWindow* w) const;
  };
  std::unique_ptr<PreferencesWindow, PreferencesWindowDeleter> mPrefWindow;
};
