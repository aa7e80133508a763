#include "monitor/NuberoQuota.h"

#include <cmath>

#include "foundation/HVLocalizedString.h"
#include "foundation/HVUtility.h"
#include "foundation/QuotaDetailsFile.h"
#include "monitor/MonitorIcons.h"
#include "monitor/NuberoStatusItem.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

using platform::Value;
namespace text = platform::text;
namespace fileio = platform::fileio;

namespace {

constexpr double kBytesPerMegabyte = 1048576.0;

std::string readText(const std::string& key, const std::string& user) {
  if (!text::isSafePathComponent(user)) return {};
  return text::trim(fileio::readFile(text::standardizePath(text::format(HVLocalizedString(key), {user})), 4096).value_or(""));
}

std::string sizeText(double megabytes) {
  return HVUtility::quotaUsedFormatedSizeAsString(static_cast<std::uint64_t>(std::llround(megabytes * kBytesPerMegabyte)));
}

}  // namespace

NuberoQuota::NuberoQuota(NuberoStatusItem& statusItem, Context context, QObject* parent)
    : QObject(parent), mStatusItem(statusItem), mContext(std::move(context)) {
  mCheckTimer.setInterval(10000);
  connect(&mCheckTimer, &QTimer::timeout, this, &NuberoQuota::checkForTotalQuota);
}

void NuberoQuota::startTimer() { mCheckTimer.start(); }

// ---- the record ------------------------------------------------------------------------------

Value NuberoQuota::getQuotaDetailsForUser(const std::string& user) { return QuotaDetailsFile::getQuotaDetailsForUser(user); }

bool NuberoQuota::hasQuotaRecord(const std::string& user) {
  const std::string path = QuotaDetailsFile::pathForUser(user);
  return !path.empty() && fileio::exists(path);
}

std::optional<long long> NuberoQuota::remainingQuota(const std::string& user) {
  if (!hasQuotaRecord(user)) return std::nullopt;
  const Value quota = getQuotaDetailsForUser(user);
  const double total = quota["TOTALQUOTASIZE"].asReal();
  const double used = quota["USEDQUOTASIZE"].asReal();
  if (!(total > 0)) return std::nullopt;  // no measurement stored (plain 0, "0" or a scrambled 0)
  return std::llround(total - used);
}

std::optional<long long> NuberoQuota::percentage(double usedBytes, double totalBytes) {
  if (!(totalBytes > 0)) return std::nullopt;
  return std::llround(usedBytes * 100.0 / totalBytes);
}

// ---- plan ------------------------------------------------------------------------------------

void NuberoQuota::getPlanForUser(const std::string& user) {
  mIsBusinessUser = mIsPersonalUser = mIsUnlimitedUser = false;
  const std::string plan = readText("AccountPlanFilePath", user);
  const std::string type = readText("AccountTypeFilePath", user);
  if (plan == "Business" || type == "true" || plan == "PAID") mIsBusinessUser = true;
  else if (plan == "Personal") mIsPersonalUser = true;
  if (text::isSafePathComponent(user)) {
    std::optional<Value> info = platform::plist::readFile(text::standardizePath(text::format(HVLocalizedString("UserInfoPath"), {user})));
    mIsUnlimitedUser = info && (*info)["plan_type"].toString() == "Unlimited";
  }
}

// ---- details ---------------------------------------------------------------------------------

