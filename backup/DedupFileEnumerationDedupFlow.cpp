// The dedup checksum flow of the walk: every slice of new or changed files becomes an input list
// of the walk's own work folder, the engine's checksum listing runs over one list at a time on
// the checksum worker, and each output line is written into the backup-set database (matched
// against the account index first for accounts with checksums). The walk's end drains the lists
// and completes the enumeration once.
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "backup/DedupFileEnumeration.h"
#include "engine/EngineSecretFiles.h"
#include "backup/NuberoSyncCheckDedup.h"
#include "backupset_db/DataBaseController.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/http/ProxyController.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace text = platform::text;

using platform::Array;
using platform::Value;

namespace {

void dedupTrace(const std::string& line) { platform::trace(platform::TraceKind::Dedup, line, true); }

// The same n ties the three files of one batch together: 0 gives input_0.txt, OutData_0.txt and
// ErrorData_0.txt in the run folder. Writer, engine call and parse each rebuild the name from the
// number, so a changed stem must change for all of them.
std::string listPath(const std::string& folder, const char* stem, std::int64_t n) {
  return text::appendingPathComponent(folder, std::string(stem) + std::to_string(n) + ".txt");
}

// lstat does not follow links, so a symbolic link is refused even when it points at a regular
// file. A path that is gone is refused too, and out is written only when the answer is true.
bool isRegularFile(const std::string& path, struct stat* out = nullptr) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (out) *out = st;
  return true;
}

// The row of a file the engine gave no checksum for. Without a modification time the next walk
// finds no same file in the cache database and asks for its checksum again.
Value rowWithoutChecksum(const std::string& path, const std::string& size) {
  return Value::dictionary({{ChecksumFileRecord::kFileName, path},
                            {ChecksumFileRecord::kWriteFileSize, size},
                            {ChecksumFileRecord::kValue, ""},
                            {ChecksumFileRecord::kFileLMD, ""},
                            {ChecksumFileRecord::kFileSeekId, ""},
                            {ChecksumFileRecord::kFolderSeekId, ""},
                            {ChecksumFileRecord::kFullPathSeekId, ""},
                            {ChecksumFileRecord::kConsidered, 0},
                            {ChecksumFileRecord::kLinkConsidered, 0},
                            {ChecksumFileRecord::kCdpConsidered, 0},
                            {ChecksumFileRecord::kIsExcluded, 0},
                            {ChecksumFileRecord::kBackupStatus, 1}});
}

}  // namespace

// ---- the delegate's defaults: the enumeration's own flows ----

void DedupFileEnumerationDelegate::startCheckSumCalculationForDedupUser(DedupFileEnumeration& e,
                                                                       const std::vector<std::string>& paths) {
  // The default hands the slice back to the enumeration. A delegate that overrides this and still
  // wants the lists written has to call this version or the enumeration's method itself.
  e.startCheckSumCalculationForDedupUser(paths);
}

void DedupFileEnumerationDelegate::handleFileNamesWithNewline(DedupFileEnumeration& e,
                                                             const std::vector<std::string>& names) {
  // With false for fromCDP the names are not tested against the exclusion rules, and the null
  // pointer says that no insert result is wanted.
  e.handleFileNamesWithNewline(names, false, nullptr);
}

void DedupFileEnumerationDelegate::performCDPOperationOnBackupOrEnumerationCompletion(DedupFileEnumeration& e) {
  e.performCDPOperationOnBackupOrEnumerationCompletion();
}

void DedupFileEnumerationDelegate::initiateCDPBackup(const std::string&, const std::string&, bool) {
  // The flag is static, so the line is traced once per process however many enumerations or
  // profiles ask for a backup.
  static std::once_flag once;
  std::call_once(once, [] { dedupTrace("NuberoDaemonController.initiateCDPBackup is not available in this build"); });
}

void DedupFileEnumerationDelegate::initiateBackupTimer(const Value&) {
  static std::once_flag once;
  std::call_once(once, [] { dedupTrace("NuberoDaemonController.initiateBackupTimer is not available in this build"); });
}

bool DedupFileEnumerationDelegate::isNetworkDrive(const std::string& path) { return HVUtility::IsNetworkDrive(path); }

bool DedupFileEnumerationDelegate::isVolume(const std::string& path) { return HVUtility::isVolume(path); }

// ---- state ----

std::int64_t DedupFileEnumeration::enumerationListCount() const {
  std::lock_guard lock(cluMutex_);
  // The count is also the number of the next list: after input_0.txt and input_1.txt it is 2, and
  // the next slice goes to input_2.txt.
  return enumerationListCount_;
}

std::int64_t DedupFileEnumeration::enumerationCurrentFileCount() const {
  std::lock_guard lock(cluMutex_);
  // Counts batches handed to the worker, not batches finished. It rises before the engine starts,
  // so the last one may still be running when both counts are level.
  return enumerationCurrentFileCount_;
}

