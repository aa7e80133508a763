#include "monitor/preferences/PreferencesWindow.h"

#include <QCloseEvent>

#include "foundation/text/HVLocalizedString.h"
#include "monitor/preferences/AdvancedPane.h"
#include "monitor/preferences/ExclusionPane.h"
#include "monitor/preferences/NetworkPane.h"
#include "monitor/preferences/SyncFolderPane.h"
#include "platform/NotificationCenter.h"
#include "platform/Text.h"

PreferencesWindow::PreferencesWindow(const std::string& home, const std::string& serviceUser, bool qarnAccount,
                                     const std::string& planType, QWidget* parent, DaemonWrite toDaemon)
    : QTabWidget(parent) {
  setWindowTitle(QString::fromStdString(HVLocalizedString("ApplicationFullName")) + QStringLiteral(" Preferences"));
  proxyWindowController = new ProxyWindowController;
  mNetworkViewController = proxyWindowController->networkPane();
  proxy_ = proxyWindowController->proxySection();
  const std::string store = platform::text::format(HVLocalizedString("ApplicationUserDefault"), {home});
  exclude_ = new ExcludeViewController(store, serviceUser);
  advanced_ = new AdvanceViewController(
      store, platform::text::standardizePath(platform::text::format(HVLocalizedString("TimeMachineReferenceFilePath"), {serviceUser})),
      serviceUser, qarnAccount, planType);
  sync_ = new SyncViewController(home);
  sync_->setUserName(serviceUser);
  addTab(proxyWindowController, QStringLiteral("Network"));
  addTab(exclude_, QStringLiteral("Exclude"));
  addTab(advanced_, QStringLiteral("Advanced"));
  addTab(sync_, QStringLiteral("Sync"));
  mNetworkViewController->preferencesSaved = [this] {
    if (bandwidthChanged) bandwidthChanged();
  };
  // Both panes' changes are announced to the account's desktop application.
  exclude_->post = [this](const std::string& object, const platform::Value& userInfo) {
    platform::notify::post({HVLocalizedString("MainAppAddRemoveFileToExclude"), platform::Value(object), userInfo});
    if (exclusionChanged) exclusionChanged();
  };
  advanced_->post = [](const std::string& object, const std::string& path) {
    platform::notify::post({HVLocalizedString("TimeMachineFileBackup"), platform::Value(object),
                            platform::Value::dictionary({{object, path}})});
  };
  proxy_->closeProxySettingsWindow = [this] { close(); };
  if (toDaemon) {
    mNetworkViewController->storePreferences = [toDaemon](const platform::Value& v) {
      return toDaemon("BandwidthSettings", v);
    };
    proxy_->storeSettings = [toDaemon](const platform::Value& v) { return toDaemon("ProxySettings", v); };
  }
  proxyWindowController->loadSettings();
  exclude_->loadExcludeSet();
  advanced_->loadPrefrences();
  sync_->loadSyncPreference();
}

void PreferencesWindow::showPane(const std::string& object) {
  if (object == "ViewExclude") setCurrentWidget(exclude_);
  else if (object == "ViewNetwork") setCurrentWidget(proxyWindowController);
  else if (object == "ViewAdvanced") setCurrentWidget(advanced_);
  else if (object == "ViewSync") setCurrentWidget(sync_);
}

void PreferencesWindow::closeEvent(QCloseEvent* event) {
  mNetworkViewController->savePreferences();
  proxy_->SaveSetting(false);
  event->accept();
  if (closed) closed();
}
