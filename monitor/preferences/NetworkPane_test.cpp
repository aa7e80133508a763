// The network window on the real files: the daemon preference file's throttle keys, the proxy
// settings file (read back by the daemon's readers) and the choice file. Offscreen.
#include "monitor/preferences/NetworkPane.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/http/DomainResponseHandler.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/ProxyController.h"
#include "foundation/http/URLTransfer.h"
#include "logging/BackupSummaryPost.h"
#include "logging/ClientOnlineLogController.h"
#include "testing/monitor/MonitorTestSupport.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/FixtureHttpsServer.h"
#include "testing/TinyProxy.h"

using platform::Value;

namespace {

class NetworkPaneTest : public ::testing::Test {
 protected:
  NetworkPaneTest() {
    prefs_ = files_.path("DeamonPreferencePath");
    proxyFile_ = files_.path("ProxySetting");
    whitelist_ = files_.path("WhitelistedProxySetting");
    platform::fileio::createDirectories(platform::text::deletingLastPathComponent(prefs_), 0755);
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"}) ::unsetenv(name);
  }
  ~NetworkPaneTest() override { ::unsetenv("https_proxy"); }

  std::unique_ptr<ProxyWindowController> open() {
    auto w = std::make_unique<ProxyWindowController>();
    w->proxySection()->showAlert = [this](const std::string& m) { alerts_.push_back(m); };
    w->loadSettings();
    return w;
  }
  Value read(const std::string& path) const { return platform::plist::readFile(path).value_or(Value()); }

  monitortest::MonitorFiles files_;
  std::string prefs_, proxyFile_, whitelist_;
  std::vector<std::string> alerts_;
};

TEST_F(NetworkPaneTest, AFirstOpeningWritesTheDefaultsAndEachSliderChangeIsSavedUnderItsKey) {
  auto w = open();
  NetworkViewController& pane = *w->networkPane();
  Value p = read(prefs_);
  EXPECT_EQ(p["BandwidthThrottleKey"].toInt(), 100);
  EXPECT_EQ(p["BandwidthThrottleAutoPauseKey"].toInt(), 25);
  EXPECT_EQ(p["BandwidthThrottleForIdleKey"].toInt(), 100);
  EXPECT_FALSE(p["EnableBandwidthThrottleKey"].asBool(true));
  EXPECT_FALSE(pane.mBandwidthThrottlingIdleSlider->isVisibleTo(&pane));

  // Auto-pause off: the hidden idle slider follows the in-use one; keys of others stay.
  p.set("SKeyL", false);
  ASSERT_TRUE(platform::plist::writeFile(prefs_, p));
  pane.bandwidthThrottingSlider->setValue(40);
  p = read(prefs_);
  EXPECT_EQ(p["BandwidthThrottleKey"].toInt(), 40);
  EXPECT_EQ(pane.mBandwidthThrottlingIdleSlider->value(), 40);
  EXPECT_TRUE(p.contains("SKeyL"));

  // Auto-pause on shows the file's two values and saves the in-use one under its own key.
  pane.mEnableAutopauseCheckbox->click();
  EXPECT_EQ(pane.bandwidthThrottingValue->text(), "25");
  EXPECT_EQ(pane.mBandwidthThrottlingIdleValueField->text(), "100");
  EXPECT_EQ(pane.mMacIsInUseText->text(), "Mac is in use");
  pane.bandwidthThrottingSlider->setValue(30);
  pane.mBandwidthThrottlingIdleSlider->setValue(70);
  p = read(prefs_);
  EXPECT_TRUE(p["EnableBandwidthThrottleKey"].asBool(false));
  EXPECT_EQ(p["BandwidthThrottleAutoPauseKey"].toInt(), 30);
  EXPECT_EQ(p["BandwidthThrottleForIdleKey"].toInt(), 70);
  EXPECT_EQ(p["BandwidthThrottleKey"].toInt(), 40);
  w->show();
  monitortest::saveScreenshot(*w, "network-pane-auto-pause");

  // A reopening shows what was saved.
  auto again = open();
  EXPECT_EQ(again->networkPane()->bandwidthThrottingSlider->value(), 30);
  EXPECT_EQ(again->networkPane()->mBandwidthThrottlingIdleSlider->value(), 70);
}

TEST_F(NetworkPaneTest, SavingValidatesTheFieldsAndStoresThePasswordOnlyInTheDaemonsScramble) {
  const std::string before = "<?xml version=\"1.0\"?><plist><dict><key>ProxyEnable</key><integer>0</integer></dict></plist>";
  files_.write(proxyFile_, before);
  auto w = open();
  MonitorProxyController& s = *w->proxySection();
  s.mProxyManual->click();
  ASSERT_TRUE(s.mProxyAddress->isEnabled());
  bool closed = false;
  s.closeProxySettingsWindow = [&] { closed = true; };

  struct Case {
    const char* address;
    const char* port;
    bool auth;
    const char* user;
    const char* password;
    const char* message;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", "3128", false, "", "", MonitorProxyController::kServerBlank},
           {"127.0.0.1", "", false, "", "", MonitorProxyController::kPortBlank},
           {"127.0.0.1", "3128", true, "", "pw", MonitorProxyController::kCredentialsBlank},
           {"127.0.0.1", "3128", true, "alice", "", MonitorProxyController::kCredentialsBlank},
       }) {
    SCOPED_TRACE(c.message);
    s.mProxyAddress->setText(c.address);
    s.mProxyPort->setText(c.port);
    if (s.mProxyAuthEnable->isChecked() != c.auth) s.mProxyAuthEnable->click();
    s.mProxyUserName->setText(c.user);
    s.mProxyPassword->setText(c.password);
    EXPECT_FALSE(s.SaveSetting(true));
    EXPECT_EQ(s.mThinClientErrorTextField->text().toStdString(), c.message);
    EXPECT_EQ(files_.read(proxyFile_), before);
    EXPECT_FALSE(closed);
  }