// Returned as a copy made under the lock, because completion swaps the member empty from another
// thread. Empty means that no work folder exists, either after completion or because it could not
// be made.
std::string DedupFileEnumeration::enumerationTempPath() const {
  std::lock_guard lock(cluMutex_);
  return enumerationTempPath_;
}

bool DedupFileEnumeration::isCDPEnabledForUser() const {
  // The user name becomes part of the plist path, so a name that is not a single path component
  // counts as not enabled before anything is read.
  if (!text::isSafePathComponent(setup_.userName)) return false;
  std::optional<Value> v = platform::plist::readFile(text::format(HVLocalizedString("CDPFilePath"), {setup_.userName}));
  if (!v) return false;
  // Both entries must fit: a file with Enabled "1" but another Username gives false.
  return (*v)["Enabled"].toString() == "1" && (*v)["Username"].toString() == setup_.userName;
}

// A dedup walk starts: a work folder of its own, list counters at 0, completion not yet run.
void DedupFileEnumeration::prepareDedupFlow() {
  std::string old;
  {
    std::lock_guard lock(cluMutex_);
    // The old path is only taken out under the lock. Its folder is deleted after the lock is
    // released, so the getters and the worker do not wait for the disk.
    old.swap(enumerationTempPath_);
    enumerationListCount_ = 0;
    enumerationCurrentFileCount_ = 0;
    // These two flags arm the completion for the new walk: the first holds it back until the walk
    // has handed out its last slice, the second lets it run once more.
    walkHandedOver_ = false;
    completionDone_ = false;
  }
  if (!old.empty()) removeEngineRunFolder(old);
  std::string folder = makeRunFolder();
  // The walk goes on without a folder. The noted failure makes it end as failed, and each slice
  // then gets its rows without checksums directly in startCheckSumCalculationForDedupUser.
  if (folder.empty()) noteChecksumFailure("the checksum work folder could not be made: " + checksumWorkFolder());
  {
    std::lock_guard lock(cluMutex_);
    enumerationTempPath_ = folder;
    // The worker queue is made by the first walk and kept for later ones, while the folder is new
    // each time.
    if (!opQueueCLUEnumeration_) opQueueCLUEnumeration_ = std::make_unique<platform::ThreadQueue>("opQueueCLUEnumeration");
  }
  enumerationDBInsertedFileCount_.store(0);
  mChecksumSkippedFileCount_.store(0);
}

// ---- list writing and dispatch ----

void DedupFileEnumeration::startCheckSumCalculationForDedupUser(const Strings& paths) {
  // An empty slice writes no list and uses up no number.
  if (paths.empty()) return;
  std::string folder;
  std::int64_t n = 0;
  {
    // The number is read here and raised only after the file is written, so calls must not
    // overlap: two at once would take the same n and write the same list.
    std::lock_guard lock(cluMutex_);
    folder = enumerationTempPath_;
    n = enumerationListCount_;
  }
  const std::string input = folder.empty() ? std::string() : listPath(folder, "input_", n);
  // The list holds one path per line, which is why names containing a line feed take the separate
  // route through handleFileNamesWithNewline.
  if (input.empty() || !writeEngineRunFile(input, text::join(paths, "\n"))) {
    // Without a list the files would have no row at all: they keep one without checksum.
    noteChecksumFailure("the checksum input list could not be written: " + (input.empty() ? checksumWorkFolder() : input));
    Array records;
    for (const std::string& p : paths) {
      struct stat st{};
      // Anything that is no longer a regular file is dropped here, and the size comes from the
      // same lstat call, so no second look at the file is needed.
      if (isRegularFile(p, &st)) records.push_back(rowWithoutChecksum(p, std::to_string(st.st_size)));
    }
    if (!records.empty() && setup_.database &&
        !setup_.database->insertChecksumConsideredAndBackupstatusInHvfile(records, setup_.profileName, dbBackupType(),
                                                                          true, false))
      noteChecksumFailure(text::format("%@ files could not be recorded in the backup-set database",
                                       {std::to_string(records.size())}));
    // Counted as written: its run finds no list and keeps nothing more.
  }
  std::this_thread::yield();
  {
    std::lock_guard lock(cluMutex_);
    // Raised only once the list is on disk, because finishCluOperation on the worker may see the
    // new count and start the batch at once.
    ++enumerationListCount_;
  }
  calculateChecksum();
}

