// The daemon's notices about a software update. The monitor installs nothing: the daemon fetches
// and checks the setup and says how it went.

#include <QTimer>

#include "foundation/DomainResponseHandler.h"
#include "foundation/HVLocalizedString.h"
#include "monitor/NuberoMonitorController.h"
#include "monitor/SoftwareUpdate.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

using platform::Value;

bool NuberoMonitorController::updateNoticeFromDaemon(const Value& payload) {
  const std::string channel = payload["ChannelType"].asString();
  if (channel == "updateprogress") {
    showUpdateInProgress();
    return true;
  }
  if (channel == "updatefailed") {
    ++updateFailedNotices_;
    showPopOverMessegeWithContent(HVLocalizedString("ApplicationFullName") +
                                  " update was not installed: its download could not be verified.");
    return true;
  }
  return false;
}

void NuberoMonitorController::showUpdateInProgress() {
  const std::string root = pathForApplicationFile(kApplicationRootFolder);
  if (!root.empty()) platform::fileio::atomicWrite(root + "/silentInstall.txt", "", 0644);
  showPopOverMessegeWithContent(HVLocalizedString("ApplicationFullName") + " is updating");
}

void NuberoMonitorController::startSoftwareUpdate() {
  if (!softwareUpdate_) {
    SoftwareUpdate::Context c;
    c.bundleVersion = platform::plist::readFile(platform::hostpaths::bundleResourcesDir() + "/Info.plist")
                          .value_or(Value::dictionary())["CFBundleVersion"]
                          .toString();
    c.appName = HVLocalizedString("checkForLatestVersion");
    c.rootFolder = pathForApplicationFile(kApplicationRootFolder);
    c.defaultsFile = platform::text::standardizePath(HVLocalizedString("AppDefaultSettings"));
    c.proxyGate = [] { return DomainResponseHandler::isValidResponse(); };
    softwareUpdate_ = std::make_unique<SoftwareUpdate>(c);
    updateTimer_ = std::make_unique<QTimer>();
    updateTimer_->setInterval(std::chrono::seconds(86400));
    QObject::connect(updateTimer_.get(), &QTimer::timeout, this, [this] { automaticUpdate(); });
    if (SoftwareUpdate::checksAutomatically(c.bundleVersion)) updateTimer_->start();
  }
  automaticUpdate();
}

void NuberoMonitorController::automaticUpdate() {
  const std::optional<Value> login = readLoginDetails(pathForApplicationFile(kLastUserLoginDetails));
  softwareUpdate_->setUser(login ? (*login)["NuberoUsername"].toString() : std::string());
  softwareUpdate_->automaticUpdate(SoftwareUpdate::Clock::now());
}

void NuberoMonitorController::addUpdateControlState(Value& state) const {
  Value s = Value::dictionary({{"failedNotices", updateFailedNotices_}});
  if (softwareUpdate_) s.set("version", softwareUpdate_->version());
  state.set("update", s);
}