  const std::string secret = "s3cret-Pw & <x>";
  s.mProxyUserName->setText("alice");
  s.mProxyPassword->setText(QString::fromStdString(secret));
  ASSERT_TRUE(s.SaveSetting(true));
  EXPECT_TRUE(closed);
  EXPECT_TRUE(s.mThinClientErrorTextField->text().isEmpty());
  const std::string bytes = files_.read(proxyFile_);
  EXPECT_EQ(bytes.find("s3cret"), std::string::npos);
  Value saved = read(proxyFile_);
  EXPECT_EQ(saved["ProxyEnable"].toInt(), 1);
  EXPECT_EQ(saved["ProxyAuthEnable"].toInt(), 1);
  EXPECT_EQ(saved["ProxyPort"].toString(), "3128");
  EXPECT_EQ(NSStringHalvernExtension::decryptedString(saved["ProxyPassword"].toString()), secret);
  // The daemon's reader takes it back as it was typed.
  const ProxyController reader = ProxyController::initWithProxyDetailsFilePath(proxyFile_);
  EXPECT_EQ(reader.proxyData().password(), secret);
  EXPECT_EQ(reader.proxyData().userName(), "alice");

  // Reopened, the password is there but never drawn in clear.
  auto again = open();
  MonitorProxyController& r = *again->proxySection();
  EXPECT_EQ(r.mProxyPassword->echoMode(), QLineEdit::Password);
  EXPECT_EQ(r.mProxyPassword->text().toStdString(), secret);
  EXPECT_EQ(r.mProxyPassword->displayText().toStdString().find("s3cret"), std::string::npos);
  again->show();
  monitortest::saveScreenshot(*again, "network-pane-proxy-typed-in");

  // Authentication off drops the stored credentials.
  r.mProxyAuthEnable->click();
  ASSERT_TRUE(r.SaveSetting());
  saved = read(proxyFile_);
  EXPECT_FALSE(saved.contains("ProxyUserName"));
  EXPECT_FALSE(saved.contains("ProxyPassword"));
  EXPECT_EQ(saved["ProxyAuthEnable"].toInt(), 0);

