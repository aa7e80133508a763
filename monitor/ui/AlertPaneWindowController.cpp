#include "monitor/ui/AlertPaneWindowController.h"

#include <utility>

#include <QApplication>
#include <QDir>
#include <QFontMetrics>
#include <QPointer>
#include <QStyle>
#include <QTextDocumentFragment>
#include <QThread>

#include <algorithm>
#include <cmath>

#include "foundation/text/HVLocalizedString.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace text = platform::text;

namespace {

constexpr int kWidth = 400, kHeight = 150, kLine = 18;
const QRect kIcon(20, 38, 56, 56);  // below the title line
const QRect kMessage(100, 53, 280, 17);  // the single-line place
constexpr int kButtonTop = 105, kButtonHeight = 30;

// The alert created last, hidden (and a modal run of it ended) when the next one is created.
QPointer<AlertPaneWindowController>& latestAlert() {
  static QPointer<AlertPaneWindowController> latest;
  return latest;
}

}  // namespace

AlertPaneWindowController::AlertPaneWindowController(Title defaultTitle, Title alternateTitle, Title otherTitle,
                                                     Delegate delegate)
    : delegate_(std::move(delegate)) {
  build();
  layoutButtons({{mOkButton, defaultTitle, false}, {mCancelButton, alternateTitle, false}, {mOtherButton, otherTitle, true}});
  replacePrevious();
}

AlertPaneWindowController::AlertPaneWindowController(Reverse, Title first, Title second, Delegate delegate)
    : reverse_(true), delegate_(std::move(delegate)) {
  build();
  mOtherButton->hide();
  layoutButtons({{mOkButton, first, false}, {mCancelButton, second, false}});
  replacePrevious();
}

AlertPaneWindowController* AlertPaneWindowController::reverseAlert(Title first, Title second, Delegate delegate) {
  return new AlertPaneWindowController(Reverse{}, std::move(first), std::move(second), std::move(delegate));
}

AlertPaneWindowController::~AlertPaneWindowController() = default;

AlertPaneWindowController* AlertPaneWindowController::showNonModal(const std::string& message, const std::string& title,
                                                                   Title defaultTitle, Title alternateTitle,
                                                                   Delegate delegate) {
  auto* pane = new AlertPaneWindowController(std::move(defaultTitle), std::move(alternateTitle), std::nullopt);
  pane->ownsItself_ = true;
  pane->delegate_ = std::move(delegate);
  // Closed without a button (Escape): answered as replaced, never with its default.
  connect(pane, &QDialog::finished, pane, [pane] { pane->answerOnce(kClosedByNewerAlert); });
  pane->displayMessage(message, title, false);
  return pane;
}

AlertPaneWindowController* AlertPaneWindowController::shownAlert() {
  AlertPaneWindowController* latest = latestAlert();
  return latest && latest->isVisible() ? latest : nullptr;
}

void AlertPaneWindowController::build() {
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  setObjectName("AlertPane");
  // By class, so a caller may name the window for its own purpose.
  setStyleSheet("AlertPaneWindowController { background: white; border: 1px solid rgb(184,195,205); }");
  resize(kWidth, kHeight);
  mImageView = new QLabel(this);
  mImageView->setGeometry(kIcon);
  mImageView->setPixmap(QApplication::style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(56, 56));
  mTitleString = new QLabel(this);
  mTitleString->setGeometry(100, 14, 280, 20);
  QFont bold = mTitleString->font();
  bold.setBold(true);
  mTitleString->setFont(bold);
  mMessageString = new QLabel(this);
  mMessageString->setGeometry(kMessage);
  mMessageString->setWordWrap(true);
  mMessageString->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  mOkButton = new QPushButton(this);
  mCancelButton = new QPushButton(this);
  mOtherButton = new QPushButton(this);
  mOkButton->setGeometry(kWidth - 100, kButtonTop, 80, kButtonHeight);
  mCancelButton->setGeometry(kWidth - 190, kButtonTop, 80, kButtonHeight);
  mOtherButton->setGeometry(20, kButtonTop, 80, kButtonHeight);
  mOkButton->setDefault(true);
  mOkButton->setObjectName("mOkButton");
  mCancelButton->setObjectName("mCancelButton");
  mOtherButton->setObjectName("mOtherButton");
  const int first = reverse_ ? kFirst : kDefault, second = reverse_ ? kSecond : kAlternate;
  connect(mOkButton, &QPushButton::clicked, this, [this, first] { clicked(first); });
  connect(mCancelButton, &QPushButton::clicked, this, [this, second] { clicked(second); });
  connect(mOtherButton, &QPushButton::clicked, this, [this] { clicked(kOther); });
}

void AlertPaneWindowController::layoutButtons(const std::vector<ButtonTitle>& buttons) {
  // A button that grows keeps its right edge; the growth carries on to the buttons set after it.
  int growth = 0;
  for (const auto& [button, title, alwaysFit] : buttons) {
    if (!title) {
      button->hide();
      continue;
    }
    button->setText(QString::fromStdString(*title));
    int own = 0;
    if (alwaysFit || QString::fromStdString(*title).size() > 5) {
      const int width = std::max(button->sizeHint().width(), 40);
      own = width - button->width();
      button->resize(width, button->height());
    }
    button->move(button->x() - growth - own, button->y());
    growth += own;
  }
}

