/*
 * Decides what the throttle files should hold and returns it as Actions, without touching a file
 * or sending anything itself. Both entry points pick the key and value from the preferences and
 * the idle state, compare them with the text now in the throttle file, and go through `change`
 * when there is something to tell. The key remembered between calls lets the refresh notice a
 * switch of rule or idle state.
 */
#include "legacy/jobs/RunnerBandwidth.h"

namespace legacy {

using platform::Value;

// The result refers into `preferences`, which must outlive it.
const Value& throttleSettings(const Value& preferences, const std::string& account) {
  if (!account.empty() && preferences.isDictionary() && preferences.contains(account) &&
      preferences[account].isDictionary()) {
    return preferences[account];
  }
  return preferences;
}

std::pair<std::string, long long> currentThrottle(const Value& preferences, const std::string& account, bool idle) {
  const Value& d = throttleSettings(preferences, account);
  const bool rule = d.isDictionary() && d["EnableBandwidthThrottleKey"].asBool(false);
  const std::string key = !rule ? "BandwidthThrottleKey" : idle ? "BandwidthThrottleForIdleKey" : "BandwidthThrottleAutoPauseKey";
  // Settings that are no dictionary give 0, so callers ask hasValue before they write the number.
  const long long value = d.isDictionary() ? d[key].asInt(0) : 0;
  return {key, value};
}

bool cutOffReached(const std::optional<platform::Date>& cutOff, platform::Date now) {
  // No cut-off time counts as not reached; the exact second counts as reached.
  return cutOff && now.secondsSince1970 >= cutOff->secondsSince1970;
}

BandwidthThrottle::Actions BandwidthThrottle::change(const std::string& key, long long value,
                                                     const std::string& operation, const std::string& profile) {
  mCurrentBandWidthKey = key;
  Actions a;
  a.write = std::to_string(value);
  a.message = Value::dictionary({{"type", "Progress"},
                                 {"data", Value::array({key, *a.write})},
                                 {"operation", operation},
                                 {"State", "BandwidthChanged"},
                                 {"UserName", profile}});
  return a;
}

namespace {
// No value under the key (no preference file): the throttle files keep what they hold, since a
// written "0" would pace the engines to their slowest.
bool hasValue(const Value& preferences, const std::string& account, const std::string& key) {
  const Value& d = throttleSettings(preferences, account);
  return d.isDictionary() && d.contains(key);
}
}  // namespace

BandwidthThrottle::Actions BandwidthThrottle::writeToFile(const Inputs& in, const std::string& operation,
                                                          const std::string& profile) {
  if (in.paused) return {};
  const auto [key, value] = currentThrottle(in.preferences, in.account, in.idle);
  // Remembered before the early returns, so currentKey() names the key even when the file already
  // holds the value.
  mCurrentBandWidthKey = key;
  if (!hasValue(in.preferences, in.account, key)) return {};
  if (in.throttleFileText && *in.throttleFileText == std::to_string(value)) return {};
  return change(key, value, operation, profile);
}

BandwidthThrottle::Actions BandwidthThrottle::refresh(const Inputs& in, const std::string& operation,
                                                      const std::string& profile) {
  if (in.restore) return {};
  if (in.paused) {
    Actions a;
    a.stopForCutOff = in.cutOffEnabled && in.backupRunning && cutOffReached(in.cutOff, in.now);
    return a;
  }
  // The refresh does not create a throttle file; that is left to writeToFile.
  if (!in.preferences.isDictionary() || !in.throttleFileExists) return {};
  // An account of the rsync protocol without its name has nowhere to write: nothing is announced
  // either, so the same change is not told again at every refresh.
  if (!in.qarn && in.account.empty()) return {};
  const auto [key, value] = currentThrottle(in.preferences, in.account, in.idle);
  if (!hasValue(in.preferences, in.account, key)) return {};
  // Both must match. If the computer turns idle and both keys hold 50, the text is equal but the
  // key is new, so the change is still announced.
  if (in.throttleFileText && *in.throttleFileText == std::to_string(value) && mCurrentBandWidthKey == key) return {};
  return change(key, value, operation, profile);
}

}  // namespace legacy
