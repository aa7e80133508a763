#include "backup/NuberoDBFetchBackupProcessFileCreator.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>

#include "backup/DedupFileEnumeration.h"
#include "backupset_db/BackupSetRecords.h"
#include "backupset_db/DataBaseController.h"
#include "engine/EngineSecretFiles.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/accounts/UserDS.h"
#include "index_db/NBServerDatabaseController.h"
#include "index_db/NBServerDatabaseUpdater.h"
#include "operations/OperationPaths.h"
#include "platform/FileIO.h"
#include "platform/Text.h"

namespace text = platform::text;
namespace fileio = platform::fileio;
using platform::Array;
using platform::Dictionary;
using platform::Value;
using OpModel = operations::NuberoOperationDataModel;

namespace {

constexpr const char* kOnline = "Online";

std::string num(std::uint64_t v) { return std::to_string(v); }

std::uint64_t u64(const Value& v) { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, v.toInt())); }

}  // namespace

NuberoDBFetchBackupProcessFileCreator::NuberoDBFetchBackupProcessFileCreator(UserDS& registry) : registry_(registry) {}

NuberoDBFetchBackupProcessFileCreator::~NuberoDBFetchBackupProcessFileCreator() {
  clearDelegateReferenceOnComplteOperation();
  EngineInputFilesCreator::stopProcessFileCreation();
  stopCv_.notify_all();
  if (linkThread_.joinable()) linkThread_.join();
}

void NuberoDBFetchBackupProcessFileCreator::setDBFetchDelegate(NuberoDBFetchBackupCreatorDelegate* d) {
  dbDelegate_.store(d);
  setDelegate(d);
}

void NuberoDBFetchBackupProcessFileCreator::clearDelegateReferenceOnComplteOperation() {
  dbDelegate_.store(nullptr);
  setDelegate(nullptr);
  stopCv_.notify_all();
}

void NuberoDBFetchBackupProcessFileCreator::stopProcessFileCreation() {
  NuberoOperationProcessesFilesCreator::stopProcessFileCreation();
  writeTraceWithString("Stop process file creation for DB fetch backup", true);
  std::lock_guard lock(stopMutex_);
  stopCv_.notify_all();
}

// ---- what the loops read ------------------------------------------------------------------

std::shared_ptr<OpModel> NuberoDBFetchBackupProcessFileCreator::operationData() const {
  auto* d = dbDelegate();
  return d ? d->creatorOperationData() : nullptr;
}

std::shared_ptr<DataBaseController> NuberoDBFetchBackupProcessFileCreator::database() const {
  return std::dynamic_pointer_cast<DataBaseController>(registry_.dbControllerForUser(userName(), profileName()));
}
std::shared_ptr<NBServerDatabaseController> NuberoDBFetchBackupProcessFileCreator::accountIndex() const {
  if (!HVUtility::isAccountDBDownloadedForUser(userName())) return nullptr;
  return std::dynamic_pointer_cast<NBServerDatabaseController>(
      registry_.serverAccountDatabaseControllerForUser(userName(), profileName()));
}
std::shared_ptr<NBServerDatabaseController> NuberoDBFetchBackupProcessFileCreator::repositoryIndex() const {
  if (!HVUtility::isRepoDBDownloadedForUser(userName())) return nullptr;
  return std::dynamic_pointer_cast<NBServerDatabaseController>(
      registry_.serverRepoDatabaseControllerForUser(userName(), profileName()));
}
std::shared_ptr<NBServerDatabaseUpdater> NuberoDBFetchBackupProcessFileCreator::accountUpdater() const {
  return std::dynamic_pointer_cast<NBServerDatabaseUpdater>(
      registry_.serverAccountDatabaseUpdaterForUser(userName(), profileName()));
}

long NuberoDBFetchBackupProcessFileCreator::accountKind() const { return registry_.typeOfUser(userName()); }

int NuberoDBFetchBackupProcessFileCreator::serverType() const {
  auto op = operationData();
  return op ? op->serverType() : -1;
}

bool NuberoDBFetchBackupProcessFileCreator::shouldExitBackupOperation() const {
  auto op = operationData();
  if (!op) return true;
  const int state = op->operationCurrentState();
  return state == OpModel::kCancelled || state == OpModel::kFailed ||
         state == OpModel::kCompleted || op->operationErrorCode() != 0;
}

