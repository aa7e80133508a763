/*
 * Checks the serial, thread, global and main queues and the timers with real threads and the real
 * clock. Blocks record what they saw in the test's own locals, captured by reference, so a test
 * has to wait for its blocks before it reads those locals or lets them go. It waits with an empty
 * sync() as a barrier, with a bounded poll, or through a queue's destructor. Main-queue work runs
 * only while the test's thread drives the loop. Fixed sleeps outside the polling helper give a
 * timer the chance to fire once too often.
 */
#include <gtest/gtest.h>
#include "platform/Dispatch.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using platform::Duration;

namespace {

// Waits (bounded, so a fault fails instead of hanging) until `done` holds.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The condition is asked before the clock, so one that already holds succeeds even past the
  // limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Drives the main loop until `done` holds (bounded).
bool mainLoopUntil(const std::function<bool()>& done, int rounds = 2000) {
  // 2000 rounds of at most 10 ms bound the wait to about 20 seconds. The condition is asked
  // between rounds, on the thread that drives the loop.
  for (int i = 0; i < rounds && !done(); ++i) platform::runMainLoopFor(10ms);
  // Asked once more, because the last round may have been the one that met it.
  return done();
}

// Counts blocks running at once; any overlap is remembered.
struct OverlapProbe {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  void enter() {
    // fetch_add() returns the count before the addition: a block entering alone gets 0, one
    // entering while another is inside gets 1 or more. The flag is never cleared, so a single
    // overlap is enough to fail the test.
    if (inside.fetch_add(1) != 0) overlapped = true;
  }
  void leave() { inside.fetch_sub(1); }
};

}  // namespace

TEST(DispatchSerialQueue, KeepsEachProducersOrderAndNeverOverlaps) {
  platform::SerialQueue q("test.serial");
  constexpr int kProducers = 8, kEach = 2000;
  std::vector<std::vector<int>> seen(kProducers);  // touched only by blocks of q
  OverlapProbe probe;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        q.async([&, p, i] {
          probe.enter();
          seen[p].push_back(i);
          probe.leave();
        });
      }
    });
  }
  // Once the producers are joined, all 8 * 2000 = 16000 blocks are queued, so the empty sync()
  // below comes after every one of them and `seen` can be read here without a lock.
  for (auto& t : producers) t.join();
  q.sync([] {});
  EXPECT_FALSE(probe.overlapped);
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(seen[p].size(), size_t(kEach));
    // Only the order within one producer is checked; how the producers interleave is left open.
    EXPECT_TRUE(std::is_sorted(seen[p].begin(), seen[p].end())) << "producer " << p;
  }
}

TEST(DispatchSerialQueue, SyncRunsOnCallerAfterEarlierBlocks) {
  platform::SerialQueue q("test.sync");
  std::vector<int> order;
  for (int i = 0; i < 100; ++i) q.async([&, i] { order.push_back(i); });
  std::thread::id ranOn;
  q.sync([&] {
    order.push_back(100);
    ranOn = std::this_thread::get_id();
  });
  // A serial queue runs a sync() block on the calling thread, even though the 100 blocks before it
  // were queued with async().
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  ASSERT_EQ(order.size(), 101u);
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(order[i], i);
  // Blocks queued after the sync still run on their own.
  std::atomic<int> later{0};
  q.async([&] { later = 1; });
  EXPECT_TRUE(eventually([&] { return later == 1; }));
}

TEST(DispatchSerialQueue, SyncFromInsideSameQueueRunsInline) {
  platform::SerialQueue q("test.inline");
  EXPECT_FALSE(q.isCurrent());
  std::atomic<int> step{0};
  q.async([&] {
    EXPECT_TRUE(q.isCurrent());
    // The outer block is still running here, so a sync() that waited for its turn would wait for
    // itself.
    q.sync([&] {
      EXPECT_TRUE(q.isCurrent());
      step = 1;
    });
    EXPECT_EQ(step, 1);  // ran before sync returned, on this thread
    step = 2;
  });
  q.sync([] {});
  EXPECT_EQ(step, 2);
  EXPECT_FALSE(q.isCurrent());
}

