// Backup sets from the dashboard: set texts and path lists merged into the set folder's
// reference and size files, and the partial-name exclusions.
//
// Every path that enters a set is checked where it enters, by the rule of the account's own set:
// once made canonical (links resolved), the profile's account must be able to read it. Anything
// else (a root-only folder, another account's private home, "..", a macro or link that leads
// there) is left out, named in the trace and sent back to the dashboard as a failure.

#include <fcntl.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <unistd.h>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "platform/AccountRights.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/HostPaths.h"
#include "platform/Text.h"
#include "remote/store/PersistentStorageReadWrite.h"
#include "remote/store/StoreFiles.h"

namespace remote {

namespace text = platform::text;
using platform::Value;
using storefiles::remoteTrace;

namespace {

// The local set's sizes, with the "New" size file brought to the set's paths: up to three
// attempts, a second apart, since a size run of the daemon may be rewriting the same files. An
// attempt succeeds when every write it needed succeeded.
bool saveLocalSetSizes(const std::string& sizesFile, const std::string& newSizesFile, const Value& sizes) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    if (!storefiles::writeOwnerOnly(sizesFile, sizes)) continue;
    const Value old = storefiles::dictionaryOrEmpty(newSizesFile);
    Value updated = Value::dictionary();
    for (const auto& [path, value] : old.asDictionary())
      if (sizes.contains(path)) updated[path] = value;
    for (const auto& [path, value] : sizes.asDictionary())
      if (!updated.contains(path)) updated[path] = value;
    if (updated == old || storefiles::writeOwnerOnly(newSizesFile, updated)) return true;
  }
  storefiles::remoteTrace("Local backup set size files not written after three attempts: " + sizesFile);
  return false;
}


bool isOnline(const std::string& type) { return type == "OnlineBackupSet"; }

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) s.replace(i, from.size(), to);
  return s;
}

bool hasDotDot(const std::string& path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

// The canonical form of `path`: the longest existing prefix with its links resolved, the rest
// appended as it stands.
std::string canonical(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  return ec ? std::string() : p.string();
}

// The flag-file path of a key-table value: a leading "%@" is the profile's home, else the profile.
std::string profileFile(const std::string& value, const std::string& profile, const std::string& user) {
  if (text::startsWith(value, "%@")) {
    const auto home = persistentStorageReadWrite::homeOf(profile);
    return home ? text::standardizePath(text::format(value, {*home, user})) : std::string();
  }
  return text::standardizePath(text::format(value, {profile}));
}

bool isFolder(const std::string& path) { return platform::fileio::isDirectory(path); }

}  // namespace

std::string persistentStorageReadWrite::backupSetSizeFile(bool online, bool detailed, const std::string& profile,
                                                          const std::string& user) {
  if (!text::isSafePathComponent(user)) return {};
  const char* key = detailed ? (online ? "NewOnlineBackupsetSizePath" : "NewLocalBackupsetSizePath")
                             : (online ? "BackupsetSizePath" : "LocalBackupsetSizePath");
  return profileFile(HVLocalizedString(key), profile, user);
}

std::string persistentStorageReadWrite::dedupBackupSetFile(bool order, const std::string& profile,
                                                           const std::string& user) {
  if (!text::isSafePathComponent(user)) return {};
  return profileFile(HVLocalizedString(order ? "DedupBackupsetOrder" : "DedupBackupsetSize"), profile, user);
}

bool persistentStorageReadWrite::isQarnUser(const std::string& user) {
  if (!text::isSafePathComponent(user)) return false;
  return platform::fileio::exists(text::standardizePath(text::format(HVLocalizedString("QarnUserDetails"), {user})));
}

std::string persistentStorageReadWrite::addCurrentVolumePathComponent(const std::string& path) {
  return path == "//" ? "/" : path;
}

