#include "foundation/http/ProxyController.h"

#include <gtest/gtest.h>

#include "foundation/text/NSStringHalvernExtension.h"
#include "platform/PropertyList.h"
#include "testing/TempKeyTable.h"
#include "testing/TinyProxy.h"

namespace {

TEST(ProxyController, ProxyArgumentForms) {
  struct Case {
    const char* user;
    const char* password;
    const char* address;
    const char* port;
    const char* argument;
  };
  const Case cases[] = {
      {"", "", "", "", "--proxy="},
      {"", "", "10.0.0.5", "8080", "--proxy=:@10.0.0.5:8080"},
      {"bob", "pw", "10.0.0.5", "8080", "--proxy=bob:pw@10.0.0.5:8080"},
      {"bob", "pw", "", "", "--proxy=bob:pw@:"},
  };
  for (const Case& c : cases) {
    ProxyController controller = ProxyController::initWithProxySettingFilePath("/nonexistent");
    controller.setUserName(c.user);
    controller.setPassword(c.password);
    controller.setIpaddress(c.address);
    controller.setPort(c.port);
    EXPECT_EQ(controller.proxyArgument(), c.argument);
  }
}

TEST(ProxyController, MaskedArgumentHidesOnlyThePassword) {
  EXPECT_EQ(ProxyController::maskedProxyArgument("--proxy=bob:pw@10.0.0.5:8080"), "--proxy=bob:****@10.0.0.5:8080");
  EXPECT_EQ(ProxyController::maskedProxyArgument("--proxy=bob:p@w@10.0.0.5:8080"), "--proxy=bob:****@10.0.0.5:8080");
  EXPECT_EQ(ProxyController::maskedProxyArgument("--proxy=:@10.0.0.5:8080"), "--proxy=:@10.0.0.5:8080");
  EXPECT_EQ(ProxyController::maskedProxyArgument("--proxy="), "--proxy=");
}

TEST(ProxyController, FillsItsDataFromTheSettingsFile) {
  plomartest::TempKeyTable keys;
  const std::string path = keys.value("ProxySetting");
  struct Case {
    int enable;
    int auth;
    const char* address;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {0, 1, "", "", ""},
      {1, 0, "proxy.lan", "", ""},
      {2, 1, "proxy.lan", "carol", "pässword"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.enable * 10 + c.auth);
    ASSERT_TRUE(plomartest::writeProxySettingsFile(path, c.enable, "proxy.lan", "3128", c.auth, "carol", "pässword"));
    const ProxyController controller = ProxyController::initWithProxyDetailsFilePath(path);
    EXPECT_EQ(controller.proxyData().ipaddress(), c.address);
    EXPECT_EQ(controller.proxyData().port(), c.enable ? "3128" : "");
    EXPECT_EQ(controller.proxyData().userName(), c.user);
    EXPECT_EQ(controller.proxyData().password(), c.password);
  }
  EXPECT_EQ(ProxyController::initWithProxyDetailsFilePath(path).proxyArgument(), "--proxy=carol:pässword@proxy.lan:3128");

  const ProxyController missing = ProxyController::initWithProxyDetailsFilePath(keys.path("none.plist"));
  EXPECT_EQ(missing.proxyArgument(), "--proxy=");
  EXPECT_FALSE(missing.ProxySetting());

  // ProxySetting reads the file afresh; the settings-only form keeps the path and nothing else.
  ProxyController settingsOnly = ProxyController::initWithProxySettingFilePath(path);
  EXPECT_EQ(settingsOnly.proxyArgument(), "--proxy=");
  plomartest::writeProxySettingsFile(path, 1, "other.lan", "8080");
  ASSERT_TRUE(settingsOnly.ProxySetting());
  EXPECT_EQ((*settingsOnly.ProxySetting())["ProxyAddress"].asString(), "other.lan");
}

TEST(ProxyController, ApplicationNameComesFromTheKeyTable) {
  plomartest::TempKeyTable keys;
  EXPECT_EQ(ProxyController::applicationName(), keys.value("ApplicationName"));
  keys.set("ApplicationName", "Nubero");
  EXPECT_TRUE(ProxyController::isNuberoApplication());
}

}  // namespace
