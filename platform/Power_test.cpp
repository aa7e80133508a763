/*
 * Checks the sysfs battery reader against a temporary folder built like power_supply, and the
 * backend switch against stub functions. No test here reads the machine's real batteries or asks
 * it to power off, suspend or wake.
 */
#include "platform/Power.h"

#include <gtest/gtest.h>

#include "testing/TestSupport.h"

namespace {

using platform::power::PowerSource;

struct SupplyFixture {
  const char* name;
  const char* type;
  const char* scope;  // nullptr: no file
  const char* present;
  const char* capacity;
  const char* status;
};

// Each supply left out fails one filter: AC by its type, BAT2 by present "0", and hidpp_battery_0
// by its "Device" scope. BAT1 has no scope file and must still be listed.
TEST(Power, TheSysfsReaderListsOnlyTheMachinesOwnBatteries) {
  plomartest::TempDir root;
  const SupplyFixture supplies[] = {
      {"AC", "Mains", nullptr, "1", nullptr, nullptr},
      {"BAT0", "Battery", "System", "1", "57", "Discharging"},
      {"BAT1", "Battery", nullptr, "1", "100", "Full"},
      {"BAT2", "Battery", nullptr, "0", "10", "Unknown"},
      {"hidpp_battery_0", "Battery", "Device", "1", "20", "Discharging"},
  };
  for (const SupplyFixture& s : supplies) {
    const std::string folder = root / s.name;
    ASSERT_TRUE(plomartest::writeWholeFile(folder + "/type", std::string(s.type) + "\n"));
    if (s.scope) plomartest::writeWholeFile(folder + "/scope", std::string(s.scope) + "\n");
    if (s.present) plomartest::writeWholeFile(folder + "/present", std::string(s.present) + "\n");
    if (s.capacity) plomartest::writeWholeFile(folder + "/capacity", std::string(s.capacity) + "\n");
    if (s.status) plomartest::writeWholeFile(folder + "/status", std::string(s.status) + "\n");
  }
  const std::vector<PowerSource> sources = platform::power::powerSourcesFromSysfs(root.path());
  // Stops the test on a wrong count, since the lines below index both elements.
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].name, "BAT0");
  EXPECT_EQ(sources[0].currentCapacity, 57);
  // A battery that is not full leaves the value unset; it is not reported as false.
  EXPECT_FALSE(sources[0].isCharged.has_value());
  EXPECT_EQ(sources[1].name, "BAT1");
  EXPECT_EQ(sources[1].currentCapacity, 100);
  EXPECT_EQ(sources[1].isCharged, std::optional<bool>(true));
}

TEST(Power, AMachineWithoutPowerSuppliesHasNoBattery) {
  // A folder that cannot be opened gives an empty list, not an error.
  EXPECT_TRUE(platform::power::powerSourcesFromSysfs("/nonexistent/power_supply").empty());
}

TEST(Power, ABackendReplacesEveryCallAndAnEmptyOneRestoresTheMachine) {
  int offs = 0;
  platform::power::Backend b;
  b.powerSources = [] { return std::vector<PowerSource>{{"UPS", 30, std::nullopt}}; };
  b.powerOff = [&] {
    ++offs;
    return platform::power::Result::Done;
  };
  b.suspend = [] { return platform::power::Result::NotReady; };
  b.scheduleWake = [](const platform::Date&) { return platform::power::Result::NotAvailable; };
  platform::power::setBackendForTesting(b);
  EXPECT_EQ(platform::power::powerSources().size(), 1u);
  EXPECT_EQ(platform::power::powerOff(), platform::power::Result::Done);
  EXPECT_EQ(offs, 1);
  EXPECT_EQ(platform::power::suspend(), platform::power::Result::NotReady);
  EXPECT_EQ(platform::power::scheduleWake(platform::Date::now()), platform::power::Result::NotAvailable);
  // The backend is global to the process and powerOff captures the local offs by reference, so it
  // must be removed before the test returns.
  platform::power::setBackendForTesting({});
}

}  // namespace
