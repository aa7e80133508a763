#include "legacy/jobs/RunnerCDP.h"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include "platform/Text.h"

namespace legacy {

namespace text = platform::text;

namespace {

// `path` is `folder` or lies below it, by whole components.
bool atOrBelow(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  if (folder == "/") return !path.empty() && path[0] == '/';
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

std::string lastComponent(const std::string& path) { return text::lastPathComponent(path); }

}  // namespace

void CDPChangeFilter::createFileAndFolderlist(const std::vector<std::string>& set) {
  std::lock_guard lock(mutex_);
  const bool root = std::find(set.begin(), set.end(), "/") != set.end();
  mRootVolIsInBackupSet = root;
  if (!root) return;
  mFoldersInBackupSet.clear();
  mFilesInBackupSet.clear();
  for (const std::string& p : set) {
    if (p == "/") continue;
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      mFoldersInBackupSet.insert(p);
    } else {
      mFilesInBackupSet.insert(p);
    }
  }
}

void CDPChangeFilter::setExcludeHiddenFiles(bool exclude) {
  std::lock_guard lock(mutex_);
  mShouldExcludeHiddenFile = exclude;
}

void CDPChangeFilter::setVolumeRoots(std::vector<std::string> roots) {
  std::lock_guard lock(mutex_);
  volumeRoots_ = std::move(roots);
}

bool CDPChangeFilter::onUncoveredVolume(const std::string& path) const {
  if (!mRootVolIsInBackupSet || path.empty()) return false;
  const bool otherVolume =
      std::any_of(volumeRoots_.begin(), volumeRoots_.end(), [&](const std::string& r) { return atOrBelow(path, r); });
  if (!otherVolume || mFilesInBackupSet.count(path)) return false;
  // Covered: the path lies in or at a folder of the set.
  return std::none_of(mFoldersInBackupSet.begin(), mFoldersInBackupSet.end(),
                      [&](const std::string& f) { return atOrBelow(path, f); });
}

bool CDPChangeFilter::checkForVolume(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return onUncoveredVolume(path);
}

bool CDPChangeFilter::excluded(const std::string& x) const {
  const std::string n = lastComponent(x);
  if (mShouldExcludeHiddenFile) {
    if (!n.empty() && n[0] == '.') return true;
  } else if (text::startsWith(n, ".~") || text::endsWith(x, ".DS_Store") || text::endsWith(x, "..namedfork/rsrc")) {
    return true;
  }
  if (n.find(".sb-") != std::string::npos) return true;
  if (text::endsWith(x, "Icon\r")) return true;
  if (fileIsInvisible(x)) return true;
  if (text::endsWith(x, "Spotlight")) return true;
  // The same cover test as checkForVolume: a set folder's changes on another volume are seen.
  return onUncoveredVolume(x);
}

bool CDPChangeFilter::shouldExcludeFile(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return excluded(path);
}

std::optional<std::string> CDPChangeFilter::pathToQueue(const watch::FSData& e) const {
  std::lock_guard lock(mutex_);
  if (onUncoveredVolume(e.path1)) return std::nullopt;
  switch (e.type) {
    case 0:  // created
    case 2:  // status or attributes changed (the Finder-information and attribute events)
    case 4:  // content modified
      if (e.path1.empty() || excluded(e.path1) || e.path1.find("Backups.backupdb") != std::string::npos) {
        return std::nullopt;
      }
      return e.path1;
    case 3:  // renamed
    case watch::FSWatcher::kMovedIn: {
      const std::string& y = e.path2;
      if (y.empty() || excluded(y)) return std::nullopt;
      // A hidden temporary copy renamed into place (".Report.pages.tmp" to "Report.pages") is how a
      // file is saved safely; here that rename is the only event the saved name gets, so it is
      // backed up like any other change.
      if (y.find("Backups.backupdb") != std::string::npos) return std::nullopt;
      return y;
    }
    default:
      return std::nullopt;
  }
}

std::int64_t cdpInterval(std::int64_t frequency) { return frequency == 1 ? 30 : 60 * frequency; }

std::vector<std::string> filterBackupSetForCDP(const std::vector<std::string>& paths) {
  const std::unordered_set<std::string> all(paths.begin(), paths.end());
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    const std::string parent = text::deletingLastPathComponent(p);
    if (!parent.empty() && parent != p && all.count(parent)) continue;
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) continue;
    out.push_back(p);
  }
  return out;
}

std::string pendingChangesText(const std::string& existing, const std::vector<std::string>& paths) {
  std::string out = existing;
  const std::string added = text::join(paths, "\n");
  if (out.empty()) return added;
  return out + "\n" + added;
}

}  // namespace legacy
