#include "legacy/account/RunnerAccountDetails.h"

#include "foundation/text/NSStringHalvernExtension.h"

namespace legacy {

using platform::Value;

namespace {
std::optional<std::string> text(const Value& d, const char* key) {
  if (!d.isDictionary() || !d.contains(key) || !d[key].isString()) return std::nullopt;
  return d[key].asString();
}
}  // namespace

void RunnerAccountDetails::setUserData(const Value& d, bool accountHasPrivateKey) {
  gNuberoUserName = text(d, "NuberoUsername");
  guserName = text(d, "HalvernUserName");
  mEncoded = accountHasPrivateKey;
  const std::optional<std::string> stored = text(d, "NuberoPassword");
  if (mEncoded) {
    const std::optional<std::string> e = text(d, "EPassword");
    const std::string turned = e ? NSStringHalvernExtension::decryptedString(*e) : std::string();
    if (!turned.empty()) {
      gPasswordString = turned;
    } else if (const std::optional<std::string> plain = text(d, "Password")) {
      gPasswordString = *plain;
    }
  } else if (stored) {
    gPasswordString = NSStringHalvernExtension::decryptedString(*stored);
  }
  if (stored) scriptPassword = NSStringHalvernExtension::decryptedString(*stored);
  if (const std::optional<std::string> v = text(d, "UserAtServer")) gUserAtServer = *v;
  if (const std::optional<std::string> v = text(d, "serverName")) gServerName = *v;
}

void RunnerAccountDetails::applyTo(RunnerJobState& job) const {
  if (gNuberoUserName && !gNuberoUserName->empty()) job.gNuberoUserName = *gNuberoUserName;
  if (guserName && !guserName->empty()) job.guserName = *guserName;
  job.gPasswordString = gPasswordString;
  job.scriptPassword = scriptPassword;
  job.gUserAtServer = gUserAtServer;
  job.gServerName = gServerName;
}

}  // namespace legacy