// Starts at most one batch and returns without waiting for it. While one is running the call does
// nothing, and finishCluOperation picks up the lists written meanwhile, so callers may call it as
// often as they like.
void DedupFileEnumeration::calculateChecksum() {
  std::int64_t current = 0;
  {
    std::lock_guard lock(cluMutex_);
    if (cluOperations_ > 0 || !opQueueCLUEnumeration_) return;
    // Tested before the counters move, so a stopped walk leaves no batch counted that was not
    // queued.
    if (stopEnum_.load()) {
      dedupTrace(text::format("ENUMERATION_> profile -> [%@] Stopping enumeration since self.stopEnum is YES\n",
                              {setup_.profileName}));
      return;
    }
    // With 1 list written and 1 handed out there is nothing to do. Once a second list is written,
    // 1 < 2 lets the call through and the count becomes 2.
    if (enumerationCurrentFileCount_ >= enumerationListCount_) return;
    // Both counters change under the lock that guarded the tests above, so two threads cannot
    // start a batch for the same list.
    ++cluOperations_;
    current = ++enumerationCurrentFileCount_;
  }
  dedupTrace(text::format("ENUMERATION_> profile -> [%@]  Incremented enumerationCurrentFileCount->[%@]\n",
                          {setup_.profileName, std::to_string(current)}));
  // Read once and captured by value, so the whole batch works with one answer even if the flag
  // changes while it waits in the queue.
  const bool fromCDP = isCDPInitatedEnumeration_.load();
  opQueueCLUEnumeration_->async([this, fromCDP] {
    // The number is drawn when the batch runs, so lists always run in the order they were written.
    findCheckSumForDedupUser(Value::dictionary({{DedupChecksumRequest::kIsFromTemp, false}}), findChecksumFileNumer(),
                             fromCDP);
    finishCluOperation();
  });
}

// Runs on the worker after each batch, whatever its result, and so keeps the chain of lists going
// without the walk's help.
void DedupFileEnumeration::finishCluOperation() {
  bool more = false;
  {
    std::lock_guard lock(cluMutex_);
    // This must come before the calls below: calculateChecksum starts nothing and
    // handleEnumerationCompletion returns at once while the finished batch is still counted.
    --cluOperations_;
    more = !stopEnum_.load() && enumerationCurrentFileCount_ < enumerationListCount_;
  }
  notifyProgress();
  // A list written while the last one ran goes at once instead of waiting for the next list.
  if (more) calculateChecksum();
  // Called even when another batch was just queued. Completion then finds that batch still counted
  // and returns, and the last batch makes the call that gets through.
  handleEnumerationCompletion();
}

// ---- one batch ----

bool DedupFileEnumeration::findCheckSumForDedupUser(const Value& request, std::int64_t n, bool fromCDP) {
  // Holds the rows of this batch alone: the parse adds to it, and the trace below reports it.
  fileCount_.store(0);
  bool result = invokeCheckSumCalculationCommandForDedupUser(false, false,
                                                            request[DedupChecksumRequest::kIsFromTemp].toBool(), n,
                                                            fromCDP);
  // Names with a line feed wait in arrNewLineFilesDedup_ because the engine's list cannot carry
  // them. They are inserted after the engine's rows and can turn the batch's result to true by
  // themselves.
  insertPendingNewlineNames(fromCDP, &result);
  isBackupInitiatedChecksum_.store(false);
  if (fileCount_.load() > 0) {
    dedupTrace(text::format("CHECKSUM UPDATED in hvfile for user: %@ profile : %@ count : %@ ",
                            {setup_.userName, setup_.profileName, std::to_string(fileCount_.load())}));
  }
  return result;
}

void DedupFileEnumeration::insertPendingNewlineNames(bool fromCDP, bool* isInserted) {
  // The lock stays held until the insert returns, so whoever needs this mutex to add names waits
  // that long.
  std::lock_guard lock(newLineMutex_);
  if (arrNewLineFilesDedup_.empty()) return;
  Strings names;
  // The swap leaves the shared array empty, so the next batch does not insert the same names
  // again.
  names.swap(arrNewLineFilesDedup_);
  handleFileNamesWithNewline(names, fromCDP, isInserted);
}

