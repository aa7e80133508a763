#include "monitor/tray/StatusItemImage.h"

#include <QSystemTrayIcon>

void StatusItemImage::setImage(const QString& name, const QIcon& icon) {
  mName = name;
  if (mTray && !icon.isNull()) mTray->setIcon(icon);
}
