/*
 * Prepares archive cleanup for one user and profile, and later takes the deleted files out of the
 * cleanup records. A fetch turns the saved backup set into a list of entries, has the database
 * write the cleanup file list from it and can send the outcome to a peer. When the cleanup is
 * over, the peer names a file listing what was deleted, and those entries are removed from the
 * database. The in-progress flag spans the two steps: the fetch sets it and the completion clears
 * it. Deletions made through restore take a separate path that uses its own arguments instead of
 * the controller's user and profile. Throughout, user type 0 selects the database's production
 * calls.
 */
#include "cleanup/ArchiveCleanupController.h"

#include <sys/stat.h>

#include "backupset_db/DataBaseController.h"
#include "cleanup/CleanupAccount.h"
#include "cleanup/CleanupPaths.h"
#include "foundation/text/HVLocalizedString.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace {

using platform::Value;
using platform::text::format;

void dedupTrace(const std::string& l, bool flush) { platform::trace(platform::TraceKind::Dedup, l, flush); }
void appTrace(const std::string& l) { platform::trace(platform::TraceKind::AppInterface, l, true); }

// Empty lines are dropped, so a closing line end does not become an empty path: "a\n\nb\n" gives a
// and b.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& l : platform::text::split(text, "\n"))
    if (!l.empty()) out.push_back(l);
  return out;
}

// The text of a list file a peer named: a plain file (no link) inside `root`.
std::optional<std::string> readListInside(const std::string& path, const std::string& root) {
  // Both paths are resolved first, so that ".." parts and linked folders are compared by where
  // they really lead. A missing file or root fails here.
  char real[PATH_MAX], realRoot[PATH_MAX];
  if (!::realpath(path.c_str(), real) || !::realpath(root.c_str(), realRoot)) return std::nullopt;
  if (!cleanuppaths::isAtOrBelow(real, realRoot) || std::string(real) == realRoot) return std::nullopt;
  // lstat looks at the path as it was given, because the resolved one can no longer show that its
  // last part was a link.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return platform::fileio::readFile(real, std::size_t(256) << 20);
}

}  // namespace

// Gives an empty string when the profile has no known home folder.
std::string ArchiveCleanupController::home() const {
  return platform::hostpaths::homeForUser(profileName_).value_or("");
}

// No selection means the whole backup set, while an empty selection matches nothing. An unreadable
// or malformed size list returns nullopt, which fetch must be able to tell from a set with no
// entries.
std::optional<std::vector<std::string>> ArchiveCleanupController::backupSetForCleanup(
    const std::optional<std::vector<std::string>>& selection) {
  const std::vector<std::string> mountPoints = CleanupServices::shared().mountPoints();
  auto sizes = platform::plist::readFile(format(HVLocalizedString("DedupBackupsetSize"), {home(), userName_}));
  if (!sizes || !sizes->isDictionary()) return std::nullopt;
  std::vector<std::string> keys, items;
  for (const auto& [key, value] : sizes->asDictionary()) {
    // Collected ahead of the filter, since the trace below shows the set as it was before any
    // change.
    keys.push_back(key);
    // Only an exact match counts: a selected "/Users/alice/" does not find the key "/Users/alice".
    if (selection && std::find(selection->begin(), selection->end(), key) == selection->end()) continue;
    std::string item = key;
    // Folders are marked by a closing slash: "/Users/alice/Documents" with IsFile "0" becomes
    // "/Users/alice/Documents/". The root already ends in one and stays as it is.
    if (value["IsFile"].asString() == "0" && item != "/" && !platform::text::endsWith(item, "/")) item += "/";
    items.push_back(item);
  }
  if (!selection)
    dedupTrace(format("Modifying backupset for archive cleanup & cdp.Backupset before modification %@",
                      {platform::text::join(keys, ", ")}),
               false);
  items = cleanuppaths::entriesOnMountedVolumes(items, mountPoints);
  if (!selection) dedupTrace(format("Backupset after Modification : %@", {platform::text::join(items, ", ")}), true);
  return items;
}

