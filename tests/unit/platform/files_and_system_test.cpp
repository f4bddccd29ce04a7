#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/files.h"
#include "platform/system.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using orvalis::testing::TempDir;

int mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return static_cast<int>(st.st_mode & 0777);
}

size_t entries(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(AtomicWrite, PrivateFilesAreOwnerOnlyAndReplaceWhatWasThere) {
  TempDir dir;
  auto key = dir.path() / "root.key";
  dir.write("root.key", "old");
  fs::permissions(key, fs::perms::all);  // a loose mode must not survive the rewrite
  write_private_file(key, "new secret");
  EXPECT_EQ(testing::read_file(key), "new secret");
  EXPECT_EQ(mode_of(key), 0600);
  EXPECT_TRUE(is_private_file(key));
  EXPECT_EQ(entries(dir.path()), 1u);  // no temporary file left

  auto cert = dir.path() / "root.crt";
  const mode_t old_mask = ::umask(0077);
  write_file_atomically(cert, "public");
  ::umask(old_mask);
  EXPECT_EQ(mode_of(cert), 0644);
  EXPECT_FALSE(is_private_file(cert));
}

TEST(AtomicWrite, ALinkIsReplacedNotFollowed) {
  TempDir dir;
  auto outside = dir.write("outside.txt", "keep");
  auto link = dir.path() / "server.key";
  fs::create_symlink(outside, link);
  write_private_file(link, "secret");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(testing::read_file(link), "secret");
  EXPECT_EQ(testing::read_file(outside), "keep");
}

TEST(AtomicWrite, AFailedWriteLeavesTheTargetAndNoTemporaryFile) {
  TempDir dir;
  // A folder in the way cannot be replaced by a file: the rename fails after the write.
  dir.write("assets/app.js", "v1");
  EXPECT_THROW(write_file_atomically(dir.path() / "assets", "v2"), std::system_error);
  EXPECT_EQ(testing::read_file(dir.path() / "assets" / "app.js"), "v1");
  EXPECT_EQ(entries(dir.path()), 1u);
  EXPECT_THROW(write_file_atomically(dir.path() / "missing" / "x", "v"), std::system_error);
}

TEST(SystemCalls, CalendarConversionsRoundTripInUtc) {
  struct Case {
    std::time_t t;
    int year, month, day, hour;
  } cases[] = {{0, 1970, 1, 1, 0}, {951782400, 2000, 2, 29, 0}, {1798329600 + 3600 * 13, 2026, 12, 27, 13}};
  for (auto& c : cases) {
    auto tm = utc_calendar(c.t);
    EXPECT_EQ(tm.tm_year + 1900, c.year) << c.t;
    EXPECT_EQ(tm.tm_mon + 1, c.month) << c.t;
    EXPECT_EQ(tm.tm_mday, c.day) << c.t;
    EXPECT_EQ(tm.tm_hour, c.hour) << c.t;
    EXPECT_EQ(utc_time(tm), c.t);
  }
  auto local = local_calendar(0);
  EXPECT_GE(local.tm_year, 69);
}

TEST(SystemCalls, ProcessIdAndStackFrames) {
  EXPECT_EQ(current_process_id(), static_cast<long>(::getpid()));
  auto frames = current_stack_frames(8);
  EXPECT_FALSE(frames.empty());
  EXPECT_LE(frames.size(), 8u);
  EXPECT_TRUE(current_stack_frames(0).empty());
}

}  // namespace
}  // namespace orvalis