// Returns false only when a stop was requested before the launch. An engine that could not be
// started still gives true, because the caller must then go on and keep rows without checksums for
// the list.
bool DedupFileEnumeration::runChecksumEngine(const std::string& folder, std::int64_t n, bool noChecksum,
                                             std::string* stderrText, ChecksumEngineRunner& runner) {
  ProxyController proxy = ProxyController::initWithProxyDetailsFilePath(HVLocalizedString("ProxySetting"));
  const std::string input = listPath(folder, "input_", n);
  const std::string output = listPath(folder, "OutData_", n);
  const std::string error = listPath(folder, "ErrorData_", n);
  // Output left under the same number would otherwise be parsed as the result of this run if the
  // engine writes nothing.
  platform::fileio::removeFile(output);
  platform::fileio::removeFile(error);
  ChecksumRunRequest request;
  request.executable = HVLocalizedString("ExecuterPathDedupQarn");
  request.runFolder = folder;
  std::string serverRoot;
  {
    // The lock covers the copy only. Holding it during the engine run would block
    // calculateChecksumForRemainingFiles, which waits on the same mutex.
    std::lock_guard lock(runMutex_);
    serverRoot = serverRoot_;
  }
  request.arguments = {"--create-chk"};
  if (noChecksum) {
    request.arguments.push_back("--no-checksum");
  } else {
    // Files below the lower limit come back with NA instead of a checksum. In the tests a file of
    // 7 bytes gets NA and one of 1048586 bytes gets a value of 32 characters.
    request.arguments.push_back("--lower-limit=1048576");
    request.arguments.push_back("--size-limit=4294967295");
  }
  for (std::string a : {"--server-root=" + serverRoot, "--files-from=" + input, "--o=" + output, "--e=" + error,
                        proxy.proxyArgument(), std::string("--xml-output")})
    request.arguments.push_back(std::move(a));
  // Last test before the process is launched. A stop that arrives later is noticed by the caller
  // once the run has returned.
  if (stopEnum_.load()) return false;
  ChecksumRunResult result = runner.run(request);
  // The engine's error file is only traced. What goes back to the caller is the text from the
  // process's standard error, which is a separate channel.
  std::optional<std::string> errorText = platform::fileio::readFile(error, 16 << 20);
  if (errorText && !errorText->empty())
    dedupTrace(text::format("CheckSum Calculation Error From CLU = %@\n", {*errorText}));
  if (stderrText) *stderrText = result.standardError;
  if (!result.started) {
    // The failure is noted for the walk as a whole: its status becomes failed at completion
    // although the rows of this list are still written.
    noteChecksumFailure("the engine could not be started for " + input);
    if (stderrText && stderrText->empty()) *stderrText = "the engine could not be started";
  }
  return true;
}

// Takes one list through its whole life: run the engine, store what it answered, add plain rows
// for the rest, delete the files. The steps must stay in this order, since each needs what the one
// before left behind.
bool DedupFileEnumeration::invokeCheckSumCalculationCommandForDedupUser(bool noChecksum, bool shouldUpdate,
                                                                       bool fromCDPTemp, std::int64_t n,
                                                                       bool fromCDP) {
  if (!checkDedupStatusFromPlist()) {
    // A failed check stops the whole enumeration and not just this list, so the remaining lists
    // are not run either.
    stopEnumeration();
    return false;
  }
  const std::string folder = enumerationTempPath();
  // There is no folder when it could not be made, and the rows of this slice were then already
  // written when the slice was handed over.
  if (folder.empty()) return false;
  ChecksumEngineRunner* runner = nullptr;
  {
    // The runner is made on first use and kept for later batches. The lock covers only the lookup;
    // cluRunner_ keeps the ownership while the plain pointer is used for the run.
    std::lock_guard lock(runnerMutex_);
    if (!cluRunner_) cluRunner_ = setup_.makeRunner();
    runner = cluRunner_.get();
  }
  if (stopEnum_.load()) return false;
  std::string errorText;
  // Account kind 2 gets the listing without checksums whatever the caller asked for.
  if (!runChecksumEngine(folder, n, noChecksum || setup_.accountKind == 2, &errorText, *runner)) return false;
  // A stop during the run may have cut the output short, so none of it is parsed.
  if (stopEnum_.load()) {
    dedupTrace(text::format(
        "ENUMERATION_> profile -> [%@], user->[%@] Stop Enum is YES After calling CLU for file->[%@]\n",
        {setup_.profileName, setup_.userName, std::to_string(n)}));
    return false;
  }
  const std::string input = listPath(folder, "input_", n);
  // What the engine wrote is kept, and files it gave no line for keep a row without checksum,
  // so no file of the walk goes missing from the catalogue.
  std::set<std::string> answered;
  // The parse must run first: it fills answered, and keepRowsWithoutChecksum would otherwise write
  // a blank row for every file of the list that still exists.
  bool result = parseDedupOutput(listPath(folder, "OutData_", n), shouldUpdate, fromCDPTemp, fromCDP, &answered);
  if (!shouldUpdate) keepRowsWithoutChecksum(input, answered, fromCDP);
  if (!errorText.empty()) {
    dedupTrace(text::format("ENUMERATION_> CheckSum Calculation Error From NBCommandExecutor = %@", {errorText}));
    result = true;
  }
  // The input list can go only now, because the step for unanswered files reads it. The output
  // file is removed by the parse.
  platform::fileio::removeFile(input);
  platform::fileio::removeFile(listPath(folder, "ErrorData_", n));
  return result;
}

