// The report files of an operation: details file and companion, summary file, view-logs record
// and the desktop backup report.

#include <sys/stat.h>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/accounts/UserDS.h"
#include "logging/HVBackupProgressLogger.h"
#include "logging/LogNode.h"
#include "logging/NuberoOperationLogsController.h"
#include "logging/OperationReportText.h"
#include "logging/SharedFileAccess.h"
#include "logging/ViewLogsXml.h"
#include "platform/DateFormat.h"
#include "platform/FileIO.h"
#include "platform/SafeFile.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

using reporttext::fmt;

namespace {

// The day files' text rules.
std::string (*const xmlEscape)(const std::string&) = ViewLogsXml::escapedText;
// Plain function pointers give this file short names for the escaping that ViewLogsXml does, so
// the upload record built by hand further down follows the same text rules as the day files.
std::string (*const cdata)(const std::string&) = ViewLogsXml::cdataSection;

constexpr unsigned kReportFileMode = 0600;
constexpr int kSessionLogsFolderKind = 42;
constexpr int kRootUserFolderKind = 59;

// Read again on each call rather than cached; createDetailsFileForLogs keeps the values it needs
// in members.
platform::Value bundleInfo() {
  return reporttext::readDictionary(platform::hostpaths::bundleResourcesDir() + "/Info.plist");
}

// Writes the whole file aside and renames it into place; the new file belongs to the folder's owner
// (the profile's user in a home).
bool replaceReportFile(const std::string& path, const std::string& text) {
  // A failed write is traced and reported as false. writeDataAtTheOffSet and
  // removeSuccesfileEntries rely on that result to decide whether the insertion offset may move.
  if (!platform::fileio::atomicWrite(path, text, kReportFileMode)) {
    HVBackupProgressLogger::progressLogger().logDaemonTrace("Report file could not be written: " + path, true);
    return false;
  }
  return true;
}

// The size of a plain file under its own name. A link, FIFO or anything else planted at a report's
// predictable name counts as no file: it is replaced, never read or appended to.
std::optional<std::uint64_t> plainFileSize(const std::string& path) {
  // lstat looks at the name itself and does not follow a link, which is what lets a planted link
  // be told from a real file. A missing file also gives nullopt, while an empty plain file gives
  // 0, and callers treat the two differently.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

// One subfolder per operation type inside the session logs folder. createDetailsFileForLogs
// depends on that nesting when it shares both this folder and its parent.
std::string NuberoOperationLogsController::detailsFolder() const {
  return mIDsupportFileManager_.pathForApplicationFile(kSessionLogsFolderKind) + "/" +
         logsDataModel_->operationTypeName();
}

std::string NuberoOperationLogsController::logXmlFilePath() const {
  // The record goes to a day file chosen by whether the run is continuous. createViewLogsXmlFile
  // derives the folder to create back from this path, so the two cannot disagree.
  const std::string folder =
      ViewLogsXml::folderInSessionLogs(mIDsupportFileManager_.pathForApplicationFile(kSessionLogsFolderKind));
  return ViewLogsXml::dayFilePath(folder, startType() == NuberoOperationDataModel::kContinuous);
}

// ---- details file ----

void NuberoOperationLogsController::createDetailsFileForLogs() {
  // These three texts stay in members because viewLogsContent puts them into the view-logs and
  // upload records later. The details file therefore has to be created before either record is
  // built.
  const platform::Value info = bundleInfo();
  version_ = fmt("%@ version: %@", {HVLocalizedString("ApplicationName"), info["CFBundleVersion"].toString()});
  releaseDate_ = fmt("Release date: %@", {info["ReleaseDate"].toString()});
  computerName_ = fmt("Computer name: %@", {HVUtility::machineName()});
  // The previous run's path is cleared first. Until the new one is set below, writeDataAtTheOffSet
  // and removeSuccesfileEntries find no details file and leave the old one alone.
  logsDataModel_->setPathForDetailsLogFile(std::nullopt);

  const std::string folder = detailsFolder();
  if (!platform::fileio::isDirectory(folder)) SharedFileAccess::createFolders(folder);

  std::string path;
  // The insertion flag, the offset, the path and the header change together as one block on the
  // queue, so other work on that queue sees either the state before the run or the finished
  // header. The call is synchronous, which is why capturing the local path by reference works.
  serialQueue_.sync([&] {
    // Appending is the default. offSetNumber_ may keep an old value for other start types, since
    // it is only used while this flag is set.
    isWriteLogsInMid_ = false;
    if (startType() == NuberoOperationDataModel::kContinuous) {
      offSetNumber_ = 0;
      // The name holds the date and a constant tail instead of the time, so runs started on the
      // same day resolve to the same file.
      path = folder + "/" + reporttext::nowText(" MM-dd-yyyy") + "-00-00-00";
      // The day's file is shared by every continuous-protection run: the newest run goes on top.
      const std::optional<std::uint64_t> size = plainFileSize(path);
      // Only a plain file with content needs insertion. A missing file is created by the header
      // write and an empty one is simply appended to, and the run goes on appending after that.
      if (size && *size > 0) isWriteLogsInMid_ = true;
    } else {
      path = folder + "/" + HVUtility::getLogTime();
    }
    // The path must be stored before the header is written: writeDataAtTheOffSet inserts only when
    // the path it gets equals the stored one. Otherwise a continuous run's header would land at
    // the bottom of the day's file.
    logsDataModel_->setPathForDetailsLogFile(path);

    std::string header = fmt("%@ (%@)", {version_, releaseDate_});
    header += fmt("\nUsername: %@", {serviceUser()});
    header += "\n\nOperation type: " + logsDataModel_->isIntOrSchForBackupStr();
    header += fmt("\n%@", {computerName_});
    if (operationType() == NuberoOperationDataModel::kLocalRestore) {
      header += fmt("\nRestore from: %@", {opDataModel()->localBackupDrivePath});
    }
    header += fmt("\n%@ location: '%@' \n \n", {logsDataModel_->operationDetailName(), logsDataModel_->opLocation()});
    header += fmt("%@ set content:\n", {logsDataModel_->operationDetailName()}) + logsDataModel_->dataSetcontent();
    header += fmt("\n\nStart time: %@", {logsDataModel_->startTime()});
    header += "\n";
    // In insertion mode the offset is 0 here, so the header goes to the very top and the offset
    // then points just behind it.
    writeDataAtTheOffSet(path, header);
  });

  // The monitor runs as the profile's user and reads and removes these logs.
  SharedFileAccess::shareLikeParent(folder);
  SharedFileAccess::shareLikeParent(platform::text::deletingLastPathComponent(folder));
}

// Writes text in one of three ways: it creates the file if no plain file is there, inserts at
// offSetNumber_ for a shared day file, or appends. For example, a 200-byte header inserted into a
// 500-byte day file moves the offset from 0 to 200; a 50-byte entry then goes in at 200 and moves
// it to 250. The 500 older bytes stay below, and the newest run reads from top to bottom.
void NuberoOperationLogsController::writeDataAtTheOffSet(const std::optional<std::string>& path,
                                                         const std::optional<std::string>& text) {
  // No path or no text means nothing to do, so callers may pass empty values without creating an
  // empty file.
  if (!path || path->empty() || !text || text->empty()) return;
  if (!plainFileSize(*path)) {
    replaceReportFile(*path, *text);
    return;
  }
  // Insertion applies to the current details file only, because the offset belongs to that file.
  // Text for any other path is appended even while the flag is set.
  if (isWriteLogsInMid_ && path == logsDataModel_->pathForDetailsLogFile()) {
    // Insertion needs the whole content, since the file is rebuilt in memory and replaced. If it
    // cannot be read, the new text is dropped and traced, because writing without the old bytes
    // would lose the earlier runs of the day.
    const std::optional<std::string> bytes = platform::fileio::readFile(*path);
    if (!bytes) {
      HVBackupProgressLogger::progressLogger().logDaemonTrace("Details file could not be read: " + *path, true);
      return;
    }
    // The offset is limited to the current length in case the file has become shorter. With an
    // offset of 250 and only 100 bytes left, the text goes in at 100, the end of the file.
    const std::size_t at = static_cast<std::size_t>(std::min<std::uint64_t>(offSetNumber_, bytes->size()));
    std::string updated;
    updated.reserve(bytes->size() + text->size());
    updated.append(*bytes, 0, at);
    updated += *text;
    updated.append(*bytes, at, std::string::npos);
    // The offset moves only after the file was replaced. On failure both the old file and the old
    // offset remain, so they still match for the next write.
    if (replaceReportFile(*path, updated)) offSetNumber_ = at + text->size();
    return;
  }
  if (!platform::safefile::append(*path, *text, kReportFileMode, false)) {
    HVBackupProgressLogger::progressLogger().logDaemonTrace("Report file could not be appended to: " + *path, true);
  }
}

// Deletes from the details file the lines that name a file in updateRetainEntries_. It rewrites
// the same file and changes the same offset as writeDataAtTheOffSet but takes no queue for that
// itself, so the two must not run at the same time.
void NuberoOperationLogsController::removeSuccesfileEntries() {
  std::vector<std::string> paths;
  {
    std::lock_guard lock(retainLock_);
    // Swapping empties the shared list while the lock is held, so the slow file work below runs
    // without the lock and entries added meanwhile wait for the next call.
    if (updateRetainEntries_) paths.swap(*updateRetainEntries_);
  }
  const std::optional<std::string> details = logsDataModel_->pathForDetailsLogFile();
  if (paths.empty() || !details) return;
  const std::optional<std::string> bytes = platform::fileio::readFile(*details);
  if (!bytes) return;

  std::string kept;
  kept.reserve(bytes->size());
  std::uint64_t removedBeforeOffset = 0;
  std::size_t from = 0;
  bool changed = false;
  while (from < bytes->size()) {
    std::size_t end = bytes->find('\n', from);
    // The end lies one past the newline, so a dropped line takes its newline along and leaves no
    // blank line. A last line without a newline ends at the file size. For "a\nb" the lines are
    // bytes 0 to 2 and 2 to 3.
    end = end == std::string::npos ? bytes->size() : end + 1;
    const std::string_view line(bytes->data() + from, end - from);
    bool drop = false;
    for (const std::string& p : paths) {
      if (line.find("File: " + p) != std::string_view::npos) {
        drop = true;
        break;
      }
    }
    if (drop) {
      changed = true;
      // Lines above the insertion point shift it.
      if (isWriteLogsInMid_ && from < offSetNumber_) {
        // Only the bytes above the insertion point count, even if a line crosses it. With an
        // offset of 250, removing bytes 100 to 140 counts 40 and removing bytes 240 to 260 counts
        // 10, so the offset becomes 200.
        removedBeforeOffset += std::min<std::uint64_t>(end, offSetNumber_) - from;
      }
    } else {
      kept.append(line);
    }
    from = end;
  }
  // Nothing is rewritten when no line matched, and the offset is corrected only if the shorter
  // file is really in place. Outside insertion mode the correction is 0.
  if (changed && replaceReportFile(*details, kept)) offSetNumber_ -= removedBeforeOffset;
}

// Builds the closing block but does not write it to the file itself: the text joins
// logDetailsSuccessFileStr_, the pending text, and the calls to updateProgressInLogsFileWithMsg
// follow.
void NuberoOperationLogsController::updateTaskCompleteStatusInDetailsLogsFile() {
  std::string footer = fmt("\nEnd time: %@", {logsDataModel_->endTime().value_or("")});
  footer += fmt("\n\n%@\n\n", {logsDataModel_->finalStatusStr()});
  std::shared_ptr<const NuberoCoreOperationStatsModel> stats = operationStatsModel();
  if (stats && stats->didFailureCountMismatchOccur) footer += fmt("\n%@\n\n", {logsDataModel_->opExtraData()});
  const std::string error = logsDataModel_->errorStr();
  // Errors containing "unexpected error", in any letter case, are left out of the details file.
  // The summary file prints the error text whatever it says.
  if (!error.empty() && !HVUtility::isStringContainsKeyStringCaseInsesitive(error, "unexpected error")) {
    footer += fmt("\n\n%@\n", {error});
  }
  if (operationType() == NuberoOperationDataModel::kBackup) {
    footer += fmt("Bandwidth throttle value: %@", {getBandwidthThrottleVale()});
  }
  if (logsDataModel_->isPowerOffAfterScheduleJobCompletion()) {
    footer += "\nYou have selected full power shutdown option, now Mac is shutting down.";
  }
  if (startType() == NuberoOperationDataModel::kContinuous) footer += fmt("\n%@", {logsDataModel_->fileCountInfoStr()});
  const std::string email = logsDataModel_->scheduleEmailLogString();
  if (startType() == NuberoOperationDataModel::kScheduled && !email.empty()) footer += fmt("\n\n%@", {email});
  footer += "\n " + reporttext::hyphens(50) + "\n";

  // The pending text is shared, so it is extended on the queue. This has to come before the two
  // updates below, which are meant to carry the footer along.
  serialQueue_.sync([&] { logDetailsSuccessFileStr_ += footer; });
  updateProgressInLogsFileWithMsg(std::string(), std::nullopt, true);
  NuberoOperationErrorDataModel empty;
  updateProgressInLogsFileWithMsg(std::nullopt, empty, true);
}

// Picks one of three settings. With throttling disabled it is BandwidthThrottleKey; with it
// enabled it is the idle value while the idle-state file exists, else the auto-pause value.
std::string NuberoOperationLogsController::getBandwidthThrottleVale() {
  const platform::Value file = reporttext::readDictionary(HVLocalizedString("DeamonPreferencePath"));
  const std::string user = serviceUser();
  // The settings of the service user when the file keeps them per user, else the file's own.
  const platform::Value& prefs = file[user].isDictionary() ? file[user] : file;
  // The mere existence of this file counts as idle; its content is not read.
  const bool idle = platform::fileio::exists(HVLocalizedString("SystemIdleStateFilePath"));
  const char* key = "BandwidthThrottleKey";
  if (reporttext::flag(prefs["EnableBandwidthThrottleKey"])) {
    key = idle ? "BandwidthThrottleForIdleKey" : "BandwidthThrottleAutoPauseKey";
  }
  const platform::Value& value = prefs[key];
  // A setting that is not in the file is reported as 100.
  return value.isNull() ? std::string("100") : value.toString();
}

// ---- summary file ----

void NuberoOperationLogsController::createSummaryFileForLogs() {
  // The same text serves several places: the file next to the details file, the operation trace
  // and, for continuous protection, the day log.
  std::string text = fmt("Start time: %@\n", {logsDataModel_->startTime()});
  text += fmt("End time: %@\n", {logsDataModel_->endTime().value_or("")});
  text += logsDataModel_->fileCountInfoStr();
  // For cancellation type 1 the cut-off explanation takes the place of the usual final status. The
  // inner text is completed with the time first and then inserted into the outer one.
  if (cancellationType() == 1) {
    text += fmt("\n\n%@ operation cancelled %@\n\n",
                {logsDataModel_->operationDetailName(),
                 fmt("due to cut off time (%@) set by you. Click here to edit the cut-off time.\nSome files selected "
                     "for backup may not have been backed up.",
                     {getCutOfTime()})});
  } else {
    text += fmt("\n\n%@\n\n", {logsDataModel_->finalStatusStr()});
  }
  const std::string error = logsDataModel_->errorStr();
  if (!error.empty()) text += fmt("%@\n", {error});
  text += fmt("\n%@\n", {logsDataModel_->opExtraData()});
  // The continuous-protection day log ends with the same text.
  if (startType() == NuberoOperationDataModel::kContinuous) mOnlineLogController_->setCdpcompllog(text);

  // The summary has the details file's name plus ".summary" and is replaced as a whole. With no
  // details path there is no summary file, but the trace below still gets the text.
  if (const std::optional<std::string> details = logsDataModel_->pathForDetailsLogFile()) {
    replaceReportFile(fmt("%@.summary", {*details}), text);
  }
  writeOperationTraceWithString(text, true);
}

// ---- view-logs record ----

std::string NuberoOperationLogsController::viewLogsContent() const {
  // Both the view-logs record and the uploaded record take their content from here, so the two
  // describe a run in the same words.
  std::shared_ptr<const NuberoOperationDataModel> op = opDataModel();
  const std::string startTime = logsDataModel_->startTime();
  const std::string endTime = logsDataModel_->endTime().value_or("");
  const std::string escapedUser = NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncoding(serviceUser());
  // computerName_ already includes its "Computer name: " label, so for server types other than 3
  // the label is escaped together with the name.
  const std::string computer = op->serverType == 3
                                   ? computerName_
                                   : NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncoding(computerName_);
  // Fields are separated by "!!!" and keep a fixed order. An empty value, such as no error text,
  // still leaves its separator, so later fields keep their position.
  std::string content =
      fmt("Ref : Username - %@!!!%@!!!%@!!!%@!!!%@!!!%@!!!%@!!!Start time: %@!!!End time: %@!!!",
          {escapedUser, fmt("%@ (%@)", {version_, releaseDate_}), computer,
           fmt("%@ location: %@", {logsDataModel_->operationDetailName(), logsDataModel_->opLocation()}),
           "Operation type: " + logsDataModel_->isIntOrSchForBackupStr() + "_" + logsDataModel_->profile().value_or(""),
           logsDataModel_->finalStatusStr(), logsDataModel_->errorStr(), startTime, endTime});
  // The format above ends with a separator, so the count lines join on directly; "a\nb" becomes
  // "a!!!b".
  content += reporttext::replaceAll(logsDataModel_->fileCountInfoStr(), "\n", "!!!");
  return content;
}


void NuberoOperationLogsController::createViewLogsXmlFile() {
  const std::string dayFile = logXmlFilePath();
  const std::string folder = platform::text::deletingLastPathComponent(dayFile);
  // Without a folder the record is given up with a trace; the other report files do not depend on
  // it.
  if (!platform::fileio::isDirectory(folder) && !SharedFileAccess::createFolders(folder)) {
    HVBackupProgressLogger::progressLogger().logDaemonTrace("View logs folder could not be created: " + folder, true);
    return;
  }
  std::shared_ptr<const NuberoCoreOperationStatsModel> stats = operationStatsModel();
  // Copying the counts lets the code below work without null checks; a run without statistics
  // reports those of a default-constructed model. The operation model, by contrast, must exist,
  // since it is dereferenced at the end.
  const NuberoCoreOperationStatsModel counts = stats ? *stats : NuberoCoreOperationStatsModel{};
  std::shared_ptr<NuberoUserData> user = userObject();
  std::shared_ptr<const NuberoOperationDataModel> op = opDataModel();

  const std::string startTime = logsDataModel_->startTime();
  const std::string endTime = logsDataModel_->endTime().value_or("");
  const std::string content = viewLogsContent();

  LogNode record;
  record.setUname(serviceUser());
  record.setStatus(logsDataModel_->status());
  record.setDuration(HVUtility::getSessionDurationWithStartDate(startTime, endTime));
  record.setContent(content);
  const std::string sessionFile = mOnlineLogController_->OperationSessionFile();
  // Only the file name of the session file is recorded, not its folder. A run without one gets the
  // fixed text "NO File".
  record.setLpath(sessionFile.empty() ? std::string("NO File") : platform::text::lastPathComponent(sessionFile));
  record.setFiles(std::to_string(counts.fileCountConsideredForEngine));
  record.setFilesinsync(std::to_string(counts.fileCountSyncForEngine));
  record.setOptype(std::to_string(logsDataModel_->opCode()));
  record.setLogfile(logsDataModel_->pathForDetailsLogFile().value_or(""));
  record.setSize(std::to_string(counts.totalBackedUpSizeConsideredForEngine));
  record.setAlert(logsDataModel_->errorStr());
  if (user) record.setMpc(user->mpcName());
  // Files already in sync count as backed up: 10 transferred and 5 in sync give 15, while
  // filesinsync above still shows the 5.
  record.setBackedupfiles(std::to_string(counts.fileCountSuccessForEngine + counts.fileCountSyncForEngine));

  ViewLogsXml::writeRecord(dayFile, record, op->operationStartType == NuberoOperationDataModel::kContinuous);
}

// ---- desktop backup report ----

void NuberoOperationLogsController::initializeDesktopBackupReport() {
  // Hands the account and run data to the report object. Both the user object and the operation
  // model must be set before this call, as they are used without a null check.
  std::shared_ptr<NuberoUserData> user = userObject();
  ClientOnlineLogController& report = *mOnlineLogController_;
  report.setProfileName(logsDataModel_->profile().value_or(""));
  report.setSessionPath(mIDsupportFileManager_.pathForApplicationFile(kRootUserFolderKind) + "/SessionUpload/Int");
  report.setOperationStartTime(logsDataModel_->startTime());
  report.setOperationStatus(logsDataModel_->status());
  report.setUserName(user->userName());
  report.setPassword(user->encodedPwd());
  // The transfer engine takes the key itself in its stored form.
  report.setPrivateKeyPath(user->encodedPrivKey());
  report.setServerIP(user->qarnServerIP());
  report.setNewServerIP(user->serverIP());
  report.setPort(user->port());
  if (startType() == NuberoOperationDataModel::kContinuous) report.setIsCDP(true);
  // Either of the two dedup kinds selects the dedup executable; every other kind of user gets the
  // standard one.
  const long kind = registry_->typeOfUser(user->userName());
  report.setExecuterPath(HVLocalizedString(kind == kUserTypeDedupBySettings || kind == kUserTypeDedupByAccount
                                               ? "ExecuterPathDedupQarn"
                                               : "ExecuterPathQarn"));
  // Server type 3 marks an account that is not a Qarn user, matching the value
  // setUserDataWithUserName assigns.
  report.setIsQarnUser(opDataModel()->serverType != 3);
  report.setIsDefaultKey(user->isDefaultKeyAccount());
  report.setMpcName(user->mpcName());
}

// Closes the report in steps: final messages, the upload record, the backup time file, the
// dashboard entry and the count file. The time text made for the file is reused for the dashboard,
// so that order matters.
void NuberoOperationLogsController::updateTaskCompleteStatusInDesktopBackupReport() {
  writeTraceWithString("Update task complete status in desktop Backup Report", true);
  ClientOnlineLogController& report = *mOnlineLogController_;
  std::shared_ptr<NuberoUserData> user = userObject();
  std::shared_ptr<const NuberoOperationDataModel> op = opDataModel();
  std::shared_ptr<const NuberoCoreOperationStatsModel> stats = operationStatsModel();
  const NuberoCoreOperationStatsModel counts = stats ? *stats : NuberoCoreOperationStatsModel{};

  const std::string extra = logsDataModel_->opExtraData();
  // Blank lines are squeezed out of the message, so "a\n\nb" becomes "a\nb".
  if (!extra.empty()) report.AppendOperationMessage(reporttext::replaceAll(extra, "\n\n", "\n"));
  const std::string error = logsDataModel_->errorStr();
  if (!error.empty()) report.AppendOperationMessage(reporttext::replaceAll(error, "\n\n", "\n"));
  if (op->operationType == NuberoOperationDataModel::kBackup) {
    report.AppendOperationMessage(fmt("Bandwidth throttle value: %@", {getBandwidthThrottleVale()}));
  }
  report.AppendOperationMessage(reporttext::hyphens(71));
  report.setOperationStatus(logsDataModel_->status());

  // The record of the upload: the first five elements of the view-logs record, the time, and
  // the start-type text as its type.
  const std::string startTime = logsDataModel_->startTime();
  const std::string endTime = logsDataModel_->endTime().value_or("");
  const std::string content = viewLogsContent();
  const std::string sessionFile = report.OperationSessionFile();
  std::string record = "<record>\n";
  record += "    <uname>" + xmlEscape(serviceUser()) + "</uname>\n";
  record += "    <status>" + xmlEscape(logsDataModel_->status()) + "</status>\n";
  record += "    <duration>" + xmlEscape(HVUtility::getSessionDurationWithStartDate(startTime, endTime)) + "</duration>\n";
  // Content and file name go into CDATA sections, while the short fields around them are escaped.
  record += "    <content>" + cdata(content) + "</content>\n";
  record += "    <lpath>" +
            cdata(sessionFile.empty() ? std::string("NO File") : platform::text::lastPathComponent(sessionFile)) +
            "</lpath>\n";
  record += "    <datetime>" + xmlEscape(reporttext::nowText(ViewLogsXml::kDateTimePattern)) + "</datetime>\n";
  record += "    <optype>" + xmlEscape(logsDataModel_->isIntOrSchForBackupStr()) + "</optype>\n";
  record += "</record>\n";

  const std::string mpc = user ? user->mpcName() : std::string();
  const std::string root = mIDsupportFileManager_.pathForApplicationFile(kRootUserFolderKind);
  report.AppendMessageSessionUpload(record, fmt("%@/SessionUpload/%@/", {root, mpc}),
                                    fmt("/backup_restore_logs_do_not_delete/%@", {mpc}));

  // Backup time file.
  std::string backupTime;
  // An end time that is missing or does not match the pattern leaves the backup time file
  // untouched, and the dashboard call below then gets an empty time.
  if (std::optional<platform::Date> end = platform::parseDate(endTime, "MM-dd-yyyy HH:mm:ss")) {
    backupTime = platform::formatDate(*end, op->serverType == 3 ? "MM-dd-yyyy hh:mm:ss" : "yyyy-MM-dd HH:mm:ss");
    replaceReportFile(fmt("%@/SessionUpload/%@/BackupTime.txt", {root, mpc}), backupTime);
  }

  // Count file.
  const std::string sizeText = HVUtility::formatedFileSizeAsString(counts.totalBackedUpSizeConsideredForEngine);
  platform::Value countInfo = platform::Value::dictionary({{"opType", logsDataModel_->operationDetailName()}});
  // Zero counts are left out of the dictionary, so a missing key stands for 0. The size is tied to
  // the file count and is missing together with it; opType is present in any case.
  if (counts.fileCountConsideredForEngine != 0) {
    countInfo["FileCount"] = std::to_string(counts.fileCountConsideredForEngine);
    countInfo["totalSize"] = sizeText;
  }
  if (counts.fileCountSuccessForEngine != 0) countInfo["SuccessCount"] = std::to_string(counts.fileCountSuccessForEngine);
  if (counts.fileCountSyncForEngine != 0) countInfo["AlreadyPresent"] = std::to_string(counts.fileCountSyncForEngine);
  if (counts.fileCountFailureForEngine != 0) countInfo["FailureCount"] = std::to_string(counts.fileCountFailureForEngine);

  // The dashboard hears only of backups of type kBackup that are not continuous and not on server
  // type 3. The user check belongs here because the password is read from that object.
  if (op->operationType == NuberoOperationDataModel::kBackup &&
      op->operationStartType != NuberoOperationDataModel::kContinuous && op->serverType != 3 && user) {
    const std::string status = logsDataModel_->status();
    // The status must match exactly: "Success" gives S, "Failure" gives F, and any other text
    // gives C.
    const std::string letter = status == "Success" ? "S" : status == "Failure" ? "F" : "C";
    report.sendDashboardInfoforUser(serviceUser(), NSStringHalvernExtension::decryptedString(user->password()), 2,
                                    letter, logsDataModel_->operationDetailName(), sizeText, backupTime, mpc,
                                    static_cast<std::int64_t>(counts.fileCountConsideredForEngine),
                                    static_cast<std::int64_t>(counts.fileCountSuccessForEngine),
                                    static_cast<std::int64_t>(counts.fileCountFailureForEngine),
                                    static_cast<std::int64_t>(counts.fileCountSyncForEngine));
  }

  // If the dictionary cannot be serialized, an existing count file stays as it was.
  if (std::optional<std::string> bytes = platform::plist::serialize(countInfo)) {
    replaceReportFile(fmt("%@/SessionUpload/%@/FileCountInfo.plist", {root, mpc}), *bytes);
  }
}
