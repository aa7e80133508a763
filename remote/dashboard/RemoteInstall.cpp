// Software-update requests from the dashboard and the administrator: accepted once per identity
// number, matched against this machine, and handed to the monitor.

#include <algorithm>

#include "foundation/accounts/DesktopAccountFolder.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "platform/Json.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "remote/store/PersistentStorageReadWrite.h"
#include "remote/store/StoreFiles.h"
#include "remote/store/XmlItem.h"

namespace remote {

namespace text = platform::text;
using platform::Value;
using storefiles::remoteTrace;

bool persistentStorageReadWrite::shouldAcceptAdminInstallChangesforidNum(std::int64_t idNum, const std::string& parent) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const std::string path = text::standardizePath(HVLocalizedString("AdminRemoteInstallDetails"));
  const storefiles::PlistRead file = storefiles::readDictionary(path);
  if (file.state == storefiles::Read::Unreadable) return false;
  Value details = file.state == storefiles::Read::Ok ? file.value : Value::dictionary();
  if (details.contains(parent) && Value(details[parent].toString()).toInt() >= idNum) return false;
  details[parent] = std::to_string(idNum);
  return storefiles::writeOwnerOnly(path, details);
}

void persistentStorageReadWrite::remoteInstallFromAdmin(const std::string& line, const std::string& parent) {
  if (line.empty()) return;
  const std::optional<Value> item = xmlitem::firstElementAttributes(line);
  if (!item) return;
  if (shouldAcceptAdminInstallChangesforidNum((*item)["id"].toInt(), parent)) installNuberoFromParentAccount(parent);
}

void persistentStorageReadWrite::installNuberoFromParentAccount(const std::string& parent) {
  remoteTrace(text::format("Installing app from admin propagation for parent account : %@", {parent}));
  executeInstallOperation("");
}

// The one road of a software update asked for remotely, whoever asks (a dashboard command, a
// propagated policy, the administrator): the monitor is asked, or finds its marker when it
// starts, and leaves its install request for the daemon, whose update check fetches the setup
// over HTTPS, checks it against the deployment's digest and installs it from root's own folder.
// Nothing on this road downloads or runs anything itself.
void persistentStorageReadWrite::executeInstallOperation(const std::string& profile) {
  const auto d = delegate();
  const std::string target = profile.empty() ? d->consoleUserName() : profile;
  if (d->isMonitorRunningForConsoleUser()) {
    remoteTrace("Software Update Intsall the new update available");
    const Value data =
        Value::dictionary({{"profile", target}, {"ChannelType", "remoteInstall"}, {"opType", "remoteInstall"}});
    d->sendToMonitor(Value::dictionary({{"type", "RemoteManage"}, {"data", data}}), 1, target);
    return;
  }
  remoteTrace("Software Update Intsall the newupdate available");
  // In the account's own folder, for its monitor alone, which consumes it.
  if (!DesktopAccountFolder::write(target, "remoteInstall", "remoteInstall"))
    remoteTrace("Software Update marker not written for " + target);
  if (!d->launchMonitorForConsoleUser()) remoteTrace("Software Update monitor not started: the marker waits for its next start");
}

bool persistentStorageReadWrite::processMachineInfoForInstall(const Value& config, const std::string& profile) {
  bool ran = false;
  if (config.contains("value") && config["value"].toInt() == 1) {
    if (config.contains("machines")) {
      std::vector<std::string> list;
      const std::string machines = config["machines"].toString();
      std::size_t start = 0;
      while (start <= machines.size()) {
        const std::size_t c = std::min(machines.find(',', start), machines.size());
        list.push_back(machines.substr(start, c - start));
        start = c + 1;
      }
      const std::string name = HVUtility::machineIDForRemoteMange().value_or("") + "_" + HVUtility::machineName();
      if (std::find(list.begin(), list.end(), name) != list.end()) {
        remoteTrace("Prop:Software update machine macth found");
        executeInstallOperation(profile);
        ran = true;
      } else {
        remoteTrace(text::format("Prop:Software Update machinelist:%@", {machines}));
        remoteTrace(text::format("Prop: Software Update machineunique name:%@", {name}));
      }
    } else {
      remoteTrace("Prop: software update machine list not found");
    }
  } else if (config.contains("install")) {
    remoteTrace("Prop:Machine Install found");
    executeInstallOperation(profile);
    ran = true;
  } else {
    remoteTrace("Prop: software update value not found");
  }
  if (!ran) remoteTrace(text::format("Prop:Software Update infoDictionary :%@", {platform::json::serialize(config)}));
  return ran;
}

}  // namespace remote