// Writes rows for the paths of the list that the engine did not answer. With 10 paths, 7 answered
// and 1 deleted since the walk, 2 rows are written. The comparison is by exact path text, so the
// engine must repeat a path as it was listed.
void DedupFileEnumeration::keepRowsWithoutChecksum(const std::string& inputPath, const std::set<std::string>& answered,
                                                   bool fromCDP) {
  std::optional<std::string> list = platform::fileio::readFile(inputPath, 1ull << 30);
  // A list that could not be written has no file here. Its rows were made when the write failed,
  // so nothing is left to do.
  if (!list || !setup_.database) return;
  Array records;
  for (const std::string& p : text::split(*list, "\n")) {
    if (p.empty() || answered.count(p)) continue;
    struct stat st{};
    // A file deleted or replaced by a folder since the walk gets no row.
    if (!isRegularFile(p, &st)) continue;
    // A re-walk for continuous protection meets files that have their row already: it stays.
    if (fromCDP && setup_.database->checkIfFileExistsByName(p, setup_.profileName, dbBackupType())) continue;
    records.push_back(rowWithoutChecksum(p, std::to_string(st.st_size)));
  }
  if (records.empty()) return;
  dedupTrace(text::format("Checksum missing for %@ files of %@, kept without checksum for user: %@",
                          {std::to_string(records.size()), inputPath, setup_.userName}));
  if (!setup_.database->insertChecksumConsideredAndBackupstatusInHvfile(records, setup_.profileName, dbBackupType(),
                                                                        true, false)) {
    dedupTrace(text::format("Checksum insert failed for user: %@ \n", {setup_.userName}));
    noteChecksumFailure(text::format("%@ files could not be recorded in the backup-set database",
                                     {std::to_string(records.size())}));
  }
}

// ---- the parse ----

Value DedupFileEnumeration::checksumRecordForLine(const std::string& line, bool, bool, bool* realChecksum) {
  std::optional<Value> record = parseChecksumOutputLine(line);
  // A null Value tells the parse that the line could not be read. It tests for a dictionary and
  // goes on to the next line.
  if (!record) return Value();
  // Account kind 2 has no checksums to match against the index, so its rows count as considered
  // from the start. For the others the value begins at 0.
  record->set(ChecksumFileRecord::kConsidered, setup_.accountKind == 2 ? 1 : 0);
  record->set(ChecksumFileRecord::kLinkConsidered, 0);
  // The flag is only ever raised, so one variable can be passed for all lines of an output, and a
  // single value other than NA is enough to set it.
  if (realChecksum && setup_.accountKind != 2 && (*record)[ChecksumFileRecord::kValue].asString() != "NA")
    *realChecksum = true;
  return *record;
}

bool DedupFileEnumeration::parseCheckSumOutputForDedupUser(const std::string& outputPath, bool shouldUpdate,
                                                           bool fromCDPTemp, bool fromCDP) {
  // Without the answered set nobody learns which files were missing, so this entry stores what the
  // output holds and adds no blank rows.
  return parseDedupOutput(outputPath, shouldUpdate, fromCDPTemp, fromCDP, nullptr);
}

