#pragma once
// Queues and timers over one Boost.Asio thread pool.
//
//  - mainQueue(): the program's main event loop (runMainLoop() on the main thread).
//  - SerialQueue: blocks run one at a time in the order given. sync() runs its block on the
//    calling thread once every block queued before it has run (so sync never needs a free pool
//    thread); sync() from inside the same queue runs the block inline.
//  - globalQueue(): concurrent; blocks run on pool threads.
//  - ThreadQueue: a serial queue with a thread of its own (a "thread with its own run loop").
//  - Timer: one-shot or repeating, delivering onto a queue; cancel() stops further firings.
// An exception thrown by a block ends with that block: it is dropped and the queue goes on.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace platform {

using Task = std::function<void()>;
using Duration = std::chrono::steady_clock::duration;

class Queue {
 public:
  virtual ~Queue() = default;
  virtual void async(Task task) = 0;
  virtual void sync(Task task) = 0;
  // True when the calling thread is running a block of this queue.
  virtual bool isCurrent() const = 0;
  virtual const std::string& label() const = 0;
};

class SerialQueue : public Queue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue() override;  // waits for queued blocks to finish
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;
  void async(Task task) override;
  void sync(Task task) override;
  bool isCurrent() const override;
  const std::string& label() const override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

class ThreadQueue : public Queue {
 public:
  explicit ThreadQueue(std::string label);
  ~ThreadQueue() override;  // stops the thread after the queued blocks
  ThreadQueue(const ThreadQueue&) = delete;
  ThreadQueue& operator=(const ThreadQueue&) = delete;
  void async(Task task) override;
  // Runs the block on the queue's thread and waits (inline when called there). After stop() the
  // block is dropped and sync() returns at once.
  void sync(Task task) override;
  bool isCurrent() const override;
  const std::string& label() const override;
  void stop();  // no further blocks run (queued ones are dropped); idempotent

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// mainQueue().sync() from a thread other than the main loop's waits until the main loop runs the
// block: with no main loop running it waits for ever.
Queue& mainQueue();
// Concurrent: async() blocks run on pool threads; sync() runs the block on the calling thread.
Queue& globalQueue();

// The io_context behind mainQueue() and the pool behind the other queues and the timers, for
// Asio objects (sockets, signal sets) whose handlers belong there.
boost::asio::io_context& mainIoContext();
boost::asio::thread_pool& threadPool();

// Runs the main event loop on the calling thread until stopMainLoop().
void runMainLoop();
// Ends runMainLoop() after the blocks queued before it; asked before the loop runs, it ends the
// next run.
void stopMainLoop();
// Runs queued main-loop work for at most `d` (tests drive the main loop with this).
void runMainLoopFor(Duration d);

// An armed timer keeps itself alive: dropping the handle does not stop it, cancel() does. The
// target queue must outlive the timer (cancel it before destroying its queue).
class Timer {
 public:
  // interval == 0 makes a one-shot timer.
  static std::shared_ptr<Timer> start(Queue& queue, Duration delay, Duration interval, Task task);
  static std::shared_ptr<Timer> oneShot(Queue& queue, Duration delay, Task task) {
    return start(queue, delay, Duration::zero(), std::move(task));
  }
  static std::shared_ptr<Timer> repeating(Queue& queue, Duration interval, Task task) {
    return start(queue, interval, interval, std::move(task));
  }
  virtual ~Timer() = default;
  // No firing starts after cancel() returns; one already running on its queue finishes.
  virtual void cancel() = 0;
  virtual bool isValid() const = 0;  // false once cancelled or a one-shot has fired
};

// Runs `task` on `queue` after `delay` (the "a few seconds later" of the callers).
void after(Duration delay, Queue& queue, Task task);
inline void after(Duration delay, Task task) { after(delay, mainQueue(), std::move(task)); }

}  // namespace platform
