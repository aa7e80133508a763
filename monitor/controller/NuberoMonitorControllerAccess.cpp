// The daemon's access to this user's home (the full-disk-access prompt) and the folder-permission
// request.

#include <QDesktopServices>
#include <QUrl>
#include <QWindow>

#include <pwd.h>
#include <unistd.h>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "logging/HVLogger.h"
#include "monitor/controller/FullDiskAccessPrompt.h"
#include "monitor/logs/LogViewerWindow.h"
#include "monitor/ui/MonitorChoice.h"
#include "monitor/controller/NuberoMonitorController.h"
#include "platform/NotificationCenter.h"

using platform::Value;

namespace {
constexpr long kFullDiskAccessTag = 48;
constexpr long kSetPermissionTag = 9;
}  // namespace

void NuberoMonitorController::createFullDiskAccessPrompt() {
  if (fdaPrompt_) return;
  FullDiskAccessPrompt::Context c;
  c.checkAgain = [this] { sendFullDiskAccess(); };
  c.openUrl = [this](const std::string& url) {
    opened_.push_back(url);
    if (desktopOpener_) desktopOpener_(url);
    else QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
  };
  c.accountUser = [this] { return mUserDetails_ ? (*mUserDetails_)["NuberoUsername"].toString() : std::string(); };
  c.ask = [](const std::string& m, const std::string& d, const std::string& a, std::function<void(bool)> done) {
    askChoice(m, d, a, std::move(done));
  };
  fdaPrompt_ = std::make_unique<FullDiskAccessPrompt>(c);
}

void NuberoMonitorController::sendFullDiskAccess() {
  if (!mUserDetails_) return;
  HVLogger::logMonitorTrace("Sent FullDiskAccess message Drive to Daemon");
  sendMessage("FDAMessage", Value::dictionary({{"profileName", loggedInProfile_}, {"nuberoUserName", accountUser()}}),
              kFullDiskAccessTag);
}

void NuberoMonitorController::checkDaemonFullDiskAccess(const Value& payload) {
  createFullDiskAccessPrompt();
  const std::string answer = payload["IsDaemonFullDiskAccess"].toString();
  HVLogger::logMonitorTrace("Daemon FullDiskAccess :: " + answer);
  fdaAnswer_ = answer;
  if (answer == "YES" || answer == "1" || answer == "true") {
    fdaPrompt_->closeFullDiskAccessWindow();
    return;
  }
  // The user's own desktop application shows its own prompt when it runs; another account's
  // does not speak for this one.
  const passwd* self = ::getpwuid(::getuid());
  if (self && self->pw_name && processIDsForUserName(HVLocalizedString("ApplicationFullName"), self->pw_name) > 0) {
    platform::notify::post({HVLocalizedString("ShowFDA"), Value(), Value()});
    ++showFDAPosts_;
    return;
  }
  presentFullDiskAccessWindow();
}

void NuberoMonitorController::presentFullDiskAccessWindow() {
  createFullDiskAccessPrompt();
  if (!fdaPrompt_->isVisible()) {
    fdaPrompt_->adjustSize();
    placeOverApplicationWindow(*fdaPrompt_, true);
  }
  fdaPrompt_->presentFullDiskAccessWindow();
  // Above the log viewer while that is open, as its child window.
  if (logViewer_ && logViewer_->isVisible() && logViewer_->windowHandle() && fdaPrompt_->windowHandle())
    fdaPrompt_->windowHandle()->setTransientParent(logViewer_->windowHandle());
}

// The daemon opens only a folder of the user's own home: the application folder there.
void NuberoMonitorController::changePermission() {
  const Value data = Value::dictionary({{"path", homeFolder() + HVLocalizedString("ApplicationSupportFolderPath")}});
  sendMessage("SetPermisson", data, kSetPermissionTag);
}

void NuberoMonitorController::addAccessControlState(Value& state) const {
  Value s = Value::dictionary({{"answer", fdaAnswer_}, {"showFDAPosts", showFDAPosts_}});
  if (fdaPrompt_) {
    s.set("promptVisible", fdaPrompt_->isVisible());
    s.set("forcefullyClosed", fdaPrompt_->forcefullyClosedFDAWindow);
  }
  state.set("fullDiskAccess", s);
}
