// The dedup side of the database-fed input files: the listing loop over contents, its two record
// flows, the pass that settles rows held back by earlier pages, the error queue for failed
// uploads, and the link lines and link files.

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "backup/NuberoDBFetchBackupProcessFileCreator.h"
#include "backupset_db/BackupSetRecords.h"
#include "backupset_db/DataBaseController.h"
#include "engine/EngineSecretFiles.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/accounts/UserDS.h"
#include "index_db/NBServerDatabaseController.h"
#include "index_db/NBServerDatabaseDownloader.h"
#include "index_db/NBServerDatabaseUpdater.h"
#include "operations/OperationPaths.h"
#include "platform/FileIO.h"
#include "platform/Text.h"

namespace text = platform::text;
namespace fileio = platform::fileio;
using platform::Array;
using platform::Dictionary;
using platform::Value;
using OpModel = operations::NuberoOperationDataModel;

namespace {

constexpr const char* kOnline = "Online";

std::string num(std::uint64_t v) { return std::to_string(v); }
// A negative count or row id becomes 0 before the cast. Without the clamp, -1 would turn into the
// largest 64-bit value and, used as a row offset, would put the listing past every row.
std::uint64_t u64(const Value& v) { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, v.toInt())); }

// The checksums that key a record table, in the table's own order; the index and checksum-table
// lookups take them as a plain list.
std::vector<std::string> keysOf(const Dictionary& d) {
  std::vector<std::string> out;
  out.reserve(d.size());
  for (const auto& [k, v] : d) out.push_back(k);
  return out;
}

// True when each file handed to the engines has an outcome: uploaded, in sync, failed, or found in
// sync by the database. With 3 considered, 2 successes and 1 failure settle it, while 3 considered
// and no outcomes do not. Before anything has been considered both sides are 0, which also counts
// as settled.
bool settled(const NuberoCoreOperationStatsModel& s) {
  return s.fileCountConsideredForEngine == s.fileCountSuccessForEngine + s.fileCountSyncForEngine +
                                               s.fileCountFailureForEngine + s.fileCountSyncFetchedFromDB;
}

}  // namespace

// ---- the listing loop -----------------------------------------------------------------------

