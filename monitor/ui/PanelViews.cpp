/*
 * Paints the panel's backgrounds and lets the user move or resize the window by dragging
 * NBGroundView. Its small rect methods define the geometry that painting and hit testing share. A
 * press records where the pointer and window were, each move works from that record, and a release
 * clears it. The other views only paint themselves, two of them also swallowing clicks, and
 * setSubViewsEnabled switches a whole widget tree.
 */
#include "monitor/ui/PanelViews.h"

#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

#include "monitor/ui/CustomControls.h"

namespace {

const QColor kNearWhite = QColor::fromRgbF(0.98f, 0.98f, 0.98f, 0.98f);

}  // namespace

// ---- NBGroundView ------------------------------------------------------------------------------

NBGroundView::NBGroundView(QWidget* parent) : QWidget(parent) {
  // Qt doesn't clear the background of an opaque widget, so paintEvent must cover every pixel,
  // starting with the full rectangle.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMouseTracking(false);
}

void NBGroundView::setItemSelected(std::int64_t item) {
  mSelectedItem = item;
  update();
}

QRectF NBGroundView::panelRect() const { return QRectF(rect()).adjusted(1, 4, -1, -4); }

QRectF NBGroundView::selectionMarkRect() const {
  // Marks are 42 apart, with tops at 39, 81, 123 and 165 for items 0, 1, 2 and any other value.
  const int m = mSelectedItem == 0 ? 70 : mSelectedItem == 1 ? 112 : mSelectedItem == 2 ? 154 : 196;
  // M points up from the panel's bottom, less one, as the mark's lower edge counts from there.
  return QRectF(0, m - 31, 5, 38);
}

QRectF NBGroundView::headerRect() const { return QRectF(2, 0, width() - 4, 13); }

// The grip near the bottom right corner: in a view of 300 x 400 it spans 278.5 to 294.5 across and
// 378.5 to 394.5 down.
QRectF NBGroundView::resizeRect() const { return QRectF(width() - 21.5, height() - 21.5, 16, 16); }

void NBGroundView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().window());
  painter.setRenderHint(QPainter::Antialiasing);
  const QPainterPath panel = customcontrols::bezierPathWithRoundedRect(panelRect(), 4.5);
  // The clip is limited to the fill, since the outline drawn next would otherwise lose its outer
  // half.
  painter.save();
  painter.setClipPath(panel);
  painter.fillPath(panel, kNearWhite);
  painter.restore();
  painter.setPen(QPen(QColor::fromRgbF(0.3922f, 0.5569f, 0.6457f, 1), 2.5));
  painter.drawPath(panel);
  // Painted after the outline, so the mark covers the left border and opens the panel beside the
  // selected item.
  painter.fillRect(selectionMarkRect(), kNearWhite);
  const QRectF header = headerRect();
  QLinearGradient gradient(header.topLeft(), header.bottomLeft());
  gradient.setColorAt(0, QColor::fromRgbF(0.49f, 0.71f, 0.83f, 1));
  gradient.setColorAt(0.9, QColor::fromRgbF(0.43f, 0.62f, 0.78f, 1));
  painter.fillRect(header, gradient);
  painter.setPen(QPen(QColor::fromRgbF(0.4549f, 0.5529f, 0.6196f, 1), 0.25));
  painter.drawLine(QPointF(header.left(), header.bottom() - 2), QPointF(header.right(), header.bottom() - 2));
}

void NBGroundView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QWidget::mousePressEvent(event);
    return;
  }
  // Global positions are kept because local ones shift as the window moves under the pointer. Both
  // geometry() and pos() are needed: setGeometry() leaves out the window frame, while move()
  // counts it.
  drag_ = Drag{resizeRect().contains(event->position()), event->globalPosition(), window()->geometry(), window()->pos()};
  event->accept();
}

void NBGroundView::mouseMoveEvent(QMouseEvent* event) {
  if (!drag_ || !(event->buttons() & Qt::LeftButton)) return;
  // The distance is taken from the press, not from the last event, so rounding doesn't add up and
  // a size held at a limit follows the pointer again once it comes back.
  const QPointF d = event->globalPosition() - drag_->startGlobal;
  QWidget* w = window();
  if (!drag_->resizing) {
    w->move(drag_->startPos + d.toPoint());
    return;
  }
  // The top edge stays where it was; the size stays within the window's limits.
  const QSize size(std::clamp(drag_->startFrame.width() + static_cast<int>(d.x()), w->minimumWidth(), w->maximumWidth()),
                   std::clamp(drag_->startFrame.height() + static_cast<int>(d.y()), w->minimumHeight(), w->maximumHeight()));
  // For example, a window 300 wide with a minimum of 200, dragged 150 to the left, stops at 200.
  w->setGeometry(QRect(drag_->startFrame.topLeft(), size));
}

void NBGroundView::mouseReleaseEvent(QMouseEvent* event) {
  // Releasing any button ends the drag; later moves do nothing until the next left press.
  drag_.reset();
  event->accept();
}

// ---- whiteView ---------------------------------------------------------------------------------

whiteView::whiteView(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_OpaquePaintEvent); }

void whiteView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().window());
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillPath(customcontrols::bezierPathWithRoundedRect(QRectF(rect()).adjusted(1, 4, -1, -4), 4.5),
                   QColor::fromRgbF(0.98f, 0.98f, 0.98f, 1));
}

// Accepting the event keeps it from going on to the parent widget, where an NBGroundView would
// start a drag.
void whiteView::mousePressEvent(QMouseEvent* event) { event->accept(); }
void whiteView::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }

// ---- winBGView ---------------------------------------------------------------------------------

winBGView::winBGView(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TranslucentBackground); }

// The background is translucent and not filled first, so the corners outside the rounded shape
// stay see-through.
void winBGView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillPath(customcontrols::bezierPathWithRoundedRect(QRectF(rect()), 7), QColor::fromRgbF(0.97f, 0.99f, 0.99f, 1));
}

void winBGView::mousePressEvent(QMouseEvent* event) { event->accept(); }
void winBGView::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }

// ---- customBox ---------------------------------------------------------------------------------

customBox::customBox(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_OpaquePaintEvent); }

void customBox::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Fills the whole widget, as the opaque paint attribute requires.
  painter.fillRect(rect(), fillColour());
}

// ---- subviews ------------------------------------------------------------------------------------

void customcontrols::setSubViewsEnabled(QWidget& view, bool enabled) {
  // Each descendant is set itself because enabling a parent doesn't enable a child that was
  // disabled on its own. `view` is left as it is, and while it is disabled its children stay
  // disabled too.
  for (QWidget* child : view.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    child->setEnabled(enabled);
    setSubViewsEnabled(*child, enabled);
    child->update();
  }
}
