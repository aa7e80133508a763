#pragma once
// The monitor's text fields and buttons with their own look: etched text, vertically placed
// titles, a button drawn only while pressed, and a button that shows the hand cursor and swaps
// its image under the mouse.
//
// Main thread only.

#include <QColor>
#include <QLabel>
#include <QPushButton>
#include <QRectF>

#include <string>

// Text with a faint shadow 2 points right and 2 down (white at 0.3 by default).
class EtchedText : public QLabel {
  Q_OBJECT

 public:
  explicit EtchedText(const QString& text = {}, QWidget* parent = nullptr);
  void setShadowColor(const QColor& colour);
  const QColor& shadowColor() const { return mShadowColor; }
  static constexpr QPoint kShadowOffset{2, 2};

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor mShadowColor = QColor::fromRgbF(1, 1, 1, 0.3f);
};

// A button whose title is mirrored top to bottom inside its bounds and raised 2 points, and
// whose disabled title keeps its colour in the light look.
class NBCenterButtonCellText : public QPushButton {
  Q_OBJECT

 public:
  explicit NBCenterButtonCellText(const QString& text = {}, QWidget* parent = nullptr);
  // Where the title goes, from where the platform would put it.
  static QRectF titleRect(const QRectF& bounds, const QRectF& platformTitle);
  // The light look keeps a disabled title's colour; the dark look dims it as the platform does.
  void applyLook(bool dark);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A text field whose text sits a little above the middle.
class NBCenteredTextFieldCell : public QLabel {
  Q_OBJECT

 public:
  explicit NBCenteredTextFieldCell(const QString& text = {}, QWidget* parent = nullptr);
  static QRectF titleRect(const QRectF& bounds, double textHeight);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A text field whose text is centred vertically and drawn 6 points in, in slate once drawn.
class MyTextFieldCell : public QLabel {
  Q_OBJECT

 public:
  explicit MyTextFieldCell(const QString& text = {}, QWidget* parent = nullptr);
  static QRectF titleRect(const QRectF& bounds, double textHeight);
  static QColor textColour() { return QColor::fromRgbF(0.2f, 0.3f, 0.35f, 1); }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A button with no bezel except while pressed: a white rounded frame stroked grey.
class KButtonCell : public QPushButton {
  Q_OBJECT

 public:
  explicit KButtonCell(const QString& text = {}, QWidget* parent = nullptr);
  bool mouseIn() const { return mouseIn_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  bool mouseIn_ = false;
};

// A button that shows the pointing hand over itself (not while a button tagged 567 is disabled);
// tagged 99999 it shows the localised "nbe_btn_small2.png" image under the mouse and
// "nbe_btn_small1.png" otherwise.
class NSButtonHover : public QPushButton {
  Q_OBJECT

 public:
  static constexpr int kNoHandWhileDisabledTag = 567, kImageSwapTag = 99999;
  explicit NSButtonHover(QWidget* parent = nullptr);
  void setTag(int tag);
  int tag() const { return tag_; }
  // The image name shown now ("" unless tagged 99999).
  const std::string& hoverImageName() const { return imageName_; }

 protected:
  void changeEvent(QEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void resetCursor();
  void showImage(const char* key);
  int tag_ = 0;
  std::string imageName_;
};
