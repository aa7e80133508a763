// The manager base's handling of engine results, and the end-of-run reconciliation of a backup.

#include <algorithm>
#include <cctype>
#include <set>

#include "engine/EngineTextDecoder.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/accounts/UserDS.h"
#include "operations/NuberoCoreOperationManager.h"
#include "operations/NuberoOperationProcessesFilesCreator.h"
#include "operations/OperationPaths.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace operations {

using platform::Value;
namespace text = platform::text;

namespace {

// The text stopBackupAsEngineExceededRetryLimit() stores as the run's error when the engines have
// used up their retries.
constexpr const char* kConnectionFailed = "Connection Failed. Unable to connect to the server. Try later";

// Compares byte by byte. The casts to unsigned char are needed because std::tolower is undefined
// for negative values, which bytes above 127 can be where char is signed.
bool containsIgnoringCase(const std::string& haystack, const std::string& needle) {
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != haystack.end();
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A model holding what a record made without one carries.
std::shared_ptr<NuberoCoreOperationProgressModel> modelOf(const EngineProgressRecord& r, bool finished) {
  // Used when a record carries no model of its own, so that the progress manager still gets one.
  // The file name fills both path fields.
  auto model = std::make_shared<NuberoCoreOperationProgressModel>();
  model->update([&](NuberoCoreOperationProgressModel::Fields& f) {
    f.filename = r.filename;
    f.transferedFilePath = r.filename;
    f.filesize = static_cast<double>(r.filesize);
    f.percentageStr = r.percentageStr;
    f.fileTransferedStatus = finished ? "Done" : "Inprogress";
    f.totalQuotaSize = r.totalQuotaSize;
    // An empty string leaves the field unset, so a value the engine did not report stays
    // distinguishable from one it did.
    auto put = [](NuberoCoreOperationProgressModel::Text& field, const std::string& v) {
      if (!v.empty()) field = v;
    };
    put(f.checkSum, r.checkSum);
    put(f.complete_seekid, r.completeSeekId);
    put(f.version, r.version);
    put(f.checksum_changed, r.checksumChanged);
    put(f.initial_checksum, r.initialChecksum);
    put(f.encFilename, r.encFilename);
    put(f.mpcName, r.mpcName);
    put(f.folderID, r.folderID);
    put(f.fileVersionNumber, r.fileVersion);
    if (r.softLink) f.soft_link = "1";
  });
  return model;
}

}  // namespace

// ---- engine results -----------------------------------------------------------------------

void NuberoCoreOperationManager::engineDidRecieveProgressForFileData(const EngineProgressRecord& record,
                                                                    const EngineRunDetails& details) {
  // Held through the delegate call too, so the controller gets the reports of several engine
  // threads one at a time. The mutex is recursive because methods called from here may take it
  // again on the same thread.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  bool thumbnailCandidate = false;
  // Without a sync flag the record changes no count and only moves the progress display. With one,
  // the file counts either as in sync or as transferred, never as both; only a transferred file
  // adds to the quota size and can get a thumbnail.
  if (details.syncFile) {
    if (*details.syncFile) {
      progressStatsModel_.fileCountSyncForEngine += 1;
      progressStatsModel_.totalSyncFileSizeForEngine += record.filesize;
    } else {
      progressStatsModel_.fileCountSuccessForEngine += 1;
      progressStatsModel_.totalBackedUpSizeConsideredForEngine += record.filesize;
      progressStatsModel_.totalQuotaSize += record.totalQuotaSize;
      thumbnailCandidate = operationData_->operationType() == 0 && userObject_->serverType() != 3;
    }
  }
  // strtod reads the leading number, so "100", "100.0" and "100%" all count as finished, while
  // "99.9%" and an empty string (0) do not.
  const bool finished = std::strtod(record.percentageStr.c_str(), nullptr) == 100;
  // Thins out the progress traffic: blockCount_ is 1 after a forwarded record, so the next two are
  // held back and the third goes out, as in records 1, 4 and 7. A finished file is always
  // forwarded and restarts the cycle. The counts above are updated for held-back records as well.
  if (finished || blockCount_ % 3 == 0) {
    progressManager_.showProgressDetailsForBackedUpData(record.model ? record.model : modelOf(record, finished),
                                                        progressStatsModel_, static_cast<long>(details.engineNumber));
    // When the aggregation has nothing to show, the controller gets an empty dictionary, not a
    // missing call.
    Value progress = progressManager_.progressDetailsForOperation().value_or(Value::dictionary());
    // Older-style jobs file a finished file under the run that reported it.
    if (progress.contains("filename")) progress.set("engineNumber", details.engineNumber);
    if (NuberoCoreOperationManagerProtocols* d = controllerDelegate()) d->operationDidReceiveSuccessFileData(progress);
    blockCount_ = 0;
    // Comes after the engine number is set, so the index manager gets the same dictionary as the
    // controller.
    if (finished) addBackedupFileToDBManager(progress);
    if (thumbnailCandidate && isSupportedFileType(record.filename)) addFileToCreateThumbnail(record.filename);
  }
  blockCount_ += 1;
}

void NuberoCoreOperationManager::engineDidReceiveErrorForFileData(const NuberoOperationErrorDataModel& record,
                                                                 const EngineRunDetails&) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Type 1 ends the run, type 2 only announces a retry, type 3 takes the file off the considered
  // count and type 4 counts a failure. Another type changes no count, but the checksum step below
  // still looks at the record.
  switch (record.FailureType) {
    case 1: updateCriticalError(record); break;
    case 2: updateRetryFailureError(record); break;
    case 3: updateSkipErrorForFileData(record); break;
    case 4: updateFailureError(record); break;
    default: break;
  }
  // The failed file can be looked up again only with both its checksum and its seek id; an empty
  // value or "NA" in either one rules it out.
  const bool seekable = !record.errorChecksum.empty() && !record.errorCompleteSeekID.empty() &&
                        record.errorChecksum != "NA" && record.errorCompleteSeekID != "NA";
  if (seekable && UserDS::userDsObject().typeOfUser(userObject_->userName()) == 1) {
    writeTraceWithString("ERRORQUEUE-FLOW: Starting error queue logic from operation manager", true);
    addBackedupFailedFileToDBManager(Value::dictionary({{"filename", record.errorFileName},
                                                        {"checkSum", record.errorChecksum},
                                                        {"complete_seekid", record.errorCompleteSeekID}}));
  }
}

