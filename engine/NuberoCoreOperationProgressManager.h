#pragma once
// Turns the per-file reports of all engine runs of one operation into the operation's progress:
// bytes done per engine, cumulative size and percentage, elapsed and estimated time, completed and
// remaining file counts, and the "progressData" dictionary of the "operationProgress" message.
//
// Shows measured values only: the engine's own speed text, an estimate extrapolated from the bytes
// done so far, and "--:--:--" while no estimate can be made.
//
// Not thread-safe by itself: the operation manager calls every operation under its own lock. The
// progress model it holds is the reporting run's own and is read through its atomic accessors.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/NuberoCoreOperationProgressModel.h"
#include "logging/OperationReportInputs.h"
#include "platform/Value.h"

class NuberoCoreOperationProgressManager {
 public:
  static constexpr const char* kUnknownTime = "--:--:--";

  NuberoCoreOperationProgressManager();

  void setOperationStartTime(platform::Date start) { operationStartTime_ = start; }
  platform::Date operationStartTime() const { return operationStartTime_; }
  void setTimeElapsedSeconds(double s) { timeElapsedSeconds_ = s; }
  double timeElapsedSeconds() const { return timeElapsedSeconds_; }
  void setUserNameForDedup(std::string user) { userName_ = std::move(user); }
  // The account kind of a user; by default the registry's typeOfUser. Asked once per user name
  // for the operation: a report comes for every file, and an account the registry knows nothing
  // of yet is looked up in the login records each time it is asked.
  void setAccountKindLookup(std::function<long(const std::string&)> lookup) {
    accountKind_ = std::move(lookup);
    knownKind_.reset();
  }

  // One progress report of an engine run: its model (kept, not copied) and the operation's counts.
  void showProgressDetailsForBackedUpData(std::shared_ptr<NuberoCoreOperationProgressModel> model,
                                          const NuberoCoreOperationStatsModel& stats, long engineNumber);
  // An engine run has finished; its bytes are already in the finished-runs total.
  void removeBytesTransferredDetailsforEngine(std::int64_t engineNumber);
  void setCumulativePreviousSessionTransferredSize(double bytes) { cumulativePreviousSessionTransferredSize_ = bytes; }
  double cumulativePreviousSessionTransferredSize() const { return cumulativePreviousSessionTransferredSize_; }

  // The progress dictionary, or none while the current model names no file. Every value is a copy.
  std::optional<platform::Value> progressDetailsForOperation() const;
  // The current file is one a sync check found already backed up.
  void setProgressDetailsForfileName(const std::string& path, double size);

  std::shared_ptr<NuberoCoreOperationProgressModel> progressModel() const { return progressModel_; }
  const NuberoCoreOperationStatsModel& statsModel() const { return statsModel_; }
  std::uint64_t totalSize() const { return totalSize_; }
  double cumulativeTransferredSize() const { return cumulativeTransferredSize_; }
  double cumulativePercentage() const { return cumulativePercentage_; }
  const std::string& elapsedtime() const { return elapsedtime_; }
  const std::string& estimatedTimeString() const { return estimatedTimeString_; }
  const std::string& completedFileCount() const { return completedFileCount_; }
  const std::string& remainingFileCount() const { return remainingFileCount_; }
  const std::map<std::string, double>& totalBytesTransferredDict() const { return totalBytesTransferredDict_; }

 private:
  void updateBytesTransferredDetailsforEngine(long engineNumber);
  void calculatePercentageCompeltion();
  void calculatedEstimatedAndElapsedTimeForBackup();
  void calculateCompletedRemainingFileCounts();

  std::shared_ptr<NuberoCoreOperationProgressModel> progressModel_;
  NuberoCoreOperationStatsModel statsModel_;
  platform::Date operationStartTime_{};
  double timeElapsedSeconds_ = 0;
  std::string elapsedtime_;
  std::string estimatedTimeString_;
  std::string completedFileCount_;
  std::string remainingFileCount_;
  double cumulativeTransferredSize_ = 0;
  double cumulativePreviousSessionTransferredSize_ = 0;
  double cumulativePercentage_ = 0;
  std::uint64_t totalSize_ = 0;
  std::map<std::string, double> totalBytesTransferredDict_;  // engine number as text -> highest bytes
  std::string userName_;
  std::function<long(const std::string&)> accountKind_;
  std::optional<std::pair<std::string, long>> knownKind_;  // user name -> the kind it was given
};
