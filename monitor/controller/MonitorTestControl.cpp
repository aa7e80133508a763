/*
 * Answers text requests on a local socket, so that a test can read and drive the running monitor.
 * fromEnvironment() makes the object, whose constructor opens the socket and hooks new clients up
 * to answer(). Each line a client sends is trimmed, split at spaces and matched by its first word,
 * then handed to the controller or to a window found by openWindowNamed(). The JSON text that
 * comes back goes to the same client as one line. The work is done in the Qt event loop, which is
 * why a request can touch widgets directly.
 */
#include "monitor/controller/MonitorTestControl.h"

#include <sys/stat.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QPixmap>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "monitor/controller/FullDiskAccessPrompt.h"
#include "monitor/logs/LogViewerWindow.h"
#include "monitor/ui/MenuGrab.h"
#include "monitor/ui/MonitorAlertWindow.h"
#include "monitor/logs/SessionLogListWindow.h"
#include "monitor/controller/NuberoMonitorController.h"
#include "monitor/tray/NuberoStatusMenu.h"
#include "monitor/tray/SchedulerProgressWindow.h"
#include "monitor/preferences/PreferencesWindow.h"
#include "platform/Json.h"
#include "platform/Text.h"

using platform::Value;

// The constructor has no return value to report a failure with, so listening() is asked straight
// after it. An object without a socket is destroyed here, and the caller gets the same null as for
// an unset or empty variable.
std::unique_ptr<MonitorTestControl> MonitorTestControl::fromEnvironment(NuberoMonitorController& controller) {
  const char* path = std::getenv("PLOMAR_MONITOR_CONTROL");
  if (!path || !*path) return nullptr;
  auto control = std::make_unique<MonitorTestControl>(controller, path);
  if (!control->listening()) return nullptr;
  return control;
}

