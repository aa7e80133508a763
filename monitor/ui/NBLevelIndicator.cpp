/*
 * Draws a rounded percentage bar in place of the stock progress bar. setPercentage stores the
 * clamped number, its label and the base class's value, and asks for a repaint; paintEvent then
 * works from the first two alone. The fill uses percentage(), which never reads as 0, while the
 * label shows the number as it was set.
 */
#include "monitor/ui/NBLevelIndicator.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QVariant>

#include "monitor/ui/CustomControls.h"
#include "platform/Value.h"

namespace {

QColor rgb(double r, double g, double b) { return QColor::fromRgbF(float(r), float(g), float(b)); }

}  // namespace

NBLevelIndicator::NBLevelIndicator(QWidget* parent) : QProgressBar(parent) {
  setRange(0, 100);
  setValue(0);
  setTextVisible(false);
}

void NBLevelIndicator::setPercentage(long long percent) {
  if (percent < 0) return;
  // Clamped before the casts, so the value fits an int. For 0 the label says "0 %" although the
  // bar is filled as for 1.
  if (percent > 100) percent = 100;
  mPercent = static_cast<std::uint64_t>(percent);
  mPercentStr = QString("%1 %").arg(percent);
  setValue(static_cast<int>(percent));
  update();
}

void NBLevelIndicator::takeIntValueFrom(QObject* sender) {
  if (!sender) return;
  // Read through Qt's property system, so a QLabel and a QLineEdit both work; "37abc" counts as
  // 37.
  const std::string text = sender->property("text").toString().toStdString();
  setPercentage(platform::Value(text).toInt());
}

void NBLevelIndicator::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF bounds = rect();
  const double w = bounds.width();
  const double h = bounds.height();
  const QColor track = rgb(0.89, 0.89, 0.89);

  const QPainterPath outer = customcontrols::bezierPathWithRoundedRect(bounds, 8);
  // The clip stays on for everything below, so only the inner half of the outline, 1.25 of its
  // 2.5, is seen.
  p.setClipPath(outer);
  p.fillRect(bounds, track);

  const bool full = percentage() >= 99;
  QLinearGradient gradient(0, 0, 0, h);  // top to bottom
  gradient.setColorAt(0, full ? rgb(0.952, 0.66, 0.69) : rgb(0.32, 0.93, 0.30));
  gradient.setColorAt(0.8, full ? rgb(0.96, 0.19, 0.19) : rgb(0.27, 0.60, 0.25));
  const QColor labelColor = full ? QColor(Qt::white) : rgb(0.2, 0.2, 0.2);

  // In a bar 200 wide, 50 % fills 100 and 0 % still fills 2.
  const QPainterPath filled = customcontrols::bezierPathWithRoundedRect(QRectF(0, 0, double(percentage()) * w / 100.0, h), 0.5);
  p.fillPath(filled, gradient);

  p.setPen(QPen(QColor(Qt::gray), 2.5));
  p.drawPath(outer);

  QFont font = this->font();
  font.setPointSizeF(10);
  font.setBold(true);
  p.setFont(font);
  p.setPen(labelColor);
  const QFontMetricsF metrics(font);
  const QSizeF label(metrics.horizontalAdvance(mPercentStr), metrics.height());
  // Centred, one point above the middle.
  p.drawText(QRectF(w / 2 - label.width() / 2, h / 2 - label.height() / 2 - 1, label.width(), label.height()),
             Qt::AlignCenter, mPercentStr);

  // A thin line in the track's colour, drawn last, softens the inner edge of the grey outline.
  const QPainterPath inner = customcontrols::bezierPathWithRoundedRect(bounds.adjusted(1.5, 1.5, -1.5, -1.5), 7.5);
  p.setPen(QPen(track, 1));
  p.drawPath(inner);
}
