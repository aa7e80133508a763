/*
 * Shows one note at a time and acts on clicks on it. The controller's setters store paths that
 * displayMessage() copies into a new window, so they must be called before it. A click goes from
 * the window back to the controller, where reveal() and openWorkspace() pass the path through
 * insideHome() before the delegate, or the desktop if no callback is set, receives it. The window
 * hides itself with closeNote(); the controller's close() also stops the timer and disposes of the
 * window.
 */
#include "monitor/notices/PushNoteWindow.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QDir>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QStyle>
#include <QUrl>

#include <filesystem>

#include "foundation/text/HVLocalizedString.h"
#include "monitor/ui/MonitorIcons.h"
#include "platform/Text.h"

namespace text = platform::text;

namespace {

constexpr int kNoteWidth = 330, kNoteHeight = 80;
// These two strings decide what kind of note a message is; the comparison is case-sensitive.
const QString kQuotaPrefix = QStringLiteral("You have exceeded");
const QString kClickMarker = QStringLiteral("(Click to view)");

bool isQuotaNote(const QString& message) { return message.startsWith(kQuotaPrefix); }

}  // namespace

QString hyperlinkFromString(const QString& textIn, const QString& url) {
  // Escaping also covers double quotes, so a quote in the address cannot end the href attribute
  // early.
  return "<a style=\"color: blue\" href=\"" + url.toHtmlEscaped() + "\">" + textIn.toHtmlEscaped() + "</a>";
}

DisplayWindow_PushNote::DisplayWindow_PushNote(DisplayController_PushNote& controller)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
      controller_(controller) {
  // Together with the no-focus window flag, this leaves the keyboard with the window the user is
  // typing in.
  setAttribute(Qt::WA_ShowWithoutActivating);
  setObjectName("PushNote");
  setStyleSheet("#PushNote { background: rgba(0,0,0,217); border-radius: 7px; }");
  setFixedSize(kNoteWidth, kNoteHeight);
  setWindowTitle(QString::fromStdString(HVLocalizedString("ApplicationFullName")) + " Sync");
  appIcon = new QLabel(this);
  appIcon->setGeometry(10, 16, 48, 30);
  appIcon->setAlignment(Qt::AlignCenter);
  appIcon->setPixmap(MonitorIcons::imageForKey("ApplicationIcon").pixmap(30, 30));
  messageField = new QLabel(this);
  messageField->setGeometry(66, 12, kNoteWidth - 70, 64);
  messageField->setWordWrap(true);
  // Markup in a message is shown as typed, not rendered.
  messageField->setTextFormat(Qt::PlainText);
  messageField->setStyleSheet("color: rgb(235,235,235);");
  QFont font = messageField->font();
  font.setPixelSize(12);
  messageField->setFont(font);
  messageField->setMouseTracking(true);
  // Enter and Leave for the text area are sent to the label, so the window needs a filter to see
  // them.
  messageField->installEventFilter(this);
  closeButton = new QPushButton("×", this);
  closeButton->setObjectName("closeButton");
  closeButton->setFlat(true);
  // A light glyph on the dark note, with no padding of the platform's buttons to cut it.
  closeButton->setStyleSheet("#closeButton { color: rgb(235,235,235); border: none; padding: 0; font-size: 16px; }");
  closeButton->setGeometry(2, 2, 22, 22);
  connect(closeButton, &QPushButton::clicked, this, [this] { closeNote(); });
  upgradeButton = new QPushButton("Upgrade", this);
  upgradeButton->setGeometry(kNoteWidth - 90, 50, 80, 21);
  connect(upgradeButton, &QPushButton::clicked, this, [this] {
    controller_.upgrade();
    closeNote();
  });
  closeButton->hide();
  upgradeButton->hide();
}

void DisplayWindow_PushNote::setMessage(const QString& message) {
  messageField->setText(message);
  messageField->setToolTip(message);
  if (message.contains(kClickMarker)) clickLinkPresent_ = true;
}

void DisplayWindow_PushNote::showMessage() {
  // The kind is read back from the label, so setMessage() must have run.
  const bool quota = isQuotaNote(message());
  closeButton->setVisible(quota);
  upgradeButton->setVisible(quota);
  show();
  raise();
}

// Hides the note but does not delete it. The object stays until the controller's close() runs, at
// the timeout or before the next note. With the window hidden, the same message sent again makes a
// new note.
void DisplayWindow_PushNote::closeNote() {
  messageField->clear();
  hide();
  clickLinkPresent_ = false;
}

bool DisplayWindow_PushNote::eventFilter(QObject* watched, QEvent* event) {
  // Text that can be clicked turns bold under the pointer. The event is still passed on, so the
  // label handles it as usual.
  if (watched == messageField && clickLinkPresent_ &&
      (event->type() == QEvent::Enter || event->type() == QEvent::Leave)) {
    QFont font = messageField->font();
    font.setBold(event->type() == QEvent::Enter);
    messageField->setFont(font);
  }
  return QWidget::eventFilter(watched, event);
}

