// The dashboard's command handlers of a channel: settings, schedules and backup sets; start, stop,
// block, disable and install; restores and the local backup drive; information, logs and the
// folder tree. Dashboard paths are confined to what the profile's own account may use.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <map>
#include <cstdlib>
#include <ctime>
#include <regex>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/xml/HVXMLParserController.h"
#include "logging/LogNode.h"
#include "logging/ViewLogsXml.h"
#include "platform/AccountRights.h"
#include "platform/DateFormat.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "remote/channels/ChannelReadWriteOperation.h"

namespace remote {

namespace text = platform::text;
using platform::Value;

namespace {

void remoteTrace(const std::string& line) { platform::trace(platform::TraceKind::Remote, line, true); }

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// matched again: "\n" to "\r\n" ends after one pass. It is a single pass, so "a///b" with "//" to
// "/" gives "a//b". The pattern must not be empty.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

std::string withoutBackslashes(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\\'), s.end());
  return s;
}

// "~" and "~/..." name the profile's home, never the daemon's.
std::string expandTilde(const std::string& path, const std::string& home) {
  if (path == "~") return home;
  // The slash stays in the part that is kept: "~/Docs" with home "/home/a" gives "/home/a/Docs". A
  // form such as "~bob/x" is returned as it came.
  if (text::startsWith(path, "~/")) return home + path.substr(1);
  return path;
}

// Resolves links, "." and ".." on the disk. A path that does not exist or cannot be resolved gives
// an empty string, so callers must test for empty before they compare two results.
std::string realOf(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// Every item of the polling flow's XML text: the text's item lines are one document's children
// here, so a second item is not read as content after the end of the first.
std::vector<Value> xmlItems(std::string text) {
  // An XML declaration is legal only at the very start of a document, so it has to go before the
  // text is wrapped in a root element. A declaration without its closing "?>" leaves nothing to
  // parse.
  if (text::startsWith(text, "<?xml")) {
    const std::size_t end = text.find("?>");
    text = end == std::string::npos ? std::string() : text.substr(end + 2);
  }
  HVXMLParserController parser("<items>" + text + "</items>");
  parser.parseXML();
  return parser.iTemArray();
}

// The raw value of `attribute` in a command text, entities left as the dashboard wrote them.
std::optional<std::string> rawAttribute(const std::string& text, const std::string& attribute) {
  // The name goes into the pattern as it is, so it must hold no regex metacharacters. Case is
  // ignored, one whitespace character may stand before "=", and the first match wins. At least one
  // character is needed between the quotes, so an empty attribute counts as absent.
  const std::regex pattern(attribute + "\\s?=\"([^\"]+)\"", std::regex::icase);
  std::smatch m;
  if (!std::regex_search(text, m, pattern)) return std::nullopt;
  return m[1].str();
}

// Works character by character into a new string, so the "&" of an inserted entity is not escaped
// again: "a&b<" becomes "a&amp;b&lt;".
std::string xmlEscapeCharacters(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '>': out += "&gt;"; break;
      case '<': out += "&lt;"; break;
      default: out += c;
    }
  }
  return out;
}

// At most `limit` characters of UTF-8 text (a character is never cut in two).
std::string firstCharacters(const std::string& s, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. The cut falls on the
    // first byte of the character after the limit: with limit 1, the bytes C3 A9 61 return C3 A9,
    // because 61 is reached when the count is already 1.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == limit) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

// Limit on the folder entries of one tree request, kept as a running total across the volume
// roots.
constexpr std::size_t kTreeViewLimit = 1001;

}  // namespace

// ----------------------------------------------------------------------------------------------
// Shared pieces

DashboardCommandServices& ChannelReadWriteOperation::commandServices() const {
  // Stands in when there is no session or the session has no services, so callers use the
  // reference without a null check. Its answers are the defaults at the end of the file: mostly
  // nothing done, false or no value.
  static DashboardCommandServices none;
  DashboardCommandServices* s = session_ ? session_->commandServices() : nullptr;
  return s ? *s : none;
}

NBSupportFileManager ChannelReadWriteOperation::supportFiles() const {
  // Built anew on each call, so the paths follow the user and profile the channel holds at that
  // moment.
  NBSupportFileManager files;
  files.setNuberoUserName(userName_);
  files.setProfileName(profileName_);
  return files;
}

std::string ChannelReadWriteOperation::homeFolder() const {
  // An empty string means that no home was found for the profile. blockProfile and
  // treeViewRequested test for it before they build paths on it.
  return platform::hostpaths::homeForUser(profileName_).value_or("");
}

// ----------------------------------------------------------------------------------------------
// Settings, schedules, backup sets

void ChannelReadWriteOperation::schedulerParseData(const Value& command) {
  std::vector<Value> records;
  // The polling flow delivers the command as XML text with one or more items; otherwise it is
  // already an array of records or a single record. Any other shape leaves the list empty, and the
  // method ends without telling the application.
  if (shouldFollowPollingFlow()) {
    records = xmlItems(command.toString());
  } else if (command.isArray()) {
    for (const Value& r : command.asArray()) records.push_back(r);
  } else if (command.isDictionary() && command.size() > 0) {
    records.push_back(command);
  }
  std::size_t applied = 0;
  for (const Value& record : records) {
    if (!record.isDictionary() || record.size() == 0) continue;
    Value kept = Value::dictionary();
    const std::string set = record["bksetname"].toString();
    // The kind is the part of the set name before the first underscore: "LocalBackupSet_work"
    // gives "LocalBackupSet". A name without an underscore is used whole.
    const std::string setKind = set.substr(0, set.find('_'));
    for (const auto& [key, value] : record.asDictionary()) {
      // The channel and the set name pass unchecked because they identify the record. Each other
      // key must be accepted by the lock check for this kind of set, and a refused key is left out
      // while the rest of the record goes on.
      if (key == "channel" || key == "bksetname" || shouldAcceptDataForLockForOptype(key, setKind)) kept[key] = value;
    }
    // Every record of the command is applied (one per backup set).
    if (commandServices().applySchedulerRecord(profileName_, userName_, kept)) ++applied;
  }
  // The application is told once after the loop, however many records there were, and not at all
  // if none of them was applied.
  if (applied == 0) return;
  commandServices().sendToApplication(
      Value::dictionary({{"profile", profileName_}, {"UserName", userName_}, {"ChannelType", "Scheduler"}}), profileName_,
      userName_);
  remoteTrace(text::format("Schedule channel. updating UI.\t\t\tbrowser: %@ User: %@ Profile: %@",
                           {browserId_, userName_, profileName_}));
}

void ChannelReadWriteOperation::settingsParseData(const Value& command) {
  Value record;
  if (shouldFollowPollingFlow()) {
    const std::string text = command.toString();
    const std::vector<Value> items = xmlItems(text);
    if (items.empty() || !items.front().isDictionary()) return;
    record = items.front();
    // Both exclude lists are taken again from the raw command text, which replaces the parser's
    // values with the text as written. If only one of them is present, the other is set to empty,
    // so the record then carries both keys. They still have to pass the lock check below.
    if (record.contains("lst_partexclude") || record.contains("lst_fullexclude")) {
      record["lst_partexclude"] = rawAttribute(text, "lst_partexclude").value_or("");
      remoteTrace(text::format("Settings channel. getContentFullExclude. \t\t\tbrowser: %@ User: %@ Profile: %@",
                               {browserId_, userName_, profileName_}));
      record["lst_fullexclude"] = rawAttribute(text, "lst_fullexclude").value_or("");
    }
  } else {
    if (!command.isDictionary()) return;
    record = command;
  }
  Value kept = Value::dictionary();
  for (const auto& [key, value] : record.asDictionary()) {
    // Works like the schedule filter, but settings belong to no backup set, so the lock check gets
    // an empty kind.
    if (key == "channel" || key == "txt_mpc" || shouldAcceptDataForLockForOptype(key, "")) kept[key] = value;
  }
  // If the store does not take the record, the method stops here and the application gets no
  // message to refresh its settings.
  if (!commandServices().applySettingsRecord(profileName_, userName_, kept)) return;
  remoteTrace(text::format("Settings channel. update UI. \t\t\tbrowser: %@ User: %@ Profile: %@",
                           {browserId_, userName_, profileName_}));
  commandServices().sendToApplication(
      Value::dictionary({{"profile", profileName_}, {"UserName", userName_}, {"ChannelType", "Settings"}}), profileName_,
      userName_);
}

void ChannelReadWriteOperation::updatePeriodicCleanupDetails(const Value& item) {
  // One lock covers the whole cleanup record: it is either passed on entire or dropped, with no
  // check of single keys.
  if (!shouldAcceptDataForLockForOptype("arch_cleanup", "")) return;
  commandServices().applyPeriodicCleanupRecord(profileName_, userName_, item);
}

// The paths of a backup-set text: CR LF lines, each without the volume label before its first
// "/" and without backslashes, standardised; "~" is the profile's home. Where they may go is the
// store's to decide (it refuses and names what leaves the profile's reach).
std::vector<std::string> ChannelReadWriteOperation::backupsetPathsFromText(const std::string& decoded) const {
  std::string text;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    // Of two backslashes in a row both are dropped. A single one is kept here and falls to the
    // erase on each line below.
    if (decoded[i] == '\\' && i + 1 < decoded.size() && decoded[i + 1] == '\\') {
      ++i;
      continue;
    }
    text += decoded[i];
  }
  std::vector<std::string> paths;
  for (std::string line : text::split(text, "\r\n")) {
    if (line.empty()) continue;
    // Cuts away everything in front of the first slash: "Disk:/home/a" becomes "/home/a". A line
    // without a slash turns into an empty path, which is still added to the list; only blank lines
    // are skipped.
    const std::size_t slash = line.find('/');
    line = slash == std::string::npos ? std::string() : line.substr(slash);
    line.erase(std::remove(line.begin(), line.end(), '\\'), line.end());
    // The label is gone by now, so a home path begins with "/~". Dropping two characters keeps the
    // next slash: "/~/Docs" becomes the home followed by "/Docs", and "/~" the home alone.
    if (line == "/~" || text::startsWith(line, "/~/")) line = homeFolder() + line.substr(2);
    paths.push_back(line.empty() ? line : text::standardizePath(line));
  }
  return paths;
}

