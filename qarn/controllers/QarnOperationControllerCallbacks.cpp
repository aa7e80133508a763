/*
 * Turns the callbacks of a running backup into progress frames for the application, lines in the
 * session log and its summary, and the reports sent when the run ends. operationDidStart clears
 * the per-run state, data and error callbacks feed the frames and logs, and one of four end
 * callbacks closes the run. The end callbacks compete for isBackupStopped, so the first to set it
 * does the reporting and a later one returns at once. Log writes made here go through loggerLock_,
 * while flock guards the progress throttle and the last progress frame; deleteControllerObj comes
 * last in each end.
 */
#include <cctype>
#include <cstdio>

#include "backupset_db/DataBaseController.h"
#include "foundation/accounts/UserDS.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/BackupVolume.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/accounts/UserDSSeams.h"
#include "platform/DateFormat.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "qarn/controllers/QarnJobFrames.h"
#include "qarn/controllers/QarnOlderStyleJobs.h"
#include "qarn/controllers/QarnOperationController.h"

#include "index_db/FileIndexFiles.h"

namespace text = platform::text;
using platform::Value;

namespace {

// Transfer mode of files that were matched rather than sent; such files get no "done" line in the
// session log and no thumbnail.
constexpr const char* kSyncMode = "[Sync File]";
constexpr const char* kRule = "--------------------------------------------------";
// Explains the asterisk that summaryCounts puts on "already present*", so the two are written
// under the same condition.
constexpr const char* kFootnote =
    "\n\n* If files are in Trash, they may be restored directly to the account if the files match your backup set "
    "items during backup. These files will be included in the 'Files already present' count.";
// Begins with two line breaks so that the note stands apart from the text before it; the success
// end drops one of them for the session log.
const std::string kEjectedNote = std::string("\n\n") + backupvolume::kDisconnectedDrivesNote;
constexpr const char* kExcludedSummary =
    "Some of the files/folders selected for backup may have been excluded from the operation. To view excluded "
    "files / folders, go to the \"Exclude Files / Folders from backup\" section of Settings tab in Nubero "
    "application.\n";
// Matched as a case-insensitive part of the error text, so a longer message containing this
// sentence also counts as a connection failure.
constexpr const char* kConnectionFailure = "Connection Failed. Unable to connect to the server. Try later";
constexpr const char* kOverQuota = "Backup operation failed with over quota";

// The cast to unsigned char is required: std::tolower is undefined for negative values, which
// bytes of UTF-8 names become where char is signed.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
bool containsNoCase(const std::string& haystack, const std::string& needle) {
  return lower(haystack).find(lower(needle)) != std::string::npos;
}
std::string num(std::int64_t v) { return std::to_string(v); }
// Strings are taken as they are; other kinds of value, such as a number in the preferences, go
// through toString.
std::string textOf(const Value& v) { return v.isString() ? v.asString() : v.toString(); }

}  // namespace

// ---- pure decisions ----

std::string QarnOperationController::failureVerdict(std::int32_t failures, std::int32_t backedUp, std::int32_t threshold,
                                                    const std::string& errorText) {
  // Returning here for zero failures also keeps the divisor below above zero, even when nothing
  // was backed up.
  if (failures <= 0 || containsNoCase(errorText, kConnectionFailure)) return "Failure";
  // Computed in floating point so that small shares survive: 1 failure with 199 files backed up
  // gives 0.5, where integer division would give 0. With a threshold of 5, 5 failures and 95
  // backed up give 5.0 and "Success*", while 6 and 94 give 6.0 and "Failure".
  const double p = static_cast<double>(failures) * 100.0 / static_cast<double>(backedUp + failures);
  return p > 0 && p <= threshold ? "Success*" : "Failure";
}

