#pragma once
// The network preferences window: the bandwidth pane (NetworkViewController, the daemon preference
// file's throttle keys) and its proxy section (MonitorProxyController, the proxy settings file the
// daemon's web and engine callers read). foundation's ProxyController is the reader; this is the
// editor, hence its own name.
//
// Main thread only.

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "platform/Value.h"

class MonitorProxyController;

class NetworkViewController : public QWidget {
  Q_OBJECT

 public:
  // `preferencePath`: the daemon preference file (key "DeamonPreferencePath").
  explicit NetworkViewController(std::string preferencePath, QWidget* parent = nullptr);

  void loadPrefrences();
  void savePreferences();
  void ResetUIOnAutoPuase(bool on);

  // The controls' actions (also what the signals run).
  void bandwidthThrottleVaclueChange(int value);
  void bandwidthThrottleIdleVaclueChange(int value);
  void bandwidthThrottleCheckBox();
  void autoPase();

  void SetMProxyController(MonitorProxyController* c) { mProxyController = c; }
  MonitorProxyController* proxyController() const { return mProxyController; }

  // After every write of the daemon preference file (the daemon re-reads it when told).
  std::function<void()> preferencesSaved;
  // When set, the daemon writes the file: a save hands it the values instead (true: taken).
  std::function<bool(const platform::Value& values)> storePreferences;

  QSlider* bandwidthThrottingSlider;
  QLineEdit* bandwidthThrottingValue;
  QCheckBox* enableBandwidthThrottingPreferenceButton;
  QCheckBox* mEnableAutopauseCheckbox;
  QSlider* mBandwidthThrottlingIdleSlider;
  QLineEdit* mBandwidthThrottlingIdleValueField;
  QLabel* mMacIsInUseText;
  QLabel* mMacIsNotInUseText;
  QLabel* mPercentage;

 private:
  platform::Value readPreferences(bool* readable) const;
  void setInUse(int value);
  void setIdle(int value);

  std::string preferencePath_;
  MonitorProxyController* mProxyController = nullptr;
  bool loading_ = false;
};

class MonitorProxyController : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* kServerBlank = "Server field cannot be blank";
  static constexpr const char* kPortBlank = "Port field cannot be blank";
  static constexpr const char* kCredentialsBlank = "User name and password cannot be blank";
  static constexpr const char* kNoSystemProxy = "Internet proxy settings are currently disabled.";

  // `settingFilePath`: the proxy settings file; `choicePath`: the choice-file (last click, not saved);
  // `whitelistPath`: the white-listed proxy file removed when no proxy is saved.
  MonitorProxyController(std::string settingFilePath, std::string choicePath, std::string whitelistPath,
                         QWidget* parent = nullptr);

  void loadProxySettings();
  void EnableProxy(int choice);  // 0 no proxy, 1 typed in, 2 from the system settings
  void EnableProxyAuth();
  void GetProxySetting();
  void selectFirstMatrixRow();
  // True when the settings file was written; `closeWindow` asks the window to close afterwards.
  bool SaveSetting(bool closeWindow = false);

  int choice() const;
  std::optional<platform::Value> ProxySetting() const;  // the saved file, none when unreadable

  // The system's proxy ("host", "port") for choice 2: $https_proxy, then $http_proxy (either case).
  static std::optional<std::pair<std::string, std::string>> systemProxy();

  // Called with the alert text for choice 2 with no system proxy; the default shows an alert.
  std::function<void(const std::string&)> showAlert;
  // The window should close (save with tag 111).
  std::function<void()> closeProxySettingsWindow;
  // When set, the daemon writes the settings file (and drops the white-listed proxy file for
  // no proxy): a save hands it the settings instead (true: taken).
  std::function<bool(const platform::Value& settings)> storeSettings;

  QRadioButton* mProxyNone;
  QRadioButton* mProxyManual;
  QRadioButton* mProxySystem;
  QLineEdit* mProxyAddress;
  QLineEdit* mProxyPort;
  QCheckBox* mProxyAuthEnable;
  QLineEdit* mProxyUserName;
  QLineEdit* mProxyPassword;  // echo mode Password: the stored secret is never shown in clear
  QPushButton* getProxySettingsButton;
  QPushButton* mSaveSettingBtn;
  QLabel* mThinClientErrorTextField;

 private:
  void selectChoice(int choice);
  void writeChoiceFile();

  std::string mSettingFilePath;
  std::string choicePath_;
  std::string whitelistPath_;
  platform::Value mProxySettingDict = platform::Value::dictionary();
};

// The window holding both: the bandwidth pane with the proxy section below it.
class ProxyWindowController : public QWidget {
  Q_OBJECT

 public:
  // Paths from the key table ("DeamonPreferencePath", "ProxySetting", "ProxyEnableCheck",
  // "WhitelistedProxySetting").
  explicit ProxyWindowController(QWidget* parent = nullptr);

  NetworkViewController* networkPane() const { return pane_; }
  MonitorProxyController* proxySection() const { return proxy_; }
  // Fills both halves from their files (the proxy choice as saved runs once, as a click would).
  void loadSettings();

  // Closing saves the bandwidth pane and the proxy choice (no close request from that save).
  std::function<void()> windowWillClose;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  NetworkViewController* pane_;
  MonitorProxyController* proxy_;
};