bool NuberoDBFetchBackupProcessFileCreator::shouldExitBackup() const {
  if (!shouldExitBackupOperation()) return false;
  auto op = operationData();
  writeTraceWithString(text::format("should Exit Backup OperationCurrentState = %@ |mErrorCode = %@ ",
                                    {std::to_string(op ? op->operationCurrentState() : -1),
                                     std::to_string(op ? op->operationErrorCode() : 0)}),
                       true);
  return true;
}

bool NuberoDBFetchBackupProcessFileCreator::isEnumerationInProgress() const {
  return registry_.isEnumerationInProgressForUser(userName(), profileName(), kOnline);
}

// No walk fills the database (none registered, or a stopped one whose checksum state stays at
// "running"): there is nothing to wait for, so the listing does not wait for ever.
bool NuberoDBFetchBackupProcessFileCreator::isCheckSumCreationComplete() const {
  auto c = registry_.getEnumerationControllerForProfile(profileName(), userName(), kOnline);
  if (!c) return true;
  if (auto e = std::dynamic_pointer_cast<DedupFileEnumeration>(c); e && e->stopEnum()) return true;
  const int status = registry_.isChecksumInsertionInProgressForUser(userName(), profileName(), kOnline);
  return status == ChecksumCreationStatus::kFinished || status == ChecksumCreationStatus::kFailed;
}

bool NuberoDBFetchBackupProcessFileCreator::isMergeCdpInProgress() const {
  auto e = std::dynamic_pointer_cast<DedupFileEnumeration>(
      registry_.getEnumerationControllerForProfile(profileName(), userName(), kOnline));
  if (!e || !e->isMergeCDPIntoMainTableIsInProgress()) return false;
  writeTraceWithString("cdp merge into main table is in progress", false);
  return true;
}

bool NuberoDBFetchBackupProcessFileCreator::isEnumerationChecksumComplete() const {
  switch (serverType()) {
    case 0: return !isEnumerationInProgress();
    case 1: return !isEnumerationInProgress() && isCheckSumCreationComplete() && !isMergeCdpInProgress();
    // Other server types read no pages: the listing ends at once instead of running until the
    // operation leaves the running state.
    default: return true;
  }
}

Value NuberoDBFetchBackupProcessFileCreator::cumulativeStatistics(bool withStatistics) const {
  if (!withStatistics) return Value();
  return statistics();
}

void NuberoDBFetchBackupProcessFileCreator::waitWhilePaused() {
  while (auto op = operationData()) {
    if (op->operationCurrentState() != OpModel::kPaused || shouldStopProcessFilesCreation()) return;
    std::unique_lock lock(stopMutex_);
    stopCv_.wait_for(lock, timing_.pauseCheck);
  }
}

void NuberoDBFetchBackupProcessFileCreator::waitForProducer(std::chrono::milliseconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  const bool walking = isEnumerationInProgress();
  std::unique_lock lock(stopMutex_);
  while (std::chrono::steady_clock::now() < deadline) {
    if (shouldStopProcessFilesCreation() || !dbDelegate()) return;
    // The walk ending is the one change worth waking for early.
    if (walking && !isEnumerationInProgress()) return;
    stopCv_.wait_for(lock, std::min<std::chrono::milliseconds>(d, std::chrono::milliseconds(50)));
  }
}

// ---- counts -------------------------------------------------------------------------------

void NuberoDBFetchBackupProcessFileCreator::updateFileCountsFromEnumerator() {
  auto e = std::dynamic_pointer_cast<DedupFileEnumeration>(
      registry_.getEnumerationControllerForProfile(profileName(), userName(), kOnline));
  if (!e) return;
  {
    std::lock_guard lock(totalsMutex_);
    totalFilesConsidered = static_cast<std::uint64_t>(std::max<std::int64_t>(0, e->fileCountUpdationForDedup()));
    totalFileSizeConsidered = e->mTotalBytes();
  }
  writeTraceWithString(text::format("================Enumeration Completed Files Count %@ Size :%@ ================",
                                    {num(totalFilesConsidered), num(totalFileSizeConsidered)}),
                       true);
  if (auto* d = dbDelegate()) d->updateFileCountAndShowPercentage(statistics());
}

