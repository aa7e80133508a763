// Links of a dedup pass: every file whose content the server holds is attached to it by a
// "--dedup-check" run over link files of at most 1,000 records; files the answer reports as not
// linked are uploaded after all. The runs are synchronous on the backup thread with no lock held.

#include <algorithm>
#include <cstdlib>
#include <map>

#include "backup/ChecksumEngineRunner.h"
#include "backupset_db/BackupSetRecords.h"
#include "backupset_db/DataBaseController.h"
#include "engine/DedupRecords.h"
#include "engine/HVSYNCParser.h"
#include "platform/FileIO.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "qarn/manager/QarnOperationManager.h"

namespace {

namespace text = platform::text;
using platform::Array;
using platform::Value;
// Attaches files to content the server already holds by running an external checker over lists of
// records, and sorts each answer into linked, to be uploaded, or failed. Checksums are looked up
// as file records, cut into batches, written to a link file and passed to one run at a time; the
// closing step alternates such links with uploads, then records the outcome in the database. The
// lists shared by these steps are guarded by dedupLock_, the current runner by dedupRunnerLock_,
// and the progress counters are changed on the manager's queue. A stop flag is looked at between
// steps, so a cancelled pass starts no further batch.
const std::string kOnline = "Online";
constexpr std::size_t kLinkBatch = 1000;

void trace(const std::string& line) { platform::trace(platform::TraceKind::Interactive, line, true); }

}  // namespace

// The flag is set under the same lock that runDedupCheck holds when it registers its runner. So
// either that method sees the flag and does not start, or the runner is already registered and is
// told to stop here.
void QarnOperationManager::stopDedupRuns() {
  {
    std::lock_guard lock(dedupRunnerLock_);
    dedupStopFlag_ = true;
    if (dedupRunner_) dedupRunner_->stopProcess();
  }
  // Wakes waitForEnginesIdle, which would otherwise notice the stop only when its current pause
  // ends.
  dedupCv_.notify_all();
}

// An empty optional means there is no answer, because the run was stopped or failed; an empty
// vector means the run worked and named no file. The caller treats them differently: the first
// counts files as failed, the second sends them to upload.
std::optional<std::vector<std::string>> QarnOperationManager::runDedupCheck(const std::string& linkFile,
                                                                            const std::string& tag) {
  if (dedupStopFlag_) return std::nullopt;
  const std::string out = checkSumQarnTempPath + "OutData_" + tag + ".txt";
  const std::string err = checkSumQarnTempPath + "ErrorData_" + tag + ".txt";
  // Leftovers under the same names go first, or a run that writes nothing would seem to answer
  // with an older run's lines.
  platform::fileio::removeAll(out);
  platform::fileio::removeAll(err);
  std::unique_ptr<ChecksumEngineRunner> runner =
      dedupRunnerMaker_ ? dedupRunnerMaker_() : std::make_unique<ProcessChecksumEngineRunner>();
  ChecksumRunRequest request{mHalvernExecutorPath, dedupCheckArguments(linkFile, out, err),
                             text::deletingLastPathComponent(out)};
  {
    std::lock_guard lock(dedupRunnerLock_);
    // The flag may have been set since the check at the top, so it is looked at again under the
    // lock before the runner is registered.
    if (dedupStopFlag_) return std::nullopt;
    dedupRunner_ = runner.get();
  }
  const ChecksumRunResult result = runner->run(request);
  {
    // The pointer is only borrowed from the local unique_ptr, so it is cleared under the lock
    // before that owner goes out of scope; stopDedupRuns then cannot reach a destroyed runner.
    std::lock_guard lock(dedupRunnerLock_);
    dedupRunner_ = nullptr;
  }
  const std::string errorText = text::trim(platform::fileio::readFile(err, 1 << 20).value_or(""));
  const std::string taskError = text::trim(result.standardError);
  std::optional<std::vector<std::string>> lines;
  if (!result.started || !taskError.empty() || !errorText.empty()) {
    // A failed run answers nothing: its files are neither linked nor uploaded by it.
    trace("Error occurred during dedup check command (" + tag + ") = " + (taskError.empty() ? errorText : taskError));
  } else {
    const std::string body = platform::fileio::readFile(out, 256u << 20).value_or("");
    lines = body.empty() ? std::vector<std::string>{} : text::split(body, "\n");
  }
  platform::fileio::removeAll(linkFile);
  platform::fileio::removeAll(out);
  platform::fileio::removeAll(err);
  return lines;
}

