/*
 * Keeps two per-account desktop choices on disk: whether the monitor starts at login and which
 * interface languages it uses. Both read their property list through one tolerant reader, so the
 * callers need no error branch. The login part recognises its own copy of the entry by comparing
 * the file byte for byte with the text it would write. The language part turns a language code
 * into a fixed list, merges it into the defaults file and reports whether a relaunch is due.
 */
#include "monitor/controller/DesktopHousekeeping.h"

#include <cstdlib>

#include "foundation/text/HVLocalizedString.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace text = platform::text;
namespace fileio = platform::fileio;
using platform::Value;

namespace housekeeping {

namespace {

constexpr std::size_t kSettingsMaxBytes = 1024 * 1024;

// A missing, unparsable or non-dictionary file gives an empty dictionary, so lookups simply find
// nothing.
Value readDictionary(const std::string& path) {
  const std::optional<std::string> bytes = fileio::readFile(path, kSettingsMaxBytes);
  std::optional<Value> v = bytes ? platform::plist::parse(*bytes) : std::nullopt;
  return v && v->isDictionary() ? *v : Value::dictionary();
}

std::string autostartFolder() {
  // A value that is not an absolute path is ignored, as the XDG base directory rules ask; unset,
  // empty or "conf" all lead to .config in the home.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const std::string base = config && *config == '/' ? std::string(config) : platform::hostpaths::processHome() + "/.config";
  return base + "/autostart";
}

}  // namespace

std::string autostartEntryPath() { return autostartFolder() + "/zentrimonitor.desktop"; }

std::string hiddenAutostartEntry() {
  return "[Desktop Entry]\nType=Application\nName=" + HVLocalizedString("ApplicationFullName") +
         " Monitor\nExec=ZentriMonitor\nHidden=true\n";
}

bool manageLaunchOnStartup(const std::string& accountUser) {
  const Value settings = readDictionary(text::standardizePath(text::format(HVLocalizedString("AppDefaultSettings"), {"%@"})));
  const Value& launch = settings[accountUser]["launchOnStartup"];
  const std::string path = autostartEntryPath();
  // The entry an earlier version wrote beside the installed one started a second monitor.
  const std::string old = autostartFolder() + "/ZentriMonitor.desktop";
  if (fileio::exists(old)) fileio::removeFile(old);
  const std::string hidden = hiddenAutostartEntry();
  // The null test sends an account without the setting down the "on" branch; only a stored value
  // that converts to 0 hides the entry.
  if (!launch.isNull() && launch.toInt() == 0) {
    // The installed entry is the system's: the account's copy of it with Hidden=true turns it off.
    if (fileio::readFile(path, kSettingsMaxBytes) == hidden) return true;
    fileio::createDirectories(autostartFolder(), 0700);
    return fileio::atomicWrite(path, hidden, 0644);
  }
  // On: the installed entry starts the monitor; only our own hiding copy is taken away.
  if (fileio::readFile(path, kSettingsMaxBytes) == hidden) fileio::removeFile(path);
  // False only when the hiding copy could not be removed. An absent file reads as no value, which
  // differs from the text, and so does a copy the account wrote itself.
  return fileio::readFile(path, kSettingsMaxBytes) != hidden;
}

std::vector<std::string> languageList(const std::string& language) {
  if (language == "fr") return {"fr", "en", "es", "de"};
  if (language == "de") return {"de", "en", "fr", "es"};
  if (language == "es") return {"es", "en", "fr", "de"};
  return {"en", "fr", "de", "es"};
}

std::string defaultsPath() { return text::standardizePath(HVLocalizedString("MonitorDefaultsFilePath")); }

std::vector<std::string> storedLanguages() {
  std::vector<std::string> out;
  const Value defaults = readDictionary(defaultsPath());
  for (const Value& v : defaults["AppleLanguages"].asArray())
    if (v.isString() && !v.asString().empty()) out.push_back(v.asString());
  // Reached also when the stored list holds nothing but empty or non-string elements, since the
  // loop drops those.
  if (out.empty()) out = {"en"};
  return out;
}

bool storeLanguages(const std::vector<std::string>& languages) {
  // Read first and written back whole, so that the other entries of the defaults file survive.
  Value defaults = readDictionary(defaultsPath());
  Value list = Value::array();
  for (const std::string& l : languages) list.push_back(l);
  defaults.set("AppleLanguages", list);
  fileio::createDirectories(text::deletingLastPathComponent(defaultsPath()), 0700);
  return platform::plist::writeFile(defaultsPath(), defaults, platform::plist::Format::Xml, 0600);
}

bool changeLanguage(const LanguageChange& change) {
  if (change.noticeUser != change.sharedUser) return false;
  storeLanguages(languageList(change.language));
  return change.desktopApplicationRuns;
}

}  // namespace housekeeping
