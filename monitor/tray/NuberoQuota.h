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
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/http/ScriptURLConnection.h"
#include "monitor/links/MonitorCommandRunner.h"
#include "platform/Value.h"

class NuberoStatusItem;

class NuberoQuota : public QObject, private ScriptURLConnectionDelegate, private MonitorCommandRunner::Delegate {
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
    // A measurement's end for the status window: {"totalquota", "usedquota"[, "filecount"]} in
    // bytes as text, or a failure with its text (possibly empty).
    std::function<void(const platform::Value& output)> quotaCalculationDidFinish;
    std::function<void(const std::string& error)> quotaCalculationDidFail;
    // The storage port of the account ("443" when unknown) and the proxy option ("" for none).
    std::function<std::string()> storagePort;
    std::function<std::string()> proxyArgument;
    // Reads a file that holds the account's secrets (its login details); none when it may not be
    // read. Unset: a plain property-list read.
    std::function<std::optional<platform::Value>(const std::string& path)> readPrivatePlist;
    // Shows a text in the status item's popover.
    std::function<void(const std::string& text)> showPopover;
    // The running scheduled job is paused (the tooltip then says so).
    std::function<bool()> isSchedulePaused;
    // The monitor is linked to the daemon; unset: taken as linked.
    std::function<bool()> serviceRunning;
  };
  // The tooltip while the daemon does not answer: no job starts, none goes on.
  static constexpr const char* kServiceNotRunning =
      "The backup service is not running: no backup or scheduled job runs until it is started again.";

  static constexpr double kWarningMegabytes = 10;
  static constexpr int kBlinkMilliseconds = 500;

  NuberoQuota(NuberoStatusItem& statusItem, Context context, QObject* parent = nullptr);
  // A web request still out is stopped first (its thread is waited for).
  ~NuberoQuota() override;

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
  // The daemon went or came back: the tooltip says so now, not at the next check.
  void serviceStateChanged();
  void blinkStatusImageOnQuotaExceed();
  // The menu opened: a running blink stops and the quota icon stays steady from now on.
  void menuOpened();
  bool isBlinking() const { return blinkingTimer != nullptr; }
  void stopBlinking() { blinkingTimer.reset(); }
  // Starts the check every 10 seconds.
  void startTimer();

  // ---- the engine's quota query ----
  // Starts one measurement; false when one runs or the account cannot be measured. The account's
  // password and key reach the engine in files only this user can read, and every option in a
  // command file of the same kind: none of them stands on a command line.
  bool calculateQuotaForNormalUserWithUserName(const std::string& user);
  bool isQuotaCalculationRunning() const { return mQuotaRun != nullptr || quotaCalculationConnection != nullptr; }
  // The private-cloud form: the web script of the account's own server; the account name and
  // password go in the form-encoded body, each escaped as a form value.
  void calculateQuotaForPrivateCloudForUserName(const std::string& user);
  // The private-cloud answer: the first element with attributes gives the figures.
  void parseValidationOutput(const std::string& data);
  // The value stored under `server` in the account's login details, else `server` itself.
  std::string getWebSvrIP(const std::string& server, const std::string& user) const;
  // The request the private-cloud measurement sends.
  URLRequest privateCloudQuotaRequest(const platform::Value& loginDetails) const;
  // The account's login details (key LoginDetailsFilePath); none when missing or unreadable.
  std::optional<platform::Value> loginDetailsOf(const std::string& user) const;
  // The arguments the running query's engine was given (empty without one).
  QStringList runArguments() const;
  // The end of the query: its output and error texts.
  void qarnTaskFinished(const std::string& output, const std::string& error);
  // The engine-encoded form of `password` (the engine's "--string-encode"); "" when it failed.
  std::string executeEncodeCmd(const std::string& password);
  // The account's private key from its key file (unscrambled); "" without one.
  static std::string privateKeyValueForUser(const std::string& user);
  static std::string enginePath();
  bool isQuotaCaculationInitiatedFromLogin = false;
  // The last popover text the query asked for ("" none).
  std::string mLastPopover;

  bool mIsBusinessUser = false;
  bool mIsPersonalUser = false;
  bool mIsUnlimitedUser = false;
  bool isMonitorClickedAfterQuotaExceed = false;

 private:
  void scheduleTooltip();
  void runningScheduleTooltip();
  bool sayServiceNotRunning();  // true when it did
  bool sayingNotRunning_ = false;

  NuberoStatusItem& mStatusItem;
  Context mContext;
  std::unique_ptr<QTimer> blinkingTimer;
  // The engine command runner: a run that ends on a network error is run again.
  std::unique_ptr<MonitorCommandRunner> mQuotaRun;
  void qarnTaskFinished(MonitorCommandRunner& runner) override;
  void showQuotaPopover();
  std::unique_ptr<QTemporaryDir> mQuotaRunFolder;  // the run's secret and command files, 0700
  std::unique_ptr<ScriptURLConnection> quotaCalculationConnection;
  // The connection's answers arrive on its own thread and are handed to the main thread.
  void ConnectionDidReceivedData(const std::string& data, ScriptURLConnection& connection) override;
  void connectionFailedWithError(const URLError& error, ScriptURLConnection& connection) override;
  void endConnection();
  std::string mQuotaUser;
  QTimer mCheckTimer;
};
