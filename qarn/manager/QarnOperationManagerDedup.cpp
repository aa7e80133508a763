// The dedup entry of an interactive online backup: the sync check against the server's file
// index, the counts that decide what is left, and for kind 1 the checksum pass (one look-up per
// distinct content, uploads of missing content, links of stored content).

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>

#include "backup/ChecksumEngineRunner.h"
#include "backupset_db/BackupSetRecords.h"
#include "backupset_db/DataBaseController.h"
#include "engine/DedupRecords.h"
#include "engine/HVSYNCParser.h"
#include "foundation/accounts/ClientUser.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/accounts/LastCreateTimeFile.h"
#include "foundation/http/ProxyController.h"
#include "foundation/accounts/UserDS.h"
#include "foundation/accounts/UserDSSeams.h"
#include "platform/FileIO.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "qarn/manager/QarnOperationManager.h"

namespace {

namespace text = platform::text;
using platform::Value;
using platform::Array;
// This is the set type given to the database and enumeration calls below, so the counts, marks and
// checksum rows they touch belong to the same catalogue.
const std::string kOnline = "Online";

void trace(const std::string& line) { platform::trace(platform::TraceKind::Interactive, line, true); }
void dedupTrace(const std::string& line) { platform::trace(platform::TraceKind::Dedup, line, true); }

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for bytes above 127.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The result is null when the user and profile have no controller or when it is of another type,
// so callers test it before use.
std::shared_ptr<DataBaseController> QarnOperationManager::dedupDatabase() const {
  return std::dynamic_pointer_cast<DataBaseController>(
      UserDS::userDsObject().dbControllerForUser(remoteUserName, remoteProfileName));
}

// A recorded error code counts as a stop just like a cancel. dedupStopFlag_ is not part of this
// test, so code that waits or reads long output checks that flag separately.
bool QarnOperationManager::dedupStopped() const {
  return closing_ || backupstopped || mIsBackupCancelValue() || errorCode() != 0;
}

// Returns a copy taken under the lock. The list is filled when a checksum look-up gives no answer
// and is emptied when the next dedup run starts.
std::vector<std::string> QarnOperationManager::failedChecksumsOfLastRun() const {
  std::lock_guard lock(dedupLock_);
  return failedChecksums_;
}

std::optional<std::string> QarnOperationManager::checksumLinkLine(const Value& record) {
  // The same form as the dedup entries of the engine lists; the time is 64-bit seconds.
  return dedupRecordEntry(record);
}

// False leaves the run to the caller. True says only that the passes took it over, not that it
// succeeded, because processChecksumData reports failures and completion itself.
bool QarnOperationManager::runDedupPasses() {
  bool take = false;
  // The decision and the resets happen in one queue block, so the flags are read together. The
  // retry count starts at zero here because performSyncCheckWithIndexCommand only ever raises it.
  onQueueSync([&] {
    take = !mIsLocalBackup && !isRestore && isDedupServer && (userType == 1 || userType == 2);
    mSyncCheckRetryCount = 0;
    mResetDBFlagsCalledOnce = false;
    dedupHandedToEngines_ = false;
    consideredFromCatalogue_ = false;
  });
  // This has to be cleared before the passes start: a flag left set by an earlier run would end
  // the checksum wait and the reading of the index answer at once.
  dedupStopFlag_ = false;
  if (!take || !checkDedupStatusFromPlist()) return false;
  // The passes take the files considered from the set's database, as the kind-0 road does.
  consideredFromCatalogue_ = true;
  {
    // These containers describe a single run and share dedupLock_. Clearing them together keeps
    // paths and checksums of the previous run out of this one.
    std::lock_guard lock(dedupLock_);
    failedChecksums_.clear();
    checksumValuesForUpload.clear();
    laterLinks_.clear();
    dedupDonePaths_.clear();
    linkedPaths_.clear();
    handedPaths_.clear();
  }
  // The trailing slash matters, because file names are appended to this path directly. Both
  // directories are created with owner-only access.
  checkSumQarnTempPath = mApplicationSupportFolderPath + "/Operation/IntCheckSumLink/";
  platform::fileio::createDirectories(mApplicationSupportFolderPath + "/Operation", 0700);
  platform::fileio::createDirectories(checkSumQarnTempPath, 0700);
  processChecksumData();
  return true;
}

// Runs the steps in a fixed order: sync check, checksum wait, counts, then one of the endings.
// Each early return first closes the run through cleanUpSection, failRun or finishWith, and a new
// exit has to do the same or the run would stay open.
void QarnOperationManager::processChecksumData() {
  if (dedupStopped()) {
    stopExecutionAndResetDBForBackupCancellation();
    onQueueSync([this] { cleanUpSection(); });
    return;
  }
  // The sync check comes before the counts because it changes the backup status of files, and the
  // in-sync and remaining totals are read from the database afterwards. A stopped run is only
  // cleaned up, while a failed check is reported as an error.
  if (!performSyncCheckWithIndexCommand() || dedupStopped()) {
    dedupTrace("return from processChecksumData int backup");
    if (!dedupStopped()) failRun("The sync check with the server failed");
    else onQueueSync([this] { cleanUpSection(); });
    return;
  }
  dedupTrace("IntBackup:Processing Checksum Data for user: " + remoteUserName + " \n");
  if (!waitForChecksumCreation()) {
    // A false result covers both a stop and a real failure, so the flags are read again here to
    // tell them apart.
    if (dedupStopped() || dedupStopFlag_) onQueueSync([this] { cleanUpSection(); });
    else failRun("The checksums of the backup set were not completed");
    return;
  }
  std::shared_ptr<DataBaseController> db = dedupDatabase();
  if (!db) {
    failRun("The backup set database could not be opened");
    return;
  }
  const Value all = db->getFileCountAndFileSizeForProfile(remoteProfileName, kOnline);
  const Value sync = db->getSyncCountAndFileSizeForProfile(remoteProfileName, kOnline);
  const Value nonSync = db->getNonSyncCountAndFileSizeForProfile(remoteProfileName, kOnline);
  // Negative values are raised to zero before the unsigned cast; otherwise -1 would turn into
  // 18446744073709551615 files or bytes.
  const auto num = [](const Value& v, const char* key) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, v[key].asInt()));
  };
  const std::uint64_t total = num(all, FileCountSizeRecord::kFileCount);
  const std::uint64_t inSync = num(sync, FileCountSizeRecord::kFileCount);
  dedupTrace("Total File count and Size: " + std::to_string(total) + " " +
             std::to_string(num(all, FileCountSizeRecord::kFileSize)) + " \n");
  std::int32_t kind = 0;
  onQueueSync([&] {
    kind = userType;
    filesConsideredforBackup = total;
    mTotalBytes = static_cast<std::int64_t>(num(all, FileCountSizeRecord::kFileSize));
    syncFileCountForDedup = inSync;
    totalSyncBytes = num(sync, FileCountSizeRecord::kFileSize);
    nonSyncFileCount = num(nonSync, FileCountSizeRecord::kFileCount);
    totalNonSyncBytes = num(nonSync, FileCountSizeRecord::kFileSize);
  });
  // This test must stay ahead of the comparison with inSync: for an empty catalogue both are 0,
  // and the run would be reported as a successful backup.
  if (total == 0) {
    // An empty catalogue is no backup of the set: either no walk has filled it yet, or the walk
    // found nothing to back up. Either way the run did nothing and says why.
    const bool walked =
        UserDS::userDsObject().getEnumerationControllerForProfile(remoteProfileName, remoteUserName, kOnline) != nullptr;
    dedupTrace("IntBackup: the backup set database holds no file for user: " + remoteUserName + " \n");
    failRun(walked ? "There are no files to back up in the backup set"
                   : "The backup set has not been walked yet, so none of its files are known to the backup");
    return;
  }
  if (total == inSync) {
    // Nothing to send: the run ends here with no engine run besides the sync check.
    onQueueSync([&] {
      filesConsideredforOp = total;
      mFilesEnumerationDone = true;
    });
    notifyDelegate([](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase&) { d.setMEnumerationDone(true); });
    finishWith([](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase& m) { d.operationDidFinishSuccessfully(m); });
    return;
  }
  // Kind 2 shares the sync check and the counts but leaves here, before the checksum rows are
  // rebuilt, so no content look-up is made for it.
  if (kind == 2) {
    fetchRecordsFromDBAndUploadForNonDedupUser();
    return;
  }
  // From here on the count covers only what is left: with 120 files of which 100 are in sync, it
  // drops from 120 to 20. Progress for linked files is measured against this smaller number.
  onQueueSync([&] {
    filesConsideredforBackup = total - inSync;
    filesConsideredforOp = 0;
  });
  // The considered marks are set and the old checksum rows deleted before the insert, so the pass
  // that follows pages through the rows of this run.
  db->updateConsideredInHvfileBasedOnBackupStatusForProfile(remoteProfileName, kOnline);
  db->deleteRecordsFromChecksumForProfile(remoteProfileName, kOnline);
  const bool inserted = db->insertChecksumInhvchecksumForProfileName(remoteProfileName, kOnline);
  trace(std::string("IntBackup:Insert unique checksum into DB ") + (inserted ? "success" : "failed") +
        " for user: " + remoteUserName + " in profile: " + remoteProfileName);
  fetchChecksumsFromDBAndUploadFiles();
}

