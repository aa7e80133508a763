/*
 * Runs engine processes one after another until the run completes or is cancelled. main() sets up
 * the runner and blocks in startProcess(), whose callbacks hand text to two parsers; these call
 * back with progress and error records that fill the file lists, the stats model and the retry
 * flags. afterEngineProcess() then reads the flags to choose between completing, ending as
 * cancelled and going round again. The end notice is stored as a completion block, to be taken
 * once main() has returned. Stops and cancels from other threads arrive through atomics and a
 * condition variable, while the lists and retry flags have no lock and belong to the run's own
 * thread.
 */
#include "engine/NuberoCoreOperationEngineOperation.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "engine/EngineRerunRules.h"
#include "engine/EngineSecretFiles.h"
#include "engine/NuberoOperationErrorTables.h"
#include "engine/NuberoUniversalErrorParserController.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/accounts/UserDS.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/FileIO.h"
#include "platform/Text.h"

namespace {

// Guards existsCheck, which is one for the whole process and may be replaced while runs are ending
// on several queue threads.
std::mutex existsMutex;
NuberoCoreOperationEngineOperation::OperationExistsCheck existsCheck;

// Looked for in a record's description, not in the raw error text; a match makes the next rerun
// use the server's address.
constexpr const char* kServiceNotKnown = "nodename nor servname provided, or not known";

// rsync's receiver makes the destination folder with a plain mkdir: two runs of one operation
// that start together on a folder the server does not have yet both try, and one loses.
bool isFolderMadeByAnotherRun(const std::string& description) {
  // Both parts are required: a mkdir that failed with "Permission denied (13)" is no race, and an
  // immediate rerun would just fail again.
  return description.find("mkdir \"") != std::string::npos &&
         description.find("failed: File exists (17)") != std::string::npos;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  // find("") matches at any position, so without this line an unset server name would keep the
  // loop going forever.
  if (from.empty()) return;
  // The search goes on behind the inserted text. Replacing "a" by "aa" from the same position
  // would find its own result again and never end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

// Passing nullptr takes the check away again, after which a cancelled run counts as held.
void NuberoCoreOperationEngineOperation::setOperationExistsCheck(OperationExistsCheck check) {
  std::lock_guard lock(existsMutex);
  existsCheck = std::move(check);
}

// The parsers receive this while members declared after them, such as the atomics, the mutexes and
// the completion block, are not built yet. Their constructors must therefore not call back into
// methods that use those members.
NuberoCoreOperationEngineOperation::NuberoCoreOperationEngineOperation(std::int64_t engineNumber,
                                                                       std::vector<std::string> arguments)
    : engineNumber_(engineNumber),
      engineArguments_(std::move(arguments)),
      engineStatsModel_(std::make_shared<SharedStatsModel>()),
      parserController_(this),
      errorParserController_(this) {}

NuberoCoreOperationEngineOperation::~NuberoCoreOperationEngineOperation() = default;

// Returns a copy made under the lock, because a rerun edits the port and destination in place
// while another thread may be asking.
std::vector<std::string> NuberoCoreOperationEngineOperation::engineArguments() const {
  std::lock_guard lock(argumentsMutex_);
  return engineArguments_;
}

long NuberoCoreOperationEngineOperation::accountKind() const {
  // An optional, so that a kind explicitly set to 0 differs from one that was not set; the latter
  // is answered by the base class.
  if (accountKind_) return *accountKind_;
  return NuberoCoreOperationOutputParserDelegate::accountKind();
}

std::string NuberoCoreOperationEngineOperation::operationName() const {
  static const char* const names[] = {"OnlineBackup", "LocalBackup", "OnlineRestore", "LocalRestore"};
  // The type is the index into the names: 2 gives "OnlineRestore", while -1 or 4 gives an empty
  // name instead of reading outside the array.
  return engineOperationType_ >= 0 && engineOperationType_ <= 3 ? names[engineOperationType_] : "";
}

void NuberoCoreOperationEngineOperation::interactiveTrace(const std::string& line) const {
  HVBackupProgressLogger::progressLogger().logInteractiveTrace(line, true);
}

void NuberoCoreOperationEngineOperation::writeTrace(const std::string& text) const {
  const char* form = parserType_ == 1 ? "[%@] Link Engine No : %ld | %@ " : "[%@] Engine No : %ld | %@ ";
  interactiveTrace(platform::text::format(form, {operationName(), std::to_string(engineNumber_), text}));
}

NuberoEngineRunDetails NuberoCoreOperationEngineOperation::details() const {
  NuberoEngineRunDetails d;
  // The stats model is shared, not copied, so a receiver that keeps these details sees later
  // counts too.
  d.engineDetails = engineStatsModel_;
  d.engineNumber = engineNumber_;
  return d;
}

std::function<void()> NuberoCoreOperationEngineOperation::takeCompletionBlock() {
  std::lock_guard lock(completionMutex_);
  // The exchange leaves an empty function behind, so a second call cannot deliver the end notice
  // again.
  return std::exchange(completionBlock_, nullptr);
}

void NuberoCoreOperationEngineOperation::cancel() {
  // The flag is set before the mutex is taken. A waiter holds that mutex between testing its
  // condition and falling asleep, so the wake cannot slip in between. This does not end a running
  // engine process; stopEngine() does that.
  cancelled_ = true;
  std::lock_guard lock(conditionMutex_);
  condition_.notify_all();
}

// ---- the run -------------------------------------------------------------------------------

void NuberoCoreOperationEngineOperation::main() {
  executing_ = true;
  // A run cancelled while still queued launches nothing, but its end notice is prepared all the
  // same.
  if (cancelled_) {
    terminateEngineProcessing();
    executing_ = false;
    return;
  }
  bool sameArguments = false;
  for (;;) {
    // Must come before the flags are cleared below: the edit reads
    // isEngineRetryingForServiceNotKnow_, as the process that just ended left it.
    if (isEngineRetrying_ && !sameArguments) resetArgumentsForRetryOperation();
    sameArguments = false;
    // From here the flags describe the coming process alone. engineRetryCount_ is left as it is,
    // since it covers the whole run.
    isEngineRetrying_ = false;
    isEngineRetryingForServiceNotKnow_ = false;
    isEngineRetryingForFolderRace_ = false;
    isEngineRetryingForOtherReason_ = false;
    taskEngineOperation_.setOperationDelegate(this);
    taskEngineOperation_.setErrorDataFilePath(errorFilePath_);
    taskEngineOperation_.setOutDataFilePath(outputFilePath_);
    // With an arguments file this list stays the same across reruns; the new port and address are
    // then in the file it names.
    taskEngineOperation_.setArguments(engineArguments());
    if (!environment_.empty()) taskEngineOperation_.setEnvironment(environment_);
    taskEngineOperation_.setTimings(timings_);
    taskEngineOperation_.startProcess();

    // startProcess() has returned, so the callbacks of this process have left their flags and it
    // can be judged.
    RunEnd end = afterEngineProcess();
    if (end == RunEnd::Rerun) continue;
    if (end == RunEnd::RerunAsIs) {
      sameArguments = true;
      continue;
    }
    // The two ends exclude each other: a cancelled run gives the manager no completion details.
    if (end == RunEnd::Cancelled) terminateEngineProcessing();
    else completeRun();
    break;
  }
  executing_ = false;
}

void NuberoCoreOperationEngineOperation::taskDidFinishedForEngine(NuberoCoreOperationProcessLib&) {
  // What follows an engine process is decided in main(), once the runner has returned.
}

NuberoCoreOperationEngineOperation::RunEnd NuberoCoreOperationEngineOperation::afterEngineProcess() {
  if (cancelled_) return RunEnd::Cancelled;
  const std::string launchError = taskEngineOperation_.launchError();
  if (!launchError.empty()) {
    // After a stop, a failed launch counts as part of that stop and is not reported as an error.
    if (engineStopped_) return RunEnd::Cancelled;
    writeTrace("Engine could not be launched: " + launchError);
    NuberoOperationErrorDataModel record;
    record.setFailureType(NuberoOperationErrorTables::kFailureCritical);
    record.setErrorDescription(kLaunchFailureDescription);
    // Takes the same path as a parsed error and then ends as Complete, so the manager gets both
    // the critical error and its completion details.
    errorParserDidReceiveErrorForFileData(record);
    return RunEnd::Complete;
  }
  const std::int64_t count = engineRetryCount_;
  // The count has already been raised by the error just handled. With a limit of 2, counts 1 and 2
  // lead to reruns and 3 ends the run, after three processes if each reports one retry.
  if (!(shouldEngineRetry_ && isEngineRetrying_ && count <= totalPerEngineRetryCount_)) return RunEnd::Complete;

  // Counts 1 to 3 still rerun and 4 fails. The general limit is tested first, so a run limited to
  // 2 retries ends before it gets here.
  if (isSSL_ && count > kTunnelRetryLimit) {
    writeTrace("Engine keeps failing through the TLS tunnel after " + std::to_string(count) +
               " retries; the run fails instead of going without encryption");
    NuberoOperationErrorDataModel record;
    record.setFailureType(NuberoOperationErrorTables::kFailureCritical);
    record.setErrorDescription(kTunnelFailureDescription);
    errorParserDidReceiveErrorForFileData(record);
    return RunEnd::Complete;
  }

  // A process that also reported another cause takes the normal wait. folderRaceRerunDone_ stays
  // set for the rest of the run, so a second lost race waits too. The immediate rerun has already
  // used up one retry of the count.
  if (isEngineRetryingForFolderRace_ && !isEngineRetryingForOtherReason_ && !folderRaceRerunDone_) {
    // The folder is there now: nothing is gained by waiting, and the port was never at fault.
    folderRaceRerunDone_ = true;
    writeTrace("Another run made the destination folder at the same moment; starting Engine again at once");
    resetParsersForRerun();
    return RunEnd::RerunAsIs;
  }

  // The wait is shown in whole seconds, so 5 ms appears as 0.
  writeTrace(platform::text::format(
      "Entered in retrying mode for Engine Retrying Count: %ld | Retry time: %ld| Per Engine Retry count: %ld",
      {std::to_string(count),
       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timings_.retryWait).count()),
       std::to_string(totalPerEngineRetryCount_)}));
  {
    // A stop that came before the wait began is seen here too.
    std::unique_lock lock(conditionMutex_);
    condition_.wait_for(lock, timings_.retryWait, [&] { return engineStopped_.load() || cancelled_.load(); });
  }
  // wait_for returns on a timeout as well as on a wake, so the flags are read again. A stop is
  // enough to end the run here, even before cancel() is called.
  if (cancelled_ || engineStopped_) {
    writeTrace("Terminate engine operation if cancelled during retrying");
    return RunEnd::Cancelled;
  }
  writeTrace("Starting Engine again after retry time");
  resetParsersForRerun();
  return RunEnd::Rerun;
}

