// The status item and the schedule-progress window, wired to the controller.

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

#include "foundation/HVLocalizedString.h"
#include "monitor/MonitorIcons.h"
#include "monitor/NuberoMonitorController.h"
#include "monitor/NuberoStatusItem.h"
#include "monitor/SchedulerProgressWindow.h"

void NuberoMonitorController::createStatusItem() {
  if (mStatusItem_) return;
  mStatusItem_ = new QSystemTrayIcon(this);
  mStatusItem_->setIcon(MonitorIcons::imageForKey("ApplicationIcon"));
  NuberoStatusItem::Context context;
  context.accountUser = [this] { return accountUser(); };
  context.currentScheduleUser = [this] { return currentScheduleUser_; };
  statusItemController_ = std::make_unique<NuberoStatusItem>(mStatusItem_, context);
}

void NuberoMonitorController::setStatusMenuIconForState(int state) {
  if (statusItemController_) statusItemController_->setStatusMenuIconForState(state);
}

void NuberoMonitorController::setStatusMenuToolTipWithMessage(const std::optional<std::string>& message,
                                                              const std::optional<std::string>& syncMessage) {
  if (statusItemController_) statusItemController_->setStatusMenuToolTipWithMessage(message, syncMessage);
}

void NuberoMonitorController::setPauseState(bool paused) {
  if (statusItemController_) statusItemController_->setPauseState(paused);
}

void NuberoMonitorController::setHide(bool) {
  if (mStatusItem_) mStatusItem_->show();
}

void NuberoMonitorController::enableDisableManageSubMenus(bool) {}

void NuberoMonitorController::createSchedulerProgressWindow() {
  if (schedulerProgressWindow_) return;
  SchedulerProgressWindow::Context context;
  context.sendCoreOperation = [this](int action) {
    sendDataToDaemonForCoreOperationWithDetails(platform::Value(), action);
    return false;  // the window changes when the daemon answers
  };
  context.cancelBackupFromSubmenu = [this] { cancelBackupFromSubmenu(); };
  schedulerProgressWindow_ = new SchedulerProgressWindow(context);
  connect(this, &QObject::destroyed, schedulerProgressWindow_, &QObject::deleteLater);
}

void NuberoMonitorController::reSetSchedulerProgressWindow() {
  if (schedulerProgressWindow_) schedulerProgressWindow_->reSetSchedulerProgressWindow();
}

void NuberoMonitorController::setupButtonUI() {
  if (schedulerProgressWindow_) schedulerProgressWindow_->setupButtonUI();
}

void NuberoMonitorController::cancelBackupFromSubmenu() {
  sendDataToDaemonForCoreOperationWithDetails(platform::Value(), kActionStop);
}
