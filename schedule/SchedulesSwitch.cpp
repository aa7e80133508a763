/*
 * Answers whether scheduled jobs are off by reading small switch files whose paths come from the
 * key table, and writes an account's own switch. The questions all go through one reader that
 * counts only an explicit "0" as off.
 */
#include "schedule/SchedulesSwitch.h"

#include <pwd.h>
#include <unistd.h>

#include <optional>

#include "foundation/text/HVLocalizedString.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"

namespace schedulesswitch {

namespace {

namespace text = platform::text;

constexpr std::size_t kSwitchCap = 64;

// Surrounding white space is ignored, so "0" with a line end is off. An empty path, a file that
// cannot be read or other content leaves the jobs on.
bool holdsOff(const std::string& path) {
  if (path.empty()) return false;
  const std::optional<std::string> bytes = platform::safefile::readFile(path, kSwitchCap);
  return bytes && text::trim(*bytes) == "0";
}

}  // namespace

std::string accountSwitchPath(const std::string& profile) {
  if (!text::isSafePathComponent(profile)) return {};
  const std::string pattern = HVLocalizedString("AccountSchedulerStatusFilePath");
  // A lookup that returns the key itself is taken as no entry; without this test the key name
  // would become a relative path.
  if (pattern.empty() || pattern == "AccountSchedulerStatusFilePath") return {};
  return text::standardizePath(text::format(pattern, {profile}));
}

bool schedulesDisabled(const std::string& profile) {
  return holdsOff(text::standardizePath(HVLocalizedString("SchedulerStatusFilePath"))) ||
         holdsOff(accountSwitchPath(profile));
}

bool accountSchedulesEnabled(const std::string& profile) { return !holdsOff(accountSwitchPath(profile)); }

bool offForThisAccount() {
  if (holdsOff(text::standardizePath(HVLocalizedString("SchedulerStatusInfoPath")))) return true;
  const passwd* entry = ::getpwuid(::getuid());
  // A uid without a passwd entry has no switch to ask and counts as on.
  return entry && entry->pw_name && !accountSchedulesEnabled(entry->pw_name);
}

bool setAccountSchedulesEnabled(const std::string& profile, bool enabled) {
  const std::string path = accountSwitchPath(profile);
  if (path.empty() || path[0] != '/') return false;
  platform::safefile::WriteOptions options;
  options.mode = 0644;
  options.makeFolders = true;
  options.plainFileOnly = true;
  return platform::safefile::writeAtomically(path, enabled ? "1" : "0", options);
}

}  // namespace schedulesswitch