void QarnOperationManager::createCLULinkForChecksums(const std::vector<std::string>& checksums) {
  std::shared_ptr<DataBaseController> db = dedupDatabase();
  if (!db || checksums.empty() || dedupStopFlag_) return;
  // The query runs before dedupLock_ is taken, so other users of the lists do not wait for the
  // database. One checksum may bring several files, and those already answered in this pass are
  // dropped below.
  const Array files = db->fetchAllFilesForMultipleChecksums(checksums, remoteProfileName, kOnline);
  Array toLink;
  {
    std::lock_guard lock(dedupLock_);
    for (const Value& r : files)
      if (!dedupDonePaths_.count(r[ChecksumFileRecord::kFilePath].asString())) toLink.push_back(r);
  }
  performLinkCreation(std::move(toLink));
}

// Works through the records in steps of kLinkBatch: 2,500 records make runs of 1,000, 1,000 and
// 500.
void QarnOperationManager::performLinkCreation(Array records) {
  for (std::size_t at = 0; at < records.size() && !dedupStopFlag_; at += kLinkBatch) {
    const std::size_t end = std::min(records.size(), at + kLinkBatch);
    std::vector<std::string> lines;
    // The pointers lead into records, which is not changed while the loop runs, so they stay
    // valid. What is left in this map after the answer has been read are the files it did not
    // settle.
    std::map<std::string, const Value*> byPath;
    for (std::size_t i = at; i < end; ++i) {
      const Value& r = records[i];
      const std::string path = r[ChecksumFileRecord::kFilePath].asString();
      if (std::optional<std::string> line = checksumLinkLine(r)) {
        lines.push_back(*line);
        byPath[path] = &r;
      } else {
        refuseUncarriedEntry(path);
      }
    }
    // When every record of the batch was refused, no run is started and no number is used up.
    if (lines.empty()) continue;
    const std::string tag = "dedupLink-" + std::to_string(cluFileCount++);
    const std::string linkFile = checkSumQarnTempPath + tag + ".txt";
    writeSourceFile(linkFile, text::join(lines, "\n"));
    const std::optional<std::vector<std::string>> answer = runDedupCheck(linkFile, tag);
    if (!answer) {
      // A stopped run is not a failure, so its files are not counted and the method simply ends.
      if (dedupStopFlag_) return;
      // Their checksums stay queued for the next run; here they count as failed, once each.
      std::vector<std::string> checksums;
      for (const auto& [path, r] : byPath) checksums.push_back((*r)[ChecksumFileRecord::kValue].asString());
      {
        std::lock_guard lock(dedupLock_);
        failedChecksums_.insert(failedChecksums_.end(), checksums.begin(), checksums.end());
        // Marking the paths as done keeps a later round from trying them again and counting them
        // twice.
        for (const auto& [path, r] : byPath) dedupDonePaths_.insert(path);
      }
      // The counters are changed after the block above has released dedupLock_, so this thread
      // does not hold it while waiting for the queue.
      onQueueSync([&] {
        mFailureCount += static_cast<std::int32_t>(byPath.size());
        filesConsideredforOp += byPath.size();
      });
      continue;
    }
    for (const std::string& line : *answer) {
      // Lines passed over here or by the parser leave their record in byPath, so the file is
      // uploaded and not lost.
      if (line.size() <= 75) continue;
      DedupChecksumData data;
      if (HVSYNCParser::ParseLineStr(line, data, 0) != HVSYNCParser::kParsed) continue;
      const std::string name = data.fname().str();
      auto it = byPath.find(name);
      // Path and checksum must both match the record sent; an answer about other content is
      // ignored and the file goes to upload.
      if (it == byPath.end() || data.checksum().str() != (*it->second)[ChecksumFileRecord::kValue].asString()) continue;
      const Value record = *it->second;
      // Once erased, a second line for the same path finds nothing, so a file is counted only
      // once.
      byPath.erase(it);
      // A negative size is raised to 0 before the cast, as -1 would otherwise become an enormous
      // unsigned number and spoil the total.
      const std::uint64_t size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, record[ChecksumFileRecord::kFileSize].asInt()));
      {
        std::lock_guard lock(dedupLock_);
        dedupDonePaths_.insert(name);
      }
      if (data.status().str() == "SUCCESS") {
        {
          std::lock_guard lock(dedupLock_);
          linkedPaths_.push_back(name);
        }
        onQueueSync([&] {
          ++filesConsideredforOp;
          ++mIncSuccessCount;
          mTotalSyncSize += size;
        });
        updateProgressForSynchedFiles(name, size);
      } else {
        std::lock_guard lock(dedupLock_);
        checksumValuesForUpload.push_back(record);
      }
    }
    // Records the answer left out go up as uploads, so none is silently skipped.
    std::lock_guard lock(dedupLock_);
    for (const auto& [path, r] : byPath) checksumValuesForUpload.push_back(*r);
  }
}

