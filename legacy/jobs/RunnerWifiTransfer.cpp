// Small files of a local job to the Wi-Fi storage device: the engine stages each small file in
// the job's staging folder, and each file it reports done is sent to the device's WebDAV address.
// A file counts as backed up only once it has arrived there, once however often the engine
// names it; a file the device did not take counts as failed, once, with its text, and fails
// the job.

#include <cstdio>

#include "backup/WifiArchiveRoad.h"
#include "backup/WifiUploadQueue.h"
#include "engine/FileTransferData.h"
#include "engine/HVSYNCParser.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "legacy/core/NuberoJobRunner.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace legacy {

namespace {

namespace text = platform::text;

constexpr std::uint64_t kSmallFileLimit = 3145727;  // bytes; larger files go to the drive

}  // namespace

bool NuberoJobRunner::isWifiSmallFile(std::uint64_t size) const { return size <= kSmallFileLimit; }

int NuberoJobRunner::wifiPending() const { return wifi_ || wifiArchive_ ? state_.wifiInFlight : 0; }

void NuberoJobRunner::stopWifiTransfer() {
  if (wifi_) wifi_->stop();
  if (wifiArchive_) wifiArchive_->stop();
}

bool NuberoJobRunner::wifiIntake(int engine, const std::string& output) {
  if ((!wifi_ && !wifiArchive_) || !engineOnSmallPiece_[engine]) return false;
  FileTransferData r;
  for (const std::string& line : text::split(output, "\n")) {
    r.ClearData();
    if (HVSYNCParser::ParseLineStr(line, r, HVSYNCParser::kFileTransfer) != HVSYNCParser::kParsed) continue;
    const std::string name(r.fname().view());
    if (name.empty() || name == "(null)" || r.per().str() != "100") continue;
    const std::string folderID(r.folder_id().view()), encName(r.enc_name().view());
    // Engine fields become a staging path and an address only as plain components.
    if (!text::isSafePathComponent(folderID) || !text::isSafePathComponent(encName)) {
      ++state_.wifiInFlight;
      wifiSettled(state_.jobSerial, static_cast<int>(WifiUploadQueue::Outcome::Refused), line, "no staged file named");
      continue;
    }
    if (wifiArchive_) {
      // Each file the road takes settles once on the strand; one it already holds is not counted again.
      ++state_.wifiInFlight;
      if (!wifiArchive_->add(state_.tempDestinationPath + "/" + folderID + "/" + encName, line)) --state_.wifiInFlight;
      continue;
    }
    const auto segment = text::percentEscapedSegment;
    const std::string url = text::format(HVLocalizedString("NuberoWifiWebdavURL"),
                                         {segment(state_.gNuberoUserName), segment(text::lastPathComponent(state_.tempDestinationPath)),
                                          segment(folderID), segment(encName)});
    ++state_.wifiInFlight;
    wifi_->add({state_.tempDestinationPath + "/" + folderID + "/" + encName, url, line});
  }
  return true;
}

void NuberoJobRunner::wifiSettled(std::uint64_t job, int outcome, const std::string& line, const std::string& reason) {
  if (job != state_.jobSerial || (!wifi_ && !wifiArchive_)) return;
  if (state_.wifiInFlight > 0) --state_.wifiInFlight;
  if (state_.mIsProgressClosedFlag) return;
  const auto o = static_cast<WifiUploadQueue::Outcome>(outcome);
  FileTransferData r;
  if (o != WifiUploadQueue::Outcome::Stopped && !state_.mIsBackupCancel &&
      HVSYNCParser::ParseLineStr(line, r, HVSYNCParser::kFileTransfer) == HVSYNCParser::kParsed) {
    const std::string name(r.fname().view());
    const bool first = std::find(state_.wifiSettledNames.begin(), state_.wifiSettledNames.end(), name) ==
                       state_.wifiSettledNames.end();
    if (first && !name.empty() && name != "(null)") {
      state_.wifiSettledNames.push_back(name);
      const std::string type(r.trf_type().view());
      if (o == WifiUploadQueue::Outcome::Arrived) {
        // The file that arrived counts as the engine's live lines do: its index record, its
        // bytes, the used quota and the progress frames. On another maker's device a file has
        // arrived once its archive unpacked it there, so its record never names a file the
        // device lacks.
        arrivedOnDevice(line, true);
        if (type.find("SYNC") != std::string::npos || type == "[Sync File]") {
          ++state_.mFileInSyncCount;
        } else {
          ++state_.mSuccessCount;
          const std::uint64_t size = std::strtoull(r.size().str().c_str(), nullptr, 10);
          sessionLine(type + " Backed up file: " + name + " File Size: " + HVUtility::formatedFileSizeAsString(size));
        }
        state_.mSuccessCount = std::max(state_.mSuccessCount, output_.successCount());
        state_.mFileInSyncCount = std::max(state_.mFileInSyncCount, output_.syncCount());
      } else {
        ++state_.mFailureCount;
        state_.wifiFailed = true;
        sessionLine("Error in transfer to device : " + name);
        platform::trace(platform::TraceKind::Schedule, "Wifi device : upload failed: " + reason, true);
      }
    }
  }
  // The last file settled after the engines' end: the job ends now.
  if (state_.wifiInFlight == 0 && !engineBusy(0) && !engineBusy(1) && state_.mFilesEnumerationDone) cleanUpSection();
}

void NuberoJobRunner::applyWifiDeviceLogin() {
  if (!wifi_) return;
  // The device's login as the desktop application keeps it in the profile's home: {"Username",
  // "Password" (scrambled)}; read without following a link planted there.
  const std::optional<std::string> bytes = platform::safefile::readFile(
      text::standardizePath(text::format(HVLocalizedString("WifiDeviceLogin"), {state_.profileHome})),
      platform::safefile::kLoginDetailsMaxBytes);
  const std::optional<platform::Value> login = bytes ? platform::plist::parse(*bytes) : std::nullopt;
  if (!login || !login->isDictionary()) {
    platform::trace(platform::TraceKind::Schedule, "ExecuteBackup : no login for the Wi-Fi storage device", true);
    return;
  }
  wifi_->setCredentials((*login)["Username"].toString(), NSStringHalvernExtension::decryptedString((*login)["Password"].toString()));
}

}  // namespace legacy
