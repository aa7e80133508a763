#pragma once
// Continuous protection switched per account from status-menu item 320: a confirmation window per
// direction, the account's CDP state file ("Enabled" "1"/"0", "Username"; other entries kept), and
// the daemon told ("CDPTimer" when the state changed, then always "RemoteManage" "Settings"). The
// 10-second check keeps the check mark in step with the file, applies the administrator's lock
// ("chk_cdp" of the lock-details file) and marks the scheduled job's cut-off minute ("5" in the
// scheduler state file).
//
// Main thread only.

#include <QAction>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Value.h"

// One confirmation window: title, icon, text, Yes and No.
class ContinuousProtectionWindow : public QWidget {
  Q_OBJECT

 public:
  explicit ContinuousProtectionWindow(const QString& name, QWidget* parent = nullptr);

  QLabel* titleField;
  QLabel* iconView;
  QLabel* textField;
  QPushButton* yesButton;
  QPushButton* noButton;
};

class ContinuousProtectionToggle {
 public:
  struct Context {
    std::function<std::string()> previousUser;  // mPreviouslyLoggedInUser
    std::function<std::string(const std::string& user)> planType;
    std::function<std::string()> consoleUser;
    std::function<QAction*(int tag)> item;
    std::function<void(const platform::Value& message)> send;  // one frame of {"type", "data"}, tag 0
    std::function<void(const std::string&)> displayAlert;
    std::function<void(const std::string& message, const std::string& defaultTitle, const std::string& alternateTitle,
                       std::function<void(bool)>)> ask;
    std::function<void()> openUpgradePage;
    std::function<std::optional<std::string>()> usernameOfJobInProgress;
    std::function<std::time_t()> now;  // unset: the system clock
  };

  explicit ContinuousProtectionToggle(Context context);
  ~ContinuousProtectionToggle();

  void ContinuousDataProtectionSelected();
  void onCDPYesButton();
  void onCDPNoButton();
  void updateQarnCDPTimerDetails();
  void checkAndUpdateCDPState();
  // Item 320's mark from the account's continuous-protection file, when it reads.
  void updateMarkFromFile();
  void triggerCutOffBackup();

  ContinuousProtectionWindow* cdpAlertMsgWindow() const { return on_.get(); }
  ContinuousProtectionWindow* cdpAlertMsgWindow1() const { return off_.get(); }

  static std::string cdpStatePath(const std::string& user);
  static std::string lockDetailsPath(const std::string& user);
  static std::string preferencePath();

 private:
  QAction* item() const;
  std::string user() const { return c_.previousUser ? c_.previousUser() : std::string(); }
  void showWindow(ContinuousProtectionWindow& window, const std::string& text);

  Context c_;
  std::unique_ptr<ContinuousProtectionWindow> on_, off_;
};
