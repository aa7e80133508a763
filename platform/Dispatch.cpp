#include "platform/Dispatch.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it
#include <vector>

#include <boost/asio.hpp>
#include <pthread.h>

namespace platform {

namespace {

// The pool, the main io_context and the global queue are never destroyed: pool threads may still
// be running blocks while static objects are torn down at exit, so nothing they touch may go away.
boost::asio::thread_pool& pool() {
  static boost::asio::thread_pool* p =
      new boost::asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
  return *p;
}

// The queues whose blocks the calling thread is running, innermost last. A block that syncs onto
// another queue keeps the outer one here: the thread still holds it, so a sync back onto the
// outer queue must run inline rather than wait for itself.
thread_local std::vector<const void*> currentQueues;

struct CurrentScope {
  explicit CurrentScope(const void* q) { currentQueues.push_back(q); }
  ~CurrentScope() { currentQueues.pop_back(); }
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;
};

bool inCurrent(const void* q) {
  return std::find(currentQueues.begin(), currentQueues.end(), q) != currentQueues.end();
}

// Runs one block as a block of queue `q`. A throwing block must not take down the thread that
// runs it, nor leave a queue marked as busy, so exceptions end here.
void runBlock(const void* q, const Task& task) {
  CurrentScope scope(q);
  try {
    if (task) task();
  } catch (...) {
  }
}

// Waits until `task` has run on another thread. When the task is dropped without running (its
// queue stopped), the broken promise wakes the waiter all the same.
Task withCompletion(Task task, std::future<void>& done) {
  auto promise = std::make_shared<std::promise<void>>();
  done = promise->get_future();
  return [promise, task = std::move(task)] {
    struct Signal {
      std::promise<void>& p;
      ~Signal() { p.set_value(); }
    } signal{*promise};
    task();
  };
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// SerialQueue
//
// A task list plus an owner flag. Whoever owns the queue (a drain job on the pool, or a thread in
// sync()) is the only one running its blocks. A sync() call puts a marker in the list; when the
// owner reaches it, ownership passes to the waiting thread, which runs its block itself and then
// hands the rest of the list back to the pool. A sync() caller that finds a drain job posted but
// not yet started by any pool thread takes its turn and runs the blocks ahead of its own, so a
// sync() never waits for a free pool thread.

struct SerialQueue::Impl : std::enable_shared_from_this<SerialQueue::Impl> {
  struct SyncTicket {
    bool granted = false;
    std::condition_variable cv;  // wakes just this waiter, not every thread waiting on the queue
  };
  struct Item {
    Task task;
    SyncTicket* ticket = nullptr;  // set for a sync() marker
  };

  explicit Impl(std::string l) : label(std::move(l)) {}

  std::string label;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Item> items;
  bool owned = false;         // someone runs the blocks, or a drain job is on its way
  bool drainPending = false;  // ownership lies with a posted drain job no thread has started
  uint64_t drainGeneration = 0;

  void postDrain() {
    drainPending = true;
    uint64_t generation = ++drainGeneration;
    boost::asio::post(pool(), [self = shared_from_this(), generation] { self->drain(generation); });
    notifyWaitersLocked();
  }

  // Waiting sync() callers may take over a pending drain job; each waits on its own ticket.
  void notifyWaitersLocked() {
    for (Item& item : items) {
      if (item.ticket) item.ticket->cv.notify_one();
    }
    changed.notify_all();
  }

  // Called with the lock held by the current owner when it gives the queue up.
  void releaseLocked() {
    if (items.empty()) {
      owned = false;
      changed.notify_all();
    } else if (items.front().ticket) {
      // The next in line is a waiting sync(): hand it the queue directly, without a pool hop.
      SyncTicket* next = items.front().ticket;
      items.pop_front();
      next->granted = true;
      next->cv.notify_one();
    } else {
      postDrain();
    }
  }

  // Runs blocks from the front as the owner, the lock held between blocks. True when the marker
  // `mine` is reached (the caller goes on to run its block); false when ownership went to another
  // sync() caller, to a new drain job after `limit` blocks, or the list ran empty.
  bool runAsOwner(std::unique_lock<std::mutex>& lock, SyncTicket* mine, int limit) {
    for (int n = 0;; ++n) {
      if (items.empty()) {
        owned = false;
        changed.notify_all();
        return false;
      }
      if (n >= limit) {
        postDrain();
        return false;
      }
      Item item = std::move(items.front());
      items.pop_front();
      if (item.ticket) {
        if (item.ticket == mine) return true;
        item.ticket->granted = true;
        item.ticket->cv.notify_one();
        return false;
      }
      lock.unlock();
      runBlock(this, item.task);
      item.task = nullptr;  // whatever the block captured goes before the next one starts
      lock.lock();
    }
  }

  // Takes over the turn of a drain job that has not started; it will find it is not wanted.
  void stealDrainLocked() { drainPending = false; }

  void drain(uint64_t generation) {
    std::unique_lock lock(mutex);
    if (!drainPending || generation != drainGeneration) return;
    drainPending = false;
    // A bounded batch, then back to the end of the pool's line, so a busy queue cannot hold a
    // pool thread against all the others.
    runAsOwner(lock, nullptr, 64);
  }

  void async(Task task) {
    std::lock_guard lock(mutex);
    items.push_back({std::move(task), nullptr});
    if (!owned) {
      owned = true;
      postDrain();
    }
  }

  void sync(const Task& task) {
    if (inCurrent(this)) {
      runBlock(this, task);
      return;
    }
    std::unique_lock lock(mutex);
    if (!owned) {
      owned = true;
    } else {
      SyncTicket ticket;
      items.push_back({nullptr, &ticket});
      for (;;) {
        ticket.cv.wait(lock, [&] { return ticket.granted || drainPending; });
        if (ticket.granted) break;
        stealDrainLocked();
        if (runAsOwner(lock, &ticket, std::numeric_limits<int>::max())) break;
      }
    }
    lock.unlock();
    runBlock(this, task);
    lock.lock();
    releaseLocked();
  }

  // Until every queued block has run (helping out as sync() does).
  void waitIdle() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return (!owned && items.empty()) || drainPending; });
      if (!owned && items.empty()) return;
      stealDrainLocked();
      runAsOwner(lock, nullptr, std::numeric_limits<int>::max());
    }
  }
};