// The notice says only which set changed. The contents are fetched from the server with a separate
// call, so the first parameter is not used. The name must match one of this profile's two set
// names exactly; any other name is ignored.
void ChannelReadWriteOperation::backupsetParseData(const Value&, const std::string& name) {
  std::string kind, channel;
  if (name == "Default BackupSet_" + profileName_) {
    kind = "OnlineBackupSet";
    channel = channelnames::onlineBackupSet(userName_, macId_, profileName_);
  } else if (name == "LocalBackupSet_" + profileName_) {
    kind = "LocalBackupSet";
    channel = channelnames::localBackupSet(userName_, macId_, profileName_);
  } else {
    return;
  }
  remoteTrace(text::format("Backupset channel %@ changed. \t\t\tbrowser: %@ User: %@ Profile: %@",
                           {kind, browserId_, userName_, profileName_}));
  // The request needs the session's server time, so without a session nothing is fetched and the
  // set stays as it is.
  if (!session_) return;
  const TransportResult r =
      httpsCall(channelURL(serverIP_, portNo_, Endpoint::Sub), forms::subWithPs(channel, session_->serverTime()));
  // An error is only traced here. What ends the method is a missing reply, tested next.
  if (r.error)
    remoteTrace(text::format("Error code : %ld  while fetching backupset changes from remote User: %@ Profile: %@ ",
                             {std::to_string(r.error->code), userName_, profileName_}));
  if (!r.reply) return;
  // Three outcomes follow: text in the payload becomes the new list of paths, an empty payload
  // with an OK or no-op reply goes on with an empty list, and any other empty reply returns before
  // the store is called.
  const std::optional<Value> payload = r.reply->payload();
  std::vector<std::string> paths;
  if (!payload || !payload->isString() || payload->asString().empty()) {
    // No content: an OK or no-op reply empties the set, anything else leaves it.
    if (!r.reply->is(ReplyType::Ok) && !r.reply->is(ReplyType::Noop)) return;
  } else {
    remoteTrace(text::format("Backupset channel. got changes. \t\t\tbrowser: %@ User: %@ Profile: %@",
                             {browserId_, userName_, profileName_}));
    paths = backupsetPathsFromText(r.reply->decodedPayload());
  }
  commandServices().applyBackupSet(paths, kind, profileName_, userName_);
}

// ----------------------------------------------------------------------------------------------
// Start, stop, block, disable, install

void ChannelReadWriteOperation::StartStopParseData(const Value&, const Value& item) {
  // Each flag has a long and a short key, and either of them set to "1" is enough. Other values,
  // and a missing key, count as off.
  const bool block = item["block"].toString() == "1" || item["blc"].toString() == "1";
  const bool disable = item["disable"].toString() == "1" || item["dk"].toString() == "1";
  if (block) HVUtility::updateTrustInfoForUser(userName_, 0);
  Value message = Value::dictionary(
      {{"profile", profileName_}, {"ChannelType", "StartStop"}, {"disable", disable}, {"block", block}});
  if (block) {
    // Put into the message before both sends, so the monitor sees the logout as well as the
    // application. The saved login details are changed before the application hears of it.
    message["loginStatus"] = "Logout";
    blockProfile();
    commandServices().blockProfile(userName_, profileName_);
    commandServices().sendToApplication(message, profileName_, userName_);
  }
  // The monitor gets a message for each command, even when both flags are off. The application
  // gets one only for a block.
  commandServices().sendToMonitor(message, profileName_);
  remoteTrace(text::format("StartStop channel. sending msg to client: %@ \t\t\tbrowser: %@ User: %@ Profile: %@",
                           {message.toString(), browserId_, userName_, profileName_}));
  if (disable) {
    // The stop flag is set first, before the channel and the session are shut down, and the last
    // activity is posted when both are done.
    setStopOperation(true);
    if (shouldFollowPollingFlow()) commandServices().stopPropagationChannel(userName_, profileName_);
    if (session_) session_->disableFromDashboard();
    commandServices().postLastActivity(userName_, profileName_);
  }
  // Checked apart from block and disable, so one item can ask for several things. The mere
  // presence of an "install" key is enough, whatever its value.
  if (item["cmd"].toString() == "install" || item.contains("install")) executeInstallOperation();
}