std::string QarnOperationController::cancelReason(bool backupSetChange, bool verifyNow, bool excludeModified,
                                                  bool timerBackup) {
  // The order of the tests decides when several flags are set. Without a set change the other
  // flags are not looked at; with one, Verify Now wins over modified excludes, and both win over
  // the timer. A set change alone gives the last text.
  if (!backupSetChange) return "Backup operation cancelled by the user\n";
  if (verifyNow) {
    return "Unable to continue the backup operation. Reason : Backup operation cancelled since user clicked on "
           "Verify Now button .\n";
  }
  if (excludeModified) {
    return "Unable to continue the backup operation. Reason : Backup operation cancelled since exclude settings are "
           "modified.\n";
  }
  if (timerBackup) return "Backup operation cancelled by the user\n";
  return "Backup operation cancelled since backup set is changed during on going backup\n";
}

bool QarnOperationController::isSupportedFileType(const std::string& path) {
  static const std::set<std::string> kImages = {"tif", "tiff", "bmp", "dib", "rle", "gif", "jpg",
                                                "jpeg", "jpe", "jfif", "png", "jp2", "psd", "tga"};
  // The extension is lowered before the lookup, so "photo.JPG" matches "jpg"; a name without a
  // listed extension is refused.
  return kImages.count(lower(text::pathExtension(path))) > 0;
}

// ---- frames and logs ----

void QarnOperationController::sendProgress(const std::string& state, const Value& data, bool toProfileOnly) {
  const auto& s = qarn::qarnJobServices();
  // The service may be unset, in which case the frame is dropped and the run goes on.
  if (!s.sendToApplication) return;
  s.sendToApplication(qarn::progressFrame(kJobType, state, setup_.user, data), 100,
                      toProfileOnly ? profile_ : std::string(), setup_.user);
}

void QarnOperationController::sessionLine(const std::string& line, bool flush) {
  // Without a session file there is nothing to write to, so the line is dropped. The lock below is
  // a plain std::mutex, so a caller must not hold loggerLock_ when it calls this or summaryLine.
  if (mBackupSessionFilePath_.empty()) return;
  std::lock_guard lock(loggerLock_);
  mSyncUpLogger.writeSessionLog(line, mBackupSessionFilePath_, flush);
}

void QarnOperationController::summaryLine(const std::optional<std::string>& line, bool flush) {
  if (mBackupSessionFilePath_.empty()) return;
  std::lock_guard lock(loggerLock_);
  // The one writer buffers one file at a time: the session log's lines go out first.
  mSyncUpLogger.writeSessionLog(std::nullopt, mBackupSessionFilePath_, true);
  // The summary lives beside the session log, under the same path with ".summary" added. A call
  // with no line and flush set adds no text and only pushes out what is buffered, as summaryCounts
  // does at its end.
  mSyncUpLogger.writeSessionLog(line, mBackupSessionFilePath_ + ".summary", flush);
}

// The byte total is read from the concrete manager, whichever of the two exists, and not from the
// base reference passed in. With neither manager the total is 0.
std::uint64_t QarnOperationController::backedUpBytes(QarnManagerBase&) const {
  if (qarnManager_) return qarnManager_->mTotalBackedupSizeValue();
  if (rsyncManager_) return rsyncManager_->mTotalBackedupSize();
  return 0;
}

std::int32_t QarnOperationController::alreadyPresent(QarnManagerBase& m) const {
  // Two counters make up the figure: with 10 files found present and 5 matched for a dedup user,
  // the reports show 15. The reports take the sum from here so that they agree with each other.
  return m.incSuccessFileCount() + m.syncFileCountForDedupUser();
}

