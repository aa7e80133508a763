/*
 * Sorts the files of a backup set into those the server already holds, those that can be linked to
 * stored content and those that must be uploaded. run() picks a route by account kind; for
 * non-zero kinds it first asks the server for changes and waits for the checksums. Upload lists
 * leave through the hand() step, while content checks and links run an engine through exchange().
 * The shared set done_ keeps a path from being counted twice, and toMark_, laterLinks_,
 * linkFailures_ and failedChecksums_ carry results between steps. recordBackedUp() belongs after
 * run(), because it writes the collected results to the database.
 */
#include "legacy/jobs/RunnerDedupPipeline.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <cctype>
#include <cstdlib>
#include <map>

#include "backup/ChecksumEngineRunner.h"
#include "backupset_db/BackupSetRecords.h"
#include "backupset_db/DataBaseController.h"
#include "engine/DedupRecords.h"
#include "engine/HVSYNCParser.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/accounts/LastCreateTimeFile.h"
#include "legacy/core/RunnerFiles.h"
#include "platform/FileIO.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "qarn/manager/QarnOperationManager.h"

namespace legacy {

using namespace runnerfiles;

namespace {

namespace text = platform::text;
namespace fileio = platform::fileio;
using platform::Array;
using platform::Value;
const std::string kOnline = "Online";
constexpr std::size_t kCheckBatch = 1000;  // checksums of one content check
constexpr std::size_t kLinkBatch = 1000;   // lines of one link list
constexpr std::size_t kUploadBatch = 1900;  // 2 x the list size
// Upper bound passed when an engine answer file is read: 256 shifted left by 20 bits is
// 268,435,456 bytes, or 256 MiB.
constexpr std::size_t kAnswerMax = 256u << 20;




// The walk gives files below its checksum size a placeholder ("NA"): no content the server could
// hold, so such files are uploaded without a content check.
bool isContent(const std::string& checksum) { return checksum.size() > 4 && checksum != "NA" && checksum != "na"; }

}  // namespace

RunnerDedupPipeline::RunnerDedupPipeline(Setup setup) : setup_(std::move(setup)) {}

// Stopping first wakes a thread that waits in pause() and tells a running engine to end.
RunnerDedupPipeline::~RunnerDedupPipeline() { stop(); }

// Callable from another thread while run() works. The flag is set under the mutex, so a thread in
// pause() cannot miss the wake-up between testing the flag and going to sleep. The same lock
// guards running_, so the runner cannot be unregistered while it is being told to stop.
void RunnerDedupPipeline::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    if (running_) running_->stopProcess();
  }
  cv_.notify_all();
}

// Returns true when the full time has passed and false as soon as a stop is requested, so callers
// leave their loop on false.
bool RunnerDedupPipeline::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  return !cv_.wait_for(lock, d, [this] { return stop_.load(); });
}

