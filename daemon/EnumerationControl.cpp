#include "daemon/EnumerationControl.h"

#include <cmath>
#include <ctime>
#include <set>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/settings/SettingsFileWriter.h"
#include "foundation/accounts/UserDS.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace text = platform::text;
using platform::Value;

namespace {

std::time_t wholeSeconds(const platform::Date& d) { return static_cast<std::time_t>(std::floor(d.secondsSince1970)); }

std::tm localParts(std::time_t t) {
  std::tm parts{};
  ::localtime_r(&t, &parts);
  return parts;
}

// The day of `day` at the clock time of `clock`, `addDays` later, in the local calendar.
std::time_t atClockTime(std::time_t day, std::time_t clock, long addDays) {
  std::tm d = localParts(day);
  const std::tm c = localParts(clock);
  d.tm_hour = c.tm_hour;
  d.tm_min = c.tm_min;
  d.tm_sec = c.tm_sec;
  d.tm_mday += static_cast<int>(addDays);
  d.tm_isdst = -1;
  return std::mktime(&d);
}

}  // namespace

std::optional<bool> EnumerationControl::isDue(const Value& e, const platform::Date& nowDate) {
  const std::optional<platform::Date> lastDate = e["LastEnumeratedTime"].asDate();
  const std::optional<platform::Date> clockDate = e["EnumerationTime"].asDate();
  if (!lastDate || !clockDate) return false;
  const std::time_t now = wholeSeconds(nowDate);
  const std::time_t last = wholeSeconds(*lastDate);
  const long n = e["VerifySelection"].toInt();
  const std::string unit = e["EnumerationFrequency"].asString();
  if (unit == "Days") {
    const std::time_t sameDay = atClockTime(last, wholeSeconds(*clockDate), 0);
    const std::time_t next = atClockTime(last, wholeSeconds(*clockDate), sameDay > last ? n - 1 : n);
    return now >= next;
  }
  long unitSeconds = 0;
  if (unit == "Minutes") unitSeconds = 60;
  if (unit == "Hours") unitSeconds = 3600;
  if (unitSeconds == 0) return std::nullopt;
  return (now - last) / (std::max(n, 1L) * unitSeconds) >= 1;
}

int EnumerationControl::checksumState(const std::string& user, const std::string& profile) const {
  auto c = registry_.getEnumerationControllerForProfile(profile, user, "Online");
  return c ? c->checksumCreationStatus() : 0;
}

std::string EnumerationControl::signedInUser(const std::string& home) const {
  std::optional<Value> login =
      platform::plist::readFile(text::format(HVLocalizedString("LastUserLoginDetailsFilePath"), {home}));
  if (!login) return {};
  const Value& u = (*login)["Username"];
  return u.isString() && text::isSafePathComponent(u.asString()) ? u.asString() : std::string();
}

std::string EnumerationControl::settingsFile(const std::string& home, const std::string& signedIn) const {
  return text::format(HVLocalizedString("EnumerationVerifySelectionSettings"), {home, signedIn});
}

void EnumerationControl::stampLastEnumeratedTime(const std::string& path, Value settings, const std::string& user) {
  Value entry = settings[user].isDictionary() ? settings[user] : Value::dictionary();
  entry["LastEnumeratedTime"] = Value(env_.now());
  settings[user] = entry;
  SettingsFileWriter::writePlist(path, settings, 0644);
}

void EnumerationControl::checkForEnumeration() {
  if (!env_.homeDirProfile) return;
  for (const auto& [profile, home] : env_.homeDirProfile()) checkProfile(profile, home);
}

