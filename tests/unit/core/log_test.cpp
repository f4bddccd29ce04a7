#include "core/log.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/basic_file_sink.h>

#include "support/test_support.h"

namespace orvalis {
namespace {

// A file sink as the program opens one, removed again at the end of the test.
struct FileSink {
  testing::TempDir dir;
  std::filesystem::path path = dir.path() / "app.log";
  std::shared_ptr<spdlog::sinks::basic_file_sink_mt> sink =
      std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), false);
  FileSink() {
    log::set_stderr_enabled(false);
    log::add_sink(sink);
  }
  ~FileSink() {
    log::remove_sink(sink);
    log::set_stderr_enabled(true);
  }
  bool has(const std::string& text) const { return testing::read_file(path).find(text) != std::string::npos; }
};

TEST(Log, WarningsAndErrorsReachTheFileAtOnceWithEverythingBeforeThem) {
  for (auto level : {log::Level::Warning, log::Level::Error}) {
    FileSink f;
    log::info("held line");
    log::main().write(level, "urgent line");
    EXPECT_TRUE(f.has("held line"));
    EXPECT_TRUE(f.has("urgent line"));
  }
}

TEST(Log, InfoLinesReachTheFileWithinTheFlushInterval) {
  FileSink f;
  log::info("periodic line");
  log::channel("other").debug("debug line");
  // No flush from here: the periodic one (every second) writes them out.
  EXPECT_TRUE(testing::wait_until([&] { return f.has("periodic line") && f.has("debug line"); },
                                  std::chrono::seconds(10)));
}

}  // namespace
}  // namespace orvalis
