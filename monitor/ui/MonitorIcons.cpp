/*
 * Turns key table entries into icons: the key gives a name, the name an SVG file in the icon
 * folder, and the file is rendered into a QIcon. Nothing is cached, so a folder set with
 * setIconFolder takes effect at the next lookup.
 */
#include "monitor/ui/MonitorIcons.h"

#include <QFileInfo>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include "foundation/text/HVLocalizedString.h"
#include "platform/HostPaths.h"

namespace {

QString gFolder;

// This one file stands for the whole set when a folder is checked.
bool hasIcons(const QString& folder) { return QFileInfo(folder + "/plomar-app.svg").exists(); }

}  // namespace

QString MonitorIcons::iconFolder() {
  if (!gFolder.isEmpty()) return gFolder;
  const QString bundled = QString::fromStdString(platform::hostpaths::bundleResourcesDir()) + "/icons";
  if (hasIcons(bundled)) return bundled;
#ifdef PLOMAR_SOURCE_RESOURCES
  return QStringLiteral(PLOMAR_SOURCE_RESOURCES "/icons");
#else
  return bundled;
#endif
}

void MonitorIcons::setIconFolder(const QString& folder) { gFolder = folder; }

QIcon MonitorIcons::imageNamed(const QString& name) {
  if (name.isEmpty()) return {};
  QSvgRenderer renderer(iconFolder() + "/" + name + ".svg");
  if (!renderer.isValid()) return {};
  QIcon icon;
  // 20 x 16 points, drawn sharp at the usual panel scales.
  for (int scale : {1, 2}) {
    // Scale 2 gives 40 x 32 pixels. The ratio is set only after drawing, so the renderer fills all
    // of them while the icon still measures 20 x 16 points.
    QPixmap pixmap(20 * scale, 16 * scale);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    painter.end();
    pixmap.setDevicePixelRatio(scale);
    icon.addPixmap(pixmap);
  }
  return icon;
}

QString MonitorIcons::nameForKey(const std::string& key, bool alt) {
  const QString name = QString::fromStdString(HVLocalizedString(key));
  return alt ? name + "_alt" : name;
}

QIcon MonitorIcons::imageForKey(const std::string& key, bool alt) { return imageNamed(nameForKey(key, alt)); }
