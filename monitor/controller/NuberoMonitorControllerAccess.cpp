// The daemon's access to this user's home (the full-disk-access prompt) and the folder-permission
// request.

#include <QDesktopServices>
#include <QUrl>
#include <QWindow>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "logging/HVLogger.h"
#include "monitor/controller/FullDiskAccessPrompt.h"
#include "monitor/logs/LogViewerWindow.h"
#include "monitor/ui/MonitorChoice.h"
#include "monitor/controller/NuberoMonitorController.h"
#include "platform/FileIO.h"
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
  presentFullDiskAccessWindow();
}

namespace {

// The login session of a process (the kernel's audit session); nullopt when it has none.
std::optional<std::string> loginSessionOf(const std::string& procEntry) {
  std::optional<std::string> id = platform::fileio::readFile(procEntry + "/sessionid");
  if (!id || id->empty() || *id == "4294967295") return std::nullopt;
  return id;
}

// The real uid of a process from its status file.
std::optional<uid_t> realUidOf(const std::string& procEntry) {
  const std::optional<std::string> status = platform::fileio::readFile(procEntry + "/status");
  if (!status) return std::nullopt;
  const std::size_t at = status->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  unsigned long uid = 0;
  if (std::sscanf(status->c_str() + at + 5, "%lu", &uid) != 1) return std::nullopt;
  return static_cast<uid_t>(uid);
}

}  // namespace

bool NuberoMonitorController::checkIfNuberoRunning() const {
  // Only this account's desktop application counts, at its installed path and, where the system
  // keeps login sessions, in this session: another account's, or a program of the same name run
  // by someone else, does not speak for this user.
  std::error_code ec;
  const std::string installed = pathForApplicationFile(kApplicationExecPath);
  if (installed.empty()) return false;
  const std::filesystem::path program = std::filesystem::weakly_canonical(installed, ec);
  if (ec) return false;
  const uid_t self = ::getuid();
  const std::optional<std::string> session = loginSessionOf("/proc/self");
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string entry = it->path().string();
    if (realUidOf(entry) != self) continue;
    std::error_code linkError;
    const std::filesystem::path exe = std::filesystem::read_symlink(entry + "/exe", linkError);
    if (linkError || exe != program) continue;
    if (session && loginSessionOf(entry) != session) continue;
    return true;
  }
  return false;
}

void NuberoMonitorController::notifyNubero() {
  platform::notify::post({HVLocalizedString("ShowFDA"), Value(), Value()});
  ++showFDAPosts_;
}

void NuberoMonitorController::presentFullDiskAccessWindow() {
  // The user's running desktop application shows its own prompt.
  if (checkIfNuberoRunning()) {
    notifyNubero();
    return;
  }
  createFullDiskAccessPrompt();
  if (!fdaPrompt_->isVisible()) {
    HVLogger::logMonitorTrace("Presented FullDiskAccessWindow from monitor");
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
