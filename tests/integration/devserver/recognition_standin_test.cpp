// The development stack's recognition stand-in: the devserver hands out its address and key,
// and the program's own transcription client turns a WAV file into the stand-in's phrases.
#include <gtest/gtest.h>

#include <mutex>

#include "core/clock.h"
#include "core/threads.h"
#include "net/http_client.h"
#include "services/audio/shared_audio_runtime.h"
#include "services/audio/transcription_client.h"
#include "support/devserver_process.h"
#include "support/scripted_audio.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::DevServerProcess;

// Logs in to the devserver over HTTP, uses the returned token to read the recognition address and
// key from its environment route, then runs the transcription client on a generated WAV file until
// its thread ends. The callback gathers finished segments, which are compared at the end by text
// and timing.
TEST(RecognitionStandIn, AWavFileIsTranscribedIntoTheStandInsPhrases) {
  DevServerProcess dev({"--recognition"});
  net::HttpClient http;
  net::HttpRequest login;
  login.method = "POST";
  login.url = dev.api_url() + "/auth/login";
  login.set_json({{"account", DevServerProcess::ACCOUNT}, {"password", DevServerProcess::PASSWORD}});
  auto token = http.send(login).json_body()["data"]["token"].get<std::string>();
  net::HttpRequest env_req;
  env_req.url = dev.api_url() + "/env";
  env_req.set_header("Authorization", "Bearer " + token);
  auto env = http.send(env_req).json_body()["data"];
  const auto url = env.value("VOLCENGINE_ASR_URL", "");
  const auto key = env.value("VOLCENGINE_API_KEY", "");
  // A match at position 0 makes this a prefix test, so the port may vary; a failure stops here,
  // before the client is given an unusable address.
  ASSERT_EQ(url.rfind("ws://127.0.0.1:", 0), 0u) << env.dump();
  ASSERT_FALSE(key.empty());
  EXPECT_NE(dev.output().find("recognition " + url), std::string::npos);
  EXPECT_EQ(dev.output().find(key), std::string::npos);  // the key is handed out, never printed

  // 4.6 s of a tone: two whole phrases and most of a third.
  testing::TempDir dir;
  // Multiplying first keeps the integer division exact: 736000 / 10 = 73600 samples, while 46 / 10
  // alone would give 4.
  std::vector<int16_t> samples(16000 * 46 / 10);
  // The subtraction is unsigned and wraps for small remainders; the cast brings it back, so i = 0
  // gives -10000 and values stay within -10000..9999.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>((i * 37) % 20000 - 10000);
  const auto path = dir.write("speech.wav", testing::wav_bytes(testing::pcm16(samples), 16000, 1));

  // Only the file's clock moves by itself; the test never advances the other.
  ManualClock clock, file_clock;
  file_clock.set_auto_advance(true);
  SharedAudioRuntime runtime{Os::Linux};
  TranscriptionClientOptions opts;
  opts.clock = &clock;
  opts.runtime = &runtime;
  opts.audio_file = path;
  opts.file_clock = &file_clock;
  // Declared before the client and its thread, and so destroyed after them, because the callback
  // holds both by reference.
  std::mutex mu;
  std::vector<TranscriptSegment> completed;
  auto client = std::make_shared<VolcengineTranscriptionClient>(
      key, url,
      [&](const std::string&, const std::vector<TranscriptSegment>& segments) {
        std::lock_guard lk(mu);
        // Unfinished segments are skipped; one delivered as completed twice would be stored twice
        // and fail the text comparison.
        for (auto& s : segments)
          if (s.completed) completed.push_back(s);
      },
      std::nullopt, opts);
  BackgroundThread run;
  run.start("standin-client", [client] { client->run(); });
  ASSERT_TRUE(run.join_for(30s));
  EXPECT_TRUE(client->is_shutdown_complete());

  std::lock_guard lk(mu);
  std::vector<std::string> texts;
  for (auto& s : completed) texts.push_back(s.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"大家好，欢迎来到直播间。", "今天给大家带来几款新品。", "有问题可以在评论区留言。"}));
  // Stops the test before the indexing below can run past the end.
  ASSERT_EQ(completed.size(), 3u);
  EXPECT_DOUBLE_EQ(completed[1].start, 2.0);
  // The last phrase ends with the audio: 73600 / 16000 = 4.6 s.
  EXPECT_DOUBLE_EQ(completed[2].end, 4.6);
}

}  // namespace
}  // namespace orvalis
