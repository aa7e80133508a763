// The three intakes of dashboard changes: propagation item lines (poll and administrator
// flows) and the websocket policy document. Every field passes the acceptance check, then the
// lock gate (unless an administrator sent it), before its applier sees it.
//
// A message that holds items of several types applies every type it holds, and a profile with
// nothing to apply does not end the intake for the profiles after it.

#include <cctype>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "platform/Json.h"
#include "platform/Text.h"
#include "remote/store/PersistentStorageReadWrite.h"
#include "remote/store/StoreFiles.h"
#include "remote/store/XmlItem.h"

namespace remote {

namespace text = platform::text;
using platform::Value;
using storefiles::remoteTrace;

namespace {

std::vector<std::string> itemLines(const std::string& lines) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < lines.size()) {
    std::size_t end = lines.find('\n', start);
    if (end == std::string::npos) end = lines.size();
    std::string line = lines.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
    start = end + 1;
  }
  return out;
}

// The value attribute as the raw line holds it: the first case-insensitive "value", one optional
// white-space character, "=" and a quoted text of at least one character. (Searched by hand: a
// library regex recurses per character and a long line would exhaust the stack.)
std::optional<std::string> rawValue(const std::string& line) {
  const auto lowerAt = [&](std::size_t i) { return static_cast<char>(std::tolower(static_cast<unsigned char>(line[i]))); };
  for (std::size_t i = 0; i + 5 <= line.size(); ++i) {
    if (lowerAt(i) != 'v' || lowerAt(i + 1) != 'a' || lowerAt(i + 2) != 'l' || lowerAt(i + 3) != 'u' || lowerAt(i + 4) != 'e')
      continue;
    std::size_t j = i + 5;
    if (j < line.size() && std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (j + 1 >= line.size() || line[j] != '=' || line[j + 1] != '"') continue;
    const std::size_t close = line.find('"', j + 2);
    if (close == std::string::npos || close == j + 2) continue;
    return line.substr(j + 2, close - j - 2);
  }
  return std::nullopt;
}

std::optional<std::string> setNameOf(const Value& item) {
  if (item.contains("bksetname")) return item["bksetname"].toString();
  if (item.contains("backupSet")) return item["backupSet"].toString();
  return std::nullopt;
}

// The set names the dashboard uses for the online set, in their spellings.
std::string canonicalSetName(const std::string& name) {
  if (name == "Default Backupset" || name == "DefaultBackupSet") return "Default BackupSet";
  return name;
}

std::optional<std::string> setTypeForKey(const std::string& key) {
  if (key == "Default BackupSet" || key == "DefaultBackupSet") return std::string("OnlineBackupSet");
  if (key == "LocalBackupSet") return std::string("LocalBackupSet");
  remoteTrace(text::format("Unexpected key observed %@ ", {key}));
  return std::nullopt;
}

// A websocket field: a JSON object text (or the object itself) with its time.
std::optional<Value> fieldObject(const Value& field) {
  if (field.isDictionary()) return field;
  if (!field.isString()) return std::nullopt;
  std::optional<Value> v = platform::json::parse(field.asString());
  if (!v || !v->isDictionary()) return std::nullopt;
  return v;
}

}  // namespace

// --- Poll and administrator item lines --------------------------------------------------------

