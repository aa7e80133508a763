#pragma once
// The status item's menus, their items found by tag, kept truthful each time the menu opens
// (which items are shown, enabled and how they are titled, from the account, job and scheduler
// files), and the menu actions of the scheduled jobs, the running backup, the signed-in account
// and the monitor itself. Also the small queries other monitor parts ask (is this a Qarn account,
// does an operation run for it, is a backup in progress, which scheduled job runs).
//
// Menu titles are built from names and fixed texts only: no password, key or token ever reaches
// a title.
//
// Main thread only.

#include <QAction>
#include <QMenu>
#include <QObject>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/Value.h"

class NuberoStatusMenu : public QObject {
  Q_OBJECT

 public:
  // Tags of the main menu.
  static constexpr int kUpgradeItem = 100, kReferItem = 101, kChangePasswordItem = 102, kCurrentUserItem = 111,
                       kAccessWebItem = 212, kRemoteManageItem = 310, kCDPItem = 320, kShowProgressItem = 335,
                       kPreferencesItem = 400, kSchedulerItem = 2013;
  // Tags of the scheduler submenu.
  static constexpr int kManageSchedulesItem = 9112013, kPauseResumeItem = 9122013, kStopScheduleItem = 9132013,
                       kEnableDisableAllItem = 9142013;
  // Tags of the other items, so that every item can be found by its tag.
  static constexpr int kAppNameItem = 601, kBackupNowItem = 602, kStatusWindowItem = 603, kViewLogsItem = 604,
                       kOnlineHelpItem = 605, kLogoutItem = 606, kQuitItem = 607, kLoginItem = 608, kLoginQuitItem = 609,
                       kCheckForUpdateItem = 610, kSessionLogsItem = 611, kServiceStateItem = 612;

  // What became of a Backup Now job.
  enum class BackupNowItem { Made, NoBackupSet, NotStored };

  struct Context {
    // Facts of the running monitor.
    std::function<bool()> isThinClient;
    std::function<bool()> isDedupServer;
    std::function<bool()> sharedUserIsQarn;          // the shared User's Qarn-account flag
    std::function<std::string()> sharedUserName;     // the shared User's user name
    std::function<bool()> scheduleBackupRunning;
    std::function<bool()> progressWindowVisible;
    // This account's own desktop application runs (another account's program of its name does not count).
    std::function<bool()> applicationRunning;
    std::function<std::string()> consoleUser;
    // Reads a file that holds the account's secrets (the login details); none when it may not be
    // read. Unset: a plain property-list read.
    std::function<std::optional<platform::Value>(const std::string& path)> readPrivatePlist;
    // The scheduler window's part.
    std::function<bool()> hasAnyScheduleItem;
    // This account's own Backup Now job waits or runs (its schedule store holds it).
    std::function<bool()> hasPendingBackupNowItem;
    std::function<BackupNowItem()> createBackupNowItem;  // the immediate job
    std::function<bool()> isScheduledJobRunning;
    std::function<bool()> scheduledJobIsRestore;
    std::function<std::vector<std::string>()> scheduleItemUsers;  // nuberoUserName of every job
    // Windows and alerts.
    std::function<void(const std::string&)> displayWindowWithAlertMsg;  // the monitor's own alert
    std::function<void(const std::string&)> showModalAlert;             // the modal alert pane
    // Asks in its own window; runs the function when the answer is "Yes".
    std::function<void(const std::string&, std::function<void()> onYes)> askYesNo;
    std::function<void()> showLoginMenu;                                 // after sign-out
    std::function<void()> launchApplication;
    std::function<bool()> applicationInstalled;  // unset: taken as installed
    std::function<bool()> serviceRunning;        // linked to the daemon; unset: taken as linked
    std::function<void()> menuOpened;  // the quota part: the blink stops once the menu was opened
    // Asks the daemon, which owns the switch, to turn this account's scheduled jobs on or off;
    // false when the request could not be sent.
    std::function<bool(bool enabled)> switchSchedules;
    // Actions of other parts, by the tag of their item.
    std::function<void(int tag)> otherAction;
  };

  explicit NuberoStatusMenu(Context context, QObject* parent = nullptr);
  ~NuberoStatusMenu() override;

  QMenu* mainMenu() const { return mMainMenu.get(); }
  QMenu* schedulerSubMenu() const { return mSchedulerSubMenu; }
  QMenu* loginMenu() const { return mLoginMenu.get(); }
  QAction* item(int tag) const;  // in the main menu, its submenu or the login menu

  // ---- refresh ----
  void menuWillOpen();
  void menuNeedsUpdate();
  void setMenuItems(bool hide);
  void hideCDPForNonDedupUser();
  void addCdpItem();
  void removeCdpItem();
  void checkForAdoptCase(const std::string& user);
  // Titles the application and quit items with the application's full name.
  void titleApplicationItems();

  // ---- scheduler submenu ----
  // Pause/resume, stop and enable-all items by the running scheduled job (the flag would also
  // re-apply the scheduler window's administrator locks; that window is not in this program).
  void enableDisableManageSubMenus(bool flag);
  void setPauseItemTitle(bool paused);
  // The pause/resume item's next press pauses (its title says "pause").
  bool pauseItemPauses() const;

  // ---- actions ----
  void backupNow();
  void removeAllSchedules();
  // The daemon's answer to the switch: when it could not write it, the item and the file show
  // the jobs as they still are and the user is told.
  void schedulesSwitchAnswered(bool enabled, bool saved);
  // All of this account's scheduled jobs are off: by this monitor's file or by the daemon's switch.
  bool allSchedulesDisabled() const;
  void showProgress();
  void onLogout(bool fromMenu);
  // The sign-out itself, once decided.
  void signOut();
  void displayScheduleDetails();
  bool shouldExecuteBackup();
  void enableShowProgress() { isRestoreProgress = true; }
  void hideShowProgress() { isRestoreProgress = false; }

  // ---- queries ----
  static std::string lastLoginDetailsPath();
  platform::Value lastLoginDetails() const;  // empty dictionary when missing
  static bool hasLastLoginDetails();
  std::optional<std::string> getLastLoggedInUser() const;
  static bool isQarnUser(const std::optional<std::string>& user);
  // Jobs of `user` that this desktop account (`profile`) runs; another account signed in to the
  // same service account runs its own.
  static bool isAnyOperationRunningForUser(const std::optional<std::string>& user, const std::string& profile);
  static bool shouldFollowPollingFlowForUser(const std::string& user);
  static std::string schedulerStatus();  // "" when missing
  static void writeSchedulerStatus(bool enabled);
  static std::string schedulerStatePath();
  bool isBackupInProgress() const;
  std::string accountUser() const;  // "Username" for a Qarn account, else NuberoUsername

  // State of this part.
  bool isCondifugeredBackupNowItem = false;
  bool isRestoreProgress = false;
  std::string mSchedulerStateStr;
  std::string mPreviouslyLoggedInUser;

 private:
  QAction* add(QMenu* menu, int tag, const QString& title);
  void trigger(int tag);

  Context mContext;
  std::unique_ptr<QMenu> mMainMenu;
  QMenu* mSchedulerSubMenu = nullptr;
  std::unique_ptr<QMenu> mLoginMenu;
  std::map<int, QAction*> mItems;
  QAction* mCdpItem = nullptr;  // owned by this object while out of the menu
};