// Works in two stages: all lines are first collected as new or changed records, then written
// together. A stop in between therefore leaves the database untouched by this output. The result
// says whether at least one record matters for the caller, not whether the writes succeeded.
bool DedupFileEnumeration::parseDedupOutput(const std::string& outputPath, bool shouldUpdate, bool fromCDPTemp,
                                            bool fromCDP, std::set<std::string>* answered) {
  // Read once, so that all records of one output agree even if the setting changes meanwhile.
  const bool cdpEnabled = isCDPEnabledForUser();
  if (outputPath.empty()) {
    dedupTrace(text::format("ENUMERATION_> profile -> [%@], user->[%@] NIL Data received, returning\n",
                            {setup_.profileName, setup_.userName}));
    return false;
  }
  if (stopEnum_.load()) {
    dedupTrace(text::format("ENUMERATION_> profile -> [%@], user->[%@] Stop Enum is YES, returning\n",
                            {setup_.profileName, setup_.userName}));
    return false;
  }
  std::optional<std::string> out = platform::fileio::readFile(outputPath, 1ull << 30);
  // No output is not noted as a failure here: the caller goes on to write rows without checksums
  // for the list.
  if (!out || out->empty() || !setup_.database) {
    platform::fileio::removeFile(outputPath);
    return false;
  }
  // Only account kind 1 is matched against the account index, and only while the check is not
  // switched off.
  const bool syncCheck = setup_.accountKind == 1 && !shouldSkipSyncCheck_.load();
  const std::string type = dbBackupType();
  // The keyed dictionaries serve the index match and the arrays take the records directly when
  // there is none. New and changed files stay apart because one group is inserted and the other
  // updated.
  Value newKeyed = Value::dictionary({}), updateKeyed = Value::dictionary({});
  Array newList, updateList;
  std::size_t irrelevant = 0;
  bool realChecksum = false;
  std::size_t start = 0, lines = 0;
  while (start < out->size()) {
    std::size_t end = out->find('\n', start);
    // A last line without a line feed is still read. With 10 bytes in total end becomes 10 and
    // start 11, which ends the loop.
    if (end == std::string::npos) end = out->size();
    const std::string line = out->substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    // Leaves the loop only; the test after it traces the stop and drops everything collected.
    if (stopEnum_.load()) break;
    // The last colon counts, because a name may hold colons itself. In /d/co:lon.txt:a$b$c$d$e$f
    // it is at position 13, and the six fields behind it pass the test below.
    const std::size_t colon = line.rfind(':');
    if (colon == std::string::npos) continue;
    if (text::split(std::string_view(line).substr(colon + 1), "$").size() < 6) {
      dedupTrace("CDP_> parseCheckSumOutput Output string not proper :: " + line);
      continue;
    }
    Value record = checksumRecordForLine(line, fromCDP, cdpEnabled, &realChecksum);
    if (!record.isDictionary()) continue;
    // The worker gives way after 500, 1000, 1500 and so on parsed records, so a long output does
    // not hold the processor against other threads.
    if (++lines % 500 == 0) std::this_thread::yield();
    const std::string path = record[ChecksumFileRecord::kFileName].asString();
    // Recorded before the filters below. A file they skip was still answered by the engine and
    // must not get a blank row afterwards.
    if (answered) answered->insert(path);
    bool toUpdate = false;
    if (fromCDP) {
      if (!isRegularFile(path)) continue;
      if (!shouldUpdate) {
        // A file stored with the same data is left alone unless the request came from the temp
        // flow. Otherwise a file that has a row is updated and an unknown one inserted.
        if (setup_.database->checkIfFileWithSameDataExists(record, setup_.profileName, type) && !fromCDPTemp) continue;
        toUpdate = setup_.database->checkIfFileExists(record, setup_.profileName, type);
      }
      const bool excluded = rules_.isPathExcluded(path);
      record.set(ChecksumFileRecord::kCdpConsidered, cdpEnabled ? 1 : 0);
      record.set(ChecksumFileRecord::kIsExcluded, excluded ? 1 : 0);
      // An excluded file still gets its row, marked as such. It only stops counting towards the
      // result returned at the end.
      if (excluded || !cdpEnabled) ++irrelevant;
    } else {
      record.set(ChecksumFileRecord::kCdpConsidered, 0);
      record.set(ChecksumFileRecord::kIsExcluded, 0);
    }
    // Each record starts as due for backup. The index match further down can set it to 0 for files
    // the account already holds.
    record.set(ChecksumFileRecord::kBackupStatus, 1);
    if (syncCheck) {
      // The account index is matched by checksum and full path seek id together, so checksum NA
      // with seek id 12 gives NA_12. The key has to be built before the record is moved into the
      // dictionary.
      const std::string key = record[ChecksumFileRecord::kValue].asString() + "_" +
                              record[ChecksumFileRecord::kFullPathSeekId].asString();
      (toUpdate ? updateKeyed : newKeyed).set(key, std::move(record));
    } else {
      (toUpdate ? updateList : newList).push_back(std::move(record));
    }
  }
  if (stopEnum_.load()) {
    dedupTrace(text::format("ENUMERATION_> profile -> [%@], user->[%@], Stop Enum is YES, returning\n",
                            {setup_.profileName, setup_.userName}));
    return false;
  }
  if (syncCheck) {
    // If every line said NA there is nothing to match, and the account index is not opened at all.
    if (realChecksum) {
      NuberoSyncCheckDedup check(
          setup_.userName, setup_.profileName,
          [this](Value& entries) {
            return setup_.delegate->fetchMatchedFilesFromAccountIndex(setup_.userName, setup_.profileName, entries);
          },
          setup_.database);
      // The check works on the dictionary itself, so the statuses it changes are in place when the
      // records are copied to the lists below.
      if (!newKeyed.asDictionary().empty()) check.syncCheckIfAccountDBPresentAndUpdateSyncBackupStatus(newKeyed);
      if (!updateKeyed.asDictionary().empty()) check.syncCheckIfAccountDBPresentAndUpdateSyncBackupStatus(updateKeyed);
    }
    for (auto& [key, r] : newKeyed.asDictionary()) newList.push_back(r);
    for (auto& [key, r] : updateKeyed.asDictionary()) updateList.push_back(r);
  }
  if (!newList.empty()) {
    bool ok = shouldUpdate ? setup_.database->updateSeekIDInHvfile(newList, setup_.profileName, type)
                           : setup_.database->insertChecksumConsideredAndBackupstatusInHvfile(
                                 newList, setup_.profileName, type, false, false);
    if (!shouldUpdate) fileCount_ += static_cast<std::int64_t>(newList.size());
    if (ok) {
      // Counts only rows the database accepted. In the large test this is 9000 + 8 + 1 = 9009 of
      // 9010 rows, because the name with a line feed is inserted elsewhere.
      enumerationDBInsertedFileCount_ += static_cast<std::int64_t>(newList.size());
    } else {
      dedupTrace(text::format("Checksum insert failed for user: %@ \n", {setup_.userName}));
      noteChecksumFailure(text::format("the checksums of %@ files could not be recorded in the backup-set database",
                                       {std::to_string(newList.size())}));
    }
  }
  if (!updateList.empty() && !setup_.database->updateHvfile(updateList, setup_.profileName, type)) {
    dedupTrace(text::format("Checksum update failed for user: %@ \n", {setup_.userName}));
    noteChecksumFailure(text::format("the checksums of %@ files could not be recorded in the backup-set database",
                                     {std::to_string(updateList.size())}));
  }
  platform::fileio::removeFile(outputPath);
  // With 5 records of which 5 are excluded, 5 > 5 gives false; with 2 excluded it is true. Outside
  // continuous protection irrelevant stays 0, so one record is enough.
  return newList.size() + updateList.size() > irrelevant;
}