// Files the run already counted are not reported again by the next engine process.
void NuberoCoreOperationEngineOperation::resetParsersForRerun() {
  parserController_.resetParserController();
  // Set after the reset, so that it holds for the next process whatever the reset clears.
  parserController_.setShouldSkipAlreadyProcessedPath(true);
  errorParserController_.resetParserController();
}

// Rewrites the port option, and after a failed name lookup the server name, wherever the engine
// reads its arguments: in the arguments file if there is one, otherwise in the argument list. If
// the file cannot be read or is too short, the rerun goes ahead with what is there.
void NuberoCoreOperationEngineOperation::resetArgumentsForRetryOperation() {
  const bool restore = engineOperationType_ == 2 || engineOperationType_ == 3;
  if (!argumentsFilePath_.empty()) {
    std::optional<std::string> text = platform::fileio::readFile(argumentsFilePath_);
    if (!text) return;
    std::vector<std::string> lines = platform::text::split(*text, "\n");
    const std::size_t n = lines.size();
    // The tail: [..., port, source, restore location] or [..., port, destination].
    const std::size_t port = restore ? 3 : 2;
    // Keeps n - port from wrapping round. For a restore with nine lines, index 6 is the port
    // option, 7 the source and 8 the restore location.
    if (n < port) return;
    // The line after the port holds the remote address in an online run, whether it is the source
    // of a restore or the destination of a backup.
    if (isEngineRetryingForServiceNotKnow_) replaceAll(lines[n - port + 1], qarnServerIP_, serverIP_);
    lines[n - port] = enginererun::rerunPortOption(lines[n - port], rsyncProtocol_);
    writeEngineRunFile(argumentsFilePath_, platform::text::join(lines, "\n"));
    return;
  }
  std::lock_guard lock(argumentsMutex_);
  const std::size_t n = engineArguments_.size();
  // Index 0 is the engine program. With three entries the port is at index 1; with two, the edit
  // would hit the program itself.
  if (n < 3) return;
  if (isEngineRetryingForServiceNotKnow_) replaceAll(engineArguments_[n - 1], qarnServerIP_, serverIP_);
  engineArguments_[n - 2] = enginererun::rerunPortOption(engineArguments_[n - 2], rsyncProtocol_);
}

