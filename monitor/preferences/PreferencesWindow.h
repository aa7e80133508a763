#pragma once
// The monitor's preferences window: one tab per pane (network and proxy, exclusion, advanced,
// sync folder). The panes
// work on their files; the owner is told what the daemon must hear about.
//
// Main thread only.

#include <QTabWidget>

#include <functional>
#include <string>

#include "platform/Value.h"

class NetworkViewController;
class ProxyWindowController;
class MonitorProxyController;
class ExcludeViewController;
class AdvanceViewController;
class SyncViewController;

class PreferencesWindow : public QTabWidget {
  Q_OBJECT

 public:
  // `home`: the profile's home (the exclusion settings file); `serviceUser`: the account's user name.
  // `toDaemon`, when given, takes the network pane's writes ("BandwidthSettings" or
  // "ProxySettings" with their values) from the first load on: those files are root's.
  using DaemonWrite = std::function<bool(const char* what, const platform::Value& values)>;
  PreferencesWindow(const std::string& home, const std::string& serviceUser, bool qarnAccount,
                    const std::string& planType, QWidget* parent = nullptr, DaemonWrite toDaemon = {});

  // Shows the pane an object names ("ViewExclude", "ViewNetwork", "ViewAdvanced", "ViewSync";
  // others keep the current tab).
  void showPane(const std::string& object);

  NetworkViewController* networkPane() const { return mNetworkViewController; }
  MonitorProxyController* proxySection() const { return proxy_; }
  ExcludeViewController* exclusionPane() const { return exclude_; }
  AdvanceViewController* advancedPane() const { return advanced_; }
  SyncViewController* syncPane() const { return sync_; }

  std::function<void()> bandwidthChanged;
  std::function<void()> exclusionChanged;
  // After the panes saved on closing (the owner applies launch at login again).
  std::function<void()> closed;

 protected:
  // Closing saves the bandwidth pane and the proxy choice, then tells `closed`.
  void closeEvent(QCloseEvent* event) override;

 private:
  NetworkViewController* mNetworkViewController;
  MonitorProxyController* proxy_;
  ExcludeViewController* exclude_;
  AdvanceViewController* advanced_;
  SyncViewController* sync_;
  ProxyWindowController* proxyWindowController;  // the network tab: bandwidth pane and proxy section
};
