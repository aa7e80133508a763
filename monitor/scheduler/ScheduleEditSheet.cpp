/*
 * Builds the modal sheet for editing one scheduled job and keeps its controls consistent with each
 * other and with the administrator's locks. Four check boxes act as one exclusive frequency
 * choice, tied to the week-day picker, the month-day list and the time field. Callers load the job
 * with setJob, then the cut-off with setCutoff, and apply the locks last: setJob clears the locks
 * and setCutoff sets its time field without consulting them. User clicks then pass through
 * updateScheduleTimeSettings, which changes the sheet's own copy of the job, after which the locks
 * are enforced again.
 */
#include "monitor/scheduler/ScheduleEditSheet.h"

#include <QGridLayout>

#include "monitor/scheduler/ScheduleNextRun.h"

ScheduleEditSheet::ScheduleEditSheet(QWidget* parent) : QDialog(parent) {
  setWindowTitle(tr("Edit scheduled job"));
  setModal(true);
  auto* g = new QGridLayout(this);
  // The position in this list is the row number passed to updateScheduleTimeSettings, so the order
  // must match the row constants.
  static const char* const kTitles[4] = {"Daily Schedule", "Hourly", "Immediate", "Monthly"};
  for (int r = 0; r < 4; ++r) {
    rows[static_cast<std::size_t>(r)] = new QCheckBox(tr(kTitles[r]), this);
    rows[static_cast<std::size_t>(r)]->setObjectName(QStringLiteral("frequencyRow%1").arg(r));
    // Uses clicked, not toggled: clicked comes from user action and not from setChecked, so the
    // code can clear the other rows without re-entering this handler. The box already has its new
    // state when the handler runs.
    connect(rows[static_cast<std::size_t>(r)], &QCheckBox::clicked, this,
            [this, r] {
              updateScheduleTimeSettings(r, platform::Date::now(), locks_.time);
              reapplyLocks();
            });
  }
  dayControl = new WeekDayPicker(this);
  scheduleTimeField = new QLineEdit(this);
  scheduleTimeField->setPlaceholderText("HH:MM");
  // Eight characters hold the "HH:MM:SS" text that setJob fills in.
  scheduleTimeField->setMaxLength(8);
  monthDay = new QComboBox(this);
  // The list index is the day minus one, which setJob relies on when it selects the day.
  for (int d = 1; d <= 31; ++d) monthDay->addItem(QString::number(d), d);
  desktopNotification = new QCheckBox(tr("Desktop notification"), this);
  emailBox = new QCheckBox(tr("E-mail notification:"), this);
  emailField = new QLineEdit(this);
  enableSendLogExtractForScheduleJobPreferenceButton = new QCheckBox(tr("Send log extract"), this);
  mNotifyAlwaysButton = new QCheckBox(tr("Notify always"), this);
  mNotifyOnFailureButton = new QCheckBox(tr("Notify on failure"), this);
  shouldStartMissedScheduleBackupButton = new QCheckBox(tr("Start a missed scheduled backup"), this);
  enableCutoffBox = new QCheckBox(tr("Cut-off time:"), this);
  cutoffTime = new QTimeEdit(this);
  cutoffTime->setDisplayFormat("HH:mm");
  // This and the next connection make the two choices exclude each other; setChecked emits no
  // clicked signal, so they don't trigger one another.
  connect(mNotifyAlwaysButton, &QCheckBox::clicked, this, [this](bool on) { if (on) mNotifyOnFailureButton->setChecked(false); });
  connect(mNotifyOnFailureButton, &QCheckBox::clicked, this, [this](bool on) { if (on) mNotifyAlwaysButton->setChecked(false); });
  // Uses toggled so that setChecked calls in setJob take effect here as well as clicks. The lock
  // is part of the condition because turning the box on would otherwise enable locked controls.
  connect(emailBox, &QCheckBox::toggled, this, [this](bool on) {
    for (QCheckBox* b : {enableSendLogExtractForScheduleJobPreferenceButton, mNotifyAlwaysButton, mNotifyOnFailureButton})
      b->setEnabled(on && !locks_.email);
  });
  connect(enableCutoffBox, &QCheckBox::toggled, this, [this](bool on) { cutoffTime->setEnabled(on && !locks_.cutoff); });
  message = new QLabel(this);
  message->setWordWrap(true);
  updateButton = new QPushButton(tr("Update"), this);
  cancelButton = new QPushButton(tr("Cancel"), this);
  connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
  // Changing the days chooses the daily / week-days row.
  connect(dayControl, &WeekDayPicker::stateDidChange, this, [this] {
    // No days or all seven show "Daily Schedule"; one to six show "Week-Day(s)". With five days
    // picked the row is checked, the label is "Week-Day(s)" and the flag is false.
    const std::size_t n = dayControl->selectedDays().size();
    for (int r = 1; r < 4; ++r) rows[static_cast<std::size_t>(r)]->setChecked(false);
    monthDay->setEnabled(false);
    rows[kDailyRow]->setChecked(n > 0);
    rows[kDailyRow]->setText(n == 0 || n == 7 ? tr("Daily Schedule") : tr("Week-Day(s)"));
    flagForChangingtheDailyRadioButton = n == 7;
    // The Immediate row may have disabled the time field, and choosing days makes the time matter
    // again.
    scheduleTimeField->setEnabled(!locks_.time);
  });

  g->addWidget(rows[0], 0, 0);
  g->addWidget(dayControl, 0, 1, 1, 2);
  g->addWidget(rows[1], 1, 0);
  g->addWidget(rows[2], 2, 0);
  g->addWidget(rows[3], 3, 0);
  g->addWidget(monthDay, 3, 1);
  g->addWidget(new QLabel(tr("Start time:"), this), 4, 0);
  g->addWidget(scheduleTimeField, 4, 1);
  g->addWidget(desktopNotification, 5, 0, 1, 2);
  g->addWidget(emailBox, 6, 0);
  g->addWidget(emailField, 6, 1, 1, 2);
  g->addWidget(enableSendLogExtractForScheduleJobPreferenceButton, 7, 0);
  g->addWidget(mNotifyAlwaysButton, 7, 1);
  g->addWidget(mNotifyOnFailureButton, 7, 2);
  g->addWidget(shouldStartMissedScheduleBackupButton, 8, 0, 1, 2);
  g->addWidget(enableCutoffBox, 9, 0);
  g->addWidget(cutoffTime, 9, 1);
  g->addWidget(message, 10, 0, 1, 3);
  g->addWidget(cancelButton, 11, 1);
  g->addWidget(updateButton, 11, 2);
}

