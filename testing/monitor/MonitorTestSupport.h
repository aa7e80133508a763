#pragma once
// Shared set-up of the monitor's offscreen tests: a key table in a temporary folder, $HOME in
// that folder too (the monitor's "~" paths), the icons of the source tree, event-loop draining
// and the screenshots every window and menu leaves under <build>/screenshots.

#include <QString>

#include <memory>
#include <string>

#include "testing/TempKeyTable.h"

class QWidget;
class QIcon;

namespace monitortest {

class MonitorFiles {
 public:
  MonitorFiles();
  ~MonitorFiles();

  plomartest::TempKeyTable& table() { return table_; }
  const std::string& home() const { return home_; }
  // The key's value formatted with `args` and made absolute ("~" is this test's home).
  std::string path(const std::string& key, const std::vector<std::string>& args = {}) const;
  void write(const std::string& path, const std::string& bytes) const;  // folders made as needed
  std::string read(const std::string& path) const;                     // "" when missing

 private:
  plomartest::TempKeyTable table_;
  std::string home_;
  std::string oldHome_;
};

// Runs queued calls until none are left (bounded).
void drainEvents();
// <build>/screenshots/<name>.png (its folder made).
std::string screenshotPath(const std::string& name);
// <build>/screenshots/<name>.png; returns the file written.
std::string saveScreenshot(QWidget& widget, const std::string& name);
std::string saveIcon(const QIcon& icon, const std::string& name);

}  // namespace monitortest
