#pragma once
// Runs the transfer-engine processes of one backup or restore. The manager's input-file creator
// writes the engine input lists in numbered pieces; after each piece the manager raises the
// written index and asks for an engine. The controller keeps at most numberOfEngines (1, 2 or 4)
// engine runs on its operation queue, gives each ended slot the next waiting piece (the new run
// inherits the ended run's engine number), starts the small-file runs of a Wi-Fi disk once every
// piece is written, drives the link handler of a dedup online backup, applies the retry limits,
// and tells the manager exactly once that all engine work is over.
//
// It also builds each run's working-file names and command line (restores pass their options in a
// 0600 argument file) and the environment of rsync-protocol runs. The engine argument dictionary
// the manager hands over must carry secrets as file paths ("--password-file=<file>",
// "--pvt-key=<file>", see EngineSecretFiles), never the secrets themselves.
//
// Threads: every start, end handling and cancel runs on the serial queue "enginesCreationQueue";
// start requests come from the creator's thread, end notices from the runs' threads, retry
// notices under the controller's retry lock. The two completion questions run synchronously on
// the creation queue and must not be asked from a block running there. killEngineOperations runs
// on its caller's thread. Counters and indexes are atomic. The destructor stops every run and
// waits for the engine threads.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/EngineOperationQueue.h"
#include "engine/EngineRunTimings.h"
#include "engine/NuberoEngineProtocols.h"
#include "engine/NuberoLinkOperationHandler.h"
#include "platform/Dispatch.h"