// Polls the walk's checksum status. State 1 means keep waiting, 3 gives false, and other states
// give true. A stop or reaching the time limit also gives false.
bool QarnOperationManager::waitForChecksumCreation() {
  // The walk's checksum run fills the set's checksums: the pass starts once it has finished.
  const auto limit = std::chrono::steady_clock::now() + timings_.dedupIdleLimit;
  for (;;) {
    // The controller is looked up again in every round. If there is none, the state is taken as 2
    // and the wait ends with success, so a run without a live walk uses the checksums already in
    // the database.
    std::shared_ptr<EnumerationController> walk =
        UserDS::userDsObject().getEnumerationControllerForProfile(remoteProfileName, remoteUserName, kOnline);
    const int state = walk ? walk->checksumCreationStatus() : 2;
    if (state != 1) return state != 3;
    if (std::chrono::steady_clock::now() > limit) return false;
    std::unique_lock lock(dedupRunnerLock_);
    // With a predicate, wait_for returns true only when a stop is set. A plain timeout returns
    // false and leads to the next poll.
    if (dedupCv_.wait_for(lock, timings_.dbPagePause, [this] { return dedupStopFlag_.load() || closing_.load(); }))
      return false;
  }
}

// An empty port becomes "--port=443", while a set one is passed on unchanged, so account_->Port()
// has to hold the whole option and not just the number.
std::vector<std::string> QarnOperationManager::dedupCheckArguments(const std::string& linkFile, const std::string& out,
                                                                   const std::string& err) const {
  // Password and key go as paths of the run's owner-only files, never as values. The device and
  // nick name place the links in the tree the uploads of this backup go to.
  std::vector<std::string> args = {"--encode",
          account_->Port().empty() ? std::string("--port=443") : account_->Port(),
          "--dedup-check",
          "--files-from=" + linkFile,
          "--o=" + out,
          "--e=" + err,
          lower(account_->UserName()) + "@" + account_->QarnServerIP() + "::home/",
          passwordOption_,
          keyOption_};
  if (!userDeviceID.empty()) args.push_back("--device-id=" + userDeviceID);
  if (!backupDestinationpath.empty()) args.push_back("--nick-name=" + backupDestinationpath);
  return args;
}

