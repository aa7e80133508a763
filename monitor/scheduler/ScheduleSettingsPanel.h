#pragma once
// The settings panel beside the scheduler window's job list: start time, daily / week-day
// choice, start immediately, cut-off, notifications and the administrator's lock icons. Only
// the controls and their layout live here; monitor::NuberoSchedulerController fills, enables and
// saves them.
//
// Main thread only.

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimeEdit>
#include <QToolButton>

#include "monitor/scheduler/WeekDayPicker.h"

class ScheduleSettingsPanel : public QGroupBox {
  Q_OBJECT

 public:
  static constexpr const char* kLockTooltip =
      "This option has been locked by Administrator. Contact your Administrator to unlock it.";

  explicit ScheduleSettingsPanel(QWidget* parent = nullptr);

  // Titles the daily box for `n` chosen days ("Week-Day(s)" for 1 to 6).
  // The daily box's title and state for n chosen days; with none (and no administrator lock on
  // the job) the start time has nothing to apply to and its field is disabled.
  void setDailyJobTitle(int n, bool locked = false);

  QLabel* mStartTimeLabel;
  QLineEdit* scheduleTimeField;  // "HH:MM" or "HH:MM:SS"
  QCheckBox* startImmediateJobButton;
  QCheckBox* dailyScheduleJobButton;
  WeekDayPicker* mDayMatrix;
  QCheckBox* enableCutoffForScheduleJobPreferenceButton;
  QTimeEdit* cutoffTime;
  QCheckBox* desktopNotificationButton;
  QCheckBox* enableEmailIDNotificationForScheduleJobPreferenceButton;
  QLineEdit* mUserEmailField;
  QRadioButton* notifyAlways;     // notifyMe tag 0
  QRadioButton* notifyOnFailure;  // notifyMe tag 1
  QCheckBox* shouldStartMissedScheduleBackupButton;
  QPushButton* SaveSettingsButton;
  QLabel* timeLock;
  QLabel* frequencyLock;
  QLabel* cutoffLock;
  QLabel* emailLock;
  QLabel* noteText;
  // Help buttons: their tooltips say what the control beside them does.
  QToolButton* backupStartTimeToolTipBtn;
  QToolButton* dailyScheduleTooltipBtn;
  QToolButton* daysTooltipBtn;
  QToolButton* cuttOffTimeHelpBtn;
  // The help tooltips of a backup (false) or a restore job.
  void setHelpTooltips(bool restore);
};
