// The link to the user's own sync program and the "Cloud Drive" submenu. Paths that come from
// the sync program's files are opened or revealed only as folders inside the user's home.

#include <QAction>
#include <QDesktopServices>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QUrl>

#include <cctype>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/text/HVLocalizedString.h"
#include "logging/HVLogger.h"
#include "monitor/ui/MonitorChoice.h"
#include "monitor/controller/RemoteManagementToggle.h"
#include "monitor/controller/ServiceWebPages.h"
#include "monitor/ui/AlertPaneWindowController.h"
#include "monitor/controller/NuberoMonitorController.h"
#include "monitor/links/SyncLink.h"
#include "monitor/notices/DisplayController.h"
#include "monitor/tray/NuberoQuota.h"
#include "monitor/tray/NuberoStatusItem.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/NotificationCenter.h"
#include "platform/Text.h"

using platform::Value;
namespace text = platform::text;
namespace fileio = platform::fileio;

namespace {

constexpr std::size_t kStatusTitleLength = 35;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string keyPath(const char* key) { return text::standardizePath(HVLocalizedString(key)); }

// Owner-only, folders made as needed; written aside and renamed into place.
bool writePlist(const std::string& path, const Value& v) {
  fileio::createDirectories(text::deletingLastPathComponent(path), 0700);
  return platform::plist::writeFile(path, v, platform::plist::Format::Xml, 0600);
}

bool writeText(const std::string& path, const std::string& bytes) {
  platform::safefile::WriteOptions options;
  options.mode = 0600;
  options.makeFolders = true;
  options.plainFileOnly = true;
  return platform::safefile::writeAtomically(path, bytes, options);
}

Value readDictionary(const std::string& path) {
  std::optional<Value> v = platform::plist::readFile(path);
  return v && v->isDictionary() ? *v : Value::dictionary();
}

// The canonical folder when `path` is a folder inside `home` (the home itself included).
std::optional<std::string> folderInsideHome(const std::string& path, const std::string& home) {
  if (path.empty() || path.front() != '/' || home.empty()) return std::nullopt;
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  const std::filesystem::path root = std::filesystem::canonical(home, error);
  if (error || !std::filesystem::is_directory(canonical, error)) return std::nullopt;
  if (!text::isPathAtOrBelow(canonical.string(), root.string())) return std::nullopt;
  return canonical.string();
}

constexpr std::size_t kRequestMaxBytes = 64 * 1024;

// A request file of the sync program: it holds a password, so it is taken only when it is a plain
// file of this user that nobody else can read, and it never stays behind.
std::optional<Value> takeRequestFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  std::string bytes;
  bool taken = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0600 &&
        static_cast<std::size_t>(st.st_size) <= kRequestMaxBytes) {
      bytes.resize(static_cast<std::size_t>(st.st_size));
      taken = ::read(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    } else {
      HVLogger::logMonitorTrace("Sync request refused: not the user's own private file");
    }
    ::close(fd);
  }
  ::unlink(path.c_str());
  if (!taken) return std::nullopt;
  std::optional<Value> request = platform::plist::parse(bytes);
  if (!request || !request->isArray()) return std::nullopt;
  return request;
}

}  // namespace

void NuberoMonitorController::startSyncRequestWatcher() {
  if (syncRequestTimer_) return;
  syncRequestTimer_ = std::make_unique<QTimer>();
  connect(syncRequestTimer_.get(), &QTimer::timeout, this, [this] { shareFolderOrOpenWebsiteForsync(); });
  syncRequestTimer_->start(3000);
  shareFolderOrOpenWebsiteForsync();
}

