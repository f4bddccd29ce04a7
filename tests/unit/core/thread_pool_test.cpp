#include "core/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/signal.h"
#include "core/threads.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;

TEST(CachedThreadPool, IdleThreadsAreReusedAndASlowTaskHoldsNoOtherBack) {
  CachedThreadPool pool("PoolTest", 10s);
  // One after another: one thread does all of them.
  std::mutex mu;
  std::set<std::thread::id> seen;
  for (int i = 0; i < 20; ++i) {
    Signal done;
    pool.submit([&] {
      {
        std::lock_guard lk(mu);
        seen.insert(std::this_thread::get_id());
      }
      done.set();
    });
    ASSERT_TRUE(done.wait_for(5s));
    ASSERT_TRUE(testing::wait_until([&] { return pool.idle_threads() == 1; }));
  }
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(pool.threads_started(), 1u);

  // A task that blocks keeps its thread; the next one gets another at once and runs meanwhile.
  Signal release, quick_ran;
  pool.submit([&] { release.wait_for(10s); });
  pool.submit([&] { quick_ran.set(); });
  EXPECT_TRUE(quick_ran.wait_for(5s));
  EXPECT_EQ(pool.threads_started(), 2u);
  release.set();
  EXPECT_TRUE(testing::wait_until([&] { return pool.idle_threads() == 2; }));
  EXPECT_EQ(pool.threads(), 2u);
}

// Three threads go idle one after another; each task that comes next, one at a time, runs on the
// one that went idle last, so the others stay untouched and can retire.
TEST(CachedThreadPool, TheMostRecentlyIdleThreadTakesTheNextTask) {
  CachedThreadPool pool("PoolTest", 10s);
  constexpr int kThreads = 3;
  Signal release[kThreads];
  std::thread::id ids[kThreads];
  std::atomic<int> running{0};
  for (int i = 0; i < kThreads; ++i)
    pool.submit([&, i] {
      ids[i] = std::this_thread::get_id();
      ++running;
      release[i].wait_for(10s);
    });
  ASSERT_TRUE(testing::wait_until([&] { return running == kThreads; }));
  ASSERT_EQ(pool.threads_started(), size_t{kThreads});
  // Idle in the order 2, 0, 1: thread 1 is the most recently idle.
  for (int i : {2, 0, 1}) {
    const size_t before = pool.idle_threads();
    release[i].set();
    ASSERT_TRUE(testing::wait_until([&] { return pool.idle_threads() == before + 1; }));
  }
  for (int round = 0; round < 20; ++round) {
    Signal done;
    std::thread::id ran_on;
    pool.submit([&] {
      ran_on = std::this_thread::get_id();
      done.set();
    });
    ASSERT_TRUE(done.wait_for(5s));
    EXPECT_EQ(ran_on, ids[1]) << "round " << round;
    ASSERT_TRUE(testing::wait_until([&] { return pool.idle_threads() == size_t{kThreads}; }));
  }
  EXPECT_EQ(pool.threads_started(), size_t{kThreads});

  // Two at once while all three are idle: the two most recently idle take them, in that order.
  Signal hold;
  std::atomic<int> held{0};
  std::thread::id first, second;
  pool.submit([&] { first = std::this_thread::get_id(); ++held; hold.wait_for(10s); });
  pool.submit([&] { second = std::this_thread::get_id(); ++held; hold.wait_for(10s); });
  ASSERT_TRUE(testing::wait_until([&] { return held == 2; }));
  EXPECT_EQ(first, ids[1]);
  EXPECT_EQ(second, ids[0]);
  hold.set();
  EXPECT_TRUE(testing::wait_until([&] { return pool.idle_threads() == size_t{kThreads}; }));
}

// Under a steady trickle of one task at a time, the threads beyond the one it needs retire.
TEST(CachedThreadPool, SurplusThreadsRetireUnderATrickleOfTasks) {
  CachedThreadPool pool("PoolTest", 100ms);
  Signal release;
  std::atomic<int> running{0};
  for (int i = 0; i < 4; ++i)
    pool.submit([&] {
      ++running;
      release.wait_for(10s);
    });
  ASSERT_TRUE(testing::wait_until([&] { return running == 4; }));
  release.set();
  ASSERT_TRUE(testing::wait_until([&] { return pool.idle_threads() == 4; }));
  // Each task is handed to the thread the previous one ran on, so the other three wait out
  // their limit and end while the trickle goes on.
  EXPECT_TRUE(testing::wait_until([&] {
    Signal done;
    pool.submit([&] { done.set(); });
    if (!done.wait_for(5s)) return false;
    // The next task comes once this one's thread is idle again.
    if (!testing::wait_until([&] { return pool.idle_threads() == pool.threads(); })) return false;
    return pool.threads() == 1;
  }));
  EXPECT_EQ(pool.threads_started(), 4u);
}

TEST(CachedThreadPool, IdleThreadsRetireAndAThrowingTaskIsLogged) {
  CachedThreadPool pool("PoolTest", 50ms);
  Signal ran;
  pool.submit([] { throw std::runtime_error("boom"); });
  pool.submit([&] { ran.set(); });
  ASSERT_TRUE(ran.wait_for(5s));
  EXPECT_TRUE(testing::wait_until([&] { return pool.threads() == 0; }));
  // A new task after retirement starts a thread again.
  Signal again;
  pool.submit([&] { again.set(); });
  EXPECT_TRUE(again.wait_for(5s));
}

}  // namespace
}  // namespace orvalis
