#pragma once
// The status window (account, quota, upgrade offer, last operation's counts or message, sync
// status), also used as the desktop notification, and the promotion window of server notices.
//
// Main thread only, except displayDesktopNotfn, which queues its fill on the main thread.

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QDateTime>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"

class DisplayWindow;
class EventCatcherView;
class NBLevelIndicator;

class DisplayController : public QObject {
  Q_OBJECT

 public:
  // What the main controller answers and does for this window.
  struct Delegate {
    std::function<bool(const std::string& user)> isQarnUser;
    std::function<void(const std::string& user)> upgradeAccount;
    std::function<void(const std::string& user, bool privateCloud)> calculateQuota;
    std::function<void(const platform::Value& message)> sendData;
    std::function<std::string()> accountUser;  // "NuberoUsername" of the user details
    std::function<void(const std::string& url)> openUrl;  // argument list, never a shell
    std::function<bool(const std::string& file)> openFile;  // default application; false when none
    std::function<void()> openLogfile;  // the session log of the last scheduled job
  };

  explicit DisplayController(Delegate delegate, QObject* parent = nullptr);
  ~DisplayController() override;

  // showWindow 1: the status window proper; 0: the desktop notification.
  void displayDesktopNotfn(bool showWindow, bool businessUser, const platform::Value& data);
  void fill(bool showWindow, bool businessUser, const platform::Value& data);
  void displayDesktopNotificationWithData(const platform::Value& notice);
  void ResetUpgradeButtonChangesForNonBusinessUser();
  void fetchQuota();
  // The same for `user`, when the window shows no account yet (a sign-in's measurement).
  void fetchQuota(const std::string& user);
  void QarnQuotaCalculationDidFinishSuccessfully(const platform::Value& output);
  void QarnQuotaCalculationDidFailWithError();
  void openNotificationURL();
  // The transient message window ("Title", "Message", "Subtitle1".."Subtitle3", "UsedQuota"),
  // closed after 120 seconds or by the next message.
  void displayMessage(const platform::Value& message);
  void close();
  DisplayWindow* displayWindow() const { return displayWindow_; }

  // The session-log list: the files of the session-log folder, newest first.
  struct SessionLog {
    std::string filepath, description;
    std::optional<QDateTime> startTime;  // none when the name holds no date that parses
  };
  void didClickViewLogs();
  void reloadSessionLogs();
  const std::vector<SessionLog>& sessionLogArray() const { return sessionLogs_; }
  // Acts on exactly the selected rows, in order.
  void openSelectedSessionLogs();
  void deleteSelectedSessionLogs();
  void openLogViewerForFile(const std::string& path);
  QWidget* sessionLogWindow;
  QTableWidget* sessionLogTableView;
  QWidget* logViewerWindow;
  QPlainTextEdit* logViewer;
  const QTimer& displayWindowTimer() const { return displayWindowTimer_; }
  // A notice nobody asked for (the desktop notification, a server notice) closes by itself after
  // this long, as its close control would close it.
  static constexpr int kNoticeSeconds = 120;
  QTimer& noticeTimer() { return noticeTimer_; }

  // An https address of the service's domain (or a host below it), without user info.
  static bool isServiceLink(const std::string& url);
  // The service's re-activation page for `user` (query value escaped), or the site itself.
  static std::string reactivationUrl(const std::string& user);
  static int lineCount(const std::string& text);

  QWidget* desktopNotificationWin;
  QLabel* usernameLabel;
  QLabel* mQuotaLabel;
  NBLevelIndicator* quotaInd;
  EventCatcherView* quotaLabelEventCatchView;
  QPushButton* fetchQuotaButton;
  QLabel* quotaCalculationIndicator;
  QFrame* upgradeView;
  QLabel* mQuotaPercentLabel;
  QLabel* mMoreSpaceLabel;
  QPushButton* upgradeButton;
  QFrame* mSyncStatusView;
  QLabel* mSyncStatusLabel;
  QFrame* backupStatusView;
  QLabel* statusTitleTextField;
  QPushButton* viewLogButton;  // openLogs: the last scheduled job's session log
  QLabel* TotalFileCountLabel;
  QLabel* totalFileCountNumberLabel;
  QLabel* SuccessFileCountLabel;
  QLabel* SuccessFileCountNumberLabel;
  QLabel* SyncFileCountLabel;
  QLabel* SyncFileCountNumberLabel;
  QLabel* FailureFileCountLabel;
  QLabel* FailureFileCountNumberLabel;
  QFrame* mNextJobDetailsAndAccountCancelView;
  QLabel* mNextJobLabel;
  QLabel* accountCancelLabel;
  QCheckBox* dontshowNotificationBtn;
  QPushButton* closeButton;  // closes the window (saving the stop-notifications choice)

  QWidget* promotionWindow;
  QLabel* titleMessage;
  QLabel* descMessage;
  QLabel* leftImageView;
  QPushButton* upgradeButtonPromoWindow;
  QLabel* quotaText;
  QLabel* usernameTextField;
  NBLevelIndicator* quotaLevelIndicator;
  QPushButton* promotionCloseButton;

  const std::string& notificationURL() const { return notificationURL_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void setCancelLink(const std::string& user);
  void showQuotaUnknown();
  void layoutWindow(bool countsShown, bool withDisableOption);
  void saveDisableNotificationSettings();

  Delegate delegate_;
  std::string notificationURL_;
  DisplayWindow* displayWindow_ = nullptr;
  QTimer displayWindowTimer_;
  QTimer noticeTimer_;
  std::vector<SessionLog> sessionLogs_;
};
