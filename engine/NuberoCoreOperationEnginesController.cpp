/*
 * Runs a backup or restore as numbered input pieces, launching one engine run per piece on an
 * operation queue of limited width. Start requests and end notices become blocks on
 * enginesCreationQueue_, where the piece indexes advance and the launched and completed counts are
 * compared. The end of a run leads to the next piece, a link run, a wait, or a completion call to
 * the manager behind delegate_. Command lines come from a shared argument map plus file paths
 * built from the piece number. initialize sets the retry threshold and queue width that the runs
 * depend on, so it has to come before the first start.
 */
#include "engine/NuberoCoreOperationEnginesController.h"

#include <sys/stat.h>

#include <algorithm>

#include "engine/EngineSecretFiles.h"
#include "engine/NuberoCoreOperationEngineOperation.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/accounts/NuberoUserData.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/FileIO.h"
#include "platform/Text.h"

namespace {

// A restore piece whose first line equals this text names no root folder. The argument builder
// then uses an empty root for rsync and "/" otherwise.
constexpr const char* kRestoreMarker = "$$$$$$$$$$$$$$###############";
// Value of the detailed operation type that, once the small pieces have begun, sends a backup to
// the staging folder instead of the usual destination.
constexpr int kWifiDiskBackup = 9;

std::string str(std::int64_t v) { return std::to_string(v); }

// Takes the entry out of the map, so that the loop which later pushes the remaining values does
// not emit it a second time. A missing key gives an empty string.
std::string takeValue(std::map<std::string, std::string>& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return {};
  std::string v = std::move(it->second);
  args.erase(it);
  return v;
}

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a signed
// char gives for bytes above 127.
std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

NuberoCoreOperationEnginesController::NuberoCoreOperationEnginesController() = default;

NuberoCoreOperationEnginesController::~NuberoCoreOperationEnginesController() {
  // The manager hears nothing more; then the runs stop (their end notices are queued on the
  // creation queue) and the queued blocks run.
  delegate_ = nullptr;
  // The handler loses its delegate before it shuts down, so runs that end during the shutdown
  // cannot reach the manager through it.
  if (linkOpHandler_) {
    linkOpHandler_->setDelegate(nullptr);
    linkOpHandler_->shutdown();
  }
  enginesManagerOperationQueue_.shutdown();
  // Queued blocks capture this, so the destructor waits behind them before the members go. With
  // delegate_ null, mayContinue answers false and those blocks launch nothing new.
  enginesCreationQueue_.sync([] {});
}

// Without operationData_ the answer is 0, the same value as an online backup, so callers that need
// the difference have to test operationData_ themselves.
int NuberoCoreOperationEnginesController::operationType() const {
  return operationData_ ? operationData_->operationType.load() : 0;
}

// The position in the table is the operation type: 0 and 1 are backups, 2 and 3 are restores. The
// type comparisons further down rely on this numbering. Other values give an empty name.
std::string NuberoCoreOperationEnginesController::operationName() const {
  static const char* const names[] = {"OnlineBackup", "LocalBackup", "OnlineRestore", "LocalRestore"};
  int t = operationType();
  return t >= 0 && t <= 3 ? names[t] : "";
}

void NuberoCoreOperationEnginesController::writeTrace(const std::string& text) const {
  std::string name = operationData_ ? operationData_->operationNameForTrace.get() : std::string();
  HVBackupProgressLogger::progressLogger().logInteractiveTrace("[" + name + "] " + text + " ", true);
}

// Decides whether link runs take part in the completion decisions. It needs type 0, detailed type
// 0 and account kind 1 together, and it turns false once the delegate has been cleared.
bool NuberoCoreOperationEnginesController::isDedupOnlineBackup() const {
  auto* d = delegate_.load();
  if (!operationData_ || !d) return false;
  return operationData_->operationType == 0 && operationData_->operationDetailedType == 0 && d->accountKind() == 1;
}

// A cleared delegate counts as a stop. Blocks that were queued before the clearing therefore start
// nothing when their turn comes.
bool NuberoCoreOperationEnginesController::mayContinue() const {
  auto* d = delegate_.load();
  return d && d->shouldContinueEngineProcessing();
}

// Answers true without a delegate, so it is no stop test by itself. Its callers ask mayContinue
// first, which is false in that case.
bool NuberoCoreOperationEnginesController::managerAllowsStart(std::int64_t engineNumber) const {
  auto* d = delegate_.load();
  if (!d || d->shouldStartEngineWithEngineNumber(engineNumber)) return true;
  writeTrace(platform::text::format("Not starting an engine for engine number %ld: the operation is paused", {str(engineNumber)}));
  return false;
}

void NuberoCoreOperationEnginesController::drainCreationQueue() { enginesCreationQueue_.sync([] {}); }

// ---- set-up --------------------------------------------------------------------------------

bool NuberoCoreOperationEnginesController::shouldEngineRetry() const {
  // Types 0 and 2, the online backup and online restore, may retry. The local types may not.
  int t = operationType();
  return t == 0 || t == 2;
}

// The online restore has a limit of its own; the other types, local ones included, get the general
// count.
std::int64_t NuberoCoreOperationEnginesController::perEngineRetryCount() const {
  return operationType() == 2 ? kOnlineRestoreRetryCount : ENGINE_RETRY_COUNT;
}

void NuberoCoreOperationEnginesController::initialize() {
  // The state goes from 0 to 1 with the first start request. A state of 2 keeps the completion
  // question and killEngineOperations from reporting the end.
  if (operationData_) operationData_->enginesProcessingState = 0;
  totalPerEngineRetryCount_ = perEngineRetryCount();
  // The floor of 1 comes before the cast: a negative count turned straight into size_t would
  // become a huge width.
  enginesManagerOperationQueue_.setMaxConcurrentOperationCount(static_cast<std::size_t>(std::max<std::int64_t>(numberOfEngines_, 1)));
  writeTrace(platform::text::format(
      "Number of engines configured for [%@] operation is :%ld | Retry threshold count per engine is : %ld|Retry "
      "Cumulative threshold count is: %d",
      {operationName(), str(numberOfEngines_), str(totalPerEngineRetryCount_), str(kCumulativeRetryLimit)}));
}

// mutex_ guards the folder, the input file name and the argument map. The setters replace a value
// under the lock and the getters return copies made under it, so no caller holds a reference into
// shared state.
void NuberoCoreOperationEnginesController::setPathForOperationFolder(std::string path) {
  std::lock_guard lock(mutex_);
  pathForOperationFolder_ = std::move(path);
}
std::string NuberoCoreOperationEnginesController::pathForOperationFolder() const {
  std::lock_guard lock(mutex_);
  return pathForOperationFolder_;
}
void NuberoCoreOperationEnginesController::setEngineInputFileName(std::string name) {
  std::lock_guard lock(mutex_);
  engineInputFileName_ = std::move(name);
}
std::string NuberoCoreOperationEnginesController::engineInputFileName() const {
  std::lock_guard lock(mutex_);
  return engineInputFileName_;
}
void NuberoCoreOperationEnginesController::setEngineArguments(std::map<std::string, std::string> args) {
  std::lock_guard lock(mutex_);
  engineArguments_ = std::move(args);
}
// The argument builders erase and add keys for a single piece. They do so in this copy, which
// leaves the shared map whole for the next piece.
std::map<std::string, std::string> NuberoCoreOperationEnginesController::engineArguments() const {
  std::lock_guard lock(mutex_);
  return engineArguments_;
}

// Needs the delegate, the timings and the engine arguments to be set beforehand, since it passes
// on what they hold at this moment. The manager is the handler's delegate, while this controller
// is its link engine delegate and takes the link runs' retry and end notices. The link limit is 2,
// whatever numberOfEngines_ says.
void NuberoCoreOperationEnginesController::initializeLinkOperation() {
  linkOpHandler_ = std::make_unique<NuberoLinkOperationHandler>();
  linkOpHandler_->setDelegate(delegate_.load());
  linkOpHandler_->setLinkEngineDelegate(this);
  linkOpHandler_->setNumberOfEngines(2);
  linkOpHandler_->setTimings(timings_);
  linkOpHandler_->initializeLinkOperation();
  linkOpHandler_->setEngineArguments(engineArguments());
}

// ---- starting runs -------------------------------------------------------------------------

void NuberoCoreOperationEnginesController::startEngineForInputFileIndex(std::int64_t) {
  // The index passed in is ignored. The block takes the next piece by advancing
  // currentEnginefileIndex_, so two requests arriving together get different pieces. With 4
  // engines, 2 running and index 5 of 9, it launches engine number 3 on piece 6.
  if (operationData_) operationData_->enginesProcessingState = 1;
  enginesCreationQueue_.async([this] {
    // Asked inside the block, not at the time of the request, because the operation may have been
    // stopped while the block waited.
    if (!mayContinue()) return;
    const std::size_t running = enginesManagerOperationQueue_.operationCount();
    // With the queue full the request is dropped, not stored. The piece remains counted in
    // totalEnginefileIndex, and handleEngineEnd picks it up when a run ends.
    if (static_cast<std::int64_t>(running) >= numberOfEngines_) return;
    const std::int64_t engineNumber = static_cast<std::int64_t>(running) + 1;
    if (!managerAllowsStart(engineNumber)) return;
    if (currentEnginefileIndex_ < totalEnginefileIndex) {
      // The index names the last piece launched, hence the increment before use. Index equal to
      // total means that no regular piece is waiting.
      const std::int64_t index = ++currentEnginefileIndex_;
      createEngineOperationWithArguments(argumentsWithInputFileIndex(index), engineNumber, index);
      writeTrace(platform::text::format(
          "Starting Engines as current Running engines count : %lu < number of max engines %ld "
          "currentEnginefileIndex: %lld engineCount:%ld",
          {str(static_cast<std::int64_t>(running)), str(numberOfEngines_), str(index), str(engineNumber)}));
    } else if (operationData_ &&
               operationData_->engineFileCreationState == NuberoEngineOperationState::kFilesComplete &&
               currentEnginefileLessThan3mbIndex_ < totalEnginefileLessThan3mbIndex) {
      // Small pieces get their turn when the regular pieces have run out and the file list is
      // complete; until then the request ends without a start.
      writeTrace(platform::text::format("Starting Engines as current Running engines count : %lu < number of max engines %ld",
                                        {str(static_cast<std::int64_t>(running)), str(numberOfEngines_)}));
      proceedForWifiWebdavBackupEnginesProcessWithEngineNumer(engineNumber);
    }
  });
}

// Launches the next small piece. The callers check that one is waiting; this method does not test
// the index or the queue width.
void NuberoCoreOperationEnginesController::proceedForWifiWebdavBackupEnginesProcessWithEngineNumer(
    std::int64_t engineNumber) {
  // The flag and the file name must both be set before the arguments are built. The flag moves the
  // destination to the staging folder, and the name goes into the input path, giving Wifi_File_1
  // for index 1.
  isLessThan3MBEngineFilesStartedProcessing_ = true;
  setEngineInputFileName("Wifi_File");
  const std::int64_t index = ++currentEnginefileLessThan3mbIndex_;
  createEngineOperationWithArguments(argumentsWithInputFileIndex(index), engineNumber, index);
}

// Tests just the room on the link queue. The caller must already know that linkOpHandler_ exists
// and that a link piece is waiting. When the queue is busy nothing is stored; the index stays put,
// and a later end notice tries again.
void NuberoCoreOperationEnginesController::startLinkRunOrTraceBusy(const char* startForm, const char* busyForm) {
  const auto count = static_cast<std::int64_t>(linkOpHandler_->linkOperationsQueue().operationCount());
  if (count < linkOpHandler_->numberOfEngines()) {
    startLinkRun(startForm);
  } else {
    writeTrace(platform::text::format(
        busyForm, {str(count), str(currentLinkEngineIndex_), str(totalEngineLinkFileCreationIndex)}));
  }
}

// traceForm is filled with the link index, the running count and the limit, in that order, so a
// new trace text has to keep its placeholders in that sequence.
void NuberoCoreOperationEnginesController::startLinkRun(const char* traceForm) {
  auto& queue = linkOpHandler_->linkOperationsQueue();
  writeTrace(platform::text::format(traceForm, {str(currentLinkEngineIndex_), str(static_cast<std::int64_t>(queue.operationCount())),
                                                str(linkOpHandler_->numberOfEngines())}));
  // Link pieces are counted the other way round from regular ones: the index names the next piece
  // to launch and moves on afterwards. With index 2 and total 3, piece 2 starts, the index becomes
  // 3 and nothing is left waiting.
  linkOpHandler_->startLinkProcessForInputFile(currentLinkEngineIndex_);
  ++currentLinkEngineIndex_;
}

// Like the regular start, this ignores the index passed in and works out the piece on the queue.
// It does not ask the manager's shouldStartEngineWithEngineNumber, so a pause expressed there does
// not hold back link runs.
void NuberoCoreOperationEnginesController::startLinkEngineForInputFileIndex(std::int64_t) {
  if (operationData_) operationData_->enginesProcessingState = 1;
  enginesCreationQueue_.async([this] {
    if (!mayContinue()) {
      writeTrace("LINK-FLOW:Skip Start Link for index as continue processing in cancelled/terminated state");
      return;
    }
    // The handler exists once initializeLinkOperation has run; a request that comes earlier is
    // dropped here.
    if (!linkOpHandler_) return;
    const auto count = static_cast<std::int64_t>(linkOpHandler_->linkOperationsQueue().operationCount());
    if (count >= linkOpHandler_->numberOfEngines()) {
      writeTrace(platform::text::format("Cannot start Link Engines as current Running engines count : %lu < number of max engines %ld",
                                        {str(count), str(linkOpHandler_->numberOfEngines())}));
      return;
    }
    if (currentLinkEngineIndex_ >= totalEngineLinkFileCreationIndex) {
      writeTrace(platform::text::format("Cannot start Link Engines as current index count : %lld < total file engines %lld",
                                        {str(currentLinkEngineIndex_), str(totalEngineLinkFileCreationIndex)}));
      return;
    }
    startLinkRun("Starting Link Engine for file index %ld as current Running engines count : %lu < number of max engines %ld");
  });
}

// ---- completion questions ------------------------------------------------------------------

bool NuberoCoreOperationEnginesController::didAllEnginesCompletedProcessingAndWaiting() {
  bool answer = false;
  // Run with sync on the creation queue, so the counters are read between blocks and not halfway
  // through one that has advanced an index but not yet launched its run.
  enginesCreationQueue_.sync([&] {
    // Equal counts alone prove little. With 3 runs launched, 3 completed and index 3 of 5, two
    // pieces still wait for a start, so the index must have reached the total and the queue must
    // be empty as well.
    answer = numberOfEnginesCompletedProcessing_ == numberOfEnginesLaunched_ &&
             currentEnginefileIndex_ == totalEnginefileIndex && enginesManagerOperationQueue_.operationCount() == 0 &&
             (!operationData_ || operationData_->enginesProcessingState != 2);
    if (answer && isDedupOnlineBackup() && linkOpHandler_) {
      answer = linkOpHandler_->linkOperationsQueue().operationCount() == 0 &&
               currentLinkEngineIndex_ == totalEngineLinkFileCreationIndex &&
               linkOpHandler_->numberOfEnginesCompletedProcessing() == linkOpHandler_->numberOfEnginesLaunched();
    }
  });
  return answer;
}

// Differs from the question above in two ways: the link conditions apply whenever a handler
// exists, whatever the operation type, and enginesProcessingState is not consulted.
bool NuberoCoreOperationEnginesController::didAllLinkBackupEnginesCompletedProcessingAndWaiting() {
  bool answer = false;
  enginesCreationQueue_.sync([&] {
    answer = numberOfEnginesCompletedProcessing_ == numberOfEnginesLaunched_ &&
             currentEnginefileIndex_ == totalEnginefileIndex && enginesManagerOperationQueue_.operationCount() == 0;
    if (answer && linkOpHandler_) {
      answer = linkOpHandler_->linkOperationsQueue().operationCount() == 0 &&
               currentLinkEngineIndex_ == totalEngineLinkFileCreationIndex &&
               linkOpHandler_->numberOfEnginesCompletedProcessing() == linkOpHandler_->numberOfEnginesLaunched();
    }
  });
  return answer;
}

// ---- retries -------------------------------------------------------------------------------

void NuberoCoreOperationEnginesController::engineDidReceiveRetryWithEngineNumber(const NuberoEngineRetryNotice& notice) {
  retryNotice(notice, false);
}

void NuberoCoreOperationEnginesController::linkEngineDidReceiveRetryWithEngineNumber(
    const NuberoEngineRetryNotice& notice) {
  retryNotice(notice, true);
}

// Backup and link runs share one cumulative counter, and the lock makes the increment and the
// limit test a single step for notices arriving together. A notice with retry false adds nothing
// but still tests the limit and is traced.
void NuberoCoreOperationEnginesController::retryNotice(const NuberoEngineRetryNotice& notice, bool link) {
  std::lock_guard lock(retryMutex_);
  if (notice.retry) ++totalRetryCountofEngines_;
  const std::int64_t total = totalRetryCountofEngines_;
  // The limit itself is still allowed; the retry that takes the total one past it asks the manager
  // to stop.
  if (total > kCumulativeRetryLimit && mayContinue()) {
    writeTrace(platform::text::format(link ? "Terminating all operations as total retry count: %ld has exceeded limit"
                                           : "Terminating operation as total retry count: %ld has exceeded limit",
                                      {str(total)}));
    delegate_.load()->stopBackupAsEngineExceededRetryLimit();
  }
  writeTrace(std::string(link ? "Link RetryFlag: " : "RetryFlag: ") + (notice.retry ? "1" : "0") +
             " for engineNumber :" + str(notice.engineNumber) + " and cumulative retry count  is " + str(total));
}

// True tells the end handlers to drop the notice: no further piece is started and no completion is
// reported from it. That holds even when the manager answers that it could not stop; only the
// trace differs.
bool NuberoCoreOperationEnginesController::retryLimitsExceeded(std::int64_t r, std::int64_t engineNumber, bool link) {
  const std::int64_t total = totalRetryCountofEngines_;
  // Either limit is enough. A run may use its threshold in full: with a threshold of 5, a count of
  // 5 passes and 6 does not. The cumulative test is the same as "greater than the limit" in
  // retryNotice.
  if (!(r > totalPerEngineRetryCount_ || total >= kCumulativeRetryLimit + 1)) return false;
  // Once the operation is stopping, the limits no longer matter. Answering false lets the end
  // handler go on to its completion tests, so the stopped operation can still be reported as
  // finished.
  if (!mayContinue()) return false;
  if (delegate_.load()->stopBackupAsEngineExceededRetryLimit()) {
    writeTrace(platform::text::format(
        link ? "Terminating the operation as retry count: %ld or current cumulative thresold count: %ld has exceeded "
               "limit for engine: %ld "
             : "Terminating operation as retry count: %ld or current cumulative thresold count: %ld has exceeded "
               "limit for engine: %ld ",
        {str(r), str(total), str(engineNumber)}));
  } else {
    writeTrace(platform::text::format(
        link ? "Retry count has exceeded max limit but couldnt stop backup. totalRetryCountofEngines| %ld "
               "|engineRetryCount: %ld|engine: %ld"
             : "Retry count has exceeded limit but couldnt stop backup. totalRetryCountofEngines| %ld "
               "|engineRetryCount: %ld|engine: %ld",
        {str(total), str(r), str(engineNumber)}));
  }
  return true;
}

void NuberoCoreOperationEnginesController::totalOutputFileFromEngine(std::uint64_t count) {
  totalFilesOutputFromEngine_ += count;
}

// ---- ends of runs --------------------------------------------------------------------------

void NuberoCoreOperationEnginesController::didCompleteEngineTaskWithEngineNumber(const NuberoEngineEndNotice& notice) {
  writeTrace("didCompleteEngineTaskWithEngineNumber for engineNumber " + str(notice.engineNumber));
  // The notice is copied into the block, since the caller's reference may be gone when the block
  // runs. Going through the queue keeps the completed count in step with the starts.
  enginesCreationQueue_.async([this, notice] { handleEngineEnd(notice); });
}

// Works down a fixed order: retry limits, next regular piece, next link piece, next small piece,
// then completion. The first case that applies returns, so one end notice launches at most one
// run.
void NuberoCoreOperationEnginesController::handleEngineEnd(const NuberoEngineEndNotice& notice) {
  // Counted before any early return. Completion is judged by completed equal to launched, and an
  // uncounted end would keep the two apart for good.
  ++numberOfEnginesCompletedProcessing_;
  const std::int64_t n = notice.engineNumber;
  if (retryLimitsExceeded(notice.engineRetryCount, n, false)) return;
  auto* manager = delegate_.load();

  if (currentEnginefileIndex_ < totalEnginefileIndex && mayContinue()) {
    const auto count = static_cast<std::int64_t>(enginesManagerOperationQueue_.operationCount());
    if (!managerAllowsStart(n)) return;  // the piece waits for the manager's next start request
    if (count < numberOfEngines_) {
      // The new run takes over the number of the run that ended, whereas a start request uses the
      // running count plus one.
      const std::int64_t index = ++currentEnginefileIndex_;
      createEngineOperationWithArguments(argumentsWithInputFileIndex(index), n, index);
      writeTrace(platform::text::format(
          "BackupEngineDidComplete:Starting Engines as current Running engines count : %lu < number of max engines "
          "%ld currentEnginefileIndex: %lld with engineNumber:%ld",
          {str(count), str(numberOfEngines_), str(index), str(n)}));
    } else {
      writeTrace(platform::text::format(
          "Skipping Creating engine as , operation count on queue %lu currentEnginefileIndex %lld totalEnginefileIndex %lld",
          {str(count), str(currentEnginefileIndex_), str(totalEnginefileIndex)}));
    }
    return;
  }

  // A true value also proves that operationData_ and linkOpHandler_ are set, which the dedup part
  // of the completion branch relies on when it uses them without a test.
  const bool dedup = isDedupOnlineBackup() && linkOpHandler_;
  if (dedup && currentLinkEngineIndex_ < totalEngineLinkFileCreationIndex && mayContinue()) {
    startLinkRunOrTraceBusy(
        "BackupEngineDidComplete:Starting Link Engine for file index %lld as current Running engines count : %lu < "
        "number of max engines %ld",
        "BackupEngineDidComplete:skipping creating link engine with operation count %lu currentEnginefileIndex %lld "
        "totalEnginefileIndex %lld");
    return;
  }

  // The list must be complete before small pieces start, because the switch to the Wifi_File name
  // would also apply to a regular piece launched afterwards.
  if (mayContinue() && operationData_ &&
      operationData_->engineFileCreationState == NuberoEngineOperationState::kFilesComplete &&
      currentEnginefileLessThan3mbIndex_ < totalEnginefileLessThan3mbIndex) {
    proceedForWifiWebdavBackupEnginesProcessWithEngineNumer(n);
    return;
  }

  if (manager && manager->shouldCompleteEngineProcessing()) {
    writeTrace(platform::text::format(
        "Operation completed task for engine: %ld | number of engines completed processing is: %ld | "
        "numberOfEnginesLaunched is: %ld",
        {str(n), str(numberOfEnginesCompletedProcessing_), str(numberOfEnginesLaunched_)}));
    // Other runs are still out. With 4 launched and 3 completed this end returns quietly, and the
    // fourth one carries the decision.
    if (numberOfEnginesCompletedProcessing_ != numberOfEnginesLaunched_) return;
    if (!dedup) {
      writeTrace("Engine operation complete called after engine task finished");
      manager->enginesControllerDidCompleteAllEnginesProcessing();
      return;
    }
    // From here on a dedup backup is finished just when the link side is too. Both counts are read
    // once, so the tests below compare the same pair.
    const auto linkCompleted = linkOpHandler_->numberOfEnginesCompletedProcessing().load();
    const auto linkLaunched = linkOpHandler_->numberOfEnginesLaunched();
    // The order is by what must still happen before the end may be reported: failed link files,
    // failed files, then generation of the link list. An empty optional from the manager counts as
    // no.
    if (manager->hasPendingLinkFailedFilesOperation().value_or(false)) {
      writeTrace("Link-Failed-Flow:Complete pending link failed files backup");
      manager->completePendingLinkFailedFilesBackupOperation();
    } else if (manager->hasPendingFailedFilesOperation().value_or(false)) {
      writeTrace("ERRORQUEUE-FLOW:Backup COMPLETED,Waiting for pending backup failed backup files");
      manager->completePendingFailedFilesBackupOperations();
    } else if (manager->shouldStartLinkFileGeneration().value_or(false) && mayContinue()) {
      writeTrace("LINK-FLOW:Start Link File generation in backup engine completion call");
      manager->startLinkFileGeneration();
    } else if (operationData_->linkEngineFileCreationState == NuberoEngineOperationState::kLinksBeingWritten &&
               mayContinue()) {
      // No completion call while link pieces are still being written. More link runs can follow,
      // and handleLinkEngineEnd takes up the question when they end.
      writeTrace("LINK-FLOW:Backup engine completed,Link file list generation in progress");
    } else if (linkCompleted == totalEngineLinkFileCreationIndex && linkLaunched == linkCompleted) {
      writeTrace("LINK-FLOW:BACKUP AND LINK COMPLETED");
      // A total of 0 also arrives here, with 0 launched and 0 completed. The link trace is then
      // left out, but the completion call below still follows.
      if (totalEngineLinkFileCreationIndex > 0)
        writeTrace(platform::text::format(
            "Link Operation completed task for engine: %ld | number of engines completed processing is: %ld | "
            "numberOfEnginesLaunched is: %ld",
            {str(linkOpHandler_->currentEnginefileIndex()), str(linkCompleted), str(linkLaunched)}));
      manager->enginesControllerDidCompleteAllEnginesProcessing();
    } else if (mayContinue()) {
      writeTrace(platform::text::format(
          "LINK-FLOW:Backup COMPLETED,Waiting for pending operation with info current Engineindex: %lld | total engine "
          "index: %lld | current link index: %lld | total link index: %lld | shouldcointune %d",
          {str(currentEnginefileIndex_), str(totalEnginefileIndex), str(currentLinkEngineIndex_),
           str(totalEngineLinkFileCreationIndex), "1"}));
    } else if (linkLaunched == linkCompleted) {
      // In a stopped operation the link total no longer counts, as waiting pieces will not be
      // started. With a total of 5, 2 launched and 2 completed, the end is reported here.
      manager->enginesControllerDidCompleteAllEnginesProcessing();
      writeTrace("LINK-FLOW:BACKUP AND LINK COMPLETED In terminated/Cancelled state");
    }
    return;
  }

  // The manager is not ready to finish, yet the launched runs have ended. A dedup backup uses this
  // pause to have its pending record updates completed.
  if (dedup && mayContinue() && numberOfEnginesLaunched_ == numberOfEnginesCompletedProcessing_ && manager)
    manager->completePedingBackupRecordsUpdates();
  writeTrace(platform::text::format(
      "Entered into wait condition because of either backup is cancelled or file list creation is not complete for "
      "engine %ld",
      {str(numberOfEngines_)}));
  if (manager) manager->resetParserOutputReceived();
}

void NuberoCoreOperationEnginesController::didCompleteLinkEngineTaskWithEngineNumber(const NuberoEngineEndNotice& notice) {
  writeTrace("Link didCompleteEngineTaskWithEngineNumber for engineNumber " + str(notice.engineNumber));
  enginesCreationQueue_.async([this, notice] { handleLinkEngineEnd(notice); });
}

// Counterpart of handleEngineEnd for link runs. It starts link pieces but no regular ones; those
// wait for a start request or the end of a regular run.
void NuberoCoreOperationEnginesController::handleLinkEngineEnd(const NuberoEngineEndNotice& notice) {
  if (!linkOpHandler_) return;
  // The link counts live in the handler and are kept apart from the regular ones, so completion
  // has to compare two pairs.
  ++linkOpHandler_->numberOfEnginesCompletedProcessing();
  if (retryLimitsExceeded(notice.engineRetryCount, notice.engineNumber, true)) return;
  auto* manager = delegate_.load();

  if (currentLinkEngineIndex_ < totalEngineLinkFileCreationIndex && mayContinue()) {
    startLinkRunOrTraceBusy(
        "LinkEngineDidComplete:Starting Link Engine for file index %lld as current Running engines count : %lu < "
        "number of max engines %ld",
        "LinkEngineDidComplete:skipping creating link engine with operation count %lu currentEnginefileIndex %lld "
        "totalEnginefileIndex %lld");
    return;
  }

  if (manager && manager->shouldCompleteEngineProcessing()) {
    const auto linkCompleted = linkOpHandler_->numberOfEnginesCompletedProcessing().load();
    const auto linkLaunched = linkOpHandler_->numberOfEnginesLaunched();
    writeTrace(platform::text::format(
        "Link Operation completed task for engine: %ld | number of engines completed processing is: %ld | "
        "numberOfEnginesLaunched is: %ld",
        {str(notice.engineNumber), str(linkCompleted), str(linkLaunched)}));
    // Another link run is still out, and its own end notice will come through here again.
    if (linkCompleted != linkLaunched) return;
    if (operationData_ &&
        operationData_->linkEngineFileCreationState == NuberoEngineOperationState::kLinksBeingWritten && mayContinue()) {
      writeTrace("LINK-FLOW:Link File list generation is in progress state");
      return;
    }
    // A link run can end while regular runs are still working or waiting. The end is reported from
    // here when the regular side has finished; otherwise the last regular end does it in
    // handleEngineEnd.
    if (numberOfEnginesCompletedProcessing_ == numberOfEnginesLaunched_ && currentEnginefileIndex_ == totalEnginefileIndex) {
      if (manager->hasPendingLinkFailedFilesOperation().value_or(false)) {
        writeTrace("Link-Failed-Flow:Complete pending link failed files backup");
        manager->completePendingLinkFailedFilesBackupOperation();
      } else if (manager->hasPendingFailedFilesOperation().value_or(false)) {
        writeTrace("ERRORQUEUE-FLOW:Backup COMPLETED,Waiting for pending backup failed backup files");
        manager->completePendingFailedFilesBackupOperations();
      } else if (manager->shouldStartLinkFileGeneration().value_or(false) && mayContinue()) {
        writeTrace("LINK-FLOW:Start Link File generation in link engine completion call");
        manager->startLinkFileGeneration();
      } else {
        writeTrace("LINK-FLOW:LINK AND BACKUP COMPLETED");
        manager->enginesControllerDidCompleteAllEnginesProcessing();
      }
    } else if (mayContinue()) {
      writeTrace(platform::text::format(
          "LINK-FLOW:LINK COMPLETED,Waiting for pending operation with info current Engineindex: %lld | total engine "
          "index: %lld | current link index: %lld | total link index: %lld | shouldContinue %d",
          {str(currentEnginefileIndex_), str(totalEnginefileIndex), str(currentLinkEngineIndex_),
           str(totalEngineLinkFileCreationIndex), "1"}));
    } else if (numberOfEnginesCompletedProcessing_ == numberOfEnginesLaunched_) {
      // After a stop, regular pieces that were not launched are left out of account: it is enough
      // that the launched runs have ended.
      writeTrace("LINK-FLOW:LINK AND BACKUP COMPLETED in terminated/cancelled state");
      manager->enginesControllerDidCompleteAllEnginesProcessing();
    }
    return;
  }
  writeTrace(platform::text::format(
      "Link Entered into wait condition because of either backup is cancelled or file list creation is not complete "
      "for engine %ld",
      {str(numberOfEngines_)}));
  if (manager) manager->resetParserOutputReceived();
}

// ---- stopping ------------------------------------------------------------------------------

void NuberoCoreOperationEnginesController::killEngineOperations() {
  auto* manager = delegate_.load();
  const bool kind1 = manager && manager->accountKind() == 1;
  // Link runs belong to account kind 1 and are killed first. The handler must also have its link
  // engine delegate, through which the end notices come back.
  if (kind1 && linkOpHandler_ && linkOpHandler_->linkEngineDelegate()) {
    writeTrace(platform::text::format(
        "Killing Link Engine Operations with current engine operationCount %lu  numberOfEnginesCompletedProcessing "
        "%ld  numberOfEnginesLaunched %ld",
        {str(static_cast<std::int64_t>(linkOpHandler_->linkOperationsQueue().operationCount())),
         str(linkOpHandler_->numberOfEnginesCompletedProcessing()), str(linkOpHandler_->numberOfEnginesLaunched())}));
    linkOpHandler_->killEngineOperations();
  }
  for (const auto& run : enginesManagerOperationQueue_.operations()) run->stopEngine();
  enginesManagerOperationQueue_.cancelAllOperations();
  // Without link runs to wait for, whether by account kind or for lack of a handler, the link side
  // counts as done.
  const bool linksDone = !kind1 || !linkOpHandler_ ||
                         linkOpHandler_->numberOfEnginesCompletedProcessing() == linkOpHandler_->numberOfEnginesLaunched();
  // The end is reported from here just when nothing is outstanding. With 3 launched and 2
  // completed there is no call; the third run's end notice, handled on the creation queue, leads
  // to it instead.
  if (manager && numberOfEnginesCompletedProcessing_ == numberOfEnginesLaunched_ && linksDone &&
      (!operationData_ || operationData_->enginesProcessingState != 2)) {
    writeTrace(kind1 ? "All Engine operations complete called from killEngineOperations"
                     : "Engine operation complete called from killEngineOperations");
    manager->enginesControllerDidCompleteAllEnginesProcessing();
  }
}

void NuberoCoreOperationEnginesController::holdEngineOperations(bool on) {
  // The flag covers runs that are created later, which pick it up in
  // createEngineOperationWithArguments; the loop covers those already on the queue.
  enginesHeld_ = on;
  for (const auto& run : enginesManagerOperationQueue_.operations()) run->holdEngine(on);
}

// Takes its turn on the creation queue, behind starts and ends queued earlier, so it judges counts
// those blocks have settled. It kills whichever side still has work, and with neither busy reports
// the end itself.
void NuberoCoreOperationEnginesController::cancelEngineOperations() {
  enginesCreationQueue_.async([this] {
    const auto count = static_cast<std::int64_t>(enginesManagerOperationQueue_.operationCount());
    writeTrace(platform::text::format(
        "Cancelling Engine Operations with current engine operationCount %lu  numberOfEnginesCompletedProcessing %ld  "
        "numberOfEnginesLaunched %ld",
        {str(count), str(numberOfEnginesCompletedProcessing_), str(numberOfEnginesLaunched_)}));
    // The counts are compared besides the queue because a run may have left the queue while its
    // end notice still waits to be handled.
    if (count > 0 || numberOfEnginesCompletedProcessing_ != numberOfEnginesLaunched_) {
      writeTrace(platform::text::format(
          "Killing Engine Operations with current engine operationCount %lu  numberOfEnginesCompletedProcessing %ld  "
          "numberOfEnginesLaunched %ld",
          {str(count), str(numberOfEnginesCompletedProcessing_), str(numberOfEnginesLaunched_)}));
      killEngineOperations();
      return;
    }
    auto* manager = delegate_.load();
    if (manager && manager->accountKind() == 1 && linkOpHandler_) {
      const auto linkCount = static_cast<std::int64_t>(linkOpHandler_->linkOperationsQueue().operationCount());
      if (linkCount > 0 ||
          linkOpHandler_->numberOfEnginesCompletedProcessing() != linkOpHandler_->numberOfEnginesLaunched()) {
        writeTrace(platform::text::format(
            "Killing Link Engine Operations with current engine operationCount %lu  numberOfEnginesCompletedProcessing "
            "%ld  numberOfEnginesLaunched %ld",
            {str(linkCount), str(linkOpHandler_->numberOfEnginesCompletedProcessing()),
             str(linkOpHandler_->numberOfEnginesLaunched())}));
        linkOpHandler_->killEngineOperations();
        return;
      }
    }
    // Nothing is running and no end notice is due, so no handler would report the end. It has to
    // happen here.
    if (manager) {
      writeTrace("Engine operation complete called from cancelEngineOperations");
      manager->enginesControllerDidCompleteAllEnginesProcessing();
    } else {
      writeTrace("CancelEngineOperations, initialization not completed yet");
    }
  });
}

void NuberoCoreOperationEnginesController::clearDelegateReferenceOnComplteOperation() {
  // The handlers load delegate_ into a local pointer and go on using it. Clearing it in a sync
  // block means none of them is midway when this returns, after which the manager may be released
  // as far as these blocks are concerned.
  enginesCreationQueue_.sync([this] {
    delegate_ = nullptr;
    if (linkOpHandler_) linkOpHandler_->setDelegate(nullptr);
  });
}

// ---- working files and command lines -------------------------------------------------------

std::string NuberoCoreOperationEnginesController::inputFilePath(std::int64_t n) const {
  // No separator is added, so the folder has to end in a slash: folder /w/, name Files and piece 3
  // give /w/Files_3.
  return pathForOperationFolder() + engineInputFileName() + "_" + str(n);
}
std::string NuberoCoreOperationEnginesController::outputFilePath(std::int64_t n) const {
  // The number here and in the next two paths is the piece index, not the engine number, which
  // later runs take over.
  return pathForOperationFolder() + "OutData_" + str(n) + ".txt";
}
std::string NuberoCoreOperationEnginesController::errorFilePath(std::int64_t n) const {
  return pathForOperationFolder() + "ErrorData_" + str(n) + ".txt";
}
std::string NuberoCoreOperationEnginesController::inputArgFilePath(std::int64_t n) const {
  return pathForOperationFolder() + "ArgData_" + str(n) + ".txt";
}

// The order is a contract: createEngineOperationWithArguments keeps element 0, the executable, on
// the command line and may move the others to a file.
std::vector<std::string> NuberoCoreOperationEnginesController::argumentsWithInputFileIndex(std::int64_t n) {
  std::map<std::string, std::string> args = engineArguments();
  std::vector<std::string> array;
  auto exe = args.find("MCluPath");
  // A missing MCluPath still fills the first place with an empty string, so the options do not
  // slide into the executable's position.
  array.push_back(exe == args.end() ? std::string() : exe->second);
  array.push_back("--files-from=" + inputFilePath(n));
  array.push_back("--o=" + outputFilePath(n));
  array.push_back("--e=" + errorFilePath(n));
  std::vector<std::string> tail = getArgumentArrayWithAdditionalOperationEngineSpecificArgumentsForFileIndex(n);
  array.insert(array.end(), tail.begin(), tail.end());
  return array;
}

// Builds the end of the command line: options first, then the port, then the destination of a
// backup, or the source and local target of a restore. Those last values are taken out of the map
// early so they do not appear among the options. For most restores the first call also rewrites
// the piece file, so it is not a plain query.
std::vector<std::string>
NuberoCoreOperationEnginesController::getArgumentArrayWithAdditionalOperationEngineSpecificArgumentsForFileIndex(
    std::int64_t n) {
  std::map<std::string, std::string> args = engineArguments();
  auto* manager = delegate_.load();
  const int type = operationType();
  const int detailed = operationData_ ? operationData_->operationDetailedType.load() : 0;
  std::vector<std::string> tail;
  args.erase("MCluPath");
  const std::string port = takeValue(args, "MPortArgument");

  if (type == 0 || type == 1) {
    std::string destination = takeValue(args, "MUserAtServer");
    // The option goes when the manager answers false; without a manager it stays.
    if (type == 1 && manager && manager->validateCheckSumsFiles() == false) args.erase("MNoAuthArgument");
    if (detailed == 1 || (operationData_ && operationData_->shouldEnumerateForOnlineBackup)) args.erase("MSeekIdArgument");
    if (isLessThan3MBEngineFilesStartedProcessing_ && detailed == kWifiDiskBackup && manager) {
      auto account = manager->userObject();
      const std::string staging = manager->webdavStagingFolder();
      // With user Demo, server S and staging folder /st this gives demo@S::home/st, and the option
      // below becomes --portable-dest=/st/. The staging folder has to bring its own leading slash.
      destination = platform::text::format(
          "%@@%@::home%@", {lowered(account ? account->userName() : std::string()),
                            account ? account->qarnServerIP() : std::string(), staging});
      args["MPortableDestinationArgument"] = platform::text::format("--portable-dest=%@/", {staging});
    }
    // std::map iterates in key order and the keys themselves are dropped. Renaming a key can
    // therefore move its option on the command line.
    for (const auto& [key, value] : args) tail.push_back(value);
    tail.push_back(port);
    tail.push_back(destination);
    return tail;
  }

  // Restores.
  args.erase("MUserAtServer");
  if (type == 3 && manager && manager->validateCheckSumsFiles() == false) args.erase("MNoAuthArgument");
  std::string source;
  bool trash = false;
  const std::string remote = manager ? manager->getUserAtServerArgument() : std::string();
  // These version restores take the whole remote as their source and leave the piece file unread.
  // The relative option is replaced, not joined, by --no-relative.
  if ((detailed == 6 || detailed == 7) && operationData_ && operationData_->versionRestoreType == 1) {
    source = platform::text::format("%@/", {remote});
    args.erase("MRelativeArgument");
    args["MNoRelativeArgument"] = "--no-relative";
    if (detailed == 7) args["MTrashArgument"] = "--trash";
  } else {
    const std::string piece = inputFilePath(n);
    // The control lines go to a file beside the piece the first time, so that a run rebuilt for
    // the same piece (a restart without the tunnel) reads them again instead of an item.
    const std::string control = piece + "_control";
    auto account = manager ? manager->userObject() : nullptr;
    // False without an account, so the rsync branches below may use account without another test.
    const bool rsync = account && account->serverType() == 3;
    // The stripped piece's size and time, so that a piece written anew is read anew.
    auto stamp = [&piece] {
      // Size and modification time form the stamp: 120 bytes at 5 s and 7 ns give 120:5.7. The
      // nanoseconds tell apart two versions written within the same second.
      struct stat st {};
      if (::stat(piece.c_str(), &st) != 0) return std::string();
      return std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    };
    std::string first, module;
    // The control file holds three lines: the piece's first line, the module and the stamp. A
    // missing file reads as empty, fails the size test and leads to the piece being stripped.
    std::vector<std::string> head = platform::text::split(platform::fileio::readFile(control).value_or(""), "\n");
    if (head.size() == 3 && head[2] == stamp()) {
      first = head[0];
      module = head[1];
    } else {
      std::vector<std::string> lines = platform::text::split(platform::fileio::readFile(piece).value_or(""), "\n");
      if (!lines.empty()) {
        // An rsync piece of Docs, a.txt, b.txt, m yields first Docs and module m, leaving a.txt
        // and b.txt. Without rsync just the first line is taken off.
        first = lines.front();
        lines.erase(lines.begin());
      }
      // Tested again after the first line is gone, so that a piece of one line leaves the module
      // empty.
      if (rsync && !lines.empty()) {
        module = lines.back();
        lines.pop_back();
      }
      // The piece is written before its stamp is taken, because the stamp must describe the
      // stripped piece. In the other order the next call would find a mismatch, strip again and
      // lose a real item. The engine reads this same file through --files-from, so the control
      // lines must be out of it.
      writeEngineRunFile(piece, platform::text::join(lines, "\n"));
      writeEngineRunFile(control, first + "\n" + module + "\n" + stamp());
    }
    std::string root = first == kRestoreMarker ? std::string() : first + "/";
    if (first == kRestoreMarker && !rsync) {
      root = "/";
      args.erase("MRelativeArgument");
      args["MNoRelativeArgument"] = "--no-relative";
    }
    const std::string destination = operationData_ ? operationData_->destinationForEngine.get() : std::string();
    if (type == 3) {
      // With remote R, destination /d and first line Docs this gives R/d/Docs/.
      source = platform::text::format("%@%@/%@", {remote, destination, root});
    } else if (rsync) {
      // A root inside a nightly snapshot takes its label from the parent part of that root, and
      // the module read from the piece is then disregarded, even when it is "*".
      const bool snapshot = root.find("BackUp_nightly.") != std::string::npos;
      const std::string label = snapshot ? HVUtility::parentFolderAndFilePath(root).first : module;
      // An SSL account addresses localhost instead of its server. Label and destination are
      // appended without a separator, so they bring their own slashes.
      if (account->isSSL()) {
        source = !snapshot && module == "*"
                     ? platform::text::format("%@@localhost::halvern", {account->loggedUserName()})
                     : platform::text::format("%@@localhost::halvern%@", {account->loggedUserName(), label});
      } else {
        source = !snapshot && module == "*"
                     ? platform::text::format("%@@%@::halvern/", {lowered(account->loggedUserName()), account->qarnServerIP()})
                     : platform::text::format("%@@%@::halvern%@", {account->loggedUserName(), account->qarnServerIP(), label});
      }
      source += destination;
    } else {
      source = platform::text::format("%@/%@", {remote, root});
    }
    trash = detailed == 3;
  }
  // Taken out before the loop, so that the local target ends up last, behind the source, and not
  // among the options.
  const std::string restoreLocation = takeValue(args, "MRestoreLocation");
  if (trash) tail.push_back("--trash");
  for (const auto& [key, value] : args) tail.push_back(value);
  tail.push_back(port);
  tail.push_back(source);
  tail.push_back(restoreLocation);
  return tail;
}

std::map<std::string, std::string> NuberoCoreOperationEnginesController::getEnvironment() const {
  // The password goes in rsync's "--password-file=" option set, never in the environment.
  return {{"SHELL", "/bin/sh"}};
}

// Turns one piece into a run and queues it. If the options cannot be put in the argument file, the
// run is still queued, with an empty argument list, and still counts as launched.
void NuberoCoreOperationEnginesController::createEngineOperationWithArguments(std::vector<std::string> arguments,
                                                                             std::int64_t engineNumber,
                                                                             std::int64_t fileIndex) {
  const int type = operationType();
  const bool restore = type == 2 || type == 3;
  // A proxy password must not show in the process list: such a backup's options go in the
  // argument file as a restore's always do.
  const bool proxySecret = std::any_of(arguments.begin(), arguments.end(),
                                       [](const std::string& a) { return proxyOptionCarriesPassword(a); });
  std::string argFile;
  // The empty test protects the access to the first element and the range that begins one past it.
  if ((restore || proxySecret) && !arguments.empty()) {
    argFile = inputArgFilePath(fileIndex);
    std::vector<std::string> options(arguments.begin() + 1, arguments.end());
    // The options carry paths of secret files; the file is the daemon's alone all the same.
    if (!argumentsFitOnePerLine(options)) {
      // The file holds one option per line, so a line break inside an option would turn it into
      // two.
      writeTrace("An engine option holds a line break; the run cannot start");
      arguments.clear();
    } else if (writeEngineRunFile(argFile, platform::text::join(options, "\n"))) {
      // The braces copy the first element before the old contents are replaced. What remains is
      // the executable and, for piece 3, --utf8-cmd= followed by the path ending in ArgData_3.txt.
      arguments = {arguments.front(), "--utf8-cmd=" + argFile};
    } else {
      writeTrace("Could not write the argument file " + argFile + "; the run cannot start");
      arguments.clear();
    }
  }
  auto run = std::make_shared<NuberoCoreOperationEngineOperation>(engineNumber, std::move(arguments));
  auto* manager = delegate_.load();
  run->setEngineControllerDelegate(this);
  run->setTimings(timings_);
  // Set before the run is queued, so a run created during a hold does not begin unheld.
  if (enginesHeld_) run->holdEngine(true);
  if (manager) {
    run->setNotifySpecialFailureState(manager->notifySpecialFailureState());
    // Reports go to the manager unless the small pieces have begun and a WebDAV transfer manager
    // exists, which then receives them instead.
    NuberoEngineOperationManagerProtocol* receiver = manager;
    if (isLessThan3MBEngineFilesStartedProcessing_ && manager->webdavTransferManager())
      receiver = manager->webdavTransferManager();
    run->setManagerDelegate(receiver);
  }
  run->setEngineOperationType(type);
  run->setEngineOperationDetailedType(operationData_ ? operationData_->operationDetailedType.load() : 0);
  auto account = manager ? manager->userObject() : nullptr;
  if (account) {
    run->setUserName(account->userName());
    run->setIsSSL(account->isSSL());
    run->setRsyncProtocol(account->serverType() == 3);
    run->setQarnServerIP(account->qarnServerIP());
    run->setServerIP(account->serverIP());
  }
  if (manager) {
    // The small files of a Wi-Fi disk backup are staged in root's folder: those runs stay the daemon's.
    if (!(isLessThan3MBEngineFilesStartedProcessing_ && manager->webdavTransferManager()))
      run->setEngineAccount(manager->engineAccount());
    run->setProfileName(manager->profile());
    run->setShouldSlowDownProgress(manager->shouldSlowDownProgress());
    run->setAccountKind(manager->accountKind());
  }
  run->setShouldEngineRetry(shouldEngineRetry());
  run->setInputFilePath(inputFilePath(fileIndex));
  run->setErrorFilePath(errorFilePath(fileIndex));
  run->setTotalPerEngineRetryCount(totalPerEngineRetryCount_);
  run->setOutputFilePath(outputFilePath(fileIndex));
  if (account && account->serverType() == 3) run->setEnvironment(getEnvironment());
  if (!argFile.empty()) run->setArgumentsFilePath(argFile);
  if (account && manager)
    run->setServerRoot(manager->accountKind() == 0 ? account->mpcName() : account->serverRoot());
  // Counted before it is queued, so the launched count does not lag behind a run that has already
  // begun. The set-up above comes first for the same reason: the queue may start the run as soon
  // as it is added.
  ++numberOfEnginesLaunched_;
  enginesManagerOperationQueue_.addOperation(std::move(run));
}