void persistentStorageReadWrite::propagationForProfile(const std::string& lines, const std::string& user,
                                                       const std::string& profile, bool isAdmin, bool& applied) {
  Value settings = Value::dictionary(), schedules = Value::dictionary(), cleanup = Value::dictionary();
  Value backupsets = Value::dictionary();  // key -> raw line
  std::string rawPartial;
  std::optional<std::string> notification;
  Value last;
  for (const std::string& line : itemLines(lines)) {
    const std::optional<Value> item = xmlitem::firstElementAttributes(line);
    if (!item) continue;
    last = *item;
    const std::string type = (*item)["type"].toString();
    const std::string key = (*item)["key"].toString();
    const std::string value = (*item)["value"].toString();
    if (value == "Hourly" || type == "bkpset") continue;
    std::optional<std::string> set = setNameOf(*item);
    if (type == "sch") set = canonicalSetName(set.value_or("Default BackupSet"));
    const bool accepted = shouldAcceptPropagationChangesforOp(key, (*item)["id"].toInt(), user, set, profile, isAdmin) &&
                          (isAdmin || shouldAcceptPropagationChangesforOpForLock(key, user, set));
    if (!accepted) continue;
    if (type == "set") {
      if (key == "lst_partexclude") rawPartial = line;
      else settings[key] = value;
    } else if (type == "sch") {
      schedules[*set][key] = value;
    } else if (type == "bkpset_mac") {
      backupsets[key] = line;
    } else if (type == "noti") {
      notification = value;
    } else if (type == "arch_cleanup") {
      cleanup[key] = value;
    }
  }
  const auto message = [&](Value data) { sendRemoteManage(data, profile, user); };
  if (!rawPartial.empty()) {
    updatePartialExcludefromPropagation(rawValue(rawPartial).value_or(""), profile, user);
  }
  if (settings.size()) updateSettingsInClient(profile, user, settings);
  if (settings.size() || !rawPartial.empty()) message(Value::dictionary({{"ChannelType", "Settings"}}));
  for (const auto& [setName, fields] : schedules.asDictionary()) {
    Value record = fields;
    for (const auto& [from, to] : {std::pair{"misssch", "misssch_mac"}, std::pair{"desknoti", "desknoti_mac"}}) {
      if (record.contains(from)) {
        record[to] = record[from];
        record.erase(from);
      }
    }
    record["bksetname"] = setName + "_" + profile;
    if (record.contains("freq") && record["freq"].toString().empty()) record.erase("nxttrftime");
    updateSchedulerDetailsInClient(profile, user, Value::array({record}));
  }
  if (schedules.size()) message(Value::dictionary({{"ChannelType", "Scheduler"}}));
  for (const auto& [key, line] : backupsets.asDictionary()) {
    const std::optional<std::string> type = setTypeForKey(key);
    if (!type) continue;
    if (const std::optional<std::string> v = rawValue(line.asString()))
      updateBackupsetFromPropagation(*v, *type, profile, user, isAdmin);
    message(Value::dictionary({{"PropChannelType", *type}}));
  }
  if (notification) disableAllNotificationswithDetails(*notification, profile, user);
  if (cleanup.size()) updatePeriodicCleanupDetailsInClient(profile, user, cleanup);
  const bool any = settings.size() || !rawPartial.empty() || schedules.size() || backupsets.size() || cleanup.size();
  // A notification item, refused or not, is told without a channel type.
  if (notification || (!any && last["type"].toString() == "noti")) message(Value::dictionary());
  applied = applied || any || notification;
}

void persistentStorageReadWrite::parsePropagationData(const std::string& lines, const std::string& user,
                                                      const Strings& profiles, bool firstTime, bool isAdmin) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  bool applied = false;
  for (const std::string& profile : profiles) propagationForProfile(lines, user, profile, isAdmin, applied);
  if (firstTime || !applied) return;
  for (const std::string& profile : profiles) delegate()->initializePersistenceForProfile(profile);
}

void persistentStorageReadWrite::pullDataIDSForFirstLoginforUser(const std::string& user, const std::string& profile,
                                                                 bool isAdmin, const std::string& lines) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (const std::string& line : itemLines(lines)) {
    const std::optional<Value> item = xmlitem::firstElementAttributes(line);
    if (!item || (*item)["value"].toString() == "Hourly" || (*item)["type"].toString() == "bkpset") continue;
    std::optional<std::string> set = setNameOf(*item);
    if ((*item)["type"].toString() == "sch") set = canonicalSetName(set.value_or("Default BackupSet"));
    shouldAcceptPropagationChangesforOp((*item)["key"].toString(), (*item)["id"].toInt(), user, set, profile, isAdmin);
  }
}

void persistentStorageReadWrite::parseTotalPropagationData(const std::string& lines, const std::string& user,
                                                           const std::string& profile, bool isAdmin) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const auto home = homeOf(profile);
  if (!home) return;
  const std::string path = text::standardizePath(
      text::format(HVLocalizedString(isAdmin ? "AdminConsolePropagationDetails" : "PropagationDetails"), {*home}));
  const storefiles::PlistRead file = storefiles::readDictionary(path);
  if (file.state == storefiles::Read::Unreadable) return;  // refused field by field anyway
  if (file.state == storefiles::Read::Missing || !file.value.contains(user)) {
    pullDataIDSForFirstLoginforUser(user, profile, isAdmin, lines);
    return;
  }
  remoteTrace(text::format(isAdmin ? "Admin Console Data pulled for user:  %@ in profile: %@\nData : %@"
                                   : "Propagation Data pulled for user:  %@ in profile: %@\nData : %@",
                           {user, profile, lines}));
  std::string set, sch, bkp;
  for (const std::string& line : itemLines(lines)) {
    if (line.find("type=\"set\"") != std::string::npos) set += line + "\r\n";
    else if (line.find("type=\"sch\"") != std::string::npos) sch += line + "\r\n";
    else if (line.find("type=\"bkpset_mac\"") != std::string::npos) bkp += line + "\r\n";
  }
  for (const std::string* part : {&set, &sch, &bkp})
    if (!part->empty()) parsePropagationData(*part, user, {profile}, true, isAdmin);
}

