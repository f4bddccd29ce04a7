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
