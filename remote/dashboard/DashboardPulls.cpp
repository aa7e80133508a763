/*
 * Carries the settings of an adopted computer over to the session's own user and profile. The
 * adoption details file on disk starts the work: it is read under a lock, the device is announced,
 * and one channel after another is pulled for the adopted profile and machine id. The functions in
 * pulls turn each reply into checked paths or records without touching the session, and the
 * functions after them write the set files or hand records to the persistent store. Backup sets
 * and settings also send a notice to the monitor. The details file is removed at the end, so a
 * later call finds nothing to do.
 */
#include "remote/dashboard/DashboardPulls.h"

#include <climits>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/xml/HVXMLParserController.h"
#include "foundation/settings/NBSupportFileManager.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "remote/session/ConnectedChannels.h"
#include "remote/dashboard/DashboardBrowsers.h"
#include "remote/store/PersistentStorageReadWrite.h"
#include "remote/store/StoreFiles.h"

namespace remote {

namespace {

using platform::Value;
namespace text = platform::text;

void remoteTrace(const std::string& line) { platform::trace(platform::TraceKind::Remote, line, true); }

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // An empty search string matches at every position, so the loop below would never end.
  // acceptedEntry depends on this return: for an entry that starts with "/", the label it asks to
  // remove is empty.
  if (from.empty()) return s;
  // The search resumes after the inserted text, so a replacement that contains the searched string
  // is not replaced again.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Splits on CRLF only; a lone CR or LF stays inside its line. There is always at least one
// element: "a\r\nb" gives "a" and "b", "a\r\n" gives "a" and "", and an empty string gives one
// empty line, so callers check for short or empty lines.
std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t at = s.find("\r\n"); at != std::string::npos; at = s.find("\r\n", from)) {
    out.push_back(s.substr(from, at - from));
    from = at + 2;
  }
  out.push_back(s.substr(from));
  return out;
}

// A profile without a known home yields an empty string. acceptedEntry and updateBackupset test
// for that before they build on it.
std::string homeOf(const ConnectedChannels& session) {
  return platform::hostpaths::homeForUser(session.profileName()).value_or("");
}

// The set files of the session's user at its profile ("" when the key has no value).
std::string setFile(const std::string& key, const std::string& home, const std::string& user) {
  const std::string pattern = HVLocalizedString(key);
  // Without a placeholder the pattern could not tell one user's file from another's, so it counts
  // as no path, and readSet and writeSet both stop at an empty path.
  if (pattern.find("%@") == std::string::npos) return {};
  // The pattern's shape decides the arguments: one that begins with "%@/" takes the home first and
  // the user second, any other takes the user alone.
  if (text::startsWith(pattern, "%@/")) return text::format(pattern, {home, user});
  return text::format(pattern, {user});
}

// A missing file, an unreadable one and one whose root is not an array all give an empty set, and
// elements that are not strings are dropped. The caller cannot tell these cases apart.
std::vector<std::string> readSet(const std::string& path) {
  std::vector<std::string> out;
  if (path.empty()) return out;
  if (std::optional<Value> v = platform::plist::readFile(path); v && v->isArray())
    for (const Value& e : v->asArray())
      if (e.isString()) out.push_back(e.asString());
  return out;
}

// Replaces the whole list at the path in one atomic write. False means that the path was empty,
// the list could not be serialized or the write failed.
bool writeSet(const std::string& path, const std::vector<std::string>& set) {
  if (path.empty()) return false;
  Value list = Value::array();
  for (const std::string& p : set) list.push_back(p);
  const std::optional<std::string> bytes = platform::plist::serialize(list);
  if (!bytes) return false;
  platform::safefile::WriteOptions options;
  options.mode = 0644;
  options.makeFolders = true;
  options.plainFileOnly = true;
  return platform::safefile::writeAtomically(path, *bytes, options);
}

// The monitor callback is optional; without one the change is applied but nobody is told.
void peerNotice(ConnectedChannels& session, const std::string& channelType, const std::string& profile) {
  const ConnectedChannels::Environment& env = session.environment();
  if (!env.sendToMonitor) return;
  env.sendToMonitor(Value::dictionary({{"type", "RemoteManage"},
                                       {"data", Value::dictionary({{"ChannelType", channelType},
                                                                   {"profile", profile},
                                                                   {"UserName", session.userName()}})}}),
                    100, session.profileName());
}

