/*
 * Builds one reusable window and routes its buttons to callbacks of the context, so that it needs
 * no knowledge of the daemon or of how a page is opened. Skip closes the window and then asks a
 * second question, whose answer either brings the window back or leaves a marker file for the
 * account. A public flag tells whether the last close came from Skip; the skip handler and
 * closeEvent keep it right between them through skipping_. Callbacks that are unset are passed
 * over.
 */
#include "monitor/controller/FullDiskAccessPrompt.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QSvgRenderer>
#include <QVBoxLayout>

#include "foundation/text/HVLocalizedString.h"
#include "monitor/tray/DesktopAppearance.h"
#include "monitor/ui/MonitorIcons.h"
#include "platform/FileIO.h"
#include "platform/Text.h"

namespace text = platform::text;

FullDiskAccessPrompt::FullDiskAccessPrompt(Context context, QWidget* parent) : QWidget(parent), c_(std::move(context)) {
  setObjectName("fullDiskAccessWindow");
  setWindowTitle(QString::fromStdString(HVLocalizedString("ApplicationFullName")));
  // The widgets made here are children of the window, which deletes them, so the raw pointers kept
  // in members are valid as long as it lives.
  auto* column = new QVBoxLayout(this);
  auto* header = new QLabel(this);
  header->setObjectName("headerAppLogoImageView");
  header->setPixmap(headerImage(devicePixelRatioF()));
  column->addWidget(header, 0, Qt::AlignHCenter);
  descriptionTextField = new QLabel(this);
  descriptionTextField->setObjectName("descriptionTextField");
  descriptionTextField->setWordWrap(true);
  descriptionTextField->setTextFormat(Qt::PlainText);
  descriptionTextField->setMinimumWidth(360);
  column->addWidget(descriptionTextField);
  auto* buttons = new QHBoxLayout;
  learnMoreFullDiskAccessBtn = new QPushButton("Learn more", this);
  learnMoreFullDiskAccessBtn->setObjectName("learnMoreFullDiskAccessBtn");
  skipFullDisakAccessBtn = new QPushButton("Skip", this);
  skipFullDisakAccessBtn->setObjectName("skipFullDisakAccessBtn");
  checkAgainBtn = new QPushButton("Check again", this);
  checkAgainBtn->setObjectName("checkAgainBtn");
  checkAgainBtn->setDefault(true);
  buttons->addWidget(learnMoreFullDiskAccessBtn);
  buttons->addStretch();
  buttons->addWidget(skipFullDisakAccessBtn);
  buttons->addWidget(checkAgainBtn);
  column->addLayout(buttons);
  // The window stays open after the click; closing it is left to closeFullDiskAccessWindow().
  connect(checkAgainBtn, &QPushButton::clicked, this, [this] {
    if (c_.checkAgain) c_.checkAgain();
  });
  connect(learnMoreFullDiskAccessBtn, &QPushButton::clicked, this, [this] {
    if (c_.openUrl) c_.openUrl(helpPage());
  });
  connect(skipFullDisakAccessBtn, &QPushButton::clicked, this, [this] { skipFullDiskAccessBtnAction(); });
  // Without the public site there is no page to learn more on.
  learnMoreFullDiskAccessBtn->setVisible(!helpPage().empty());
  // Has to come after the label and the buttons are created, since it sets their text and styles.
  setFullDiskAccessWindowLayout(DesktopAppearance::isDark());
}

