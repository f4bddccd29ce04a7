#include "core/log.h"
#include "core/log_flush.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <spdlog/sinks/basic_file_sink.h>

#include "support/test_support.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;

// Where the log's lines end up, read back by the test.
class Target {
 public:
  virtual ~Target() = default;
  virtual std::string text() const = 0;
  // Returns once text() shows everything written so far.
  virtual void settle() {}
  bool has(const std::string& line) const { return text().find(line) != std::string::npos; }
};

// A file sink as the program opens one, removed again at the end of the test.
class FileTarget final : public Target {
 public:
  FileTarget() {
    log::set_stderr_enabled(false);
    log::add_sink(sink_);
  }
  ~FileTarget() override {
    log::remove_sink(sink_);
    log::set_stderr_enabled(true);
  }
  std::string text() const override { return testing::read_file(path_); }

 private:
  testing::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "app.log";
  std::shared_ptr<spdlog::sinks::basic_file_sink_mt> sink_ =
      std::make_shared<spdlog::sinks::basic_file_sink_mt>(path_.string(), false);
};

// Standard error pointed at `fd` for the object's life. The log looks at what standard error is
// at each flush, so one follows each switch.
class StderrSwitch {
 public:
  explicit StderrSwitch(int fd) {
    log::set_stderr_enabled(true);
    log::flush();
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    log::flush();
  }
  ~StderrSwitch() {
    log::flush();
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    log::flush();
  }
  StderrSwitch(const StderrSwitch&) = delete;
  StderrSwitch& operator=(const StderrSwitch&) = delete;

 private:
  int saved_ = -1;
};

// Standard error pointed at a file.
class StderrFileTarget final : public Target {
 public:
  ~StderrFileTarget() override { ::close(fd_); }  // standard error keeps its own copy until the switch back
  std::string text() const override { return testing::read_file(path_); }

 private:
  static int open_file(const std::filesystem::path& p) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    return fd;
  }
  testing::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "stderr.txt";
  int fd_ = open_file(path_);
  StderrSwitch switch_{fd_};
};

// Standard error pointed at a terminal (a pseudo-terminal in raw mode, read out by a thread of
// its own so that a write to it never waits for the test).
class StderrTerminalTarget final : public Target {
 public:
  StderrTerminalTarget() {
    EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    termios raw{};
    ::tcgetattr(slave_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave_, TCSANOW, &raw);
    reader_ = std::thread([this] {
      char buf[4096];
      while (!stop_) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) continue;
        std::lock_guard lk(mu_);
        seen_.append(buf, static_cast<size_t>(n));
      }
    });
    switch_.emplace(slave_);
  }
  ~StderrTerminalTarget() override {
    switch_.reset();
    stop_ = true;
    reader_.join();
    ::close(slave_);
    ::close(master_);
  }
  // What reached the terminal so far; the reader may lag a little behind a write.
  std::string text() const override {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // A mark written behind whatever is on its way: once it is seen, so is all that came before.
  void settle() override {
    const std::string mark = "[settled " + std::to_string(++settled_) + "]\n";
    ASSERT_EQ(::write(slave_, mark.data(), mark.size()), static_cast<ssize_t>(mark.size()));
    ASSERT_TRUE(testing::wait_until([&] { return has(mark); }));
  }

 private:
  int master_ = -1, slave_ = -1;
  int settled_ = 0;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  mutable std::mutex mu_;
  std::string seen_;
  std::optional<StderrSwitch> switch_;
};

struct TargetKind {
  std::string name;
  bool held;  // lines below WARNING wait for the flush
  std::function<std::unique_ptr<Target>()> make;
};

const std::vector<TargetKind>& targets() {
  static const std::vector<TargetKind> all = {
      {"file", true, [] { return std::make_unique<FileTarget>(); }},
      {"stderr on a terminal", true, [] { return std::make_unique<StderrTerminalTarget>(); }},
      {"stderr into a file", false, [] { return std::make_unique<StderrFileTarget>(); }},
  };
  return all;
}

