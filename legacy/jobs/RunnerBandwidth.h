#pragma once
// The runner's bandwidth settings and the throttle files the engines read while they run: the
// current key and value from the daemon preference file (the account's entry when there is one,
// else the top level) and the idle state, the write of the throttle files with one
// "BandwidthChanged" message per change, and the three-second refresh, which while a job is
// paused also stops it at its cut-off. The cut-off is found by the clock: it holds from the
// cut-off time on, whenever the refresh or the cut-off timer looks.
//
// BandwidthThrottle decides; the runner (RunnerBandwidthJob.cpp) applies what it decides. One
// object per runner, used on the runner's strand.

#include <optional>
#include <string>
#include <utility>

#include "platform/Value.h"

namespace legacy {

// The key and value the throttle files take: "BandwidthThrottleKey" with the rule off,
// "BandwidthThrottleForIdleKey" with it on and the computer idle, "BandwidthThrottleAutoPauseKey"
// with it on and the computer in use.
std::pair<std::string, long long> currentThrottle(const platform::Value& preferences, const std::string& account, bool idle);
// The dictionary the settings live in: the account's entry, else the top level.
const platform::Value& throttleSettings(const platform::Value& preferences, const std::string& account);
// The cut-off holds at `now`.
bool cutOffReached(const std::optional<platform::Date>& cutOff, platform::Date now);

class BandwidthThrottle {
 public:
  struct Inputs {
    platform::Value preferences;
    std::string account;  // gNuberoUserName
    bool idle = false, paused = false, restore = false, qarn = true, backupRunning = false;
    bool throttleFileExists = false;
    std::optional<std::string> throttleFileText;  // none when it cannot be read
    bool cutOffEnabled = false;
    std::optional<platform::Date> cutOff;
    platform::Date now;
  };
  struct Actions {
    std::optional<std::string> write;  // the value text for the throttle files
    std::optional<platform::Value> message;  // "BandwidthChanged"
    bool stopForCutOff = false;
  };

  // bandwidthThrottingValueWriteToFile (job start, rule change).
  Actions writeToFile(const Inputs& in, const std::string& operation, const std::string& profile);
  // updateBandwidthThrottleInfo (every three seconds while a job runs).
  Actions refresh(const Inputs& in, const std::string& operation, const std::string& profile);
  const std::string& currentKey() const { return mCurrentBandWidthKey; }
  void reset() { mCurrentBandWidthKey.clear(); }

 private:
  Actions change(const std::string& key, long long value, const std::string& operation, const std::string& profile);
  std::string mCurrentBandWidthKey;
};

}  // namespace legacy
