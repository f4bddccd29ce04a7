#include "core/log.h"
#include "core/log_flush.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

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

// Standard error, pointed at a file for the test's life.
class StderrTarget final : public Target {
 public:
  StderrTarget() {
    log::set_stderr_enabled(true);
    log::flush();
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrTarget() override {
    log::flush();
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  std::string text() const override { return testing::read_file(path_); }

 private:
  testing::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "stderr.txt";
  int saved_ = -1;
};

const std::vector<std::pair<std::string, std::function<std::unique_ptr<Target>()>>>& targets() {
  static const std::vector<std::pair<std::string, std::function<std::unique_ptr<Target>()>>> all = {
      {"file", [] { return std::make_unique<FileTarget>(); }},
      {"stderr", [] { return std::make_unique<StderrTarget>(); }},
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
  for (const auto& [name, make] : targets()) {
    for (auto level : {log::Level::Warning, log::Level::Error}) {
      auto target = make();
      log::info("held line {}", name);
      log::main().write(level, "urgent line " + name);
      const std::string text = target->text();
      const auto held = text.find("held line " + name);
      const auto urgent = text.find("urgent line " + name);
      ASSERT_NE(held, std::string::npos) << name;
      ASSERT_NE(urgent, std::string::npos) << name;
      EXPECT_LT(held, urgent) << name;
      EXPECT_EQ(text.find("held line " + name, held + 1), std::string::npos) << name << ": written twice";
    }
  }
}

TEST(Log, InfoLinesReachEverySinkByTheNextFlush) {
  FlushOnTestClock flusher;
  for (const auto& [name, make] : targets()) {
    auto target = make();
    // Asleep on the clock, so the interval counts from here.
    ASSERT_TRUE(flusher.clock->wait_for_sleepers(1));
    log::info("periodic line {}", name);
    log::channel("other").debug("debug line {}", name);
    flusher.clock->advance(log::FLUSH_INTERVAL - 1ms);
    EXPECT_FALSE(target->has("periodic line " + name)) << name << ": written before the flush";
    flusher.clock->advance(1ms);
    EXPECT_TRUE(testing::wait_until([&] {
      return target->has("periodic line " + name) && target->has("debug line " + name);
    })) << name;
    // The flush comes round again on the same clock.
    log::info("second line {}", name);
    ASSERT_TRUE(flusher.clock->wait_for_sleepers(1));
    flusher.clock->advance(log::FLUSH_INTERVAL);
    EXPECT_TRUE(testing::wait_until([&] { return target->has("second line " + name); })) << name;
  }
}

TEST(Log, StandardErrorHoldsAtMostItsCapBetweenFlushes) {
  FlushOnTestClock flusher;
  StderrTarget target;
  const std::string filler(200, 'x');
  log::info("first of the burst");
  // Well past 64 KiB of lines with the flush standing still: the first has gone out by itself.
  for (int i = 0; i < 400; ++i) log::info("burst line {} {}", i, filler);
  EXPECT_TRUE(target.has("first of the burst"));
  EXPECT_FALSE(target.has("burst line 399 ")) << "the tail waits for the flush";
  log::flush();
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
