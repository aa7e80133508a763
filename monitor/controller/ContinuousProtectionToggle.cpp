/*
 * Switches continuous data protection on and off from a checkable menu action, and keeps that
 * action in step with a per-user state file. Selecting the action passes the plan, support-machine
 * and login checks, then shows one of two confirmation windows. Yes flips the mark, updates the
 * file and sends messages through the context; No only closes the windows. Separate entry points
 * refresh the mark and the administrator lock from disk, and signal a cut-off for a running job.
 * The action is looked up anew through the context in each method that needs it, so a null result
 * has to be handled every time.
 */
#include "monitor/controller/ContinuousProtectionToggle.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/settings/SettingsFileWriter.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"

namespace text = platform::text;
namespace fileio = platform::fileio;
using platform::Value;

namespace {

// Key handed to the context's item callback to find the menu action.
constexpr int kCdpTag = 320;
// Read limit of 262144 bytes, shared by the state, preference and lock files.
constexpr std::size_t kFileMaxBytes = 256 * 1024;
constexpr const char* kUpgradeText =
    "Your current plan allows data backup only from mobiles. Upgrade your account to backup unlimited computers and devices.";
constexpr const char* kTurnOffText =
    "On disabling this option, your files and folders will be backed up only at the next scheduled time.";
constexpr const char* kTurnOnText =
    "On enabling this option, any changes made to the files and folders will be backed up in real time.\n\nNote : The "
    "Continuous Data Protection feature is designed to backup files in frequent intervals. It is not a replacement for the "
    "schedule backup operation - which backs up all the files in your Backup set and takes place even if you have enabled "
    "Continuous Data Protection.\n\nContinuous Data Protection will be skipped if immediate or scheduled backup is running "
    "and resume once the ongoing backup job is complete.\n\nWould you like to enable Continuous Data Protection?";

// Yields a value only for a property list whose top level is a dictionary. An empty path, which
// the path helpers return for an unsuitable user name, gives the same empty result as an
// unreadable file.
std::optional<Value> readDictionary(const std::string& path) {
  if (path.empty()) return std::nullopt;
  const std::optional<std::string> bytes = fileio::readFile(path, kFileMaxBytes);
  std::optional<Value> v = bytes ? platform::plist::parse(*bytes) : std::nullopt;
  if (!v || !v->isDictionary()) return std::nullopt;
  return v;
}

}  // namespace

// Builds the layout only: title, text and icon stay empty until showWindow fills them, and the
// toggle connects the buttons. The widgets belong to this window, and the column layout joins it
// when added to the outer one at the end.
ContinuousProtectionWindow::ContinuousProtectionWindow(const QString& name, QWidget* parent) : QWidget(parent) {
  setObjectName(name);
  setWindowTitle(QString::fromStdString(HVLocalizedString("ApplicationFullName")));
  auto* outer = new QHBoxLayout(this);
  iconView = new QLabel(this);
  iconView->setObjectName("cdpWindowApplicationIcon");
  iconView->setAlignment(Qt::AlignTop);
  outer->addWidget(iconView);
  auto* column = new QVBoxLayout;
  titleField = new QLabel(this);
  titleField->setObjectName("cdpAlertMessageTitleField");
  QFont bold = titleField->font();
  bold.setBold(true);
  titleField->setFont(bold);
  textField = new QLabel(this);
  textField->setObjectName("cdpAlertTxtField");
  textField->setWordWrap(true);
  textField->setAlignment(Qt::AlignJustify | Qt::AlignTop);
  // The text wraps, so without a minimum width the label could be laid out as a narrow, tall
  // strip.
  textField->setMinimumWidth(380);
  column->addWidget(titleField);
  column->addWidget(textField);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  noButton = new QPushButton("No", this);
  noButton->setObjectName("cdpNoButton");
  yesButton = new QPushButton("Yes", this);
  yesButton->setObjectName("cdpYesButton");
  yesButton->setDefault(true);
  buttons->addWidget(noButton);
  buttons->addWidget(yesButton);
  column->addLayout(buttons);
  outer->addLayout(column);
}