// The count updates run on the caller's thread: they are two quick database reads.
void NuberoDBFetchBackupProcessFileCreator::updateFileCountsFetched() {
  if (serverType() == 1) updateProgressForQarn();
  else if (serverType() == 0) updateFileCountOnEnumerationCompleteForNonDedup();
}

void NuberoDBFetchBackupProcessFileCreator::updateProgressForQarn() {
  auto db = database();
  if (!db) return;
  const Value t = db->getFileCountAndFileSizeForProfile(profileName(), kOnline);
  if (t.isNull()) return;
  {
    std::lock_guard lock(totalsMutex_);
    if (t.contains(FileCountSizeRecord::kFileCount)) totalFilesConsidered = u64(t[FileCountSizeRecord::kFileCount]);
    if (t.contains(FileCountSizeRecord::kFileSize)) totalFileSizeConsidered = u64(t[FileCountSizeRecord::kFileSize]);
  }
  if (auto* d = dbDelegate()) d->updateFileCountAndShowPercentage(statistics());
}

void NuberoDBFetchBackupProcessFileCreator::updateFileCountOnEnumerationCompleteForNonDedup() {
  auto db = database();
  auto op = operationData();
  if (!db || !op) return;
  Value s;
  if (nonSyncFileCount_.load() != 0) s = db->getNonSyncCountAndFileSizeForProfile(profileName(), kOnline);
  const Value t = op->operationStartType() == OpModel::kContinuous
                      ? db->getFileCountAndFileSizeForProfileCDPDedup(profileName(), kOnline)
                      : db->getFileCountAndFileSizeForProfile(profileName(), kOnline);
  if (t.isNull()) return;
  {
    std::lock_guard lock(totalsMutex_);
    if (t.contains(FileCountSizeRecord::kFileCount)) totalFilesConsidered = u64(t[FileCountSizeRecord::kFileCount]);
    if (s.contains(FileCountSizeRecord::kFileSize)) totalFileSizeConsidered = u64(s[FileCountSizeRecord::kFileSize]);
    else if (t.contains(FileCountSizeRecord::kFileSize)) totalFileSizeConsidered = u64(t[FileCountSizeRecord::kFileSize]);
  }
  if (auto* d = dbDelegate()) d->updateFileCountAndShowPercentage(statistics());
}

void NuberoDBFetchBackupProcessFileCreator::updateExtraDataKeysDuringEnumeration() {
  auto e = std::dynamic_pointer_cast<DedupFileEnumeration>(
      registry_.getEnumerationControllerForProfile(profileName(), userName(), kOnline));
  auto* d = dbDelegate();
  if (!e || !d) return;
  if (e->didExclude()) d->updateOperationExtraDataWithKey("EDExcludeDuringEnumeration");
  if (!e->ejectedVolumesSet().empty()) d->updateOperationExtraDataWithKey("EDEjectedDriveDuringEnumeration");
}

void NuberoDBFetchBackupProcessFileCreator::getTotalFileCountFromDB(bool dedup) {
  auto db = database();
  if (!db) return;
  totalFilesWithConsideredValue0 =
      static_cast<std::uint64_t>(std::max(0, db->getEmptyChecksumTotalFileCountForProfile(profileName(), kOnline).value_or(0)));
  totalFilesWithConsideredValue1 =
      static_cast<std::uint64_t>(std::max(0, db->getChecksumTotalFileCountForProfile(profileName(), kOnline).value_or(0)));
  if (HVUtility::shouldRetainCoreOperationFiles()) {
    writeTraceWithString(dedup ? db->getDetailsOfFilesForDedupUser(profileName(), kOnline)
                               : db->getDetailsOfFiles(profileName(), kOnline),
                         true);
  }
}

void NuberoDBFetchBackupProcessFileCreator::fetchSyncStatusForMissingFiles() {
  const Strings missing = missingFileBackupsetContent();
  auto db = database();
  if (missing.empty() || !db) return;
  Array rows = db->getSyncStatusForMissingFilePaths(missing, profileName(), kOnline);
  writeTraceWithString(text::format("Fetching sync status of missing files %@", {text::join(missing, ", ")}), true);
  setMissingSyncFileBackupsetContentDetails(std::vector<Value>(rows.begin(), rows.end()));
}

// ---- the listing loop of plain accounts ---------------------------------------------------