void NuberoMonitorController::shareFolderOrOpenWebsiteForsync() {
  createWebPages();
  const std::string home = homeFolder();
  const std::string sharePath = text::standardizePath(text::format(HVLocalizedString("SyncShareDetails"), {home}));
  const std::string browsePath = text::standardizePath(text::format(HVLocalizedString("SyncOpenWebsiteDetails"), {home}));
  // A disconnected account that keeps no sign-in gets the site, never a token.
  const std::optional<Value> details = readLoginDetails(pathForApplicationFile(kLastUserLoginDetails));
  if (details && (*details)["RememberDetails"].toInt() == 0) {
    const std::string marker = RemoteManagementToggle::disconnectedMarkerPath((*details)["NuberoUsername"].toString());
    if (!marker.empty() && fileio::exists(marker) && (fileio::exists(sharePath) || fileio::exists(browsePath))) {
      fileio::removeFile(sharePath);
      fileio::removeFile(browsePath);
      const std::string site = ServiceWebPages::publicSite();
      opened_.push_back(site);
      if (desktopOpener_) desktopOpener_(site);
      else QDesktopServices::openUrl(QUrl(QString::fromStdString(site), QUrl::StrictMode));
      return;
    }
  }
  auto entry = [](const Value& v, std::size_t i) { return i < v.size() ? v.at(i).toString() : std::string(); };
  // One request at a time: a share, then a browse request, each on its own pass.
  if (std::optional<Value> share = takeRequestFile(sharePath)) {
    const bool folder = share->size() > 3 && share->at(3).toBool();
    webPages_->syncTokenPage(entry(*share, 0), entry(*share, 1), "share", folder ? "folderPaths" : "filePaths", entry(*share, 2));
    return;
  }
  if (std::optional<Value> browse = takeRequestFile(browsePath)) {
    webPages_->syncTokenPage(entry(*browse, 0), entry(*browse, 1), "browseFolder", "folderPaths", entry(*browse, 2));
  }
}

void NuberoMonitorController::enableNuberoSync() {
  const std::string user = lower(accountUser());
  if (user.empty()) return;
  makePushNoteController();
  mIsSyncEnabled_ = true;
  // The tooltip shows the sync program's texts only while the status item knows sync is on.
  if (statusItemController_) statusItemController_->mIsSyncEnabled = true;
  const std::string statePath = keyPath("SyncStateFilePath");
  if (std::optional<Value> state = platform::plist::readFile(statePath); state && state->isDictionary() && state->contains(user)) {
    state->set(user, true);
    writePlist(statePath, *state);
  }
  const std::string logged = keyPath("LoggedSyncDetailsUserPath");
  const std::string perUser = text::standardizePath(text::format(HVLocalizedString("SyncDetailsUserPath"), {homeFolder(), user}));
  if (!fileio::exists(logged)) {
    if (std::optional<Value> details = platform::plist::readFile(perUser); details && details->isDictionary())
      writePlist(logged, *details);
  }
  // A new module replaces the old one, which says nothing more.
  mIPCWithSyncDaemon_.reset();
  mIPCWithSyncDaemon_ = std::make_unique<MessageSendingModule>();
  mIPCWithSyncDaemon_->setDelegate([this](const Value& message) { didReceiveIPCMessage(message); });
  mIPCWithSyncDaemon_->setupConnection(MessageSendingModule::monitorName(), MessageSendingModule::peerName());
  mIPCWithSyncDaemon_->sendIPCMessage("", 510);

  if (QAction* item = menuItemWithTag(kTagCloudDrive)) {
    item->setVisible(true);
    const QList<QAction*> actions = mainMenu_->actions();
    const qsizetype at = actions.indexOf(item);
    if (at >= 0 && at + 1 < actions.size()) actions[at + 1]->setVisible(true);
  } else if (!isThinClient_ && mainMenu_) {
    auto* menu = new QMenu(QString::fromStdString("Cloud Drive"), mainMenu_);
    cloudDriveMenu_ = menu;
    QAction* folder = menu->addAction(QString::fromStdString(HVLocalizedString("My Cloud Drive folder")));
    // Bold in the menu's own size: a fixed point size stands out of a desktop's menu font.
    QFont bold = menu->font();
    bold.setBold(true);
    folder->setFont(bold);
    folder->setToolTip(QString::fromStdString(HVLocalizedString("View your Cloud Drive folder")));
    connect(folder, &QAction::triggered, this, [this] { openNuberoSyncFolder(); });
    QAction* pause = menu->addAction(QString("Pause"));
    pause->setData(kTagPauseResumeSync);
    pause->setObjectName("pauseResumeSync");
    // Decides from the untranslated word the title stands for.
    connect(pause, &QAction::triggered, this, [this, pause] { pauseResumeSync(pause->property("word").toString().toStdString()); });
    QAction* recent = menu->addAction(QString::fromStdString(HVLocalizedString("Recently modified items")));
    recent->setObjectName("recentlyModified");
    recent->setToolTip(QString::fromStdString(HVLocalizedString("View files that have been recently modified")));
    recent->setMenu(new QMenu(menu));
    QAction* status = menu->addAction("Sync Status");
    status->setData(kTagSyncStatus);
    QAction* stop = menu->addAction(QString::fromStdString(HVLocalizedString("Stop sync")));
    stop->setObjectName("stopSync");
    stop->setToolTip(QString::fromStdString(HVLocalizedString("Stop sync to terminate file synchronization")));
    connect(stop, &QAction::triggered, this, [this] { disableSync(true); });
    menu->setToolTipsVisible(true);
    QAction* cloud = menu->menuAction();
    cloud->setData(kTagCloudDrive);
    const QList<QAction*> actions = mainMenu_->actions();
    qsizetype at = actions.size();
    for (qsizetype i = 0; i < actions.size(); ++i)
      if (actions[i]->data().toInt() == kTagRemoteManage) at = std::min(i + 2, actions.size());
    QAction* before = at < actions.size() ? actions[at] : nullptr;
    mainMenu_->insertAction(before, cloud);
    mainMenu_->insertSeparator(before);
    connect(mainMenu_, &QMenu::aboutToShow, this, [this] {
      if (mIsSyncEnabled_) updateSyncMenu();
    });
  }
  const std::string keepAlive = keyPath("KeepSDAlive");
  if (!fileio::exists(keepAlive)) writeText(keepAlive, "");
  recentlyModifiedItems();
  if (!isThinClient_) showOrHideSyncStatusMenu();
  updatePauseResumeSyncMenu();
}

