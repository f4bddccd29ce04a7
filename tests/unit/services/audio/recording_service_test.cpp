// The recording service with scripted recognition clients: start refusals (checked before any
// record or client), replacement pauses and the stable-run reset on the test clock, pause and
// resume with the same viewer, stop with the history cleared.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "core/clock.h"
#include "core/log.h"
#include "core/signal.h"
#include "services/audio/recording_service.h"
#include "services/common/event_sink.h"
#include "services/cloud/auth_service.h"
#include "services/cloud/session_service.h"
#include "services/transcript/transcript_processor.h"
#include "support/scripted_audio.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using orvalis::testing::TempDir;
using orvalis::testing::wait_until;

// A client that runs for a set time on the test clock and then ends (unexpectedly), or, with
// no time set, runs until it is closed.
class ScriptedClient final : public RecognitionClient {
 public:
  ScriptedClient(Clock& clock, std::optional<double> run_seconds, RecognitionClientRequest request)
      : clock_(clock), run_seconds_(run_seconds), request(std::move(request)) {}
  // Sets started first, so a test can wait until the client is really running. With a run time it
  // sleeps on the test clock and hands over closed_ as the wake signal; without one it waits for
  // closed_ for at most 30 s, so a test that forgets to close it cannot hang for good.
  void run() override {
    started.set();
    if (run_seconds_) clock_.sleep_for(seconds_d(*run_seconds_), &closed_);
    else closed_.wait_for(30s);
    done_.set();
  }
  // The reason is stored before closed_ is set, so whoever is woken by the signal already finds
  // it. A second close would overwrite the reason here.
  void close_websocket(const std::string& reason) override {
    {
      std::lock_guard lk(mu_);
      close_reason = reason;
    }
    closed_.set();
  }
  // Either signal is enough: a client that ended by itself counts as shut down, and so does one
  // that was closed but whose run has not returned yet.
  bool is_shutdown_complete() const override { return done_.is_set() || closed_.is_set(); }
  bool has_stream() const override { return true; }
  // Never names a reason, even after a close, and is_expected_shutdown_exception is false as well,
  // so nothing in this client marks its end as planned.
  std::optional<std::string> stop_reason() const override { return std::nullopt; }
  std::optional<std::string> connect_id() const override { return "cid"; }
  bool is_expected_shutdown_exception(const std::exception&) const override { return false; }
  std::string reason() {
    std::lock_guard lk(mu_);
    return close_reason;
  }

  Signal started;

 private:
  Clock& clock_;
  std::optional<double> run_seconds_;
  Signal closed_, done_;
  std::mutex mu_;
  std::string close_reason;

 public:
  // The constructor parameter has the same name; inside the initialiser, std::move(request) means
  // the parameter, which fills this member. Tests read it to see what the service asked for and to
  // call on_result by hand.
  RecognitionClientRequest request;
};

// The client factory uses mu, runs and clients, which are declared after rec and so are destroyed
// before it. That is why TearDown has to stop the service while all of them still exist.
struct RecordingFixture : ::testing::Test {
  RecordingEventSink events;
  ManualClock clock;
  AuthService auth{CloudDefaults{.server_url = "http://127.0.0.1:9/api"}, "02:00:00:00:00:44"};
  SessionService session{events, auth, clock};
  TranscriptProcessor tp{events, clock};
  RecordingService rec{session, tp, clock};
  RecognitionSettings recognition{"key-1", "ws://127.0.0.1:9/asr"};
  std::mutex mu;
  std::deque<std::optional<double>> runs;  // how long each next client runs; none: until closed
  std::vector<std::shared_ptr<ScriptedClient>> clients;
  TempDir dir;

