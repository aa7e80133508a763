#pragma once
// What the status item shows: its image (with the name it was made from, since an icon carries
// none) and its highlighted form. The tray icon's own image is the one set here.
//
// Main thread only.

#include <QIcon>
#include <QString>

class QSystemTrayIcon;

class StatusItemImage {
 public:
  explicit StatusItemImage(QSystemTrayIcon* tray) : mTray(tray) {}

  // A null icon leaves the tray's image as it was (there is no image of that name), but the
  // name is kept so that the state logic sees what it asked for.
  void setImage(const QString& name, const QIcon& icon);
  void setAlternateImage(const QString& name) { mAlternateName = name; }
  const QString& imageName() const { return mName; }
  const QString& alternateImageName() const { return mAlternateName; }
  QSystemTrayIcon* tray() const { return mTray; }

 private:
  QSystemTrayIcon* mTray;
  QString mName;
  QString mAlternateName;
};