// Builds the data shared by the success, failure and cancel frames. Counts travel as decimal
// strings, and the start time is the one operationDidStart stored, so this must run after it.
Value QarnOperationController::endCounts(QarnManagerBase& m) const {
  Value d = Value::dictionary({{"TotalBackedupSize", std::to_string(backedUpBytes(m))},
                               {"filesConsideredForBackup", num(m.filesConsideredForBackup())},
                               {"incSuccessFileCount", num(alreadyPresent(m))},
                               {"succesFileCount", num(m.succesFileCount())},
                               {"failureFileCount", num(m.failureFileCount())},
                               {"StartTime", mOnlineLogController.operationStartTime()},
                               {"Profile", profile_},
                               {"isRemoteStart", isRemoteStart ? "1" : "0"}});
  // The key is present only when the backup set was changed; otherwise it is left out rather than
  // sent as false.
  if (isBackupSetChange) d.set("IsBackupSetChange", "Progress");
  return d;
}

void QarnOperationController::summaryCounts(QarnManagerBase& m) {
  const std::int32_t present = alreadyPresent(m);
  // The asterisk and its footnote depend on this one flag, so neither appears without the other:
  // user type 0 with at least one file already present.
  const bool starred = present > 0 && userType_ == 0;
  summaryLine("Files considered for backup: " + num(m.filesConsideredForBackup()), false);
  summaryLine(std::string(starred ? "Files already present* in your account: " : "Files already present in your account: ") +
                  num(present),
              false);
  summaryLine("Files backed up now: " + num(m.succesFileCount()) +
                  ", Size: " + HVUtility::formatedFileSizeAsString(backedUpBytes(m)),
              false);
  if (m.failureFileCount() > 0) summaryLine("Files failed to backup: " + num(m.failureFileCount()), false);
  if (starred) summaryLine(kFootnote, false);
  // The lines above are only buffered; this empty flush writes them out together.
  summaryLine(std::nullopt, true);
}

void QarnOperationController::setRunningStateZero() {
  // Only the Qarn manager has a running state to clear here; for an rsync run this does nothing.
  if (qarnManager_) qarnManager_->setRunningState(false);
}
void QarnOperationController::removeTempFilePaths() {
  if (qarnManager_) qarnManager_->removeTempFilePaths();
}
void QarnOperationController::stopSizeCalculation() {
  if (qarnManager_) qarnManager_->StopBackupSizeCalculation();
  if (rsyncManager_) rsyncManager_->StopBackupSizeCalculation();
}
bool QarnOperationController::volumesEjected() const {
  // The Qarn manager is asked first and its answer is final; the rsync manager is consulted only
  // when there is no Qarn one. With neither, no volume counts as ejected.
  if (qarnManager_) return !qarnManager_->ejectedVolumeSetForInteractiveBackup().empty();
  return rsyncManager_ && !rsyncManager_->ejectedVolumeSetForInteractiveBackup().empty();
}
bool QarnOperationController::excludedFromSet() const {
  if (qarnManager_) return qarnManager_->isExcludedFromBackupSet();
  if (rsyncManager_) return rsyncManager_->isExcludedFromBackupSet();
  return false;
}
void QarnOperationController::residualThumbnails() {
  // Runs only for Qarn accounts, and takes the manager from the environment's factory, which may
  // return null. The success, failure and over-quota ends call it; the cancel end does not.
  if (!mUser->isQarnUser()) return;
  if (std::shared_ptr<ThumbnailManager> t = env_.thumbnails(*mUser)) t->creatAndUploadResidualThumbnail();
}

std::int64_t QarnOperationController::elapsedSeconds() const {
  // Measured from the moment operationDidStart stored and cut to whole seconds, so 12.9 seconds
  // are reported as 12.
  return static_cast<std::int64_t>(platform::Date::now().secondsSince1970 - startMoment_.secondsSince1970);
}

Value QarnOperationController::reportDetails(QarnManagerBase& m) const {
  const std::uint64_t bytes = backedUpBytes(m);
  Value d = Value::dictionary({{"opType", "Backup"},
                               {"FileCount", num(m.filesConsideredForBackup())},
                               {"totalSize", HVUtility::formatedFileSizeAsString(bytes)},
                               {"SuccessCount", num(m.succesFileCount())},
                               {"SuccessSize", HVUtility::formatedFileSizeAsString(bytes)}});
  // The next two keys are added only when their count is above zero, so a reader must treat a
  // missing key as none.
  if (alreadyPresent(m) > 0) d.set("AlreadyPresent", num(alreadyPresent(m)));
  if (m.failureFileCount() > 0) d.set("FailureCount", num(m.failureFileCount()));
  return d;
}

