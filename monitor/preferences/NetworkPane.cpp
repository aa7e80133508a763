#include "monitor/preferences/NetworkPane.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <cstdlib>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "monitor/ui/AlertPaneWindowController.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

using platform::Value;

namespace {

constexpr const char* kAutoPauseKey = "EnableBandwidthThrottleKey";
constexpr const char* kThrottleKey = "BandwidthThrottleKey";
constexpr const char* kInUseKey = "BandwidthThrottleAutoPauseKey";
constexpr const char* kIdleKey = "BandwidthThrottleForIdleKey";

// Files shared with the daemon are group-writable (the group "plomar").
constexpr unsigned kSharedMode = 0660;

// An integer setting, written as a number or as digits; `fallback` otherwise.
int intSetting(const Value& v, int fallback) {
  if (v.isNumber()) return static_cast<int>(v.toInt());
  if (v.isString()) {
    const std::string s = v.toString();
    if (!s.empty() && s.size() < 10 && s.find_first_not_of("0123456789") == std::string::npos) return std::stoi(s);
  }
  return fallback;
}

QSlider* percentSlider() {
  auto* s = new QSlider(Qt::Horizontal);
  s->setRange(1, 100);
  return s;
}

QLineEdit* valueField() {
  auto* f = new QLineEdit;
  f->setReadOnly(true);
  f->setMaximumWidth(50);
  return f;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Bandwidth pane

NetworkViewController::NetworkViewController(std::string preferencePath, QWidget* parent)
    : QWidget(parent), preferencePath_(std::move(preferencePath)) {
  bandwidthThrottingSlider = percentSlider();
  bandwidthThrottingValue = valueField();
  enableBandwidthThrottingPreferenceButton = new QCheckBox(QStringLiteral("Bandwidth throttling"));
  enableBandwidthThrottingPreferenceButton->setChecked(true);
  mEnableAutopauseCheckbox = new QCheckBox(QStringLiteral("Auto-pause"));
  mBandwidthThrottlingIdleSlider = percentSlider();
  mBandwidthThrottlingIdleValueField = valueField();
  mMacIsInUseText = new QLabel(QStringLiteral("Throttle value"));
  mMacIsNotInUseText = new QLabel(QStringLiteral("Mac is not in use"));
  mPercentage = new QLabel(QStringLiteral("%"));
  auto* inUsePercent = new QLabel(QStringLiteral("%"));

  auto* grid = new QFormLayout(this);
  grid->addRow(enableBandwidthThrottingPreferenceButton);
  auto* inUse = new QHBoxLayout;
  inUse->addWidget(bandwidthThrottingSlider);
  inUse->addWidget(bandwidthThrottingValue);
  inUse->addWidget(inUsePercent);
  grid->addRow(mMacIsInUseText, inUse);
  grid->addRow(mEnableAutopauseCheckbox);
  auto* idle = new QHBoxLayout;
  idle->addWidget(mBandwidthThrottlingIdleSlider);
  idle->addWidget(mBandwidthThrottlingIdleValueField);
  idle->addWidget(mPercentage);
  grid->addRow(mMacIsNotInUseText, idle);

  connect(bandwidthThrottingSlider, &QSlider::valueChanged, this, &NetworkViewController::bandwidthThrottleVaclueChange);
  connect(mBandwidthThrottlingIdleSlider, &QSlider::valueChanged, this,
          &NetworkViewController::bandwidthThrottleIdleVaclueChange);
  connect(enableBandwidthThrottingPreferenceButton, &QCheckBox::clicked, this,
          &NetworkViewController::bandwidthThrottleCheckBox);
  connect(mEnableAutopauseCheckbox, &QCheckBox::clicked, this, &NetworkViewController::autoPase);
}

Value NetworkViewController::readPreferences(bool* readable) const {
  std::optional<Value> v = platform::plist::readFile(preferencePath_);
  if (readable) *readable = v && v->isDictionary();
  return v && v->isDictionary() ? *v : Value::dictionary();
}

void NetworkViewController::setInUse(int value) {
  const QSignalBlocker block(bandwidthThrottingSlider);
  bandwidthThrottingSlider->setValue(value);
  bandwidthThrottingValue->setText(QString::number(bandwidthThrottingSlider->value()));
}

void NetworkViewController::setIdle(int value) {
  const QSignalBlocker block(mBandwidthThrottlingIdleSlider);
  mBandwidthThrottlingIdleSlider->setValue(value);
  mBandwidthThrottlingIdleValueField->setText(QString::number(mBandwidthThrottlingIdleSlider->value()));
}

void NetworkViewController::loadPrefrences() {
  bool readable = false;
  const Value prefs = readPreferences(&readable);
  const bool autoPause = prefs[kAutoPauseKey].asBool(false);
  const int throttle = intSetting(prefs[kThrottleKey], 100);
  const int inUse = intSetting(prefs[kInUseKey], 25);
  const int idle = intSetting(prefs[kIdleKey], 100);

  mEnableAutopauseCheckbox->setChecked(autoPause);
  mBandwidthThrottlingIdleSlider->setEnabled(autoPause);
  ResetUIOnAutoPuase(autoPause);
  if (autoPause) {
    setIdle(idle);
    setInUse(inUse);
  } else {
    setIdle(bandwidthThrottingSlider->value());
    setInUse(throttle);
  }
  // The daemon's readers take these same defaults from a missing file.
  if (!readable && !storePreferences) {
    Value defaults = Value::dictionary(
        {{kAutoPauseKey, autoPause}, {kThrottleKey, throttle}, {kInUseKey, inUse}, {kIdleKey, idle}});
    platform::plist::writeFile(preferencePath_, defaults, platform::plist::Format::Xml, kSharedMode);
  }
}

void NetworkViewController::savePreferences() {
  Value changes = Value::dictionary();
  const bool autoPause = mEnableAutopauseCheckbox->isChecked();
  changes.set(kAutoPauseKey, autoPause);
  if (autoPause) {
    changes.set(kIdleKey, mBandwidthThrottlingIdleSlider->value());
    changes.set(kInUseKey, bandwidthThrottingValue->text().toInt());
  } else {
    changes.set(kThrottleKey, bandwidthThrottingValue->text().toInt());
  }
  if (storePreferences) {
    if (storePreferences(changes) && preferencesSaved) preferencesSaved();
    return;
  }
  Value prefs = readPreferences(nullptr);
  for (const auto& [key, value] : changes.asDictionary()) prefs.set(key, value);
  if (platform::plist::writeFile(preferencePath_, prefs, platform::plist::Format::Xml, kSharedMode) && preferencesSaved)
    preferencesSaved();
}

void NetworkViewController::ResetUIOnAutoPuase(bool on) {
  mMacIsInUseText->setText(on ? QStringLiteral("Mac is in use") : QStringLiteral("Throttle value"));
  for (QWidget* w : std::initializer_list<QWidget*>{mBandwidthThrottlingIdleSlider, mBandwidthThrottlingIdleValueField,
                                                    mMacIsNotInUseText, mPercentage})
    w->setVisible(on);
  mBandwidthThrottlingIdleSlider->setEnabled(on);
}

void NetworkViewController::bandwidthThrottleVaclueChange(int value) {
  setInUse(value);
  if (!mEnableAutopauseCheckbox->isChecked()) setIdle(value);
  savePreferences();
}

void NetworkViewController::bandwidthThrottleIdleVaclueChange(int value) {
  setIdle(value);
  savePreferences();
}

void NetworkViewController::bandwidthThrottleCheckBox() {
  bandwidthThrottingSlider->setEnabled(enableBandwidthThrottingPreferenceButton->isChecked());
  savePreferences();
}

void NetworkViewController::autoPase() {
  const bool on = mEnableAutopauseCheckbox->isChecked();
  mBandwidthThrottlingIdleSlider->setEnabled(on);
  const Value prefs = readPreferences(nullptr);
  if (on) {
    setIdle(intSetting(prefs[kIdleKey], 100));
    setInUse(intSetting(prefs[kInUseKey], 25));
  } else {
    setInUse(intSetting(prefs[kThrottleKey], 100));
  }
  ResetUIOnAutoPuase(on);
  savePreferences();
}

// ---------------------------------------------------------------------------------------------
// Proxy section

MonitorProxyController::MonitorProxyController(std::string settingFilePath, std::string choicePath,
                                               std::string whitelistPath, QWidget* parent)
    : QWidget(parent),
      mSettingFilePath(std::move(settingFilePath)),
      choicePath_(std::move(choicePath)),
      whitelistPath_(std::move(whitelistPath)) {
  mProxyNone = new QRadioButton(QStringLiteral("No proxy"));
  mProxyManual = new QRadioButton(QStringLiteral("Manual proxy configuration"));
  mProxySystem = new QRadioButton(QStringLiteral("Use system proxy settings"));
  auto* group = new QButtonGroup(this);
  group->addButton(mProxyNone, 0);
  group->addButton(mProxyManual, 1);
  group->addButton(mProxySystem, 2);
  mProxyAddress = new QLineEdit;
  mProxyPort = new QLineEdit;
  mProxyPort->setMaxLength(5);
  mProxyAuthEnable = new QCheckBox(QStringLiteral("Proxy server requires authentication"));
  mProxyUserName = new QLineEdit;
  mProxyPassword = new QLineEdit;
  mProxyPassword->setEchoMode(QLineEdit::Password);
  getProxySettingsButton = new QPushButton(QStringLiteral("Get proxy settings"));
  mSaveSettingBtn = new QPushButton(QStringLiteral("OK"));
  mThinClientErrorTextField = new QLabel;
  mThinClientErrorTextField->setStyleSheet(QStringLiteral("color: #c00000"));

  auto* box = new QGroupBox(QStringLiteral("Proxy settings"));
  auto* form = new QFormLayout(box);
  form->addRow(mProxyNone);
  form->addRow(mProxyManual);
  form->addRow(mProxySystem);
  form->addRow(QStringLiteral("Server"), mProxyAddress);
  form->addRow(QStringLiteral("Port"), mProxyPort);
  form->addRow(mProxyAuthEnable);
  form->addRow(QStringLiteral("User name"), mProxyUserName);
  form->addRow(QStringLiteral("Password"), mProxyPassword);
  form->addRow(mThinClientErrorTextField);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(getProxySettingsButton);
  buttons->addStretch();
  buttons->addWidget(mSaveSettingBtn);
  form->addRow(buttons);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(box);

  showAlert = [](const std::string& message) {
    AlertPaneWindowController alert(std::string("OK"), std::nullopt, std::nullopt);
    alert.displayMessage(message, HVLocalizedString("ApplicationFullName"), true);
  };
  connect(group, &QButtonGroup::idClicked, this, &MonitorProxyController::EnableProxy);
  connect(mProxyAuthEnable, &QCheckBox::clicked, this, &MonitorProxyController::EnableProxyAuth);
  connect(getProxySettingsButton, &QPushButton::clicked, this, &MonitorProxyController::GetProxySetting);
  connect(mSaveSettingBtn, &QPushButton::clicked, this, [this] { SaveSetting(true); });
}

std::optional<Value> MonitorProxyController::ProxySetting() const {
  std::optional<Value> v = platform::plist::readFile(mSettingFilePath);
  if (!v || !v->isDictionary()) return std::nullopt;
  return v;
}

int MonitorProxyController::choice() const {
  if (mProxyManual->isChecked()) return 1;
  if (mProxySystem->isChecked()) return 2;
  return 0;
}

void MonitorProxyController::selectChoice(int c) {
  (c == 1 ? mProxyManual : c == 2 ? mProxySystem : mProxyNone)->setChecked(true);
}

void MonitorProxyController::loadProxySettings() {
  const Value s = ProxySetting().value_or(Value::dictionary());
  if (s.contains("ProxyEnable")) selectChoice(static_cast<int>(s["ProxyEnable"].toInt()));
  if (s.contains("ProxyAuthEnable")) mProxyAuthEnable->setChecked(s["ProxyAuthEnable"].toInt() != 0);
  const int c = choice();
  mProxyUserName->setEnabled(mProxyAuthEnable->isChecked() && c != 0);
  mProxyPassword->setEnabled(mProxyAuthEnable->isChecked() && c != 0);
  mProxyAddress->setEnabled(c != 0);
  mProxyPort->setEnabled(c != 0);
  mProxyAuthEnable->setEnabled(c != 0);
  if (s.size() > 0) {
    if (s.contains("ProxyAddress") && s.contains("ProxyPort")) {
      mProxyAddress->setText(QString::fromStdString(s["ProxyAddress"].toString()));
      mProxyPort->setText(QString::fromStdString(s["ProxyPort"].toString()));
    }
    if (s.contains("ProxyUserName") && s.contains("ProxyPassword")) {
      mProxyUserName->setText(QString::fromStdString(s["ProxyUserName"].toString()));
      mProxyPassword->setText(
          QString::fromStdString(NSStringHalvernExtension::decryptedString(s["ProxyPassword"].toString())));
    }
  }
  mThinClientErrorTextField->clear();
}

void MonitorProxyController::writeChoiceFile() {
  platform::fileio::createDirectories(platform::text::deletingLastPathComponent(choicePath_), 0700);
  platform::plist::writeFile(choicePath_, mProxySettingDict, platform::plist::Format::Xml, 0600);
}

void MonitorProxyController::EnableProxy(int c) {
  selectChoice(c);
  if (c == 2) {
    GetProxySetting();
  } else {
    if (c == 0) {
      mProxyAuthEnable->setChecked(false);
      for (QLineEdit* f : {mProxyUserName, mProxyPassword, mProxyAddress, mProxyPort}) f->clear();
      mThinClientErrorTextField->clear();
    }
    mProxyAddress->setFocus();
    mProxyAddress->setEnabled(c == 1);
    mProxyPort->setEnabled(c == 1);
    mProxyAuthEnable->setEnabled(c == 1);
    mProxyUserName->setEnabled(c == 1 && mProxyAuthEnable->isChecked());
    mProxyPassword->setEnabled(c == 1 && mProxyAuthEnable->isChecked());
    getProxySettingsButton->setEnabled(c == 1);
  }
  if (c == 1) mSaveSettingBtn->setEnabled(true);
  mProxySettingDict.set("ProxyEnable", std::to_string(c));
  if (std::optional<Value> saved = ProxySetting(); saved && saved->contains("ProxyAuthEnable"))
    mProxySettingDict.set("ProxyAuthEnable", std::to_string((*saved)["ProxyAuthEnable"].toInt()));
  writeChoiceFile();
}

void MonitorProxyController::EnableProxyAuth() {
  const bool on = mProxyAuthEnable->isChecked();
  mProxySettingDict.set("ProxyAuthEnable", on ? "1" : "0");
  writeChoiceFile();
  mProxyUserName->setFocus();
  mProxyUserName->setEnabled(on);
  mProxyPassword->setEnabled(on);
}

std::optional<std::pair<std::string, std::string>> MonitorProxyController::systemProxy() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    QString text = QString::fromLocal8Bit(value);
    if (!text.contains(QStringLiteral("://"))) text.prepend(QStringLiteral("http://"));
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) continue;
    const int port = url.port(url.scheme() == QStringLiteral("https") ? 443 : 80);
    return std::make_pair(url.host().toStdString(), std::to_string(port));
  }
  return std::nullopt;
}

