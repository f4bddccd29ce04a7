#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/clock.h"
#include "core/log.h"
#include "core/threads.h"
#include "support/test_support.h"

#include <regex>

namespace orvalis {
namespace {

using namespace std::chrono_literals;

TEST(RunWithLimit, ReturnsValueOrNothingAtTheLimit) {
  EXPECT_EQ(run_with_limit("quick", 1s, [] { return 42; }), 42);

  auto release = std::make_shared<Signal>();
  auto start = std::chrono::steady_clock::now();
  auto r = run_with_limit("slow", 50ms, [release] {
    release->wait_for(10s);
    return 1;
  });
  EXPECT_FALSE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  release->set();  // the late worker finishes alone; its result is dropped safely
}

TEST(RunWithLimit, RethrowsAndHandlesVoid) {
  EXPECT_THROW(run_with_limit("boom", 1s, []() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  std::atomic<bool> ran{false};
  EXPECT_EQ(run_with_limit("void", 1s, [&] { ran = true; }), true);
  EXPECT_TRUE(ran);
}

TEST(BackgroundThread, JoinWithLimitAndName) {
  Signal go;
  std::string name;
  BackgroundThread t;
  t.start("WorkerName", [&] {
    name = current_thread_name();
    go.wait_for(10s);
  });
  EXPECT_FALSE(t.join_for(20ms));
  EXPECT_TRUE(t.alive());
  go.set();
  EXPECT_TRUE(t.join_for(5s));
  EXPECT_EQ(name, "WorkerName");
}

// A capture whose release signals `entered` and then holds on until `leave` is set.
struct Holding {
  std::shared_ptr<Signal> entered, leave;
  ~Holding() {
    entered->set();
    leave->wait_for(10s);
  }
};

TEST(BackgroundThread, IsNotDoneUntilWhatItsFunctionHoldsIsReleased) {
  // What the function captured (a connection, a TLS context) is released on the thread; an owner
  // that joined must not see the thread done while that is still going on, or it may tear down
  // what the release still uses (the process's exit among them).
  auto entered = std::make_shared<Signal>(), leave = std::make_shared<Signal>();
  BackgroundThread t;
  t.start("Holder", [held = std::make_shared<Holding>(entered, leave)] {});
  ASSERT_TRUE(entered->wait_for(5s));
  EXPECT_FALSE(t.join_for(0ms));
  leave->set();
  EXPECT_TRUE(t.join_for(5s));
}

TEST(RunWithLimit, AnswersOnlyOnceWhatItsFunctionHoldsIsReleased) {
  auto entered = std::make_shared<Signal>(), leave = std::make_shared<Signal>();
  std::thread releaser([&] {
    entered->wait_for(5s);
    leave->set();
  });
  auto answer = run_with_limit("Holder", 5s, [held = std::make_shared<Holding>(entered, leave)] { return 7; });
  // The release had begun and ended before the answer came back.
  EXPECT_TRUE(entered->is_set());
  EXPECT_TRUE(leave->is_set());
  EXPECT_EQ(answer, 7);
  releaser.join();
}

TEST(BackgroundThread, ExceptionIsLoggedNotPropagated) {
  log::Capture cap;
  BackgroundThread t;
  t.start("Thrower", [] { throw std::runtime_error("kaputt"); });
  EXPECT_TRUE(t.join_for(5s));
  EXPECT_TRUE(orvalis::testing::wait_until([&] { return cap.contains("kaputt"); }));
}

TEST(ManualClock, SleepersWakeOnlyWhenTimeAdvances) {
  ManualClock clock;
  std::atomic<bool> woke{false};
  std::thread t([&] {
    clock.sleep_for(60s);
    woke = true;
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(59s);
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(woke);
  clock.advance(1s);
  t.join();
  EXPECT_TRUE(woke);
}

TEST(ManualClock, CancelCutsSleepShortAndAutoAdvanceJumps) {
  ManualClock clock;
  Signal stop;
  std::thread t([&] { EXPECT_TRUE(clock.sleep_for(3600s, &stop)); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  stop.set();
  t.join();

  clock.set_auto_advance(true);
  auto before = clock.now();
  EXPECT_FALSE(clock.sleep_for(8s));
  EXPECT_EQ(clock.now() - before, std::chrono::nanoseconds(8s));
}

TEST(Log, LineFormatAndLevelNames) {
  log::Capture cap;
  log::debug("d {}", 1);
  log::info("i");
  log::warning("w");
  log::error("e");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 4u);
  std::regex shape(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} \[(DEBUG|INFO|WARNING|ERROR)\] .*$)");
  for (auto& l : lines) EXPECT_TRUE(std::regex_match(l, shape)) << l;
  EXPECT_NE(lines[0].find("[DEBUG] d 1"), std::string::npos);
  EXPECT_NE(lines[2].find("[WARNING] w"), std::string::npos);
  EXPECT_NE(lines[3].find("[ERROR] e"), std::string::npos);
}

TEST(Log, ChannelLevelLimitsOnlyThatChannel) {
  log::Capture cap;
  log::Channel asr("asr-test");
  asr.set_level(log::Level::Info);
  asr.debug("hidden");
  asr.info("shown");
  log::debug("main debug");
  EXPECT_FALSE(cap.contains("hidden"));
  EXPECT_TRUE(cap.contains("shown"));
  EXPECT_TRUE(cap.contains("main debug"));
}

}  // namespace
}  // namespace orvalis
