/*
 * Builds the monitor's notice windows once and refills them from dictionaries of display values. A
 * status notice is queued to the main thread, where fill() sets texts and visibility,
 * layoutWindow() stacks the visible sections and the window is shown; a promotion takes the place
 * of the status window, and both share one closing timer. Actions that leave these windows, such
 * as opening a link, upgrading or measuring the quota, go through delegate callbacks that are
 * tested before use. The user name label doubles as the record of the current account: quota
 * requests, upgrades and the saved notification choice read it back. The session log table and its
 * backing list must keep the same row order.
 */
#include "monitor/logs/SessionLogListWindow.h"
#include "monitor/notices/DisplayController.h"

#include <QCloseEvent>
#include <QDir>
#include <QGuiApplication>
#include <QHeaderView>
#include <QMetaObject>
#include <QScreen>
#include <QUrl>

#include <cmath>
#include <filesystem>

#include "foundation/settings/DeploymentSettings.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "logging/HVLogger.h"
#include "monitor/ui/MonitorIcons.h"
#include "monitor/notices/NotificationViews.h"
#include "monitor/notices/PushNoteWindow.h"
#include "monitor/ui/NBLevelIndicator.h"
#include "schedule/SchedulesSwitch.h"
#include "platform/FileIO.h"
#include "platform/NotificationCenter.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "schedule/ScheduleSettingsFile.h"

using platform::Value;
namespace text = platform::text;
namespace fileio = platform::fileio;

namespace {

constexpr int kWidth = 500;  // about 70 characters per message line
// The logo, user name and quota row take this space; layoutWindow() starts the first section below
// it.
constexpr int kHeader = 60;
constexpr int kLine = 18;
constexpr int kUpgradeHeight = 70;
constexpr int kSyncHeight = 40;
constexpr int kCountRow = 22;
constexpr const char* kReactivationPath = "/nubero/static/reactivationRequest";

QString q(const std::string& s) { return QString::fromStdString(s); }

std::string home() { return QDir::homePath().toStdString(); }

// A per-user file; "" for a name that is not one plain path component.
std::string userFile(const char* key, const std::string& user) {
  // A name with a separator in it would change which folder the finished path leads to, so it
  // yields no path at all.
  if (!text::isSafePathComponent(user)) return "";
  return text::standardizePath(text::format(HVLocalizedString(key), {user}));
}

// The same for the home templates ("%@/..." with the home, then the user).
std::string homeUserFile(const char* key, const std::string& user) {
  if (!text::isSafePathComponent(user)) return "";
  return text::standardizePath(text::format(HVLocalizedString(key), {home(), user}));
}

// With no line break the search gives npos and the whole text is kept; "Paused\nretry" becomes
// "Paused".
std::string firstLine(const std::string& s) { return s.substr(0, s.find_first_of("\r\n")); }

QLabel* label(QWidget* parent, const QString& textIn, QRect frame) {
  auto* l = new QLabel(textIn, parent);
  l->setGeometry(frame);
  return l;
}

// The application's icon where the window shows its logo.
QLabel* logo(QWidget* parent, QRect frame) {
  auto* l = new QLabel(parent);
  l->setObjectName("NotfnLogo");
  l->setGeometry(frame);
  // The icon is square, so the shorter side decides its size: a frame of 82 by 40 gets a 40 by 40
  // picture.
  const int side = std::min(frame.width(), frame.height());
  l->setPixmap(MonitorIcons::imageForKey("ApplicationIcon").pixmap(side, side));
  l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return l;
}

// The close control of a frameless window, at its top-right corner: closing it is the user's
// way out of a window that stays on top.
QPushButton* closeControl(QWidget* window, int width) {
  auto* b = new QPushButton(QString::fromUtf8("\u2715"), window);
  b->setObjectName("closeButton");
  b->setToolTip("Close");
  b->setAccessibleName("Close");
  b->setFlat(true);
  b->setGeometry(width - 28, 4, 24, 24);
  // close() rather than hide(), because only a close sends the event in which eventFilter() saves
  // the user's choice.
  QObject::connect(b, &QPushButton::clicked, window, &QWidget::close);
  return b;
}

QFrame* section(QWidget* parent) {
  auto* f = new QFrame(parent);
  f->setFrameShape(QFrame::Box);
  // QLabel derives from QFrame, so the first rule would also draw a box around each label in the
  // section; the second rule takes it off again.
  f->setStyleSheet("QFrame { background: rgb(234,240,244); border: 1px solid rgb(184,195,205); }"
                   "QLabel { border: none; background: transparent; }");
  return f;
}

}  // namespace

