#pragma once
// The switch that turns every scheduled job off. The machine-wide file (key
// `SchedulerStatusFilePath`) turns off every account's jobs and only root writes it; each account
// has its own file beside it (key `AccountSchedulerStatusFilePath`, formatted with the account's
// name), which the daemon writes when that account's monitor asks over the local link. Both hold
// "0" (off) or "1" (on); a missing file is on. Every road that starts a scheduled job asks
// `schedulesDisabled` here. Any thread.

#include <string>

namespace schedulesswitch {

// The account's own file; empty when `profile` is not one plain name component.
std::string accountSwitchPath(const std::string& profile);

// True when the machine-wide file, or `profile`'s own file, holds "0".
bool schedulesDisabled(const std::string& profile);

// Whether `profile`'s own file says its jobs are on (the machine-wide file is not asked).
bool accountSchedulesEnabled(const std::string& profile);

// What the monitor of this process's account shows: off when its own file (key
// `SchedulerStatusInfoPath`) holds "0" or the daemon's switch of this account is off. Every
// monitor text and menu title that says the jobs are off asks this.
bool offForThisAccount();

// Writes `profile`'s own file ("1" or "0", root's, readable by all). False when the name is not
// plain or the write failed.
bool setAccountSchedulesEnabled(const std::string& profile, bool enabled);

}  // namespace schedulesswitch
