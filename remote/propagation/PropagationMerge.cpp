// The propagation merge of the websocket flow: a change the dashboard made once for groups of
// machines or for named users reaches every machine's websocket; here each session decides
// whether it is meant for it, keeps only the fields newer than what it applied and not locked
// against the user, and turns what is left into the plain command of the command table. The
// backup-set and exclusion merges keep what this machine has and the dashboard did not name.
//
// Runs on the session's websocket thread, one item at a time (the exclusion merges also on the
// adoption step's thread). Backup-set paths are checked where they enter: a path the profile's
// account may not read is refused and named in the trace.

#include <algorithm>
#include <functional>
#include <set>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "remote/dashboard/DashboardBrowsers.h"
#include "remote/store/PersistentStorageReadWrite.h"
#include "remote/store/StoreFiles.h"
#include "remote/channels/WebSocketChannel.h"

namespace remote {

namespace text = platform::text;
using platform::Value;
using Strings = std::vector<std::string>;

namespace {

void remoteTrace(const std::string& line) { platform::trace(platform::TraceKind::Remote, line, true); }

persistentStorageReadWrite& store() { return persistentStorageReadWrite::persistenceInstance(); }

// The one-character flag of a stored exclusion entry.
std::string flagOf(const Value& v) {
  if (v.isBool()) return v.asBool() ? "1" : "0";
  if (v.isString()) return v.asString().empty() ? "0" : v.asString().substr(0, 1);
  return std::to_string(v.toInt() != 0 ? 1 : 0);
}

// The entry without its flag character.
std::string withoutFlag(const std::string& entry) { return entry.empty() ? entry : entry.substr(0, entry.size() - 1); }

std::set<std::string> splitNames(const Value& v) {
  std::set<std::string> out;
  if (!v.isString()) return out;
  for (const std::string& name : text::split(v.asString(), ",")) out.insert(name);
  return out;
}

std::string joined(const std::set<std::string>& names) {
  return text::join(Strings(names.begin(), names.end()), ",");
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) s.replace(i, from.size(), to);
  return s;
}

}  // namespace

Value WebSocketChannel::fetchValuesFromContent(const Value& content) {
  Value decoded = Value::array();
  for (const Value& element : content.asArray()) {
    if (!element.isDictionary()) continue;
    Value copy = Value::dictionary();
    for (const auto& [key, member] : element.asDictionary()) {
      std::optional<Value> object;
      if (member.isString() && !member.asString().empty() && member.asString().front() == '{')
        object = platform::json::parse(member.asString());
      copy[key] = object && object->isDictionary() ? *object : member;
    }
    decoded.push_back(std::move(copy));
  }
  return decoded;
}

bool WebSocketChannel::channelIsAdministrators() const {
  const std::string parent = HVUtility::modifyHalvernUserName(parentName());
  return parent.empty() || parent == HVUtility::modifyHalvernUserName(userName());
}