// The windows are created without a parent, so the destructor has to delete them, while their
// child widgets go with them. Widgets are built here once and later only refilled, so fill() can
// rely on all of them existing.
DisplayController::DisplayController(Delegate delegate, QObject* parent) : QObject(parent), delegate_(std::move(delegate)) {
  desktopNotificationWin = new QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  desktopNotificationWin->setObjectName("StatusWindow");
  desktopNotificationWin->setStyleSheet("#StatusWindow { background: white; }");
  desktopNotificationWin->setFixedWidth(kWidth);
  // Lets eventFilter() see the window's close event without a subclass of the window.
  desktopNotificationWin->installEventFilter(this);
  QWidget* w = desktopNotificationWin;
  logo(w, QRect(20, 10, 82, 40));
  closeButton = closeControl(w, kWidth);
  usernameLabel = label(w, "", QRect(110, 10, 370, kLine));
  mQuotaLabel = label(w, "", QRect(110, 32, 150, kLine));
  quotaInd = new NBLevelIndicator(w);
  // Tall enough for the percentage it writes inside.
  quotaInd->setGeometry(kWidth - 150, 30, 110, 20);
  // A plain label has no click signal. This view lies over the quota text, and fill() fits it to
  // the text, so that a click there starts a new calculation.
  quotaLabelEventCatchView = new EventCatcherView(w);
  connect(quotaLabelEventCatchView, &EventCatcherView::clicked, this, [this] { fetchQuota(); });
  fetchQuotaButton = new QPushButton(w);
  fetchQuotaButton->setFlat(true);
  fetchQuotaButton->setGeometry(110, 30, 200, 22);
  connect(fetchQuotaButton, &QPushButton::clicked, this, [this] { fetchQuota(); });
  quotaCalculationIndicator = label(w, "…", QRect(92, 32, 16, kLine));

  upgradeView = section(w);
  upgradeView->setStyleSheet("QFrame { background: white; border: 1px solid rgb(184,195,205); }"
                             "QLabel { border: none; }");
  mQuotaPercentLabel = label(upgradeView, "", QRect(20, 12, 320, kLine));
  mMoreSpaceLabel = label(upgradeView, "", QRect(20, 36, 320, kLine));
  upgradeButton = new QPushButton("Upgrade Now", upgradeView);
  upgradeButton->setGeometry(kWidth - 155, 15, 135, 40);

  mSyncStatusView = section(w);
  label(mSyncStatusView, "Sync", QRect(20, 2, 100, kLine));
  mSyncStatusLabel = label(mSyncStatusView, "", QRect(20, 20, kWidth - 40, kLine));

  backupStatusView = section(w);
  statusTitleTextField = label(backupStatusView, "", QRect(20, 5, 300, kLine));
  viewLogButton = new QPushButton("View log", backupStatusView);
  viewLogButton->setObjectName("viewLogButton");
  viewLogButton->setFlat(true);
  viewLogButton->setGeometry(kWidth - 120, 3, 100, 22);
  connect(viewLogButton, &QPushButton::clicked, this, [this] {
    if (delegate_.openLogfile) delegate_.openLogfile();
  });
  // The table holds the addresses of the member pointers, so the loop below assigns the members
  // themselves. Rows land at 28, 50, 72 and 94; the failure row is last so that it can be hidden
  // without leaving a gap.
  QLabel** rows[4][2] = {{&TotalFileCountLabel, &totalFileCountNumberLabel},
                         {&SuccessFileCountLabel, &SuccessFileCountNumberLabel},
                         {&SyncFileCountLabel, &SyncFileCountNumberLabel},
                         {&FailureFileCountLabel, &FailureFileCountNumberLabel}};
  for (int i = 0; i < 4; ++i) {
    *rows[i][0] = label(backupStatusView, "", QRect(20, 28 + i * kCountRow, kWidth - 150, kLine));
    *rows[i][1] = label(backupStatusView, "", QRect(kWidth - 120, 28 + i * kCountRow, 100, kLine));
  }

  mNextJobDetailsAndAccountCancelView = section(w);
  mNextJobLabel = label(mNextJobDetailsAndAccountCancelView, "", QRect(20, 10, kWidth - 40, kLine));
  mNextJobLabel->setWordWrap(true);
  accountCancelLabel = label(mNextJobDetailsAndAccountCancelView, "", QRect(20, 5, kWidth - 40, kLine));
  accountCancelLabel->setTextFormat(Qt::RichText);
  // Keeps Qt from opening the link by itself, so each click passes through the handler below,
  // which tests the address first.
  accountCancelLabel->setOpenExternalLinks(false);
  connect(accountCancelLabel, &QLabel::linkActivated, this, [this](const QString& link) {
    const std::string url = link.toStdString();
    if (isServiceLink(url) && delegate_.openUrl) delegate_.openUrl(url);
  });
  dontshowNotificationBtn = new QCheckBox("Don't show notifications", w);
  dontshowNotificationBtn->adjustSize();
  // An explicit hide keeps the box from appearing together with its window; fill() shows it only
  // for notices that offer the option.
  dontshowNotificationBtn->hide();

  promotionWindow = new QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  promotionWindow->setObjectName("PromotionWindow");
  promotionWindow->setStyleSheet("#PromotionWindow { background: white; border: 1px solid rgb(184,195,205); }");
  promotionWindow->setFixedSize(460, 300);
  QWidget* p = promotionWindow;
  logo(p, QRect(20, 10, 90, 40));
  promotionCloseButton = closeControl(p, 460);
  usernameTextField = label(p, "", QRect(130, 10, 300, kLine));
  quotaText = label(p, "", QRect(130, 32, 200, kLine));
  quotaLevelIndicator = new NBLevelIndicator(p);
  quotaLevelIndicator->setGeometry(310, 30, 110, 20);
  leftImageView = label(p, "", QRect(20, 70, 120, 182));
  titleMessage = label(p, "", QRect(150, 70, 290, 40));
  titleMessage->setWordWrap(true);
  descMessage = label(p, "", QRect(150, 115, 290, 80));
  descMessage->setWordWrap(true);
  upgradeButtonPromoWindow = new QPushButton(p);
  upgradeButtonPromoWindow->setGeometry(150, 210, 290, 70);
  connect(upgradeButtonPromoWindow, &QPushButton::clicked, this, [this] { openNotificationURL(); });
  // Needs upgradeButton to exist already; it gives that button its first click handler.
  ResetUpgradeButtonChangesForNonBusinessUser();

  sessionLogWindow = new QWidget(nullptr, Qt::Window);
  sessionLogWindow->setWindowTitle("Session logs");
  sessionLogWindow->resize(520, 320);
  sessionLogTableView = new QTableWidget(0, 2, sessionLogWindow);
  sessionLogTableView->setGeometry(10, 10, 500, 300);
  sessionLogTableView->setHorizontalHeaderLabels({"Description", "Start time"});
  sessionLogTableView->verticalHeader()->hide();
  sessionLogTableView->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  sessionLogTableView->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  sessionLogTableView->setWordWrap(false);
  sessionLogTableView->setSelectionBehavior(QAbstractItemView::SelectRows);
  sessionLogTableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  connect(sessionLogTableView, &QTableWidget::cellDoubleClicked, this, [this] { openSelectedSessionLogs(); });
  logViewerWindow = new QWidget(nullptr, Qt::Window);
  logViewerWindow->resize(600, 400);
  logViewer = new QPlainTextEdit(logViewerWindow);
  logViewer->setReadOnly(true);
  logViewer->setGeometry(0, 0, 600, 400);
  displayWindowTimer_.setSingleShot(true);
  connect(&displayWindowTimer_, &QTimer::timeout, this, [this] { close(); });
  // One timer serves the status and the promotion window. Starting it again restarts the
  // countdown, so the newest notice gets its full time.
  noticeTimer_.setSingleShot(true);
  connect(&noticeTimer_, &QTimer::timeout, this, [this] {
    // Closed, not hidden: a checked "Don't show notifications" is saved as on the close control.
    for (QWidget* w : {desktopNotificationWin, promotionWindow})
      if (w->isVisible()) w->close();
  });
}

