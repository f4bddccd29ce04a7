// Libraries a session may never use are opened on first use, not when the process starts: the
// loader's own trace of the started program says which object brought one in and when.
#include <gtest/gtest.h>

#include <string>

#include "support/process_runner.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

// One start of the program with the loader's trace, shared by the checks below.
class FirstUse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::TempDir cwd, home;
    auto env = testing::clean_environment({"APP_ENV", "SERVER_URL", "FRONTEND_URL", "WS_SCHEME", "WS_PORT",
                                           "DESKTOP_FRONTEND_MODE", "LD_DEBUG"});
    env["HOME"] = home.path().string();
    env["WS_PORT"] = std::to_string(testing::free_loopback_port());
    env["LD_DEBUG"] = "files";
    run_ = new testing::ProcessResult(testing::run_process(
        {(testing::binary_dir() / "orvalis").string()}, env, cwd.path(), std::chrono::seconds(60),
        [&](const std::string& err) {
          return err.find(kListed) != std::string::npos || err.find("❌ 后台启动运行时服务失败") != std::string::npos;
        }));
  }
  static void TearDownTestSuite() {
    delete run_;
    run_ = nullptr;
  }
  static constexpr const char* kListed = "✅ 运行时服务已启动";
  static testing::ProcessResult* run_;
};

testing::ProcessResult* FirstUse::run_ = nullptr;

TEST_F(FirstUse, TheProgramOpensPortAudioForTheDeviceListNotAtStart) {
  const auto& r = *run_;
  ASSERT_TRUE(r.stopped) << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
  ASSERT_NE(r.err.find(kListed), std::string::npos);

  const auto runtime_start = r.err.find("🔧 后台启动运行时服务...");
  ASSERT_NE(runtime_start, std::string::npos);
  for (const char* library : {"libportaudio.so.2", "libjack.so.0", "libdb-5.3.so"}) {
    SCOPED_TRACE(library);
    const auto loaded = r.err.find(std::string("file=") + library + " ");
    ASSERT_NE(loaded, std::string::npos) << "the device list loaded without it";
    EXPECT_GT(loaded, runtime_start) << "loaded before the runtime start";
  }
  const auto at = r.err.find("file=libportaudio.so.2 ");
  const std::string how = r.err.substr(at, r.err.find('\n', at) - at);
  EXPECT_NE(how.find("dynamically loaded by"), std::string::npos) << how;
}

// Nothing converts speech in a start without recording: OpenCC and its dictionary library stay
// out of the process.
TEST_F(FirstUse, TheProgramStartsWithoutOpenCc) {
  const auto& r = *run_;
  ASSERT_TRUE(r.stopped);
  ASSERT_NE(r.err.find(kListed), std::string::npos);
  for (const char* library : {"libopencc.so", "libmarisa.so"}) {
    SCOPED_TRACE(library);
    EXPECT_EQ(r.err.find(std::string("file=") + library), std::string::npos);
  }
}

}  // namespace
}  // namespace orvalis