TEST(DispatchSerialQueue, NestedQueuesKnowTheyAreHeld) {
  platform::SerialQueue a("test.a"), b("test.b");
  bool innerSawBoth = false, backIntoA = false, aAfterInner = false;
  // Both sync() calls run their blocks on this thread, so in the inner block one thread holds a
  // and b together.
  a.sync([&] {
    b.sync([&] {
      innerSawBoth = a.isCurrent() && b.isCurrent();
      a.sync([&] { backIntoA = true; });  // a is held by this thread: inline, no deadlock
    });
    // Leaving b's block must end only b's hold and leave a's in place.
    aAfterInner = a.isCurrent() && !b.isCurrent();
  });
  EXPECT_TRUE(innerSawBoth);
  EXPECT_TRUE(backIntoA);
  EXPECT_TRUE(aAfterInner);

  std::atomic<bool> fromAsync{false};
  // The same nesting, but begun by an async() block instead of a sync() from the test's thread.
  a.async([&] { b.sync([&] { fromAsync = a.isCurrent() && b.isCurrent(); }); });
  a.sync([] {});
  EXPECT_TRUE(fromAsync);
}

TEST(DispatchSerialQueue, SyncFromManyThreadsNeedsNoFreePoolThread) {
  // Occupy every pool thread, then sync from 64 threads onto a queue that already has blocks
  // waiting: all of it must finish while the pool is still blocked.
  const int poolSize = static_cast<int>(std::max(4u, std::thread::hardware_concurrency()));
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> blocked{0}, unblocked{0};
  // Four more blocks than the expected pool size, so some may stay queued behind the others. The
  // wait below therefore asks for poolSize blocked ones, not for all of them.
  const int blockers = poolSize + 4;
  for (int i = 0; i < blockers; ++i) {
    platform::globalQueue().async([&] {
      blocked++;
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });
      }
      unblocked++;  // last touch of the test's state
    });
  }
  ASSERT_TRUE(eventually([&] { return blocked >= poolSize; }));

  platform::SerialQueue q("test.saturated");
  std::vector<char> log;  // touched only by blocks of q
  OverlapProbe probe;
  // With the pool's threads held, these ten blocks have to run without one before the first sync()
  // block can have its turn.
  for (int i = 0; i < 10; ++i) q.async([&] { log.push_back('A'); });
  constexpr int kThreads = 64, kEach = 20;
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        q.sync([&] {
          probe.enter();
          log.push_back('S');
          probe.leave();
        });
      }
      finished++;
    });
  }
  // Done while the pool is still blocked; only then is the pool let go.
  EXPECT_TRUE(eventually([&] { return finished == kThreads; }, 60s)) << "sync waited for the pool";
  {
    // Reached even when the check above failed, since EXPECT_TRUE does not leave the test. Freeing
    // the pool then gives threads still stuck in sync() a chance to finish before the joins.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  EXPECT_FALSE(probe.overlapped);
  q.sync([] {});
  // Ten 'A' entries and 64 * 20 = 1280 'S' entries make 1290, so no block was lost or run twice.
  ASSERT_EQ(log.size(), size_t(10 + kThreads * kEach));
  EXPECT_EQ(std::count(log.begin(), log.begin() + 10, 'A'), 10);  // queued first, ran first
  EXPECT_TRUE(eventually([&] { return unblocked == blockers; }));  // m and cv are ours
}

TEST(DispatchSerialQueue, ThrowingBlockDoesNotStopTheQueue) {
  platform::SerialQueue q("test.throw");
  std::atomic<int> ran{0};
  q.async([] { throw std::runtime_error("block failed"); });
  q.async([&] { ran++; });
  // An int is thrown on purpose: it does not derive from std::exception, and it must not reach the
  // caller of sync() either.
  q.sync([] { throw 42; });
  q.sync([&] { ran++; });
  EXPECT_EQ(ran, 2);
}

TEST(DispatchSerialQueue, DestructorWaitsForQueuedBlocks) {
  // Declared outside the inner scope so that it outlives the queue, whose blocks still count while
  // the destructor waits.
  std::atomic<int> ran{0};
  {
    platform::SerialQueue q("test.dtor");
    for (int i = 0; i < 500; ++i) {
      q.async([&] {
        std::this_thread::yield();
        ran++;
      });
    }
  }
  EXPECT_EQ(ran, 500);
}