void NuberoCoreOperationManager::updateCriticalError(const NuberoOperationErrorDataModel& record) {
  const int state = operationData_->operationCurrentState();
  // Only a running or paused operation can be failed here. An error that arrives once the
  // operation has been cancelled or has failed is dropped, so it does not reach
  // failOperationWithError().
  if (state != NuberoOperationDataModel::kRunning && state != NuberoOperationDataModel::kPaused) return;
  writeTraceWithString(text::format("terminated as encountered critical error: %@", {record.errorDescription}), true);
  failOperationWithError(record);
}

// Changes no count and stores no error: the files are about to be tried again, so the controller
// is told only that a retry starts.
void NuberoCoreOperationManager::updateRetryFailureError(const NuberoOperationErrorDataModel& record) {
  writeTraceWithString(text::format("failed due to retry error: %@ ", {record.errorDescription}), false);
  if (NuberoCoreOperationManagerProtocols* d = controllerDelegate()) d->operationDidStartRetry();
}

void NuberoCoreOperationManager::updateSkipErrorForFileData(const NuberoOperationErrorDataModel& record) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The skip is only noted here; adjustConsideredFilesCount() takes it off the considered count at
  // once or, while the input lists are still being written, at a later call.
  skipCount_ += 1;
  adjustConsideredFilesCount();
  if (NuberoCoreOperationManagerProtocols* d = controllerDelegate()) d->operationDidReceiveErrorFileData(record);
}

void NuberoCoreOperationManager::updateFailureError(const NuberoOperationErrorDataModel& record) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Both conditions must hold for the record to be dropped uncounted and unreported. The same text
  // with a file name attached is an ordinary failure of that file.
  if (record.errorFileName.empty() &&
      containsIgnoringCase(record.errorDescription, "nbqarn:(Directory) A file name with the same directory name already exists")) {
    writeTraceWithString("updateFailureError not increase the failure count in (directory) A file name with the same directory", true);
    return;
  }
  progressStatsModel_.fileCountFailureForEngine += 1;
  // These files also stand in the success count. They are remembered here and taken out of it when
  // an engine run ends.
  if (record.errorCode == 1012) verificationFailedCount_ += 1;
  // Special errors are a subset of the failures: such a file raises both counts, so the two must
  // not be added together.
  if (record.errorCode == 3001 || record.errorCode == 3002) progressStatsModel_.fileCountSpecialErrorForEngine += 1;
  if (NuberoCoreOperationManagerProtocols* d = controllerDelegate()) d->operationDidReceiveErrorFileData(record);
}

