// Pause, resume and stop requests for the running scheduled operation, and its progress.

#include <QAction>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>

#include "link/IPCMessageType.h"
#include "foundation/text/HVLocalizedString.h"
#include "monitor/controller/NuberoMonitorController.h"
#include "monitor/tray/SchedulerProgressWindow.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace text = platform::text;
namespace fileio = platform::fileio;
using platform::Value;

namespace {

constexpr long kCoreOperationTag = 100;
// A request goes out at most this often (the first send and one more after a lost link).
constexpr int kMaxSends = 2;

// Texts shown to the user; the program ships in English only, so a text is its own translation.
std::string localized(const std::string& text) { return text; }

std::string actionName(int action) {
  switch (action) {
    case 1: return "pause";
    case 2: return "resume";
    default: return "stop";
  }
}

}  // namespace

bool NuberoMonitorController::isScheduleBackupInProgress() {
  const std::optional<Value> jobs = platform::plist::readFile(text::standardizePath(HVLocalizedString("CurrentJobs")));
  if (!jobs || !jobs->isDictionary()) return false;
  for (const auto& [user, list] : jobs->asDictionary()) {
    for (const Value& job : list.asArray()) {
      if (job["operationStartType"].asInt(-1) != 1) continue;
      if (loggedInProfile_.empty() || job["profileName"].asString() != loggedInProfile_) continue;
      currentscheduleuser_ = user;
      const std::int64_t type = job["operationType"].asInt(0);
      currentScheduleType_ = (type == 2 || type == 3) ? 1 : 0;
      return true;
    }
  }
  return false;
}

void NuberoMonitorController::sendDataToDaemonForCoreOperationWithDetails(const Value& details, int action) {
  Value data = details.isDictionary() ? details : Value::dictionary();
  data.set("profileName", loggedInProfile_);
  data.set("userName", currentscheduleuser_);
  data.set("operationStartType", 1);
  data.set("actionType", action);
  data.set("operationType", currentScheduleType_ == 1 ? 2 : 0);
  data.set("serverType", mUserDetails_ && (*mUserDetails_)["dedup"].asString() == "on" ? 1 : 0);
  PendingRequest request;
  request.action = action;
  request.message = Value::dictionary({{"type", "clientCoreOperation"}, {"data", data}});
  pendingRequest_ = std::move(request);
  coreRequestFailure_.clear();
  resendPendingRequest();
  showRequestState();
}

void NuberoMonitorController::resendPendingRequest() {
  if (!pendingRequest_) return;
  if (!isLinked()) {
    // Sent once the link is back; a daemon that stays away fails the request, not in silence.
    if (!requestAnswerTimer_.isActive()) requestAnswerTimer_.start(requestAnswerWait_);
    return;
  }
  if (pendingRequest_->sends >= kMaxSends) {
    requestTimedOut();
    return;
  }
  if (sendData(pendingRequest_->message, kCoreOperationTag)) {
    ++pendingRequest_->sends;
    requestAnswerTimer_.start(requestAnswerWait_);
  }
}

void NuberoMonitorController::requestTimedOut() {
  if (!pendingRequest_) return;
  coreRequestFailure_ = "The " + actionName(pendingRequest_->action) +
                        (pendingRequest_->sends > 0 ? " request got no answer from the daemon." : " request could not reach the daemon.");
  pendingRequest_.reset();
  showRequestState();
  // Said where the user sees it whether the progress window is open or not.
  displayWindowWithAlertMsg(coreRequestFailure_);
}

void NuberoMonitorController::requestRefused(const Value& message) {
  if (!pendingRequest_) return;
  const Value& action = message["actionType"];
  if (!action.isNumber() || action.asInt() != pendingRequest_->action) return;
  requestAnswerTimer_.stop();
  coreRequestFailure_ = "The " + actionName(pendingRequest_->action) + " request was refused by the daemon.";
  const std::string reason = message["operationData"]["errorString"].toString();
  if (!reason.empty()) coreRequestFailure_ += "\n" + reason;
  pendingRequest_.reset();
  showRequestState();
  displayWindowWithAlertMsg(coreRequestFailure_);
}