TEST(DispatchThreadQueue, RunsEveryBlockOnOneOwnThreadInOrder) {
  platform::ThreadQueue q("test.thread");
  std::mutex m;
  std::set<std::thread::id> threads;
  std::vector<int> order;
  for (int i = 0; i < 200; ++i) {
    q.async([&, i] {
      std::lock_guard lock(m);
      threads.insert(std::this_thread::get_id());
      order.push_back(i);
    });
  }
  std::thread::id syncThread;
  bool inline_ = false;
  // Unlike a serial queue, a thread queue runs the sync() block on its own thread. That is why its
  // id is compared with the one the async() blocks recorded.
  q.sync([&] {
    syncThread = std::this_thread::get_id();
    q.sync([&] { inline_ = q.isCurrent(); });
  });
  std::lock_guard lock(m);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
  EXPECT_EQ(syncThread, *threads.begin());
  EXPECT_TRUE(inline_);
  ASSERT_EQ(order.size(), 200u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_FALSE(q.isCurrent());
}

TEST(DispatchThreadQueue, StopIsIdempotentAndRunsNothingMore) {
  platform::ThreadQueue q("test.stop");
  std::atomic<int> ran{0};
  q.sync([&] { ran++; });
  // Two threads may be in stop() at once here; the third call below finds the queue already
  // stopped.
  std::thread other([&] { q.stop(); });
  q.stop();
  other.join();
  q.stop();
  q.async([&] { ran++; });
  q.sync([&] { ran++; });  // returns without running
  // Only the block from before the stop has counted; the later async() and sync() blocks were
  // dropped.
  EXPECT_EQ(ran, 1);
}

TEST(DispatchThreadQueue, DestructorRunsQueuedBlocksFirst) {
  std::atomic<int> ran{0};
  {
    platform::ThreadQueue q("test.thread.dtor");
    for (int i = 0; i < 300; ++i) q.async([&] { ran++; });
  }
  // No polling is needed: the destructor has returned, so the queued blocks have run, whereas
  // stop() would have dropped them.
  EXPECT_EQ(ran, 300);
}

TEST(DispatchGlobalQueue, RunsBlocksConcurrently) {
  constexpr int kBlocks = 4;  // the pool has at least four threads
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> metAll{0};
  for (int i = 0; i < kBlocks; ++i) {
    // Each block waits until all four have arrived. Run one at a time, the first would see arrived
    // == 1 until its 20 seconds were over and leave with met false.
    platform::globalQueue().async([&] {
      bool met;
      {
        std::unique_lock lock(m);
        ++arrived;
        cv.notify_all();
        // Only blocks running at the same time can all get past this.
        met = cv.wait_for(lock, 20s, [&] { return arrived == kBlocks; });
      }
      if (met) metAll++;  // last touch of the test's state
    });
  }
  // The 30 seconds are longer than one block's own 20-second wait, so blocks that give up together
  // have done so before this check does.
  EXPECT_TRUE(eventually([&] { return metAll == kBlocks; }, 30s));

  std::thread::id ranOn;
  platform::globalQueue().sync([&] {
    ranOn = std::this_thread::get_id();
    EXPECT_TRUE(platform::globalQueue().isCurrent());
  });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_FALSE(platform::globalQueue().isCurrent());
}

TEST(DispatchMainQueue, RunsPostedBlocksOnTheMainLoopThread) {
  std::atomic<bool> ran{false};
  std::thread::id ranOn;
  bool current = false, inlineSync = false;
  std::thread poster([&] {
    platform::mainQueue().async([&] {
      ranOn = std::this_thread::get_id();
      current = platform::mainQueue().isCurrent();
      platform::mainQueue().sync([&] { inlineSync = true; });  // on the loop's thread: inline
      ran = true;
    });
  });
  // Joined before the loop is driven, so the block is already queued and can only run on this
  // thread.
  poster.join();
  EXPECT_FALSE(platform::mainQueue().isCurrent());
  ASSERT_TRUE(mainLoopUntil([&] { return ran.load(); }));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(current);
  EXPECT_TRUE(inlineSync);
}

TEST(DispatchMainQueue, SyncFromAnotherThreadWaitsForTheLoop) {
  // A safety stop so a fault fails the test instead of hanging it.
  auto guard = platform::Timer::oneShot(platform::globalQueue(), 60s, [] { platform::stopMainLoop(); });
  std::thread::id ranOn;
  std::atomic<bool> syncReturned{false};
  std::thread caller([&] {
    platform::mainQueue().sync([&] { ranOn = std::this_thread::get_id(); });
    syncReturned = true;
    // Asked only after sync() has returned, so the loop must have run the block before this stop
    // can end it.
    platform::stopMainLoop();
  });
  platform::runMainLoop();
  caller.join();
  // Without this, a guard firing later could stop the main loop in the middle of another test.
  guard->cancel();
  EXPECT_TRUE(syncReturned);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(DispatchMainQueue, StopAskedBeforeTheLoopEndsTheNextRun) {
  auto guard = platform::Timer::oneShot(platform::globalQueue(), 60s, [] { platform::stopMainLoop(); });
  std::atomic<bool> before{false};
  platform::mainQueue().async([&] { before = true; });
  // The stop is queued behind the block above, so the run below executes that block first and then
  // returns at once.
  platform::stopMainLoop();
  platform::runMainLoop();
  guard->cancel();
  EXPECT_TRUE(before);  // blocks queued before the stop still ran
}

TEST(TimerDispatch, OneShotFiresOnceOnItsQueue) {
  platform::SerialQueue q("test.timer");
  std::atomic<int> fired{0};
  std::atomic<bool> onQueue{false};
  auto t = platform::Timer::oneShot(q, 5ms, [&] {
    onQueue = q.isCurrent();
    fired++;
  });
  ASSERT_TRUE(eventually([&] { return fired == 1; }));
  // Ten times the delay, so a second firing would have time to be queued; the sync() after it lets
  // such a firing run before the count is read.
  std::this_thread::sleep_for(50ms);
  q.sync([] {});
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(onQueue);
  EXPECT_FALSE(t->isValid());
}

TEST(TimerDispatch, RepeatingFiresUntilCancelled) {
  platform::SerialQueue q("test.repeat");
  std::atomic<int> fired{0};
  auto t = platform::Timer::repeating(q, 10ms, [&] { fired++; });
  ASSERT_TRUE(eventually([&] { return fired >= 3; }));
  EXPECT_TRUE(t->isValid());
  int atCancel = 0;
  // Cancelling from a block of q keeps firings out between cancel() and the copy of the count.
  // From outside the queue, a firing already running could still raise `fired` after it was
  // copied.
  q.sync([&] {  // no firing of q runs while we cancel
    t->cancel();
    atCancel = fired;
  });
  EXPECT_FALSE(t->isValid());
  // Six intervals, enough for a timer that was still armed to show itself.
  std::this_thread::sleep_for(60ms);
  q.sync([] {});
  EXPECT_EQ(fired, atCancel);
  t->cancel();  // again: harmless
}

TEST(TimerDispatch, CancelledBeforeFiringNeverFires) {
  std::atomic<int> fired{0};
  auto t = platform::Timer::oneShot(platform::globalQueue(), 30ms, [&] { fired++; });
  t->cancel();
  EXPECT_FALSE(t->isValid());
  // Well past the 30 ms at which the timer would have fired.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fired, 0);
}

TEST(TimerDispatch, TimerMayCancelItselfFromItsTask) {
  platform::SerialQueue q("test.selfcancel");
  std::atomic<int> fired{0};
  std::shared_ptr<platform::Timer> t;
  std::mutex m;
  {
    // The timer can fire before its handle has been stored in `t`. Holding m across start() and
    // the assignment makes a task that needs `t` wait until it is set.
    std::lock_guard lock(m);
    t = platform::Timer::repeating(q, 1ms, [&] {
      if (++fired == 2) {
        std::lock_guard lock(m);
        // Called from inside the timer's own firing, so cancel() must not wait for that firing to
        // end.
        t->cancel();
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return fired >= 2; }));
  std::this_thread::sleep_for(30ms);
  q.sync([] {});
  EXPECT_EQ(fired, 2);
}

TEST(TimerDispatch, AfterRunsWithoutAKeptHandle) {
  platform::ThreadQueue q("test.after");
  std::atomic<int> fired{0};
  // No handle comes back; the armed timer keeps itself alive until it fires.
  platform::after(5ms, q, [&] { fired++; });
  platform::after(Duration::zero(), q, [&] { fired++; });
  // Both firings must be over before q goes, since a timer's queue has to outlive it.
  EXPECT_TRUE(eventually([&] { return fired == 2; }));

  std::atomic<bool> onMain{false};
  // Without a queue argument the task goes to the main queue, so the loop has to be driven for it
  // to run.
  platform::after(5ms, [&] { onMain = platform::mainQueue().isCurrent(); });
  EXPECT_TRUE(mainLoopUntil([&] { return onMain.load(); }));
}