void NuberoCoreOperationManager::adjustConsideredFilesCount() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // While lists are still being written the considered count is still growing, so the skips wait.
  // They are applied by the next skip or engine-run end after the last list is written.
  if (skipCount_ == 0 || operationData_->engineFileCreationState() != NuberoOperationDataModel::kFilesAllWritten) return;
  const std::uint64_t s = skipCount_;
  // The counts are unsigned, so each subtraction is capped at what is there: 3 skips turn 100
  // considered files into 97, and 2 into 0 instead of a huge number. Clearing skipCount_
  // afterwards keeps the same skips from being subtracted twice.
  totalFilesConsidered_ -= std::min(totalFilesConsidered_, s);
  progressStatsModel_.fileCountConsideredForEngine -= std::min(progressStatsModel_.fileCountConsideredForEngine, s);
  skipCount_ = 0;
}

void NuberoCoreOperationManager::engineDidCompleteProcessingwithEngineDetails(const EngineRunDetails& details) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  adjustConsideredFilesCount();
  // updateFailureError() has already counted these files as failed, so leaving them among the
  // successes would count them twice: 50 successes with 2 failed verifications become 48. If fewer
  // successes than that are on record, both numbers stay as they are and the next engine run's end
  // tries again.
  if (verificationFailedCount_ > 0 &&
      progressStatsModel_.fileCountSuccessForEngine >= static_cast<std::uint64_t>(verificationFailedCount_)) {
    writeTraceWithString(text::format("Readjusting success count with %@ as error update retained found succuss count:%@",
                                      {std::to_string(verificationFailedCount_),
                                       std::to_string(progressStatsModel_.fileCountSuccessForEngine)}),
                         false);
    progressStatsModel_.fileCountSuccessForEngine -= static_cast<std::uint64_t>(verificationFailedCount_);
    verificationFailedCount_ = 0;
  }
  // The listed files were reported as successes earlier. A controller that supports it removes
  // them from its report; their bytes leave the transferred size in either case, capped so that
  // the unsigned size cannot wrap.
  if (details.engineUpdateRetainFailureList) {
    NuberoCoreOperationManagerProtocols* d = controllerDelegate();
    if (d && d->implementsRemoveSuccessFileEntries()) d->removeSuccessFileEntries(*details.engineUpdateRetainFailureList);
    progressStatsModel_.totalBackedUpSizeConsideredForEngine -=
        std::min(progressStatsModel_.totalBackedUpSizeConsideredForEngine, details.backedupSize);
  }
  // The run's bytes join the total of the ended runs and the engine's own entry is then dropped.
  // Both happen under the lock, so no progress report is computed between the two steps.
  cumulativeBytesTransferred_ += static_cast<double>(details.totalBackedUpFileSizeForEngine);
  progressManager_.setCumulativePreviousSessionTransferredSize(cumulativeBytesTransferred_);
  progressManager_.removeBytesTransferredDetailsforEngine(details.engineNumber);
  if (details.permissionDeniedErrorForFiles != 0) updateOperationExtraDataWithKey("EDPermissionDeniedBackupsetFiles");
  // Sent last, once the counts of the ended run have been settled.
  if (NuberoCoreOperationManagerProtocols* d = controllerDelegate()) d->operationDidCompleteEngineRun(details.engineNumber);
}

// Corrects the counts in one direction each: considered files only go up, failures only go down.
// With 10 considered and 3 failed, the values 5 and 2 give 15 and 1. A failure correction larger
// than the count is ignored as a whole, and zero or negative values change nothing.
void NuberoCoreOperationManager::reAdjustConsideredFilesCount(const Value& details) {
  const std::int64_t a = details["consideredFileCount"].asInt();
  const std::int64_t b = details["failureFileCount"].asInt();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  writeTraceWithString(text::format("Readjust considered count by %@ and failure count by %@ (failures %@, considered %@)",
                                    {std::to_string(a), std::to_string(b),
                                     std::to_string(progressStatsModel_.fileCountFailureForEngine),
                                     std::to_string(progressStatsModel_.fileCountConsideredForEngine)}),
                       false);
  if (a > 0) {
    totalFilesConsidered_ += static_cast<std::uint64_t>(a);
    progressStatsModel_.fileCountConsideredForEngine += static_cast<std::uint64_t>(a);
  }
  if (b > 0 && progressStatsModel_.fileCountFailureForEngine >= static_cast<std::uint64_t>(b)) {
    progressStatsModel_.fileCountFailureForEngine -= static_cast<std::uint64_t>(b);
  }
}

