// The small-file road of a backup to the product's own Wi-Fi storage device: the engine stages
// each small file under the staging folder, and every file it reports done is sent to the
// device's WebDAV address on the shared upload queue, one upload at a time, with the device's login. Only a file the device
// took (a 2xx answer) is reported on as backed up; any other answer fails that file. A refused
// login, a full device or a device that cannot be reached ends the run.

#include <cstdio>

#include "backup/WifiUploadQueue.h"
#include "engine/HVSYNCParser.h"
#include "engine/NuberoCoreOperationOutputParserController.h"
#include "foundation/text/HVLocalizedString.h"
#include "backup/WifiArchiveRoad.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/FileIO.h"
#include "platform/Text.h"
#include "qarn/manager/QarnOperationManager.h"

namespace text = platform::text;

namespace {

constexpr std::uint64_t kUploadsPerSession = 500;
constexpr std::size_t kFailureLineMinimum = 75;

void trace(const std::string& line) {
  HVBackupProgressLogger::progressLogger().logInteractiveTrace("Wifi device : " + line, true);
}

}  // namespace

QarnOperationManager::WifiUploadOutcome QarnOperationManager::managerOutcome(int queueOutcome) {
  switch (static_cast<WifiUploadQueue::Outcome>(queueOutcome)) {
    case WifiUploadQueue::Outcome::Arrived: return WifiUploadOutcome::Arrived;
    case WifiUploadQueue::Outcome::Refused: return WifiUploadOutcome::Refused;
    case WifiUploadQueue::Outcome::LoginRefused: return WifiUploadOutcome::LoginRefused;
    case WifiUploadQueue::Outcome::Full: return WifiUploadOutcome::Full;
    case WifiUploadQueue::Outcome::Unreachable: return WifiUploadOutcome::Unreachable;
    case WifiUploadQueue::Outcome::Stopped: break;
  }
  return WifiUploadOutcome::Stopped;
}

void QarnOperationManager::setWifiDeviceCredentials(std::string user, std::string password) {
  wifiUser_ = std::move(user);
  wifiPassword_ = std::move(password);
}

std::optional<std::string> QarnOperationManager::wifiUploadAddress(const std::string& folderID,
                                                                   const std::string& encFilename) const {
  if (!text::isSafePathComponent(folderID) || !text::isSafePathComponent(encFilename)) return std::nullopt;
  // user, the staged file's grandparent (the staging folder), its parent and its name
  const auto segment = text::percentEscapedSegment;
  return text::format(HVLocalizedString("NuberoWifiWebdavURL"),
                      {segment(remoteUserName), segment(text::lastPathComponent(tempDestinationPath)), segment(folderID),
                       segment(encFilename)});
}

bool QarnOperationManager::runStagesSmallFiles(const NuberoProcessLib& runner) const {
  if (!mIsWifiDevice || tempDestinationPath.empty()) return false;
  const std::string staging = "--portable-dest=" + tempDestinationPath + "/";
  for (const std::string& a : runner.arguments())
    if (a == staging) return true;
  return false;
}

std::int32_t QarnOperationManager::wifiTransfersPending() const { return didFinishUnarchiver.load(); }

void QarnOperationManager::writeFileDetailsInfileWithOutPutString(std::string_view line) {
  FileTransferData r;
  if (HVSYNCParser::ParseLineStr(line, r, HVSYNCParser::kFileTransfer) != HVSYNCParser::kParsed) return;
  const std::string name(r.fname().view());
  if (name.empty() || name == "(null)") return;
  if (engineValueAsNumber(r.per().view()) != 100) return;
  const std::string folderID(r.folder_id().view()), encFilename(r.enc_name().view());
  std::optional<std::string> url = wifiUploadAddress(folderID, encFilename);
  if (!url) {
    // Engine names that are no plain component never become a path or an address.
    trace("the engine named no staged file for " + name);
    modifyFailCountDueToTransferFailureForOutPutString(std::string(line));
    return;
  }
  if (!isNuberoWifiDevice) {
    archiveFileWithName(tempDestinationPath + "/" + folderID + "/" + encFilename, std::string(line), false);
    return;
  }
  transferFileToWifiDiskWithName(tempDestinationPath + "/" + folderID + "/" + encFilename, *url, std::string(line));
}

