#pragma once
// The operation queue of engine runs: at most maxConcurrentOperationCount runs execute at once,
// each on a thread of the queue for its whole life (reruns and retry waits included), in the
// order they were added. A run stays counted in operationCount() until its main() has returned;
// then it leaves the queue and its completion block runs on the same thread.
//
// Thread-safe. A cancelled run that has not started yet still has main() called (it then ends as
// a cancelled run at once). The destructor cancels and stops every run and waits for the threads.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class NuberoCoreOperationEngineOperation;

class EngineOperationQueue {
 public:
  explicit EngineOperationQueue(std::string label);
  ~EngineOperationQueue();
  EngineOperationQueue(const EngineOperationQueue&) = delete;
  EngineOperationQueue& operator=(const EngineOperationQueue&) = delete;

  void setMaxConcurrentOperationCount(std::size_t n);
  std::size_t maxConcurrentOperationCount() const;
  void addOperation(std::shared_ptr<NuberoCoreOperationEngineOperation> op);
  // Queued and executing runs.
  std::size_t operationCount() const;
  std::vector<std::shared_ptr<NuberoCoreOperationEngineOperation>> operations() const;
  void cancelAllOperations();
  // Blocks until no run is left (never from a run's own thread).
  void waitUntilAllOperationsAreFinished();
  // Stops and cancels every run, then waits for the threads; no run is accepted afterwards.
  void shutdown();

 private:
  void worker();

  const std::string label_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::size_t width_ = 1;
  std::size_t busy_ = 0;
  bool stopping_ = false;
  std::deque<std::shared_ptr<NuberoCoreOperationEngineOperation>> pending_;
  std::vector<std::shared_ptr<NuberoCoreOperationEngineOperation>> all_;
  std::vector<std::thread> threads_;
};