// Answers false and changes nothing unless the operation is running or paused; true means that
// this call has failed the run.
bool NuberoCoreOperationManager::stopBackupAsEngineExceededRetryLimit() {
  const int state = operationData_->operationCurrentState();
  if (state != NuberoOperationDataModel::kRunning && state != NuberoOperationDataModel::kPaused) return false;
  NuberoOperationErrorDataModel error;
  error.setErrorDescription(kConnectionFailed);
  error.FailureType = NuberoOperationErrorDataModel::kNetworkOrRetry;
  writeTraceWithString("terminated as engine exceeded retry limit", true);
  failOperationWithError(error);
  return true;
}

void NuberoCoreOperationManager::addConsideredFiles(std::uint64_t count, std::uint64_t bytes) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Both counters must move together, since adjustConsideredFilesCount() later takes skipped files
  // off each of them.
  totalFilesConsidered_ += count;
  progressStatsModel_.fileCountConsideredForEngine += count;
  // In the operation's own counts this field adds up the bytes of the files considered. In one
  // engine run's counts, which completionDetailsOf() reads, it stands for that run's bytes.
  progressStatsModel_.totalBackedUpFileSizeForEngine += bytes;
}

std::uint64_t NuberoCoreOperationManager::totalFilesConsidered() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return totalFilesConsidered_;
}

// ---- end of a backup ----------------------------------------------------------------------

void NuberoCoreOperationManager::sendErrorRecord(const std::string& path, const std::string& reason, std::int64_t code,
                                                 bool leadingNewline) {
  // Only reports the item; the failure and considered counts are the caller's business and must be
  // raised separately.
  NuberoOperationErrorDataModel e;
  e.FailureType = NuberoOperationErrorDataModel::kPerFile;
  e.errorCode = code;
  e.errorFileName = path;
  e.setErrorDescription(std::string(leadingNewline ? "\n" : "") +
                        text::format("Error Info: [%@] %@ %@", {upper(HVUtility::getSessionLogTime()), path, reason}));
  if (NuberoCoreOperationManagerProtocols* d = controllerDelegate()) d->operationDidReceiveErrorFileData(e);
}

