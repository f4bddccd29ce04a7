// The AI timers follow the recording through the facade's wiring: a start of transcription
// starts both extraction loops, a stop ends them, and the timers see the recording as running.
#include <gtest/gtest.h>

#include "host/fake/fake_webview_host.h"
#include "services/ai/ai_answer_service.h"
#include "services/ai/ai_background_service.h"
#include "services/audio/recording_service.h"
#include "services/bridge/transcription_api.h"
#include "services/bridge/ws_service.h"
#include "support/devserver_process.h"
#include "support/scripted_audio.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

using testing::DevServerProcess;

TEST(AiWithRecording, TimersStartWithTranscriptionAndStopWithIt) {
  DevServerProcess server({"--recognition", "--workflow-port", "0"});
  FacadeConfig cfg;
  cfg.ws_port = testing::free_loopback_port();
  cfg.host = host::FakeWebviewHost::create();
  cfg.os = Os::Linux;
  cfg.device_id = "02:00:00:00:00:63";
  cfg.cloud.server_url = server.api_url();
  TranscriptionAPI api(cfg);
  ASSERT_EQ(api.call("login_to_server", {DevServerProcess::ACCOUNT, DevServerProcess::PASSWORD})["success"], true);
  EXPECT_FALSE(api.ai_answer->auto_extract_running());
  EXPECT_FALSE(api.ai_bg->auto_extract_running());

  // A minute of tone keeps the recording running while the test looks.
  testing::TempDir dir;
  std::vector<int16_t> samples(16000 * 60);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(((i / 20) % 2) ? 6000 : -6000);
  auto wav = dir.write("long.wav", testing::wav_bytes(testing::pcm16(samples), 16000, 1));
  auto r = api.call("start_transcription", json::array({json::array(), json{{"0", "主播"}}, true, wav.string(), "观众丙", nullptr}));
  ASSERT_EQ(r["success"], true) << r;
  EXPECT_TRUE(api.ai_answer->auto_extract_running());
  EXPECT_TRUE(api.ai_bg->auto_extract_running());

  EXPECT_EQ(api.call("stop_transcription", json::array({true})), json(true));
  EXPECT_FALSE(api.ai_answer->auto_extract_running());
  EXPECT_FALSE(api.ai_bg->auto_extract_running());
  // While nothing is recorded, an extraction ends at its first line.
  EXPECT_EQ(api.ai_bg->extract_student_background(), "");
  EXPECT_EQ(api.call("clear_transcript"), json(true));
  EXPECT_TRUE(api.ai_answer->history_questions().empty());
  EXPECT_TRUE(api.ai_bg->bg_history().empty());
  api.ws->stop();
}

}  // namespace
}  // namespace orvalis