// True means the backup may go on, not that the server answered: it is also returned without a
// device id and after the last failed try. False is kept for a stop or a critical error.
bool QarnOperationManager::performSyncCheckWithIndexCommand() {
  for (;;) {
    if (dedupStopped()) return false;
    cluFileCount = 0;
    dedupTrace("call performSyncCheckWithIndexCommand for creating LastCreateTime.txt");
    // Without a device id no engine is started, and the backup status in the database stays as it
    // was.
    if (userDeviceID.empty()) return true;
    const std::string n = std::to_string(cluFileCount++);
    const std::string out = checkSumQarnTempPath + "indexCheck_OutData-" + n + ".txt";
    const std::string err = checkSumQarnTempPath + "indexCheck_ErrorData-" + n + ".txt";
    // cluFileCount restarts at 0 in every round, so each try uses the same two file names.
    // Removing them first keeps the output or error text of an earlier try from being read as the
    // result of this one.
    platform::fileio::removeAll(out);
    platform::fileio::removeAll(err);
    std::string proxy = mProxyObject ? mProxyObject->proxyArgument() : std::string();
    std::vector<std::string> args = {"--encode", "--xml-output", "--search",
                                     "--file-index64=" + HVUtility::getFileIndexForDedupUser(remoteUserName).value_or("0"),
                                     "--app-index64", "--device-id=" + userDeviceID, "--o=" + out, "--e=" + err,
                                     proxy, passwordOption_, keyOption_,
                                     account_->Port().empty() ? std::string("--port=443") : account_->Port(),
                                     lower(account_->UserName()) + "@" + account_->QarnServerIP() + "::home/"};
    // A missing proxy yields an empty string, which would otherwise reach the engine as an
    // argument of its own.
    args.erase(std::remove(args.begin(), args.end(), std::string()), args.end());
    dedupTrace("performSyncCheckWithIndexCommand for Interactive backup");
    std::unique_ptr<ChecksumEngineRunner> runner =
        dedupRunnerMaker_ ? dedupRunnerMaker_() : std::make_unique<ProcessChecksumEngineRunner>();
    ChecksumRunRequest request{mHalvernExecutorPath, std::move(args), text::deletingLastPathComponent(out)};
    {
      // The raw pointer is published only while the runner works and is cleared before the
      // unique_ptr destroys it at the end of the round. Both changes are made under the lock, so
      // code holding it cannot meet a dangling pointer.
      std::lock_guard lock(dedupRunnerLock_);
      dedupRunner_ = runner.get();
    }
    const ChecksumRunResult result = runner->run(request);
    {
      std::lock_guard lock(dedupRunnerLock_);
      dedupRunner_ = nullptr;
    }
    const std::string errorText = text::trim(platform::fileio::readFile(err, 1 << 20).value_or(""));
    // Success needs all three signs: the engine started, its standard error is blank and the error
    // file is blank or absent. Only then is the output parsed.
    if (result.started && text::trim(result.standardError).empty() && errorText.empty()) {
      parseIndexResponseForDedupUser(out);
      return true;
    }
    if (!result.started || !text::trim(result.standardError).empty()) {
      trace("Task Error occurred during app index(sync check) command = " + result.standardError + "\n");
    } else {
      trace("Error occurred during app index(sync check) command = " + errorText + "\n");
      bool critical = false;
      // Only text from the error file is tested for critical errors. A failed start or output on
      // standard error goes straight to the retry count.
      onQueueSync([&] { critical = handleCritialErrors(errorText); });
      if (critical) return false;
    }
    if (dedupStopped()) return false;
    // The old value is compared, so failures see 0, 1 and 2, and the third one gives up. All files
    // are then marked for backup again, which sends more work through the later passes instead of
    // relying on an unknown server state.
    if (mSyncCheckRetryCount++ >= 2) {
      std::shared_ptr<DataBaseController> db = dedupDatabase();
      const bool reset = db && db->resetBackupStatusForAllFilesInHvfileForProfile(remoteProfileName, kOnline);
      trace("Resetting backup status of all files to 1 as retry count for sync check command execeeded 3 "
            "(insertedSuccesfully = " + std::to_string(reset) + ")\n");
      return true;
    }
    // The retry wait ends with the run's stop.
    std::unique_lock lock(dedupRunnerLock_);
    dedupCv_.wait_for(lock, timings_.retryWait, [this] { return closing_.load() || dedupStopFlag_.load(); });
  }
}

