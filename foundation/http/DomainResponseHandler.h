#pragma once
// The proxy gate: before a component talks to the service's web scripts it asks isValidResponse,
// which passes at once when no proxy is set, and otherwise makes sure, once per proxy address and
// port, that a test request through that proxy reaches the service with the service's own
// certificate authority at the top of the chain (NSURLSessionPinning). The gate's memory is the
// white-listed proxy file (key "WhitelistedProxySetting"): the address and port of the proxy that
// last passed.

#include <optional>
#include <string>

#include "platform/Value.h"

class DomainResponseHandler {
 public:
  DomainResponseHandler() = delete;

  // True when the service may be contacted through the current proxy settings. Blocks for the
  // length of a pinning test when one is needed.
  static bool isValidResponse();
  // The dictionary in the file at the key's value, standardized; nothing when it is missing.
  static std::optional<platform::Value> getProxySettings(const std::string& key);
  // The white-listed file's "ProxyAddress" and "ProxyPort" are the same texts as the settings'.
  static bool isProxyWhiteListed(const platform::Value& settings);
  // Writes the dictionary atomically as a property list at the key's value, standardized.
  static bool writeProxySettingsIntoPlistFile(const std::string& key, const platform::Value& dictionary);
  // Runs one pinning test.
  static bool isCertificateMatchingUsingURLSession();
};
