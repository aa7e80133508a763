/*
 * Moves the monitor under test into a temporary home and runtime folder, and saves pictures of
 * what it shows together with the texts in them. MonitorFiles changes the process environment in
 * its constructor and puts it back in its destructor, so two objects alive at once must end in
 * reverse order. The save functions share their steps: screenshotPath names the picture, and
 * saveShownTexts writes the texts and records which test wrote them.
 */
#include "testing/monitor/MonitorTestSupport.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWidget>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "foundation/text/HVLocalizedString.h"
#include "monitor/ui/MonitorIcons.h"
#include "testing/monitor/ScreenshotWriters.h"
#include "monitor/ui/MenuGrab.h"
#include "platform/FileIO.h"
#include "platform/Text.h"
#include "testing/AccountFiles.h"

#ifndef PLOMAR_BINARY_DIR
#error "PLOMAR_BINARY_DIR must name the build tree"
#endif

namespace text = platform::text;

namespace monitortest {

namespace {

// Copied at once, since a later setenv may invalidate the pointer getenv returns. nullopt means
// unset, which restoreEnvironment keeps apart from set but empty.
std::optional<std::string> environmentValue(const char* name) {
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

void restoreEnvironment(const char* name, const std::optional<std::string>& value) {
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

}  // namespace

MonitorFiles::MonitorFiles() {
  oldHome_ = environmentValue("HOME");
  oldRuntime_ = environmentValue("XDG_RUNTIME_DIR");
  // The monitor under test runs in this process: its home belongs to this process's user.
  home_ = table_.makeHome("tester", plomartest::AccountIds{::getuid(), ::getgid()});
  ::setenv("HOME", home_.c_str(), 1);
  // Without one of its own a test would post into the session folder of this user's real desktop.
  runtime_ = table_.path("xdg-runtime");
  // The folder is created with whatever mode the umask leaves, so chmod narrows it to the owner
  // before the variable names it.
  std::filesystem::create_directories(runtime_);
  ::chmod(runtime_.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  MonitorIcons::setIconFolder(QStringLiteral(PLOMAR_SOURCE_RESOURCES "/icons"));
}

MonitorFiles::~MonitorFiles() {
  restoreEnvironment("HOME", oldHome_);
  restoreEnvironment("XDG_RUNTIME_DIR", oldRuntime_);
  MonitorIcons::setIconFolder({});
}

std::string MonitorFiles::path(const std::string& key, const std::vector<std::string>& args) const {
  // The table's own value (what the lookup gives the code under test).
  return text::standardizePath(text::format(table_.value(key), args));
}

void MonitorFiles::write(const std::string& path, const std::string& bytes) const {
  std::filesystem::create_directories(text::deletingLastPathComponent(path));
  platform::fileio::atomicWrite(path, bytes, 0600);
}

std::string MonitorFiles::read(const std::string& path) const {
  return platform::fileio::readFile(path).value_or("");
}

// Handling one event can post further ones, so several passes are made; the fixed twenty ends even
// when a handler keeps posting itself. No pass waits, so a timer that is not yet due does not
// fire.
void drainEvents() {
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

std::string screenshotPath(const std::string& name) {
  const std::string folder = PLOMAR_BINARY_DIR "/screenshots";
  std::filesystem::create_directories(folder);
  return folder + "/" + name + ".png";
}

void saveShownTexts(const QStringList& texts, const std::string& name) {
  const std::string folder = PLOMAR_BINARY_DIR "/screenshot-texts";
  std::filesystem::create_directories(folder);
  platform::fileio::atomicWrite(folder + "/" + name + ".txt", (texts.join('\n') + '\n').toStdString(), 0644);
  recordScreenshotWriter(name);
}

std::string saveScreenshot(QWidget& widget, const std::string& name) {
  const std::string path = screenshotPath(name);
  widget.grab().save(QString::fromStdString(path), "PNG");
  saveShownTexts(ui::shownTexts(widget), name);
  return path;
}

std::string saveMenu(QMenu& menu, QMenu* submenu, const std::string& name) {
  const std::string path = screenshotPath(name);
  ui::grabOpenMenu(menu, submenu).save(QString::fromStdString(path), "PNG");
  // A submenu that is disabled or hidden could not be opened by a user, so its texts are left out
  // even though it was passed on for the picture.
  const bool opened = submenu && submenu->menuAction()->isEnabled() && submenu->menuAction()->isVisible();
  saveShownTexts(ui::shownTexts(menu, opened ? submenu : nullptr), name);
  return path;
}

std::string saveTray(const QSystemTrayIcon& tray, const std::string& name) {
  const std::string path = screenshotPath(name);
  // A tray icon is not a widget and has no grab(), so the picture is made from its icon, its
  // tooltip and the application font.
  ui::grabTrayItem(tray.icon(), tray.toolTip(), QApplication::font()).save(QString::fromStdString(path), "PNG");
  saveShownTexts({tray.toolTip()}, name);
  return path;
}

}  // namespace monitortest