// Turns backup-set items that no longer exist into failures and then checks the totals. Only
// operation types 0 and 1 are handled. A continuous run skips the missing items but still gets the
// check.
void NuberoCoreOperationManager::updateFileStatsWithMissingFilesCount() {
  const NuberoOperationDataModel& op = *operationData_;
  if (op.operationType() != 0 && op.operationType() != 1) return;
  if (op.operationStartType() != NuberoOperationDataModel::kContinuous) {
    // With no list writer, or one of another kind, the cast gives null; the three lists are then
    // empty and only the check of the totals is left to do.
    std::shared_ptr<NuberoOperationProcessesFilesCreator> creator =
        std::dynamic_pointer_cast<NuberoOperationProcessesFilesCreator>(engineInputFilesCreator());
    const std::vector<std::string> files = creator ? creator->missingFileBackupsetContent() : std::vector<std::string>{};
    const std::vector<std::string> folders = creator ? creator->missingFolderBackupsetContent() : std::vector<std::string>{};
    const std::vector<Value> rows = creator ? creator->missingSyncFileBackupsetContentDetails() : std::vector<Value>{};
    writeTraceWithString(text::format("Adjusting File Counts after backup operation for missing backupset files %@ "
                                      "and missing synced files from db %@",
                                      {text::join(files, ", "), std::to_string(rows.size())}),
                         false);
    // The files to name in the report when the server type is not 0; rows below may take some off.
    // With notifySpecialFailureState_ off nothing is taken off and no count changes, but the
    // records are still sent.
    std::vector<std::string> left = files;
    if (notifySpecialFailureState_) {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      NuberoCoreOperationStatsModel& s = progressStatsModel_;
      std::int64_t m = static_cast<std::int64_t>(files.size());
      // A row with a status other than 0 takes its file off the report. A row with status 0 was
      // counted as in sync, so it moves from that count to the failures, which leaves the sum of
      // the two unchanged.
      for (const Value& row : rows) {
        if (row["BACKUP_STATUS"].asInt() != 0) {
          left.erase(std::remove(left.begin(), left.end(), row["FILE_PATH"].asString()), left.end());
        } else {
          if (s.fileCountSyncForEngine == 0) writeTraceWithString("Sync count already 0, cannot reduce further.", false);
          else s.fileCountSyncForEngine -= 1;
          s.fileCountFailureForEngine += 1;
          s.fileCountSpecialErrorForEngine += 1;
          if (s.fileCountSyncFetchedFromDB > 0) s.fileCountSyncFetchedFromDB -= 1;
        }
      }
      // Files with a row have been dealt with above, so only the rest are new to the considered
      // count. Take 5 missing files and 2 rows, one of them with status 0: m is 3, considered
      // grows by 3, failures by 3 + 1, in sync drops by 1, and the 4 paths in `left` are reported.
      // Server type 0 uses all 5 files instead.
      m -= static_cast<std::int64_t>(rows.size());
      if (op.serverType() == 0) m = static_cast<std::int64_t>(files.size());
      if (m > 0) {
        s.fileCountConsideredForEngine += static_cast<std::uint64_t>(m);
        s.fileCountFailureForEngine += static_cast<std::uint64_t>(m);
        s.fileCountSpecialErrorForEngine += static_cast<std::uint64_t>(m);
      }
    }
    for (const std::string& path : op.serverType() == 0 ? files : left) {
      sendErrorRecord(path, "Reason : File / Folder does not exist", 3001, false);
    }
    // Missing folders are named in the report but enter no count.
    for (const std::string& path : folders) sendErrorRecord(path, "Reason : File / Folder does not exist", 3001, false);
  }
  const int state = op.operationCurrentState();
  // A failed or cancelled run leaves files unprocessed, so its totals cannot be expected to add
  // up. Skipping the check also skips the clearing of the newline list at its end.
  if (errorDataModel().FailureType == 0 && state != NuberoOperationDataModel::kFailed &&
      state != NuberoOperationDataModel::kCancelled) {
    checkForFailureCountMismatch();
  }
}

std::string NuberoCoreOperationManager::newlineListKey() const {
  // The continuous start type matters only for detailed type 0. An empty key makes
  // checkForFailureCountMismatch() read no stored list and clearDataForLocalBackup() change none.
  const int detailed = operationData_->operationDetailedType();
  const bool cdp = operationData_->operationStartType() == NuberoOperationDataModel::kContinuous;
  if (detailed == 0) return cdp ? "CDPBackupeNewlineFilesList" : "OnlineNewlineFilesList";
  if (detailed == 8 || detailed == 9) return "LocalNewlineFilesList";
  if (detailed == 1) return "NetworkDriveNewlineFilesList";
  return "";
}

void NuberoCoreOperationManager::reportSkippedItem(const std::string& path, const std::string& reason) {
  // Goes straight to the controller and not through updateSkipErrorForFileData(), so skipCount_
  // stays as it is and nothing is taken off the considered count for an item that was never in it.
  NuberoOperationErrorDataModel e;
  e.FailureType = NuberoOperationErrorDataModel::kSkip;
  e.errorFileName = "[" + path + "]";
  // The session log is text: a name that is not UTF-8 is shown decoded, the record keeps its bytes.
  const std::string shown = enginetext::forDisplay(path);
  e.setErrorDescription(text::format("Error Info: [%@] [%@] %@", {upper(HVUtility::getSessionLogTime()), shown, reason}));
  if (NuberoCoreOperationManagerProtocols* d = controllerDelegate()) d->operationDidReceiveErrorFileData(e);
}

void NuberoCoreOperationManager::addUnlistedNewlinePath(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Repeats are allowed here; checkForFailureCountMismatch() weeds them out.
  unlistedNewlinePaths_.push_back(path);
}

