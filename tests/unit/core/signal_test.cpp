#include "core/signal.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace orvalis {
namespace {

using namespace std::chrono_literals;

TEST(Signal, SetWaitAndReset) {
  Signal s;
  EXPECT_FALSE(s.is_set());
  EXPECT_FALSE(s.wait_for(0ms));
  s.set();
  EXPECT_TRUE(s.is_set());
  EXPECT_TRUE(s.wait_for(0ms));
  s.reset();
  EXPECT_FALSE(s.is_set());
}

// The waiter owns the signal and drops it as soon as it is set, while the setting thread may
// still be inside set(): the ThreadSanitizer build checks that set() is over by then.
TEST(Signal, AWaiterMayDestroyItAsSoonAsItIsSet) {
  for (int i = 0; i < 200; ++i) {
    auto s = std::make_unique<Signal>();
    std::thread setter([raw = s.get()] { raw->set(); });
    ASSERT_TRUE(s->wait_for(10s));
    s.reset();
    setter.join();
  }
}

}  // namespace
}  // namespace orvalis