// Finds the first name="value" pair in the raw text, ignoring case and allowing blanks around the
// equals sign. The value needs at least one character, so an attribute written as "" gives no
// result, just like an absent one. The name becomes part of the expression unescaped, so it must
// be free of regex characters.
std::optional<std::string> quotedAttribute(const std::string& item, const char* name) {
  const std::regex pattern(std::string(name) + "\\s*=\\s*\"([^\"]+)\"", std::regex::icase);
  std::smatch m;
  if (!std::regex_search(item, m, pattern)) return std::nullopt;
  return m[1].str();
}

}  // namespace

namespace pulls {

std::string channelName(PullType type, const std::string& user, const std::string& mid, const std::string& profile) {
  switch (type) {
    case kOnlineSet: return channelnames::onlineBackupSet(user, mid, profile);
    case kLocalSet: return channelnames::localBackupSet(user, mid, profile);
    case kSettings: return channelnames::settings(user, mid, profile);
    case kSchedule: return channelnames::schedules(user, mid, profile);
  }
  // Reached only when the type holds a value outside the four cases.
  return {};
}

// Turns one received entry into an absolute path in the profile's home or on a mounted volume, or
// returns nothing. The order matters: label and backslashes go first, then "~" is expanded, then
// the path is standardized, and only that final form is tested and returned. With stripLabel and
// home "/Users/ann", "box7/Users/ann/Docs" loses "box7" and comes back as "/Users/ann/Docs".
std::optional<std::string> acceptedEntry(const std::string& entry, const std::string& home, bool stripLabel) {
  std::string path = entry;
  if (path.find('/') != std::string::npos) {
    if (stripLabel) {
      // The label is the text before the first slash.
      const std::string label = path.substr(0, path.find('/'));
      path = replaceAll(path, label, "");
    }
    path = replaceAll(path, "\\", "");
  }
  // realpath below reads a C string and would stop at a NUL byte, so it would judge a shorter path
  // than the one returned.
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  // "~" is the profile's home, never the daemon's.
  if (path == "~" || text::startsWith(path, "~/")) {
    // With no home, "~/Docs" would turn into "/Docs" at the root of the disk.
    if (home.empty()) return std::nullopt;
    path = home + path.substr(1);
  }
  if (path[0] != '/') return std::nullopt;
  path = text::standardizePath(path);
  // The home itself is an acceptable entry, but a volume's root is not; only something below it
  // is. An empty home or root is left out of the comparison.
  auto inside = [&](const std::string& p) {
    if (!home.empty() && text::isPathAtOrBelow(p, home)) return true;
    for (const std::string& root : platform::hostpaths::mediaRoots())
      if (!root.empty() && text::isPathAtOrBelow(p, root) && p != root) return true;
    return false;
  };
  if (!inside(path)) return std::nullopt;
  // A link must not carry an entry out of its root either.
  char resolved[PATH_MAX];
  // realpath fails for a path that does not exist on this computer, and such an entry is then
  // judged by its text alone. When it succeeds, the target must also be inside, but the path as
  // written is what gets returned.
  if (::realpath(path.c_str(), resolved) != nullptr && !inside(resolved)) return std::nullopt;
  return path;
}

// Reads either of two payload forms: a compressed JSON array of objects with a "path", or plain
// text with one path per CRLF line. Order and duplicates are kept, and a rejected entry is logged
// without stopping the rest.
std::vector<std::string> backupSetEntries(const std::string& payload, const std::string& home) {
  std::vector<std::string> out;
  auto take = [&](const std::string& raw, bool stripLabel) {
    if (raw.empty()) return;
    if (std::optional<std::string> p = acceptedEntry(raw, home, stripLabel)) {
      out.push_back(*p);
    } else {
      remoteTrace("Backup set entry outside the profile's home and volumes skipped: " + raw);
    }
  };
  const std::optional<std::string> json = HVUtility::decompressedStringFromString(payload);
  if (json && !json->empty()) {
    const std::optional<Value> list = platform::json::parse(*json);
    if (list && list->isArray())
      for (const Value& e : list->asArray()) {
        const std::string path = e["path"].toString();
        // An entry without "/" is kept as it came, so it is checked as it is.
        take(path, path.find('/') != std::string::npos);
      }
    // Once the payload has decompressed to some text it is never retried as plain lines, so JSON
    // that does not parse or is not an array gives an empty list.
    return out;
  }
  // Pairs of backslashes are removed from the whole payload before the split; single ones are left
  // for acceptedEntry, which removes them from entries that contain a slash.
  for (const std::string& line : splitLines(replaceAll(payload, "\\\\", ""))) take(line, true);
  return out;
}

// Works on the raw text because XML attribute normalization turns literal line breaks into spaces,
// and here CRLF separates the entries. Each kept line gets the separator in front, so "a1\r\nb0"
// becomes "\r\na1\r\nb0", with none at the end.
std::optional<std::string> getContent(const std::string& item) {
  const std::optional<std::string> value = quotedAttribute(item, "lst_partexclude");
  if (!value) return std::nullopt;
  std::string out;
  for (const std::string& line : splitLines(*value))
    if (!line.empty()) out += "\r\n" + line;
  return out;
}

std::optional<std::string> getContentFullExclude(const std::string& item) {
  return quotedAttribute(item, "lst_fullexclude");
}

// Cuts the payload at each "<item " and parses every piece by itself, so one piece that yields no
// item does not cost the others. The returned records name backup sets of the given profile, not
// of the adopted one.
std::vector<Value> scheduleRecords(const std::string& payload, const std::string& profile) {
  std::vector<Value> out;
  std::size_t from = 0;
  std::vector<std::string> pieces;
  for (std::size_t at = payload.find("<item "); at != std::string::npos; at = payload.find("<item ", from)) {
    pieces.push_back(payload.substr(from, at - from));
    // Skips the six characters of "<item ", which are put back in front of each piece before
    // parsing. The text before the first item becomes a piece as well and is passed over if it
    // yields no item.
    from = at + 6;
  }
  pieces.push_back(payload.substr(from));
  for (const std::string& piece : pieces) {
    HVXMLParserController parser("<item " + piece);
    parser.parseXML();
    if (parser.iTemArray().empty()) continue;
    Value e = parser.iTemArray().front();
    // An item with either of these fields is not tied to one backup set: its fields get the "_mac"
    // names and it is returned twice, once for the default set and once for the local one.
    if (e.contains("desknoti") || e.contains("misssch")) {
      if (e.contains("desknoti")) {
        e["desknoti_mac"] = e["desknoti"];
        e.erase("desknoti");
      }
      if (e.contains("misssch")) {
        e["misssch_mac"] = e["misssch"];
        e.erase("misssch");
      }
      e["bksetname"] = "Default BackupSet_" + profile;
      out.push_back(e);
      e["bksetname"] = "LocalBackupSet_" + profile;
      out.push_back(e);
    } else {
      const std::string name = e["bksetname"].toString();
      // Only the part before the first underscore survives: with profile "ann",
      // "LocalBackupSet_bob" becomes "LocalBackupSet_ann". A name without an underscore is kept
      // whole and gets the suffix.
      e["bksetname"] = name.substr(0, name.find('_')) + "_" + profile;
      out.push_back(e);
    }
  }
  return out;
}

// Combines the first item of the payload with this machine's own exclusions in mine. A payload
// without an item gives no result. The partial list is returned only if the payload had one, while
// the full list is always set, even if empty.
std::optional<Value> mergedSettings(const std::string& payload, const Value& mine) {
  HVXMLParserController parser(payload);
  parser.parseXML();
  if (parser.iTemArray().empty()) return std::nullopt;
  Value d = parser.iTemArray().front();
  // Both flags are taken before the fields are erased or rewritten below; asked later, the partial
  // field would always seem absent.
  const bool hadPartial = d.contains("lst_partexclude");
  const bool hadFull = d.contains("lst_fullexclude");
  // The adopted computer's name is its own.
  d.erase("txt_mpc");
  d.erase("lst_partexclude");
  // Exclusion lines end in a single digit, so any nonzero flag is reduced to "1".
  auto flagOf = [](const Value& v) { return v.toInt() != 0 ? std::string("1") : std::string("0"); };
  if (hadPartial) {
    const std::string app = HVLocalizedString("ApplicationName");
    const std::set<std::string> special = {app + "Local", app + "forMac", app + "-Sync", app + " Downloads",
                                           "Cloud-Drive", ".previous"};
    std::string local;
    // This machine's entries come first, one per line with the flag as last character. A folder
    // "/a/b" with flag 1 becomes "/a/b/1", a name "x.tmp" with flag 0 becomes "x.tmp0", and the
    // special folder names get no slash.
    for (const auto& [key, flag] : mine["Partial File Exclusion"].asDictionary()) {
      if (key.empty()) continue;
      const bool folder = platform::fileio::isDirectory(key);
      if (folder && special.count(key)) {
        local += key + flagOf(flag) + "\r\n";
      } else if (folder) {
        local += key + "/" + flagOf(flag) + "\r\n";
      } else {
        std::string k = key;
        if (!k.empty() && k.back() == '\\') k.pop_back();
        local += k + flagOf(flag) + "\r\n";
      }
    }
    d["lst_partexclude"] = local + pulls::getContent(payload).value_or("");
  }
  // Replaces the parsed value with the raw one, in which the CRLF separators that the split below
  // needs are still present.
  if (hadFull) d["lst_fullexclude"] = pulls::getContentFullExclude(payload).value_or("");
  std::string full;
  const std::string fullList = d["lst_fullexclude"].toString();
  // A list of "0" is treated as no list at all.
  if (fullList != "0" && !fullList.empty()) {
    for (const std::string& line : splitLines(fullList)) {
      // A usable line has at least one character of path and the flag after it.
      if (line.size() < 2) continue;
      // The flag and then a closing slash are cut off for the lookup only: "/a/b/1" is looked up
      // as "/a/b", but the line is kept in its full form. Paths found among the default exclusions
      // are dropped, and this machine's own defaults are appended after the loop.
      std::string path = line.substr(0, line.size() - 1);
      if (!path.empty() && path.back() == '/') path.pop_back();
      if (!checkForDefaultExcludeContainsObject(path)) full += line + "\r\n";
    }
  }
  for (const auto& [key, flag] : mine["User Profile Default Exclusion"].asDictionary()) {
    if (key.empty()) continue;
    full += key + (platform::fileio::isDirectory(key) ? "/" : "") + flagOf(flag) + "\r\n";
  }
  d["lst_fullexclude"] = full;
  return d;
}

}  // namespace pulls

