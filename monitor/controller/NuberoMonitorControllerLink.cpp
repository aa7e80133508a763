// The daemon link: connect and announce, the dispatch of the daemon's messages, the message texts.

#include <QAction>
#include <QDesktopServices>
#include <QUrl>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "link/IPCMessageType.h"
#include "foundation/text/HVLocalizedString.h"
#include "logging/HVLogger.h"
#include "monitor/notices/DisplayController.h"
#include "monitor/links/MonitorDaemonLink.h"
#include "monitor/controller/MonitorTestControl.h"
#include "monitor/controller/NuberoMonitorController.h"
#include "monitor/tray/NuberoQuota.h"
#include "monitor/tray/NuberoStatusMenu.h"
#include "monitor/tray/SchedulerProgressWindow.h"
#include "platform/HostPaths.h"
#include "platform/NotificationCenter.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace text = platform::text;
using platform::Value;

namespace {

constexpr long kPingTag = 3;

// The bundle's "MonitorMessages" table, read again only when the bundle's key table was dropped.
const Value& messageTexts() {
  static Value table;
  static std::optional<std::uint64_t> readFor;
  if (readFor != HVLocalizedStringGeneration()) {
    std::optional<Value> read =
        platform::plist::readFile(text::appendingPathComponent(platform::hostpaths::bundleResourcesDir(), "MonitorMessages.plist"));
    table = read && read->isDictionary() ? *read : Value::dictionary();
    readFor = HVLocalizedStringGeneration();
  }
  return table;
}

// The target of `open "<target>"`; nothing for a text of another form.
std::optional<std::string> quotedTarget(const std::string& payload) {
  const std::string prefix = "open \"";
  if (!text::startsWith(payload, prefix) || payload.size() < prefix.size() + 2 || payload.back() != '"') return std::nullopt;
  std::string target = payload.substr(prefix.size(), payload.size() - prefix.size() - 1);
  if (target.empty() || target.find('"') != std::string::npos) return std::nullopt;
  return target;
}

// The file, made canonical, when it lies inside the user's home.
std::optional<std::string> fileInsideHome(const std::string& target, const std::string& home) {
  if (target.empty() || target.front() != '/' || home.empty()) return std::nullopt;
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(target, error);
  const std::filesystem::path root = std::filesystem::canonical(home, error);
  if (error) return std::nullopt;
  const std::string file = canonical.string();
  if (!text::isPathAtOrBelow(file, root.string()) || file == root.string()) return std::nullopt;
  return file;
}

}  // namespace

int NuberoMonitorController::messageEnum(const std::string& type) { return ::messageEnum(type); }

bool NuberoMonitorController::isLinked() const { return mTCPWithDaemon_ && mTCPWithDaemon_->isLinked(); }

void NuberoMonitorController::connectToDaemon() {
  MonitorDaemonLink::Options options;
  options.portFile = text::standardizePath(text::format(HVLocalizedString("TCPPortFile"), {"%@"}));
  // A new link replaces the old one, as a new socket did.
  mTCPWithDaemon_ = std::make_unique<MonitorDaemonLink>(options);
  connect(mTCPWithDaemon_.get(), &MonitorDaemonLink::linked, this, &NuberoMonitorController::onLinked);
  connect(mTCPWithDaemon_.get(), &MonitorDaemonLink::lost, this, &NuberoMonitorController::onLinkLost);
  connect(mTCPWithDaemon_.get(), &MonitorDaemonLink::received, this, &NuberoMonitorController::onFrame);
  mTCPWithDaemon_->start();
}

bool NuberoMonitorController::sendData(const Value& message, long) {
  return mTCPWithDaemon_ && mTCPWithDaemon_->send(message);
}

bool NuberoMonitorController::sendMessage(const std::string& type, const Value& data, long tag) {
  return sendData(Value::dictionary({{"type", type}, {"data", data}}), tag);
}