std::optional<Value> WebSocketChannel::parsePropagationdata(const Value& message) {
  const std::string type = message["channeltype"].toString();
  const std::set<std::string> users = splitNames(message["cname"]);
  const std::set<std::string> received = splitNames(message["grp"]);
  const std::set<std::string> groups = groupNames();
  remoteTrace(text::format("Inside Parse Propagation: Recieved group names : %@ \n for   User: %@ Profile: %@  group: %@",
                           {joined(received), userName(), profileName(), joined(groups)}));
  remoteTrace(text::format("Inside Parse Propagation: Current user groups : %@ \n for   User: %@ Profile: %@  group: %@",
                           {joined(groups), userName(), profileName(), joined(groups)}));
  const bool forThisUser = users.count(userName()) > 0;
  const bool forAGroup = std::any_of(groups.begin(), groups.end(), [&](const std::string& g) { return received.count(g); });
  const bool forThisMac = forThisUser || received.count("all") || forAGroup || (received.count("") && type == "lockinfo");
  const Value& content = message["content"];
  if (type == "deletecomputer") {
    // The request itself names the computer; the session checks it.
    Value item = Value::dictionary({{"channeltype", "deletecomputer"}});
    if (content.isArray() && content.size() > 0 && content.at(0).isDictionary()) item["content"] = content.at(0);
    return item;
  }
  if (!forThisMac) return std::nullopt;
  remoteTrace(text::format("Websocket Propagation Data : %@ \n for   User: %@ Profile: %@  group: %@",
                           {platform::json::serialize(message), userName(), profileName(), joined(groups)}));
  // Who may pass the locks follows from the channel and the kind of item, never from the item's
  // own "isAdmin": the notify websocket of an account that is its own administrator carries the
  // administrator's changes; a sub-account's carries the sub-account's own changes, against which
  // its administrator's locks hold, and the administrator's policies and lock changes, which in
  // this flow reach a sub-account's computer on this websocket alone (no administrator console
  // serves it).
  const bool isAdmin = channelIsAdministrators();

  if (type == "policy") {
    // A first policy of a user that is no sub-account only records its times (the store decides).
    const bool subAccount = !isAdmin;
    store().parseWebsockPropagationData(message, userName(), profileName(), subAccount, true);
    return std::nullopt;
  }
  Value item = Value::dictionary();
  for (const char* key : {"channeltype", "grp", "cname"})
    if (message.contains(key)) item[key] = message[key];

  static const std::set<std::string> filtered = {"scheduler", "settings",      "defaultbackupset", "localbackupset",
                                                 "lockinfo",  "archivecleanup", "startstop"};
  if (!filtered.count(type)) return item;
  if (!content.isArray() || content.size() == 0 || !content.at(0).isDictionary()) return std::nullopt;
  const Value decoded = fetchValuesFromContent(content);
  Value element = decoded.at(0);
  const std::string user = userName(), profile = profileName();

  // Tests each member with an object value; an accepted one takes its plain value, a refused one
  // is taken out. True when any was accepted.
  const auto filter = [&](const std::set<std::string>& skip, const std::function<bool(const std::string&, std::int64_t)>& accept) {
    bool any = false;
    Value out = Value::dictionary();
    for (const auto& [key, member] : element.asDictionary()) {
      if (skip.count(key) || !member.isDictionary()) {
        out[key] = member;
        continue;
      }
      if (!accept(key, member["time"].toInt())) continue;
      out[key] = member["value"];
      any = true;
    }
    element = std::move(out);
    return any;
  };
  const auto unlocked = [&](const std::string& option, const std::optional<std::string>& set) {
    return isAdmin || store().shouldAcceptPropagationChangesforOpForLock(option, user, set);
  };
  const auto newer = [&](const std::string& key, std::int64_t time, const std::optional<std::string>& set) {
    return store().shouldAcceptWebsockPropagationChangesforKey(key, time, user, set, profile);
  };

  if (type == "scheduler") {
    if (element["freq"].isDictionary() && element["freq"]["value"].toString() == "Hourly") return std::nullopt;
    const std::string set = element["bksetname"].toString() + "_" + profile;
    element["bksetname"] = set;
    const std::string lockSet = set.find("Default BackupSet") != std::string::npos ? "DefaultBackupSet" : "LocalBackupSet";
    if (!filter({"bksetname", "misssch_mac", "desknoti_mac"}, [&](const std::string& key, std::int64_t time) {
          return unlocked(key == "mailnoti" ? "email" : key, lockSet) && newer(key, time, set);
        }))
      return std::nullopt;
    item["content"] = Value::array({element});
  } else if (type == "defaultbackupset" || type == "localbackupset") {
    if (message["type"].toString() != "mac") return std::nullopt;
    const bool online = element["bkpsetname"].toString() == "Default BackupSet_MAC";
    const std::string key = online ? "DefaultBackupSet" : "LocalBackupSet";
    bool refused = false;
    const bool any = filter({"bkpsetname"}, [&](const std::string&, std::int64_t time) {
      const bool ok = unlocked(online ? "Default BackupSet" : "LocalBackupSet", std::nullopt) && newer(key, time, key);
      refused = refused || !ok;
      return ok;
    });
    // A set is applied whole or not at all.
    if (!any || refused) return std::nullopt;
    item["content"] =
        appendToExistingBackupset(element["bkpcontent"], online ? "OnlineBackupSet" : "LocalBackupSet", type);
  } else if (type == "settings") {
    if (!filter({}, [&](const std::string& key, std::int64_t time) { return unlocked(key, std::nullopt) && newer(key, time, std::nullopt); }))
      return std::nullopt;
    if (element.contains("lst_partexclude"))
      element["lst_partexclude"] = mergeCurrentPartialExcludePathsWithPropagatedPaths(element["lst_partexclude"]);
    item["content"] = element;
  } else if (type == "lockinfo") {
    // The administrator's lock change, on whichever account's websocket it comes.
    for (const auto& [key, member] : element.asDictionary()) {
      if (member.isDictionary() && newer(key, member["time"].toInt(), std::nullopt))
        parseLockData(member["value"].toString());
    }
    return std::nullopt;
  } else if (type == "archivecleanup") {
    if (!filter({}, [&](const std::string& key, std::int64_t time) {
          return unlocked("arch_cleanup", std::nullopt) && newer(key, time, std::nullopt);
        }))
      return std::nullopt;
    item["content"] = element;
  } else if (type == "startstop") {
    Value whole = message;
    whole["content"] = decoded;
    const Value& install = element["install"];
    const bool namedMachines = install.isDictionary() && !text::split(install["machines"].toString(), ",").empty() &&
                               !text::split(install["machines"].toString(), ",").front().empty();
    if (namedMachines) return whole;
    if (filter({}, [&](const std::string& key, std::int64_t time) { return unlocked(key, std::nullopt) && newer(key, time, std::nullopt); }))
      whole["content"] = element;
    return whole;
  }
  return item;
}