// An engine that was started counts as idle only while its recheck timer is set; one that never
// started does not hold up the wait. False means a stop, a closing manager or the time limit,
// which is tested after each pause, so the state is looked at at least once and the wait may
// overrun by about one pause.
bool QarnOperationManager::waitForEnginesIdle() {
  const auto limit = std::chrono::steady_clock::now() + timings_.dedupIdleLimit;
  for (;;) {
    bool idle = false;
    onQueueSync([&] {
      idle = finalSent_ || (!anyEngineRunning() && (!isEngine1Started || recheckTimer_[1]) &&
                            (!isEngine2Started || recheckTimer_[2]));
    });
    if (idle) return true;
    std::unique_lock lock(dedupRunnerLock_);
    // Woken by the stop; otherwise the engines' state is looked at again after the pause.
    if (dedupCv_.wait_for(lock, timings_.recheckWait, [this] { return dedupStopFlag_.load() || closing_.load(); }))
      return false;
    if (std::chrono::steady_clock::now() > limit) return false;
  }
}

void QarnOperationManager::handUploadsToEngines(const Array& records) {
  if (records.empty() || dedupStopFlag_) return;
  {
    std::lock_guard lock(dedupLock_);
    // The paths are noted before the engines get the records, so markStoredFilesBackedUp can later
    // ask which of them arrived.
    for (const Value& r : records) handedPaths_.push_back(r[ChecksumFileRecord::kFilePath].asString());
  }
  dedupHandedToEngines_ = true;
  writeBackupSetToOperationFiles(records);
}

void QarnOperationManager::markStoredFilesBackedUp() {
  // What the server now holds is recorded, so the next run does not send it again.
  std::vector<std::string> done, handed;
  {
    std::lock_guard lock(dedupLock_);
    done = linkedPaths_;
    handed = handedPaths_;
  }
  onQueueSync([&] {
    const auto uploaded = [this](const std::string& p) {
      // The state may be filed with or without a leading slash, so "a/b" is also tried as "/a/b".
      for (const std::string& key : {p, "/" + p}) {
        const std::uint8_t* state = fileStates_.find(key);
        if (state && (*state & (kDoneByEngineOne | kDoneByEngineTwo | kFoundInSync))) return true;
      }
      return false;
    };
    // A file handed over but not finished by either engine, nor found in sync, stays out of the
    // list and is not marked as backed up.
    for (const std::string& p : handed)
      if (uploaded(p)) done.push_back(p);
  });
  std::shared_ptr<DataBaseController> db = dedupDatabase();
  if (db && !done.empty()) db->updateStatusinDBForFilePaths(done, remoteProfileName, kOnline, false);
}

