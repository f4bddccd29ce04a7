/*
 * Checks a slot that takes one answer, a value or an exception, and hands it to a waiter with a
 * time limit. The limit runs on a ManualClock, so the tests decide when time passes and first make
 * sure that the waiting thread is asleep on that clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "core/awaited.h"
#include "core/clock.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;

TEST(Awaited, FirstAnswerWinsAndAnExceptionIsRethrown) {
  ManualClock clock;
  Awaited<int> a;
  EXPECT_TRUE(a.set(1));
  EXPECT_FALSE(a.set(2));
  EXPECT_FALSE(a.set_exception(std::make_exception_ptr(std::runtime_error("late"))));
  ASSERT_TRUE(a.wait(clock, 0s)) << "an answer already there needs no time";
  EXPECT_EQ(a.take(), 1);

  Awaited<int> failed;
  EXPECT_TRUE(failed.set_exception(std::make_exception_ptr(std::runtime_error("boom"))));
  ASSERT_TRUE(failed.wait(clock, 1s));
  EXPECT_THROW(failed.take(), std::runtime_error);
}

TEST(Awaited, WaitEndsAtTheLimitOnTheClockOrWithTheAnswer) {
  ManualClock clock;
  auto late = std::make_shared<Awaited<std::string>>();
  std::atomic<bool> timed_out{false};
  std::thread waiter([&] { timed_out = !late->wait(clock, 5s); });
  // Advancing earlier could move the clock before the waiter has fixed its deadline, which would
  // then lie 5s past the new time and never come.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(5s);
  waiter.join();
  EXPECT_TRUE(timed_out.load());
  EXPECT_TRUE(late->set("after the waiter left")) << "the slot stays usable for whoever still holds it";

  auto answered = std::make_shared<Awaited<std::string>>();
  std::string got;
  std::thread second([&] {
    if (answered->wait(clock, 5s)) got = answered->take();
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // The clock stands still here, so only the answer can end the wait.
  answered->set("in time");
  second.join();
  EXPECT_EQ(got, "in time");
}

}  // namespace
}  // namespace orvalis