std::optional<Strings> WebSocketChannel::getCurrentPartialExcludePaths() {
  const auto path = persistentStorageReadWrite::appDefaultSettingsPath(profileName());
  if (!path) return std::nullopt;
  const Value file = storefiles::dictionaryOrEmpty(*path);
  if (!file[userName()].isDictionary()) return std::nullopt;
  Strings out;
  for (const auto& [pattern, flag] : file[userName()]["Partial File Exclusion"].asDictionary()) out.push_back(pattern + flagOf(flag));
  return out;
}

std::optional<Strings> WebSocketChannel::getCurrentUserSpecifiedFullExcludePaths() {
  const auto path = persistentStorageReadWrite::appDefaultSettingsPath(profileName());
  if (!path) return std::nullopt;
  const Value file = storefiles::dictionaryOrEmpty(*path);
  if (!file[userName()].isDictionary()) return std::nullopt;
  Strings out;
  for (const char* list : {"User specified Exclusion", "User Profile Default Exclusion"})
    for (const auto& [p, flag] : file[userName()][list].asDictionary()) out.push_back(p + flagOf(flag));
  return out;
}

std::string WebSocketChannel::mergeCurrentPartialExcludePathsWithPropagatedPaths(const Value& propagated) {
  const std::optional<Strings> local = getCurrentPartialExcludePaths();
  if (!propagated.isString()) return local ? text::join(*local, "\r\n") : std::string();
  const std::string t = replaceAll(propagated.asString(), "\\", "");
  Strings merged = text::split(t, t.find("\r\n") != std::string::npos ? "\r\n" : "\n");
  if (local) {
    std::set<std::string> named;
    for (const std::string& e : merged)
      if (!e.empty()) named.insert(withoutFlag(e));
    for (const std::string& e : *local)
      if (!named.count(withoutFlag(e))) merged.push_back(e);
  }
  return text::join(merged, "\r\n");
}