// ---- runner callbacks ----------------------------------------------------------------------

void NuberoCoreOperationEngineOperation::taskDidReceiveError(const std::string& text,
                                                             NuberoCoreOperationProcessLib& runner) {
  // Text that arrives after a cancel is dropped, so it can neither count as a failure nor ask for
  // a rerun.
  if (cancelled_) {
    if (parserType_ == 1)
      interactiveTrace("LINK-FLOW:Engine No:" + std::to_string(engineNumber_) +
                       " taskDidReceiveError in cancelled state " + text);
    return;
  }
  if (parserType_ == 1) {
    interactiveTrace("LINK-FLOW:Engine No:" + std::to_string(engineNumber_) + " taskDidReceiveError " + text);
    errorParserController_.parseLinkErrorString(text, runner.terminationStatus());
  } else {
    writeTrace("Engine Task encountered an error: " + text);
    // A retry record of the parser names no reason: the text it came from says which it was.
    errorTextIsFolderRace_ = isFolderMadeByAnotherRun(text);
    // The exit status goes along because the same unknown text means a per-file failure while the
    // engine runs and a retry once it has failed.
    errorParserController_.parseErrorString(text, runner.terminationStatus());
    // The parser calls back before it returns, so the flag is needed just for that call. Left set,
    // it would mark a later record without a description as a folder race.
    errorTextIsFolderRace_ = false;
  }
}

