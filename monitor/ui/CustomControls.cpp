#include "monitor/ui/CustomControls.h"

#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QVariant>

#include <algorithm>

namespace customcontrols {

QImage swatchWithColor(const QColor& colour, const QSize& size) {
  QImage image(size.expandedTo(QSize(0, 0)), QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) return image;
  image.fill(Qt::transparent);
  if (size.width() > 0 && size.height() > 0) image.fill(colour);
  return image;
}

QImage swatchWithColor(const QColor& colour, const QSize& size, int radius) {
  QImage image(size.expandedTo(QSize(0, 0)), QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) return image;
  image.fill(Qt::transparent);
  if (size.width() > 0 && size.height() > 0) {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(size)), radius, radius);
    p.fillPath(path, colour);
  }
  return image;
}

double clampedRadius(const QRectF& rect, double radius) {
  return std::min(radius, std::min(rect.width(), rect.height()) / 2);
}

QPainterPath bezierPathWithRoundedRect(const QRectF& rect, double radius) {
  QPainterPath path;
  if (rect.isEmpty()) return path;
  if (radius <= 0) {
    path.addRect(rect);
    return path;
  }
  const double r = clampedRadius(rect, radius);
  path.addRoundedRect(rect, r, r);
  return path;
}

namespace {

constexpr const char* kFace = "faceImage";
constexpr const char* kPressedFace = "pressedFaceImage";
constexpr const char* kFaceRadius = "faceRadius";
constexpr const char* kFacePainter = "buttonFacePainter";

// Draws a button's face under what its style draws.
class ButtonFacePainter : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* button = qobject_cast<QAbstractButton*>(watched);
    if (button && event->type() == QEvent::Paint) {
      const QImage face = buttonFace(*button, button->isDown());
      if (!face.isNull()) {
        QPainter painter(button);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setClipPath(bezierPathWithRoundedRect(QRectF(button->rect()), button->property(kFaceRadius).toDouble()));
        painter.drawImage(QRectF(button->rect()), face);
      }
    }
    return false;
  }
};

}  // namespace

void setButtonFaces(QAbstractButton& button, const QImage& face, const QImage& pressed, double radius) {
  button.setProperty(kFace, QVariant::fromValue(face));
  button.setProperty(kPressedFace, QVariant::fromValue(pressed));
  button.setProperty(kFaceRadius, radius);
  if (!button.findChild<QObject*>(kFacePainter, Qt::FindDirectChildrenOnly)) {
    auto* painter = new ButtonFacePainter(&button);
    painter->setObjectName(kFacePainter);
    button.installEventFilter(painter);
  }
  button.update();
}

QImage buttonFace(const QAbstractButton& button, bool pressed) {
  return button.property(pressed ? kPressedFace : kFace).value<QImage>();
}

SplitLimits splitLimits(double proposed, double extent, Qt::Orientation orientation) {
  const bool vertical = orientation == Qt::Horizontal;  // side by side: a vertical divider
  return {proposed + 100 + extent * (vertical ? 0.40 : 0.10), proposed - extent * (vertical ? 0.45 : 0.20)};
}

}  // namespace customcontrols

void KeyDownInTableView::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Backspace || event->key() == Qt::Key_Delete) && deleteItemFromTableView) {
    deleteItemFromTableView(*this);
    event->accept();
    return;
  }
  QTableWidget::keyPressEvent(event);
}

NBSplitView::NBSplitView(Qt::Orientation orientation, QWidget* parent) : QSplitter(orientation, parent) {
  setHandleWidth(1);
  setStyleSheet("QSplitter::handle { background: transparent; }");
  setShouldDrag(false);
}

QSplitterHandle* NBSplitView::createHandle() {
  QSplitterHandle* h = QSplitter::createHandle();
  h->setEnabled(mShouldDrag);
  return h;
}

void NBSplitView::setShouldDrag(bool drag) {
  mShouldDrag = drag;
  for (int i = 0; i < count(); ++i)
    if (QSplitterHandle* h = handle(i)) h->setEnabled(drag);
}