class NuberoCoreOperationEnginesController : public NuberoEngineControllerProtocol,
                                             public NuberoLinkEngineOperationControllerProtocol {
 public:
  static constexpr std::int64_t ENGINE_RETRY_COUNT = 100;
  static constexpr std::int64_t kOnlineRestoreRetryCount = 15;
  static constexpr std::int64_t kCumulativeRetryLimit = 300;
  static constexpr const char* kRetryPortOption = "--port=4437";

  NuberoCoreOperationEnginesController();
  ~NuberoCoreOperationEnginesController() override;
  NuberoCoreOperationEnginesController(const NuberoCoreOperationEnginesController&) = delete;
  NuberoCoreOperationEnginesController& operator=(const NuberoCoreOperationEnginesController&) = delete;

  // Set-up, in this order: data, delegate, engine count, initialize(), folder, input name,
  // arguments; a dedup online backup then initializeLinkOperation().
  void setOperationData(std::shared_ptr<NuberoEngineOperationState> data) { operationData_ = std::move(data); }
  std::shared_ptr<NuberoEngineOperationState> operationData() const { return operationData_; }
  void setDelegate(NuberoEngineControllerOperationManagerProtocol* d) { delegate_ = d; }
  NuberoEngineControllerOperationManagerProtocol* delegate() const { return delegate_.load(); }
  void setNumberOfEngines(std::int64_t n) { numberOfEngines_ = n; }
  std::int64_t numberOfEngines() const { return numberOfEngines_; }
  void setTimings(const EngineRunTimings& t) { timings_ = t; }
  void initialize();
  // Ends with "/"; names are appended to it.
  void setPathForOperationFolder(std::string path);
  std::string pathForOperationFolder() const;
  void setEngineInputFileName(std::string name);
  std::string engineInputFileName() const;
  // Option key -> option text (the keys of the engine option table).
  void setEngineArguments(std::map<std::string, std::string> args);
  std::map<std::string, std::string> engineArguments() const;
  void initializeLinkOperation();
  NuberoLinkOperationHandler* linkOpHandler() const { return linkOpHandler_.get(); }

  // Feeding: the manager raises the written index, then asks.
  std::atomic<std::int64_t> totalEnginefileIndex{-1};
  std::atomic<std::int64_t> totalEnginefileLessThan3mbIndex{-1};
  std::atomic<std::int64_t> totalEngineLinkFileCreationIndex{0};
  void startEngineForInputFileIndex(std::int64_t unused = 0);
  void startLinkEngineForInputFileIndex(std::int64_t unused = 0);
  bool didAllEnginesCompletedProcessingAndWaiting();
  bool didAllLinkBackupEnginesCompletedProcessingAndWaiting();

  // Notices from the runs and the link handler.
  void didCompleteEngineTaskWithEngineNumber(const NuberoEngineEndNotice& notice) override;
  void engineDidReceiveRetryWithEngineNumber(const NuberoEngineRetryNotice& notice) override;
  void didCompleteLinkEngineTaskWithEngineNumber(const NuberoEngineEndNotice& notice) override;
  void linkEngineDidReceiveRetryWithEngineNumber(const NuberoEngineRetryNotice& notice) override;
  void totalOutputFileFromEngine(std::uint64_t count) override;

  // Stopping and ending.
  void cancelEngineOperations();
  void killEngineOperations();
  // Holds every engine run, and those started while held, where they stand; or lets them go on.
  void holdEngineOperations(bool on);
  void clearDelegateReferenceOnComplteOperation();

  // Working files and command lines of piece n.
  std::string inputFilePath(std::int64_t n) const;
  std::string outputFilePath(std::int64_t n) const;
  std::string errorFilePath(std::int64_t n) const;
  std::string inputArgFilePath(std::int64_t n) const;
  std::vector<std::string> argumentsWithInputFileIndex(std::int64_t n);
  std::vector<std::string> getArgumentArrayWithAdditionalOperationEngineSpecificArgumentsForFileIndex(std::int64_t n);
  void createEngineOperationWithArguments(std::vector<std::string> arguments, std::int64_t engineNumber,
                                          std::int64_t fileIndex);
  // SHELL, added to the child's environment for rsync-protocol runs (the password goes in a file).
  std::map<std::string, std::string> getEnvironment() const;
  bool shouldEngineRetry() const;
  std::int64_t perEngineRetryCount() const;

  // State, for the manager and tests.
  std::int64_t numberOfEnginesLaunched() const { return numberOfEnginesLaunched_; }
  std::int64_t numberOfEnginesCompletedProcessing() const { return numberOfEnginesCompletedProcessing_; }
  std::int64_t totalRetryCountofEngines() const { return totalRetryCountofEngines_; }
  std::int64_t totalPerEngineRetryCount() const { return totalPerEngineRetryCount_; }
  std::int64_t currentEnginefileIndex() const { return currentEnginefileIndex_; }
  std::int64_t currentEnginefileLessThan3mbIndex() const { return currentEnginefileLessThan3mbIndex_; }
  std::int64_t currentLinkEngineIndex() const { return currentLinkEngineIndex_; }
  std::uint64_t totalFilesOutputFromEngine() const { return totalFilesOutputFromEngine_; }
  bool isLessThan3MBEngineFilesStartedProcessing() const { return isLessThan3MBEngineFilesStartedProcessing_; }
  EngineOperationQueue& enginesManagerOperationQueue() { return enginesManagerOperationQueue_; }
  // Waits until every block queued on the creation queue so far has run (tests).
  void drainCreationQueue();

 private:
  bool isDedupOnlineBackup() const;
  bool mayContinue() const;
  // The manager's answer whether a new run may start now (a paused restore says no).
  bool managerAllowsStart(std::int64_t engineNumber) const;
  // True when the end handling must stop here.
  bool retryLimitsExceeded(std::int64_t r, std::int64_t engineNumber, bool link);
  void proceedForWifiWebdavBackupEnginesProcessWithEngineNumer(std::int64_t engineNumber);
  void handleEngineEnd(const NuberoEngineEndNotice& notice);
  void handleLinkEngineEnd(const NuberoEngineEndNotice& notice);
  void retryNotice(const NuberoEngineRetryNotice& notice, bool link);
  void startLinkRun(const char* traceForm);
  // A link run when the link queue has room; otherwise the busy trace (count, current and total index).
  void startLinkRunOrTraceBusy(const char* startForm, const char* busyForm);
  void writeTrace(const std::string& text) const;
  std::string operationName() const;
  int operationType() const;

  std::shared_ptr<NuberoEngineOperationState> operationData_;
  std::atomic<NuberoEngineControllerOperationManagerProtocol*> delegate_{nullptr};
  std::int64_t numberOfEngines_ = 0;
  EngineRunTimings timings_;
  std::atomic<std::int64_t> numberOfEnginesLaunched_{0};
  std::atomic<std::int64_t> numberOfEnginesCompletedProcessing_{0};
  std::atomic<std::int64_t> totalRetryCountofEngines_{0};
  std::atomic<std::int64_t> totalPerEngineRetryCount_{0};
  std::atomic<std::int64_t> currentEnginefileIndex_{-1};
  std::atomic<std::int64_t> currentEnginefileLessThan3mbIndex_{-1};
  std::atomic<std::int64_t> currentLinkEngineIndex_{0};
  std::atomic<std::uint64_t> totalFilesOutputFromEngine_{0};
  std::atomic<bool> isLessThan3MBEngineFilesStartedProcessing_{false};
  std::atomic<bool> enginesHeld_{false};
  mutable std::mutex mutex_;  // the strings and the argument dictionary
  std::string pathForOperationFolder_;
  std::string engineInputFileName_;
  std::map<std::string, std::string> engineArguments_;
  std::mutex retryMutex_;
  std::unique_ptr<NuberoLinkOperationHandler> linkOpHandler_;
  // The creation queue outlives nothing it serves: the destructor drains it before the members go.
  platform::SerialQueue enginesCreationQueue_{"enginesCreationQueue"};
  EngineOperationQueue enginesManagerOperationQueue_{"enginesManagerOperationQueue"};
};
