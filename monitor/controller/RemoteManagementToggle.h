#pragma once
// The user's side of remote management: status-menu item 310, the per-account state file
// (key WebmanagementFilePath, {account user: "1" on, "0" off}) and the flag file whose presence the
// daemon's remote-management code reads (KeepAlive for a Qarn account, RsyncKeepAlive for the
// others). The state file is the truth; the item and the flag files are derived from it at start-up
// and every 10 seconds, and changed at once by the user's toggle, which also tells the daemon.
//
// Every file lives in the user's own home: both account kinds use the same standardised path.
//
// Main thread only.

#include <QAction>

#include <functional>
#include <optional>
#include <string>

class RemoteManagementToggle {
 public:
  static constexpr const char* kEnableTitle = "Enable Web Access";
  static constexpr const char* kDisableTitle = "Disable Web Access";
  static constexpr const char* kRemoteManageTitle = "Remote Manage";

  struct Context {
    std::function<std::string()> previousUser;                 // mPreviouslyLoggedInUser
    std::function<std::optional<std::string>()> signedInUser;  // NuberoUsername of the last-login details
    std::function<bool(const std::string& user)> isQarnUser;
    std::function<std::string(const std::string& user)> planType;
    std::function<QAction*(int tag)> item;
    std::function<void(bool on)> sendEnableDisable;
    std::function<void(const std::string&)> displayAlert;
    // A two-button question; the function gets true for the default button.
    std::function<void(const std::string& message, const std::string& defaultTitle, const std::string& alternateTitle,
                       std::function<void(bool)>)> ask;
    std::function<void()> openUpgradePage;
  };

  explicit RemoteManagementToggle(Context context) : c_(std::move(context)) {}

  // Prepares item 310; the signed-in account user, or none.
  std::optional<std::string> setWebManagementState();
  void enableWebManagementForFirstTimeLoginforUser(const std::string& user);
  void writeWebManagementState(bool on, const std::string& user);
  bool webManagementQuit(bool quit, bool launch);
  // Item 310, the flag files and item 320's check mark in line with the files.
  void checkWebmanagementState();
  // The user's toggle of item 310.
  void webManagement();
  // The daemon's "StartStop" message (disable true or false).
  void startStopFromDaemon(bool disable);

  static bool isMagicFileExists();
  // Paths of the files, for this process's home.
  static std::string statePath();
  static std::string tempStatePath();
  static std::string keepAlivePath();
  static std::string rsyncKeepAlivePath();
  static std::string disconnectedMarkerPath(const std::string& user);
  static std::string cdpStatePath(const std::string& user);

 private:
  bool isQarn() const;
  std::string plan() const;
  std::string user() const { return c_.previousUser ? c_.previousUser() : std::string(); }
  QAction* item(int tag) const { return c_.item ? c_.item(tag) : nullptr; }
  // Item 310 off: unchecked, titled for turning on (Qarn), its flag file gone.
  void showOff(QAction* item);
  void showOn(QAction* item);
  void send(bool on);
  void turnOn();
  std::optional<std::string> stateOf(const std::string& user) const;

  Context c_;
};
