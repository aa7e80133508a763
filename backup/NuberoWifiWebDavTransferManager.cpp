/*
 * Takes the engine's per-file reports on the run threads, counts them and queues one upload block
 * for each. On the queue a block sends the staged file over WebDAV, counts it as completed or
 * failed and forwards the result to the backup manager; once both counts add up to the files
 * considered, the end-of-transfer call is queued as well. The account must be set before
 * initialize(), which derives the staging folder that the blocks read from. The stop flag is
 * shared with the session and checked between steps, so a stopped block leaves without counting
 * its file.
 */
#include "backup/NuberoWifiWebDavTransferManager.h"

#include "foundation/text/HVLocalizedString.h"
#include "engine/EngineSecretFiles.h"
#include "logging/HVBackupProgressLogger.h"
#include "operations/OperationPaths.h"
#include "platform/FileIO.h"
#include "platform/Text.h"

namespace text = platform::text;

namespace {

// One name of the staging folder as the engine reported it: no separator, not "." or "..".
bool isOneComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Trailing slashes are dropped first, so "/Volumes/Disk/Backup/" gives "Backup" and not an empty
// name. The root "/" keeps its one slash in the loop and gives "".
std::string lastComponent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

NuberoWifiWebDavTransferManager::NuberoWifiWebDavTransferManager() = default;

NuberoWifiWebDavTransferManager::~NuberoWifiWebDavTransferManager() {
  // Set before the wait, so that uploads still queued return at once and the wait covers little
  // more than the one in flight.
  shouldStopTransfer_ = true;
  // Queued blocks capture a bare this, so they must have run before the members go away.
  webdavWifiTransferQueue_.sync([] {});
}

void NuberoWifiWebDavTransferManager::trace(const std::string& line) const {
  HVBackupProgressLogger::progressLogger().logInteractiveTrace(line, true);
}

// The main manager must already be held by a shared_ptr, or the weak reference is empty and both
// callbacks do nothing. The account is copied here, so later changes in the manager do not reach
// the transfer. The staging folder is not made here; that is left to initialize().
std::shared_ptr<WifiSmallFileTransfer> NuberoWifiWebDavTransferManager::makeForMainManager(
    NuberoEnumerateBackupManager& mainManager) {
  auto transfer = std::make_shared<NuberoWifiWebDavTransferManager>();
  // The backup manager owns the transfer: a weak reference keeps the two from holding each other.
  std::weak_ptr<NuberoEnumerateBackupManager> main = mainManager.weak_from_this();
  transfer->setMainManager(
      [main]() -> NuberoEngineOperationManagerProtocol* {
        auto m = main.lock();
        return m ? m->enginesController()->delegate() : nullptr;
      },
      [main] {
        if (auto m = main.lock()) m->webDavTransferCompleted();
      });
  const auto op = mainManager.operationData();
  transfer->setAccount(mainManager.NuberoCoreOperationManager::userObject()->userName(),
                       mainManager.NuberoCoreOperationManager::profile(), op ? op->destinationForEngine() : std::string());
  return transfer;
}

void NuberoWifiWebDavTransferManager::setMainManager(ResultsReceiver results, std::function<void()> webDavTransferCompleted) {
  std::lock_guard lock(mutex_);
  mainManager_ = std::move(results);
  webDavTransferCompleted_ = std::move(webDavTransferCompleted);
}

void NuberoWifiWebDavTransferManager::setMainManager(NuberoEngineOperationManagerProtocol* results,
                                                     std::function<void()> webDavTransferCompleted) {
  setMainManager(ResultsReceiver([results] { return results; }), std::move(webDavTransferCompleted));
}

// The receiver is copied under the lock and called after its release, because it runs the backup
// manager's code and mutex_ is not recursive. Null means there is nobody to forward to.
NuberoEngineOperationManagerProtocol* NuberoWifiWebDavTransferManager::mainManager() const {
  ResultsReceiver receiver;
  {
    std::lock_guard lock(mutex_);
    receiver = mainManager_;
  }
  return receiver ? receiver() : nullptr;
}

void NuberoWifiWebDavTransferManager::setAccount(std::string userName, std::string profile,
                                                 std::string destinationForEngine) {
  std::lock_guard lock(mutex_);
  userName_ = std::move(userName);
  profile_ = std::move(profile);
  destinationForEngine_ = std::move(destinationForEngine);
}

void NuberoWifiWebDavTransferManager::initialize() {
  std::string staging;
  {
    std::lock_guard lock(mutex_);
    // The engine writes the staged files and root uploads them: a run folder, so it lies in the
    // daemon's own folder of the account, never in the profile's home.
    if (!text::isSafePathComponent(userName_)) return;
    const std::string root = operations::pathForKey("RootUserFolder", profile_, userName_);
    // The folder is named after the last part of the destination: one ending in "/Disk1/" stages
    // in "<root>/Operation/TempVuroZedazaLocation/Disk1". uploadAddressForStagedFile() reads that
    // name back out of the path.
    staging = text::standardizePath(
        text::format("%@/Operation/TempVuroZedazaLocation/%@", {root, lastComponent(destinationForEngine_)}));
    vuroZedazaTempDestination_ = staging;
  }
  std::string why;
  if (!makeEngineRunFolder(staging, &why)) trace("Wifi webdav backup : no staging folder: " + why);
}

std::string NuberoWifiWebDavTransferManager::vuroZedazaTempDestination() const {
  std::lock_guard lock(mutex_);
  return vuroZedazaTempDestination_;
}

// With 3 files considered, 2 completed and 1 failed make it true. It is also true before the first
// report, when all three counts are 0.
bool NuberoWifiWebDavTransferManager::didCompleteTransfer() const {
  return filesConsideredForTransfer_ == filesCompletedTransfer_ + filesFailedTransfer_;
}

void NuberoWifiWebDavTransferManager::drainQueue() { webdavWifiTransferQueue_.sync([] {}); }

std::string NuberoWifiWebDavTransferManager::uploadAddressForStagedFile(const std::string& stagedPath) const {
  const std::string parent = text::deletingLastPathComponent(stagedPath);
  std::string user;
  {
    std::lock_guard lock(mutex_);
    user = userName_;
  }
  // For ".../Disk1/F01/abc" the pattern is filled with the user, "Disk1", "F01" and "abc", so the
  // staging layout decides the layout on the device. Escaping comes last, over the whole address.
  const std::string address =
      text::format(HVLocalizedString("NuberoWifiWebdavURL"),
                   {user, lastComponent(text::deletingLastPathComponent(parent)), lastComponent(parent), lastComponent(stagedPath)});
  return WifiWebDavSession::percentEscaped(address);
}

// ---- the engine runs ----------------------------------------------------------------------

void NuberoWifiWebDavTransferManager::engineDidRecieveProgressForFileData(
    const std::shared_ptr<NuberoCoreOperationProgressModel>& record, const NuberoEngineRunDetails& details) {
  // Only a finished file is staged whole; in-progress reports carry nothing to send.
  if (!record || !details.syncFile || shouldStopTransfer_) return;
  // Counted before the block is queued; the other way round, a fast upload could be settled before
  // it was considered and upset the comparison in didCompleteTransfer().
  ++filesConsideredForTransfer_;
  // The block runs later on another thread, so it gets its own copy of the record, which the
  // engine cannot change meanwhile.
  transferFileToWifiDiskforFileData(std::make_shared<NuberoCoreOperationProgressModel>(*record), details);
}

// Engine errors go straight on from the calling thread, not through the queue, so they can arrive
// ahead of uploads reported earlier. They do not touch the file counts.
void NuberoWifiWebDavTransferManager::engineDidReceiveErrorForFileData(const NuberoOperationErrorDataModel& record,
                                                                      const NuberoEngineRunDetails& details) {
  NuberoEngineOperationManagerProtocol* main = mainManager();
  std::lock_guard lock(errorsMutex_);
  if (main) main->engineDidReceiveErrorForFileData(record, details);
}

void NuberoWifiWebDavTransferManager::engineDidCompleteProcessingwithEngineDetails(const NuberoEngineRunDetails& details) {
  // Queued behind the uploads, so the backup manager hears of a run's end after the results of the
  // files reported before it. After a stop it is dropped.
  webdavWifiTransferQueue_.async([this, details] {
    if (shouldStopTransfer_) return;
    if (auto* main = mainManager()) main->engineDidCompleteProcessingwithEngineDetails(details);
  });
}

void NuberoWifiWebDavTransferManager::transferFileToWifiDiskforFileData(
    const std::shared_ptr<NuberoCoreOperationProgressModel>& record, const NuberoEngineRunDetails& details) {
  webdavWifiTransferQueue_.async([this, record, details] { uploadBlock(record, details); });
}

void NuberoWifiWebDavTransferManager::resetSessionAfter500Transfers() {
  // A fresh session for the first upload and after every 500th completed one.
  const std::uint64_t done = filesCompletedTransfer_;
  // The count stays the same after a failed upload, so the multiple of 500 alone would renew the
  // session again and again. At 500 completed, with the last session made at 0, a new one is made;
  // if the next upload fails, the count is still 500, equals sessionMadeAtCount_, and the session
  // is kept.
  if (wifiLessThan3MBTransferSession_ && (done % kUploadsPerSession != 0 || done == sessionMadeAtCount_)) return;
  wifiLessThan3MBTransferSession_ = std::make_unique<WifiWebDavSession>(&shouldStopTransfer_);
  sessionMadeAtCount_ = done;
  ++sessionsMade_;
}

bool NuberoWifiWebDavTransferManager::makeCollectionsFor(const std::string& url) {
  // Every collection between the host and the file, shortest first.
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  const std::size_t pathStart = url.find('/', scheme + 3);
  if (pathStart == std::string::npos) return false;
  const std::size_t fileStart = url.find_last_of('/');
  for (std::size_t at = url.find('/', pathStart + 1); at != std::string::npos && at <= fileStart;
       at = url.find('/', at + 1)) {
    const std::string collection = url.substr(0, at + 1);
    // Remembered across sessions, so each collection is made or confirmed once per transfer
    // object.
    if (collectionsMade_.count(collection)) continue;
    const WifiWebDavSession::Result r = wifiLessThan3MBTransferSession_->mkcol(collection);
    // 405: it is there already.
    if (!r.transportOk || (!r.ok() && r.httpStatus != 405)) return false;
    collectionsMade_.insert(collection);
  }
  return true;
}

WifiWebDavSession::Result NuberoWifiWebDavTransferManager::uploadStagedFile(const std::string& stagedPath) {
  const std::string url = uploadAddressForStagedFile(stagedPath);
  WifiWebDavSession::Result r = wifiLessThan3MBTransferSession_->put(url, stagedPath);
  // WebDAV answers 409 to a PUT whose parent collection is missing. Collections are made on that
  // answer alone, which spares the usual upload extra requests, and the PUT is repeated once; if
  // they cannot be made, the 409 stands as the result.
  if (r.transportOk && r.httpStatus == 409 && !shouldStopTransfer_ && makeCollectionsFor(url))
    r = wifiLessThan3MBTransferSession_->put(url, stagedPath);
  if (!r.ok()) return r;
  // A device that answers for the file's length must hold all of it.
  const std::optional<std::uint64_t> stored = wifiLessThan3MBTransferSession_->contentLength(url);
  const std::optional<std::uint64_t> staged = platform::fileio::fileSize(stagedPath);
  if (stored && staged && *stored != *staged) {
    // The HTTP status was a success here, so the mismatch is recorded as a transport failure,
    // which makes uploadBlock() give r.error as the reason. If either length is unknown, the PUT's
    // answer decides alone.
    r.transportOk = false;
    r.error = text::format("the device holds %@ of %@ bytes", {std::to_string(*stored), std::to_string(*staged)});
  }
  return r;
}

bool NuberoWifiWebDavTransferManager::transferChksumFileToWifiDiskWithName(const std::string& stagedPath) {
  return uploadStagedFile(stagedPath).ok();
}

void NuberoWifiWebDavTransferManager::uploadBlock(const std::shared_ptr<NuberoCoreOperationProgressModel>& record,
                                                  const NuberoEngineRunDetails& details) {
  if (shouldStopTransfer_) return;
  const NuberoCoreOperationProgressModel::Fields f = record->snapshot();
  const std::string folderID = f.folderID.value_or("");
  const std::string name = f.encFilename.value_or("");
  resetSessionAfter500Transfers();
  // Both names become parts of a local path, and a missing field has become "", which is refused
  // too. The file still counts as failed; otherwise the counts would never add up and the transfer
  // would not end.
  if (!isOneComponent(folderID) || !isOneComponent(name)) {
    ++filesFailedTransfer_;
    trace("updateFailureInFileTranferForFileData with error the engine named no staged file ");
    reportFailure(record, details, "the engine named no staged file");
    finishIfComplete();
    return;
  }
  const std::string staged = text::format("%@/%@/%@", {vuroZedazaTempDestination(), folderID, name});
  // The companion goes first, and only if the engine staged one. Its outcome is not counted; the
  // file's own upload settles the record.
  if (platform::fileio::exists(staged + "_.chk")) transferChksumFileToWifiDiskWithName(staged + "_.chk");
  if (shouldStopTransfer_) return;
  const WifiWebDavSession::Result r = uploadStagedFile(staged);
  // An upload broken off by a stop looks like a failure, so the flag is checked before the result
  // is read.
  if (shouldStopTransfer_) return;
  if (r.ok()) {
    ++filesCompletedTransfer_;
    updateSuccessInFileTranferForFileData(record, details);
  } else {
    ++filesFailedTransfer_;
    const std::string reason =
        r.transportOk ? text::format("the device answered HTTP %@", {std::to_string(r.httpStatus)}) : r.error;
    trace(text::format("updateFailureInFileTranferForFileData with error %@ ", {reason}));
    reportFailure(record, details, reason);
  }
  finishIfComplete();
}

void NuberoWifiWebDavTransferManager::finishIfComplete() {
  if (!didCompleteTransfer()) return;
  trace("Wifi webdav backup : No more files left for tranfer : completeTransferProcess");
  completeTransferProcess();
}

void NuberoWifiWebDavTransferManager::updateSuccessInFileTranferForFileData(
    const std::shared_ptr<NuberoCoreOperationProgressModel>& record, const NuberoEngineRunDetails& details) {
  if (auto* main = mainManager()) main->engineDidRecieveProgressForFileData(record, details);
}

// Turns a failed upload into the same kind of per-file error the engine reports, and forwards it
// under the same lock, so the backup manager gets errors from the queue and from the run threads
// one at a time.
void NuberoWifiWebDavTransferManager::reportFailure(const std::shared_ptr<NuberoCoreOperationProgressModel>& record,
                                                    const NuberoEngineRunDetails& details, const std::string& reason) {
  const NuberoCoreOperationProgressModel::Fields f = record->snapshot();
  NuberoOperationErrorDataModel error;
  error.FailureType = NuberoOperationErrorDataModel::kPerFile;
  error.errorFileName = f.filename.value_or("");
  error.setErrorDescription(
      text::format("Error Info: %@ Reason: The file could not be sent to the Wi-Fi disk (%@)", {error.errorFileName, reason}));
  NuberoEngineOperationManagerProtocol* main = mainManager();
  std::lock_guard lock(errorsMutex_);
  if (main) main->engineDidReceiveErrorForFileData(error, details);
}

void NuberoWifiWebDavTransferManager::completeTransferProcess() {
  // Queued, so the call comes after the blocks already waiting. The exchange returns the flag's
  // former value: the first block to run after a stop sees false and goes on, later ones see true
  // and return.
  webdavWifiTransferQueue_.async([this] {
    // After a stop the backup manager hears of the end once.
    if (shouldStopTransfer_ && completionSent_.exchange(true)) return;
    std::function<void()> completed;
    {
      std::lock_guard lock(mutex_);
      // Copied under the lock and called outside it, so the callback may use methods that take
      // mutex_ without deadlock.
      completed = webDavTransferCompleted_;
    }
    if (completed) completed();
  });
}

void NuberoWifiWebDavTransferManager::stopTransferOperation() {
  // The flag goes up first: it cuts short the upload in flight and empties the waiting blocks, so
  // the completion queued next is reached quickly.
  shouldStopTransfer_ = true;
  completeTransferProcess();
}
