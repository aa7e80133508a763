#pragma once
// The user name and password of the proxy settings file (see ProxyController.h), as a connection
// answers the proxy's challenges with them. They go to the proxy only, never to the server.

#include <optional>
#include <string>

#include "platform/Value.h"

class URLConnection;

struct ProxyCredentials {
  std::string userName;
  std::string password;  // unscrambled
};

// The credentials when the settings name a proxy (ProxyEnable 1 or 2) that wants them
// (ProxyAuthEnable 1) and hold a password; nothing otherwise.
std::optional<ProxyCredentials> proxyCredentialsOf(const platform::Value& settings);
// The same, read afresh from the proxy settings file (key "ProxySetting").
std::optional<ProxyCredentials> proxyCredentials();
// Gives `connection` the proxy settings file's credentials, when there are any.
void applyProxyCredentials(URLConnection& connection);