std::uint64_t QarnOperationManager::wifiSessionsMade() {
  std::uint64_t made = wifiSessionsMade_.load();
  onQueueSync([&] {
    if (wifiUploads_) made += wifiUploads_->sessionsMade();
  });
  return made;
}

void QarnOperationManager::transferFileToWifiDiskWithName(std::string stagedPath, std::string url, std::string line) {
  ++didFinishUnarchiver;
  if (!wifiUploads_) {
    wifiUploads_ = std::make_shared<WifiUploadQueue>(
        "wifiLessThan3MBConnectionQueue",
        [this](WifiUploadQueue::Outcome o, const WifiUploadQueue::Upload& u, const std::string& reason) {
          const WifiUploadOutcome outcome = managerOutcome(static_cast<int>(o));
          onQueueSync([&] { settleWifiUpload(outcome, u.line, reason); });
          --didFinishUnarchiver;
        },
        kUploadsPerSession);
    wifiUploads_->setCredentials(wifiUser_, wifiPassword_);
  }
  if (wifiStop_) wifiUploads_->stop();
  wifiUploads_->add({std::move(stagedPath), std::move(url), std::move(line)});
}

void QarnOperationManager::settleWifiUpload(WifiUploadOutcome outcome, const std::string& line,
                                            const std::string& reason) {
  if (closing_) return;
  if (outcome == WifiUploadOutcome::Arrived) {
    if (!mIsBackupCancel && !finalSent_) progressOnQueue(line, 1, *mEngineOne, true);
    return;
  }
  if (!reason.empty()) trace("upload failed: " + reason);
  // A file that was not sent because the run stopped is neither arrived nor failed.
  if (outcome == WifiUploadOutcome::Stopped || finalSent_) return;
  modifyFailCountDueToTransferFailureForOutPutString(line);
  if (outcome == WifiUploadOutcome::Refused) return;
  // The device as a whole cannot take files: the run ends, and what is queued is not sent.
  wifiStop_ = true;
  if (wifiUploads_) wifiUploads_->stop();
  if (outcome == WifiUploadOutcome::Full) {
    mSpaceErrFlag = true;
    failRun("No space left on device");
  } else {
    failRun(outcome == WifiUploadOutcome::LoginRefused ? kWifiLoginRefused : kWifiUnreachable);
  }
  mIsBackupRunning = false;
  backupstopped = true;
  if (mFolderWalker) mFolderWalker->stopEnumeration();
  if (fileListFetcher) fileListFetcher->stopEnumeration();
}

void QarnOperationManager::modifyFailCountDueToTransferFailureForOutPutString(const std::string& line) {
  if (line.size() <= kFailureLineMinimum) return;
  FileTransferData r;
  if (HVSYNCParser::ParseLineStr(line, r, isRestore ? HVSYNCParser::kFileTransferOld : HVSYNCParser::kFileTransfer) !=
      HVSYNCParser::kParsed)
    return;
  const std::string name(r.fname().view());
  if (name.empty() || name == "(null)") return;
  ++mFailureCount;
  const std::string message = text::format("[Error Info] error in transfer to device : %@", {name});
  notifyDelegate([message, name](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase& m) {
    d.operationDidReceiveErrors(message, name, m);
  });
}

void QarnOperationManager::stopWifiTransfers() {
  wifiStop_ = true;
  std::shared_ptr<WifiUploadQueue> q;
  onQueueSync([&] { q = std::move(wifiUploads_); });
  // Its uploads settle on the manager's queue: it is let go from outside it.
  if (q) {
    q->stop();
    const std::uint64_t made = q->sessionsMade();
    q.reset();
    wifiSessionsMade_ += made;
  }
  stopUnarchivingForVuroZedaza();
  std::unique_ptr<WifiArchiveRoad> archives;
  onQueueSync([&] {
    archives = std::move(wifiArchive_);
    std::lock_guard lock(archiveLock_);
    liveArchive_ = nullptr;
  });
  // Its reports settle on the manager's queue: it is let go from outside it.
  archives.reset();
}
