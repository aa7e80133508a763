// QarnOperationManager: the backup-set filter, the walker delegate and the small run helpers.

#include <fnmatch.h>
#include <sys/stat.h>

#include <cctype>
#include <string_view>
#include <unordered_set>

#include "backup/DedupFileEnumeration.h"
#include "walk/NuberoOperationFileExcludeController.h"
#include "foundation/accounts/ClientUser.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/settings/NBSupportFileManager.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/accounts/UserDS.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "qarn/QarnOperationManager.h"

namespace text = platform::text;
namespace fileio = platform::fileio;
using platform::Value;
using Excludes = NuberoOperationFileExcludeController;

namespace {

constexpr std::uint64_t kSmallFileLimit = 3145727;  // under 3 MiB

// A lone "/" is kept: "/a//" becomes "/a", but the root never becomes an empty string.
std::string withoutTrailingSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Entries switched off are dropped here, so the other methods can treat the mere presence of a key
// as "excluded".
std::map<std::string, bool> trueEntries(const Value& dict) {
  std::map<std::string, bool> out;
  for (const auto& [key, value] : dict.asDictionary())
    if (value.toBool()) out[key] = true;
  return out;
}

void traceInteractive(const std::string& line, bool flush = true) {
  platform::trace(platform::TraceKind::Interactive, line, flush);
}

}  // namespace

// ---- settings ----

Value QarnOperationManager::getExcludeInfo() const {
  // The settings path comes from the file manager, or else is built from the profile's home
  // folder. A missing home, an unreadable file or one that holds no dictionary all give an empty
  // dictionary, which later loads as empty exclusion tables.
  std::string path;
  if (fileManager_) path = fileManager_->pathForApplicationFile(0);
  if (path.empty()) {
    const std::string home = platform::hostpaths::homeForUser(mProfile).value_or("");
    if (home.empty()) return Value::dictionary();
    path = text::format(HVLocalizedString("ApplicationUserDefault"), {home});
  }
  std::optional<Value> v = platform::plist::readFile(path);
  return v && v->isDictionary() ? *v : Value::dictionary();
}

Value QarnOperationManager::getExcludeUserInfo() const {
  const Value all = getExcludeInfo();
  const Value& entry = all[userObject().UserName()];
  return entry.isDictionary() ? entry : Value::dictionary();
}

