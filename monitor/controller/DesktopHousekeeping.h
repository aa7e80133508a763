#pragma once
// The monitor's small desktop duties: the launch-at-login entry (an XDG autostart file) and the
// interface language the desktop application asks for, kept in the monitor's defaults file so
// that it lasts across the relaunch that applies it.
//
// Main thread.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace housekeeping {

// The account's copy of the installed autostart entry (/etc/xdg/autostart/zentrimonitor.desktop):
// $XDG_CONFIG_HOME/autostart/zentrimonitor.desktop (~/.config when unset).
std::string autostartEntryPath();
// The copy that turns the installed entry off for this account (Hidden=true).
std::string hiddenAutostartEntry();
// "launchOnStartup" of the account's default settings: 0 writes the hiding copy, 1 or absent
// removes it (a copy the account made itself is left alone), so that the installed entry starts
// the monitor. An entry an earlier version wrote under another name is removed. True when the
// file system now says what was asked.
bool manageLaunchOnStartup(const std::string& accountUser);

// The language list of a requested language (its first element first).
std::vector<std::string> languageList(const std::string& language);
std::string defaultsPath();
// The stored "AppleLanguages" ({"en", ...} when none is stored).
std::vector<std::string> storedLanguages();
bool storeLanguages(const std::vector<std::string>& languages);

struct LanguageChange {
  std::string noticeUser, sharedUser, language;
  bool desktopApplicationRuns = false;
};
// Stores the list when the notice is for the shared user; true when the monitor must relaunch.
bool changeLanguage(const LanguageChange& change);

}  // namespace housekeeping
