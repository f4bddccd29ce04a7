// The controlled relaunch, for real: this test program starts a copy of itself in probe mode,
// which relaunches itself once; the relaunched child writes what it sees.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "app/startup.h"
#include "core/json.h"
#include "support/process_runner.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;
constexpr const char* PROBE_ENV = "ORVALIS_RELAUNCH_PROBE";

// Runs before the test framework starts, only in the probe copies.
[[maybe_unused]] const bool probe_mode = [] {
  const char* report = std::getenv(PROBE_ENV);
  if (!report) return false;
  const char* mark = std::getenv(CERT_RESTART_ENV);
  if (mark) {
    json j;
    j["mark"] = mark;
    j["args"] = current_process_arguments();
    j["cwd"] = current_working_directory().string();
    j["exe"] = current_executable_path().string();
    std::string tmp = std::string(report) + ".tmp";
    std::ofstream(tmp) << j.dump();
    std::rename(tmp.c_str(), report);
    std::_Exit(0);
  }
  try {
    relaunch_current_process("测试重启");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relaunch failed: %s\n", e.what());
    std::_Exit(3);
  }
  std::_Exit(0);
}();

TEST(Relaunch, ChildSeesMarkSameArgumentsAndWorkingDirectory) {
  testing::TempDir cwd, out;
  const fs::path report = out.path() / "report.json";
  auto env = testing::clean_environment({});
  env[PROBE_ENV] = report.string();
  const std::vector<std::string> args = {"--first", "带 空格 的参数", "", "--flag=x"};
  std::vector<std::string> argv{current_executable_path().string()};
  argv.insert(argv.end(), args.begin(), args.end());

  auto r = testing::run_process(argv, env, cwd.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("🔄 准备重启应用: 测试重启"), std::string::npos) << r.err;
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(report); }, std::chrono::seconds(20)));
  auto j = json::parse(testing::read_file(report));
  EXPECT_EQ(j["mark"], "1");
  EXPECT_EQ(j["args"].get<std::vector<std::string>>(), args);
  EXPECT_EQ(fs::path(j["cwd"].get<std::string>()), fs::canonical(cwd.path()));
  EXPECT_EQ(j["exe"], current_executable_path().string());
}

}  // namespace
}  // namespace orvalis
