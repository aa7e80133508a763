#include "engine/EngineOperationQueue.h"

#include <algorithm>

#include "engine/NuberoCoreOperationEngineOperation.h"

EngineOperationQueue::EngineOperationQueue(std::string label) : label_(std::move(label)) {}

EngineOperationQueue::~EngineOperationQueue() { shutdown(); }

void EngineOperationQueue::setMaxConcurrentOperationCount(std::size_t n) {
  std::lock_guard lock(mutex_);
  width_ = std::max<std::size_t>(n, 1);
}

std::size_t EngineOperationQueue::maxConcurrentOperationCount() const {
  std::lock_guard lock(mutex_);
  return width_;
}

void EngineOperationQueue::addOperation(std::shared_ptr<NuberoCoreOperationEngineOperation> op) {
  if (!op) return;
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  all_.push_back(op);
  pending_.push_back(std::move(op));
  // One thread per slot, made when a slot is first needed.
  if (threads_.size() < width_ && threads_.size() < busy_ + pending_.size()) threads_.emplace_back([this] { worker(); });
  wake_.notify_one();
}

std::size_t EngineOperationQueue::operationCount() const {
  std::lock_guard lock(mutex_);
  return all_.size();
}

std::vector<std::shared_ptr<NuberoCoreOperationEngineOperation>> EngineOperationQueue::operations() const {
  std::lock_guard lock(mutex_);
  return all_;
}

void EngineOperationQueue::cancelAllOperations() {
  for (const auto& op : operations()) op->cancel();
}

void EngineOperationQueue::waitUntilAllOperationsAreFinished() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return all_.empty(); });
}

void EngineOperationQueue::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const auto& op : all_) {
      op->stopEngine();
      op->cancel();
    }
    wake_.notify_all();
    threads.swap(threads_);
  }
  for (std::thread& t : threads)
    if (t.joinable()) t.join();
}

void EngineOperationQueue::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;  // stopping, nothing left
    std::shared_ptr<NuberoCoreOperationEngineOperation> op = std::move(pending_.front());
    pending_.pop_front();
    ++busy_;
    lock.unlock();
    op->main();
    std::function<void()> completion = op->takeCompletionBlock();
    lock.lock();
    --busy_;
    std::erase(all_, op);
    lock.unlock();
    if (completion) completion();
    op.reset();
    lock.lock();
    idle_.notify_all();
  }
}