void QarnOperationManager::finishDedupPass() {
  // Files of uploaded contents are linked once the uploads have stored the content; files a
  // link answer left unlinked are uploaded after all.
  for (int round = 0; round < 2 && !dedupStopFlag_; ++round) {
    if (dedupHandedToEngines_ && !waitForEnginesIdle()) break;
    std::vector<std::string> later;
    Array upload;
    {
      std::lock_guard lock(dedupLock_);
      // Swapping empties the shared list in one step and lets the lock go before
      // createCLULinkForChecksums, which takes the same lock itself.
      later.swap(laterLinks_);
    }
    createCLULinkForChecksums(later);
    {
      std::lock_guard lock(dedupLock_);
      upload.swap(checksumValuesForUpload);
    }
    // With no unlinked files left over there is nothing for a second round to wait for.
    if (upload.empty()) break;
    handUploadsToEngines(upload);
  }
  // The loop waits only at the start of a round, so uploads handed over in the last one are waited
  // for here, before their states are read.
  if (dedupHandedToEngines_ && !dedupStopFlag_) waitForEnginesIdle();

  markStoredFilesBackedUp();
  std::shared_ptr<DataBaseController> db = dedupDatabase();
  const std::vector<std::string> failed = failedChecksumsOfLastRun();
  if (!failed.empty()) {
    // The failed look-ups and links stay queued: their checksums lose the considered mark.
    if (db) db->setConsideredForChecksums(failed, remoteProfileName, kOnline, false);
    notifyDelegate([n = failed.size()](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase& m) {
      d.operationDidReceiveErrors("[Error] The server could not be asked about " + std::to_string(n) +
                                      " contents; their files are backed up by the next backup",
                                  "", m);
    });
  }
  // A stopped pass takes its own way out: it returns before the enumeration is declared done, so
  // the steps below that lead to a success are not reached.
  if (dedupStopFlag_ || dedupStopped()) {
    stopExecutionAndResetDBForBackupCancellation();
    onQueueSync([this] { cleanUpSection(); });
    dedupCleaupSection();
    return;
  }
  onQueueSync([this] {
    // The run stays "running" so that the engines' end reports it as a success.
    mRetryCountEngine1 = mRetryCountEngine2 = 0;
    mEngineOneRetryFlag = mEngineTwoRetryFlag = false;
    mFilesEnumerationDone = true;
    mShouldDecreseCount = true;
  });
  notifyDelegate([](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase&) { d.setMEnumerationDone(true); });
  // Comes after the flags above, so whatever reacts to it already finds the enumeration finished
  // and the retries reset.
  noteChunksChanged();
  onQueueSync([this] {
    // No engine ever ran: nothing else would end the run.
    if (!isEngine1Started && !isEngine2Started && !anyEngineRunning()) cleanUpSection();
  });
  dedupCleaupSection();
}

// May be called repeatedly: each call clears the running flag, but the stop and the deletion
// happen only the first time.
void QarnOperationManager::stopExecutionAndResetDBForBackupCancellation() {
  onQueueSync([this] { mIsBackupRunning = false; });
  if (mResetDBFlagsCalledOnce) {
    trace("stopExecutionAndResetDBForBackupCancellation---- already Called");
    return;
  }
  mResetDBFlagsCalledOnce = true;
  // The runs are stopped before the profile's records are deleted, so that no further batch is
  // started from them.
  stopDedupRuns();
  if (std::shared_ptr<DataBaseController> db = dedupDatabase())
    db->deleteRecordsFromChecksumForProfile(remoteProfileName, kOnline);
}

// Empties the lists of this pass, so paths marked as done do not block the next one. It has to
// come after markStoredFilesBackedUp, which reads two of them; failedChecksums_ is not touched
// here.
void QarnOperationManager::dedupCleaupSection() {
  std::lock_guard lock(dedupLock_);
  checksumValuesForUpload.clear();
  laterLinks_.clear();
  dedupDonePaths_.clear();
  linkedPaths_.clear();
  handedPaths_.clear();
}