// ---- callbacks ----

void QarnOperationController::operationDidStart(QarnManagerBase& manager) {
  // Must be cleared before anything else: while it is true, operationDidReceiveData sends no
  // frames and the end callbacks return at once, so the new run would never be reported.
  isBackupStopped = false;
  {
    std::lock_guard lock(flock);
    // Starts the progress throttle from the beginning of this run; flock is held because
    // operationDidReceiveData uses the same field.
    progressMsgTime = platform::Date::now();
  }
  sendProgress("Start", Value(""));
  // Percentages stay off until backupsetSizeCalculationDidFinishSuccessfully turns them on, since
  // there is no total to measure against before that.
  showPercentage = false;
  startMoment_ = platform::Date::now();
  {
    // The lock gets a scope of its own because the sessionLine calls below take it again; holding
    // it until then would deadlock.
    std::lock_guard lock(loggerLock_);
    mSyncUpLogger.writeSessionLog("", mBackupSessionFilePath_, true);
  }
  mOnlineLogController.setSessionPath(text::format("%@/SessionUpload/Int", {keyPath("RootUserFolder")}));
  // Set before the log lines and frames that quote it: the "Start Time" line below, endCounts and
  // the log notifications of the ends read this stored value back.
  mOnlineLogController.setOperationStartTime(upper(HVUtility::getSessionLogTime()));
  postLogNotification("Inprogress", platform::formatDate(platform::Date::now(), "MMM dd, yyyy hh:mm:ss a"), false);
  mOnlineLogController.setOperationStatus("InProgress");

  sessionLine(versionLine(), true);
  sessionLine("Username: " + setup_.user, false);
  sessionLine("Start Time: " + mOnlineLogController.operationStartTime(), false);
  sessionLine("Backup location: '" + mpcName_ + "'", false);
  sessionLine("\nBackup set content:\n" + text::join(backupSetFiles, "\n"), true);
  const Value prefs = daemonPreferenceOfUser();
  if (prefs["EnableBandwidthThrottleKey"].toBool()) {
    sessionLine("\nThrottle Value: [Mac in use: " + textOf(prefs["BandwidthThrottleAutoPauseKey"]) +
                    "] [Mac not in use: " + textOf(prefs["BandwidthThrottleForIdleKey"]) + "]\n",
                true);
  }
  // Only the Qarn manager reports a current throttle value; for an rsync run the line is written
  // with nothing after the colon.
  const std::string current = qarnManager_ ? qarnManager_->getBandwidthThrottleVale() : std::string();
  sessionLine("\nCurrent bandwidth throttle value: " + current + "\n", true);
  mOnlineLogController.AppendOperationMessage("Backup set content:\n" + text::join(backupSetFiles, "\n") +
                                              "\n-----------------------------------------------------------------------\n");
  (void)manager;
}

void QarnOperationController::backupsetSizeCalculationDidFinishSuccessfully() {
  showPercentage = true;
  sendProgress("SizeCalculated", Value(""));
}