// close() sets displayWindow_ to null when it hands the window to deleteLater(), so a message
// window that was already closed is not deleted a second time here.
DisplayController::~DisplayController() {
  delete displayWindow_;
  delete sessionLogWindow;
  delete logViewerWindow;
  delete desktopNotificationWin;
  delete promotionWindow;
}

// Accepts only an https address without a user part whose host is the service domain or a
// subdomain of it. The configured domain is compared as it stands against a lower-case host, so it
// has to be in lower case.
bool DisplayController::isServiceLink(const std::string& target) {
  const QUrl url(q(target), QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != "https" || !url.userInfo().isEmpty() || url.host().isEmpty()) return false;
  const std::string host = url.host().toLower().toStdString();
  const std::string domain = HVLocalizedString("ServiceDomain");
  // Getting the key itself back counts as having no domain configured, and then no link is
  // accepted.
  if (domain.empty() || domain == "ServiceDomain") return false;
  // The added dot makes the match stop at a label boundary, so a longer name that merely ends in
  // the same letters does not pass.
  return host == domain || text::endsWith(host, "." + domain);
}

std::string DisplayController::reactivationUrl(const std::string& user) {
  std::string site = DeploymentSettings::stringValue(HVUtility::kDeploymentPublicWebSiteKey).value_or("");
  // A configured site that is missing or outside the service domain is replaced by the domain's
  // own root page.
  if (!isServiceLink(site)) site = "https://" + HVLocalizedString("ServiceDomain") + "/";
  if (user.empty()) return site;
  QUrl url(q(site));
  // Replaces whatever path the configured site had. The user name follows as a query value, where
  // "a&b" becomes "a%26b".
  url.setPath(kReactivationPath);
  // Every byte outside the unreserved set is escaped, so a name cannot add query parts.
  url.setQuery("user=" + QString::fromLatin1(QUrl::toPercentEncoding(q(user))), QUrl::StrictMode);
  return url.toString(QUrl::FullyEncoded).toStdString();
}

// Estimates the wrapped height of an error text, which fill() turns into pixels. Each line is
// rounded up to units of 70 characters: 140 give (140 + 69) / 70 = 2 lines, 141 give 3, and an
// empty line still takes 1. Length is taken from the QString, so an accented letter of two UTF-8
// bytes is not counted twice.
int DisplayController::lineCount(const std::string& message) {
  int lines = 0;
  for (const std::string& line : text::split(message, "\n")) {
    const int length = static_cast<int>(QString::fromStdString(line).size());
    lines += length == 0 ? 1 : (length + 69) / 70;
  }
  return lines;
}

