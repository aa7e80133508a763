// The launch-at-login entry and the language list against real files in a temporary home.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "monitor/DesktopHousekeeping.h"
#include "monitor/MonitorTestSupport.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"

using platform::Value;
namespace fileio = platform::fileio;

namespace {

TEST(DesktopHousekeeping, LaunchOnStartupZeroRemovesTheAutostartEntryAndOneOrAbsentWritesIt) {
  monitortest::MonitorFiles files;
  ::unsetenv("XDG_CONFIG_HOME");
  const std::string entry = housekeeping::autostartEntryPath();
  EXPECT_EQ(entry, files.home() + "/.config/autostart/ZentriMonitor.desktop");
  const std::string settings = files.path("AppDefaultSettings");
  struct Case {
    const char* name;
    std::optional<int> launch;  // none: no entry for the account
    bool present;
  };
  const Case cases[] = {{"absent", std::nullopt, true}, {"off", 0, false}, {"on", 1, true}, {"off again", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    files.write(settings, "");
    // The "absent" case still stores a 0, but for bob, so it also shows that another account's
    // setting does not count for alice.
    platform::plist::writeFile(settings, c.launch ? Value::dictionary({{"alice", Value::dictionary({{"launchOnStartup", *c.launch}})}})
                                                  : Value::dictionary({{"bob", Value::dictionary({{"launchOnStartup", 0}})}}));
    EXPECT_TRUE(housekeeping::manageLaunchOnStartup("alice", "/opt/plomar/bin/ZentriMonitor"));
    EXPECT_EQ(fileio::exists(entry), c.present);
  }
  // The program's path reaches the Exec line as one quoted argument, whatever it holds.
  const std::string text = housekeeping::autostartEntry("/opt/my \"odd\" $dir\\100%/ZentriMonitor");
  // Two layers of escaping add up. Quoting the argument puts a backslash before a quote, dollar or
  // backslash, then the string value doubles every backslash. In the file a quote or dollar thus
  // follows two backslashes, one backslash becomes four, and % becomes %% because a single one
  // starts a field code.
  EXPECT_NE(text.find("Exec=\"/opt/my \\\\\"odd\\\\\" \\\\$dir\\\\\\\\100%%/ZentriMonitor\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
}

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
  // The order matters, as the stored list carries over: the notice for bob comes first and must
  // leave the initial "en" alone. The lists are compared whole, and the tail is not one fixed
  // order: after "fr" come en, es, de, but after "en" come fr, de, es.
  const Case cases[] = {
      {"another user changes nothing", "bob", "fr", true, false, {"en"}},
      {"french, application running", "alice", "fr", true, true, {"fr", "en", "es", "de"}},
      {"german, application not running", "alice", "de", false, false, {"de", "en", "fr", "es"}},
      {"spanish", "alice", "es", true, true, {"es", "en", "fr", "de"}},
      {"anything else is english", "alice", "it", false, false, {"en", "fr", "de", "es"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result tells whether to relaunch. It is false for bob although the application runs, and
    // false for "de" although the list is stored.
    EXPECT_EQ(housekeeping::changeLanguage({c.noticeUser, "alice", c.language, c.appRuns}), c.relaunch);
    EXPECT_EQ(housekeeping::storedLanguages(), c.stored);
  }
}

}  // namespace