  // No proxy: the two choice keys only, and the white-listed proxy is forgotten.
  files_.write(whitelist_, "<plist><dict/></plist>");
  r.mProxyNone->click();
  EXPECT_TRUE(r.mProxyAddress->text().isEmpty());
  ASSERT_TRUE(r.SaveSetting());
  saved = read(proxyFile_);
  EXPECT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved["ProxyEnable"].toInt(), 0);
  EXPECT_FALSE(platform::fileio::exists(whitelist_));
}

TEST_F(NetworkPaneTest, TheSystemsProxyFillsTheThirdChoiceAndItsAbsenceFallsBackToNoProxy) {
  ::setenv("https_proxy", "http://10.1.2.3:3128/", 1);
  auto w = open();
  MonitorProxyController& s = *w->proxySection();
  s.mProxySystem->click();
  EXPECT_EQ(s.mProxyAddress->text(), "10.1.2.3");
  EXPECT_EQ(s.mProxyPort->text(), "3128");
  ASSERT_TRUE(s.SaveSetting());
  EXPECT_EQ(read(proxyFile_)["ProxyEnable"].toInt(), 2);
  // The monitor's own engine runs take the system proxy too.
  EXPECT_EQ(ProxyController::initWithProxyDetailsFilePath(proxyFile_).proxyArgument(), "--proxy=:@10.1.2.3:3128");

  ::unsetenv("https_proxy");
  s.mProxySystem->click();
  ASSERT_EQ(alerts_, std::vector<std::string>{MonitorProxyController::kNoSystemProxy});
  monitortest::drainEvents();
  EXPECT_TRUE(s.mProxyNone->isChecked());
  const Value saved = read(proxyFile_);
  EXPECT_EQ(saved["ProxyEnable"].toInt(), 0);
  EXPECT_EQ(saved["ProxyAuthEnable"].toInt(), 0);
}

// What the pane saves carries the daemon's next web request through a real authenticating proxy.
TEST_F(NetworkPaneTest, AProxySavedInThePaneCarriesTheNextWebRequestThroughTheProxy) {
  plomartest::FixtureHttpsServer server;
  URLTransfer::setExtraCABundleFile(server.caFile());
  URLTransfer::setTimeoutOverrideForTesting(std::chrono::seconds(10));
  files_.table().set(BackupSummaryPost::kWebHostKey, "https://" + server.hostPort() + "/");
  plomartest::TinyProxy proxy({{{"alice", "s3cret-Pw"}}, {server.port()}});

  auto w = open();
  MonitorProxyController& s = *w->proxySection();
  s.mProxyManual->click();
  s.mProxyAddress->setText(QString::fromStdString(proxy.address()));
  s.mProxyPort->setText(QString::number(proxy.port()));
  s.mProxyAuthEnable->click();
  s.mProxyUserName->setText("alice");
  s.mProxyPassword->setText("s3cret-Pw");
  ASSERT_TRUE(s.SaveSetting(true));
  Value listed = Value::dictionary({{"ProxyAddress", proxy.address()}, {"ProxyPort", std::to_string(proxy.port())}});
  ASSERT_TRUE(DomainResponseHandler::writeProxySettingsIntoPlistFile("WhitelistedProxySetting", listed));

  ClientOnlineLogController client;
  EXPECT_TRUE(client.sendDashboardInfoforUser("anna", "pw", 1, "Success", "Backup", "1 GB/2 GB", "03/07/2026 14:05:09",
                                              "Anna's PC", 1, 1, 0, 0));
  EXPECT_GE(proxy.connectRequests(), 1u);
  EXPECT_EQ(server.requests("/cgi-bin/nubero_backup_summary.cgi").size(), 1u);
  URLTransfer::setExtraCABundleFile(std::nullopt);
  URLTransfer::setTimeoutOverrideForTesting(std::nullopt);
}

}  // namespace