SerialQueue::SerialQueue(std::string label) : impl_(std::make_shared<Impl>(std::move(label))) {}

SerialQueue::~SerialQueue() {
  // From inside one of its own blocks the queue cannot wait for itself; the drain job keeps the
  // state alive and finishes the list.
  if (!inCurrent(impl_.get())) impl_->waitIdle();
}

void SerialQueue::async(Task task) { impl_->async(std::move(task)); }
void SerialQueue::sync(Task task) { impl_->sync(task); }
bool SerialQueue::isCurrent() const { return inCurrent(impl_.get()); }
const std::string& SerialQueue::label() const { return impl_->label; }

// ---------------------------------------------------------------------------------------------
// ThreadQueue: one thread of its own running a block loop.

struct ThreadQueue::Impl : std::enable_shared_from_this<ThreadQueue::Impl> {
  explicit Impl(std::string l) : label(std::move(l)) {}

  std::string label;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Task> items;
  bool stopping = false;  // no more blocks run
  bool finishing = false;  // run what is queued, then end
  std::jthread thread;
  std::thread::id threadId;
  std::mutex joinMutex;  // stop() and the destructor may race to join

  void start() {
    thread = std::jthread([self = shared_from_this()] { self->loop(); });
    std::lock_guard lock(mutex);
    threadId = thread.get_id();
  }

