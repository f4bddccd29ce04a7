// The transcription client against the local recognition peer over real loopback sockets.
#include <gtest/gtest.h>

#include <thread>

#include "core/log.h"
#include "core/threads.h"
#include "peers/recognition_peer.h"
#include "services/audio/transcription_client.h"
#include "support/scripted_audio.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::PeerScript;
using testing::RecognitionPeer;
using testing::ScriptedAudioWorld;
using testing::utterance;
using testing::wait_until;

// The prefix of this key is also searched for on its own, so a shortened key in a log line fails
// the test as well.
const std::string kKey = "sk-live-7f3a9c2e51";

struct Delivery {
  std::string text;
  std::vector<TranscriptSegment> segments;
};

// SetUp prepares the options but creates no client, so a test can still change the script, the
// clocks or the options before it calls start(). The client's callback locks mu and fills
// deliveries, which is why TearDown ends the run before these members are destroyed.
class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Debug lines must be written for the key checks to cover them. The logger outlives the test,
    // so TearDown puts the level back to Info.
    asr_log().set_level(log::Level::Debug);
    world = std::make_shared<ScriptedAudioWorld>();
    world->devices.push_back({0, "mic", 0, 1, 0, 16000, false});
    opts.audio_factory = testing::scripted_factory(world);
    opts.runtime = &runtime;
    opts.clock = &clock;
  }
  // A test that fails halfway leaves its client running, and this stops and joins it. Tests that
  // finish the run themselves reset the client, and the branch is skipped.
  void TearDown() override {
    if (client) {
      client->close_websocket("stop");
      EXPECT_TRUE(run_thread.join_for(10s));
    }
    asr_log().set_level(log::Level::Info);
  }
  // Pass nullopt when the audio comes from a file. The constructor already opens the stream, so it
  // can be checked before run() starts. A failed ASSERT here returns from start() only, not from
  // the calling test.
  void start(std::optional<int> index = 0) {
    client = std::make_shared<VolcengineTranscriptionClient>(
        kKey, peer.url(),
        [this](const std::string& t, const std::vector<TranscriptSegment>& s) {
          std::lock_guard lk(mu);
          deliveries.push_back({t, s});
        },
        index, opts);
    ASSERT_NE(client->stream(), nullptr);
    // The thread holds its own reference, so the client stays alive until run() returns even if
    // the fixture drops its pointer.
    auto c = client;
    run_thread.start("client-run", [c] { c->run(); });
  }
  std::shared_ptr<testing::ScriptedAudioStream> stream() { return world->streams.at(0); }
  // Returns a copy taken under the lock, because the callback may add a delivery while the test is
  // looking.
  std::vector<Delivery> got() {
    std::lock_guard lk(mu);
    return deliveries;
  }
  // Gives 0 for a connection that has not been made yet, so a test can poll it from the start.
  size_t frames_in(int conn) {
    auto cs = peer.connections();
    return conn < int(cs.size()) ? cs[conn].sequences.size() : 0;
  }

  log::Capture cap;
  RecognitionPeer peer{kKey};
  std::shared_ptr<ScriptedAudioWorld> world;
  SharedAudioRuntime runtime{Os::Linux};
  ManualClock clock;
  TranscriptionClientOptions opts;
  std::shared_ptr<VolcengineTranscriptionClient> client;
  BackgroundThread run_thread;
  std::mutex mu;
  std::vector<Delivery> deliveries;
};

