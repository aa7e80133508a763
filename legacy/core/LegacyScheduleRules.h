#pragma once
// The in-daemon runner's rules over schedule items, free of files and clocks (the caller gives
// `now`): the launcher's due rule and next-time rule, the post-job next time, the store helpers'
// list operations, the cut-off test of a job start and the no-schedule marker's day count.
// Times are wall-clock times of the default time zone. Safe from any thread.

#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"
#include "schedule/NuberoScheduleItem.h"

namespace legacy {

using Items = std::vector<NuberoScheduleItem>;

// Whole minutes from `time` to `now` (negative while `time` lies ahead).
long long minutesSince(platform::Date time, platform::Date now);

// Status 0 and 0..15 minutes past, or missed jobs wanted and the time passed. A time ahead is never due.
bool isDue(const NuberoScheduleItem& item, platform::Date now, bool startMissedJobs);

// The launcher's change of an item that is not due and whose time has passed: none for a passed
// one-time job (it leaves the store). "Weekdays" moves to the next week day (Monday to Friday).
std::optional<NuberoScheduleItem> itemAfterPassedTime(NuberoScheduleItem item, platform::Date now);

// The item once its job ended or was refused: waiting again at its next time after `now` by its
// frequency; none for an immediate or one-time job (done, it leaves the store).
std::optional<NuberoScheduleItem> itemAfterJob(NuberoScheduleItem item, platform::Date now);

// A waiting item of an account whose login just failed, once its time has come: its next time
// counted from today at its own time of day (an hour, a day, a month on, the next week day or
// selected day); none for an immediate job (it leaves the store). An item whose time lies ahead
// keeps it.
std::optional<NuberoScheduleItem> itemForInvalidAccount(NuberoScheduleItem item, platform::Date now);

// The service user of an item: `username` before ": ", or all of it; the profile after ": ".
std::string serviceUserOf(const NuberoScheduleItem& item);
std::optional<std::string> profileOf(const NuberoScheduleItem& item);

// Items of `account` (cut before ": ") with no profile part or `profile` as theirs, in store order.
Items nuberoSchedulerDetailsForUser(const Items& items, const std::string& account, const std::string& profile);
// Every item whose `username` is `account` removed.
void removeScheduleItemForUser(const std::string& account, Items& items);
// The store reset after a restart: in-progress or cancelled items wait again, passed one-time
// items that waited or completed leave, items without a profile get `consoleUser`.
Items configureScheduledItems(Items items, platform::Date now, const std::string& consoleUser);
// An item starts in 1 to 4 minutes, or one is in progress.
bool checkAnyScheduleJobNow(const Items& items, platform::Date now);

// A cut-off is a time of day, whatever day it was saved on: the first moment at or after `from`
// whose local hour, minute and second are the saved cut-off's.
std::optional<platform::Date> cutOffMomentAfter(std::optional<platform::Date> cutOff, platform::Date from);
// Whether the job may start at `now` against its cut-off: the cut-off that follows the schedule
// time (the schedule time itself when they fall on the same second) must still lie ahead.
bool cutOffAllowsStart(std::optional<platform::Date> cutOff, platform::Date scheduleTime, platform::Date now);

// The no-schedule notice is due: the marker's date lies at least `limitDays` whole days back
// (a limit of 0 counts as 2).
bool noScheduleNoticeDue(platform::Date marker, platform::Date now, long long limitDays);
// The marker's one stable text form ("yyyy-MM-dd HH:mm:ss", UTC) and its reading.
std::string markerText(platform::Date date);
std::optional<platform::Date> parseMarkerText(const std::string& text);

}  // namespace legacy
