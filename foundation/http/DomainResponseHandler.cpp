/*
 * Decides whether the service may be contacted through the current proxy, and remembers the last
 * proxy that passed. isValidResponse reads the settings file, compares it with the white-listed
 * file and runs a pinning test only when they differ. Nothing is kept in memory between calls, so
 * a changed file counts at the next call.
 */
#include "foundation/http/DomainResponseHandler.h"

#include "foundation/text/HVLocalizedString.h"
#include "foundation/http/NSURLSessionPinning.h"
#include "foundation/http/ProxyController.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace {

void gateTrace(const std::string& line) { platform::trace(platform::TraceKind::AppInterface, line, true); }

}  // namespace

bool DomainResponseHandler::isValidResponse() {
  const std::optional<platform::Value> settings = getProxySettings("ProxySetting");
  if (!settings || (*settings)[kProxyEnableKey].toInt() == 0) {
    gateTrace("NUBERO-DOMAIN-CHEDCK :: No proxy setting enabled");
    return true;
  }
  if (isProxyWhiteListed(*settings)) {
    gateTrace("NUBERO-DOMAIN-CHEDCK :: Already done for current proxy settings");
    return true;
  }
  if (isCertificateMatchingUsingURLSession()) {
    // Only what the gate compares is remembered: the password stays out of this file.
    platform::Value whiteListed = platform::Value::dictionary();
    // ProxyEnable is stored as well, but isProxyWhiteListed compares address and port only, so
    // going from 1 to 2 with the same proxy starts no new test.
    for (const char* key : {kProxyEnableKey, kProxyAddressKey, kProxyPortKey}) {
      if (settings->contains(key)) whiteListed.set(key, (*settings)[key]);
    }
    writeProxySettingsIntoPlistFile("WhitelistedProxySetting", whiteListed);
    gateTrace("NUBERO-DOMAIN-CHEDCK :: SUCCESSFULL");
    return true;
  }
  // The white-listed file is left untouched, so the same proxy is tested again at the next call.
  gateTrace("NUBERO-DOMAIN-CHEDCK :: FAILED");
  return false;
}

std::optional<platform::Value> DomainResponseHandler::getProxySettings(const std::string& key) {
  std::optional<platform::Value> settings =
      platform::plist::readFile(platform::text::standardizePath(HVLocalizedString(key)));
  if (!settings || !settings->isDictionary()) return std::nullopt;
  return settings;
}

bool DomainResponseHandler::isProxyWhiteListed(const platform::Value& settings) {
  const std::optional<platform::Value> whiteListed = getProxySettings("WhitelistedProxySetting");
  if (!whiteListed) return false;
  for (const char* key : {kProxyAddressKey, kProxyPortKey}) {
    const platform::Value& stored = (*whiteListed)[key];
    const platform::Value& current = settings[key];
    // Both values must be strings: a port stored as the number 8080 does not match the text
    // "8080", and the proxy is then tested again.
    if (!stored.isString() || !current.isString() || stored.asString() != current.asString()) return false;
  }
  return true;
}

bool DomainResponseHandler::writeProxySettingsIntoPlistFile(const std::string& key, const platform::Value& dictionary) {
  return platform::plist::writeFile(platform::text::standardizePath(HVLocalizedString(key)), dictionary);
}

bool DomainResponseHandler::isCertificateMatchingUsingURLSession() {
  NSURLSessionPinning pinning;
  // The pin has to be loaded before the request, because the session refuses every server while
  // the pin is empty.
  pinning.setRootCertificateData();
  return pinning.synchronousRequest();
}
