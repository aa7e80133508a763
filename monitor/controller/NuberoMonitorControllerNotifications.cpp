// The notifications the account's other programs post to the monitor (the desktop application
// after a sign-in or a sign-out, its menu commands, the sync program), and the hand-over of a
// second start. Each name is the key table's value of its key (the key itself when the table has
// none). Main thread.

#include <QSocketNotifier>

#include "foundation/text/HVLocalizedString.h"
#include "logging/HVLogger.h"
#include "monitor/preferences/AdvancedPane.h"
#include "monitor/notices/DisplayController.h"
#include "monitor/controller/ContinuousProtectionToggle.h"
#include "monitor/controller/FullDiskAccessPrompt.h"
#include "monitor/logs/LogViewerWindow.h"
#include "monitor/controller/NuberoMonitorController.h"
#include "monitor/tray/NuberoQuota.h"
#include "monitor/preferences/PreferencesWindow.h"
#include "monitor/tray/SchedulerProgressWindow.h"
#include "platform/NotificationCenter.h"

using platform::Value;

void NuberoMonitorController::startNotificationObservers() {
  if (notificationObserver_) return;
  std::string error;
  notificationObserver_ = platform::notify::Observer::open("monitor", &error);
  if (!notificationObserver_) {
    if (error != notificationProblem_) HVLogger::logMonitorTrace("Notifications of the desktop application are not received: " + error);
    notificationProblem_ = error;
    return;
  }
  if (!notificationProblem_.empty()) HVLogger::logMonitorTrace("Notifications of the desktop application are received in " + notificationObserver_->path());
  notificationProblem_.clear();
  notificationNotifier_ = std::make_unique<QSocketNotifier>(notificationObserver_->fd(), QSocketNotifier::Read);
  QObject::connect(notificationNotifier_.get(), &QSocketNotifier::activated, this, [this] {
    // A handler may take a while (a window opens); what came meanwhile waits in the socket.
    for (int i = 0; i < 64; ++i) {
      std::optional<platform::notify::Notification> n = notificationObserver_->receive();
      if (!n) break;
      handleNotification(n->name, n->object, n->userInfo);
    }
  });
}

void NuberoMonitorController::handleNotification(const std::string& name, const Value& object, const Value& userInfo) {
  auto is = [&](const char* key) { return name == HVLocalizedString(key); };
  const std::string objectText = object.isString() ? object.asString() : std::string();
  bool known = true;
  if (is("EnablePreferencesNotification")) signedInWhileRunning();
  else if (is("DisablePreferencesNotification")) disablePreferences();
  else if (is("ReloadPreferences")) reloadPreferencesFromApp();
  else if (is("OpenPreferencesNotification")) OpenPreferences(objectText);
  else if (is("ViewLogs")) showLogsWindow();
  else if (is("ManageScheduledJobsNotification")) showSchedulerMainWindow();
  else if (is("setPermissionsToRootFolder")) changePermission();
  else if (is("setRemoteManage")) checkForTotalQuota();
  else if (name == "changeLanguage") changeLanguage(userInfo["userName"].asString(), userInfo["language"].asString());
  else if (is("EnableDisableSync")) enableDisbleSync(userInfo["Operation"].asString());
  else if (is("RecalQuotaForSync")) recalQuotaForSync();
  else if (is("selectiveSyncPlistDidChange")) selectiveSyncPlistModified();
  else if (is("ShowLastWeekLogs") || is("ShowLastTwoWeeksLogs") || is("ShowLastOneMonthLogs") || is("ShowLogsFromTheBeginning"))
    logViewer()->sortLogs(name);
  else if (is("logNotification") && userInfo.isDictionary()) logViewer()->receivelogNotification(userInfo);
  else if (is("MonitorTimeMachineFileBackup")) {
    if (PreferencesWindow* p = preferencesWindowIfMade()) p->advancedPane()->loadTimeMachineBackupSet();
  }
  else if (is("ScheduleProgress")) {
    // Nothing to do: the daemon's frames carry the progress.
  } else if (is("ShowSchedulerProgress")) showSchedulerProgress();
  else if (is("refreshBatteryStatus")) {
    // Nothing the monitor shows depends on the battery.
  } else if (is("QuotaExceededForUser")) {
    // The 10-second check shows an exceeded quota from the quota record.
  } else if (is("LoginSuccessForThinClient")) onLoginSuccessFull(userInfo);
  else if (is("FDAOpenFromNubero")) {
    // The desktop application shows its own prompt: the monitor's goes away.
    if (FullDiskAccessPrompt* prompt = fullDiskAccessPrompt()) prompt->closeFullDiskAccessWindow();
  } else if (name == kSecondLaunchNotification) {
    // A second start handed over: what it was started for (its command word) is done here.
    runMonitorLaunchCommand();
  } else {
    known = false;
  }
  if (!known) return;
  ++notificationsReceived_[name];
  HVLogger::logMonitorTrace("Notification received: " + name);
}

void NuberoMonitorController::showSchedulerProgress() {
  if (!scheduleBackupRunning() || !schedulerProgressWindow_) return;
  schedulerProgressWindow_->show();
  schedulerProgressWindow_->raise();
  schedulerProgressWindow_->activateWindow();
}

void NuberoMonitorController::onLoginSuccessFull(const Value& userInfo) {
  const std::string message = userInfo["message"].isString() ? userInfo["message"].asString() : std::string();
  if (!message.empty()) showPopOverMessegeWithContent(message);
  // The quota's own flag: its measurement's end shows the storage-full popover.
  if (quota_) quota_->isQuotaCaculationInitiatedFromLogin = true;
  if (DisplayController* status = notificationDisplayController()) status->fetchQuota(accountUser());
}

void NuberoMonitorController::reloadPreferencesFromApp() {
  setStatusMenuIconForState(5);
  reloadPreferences();
  // Sync turned on in the application meanwhile: its link starts now.
  if (mIsSyncEnabled_ && !mIPCWithSyncDaemon_) enableNuberoSync();
  // The continuous-protection mark as the account's file now says, not at the next check.
  if (protectionToggle_) protectionToggle_->updateMarkFromFile();
  manageLaunchOnStartup();
}