// A WAV file of 20 chunks with a known pattern streamed end to end.
TEST_F(SessionFixture, WavFileArrivesWholeAndResultsReachTheCallback) {
  testing::TempDir dir;
  std::vector<int16_t> samples(20 * 3200);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>((i * 37) % 20000 - 10000);
  const std::string pcm = testing::pcm16(samples);
  const auto path = dir.write("speech.wav", testing::wav_bytes(pcm, 16000, 1));

  PeerScript script;
  // Times go in as milliseconds and come out as seconds: 900 becomes 0.9. The first answer
  // delivers both utterances, joined by a space. The second repeats the confirmed "你好", which is
  // not delivered again, so only "世界" arrives. The final one adds just "再见". That makes three
  // deliveries.
  script.results_after_frame[5] = json::array({utterance("你好", true, 0, 800), utterance("世", false, 900, 1000)});
  script.results_after_frame[12] = json::array({utterance("你好", true, 0, 800), utterance("世界", true, 900, 1400)});
  script.final_utterances =
      json::array({utterance("你好", true, 0, 800), utterance("世界", true, 900, 1400), utterance("再见", true, 3000, 3600)});
  peer.set_script(script);

  ManualClock file_clock;
  // The 4 s of audio are streamed without real waiting, as each wait on this clock moves it
  // forward.
  file_clock.set_auto_advance(true);
  opts.audio_file = path;
  opts.file_clock = &file_clock;
  start(std::nullopt);
  EXPECT_EQ(client->rate(), 16000);
  EXPECT_EQ(client->channels(), 1);
  ASSERT_TRUE(run_thread.join_for(20s));
  EXPECT_TRUE(client->is_shutdown_complete());

  EXPECT_TRUE(peer.errors().empty()) << peer.errors().front();
  auto conns = peer.connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].audio, pcm);
  EXPECT_EQ(conns[0].frame_bytes, std::vector<size_t>(20, 6400));
  // Audio frames are numbered from 2, so 20 chunks take 2 to 21. The closing frame takes the next
  // number, negated: -22.
  std::vector<int32_t> seqs;
  for (int i = 0; i < 20; ++i) seqs.push_back(2 + i);
  EXPECT_EQ(conns[0].sequences, seqs);
  EXPECT_TRUE(conns[0].got_last);
  EXPECT_EQ(conns[0].last_sequence, -22);
  // The peer's header names are looked up in lower case. value_or keeps a missing id a failed
  // comparison rather than an exception.
  EXPECT_EQ(conns[0].headers["x-api-request-id"], client->connect_id().value_or(""));
  EXPECT_EQ(conns[0].full_request["user"]["uid"], client->user_uid());

  auto d = got();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].text, "你好 世");
  EXPECT_EQ(d[0].segments, (std::vector<TranscriptSegment>{{"你好", 0, 0.8, true}, {"世", 0.9, 1.0, false}}));
  EXPECT_EQ(d[1].segments, (std::vector<TranscriptSegment>{{"世界", 0.9, 1.4, true}}));
  EXPECT_EQ(d[2].segments, (std::vector<TranscriptSegment>{{"再见", 3.0, 3.6, true}}));
  EXPECT_TRUE(cap.contains("已发送结束标记包 (seq=-22, 原因=音频结束)"));
  EXPECT_TRUE(cap.contains("Connected to " + peer.url() + " (connect_id=" + *client->connect_id() + ")"));
  EXPECT_TRUE(cap.contains("[✓ 确认] 再见"));
  EXPECT_TRUE(cap.contains("[▸ 识别中] 世"));
  EXPECT_TRUE(cap.contains("Audio client shutdown complete"));
  // The key reaches the server and never a log line, even at debug level.
  EXPECT_EQ(conns[0].headers["x-api-key"], kKey);
  EXPECT_FALSE(cap.contains(kKey));
  EXPECT_FALSE(cap.contains("sk-live"));
  client.reset();
}

// A driver whose read never returns: the stop gives up waiting for the reader, and the stream
// is closed (and the library reference given back) only once that read has returned.
TEST_F(SessionFixture, AReadThatNeverReturnsIsAbandonedNotClosedUnderTheReader) {
  peer.set_script(PeerScript{});
  start(0);
  auto s = stream();
  // The reader has to be inside a read before reads are made to hang, so that the stop meets a
  // call already in progress.
  ASSERT_TRUE(wait_until([&] { return peer.upgrade_count() >= 1 && s->reading(); }));
  s->hang_reads();
  client->close_websocket("stop");
  ASSERT_TRUE(run_thread.join_for(20s));
  EXPECT_TRUE(client->is_shutdown_complete());
  EXPECT_TRUE(cap.contains("its stream is released once the read returns"));
  EXPECT_FALSE(s->closed());
  {
    // The count is changed under this mutex by another thread. Zero means the library is still
    // held for the read that has not returned.
    std::lock_guard lk(world->mu);
    EXPECT_EQ(world->instances_terminated, 0);
  }
  s->release_reads();
  ASSERT_TRUE(wait_until([&] { return s->closed(); }));
  // The library reference is given back after the stream is closed, so it needs a wait of its own.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lk(world->mu);
    return world->instances_terminated == 1;
  }));
}