void NuberoDBFetchBackupProcessFileCreator::fetchRecordsFromDBForDedupAccountAndCreateFileList() {
  fetchInProgressOffSet_ = 0;
  if (auto op = operationData()) op->setLinkEngineFileCreationState(0);
  linkFileCreationIndex_ = 0;
  createLinkOpFolder();
  // This has to come before the first page is read: getBackupRecords consults the checksum table,
  // and rows left there would hold back contents that nothing is uploading now.
  settleLeftoversOfAnUnfinishedBackup();
  auto db = database();
  totalFilesFetchFromDB = 0;
  // Taken once and kept for the whole run. Even after the walk ends, getBackupRecords goes on
  // telling contents still uploading from contents already backed up, because earlier pages were
  // listed under that rule.
  isBackupInitiatedWhenEnumInProgress_ = !isEnumerationChecksumComplete();
  const bool nonSync = nonSyncFileCount_.load() != 0;
  bool countsTaken = false, endSeen = false;
  Array backupArray;
  // Used on the ways out to drop records and link lines that have not been written to a list. The
  // early returns through it send no completion notice to the delegate.
  auto release = [&] {
    backupArray.clear();
    serverDBLinkArray_.clear();
  };
  if (shouldExitBackup() || !db) return release();
  while (!shouldStopProcessFilesCreation() && dbDelegate()) {
    // Once the walk has ended, its own totals replace the sums built up page by page. The flag
    // makes this happen once, stops the page sums further down, and is read by writeFilesForLink
    // when it chooses the statistics to send.
    if (isBackupInitiatedWhenEnumInProgress_ && !isEnumerationInProgress() && !totalSizeCalculationUpdated_) {
      totalSizeCalculationUpdated_ = true;
      updateFileCountsFromEnumerator();
    }
    waitWhilePaused();
    auto op = operationData();
    if (!op) break;
    Value page = db->fetchRecordsFromMasterDB(rowOffset_, profileName(), kOnline, op->operationDetailedType(),
                                              op->operationStartType(), nonSync);
    // Both tables are local copies, since getBackupRecords erases the contents it links or holds
    // back from them.
    Dictionary unique = page[MasterPageRecord::kUniqueRecords].asDictionary();
    Dictionary duplicates = page[MasterPageRecord::kDuplicateRecords].asDictionary();
    // Returns only the records to upload. Link lines for contents found elsewhere are added to
    // serverDBLinkArray_ along the way, so both lists have to be drained below.
    Array upload = getBackupRecords(unique, duplicates, isBackupInitiatedWhenEnumInProgress_);
    const std::uint64_t n = u64(page[MasterPageRecord::kTotalFileCount]);
    const Array& sync = page[MasterPageRecord::kSyncTotalFileCount].asArray();
    const std::uint64_t pageBytes = u64(page[MasterPageRecord::kTotalFileSize]);
    if (!nonSync && !sync.empty()) {
      if (auto* d = dbDelegate()) {
        d->showProgressUIForRecords(std::vector<Value>(sync.begin(), sync.end()),
                                    Value::dictionary({{"totalFilesConsidered", static_cast<std::int64_t>(totalFilesConsidered + n)},
                                                       {"totalFileSizeConsidered", static_cast<std::int64_t>(totalFileSizeConsidered + pageBytes)}}));
      }
    }
    totalFilesFetchFromDB += n;
    if (n > 0) {
      const std::uint64_t rowId = u64(page[MasterPageRecord::kRowId]);
      // fetchInProgressOffSet_ is the row up to which nothing needs a second look. It moves with
      // rowOffset_ only while the two are equal and the whole page was in sync. From 0 and 0, a
      // page of 50 synced rows ending at row 50 moves both to 50. If the next page ends at 100
      // with 40 of 50 in sync, it stays at 50, and later synced pages cannot move it. The test has
      // to run before rowOffset_ changes.
      if (fetchInProgressOffSet_ == rowOffset_ && sync.size() == n) fetchInProgressOffSet_ = rowId;
      rowOffset_ = rowId;
      // With the walk and its checksums complete, the totals are fetched from their source once.
      // Until then each page adds its own share, unless the enumerator's totals have already been
      // taken.
      if (!countsTaken && isEnumerationChecksumComplete()) {
        updateFileCountsFetched();
        countsTaken = true;
      } else if (!countsTaken && !totalSizeCalculationUpdated_) {
        std::lock_guard lock(totalsMutex_);
        totalFileSizeConsidered += pageBytes;
        totalFilesConsidered += n;
      }
      backupArray.insert(backupArray.end(), upload.begin(), upload.end());
      // Records whose checksum is NA cannot be matched by content, so they bypass getBackupRecords
      // and go straight to the upload list.
      const Array& na = page[MasterPageRecord::kRecordsWithNAChecksum].asArray();
      backupArray.insert(backupArray.end(), na.begin(), na.end());
      // Only full batches are written here and a remainder waits for the next page. The loop
      // relies on startBackupForThresholdArray taking the records it writes out of the array.
      while (backupArray.size() >= kPageLimit) {
        if (shouldExitBackup()) return release();
        startBackupForThresholdArray(backupArray, true);
      }
      // A call takes up to kPageLimit lines off the front, whether it writes them or gives them
      // up. With 4001 lines and a limit of 4000, one file is written here and the last line waits
      // for more rows or for an empty page.
      while (serverDBLinkArray_.size() >= kPageLimit) {
        if (shouldExitBackup()) return release();
        startLinkForServerDBMatch();
      }
    } else {
      // An empty page means the listing has caught up with the database. Whatever has been
      // collected is written now, even a short list, so the engines need not wait for the walk to
      // fill a batch.
      if (!backupArray.empty()) {
        if (backupArray.size() < kPageLimit) {
          splitFileListWithFilesArrayForDedupUser(backupArray);
          backupArray.clear();
        } else {
          startBackupForThresholdArray(backupArray, true);
        }
      }
      if (!serverDBLinkArray_.empty()) startLinkForServerDBMatch();
      // One empty page is not proof of the end: it may have been read just before the walk stored
      // its last rows and finished. A further empty page, read after completion was seen, is
      // needed to leave the loop.
      if (isEnumerationChecksumComplete()) {
        if (endSeen) break;
        endSeen = true;
      } else {
        auto* d = dbDelegate();
        // Rows held back earlier are looked at again only if there are rows between the two
        // offsets and the engines are idle. At that point recent uploads may have been confirmed
        // and can serve as link targets.
        if (fetchInProgressOffSet_ < rowOffset_ && d && d->allEnginesLaunchedAnWaiting())
          fetchMissedRecordsForLinkInPreviousBatch();
        waitForProducer(timing_.emptyPageWait);
      }
    }
    if (shouldExitBackup()) return release();
  }
  if (shouldStopProcessFilesCreation() || !dbDelegate()) return release();
  // Covers a run in which no page with rows arrived after the checksums were complete, such as an
  // empty set or a walk that ended behind the last page.
  if (!countsTaken) updateFileCountsFetched();
  writeTraceWithString("File list creation is complete at this part", true);
  // Rows the checksum run left without a checksum are not in any page: say so.
  if (const int unchecked = db->getEmptyChecksumTotalFileCountForDedupUserForProfile(profileName(), kOnline).value_or(0); unchecked > 0)
    writeTraceWithString(text::format("%@ files of the backup set have no checksum and are left for the next backup",
                                      {std::to_string(unchecked)}),
                         true);
  auto op = operationData();
  // After an operation error neither the final lists nor the completion notice follow.
  if (op && op->operationErrorCode() == 0) {
    splitFileListWithFilesArrayForDedupUser(backupArray);
    while (!serverDBLinkArray_.empty() && !shouldStopProcessFilesCreation()) startLinkForServerDBMatch();
    writeTraceWithString(text::format("================Backup Files Count %@ Server Link file count:%@ ================",
                                      {num(totalFilesWriteIntoInputFile), num(totalServerLinkFilesWriteIntoInputFile_)}),
                         true);
    writeTraceWithString(text::format("----------- Fetching files and creating file list completed :syncmodule skipped:%@ "
                                      "Fetch Flow type:%@ didNonSyncSet:%@ -----------",
                                      {registry_.didSkipSyncForUser(userName(), profileName(), kOnline) ? "1" : "0",
                                       isBackupInitiatedWhenEnumInProgress_ ? "1" : "0", nonSync ? "1" : "0"}),
                         true);
    updateExtraDataKeysDuringEnumeration();
    getTotalFileCountFromDB(true);
    // The delegate is told last, after the extra keys and the total file count have been brought
    // up to date.
    if (auto* d = dbDelegate()) d->didCompleteFileListCreationWithDetails(std::nullopt);
  }
  release();
}