// If listen() fails, server_ exists but does not listen and no client hook is made; listening()
// tells the two outcomes apart.
MonitorTestControl::MonitorTestControl(NuberoMonitorController& controller, const std::string& path)
    : controller_(controller), path_(path) {
  server_ = new QLocalServer(this);
  // Must come before listen(): Qt applies the access options while it makes the socket.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // A socket file left behind by a run that ended abruptly would make listen() fail because the
  // address is taken, so it is removed first.
  QLocalServer::removeServer(QString::fromStdString(path));
  if (!server_->listen(QString::fromStdString(path))) return;
  ::chmod(path.c_str(), 0600);
  // The loop empties the queue of pending clients, so several that arrived together are all hooked
  // up.
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* client = server_->nextPendingConnection()) {
      // The server owns its client sockets and would keep them until its own end; this frees each
      // one when it disconnects. deleteLater is used because the socket is still sending its
      // signal at that moment.
      connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
      connect(client, &QLocalSocket::readyRead, this, [this, client] {
        // A partial line stays in the buffer until its end arrives. For example, "sta" gets no
        // reply yet, while "state" and "logs" arriving together as two lines get two replies, in
        // that order.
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

// server_ is a child of this object, so Qt deletes it; only the listening is ended here.
MonitorTestControl::~MonitorTestControl() {
  if (server_ && server_->isListening()) server_->close();
}

bool MonitorTestControl::listening() const { return server_ && server_->isListening(); }

// Hidden windows are skipped, so a window that was closed but not deleted counts as not open. If
// two visible windows share a name, the first in Qt's list is taken.
QWidget* MonitorTestControl::openWindowNamed(const std::string& name) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->objectName().toStdString() == name) return w;
  return nullptr;
}

// The branches are tried from top to bottom. Most of them also check the number of words, so a
// known word with the wrong count, such as "trigger" alone, falls through to "unknown request" at
// the end.
std::string MonitorTestControl::answer(const std::string& request) {
  const std::vector<std::string> words = platform::text::split(request, " ");
  if (words.empty()) return R"({"error":"empty"})";
  if (words[0] == "state") return platform::json::serialize(controller_.controlState());
  if (words[0] == "trigger" && words.size() == 2) {
    QAction* action = controller_.menuItemWithTag(std::atoi(words[1].c_str()));
    // A missing item and a disabled one get the same answer, so a test can't trigger what a user
    // could not click.
    if (!action || !action->isEnabled()) return R"({"triggered":false})";
    action->trigger();
    return R"({"triggered":true})";
  }
  if (words[0] == "logs") return platform::json::serialize(controller_.logViewerControl(words));
  if (words[0] == "scheduler") return platform::json::serialize(controller_.schedulerControl(words));
  if (words[0] == "preferences") return platform::json::serialize(controller_.preferencesControl(words));
  // The file name is a single word, so a path with a space gives more than three words and is not
  // taken as a grab.
  if (words[0] == "grab" && words.size() == 3) {
    QWidget* widget = nullptr;
    if (words[1] == "menu") widget = controller_.mainMenu();
    if (words[1] == "progress") widget = controller_.schedulerProgressWindow();
    if (words[1] == "scheduler") widget = controller_.schedulerSubmenu();
    if (words[1] == "alert") widget = controller_.alertWindow();
    if (words[1] == "backupNowConfirmation") widget = controller_.backupNowConfirmation();
    if (words[1] == "logs") widget = controller_.logViewerIfMade();
    if (words[1] == "preferences") widget = controller_.preferencesWindowIfMade();
    if (words[1] == "login" && controller_.statusMenu()) widget = controller_.statusMenu()->loginMenu();
    // From here on each lookup runs only while nothing was found, so the names above win over the
    // controller's switch and notice windows, and those over the names below.
    if (!widget) widget = controller_.switchWindow(words[1]);
    if (!widget) widget = controller_.noticeWidget(words[1]);
    if (!widget && words[1] == "sessionLogs") widget = controller_.sessionLogWindow();
    if (!widget && words[1] == "fda") widget = controller_.fullDiskAccessPrompt();
    if (!widget && words[1] == "cloudDrive") widget = controller_.cloudDriveMenu();
    if (!widget && words[1] == "choice") widget = openWindowNamed("monitorChoice");
    if (!widget && words[1] == "question") widget = openWindowNamed("monitorQuestion");
    if (!widget && words[1] == "updateQuestion") widget = openWindowNamed("updateQuestion");
    if (!widget && words[1] == "trayHelp") widget = controller_.trayHelpWindow();
    // The answer names the texts the picture shows, for the tests' check of their screenshots.
    const auto saved = [](const QPixmap& picture, const std::string& path, const QStringList& texts) {
      Value shown = Value::array();
      for (const QString& t : texts) shown.push_back(t.toStdString());
      return platform::json::serialize(
          Value::dictionary({{"saved", picture.save(QString::fromStdString(path), "PNG")}, {"texts", shown}}));
    };
    // The tray icon is no QWidget, so it gets its own picture here, before the check that refuses
    // a request without a widget.
    if (words[1] == "icon" && controller_.statusItem()) {
      const QSystemTrayIcon& tray = *controller_.statusItem();
      return saved(ui::grabTrayItem(tray.icon(), tray.toolTip(), QApplication::font()), words[2], {tray.toolTip()});
    }
    if (!widget) return R"({"saved":false})";
    if (QMenu* menu = qobject_cast<QMenu*>(widget)) {
      // The main menu's state lies in its scheduler submenu: both are shown open.
      const bool main = menu == controller_.mainMenu();
      QMenu* sub = main && controller_.statusMenu() ? controller_.statusMenu()->schedulerSubMenu() : nullptr;
      QPixmap picture = ui::grabOpenMenu(*menu, sub);
      // The submenu's texts are listed only if its entry can be opened; otherwise the answer would
      // name texts that a user can't reach.
      const bool opened = sub && sub->menuAction()->isEnabled() && sub->menuAction()->isVisible();
      QStringList texts = ui::shownTexts(*menu, opened ? sub : nullptr);
      // The tray item the menu opens from, with its tooltip, as the user sees them above it.
      if (main && controller_.statusItem()) {
        const QSystemTrayIcon& tray = *controller_.statusItem();
        const QPixmap item = ui::grabTrayItem(tray.icon(), tray.toolTip(), menu->font());
        // The tray item goes on top and the menu below it. An item of 100 by 24 and a menu of 220
        // by 300 give a picture of 220 by 324, and the white fill covers the rest beside the
        // narrower one.
        QPixmap framed(std::max(picture.width(), item.width()), picture.height() + item.height());
        framed.fill(Qt::white);
        QPainter painter(&framed);
        painter.drawPixmap(0, 0, item);
        painter.drawPixmap(0, item.height(), picture);
        // The painter must let go of the pixmap before it is copied into picture.
        painter.end();
        picture = framed;
        texts.prepend(tray.toolTip());
      }
      return saved(picture, words[2], texts);
    }
    // Grown to what its content asks for, never shrunk below the size the user sees.
    widget->resize(widget->size().expandedTo(widget->sizeHint()));
    return saved(widget->grab(), words[2], ui::shownTexts(*widget));
  }
  // Stands for the desktop application's distributed notice.
  if (words[0] == "notify" && words.size() == 4 && words[1] == "changeLanguage") {
    controller_.changeLanguage(words[2], words[3]);
    return R"({"notified":true})";
  }
  if (words[0] == "updateSoftware") {
    controller_.updateSoftware();
    return R"({"asked":true})";
  }
  if (words[0] == "notify" && words.size() == 3 && words[1] == "EnableDisableSync") {
    controller_.enableDisbleSync(words[2]);
    return R"({"notified":true})";
  }
  // Stands for the sync program's push-note notice: the rest of the line is its text.
  if (words[0] == "notify" && words.size() >= 3 && words[1] == "pushNote") {
    // Cuts from the request itself, not from the words, so the spaces within the note survive. In
    // "notify pushNote Hello there" the name is found at 7, and 9 more (its eight letters and a
    // space) lead to "Hello there" at 16.
    controller_.showDesktopPushNotification(request.substr(request.find("pushNote") + 9));
    return R"({"notified":true})";
  }
  if (words[0] == "notify" && words.size() == 2 && words[1] == "setPermissionsToRootFolder") {
    controller_.changePermission();
    return R"({"notified":true})";
  }
  // Opens and closes the main menu, as a user looking at it does: its refresh runs.
  if (words[0] == "viewLog") {
    // The session-log list, which the desktop application's windows open.
    controller_.viewLog();
    return platform::json::serialize(Value::dictionary({{"ok", true}}));
  }
  if (words[0] == "showmenu" && controller_.mainMenu()) {
    // popup() returns at once, unlike exec(), so the menu can be hidden in the next step without a
    // user's click.
    controller_.mainMenu()->popup(QPoint(0, 0));
    controller_.mainMenu()->hide();
    return R"({"shown":true})";
  }
  // The class names of a window's views ("logs": the log viewer), each once, in no set order.
  if (words[0] == "classes" && words.size() == 2 && words[1] == "logs") {
    Value names = Value::array();
    std::set<std::string> seen;
    // A log viewer that was never made gives an empty list, not an error, and asking does not make
    // one.
    if (QWidget* window = controller_.logViewerIfMade())
      for (QWidget* w : window->findChildren<QWidget*>())
        if (seen.insert(w->metaObject()->className()).second) names.push_back(std::string(w->metaObject()->className()));
    return platform::json::serialize(Value::dictionary({{"classes", names}}));
  }
  // A press of the mouse in the middle of the tray help arrow.
  if (words[0] == "press" && words.size() == 2 && words[1] == "trayHelp") {
    QWidget* arrow = controller_.trayHelpWindow();
    if (!arrow || !arrow->isVisible()) return R"({"pressed":false})";
    const QPointF at(arrow->width() / 2.0, arrow->height() / 2.0);
    QMouseEvent press(QEvent::MouseButtonPress, at, arrow->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(arrow, &press);
    return R"({"pressed":true})";
  }
  // Presses a button (by object name) of an open window (by object name).
  if (words[0] == "click" && words.size() == 3) {
    QWidget* window = openWindowNamed(words[1]);
    QAbstractButton* button = window ? window->findChild<QAbstractButton*>(QString::fromStdString(words[2])) : nullptr;
    if (!button) return R"({"clicked":false})";
    // click() runs the directly connected handlers before it returns, so the answer follows their
    // work.
    button->click();
    return R"({"clicked":true})";
  }
  // Closes an open window (by object name), as its title bar's close button does.
  if (words[0] == "close" && words.size() == 2) {
    QWidget* window = openWindowNamed(words[1]);
    if (!window) return R"({"closed":false})";
    window->close();
    return R"({"closed":true})";
  }
  return R"({"error":"unknown request"})";
}