// The answer has three outcomes: index -1 resets all files, a changed recreate time resets all
// files and stores that time, and otherwise just the named files and folders are marked and the
// index moves on.
void QarnOperationManager::parseIndexResponseForDedupUser(const std::string& outputPath) {
  const std::string body = platform::fileio::readFile(outputPath, 256u << 20).value_or("");
  // An empty or unreadable answer changes nothing, so the stored index stays and the next check
  // asks from the same point.
  if (body.empty()) return;
  std::shared_ptr<DataBaseController> db = dedupDatabase();
  std::vector<std::string> files, folders;
  std::optional<std::string> latest, newTime;
  for (const std::string& line : text::split(body, "\n")) {
    if (dedupStopFlag_) break;
    if (line.size() < 31) continue;
    DedupFileIndexData data;
    if (HVSYNCParser::ParseLineStr(line, data, 0) != HVSYNCParser::kParsed) continue;
    const std::string index = data.index().str();
    // Returning here drops the names collected so far, which a reset of all files covers anyway,
    // and leaves the stored index and recreate time untouched.
    if (!index.empty() && std::atoll(index.c_str()) == -1) {
      if (db) db->resetBackupStatusForAllFilesInHvfileForProfile(remoteProfileName, kOnline);
      return;
    }
    const std::string type = data.restype().str(), name = data.fname().str();
    if (type == "F" && !name.empty()) files.push_back(name);
    else if (type == "D" && !name.empty()) folders.push_back(name);
    const std::string recreate = data.last_recreate_time().str();
    // A line without a recreate time still adds its file or folder name above, but it cannot
    // supply the index or the new time.
    if (recreate.empty()) continue;
    const std::optional<std::string> stored = LastCreateTimeFile::read(remoteUserName, "");
    // A missing stored time counts as a change, so the first answer that carries a time leads to a
    // full reset.
    if (!stored || text::trim(*stored) != recreate) newTime = recreate;
    if (!index.empty()) latest = index;
  }
  if (newTime) {
    dedupTrace("performSyncCheckWithIndexCommand response reset all files backup status to 1");
    // The new time is kept only once every file is marked, so a failed reset is asked again.
    if (db && db->resetBackupStatusForAllFilesInHvfileForProfile(remoteProfileName, kOnline))
      LastCreateTimeFile::write(remoteUserName, *newTime);
    return;
  }
  if (!latest || !db) return;
  bool marked = true;
  if (!files.empty()) marked = db->updateStatusinDBForFilePaths(files, remoteProfileName, kOnline, true) && marked;
  // The call stands before "&& marked" so that folders are still updated when the file update
  // failed; the other order would skip them.
  if (!folders.empty()) marked = db->updateBackupStatusInHvfileForFolderPaths(folders, remoteProfileName, kOnline) && marked;
  // The index only moves on once the changes it names are marked.
  if (marked) HVUtility::setFileIndexForDedupUser(remoteUserName, *latest);
}