void pushDeviceInfoAndPullAllSettingsOnBucketAdoption(ConnectedChannels& session) {
  // A session's start and a sign-in may both come here: one announces and pulls, the other then
  // finds the file gone.
  static std::mutex adoptionMutex;
  // Declared before the thread and its joiner, so it is released after them: a second caller waits
  // until the notice has finished and the file has been dealt with.
  std::lock_guard<std::mutex> adoption(adoptionMutex);
  const std::string home = homeOf(session);
  const std::string path = setFile("RemoteManageAdoptDetails", home, session.userName());
  if (path.empty() || !platform::fileio::exists(path)) return;
  const storefiles::PlistRead read = storefiles::readDictionary(path);
  if (read.state == storefiles::Read::Missing) return;
  // A file that cannot be read counts as empty: nothing to announce or pull, and it still goes.
  if (read.state != storefiles::Read::Ok)
    remoteTrace(text::format("RemoteManageAdoptDetails file cannot be read, taken as empty \t\t\tUser: %@ Profile: %@",
                             {session.userName(), session.profileName()}));
  const std::optional<Value> details = read.state == storefiles::Read::Ok ? read.value : Value::dictionary();
  const bool polling = session.shouldFollowPollingFlow();
  // The websocket flow's notice runs beside the pull; the step ends only after it, so no thread outlives it.
  // The notice names the device: an unreadable file names none.
  std::thread notice;
  if (read.state != storefiles::Read::Ok) {
    remoteTrace("Device info push skipped: the adoption details name no device");
  } else if (polling) {
    session.browsers().pushDeviceInfoOnMachineAdopt(*details);
  } else {
    // The details are copied into the thread, while the session is held by reference, which is
    // valid because the thread is joined before this function returns.
    notice = std::thread([&session, d = *details] { session.pushDeviceInfoViaWebsocketOnMachineAdopt(d); });
  }
  // Joins on every way out, including the early return and an exception. It must be declared after
  // notice so that it is destroyed first, since destroying a thread that is still joinable ends
  // the process. In the polling flow no thread was started and there is nothing to join.
  struct Join {
    std::thread& t;
    ~Join() { if (t.joinable()) t.join(); }
  } join{notice};
  // The skip flag stops only the pull; by now the device has been announced or its notice started.
  if ((*details)["isPropogationSkip"].toInt() != 0) {
    remoteTrace("Adopt machine setting skipped.");
    platform::safefile::removeFile(path);
    return;
  }
  const std::string profile = (*details)["Profile"].toString();
  const std::string mid = (*details)["uid"].toString();
  // Both values are needed to name a channel, so without either one no pull is made.
  if (!profile.empty() && !mid.empty()) {
    if (polling) pullAllSettingsOnBucketAdoptionForProfile(session, profile, mid);
    else session.pullAllSettingsOnBucketAdoptionForProfileFromDB(profile, mid);
  }
  if (!session.stopOperation()) session.rebuildIndexMirrorsAfterAdoption();
  platform::safefile::removeFile(path);
  remoteTrace(text::format("RemoteManageAdoptDetails file removed for  \t\t\tUser: %@ Profile: %@",
                           {session.userName(), session.profileName()}));
}