void NuberoMonitorController::disableSync(bool fromMenu) {
  const std::optional<Value> details = readLoginDetails(pathForApplicationFile(kLastUserLoginDetails));
  const std::string user = details ? (*details)["NuberoUsername"].asString() : std::string();
  auto proceed = [this, fromMenu, user] {
    if (fromMenu || user.empty()) postSyncNotification("disablingSyncFromMonitor");
    HVLogger::logMonitorTrace("Disabling sync for the user " + user);
    fileio::removeFile(keyPath("LoggedSyncDetailsUserPath"));
    fileio::removeFile(text::standardizePath(text::format(HVLocalizedString("SyncStatusMessagePath"), {user})));
    // The status window drops its sync section.
    notificationDisplayController()->displayDesktopNotfn(
        false, quota_ && quota_->mIsBusinessUser, Value::dictionary({{"SyncStatus", "DisableSync"}, {"ShouldForceHide", "YES"}}));
    // The sync program learns which account stopped, never its login details.
    if (mIPCWithSyncDaemon_) mIPCWithSyncDaemon_->sendIPCMessage(user, 506);
    const std::string statePath = keyPath("SyncStateFilePath");
    if (std::optional<Value> state = platform::plist::readFile(statePath); state && state->isDictionary() && state->contains(lower(user))) {
      state->set(lower(user), false);
      writePlist(statePath, *state);
    }
    mIsSyncEnabled_ = false;
    if (statusItemController_) statusItemController_->mIsSyncEnabled = false;
    syncDaemonTooltip_.clear();
    setStatusMenuToolTipWithMessage(std::nullopt);
    setStatusMenuIconForState(0);
    if (QAction* item = menuItemWithTag(kTagCloudDrive)) {
      item->setVisible(false);
      const QList<QAction*> actions = mainMenu_->actions();
      const qsizetype at = actions.indexOf(item);
      if (at >= 0 && at + 1 < actions.size()) actions[at + 1]->setVisible(false);
    }
    syncNoticePath_.clear();
    // Released once this call is over (it may come from the link's own reading); queued
    // messages, 506 included, still go out.
    if (mIPCWithSyncDaemon_) mIPCWithSyncDaemon_.release()->deleteLater();
  };
  if (!fromMenu || user.empty()) {
    proceed();
    return;
  }
  auto answered = [proceed](bool yes) {
    if (yes) proceed();
  };
  if (askStopSync_) {
    askStopSync_(answered);
    return;
  }
  AlertPaneWindowController* box = askChoice(HVLocalizedString(HVLocalizedString(
                                   "If you stop sync, your files will no longer be in sync with the linked computers. Do you wish to proceed?")),
                               "Yes", "No", answered);
  if (box) box->setObjectName("stopSyncQuestion");
}

