/*
 * Loads one user's exclusion lists from a settings file under the profile's home and answers path
 * tests from them. initializeExcludeDictionary must run first: it fills the maps and derives from
 * them the folder lists, the escaped patterns and the two shortcut flags. isPathExcluded,
 * excludesWalkedItem and getBackupSetAfterFiltration try those flags, then the exact-match union,
 * then the tests in considered, where the item's kind comes last. The tests refresh nothing, so a
 * changed map needs its derived members rebuilt.
 */
#include "walk/NuberoOperationFileExcludeController.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "platform/SafeFile.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace text = platform::text;

using platform::Value;

namespace {

// These strings are keys in the stored settings; altering one makes what is saved under it read as
// absent.
constexpr const char* kDefaultExclusion = "Default Exclusion";
constexpr const char* kUserExclusion = "User specified Exclusion";
constexpr const char* kPartialExclusion = "Partial File Exclusion";
constexpr const char* kProfileDefaultExclusion = "User Profile Default Exclusion";
constexpr const char* kHiddenFilesKey = "enableExcludeHiddenFilesKey";

// Stops at one character so that "/" survives, while "/a//" becomes "/a".
std::string withoutTrailingSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

bool NuberoOperationFileExcludeController::isAtOrBelow(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  const std::string f = withoutTrailingSlash(folder);
  // The root needs its own case: the check below would look for a slash at index 1 and reject
  // "/Library".
  if (f == "/") return !path.empty() && path[0] == '/';
  if (path.size() < f.size() || path.compare(0, f.size(), f) != 0) return false;
  // For the folder "/Library" the character at index 8 decides: "/Library/x" has a slash there and
  // matches, "/Library2" does not.
  return path.size() == f.size() || path[f.size()] == '/';
}

bool NuberoOperationFileExcludeController::isMediaRoot(const std::string& path) const {
  const std::string p = withoutTrailingSlash(path);
  for (const std::string& root : mediaRoots_)
    if (p == withoutTrailingSlash(root)) return true;
  return false;
}

bool NuberoOperationFileExcludeController::isUnderMediaRoot(const std::string& path) const {
  for (const std::string& root : mediaRoots_)
    if (isAtOrBelow(path, root)) return true;
  return false;
}

std::string NuberoOperationFileExcludeController::profileHome() const {
  return platform::hostpaths::homeForUser(profileName_).value_or("");
}

// An unknown home, a file that yields no value and a top level that is not a dictionary all end in
// an empty dictionary, so callers index the result without checking.
Value NuberoOperationFileExcludeController::getExcludeInfo() const {
  const std::string home = profileHome();
  if (home.empty()) return Value::dictionary({});
  const std::string path = text::format(HVLocalizedString("ApplicationUserDefault"), {home});
  std::optional<Value> v = platform::plist::readFile(path);
  return v && v->isDictionary() ? *v : Value::dictionary({});
}

Value NuberoOperationFileExcludeController::getExcludeUserInfo() const {
  Value all = getExcludeInfo();
  // entry refers into the local dictionary, so the result has to be returned by value.
  const Value& entry = all[userName_];
  return entry.isDictionary() ? entry : Value::dictionary({});
}

// Anything but a dictionary gives an empty map. With selectedOnly false, entries switched off stay
// in, which loading relies on to see what a user has unticked.
NuberoOperationFileExcludeController::Selection NuberoOperationFileExcludeController::selection(
    const Value& dict, bool selectedOnly) {
  Selection out;
  if (!dict.isDictionary()) return out;
  for (const auto& [key, value] : dict.asDictionary()) {
    const bool on = value.toBool();
    if (selectedOnly && !on) continue;
    out[key] = on;
  }
  return out;
}

NuberoOperationFileExcludeController::Strings NuberoOperationFileExcludeController::getProfileSpecificDefaultExclude(
    const std::string& home) {
  return {home + "/Library/Caches",
          home + "/Library/Cookies",
          home + "/Library/VoiceTrigger/SAT",
          home + "/Library/Containers/com.apple.mail/Data/DataVaults",
          home + "/Library/Logs",
          home + "/Library/Saved Application State",
          "/Library/Caches",
          "/Library/Logs"};
}

// Asks the file system about the keys, so a folder created later goes unnoticed until the next
// load. If "/a" exists and both "/a" and "/a/f.txt" are selected, the result is just "/a"; the
// file alone gives nothing.
NuberoOperationFileExcludeController::Strings NuberoOperationFileExcludeController::foldersOf(const Selection& list) {
  // A key that is an existing folder excludes what lies below it; so does a key whose parent
  // folder is itself a selected key.
  std::set<std::string> folders;
  for (const auto& [key, on] : list) {
    if (!on) continue;
    const std::string folder = platform::fileio::isDirectory(key) ? key : text::deletingLastPathComponent(key);
    // Without this lookup one selected file would exclude everything else in its parent folder.
    auto it = list.find(folder);
    if (it != list.end() && it->second) folders.insert(folder);
  }
  return {folders.begin(), folders.end()};
}

// The order matters: the user's choices move into the profile defaults before unselected entries
// are dropped, and the folder lists, patterns, flags and union are derived only from the finished
// maps.
void NuberoOperationFileExcludeController::initializeExcludeDictionary() {
  mediaRoots_ = platform::hostpaths::mediaRoots();
  const Value entry = getExcludeUserInfo();
  mDefaultDict_ = selection(entry[kDefaultExclusion], false);
  defaultLoaded_ = true;
  Selection user = selection(entry[kUserExclusion], false);

  // Profile default list: from the file, or built from the profile default paths with the user's
  // own choices for those paths moved into it.
  if (entry[kProfileDefaultExclusion].isDictionary()) {
    // A stored dictionary, even an empty one, is taken as it is; the built-in paths are not added
    // to it.
    mprofileUserDefaultDict_ = selection(entry[kProfileDefaultExclusion], false);
  } else {
    mprofileUserDefaultDict_.clear();
    for (const std::string& p : getProfileSpecificDefaultExclude(profileHome())) mprofileUserDefaultDict_[p] = true;
    for (auto it = user.begin(); it != user.end();) {
      if (mprofileUserDefaultDict_.count(it->first)) {
        // The user's choice wins: a stored false for Library/Caches replaces the built-in true,
        // and the sweep further down then removes the key, so that folder is backed up.
        mprofileUserDefaultDict_[it->first] = it->second;
        it = user.erase(it);
      } else {
        ++it;
      }
    }
  }

  Selection partial = selection(entry[kPartialExclusion], false);
  // Added only when the key is absent, so a stored false keeps a built-in name switched off.
  if (!partial.count(".previous")) partial[".previous"] = true;
  if (!partial.count("Cloud-Drive")) partial["Cloud-Drive"] = true;
  mUserPartialFilenameDict_.clear();
  for (const auto& [k, on] : partial)
    if (on) mUserPartialFilenameDict_[k] = true;
  patternReformation();
  mShouldExcludeHiddenFile_ = EnableExcludeHiddenFiles();

  // Unselected entries must go because hasRootStarInExcludeList checks only that a key is present:
  // a "*" stored as false would otherwise exclude everything.
  mUserDict_.clear();
  for (const auto& [k, on] : user)
    if (on) mUserDict_[k] = true;
  for (auto it = mprofileUserDefaultDict_.begin(); it != mprofileUserDefaultDict_.end();)
    it = it->second ? std::next(it) : mprofileUserDefaultDict_.erase(it);
  userFolders_ = foldersOf(mUserDict_);
  profileFolders_ = foldersOf(mprofileUserDefaultDict_);

  const std::string home = profileHome();
  // Loading also creates a folder on disk, but not when either part of its path is empty.
  if (!home.empty() && !userName_.empty()) {
    platform::safefile::createFolders(text::format(HVLocalizedString("InteractiveBackupFolderPath"), {home, userName_}),
                                        0755);
  }
  isRootStarInExcludeList_ = hasRootStarInExcludeList();

  // Holds the selected keys of the four lists for the exact match in unionExcludes. Only the
  // default list is filtered here, as its map still contains unselected entries.
  allDictExcludeRecords_.clear();
  for (const auto& [k, on] : mDefaultDict_)
    if (on) allDictExcludeRecords_[k] = true;
  for (const auto& [k, on] : mprofileUserDefaultDict_) allDictExcludeRecords_[k] = true;
  for (const auto& [k, on] : mUserDict_) allDictExcludeRecords_[k] = true;
  for (const auto& [k, on] : mUserPartialFilenameDict_) allDictExcludeRecords_[k] = true;
  // A flag, not a count. When it is true, isPathExcluded, excludesWalkedItem and the list filter
  // skip every rule, the profile defaults and hidden files included.
  allExcludeCount_ = mDefaultDict_.empty() && mUserDict_.empty() && mUserPartialFilenameDict_.empty();
}

// Has to run again after mUserPartialFilenameDict_ changes, since partialNameTest reads only the
// escaped patterns.
void NuberoOperationFileExcludeController::patternReformation() {
  mUserPartialFilenameDictEscaped_.clear();
  for (const auto& [name, on] : mUserPartialFilenameDict_) {
    // An empty (or blank) name would become "*" and exclude every path: it excludes nothing.
    if (text::trim(name).empty()) continue;
    std::string pattern = NSStringHalvernExtension::escapedPattern(name);
    if (!pattern.empty()) mUserPartialFilenameDictEscaped_.push_back(pattern);
  }
}

bool NuberoOperationFileExcludeController::EnableExcludeHiddenFiles() const {
  // A copy: a reference into the temporary would dangle past this statement.
  const Value info = getExcludeUserInfo();
  const Value& v = info[kHiddenFilesKey];
  // An entry that does not store the switch has hidden files excluded.
  return v.isNull() ? true : v.toBool();
}

// The default list is not consulted: a "/" selected there works through unionExcludes, which
// spares mounted volumes.
bool NuberoOperationFileExcludeController::hasRootStarInExcludeList() const {
  for (const char* k : {"/", "*", "*.*"}) {
    if (mUserPartialFilenameDict_.count(k) || mprofileUserDefaultDict_.count(k)) return true;
  }
  return mUserDict_.count("/") || mUserDict_.count("*");
}

bool NuberoOperationFileExcludeController::partialNameTest(const std::string& path) const {
  for (const std::string& pattern : mUserPartialFilenameDictEscaped_) {
    // The whole path is matched and, without FNM_PATHNAME, a star also crosses slashes. So
    // "Cloud-Drive" matches "/a/cloud-drive/x.txt", and a matching folder name excludes what lies
    // beneath it.
    if (::fnmatch(pattern.c_str(), path.c_str(), FNM_CASEFOLD) == 0) return true;
  }
  return false;
}

// Partial names come first, so the user and profile-default tests both answer true on such a
// match, whatever their own list holds.
bool NuberoOperationFileExcludeController::listTest(const Selection& list, const Strings& folders,
                                                    const std::string& path) const {
  if (path.empty()) return false;
  if (partialNameTest(path)) return true;
  auto it = list.find(path);
  if (it != list.end() && it->second) return true;
  for (const std::string& folder : folders)
    if (NSStringHalvernExtension::isChildOfFolder(folder, path)) return true;
  return false;
}

bool NuberoOperationFileExcludeController::shouldExcludeUserFile(const std::string& path) const {
  return listTest(mUserDict_, userFolders_, path);
}

bool NuberoOperationFileExcludeController::shouldExcludeProfileUserDefaultFile(const std::string& path) const {
  return listTest(mprofileUserDefaultDict_, profileFolders_, path);
}

bool NuberoOperationFileExcludeController::shouldExcludeDefaultFile(const std::string& path) const {
  if (path.empty()) return false;
  Selection read;
  if (!defaultLoaded_) read = selection(getExcludeInfo()[kDefaultExclusion], false);
  for (const auto& [key, on] : defaultLoaded_ ? mDefaultDict_ : read) {
    if (!on) continue;
    // The roots are found through mediaRoots_ and not by comparing text, so the "/Volumes" entry
    // works wherever they are mounted.
    if (forEnumeration_ ? isUnderMediaRoot(path) : key == "/Volumes") {
      if (isMediaRoot(path)) return true;
    }
    // A default entry never reaches into mounted volumes.
    if (isAtOrBelow(path, key) && !isUnderMediaRoot(path)) return true;
  }
  return false;
}

bool NuberoOperationFileExcludeController::shouldExcludeHiddenFile(const std::string& path) const {
  return mShouldExcludeHiddenFile_ && NSStringHalvernExtension::isChildOfHiddenFolder(path);
}

bool NuberoOperationFileExcludeController::shouldExcludeSymbolicLink(const std::string& path) {
  struct stat st{};
  // lstat describes the link itself, where stat would follow it. A path that cannot be looked up
  // counts as no link.
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return false;
  return S_ISLNK(st.st_mode) || S_ISSOCK(st.st_mode);
}

bool NuberoOperationFileExcludeController::isAlias(const std::string&) { return false; }

std::optional<std::string> NuberoOperationFileExcludeController::uncopyableItemReason(const std::string& path) const {
  if (path.empty()) return std::nullopt;
  // A carriage return no engine list line can carry: never considered, so named here.
  const bool hasCR = path.find('\r') != std::string::npos;
  struct stat st{};
  const bool special = ::lstat(path.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || S_ISSOCK(st.st_mode));
  if (!hasCR && (!special || path.find("Backups.backupdb") != std::string::npos)) return std::nullopt;
  // An exclusion rule takes precedence, so an item left out by the settings gets no reason.
  if (unionExcludes(path) || shouldExcludeUserFile(path) || shouldExcludeHiddenFile(path) || shouldExcludeDefaultFile(path) ||
      shouldExcludeProfileUserDefaultFile(path))
    return std::nullopt;
  // Tested before the kind, so a link with a carriage return in its name is reported for the
  // character. Past this line the item is a link or a socket and st is filled.
  if (hasCR) return std::string("Reason : File / Folder contains unsupported characters.");
  return std::string(S_ISLNK(st.st_mode) ? "Reason: skipping symbolic link" : "Reason: skipping non-regular file");
}

bool NuberoOperationFileExcludeController::shouldConsiderForBackup(const std::string& path) const {
  return considered(path, std::nullopt);
}

// The rules run before the kind is looked up, so an excluded path costs no lstat. A link or socket
// passes only when its path contains Backups.backupdb.
bool NuberoOperationFileExcludeController::considered(const std::string& path, std::optional<bool> linkOrSocket) const {
  const bool hasCR = path.find('\r') != std::string::npos;
  if (shouldExcludeUserFile(path) || shouldExcludeHiddenFile(path) || shouldExcludeDefaultFile(path) ||
      shouldExcludeProfileUserDefaultFile(path))
    return false;
  if (linkOrSocket ? *linkOrSocket : shouldExcludeSymbolicLink(path))
    return !hasCR && path.find("Backups.backupdb") != std::string::npos;
  return !hasCR;
}

bool NuberoOperationFileExcludeController::excludesWalkedItem(const std::string& path, bool linkOrSocket) const {
  if (allExcludeCount_) return false;
  if (isRootStarInExcludeList_) return true;
  return unionExcludes(path) || !considered(path, linkOrSocket);
}

// A selected "/" or "*" covers everything outside the media roots. Otherwise only an exact key
// counts, and what lies below a key is left to the list tests.
bool NuberoOperationFileExcludeController::unionExcludes(const std::string& path) const {
  if ((allDictExcludeRecords_.count("/") || allDictExcludeRecords_.count("*")) && !isUnderMediaRoot(path)) return true;
  return allDictExcludeRecords_.count(path) > 0;
}

bool NuberoOperationFileExcludeController::isPathExcluded(const std::string& path) const {
  if (allExcludeCount_) return false;
  if (isRootStarInExcludeList_) return true;
  if (unionExcludes(path)) return true;
  return !shouldConsiderForBackup(path);
}

NuberoOperationFileExcludeController::Strings NuberoOperationFileExcludeController::getBackupSetAfterFiltration(
    const Strings& items, Strings* excluded, const std::function<bool()>& stop) const {
  // Returned untouched, duplicates included, because the loop that drops them does not run.
  if (allExcludeCount_) return items;
  if (isRootStarInExcludeList_) {
    if (excluded) *excluded = items;
    return {};
  }
  Strings kept;
  std::set<std::string> seen;
  for (const std::string& item : items) {
    // Items not reached by then appear neither in the result nor in excluded.
    if (stop && stop()) break;
    if (seen.count(item)) continue;  // a duplicate is dropped, not reported as excluded
    if (unionExcludes(item) || !shouldConsiderForBackup(item)) {
      // Excluded items are not entered in seen, so one that occurs twice is reported twice.
      if (excluded) excluded->push_back(item);
      continue;
    }
    seen.insert(item);
    kept.push_back(item);
  }
  return kept;
}