// Returns before anything is drawn. The lambda holds its own copy of the data, and the queued call
// runs from the event loop of this object's thread, so a caller on another thread touches no
// widget. Calls still waiting when the object is destroyed are dropped.
void DisplayController::displayDesktopNotfn(bool showWindow, bool businessUser, const Value& data) {
  QMetaObject::invokeMethod(this, [this, showWindow, businessUser, data] { fill(showWindow, businessUser, data); },
                            Qt::QueuedConnection);
}

void DisplayController::setCancelLink(const std::string& user) {
  accountCancelLabel->setText(hyperlinkFromString("Contact support to re-activate your account.", q(reactivationUrl(user))));
  accountCancelLabel->setEnabled(true);
  accountCancelLabel->show();
}

// Swaps the figure, the bar and the click area for the button that starts a calculation, so no old
// number stays on screen.
void DisplayController::showQuotaUnknown() {
  mQuotaLabel->hide();
  quotaInd->hide();
  quotaLabelEventCatchView->hide();
  fetchQuotaButton->show();
}

// showWindow is true for the status window the user opened, which shows a message, and false for a
// notice, which shows counts unless it carries an error. The order matters: the cancel link is
// settled before the heights that depend on it, and visibility and heights are settled before
// layoutWindow() reads them.
void DisplayController::fill(bool showWindow, bool businessIn, const Value& data) {
  // A local copy, because a cancelled account or a suppressed upgrade is treated as business
  // further down, which turns off the upgrade offer.
  bool business = businessIn;
  // A key with a null value counts as absent (a reader may have left one behind).
  auto has = [&data](const char* key) { return data.contains(key) && !data[key].isNull(); };
  const std::string user = data["Username"].toString();
  const bool hasUser = has("Username");

  // Quota row reset.
  fetchQuotaButton->hide();
  mQuotaLabel->show();
  quotaCalculationIndicator->hide();
  quotaLabelEventCatchView->show();
  fetchQuotaButton->setText("Click here to calculate quota");
  QFont underlined = fetchQuotaButton->font();
  underlined.setUnderline(true);
  fetchQuotaButton->setFont(underlined);

  // Cancelled account: only the marker says so; an expired account's upgrade suppression never
  // writes it, or a live account would later read as cancelled.
  const bool cancelled = hasUser && fileio::exists(userFile("CancelledAccountInfoPath", user));
  // Only the presence of "shouldDisplayUpgrade" counts: a value of false has the same effect as
  // true. With "IsExpiredAccount" the re-activation link is left out.
  if (cancelled || has("shouldDisplayUpgrade")) {
    business = true;
    if (has("IsExpiredAccount")) {
      accountCancelLabel->clear();
      accountCancelLabel->setEnabled(false);
      accountCancelLabel->hide();
    } else {
      setCancelLink(user);
    }
  } else {
    accountCancelLabel->clear();
    accountCancelLabel->setEnabled(false);
    accountCancelLabel->hide();
  }

  // Sync strip, updated in place.
  const std::string sync = data["SyncStatus"].toString();
  if (has("SyncStatus") && sync != "DisableSync") mSyncStatusLabel->setText(q(firstLine(sync)));
  const bool syncShown = has("SyncStatus") && sync != "DisableSync";

  // Without a user, or for a notice told to stay hidden, only the sync strip is brought up to
  // date. The window is neither shown nor raised, and its closing timer runs on.
  if (!hasUser || (!showWindow && data["ShouldForceHide"].toString() == "YES")) {
    // Data that says nothing about sync leaves the strip as it was.
    if (has("SyncStatus")) mSyncStatusView->setVisible(syncShown);
    if (desktopNotificationWin->isVisible())
      layoutWindow(!backupStatusView->isHidden(), !dontshowNotificationBtn->isHidden());
    return;
  }

  desktopNotificationWin->setWindowOpacity(0.98);
  promotionWindow->hide();
  // Drops the link of an earlier promotion; openNotificationURL() does nothing until a new notice
  // brings one.
  notificationURL_.clear();
  mNextJobLabel->show();

  const bool hasError = has("ErrorMessage");
  const std::string error = data["ErrorMessage"].toString();

  // Message text, first match wins.
  const std::string nextJob = data["NextScheduledItem"].toString();
  std::string message;
  if (hasError) message = error;
  else if (schedulesswitch::offForThisAccount())
    message = "You have disabled all scheduled jobs.";
  else if (!cancelled && !nextJob.empty()) message = text::format("Your next scheduled job will start on %@", {nextJob});
  else if (!cancelled) message = "You have no scheduled jobs";
  else {
    message = "Your account has been canceled.";
    // Needed again because the link was cleared above if the account is also marked as expired.
    setCancelLink(user);
  }
  // Replaces whatever the chain above picked, an error text included.
  if (has("StatusMessage")) message = data["StatusMessage"].toString();

  // Counts or message.
  const bool countsShown = !showWindow && !hasError;
  backupStatusView->setVisible(countsShown);
  mNextJobDetailsAndAccountCancelView->setVisible(!countsShown);
  // The message and link labels exist once and move into whichever of the two sections is visible.
  QWidget* lower = countsShown ? static_cast<QWidget*>(backupStatusView) : mNextJobDetailsAndAccountCancelView;
  mNextJobLabel->setParent(lower);
  accountCancelLabel->setParent(lower);
  // An empty text stands for "no link"; otherwise the link takes 18 + 5 = 23 pixels above the
  // message.
  const int cancelHeight = accountCancelLabel->text().isEmpty() ? 0 : kLine + 5;
  const int messageLines = hasError ? lineCount(error) : 1;
  int y = countsShown ? 0 : 10;
  if (countsShown) {
    const bool failed = data["FailureCount"].toInt() != 0;
    FailureFileCountLabel->setVisible(failed);
    FailureFileCountNumberLabel->setVisible(failed);
    // The message starts below the last visible count row: 28 + 3 * 22 = 94 without failures, 116
    // with them.
    y = 28 + (failed ? 4 : 3) * kCountRow;
  }
  accountCancelLabel->setGeometry(20, countsShown ? y : 5, kWidth - 40, kLine);
  y += cancelHeight;
  mNextJobLabel->setGeometry(20, y, kWidth - 40, messageLines * kLine);
  // layoutWindow() reads this height back, so it must be set first. Counts without failures or
  // link give 94 + 18 + 10 = 122. A one-line message gives 18 + 15 = 33, or 56 with the link.
  lower->setFixedHeight(countsShown ? y + messageLines * kLine + 10 : messageLines * kLine + 15 + cancelHeight);
  // Changing a widget's parent hides it, so the link's visibility is set after the move.
  accountCancelLabel->setVisible(cancelHeight > 0);
  mNextJobLabel->setText(q(message));

  // Upgrade section.
  const std::string accountType = data["AccountType"].toString();
  // The section appears only when the delegate confirms the user; with no such callback nothing is
  // offered.
  const bool offer = !business && accountType != "Personal" && delegate_.isQarnUser && delegate_.isQarnUser(user);
  upgradeView->setVisible(offer);

  // Quota row.
  const bool unlimited = fileio::readFile(userFile("AccountTypeFilePath", user)).value_or("") == "true";
  const std::string used = data["UsedQuota"].toString();
  // Zero usage is treated as not yet measured, so the calculate button appears instead of a
  // figure.
  if (used == "0.0 bytes" || used == "0 bytes") {
    showQuotaUnknown();
  } else if (unlimited) {
    mQuotaLabel->setText(q(text::format("Used space: %@", {used})));
  } else {
    mQuotaLabel->setText(q(text::format("%@ of %@ used", {used, data["TotalQuota"].toString()})));
    quotaInd->setPercentage(data["PercentageQuota"].toInt());
    quotaInd->show();
  }
  if (unlimited) quotaInd->hide();
  // The label must shrink to its new text first, because the click area copies its geometry.
  mQuotaLabel->adjustSize();
  quotaLabelEventCatchView->setGeometry(mQuotaLabel->geometry());
  quotaLabelEventCatchView->raise();

  // Upgrade texts.
  if ((accountType != "Personal" && !business && data["PercentageQuota"].toInt() > 89) ||
      error.find("quota limit") != std::string::npos) {
    mQuotaPercentLabel->setText("You have utilized the allocated storage space.");
    mMoreSpaceLabel->setText("For further backups, upgrade your account.");
  } else {
    mQuotaPercentLabel->setText(
        q(text::format("Your Mac data is only protected up to %@", {data["TotalQuota"].toString()})));
    mMoreSpaceLabel->setText("For more storage space");
  }

  // Counts.
  const bool restore = data["ScheduledType"].toString() == "Restore";
  // Restore takes precedence, so the local flag is ignored for a restore and the three sets of
  // wording cannot mix.
  const bool local = !restore && data["isLocalBackup"].toBool();
  statusTitleTextField->setText(restore ? "Restore Status" : local ? "Local Backup status" : "Backup status");
  TotalFileCountLabel->setText(restore ? "Files considered for restore:" : "Files considered for backup:");
  SuccessFileCountLabel->setText(restore ? "Files restored now:" : "Files backed up now:");
  SyncFileCountLabel->setText(restore ? "Files already present in the restore location:"
                              : local ? "Files already present in your device:"
                                      : "Files already present in your account:");
  FailureFileCountLabel->setText(restore ? "Files failed to restore:" : "Files failed to backup:");
  totalFileCountNumberLabel->setText(q(data["TotalCount"].toString()));
  SuccessFileCountNumberLabel->setText(q(data["SuccessCount"].toString()));
  SyncFileCountNumberLabel->setText(q(data["SyncFileCount"].toString()));
  FailureFileCountNumberLabel->setText(q(data["FailureCount"].toString()));

  usernameLabel->setText(q(user));
  mSyncStatusView->setVisible(syncShown);

  // Clears a tick left from the previous notice, which would otherwise be saved for the account
  // shown now.
  dontshowNotificationBtn->setChecked(false);
  const bool disableOption = has("ShowDisableOption");
  dontshowNotificationBtn->setVisible(disableOption);
  layoutWindow(countsShown, disableOption);
  HVLogger::logMonitorTrace("Notification Message == " + message);
  closeButton->raise();
  desktopNotificationWin->show();
  desktopNotificationWin->raise();
  // The status window the user opened stays until the user closes it.
  if (showWindow) noticeTimer_.stop();
  else noticeTimer_.start(kNoticeSeconds * 1000);
}