void EnumerationControl::checkProfile(const std::string& profile, const std::string& home) {
  const std::string signedIn = signedInUser(home);
  if (signedIn.empty()) return;
  const std::string path = settingsFile(home, signedIn);
  std::optional<Value> settings = platform::plist::readFile(path);
  if (!settings || !settings->isDictionary()) return;
  const Value all = *settings;
  for (const auto& [user, e] : all.asDictionary()) {
    if (!registry_.isDedupServerForUserName(user)) continue;
    if (!e.isDictionary() || e.asDictionary().empty()) continue;
    const std::optional<bool> due = isDue(e, env_.now());
    if (!due) {
      if (env_.daemonTrace)
        env_.daemonTrace(text::format("Unknown enumeration frequency %@ for user %@ in profile %@",
                                      {e["EnumerationFrequency"].toString(), user, profile}));
      continue;
    }
    if (!*due) continue;
    const bool days = e["EnumerationFrequency"].asString() == "Days";
    const bool backup = env_.isAnyBackupRunning && env_.isAnyBackupRunning(user, profile);
    const bool scheduled = env_.isOnlineScheduleBackupRunning && env_.isOnlineScheduleBackupRunning(user, profile);
    if (env_.scheduleTrace)
      env_.scheduleTrace(text::format(days ? "Scheduled enumeration isAnyOnlineBackupRunning:%@ "
                                             "isAnyOnlineScheduleBackupRunning:%@"
                                           : "Scheduled Enumeration isAnyBackupRunning:%@ "
                                             "isAnyOnlineScheduleBackupRunning:%@",
                                      {backup ? "1" : "0", scheduled ? "1" : "0"}));
    if (!backup && !scheduled && checksumState(user, profile) == 2) {
      if (env_.copyMainDBToCacheDB) env_.copyMainDBToCacheDB(user, profile);
      Value request = Value::dictionary({{"Username", user}, {"Profile", profile}, {"BackupsetType", "Online"}});
      if (days) request["IsCallFromTimer"] = "YES";
      if (env_.startEnumeration) env_.startEnumeration(request);
    }
    // A verification skipped because a backup runs waits for the next due time.
    std::optional<Value> current = platform::plist::readFile(path);
    stampLastEnumeratedTime(path, current && current->isDictionary() ? *current : all, user);
  }
}

void EnumerationControl::enumerationNowFromSetting(const std::string& user, const std::string& profile) {
  const long kind = registry_.typeOfUser(user);
  if (checksumState(user, profile) == 2 && (kind == 1 || kind == 2) && env_.copyMainDBToCacheDB)
    env_.copyMainDBToCacheDB(user, profile);
  isVerifyNowButtonPressed_.store(true);
  const auto homes = env_.homeDirProfile ? env_.homeDirProfile() : std::map<std::string, std::string>();
  auto home = homes.find(profile);
  if (home == homes.end()) return;
  const std::string signedIn = signedInUser(home->second);
  if (signedIn.empty()) return;
  const std::string path = settingsFile(home->second, signedIn);
  std::optional<Value> settings = platform::plist::readFile(path);
  if (!settings || !settings->isDictionary()) return;
  const bool dedupStateChanged = env_.isDedupStateChanged && env_.isDedupStateChanged();
  if (env_.stopBackupAndRestartEnumerationAndBackupWithDetails)
    env_.stopBackupAndRestartEnumerationAndBackupWithDetails(Value::dictionary(
        {{"userName", user}, {"profileName", profile}, {"cancelType", dedupStateChanged ? 9 : 3}}));
  stampLastEnumeratedTime(path, *settings, user);
}

void EnumerationControl::reStartEnumerationForUser(const std::string& user) {
  if (!env_.homeDirProfile) return;
  for (const auto& [profile, home] : env_.homeDirProfile()) {
    if (signedInUser(home) != user || user.empty()) continue;
    if (env_.startEnumeration)
      env_.startEnumeration(Value::dictionary({{"Username", user}, {"Profile", profile}, {"BackupsetType", "Online"}}));
    if (auto cdp = env_.qarnCDPBackupController ? env_.qarnCDPBackupController() : nullptr)
      cdp->receivedCDPUpdateMessageWithDetails(Value::dictionary({{"profileName", profile}, {"userName", user}}));
  }
}

void EnumerationControl::updateCacheDBSkip(const std::string& user, const std::string& profile) {
  auto cdp = env_.qarnCDPBackupController ? env_.qarnCDPBackupController() : nullptr;
  if (!cdp || cdp->userName() != user || cdp->profileName() != profile) return;
  const std::vector<std::string> protectedSet = cdp->backupSetArray();
  if (protectedSet.empty()) return;
  const auto homes = env_.homeDirProfile ? env_.homeDirProfile() : std::map<std::string, std::string>();
  auto home = homes.find(profile);
  if (home == homes.end() || !text::isSafePathComponent(user)) return;
  std::optional<Value> edited =
      platform::plist::readFile(text::format(HVLocalizedString("BackupsetPath"), {home->second, user}));
  const std::set<std::string> known(protectedSet.begin(), protectedSet.end());
  bool shared = false;
  if (edited)
    for (const Value& item : edited->asArray()) shared = shared || (item.isString() && known.count(item.asString()));
  // A wholly new set: the cache database says nothing about it.
  const bool skip = !shared;
  registry_.setShouldSkipCacheDBCheck(skip);
  if (!skip && checksumState(user, profile) == 2 && env_.copyMainDBToCacheDB) env_.copyMainDBToCacheDB(user, profile);
}
