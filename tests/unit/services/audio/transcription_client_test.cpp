/*
 * Exercises the transcription client on a scripted audio world, so no real sound device is
 * involved. The fixture builds clients whose callback records each delivery; tests look at what
 * the constructor opened, or pass utterance frames straight to _process_utterances and compare the
 * deliveries. The reading of the debug switch and the stall rule need no client and are checked as
 * tables. The last test uses a runtime set to Windows, where clients share one counted audio
 * instance, while the fixture's runtime is set to Linux, where they do not.
 */
#include "services/audio/transcription_client.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "support/scripted_audio.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedAudioWorld;

// Times are in milliseconds, while the delivered segments hold seconds: 800 here is expected as
// 0.8.
json utt(const std::string& text, bool definite, int start = 0, int end = 0) {
  return {{"text", text}, {"definite", definite}, {"start_time", start}, {"end_time", end}};
}

struct Delivery {
  std::string text;
  std::vector<TranscriptSegment> segments;
};

class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    world = std::make_shared<ScriptedAudioWorld>();
    world->devices.push_back({0, "mic", 0, 2, 0, 48000, false});
    opts.audio_factory = testing::scripted_factory(world);
    // The options hold plain pointers to the fixture's runtime and clock, so a client must not
    // outlive the fixture; the tests keep theirs in local variables.
    opts.runtime = &runtime;
    opts.clock = &clock;
  }
  // The callback captures the fixture and appends to deliveries, so each call of it adds one entry
  // with the joined text and its segments.
  std::unique_ptr<VolcengineTranscriptionClient> make(std::optional<int> index = std::nullopt) {
    return std::make_unique<VolcengineTranscriptionClient>(
        "secret-key", "ws://127.0.0.1:1/", [this](const std::string& t, const std::vector<TranscriptSegment>& s) {
          deliveries.push_back({t, s});
        }, index, opts);
  }
  std::shared_ptr<ScriptedAudioWorld> world;
  SharedAudioRuntime runtime{Os::Linux};
  ManualClock clock;
  TranscriptionClientOptions opts;
  std::vector<Delivery> deliveries;
};

TEST_F(ClientFixture, OpensTheDeviceAsDescribed) {
  auto c = make(0);
  ASSERT_NE(c->stream(), nullptr);
  EXPECT_EQ(c->rate(), 48000);
  EXPECT_EQ(c->channels(), 2);
  ASSERT_EQ(world->opened.size(), 1u);
  EXPECT_EQ(world->opened[0].device_index, 0);
  EXPECT_EQ(world->opened[0].frames_per_buffer, 3200);
  EXPECT_EQ(world->opened[0].rate, 48000);
  // On Linux a client does not use the shared instance, even though a runtime is passed in.
  EXPECT_FALSE(c->using_shared_audio());
}

TEST_F(ClientFixture, DeviceFallbacks) {
  world->devices.push_back({1, "out only", 0, 0, 6, 0, false});
  world->devices.push_back({2, "nothing", 0, 0, 0, 44100, false});
  world->unreadable.insert(3);
  // Device 1 has no inputs, so its 6 output channels are used, and its rate of 0 becomes 16000.
  // Device 2 has no channels at all and gets 2, but keeps its 44100. Device 3 cannot be read and
  // ends up like no index: 16000 and one channel.
  struct Case {
    std::optional<int> index;
    int rate, channels;
  } cases[] = {{1, 16000, 6}, {2, 44100, 2}, {3, 16000, 1}, {std::nullopt, 16000, 1}};
  for (auto& k : cases) {
    log::Capture cap;
    auto c = make(k.index);
    EXPECT_EQ(c->rate(), k.rate);
    EXPECT_EQ(c->channels(), k.channels);
    if (k.index == 3) {
      EXPECT_TRUE(cap.contains("无法获取设备信息，使用默认 16kHz 单声道: device 3 unreadable"));
    }
  }
}

TEST_F(ClientFixture, UnopenableDeviceLeavesNoStreamAndReleasesTheInstance) {
  world->fail_open = true;
  log::Capture cap;
  // A failed open does not throw from the constructor; the client exists, but its stream is null.
  auto c = make(0);
  EXPECT_EQ(c->stream(), nullptr);
  EXPECT_TRUE(cap.contains("无法打开音频设备: Invalid number of channels"));
  EXPECT_EQ(world->instances_created, 1);
  // The instance was created before the open failed, so it has to be given back although there is
  // no stream to close.
  EXPECT_EQ(world->instances_terminated, 1);
  // Running it ends at once.
  cap.clear();
  c->run();
  EXPECT_TRUE(cap.contains("Stream loop error: Audio stream not initialized"));
}

