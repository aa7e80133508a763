// The used-space recalculation of the index user from the online file index, over a scratch
// copy with the pending journals merged, so the live index and its journals stay untouched.
#include <filesystem>

#include "foundation/text/HVLocalizedString.h"
#include "backupset_db/SQLConnection.h"
#include "index_db/JournalLedger.h"
#include "index_db/NBDatabaseWrapper.h"
#include "index_db/NuberoDaemonControllerLDB.h"
#include "foundation/accounts/QuotaDetailsFile.h"
#include "platform/FileIO.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "platform/Trace.h"

using platform::Value;
namespace text = platform::text;
namespace fs = std::filesystem;

namespace {

std::string scratchFolder(const std::string& jobUser, const std::string& indexUser) {
  // The job user's scratch folder when there is one; never the folder of an empty name.
  const std::string user = text::isSafePathComponent(jobUser) ? jobUser : indexUser;
  if (!text::isSafePathComponent(user)) return {};
  return text::standardizePath(text::format(HVLocalizedString("LDBTempFolderPath"), {user}));
}

}  // namespace

bool NuberoDaemonControllerLDB::doLocalMerge() {
  const std::string user = ldbUserName();
  const std::string folder = onlineIndexFolder(user);
  const std::string scratch = scratchFolder(jobUser(), user);
  if (folder.empty() || scratch.empty()) return false;
  // Only the index folder's own journals: the scratch folder may lie inside it, and copies left
  // there by an interrupted recalculation are never journals of the index.
  const std::vector<std::string> journals = JournalLedger::finishedJournals(folder);
  if (journals.empty()) return false;
  std::error_code ec;
  // Through each opened folder: a link planted in the scratch folder is removed, never entered.
  platform::safefile::removeTree(scratch);
  fs::create_directory(scratch, ec);
  // A committed state of the index, whatever a writer is doing to it meanwhile.
  {
    SQLConnection live(folder + user + ".hv");
    if (live.openWithOutKey()) live.backupTo(scratch + "/" + user + ".hv");
  }
  for (const std::string& j : journals) {
    const fs::path copy = fs::path(scratch) / fs::path(j).filename();
    // The copy keeps the journal's time, so the index copy's record of merged journals knows it.
    if (fs::copy_file(j, copy, fs::copy_options::overwrite_existing, ec)) fs::last_write_time(copy, fs::last_write_time(j, ec), ec);
  }
  std::string error;
  NBDatabaseWrapper().cleanupDatabaseAtPath(scratch + "/", user, &error);
  if (!error.empty())
    platform::trace(platform::TraceKind::Daemon, text::format("doLocalMerge: cleanupDatabaseAtPath Error: %@", {error}),
                    false);
  return true;
}

void NuberoDaemonControllerLDB::removeLocalMergeFiles() {
  const std::string scratch = scratchFolder(jobUser(), ldbUserName());
  if (!scratch.empty()) platform::safefile::removeTree(scratch);
}

void NuberoDaemonControllerLDB::updateLDBforSize() {
  const std::string user = ldbUserName();
  const std::string folder = onlineIndexFolder(user);
  if (folder.empty() || !platform::fileio::exists(folder + user + ".hv")) return;
  const Value quota = QuotaDetailsFile::getQuotaDetailsForUser(user);
  const bool merged = doLocalMerge();
  const std::string scratch = scratchFolder(jobUser(), user);
  const double bytes = NBDatabaseWrapper().usedQuotaForUser(user, merged ? scratch + "/" : folder, user);
  removeLocalMergeFiles();
  // The index holds every file of the account on the server: its sum, in megabytes, is the used
  // space (adding the stored value would count the account's files twice).
  const double used = bytes / 1048576.0;
  QuotaDetailsFile::updateQuotaDetails(
      Value::dictionary({{"TOTALQUOTASIZE", quota["TOTALQUOTASIZE"]}, {"USEDQUOTASIZE", used}}), user);
}

double NuberoDaemonControllerLDB::getRemoteFolderSizeFromLDB(const std::string& folder, std::int64_t* count,
                                                             const std::string& user) const {
  const std::string index = onlineIndexFolder(user);
  if (index.empty()) return 0;
  return NBDatabaseWrapper().getFolderSize(index, folder, count, user) / 1024.0;
}