namespace {

// Changes A to Z only and does not depend on the locale, so the bytes of multi-byte UTF-8
// characters stay as they are.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// The text a "*text*" pattern looks for, lower-cased, when it holds no other wildcard.
std::optional<std::string> plainInside(const std::string& pattern) {
  // Three characters is the shortest useful form, such as "*a*"; "**" holds no text to look for.
  if (pattern.size() < 3 || pattern.front() != '*' || pattern.back() != '*') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '*' || c == '?' || c == '[') return std::nullopt;
    // A backslash makes the next character literal, so "*a\[b*" yields "a[b". If it stands right
    // before the last star, that star is itself escaped and the pattern is no plain "contains"
    // test.
    if (c == '\\') {
      if (i + 2 >= pattern.size()) return std::nullopt;
      c = pattern[++i];
    }
    out.push_back(asciiLower(c));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

// Sorts the partial names into two groups: plain "contains" texts, which shouldExcludeUserFile
// looks up with a substring search, and real wildcard patterns, which go through fnmatch. A name
// lands in one group only, and both are rebuilt from scratch.
void QarnOperationManager::patternReformation() {
  mUserPartialFilenameDictEscaped.clear();
  mPartialLiterals.clear();
  for (const auto& [name, on] : mUserPartialFilenameDict) {
    // A blank name would become "*" and exclude every path.
    if (text::trim(name).empty()) continue;
    std::string pattern = NSStringHalvernExtension::escapedPattern(name);
    if (pattern.empty()) continue;
    // The pattern matcher ignores letter case only for ASCII letters, as the lower-casing here.
    if (std::optional<std::string> literal = plainInside(pattern)) mPartialLiterals.push_back(std::move(*literal));
    else mUserPartialFilenameDictEscaped.push_back(std::move(pattern));
  }
}

void QarnOperationManager::initializeExcludeDictionary() {
  // The delegate is asked before the lock is taken.
  const bool hidden = delegate_ && delegate_->EnableExcludeHiddenFiles();
  std::lock_guard lock(mFilterLock);
  loadExcludeTables(hidden);
}

// Rebuilds all exclusion tables from the stored settings. Callers hold mFilterLock and pass in the
// delegate's answer about hidden files. It also clears mSkippedFiles, so that list describes only
// what was skipped since the latest load.
void QarnOperationManager::loadExcludeTables(bool excludeHidden) {
  const Value entry = getExcludeUserInfo();
  mDefaultDict = trueEntries(entry["Default Exclusion"]);
  mUserDict = trueEntries(entry["User specified Exclusion"]);
  mUserPartialFilenameDict = trueEntries(entry["Partial File Exclusion"]);
  patternReformation();
  // A key that is not an existing folder stands for its parent folder, which excludes its
  // contents when the parent is itself an excluded key.
  std::set<std::string> folders;
  for (const auto& [key, on] : mUserDict) {
    // With the keys "/a" and "/a/x.txt", where "/a" is a folder, both lead to "/a", which is a key
    // and is added. With "/a/x.txt" alone, "/a" is no key, so the other files in it stay in the
    // backup. The second lookup finds folder keys stored with a trailing slash.
    const std::string folder = withoutTrailingSlashes(fileio::isDirectory(key) ? key : text::deletingLastPathComponent(key));
    if (mUserDict.count(folder) || mUserDict.count(folder + "/")) folders.insert(folder);
  }
  mUserFolders.clear();
  mUserFolders.insert(folders.begin(), folders.end());
  mUserKeys.clear();
  for (const auto& [key, on] : mUserDict) mUserKeys.insert(key);
  // Slot n tells whether some key is n bytes long: a key of 5 bytes grows the list to 6 slots and
  // sets slot 5. It must be rebuilt together with the three dictionaries it describes.
  mKeyLengths.clear();
  for (const auto* dict : {&mDefaultDict, &mUserDict, &mUserPartialFilenameDict})
    for (const auto& [key, on] : *dict) {
      if (key.size() >= mKeyLengths.size()) mKeyLengths.resize(key.size() + 1, false);
      mKeyLengths[key.size()] = true;
    }
  mMediaRoots = platform::hostpaths::mediaRoots();
  mShouldExcludeHiddenFile = excludeHidden;
  mSkippedFiles.clear();
  if (fileManager_) {
    const std::string interactive = fileManager_->pathForApplicationFile(43);
    if (!interactive.empty() && !fileio::isDirectory(interactive)) platform::safefile::createFolders(interactive, 0755);
  }
}

// ---- the tests of one path ----

bool QarnOperationManager::isUnderMediaRoot(const std::string& path) const {
  for (const std::string& root : mMediaRoots)
    if (Excludes::isAtOrBelow(path, root)) return true;
  return false;
}

// True when a partial or user entry covers everything, in which case the filter can reject the
// whole list without testing single paths. The default exclusions are not consulted here.
bool QarnOperationManager::hasRootStarInExcludeList() const {
  for (const char* k : {"/", "*", "*.*"})
    if (mUserPartialFilenameDict.count(k)) return true;
  return mUserDict.count("/") || mUserDict.count("*");
}

// Tests run in this order: plain texts, wildcard patterns, the exact path as a key, and finally
// the folders above it. It reads the tables without locking, so the filter calls it with
// mFilterLock held.
bool QarnOperationManager::shouldExcludeUserFile(const std::string& path) const {
  if (!mPartialLiterals.empty()) {
    // The buffer keeps its capacity between calls, which avoids a new allocation for each path in
    // a long list.
    thread_local std::string lower;
    lower.assign(path);
    for (char& c : lower) c = asciiLower(c);
    for (const std::string& literal : mPartialLiterals)
      if (lower.find(literal) != std::string::npos) return true;
  }
  // FNM_PATHNAME is not given, so a star also matches slashes and a pattern can span several
  // folders.
  for (const std::string& pattern : mUserPartialFilenameDictEscaped)
    if (::fnmatch(pattern.c_str(), path.c_str(), FNM_CASEFOLD) == 0) return true;
  if (mayBeAKey(path) && mUserKeys.count(path)) return true;
  // The folders the path lies in, whole components only ("/a/b" is in "/a", never in "/a/b2").
  if (!mUserFolders.empty()) {
    const std::string_view p(path);
    // The root needs its own test because the loop below searches from index 1 and never yields
    // "/" as a prefix.
    if (mUserFolders.count(std::string_view("/")) && p.size() > 1 && p[0] == '/') return true;
    // For "/a/b/c" this tries "/a" and then "/a/b". The full path is not tried here, as the key
    // test above has covered it.
    for (std::size_t at = p.find('/', 1); at != std::string_view::npos; at = p.find('/', at + 1))
      if (mUserFolders.find(p.substr(0, at)) != mUserFolders.end()) return true;
  }
  return false;
}

bool QarnOperationManager::shouldExcludeHiddenFile(const std::string& path) const {
  return mShouldExcludeHiddenFile && NSStringHalvernExtension::isChildOfHiddenFolder(path);
}

bool QarnOperationManager::shouldExcludeDefaultFile(const std::string& path) const {
  for (const auto& [key, on] : mDefaultDict) {
    if (key == "/Volumes") {
      // The media roots themselves, never what is mounted below them.
      if (path == "/Volumes" || path == "/Volumes/") return true;
      for (const std::string& root : mMediaRoots)
        if (withoutTrailingSlashes(path) == withoutTrailingSlashes(root)) return true;
      // Skips the at-or-below test for this key, so that it matches only the roots themselves.
      continue;
    }
    // Whole components: "/bin" leaves "/binaries" alone; default exclusions never reach into
    // mounted volumes.
    if (Excludes::isAtOrBelow(path, key) && !isUnderMediaRoot(path) && !text::startsWith(path, "/Volumes/"))
      return true;
  }
  return false;
}

// lstat examines the link itself rather than its target. An empty path or a failed call counts as
// "not a link", so such a path is not dropped for this reason.
bool QarnOperationManager::shouldExcludeSymbolicLink(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The answer is a list: the path itself when it is kept, an empty list when it is excluded.
std::vector<std::string> QarnOperationManager::shouldConsiderForBackup(const std::string& path) const {
  if (!considered(path, std::nullopt)) return {};
  return {path};
}

// Decides on one path for both the single-path query and the list filter. A path with a carriage
// return is refused outright. The link argument carries what the walker already found out; without
// it the path costs an lstat, which is why that test comes after the table lookups.
bool QarnOperationManager::considered(const std::string& path, std::optional<bool> link) const {
  if (path.find('\r') != std::string::npos) return false;
  if (shouldExcludeUserFile(path) || shouldExcludeHiddenFile(path) || shouldExcludeDefaultFile(path)) return false;
  // Links inside a backup-history folder are what that folder holds.
  const bool isLink = link ? *link : shouldExcludeSymbolicLink(path);
  return !isLink || path.find("Backups.backupdb") != std::string::npos;
}

// ---- the filter ----

std::vector<std::string> QarnOperationManager::getBackupSetAfterFiltration(const platform::Array& selection) {
  std::vector<std::string> paths;
  paths.reserve(selection.size());
  // Entries that are not strings are dropped silently and do not show up among the skipped files.
  for (const Value& v : selection)
    if (v.isString()) paths.push_back(v.asString());
  return getBackupSetAfterFiltration(paths);
}

// Works on a copy, because the overload it calls moves the strings out of the list it is given.
std::vector<std::string> QarnOperationManager::getBackupSetAfterFiltration(const std::vector<std::string>& paths) {
  return getBackupSetAfterFiltration(std::vector<std::string>(paths));
}

// Reloads the settings, then splits the paths into the returned list and mSkippedFiles, keeping
// their order. The lock is held throughout, so callers must not hold mFilterLock themselves. The
// delegate is asked first, outside the lock.
std::vector<std::string> QarnOperationManager::getBackupSetAfterFiltration(std::vector<std::string>&& paths) {
  const bool hidden = delegate_ && delegate_->EnableExcludeHiddenFiles();
  std::lock_guard lock(mFilterLock);
  loadExcludeTables(hidden);
  // One set with the keys of all three dictionaries, so that a path equal to any key is found with
  // a single lookup.
  std::unordered_set<std::string> table;
  for (const auto* dict : {&mDefaultDict, &mUserDict, &mUserPartialFilenameDict})
    for (const auto& [key, on] : *dict) table.insert(key);
  // Lists the partial names on one call in ten only. The counter advances just on calls where such
  // names exist.
  if (!mUserPartialFilenameDict.empty() && excludeLoggingCount++ % 10 == 0) {
    std::string lines = "Files/Folders exclusion based on full/partial name:";
    for (const auto& [key, on] : mUserPartialFilenameDict) lines += "\n" + key;
    traceInteractive(lines + "\n");
  }
  // Everything is excluded: the recorded sizes are dropped, since nobody will collect them, and
  // the full list becomes the skipped list.
  if (hasRootStarInExcludeList()) {
    for (const std::string& path : paths) mWalkedFileSizes.erase(path);
    mSkippedFiles = paths;
    if (!paths.empty()) isExcludedFromBackupSet_ = true;
    return {};
  }
  // Empty tables exclude nothing by themselves; the per-path tests below still apply.
  const bool wholeDisk = table.count("/") || table.count("*");
  // Reserved whole: the accepted set holds views of the kept paths, which must not move.
  std::vector<std::string> kept;
  kept.reserve(paths.size());
  std::unordered_set<std::string_view> accepted;
  accepted.reserve(paths.size());
  for (std::string& path : paths) {
    if (accepted.count(path)) continue;  // a repeat is not an exclusion
    // Reuses the link flag that didFoundFile recorded, which saves an lstat per path. Paths that
    // did not come from the walker have no entry and are checked on disk.
    const auto walked = mWalkedFileSizes.find(path);
    const std::optional<bool> link =
        walked == mWalkedFileSizes.end() ? std::nullopt : std::optional<bool>(walked->second.link);
    const bool excluded = (wholeDisk && !isUnderMediaRoot(path) && !text::startsWith(path, "/Volumes")) ||
                          (mayBeAKey(path) && table.count(path)) || !considered(path, link);
    if (excluded) {
      // An excluded path gives up its recorded size, so the map does not keep entries for files
      // that are not sent.
      if (walked != mWalkedFileSizes.end()) mWalkedFileSizes.erase(walked);
      mSkippedFiles.push_back(std::move(path));
      continue;
    }
    kept.push_back(std::move(path));
    // The view must refer to the string inside kept, because path has just been moved from.
    accepted.insert(kept.back());
  }
  // This call only ever sets the flag; a later list with no exclusions does not clear it.
  if (!mSkippedFiles.empty()) isExcludedFromBackupSet_ = true;
  return kept;
}

// For an online backup the walk's answer is stored over the local flag. If there is no controller,
// or it is of another type, the cast gives null and the last stored value is returned.
bool QarnOperationManager::isExcludedFromBackupSet() const {
  if (!mIsLocalBackup) {
    // An online set is walked by the profile's enumeration: its answer is the one that counts.
    std::shared_ptr<EnumerationController> c =
        UserDS::userDsObject().getEnumerationControllerForProfile(mProfile, userObject().UserName(), "Online");
    if (auto* walk = dynamic_cast<DedupFileEnumeration*>(c.get())) isExcludedFromBackupSet_ = walk->didExclude();
  }
  return isExcludedFromBackupSet_.load();
}

std::vector<std::string> QarnOperationManager::skippedFiles() const {
  std::lock_guard lock(mFilterLock);
  return mSkippedFiles;
}

// ---- walker delegate ----

std::uint64_t QarnOperationManager::takeWalkedSize(const std::string& path) {
  std::lock_guard lock(mFilterLock);
  auto it = mWalkedFileSizes.find(path);
  if (it == mWalkedFileSizes.end()) return 0;
  const std::uint64_t size = it->second.size;
  mWalkedFileSizes.erase(it);
  return size;
}

// Result k belongs to paths[begin + k]: five paths with begin 3 give two sizes. A begin past the
// end gives an empty list. The lock is taken once for the whole run of paths, and a repeated path
// gets its size only the first time.
std::vector<std::uint64_t> QarnOperationManager::takeWalkedSizes(const std::vector<std::string>& paths, std::size_t begin) {
  std::vector<std::uint64_t> sizes;
  sizes.reserve(paths.size() > begin ? paths.size() - begin : 0);
  std::lock_guard lock(mFilterLock);
  for (std::size_t k = begin; k < paths.size(); ++k) {
    auto it = mWalkedFileSizes.find(paths[k]);
    if (it == mWalkedFileSizes.end()) {
      sizes.push_back(0);
      continue;
    }
    sizes.push_back(it->second.size);
    mWalkedFileSizes.erase(it);
  }
  return sizes;
}

// Leaves the entry in place, unlike the two methods above, so the size can still be taken later.
std::uint64_t QarnOperationManager::walkedSizeOf(const std::string& path) const {
  std::lock_guard lock(mFilterLock);
  auto it = mWalkedFileSizes.find(path);
  return it == mWalkedFileSizes.end() ? 0 : it->second.size;
}

// Records size and link flag, queues the path, and sends a full queue through the filter to the
// operation files. The two locks are taken one after the other and never nested, and both are free
// when the filter runs, as it takes mFilterLock itself.
void QarnOperationManager::didFoundFile(const std::string& path, const struct stat* st) {
  std::uint64_t size = 0;
  // Zeroed at the start, so a failed lstat leaves a size of 0 and an entry that is not a link.
  struct stat own {};
  if (st) size = static_cast<std::uint64_t>(st->st_size);
  else if (::lstat(path.c_str(), &own) == 0) size = static_cast<std::uint64_t>(own.st_size);
  // Returns before anything is recorded, so a file too large for the target is in neither the size
  // map nor a queue.
  if (mIsLocalBackup && isFatFS && tooLargeForFat32(size)) {
    logFat32Skip(path, size);
    return;
  }
  {
    // Must happen before the path is queued, because the filter looks up the link flag stored
    // here.
    std::lock_guard lock(mFilterLock);
    mWalkedFileSizes[path] = {size, st ? S_ISLNK(st->st_mode) : S_ISLNK(own.st_mode)};
  }
  std::vector<std::string> regular, small;
  const std::int64_t threshold = batchThreshold();
  {
    std::lock_guard lock(mLockforSelectedFile);
    // A file of 3,145,727 bytes still goes to the small list on a Wi-Fi device; one byte more puts
    // it in the regular list.
    if (mIsWifiDevice && size <= kSmallFileLimit) {
      mSelectedFilePathsLessThan_3MB_ForWifiDevice.push_back(path);
      shouldStartBackupForLessThan3MB = true;
    } else {
      mSelectedFilePaths.push_back(path);
    }
    // Regular files leave at twice the threshold, small ones at the threshold itself: with a
    // threshold of 100, that is 200 and 100 paths. Swapping empties the shared list under the
    // lock, so the slow filtering and writing can happen outside it.
    if (static_cast<std::int64_t>(mSelectedFilePaths.size()) >= 2 * threshold) regular.swap(mSelectedFilePaths);
    if (static_cast<std::int64_t>(mSelectedFilePathsLessThan_3MB_ForWifiDevice.size()) >= threshold)
      small.swap(mSelectedFilePathsLessThan_3MB_ForWifiDevice);
  }
  if (!regular.empty()) {
    std::vector<std::string> left = getBackupSetAfterFiltration(std::move(regular));
    if (!left.empty()) writeRestoreSetToOperationFiles(left, false);
  }
  if (!small.empty()) {
    std::vector<std::string> left = getBackupSetAfterFiltration(std::move(small));
    if (!left.empty()) writeRestoreSetToOperationFiles(left, true);
  }
}

void QarnOperationManager::didCalculateSizeofFolder(const std::string&, std::uint64_t size) {
  mTotalBackupSize += static_cast<std::int64_t>(size);
}

// Closes the file list: it stops the "preparing" timer, sends the remaining paths of both queues
// through the filter, and ends the run if no engine has work. The delegate hears of the end of the
// walk even when the backup was stopped; the rest is then skipped.
void QarnOperationManager::didEndCalculation() {
  enumerationDone();
  if (backupstopped) return;
  onQueueSync([this] {
    // The list is complete: the dashboard's "preparing the file list" items stop.
    if (preparingFileListTimer) preparingFileListTimer->cancel();
    preparingFileListTimer.reset();
    mFilesEnumerationDone = true;
    mShouldDecreseCount = true;
  });
  // Read once, so that both queues and the final notification act on the same answer.
  const bool cancelled = mIsBackupCancelValue();
  std::vector<std::string> regular, small;
  bool smallFound = false;
  {
    std::lock_guard lock(mLockforSelectedFile);
    regular.swap(mSelectedFilePaths);
    small.swap(mSelectedFilePathsLessThan_3MB_ForWifiDevice);
    // Stays true after earlier small batches were swapped out, so an empty small queue does not
    // mean that no small files were found.
    smallFound = shouldStartBackupForLessThan3MB;
  }
  if (!regular.empty()) {
    if (cancelled) {
      traceInteractive("Exit backup formally from did end calculation 1 (mSelectedFilePaths has count)");
      exitBackupFormally();
    } else {
      std::vector<std::string> left = getBackupSetAfterFiltration(std::move(regular));
      if (!left.empty()) writeRestoreSetToOperationFiles(left, false);
    }
  }
  bool smallStarted = false;
  if (!small.empty() || smallFound) {
    if (cancelled) {
      traceInteractive(
          "Exit backup formally from did end calculation 2 (mSelectedFilePathsLessThan_3MB_ForWifiDevice has count)");
      exitBackupFormally();
    } else {
      std::vector<std::string> left = getBackupSetAfterFiltration(std::move(small));
      if (!left.empty()) {
        writeRestoreSetToOperationFiles(left, true);
        smallStarted = true;
      } else if (smallFound && fileio::exists(sourceFilePath(true, 0))) {
        // Small files were written earlier while the list was still open: engine one takes them.
        smallStarted = true;
        startEngineFromWriter(1, true);
      }
    }
  }
  bool anyStarted = false;
  // The engine flags are read on the queue, after the last writes above have had their chance to
  // start an engine.
  onQueueSync([&] { anyStarted = isEngine1Started || isEngine2Started; });
  noteChunksChanged();
  // Nothing to send (found nothing, or all excluded or skipped): the run ends here.
  if (!anyStarted && !smallStarted) {
    traceInteractive("Exit backup formally from did end calculation 3 (islessThan3mbBackupsetEmpty)");
    exitBackupFormally();
  }
  // A cancelled run gets neither of these two messages.
  if (!cancelled) {
    notifyDelegate([](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase&) {
      d.backupsetSizeCalculationDidFinishSuccessfully();
      d.operationDidFinishFileListGeneration();
    });
  }
}

// ---- run helpers ----

void QarnOperationManager::enumerationDone() {
  notifyDelegate([](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase&) { d.setMEnumerationDone(true); });
}

// Ends the run and reports its outcome. didEndCalculation can reach it several times in one pass;
// the atomic exchange lets only the first call through, so the delegate gets one result at most.
void QarnOperationManager::exitBackupFormally() {
  if (mFormalExitDone.exchange(true)) return;
  bool cancelled = false, maintenance = false;
  std::int32_t failures = 0;
  onQueueSync([&] {
    mIsBackupRunning = false;
    cancelled = mIsBackupCancel;
    maintenance = mAccountUnderMaintananceErrFlag;
    failures = mFailureCount;
  });
  // The running flag is already cleared here, but a cancelled or stopped run reports neither
  // success nor failure.
  if (cancelled || backupstopped) return;
  // Failures take precedence over the maintenance flag. With no failures and that flag set,
  // nothing is reported from here.
  if (failures > 0) {
    traceInteractive("operationDidFailWithError 3");
    failRun("");
  } else if (!maintenance) {
    traceInteractive("Successfully operationDidFinishSuccessfully 3");
    finishWith([](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase& m) { d.operationDidFinishSuccessfully(m); });
  }
}

void QarnOperationManager::StopBackupSizeCalculation() {
  // Set before the engines and the walker are stopped, so that a didEndCalculation triggered by
  // the stop returns early.
  backupstopped = true;
  // Only engines that run: a stop that finds none would end the run as if its work were done.
  for (NuberoProcessLib* runner : {mEngineOne.get(), mEngineTwo.get()})
    if (runner && runner->isRunning()) runner->stopProcess();
  FolderWalker* walker = mFolderWalker;
  // Without a current walker the list fetcher is used instead; its pointer is read on the queue.
  onQueueSync([&] {
    if (!walker) walker = fileListFetcher.get();
  });
  if (walker) walker->stopEnumeration();
}

void QarnOperationManager::cancleAllperformSelector() {
  onQueueSync([this] { stopTimers(); });
}

// Scales the time spent so far by the bytes left: 60 seconds for 100 bytes with 300 left gives
// 180. Without usable input the answer is 5 seconds.
std::int32_t QarnOperationManager::calculateEstimatedTime(std::int32_t activeSeconds, double bytesLeft, double bytesDone) {
  if (bytesDone <= 0 || bytesLeft <= 0 || activeSeconds <= 0) return 5;
  // Worked out in double, so the product cannot overflow the 32-bit type before the division.
  const double seconds = static_cast<double>(activeSeconds) * bytesLeft / bytesDone;
  // Long estimates are shown as they are; only the type's range bounds them.
  if (seconds >= 2147483647.0) return 2147483647;
  const auto result = static_cast<std::int32_t>(seconds);
  // Less than one second is cut to 0 and shown as 5: 10 seconds for 100 bytes with 1 left gives
  // 0.1.
  return result <= 0 ? 5 : result;
}

// An empty path or a missing file gives an empty string, which createTempCheckSums then writes as
// it is.
std::string QarnOperationManager::md5HashOfFilePath(const std::string& path) {
  if (path.empty() || !fileio::exists(path)) return {};
  return HVUtility::md5HashOfFilePath(path);
}

std::string QarnOperationManager::md5HashOfString(const std::string& s) { return HVUtility::md5HashOfString(s); }

namespace {

// The "last" files hold the stored checksums and the "now" files the fresh ones;
// createTempCheckSums writes the latter and validateCheckSums compares the pairs.
struct KeyChecksumFiles {
  std::string key, lastKey, nowKey, lastUser, nowUser;
};

KeyChecksumFiles keyChecksumFiles(const std::string& user) {
  const std::string k = text::standardizePath(text::format(HVLocalizedString("EncKeyPath"), {user})) + "ENCL";
  const std::string r = text::standardizePath(text::format(HVLocalizedString("RootUserFolder"), {user}));
  // The order must follow the member order of the struct, as this is positional initialization of
  // five strings. For a user "u" the last two end in "/u.chk" and "/utemp.chk".
  return {k, k + ".chk", k + "TEMP.chk", text::format("%@/%@.chk", {r, user}), text::format("%@/%@temp.chk", {r, user})};
}

// Same text in both, with at least one present (a missing one reads as empty).
bool agree(const std::string& a, const std::string& b) {
  if (!fileio::exists(a) && !fileio::exists(b)) return false;
  return fileio::readFile(a, 4096).value_or("") == fileio::readFile(b, 4096).value_or("");
}

}  // namespace

// Writes the fresh checksums of the key file and of the user name, and has to run before
// validateCheckSums to give it current values. The name becomes part of file paths, so anything
// but a plain path component is refused.
void QarnOperationManager::createTempCheckSums(const std::string& user) {
  if (!text::isSafePathComponent(user)) return;
  const KeyChecksumFiles f = keyChecksumFiles(user);
  // Beside the root-only key: the engine and the daemon are their only readers.
  if (!fileio::atomicWrite(f.nowKey, md5HashOfFilePath(f.key), 0600) ||
      !fileio::atomicWrite(f.nowUser, md5HashOfString(user), 0600))
    traceInteractive("Unable to write the temporary checksum files");
}

// Both pairs must agree, the one for the key and the one for the user name. A pair with neither
// file present counts as a mismatch, so a user without any checksums does not pass.
bool QarnOperationManager::validateCheckSums(const std::string& user) {
  if (!text::isSafePathComponent(user)) return false;
  const KeyChecksumFiles f = keyChecksumFiles(user);
  return agree(f.lastKey, f.nowKey) && agree(f.lastUser, f.nowUser);
}