// Every backup that ends empties the checksum table and resets the link flags of the files still
// to back up, and drops the updater's running mark. Rows or a mark found at the start come from
// one that did not end (its daemon killed). Its rows would hold their contents back as still
// uploading in this backup, neither uploaded nor linked, so that end is done now, before any list
// is made. What its engines stored after its last records reached the account mirror is known to
// the server only: the mirror is downloaded again first, so those contents are linked, not
// uploaded again.
void NuberoDBFetchBackupProcessFileCreator::settleLeftoversOfAnUnfinishedBackup() {
  auto db = database();
  if (!db) return;
  // A count that cannot be read is taken as 0, so only the updater's mark can then show an
  // unfinished backup.
  const std::int64_t left = db->checksumTableRowCount().value_or(0);
  auto updater = accountUpdater();
  const bool unfinished = updater && updater->previousBackupUnfinished();
  if (left <= 0 && !unfinished) return;
  // With only the mark present there are no rows to clear, and the method goes straight on to the
  // download.
  if (left > 0) {
    const bool cleared = db->deleteAllHashValuesFromHvChecksumTable();
    const bool reset = db->resetLinkConsideredForNonBackedUpFiles();
    writeTraceWithString(text::format("LINK-FLOW:%@ checksums left by a backup that did not complete are cleared "
                                      "before the lists are made (cleared:%@ reset:%@)",
                                      {std::to_string(left), cleared ? "1" : "0", reset ? "1" : "0"}),
                         true);
  }
  // Without an account mirror there is nothing to refresh, and contents are matched against the
  // other sources alone.
  if (!accountIndex()) return;
  // The download runs on the calling thread, so no page is fetched until it has ended.
  NBServerDatabaseDownloader download(userName(), profileName(), ServerIndexDownloader::Environment{});
  download.main();
  // A download that did not get through has only added rows: the mirror holds at least what it
  // held, so it still counts as downloaded.
  if (!download.completed()) fileio::removeFile(text::format(HVLocalizedString("AccountDBTempTextFile"), {userName()}));
  writeTraceWithString(text::format("LINK-FLOW:The account index mirror was downloaded again before the lists are made "
                                    "(completed:%@)",
                                    {download.completed() ? "1" : "0"}),
                       true);
}

// The records of `unique` and the lists of `duplicates` under the matched checksums become link
// lines against the matches; those checksums leave both tables. Returns the matches used.
Dictionary NuberoDBFetchBackupProcessFileCreator::linkOnMatches(Dictionary& unique, Dictionary& duplicates,
                                                                const Dictionary& matches) {
  Array items;
  for (const auto& [checksum, target] : matches) {
    if (auto u = unique.find(checksum); u != unique.end()) items.push_back(u->second);
    if (auto d = duplicates.find(checksum); d != duplicates.end()) items.push_back(d->second);
    else items.push_back(Value());  // a content without duplicates: a placeholder the split skips
  }
  // Passing true puts the lines into serverDBLinkArray_, the list that the listing loop drains,
  // and not into the list of the link pass after the backup.
  splitLinkFileList(items, matches, true);
  for (const auto& [checksum, target] : matches) {
    unique.erase(checksum);
    duplicates.erase(checksum);
  }
  return matches;
}