// Works through the checksums page by page: each page is looked up, files with missing content
// gather in pending, and batches go to the engines. Empty files are handed over first, without a
// look-up.
void QarnOperationManager::fetchChecksumsFromDBAndUploadFiles() {
  std::shared_ptr<DataBaseController> db = dedupDatabase();
  if (!db || dedupStopped()) {
    stopExecutionAndResetDBForBackupCancellation();
    onQueueSync([this] { cleanUpSection(); });
    return;
  }
  std::int32_t threshold = 0;
  onQueueSync([&] {
    fileExists = true;
    mIsBackupRunning = true;
    mTotalSyncSize = 0;
    mFilesEnumerationDone = false;
    mBackupsetFileCount = 0;
    mSuccessCount = mIncSuccessCount = mFailureCount = 0;
    filesConsideredforOp = 0;
    checkSumFileCount = cluFileCount = 0;
    mTotalSize = mTotalBackedupSize = 0;
    threshold = batchThreshold();
  });
  notifyDelegate([](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase&) { d.backupsetSizeCalculationDidFinishSuccessfully(); });

  const Array zero = db->fetchZeroKBFilesForProfileName(remoteProfileName, kOnline);
  handUploadsToEngines(zero);
  Array pending;
  // Clearing after the hand-over keeps a record from being sent twice, since this also runs once
  // more after the loop, where an empty list is possible.
  const auto handOver = [&] {
    handUploadsToEngines(pending);
    pending.clear();
  };
  for (;;) {
    // A count that could not be read ends the loop just like zero, and what has gathered in
    // pending is still handed over below.
    const std::optional<std::int32_t> left = db->getTotalFileCountNotConsideredForProfile(remoteProfileName, kOnline);
    if (!left || *left <= 0) break;
    if (dedupStopped()) {
      stopExecutionAndResetDBForBackupCancellation();
      onQueueSync([this] { cleanUpSection(); });
      return;
    }
    // The offset stays 0 in every round, so the loop relies on handled checksums dropping out of
    // this query. Raising the offset as well would skip entries.
    const std::vector<std::string> checksums = db->fetchCheckSumWithOffSet(0, remoteProfileName, kOnline);
    if (checksums.empty()) {
      handOver();
      break;
    }
    // No value means this page gave nothing to upload, through a stop, no usable line or a failed
    // look-up. The loop simply goes on, and a stop is caught at the top of the next round.
    if (std::optional<Array> upload = getValidChecksumFromEngine(checksums)) {
      pending.insert(pending.end(), upload->begin(), upload->end());
      // Records are gathered over several pages to avoid small engine runs: with a threshold of
      // 500, a hand-over starts once 1000 or more are waiting.
      if (pending.size() >= static_cast<std::size_t>(2 * threshold)) handOver();
    }
  }
  handOver();
  finishDedupPass();
}