// Installs only if the value is 1 and this machine is in the comma-separated list. Each of the
// other outcomes leaves its reason in the trace, followed by the whole item.
void ChannelReadWriteOperation::processMachineInfoForInstall(const Value& item) {
  if (item["value"].toInt() != 1) {
    remoteTrace("Softe Update value is zero");
  } else if (!item.contains("machines")) {
    remoteTrace("Software Update machine list not found");
  } else {
    // This machine's entry is its id and name joined by an underscore, compared whole and with
    // case: id "A1" and name "desk" match only "A1_desk".
    const std::string key = macId_ + "_" + machineName_;
    for (const std::string& machine : text::split(item["machines"].toString(), ",")) {
      if (machine == key) {
        remoteTrace("Software Update machine match found");
        executeInstallOperation();
        // Returns at the first match, so an entry listed twice asks for one update, and the
        // closing trace is written only when nothing was installed.
        return;
      }
    }
    remoteTrace("Software Update machine list " + item["machines"].toString());
    remoteTrace("Software update unique name:" + key);
  }
  remoteTrace("Software Update Info dictionary: " + item.toString());
}

// The settings store's one road for a remote software update (RemoteInstall.cpp).
void ChannelReadWriteOperation::executeInstallOperation() { commandServices().requestSoftwareUpdate(profileName_); }

// Turns off the remembered login in the profile's last-login file and keeps all its other entries.
// This is the channel's own part of a block; StartStopParseData calls the service of the same name
// right after it.
void ChannelReadWriteOperation::blockProfile() {
  const std::string home = homeFolder();
  if (home.empty()) return;
  const std::string path = text::format(HVLocalizedString("LastUserLoginDetailsFilePath"), {home});
  // The read is limited in size. A file that is missing, not a dictionary or empty ends the
  // method, so a block does not create a login file that was not there.
  std::optional<Value> details = platform::plist::readFile(path, platform::safefile::kLoginDetailsMaxBytes);
  if (!details || !details->isDictionary() || details->size() == 0) return;
  (*details)["RememberDetails"] = 0;
  // The details hold the password: the file keeps its owner and its mode (0600 when new).
  const std::optional<std::string> bytes = platform::plist::serialize(*details);
  platform::safefile::WriteOptions options;
  options.mode = 0600;
  options.keepExisting = true;
  options.plainFileOnly = true;
  // A failed write is only traced. The caller gets no result and goes on with the rest of the
  // block.
  if (!bytes || !platform::safefile::writeAtomically(path, *bytes, options))
    remoteTrace("Block: the last-login details were not written");
}

// Turns the dashboard's progress type into the pair of operation type and start type that
// performAction expects. Types 2 and 4 lead to the same pair, and an unknown type stops nothing.
// Stops use action 3, where startRestore uses action 0.
void ChannelReadWriteOperation::stopOperationForProgressType(long progressType) {
  int type = 0, start = 0;
  switch (progressType) {
    case 1: type = 0; start = 0; break;
    case 2:
    case 4: type = 0; start = 1; break;
    case 3: type = 2; start = 0; break;
    default: return;
  }
  performAction(3, Value::dictionary({{"operationType", type}, {"operationStartType", start}}));
}

// ----------------------------------------------------------------------------------------------
// Restores and the local backup drive

Value ChannelReadWriteOperation::getRemoteDestinationPath() {
  remoteTrace(text::format("Restore channel. getRemoteDestinationPath. \t\t\tbrowser: %@ User: %@ Profile: %@",
                           {browserId_, userName_, profileName_}));
  const std::string file = supportFiles().pathForApplicationFile(58);
  std::string folder;
  // The stored text may still begin with "~", so it is expanded on reading too. If the file cannot
  // be read the folder is empty, and the dashboard still gets a reply, with an empty path.
  if (!file.empty())
    folder = expandTilde(platform::safefile::readFile(file + "/RestorePath").value_or(""), homeFolder());
  // The polling reply is XML text, so the folder has to be escaped there; the dictionary carries
  // it as it is.
  if (shouldFollowPollingFlow()) return Value("<item cmd=\"setpath\" path=\"" + xmlEscapeCharacters(folder) + "\"/>");
  return Value::dictionary({{"path", folder}});
}

bool ChannelReadWriteOperation::setRestoreLocation(const std::string& given) {
  // Backslashes go first, so that an escaped "\~/Docs" is still seen as a path below the home.
  const std::string asked = expandTilde(withoutBackslashes(given), homeFolder());
  remoteTrace(text::format("Restore channel. setRestoreDestinationPath: %@ \t\t\tbrowser: %@ User: %@ Profile: %@",
                           {asked, browserId_, userName_, profileName_}));
  std::string reason;
  // The service decides and may return another path than the one asked for. What it returns is
  // stored, and startRestore later reads that file rather than the command's own path. Without
  // services the answer is always a refusal.
  const std::optional<std::string> folder = commandServices().confinedRestoreLocation(asked, profileName_, &reason);
  if (!folder) {
    remoteTrace(text::format("Restore channel. Restore location refused: %@ (%@) \t\t\tUser: %@ Profile: %@",
                             {asked, reason, userName_, profileName_}));
    return false;
  }
  const std::string file = supportFiles().pathForApplicationFile(58);
  platform::safefile::WriteOptions options;
  options.makeFolders = true;
  // If the folder cannot be stored the result is false and the application is not told, so it does
  // not reload a value that was never saved.
  if (file.empty() || !platform::safefile::writeAtomically(file + "/RestorePath", *folder, options)) return false;
  commandServices().sendToApplication(
      Value::dictionary({{"profile", profileName_}, {"UserName", userName_}, {"ChannelType", "RestoreChannel"}}),
      profileName_, userName_);
  return true;
}

// Sets the three members that startRestore reads to choose its files and operation types, so they
// must be in place before that call.
bool ChannelReadWriteOperation::startOnlineRestoreWithInfo(const Value& item, const Value& data) {
  mIsLocalDiskRestore_ = false;
  mIsSnapShotRestore_ = item["IsSnapShotRestore"].toBool();
  // Cleared first, so the end date of an earlier snapshot restore does not carry over. A given
  // date is multiplied by 1,000,000 in 64-bit arithmetic: 1700000000 is kept as
  // "1700000000000000".
  snapShotEndDate_.clear();
  if (item.contains("SnapShotEndDate")) snapShotEndDate_ = std::to_string(item["SnapShotEndDate"].toInt() * 1000000LL);
  return startRestore(item, data);
}