Value persistentStorageReadWrite::getBackupSetSizeDetailsForBackupType(const std::string& type,
                                                                       const std::string& profile,
                                                                       const std::string& user,
                                                                       bool shouldHandleCurrentVolumePath) {
  Value entries = Value::array();
  const auto folder = setFolder(profile, user);
  if (!folder) return entries;
  const int kind = delegate()->typeOfUser(user);
  const bool dedup = isOnline(type) && (kind == 1 || kind == 2);
  const std::string path =
      dedup ? dedupBackupSetFile(false, profile, user) : backupSetSizeFile(isOnline(type), true, profile, user);
  const Value sizes = storefiles::dictionaryOrEmpty(path);
  for (const auto& [p, entry] : sizes.asDictionary()) {
    std::string shown = p + (isFolder(p) ? "/" : "");
    if (shouldHandleCurrentVolumePath) shown = addCurrentVolumePathComponent(shown);
    std::string size, count;
    const bool exists = platform::fileio::exists(p);
    if (dedup) {
      if (!exists) {
        size = count = entry["IsFile"].toString() == "0" ? "Folder is missing" : "File is missing";
      } else {
        size = entry.contains("fileSize") ? entry["fileSize"].toString() : "scanning";
        count = entry.contains("fileCount") ? entry["fileCount"].toString() : "scanning";
      }
    } else if (entry.isString()) {
      if (!exists) size = count = "File/Folder is missing";
      else size = entry.asString() == "--" ? "" : entry.asString();
    } else if (entry.isDictionary()) {
      // What a size run measured: its byte size and file count.
      if (!exists) size = count = "File/Folder is missing";
      else {
        size = entry["fileSize"].toString();
        count = entry["fileCount"].toString();
      }
    }
    entries.push_back(Value::dictionary({{"path", shown}, {"size", size}, {"count", count}}));
  }
  return entries;
}

persistentStorageReadWrite::Strings persistentStorageReadWrite::getDefaultPartialExclude() {
  const std::string app = HVLocalizedString("ApplicationName");
  return {app + "Local", app + "forMac", app + "-Sync", app + " Downloads", "Backups.backupdb", "Cloud-Drive", ".previous"};
}

bool persistentStorageReadWrite::isPartOfDefaultBackupSet(const std::string& setNameLower, const std::string& path) {
  static const std::set<std::string> online = {"Desktop", "Documents", "Pictures", "Library", "Library/Mail", "Music"};
  static const std::set<std::string> local = {"Desktop", "Documents", "Pictures", "Music", "Library"};
  if (setNameLower == "defaultbackupset") return online.count(path) > 0;
  if (setNameLower == "localbackupset") return local.count(path) > 0;
  return false;
}

std::optional<std::string> persistentStorageReadWrite::macroDefinedForPath(const std::string& path,
                                                                           const std::string& profile) {
  if (path.empty()) return path;
  const std::string first = path.substr(0, path.find('/', path.front() == '/' ? 1 : 0));
  if (first.find(':') == std::string::npos) return path;
  const auto home = homeOf(profile);
  if (!home) return std::nullopt;
  return *home + "/" + replaceAll(path, ":", "");
}

std::optional<std::string> persistentStorageReadWrite::confinedBackupsetPath(const std::string& path,
                                                                             const std::string& profile) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos || hasDotDot(path)) return std::nullopt;
  if (!homeOf(profile)) return std::nullopt;
  const std::string real = canonical(path);
  if (real.empty()) return std::nullopt;
  // The same rule as the account's own set: what the account may read (a folder: also enter),
  // asked of the kernel as the account. A path not there yet waits for the walk, which asks again,
  // when the account may look into the folder it would be made in.
  const auto rights = platform::accountRightsOf(profile);
  if (!rights) return std::nullopt;
  if (!rights->isRoot()) {
    std::string at = real;
    while (!platform::fileio::exists(at) && at != "/") at = text::deletingLastPathComponent(at);
    const int mode = at != real ? X_OK : isFolder(real) ? R_OK | X_OK : R_OK;
    if (!platform::accountMayAccess(*rights, AT_FDCWD, at.c_str(), mode)) return std::nullopt;
  }
  return text::standardizePath(path);
}

void persistentStorageReadWrite::reportRefusedBackupsetPaths(const Strings& refused, const std::string& type,
                                                             const std::string& profile, const std::string& user) {
  if (refused.empty()) return;
  remoteTrace(text::format("Backup set %@ change refused for %@ paths User: %@ Profile: %@",
                           {type, std::to_string(refused.size()), user, profile}));
  delegate()->backupSetPathsRefused(user, profile, type, refused);
}

