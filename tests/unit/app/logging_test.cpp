/*
 * Exercises log setup from start to finish: each test fills LoggingOptions, calls setup_logging,
 * writes through the log functions and checks the resulting file on disk. The returned path is the
 * link between writing and reading. The log target is shared by the whole process, so a test that
 * reads the file calls close_log_file first. Lines are then checked against a regular expression
 * or searched for text.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "app/logging.h"
#include "core/log.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;

// A final newline adds no empty entry, while empty lines in between are kept: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> file_lines(const fs::path& p) {
  auto text = testing::read_file(p);
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// std::tm counts years from 1900 and months from 0, so January 2025 is stored as 125 and 0. With
// tm_isdst at -1, mktime works out daylight saving itself, so the wall time asked for holds in the
// machine's own time zone.
WallTime local_time(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(Logging, FileNameFromLocalStartTime) {
  EXPECT_EQ(log_file_name(local_time(2025, 1, 1, 9, 30, 0)), "app_20250101_093000.log");
  EXPECT_EQ(log_file_name(local_time(2024, 12, 31, 23, 59, 59)), "app_20241231_235959.log");
}

TEST(Logging, HeaderInOrderAndLineFormat) {
  testing::TempDir dir;
  LoggingOptions o;
  o.dir = dir.path() / "nested" / "logs";  // created when missing
  o.display_name = "Orvalis 内测";
  o.environment = "staging";
  o.packaged = true;
  o.start = local_time(2025, 1, 1, 9, 30, 0);
  auto path = setup_logging(o);
  EXPECT_EQ(path, o.dir / "app_20250101_093000.log");
  EXPECT_EQ(log_file_path(), path);
  log::debug("调试 {}", 1);
  log::warning("警告");
  log::error("错误");
  close_log_file();
  // Written after the close, so it must not reach the file; the exact line count below would show
  // it as a ninth line.
  log::info("after close");

  std::regex line_re(R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3}) \[(DEBUG|INFO|WARNING|ERROR)\] (.*)$)");
  std::vector<std::pair<std::string, std::string>> got;  // level, message
  for (auto& l : file_lines(path)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line_re)) << l;
    got.emplace_back(m[2], m[3]);
  }
  // Five header lines and the three messages. The assertion stops the test before the fixed
  // indexes below could run past the end.
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[0].second, "========== Orvalis 内测 启动 ==========");
  EXPECT_EQ(got[1].second, "日志文件: " + path.string());
  EXPECT_TRUE(got[2].second.find("0.1.0") != std::string::npos) << got[2].second;
  EXPECT_EQ(got[3].second, "环境: staging");
  EXPECT_EQ(got[4].second, "运行形态: 打包环境");
  EXPECT_EQ(got[5], (std::pair<std::string, std::string>{"DEBUG", "调试 1"}));
  EXPECT_EQ(got[6], (std::pair<std::string, std::string>{"WARNING", "警告"}));
  EXPECT_EQ(got[7], (std::pair<std::string, std::string>{"ERROR", "错误"}));
}

TEST(Logging, SourceFormAndLibraryChannelsLimited) {
  testing::TempDir dir;
  LoggingOptions o;
  o.dir = dir.path();
  o.display_name = "Orvalis";
  o.environment = "development";
  o.packaged = false;
  auto path = setup_logging(o);
  for (const char* name : {log::WEBSOCKET_LOG_CHANNEL, log::HTTP_CLIENT_LOG_CHANNEL, log::EVENT_LOOP_LOG_CHANNEL}) {
    EXPECT_FALSE(log::channel(name).enabled(log::Level::Info)) << name;
    EXPECT_TRUE(log::channel(name).enabled(log::Level::Warning)) << name;
  }
  log::channel(log::WEBSOCKET_LOG_CHANNEL).info("ws chatter");
  log::channel(log::WEBSOCKET_LOG_CHANNEL).warning("ws warning");
  close_log_file();
  auto text = testing::read_file(path);
  EXPECT_NE(text.find("运行形态: 源码运行"), std::string::npos);
  EXPECT_EQ(text.find("ws chatter"), std::string::npos);
  EXPECT_NE(text.find("[WARNING] ws warning"), std::string::npos);
}

TEST(Logging, LinesFromManyThreadsStayWhole) {
  testing::TempDir dir;
  LoggingOptions o;
  o.dir = dir.path();
  o.display_name = "Orvalis";
  o.environment = "development";
  auto path = setup_logging(o);
  // Keeps the 1600 lines off the console; it is switched back on after the join because the
  // setting outlives this test.
  log::set_stderr_enabled(false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) log::info("线程 {} 行 {} {}", t, i, std::string(100, 'x'));
    });
  for (auto& th : threads) th.join();
  log::set_stderr_enabled(true);
  close_log_file();
  // One digit is enough for threads 0 to 7, and exactly 100 x before the line end exposes a line
  // cut short or mixed with another.
  std::regex line_re(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} \[INFO\] 线程 \d 行 \d+ x{100}$)");
  int n = 0;
  for (auto& l : file_lines(path))
    if (l.find("线程") != std::string::npos) {
      EXPECT_TRUE(std::regex_match(l, line_re)) << l;
      ++n;
    }
  // 8 threads times 200 lines; the header lines are left out by the search above.
  EXPECT_EQ(n, 1600);
}

TEST(Logging, UncreatableFolderFails) {
  testing::TempDir dir;
  // A plain file sits where a parent folder is needed, so "logs" cannot be created beneath it.
  dir.write("blocker", "a file");
  LoggingOptions o;
  o.dir = dir.path() / "blocker" / "logs";
  o.display_name = "Orvalis";
  o.environment = "development";
  EXPECT_THROW(setup_logging(o), fs::filesystem_error);
}

}  // namespace
}  // namespace orvalis
