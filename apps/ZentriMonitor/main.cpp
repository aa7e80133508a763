// ZentriMonitor: the per-user tray monitor of the backup daemon. Never runs as root.

#include <unistd.h>

#include <QApplication>

#include <cstdio>

#include "foundation/text/HVLocalizedString.h"
#include "monitor/controller/NuberoMonitorController.h"
#include "platform/NotificationCenter.h"

int main(int argc, char** argv) {
  if (::geteuid() == 0) {
    std::fputs("ZentriMonitor runs in a user's session, never as root.\n", stderr);
    return 1;
  }
  // An account without a run folder finds its notification folder below the daemon's.
  platform::notify::setSharedFolder(HVLocalizedString("NotificationsSharedFolder"));
  // One monitor per account: a second start hands over to the first (which then does what this
  // start was for) and ends.
  if (platform::notify::claimInstance("ZentriMonitor") == platform::notify::Claim::Taken) {
    platform::notify::post({NuberoMonitorController::kSecondLaunchNotification, platform::Value(), platform::Value()});
    std::fputs("ZentriMonitor already runs for this account; handed over to it.\n", stderr);
    return 0;
  }
  QApplication app(argc, argv);
  app.setApplicationName("ZentriMonitor");
  // The tray item stays when the last window closes.
  app.setQuitOnLastWindowClosed(false);
  NuberoMonitorController controller;
  controller.awakeFromNib();
  return app.exec();
}
