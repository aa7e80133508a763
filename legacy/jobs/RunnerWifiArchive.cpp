// Small files of a local job to a Wi-Fi storage device of another make, whose share is mounted
// as the job's drive: the files the engine staged go into numbered archives on the shared
// backup/WifiArchiveRoad, each copied onto the device folder and unpacked there. A file counts
// as backed up only once it came out of its archive; the files of an archive that did not
// reach the device count as failed, once each, and fail the job.

#include "backup/WifiArchiveRoad.h"
#include "backup/WifiUploadQueue.h"
#include "legacy/core/NuberoJobRunner.h"
#include "logging/HVBackupProgressLogger.h"

namespace legacy {

bool NuberoJobRunner::makeWifiArchiveRoad(std::uint64_t job) {
  using Outcome = WifiUploadQueue::Outcome;
  WifiArchiveRoad::Hooks hooks;
  // Settled on the strand, in the order the road reports.
  const auto settle = [this, job](Outcome o, std::string line, std::string reason) {
    if (stopped_) return;
    strand_->async([this, job, o, line = std::move(line), reason = std::move(reason)] {
      wifiSettled(job, static_cast<int>(o), line, reason);
    });
  };
  hooks.refused = [settle](const WifiArchiveRoad::File& f) { settle(Outcome::Refused, f.line, "not put into an archive"); };
  hooks.arrived = [settle](const WifiArchiveRoad::File& f) { settle(Outcome::Arrived, f.line, ""); };
  hooks.settled = [settle](std::int32_t index, const std::vector<WifiArchiveRoad::File>& notArrived, bool stopped) {
    const std::string reason = "archive " + std::to_string(index) + " did not unpack on the device";
    for (const WifiArchiveRoad::File& f : notArrived) settle(stopped ? Outcome::Stopped : Outcome::Refused, f.line, reason);
  };
  wifiArchive_ = std::make_unique<WifiArchiveRoad>(
      WifiArchiveRoad::Folders{state_.tempDestinationPath, state_.mDestinationPath, state_.jobFolder, 3}, std::move(hooks));
  HVBackupProgressLogger::progressLogger().logScheduleTrace("ExecuteBackup : small files go to the Wi-Fi storage device in archives", true);
  return true;
}

void NuberoJobRunner::finishWifiArchive() {
  // The engines are idle: the open archive is closed and sent.
  if (wifiArchive_ && !engineBusy(0) && !engineBusy(1)) wifiArchive_->complete();
}

}  // namespace legacy
