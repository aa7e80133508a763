#pragma once
// One engine run: the transfer of one input piece by the transfer engine, reruns included, from
// the first launch to the report of its results. It owns a core runner, an output parser and an
// error parser, keeps the run's file lists and stats model, passes every progress report and new
// error record to the manager, and at the end gives the manager its completion details and the
// controller (engines controller or link handler) its end notice, exactly once.
//
// After a network error an online run waits retryWait and runs the engine again with the port
// option "--port=4437" (an rsync-protocol run keeps its own: its server has no other) (and, after a failed name lookup, the server's address in place of its
// name); the reruns loop inside main(), and engineRetryCount counts every retry of the run. A run
// through the TLS tunnel that needs more than 3 reruns fails with a clear critical error: it is
// never moved to an unencrypted connection.
//
// main() runs the whole run on the calling thread (an engine-queue thread); every report comes
// from it. stopEngine() and cancel() may be called from any thread: a stop wakes a retry wait at
// once, whenever it comes.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/EngineRunTimings.h"
#include "engine/NuberoCoreOperationErrorParserController.h"
#include "engine/NuberoCoreOperationOutputParserController.h"
#include "engine/NuberoCoreOperationProcessLib.h"
#include "engine/NuberoEngineProtocols.h"

class NuberoCoreOperationEngineOperation : public NuberoCoreOperationProcessLibProtocol,
                                           public NuberoCoreOperationOutputParserDelegate,
                                           public NuberoCoreOperationErrorParserDelegate {
 public:
  static constexpr std::int64_t kTunnelRetryLimit = 3;
  static constexpr const char* kTunnelFailureDescription =
      "Reason: Connection Failed. The encrypted connection to the server failed repeatedly; the transfer was "
      "stopped and not sent without encryption.";
  static constexpr const char* kLaunchFailureDescription = "Reason: The transfer engine could not be started.";

  // Whether the coordinator still holds the operation (user, operation type, profile); a
  // cancelled run sends its end notice only then. Until the coordinator registers its answer,
  // every operation counts as held.
  using OperationExistsCheck = std::function<bool(const std::string&, int, const std::string&)>;
  static void setOperationExistsCheck(OperationExistsCheck check);

  NuberoCoreOperationEngineOperation(std::int64_t engineNumber, std::vector<std::string> arguments);
  ~NuberoCoreOperationEngineOperation() override;

  // Set by the controller before the run is queued.
  std::int64_t engineNumber() const { return engineNumber_; }
  std::vector<std::string> engineArguments() const;
  void setManagerDelegate(NuberoEngineOperationManagerProtocol* d) { managerDelegate_ = d; }
  NuberoEngineOperationManagerProtocol* managerDelegate() const { return managerDelegate_; }
  void setEngineControllerDelegate(NuberoEngineControllerProtocol* d) { engineControllerDelegate_ = d; }
  void setShouldEngineRetry(bool v) { shouldEngineRetry_ = v; }
  void setTotalPerEngineRetryCount(std::int64_t v) { totalPerEngineRetryCount_ = v; }
  void setShouldSlowDownProgress(bool v) { shouldSlowDownProgress_ = v; }
  void setEngineOperationType(int v) { engineOperationType_ = v; }
  void setEngineOperationDetailedType(int v) { engineOperationDetailedType_ = v; }
  void setEnvironment(std::map<std::string, std::string> env) { environment_ = std::move(env); }
  void setErrorFilePath(std::string p) { errorFilePath_ = std::move(p); }
  void setOutputFilePath(std::string p) { outputFilePath_ = std::move(p); }
  void setInputFilePath(std::string p) { inputFilePath_ = std::move(p); }
  const std::string& inputFilePath() const { return inputFilePath_; }
  void setArgumentsFilePath(std::string p) { argumentsFilePath_ = std::move(p); }
  void setUserName(std::string v) { userName_ = std::move(v); }
  void setProfileName(std::string v) { profileName_ = std::move(v); }
  void setIsSSL(bool v) { isSSL_ = v; }
  // An account of the rsync protocol: a rerun keeps its port option (EngineRerunRules).
  void setRsyncProtocol(bool v) { rsyncProtocol_ = v; }
  void setNotifySpecialFailureState(bool v) { notifySpecialFailureState_ = v; }
  void setParserType(int v) { parserType_ = v; }  // 0 transfer output, 1 link output
  int parserType() const { return parserType_; }
  void setServerRoot(std::string v) { serverRoot_ = std::move(v); }
  void setAccountKind(long kind) { accountKind_ = kind; }
  // The server's name as the remote address holds it, and its address (reruns after a failed
  // name lookup).
  void setQarnServerIP(std::string v) { qarnServerIP_ = std::move(v); }
  void setServerIP(std::string v) { serverIP_ = std::move(v); }
  void setTimings(const EngineRunTimings& t) { timings_ = t; }
  void setEngineAccount(std::shared_ptr<EngineRunAccount> account) { taskEngineOperation_.setEngineAccount(std::move(account)); }

  // Queue side.
  void main();
  void cancel();
  bool isCancelled() const { return cancelled_.load(); }
  bool isExecuting() const { return executing_.load(); }
  // Run by the queue after main() has returned (the end notice).
  std::function<void()> takeCompletionBlock();
  void stopEngine();
  // Holds the engine process where it stands (a pause the engine cannot read from a file).
  void holdEngine(bool on) { taskEngineOperation_.hold(on); }

  // What the run has counted.
  std::int64_t engineRetryCount() const { return engineRetryCount_.load(); }
  std::shared_ptr<SharedStatsModel> engineStatsModel() const { return engineStatsModel_; }

  // Runner callbacks.
  void taskDidReceiveData(const std::string& text, NuberoCoreOperationProcessLib& runner) override;
  void taskDidReceiveError(const std::string& text, NuberoCoreOperationProcessLib& runner) override;
  void taskDidFinishedForEngine(NuberoCoreOperationProcessLib& runner) override;
  bool taskCancelledDuringExecution() override { return engineStopped_.load(); }

  // Parser callbacks and questions.
  int engineOperationType() const override { return engineOperationType_; }
  int engineOperationDetailedType() const override { return engineOperationDetailedType_; }
  std::string userName() const override { return userName_; }
  std::string profileName() const override { return profileName_; }
  long accountKind() const override;
  std::string serverRoot() const override { return serverRoot_; }
  std::vector<std::string>& skippingNonRegularFileList() override { return skippingNonRegularFileList_; }
  bool containsFileInBackupList(const std::string& path) const override;
  bool containsFileInSyncList(const std::string& path) const override;
  void parserDidReceiveProgressForFileData(const NuberoCoreOperationProgressReport& report) override;
  void errorParserDidReceiveErrorForFileData(const NuberoOperationErrorDataModel& record) override;
  long filePermissionError() const override { return filePermissionError_; }
  void setFilePermissionError(long count) override { filePermissionError_ = count; }
  bool notifySpecialFailureState() const override { return notifySpecialFailureState_; }
  void willSendToCollectLinkFailedDetails(const std::vector<platform::Value>& batch) override;
  void interactiveTrace(const std::string& line) const override;

 private:
  // RerunAsIs: again at once, on the same arguments.
  enum class RunEnd { Complete, Cancelled, Rerun, RerunAsIs };
  RunEnd afterEngineProcess();
  void resetArgumentsForRetryOperation();
  void resetParsersForRerun();
  void updateRetryErrorForFileData(const NuberoOperationErrorDataModel& record);
  void completeRun();
  void terminateEngineProcessing();
  void processSkippingNonRegularFileError();
  void readjustCounts();
  void writeTrace(const std::string& text) const;
  NuberoEngineRunDetails details() const;
  std::string operationName() const;

  const std::int64_t engineNumber_;
  mutable std::mutex argumentsMutex_;
  std::vector<std::string> engineArguments_;
  NuberoEngineOperationManagerProtocol* managerDelegate_ = nullptr;
  NuberoEngineControllerProtocol* engineControllerDelegate_ = nullptr;
  bool shouldEngineRetry_ = false;
  bool isEngineRetrying_ = false;
  std::atomic<std::int64_t> engineRetryCount_{0};
  std::int64_t totalPerEngineRetryCount_ = 0;
  bool shouldSlowDownProgress_ = false;
  int engineOperationType_ = 0;
  int engineOperationDetailedType_ = 0;
  std::map<std::string, std::string> environment_;
  std::string errorFilePath_;
  std::string outputFilePath_;
  std::string inputFilePath_;
  std::string argumentsFilePath_;
  std::string userName_;
  std::string profileName_;
  bool isSSL_ = false;
  bool rsyncProtocol_ = false;
  bool notifySpecialFailureState_ = false;
  long filePermissionError_ = 0;
  int parserType_ = 0;
  std::string serverRoot_;
  std::optional<long> accountKind_;
  std::string qarnServerIP_;
  std::string serverIP_;
  bool isEngineRetryingForServiceNotKnow_ = false;
  // The latest engine process failed only because a folder it had to make on the server was made
  // at the same moment by another run of the operation; such a rerun goes at once, once a run.
  bool isEngineRetryingForFolderRace_ = false;
  bool isEngineRetryingForOtherReason_ = false;
  bool folderRaceRerunDone_ = false;
  bool errorTextIsFolderRace_ = false;  // while the error parser reads such a text
  EngineRunTimings timings_;

  std::shared_ptr<SharedStatsModel> engineStatsModel_;
  std::map<std::string, std::uint64_t> engineBackupFileList_;
  std::map<std::string, std::uint64_t> engineSyncBackupFileList_;
  std::vector<std::string> engineSkippedFileList_;
  std::vector<std::string> engineFailureFileList_;
  std::set<std::string> engineErrorLogsFileList_;
  std::vector<std::string> updateRetainFailureFileList_;
  std::vector<std::string> skippingNonRegularFileList_;

  NuberoCoreOperationProcessLib taskEngineOperation_;
  NuberoCoreOperationOutputParserController parserController_;
  NuberoCoreOperationErrorParserController errorParserController_;

  std::atomic<bool> cancelled_{false};
  std::atomic<bool> executing_{false};
  std::atomic<bool> engineStopped_{false};
  std::mutex conditionMutex_;
  std::condition_variable condition_;
  std::mutex completionMutex_;
  std::function<void()> completionBlock_;
};
