#pragma once
// The one-time arrow that points a newly installed user at the tray item: a borderless window of
// 307 x 99 holding an ArrowView, placed under (or, on a bottom panel, over) the tray item and
// hidden by a click in it or by its own timer.
//
// Main thread only.

#include <QImage>
#include <QRect>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <string>

// Draws the arrow image as a pattern over what it has to redraw (nothing without an image).
class ArrowView : public QWidget {
  Q_OBJECT

 public:
  // The image of the interface's first language: "AppTrayHelp" or its French, German or
  // Spanish form.
  static std::string imageNameForLanguage(const std::string& firstLanguage);
  // The image `name` from the monitor's image folder: "<name>.png", else "<name>.svg" drawn at
  // `size`; a null image when neither is there.
  static QImage loadImage(const QString& folder, const std::string& name, const QSize& size);

  ArrowView(const std::string& firstLanguage, const QSize& size, QWidget* parent = nullptr);
  const std::string& imageName() const { return imageName_; }
  bool hasImage() const { return !image_.isNull(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string imageName_;
  QImage image_;
};

// A frameless, see-through window at the normal level; a press in it hides it.
class BorderlessWindow : public QWidget {
  Q_OBJECT

 public:
  static constexpr QSize kArrowSize{307, 99};
  // Where the arrow's window goes: its middle at the tray item's left edge, 6 points under the
  // item (over it when that leaves the screen), kept inside the screen; the screen's top right
  // corner when the tray host gives no place.
  static QPoint arrowOrigin(const QRect& trayItem, const QRect& screen, const QSize& arrow = kArrowSize);

  BorderlessWindow(const QRect& contentRect, QWidget* content);
  // Shows it in front and closes it after `closeAfter`.
  void showFor(std::chrono::milliseconds closeAfter);

 signals:
  void closedByClick();
  void closedByTimer();

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  QTimer closeTimer_;
};
