/*
 * Loads the proxy settings file into a ProxyData and formats that as the engine's "--proxy="
 * option, with a masked form for traces. The values are copied once by
 * initWithProxyDetailsFilePath, while ProxySetting reads the file again at each call, so the two
 * can differ once the file changes. Values set through the setters show in proxyArgument but are
 * not written to the file.
 */
#include "foundation/http/ProxyController.h"

#include "foundation/text/HVLocalizedString.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

void ProxyData::clearProxyData() {
  mUserName.reset();
  mPassword.reset();
  mIpaddress.reset();
  mPort.reset();
}

ProxyController ProxyController::initWithProxyDetailsFilePath(const std::string& path) {
  ProxyController controller(path);
  ProxyData& data = controller.mProxyData;
  // The fields are emptied first so that both early returns below leave a controller whose
  // proxyArgument is "--proxy=".
  data.setUserName("");
  data.setPassword("");
  data.setIpaddress("");
  data.setPort("");
  const std::optional<platform::Value> settings = controller.ProxySetting();
  if (!settings) return controller;
  const std::int64_t enabled = (*settings)[kProxyEnableKey].toInt();
  if (enabled != 1 && enabled != 2) return controller;
  data.setIpaddress((*settings)[kProxyAddressKey].toString());
  data.setPort((*settings)[kProxyPortKey].toString());
  // With authentication off the stored name and password are left out, so proxyArgument takes its
  // form without a user, such as "--proxy=:@host:8080".
  if ((*settings)[kProxyAuthEnableKey].toInt() == 1) {
    data.setUserName((*settings)[kProxyUserNameKey].toString());
    data.setPassword(NSStringHalvernExtension::decryptedString((*settings)[kProxyPasswordKey].toString()));
  }
  return controller;
}

ProxyController ProxyController::initWithProxySettingFilePath(const std::string& path) { return ProxyController(path); }

std::optional<platform::Value> ProxyController::ProxySetting() const {
  std::optional<platform::Value> settings = platform::plist::readFile(platform::text::standardizePath(mSettingFilePath));
  if (!settings || !settings->isDictionary()) return std::nullopt;
  return settings;
}

std::string ProxyController::proxyArgument() const {
  const std::string user = mProxyData.userName();
  const std::string address = mProxyData.ipaddress();
  if (user.empty() && address.empty()) return "--proxy=";
  if (user.empty()) return "--proxy=:@" + address + ":" + mProxyData.port();
  return "--proxy=" + user + ":" + mProxyData.password() + "@" + address + ":" + mProxyData.port();
}

std::string ProxyController::maskedProxyArgument(std::string_view argument) {
  constexpr std::string_view prefix = "--proxy=";
  if (argument.substr(0, prefix.size()) != prefix) return std::string(argument);
  const std::string_view value = argument.substr(prefix.size());
  // The last '@' ends the password, because a password may contain one itself. In
  // "--proxy=ann:p@ss@host:80" the first colon is at 3 and the last '@' at 8 of the value, which
  // gives "--proxy=ann:****@host:80".
  const std::size_t at = value.rfind('@');
  if (at == std::string_view::npos) return std::string(argument);
  const std::size_t colon = value.find(':');
  // The colon before a port comes after the '@', so it does not count as the start of a password.
  if (colon == std::string_view::npos || colon >= at) return std::string(argument);
  if (colon + 1 == at) return std::string(argument);  // no password
  return std::string(prefix) + std::string(value.substr(0, colon + 1)) + "****" + std::string(value.substr(at));
}

std::string ProxyController::applicationName() { return HVLocalizedString("ApplicationName"); }

bool ProxyController::isNuberoApplication() { return applicationName() == "Nubero"; }
