// The per-file flows of dedup online backups (confirmed files to the account index, the error
// queue, the link-failed flow, the link phase) and the sync check through the engine's index
// command.

#include <algorithm>

#include "backup/ChecksumEngineRunner.h"
#include "backup/DedupFileEnumeration.h"
#include "backup/NuberoDBFetchBackupManager.h"
#include "backupset_db/DataBaseController.h"
#include "engine/DedupRecords.h"
#include "engine/EngineSecretFiles.h"
#include "engine/HVSYNCParser.h"
#include "engine/NuberoOperationErrorTables.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/accounts/LastCreateTimeFile.h"
#include "foundation/http/ProxyController.h"
#include "foundation/accounts/UserDS.h"
#include "index_db/NBServerDatabaseController.h"
#include "index_db/NBServerDatabaseUpdater.h"
#include "operations/OperationPaths.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace text = platform::text;
namespace fileio = platform::fileio;
using platform::Array;
using platform::Value;
using OpModel = operations::NuberoOperationDataModel;

namespace {

constexpr const char* kOnline = "Online";
constexpr std::size_t kBatch = 4000;
constexpr std::size_t kLinkFailedBatch = 2000;
constexpr const char* kResetFailed =
    "Backup failed as the files of the backup set could not be marked to be backed up again after the server index was recreated.";

bool usable(const std::string& v) { return !v.empty() && v != "NA"; }
std::string num(std::uint64_t v) { return std::to_string(v); }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// ---- confirmed files ----------------------------------------------------------------------

void NuberoDBFetchBackupManager::writeSoftLinkMarker(std::int64_t value) {
  if (isSoftLinkPresent_.exchange(true)) return;
  const std::string user = NuberoCoreOperationManager::userObject()->userName();
  if (!text::isSafePathComponent(user)) return;
  const std::string path = text::format("%@/tempSoftLink.plist", {text::format(HVLocalizedString("RootUserFolder"), {user})});
  if (!platform::plist::writeFile(path, Value::dictionary({{"isSoftLinkPresent", value}})))
    writeTraceWithString(text::format("The soft-link marker could not be written at %@", {path}), true);
}

void NuberoDBFetchBackupManager::addBackupDetailsToAccountDBUpdater(const Value& info) {
  if (!info.contains("checkSum") || !info.contains("complete_seekid") || !info.contains("version") ||
      info["checkSum"].asString().empty() || info["complete_seekid"].asString().empty()) {
    writeTraceWithString(text::format("LINK-FLOW:backup success info not having complete seekid or checksum or version details "
                                      "for updating server db or to proceed the link %@",
                                      {platform::json::serialize(info)}),
                         false);
    return;
  }
  const std::int64_t softLink = std::atoll(info["soft_link"].toString().c_str());
  Value record = Value::dictionary({{"FILE_PATH", info["filename"].asString()},
                                    {"CHECKSUM", info["checkSum"].asString()},
                                    {"FULLPATH_SEEKID", info["complete_seekid"].toString()},
                                    {"VERSION", info["version"].toString()},
                                    {"SOFT_LINK", softLink}});
  auto updater = std::dynamic_pointer_cast<NBServerDatabaseUpdater>(registry_.serverAccountDatabaseUpdaterForUser(
      NuberoCoreOperationManager::userObject()->userName(), NuberoCoreOperationManager::profile()));
  if (updater) {
    if (softLink == 1) updater->addLinkRecords(record);
    else updater->addBackupRecords(record);
  }
  if (softLink != 0) {
    writeSoftLinkMarker(softLink);
    return;
  }
  if (cancelledOrFailed() || info["checksum_changed"].asString() != "1") return;
  const std::string initial = info["initial_checksum"].asString();
  if (usable(initial) && usable(info["complete_seekid"].toString())) {
    writeTraceWithString("ERRORQUEUE-FLOW: Starting error queue logic from checksum changed", true);
    updateAndFetchSecondMatchingFileDetailsFromMainDBWithChecksum(Value::dictionary(
        {{"filename", info["filename"]}, {"checkSum", initial}, {"complete_seekid", info["complete_seekid"]}}));
  }
  if (operationData()->engineFileCreationState() == OpModel::kFilesAllWritten ||
      info["checkSum"].asString() == "NA")
    return;
  Value changed = Value::dictionary({{"FILE_PATH", info["filename"].asString()},
                                     {"VERSION", info["version"].toString()},
                                     {"CHECKSUM_VALUE", info["checkSum"].asString()},
                                     {"FULLPATH_SEEKID", info["complete_seekid"].toString()},
                                     {"checksum_changed", "1"}});
  std::weak_ptr<NuberoDBFetchBackupProcessFileCreator> creator = creator_;
  linkQueue_->add([creator, changed] {
    if (auto c = creator.lock()) c->didCompleteBackupWithInfo(changed);
  });
}

// ---- error queue --------------------------------------------------------------------------

void NuberoDBFetchBackupManager::queueFailedBatch(std::vector<std::string> checksums, std::vector<std::string> seekIds,
                                                  bool readd) {
  if (cancelledOrFailed()) return;
  std::weak_ptr<NuberoDBFetchBackupProcessFileCreator> creator = creator_;
  errorQueue_->add([this, creator, checksums, seekIds, readd] {
    auto c = creator.lock();
    if (!c || cancelledOrFailed()) return;
    const std::vector<std::string> served = c->didCompleteBackupWithFailedFilesWithChecksums(checksums, seekIds);
    if (!readd || operationData()->engineFileCreationState() == OpModel::kFilesAllWritten) return;
    std::vector<std::string> rest;
    for (const std::string& s : checksums)
      if (std::find(served.begin(), served.end(), s) == served.end()) rest.push_back(s);
    std::lock_guard lock(mLockForBackupFailed_);
    backupFailedChecksums_.insert(backupFailedChecksums_.end(), rest.begin(), rest.end());
    writeTraceWithString(text::format("ERRORQUEUE-FLOW:BACKUP-MANAGER:After Adding backupFailedChecksums:%@", {num(rest.size())}), true);
  });
}

void NuberoDBFetchBackupManager::updateAndFetchSecondMatchingFileDetailsFromMainDBWithChecksum(const Value& details) {
  const std::string checksum = details["checkSum"].asString();
  const std::string seek = details["complete_seekid"].toString();
  if (checksum.empty() || seek.empty()) {
    writeTraceWithString(text::format("ERRORQUEUE-FLOW:backup failed info not having complete seekid or checksum for retrying "
                                      "second matched file %@",
                                      {platform::json::serialize(details)}),
                         false);
    return;
  }
  if (!usable(checksum) || !usable(seek)) return;
  std::vector<std::string> batch, seeks;
  std::size_t waiting = 0;
  {
    std::lock_guard lock(mLockForBackupFailed_);
    backupFailedChecksums_.push_back(checksum);
    backupFailedSeekIds_.push_back(seek);
    if (backupFailedChecksums_.size() >= kBatch) {
      batch.assign(backupFailedChecksums_.begin(), backupFailedChecksums_.begin() + kBatch);
      backupFailedChecksums_.erase(backupFailedChecksums_.begin(), backupFailedChecksums_.begin() + kBatch);
      seeks = backupFailedSeekIds_;
    }
    waiting = backupFailedChecksums_.size();
  }
  if (batch.empty()) return;
  writeTraceWithString(text::format("ERRORQUEUE-FLOW:BACKUP-MANAGER:Start error queue files for backup failed files count %@", {num(waiting)}), true);
  queueFailedBatch(std::move(batch), std::move(seeks), true);
}

void NuberoDBFetchBackupManager::completePendingFailedFilesBackupOperations() {
  std::vector<std::string> rest, seeks;
  for (;;) {
    std::vector<std::string> batch;
    {
      std::lock_guard lock(mLockForBackupFailed_);
      if (backupFailedChecksums_.size() < kBatch) {
        rest = std::exchange(backupFailedChecksums_, {});
        seeks = backupFailedSeekIds_;
        break;
      }
      batch.assign(backupFailedChecksums_.begin(), backupFailedChecksums_.begin() + kBatch);
      backupFailedChecksums_.erase(backupFailedChecksums_.begin(), backupFailedChecksums_.begin() + kBatch);
      seeks = backupFailedSeekIds_;
    }
    queueFailedBatch(std::move(batch), seeks, false);
  }
  std::weak_ptr<NuberoDBFetchBackupProcessFileCreator> creator = creator_;
  errorQueue_->add([creator, rest, seeks] {
    if (auto c = creator.lock()) c->completePendingFailedFileWithChecksums(rest, seeks);
  });
}

void NuberoDBFetchBackupManager::writeTraceForErrorQueue(bool answer) {
  writeTraceWithString(text::format("ERRORQUEUE-FLOW:BACKUP-MANAGER:Inside pending check status: %@", {answer ? "YES" : "NO"}), true);
}

std::optional<bool> NuberoDBFetchBackupManager::hasPendingFailedFilesOperation() {
  if (cancelledOrFailed()) {
    errorQueue_->cancelAll();
    writeTraceForErrorQueue(false);
    return false;
  }
  bool answer;
  {
    std::lock_guard lock(mLockForBackupFailed_);
    answer = !backupFailedChecksums_.empty();
  }
  answer = answer || errorQueue_->operationCount() > 0;
  writeTraceForErrorQueue(answer);
  return answer;
}

// ---- link-failed flow ---------------------------------------------------------------------

void NuberoDBFetchBackupManager::shouldSendToCollectLinkFailedDetails(const std::vector<Value>& entries) {
  bool start;
  {
    std::lock_guard lock(mLockForLinkFailed_);
    linkFailedFileEntries_.insert(linkFailedFileEntries_.end(), entries.begin(), entries.end());
    start = linkFailedFileEntries_.size() >= kLinkFailedBatch;
  }
  if (start) startBackupforLinkFailedFiles();
}

void NuberoDBFetchBackupManager::startBackupforLinkFailedFiles() {
  Array batch;
  {
    std::lock_guard lock(mLockForLinkFailed_);
    const std::size_t n = linkFailedFileEntries_.size();
    const std::size_t take = n >= kBatch ? kBatch : (n >= kLinkFailedBatch ? kLinkFailedBatch : n);
    batch.assign(linkFailedFileEntries_.begin(), linkFailedFileEntries_.begin() + static_cast<std::ptrdiff_t>(take));
    linkFailedFileEntries_.erase(linkFailedFileEntries_.begin(), linkFailedFileEntries_.begin() + static_cast<std::ptrdiff_t>(take));
  }
  if (batch.empty() || !creator_) return;
  writeTraceWithString(text::format("Link-Failed-Flow:Start bakcup for link failed files count %@", {num(batch.size())}), true);
  creator_->splitFileListWithFilesArrayForDedupUser(batch);
}

void NuberoDBFetchBackupManager::completePendingLinkFailedFilesBackupOperation() {
  for (;;) {
    std::size_t n;
    {
      std::lock_guard lock(mLockForLinkFailed_);
      n = linkFailedFileEntries_.size();
    }
    if (n == 0) return;
    startBackupforLinkFailedFiles();
    if (n < kLinkFailedBatch) return;
  }
}

std::optional<bool> NuberoDBFetchBackupManager::hasPendingLinkFailedFilesOperation() {
  if (cancelledOrFailed()) return false;
  std::lock_guard lock(mLockForLinkFailed_);
  return !linkFailedFileEntries_.empty();
}

// ---- the link phase -----------------------------------------------------------------------

std::optional<bool> NuberoDBFetchBackupManager::shouldStartLinkFileGeneration() {
  auto dropLinks = [&] {
    if (creator_) creator_->clearDelegateReferenceOnComplteOperation();
    linkQueue_->cancelAll();
  };
  if (cancelledOrFailed()) {
    dropLinks();
    writeTraceWithString("LINK-FLOW:Operation in cancelled state while checking for Link file list generation", true);
    return false;
  }
  const NuberoCoreOperationStatsModel s = progressStatsModel();
  if (totalFilesConsidered_ == s.fileCountSuccessForEngine + s.fileCountFailureForEngine + s.fileCountSyncForEngine +
                                   s.fileCountSyncFetchedFromDB) {
    writeTraceWithString("LINK-FLOW:Total Considered and progress model fail,sync,success count matches hence assoicated link no need to check", true);
    dropLinks();
    return false;
  }
  if (operationData()->linkEngineFileCreationState() != 0 || enginesController()->totalEnginefileIndex.load() < 0) return false;
  writeTraceWithString("LINK-FLOW:shouldStartLinkFileGeneration YES", true);
  return true;
}

void NuberoDBFetchBackupManager::startLinkFileGeneration() {
  if (!operationData()->requestLinkListGeneration() || !creator_) return;
  creator_->startLinkFileGeneration();
}

void NuberoDBFetchBackupManager::didCompleteErrorFilesCration() {
  if (shouldStartLinkFileGeneration().value_or(false)) {
    if (enginesController()->didAllEnginesCompletedProcessingAndWaiting()) {
      writeTraceWithString("LINK-FLOW:Error file list creation completed,Completing pending link operation", true);
      startLinkFileGeneration();
    } else {
      writeTraceWithString("LINK-FLOW:Error file list creation,Waiting for error queue backup flow", true);
    }
    return;
  }
  if (operationData()->linkEngineFileCreationState() == OpModel::kLinksWriting && shouldContinueEngineProcessing()) {
    writeTraceWithString("LINK-FLOW:Error file list creation completed,Waiting for link file creation to be completed", true);
    return;
  }
  writeTraceWithString("LINK-FLOW:Error file list creation completed Waiting no pending operations found hence end task here", true);
  didCompleteLinkFileCration();
}

void NuberoDBFetchBackupManager::didCompleteLinkFileCration() {
  writeTraceWithString("LINK-FLOW:didCompleteLinkFileCration set completion state", true);
  operationData()->setLinkEngineFileCreationState(OpModel::kLinksComplete);
  auto& c = *enginesController();
  if (c.didAllLinkBackupEnginesCompletedProcessingAndWaiting()) {
    writeTraceWithString("LINK-FLOW:Link file List completed,Checking all backup,link are completed hence ending task here", true);
    enginesControllerDidCompleteAllEnginesProcessing();
  } else if (c.totalEnginefileIndex.load() != c.currentEnginefileIndex()) {
    writeTraceWithString("LINK-FLOW:Link file list completed,Waiting for backup operation to be completed", true);
  } else {
    writeTraceWithString("LINK-FLOW:Link file list completed,Waiting for Link operation to be completed", true);
  }
}

// ---- sync check ---------------------------------------------------------------------------

std::string NuberoDBFetchBackupManager::checksumWorkFolder() const {
  std::string folder = pathForOperationFolder();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return text::format("%@/IntCheckSumLink/", {text::deletingLastPathComponent(folder)});
}

// Root-only: the engine writes the server's answer here and the daemon applies it.
bool NuberoDBFetchBackupManager::createCheckSumTempFilePaths() {
  std::string folder = checksumWorkFolder();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return makeEngineRunFolder(folder);
}

std::vector<std::string> NuberoDBFetchBackupManager::checksumArgumentsForOutPutFilePath(const std::string& out,
                                                                                       const std::string& err) {
  const NuberoUserData& u = *NuberoCoreOperationManager::userObject();
  if (!syncSecrets_) syncSecrets_ = EngineSecretFiles::create();
  const std::string password = syncSecrets_ ? syncSecrets_->passwordFileOption(u.encodedPwd()) : std::string();
  const std::string key = syncSecrets_ ? syncSecrets_->privateKeyOption(u.encodedPrivKey()) : std::string();
  const std::string proxy = ProxyController::initWithProxyDetailsFilePath(
                                operations::pathForKey("ProxySetting", NuberoCoreOperationManager::profile(), u.userName()))
                                .proxyArgument();
  const std::string port = mSyncCheckRetryCount_.load() == 0 ? u.port() : std::string("--port=4437");
  const std::string host = isDNSRetryError_.load() && !u.serverIP().empty() ? u.serverIP() : u.qarnServerIP();
  std::vector<std::string> args = {"--encode",
                                   "--xml-output",
                                   "--search",
                                   "--file-index64=" + HVUtility::getFileIndexForDedupUser(u.userName()).value_or("0"),
                                   "--app-index64",
                                   "--device-id=" + u.deviceID(),
                                   "--o=" + out,
                                   "--e=" + err,
                                   proxy.empty() ? std::string("--proxy=") : proxy,
                                   password,
                                   key,
                                   port.empty() ? std::string("--port=443") : port,
                                   lower(u.userName()) + "@" + host + "::home/"};
  args.erase(std::remove(args.begin(), args.end(), std::string()), args.end());
  return args;
}

bool NuberoDBFetchBackupManager::resetAllFilesToBackup() {
  const std::string user = NuberoCoreOperationManager::userObject()->userName();
  const std::string profile = NuberoCoreOperationManager::profile();
  auto db = std::dynamic_pointer_cast<DataBaseController>(registry_.dbControllerForUser(user, profile));
  if (!db) return false;
  if (!isCheckSumCreationComplete()) db->resetBackupStatusForAllFilesInCacheDBHvfileForProfile(profile, kOnline);
  return db->resetBackupStatusForAllFilesInHvfileForProfile(profile, kOnline);
}

bool NuberoDBFetchBackupManager::performSyncCheckWithIndexCommand() {
  const auto& op = *operationData();
  if (op.operationCurrentState() != OpModel::kRunning || op.operationErrorCode() != 0) return false;
  writeTraceWithString("call performSyncCheckWithIndexCommand for creating LastCreateTime.txt ", true);
  const NuberoUserData& u = *NuberoCoreOperationManager::userObject();
  if (u.deviceID().empty()) return true;
  if (pathForOperationFolder().empty()) return false;
  for (;;) {
    const std::string folder = checksumWorkFolder();
    const std::string out = text::format("%@%@_OutData-%@.txt", {folder, "indexCheck", "0"});
    const std::string err = text::format("%@%@_ErrorData-%@.txt", {folder, "indexCheck", "0"});
    fileio::removeAll(out);
    fileio::removeAll(err);
    std::unique_ptr<ChecksumEngineRunner> runner = makeRunner_();
    ChecksumRunRequest request;
    request.executable = HVLocalizedString("ExecuterPathDedupQarn");
    request.arguments = checksumArgumentsForOutPutFilePath(out, err);
    std::string runFolder = folder;
    while (runFolder.size() > 1 && runFolder.back() == '/') runFolder.pop_back();
    request.runFolder = runFolder;
    const ChecksumRunResult result = runner->run(request);
    const std::string errorText = text::trim(fileio::readFile(err, 1 << 20).value_or(""));
    std::string failure;
    if (!result.started) failure = "the engine could not be started";
    else if (!text::trim(result.standardError).empty()) failure = result.standardError;
    if (failure.empty() && errorText.empty()) {
      parseIndexResponseForDedupUser(out);
      return true;
    }
    if (!failure.empty()) {
      writeTraceWithString(text::format("Task Error occurred during app index(sync check) command = %@\n", {failure}), true);
    } else {
      writeTraceWithString(text::format("Error occurred during app index(sync check) command = %@\n", {errorText}), true);
      NuberoOperationErrorDataModel e;
      NuberoOperationErrorTables::errorDescriptionForSyncCheckErrors(e, errorText);
      if (e.FailureType == NuberoOperationErrorDataModel::kCritical) {
        writeTraceWithString(text::format(" Error while synch check:%@ ", {e.errorDescription}), true);
        setErrorDataModel(e);
        operationData()->setOperationCurrentState(OpModel::kFailed);
        completeOperationProcessing();
        return false;
      }
      if (lower(errorText).find("nbqarn: getaddrinfo") != std::string::npos) isDNSRetryError_ = true;
    }
    const int failures = ++mSyncCheckRetryCount_;
    if (failures >= 3) {
      // Without the server's answer nothing says which files changed there: the run fails and
      // says so, instead of quietly uploading the whole set again.
      writeTraceWithString("Sync check failed 3 times, ending the backup as the server could not be reached", true);
      NuberoOperationErrorDataModel e;
      e.setFailureType(NuberoOperationErrorDataModel::kNetworkOrRetry);
      e.setErrorDescription("Connection Failed. Unable to connect to the server. Try later");
      setErrorDataModel(e);
      operationData()->setOperationCurrentState(OpModel::kFailed);
      return false;
    }
    if (operationData()->operationCurrentState() != OpModel::kRunning || operationData()->operationErrorCode() != 0)
      return false;
  }
}

void NuberoDBFetchBackupManager::parseIndexResponseForDedupUser(const std::string& outputPath) {
  std::optional<std::string> body = fileio::readFile(outputPath, 256u << 20);
  if (!body || body->empty()) return;
  const std::string user = NuberoCoreOperationManager::userObject()->userName();
  const std::string profile = NuberoCoreOperationManager::profile();
  std::vector<std::string> files, folders;
  Array indexRecords;
  bool recreated = false;
  std::string newRecreateTime;
  std::optional<std::string> latest;
  const std::string home = operations::homeOfProfile(profile);
  for (const std::string& line : text::split(*body, "\n")) {
    if (operationData()->operationCurrentState() == OpModel::kCancelled) break;
    if (line.size() < 31) continue;
    DedupFileIndexData data;
    if (HVSYNCParser::ParseLineStr(line, data, 0) != HVSYNCParser::kParsed) continue;
    const std::string index = data.index().str();
    if (!index.empty() && std::atoll(index.c_str()) == -1) {
      if (!resetAllFilesToBackup()) failWithError(kResetFailed);
      return;
    }
    const std::string type = data.restype().str();
    const std::string name = data.fname().str();
    if (type == "F" && !name.empty()) {
      files.push_back(name);
      Value r = Value::dictionary({{"fileName", name}});
      if (!data.fullpath_seekid().str().empty()) r.set("fullPathSeekID", data.fullpath_seekid().str());
      indexRecords.push_back(std::move(r));
    } else if (type == "D" && !name.empty()) {
      folders.push_back(name);
    }
    const std::string recreate = data.last_recreate_time().str();
    if (!recreate.empty()) {
      std::optional<std::string> stored = LastCreateTimeFile::read(user, home);
      if (!stored || text::trim(*stored) != recreate) {
        newRecreateTime = recreate;
        recreated = true;
      }
    }
    if (!index.empty()) latest = index;
  }
  if (recreated) {
    // The new recreation time is kept only once every file is marked: a failed reset is asked
    // again by the next run instead of being forgotten.
    if (!resetAllFilesToBackup()) {
      failWithError(kResetFailed);
      return;
    }
    LastCreateTimeFile::write(user, newRecreateTime);
    return;
  }
  if (!latest) return;
  auto db = std::dynamic_pointer_cast<DataBaseController>(registry_.dbControllerForUser(user, profile));
  const bool checksumsRunning = !isCheckSumCreationComplete();
  bool marked = db || (files.empty() && folders.empty());
  if (db && !files.empty()) {
    marked = db->updateStatusinDBForFilePaths(files, profile, kOnline, true) && marked;
    if (checksumsRunning) db->updateStatusinCacheDBForFilePaths(files, profile, kOnline, true);
  }
  if (db && !folders.empty()) {
    marked = db->updateBackupStatusInHvfileForFolderPaths(folders, profile, kOnline) && marked;
    if (checksumsRunning) db->updateBackupStatusInCacheDBHvfileForFolderPaths(folders, profile, kOnline);
  }
  if (!marked) {
    // The index position is not moved on: the next run asks for the same changes again.
    failWithError("Backup failed as the files the server reports changed could not be marked to be backed up again.");
    return;
  }
  HVUtility::setFileIndexForDedupUser(user, *latest);
  if (auto index = std::dynamic_pointer_cast<NBServerDatabaseController>(registry_.serverAccountDatabaseControllerForUser(user, profile))) {
    if (!indexRecords.empty()) index->updateRecordsAccountDBForIndexingWithFiles(indexRecords, profile, kOnline);
    if (!folders.empty()) index->updateRecordsInHvfolderAndHvfileForFolderPaths(folders, profile, kOnline);
    if ((!indexRecords.empty() || !folders.empty()) && creator_) creator_->setAccountIndexRowsDropped();
  }
}
