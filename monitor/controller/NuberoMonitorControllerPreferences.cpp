// The preferences window and what its panes tell the daemon.
#include <QSlider>

#include <cstdlib>

#include "monitor/preferences/AdvancedPane.h"
#include "monitor/preferences/ExclusionPane.h"
#include "monitor/preferences/NetworkPane.h"
#include "monitor/controller/NuberoMonitorController.h"
#include "monitor/preferences/PreferencesWindow.h"

using platform::Value;

namespace {
constexpr long kPreferencesTag = 0;
}

void NuberoMonitorController::PreferencesWindowDeleter::operator()(PreferencesWindow* w) const { delete w; }

void NuberoMonitorController::showPreferencesWindow(const std::string& object) {
  if (object == "sendErrorReport") return;
  if (!mPrefWindow) {
    const bool qarn = mUserDetails_ && (*mUserDetails_)["isQarnUser"].asBool(false);
    // Both network files are root's: the daemon writes what the pane sets, then a running backup
    // of this account takes the new limit at once.
    auto toDaemon = [this](const char* what, const Value& values) {
      return sendMessage("bandwidthThrottleChanged",
                         Value::dictionary({{"profileName", loggedInProfile_}, {"userName", accountUser()}, {what, values}}),
                         kPreferencesTag);
    };
    // The plan type is not among the sign-in details the monitor reads: the empty-list label
    // then says there are no drives.
    mPrefWindow.reset(new PreferencesWindow(homeFolder(), accountUser(), qarn, std::string(), nullptr, toDaemon));
    // Running continuous protection of this account reloads its rules.
    mPrefWindow->setObjectName("mPrefWindow");
    mPrefWindow->closed = [this] { manageLaunchOnStartup(); };
    mPrefWindow->exclusionChanged = [this] {
      sendMessage("ExcludeChanged", Value::dictionary({{"Profile", loggedInProfile_}, {"UserName", accountUser()}}),
                  kPreferencesTag);
    };
  }
  mPrefWindow->showPane(object);
  mPrefWindow->show();
  mPrefWindow->raise();
  mPrefWindow->activateWindow();
}

Value NuberoMonitorController::preferencesControl(const std::vector<std::string>& words) {
  if (words.size() < 3) return Value::dictionary({{"ok", false}});
  if (words[1] == "open") {
    OpenPreferences(words[2]);
    return Value::dictionary({{"ok", true}});
  }
  if (!mPrefWindow) return Value::dictionary({{"ok", false}});
  if (words[1] == "bandwidth") {
    mPrefWindow->networkPane()->bandwidthThrottingSlider->setValue(std::atoi(words[2].c_str()));
    return Value::dictionary({{"ok", true}});
  }
  // proxy <host> <port> [<user> <password>]: a typed-in proxy saved as the Save button would.
  if (words[1] == "proxy" && (words.size() == 4 || words.size() == 6)) {
    MonitorProxyController* proxy = mPrefWindow->proxySection();
    proxy->EnableProxy(1);
    proxy->mProxyAddress->setText(QString::fromStdString(words[2]));
    proxy->mProxyPort->setText(QString::fromStdString(words[3]));
    proxy->mProxyAuthEnable->setChecked(words.size() == 6);
    proxy->EnableProxyAuth();
    if (words.size() == 6) {
      proxy->mProxyUserName->setText(QString::fromStdString(words[4]));
      proxy->mProxyPassword->setText(QString::fromStdString(words[5]));
    }
    return Value::dictionary({{"ok", proxy->SaveSetting(false)}});
  }
  // advanced state: what the Advanced pane shows of Time Machine.
  if (words[1] == "advanced" && words[2] == "state") {
    AdvanceViewController* pane = mPrefWindow->advancedPane();
    return Value::dictionary({{"ok", true},
                              {"timeMachineList", pane->mTableView->isVisibleTo(pane)},
                              {"timeMachineMessage", pane->mDefaultLabel->isVisibleTo(pane)},
                              {"rows", pane->mTableView->rowCount()}});
  }
  if (words[1] == "exclude") {
    mPrefWindow->exclusionPane()->openPanelDidEnd({words[2]});
    return Value::dictionary({{"ok", true}});
  }
  return Value::dictionary({{"ok", false}});
}