// Loads the job from a clean state, so that a sheet used before for another job carries nothing
// over. Order matters here: locks are dropped and controls enabled before values are set.
void ScheduleEditSheet::setJob(const NuberoScheduleItem& job) {
  job_ = job;
  // Cleared before the check boxes change, because their toggled handlers consult locks_ and would
  // keep controls disabled on account of the previous job.
  locks_ = {};
  for (QWidget* w : std::initializer_list<QWidget*>{dayControl, desktopNotification, emailBox, emailField,
                                                    shouldStartMissedScheduleBackupButton, enableCutoffBox})
    w->setEnabled(true);
  for (QCheckBox* r : rows) r->setEnabled(true);
  for (QCheckBox* r : rows) r->setChecked(false);
  dayControl->setDayState(WeekDayPicker::kNone);
  const int f = job.frequency;
  // Three frequencies share the first row and differ only in the days shown.
  if (f == NuberoScheduleItem::kDaily || f == NuberoScheduleItem::kSelectedDays || f == NuberoScheduleItem::kWeekDays) {
    rows[kDailyRow]->setChecked(true);
    if (f == NuberoScheduleItem::kDaily) {
      dayControl->setDayState(WeekDayPicker::kAll);
    } else if (f == NuberoScheduleItem::kWeekDays || job.selectedDaysForSchedule.empty()) {
      // Also the fallback for a selected-days job whose list is empty: it shows days 1 to 5
      // instead of an empty picker.
      dayControl->setSelectedDays({1, 2, 3, 4, 5});
    } else {
      std::vector<int> days(job.selectedDaysForSchedule.begin(), job.selectedDaysForSchedule.end());
      dayControl->setSelectedDays(days);
    }
    flagForChangingtheDailyRadioButton = dayControl->dayState() == WeekDayPicker::kAll;
    rows[kDailyRow]->setText(dayControl->dayState() == WeekDayPicker::kAll ? tr("Daily Schedule") : tr("Week-Day(s)"));
  } else if (f == NuberoScheduleItem::kHourly) {
    rows[kHourlyRow]->setChecked(true);
  } else if (f == NuberoScheduleItem::kImmediate) {
    rows[kImmediateRow]->setChecked(true);
  } else if (f == NuberoScheduleItem::kMonthly) {
    rows[kMonthlyRow]->setChecked(true);
  }
  const monitor::nextrun::TimeOfDay t = monitor::nextrun::timeOfDay(job.scheduleTime);
  // Zero-padded, so five past nine reads "09:05:00".
  scheduleTimeField->setText(QString::asprintf("%02d:%02d:%02d", t.hour, t.minute, t.second));
  const std::time_t secs = static_cast<std::time_t>(job.scheduleTime.secondsSince1970);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // tm_mday runs from 1 to 31 and the index from 0 to 30: the 15th selects index 14.
  monthDay->setCurrentIndex(tm.tm_mday - 1);
  monthDay->setEnabled(f == NuberoScheduleItem::kMonthly);
  scheduleTimeField->setEnabled(f != NuberoScheduleItem::kImmediate);
  desktopNotification->setChecked(job.displayDesktopNotification);
  emailBox->setChecked(job.sendEmailNotification);
  emailField->setText(QString::fromStdString(job.emailids));
  enableSendLogExtractForScheduleJobPreferenceButton->setChecked(job.sendLogExtract);
  // Zero means notify always and any other value on failure, so exactly one of the two starts out
  // checked.
  mNotifyAlwaysButton->setChecked(job.notifyMe == 0);
  mNotifyOnFailureButton->setChecked(job.notifyMe != 0);
  // Set directly because toggled fires only on a change: if the e-mail box was already off, its
  // handler did not run, and these must still be disabled.
  for (QCheckBox* b : {enableSendLogExtractForScheduleJobPreferenceButton, mNotifyAlwaysButton, mNotifyOnFailureButton})
    b->setEnabled(job.sendEmailNotification);
  shouldStartMissedScheduleBackupButton->setChecked(job.shouldStartMissedScheduleBackup);
  message->clear();
}

