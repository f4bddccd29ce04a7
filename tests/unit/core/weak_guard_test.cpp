#include "core/weak_guard.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/signal.h"
#include "core/threads.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;

TEST(WeakGuard, CallbacksRunOnlyWhileTheObjectLives) {
  auto guard = std::make_unique<WeakGuard>();
  int calls = 0;
  auto cb = guard->bind([&](int add) { calls += add; });
  auto ref = guard->ref();
  cb(2);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(ref.alive());
  guard.reset();
  cb(5);
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(ref.alive());
  EXPECT_FALSE(ref.run([&] { ++calls; }));
  EXPECT_FALSE(ref.pin());
}

TEST(WeakGuard, RevokeWaitsForACallbackRunningElsewhere) {
  WeakGuard guard;
  Signal inside, release, ended;
  spawn_background("guarded", [ref = guard.ref(), &inside, &release, &ended] {
    ref.run([&] {
      inside.set();
      release.wait_for(5s);
    });
    ended.set();
  });
  ASSERT_TRUE(inside.wait_for(5s));
  EXPECT_FALSE(guard.revoke(10ms));  // still inside
  release.set();
  EXPECT_TRUE(guard.revoke(5s));
  EXPECT_TRUE(ended.wait_for(5s));
}

TEST(WeakGuard, ACallbackMayRevokeItsOwnGuard) {
  WeakGuard guard;
  bool revoked = false;
  guard.ref().run([&] { revoked = guard.revoke(1s); });
  EXPECT_TRUE(revoked);
  EXPECT_FALSE(guard.ref().alive());
}

}  // namespace
}  // namespace orvalis
