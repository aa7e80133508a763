#pragma once
// Runs the link engines of a dedup online backup: one link run per link piece, at most
// numberOfEngines (2) at once on a queue of its own, beside the backup runs. Its runs report
// their per-file results straight to the operation manager; their end and retry notices are
// forwarded unchanged to the engines controller, which counts them, starts the next piece and
// decides completion.
//
// startLinkProcessForInputFile runs on the engines controller's creation queue; the notices come
// from the link runs' threads. The counters are atomic.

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

class NuberoLinkEngineOperationControllerProtocol {
 public:
  virtual ~NuberoLinkEngineOperationControllerProtocol() = default;
  virtual void didCompleteLinkEngineTaskWithEngineNumber(const NuberoEngineEndNotice&) {}
  virtual void linkEngineDidReceiveRetryWithEngineNumber(const NuberoEngineRetryNotice&) {}
};

class NuberoLinkOperationHandler : public NuberoEngineControllerProtocol {
 public:
  NuberoLinkOperationHandler();
  ~NuberoLinkOperationHandler() override;

  void setDelegate(NuberoEngineControllerOperationManagerProtocol* d) { delegate_ = d; }
  NuberoEngineControllerOperationManagerProtocol* delegate() const { return delegate_.load(); }
  void setLinkEngineDelegate(NuberoLinkEngineOperationControllerProtocol* d) { linkEngineDelegate_ = d; }
  NuberoLinkEngineOperationControllerProtocol* linkEngineDelegate() const { return linkEngineDelegate_.load(); }
  void setNumberOfEngines(std::int64_t n) { numberOfEngines_ = n; }
  std::int64_t numberOfEngines() const { return numberOfEngines_; }
  void setEngineArguments(std::map<std::string, std::string> args);
  void setTimings(const EngineRunTimings& t) { timings_ = t; }
  // The link folder, without a trailing "/"; initializeLinkOperation computes it.
  void setPathForOperationFolder(std::string path);
  std::string pathForOperationFolder() const;

  // Needs delegate and numberOfEngines set first.
  void initializeLinkOperation();
  void startLinkProcessForInputFile(std::int64_t n);
  std::vector<std::string> getLinkProcessArguments(std::int64_t n) const;
  std::string inputFilePath(std::int64_t n) const;
  std::string outputFilePath(std::int64_t n) const;
  std::string errorFilePath(std::int64_t n) const;

  void didCompleteEngineTaskWithEngineNumber(const NuberoEngineEndNotice& notice) override;
  void engineDidReceiveRetryWithEngineNumber(const NuberoEngineRetryNotice& notice) override;
  void totalOutputFileFromEngine(std::uint64_t count) override { totalFilesOutputFromEngine_ += count; }

  void killEngineOperations();
  void cancelEngineOperations() { killEngineOperations(); }
  // Stops every run and waits for the queue's threads (the engines controller's end).
  void shutdown() { linkOperationsQueue_.shutdown(); }

  EngineOperationQueue& linkOperationsQueue() { return linkOperationsQueue_; }
  std::uint64_t totalFilesOutputFromEngine() const { return totalFilesOutputFromEngine_; }
  std::int64_t currentEnginefileIndex() const { return currentEnginefileIndex_; }
  std::atomic<std::int64_t>& numberOfEnginesCompletedProcessing() { return numberOfEnginesCompletedProcessing_; }
  std::int64_t numberOfEnginesLaunched() const { return numberOfEnginesLaunched_; }

 private:
  mutable std::mutex mutex_;
  std::string pathForOperationFolder_;
  std::map<std::string, std::string> engineArguments_;
  std::atomic<NuberoEngineControllerOperationManagerProtocol*> delegate_{nullptr};
  std::atomic<NuberoLinkEngineOperationControllerProtocol*> linkEngineDelegate_{nullptr};
  EngineRunTimings timings_;
  std::atomic<std::uint64_t> totalFilesOutputFromEngine_{0};
  std::int64_t numberOfEngines_ = 0;
  std::atomic<std::int64_t> currentEnginefileIndex_{0};
  std::atomic<std::int64_t> numberOfEnginesCompletedProcessing_{0};
  std::atomic<std::int64_t> numberOfEnginesLaunched_{0};
  EngineOperationQueue linkOperationsQueue_{"linkOperationsQueue"};
};
