// The one-time arrow that shows a newly installed user where the tray item is.

#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "logging/HVLogger.h"
#include "monitor/controller/NuberoMonitorController.h"
#include "monitor/tray/TrayHelpArrow.h"
#include "platform/FileIO.h"
#include "platform/Text.h"

using platform::Value;

// Shows a one-time arrow window beside the tray item, gated by a marker file that is deleted once
// the arrow has been shown. A 20-second timer bound to the controller calls showTrayHelp(), which
// places the window, connects its two closing signals and fills trayHelpRecord_. Both signals lead
// to closeTrayHelp(), which also runs before a new window is made, so animationArrowWindow_ holds
// at most one. The record outlives the window, and addTrayHelpControlState() joins it with the
// window's present visibility.
void NuberoMonitorController::scheduleTrayHelp() {
  QTimer::singleShot(std::chrono::seconds(20), this, [this] { showTrayHelp(); });
}

void NuberoMonitorController::showTrayHelp(std::chrono::milliseconds shownFor) {
  const std::string marker = platform::text::standardizePath(HVLocalizedString("InstallForTrayInfoPath"));
  // With no marker nothing is touched, neither a window already shown nor the record.
  if (marker.empty() || !platform::fileio::exists(marker)) return;
  // The tray host's place for the item; an empty rectangle when it gives none.
  const QRect tray = mStatusItem_ ? mStatusItem_->geometry() : QRect();
  // An arrow belongs on the screen that holds the tray item. Without a valid rectangle, or when
  // its centre lies on no screen, the primary screen is used.
  QScreen* screen = tray.isValid() ? QGuiApplication::screenAt(tray.center()) : nullptr;
  if (!screen) screen = QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->geometry() : QRect(QPoint(0, 0), BorderlessWindow::kArrowSize);

  closeTrayHelp();
  auto* view = new ArrowView(languages_.empty() ? std::string("en") : languages_.front(), BorderlessWindow::kArrowSize);
  const QPoint origin = BorderlessWindow::arrowOrigin(tray, area);
  animationArrowWindow_ = std::make_unique<BorderlessWindow>(QRect(origin, BorderlessWindow::kArrowSize), view);
  connect(animationArrowWindow_.get(), &BorderlessWindow::closedByClick, this, [this] {
    trayHelpRecord_.set("closedBy", "click");
    // Closing destroys the window that is emitting this signal, so it waits for the next turn of
    // the event loop, after the emission has returned.
    QTimer::singleShot(0, this, [this] { closeTrayHelp(); });
  });
  connect(animationArrowWindow_.get(), &BorderlessWindow::closedByTimer, this, [this] {
    trayHelpRecord_.set("closedBy", "timer");
    QTimer::singleShot(0, this, [this] { closeTrayHelp(); });
  });
  animationArrowWindow_->showFor(shownFor);

  // Read before the record is replaced below: the first arrow gives 0 + 1 = 1, the next 2.
  const int shown = trayHelpRecord_.isDictionary() ? static_cast<int>(trayHelpRecord_["shown"].asInt()) : 0;
  trayHelpRecord_ = Value::dictionary({{"shown", shown + 1},
                                       {"image", view->imageName()},
                                       {"imageLoaded", view->hasImage()},
                                       {"frame", Value::array({origin.x(), origin.y(), BorderlessWindow::kArrowSize.width(),
                                                               BorderlessWindow::kArrowSize.height()})},
                                       {"trayItem", Value::array({tray.x(), tray.y(), tray.width(), tray.height()})},
                                       {"screen", Value::array({area.x(), area.y(), area.width(), area.height()})},
                                       {"closedBy", ""}});
  HVUtility::removeFile(marker);
  HVLogger::logMonitorTrace("Showing the tray help arrow");
}

void NuberoMonitorController::closeTrayHelp() {
  if (!animationArrowWindow_) return;
  animationArrowWindow_->hide();
  animationArrowWindow_.reset();
}

QWidget* NuberoMonitorController::trayHelpWindow() const { return animationArrowWindow_.get(); }

// Adds nothing until an arrow has been shown once; afterwards the entry stays, with "visible"
// false when the window is gone.
void NuberoMonitorController::addTrayHelpControlState(Value& state) const {
  if (!trayHelpRecord_.isDictionary()) return;
  Value s = trayHelpRecord_;
  s.set("visible", animationArrowWindow_ && animationArrowWindow_->isVisible());
  state.set("trayHelp", s);
}
