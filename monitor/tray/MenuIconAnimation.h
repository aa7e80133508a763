#pragma once
// Frame animation of the status item: a repeating 0.17-second timer puts the next frame into
// the item, first tick at once; stopping leaves the last frame shown. Blinking (two frames every
// 0.4 seconds) is offered but only starts while no animation runs and shouldBlink is set.
//
// Main thread only (Qt timers of the thread that made it).

#include <QIcon>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <vector>

class StatusItemImage;

class MenuIconAnimation : public QObject {
  Q_OBJECT

 public:
  struct Frame {
    QString name;
    QIcon icon;
  };

  explicit MenuIconAnimation(StatusItemImage* statusItem, QObject* parent = nullptr);

  void setAnimatingIcons(std::vector<Frame> frames);
  const std::vector<Frame>& animatingIcons() const { return mAnimatingIcons; }
  void startAnimation();
  void stopAnimation();
  bool isAnimating() const { return mAnimationTimer != nullptr; }

  void setBlinkingIcons(std::vector<Frame> frames);
  void startBlinking();
  void stopBlinking();
  bool isBlinking() const { return mBlinkingTimer != nullptr; }
  bool shouldBlink() const { return mShouldBlink; }
  void setShouldBlink(bool blink) { mShouldBlink = blink; }

  // One tick of each timer (the timers call these).
  void animateIcons();
  void blinkIcons();

  static constexpr int kFrameMilliseconds = 170;
  static constexpr int kBlinkMilliseconds = 400;

 private:
  StatusItemImage* mStatusItem;
  std::vector<Frame> mAnimatingIcons;
  std::unique_ptr<QTimer> mAnimationTimer;
  std::size_t mIconIdex = 0;
  std::vector<Frame> mBlinkingIcons;
  std::unique_ptr<QTimer> mBlinkingTimer;
  std::size_t mBlinkIconIdex = 0;
  bool mShouldBlink = true;
};