// Order matters here: the stored list is read first, its files are counted and reported, and only
// then is it emptied.
void NuberoCoreOperationManager::checkForFailureCountMismatch() {
  const std::string key = newlineListKey();
  std::vector<std::string> newline;
  std::set<std::string> seen;
  if (!key.empty()) {
    const std::string file = text::standardizePath(text::format(HVLocalizedString("FilePathForNewineFilesList"),
                                                                {userObject_->userName()}));
    // A list file that cannot be read is no error: the run's own paths below still count.
    if (std::optional<Value> v = readPlist(file)) {
      for (const Value& p : (*v)[key].asArray()) {
        // insert().second is true only for a path not seen before, so `newline` holds each path
        // once and its size can serve as the failure count.
        if (p.isString() && seen.insert(p.asString()).second) newline.push_back(p.asString());
      }
    }
  }
  {
    // The run's own line-feed files that the walk's list does not hold (yet) count too, and a
    // file both name counts once.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const std::string& p : unlistedNewlinePaths_)
      if (seen.insert(p).second) newline.push_back(p);
  }
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    NuberoCoreOperationStatsModel& s = progressStatsModel_;
    const std::uint64_t n = newline.size();
    // Files whose names hold line breaks never reached the engines: they are failures.
    s.fileCountFailureForEngine += n;
    // Normally the line-feed files are expected to be among the considered files already: 10
    // considered, 7 succeeded, 1 in sync and 2 with line feeds add up to 10. Only when nothing was
    // considered do they supply the count themselves, so that a set of 2 such files gives 2 of 2
    // failed and no mismatch.
    if (s.fileCountConsideredForEngine == 0 && n > 0) s.fileCountConsideredForEngine = n;
    const std::uint64_t total = s.fileCountFailureForEngine + s.fileCountSuccessForEngine + s.fileCountSyncForEngine;
    // A gap left after that is recorded as a mismatch, never turned into failures nobody saw.
    if (total != s.fileCountConsideredForEngine) {
      s.didFailureCountMismatchOccur = true;
      writeTraceWithString(text::format("Failure count mismatch: considered %@, failed %@, succeeded %@, in sync %@",
                                        {std::to_string(s.fileCountConsideredForEngine),
                                         std::to_string(s.fileCountFailureForEngine),
                                         std::to_string(s.fileCountSuccessForEngine),
                                         std::to_string(s.fileCountSyncForEngine)}),
                           false);
    }
  }
  if (!newline.empty()) writeTraceWithString("====== Writing newline files error logs in  Log Detail  ===== ", true);
  // The records go out after the lock is released, from the local list, whose files were counted
  // above.
  for (const std::string& path : newline) {
    sendErrorRecord(path, "Reason : File / Folder contains unsupported characters.", 0, true);
  }
  clearDataForLocalBackup();
}

void NuberoCoreOperationManager::clearDataForLocalBackup() {
  writeTraceWithString("====== ClearDataForLocalBackup : Removing all newline files from plist after backup operation "
                       "for Local/CDP/NW backup ===== ",
                       false);
  const std::string key = newlineListKey();
  // Each kind of backup empties only its own list; the online list is kept by the walk.
  if (key.empty() || key == "OnlineNewlineFilesList") return;
  const std::string file = text::standardizePath(text::format(HVLocalizedString("FilePathForNewineFilesList"),
                                                              {userObject_->userName()}));
  // The whole dictionary is read, changed under one key and written back, so the lists of the
  // other backup kinds survive. A missing or malformed file is left alone and none is created.
  std::optional<Value> v = readPlist(file);
  if (!v || !v->isDictionary()) return;
  v->set(key, Value::array());
  platform::plist::writeFile(file, *v, platform::plist::Format::Xml, 0644);
}