void MonitorProxyController::GetProxySetting() {
  if (auto proxy = systemProxy()) {
    mProxyAddress->setText(QString::fromStdString(proxy->first));
    mProxyPort->setText(QString::fromStdString(proxy->second));
    mProxyAddress->setEnabled(true);
    mProxyPort->setEnabled(true);
    mProxyAuthEnable->setEnabled(true);
    mProxyUserName->setEnabled(mProxyAuthEnable->isChecked());
    mProxyPassword->setEnabled(mProxyAuthEnable->isChecked());
    return;
  }
  mProxyAddress->clear();
  mProxyPort->clear();
  if (showAlert) showAlert(kNoSystemProxy);
  QTimer::singleShot(0, this, &MonitorProxyController::selectFirstMatrixRow);
}

void MonitorProxyController::selectFirstMatrixRow() {
  if (std::optional<Value> saved = ProxySetting();
      saved && ((*saved)["ProxyEnable"].toInt() != 0 || (*saved)["ProxyAuthEnable"].toInt() != 0)) {
    const Value none = Value::dictionary({{"ProxyEnable", 0}, {"ProxyAuthEnable", 0}});
    if (storeSettings) storeSettings(none);
    else platform::plist::writeFile(mSettingFilePath, none, platform::plist::Format::Xml, kSharedMode);
  }
  EnableProxy(0);
}

