// The drawing helpers and custom controls, offscreen.

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QLabel>
#include <QStandardItemModel>
#include <QTest>

#include "monitor/ui/CustomControls.h"

namespace {

using namespace customcontrols;

// The radius used is the smaller of the one asked for and half the shorter side: 50 on 40 by 20
// becomes 10, 8 on 10 by 30 becomes 5, and 4 on 40 by 20 stays 4.
TEST(CustomControls, TheRoundedPathLimitsItsRadiusToHalfTheShorterSide) {
  struct Case {
    QRectF rect;
    double radius, used;
  };
  const Case cases[] = {{{0, 0, 40, 20}, 50, 10}, {{0, 0, 40, 20}, 4, 4}, {{0, 0, 10, 30}, 8, 5}};
  for (const Case& c : cases) {
    EXPECT_EQ(clampedRadius(c.rect, c.radius), c.used);
    // The clamped corner leaves the rectangle's corner point outside and its edge midpoints in.
    const QPainterPath path = bezierPathWithRoundedRect(c.rect, c.radius);
    // With radius 10 the corner's circle is centred at (10, 10), about 13.4 away from (0.5, 0.5),
    // so that point falls outside the path.
    EXPECT_FALSE(path.contains(c.rect.topLeft() + QPointF(0.5, 0.5)));
    EXPECT_TRUE(path.contains(QPointF(c.rect.center().x(), c.rect.top() + 0.5)));
  }
  // A rectangle without width gives an empty path, while radius 0 on a real one keeps square
  // corners, so even (0.2, 0.2) is inside.
  EXPECT_TRUE(bezierPathWithRoundedRect({0, 0, 0, 10}, 4).isEmpty());
  EXPECT_TRUE(bezierPathWithRoundedRect({0, 0, 40, 20}, 0).contains(QPointF(0.2, 0.2)));
}

TEST(CustomControls, SwatchesFillTheirWholeSizeOrTheirRoundedShape) {
  const QImage plain = swatchWithColor(QColor(84, 84, 84), QSize(30, 12));
  EXPECT_EQ(plain.size(), QSize(30, 12));
  EXPECT_EQ(plain.pixelColor(0, 0), QColor(84, 84, 84));
  const QImage rounded = swatchWithColor(QColor(0, 113, 188), QSize(30, 12), 6);
  EXPECT_EQ(rounded.pixelColor(0, 0).alpha(), 0);
  EXPECT_EQ(rounded.pixelColor(15, 6), QColor(0, 113, 188));
  EXPECT_TRUE(swatchWithColor(Qt::red, QSize(0, 5)).isNull());
}

TEST(CustomControls, DeleteKeysAskTheOwnerAndLettersDoNot) {
  KeyDownInTableView table(3, 1);
  int asked = 0;
  table.deleteItemFromTableView = [&](KeyDownInTableView&) { ++asked; };
  // Backspace and Delete each reach the callback once; A and Down leave the count alone, hence 2.
  for (Qt::Key key : {Qt::Key_Backspace, Qt::Key_Delete, Qt::Key_A, Qt::Key_Down}) QTest::keyClick(&table, key);
  EXPECT_EQ(asked, 2);
}

TEST(CustomControls, TheSplitDividerMovesOnlyWhileDraggingIsAllowed) {
  NBSplitView split(Qt::Horizontal);
  // The splitter takes ownership of the labels, so the test deletes nothing.
  split.addWidget(new QLabel("left"));
  split.addWidget(new QLabel("right"));
  split.setShouldDrag(false);
  // handle(1) is the divider between the two panes; QSplitter keeps handle(0) hidden.
  EXPECT_FALSE(split.handle(1)->isEnabled());
  split.setShouldDrag(true);
  EXPECT_TRUE(split.handle(1)->isEnabled());
  const SplitLimits v = splitLimits(200, 1000, Qt::Horizontal);
  EXPECT_DOUBLE_EQ(v.minimum, 700);
  EXPECT_DOUBLE_EQ(v.maximum, -250);
  const SplitLimits h = splitLimits(200, 1000, Qt::Vertical);
  EXPECT_DOUBLE_EQ(h.minimum, 400);
  EXPECT_DOUBLE_EQ(h.maximum, 0);
}

}  // namespace