// ---- names with a line feed ----

void DedupFileEnumeration::handleFileNamesWithNewline(const Strings& paths, bool fromCDP, bool* isInserted) {
  const bool cdpEnabled = isCDPEnabledForUser();
  // Asked twice, before the rows are built and again before they are written, since a stop can
  // arrive in between.
  auto stopped = [this] {
    if (!stopEnum_.load()) return false;
    dedupTrace(text::format("user:%@ profile:%@ New line insert returning since Enumeration stopped",
                            {setup_.userName, setup_.profileName}));
    return true;
  };
  if (stopped() || paths.empty() || !setup_.database) return;
  Array records;
  Strings included;
  std::size_t excludedCount = 0;
  for (const std::string& p : paths) {
    // Exclusion matters only for continuous protection. An excluded name still gets a row, but
    // with backup status 0, and it is left out of the names passed on below.
    const bool excluded = fromCDP && rules_.isPathExcluded(p);
    if (excluded) ++excludedCount;
    else included.push_back(p);
    // The size is "0" whatever the file holds, as nothing is read from the disk here: the test's
    // file of 3 bytes is stored with 0.
    records.push_back(Value::dictionary({{ChecksumFileRecord::kFileName, p},
                                         {ChecksumFileRecord::kWriteFileSize, "0"},
                                         {ChecksumFileRecord::kValue, ""},
                                         {ChecksumFileRecord::kFileLMD, ""},
                                         {ChecksumFileRecord::kFileSeekId, ""},
                                         {ChecksumFileRecord::kFolderSeekId, ""},
                                         {ChecksumFileRecord::kFullPathSeekId, ""},
                                         {ChecksumFileRecord::kConsidered, 0},
                                         {ChecksumFileRecord::kLinkConsidered, 0},
                                         {ChecksumFileRecord::kIsExcluded, excluded ? 1 : 0},
                                         {ChecksumFileRecord::kBackupStatus, excluded ? 0 : 1},
                                         {ChecksumFileRecord::kCdpConsidered, !excluded && cdpEnabled && fromCDP ? 1 : 0}}));
  }
  if (stopped()) return;
  const bool ok = setup_.database->insertChecksumConsideredAndBackupstatusInHvfile(records, setup_.profileName,
                                                                                  dbBackupType(), true, false);
  if (!ok) {
    dedupTrace(text::format("Checksum insert failed for user: %@ \n", {setup_.userName}));
    noteChecksumFailure(text::format("%@ files with a line feed in their name could not be recorded in the backup-set "
                                     "database",
                                     {std::to_string(records.size())}));
  }
  // Passed on only after the rows exist, and without the excluded names.
  if (ok && fromCDP) addIncludedNewlineNamesForCDP(included);
  // The flag can be raised but not cleared, so an earlier success of the same batch survives. With
  // 3 names that are all excluded it stays as it was, and a null pointer is allowed.
  if (isInserted && records.size() != excludedCount) *isInserted = *isInserted || ok;
}

// ---- the walk's end and completion ----