bool MonitorProxyController::SaveSetting(bool closeWindow) {
  const std::optional<Value> choiceFile = platform::plist::readFile(choicePath_);
  if (!choiceFile || !choiceFile->isDictionary()) return false;
  const int c = intSetting((*choiceFile)["ProxyEnable"], 0);
  const int auth = intSetting((*choiceFile)["ProxyAuthEnable"], 0);
  if (c == 0 && !storeSettings) platform::fileio::removeFile(whitelistPath_);
  const QString address = mProxyAddress->text().trimmed();
  const QString port = mProxyPort->text().trimmed();
  if (c != 0) {
    if (address.isEmpty()) {
      mThinClientErrorTextField->setText(QString::fromUtf8(kServerBlank));
      mProxyAddress->setFocus();
      return false;
    }
    if (port.isEmpty()) {
      mThinClientErrorTextField->setText(QString::fromUtf8(kPortBlank));
      mProxyPort->setFocus();
      return false;
    }
    // Authentication without credentials would save a proxy that can only fail: say so and stay.
    if (auth != 0 && (mProxyUserName->text().isEmpty() || mProxyPassword->text().isEmpty())) {
      mThinClientErrorTextField->setText(QString::fromUtf8(kCredentialsBlank));
      (mProxyUserName->text().isEmpty() ? mProxyUserName : mProxyPassword)->setFocus();
      return false;
    }
  }
  Value dict = Value::dictionary();
  if (c == 1 || c == 2) {
    dict.set("ProxyAddress", address.toStdString());
    dict.set("ProxyPort", port.toStdString());
    if (mProxyAuthEnable->isChecked()) {
      std::optional<std::string> scrambled = NSStringHalvernExtension::encryptedString(mProxyPassword->text().toStdString());
      if (!scrambled) {
        mThinClientErrorTextField->setText(QStringLiteral("The password cannot be stored"));
        return false;
      }
      dict.set("ProxyUserName", mProxyUserName->text().toStdString());
      dict.set("ProxyPassword", *scrambled);
    }
  }
  dict.set("ProxyEnable", c);
  dict.set("ProxyAuthEnable", auth);
  if (storeSettings ? !storeSettings(dict)
                    : !platform::plist::writeFile(mSettingFilePath, dict, platform::plist::Format::Xml, kSharedMode))
    return false;
  mThinClientErrorTextField->clear();
  if (closeWindow && closeProxySettingsWindow) closeProxySettingsWindow();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Window

ProxyWindowController::ProxyWindowController(QWidget* parent) : QWidget(parent, Qt::Window) {
  setWindowTitle(QStringLiteral("Network"));
  const auto path = [](const char* key) { return platform::text::standardizePath(HVLocalizedString(key)); };
  pane_ = new NetworkViewController(path("DeamonPreferencePath"), this);
  proxy_ = new MonitorProxyController(path("ProxySetting"), path("ProxyEnableCheck"), path("WhitelistedProxySetting"),
                                      this);
  pane_->SetMProxyController(proxy_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(pane_);
  layout->addWidget(proxy_);
  proxy_->closeProxySettingsWindow = [this] { close(); };
}

void ProxyWindowController::loadSettings() {
  pane_->loadPrefrences();
  proxy_->loadProxySettings();
  proxy_->EnableProxy(proxy_->choice());
}

void ProxyWindowController::closeEvent(QCloseEvent* event) {
  pane_->savePreferences();
  proxy_->SaveSetting(false);
  if (windowWillClose) windowWillClose();
  event->accept();
}