// --- Websocket policy ------------------------------------------------------------------------

void persistentStorageReadWrite::parseWebsockPropagationData(const Value& message, const std::string& user,
                                                             const std::string& profile, bool isSubAcc,
                                                             bool fromAdministrator) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  websockLockGate_ = !fromAdministrator;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{websockLockGate_};
  remoteTrace(text::format("Parse Websock propagationData for User : %@ Profile:%@", {user, profile}));
  const Value& content = message.contains("content") ? message["content"] : message;
  bool recordOnly = false;
  if (!isSubAcc) {
    const auto home = homeOf(profile);
    if (!home) return;
    const storefiles::PlistRead file = storefiles::readDictionary(
        text::standardizePath(text::format(HVLocalizedString("WebsockPropagationDetails"), {*home})));
    recordOnly = file.state == storefiles::Read::Missing || (file.state == storefiles::Read::Ok && !file.value.contains(user));
  }
  const bool skipUpdate = checkCleanInstalForUser(user, profile);
  // Gated, the document's own locks come first, so that they hold against its other fields.
  if (websockLockGate_ && content["config"].isArray()) websockLocks(content["config"], user, profile);
  if (content["settings"].isArray()) websockSettings(content["settings"], user, profile, recordOnly);
  if (content["scheduler"].isArray()) websockScheduler(content["scheduler"], user, profile, recordOnly);
  if (content["backupset"].isArray()) websockBackupset(content["backupset"], user, profile, recordOnly);
  if (content["config"].isArray()) websockConfig(content["config"], user, profile, recordOnly, skipUpdate);
}

void persistentStorageReadWrite::websockSettings(const Value& array, const std::string& user,
                                                 const std::string& profile, bool recordOnly) {
  remoteTrace(text::format("Parse Websock SETTINGS propagationData for User : %@ Profile:%@ Data:%@",
                           {user, profile, platform::json::serialize(array)}));
  Value collected = Value::dictionary();
  for (const Value& element : array.asArray()) {
    for (const auto& [field, text] : element.asDictionary()) {
      const std::optional<Value> f = fieldObject(text);
      if (!f) continue;
      if (websockLockGate_ && !shouldAcceptPropagationChangesforOpForLock(field, user, std::nullopt)) continue;
      if (shouldAcceptWebsockPropagationChangesforKey(field, (*f)["time"].toInt(), user, std::nullopt, profile))
        collected[field] = (*f)["value"].isString() ? (*f)["value"] : Value((*f)["value"].toString());
    }
  }
  if (recordOnly) return;
  if (collected.contains("lst_partexclude")) {
    updatePartialExcludefromPropagation(collected["lst_partexclude"].toString(), profile, user);
    collected.erase("lst_partexclude");
  }
  updateSettingsInClient(profile, user, collected);
  sendRemoteManage(Value::dictionary({{"ChannelType", "Settings"}}), profile, user);
}

void persistentStorageReadWrite::websockScheduler(const Value& array, const std::string& user,
                                                  const std::string& profile, bool recordOnly) {
  remoteTrace(text::format("Parse Websock SCHEDULER propagationData for User : %@ Profile:%@ Data:%@",
                           {user, profile, platform::json::serialize(array)}));
  for (const Value& element : array.asArray()) {
    const std::string setName = canonicalSetName(element["bksetname"].toString());
    Value record = Value::dictionary();
    for (const auto& [key, text] : element.asDictionary()) {
      if (key == "bksetname" || key == "misssch_mac" || key == "desknoti_mac") continue;
      const std::optional<Value> f = fieldObject(text);
      if (!f) continue;
      if (websockLockGate_ &&
          !shouldAcceptPropagationChangesforOpForLock(key == "mailnoti" ? "email" : key, user,
                                                      setName.find("Default BackupSet") != std::string::npos
                                                          ? "DefaultBackupSet"
                                                          : "LocalBackupSet"))
        continue;
      if (shouldAcceptWebsockPropagationChangesforKey(key, (*f)["time"].toInt(), user, setName, profile))
        record[key] = (*f)["value"].isString() ? (*f)["value"] : Value((*f)["value"].toString());
    }
    if (record.size() == 0 || recordOnly) continue;
    record["bksetname"] = setName + "_" + profile;
    if (record.contains("freq") && record["freq"].toString().empty()) record.erase("nxttrftime");
    updateSchedulerDetailsInClient(profile, user, Value::array({record}));
    sendRemoteManage(Value::dictionary({{"ChannelType", "Scheduler"}}), profile, user);
  }
}