void DedupFileEnumeration::calculateChecksumForRemainingFiles() {
  // Loops until each written list has been handed to the worker, not until it has been run. The
  // last batch may still be working when this returns, and completion then happens on the worker.
  for (;;) {
    {
      std::lock_guard lock(cluMutex_);
      if (enumerationCurrentFileCount_ >= enumerationListCount_) break;
    }
    if (stopEnum_.load()) break;
    calculateChecksum();
    // Woken when a batch ends or the enumeration stops.
    std::unique_lock lock(runMutex_);
    // The counters are guarded by cluMutex_ and not by this mutex, so a batch can end between the
    // test and the wait and its wake-up be missed. The limit of 2 seconds makes the loop look
    // again in that case.
    progressCv_.wait_for(lock, std::chrono::seconds(2));
  }
  std::size_t operations = 0;
  std::int64_t written = 0, current = 0;
  {
    std::lock_guard lock(cluMutex_);
    // Until this is set, equal counts mean only that the worker has caught up with the walk.
    // Completing then would delete the folder while more lists are still to come.
    walkHandedOver_ = true;
    operations = static_cast<std::size_t>(cluOperations_);
    written = enumerationListCount_;
    current = enumerationCurrentFileCount_;
  }
  dedupTrace(text::format("ENUMERATION_> profile -> [%@] Before calling Enumeration Completion opQueueCLUEnumeration "
                          "operation count  = %@ , isEnumerationProgress = %@, enumerationFileCount = %@ , "
                          "enumerationCurrentFileCount = %@\n",
                          {setup_.profileName, std::to_string(operations), isEnumerationProgress_.load() ? "1" : "0",
                           std::to_string(written), std::to_string(current)}));
  // Needed for the case that the last batch ended before the flag was set, as its own call was
  // then turned away. If a batch is still running, this call is turned away instead and the
  // worker's call completes.
  handleEnumerationCompletion();
}

// Reached from the walk's thread and from the worker, often with nothing to do yet. For example,
// with 3 slices handed out, 2 lists written and 2 run, 2 < 3 makes it return.
void DedupFileEnumeration::handleEnumerationCompletion() {
  std::string folder;
  std::int64_t written = 0, current = 0;
  {
    std::lock_guard lock(cluMutex_);
    // Every slice the walk handed out must have been run, not only the lists written so far.
    if (completionDone_ || !walkHandedOver_ || cluOperations_ > 0 || isEnumerationProgress_.load() ||
        enumerationCurrentFileCount_ < std::max(enumerationListCount_, enumerationFileCount_.load()) ||
        stopEnum_.load()) {
      return;
    }
    // Set under the same lock as the tests, so only one of two threads arriving together goes on.
    completionDone_ = true;
    // The path is emptied under the lock and the folder deleted outside it, so a reader no longer
    // gets the path once deletion begins.
    folder.swap(enumerationTempPath_);
    written = enumerationListCount_;
    current = enumerationCurrentFileCount_;
  }
  if (!folder.empty()) removeEngineRunFolder(folder);
  if (setup_.database) setup_.database->removeCacheDB();
  setup_.delegate->setShouldSkipCacheDBCheck(false);
  {
    std::lock_guard lock(countMutex_);
    enumerationCheckSumFileCount_ = 0;
  }
  // Published once the walk's own files are gone: whoever sees Finished finds them cleaned up.
  const std::string failure = checksumFailure();
  // Any noted failure decides the status, even if each file has its row by now.
  checksumCreationStatus_.store(failure.empty() ? ChecksumCreationStatus::kFinished : ChecksumCreationStatus::kFailed);
  dedupTrace(text::format("ENUMERATION_> profile -> [%@] Completed Enumeration and inserted all data to Database "
                          "enumerationFileCount=[%@] enumerationCurrentFileCount=[%@]\n",
                          {setup_.profileName, std::to_string(written), std::to_string(current)}));
  // Comes after the status is stored, so a waiter that wakes up reads the final value.
  notifyProgress();
  if (setup_.accountKind == 1 && isCDPInitatedEnumeration_.load()) {
    // Both flags are cleared before the backup is started, so code reached from that call already
    // sees this enumeration as over.
    cdpChecksumStatus_.store(false);
    isCDPInitatedEnumeration_.store(false);
    startCDPBackupForDedup();
  } else {
    std::optional<int> running = setup_.delegate->runningOnlineBackupDetailedType(setup_.userName, setup_.profileName);
    // No value means no online backup was reported for this profile. The progress flag is read
    // again because a new walk may have begun since the test at the top.
    if ((!running || *running == 1) && !isEnumerationProgress_.load())
      setup_.delegate->performCDPOperationOnBackupOrEnumerationCompletion(*this);
  }
  dedupTrace(text::format("ENUMERATION_TIME> CHECKSUM_TOTAL = [%@], CHECKSUM_SKIPPED = [%@], CHECKSUM_CONSIDERED = [%@]\n",
                          {std::to_string(fileCountUpdationForDedup_.load()),
                           std::to_string(mChecksumSkippedFileCount_.load()),
                           std::to_string(mChecksumConsideredFileCount_.load())}));
  // Must stay the last line traced, as the tests wait for it to know that the work after the
  // status is done too.
  dedupTrace("ENUMERATION_TIME> ENUMERATION COMPLETED\n");
}

void DedupFileEnumeration::startCDPBackupForDedup() {
  // The default delegate only traces a line, so a backup starts only where the delegate overrides
  // this call.
  setup_.delegate->initiateCDPBackup(setup_.userName, setup_.profileName, false);
}
