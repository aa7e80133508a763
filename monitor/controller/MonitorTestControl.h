#pragma once
// A test-only control of the running program, inert unless $PLOMAR_MONITOR_CONTROL names a
// socket path: a local socket there (owner-only), one request per line, one JSON line back.
//   state                 the controller's controlState()
//   trigger <tag>         triggers the status-menu item with that tag
//   scheduler <verb> ...  drives the scheduler window (NuberoMonitorControllerScheduler.cpp)
//   grab <what> <file>    saves "menu", "scheduler" (its submenu), "login" (the signed-out menu),
//                         "progress" (the schedule-progress window), "alert", "logs" (the log
//                         viewer) or "icon" (the tray item's image) as PNG
// It lets a test drive the real program under Xvfb without pixel clicks. Main thread only.

#include <QObject>

#include <memory>
#include <string>

class QLocalServer;
class QLocalSocket;
class QWidget;
class NuberoMonitorController;

class MonitorTestControl : public QObject {
  Q_OBJECT

 public:
  // Nothing unless the variable is set and the socket could be made.
  static std::unique_ptr<MonitorTestControl> fromEnvironment(NuberoMonitorController& controller);
  MonitorTestControl(NuberoMonitorController& controller, const std::string& path);
  ~MonitorTestControl() override;
  bool listening() const;

 private:
  std::string answer(const std::string& request);
  static QWidget* openWindowNamed(const std::string& name);

  NuberoMonitorController& controller_;
  QLocalServer* server_ = nullptr;
  std::string path_;
};
