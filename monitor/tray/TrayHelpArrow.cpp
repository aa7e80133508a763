#include "monitor/tray/TrayHelpArrow.h"

#include <QFile>
#include <QMouseEvent>
#include <QPainter>
#include <QSvgRenderer>

#include <algorithm>

#include "monitor/ui/MonitorIcons.h"

std::string ArrowView::imageNameForLanguage(const std::string& firstLanguage) {
  if (firstLanguage == "fr") return "AppTrayHelp_french";
  if (firstLanguage == "de") return "AppTrayHelp_german";
  if (firstLanguage == "es") return "AppTrayHelp_spanish";
  return "AppTrayHelp";
}

QImage ArrowView::loadImage(const QString& folder, const std::string& name, const QSize& size) {
  const QString base = folder + "/" + QString::fromStdString(name);
  if (QFile::exists(base + ".png")) return QImage(base + ".png");
  QSvgRenderer svg(base + ".svg");
  if (!svg.isValid()) return {};
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  svg.render(&painter);
  return image;
}

ArrowView::ArrowView(const std::string& firstLanguage, const QSize& size, QWidget* parent)
    : QWidget(parent), imageName_(imageNameForLanguage(firstLanguage)),
      image_(loadImage(MonitorIcons::iconFolder(), imageName_, size)) {
  setObjectName("arrowView");
  resize(size);
  setAttribute(Qt::WA_TranslucentBackground);
}

void ArrowView::paintEvent(QPaintEvent* event) {
  if (image_.isNull()) return;
  QPainter painter(this);
  painter.fillRect(event->rect(), QBrush(image_));
}

QPoint BorderlessWindow::arrowOrigin(const QRect& trayItem, const QRect& screen, const QSize& arrow) {
  if (!trayItem.isValid() || trayItem.isEmpty()) return {screen.right() + 1 - arrow.width(), screen.top()};
  int x = trayItem.x() - arrow.width() / 2;
  int y = trayItem.y() + trayItem.height() + 6;
  if (y + arrow.height() > screen.y() + screen.height()) y = trayItem.y() - 6 - arrow.height();
  x = std::clamp(x, screen.x(), std::max(screen.x(), screen.x() + screen.width() - arrow.width()));
  y = std::clamp(y, screen.y(), std::max(screen.y(), screen.y() + screen.height() - arrow.height()));
  return {x, y};
}

BorderlessWindow::BorderlessWindow(const QRect& contentRect, QWidget* content)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint) {
  setObjectName("trayHelpWindow");
  setAttribute(Qt::WA_TranslucentBackground);
  setWindowOpacity(1.0);
  setGeometry(contentRect);
  setFixedSize(contentRect.size());
  if (content) {
    content->setParent(this);
    content->setGeometry(QRect(QPoint(0, 0), contentRect.size()));
  }
  closeTimer_.setSingleShot(true);
  connect(&closeTimer_, &QTimer::timeout, this, [this] {
    hide();
    emit closedByTimer();
  });
}

void BorderlessWindow::showFor(std::chrono::milliseconds closeAfter) {
  show();
  raise();
  activateWindow();
  closeTimer_.start(closeAfter);
}

void BorderlessWindow::mousePressEvent(QMouseEvent* event) {
  event->accept();
  closeTimer_.stop();
  hide();
  emit closedByClick();
}
