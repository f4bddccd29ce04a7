/*
 * Checks a queue that runs posted tasks one by one on a thread of its own, with delayed tasks,
 * pausing, stopping and destruction from inside a task. Tasks report back through atomics, signals
 * or the locked Order, because they run on another thread than the assertions. Where delays matter
 * the queue gets a ManualClock, so a delayed task comes due only when the test advances it.
 */
#include "core/serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "core/log.h"
#include "core/threads.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;

// Records the order in which tasks ran.
struct Order {
  std::mutex mu;
  std::vector<int> seen;
  void add(int v) {
    std::lock_guard lk(mu);
    seen.push_back(v);
  }
  std::vector<int> get() {
    std::lock_guard lk(mu);
    return seen;
  }
};

TEST(SerialQueue, RunsTasksOneAtATimeInOrderOnItsNamedThread) {
  SerialQueue q("order-queue");
  Order order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::string thread_name;
  for (int i = 0; i < 50; ++i) {
    q.post([&, i] {
      // A count other than zero on entry means another task has not left yet.
      if (inside.fetch_add(1) != 0) overlapped = true;
      if (i == 0) thread_name = current_thread_name();
      EXPECT_TRUE(q.on_queue_thread());
      order.add(i);
      inside.fetch_sub(1);
    });
  }
  ASSERT_TRUE(q.wait_idle(5s));
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(order.get(), expected);
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(thread_name, "order-queue");
  EXPECT_FALSE(q.on_queue_thread());
  // The idle marker is a task too; it is counted once it has returned.
  EXPECT_TRUE(orvalis::testing::wait_until([&] { return q.tasks_run() == 51u; }));
}

TEST(SerialQueue, DelayedTasksWaitForTheClock) {
  ManualClock clock;
  SerialQueue q("delay-queue", clock);
  Order order;
  q.post_delayed(60s, [&] { order.add(60); });
  q.post_delayed(10s, [&] { order.add(10); });
  q.post_delayed(10s, [&] { order.add(11); });  // same due time: posting order
  q.post([&] { order.add(0); });
  // Returns although three delayed tasks are still queued: work that is not yet due does not keep
  // the queue from being idle.
  ASSERT_TRUE(q.wait_idle(5s));
  EXPECT_EQ(order.get(), std::vector<int>{0});
  // The queue thread must be asleep on the clock before it is advanced. The first 10s then release
  // 10 and 11, and 50s more bring the clock to 60s for the last task.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(10s);
  ASSERT_TRUE(orvalis::testing::wait_until([&] { return order.get().size() == 3; }));
  EXPECT_EQ(order.get(), (std::vector<int>{0, 10, 11}));
  EXPECT_EQ(q.pending(), 1u);
  clock.advance(50s);
  ASSERT_TRUE(orvalis::testing::wait_until([&] { return order.get().size() == 4; }));
  EXPECT_EQ(q.pending(), 0u);
}

TEST(SerialQueue, PausedQueueHoldsTasksUntilResumed) {
  SerialQueue q("pause-queue");
  std::atomic<int> ran{0};
  q.pause();
  q.post([&] { ++ran; });
  EXPECT_FALSE(q.wait_idle(20ms));
  EXPECT_EQ(ran.load(), 0);
  // Still 1 after the wait above ran out, so that wait must leave nothing of its own in the count.
  EXPECT_EQ(q.pending(), 1u);
  q.resume();
  ASSERT_TRUE(q.wait_idle(5s));
  EXPECT_EQ(ran.load(), 1);
}

TEST(SerialQueue, StopDropsPendingWorkAndRefusesNewWork) {
  ManualClock clock;
  auto q = std::make_unique<SerialQueue>("stop-queue", clock);
  Signal entered, release;
  auto dropped = std::make_shared<int>(0);
  std::weak_ptr<int> watch = dropped;
  // Keeps the queue thread busy, so that the two tasks posted next are still pending when stop()
  // is called.
  q->post([&] {
    entered.set();
    release.wait_for(5s);
  });
  q->post([dropped] {});
  q->post_delayed(1s, [dropped] {});
  // From here on only the captures of the queued tasks own the int, so watch expires exactly when
  // both tasks have been destroyed.
  dropped.reset();
  // Without this wait, stop() could drop the first task before it began, and tasks_run() would end
  // at 0 instead of 1.
  ASSERT_TRUE(entered.wait_for(5s));
  q->stop();
  EXPECT_TRUE(q->stopped());
  EXPECT_TRUE(watch.expired());  // the dropped tasks' captures are released at once
  EXPECT_FALSE(q->post([] {}));
  EXPECT_FALSE(q->post_delayed(1s, [] {}));
  EXPECT_FALSE(q->join_for(10ms));  // the running task goes on
  release.set();
  EXPECT_TRUE(q->join_for(5s));
  EXPECT_EQ(q->tasks_run(), 1u);
}

TEST(SerialQueue, AThrowingTaskIsLoggedAndTheQueueGoesOn) {
  // Set up before the queue exists, so the message is captured however soon the task throws.
  log::Capture cap;
  SerialQueue q("throw-queue");
  std::atomic<bool> after{false};
  q.post([] { throw std::runtime_error("kaputt"); });
  q.post([&] { after = true; });
  ASSERT_TRUE(q.wait_idle(5s));
  EXPECT_TRUE(after);
  EXPECT_TRUE(cap.contains("队列 throw-queue 的任务失败: kaputt"));
}

TEST(SerialQueue, ATaskMayDestroyItsOwnQueue) {
  auto q = std::make_shared<SerialQueue>("self-queue");
  std::weak_ptr<SerialQueue> watch = q;
  Signal gone;
  // The task owns the queue it runs on; mutable lets it give up that captured copy while it is
  // still running, not just when the closure is destroyed.
  q->post([q, &gone]() mutable {
    EXPECT_TRUE(q->join_for(1s));  // never waits for itself
    q.reset();                     // the last owner goes on this thread
    gone.set();
  });
  q.reset();
  ASSERT_TRUE(gone.wait_for(5s));
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace orvalis