bool ArchiveCleanupController::fetch(const std::optional<std::vector<std::string>>& selection, bool removeList,
                                     bool notify) {
  isCleanupInProgress_ = true;
  CleanupServices& services = CleanupServices::shared();
  std::optional<std::vector<std::string>> items = backupSetForCleanup(selection);
  auto db = services.dataBase(userName_, profileName_);
  // The earlier list goes before the new one is written, and also when the backup set turns out to
  // be unreadable. A selective fetch leaves it in place.
  if (removeList && db) platform::fileio::removeFile(db->cleanupListPath("ArchiveCleanupFileList"));
  bool ok = false;
  // A backup set that cannot be read is an error, never an empty success.
  if (items && db) {
    const long kind = services.typeOfUser(userName_);
    ok = kind == 0 ? db->fetchAndWriteFilesForProductionCleanupForProfile(profileName_, "Online", *items)
                   : db->fetchAndWriteFilesForCleanupForProfile(profileName_, "Online", *items);
  }
  // The same result goes to the trace, to the peer if a sender is set, and to the caller as the
  // return value.
  if (notify) {
    dedupTrace(ok ? "ArchiveCleanup FetchComplete " : "ArchiveCleanup FetchError", true);
    if (send_)
      send_(Value::dictionary({{"type", "archiveCleanup"},
                               {"data", Value::dictionary({{"profile", profileName_},
                                                           {"UserName", userName_},
                                                           {"backuptype", "Online"},
                                                           {"state", ok ? "FetchComplete" : "Error"}})}}),
            profileName_, userName_);
  }
  return ok;
}

bool ArchiveCleanupController::performCleanupForArchiveCleanup(bool notify) { return fetch(std::nullopt, true, notify); }

// Even an empty vector arrives in fetch as a selection that is present, so it selects no entries
// and does not widen to the whole set.
bool ArchiveCleanupController::performSelectiveCleanupForArchiveCleanup(const std::vector<std::string>& selection) {
  return fetch(selection, false, true);
}

// The flag is cleared first, so the cleanup counts as ended even when no path came or the list is
// refused. Only a list inside the user's own folder is read.
void ArchiveCleanupController::completeCleanupOperationForFilePath(const std::optional<std::string>& path) {
  isCleanupInProgress_ = false;
  appTrace(format("removeEntriesFromHvfile_cleanupfor file path: %@", {path.value_or("")}));
  const std::string root = format(HVLocalizedString("UserFolder"), {home(), userName_});
  std::optional<std::string> text = path ? readListInside(*path, root) : std::nullopt;
  if (!text) {
    appTrace(format("File path doesn't exist to delete: %@ ", {path.value_or("")}));
    return;
  }
  appTrace("removeEntriesFromHvfile_cleanupAfterCleanupSuccess ");
  CleanupServices& services = CleanupServices::shared();
  if (auto db = services.dataBase(userName_, profileName_)) {
    // The production records are also told apart by machine, so that call needs the user's machine
    // folder as well.
    if (services.typeOfUser(userName_) == 0)
      db->removeDeletedFilesFromProductionHvfile_cleanup(lines(*text), profileName_, "Online",
                                                         services.machineFolder(userName_));
    else
      db->removeDeletedFilesFromHvfile_cleanup(lines(*text), profileName_, "Online");
  }
  // path is certain to hold a value here, because text is only set when it does.
  platform::fileio::removeFile(*path);
}

void ArchiveCleanupController::removeEntriesFromHvfile_cleanupAfterRestoreDelete(const std::string& user,
                                                                                  const std::string& profile) {
  // Without a database this returns before either list is touched, so the list stays on disk for a
  // later call.
  CleanupServices& services = CleanupServices::shared();
  auto db = services.dataBase(user, profile);
  if (!db) return;
  const std::string home = platform::hostpaths::homeForUser(profile).value_or("");
  if (services.typeOfUser(user) == 0) {
    const std::string list = format(HVLocalizedString("RestoreDeletedFilesProductionList"), {home, user});
    // The production list is a dictionary from machine to an array of paths, and each machine's
    // paths are removed in a call of their own.
    if (auto byMachine = platform::plist::readFile(list)) {
      for (const auto& [machine, paths] : byMachine->asDictionary()) {
        std::vector<std::string> p;
        for (const Value& v : paths.asArray())
          if (!v.asString().empty()) p.push_back(v.asString());
        db->removeDeletedFilesFromProductionHvfile_cleanup(p, profile, "Online", machine);
      }
    }
    platform::fileio::removeFile(list);
  } else {
    // For other user types the list is plain text with one path to a line, and no machine is
    // involved.
    const std::string list = format(HVLocalizedString("RestoreDeletedFilesList"), {home, user});
    if (auto text = platform::fileio::readFile(list)) db->removeDeletedFilesFromHvfile_cleanup(lines(*text), profile, "Online");
    platform::fileio::removeFile(list);
  }
}
