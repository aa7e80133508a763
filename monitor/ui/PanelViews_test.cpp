// The panels and boxes, offscreen: the marks they draw where, and what the mouse does on them.

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>

#include <filesystem>

#include "monitor/ui/PanelViews.h"

namespace {

void screenshot(QWidget& w, const char* name) {
  const std::filesystem::path folder = std::filesystem::path(PLOMAR_BINARY_DIR) / "screenshots";
  std::filesystem::create_directories(folder);
  w.grab().save(QString::fromStdString((folder / (std::string(name) + ".png")).string()), "PNG");
}

void send(QWidget& target, QEvent::Type type, QPointF local, Qt::MouseButtons held) {
  QMouseEvent e(type, local, target.mapToGlobal(local), Qt::LeftButton, held, Qt::NoModifier);
  QCoreApplication::sendEvent(&target, &e);
}

void dragBy(QWidget& target, QPointF from, QPointF by) {
  send(target, QEvent::MouseButtonPress, from, Qt::LeftButton);
  // The window moves under the mouse: later points are given from where the press began.
  const QPointF globalFrom = target.mapToGlobal(from);
  QMouseEvent move(QEvent::MouseMove, from + by, globalFrom + by, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&target, &move);
  QMouseEvent release(QEvent::MouseButtonRelease, from + by, globalFrom + by, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&target, &release);
}

TEST(PanelViews, TheGroundViewMarksTheSelectedItemBesideItsRow) {
  NBGroundView ground;
  ground.resize(300, 260);
  EXPECT_EQ(ground.selectedItem(), 0);
  const struct {
    std::int64_t item;
    double top;
  } cases[] = {{0, 39}, {1, 81}, {2, 123}, {3, 165}, {9, 165}};
  for (const auto& c : cases) {
    ground.setItemSelected(c.item);
    EXPECT_EQ(ground.selectedItem(), c.item);
    EXPECT_EQ(ground.selectionMarkRect(), QRectF(0, c.top, 5, 38)) << c.item;
  }
  EXPECT_EQ(ground.panelRect(), QRectF(1, 4, 298, 252));
  EXPECT_EQ(ground.headerRect(), QRectF(2, 0, 296, 13));
  EXPECT_EQ(ground.resizeRect(), QRectF(278.5, 238.5, 16, 16));
  ground.setItemSelected(1);
  screenshot(ground, "ground-view");
}

TEST(PanelViews, DraggingTheGroundMovesItsWindowAndItsCornerResizesItUnderAFixedTop) {
  NBGroundView ground;
  ground.setMinimumSize(200, 150);
  ground.setMaximumSize(400, 300);
  ground.setGeometry(100, 100, 300, 200);
  ground.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&ground));

  dragBy(ground, QPointF(50, 50), QPointF(30, 20));
  EXPECT_EQ(ground.geometry(), QRect(130, 120, 300, 200));

  const QPointF corner = ground.resizeRect().center();
  dragBy(ground, corner, QPointF(40, 30));
  EXPECT_EQ(ground.geometry(), QRect(130, 120, 340, 230));
  // Within its limits, whichever way the mouse goes.
  dragBy(ground, ground.resizeRect().center(), QPointF(500, -500));
  EXPECT_EQ(ground.geometry(), QRect(130, 120, 400, 150));
}

// Counts the presses that reach it.
class Ground : public QWidget {
 public:
  int presses = 0;

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    ++presses;
    e->accept();
  }
};

TEST(PanelViews, TheWhiteAndWindowPanelsKeepPressesToThemselves) {
  Ground window;
  window.resize(300, 200);
  auto* white = new whiteView(&window);
  white->setGeometry(10, 10, 120, 80);
  auto* win = new winBGView(&window);
  win->setGeometry(150, 10, 120, 80);
  auto* plain = new QWidget(&window);
  plain->setGeometry(10, 110, 120, 80);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  for (QWidget* w : {static_cast<QWidget*>(white), static_cast<QWidget*>(win)}) QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(40, 40));
  EXPECT_EQ(window.presses, 0);
  QTest::mouseClick(plain, Qt::LeftButton, {}, QPoint(40, 40));
  EXPECT_EQ(window.presses, 1) << "a plain view passes the press on";
  screenshot(window, "white-and-window-panels");
}

TEST(PanelViews, SubviewsAreDisabledAndEnabledDownTheWholeTree) {
  QWidget panel;
  auto* button = new QPushButton("Go", &panel);
  auto* inner = new QWidget(&panel);
  auto* field = new QLineEdit(inner);
  customcontrols::disableSubViews(panel);
  EXPECT_TRUE(panel.isEnabled());
  for (QWidget* w : {static_cast<QWidget*>(button), inner, static_cast<QWidget*>(field)}) EXPECT_FALSE(w->isEnabled());
  customcontrols::enableSubViews(panel);
  for (QWidget* w : {static_cast<QWidget*>(button), inner, static_cast<QWidget*>(field)}) EXPECT_TRUE(w->isEnabled());
}

}  // namespace
