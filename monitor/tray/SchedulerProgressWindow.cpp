#include "monitor/tray/SchedulerProgressWindow.h"

#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "foundation/text/HVLocalizedString.h"
#include "monitor/ui/CustomBackgroundView.h"
#include "monitor/ui/CustomControls.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

using platform::Value;

namespace {

Value daemonPreferences() {
  std::optional<Value> v = platform::plist::readFile(platform::text::standardizePath(HVLocalizedString("DeamonPreferencePath")));
  return v && v->isDictionary() ? *v : Value::dictionary();
}

const QColor kAccent(0, 113, 188);
const QColor kBoxLight(234, 240, 244);
const QColor kBoxDark(50, 50, 50);  // the dark appearance's window background

QLabel* label(QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setTextFormat(Qt::PlainText);  // file names are shown as they are, never as markup
  return l;
}

}  // namespace

SchedulerProgressWindow::SchedulerProgressWindow(Context context, QWidget* parent)
    : QWidget(parent, Qt::Window), mContext(std::move(context)) {
  setObjectName("scScheduleprogresswindow");
  setMinimumWidth(460);
  auto* outer = new QVBoxLayout(this);
  scheduleProgressBox = new CustomBackgroundView(this);
  outer->addWidget(scheduleProgressBox);
  auto* box = new QVBoxLayout(scheduleProgressBox);

  scProceesStatus = label(scheduleProgressBox);
  scFilePath = label(scheduleProgressBox);
  scFilePath->setTextInteractionFlags(Qt::NoTextInteraction);
  scFilePath->setMinimumWidth(420);
  box->addWidget(scProceesStatus);
  box->addWidget(scFilePath);

  auto* bars = new QHBoxLayout;
  scLevelIndicator = new QProgressBar(scheduleProgressBox);
  scLevelIndicator->setRange(0, 100);
  scLevelIndicator->setTextVisible(false);
  scProgressIndicator1 = new QProgressBar(scheduleProgressBox);
  scProgressIndicator1->setRange(0, 0);
  scProgressIndicator1->setTextVisible(false);
  scPercentageText = label(scheduleProgressBox);
  bars->addWidget(scLevelIndicator, 1);
  bars->addWidget(scProgressIndicator1, 1);
  bars->addWidget(scPercentageText);
  box->addLayout(bars);

  auto* regular = new QHBoxLayout;
  scElapsedTime = label(scheduleProgressBox);
  scEstimatedTime = label(scheduleProgressBox);
  regular->addWidget(scElapsedTime);
  regular->addWidget(scEstimatedTime);
  box->addLayout(regular);

  scProgressStatusView_Dedup = new QWidget(scheduleProgressBox);
  auto* dedup = new QGridLayout(scProgressStatusView_Dedup);
  dedup->setContentsMargins(0, 0, 0, 0);
  scElapsedTime_Dedup = label(scProgressStatusView_Dedup);
  scEstimatedTime_Dedup = label(scProgressStatusView_Dedup);
  scRemaingFiles_Dedup = label(scProgressStatusView_Dedup);
  scCompletedFiles_Dedup = label(scProgressStatusView_Dedup);
  dedup->addWidget(scElapsedTime_Dedup, 0, 0);
  dedup->addWidget(scEstimatedTime_Dedup, 0, 1);
  dedup->addWidget(scRemaingFiles_Dedup, 1, 0);
  dedup->addWidget(scCompletedFiles_Dedup, 1, 1);
  box->addWidget(scProgressStatusView_Dedup);

  scElapsedTime_NetworkDrive = label(scheduleProgressBox);
  scSpeedText = label(scheduleProgressBox);
  scProgressText = label(scheduleProgressBox);
  scMessage = label(scheduleProgressBox);
  box->addWidget(scElapsedTime_NetworkDrive);
  box->addWidget(scSpeedText);
  box->addWidget(scProgressText);
  box->addWidget(scMessage);

  // Throttle controls: kept hidden, they act on nothing.
  scAutoPauseButton = new QPushButton(scheduleProgressBox);
  scBandwidthThrottlingSlider = new QSlider(Qt::Horizontal, scheduleProgressBox);
  scBandwidthThrottingValue = label(scheduleProgressBox);
  scAlertToolTipForAutoPause = label(scheduleProgressBox);
  scBandwidthHelpButton = new QPushButton(scheduleProgressBox);
  scBandwidthLabel = label(scheduleProgressBox);
  for (QWidget* w : std::initializer_list<QWidget*>{scAutoPauseButton, scBandwidthThrottlingSlider, scBandwidthThrottingValue,
                                                    scAlertToolTipForAutoPause, scBandwidthHelpButton, scBandwidthLabel})
    w->hide();

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  scPauseButton = new QPushButton(scheduleProgressBox);
  scPauseButton->setObjectName("scPauseButton");
  scStopButton = new QPushButton(scheduleProgressBox);
  scStopButton->setObjectName("scStopButton");
  for (QPushButton* b : {scPauseButton, scStopButton}) {
    b->setMinimumSize(90, 26);
    b->setFocusPolicy(Qt::NoFocus);
  }
  buttons->addWidget(scPauseButton);
  buttons->addWidget(scStopButton);
  box->addLayout(buttons);
  setPauseButtonTag(1);

  connect(scPauseButton, &QPushButton::clicked, this, [this] { SCpauseresume(pauseButtonTag()); });
  connect(scStopButton, &QPushButton::clicked, this, [this] { SCstop(); });
  setDarkLook(false);
}

