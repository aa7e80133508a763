// HVUtility: window and button helpers of the monitor (Qt).

#include <QAbstractButton>
#include <QApplication>
#include <QColor>
#include <QFont>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <QWidget>

#include <cstdlib>

#include "foundation/utility/HVUtility.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace {

// The desktop application's preferences ("~/Library/Preferences/com.corvantis.Nubero.plist" on the
// platform it came from) live in the XDG configuration folder here.
std::string desktopApplicationPreferencesPath() {
  // The XDG base directory rules count only an absolute path, so an empty or relative
  // XDG_CONFIG_HOME is passed over and .config under the process's home is used.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const std::string config =
      xdg && xdg[0] == '/' ? std::string(xdg) : platform::hostpaths::processHome() + "/.config";
  return config + "/com.corvantis.Nubero.plist";
}

// The trailing no-break space is part of the text, and the test compares it too.
const char* const kMoveToolTip =
    "Contents of the current Cloud Drive folder will be moved to the new location\u00a0";

}  // namespace

// Only the size of `frame` matters; its position is ignored. A missing or unreadable file, a value
// that is no string or fewer than four fields all give a default Rect, which callers can detect
// with isZero().
HVUtility::Rect HVUtility::centerFrameForWindowFrame(const Rect& frame) {
  const auto prefs = platform::plist::readFile(desktopApplicationPreferencesPath());
  if (!prefs) return {};
  const platform::Value& saved = (*prefs)["NSWindow Frame MainWindow"];
  if (!saved.isString()) return {};
  const std::vector<std::string> parts = platform::text::split(saved.asString(), " ");
  if (parts.size() < 4) return {};
  const double x = platform::Value(parts[0]).toReal();
  const double y = platform::Value(parts[1]).toReal();
  const double w = platform::Value(parts[2]).toReal();
  const double h = platform::Value(parts[3]).toReal();
  // Half the saved size leads to the centre, half the frame's size back to its corner: "100 200
  // 800 600" and a 400 x 300 frame give x = 100 + 400 - 200 = 300 and y = 200 + 300 - 150 = 350.
  return Rect{x + w / 2 - frame.width / 2, y + h / 2 - frame.height / 2, frame.width, frame.height};
}

HVUtility::Rect HVUtility::centerFrameForWindow(const QWidget& window) {
  const QRect f = window.frameGeometry();
  return centerFrameForWindowFrame(Rect{double(f.x()), double(f.y()), double(f.width()), double(f.height())});
}

// The tooltip is set before the title is shortened, so it still shows the whole title. `length`
// counts UTF-16 units without the dots: 30 characters with a length of 10 become 13.
void HVUtility::setButton(QAbstractButton* button, const std::string& title, const QColor& color,
                          const std::string& fontName, double size, int alignment, std::size_t length) {
  if (!button) return;
  QString text = QString::fromStdString(title);
  button->setToolTip(title == "Move" ? QString::fromUtf8(kMoveToolTip) : text);
  if (static_cast<std::size_t>(text.length()) > length) text = text.left(static_cast<qsizetype>(length)) + "...";
  button->setText(text);

  QFont font(QString::fromStdString(fontName));
  // Qt accepts only point sizes above zero; with 0 or less the font keeps its default size.
  if (size > 0) font.setPointSizeF(size);
  button->setFont(font);
  QPalette palette = button->palette();
  palette.setColor(QPalette::ButtonText, color);
  palette.setColor(QPalette::WindowText, color);
  button->setPalette(palette);

  if (qobject_cast<QPushButton*>(button)) {
    const Qt::Alignment a = Qt::Alignment::fromInt(alignment);
    // Left is tested before right, and flags with neither mean centre. The style sheet set here
    // replaces one the button already had.
    const char* align = (a & Qt::AlignLeft) ? "left" : (a & Qt::AlignRight) ? "right" : "center";
    button->setStyleSheet(QString("text-align: %1;").arg(align));
  }
}

// Besides answering false, this puts the application on its style's standard palette. Without a
// QApplication there is no palette to set, and the comparison avoids needless palette change
// events.
bool HVUtility::systemAppearanceIsDarkMode() {
  if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
    const QPalette light = QApplication::style()->standardPalette();
    if (QApplication::palette() != light) QApplication::setPalette(light);
  }
  return false;
}
