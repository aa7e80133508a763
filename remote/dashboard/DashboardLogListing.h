#pragma once
// The dashboard's log listing: the view-logs day files of a profile ("LOGXML") turned into log
// items, one per finished operation of the last 30 days, and the fair share of at most 500 items
// between the profiles of one service user. Polling flow: each item is one XML line ending in
// "\r\n", every value escaped; websocket flow: a dictionary with the same keys.
//
// Nothing is cached; every call reads the day files again, one file at a time. Pure functions
// over files; any thread may call them.

#include <cstddef>
#include <string>
#include <vector>

#include "platform/Value.h"

namespace remote::loglisting {

inline constexpr std::size_t kMaxLogs = 500;
inline constexpr double kWindowSeconds = 30.0 * 24 * 60 * 60;

// One profile whose logs are listed: its name and its "LOGXML" folder.
struct ProfileLogs {
  std::string profile;
  std::string logFolder;
};

bool shouldfetchLogsFrom(const platform::Date& from, const platform::Date& to);

// The items of one profile, in file-name then record order. `mpc`: the session's computer name,
// for records without one.
std::vector<platform::Value> fetchLogsForProfile(const ProfileLogs& source, const std::string& user, bool polling,
                                                 const std::string& mpc, const platform::Date& now);

// The fair share: each profile (smallest first) gives up to max/N items, what the smaller ones
// leave goes round again. `bundles`: items by profile, in listing order.
std::vector<platform::Value> adjustLogs(std::vector<std::pair<std::string, std::vector<platform::Value>>> bundles,
                                        std::size_t max);

// The listing of `profiles` after the fair share: polling flow one string (the items joined) or
// null when there are none; websocket flow an array (maybe empty).
platform::Value fetchLogsAndSend(const std::vector<ProfileLogs>& profiles, const std::string& user, bool polling,
                                 const std::string& mpc, const platform::Date& now);

}  // namespace remote::loglisting
