#include "monitor/tray/MenuIconAnimation.h"

#include <gtest/gtest.h>

#include <QSystemTrayIcon>

#include "monitor/tray/StatusItemImage.h"

namespace {

std::vector<MenuIconAnimation::Frame> frames(std::initializer_list<const char*> names) {
  std::vector<MenuIconAnimation::Frame> out;
  for (const char* n : names) out.push_back({n, QIcon()});
  return out;
}

TEST(MenuIconAnimation, FramesCycleInOrderFromTheFirstAndTheLastShownStaysAfterTheStop) {
  QSystemTrayIcon tray;
  StatusItemImage image(&tray);
  MenuIconAnimation animation(&image);
  animation.setAnimatingIcons(frames({"f5", "f4", "f3"}));
  animation.startAnimation();
  EXPECT_TRUE(animation.isAnimating());
  EXPECT_EQ(image.imageName(), "f5") << "the first tick is immediate";
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    animation.animateIcons();
    seen.push_back(image.imageName().toStdString());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"f4", "f3", "f5", "f4"}));
  animation.stopAnimation();
  EXPECT_FALSE(animation.isAnimating());
  EXPECT_EQ(image.imageName(), "f4");

  // New frames start again at their first; no frames means a tick shows nothing new.
  animation.setAnimatingIcons({});
  animation.animateIcons();
  EXPECT_EQ(image.imageName(), "f4");
}

TEST(MenuIconAnimation, BlinkingAlternatesTwoFramesAndNeverStartsDuringTheAnimationOrWhenTurnedOff) {
  QSystemTrayIcon tray;
  StatusItemImage image(&tray);
  MenuIconAnimation animation(&image);
  EXPECT_TRUE(animation.shouldBlink());
  animation.setBlinkingIcons(frames({"b0", "b1"}));
  animation.setAnimatingIcons(frames({"a"}));
  animation.startAnimation();
  animation.startBlinking();
  EXPECT_FALSE(animation.isBlinking());
  animation.stopAnimation();
  animation.setShouldBlink(false);
  animation.startBlinking();
  EXPECT_FALSE(animation.isBlinking());
  animation.setShouldBlink(true);
  animation.startBlinking();
  EXPECT_TRUE(animation.isBlinking());
  animation.blinkIcons();
  EXPECT_EQ(image.imageName(), "b1");
  animation.blinkIcons();
  EXPECT_EQ(image.imageName(), "b0");
  animation.stopBlinking();
  EXPECT_FALSE(animation.isBlinking());
}

}  // namespace