void persistentStorageReadWrite::websockBackupset(const Value& array, const std::string& user,
                                                  const std::string& profile, bool recordOnly) {
  remoteTrace(text::format("Parse Websock BACKUPSET propagationData for User : %@ Profile:%@ Data:%@",
                           {user, profile, platform::json::serialize(array)}));
  const auto home = homeOf(profile);
  for (const Value& element : array.asArray()) {
    const std::string name = element["bkpsetname"].toString();
    std::string key, type;
    if (name == "Default BackupSet_MAC") key = "DefaultBackupSet", type = "OnlineBackupSet";
    else if (name == "LocalBackupSet_MAC") key = "LocalBackupSet", type = "LocalBackupSet";
    else continue;
    const std::optional<Value> content = fieldObject(element["bkpcontent"]);
    if (!content) continue;
    if (websockLockGate_ &&
        !shouldAcceptPropagationChangesforOpForLock(type == "OnlineBackupSet" ? "Default BackupSet" : "LocalBackupSet",
                                                    user, std::nullopt))
      continue;
    if (!shouldAcceptWebsockPropagationChangesforKey(key, (*content)["time"].toInt(), user, key, profile) || recordOnly)
      continue;
    HVUtility::updateListOfNetworkDevices();
    std::vector<std::string> lower(1, key);
    for (char& c : lower[0]) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Strings paths;
    for (const Value& entry : (*content)["value"].asArray()) {
      if (entry["chk"].toString() == "0") continue;
      std::string path = entry["path"].toString();
      if (!path.empty() && path.back() == '\\') path.pop_back();
      if (path.empty()) continue;
      std::optional<std::string> full;
      if (isPartOfDefaultBackupSet(lower[0], path) && home) {
        full = *home + "/" + path;
      } else if (path.substr(0, path.find('/')).find(':') != std::string::npos) {
        full = macroDefinedForPath(path, profile);
      } else {
        full = "/" + (path.front() == '/' ? path.substr(1) : path);
        if (type == "OnlineBackupSet" && HVUtility::IsNetworkDrive(*full)) continue;
      }
      // Refused paths are kept as given, so updateBackupset names them.
      paths.push_back(full ? *full : path);
    }
    Strings refused;
    updateBackupset(paths, type, profile, user, &refused);
  }
}

void persistentStorageReadWrite::websockLocks(const Value& array, const std::string& user, const std::string& profile) {
  for (const Value& element : array.asArray()) {
    const std::optional<Value> f = fieldObject(element["lock"]);
    if (!f || !shouldAcceptWebsockPropagationChangesforKey("lock", (*f)["time"].toInt(), user, std::nullopt, profile))
      continue;
    writeLockDetails(getLockState((*f)["value"].toString()), user);
    updateLockChangesInClientWithUsername(user, profile);
  }
}

void persistentStorageReadWrite::websockConfig(const Value& array, const std::string& user, const std::string& profile,
                                               bool recordOnly, bool skipUpdate) {
  remoteTrace(text::format("Parse Websock CONFIG propagationData for User : %@ Profile:%@ Data:%@",
                           {user, profile, platform::json::serialize(array)}));
  if (skipUpdate) remoteTrace("Prop:Skipping software update on clean install");
  Value collected = Value::dictionary();
  for (const Value& element : array.asArray()) {
    for (const auto& [field, text] : element.asDictionary()) {
      const std::optional<Value> f = fieldObject(text);
      if (!f) continue;
      if (websockLockGate_ && field == "lock") continue;  // taken before the other sections
      if (websockLockGate_ && (field == "arch_cleanup_checked" || field == "freq_days" || field == "freq_percent") &&
          !shouldAcceptPropagationChangesforOpForLock("arch_cleanup", user, std::nullopt))
        continue;
      if (!shouldAcceptWebsockPropagationChangesforKey(field, (*f)["time"].toInt(), user, std::nullopt, profile))
        continue;
      const std::string machines = (*f)["machines"].toString();
      if (skipUpdate || machines.empty() || machines.front() == ',') {
        collected[field] = (*f)["value"];
      } else {
        for (const auto& [k, v] : f->asDictionary()) collected[k] = v;
      }
    }
  }
  if (collected.contains("lock")) {
    writeLockDetails(getLockState(collected["lock"].toString()), user);
    updateLockChangesInClientWithUsername(user, profile);
  }
  if (collected.contains("chk_noti")) disableAllNotificationswithDetails(collected["chk_noti"].toString(), profile, user);
  if (!skipUpdate && (collected.contains("machines") || collected["install"].toInt() != 0))
    processMachineInfoForInstall(collected, profile);
  if (!recordOnly) updatePeriodicCleanupDetailsInClient(profile, user, collected);
}

}  // namespace remote