TEST_F(SessionFixture, RotationLosesNoAudio) {
  PeerScript script;
  script.final_utterances = json::array({utterance("一", true, 0, 500)});
  peer.set_script(script);
  start();
  std::string pushed;
  // Each chunk holds a single value that no other chunk has: 1000 to 1009, 2000 to 2009, then 3000
  // to 3004. A lost, doubled or swapped chunk therefore shows up when the received audio is
  // compared with pushed.
  auto push = [&](int n, int base) {
    for (int i = 0; i < n; ++i) {
      const std::string c = testing::constant_chunk(3200, 1, static_cast<int16_t>(base + i));
      pushed += c;
      stream()->push(c);
    }
  };
  push(10, 1000);
  // All ten frames must be in before the clock moves, so that the first session has carried audio
  // when its 60 s are up.
  ASSERT_TRUE(wait_until([&] { return frames_in(0) == 10; }));
  clock.advance(60s);
  push(10, 2000);  // captured around the reconnection
  // Once the second connection exists and the stream is drained, the last five chunks are pushed
  // to a session that has already rotated.
  ASSERT_TRUE(wait_until([&] { return peer.connections().size() == 2 && stream()->pending() == 0; }, 10000ms));
  push(5, 3000);
  // 25 chunks of 6400 bytes make 160000 bytes over both connections.
  ASSERT_TRUE(wait_until([&] { return peer.all_audio().size() == pushed.size(); }, 10000ms));
  client->close_websocket("stop");
  ASSERT_TRUE(run_thread.join_for(10s));

  EXPECT_TRUE(peer.errors().empty()) << peer.errors().front();
  auto conns = peer.connections();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(peer.all_audio(), pushed);  // every chunk once, in order
  EXPECT_TRUE(conns[0].got_last);
  EXPECT_TRUE(conns[1].got_last);
  // Numbering starts over with each connection, and each one gets its own request id.
  EXPECT_EQ(conns[1].sequences.front(), 2);
  EXPECT_NE(conns[0].headers["x-api-request-id"], conns[1].headers["x-api-request-id"]);
  EXPECT_TRUE(cap.contains("会话已持续 60s，触发自动轮换"));
  EXPECT_TRUE(cap.contains("原因=定时轮换)"));
  EXPECT_TRUE(cap.contains("=== 自动重连：开始第 2 个会话 ==="));
  EXPECT_TRUE(cap.contains("原因=用户停止)"));
  EXPECT_FALSE(cap.contains("会话失败"));
  ASSERT_EQ(got().size(), 1u);  // the final result of the rotated session
  EXPECT_EQ(got()[0].segments[0].text, "一");
  client.reset();
}

TEST_F(SessionFixture, StopSendsQueuedChunksAndTheSilenceFrameWithoutWaiting) {
  PeerScript script;
  script.mode = PeerScript::Mode::NoFinal;
  peer.set_script(script);
  start();
  ASSERT_TRUE(wait_until([&] { return peer.connections().size() == 1; }));
  std::string pushed;
  // 100 chunks fit in the client's queue of 128, so none is dropped even if sending has hardly
  // begun.
  for (int i = 0; i < 100; ++i) {
    const std::string c = testing::constant_chunk(3200, 1, static_cast<int16_t>(i + 1));
    pushed += c;
    stream()->push(c);
  }
  // An empty stream means the client has read every chunk, not that it has sent them. The stop
  // must still send whatever is queued.
  ASSERT_TRUE(wait_until([&] { return stream()->pending() == 0; }));
  client->close_websocket("stop");
  ASSERT_TRUE(run_thread.join_for(10s));  // no 5 s wait for a final result that never comes
  EXPECT_TRUE(client->is_shutdown_complete());
  // The run may end before the peer has read its last bytes, so the closing frame is waited for.
  ASSERT_TRUE(wait_until([&] { return peer.connections().at(0).got_last; }));
  EXPECT_EQ(peer.all_audio(), pushed);
  EXPECT_TRUE(peer.errors().empty()) << peer.errors().front();
  // The 100 chunks take sequences 2 to 101, so the closing frame is -102.
  EXPECT_TRUE(cap.contains("已发送结束标记包 (seq=-102, 原因=用户停止)"));
  EXPECT_FALSE(cap.contains("等待服务端最终结果"));
  EXPECT_TRUE(stream()->closed());
  EXPECT_EQ(world->instances_terminated, 1);
  client.reset();
}

