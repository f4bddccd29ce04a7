// Runs the built program the way a user does and checks what it leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "support/process_runner.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Each test hands these names to testing::clean_environment first and then adds the variables its
// own case needs.
const std::vector<std::string> CONFIG_VARS = {
    "APP_ENV", "SERVER_URL", "FRONTEND_URL", "SHOW_DEBUG_BUTTONS", "WS_SCHEME", "WS_PORT",
    "VOLCENGINE_API_KEY", "VOLCENGINE_ASR_URL", "DIFY_API_URL", "DIFY_API_KEY",
    "DIFY_BACKGROUND_WORKFLOW_TOKEN", "DIFY_QUESTION_WORKFLOW_TOKEN", "DIFY_ANSWER_WORKFLOW_TOKEN",
    "DESKTOP_FRONTEND_MODE"};

std::string program() { return (testing::binary_dir() / "orvalis").string(); }

// The program keeps running with its window; these tests end it once start-up is complete.
bool started(const std::string& err) { return err.find("应用启动完成") != std::string::npos; }

// Collects regular files at any depth. A folder that does not exist sets ec in the iterator's
// constructor and yields an empty list, so callers can use an empty result to mean that nothing
// was written. Empty folders are not counted either.
std::vector<fs::path> files_under(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // Only opening dir reports through ec; an error while advancing with ++it throws and fails the
  // test.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) out.push_back(it->path());
  return out;
}

// Header lines, in order, at the top of a log file.
void expect_header(const fs::path& log, const std::string& display_name, const std::string& env, const std::string& form) {
  // Only lines of the form time, level, message count as log records, and group 2 keeps the
  // message. For example, "2025-01-02 03:04:05,678 [INFO] 环境: staging" becomes "环境: staging".
  auto text = testing::read_file(log);
  std::vector<std::string> lines;
  std::regex line_re(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} \[(DEBUG|INFO|WARNING|ERROR)\] (.*)$)");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline ends at text.size(); start then moves past the end and the
    // loop stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    std::smatch m;
    // Lines of another shape are dropped, so the indexes below count log records and not physical
    // lines.
    if (std::regex_match(line, m, line_re)) lines.push_back(m[2]);
    start = end + 1;
  }
  // A fatal assertion in a helper returns from the helper only. It keeps the indexing below in
  // range, but the calling test carries on.
  ASSERT_GE(lines.size(), 5u) << text;
  EXPECT_EQ(lines[0], "========== " + display_name + " 启动 ==========");
  EXPECT_EQ(lines[1], "日志文件: " + log.string());
  EXPECT_NE(lines[2].find("0.1"), std::string::npos) << lines[2];  // names the version
  EXPECT_EQ(lines[3], "环境: " + env);
  EXPECT_EQ(lines[4], "运行形态: " + form);
}

// Staging needs both addresses, and only one is given. No stop condition is passed to run_process,
// so the program has to end by itself, and the timed_out check tells that apart from being cut
// off.
TEST(Program, StagingWithOnlyServerUrlStopsBeforeAnyLog) {
  TempDir cwd, home, res;
  auto env = testing::clean_environment(CONFIG_VARS);
  env["APP_ENV"] = "staging";
  env["SERVER_URL"] = "https://staging.example/api";
  env["HOME"] = home.path().string();
  env["ORVALIS_RESOURCE_DIR"] = res.path().string();
  // A source run logs in the working directory and a packaged run under HOME, so both folders are
  // checked in both modes.
  for (const char* packaged : {"0", "1"}) {
    env["ORVALIS_PACKAGED"] = packaged;
    auto r = testing::run_process({program()}, env, cwd.path());
    EXPECT_NE(r.exit_code, 0) << packaged;
    EXPECT_FALSE(r.timed_out);
    // Comparing the whole of standard error also proves that no log line was printed before the
    // refusal.
    EXPECT_EQ(r.err, "APP_ENV=staging requires explicit SERVER_URL and FRONTEND_URL\n") << packaged;
    EXPECT_TRUE(files_under(cwd.path()).empty());
    EXPECT_TRUE(files_under(home.path()).empty());
  }
}