// The steps share one client, and each depends on what the earlier ones delivered, so they cannot
// be reordered or run alone.
TEST_F(ClientFixture, UtteranceProcessing) {
  auto c = make();
  struct Step {
    json utterances;
    std::vector<TranscriptSegment> delivered;  // empty: nothing delivered
    bool new_session = false;
  };
  // In the frame that starts with a blank utterance, only 你好 was delivered as definite before, so
  // the two after it are delivered. The next frame repeats all three with times of 0 and delivers
  // nothing: changed times do not make an utterance new.
  const std::vector<Step> steps = {
      {json::array({utt("你好", true, 0, 800), utt("今天", false, 900, 1200)}),
       {{"你好", 0.0, 0.8, true}, {"今天", 0.9, 1.2, false}}},
      // Same definite utterance and same interim text: nothing new.
      {json::array({utt("你好", true, 0, 800), utt("今天", false, 900, 1200)}), {}},
      // Interim text grows by one character: delivered again, still not completed.
      {json::array({utt("你好", true, 0, 800), utt("今天天", false, 900, 1300)}), {{"今天天", 0.9, 1.3, false}}},
      // Two delivered definite utterances repeated, one new, blank ones skipped and uncounted.
      {json::array({utt("  ", true), utt("你好", true, 0, 800), utt("今天天气", true, 900, 1500), utt("好", true, 1600, 1900)}),
       {{"今天天气", 0.9, 1.5, true}, {"好", 1.6, 1.9, true}}},
      {json::array({utt("你好", true), utt("今天天气", true), utt("好", true)}), {}},
      // After rotation the first definite utterance of the new session is new again.
      {json::array({utt(" 新会话 ", true, 100, 600)}), {{"新会话", 0.1, 0.6, true}}, true},
      // Every interim utterance of a frame is delivered; missing times are 0.
      {json::array({json{{"text", "甲"}, {"definite", false}}, utt("乙", false, 5, 7)}),
       {{"甲", 0, 0, false}, {"乙", 0.005, 0.007, false}}},
  };
  // Counts one delivery per frame that has news, however many segments it holds, so a step that
  // should stay silent also fails on an extra call.
  size_t expected_deliveries = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    if (steps[i].new_session) c->_reset_session_state();
    c->_process_utterances(steps[i].utterances);
    if (!steps[i].delivered.empty()) {
      ++expected_deliveries;
      // Has to stop the test on failure, because back() on an empty vector is undefined.
      ASSERT_EQ(deliveries.size(), expected_deliveries);
      EXPECT_EQ(deliveries.back().segments, steps[i].delivered);
      std::string joined;
      // The text of a delivery is its segments joined by single spaces, as in "你好 今天".
      for (auto& s : steps[i].delivered) joined += (joined.empty() ? "" : " ") + s.text;
      EXPECT_EQ(deliveries.back().text, joined);
    } else {
      EXPECT_EQ(deliveries.size(), expected_deliveries);
    }
  }
}

TEST_F(ClientFixture, CallbackErrorsAreLoggedAndIgnored) {
  auto c = std::make_unique<VolcengineTranscriptionClient>(
      "k", "", [](const std::string&, const std::vector<TranscriptSegment>&) { throw std::runtime_error("boom"); },
      std::nullopt, opts);
  log::Capture cap;
  // If the exception left this call, the test would fail here and not reach the log check.
  c->_process_utterances(json::array({utt("x", true)}));
  EXPECT_TRUE(cap.contains("Callback error: boom"));
}

TEST_F(ClientFixture, StopReasonIsTheFirstOne) {
  auto c = make();
  EXPECT_FALSE(c->get_stop_reason());
  // The same error is unexpected before a stop and expected after it, as the last check shows.
  EXPECT_FALSE(c->is_expected_shutdown_exception(std::runtime_error("timeout")));
  log::Capture cap;
  c->close_websocket("pause");
  // The default reason is "stop". This second request is still logged, but it does not replace
  // "pause".
  c->close_websocket();
  EXPECT_EQ(c->get_stop_reason(), "pause");
  EXPECT_TRUE(cap.contains("Stop requested: reason=pause"));
  EXPECT_TRUE(cap.contains("Stop requested: reason=stop"));
  EXPECT_TRUE(c->is_expected_shutdown_exception(std::runtime_error("timeout")));
}

