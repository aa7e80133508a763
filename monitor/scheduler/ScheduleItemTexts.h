#pragma once
// What the monitor shows of a scheduled job (its own texts, which differ from the daemon's trace
// texts) and the monitor's equality of two jobs (profile not compared).
//
// Pure functions: safe from any thread.

#include <string>

#include "schedule/NuberoScheduleItem.h"

namespace monitor::scheduletext {

std::string scheduleTypeString(const NuberoScheduleItem& job);
std::string backupTypeString(const NuberoScheduleItem& job);
std::string frequencyString(const NuberoScheduleItem& job);
std::string scheduledDays(const NuberoScheduleItem& job);
std::string statusString(const NuberoScheduleItem& job);
// "MM/dd/yyyy HH:mm" (local time).
std::string scheduleTimeString(const NuberoScheduleItem& job);
// True when `a`'s time lies 0 to 60 seconds after `b`'s and the kind, status, destination, user,
// addresses and the five notice flags are equal.
bool isEqualToScheduleItem(const NuberoScheduleItem& a, const NuberoScheduleItem& b);
// The account of a job: its username up to the first ": ".
std::string accountOf(const NuberoScheduleItem& job);

}  // namespace monitor::scheduletext
