// The status window (DisplayController) of the monitor core.

#include <QDesktopServices>
#include <QUrl>

#include <filesystem>

#include "monitor/notices/DisplayController.h"
#include "monitor/controller/NuberoMonitorController.h"
#include "foundation/text/HVLocalizedString.h"
#include "monitor/tray/NuberoQuota.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "schedule/NuberoScheduleItem.h"

namespace text = platform::text;

using platform::Value;

void NuberoMonitorController::DisplayControllerDeleter::operator()(DisplayController* c) const { delete c; }

DisplayController* NuberoMonitorController::notificationDisplayController() {
  if (displayController_) return displayController_.get();
  DisplayController::Delegate delegate;
  delegate.isQarnUser = [](const std::string& user) {
    return text::isSafePathComponent(user) &&
           platform::fileio::exists(text::standardizePath(text::format(HVLocalizedString("QarnUserDetails"), {user})));
  };
  delegate.sendData = [this](const Value& message) { sendData(message, 0); };
  // The window's "calculate quota" and "Upgrade Now": the measurement and the service's page.
  delegate.calculateQuota = [this](const std::string& user, bool privateCloud) {
    bool started = false;
    if (quota_ && !quota_->isQuotaCalculationRunning()) {
      if (privateCloud) {
        quota_->calculateQuotaForPrivateCloudForUserName(user);
        started = quota_->isQuotaCalculationRunning();
      } else {
        started = quota_->calculateQuotaForNormalUserWithUserName(user);
      }
    }
    // Nothing started (no account, or a measurement already runs): the spinner does not wait.
    if (!started && quota_ && !quota_->isQuotaCalculationRunning() && displayController_)
      displayController_->QarnQuotaCalculationDidFailWithError();
  };
  delegate.upgradeAccount = [this](const std::string& /*user*/) { upgradeAccount(); };
  delegate.accountUser = [this] { return accountUser(); };
  delegate.openUrl = [this](const std::string& url) {
    opened_.push_back(url);
    if (desktopOpener_) desktopOpener_(url);
    else QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
  };
  // Session logs are plain files of the user's own log folder; anything else goes to the built-in viewer.
  delegate.openFile = [](const std::string& file) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, error))) return false;
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file)));
  };
  delegate.openLogfile = [this] { openLogfile(); };
  displayController_.reset(new DisplayController(std::move(delegate)));
  return displayController_.get();
}

void NuberoMonitorController::openLogfile() {
  // Only a plain file: what the daemon named is opened, never a link in its place.
  std::error_code error;
  const std::string& file = mSessionLogScheduledBackup_;
  if (file.empty() || file.front() != '/' || !std::filesystem::is_regular_file(std::filesystem::symlink_status(file, error))) return;
  const std::string url = QUrl::fromLocalFile(QString::fromStdString(file)).toString().toStdString();
  opened_.push_back(url);
  if (desktopOpener_) desktopOpener_(url);
  else QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

void NuberoMonitorController::showDesktopNotification(const Value& payload) {
  notificationDisplayController()->displayDesktopNotfn(false, quota_ && quota_->mIsBusinessUser, payload);
}

void NuberoMonitorController::showStatusWindow() {
  const std::string user = accountUser();
  if (user.empty() || !quota_) {
    displayWindowWithAlertMsg(text::format("Login to the %@ application.", {HVLocalizedString("ApplicationFullName")}));
    return;
  }
  Value data = quota_->constructDetailsforDesktopNotificationWindowForUser(user);
  const std::optional<Value> info = text::isSafePathComponent(user)
      ? platform::plist::readFile(text::standardizePath(text::format(HVLocalizedString("UserInfoPath"), {user})))
      : std::nullopt;
  if (info && (*info)["accstat"].toString() == "E") {
    data.set("ErrorMessage", "Your account has expired.");
    data.set("shouldDisplayUpgrade", 0);
    data.set("IsExpiredAccount", 1);
  } else {
    // The account's next scheduled job, as the tray's tooltip names it.
    const std::optional<NuberoScheduleItem> next = getNextScheduleForUser(user);
    data.set("NextScheduledItem", next && next->status != NuberoScheduleItem::kInProgress ? next->scheduleTimeString() : std::string());
    if (scheduleBackupRunning()) data.set("StatusMessage", "Scheduled job is in progress");
  }
  notificationDisplayController()->displayDesktopNotfn(true, quota_->mIsBusinessUser, data);
}
