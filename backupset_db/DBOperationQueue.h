#pragma once
// An operation queue of width 1 with cancellation: operations run one at a time on the queue's
// own thread, in the order added. Cancelling an operation that has not started means it never
// runs; its waiters are released at once. A running operation is only marked cancelled.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class DBOperation {
 public:
  bool isCancelled() const;
  bool isExecuting() const;
  // Finished running, or cancelled before it started.
  bool isFinished() const;
  // It ran to its end and was not cancelled meanwhile.
  bool didComplete() const;
  void cancel();
  // Blocks until isFinished().
  void waitUntilFinished();
  // Waits until the operation has run or was cancelled before it started; true when it ran to
  // its end uncancelled. A cancelled operation that is still running is waited for (its work may
  // refer to the caller's data) and then reported as not completed.
  bool waitUntilDone();

 private:
  friend class DBOperationQueue;
  explicit DBOperation(std::function<void()> work) : work_(std::move(work)) {}
  enum class State { Pending, Executing, Finished };

  std::function<void()> work_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  State state_ = State::Pending;
  bool cancelled_ = false;
  bool ran_ = false;
};

class DBOperationQueue {
 public:
  explicit DBOperationQueue(std::string name);
  // Cancels what has not started; the queue's thread ends after the running operation. Owners
  // call shutdown() first to wait for that.
  ~DBOperationQueue();
  DBOperationQueue(const DBOperationQueue&) = delete;
  DBOperationQueue& operator=(const DBOperationQueue&) = delete;

  std::shared_ptr<DBOperation> addOperation(std::function<void()> work);
  void cancelAllOperations();
  // Cancels what has not started and waits for the running operation to end (unless called from
  // that operation). No operation runs afterwards.
  void shutdown();
  std::size_t operationCount() const;
  // True on the queue's thread.
  bool isCurrent() const;
  const std::string& name() const { return name_; }

 private:
  struct Impl {
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::shared_ptr<DBOperation>> pending;
    std::shared_ptr<DBOperation> current;
    bool stopping = false;
  };
  static void run(const std::shared_ptr<Impl>& impl);

  std::string name_;
  std::shared_ptr<Impl> impl_;
  std::thread thread_;
};
