#pragma once
// The edit sheet of a scheduled job: the four-row frequency matrix (daily / week-days, hourly,
// immediate, monthly), the week-day picker, the start time, the day of the month and the
// notification boxes. The matrix's own rules (which rows turn off, what the day picker and the
// job take) live here; monitor::NuberoSchedulerController opens the sheet and saves the job.
//
// Main thread only.

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimeEdit>

#include <array>
#include <functional>

#include "monitor/scheduler/ScheduleAccountFiles.h"
#include "monitor/scheduler/WeekDayPicker.h"
#include "platform/Value.h"
#include "schedule/NuberoScheduleItem.h"

class ScheduleEditSheet : public QDialog {
  Q_OBJECT

 public:
  // Rows of the matrix and the frequency tag each carries.
  static constexpr int kDailyRow = 0, kHourlyRow = 1, kImmediateRow = 2, kMonthlyRow = 3;
  static constexpr std::array<int, 4> kRowTags = {0, 1, 2, 4};

  explicit ScheduleEditSheet(QWidget* parent = nullptr);

  // Fills the sheet from `job` (a frequency-5 job without days opens with Monday to Friday).
  void setJob(const NuberoScheduleItem& job);
  NuberoScheduleItem& job() { return job_; }
  // The frequency matrix's action for `row` (-1: none); `now` stamps the rows that restart now,
  // `locked` says an administrator lock applies.
  void updateScheduleTimeSettings(int row, platform::Date now, bool locked);
  // The row that is on, or -1.
  int selectedRow() const;

  std::array<QCheckBox*, 4> rows{};  // the matrix cells
  WeekDayPicker* dayControl;
  QLineEdit* scheduleTimeField;
  QComboBox* monthDay;  // 1..31
  QCheckBox* desktopNotification;
  QCheckBox* emailBox;
  QLineEdit* emailField;
  // Follow the e-mail box; notify always and on failure exclude each other.
  QCheckBox* enableSendLogExtractForScheduleJobPreferenceButton;
  QCheckBox* mNotifyAlwaysButton;
  QCheckBox* mNotifyOnFailureButton;
  QCheckBox* shouldStartMissedScheduleBackupButton;
  QCheckBox* enableCutoffBox;
  QTimeEdit* cutoffTime;
  // The sheet's cut-off as the job's account has it.
  void setCutoff(bool enabled, const QTime& time);
  // The administrator's locks of the job: their controls stay disabled until the sheet opens for
  // another job (set after setJob and setCutoff).
  void applyLocks(const monitor::AdminLocks& locks);
  const monitor::AdminLocks& locks() const { return locks_; }
  QLabel* message;
  QPushButton* updateButton;
  QPushButton* cancelButton;
  bool flagForChangingtheDailyRadioButton = false;

 private:
  void reapplyLocks();
  NuberoScheduleItem job_;
  monitor::AdminLocks locks_;
};