// Asks the server about one file per checksum and returns the records to upload. An empty array
// means there was an answer but nothing to send, while no value means there was no look-up or no
// answer.
std::optional<platform::Array> QarnOperationManager::getValidChecksumFromEngine(const std::vector<std::string>& checksums) {
  std::shared_ptr<DataBaseController> db = dedupDatabase();
  if (!db || dedupStopped()) return std::nullopt;
  const Value keyed = db->fetchSingleFileWithChecksumsInfo(checksums, remoteProfileName, kOnline);
  std::vector<std::string> lines;
  std::vector<std::string> asked;
  // The map points into keyed, so keyed must stay alive and unchanged until the answer has been
  // processed.
  std::map<std::string, const Value*> askedByPath;
  for (const std::string& checksum : checksums) {
    const Value& record = keyed[checksum];
    if (!record.isDictionary()) continue;
    if (std::optional<std::string> line = checksumLinkLine(record)) {
      lines.push_back(*line);
      asked.push_back(checksum);
      askedByPath[record[ChecksumFileRecord::kFilePath].asString()] = &record;
    } else {
      // A name no link line can carry is reported once and counted as failed.
      refuseUncarriedEntry(record[ChecksumFileRecord::kFilePath].asString());
    }
  }
  if (lines.empty()) return std::nullopt;
  // The running number gives each page its own link file: checksumLink0, checksumLink1 and so on.
  const std::string tag = "checksumLink" + std::to_string(checkSumFileCount++);
  const std::string linkFile = checkSumQarnTempPath + tag + ".txt";
  writeSourceFile(linkFile, text::join(lines, "\n"));
  const std::optional<std::vector<std::string>> answer = runDedupCheck(linkFile, tag);
  if (!answer) {
    // Their checksums stay queued for the next run; in this run their files count as failed so
    // the pass can end.
    const Value all = Value(db->fetchAllFilesForMultipleChecksums(asked, remoteProfileName, kOnline));
    // The looked-up file of each checksum is marked already; `all` holds the others.
    const std::size_t files = askedByPath.size() + all.size();
    {
      std::lock_guard lock(dedupLock_);
      failedChecksums_.insert(failedChecksums_.end(), asked.begin(), asked.end());
      for (const auto& [path, r] : askedByPath) dedupDonePaths_.insert(path);
      for (const Value& r : all.asArray()) dedupDonePaths_.insert(r[ChecksumFileRecord::kFilePath].asString());
    }
    // With 3 looked-up files and 5 others sharing their checksums, both counters rise by 8, so the
    // failed files also count as dealt with.
    onQueueSync([&] {
      mFailureCount += static_cast<std::int32_t>(files);
      filesConsideredforOp += files;
    });
    return std::nullopt;
  }
  Array upload;
  std::vector<std::string> stored;
  for (const std::string& line : *answer) {
    if (line.size() <= 75) continue;
    DedupChecksumData data;
    if (HVSYNCParser::ParseLineStr(line, data, 0) != HVSYNCParser::kParsed) continue;
    const std::string name = data.fname().str(), checksum = data.checksum().str();
    if (name.empty() || checksum.empty()) continue;
    const std::uint64_t size = std::strtoull(data.fileSize().str().c_str(), nullptr, 10);
    // The answer is matched to the asked record, which keeps the database's exact fields.
    auto it = askedByPath.find(name);
    // Both path and checksum must agree with what was asked. A line that matches on the name alone
    // is ignored, so it cannot cause an upload or a link for different content.
    if (it == askedByPath.end() || (*it->second)[ChecksumFileRecord::kValue].asString() != checksum) continue;
    {
      std::lock_guard lock(dedupLock_);
      dedupDonePaths_.insert(name);
    }
    // FAILURE here says that the server does not hold the content, not that the look-up went
    // wrong. The file is therefore queued for upload and not counted as failed.
    if (data.status().str() == "FAILURE") {
      upload.push_back(*it->second);
    } else if (data.status().str() == "SUCCESS") {
      stored.push_back(checksum);
      {
        std::lock_guard lock(dedupLock_);
        linkedPaths_.push_back(name);
      }
      // The counters are raised before the progress call, which reads them; the other way round,
      // the record would lag one file behind.
      onQueueSync([&] {
        ++filesConsideredforOp;
        ++mIncSuccessCount;
        mTotalSyncSize += size;
      });
      updateProgressForSynchedFiles(name, size);
    }
  }
  dedupTrace("IntBackup:" + tag + ": " + std::to_string(answer->size()) + " answer lines, " +
             std::to_string(upload.size()) + " to upload, " + std::to_string(stored.size()) + " stored");
  // Every other file of a checksum is linked to the content: at once when it is stored, after
  // the upload of its first file otherwise.
  std::vector<std::string> all;
  for (const Value& r : upload) all.push_back(r[ChecksumFileRecord::kValue].asString());
  {
    // Checksums of files still to be uploaded are kept for linking later, because their content is
    // not on the server yet. Stored ones are linked right below.
    std::lock_guard lock(dedupLock_);
    laterLinks_.insert(laterLinks_.end(), all.begin(), all.end());
  }
  if (!stored.empty()) createCLULinkForChecksums(stored);
  return upload;
}