// Narrows `unique` step by step: contents in the repository index go first, then those in the
// account index, then those in the checksum table. What remains is recorded as being uploaded and
// returned, one record per content. If /w/a with content u is returned from one page, a later
// /w/a2 with u is held back, and once the upload of /w/a is confirmed it becomes a link to it.
// Duplicates of a content being uploaded are not returned either; later passes link them.
Array NuberoDBFetchBackupProcessFileCreator::getBackupRecords(Dictionary& unique, Dictionary& duplicates, bool inProgress) {
  if (unique.empty()) return {};
  // Each step queries only the checksums still left, so a content known to both indexes is linked
  // to the repository's copy.
  if (auto repo = repositoryIndex()) {
    Dictionary m = repo->fetchMatchedRecordsFromAccountDBAndRepoDBForChecksums(keysOf(unique), profileName(), kOnline);
    if (!m.empty()) linkOnMatches(unique, duplicates, m);
  }
  if (auto account = accountIndex(); account && !unique.empty()) {
    Dictionary m = account->fetchRecordsFromAccountDBForChecksums(keysOf(unique), profileName(), kOnline);
    if (!m.empty()) linkOnMatches(unique, duplicates, m);
  }
  auto db = database();
  if (db && !unique.empty()) {
    // While the walk was running at the start, the table is read in two groups: contents not yet
    // backed up are dropped from this page, and backed-up ones are linked at once. Otherwise a
    // match is only dropped, and its files wait for the link pass after the uploads.
    if (inProgress) {
      Value t = db->fetchMatchingFilesInChecksumTableForChecksums(keysOf(unique), rowOffset_, profileName(), kOnline);
      // An array of checksums: contents this backup is still uploading are held back.
      const Array& pending = t[ChecksumTableRecord::kNonBackedUpFiles].asArray();
      if (!pending.empty()) {
        writeTraceWithString(text::format("LINK-FLOW:Fetch Stage recieved non backup files matching in hvchecksumtable count:%@",
                                          {num(pending.size())}),
                             true);
        for (const Value& checksum : pending) unique.erase(checksum.asString());
      }
      const Dictionary& backedUp = t[ChecksumTableRecord::kBackedUpFiles].asDictionary();
      if (!backedUp.empty()) linkOnMatches(unique, duplicates, backedUp);
    } else {
      for (const std::string& c : db->fetchMatchedCheckSums(keysOf(unique), rowOffset_, profileName(), kOnline)) unique.erase(c);
    }
  }
  if (unique.empty()) return {};
  // Recorded after the lookups, since a checksum stored earlier would match itself and be held
  // back. It must be stored before the next page is read, or another file of the same content
  // would be uploaded too.
  if (db) db->insertBackupHashValuesIntoCheckSumTable(keysOf(unique));
  Array out;
  for (auto& [checksum, r] : unique) out.push_back(r);
  return out;
}

// Second look at rows between fetchInProgressOffSet_ and rowOffset_ whose content was still
// uploading when their page was listed. It runs on the listing thread between empty pages, handles
// one fetched page per call, and leaves the lower offset in place while the updater may still
// bring new matches.
void NuberoDBFetchBackupProcessFileCreator::fetchMissedRecordsForLinkInPreviousBatch() {
  auto updater = accountUpdater();
  // Confirmed uploads that the updater still holds are pushed out first, so that the lookups below
  // can find them.
  if (updater && updater->hasPendingBackupRecords()) updater->completePedingBackupRecordsUpdates();
  auto* d = dbDelegate();
  if (!d) return;
  // With no outcome outstanding the range is closed without a scan. Files in it that still need a
  // link are left to fetchRecordsForLinkAfterBackupCompletion, which starts again from row 0.
  if (settled(d->creatorStatsModel())) {
    fetchInProgressOffSet_ = rowOffset_;
    return;
  }
  auto op = operationData();
  auto db = database();
  if (!op || !db || shouldExitBackupOperation() || shouldStopProcessFilesCreation()) return;
  Value p = db->fetchMissedRecordsFromMasterDB(fetchInProgressOffSet_, rowOffset_, profileName(), kOnline,
                                               op->operationDetailedType(), op->operationStartType());
  const std::uint64_t f = u64(p[MasterPageRecord::kTotalFileCount]);
  Dictionary pending = p[MasterPageRecord::kDuplicateRecords].asDictionary();
  // k is the number of contents that still have no target. Contents that found one have already
  // left `pending`, and their lines are in serverDBLinkArray_.
  const std::size_t k = getPendingLinkRecords(pending, true);
  auto traceOffset = [&](const char* form) {
    writeTraceWithString(text::format(form, {std::to_string(k), num(f), num(fetchInProgressOffSet_)}), true);
  };
  if (f == 0) {
    fetchInProgressOffSet_ = rowOffset_;
    traceOffset("LINK-FLOW:FETCH_IN_PROGRESS:Pending hashvalues count %@ fetchedRecordsCount: %@ fetchInProgressOffSet: %@");
    return;
  }
  // The whole page was resolved, so the next call starts behind its last row. Only that page is
  // passed, not the range up to rowOffset_, because more rows may follow it.
  if (k == 0) {
    fetchInProgressOffSet_ = u64(p[MasterPageRecord::kRowId]);
  } else if (updater && updater->hasPendingBackupRecords()) {
    traceOffset("LINK-FLOW:FETCH_IN_PROGRESS:Backup Updates not completed,Pending hashvalues count %@ fetchedRecordsCount: %@ nextOffset:%@");
    updater->completePedingBackupRecordsUpdates();
  } else if (updater && updater->isBackupUpdatesRunning()) {
    traceOffset("LINK-FLOW:FETCH_IN_PROGRESS:Backup Updates Running,Pending hashvalues count %@ fetchedRecordsCount: %@ nextOffset:%@");
  } else {
    // Unresolved contents remain but the updater is neither holding nor writing anything, so
    // reading the page again would give the same answer. The range is closed and those rows wait
    // for the later link pass.
    fetchInProgressOffSet_ = rowOffset_;
    traceOffset("LINK-FLOW:FETCH_IN_PROGRESS:Backup Updates Completed,Pending hashvalues count %@ fetchedRecordsCount: %@ nextOffset:%@");
  }
  traceOffset("LINK-FLOW:FETCH_IN_PROGRESS:Pending hashvalues count %@ fetchedRecordsCount: %@ fetchInProgressOffSet: %@");
  // Lines are written at once, however few: the walk may go on for long without filling a batch.
  if (!serverDBLinkArray_.empty()) startLinkForServerDBMatch();
}