void NuberoMonitorController::onLinked() {
  HVLogger::logMonitorTrace("Linked to the daemon");
  connected_ = true;
  daemonRestarted_ = false;
  // A run the daemon no longer lists ended while the link was down (a restarted daemon runs
  // nothing of it); a job it still runs sets the window up again from its progress.
  if (scheduleBackupRunning() && !pendingRequest_ && !isScheduleBackupInProgress()) {
    resetSchedulerProgress();
    monitorLaunched_ = true;
  }
  Value ping = Value::dictionary({{"profileName", loggedInProfile_}, {"nuberoUserName", accountUser()}});
  if (Value running = takeInProgressForPing(); running.size() > 0) ping.set("inProgress", running);
  if (sendMessage("PingFromMonitor", ping, kPingTag)) ++pingsSent_;
  sendFullDiskAccess();
  resendPendingRequest();
  if (quota_ && statusMenu_ && statusMenu_->hasLastLoginDetails()) quota_->serviceStateChanged();
}

void NuberoMonitorController::onLinkLost() {
  HVLogger::logMonitorTrace("Link to the daemon lost; trying again");
  // The link tries again by itself; a request that went out unanswered is sent again then, and
  // fails when no answer comes in time either way.
  logViewerLinkLost();
  sayRunCannotBeFollowed();
  if (quota_ && statusMenu_ && statusMenu_->hasLastLoginDetails()) quota_->serviceStateChanged();
}

void NuberoMonitorController::onFrame(const Value& message) {
  ++framesReceived_;
  // The daemon made the account's notification folder before it answered on this link.
  if (!notificationObserver_) startNotificationObservers();
  if (message["type"].asString() == "operationProgress") {
    didReceiveIPCMessageOperationForProgress(message);
    return;
  }
  Value array = Value::array();
  for (const char* key : {"type", "data", "State", "UserName", "operation", "newOperation"}) {
    if (message.contains(key)) array.push_back(message[key]);
  }
  didReceiveIPCMessage(array);
}

void NuberoMonitorController::didReceiveIPCMessage(const Value& message) {
  if (message.size() < 2) return;
  const std::string translated = GetMessageforID(message.at(0).toString());
  if (translated == "Progress") return;
  int number = messageEnum(translated);
  Value payload = message.at(1);
  if (!payload.isDictionary() && message.size() == 4) {
    // A sync-program message: [text, number as decimal text, local name, peer name].
    const std::string second = message.at(1).toString();
    char* end = nullptr;
    const long value = std::strtol(second.c_str(), &end, 10);
    if (!second.empty() && *end == '\0') {
      number = static_cast<int>(value);
      payload = Value(translated);
    }
  }
  const bool dictionary = payload.isDictionary();
  switch (number) {
    case ipcCode(IPCMessageType::ShowDesktopNotification):
      if (!dictionary) return;
      mSessionLogScheduledBackup_ = payload["SessionLogPath"].toString();
      if (payload["ErrorMessage"].asString().find("Device deleted from account") != std::string::npos) {
        if (schedulerProgressWindow_) schedulerProgressWindow_->scheduleBackupRunning = false;
        nuberoDaemonTooltip_.clear();
        setStatusMenuToolTipWithMessage(nuberoDaemonTooltip_);
      }
      showDesktopNotification(payload);
      return;
    case ipcCode(IPCMessageType::SetToolTip):
      if (!dictionary) return;
      nuberoDaemonTooltip_ = payload["message"].asString();
      setStatusMenuToolTipWithMessage(nuberoDaemonTooltip_);
      return;
    case ipcCode(IPCMessageType::ScheduledBackupStatus):
      if (!dictionary) return;
      if (payload["message"].asString() == "Start") isOperationInProgress_ = true;
      else if (payload["message"].asString() == "Terminate") isOperationInProgress_ = false;
      return;
    case ipcCode(IPCMessageType::OpenWindowforUpgrade):
    case ipcCode(IPCMessageType::OpenWindowToViewFile):
      if (payload.isString()) openTarget(number, payload.asString());
      return;
    case ipcCode(IPCMessageType::SetPauseState):
      // Only for a scheduled job this monitor follows: the notice reaches every monitor, and a
      // request for a job of another account would go unanswered.
      if (!isSchedulePaused() && scheduleBackupRunning()) SCpauseresume(1);
      return;
    case ipcCode(IPCMessageType::SetResumeState):
      if (isSchedulePaused()) SCpauseresume(0);
      return;
    case ipcCode(IPCMessageType::ResetProfileUser):
      if (dictionary) profileUser_ = payload;
      return;
    case ipcCode(IPCMessageType::UpdateLoginItem):
      manageLaunchOnStartup();
      return;
    case ipcCode(IPCMessageType::FDAMessage):
      if (dictionary) checkDaemonFullDiskAccess(payload);
      return;
    case ipcCode(IPCMessageType::InProgressLog):
      receiveInProgressLog(payload);
      return;
    case ipcCode(IPCMessageType::SchedulesSwitch):
      if (dictionary && statusMenu_ && payload["profileName"].asString() == loggedInProfile_ && payload["enabled"].isBool())
        statusMenu_->schedulesSwitchAnswered(payload["enabled"].asBool(), payload["saved"].asBool(false));
      return;
    case ipcCode(IPCMessageType::RemoteManage):
      if (dictionary && remoteManageFromDaemon(payload)) return;
      if (receiveDeleteLog(payload)) return;
      if (dictionary && updateNoticeFromDaemon(payload)) return;
      // Its other channels' windows and switches are not part of this program yet: say so, once.
      if (unhandledTypesSeen_.insert(number).second) {
        HVLogger::logMonitorTrace(translated + " is not handled in this build");
      }
      return;
    case ipcCode(IPCMessageType::SetPermisson):
      // The desktop application asks again for what it may read.
      platform::notify::post({HVLocalizedString("gotPermissionInfo"), Value(), Value()});
      return;
    case ipcCode(IPCMessageType::logoutOnMachineDelete):
      // The machine is gone from the account: so is its sync.
      disableSync(false);
      return;
    default:
      if (payload.isString()) didReceiveSyncMessage(number, payload.asString());
      return;
  }
}