Value persistentStorageReadWrite::backupsetDictionaryFromText(const std::string& textIn, const std::string& type,
                                                              const std::string& profile, bool isAdmin,
                                                              Strings* refused) {
  HVUtility::updateListOfNetworkDevices();
  std::string t = replaceAll(textIn, "\\\\", "\\");
  t = replaceAll(t, "\\n", "\n");
  if (isAdmin) {
    if (t.find("\\1 ") != std::string::npos || t.find("\\0 ") != std::string::npos) {
      t = replaceAll(t, "\\1 ", "\\1");
      t = replaceAll(t, "\\0 ", "\\0");
    }
    if (t.find('\n') == std::string::npos) {
      t = replaceAll(t, "\\1", "\\1\n");
      t = replaceAll(t, "\\0", "\\0\n");
    }
  }
  const auto home = homeOf(profile);
  static const std::set<std::string> defaultsOnline = {"Documents", "Desktop", "Pictures", "Music", "Library", "Library/Mail"};
  static const std::set<std::string> defaultsLocal = {"Documents", "Desktop", "Pictures", "Music"};
  Value flags = Value::dictionary();
  std::size_t start = 0;
  while (start < t.size()) {
    const std::size_t end = std::min(t.find('\n', start), t.size());
    const std::string line = t.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const std::size_t slash = line.find('\\');
    std::string path = slash == std::string::npos ? line.substr(0, line.size() - 1) : line.substr(0, slash);
    const std::string flag(1, line.back());
    const auto& defaults = isOnline(type) ? defaultsOnline : defaultsLocal;
    std::optional<std::string> resolved = path;
    if (defaults.count(path) && home) resolved = text::standardizePath(*home + "/" + path);
    else if (!path.empty() && path.substr(0, path.find('/')).find(':') != std::string::npos) resolved = macroDefinedForPath(path, profile);
    if (resolved && !resolved->empty() && resolved->front() != '/') resolved = "/" + *resolved;
    if (isOnline(type) && resolved && HVUtility::IsNetworkDrive(*resolved)) continue;
    const std::optional<std::string> confined = resolved ? confinedBackupsetPath(*resolved, profile) : std::nullopt;
    if (!confined) {
      // Taking a path out of the set needs no right to it; adding one does.
      if (flag == "0" && resolved && !resolved->empty() && resolved->front() == '/' && !hasDotDot(*resolved)) {
        flags[text::standardizePath(*resolved)] = flag;
        continue;
      }
      remoteTrace(text::format("Backup set path refused for profile %@: %@", {profile, path}));
      if (refused) refused->push_back(path);
      continue;
    }
    flags[*confined] = flag;
  }
  return flags;
}

persistentStorageReadWrite::Strings persistentStorageReadWrite::addToBackupset(const Value& flags,
                                                                               const Strings& existing) {
  const std::string app = HVLocalizedString("ApplicationName");
  const std::set<std::string> fileLike = {"Users", "System", "Applications", "HalvernLocal", app + "Local", "Library",
                                          "Operation", "public"};
  Strings result = existing;
  const auto childOf = [&](const std::string& path) {
    return std::any_of(result.begin(), result.end(), [&](const std::string& e) {
      const std::string prefix = text::standardizePath(e) + "/";
      return path.compare(0, prefix.size(), prefix) == 0;
    });
  };
  for (const auto& [path, flag] : flags.asDictionary()) {  // ascending keys
    if (flag.toInt() == 0) {
      result.erase(std::remove(result.begin(), result.end(), path), result.end());
      continue;
    }
    if (std::find(existing.begin(), existing.end(), path) != existing.end()) continue;
    if (!isFolder(path) || fileLike.count(text::lastPathComponent(path))) {
      if (!childOf(path)) result.push_back(path);
      continue;
    }
    const std::string prefix = text::standardizePath(path) + "/";
    const auto below = [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; };
    if (std::any_of(result.begin(), result.end(), below)) {
      result.erase(std::remove_if(result.begin(), result.end(), below), result.end());
      result.push_back(path);
    } else if (!childOf(path)) {
      result.push_back(path);
    }
  }
  Strings distinct;
  std::set<std::string> seen;
  for (const std::string& p : result)
    if (seen.insert(p).second) distinct.push_back(p);
  return distinct;
}

