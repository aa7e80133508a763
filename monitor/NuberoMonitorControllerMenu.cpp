// The status menu and its actions.

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QSystemTrayIcon>

#include "foundation/HVLocalizedString.h"
#include "monitor/NuberoMonitorController.h"

void NuberoMonitorController::buildStatusMenu() {
  if (mainMenu_) return;
  mainMenu_ = new QMenu();
  connect(this, &QObject::destroyed, mainMenu_.data(), &QObject::deleteLater);
  const std::string name = HVLocalizedString("ApplicationFullName");
  auto add = [](QMenu* menu, const std::string& title, int tag) {
    QAction* action = menu->addAction(QString::fromStdString(title));
    action->setData(tag);
    return action;
  };
  add(mainMenu_, "Start " + name, kTagLaunchApplication);
  add(mainMenu_, "Upgrade", kTagUpgrade);
  add(mainMenu_, "Status", kTagStatusWindow);
  QAction* scheduler = add(mainMenu_, "Scheduler", kTagScheduler);
  schedulerSubmenu_ = new QMenu();
  connect(this, &QObject::destroyed, schedulerSubmenu_.data(), &QObject::deleteLater);
  scheduler->setMenu(schedulerSubmenu_);
  QAction* pause = add(schedulerSubmenu_, "Pause the scheduled job", kTagPauseResumeSchedule);
  connect(pause, &QAction::triggered, this, [this] { SCpauseresume(isSchedulePaused() ? 0 : 1); });
  QAction* stop = add(schedulerSubmenu_, "Stop the scheduled job", kTagStopSchedule);
  connect(stop, &QAction::triggered, this, [this] { cancelBackupFromSubmenu(); });
  add(schedulerSubmenu_, "Disable all scheduled jobs", kTagEnableAllSchedules);
  add(mainMenu_, "Remote Manage", kTagRemoteManage);
  add(mainMenu_, "Continuous Data Protection", kTagContinuousProtection);
  add(mainMenu_, "Preferences", kTagPreferences);
  mainMenu_->addSeparator();
  QAction* quit = mainMenu_->addAction(QString::fromStdString("Quit " + name + " Monitor"));
  connect(quit, &QAction::triggered, this, [] { QCoreApplication::quit(); });
  if (mStatusItem_) mStatusItem_->setContextMenu(mainMenu_);
}
