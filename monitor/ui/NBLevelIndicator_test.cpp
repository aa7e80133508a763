/*
 * Checks the level indicator's stored numbers and, by grabbing the widget into an image, its
 * actual colours. Single pixels at chosen places stand for the filled part, the empty part and the
 * label.
 */
#include "monitor/ui/NBLevelIndicator.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QLineEdit>

namespace {

TEST(NBLevelIndicator, PercentageClampsIgnoresNegativesAndZeroReadsAsOne) {
  NBLevelIndicator bar;
  EXPECT_EQ(bar.percentage(), 1u);  // nothing set yet reads as the sliver

  struct Step {
    long long set;
    std::uint64_t expected;
    const char* label;
  };
  // The order matters, as one bar goes through all steps: -5 is ignored and must leave the 100
  // that 150 was cut to.
  for (const Step& s : {Step{42, 42, "42 %"}, Step{150, 100, "100 %"}, Step{-5, 100, "100 %"}, Step{0, 1, "0 %"},
                        Step{7, 7, "7 %"}}) {
    SCOPED_TRACE(s.set);
    bar.setPercentage(s.set);
    EXPECT_EQ(bar.percentage(), s.expected);
    EXPECT_EQ(bar.percentString().toStdString(), s.label);
  }

  QLineEdit edit("37abc");
  bar.takeIntValueFrom(&edit);
  EXPECT_EQ(bar.percentage(), 37u);
  QLabel label("not a number");
  bar.takeIntValueFrom(&label);
  // A text without a number sets 0, which reads as 1; the null sender after it must change
  // nothing.
  EXPECT_EQ(bar.percentage(), 1u);
  bar.takeIntValueFrom(nullptr);
  EXPECT_EQ(bar.percentage(), 1u);
}

TEST(NBLevelIndicator, DrawsGreenBelow99AndRedFrom99) {
  NBLevelIndicator bar;
  bar.resize(200, 24);

  bar.setPercentage(50);
  QImage half = bar.grab().toImage();
  // At 50 % the fill ends at x = 100, so x = 50 lies inside it and x = 150 on the track, whose
  // 0.89 of 255 is about 227.
  const QColor filled = half.pixelColor(50, 12);
  const QColor empty = half.pixelColor(150, 12);
  EXPECT_GT(filled.green(), filled.red() + 40);
  EXPECT_GT(filled.green(), filled.blue() + 40);
  EXPECT_NEAR(empty.red(), 227, 2);
  EXPECT_NEAR(empty.green(), 227, 2);
  EXPECT_NEAR(empty.blue(), 227, 2);

  bar.setPercentage(99);
  const QColor full = bar.grab().toImage().pixelColor(50, 12);
  EXPECT_GT(full.red(), full.green() + 40);
  EXPECT_GT(full.red(), full.blue() + 40);

  // The label is drawn in the middle: some pixels there differ from the bar around it.
  const QImage img = bar.grab().toImage();
  // The gradient runs from top to bottom, so without a label all pixels of a row in the filled
  // part would match the one at x = 60.
  int differing = 0;
  for (int x = 85; x < 115; ++x)
    for (int y = 6; y < 18; ++y) differing += img.pixelColor(x, y) != img.pixelColor(60, y) ? 1 : 0;
  EXPECT_GT(differing, 10);
}

}  // namespace
