#pragma once
// The machine's power: its batteries, powering off, suspending, and wake alarms.
//
// Batteries come from UPower over the system bus when it answers, else from
// /sys/class/power_supply. Power-off and suspend go to logind over the system bus. A wake alarm
// is a CLOCK_REALTIME_ALARM timer held by this process (it wakes the machine from suspend), or
// the RTC's wakealarm file when such timers are refused. Where the machine has none of these,
// the calls answer NotAvailable and write one trace line to the daemon trace.
//
// Safe to call from any thread.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"

namespace platform::power {

// One power source as the schedule rules read it.
struct PowerSource {
  std::string name;
  int currentCapacity = 0;          // percent of full
  std::optional<bool> isCharged;    // present (true) only when the battery is full on outside power
};

enum class Result { Done, Failed, NotReady, NotAvailable };

// The machine's batteries (system batteries only, no peripherals); empty without one.
std::vector<PowerSource> powerSources();
// The batteries listed below a power_supply folder (the sysfs reader, also for tests).
std::vector<PowerSource> powerSourcesFromSysfs(const std::string& root);

Result powerOff();
Result suspend();

// Arms the wake alarm for `when` (replacing an earlier one); Done when the alarm is set.
Result scheduleWake(const Date& when);
void cancelWake();

// Tests (and machines without the system bus) can replace each call; an empty function restores
// the real one.
struct Backend {
  std::function<std::vector<PowerSource>()> powerSources;
  std::function<Result()> powerOff;
  std::function<Result()> suspend;
  std::function<Result(const Date&)> scheduleWake;
};
void setBackendForTesting(Backend backend);

}  // namespace platform::power
