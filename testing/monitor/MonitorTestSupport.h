#pragma once
// Shared set-up of the monitor's offscreen tests: a key table in a temporary folder, $HOME in
// that folder too (the monitor's "~" paths), $XDG_RUNTIME_DIR a private folder there (the
// notifications the monitor posts and observes, never a real session's), the icons of the
// source tree, event-loop draining
// and the screenshots every window and menu leaves under <build>/screenshots (with the texts
// each shows under <build>/screenshot-texts, for the check of the whole set).

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <string>

#include "testing/TempKeyTable.h"

class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace monitortest {

class MonitorFiles {
 public:
  MonitorFiles();
  ~MonitorFiles();

  plomartest::TempKeyTable& table() { return table_; }
  const std::string& home() const { return home_; }
  // This test's runtime folder (0700, this process's user's): where the notifications go.
  const std::string& runtimeDir() const { return runtime_; }
  // The key's value formatted with `args` and made absolute ("~" is this test's home).
  std::string path(const std::string& key, const std::vector<std::string>& args = {}) const;
  void write(const std::string& path, const std::string& bytes) const;  // folders made as needed
  std::string read(const std::string& path) const;                     // "" when missing

 private:
  plomartest::TempKeyTable table_;
  std::string home_;
  std::string runtime_;
  std::optional<std::string> oldHome_, oldRuntime_;
};

// Runs queued calls until none are left (bounded).
void drainEvents();
// <build>/screenshots/<name>.png (its folder made).
std::string screenshotPath(const std::string& name);
// <build>/screenshots/<name>.png and the texts it shows; returns the picture's file.
std::string saveScreenshot(QWidget& widget, const std::string& name);
// The menu opened with `submenu` open beside it (null: none).
std::string saveMenu(QMenu& menu, QMenu* submenu, const std::string& name);
// The tray item with its tooltip.
std::string saveTray(const QSystemTrayIcon& tray, const std::string& name);
// <build>/screenshot-texts/<name>.txt: one shown text a line.
void saveShownTexts(const QStringList& texts, const std::string& name);

}  // namespace monitortest