std::string persistentStorageReadWrite::backupsetReferenceFile(bool online, const std::string& profile,
                                                               const std::string& user) {
  if (!text::isSafePathComponent(user)) return {};
  return profileFile(HVLocalizedString(online ? "BackupsetPath" : "LocalBackupsetPath"), profile, user);
}

std::string persistentStorageReadWrite::tempLocalBackupsetReferenceFile(const std::string& user) {
  if (!text::isSafePathComponent(user)) return {};
  return text::standardizePath(text::format(HVLocalizedString("TempLocalBackupsetPath"), {user}));
}

persistentStorageReadWrite::Strings persistentStorageReadWrite::backupsetPaths(const std::string& type,
                                                                               const std::string& profile,
                                                                               const std::string& user) {
  const auto folder = setFolder(profile, user);
  if (!folder) return {};
  Strings out;
  const Value paths = storefiles::arrayOrEmpty(backupsetReferenceFile(isOnline(type), profile, user));
  for (const Value& v : paths.asArray())
    if (v.isString()) out.push_back(v.asString());
  return out;
}

namespace {
Value toArray(const persistentStorageReadWrite::Strings& paths) {
  Value a = Value::array();
  for (const auto& p : paths) a.push_back(p);
  return a;
}

// Order, size records and size values of an online set.
void saveDedupBackupsetData(const persistentStorageReadWrite::Strings& paths, const std::string& profile,
                            const std::string& user) {
  const std::string orderPath = persistentStorageReadWrite::dedupBackupSetFile(true, profile, user);
  const std::string recordPath = persistentStorageReadWrite::dedupBackupSetFile(false, profile, user);
  if (orderPath.empty() || recordPath.empty()) return;
  const Value oldRecords = storefiles::dictionaryOrEmpty(recordPath);
  const std::string valuePath = profileFile(HVLocalizedString("BackupsetSizePath"), profile, user);
  const Value oldValues = storefiles::dictionaryOrEmpty(valuePath);
  const auto volumes = HVUtility::listMountedVolumesPaths();
  std::vector<std::string> groups[3];
  for (const std::string& p : paths) {
    const bool folderPath = isFolder(p);
    const bool volume = folderPath && (p == "/" || std::find(volumes.begin(), volumes.end(), p) != volumes.end());
    groups[volume ? 0 : folderPath ? 1 : 2].push_back(p);
  }
  Value order = Value::dictionary(), records = Value::dictionary(), values = Value::dictionary();
  std::int64_t n = 0;
  for (auto& g : groups) {
    std::sort(g.begin(), g.end(), [](const std::string& a, const std::string& b) {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                          [](char x, char y) { return std::tolower(x) < std::tolower(y); });
    });
    for (const std::string& p : g) {
      order[p] = std::to_string(n++);
      if (oldRecords.contains(p)) records[p] = oldRecords[p];
      else if (platform::fileio::exists(p)) records[p] = Value::dictionary({{"IsFile", isFolder(p) ? "0" : "1"}});
      else records[p] = Value::dictionary();
      values[p] = std::to_string(static_cast<std::uint64_t>(std::max<std::int64_t>(0, oldValues[p].toInt())));
    }
  }
  storefiles::writeOwnerOnly(orderPath, order);
  if (!valuePath.empty()) storefiles::writeOwnerOnly(valuePath, values);
  storefiles::writeOwnerOnly(recordPath, records);
}

// The running local backup's copy lies in the daemon's own folder, not in the home.
void writeTempLocalSet(const std::string& user, const Value& set) {
  const std::string path = persistentStorageReadWrite::tempLocalBackupsetReferenceFile(user);
  if (path.empty()) return;
  platform::fileio::createDirectories(text::deletingLastPathComponent(path), 0755);
  storefiles::writeOwnerOnly(path, set);
}

