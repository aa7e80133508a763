// ZentriMonitor: the per-user tray monitor of the backup daemon. Never runs as root.

#include <unistd.h>

#include <QApplication>

#include <cstdio>

#include "monitor/NuberoMonitorController.h"

int main(int argc, char** argv) {
  if (::geteuid() == 0) {
    std::fputs("ZentriMonitor runs in a user's session, never as root.\n", stderr);
    return 1;
  }
  QApplication app(argc, argv);
  app.setApplicationName("ZentriMonitor");
  // The tray item stays when the last window closes.
  app.setQuitOnLastWindowClosed(false);
  NuberoMonitorController controller;
  controller.awakeFromNib();
  return app.exec();
}
