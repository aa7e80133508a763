#pragma once
// The small drawing helpers and custom controls of the monitor's windows: colour swatches,
// rounded paths (the radius never more than half the shorter side), a table whose delete keys
// ask its owner to delete, and a splitter whose divider moves only while dragging is allowed.

#include <QAbstractButton>
#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QPoint>
#include <QRectF>
#include <QSplitter>
#include <QTableWidget>

#include <functional>
#include <string>

namespace customcontrols {

// An image of `size` filled with `colour` (nothing drawn when a side is zero).
QImage swatchWithColor(const QColor& colour, const QSize& size);
// The same filled inside a rounded rectangle of `radius`.
QImage swatchWithColor(const QColor& colour, const QSize& size, int radius);
// The rounded rectangle path: empty for an empty rectangle, the plain rectangle for a radius of
// 0 or less, else the radius limited to half the shorter side.
QPainterPath bezierPathWithRoundedRect(const QRectF& rect, double radius);
// The radius such a path uses.
double clampedRadius(const QRectF& rect, double radius);

// Gives `button` a face image and a pressed face image (the platform button's image and
// alternate image, such as the swatches above): the face, or the pressed one while the button is
// held down, is drawn over the whole button inside its rounded border of `radius`, and the
// button's style draws its border and title over it.
void setButtonFaces(QAbstractButton& button, const QImage& face, const QImage& pressed, double radius);
// The face `button` was given, or its pressed face (a null image when it has none).
QImage buttonFace(const QAbstractButton& button, bool pressed);

// Minimum and maximum positions for a proposed divider position.
struct SplitLimits {
  double minimum, maximum;
};
SplitLimits splitLimits(double proposed, double extent, Qt::Orientation orientation);

}  // namespace customcontrols

// A table whose delete and forward-delete keys ask `deleteItemFromTableView`.
class KeyDownInTableView : public QTableWidget {
  Q_OBJECT

 public:
  using QTableWidget::QTableWidget;
  std::function<void(KeyDownInTableView&)> deleteItemFromTableView;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

// A splitter whose divider is not drawn and moves only while dragging is allowed.
class NBSplitView : public QSplitter {
  Q_OBJECT

 public:
  explicit NBSplitView(Qt::Orientation orientation, QWidget* parent = nullptr);
  void setShouldDrag(bool drag);
  bool shouldDrag() const { return mShouldDrag; }

 protected:
  // A divider made when a pane is added follows the flag too.
  QSplitterHandle* createHandle() override;

 private:
  bool mShouldDrag = false;
};
