// Live transcription through the facade against the development stack: the devserver hands out
// its recognition stand-in after login, a WAV file in test mode becomes transcript lines stored
// under the new viewer, and a start that lacks something creates nothing on the server.
#include <gtest/gtest.h>

#include "core/log.h"
#include "host/fake/fake_webview_host.h"
#include "services/audio/recording_service.h"
#include "services/bridge/transcription_api.h"
#include "services/bridge/ws_service.h"
#include "services/transcript/transcript_processor.h"
#include "support/devserver_process.h"
#include "support/scripted_audio.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::DevServerProcess;
using testing::wait_until;

std::unique_ptr<TranscriptionAPI> logged_in_facade(const DevServerProcess& server) {
  FacadeConfig cfg;
  cfg.ws_port = testing::free_loopback_port();
  cfg.host = host::FakeWebviewHost::create();
  cfg.os = Os::Linux;
  cfg.device_id = "02:00:00:00:00:13";
  cfg.cloud.server_url = server.api_url();
  auto api = std::make_unique<TranscriptionAPI>(cfg);
  auto r = api->call("login_to_server", {DevServerProcess::ACCOUNT, DevServerProcess::PASSWORD});
  EXPECT_EQ(r["success"], true) << r;
  return api;
}

// 2.2 s of a steady tone: the stand-in hears one whole phrase and the start of the next.
std::filesystem::path write_speech(const testing::TempDir& dir) {
  std::vector<int16_t> samples(16000 * 22 / 10);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(((i / 20) % 2) ? 6000 : -6000);
  return dir.write("host.wav", testing::wav_bytes(testing::pcm16(samples), 16000, 1));
}

TEST(RecordingOnTheDevStack, AWavFileIsTranscribedAndStoredUnderTheNewViewer) {
  DevServerProcess server({"--recognition"});
  auto api = logged_in_facade(server);
  testing::TempDir dir;
  const auto wav = write_speech(dir);
  const json r = api->call("start_transcription",
                           json::array({json::array(), json{{"0", "主播"}}, true, wav.string(), "观众乙", nullptr}));
  ASSERT_EQ(r["success"], true) << r << server.output();
  const json viewer = r["viewer_id"];
  ASSERT_FALSE(viewer.is_null());
  // The file ends, the pending line is flushed, and the recording stops by itself.
  ASSERT_TRUE(wait_until([&] { return !api->recording->is_running(); }, 30s));
  ASSERT_TRUE(wait_until([&] { return api->transcript->full_transcript().size() == 2; }, 10s));
  const auto lines = api->transcript->full_transcript();
  EXPECT_EQ(lines[0].text, "大家好，欢迎来到直播间。");
  EXPECT_EQ(lines[1].text, "今天给大家带来几款新品。");
  EXPECT_EQ(lines[0].speaker, "主播");
  auto rows = [&] {
    return server.query("SELECT text FROM transcripts WHERE viewer_id = " + viewer.dump() + " ORDER BY id");
  };
  ASSERT_TRUE(wait_until([&] { return rows().size() == 2; }, 10s)) << rows();
  EXPECT_EQ(rows()[1]["text"], "今天给大家带来几款新品。");
  EXPECT_EQ(server.query("SELECT id FROM sessions").size(), 1u) << "a session was made for the recording";
  EXPECT_EQ(api->call("stop_transcription", json::array({true})), json(true));
  api->ws->stop();
}

TEST(RecordingOnTheDevStack, AStartThatLacksSomethingCreatesNothingOnTheServer) {
  DevServerProcess server;  // no recognition service configured
  auto api = logged_in_facade(server);
  testing::TempDir dir;
  const auto wav = write_speech(dir);
  const std::string missing = (dir.path() / "none.wav").string();
  struct Case {
    json args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {json::array({json::array(), json::object(), true, wav.string()}), "未配置语音识别密钥，请先登录"},
      {json::array({json::array(), json::object(), true, missing}), "测试音频文件不存在: " + missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(api->call("start_transcription", c.args), (json{{"success", false}, {"message", c.message}}));
  }
  EXPECT_FALSE(api->recording->is_running());
  EXPECT_TRUE(server.query("SELECT id FROM sessions").empty());
  EXPECT_TRUE(server.query("SELECT id FROM viewers").empty());
  api->ws->stop();
}

}  // namespace
}  // namespace orvalis
