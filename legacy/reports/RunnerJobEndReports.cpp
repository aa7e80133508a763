// The in-daemon runner's job-end report: the session record and the day's view-logs record, the
// desktop notice to the job profile's monitor, the e-mail report, and the failed-days record with
// its notice. All on the runner's strand; what a report cannot write or send is traced, and the
// job ends all the same.

#include <cstdio>

#include "foundation/accounts/AdminNotificationBlock.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/BackupVolume.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/URLConnection.h"
#include "daemon/AccountHelpers.h"
#include "daemon/NuberoDaemonController.h"
#include "daemon/NuberoTCPServer.h"
#include "link/IPCMessageType.h"
#include "legacy/core/NuberoJobRunner.h"
#include "legacy/reports/RunnerErrorReport.h"
#include "legacy/core/RunnerFiles.h"
#include "legacy/reports/RunnerReports.h"
#include "logging/ClientOnlineLogController.h"
#include "logging/HVBackupProgressLogger.h"
#include "logging/LogNode.h"
#include "logging/NuberoScheduleLogsController.h"
#include "logging/ViewLogsXml.h"
#include "platform/DateFormat.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "qarn/manager/QarnOperationManager.h"
#include "schedule/SchedulesArchive.h"
#include "foundation/http/urlEncode.h"

// The remote-management subsystem's channel lookup, registered with the Qarn operation manager.
QarnStatusChannelLookup statusChannelLookupForManager();