// The background flush waits on a test clock for the test's life; the system's comes back after.
struct FlushOnTestClock {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  FlushOnTestClock() {
    log::set_flush_clock(clock);
    EXPECT_TRUE(clock->wait_for_sleepers(1)) << "the flush did not move to the test clock";
  }
  ~FlushOnTestClock() { log::set_flush_clock(nullptr); }
};

TEST(Log, WarningsAndErrorsReachEverySinkAtOnceAfterEverythingBeforeThem) {
  // The flush stands still: only the urgent line can bring the held one out.
  FlushOnTestClock flusher;
  for (const auto& kind : targets()) {
    for (auto level : {log::Level::Warning, log::Level::Error}) {
      auto target = kind.make();
      const std::string held = "held line " + kind.name, urgent = "urgent line " + kind.name;
      log::info("{}", held);
      log::main().write(level, urgent);
      ASSERT_TRUE(testing::wait_until([&] { return target->has(urgent); })) << kind.name;
      const std::string text = target->text();
      const auto at = text.find(held);
      ASSERT_NE(at, std::string::npos) << kind.name;
      EXPECT_LT(at, text.find(urgent)) << kind.name;
      EXPECT_EQ(text.find(held, at + 1), std::string::npos) << kind.name << ": written twice";
    }
  }
}

TEST(Log, InfoLinesReachAHoldingSinkByTheNextFlush) {
  FlushOnTestClock flusher;
  for (const auto& kind : targets()) {
    if (!kind.held) continue;
    auto target = kind.make();
    // Asleep on the clock, so the interval counts from here.
    ASSERT_TRUE(flusher.clock->wait_for_sleepers(1));
    const std::string periodic = "periodic line " + kind.name, debug = "debug line " + kind.name;
    log::info("{}", periodic);
    log::channel("other").debug("{}", debug);
    flusher.clock->advance(log::FLUSH_INTERVAL - 1ms);
    target->settle();
    EXPECT_FALSE(target->has(periodic)) << kind.name << ": written before the flush";
    flusher.clock->advance(1ms);
    EXPECT_TRUE(testing::wait_until([&] { return target->has(periodic) && target->has(debug); })) << kind.name;
    // The flush comes round again on the same clock.
    const std::string second = "second line " + kind.name;
    log::info("{}", second);
    ASSERT_TRUE(flusher.clock->wait_for_sleepers(1));
    flusher.clock->advance(log::FLUSH_INTERVAL);
    EXPECT_TRUE(testing::wait_until([&] { return target->has(second); })) << kind.name;
  }
}

TEST(Log, StandardErrorThatIsNoTerminalGetsEachLineAsItIsWritten) {
  // Whoever reads a pipe or a file sees our lines in time order among other writers' output.
  FlushOnTestClock flusher;
  StderrFileTarget target;
  log::info("line without a flush");
  EXPECT_TRUE(target.has("line without a flush"));
  std::fprintf(stderr, "another writer\n");
  log::info("line after it");
  const std::string text = target.text();
  EXPECT_LT(text.find("line without a flush"), text.find("another writer"));
  EXPECT_LT(text.find("another writer"), text.find("line after it"));
}

TEST(Log, AStandardErrorTerminalHoldsAtMostItsCapBetweenFlushes) {
  FlushOnTestClock flusher;
  StderrTerminalTarget target;
  const std::string filler(200, 'x');
  log::info("first of the burst");
  // Well past 64 KiB of lines with the flush standing still: the first has gone out by itself.
  for (int i = 0; i < 400; ++i) log::info("burst line {} {}", i, filler);
  target.settle();
  EXPECT_TRUE(target.has("first of the burst"));
  EXPECT_FALSE(target.has("burst line 399 ")) << "the tail waits for the flush";
  log::flush();
  ASSERT_TRUE(testing::wait_until([&] { return target.has("burst line 399 "); }));
  const std::string text = target.text();
  size_t at = 0;
  for (int i = 0; i < 400; ++i) {
    const auto next = text.find("burst line " + std::to_string(i) + " ", at);
    ASSERT_NE(next, std::string::npos) << "line " << i << " missing or out of order";
    at = next;
  }
}

}  // namespace
}  // namespace orvalis
