/*
 * Shows service notices in two forms: a window with picture, title, text and button, and a small
 * bubble that closes itself after ten seconds. The window is refilled for each notice and keeps
 * the current link for its button. A bubble is built anew for each message, and gPopover tracks
 * the current one so that a new message replaces it.
 */
#include "monitor/notices/ServiceNoticeWindow.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPen>
#include <QRegion>

#include <algorithm>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "foundation/text/HVLocalizedString.h"
#include "platform/Text.h"

namespace {
constexpr int kPopoverCloseMs = 10'000;
constexpr int kPopoverTextWidth = 315;
// Becomes null by itself when the bubble is destroyed, which closing it brings about.
QPointer<NBTrayPopOverController> gPopover;
}  // namespace

ServiceNoticeWindow::ServiceNoticeWindow(std::function<void(const std::string&)> opener, QWidget* parent)
    : QWidget(parent), opener_(std::move(opener)) {
  setObjectName("serviceNoticeWindow");
  setWindowTitle(QString::fromStdString(HVLocalizedString("ApplicationFullName")));
  auto* outer = new QHBoxLayout(this);
  lhsImage = new QLabel(this);
  lhsImage->setObjectName("LHS_IMG");
  lhsImage->setFixedSize(120, 182);
  outer->addWidget(lhsImage);
  auto* column = new QVBoxLayout;
  titleField = new QLabel(this);
  titleField->setObjectName("TITLE");
  QFont bold = titleField->font();
  bold.setBold(true);
  titleField->setFont(bold);
  titleField->setTextFormat(Qt::PlainText);
  descField = new QLabel(this);
  descField->setObjectName("desc");
  descField->setWordWrap(true);
  descField->setTextFormat(Qt::PlainText);
  button = new QPushButton(this);
  button->setObjectName("Button_IMG");
  button->setFixedSize(298, 70);
  button->setIconSize(QSize(298, 70));
  button->setFlat(true);
  column->addWidget(titleField);
  column->addWidget(descField, 1);
  column->addWidget(button);
  outer->addLayout(column);
  connect(button, &QPushButton::clicked, this, [this] {
    if (opener_ && platform::text::startsWith(link_, "https://")) opener_(link_);
  });
}

void ServiceNoticeWindow::displayDesktopNotificationWithData(const ServiceNotices::Notice& notice) {
  titleField->setText(QString::fromStdString(notice.details["TITLE"].toString()));
  descField->setText(QString::fromStdString(notice.details["desc"].toString()));
  // An absent picture is replaced by an empty one, or the previous notice's picture would remain.
  lhsImage->setPixmap(notice.lhs.isNull() ? QPixmap() : QPixmap::fromImage(notice.lhs));
  // Text and icon exclude each other, and both are set in either case because the button is
  // reused.
  if (notice.button.isNull()) {
    button->setIcon(QIcon());
    button->setText("Learn more");
  } else {
    button->setText({});
    button->setIcon(QIcon(QPixmap::fromImage(notice.button)));
  }
  link_ = notice.details["Button_LINK"].toString();
  // Runs after the fields are filled, since the size follows from their contents.
  adjustSize();
  show();
  raise();
}

NBTrayPopOverController::NBTrayPopOverController(const std::string& text) : QLabel(nullptr, Qt::ToolTip | Qt::FramelessWindowHint) {
  setObjectName("trayPopover");
  // Makes close() destroy the bubble, so nobody else has to delete it.
  setAttribute(Qt::WA_DeleteOnClose);
  setTextFormat(Qt::PlainText);
  setAlignment(Qt::AlignCenter);
  setWordWrap(true);
  setText(QString::fromStdString(text));
  // The text's own size within a 315-point frame, with 60 x 20 points around it.
  const QRect needed = fontMetrics().boundingRect(QRect(0, 0, kPopoverTextWidth, 10'000), Qt::TextWordWrap | Qt::TextWrapAnywhere | Qt::AlignCenter,
                                                  QString::fromStdString(text));
  // Text measuring 200 x 16 gives a width of 260 and a height of 36 plus the arrow.
  setFixedSize(std::min(needed.width(), kPopoverTextWidth) + 60, needed.height() + 20 + kArrowHeight);
  // The top margin keeps the text below the arrow.
  setContentsMargins(0, kArrowHeight, 0, 0);
  // The bubble and its arrow are the window's shape: no compositor is needed for the corners.
  setMask(QRegion(outline().toFillPolygon().toPolygon()));
}

QPainterPath NBTrayPopOverController::outline() const {
  const QRectF bubble(0.5, kArrowHeight + 0.5, width() - 1.0, height() - kArrowHeight - 1.0);
  QPainterPath path;
  path.addRoundedRect(bubble, 6, 6);
  QPainterPath arrow;
  const double mid = width() / 2.0;
  // The arrow's base reaches half a pixel into the bubble, so the two shapes unite into one
  // outline with no line between them. At width 260 the tip is at x 130.
  arrow.moveTo(mid - kArrowHeight, kArrowHeight + 1.0);
  arrow.lineTo(mid, 0.5);
  arrow.lineTo(mid + kArrowHeight, kArrowHeight + 1.0);
  arrow.closeSubpath();
  return path.united(arrow);
}

void NBTrayPopOverController::paintEvent(QPaintEvent* event) {
  {
    // The inner block ends this painter before QLabel opens its own on the same widget. The label
    // paints last, so its text lies over the bubble.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(outline(), palette().color(QPalette::Window));
    painter.setPen(QPen(palette().color(QPalette::Mid), 1.0));
    painter.drawPath(outline());
  }
  QLabel::paintEvent(event);
}

NBTrayPopOverController* NBTrayPopOverController::current() { return gPopover.data(); }

void NBTrayPopOverController::closePopoverMessage() {
  if (gPopover) gPopover->close();
  // Cleared at once, so current() does not return a bubble that is closed but still awaiting
  // deletion.
  gPopover = nullptr;
}

NBTrayPopOverController* NBTrayPopOverController::showPopoverMessage(const std::string& text, const QRect& anchor) {
  closePopoverMessage();
  auto* popover = new NBTrayPopOverController(text);
  gPopover = popover;
  QPoint at;
  if (!anchor.isNull()) {
    // Centred under the anchor: a centre at x 800 and a width of 260 give 670.
    at = QPoint(anchor.center().x() - popover->width() / 2, anchor.bottom() + 4);
  } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
    // With no anchor the bubble goes to the top right of the area left free by panels; with no
    // screen either, it stays at (0, 0).
    at = QPoint(screen->availableGeometry().right() - popover->width() - 8, screen->availableGeometry().top() + 8);
  }
  popover->move(at);
  popover->show();
  QPointer<NBTrayPopOverController> self(popover);
  QTimer::singleShot(kPopoverCloseMs, popover, [self] {
    // The timer of an earlier bubble must not close a later one, so it acts only if its own bubble
    // is still current.
    if (self && gPopover == self) closePopoverMessage();
  });
  return popover;
}
