// Remote-management and continuous-protection switches: items 310 and 320, their files and the
// daemon messages they send.

#include <QAction>
#include <QApplication>

#include "foundation/text/HVLocalizedString.h"
#include "monitor/controller/ContinuousProtectionToggle.h"
#include "monitor/ui/MonitorChoice.h"
#include "monitor/ui/AlertPaneWindowController.h"
#include "monitor/controller/NuberoMonitorController.h"
#include "monitor/tray/NuberoStatusMenu.h"
#include "monitor/controller/RemoteManagementToggle.h"
#include "platform/FileIO.h"
#include "platform/Text.h"

namespace text = platform::text;
using platform::Value;

namespace {

// Gives the plan text that both toggles ask for. The user name becomes part of a file path, so it
// must pass as a single path component before it is put in. A refused name, an unreadable file and
// a blank file all end as an empty string, so a caller cannot tell them apart.
std::string planTypeOf(const std::string& user) {
  if (!text::isSafePathComponent(user)) return {};
  const std::optional<std::string> plan =
      platform::fileio::readFile(text::standardizePath(text::format(HVLocalizedString("AccountPlanFilePath"), {user})), 4096);
  return plan ? text::trim(*plan) : std::string();
}

void ask(const std::string& message, const std::string& preferred, const std::string& alternate, std::function<void(bool)> done) {
  askChoice(message, preferred, alternate, std::move(done));
}

}  // namespace

// Builds the two toggles once, and only when the status menu exists; without a menu it returns
// with nothing made, so a later call can still do the work. Both toggles are made in the same run,
// which is why the other methods test remoteToggle_ alone before using protectionToggle_.
void NuberoMonitorController::createSwitches() {
  if (remoteToggle_ || !statusMenu_) return;
  auto item = [this](int tag) { return statusMenu_ ? statusMenu_->item(tag) : nullptr; };
  // Reads the member at the time of the call, so both toggles see the account that
  // refreshSwitches() stores later without being built again.
  auto previous = [this] { return mPreviouslyLoggedInUser_; };
  auto upgrade = [this] { upgradeAccount(); };
  RemoteManagementToggle::Context r;
  r.previousUser = previous;
  // No menu, no saved login file or a name that is not a string all mean that nobody is signed in.
  // An empty name still comes back as a value, not as nullopt, so refreshSwitches() has to test
  // for both.
  r.signedInUser = [this]() -> std::optional<std::string> {
    if (!statusMenu_ || !platform::fileio::exists(pathForApplicationFile(kLastUserLoginDetails))) return std::nullopt;
    const Value& name = statusMenu_->lastLoginDetails()["NuberoUsername"];
    if (!name.isString()) return std::nullopt;
    return name.asString();
  };
  r.isQarnUser = [](const std::string& user) { return NuberoStatusMenu::isQarnUser(user); };
  r.planType = planTypeOf;
  r.item = item;
  r.sendEnableDisable = [this](bool on) { SendEnableDisableMessageForRemoteManage(on); };
  r.displayAlert = [this](const std::string& m) { displayWindowWithAlertMsg(m); };
  r.ask = ask;
  r.openUpgradePage = upgrade;
  remoteToggle_ = std::make_unique<RemoteManagementToggle>(r);

  ContinuousProtectionToggle::Context p;
  p.previousUser = previous;
  p.planType = planTypeOf;
  p.consoleUser = [this] { return loggedInProfile_; };
  p.item = item;
  p.send = [this](const Value& message) { sendData(message, 0); };
  p.displayAlert = [this](const std::string& m) { displayWindowWithAlertMsg(m); };
  p.ask = ask;
  p.openUpgradePage = upgrade;
  // An empty currentscheduleuser_ stands for no running job and is turned into nullopt here.
  p.usernameOfJobInProgress = [this]() -> std::optional<std::string> {
    if (currentscheduleuser_.empty()) return std::nullopt;
    return currentscheduleuser_;
  };
  protectionToggle_ = std::make_unique<ContinuousProtectionToggle>(p);
}

// The signed-in name must be stored before the state checks, because the toggles read it back
// through previousUser. With nobody signed in it becomes an empty string.
void NuberoMonitorController::startSwitches() {
  createSwitches();
  if (!remoteToggle_) return;
  mPreviouslyLoggedInUser_ = remoteToggle_->setWebManagementState().value_or("");
  remoteToggle_->checkWebmanagementState();
  protectionToggle_->checkAndUpdateCDPState();
}

