#pragma once
// Per-operation application-file paths: turns a numbered file kind into the path of that file for
// one service user, one profile (macOS-style account short name) and one destination drive.
// Paths are built afresh from the key table on every request.
//
// Kind numbers here are this class's own; the daemon controller's path kinds are a different
// numbering.

#include <optional>
#include <string>

class NBSupportFileManager {
 public:
  NBSupportFileManager() = default;

  // Setters: an absent text changes nothing. Names that are formatted into paths (service user,
  // profile) must be one safe path component (no "/", not "." or "..", no NUL) or empty; any other
  // name is refused with a trace line and the field keeps its value. True when the field was set.
  bool setNuberoUserName(const std::optional<std::string>& name);  // also sets guserName
  bool setUserName(const std::optional<std::string>& name);        // guserName only; no path reads it
  bool setDestinationDrive(const std::optional<std::string>& drive, bool isChanged);  // flag unused
  // Sets the profile and looks up its home folder; without one the home folder is the profile
  // name itself (and a trace line says so).
  bool setProfileName(const std::optional<std::string>& profile);

  const std::string& nuberoUserName() const { return gNuberoUserName; }
  const std::string& userName() const { return guserName; }
  const std::string& destinationDrive() const { return gDestinationDrive; }
  const std::string& profileName() const { return profile; }
  const std::string& homeFolder() const { return homeDirectory; }

  std::string applicationName() const;
  bool isNuberoApplication() const { return true; }

  // The path of `kind` (0..121); the empty text for kinds without a row (92, 93, out of range)
  // and for per-user kinds while the name they need is empty.
  std::string pathForApplicationFile(int kind) const;

  // The text stored under `key` in the last-login details (kind 52); "" when the file or the key
  // is missing.
  std::string loginDetailForKey(const std::string& key) const;

 private:
  std::string gNuberoUserName;
  std::string guserName;
  std::string gDestinationDrive;
  std::string profile;
  std::string homeDirectory;
};