void pullAllSettingsOnBucketAdoptionForProfile(ConnectedChannels& session, const std::string& adoptedProfile,
                                               const std::string& machineId) {
  remoteTrace(text::format("Pull AllSettingsOnBucketAdoption started for User:%@  : Profile  %@",
                           {session.userName(), adoptedProfile}));
  for (pulls::PullType type : {pulls::kOnlineSet, pulls::kLocalSet, pulls::kSchedule, pulls::kSettings}) {
    // A stop request is noticed only between channels; a pull already under way is finished and
    // applied.
    if (session.stopOperation()) return;
    const std::string name = pulls::channelName(type, session.userName(), machineId, adoptedProfile);
    // The channel name contains user and profile names, so it is escaped before it goes into the
    // query. The body is rebuilt for each channel and so uses the session's current server time.
    const std::string body = "?cname=" + NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(name) +
                             "&ps=1&st=" + session.serverTime();
    const TransportResult r =
        session.transport().httpsCall(channelURL(session.serverIP(), session.portNo(), Endpoint::Sub), body);
    if (r.error)
      remoteTrace(text::format("Error (https)code : %ld  while pulling profile specific settings on adopt bucket for "
                               "User: %@ Profile: %@ channel Type=%d",
                               {std::to_string(r.error->code), session.userName(), session.profileName(),
                                std::to_string(static_cast<int>(type))}));
    const std::string content = r.reply ? r.reply->decodedPayload() : std::string();
    // No reply and a reply without content are handled alike: the reason is logged and the next
    // channel is still tried.
    if (content.empty()) {
      if (r.reply && r.reply->is(ReplyType::AuthenticationFailed)) {
        remoteTrace("Authentication failed while pulling the adopted computer's settings");
        // The next channel's request reads the server time again and so uses the value left by
        // this reset.
        session.resetServerTime();
      } else {
        remoteTrace(text::format("pullDetailsForChannelName channel type %d UserName %@ data received %@",
                                 {std::to_string(static_cast<int>(type)), session.userName(),
                                  r.reply ? platform::json::serialize(r.reply->dictionary()) : std::string()}));
      }
      continue;
    }
    remoteTrace("pull setting in adopt contentFromServer received");
    switch (type) {
      case pulls::kOnlineSet: backupsetChanged(session, content, "OnlineBackupSet"); break;
      case pulls::kLocalSet: backupsetChanged(session, content, "LocalBackupSet"); break;
      case pulls::kSettings: settingsChanged(session, content); break;
      case pulls::kSchedule: schedulerChanged(session, content); break;
    }
  }
}

