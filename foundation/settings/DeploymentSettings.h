#pragma once
// Deployment settings: values that are fixed per installation but must not live in the source
// (built-in passphrases, keys, the client identity). They are read from a root-only property list
// at the key table's "DeploymentSettingsFile" path; a missing file falls back to the bundle's
// "Deployment.plist" (the installation's defaults).

#include <optional>
#include <string>

#include "platform/Value.h"

class DeploymentSettings {
 public:
  // The value stored under `key`, or an empty optional when neither file has it.
  static std::optional<std::string> stringValue(const std::string& key);
  static platform::Value value(const std::string& key);
  // Drops the cached settings (tests, and after an installation rewrote the file).
  static void reload();
};
