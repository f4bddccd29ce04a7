#include "platform/termination_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace orvalis {
namespace {

TEST(TerminationSignals, EachSignalReachesTheCallbackOnItsOwnThreadAndTheProcessLives) {
  std::mutex mu;
  std::vector<int> seen;
  std::vector<bool> on_this_thread;
  const auto main_thread = std::this_thread::get_id();
  // An inherited "ignore" (a script's background job) is replaced as well.
  ::signal(SIGINT, SIG_IGN);
  watch_termination_signals([&](int signo) {
    std::lock_guard lk(mu);
    seen.push_back(signo);
    on_this_thread.push_back(std::this_thread::get_id() == main_thread);
  });
  for (int s : {SIGINT, SIGTERM, SIGHUP}) {
    ASSERT_EQ(::kill(::getpid(), s), 0);
    ASSERT_TRUE(testing::wait_until([&] {
      std::lock_guard lk(mu);
      return !seen.empty() && seen.back() == s;
    })) << signal_name(s);
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(seen, (std::vector<int>{SIGINT, SIGTERM, SIGHUP}));
  for (bool b : on_this_thread) EXPECT_FALSE(b);
  EXPECT_EQ(signal_name(SIGTERM), "SIGTERM");
  EXPECT_EQ(signal_name(SIGUSR1), "signal " + std::to_string(SIGUSR1));
}

}  // namespace
}  // namespace orvalis