// The value comes from the .env file in the resource folder and not from the process environment,
// so the test also covers loading that file. The exact message and the absent logs folder show
// that the check comes before logging is set up.
TEST(Program, BadValuesPrintTheirRule) {
  TempDir cwd, res;
  res.write(".env", "WS_SCHEME=\n");
  auto env = testing::clean_environment(CONFIG_VARS);
  env["ORVALIS_RESOURCE_DIR"] = res.path().string();
  auto r = testing::run_process({program()}, env, cwd.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "WS_SCHEME must be one of: auto, ws, wss\n");
  EXPECT_FALSE(fs::exists(cwd.path() / "logs"));
}

TEST(Program, SourceTreeRunWritesLogInWorkingDirectory) {
  // No resource folder is set for this run, and a .env file in the source tree could change the
  // environment name that the header check expects.
  if (fs::exists(testing::source_dir() / ".env") || fs::exists(testing::source_dir() / ".env.development"))
    GTEST_SKIP() << "the source tree carries a .env file";
  TempDir cwd;
  auto env = testing::clean_environment(CONFIG_VARS);
  env["HOME"] = cwd.path().string();
  auto r = testing::run_process({program()}, env, cwd.path(), std::chrono::seconds(20), started);
  // The header is only read once the stop condition has ended the run; a program that quit early
  // fails here and shows its error output.
  ASSERT_TRUE(r.stopped) << r.err;
  auto files = files_under(cwd.path() / "logs");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].parent_path(), cwd.path() / "logs");
  // The name carries a date of eight digits and a time of six, as in app_20250131_235959.log.
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(app_\d{8}_\d{6}\.log)")))
      << files[0];
  expect_header(files[0], "Orvalis", "development", "源码运行");
  // Every line also went to standard error.
  EXPECT_NE(r.err.find("环境: development"), std::string::npos);
  EXPECT_NE(r.err.find("应用启动完成"), std::string::npos);
}

TEST(Program, PackagedRunLogsUnderHomeAndWorksFromHome) {
  TempDir cwd, home, res;
  // The capital letter and the trailing space are deliberate: the header must still say "staging".
  // That cleaned name also selects .env.staging, which supplies the two addresses staging
  // requires, so the run only starts if both steps work.
  res.write(".env", "APP_ENV=Staging \nDESKTOP_FRONTEND_MODE=local\n");
  res.write(".env.staging", "SERVER_URL=https://stg.example/api\nFRONTEND_URL=https://stg.example/desktop/\n");
  auto env = testing::clean_environment(CONFIG_VARS);
  env["HOME"] = home.path().string();
  env["ORVALIS_PACKAGED"] = "1";
  env["ORVALIS_RESOURCE_DIR"] = res.path().string();
  auto r = testing::run_process({program()}, env, cwd.path(), std::chrono::seconds(20), started);
  ASSERT_TRUE(r.stopped) << r.err;
  // The program was started in cwd but must leave no file there; the log line checked below names
  // HOME as its working directory.
  EXPECT_TRUE(files_under(cwd.path()).empty());
  auto files = files_under(home.path() / ".Orvalis 内测" / "logs");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].parent_path(), home.path() / ".Orvalis 内测" / "logs");
  expect_header(files[0], "Orvalis 内测", "staging", "打包环境");
  auto text = testing::read_file(files[0]);
  EXPECT_NE(text.find("环境变量加载成功: " + (res.path() / ".env").string()), std::string::npos);
  EXPECT_NE(text.find("环境变量加载成功: " + (res.path() / ".env.staging").string()), std::string::npos);
  EXPECT_NE(text.find("工作目录: " + home.path().string()), std::string::npos);
  // Logs, runtime data and the browser's cookies and storage are the user's alone.
  size_t private_entries = 0;
  for (auto it = fs::recursive_directory_iterator(home.path()); it != fs::recursive_directory_iterator(); ++it) {
    // status() follows links, so a symlink would be judged by the permissions of its target, which
    // may lie outside HOME.
    if (it->is_symlink()) continue;
    // The mask covers all group and other bits: 0600 or 0700 passes, while 0640 fails.
    EXPECT_EQ(it->status().permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
        << it->path();
    ++private_entries;
  }
  // Keeps the loop from passing on a nearly empty folder: the application folder, its logs folder
  // and the log file already make three, so something beyond the log must have been checked.
  EXPECT_GT(private_entries, 3u);
  EXPECT_TRUE(fs::exists(home.path() / ".local/share/Orvalis 内测/webview/webkit"));
}

