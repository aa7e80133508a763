#pragma once
// The monitor's side of the three per-account files beside the schedule store: the e-mail
// notification settings (home "NotificationDetailsFilePath"), the cut-off details
// ("NotificationDetailsRootFilePath", which the daemon's cut-off check reads) and the
// administrator's lock details ("lockDetailsPath", read only). Writes go through
// schedule::ScheduleSettingsFile: locked against the daemon's writers, only this job kind's keys
// replaced, the file renamed into place whole.
//
// Safe from any thread.

#include <optional>
#include <string>

#include "platform/Value.h"
#include "schedule/NuberoScheduleItem.h"

namespace monitor {

struct EmailKeys {
  const char* enabled;
  const char* addresses;
  const char* notify;
};
struct CutoffKeys {
  const char* enabled;
  const char* time;
};

struct EmailSettings {
  bool enabled = false;
  std::string addresses;
  std::int64_t notifyMe = 0;
};
struct CutoffSettings {
  bool enabled = false;
  platform::Date time;
};
// Which settings an administrator locked for a job; `present` is false with no lock file.
struct AdminLocks {
  bool present = false;
  bool time = false, frequency = false, cutoff = false, email = false, desktopNotice = false, missedJob = false;
};

class ScheduleAccountFiles {
 public:
  // `home`: the monitor user's home (the notification settings lie there).
  explicit ScheduleAccountFiles(std::string home) : home_(std::move(home)) {}

  // Keys of a job's kind; none for a schedule type other than backup or restore.
  static std::optional<EmailKeys> emailKeysFor(const NuberoScheduleItem& job);
  // Keys by backup type; none for a type other than 0, 1 and 2.
  static std::optional<CutoffKeys> cutoffKeysFor(const NuberoScheduleItem& job);

  // Paths for one service account; "" for a name that is not one plain path component.
  std::string notificationSettingsPath(const std::string& account) const;
  static std::string cutoffDetailsPath(const std::string& account);
  static std::string lockDetailsPath(const std::string& account);

  std::optional<EmailSettings> readEmail(const std::string& account, const NuberoScheduleItem& job) const;
  bool writeEmail(const std::string& account, const NuberoScheduleItem& job, const EmailSettings& s) const;
  // A missing file or disabled cut-off reads as off at 05:00 of `now`'s day.
  CutoffSettings readCutoff(const std::string& account, const NuberoScheduleItem& job, platform::Date now) const;
  bool writeCutoff(const std::string& account, const NuberoScheduleItem& job, const CutoffSettings& s) const;
  // "DB" keys for an online backup job, "LB" for every other.
  static AdminLocks readLocks(const std::string& account, const NuberoScheduleItem& job);

 private:
  std::string home_;
};

// One address against the service's pattern (letter case ignored).
bool isValidEmail(const std::string& address);
// The address field normalised (";" becomes ",", leading blanks of each address dropped) and
// whether every address in it is valid. An empty field is one empty, invalid address.
struct EmailCheck {
  std::string normalised;
  bool valid = false;
};
EmailCheck checkEmailAddresses(const std::string& field);

}  // namespace monitor
