#include "monitor/controller/RemoteManagementToggle.h"

#include "foundation/text/HVLocalizedString.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace text = platform::text;
namespace fileio = platform::fileio;
using platform::Value;

namespace {

constexpr int kRemoteManageTag = 310;
constexpr int kCdpTag = 320;
constexpr const char* kMobileOnly = "MobileOnly";
constexpr std::size_t kStateMaxBytes = 256 * 1024;

std::string homePath(const std::string& key) {
  std::string value = HVLocalizedString(key);
  if (value.find("%@") != std::string::npos) value = text::format(value, {platform::hostpaths::processHome()});
  return text::standardizePath(value);
}

Value readDictionary(const std::string& path) {
  if (path.empty() || !fileio::exists(path)) return Value::dictionary();
  const std::optional<std::string> bytes = fileio::readFile(path, kStateMaxBytes);
  std::optional<Value> v = bytes ? platform::plist::parse(*bytes) : std::nullopt;
  return v && v->isDictionary() ? *v : Value::dictionary();
}

void writeFlag(const std::string& path) {
  fileio::createDirectories(text::deletingLastPathComponent(path), 0700);
  fileio::atomicWrite(path, "", 0600);
}

void deleteFlag(const std::string& path) {
  if (fileio::exists(path)) fileio::removeFile(path);
}

}  // namespace

std::string RemoteManagementToggle::statePath() { return homePath("WebmanagementFilePath"); }
std::string RemoteManagementToggle::tempStatePath() { return homePath("WebmanagementFilePathTemp"); }
std::string RemoteManagementToggle::keepAlivePath() { return homePath("KeepAlive"); }
std::string RemoteManagementToggle::rsyncKeepAlivePath() { return homePath("RsyncKeepAlive"); }

std::string RemoteManagementToggle::disconnectedMarkerPath(const std::string& user) {
  if (!text::isSafePathComponent(user)) return {};
  return text::standardizePath(text::format(HVLocalizedString("UserDisconnectedInfoPath"), {user}));
}

std::string RemoteManagementToggle::cdpStatePath(const std::string& user) {
  if (!text::isSafePathComponent(user)) return {};
  return text::standardizePath(text::format(HVLocalizedString("CDPFilePath"), {user}));
}

bool RemoteManagementToggle::isMagicFileExists() { return fileio::exists(text::standardizePath(HVLocalizedString("MagicFile"))); }

bool RemoteManagementToggle::isQarn() const { return c_.isQarnUser && c_.isQarnUser(user()); }

std::string RemoteManagementToggle::plan() const { return c_.planType ? c_.planType(user()) : std::string(); }

std::optional<std::string> RemoteManagementToggle::stateOf(const std::string& u) const {
  const Value state = readDictionary(statePath());
  const Value& entry = state[u];
  if (!entry.isString()) return std::nullopt;
  return entry.asString();
}

void RemoteManagementToggle::showOff(QAction* it) {
  const bool qarn = isQarn();
  if (it) {
    it->setCheckable(!qarn);
    it->setChecked(false);
    if (qarn) it->setText(kEnableTitle);
  }
  deleteFlag(qarn ? keepAlivePath() : rsyncKeepAlivePath());
}

void RemoteManagementToggle::showOn(QAction* it) {
  const bool qarn = isQarn();
  if (it) {
    it->setCheckable(!qarn);
    it->setChecked(!qarn);
    if (qarn) it->setText(kDisableTitle);
  }
  writeFlag(qarn ? keepAlivePath() : rsyncKeepAlivePath());
}

void RemoteManagementToggle::send(bool on) {
  if (c_.sendEnableDisable) c_.sendEnableDisable(on);
}

std::optional<std::string> RemoteManagementToggle::setWebManagementState() {
  QAction* it = item(kRemoteManageTag);
  const std::optional<std::string> signedIn = c_.signedInUser ? c_.signedInUser() : std::nullopt;
  if (signedIn && !signedIn->empty()) {
    if (plan() == kMobileOnly) {
      if (it) it->setText(kEnableTitle);
      deleteFlag(keepAlivePath());
    } else if (it) {
      if (!isQarn()) it->setText(kRemoteManageTitle);
      it->setEnabled(true);
    }
    enableWebManagementForFirstTimeLoginforUser(*signedIn);
    return signedIn;
  }
  if (it) it->setEnabled(false);
  deleteFlag(keepAlivePath());
  deleteFlag(rsyncKeepAlivePath());
  return std::nullopt;
}

void RemoteManagementToggle::enableWebManagementForFirstTimeLoginforUser(const std::string& u) {
  Value state = readDictionary(statePath());
  if (state.contains(u)) return;
  state.set(u, "1");
  fileio::createDirectories(text::deletingLastPathComponent(statePath()), 0700);
  platform::plist::writeFile(statePath(), state, platform::plist::Format::Xml, 0600);
}