// The install rules put the program and its resource folder into a prefix; the installed program
// starts in packaged mode and logs under the user's folder.
TEST(Program, InstalledIntoAPrefixRunsPackaged) {
  TempDir prefix, cwd, home;
  auto env = testing::clean_environment(CONFIG_VARS);
  // Runs the real install step from the build folder into a temporary prefix, with a longer limit
  // than the program runs get.
  auto install = testing::run_process({ORVALIS_CMAKE_COMMAND, "--install", testing::binary_dir().string(), "--prefix",
                                       prefix.path().string()},
                                      env, cwd.path(), std::chrono::seconds(120));
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  ASSERT_TRUE(fs::is_regular_file(prefix.path() / "bin/orvalis"));
  EXPECT_TRUE(fs::is_directory(prefix.path() / "share/orvalis"));

  // Neither ORVALIS_PACKAGED nor APP_ENV is set here, so the installed program has to arrive at
  // packaged mode and the production environment by itself.
  env["HOME"] = home.path().string();
  auto r = testing::run_process({(prefix.path() / "bin/orvalis").string()}, env, cwd.path(),
                                std::chrono::seconds(20), started);
  ASSERT_TRUE(r.stopped) << r.err;
  EXPECT_TRUE(files_under(cwd.path()).empty());
  auto files = files_under(home.path() / ".Orvalis" / "logs");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].parent_path(), home.path() / ".Orvalis" / "logs");
  expect_header(files[0], "Orvalis", "production", "打包环境");
}

// --help and --version answer on standard output and start nothing (no log, no window).
TEST(Program, HelpAndVersionPrintAndExit) {
  for (const char* option : {"--help", "--version"}) {
    TempDir cwd, home;
    auto env = testing::clean_environment(CONFIG_VARS);
    env["HOME"] = home.path().string();
    auto r = testing::run_process({program(), option}, env, cwd.path());
    EXPECT_EQ(r.exit_code, 0) << option << r.err;
    EXPECT_EQ(r.err, "") << option;
    // The option is wrapped in std::string because comparing a const char* with a literal would
    // compare addresses.
    EXPECT_NE(r.out.find(std::string(option) == "--help" ? "Usage: orvalis" : "orvalis 0.1"), std::string::npos) << r.out;
    EXPECT_TRUE(files_under(cwd.path()).empty()) << option;
    EXPECT_TRUE(files_under(home.path()).empty()) << option;
  }
}

// A second start finds the first one's lock, asks it to show its window and exits with status 0
// before any log of its own.
TEST(Program, SecondStartBringsTheFirstForwardAndExits) {
  TempDir cwd, home;
  auto env = testing::clean_environment(CONFIG_VARS);
  env["HOME"] = home.path().string();
  // The runner thread writes these flags while the test thread polls them, hence atomics. The
  // plain result in first is read only after join().
  std::atomic<bool> first_started{false}, activated{false};
  testing::ProcessResult first;
  std::thread runner([&] {
    // The first program is kept alive past its start-up and ends only when the activation message
    // appears, or after 60 seconds if the second start never reaches it.
    first = testing::run_process({program()}, env, cwd.path(), std::chrono::seconds(60), [&](const std::string& err) {
      first_started = started(err);
      activated = err.find("🔍 新启动的实例请求激活窗口，显示主窗口") != std::string::npos;
      return activated.load();
    });
  });
  // Starting the second program earlier would make it a race over which of the two takes the lock.
  ASSERT_TRUE(testing::wait_until([&] { return first_started.load(); }, std::chrono::milliseconds(30000)));
  EXPECT_TRUE(fs::exists(home.path() / ".local/share/Orvalis/instance.lock"));

  // Both runs share HOME, and with it the lock, but the second gets its own working directory so
  // that a log written by it would be noticed.
  TempDir cwd2;
  auto second = testing::run_process({program()}, env, cwd2.path(), std::chrono::seconds(20));
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.err, "");
  EXPECT_TRUE(files_under(cwd2.path()).empty()) << "no log of its own";
  runner.join();
  EXPECT_TRUE(first.stopped) << first.err;
  EXPECT_TRUE(activated);
  EXPECT_NE(first.err.find("✅ 单例检查通过，继续启动"), std::string::npos) << first.err;
}

}  // namespace
}  // namespace orvalis