void NuberoMonitorController::showRequestState() {
  if (!schedulerProgressWindow_) return;
  std::string line = coreRequestFailure_;
  if (pendingRequest_) {
    const std::string verb = pendingRequest_->action == kActionPause ? "Pausing" : pendingRequest_->action == kActionResume ? "Resuming" : "Stopping";
    line = verb + (isLinked() && pendingRequest_->sends > 0 ? "..." : " once the daemon is reachable...");
  }
  schedulerProgressWindow_->scMessage->setText(QString::fromStdString(line));
}

void NuberoMonitorController::noteRequestAnswered(int progressType) {
  if (!pendingRequest_) return;
  const int action = pendingRequest_->action;
  const bool answered = (action == kActionPause && progressType == 4) || (action == kActionResume && progressType == 5) ||
                        progressType == 6;
  if (!answered) return;
  requestAnswerTimer_.stop();
  pendingRequest_.reset();
  showRequestState();
}

void NuberoMonitorController::SCpauseresume(int tag) {
  // The window keeps its state until the daemon answers (receivedPause / resetViewAfterPause).
  sendDataToDaemonForCoreOperationWithDetails(Value(), tag == 1 ? kActionPause : kActionResume);
}

bool NuberoMonitorController::scheduleBackupRunning() const {
  return schedulerProgressWindow_ && schedulerProgressWindow_->scheduleBackupRunning;
}

bool NuberoMonitorController::isSchedulePaused() const {
  return schedulerProgressWindow_ && schedulerProgressWindow_->isSchedulePaused;
}

void NuberoMonitorController::writeSchedulerStatus(const std::string& status) {
  const std::string path = text::standardizePath(HVLocalizedString("SchedulerStatusInfoPath"));
  if (!path.empty()) fileio::atomicWrite(path, status, 0660);
}

void NuberoMonitorController::didReceiveIPCMessageOperationForProgress(const Value& message) {
  const std::string& user = message["userName"].asString();
  if (user != currentscheduleuser_) {
    if (!currentscheduleuser_.empty()) return;
    isScheduleBackupInProgress();
    if (user != currentscheduleuser_) return;
  }
  didReceiveOperationProgress(message);
}

void NuberoMonitorController::didReceiveOperationProgress(const Value& message) {
  if (!schedulerProgressWindow_) return;
  // A refused request changed nothing: the running job and its window go on as they are.
  if (message["operationData"]["isRefused"].asBool(false)) {
    requestRefused(message);
    return;
  }
  const std::int64_t type = message["progressType"].asInt(-1);
  switch (type) {
    case 0: operationStartedWithData(message); break;
    case 1: operationReceivedProgressDataWithData(message); break;
    case 2: operationEnumCompletedWithData(message); break;
    case 3: schedulerProgressWindow_->scProceesStatus->setText(QString::fromStdString(localized("Retrying..."))); break;
    case 4: receivedPauseForScheduleOperationWithData(message); break;
    case 5: resetViewAfterPauseForScheduleOperationWithData(message); break;
    case 6: didReceiveCompleteOperationProgress(message); break;
    default: return;
  }
  noteRequestAnswered(static_cast<int>(type));
}

void NuberoMonitorController::operationStartedWithData(const Value& message) {
  isScheduleBackupInProgress();
  monitorLaunched_ = false;
  schedulerProgressWindow_->scheduleBackupRunning = true;
  isProgressAnimating_ = true;
  schedulerProgressWindow_->progressStarted = false;
  setUIForScheduleProgressWithData(message);
}