void RemoteManagementToggle::writeWebManagementState(bool on, const std::string& u) {
  Value state = readDictionary(statePath());
  state.set(u, on ? "1" : "0");
  fileio::createDirectories(text::deletingLastPathComponent(statePath()), 0700);
  platform::plist::writeFile(statePath(), state, platform::plist::Format::Xml, 0600);
}

bool RemoteManagementToggle::webManagementQuit(bool, bool launch) {
  const std::string u = user();
  if (fileio::exists(tempStatePath())) {
    const std::string userState = readDictionary(tempStatePath())[u]["User_State"].toString();
    if (userState == "3" || userState == "4") {
      writeWebManagementState(false, u);
      launch = false;
    } else if (userState == "2" && stateOf(u) == "1") {
      writeWebManagementState(false, u);
      if (c_.displayAlert)
        c_.displayAlert(text::format("Authentication failed. Login to %@ with your updated credentials.",
                                     {HVLocalizedString("ApplicationFullName")}));
      launch = false;
    }
  }
  return isQarn() || launch;
}

void RemoteManagementToggle::checkWebmanagementState() {
  const std::string u = user();
  QAction* it = item(kRemoteManageTag);
  const std::optional<std::string> state = stateOf(u);
  // A plan that may not use remote management ends off whatever the state file says.
  if (plan() == kMobileOnly) {
    showOff(it);
  } else if (!state) {
    webManagementQuit(true, false);
    showOff(it);
  } else if (*state == "1") {
    if (!webManagementQuit(false, true)) {
      showOff(it);
    } else if (!isMagicFileExists()) {
      const std::string marker = disconnectedMarkerPath(u);
      if (!isQarn() && !marker.empty() && fileio::exists(marker)) {
        if (it) {
          it->setCheckable(true);
          it->setChecked(true);
        }
      } else {
        showOn(it);
      }
    }
  } else if (*state == "0") {
    showOff(it);
  }
  if (QAction* cdp = item(kCdpTag)) {
    const Value file = readDictionary(cdpStatePath(u));
    cdp->setCheckable(true);
    cdp->setChecked(!u.empty() && file["Username"].toString() == u && file["Enabled"].toString() == "1");
  }
}

void RemoteManagementToggle::webManagement() {
  const std::string u = user();
  const std::string full = HVLocalizedString("ApplicationFullName");
  QAction* it = item(kRemoteManageTag);
  if (u.empty()) {
    if (c_.displayAlert) c_.displayAlert(text::format("Login to the %@ application and enable the Remote Manage feature.", {full}));
    return;
  }
  if (plan() == kMobileOnly) {
    showOff(it);
    if (c_.ask)
      c_.ask("Your current plan allows data backup only from mobiles. Upgrade your account to backup unlimited computers and "
             "devices.",
             "Upgrade", "Close", [this](bool upgrade) {
               if (upgrade && c_.openUpgradePage) c_.openUpgradePage();
             });
    return;
  }
  const bool on = it && ((it->text() != kEnableTitle && it->text() != kRemoteManageTitle) || it->isChecked());
  if (!on) {
    turnOn();
    return;
  }
  if (!c_.ask) return;
  c_.ask("Remote Manage helps you manage your backup set, schedule backups and view backup logs via a web browser. Do you "
         "want to disable this feature?",
         "No", "Yes", [this, u](bool no) {
           if (no) return;
           webManagementQuit(true, false);
           showOff(item(kRemoteManageTag));
           writeWebManagementState(false, u);
           send(false);
         });
}

void RemoteManagementToggle::turnOn() {
  const std::string u = user();
  QAction* it = item(kRemoteManageTag);
  if (!webManagementQuit(false, true)) {
    showOff(it);
    send(false);
    return;
  }
  auto enable = [this, u] {
    showOn(item(kRemoteManageTag));
    writeWebManagementState(true, u);
    send(true);
  };
  if (!isMagicFileExists()) {
    enable();
    return;
  }
  if (!c_.ask) return;
  c_.ask("THIS APPLICATION HAS BEEN CONFIGURED FOR INTERNAL SUPPORT USE.\nWould you like to enable Remote Manage in this "
         "machine?",
         "OK", "Cancel", [this, u, enable](bool ok) {
           if (ok) {
             enable();
             return;
           }
           showOff(item(kRemoteManageTag));
           writeWebManagementState(false, u);
           send(false);
         });
}

void RemoteManagementToggle::startStopFromDaemon(bool disable) {
  const std::string u = user();
  if (u.empty()) return;
  webManagementQuit(true, false);
  QAction* it = item(kRemoteManageTag);
  if (it) it->setText(disable ? kEnableTitle : kDisableTitle);
  if (disable) deleteFlag(keepAlivePath());
  else writeFlag(keepAlivePath());
  writeWebManagementState(!disable, u);
}
