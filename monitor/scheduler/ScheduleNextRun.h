#pragma once
// When a job the monitor creates or edits first runs, which job is next for an account and for the
// whole store, and how several immediate jobs of one service user fold into one. These rules only set
// scheduleTime (and read frequency and days) of NuberoScheduleItem; the daemon's schedule runner
// advances the times afterwards by its own rules.
//
// Dates are whole seconds in the process's local time zone (TZ), composed from calendar parts, so a
// day or a month later keeps the wall-clock time across a DST change; an hour later is 3600 seconds.
// `now` is always passed in, so every rule runs on a frozen clock in tests.
//
// Pure functions: safe from any thread.

#include <optional>
#include <string>
#include <vector>

#include "platform/LocalCalendar.h"
#include "platform/Value.h"
#include "schedule/NuberoScheduleItem.h"

namespace monitor::nextrun {

using platform::Date;

// Wall-clock times of day and `day`'s date at one (local time).
using platform::calendar::atTime;
using platform::calendar::TimeOfDay;
using platform::calendar::timeOfDay;
// Local calendar days or months later at the same wall-clock time; a month lacking the day gives
// its last day. 0 Sunday .. 6 Saturday.
using platform::calendar::addDays;
using platform::calendar::addMonths;
using platform::calendar::weekDay;
// Whole minutes of `to - from`, truncated toward zero.
long minutesBetween(Date from, Date to);

// First start of a job being saved, by its frequency. Week-days (3) moves to the next Monday to
// Friday at the job's time.
Date nextTransferDate(const NuberoScheduleItem& item, Date now);
// First start of a selected-days job at its own time of day.
Date nextScheduleDateForSelectedDays(const NuberoScheduleItem& item, Date now);
bool currentDayIndexExistsInTheSelectedArray(const NuberoScheduleItem& item, Date now);
// Next listed day at the item's own time; none for an item without a time (the epoch).
std::optional<Date> nextScheduleDateFromTheSelectedDaysArray(const NuberoScheduleItem& item, Date now);
// First start of a selected-days job at the time field's time `t`.
Date nextScheduleTransferDate(const NuberoScheduleItem& item, TimeOfDay t, Date now);
// Daily at `t`, still today up to one minute after the chosen time.
Date nextscheduleDateForDailySchedule(TimeOfDay t, Date now);
// True when `chosen` plus one minute is later than now.
bool oneMinuteGapWithTheCurrentTime(Date chosen, Date now);
Date getDefault5AMDateValue(Date now);

// The next jobs: the tray, the status window and the scheduler window all ask these two, and
// neither answers a time before `now`.
// The earliest job whose username is `user` + ": " + `profile` and whose time has not passed
// (among equal times the later entry).
std::optional<NuberoScheduleItem> getNextScheduleForUser(const std::vector<NuberoScheduleItem>& items,
                                                         const std::string& user, const std::string& profile, Date now);
// The earliest non-immediate job that has not passed yet; none when every one lies in the past.
std::optional<NuberoScheduleItem> nextScheduledItem(const std::vector<NuberoScheduleItem>& items, Date now);
// Folds the immediate jobs of `item`'s service user into the first of them, at the latest of their
// times, moved to the end of the list. Nothing changes when one of them runs. True when `items`
// changed.
bool checkExistanceOfOnceForSameUser(std::vector<NuberoScheduleItem>& items, const NuberoScheduleItem& item);

}  // namespace monitor::nextrun
