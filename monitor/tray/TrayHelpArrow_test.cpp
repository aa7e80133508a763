#include "monitor/tray/TrayHelpArrow.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>

#include <chrono>
#include <thread>

#include "monitor/ui/MonitorIcons.h"
#include "testing/monitor/MonitorTestSupport.h"
#include "monitor/controller/NuberoMonitorController.h"
#include "platform/FileIO.h"

using platform::Value;

namespace {

using namespace std::chrono_literals;

TEST(TrayHelpArrow, TheImageFollowsTheFirstLanguageAndEachShippedOneLoads) {
  const struct {
    const char* language;
    const char* image;
  } cases[] = {{"fr", "AppTrayHelp_french"}, {"de", "AppTrayHelp_german"}, {"es", "AppTrayHelp_spanish"},
               {"en", "AppTrayHelp"},        {"it", "AppTrayHelp"},        {"", "AppTrayHelp"}};
  for (const auto& c : cases) {
    ArrowView view(c.language, BorderlessWindow::kArrowSize);
    EXPECT_EQ(view.imageName(), c.image) << c.language;
    EXPECT_TRUE(view.hasImage()) << c.image;
  }
  // A missing image leaves the arrow empty.
  EXPECT_TRUE(ArrowView::loadImage(MonitorIcons::iconFolder(), "AppTrayHelp_klingon", BorderlessWindow::kArrowSize).isNull());
}

TEST(TrayHelpArrow, TheArrowHangsUnderTheTrayItemAndStaysOnTheScreen) {
  const QRect screen(0, 0, 1280, 800);
  const struct {
    const char* what;
    QRect tray;
    QPoint origin;
  } cases[] = {
      {"top panel", QRect(1000, 0, 24, 24), QPoint(1000 - 153, 24 + 6)},
      {"bottom panel: above the item", QRect(1000, 776, 24, 24), QPoint(1000 - 153, 776 - 6 - 99)},
      {"item at the right edge", QRect(1270, 0, 10, 24), QPoint(1280 - 307, 30)},
      {"item at the left edge", QRect(20, 0, 24, 24), QPoint(0, 30)},
      {"no place from the tray host", QRect(), QPoint(1280 - 307, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(BorderlessWindow::arrowOrigin(c.tray, screen), c.origin) << c.what;
}

TEST(TrayHelpArrow, APressHidesTheArrowAndOtherwiseItsTimerDoes) {
  for (const bool press : {true, false}) {
    BorderlessWindow window(QRect(QPoint(10, 10), BorderlessWindow::kArrowSize), new ArrowView("en", BorderlessWindow::kArrowSize));
    int clicked = 0, timedOut = 0;
    QObject::connect(&window, &BorderlessWindow::closedByClick, [&] { ++clicked; });
    QObject::connect(&window, &BorderlessWindow::closedByTimer, [&] { ++timedOut; });
    window.showFor(press ? 60s : 10ms);
    ASSERT_TRUE(window.isVisible());
    EXPECT_EQ(window.size(), BorderlessWindow::kArrowSize);
    EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
    if (press) {
      QMouseEvent e(QEvent::MouseButtonPress, QPointF(150, 50), window.mapToGlobal(QPointF(150, 50)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
      QCoreApplication::sendEvent(&window, &e);
    }
    for (int i = 0; i < 400 && window.isVisible(); ++i) {
      monitortest::drainEvents();
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(clicked, press ? 1 : 0);
    EXPECT_EQ(timedOut, press ? 0 : 1);
  }
}

TEST(TrayHelpArrow, TheControllerShowsItOnlyOncePerInstallation) {
  monitortest::MonitorFiles files;
  const std::string marker = files.path("InstallForTrayInfoPath");
  NuberoMonitorController controller;
  controller.showTrayHelp();
  EXPECT_EQ(controller.trayHelpWindow(), nullptr) << "no installation marker, no arrow";

  files.write(marker, "");
  controller.showTrayHelp();
  ASSERT_NE(controller.trayHelpWindow(), nullptr);
  EXPECT_TRUE(controller.trayHelpWindow()->isVisible());
  EXPECT_FALSE(platform::fileio::exists(marker));
  Value state = Value::dictionary();
  controller.addTrayHelpControlState(state);
  EXPECT_EQ(state["trayHelp"]["shown"].asInt(), 1);
  EXPECT_EQ(state["trayHelp"]["image"].asString(), "AppTrayHelp");
  EXPECT_TRUE(state["trayHelp"]["imageLoaded"].asBool());

  // The marker is gone, so a second try shows nothing more.
  controller.closeTrayHelp();
  controller.showTrayHelp();
  EXPECT_EQ(controller.trayHelpWindow(), nullptr);
  state = Value::dictionary();
  controller.addTrayHelpControlState(state);
  EXPECT_EQ(state["trayHelp"]["shown"].asInt(), 1);
  EXPECT_FALSE(state["trayHelp"]["visible"].asBool());
}

}  // namespace