void NuberoDBFetchBackupProcessFileCreator::startProcessFileCreation() {
  writeTraceWithString("Start process file creation for DB Fetch type backup Process", true);
  if (accountKind() == kUserTypeDedupBySettings) fetchRecordsFromDBForDedupAccountAndCreateFileList();
  else fetchRecordsFromDBAndCreateFileList();
}

Value NuberoDBFetchBackupProcessFileCreator::fetchFileListFromDBWithOffSet(std::uint64_t offset) {
  auto db = database();
  if (!db) return Value();
  if (serverType() == 0) return db->fetchEnumeratedFilesFromDBwithOffSet(offset, profileName(), kOnline);
  if (serverType() == 1) return db->fetchConsideredFilesFromDBwithOffSet(offset, profileName(), kOnline, nonSyncFileCount_.load() != 0);
  return Value();
}

void NuberoDBFetchBackupProcessFileCreator::startBackupForThresholdArray(Array& backupArray, bool dedup) {
  if (backupArray.empty()) return;
  const std::size_t n = std::min(backupArray.size(), kPageLimit);
  Array slice(backupArray.begin(), backupArray.begin() + static_cast<std::ptrdiff_t>(n));
  backupArray.erase(backupArray.begin(), backupArray.begin() + static_cast<std::ptrdiff_t>(n));
  if (dedup) splitFileListWithFilesArrayForDedupUser(slice);
  else splitFileListWithFilesArray(slice);
}

void NuberoDBFetchBackupProcessFileCreator::fetchRecordsFromDBAndCreateFileList() {
  totalFilesFetchFromDB = 0;
  const std::uint64_t nonSync = nonSyncFileCount_.load();
  isBackupInitiatedWhenEnumInProgress_ = !isEnumerationChecksumComplete();
  bool countsTaken = false, endSeen = false;
  Array backupArray;
  if (shouldExitBackup()) return;
  for (;;) {
    if (isBackupInitiatedWhenEnumInProgress_ && !isEnumerationInProgress() && !totalSizeCalculationUpdated_) {
      totalSizeCalculationUpdated_ = true;
      updateFileCountsFromEnumerator();
    }
    waitWhilePaused();
    const Value page = fetchFileListFromDBWithOffSet(rowOffset_);
    const Array& all = page[PageRecord::kAllFiles].asArray();
    const Array& sync = page[PageRecord::kSyncTotalFileCount].asArray();
    const std::uint64_t n = all.size() + sync.size();
    const std::uint64_t pageBytes = u64(page[PageRecord::kTotalFileSize]);
    if (nonSync == 0 && !sync.empty()) {
      if (auto* d = dbDelegate()) {
        d->showProgressUIForRecords(std::vector<Value>(sync.begin(), sync.end()),
                                    Value::dictionary({{"totalFilesConsidered", static_cast<std::int64_t>(totalFilesConsidered + n)},
                                                       {"totalFileSizeConsidered", static_cast<std::int64_t>(totalFileSizeConsidered + pageBytes)}}));
      }
    }
    totalFilesFetchFromDB += n;
    if (n > 0) {
      rowOffset_ = u64(page[PageRecord::kRowId]);
      if (!countsTaken && isEnumerationChecksumComplete()) {
        updateFileCountsFetched();
        countsTaken = true;
      } else if (!countsTaken && !totalSizeCalculationUpdated_) {
        std::lock_guard lock(totalsMutex_);
        totalFileSizeConsidered += pageBytes;
        totalFilesConsidered += n;
      }
      backupArray.insert(backupArray.end(), all.begin(), all.end());
      while (backupArray.size() >= kPageLimit) {
        if (shouldExitBackup()) return;
        startBackupForThresholdArray(backupArray, false);
      }
    } else {
      if (!backupArray.empty()) {
        if (backupArray.size() < kPageLimit) {
          splitFileListWithFilesArray(backupArray);
          backupArray.clear();
        } else {
          startBackupForThresholdArray(backupArray, false);
        }
      }
      if (isEnumerationChecksumComplete()) {
        if (endSeen) break;
        endSeen = true;
      } else {
        waitForProducer(timing_.emptyPageWait);
      }
    }
    if (shouldExitBackup() || shouldStopProcessFilesCreation()) return;
  }
  if (!countsTaken) {
    if (serverType() != 0) updateFileCountsFetched();
    else {
      updateProgressForQarn();
      updateExtraDataKeysDuringEnumeration();
      registry_.removeEnumerationControllerForProfile(profileName(), kOnline);
    }
  }
  writeTraceWithString("File list creation is complete at this part", true);
  auto op = operationData();
  if (!op || op->operationErrorCode() != 0) return;
  splitFileListWithFilesArray(backupArray);
  writeTraceWithString(text::format("----------- Fetching files and creating file list completed.Fetch Flow type:%@ "
                                    "didNonSyncSet:%@ -----------",
                                    {isBackupInitiatedWhenEnumInProgress_ ? "1" : "0", nonSync != 0 ? "1" : "0"}),
                       true);
  updateExtraDataKeysDuringEnumeration();
  getTotalFileCountFromDB(false);
  if (auto* d = dbDelegate()) d->didCompleteFileListCreationWithDetails(std::nullopt);
}

