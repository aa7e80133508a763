/*
 * Builds the schedule settings group on a grid, with labels and boxes on the left, then fields,
 * padlocks and help buttons, and holds the two updates that change its wording. The constructor
 * makes every control as a child of the panel, which therefore deletes them, and ends by choosing
 * the backup wording. Padlocks start hidden. setHelpTooltips switches between backup and restore
 * texts, and setDailyJobTitle makes the daily box follow the number of chosen days.
 */
#include "monitor/scheduler/ScheduleSettingsPanel.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QPainter>
#include <QPixmap>
#include <QStyle>

namespace {

// A small padlock: a locked setting is no warning.
QPixmap padlock(const QWidget& w) {
  const qreal ratio = w.devicePixelRatioF();
  // The pixmap is sized in device pixels, but with the ratio set below the painter works in a 16
  // by 16 grid. At ratio 2 it holds 32 by 32 pixels and the coordinates stay the same.
  QPixmap pixmap(QSize(16, 16) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  // A new pixmap has undefined content, so it must be cleared before drawing.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor ink = w.palette().color(QPalette::WindowText);
  p.setPen(QPen(ink, 1.6));
  p.setBrush(Qt::NoBrush);
  // Qt counts angles in sixteenths of a degree, so this is the upper half of the ellipse. Its ends
  // lie at y 5.5, where the two straight sides of the shackle begin.
  p.drawArc(QRectF(4.5, 1.5, 7, 8), 0, 180 * 16);
  p.drawLine(QPointF(4.5, 5.5), QPointF(4.5, 7.5));
  p.drawLine(QPointF(11.5, 5.5), QPointF(11.5, 7.5));
  p.setPen(Qt::NoPen);
  p.setBrush(ink);
  p.drawRoundedRect(QRectF(2.5, 7, 11, 8), 1.5, 1.5);
  // The keyhole is painted in the window colour over the body; it is not a real hole.
  p.setBrush(w.palette().color(QPalette::Window));
  p.drawEllipse(QPointF(8, 10.5), 1.3, 1.3);
  return pixmap;
}

QToolButton* helpButton(QWidget* parent, const char* name) {
  auto* b = new QToolButton(parent);
  b->setObjectName(name);
  b->setText("?");
  b->setAutoRaise(true);
  // Keeps the help buttons out of the Tab order, so the keyboard moves from one setting to the
  // next.
  b->setFocusPolicy(Qt::NoFocus);
  return b;
}

QLabel* lockIcon(QWidget* parent, const char* name) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  // Drawn once with the parent's palette and pixel ratio of this moment.
  l->setPixmap(padlock(*parent));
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
  // Eight characters leave room for seconds, as in 09:00:00, although the placeholder shows only
  // hours and minutes.
  scheduleTimeField->setMaxLength(8);
  timeLock = lockIcon(this, "timeLock");
  // All four help buttons are created here and placed with their rows further down;
  // setHelpTooltips needs every one of them.
  backupStartTimeToolTipBtn = helpButton(this, "backupStartTimeToolTipBtn");
  dailyScheduleTooltipBtn = helpButton(this, "dailyScheduleTooltipBtn");
  daysTooltipBtn = helpButton(this, "daysTooltipBtn");
  cuttOffTimeHelpBtn = helpButton(this, "cuttOffTimeHelpBtn");
  g->addWidget(mStartTimeLabel, 0, 0);
  g->addWidget(scheduleTimeField, 0, 1);
  g->addWidget(timeLock, 0, 2);
  g->addWidget(backupStartTimeToolTipBtn, 0, 3);

  startImmediateJobButton = new QCheckBox(tr("Start the backup immediately"), this);
  startImmediateJobButton->setObjectName("startImmediate");
  g->addWidget(startImmediateJobButton, 1, 0, 1, 2);

  dailyScheduleJobButton = new QCheckBox(tr("Daily schedule"), this);
  dailyScheduleJobButton->setObjectName("DailySchedule");
  frequencyLock = lockIcon(this, "frequencyLock");
  g->addWidget(dailyScheduleJobButton, 2, 0);
  g->addWidget(frequencyLock, 2, 2);
  g->addWidget(dailyScheduleTooltipBtn, 2, 3);
  mDayMatrix = new WeekDayPicker(this);
  mDayMatrix->setObjectName("day");
  g->addWidget(mDayMatrix, 3, 0, 1, 2);
  g->addWidget(daysTooltipBtn, 3, 3);

  enableCutoffForScheduleJobPreferenceButton = new QCheckBox(tr("Cut-off time:"), this);
  enableCutoffForScheduleJobPreferenceButton->setObjectName("enableCuttoff");
  cutoffTime = new QTimeEdit(this);
  cutoffTime->setDisplayFormat("HH:mm:ss");
  cutoffLock = lockIcon(this, "cutoffLock");
  g->addWidget(enableCutoffForScheduleJobPreferenceButton, 4, 0);
  g->addWidget(cutoffTime, 4, 1);
  g->addWidget(cutoffLock, 4, 2);
  g->addWidget(cuttOffTimeHelpBtn, 4, 3);
  // This text is set once because setHelpTooltips only shows or hides the button and never rewords
  // it.
  cuttOffTimeHelpBtn->setToolTip(tr("The scheduled backup stops at this time, even when it has not completed."));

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
  // The group keeps the two choices exclusive and gives them ids, 0 for always and 1 for on
  // failure.
  auto* notify = new QButtonGroup(this);
  notify->addButton(notifyAlways, 0);
  notify->addButton(notifyOnFailure, 1);
  // One choice is on from the start; a click can then move the mark but not clear it.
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
  // Has to come after the help buttons exist, since it dereferences them.
  setHelpTooltips(false);
}

void ScheduleSettingsPanel::setHelpTooltips(bool restore) {
  backupStartTimeToolTipBtn->setToolTip(restore ? tr("Set the time at which your scheduled restore should start.")
                                                : tr("Set the time at which your scheduled backup should start."));
  dailyScheduleTooltipBtn->setToolTip(restore ? tr("To run your restore jobs daily, select this option.")
                                              : tr("To run your backup jobs daily, select this option."));
  daysTooltipBtn->setToolTip(restore ? tr("Select the days of the week on which you wish to run your restore jobs.")
                                     : tr("Select the days of the week on which you wish to run your backup jobs."));
  // A restore has no cut-off.
  cuttOffTimeHelpBtn->setVisible(!restore);
}

// n is the number of chosen days: 3 ticks the box and titles it "Week-Day(s)", 7 ticks it as the
// daily schedule, and 0 clears it. Other values change nothing. setChecked emits toggled when the
// state changes, so slots connected to that signal run from within this call.
void ScheduleSettingsPanel::setDailyJobTitle(int n, bool locked) {
  if (n >= 1 && n <= 6) {
    dailyScheduleJobButton->setChecked(true);
    dailyScheduleJobButton->setText(tr("Week-Day(s)"));
  } else if (n == 7) {
    dailyScheduleJobButton->setChecked(true);
    dailyScheduleJobButton->setText(tr("Daily schedule"));
  } else if (n == 0) {
    dailyScheduleJobButton->setText(tr("Daily schedule"));
    dailyScheduleJobButton->setChecked(false);
    // With a lock the field keeps the state it has. Nothing here enables it again when days are
    // chosen, so that is left to the caller.
    if (!locked) scheduleTimeField->setEnabled(false);
  }
}
