// QarnOperationManager: the backup-set filter, the walker delegate and the small run helpers.

#include <fnmatch.h>
#include <sys/stat.h>
#include <time.h>

#include <cctype>
#include <string_view>
#include <unordered_set>

#include "backup/DedupFileEnumeration.h"
#include "walk/NuberoOperationFileExcludeController.h"
#include "foundation/accounts/ClientUser.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/BackupVolume.h"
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
#include "qarn/manager/QarnOperationManager.h"

namespace text = platform::text;
namespace fileio = platform::fileio;
using platform::Value;
using Excludes = NuberoOperationFileExcludeController;

namespace {

constexpr std::uint64_t kSmallFileLimit = 3145727;  // under 3 MiB

std::string withoutTrailingSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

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

std::string QarnOperationManager::excludeSettingsPath() const {
  std::string path;
  if (fileManager_) path = fileManager_->pathForApplicationFile(0);
  if (path.empty()) {
    const std::string home = platform::hostpaths::homeForUser(mProfile).value_or("");
    if (home.empty()) return {};
    path = text::format(HVLocalizedString("ApplicationUserDefault"), {home});
  }
  return path;
}

namespace {

Value userEntry(const Value& all, const std::string& user) {
  const Value& entry = all[user];
  return entry.isDictionary() ? entry : Value::dictionary();
}

}  // namespace

Value QarnOperationManager::getExcludeInfo() const {
  const std::string path = excludeSettingsPath();
  if (path.empty()) return Value::dictionary();
  std::optional<Value> v = platform::plist::readFile(path);
  return v && v->isDictionary() ? *v : Value::dictionary();
}

Value QarnOperationManager::getExcludeUserInfo() const { return userEntry(getExcludeInfo(), userObject().UserName()); }

namespace {

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// The text a "*text*" pattern looks for, lower-cased, when it holds no other wildcard.
std::optional<std::string> plainInside(const std::string& pattern) {
  if (pattern.size() < 3 || pattern.front() != '*' || pattern.back() != '*') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '*' || c == '?' || c == '[') return std::nullopt;
    if (c == '\\') {
      if (i + 2 >= pattern.size()) return std::nullopt;
      c = pattern[++i];
    }
    out.push_back(asciiLower(c));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool testBit(const std::vector<std::uint64_t>& bits, unsigned n) { return (bits[n >> 6] >> (n & 63)) & 1u; }
void setBit(std::vector<std::uint64_t>& bits, unsigned n) { bits[n >> 6] |= std::uint64_t{1} << (n & 63); }
unsigned lowerByte(char c) { return static_cast<unsigned char>(asciiLower(c)); }

}  // namespace

void QarnOperationManager::patternReformation() {
  mUserPartialFilenameDictEscaped.clear();
  mPartialLiterals.clear();
  mPartialLeads.clear();
  mPartialSingles.clear();
  for (const auto& [name, on] : mUserPartialFilenameDict) {
    // A blank name would become "*" and exclude every path.
    if (text::trim(name).empty()) continue;
    std::string pattern = NSStringHalvernExtension::escapedPattern(name);
    if (pattern.empty()) continue;
    // The pattern matcher ignores letter case only for ASCII letters, as the lower-casing here.
    if (std::optional<std::string> literal = plainInside(pattern)) mPartialLiterals.push_back(std::move(*literal));
    else mUserPartialFilenameDictEscaped.push_back(std::move(pattern));
  }
  if (mPartialLiterals.empty()) return;
  mPartialLeads.assign(65536 / 64, 0);
  mPartialSingles.assign(256 / 64, 0);
  for (const std::string& literal : mPartialLiterals) {
    const unsigned first = static_cast<unsigned char>(literal[0]);
    if (literal.size() == 1) setBit(mPartialSingles, first);
    else setBit(mPartialLeads, first << 8 | static_cast<unsigned char>(literal[1]));
  }
}

bool QarnOperationManager::holdsPartialLiteral(const std::string& path) const {
  if (mPartialLiterals.empty()) return false;
  const std::size_t n = path.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned first = lowerByte(path[i]);
    if (testBit(mPartialSingles, first)) return true;
    if (i + 1 == n || !testBit(mPartialLeads, first << 8 | lowerByte(path[i + 1]))) continue;
    for (const std::string& literal : mPartialLiterals) {
      if (literal.size() < 2 || literal.size() > n - i) continue;
      std::size_t k = 0;
      while (k < literal.size() && asciiLower(path[i + k]) == literal[k]) ++k;
      if (k == literal.size()) return true;
    }
  }
  return false;
}

