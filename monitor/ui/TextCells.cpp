#include "monitor/ui/TextCells.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionButton>

#include <cmath>

#include "foundation/text/HVLocalizedString.h"
#include "monitor/ui/GradientTables.h"
#include "platform/Text.h"

// ---- EtchedText --------------------------------------------------------------------------------

EtchedText::EtchedText(const QString& text, QWidget* parent) : QLabel(text, parent) {}

void EtchedText::setShadowColor(const QColor& colour) {
  mShadowColor = colour;
  update();
}

void EtchedText::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect area = contentsRect();
  painter.save();
  painter.setPen(mShadowColor);
  painter.drawText(area.translated(kShadowOffset), static_cast<int>(alignment()), text());
  painter.restore();
  painter.setPen(palette().color(foregroundRole()));
  painter.drawText(area, static_cast<int>(alignment()), text());
}

// ---- NBCenterButtonCellText --------------------------------------------------------------------

NBCenterButtonCellText::NBCenterButtonCellText(const QString& text, QWidget* parent) : QPushButton(text, parent) { applyLook(false); }

QRectF NBCenterButtonCellText::titleRect(const QRectF& bounds, const QRectF& platformTitle) {
  QRectF r = platformTitle;
  r.moveTop(std::ceil(bounds.y() + bounds.height() - (platformTitle.y() - bounds.y() + platformTitle.height()) - 2));
  return r;
}

void NBCenterButtonCellText::applyLook(bool dark) {
  QPalette p = palette();
  const QPalette platform = QPushButton(nullptr).palette();
  p.setColor(QPalette::Disabled, QPalette::ButtonText,
             dark ? platform.color(QPalette::Disabled, QPalette::ButtonText) : platform.color(QPalette::Active, QPalette::ButtonText));
  setPalette(p);
}

void NBCenterButtonCellText::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QStyleOptionButton option;
  initStyleOption(&option);
  option.text.clear();
  style()->drawControl(QStyle::CE_PushButton, &option, &painter, this);
  const double textHeight = fontMetrics().height();
  const QRectF bounds(rect());
  const QRectF platformTitle(bounds.x(), bounds.y() + (bounds.height() - textHeight) / 2, bounds.width(), textHeight);
  painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
  painter.drawText(titleRect(bounds, platformTitle), Qt::AlignHCenter | Qt::AlignTop, text());
}

// ---- NBCenteredTextFieldCell -------------------------------------------------------------------

NBCenteredTextFieldCell::NBCenteredTextFieldCell(const QString& text, QWidget* parent) : QLabel(text, parent) {}

QRectF NBCenteredTextFieldCell::titleRect(const QRectF& bounds, double textHeight) {
  return QRectF(bounds.x(), std::ceil(bounds.height() / 2 - textHeight / 2 - 5), bounds.width(), textHeight);
}

void NBCenteredTextFieldCell::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(foregroundRole()));
  painter.drawText(titleRect(QRectF(rect()), fontMetrics().height()), static_cast<int>(alignment() & Qt::AlignHorizontal_Mask) | Qt::AlignTop,
                   text());
}

// ---- MyTextFieldCell -----------------------------------------------------------------------------

MyTextFieldCell::MyTextFieldCell(const QString& text, QWidget* parent) : QLabel(text, parent) {}

QRectF MyTextFieldCell::titleRect(const QRectF& bounds, double textHeight) {
  return QRectF(bounds.x(), bounds.y() - 0.5 + (bounds.height() - textHeight) / 2, bounds.width(), textHeight);
}

void MyTextFieldCell::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRectF r = titleRect(QRectF(rect()), fontMetrics().height()).translated(6, 0);
  painter.setPen(palette().color(foregroundRole()));
  painter.drawText(r, Qt::AlignLeft | Qt::AlignTop, text());
  // From the first drawing on, the text is slate.
  if (palette().color(foregroundRole()) != textColour()) {
    QPalette p = palette();
    p.setColor(foregroundRole(), textColour());
    setPalette(p);
  }
}

// ---- KButtonCell ---------------------------------------------------------------------------------

KButtonCell::KButtonCell(const QString& text, QWidget* parent) : QPushButton(text, parent) { setFlat(true); }

void KButtonCell::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (isDown()) {
    QPainterPath frame;
    frame.addRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 5.5, 4.5);
    painter.setClipPath(frame);
    painter.fillPath(frame, Qt::white);
    painter.setPen(QPen(QColor(128, 128, 128), 1.5));
    painter.drawPath(frame);
  }
  painter.setClipping(false);
  painter.setPen(palette().color(QPalette::ButtonText));
  if (!icon().isNull()) {
    const QPixmap pixmap = icon().pixmap(iconSize());
    painter.drawPixmap(QRect(QPoint(0, 0), pixmap.size()).translated(rect().center() - pixmap.rect().center()), pixmap);
  }
  painter.drawText(rect(), Qt::AlignCenter, text());
}

void KButtonCell::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton || event->button() == Qt::RightButton) mouseIn_ = true;
  QPushButton::mousePressEvent(event);
}

void KButtonCell::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton || event->button() == Qt::RightButton) mouseIn_ = false;
  QPushButton::mouseReleaseEvent(event);
}

// ---- NSButtonHover -------------------------------------------------------------------------------

NSButtonHover::NSButtonHover(QWidget* parent) : QPushButton(parent) {
  setAttribute(Qt::WA_Hover);
  resetCursor();
}

void NSButtonHover::setTag(int tag) {
  tag_ = tag;
  resetCursor();
  if (tag_ == kImageSwapTag) showImage("nbe_btn_small1.png");
}

void NSButtonHover::resetCursor() {
  if (tag_ == kNoHandWhileDisabledTag && !isEnabled()) unsetCursor();
  else setCursor(Qt::PointingHandCursor);
}

void NSButtonHover::showImage(const char* key) {
  std::string name = HVLocalizedString(key);
  imageName_ = name;
  if (platform::text::endsWith(name, ".png")) name.resize(name.size() - 4);
  const QImage image = customcontrols::namedImage(name);
  setIcon(image.isNull() ? QIcon() : QIcon(QPixmap::fromImage(image)));
}

void NSButtonHover::changeEvent(QEvent* event) {
  QPushButton::changeEvent(event);
  if (event->type() == QEvent::EnabledChange) resetCursor();
}

void NSButtonHover::enterEvent(QEnterEvent* event) {
  QPushButton::enterEvent(event);
  if (tag_ == kImageSwapTag) showImage("nbe_btn_small2.png");
}

void NSButtonHover::leaveEvent(QEvent* event) {
  QPushButton::leaveEvent(event);
  if (tag_ == kImageSwapTag) showImage("nbe_btn_small1.png");
}