void NuberoCoreOperationEngineOperation::taskDidReceiveData(const std::string& text, NuberoCoreOperationProcessLib&) {
  if (cancelled_) {
    if (parserType_ == 1)
      interactiveTrace("LINK-FLOW:Engine No:" + std::to_string(engineNumber_) + " received data in cancelled state " +
                       text);
    return;
  }
  // Output does not reset the retry count: the per-run limit bounds every retry of the run.
  if (isEngineRetrying_) writeTrace("Retry Flag set  But task received with data " + std::to_string(text.size()));
  if (parserType_ == 1) parserController_.parseLinkOutputForEngine(text);
  else parserController_.parseOutputForEngine(text);
}

// ---- parser callbacks ----------------------------------------------------------------------

bool NuberoCoreOperationEngineOperation::containsFileInBackupList(const std::string& path) const {
  return engineBackupFileList_.count(path) > 0;
}

bool NuberoCoreOperationEngineOperation::containsFileInSyncList(const std::string& path) const {
  return engineSyncBackupFileList_.count(path) > 0;
}

void NuberoCoreOperationEngineOperation::parserDidReceiveProgressForFileData(
    const NuberoCoreOperationProgressReport& report) {
  if (cancelled_) return;
  // An exception from the counting or from the manager is traced here, so one bad report does not
  // end the run.
  try {
    const auto& record = report.progressData;
    if (!record) return;
    NuberoEngineRunDetails d = details();
    // syncFile has three states: true for a file already in sync, false for a file transferred,
    // and unset for progress that finishes no file. An unset one changes no count but is still
    // passed on.
    if (report.syncFile) {
      const std::uint64_t size = static_cast<std::uint64_t>(record->filesize().value_or(0));
      const std::string path = record->transferedFilePath().value_or("");
      if (*report.syncFile) {
        engineStatsModel_->update([&](NuberoCoreOperationStatsModel& s) {
          s.fileCountSyncForEngine += 1;
          s.totalSyncFileSizeForEngine += size;
        });
        // The map keeps one entry per path, while the counters above grow with each report. This
        // is why a rerun tells the parser to skip paths already processed.
        engineSyncBackupFileList_[path] = size;
      } else {
        engineStatsModel_->update([&](NuberoCoreOperationStatsModel& s) {
          s.fileCountSuccessForEngine += 1;
          s.totalBackedUpFileSizeForEngine += size;
        });
        engineBackupFileList_[path] = size;
      }
      d.syncFile = report.syncFile;
    }
    // Called after the counters are updated, so the manager finds this file already included in
    // the shared model.
    if (managerDelegate_) managerDelegate_->engineDidRecieveProgressForFileData(record, d);
  } catch (const std::exception& e) {
    writeTrace(std::string("Exception in parserDidReceiveProgressForFileData : ") + e.what());
  }
}