  void loop() {
    ::pthread_setname_np(::pthread_self(), label.substr(0, 15).c_str());  // the kernel's limit
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stopping || finishing || !items.empty(); });
      if (stopping || (finishing && items.empty())) break;
      Task task = std::move(items.front());
      items.pop_front();
      lock.unlock();
      runBlock(this, task);
      task = nullptr;
      lock.lock();
    }
    std::deque<Task> dropped;
    dropped.swap(items);
    lock.unlock();
    // dropped blocks (and the sync() waiters they carry) are released here, off the lock
  }

  bool async(Task task) {
    std::lock_guard lock(mutex);
    if (stopping || finishing) return false;
    items.push_back(std::move(task));
    changed.notify_one();
    return true;
  }

  bool onOwnThread() {
    std::lock_guard lock(mutex);
    return std::this_thread::get_id() == threadId;
  }

  // Ends the loop: `drainFirst` lets it run what is queued. Joins unless called on the loop's
  // own thread, which then ends after the block it is running.
  void end(bool drainFirst) {
    std::deque<Task> dropped;
    {
      std::lock_guard lock(mutex);
      if (drainFirst) {
        finishing = true;
      } else {
        stopping = true;
        dropped.swap(items);
      }
      changed.notify_all();
    }
    dropped.clear();
    std::lock_guard joinLock(joinMutex);
    if (!thread.joinable()) return;
    if (std::this_thread::get_id() == thread.get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
};

ThreadQueue::ThreadQueue(std::string label) : impl_(std::make_shared<Impl>(std::move(label))) {
  impl_->start();
}

ThreadQueue::~ThreadQueue() { impl_->end(true); }

void ThreadQueue::async(Task task) { impl_->async(std::move(task)); }

// Runs on the queue's thread and waits. After stop() the block is not run and sync() returns.
void ThreadQueue::sync(Task task) {
  if (inCurrent(impl_.get()) || impl_->onOwnThread()) {
    runBlock(impl_.get(), task);
    return;
  }
  std::future<void> done;
  if (impl_->async(withCompletion(std::move(task), done))) done.wait();
}

bool ThreadQueue::isCurrent() const { return inCurrent(impl_.get()); }
const std::string& ThreadQueue::label() const { return impl_->label; }
void ThreadQueue::stop() { impl_->end(false); }

// ---------------------------------------------------------------------------------------------
// Main queue: a process-wide io_context run by runMainLoop() on the main thread.

namespace {

struct MainLoop {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
};

MainLoop& mainLoop() {
  static MainLoop* loop = new MainLoop;  // never destroyed, like the pool
  return *loop;
}

// Depth of runMainLoop()/runMainLoopFor() on this thread.
thread_local int mainLoopDepth = 0;

struct MainLoopScope {
  MainLoopScope() { ++mainLoopDepth; }
  ~MainLoopScope() { --mainLoopDepth; }
};

class MainQueue final : public Queue {
 public:
  void async(Task task) override {
    boost::asio::post(mainLoop().io, [this, task = std::move(task)] { runBlock(this, task); });
  }
  // Waits until the main loop has run the block. Nobody running the main loop means waiting for
  // ever: callers off the main thread need a running main loop.
  void sync(Task task) override {
    if (isCurrent()) {
      runBlock(this, task);
      return;
    }
    std::future<void> done;
    async(withCompletion(std::move(task), done));
    done.wait();
  }
  bool isCurrent() const override { return mainLoopDepth > 0 || inCurrent(this); }
  const std::string& label() const override { return label_; }

 private:
  std::string label_ = "main";
};

class GlobalQueue final : public Queue {
 public:
  void async(Task task) override {
    boost::asio::post(pool(), [this, task = std::move(task)] { runBlock(this, task); });
  }
  void sync(Task task) override { runBlock(this, task); }
  bool isCurrent() const override { return inCurrent(this); }
  const std::string& label() const override { return label_; }

 private:
  std::string label_ = "global";
};

}  // namespace

Queue& mainQueue() {
  static MainQueue* q = new MainQueue;
  return *q;
}

Queue& globalQueue() {
  static GlobalQueue* q = new GlobalQueue;
  return *q;
}

boost::asio::io_context& mainIoContext() { return mainLoop().io; }
boost::asio::thread_pool& threadPool() { return pool(); }

void runMainLoop() {
  MainLoop& loop = mainLoop();
  MainLoopScope scope;
  loop.io.restart();
  loop.io.run();
}

void stopMainLoop() {
  // Posted, so that a stop asked for before the loop runs is not lost.
  boost::asio::post(mainLoop().io, [] { mainLoop().io.stop(); });
}

void runMainLoopFor(Duration d) {
  MainLoop& loop = mainLoop();
  MainLoopScope scope;
  loop.io.restart();
  loop.io.run_for(d);
}

// ---------------------------------------------------------------------------------------------
// Timers: a steady_timer on the pool; each firing delivers the task onto the target queue.

namespace {

class AsioTimer final : public Timer, public std::enable_shared_from_this<AsioTimer> {
 public:
  AsioTimer(Queue& queue, Duration interval, Task task)
      : queue_(queue),
        interval_(interval > Duration::zero() ? interval : Duration::zero()),
        task_(std::make_shared<Task>(std::move(task))),
        timer_(pool()) {}

  void arm(Duration delay) {
    std::lock_guard lock(mutex_);
    next_ = std::chrono::steady_clock::now() + std::max(delay, Duration::zero());
    armLocked();
  }

  void cancel() override {
    cancelled_ = true;
    std::lock_guard lock(mutex_);
    timer_.cancel();
  }

  bool isValid() const override { return !cancelled_ && !fired_; }

 private:
  // The pending wait holds the timer: an armed timer lives until it is cancelled or a one-shot
  // has fired, whether or not anyone keeps its handle.
  void armLocked() {
    timer_.expires_at(next_);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->fire(ec); });
  }

  void fire(const boost::system::error_code& ec) {
    if (ec || cancelled_) return;
    queue_.async([self = shared_from_this()] { self->deliver(); });
    if (interval_ == Duration::zero()) return;
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    // The next firing is counted from the scheduled time, not from now, so delays do not add
    // up; firings missed while the pool was busy are skipped rather than bunched.
    next_ += interval_;
    auto now = std::chrono::steady_clock::now();
    if (next_ <= now) next_ += ((now - next_) / interval_ + 1) * interval_;
    armLocked();
  }

  void deliver() {
    if (cancelled_) return;
    if (interval_ == Duration::zero()) fired_ = true;
    if (*task_) (*task_)();
  }

  Queue& queue_;
  const Duration interval_;
  std::shared_ptr<Task> task_;
  std::mutex mutex_;  // steady_timer itself is not safe across threads
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::time_point next_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> fired_{false};
};

}  // namespace

std::shared_ptr<Timer> Timer::start(Queue& queue, Duration delay, Duration interval, Task task) {
  auto timer = std::make_shared<AsioTimer>(queue, interval, std::move(task));
  timer->arm(delay);
  return timer;
}

void after(Duration delay, Queue& queue, Task task) {
  Timer::start(queue, delay, Duration::zero(), std::move(task));
}

}  // namespace platform