// Reports a linked file as complete although none of its bytes were sent. Its size is already in
// mTotalSyncSize, so with 200 bytes in total and 50 done the record shows 25 percent.
void QarnOperationManager::updateProgressForSynchedFiles(const std::string& path, std::uint64_t size) {
  if (dedupStopped()) return;
  QarnProgressRecord record;
  using F = QarnProgressRecord;
  onQueueSync([&] {
    mTotalSize = static_cast<std::uint64_t>(std::max<std::int64_t>(0, mTotalBytes));
    const std::uint64_t done = mTotalTransferedBytes1 + mTotalTransferedBytes2 + mTotalSyncSize;
    // With a total of 0 the numerator is also 0, so the substitute divisor only prevents a
    // division of zero by zero and the result is 0 percent.
    const double divisor = mTotalSize ? static_cast<double>(mTotalSize) : 2147483648.0;
    const double percent = std::min(100.0, static_cast<double>(std::min(mTotalSize, done)) / divisor * 100.0);
    const std::uint64_t completed = static_cast<std::uint64_t>(std::max(0, mSuccessCount + mIncSuccessCount));
    const std::uint64_t of = filesConsideredforBackup ? filesConsideredforBackup : filesConsideredforOp;
    char pc[32];
    // The format rounds to a whole number, so 99.6 is already shown as 100.
    std::snprintf(pc, sizeof pc, "%.0f", percent);
    record.setValue(F::filename, Value(path));
    record.setValue(F::filesize, Value(HVUtility::formatedFileSizeAsString(size)));
    record.setValue(F::tansferMode, Value("[Sync File]"));
    record.setValue(F::Remotefilesize, Value(static_cast<std::int64_t>(size)));
    record.setValue(F::totalFileCount, Value(std::to_string(filesConsideredforOp)));
    record.setValue(F::percentage, Value(std::string(pc)));
    record.setValue(F::RemotePercentage, Value(std::string(pc)));
    record.setValue(F::totalsize, Value(HVUtility::formatedFileSizeAsString(mTotalSize)));
    record.setValue(F::RemoteTotalSize, Value(std::to_string(mTotalSize)));
    record.setValue(F::dedupCompletedFiles, Value(std::to_string(completed)));
    // The comparison guards the unsigned subtraction: with 21 files completed out of 20 it gives 0
    // instead of wrapping to a huge number.
    record.setValue(F::dedupRemainingFiles, Value(std::to_string(of > completed ? of - completed : 0)));
    record.setValue(F::currentFilePercent, Value("100"));
  });
  // The record is filled on the queue but delivered after that block has ended, and it is moved
  // into the callback because it is not needed here again.
  notifyDelegate([record = std::move(record)](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase& m) {
    d.operationDidReceiveData(record, m);
  });
}