void NuberoMonitorController::setUIForScheduleProgressWithData(const Value& message) {
  SchedulerProgressWindow& w = *schedulerProgressWindow_;
  w.scLevelIndicator->hide();
  reSetSchedulerProgressWindow();
  w.scProgressIndicator1->show();
  isProgressAnimating_ = true;
  w.progressStarted = false;
  w.scProceesStatus->clear();
  const std::int64_t type = message["operationType"].asInt(0);
  w.showDedupLayout(type == 0);
  w.scElapsedTime_Dedup->setVisible(type == 0);
  w.scPauseButton->setVisible(type != 2 && type != 3);
  if (type == 0 || type == 1 || type == 2) {
    w.restore = type == 2;
    if (type != 0) {
      for (QWidget* control : std::initializer_list<QWidget*>{w.scBandwidthThrottingValue, w.scBandwidthThrottlingSlider,
                                                             w.scAlertToolTipForAutoPause, w.scBandwidthHelpButton,
                                                             w.scBandwidthLabel}) {
        control->hide();
      }
    }
    std::string word = localized(type == 1 ? "Local" : "Online");
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    w.setWindowTitle(QString::fromStdString(text::format(HVLocalizedString("ScheduledBackupProgressString"), {message["userName"].asString(), word})));
  }
  const Value& data = message["operationData"];
  w.progressStarted = data.contains("showPercentage");
  w.scLevelIndicator->setVisible(w.progressStarted);
  w.scProgressIndicator1->setVisible(!w.progressStarted);
  if (data.contains("percentage")) {
    w.scProceesStatus->setText(QString::fromStdString(localized(type == 2 ? "Schedule Restore progress" : "Schedule Backup progress")));
  }
  w.show();
  if (data.contains("pauseState") && data["pauseState"].asBool(true)) receivedPauseForScheduleOperationWithData(message);
}

void NuberoMonitorController::operationEnumCompletedWithData(const Value& message) {
  SchedulerProgressWindow& w = *schedulerProgressWindow_;
  w.scLevelIndicator->show();
  w.scProgressIndicator1->hide();
  w.scProceesStatus->setText(
      QString::fromStdString(localized(message["operationType"].asInt(0) == 2 ? "Schedule Restore progress" : "Schedule Backup progress")));
  w.progressStarted = true;
}

void NuberoMonitorController::operationReceivedProgressDataWithData(const Value& message) {
  SchedulerProgressWindow& w = *schedulerProgressWindow_;
  if (monitorLaunched_) {
    // The operation began before this monitor: set the window up first.
    monitorLaunched_ = false;
    w.scheduleBackupRunning = true;
    isProgressAnimating_ = true;
    w.progressStarted = false;
    setUIForScheduleProgressWithData(message);
  }
  if (isProgressAnimating_) {
    isProgressAnimating_ = false;
    operationEnumCompletedWithData(message);
  }
  showProgressForScheduleOperationWithData(message);
}

void NuberoMonitorController::showProgressForScheduleOperationWithData(const Value& message) {
  SchedulerProgressWindow& w = *schedulerProgressWindow_;
  auto set = [](QLabel* label, const std::string& value) { label->setText(QString::fromStdString(value)); };
  const Value& progress = message["operationData"]["progressData"];
  const std::int64_t detailed = message["operationDetailedType"].asInt(0);
  if (progress.contains("elapsedtime")) {
    const std::string elapsed = text::format(localized("Elapsed Time: %@"), {progress["elapsedtime"].toString()});
    set(w.scElapsedTime, elapsed);
    if (detailed == 1 || detailed == 8 || detailed == 9) {
      set(w.scElapsedTime_NetworkDrive, elapsed);
      w.scElapsedTime_NetworkDrive->show();
      w.scEstimatedTime_Dedup->show();
      w.scElapsedTime_Dedup->hide();
      w.scRemaingFiles_Dedup->hide();
      w.scCompletedFiles_Dedup->hide();
    } else {
      set(w.scElapsedTime_Dedup, elapsed);
      w.scElapsedTime_Dedup->show();
      w.scRemaingFiles_Dedup->show();
      w.scCompletedFiles_Dedup->show();
      w.scElapsedTime_NetworkDrive->hide();
    }
  }
  set(w.scProceesStatus, localized(message["operationType"].asInt(0) == 2 ? "Schedule Restore progress" : "Schedule Backup progress"));
  if (progress.contains("percentage") && w.progressStarted) {
    w.scLevelIndicator->show();
    const double percentage = progress["percentage"].toReal();
    if (static_cast<long>(percentage) > 0) set(w.scPercentageText, progress["percentage"].toString() + " %");
    w.scLevelIndicator->setValue(static_cast<int>(percentage));
  }
  if (progress.contains("transferSpeed")) {
    set(w.scSpeedText, text::join(text::split(progress["transferSpeed"].toString(), "out of"), localized("out of")));
  }
  if (progress.contains("estimatedTime")) {
    const std::string estimated = text::format(localized("Estimated Time: %@"), {progress["estimatedTime"].toString()});
    set(w.scEstimatedTime, estimated);
    set(w.scEstimatedTime_Dedup, estimated);
  }
  if (progress.contains("dedupRemainingFiles")) {
    set(w.scRemaingFiles_Dedup, text::format(localized("Remaining Files: %@"), {progress["dedupRemainingFiles"].toString()}));
  }
  if (progress.contains("dedupCompletedFiles")) {
    set(w.scCompletedFiles_Dedup, text::format(localized("Completed Files: %@"), {progress["dedupCompletedFiles"].toString()}));
  }
  if (progress.contains("filename")) {
    std::string mode = localized(progress["tansferMode"].toString());
    std::string lower = mode;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("sync") != std::string::npos) mode.clear();
    set(w.scFilePath, mode + " " + progress["filename"].toString() + "  (" + progress["filesize"].toString() + ")");
  }
}

