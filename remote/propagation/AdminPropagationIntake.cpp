// The administrator's propagation for the sub-accounts of a parent account: a Base64 gzip text
// of item lines, applied per targeted sub-account through the item-line intake (administrator
// data passes no lock gate), and lock or unlock lists merged into each other sub-account's locks.

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <zlib.h>

#include <algorithm>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/http/urlEncode.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/Text.h"
#include "remote/store/PersistentStorageReadWrite.h"
#include "remote/store/StoreFiles.h"
#include "remote/store/XmlItem.h"

namespace remote {

namespace text = platform::text;
using platform::Value;
using storefiles::remoteTrace;

// Unpacks a compressed text held in memory and returns nothing unless the stream reaches its
// proper end, so a caller never sees a partial text. Empty, damaged, truncated or over-cap input
// all give nullopt. Bytes after the end of the first stream are ignored.
std::optional<std::string> persistentStorageReadWrite::gunzipCapped(const std::string& bytes, std::size_t cap) {
  z_stream stream{};
  // 15 is the largest window, and adding 32 makes zlib detect a gzip or zlib header by itself.
  if (inflateInit2(&stream, 15 + 32) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buffer[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    // Breaks out instead of returning, so that inflateEnd below still releases the stream.
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buffer, sizeof buffer - stream.avail_out);
    // Checked after each block of at most 16384 bytes, so memory exceeds the cap by no more than
    // one block however far the input would expand. A text of exactly `cap` bytes still passes.
    if (out.size() > cap) {
      rc = Z_MEM_ERROR;
      break;
    }
    // All input is consumed and the output block was not filled, yet the end was not reached: the
    // stream is cut short. A full block may mean more output is pending, so that case goes round
    // again.
    if (rc == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) rc = Z_BUF_ERROR;
  }
  inflateEnd(&stream);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

namespace {
// Empty pieces are dropped and blanks are kept: "a,,b" gives "a" and "b", and an empty text gives
// an empty list. On the last piece find returns npos, min turns it into the size, and start then
// passes the size and ends the loop.
persistentStorageReadWrite::Strings splitComma(const std::string& s) {
  persistentStorageReadWrite::Strings out;
  std::size_t start = 0;
  while (start <= s.size()) {
    const std::size_t c = std::min(s.find(',', start), s.size());
    if (c > start) out.push_back(s.substr(start, c - start));
    start = c + 1;
  }
  return out;
}
std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
bool holds(const persistentStorageReadWrite::Strings& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}
}  // namespace

// Works in two passes: the whole message is read first, then applied to each sub-account. The
// target and lock lists therefore hold for the entire message, wherever their line stands. A
// message that can't be decoded or unpacked leaves `data` empty, so each sub-account is skipped
// and nothing is written.
void persistentStorageReadWrite::parsePropagationDataForAdminAcc(const std::string& message, const std::string& parent,
                                                                 const std::map<std::string, Strings>& subAccounts) {
  // Has to be recursive: remoteInstallFromAdmin, called at the end, reaches
  // shouldAcceptAdminInstallChangesforidNum, which takes the same lock again on this thread.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::string data;
  if (const auto packed = urlEncode::base64DecodeString(message))
    data = gunzipCapped(*packed, kMaximumAdminPropagationBytes).value_or("");
  remoteTrace(text::format("Admin Console Propagation Data received for ParentAccount: %@\nData : %@", {parent, data}));

  Strings lockList, unlockList, targets;
  std::string lockKey, unlockKey, install;
  bool all = false;
  std::string lists[5];  // set, sch, bkpset_mac, noti, arch_cleanup
  std::size_t start = 0;
  while (start < data.size()) {
    // Accepts "\n" and "\r\n" endings and a last line with no ending. The carriage return is
    // stripped here, and "\r\n" is put back when a line is added to its list.
    std::size_t end = data.find('\n', start);
    if (end == std::string::npos) end = data.size();
    std::string line = data.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    // A line that does not parse counts as one without attributes: it can name no users, but the
    // text matching below still sorts it into a list.
    const std::optional<Value> item = xmlitem::firstElementAttributes(line);
    const Value attributes = item.value_or(Value::dictionary());
    // An unlock list takes precedence over a lock list on the same line. A later line of the same
    // kind replaces the earlier list and key; they are not merged.
    if (attributes.contains("ulusers")) {
      unlockList = splitComma(attributes["ulusers"].toString());
      unlockKey = attributes["key"].toString();
    } else if (attributes.contains("lousers")) {
      lockList = splitComma(attributes["lousers"].toString());
      lockKey = attributes["key"].toString();
    }
    // The attribute itself, wherever it stands in the line.
    if (attributes.contains("pusers")) {
      // "all" stays in force once seen, while a later list of names replaces the previous one.
      const std::string p = attributes["pusers"].toString();
      if (p == "all") all = true;
      else targets = splitComma(p);
    }
    // The type is matched in the raw line, so it must be written exactly so, with double quotes.
    // The first match decides, and a line of another type is dropped. Only the last install line
    // is kept, since it is acted on once and not per sub-account.
    const auto has = [&](const char* t) { return line.find(t) != std::string::npos; };
    if (has("type=\"set\"")) lists[0] += line + "\r\n";
    else if (has("type=\"sch\"")) lists[1] += line + "\r\n";
    else if (has("type=\"bkpset_mac\"")) {
      std::string l = line;
      // The online set's key is rewritten without its space, so key="Default BackupSet" becomes
      // key="DefaultBackupSet", the spelling parseAdminData also compares with. Other keys pass
      // unchanged.
      const std::string from = "key=\"Default BackupSet\"";
      if (const std::size_t i = l.find(from); i != std::string::npos) l.replace(i, from.size(), "key=\"DefaultBackupSet\"");
      lists[2] += l + "\r\n";
    } else if (has("type=\"noti\"")) lists[3] += line + "\r\n";
    else if (has("type=\"install\"")) install = line;
    else if (has("type=\"arch_cleanup\"")) lists[4] += line + "\r\n";
  }

  bool anyTargeted = false;
  for (const auto& [user, profiles] : subAccounts) {
    // Only the account's name is lowered, not the lists, so an entry matches only if it arrives in
    // lower case.
    const std::string name = lower(user);
    if (all || holds(targets, name)) {
      anyTargeted = true;
      // The groups are applied in the fixed order of `lists`, not in the order of the message. A
      // targeted sub-account is then finished: the lock lists are not looked at for it.
      for (const std::string& list : lists)
        if (!list.empty()) parsePropagationData(list, user, profiles, false, true);
      continue;
    }
    Value changes;
    // A user in both lists is locked, unless the lock key is empty; then the unlock list is tried.
    if ((holds(lockList, name) || holds(lockList, "all")) && !lockKey.empty()) {
      remoteTrace(text::format("Locks received on data pull for Settings : %@  User: %@", {lockKey, user}));
      changes = fetchLockSettings(lockKey, true);
    } else if ((holds(unlockList, name) || holds(unlockList, "all")) && !unlockKey.empty()) {
      remoteTrace(text::format("UnLocks received on data pull for Settings : %@  User: %@", {unlockKey, user}));
      changes = fetchLockSettings(unlockKey, false);
    } else {
      remoteTrace(text::format("Skipping admin Propagation for user : %@", {user}));
      continue;
    }
    Value locks = storefiles::dictionaryOrEmpty(
        text::standardizePath(text::format(HVLocalizedString("lockDetailsPath"), {user})));
    // Only the fields named by the change are overwritten, so the user's other locks survive. The
    // file gets the merged set, the interface just the changes.
    for (const auto& [field, value] : changes.asDictionary()) locks[field] = value;
    writeLockDetails(locks, user);
    updateUIonAdminLockWithKey(changes, user);
  }
  // Asked for once per message, however many sub-accounts were targeted. Being in a lock or unlock
  // list does not count as targeted. The request's id must also be above the one recorded for the
  // parent: with 7 recorded, 7 is refused and 8 accepted.
  if (!install.empty() && anyTargeted) remoteInstallFromAdmin(install, parent);
}

}  // namespace remote

// --- Full pull -------------------------------------------------------------------------------

namespace remote {

namespace {

// xmlGetProp returns an allocated string that the caller must free, hence the copy before xmlFree.
// A missing attribute and an empty one both give an empty string.
std::string attribute(xmlNode* node, const char* name) {
  xmlChar* v = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (!v) return {};
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

// user id -> field key -> attributes, as the administrator document gives them.
Value parseAdminDocument(const std::string& xml) {
  Value users = Value::dictionary();
  // NONET keeps the parser from fetching anything over the network. A document that does not parse
  // yields no users.
  xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "admin.xml", nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) return users;
  xmlNode* root = xmlDocGetRootElement(doc);
  for (xmlNode* user = root ? root->children : nullptr; user; user = user->next) {
    if (user->type != XML_ELEMENT_NODE) continue;
    const std::string id = attribute(user, "id");
    // The first element with an id wins; later duplicates and elements without an id are ignored.
    if (id.empty() || users.contains(id)) continue;
    Value fields = Value::dictionary();
    for (xmlNode* f = user->children; f; f = f->next) {
      if (f->type != XML_ELEMENT_NODE) continue;
      Value attrs = Value::dictionary();
      for (xmlAttr* a = f->properties; a; a = a->next)
        attrs[reinterpret_cast<const char*>(a->name)] = attribute(f, reinterpret_cast<const char*>(a->name));
      std::string key = reinterpret_cast<const char*>(f->name);
      // Fields are keyed by element name and a later one replaces an earlier one, so without this
      // skip a "bkpset" entry could displace the "bkpset_mac" entry of the same name.
      if ((key == "DefaultBackupSet" || key == "LocalBackupSet") && attrs["type"].toString() == "bkpset") continue;
      // These names can occur once per backup set, so the set name is added to keep both: "freq"
      // of LocalBackupSet becomes "freq_LocalBackupSet". parseAdminData cuts the suffix off again.
      if (key == "nxttrftime" || key == "email" || key == "mailnoti" || key == "freq")
        key += "_" + attrs["bksetname"].toString();
      fields[key] = attrs;
    }
    users[id] = fields;
  }
  xmlFreeDoc(doc);
  return users;
}

}  // namespace

// Picks one user out of the document, by lowered name, and regroups the flat fields by type into
// the nested form parseAdminData takes: user, group, field, attributes. Install entries are kept
// apart because they concern the parent account.
void persistentStorageReadWrite::parseTotalAdminPropagationDataForAdminAcc(const std::string& message,
                                                                            const std::string& parent,
                                                                            const std::string& user,
                                                                            const std::string& profile,
                                                                            bool shouldSkipPropagation) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::string xml;
  if (const auto packed = urlEncode::base64DecodeString(message))
    xml = gunzipCapped(*packed, kMaximumAdminPropagationBytes).value_or("");
  const Value users = parseAdminDocument(xml);
  const Value& fields = users[lower(user)];
  Value record = Value::dictionary(), install = Value::dictionary();
  for (const auto& [key, attrs] : fields.asDictionary()) {
    const std::string type = attrs["type"].toString();
    // "bkpset_mac" is filed under "bck", the name parseAdminData reads. A type not listed here
    // gets no group and is left out.
    const char* group = type == "set" ? "set" : type == "sch" ? "sch" : type == "bkpset_mac" ? "bck"
                      : type == "noti" ? "noti" : type == "arch_cleanup" ? "arch_cleanup" : nullptr;
    if (group) record[group][key] = attrs;
    else if (type == "install") install[key] = attrs;
    // The lock entry is recognised by its element name, not its type, and its attributes sit
    // directly under "lock" with no field level between.
    if (key == "lock") record["lock"] = attrs;
  }
  remoteTrace(text::format("Admin Console Propagation Data pulled for user : %@ profile: %@\nData : %@",
                           {user, profile, platform::json::serialize(record)}));
  if (record.size()) parseAdminData(Value::dictionary({{user, record}}), profile, shouldSkipPropagation);
  const std::string newInstall = text::standardizePath(HVLocalizedString("NewInstall"));
  if (install.size()) {
    remoteTrace(text::format("Admin Console Propagation Remote install Data pulled for parent account : %@ profile: %@\nData : %@",
                             {parent, profile, platform::json::serialize(install)}));
    const std::int64_t id = Value(install["install"]["id"].toString()).toInt();
    if (platform::fileio::exists(newInstall)) {
      // A fresh installation never runs the request it finds: it is recorded as done.
      const std::string path = text::standardizePath(HVLocalizedString("AdminRemoteInstallDetails"));
      Value details = storefiles::dictionaryOrEmpty(path);
      details[parent] = std::to_string(id);
      storefiles::writeOwnerOnly(path, details);
      remoteTrace("Skipping remoteInstall as new installation already performed");
    } else if (shouldAcceptAdminInstallChangesforidNum(id, parent)) {
      platform::fileio::removeFile(text::standardizePath(HVLocalizedString("RemoteLoginCount")));
      installNuberoFromParentAccount(parent);
    }
  }
  // Removed at the end of a pull whether or not it carried an install entry, so the exemption
  // above does not last beyond this pull. It must stay after the exists check.
  platform::fileio::removeFile(newInstall);
}

void persistentStorageReadWrite::parseAdminData(const Value& record, const std::string& profile,
                                                bool shouldSkipPropagation) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (const auto& entry : record.asDictionary()) {
    // Named, not bound: clang before 16 refuses a lambda's use of a structured binding.
    const std::string& user = entry.first;
    const Value& groups = entry.second;
    // Runs the id check for one field. Settings, schedules and backup sets go through it even when
    // shouldSkipPropagation is set; the skip only holds back what would follow.
    const auto accepted = [&](const std::string& field, const Value& attrs, const std::optional<std::string>& set) {
      return shouldAcceptPropagationChangesforOp(field, attrs["id"].toInt(), user, set, profile, true);
    };
    // Locks are written first, without the id check and regardless of shouldSkipPropagation.
    if (groups.contains("lock")) writeLockDetails(getLockState(groups["lock"]["value"].toString()), user);
    // Settings.
    if (groups.contains("set")) {
      Value collected = Value::dictionary();
      for (const auto& [field, attrs] : groups["set"].asDictionary())
        if (accepted(field, attrs, std::nullopt)) collected[field] = attrs["value"];
      if (!shouldSkipPropagation) {
        // The partial exclusions have their own update, so the field is taken out before the rest
        // goes to updateSettingsInClient.
        if (collected.contains("lst_partexclude")) {
          updatePartialExcludefromPropagation(collected["lst_partexclude"].toString(), profile, user);
          collected.erase("lst_partexclude");
        }
        updateSettingsInClient(profile, user, collected);
        sendRemoteManage(Value::dictionary({{"ChannelType", "Settings"}}), profile, user);
      }
    }
    // Schedules: the local set by name, every other set the online one.
    if (groups.contains("sch")) {
      // Schedules are split by set first, because each set is updated and announced on its own. An
      // entry with no set name falls to the online set.
      Value bySet = Value::dictionary();
      for (const auto& [key, attrs] : groups["sch"].asDictionary())
        bySet[attrs["bksetname"].toString() == "LocalBackupSet" ? "LocalBackupSet" : "Default BackupSet"][key] = attrs;
      for (const auto& [set, records] : bySet.asDictionary()) {
        Value collected = Value::dictionary();
        for (const auto& [key, attrs] : records.asDictionary()) {
          // "nxttrftime_LocalBackupSet" becomes "nxttrftime"; a key without an underscore is kept
          // whole, since substr then runs to the end.
          const std::string field = key.substr(0, key.find('_'));
          if (accepted(field, attrs, set)) collected[field] = attrs["value"];
        }
        if (shouldSkipPropagation || collected.size() == 0) continue;
        // Renamed only after the id check, which therefore sees the names without "_mac".
        for (const auto& [from, to] : {std::pair{"misssch", "misssch_mac"}, std::pair{"desknoti", "desknoti_mac"}}) {
          if (collected.contains(from)) {
            collected[to] = collected[from];
            collected.erase(from);
          }
        }
        // For the local set and a profile "p1" this gives "LocalBackupSet_p1".
        collected["bksetname"] = set + "_" + profile;
        // An empty frequency drops the transfer time that came with it; if no frequency was
        // accepted, the time is kept.
        if (collected.contains("freq") && collected["freq"].toString().empty()) collected.erase("nxttrftime");
        updateSchedulerDetailsInClient(profile, user, Value::array({collected}));
        sendRemoteManage(Value::dictionary({{"ChannelType", "Scheduler"}}), profile, user);
      }
    }
    // Backup sets.
    for (const auto& [key, attrs] : groups["bck"].asDictionary()) {
      // The id check stands first so that it also runs when the update itself is skipped.
      if (!accepted(key, attrs, std::nullopt) || shouldSkipPropagation) continue;
      const std::string type = key == "DefaultBackupSet" ? "OnlineBackupSet" : "LocalBackupSet";
      updateBackupsetFromPropagation(attrs["value"].toString(), type, profile, user, true);
      sendRemoteManage(Value::dictionary({{"PropChannelType", type}}), profile, user);
    }
    for (const auto& [key, attrs] : groups["noti"].asDictionary())
      if (accepted(key, attrs, std::nullopt)) disableAllNotificationswithDetails(attrs["value"].toString(), profile, user);
    if (groups.contains("arch_cleanup")) {
      Value collected = Value::dictionary();
      for (const auto& [key, attrs] : groups["arch_cleanup"].asDictionary())
        if (accepted(key, attrs, std::nullopt)) collected[key] = attrs["value"];
      updatePeriodicCleanupDetailsInClient(profile, user, collected);
    }
    // Comes after all of the user's groups, and also runs when the record held no lock entry.
    updateLockChangesInClientWithUsername(user, profile);
  }
}

}  // namespace remote