TEST_F(SessionFixture, FiveRefusedSessionsEndTheRunAfterGrowingPauses) {
  PeerScript script;
  script.mode = PeerScript::Mode::RefuseRequest;
  script.refuse_code = 45000151;
  peer.set_script(script);
  // Each pause between sessions passes at once, while the clock still records its length for the
  // check below.
  clock.set_auto_advance(true);
  const SteadyTime t0 = clock.now();
  start();
  ASSERT_TRUE(run_thread.join_for(20s));
  EXPECT_EQ(peer.upgrade_count(), 5);
  EXPECT_EQ(cap.count("Handshake rejected: code=45000151 payload={\"error\":\"request refused\"}"), 5u);
  for (auto line : {"会话失败 (1/5)，2s 后重试", "会话失败 (2/5)，4s 后重试", "会话失败 (3/5)，6s 后重试",
                    "会话失败 (4/5)，8s 后重试", "连续 5 次会话失败，退出"}) {
    EXPECT_TRUE(cap.contains(line)) << line;
  }
  // The pauses add up to 2 + 4 + 6 + 8 = 20 s. The fifth failure ends the run with no pause after
  // it.
  EXPECT_EQ(clock.now() - t0, std::chrono::seconds(20));
  EXPECT_TRUE(client->is_shutdown_complete());
  EXPECT_FALSE(cap.contains(kKey));
  client.reset();
}

TEST_F(SessionFixture, ARefusalFrameNestedDeepIsLoggedWithoutItsPayload) {
  PeerScript script;
  script.mode = PeerScript::Mode::RefuseRequest;
  script.refuse_code = 45000152;
  // The brackets balance, so this is valid JSON whose only problem is its depth of 100000. The
  // client must get through it without exhausting the stack, and it logs null in place of the
  // payload.
  script.refuse_payload_text = std::string(100'000, '[') + std::string(100'000, ']');
  peer.set_script(script);
  clock.set_auto_advance(true);
  start();
  ASSERT_TRUE(run_thread.join_for(20s));
  EXPECT_EQ(cap.count("Handshake rejected: code=45000152 payload=null"), 5u);
  client.reset();
}

TEST_F(SessionFixture, FailedSessionsOfEachKind) {
  struct Case {
    PeerScript::Mode mode;
    const char* line;
    bool push_one_chunk;
  } cases[] = {
      {PeerScript::Mode::RefuseUpgrade, "WebSocket handshake failed: 401", false},
      {PeerScript::Mode::EarlyClose, "会话失败 (1/5)，2s 后重试", true},
  };
  // Each case has its own peer, audio world, clock and log capture, so the counts of connections
  // and sleepers start from zero. Only the remaining options come from the fixture.
  for (auto& k : cases) {
    SCOPED_TRACE(k.line);
    RecognitionPeer p(kKey);
    PeerScript script;
    script.mode = k.mode;
    p.set_script(script);
    auto w = std::make_shared<ScriptedAudioWorld>();
    w->devices.push_back({0, "mic", 0, 1, 0, 16000, false});
    TranscriptionClientOptions o = opts;
    o.audio_factory = testing::scripted_factory(w);
    ManualClock c;
    o.clock = &c;
    log::Capture lc;
    auto cl = std::make_shared<VolcengineTranscriptionClient>(kKey, p.url(), nullptr, 0, o);
    // The chunk is waiting in the stream before run() starts, so the session has audio to send as
    // soon as it is up.
    if (k.push_one_chunk) w->streams.at(0)->push(testing::constant_chunk(3200, 1, 5));
    BackgroundThread t;
    t.start("client-run", [cl] { cl->run(); });
    // The log line alone is not enough. If the clock moved before the client was asleep, the pause
    // would begin at the later time and the single 2 s step below would not end it.
    ASSERT_TRUE(wait_until([&] { return lc.contains(k.line) && c.sleepers() == 1; }, 10000ms));
    EXPECT_TRUE(lc.contains("会话失败 (1/5)，2s 后重试"));
    cl->close_websocket("stop");
    c.advance(2s);  // the pause is not cut short by the stop
    ASSERT_TRUE(t.join_for(10s));
    // After the pause the stopped client ends instead of connecting again.
    EXPECT_EQ(p.upgrade_count(), 1);
  }
}

TEST_F(SessionFixture, MissingFinalResultIsAwaitedFiveSeconds) {
  PeerScript script;
  script.mode = PeerScript::Mode::NoFinal;
  peer.set_script(script);
  start();
  stream()->push(testing::constant_chunk(3200, 1, 9));
  ASSERT_TRUE(wait_until([&] { return frames_in(0) == 1; }));
  clock.advance(60s);
  // This line shows that the wait for the final result has begun. Moving the clock earlier could
  // leave the 5 s only partly used up.
  ASSERT_TRUE(wait_until([&] { return cap.contains("等待服务端最终结果…"); }));
  clock.advance(5s);
  ASSERT_TRUE(wait_until([&] { return cap.contains("等待最终结果超时（5s），强制断开"); }));
  // A rotation, not a failure: the next session follows at once.
  ASSERT_TRUE(wait_until([&] { return peer.connections().size() == 2; }));
  EXPECT_FALSE(cap.contains("会话失败"));
}

TEST_F(SessionFixture, StalledSessionEndsEarlyAndCountsAsFailed) {
  PeerScript script;
  script.mode = PeerScript::Mode::Silent;
  peer.set_script(script);
  start();
  ASSERT_TRUE(wait_until([&] { return peer.connections().size() == 1; }));
  // Loud audio keeps arriving, the server says nothing.
  for (int s = 1; s <= 12 && !cap.contains("会话停滞"); ++s) {
    const int reads = stream()->reads();
    stream()->push(testing::constant_chunk(3200, 1, 8000));
    // The chunk must reach the server before time moves on, so that after turn s at least s frames
    // are there without an answer.
    ASSERT_TRUE(wait_until([&] { return stream()->reads() > reads && frames_in(0) >= size_t(s); }));
    clock.advance(1s);
    // The result is ignored on purpose: this only gives the client 100 ms of real time to notice
    // the new clock value.
    wait_until([&] { return cap.contains("会话停滞"); }, 100ms);
  }
  ASSERT_TRUE(wait_until([&] { return cap.contains("会话失败 (1/5)，2s 后重试"); }));
  const auto lines = cap.lines();
  std::string stall_line;
  for (auto& l : lines) if (l.find("会话停滞") != std::string::npos) stall_line = l;
  // Never before 8 s without an answer (a busy machine may notice it a second later).
  const auto pos = stall_line.find("会话停滞：");
  ASSERT_NE(pos, std::string::npos);
  // size() counts bytes, as find() does, so the substring starts right at the number. stoi then
  // stops at the unit behind it.
  const int seconds = std::stoi(stall_line.substr(pos + std::string("会话停滞：").size()));
  EXPECT_GE(seconds, 8);
  EXPECT_LE(seconds, 9);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(2s);
  ASSERT_TRUE(wait_until([&] { return peer.connections().size() == 2; }));
}

}  // namespace
}  // namespace orvalis