void NuberoCoreOperationEngineOperation::errorParserDidReceiveErrorForFileData(
    const NuberoOperationErrorDataModel& record) {
  if (cancelled_) return;
  // An error tied to no file is told apart by its description, so that it too is listed once.
  const std::string name = record.errorFileName.empty() ? record.errorDescription : record.errorFileName;
  bool isNew = true;
  switch (record.FailureType) {
    case NuberoOperationErrorTables::kFailureRetry:
      updateRetryErrorForFileData(record);
      break;
    case NuberoOperationErrorTables::kFailureSkip:
      isNew = !name.empty() &&
              std::find(engineSkippedFileList_.begin(), engineSkippedFileList_.end(), name) == engineSkippedFileList_.end();
      if (isNew) engineSkippedFileList_.push_back(name);
      break;
    case NuberoOperationErrorTables::kFailurePerFile:
      isNew = !name.empty() &&
              std::find(engineFailureFileList_.begin(), engineFailureFileList_.end(), name) == engineFailureFileList_.end();
      if (isNew) {
        engineFailureFileList_.push_back(name);
        // These names are kept separately because completeRun() reports them with the bytes that
        // were sent for them.
        if (record.errorCode == NuberoOperationErrorTables::kUpdateRetained)
          updateRetainFailureFileList_.push_back(record.errorFileName);
        engineStatsModel_->update([](NuberoCoreOperationStatsModel& s) { s.fileCountFailureForEngine += 1; });
      }
      break;
    default:
      break;
  }
  // The insert is tested last, so a repeated file does not take up an entry. A description goes
  // out from here once per run, even if it returns after a rerun.
  if (!record.errorDescription.empty() && isNew && engineErrorLogsFileList_.insert(record.errorDescription).second) {
    if (managerDelegate_) managerDelegate_->engineDidReceiveErrorForFileData(record, details());
  }
}