void QarnOperationController::operationDidReceiveData(const QarnProgressRecord& progress, QarnManagerBase&) {
  using F = QarnProgressRecord;
  // Data arriving means the engine is transferring again, so the retry state set by
  // operationStartedRetrying ends here.
  isRetry_ = false;
  bool send = false;
  Value message;
  {
    std::lock_guard lock(flock);
    // No frame comes back when none is due, and then the stored state and the application stay as
    // they are. The throttle time is passed in under flock, because two engines may report at
    // once.
    if (std::optional<Value> frame =
            qarn::dueProgressFrame(kJobType, setup_.user, progress, showPercentage, progressMsgTime, platform::Date::now())) {
      message = std::move(*frame);
      // Kept even after the run has stopped, when the frame itself is no longer sent.
      pauseStateData = message;
      send = !isBackupStopped;
    }
  }
  // Sent after flock is released, so a slow receiver does not hold up the other engine's
  // callbacks.
  if (send) {
    const auto& s = qarn::qarnJobServices();
    if (s.sendToApplication) s.sendToApplication(message, 100, profile_, setup_.user);
  }
  // Records without a file name leave the total unchanged, so they cannot reset it to 0.
  if (progress.has(F::filename)) mTotalFileCount = static_cast<std::int32_t>(progress.toInt(F::totalFileCount));
  const std::string name = progress.toString(F::filename);
  const std::string mode = progress.toString(F::tansferMode);
  const bool done = progress.toString(F::fileTransferedStatus) == "Done";
  // The index is told of a file at 100 percent whatever its mode, so matched files are recorded
  // too, although the log line below skips them. The callback is optional and is checked first.
  if (progress.toInt(F::currentFilePercent) == 100 && !name.empty() && fileIndex_.fileFinished)
    fileIndex_.fileFinished(progress.value(), 1);
  if (done && mode != kSyncMode && !name.empty()) {
    const std::string line = qarn::fileDoneLine(mode, name, progress.toString(F::filesize));
    sessionLine(line, false);
    mOnlineLogController.AppendOperationMessage(line);
  }
  // A thumbnail is queued only when all of these hold: the file was really transferred and is
  // done, the account is a Qarn one, the type is a supported image and a thumbnail manager exists.
  if (mode != kSyncMode && !name.empty() && mUser->isQarnUser() && isSupportedFileType(name) && tnMgr && done) {
    tnMgr->addToCraeteThumbnail(name);
  }
}

void QarnOperationController::operationDidReceiveErrors(const std::string& message, const std::string&,
                                                        QarnManagerBase&) {
  // Errors about files that are gone go to the separate errors file alone; they reach neither the
  // session log nor the online log.
  if (qarn::isGoneFileError(message)) {
    std::lock_guard lock(loggerLock_);
    mErrorLogger.writeSessionLog(message, mBackupSessionErrorsFilePath_, true);
    return;
  }
  sessionLine(message, true);
  mOnlineLogController.AppendOperationMessage(message);
}

void QarnOperationController::operationStartedRetrying(QarnManagerBase&) {
  isRetry_ = true;
  sendProgress("Retry", Value(""));
}

void QarnOperationController::bandwidthThrottleValueDidChanged(const std::string& value, const std::string& key) {
  {
    std::lock_guard lock(flock);
    CurrentBandWidthKey = key;
  }
  // Sent after the block above has released flock; the frame carries the key first and the value
  // second.
  sendProgress("BandwidthChanged", Value::array({key, value}));
}

// ---- the four ends ----

void QarnOperationController::notifyIndexAfterBackup() {
  // The journal holds every record of the run before the index cycle hears of it.
  if (fileIndex_.engineRunEnded) fileIndex_.engineRunEnded(1);
  // The cycle updates only an account whose details name it and the profile of its sign-in (the
  // password stays in the login details).
  const ClientUser& a = *mUser;
  const bool qarn = a.isQarnUser();
  FileIndexDetailsFile::forUser(setup_.user)
      .update(
          [&](Value& d) {
            // A Qarn account is known by its user name. Other accounts prefer the logged-in name
            // and fall back to the user name, and when the chosen name is empty the daemon's own
            // user is stored.
            const std::string name = qarn || a.LoggedUserName().empty() ? a.UserName() : a.LoggedUserName();
            d.set(fileindex::kUserName, name.empty() ? setup_.user : name);
            d.set(fileindex::kProfile, profile_);
            d.set(fileindex::kServerAddress, a.QarnServerIP());
            d.set(fileindex::kServerIP, a.QarnServerIP());
            d.set(fileindex::kAccountType, qarn);
            if (qarn) {
              d.set(fileindex::kEncryptionKey, a.isDefaultKey() ? "NA" : "pvtkey");
            } else {
              // Sets both flags together, so the details ask for a listing and mark it as not yet
              // done after each such run.
              d.set(fileindex::kShouldPerformListing, true);
              d.set(fileindex::kIsListingDone, false);
            }
          },
          true);
  const auto& s = qarn::qarnJobServices();
  if (s.notifyDaemonWithOpCode) s.notifyDaemonWithOpCode("bckp", backupSetFiles, setup_.user, profile_);
}