void NuberoMonitorController::receivedPauseForScheduleOperationWithData(const Value&) {
  SchedulerProgressWindow& w = *schedulerProgressWindow_;
  w.pauseToResume();
  // The window's status line says the run stands, whoever paused it.
  w.scProceesStatus->setText(QString::fromUtf8(kPausedStatusText));
  w.scPauseButton->setToolTip(QString::fromStdString(localized("Resume backup operation")));
  w.setPauseButtonTag(0);
  if (QAction* item = menuItemWithTag(kTagPauseResumeSchedule)) item->setText(QString::fromStdString(localized("Resume the scheduled job")));
  setPauseState(true);
  setStatusMenuIconForState(2);
  setStatusMenuToolTipWithMessage(localized("Your scheduled job is paused."));
  writeSchedulerStatus("2");
}

void NuberoMonitorController::resetViewAfterPauseForScheduleOperationWithData(const Value&) {
  SchedulerProgressWindow& w = *schedulerProgressWindow_;
  w.resumeToPause();
  if (w.scProceesStatus->text() == QString::fromUtf8(kPausedStatusText))
    w.scProceesStatus->setText(QString::fromStdString(localized(currentScheduleType_ == 1 ? "Schedule Restore progress" : "Schedule Backup progress")));
  w.scPauseButton->setToolTip(QString::fromStdString(localized("Pause backup operation")));
  w.setPauseButtonTag(1);
  if (QAction* item = menuItemWithTag(kTagPauseResumeSchedule)) item->setText(QString::fromStdString(localized("Pause the scheduled job")));
  setPauseState(false);
  setStatusMenuIconForState(0);
  setStatusMenuToolTipWithMessage(localized("Scheduled Backup is in progress."));
  writeSchedulerStatus("1");
}

void NuberoMonitorController::sayRunCannotBeFollowed() {
  if (!schedulerProgressWindow_ || isLinked()) return;
  SchedulerProgressWindow& w = *schedulerProgressWindow_;
  if (!w.isVisible() && !w.scheduleBackupRunning) return;
  w.scProceesStatus->setText(QString::fromUtf8(kRunNotFollowedText));
}

void NuberoMonitorController::didReceiveCompleteOperationProgress(const Value&) { resetSchedulerProgress(); }

void NuberoMonitorController::resetSchedulerProgress() {
  SchedulerProgressWindow& w = *schedulerProgressWindow_;
  w.restore = false;
  resetViewAfterPauseForScheduleOperationWithData();
  setStatusMenuIconForState(0);
  w.scheduleBackupRunning = false;
  w.close();
  currentscheduleuser_.clear();
  currentScheduleType_ = 0;
  reSetSchedulerProgressWindow();
}