void SchedulerProgressWindow::setDarkLook(bool dark) {
  mDark = dark;
  scheduleProgressBox->setBackground(dark ? kBoxDark : kBoxLight);
  QPalette p = scheduleProgressBox->palette();
  p.setColor(QPalette::WindowText, dark ? QColor(230, 230, 230) : QColor(20, 20, 20));
  scheduleProgressBox->setPalette(p);
  setupButtonUI();
}

QString SchedulerProgressWindow::buttonStyle() const {
  // Both buttons take the appearance's row: border (width 1, radius 3) and title here, the face
  // and the pressed face as swatches of the button's size.
  const char* border = mDark ? "rgb(84, 84, 84)" : "rgb(0, 113, 188)";
  const char* title = mDark ? "rgb(255, 255, 255)" : "rgb(0, 113, 188)";
  return QStringLiteral("QPushButton { border: 1px solid %1; border-radius: 3px; color: %2; background: transparent; "
                        "padding: 2px 10px; }")
      .arg(border, title);
}

void SchedulerProgressWindow::styleButton(QPushButton& button) {
  button.setStyleSheet(buttonStyle());
  const QColor face = mDark ? QColor(84, 84, 84) : QColor(234, 240, 244);
  const QColor pressed = mDark ? QColor(101, 101, 101) : QColor(169, 214, 244);
  const QSize size = button.size().expandedTo(button.minimumSize());
  customcontrols::setButtonFaces(button, customcontrols::swatchWithColor(face, size), customcontrols::swatchWithColor(pressed, size), 3);
}

void SchedulerProgressWindow::stylePauseButton(const QString& title) {
  scPauseButton->setText(title);
  styleButton(*scPauseButton);
}

void SchedulerProgressWindow::setupButtonUI() {
  QFont font(QStringLiteral("Helvetica Neue"));
  font.setPointSize(13);
  for (QPushButton* b : {scPauseButton, scStopButton}) b->setFont(font);
  stylePauseButton(isSchedulePaused ? "Resume" : "Pause");
  scStopButton->setText("Stop");
  scStopButton->setToolTip("Stop operation");
  styleButton(*scStopButton);
}