// Stacks the visible sections from the header down and sizes the window to fit. It reads the
// section's current height and the hidden flags, so both must be up to date before the call.
void DisplayController::layoutWindow(bool countsShown, bool withDisableOption) {
  QWidget* lower = countsShown ? static_cast<QWidget*>(backupStatusView) : mNextJobDetailsAndAccountCancelView;
  int y = kHeader;
  int height = 0;
  // Asks isHidden() because fill() calls this before the window is shown, when isVisible() is
  // false for every child.
  if (!upgradeView->isHidden()) {
    upgradeView->setGeometry(0, y, kWidth, kUpgradeHeight);
    y += kUpgradeHeight;
    height += kUpgradeHeight;
  }
  lower->setGeometry(0, y, kWidth, lower->height());
  y += lower->height();
  height += lower->height();
  if (!mSyncStatusView->isHidden()) {
    mSyncStatusView->setGeometry(0, y, kWidth, kSyncHeight);
    height += kSyncHeight;
  }
  // Covers the 60 pixel header plus a bottom margin of 40, or 25 with the upgrade section. A lower
  // section of 122 alone gives a window of 222; with the upgrade section it is 70 + 122 + 85 =
  // 277.
  height += upgradeView->isHidden() ? 100 : 85;
  if (withDisableOption) {
    height += dontshowNotificationBtn->height() + 20;
    // The height already includes the extra 20 pixels, so the box ends 10 above the bottom edge.
    dontshowNotificationBtn->move(20, height - dontshowNotificationBtn->height() - 10);
  }
  desktopNotificationWin->setFixedHeight(height);
  // Top-right corner of the main screen's available area.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // QRect::right() is the last column inside the area, hence the + 1. On an area 1440 wide
    // starting at 0, x is 1439 + 1 - 500 = 940.
    desktopNotificationWin->move(area.right() + 1 - kWidth, area.top());
  }
}

