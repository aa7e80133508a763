#pragma once
// The schedule-progress window: progress of the scheduled operation the daemon runs (status line,
// current file, elapsed and estimated time, speed, a percentage bar or a spinner while no
// percentage is known, file counts for online backups) with Pause/Resume and Stop buttons.
// The controls keep the names the rest of the monitor fills them by; the progress handling sets
// their texts and visibility, this class resets them, styles the buttons and turns the buttons'
// presses into requests.
//
// A press of the pause button only sends the request: the button, the pause file and the icon
// turn when the daemon answers that the operation paused or resumed, so what the window shows is
// what the daemon did, also when a request was lost on a broken link.
//
// Main thread only.

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QWidget>

#include <functional>
#include <string>

#include "platform/Value.h"

class CustomBackgroundView;

class SchedulerProgressWindow : public QWidget {
  Q_OBJECT

 public:
  struct Context {
    // Sends a pause (1) or resume (2) request for the running scheduled job.
    std::function<void(int action)> sendCoreOperation;
    std::function<void()> cancelBackupFromSubmenu;  // the stop confirmation and request
    std::function<void()> launchApplication;        // the desktop application
    // The window was shown or hidden: a scheduled job's progress began or ended.
    std::function<void()> visibilityChanged;
  };

  explicit SchedulerProgressWindow(Context context, QWidget* parent = nullptr);

  // Closes the window and resets the fields (what is reset depends on progressStarted and
  // scheduleBackupRunning).
  void reSetSchedulerProgressWindow();
  void setupButtonUI();
  // The pause button's press: tag 1 asks for a pause, any other tag for a resume.
  void SCpauseresume(int tag);
  void SCstop();
  void pauseToResume();
  void resumeToPause();
  void isBackupRunningOrPaused();
  // The "show progress" item: brings the window up for a scheduled job in `currentJobs` (the
  // current-jobs record: user -> list of jobs), the desktop application for another job. Only
  // the jobs of `accountUser` run for `profile` count: another desktop account's run never
  // reaches this monitor, so its window would stand at its first state.
  void showOngoingProgress(const platform::Value& currentJobs, const std::string& accountUser, const std::string& profile,
                           bool dedupServer);
  // Dedup layout (online backups) or the regular one.
  void showDedupLayout(bool dedup);
  void setDarkLook(bool dark);
  bool isDarkLook() const { return mDark; }

  // The daemon-preference key of the bandwidth throttle in force: "BandwidthThrottleKey" unless
  // "EnableBandwidthThrottleKey" is true, then "BandwidthThrottleForIdleKey" while the system is
  // idle (its state file exists) and "BandwidthThrottleAutoPauseKey" otherwise.
  static std::string getCurrentBandwidthThrottleValeKey();
  // That key's value as text; "100" when it has none.
  static std::string getBandwidthThrottleVale();

  static QString elapsedText(const QString& elapsed) { return QStringLiteral("Elapsed Time: %1").arg(elapsed); }

  // Controls.
  CustomBackgroundView* scheduleProgressBox;
  QLabel* scProceesStatus;
  QLabel* scFilePath;
  QLabel* scElapsedTime;
  QLabel* scEstimatedTime;
  QWidget* scProgressStatusView_Dedup;
  QLabel* scElapsedTime_Dedup;
  QLabel* scEstimatedTime_Dedup;
  QLabel* scRemaingFiles_Dedup;
  QLabel* scCompletedFiles_Dedup;
  QLabel* scElapsedTime_NetworkDrive;
  QLabel* scPercentageText;
  QLabel* scSpeedText;
  QLabel* scProgressText;
  QLabel* scMessage;
  QProgressBar* scLevelIndicator;
  QProgressBar* scProgressIndicator1;  // the spinner: a busy bar
  QPushButton* scPauseButton;
  QPushButton* scStopButton;
  QPushButton* scAutoPauseButton;
  QSlider* scBandwidthThrottlingSlider;
  QLabel* scBandwidthThrottingValue;
  QLabel* scAlertToolTipForAutoPause;
  QPushButton* scBandwidthHelpButton;
  QLabel* scBandwidthLabel;

  int pauseButtonTag() const { return scPauseButton->property("tag").toInt(); }
  void setPauseButtonTag(int tag) { scPauseButton->setProperty("tag", tag); }

  // Schedule-progress flags shared with the progress handling.
  bool isSchedulePaused = false;
  bool scheduleBackupRunning = false;
  bool progressStarted = false;
  bool restore = false;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void stylePauseButton(const QString& title);
  void styleButton(QPushButton& button);
  QString buttonStyle() const;

  Context mContext;
  bool mDark = false;
};