void NuberoCoreOperationEngineOperation::updateRetryErrorForFileData(const NuberoOperationErrorDataModel& record) {
  if (record.errorDescription.find(kServiceNotKnown) != std::string::npos) isEngineRetryingForServiceNotKnow_ = true;
  // A record that names a reason of its own is judged by it, not by the text it came with.
  const bool folderRace = record.errorDescription.empty() ? errorTextIsFolderRace_
                                                          : isFolderMadeByAnotherRun(record.errorDescription);
  (folderRace ? isEngineRetryingForFolderRace_ : isEngineRetryingForOtherReason_) = true;
  // Nothing is restarted here: the engine may still be running, and afterEngineProcess() decides
  // once it has ended.
  isEngineRetrying_ = true;
  const std::int64_t count = ++engineRetryCount_;
  writeTrace("Retry for engine with retry count: " + std::to_string(count));
  // The controller hears of the retry even when this run may not rerun, as with local runs.
  if (engineControllerDelegate_) engineControllerDelegate_->engineDidReceiveRetryWithEngineNumber({engineNumber_, true});
  if (managerDelegate_) managerDelegate_->engineDidReceiveErrorForFileData(record, details());
}

void NuberoCoreOperationEngineOperation::willSendToCollectLinkFailedDetails(const std::vector<platform::Value>& batch) {
  if (managerDelegate_) managerDelegate_->shouldSendToCollectLinkFailedDetails(batch);
}

// ---- the end of a run ----------------------------------------------------------------------

void NuberoCoreOperationEngineOperation::completeRun() {
  if (!HVUtility::shouldRetainCoreOperationFiles()) {
    HVUtility::removeFile(inputFilePath_);
    if (!argumentsFilePath_.empty()) HVUtility::removeFile(argumentsFilePath_);
  }
  engineStatsModel_->update([&](NuberoCoreOperationStatsModel& s) {
    // A negative count would turn into a huge number in the unsigned field, so it becomes 0.
    s.permissionDeniedErrorForFiles = static_cast<std::uint64_t>(std::max<long>(filePermissionError_, 0));
  });
  // Must run before the totals below, because it can add entries to the failure list.
  if (!skippingNonRegularFileList_.empty()) processSkippingNonRegularFileError();

  NuberoEngineRunDetails d = details();
  if (!updateRetainFailureFileList_.empty()) {
    d.engineUpdateRetainFailureList = updateRetainFailureFileList_;
    std::int64_t size = 0;
    for (const std::string& name : updateRetainFailureFileList_) {
      auto it = engineBackupFileList_.find(name);
      // A retained file that was not reported as transferred adds nothing to the size, though its
      // name stays in the list.
      if (it != engineBackupFileList_.end()) size += static_cast<std::int64_t>(it->second);
    }
    d.backedupSize = size;
  }
  if (managerDelegate_) managerDelegate_->engineDidCompleteProcessingwithEngineDetails(d);
  if (engineControllerDelegate_)
    engineControllerDelegate_->totalOutputFileFromEngine(engineBackupFileList_.size() + engineSyncBackupFileList_.size() +
                                                         engineSkippedFileList_.size() + engineFailureFileList_.size());
  // The total above counts a name once for each list it is in; the overlaps are worked out and
  // reported afterwards.
  readjustCounts();

  if (engineControllerDelegate_) {
    // The block holds the notice by value and the controller as a plain pointer: it does not need
    // this run any more, but the controller must outlive it.
    NuberoEngineEndNotice notice{engineNumber_, engineRetryCount_.load()};
    auto* controller = engineControllerDelegate_;
    std::lock_guard lock(completionMutex_);
    completionBlock_ = [controller, notice] { controller->didCompleteEngineTaskWithEngineNumber(notice); };
  }
}

void NuberoCoreOperationEngineOperation::terminateEngineProcessing() {
  writeTrace("Terminate Engine Processing");
  if (!engineControllerDelegate_) return;
  OperationExistsCheck check;
  {
    std::lock_guard lock(existsMutex);
    // Copied under the lock and called outside it, so the check may take its own locks or be
    // replaced meanwhile without a deadlock.
    check = existsCheck;
  }
  // If the operation is no longer held, no block is stored and takeCompletionBlock() returns an
  // empty function.
  if (check && !check(userName_, engineOperationType_, profileName_)) return;
  NuberoEngineEndNotice notice{engineNumber_, engineRetryCount_.load()};
  auto* controller = engineControllerDelegate_;
  std::lock_guard lock(completionMutex_);
  completionBlock_ = [controller, notice] { controller->didCompleteEngineTaskWithEngineNumber(notice); };
}