// Fills and shows the promotion window in place of the status window. Title, description and
// pictures are changed only when the notice has them; otherwise the earlier ones remain.
void DisplayController::displayDesktopNotificationWithData(const Value& notice) {
  quotaText->setText(q(text::format("%@ of %@ used", {notice["UsedQuota"].toString(), notice["TotalQuota"].toString()})));
  quotaLevelIndicator->setPercentage(notice["PercentageQuota"].toInt());
  usernameTextField->setText(q(notice["Username"].toString()));
  if (notice.contains("TITLE")) titleMessage->setText(q(notice["TITLE"].toString()));
  if (notice.contains("desc")) descMessage->setText(q(notice["desc"].toString()));
  // Pictures come as bytes the main controller fetched; an address is never followed from here.
  auto picture = [](const Value& v) {
    QPixmap pixmap;
    if (v.isData()) pixmap.loadFromData(reinterpret_cast<const uchar*>(v.asData().data()), static_cast<uint>(v.asData().size()));
    return pixmap;
  };
  // Stretched to exactly the label's size, without keeping the picture's proportions.
  if (notice.contains("LHS_IMG")) leftImageView->setPixmap(picture(notice["LHS_IMG"]).scaled(120, 182));
  if (notice.contains("Button_IMG")) {
    const QPixmap button = picture(notice["Button_IMG"]);
    upgradeButtonPromoWindow->setIcon(QIcon(button));
    upgradeButtonPromoWindow->setIconSize(QSize(298, 70));
  }
  // A notice link is kept only when it is an https address of the service's domain.
  const std::string link = notice["Button_LINK"].toString();
  notificationURL_ = isServiceLink(link) ? link : std::string();
  // Removes the earlier click handlers first; without that each notice would add another, and one
  // click would open the link several times.
  upgradeButton->disconnect();
  connect(upgradeButton, &QPushButton::clicked, this, [this] { openNotificationURL(); });
  desktopNotificationWin->hide();
  promotionWindow->show();
  promotionWindow->raise();
  noticeTimer_.start(kNoticeSeconds * 1000);
}

void DisplayController::openNotificationURL() {
  if (!notificationURL_.empty() && isServiceLink(notificationURL_) && delegate_.openUrl) delegate_.openUrl(notificationURL_);
}

// Points the status window's button back at the account upgrade. The user name is read at the
// click, so it is the account shown at that moment.
void DisplayController::ResetUpgradeButtonChangesForNonBusinessUser() {
  upgradeButton->disconnect();
  upgradeButton->setText("Upgrade Now");
  connect(upgradeButton, &QPushButton::clicked, this, [this] {
    if (delegate_.upgradeAccount) delegate_.upgradeAccount(usernameLabel->text().toStdString());
  });
}

