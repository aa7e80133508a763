// The backup-set filter of the rsync manager.

#include <algorithm>
#include <unordered_set>

#include "foundation/utility/CollectionExtensions.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "qarn/rsync/RsyncOperationManager.h"

namespace text = platform::text;

namespace {

bool selected(const platform::Value& v) { return v.toBool(); }

// compare clamps the length to what s holds, so an s shorter than the prefix is simply no match.
bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

// Turns the settings file into three rule dictionaries. When no bytes could be read, the result is
// empty rules with unparsable false; unparsable is set only for bytes that were read but do not
// yield a dictionary, and getBackupSetAfterFiltration treats the two cases differently.
RsyncBackupSetFilter::Rules RsyncBackupSetFilter::load(const std::string& settingsPath, const std::string& userName,
                                                       bool excludeHidden) {
  Rules rules;
  rules.excludeHidden = excludeHidden;
  const std::optional<std::string> bytes =
      platform::safefile::readFile(settingsPath, platform::safefile::kPropertyListMaxBytes);
  std::optional<platform::Value> settings = bytes ? platform::plist::parse(*bytes) : std::nullopt;
  if (!settings || !settings->isDictionary()) {
    rules.unparsable = bytes.has_value();
    return rules;
  }
  const platform::Value& mine = (*settings)[userName];
  rules.defaults = mine["Default Exclusion"].asDictionary();
  rules.user = mine["User specified Exclusion"].asDictionary();
  rules.partial = mine["Partial File Exclusion"].asDictionary();
  // The top-level defaults stand in only when the user's own are empty. The two are not merged:
  // one entry of the user's own, even an unselected one, hides the shared set.
  if (rules.defaults.empty()) rules.defaults = (*settings)["Default Exclusion"].asDictionary();
  return rules;
}

// Prepares the lookups that filter() uses. A partial name serves both as an escaped pattern and as
// a whole key, so a path equal to it is dropped before any pattern is tried.
RsyncBackupSetFilter::RsyncBackupSetFilter(Rules rules) : rules_(std::move(rules)) {
  CollectionExtensions::filterUnselectedEntries(rules_.partial);
  CollectionExtensions::filterUnselectedEntries(rules_.user);
  for (const auto& [name, v] : rules_.partial) {
    patterns_.push_back(NSStringHalvernExtension::escapedPattern(name));
    wholeKeys_.push_back(name);
  }
  for (const auto& [path, v] : rules_.defaults)
    if (selected(v)) wholeKeys_.push_back(path);
  for (const auto& [path, v] : rules_.user) {
    if (!selected(v)) continue;
    wholeKeys_.push_back(path);
    // A file key leads to its folder, which is a rule only when it is a selected key itself.
    const std::string b = NSStringHalvernExtension::isDir(path) ? path : text::deletingLastPathComponent(path);
    auto it = rules_.user.find(b);
    // With "/a/b/c.txt" and "/a/b" both selected, "/a/b" becomes a folder rule; with the file
    // alone, its siblings stay in the set.
    if (it != rules_.user.end() && selected(it->second)) userFolders_.push_back(b);
  }
}

// True when a rule covers everything, external volumes included. "*.*" counts only as a partial
// name.
bool RsyncBackupSetFilter::rootStar() const {
  for (const char* k : {"/", "*", "*.*"})
    if (rules_.partial.count(k)) return true;
  for (const char* k : {"/", "*"})
    if (rules_.user.count(k)) return true;
  return false;
}

bool RsyncBackupSetFilter::userRule(const std::string& v) const {
  for (const std::string& p : patterns_)
    if (HVUtility::isStringMatchesPattern(v, p)) return true;
  auto it = rules_.user.find(v);
  if (it != rules_.user.end() && selected(it->second)) return true;
  for (const std::string& folder : userFolders_)
    if (!folder.empty() && startsWith(v, folder + "/")) return true;
  return false;
}

bool RsyncBackupSetFilter::defaultRule(const std::string& v) const {
  for (const auto& [a, sel] : rules_.defaults) {
    if (!selected(sel)) continue;
    // Mounted volumes are exempt from the prefix test below: a selected "/Volumes" drops that
    // folder itself, while "/Volumes/Disk/x" passes this rule.
    if (a == "/Volumes" && (v == "/Volumes" || v == "/Volumes/")) return true;
    if (startsWith(v, a) && !startsWith(v, "/Volumes")) return true;
  }
  return false;
}

// Keeps the input order of the paths that pass and appends the others to skipped, which is not
// cleared first.
std::vector<std::string> RsyncBackupSetFilter::filter(const std::vector<std::string>& paths,
                                                      std::vector<std::string>& skipped) const {
  // No rules: the set as it is (names the lists cannot carry are caught where the lists are written).
  if (rules_.defaults.empty() && rules_.user.empty() && rules_.partial.empty()) return paths;
  const bool star = rootStar();
  // Root keys from the partial and user rules already make star true, so this adds the case of a
  // root key among the defaults, which spares paths under "/Volumes".
  const bool anyRoot = std::any_of(wholeKeys_.begin(), wholeKeys_.end(),
                                   [](const std::string& k) { return k == "/" || k == "*"; });
  std::unordered_set<std::string> keys(wholeKeys_.begin(), wholeKeys_.end());
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (const std::string& v : paths) {
    // Repeats count as skipped too: "/a" given twice is returned once and listed once in skipped.
    if (star || (anyRoot && !startsWith(v, "/Volumes")) || keys.count(v) || seen.count(v)) {
      skipped.push_back(v);
      continue;
    }
    const bool cr = v.find('\r') != std::string::npos;
    const bool ruled = userRule(v) || (rules_.excludeHidden && NSStringHalvernExtension::isChildOfHiddenFolder(v)) ||
                       defaultRule(v);
    if (cr || ruled) {
      skipped.push_back(v);
      continue;
    }
    seen.insert(v);
    out.push_back(v);
  }
  return out;
}

std::vector<std::string> RsyncOperationManager::getBackupSetAfterFiltration(const std::vector<std::string>& paths) {
  const std::string user = account_ ? account_->UserName() : std::string();
  bool hidden = false;
  if (std::optional<platform::Value> prefs = platform::plist::readFile(mNBsupportFileManager.pathForApplicationFile(110)))
    hidden = (*prefs)[user]["enableExcludeHiddenFilesKey"].asBool(false);
  // The delegate can only switch hiding on; its false does not override the stored preference.
  if (auto* d = delegate(); d && d->EnableExcludeHiddenFiles()) hidden = true;
  const std::string settings = mNBsupportFileManager.pathForApplicationFile(0);
  RsyncBackupSetFilter::Rules rules = RsyncBackupSetFilter::load(settings, user, hidden);
  {
    // A file that is there but does not parse is taken as caught in the middle of a rewrite in
    // place: the rules of its last good reading stay. Read as empty, it would let every excluded
    // file into the backup.
    std::lock_guard lock(filterMutex_);
    // The cached rules are tied to both file and user, so one user's rules are never applied to
    // another.
    const std::string of = settings + '\n' + user;
    if (rules.unparsable && lastGoodRules_ && lastGoodRulesOf_ == of) {
      rules = *lastGoodRules_;
      // This flag comes from the preferences and the delegate, not from the settings file, so the
      // current value replaces the cached one.
      rules.excludeHidden = hidden;
    } else if (!rules.unparsable) {
      lastGoodRules_ = rules;
      lastGoodRulesOf_ = of;
    }
  }
  RsyncBackupSetFilter filter(std::move(rules));
  std::vector<std::string> skipped;
  std::vector<std::string> out = filter.filter(paths, skipped);
  {
    std::lock_guard lock(filterMutex_);
    // Replaced on each call, even by an empty list, whereas mExcludedFilesCount below adds up over
    // calls outside a restore.
    mSkippedFiles = skipped;
  }
  if (!skipped.empty()) {
    if (!isRestore) mExcludedFilesCount += skipped.size();
    isExcludedFromBackupSet_ = true;
  }
  return out;
}

// Returns a copy made under the lock, so the caller's list is unaffected by a later filtering.
std::vector<std::string> RsyncOperationManager::excludedFiles() const {
  std::lock_guard lock(filterMutex_);
  return mSkippedFiles;
}