bool ChannelReadWriteOperation::startLocalRestoreWithInfo(const Value& item, const Value& data) {
  mIsLocalDiskRestore_ = true;
  // Clears the snapshot state that an earlier online restore may have left in the channel.
  // Otherwise startRestore would add a snapshot end date to a local restore.
  mIsSnapShotRestore_ = false;
  snapShotEndDate_.clear();
  return startRestore(item, data);
}

bool ChannelReadWriteOperation::startRestore(const Value& item, const Value& data) {
  // A destination outside what the profile may restore into stops the command here.
  if (!setRestoreLocation(item["path"].toString())) return false;

  // The selection is kept in two files, a map and a list, with a separate pair of file numbers for
  // local, snapshot and plain online restores. The local flag is tested first.
  const int mapKind = mIsLocalDiskRestore_ ? 112 : (mIsSnapShotRestore_ ? 3 : 111);
  const int listKind = mIsLocalDiskRestore_ ? 114 : (mIsSnapShotRestore_ ? 85 : 84);
  const NBSupportFileManager files = supportFiles();
  const std::string mapPath = files.pathForApplicationFile(mapKind), listPath = files.pathForApplicationFile(listKind);
  std::optional<std::string> content;
  // In the polling flow the selection is taken from the raw command text. The match runs across
  // line breaks, so CR LF inside the attribute survives for the split below, whereas an XML parser
  // normalises raw line breaks in an attribute to spaces.
  if (shouldFollowPollingFlow()) content = rawAttribute(data.toString(), "content");
  else if (item.contains("content")) content = item["content"].toString();
  // Without a selection the files of an earlier restore are removed, so the old choice is not used
  // again. The restore itself still goes ahead.
  if (!content || content->empty()) {
    platform::safefile::removeFile(mapPath);
    platform::safefile::removeFile(listPath);
  } else {
    remoteTrace(text::format("Restore channel. saveData: %@ \t\t\tbrowser: %@ User: %@ Profile: %@",
                             {*content, browserId_, userName_, profileName_}));
    // The same selection in two shapes: an ordered list with size and version, and a map from path
    // to true for a file or false for a folder.
    Value entries = Value::array(), map = Value::dictionary();
    for (const std::string& line : text::split(*content, "\r\n")) {
      if (line.empty()) continue;
      // A closing slash is the only mark of a folder. Such lines are not split at colons, so a
      // colon in a folder's name is kept.
      const bool folder = line.back() == '/';
      std::string name = line, size = "0", version;
      // A file line is name, size and version separated by colons. "docs/a.txt:120:3" gives the
      // name "docs/a.txt" and the size "120"; the version "3" is used only for a snapshot restore.
      // A line without a colon is all name, with size "0".
      if (!folder && line.find(':') != std::string::npos) {
        const std::vector<std::string> parts = text::split(line, ":");
        name = parts[0];
        if (parts.size() > 1) size = parts[1];
        if (mIsSnapShotRestore_ && parts.size() > 2) version = parts[2];
      }
      std::string fileName = name;
      // Makes the name relative: "/home/a" becomes "home/a". The standardised form serves only the
      // test; the cut is made in the name as it was given.
      if (text::startsWith(text::standardizePath(fileName), "/")) fileName = fileName.substr(fileName.find('/') + 1);
      while (!fileName.empty() && fileName.back() == '/') fileName.pop_back();
      Value entry = Value::dictionary(
          {{"FileName", fileName}, {"FileType", folder ? "Folder" : "File"}, {"fileSize", folder ? "0" : size}});
      if (!version.empty()) entry["fileVersion"] = version;
      entries.push_back(entry);
      // The map is keyed by the standardised path, so a path named twice has one entry there and
      // the last line wins, while the list keeps both.
      map[text::standardizePath(fileName)] = !folder;
    }
    platform::safefile::WriteOptions options;
    options.makeFolders = true;
    const std::optional<std::string> listText = platform::plist::serialize(entries);
    const std::optional<std::string> mapText = platform::plist::serialize(map);
    // Both texts are checked before either file is written, so if one of them cannot be serialised
    // both files stay as they were. The list is written first, and the map only if that succeeded.
    if (!listText || !mapText || !platform::safefile::writeAtomically(listPath, *listText, options) ||
        !platform::safefile::writeAtomically(mapPath, *mapText, options))
      remoteTrace("Restore channel. The restore set was not written.");
  }

  Value identity;
  const int kind = session_ ? session_->typeOfUser() : 0;
  // The identity is added only for user types 1 and 2, and only if the item names both the device
  // and its nickname. In other cases it is no dictionary, and the test further down leaves these
  // fields out.
  if ((kind == 1 || kind == 2) && item.contains("device_id") && item.contains("nick_name")) {
    const std::string device = item["device_id"].toString();
    // A local restore passes the device id bare; an online restore puts it between a fixed prefix
    // and a fixed suffix.
    identity = Value::dictionary({{"device_id", mIsLocalDiskRestore_ ? device : "7g3x" + device + "3y6p"},
                                  {"nick_name", item["nick_name"].toString()}});
  }
  remoteTrace(text::format("Restore channel. restoreFromServer. \t\t\tbrowser: %@ User: %@ Profile: %@",
                           {browserId_, userName_, profileName_}));
  Value refresh = Value::dictionary(
      {{"profile", profileName_}, {"UserName", userName_}, {"ChannelType", "RefreshRestoreTreeView"}});
  Value operationData = Value::dictionary();
  const std::string folderFile = files.pathForApplicationFile(58) + "/RestorePath";
  // Reads back what setRestoreLocation stored at the top of startRestore, so the operation gets
  // the confined folder and not the path in the command.
  if (std::optional<std::string> folder = platform::safefile::readFile(folderFile))
    operationData["restoreLocation"] = expandTilde(*folder, homeFolder());
  if (identity.isDictionary()) {
    // The same two values go out under different key names: "device_id" and "nick_name" for the
    // application, "deviceID" and "nickName" for the operation.
    refresh["device_id"] = identity["device_id"];
    refresh["nick_name"] = identity["nick_name"];
    operationData["nickName"] = identity["nick_name"];
    operationData["deviceID"] = identity["device_id"];
  }
  if (mIsSnapShotRestore_) operationData["snapShotEndDate"] = snapShotEndDate_;
  // Sent before performAction, so the request to refresh the restore tree goes out ahead of the
  // restore.
  commandServices().sendToApplication(refresh, profileName_, userName_);
  remoteTrace(text::format(mIsLocalDiskRestore_ ? "Local Restore . \t\t\tbrowser: %@ User: %@ Profile: %@"
                                                : "Online Restore . \t\t\tbrowser: %@ User: %@ Profile: %@",
                           {browserId_, userName_, profileName_}));
  // The operation type is 3 for local and 2 for online. The detailed type separates all three
  // cases: 10 local, 5 snapshot, 2 plain online.
  performAction(0, Value::dictionary({{"operationType", mIsLocalDiskRestore_ ? 3 : 2},
                                      {"operationDetailedType", mIsLocalDiskRestore_ ? 10 : (mIsSnapShotRestore_ ? 5 : 2)},
                                      {"operationStartType", 0},
                                      {"operationData", operationData}}));
  // True means that the destination was accepted and the action handed over; it says nothing about
  // how the restore ends.
  return true;
}