void NuberoMonitorController::openTarget(int number, const std::string& payload) {
  const std::optional<std::string> target = quotedTarget(payload);
  if (!target) return;
  QUrl url;
  if (number == ipcCode(IPCMessageType::OpenWindowforUpgrade)) {
    if (!DisplayController::isServiceLink(*target)) return;
    url = QUrl(QString::fromStdString(*target), QUrl::StrictMode);
  } else {
    const std::optional<std::string> file = fileInsideHome(*target, homeFolder());
    if (!file) return;
    url = QUrl::fromLocalFile(QString::fromStdString(*file));
  }
  opened_.push_back(url.toString().toStdString());
  // An argument list to the desktop's opener, never a shell.
  if (desktopOpener_) desktopOpener_(opened_.back());
  else QDesktopServices::openUrl(url);
}

std::string NuberoMonitorController::GetMessageforID(const std::string& textIn) const {
  const Value& table = messageTexts();
  std::string result;
  std::string suffix, resolved;
  for (const std::string& rawLine : text::split(textIn, "\n")) {
    std::string line = rawLine;
    if (line.find("::") != std::string::npos) {
      const std::vector<std::string> parts = text::split(line, "::");
      if (parts.size() >= 2) {
        suffix = parts[1];
        std::optional<Value> references = platform::plist::readFile(
            text::standardizePath(HVLocalizedString("SyncFolderReferenceInfoPath")));
        std::string user = accountUser();
        for (char& c : user) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        resolved = (references ? (*references)[user].asString() : std::string()) + suffix;
        line = parts[0];
      }
    }
    const std::vector<std::string> parts = text::split(line, "||");
    if (parts.size() >= 2 && parts.size() <= 5) {
      const std::string key = parts[0] + "-" + std::to_string(parts.size() - 1);
      if (!table.contains(key)) return textIn;
      std::vector<std::string> arguments(parts.begin() + 1, parts.end());
      result += text::format(table[key].asString() + "\n", arguments);
    } else {
      if (!table.contains(line)) return textIn;
      result += table[line].asString();
      if (textIn != "T1001") result += "\n";
    }
    if (!suffix.empty()) result += "::" + resolved;
  }
  return result;
}