Strings WebSocketChannel::mergeFullExcludePaths(const Strings& propagated) {
  const Strings local = getCurrentUserSpecifiedFullExcludePaths().value_or(Strings{});
  std::set<std::string> named;
  for (const std::string& e : propagated)
    if (!e.empty()) named.insert(withoutFlag(e));
  Strings out;
  const auto add = [&](const std::string& e) {
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  };
  for (const std::string& e : propagated) {
    if (e.size() < 2) continue;
    std::string path = withoutFlag(e);
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    if (checkForDefaultExcludeContainsObject(path)) continue;
    add(path + e.back());
  }
  for (const std::string& e : local)
    if (!named.count(withoutFlag(e))) add(e);
  return out;
}

Value WebSocketChannel::getExistingBackupSetWithCountAndSizeForBackupSetType(const std::string& setType) {
  Value entries = Value::array();
  const std::optional<std::string> folder = persistentStorageReadWrite::setFolder(profileName(), userName());
  if (!folder) return entries;
  const bool online = setType == "OnlineBackupSet";
  const int kind = connectedChannelDelegates() ? connectedChannelDelegates()->typeOfUser() : 0;
  const std::string sizeFile = online && (kind == 1 || kind == 2)
                                   ? persistentStorageReadWrite::dedupBackupSetFile(false, profileName(), userName())
                                   : persistentStorageReadWrite::backupSetSizeFile(online, true, profileName(), userName());
  const storefiles::PlistRead sizes = storefiles::readDictionary(sizeFile);
  if (sizes.state == storefiles::Read::Ok) {
    for (const auto& [path, record] : sizes.value.asDictionary()) {
      // A size run's entry holds its measured size and count; a set change's is "--" until then.
      const std::string size = record.isDictionary() ? record["fileSize"].toString() : record.toString();
      const std::string count = record.isDictionary() ? record["fileCount"].toString() : std::string();
      entries.push_back(Value::dictionary({{"path", text::standardizePath(path)}, {"size", size}, {"count", count}}));
    }
    return entries;
  }
  // Without sizes the set the backups read is the current one: a merge must not drop it.
  for (const std::string& path : store().backupsetPaths(setType, profileName(), userName()))
    entries.push_back(Value::dictionary({{"path", text::standardizePath(path)}, {"size", "--"}, {"count", ""}}));
  return entries;
}

Value WebSocketChannel::getFinalBackupSetDictionary(const Strings& finalSet, const Value& existing) {
  Value out = Value::array();
  std::set<std::string> known;
  for (const Value& e : existing.asArray()) {
    const std::string path = e["path"].toString();
    if (std::find(finalSet.begin(), finalSet.end(), path) == finalSet.end()) continue;
    out.push_back(e);
    known.insert(path);
  }
  for (const std::string& path : finalSet)
    if (!known.count(path)) out.push_back(Value::dictionary({{"path", path}, {"size", "Scanning..."}, {"count", ""}}));
  return out;
}

