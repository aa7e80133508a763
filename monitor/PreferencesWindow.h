#pragma once
// The monitor's preferences window: one tab per pane (network and proxy, exclusion). The panes
// work on their files; the owner is told what the daemon must hear about.
//
// Main thread only.

#include <QTabWidget>

#include <functional>
#include <string>

class NetworkViewController;
class MonitorProxyController;
class ExcludeViewController;

class PreferencesWindow : public QTabWidget {
  Q_OBJECT

 public:
  // `home`: the profile's home (the exclusion settings file); `serviceUser`: the account's user name.
  PreferencesWindow(const std::string& home, const std::string& serviceUser, QWidget* parent = nullptr);

  // Shows the pane an object names ("ViewExclude", "ViewNetwork"; others keep the current tab).
  void showPane(const std::string& object);

  NetworkViewController* networkPane() const { return network_; }
  MonitorProxyController* proxySection() const { return proxy_; }
  ExcludeViewController* exclusionPane() const { return exclude_; }

  std::function<void()> bandwidthChanged;
  std::function<void()> exclusionChanged;

 protected:
  // Closing saves the bandwidth pane and the proxy choice.
  void closeEvent(QCloseEvent* event) override;

 private:
  NetworkViewController* network_;
  MonitorProxyController* proxy_;
  ExcludeViewController* exclude_;
  QWidget* networkTab_;
};
