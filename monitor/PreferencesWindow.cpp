/*
 * Builds the preferences tabs, passes the panes' change reports on to the owner's callbacks, and
 * saves the network settings on closing.
 */
#include "monitor/PreferencesWindow.h"

#include <QCloseEvent>

#include "foundation/HVLocalizedString.h"
#include "monitor/ExclusionPane.h"
#include "monitor/NetworkPane.h"
#include "platform/Text.h"

PreferencesWindow::PreferencesWindow(const std::string& home, const std::string& serviceUser, QWidget* parent)
    : QTabWidget(parent) {
  setWindowTitle(QString::fromStdString(HVLocalizedString("ApplicationFullName")) + QStringLiteral(" Preferences"));
  auto* network = new ProxyWindowController;
  // setCurrentWidget finds a tab by the widget given to addTab, so showPane needs this page, not
  // network_.
  networkTab_ = network;
  network_ = network->networkPane();
  proxy_ = network->proxySection();
  exclude_ = new ExcludeViewController(platform::text::format(HVLocalizedString("ApplicationUserDefault"), {home}),
                                       serviceUser);
  addTab(network, QStringLiteral("Network"));
  addTab(exclude_, QStringLiteral("Exclude"));
  network_->preferencesSaved = [this] {
    if (bandwidthChanged) bandwidthChanged();
  };
  exclude_->post = [this](const std::string&, const platform::Value&) {
    if (exclusionChanged) exclusionChanged();
  };
  // close() runs closeEvent, so closing from the proxy section saves the bandwidth too.
  proxy_->closeProxySettingsWindow = [this] { close(); };
  // The owner can set its callbacks only after construction, so a change reported during loading
  // reaches nobody.
  network->loadSettings();
  exclude_->loadExcludeSet();
}

void PreferencesWindow::showPane(const std::string& object) {
  if (object == "ViewExclude") setCurrentWidget(exclude_);
  else if (object == "ViewNetwork") setCurrentWidget(networkTab_);
}

void PreferencesWindow::closeEvent(QCloseEvent* event) {
  // Both saves run before the event is accepted; nothing here cancels the close.
  network_->savePreferences();
  proxy_->SaveSetting(false);
  event->accept();
}
