#include "cleanup/DeletionSessionLog.h"

#include <chrono>
#include <ctime>

#include "daemon/AccountHelpers.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "logging/LogNode.h"
#include "logging/OnlineLogController.h"
#include "logging/SharedFileAccess.h"
#include "logging/ViewLogsXml.h"
#include "platform/Clock.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace {

// The day files' text rules.
std::string (*const escapeText)(const std::string&) = ViewLogsXml::escapedText;
std::string (*const cdata)(const std::string&) = ViewLogsXml::cdataSection;

using platform::text::appendingPathComponent;
using platform::text::format;

std::string localTime(const char* pattern) {
  const std::time_t t = std::chrono::system_clock::to_time_t(platform::Clock::now());
  std::tm tm {};
  ::localtime_r(&t, &tm);
  char buf[64];
  return std::strftime(buf, sizeof buf, pattern, &tm) ? std::string(buf) : std::string();
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string bundleVersion() {
  auto info = platform::plist::readFile(platform::hostpaths::bundleResourcesDir() + "/Info.plist");
  return info && (*info)["CFBundleVersion"].isString() ? (*info)["CFBundleVersion"].asString() : std::string();
}

}  // namespace

DeletionSessionLog::DeletionSessionLog(std::string home) : home_(std::move(home)) {
  if (home_.empty()) return;  // no home folder: no session file and no view-logs record
  const std::string logs = format(HVLocalizedString("SessionLogsNewFolderPath"), {home_});
  sessionFolder_ = appendingPathComponent(logs, "Archive Cleanup");
}

void DeletionSessionLog::startSession(const std::vector<std::string>& entries, const std::string& user,
                                      bool flushDaemonLog) {
  logger_.refreshSessionLogBuffer();
  if (sessionFolder_.empty()) return;
  if (!platform::fileio::isDirectory(sessionFolder_)) SharedFileAccess::createFolders(sessionFolder_);
  sessionFile_ = appendingPathComponent(sessionFolder_, localTime(" %m-%d-%Y-%H-%M-%S"));
  const std::string header = format("Starting Periodic cleanup for the Backup set:   \n%@\n",
                                    {platform::text::join(entries, "; ")}) +
                             format("\nUser name: %@  \n", {user});
  logger_.logDaemonSession(header, flushDaemonLog);
  logger_.writeSessionLog(header, sessionFile_, false);
}

void DeletionSessionLog::deleted(const std::string& path) {
  const std::string line = format("Deleted [%@] File: %@", {upper(HVUtility::getSessionLogTime()), path});
  write(line, true, false);
}

void DeletionSessionLog::write(const std::string& text, bool toMessage, bool flush) {
  logger_.logDaemonSession(text, flush);
  if (!sessionFile_.empty()) logger_.writeSessionLog(text, sessionFile_, flush);
  if (toMessage && !text.empty()) OnlineLogController::SharedOnlineLogController().AppendOperationMessage(text);
}

void DeletionSessionLog::failure(const std::string& reason) {
  const std::string line = format("Unable to delete the files Reason: %@", {reason});
  platform::trace(platform::TraceKind::Daemon, line, true);
  if (!sessionFile_.empty()) logger_.writeSessionLog(line, sessionFile_, true);
  OnlineLogController::SharedOnlineLogController().AppendOperationMessage(line);
  OnlineLogController::SharedOnlineLogController().setOperationStatus("Failure");
}

void DeletionSessionLog::flush() {
  logger_.logDaemonSession(std::nullopt, true);
  if (!sessionFile_.empty()) logger_.writeSessionLog(std::nullopt, sessionFile_, true);
}

std::string DeletionSessionLog::recordText(const std::string& dateTime, const std::string& user,
                                           const std::string& status, const std::string& content,
                                           const std::string& opType, const std::string& lpath) {
  return "<record><DateTime>" + escapeText(dateTime) + "</DateTime><uname>" + escapeText(user) + "</uname><status>" +
         escapeText(status) + "</status><content>" + cdata(content) + "</content><optype>" + escapeText(opType) +
         "</optype><lpath>" + cdata(lpath) + "</lpath>        \n</record>";
}

std::string DeletionSessionLog::serverFolderFor(std::string machineFolder) {
  if (platform::text::endsWith(machineFolder, "_MAC")) machineFolder.resize(machineFolder.size() - 4);
  return "/backup_restore_logs_do_not_delete/" + machineFolder;
}

void DeletionSessionLog::upload(const Upload& account, std::size_t files, bool periodic) {
  OnlineLogController& shared = OnlineLogController::SharedOnlineLogController();
  const std::string opType = "Automatic Sync";
  const std::string machine = HVUtility::currentMachineName();
  const std::string status = shared.operationStatus();
  if (!sessionFile_.empty())
    logger_.writeSessionLog(status == "Success" ? "\nOperation completed successfully" : "\nOperation failed",
                            sessionFile_, true);
  const std::string user =
      periodic ? NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(account.user)
               : account.user;
  const std::string version = format("%@ Version: %@", {HVLocalizedString("ApplicationName"), bundleVersion()});
  const std::string endTime = localTime("%m/%d/%Y %I:%M:%S %p");
  const std::string content =
      format("Ref : Username - %@!!!%@!!!Computer Name : %@!!!%@!!!%@ Start Time : %@!!!%@ End Time : %@!!!",
             {user, version, machine, status, opType, shared.operationStartTime(), opType, endTime});
  const std::string sessionText = shared.OperationSessionFile();
  const std::string lpath = sessionText.empty() ? "No File" : platform::text::lastPathComponent(sessionText);
  const std::string record =
      recordText(localTime("%Y-%m-%d %H:%M:%S"), account.user, status, content, opType, lpath);

  std::string folder = account.machineFolder.empty()
                           ? AccountHelpers::getRemoteFolderName(HVUtility::currentMachineName())
                           : account.machineFolder;
  if (platform::text::endsWith(folder, "_MAC")) folder.resize(folder.size() - 4);

  // The day's view-logs record.
  const std::string end = HVUtility::getSessionLogTime();
  if (!sessionFile_.empty()) logger_.writeSessionLog(format("\nEnd Time: %@", {end}), sessionFile_, true);
  LogNode node;
  node.setUname(account.user);
  node.setFiles(std::to_string(files));
  node.setFilesinsync("0");
  node.setStatus(status);
  node.setOptype("10");
  node.setContent(content);
  node.setLpath(lpath);
  node.setLogfile(sessionFile_);
  node.setDuration(HVUtility::getSessionDurationWithStartDate(shared.operationStartTime(), end));
  if (!home_.empty()) {
    const std::string logs = format(HVLocalizedString("SessionLogsNewFolderPath"), {home_});
    const std::string viewLogs = ViewLogsXml::folderInSessionLogs(logs);
    if (!platform::fileio::isDirectory(viewLogs)) SharedFileAccess::createFolders(viewLogs);
    ViewLogsXml::appendRecordText(ViewLogsXml::dayFilePath(viewLogs, false), node);
  }

  shared.setUserName(account.user);
  shared.setPassword(account.password);
  shared.setServerIP(account.serverName);
  shared.setNewServerIP(account.serverIP);
  shared.setPort(account.port);
  shared.setExecuterPath(account.executerPath);
  shared.setIsQarnUser(account.qarnUser);
  shared.setIsDefaultKey(account.defaultKey);
  shared.setPrivateKeyPath(account.privateKey);
  const std::string uploadFolder = appendingPathComponent(account.userRootFolder, "SessionUpload/" + folder) + "/";
  shared.AppendMessageSessionUpload(record, uploadFolder, serverFolderFor(folder));
}