// ---- error queue and changed checksums ------------------------------------------------------

std::vector<std::string> NuberoDBFetchBackupProcessFileCreator::didCompleteBackupWithFailedFilesWithChecksums(
    const Strings& checksums, const Strings& fullSeekIds) {
  // Looks for another file with the content of each failed upload and lists those files for
  // upload. The returned checksums are the ones that got a replacement, so the caller can tell
  // them from contents with no other file.
  auto db = database();
  auto op = operationData();
  if (!db || !op || checksums.empty()) return {};
  // The full-path seek ids of the failed files go along with the checksums so that the answer can
  // be a different file: if /e/a7 failed, /e/b7 with the same content is listed. The result is
  // keyed by checksum, so a content gets at most one replacement.
  Value r = db->fetchSecondMatchinFileFromMainDBWithChecksums(checksums, fullSeekIds, profileName(), kOnline,
                                                              op->operationStartType());
  writeTraceWithString(text::format("ERRORQUEUE-FLOW: Associated Backup items count %@", {num(r.size())}), true);
  if (r.size() == 0) return {};
  writeTraceWithString(text::format("ERRORQUEUE-FLOW: Found associated backup items count %@ passed count:%@",
                                    {num(r.size()), num(checksums.size())}),
                       true);
  Array records;
  for (const auto& [c, rec] : r.asDictionary()) records.push_back(rec);
  splitFileListWithFilesArrayForDedupUser(records);
  return keysOf(r.asDictionary());
}

// The closing round of the error queue. If replacements are found they are listed and the method
// returns without reporting completion. The delegate hears that the queue is done only when a
// round yields nothing, which includes an empty checksum list or no database.
void NuberoDBFetchBackupProcessFileCreator::completePendingFailedFileWithChecksums(const Strings& checksums,
                                                                                  const Strings& fullSeekIds) {
  auto db = database();
  auto op = operationData();
  Value r;
  if (db && op && !checksums.empty())
    r = db->fetchSecondMatchinFileFromMainDBWithChecksums(checksums, fullSeekIds, profileName(), kOnline, op->operationStartType());
  writeTraceWithString(text::format("ERRORQUEUE-FLOW: checksum count: %@", {num(r.size())}), true);
  if (r.size() > 0) {
    Array records;
    for (const auto& [c, rec] : r.asDictionary()) records.push_back(rec);
    splitFileListWithFilesArrayForDedupUser(records);
    return;
  }
  writeTraceWithString("ERRORQUEUE-FLOW: Completing error queue operation from files creator", true);
  if (auto* d = dbDelegate()) d->didCompleteErrorFilesCration();
}

void NuberoDBFetchBackupProcessFileCreator::didCompleteBackupWithInfo(const Value& record) {
  // The flag is compared as the text "1". Other records need nothing here, because the checksum
  // table already holds the content under the checksum stored when the file was listed.
  if (!dbDelegate() || shouldExitBackupOperation() || record["checksum_changed"].asString() != "1") return;
  if (auto db = database()) db->insertChangedChecksumIntoChekcksumTable(record);
}

// ---- link lines and files -------------------------------------------------------------------

std::string NuberoDBFetchBackupProcessFileCreator::linkOperationPath() const {
  // A folder set explicitly wins. Otherwise the user name becomes part of the path, and a name
  // that fails the component check gives an empty path, which createLinkOpFolder reports as
  // failure.
  if (!linkFolder_.empty()) return linkFolder_;
  if (!text::isSafePathComponent(userName())) return {};
  const std::string base = operations::pathForKey("ApplicationUserFolderPath", profileName(), userName());
  return text::format("%@/%@/Operation/%@", {base, userName(), "Link"});
}