bool ChannelReadWriteOperation::setLocalBackupDrive(const std::string& drive) {
  // The name is appended to a media root, so it must be a single component. A name with a slash or
  // ".." could point outside the mounted volumes.
  if (drive.empty() || !text::isSafePathComponent(drive)) {
    remoteTrace(text::format("Local backup drive refused: not one plain name. \t\t\tUser: %@ Profile: %@",
                             {userName_, profileName_}));
    return false;
  }
  const std::vector<std::string> roots = platform::hostpaths::mediaRoots();
  // Starts with the first media root, or "/media" if there is none, and then prefers a root in
  // which the drive exists; if several have it, the last one wins. A drive that is not mounted now
  // is therefore stored under the first root.
  std::string volume = (roots.empty() ? std::string("/media") : roots.front()) + "/" + drive;
  for (const std::string& root : roots)
    if (platform::fileio::exists(root + "/" + drive)) volume = root + "/" + drive;
  const NBSupportFileManager files = supportFiles();
  const std::string drivePath = text::standardizePath(files.pathForApplicationFile(7));
  platform::safefile::WriteOptions options;
  options.makeFolders = true;
  // The drive file holds the full volume path. If it cannot be written the method ends here,
  // before the permission mark and the per-user state are touched.
  if (drivePath.empty() || !platform::safefile::writeAtomically(drivePath, text::standardizePath(volume), options))
    return false;

  // Two levels up from the drive file: for "/x/y/z" the permissions are read from
  // "/x/localDrivesPermissions.plist".
  const std::string permissions =
      text::deletingLastPathComponent(text::deletingLastPathComponent(drivePath)) + "/localDrivesPermissions.plist";
  if (std::optional<Value> list = platform::plist::readFile(permissions); list && list->contains(drive)) {
    // This file is a mark that counts by its existence, so its content is empty. It is created
    // when the drive's entry is 1 and removed for other values. If the drive is not in the list,
    // the mark stays as it was.
    const std::string check = files.pathForApplicationFile(6);
    if ((*list)[drive].toInt() == 1) platform::safefile::writeAtomically(check, "", options);
    else platform::safefile::removeFile(check);
  }
  // The multiple-computer state is the daemon's own file (root's folder), one entry per user.
  const std::string statePath = text::standardizePath(files.pathForApplicationFile(25));
  Value state = platform::plist::readFile(statePath).value_or(Value::dictionary());
  if (!state.isDictionary()) state = Value::dictionary();
  // Starts from the user's existing entry and puts it back into the whole state, so the other
  // users and this user's other keys are kept.
  Value entry = state[userName_].isDictionary() ? state[userName_] : Value::dictionary();
  entry["EnableMultipleMacBackupKey"] = "1";
  // The bare name of the drive, unlike the drive file written above, which has the full path.
  entry["LocalBackupPath"] = drive;
  state[userName_] = entry;
  if (!platform::plist::writeFile(statePath, state)) remoteTrace("Local backup drive: the multiple-computer state was not written");
  commandServices().sendToApplication(
      Value::dictionary({{"profile", profileName_}, {"UserName", userName_}, {"ChannelType", "LogChannel"}}),
      profileName_, userName_);
  // Without the application nobody else reports the new drive's usage.
  if (!commandServices().applicationRunning(profileName_)) commandServices().uploadLocalBackupQuota(userName_, profileName_);
  return true;
}

// ----------------------------------------------------------------------------------------------
// Information, logs, folder tree

std::string ChannelReadWriteOperation::localDriveUsedSpace() const {
  const std::string path = supportFiles().pathForApplicationFile(109);
  std::optional<std::string> used = path.empty() ? std::nullopt : platform::safefile::readFile(path);
  // The dashboard always gets a figure: no path, an unreadable file and an empty file all count as
  // "0".
  return used && !used->empty() ? *used : "0";
}

Value ChannelReadWriteOperation::sendSettingForUser(bool withLocalSize) {
  remoteTrace(text::format(withLocalSize ? "Log channel. getLBUsage. \t\t\tbrowser: %@ User: %@ Profile: %@"
                                         : "Log channel. send settings. \t\t\tbrowser: %@ User: %@ Profile: %@",
                           {browserId_, userName_, profileName_}));
  const std::optional<Value> info = platform::plist::readFile(platform::hostpaths::bundleResourcesDir() + "/Info.plist");
  const std::string version = info ? (*info)["CFBundleVersion"].toString() : std::string();
  const std::string drivePath = supportFiles().pathForApplicationFile(7);
  // The drive file holds a full path, and only the volume's name is reported. If it cannot be read
  // the name is empty.
  const std::string drive =
      text::lastPathComponent(drivePath.empty() ? std::string() : platform::safefile::readFile(drivePath).value_or(""));
  const std::string next = commandServices().nextScheduledTime(profileName_, userName_).value_or("No Event");
  const std::string bkploc = session_ ? session_->mpcName() : machineName_;
  const std::string ip = HVUtility::getIPAddress();
  if (shouldFollowPollingFlow()) {
    // The element is left open, so that the local size can be added before the return closes it.
    std::string line = "<item ip=\"" + xmlEscapeCharacters(ip) + "\" version=\"" + xmlEscapeCharacters(version) +
                       "\" bkploc=\"" + xmlEscapeCharacters(bkploc) + "\" drive=\"" + xmlEscapeCharacters(drive) +
                       "\" nxtsch=\"" + xmlEscapeCharacters(next) + "\"";
    if (withLocalSize) line += " lsize=\"" + xmlEscapeCharacters(localDriveUsedSpace()) + "\"";
    return Value(line + "/>");
  }
  Value out = Value::dictionary({{"ip", ip}, {"version", version}, {"bkploc", bkploc}, {"drive", drive}, {"nxtsch", next}});
  // The dictionary carries either the local size or the client type, not both; the polling text
  // has no client type.
  if (withLocalSize) out["lsize"] = localDriveUsedSpace();
  else out["clienttype"] = "1";
  return out;
}