void QarnOperationController::operationDidFinishSuccessfully(QarnManagerBase& m) {
  // The exchange tests and sets in one step, so of two ends arriving together exactly one goes on.
  // A cancel that comes after a success finds true and returns without a second report.
  if (isBackupStopped.exchange(true)) return;
  // The file index gets the run's records through the daemon's end of the job, which flushes them
  // before the job leaves; no wait here.
  if (userType_ == 1) {
    // The run's checksum records served its links; the next run makes its own.
    if (auto db = std::dynamic_pointer_cast<DataBaseController>(UserDS::userDsObject().dbControllerForUser(setup_.user, profile_)))
      db->deleteRecordsFromChecksumForProfile(profile_, "Online");
  }
  sendProgress("Success", endCounts(m));
  // substr(1) drops one of the note's two leading line breaks.
  if (volumesEjected()) sessionLine(kEjectedNote.substr(1), false);
  const std::string endTime = upper(HVUtility::getSessionLogTime());
  sessionLine("\nEnd Time: " + endTime + "\n", false);
  const std::int32_t considered = m.filesConsideredForBackup(), present = alreadyPresent(m), done = m.succesFileCount();
  if (excludedFromSet()) {
    summaryLine(kExcludedSummary, false);
    mOnlineLogController.AppendOperationMessage(
        "Some of the files/folders selected for backup may have been excluded from the operation.\n" +
        std::string(kRule) + "\nFiles considered for backup: " + num(considered) +
        "\nFiles already present in your account: " + num(present) + "\nFiles backed up now :" + num(done));
  } else {
    sessionLine("Backed up successfully", false);
    mOnlineLogController.AppendOperationMessage("Backed up  successfully,\n" + std::string(kRule) +
                                                "\nFiles considered for backup :" + num(considered) +
                                                "\nFiles already present in your account: " + num(present) +
                                                "\nFiles backed up now :" + num(done));
  }
  // Flushed here, so the buffered lines above reach the session log before the interactive-session
  // entry and the summary.
  sessionLine(std::string(kRule) + "\n", true);
  {
    std::lock_guard lock(loggerLock_);
    mSyncUpLogger.logSyncInteractiveSession("Backed up successfully", true);
  }
  summaryCounts(m);
  setRunningStateZero();
  if (volumesEjected()) {
    summaryLine(kEjectedNote, true);
    mOnlineLogController.AppendOperationMessage(kEjectedNote);
  }
  residualThumbnails();
  backupXattributes();
  // A run that saw no files at all is marked "--" instead of "Success". The status is set before
  // the session upload that follows.
  mOnlineLogController.setOperationStatus(mTotalFileCount != 0 || considered != 0 ? "Success" : "--");
  sessionLogsUploadWithOperationsDetails(reportDetails(m));
  notifyIndexAfterBackup();
  // The total is widened to 64 bits before adding: 15 files present and 20 backed up are reported
  // as 35.
  sendSessionLogInformation(considered, present, elapsedSeconds(), std::to_string(backedUpBytes(m)), std::nullopt,
                            static_cast<std::int64_t>(present) + done);
  removeTempFilePaths();
  postLogNotification("Success", mOnlineLogController.operationStartTime(), true);
  stopInProgressChannelWithStatus(0);
  sendBackupStatusNotification(std::nullopt, true);
  deleteControllerObj();
}