// The order of the tests matters. Quota notes leave everything to their buttons, and notes without
// the marker close on a press anywhere. A "WorkSpace" note also reacts anywhere, while other
// marked notes react only over the text, x 66 to 325 and y 12 to 75.
void DisplayWindow_PushNote::mousePressEvent(QMouseEvent* event) {
  const QString note = message();
  if (isQuotaNote(note)) return;
  if (!note.contains(kClickMarker)) {
    closeNote();
    return;
  }
  if (note.startsWith("WorkSpace")) {
    controller_.openWorkspace(mFilePath);
    closeNote();
    return;
  }
  if (messageField->geometry().contains(event->position().toPoint())) {
    controller_.reveal(clickLink);
    closeNote();
  }
}

DisplayController_PushNote::DisplayController_PushNote(Delegate delegate, QObject* parent)
    : QObject(parent), delegate_(std::move(delegate)) {
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, [this] { close(); });
}

// The window has no parent, so the controller deletes it. The QPointer is null if it has already
// gone, and deleting null does nothing.
DisplayController_PushNote::~DisplayController_PushNote() { delete displayWindow_; }

void DisplayController_PushNote::displayMessage(const std::string& messageIn) {
  const QString message = QString::fromStdString(messageIn);
  // A repeat of the visible note keeps its window and does not restart the timer.
  if (displayWindow_ && displayWindow_->isVisible() && displayWindow_->message() == message) return;
  close();
  auto* note = new DisplayWindow_PushNote(*this);
  displayWindow_ = note;
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect frame = screen->geometry();
    // 8 points from the right edge, 28 from the top.
    note->move(frame.width() - kNoteWidth - 8, 28);
  }
  // Unlike the folder, the workspace path is kept and given to later notes until it is set again.
  note->setDisplayPath(mWorkspaceFilePath_);
  // The folder belongs to this note only: a later note that names none must not reveal it.
  if (!clickableMsg_.empty()) note->setClickLink(clickableMsg_);
  clickableMsg_.clear();
  note->setMessage(message);
  note->showMessage();
  timer_.start(isQuotaNote(message) ? 600 * 1000 : 10 * 1000);
}

void DisplayController_PushNote::close() {
  timer_.stop();
  if (displayWindow_) {
    displayWindow_->closeNote();
    // Deletion waits for the event loop, because a callback started by a click on this very window
    // may lead here while its handler is still running.
    displayWindow_->deleteLater();
  }
  displayWindow_ = nullptr;
}

// Resolves symbolic links and ".." on both sides before comparing, so /home/u/Photos/../../x is
// judged as /home/x and refused. The path must exist, since canonical() fails otherwise; a
// relative path, an empty one or the home itself also gives "".
std::string DisplayController_PushNote::insideHome(const std::string& path) {
  std::string plain = path;
  if (text::startsWith(plain, "file://")) plain = QUrl(QString::fromStdString(plain)).toLocalFile().toStdString();
  if (plain.empty() || plain.front() != '/') return "";
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(plain, error);
  if (error) return "";
  const std::filesystem::path home = std::filesystem::canonical(QDir::homePath().toStdString(), error);
  if (error) return "";
  const std::string file = canonical.string();
  if (file == home.string() || !text::isPathAtOrBelow(file, home.string())) return "";
  return file;
}

void DisplayController_PushNote::reveal(const std::string& folder) {
  const std::string path = insideHome(folder);
  if (path.empty()) return;
  const std::string url = QUrl::fromLocalFile(QString::fromStdString(path)).toString(QUrl::FullyEncoded).toStdString();
  if (delegate_.revealInFolder) {
    delegate_.revealInFolder(url);
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                     "org.freedesktop.FileManager1", "ShowItems");
  call << QStringList{QString::fromStdString(url)} << QString();
  // Sent without waiting for a reply, so a slow file manager cannot hold up the main thread.
  QDBusConnection::sessionBus().call(call, QDBus::NoBlock);
}

void DisplayController_PushNote::openWorkspace(const std::string& pathIn) {
  const std::string path = insideHome(pathIn);
  if (path.empty()) return;
  // Opening a file could start a program; only folders are opened, files are revealed.
  if (!std::filesystem::is_directory(path)) {
    reveal(path);
    return;
  }
  const QUrl url = QUrl::fromLocalFile(QString::fromStdString(path));
  if (delegate_.openUrl) delegate_.openUrl(url.toString(QUrl::FullyEncoded).toStdString());
  else QDesktopServices::openUrl(url);
}

void DisplayController_PushNote::upgrade() {
  if (delegate_.upgradeAccount) delegate_.upgradeAccount();
}