// ---- lines and the bucket split -----------------------------------------------------------

std::optional<std::string> NuberoDBFetchBackupProcessFileCreator::createFilePathWithChecksumValue(const Value& r) {
  std::optional<std::string> seconds = DedupFileEnumeration::convertDateFormatToUnix(r[ChecksumFileRecord::kFileLMD].asString());
  if (!seconds) return std::nullopt;
  const std::string size = r[ChecksumFileRecord::kFileSize].toString();
  return r[ChecksumFileRecord::kFilePath].asString() + ":" + r[ChecksumFileRecord::kValue].asString() + "$" +
         HVUtility::appendZeroesToString(*seconds).value_or(*seconds) + "$" +
         HVUtility::appendZeroesToString(size.empty() ? "0" : size).value_or(size) + "$" +
         r[ChecksumFileRecord::kFileSeekId].toString() + "$" + r[ChecksumFileRecord::kFolderSeekId].toString() + "$" +
         r[ChecksumFileRecord::kFullPathSeekId].toString();
}

std::optional<std::string> NuberoDBFetchBackupProcessFileCreator::linkLine(const Value& r, const Value* target) {
  std::optional<std::string> line = createFilePathWithChecksumValue(r);
  if (!line) return std::nullopt;
  std::string path, version, repo;
  if (target && target->isDictionary()) {
    path = (*target)["FILE_PATH"].asString();
    version = (*target)["VERSION"].toString();
    repo = (*target)["REPO_NUMBER"].toString();
  } else {
    path = r["TARGET_FILEPATH"].asString();
    version = "1";
  }
  if (path.find(':') != std::string::npos) path = "NA";
  const bool hasRepo = !repo.empty();
  return *line + kLinkSeparator + path + "$" + (version.empty() ? "1" : version) + "$" + (hasRepo ? repo : "NA") + "$" +
         (hasRepo ? "1" : "0");
}

void NuberoDBFetchBackupProcessFileCreator::splitFileListWithFilesArray(const Array& records) { split(records, false); }

void NuberoDBFetchBackupProcessFileCreator::splitFileListWithFilesArrayForDedupUser(const Array& records) {
  std::lock_guard lock(mLockBackupFileWrite_);
  split(records, true);
}