void QarnOperationController::operationDidFailWithError(const std::string& message, QarnManagerBase& m) {
  if (isBackupStopped.exchange(true)) return;
  // The walk has stopped with the run, whatever the account kind.
  mEnumerationDone = true;
  // Stopped before the counts are read and sent, so the size calculation does not go on for a run
  // that has ended.
  stopSizeCalculation();
  Value counts = endCounts(m);
  counts.set("ErrorString", message);
  sendProgress("FailWithError", counts);
  sessionLine("", true);
  const std::int32_t failures = m.failureFileCount(), done = m.succesFileCount();
  const std::uint64_t bytes = backedUpBytes(m);
  // With neither a message nor a failed file there is nothing to explain, and the summary block is
  // skipped.
  if (!message.empty() || failures > 0) {
    if (excludedFromSet()) summaryLine(kExcludedSummary, false);
    summaryCounts(m);
    std::string reason = message;
    // Known causes replace the raw text with a full sentence. The maintenance test ignores case,
    // the "Unexpected error" test does not; any other message is written unchanged.
    if (containsNoCase(message, "Account is under maintenance")) {
      reason = "\nUnable to perform the backup operation. Reason: Account is under maintenance.";
    } else if (message.find("Unexpected error") != std::string::npos) {
      reason = "\nUnable to continue the backup operation. Reason : Unexpected error.";
    }
    // The reason is empty when files failed but the manager gave no message; then only the counts
    // are written.
    if (!reason.empty()) summaryLine(reason, true);
    mOnlineLogController.AppendOperationMessage(
        "Some of the files are not transferred.\n" + std::string(kRule) + "\nFiles considered for backup :" +
        num(m.filesConsideredForBackup()) + "\nFiles already present in your account: " + num(alreadyPresent(m)) +
        "\nFiles backed up now :" + num(done) + " Size: " + HVUtility::formatedFileSizeAsString(bytes));
  }
  if (volumesEjected()) mOnlineLogController.AppendOperationMessage(kEjectedNote);
  setRunningStateZero();
  residualThumbnails();
  backupXattributes();
  notifyIndexAfterBackup();

  // The account's failure threshold may turn this end into "Success*". The verdict then drives the
  // online status, the channel status (1 for failure, else 0) and the notice further down.
  const std::string verdict = failureVerdict(failures, done, notifyFailureValue(), message);
  const bool failed = verdict == "Failure";
  mOnlineLogController.setOperationStatus(verdict);
  stopInProgressChannelWithStatus(failed ? 1 : 0);
  sessionLogsUploadWithOperationsDetails(reportDetails(m));
  sessionLine("\nEnd Time: " + upper(HVUtility::getSessionLogTime()) + "\n", true);
  if (volumesEjected()) {
    sessionLine(kEjectedNote, true);
    summaryLine(kEjectedNote, true);
  }
  // A run that failed before any file was reported still has a total of 0, so the considered count
  // takes its place.
  if (mTotalFileCount == 0) mTotalFileCount = m.filesConsideredForBackup();
  std::string notice, alert;
  // Messages shorter than six characters are treated as saying nothing: "Error", with five, gets
  // the general wording in both the notice and the alert.
  if (message.size() >= 6) {
    notice = "\nUnable to continue the operation. \nReason: " + message + ".";
    alert = message;
  } else {
    notice = "\nUnable to continue the operation.";
    alert = "Some files / folders could not be backed up due to an unexpected error";
  }
  sendSessionLogInformation(m.filesConsideredForBackup(), alreadyPresent(m), elapsedSeconds(), std::to_string(bytes),
                            alert, static_cast<std::int64_t>(alreadyPresent(m)) + done);
  removeTempFilePaths();
  postLogNotification("Error", mOnlineLogController.operationStartTime(), true);
  // A run within the threshold is announced as a success, without the reason text.
  if (failed) sendBackupStatusNotification(notice, false);
  else sendBackupStatusNotification(std::nullopt, true);
  deleteControllerObj();
}

