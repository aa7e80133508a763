#pragma once
// The status item's images. A key of the key table names an image ("ApplicationIcon" ->
// "plomar-app"), which is the SVG file <icons folder>/<name>.svg; the "_alt" form of a monochrome
// image is the one drawn on a dark panel. Every image is rendered at 20 x 16 points.
//
// Main thread only (QIcon and QPixmap).

#include <QIcon>
#include <QString>

#include <string>

class MonitorIcons {
 public:
  // The folder the images come from: set by setIconFolder, else "icons" in the bundle's
  // resources folder, else the source tree's resources/icons (build-tree runs).
  static QString iconFolder();
  static void setIconFolder(const QString& folder);  // empty: back to the default search

  // The image named by `name`; a null icon when there is no such file.
  static QIcon imageNamed(const QString& name);
  // The image named by the value of `key`, in its "_alt" form when `alt` (a null icon when
  // that form is missing).
  static QIcon imageForKey(const std::string& key, bool alt = false);
  // The image name the key table gives `key`, with "_alt" appended when `alt`.
  static QString nameForKey(const std::string& key, bool alt = false);
};