void NuberoDBFetchBackupProcessFileCreator::split(const Array& records, bool dedup) {
  struct Bucket {
    Strings lines, paths;
    std::uint64_t bytes = 0;
    bool open = true;
  };
  std::array<Bucket, 4> b;
  Strings seekIds;
  const int type = serverType();
  bool stopped = false;
  auto choose = [&]() -> int {
    auto le = [&](int i, int j) { return b[i].bytes <= b[j].bytes; };
    auto rule4 = [&] { return le(2, 3) ? 2 : (b[3].open ? 3 : 2); };
    if (b[0].open && le(0, 1) && le(0, 2) && le(0, 3)) return 0;
    if (b[1].open) {
      if (le(1, 2) && le(1, 3)) return 1;
      if (b[2].open) return rule4();
      if (b[3].open) return 3;
      return 1;
    }
    if (b[0].open && !b[2].open && !b[3].open) return 0;
    if (b[2].open) return rule4();
    if (b[3].open) return 3;
    writeTraceWithString(text::format("SHOULD NOT HAPPEN EVER shouldConsiderSet1 %@ shouldConsiderSet2 %@ shouldConsiderSet3 %@ "
                                      "shouldConsiderSet4 %@ | filesList1TotalSize %@ filesList2TotalSize %@ "
                                      "filesList3TotalSize %@ filesList4TotalSize %@",
                                      {b[0].open ? "1" : "0", b[1].open ? "1" : "0", b[2].open ? "1" : "0",
                                       b[3].open ? "1" : "0", num(b[0].bytes), num(b[1].bytes), num(b[2].bytes),
                                       num(b[3].bytes)}),
                         true);
    return -1;
  };
  for (const Value& r : records) {
    if (shouldStopProcessFilesCreation()) {
      stopped = true;
      break;
    }
    const std::string path = r[ChecksumFileRecord::kFilePath].asString();
    if (dedup && r.contains(ChecksumFileRecord::kFullPathSeekId)) seekIds.push_back(r[ChecksumFileRecord::kFullPathSeekId].toString());
    std::uint64_t size = 0;
    if (r.contains(ChecksumFileRecord::kFileSize)) {
      size = u64(r[ChecksumFileRecord::kFileSize]);
    } else {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
    }
    bool unlisted = false;
    std::optional<std::string> line;
    if (type == 0 && path.find('\n') != std::string::npos) {
      writeTraceWithString("==== Adding newline files in plist for Online backup =====", true);
      unlisted = true;
      // No input line can carry it: it is reported as not backed up instead of left out unseen.
      if (auto* d = dbDelegate()) d->didLeaveOutNewlineFile(path);
    }
    if (type != 0 && r.contains(ChecksumFileRecord::kBackupStatus) && r[ChecksumFileRecord::kBackupStatus].toInt() == 0) {
      if (auto* d = dbDelegate()) d->updateSyncFilesCount(r);
      continue;
    }
    if (type != 0) {
      if (r[ChecksumFileRecord::kValue].asString().empty()) {
        // The page is passed for good: a file without its checksum is reported as not backed up.
        writeTraceWithString(text::format("No checksum for %@: not backed up in this run", {path}), true);
        if (auto* d = dbDelegate()) d->didFailToWriteFilesForEngine({path});
        continue;
      }
      line = createFilePathWithChecksumValue(r);
      if (!line) {
        writeTraceWithString(text::format("No input line could be made for %@", {path}), true);
        if (auto* d = dbDelegate()) d->didFailToWriteFilesForEngine({path});
        continue;
      }
    } else {
      line = path;
    }
    const int i = choose();
    if (i < 0) continue;
    if (!unlisted) {
      b[i].lines.push_back(*line);
      b[i].paths.push_back(path);
      b[i].bytes += size;
    }
    if (b[i].lines.size() >= kLinesPerFile) {
      writeFileForEngine(b[i].lines, b[i].paths, dedup);
      b[i].lines.clear();
      b[i].paths.clear();
      b[i].bytes = 0;
      b[i].open = false;
    }
  }
  if (!stopped) {
    for (Bucket& k : b) {
      if (!k.lines.empty()) writeFileForEngine(k.lines, k.paths, dedup);
    }
  }
  if (dedup && !seekIds.empty()) {
    if (auto db = database()) db->updateLinkConsideredForSeekIds(seekIds, -1);
  }
}

void NuberoDBFetchBackupProcessFileCreator::writeFileForEngine(const Strings& lines, const Strings& paths, bool dedup) {
  // The index moves on only with a written list: the engines read the lists in index order.
  const std::uint64_t index = processFilesCreatedCount;
  totalFilesWriteIntoInputFile += lines.size();
  writeTraceWithString(text::format("%@_%@ number of inputFile %@", {"File", num(index), num(lines.size())}), true);
  const std::string path = text::format("%@/%@_%@", {pathForOperationFolder(), "File", num(index)});
  auto op = operationData();
  const bool withStatistics =
      !totalSizeCalculationUpdated_ &&
      !(dedup && op && op->engineFileCreationState() == OpModel::kFilesAllWritten);
  auto* d = dbDelegate();
  if (!writeEngineRunFile(path, text::join(lines, "\n"))) {
    // No engine runs on a list that is not there: its files are counted as failed instead.
    writeTraceWithString(text::format("Error occured while creating file list: %@ error:%@", {path, "the file could not be written"}), true);
    if (d) d->didFailToWriteFilesForEngine(paths);
    return;
  }
  processFilesCreatedCount = index + 1;
  if (d) d->didCreateFileWithIndex(index, cumulativeStatistics(withStatistics), "File");
}