int AlertPaneWindowController::calculateTotalLinesFromText(const QString& message) {
  int lines = 0;
  for (const QString& piece : message.split('\n'))
    lines += piece.isEmpty() ? 1 : static_cast<int>((piece.size() + 69) / 70);
  return lines;
}

void AlertPaneWindowController::resizeWindowFromTextLength(int extraLines) {
  QRect field = mMessageString->geometry();
  const QRect icon = mImageView->geometry();
  if (extraLines < 1) {
    if (field.top() == kMessage.top()) return;
    field.setHeight(17);
    field.moveTop(icon.top() + (icon.height() - 17) / 2);
    mMessageString->setGeometry(field);
    return;
  }
  const int d = std::max(kLine, QFontMetrics(mMessageString->font()).lineSpacing()) * extraLines;
  field.setHeight(field.height() + d);
  if (icon.height() < field.height()) field.moveTop(icon.top());
  else field.moveTop(icon.top() + (icon.height() - field.height()) / 2);
  mMessageString->setGeometry(field);
  // The buttons keep their place above the bottom edge: moved further than the window grows,
  // they would fall out of it.
  for (QPushButton* button : {mOkButton, mCancelButton, mOtherButton}) button->move(button->x(), button->y() + d);
  resize(width(), height() + d);
}

QPoint AlertPaneWindowController::centerToMainScreen() const {
  const std::string path = text::standardizePath(
      text::format(HVLocalizedString("ApplicationPreferenceFile"), {QDir::homePath().toStdString()}));
  const std::optional<platform::Value> preferences = platform::plist::readFile(path);
  if (!preferences) return {};
  const std::vector<std::string> parts = text::split((*preferences)["NSWindow Frame MainWindow"].toString(), " ");
  if (parts.size() < 4) return {};
  double v[4];
  for (int i = 0; i < 4; ++i) v[i] = std::atof(parts[static_cast<std::size_t>(i)].c_str());
  return QPoint(static_cast<int>(v[0] + v[2] / 2 - width() / 2.0), static_cast<int>(v[1] + v[3] / 2 - height() / 2.0));
}

int AlertPaneWindowController::displayMessage(const std::string& message, const std::string& title, bool modal) {
  return run(QString::fromStdString(message), false, title, modal);
}

int AlertPaneWindowController::showMessage(const QString& richMessage, const std::string& title, bool modal) {
  return run(richMessage, true, title, modal);
}

int AlertPaneWindowController::displayReverseAlertMessage(const std::string& message, const std::string& title,
                                                          bool modal) {
  return run(QString::fromStdString(message), false, title, modal);
}

int AlertPaneWindowController::run(const QString& message, bool rich, const std::string& title, bool modal) {
  if (QThread::currentThread() != thread()) {
    int result = kOther;
    QMetaObject::invokeMethod(
        this, [&] { result = run(message, rich, title, modal); }, Qt::BlockingQueuedConnection);
    return result;
  }
  mMessageString->setTextFormat(rich ? Qt::RichText : Qt::PlainText);
  mMessageString->setTextInteractionFlags(rich ? Qt::TextBrowserInteraction : Qt::NoTextInteraction);
  mMessageString->setOpenExternalLinks(false);
  mMessageString->setText(message);
  mTitleString->setText(QString::fromStdString(title));
  modal_ = modal;
  const QString plain = rich ? QTextDocumentFragment::fromHtml(message).toPlainText() : message;
  // The lines the label wraps the text into with its own font: a count by characters alone
  // leaves a wrapped last line out of the pane.
  const QFontMetrics metrics(mMessageString->font());
  const int shown = (metrics.boundingRect(QRect(0, 0, kMessage.width(), 1 << 20), Qt::TextWordWrap, plain).height() +
                     metrics.lineSpacing() - 1) / metrics.lineSpacing();
  resizeWindowFromTextLength(std::max(calculateTotalLinesFromText(plain), shown) - 1);
  move(centerToMainScreen());
  if (!modal) {
    show();
    raise();
    return kOther;
  }
  buttonClicked_ = kClosedByNewerAlert;
  const int result = exec();
  hide();
  return result;
}

void AlertPaneWindowController::clicked(int result) {
  buttonClicked_ = result;
  if (modal_) {
    done(result);
    return;
  }
  hide();
  if (ownsItself_) {
    answerOnce(result);
    return;
  }
  if (delegate_) delegate_(result);
}

void AlertPaneWindowController::answerOnce(int result) {
  // One that deletes itself is answered once, then goes.
  Delegate answer = std::exchange(delegate_, nullptr);
  hide();
  deleteLater();
  if (answer) answer(result);
}

void AlertPaneWindowController::replacePrevious() {
  QPointer<AlertPaneWindowController>& latest = latestAlert();
  if (latest && latest != this) {
    // The replaced alert's question stays unanswered.
    if (latest->modal_ && latest->isVisible()) latest->done(kClosedByNewerAlert);
    latest->hide();
    // Replaced before its answer: kClosedByNewerAlert, never its default.
    if (latest->ownsItself_) latest->answerOnce(kClosedByNewerAlert);
  }
  latest = this;
}
