/*
 * Paints the quota bar and lays out the message window at fixed coordinates. The setters of the
 * window only fill its labels and the bar; showMessage() then reads the message label to choose
 * alignment and buttons, so setMessage() has to come first. Closing hides the window, which can
 * then be filled and shown again.
 */
#include "monitor/notices/NotificationViews.h"

#include <QApplication>
#include <QLabel>
#include <QLinearGradient>
#include <QPushButton>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "monitor/ui/CustomControls.h"
#include "monitor/ui/MonitorIcons.h"
#include "monitor/ui/customBox.h"

EventCatcherView::EventCatcherView(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TranslucentBackground);
  setCursor(Qt::PointingHandCursor);
}

// The signal goes out first. The base handler then ignores the event, so the parent widget
// receives the press too.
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
  // Multiplying first keeps the integer division useful: at width 115 and value 40, 4600 / 100
  // gives 46 filled and 69 grey, while 40 / 100 would give 0. Above 100 the grey part stops at 0,
  // though text() still shows the real number.
  const int filled = width() * value_ / 100;
  return std::max(0, width() - filled);
}

void ProgressView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF r = rect();
  const QPainterPath path = customcontrols::bezierPathWithRoundedRect(r, 0.5);
  // The clip keeps the square grey rectangle inside the rounded ends of the bar.
  painter.setClipPath(path);
  QLinearGradient gradient(r.topLeft(), r.topRight());
  gradient.setColorAt(0, QColor::fromRgbF(0.32f, 0.93f, 0.30f));
  gradient.setColorAt(1, QColor::fromRgbF(0.27f, 0.60f, 0.25f));
  // The gradient covers the full width, so its colours do not shift with the value; grey is then
  // laid over the unused part.
  painter.fillPath(path, gradient);
  const int grey = greyWidth();
  painter.fillRect(QRectF(r.right() - grey + 1, r.top(), grey, r.height()), QColor(Qt::lightGray));
  // Clipping ends before the border is drawn, so that the clip does not shave the line. The
  // half-pixel inset centres the one-pixel pen on whole pixels.
  painter.setClipping(false);
  painter.setPen(QColor(Qt::lightGray));
  painter.drawPath(customcontrols::bezierPathWithRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 1));
  QFont font = painter.font();
  font.setPixelSize(8);
  painter.setFont(font);
  painter.setPen(Qt::white);
  painter.drawText(r, Qt::AlignCenter, text());
}

DisplayWindow::DisplayWindow(const QRect& contentRect)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  // The style rule selects by this name, so the frame and background are not applied to the child
  // widgets.
  setObjectName("DisplayWindow");
  setStyleSheet("#DisplayWindow { background: rgb(245,247,250); border: 2px solid rgb(184,195,205); border-radius: 5px; }"
                "QLabel { color: rgb(64,64,64); }");
  setGeometry(contentRect);
  // Half transparent until showMessage() makes it opaque.
  setWindowOpacity(0.5);
  const int cw = contentRect.width();
  auto field = [this](QRect frame) {
    auto* l = new QLabel(this);
    l->setGeometry(frame);
    return l;
  };
  appIcon = field(QRect(303, 8, 106, 40));
  // The notice logo, or the application icon where the resources have no logo of their own.
  QIcon logo = MonitorIcons::imageNamed(QStringLiteral("NotfnLogo"));
  if (logo.isNull()) logo = MonitorIcons::imageForKey("ApplicationIcon");
  appIcon->setPixmap(logo.pixmap(QSize(106, 40)));
  appIcon->setAlignment(Qt::AlignCenter);
  subField1Title = field(QRect(17, 52, 375, 14));
  messageField = field(QRect(17, 73, cw - 34, 64));
  messageField->setWordWrap(true);
  messageField->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  subField2Title = field(QRect(17, 130, 375, 14));
  progressView = new ProgressView(this);
  progressView->setGeometry(303, 132, 115, 12);
  lineView = new customBox(this);
  lineView->setObjectName("lineView");
  lineView->setGeometry(21, 155, 393, 1);
  nextJobField = field(QRect(17, 165, 375, 18));
  nextJobField->setText("Next scheduled job details:");
  // The title sits under the next-job heading, not at the top of the window.
  titleField = field(QRect(17, 188, cw - 34, 36));
  subField3Title = field(QRect(17, 212, 475, 14));
  closeButton = new QPushButton("×", this);
  closeButton->setFlat(true);
  closeButton->setGeometry(6, 6, 17, 17);
  connect(closeButton, &QPushButton::clicked, this, &QWidget::hide);
  upgradeButton = new QPushButton("Upgrade", this);
  // Half the button's width is taken off the centre: in a window 434 wide, 217 - 37 puts it at 180
  // to 254.
  upgradeButton->setGeometry(cw / 2 - 37, 106, 74, 20);
  connect(upgradeButton, &QPushButton::clicked, this, &DisplayWindow::upgradeRequested);
  upgradeButton->hide();
}

void DisplayWindow::setTitle(const QString& t) { titleField->setText(t); }
void DisplayWindow::setMessage(const QString& m) { messageField->setText(m); }
void DisplayWindow::setSubField1Title(const QString& t) { subField1Title->setText(t); }
void DisplayWindow::setSubField2Title(const QString& t) { subField2Title->setText(t); }
void DisplayWindow::setSubField3Title(const QString& t) { subField3Title->setText(t); }
void DisplayWindow::setProgressValue(int value) { progressView->setProgressValue(value); }

void DisplayWindow::showMessage() {
  // Decided anew on each call, so a normal message after an over-quota one goes back to the left
  // and loses the button.
  const bool overQuota = messageField->text().startsWith("You have exceeded");
  messageField->setAlignment((overQuota ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignTop);
  upgradeButton->setVisible(overQuota);
  setWindowOpacity(1.0);
  QApplication::beep();
  show();
  raise();
}

// Clicks on the background do nothing.
void DisplayWindow::mousePressEvent(QMouseEvent* event) { event->accept(); }