  void SetUp() override {
    // Sleeps on the clock pass without the test moving it, so runs and pauses of many seconds cost
    // little real time.
    clock.set_auto_advance(true);
    session.set_current_session(json(1), std::string("2026-01-01T00:00:00Z"));
    // The settings are read through this function and not stored once, so a test can change
    // recognition after SetUp and the next start sees it.
    rec.set_recognition_settings_fn([this] { return recognition; });
    rec.set_audio_devices(json::array({json{{"index", 0}, {"name", "麦克风"}, {"type", "microphone"}},
                                       json{{"index", 3}, {"name", "声卡"}, {"type", "microphone"}}}));
    // Takes the run times in order, one for each client made; an empty queue gives no time, so
    // that client runs until closed. The lock is shared with made() and client(), which the test
    // calls while the service may be creating clients.
    rec.set_client_factory([this](const RecognitionClientRequest& request) {
      std::lock_guard lk(mu);
      std::optional<double> r;
      if (!runs.empty()) {
        r = runs.front();
        runs.pop_front();
      }
      auto c = std::make_shared<ScriptedClient>(clock, r, request);
      clients.push_back(c);
      return c;
    });
    tp.set_is_running_fn([this] { return rec.is_running(); });
  }
  // Also runs after a test that has already stopped the service, so a repeated stop has to be
  // harmless.
  void TearDown() override { rec.stop_transcription(true); }
  size_t made() {
    std::lock_guard lk(mu);
    return clients.size();
  }
  // Throws std::out_of_range when client i has not been made yet, so wait on made() first. Indexes
  // follow the order of creation, replacements included.
  std::shared_ptr<ScriptedClient> client(size_t i) {
    std::lock_guard lk(mu);
    return clients.at(i);
  }
};