void backupsetChanged(ConnectedChannels& session, const std::string& payload, const std::string& kind) {
  // The entries are checked against the home of the session's profile, not that of the adopted
  // one.
  updateBackupset(session, pulls::backupSetEntries(payload, homeOf(session)), kind);
}

void updateBackupset(ConnectedChannels& session, const std::vector<std::string>& paths, const std::string& kind) {
  const std::string home = homeOf(session);
  const std::string user = session.userName();
  // The user name is inserted into the file paths below, so it must be a single path component.
  if (home.empty() || !text::isSafePathComponent(user)) return;
  const bool online = kind == "OnlineBackupSet";
  const std::string file = setFile(online ? "BackupsetPath" : "LocalBackupsetPath", home, user);
  // The stored set is read before the write, because the received paths are filtered together with
  // what the file already holds.
  const std::vector<std::string> set = filterBackupset(readSet(file), paths);
  bool written = writeSet(file, set);
  if (!online) {
    const std::string temp = setFile("TempLocalBackupsetPath", home, user);
    if (!temp.empty()) {
      platform::fileio::createDirectories(text::deletingLastPathComponent(temp), 0755);
      // The call stands before the && so that the temporary copy is written even when the main
      // file failed; the result is true only if both succeeded.
      written = writeSet(temp, set) && written;
    }
  }
  remoteTrace(text::format("%@ of the adopted computer %@ \t\t\tUser: %@ Profile: %@",
                           {kind, written ? "applied" : "could not be written", user, session.profileName()}));
  const int kindOfUser = session.typeOfUser();
  // Only the online set, and only user types 1 and 2, feed the dedup store.
  const bool dedup = online && (kindOfUser == 1 || kindOfUser == 2);
  if (dedup) saveDedupBackupsetData(session, set);
  peerNotice(session, kind, HVUtility::currentConsoleUserName().value_or(session.profileName()));
  // Runs after the sizes were handed to the store, so a listener that looks there comes after that
  // step.
  if (dedup && session.environment().dedupBackupSetChanged)
    session.environment().dedupBackupSetChanged(user, session.profileName());
}