void QarnOperationManager::initializeExcludeDictionary() {
  // The delegate is asked before the lock is taken.
  const bool hidden = delegate_ && delegate_->EnableExcludeHiddenFiles();
  std::lock_guard lock(mFilterLock);
  loadExcludeTables(hidden);
}

namespace {

// The same file, unchanged since: a rewrite in place gets a new change time, and a replacement
// (the settings are written aside and renamed) is another file.
bool sameFileUnchanged(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The file's last change lies more than a second back.
bool changedLongAgo(const struct stat& st) {
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  return now.tv_sec - st.st_ctim.tv_sec > 1;
}

}  // namespace

void QarnOperationManager::loadExcludeTables(bool excludeHidden) {
  // Looked at for every batch, so that a change reaches the rest of the walk; read and made into
  // tables again only when the file, the account or the path changed. A link in the file's place
  // is never the same file: the read below refuses it.
  const std::string path = excludeSettingsPath();
  std::optional<struct stat> now;
  if (struct stat st {}; !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) now = st;
  const std::string& user = userObject().UserName();
  const bool unchanged = mExcludeTablesMade && now && mExcludeSettingsStat &&
                         sameFileUnchanged(*now, *mExcludeSettingsStat) && path == mExcludeSettingsPath &&
                         user == mExcludeSettingsUser;
  bool keepLastGood = false;
  std::optional<std::string> bytes;
  std::optional<Value> parsed;
  if (!unchanged) {
    if (!path.empty()) bytes = platform::safefile::readFile(path, platform::safefile::kPropertyListMaxBytes);
    // What was read is only known to be this file's when the file looks the same after the read,
    // and it is kept only once its last change is older than the file times' granularity: a
    // rewrite within the same tick could otherwise leave every time and the size as they were.
    struct stat after {};
    if (bytes && now && !(::lstat(path.c_str(), &after) == 0 && sameFileUnchanged(*now, after))) now.reset();
    if (now && !changedLongAgo(*now)) now.reset();
    parsed = bytes ? platform::plist::parse(*bytes) : std::nullopt;
    if (parsed && !parsed->isDictionary()) parsed.reset();
    // A file that is there but does not parse is taken as caught in the middle of a rewrite in
    // place: the tables of its last good reading stay, and it is read again at the next batch.
    // Read as empty, it would let every excluded file into the backup for a batch.
    keepLastGood = bytes && !parsed && mExcludeTablesFromFile && path == mExcludeSettingsPath &&
                   user == mExcludeSettingsUser;
    if (keepLastGood) mExcludeSettingsStat.reset();
  }
  if (!unchanged && !keepLastGood) {
    const Value entry = userEntry(parsed ? *parsed : Value::dictionary(), user);
    mDefaultDict = trueEntries(entry["Default Exclusion"]);
    mUserDict = trueEntries(entry["User specified Exclusion"]);
    mUserPartialFilenameDict = trueEntries(entry["Partial File Exclusion"]);
    patternReformation();
    mExcludeTableKeys.clear();
    mKeyLengths.clear();
    for (const auto* dict : {&mDefaultDict, &mUserDict, &mUserPartialFilenameDict})
      for (const auto& [key, on] : *dict) {
        mExcludeTableKeys.insert(key);
        if (key.size() >= mKeyLengths.size()) mKeyLengths.resize(key.size() + 1, false);
        mKeyLengths[key.size()] = true;
      }
    mUserKeys.clear();
    for (const auto& [key, on] : mUserDict) mUserKeys.insert(key);
    mDefaultFolders.clear();
    mDefaultHasVolumes = false;
    for (const auto& [key, on] : mDefaultDict) {
      if (key == "/Volumes") mDefaultHasVolumes = true;
      else if (!key.empty()) mDefaultFolders.push_back(withoutTrailingSlashes(key));
    }
    mExcludeSettingsStat = bytes ? now : std::nullopt;
    mExcludeSettingsPath = path;
    mExcludeSettingsUser = user;
    mExcludeTablesMade = true;
    mExcludeTablesFromFile = parsed.has_value();
  }
  // A key that is not an existing folder stands for its parent folder, which excludes its
  // contents when the parent is itself an excluded key.
  std::set<std::string> folders;
  for (const auto& [key, on] : mUserDict) {
    const std::string folder = withoutTrailingSlashes(fileio::isDirectory(key) ? key : text::deletingLastPathComponent(key));
    if (mUserDict.count(folder) || mUserDict.count(folder + "/")) folders.insert(folder);
  }
  mUserFolders.clear();
  mUserFolders.insert(folders.begin(), folders.end());
  mUserFolderLengths.clear();
  for (const std::string& folder : folders) {
    if (folder.size() >= mUserFolderLengths.size()) mUserFolderLengths.resize(folder.size() + 1, false);
    mUserFolderLengths[folder.size()] = true;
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

bool QarnOperationManager::hasRootStarInExcludeList() const {
  for (const char* k : {"/", "*", "*.*"})
    if (mUserPartialFilenameDict.count(k)) return true;
  return mUserDict.count("/") || mUserDict.count("*");
}

bool QarnOperationManager::shouldExcludeUserFile(const std::string& path) const {
  if (holdsPartialLiteral(path)) return true;
  for (const std::string& pattern : mUserPartialFilenameDictEscaped)
    if (::fnmatch(pattern.c_str(), path.c_str(), FNM_CASEFOLD) == 0) return true;
  if (mayBeAKey(path) && mUserKeys.count(path)) return true;
  // The folders the path lies in, whole components only ("/a/b" is in "/a", never in "/a/b2").
  if (!mUserFolders.empty()) {
    const std::string_view p(path);
    if (mUserFolders.count(std::string_view("/")) && p.size() > 1 && p[0] == '/') return true;
    for (std::size_t at = p.find('/', 1); at != std::string_view::npos && at < mUserFolderLengths.size();
         at = p.find('/', at + 1))
      if (mUserFolderLengths[at] && mUserFolders.find(p.substr(0, at)) != mUserFolders.end()) return true;
  }
  return false;
}

bool QarnOperationManager::shouldExcludeHiddenFile(const std::string& path) const {
  return mShouldExcludeHiddenFile && NSStringHalvernExtension::isChildOfHiddenFolder(path);
}

namespace {

std::string_view trimmedOfTrailingSlashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

// `folder` has no trailing "/" (unless it is "/").
bool atOrBelowFolder(std::string_view path, std::string_view folder) {
  if (folder == "/") return !path.empty() && path[0] == '/';
  if (path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
  return path.size() == folder.size() || path[folder.size()] == '/';
}

}  // namespace

bool QarnOperationManager::shouldExcludeDefaultFile(const std::string& path) const {
  if (mDefaultHasVolumes) {
    // The media roots themselves, never what is mounted below them.
    if (path == "/Volumes" || path == "/Volumes/") return true;
    for (const std::string& root : mMediaRoots)
      if (trimmedOfTrailingSlashes(path) == trimmedOfTrailingSlashes(root)) return true;
  }
  // Whole components: "/bin" leaves "/binaries" alone; default exclusions never reach into
  // mounted volumes.
  for (const std::string& folder : mDefaultFolders)
    if (atOrBelowFolder(path, folder)) return !isUnderMediaRoot(path) && !text::startsWith(path, "/Volumes/");
  return false;
}

bool QarnOperationManager::shouldExcludeSymbolicLink(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::vector<std::string> QarnOperationManager::shouldConsiderForBackup(const std::string& path) const {
  if (!considered(path, std::nullopt)) return {};
  return {path};
}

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
  for (const Value& v : selection)
    if (v.isString()) paths.push_back(v.asString());
  return getBackupSetAfterFiltration(paths);
}

std::vector<std::string> QarnOperationManager::getBackupSetAfterFiltration(const std::vector<std::string>& paths) {
  return getBackupSetAfterFiltration(std::vector<std::string>(paths));
}

std::vector<std::string> QarnOperationManager::getBackupSetAfterFiltration(std::vector<std::string>&& paths) {
  return filterBatch(std::move(paths), {}, nullptr);
}

std::vector<std::string> QarnOperationManager::filterBatch(std::vector<std::string>&& paths,
                                                           const std::vector<WalkedFile>& walked,
                                                           std::vector<std::uint64_t>* keptSizes) {
  const bool hidden = delegate_ && delegate_->EnableExcludeHiddenFiles();
  std::lock_guard lock(mFilterLock);
  loadExcludeTables(hidden);
  if (!mUserPartialFilenameDict.empty() && excludeLoggingCount++ % 10 == 0) {
    std::string lines = "Files/Folders exclusion based on full/partial name:";
    for (const auto& [key, on] : mUserPartialFilenameDict) lines += "\n" + key;
    traceInteractive(lines + "\n");
  }
  if (hasRootStarInExcludeList()) {
    mSkippedFiles = std::move(paths);
    if (!mSkippedFiles.empty()) isExcludedFromBackupSet_ = true;
    return {};
  }
  // Empty tables exclude nothing by themselves; the per-path tests below still apply.
  const bool wholeDisk = mExcludeTableKeys.count("/") || mExcludeTableKeys.count("*");
  std::vector<std::string> kept;
  kept.reserve(paths.size());
  if (keptSizes) {
    keptSizes->clear();
    keptSizes->reserve(paths.size());
  }
  // The kept paths by hash, open addressing: a slot holds a place in `kept` plus one (0: free).
  std::size_t slots = 16;
  while (slots < 2 * paths.size()) slots <<= 1;
  std::vector<std::size_t> accepted(slots, 0);
  for (std::size_t k = 0; k < paths.size(); ++k) {
    std::string& path = paths[k];
    const WalkedFile read = k < walked.size() ? walked[k] : WalkedFile{};
    std::size_t slot = std::hash<std::string_view>{}(path) & (slots - 1);
    while (accepted[slot] != 0 && kept[accepted[slot] - 1] != path) slot = (slot + 1) & (slots - 1);
    if (accepted[slot] != 0) {
      // A repeat is not an exclusion; the last reading of the walk is the file's size.
      if (keptSizes && read.walked) (*keptSizes)[accepted[slot] - 1] = read.size;
      continue;
    }
    const std::optional<bool> link = read.walked ? std::optional<bool>(read.link) : std::nullopt;
    const bool excluded = (wholeDisk && !isUnderMediaRoot(path) && !text::startsWith(path, "/Volumes")) ||
                          (mayBeAKey(path) && mExcludeTableKeys.count(path)) || !considered(path, link);
    if (excluded) {
      mSkippedFiles.push_back(std::move(path));
      continue;
    }
    kept.push_back(std::move(path));
    if (keptSizes) keptSizes->push_back(read.size);
    accepted[slot] = kept.size();
  }
  if (!mSkippedFiles.empty()) isExcludedFromBackupSet_ = true;
  return kept;
}

bool QarnOperationManager::isExcludedFromBackupSet() const {
  if (!mIsLocalBackup) {
    // An online set is walked by the profile's enumeration: while it is registered its answer
    // counts; once it has ended, what it found was kept here.
    std::shared_ptr<EnumerationController> c =
        UserDS::userDsObject().getEnumerationControllerForProfile(mProfile, userObject().UserName(), "Online");
    if (auto* walk = dynamic_cast<DedupFileEnumeration*>(c.get()); walk && walk->didExclude()) isExcludedFromBackupSet_ = true;
  }
  return isExcludedFromBackupSet_.load();
}

std::vector<std::string> QarnOperationManager::skippedFiles() const {
  std::lock_guard lock(mFilterLock);
  return mSkippedFiles;
}

// ---- walker delegate ----

void QarnOperationManager::takePending(std::vector<std::string>& list, std::vector<WalkedFile>& walked,
                                       std::vector<std::string>& paths, std::vector<WalkedFile>& read) {
  paths.swap(list);
  read.swap(walked);
  list.clear();
  walked.clear();
}

void QarnOperationManager::filterAndWrite(std::vector<std::string>&& paths, const std::vector<WalkedFile>& walked,
                                          bool small) {
  std::vector<std::uint64_t> sizes;
  std::vector<std::string> left = filterBatch(std::move(paths), walked, &sizes);
  if (!left.empty()) writeSelection(std::move(left), sizes, small);
}

void QarnOperationManager::didFoundFile(const std::string& path, const struct stat* st) {
  std::uint64_t size = 0;
  struct stat own {};
  if (st) size = static_cast<std::uint64_t>(st->st_size);
  else if (::lstat(path.c_str(), &own) == 0) size = static_cast<std::uint64_t>(own.st_size);
  if (mIsLocalBackup && isFatFS && tooLargeForFat32(size)) {
    logFat32Skip(path, size);
    return;
  }
  const WalkedFile read{size, st ? S_ISLNK(st->st_mode) : S_ISLNK(own.st_mode), true};
  std::vector<std::string> regular, small;
  std::vector<WalkedFile> regularRead, smallRead;
  const std::int64_t threshold = batchThreshold();
  {
    std::lock_guard lock(mLockforSelectedFile);
    const bool toSmall = mIsWifiDevice && size <= kSmallFileLimit;
    std::vector<std::string>& list = toSmall ? mSelectedFilePathsLessThan_3MB_ForWifiDevice : mSelectedFilePaths;
    std::vector<WalkedFile>& walked = toSmall ? mSelectedWalkedSmall : mSelectedWalked;
    if (toSmall) shouldStartBackupForLessThan3MB = true;
    // Paths put in the list otherwise since the last walked one were not walked.
    if (walked.size() != list.size()) walked.resize(list.size());
    list.push_back(path);
    walked.push_back(read);
    if (static_cast<std::int64_t>(mSelectedFilePaths.size()) >= 2 * threshold) {
      takePending(mSelectedFilePaths, mSelectedWalked, regular, regularRead);
      mSelectedFilePaths.reserve(static_cast<std::size_t>(2 * threshold));
      mSelectedWalked.reserve(static_cast<std::size_t>(2 * threshold));
    }
    if (static_cast<std::int64_t>(mSelectedFilePathsLessThan_3MB_ForWifiDevice.size()) >= threshold)
      takePending(mSelectedFilePathsLessThan_3MB_ForWifiDevice, mSelectedWalkedSmall, small, smallRead);
  }
  if (!regular.empty()) filterAndWrite(std::move(regular), regularRead, false);
  if (!small.empty()) filterAndWrite(std::move(small), smallRead, true);
}

void QarnOperationManager::didCalculateSizeofFolder(const std::string&, std::uint64_t size) {
  mTotalBackupSize += static_cast<std::int64_t>(size);
}

void QarnOperationManager::backupsetFileFolderDoesNotExistDuringEnumeration(const std::string& path) {
  if (std::optional<std::string> volume = backupvolume::disconnectedVolumeOfMissingItem(path)) {
    std::lock_guard lock(ejectedVolumesLock_);
    ejectedVolumeSetForInteractiveBackup_.insert(*volume);
  }
}

std::set<std::string> QarnOperationManager::ejectedVolumeSetForInteractiveBackup() const {
  std::lock_guard lock(ejectedVolumesLock_);
  return ejectedVolumeSetForInteractiveBackup_;
}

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
  const bool cancelled = mIsBackupCancelValue();
  std::vector<std::string> regular, small;
  std::vector<WalkedFile> regularRead, smallRead;
  bool smallFound = false;
  {
    std::lock_guard lock(mLockforSelectedFile);
    takePending(mSelectedFilePaths, mSelectedWalked, regular, regularRead);
    takePending(mSelectedFilePathsLessThan_3MB_ForWifiDevice, mSelectedWalkedSmall, small, smallRead);
    smallFound = shouldStartBackupForLessThan3MB;
  }
  if (!regular.empty()) {
    if (cancelled) {
      traceInteractive("Exit backup formally from did end calculation 1 (mSelectedFilePaths has count)");
      exitBackupFormally();
    } else {
      filterAndWrite(std::move(regular), regularRead, false);
    }
  }
  bool smallStarted = false;
  if (!small.empty() || smallFound) {
    if (cancelled) {
      traceInteractive(
          "Exit backup formally from did end calculation 2 (mSelectedFilePathsLessThan_3MB_ForWifiDevice has count)");
      exitBackupFormally();
    } else {
      std::vector<std::uint64_t> sizes;
      std::vector<std::string> left = filterBatch(std::move(small), smallRead, &sizes);
      if (!left.empty()) {
        writeSelection(std::move(left), sizes, true);
        smallStarted = true;
      } else if (smallFound && fileio::exists(sourceFilePath(true, 0))) {
        // Small files were written earlier while the list was still open: engine one takes them.
        smallStarted = true;
        startEngineFromWriter(1, true);
      }
    }
  }
  bool anyStarted = false;
  onQueueSync([&] { anyStarted = isEngine1Started || isEngine2Started; });
  noteChunksChanged();
  // Nothing to send (found nothing, or all excluded or skipped): the run ends here.
  if (!anyStarted && !smallStarted) {
    traceInteractive("Exit backup formally from did end calculation 3 (islessThan3mbBackupsetEmpty)");
    exitBackupFormally();
  }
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
  if (cancelled || backupstopped) return;
  if (failures > 0) {
    traceInteractive("operationDidFailWithError 3");
    failRun("");
  } else if (!maintenance) {
    traceInteractive("Successfully operationDidFinishSuccessfully 3");
    finishWith([](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase& m) { d.operationDidFinishSuccessfully(m); });
  }
}

void QarnOperationManager::StopBackupSizeCalculation() {
  backupstopped = true;
  // Only engines that run: a stop that finds none would end the run as if its work were done.
  for (NuberoProcessLib* runner : {mEngineOne.get(), mEngineTwo.get()})
    if (runner && runner->isRunning()) runner->stopProcess();
  FolderWalker* walker = mFolderWalker;
  onQueueSync([&] {
    if (!walker) walker = fileListFetcher.get();
  });
  if (walker) walker->stopEnumeration();
}

void QarnOperationManager::cancleAllperformSelector() {
  onQueueSync([this] { stopTimers(); });
}

std::int32_t QarnOperationManager::calculateEstimatedTime(std::int32_t activeSeconds, double bytesLeft, double bytesDone) {
  if (bytesDone <= 0 || bytesLeft <= 0 || activeSeconds <= 0) return 5;
  const double seconds = static_cast<double>(activeSeconds) * bytesLeft / bytesDone;
  // Long estimates are shown as they are; only the type's range bounds them.
  if (seconds >= 2147483647.0) return 2147483647;
  const auto result = static_cast<std::int32_t>(seconds);
  return result <= 0 ? 5 : result;
}

std::string QarnOperationManager::md5HashOfFilePath(const std::string& path) {
  if (path.empty() || !fileio::exists(path)) return {};
  return HVUtility::md5HashOfFilePath(path);
}

std::string QarnOperationManager::md5HashOfString(const std::string& s) { return HVUtility::md5HashOfString(s); }

namespace {

struct KeyChecksumFiles {
  std::string key, lastKey, nowKey, lastUser, nowUser;
};

KeyChecksumFiles keyChecksumFiles(const std::string& user) {
  const std::string k = text::standardizePath(text::format(HVLocalizedString("EncKeyPath"), {user})) + "ENCL";
  const std::string r = text::standardizePath(text::format(HVLocalizedString("RootUserFolder"), {user}));
  return {k, k + ".chk", k + "TEMP.chk", text::format("%@/%@.chk", {r, user}), text::format("%@/%@temp.chk", {r, user})};
}

// Same text in both, with at least one present (a missing one reads as empty).
bool agree(const std::string& a, const std::string& b) {
  if (!fileio::exists(a) && !fileio::exists(b)) return false;
  return fileio::readFile(a, 4096).value_or("") == fileio::readFile(b, 4096).value_or("");
}

}  // namespace

void QarnOperationManager::createTempCheckSums(const std::string& user) {
  if (!text::isSafePathComponent(user)) return;
  const KeyChecksumFiles f = keyChecksumFiles(user);
  // Beside the root-only key: the engine and the daemon are their only readers.
  if (!fileio::atomicWrite(f.nowKey, md5HashOfFilePath(f.key), 0600) ||
      !fileio::atomicWrite(f.nowUser, md5HashOfString(user), 0600))
    traceInteractive("Unable to write the temporary checksum files");
}

bool QarnOperationManager::validateCheckSums(const std::string& user) {
  if (!text::isSafePathComponent(user)) return false;
  const KeyChecksumFiles f = keyChecksumFiles(user);
  return agree(f.lastKey, f.nowKey) && agree(f.lastUser, f.nowUser);
}