ContinuousProtectionToggle::ContinuousProtectionToggle(Context context) : c_(std::move(context)) {
  on_ = std::make_unique<ContinuousProtectionWindow>("cdpAlertMsgWindow");
  off_ = std::make_unique<ContinuousProtectionWindow>("cdpAlertMsgWindow1");
  // Both windows share the same two handlers. This works because Yes takes its direction from the
  // current mark, not from the window that was clicked.
  for (ContinuousProtectionWindow* w : {on_.get(), off_.get()}) {
    QObject::connect(w->yesButton, &QPushButton::clicked, w, [this] { onCDPYesButton(); });
    QObject::connect(w->noButton, &QPushButton::clicked, w, [this] { onCDPNoButton(); });
  }
}

ContinuousProtectionToggle::~ContinuousProtectionToggle() = default;

// The user name becomes part of a path, so one that is not a safe single component gives an empty
// path instead of a location elsewhere.
std::string ContinuousProtectionToggle::cdpStatePath(const std::string& user) {
  if (!text::isSafePathComponent(user)) return {};
  return text::standardizePath(text::format(HVLocalizedString("CDPFilePath"), {user}));
}

std::string ContinuousProtectionToggle::lockDetailsPath(const std::string& user) {
  if (!text::isSafePathComponent(user)) return {};
  return text::standardizePath(text::format(HVLocalizedString("lockDetailsPath"), {user}));
}

std::string ContinuousProtectionToggle::preferencePath() {
  std::string value = HVLocalizedString("ApplicationPreferenceFile");
  // The configured value may hold a placeholder for the home folder; a value without one is used
  // as it stands.
  if (value.find("%@") != std::string::npos) value = text::format(value, {platform::hostpaths::processHome()});
  return text::standardizePath(value);
}

QAction* ContinuousProtectionToggle::item() const { return c_.item ? c_.item(kCdpTag) : nullptr; }

void ContinuousProtectionToggle::showWindow(ContinuousProtectionWindow& window, const std::string& body) {
  window.titleField->setText(QString::fromStdString(HVLocalizedString("ApplicationFullName")));
  window.iconView->setPixmap(QApplication::windowIcon().pixmap(64, 64));
  window.textField->setText(QString::fromStdString(body));
  // Sized after the text is set, since the two messages differ greatly in length.
  window.adjustSize();
  window.show();
  window.raise();
  window.activateWindow();
}

// The callbacks given to ask hold this object, so it must still exist when an answer arrives.
void ContinuousProtectionToggle::ContinuousDataProtectionSelected() {
  QAction* it = item();
  if (!it) return;
  it->setCheckable(true);
  if (c_.planType && c_.planType(user()) == "MobileOnly") {
    it->setChecked(false);
    if (c_.ask)
      c_.ask(kUpgradeText, "Upgrade", "Close", [this](bool upgrade) {
        if (upgrade && c_.openUpgradePage) c_.openUpgradePage();
      });
    return;
  }
  // Shared by the direct path and the support question's answer, so it fetches the action again
  // instead of keeping the earlier pointer. The mark is not changed here; only Yes does that.
  auto proceed = [this] {
    QAction* item = this->item();
    if (!item) return;
    if (user().empty()) {
      if (c_.displayAlert)
        c_.displayAlert(text::format("Login to the %@ application and enable Continuous backup feature.",
                                     {HVLocalizedString("ApplicationFullName")}));
      return;
    }
    if (item->isChecked()) showWindow(*off_, kTurnOffText);
    else showWindow(*on_, kTurnOnText);
  };
  // The extra question comes only before switching on; an action already checked goes straight to
  // the turn-off window.
  if (!it->isChecked() && fileio::exists(text::standardizePath(HVLocalizedString("MagicFile")))) {
    if (!c_.ask) return;
    c_.ask("THIS APPLICATION HAS BEEN CONFIGURED FOR INTERNAL SUPPORT USE.\nWould you like to enable CDP in this machine?",
           "OK", "Cancel", [this, proceed](bool ok) {
             if (ok) {
               proceed();
             } else if (QAction* item = this->item()) {
               item->setChecked(false);
             }
           });
    return;
  }
  proceed();
}

