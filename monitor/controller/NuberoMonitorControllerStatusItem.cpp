// The status item: its image and tooltip states, the desktop's look, the scheduler submenu's
// enabling and pause item, and the resume-everything action; and the schedule-progress window,
// wired to the controller.

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/settings/SettingsFileWriter.h"
#include "monitor/tray/DesktopAppearance.h"
#include "monitor/ui/MonitorIcons.h"
#include "monitor/ui/MonitorQuestion.h"
#include "monitor/controller/FullDiskAccessPrompt.h"
#include "monitor/controller/NuberoMonitorController.h"
#include "monitor/scheduler/NuberoSchedulerController.h"
#include "monitor/tray/NuberoStatusItem.h"
#include "monitor/tray/NuberoStatusMenu.h"
#include "monitor/tray/SchedulerProgressWindow.h"
#include "platform/Text.h"
#include "schedule/NuberoScheduleItem.h"

namespace text = platform::text;
using platform::Value;

namespace {

constexpr long kResumeStateTag = 8;
constexpr long kDesktopNotificationTag = 0;

}  // namespace

void NuberoMonitorController::createStatusItem() {
  if (mStatusItem_) return;
  mStatusItem_ = new QSystemTrayIcon(this);
  NuberoStatusItem::Context context;
  context.accountUser = [this] { return accountUser(); };
  context.currentscheduleuser = [this] { return currentscheduleuser_; };
  context.nextScheduleForAccount = [this]() -> std::optional<NuberoStatusItem::Context::NextSchedule> {
    std::optional<NuberoScheduleItem> next = getNextScheduleForUser(accountUser());
    if (!next) return std::nullopt;
    return NuberoStatusItem::Context::NextSchedule{next->status == NuberoScheduleItem::kInProgress, next->scheduleTimeString()};
  };
  statusItemController_ = std::make_unique<NuberoStatusItem>(mStatusItem_, context);
  appearance_ = std::make_unique<DesktopAppearanceWatcher>();
  connect(appearance_.get(), &DesktopAppearanceWatcher::darkChanged, this, &NuberoMonitorController::applyAppearance);
  statusItemController_->setDarkModeEnabled(appearance_->isDark());
  if (schedulerProgressWindow_) schedulerProgressWindow_->setDarkLook(appearance_->isDark());
  // The image until the first state change: the normal one.
  statusItemController_->applyIconState(0);
  createQuota();
  connect(mStatusItem_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // A click on an item without a menu attaches the menu and resumes (the menu is normally there).
    if (reason == QSystemTrayIcon::Trigger && !mStatusItem_->contextMenu()) statusIconClicked();
  });
}

void NuberoMonitorController::applyAppearance(bool dark) {
  if (!statusItemController_) return;
  statusItemController_->setDarkModeEnabled(dark);
  if (schedulerProgressWindow_) schedulerProgressWindow_->setDarkLook(dark);
  if (fdaPrompt_) fdaPrompt_->setFullDiskAccessWindowLayout(dark);
  setStatusMenuIconForState(0);
}

void NuberoMonitorController::setStatusMenuIconForState(int state) {
  if (statusItemController_) statusItemController_->setStatusMenuIconForState(state);
}

void NuberoMonitorController::setStatusMenuToolTipWithMessage(const std::optional<std::string>& message,
                                                              const std::optional<std::string>& syncMessage) {
  if (!statusItemController_) return;
  // The account's own secrets never reach the tooltip, whatever text a message carries.
  std::vector<std::string> secrets;
  if (mUserDetails_) {
    for (const char* key : {"Password", "EPassword", "encpvtkey", "token", "Token"}) {
      const Value& v = (*mUserDetails_)[key];
      if (!v.isString() || v.asString().empty()) continue;
      secrets.push_back(v.asString());
      if (std::string plain = NSStringHalvernExtension::decryptedString(v.asString()); !plain.empty()) secrets.push_back(plain);
    }
  }
  statusItemController_->setSecrets(std::move(secrets));
  statusItemController_->setStatusMenuToolTipWithMessage(message, syncMessage);
}

void NuberoMonitorController::setPauseState(bool paused) {
  if (statusItemController_) statusItemController_->setPauseState(paused);
}

void NuberoMonitorController::setHide(bool) {
  if (mStatusItem_) mStatusItem_->show();
}

void NuberoMonitorController::enableDisableManageSubMenus(bool enable) {
  if (statusMenu_) statusMenu_->enableDisableManageSubMenus(enable);
  // An administrator's lock written meanwhile takes hold in the open scheduler window.
  if (enable && schedulerWindow_ && schedulerWindow_->isVisible()) schedulerWindow_->lockSchedulerDetails();
}

void NuberoMonitorController::pauseResume() {
  if (!statusMenu_) return;
  // The window and the icon turn when the daemon answers (the request's own handling).
  SCpauseresume(statusMenu_->pauseItemPauses() ? 1 : 0);
}

void NuberoMonitorController::statusIconClicked() {
  if (mStatusItem_ && statusMenu_) {
    mStatusItem_->setContextMenu(statusMenu_->mainMenu());
    statusMenu_->titleApplicationItems();
    statusMenu_->setPauseItemTitle(false);
  }
  setPauseState(false);
  setStatusMenuIconForState(0);
  setStatusMenuToolTipWithMessage(std::string("Scheduled Backup is in progress."));
  const std::string user = accountUser();
  if (text::isSafePathComponent(user)) {
    const bool qarn = mUserDetails_ && (*mUserDetails_)["isQarnUser"].asBool(false);
    const std::string bandwidth =
        text::standardizePath(text::format(HVLocalizedString(qarn ? "BandwidthThrottleFilePathForQarn" : "BandwidthThrottleFilePath"), {user}));
    SettingsFileWriter::writeBytes(bandwidth, "100", 0660);
    SettingsFileWriter::writeBytes(text::appendingPathComponent(text::deletingLastPathComponent(bandwidth), "NBThrottleB.txt"), "100", 0660);
  }
  sendMessage("SetResumeState", Value::dictionary(), kResumeStateTag);
  writeSchedulerStatus("1");
  sendMessage("OpenDesktopNotification", Value::dictionary(), kDesktopNotificationTag);
}

void NuberoMonitorController::createSchedulerProgressWindow() {
  if (schedulerProgressWindow_) return;
  SchedulerProgressWindow::Context context;
  // The window turns when the daemon answers; the request itself waits out a broken link.
  context.sendCoreOperation = [this](int action) { SCpauseresume(action == 1 ? 1 : 0); };
  context.cancelBackupFromSubmenu = [this] { cancelBackupFromSubmenu(); };
  context.launchApplication = [this] { launchApplication(); };
  // The scheduler submenu follows the job at once, not only at the next 10-second check.
  context.visibilityChanged = [this] { enableDisableManageSubMenus(true); };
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
  // A running backup is stopped only once the user says so.
  askYesNo("Are you sure you wish to stop the scheduled job operation?", [this] { stopScheduledJob(); });
}

void NuberoMonitorController::stopScheduledJob() {
  SettingsFileWriter::writeBytes(text::standardizePath(HVLocalizedString("AccountSchedulerStatePath")), "3", 0600);
  writeSchedulerStatus("1");
  // The window stays as it is until the daemon answers: the run's end resets it, and a stop that
  // does not reach the daemon is shown there.
  sendDataToDaemonForCoreOperationWithDetails(platform::Value(), kActionStop);
}