Value NuberoQuota::constructDetailsforDesktopNotificationWindowForUser(const std::string& user) {
  getPlanForUser(user);
  const Value quota = getQuotaDetailsForUser(user);
  const double total = quota["TOTALQUOTASIZE"].asReal();
  const double used = quota["USEDQUOTASIZE"].asReal();
  Value details = Value::dictionary({{"Username", user}, {"UsedQuota", sizeText(used)}});
  const std::optional<long long> percent = percentage(used, total);
  details.set("TotalQuota", percent ? sizeText(total) : std::string("unknown"));
  details.set("PercentageQuota", percent ? std::to_string(*percent) : std::string("unknown"));
  if (mIsBusinessUser) details.set("AccountType", "Business");
  else if (mIsPersonalUser) details.set("AccountType", "Personal");
  if (mStatusItem.mIsSyncEnabled && mStatusItem.syncDaemonTooltip) {
    const std::string& sync = *mStatusItem.syncDaemonTooltip;
    details.set("SyncStatus", mStatusItem.isSyncQuotaFull ? text::format("%@\n Quota exceeded", {sync}) : sync);
  }
  return details;
}

// ---- the 10-second check ---------------------------------------------------------------------

void NuberoQuota::scheduleTooltip() {
  std::optional<std::string> status = fileio::readFile(text::standardizePath(HVLocalizedString("SchedulerStatusInfoPath")), 64);
  std::string tip;
  if (status && text::trim(*status) == "0") {
    tip = "You have disabled all your scheduled job(s)";
  } else if (std::optional<std::string> next = mContext.nextScheduledItemTime ? mContext.nextScheduledItemTime() : std::nullopt) {
    tip = text::format("Your next scheduled job will start on %@", {*next});
  } else {
    tip = "You have no scheduled jobs";
  }
  mStatusItem.setStatusMenuToolTipWithMessage(tip, std::nullopt);
}

void NuberoQuota::checkForTotalQuota() {
  const bool scheduleRunning = mContext.isScheduleBackupInProgress && mContext.isScheduleBackupInProgress();
  if (mContext.enableDisableManageSubMenus) mContext.enableDisableManageSubMenus(true);
  const std::string user = mContext.accountUser ? mContext.accountUser() : std::string();
  const std::optional<long long> remaining = remainingQuota(user);
  if (remaining) {
    const bool exceeded = *remaining - kWarningMegabytes <= 0;
    if (!exceeded) {
      if (blinkingTimer) {
        mStatusItem.mIsQuotaExceeded = false;
        blinkingTimer.reset();
      }
      const bool mono = mStatusItem.isMonochrome();
      const QString pauseIcon = mono ? mStatusItem.monochromeNameForKey("BlackAndWhitePauseMenuIcon") : MonitorIcons::nameForKey("PauseMenuIcon");
      if (mStatusItem.image().imageName() != pauseIcon) mStatusItem.setStatusMenuIconForState(0);
      if (scheduleRunning) mStatusItem.setStatusMenuToolTipWithMessage(std::string("Scheduled Backup is in progress."), std::nullopt);
      else scheduleTooltip();
    } else {
      if (!isBusinessOrPersonal()) {
        if (isMonitorClickedAfterQuotaExceed) {
          mStatusItem.mIsQuotaExceeded = true;
          mStatusItem.setStatusMenuIconForState(3);
        } else if (!blinkingTimer) {
          blinkingTimer = std::make_unique<QTimer>();
          blinkingTimer->setInterval(kBlinkMilliseconds);
          connect(blinkingTimer.get(), &QTimer::timeout, this, &NuberoQuota::blinkStatusImageOnQuotaExceed);
          blinkingTimer->start();
        }
        mStatusItem.setStatusMenuToolTipWithMessage(
            text::format("You have exceeded the allocated quota limit. For further backups you have to upgrade your account. Click "
                         "the 'Upgrade Storage' menu item to upgrade your %@ account.",
                         {HVLocalizedString("ApplicationFullName")}),
            std::nullopt);
      }
      if (!scheduleRunning) scheduleTooltip();
    }
  }
  if (mContext.afterQuotaCheck) mContext.afterQuotaCheck();
}

void NuberoQuota::blinkStatusImageOnQuotaExceed() { mStatusItem.setStatusMenuIconForState(3); }

void NuberoQuota::menuOpened() {
  if (!blinkingTimer) return;
  blinkingTimer.reset();
  isMonitorClickedAfterQuotaExceed = true;
}
