#include "monitor/ui/CustomBackgroundView.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>

CustomBackgroundView::CustomBackgroundView(QWidget* parent) : QWidget(parent) {}

void CustomBackgroundView::setBackground(const QColor& color) {
  if (color == mBackground) return;
  mBackground = color;
  update();
}

void CustomBackgroundView::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  if (mBackground.isValid()) p.fillRect(rect(), mBackground);
  drawBorder(p, QRectF(event->rect()));
}

void CustomBackgroundView::drawBorder(QPainter& painter, const QRectF& dirty) {
  if (dirty.height() < height()) return;
  QPainterPath border;
  border.addRoundedRect(QRectF(dirty.x() + 2, dirty.y() + 2, dirty.width() - 3, dirty.height() - 3), 1, 1);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(Qt::black, 0.25));
  painter.drawPath(border);
  painter.restore();
}
