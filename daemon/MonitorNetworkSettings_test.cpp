/*
 * Tests the filters, the permission rule and the resulting files. The first three tests run tables
 * of cases through pure decisions, with SCOPED_TRACE naming the failing row. The fixture tests
 * send whole requests through applyFromMonitor() and read the files back from the paths in a
 * TempKeyTable, checking content and mode, and also that refused or malformed requests change
 * nothing.
 */
#include "daemon/MonitorNetworkSettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/FileIO.h"
#include "platform/Groups.h"
#include "platform/PropertyList.h"
#include "testing/TempKeyTable.h"

namespace {

using platform::Value;
using namespace monitornetwork;

TEST(MonitorNetworkSettings, OnlyKnownThrottleValuesInRangeAreTaken) {
  struct Case {
    const char* what;
    Value in;
    // The exact dictionary expected, or nullopt when the whole request must be refused.
    std::optional<Value> out;
  };
  // The rows sit on both sides of each limit: 1 and 100 pass, 0 and 101 do not. Text "25" must
  // come out as the number 25, and 0 for the switch as false, so the output type is checked along
  // with the value.
  const std::vector<Case> cases = {
      {"all four", Value::dictionary({{"EnableBandwidthThrottleKey", true}, {"BandwidthThrottleKey", 35},
                                      {"BandwidthThrottleAutoPauseKey", "25"}, {"BandwidthThrottleForIdleKey", 100}}),
       Value::dictionary({{"EnableBandwidthThrottleKey", true}, {"BandwidthThrottleKey", 35},
                          {"BandwidthThrottleAutoPauseKey", 25}, {"BandwidthThrottleForIdleKey", 100}})},
      {"unknown keys dropped", Value::dictionary({{"BandwidthThrottleKey", 1}, {"ExecuterPath", "/tmp/x"}}),
       Value::dictionary({{"BandwidthThrottleKey", 1}})},
      {"switch as 0/1", Value::dictionary({{"EnableBandwidthThrottleKey", 0}}),
       Value::dictionary({{"EnableBandwidthThrottleKey", false}})},
      {"zero", Value::dictionary({{"BandwidthThrottleKey", 0}}), std::nullopt},
      {"over 100", Value::dictionary({{"BandwidthThrottleKey", 101}}), std::nullopt},
      {"negative", Value::dictionary({{"BandwidthThrottleForIdleKey", -1}}), std::nullopt},
      {"not digits", Value::dictionary({{"BandwidthThrottleKey", "35\n<key>"}}), std::nullopt},
      {"a boolean for a percentage", Value::dictionary({{"BandwidthThrottleKey", true}}), std::nullopt},
      {"switch out of range", Value::dictionary({{"EnableBandwidthThrottleKey", 2}}), std::nullopt},
      {"nothing known", Value::dictionary({{"Other", 1}}), std::nullopt},
      {"not a dictionary", Value("35"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<Value> got = acceptedBandwidth(c.in);
    // ASSERT rather than EXPECT, because the comparison below dereferences both sides.
    ASSERT_EQ(got.has_value(), c.out.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.out);
    }
  }
}

TEST(MonitorNetworkSettings, AProxyIsTakenOnlyWithAPlainHostAPortInRangeAndSingleLineCredentials) {
  // A complete request that is accepted as it stands; most rows change a single key of it, so a
  // refusal can be traced to that key.
  const Value typed = Value::dictionary({{"ProxyEnable", 1}, {"ProxyAuthEnable", 1}, {"ProxyAddress", "127.0.0.1"},
                                         {"ProxyPort", "3128"}, {"ProxyUserName", "px"}, {"ProxyPassword", "c2NyYW1ibGVk"}});
  // Works on a copy, so `typed` stays the same for the following rows.
  auto with = [&](const char* key, const Value& v) {
    Value d = typed;
    d.set(key, v);
    return d;
  };
  struct Case {
    const char* what;
    Value in;
    bool taken;
  };
  // Port "65536" has five digits and so passes the length limit; it is the range check that
  // refuses it. The 300-character host consists of allowed letters and fails by length alone.
  const std::vector<Case> cases = {
      {"typed in with credentials", typed, true},
      {"from the system", with("ProxyEnable", 2), true},
      {"port as a number", with("ProxyPort", 8080), true},
      {"no proxy", Value::dictionary({{"ProxyEnable", 0}, {"ProxyAuthEnable", 0}}), true},
      {"choice out of range", with("ProxyEnable", 3), false},
      {"no choice", Value::dictionary({{"ProxyAuthEnable", 0}}), false},
      {"host with a space", with("ProxyAddress", "a b"), false},
      {"host with a line break", with("ProxyAddress", "proxy\nProxyEnable"), false},
      {"empty host", with("ProxyAddress", ""), false},
      {"host too long", with("ProxyAddress", std::string(300, 'a')), false},
      {"port zero", with("ProxyPort", "0"), false},
      {"port too high", with("ProxyPort", "65536"), false},
      {"user name with a line break", with("ProxyUserName", "px\nroot"), false},
      {"password not text", with("ProxyPassword", 7), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(acceptedProxy(c.in).has_value(), c.taken);
  }
  // Only the file's own keys leave, the port as text.
  Value extra = typed;
  extra.set("ExecuterPath", "/tmp/x");
  // `typed` already holds the port as "3128", so the right side equals `typed`: the result must be
  // the input without ExecuterPath.
  EXPECT_EQ(*acceptedProxy(extra), with("ProxyPort", "3128"));
  // No proxy keeps no address.
  EXPECT_EQ(*acceptedProxy(with("ProxyEnable", 0)), Value::dictionary({{"ProxyEnable", 0}, {"ProxyAuthEnable", 1}}));
}

TEST(MonitorNetworkSettings, OnlyRootOrTheConsoleUserMayChangeTheMachinesSettings) {
  struct Case {
    const char* what;
    Peer peer;
    std::string console;
    bool may;
  };
  // 65534 ("nobody") is in no administrators' group.
  const std::vector<Case> cases = {
      {"root", Peer{0, "root"}, "alice", true},
      {"the console user", Peer{65534, "alice"}, "alice", true},
      {"another account", Peer{65534, "bob"}, "alice", false},
      {"nobody at the console", Peer{65534, "bob"}, "", false},
      {"an account without a name", Peer{65534, ""}, "", false},
      {"an unknown peer", Peer{std::nullopt, "alice"}, "alice", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mayChangeMachineSettings(c.peer, c.console), c.may);
  }
}

class MonitorNetworkSettingsFiles : public ::testing::Test {
 protected:
  std::string prefsPath() const { return keys.value("DeamonPreferencePath"); }
  std::string proxyPath() const { return keys.value("ProxySetting"); }
  // A file that cannot be read gives an empty Value, which then fails the comparison with the
  // expected dictionary.
  Value read(const std::string& path) const { return platform::plist::readFile(path).value_or(Value()); }
  // Gives 0 when the file is missing, which matches neither 0640 nor 0600.
  static unsigned modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // userName "svc" differs from the asking account "alice" on purpose: the entry written must
  // follow userName, not the peer. The code under test does not read profileName.
  static Value ask(const char* key, const Value& v) {
    return Value::dictionary({{"profileName", "alice"}, {"userName", "svc"}, {key, v}});
  }
  plomartest::TempKeyTable keys;
  // Allowed through the console name, since uid 65534 is not root.
  const Peer alice{65534, "alice"};
};

TEST_F(MonitorNetworkSettingsFiles, TheThrottleGoesToTheTopAndTheAccountsOwnEntryKeepingOtherAccounts) {
  // The test writes the starting file itself, so it has to make the folder first.
  std::filesystem::create_directories(std::filesystem::path(prefsPath()).parent_path());
  // Three different numbers tell the levels apart: 80 at the top and 90 under "svc" must both
  // become 35, while 10 under "other" stays. "Kept" shows that the account's entry is merged, not
  // replaced.
  ASSERT_TRUE(platform::plist::writeFile(
      prefsPath(), Value::dictionary({{"BandwidthThrottleKey", 80},
                                      {"svc", Value::dictionary({{"BandwidthThrottleKey", 90}, {"Kept", "yes"}})},
                                      {"other", Value::dictionary({{"BandwidthThrottleKey", 10}})}})));
  EXPECT_EQ(applyFromMonitor(ask("BandwidthSettings", Value::dictionary({{"BandwidthThrottleKey", 35}})), alice, "alice"),
            Outcome::Written);
  const Value prefs = read(prefsPath());
  EXPECT_EQ(prefs["BandwidthThrottleKey"].toInt(), 35);
  EXPECT_EQ(prefs["svc"]["BandwidthThrottleKey"].toInt(), 35);
  EXPECT_EQ(prefs["svc"]["Kept"].asString(), "yes");
  EXPECT_EQ(prefs["other"]["BandwidthThrottleKey"].toInt(), 10);
  // The expected mode depends on whether the machine running the test has the group, so both
  // setups can pass.
  EXPECT_EQ(modeOf(prefsPath()), platform::groupIdNamed("plomar") ? 0640u : 0600u);

  // Refused and malformed requests leave the file as it was.
  struct Case {
    const char* what;
    Value data;
    Peer peer;
    Outcome outcome;
  };
  // Each row stops at a different point: the permission check, the range check, the check of
  // userName, and the test for a known section. The outcome alone would not show a stray write, so
  // the file is compared after every row.
  const std::vector<Case> cases = {
      {"another account", ask("BandwidthSettings", Value::dictionary({{"BandwidthThrottleKey", 5}})), Peer{65534, "bob"},
       Outcome::Refused},
      {"out of range", ask("BandwidthSettings", Value::dictionary({{"BandwidthThrottleKey", 500}})), alice,
       Outcome::Malformed},
      {"a service user that is no name",
       Value::dictionary({{"userName", "../x"}, {"BandwidthSettings", Value::dictionary({{"BandwidthThrottleKey", 5}})}}),
       alice, Outcome::Malformed},
      {"nothing asked", Value::dictionary({{"userName", "svc"}}), alice, Outcome::NothingAsked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(applyFromMonitor(c.data, c.peer, "alice"), c.outcome);
    EXPECT_EQ(read(prefsPath()), prefs);
  }
}

TEST_F(MonitorNetworkSettingsFiles, AProxyReplacesTheFileAndNoProxyDropsTheAllowedProxyList) {
  const Value proxy = Value::dictionary({{"ProxyEnable", 1}, {"ProxyAuthEnable", 0}, {"ProxyAddress", "127.0.0.1"},
                                         {"ProxyPort", "3128"}});
  EXPECT_EQ(applyFromMonitor(ask("ProxySettings", proxy), alice, "alice"), Outcome::Written);
  // Equality with the request shows that nothing was added or lost on the way to the file.
  EXPECT_EQ(read(proxyPath()), proxy);
  EXPECT_EQ(modeOf(proxyPath()), platform::groupIdNamed("plomar") ? 0640u : 0600u);

  // The host contains a blank and the port is missing; the earlier proxy must still be in the file
  // afterwards.
  EXPECT_EQ(applyFromMonitor(ask("ProxySettings", Value::dictionary({{"ProxyEnable", 1}, {"ProxyAddress", "x y"}})), alice,
                             "alice"),
            Outcome::Malformed);
  EXPECT_EQ(read(proxyPath()), proxy);

  const std::string allowed = keys.value("WhitelistedProxySetting");
  // The content does not matter here, as the test looks only at whether the file exists.
  ASSERT_TRUE(platform::fileio::atomicWrite(allowed, "<plist/>"));
  // Storing an enabled proxy must leave the list alone, so its removal below can be put down to
  // ProxyEnable 0.
  EXPECT_EQ(applyFromMonitor(ask("ProxySettings", proxy), alice, "alice"), Outcome::Written);
  EXPECT_TRUE(platform::fileio::exists(allowed));
  EXPECT_EQ(applyFromMonitor(ask("ProxySettings", Value::dictionary({{"ProxyEnable", 0}, {"ProxyAuthEnable", 0}})), alice,
                             "alice"),
            Outcome::Written);
  EXPECT_FALSE(platform::fileio::exists(allowed));
  EXPECT_EQ(read(proxyPath())["ProxyEnable"].toInt(), 0);
  // The address stored by the earlier request must be gone, which proves replacement rather than
  // merging.
  EXPECT_FALSE(read(proxyPath()).contains("ProxyAddress"));
}

}  // namespace
