#include "testing/monitor/MonitorTestSupport.h"

#include <QCoreApplication>
#include <QIcon>
#include <QPixmap>
#include <QWidget>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "foundation/HVLocalizedString.h"
#include "monitor/MonitorIcons.h"
#include "platform/FileIO.h"
#include "platform/Text.h"
#include "testing/AccountFiles.h"

#ifndef PLOMAR_BINARY_DIR
#error "PLOMAR_BINARY_DIR must name the build tree"
#endif

namespace text = platform::text;

namespace monitortest {

MonitorFiles::MonitorFiles() {
  if (const char* h = std::getenv("HOME")) oldHome_ = h;
  // The monitor under test runs in this process: its home belongs to this process's user.
  home_ = table_.makeHome("tester", plomartest::AccountIds{::getuid(), ::getgid()});
  ::setenv("HOME", home_.c_str(), 1);
  MonitorIcons::setIconFolder(QStringLiteral(PLOMAR_SOURCE_RESOURCES "/icons"));
}

MonitorFiles::~MonitorFiles() {
  if (oldHome_.empty()) ::unsetenv("HOME");
  else ::setenv("HOME", oldHome_.c_str(), 1);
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

void drainEvents() {
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

std::string screenshotPath(const std::string& name) {
  const std::string folder = PLOMAR_BINARY_DIR "/screenshots";
  std::filesystem::create_directories(folder);
  return folder + "/" + name + ".png";
}

std::string saveScreenshot(QWidget& widget, const std::string& name) {
  const std::string path = screenshotPath(name);
  widget.grab().save(QString::fromStdString(path), "PNG");
  return path;
}

std::string saveIcon(const QIcon& icon, const std::string& name) {
  const std::string path = screenshotPath(name);
  icon.pixmap(QSize(40, 32)).save(QString::fromStdString(path), "PNG");
  return path;
}

}  // namespace monitortest
