// The preferences window and what its panes tell the daemon.
#include "monitor/NuberoMonitorController.h"
#include "monitor/PreferencesWindow.h"

using platform::Value;

namespace {
constexpr long kPreferencesTag = 0;
}

void NuberoMonitorController::PreferencesWindowDeleter::operator()(PreferencesWindow* w) const { delete w; }

void NuberoMonitorController::showPreferencesWindow(const std::string& object) {
  if (object == "sendErrorReport") return;
  if (!preferencesWindow_) {
    preferencesWindow_.reset(new PreferencesWindow(homeFolder(), accountUser()));
    // A running backup of this account takes the new limit at once.
    preferencesWindow_->bandwidthChanged = [this] {
      sendMessage("bandwidthThrottleChanged",
                  Value::dictionary({{"profileName", loggedInProfile_}, {"userName", accountUser()}}), kPreferencesTag);
    };
    // Running continuous protection of this account reloads its rules.
    preferencesWindow_->exclusionChanged = [this] {
      sendMessage("ExcludeChanged", Value::dictionary({{"Profile", loggedInProfile_}, {"UserName", accountUser()}}),
                  kPreferencesTag);
    };
  }
  preferencesWindow_->showPane(object);
  preferencesWindow_->show();
  preferencesWindow_->raise();
  preferencesWindow_->activateWindow();
}
