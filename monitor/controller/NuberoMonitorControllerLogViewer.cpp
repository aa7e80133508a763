// The log viewer window and the daemon messages it shows.
#include <QApplication>
#include <QDesktopServices>
#include <QUrl>
#include <QTableWidget>

#include "monitor/logs/LogViewerWindow.h"
#include "monitor/controller/FullDiskAccessPrompt.h"
#include "monitor/controller/NuberoMonitorController.h"
#include "monitor/logs/OldSessionLogs.h"
#include "platform/NotificationCenter.h"

using platform::Value;

LogViewController* NuberoMonitorController::logViewer() {
  if (!logViewer_) {
    oldlogs::prepareCurrentLogs(homeFolder());
    logViewer_ = std::make_unique<LogViewController>(homeFolder());
    logViewer_->setLinkHandler([this](const std::string& target, const std::string& path) {
      if (target == "Preferences") OpenPreferences("ViewExclude");
      else if (target == "Scheduler") showSchedulerMainWindow();
      else if (target == "FDA") presentFullDiskAccessWindow();
      else if (target == "file") openTarget(0, "open \"" + path + "\"");
      else if (target == "help") {
        opened_.push_back(path);
        if (desktopOpener_) desktopOpener_(path);
        else QDesktopServices::openUrl(QUrl(QString::fromStdString(path), QUrl::StrictMode));
      }
    });
    // A range chosen in the viewer is posted to every program of the account; the monitor's own
    // observer brings it back to the viewer. Without an observer of its own (or with nobody
    // reached) the viewer takes it at once.
    QObject::connect(logViewer_.get(), &LogViewController::rangeNotificationPosted, logViewer_.get(),
                     [this, viewer = logViewer_.get()](const QString& name) {
                       const bool reached = notificationObserver_ && platform::notify::post({name.toStdString(), Value(), Value()}) > 0;
                       if (!reached) viewer->sortLogs(name.toStdString());
                     },
                     Qt::QueuedConnection);
    // The prompt opened from the viewer goes with it; the viewer is released after the close has
    // been handled, never inside its own event.
    QObject::connect(logViewer_.get(), &LogViewController::closed, this, [this] {
      if (fdaPrompt_) fdaPrompt_->closeFullDiskAccessWindow();
      clearLog();
    }, Qt::QueuedConnection);
    logViewer_->DisplayLogsFrom(LogViewController::kLastWeek);
  }
  return logViewer_.get();
}

void NuberoMonitorController::clearLog() {
  if (!logViewer_ || logViewer_->isVisible() || logViewer_->isAnyBackupOrRestoreRunning()) return;
  logViewer_.reset();
}

void NuberoMonitorController::showLogsWindow() {
  const bool made = logViewer_ != nullptr;
  LogViewController* viewer = logViewer();
  // Already in front of the user: brought forward as it stands.
  if (made && !viewer->isVisible()) viewer->DisplayLogsFrom(viewer->logsFrom());
  viewer->applySelectionToTableViewRow(0);
  placeOverApplicationWindow(*viewer, false);
  viewer->show();
  viewer->raise();
  viewer->activateWindow();
  viewer->mTableView()->setFocus();
}

void NuberoMonitorController::receiveInProgressLog(const Value& data) {
  if (data.isDictionary()) logViewer()->receivelogNotification(data);
}

bool NuberoMonitorController::receiveDeleteLog(const Value& data) {
  if (!data.isDictionary() || data["ChannelType"].asString() != "DeleteLog") return false;
  logViewer()->deleteLogFromRemote(data["logFile"].asString(), data["operation"].asString());
  return true;
}

Value NuberoMonitorController::takeInProgressForPing() {
  Value list = Value::array();
  if (!logViewer_) return list;
  for (const std::string& name : logViewer_->inProgressOperations()) list.push_back(name);
  logViewer_->clearInProgressOperations();
  logViewer_->setRemovedCalledOnce(false);
  return list;
}

void NuberoMonitorController::logViewerLinkLost() {
  if (logViewer_) logViewer_->removeInprogressLog();
}

Value NuberoMonitorController::logViewerState() const {
  Value rows = Value::array();
  const QTableWidget* table = logViewer_->mTableView();
  for (int r = 0; r < table->rowCount(); ++r) {
    Value row = Value::array();
    for (int c : {0, 1, 3}) row.push_back(table->item(r, c) ? table->item(r, c)->text().toStdString() : std::string());
    rows.push_back(row);
  }
  return Value::dictionary({{"visible", logViewer_->isVisible()}, {"rows", rows}, {"range", logViewer_->logsFrom()}});
}