void SchedulerProgressWindow::reSetSchedulerProgressWindow() {
  close();
  if (!progressStarted) scProceesStatus->setText("Preparing file list...");
  const QString zero = elapsedText("00:00:00");
  if (!scheduleBackupRunning) {
    scSpeedText->clear();
    scEstimatedTime->clear();
    scFilePath->clear();
    scPercentageText->clear();
    scElapsedTime->setText(zero);
    scPauseButton->hide();
    scLevelIndicator->hide();
    scLevelIndicator->setValue(0);
  }
  scStopButton->show();
  scBandwidthThrottingValue->hide();
  scBandwidthThrottlingSlider->hide();
  scBandwidthHelpButton->hide();
  scBandwidthLabel->hide();
  scEstimatedTime_Dedup->clear();
  scRemaingFiles_Dedup->clear();
  scCompletedFiles_Dedup->clear();
  scElapsedTime_Dedup->setText(zero);
  scElapsedTime_NetworkDrive->setText(zero);
  scElapsedTime_Dedup->hide();
  scElapsedTime_NetworkDrive->hide();
}

void SchedulerProgressWindow::pauseToResume() {
  stylePauseButton("Resume");
  isSchedulePaused = true;
}

void SchedulerProgressWindow::resumeToPause() {
  stylePauseButton("Pause");
  isSchedulePaused = false;
}

void SchedulerProgressWindow::isBackupRunningOrPaused() {
  if (isSchedulePaused) pauseToResume();
  else resumeToPause();
}

void SchedulerProgressWindow::SCpauseresume(int tag) {
  if (mContext.sendCoreOperation) mContext.sendCoreOperation(tag == 1 ? 1 : 2);
}

void SchedulerProgressWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (mContext.visibilityChanged) mContext.visibilityChanged();
}

void SchedulerProgressWindow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (mContext.visibilityChanged) mContext.visibilityChanged();
}

void SchedulerProgressWindow::SCstop() {
  if (mContext.cancelBackupFromSubmenu) mContext.cancelBackupFromSubmenu();
}

void SchedulerProgressWindow::showDedupLayout(bool dedup) {
  scElapsedTime->setVisible(!dedup);
  scEstimatedTime->setVisible(!dedup);
  scProgressStatusView_Dedup->setVisible(dedup);
}

void SchedulerProgressWindow::showOngoingProgress(const Value& currentJobs, const std::string& accountUser, const std::string& profile,
                                                  bool dedupServer) {
  const Value& jobs = currentJobs[accountUser];
  if (!accountUser.empty() && jobs.isArray()) {
    for (const Value& job : jobs.asArray()) {
      if (job["profileName"].toString() != profile) continue;
      if (job["operationStartType"].toInt() == 1) {
        show();
        raise();
        activateWindow();
      } else if (mContext.launchApplication) {
        mContext.launchApplication();
      }
    }
  } else if (!accountUser.empty() && jobs.isDictionary()) {
    // The older request form: job type -> profile, all of them the application's own jobs.
    for (const auto& entry : jobs.asDictionary()) {
      if (entry.second.toString() != profile) continue;
      if (mContext.launchApplication) mContext.launchApplication();
      break;
    }
  }
  isBackupRunningOrPaused();
  showDedupLayout(dedupServer);
}

std::string SchedulerProgressWindow::getCurrentBandwidthThrottleValeKey() {
  if (!daemonPreferences()["EnableBandwidthThrottleKey"].toBool()) return "BandwidthThrottleKey";
  const bool idle = platform::fileio::exists(platform::text::standardizePath(HVLocalizedString("SystemIdleStateFilePath")));
  return idle ? "BandwidthThrottleForIdleKey" : "BandwidthThrottleAutoPauseKey";
}

std::string SchedulerProgressWindow::getBandwidthThrottleVale() {
  const Value& value = daemonPreferences()[getCurrentBandwidthThrottleValeKey()];
  return value.isNull() ? std::string("100") : value.toString();
}
