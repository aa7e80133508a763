#include "monitor/MonitorTestControl.h"

#include <sys/stat.h>

#include <QAction>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QPixmap>

#include <cstdlib>

#include "monitor/LogViewerWindow.h"
#include "monitor/MonitorAlertWindow.h"
#include "monitor/NuberoMonitorController.h"
#include "monitor/NuberoStatusMenu.h"
#include "monitor/SchedulerProgressWindow.h"
#include "platform/Json.h"
#include "platform/Text.h"

using platform::Value;

std::unique_ptr<MonitorTestControl> MonitorTestControl::fromEnvironment(NuberoMonitorController& controller) {
  const char* path = std::getenv("PLOMAR_MONITOR_CONTROL");
  if (!path || !*path) return nullptr;
  auto control = std::make_unique<MonitorTestControl>(controller, path);
  if (!control->listening()) return nullptr;
  return control;
}

MonitorTestControl::MonitorTestControl(NuberoMonitorController& controller, const std::string& path)
    : controller_(controller), path_(path) {
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  QLocalServer::removeServer(QString::fromStdString(path));
  if (!server_->listen(QString::fromStdString(path))) return;
  ::chmod(path.c_str(), 0600);
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* client = server_->nextPendingConnection()) {
      connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
      connect(client, &QLocalSocket::readyRead, this, [this, client] {
        while (client->canReadLine()) {
          const std::string line = platform::text::trim(client->readLine().toStdString());
          const std::string reply = answer(line) + "\n";
          client->write(reply.data(), static_cast<qint64>(reply.size()));
          client->flush();
        }
      });
    }
  });
}

MonitorTestControl::~MonitorTestControl() {
  if (server_ && server_->isListening()) server_->close();
}

bool MonitorTestControl::listening() const { return server_ && server_->isListening(); }

std::string MonitorTestControl::answer(const std::string& request) {
  const std::vector<std::string> words = platform::text::split(request, " ");
  if (words.empty()) return R"({"error":"empty"})";
  if (words[0] == "state") return platform::json::serialize(controller_.controlState());
  if (words[0] == "trigger" && words.size() == 2) {
    QAction* action = controller_.menuItemWithTag(std::atoi(words[1].c_str()));
    if (!action || !action->isEnabled()) return R"({"triggered":false})";
    action->trigger();
    return R"({"triggered":true})";
  }
  if (words[0] == "grab" && words.size() == 3) {
    QWidget* widget = nullptr;
    if (words[1] == "menu") widget = controller_.mainMenu();
    if (words[1] == "progress") widget = controller_.schedulerProgressWindow();
    if (words[1] == "scheduler") widget = controller_.schedulerSubmenu();
    if (words[1] == "alert") widget = controller_.alertWindow();
    if (words[1] == "logs") widget = controller_.logViewerIfMade();
    if (words[1] == "login" && controller_.statusMenu()) widget = controller_.statusMenu()->loginMenu();
    if (words[1] == "icon" && controller_.statusItem()) {
      const bool saved = controller_.statusItem()->icon().pixmap(QSize(40, 32)).save(QString::fromStdString(words[2]), "PNG");
      return platform::json::serialize(Value::dictionary({{"saved", saved}}));
    }
    if (!widget) return R"({"saved":false})";
    if (QMenu* menu = qobject_cast<QMenu*>(widget)) menu->adjustSize();
    else widget->adjustSize();
    const bool saved = widget->grab().save(QString::fromStdString(words[2]), "PNG");
    return platform::json::serialize(Value::dictionary({{"saved", saved}}));
  }
  return R"({"error":"unknown request"})";
}
