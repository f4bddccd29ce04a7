/*
 * Checks how time limits shrink once an exit deadline is set, and which state flags survive a
 * reset for a new window.
 */
#include <gtest/gtest.h>

#include "core/lifecycle.h"

namespace orvalis {
namespace {

TEST(Lifecycle, LimitsDuringExitStopAtTheDeadline) {
  Lifecycle life;
  // Time is passed in, so nothing here sleeps. With the deadline at now + 1s, a 5s limit becomes
  // 1s and 0.2s stays; at now + 2s the remainder would be -1s and is clamped to zero.
  auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(life.limit_within_exit(seconds_d(5), now), seconds_d(5)) << "no exit under way";
  life.set_exit_deadline(now + seconds_d(1));
  EXPECT_EQ(life.limit_within_exit(seconds_d(5), now), seconds_d(1));
  EXPECT_EQ(life.limit_within_exit(seconds_d(0.2), now), seconds_d(0.2));
  EXPECT_EQ(life.limit_within_exit(seconds_d(5), now + seconds_d(2)), Duration::zero());
}

TEST(Lifecycle, ANewMainWindowClearsTheWindowFlagsButNotTheShutdownFlag) {
  Lifecycle life;
  life.set_closing(true);
  life.set_close_confirmed(true);
  life.set_cleanup_done(true);
  life.set_shutting_down(true);
  life.reset_window_flags();
  EXPECT_FALSE(life.closing());
  EXPECT_FALSE(life.close_confirmed());
  EXPECT_FALSE(life.cleanup_done());
  EXPECT_TRUE(life.shutting_down());
}

}  // namespace
}  // namespace orvalis
