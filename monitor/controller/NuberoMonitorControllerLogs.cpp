// Log window opening: the start-up markers and the session-log list.

#include <QAbstractItemModel>
#include <QDesktopServices>
#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QUrl>

#include <string_view>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "monitor/logs/LogViewerWindow.h"
#include "monitor/controller/NuberoMonitorController.h"
#include "monitor/tray/NuberoStatusMenu.h"
#include "monitor/logs/SessionLogListWindow.h"
#include "monitor/notices/DisplayController.h"
#include "platform/FileIO.h"
#include "platform/Text.h"

#include <sys/stat.h>
#include <unistd.h>

using platform::Value;

namespace {
// Opens the log windows on request and reports on them. A single delayed check looks for marker
// files in the application's root folder and turns each accepted one into an action, counted in
// markerRequests_. The session-log list is built the first time viewLog runs and then reused, with
// its two callbacks opening a log through the desktop or in the log viewer. Placement goes through
// placeOverApplicationWindow, and addLogsControlState reads the same members back without creating
// a window.
constexpr int kLogViewCheckDelayMs = 1'000;
}

void NuberoMonitorController::scheduleShouldShowLogView() {
  QTimer::singleShot(kLogViewCheckDelayMs, this, [this] { shouldShowLogView(); });
}

void NuberoMonitorController::shouldShowLogView() {
  const std::string root = pathForApplicationFile(kApplicationRootFolder);
  for (const char* marker : {"viewLogs", "remoteInstall", "viewManageScheduleJobs"}) {
    const std::string path = platform::text::appendingPathComponent(root, marker);
    // A marker is this account's request only when it is this account's own file.
    struct stat st {};
    // lstat does not follow links, so a symbolic link is skipped even when it points to a file
    // this account owns. Skipped entries stay on disk.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    platform::fileio::removeFile(path);  // the action runs even when the marker stays
    ++markerRequests_[marker];
    // The install request leaves its marker for the daemon; the other two open their windows.
    if (std::string_view(marker) == "remoteInstall") updateNoticeFromDaemon(Value::dictionary({{"ChannelType", "remoteInstall"}}));
    // Wrapped in string_view to compare the characters; a bare == on two char pointers would
    // compare addresses.
    if (std::string_view(marker) == "viewLogs") showLogsWindow();
    if (std::string_view(marker) == "viewManageScheduleJobs") showSchedulerMainWindow();
  }
}

void NuberoMonitorController::viewLog() {
  if (!sessionLogWindow_) {
    sessionLogWindow_ = std::make_unique<SessionLogListWindow>(
        pathForApplicationFile(kSessionLogsNewFolder),
        [this](const std::string& path) {
          // A local file, named by its bytes, through the desktop's opener.
          const QUrl url = QUrl::fromLocalFile(QFile::decodeName(QByteArray::fromStdString(path)));
          // Recorded before opening, because the desktopOpener_ branch passes on opened_.back().
          opened_.push_back(url.toString().toStdString());
          if (desktopOpener_) {
            desktopOpener_(opened_.back());
            return true;
          }
          return QDesktopServices::openUrl(url);
        },
        [this](const std::string& path) {
          // With no display controller the request is dropped.
          if (DisplayController* viewer = notificationDisplayController()) viewer->openLogViewerForFile(path);
        });
  }
  placeOverApplicationWindow(*sessionLogWindow_, true);
  sessionLogWindow_->viewLog();
}

// A zero frame means there is nothing to place over: the window then goes to the middle of its
// screen, or stays put when orCentre is false.
void NuberoMonitorController::placeOverApplicationWindow(QWidget& window, bool orCentre) {
  const HVUtility::Rect frame = HVUtility::centerFrameForWindow(window);
  if (!frame.isZero()) {
    const QPoint at(static_cast<int>(frame.x), static_cast<int>(frame.y));
    if (at != window.frameGeometry().topLeft()) window.move(at);
    return;
  }
  if (!orCentre) return;
  const QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  // The outer frame is centred, title bar included, since move() also counts from it. An 800x600
  // frame on a 1920x1040 area at the origin lands at (560, 220).
  QRect centred = window.frameGeometry();
  centred.moveCenter(screen->availableGeometry().center());
  window.move(centred.topLeft());
}

void NuberoMonitorController::addLogsControlState(Value& state) const {
  Value markers = Value::dictionary();
  for (const auto& [name, count] : markerRequests_) markers.set(name, count);
  Value s = Value::dictionary({{"markerRequests", markers}});
  if (sessionLogWindow_) {
    Value list = Value::array();
    const QAbstractItemModel* shown = sessionLogWindow_->table()->model();
    // Pairs each record with the model row of the same position, so the array and the table must
    // keep one order.
    int row = 0;
    for (const SessionLogListWindow::Record& r : sessionLogWindow_->sessionLogArray())
      list.push_back(Value::dictionary({{"Filepath", r.filePath}, {"Description", r.description},
                                        {"StartTime", shown->index(row++, 1).data().toString().toStdString()}}));
    s.set("sessionLogs", list);
    s.set("sessionLogWindowVisible", sessionLogWindow_->isVisible());
  }
  s.set("viewerVisible", logViewerIfMade() && logViewerIfMade()->isVisible());
  state.set("logs", s);
}
