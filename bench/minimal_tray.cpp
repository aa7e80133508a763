// The floor of bench_monitor_start: the least a Qt program does to show a tray item.

#include <QApplication>
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  QPixmap image(20, 16);
  image.fill(QColor(0, 113, 188));
  QSystemTrayIcon tray{QIcon(image)};
  tray.setToolTip("minimal");
  tray.show();
  return app.exec();
}
