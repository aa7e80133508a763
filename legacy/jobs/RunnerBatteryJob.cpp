// The battery of a running scheduled job: the machine's batteries as the key table's power-supply
// folder lists them, the stop of a job whose battery fell to the account's setting (once per job),
// and the session log of a job skipped for low battery. On the runner's strand.

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "legacy/core/NuberoJobRunner.h"
#include "legacy/core/RunnerFiles.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"

namespace legacy {

using namespace runnerfiles;

using platform::Value;
namespace text = platform::text;

std::vector<platform::power::PowerSource> NuberoJobRunner::batterySources() const {
  if (env_.powerSources) return env_.powerSources();
  const std::string folder = text::standardizePath(HVLocalizedString("PowerSupplyFolderPath"));
  if (folder.empty() || folder[0] != '/') return platform::power::powerSources();
  return platform::power::powerSourcesFromSysfs(folder);
}

bool NuberoJobRunner::batteryLowDuringJob(const Value& settings, const std::vector<platform::power::PowerSource>& sources,
                                          int frequency, int backupType) {
  if (frequency != NuberoScheduleItem::kDaily && frequency != NuberoScheduleItem::kSelectedDays) return false;
  if (backupType != NuberoScheduleItem::kOnlineBackup && backupType != NuberoScheduleItem::kLocalBackup) return false;
  if (sources.empty() || settings["batteryButtonStatus"].toInt() != 1 || !settings.contains("batteryPercent")) return false;
  // The machine's first battery, as the charge the setting is about.
  return sources.front().currentCapacity <= settings["batteryPercent"].toInt();
}

Value NuberoJobRunner::batterySettings() const {
  return readPlist(text::standardizePath(HVLocalizedString("ApplicationRootFolderPath")) + "/BatteryStatus.plist")
      [state_.guserName];
}

bool NuberoJobRunner::stopForLowBattery() {
  const std::optional<NuberoScheduleItem>& item = state_.gCurrentSchedule;
  if (!item || state_.isRestore || state_.mISCDPBackupRunning) return false;
  if (item->frequency != NuberoScheduleItem::kDaily && item->frequency != NuberoScheduleItem::kSelectedDays) return false;
  const Value settings = batterySettings();
  if (settings["batteryButtonStatus"].toInt() != 1) return false;
  if (!batteryLowDuringJob(settings, batterySources(), item->frequency, item->backupType)) return false;
  if (!state_.isBatteryBackupStopped) {
    state_.isBatteryBackupStopped = true;
    daemonTrace("The battery is at or below the account's setting: the scheduled backup is cancelled");
    // After the output or progress step that saw it, so that no step runs on a job ended under it.
    strand_->async([this, job = state_.jobSerial] {
      if (job == state_.jobSerial && state_.mIsBackupRunning && !state_.mIsBackupCancel)
        cancelBackupProcess(std::string("Backup operation has been cancelled due to low battery.\n"));
    });
  }
  return true;
}

bool NuberoJobRunner::batteryStopApplies() const {
  const std::optional<NuberoScheduleItem>& item = state_.gCurrentSchedule;
  return item && state_.isBatteryBackupStopped &&
         (item->frequency == NuberoScheduleItem::kDaily || item->frequency == NuberoScheduleItem::kSelectedDays) &&
         (item->backupType == NuberoScheduleItem::kOnlineBackup || item->backupType == NuberoScheduleItem::kLocalBackup);
}

void NuberoJobRunner::writeSessionLogForBatteryStatus() {
  for (const std::string& line :
       {std::string("Backup has been skipped due to low battery"), "\nStart Time: " + HVUtility::getSessionLogTime(),
        std::string("\nFiles considered for backup: 0 "), std::string("\nFiles already present in your account: 0 "),
        std::string("\nFiles backed up now: 0, Size: 0 ")}) {
    if (!state_.mSessionFilePath.empty()) platform::safefile::append(state_.mSessionFilePath, line + "\n", 0600, true);
  }
}

}  // namespace legacy