void NuberoMonitorController::postSyncNotification(const std::string& key) {
  // For the account's desktop application, under the key table's name.
  platform::notify::post({HVLocalizedString(key), Value(), Value()});
  syncNotifications_.push_back(key);
}

void NuberoMonitorController::enableDisbleSync(const std::string& operation) {
  if (operation == "EnableSync") enableNuberoSync();
  else disableSync(false);
}

void NuberoMonitorController::recalQuotaForSync() {
  if (mIPCWithSyncDaemon_) mIPCWithSyncDaemon_->sendIPCMessage("SyncRecalculateQuota", 508);
}

void NuberoMonitorController::selectiveSyncPlistModified() {
  if (mIPCWithSyncDaemon_) mIPCWithSyncDaemon_->sendIPCMessage("", 513);
}

bool NuberoMonitorController::didReceiveSyncMessage(int number, const std::string& text) {
  switch (number) {
    case 500:
      syncDaemonTooltip_ = text;
      setStatusMenuToolTipWithMessage(nuberoDaemonTooltip_, syncDaemonTooltip_);
      return true;
    case 501: {
      const std::string path = pathForApplicationFile(kInProcessState);
      HVLogger::logMonitorTrace("Notify path:" + path);
      const std::optional<Value> state = platform::plist::readFile(path);
      if (state && (*state)["Notify"].toString() == "0") {
        HVLogger::logMonitorTrace("Notify value == 0");
        return true;
      }
      HVLogger::logMonitorTrace("Notify value == 1");
      HVLogger::logMonitorTrace("Notification message received");
      showDesktopPushNotification(text);
      return true;
    }
    case 503: updatePauseResumeSyncMenu(); return true;
    case 504:
    case 505:
      if (statusItemController_) statusItemController_->isSyncQuotaFull = number == 505;
      setStatusMenuToolTipWithMessage(nuberoDaemonTooltip_, syncDaemonTooltip_);
      return true;
    case 507: unlinkSync(); return true;
    case 508:
      HVLogger::logMonitorTrace("ReCalQuotaForSync message received");
      postSyncNotification("RecalQuotaForSyncDone");
      return true;
    case 509: syncPasswordChanged(); return true;
    case 511: postSyncNotification("EnableModifyButtonToChooseThePath"); return true;
    case 512:
      disableSync(false);
      postSyncNotification("syncFolderDeleted");
      return true;
    case 514: postSyncNotification("updateSelectiveSyncUI"); return true;
    case 515:
      if (mIPCWithSyncDaemon_) mIPCWithSyncDaemon_->sendIPCMessage("", 515);
      return true;
    case 516:
      HVLogger::logMonitorTrace("Re-initialization completed");
      if (cloudDriveMenu_) {
        for (QAction* a : cloudDriveMenu_->actions())
          if (a->text() == "Re-initialize") a->setEnabled(true);
      }
      return true;
    case 5000: pauseResumeSync(std::nullopt); return true;
    default: return false;
  }
}

void NuberoMonitorController::pauseResumeSync(const std::optional<std::string>& title) {
  const std::string logged = keyPath("LoggedSyncDetailsUserPath");
  std::optional<Value> details = platform::plist::readFile(logged);
  if (details && !details->isDictionary()) details.reset();
  const std::string perUser = text::standardizePath(text::format(HVLocalizedString("SyncDetailsUserPath"), {homeFolder(), lower(accountUser())}));
  const bool paused = details && (*details)["Pause"].toBool();
  const std::string decision = title ? *title : (paused ? "Resume" : "Pause");
  auto writeBoth = [&](const char* value) {
    if (!details) return;  // nothing to write without the file
    details->set("Pause", value);
    writePlist(logged, *details);
    writePlist(perUser, *details);
  };
  if (decision == "Pause") {
    setStatusMenuToolTipWithMessage(nuberoDaemonTooltip_, std::string("Paused"));
    if (mIPCWithSyncDaemon_) mIPCWithSyncDaemon_->sendIPCMessage("Pause Sync", 502);
    writeBoth("1");
  } else {
    writeBoth("0");
    setStatusMenuToolTipWithMessage(nuberoDaemonTooltip_, syncDaemonTooltip_);
    if (mIPCWithSyncDaemon_) mIPCWithSyncDaemon_->sendIPCMessage("Resume Sync", 503);
  }
  updatePauseResumeSyncMenu();
}