Value ChannelReadWriteOperation::sendLogDetailsOfFile(const std::string& file, const std::string& operation) {
  remoteTrace(text::format("Log channel. send log details for \t\t\tfile: %@. browser: %@ User: %@ Profile: %@",
                           {file, browserId_, userName_, profileName_}));
  // Maps operation names to the folders their logs lie in: "Local Backup" is read from "Backup". A
  // name that is not in the table is itself taken as the folder.
  static const std::map<std::string, std::string> folders = {
      {"Scheduled Backup", "Backup"},     {"Local Scheduled Backup", "Backup"},  {"Local Backup", "Backup"},
      {"Continuous Data Protection", "Backup"}, {"Scheduled Restore", "Restore"}, {"Local Scheduled Restore", "Restore"},
      {"Local Restore", "Restore"},       {"Periodic Cleanup", "Archive Cleanup"}, {"Local Delete", "Delete"}};
  const auto it = folders.find(operation);
  const std::string folder = it == folders.end() ? operation : it->second;
  const std::string logs = supportFiles().pathForApplicationFile(42);
  std::string textOut;
  // File and operation come from the dashboard and become parts of a path, so each must be one
  // plain, non-empty component. If not, the file is not read and the reply is the same as for a
  // missing log.
  if (!logs.empty() && text::isSafePathComponent(file) && text::isSafePathComponent(folder) && !file.empty() &&
      !folder.empty())
    textOut = firstCharacters(platform::safefile::readFile(logs + "/" + folder + "/" + file).value_or(""), 4096);
  // A lone CR LF means that there is nothing to show. deleteLog compares with exactly this value,
  // so the two must be changed together.
  if (textOut.empty()) return Value("\r\n");
  // The cut to 4096 characters comes before the line ends are widened, so a reply with many lines
  // can be longer than that.
  return Value(replaceAll(textOut, "\n", "\r\n"));
}

// True means that the request went to the monitor, not that the file is already gone. The check
// also applies the path rules of sendLogDetailsOfFile, so a name refused there is not passed on.
bool ChannelReadWriteOperation::deleteLog(const std::string& file, const std::string& operation) {
  remoteTrace(text::format("Log channel. Delete log: %@. \t\t\tbrowser: %@ User: %@ Profile: %@",
                           {file, browserId_, userName_, profileName_}));
  // Only a log that exists is asked for; the monitor deletes it.
  if (sendLogDetailsOfFile(file, operation).toString() == "\r\n") return false;
  commandServices().sendToMonitor(
      Value::dictionary({{"logFile", file}, {"operation", operation}, {"ChannelType", "DeleteLog"}}), profileName_);
  return true;
}

void ChannelReadWriteOperation::sendErrorReportClient(const Value& item, const std::string& bid) {
  remoteTrace(text::format("Log channel. send error report. \t\t\tbrowser: %@ User: %@ Profile: %@",
                           {browserId_, userName_, profileName_}));
  Value request = item.isDictionary() ? item : Value::dictionary();
  // Profile and user are set after the item is copied, so values of that name sent by the
  // dashboard are overwritten with the channel's own.
  request["profile"] = profileName_;
  request["userName"] = userName_;
  if (session_) session_->sendErrorReport(request, bid);
}

Value ChannelReadWriteOperation::localDrivesList() {
  remoteTrace(text::format("Treeview channel. LocalBackup drives requested. \t\t\tbrowser: %@ User: %@ Profile: %@ ",
                           {browserId_, userName_, profileName_}));
  const bool polling = shouldFollowPollingFlow();
  std::string lines;
  Value list = Value::array();
  for (const std::string& root : platform::hostpaths::mediaRoots()) {
    std::error_code ec;
    // A root that cannot be opened sets the error code and gives an empty range, so it is passed
    // over and the next root is read.
    for (const auto& e : std::filesystem::directory_iterator(root, ec)) {
      const std::string name = e.path().filename().string();
      if (name.empty() || name[0] == '.') continue;
      // The polling flow gets one XML line per drive, the other flow one dictionary per drive.
      // Names are escaped in both.
      if (polling) lines += "<item type=\"d\" name=\"" + xmlEscapeCharacters(name) + "\"/>\r\n";
      else list.push_back(Value::dictionary({{"parent", "root"}, {"type", "drive"}, {"path", xmlEscapeCharacters(name)}, {"isDefault", false}}));
    }
  }
  if (polling) return Value(lines);
  return list;
}