// Builds one line of an engine list, or nothing when the name cannot be carried. Lists hold one
// entry per line, so a path with a line break would fall apart into two entries. The dedup form is
// used only if the caller wants it and the record has a real checksum; otherwise the bare path is
// the line.
std::optional<std::string> RunnerDedupPipeline::uploadLine(const Value& record, bool dedupForm) {
  const std::string path = pathOf(record);
  if (path.empty() || path.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  if (dedupForm && isContent(record[ChecksumFileRecord::kValue].toString()))
    return QarnOperationManager::dedupRecordEntry(record);
  // A bare path that the engine would split as a dedup line is refused, never sent ambiguous.
  const std::size_t colon = path.rfind(':');
  // Only a dollar sign after the last colon matters: "/a:b$c" is refused, while "/a$b:c" passes
  // because its dollar sign stands before the colon.
  if (colon != std::string::npos && path.find('$', colon) != std::string::npos) return std::nullopt;
  return path;
}

// Turns engine error text into a message for the user, or returns nothing if no listed phrase
// occurs. Callers use the empty result as the sign that the error does not concern the account as
// a whole, so a phrase added to the list also needs a message branch below.
std::optional<std::string> RunnerDedupPipeline::criticalErrorMessage(const std::string& t, const std::string& account) {
  static const char* const kCritical[] = {"account has been cancelled", "account has been expired", "password mismatch",
                                          "account has been blocked", "Invalid device id",
                                          "failed to get the device information", "encryption verification failed",
                                          "account is under maintenance", "device is deleted/removed.",
                                          "protocol version mismatch"};
  if (std::none_of(std::begin(kCritical), std::end(kCritical), [&](const char* k) { return contains(t, k); }))
    return std::nullopt;
  std::string m;
  if (contains(t, "account has been cancelled"))
    m = "Unable to connect to the server.\nReason: Account '" + account + "' has been canceled.";
  else if (contains(t, "account has been expired"))
    m = "Unable to connect to the server.\nReason: Account has been expired.";
  else if (contains(t, "account is under maintenance"))
    m = "Unable to perform backup operation.\nReason: Account is under maintenance.";
  else if (contains(t, "account has been blocked"))
    m = "The scheduled backup has failed. Reason: Your account has been blocked. Contact your Administrator.";
  else if (contains(t, "password mismatch"))
    m = "Unable to login to account '" + account + "'.\nReason: Password mismatch.";
  else if (contains(t, "protocol version mismatch"))
    m = "Unable to perform backup operation.\nReason: Protocol version mismatch.";
  // These last checks are separate from the chain above and overwrite its result. A text with both
  // "password mismatch" and "Invalid device id" therefore yields the device message.
  if (contains(t, "Invalid device id") || contains(t, "failed to get the device information"))
    m = "Unable to perform backup operation.Please Re-Login.\nReason: Failed to get the device information";
  if (contains(t, "encryption verification failed"))
    m = "Unable to perform backup operation.\nReason: encryption verification failed";
  if (contains(t, "device is deleted/removed."))
    m = "Unable to perform backup operation.Please Re-Login.\nReason: Device is deleted/removed";
  return m;
}

// Finds which of the asked paths an error text names. Each slash in a line is tried from left to
// right as the start of a path, so the longest tail is compared first and the search in that line
// ends at its first match. With "/x/b.txt" and "/b.txt" both asked, a line ending in "/x/b.txt"
// yields only the longer one.
std::set<std::string> RunnerDedupPipeline::failedPathsOfErrorText(const std::string& errorText,
                                                                  const std::set<std::string>& asked) {
  std::set<std::string> found;
  for (const std::string& line : text::split(errorText, "\n")) {
    // The path stands at the end of the line; names may hold blanks, so every asked path that
    // ends the line counts.
    for (std::size_t at = line.find('/'); at != std::string::npos; at = line.find('/', at + 1)) {
      std::string tail = text::trim(line.substr(at));
      // A path quoted in the message keeps its closing quote in the tail; one such character is
      // dropped, or the lookup would miss. The opening quote is already gone because the tail
      // starts at a slash.
      if (!tail.empty() && (tail.back() == '"' || tail.back() == '\'')) tail.pop_back();
      if (asked.count(tail)) {
        found.insert(tail);
        break;
      }
    }
  }
  return found;
}

// Supplies the arguments shared by index checks, content checks and link runs; callers append them
// after their own options. Key, device id and nickname are left out entirely when empty.
std::vector<std::string> RunnerDedupPipeline::commonTail() const {
  // Password and key go as files of the run's owner-only folder, never as values.
  std::vector<std::string> tail = {"--password-file=" + setup_.passwordFile};
  if (!setup_.privateKeyFile.empty()) tail.push_back("--pvt-key=" + setup_.privateKeyFile);
  tail.push_back(setup_.portArgument.empty() ? std::string("--port=443") : setup_.portArgument);
  // The login is lowercased here only: login "Ann" on server "srv" gives "ann@srv::home/", while
  // messages to the user keep the login as configured.
  tail.push_back(lowercased(setup_.accountLogin) + "@" + setup_.serverAddress + "::home/");
  if (!setup_.deviceId.empty()) tail.push_back("--device-id=" + setup_.deviceId);
  if (!setup_.nickName.empty()) tail.push_back("--nick-name=" + setup_.nickName);
  return tail;
}

// Runs one engine call and waits for it to end. The answer lines are filled only if the engine ran
// and no error text was found, so a caller that can use a partial answer has to read the output
// file itself, as checkContents does.
RunnerDedupPipeline::Exchange RunnerDedupPipeline::exchange(const std::vector<std::string>& arguments,
                                                            const std::string& out, const std::string& err) {
  Exchange x;
  // Leftovers under the same names go first, otherwise an engine that writes nothing would seem to
  // have given the old answer.
  fileio::removeAll(out);
  fileio::removeAll(err);
  std::unique_ptr<ChecksumEngineRunner> runner =
      setup_.makeRunner ? setup_.makeRunner() : std::make_unique<ProcessChecksumEngineRunner>();
  {
    // Testing the flag and registering the runner happen under one lock. Either the stop is seen
    // here and the engine is not run, or stop() finds the registered runner.
    std::lock_guard lock(mutex_);
    if (stop_) return x;
    running_ = runner.get();
  }
  const ChecksumRunResult result =
      runner->run(ChecksumRunRequest{setup_.executable, arguments, text::deletingLastPathComponent(out)});
  {
    // Unregistered before the local runner is destroyed at the end of this method, so stop()
    // cannot reach a dead object.
    std::lock_guard lock(mutex_);
    running_ = nullptr;
  }
  // An engine that was stopped midway does not count as run, even though it started, because its
  // output may be cut short.
  x.ran = result.started && !stopped();
  x.errorText = text::trim(result.standardError);
  if (!result.started && x.errorText.empty()) x.errorText = "The engine could not be started";
  // The error file is only the last source: standard error comes first, then the message for an
  // engine that did not start.
  const std::string errorFile = text::trim(fileio::readFile(err, 1 << 20).value_or(""));
  if (x.errorText.empty() && !errorFile.empty()) x.errorText = errorFile;
  if (x.ran && x.errorText.empty()) {
    const std::string body = fileio::readFile(out, kAnswerMax).value_or("");
    if (!body.empty()) x.answer = text::split(body, "\n");
  }
  return x;
}

// Drives the whole job and reports the outcome in the result. A return with ok still set does not
// prove completion, since a stop during the index check or the checksum wait also ends here
// without a failure text.
RunnerDedupPipeline::Result RunnerDedupPipeline::run() {
  Result r;
  if (!setup_.database) {
    r.ok = false;
    r.failure = "The backup set database could not be opened";
    return r;
  }
  fileio::createDirectories(setup_.workFolder, 0700);
  // Kind 0 skips the index check and the wait for checksums. If its pass fails, finish() is not
  // run, and recordBackedUp() then picks up the stored paths.
  if (setup_.accountKind == 0) {
    plainPass(r);
    if (r.ok) finish(r);
    return r;
  }
  dedupTrace("SchBackup:Processing Checksum Data for user: " + setup_.serviceUser + " \n");
  if (!indexCheck(r)) {
    dedupTrace("return from processChecksumData sch backup");
    return r;
  }
  if (!waitForChecksums(r)) return r;
  DataBaseController& db = *setup_.database;
  // Counted after the index check, because that check can mark files for backup again and would
  // make earlier totals stale.
  const Value all = db.getFileCountAndFileSizeForProfile(setup_.profile, kOnline);
  const Value sync = db.getSyncCountAndFileSizeForProfile(setup_.profile, kOnline);
  const Value nonSync = db.getNonSyncCountAndFileSizeForProfile(setup_.profile, kOnline);
  r.totalFiles = count(all);
  r.totalBytes = bytes(all);
  dedupTrace("Total Non-Sync File count and Size: " + std::to_string(count(nonSync)) + " " +
             std::to_string(bytes(nonSync)) + " \n");
  if (setup_.sizeCalculated) setup_.sizeCalculated(r.totalFiles, r.totalBytes);
  if (r.totalFiles == 0) {
    r.ok = false;
    r.failure = "There are no files to back up in the backup set";
    return r;
  }
  if (count(sync) == r.totalFiles) {
    // Every file is in step: the job ends without any engine run.
    r.inSync = r.totalFiles;
    r.inSyncBytes = r.totalBytes;
    return r;
  }
  // Kind 1 takes the files in step from the database totals at once. The page route must not do
  // so, since pagePass counts them one by one as it meets them.
  if (setup_.accountKind == 1) {
    r.inSync = count(sync);
    r.inSyncBytes = bytes(sync);
    // The checksum rows of the profile are rebuilt for this run, so the old ones are deleted
    // before the unique ones are inserted.
    db.updateConsideredInHvfileBasedOnBackupStatusForProfile(setup_.profile, kOnline);
    db.deleteRecordsFromChecksumForProfile(setup_.profile, kOnline);
    const bool inserted = db.insertChecksumInhvchecksumForProfileName(setup_.profile, kOnline);
    if (inserted) {
      dedupTrace("SchBackup: Insert unique checksum into DB success for user: " + setup_.serviceUser +
                 " in profile: " + setup_.profile);
    } else {
      platform::trace(platform::TraceKind::Daemon, "SchBackup:Insert unique checksum into DB failed for user: " +
                                                       setup_.serviceUser + " in profile: " + setup_.profile);
    }
    checksumPass(r);
  } else {
    pagePass(r);
  }
  // Reached even if the pass has ended the run with an error. The link rounds are then skipped,
  // but lists already handed out are still waited for and their stored paths collected.
  finish(r);
  return r;
}

// ---- index check ----

bool RunnerDedupPipeline::indexCheck(Result& r) {
  // Each attempt ends in one of three ways: go on with the run (true), end it on a stop or an
  // account error (false), or wait and try again. Without a device id there is nothing to ask, and
  // the run goes on.
  for (;;) {
    if (stopped()) return false;
    if (setup_.deviceId.empty()) return true;
    const std::string n = std::to_string(indexCount_++);
    const std::string out = setup_.workFolder + "indexCheck_OutData-" + n + ".txt";
    const std::string err = setup_.workFolder + "indexCheck_ErrorData-" + n + ".txt";
    std::vector<std::string> args = {"--encode", "--xml-output", "--search", "--app-index64",
                                     "--file-index64=" + HVUtility::getFileIndexForDedupUser(setup_.serviceUser).value_or("0"),
                                     "--o=" + out, "--e=" + err};
    if (!setup_.proxyArgument.empty()) args.push_back(setup_.proxyArgument);
    for (const std::string& a : commonTail()) args.push_back(a);
    dedupTrace("performSyncCheckWithIndexCommand for Schedule backup");
    const Exchange x = exchange(args, out, err);
    if (stopped()) return false;
    if (x.ran && x.errorText.empty()) {
      parseIndexResponse(x.answer);
      return true;
    }
    scheduleTrace("Error occurred during app index(sync check) command = " + x.errorText + "\n");
    // An error of the account ends the run at once, as repeating the same command would not cure
    // it.
    if (std::optional<std::string> m = criticalErrorMessage(x.errorText, setup_.accountLogin)) {
      r.ok = false;
      r.failure = *m;
      r.criticalText = x.errorText;
      return false;
    }
    // The counter is compared before it grows: failures one and two see 0 and 1 and lead to a
    // retry, the third sees 2 and resets the whole set.
    if (retries_++ >= 2) {
      // Rather than miss a changed file, the whole set goes again.
      const bool reset = setup_.database->resetBackupStatusForAllFilesInHvfileForProfile(setup_.profile, kOnline);
      platform::trace(platform::TraceKind::Interactive,
                      "Resetting backup status of all files to 1 as retry count for sync check command exceeded 3 "
                      "(insertedSuccesfully = " + std::to_string(reset) + ")\n");
      return true;
    }
    if (!pause(setup_.retryWait)) return false;
  }
}

// Marks what the server reports as changed. The lines are first collected without touching the
// database, so a stop during parsing leaves the statuses and the stored index as they were.
void RunnerDedupPipeline::parseIndexResponse(const std::vector<std::string>& lines) {
  DataBaseController& db = *setup_.database;
  std::vector<std::string> files, folders;
  std::optional<std::string> latest, newTime;
  bool resendAll = false;
  for (const std::string& line : lines) {
    if (stopped()) return;
    if (line.size() < 31) continue;
    DedupFileIndexData data;
    if (HVSYNCParser::ParseLineStr(line, data, 0) != HVSYNCParser::kParsed) continue;
    const std::string index = data.index().str();
    // An index of -1 on any line asks for the whole set again, so the remaining lines no longer
    // matter.
    if (!index.empty() && std::atoll(index.c_str()) == -1) {
      resendAll = true;
      break;
    }
    const std::string type = data.restype().str(), name = data.fname().str();
    if (type == "F" && !name.empty()) files.push_back(name);
    if (type == "D" && !name.empty()) folders.push_back(name);
    const std::string recreate = data.last_recreate_time().str();
    if (!recreate.empty()) {
      // A missing stored time counts as different, so the first time a server reports one, the
      // complete set is marked for backup.
      const std::optional<std::string> stored = LastCreateTimeFile::read(setup_.serviceUser, "");
      if (!stored || text::trim(*stored) != recreate) newTime = recreate;
    }
    // Taken from lines of any type; the last non-empty value wins and becomes the starting point
    // of the next request.
    if (!index.empty()) latest = index;
  }
  if (newTime) {
    dedupTrace("performSyncCheckWithIndexCommand response reset all files backup status to 1");
    resendAll = true;
  }
  if (resendAll) {
    // The rebuild time is kept only once every file is marked, so a failed reset is asked again.
    if (db.resetBackupStatusForAllFilesInHvfileForProfile(setup_.profile, kOnline) && newTime)
      LastCreateTimeFile::write(setup_.serviceUser, *newTime);
    return;
  }
  if (!latest) return;
  // The call stands before "&& marked" in both updates, so the folders are still marked when the
  // file update has failed. Swapping the operands would skip them.
  bool marked = true;
  if (!files.empty()) marked = db.updateStatusinDBForFilePaths(files, setup_.profile, kOnline, true) && marked;
  if (!folders.empty()) marked = db.updateBackupStatusInHvfileForFolderPaths(folders, setup_.profile, kOnline) && marked;
  // The mark moves on only once the changes it names are marked.
  if (marked) HVUtility::setFileIndexForDedupUser(setup_.serviceUser, *latest);
}

// Polls until the checksums can be used. States 0 and 2 let the run go on, 1 means keep waiting,
// and any other value fails at once. A stop returns false without setting a failure.
bool RunnerDedupPipeline::waitForChecksums(Result& r) {
  const auto limit = std::chrono::steady_clock::now() + setup_.checksumLimit;
  for (;;) {
    // Without a callback there is nothing to wait for, so the state is taken as 2.
    const int state = setup_.checksumState ? setup_.checksumState() : 2;
    if (state == 0 || state == 2) return true;
    if (state != 1 || std::chrono::steady_clock::now() > limit) {
      r.ok = false;
      r.failure = "The checksums of the backup set were not completed";
      return false;
    }
    if (!pause(setup_.pollWait)) return false;
  }
}

// ---- kind 1: content checks and links ----

void RunnerDedupPipeline::fail(const std::string& path, Result& r) {
  // The insert succeeds only for a path not yet settled, so a file already uploaded, linked or
  // failed is not counted again.
  if (done_.insert(path).second) ++r.failed;
}

// Moves records from the front of the array into upload lists. With 4,000 records and "all" unset,
// two lists of 1,900 are cut and 200 stay for a later call; with "all" set, those 200 form a third
// list. After a stop the rest stays in the array.
void RunnerDedupPipeline::hand(Array& records, Result& r, bool all) {
  // Lists of at most kUploadBatch go out; with `all` the rest too.
  while (!records.empty() && (all || records.size() >= kUploadBatch) && !stopped()) {
    const std::size_t n = std::min(records.size(), kUploadBatch);
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < n; ++i) {
      const Value& rec = records[i];
      const std::string path = pathOf(rec);
      // Skipped records still use up their place in the cut, so a list can be shorter than the
      // batch size.
      if (done_.count(path)) continue;  // one count per file
      if (std::optional<std::string> line = uploadLine(rec, true)) {
        done_.insert(path);
        lines.push_back(*line);
        ++r.listed;
        r.listedBytes += sizeOf(rec);
      } else {
        fail(path, r);
        r.errors.push_back("Skipped (the name cannot be carried in an engine list): " + path);
      }
    }
    // The cut is removed whether or not its records made it into the list; otherwise the loop
    // would meet the same refused names for ever.
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(n));
    if (!lines.empty()) {
      // finish() reads this count to know whether there are engines to wait for. A cut without a
      // usable line starts no upload.
      ++r.listsWritten;
      setup_.upload(std::move(lines));
    }
  }
}