void NuberoMonitorController::refreshSwitches() {
  if (!remoteToggle_) return;
  // An account signed in since the start (or another one) is the one item 310 works for from now
  // on, as it would be after a start.
  const std::optional<std::string> signedIn = remoteToggle_->setWebManagementState();
  // A changed account is stored before the quit call, so that call already works with the new
  // name: with "alice" stored and "bob" signed in, the toggle sees "bob". The same account skips
  // the quit. With nobody signed in the old name stays stored and the quit call is made on every
  // refresh.
  if (signedIn && !signedIn->empty()) {
    if (*signedIn != mPreviouslyLoggedInUser_) {
      mPreviouslyLoggedInUser_ = *signedIn;
      remoteToggle_->webManagementQuit(true, false);
    }
  } else {
    remoteToggle_->webManagementQuit(true, false);
  }
  remoteToggle_->checkWebmanagementState();
  protectionToggle_->triggerCutOffBackup();
  protectionToggle_->checkAndUpdateCDPState();
}

// The message names the stored account, not the one signed in at the moment of sending, so
// mPreviouslyLoggedInUser_ has to be up to date before a toggle calls this.
void NuberoMonitorController::SendEnableDisableMessageForRemoteManage(bool on) {
  sendData(Value::dictionary({{"type", "RemoteManage"},
                              {"data", Value::dictionary({{"Profile", loggedInProfile_},
                                                          {"UserName", mPreviouslyLoggedInUser_},
                                                          {"ChannelType", "EnableDisable"},
                                                          {"remoteStatus", on}})}}),
           0);
}

// Returns true when the tag belongs to one of the two switches and has been handled, and false for
// other tags or while the toggles do not exist.
bool NuberoMonitorController::switchAction(int tag) {
  if (!remoteToggle_) return false;
  // A checkable item flips its own mark when triggered; the toggles decide from the mark shown
  // before the click and set it themselves.
  if (tag == NuberoStatusMenu::kRemoteManageItem || tag == NuberoStatusMenu::kCDPItem) {
    // Undoes Qt's own flip. An item shown as checked is already unchecked when this runs, and the
    // line checks it again. setChecked() does not emit triggered(), so this cannot start the
    // action a second time. An item that is not checkable was never flipped and is left alone.
    if (QAction* item = statusMenu_ ? statusMenu_->item(tag) : nullptr; item && item->isCheckable())
      item->setChecked(!item->isChecked());
  }
  if (tag == NuberoStatusMenu::kRemoteManageItem) {
    remoteToggle_->webManagement();
    return true;
  }
  if (tag == NuberoStatusMenu::kCDPItem) {
    protectionToggle_->ContinuousDataProtectionSelected();
    return true;
  }
  return false;
}

// Takes only the "StartStop" channel; other channel types, or a message that comes before the
// toggles exist, return false and change nothing. The flag is handed on in its "disable" sense,
// not inverted.
bool NuberoMonitorController::remoteManageFromDaemon(const Value& payload) {
  if (!remoteToggle_ || payload["ChannelType"].asString() != "StartStop") return false;
  remoteToggle_->startStopFromDaemon(payload["disable"].toBool());
  return true;
}

// Adds a "switches" entry to the control state, or nothing at all without a menu. An item that is
// not there is described by an empty dictionary. "choice" appears only while a question is open,
// and the last one found wins if there are several.
void NuberoMonitorController::addSwitchControlState(Value& state) const {
  if (!statusMenu_) return;
  auto describe = [](QAction* a) {
    if (!a) return Value::dictionary();
    return Value::dictionary({{"title", a->text().toStdString()},
                              {"checked", a->isChecked()},
                              {"enabled", a->isEnabled()}});
  };
  Value s = Value::dictionary({{"previousUser", mPreviouslyLoggedInUser_},
                               {"remoteItem", describe(statusMenu_->item(NuberoStatusMenu::kRemoteManageItem))},
                               {"cdpItem", describe(statusMenu_->item(NuberoStatusMenu::kCDPItem))}});
  // The two window keys are left out, not set to false, until the toggles have been made.
  if (protectionToggle_) {
    s.set("cdpOnWindow", protectionToggle_->cdpAlertMsgWindow()->isVisible());
    s.set("cdpOffWindow", protectionToggle_->cdpAlertMsgWindow1()->isVisible());
  }
  // The open two-button question, if any.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<AlertPaneWindowController*>(w); box && box->isVisible() && box->objectName() == "monitorChoice")
      s.set("choice", box->mMessageString->text().toStdString());
  state.set("switches", s);
}

// The names pair with the "cdpOnWindow" and "cdpOffWindow" keys of the control state. Another
// name, or a call before the toggles exist, gives nullptr.
QWidget* NuberoMonitorController::switchWindow(const std::string& name) const {
  if (!protectionToggle_) return nullptr;
  if (name == "cdpOn") return protectionToggle_->cdpAlertMsgWindow();
  if (name == "cdpOff") return protectionToggle_->cdpAlertMsgWindow1();
  return nullptr;
}
