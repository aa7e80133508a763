// The sync program's push notes: the note controller made when sync is set up, and the notices
// handed to it.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QUrl>

#include "monitor/controller/NuberoMonitorController.h"
#include "monitor/notices/PushNoteWindow.h"
#include "platform/Text.h"

using platform::Value;
namespace text = platform::text;

void NuberoMonitorController::makePushNoteController() {
  delete pushNotes_;
  DisplayController_PushNote::Delegate d;
  d.upgradeAccount = [this] { upgradeAccount(); };
  // Both go through the desktop's opener (an argument list), recorded like every other opening.
  d.openUrl = [this](const std::string& url) {
    opened_.push_back(url);
    if (desktopOpener_) desktopOpener_(url);
    else QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
  };
  d.revealInFolder = [this](const std::string& url) {
    opened_.push_back("reveal " + url);
    if (desktopOpener_) return desktopOpener_("reveal " + url);
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1", "ShowItems");
    call << QStringList{QString::fromStdString(url)} << QString();
    QDBusConnection::sessionBus().call(call, QDBus::NoBlock);
  };
  pushNotes_ = new DisplayController_PushNote(std::move(d), this);
}

void NuberoMonitorController::showPushNote(const std::string& textIn) {
  if (!pushNotes_ || textIn.empty()) return;
  const std::vector<std::string> parts = text::split(textIn, "::");
  if (parts.size() >= 2) pushNotes_->setClickableUrl(parts[1]);
  pushNotes_->displayMessage(parts.empty() ? textIn : parts[0]);
}

Value NuberoMonitorController::pushNoteState() const {
  const DisplayWindow_PushNote* note = pushNotes_ ? pushNotes_->displayWindow() : nullptr;
  const bool shown = note && note->isVisible();
  return Value::dictionary({{"shown", shown},
                            {"message", shown ? note->message().toStdString() : std::string()},
                            {"link", shown ? note->link() : std::string()},
                            {"seconds", pushNotes_->displayWindowTimer().isActive()
                                            ? static_cast<long long>(pushNotes_->displayWindowTimer().interval() / 1000)
                                            : 0LL}});
}