void NuberoMonitorController::updatePauseResumeSyncMenu() {
  if (!cloudDriveMenu_) return;
  QAction* item = nullptr;
  for (QAction* a : cloudDriveMenu_->actions())
    if (a->data().toInt() == kTagPauseResumeSync) item = a;
  if (!item) return;
  const bool paused = readDictionary(keyPath("LoggedSyncDetailsUserPath"))["Pause"].toBool();
  const char* word = paused ? "Resume" : "Pause";
  item->setProperty("word", QString(word));
  item->setText(QString(word));
  QFont font = cloudDriveMenu_ ? cloudDriveMenu_->font() : item->font();
  font.setBold(paused);
  item->setFont(font);
  item->setToolTip(QString::fromStdString(HVLocalizedString(paused ? "Sync files with linked devices" : "Halt the Sync operations")));
}

void NuberoMonitorController::recentlyModifiedItems() {
  if (!cloudDriveMenu_) return;
  QAction* item = cloudDriveMenu_->findChild<QAction*>("recentlyModified", Qt::FindDirectChildrenOnly);
  if (!item) {
    for (QAction* a : cloudDriveMenu_->actions())
      if (a->objectName() == "recentlyModified") item = a;
  }
  if (!item) return;
  const std::string user = lower(accountUser());
  const std::string folder = readDictionary(keyPath("SyncFolderReferenceInfoPath"))[user].asString();
  const std::string listPath =
      text::standardizePath(text::format(HVLocalizedString("SyncRecentlyModifiedFileInfoPath"), {homeFolder(), user}));
  const std::optional<Value> list = platform::plist::readFile(listPath);
  if (!list || !list->isArray()) {
    item->setVisible(false);
    return;
  }
  QMenu* submenu = item->menu();
  submenu->clear();
  submenu->setToolTipsVisible(true);
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Value& entry = list->at(i);
    const std::string name = entry["filename"].asString();
    const std::string operation = entry["operation"].asString();
    if (name.empty()) continue;
    QAction* file = submenu->addAction(QString::fromStdString(text::lastPathComponent(name) + operation));
    // The folder and the name are joined with one separator.
    const std::string full = text::appendingPathComponent(folder, name);
    file->setToolTip(QString::fromStdString(full));
    if (operation.find("Delete") != std::string::npos) file->setEnabled(false);
    else connect(file, &QAction::triggered, this, [this, full] { openRecentModifiedFile(full); });
  }
  item->setVisible(true);
}

void NuberoMonitorController::openRecentModifiedFile(const std::string& path) {
  // Revealed as the folder that holds it, so nothing the sync program names is ever run.
  const std::optional<std::string> folder = folderInsideHome(text::deletingLastPathComponent(path), homeFolder());
  if (!folder) return;
  const QUrl url = QUrl::fromLocalFile(QString::fromStdString(*folder));
  opened_.push_back(url.toString().toStdString());
  if (desktopOpener_) desktopOpener_(opened_.back());
  else QDesktopServices::openUrl(url);
}

void NuberoMonitorController::openNuberoSyncFolder() {
  const std::string folder = readDictionary(keyPath("SyncFolderReferenceInfoPath"))[lower(accountUser())].asString();
  const std::optional<std::string> inside = folderInsideHome(folder, homeFolder());
  if (!inside) return;
  const QUrl url = QUrl::fromLocalFile(QString::fromStdString(*inside));
  opened_.push_back(url.toString().toStdString());
  if (desktopOpener_) desktopOpener_(opened_.back());
  else QDesktopServices::openUrl(url);
}

void NuberoMonitorController::showOrHideSyncStatusMenu() {
  if (!cloudDriveMenu_) return;
  QAction* item = nullptr;
  for (QAction* a : cloudDriveMenu_->actions())
    if (a->data().toInt() == kTagSyncStatus) item = a;
  if (!item) return;
  const std::string first = text::split(syncDaemonTooltip_, "\n").empty() ? std::string() : text::split(syncDaemonTooltip_, "\n").front();
  if (first.empty() || first == HVLocalizedString("All files are up to date") || first == "Paused") {
    item->setVisible(false);
    return;
  }
  item->setText(QString::fromStdString(first.size() > kStatusTitleLength ? first.substr(0, kStatusTitleLength) + "..." : first));
  item->setVisible(true);
}

