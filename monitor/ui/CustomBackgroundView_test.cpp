#include "monitor/ui/CustomBackgroundView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPainter>

namespace {

class CountingView : public CustomBackgroundView {
 public:
  int paints = 0;

 protected:
  void paintEvent(QPaintEvent* e) override {
    ++paints;
    CustomBackgroundView::paintEvent(e);
  }
};

QImage render(QWidget& w, const QRegion& region) {
  QImage img(w.size(), QImage::Format_ARGB32);
  img.fill(Qt::white);
  w.render(&img, QPoint(), region);
  return img;
}

TEST(CustomBackgroundView, FillsWithItsColourAndBordersWholeDraws) {
  CustomBackgroundView view;
  view.resize(100, 60);
  EXPECT_FALSE(view.background().isValid());

  view.setBackground(Qt::red);
  EXPECT_EQ(view.background(), QColor(Qt::red));
  const QImage whole = render(view, QRegion(0, 0, 100, 60));
  EXPECT_EQ(whole.pixelColor(50, 30), QColor(Qt::red));
  // The hairline border runs two points in from the left edge.
  EXPECT_LT(std::min(whole.pixelColor(1, 30).red(), whole.pixelColor(2, 30).red()), 250);

  // A draw of only part of the height gets no border.
  const QImage part = render(view, QRegion(0, 0, 100, 30));
  EXPECT_EQ(part.pixelColor(1, 15), QColor(Qt::red));
  EXPECT_EQ(part.pixelColor(2, 15), QColor(Qt::red));
}

TEST(CustomBackgroundView, RedrawsOnlyWhenTheColourChanges) {
  CountingView view;
  view.resize(80, 40);
  view.setBackground(Qt::blue);
  view.show();
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  const int before = view.paints;
  ASSERT_GT(before, 0);

  view.setBackground(QColor(Qt::blue));
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  EXPECT_EQ(view.paints, before);

  view.setBackground(Qt::green);
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  EXPECT_GT(view.paints, before);
}

}  // namespace
