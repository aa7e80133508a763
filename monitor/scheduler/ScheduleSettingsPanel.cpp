#include "monitor/scheduler/ScheduleSettingsPanel.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QStyle>

namespace {

QLabel* lockIcon(QWidget* parent, const char* name) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  l->setPixmap(parent->style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(16, 16));
  l->setToolTip(ScheduleSettingsPanel::kLockTooltip);
  l->hide();
  return l;
}

}  // namespace

ScheduleSettingsPanel::ScheduleSettingsPanel(QWidget* parent) : QGroupBox(tr("Schedule settings"), parent) {
  auto* g = new QGridLayout(this);
  mStartTimeLabel = new QLabel(tr("Backup start time:"), this);
  scheduleTimeField = new QLineEdit(this);
  scheduleTimeField->setObjectName("scheduleTime");
  scheduleTimeField->setPlaceholderText("HH:MM");
  scheduleTimeField->setMaxLength(8);
  timeLock = lockIcon(this, "timeLock");
  g->addWidget(mStartTimeLabel, 0, 0);
  g->addWidget(scheduleTimeField, 0, 1);
  g->addWidget(timeLock, 0, 2);

  startImmediateJobButton = new QCheckBox(tr("Start the backup immediately"), this);
  startImmediateJobButton->setObjectName("startImmediate");
  g->addWidget(startImmediateJobButton, 1, 0, 1, 2);

  dailyScheduleJobButton = new QCheckBox(tr("Daily schedule"), this);
  dailyScheduleJobButton->setObjectName("DailySchedule");
  frequencyLock = lockIcon(this, "frequencyLock");
  g->addWidget(dailyScheduleJobButton, 2, 0);
  g->addWidget(frequencyLock, 2, 2);
  mDayMatrix = new WeekDayPicker(this);
  mDayMatrix->setObjectName("day");
  g->addWidget(mDayMatrix, 3, 0, 1, 2);

  enableCutoffForScheduleJobPreferenceButton = new QCheckBox(tr("Cut-off time:"), this);
  enableCutoffForScheduleJobPreferenceButton->setObjectName("enableCuttoff");
  cutoffTime = new QTimeEdit(this);
  cutoffTime->setDisplayFormat("HH:mm:ss");
  cutoffLock = lockIcon(this, "cutoffLock");
  g->addWidget(enableCutoffForScheduleJobPreferenceButton, 4, 0);
  g->addWidget(cutoffTime, 4, 1);
  g->addWidget(cutoffLock, 4, 2);

  desktopNotificationButton = new QCheckBox(tr("Desktop notification"), this);
  g->addWidget(desktopNotificationButton, 5, 0, 1, 2);
  enableEmailIDNotificationForScheduleJobPreferenceButton = new QCheckBox(tr("E-mail notification:"), this);
  mUserEmailField = new QLineEdit(this);
  emailLock = lockIcon(this, "emailLock");
  g->addWidget(enableEmailIDNotificationForScheduleJobPreferenceButton, 6, 0);
  g->addWidget(mUserEmailField, 6, 1);
  g->addWidget(emailLock, 6, 2);
  notifyAlways = new QRadioButton(tr("Notify always"), this);
  notifyOnFailure = new QRadioButton(tr("Notify on failure"), this);
  auto* notify = new QButtonGroup(this);
  notify->addButton(notifyAlways, 0);
  notify->addButton(notifyOnFailure, 1);
  notifyAlways->setChecked(true);
  g->addWidget(notifyAlways, 7, 0);
  g->addWidget(notifyOnFailure, 7, 1);
  shouldStartMissedScheduleBackupButton = new QCheckBox(tr("Start missed scheduled backup"), this);
  g->addWidget(shouldStartMissedScheduleBackupButton, 8, 0, 1, 2);
  noteText = new QLabel(this);
  noteText->setWordWrap(true);
  noteText->hide();
  g->addWidget(noteText, 9, 0, 1, 3);
  SaveSettingsButton = new QPushButton(tr("Save Changes"), this);
  g->addWidget(SaveSettingsButton, 10, 1);
}

void ScheduleSettingsPanel::setDailyJobTitle(int n) {
  if (n >= 1 && n <= 6) {
    dailyScheduleJobButton->setChecked(true);
    dailyScheduleJobButton->setText(tr("Week-Day(s)"));
  } else if (n == 7) {
    dailyScheduleJobButton->setChecked(true);
    dailyScheduleJobButton->setText(tr("Daily schedule"));
  } else if (n == 0) {
    dailyScheduleJobButton->setText(tr("Daily schedule"));
    dailyScheduleJobButton->setChecked(false);
  }
}