void writeSizeFlag(bool online, const std::string& profile, const std::string& user) {
  const std::string flag = profileFile(HVLocalizedString(online ? "BackupsetSizeFlagPath" : "LocalBackupsetSizeFlagPath"), profile, user);
  if (!flag.empty()) storefiles::writeOwnerOnlyText(flag, user);
}

std::string volumeUsed(const std::string& p) {
  struct statvfs s {};
  if (::statvfs(p.c_str(), &s) != 0) return "0";
  return std::to_string(static_cast<unsigned long long>(s.f_blocks - s.f_bfree) * s.f_frsize);
}
}  // namespace

void persistentStorageReadWrite::saveDedupBackupsetSizes(const Strings& paths, const std::string& profile,
                                                         const std::string& user) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (setFolder(profile, user)) saveDedupBackupsetData(paths, profile, user);
}

bool persistentStorageReadWrite::updateBackupsetFromPropagation(const std::string& textIn, const std::string& type,
                                                                const std::string& profile, const std::string& user,
                                                                bool isAdmin) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const auto folder = setFolder(profile, user);
  if (!folder) return false;
  Strings refused;
  const Value flags = backupsetDictionaryFromText(textIn, type, profile, isAdmin, &refused);
  const bool online = isOnline(type);
  const Strings existing = backupsetPaths(type, profile, user);
  if (isAdmin) remoteTrace(text::format("BackupsertReceived %@ existing %@ ", {platform::json::serialize(flags),
                                                                               platform::json::serialize(toArray(existing))}));
  const Strings merged = addToBackupset(flags, existing);
  if (!online) writeTempLocalSet(user, toArray(merged));
  storefiles::writeOwnerOnly(backupsetReferenceFile(online, profile, user), toArray(merged));
  if (online) saveDedupBackupsetData(merged, profile, user);
  const int kind = delegate()->typeOfUser(user);
  const bool dedupOnline = online && (kind == 1 || kind == 2);
  if (!dedupOnline) {
    Value sizes = Value::dictionary();
    for (const auto& p : merged) sizes[p] = "--";
    storefiles::writeOwnerOnly(backupSetSizeFile(online, false, profile, user), sizes);
    storefiles::writeOwnerOnly(backupSetSizeFile(online, true, profile, user), sizes);
    writeSizeFlag(online, profile, user);
  } else {
    if (!isAdmin) {
      delegate()->updateCacheDBSkip(user, profile);
      delegate()->cdpChangeBackupSetArray(user);
    }
    delegate()->stopBackupAndRestartEnumerationAndBackupWithDetails(
        Value::dictionary({{"userName", user}, {"profileName", profile}, {"cancelType", 5}}));
  }
  // Once the set is saved: what the dashboard learns of the refusal holds what was kept.
  reportRefusedBackupsetPaths(refused, type, profile, user);
  return true;
}

