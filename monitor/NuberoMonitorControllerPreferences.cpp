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
    const bool qarn = mUserDetails_ && (*mUserDetails_)["isQarnUser"].asBool(false);
    // The plan type is not among the sign-in details the monitor reads: the empty-list label
    // then says there are no drives.
    preferencesWindow_.reset(new PreferencesWindow(homeFolder(), accountUser(), qarn, std::string()));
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
