#include "foundation/http/ProxyCredentials.h"

#include "foundation/http/DomainResponseHandler.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/ProxyController.h"
#include "foundation/http/URLConnection.h"

std::optional<ProxyCredentials> proxyCredentialsOf(const platform::Value& settings) {
  if (!settings.isDictionary()) return std::nullopt;
  const std::int64_t enable = settings[kProxyEnableKey].toInt();
  const platform::Value& stored = settings[kProxyPasswordKey];
  if ((enable != 1 && enable != 2) || settings[kProxyAuthEnableKey].toInt() != 1 || !stored.isString() ||
      stored.asString().empty()) {
    return std::nullopt;
  }
  return ProxyCredentials{settings[kProxyUserNameKey].toString(), NSStringHalvernExtension::decryptedString(stored.asString())};
}

std::optional<ProxyCredentials> proxyCredentials() {
  const std::optional<platform::Value> settings = DomainResponseHandler::getProxySettings("ProxySetting");
  return settings ? proxyCredentialsOf(*settings) : std::nullopt;
}

void applyProxyCredentials(URLConnection& connection) {
  if (const std::optional<ProxyCredentials> c = proxyCredentials()) connection.SetUserName(c->userName, c->password);
}
