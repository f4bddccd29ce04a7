// An installer that started ends the program through the shell's orderly exit, then for good.
#include <gtest/gtest.h>

#include "host/fake/fake_webview_host.h"
#include "platform/simulated_windows_api.h"
#include "services/bridge/transcription_api.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

struct UpdateExit : ::testing::Test {
  testing::TempDir dir;
  std::shared_ptr<SimulatedWindowsSystem> system = std::make_shared<SimulatedWindowsSystem>();
  SimulatedWindowsApi windows{system};
  ManualClock clock;
  std::vector<std::string> steps;
  std::unique_ptr<TranscriptionAPI> api;
  void SetUp() override {
    clock.set_auto_advance(true);
    FacadeConfig cfg;
    cfg.ws_port = 0;
    cfg.device_id = "02:00:00:00:00:01";
    cfg.cloud.server_url = "http://127.0.0.1:9/api";
    cfg.host = host::FakeWebviewHost::create();
    cfg.os = Os::Windows;
    cfg.windows_api = &windows;
    cfg.clock = &clock;
    cfg.updater.expected_publisher = "Orvalis Software Ltd";
    cfg.terminate_process = [this] { steps.push_back("terminate"); };
    api = std::make_unique<TranscriptionAPI>(cfg);
  }
};

TEST_F(UpdateExit, TheOrderlyExitRunsBeforeTheProcessEnds) {
  auto exe = dir.write("Orvalis-Setup.exe", "MZ");
  windows.set_file_signature(exe.string(), {true, "Orvalis Software Ltd", ""});
  auto life = api->lifecycle();
  api->set_orderly_exit([this, life](const std::string& reason) {
    steps.push_back("orderly: " + reason);
    life->set_cleanup_done(true);  // the shell's clean-up finished
  });
  EXPECT_TRUE(api->update->install_update(exe));
  EXPECT_EQ(steps, (std::vector<std::string>{"orderly: 安装更新", "terminate"}));
  EXPECT_EQ(windows.opened_files(), std::vector<std::string>{exe.string()});
}

TEST_F(UpdateExit, AnExitThatDoesNotFinishStillEndsTheProcess) {
  auto exe = dir.write("Orvalis-Setup.exe", "MZ");
  windows.set_file_signature(exe.string(), {true, "Orvalis Software Ltd", ""});
  api->set_orderly_exit([this](const std::string&) { steps.push_back("orderly"); });  // never done
  EXPECT_TRUE(api->update->install_update(exe));
  EXPECT_EQ(steps, (std::vector<std::string>{"orderly", "terminate"}));

  // Without a shell the process ends at once; a refused installer ends nothing.
  steps.clear();
  api->set_orderly_exit({});
  EXPECT_TRUE(api->update->install_update(exe));
  EXPECT_EQ(steps, (std::vector<std::string>{"terminate"}));
  steps.clear();
  windows.set_file_signature(exe.string(), {false, "", "bad digest"});
  EXPECT_FALSE(api->update->install_update(exe));
  EXPECT_TRUE(steps.empty());
}

}  // namespace
}  // namespace orvalis
