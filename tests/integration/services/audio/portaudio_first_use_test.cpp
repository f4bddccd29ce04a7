// The program opens PortAudio when the device list is first loaded (after the main window has
// loaded), not when the process starts: the loader's own trace of the started program says
// which object brought it in and when.
#include <gtest/gtest.h>

#include <string>

#include "support/process_runner.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

TEST(PortAudioFirstUse, TheProgramOpensItForTheDeviceListNotAtStart) {
  testing::TempDir cwd, home;
  auto env = testing::clean_environment({"APP_ENV", "SERVER_URL", "FRONTEND_URL", "WS_SCHEME", "WS_PORT",
                                         "DESKTOP_FRONTEND_MODE", "LD_DEBUG"});
  env["HOME"] = home.path().string();
  env["WS_PORT"] = std::to_string(testing::free_loopback_port());
  env["LD_DEBUG"] = "files";
  const std::string listed = "✅ 运行时服务已启动";
  auto r = testing::run_process({(testing::binary_dir() / "orvalis").string()}, env, cwd.path(),
                                std::chrono::seconds(60), [&](const std::string& err) {
                                  return err.find(listed) != std::string::npos ||
                                         err.find("❌ 后台启动运行时服务失败") != std::string::npos;
                                });
  ASSERT_TRUE(r.stopped) << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
  ASSERT_NE(r.err.find(listed), std::string::npos);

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

}  // namespace
}  // namespace orvalis
