// The status window (DisplayController) of the monitor core.

#include <QDesktopServices>
#include <QUrl>

#include "monitor/DisplayController.h"
#include "monitor/NuberoMonitorController.h"
#include "monitor/NuberoQuota.h"

using platform::Value;

void NuberoMonitorController::DisplayControllerDeleter::operator()(DisplayController* c) const { delete c; }

DisplayController* NuberoMonitorController::notificationDisplayController() {
  if (displayController_) return displayController_.get();
  DisplayController::Delegate delegate;
  delegate.isQarnUser = [this](const std::string&) { return mUserDetails_ && (*mUserDetails_)["isQarnUser"].asBool(false); };
  delegate.sendData = [this](const Value& message) { sendData(message, 0); };
  delegate.accountUser = [this] { return accountUser(); };
  delegate.openUrl = [this](const std::string& url) {
    opened_.push_back(url);
    if (desktopOpener_) desktopOpener_(url);
    else QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
  };
  displayController_.reset(new DisplayController(std::move(delegate)));
  return displayController_.get();
}

void NuberoMonitorController::showDesktopNotification(const Value& payload) {
  notificationDisplayController()->displayDesktopNotfn(false, quota_ && quota_->mIsBusinessUser, payload);
}
