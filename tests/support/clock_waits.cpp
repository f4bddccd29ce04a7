#include "support/clock_waits.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "core/signal.h"
#include "support/test_support.h"

namespace orvalis::testing {
namespace {

using namespace std::chrono_literals;

// Generous real-time bounds for a thread to get going or finish; never a measure of the call.
constexpr auto kThreadLimit = 10s;

struct Caller {
  Signal returned;
  std::exception_ptr error;
  std::thread thread;

  explicit Caller(const std::function<void()>& call)
      : thread([this, &call] {
          try {
            call();
          } catch (...) {
            error = std::current_exception();
          }
          returned.set();
        }) {}
  // The thread is always joined, even when the call never returns in time: it is left to end
  // with the test program's own limit rather than with a dangling reference.
  void finish() {
    thread.join();
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace

::testing::AssertionResult returns_at_clock_limit(ManualClock& clock, Duration limit,
                                                  const std::function<void()>& call) {
  const int before = clock.sleepers();
  Caller caller(call);
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  if (!wait_until([&] { return caller.returned.is_set() || clock.sleepers() > before; }, 10000ms)) {
    result = ::testing::AssertionFailure() << "the call neither waited on the clock nor returned";
  } else if (caller.returned.is_set()) {
    result = ::testing::AssertionFailure() << "the call returned before the clock moved";
  } else {
    const Duration step = std::min<Duration>(limit, 1ms);
    clock.advance(limit - step);
    if (caller.returned.is_set()) {
      result = ::testing::AssertionFailure() << "the call returned short of its limit";
    } else {
      clock.advance(step);
      if (!caller.returned.wait_for(kThreadLimit))
        result = ::testing::AssertionFailure() << "the call still waited once the clock reached its limit";
    }
  }
  if (!caller.returned.is_set()) {
    // Let it end so the thread can be joined; the failure is already recorded.
    clock.set_auto_advance(true);
    clock.advance(limit * 1000);
  }
  caller.finish();
  return result;
}

::testing::AssertionResult returns_with_clock_still(ManualClock& clock, const std::function<void()>& call) {
  const auto start = clock.now();
  Caller caller(call);
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  if (!caller.returned.wait_for(kThreadLimit)) {
    result = ::testing::AssertionFailure() << "the call waited on the clock";
    clock.set_auto_advance(true);
    clock.advance(std::chrono::hours(1));
  } else if (clock.now() != start) {
    result = ::testing::AssertionFailure() << "the clock moved during the call";
  }
  caller.finish();
  return result;
}

}  // namespace orvalis::testing