void NuberoCoreOperationEngineOperation::processSkippingNonRegularFileError() {
  for (const std::string& line : skippingNonRegularFileList_) {
    std::optional<std::string> found = NuberoUniversalErrorParserController::getFileNameFromSkippingError(line);
    if (!found) continue;
    const std::string& name = *found;
    NuberoOperationErrorDataModel record;
    record.setFailureType(NuberoOperationErrorTables::kFailurePerFile);
    // The failure entry becomes "[name]" and not the bare name, which is one reason
    // readjustCounts() looks for paths inside entries.
    record.setErrorFileName("[" + name + "]");
    std::string time = HVUtility::getSessionLogTime();
    // toupper() is undefined for negative values, which a plain char may hold, hence the cast.
    for (char& c : time) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    record.setErrorDescription("Error Info: [" + time + "] [" + name + "] Reason: skipping non-regular file");
    errorParserDidReceiveErrorForFileData(record);
  }
}

void NuberoCoreOperationEngineOperation::readjustCounts() {
  std::int64_t a = 0;
  for (const std::string& name : engineSkippedFileList_) {
    // Each further list that holds a skipped name adds one: a name also found among the
    // transferred and the failed files adds 2.
    if (engineBackupFileList_.count(name)) ++a;
    if (engineSyncBackupFileList_.count(name)) ++a;
    if (std::find(engineFailureFileList_.begin(), engineFailureFileList_.end(), name) != engineFailureFileList_.end()) ++a;
  }
  std::int64_t b = 0;
  if (!engineFailureFileList_.empty()) {
    // A working copy, from which matched entries are taken out so that they do not count again for
    // another path. The real failure list stays whole.
    std::vector<std::string> copy = engineFailureFileList_;
    for (const auto& [path, size] : engineBackupFileList_) {
      if (copy.empty()) break;
      std::size_t matches = 0;
      for (const std::string& entry : copy)
        if (entry.find(path) != std::string::npos) ++matches;
      // Entries "/a/x" and "[/a/x]" both contain the path "/a/x": that is one file with two
      // failures, so b grows by 1. A single match is no duplicate and stays in the copy.
      if (matches >= 2) {
        b += static_cast<std::int64_t>(matches) - 1;
        std::erase_if(copy, [&named = path](const std::string& entry) { return entry.find(named) != std::string::npos; });
      }
    }
  }
  if ((a > 0 || b > 0) && managerDelegate_)
    managerDelegate_->reAdjustConsideredFilesCount(
        platform::Value::dictionary({{"consideredFileCount", a}, {"failureFileCount", b}}));
}

void NuberoCoreOperationEngineOperation::stopEngine() {
  // Sets the stop alone; cancelled_ is separate. The runner sees it through
  // taskCancelledDuringExecution(), and a retry wait through its condition.
  engineStopped_ = true;
  {
    std::lock_guard lock(conditionMutex_);
    condition_.notify_all();
  }
  writeTrace(std::string(parserType_ == 1 ? "Stop Link engine" : "Stop engine") + " isready 1 isExecuting " +
             (executing_ ? "1" : "0"));
  if (executing_) {
    taskEngineOperation_.stopProcess();
    // Text already read may still be on its way through the parsers, so they are told to stop as
    // well as the process.
    parserController_.setShouldStopParsing(true);
    errorParserController_.setShouldStopParsing(true);
  } else {
    writeTrace("Operation stopped before it started executing : terminate engine");
    // The queue cancels it right after; main() then ends it as a cancelled run.
    taskEngineOperation_.stopProcess();
  }
}
