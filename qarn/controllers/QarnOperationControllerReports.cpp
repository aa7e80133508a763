/*
 * Turns the state of a backup run into what others read: messages to the user's session, a record
 * in the view-logs day file, the session upload, the status notice and the dashboard's last
 * status. The status, start time and session file come from mOnlineLogController and the account
 * from mUser and setup_, so these must be filled in before a report is sent.
 * sessionLogsUploadWithOperationsDetails stores onlineLogSessionFile_, which
 * sendSessionLogInformation puts in the day record, so the name set by the upload reaches that
 * record only when the upload runs first. A report whose service, channel or folder path is
 * missing is skipped without an error.
 */
#include <cctype>
#include <cstdio>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/urlEncode.h"
#include "logging/LogNode.h"
#include "logging/ViewLogsXml.h"
#include "platform/DateFormat.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "qarn/controllers/QarnOlderStyleJobs.h"
#include "qarn/controllers/QarnOperationController.h"

// The remote session's channel lookup the managers share (QarnOperationManager.cpp).
QarnStatusChannelLookup statusChannelLookupForManager();

namespace text = platform::text;
using platform::Value;

namespace {

void trace(const std::string& line) { platform::trace(platform::TraceKind::Interactive, line); }

std::string upper(std::string s) {
  // The cast matters for bytes above 0x7F: where char is signed they are negative, and
  // std::toupper is undefined for negative values other than EOF.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The word is part of the messages, the log texts and the dashboard call, so a change here changes
// what their readers receive.
constexpr const char* kOperation = "Backup";

}  // namespace

// ---- pure helpers ----

std::string QarnOperationController::noticeCode(bool success, const std::string& text) {
  // Failure is decided before the text is looked at, so a failed run whose text is a cancel
  // sentence still gives 1.
  if (!success) return "1";
  // The whole sentence must match. A trailing newline or an appended reason would make a cancelled
  // run fall through to 0.
  for (const char* cancelled : {"Backup operation cancelled by the user",
                                "Backup operation cancelled since backup set is changed during on going backup",
                                "Backup operation cancelled force fully"}) {
    if (text == cancelled) return "2";
  }
  return "0";
}

// The day is the first three dash-separated parts of the file name, so
// /logs/Backup/03-14-2024-09-05-00 gives 03-14-2024.
std::string QarnOperationController::logfileDay(const std::string& sessionFile) {
  if (sessionFile.empty()) return {};
  const std::vector<std::string> parts = text::split(text::lastPathComponent(sessionFile), "-");
  // A name with fewer than three parts holds no full day; the empty result also keeps parts[2]
  // from being read past the end.
  if (parts.size() < 3) return {};
  return text::trim(parts[0]) + "-" + text::trim(parts[1]) + "-" + text::trim(parts[2]);
}

// Hours are not wrapped at a day: 11045 seconds give 03:04:05 and 90000 give 25:00:00. Zero and
// negative values give dashes, which callers use for a duration not yet known.
std::string QarnOperationController::durationText(std::int64_t seconds) {
  if (seconds <= 0) return "--:--:--";
  char buf[32];
  // std::int64_t may be long or long long depending on the platform, and %lld needs exactly long
  // long.
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  return buf;
}

std::string QarnOperationController::versionLine() {
  const std::optional<Value> info = platform::plist::readFile(platform::hostpaths::bundleResourcesDir() + "/Info.plist");
  // When Info.plist cannot be read the line still appears and ends after "Version: ".
  return HVLocalizedString("ApplicationName") + " Version: " + (info ? (*info)["CFBundleVersion"].toString() : "");
}

// The argument is ignored and the list is empty for any input, so backupXattributes returns at its
// check.
std::vector<std::string> QarnOperationController::platformBackupFolderTrees(const std::vector<std::string>&) {
  return {};
}

// ---- the in-progress log ----

void QarnOperationController::postLogNotification(const std::string& status, const std::string& startTime,
                                                  bool withEnd) {
  const auto& s = qarn::qarnJobServices();
  if (!s.sendToUser) return;
  // The counts travel as strings, and SyncFileCount is a fixed "0" here. mTotalFileCount is loaded
  // once, so the message holds one consistent value even if the count moves on.
  Value data = Value::dictionary({{"opType", kOperation},
                                  {"Status", status},
                                  {"TotalFileCount", std::to_string(mTotalFileCount.load())},
                                  {"SyncFileCount", "0"},
                                  {"logfile", logfileDay(mBackupSessionFilePath_)},
                                  {"StartTime", startTime}});
  // Optional keys are left out when they have no value, so a receiver must test for the key and
  // not for an empty string.
  if (!mBackupSessionFilePath_.empty()) data.set("logFilePath", mBackupSessionFilePath_);
  // No start time means no duration key. With a start time but withEnd false, the 0 becomes
  // "--:--:--", so an unfinished run shows dashes and not a running time.
  if (!mOnlineLogController.operationStartTime().empty()) {
    data.set("duration", durationText(withEnd ? elapsedSeconds() : 0));
  }
  if (!setup_.user.empty()) data.set("username", setup_.user);
  s.sendToUser(Value::dictionary({{"type", "InProgressLog"}, {"data", data}}), 10, setup_.user);
}

// ---- the view-logs record ----

void QarnOperationController::sendSessionLogInformation(std::int32_t total, std::optional<std::int32_t> sync,
                                                        std::int64_t durationSeconds, const std::string& size,
                                                        const std::optional<std::string>& alert,
                                                        std::optional<std::int64_t> backedUpTotal) {
  const std::string logs = keyPath("SessionLogsNewFolderPath");
  if (logs.empty()) return;
  const std::string folder = ViewLogsXml::folderInSessionLogs(logs);
  // The day files are read by other accounts' tools: never writable by them.
  if (!platform::safefile::createFolders(folder, 0755)) {
    trace("OperationController : the view-logs folder could not be made");
    return;
  }
  const std::string status = mOnlineLogController.operationStatus();
  // Upper-casing changes just the AM/PM marker; the digits and separators pass through as they
  // are.
  const std::string endTime = upper(platform::formatDate(platform::Date::now(), "MM/dd/yyyy hh:mm:ss a"));
  // The parts are joined by "!!!" into one string. sessionLogsUploadWithOperationsDetails builds
  // the same head, so the two texts stay alike only when they are changed together.
  std::string content = "Ref : Username - " + setup_.user + "!!!" + versionLine() + "!!!Computer Name : " +
                        HVUtility::currentMachineName() + "!!!" + status + "!!!" + kOperation + " Start Time : " +
                        mOnlineLogController.operationStartTime() + "!!!" + kOperation + " End Time : " + endTime +
                        "!!!";
  content += "Files considered for " + std::string(kOperation) + ": " + std::to_string(total) + "!!!";
  // An absent sync count differs from zero: absent drops both this sentence and the record's
  // field, while zero is written as 0.
  if (sync) content += "Files already present in your account: " + std::to_string(*sync) + "!!!";
  LogNode record;
  record.setUname(setup_.user);
  record.setStatus(status);
  record.setDuration(durationText(durationSeconds));
  record.setFiles(std::to_string(total));
  if (sync) record.setFilesinsync(std::to_string(*sync));
  record.setContent(content);
  record.setOptype("1");
  record.setLogfile(mBackupSessionFilePath_.empty() ? "No File" : mBackupSessionFilePath_);
  record.setSize(size);
  if (alert) record.setAlert(*alert);
  if (backedUpTotal) record.setBackedupfiles(std::to_string(*backedUpTotal));
  // Logfile above keeps the full path, but Lpath gets the bare file name. "No File" stands in for
  // an empty value in both.
  record.setLpath(onlineLogSessionFile_.empty() ? "No File" : text::lastPathComponent(onlineLogSessionFile_));
  ViewLogsXml::writeRecord(ViewLogsXml::dayFilePath(folder, false), record, false);
}

// ---- the session upload ----

void QarnOperationController::sessionLogsUploadWithOperationsDetails(const Value& details) {
  // The time moves on full success alone, so after another result the file still tells when the
  // last good run ended.
  if (mOnlineLogController.operationStatus() == "Success") {
    const std::string file = keyPath("BackupFailCountFilePath");
    // The record is read, changed and written back, so other keys such as FailCount survive. A
    // missing file or one that is not a dictionary is left alone, and none is created.
    std::optional<Value> record = platform::plist::readFile(file);
    if (record && record->isDictionary()) {
      record->set("BackupSuccessTime", Value(platform::Date::now()));
      // The account's monitor reads it for the last run and the failed-days reminder.
      platform::plist::writeFile(file, *record, platform::plist::Format::Xml, 0644);
    }
  }
  const std::string status = mOnlineLogController.operationStatus();
  const std::string session = mOnlineLogController.OperationSessionFile();
  // The placeholder is stored in the member too, so the Lpath step below compares with "No File"
  // and not with an empty string.
  onlineLogSessionFile_ = session.empty() ? std::string("No File") : session;
  const std::string endTime = platform::formatDate(platform::Date::now(), "MM/dd/yyyy hh:mm:ss a");
  std::string content = "Ref : Username - " + setup_.user + "!!!" + versionLine() + "!!!Computer Name : " +
                        HVUtility::currentMachineName() + "!!!" + status + "!!!" + kOperation + " Start Time : " +
                        mOnlineLogController.operationStartTime() + "!!!" + kOperation + " End Time : " + endTime +
                        "!!!";
  if (details.contains("FileCount")) content += "Files considered for backup: " + details["FileCount"].asString() + "!!!\n";
  // This line is written in both branches, with 0 when the count is missing, unlike the other
  // counts, whose lines disappear with their keys.
  if (details.contains("AlreadyPresent")) {
    content += std::string(userType_ == 0 ? "Files already present* in your account: "
                                          : "Files already present in your account: ") +
               details["AlreadyPresent"].asString() + "!!!\n";
  } else {
    content += "Files already present in your account: 0!!!\n";
  }
  if (details.contains("SuccessCount")) {
    content += details.contains("SuccessSize") ? "Files backed up now: " + details["SuccessCount"].asString() +
                                                     " Size: " + details["SuccessSize"].asString() + "!!!\n"
                                               : "Files backed up now: " + details["SuccessCount"].asString() + "!!! \n";
  }
  if (details.contains("FailureCount")) content += "Files failed to backup: " + details["FailureCount"].asString() + "!!!\n";
  // The condition must stay the same as the one that puts the asterisk after "present" above, or
  // the mark and its footnote would part.
  if (userType_ == 0 && details.contains("AlreadyPresent")) {
    content += "\n\n* If files are in Trash, they may be restored directly to the account if the files match your "
               "backup set items during backup. These files will be included in the 'Files already present' "
               "count.!!!\n";
  }
  LogNode record;
  record.setUname(setup_.user);
  record.setStatus(status);
  record.setContent(content);
  record.setOptype("Interactive Backup");
  record.setLpath(onlineLogSessionFile_ == "No File" ? onlineLogSessionFile_ : text::lastPathComponent(onlineLogSessionFile_));
  const std::string recordText = "<record>" + ViewLogsXml::recordText(record, "") + "</record>\n";

  // The suffix is cut from a copy, so mpcName_ keeps its full value for other users. "Office_MAC"
  // becomes "Office".
  std::string computer = mpcName_;
  if (text::endsWith(computer, "_MAC")) computer.resize(computer.size() - 4);
  // AppendMessageSessionUpload receives no account arguments, so the user, password, keys,
  // servers, port and executer must be set on the log controller before that call.
  mOnlineLogController.setUserName(mUser->UserName());
  // An rsync server takes the password as the account gave it; the account copy keeps it scrambled.
  mOnlineLogController.setPassword(mUser->isQarnUser() ? mUser->EncodedPwd()
                                                       : NSStringHalvernExtension::decryptedString(mUser->Password()));
  // The upload goes the way the run went: through the tunnel when the run had one.
  mOnlineLogController.setIsSSL(!mUser->isQarnUser() && rsyncManager_ && rsyncManager_->isSSL());
  mOnlineLogController.setPrivateKeyPath(mUser->isQarnUser() ? mUser->EncodedPrivKey() : mUser->PrivateKey());
  mOnlineLogController.setServerIP(mUser->QarnServerIP());
  mOnlineLogController.setNewServerIP(mUser->serverIP());
  mOnlineLogController.setPort(mUser->Port());
  mOnlineLogController.setExecuterPath(
      HVLocalizedString(userType_ == 1 || userType_ == 2 ? "ExecuterPathDedupQarn" : "ExecuterPathQarn"));
  mOnlineLogController.setIsQarnUser(mUser->isQarnUser());
  mOnlineLogController.setIsDefaultKey(mUser->isDefaultKey());
  mOnlineLogController.setMpcName(computer);

  const std::string root = keyPath("RootUserFolder");
  if (!root.empty()) {
    // The folder ends in a slash because the file names below are appended to it directly.
    const std::string folder = text::format("%@/SessionUpload/%@/", {root, computer});
    mOnlineLogController.AppendMessageSessionUpload(
        recordText, folder, text::standardizePath(text::format("/backup_restore_logs_do_not_delete/%@", {computer})));
    platform::safefile::WriteOptions o;
    // These files are for the owner alone, in contrast to the fail-count file above, which other
    // accounts may read.
    o.mode = 0600;
    o.makeFolders = true;
    platform::safefile::writeAtomically(folder + "BackupTime.txt",
                                        platform::formatDate(platform::Date::now(), "MM/dd/yyyy hh:mm:ss a"), o);
    if (std::optional<std::string> plist = platform::plist::serialize(details)) {
      platform::safefile::writeAtomically(folder + "FileCountInfo.plist", *plist, o);
    }
  }
  // The dashboard hears of qarn accounts whose run considered at least one file. The count is
  // text, so zero is recognised as "0".
  if (mUser->isQarnUser() && details.contains("FileCount") && details["FileCount"].asString() != "0") {
    // Any status other than these two exact words becomes C, as "Cancelled" does.
    const std::string letter = status == "Success" ? "S" : status == "Failure" ? "F" : "C";
    // The computer name may carry a leading slash as a destination folder; the dashboard gets
    // "Office" for "/Office".
    const std::string device = text::startsWith(computer, "/") ? computer.substr(1) : computer;
    mOnlineLogController.sendDashboardInfoforUser(
        mUser->UserName(), NSStringHalvernExtension::decryptedString(mUser->Password()), 2, letter, kOperation,
        details["totalSize"].asString(), platform::formatDate(platform::Date::now(), "yyyy-MM-dd HH:mm:ss"), device,
        details["FileCount"].toInt(), details["SuccessCount"].toInt(), details["FailureCount"].toInt(),
        details["AlreadyPresent"].toInt());
  }
}

// ---- the backup-status notice ----

void QarnOperationController::sendBackupStatusNotification(const std::optional<std::string>& text, bool success) {
  const auto& s = qarn::qarnJobServices();
  if (!s.postNotification) return;
  // The result code is followed by a fixed "_0": "0_0" for success, "1_0" for failure and "2_0"
  // for a cancelled run, which reaches 2 only when success is true.
  Value data = Value::dictionary({{"Status", noticeCode(success, text.value_or("")) + "_0"}});
  if (!success && text) data.set("AlertString", *text);
  s.postNotification("logOperationStatus", Value::dictionary({{"UserName", setup_.user},
                                                              {"ProfileName", profile_},
                                                              {"Type", "BackupStatus"},
                                                              {"Data", data}}));
}

// ---- the dashboard's last status ----

void QarnOperationController::stopInProgressChannelWithStatus(int status) {
  pushBackupStatus(setup_.user, profile_, status, keyPath("RootUserFolder") + "/LastBackupStatus");
}

// Works from its arguments and the channel lookup, without the controller's own state. The status
// is pushed first, and a file is left behind only when the push fails.
void QarnOperationController::pushBackupStatus(const std::string& user, const std::string& profile, int status,
                                               const std::string& fallbackFile) {
  const QarnStatusChannelLookup lookup = statusChannelLookupForManager();
  if (!lookup) return;
  const std::optional<QarnStatusChannel> channel = lookup(user, profile);
  // Both values are needed: the server address to reach the channel and the server time for the
  // item.
  if (!channel || channel->serverTime.empty() || channel->serverIP.empty()) return;
  std::string file = HVLocalizedString("LastBackupStatus");
  file = file.empty() ? fallbackFile : text::standardizePath(text::format(file, {user}));
  // The old file goes before the push. Otherwise an item kept by an earlier run could outlive a
  // newer status that was delivered, and be sent again.
  platform::fileio::removeFile(file);
  const std::string item = "<item inprogress=\"0\" status=\"" + std::to_string(status) + "\" time=\"" +
                           urlEncode::decrtyptServerTime(channel->serverTime) + "\"/>";
  // The handler captures copies, so it can run after this method has returned and its locals are
  // gone. For user svc, MAC1 and profile anna the item is named svcMAC1anna_bkpstatus.
  pushQarnStatusItem(*channel, user + channel->macID + profile + "_bkpstatus", item,
                     [file, item, resend = channel->keptStatusForResend](bool tokenRefused) {
    // The remote session sends the kept item again.
    platform::safefile::WriteOptions o;
    o.mode = 0600;
    o.makeFolders = true;
    platform::safefile::writeAtomically(file, item, o);
    trace("Could not update Interactive backupset status error");
    // Called after the write so that the kept item is already on disk when the resend starts. The
    // function may be empty, hence the check.
    if (resend) resend(tokenRefused);
  });
}

// Unlike pushBackupStatus, this stamps the item with the local clock and passes no failure
// handler, so an item that is not delivered is not kept in a file.
void QarnOperationController::pushOverQuotaStatus() {
  const QarnStatusChannelLookup lookup = statusChannelLookupForManager();
  if (!lookup) return;
  const std::optional<QarnStatusChannel> channel = lookup(setup_.user, profile_);
  if (!channel || channel->serverTime.empty() || channel->serverIP.empty()) return;
  // With a ten-digit second count and the six decimals of %f the item takes 58 characters, well
  // inside the buffer; snprintf would cut a longer one.
  char item[96];
  std::snprintf(item, sizeof item, "<item inprogress=\"0\" status=\"1\" time=\"%f\"/>",
                platform::Date::now().secondsSince1970);
  pushQarnStatusItem(*channel, HVUtility::modifyHalvernUserName(setup_.user) + channel->macID + profile_ + "_bkpstatus",
                 item, nullptr);
}

// ---- side uploads ----

void QarnOperationController::backupXattributes() {
  // The attribute lists belong to a platform backup-folder format that Linux volumes never hold.
  const std::vector<std::string> trees = platformBackupFolderTrees(backupSetFiles);
  if (trees.empty()) return;
}
