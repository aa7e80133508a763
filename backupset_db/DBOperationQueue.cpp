/*
 * Runs queued work one item at a time on a single thread, with cancelling and waiting.
 * addOperation appends to pending and wakes run, which makes the item current, executes it, marks
 * it finished and wakes its waiters. The queue's mutex guards the list and the stop flag, while
 * each operation's own mutex guards its state. Work runs with neither held, so it may add or
 * cancel operations itself.
 */
#include "backupset_db/DBOperationQueue.h"

bool DBOperation::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool DBOperation::isExecuting() const {
  std::lock_guard lock(mutex_);
  return state_ == State::Executing;
}

bool DBOperation::isFinished() const {
  std::lock_guard lock(mutex_);
  return state_ == State::Finished;
}

bool DBOperation::didComplete() const {
  std::lock_guard lock(mutex_);
  return state_ == State::Finished && ran_ && !cancelled_;
}

void DBOperation::cancel() {
  std::lock_guard lock(mutex_);
  if (state_ == State::Finished) return;
  cancelled_ = true;
  // A pending operation is finished on the spot, which frees its waiters. One that is executing
  // keeps its state until run has seen its work return.
  if (state_ == State::Pending) {
    state_ = State::Finished;
    cv_.notify_all();
  }
}

void DBOperation::waitUntilFinished() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return state_ == State::Finished; });
}

bool DBOperation::waitUntilDone() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return state_ == State::Finished; });
  return ran_ && !cancelled_;
}

DBOperationQueue::DBOperationQueue(std::string name) : name_(std::move(name)), impl_(std::make_shared<Impl>()) {
  thread_ = std::thread([impl = impl_] { run(impl); });
}

DBOperationQueue::~DBOperationQueue() {
  cancelAllOperations();
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  // A waiter may drop the last reference while an operation still runs: the thread owns the
  // shared state and ends by itself.
  if (thread_.joinable()) thread_.detach();
}

void DBOperationQueue::shutdown() {
  cancelAllOperations();
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  if (!thread_.joinable()) return;
  // Called from an operation of this queue, a join would have the thread wait for itself.
  if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  else thread_.join();
}

std::shared_ptr<DBOperation> DBOperationQueue::addOperation(std::function<void()> work) {
  std::shared_ptr<DBOperation> op(new DBOperation(std::move(work)));
  {
    std::lock_guard lock(impl_->mutex);
    // A refused operation is handed back already cancelled, so waiting on it returns at once.
    if (impl_->stopping) {
      op->cancel();
      return op;
    }
    impl_->pending.push_back(op);
  }
  impl_->cv.notify_all();
  return op;
}

void DBOperationQueue::cancelAllOperations() {
  std::deque<std::shared_ptr<DBOperation>> dropped;
  std::shared_ptr<DBOperation> running;
  {
    std::lock_guard lock(impl_->mutex);
    dropped.swap(impl_->pending);
    running = impl_->current;
  }
  for (auto& op : dropped) op->cancel();
  if (running) running->cancel();
}

std::size_t DBOperationQueue::operationCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pending.size() + (impl_->current ? 1 : 0);
}

bool DBOperationQueue::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

void DBOperationQueue::run(const std::shared_ptr<Impl>& impl) {
  for (;;) {
    std::shared_ptr<DBOperation> op;
    {
      std::unique_lock lock(impl->mutex);
      impl->cv.wait(lock, [&] { return impl->stopping || !impl->pending.empty(); });
      // Stopping alone does not end the loop: whatever is still in the list is taken first.
      if (impl->pending.empty()) return;
      op = impl->pending.front();
      impl->pending.pop_front();
      impl->current = op;
    }
    bool start = false;
    {
      std::lock_guard lock(op->mutex_);
      // The operation may have been cancelled after it left the list; then it is skipped.
      if (op->state_ == DBOperation::State::Pending && !op->cancelled_) {
        op->state_ = DBOperation::State::Executing;
        start = true;
      }
    }
    if (start) {
      try {
        op->work_();
      } catch (...) {
        // Work never lets an exception out; should one escape, the queue keeps running.
      }
      std::lock_guard lock(op->mutex_);
      op->ran_ = true;
      op->state_ = DBOperation::State::Finished;
      // Destroys the captures before the lock is released, so they are gone when a waiter returns.
      op->work_ = nullptr;
      op->cv_.notify_all();
    }
    std::lock_guard lock(impl->mutex);
    impl->current.reset();
  }
}
