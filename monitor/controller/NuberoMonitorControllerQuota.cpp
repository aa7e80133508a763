// Quota, plan and the 10-second check.

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/http/ProxyController.h"
#include "platform/Text.h"
#include "monitor/notices/DisplayController.h"
#include "monitor/controller/NuberoMonitorController.h"
#include "monitor/tray/NuberoQuota.h"
#include "monitor/tray/NuberoStatusItem.h"
#include "monitor/tray/NuberoStatusMenu.h"
#include "schedule/NuberoScheduleItem.h"

void NuberoMonitorController::checkForTotalQuota() {
  if (quota_) quota_->checkForTotalQuota();
}

void NuberoMonitorController::getPlanForUser(const std::string& user) {
  if (quota_) quota_->getPlanForUser(user);
}

void NuberoMonitorController::createQuota() {
  if (quota_ || !statusItemController_) return;
  NuberoQuota::Context c;
  c.accountUser = [this] { return mUserDetails_ ? (*mUserDetails_)["NuberoUsername"].toString() : std::string(); };
  c.isScheduleBackupInProgress = [this] { return isScheduleBackupInProgress(); };
  c.enableDisableManageSubMenus = [this](bool enable) { enableDisableManageSubMenus(enable); };
  c.nextScheduledItemTime = [this]() -> std::optional<std::string> {
    std::optional<NuberoScheduleItem> next = nextScheduledItem();
    if (!next) return std::nullopt;
    return next->scheduleTimeString();
  };
  // Remote management, the cut-off and continuous protection are other parts of the monitor.
  c.afterQuotaCheck = [this] {
    if (statusMenu_) statusMenu_->displayScheduleDetails();
    refreshSwitches();
    ++quotaChecks_;
  };
  c.isSchedulePaused = [this] { return isSchedulePaused(); };
  c.serviceRunning = [this] { return isLinked(); };
  // The status window that shows the measurement is another part of the monitor: the last result
  // is kept for it (and for the test state).
  c.quotaCalculationDidFinish = [this](const platform::Value& output) {
    lastQuotaMeasurement_ = platform::Value::dictionary({{"ok", true}, {"output", output}});
    // The status window's spinner waits for this answer.
    if (displayController_) displayController_->QarnQuotaCalculationDidFinishSuccessfully(output);
  };
  c.quotaCalculationDidFail = [this](const std::string& error) {
    lastQuotaMeasurement_ = platform::Value::dictionary({{"ok", false}, {"error", error}});
    if (displayController_) displayController_->QarnQuotaCalculationDidFailWithError();
  };
  c.storagePort = [this] { return HVUtility::getQarnSrvPort(accountUser()); };
  c.proxyArgument = [] {
    return ProxyController::initWithProxyDetailsFilePath(platform::text::standardizePath(HVLocalizedString("ProxySetting"))).proxyArgument();
  };
  c.readPrivatePlist = [](const std::string& path) { return readLoginDetails(path); };
  c.showPopover = [this](const std::string& text) { showPopOverMessegeWithContent(text); };
  quota_ = std::make_unique<NuberoQuota>(*statusItemController_, c);
}