void settingsChanged(ConnectedChannels& session, const std::string& payload) {
  // This machine's own exclusions of the user (the application's user defaults).
  NBSupportFileManager files;
  files.setNuberoUserName(session.userName());
  files.setProfileName(session.profileName());
  // A defaults file that cannot be read is replaced by an empty value.
  const Value defaults = platform::plist::readFile(files.pathForApplicationFile(0)).value_or(Value());
  const std::optional<Value> d = pulls::mergedSettings(payload, defaults[session.userName()]);
  // A payload without an item changes nothing and sends no notice.
  if (!d) return;
  updateSettingsInClient(session, *d);
  peerNotice(session, "Settings", session.profileName());
}

void schedulerChanged(ConnectedChannels& session, const std::string& payload) {
  // The callee expects an array, so each record is wrapped in one of its own. An item that applies
  // to both backup sets arrives here as two records.
  for (const Value& record : pulls::scheduleRecords(payload, session.profileName()))
    updateSchedulerDetailsInClient(session, Value::array({record}));
}

// The settings store applies the records to the files the daemon, the scheduler and the backups
// read; the pulls have made them the session's own user and profile.
void updateSettingsInClient(ConnectedChannels& session, const Value& settings) {
  remoteTrace(text::format("Settings of the adopted computer applied (%@ fields) \t\t\tUser: %@ Profile: %@",
                           {std::to_string(settings.size()), session.userName(), session.profileName()}));
  // The store takes the profile before the user; both are plain arguments, so swapping them may go
  // unnoticed. The schedule and dedup calls below use the same order.
  persistentStorageReadWrite::persistenceInstance().updateSettingsInClient(session.profileName(), session.userName(),
                                                                           settings);
}

void updateSchedulerDetailsInClient(ConnectedChannels& session, const Value& records) {
  // A refused record is logged with its backup set name and the remaining ones are still applied.
  for (const Value& record : records.asArray()) {
    const bool applied = persistentStorageReadWrite::persistenceInstance().updateSchedulerDetailsInClient(
        session.profileName(), session.userName(), record);
    remoteTrace(text::format("Schedule of the adopted computer (%@) %@ \t\t\tUser: %@ Profile: %@",
                             {record["bksetname"].toString(), applied ? "applied" : "refused", session.userName(),
                              session.profileName()}));
  }
}

// Called by updateBackupset with the filtered set, that is, the list written to the set file and
// not the raw received paths.
void saveDedupBackupsetData(ConnectedChannels& session, const std::vector<std::string>& set) {
  remoteTrace(text::format("Backup set of %@ entries for the dedup store \t\t\tUser: %@ Profile: %@",
                           {std::to_string(set.size()), session.userName(), session.profileName()}));
  persistentStorageReadWrite::persistenceInstance().saveDedupBackupsetSizes(set, session.profileName(),
                                                                           session.userName());
}

}  // namespace remote