Value WebSocketChannel::appendToExistingBackupset(const Value& contentIn, const std::string& setType,
                                                  const std::string& channelType) {
  Value content = contentIn;
  if (content.isString()) content = platform::json::parse(content.asString()).value_or(Value());
  const Value existing = getExistingBackupSetWithCountAndSizeForBackupSetType(setType);
  Strings current;
  for (const Value& e : existing.asArray()) current.push_back(e["path"].toString());
  HVUtility::updateListOfNetworkDevices();
  const std::string profile = profileName();
  const std::optional<std::string> home = persistentStorageReadWrite::homeOf(profile);
  Value added = Value::dictionary();
  Strings refused, unresolved;  // refused paths, and those that name no place on this computer
  for (const Value& entry : content.asArray()) {
    std::string path = entry["path"].toString();
    if (!path.empty() && path.back() == '\\') path.pop_back();
    if (path.empty()) continue;
    std::optional<std::string> full;
    if (persistentStorageReadWrite::isPartOfDefaultBackupSet(channelType, path)) {
      if (home) full = *home + "/" + path;
    } else if (path.substr(0, path.find('/')).find(':') != std::string::npos) {
      full = store().macroDefinedForPath(path, profile);
    } else {
      full = path.front() == '/' ? path : "/" + path;
      if (channelType == "defaultbackupset" && HVUtility::IsNetworkDrive(*full)) continue;
    }
    if (entry["chk"].toString() == "0") {
      if (full) {
        const std::string gone = text::standardizePath(*full);
        current.erase(std::remove(current.begin(), current.end(), gone), current.end());
      }
      continue;
    }
    // Checked before the merge: a refused folder must not take the place of the paths below it.
    const std::optional<std::string> confined = full ? store().confinedBackupsetPath(*full, profile) : std::nullopt;
    if (!confined) {
      if (full) {
        refused.push_back(*full);
      } else {
        remoteTrace(text::format("Backup set path refused for profile %@: %@", {profile, path}));
        unresolved.push_back(path);
      }
      continue;
    }
    added[*confined] = "1";
  }
  store().reportRefusedBackupsetPaths(unresolved, setType, profile, userName());
  const Strings merged = persistentStorageReadWrite::addToBackupset(added, current);
  Value entries = getFinalBackupSetDictionary(merged, existing);
  // A refused path goes on after the merged ones: the store, which saves the set, refuses it again
  // and names it once the set is saved, so the dashboard learns the set as kept.
  for (const std::string& p : refused) entries.push_back(Value::dictionary({{"path", p}}));
  return entries;
}

std::string WebSocketChannel::removeCurrentVolumePathComponent(const std::string& path) { return path; }

void WebSocketChannel::parseBackupSetData(const Value& content, const std::string& type) {
  if (!content.isArray()) return;
  const std::string home = homeFolder();
  Strings paths;
  for (const Value& entry : content.asArray()) {
    std::string path = entry["path"].toString();
    if (path.empty()) continue;
    // "~" is the profile's home, never the daemon's.
    if (!home.empty() && (path == "~" || text::startsWith(path, "~/"))) path = home + path.substr(1);
    const std::size_t slash = path.find('/');
    if (slash != std::string::npos) {
      path = path.substr(slash);
      if (shouldFollowPollingFlow()) path.erase(std::remove(path.begin(), path.end(), '\\'), path.end());
      else path = removeCurrentVolumePathComponent(path);
      if (!home.empty() && (path == "/~" || text::startsWith(path, "/~/"))) path = home + path.substr(2);
      path = text::standardizePath(path);
    }
    paths.push_back(path);
  }
  const std::string kind = type == "localbackupset" ? "LocalBackupSet" : "OnlineBackupSet";
  remoteTrace(text::format("Backup set %@ from the dashboard: %@ paths \t\t\tUser: %@ Profile: %@",
                           {kind, std::to_string(paths.size()), userName(), profileName()}));
  commandServices().applyBackupSet(paths, kind, profileName(), userName());
}

void WebSocketChannel::parseAdoptdata(const Value& contentIn) {
  if (contentIn.isNull() || (contentIn.isString() && contentIn.asString().empty()) ||
      ((contentIn.isArray() || contentIn.isDictionary()) && contentIn.size() == 0))
    return;
  const Value& content = contentIn.isArray() ? contentIn.at(0) : contentIn;
  const std::string did = content["did"].toString();
  const std::string own = DashboardBrowsers::getDeviceIDForUser(userName());
  remoteTrace(text::format("Adopt data recieved :%@ Current device ID :%@ for   User: %@ Profile: %@",
                           {platform::json::serialize(contentIn), own, userName(), profileName()}));
  // The dashboard keeps device ids in their wire form.
  if (did.empty() || own.empty() || (did != own && did != deviceIdentifierWireForm(own))) return;
  if (ChannelSession* session = connectedChannelDelegates()) session->stopAllOperationOnMachineAdopt(own);
}

void WebSocketChannel::parseLockData(const std::string& lockText) {
  persistentStorageReadWrite& s = store();
  s.writeLockDetails(persistentStorageReadWrite::getLockState(lockText), userName());
  s.sendLockDetailsUpdate(userName(), profileName());
}

}  // namespace remote
