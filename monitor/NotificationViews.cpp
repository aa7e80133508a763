#include "monitor/NotificationViews.h"

#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

EventCatcherView::EventCatcherView(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TranslucentBackground);
  setCursor(Qt::PointingHandCursor);
}

void EventCatcherView::mousePressEvent(QMouseEvent* event) {
  emit clicked();
  QWidget::mousePressEvent(event);
}

ProgressView::ProgressView(QWidget* parent) : QWidget(parent) { resize(115, 12); }

void ProgressView::setProgressValue(int value) {
  value_ = value;
  update();
}

QString ProgressView::text() const { return QStringLiteral("%1 %").arg(value_); }

int ProgressView::greyWidth() const {
  const int filled = width() * value_ / 100;
  return std::max(0, width() - filled);
}

void ProgressView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF r = rect();
  QPainterPath path;
  path.addRoundedRect(r, 0.5, 0.5);
  painter.setClipPath(path);
  QLinearGradient gradient(r.topLeft(), r.topRight());
  gradient.setColorAt(0, QColor::fromRgbF(0.32f, 0.93f, 0.30f));
  gradient.setColorAt(1, QColor::fromRgbF(0.27f, 0.60f, 0.25f));
  painter.fillPath(path, gradient);
  const int grey = greyWidth();
  painter.fillRect(QRectF(r.right() - grey + 1, r.top(), grey, r.height()), QColor(Qt::lightGray));
  painter.setClipping(false);
  painter.setPen(QColor(Qt::lightGray));
  painter.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 1, 1);
  QFont font = painter.font();
  font.setPixelSize(8);
  painter.setFont(font);
  painter.setPen(Qt::white);
  painter.drawText(r, Qt::AlignCenter, text());
}
