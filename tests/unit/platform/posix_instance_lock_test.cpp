#include "platform/posix_instance_lock.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/test_support.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(PosixInstanceLock, OneHolderAnswersLaterStartsUntilItReleases) {
  testing::TempDir dir;
  auto& locks = PosixInstanceLocks::instance();
  const fs::path folder = dir.path() / "Orvalis";  // created on first use
  auto first = locks.try_acquire(folder);
  ASSERT_TRUE(first);
  EXPECT_EQ(fs::status(folder / INSTANCE_SOCKET_FILENAME).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(locks.try_acquire(folder)) << "a second holder while the first holds it";

  // Not served yet: the request waits its limit and gets no answer.
  EXPECT_FALSE(locks.request_activation(folder, 200ms));
  std::atomic<int> activations{0};
  first->serve_activation([&] { ++activations; });
  EXPECT_TRUE(locks.request_activation(folder, 3000ms));
  EXPECT_TRUE(locks.request_activation(folder, 3000ms));
  // The unanswered request above was queued; it may be answered as well once serving began.
  EXPECT_GE(activations.load(), 2);

  first->release();
  first->release();
  EXPECT_FALSE(fs::exists(folder / INSTANCE_SOCKET_FILENAME));
  EXPECT_FALSE(locks.request_activation(folder, 200ms));
  auto next = locks.try_acquire(folder);
  ASSERT_TRUE(next) << "the lock is free after release";
  next.reset();  // released with its owner
  EXPECT_TRUE(locks.try_acquire(folder));
}

TEST(PosixInstanceLock, StaleSocketFileIsReplaced) {
  testing::TempDir dir;
  auto& locks = PosixInstanceLocks::instance();
  dir.write(INSTANCE_SOCKET_FILENAME, "left by an instance that was killed");
  auto lock = locks.try_acquire(dir.path());
  ASSERT_TRUE(lock);
  EXPECT_TRUE(fs::is_socket(dir.path() / INSTANCE_SOCKET_FILENAME));
  std::atomic<int> activations{0};
  lock->serve_activation([&] { ++activations; });
  EXPECT_TRUE(locks.request_activation(dir.path(), 3000ms));
  EXPECT_EQ(activations.load(), 1);
}

TEST(PosixInstanceLock, UnusableFolderThrows) {
  testing::TempDir dir;
  dir.write("file", "x");
  EXPECT_ANY_THROW(PosixInstanceLocks::instance().try_acquire(dir.path() / "file" / "sub"));
}

}  // namespace
}  // namespace orvalis
