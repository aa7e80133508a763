// The launch-at-login entry and the language list against real files in a temporary home.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "monitor/controller/DesktopHousekeeping.h"
#include "testing/monitor/MonitorTestSupport.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"

using platform::Value;
namespace fileio = platform::fileio;

namespace {

// The cases share one home and run in order, each starting from what the last one left: "off,
// kept" finds the hiding copy already in place, "on" takes it away, and "off again" has to write
// it anew.
TEST(DesktopHousekeeping, LaunchOnStartupZeroHidesTheInstalledEntryAndOneOrAbsentLeavesItToStart) {
  monitortest::MonitorFiles files;
  ::unsetenv("XDG_CONFIG_HOME");
  const std::string entry = housekeeping::autostartEntryPath();
  // With the variable unset, the path falls back to .config under the test's home.
  EXPECT_EQ(entry, files.home() + "/.config/autostart/zentrimonitor.desktop");
  // What an earlier version wrote at every start goes at the first.
  const std::string old = files.home() + "/.config/autostart/ZentriMonitor.desktop";
  files.write(old, "[Desktop Entry]\nType=Application\nExec=\"/usr/bin/ZentriMonitor\"\n");
  const std::string settings = files.path("AppDefaultSettings");
  struct Case {
    const char* name;
    std::optional<int> launch;  // none: no entry for the account
    bool hidden;
  };
  const Case cases[] = {{"absent", std::nullopt, false}, {"off", 0, true}, {"off, kept", 0, true}, {"on", 1, false}, {"off again", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    files.write(settings, "");
    // In the "absent" case the file still holds a 0, but for bob, so the test also shows that the
    // setting is looked up by account.
    platform::plist::writeFile(settings, c.launch ? Value::dictionary({{"alice", Value::dictionary({{"launchOnStartup", *c.launch}})}})
                                                  : Value::dictionary({{"bob", Value::dictionary({{"launchOnStartup", 0}})}}));
    EXPECT_TRUE(housekeeping::manageLaunchOnStartup("alice"));
    EXPECT_EQ(fileio::exists(entry), c.hidden);
    if (c.hidden) {
      // The newlines on both sides pin a complete line, so a longer key or value containing the
      // same words would not match.
      EXPECT_NE(fileio::readFile(entry).value_or("").find("\nHidden=true\n"), std::string::npos);
    }
    EXPECT_FALSE(fileio::exists(old));
  }
  // A copy the account made itself (started otherwise) is not the monitor's to remove.
  files.write(entry, "[Desktop Entry]\nType=Application\nExec=ZentriMonitor --mine\n");
  platform::plist::writeFile(settings, Value::dictionary({{"alice", Value::dictionary({{"launchOnStartup", 1}})}}));
  // True although the file stays: the request was to stop hiding the entry, and this copy is not
  // the hiding one.
  EXPECT_TRUE(housekeeping::manageLaunchOnStartup("alice"));
  EXPECT_NE(fileio::readFile(entry).value_or("").find("--mine"), std::string::npos);
}

// Each case builds on the defaults file of the one before. The first must run while nothing is
// stored, because it expects the {"en"} fallback to be untouched by a notice for bob.
TEST(DesktopHousekeeping, ALanguageNoticeForTheSignedInUserStoresItsListAndOnlyRelaunchesWithTheApplication) {
  monitortest::MonitorFiles files;
  EXPECT_EQ(housekeeping::storedLanguages(), std::vector<std::string>{"en"});
  struct Case {
    const char* name;
    const char* noticeUser;
    const char* language;
    bool appRuns;
    bool relaunch;
    std::vector<std::string> stored;
  };
  const Case cases[] = {
      {"another user changes nothing", "bob", "fr", true, false, {"en"}},
      {"french, application running", "alice", "fr", true, true, {"fr", "en", "es", "de"}},
      {"german, application not running", "alice", "de", false, false, {"de", "en", "fr", "es"}},
      {"spanish", "alice", "es", true, true, {"es", "en", "fr", "de"}},
      {"anything else is english", "alice", "it", false, false, {"en", "fr", "de", "es"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The braces fill noticeUser, sharedUser, language and desktopApplicationRuns in that order.
    // The german case returns false and yet its list is stored: a relaunch depends on the running
    // application, storing does not.
    EXPECT_EQ(housekeeping::changeLanguage({c.noticeUser, "alice", c.language, c.appRuns}), c.relaunch);
    EXPECT_EQ(housekeeping::storedLanguages(), c.stored);
  }
}

}  // namespace