// A disabled cut-off shows 05:00 whatever time is passed in, the same default that
// ScheduleAccountFiles::readCutoff uses.
void ScheduleEditSheet::setCutoff(bool enabled, const QTime& time) {
  enableCutoffBox->setChecked(enabled);
  cutoffTime->setTime(enabled ? time : QTime(5, 0));
  cutoffTime->setEnabled(enabled);
}

void ScheduleEditSheet::applyLocks(const monitor::AdminLocks& locks) {
  locks_ = locks;
  reapplyLocks();
}

// Only ever disables, so it can be repeated after each change. It can't undo an earlier, stricter
// set of locks; setJob is what enables the controls again.
void ScheduleEditSheet::reapplyLocks() {
  if (locks_.time) scheduleTimeField->setEnabled(false);
  if (locks_.frequency) {
    for (QCheckBox* r : rows) r->setEnabled(false);
    dayControl->setEnabled(false);
    monthDay->setEnabled(false);
  }
  if (locks_.cutoff) {
    enableCutoffBox->setEnabled(false);
    cutoffTime->setEnabled(false);
  }
  if (locks_.email) {
    for (QWidget* w : std::initializer_list<QWidget*>{emailBox, emailField, enableSendLogExtractForScheduleJobPreferenceButton,
                                                      mNotifyAlwaysButton, mNotifyOnFailureButton})
      w->setEnabled(false);
  }
  if (locks_.desktopNotice) desktopNotification->setEnabled(false);
  if (locks_.missedJob) shouldStartMissedScheduleBackupButton->setEnabled(false);
}

// Returns the first checked row from the top, or -1 if none is checked.
int ScheduleEditSheet::selectedRow() const {
  for (int r = 0; r < 4; ++r)
    if (rows[static_cast<std::size_t>(r)]->isChecked()) return r;
  return -1;
}

// Handles a click on a frequency row, whose box already holds the new state. `locked` is the time
// lock; it holds back only the enabling at the end, not the changes to the job.
void ScheduleEditSheet::updateScheduleTimeSettings(int row, platform::Date now, bool locked) {
  // The row is used as an index into `rows`, so a value outside 0 to 3 is dropped before that.
  if (row < 0 || row > 3) return;
  auto others = [&](int keep) {
    for (int r = 0; r < 4; ++r)
      if (r != keep) rows[static_cast<std::size_t>(r)]->setChecked(false);
  };
  const bool on = rows[static_cast<std::size_t>(row)]->isChecked();
  switch (row) {
    case kDailyRow:
      // The label doubles as state: "Week-Day(s)" means that only some days are picked. The
      // comparison works in any language because both sides go through the same tr() text.
      if (rows[kDailyRow]->text() == tr("Week-Day(s)")) {
        rows[kDailyRow]->setText(tr("Daily Schedule"));
      } else {
        job_.scheduleTime = now;
        job_.frequency = NuberoScheduleItem::kDaily;
      }
      // The flag records that the picker already shows all days. Checking the row from an empty
      // picker fills it and sets the flag; unchecking the row empties it and clears the flag.
      if (on && !flagForChangingtheDailyRadioButton) {
        dayControl->setDayState(WeekDayPicker::kAll);
        flagForChangingtheDailyRadioButton = true;
      } else if (!on) {
        dayControl->setDayState(WeekDayPicker::kNone);
        flagForChangingtheDailyRadioButton = false;
      }
      break;
    case kHourlyRow:
      job_.scheduleTime = now;
      job_.frequency = NuberoScheduleItem::kHourly;
      break;
    case kImmediateRow:
      job_.scheduleTime = now;
      job_.frequency = NuberoScheduleItem::kImmediate;
      break;
    // Monthly keeps the job's existing scheduleTime, whereas hourly and immediate restart it from
    // `now`.
    case kMonthlyRow: job_.frequency = NuberoScheduleItem::kMonthly; break;
  }
  // The days belong to the first row alone. Clearing the flag with them lets a later click on that
  // row fill the picker again.
  if (row != kDailyRow) {
    dayControl->setDayState(WeekDayPicker::kNone);
    flagForChangingtheDailyRadioButton = false;
  }
  // The clicked row keeps its own state, so unchecking it leaves no row checked and selectedRow
  // returns -1.
  others(row);
  job_.scheduleTimeSettings = row;
  if (!locked) {
    // An immediate job needs no start time, and the day of the month matters to the monthly row
    // alone.
    scheduleTimeField->setEnabled(!rows[kImmediateRow]->isChecked());
    monthDay->setEnabled(rows[kMonthlyRow]->isChecked());
  }
}