void DisplayController::fetchQuota() { fetchQuota(usernameLabel->text().toStdString()); }

// The indicator stays visible until one of the two QarnQuotaCalculation callbacks hides it. The
// presence of "qarnsrvrport" in the login record, whatever its value, is what tells the delegate
// that the account is on a private cloud.
void DisplayController::fetchQuota(const std::string& user) {
  quotaCalculationIndicator->show();
  const std::optional<Value> login =
      platform::plist::readFile(homeUserFile("LoginDetailsFilePath", user));
  const bool privateCloud = login && login->contains("qarnsrvrport");
  if (delegate_.calculateQuota) delegate_.calculateQuota(user, privateCloud);
}

// Takes byte counts and works in units of 1048576 bytes. A used amount of zero counts as unknown
// and brings the calculate button back.
void DisplayController::QarnQuotaCalculationDidFinishSuccessfully(const Value& output) {
  quotaCalculationIndicator->hide();
  const double used = output["usedquota"].toReal() / 1048576.0;
  const double total = output["totalquota"].toReal() / 1048576.0;
  const std::string user = usernameLabel->text().toStdString();
  if (used != 0) {
    fetchQuotaButton->hide();
    mQuotaLabel->show();
    quotaLabelEventCatchView->show();
    const bool unlimitedType = fileio::readFile(userFile("AccountTypeFilePath", user)).value_or("") == "true";
    const std::string lastLogin = text::standardizePath(text::format(HVLocalizedString("LastUserLoginDetailsFilePath"), {home()}));
    // If the last login record cannot be read, the label keeps the text it had.
    if (const std::optional<Value> details = platform::plist::readFile(lastLogin)) {
      auto size = [](double mb) {
        return HVUtility::quotaUsedFormatedSizeAsString(static_cast<std::uint64_t>(mb * 1048576.0));
      };
      if ((*details)["AccountPlanType"].toString() == "Unlimited" || unlimitedType)
        mQuotaLabel->setText(q(text::format("Used space: %@", {size(used)})));
      else
        mQuotaLabel->setText(q(text::format("%@ of %@ used", {size(used), size(total)})));
    }
    // The test of the total also keeps the division below from dividing by zero. With 5120 used of
    // 10240 the bar shows 50.
    if (!unlimitedType && total > 0) {
      quotaInd->setPercentage(std::llround(100.0 * used / total));
      quotaInd->show();
    }
  } else {
    showQuotaUnknown();
  }
  // The quota record is the daemon's alone (it recalculates it after every backup): a
  // measurement is shown here and never written there.
}

void DisplayController::QarnQuotaCalculationDidFailWithError() {
  quotaCalculationIndicator->hide();
  showQuotaUnknown();
}

// Saves the choice while the window is closing, and only if the box was offered and ticked. The
// event is then passed on, so the window still closes.
bool DisplayController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == desktopNotificationWin && event->type() == QEvent::Close && !dontshowNotificationBtn->isHidden() &&
      dontshowNotificationBtn->isChecked())
    saveDisableNotificationSettings();
  return QObject::eventFilter(watched, event);
}

void DisplayController::saveDisableNotificationSettings() {
  std::string user = usernameLabel->text().toStdString();
  // The window may not have been filled with a user yet; the delegate's account is used then.
  if (user.empty() && delegate_.accountUser) user = delegate_.accountUser();
  const std::string path = homeUserFile("NotificationDetailsFilePath", user);
  // Under the lock the daemon's and the scheduler window's writers take; a missing or unreadable
  // file stays as it is.
  if (!path.empty() && fileio::exists(path)) {
    schedule::ScheduleSettingsFile::edit(path, [&path](Value& settings) {
      // Read again inside the edit, because the file may have vanished or become unreadable since
      // the check above.
      if (!platform::plist::readFile(path)) return false;
      settings.set("desktopNotfnState", 0);
      return true;
    });
  }
  // The announcement and the two messages below go out even when no settings file was changed.
  platform::notify::post({HVLocalizedString("updateSchedularUI"), Value(), Value()});
  if (!delegate_.sendData) return;
  const std::string profile = HVUtility::currentConsoleUserName().value_or("");
  for (const char* type : {"online", "local"}) {
    delegate_.sendData(Value::dictionary(
        {{"type", "RemoteManage"},
         {"data", Value::dictionary({{"Profile", profile}, {"ChannelType", "Scheduler"}, {"BackupType", type}})}}));
  }
}

