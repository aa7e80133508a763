// Notices: the backup-failed-days reminder and the desktop notifications the monitor shows.

#include <QDesktopServices>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QTimer>

#include "foundation/http/DomainResponseHandler.h"
#include "foundation/text/HVLocalizedString.h"
#include "monitor/notices/ServiceNoticeWindow.h"
#include "monitor/notices/ServiceNotices.h"
#include "monitor/notices/BackupFailedDaysReminder.h"
#include "monitor/controller/NuberoMonitorController.h"
#include "monitor/tray/NuberoQuota.h"
#include "monitor/tray/NuberoStatusMenu.h"
#include "schedule/NuberoScheduleItem.h"

using platform::Value;

namespace {
// Shows the monitor's notices and keeps a record of them for the control state. The failed-days
// reminder runs once after a delay and ends in a tray message, while the service notices run from
// a long-lived object that displays through noticeWindow_. Both get their data through callbacks
// into the controller, which give empty answers while the menu or the quota object does not exist.
constexpr int kReminderDelayMs = 15'000;
}

// The timer is bound to this, so a controller destroyed within the 15 seconds cancels the check.
void NuberoMonitorController::scheduleBackupFailedDaysCheck() {
  QTimer::singleShot(kReminderDelayMs, this, [this] { checkForBackupFailedDays(); });
}

// The reminder and its callbacks are made afresh for each check, so nothing carries over inside it
// from one check to the next. The result is handed on to the caller unchanged.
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
  // Recorded first, so a notice is kept even when there is no tray icon to show it.
  desktopNotices_.push_back(details);
  if (mStatusItem_)
    mStatusItem_->showMessage(QString::fromStdString(HVLocalizedString("ApplicationFullName")),
                              QString::fromStdString(details["ErrorMessage"].asString()));
}

// The window and the notices object are built on the first call only; start() is called on that
// same object every time.
void NuberoMonitorController::startServiceNotices() {
  if (!serviceNotices_) {
    // Made before the notices object, because showNotice uses noticeWindow_ without testing it.
    noticeWindow_ = std::make_unique<ServiceNoticeWindow>([this](const std::string& url) {
      opened_.push_back(url);
      // desktopOpener_, when set, takes the place of the desktop. StrictMode makes a malformed
      // address an invalid QUrl, where the default mode would try to correct it.
      if (desktopOpener_) desktopOpener_(url);
      else QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
    });
    ServiceNotices::Context c;
    // Read on the poll thread: the path is fixed here, the reader only opens the file.
    c.loginDetails = [path = pathForApplicationFile(kLastUserLoginDetails)] { return readLoginDetails(path); };
    c.proxyGate = [] { return DomainResponseHandler::isValidResponse(); };
    c.accountDetails = [this](const std::string& user) {
      return quota_ ? quota_->constructDetailsforDesktopNotificationWindowForUser(user) : Value::dictionary();
    };
    c.isBusinessUser = [this] { return quota_ && quota_->mIsBusinessUser; };
    c.showNotice = [this](const ServiceNotices::Notice& n) { noticeWindow_->displayDesktopNotificationWithData(n); };
    c.resetUpgradeButton = [this] { ++upgradeButtonResets_; };
    serviceNotices_ = std::make_unique<ServiceNotices>(c);
  }
  serviceNotices_->start();
}

void NuberoMonitorController::showPopOverMessegeWithContent(const std::string& message) {
  // Without a tray icon an empty rectangle is passed as the anchor.
  NBTrayPopOverController::showPopoverMessage(message, mStatusItem_ ? mStatusItem_->geometry() : QRect());
}

// Null means an unknown name or a widget that does not exist at present, such as "notice" before
// startServiceNotices has run.
QWidget* NuberoMonitorController::noticeWidget(const std::string& name) const {
  if (name == "notice") return noticeWindow_.get();
  if (name == "popover") return NBTrayPopOverController::current();
  return nullptr;
}

void NuberoMonitorController::addNoticeControlState(Value& state) const {
  Value shown = Value::array();
  // Only the message is copied; the other details of a notice stay out of the report.
  for (const Value& d : desktopNotices_) shown.push_back(Value::dictionary({{"ErrorMessage", d["ErrorMessage"]}}));
  state.set("desktopNotices", shown);
  Value n = Value::dictionary({{"upgradeButtonResets", upgradeButtonResets_}});
  if (serviceNotices_) {
    n.set("lastDecision", serviceNotices_->lastDecision());
    n.set("timerActive", serviceNotices_->notificationTimer().isActive());
    // interval() is in milliseconds and the division drops the remainder: 90,000 gives 90, and
    // 1,500 gives 1.
    n.set("timerSeconds", serviceNotices_->notificationTimer().interval() / 1000);
  }
  if (noticeWindow_)
    n.set("window", Value::dictionary({{"visible", noticeWindow_->isVisible()},
                                       {"title", noticeWindow_->titleField->text().toStdString()},
                                       {"desc", noticeWindow_->descField->text().toStdString()},
                                       {"hasPicture", !noticeWindow_->lhsImage->pixmap().isNull()}}));
  // The key is left out when no popover exists, so its absence differs from an empty text.
  if (NBTrayPopOverController* p = NBTrayPopOverController::current()) n.set("popover", p->text().toStdString());
  state.set("serviceNotices", n);
}