// Lists one folder as the profile's own account sees it: only below its home or a mounted
// volume, only what that account may read, links never followed, at most 1,001 items.
Value ChannelReadWriteOperation::treeViewRequested(const Value& item) {
  const std::string name = item["name"].toString();
  remoteTrace(text::format("Treeview channel. request: %@ \t\t\tbrowser: %@ User: %@ Profile: %@ ",
                           {name, browserId_, userName_, profileName_}));
  // Done ahead of the listing, which asks HVUtility about each folder in a volume root.
  HVUtility::updateListOfNetworkDevices();
  const bool polling = shouldFollowPollingFlow();
  const std::string home = homeFolder();
  std::string lines;
  Value list = Value::array();
  // Lives outside the lambda, so the limit applies to the whole request: 600 entries in one root
  // leave room for 401 in the next. The entries from defaultArray are not counted.
  std::size_t counted = 0;

  bool hidden = false;
  if (!home.empty()) {
    const std::optional<Value> defaults = platform::plist::readFile(
        home + HVLocalizedString("ApplicationSupportFolderPath") + "/appDefaultSettings.plist");
    // Names that begin with a dot are left out unless this user's own settings ask for them; a
    // missing home, file or key leaves them out.
    if (defaults) hidden = (*defaults)[userName_]["ShowHiddenFilesKey "].toBool();
  }
  const std::optional<platform::AccountRights> who = platform::accountRightsOf(profileName_);

  // Entries of one folder; `volumes`: the mounted volumes' root.
  auto listFolder = [&](const std::string& folder, bool volumes) {
    // Without the rights of the profile's account nothing is listed. There is no fallback to the
    // daemon's own rights.
    if (!who) return;
    const int at = platform::openFolderAsAccount(*who, folder);
    if (at < 0) return;
    // Both rights are needed on the folder: read to list the names, execute to reach the entries
    // for the fstatat below.
    if (!platform::accountMayAccess(*who, at, "", R_OK | X_OK)) {
      ::close(at);
      return;
    }
    // Opened through the descriptor that was just checked, not by its path, so a folder moved into
    // that place in the meantime is not the one that gets listed.
    const int fd = ::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    if (fd < 0) return;
    // From here on the directory stream owns the descriptor, and closedir closes it. Only when
    // fdopendir fails must it be closed by hand.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      return;
    }
    // Both sides are resolved, so the home is recognised even when it is reached through a link.
    // An empty home must be ruled out first, because two paths that cannot be resolved would
    // compare as equal.
    const bool isHome = !home.empty() && realOf(folder) == realOf(home);
    while (dirent* e = ::readdir(dir)) {
      const std::string entry = e->d_name;
      if (entry == "." || entry == "..") continue;
      if (entry[0] == '.' && !hidden) continue;
      // These five names are left out only when the home folder itself is listed; a folder called
      // "Music" further down is shown.
      if (isHome && (entry == "Documents" || entry == "Music" || entry == "Pictures" || entry == "Desktop" ||
                     entry == "Library"))
        continue;
      if (counted >= kTreeViewLimit) break;
      struct stat st {};
      // Looks at the entry itself and not at a link's target, so a link to a folder is shown as a
      // file that cannot be opened further. An entry that has vanished since readdir is skipped
      // without being counted.
      if (::fstatat(::dirfd(dir), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const bool isFolder = S_ISDIR(st.st_mode);
      // Network and external drives are counted but never offered in the volumes listing.
      if (volumes && isFolder && HVUtility::IsNetworkDrive(folder + "/" + entry)) {
        ++counted;
        continue;
      }
      const std::string escaped = xmlEscapeCharacters(entry);
      // One volumes listing can mix several roots, so its items carry the root's path as well as
      // the name. Items of an ordinary folder carry the name alone.
      if (volumes) {
        if (polling) {
          lines += "<item type=\"" + std::string(isFolder ? "drive" : "f") + "\" name=\"" + xmlEscapeCharacters(folder) +
                   "/" + escaped + (isFolder ? "/" : "") + "\"/>\r\n";
        } else {
          list.push_back(Value::dictionary({{"type", isFolder ? "drive" : "file"},
                                            {"path", folder + "/" + escaped},
                                            {"children", isFolder},
                                            {"parent", name},
                                            {"displayname", escaped},
                                            {"isDefault", false}}));
        }
      } else if (polling) {
        // In the polling text a folder has type "d" and a closing slash, a file has type "f" and
        // none: "Work/" against "a.txt".
        lines += "<item type=\"" + std::string(isFolder ? "d" : "f") + "\" name=\"" + escaped + (isFolder ? "/" : "") +
                 "\"/>\r\n";
      } else {
        list.push_back(Value::dictionary(
            {{"type", isFolder ? "folder" : "file"}, {"path", escaped}, {"children", isFolder}, {"parent", name}}));
      }
      ++counted;
    }
    ::closedir(dir);
  };

  // The top level is no folder on disk: first come the default entries, then the contents of each
  // media root.
  if (name == "root") {
    for (const Value& entry : defaultArray()) {
      if (polling) lines += entry.toString();
      else list.push_back(entry);
    }
    for (const std::string& root : platform::hostpaths::mediaRoots()) listFolder(root, true);
  } else {
    std::string folder = name;
    if (polling) {
      // Backslashes are separators here, not escapes as in a restore path. They are turned before
      // the tilde is expanded, because "~\Docs" is only recognised as a home path once it reads
      // "~/Docs".
      std::replace(folder.begin(), folder.end(), '\\', '/');
      folder = replaceAll(folder, "//", "/");
    }
    folder = expandTilde(folder, home);
    // Canonical, then confined: the profile's home or a mounted volume, nothing else.
    const std::string real = realOf(folder);
    // Compares resolved paths, so "~/../other" and a link out of the home are judged by where they
    // really lead. A path that does not exist resolves to empty and is not allowed.
    bool allowed = !real.empty() && !home.empty() && text::isPathAtOrBelow(real, realOf(home));
    for (const std::string& root : platform::hostpaths::mediaRoots()) {
      const std::string r = realOf(root);
      if (!real.empty() && !r.empty() && text::isPathAtOrBelow(real, r)) allowed = true;
    }
    // Lists the resolved path, the one that was checked, and not the text the dashboard sent.
    if (allowed) listFolder(real, false);
    else
      remoteTrace(text::format("Treeview channel. Folder outside the profile's home and volumes not listed: %@ "
                               "\t\t\tUser: %@ Profile: %@",
                               {folder, userName_, profileName_}));
  }
  // An empty listing is answered in both flows with one item whose fields are blank, so the reply
  // always has content.
  if (polling) return Value(lines.empty() ? std::string("<item type=\"\" name=\"\"/>\r\n") : lines);
  if (list.size() == 0) return Value::dictionary({{"type", ""}, {"path", ""}, {"children", ""}, {"parent", ""}});
  return list;
}

Value ChannelReadWriteOperation::fetchLogsAndSend(long long days) {
  remoteTrace(text::format("Log channel. fetch and send logs. period: %ld. \t\t\tbrowser: %@ User: %@ Profile: %@",
                           {std::to_string(days), browserId_, userName_, profileName_}));
  const bool polling = shouldFollowPollingFlow();
  // Keeps the number between 0 and 3650, so -5 becomes 0 and 9999 becomes 3650. It also makes the
  // later conversion to int lossless.
  days = std::clamp<long long>(days, 0, 3650);
  // Calendar days back from now, in local time.
  std::time_t now = std::time(nullptr);
  std::tm cut{};
  localtime_r(&now, &cut);
  // The day may become zero or negative; mktime carries it into earlier months. On 3 March, 5 days
  // back gives day -2, which is 26 February in a year without a leap day.
  cut.tm_mday -= static_cast<int>(days);
  // Lets mktime work out whether daylight saving time applies on the earlier day, so the clock
  // time stays the same across a change.
  cut.tm_isdst = -1;
  const platform::Date from{static_cast<double>(std::mktime(&cut))};

  std::vector<std::string> files;
  const std::string logs = supportFiles().pathForApplicationFile(42);
  std::error_code ec;
  if (!logs.empty())
    for (std::filesystem::directory_iterator it(logs + "/LOGXML", ec), end; !ec && it != end; it.increment(ec)) {
      // A separate error code for the type check, so one file that cannot be examined is skipped
      // without ending the loop, which stops on the iterator's own code.
      std::error_code typeError;
      if (it->is_regular_file(typeError)) files.push_back(it->path().string());
    }
  // A directory has no fixed order, so the paths are sorted to give the same order of records on
  // each call.
  std::sort(files.begin(), files.end());
  const platform::DateFormatter format(ViewLogsXml::kDateTimePattern);
  const std::string user = HVUtility::modifyHalvernUserName(userName_);
  std::string lines;
  Value list = Value::array();
  for (const std::string& file : files) {
    const std::optional<std::vector<LogNode>> records = ViewLogsXml::readDayFile(file);
    // A day file that cannot be read is passed over, and the others are still sent.
    if (!records) continue;
    for (const LogNode& r : *records) {
      const std::optional<platform::Date> when = format.parse(r.datetime());
      // A record is dropped if its time cannot be parsed, lies before the limit or belongs to
      // another user. Both user names go through the same conversion, so they are compared in the
      // same form.
      if (!when || when->secondsSince1970 < from.secondsSince1970 || HVUtility::modifyHalvernUserName(r.uname()) != user) continue;
      // std::stoll throws on text that is no number and on overflow, so only one to six digits get
      // that far. "12" is looked up; "12a" leaves the operation name empty.
      const bool numeric = !r.optype().empty() && r.optype().size() <= 6 &&
                           r.optype().find_first_not_of("0123456789") == std::string::npos;
      // One list serves both reply forms and fixes the order of the attributes. The operation's
      // name goes out as "optype", the stored code as "type".
      const std::vector<std::pair<const char*, std::string>> fields = {
          {"optype", numeric ? LogNode::getOpName(std::stoll(r.optype())).value_or("") : std::string()},
          {"datetime", r.datetime()},
          {"duration", r.duration()},
          {"status", r.status()},
          {"files", r.files()},
          {"type", r.optype()},
          {"filename", text::lastPathComponent(r.logfile())}};
      if (polling) {
        lines += "<item";
        for (const auto& [key, value] : fields) lines += std::string(" ") + key + "=\"" + text::xmlAttributeEscaped(value) + "\"";
        lines += "/>\r\n";
      } else {
        Value entry = Value::dictionary();
        for (const auto& [key, value] : fields) entry[key] = value;
        list.push_back(entry);
      }
    }
  }
  // With no matching record the polling flow gets a lone CR LF, the other flow an empty array.
  if (polling) return Value(lines.empty() ? std::string("\r\n") : lines);
  return list;
}

// Dispatcher 2's handler table.
std::optional<Value> ChannelReadWriteOperation::websockHandler(const Value& item, const Value& command) {
  const std::string channel = item["channel"].toString();
  const std::string cmd = item["cmd"].toString();
  const bool polling = shouldFollowPollingFlow();
  // Only "getpath" has an answer here. The other restore commands run without reporting their
  // result, and an empty return stands both for a command done without an answer and for one not
  // known. The start calls get the whole command too, because startRestore reads the raw text in
  // the polling flow.
  if (channel == "restore") {
    if (cmd == "getpath") return getRemoteDestinationPath();
    if (cmd == "setpath") setRestoreLocation(item["path"].toString());
    else if (cmd == "restore") startOnlineRestoreWithInfo(item, command);
    else if (cmd == "lrestore") startLocalRestoreWithInfo(item, command);
    else if (cmd == "stop") stopOperationForProgressType(item["prgtype"].toInt());
    return std::nullopt;
  }
  if (channel == "info" || channel == "log") {
    // Tested before the command name, so an item with a "setting" key gets the settings whatever
    // its command is.
    if (item.contains("setting")) return sendSettingForUser(false);
    if (cmd == "logdelete") {
      const bool done = deleteLog(item["filename"].toString(), item["optype"].toString());
      if (polling) return Value(std::string("<item cmd=\"") + (done ? "ok" : "failed") + "\"/>");
      return Value::dictionary({{"cmd", done ? "ok" : "failed"}});
    }
    if (cmd == "getlsize") return sendSettingForUser(true);
    if (cmd == "getsystime") {
      char buf[64];
      const std::time_t now = std::time(nullptr);
      std::tm tm{};
      localtime_r(&now, &tm);
      // Local time on a 12-hour clock, for example "Feb 03, 2024 04:05:06 PM".
      std::strftime(buf, sizeof buf, "%b %d, %Y %I:%M:%S %p", &tm);
      return Value(std::string(buf));
    }
    if (cmd == "senderr") {
      sendErrorReportClient(item);
      return std::nullopt;
    }
    if (cmd == "setdrive") {
      setLocalBackupDrive(item["drive"].toString());
      return std::nullopt;
    }
    // An unknown command ends here. The file name and the number of days are looked at only when
    // the item has no command, and the file name goes first.
    if (!cmd.empty()) return std::nullopt;
    if (item.contains("filename")) return sendLogDetailsOfFile(item["filename"].toString(), item["operation"].toString());
    if (item.contains("noofdays")) return fetchLogsAndSend(item["noofdays"].toInt());
    return std::nullopt;
  }
  if (channel == "treeview") {
    // Without a type the request is for the live folders: "lroot" lists the backup drives, and any
    // other name, "root" included, goes to treeViewRequested.
    if (!item.contains("type")) {
      if (item["name"].toString() == "lroot") return localDrivesList();
      return treeViewRequested(item);
    }
    if (item["type"].toString() == "restore") {
      remoteTrace(text::format("Treeview channel. LocalRestore. request: %@ \t\t\tbrowser: %@ User: %@ Profile: %@ ",
                               {item["name"].toString(), browserId_, userName_, profileName_}));
      // The listing answers within its own bound; a failure or no answer is "ERROR".
      const std::string answer =
          commandServices().listLocalBackup(profileName_, userName_, item["name"].toString(), polling).value_or("ERROR");
      // The service can also report a failure as "###", which is turned into the same word as a
      // missing answer.
      return Value(answer == "###" ? std::string("ERROR") : answer);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// ----------------------------------------------------------------------------------------------
// The doing-nothing defaults of the daemon's side.

void DashboardCommandServices::sendToApplication(const Value&, const std::string&, const std::string&) {}
// Answers true, so setLocalBackupDrive does not go on to ask for the quota upload.
bool DashboardCommandServices::applicationRunning(const std::string&) { return true; }
void DashboardCommandServices::uploadLocalBackupQuota(const std::string&, const std::string&) {}
void DashboardCommandServices::sendToMonitor(const Value&, const std::string&) {}
bool DashboardCommandServices::applySchedulerRecord(const std::string&, const std::string&, const Value&) {
  remoteTrace("Scheduler record not applied: no schedule store");
  // False makes schedulerParseData end without a message to the application; the settings default
  // below does the same for settingsParseData.
  return false;
}
bool DashboardCommandServices::applySettingsRecord(const std::string&, const std::string&, const Value&) {
  remoteTrace("Settings record not applied: no settings store");
  return false;
}
bool DashboardCommandServices::applyPeriodicCleanupRecord(const std::string&, const std::string&, const Value&) {
  remoteTrace("Periodic cleanup record not applied: no settings store");
  return false;
}
bool DashboardCommandServices::applyBackupSet(const std::vector<std::string>&, const std::string&, const std::string&,
                                              const std::string&) {
  remoteTrace("Backup set not applied: no backup-set store");
  // backupsetParseData does not look at this result, so the trace line is the only sign that the
  // set was not stored.
  return false;
}
std::optional<std::string> DashboardCommandServices::confinedRestoreLocation(const std::string&, const std::string&,
                                                                             std::string* reason) {
  // The caller may pass no place for the reason. The missing value counts as a refusal, so with
  // these defaults setRestoreLocation fails and startRestore stops at its first step.
  if (reason) *reason = "no restore-location rule";
  return std::nullopt;
}
void DashboardCommandServices::blockProfile(const std::string&, const std::string&) {}
void DashboardCommandServices::stopPropagationChannel(const std::string&, const std::string&) {}
void DashboardCommandServices::postLastActivity(const std::string&, const std::string&) {}
void DashboardCommandServices::requestSoftwareUpdate(const std::string&) {
  remoteTrace("Software Update not asked for: no update road");
}
std::optional<std::string> DashboardCommandServices::nextScheduledTime(const std::string&, const std::string&) {
  // sendSettingForUser turns the missing time into "No Event".
  return std::nullopt;
}
std::optional<std::string> DashboardCommandServices::listLocalBackup(const std::string&, const std::string&,
                                                                     const std::string&, bool) {
  // websockHandler turns the missing answer into "ERROR".
  return std::nullopt;
}

}  // namespace remote