void ContinuousProtectionToggle::onCDPYesButton() {
  const std::string u = user();
  const std::string path = cdpStatePath(u);
  std::optional<Value> file = readDictionary(path);
  // A missing file counts as off.
  const std::int64_t before = file ? (*file)["Enabled"].toInt() : 0;
  QAction* it = item();
  // The mark decides the new state, and the stored value is flipped only when there is no action.
  // A checked action therefore gives nowOn false and stores 0.
  const bool nowOn = it ? !it->isChecked() : before == 0;
  if (it) {
    it->setCheckable(true);
    it->setChecked(nowOn);
  }
  // A missing file is not created here: the desktop application owns its first form.
  if (file) {
    // Kept in the form the file has: its readers take a number or a text.
    if ((*file)["Enabled"].isNumber()) file->set("Enabled", nowOn ? 1 : 0);
    else file->set("Enabled", nowOn ? "1" : "0");
    file->set("Username", u);
    SettingsFileWriter::writePlist(path, *file, 0660);
  }
  onCDPNoButton();
  // Compares with the stored value, not the old mark. With 1 in the file but an unchecked action,
  // Yes gives nowOn 1, so nothing changed and no timer message goes out. The settings message
  // below is sent either way.
  if (before != (nowOn ? 1 : 0)) updateQarnCDPTimerDetails();
  if (c_.send)
    c_.send(Value::dictionary({{"type", "RemoteManage"},
                               {"data", Value::dictionary({{"Profile", c_.consoleUser ? c_.consoleUser() : std::string()},
                                                           {"ChannelType", "Settings"}})}}));
}

void ContinuousProtectionToggle::onCDPNoButton() {
  on_->close();
  off_->close();
}

void ContinuousProtectionToggle::updateQarnCDPTimerDetails() {
  if (!c_.send) return;
  c_.send(Value::dictionary({{"type", "CDPTimer"},
                             {"data", Value::dictionary({{"profileName", c_.consoleUser ? c_.consoleUser() : std::string()},
                                                         {"userName", user()}})}}));
}

void ContinuousProtectionToggle::updateMarkFromFile() {
  QAction* it = item();
  if (!it) return;
  // Without a readable state file the mark stays as it was.
  if (std::optional<Value> file = readDictionary(cdpStatePath(user()))) {
    it->setCheckable(true);
    it->setChecked((*file)["Enabled"].toInt() != 0);
  }
}

void ContinuousProtectionToggle::checkAndUpdateCDPState() {
  QAction* it = item();
  if (!it) return;
  updateMarkFromFile();
  const std::string u = user();
  // The administrator's locks count only as the daemon wrote them.
  const std::string lockPath = lockDetailsPath(u);
  const std::optional<std::string> lockBytes =
      lockPath.empty() ? std::nullopt : platform::safefile::readFileOwnedBy(lockPath, std::nullopt, kFileMaxBytes);
  std::optional<Value> lock = lockBytes ? platform::plist::parse(*lockBytes) : std::nullopt;
  // Set after the mark, so a locked action still shows the stored state. When no lock dictionary
  // can be read, the enabled state is left alone.
  if (lock && lock->isDictionary()) it->setEnabled(!(*lock)["chk_cdp"].toBool());
}

// Acts only if called during the cut-off minute, and may write the same value again if called
// twice within it.
void ContinuousProtectionToggle::triggerCutOffBackup() {
  const std::optional<std::string> jobUser = c_.usernameOfJobInProgress ? c_.usernameOfJobInProgress() : std::nullopt;
  if (!jobUser || jobUser->empty()) return;
  const std::optional<Value> prefs = readDictionary(preferencePath());
  if (!prefs) return;
  // Preferences are keyed by the user of the running job, who need not be the user the menu works
  // for.
  const Value& mine = (*prefs)[*jobUser];
  if (!mine["EnableCutoffTimeKey"].toBool()) return;
  const std::optional<platform::Date> cutoff = mine["CutoffTimeKey"].asDate();
  if (!cutoff) return;
  const std::time_t now = c_.now ? c_.now() : std::time(nullptr);
  const std::time_t at = static_cast<std::time_t>(cutoff->secondsSince1970);
  std::tm a{}, b{};
  ::localtime_r(&now, &a);
  ::localtime_r(&at, &b);
  // Only local hour and minute count, so the stored day and seconds do not matter: a cut-off saved
  // as 18:30:45 on an earlier day matches from 18:30:00 to 18:30:59 today.
  if (a.tm_hour != b.tm_hour || a.tm_min != b.tm_min) return;
  SettingsFileWriter::writeBytes(text::standardizePath(HVLocalizedString("AccountSchedulerStatePath")), "5", 0600);
}
