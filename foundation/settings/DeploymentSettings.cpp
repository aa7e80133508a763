/*
 * The property list is read on the first lookup and then served from a cached dictionary, until
 * reload() empties the cache and the next lookup reads again. Lookups and reload() take the same
 * mutex.
 */
#include "foundation/settings/DeploymentSettings.h"

#include <mutex>

#include "foundation/text/HVLocalizedString.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/Trace.h"

namespace {

std::mutex gMutex;
bool gLoaded = false;
platform::Value gSettings;

const platform::Value& settingsLocked() {
  if (!gLoaded) {
    // Set before the read, so a failed load counts as loaded: lookups then see an empty
    // dictionary, with no retry until reload().
    gLoaded = true;
    gSettings = platform::Value::dictionary();
    const std::string path = HVLocalizedString("DeploymentSettingsFile");
    auto v = platform::plist::readFile(path);
    if (!v || !v->isDictionary()) {
      const std::string fallback = platform::hostpaths::bundleResourcesDir() + "/Deployment.plist";
      v = platform::plist::readFile(fallback);
      if (v && v->isDictionary()) {
        platform::trace(platform::TraceKind::Daemon,
                        "Deployment settings not found at " + path + ", using the bundle defaults");
      }
    }
    if (v && v->isDictionary()) gSettings = *v;
  }
  return gSettings;
}

}  // namespace

platform::Value DeploymentSettings::value(const std::string& key) {
  std::lock_guard lock(gMutex);
  return settingsLocked()[key];
}

std::optional<std::string> DeploymentSettings::stringValue(const std::string& key) {
  // Called without holding gMutex, because value() locks it and a std::mutex can't be locked twice
  // by one thread.
  platform::Value v = value(key);
  if (v.isNull()) return std::nullopt;
  return v.toString();
}

void DeploymentSettings::reload() {
  std::lock_guard lock(gMutex);
  gLoaded = false;
  gSettings = platform::Value();
}
