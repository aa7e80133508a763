// Notices: the backup-failed-days reminder and the desktop notifications the monitor shows.

#include <QSystemTrayIcon>
#include <QTimer>

#include "foundation/HVLocalizedString.h"
#include "monitor/BackupFailedDaysReminder.h"
#include "monitor/NuberoMonitorController.h"
#include "monitor/NuberoQuota.h"
#include "monitor/NuberoStatusMenu.h"
#include "schedule/NuberoScheduleItem.h"

using platform::Value;

namespace {
constexpr int kReminderDelayMs = 15'000;
}

void NuberoMonitorController::scheduleBackupFailedDaysCheck() {
  QTimer::singleShot(kReminderDelayMs, this, [this] { checkForBackupFailedDays(); });
}

std::optional<Value> NuberoMonitorController::checkForBackupFailedDays() {
  BackupFailedDaysReminder::Context c;
  c.lastLoggedInUser = [this]() -> std::optional<std::string> {
    return statusMenu_ ? statusMenu_->getLastLoggedInUser() : std::nullopt;
  };
  c.loggedInProfile = [this] { return loggedInProfile_; };
  c.scheduleItems = [this] { return nuberoSchedulerDetailsForAllUsers(); };
  c.notificationDetails = [this](const std::string& user) {
    return quota_ ? quota_->constructDetailsforDesktopNotificationWindowForUser(user) : Value::dictionary();
  };
  c.show = [this](const Value& details) { displayDesktopNotification(details); };
  return BackupFailedDaysReminder(c).checkForBackupFailedDays();
}

void NuberoMonitorController::displayDesktopNotification(const Value& details) {
  desktopNotices_.push_back(details);
  if (mStatusItem_)
    mStatusItem_->showMessage(QString::fromStdString(HVLocalizedString("ApplicationFullName")),
                              QString::fromStdString(details["ErrorMessage"].asString()));
}

void NuberoMonitorController::addNoticeControlState(Value& state) const {
  Value shown = Value::array();
  for (const Value& d : desktopNotices_) shown.push_back(Value::dictionary({{"ErrorMessage", d["ErrorMessage"]}}));
  state.set("desktopNotices", shown);
}
