// Software-update requests from the dashboard and the administrator: accepted once per identity
// number, matched against this machine, and handed to the monitor.

#include <algorithm>

#include "foundation/HVLocalizedString.h"
#include "foundation/HVUtility.h"
#include "platform/Json.h"
#include "platform/Text.h"
#include "remote/PersistentStorageReadWrite.h"
#include "remote/StoreFiles.h"
#include "remote/XmlItem.h"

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
  executeInstallOperation();
}

void persistentStorageReadWrite::executeInstallOperation() {
  const auto d = delegate();
  if (d->isMonitorRunningForConsoleUser()) {
    remoteTrace("Prop:Software Update Intsall the new update available");
    const Value data = Value::dictionary({{"profile", d->consoleUserName()},
                                          {"ChannelType", "remoteInstall"},
                                          {"opType", "remoteInstall"}});
    d->sendToMonitor(Value::dictionary({{"type", "RemoteManage"}, {"data", data}}), 1, d->consoleUserName());
    return;
  }
  remoteTrace("Prop:Software Update Intsall the newupdate available");
  const std::string marker =
      text::appendingPathComponent(text::standardizePath(HVLocalizedString("ApplicationRootFolderPath")), "remoteInstall");
  storefiles::writeOwnerOnlyText(marker, "remoteInstall");
  d->launchMonitorForConsoleUser();
}

bool persistentStorageReadWrite::processMachineInfoForInstall(const Value& config) {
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
        executeInstallOperation();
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
    executeInstallOperation();
    ran = true;
  } else {
    remoteTrace("Prop: software update value not found");
  }
  if (!ran) remoteTrace(text::format("Prop:Software Update infoDictionary :%@", {platform::json::serialize(config)}));
  return ran;
}

}  // namespace remote
