// The daemon's notices about a software update. The monitor installs nothing: the daemon fetches
// and checks the setup and says how it went.

#include "foundation/HVLocalizedString.h"
#include "monitor/NuberoMonitorController.h"
#include "platform/FileIO.h"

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

void NuberoMonitorController::addUpdateControlState(Value& state) const {
  state.set("update", Value::dictionary({{"failedNotices", updateFailedNotices_}}));
}