// Closes the previous message first, which also stops its timer, so at most one such window
// exists.
void DisplayController::displayMessage(const Value& message) {
  close();
  QRect screen(0, 0, 0, 0);
  if (QScreen* main = QGuiApplication::primaryScreen()) screen = main->geometry();
  // 20 points in from the right edge and 40 below the top.
  displayWindow_ = new DisplayWindow(QRect(screen.width() - 448, 40, 428, 264));
  displayWindow_->setTitle(q(message["Title"].toString()));
  displayWindow_->setMessage(q(message["Message"].toString()));
  displayWindow_->setSubField1Title(q(message["Subtitle1"].toString()));
  displayWindow_->setSubField2Title(q(message["Subtitle2"].toString()));
  if (message.contains("Subtitle3")) displayWindow_->setSubField3Title(q(message["Subtitle3"].toString()));
  displayWindow_->setProgressValue(static_cast<int>(message["UsedQuota"].toInt()));
  // Sends an empty user name, unlike the status window's button, which names the account.
  connect(displayWindow_, &DisplayWindow::upgradeRequested, this, [this] {
    if (delegate_.upgradeAccount) delegate_.upgradeAccount(std::string());
  });
  displayWindow_->showMessage();
  displayWindowTimer_.start(120 * 1000);
}

void DisplayController::close() {
  displayWindowTimer_.stop();
  if (!displayWindow_) return;
  displayWindow_->hide();
  // Deletion waits for the event loop, so closing from inside one of the window's own signals does
  // not destroy it while it is still running. The null pointer makes a second close() harmless.
  displayWindow_->deleteLater();
  displayWindow_ = nullptr;
}

void DisplayController::didClickViewLogs() {
  reloadSessionLogs();
  if (!sessionLogs_.empty()) sessionLogTableView->selectRow(0);
  sessionLogWindow->show();
  sessionLogWindow->raise();
  sessionLogWindow->activateWindow();
}

// Rebuilds the list and then the table from it, so that row i shows sessionLogs_[i]. Opening and
// deleting use the row number as the list index, so sorting the table alone would pick the wrong
// files.
void DisplayController::reloadSessionLogs() {
  sessionLogs_.clear();
  const std::string folder = text::standardizePath(text::format(HVLocalizedString("SessionLogsNewFolderPath"), {home()}));
  // The same list as the menu's "Session Logs" window.
  for (const SessionLogListWindow::Record& r : SessionLogListWindow::listSessionLogs(folder)) {
    SessionLog entry;
    entry.filepath = r.filePath;
    entry.description = r.description;
    if (r.startTime) entry.startTime = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(r.startTime->secondsSince1970));
    sessionLogs_.push_back(std::move(entry));
  }
  sessionLogTableView->setRowCount(static_cast<int>(sessionLogs_.size()));
  for (std::size_t i = 0; i < sessionLogs_.size(); ++i) {
    const int row = static_cast<int>(i);
    // The table owns its items and deletes the one that setItem() replaces, so nothing is freed
    // here.
    sessionLogTableView->setItem(row, 0, new QTableWidgetItem(q(sessionLogs_[i].description)));
    sessionLogTableView->setItem(
        row, 1, new QTableWidgetItem(sessionLogs_[i].startTime ? sessionLogs_[i].startTime->toString("yyyy-MM-dd HH:mm:ss") : QString()));
  }
}

namespace {
// Returns ascending row numbers that are all valid list indexes. The sort matters to
// deleteSelectedSessionLogs(), which walks them backwards, since the selection may come in another
// order.
std::vector<std::size_t> selectedRows(QTableWidget* table, std::size_t count) {
  std::vector<std::size_t> rows;
  for (const QModelIndex& index : table->selectionModel()->selectedRows())
    if (index.row() >= 0 && static_cast<std::size_t>(index.row()) < count) rows.push_back(static_cast<std::size_t>(index.row()));
  std::sort(rows.begin(), rows.end());
  return rows;
}
}  // namespace

void DisplayController::openSelectedSessionLogs() {
  for (std::size_t row : selectedRows(sessionLogTableView, sessionLogs_.size())) {
    const std::string& path = sessionLogs_[row].filepath;
    // The built-in viewer steps in when there is no openFile callback or when it reports failure.
    if (!(delegate_.openFile && delegate_.openFile(path))) openLogViewerForFile(path);
  }
}

// There is one viewer window, so when several logs are opened here in turn, the last one read is
// what remains visible.
void DisplayController::openLogViewerForFile(const std::string& path) {
  logViewerWindow->setWindowTitle(q(text::lastPathComponent(path)));
  if (const std::optional<std::string> content = fileio::readFile(path)) logViewer->setPlainText(q(*content));
  logViewerWindow->show();
  logViewerWindow->raise();
}

void DisplayController::deleteSelectedSessionLogs() {
  std::vector<std::size_t> removed;
  for (std::size_t row : selectedRows(sessionLogTableView, sessionLogs_.size())) {
    // With an error code remove() does not throw. A file that could not be removed keeps its row,
    // and the loop goes on to the next.
    std::error_code error;
    // remove() takes a link itself, never what it points at.
    if (std::filesystem::remove(sessionLogs_[row].filepath, error)) removed.push_back(row);
  }
  // Highest row first, because each removal shifts the rows after it. For rows 1 and 3, removing 1
  // first would move 3 to position 2 and the wrong entry would go next. List and table shrink
  // together to stay aligned.
  for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
    sessionLogs_.erase(sessionLogs_.begin() + static_cast<std::ptrdiff_t>(*it));
    sessionLogTableView->removeRow(static_cast<int>(*it));
  }
}