void QarnOperationController::operationDidCancel(QarnManagerBase& m) {
  if (isBackupStopped.exchange(true)) return;
  mEnumerationDone = true;
  sendProgress("Cancel", endCounts(m));
  setRunningStateZero();
  sessionLine("\nBackup operation cancelled", true);
  // Must come before the flags are cleared below, since the wording is chosen from them.
  summaryLine(cancelReason(isBackupSetChange, isVerifyNowButtonClicked, isExcludeModified, isTimerBackup), true);
  // Clears the flag that supplied the reason, in the same order cancelReason tests them, so it is
  // not named again for a later cancel. Without a set change both flags stay as they are.
  if (isBackupSetChange && isVerifyNowButtonClicked) isVerifyNowButtonClicked = false;
  else if (isBackupSetChange && isExcludeModified) isExcludeModified = false;
  mOnlineLogController.AppendOperationMessage("Backup operation cancelled");
  mOnlineLogController.setOperationStatus("Cancelled");
  sessionLogsUploadWithOperationsDetails(reportDetails(m));
  notifyIndexAfterBackup();
  sessionLine("\nEnd Time: " + upper(HVUtility::getSessionLogTime()), true);
  summaryCounts(m);
  const std::int32_t present = alreadyPresent(m);
  sendSessionLogInformation(m.filesConsideredForBackup(), present, elapsedSeconds(), std::to_string(backedUpBytes(m)),
                            std::nullopt, static_cast<std::int64_t>(present) + m.succesFileCount());
  postLogNotification("Cancelled", mOnlineLogController.operationStartTime(), true);
  stopInProgressChannelWithStatus(2);
  sendBackupStatusNotification("Backup operation cancelled force fully", true);
  deleteControllerObj();
}

void QarnOperationController::operationDidFailWithOverQuota(const std::string& message) {
  if (isBackupStopped.exchange(true)) return;
  mEnumerationDone = true;
  stopSizeCalculation();
  // This callback gets no manager, so the data is built by hand and has no file counts, unlike
  // endCounts.
  Value data = Value::dictionary({{"ErrorString", message}, {"Profile", profile_}, {"isRemoteStart", isRemoteStart ? "1" : "0"}});
  if (isBackupSetChange) data.set("IsBackupSetChange", "Progress");
  if (isTimerBackup) data.set("isTimerBackup", 1);
  sendProgress("FailWithOverQuota", data);
  // The dashboard hears a failed run, never a successful one.
  pushOverQuotaStatus();
  setRunningStateZero();
  sessionLine("You have utilized the allocated storage space. For further backups, upgrade your account.", true);
  residualThumbnails();
  backupXattributes();
  mOnlineLogController.AppendOperationMessage(kOverQuota);
  sessionLine(kOverQuota, true);
  summaryLine(kOverQuota, true);
  notifyIndexAfterBackup();
  mOnlineLogController.setOperationStatus("Failure");
  // Only the operation type is uploaded, because reportDetails needs a manager to read its counts
  // from.
  sessionLogsUploadWithOperationsDetails(Value::dictionary({{"opType", "Backup"}}));
  sessionLine("\nEnd Time: " + upper(HVUtility::getSessionLogTime()), true);
  stopInProgressChannelWithStatus(1);
  // The file total comes from the last progress record; present files, bytes and the backed-up
  // total are sent as zero, as no manager is at hand to supply them.
  sendSessionLogInformation(mTotalFileCount, 0, elapsedSeconds(), "0", std::string(kOverQuota), 0);
  postLogNotification("Failed", mOnlineLogController.operationStartTime(), true);
  deleteControllerObj();
}