TEST(AsrDebug, EnvironmentValues) {
  // Letter case and surrounding spaces do not matter.
  for (const char* v : {"1", "on", " YES ", "True"}) EXPECT_TRUE(asr_debug_requested(v)) << v;
  // Only certain words switch it on; other text such as "debug" does not. The null below is what
  // std::getenv returns for an unset variable.
  for (const char* v : {"", "0", "off", "no", "debug"}) EXPECT_FALSE(asr_debug_requested(v)) << v;
  EXPECT_FALSE(asr_debug_requested(nullptr));
}

TEST(StallRule, Table) {
  // A real clock reading, so that at(0) differs from never, the zero time point that marks
  // something that has not happened.
  const SteadyTime base = std::chrono::steady_clock::now();
  auto at = [&](double s) { return base + seconds_d(s); };
  const SteadyTime never{};
  struct Case {
    const char* name;
    // In order: session start, last audio, last audio that was not silent, last server message,
    // last result. So "only silent audio recently" has audio 1 s ago but sound 20 s ago, and is
    // not a stall.
    StallTimes t;
    double now;
    bool stalled;
  } cases[] = {
      {"no result for 8 s", {at(0), at(7.5), at(7.5), at(0), never}, 8, true},
      {"no result for 7.9 s", {at(0), at(7.5), at(7.5), at(0), never}, 7.9, false},
      {"young session", {at(0), at(5), at(5), never, never}, 5.9, false},
      {"server message resets", {at(0), at(9), at(9), at(2), never}, 9.9, false},
      {"server message then 8 s", {at(0), at(10), at(10), at(2), never}, 10, true},
      {"result 14 s back", {at(0), at(19), at(19), at(5), at(5)}, 19, false},
      {"result 15 s back", {at(0), at(19), at(19), at(5), at(5)}, 20, true},
      {"audio older than 10 s", {at(0), at(5), at(5), at(0), never}, 15.1, false},
      {"only silent audio recently", {at(0), at(29), at(10), at(0), never}, 30, false},
      {"never any audio", {at(0), never, never, at(0), never}, 30, false},
      {"no session start", {never, at(29), at(29), never, never}, 30, false},
  };
  // Without a result the limit is 8 s since the last server message: a message at 2 s is not
  // stalled at 9.9 but is at 10. Once a result has come it is 15 s: a result at 5 s is fine at 19
  // and stalled at 20.
  for (auto& c : cases) EXPECT_EQ(session_stalled(c.t, at(c.now)), c.stalled) << c.name;
}

}  // namespace
}  // namespace orvalis

namespace orvalis {
namespace {

TEST(ClientOnWindows, ClientsShareOneCountedInstance) {
  auto world = std::make_shared<testing::ScriptedAudioWorld>();
  world->devices = {{0, "mic", 2, 1, 0, 48000, false}, {1, "spk [Loopback]", 2, 2, 0, 48000, true}};
  SharedAudioRuntime runtime(Os::Windows);
  TranscriptionClientOptions o;
  o.audio_factory = testing::scripted_factory(world);
  o.runtime = &runtime;
  {
    // The inner block matters: both clients are destroyed at its end, before the counts are
    // checked again.
    VolcengineTranscriptionClient mic("k", "", nullptr, 0, o);
    VolcengineTranscriptionClient loop("k", "", nullptr, 1, o);
    EXPECT_TRUE(mic.using_shared_audio());
    EXPECT_TRUE(loop.using_shared_audio());
    EXPECT_EQ(loop.channels(), 2);
    EXPECT_EQ(runtime.reference_count(), 2);
    // Two references, but one instance: the second client joined the one the first had created.
    EXPECT_EQ(world->instances_created, 1);
  }
  // Clients that never ran give their device and reference back when they go away.
  EXPECT_EQ(runtime.reference_count(), 0);
  EXPECT_EQ(world->instances_terminated, 1);
}

}  // namespace
}  // namespace orvalis