void NuberoMonitorController::updateSyncMenu() {
  recentlyModifiedItems();
  showOrHideSyncStatusMenu();
}

void NuberoMonitorController::reInitializeSync() {
  HVLogger::logMonitorTrace("Re-initializing sync for the user " + accountUser());
  if (cloudDriveMenu_) {
    for (QAction* a : cloudDriveMenu_->actions())
      if (a->text() == "Re-initialize") a->setEnabled(false);
  }
  if (mIPCWithSyncDaemon_) mIPCWithSyncDaemon_->sendIPCMessage("Reinitialization Start", 517);
  setStatusMenuToolTipWithMessage(nuberoDaemonTooltip_, std::string("Re-initializing"));
  const std::string logged = keyPath("LoggedSyncDetailsUserPath");
  if (std::optional<Value> details = platform::plist::readFile(logged); details && details->isDictionary()) {
    details->set("Re-initialize", true);
    writePlist(logged, *details);
  }
}

void NuberoMonitorController::unlinkSync() {
  const std::string user = accountUser();
  HVLogger::logMonitorTrace("Unlinking sync for the user " + user);
  const std::string path = keyPath("SyncUnlinkInfoPath");
  Value file = readDictionary(path);
  file.set(lower(user), true);
  writePlist(path, file);
  disableSync(false);
}

void NuberoMonitorController::syncPasswordChanged() {
  const std::string user = accountUser();
  HVLogger::logMonitorTrace("Disabling sync for the user " + user + " due to password change in " + HVLocalizedString("ApplicationFullName"));
  const std::string path = keyPath("SyncPasswordChangeInfoPath");
  Value file = readDictionary(path);
  file.set(lower(user), true);
  writePlist(path, file);
  disableSync(false);
}

void NuberoMonitorController::showDesktopPushNotification(const std::string& message) {
  const std::vector<std::string> parts = text::split(message, "::");
  if (parts.size() >= 2) {
    // Only a folder of the user's own home becomes the notice's clickable place.
    const std::optional<std::string> folder = folderInsideHome(parts[1], homeFolder());
    syncNoticePath_ = folder ? *folder : std::string();
  }
  const std::string shown = parts.empty() ? message : parts[0];
  syncNotices_.push_back(shown);
  if (pushNotes_) {
    // The note window shows it; its link is the folder checked above.
    showPushNote(syncNoticePath_.empty() || parts.size() < 2 ? shown : shown + "::" + syncNoticePath_);
    return;
  }
  if (mStatusItem_) mStatusItem_->showMessage("NuberoSync", QString::fromStdString(shown));
}

void NuberoMonitorController::writeSyncStatusForScheduler(const std::string& status) {
  const std::optional<Value> details = readLoginDetails(pathForApplicationFile(kLastUserLoginDetails));
  const std::string user = details ? (*details)["NuberoUsername"].asString() : std::string();
  if (user.empty()) return;
  writeText(text::standardizePath(text::format(HVLocalizedString("SyncStatusMessagePath"), {user})), status);
}

void NuberoMonitorController::addSyncControlState(Value& state) const {
  Value sync = Value::dictionary();
  sync.set("enabled", mIsSyncEnabled_);
  sync.set("linkName", mIPCWithSyncDaemon_ ? mIPCWithSyncDaemon_->getLocalHost() : std::string());
  sync.set("listening", mIPCWithSyncDaemon_ && mIPCWithSyncDaemon_->listening());
  sync.set("refusedPeers", mIPCWithSyncDaemon_ ? mIPCWithSyncDaemon_->refusedPeers() : 0);
  Value items = Value::array();
  if (cloudDriveMenu_) {
    for (QAction* a : cloudDriveMenu_->actions()) {
      if (a->isSeparator()) continue;
      items.push_back(Value::dictionary({{"title", a->text().toStdString()}, {"visible", a->isVisible()}, {"enabled", a->isEnabled()}}));
    }
  }
  sync.set("items", items);
  Value notices = Value::array();
  for (const std::string& n : syncNotices_) notices.push_back(n);
  sync.set("notices", notices);
  sync.set("noticePath", syncNoticePath_);
  Value posted = Value::array();
  for (const std::string& n : syncNotifications_) posted.push_back(n);
  sync.set("notifications", posted);
  state.set("sync", sync);
}