QPixmap FullDiskAccessPrompt::headerImage(qreal ratio) {
  // The application's own icon, drawn at the header's size (the program sets no window icon).
  if (!QApplication::windowIcon().isNull()) return QApplication::windowIcon().pixmap(60, 48);
  // The pixmap is sized in device pixels and drawn in logical ones: at ratio 2 it holds 120 by 96
  // pixels, and the 60 by 48 rectangle below still fills it.
  QPixmap pixmap(QSize(60, 48) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  // A new QPixmap has undefined content. The fill also makes the result an empty transparent image
  // when the SVG cannot be loaded.
  pixmap.fill(Qt::transparent);
  QSvgRenderer renderer(MonitorIcons::iconFolder() + "/plomar-app.svg");
  if (renderer.isValid()) {
    QPainter painter(&pixmap);
    renderer.render(&painter, QRectF(0, 0, 60, 48));
  }
  return pixmap;
}

std::string FullDiskAccessPrompt::helpPage() {
  // The site's page tells how to grant full disk access on the other desktop system, which has no
  // meaning here: there is no page to send a user to, from the prompt or from its Skip.
  return {};
}

std::string FullDiskAccessPrompt::markerPath(const std::string& user) {
  // The name becomes part of a file path, so it is checked before it is put in. An empty result
  // means that there is no marker to write.
  if (!text::isSafePathComponent(user)) return {};
  return text::standardizePath(text::format(HVLocalizedString("PermissionDeniedFilePath"), {user}));
}

// Every colour follows from the argument and none from an earlier call, so it can be called again
// when the appearance changes.
void FullDiskAccessPrompt::setFullDiskAccessWindowLayout(bool dark) {
  descriptionTextField->setText(QString::fromStdString(
      text::format("%@ cannot back up your files and folders.", {HVLocalizedString("ApplicationFullName")}) +
      "\n\nThe backup service cannot read your home folder. Make it readable for the service and check again."));
  QPalette p = palette();
  p.setColor(QPalette::Window, dark ? QColor(27, 27, 27) : QColor(Qt::white));
  p.setColor(QPalette::WindowText, dark ? QColor(Qt::white) : QColor(Qt::black));
  setPalette(p);
  setAutoFillBackground(true);
  // The accent blue on white; on the dark ground a lighter blue of the same hue, which still reads.
  const QString blue = dark ? "rgb(77, 163, 255)" : "rgb(0, 113, 188)";
  const QString flat = "color: " + blue + "; background: transparent; padding: 4px 10px;";
  learnMoreFullDiskAccessBtn->setStyleSheet(flat + " text-decoration: underline; border: none;");
  skipFullDisakAccessBtn->setStyleSheet(flat + " border: none;");
  checkAgainBtn->setStyleSheet(flat + " border: 2px solid " + blue + "; border-radius: 5px;");
}

void FullDiskAccessPrompt::presentFullDiskAccessWindow() {
  // A repeated request leaves an open window alone, so it is neither raised again nor given the
  // focus.
  if (isVisible()) return;
  adjustSize();
  show();
  raise();
  activateWindow();
}

void FullDiskAccessPrompt::closeFullDiskAccessWindow() { close(); }

void FullDiskAccessPrompt::closeEvent(QCloseEvent* event) {
  // Only a close begun by Skip may leave the flag set; the window's own close button and
  // closeFullDiskAccessWindow() both clear it.
  if (!skipping_) forcefullyClosedFDAWindow = false;
  QWidget::closeEvent(event);
}

void FullDiskAccessPrompt::skipFullDiskAccessBtnAction() {
  forcefullyClosedFDAWindow = true;
  // close() delivers closeEvent before it returns, so skipping_ needs to be true for just this
  // call. Without it closeEvent would clear the flag set one line earlier.
  skipping_ = true;
  close();
  skipping_ = false;
  // With no way to ask, the window stays closed, the flag stays true and no marker is written.
  if (!c_.ask) return;
  const std::string page = helpPage();
  // The answer may arrive after this method has returned and the callback uses this, so the prompt
  // must outlive the open question.
  c_.ask(std::string("Warning! Backup operations will not work without these permissions.") + (page.empty() ? "" : " Learn more: " + page),
         "Grant Full Disk Access", "OK", [this](bool grant) {
           if (grant) {
             // The user takes the skip back, so the flag is cleared before the window returns.
             forcefullyClosedFDAWindow = false;
             presentFullDiskAccessWindow();
             return;
           }
           const std::string marker = markerPath(c_.accountUser ? c_.accountUser() : std::string());
           if (marker.empty()) return;
           platform::fileio::createDirectories(text::deletingLastPathComponent(marker), 0700);
           // The file is empty: its existence is the whole message.
           platform::fileio::atomicWrite(marker, "", 0600);
         });
}