// Holds the calling thread while the job is paused, asking again every 200 ms. False means
// stopped, so it can serve directly as a loop condition.
bool RunnerDedupPipeline::waitWhilePaused() const {
  while (setup_.paused && setup_.paused() && !stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return !stopped();
}

// Works through the unique checksums of the set. Zero-size files go out first without a content
// check; after that, full lists leave as soon as enough records are pending and the remainder goes
// at the end.
void RunnerDedupPipeline::checksumPass(Result& r) {
  DataBaseController& db = *setup_.database;
  Array pending = db.fetchZeroKBFilesForProfileName(setup_.profile, kOnline);
  hand(pending, r, true);
  while (waitWhilePaused() && r.ok) {
    const std::optional<std::int32_t> left = db.getTotalFileCountNotConsideredForProfile(setup_.profile, kOnline);
    if (!left || *left <= 0) break;
    // The offset stays 0, so the loop relies on the database no longer returning contents it has
    // already given out. It ends when no unconsidered files are left or no checksums come back.
    std::vector<std::string> checksums = db.fetchCheckSumWithOffSet(0, setup_.profile, kOnline);
    if (checksums.empty()) break;
    // A placeholder says nothing about content and may be shared by unrelated files, so all files
    // behind it are uploaded instead of one standing for the rest.
    std::vector<std::string> placeholders;
    for (const std::string& c : checksums)
      if (!isContent(c)) placeholders.push_back(c);
    if (!placeholders.empty()) {
      std::erase_if(checksums, [](const std::string& c) { return !isContent(c); });
      Array files = db.fetchAllFilesForMultipleChecksums(placeholders, setup_.profile, kOnline);
      pending.insert(pending.end(), files.begin(), files.end());
      hand(pending, r, false);
    }
    // 2,500 checksums make checks of 1,000, 1,000 and 500. A check that ends the run clears ok,
    // which stops both loops.
    for (std::size_t at = 0; at < checksums.size() && !stopped() && r.ok; at += kCheckBatch) {
      const std::vector<std::string> batch(checksums.begin() + static_cast<std::ptrdiff_t>(at),
                                           checksums.begin() + static_cast<std::ptrdiff_t>(std::min(checksums.size(), at + kCheckBatch)));
      Array upload = checkContents(batch, r);
      pending.insert(pending.end(), upload.begin(), upload.end());
      hand(pending, r, false);
    }
  }
  if (r.ok) hand(pending, r, true);
}

// Asks the server about a batch of contents, with one file standing for each checksum, and returns
// the records to upload. Other files with the same content are handled by linkContents: now if the
// server holds it, or from finish() once the upload has stored it.
Array RunnerDedupPipeline::checkContents(const std::vector<std::string>& checksums, Result& r) {
  DataBaseController& db = *setup_.database;
  Array upload;
  const Value keyed = db.fetchSingleFileWithChecksumsInfo(checksums, setup_.profile, kOnline);
  std::vector<std::string> lines, asked;
  std::map<std::string, Value> byPath;
  for (const std::string& checksum : checksums) {
    const Value& record = keyed[checksum];
    if (!record.isDictionary()) continue;
    const std::string path = pathOf(record);
    if (std::optional<std::string> line = uploadLine(record, true); line && line->find(':') != std::string::npos) {
      lines.push_back(*line);
      asked.push_back(checksum);
      // Keyed by path because the answer names files, not list positions. An entry leaves the map
      // once its answer is used.
      byPath[path] = record;
    } else {
      fail(path, r);
      r.errors.push_back("Skipped (the name cannot be carried in an engine list): " + path);
    }
  }
  if (lines.empty() || stopped()) return upload;
  const std::string n = std::to_string(checkCount_++);
  const std::string list = setup_.workFolder + "checksum" + n + ".txt";
  const std::string out = setup_.workFolder + "OutData_checksumLink" + n + ".txt";
  const std::string err = setup_.workFolder + "ErrorData_checksumLink" + n + ".txt";
  if (!fileio::atomicWrite(list, text::join(lines, "\n"), 0600)) {
    r.errors.push_back("Unable to write the content check list " + list);
    for (const auto& [path, rec] : byPath) fail(path, r);
    failedChecksums_.insert(failedChecksums_.end(), asked.begin(), asked.end());
    return upload;
  }
  std::vector<std::string> args = {"--encode", "--dedup-check", "--files-from=" + list, "--o=" + out, "--e=" + err};
  for (const std::string& a : commonTail()) args.push_back(a);
  Exchange x = exchange(args, out, err);
  fileio::removeAll(list);
  // A stop is tested before the error text, so the files of an interrupted check are not counted
  // as failed.
  if (stopped()) return upload;
  const bool quota = contains(x.errorText, "quota over limit") || contains(x.errorText, "[skipped-over limit]");
  const bool unauthorized = contains(x.errorText, "unauthorized user");
  // A text that also carries an account error is left to the branch further down, which sets the
  // more specific message.
  if ((quota || unauthorized) && !criticalErrorMessage(x.errorText, setup_.accountLogin)) {
    // The account's quota or rights: the run ends here, its contents stay queued for the next
    // backup and this check's files count as failed.
    r.ok = false;
    r.quotaExceeded = quota;
    r.unauthorized = unauthorized;
    r.failure = quota ? "You have exceeded the allocated quota limit. For further backups you have to upgrade your account."
                      : "Unable to continue the backup operation. Reason : Unexpected error. ";
    r.errors.push_back("The content check " + n + " failed: " + x.errorText);
    failedChecksums_.insert(failedChecksums_.end(), asked.begin(), asked.end());
    for (const auto& [path, rec] : byPath) fail(path, r);
    return upload;
  }
  std::set<std::string> askedPaths;
  for (const auto& [path, rec] : byPath) askedPaths.insert(path);
  if (!x.errorText.empty()) x.failedPaths = failedPathsOfErrorText(x.errorText, askedPaths);
  if (!x.ran || (!x.errorText.empty() && x.failedPaths.empty())) {
    // The whole check failed: its contents stay queued for the next backup and their files
    // count as failed in this one, once each. An error of the account itself ends the run.
    if (std::optional<std::string> m = criticalErrorMessage(x.errorText, setup_.accountLogin)) {
      r.ok = false;
      r.failure = *m;
      r.criticalText = x.errorText;
    }
    r.errors.push_back("The content check " + n + " failed: " + x.errorText);
    failedChecksums_.insert(failedChecksums_.end(), asked.begin(), asked.end());
    for (const auto& [path, rec] : byPath) fail(path, r);
    // The other files of these contents were waiting on the answer and fail as well. The files
    // asked about are among them, but done_ keeps them from counting twice.
    for (const Value& other : db.fetchAllFilesForMultipleChecksums(asked, setup_.profile, kOnline)) fail(pathOf(other), r);
    return upload;
  }
  if (!x.failedPaths.empty()) {
    // Errors tied to files: those files fail, the answer for the rest still stands.
    r.errors.push_back("The content check " + n + " reported: " + x.errorText);
    for (const std::string& p : x.failedPaths) {
      db.setConsideredInHvchecksumAsValue(false, p, setup_.profile, kOnline);
      fail(p, r);
    }
    // exchange() leaves the answer empty when there is error text, so the output is read here for
    // the files that were not named in it.
    const std::string body = fileio::readFile(out, kAnswerMax).value_or("");
    if (!body.empty()) x.answer = text::split(body, "\n");
  }
  std::vector<std::string> stored;
  for (const std::string& line : x.answer) {
    if (stopped()) break;
    if (line.size() <= 75) continue;
    DedupChecksumData data;
    if (HVSYNCParser::ParseLineStr(line, data, 0) != HVSYNCParser::kParsed) continue;
    const std::string name = data.fname().str(), checksum = data.checksum().str();
    // Files that failed just above are already in done_, so an answer line for one of them cannot
    // turn it into a success.
    if (name.empty() || checksum.empty() || done_.count(name)) continue;
    auto it = byPath.find(name);
    // The line counts only if it repeats both the path and the checksum that were asked for.
    if (it == byPath.end() || it->second[ChecksumFileRecord::kValue].asString() != checksum) continue;
    if (data.status().str() == "SUCCESS") {
      done_.insert(name);
      toMark_.push_back(name);
      stored.push_back(checksum);
      ++r.inSync;
      r.inSyncBytes += sizeOf(it->second);
      if (setup_.fileDone) setup_.fileDone(name, sizeOf(it->second), "[Sync File]");
    } else if (data.status().str() == "FAILURE") {
      upload.push_back(it->second);
      // Files sharing this content cannot be linked yet; the checksum waits until the upload of
      // this one file has stored it.
      laterLinks_.push_back(checksum);
    }
    byPath.erase(it);
  }
  // A file the answer left out is uploaded, never silently dropped.
  for (auto& [path, rec] : byPath) {
    if (done_.count(path)) continue;
    upload.push_back(rec);
    laterLinks_.push_back(rec[ChecksumFileRecord::kValue].asString());
  }
  dedupTrace("SchBackup:content check " + n + ": " + std::to_string(lines.size()) + " asked, " +
             std::to_string(x.answer.size()) + " answer lines, " + std::to_string(upload.size()) + " to upload, " +
             std::to_string(stored.size()) + " held");
  // The files asked about are in done_ by now, so this links only the others that share their
  // content.
  linkContents(stored, true, r);
  return upload;
}

// Links every unsettled file of the given contents instead of sending its data. The "existing"
// flag only decides how a success is counted: as in step when the server held the content before,
// as linked when this run uploaded it.
void RunnerDedupPipeline::linkContents(const std::vector<std::string>& checksums, bool existing, Result& r) {
  if (checksums.empty() || stopped()) return;
  DataBaseController& db = *setup_.database;
  Array files = db.fetchAllFilesForMultipleChecksums(checksums, setup_.profile, kOnline);
  dedupTrace("SchBackup:links of " + std::to_string(checksums.size()) + " contents: " + std::to_string(files.size()) +
             " files");
  for (std::size_t at = 0; at < files.size() && !stopped(); at += kLinkBatch) {
    const std::size_t end = std::min(files.size(), at + kLinkBatch);
    std::vector<std::string> lines;
    std::map<std::string, Value> byPath;
    for (std::size_t i = at; i < end; ++i) {
      const Value& rec = files[i];
      const std::string path = pathOf(rec);
      if (done_.count(path) || byPath.count(path)) continue;
      std::optional<std::string> line = uploadLine(rec, true);
      if (!line || line->find(':') == std::string::npos) {
        fail(path, r);
        continue;
      }
      lines.push_back(*line);
      byPath[path] = rec;
    }
    if (lines.empty()) continue;
    // Link runs number their files on their own, apart from the content checks.
    const std::string n = std::to_string(linkCount_++);
    const std::string list = setup_.workFolder + "dedupLink-" + n + ".txt";
    const std::string out = setup_.workFolder + "dedupLink_OutData-" + n + ".txt";
    const std::string err = setup_.workFolder + "dedupLink_ErrorData-" + n + ".txt";
    if (!fileio::atomicWrite(list, text::join(lines, "\n"), 0600)) {
      // Unlike a failed content check, a list that cannot be written fails no file here; its
      // records fall back to a normal upload in finish().
      for (auto& [path, rec] : byPath) linkFailures_.push_back(rec);
      continue;
    }
    std::vector<std::string> args = {"--encode", "--dedup-check", "--files-from=" + list, "--o=" + out, "--e=" + err};
    for (const std::string& a : commonTail()) args.push_back(a);
    Exchange x = exchange(args, out, err);
    fileio::removeAll(list);
    if (stopped()) return;
    // Error text also means the answer is empty, so every file of this run then goes to
    // linkFailures_.
    if (!x.errorText.empty()) r.errors.push_back("The link run " + n + " reported: " + x.errorText);
    for (const std::string& line : x.answer) {
      if (line.size() <= 75) continue;
      DedupChecksumData data;
      if (HVSYNCParser::ParseLineStr(line, data, 0) != HVSYNCParser::kParsed) continue;
      const std::string name = data.fname().str();
      auto it = byPath.find(name);
      if (it == byPath.end() || it->second[ChecksumFileRecord::kValue].asString() != data.checksum().str()) continue;
      if (data.status().str() == "SUCCESS") {
        done_.insert(name);
        toMark_.push_back(name);
        const std::uint64_t size = sizeOf(it->second);
        if (existing) {
          ++r.inSync;
          r.inSyncBytes += size;
        } else {
          ++r.linked;
          r.linkedBytes += size;
        }
        if (setup_.fileDone) setup_.fileDone(name, size, existing ? "[Sync File]" : "[Full Backup]");
        // Only a success leaves the map. Refused links stay in it together with unanswered files,
        // and both are uploaded after the loop.
        byPath.erase(it);
      }
    }
    dedupTrace("SchBackup:link run " + n + ": " + std::to_string(lines.size()) + " asked, " +
               std::to_string(byPath.size()) + " not linked");
    // Failed links, and files the answer left out, are uploaded after all.
    for (auto& [path, rec] : byPath) linkFailures_.push_back(rec);
  }
}

// ---- kind 2: pages of the files to back up ----

void RunnerDedupPipeline::pagePass(Result& r) {
  // Reads the set page by page: files in step are only counted, the others are gathered for upload
  // without a content check.
  DataBaseController& db = *setup_.database;
  std::uint64_t rowOffset = 0;
  Array pending;
  const bool nonSync = count(db.getNonSyncCountAndFileSizeForProfile(setup_.profile, kOnline)) > 0;
  while (waitWhilePaused()) {
    const Value page = db.fetchConsideredFilesFromDBwithOffSet(rowOffset, setup_.profile, kOnline, nonSync);
    const std::uint64_t next = static_cast<std::uint64_t>(std::max<std::int64_t>(0, page[PageRecord::kRowId].asInt()));
    // The offset has to grow with each page, otherwise the same rows would be read again without
    // end. A missing or negative row id becomes 0 and also ends the loop.
    if (next <= rowOffset) break;  // no row after the offset: the pages are done
    rowOffset = next;
    for (const Value& rec : page[PageRecord::kSyncTotalFileCount].asArray()) {
      if (done_.insert(pathOf(rec)).second) {
        ++r.inSync;
        r.inSyncBytes += sizeOf(rec);
        if (setup_.fileDone) setup_.fileDone(pathOf(rec), sizeOf(rec), "[Sync File]");
      }
    }
    for (const Value& rec : page[PageRecord::kAllFiles].asArray()) pending.push_back(rec);
    // 2,000 at a time once 8,000 are pending.
    while (pending.size() >= 8000 && !stopped()) {
      // With 9,000 pending, one batch goes and 7,000 remain, which is below the threshold. This
      // bounds how many records pile up in memory.
      Array batch(pending.begin(), pending.begin() + 2000);
      pending.erase(pending.begin(), pending.begin() + 2000);
      // The batch is a copy that is dropped afterwards, hence "all" is set: its 2,000 records
      // leave as lists of up to 1,900 and 100.
      hand(batch, r, true);
    }
  }
  hand(pending, r, true);
}

// ---- end ----

void RunnerDedupPipeline::finish(Result& r) {
  // Other files of contents this run uploads are linked once the uploads have stored them; a
  // failed link goes up as an upload, and then the engines drain once more.
  for (int round = 0; round < 3 && !stopped() && r.ok; ++round) {
    // Linking needs the content on the server, so the uploads must have drained first. If the wait
    // reports failure, no links are tried.
    if (r.listsWritten > 0 && setup_.waitForEnginesIdle && !setup_.waitForEnginesIdle()) break;
    std::vector<std::string> later;
    // The swap empties the member, so a later round does not link the same contents again. Sorting
    // comes before unique(), which removes only neighbouring duplicates.
    later.swap(laterLinks_);
    std::sort(later.begin(), later.end());
    later.erase(std::unique(later.begin(), later.end()), later.end());
    linkContents(later, false, r);
    Array uploads;
    uploads.swap(linkFailures_);
    // Without failed links nothing new was handed out, and further rounds have no work.
    if (uploads.empty()) break;
    // These were linked against: upload them by their path alone to store their own content.
    hand(uploads, r, true);
  }
  // Covers runs that skipped the rounds because of an error, and uploads handed out in the last
  // round. Their paths can be taken only after the engines have finished.
  if (r.listsWritten > 0 && setup_.waitForEnginesIdle && !stopped()) setup_.waitForEnginesIdle();
  if (setup_.takeStoredPaths) {
    const std::vector<std::string> engines = setup_.takeStoredPaths();
    toMark_.insert(toMark_.end(), engines.begin(), engines.end());
  }
}

// Writes the results of the run to the database; until then they exist only in memory. It also
// serves stopped runs, so files stored before the stop are not sent again.
void RunnerDedupPipeline::recordBackedUp() {
  if (!setup_.database) return;
  DataBaseController& db = *setup_.database;
  // What the engines reported after the run ended (the last lines of engines a cancel stopped).
  if (setup_.takeStoredPaths) {
    const std::vector<std::string> late = setup_.takeStoredPaths();
    toMark_.insert(toMark_.end(), late.begin(), late.end());
  }
  // What the server now holds is recorded, so the next backup does not send it again.
  const auto marking = std::chrono::steady_clock::now();
  // The same call as in parseIndexResponse, but with false as the last argument: here the files
  // are recorded as backed up, there they are marked for backup.
  if (!toMark_.empty()) db.updateStatusinDBForFilePaths(toMark_, setup_.profile, kOnline, false);
  if (!failedChecksums_.empty()) db.setConsideredForChecksums(failedChecksums_, setup_.profile, kOnline, false);
  db.deleteRecordsFromChecksumForProfile(setup_.profile, kOnline);
  dedupTrace("SchBackup:" + std::to_string(toMark_.size()) + " files recorded as backed up in " +
             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - marking).count()) +
             " ms");
  // Emptied so that a second call does not record the same files again.
  toMark_.clear();
  failedChecksums_.clear();
}

}  // namespace legacy
