// The service's web pages from the status menu.

#include <QDesktopServices>
#include <QUrl>

#include <algorithm>

#include "foundation/http/DomainResponseHandler.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "monitor/controller/NuberoMonitorController.h"
#include "monitor/tray/NuberoStatusMenu.h"
#include "monitor/controller/RemoteManagementToggle.h"
#include "monitor/controller/ServiceWebPages.h"
#include "platform/FileIO.h"

using platform::Value;

// Connects the status menu's web entries to a ServiceWebPages object that is made on first use and
// then kept. Its callbacks let it read the login details, ask whether web files may be shown and
// open an address, which is noted in opened_ first. webPageAction() and upgradeAccount() call
// createWebPages() before they use webPages_, and another method that uses it must do the same.
void NuberoMonitorController::createWebPages() {
  if (webPages_) return;
  ServiceWebPages::Context c;
  c.readLoginDetails = [](const std::string& path) { return readLoginDetails(path); };
  c.shouldShowWebFiles = [this] { return shouldShowWebFiles(); };
  c.proxyGate = [] { return DomainResponseHandler::isValidResponse(); };
  c.open = [this](const std::string& url) {
    opened_.push_back(url);
    if (desktopOpener_) desktopOpener_(url);
    else QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
  };
  webPages_ = std::make_unique<ServiceWebPages>(c);
}

// The tests run in order and the first that decides wins: no login details give false, a nonzero
// RememberDetails gives true even if the disconnect marker exists, then that marker gives false.
// Only after these does the running desktop application count.
bool NuberoMonitorController::shouldShowWebFiles() const {
  const std::optional<Value> details = readLoginDetails(pathForApplicationFile(kLastUserLoginDetails));
  if (!details) return false;
  if ((*details)["RememberDetails"].toInt() != 0) return true;
  const std::string marker = RemoteManagementToggle::disconnectedMarkerPath((*details)["NuberoUsername"].toString());
  if (!marker.empty() && platform::fileio::exists(marker)) return false;
  // This account's own desktop application: another account's program of that name is not it.
  return checkIfNuberoRunning();
}

// Returns false for a tag that is not one of the five web entries, having opened nothing.
bool NuberoMonitorController::webPageAction(int tag) {
  createWebPages();
  switch (tag) {
    case NuberoStatusMenu::kReferItem: webPages_->referNuberoCall(); return true;
    case NuberoStatusMenu::kUpgradeItem: webPages_->upgradeAccount(); return true;
    case NuberoStatusMenu::kChangePasswordItem: webPages_->changePassword(); return true;
    case NuberoStatusMenu::kAccessWebItem: webPages_->launchWeb(); return true;
    case NuberoStatusMenu::kOnlineHelpItem: webPages_->onlineHelp(); return true;
    default: return false;
  }
}

void NuberoMonitorController::upgradeAccount() {
  createWebPages();
  webPages_->upgradeAccount();
}