// Root-only like every engine working folder: the link engines read their lists from here.
bool NuberoDBFetchBackupProcessFileCreator::createLinkOpFolder() {
  const std::string folder = linkOperationPath();
  if (folder.empty() || !fileio::createDirectories(text::deletingLastPathComponent(folder), 0755)) return false;
  return makeEngineRunFolder(folder);
}

// Builds one link line per record and marks the records' rows as considered for linking. An item
// may be a single record, a list of records sharing a content, or a placeholder. `serverMatch`
// selects the list and the counter: true for the listing loop, false for the pass after the
// backup.
void NuberoDBFetchBackupProcessFileCreator::splitLinkFileList(const Array& items, const Dictionary& targets,
                                                              bool serverMatch) {
  Strings seekIds;
  auto one = [&](const Value& r) {
    if (!r.isDictionary()) return;
    const std::string checksum = r[ChecksumFileRecord::kValue].asString();
    auto t = targets.find(checksum);
    std::optional<std::string> line = linkLine(r, t == targets.end() ? nullptr : &t->second);
    // Collected before the line is checked, so a record for which linkLine gives nothing is marked
    // as well. A record without this id can still get a line, but its row is not marked.
    if (r.contains(ChecksumFileRecord::kFullPathSeekId)) seekIds.push_back(r[ChecksumFileRecord::kFullPathSeekId].toString());
    if (!line) return;
    if (serverMatch) {
      serverDBLinkArray_.push_back(*line);
      ++totalServerLinkFilesWriteIntoInputFile_;
    } else {
      backupAssoiciatedLinkArray_.push_back(*line);
      ++totalLinkFilesWriteIntoInputFile_;
    }
  };
  for (const Value& item : items) {
    if (shouldStopProcessFilesCreation()) break;
    if (item.isArray()) {
      for (const Value& r : item.asArray()) one(r);
    } else {
      one(item);
    }
  }
  if (!seekIds.empty()) {
    // One update marks the whole batch. Linked files then carry LINK_CONSIDERED 1, whereas
    // uploaded ones carry -1.
    if (auto db = database()) db->updateLinkConsideredForSeekIds(seekIds, 1);
  }
}

