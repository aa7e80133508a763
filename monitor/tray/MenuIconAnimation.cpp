#include "monitor/tray/MenuIconAnimation.h"

#include "monitor/tray/StatusItemImage.h"

MenuIconAnimation::MenuIconAnimation(StatusItemImage* statusItem, QObject* parent)
    : QObject(parent), mStatusItem(statusItem) {}

void MenuIconAnimation::setAnimatingIcons(std::vector<Frame> frames) {
  mAnimatingIcons = std::move(frames);
  mIconIdex = 0;
}

void MenuIconAnimation::startAnimation() {
  stopAnimation();
  mAnimationTimer = std::make_unique<QTimer>();
  mAnimationTimer->setInterval(kFrameMilliseconds);
  connect(mAnimationTimer.get(), &QTimer::timeout, this, &MenuIconAnimation::animateIcons);
  mAnimationTimer->start();
  animateIcons();
}

void MenuIconAnimation::stopAnimation() { mAnimationTimer.reset(); }

void MenuIconAnimation::animateIcons() {
  if (mAnimatingIcons.empty()) return;
  if (mIconIdex < mAnimatingIcons.size()) {
    const Frame& frame = mAnimatingIcons[mIconIdex];
    if (mStatusItem) mStatusItem->setImage(frame.name, frame.icon);
  }
  mIconIdex = (mIconIdex + 1) % mAnimatingIcons.size();
}

void MenuIconAnimation::setBlinkingIcons(std::vector<Frame> frames) {
  mBlinkingIcons = std::move(frames);
  mBlinkIconIdex = 0;
}

void MenuIconAnimation::startBlinking() {
  if (isAnimating() || !mShouldBlink) return;
  stopBlinking();
  mBlinkingTimer = std::make_unique<QTimer>();
  mBlinkingTimer->setInterval(kBlinkMilliseconds);
  connect(mBlinkingTimer.get(), &QTimer::timeout, this, &MenuIconAnimation::blinkIcons);
  mBlinkingTimer->start();
}

void MenuIconAnimation::stopBlinking() { mBlinkingTimer.reset(); }

void MenuIconAnimation::blinkIcons() {
  mBlinkIconIdex = mBlinkIconIdex == 0 ? 1 : 0;
  if (mBlinkIconIdex < mBlinkingIcons.size() && mStatusItem) {
    const Frame& frame = mBlinkingIcons[mBlinkIconIdex];
    mStatusItem->setImage(frame.name, frame.icon);
  }
}