TEST_F(RecordingFixture, RefusalsAreCheckedBeforeAnythingIsCreated) {
  auto good_wav = dir.write("ok.wav", testing::wav_bytes(testing::constant_chunk(1600, 1, 0), 16000, 1));
  // 32 bits per sample with format tag 3: a readable WAV file, but not the 16-bit PCM the start
  // asks for.
  auto float_wav = dir.write("f.wav", testing::wav_bytes(std::string(6400, '\0'), 16000, 1, 32, 3));
  struct Case {
    const char* name;
    std::function<void()> arrange;
    json devices;
    bool test_mode;
    std::optional<std::string> file;
    std::string message;
  };
  // SetUp offers devices 0 and 3, so of the selected 0 and 7 only 7 is named in the refusal. The
  // two test file cases select no device and still reach the file check, because that mode needs
  // none.
  const std::vector<Case> cases = {
      {"no devices", [this] { rec.set_audio_devices(json::array()); }, json::array({0}), false, {}, "未检测到可用音频设备"},
      {"none selected", {}, json::array(), false, {}, "未检测到可用音频设备"},
      {"unknown index", {}, json::array({0, 7}), false, {}, "无效的设备索引: [7]"},
      {"missing key", [this] { recognition.api_key = ""; }, json::array({0}), false, {}, "未配置语音识别密钥，请先登录"},
      {"missing address", [this] { recognition.asr_url = ""; }, json::array({0}), false, {}, "未配置语音识别服务地址"},
      {"missing test file", {}, json::array(), true, (dir.path() / "nope.wav").string(),
       "测试音频文件不存在: " + (dir.path() / "nope.wav").string()},
      {"test file not 16-bit", {}, json::array(), true, float_wav.string(), ""},
      {"device test running", [this] { rec.set_audio_test_running_fn([] { return true; }); }, json::array({0}), false, {},
       "请先停止设备测试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recognition = {"key-1", "ws://127.0.0.1:9/asr"};
    // Called again for each case because an earlier one may have emptied the device list;
    // recognition is not restored by SetUp and is reset on the line before.
    SetUp();
    if (c.arrange) c.arrange();
    // Cleared up front so that the null check below tells whether this refused start set a viewer.
    session.set_current_viewer_id(nullptr);
    auto r = rec.start_transcription(c.devices, json::object(), c.test_mode, c.file, std::string("观众"), nullptr);
    EXPECT_EQ(r["success"], false) << r;
    // An empty message in the table means that only the beginning of the text is checked, since
    // details follow it; rfind with position 0 is a starts-with test.
    if (!c.message.empty()) EXPECT_EQ(r["message"], c.message);
    else EXPECT_EQ(r["message"].get<std::string>().rfind("测试音频必须是 16 位 PCM 的 WAV 文件", 0), 0u) << r;
    EXPECT_FALSE(rec.is_running());
    EXPECT_EQ(made(), 0u);
    EXPECT_TRUE(session.current_viewer_id().is_null());
    // SetUp does not undo this function, so without the reset a case added after the last one
    // would be refused for a running device test.
    rec.set_audio_test_running_fn({});
  }
  (void)good_wav;
}

TEST_F(RecordingFixture, StartRunsOneClientPerDeviceAndRefusesASecondStart) {
  // Device indexes may come as numbers or as strings: "3" reaches its client as the number 3. The
  // names are keyed by the index as a string, and only device 0 is given one.
  auto r = rec.start_transcription(json::array({0, "3"}), json{{"0", "主播"}}, false, std::nullopt, std::nullopt, 5);
  ASSERT_EQ(r, (json{{"success", true}, {"viewer_id", 5}}));
  ASSERT_TRUE(wait_until([&] { return made() == 2; }));
  EXPECT_EQ(client(0)->request.device_index, 0);
  EXPECT_EQ(client(1)->request.device_index, 3);
  EXPECT_EQ(client(0)->request.recognition.api_key, "key-1");
  EXPECT_EQ(session.current_viewer_id(), 5);
  EXPECT_EQ(rec.start_transcription(json::array({0}), json::object(), false)["message"], "录音已在运行");
  // Results reach the transcript under the names given, "设备{index}" otherwise.
  client(0)->request.on_result(1, "", {{"你好", 0, 1, true}});
  client(1)->request.on_result(1, "", {{"大家好", 0, 1, true}});
  tp.start_queue_processor();
  ASSERT_TRUE(wait_until([&] { return tp.full_transcript().size() == 2; }));
  // A set, because the order in which the two devices' results are processed does not matter here.
  std::set<std::string> speakers;
  for (auto& e : tp.full_transcript()) speakers.insert(e.speaker);
  EXPECT_EQ(speakers, (std::set<std::string>{"主播", "设备3"}));
}

TEST_F(RecordingFixture, EndingClientsAreReplacedAfterGrowingPausesAndAStableRunResetsTheCount) {
  log::Capture cap;
  // Four quick failures, then a client that runs 10 s and fails, then one that keeps running.
  runs = {0.1, 0.1, 0.1, 0.1, 10.0, 0.1, std::nullopt};
  ASSERT_EQ(rec.start_transcription(json::array({0}), json::object(), false, std::nullopt, std::nullopt, 5)["success"], true);
  // Seven clients are the first and six replacements. The runs add up to 10.5 s and the pauses to
  // 14 s, all on the test clock; the 20 s here only bounds the wait.
  ASSERT_TRUE(wait_until([&] { return made() == 7 && client(6)->started.is_set(); }, 20000ms)) << cap.text();
  std::vector<std::string> pauses;
  for (auto& l : cap.lines()) {
    // Keeps the line from the match onwards, so whatever the log puts in front of the message does
    // not enter the comparison.
    auto p = l.find("设备 0 等待 ");
    if (p != std::string::npos) pauses.push_back(l.substr(p));
  }
  // 0 s (no line), 2, 4, 6 s; after the stable run the count starts again: no pause, then 2 s.
  EXPECT_EQ(pauses, (std::vector<std::string>{"设备 0 等待 2 秒后重连...", "设备 0 等待 4 秒后重连...",
                                              "设备 0 等待 6 秒后重连...", "设备 0 等待 2 秒后重连..."}));
  EXPECT_EQ(cap.count("设备 0 连接稳定，重置重连计数"), 1u);
  // Counted since the reset: one replacement after the 10 s run and one after the 0.1 s run that
  // followed it.
  EXPECT_EQ(rec.reconnect_attempts("0"), 2);
  // Seven clients were made, but an ended one is dropped when its replacement takes over.
  EXPECT_EQ(rec.client_count(), 1u);
}

TEST_F(RecordingFixture, GivesUpADeviceAfterTenReplacementsInARow) {
  log::Capture cap;
  // One run time more than the eleven clients expected, so a replacement too many would also end
  // quickly and show up in the count.
  runs.assign(12, 0.1);
  ASSERT_EQ(rec.start_transcription(json::array({0}), json::object(), false, std::nullopt, std::nullopt, 5)["success"], true);
  ASSERT_TRUE(wait_until([&] { return cap.contains("设备 0 重连次数已达上限"); }, 20000ms));
  EXPECT_EQ(made(), 11u);  // the first and ten replacements
  // Giving up on a device, even the only one, does not end the transcription.
  EXPECT_TRUE(rec.is_running());
}

TEST_F(RecordingFixture, PauseKeepsViewerAndTranscriptAndResumeCreatesNoViewer) {
  ASSERT_EQ(rec.start_transcription(json::array({0}), json::object(), false, std::nullopt, std::nullopt, 5)["success"], true);
  ASSERT_TRUE(wait_until([&] { return made() == 1 && client(0)->started.is_set(); }));
  // The first segment is definite and enters the transcript at once; the second is still interim,
  // so the wait below expects one entry and not two.
  client(0)->request.on_result(1, "", {{"第一句", 0, 1, true}, {"还没说完", 1, 2, false}});
  tp.start_queue_processor();
  ASSERT_TRUE(wait_until([&] { return tp.full_transcript().size() == 1; }));
  // false means pause: the client is closed with the reason "pause", while the viewer and the
  // transcript stay.
  EXPECT_TRUE(rec.stop_transcription(false));
  EXPECT_EQ(client(0)->reason(), "pause");
  EXPECT_EQ(session.current_viewer_id(), 5);
  EXPECT_EQ(tp.full_transcript().size(), 2u);  // the pending text was flushed
  // The same viewer id is passed in again and comes back unchanged, and the two transcript entries
  // survive the restart.
  ASSERT_EQ(rec.start_transcription(json::array({0}), json::object(), false, std::nullopt, std::nullopt, 5),
            (json{{"success", true}, {"viewer_id", 5}}));
  EXPECT_EQ(tp.full_transcript().size(), 2u);
  // true means a full stop: the resumed client, the second one made, gets the reason "stop", and
  // the viewer and transcript that the pause kept are dropped.
  EXPECT_TRUE(rec.stop_transcription(true));
  EXPECT_EQ(client(1)->reason(), "stop");
  EXPECT_TRUE(session.current_viewer_id().is_null());
  EXPECT_TRUE(tp.full_transcript().empty());
  EXPECT_FALSE(rec.is_running());
}

TEST_F(RecordingFixture, TestFileRunsOneClientAndEndsTranscriptionWhenItEnds) {
  auto wav = dir.write("ok.wav", testing::wav_bytes(testing::constant_chunk(1600, 1, 0), 16000, 1));
  runs = {0.5};
  // An empty device list is accepted here, while outside test mode it is refused; the audio comes
  // from the file.
  auto r = rec.start_transcription(json::array(), json{{"0", "测试"}}, true, wav.string(), std::nullopt, 9);
  ASSERT_EQ(r["success"], true) << r;
  ASSERT_TRUE(wait_until([&] { return made() == 1; }));
  EXPECT_EQ(client(0)->request.audio_file, wav);
  EXPECT_FALSE(client(0)->request.device_index);
  // Nobody calls stop: the end of the only client, after 0.5 s on the test clock, ends the
  // transcription.
  ASSERT_TRUE(wait_until([&] { return !rec.is_running(); }));
  EXPECT_EQ(made(), 1u);  // no replacement in this mode
}

TEST_F(RecordingFixture, ExtractionsRunWithTranscriptionAndLoseTheirHistoryOnlyOnAClearingStop) {
  std::mutex calls_mu;
  std::vector<std::string> calls;
  // Builds a set of callbacks that write down their calls under one name. The name is copied into
  // note, and note into each callback, because they are called long after this function has
  // returned.
  auto companion = [&](const std::string& name) {
    auto note = [&, name](const std::string& what) {
      std::lock_guard lk(calls_mu);
      calls.push_back(name + " " + what);
    };
    return TranscriptionCompanion{[note](Duration d) { note("interval " + std::to_string(static_cast<int>(in_seconds(d)))); },
                                  [note] { note("stop"); }, [note] { note("clear"); }};
  };
  rec.set_companions(companion("bg"), companion("answer"));
  ASSERT_EQ(rec.start_transcription(json::array({0}), json::object(), false, std::nullopt, std::nullopt, 5)["success"], true);
  EXPECT_TRUE(rec.stop_transcription(false));
  ASSERT_EQ(rec.start_transcription(json::array({0}), json::object(), false, std::nullopt, std::nullopt, 5)["success"], true);
  EXPECT_TRUE(rec.stop_transcription(true));
  std::lock_guard lk(calls_mu);
  // The pause after the first start brings only the two stops; the clears follow the second stop,
  // after both companions have stopped, and in reverse order: answer before bg. No interval is set
  // in this test, so the 5 s come from the service.
  EXPECT_EQ(calls, (std::vector<std::string>{"bg interval 5", "answer interval 5", "bg stop", "answer stop",
                                             "bg interval 5", "answer interval 5", "bg stop", "answer stop",
                                             "answer clear", "bg clear"}));
}

}  // namespace
}  // namespace orvalis