namespace legacy {

using namespace runnerfiles;

using platform::Date;
using platform::Value;
namespace text = platform::text;
namespace fileio = platform::fileio;
namespace safefile = platform::safefile;

namespace {

// Returns false for a value that cannot be serialized and for an empty path, which is what a key
// with no path gives. The atomic write means a reader finds the old record or the new one, never
// half of one, and mode 0644 lets other users' processes read it.
bool writeRecordFile(const std::string& path, const Value& value) {
  const std::optional<std::string> bytes = platform::plist::serialize(value);
  if (!bytes || path.empty()) return false;
  safefile::WriteOptions o;
  o.mode = 0644;
  o.makeFolders = true;
  return safefile::writeAtomically(path, *bytes, o);
}

std::string d(long long v) { return std::to_string(v); }

std::string upper(std::string s) {
  // The cast matters: toupper is undefined for a negative char, which the bytes of non-ASCII text
  // can be.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

Value bundleInfo() { return readPlist(platform::hostpaths::bundleResourcesDir() + "/Info.plist"); }

std::string bundleVersion() {
  const Value info = bundleInfo();
  // A missing Info.plist or a version that is not a string gives "0.1", so the reports always have
  // a version to print.
  return info["CFBundleVersion"].isString() ? info["CFBundleVersion"].asString() : std::string("0.1");
}

}  // namespace

// Null data means there is no notice to send. Without everyMonitor the notice needs a profile
// name, and a job with none sends nothing rather than falling back to a wider audience.
void NuberoJobRunner::sendNotice(const Value& data, bool everyMonitor) {
  if (!env_.sendToMonitors || data.isNull()) return;
  const std::optional<std::string> profile =
      everyMonitor ? std::nullopt : std::optional<std::string>(state_.CurrentSchedulerUser);
  if (!everyMonitor && state_.CurrentSchedulerUser.empty()) return;
  const Value notice = Value::dictionary({{"type", "ShowDesktopNotification"}, {"data", data}});
  // "Every monitor" of the job's account, signed in on any profile; never another account's.
  if (everyMonitor) sendToJobMonitors(notice, 1);
  else env_.sendToMonitors(notice, 1, profile);
}

// Runs the job's end in a fixed order. The session record comes first because it sets
// backupStatus, which the e-mail report reads later. Restored files get their owner next, then
// come the desktop notice, the e-mail and the thumbnails. It may be called again for one job:
// mSentOnce keeps the notices to one round, and uploadSessionLog guards itself.
void NuberoJobRunner::sendNotificationReports(const std::string& message) {
  // The protection changes a deduplicating account's walk parked while the job ran go now.
  if (env_.performCDPWorkAfterBackup && env_.isDedupServer && env_.isDedupServer(state_.gNuberoUserName))
    env_.performCDPWorkAfterBackup(state_.gNuberoUserName, state_.CurrentSchedulerUser);
  // A copy, as the battery case below replaces the text, and everything after it, the record, the
  // notice and the e-mail, has to tell the same story.
  std::string m = message;
  // A job the battery stopped is told as such, not as the user's cancel.
  if (m == " The scheduled backup has been cancelled." && batteryStopApplies())
    m = "Backup operation has been cancelled due to low battery";
  // A message of two spaces, or a clean-up already done, writes no session record. The status is
  // cleared so that a value left from before does not reach the e-mail.
  if (m == "  " || state_.isCleanUpCalledOnce) {
    state_.backupStatus.clear();
  } else {
    uploadSessionLog(m);
  }
  // What the restore created changes hands before the notice tells of it.
  if (state_.isRestore) changeRestoredOwnership();
  daemonTrace(text::format("SendNotificationReports status : %@ CleanUpCalledOnce %@",
                           {state_.backupStatus, state_.isCleanUpCalledOnce ? "1" : "0"}));
  // The match is on the exact text. These four messages still get their session record above, but
  // no notice and no e-mail. mSentOnce stays unset for them, so a later call with another message
  // can still send.
  if (m == "Backup completed successfully*." || m == "Backup failed." || m == "Restore completed successfully*." ||
      m == "Restore failed." || state_.mSentOnce) {
    return;
  }
  // Set before any sending starts, so that a second call stops at the check above.
  state_.mSentOnce = true;
  daemonTrace("Start of sendNotificationReports NuberoDaemonController");

  // The desktop notice: to the job profile's monitor, unless the administrator or the account's
  // settings turned notices off.
  const bool blocked = AdminNotificationBlock::isBlocked(state_.gNuberoUserName);
  const Value settings = readPlist(homeKeyPath("NotificationDetailsFilePath", state_.guserName));
  // A restore from a local backup reads the backup's key; just an online restore has its own.
  const char* stateKey = state_.isRestore && !state_.mIsLocalBackup ? "desktopNotfnStateOfRestore" : "desktopNotfnState";
  // A settings file without the key, or no file at all, counts as wanting the notice.
  const bool wanted = settings.contains(stateKey) ? settings[stateKey].toBool() : true;
  if (!blocked && wanted) {
    reports::NoticeInputs in;
    in.message = m;
    in.restore = state_.isRestore;
    in.local = state_.mIsLocalBackup;
    in.cancelled = state_.mIsBackupCancel;
    in.destinationNotFound = state_.mDestinationNotFound;
    in.cutOff = state_.mIsCutoffBackup;
    in.backupSetNil = state_.isBackupSetNil;
    in.unauthorized = state_.mIsUnauthorizedUser;
    in.diskEjected = state_.mIsDiskEjectedWhileBackupIsInprogress;
    in.cutOffText = state_.cutOffTime ? platform::formatDate(*state_.cutOffTime, "hh:mm:ss a") : std::string();
    in.account = state_.gNuberoUserName;
    in.counts = {state_.mTotalFileCount, state_.mSuccessCount, state_.mFailureCount, state_.mFileInSyncCount, state_.mTotalSize};
    // The next item of this job's own account and profile, never another account's.
    std::vector<NuberoScheduleItem> items = SchedulesArchive(env_.storePath).read().value_or(std::vector<NuberoScheduleItem>{});
    // The index from nextScheduledItem points into this filtered list, so filtering must come
    // before the search and the list must not change after it.
    std::erase_if(items, [&](const NuberoScheduleItem& i) {
      return i.nuberoUserName != state_.gNuberoUserName || i.profileName != state_.CurrentSchedulerUser;
    });
    if (const std::optional<std::size_t> next = reports::nextScheduledItem(items, now())) {
      in.nextScheduledItem = AccountHelpers::scheduleTimeString(items[*next].scheduleTime);
    }
    // A protection job reports the day's shared log, since its own session log is filed under that
    // one.
    in.sessionLogPath = state_.mISCDPBackupRunning ? cdpDayLogPath() : state_.mSessionFilePath;
    const reports::Notice notice = reports::jobEndNotice(in, Value::dictionary({{"Username", state_.gNuberoUserName}}));
    sendNotice(notice.data, notice.everyMonitor);
    // A lost connection sends a second notice besides the usual one, to the job's own profile and
    // not to every monitor.
    if (m == "network Error") {
      sendNotice(Value::dictionary({{"Username", state_.gNuberoUserName},
                                    {"ScheduledType", state_.isRestore ? "Restore" : "Backup"},
                                    {"ErrorMessage", "Unable to establish connection with the server."}}),
                 false);
    }
  }
  if (state_.mFailureCount != 0) {
    daemonTrace(text::format("Failure Count: %@, Message: %@", {d(state_.mFailureCount), state_.isFailureMessage ? "1" : "0"}));
  }
  // Stands outside the desktop notice's condition on purpose of its settings: the mail has its own
  // switches and asks about the administrator's block itself.
  sendEmailReport(m);
  finishThumbnails();
  daemonTrace("Exit of sendNotificationReports NuberoDaemonController");
}

// ---- the session record ----

void NuberoJobRunner::uploadSessionLog(const std::string& message) {
  // A second run would append a second record to the day file and build a new online log, as the
  // first run hands the old one to its upload.
  if (state_.mUploadSessionLogCalledOnce) return;
  state_.mUploadSessionLogCalledOnce = true;
  daemonTrace("uploadSessionLog NuberoDaemonController");
  const std::string working = reports::workingMessage(message);
  const int jobClass = FindOperationStatus();
  reports::StatusInputs si;
  si.message = working;
  si.jobClass = jobClass;
  si.localBackup = state_.mIsLocalBackup;
  si.diskEjected = state_.mIsDiskEjectedWhileBackupIsInprogress;
  si.unauthorized = state_.mIsUnauthorizedUser;
  si.total = state_.mTotalFileCount;
  reports::SessionStatus status = reports::sessionStatus(si);
  // The job's verdict stands over what its message and counts would give: a job that failed is
  // never a success on another record, nor a success a failure.
  const std::string& verdict = state_.jobVerdict;
  // An empty text, a "--" element and "Cancelled" are left as they are, since the verdict only
  // settles success against failure. With the verdict "Failure", a "Success" becomes "Failure",
  // while "Cancelled" remains.
  if (verdict == "Failure" || verdict == "Success" || verdict == "Success*") {
    if (!status.text.empty() && status.text != "Cancelled") status.text = verdict;
    if (status.element != "--" && status.element != "Cancelled") status.element = verdict;
  }
  // Kept on the job for later steps: the view-logs record below decides by it whether to add an
  // alert, and the e-mail carries it. It must be set before either runs.
  state_.backupStatus = status.text;

  const std::string end = upper(platform::formatDate(now(), "MM/dd/yyyy hh:mm:ss a"));
  const bool cdp = state_.mISCDPBackupRunning;
  const std::string shown = working != "Completed Successfully" ? working
                            : cdp ? "Continuous backup completed successfully"
                                  : "Scheduled job completed successfully";
  // "!!!" ends each field of the record's text. Both forms have six places filled in order from
  // the one list below, so a field added to one form must go into the other and into the list.
  std::string content = text::format(
      state_.isRestore
          ? "Ref : Username - %@!!!%@!!!Computer Name : %@!!!%@!!!Restore Start Time : %@!!!Restore End Time : %@!!!"
          : "Ref : Username - %@!!!%@!!!Computer Name : %@!!!%@!!!Backup Start Time : %@!!!Backup End Time : %@!!!",
      {state_.gNuberoUserName, HVLocalizedString("ApplicationName") + " Version: " + bundleVersion(),
       HVUtility::currentMachineName(), shown, upper(state_.operationStartTime), end});
  const long kind = env_.typeOfUser ? env_.typeOfUser(state_.gNuberoUserName) : 0;
  Value counts = Value::dictionary();
  // A count below zero is unknown and is left out of both the text and the summary, while zero is
  // written as a real count.
  if (state_.mTotalFileCount >= 0) {
    content += text::format(state_.isRestore ? "Files considered for restore: %@ !!!\n" : "Files considered for backup: %@ !!!\n",
                            {d(state_.mTotalFileCount)});
    counts.set("FileCount", d(state_.mTotalFileCount));
  }
  counts.set("AlreadyPresent", d(state_.mFileInSyncCount));
  // The starred wording needs all of it: an online backup, at least one file already present, and
  // an account of type 0, which is also the type taken when the environment cannot tell.
  const bool star = !state_.isRestore && !state_.mIsLocalBackup && state_.mFileInSyncCount != 0 && kind == 0;
  content += text::format(state_.isRestore ? "Files already present in the restore location: %@ !!!\n"
                          : star           ? "Files already present* in your account: %@ !!!\n"
                                           : "Files already present in your account: %@ !!!\n",
                          {d(state_.mFileInSyncCount)});
  const std::string size = HVUtility::formatedFileSizeAsString(output_.completedBytes());
  if (state_.mSuccessCount >= 0) {
    counts.set("SuccessCount", d(state_.mSuccessCount));
    content += state_.isRestore ? text::format("Files restored now: %@ !!!\n", {d(state_.mSuccessCount)})
                                : text::format("Files backed up now: %@ Size: %@ !!!\n", {d(state_.mSuccessCount), size});
  }
  // Unlike the successes, which are written even at zero, failures are mentioned from one upwards.
  if (state_.mFailureCount > 0) {
    counts.set("FailureCount", d(state_.mFailureCount));
    content += text::format(state_.isRestore ? "Files failed to restore: %@ !!!\n" : "Files failed to backup: %@ !!!\n",
                            {d(state_.mFailureCount)});
  }
  // The order decides: a protection job is "Continuous Backup" whatever else is set, and a restore
  // comes before the local case. appendXmlSessionLogToLogXML compares these exact strings, so a
  // changed wording here would file the record under the code for scheduled backups.
  const std::string optype = cdp                    ? "Continuous Backup"
                             : state_.isRestore        ? "Schedule Restore"
                             : state_.mIsLocalBackup   ? "Local Backup"
                                                       : "Schedule Backup";
  // The session text the upload carries: a protection job's completion text, and the counts of a
  // success that wrote no line of its own. A local backup uploads none, so it writes none.
  if (cdp) {
    jobOnlineLog().setCdpcompllog(text::format(
        "Username - %@\nBackup Start Time : %@\nBackup End Time : %@\nFiles considered for Backup: %@\nFiles backed up "
        "now: %@\n____________________________________________________________________________________________",
        {state_.gNuberoUserName, state_.operationStartTime, platform::formatDate(now(), "MM/dd/yyyy hh:mm:ss a"),
         d(state_.mTotalFileCount), d(state_.mSuccessCount)}));
  }
  // Asks for an empty session file name first, so a job that already wrote lines of its own does
  // not get the counts added after them.
  if (!state_.mIsLocalBackup && jobOnlineLog().OperationSessionFile().empty() && status.text == "Success") {
    jobOnlineLog().AppendOperationMessage(text::format(
        "Backed up  successfully,\n--------------------------------------------------\nFiles considered for backup :%@\nFiles "
        "already present in your account :%@\nFiles backed up now :%@",
        {d(state_.mTotalFileCount), d(state_.mFileInSyncCount), d(state_.mSuccessCount)}));
  }
  if (state_.ejectedDriveInSet) {
    const std::string note = std::string("\n\n") + backupvolume::kDisconnectedDrivesNote;
    sessionLine(note);
    if (!state_.mIsLocalBackup) jobOnlineLog().AppendOperationMessage(note);
  }

  // The dashboard's in-progress display ends with the job's status, over HTTPS; a push that gets
  // no answer is kept for the remote session to send later.
  if (const QarnStatusChannelLookup lookup = statusChannelLookupForManager()) {
    const std::optional<QarnStatusChannel> channel = lookup(state_.guserName, state_.CurrentSchedulerUser);
    // Both values are needed: the server time goes into the item's time attribute, and without a
    // server address there is nowhere to push.
    if (channel && !channel->serverTime.empty() && !channel->serverIP.empty()) {
      // A job with no status text (no file considered) is a success only when its verdict says so.
      const bool stopped = state_.mIsBackupCancel || state_.mIsCutoffBackup;
      // 0 is success, 1 failure and 2 cancelled. The prefix test takes "Success*" as 0 as well.
      // With an empty text a stopped job gives 2 even if its verdict says success, and a job with
      // neither a stop nor a success verdict gives 1.
      const int code = text::startsWith(status.text, "Cancelled")                                 ? 2
                       : text::startsWith(status.text, "Failure")                                 ? 1
                       : text::startsWith(status.text, "Success")                                 ? 0
                       : stopped                                                                  ? 2
                       : state_.jobVerdict == "Success" || state_.jobVerdict == "Success*" ? 0
                                                                                                  : 1;
      const std::string file = keyPath("LastBackupStatus", state_.guserName);
      // The status kept from an earlier job goes before the new push, or it could be sent later
      // and overwrite this job's on the dashboard. The callback writes the file again if this push
      // fails.
      if (!file.empty()) safefile::removeFile(file);
      const std::string item = "<item inprogress=\"0\" status=\"" + d(code) + "\" time=\"" +
                               urlEncode::decrtyptServerTime(channel->serverTime) + "\"/>";
      pushQarnStatusItem(*channel, state_.guserName + channel->macID + state_.CurrentSchedulerUser + "_bkpstatus", item,
                         [file, item, resend = channel->keptStatusForResend, token = sendInFlight()](bool tokenRefused) {
                           if (file.empty()) return;
                           safefile::WriteOptions o;
                           o.mode = 0600;
                           o.makeFolders = true;
                           safefile::writeAtomically(file, item, o);
                           daemonTrace("Could not update Interactive backupset status error");
                           if (resend) resend(tokenRefused);
                         });
    }
  }
  // Has to come before uploadForMPC: both this record and the one below name the session text
  // through sessionTextName, and the upload takes the online log away, after which the name would
  // be "No File".
  appendXmlSessionLogToLogXML(status.element, working, content, optype);

  // The session upload and the file-count summary beside it.
  std::string folder = state_.mDestinationPath == "/" || state_.mIsLocalBackup
                           ? std::string()
                           : text::lastPathComponent(state_.mDestinationPath);
  if (folder.empty()) folder = AccountHelpers::getRemoteFolderName(HVUtility::currentMachineName());
  // Drops the four characters of the suffix, so "Studio_MAC" is filed under "Studio".
  if (text::endsWith(folder, "_MAC")) folder.resize(folder.size() - 4);
  if (!state_.mIsLocalBackup) {
    LogNode record;
    record.setDatetime(platform::formatDate(now(), "yyyy-MM-dd HH:mm:ss"));
    record.setUname(state_.gNuberoUserName);
    record.setStatus(status.element);
    record.setContent(content);
    record.setOptype(optype);
    record.setLpath(sessionTextName());
    uploadForMPC(folder, ViewLogsXml::recordText(record, ""));
  }
  if (!fileio::exists(text::standardizePath(HVLocalizedString("MagicFile")))) {
    const std::string root = keyPath("RootUserFolder", state_.gNuberoUserName);
    // The folder name becomes part of a path on disk, so it must be a single component that cannot
    // lead out of SessionUpload.
    if (!root.empty() && text::isSafePathComponent(folder)) {
      // With no file backed up the size is given as "0", whatever bytes the engine's output has
      // counted.
      counts.set("totalSize", state_.mSuccessCount > 0 ? size : std::string("0"));
      writeRecordFile(root + "/SessionUpload/" + folder + "/FileCountInfo.plist", counts);
    }
  }
  sendJobSummaryAndStatus(status.text, working, folder);
  // The job's line in the monitors' log list, now with its status and duration.
  if (!cdp) {
    postLogMsgToMonitor(state_.isRestore ? "Schedule Restore" : state_.mIsLocalBackup ? "Schedule Local Backup" : "Schedule Backup",
                        status.text);
  }
}

// Builds the log at its first use, with the job's start time and profile as they are then.
// uploadForMPC moves it out, so a call after that starts a new, empty one.
ClientOnlineLogController& NuberoJobRunner::jobOnlineLog() {
  if (!jobOnlineLog_) {
    jobOnlineLog_ = std::make_shared<ClientOnlineLogController>();
    const std::string root = keyPath("RootUserFolder", state_.gNuberoUserName);
    // Without a root folder the log gets no session path; the other fields are still set.
    if (!root.empty()) jobOnlineLog_->setSessionPath(root + "/SessionUpload/Sch");
    // A protection job's runs of one day share one session text.
    jobOnlineLog_->setIsCDP(state_.mISCDPBackupRunning);
    jobOnlineLog_->setOperationStartTime(state_.operationStartTime);
    jobOnlineLog_->setProfileName(state_.CurrentSchedulerUser);
  }
  return *jobOnlineLog_;
}

// Looks at the log without creating it, so asking for the name has no side effect. No log, or one
// with no file yet, reads "No File".
std::string NuberoJobRunner::sessionTextName() const {
  const std::string file = jobOnlineLog_ ? jobOnlineLog_->OperationSessionFile() : std::string();
  return file.empty() ? std::string("No File") : text::lastPathComponent(file);
}

void NuberoJobRunner::postLogMsgToMonitor(const std::string& jobName, const std::string& status) {
  InProgressLogSource source;
  source.totalFileCount = state_.mTotalFileCount;
  const std::string logFile = state_.mISCDPBackupRunning ? cdpDayLogPath() : state_.mSessionFilePath;
  if (!logFile.empty()) source.sessionFilePath = logFile;
  source.userName = state_.gNuberoUserName;
  source.operationStartTime = state_.operationStartTime;
  std::optional<std::string> start;
  // The stored start is turned from the 24-hour form to the 12-hour one, so 14:07:09 is shown as
  // 02:07:09 with its afternoon mark. A start that does not parse is passed on as absent, not as
  // raw text.
  if (const std::optional<Date> at = platform::parseDate(state_.operationStartTime, "MM-dd-yyyy HH:mm:ss"))
    start = platform::formatDate(*at, "MMM dd, yyyy hh:mm:ss a");
  // The end in the start's own form, so that the duration is measured between the two.
  sendToJobMonitors(NuberoTCPServer::inProgressLogMessage(source, jobName, status, start, HVUtility::getSessionLogTime()),
                    static_cast<long>(IPCMessageType::InProgressLog));
}

// Hands the job's online log, with the account's login, server and key, to the session upload. It
// does nothing when the marker file exists, when there is no root folder, or when the folder name
// is not a single path component.
void NuberoJobRunner::uploadForMPC(const std::string& folder, const std::string& record) {
  if (fileio::exists(text::standardizePath(HVLocalizedString("MagicFile")))) return;
  const std::string root = keyPath("RootUserFolder", state_.gNuberoUserName);
  if (root.empty() || !text::isSafePathComponent(folder)) return;
  // Called for its effect: a job that logged nothing online has no log yet, and the move below
  // would otherwise yield a null pointer.
  jobOnlineLog();
  // From here the job no longer owns a log. The upload has to keep its own, as it can outlast this
  // method; sessionUploads_ holds it at the end.
  std::shared_ptr<ClientOnlineLogController> log = std::move(jobOnlineLog_);
  log->setUserName(state_.guserName);
  log->setPassword(state_.gPasswordString);
  log->setServerIP(state_.gServerName);
  // Written as an engine argument, port included; 443 stands in when the environment has no port
  // lookup.
  log->setPort("--port=" + (env_.qarnServerPort ? env_.qarnServerPort(state_.CurrentSchedulerUser) : std::string("443")));
  log->setExecuterPath(state_.mHalvernExecutorPath);
  log->setIsQarnUser(state_.mIsQarnUser);
  // The session upload of an account of its own key carries that key, as every engine run does.
  if (!state_.keyChecked) privateKeyFileForJob();
  // ownKey can be relied on only after the key check just above has run. An empty one means the
  // account uses the default key.
  log->setIsDefaultKey(state_.ownKey.empty());
  log->setPrivateKeyPath(state_.ownKey);
  log->setProfileName(state_.CurrentSchedulerUser);
  log->setMpcName(folder);
  const std::string local = root + "/SessionUpload/" + folder + "/";
  log->AppendMessageSessionUpload(record, local, "/backup_restore_logs_do_not_delete/" + folder + "/");
  safefile::WriteOptions o;
  // Readable by the owner alone, unlike the plist records, which are written with 0644.
  o.mode = 0600;
  o.makeFolders = true;
  safefile::writeAtomically(local + "BackupTime.txt", platform::formatDate(now(), "MM/dd/yyyy hh:mm:ss a"), o);
  // A few jobs' uploads are kept running; dropping the oldest waits for its upload to end.
  sessionUploads_.push_back(std::move(log));
  // The fourth upload pushes out the first, so at most three remain held.
  if (sessionUploads_.size() > 3) sessionUploads_.erase(sessionUploads_.begin());
}

std::string NuberoJobRunner::logXmlFilePath() const {
  const std::string logs = homeKeyPath("SessionLogsNewFolderPath", state_.guserName);
  // An empty result tells the caller that there is no log folder, and the day's record is then
  // skipped.
  if (logs.empty()) return {};
  return ViewLogsXml::dayFilePath(ViewLogsXml::folderInSessionLogs(logs), state_.mISCDPBackupRunning);
}

// Turns the job's state into one record of the day file. The status rules here apply to this
// record alone: they work on a local copy, and backupStatus stays as uploadSessionLog set it.
void NuberoJobRunner::appendXmlSessionLogToLogXML(const std::string& statusElement, const std::string& message,
                                                  const std::string& content, const std::string& optype) {
  const std::string dayFile = logXmlFilePath();
  if (dayFile.empty()) return;
  LogNode record;
  record.setUname(state_.gNuberoUserName);
  std::string status = statusElement;
  // A job that was cut off or cancelled may have ended with files failed; the day's list shows it
  // as stopped, not as failed.
  if (status == "Failure" && (state_.mIsCutoffBackup || state_.mIsBackupCancel)) status = "Cancelled";
  // A success that considered no file shows "--". The test is for exactly zero, so an unknown
  // count below zero keeps "Success".
  if (status == "Success" && state_.mTotalFileCount == 0) status = "--";
  record.setStatus(status);
  record.setContent(content);
  // The codes stand for the wording chosen in uploadSessionLog. Anything not matched, in practice
  // "Schedule Backup", gets "2".
  record.setOptype(optype == "Schedule Restore"    ? "11"
                   : optype == "Local Backup"      ? "14"
                   : optype == "Continuous Backup" ? "7"
                                                   : "2");
  // A local backup uploads no session text, so its record has no name to give.
  if (!state_.mIsLocalBackup) record.setLpath(sessionTextName());
  // Counts below zero mean unknown and are written as 0, since the record's fields hold plain
  // counts.
  record.setFiles(d(std::max(state_.mTotalFileCount, 0)));
  record.setFilesinsync(d(std::max(state_.mFileInSyncCount, 0)));
  // A protection job's session log is filed under the day's protection log as the job ends.
  record.setLogfile(state_.mISCDPBackupRunning ? cdpDayLogPath() : state_.mSessionFilePath);
  // A job that considered no file, or has no start time, shows dashes in place of a duration.
  record.setDuration(state_.mTotalFileCount != 0 && !state_.operationStartTime.empty()
                         ? HVUtility::getSessionDurationWithStartDate(state_.operationStartTime, HVUtility::getSessionLogTime())
                         : "--:--:--");
  record.setSize(d(static_cast<long long>(output_.completedBytes())));
  // Decided by backupStatus and not by the status adjusted above. A cut-off job filed here as
  // "Cancelled" thus keeps its message as an alert if its own status was "Failure".
  if (!text::startsWith(state_.backupStatus, "Success") && !text::startsWith(state_.backupStatus, "Cancelled") &&
      !text::trim(message).empty()) {
    record.setAlert(text::trim(message));
  }
  // Files already present count as backed up here: 12 sent now and 30 in place give 42.
  record.setBackedupfiles(d(std::max(state_.mSuccessCount + state_.mFileInSyncCount, 0)));
  // The day file is written through its own escaping writer: any name or message stays text.
  if (!ViewLogsXml::appendRecordText(dayFile, record)) daemonTrace("The day's view-logs record could not be written");
}

// ---- the e-mail report ----

void NuberoJobRunner::sendEmailReport(const std::string& message) {
  const Value settings = readPlist(homeKeyPath("NotificationDetailsFilePath", state_.guserName));
  // Restore is tested before local, so a restore from a local backup follows the restore's mail
  // settings, though its desktop notice follows the backup's.
  const char* notifyKey = state_.isRestore ? "notifyMeOfRestore" : state_.mIsLocalBackup ? "notifyMeOfLocal" : "notifyMe";
  const char* enableKey =
      state_.isRestore ? "emailEnableStateOfRestore" : state_.mIsLocalBackup ? "emailEnableStateOfLocal" : "emailEnableState";
  const char* idsKey = state_.isRestore ? "emailIDsOfRestore" : state_.mIsLocalBackup ? "emailIDsOfLocal" : "emailIDs";
  reports::EmailSettings s;
  s.notify = settings[notifyKey].toInt();
  s.enabled = settings[enableKey].toInt();
  s.recipients = settings[idsKey].toString();
  // The class of a job the verdict failed is a failure's, whatever its counts say: a report of
  // failed jobs only is composed for it, and its subject says it failed.
  const int jobClass = state_.jobVerdict == "Failure" ? 2 : FindOperationStatus();
  // Asked before the block and the host are looked at, so a job whose settings want no mail leaves
  // no trace of a failed one.
  if (!reports::emailWanted(s, jobClass, state_.mIsDiskEjectedWhileBackupIsInprogress, state_.mTotalFileCount)) return;
  if (AdminNotificationBlock::isBlocked(state_.gNuberoUserName)) {
    daemonTrace(text::format("Email Notification has failed due to %@",
                             {" Email notification is blocked by Administrator for user " + state_.gNuberoUserName}));
    return;
  }
  // The result is compared with the key itself further down, so a key handed back for want of a
  // value is not taken for a host name.
  std::string host = HVLocalizedString(NuberoScheduleLogsController::kEmailWebHostKey);
  while (!host.empty() && host.back() == '/') host.pop_back();
  // The report goes over verified HTTPS only.
  if (host.empty() || host == NuberoScheduleLogsController::kEmailWebHostKey || !text::startsWith(host, "https://")) {
    daemonTrace("Email Notification has failed due to no service host");
    return;
  }
  reports::EmailInputs in;
  in.message = message;
  in.restore = state_.isRestore;
  in.local = state_.mIsLocalBackup;
  in.diskEjected = state_.mIsDiskEjectedWhileBackupIsInprogress;
  in.jobClass = jobClass;
  in.backupStatus = state_.backupStatus;
  in.applicationFullName = HVLocalizedString("ApplicationFullName");
  in.account = state_.gNuberoUserName;
  in.computerName = HVUtility::currentMachineName();
  // A job that runs without a schedule item leaves this text empty.
  if (state_.gCurrentSchedule) in.scheduleTimeText = platform::formatDate(state_.gCurrentSchedule->scheduleTime, "MM/dd/yyyy hh:mm:ss a");
  in.version = bundleVersion();
  const Value info = bundleInfo();
  in.releaseDate = info["ReleaseDate"].toString();
  // The size here is the engine output's count of completed bytes, as in the session record; the
  // desktop notice uses mTotalSize instead.
  in.counts = {state_.mTotalFileCount, state_.mSuccessCount, state_.mFailureCount, state_.mFileInSyncCount,
               output_.completedBytes()};
  in.plainAccount = (env_.typeOfUser ? env_.typeOfUser(state_.gNuberoUserName) : 0) == 0;
  in.ejectedVolume = state_.ejectedDriveInSet;
  URLRequest request(host + NuberoScheduleLogsController::kEmailScriptPath);
  request.HTTPMethod = "POST";
  request.setValue(HVUtility::getUserAgent(), "User-Agent");
  request.setValue("application/x-www-form-urlencoded", "Content-Type");
  request.timeoutInterval = 60;
  request.HTTPBody =
      reports::emailForm(reports::emailRecipients(s.recipients), reports::emailSubject(in), reports::emailContent(in));
  // Through the daemon's helper, as the account's other requests: the proxy of the proxy settings
  // with its stored credentials.
  std::optional<URLResponse> response;
  runnerfiles::sendRequest(request, &response);
  // No answer and any status but 200 are treated alike: the reason is traced and the method ends,
  // with no retry and no line in the session log.
  if (!response || response->statusCode != 200) {
    daemonTrace(text::format("Email Notification has failed due to %@",
                             {response ? "status " + d(response->statusCode) : std::string("no answer")}));
    return;
  }
  const std::string line = text::format("Email notification has been sent to: %@\n", {s.recipients});
  daemonTrace(line);
  HVBackupProgressLogger::progressLogger().logDaemonSession(line, true);
  // Written after the 200 answer, so the session log names recipients just for a report the
  // service accepted.
  sessionLine(line);
}

// ---- the failed-days record ----

void NuberoJobRunner::writeBackupFailureCountToFile(const std::string& message) {
  const std::string account = state_.gNuberoUserName;
  const std::string path = keyPath("BackupFailCountFilePath", account);
  // The account name is part of this record's path and must be a single path component.
  if (path.empty() || !text::isSafePathComponent(account)) return;
  // Only the account the job's profile is signed in to: an item naming another account leaves
  // that account's record alone.
  const Value login = readPlist(homeKeyPath("LoginDetailsFilePath", state_.guserName));
  if (state_.profileHome.empty() || login["NuberoUsername"].asString() != account) {
    daemonTrace("The failed-days record of " + account + " is not this profile's to write");
    return;
  }
  const Value before = readPlist(path);
  const std::optional<Date> when =
      state_.gCurrentSchedule ? std::optional<Date>(state_.gCurrentSchedule->scheduleTime) : std::nullopt;
  const Value after = reports::failedDaysAfterJob(before, account, message, when, now());
  // An unchanged record is not written again, which also keeps it out of the trace.
  if (after == before) return;
  if (!writeRecordFile(path, after)) {
    daemonTrace("The failed-days record could not be written");
  } else if (message != reports::kScheduleBackupSuccess) {
    // The number traced is whole days since the ScheduleTime in the record just written, not since
    // this job.
    daemonTrace(text::format("SBFN:%@  Writen to file.\n", {d(reports::wholeDaysSince(after["ScheduleTime"], now()))}));
  }
}

// Shows the failed-days notice for an online backup job that has a schedule item. Each check that
// can say no comes before the record is marked as shown, so a notice held back because nobody is
// signed in, or because the administrator blocks it, is still due at a later job.
void NuberoJobRunner::checkBackupFailurNotification() {
  if (!state_.gCurrentSchedule || state_.gCurrentSchedule->scheduleType != NuberoScheduleItem::kBackupJob ||
      state_.gCurrentSchedule->backupType != NuberoScheduleItem::kOnlineBackup) {
    return;
  }
  const std::string account = state_.gNuberoUserName;
  const std::string path = keyPath("BackupFailCountFilePath", account);
  Value record = readPlist(path);
  if (!record.isDictionary() || state_.profileHome.empty()) return;
  const Value entry = readPlist(text::standardizePath(
      text::format(HVLocalizedString("ApplicationUserDefault"), {state_.profileHome})))[account];
  const Value& field = entry["BackupFailTextFieldValue"];
  // The interval may be stored as text or as a number: "7" and 7 both give 7. Text that does not
  // start with a number gives 0.
  const long long interval = field.isString() ? std::atoll(field.asString().c_str()) : field.toInt();
  const std::optional<std::string> console = env_.consoleUser ? env_.consoleUser() : std::nullopt;
  // On macOS "loginwindow" as the console user means that nobody is signed in, so there is no one
  // to show the notice to.
  if (!console || console->empty() || *console == "loginwindow") return;
  const std::optional<long long> days = reports::failureNoticeDays(record, account, interval, now());
  if (!days) return;
  if (AdminNotificationBlock::isBlocked(account)) return;
  // Marked before sending, with the time, as failureNoticeDays judges from this record whether the
  // next notice is due.
  record.set("IsPopShown", true);
  record.set("PoupNotifyTime", now());
  writeRecordFile(path, record);
  daemonTrace(text::format("Send Show Desktop Notification for %@ days \n", {d(*days)}));
  // The file's existence alone tells that the account was cancelled; its content is not read. The
  // notice text differs for such an account.
  const std::string cancelled = keyPath("AccountCanceledFilePath", account);
  const std::string text = reports::failureNoticeText(*days, account, record["BackupFailureMsg"].toString(),
                                                      !cancelled.empty() && fileio::exists(cancelled));
  if (env_.sendToMonitors && !state_.CurrentSchedulerUser.empty()) {
    // Remembered for sendErrorReport, which accepts a report from this profile alone and takes the
    // account from here. Until a notice has been sent both are empty and a report is refused.
    backupFailedUserName_ = account;
    backupFailedWindowProfile_ = state_.CurrentSchedulerUser;
    env_.sendToMonitors(Value::dictionary({{"type", "ShowDesktopNotification"},
                                           {"data", Value::dictionary({{"Username", account}, {"ErrorMessage", text}})}}),
                        2012, state_.CurrentSchedulerUser);
  }
}

// ---- the failure window's error report ----

NuberoJobRunner::FailureWindow NuberoJobRunner::failureWindow() {
  FailureWindow w;
  // The two names are written on the strand, so they are read there as well. Filling a local by
  // reference relies on runOnStrand returning after the block has run.
  runOnStrand([&] { w = {backupFailedUserName_, backupFailedWindowProfile_}; });
  return w;
}

// Returns an empty string when the report was sent, "refused" when there is no notice to report on
// or the caller is another user, and otherwise the alert to show. An absent peerAccount passes the
// user check, so the caller has to leave it out for root alone.
std::string NuberoJobRunner::sendErrorReport(const std::string& email, const std::string& phone,
                                             const std::string& ticket, const std::string& description,
                                             const std::optional<std::string>& peerAccount) {
  FailureWindow w;
  std::vector<std::string> secrets;
  // Everything needed from the job's state is copied in one go on the strand. The file reads and
  // the post, which blocks until it is answered, then run outside it and do not hold up the job.
  runOnStrand([&] {
    w = {backupFailedUserName_, backupFailedWindowProfile_};
    secrets = {state_.gPasswordString, state_.scriptPassword};
  });
  // Only the user the window was shown to (or root) sends its report.
  if (w.account.empty() || (peerAccount && *peerAccount != w.profile)) return "refused";
  // The account's stored passwords and keys, in their stored and their plain forms.
  if (const std::optional<std::string> home = platform::hostpaths::homeForUser(w.profile)) {
    const std::string value = HVLocalizedString("LoginDetailsFilePath");
    const Value login =
        readPlist(text::standardizePath(NuberoDaemonController::formatWithHomeAndUser(value, *home, w.account)));
    for (const char* key : {"NuberoPassword", "EPassword", "Password", "PrivateKey", "ProxyPassword"}) {
      // A login record need not have all of these; a key that is missing or not a string adds
      // nothing.
      if (!login[key].isString()) continue;
      secrets.push_back(login[key].asString());
      // A log may hold a password in either form, so the plain one is listed for masking beside
      // the stored one.
      secrets.push_back(NSStringHalvernExtension::decryptedString(login[key].asString()));
    }
  }
  ErrorReportFields fields;
  // A profile without a home gives an empty one, and the report is still sent, then with just the
  // secrets taken from the job's state named here.
  fields.home = platform::hostpaths::homeForUser(w.profile).value_or("");
  fields.userName = w.account;
  fields.email = email;
  fields.phone = phone;
  fields.ticket = ticket;
  fields.description = description;
  std::string alert;
  return sendError(fields, secrets, &alert) ? std::string() : alert;
}

}  // namespace legacy
