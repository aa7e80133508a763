#pragma once
// The account's quota and plan as the monitor shows them: the quota record (QuotaDetailsFile,
// megabytes), the plan flags, the account details of the status window and the notices, and the
// quota part of the monitor's 10-second check (the warning icon, its blink until the menu is
// opened, and the tooltip).
//
// A record whose total is 0 (or missing) holds no measurement: it decides nothing about the quota
// and its percentage and total read "unknown"; nothing is ever divided by it.
//
// Main thread only (its blink timer is a Qt timer).

#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Value.h"

class NuberoStatusItem;

class NuberoQuota : public QObject {
  Q_OBJECT

 public:
  struct Context {
    std::function<std::string()> accountUser;        // NuberoUsername of the last-login details
    std::function<bool()> isScheduleBackupInProgress;  // also refreshes the current schedule user
    std::function<void(bool)> enableDisableManageSubMenus;
    // The scheduler window's next job with a frequency (its time text); none without one.
    std::function<std::optional<std::string>()> nextScheduledItemTime;
    // The steps of the check after the quota: schedule details, remote management, cut-off, CDP.
    std::function<void()> afterQuotaCheck;
  };

  static constexpr double kWarningMegabytes = 10;
  static constexpr int kBlinkMilliseconds = 500;

  NuberoQuota(NuberoStatusItem& statusItem, Context context, QObject* parent = nullptr);

  // ---- the record ----
  // {"TOTALQUOTASIZE", "USEDQUOTASIZE"} in megabytes as numbers; zeros without a record.
  static platform::Value getQuotaDetailsForUser(const std::string& user);
  static bool hasQuotaRecord(const std::string& user);
  // Total minus used, rounded; none while the record holds no measurement (total 0 or missing).
  static std::optional<long long> remainingQuota(const std::string& user);
  // used x 100 / total, rounded; none for a total of 0.
  static std::optional<long long> percentage(double usedBytes, double totalBytes);

  // ---- plan ----
  void getPlanForUser(const std::string& user);
  bool isBusinessOrPersonal() const { return mIsBusinessUser || mIsPersonalUser; }

  // ---- details for the status window ----
  platform::Value constructDetailsforDesktopNotificationWindowForUser(const std::string& user);

  // ---- the 10-second check ----
  void checkForTotalQuota();
  void blinkStatusImageOnQuotaExceed();
  // The menu opened: a running blink stops and the quota icon stays steady from now on.
  void menuOpened();
  bool isBlinking() const { return blinkingTimer != nullptr; }
  void stopBlinking() { blinkingTimer.reset(); }
  // Starts the check every 10 seconds.
  void startTimer();

  bool mIsBusinessUser = false;
  bool mIsPersonalUser = false;
  bool mIsUnlimitedUser = false;
  bool isMonitorClickedAfterQuotaExceed = false;

 private:
  void scheduleTooltip();

  NuberoStatusItem& mStatusItem;
  Context mContext;
  std::unique_ptr<QTimer> blinkingTimer;
  QTimer mCheckTimer;
};