// Moves at most kPageLimit lines from the front of `list` into one file. With 4001 lines, two
// calls give files of 4000 and 1. An unchanged list size is how the callers recognise a failed
// write.
void NuberoDBFetchBackupProcessFileCreator::writeFilesForLink(Strings& list) {
  if (shouldStopProcessFilesCreation()) return;
  const std::size_t n = std::min(list.size(), kPageLimit);
  if (n == 0) return;
  Strings lines(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
  // The index goes up only after a successful write, so a failed attempt leaves no gap in the
  // numbering and the next one uses the same file name.
  const std::uint64_t index = linkFileCreationIndex_.load();
  writeTraceWithString(text::format("LINK-FLOW:%@_%@ Write Link files number of inputFile %@", {"File", num(index), num(n)}), true);
  const std::string path = text::format("%@/%@_%@", {linkOperationPath(), "File", num(index)});
  if (!writeEngineRunFile(path, text::join(lines, "\n"))) {
    // The lines stay at the front of the list, so the next write tries them again.
    writeTraceWithString(text::format("LINK-FLOW:Error occured while creating file list: %@ error:%@", {path, "the file could not be written"}), true);
    return;
  }
  // Lines leave the list only once the file is on disk, and the delegate is told after that, so it
  // can open the file as soon as it gets the index.
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
  auto op = operationData();
  const bool withStatistics =
      !totalSizeCalculationUpdated_ && !(op && op->engineFileCreationState() == OpModel::kFilesAllWritten);
  linkFileCreationIndex_ = index + 1;
  if (auto* d = dbDelegate()) d->didCreateLinkFileWithIndex(index, cumulativeStatistics(withStatistics), "File");
}

void NuberoDBFetchBackupProcessFileCreator::startLinkForServerDBMatch() {
  const std::size_t before = serverDBLinkArray_.size();
  writeFilesForLink(serverDBLinkArray_);
  // A list that could not be written is not retried forever: its files go to the uploads.
  if (!serverDBLinkArray_.empty() && serverDBLinkArray_.size() == before && !shouldStopProcessFilesCreation()) {
    writeTraceWithString(text::format("LINK-FLOW:%@ link lines could not be written and stay for a later pass",
                                      {num(std::min(before, kPageLimit))}),
                         true);
    serverDBLinkArray_.erase(serverDBLinkArray_.begin(),
                             serverDBLinkArray_.begin() + static_cast<std::ptrdiff_t>(std::min(before, kPageLimit)));
    // splitLinkFileList had already marked the rows of the dropped lines. Without the reset they
    // would go on counting as linked although no list names them.
    if (auto db = database()) db->resetLinkConsideredForNonBackedUpFiles();
  }
}

// The same write and give-up rule as startLinkForServerDBMatch, applied to the lines gathered
// after the uploads. Either way the list gets shorter, so a folder that cannot be written does not
// keep the callers' loops going.
void NuberoDBFetchBackupProcessFileCreator::startLinkForBackupAssoicatedFiles() {
  const std::size_t before = backupAssoiciatedLinkArray_.size();
  writeFilesForLink(backupAssoiciatedLinkArray_);
  if (!backupAssoiciatedLinkArray_.empty() && backupAssoiciatedLinkArray_.size() == before && !shouldStopProcessFilesCreation()) {
    writeTraceWithString(text::format("LINK-FLOW:%@ link lines could not be written and stay for a later pass",
                                      {num(std::min(before, kPageLimit))}),
                         true);
    backupAssoiciatedLinkArray_.erase(
        backupAssoiciatedLinkArray_.begin(),
        backupAssoiciatedLinkArray_.begin() + static_cast<std::ptrdiff_t>(std::min(before, kPageLimit)));
    if (auto db = database()) db->resetLinkConsideredForNonBackedUpFiles();
  }
}

// Tries to find a target for each content in `pending`, first in the account index, then among the
// backed-up rows of the checksum table. Matched contents are turned into link lines and erased.
// The return value counts contents, not files: 0 means that the caller may move past the page.
std::size_t NuberoDBFetchBackupProcessFileCreator::getPendingLinkRecords(Dictionary& pending, bool serverMatch) {
  if (auto account = accountIndex(); account && !pending.empty()) {
    Dictionary a = account->fetchRecordsFromAccountDBForChecksums(keysOf(pending), profileName(), kOnline);
    if (!a.empty()) {
      Array items;
      // A value here can be the list of all files with that content; splitLinkFileList walks
      // through it, so one match can yield many lines.
      for (const auto& [c, t] : a)
        if (auto it = pending.find(c); it != pending.end()) items.push_back(it->second);
      splitLinkFileList(items, a, serverMatch);
      writeTraceWithString(text::format("LINK-FLOW:Post backup Account db match found count:%@", {num(items.size())}), true);
      for (const auto& [c, t] : a) pending.erase(c);
    }
  }
  auto db = database();
  if (db && !pending.empty()) {
    Value t = db->fetchMatchingBackedUpFilesInChecksumTableForChecksums(keysOf(pending), pendingRecordsOffset_, profileName(), kOnline);
    const Dictionary& b = t[ChecksumTableRecord::kBackedUpFiles].asDictionary();
    if (!b.empty()) {
      Array items;
      for (const auto& [c, x] : b)
        if (auto it = pending.find(c); it != pending.end()) items.push_back(it->second);
      splitLinkFileList(items, b, serverMatch);
      writeTraceWithString(text::format("LINK-FLOW:Post backup hvchecksum table match %@", {num(items.size())}), true);
      for (const auto& [c, x] : b) pending.erase(c);
    }
  }
  return pending.size();
}

void NuberoDBFetchBackupProcessFileCreator::startLinkFileGeneration() {
  // A thread stays joinable after its function has ended until it is joined, so a repeated call
  // starts no second pass. The thread uses `this`, so the creator has to outlive it.
  if (linkThread_.joinable()) return;
  linkThread_ = std::thread([this] { fetchRecordsForLinkAfterBackupCompletion(); });
}

// Links what is left once files have been listed for upload. It reads pending rows page by page
// from row 0, writes lines for contents that now have a target, and reads a page again while the
// updater may still supply one. An empty page ends it.
void NuberoDBFetchBackupProcessFileCreator::fetchRecordsForLinkAfterBackupCompletion() {
  writeTraceWithString("LINK-FLOW:Staring Link File generation", true);
  auto op = operationData();
  auto updater = accountUpdater();
  auto db = database();
  // The loop below runs until this state becomes kLinksComplete, so setting that value from
  // elsewhere ends the pass at its next round.
  if (op) op->setLinkEngineFileCreationState(OpModel::kLinksWriting);
  pendingRecordsOffset_ = 0;
  // A page that waits for the updater waits at most linkPassLimit; its rows then stay for the
  // next backup instead of holding this one for ever.
  std::uint64_t stalledOffset = 0;
  auto stalledSince = std::chrono::steady_clock::now();
  auto finish = [&] {
    // If the operation may continue, the delegate is told and the state is left to it. If not, or
    // if the delegate has gone, the state is set to complete here so that nothing goes on waiting
    // for this pass.
    const bool cont = op && !shouldExitBackupOperation() && !shouldStopProcessFilesCreation();
    writeTraceWithString(text::format("================Backup Associated link Files Count %@ Should continue state :%@ ================",
                                      {num(totalLinkFilesWriteIntoInputFile_), cont ? "1" : "0"}),
                         true);
    auto* d = dbDelegate();
    if (cont && d) d->didCompleteLinkFileCration();
    else if (op) op->setLinkEngineFileCreationState(OpModel::kLinksComplete);
    backupAssoiciatedLinkArray_.clear();
  };
  if (!op || !db || shouldStopProcessFilesCreation()) return finish();
  while (op->linkEngineFileCreationState() != OpModel::kLinksComplete) {
    const bool running = !shouldExitBackupOperation() && dbDelegate();
    if (shouldStopProcessFilesCreation()) {
      writeTraceWithString(text::format("LINK-FLOW:Stop file creation %@", {running ? "1" : "0"}), true);
      break;
    }
    if (!running) {
      backupAssoiciatedLinkArray_.clear();
      writeTraceWithString("LINK-FLOW:Should not continue the file list operation 0", true);
      break;
    }
    // Both flags are read before the page is fetched and matched. If the updater finishes in
    // between, they still say busy and the page gets one more look. Read afterwards, they could
    // say idle and the page would be passed over just as its matches arrived.
    const bool updatesRunning = updater && updater->isBackupUpdatesRunning();
    const bool pendingUpdates = updater && updater->hasPendingBackupRecords();
    Value p = db->fetchPendingRecordsFromMasterDB(pendingRecordsOffset_, profileName(), kOnline,
                                                  op->operationDetailedType(), op->operationStartType());
    Dictionary pending = p[MasterPageRecord::kDuplicateRecords].asDictionary();
    const std::size_t k = getPendingLinkRecords(pending, false);
    auto* d = dbDelegate();
    if (op->engineFileCreationState() == OpModel::kFilesAllWritten && d && settled(d->creatorStatsModel())) {
      writeTraceWithString("LINK-FLOW:All file processing completed 1", true);
      writeTraceWithString("LINK-FLOW:All file processing completed,stop link file generation", true);
      break;
    }
    const std::uint64_t f = u64(p[MasterPageRecord::kTotalFileCount]);
    auto traceOffset = [&](const char* form, std::size_t count) {
      writeTraceWithString(text::format(form, {std::to_string(count), num(f), num(pendingRecordsOffset_)}), true);
    };
    if (f > 0) {
      if (!backupAssoiciatedLinkArray_.empty()) startLinkForBackupAssoicatedFiles();
      if (k == 0) {
        pendingRecordsOffset_ = u64(p[MasterPageRecord::kRowId]);
        traceOffset("LINK-FLOW:Post backup pending hashvalues count %@ fetchedRecordsCount: %@ nextOffset:%@", 0);
        continue;
      }
      // The clock restarts whenever the offset has changed, so the limit applies to each page and
      // not to the whole pass. Both offsets start at 0, so for the first page the time counts from
      // the start of the method.
      if (pendingRecordsOffset_ != stalledOffset) {
        stalledOffset = pendingRecordsOffset_;
        stalledSince = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - stalledSince > timing_.linkPassLimit) {
        writeTraceWithString("LINK-FLOW:Account index updates did not settle in time, leaving the page for the next backup", true);
        pendingRecordsOffset_ = u64(p[MasterPageRecord::kRowId]);
        continue;
      }
      if (pendingUpdates) {
        traceOffset("LINK-FLOW:Backup Updates not complted,Pending hashvalues count %@ fetchedRecordsCount: %@ nextOffset:%@", k);
        updater->completePedingBackupRecordsUpdates();
      } else if (updatesRunning) {
        traceOffset("LINK-FLOW:Backup Updates Running,Pending hashvalues count %@ fetchedRecordsCount: %@ nextOffset:%@", k);
      } else {
        // Nothing can settle these contents any more: they are left for the next backup.
        pendingRecordsOffset_ = u64(p[MasterPageRecord::kRowId]);
        traceOffset("LINK-FLOW:Backup Updates Completed,Pending hashvalues count %@ fetchedRecordsCount: %@ nextOffset:%@", k);
        continue;
      }
      // The same page again once the updater has written what it holds.
      std::unique_lock lock(stopMutex_);
      // Sets the pace of the repeated reads. A stop request or the loss of the delegate ends the
      // wait early if it is signalled, and at the latest when linkPassWait runs out.
      stopCv_.wait_for(lock, timing_.linkPassWait, [&] { return shouldStopProcessFilesCreation() || !dbDelegate(); });
      continue;
    }
    while (backupAssoiciatedLinkArray_.size() >= kPageLimit) {
      if (shouldStopProcessFilesCreation() || !dbDelegate()) {
        backupAssoiciatedLinkArray_.clear();
        return;
      }
      startLinkForBackupAssoicatedFiles();
    }
    while (!backupAssoiciatedLinkArray_.empty() && !shouldStopProcessFilesCreation()) startLinkForBackupAssoicatedFiles();
    writeTraceWithString("LINK-FLOW:Link File list creation is complete at this part", true);
    break;
  }
  finish();
}
