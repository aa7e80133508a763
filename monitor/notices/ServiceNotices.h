#pragma once
// The once-a-day poll of the service's notice script for the signed-in account: a stamp file
// (a keyed archive of the last poll's date) keeps it to once a day across restarts; the request
// and the picture downloads run on a thread of their own, never the main thread; a notice of more
// than two entries is shown in the notice window, a shorter answer resets the upgrade offer of a
// non-business account.
//
// The form body escapes both values, so no "&" or "=" in a password can add or change a field.
//
// Public members are for the main thread; the poll itself runs on its worker thread.

#include <QImage>
#include <QObject>
#include <QTimer>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "foundation/http/URLRequest.h"
#include "platform/Value.h"

class ServiceNotices : public QObject {
  Q_OBJECT

 public:
  struct Notice {
    platform::Value details;  // the account details plus "TITLE", "desc", "Button_LINK"
    QImage lhs, button;       // "LHS_IMG" 120x182, "Button_IMG" 298x70; null when not loaded
  };
  struct Context {
    std::function<std::optional<platform::Value>()> loginDetails;  // the last-login details
    std::function<bool()> proxyGate;                                // unset: always open
    std::function<platform::Value(const std::string& user)> accountDetails;
    std::function<bool()> isBusinessUser;
    std::function<void(const Notice&)> showNotice;
    std::function<void()> resetUpgradeButton;
    std::function<platform::Date()> now;  // unset: the clock
  };

  explicit ServiceNotices(Context context, QObject* parent = nullptr);
  ~ServiceNotices() override;

  // An account was enabled: the daily timer replaces the old one; one decision runs 30 s later.
  void start();
  // One firing of the notice timer (`fromOneShot`: it carried "startTimer").
  void NotificationMessageDisplay(bool fromOneShot);
  void startDisplayNotificationTimerWithTimeInterval(double seconds, bool repeats, bool oneShotInfo);
  // The poll decision, synchronously on the calling thread (the worker, or a test).
  void callNotificationURLonBackground(bool fromOneShot);

  static std::string stampPath(const std::string& account);
  // The POST of the notice script for the account, or none when the host does not give a valid
  // HTTPS address.
  static std::optional<URLRequest> noticeRequest(const std::string& account, const std::string& password);

  // What the last decision did: "recent" (stamp under a day old), "proxy", "polled", "invalid".
  std::string lastDecision() const;
  QTimer& notificationTimer() { return notificationTimer_; }
  bool timerOneShotInfo() const { return timerOneShotInfo_; }

 private:
  void setDecision(const std::string& decision);

  Context c_;
  QTimer notificationTimer_;
  bool timerOneShotInfo_ = false;
  std::thread worker_;
  std::atomic<bool> polling_{false};
  mutable std::mutex mutex_;
  std::string lastDecision_;
};