void NuberoCoreOperationManager::writeErrorLogsForPermissionDeniedFolders() {
  const int type = operationData_->operationType();
  if (type != 0 && type != 1) return;
  // Type 1 keeps this key; type 0 has separate lists for network drives (detailed type 1) and for
  // everything else.
  std::string key = "PermissionDeniedLocalFolderFilePath";
  if (type == 0) {
    key = operationData_->operationDetailedType() == 1 ? "PermissionDeniedNetworkDriveFolderFilePath"
                                                       : "PermissionDeniedFolderFilePath";
  }
  std::optional<Value> list = readPlist(pathForKey(key, profile_, userObject_->userName()));
  if (!list) return;
  // On this branch the folders are only named in the report and the counts stay untouched. The
  // branch below counts its items as well.
  if (HVUtility::fullDiskAccessApplies()) {
    for (const Value& folder : list->asArray()) {
      if (folder.isString()) sendErrorRecord(folder.asString(), "Reason : Operation not permitted", 3003, false);
    }
    return;
  }
  // Items the account cannot read were never handed to the engines: each is a failed file of the
  // run, named with the reason, and the run's verdict is that of a run with failed files.
  std::vector<std::string> unreadable;
  for (const Value& item : list->asArray())
    if (item.isString() && !item.asString().empty()) unreadable.push_back(item.asString());
  if (unreadable.empty()) return;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Both counts grow by the same number, because these items were not considered before: 10
    // considered and 3 unreadable give 13 considered and 3 more failures, which keeps the totals
    // in balance.
    progressStatsModel_.fileCountFailureForEngine += unreadable.size();
    progressStatsModel_.fileCountConsideredForEngine += unreadable.size();
  }
  writeTraceWithString(text::format("%@ item(s) of the backup set cannot be read by the account %@ and were not backed up",
                                    {std::to_string(unreadable.size()), profile_}),
                       true);
  const std::string reason = "Reason : The account " + profile_ + " cannot read it.";
  for (const std::string& item : unreadable) sendErrorRecord(item, reason, 3003, false);
}

EngineProgressRecord NuberoCoreOperationManager::progressRecordOf(
    const std::shared_ptr<NuberoCoreOperationProgressModel>& model) {
  // One snapshot supplies all the fields, so the record cannot mix values from before and after an
  // update by the engine run. `model` must not be null.
  const NuberoCoreOperationProgressModel::Fields f = model->snapshot();
  EngineProgressRecord record;
  record.model = model;
  record.filename = f.filename.value_or("");
  // A missing size becomes 0, and a negative one is raised to 0 because converting a negative
  // double to an unsigned integer is undefined.
  record.filesize = static_cast<std::uint64_t>(std::max(0.0, f.filesize.value_or(0)));
  record.softLink = f.soft_link.value_or("0") == "1";
  record.totalQuotaSize = f.totalQuotaSize;
  record.percentageStr = f.percentageStr.value_or("");
  record.checkSum = f.checkSum.value_or("");
  record.completeSeekId = f.complete_seekid.value_or("");
  record.version = f.version.value_or("");
  record.checksumChanged = f.checksum_changed.value_or("");
  record.initialChecksum = f.initial_checksum.value_or("");
  record.encFilename = f.encFilename.value_or("");
  record.mpcName = f.mpcName.value_or("");
  record.folderID = f.folderID.value_or("");
  record.fileVersion = f.fileVersionNumber.value_or("");
  return record;
}

EngineRunDetails NuberoCoreOperationManager::progressDetailsOf(const NuberoEngineRunDetails& details) {
  // Carries over the two values engineDidRecieveProgressForFileData() reads; the completion fields
  // keep their defaults.
  EngineRunDetails d;
  d.engineNumber = details.engineNumber;
  d.syncFile = details.syncFile;
  return d;
}

EngineRunDetails NuberoCoreOperationManager::completionDetailsOf(const NuberoEngineRunDetails& details) {
  EngineRunDetails d;
  d.engineNumber = details.engineNumber;
  // A run that ended without counts reports 0 bytes and no permission errors.
  if (details.engineDetails) {
    const NuberoCoreOperationStatsModel s = details.engineDetails->snapshot();
    d.totalBackedUpFileSizeForEngine = s.totalBackedUpFileSizeForEngine;
    d.permissionDeniedErrorForFiles = s.permissionDeniedErrorForFiles;
  }
  // An empty list leaves the optional unset, so the run's end neither removes report entries nor
  // reduces the transferred size.
  if (!details.engineUpdateRetainFailureList.empty()) {
    d.engineUpdateRetainFailureList = details.engineUpdateRetainFailureList;
    // A negative size must not reach the cast: -5 would become a huge unsigned number, and the
    // capped subtraction at the run's end would then wipe out the whole transferred size.
    d.backedupSize = static_cast<std::uint64_t>(std::max<std::int64_t>(0, details.backedupSize.value_or(0)));
  }
  return d;
}

}  // namespace operations
