// The daemon's notices about a software update. The monitor installs nothing: the daemon fetches
// and checks the setup and says how it went.

#include <QApplication>
#include <QIcon>
#include <QTimer>
#include <QDesktopServices>
#include <QUrl>

#include "foundation/http/DomainResponseHandler.h"
#include "foundation/text/HVLocalizedString.h"
#include "monitor/ui/MonitorChoice.h"
#include "monitor/ui/MonitorIcons.h"
#include "monitor/ui/AlertPaneWindowController.h"
#include "monitor/controller/NuberoMonitorController.h"
#include "monitor/controller/SoftwareUpdate.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

using platform::Value;

// Acts on the daemon's update notices by their channel and runs the monitor's own version check. A
// result of true means the notice was used up here; false leaves it to the caller. The check
// object softwareUpdate_ is made on first need by startSoftwareUpdate(), which must have run
// before AutomaticUpdate(), since that one uses the object without testing it. Its findings come
// back through the answerUser callback to answerUpdateCheck(), which either reports a current
// version or asks whether to open the download page. The counter of failed notices and the open
// question are readable through addUpdateControlState().
bool NuberoMonitorController::updateNoticeFromDaemon(const Value& payload) {
  const std::string channel = payload["ChannelType"].asString();
  if (channel == "updateprogress") {
    showUpdateInProgress();
    return true;
  }
  if (channel == "remoteInstall") {
    // Making the object also runs one automatic check before the remote install is asked for.
    if (!softwareUpdate_) startSoftwareUpdate();
    softwareUpdate_->remoteInstall();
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

// The empty marker file is written just when the application's root folder is known; the popover
// appears either way.
void NuberoMonitorController::showUpdateInProgress() {
  const std::string root = pathForApplicationFile(kApplicationRootFolder);
  if (!root.empty()) platform::fileio::atomicWrite(root + "/silentInstall.txt", "", 0644);
  showPopOverMessegeWithContent(HVLocalizedString("ApplicationFullName") + " is updating");
}

// A second call keeps the object and its timer and merely runs another check.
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
    c.answerUser = [this](const std::string& version, const std::string& setupName, bool newer) {
      answerUpdateCheck(version, setupName, newer);
    };
    softwareUpdate_ = std::make_unique<SoftwareUpdate>(c);
    updateTimer_ = std::make_unique<QTimer>();
    // 86400 seconds are 24 hours, so a monitor left running checks once a day.
    updateTimer_->setInterval(std::chrono::seconds(86400));
    QObject::connect(updateTimer_.get(), &QTimer::timeout, this, [this] { AutomaticUpdate(); });
    // The version decides about the daily repeat alone; the check at the end of this method runs
    // regardless.
    if (SoftwareUpdate::checksAutomatically(c.bundleVersion)) updateTimer_->start();
  }
  AutomaticUpdate();
}

void NuberoMonitorController::AutomaticUpdate() {
  // Read again at each check, so a sign-in or a change of account since the last one is taken up.
  // Without login details the user is set to an empty name.
  const std::optional<Value> login = readLoginDetails(pathForApplicationFile(kLastUserLoginDetails));
  softwareUpdate_->setUser(login ? (*login)["NuberoUsername"].toString() : std::string());
  softwareUpdate_->AutomaticUpdate(SoftwareUpdate::Clock::now());
}

void NuberoMonitorController::addUpdateControlState(Value& state) const {
  Value s = Value::dictionary({{"failedNotices", updateFailedNotices_}});
  if (softwareUpdate_) s.set("version", softwareUpdate_->version());
  // The question is not kept in a member. It is found among the application's visible top-level
  // windows by the object name that answerUpdateCheck() gives it, so both places must use the same
  // name.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<AlertPaneWindowController*>(w); box && box->isVisible() && box->objectName() == "updateQuestion")
      s.set("question", Value::dictionary({{"title", box->mTitleString->text().toStdString()},
                                           {"text", box->mMessageString->text().toStdString()}}));
  state.set("update", s);
}

void NuberoMonitorController::updateSoftware() {
  if (!softwareUpdate_) startSoftwareUpdate();
  softwareUpdate_->updateSoftware();
}

void NuberoMonitorController::answerUpdateCheck(const std::string& version, const std::string& setupName, bool newer) {
  const std::string app = HVLocalizedString("ApplicationFullName");
  if (!newer) {
    displayWindowWithAlertMsg(HVLocalizedString(
        platform::text::format(HVLocalizedString("The latest version of %@ is already installed on your computer."), {app})));
    return;
  }
  // Worked out before the question and captured by value, as the answer comes after this method
  // has returned. An empty page makes "Yes" open nothing.
  const std::string page = SoftwareUpdate::downloadPage(setupName);
  AlertPaneWindowController* box = askChoice(platform::text::format(HVLocalizedString("Do you want to download the latest version %@ of %@?"), {version, app}),
                               "Yes", "No", [this, page](bool yes) {
                                 // The browser downloads; the daemon alone installs.
                                 if (!yes || page.empty()) return;
                                 // Recorded before the opener is chosen, so the list shows the
                                 // target also when desktopOpener_ replaces the real desktop.
                                 opened_.push_back(page);
                                 if (desktopOpener_) desktopOpener_(page);
                                 else QDesktopServices::openUrl(QUrl(QString::fromStdString(page), QUrl::StrictMode));
                               });
  if (!box) return;
  box->setObjectName("updateQuestion");
  const QIcon icon = MonitorIcons::imageForKey("ApplicationIcon");
  // Without an application icon the pane keeps the picture it has.
  if (!icon.isNull()) box->mImageView->setPixmap(icon.pixmap(56, 56));
  // Asked from the tray, it must not open behind other programs' windows.
  box->raise();
  box->activateWindow();
}