namespace orvalis {
namespace {

TEST(ClientQueue, OverflowDropsTheOldestAndWarnsAtMostOncePerSecond) {
  auto world = std::make_shared<testing::ScriptedAudioWorld>();
  world->devices.push_back({0, "mic", 0, 1, 0, 16000, false});
  SharedAudioRuntime runtime(Os::Linux);
  // This clock stands still unless the test moves it, so all the drops below fall within one
  // second.
  ManualClock clock;
  TranscriptionClientOptions o;
  o.audio_factory = testing::scripted_factory(world);
  o.runtime = &runtime;
  o.clock = &clock;
  o.ws.connect_timeout = std::chrono::milliseconds(2000);
  log::Capture cap;
  // Nothing listens there: the first session fails and the client waits out its pause on the clock.
  auto client = std::make_shared<VolcengineTranscriptionClient>("k", "ws://127.0.0.1:1/", nullptr, 0, o);
  BackgroundThread t;
  t.start("client-run", [client] { client->run(); });
  // A sleeping client is between sessions and sends nothing, so what the reader captures from here
  // on stays in the queue.
  ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::milliseconds(10000)));
  auto stream = world->streams.at(0);
  // The queue holds 128 chunks, so 131 push out the oldest three.
  for (int i = 0; i < 131; ++i) stream->push(testing::constant_chunk(3200, 1, static_cast<int16_t>(i)));
  // The space after the 1 keeps values such as dropped=10 from matching.
  ASSERT_TRUE(testing::wait_until([&] { return stream->pending() == 0 && cap.contains("dropped=1 "); }));
  EXPECT_TRUE(cap.contains("Audio queue overflow: dropped=1 qsize=128/128 device=0"));
  EXPECT_EQ(cap.count("Audio queue overflow"), 1u);  // dropped=2 and 3 fall in the same second
  client->close_websocket("stop");
  // The first pause lasts 2 s and is not cut short by the stop, so the clock has to move before
  // the thread can be joined.
  clock.advance(std::chrono::seconds(2));
  ASSERT_TRUE(t.join_for(std::chrono::seconds(10)));
  EXPECT_TRUE(cap.contains("Connection error: "));
}

}  // namespace
}  // namespace orvalis
