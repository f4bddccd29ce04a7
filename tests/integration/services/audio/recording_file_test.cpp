// The recording service in test mode with the real recognition client: a WAV file streamed to
// the local recognition peer over loopback becomes transcript lines, and the recording ends by
// itself when the file does.
#include <gtest/gtest.h>

#include "core/log.h"
#include "peers/recognition_peer.h"
#include "services/audio/recording_service.h"
#include "services/cloud/auth_service.h"
#include "services/cloud/session_service.h"
#include "services/common/event_sink.h"
#include "services/transcript/transcript_processor.h"
#include "support/scripted_audio.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::PeerScript;
using testing::RecognitionPeer;
using testing::utterance;
using testing::wait_until;

// The peer is built with this key and the settings function below returns the same one, so the
// client can open a session; the log capture is then searched for it.
const std::string kKey = "sk-rec-91d2e7";

TEST(RecordingWithAFile, TheFileIsTranscribedOnceAndTheRecordingEnds) {
  log::Capture cap;
  RecognitionPeer peer{kKey};
  PeerScript script;
  // The unfinished second utterance makes no line of its own, and the first, sent again in the
  // final result, is not repeated, so exactly two lines are expected.
  script.results_after_frame[3] = json::array({utterance("大家好", true, 0, 600), utterance("欢迎來", false, 700, 900)});
  script.final_utterances = json::array({utterance("大家好", true, 0, 600), utterance("欢迎來到直播间", true, 700, 1900)});
  peer.set_script(script);

  testing::TempDir dir;
  // Eight chunks of 3200 samples, 200 ms each at 16 kHz, so the file lasts 1.6 s.
  std::vector<int16_t> samples(8 * 3200);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>((i * 53) % 12000 - 6000);
  const std::string pcm = testing::pcm16(samples);
  const auto wav = dir.write("host.wav", testing::wav_bytes(pcm, 16000, 1));

  RecordingEventSink events;
  AuthService auth{CloudDefaults{.server_url = "http://127.0.0.1:9/api"}, "02:00:00:00:00:45"};
  SessionService session{events, auth};
  TranscriptProcessor tp{events};
  RecordingService rec{session, tp};
  ManualClock file_clock;
  // Waits on the file's clock pass at once, so the file is not streamed in real time.
  file_clock.set_auto_advance(true);
  TranscriptionClientOptions options;
  options.file_clock = &file_clock;
  rec.set_client_factory(volcengine_client_factory(options));
  rec.set_recognition_settings_fn([&] { return RecognitionSettings{kKey, peer.url()}; });
  tp.set_is_running_fn([&] { return rec.is_running(); });
  tp.start_queue_processor();
  // The session is set by hand and viewer 11 is passed to the start, so no login takes place here.
  session.set_current_session(json(7), std::string("2026-01-01T00:00:00Z"));

  const json r = rec.start_transcription(json::array(), json{{"0", "主播"}}, true, wav.string(), std::nullopt, 11);
  ASSERT_EQ(r, (json{{"success", true}, {"viewer_id", 11}}));
  ASSERT_TRUE(wait_until([&] { return !rec.is_running(); }, 20s)) << cap.text();
  // The run can end before its last results have passed through the transcript queue, hence a
  // second wait.
  ASSERT_TRUE(wait_until([&] { return events.data_of("transcript_update").size() == 2; })) << cap.text();

  const auto lines = events.data_of("transcript_update");
  EXPECT_EQ(lines[0]["text"], "大家好");
  EXPECT_EQ(lines[1]["text"], "欢迎来到直播间");  // simplified
  // Audio from a file takes the speaker name mapped to device "0".
  EXPECT_EQ(lines[0]["speaker"], "主播");
  EXPECT_TRUE(peer.errors().empty()) << peer.errors().front();
  EXPECT_EQ(peer.all_audio(), pcm);  // every chunk once
  // No stop was called: the recording let go of its client by itself.
  EXPECT_EQ(rec.client_count(), 0u);
  EXPECT_FALSE(cap.contains(kKey));
  EXPECT_EQ(tp.full_transcript().size(), 2u);
  EXPECT_EQ(session.current_viewer_id(), 11);
}

}  // namespace
}  // namespace orvalis