bool persistentStorageReadWrite::updateBackupset(const Strings& pathsIn, const std::string& type,
                                                 const std::string& profile, const std::string& user,
                                                 Strings* refused) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const auto folder = setFolder(profile, user);
  if (!folder) return false;
  remoteTrace(text::format("Backupset channel Update BackupSet. \t\t\t User: %@ Profile: %@", {user, profile}));
  Strings paths, refusedHere;
  for (const std::string& p : pathsIn) {
    if (auto c = confinedBackupsetPath(p, profile)) {
      paths.push_back(*c);
    } else {
      remoteTrace(text::format("Backup set path refused for profile %@: %@", {profile, p}));
      refusedHere.push_back(p);
    }
  }
  if (refused) refused->insert(refused->end(), refusedHere.begin(), refusedHere.end());
  const bool online = isOnline(type);
  const std::string first = backupSetSizeFile(online, false, profile, user);
  const std::string second = backupSetSizeFile(online, true, profile, user);
  const Value existingSizes = storefiles::dictionaryOrEmpty(first);
  delegate()->stopBackgroundSizeCalculator(online);
  if (online) {
    saveDedupBackupsetData(paths, profile, user);
  } else {
    // Local set sizes: volumes get their used space, other paths keep theirs or "--".
    const auto volumes = HVUtility::listMountedVolumesPaths();
    Value sizes = Value::dictionary();
    for (const auto& p : paths) {
      const bool volume = isFolder(p) && (p == "/" || std::find(volumes.begin(), volumes.end(), p) != volumes.end());
      sizes[p] = volume ? Value(volumeUsed(p)) : existingSizes.contains(p) ? existingSizes[p] : Value("--");
    }
    saveLocalSetSizes(first, second, sizes);
  }
  const int kind = delegate()->typeOfUser(user);
  const bool dedupOnline = online && (kind == 1 || kind == 2);
  if (!dedupOnline) {
    Value a = storefiles::dictionaryOrEmpty(first), b = storefiles::dictionaryOrEmpty(second);
    bool added = false;
    for (const auto& p : paths) {
      if (existingSizes.size() && existingSizes.contains(p)) continue;
      // A new path waits for its size in both, over the value the online set's records gave it.
      a[p] = "--";
      b[p] = "--";
      added = true;
    }
    Value trimmed = Value::dictionary();
    for (const auto& [k, v] : b.asDictionary())
      if (std::find(paths.begin(), paths.end(), k) != paths.end()) trimmed[k] = v;
    storefiles::writeOwnerOnly(first, a);
    storefiles::writeOwnerOnly(second, trimmed);
    if (added || !online) writeSizeFlag(online, profile, user);
  }
  if (!online) writeTempLocalSet(user, toArray(paths));
  storefiles::writeOwnerOnly(backupsetReferenceFile(online, profile, user), toArray(paths));
  delegate()->sendTCPToClientSpecifiedProfileWithData(
      Value::dictionary({{"type", "RemoteManage"},
                         {"data", Value::dictionary({{"ChannelType", type}, {"profile", profile}, {"UserName", user}})}}),
      100, profile, user);
  if (dedupOnline) {
    delegate()->updateCacheDBSkip(user, profile);
    delegate()->cdpChangeBackupSetArray(user);
    delegate()->stopBackupAndRestartEnumerationAndBackupWithDetails(
        Value::dictionary({{"userName", user}, {"profileName", profile}, {"cancelType", 5}}));
  }
  // Once the set is saved: what the dashboard learns of the refusal holds what was kept.
  reportRefusedBackupsetPaths(refusedHere, type, profile, user);
  return refusedHere.empty();
}

void persistentStorageReadWrite::updatePartialExcludefromPropagation(const std::string& textIn,
                                                                     const std::string& profile,
                                                                     const std::string& user) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const auto path = appDefaultSettingsPath(profile);
  if (!path || !platform::fileio::exists(*path)) return;
  Value file = storefiles::dictionaryOrEmpty(*path);
  Value record = std::as_const(file)[user].isDictionary() ? std::as_const(file)[user] : Value::dictionary();
  const Value stored = record["Partial File Exclusion"];
  Value kept = Value::dictionary();
  for (const std::string& d : getDefaultPartialExclude())
    if (stored.contains(d)) kept[d] = stored[d];
  std::string t = replaceAll(replaceAll(textIn, "\\n", "\n"), "\\", "");
  Value list = Value::dictionary();
  std::size_t start = 0;
  while (start < t.size()) {
    const std::size_t end = std::min(t.find('\n', start), t.size());
    std::string line = t.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || (line.back() != '1' && line.back() != '0')) continue;
    const std::string name = line.substr(0, line.size() - 1);
    if (!name.empty()) list[name] = Value(line.back() == '1');
  }
  for (const auto& [k, v] : kept.asDictionary()) list[k] = v;
  const bool changed = list != stored;
  record["Partial File Exclusion"] = list;
  file[user] = record;
  storefiles::writeOwnerOnly(*path, file);
  if (!changed) return;
  delegate()->cdpExcludeChanged(user);
  const int kind = delegate()->typeOfUser(user);
  if (kind == 1 || kind == 2) {
    remoteTrace(text::format(
        "Exclude change observed from propagation, Restarting enumeration/backup for user:  %@ in profile: %@",
        {user, profile}));
    delegate()->excludeSettingsChangesObservedForDedupUserFromRemote(
        Value::dictionary({{"Profile", profile}, {"UserName", user}}));
  }
}

}  // namespace remote
